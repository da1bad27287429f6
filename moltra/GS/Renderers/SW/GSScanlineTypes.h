#pragma once

// The records the software pixel pipeline shares with the rasterizer, the draw preparation and the machine
// code the software JIT generates: the 64-bit pipeline selectors, the software vertex, the per-rasterizer
// working record and the per-draw constants. Generated code addresses every field by offset, so the layouts
// are fixed below with static_asserts.

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "moltra/GS/GSLocalMemory.h"

// The fields of a scanline key, in bit order. Their positions and widths are written once, in
// kGSScanlineFields; everything else reads them through GSScanlineKey.
enum class GSScanlineField : uint8_t {
    Fpsm,       // frame format: 0 32-bit, 1 24-bit, 2 16-bit
    Zpsm,       // depth format, same coding
    Ztst,       // 2 greater or equal, 3 greater; 0 and 1 test nothing
    Atst,       // 0 never, 1 always, 2 less, 3 less or equal, 4 equal, 5 greater or equal, 6 greater, 7 not equal
    Afail,      // 0 nothing, 1 colour only, 2 depth only, 3 colour without alpha
    Iip,        // interpolated colour
    Tfx,        // 0 modulate, 1 decal, 2 highlight, 3 highlight2, 4 no texture
    Tcc,        // the texture's alpha takes part
    Fst,        // fixed-point texel coordinates
    Ltf,        // bilinear filtering
    Tlu,        // 8-bit palette indices
    Fge,        // fog
    Date,       // destination-alpha test
    Abe,        // alpha blending
    BlendA,     // 0 source colour, 1 destination colour, 2 zero
    BlendB,     // same coding
    BlendC,     // 0 source alpha, 1 destination alpha, 2 fixed alpha
    BlendD,     // same coding as A
    Pabe,       // blend only pixels whose source alpha has bit 7 set
    Aa1,        // antialiasing
    Fwrite,     // the frame is written
    Ftest,      // the frame is read for a test
    Rfb,        // the frame is read before writing
    Zw,         // the depth is written
    Ztest,      // the depth is read and tested
    Zoverflow,  // depths may reach 2^31
    Zclamp,     // depths are clamped to the format's largest value
    Wms,        // horizontal wrap mode
    Wmt,        // vertical wrap mode
    Datm,       // destination-alpha test passes pixels whose stored bit is set
    Cclamp,     // colours clamp to 0..255 instead of wrapping
    Fba,        // bit 7 of the written alpha is forced on
    Dthe,       // dithering
    Prim,       // 0 point, 1 line, 2 triangle, 3 sprite
    Edge,       // draws antialiased edge pixels, one group per call
    Tw,         // log2 of the texture row pitch minus 3
    Lcm,        // fixed mip level for the whole draw
    Mmin,       // 0 no mipmapping, 1 nearest level, 2 blend of two levels
    Notest,     // no per-pixel test and whole groups only
    Zequal,     // constant depth
    Count
};

struct GSScanlineFieldBits {
    uint8_t lo;
    uint8_t width;
};

inline constexpr GSScanlineFieldBits kGSScanlineFields[] = {
    {0, 2},  {2, 2},  {4, 2},  {6, 3},  {9, 2},  {11, 1}, {12, 3}, {15, 1}, {16, 1}, {17, 1},
    {18, 1}, {19, 1}, {20, 1}, {21, 1}, {22, 2}, {24, 2}, {26, 2}, {28, 2}, {30, 1}, {31, 1},
    {32, 1}, {33, 1}, {34, 1}, {35, 1}, {36, 1}, {37, 1}, {38, 1}, {39, 2}, {41, 2}, {43, 1},
    {44, 1}, {45, 1}, {46, 1}, {47, 2}, {49, 1}, {50, 3}, {53, 1}, {54, 2}, {56, 1}, {57, 1}};
static_assert(std::size(kGSScanlineFields) == static_cast<size_t>(GSScanlineField::Count));

// The selector of a scanline function: every pipeline decision of a draw. Bits 58-63 are never set in a key
// the renderer builds.
struct GSScanlineKey {
    uint64_t raw = 0;

    static constexpr uint64_t mask(GSScanlineField f) {
        const GSScanlineFieldBits s = kGSScanlineFields[static_cast<size_t>(f)];
        return ((uint64_t{1} << s.width) - 1) << s.lo;
    }
    constexpr uint32_t get(GSScanlineField f) const {
        return static_cast<uint32_t>((raw & mask(f)) >> kGSScanlineFields[static_cast<size_t>(f)].lo);
    }
    constexpr GSScanlineKey& set(GSScanlineField f, uint32_t value) {
        raw = (raw & ~mask(f)) | ((uint64_t{value} << kGSScanlineFields[static_cast<size_t>(f)].lo) & mask(f));
        return *this;
    }

    constexpr uint32_t fpsm() const { return get(GSScanlineField::Fpsm); }
    constexpr uint32_t zpsm() const { return get(GSScanlineField::Zpsm); }
    constexpr uint32_t ztst() const { return get(GSScanlineField::Ztst); }
    constexpr uint32_t atst() const { return get(GSScanlineField::Atst); }
    constexpr uint32_t afail() const { return get(GSScanlineField::Afail); }
    constexpr bool iip() const { return get(GSScanlineField::Iip); }
    constexpr uint32_t tfx() const { return get(GSScanlineField::Tfx); }
    constexpr bool tcc() const { return get(GSScanlineField::Tcc); }
    constexpr bool fst() const { return get(GSScanlineField::Fst); }
    constexpr bool ltf() const { return get(GSScanlineField::Ltf); }
    constexpr bool tlu() const { return get(GSScanlineField::Tlu); }
    constexpr bool fge() const { return get(GSScanlineField::Fge); }
    constexpr bool date() const { return get(GSScanlineField::Date); }
    constexpr bool abe() const { return get(GSScanlineField::Abe); }
    constexpr uint32_t blend_a() const { return get(GSScanlineField::BlendA); }
    constexpr uint32_t blend_b() const { return get(GSScanlineField::BlendB); }
    constexpr uint32_t blend_c() const { return get(GSScanlineField::BlendC); }
    constexpr uint32_t blend_d() const { return get(GSScanlineField::BlendD); }
    constexpr bool pabe() const { return get(GSScanlineField::Pabe); }
    constexpr bool aa1() const { return get(GSScanlineField::Aa1); }
    constexpr bool fwrite() const { return get(GSScanlineField::Fwrite); }
    constexpr bool ftest() const { return get(GSScanlineField::Ftest); }
    constexpr bool rfb() const { return get(GSScanlineField::Rfb); }
    constexpr bool zw() const { return get(GSScanlineField::Zw); }
    constexpr bool ztest() const { return get(GSScanlineField::Ztest); }
    constexpr bool zoverflow() const { return get(GSScanlineField::Zoverflow); }
    constexpr bool zclamp() const { return get(GSScanlineField::Zclamp); }
    constexpr uint32_t wms() const { return get(GSScanlineField::Wms); }
    constexpr uint32_t wmt() const { return get(GSScanlineField::Wmt); }
    constexpr bool datm() const { return get(GSScanlineField::Datm); }
    constexpr bool cclamp() const { return get(GSScanlineField::Cclamp); }
    constexpr bool fba() const { return get(GSScanlineField::Fba); }
    constexpr bool dthe() const { return get(GSScanlineField::Dthe); }
    constexpr uint32_t prim() const { return get(GSScanlineField::Prim); }
    constexpr bool edge() const { return get(GSScanlineField::Edge); }
    constexpr uint32_t tw() const { return get(GSScanlineField::Tw); }
    constexpr bool lcm() const { return get(GSScanlineField::Lcm); }
    constexpr uint32_t mmin() const { return get(GSScanlineField::Mmin); }
    constexpr bool notest() const { return get(GSScanlineField::Notest); }
    constexpr bool zequal() const { return get(GSScanlineField::Zequal); }

    // The frame takes part (bits 32-33), the depth takes part (bits 35-36).
    constexpr bool fb() const { return fwrite() || ftest(); }
    constexpr bool zb() const { return zw() || ztest(); }
    constexpr bool sprite() const { return prim() == kPrimSprite; }

    static constexpr uint32_t kPrimSprite = 3;
    static constexpr uint32_t kTfxNone = 4;
};
static_assert(sizeof(GSScanlineKey) == 8 && alignof(GSScanlineKey) == 8);

// The selector of a setup function: the scanline key without the bits setup does not depend on (low word:
// iip, tfx, tcc, fst, fge; high word: fwrite, ftest, zw, ztest, zoverflow, prim, notest, zequal).
constexpr uint64_t GSSetupPrimKeyOf(uint64_t scanlineKey) {
    constexpr uint64_t kLowMask = 0x0009F800;
    constexpr uint64_t kHighMask = 0x0301803B;
    return scanlineKey & (kHighMask << 32 | kLowMask);
}

// An antialiased draw's edge pixels are drawn by the function of this key: depth is never written there.
constexpr uint64_t GSEdgeKeyOf(uint64_t scanlineKey) {
    constexpr uint64_t kZwHigh = 0x8;
    constexpr uint64_t kEdgeHigh = 0x20000;
    return (scanlineKey & ~(kZwHigh << 32)) | kEdgeHigh << 32;
}

// Eight 32-bit lanes read as floats or as integers, as the key decides (with fst, s and t are 16.16 integers).
union alignas(32) GSLanes8 {
    float f[8];
    int32_t i[8];
};
union alignas(16) GSLanes4 {
    float f[4];
    int32_t i[4];
};

// The software vertex; as a span record it carries the span's values at (left, top).
struct alignas(32) GSVertexSW {
    // x and y in pixels, then the depth (0 to 2^32 - 1). Sprites keep f32 depth and f32 fog in the place of
    // the double. The span record of an edge function carries the pixel's coverage in the low 16 bits of x.
    struct alignas(16) Position {
        float x, y;
        double z;
    } p;
    struct alignas(16) Span {
        int32_t pixels, left, top, unused;
    } span;
    // Texture coordinates and fog factor x 128; sprites keep the 32-bit integer depth in the place of f.
    struct alignas(16) Texture {
        float s, t, q, f;
    } t;
    struct alignas(16) Color {
        float r, g, b, a;  // colour x 128
    } c;
};
static_assert(sizeof(GSVertexSW) == 64 && alignof(GSVertexSW) == 32);
static_assert(offsetof(GSVertexSW, p) == 0 && offsetof(GSVertexSW, span) == 16);
static_assert(offsetof(GSVertexSW, t) == 32 && offsetof(GSVertexSW, c) == 48);
static_assert(offsetof(GSVertexSW::Position, z) == 8);

// Per-lane start values of a span whose left is k more than a multiple of 8: lane j holds (j - k) x the
// per-pixel change. 256 bytes, since generated span set-up steps one entry per 256 bytes.
struct alignas(32) GSScanlineSkip {
    alignas(32) float z[8];
    alignas(32) GSLanes8 s;  // integers with fst
    alignas(32) GSLanes8 t;
    alignas(32) float q[8];
    alignas(32) int16_t rb[16];  // red and blue per pixel, colour x 128
    alignas(32) int16_t ga[16];
    alignas(32) int16_t f[16];  // the fog step in both lanes of a pixel
    alignas(32) uint8_t unused[32];
};
static_assert(sizeof(GSScanlineSkip) == 256);
static_assert(offsetof(GSScanlineSkip, z) == 0 && offsetof(GSScanlineSkip, s) == 32);
static_assert(offsetof(GSScanlineSkip, t) == 64 && offsetof(GSScanlineSkip, q) == 96);
static_assert(offsetof(GSScanlineSkip, rb) == 128 && offsetof(GSScanlineSkip, ga) == 160);
static_assert(offsetof(GSScanlineSkip, f) == 192);

// Steps for advancing 8 pixels.
struct alignas(16) GSScanlineStep8 {
    GSLanes4 stq;   // 8 x ds/dx, dt/dx, dq/dx (integers with fst), and the fog step
    uint32_t c_rb;  // two i16: 8 x dr/dx, 8 x db/dx; read with c_ga as one 64-bit value
    uint32_t c_ga;
    double z;
    uint32_t f;  // low 16 bits: 8 x df/dx
};
static_assert(sizeof(GSScanlineStep8) == 48);
static_assert(offsetof(GSScanlineStep8, stq) == 0 && offsetof(GSScanlineStep8, c_rb) == 16);
static_assert(offsetof(GSScanlineStep8, c_ga) == 20 && offsetof(GSScanlineStep8, z) == 24);
static_assert(offsetof(GSScanlineStep8, f) == 32);

// Working space of generated scanline code. The scanline drawer fills level_uv_bounds for draws with a
// fixed mip level; the rest belongs to the generated code.
struct alignas(32) GSScanlineScratch {
    alignas(32) double depth_low[4];
    alignas(32) uint32_t source_depth[8];
    alignas(32) uint32_t dest_depth[8];
    alignas(32) uint16_t texel_frac_v[16];
    alignas(32) uint16_t coverage[16];
    alignas(32) int32_t lod_level[8];
    alignas(32) uint16_t lod_fraction[16];
    alignas(32) int32_t level_uv[2][8];
    // Lower and upper texel bound of the fixed level: per 128-bit half four u lanes, then four v lanes.
    alignas(32) uint16_t level_uv_bounds[2][16];
    alignas(32) uint16_t level0_color[2][16];
    // The texel offsets of up to four texel reads, lane by lane, and the horizontal bilinear weight, while
    // the texels are read one lane at a time.
    alignas(32) uint32_t texel_offsets[4][8];
    alignas(32) uint16_t texel_frac_u[16];
};
static_assert(sizeof(GSScanlineScratch) == 576);
static_assert(offsetof(GSScanlineScratch, source_depth) == 32 && offsetof(GSScanlineScratch, dest_depth) == 64);
static_assert(offsetof(GSScanlineScratch, texel_frac_v) == 96 && offsetof(GSScanlineScratch, coverage) == 128);
static_assert(offsetof(GSScanlineScratch, lod_level) == 160 && offsetof(GSScanlineScratch, lod_fraction) == 192);
static_assert(offsetof(GSScanlineScratch, level_uv) == 224 && offsetof(GSScanlineScratch, level_uv_bounds) == 288);
static_assert(offsetof(GSScanlineScratch, level0_color) == 352);
static_assert(offsetof(GSScanlineScratch, texel_offsets) == 416 && offsetof(GSScanlineScratch, texel_frac_u) == 544);

struct GSScanlineDrawConstants;

// One per rasterizer: the setup function fills skip, step8 and the flat values, the scanline function reads
// them. Flat colour holds 8-bit channels without a texture (tfx 4), colour x 128 otherwise.
struct alignas(32) GSScanlineLocalData {
    GSScanlineSkip skip[8];
    GSScanlineStep8 step8;
    uint32_t flat_z;  // sprite depth
    uint32_t flat_f;  // sprite fog factor x 128 (low 16 bits)
    alignas(32) int16_t flat_rb[16];
    alignas(32) int16_t flat_ga[16];
    GSScanlineScratch scratch;
    const GSScanlineDrawConstants* constants;
};
static_assert(sizeof(GSScanlineLocalData) == 2784 && alignof(GSScanlineLocalData) == 32);
static_assert(offsetof(GSScanlineLocalData, skip) == 0 && offsetof(GSScanlineLocalData, step8) == 2048);
static_assert(offsetof(GSScanlineLocalData, flat_z) == 2096 && offsetof(GSScanlineLocalData, flat_f) == 2100);
static_assert(offsetof(GSScanlineLocalData, flat_rb) == 2112 && offsetof(GSScanlineLocalData, flat_ga) == 2144);
static_assert(offsetof(GSScanlineLocalData, scratch) == 2176 && offsetof(GSScanlineLocalData, constants) == 2752);

// The per-draw constants, read-only while the draw is rasterised. Local-memory addresses are in 16-bit units.
struct alignas(32) GSScanlineDrawConstants {
    GSScanlineKey key;
    uint8_t* local_memory;
    // 32-bit texels, or 8-bit indices with tlu; row pitch 2^(tw + 3). Where a level's texture is narrower
    // than the rows, the column after it repeats column 0 (bilinear reads under a plain repeat in u rely on it).
    const uint8_t* texture_levels[7];
    const uint32_t* palette;     // 256 entries
    const int16_t* dither_rows;  // 4 rows: 8 x i16 for the rb lanes, then 8 x i16 for the ga lanes
    GSBufferLayout frame_offset;
    GSBufferLayout depth_offset;
    const GSFrameDepthOffsets::Pair* row_offsets;     // per screen row
    const GSFrameDepthOffsets::Pair* column_offsets;  // per group of 4 columns
    alignas(16) uint32_t alpha_ref[4];
    alignas(16) uint16_t blend_fix[8];      // fixed alpha x 128
    alignas(16) uint16_t uv_min[8];         // u lanes 0-3, v lanes 4-7: lower bound, or AND mask in repeat modes
    alignas(16) uint16_t uv_max[8];         // upper bound, or OR value in repeat modes
    alignas(16) uint16_t uv_bounds[8];      // u min, v min, u max, v max of level 0
    alignas(16) uint16_t uv_wrap_mask[8];   // all ones in lanes that repeat
    alignas(16) uint16_t uv_clamp_mask[8];  // complement of uv_wrap_mask
    uint32_t frame_mask;                    // set bits keep the stored value
    uint32_t depth_mask;
    uint32_t fog_rb;  // red bits 0-7, blue bits 16-23
    uint32_t fog_ga;  // green bits 0-7
    alignas(32) float max_level[8];
    alignas(32) float lod_bias[8];
    alignas(32) float lod_scale[8];
    alignas(32) int32_t fixed_level[8];
    alignas(32) uint16_t fixed_level_frac[16];
};
static_assert(sizeof(GSBufferLayout) == 72, "the constants below hold two layout records");
static_assert(sizeof(GSScanlineDrawConstants) == 544 && alignof(GSScanlineDrawConstants) == 32);
static_assert(offsetof(GSScanlineDrawConstants, local_memory) == 8);
static_assert(offsetof(GSScanlineDrawConstants, texture_levels) == 16);
static_assert(offsetof(GSScanlineDrawConstants, palette) == 72 && offsetof(GSScanlineDrawConstants, dither_rows) == 80);
static_assert(offsetof(GSScanlineDrawConstants, frame_offset) == 88);
static_assert(offsetof(GSScanlineDrawConstants, depth_offset) == 160);
static_assert(offsetof(GSScanlineDrawConstants, row_offsets) == 232);
static_assert(offsetof(GSScanlineDrawConstants, column_offsets) == 240);
static_assert(offsetof(GSScanlineDrawConstants, alpha_ref) == 256 &&
              offsetof(GSScanlineDrawConstants, blend_fix) == 272);
static_assert(offsetof(GSScanlineDrawConstants, uv_min) == 288 && offsetof(GSScanlineDrawConstants, uv_max) == 304);
static_assert(offsetof(GSScanlineDrawConstants, uv_bounds) == 320);
static_assert(offsetof(GSScanlineDrawConstants, uv_wrap_mask) == 336);
static_assert(offsetof(GSScanlineDrawConstants, uv_clamp_mask) == 352);
static_assert(offsetof(GSScanlineDrawConstants, frame_mask) == 368 &&
              offsetof(GSScanlineDrawConstants, depth_mask) == 372);
static_assert(offsetof(GSScanlineDrawConstants, fog_rb) == 376 && offsetof(GSScanlineDrawConstants, fog_ga) == 380);
static_assert(offsetof(GSScanlineDrawConstants, max_level) == 384 &&
              offsetof(GSScanlineDrawConstants, lod_bias) == 416);
static_assert(offsetof(GSScanlineDrawConstants, lod_scale) == 448);
static_assert(offsetof(GSScanlineDrawConstants, fixed_level) == 480);
static_assert(offsetof(GSScanlineDrawConstants, fixed_level_frac) == 512);

// The two function kinds of the function maps. Setup and scanline functions are generated code with the
// Win64 calling convention; the C implementations have the same convention so that generated code can jump
// into them with its arguments untouched.
using GSSetupPrimFunction = void(__attribute__((ms_abi)) *)(const GSVertexSW* vertices, const uint16_t* index,
                                                            const GSVertexSW& dscan, GSScanlineLocalData& local);
using GSDrawScanlineFunction = void(__attribute__((ms_abi)) *)(int pixels, int left, int top, const GSVertexSW& scan,
                                                               GSScanlineLocalData& local);
