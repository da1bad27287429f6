#pragma once
// The pixel pipeline of the CPU backend: fog, scissor, alpha test, destination alpha test, depth test, blending,
// frame-buffer alpha and mask, and the colour and depth writes in the context's formats. One pixel at a time, or
// a run of up to 32 pixels of one row through a span writer that gives the same results.
//
// Colour clamping control and dithering are not honoured: blended colours are always clamped and never
// dithered. ZTE is not consulted: ZTST alone decides the depth test.

#include <cstdint>

#include "runtime/gscpu/GSCpuBatch.h"
#include "runtime/gscpu/GSCpuLocalMemory.h"
#include "runtime/gscpu/GSRasterRecords.h"

// The local memory a walker draws into, the backend's per-PSM accessors and its CLUT.
struct RasterTarget {
    uint8_t* memory = nullptr;
    const PixelReadFn* readTable = nullptr;   // 64 entries
    const PixelWriteFn* writeTable = nullptr;  // 64 entries
    const uint16_t* clut = nullptr;            // 512 entries
    uint64_t clutGeneration = 0;
};

// RGBA5551 (R in bits 0-4, alpha bit 15) to RGBA8 (R in the low byte): channels shifted up by 3, the alpha bit
// to 0x80.
constexpr uint32_t Expand16To32(uint32_t p) {
    return ((p & 0x1F) << 3) | (((p >> 5) & 0x1F) << 11) | (((p >> 10) & 0x1F) << 19) | ((p & 0x8000) ? 0x8000'0000 : 0);
}

// RGBA8 to RGBA5551: the top five bits of each channel, the alpha bit from bit 7 of A.
constexpr uint32_t Pack32To16(uint32_t c) {
    return ((c >> 3) & 0x1F) | (((c >> 11) & 0x1F) << 5) | (((c >> 19) & 0x1F) << 10) | ((c >> 31) << 15);
}

// How a format's stored pixel is read and written.
enum class PixelClass : uint8_t { Bits32, Bits24, Bits16 };
PixelClass PixelClassOf(uint32_t psm);

// The fields of the TEST, ALPHA and FBA registers.
enum : uint32_t {
    kAlphaFailKeep = 0,
    kAlphaFailFrameOnly = 1,
    kAlphaFailDepthOnly = 2,
    kAlphaFailRgbOnly = 3,
};

// Everything the pipeline needs of one primitive, built once per primitive and band.
struct PixelPipeState {
    PixelPipeState(const GsPrimitiveRecord& prim, const RasterTarget& target);

    const GsPrimitiveRecord* snapshot;
    uint8_t* memory;
    const PixelReadFn* readTable;
    const PixelWriteFn* writeTable;

    bool fge;
    uint32_t fcr, fcg, fcb;
    int32_t scax0, scax1, scay0, scay1;

    uint32_t frameBase, frameWidth, framePsm;  // base in blocks (FBP * 32); width 0 read as 1
    uint32_t depthBase, depthPsm;              // depth uses the frame's width
    PixelClass frameClass, depthClass;
    PixelOffsetFn frameOffset, depthOffset;  // null: through the per-PSM tables

    bool ate;
    uint32_t atst, aref, afail;
    bool dateUsable;  // DATE on a PSMCT32, PSMCT16 or PSMCT16S frame
    uint32_t datm;
    uint32_t ztst;
    bool frame16;           // the frame has 16 bits per pixel
    bool frameAlphaForced;  // FBA on a frame other than PSMCT24
    uint32_t fbmsk;
    bool zmsk;
    bool abe;
    bool pabe;
    uint8_t blendA, blendB, blendC, blendD;
    uint32_t fix;

    // Set by the walker for a tracked band job: writes into these pages are logged first.
    PageWriteLog* log = nullptr;
    const PageSet* trackedPages = nullptr;
    uint32_t primitiveIndex = 0;
};

// One pixel through the whole pipeline; true when it wrote colour or depth.
bool ProcessPixel(const PixelPipeState& state, int32_t x, int32_t y, uint32_t colour, uint32_t depth, uint8_t fog);

// A run of pixels of one row, in increasing x, with their colours after the texture function (fog not yet
// applied), depths and fog coefficients.
inline constexpr uint32_t kSpanPixels = 32;
struct PixelRun {
    int32_t y = 0;
    uint32_t count = 0;
    int32_t x[kSpanPixels];
    uint32_t colour[kSpanPixels];
    uint32_t depth[kSpanPixels];
    uint8_t fog[kSpanPixels];
};

// Draws a run; returns the number of pixels written.
using SpanWriter = uint32_t (*)(const PixelPipeState& state, const PixelRun& run);

// The writer for a frame and depth format pair: one of the six specialised writers (PSMCT32 or PSMCT24 frames
// over PSMZ32, PSMZ24 or PSMZ16S depth), else WriteSpanGeneric. With AVX2 the four pairs over PSMZ32 and PSMZ24
// take the AVX2 writers, which give the same results.
SpanWriter SelectSpanWriter(uint32_t framePsm, uint32_t depthPsm, SpanIsa isa = HostSpanIsa());
// The AVX2 writer of a pair, or null; call only where the processor has AVX2.
SpanWriter SelectAvx2SpanWriter(uint32_t framePsm, uint32_t depthPsm);
// Asks the processor to fetch the frame and depth pieces of columns x0..x1 in rows y0..y1 (inclusive) that the
// AVX2 writers will touch; does nothing for other formats. Changes nothing in memory.
void PrefetchSpanRows(const PixelPipeState& state, int32_t x0, int32_t x1, int32_t y0, int32_t y1);
// Whether the AVX2 writers read the frame or the depth buffer for a state they take (false: they only store).
bool SpanRowsReadAvx2(const PixelPipeState& state);

// The run pixel by pixel through ProcessPixel.
uint32_t WriteSpanGeneric(const PixelPipeState& state, const PixelRun& run);

// ---- Triangle rows with AVX2 ----

// The barycentric weights of a pixel centre: b0 and b1 from the edges opposite vertices 0 and 1, b2 = 1 - b0 - b1.
struct TriangleWeights {
    float b0, b1, b2;
};

// What the vector row walkers need of a triangle: the edge terms of its weights and its vertex attributes as
// floats. The attribute arrays start undefined: the walker sets those its primitive uses (the channels for a
// Gouraud triangle, the texel positions for a textured one). Column x of a row has e0 = (x + 0.5 - x2) * slope0 +
// row0 and e1 = (x + 0.5 - x2) * slope1 + row1 (fused), negated for a negative area, and b0 = e0 * k, b1 = e1 * k.
struct TriangleRowKernel {
    float x2, slope0, slope1, k;  // slope0 = y1 - y2, slope1 = y2 - y0
    bool negative, gouraud;
    uint32_t flat;
    float channel[3][4];  // vertex, R G B A
    float fog[3];
    double z[3];
    // Texel positions: with FST the vertices' 1/16-texel U and V (interpolated, truncated and taken modulo 2^16,
    // then scaled to texels); otherwise S, T and Q, the position being S/Q and T/Q times the texture size.
    bool fst = false;
    float texture[3][3];  // vertex, U V or S T Q
    float textureWidth = 1, textureHeight = 1;
    // The row terms of row y: row0 = (y + 0.5 - y2) * edge0 and row1 = (y + 0.5 - y2) * edge1, with edge0 =
    // x2 - x1 and edge1 = x0 - x2 (for DrawTriangleRowsAvx2).
    float y2 = 0, edge0 = 0, edge1 = 0;
};

// Appends the inside columns of [first, last] (at most kSpanPixels) to the run in increasing order, with their
// colours, depths and fog coefficients, their weights to w unless it is null, and their texel positions to u and v
// unless those are null. Call only where the processor has AVX2 and FMA.
void TriangleInsideColumnsAvx2(const TriangleRowKernel& kernel, float row0, float row1, int32_t first, int32_t last,
                               PixelRun& run, TriangleWeights* w, float* u = nullptr, float* v = nullptr);

// Columns [first, last] of rows y (even) and y + 1, those whose bit is set in `rows` (bit 0 for row y), in one
// colour, depth and fog coefficient (an untextured sprite's rows) through the pipeline in tiles of four columns by
// two rows, leaving memory as the span writer would. The rows must belong to one band job. For a primitive
// TriangleRowsDrawableAvx2 accepts; returns the pixels written.
uint32_t DrawFlatRowPairAvx2(const PixelPipeState& state, int32_t y, uint32_t rows, int32_t first, int32_t last,
                             uint32_t colour, uint32_t depth, uint8_t fog);

// Columns [first, last] of row y (at most kSpanPixels of them), column x in the colour colours[x - (first & ~7)]
// (texture function applied, fog not yet), all in one depth and fog coefficient (a textured sprite's run), through
// the pipeline eight aligned columns at a time, leaving memory as the span writer would. colours holds whole groups
// of eight; the entries outside [first, last] are read but not drawn. For a primitive TriangleRowsDrawableAvx2
// accepts; returns the pixels written.
uint32_t DrawSpriteRunAvx2(const PixelPipeState& state, int32_t y, int32_t first, int32_t last,
                           const uint32_t* colours, uint32_t depth, uint8_t fog);

// Rows y..y+3 of an untextured triangle (y even), those whose bit is set in `rows`, row y + k with the candidate
// columns [first[k], last[k]], through the pipeline in tiles of four columns by two rows (half of a 64-byte piece
// each), leaving memory as DrawTriangleRowAvx2 does for each row. The rows must belong to one band job. For an
// untextured primitive TriangleRowsDrawableAvx2 accepts, with the kernel's row terms set. Returns the pixels
// written and adds the inside columns to `inside`.
uint32_t DrawTriangleRowsAvx2(const PixelPipeState& state, const TriangleRowKernel& kernel, int32_t y,
                              const int32_t first[4], const int32_t last[4], uint32_t rows, uint64_t& inside);

// Rows first..last of an untextured triangle, each with the candidate columns [left, right] (the triangle's column
// range, which holds every inside column of its rows), leaving memory, the pixels written and the inside columns
// added as DrawTriangleRowsAvx2 with those candidates does. For a narrow triangle, whose rows are not worth
// narrowing one by one: right - left below kNarrowTriangleColumns; same conditions as DrawTriangleRowsAvx2.
inline constexpr int32_t kNarrowTriangleColumns = 32;
uint32_t DrawNarrowTriangleAvx2(const PixelPipeState& state, const TriangleRowKernel& kernel, int32_t first,
                                int32_t last, int32_t left, int32_t right, uint64_t& inside);

class TextureSampler;

// What the rows of a textured triangle sample with when a run's fetches may be made in one go: the sampler, the
// texture function, and the band job's record of the last pixel that sampled (null for none).
struct TriangleRowTexture {
    TextureSampler* sampler;
    uint32_t tfx;
    bool tcc;
    JobProgress* progress;
    uint32_t primitive;
};

// The rows DrawNearestTriangleRowsAvx2 takes at a time: a band job's eight.
inline constexpr int32_t kNearestBlockRows = 8;

// Rows y..y+7 of a textured triangle, those whose bit is set in `rows`, row y + k with the candidate columns
// [first[k], last[k]], leaving memory, the texture page cache and the progress record as DrawTriangleRowAvx2 does
// for each row; the texel fetches of several rows are made together. For a sampler that does not filter and whose
// LaneFetches() holds, with the kernel's row terms set. Returns the pixels written and adds the inside columns to
// `inside`.
uint32_t DrawNearestTriangleRowsAvx2(const PixelPipeState& state, const TriangleRowKernel& kernel, int32_t y,
                                    const int32_t first[kNearestBlockRows], const int32_t last[kNearestBlockRows],
                                    uint32_t rows, uint64_t& inside, const TriangleRowTexture& texture);

// Whether DrawTriangleRowAvx2, DrawTriangleRowsAvx2 and DrawFlatRowPairAvx2 can draw a primitive's rows: its
// formats have an AVX2 span writer, its writes are not logged, and its depth buffer, where touched, lies in pages
// apart from its frame.
bool TriangleRowsDrawableAvx2(const PixelPipeState& state);
// The inside columns of [first, last] on row y through the pipeline, eight aligned columns at a time, leaving
// memory, the texture page cache and the progress record as TriangleInsideColumnsAvx2, the texel fetches of
// the run and the span writer would. Returns the pixels written and adds the inside columns to `inside`.
uint32_t DrawTriangleRowAvx2(const PixelPipeState& state, const TriangleRowKernel& kernel, float row0, float row1,
                             int32_t y, int32_t first, int32_t last, uint64_t& inside,
                             const TriangleRowTexture* texture = nullptr);
