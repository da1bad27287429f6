#pragma once

// The GS local memory: 4 MiB mirrored four times, the pixel-format table with its function slots, and the
// address functions on rectangles and block ranges.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "moltra/GS/GSClut.h"
#include "moltra/GS/GSColumnKernels.h"
#include "moltra/GS/GSSwizzle.h"

class GSLocalMemory;

struct GSRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const GSRect&, const GSRect&) = default;
};

// A buffer as the readers and the page walker see it.
struct GSBufferLayout {
    GSSwizzleLayout swizzle;
    uint32_t bp;
    uint32_t pagesPerRow;
    uint32_t psm;
};

// Where an image transfer stands: the next pixel (x, y) and the bytes of a pixel that the previous piece
// ended inside of, kept until the next piece completes it.
struct GSTransferPosition {
    int32_t x = 0;
    int32_t y = 0;
    uint8_t staged[4] = {};
    uint32_t stagedBytes = 0;
};

using GSReadPixelFn = uint32_t (*)(const GSLocalMemory& mem, int32_t x, int32_t y, uint32_t bp, uint32_t bw);
using GSReadPixelAtFn = uint32_t (*)(const GSLocalMemory& mem, uint32_t address);
using GSWritePixelFn = void (*)(GSLocalMemory& mem, int32_t x, int32_t y, uint32_t value, uint32_t bp, uint32_t bw);
using GSWritePixelAtFn = void (*)(GSLocalMemory& mem, uint32_t address, uint32_t value);
using GSReadTexelFn = uint32_t (*)(const GSLocalMemory& mem, int32_t x, int32_t y, const uint64_t& tex0,
                                   const uint64_t& texa);
using GSReadTexelAtFn = uint32_t (*)(const GSLocalMemory& mem, uint32_t address, const uint64_t& texa);
using GSWriteFramePixelAtFn = void (*)(GSLocalMemory& mem, uint32_t address, uint32_t colour);
using GSWriteImageFn = void (*)(GSLocalMemory& mem, GSTransferPosition& pos, const uint8_t* src, int count,
                                uint64_t bitbltbuf, uint64_t trxpos, uint64_t trxreg);
using GSReadImageFn = void (*)(const GSLocalMemory& mem, int& x, int& y, uint8_t* dst, int count, uint64_t bitbltbuf,
                               uint64_t trxpos, uint64_t trxreg);
using GSReadTextureFn = void (*)(const GSLocalMemory& mem, const GSBufferLayout& layout, const GSRect& rect,
                                 uint8_t* dst, int pitch, const uint64_t& texa);
using GSReadTextureBlockFn = void (*)(const GSLocalMemory& mem, uint32_t block, uint8_t* dst, int pitch,
                                      const uint64_t& texa);

struct GSSize {
    int32_t width, height;
};

struct GSPixelFormatInfo {
    GSSwizzleLayout swizzle;
    GSReadPixelFn readPixel;
    GSReadPixelAtFn readPixelAt;
    GSWritePixelFn writePixel;
    GSWritePixelAtFn writePixelAt;
    GSReadTexelFn readTexel;
    GSReadTexelAtFn readTexelAt;
    GSWriteFramePixelAtFn writeFramePixelAt;
    GSWriteImageFn writeImage;
    GSReadImageFn readImage;
    GSReadTextureFn readTexture;
    GSReadTextureFn readTextureIndexed;
    GSReadTextureBlockFn readTextureBlock;
    GSReadTextureBlockFn readTextureBlockIndexed;
    uint16_t bitsPerPixel;
    uint16_t transferBitsPerPixel;
    uint16_t paletteSize;
    uint16_t colorClass;
    GSSize columnSize, blockSize, pageSize;
    uint8_t isDepth;
    uint32_t storedBitsMask;
};

// Indexed by the six-bit PSM code; filled by the first GSLocalMemory and read-only afterwards.
extern GSPixelFormatInfo GSPixelFormatTable[64];
// The download function, kept beside the table.
extern GSReadImageFn GSReadImageFunction;

inline GSBufferLayout GSMakeBufferLayout(uint32_t bp, uint32_t bw, uint32_t psmCode) {
    const GSSwizzleLayout& s = GSPixelFormatTable[psmCode & 63].swizzle;
    return {s, bp, s.pagesPerRow(bw), psmCode};
}

struct GSFrameDepthOffsets {
    struct Pair {
        int32_t frame, depth;
    };
    Pair rows[2048];
    Pair columns[512];  // entry k is column 4k
    uint64_t key;
    uint32_t fbp, zbp, fpsm, zpsm, fbw;
};

struct GSPageTileLists {
    struct Entry {
        uint32_t tileGroup;
        uint32_t clearMask;
    };
    std::vector<Entry> pages[512];
};

// Which processor path the kernels of the pixel-format table take.
enum class GSKernelChoice : uint8_t { Detected, Scalar };

class GSLocalMemory {
public:
    explicit GSLocalMemory(GSKernelChoice choice = GSKernelChoice::Detected);
    ~GSLocalMemory();
    GSLocalMemory(const GSLocalMemory&) = delete;
    GSLocalMemory& operator=(const GSLocalMemory&) = delete;

    static uint32_t RectStartBlock(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect);
    static uint32_t RectEndBlock(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect);
    static uint32_t RectEndBlockUnwrapped(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect);
    static bool BlockRangesOverlap(uint32_t sbp, uint32_t sbw, uint32_t spsm, const GSRect& srect, uint32_t dbp,
                                   uint32_t dbw, uint32_t dpsm, const GSRect& drect);
    static bool RectPageAligned(uint32_t psm, const GSRect& rect);
    static uint16_t PageAlignedEdges(uint32_t psm, const GSRect& rect);
    static GSRect RectOfPageOffset(uint32_t baseBp, uint32_t otherBp, uint32_t bw, uint32_t psm);

    // Records are cached for the life of the memory; the caller does not own them.
    const GSFrameDepthOffsets& FrameDepthPixelOffsets(uint32_t frame, uint32_t zbuf);
    const GSPageTileLists& PageToTileList(uint64_t tex0);

    // The kernel set the table's writers and readers use, chosen by the constructor from the processor's
    // features. UseKernels replaces it (tests compare the sets, and watch which paths run).
    static const GSColumnKernels& Kernels();
    static void UseKernels(const GSColumnKernels& kernels);

    struct AlignedFree {
        void operator()(GSFrameDepthOffsets* p) const;
    };

    // Reads any rectangle of a texture as RGBA32: whole blocks through the format's block reader, the
    // ragged edges texel by texel.
    void ReadTexture(const GSBufferLayout& layout, const GSRect& rect, uint8_t* dst, int pitch,
                     const uint64_t& texa) const;
    // Reads the rectangle rounded out to whole blocks of its format through the format's rectangle reader,
    // the rounded rectangle's first texel at dst, and returns the rounded rectangle.
    GSRect ReadTextureRect(const GSBufferLayout& layout, const GSRect& rect, uint8_t* dst, int pitch,
                           const uint64_t& texa) const;

    // Writes the width x height pixels at (x, y) of the buffer (bp, bw, psm) as a PNG of their stored values
    // (four bytes a pixel, not converted to colours): RGB, or RGB and a separate alpha image with the dump
    // option DumpImagesWithAlpha. A file that cannot be written is left out.
    void SaveRegionImage(const std::string& fileName, uint32_t bp, uint32_t bw, uint32_t psm, int32_t width,
                         int32_t height, int32_t x, int32_t y) const;

    // The converted palette the palettised texel readers look up.
    const uint32_t* palette32() const { return clut.palette32; }

    GSClut clut{*this};
    uint8_t* vm = nullptr;
    std::unordered_map<uint64_t, std::unique_ptr<GSFrameDepthOffsets, AlignedFree>> frameDepthCache;
    std::unordered_map<uint64_t, std::unique_ptr<GSPageTileLists>> pageTileCache;
};

// Image upload writers, one per format (the writeImage slot), and the exact per-pixel path they share.
void GSUploadPixels(GSLocalMemory& mem, GSTransferPosition& pos, const uint8_t* src, int count, uint64_t bitbltbuf,
                    uint64_t trxpos, uint64_t trxreg);
void GSUploadC32(GSLocalMemory&, GSTransferPosition&, const uint8_t*, int, uint64_t, uint64_t, uint64_t);
void GSUploadC24(GSLocalMemory&, GSTransferPosition&, const uint8_t*, int, uint64_t, uint64_t, uint64_t);
void GSUploadC16(GSLocalMemory&, GSTransferPosition&, const uint8_t*, int, uint64_t, uint64_t, uint64_t);
void GSUploadC16S(GSLocalMemory&, GSTransferPosition&, const uint8_t*, int, uint64_t, uint64_t, uint64_t);
void GSUploadP8(GSLocalMemory&, GSTransferPosition&, const uint8_t*, int, uint64_t, uint64_t, uint64_t);
void GSUploadP4(GSLocalMemory&, GSTransferPosition&, const uint8_t*, int, uint64_t, uint64_t, uint64_t);
void GSUploadP8H(GSLocalMemory&, GSTransferPosition&, const uint8_t*, int, uint64_t, uint64_t, uint64_t);
void GSUploadP4HL(GSLocalMemory&, GSTransferPosition&, const uint8_t*, int, uint64_t, uint64_t, uint64_t);
void GSUploadP4HH(GSLocalMemory&, GSTransferPosition&, const uint8_t*, int, uint64_t, uint64_t, uint64_t);
void GSUploadZ32(GSLocalMemory&, GSTransferPosition&, const uint8_t*, int, uint64_t, uint64_t, uint64_t);
void GSUploadZ24(GSLocalMemory&, GSTransferPosition&, const uint8_t*, int, uint64_t, uint64_t, uint64_t);
void GSUploadZ16(GSLocalMemory&, GSTransferPosition&, const uint8_t*, int, uint64_t, uint64_t, uint64_t);
void GSUploadZ16S(GSLocalMemory&, GSTransferPosition&, const uint8_t*, int, uint64_t, uint64_t, uint64_t);

// Image download (the readImage slot of every row).
void GSDownloadImage(const GSLocalMemory& mem, int& x, int& y, uint8_t* dst, int count, uint64_t bitbltbuf,
                     uint64_t trxpos, uint64_t trxreg);
