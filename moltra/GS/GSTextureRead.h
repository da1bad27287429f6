#pragma once

// Texture reads per pixel format: whole blocks unswizzled into linear rows of RGBA32 texels (palettes
// applied, 24- and 16-bit texels widened by TEXA) or of palette indices, and rectangles as walks over the
// blocks they cover. The caller converts the palette first (GSClut::Expand32).

#include <algorithm>
#include <climits>
#include <cstdint>

#include "moltra/GS/GSLocalMemory.h"

// Block kernels: a block at its storage address as linear rows.
void GSReadBlock32(const uint8_t* block, uint8_t* dst, int pitch);  // 8 rows of 8 words
void GSReadBlock16(const uint8_t* block, uint8_t* dst, int pitch);  // 8 rows of 16 units
void GSReadBlock8(const uint8_t* block, uint8_t* dst, int pitch);   // 16 rows of 16 bytes

// Block readers (the readTextureBlock slots).
void GSReadTextureBlock32(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlock24(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlock16(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlockP8(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlockP8NoGather(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlockIndexedP8(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlockP4(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlockIndexedP4(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlockP8H(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlockP8HNoGather(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlockIndexedP8H(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlockP4HL(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlockIndexedP4HL(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlockP4HH(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);
void GSReadTextureBlockIndexedP4HH(const GSLocalMemory&, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa);

// Rectangle readers (the readTexture slots): the rectangle's edges are expected on block boundaries.
using GSRectReader = void(const GSLocalMemory&, const GSBufferLayout&, const GSRect&, uint8_t*, int, const uint64_t&);
GSRectReader GSReadTexture32, GSReadTexture24, GSReadTexture16, GSReadTexturePS24, GSReadTextureP8,
    GSReadTextureP8NoGather, GSReadTextureIndexedP8, GSReadTextureP4, GSReadTextureIndexedP4, GSReadTextureP8H,
    GSReadTextureP8HNoGather, GSReadTextureIndexedP8H, GSReadTextureP4HL, GSReadTextureIndexedP4HL, GSReadTextureP4HH,
    GSReadTextureIndexedP4HH;

// The pages a rectangle of a buffer touches, row by row of pages.
struct GSPageWalker {
    int32_t firstStart = 0, firstEnd = 0;
    int32_t middleStart = 0, middleEnd = 0;
    int32_t lastStart = 0, lastEnd = 0;
    int32_t startPage = 0;
    int32_t pagesPerRow = 0;
    int32_t rowCount = 0;
    bool exceedsMemory = false;

    static GSPageWalker ForRect(const GSBufferLayout& layout, const GSRect& rect);

    // Visits each page number the walk covers, in walk order, each at most once.
    template <typename Fn>
    void ForEachPage(Fn&& fn) const {
        ForEachPageWhile([&](uint32_t page) {
            fn(page);
            return true;
        });
    }
    // The same while fn answers true; false when it stopped the walk.
    template <typename Fn>
    bool ForEachPageWhile(Fn&& fn) const;
    // Whether two rows of the walk share a page, as when the rectangle is wider than the buffer or runs past the
    // end of the memory onto the pages it began on.
    bool RowsSharePages() const;

private:
    // The unwrapped page numbers [start, end) of row r.
    void rowRange(int32_t r, int32_t& start, int32_t& end) const {
        start = r == 0 ? firstStart : r == rowCount - 1 ? lastStart : middleStart;
        end = r == 0 ? firstEnd : r == rowCount - 1 ? lastEnd : middleEnd;
        start += startPage + r * pagesPerRow;
        end += startPage + r * pagesPerRow;
    }
};

inline bool GSPageWalker::RowsSharePages() const {
    if (exceedsMemory) return true;
    int32_t previousEnd = INT32_MIN;
    for (int32_t r = 0; r < rowCount; ++r) {
        int32_t start, end;
        rowRange(r, start, end);
        if (start < previousEnd) return true;
        previousEnd = std::max(previousEnd, end);
    }
    return false;
}

template <typename Fn>
bool GSPageWalker::ForEachPageWhile(Fn&& fn) const {
    uint64_t visited[8] = {};
    int32_t previousEnd = INT32_MIN;
    for (int32_t r = 0; r < rowCount; ++r) {
        int32_t from, rowEnd;
        rowRange(r, from, rowEnd);
        if (!exceedsMemory && from < previousEnd) from = previousEnd;
        for (int32_t index = from; index < rowEnd; ++index) {
            const uint32_t page = static_cast<uint32_t>(index) & 511;
            if (exceedsMemory) {
                if (visited[page / 64] & (uint64_t{1} << (page % 64))) continue;
                visited[page / 64] |= uint64_t{1} << (page % 64);
            }
            if (!fn(page)) return false;
        }
        previousEnd = std::max(previousEnd, rowEnd);
    }
    return true;
}
