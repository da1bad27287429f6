#pragma once

// Block addressing of the texture cache's translations (the cache's own business; not part of its seam).

#include <cmath>
#include <cstdint>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSRegisters.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"

inline const GSPixelFormatInfo& GSFormatOf(uint32_t psm) {
    return GSPixelFormatTable[psm & 63];
}

inline uint32_t GSBitsPerPixel(uint32_t psm) {
    return GSFormatOf(psm).bitsPerPixel;
}

// Upload-log records (GSUploadRecord::kind 3) of clears the renderer did on the GPU, and how many draws behind
// the newest record a search of the log looks.
inline constexpr uint32_t kGSUploadKindGpuClear = 3;
inline constexpr uint64_t kGSUploadLogWindow = 500;

inline int32_t GSCeilDiv(int32_t a, int32_t b) {
    return (a + b - 1) / b;
}

// A texture extent: ceil(v x scale) in single precision.
inline int32_t GSScaledExtent(int32_t v, float scale) {
    return static_cast<int32_t>(std::ceil(static_cast<float>(v) * scale));
}

// Rectangles as the stretch copies take them: pixels as floats, pixels scaled, and fractions of a size.
inline GSRectF GSRectToFloat(const GSRect& r) {
    return {static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right),
            static_cast<float>(r.bottom)};
}
inline GSRectF GSRectScaled(const GSRect& r, float scale) {
    return {r.left * scale, r.top * scale, r.right * scale, r.bottom * scale};
}
inline GSRectF GSRectNormalised(const GSRect& r, const GSSize& size) {
    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    return {r.left / w, r.top / h, r.right / w, r.bottom / h};
}

// TEX0 with one of its base (TBP0), width (TBW) or format (PSM) replaced, the other fields kept.
inline GIFRegTEX0 GSTex0WithBase(GIFRegTEX0 t, uint32_t bp) {
    return {(t.raw & ~uint64_t{0x3FFF}) | (bp & 0x3FFF)};
}
inline GIFRegTEX0 GSTex0WithWidth(GIFRegTEX0 t, uint32_t bw) {
    return {(t.raw & ~(uint64_t{0x3F} << 14)) | uint64_t{bw & 0x3F} << 14};
}
inline GIFRegTEX0 GSTex0WithPsm(GIFRegTEX0 t, uint32_t psm) {
    return {(t.raw & ~(uint64_t{0x3F} << 20)) | uint64_t{psm & 0x3F} << 20};
}

// The block holding pixel (x, y) of the buffer (bp, bw, psm): bp + 32 x page column + 32 x page row x (bw in
// pages of psm) + the block inside the page, with the format's address flip, not reduced to 14 bits.
inline uint32_t GSUnwrappedBlockAddress(uint32_t psm, uint32_t bp, uint32_t bw, int32_t x, int32_t y) {
    const GSSwizzleLayout& l = GSPixelFormatTable[psm & 63].swizzle;
    const uint32_t pageRow = static_cast<uint32_t>(y >> l.pageShiftY) * 32 * (bw >> (l.pageShiftX - 6));
    const uint32_t pageColumn = static_cast<uint32_t>(x >> l.pageShiftX) * 32;
    const uint32_t block = l.blockTable[((y >> l.blockShiftY) & 7) * 8 + ((x >> l.blockShiftX) & 7)];
    return (bp + pageRow + pageColumn + block) ^ l.blockXor;
}

// The same kept to the 14 bits of a block number.
inline uint32_t GSBlockAddress(uint32_t psm, uint32_t bp, uint32_t bw, int32_t x, int32_t y) {
    return GSUnwrappedBlockAddress(psm, bp, bw, x, y) & kGSBlockMask;
}

// A coordinate split into whole pages of one format and the blocks inside the page, re-expressed in pages and
// units (blocks or columns) of another; the blocks inside the page rounded down or up.
inline int32_t GSInTargetUnits(int32_t v, int32_t sourcePage, int32_t sourceBlock, int32_t targetPage,
                               int32_t targetUnit, bool roundUp) {
    const int32_t inPage = v % sourcePage;
    const int32_t blocks = roundUp ? (inPage + sourceBlock - 1) / sourceBlock : inPage / sourceBlock;
    return v / sourcePage * targetPage + blocks * targetUnit;
}

// The same for a rectangle: left and top rounded down, right and bottom up.
inline GSRect GSRectInTargetUnits(const GSRect& r, const GSSize& sourcePage, const GSSize& sourceBlock,
                                  const GSSize& targetPage, const GSSize& targetUnit) {
    return {
        GSInTargetUnits(r.left, sourcePage.width, sourceBlock.width, targetPage.width, targetUnit.width, false),
        GSInTargetUnits(r.top, sourcePage.height, sourceBlock.height, targetPage.height, targetUnit.height, false),
        GSInTargetUnits(r.right, sourcePage.width, sourceBlock.width, targetPage.width, targetUnit.width, true),
        GSInTargetUnits(r.bottom, sourcePage.height, sourceBlock.height, targetPage.height, targetUnit.height, true)};
}
