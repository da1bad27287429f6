#pragma once

// The swizzled arrangement of GS local memory: pages of 8 KiB, blocks of 256 bytes, columns of 64 bytes,
// and the offset tables that turn a pixel position into an address in the format's pixel units.

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

// The GS's six-bit pixel storage codes.
namespace psm {
inline constexpr uint32_t C_32 = 0x00;
inline constexpr uint32_t C_24 = 0x01;
inline constexpr uint32_t C_16 = 0x02;
inline constexpr uint32_t C_16S = 0x0A;
inline constexpr uint32_t PS24 = 0x12;
inline constexpr uint32_t P_8 = 0x13;
inline constexpr uint32_t P_4 = 0x14;
inline constexpr uint32_t P_8H = 0x1B;
inline constexpr uint32_t P_4HL = 0x24;
inline constexpr uint32_t P_4HH = 0x2C;
inline constexpr uint32_t Z_32 = 0x30;
inline constexpr uint32_t Z_24 = 0x31;
inline constexpr uint32_t Z_16 = 0x32;
inline constexpr uint32_t Z_16S = 0x3A;
}  // namespace psm

inline constexpr uint32_t kGSMemoryBytes = 0x400000;  // 4 MiB
inline constexpr uint32_t kGSBlockBytes = 256;
inline constexpr uint32_t kGSPageBytes = 8192;
inline constexpr uint32_t kGSBlockCount = 16384;  // 14-bit block numbers
inline constexpr uint32_t kGSBlockMask = kGSBlockCount - 1;
inline constexpr uint32_t kGSColumnTableSize = 4096;  // columns 0..4095; the offsets repeat every 2048
inline constexpr int32_t kGSColumnRepeatMask = 2047;

// Column index into the offset tables: the arrangement repeats every 2048 columns, so any column is reduced
// to that repeat before it indexes a table.
constexpr int32_t GSColumnIndex(int32_t x) {
    return x & kGSColumnRepeatMask;
}

struct GSSwizzleLayout {
    const uint8_t* blockTable;             // 64 entries, [(by & 7) * 8 + (bx & 7)]
    const uint32_t* rowOffsets;            // one per pixel row of a page
    const uint32_t* const* columnOffsets;  // 8 tables of 4096, selected by y & columnSelectMask
    int32_t pageMaskX, pageMaskY;
    int32_t blockMaskX, blockMaskY;
    int32_t columnSelectMask;
    uint8_t pageShiftX, pageShiftY, blockShiftX, blockShiftY;
    uint32_t blockXor;  // 24 for depth formats
    uint32_t pixelXor;  // the same flip in pixel units

    uint32_t unitsPerPageShift() const { return pageShiftX + pageShiftY; }
    uint32_t unitsPerBlockShift() const { return pageShiftX + pageShiftY - 5; }
    uint32_t memoryUnitMask() const { return (512u << (pageShiftX + pageShiftY)) - 1; }
    // Pages per buffer row for a buffer width in units of 64 pixels.
    uint32_t pagesPerRow(uint32_t bw) const { return bw >> (pageShiftX - 6); }

    // Address of the first pixel of row y, before the column offset and the depth flip.
    uint32_t rowBase(uint32_t bp, uint32_t pagesPerRow, int32_t y) const {
        const uint32_t page = (static_cast<uint32_t>(y & ~pageMaskY) * pagesPerRow) << pageShiftX;
        return (((bp << unitsPerBlockShift()) + page) & memoryUnitMask()) + rowOffsets[y & pageMaskY];
    }
    uint32_t columnOffset(int32_t x, int32_t y) const { return columnOffsets[y & columnSelectMask][GSColumnIndex(x)]; }
    // The pixel address in the format's pixel units (words, 16-bit units, bytes or nibbles).
    uint32_t pixelAddress(uint32_t bp, uint32_t pagesPerRow, int32_t x, int32_t y) const {
        return (rowBase(bp, pagesPerRow, y) + columnOffset(x, y)) ^ pixelXor;
    }
    // Block number (14 bits) of the block holding (x, y).
    uint32_t blockNumber(uint32_t bp, uint32_t pagesPerRow, int32_t x, int32_t y) const {
        const uint32_t cx = static_cast<uint32_t>(GSColumnIndex(x));
        const uint32_t b = blockTable[((y >> blockShiftY) & 7) * 8 + ((cx >> blockShiftX) & 7)];
        const uint32_t page = (static_cast<uint32_t>(y >> pageShiftY) * pagesPerRow + (cx >> pageShiftX)) * 32;
        return ((bp + page + b) ^ blockXor) & kGSBlockMask;
    }
};

// Per row of a layout's block table, 16 entries: the block offset (before the base and the depth flip) of
// block columns 0 .. 15 of a row of pages, two groups of eight block columns of one or two pages each.
const uint32_t* GSBlockRuns(const GSSwizzleLayout& layout);

// Eight block numbers from eight offsets of a block run, four at a time in SSE2 registers.
inline void GSBlockGroup(uint32_t* __restrict out, const uint32_t* __restrict offsets, uint32_t base, uint32_t flip) {
    const __m128i add = _mm_set1_epi32(static_cast<int>(base)), xorWith = _mm_set1_epi32(static_cast<int>(flip));
    const __m128i mask = _mm_set1_epi32(static_cast<int>(kGSBlockMask));
    for (int half = 0; half < 2; ++half) {
        const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + 4 * half));
        const __m128i n = _mm_and_si128(_mm_xor_si128(_mm_add_epi32(o, add), xorWith), mask);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * half), n);
    }
}

// Calls fn(blocks, count, x) for the blocks of row y from column x0 below x1, one block width apart (x0 on a
// block boundary), in runs of at most kGSBlocksPerRun; blocks holds the block numbers of the run and x is
// its first column. The numbers are those of blockNumber().
inline constexpr int kGSBlocksPerRun = 64;
template <typename Fn>
void GSForEachBlockRun(const GSSwizzleLayout& layout, uint32_t bp, uint32_t pagesPerRow, int x0, int x1, int y,
                       Fn&& fn) {
    // Eight block columns make one or two pages; within such a group a row's blocks follow the block table.
    const uint32_t blockShift = layout.blockShiftX, pageShift = layout.pageShiftX;
    const uint32_t groupPages = 1u << (3 + blockShift - pageShift);
    const uint32_t columnMask = (static_cast<uint32_t>(kGSColumnRepeatMask) + 1) / (1u << blockShift) - 1;
    const uint32_t* pattern = GSBlockRuns(layout) + ((y >> layout.blockShiftY) & 7) * 16;
    const uint32_t rowBase = bp + static_cast<uint32_t>(y >> layout.pageShiftY) * pagesPerRow * 32;
    const uint32_t flip = layout.blockXor;
    const int width = 1 << blockShift;
    const uint32_t lastGroup = columnMask >> 3;
    uint32_t column = (static_cast<uint32_t>(GSColumnIndex(x0)) >> blockShift) & columnMask;
    uint32_t blocks[kGSBlocksPerRun];
    // A row of one run (the common case: a transfer or a texture at most 64 blocks wide) goes eight at a time
    // without further checks, unless a group of eight would run past the repeat into its first group.
    const int total = x0 < x1 ? (x1 - x0 + width - 1) >> blockShift : 0;
    const uint32_t j0 = column & 7;
    if (total > 0 && total <= kGSBlocksPerRun && (j0 == 0 || column + static_cast<uint32_t>(total) <= columnMask + 1)) {
        for (int g = 0; g < total; g += 8) {
            const uint32_t group = ((column + static_cast<uint32_t>(g)) & columnMask) >> 3;
            GSBlockGroup(blocks + g, pattern + j0, rowBase + group * groupPages * 32, flip);
        }
        fn(blocks, total, x0);
        return;
    }
    for (int x = x0; x < x1;) {
        const int first = x;
        int count = 0;
        while (x < x1 && count < kGSBlocksPerRun) {
            const uint32_t j0 = column & 7, base = rowBase + (column >> 3) * groupPages * 32;
            // Eight at a time (the last group of a run may use fewer), unless they would run past the
            // 2048-column repeat into its first group.
            if (count + 8 <= kGSBlocksPerRun && ((column >> 3) != lastGroup || j0 == 0)) {
                GSBlockGroup(blocks + count, pattern + j0, base, flip);
                const int take = std::min(8, (x1 - x + width - 1) >> blockShift);
                count += take;
                x += take * width;
                column = (column + static_cast<uint32_t>(take)) & columnMask;
            } else {
                blocks[count++] = ((base + pattern[j0]) ^ flip) & kGSBlockMask;
                x += width;
                column = (column + 1) & columnMask;
            }
        }
        fn(blocks, count, first);
    }
}

// The eight distinct arrangements.
enum class GSLayoutId : uint8_t { C32, Z32, C16, C16S, Z16, Z16S, P8, P4 };

const GSSwizzleLayout& GSLayout(GSLayoutId id);

// Pixel units per block of a layout family, and the offset of the pixel at column x, row y of a block
// (x, y inside the block) in pixel units, as the GS arranges it.
uint32_t GSInBlockOffset(GSLayoutId id, uint32_t x, uint32_t y);
