/*
 * Turns GS pixel coordinates into places in local memory and moves values between those places and
 * 32-bit integers, one instantiation per storage format. Swizzle tables, filled once, give a
 * pixel's unit within its page; compile-time traits pair each format with a table layout and with
 * the way its bits sit at the address. Readers and writers locate the pixel, then extract or
 * deposit its value, and texel reads can go through a page cache. Callers choose a function by psm
 * code at run time and can keep the pointer. The tables must be built before the lookups that
 * index them.
 */
#include "runtime/gscpu/GSCpuLocalMemory.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/GsMemoryArrangement.h"
#include "runtime/gscpu/GSCpuPageCache.h"
#include "runtime/gscpu/GSRasterBackend.h"

GsSwizzleTables GsSwizzleTables::s_tables;

namespace {

// Guards the one fill of the shared tables; later reads take no lock, which works because nothing
// here changes the tables after that fill.
std::once_flag g_swizzleOnce;
// Incremented inside the guarded fill, so it reads 0 before the tables exist and 1 afterwards.
std::atomic<uint32_t> g_swizzleBuilds{0};

// Entries of one table: (block of (x, y) in the page grid + b) * units per block + offset within the block.
template <size_t H, size_t W, typename BlockOf, typename ColumnOf>
void fillTable(uint16_t (&table)[32][H][W], uint32_t unitsPerBlock, BlockOf blockOf, ColumnOf columnOf) {
    // Slice b serves buffers whose base block is b past a page start. The sum is deliberately not
    // wrapped at 32: with b = 1, block 31 of a 32-bit page becomes 32, and 32 * 64 = 2048 is the
    // first unit of the next page. The bits above the page's unit count therefore tell which page
    // a pixel falls in. The largest entry, (31 + 31) * 512 + 511 = 32255 for PSMT4, still fits 16
    // bits.
    for (uint32_t b = 0; b < 32; ++b)
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                table[b][y][x] = static_cast<uint16_t>((blockOf(x, y) + b) * unitsPerBlock + columnOf(x, y));
}

// Each layout differs in block grid, block size and column order only. The second argument of
// fillTable is the units in a 256-byte block: 64 words, 128 halfwords, 256 bytes or 512 nibbles.
void buildTables(GsSwizzleTables& t) {
    // The flip is XORed into the block number before fillTable adds the base block, so a depth
    // table is not simply the colour table with its entries XORed once b is nonzero.
    auto blocks32 = [](uint32_t flip) {
        return [flip](uint32_t x, uint32_t y) { return kGsBlocks32[y >> 3][x >> 3] ^ flip; };
    };
    // Blocks of 16-bit formats are 16 x 8 pixels, hence x >> 4 with y >> 3 and a grid 4 blocks
    // wide and 8 high.
    auto blocks16 = [](const uint8_t (&grid)[8][4], uint32_t flip) {
        return [&grid, flip](uint32_t x, uint32_t y) { return grid[y >> 3][x >> 4] ^ flip; };
    };
    auto column32 = [](uint32_t x, uint32_t y) { return gsColumn32(x & 7, y & 7); };
    auto column16 = [](uint32_t x, uint32_t y) { return gsColumn16(x & 15, y & 7); };
    fillTable(t.t32, 64, blocks32(0), column32);
    fillTable(t.z32, 64, blocks32(kGsDepthBlockFlip), column32);
    fillTable(t.t16, 128, blocks16(kGsBlocks16, 0), column16);
    fillTable(t.t16s, 128, blocks16(kGsBlocks16S, 0), column16);
    fillTable(t.z16, 128, blocks16(kGsBlocks16, kGsDepthBlockFlip), column16);
    fillTable(t.z16s, 128, blocks16(kGsBlocks16S, kGsDepthBlockFlip), column16);
    // PSMT8 pages use the PSMCT32 grid of 16 x 16 blocks, PSMT4 pages the PSMCT16 grid of 32 x 16 blocks.
    fillTable(
        t.t8, 256, [](uint32_t x, uint32_t y) { return uint32_t{kGsBlocks32[y >> 4][x >> 4]}; },
        [](uint32_t x, uint32_t y) { return gsColumn8(x & 15, y & 15); });
    fillTable(
        t.t4, 512, [](uint32_t x, uint32_t y) { return uint32_t{kGsBlocks16[y >> 4][x >> 5]}; },
        [](uint32_t x, uint32_t y) { return gsColumn4(x & 31, y & 15); });
}

// How a format's value sits at its address.
enum class PixelKind : uint8_t { Word32, Word24, Half16, Byte8, Nibble4, High8, High4Low, High4High };

// Left undefined so that instantiating a reader or writer for a format without a specialization
// below fails to compile.
template <uint32_t Psm>
struct PsmTraits;
// Keeps address layout and bit placement apart: several formats share one layout and differ only
// in which bits of the unit they own, as PSMCT32, PSMCT24 and the H formats do with T32.
template <GsLayout L, PixelKind K>
struct PsmTraitsOf {
    static constexpr GsLayout kLayout = L;
    static constexpr PixelKind kKind = K;
    // The H formats address byte 3 of their PSMCT32 word.
    static constexpr bool kHigh = K == PixelKind::High8 || K == PixelKind::High4Low || K == PixelKind::High4High;
};
template <> struct PsmTraits<kPsmCt32> : PsmTraitsOf<GsLayout::T32, PixelKind::Word32> {};
template <> struct PsmTraits<kPsmCt24> : PsmTraitsOf<GsLayout::T32, PixelKind::Word24> {};
template <> struct PsmTraits<kPsmCt16> : PsmTraitsOf<GsLayout::T16, PixelKind::Half16> {};
template <> struct PsmTraits<kPsmCt16S> : PsmTraitsOf<GsLayout::T16S, PixelKind::Half16> {};
template <> struct PsmTraits<kPsmT8> : PsmTraitsOf<GsLayout::T8, PixelKind::Byte8> {};
template <> struct PsmTraits<kPsmT4> : PsmTraitsOf<GsLayout::T4, PixelKind::Nibble4> {};
template <> struct PsmTraits<kPsmT8H> : PsmTraitsOf<GsLayout::T32, PixelKind::High8> {};
template <> struct PsmTraits<kPsmT4HL> : PsmTraitsOf<GsLayout::T32, PixelKind::High4Low> {};
template <> struct PsmTraits<kPsmT4HH> : PsmTraitsOf<GsLayout::T32, PixelKind::High4High> {};
template <> struct PsmTraits<kPsmZ32> : PsmTraitsOf<GsLayout::Z32, PixelKind::Word32> {};
template <> struct PsmTraits<kPsmZ24> : PsmTraitsOf<GsLayout::Z32, PixelKind::Word24> {};
template <> struct PsmTraits<kPsmZ16> : PsmTraitsOf<GsLayout::Z16, PixelKind::Half16> {};
template <> struct PsmTraits<kPsmZ16S> : PsmTraitsOf<GsLayout::Z16S, PixelKind::Half16> {};

// The byte the value starts at (byte 3 of the word for the H formats) and, for PSMT4, the nibble's shift.
struct Location {
    uint32_t address;
    uint32_t shift;
};

// The address is absolute within local memory. For PSMT4 the unit index counts nibbles, so unit 5
// gives byte 2 with shift 4. Other formats return shift 0, and extract and deposit derive the H
// formats' nibble from the kind instead.
template <uint32_t Psm>
Location locate(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    using P = PsmTraits<Psm>;
    if constexpr (P::kKind == PixelKind::Nibble4) {
        const uint32_t unit = gsUnitIndex<GsLayout::T4>(bp, bw, x, y);
        return {(unit >> 1) & kGsAddressMask, (unit & 1) * 4};
    } else {
        return {gsByteAddress<P::kLayout>(bp, bw, x, y) + (P::kHigh ? 3 : 0), 0};
    }
}

// Where the value of a table entry lies within its page.
template <uint32_t Psm>
Location inPage(uint32_t entry) {
    using P = PsmTraits<Psm>;
    // Masking drops the bit that says the entry lies in the following page, so the result is
    // relative to whichever page holds it. In a 32-bit layout (shift 11), entry 2053 becomes unit
    // 5, which is byte 20, or byte 23 for an H format. The caller must already know which page
    // that is.
    constexpr uint32_t kShift = GsLayoutTraits<P::kLayout>::kUnitsPerPageShift;
    const uint32_t unit = entry & ((1u << kShift) - 1);
    if constexpr (P::kKind == PixelKind::Nibble4) return {unit >> 1, (unit & 1) * 4};
    // The page shift stands in for the unit size: 2048 units are words, 4096 are halfwords, and
    // what remains here after PSMT4 is bytes.
    if constexpr (kShift == 11) return {unit * 4 + (P::kHigh ? 3 : 0), 0};
    if constexpr (kShift == 12) return {unit * 2, 0};
    return {unit, 0};
}

// K is a template argument, so the switch is decided per instantiation. For the H formats p must
// already point at byte 3 of the word, as locate and inPage arrange; shift matters only to PSMT4.
template <PixelKind K>
uint32_t extract(const uint8_t* p, uint32_t shift) {
    switch (K) {
        case PixelKind::Word32:
            return gsLoad32(p);
        case PixelKind::Word24:
            return gsLoad32(p) & 0xFF'FFFF;
        case PixelKind::Half16:
            return gsLoad16(p);
        case PixelKind::Byte8:
        case PixelKind::High8:
            return *p;
        case PixelKind::Nibble4:
            return (*p >> shift) & 0xF;
        case PixelKind::High4Low:
            return *p & 0xF;
        case PixelKind::High4High:
            return *p >> 4;
    }
    return 0;
}

// Inverse of extract. Kinds narrower than their storage read the old contents and put back the
// bits they do not own, so that formats sharing a word can coexist in it. Since this is a plain
// read-modify-write, two threads must not write neighbouring nibbles of a byte at the same time.
template <PixelKind K>
void deposit(uint8_t* p, uint32_t shift, uint32_t value) {
    switch (K) {
        case PixelKind::Word32:
            gsStore32(p, value);
            break;
        case PixelKind::Word24:
            // The top byte survives because it can hold a PSMT8H or PSMT4H value that belongs to
            // another buffer.
            gsStore32(p, (gsLoad32(p) & 0xFF00'0000) | (value & 0xFF'FFFF));
            break;
        case PixelKind::Half16:
            gsStore16(p, static_cast<uint16_t>(value));
            break;
        case PixelKind::Byte8:
        case PixelKind::High8:
            *p = static_cast<uint8_t>(value);
            break;
        // Example: writing 0xA with shift 4 over byte 0x53 clears the high nibble to give 0x03,
        // then yields 0xA3.
        case PixelKind::Nibble4:
            *p = static_cast<uint8_t>((*p & ~(0xFu << shift)) | ((value & 0xF) << shift));
            break;
        case PixelKind::High4Low:
            *p = static_cast<uint8_t>((*p & 0xF0) | (value & 0xF));
            break;
        case PixelKind::High4High:
            *p = static_cast<uint8_t>((*p & 0x0F) | ((value & 0xF) << 4));
            break;
    }
}

template <uint32_t Psm>
uint32_t readPixel(const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    const Location at = locate<Psm>(bp, bw, x, y);
    return extract<PsmTraits<Psm>::kKind>(memory + at.address, at.shift);
}

template <uint32_t Psm>
void writePixel(uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value) {
    const Location at = locate<Psm>(bp, bw, x, y);
    deposit<PsmTraits<Psm>::kKind>(memory + at.address, at.shift, value);
}

uint32_t readNothing(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
void writeNothing(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

// With a null cache the texel comes straight from memory; otherwise Resolve supplies the pointer
// for the same address, and the bits are extracted identically.
template <uint32_t Psm>
uint32_t readTexel(TexturePageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    const Location at = locate<Psm>(bp, bw, x, y);
    const uint8_t* p = cache != nullptr ? cache->Resolve(memory, at.address) : memory + at.address;
    return extract<PsmTraits<Psm>::kKind>(p, at.shift);
}

// The 2x2 footprint in one call: one resolve when all four texels lie in one page, else four single reads.
template <uint32_t Psm>
void readTexelQuad(TexturePageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t ul, uint32_t ur,
                   uint32_t vt, uint32_t vb, uint32_t out[4]) {
    using P = PsmTraits<Psm>;
    using T = GsLayoutTraits<P::kLayout>;
    // Page width and height minus one, in pixels; a coordinate with all these bits set is the last
    // column or row of its page.
    constexpr uint32_t kMaskX = (1u << T::kShiftX) - 1, kMaskY = (1u << T::kShiftY) - 1;
    // Wrapped or clamped footprints, where the right or bottom neighbour is not the next
    // coordinate, fail here, as do those that straddle a page edge.
    if (ur == ul + 1 && vb == vt + 1 && (ul & kMaskX) != kMaskX && (vt & kMaskY) != kMaskY) {
        const uint32_t e[4] = {gsTableEntry<P::kLayout>(bp, ul, vt), gsTableEntry<P::kLayout>(bp, ur, vt),
                               gsTableEntry<P::kLayout>(bp, ul, vb), gsTableEntry<P::kLayout>(bp, ur, vb)};
        constexpr uint32_t kPageShift = T::kUnitsPerPageShift;
        // Lying inside one page rectangle is not enough: when bp does not start a page, some
        // blocks of that rectangle spill into the next page. The four page bits must agree before
        // one base pointer can serve all four texels.
        if ((e[0] >> kPageShift) == (e[1] >> kPageShift) && (e[0] >> kPageShift) == (e[2] >> kPageShift) &&
            (e[0] >> kPageShift) == (e[3] >> kPageShift)) {
            const Location tl = locate<Psm>(bp, bw, ul, vt);
            const uint8_t* p = cache != nullptr ? cache->Resolve(memory, tl.address) : memory + tl.address;
            if (cache != nullptr) cache->NoteQuadAccess();
            // Steps back from the top-left texel to the start of its page. This relies on the
            // resolved pointer having the whole page laid out contiguously around it, at the same
            // offsets as in local memory.
            const uint8_t* page = p - (tl.address & (kGsPageBytes - 1));
            for (int i = 0; i < 4; ++i) {
                const Location at = inPage<Psm>(e[i]);
                out[i] = extract<P::kKind>(page + at.address, at.shift);
            }
            return;
        }
    }
    // General case: each texel is located and resolved by itself, in the order top left, top
    // right, bottom left, bottom right that the single-page case also uses.
    out[0] = readTexel<Psm>(cache, memory, bp, bw, ul, vt);
    out[1] = readTexel<Psm>(cache, memory, bp, bw, ur, vt);
    out[2] = readTexel<Psm>(cache, memory, bp, bw, ul, vb);
    out[3] = readTexel<Psm>(cache, memory, bp, bw, ur, vb);
}

// Texels are independent, so the coordinates may come in any order or repeat; each one costs its
// own resolve. The cast to unsigned means a negative coordinate is treated as a very large one.
template <uint32_t Psm>
void readTexelRun(TexturePageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw, const int32_t* x,
                  const int32_t* y, uint32_t n, uint32_t* out) {
    for (uint32_t i = 0; i < n; ++i)
        out[i] = readTexel<Psm>(cache, memory, bp, bw, static_cast<uint32_t>(x[i]), static_cast<uint32_t>(y[i]));
}

void readNoRun(TexturePageCache*, const uint8_t*, uint32_t, uint32_t, const int32_t*, const int32_t*, uint32_t n,
               uint32_t* out) {
    for (uint32_t i = 0; i < n; ++i) out[i] = 0;
}

// Splits each footprint into four parallel arrays, one per corner: t00 and t10 are the left and
// right texels of row vt, t01 and t11 those of row vb.
template <uint32_t Psm>
void readTexelQuadRun(TexturePageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw, const int32_t* ul,
                      const int32_t* ur, const int32_t* vt, const int32_t* vb, uint32_t n, uint32_t* t00, uint32_t* t10,
                      uint32_t* t01, uint32_t* t11) {
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t t[4];
        readTexelQuad<Psm>(cache, memory, bp, bw, static_cast<uint32_t>(ul[i]), static_cast<uint32_t>(ur[i]),
                           static_cast<uint32_t>(vt[i]), static_cast<uint32_t>(vb[i]), t);
        t00[i] = t[0];
        t10[i] = t[1];
        t01[i] = t[2];
        t11[i] = t[3];
    }
}

// Rows vt and vb are shared: their table rows and row addresses are taken once, and each footprint that lies
// in one page of them is read as readTexelQuad's single-page case reads it.
template <uint32_t Psm>
void readTexelQuadRow(TexturePageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw, const int32_t* ul,
                      const int32_t* ur, uint32_t vt, uint32_t vb, uint32_t n, uint32_t* t00, uint32_t* t10,
                      uint32_t* t01, uint32_t* t11) {
    using P = PsmTraits<Psm>;
    using T = GsLayoutTraits<P::kLayout>;
    constexpr uint32_t kMaskX = (1u << T::kShiftX) - 1, kMaskY = (1u << T::kShiftY) - 1;
    constexpr uint32_t kPageShift = T::kUnitsPerPageShift;
    // Fallback for a single footprint, storing it at index i so that fast and slow footprints can
    // mix within one row.
    const auto one = [&](uint32_t i) {
        uint32_t t[4];
        readTexelQuad<Psm>(cache, memory, bp, bw, static_cast<uint32_t>(ul[i]), static_cast<uint32_t>(ur[i]), vt, vb, t);
        t00[i] = t[0];
        t10[i] = t[1];
        t01[i] = t[2];
        t11[i] = t[3];
    };
    // Conditions on the rows hold for the whole run, so failing them sends every footprint to the
    // fallback; PSMT4 takes that route always. This is an ordinary if, so the code below must
    // still compile for PSMT4.
    if (P::kKind == PixelKind::Nibble4 || vb != vt + 1 || (vt & kMaskY) == kMaskY) {
        for (uint32_t i = 0; i < n; ++i) one(i);
        return;
    }
    // A slice is a flat array with one page width of entries per row. For a 32-bit layout, vt = 33
    // gives (33 & 31) << 6 = 64, the start of the second row.
    const uint16_t* top = T::slice(bp & 31) + ((vt & kMaskY) << T::kShiftX);
    const uint16_t* bottom = T::slice(bp & 31) + ((vb & kMaskY) << T::kShiftX);
    // Only row vt needs addresses: the bottom texels are reached through the page found for the
    // top-left one.
    const GsRowAddresses<P::kLayout> row(bp, bw, vt);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t u0 = static_cast<uint32_t>(ul[i]), u1 = static_cast<uint32_t>(ur[i]);
        // Column tests are per footprint, since ul and ur can wrap or clamp anywhere in the run.
        // They also keep u1 & kMaskX directly to the right of u0 & kMaskX in the table row.
        if (u1 != u0 + 1 || (u0 & kMaskX) == kMaskX) {
            one(i);
            continue;
        }
        const uint32_t e[4] = {top[u0 & kMaskX], top[u1 & kMaskX], bottom[u0 & kMaskX], bottom[u1 & kMaskX]};
        if ((e[0] >> kPageShift) != (e[1] >> kPageShift) || (e[0] >> kPageShift) != (e[2] >> kPageShift) ||
            (e[0] >> kPageShift) != (e[3] >> kPageShift)) {
            one(i);
            continue;
        }
        // Must equal the address locate would give for the top-left texel, including the step to
        // byte 3 for H formats, because the page start is derived from it.
        const uint32_t address = row.byteAddress(u0) + (P::kHigh ? 3 : 0);
        const uint8_t* p = cache != nullptr ? cache->Resolve(memory, address) : memory + address;
        if (cache != nullptr) cache->NoteQuadAccess();
        const uint8_t* page = p - (address & (kGsPageBytes - 1));
        uint32_t* const out[4] = {t00, t10, t01, t11};
        for (int k = 0; k < 4; ++k) {
            const Location at = inPage<Psm>(e[k]);
            out[k][i] = extract<P::kKind>(page + at.address, at.shift);
        }
    }
}

void readNoQuadRow(TexturePageCache*, const uint8_t*, uint32_t, uint32_t, const int32_t*, const int32_t*, uint32_t,
                   uint32_t, uint32_t n, uint32_t* t00, uint32_t* t10, uint32_t* t01, uint32_t* t11) {
    for (uint32_t i = 0; i < n; ++i) t00[i] = t10[i] = t01[i] = t11[i] = 0;
}

void readNoQuadRun(TexturePageCache*, const uint8_t*, uint32_t, uint32_t, const int32_t*, const int32_t*,
                   const int32_t*, const int32_t*, uint32_t n, uint32_t* t00, uint32_t* t10, uint32_t* t01,
                   uint32_t* t11) {
    for (uint32_t i = 0; i < n; ++i) t00[i] = t10[i] = t01[i] = t11[i] = 0;
}

uint32_t readNoTexel(TexturePageCache*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
void readNoQuad(TexturePageCache*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                uint32_t out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0;
}

// Gives the address computation a plain function per layout whose pointer can be handed out. It
// knows nothing of byte 3, so it yields the start of the unit.
template <GsLayout L>
uint32_t byteOffset(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    return gsByteAddress<L>(bp, bw, x, y);
}

}  // namespace

// Call this before using the tables; repeated calls do nothing. Threads that arrive during the
// first call wait in call_once until the tables are complete.
void GSCpuBackend::BuildSwizzleTables() {
    std::call_once(g_swizzleOnce, [] {
        buildTables(GsSwizzleTables::s_tables);
        // Counted after the fill, with release order paired to the acquire load in
        // SwizzleTableBuilds: a thread that reads 1 there also sees finished tables.
        g_swizzleBuilds.fetch_add(1, std::memory_order_release);
    });
}

uint32_t GSCpuBackend::SwizzleTableBuilds() {
    return g_swizzleBuilds.load(std::memory_order_acquire);
}

// Covers colour and depth formats only. The indexed formats, the H ones included, and unknown
// codes give nullptr, so the result has to be tested before it is called.
PixelOffsetFn GSCpuBackend::PixelOffsetFunction(uint32_t psm) {
    switch (psm) {
        case kPsmCt32:
        case kPsmCt24:
            return &byteOffset<GsLayout::T32>;
        case kPsmCt16:
            return &byteOffset<GsLayout::T16>;
        case kPsmCt16S:
            return &byteOffset<GsLayout::T16S>;
        case kPsmZ32:
        case kPsmZ24:
            return &byteOffset<GsLayout::Z32>;
        case kPsmZ16:
            return &byteOffset<GsLayout::Z16>;
        case kPsmZ16S:
            return &byteOffset<GsLayout::Z16S>;
        default:
            return nullptr;
    }
}

// Reports value width for the indexed formats but storage width for the 24-bit ones, which occupy
// a full word and fall into the default with unknown codes. PSMT8H is thus 8, although its pixels
// lie 32 bits apart.
uint32_t PsmBitsPerPixel(uint32_t psm) {
    switch (psm) {
        case kPsmCt16:
        case kPsmCt16S:
        case kPsmZ16:
        case kPsmZ16S:
            return 16;
        case kPsmT8:
        case kPsmT8H:
            return 8;
        case kPsmT4:
        case kPsmT4HL:
        case kPsmT4HH:
            return 4;
        default:
            return 32;
    }
}

// Index of the pixel's lowest nibble, counting two per byte from the start of local memory. For
// the word at address 0, PSMT4HL gives 3 * 2 = 6 and PSMT4HH gives 7; the last term is needed
// because both have the same address and shift 0. An unknown psm gives 0xFFFFFFFF.
uint32_t PsmPixelNibble(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    uint32_t nibble = 0xFFFF'FFFF;
    WithPsm(psm, [&](auto code) {
        const Location at = locate<decltype(code)::value>(bp, bw, x, y);
        nibble = at.address * 2 + at.shift / 4 + (PsmTraits<decltype(code)::value>::kKind == PixelKind::High4High);
    });
    return nibble;
}

// Starts from a stub that returns 0 and replaces it only if WithPsm runs the lambda, so the result
// is never null. The other selectors below follow the same pattern, with stubs that write nothing
// or fill their outputs with zeros.
PixelReadFn PixelReader(uint32_t psm) {
    PixelReadFn fn = &readNothing;
    WithPsm(psm, [&](auto code) { fn = &readPixel<decltype(code)::value>; });
    return fn;
}

PixelWriteFn PixelWriter(uint32_t psm) {
    PixelWriteFn fn = &writeNothing;
    WithPsm(psm, [&](auto code) { fn = &writePixel<decltype(code)::value>; });
    return fn;
}

TexelReadFn TexelReader(uint32_t psm) {
    TexelReadFn fn = &readNoTexel;
    WithPsm(psm, [&](auto code) { fn = &readTexel<decltype(code)::value>; });
    return fn;
}

TexelQuadFn TexelQuadReader(uint32_t psm) {
    TexelQuadFn fn = &readNoQuad;
    WithPsm(psm, [&](auto code) { fn = &readTexelQuad<decltype(code)::value>; });
    return fn;
}

TexelQuadRowFn TexelQuadRowReader(uint32_t psm) {
    TexelQuadRowFn fn = &readNoQuadRow;
    WithPsm(psm, [&](auto code) { fn = &readTexelQuadRow<decltype(code)::value>; });
    return fn;
}

TexelQuadRunFn TexelQuadRunReader(uint32_t psm) {
    TexelQuadRunFn fn = &readNoQuadRun;
    WithPsm(psm, [&](auto code) { fn = &readTexelQuadRun<decltype(code)::value>; });
    return fn;
}

TexelRunFn TexelRunReader(uint32_t psm) {
    TexelRunFn fn = &readNoRun;
    WithPsm(psm, [&](auto code) { fn = &readTexelRun<decltype(code)::value>; });
    return fn;
}

// Describes a format as plain numbers so that a caller can do the lookup itself: table entry,
// page, unit, then shift and mask. The result is that of WithPsm; out is filled only when the
// lambda runs.
bool TexelLayoutOf(uint32_t psm, uint32_t bp, uint32_t bw, GsTexelLayout& out) {
    return WithPsm(psm, [&](auto code) {
        using P = PsmTraits<decltype(code)::value>;
        using T = GsLayoutTraits<P::kLayout>;
        out.slice = T::slice(bp & 31);
        // Whole pages go here and the remaining blocks are already added into the chosen slice, so
        // bp must not be counted again. A page holds 32 blocks; bp = 70 gives page 2 and slice 6.
        out.firstPage = bp >> 5;
        out.sliceBlock = bp & 31;
        // bw counts 64-pixel steps, while pages of PSMT8 and PSMT4 are 128 wide. Odd widths round
        // down: 5 gives 2 pages, 1 gives 0.
        out.pagesPerRow = T::kShiftX == 7 ? bw >> 1 : bw;
        out.shiftX = T::kShiftX;
        out.shiftY = T::kShiftY;
        out.unitsPerPageShift = T::kUnitsPerPageShift;
        // Log2 of the unit's size in bits: 5, 4, 3 or 2. H formats have 5, because their unit is
        // the entire word.
        out.unitBitsShift = T::kBits32 ? 5 : T::kBits16 ? 4 : P::kLayout == GsLayout::T8 ? 3 : 2;
        switch (P::kKind) {
            case PixelKind::Word32: out.valueShift = 0, out.valueMask = 0xFFFF'FFFF; break;
            case PixelKind::Word24: out.valueShift = 0, out.valueMask = 0xFF'FFFF; break;
            case PixelKind::Half16: out.valueShift = 0, out.valueMask = 0xFFFF; break;
            case PixelKind::Byte8: out.valueShift = 0, out.valueMask = 0xFF; break;
            case PixelKind::Nibble4: out.valueShift = 0, out.valueMask = 0xF; break;
            // Unlike extract, which starts at byte 3, these shifts apply to the full 32-bit unit.
            // From 0xA7123456, PSMT8H takes 0xA7, PSMT4HL 7 and PSMT4HH 0xA.
            case PixelKind::High8: out.valueShift = 24, out.valueMask = 0xFF; break;
            case PixelKind::High4Low: out.valueShift = 24, out.valueMask = 0xF; break;
            case PixelKind::High4High: out.valueShift = 28, out.valueMask = 0xF; break;
        }
    });
}

// Returns one contiguous run of pages covering the rectangle, whose corners x1 and y1 are
// inclusive. The run also takes in pages between the rows that the rectangle itself does not
// touch, so it may be larger than needed.
PageRange ComputePageRange(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x0, uint32_t y0, uint32_t x1,
                           uint32_t y1) {
    // Log2 of the page size in pixels; 64 x 32 suits the 32-bit, 24-bit and H formats and is also
    // used for unknown codes.
    uint32_t sx = 6, sy = 5;
    switch (psm) {
        case kPsmCt16:
        case kPsmCt16S:
        case kPsmZ16:
        case kPsmZ16S:
            sy = 6;
            break;
        case kPsmT8:
            sx = 7;
            sy = 6;
            break;
        case kPsmT4:
            sx = 7;
            sy = 7;
            break;
        default:
            break;
    }
    // 64-bit arithmetic keeps large coordinates times a large width from overflowing before the
    // clamp.
    const int64_t perRow = (int64_t{bw} * 64) >> sx;
    const int64_t basePage = bp >> 5;
    const int64_t first = perRow * (y0 >> sy) + basePage + (x0 >> sx);
    // A base that is not page-aligned lets the last page's blocks spill into one more. For PSMT8
    // with bp = 33, bw = 10 and the rectangle (0, 0) to (255, 127), perRow is 5, first is 1 and
    // last is 5 + 1 + 1 + 1 = 8, so count is 8.
    const int64_t last = perRow * (y1 >> sy) + basePage + (x1 >> sx) + ((bp & 31) != 0 ? 1 : 0);
    // A range whose end lies before its start gives 0, and one larger than local memory is cut to
    // every page once.
    const int64_t count = std::clamp<int64_t>(last - first + 1, 0, kGsPageCount);
    // The first page wraps around local memory, but first plus count may still pass the last page,
    // so whoever walks the range has to wrap each index too.
    return {static_cast<uint32_t>(first & (kGsPageCount - 1)), static_cast<uint32_t>(count)};
}
