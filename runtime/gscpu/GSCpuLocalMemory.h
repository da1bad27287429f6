#pragma once
// GS local-memory addressing for the CPU backend: the swizzle tables, the address of a pixel in each of the
// thirteen storage formats, the pixel and texel accessors built on them, and page geometry.
//
// Local memory is 4 MiB: 512 pages of 8 KiB, each 32 blocks of 256 bytes. A block pointer (bp) counts blocks and
// a buffer width (bw) counts 64 pixels. Every byte address wraps at 4 MiB.

#include <cstdint>
#include <cstring>
#include <type_traits>

struct TexturePageCache;

inline constexpr uint32_t kGsLocalMemoryBytes = 0x40'0000;
inline constexpr uint32_t kGsAddressMask = kGsLocalMemoryBytes - 1;
inline constexpr uint32_t kGsPageBytes = 0x2000;
inline constexpr uint32_t kGsPageShift = 13;
inline constexpr uint32_t kGsPageCount = 512;

// The storage formats the backend reads and writes; every other PSM code reads 0 and writes nothing.
inline constexpr uint32_t kPsmCt32 = 0x00;
inline constexpr uint32_t kPsmCt24 = 0x01;
inline constexpr uint32_t kPsmCt16 = 0x02;
inline constexpr uint32_t kPsmCt16S = 0x0A;
inline constexpr uint32_t kPsmT8 = 0x13;
inline constexpr uint32_t kPsmT4 = 0x14;
inline constexpr uint32_t kPsmT8H = 0x1B;
inline constexpr uint32_t kPsmT4HL = 0x24;
inline constexpr uint32_t kPsmT4HH = 0x2C;
inline constexpr uint32_t kPsmZ32 = 0x30;
inline constexpr uint32_t kPsmZ24 = 0x31;
inline constexpr uint32_t kPsmZ16 = 0x32;
inline constexpr uint32_t kPsmZ16S = 0x3A;
inline constexpr uint32_t kSupportedPsms[] = {kPsmCt32, kPsmCt24, kPsmCt16, kPsmCt16S, kPsmT8,  kPsmT4, kPsmT8H,
                                              kPsmT4HL, kPsmT4HH, kPsmZ32,  kPsmZ24,   kPsmZ16, kPsmZ16S};

// 16 for the 16-bit formats, 8 for PSMT8 and PSMT8H, 4 for the 4-bit formats, 32 for every other code.
uint32_t PsmBitsPerPixel(uint32_t psm);

// The eight address arrangements. Each table has 32 slices, one per starting block (bp & 31) of a buffer; an entry
// is the offset, in the arrangement's pixel units, of pixel (x, y) of a page-sized region from the start of the
// region's page. Slices past block 0 run into the next page, which addresses buffers that do not start on a page.
struct GsSwizzleTables {
    uint16_t t32[32][32][64];
    uint16_t z32[32][32][64];
    uint16_t t16[32][64][64];
    uint16_t t16s[32][64][64];
    uint16_t z16[32][64][64];
    uint16_t z16s[32][64][64];
    uint16_t t8[32][64][128];
    uint16_t t4[32][128][128];
    // Readers that take entries as the 32-bit words holding them read up to two bytes past the last one.
    uint16_t tail[2];

    // Filled once per process by GSCpuBackend::BuildSwizzleTables and read-only afterwards.
    static GsSwizzleTables s_tables;
};

enum class GsLayout : uint8_t { T32, Z32, T16, T16S, Z16, Z16S, T8, T4 };

// Page size in pixels (log2), pixel units per page (log2) and the table of each arrangement.
template <GsLayout L>
struct GsLayoutTraits {
    static constexpr bool kBits32 = L == GsLayout::T32 || L == GsLayout::Z32;
    static constexpr bool kBits16 = L == GsLayout::T16 || L == GsLayout::T16S || L == GsLayout::Z16 || L == GsLayout::Z16S;
    static constexpr uint32_t kShiftX = (L == GsLayout::T8 || L == GsLayout::T4) ? 7 : 6;
    static constexpr uint32_t kShiftY = kBits32 ? 5 : (L == GsLayout::T4 ? 7 : 6);
    static constexpr uint32_t kUnitsPerPageShift = kBits32 ? 11 : kBits16 ? 12 : L == GsLayout::T8 ? 13 : 14;

    static const uint16_t* slice(uint32_t b) {
        GsSwizzleTables& t = GsSwizzleTables::s_tables;
        if constexpr (L == GsLayout::T32) return &t.t32[b][0][0];
        if constexpr (L == GsLayout::Z32) return &t.z32[b][0][0];
        if constexpr (L == GsLayout::T16) return &t.t16[b][0][0];
        if constexpr (L == GsLayout::T16S) return &t.t16s[b][0][0];
        if constexpr (L == GsLayout::Z16) return &t.z16[b][0][0];
        if constexpr (L == GsLayout::Z16S) return &t.z16s[b][0][0];
        if constexpr (L == GsLayout::T8) return &t.t8[b][0][0];
        if constexpr (L == GsLayout::T4) return &t.t4[b][0][0];
    }
};

// The table entry of (x, y) within its page-sized region, for the slice of bp.
template <GsLayout L>
inline uint32_t gsTableEntry(uint32_t bp, uint32_t x, uint32_t y) {
    using T = GsLayoutTraits<L>;
    constexpr uint32_t kMaskX = (1u << T::kShiftX) - 1, kMaskY = (1u << T::kShiftY) - 1;
    return T::slice(bp & 31)[((y & kMaskY) << T::kShiftX) + (x & kMaskX)];
}

// The page of the region holding (x, y), counted from the buffer's first page (before the wrap).
template <GsLayout L>
inline uint32_t gsRegionPage(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    using T = GsLayoutTraits<L>;
    const uint32_t pagesPerRow = T::kShiftX == 7 ? bw >> 1 : bw;
    return (bp >> 5) + (y >> T::kShiftY) * pagesPerRow + (x >> T::kShiftX);
}

// Index of (x, y) in the arrangement's pixel units, not yet wrapped.
template <GsLayout L>
inline uint32_t gsUnitIndex(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    return (gsRegionPage<L>(bp, bw, x, y) << GsLayoutTraits<L>::kUnitsPerPageShift) + gsTableEntry<L>(bp, x, y);
}

// Byte address of (x, y), wrapped at 4 MiB (for T4, the byte holding the nibble).
template <GsLayout L>
inline uint32_t gsByteAddress(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    const uint32_t unit = gsUnitIndex<L>(bp, bw, x, y);
    if constexpr (GsLayoutTraits<L>::kBits32) return (unit << 2) & kGsAddressMask;
    if constexpr (GsLayoutTraits<L>::kBits16) return (unit << 1) & kGsAddressMask;
    if constexpr (L == GsLayout::T8) return unit & kGsAddressMask;
    if constexpr (L == GsLayout::T4) return (unit >> 1) & kGsAddressMask;
}

// In the 32-bit arrangements a block of 8 x 8 pixels is 256 consecutive bytes: four 64-byte pieces, the one of
// rows 2k and 2k + 1 at 64 * k. So the piece of eight columns at rows y + 2j (y even, within y's block) lies
// kGsPairPieceBytes * j past the piece at row y.
inline constexpr uint32_t kGsPairPieceBytes = 64;

// The addresses of one row of a buffer: the row's page and table row are taken once.
template <GsLayout L>
class GsRowAddresses {
public:
    using T = GsLayoutTraits<L>;

    GsRowAddresses(uint32_t bp, uint32_t bw, uint32_t y)
        : m_page((bp >> 5) + (y >> T::kShiftY) * (T::kShiftX == 7 ? bw >> 1 : bw)),
          m_row(T::slice(bp & 31) + ((y & ((1u << T::kShiftY) - 1)) << T::kShiftX)) {}

    // The same address as gsByteAddress for (x, y).
    uint32_t byteAddress(uint32_t x) const {
        const uint32_t unit = ((m_page + (x >> T::kShiftX)) << T::kUnitsPerPageShift) + m_row[x & ((1u << T::kShiftX) - 1)];
        if constexpr (T::kBits32) return (unit << 2) & kGsAddressMask;
        if constexpr (T::kBits16) return (unit << 1) & kGsAddressMask;
        if constexpr (L == GsLayout::T8) return unit & kGsAddressMask;
        if constexpr (L == GsLayout::T4) return (unit >> 1) & kGsAddressMask;
    }

private:
    uint32_t m_page;
    const uint16_t* m_row;
};

inline uint32_t gsLoad32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t gsLoad16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void gsStore32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline void gsStore16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}

// Where a pixel of a format lies: the nibble index (byte address * 2, plus 1 for a high nibble) of its lowest bits.
// Used to reason about placements; the accessors below compute the same places.
uint32_t PsmPixelNibble(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y);

// Pixel accessors of the read and write tables: (memory, bp, bw, x, y) and the value.
using PixelReadFn = uint32_t (*)(const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y);
using PixelWriteFn = void (*)(uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value);
// The accessors of a code: those of the thirteen formats, or a reader of 0 and a writer that stores nothing.
PixelReadFn PixelReader(uint32_t psm);
PixelWriteFn PixelWriter(uint32_t psm);

// Byte offset of (x, y) in local memory for the formats the span writers address directly.
using PixelOffsetFn = uint32_t (*)(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y);

// Texel readers through a texture page cache (or none): a single texel, and the 2x2 quad (ul, vt), (ur, vt),
// (ul, vb), (ur, vb). They return the raw value: a word, the low 24 bits, a 16-bit pixel or an index.
using TexelReadFn = uint32_t (*)(TexturePageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x,
                                 uint32_t y);
using TexelQuadFn = void (*)(TexturePageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t ul,
                             uint32_t ur, uint32_t vt, uint32_t vb, uint32_t out[4]);
// Texels (x[i], y[i]) for i in 0..n-1, as n single reads in that order give them.
using TexelRunFn = void (*)(TexturePageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw, const int32_t* x,
                            const int32_t* y, uint32_t n, uint32_t* out);
// The 2x2 footprints (ul[i], vt[i]), (ur[i], vt[i]), (ul[i], vb[i]), (ur[i], vb[i]) for i in 0..n-1, as n quad
// reads in that order give them, into t00[i], t10[i], t01[i] and t11[i].
using TexelQuadRunFn = void (*)(TexturePageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw,
                                const int32_t* ul, const int32_t* ur, const int32_t* vt, const int32_t* vb, uint32_t n,
                                uint32_t* t00, uint32_t* t10, uint32_t* t01, uint32_t* t11);
// The same for footprints that all take rows vt and vb.
using TexelQuadRowFn = void (*)(TexturePageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw,
                                const int32_t* ul, const int32_t* ur, uint32_t vt, uint32_t vb, uint32_t n,
                                uint32_t* t00, uint32_t* t10, uint32_t* t01, uint32_t* t11);
// For a code outside the thirteen the readers give zeros.
TexelReadFn TexelReader(uint32_t psm);
TexelQuadFn TexelQuadReader(uint32_t psm);
TexelRunFn TexelRunReader(uint32_t psm);
TexelQuadRunFn TexelQuadRunReader(uint32_t psm);
TexelQuadRowFn TexelQuadRowReader(uint32_t psm);

// Calls fn with the PSM code as a compile-time constant; false for a code outside the thirteen.
template <typename Fn>
inline bool WithPsm(uint32_t psm, Fn&& fn) {
    switch (psm & 0x3F) {
        case kPsmCt32: fn(std::integral_constant<uint32_t, kPsmCt32>{}); return true;
        case kPsmCt24: fn(std::integral_constant<uint32_t, kPsmCt24>{}); return true;
        case kPsmCt16: fn(std::integral_constant<uint32_t, kPsmCt16>{}); return true;
        case kPsmCt16S: fn(std::integral_constant<uint32_t, kPsmCt16S>{}); return true;
        case kPsmT8: fn(std::integral_constant<uint32_t, kPsmT8>{}); return true;
        case kPsmT4: fn(std::integral_constant<uint32_t, kPsmT4>{}); return true;
        case kPsmT8H: fn(std::integral_constant<uint32_t, kPsmT8H>{}); return true;
        case kPsmT4HL: fn(std::integral_constant<uint32_t, kPsmT4HL>{}); return true;
        case kPsmT4HH: fn(std::integral_constant<uint32_t, kPsmT4HH>{}); return true;
        case kPsmZ32: fn(std::integral_constant<uint32_t, kPsmZ32>{}); return true;
        case kPsmZ24: fn(std::integral_constant<uint32_t, kPsmZ24>{}); return true;
        case kPsmZ16: fn(std::integral_constant<uint32_t, kPsmZ16>{}); return true;
        case kPsmZ16S: fn(std::integral_constant<uint32_t, kPsmZ16S>{}); return true;
        default: return false;
    }
}

// Where the texels of a buffer lie, for readers that address many texels at once. The value of (x, y) starts
// `bit` bits into local memory, bit = ((page << unitsPerPageShift) + entry) << unitBitsShift + valueShift, with
// page = firstPage + (y >> shiftY) * pagesPerRow + (x >> shiftX) and entry = slice[((y & maskY) << shiftX) + (x &
// maskX)]; it is valueMask wide. Its byte address, wrapped at 4 MiB, is gsByteAddress's (plus 3 for the H formats).
struct GsTexelLayout {
    const uint16_t* slice = nullptr;
    uint32_t firstPage = 0, pagesPerRow = 0;
    uint32_t shiftX = 0, shiftY = 0, unitsPerPageShift = 0, unitBitsShift = 0;
    uint32_t valueShift = 0, valueMask = 0;
    uint32_t sliceBlock = 0;  // bp & 31: the slice's entries are those of slice 0 plus this many blocks
};
// The layout of a buffer of one of the thirteen formats; false for any other code.
bool TexelLayoutOf(uint32_t psm, uint32_t bp, uint32_t bw, GsTexelLayout& out);

// A run of pages in linear page order, wrapping at 512.
struct PageRange {
    uint32_t first = 0;
    uint32_t count = 0;
};

// Every page from the first to the last a pixel rectangle of the buffer touches (one more when the buffer does
// not start on a page), count capped at 512.
PageRange ComputePageRange(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);

inline bool PageRangeContains(PageRange range, uint32_t page) {
    return ((page - range.first) & (kGsPageCount - 1)) < range.count;
}

// Two ranges are disjoint when together they fit in local memory and neither starts inside the other; an empty
// range is disjoint from everything.
inline bool PageRangesDisjoint(PageRange a, PageRange b) {
    if (a.count == 0 || b.count == 0) return true;
    return a.count + b.count <= kGsPageCount && ((a.first - b.first) & (kGsPageCount - 1)) >= b.count &&
           ((b.first - a.first) & (kGsPageCount - 1)) >= a.count;
}
inline bool PageRangesMeet(PageRange a, PageRange b) {
    return !PageRangesDisjoint(a, b);
}
