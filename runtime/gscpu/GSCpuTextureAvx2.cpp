// The AVX2 forms of the bilinear blend and the texture function over a run of pixels, eight at a time, and of
// the texel fetches: eight texels addressed at once and read with gathers. Every lane takes the steps of
// filterQuad, TextureFunction and the texel readers in the same order with the same roundings (or exact ones that
// end in the same value), so they give the same colours.

#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "common/GsMemoryArrangement.h"
#include "runtime/gscpu/GSCpuTexture.h"

#define CORVANE_AVX2 __attribute__((target("avx2")))

namespace {

CORVANE_AVX2 inline __m256 channelOf(__m256i texels, int shift) {
    return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(texels, shift), _mm256_set1_epi32(0xFF)));
}

CORVANE_AVX2 inline __m256i load8(const uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The first `count` lanes into out: one store for all eight, so that a later load of them can take the stored
// value whole.
CORVANE_AVX2 inline void storeLanes(__m256i lanes, uint32_t count, uint32_t* out) {
    if (count >= 8) return _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), lanes);
    alignas(32) uint32_t values[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(values), lanes);
    for (uint32_t k = 0; k < count; ++k) out[k] = values[k];
}

// filterQuad in every lane: (t00, t10, t01, t11) blended with the weights wu and wv.
CORVANE_AVX2 inline __m256i filterLanes(__m256i q00, __m256i q10, __m256i q01, __m256i q11, __m256 wu, __m256 wv) {
    __m256i colour = _mm256_setzero_si256();
    for (int shift = 0; shift < 32; shift += 8) {
        const __m256 t00 = channelOf(q00, shift), t10 = channelOf(q10, shift);
        const __m256 t01 = channelOf(q01, shift), t11 = channelOf(q11, shift);
        const __m256 top = _mm256_add_ps(t00, _mm256_mul_ps(_mm256_sub_ps(t10, t00), wu));
        const __m256 bottom = _mm256_add_ps(t01, _mm256_mul_ps(_mm256_sub_ps(t11, t01), wu));
        const __m256 v = _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), wv));
        const __m256 max = _mm256_set1_ps(255.0f);
        const __m256i whole = _mm256_cvttps_epi32(_mm256_min_ps(v, max));
        const __m256 fraction = _mm256_sub_ps(v, _mm256_cvtepi32_ps(whole));
        const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(fraction, _mm256_set1_ps(0.5f), _CMP_GE_OS));
        __m256i rounded = _mm256_sub_epi32(whole, up);
        const __m256i top255 = _mm256_castps_si256(_mm256_cmp_ps(v, max, _CMP_GE_OS));
        rounded = _mm256_blendv_epi8(rounded, _mm256_set1_epi32(255), top255);
        rounded = _mm256_and_si256(rounded, _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OS)));
        colour = _mm256_or_si256(colour, _mm256_slli_epi32(rounded, shift));
    }
    return colour;
}

// Weights that are whole sixteenths (as FST coordinates give) make every step of filterQuad exact: with
// k = 16w, top = (t00 (16 - ku) + t10 ku) / 16 and the blend is V / 256 with V = top16 (16 - kv) + bottom16 kv, so
// filterQuad rounds it to (V + 128) >> 8. Eight lanes of ku and kv (0..15), the channels in 16 bits.
CORVANE_AVX2 inline __m256i filterLanesSixteenths(__m256i q00, __m256i q10, __m256i q01, __m256i q11, __m256i ku,
                                                  __m256i kv) {
    const __m256i zero = _mm256_setzero_si256(), sixteen = _mm256_set1_epi16(16);
    // A pixel's weight in each of its four channels, in the order the byte unpacks leave the channels.
    const auto spread = [&](__m256i k, bool high) CORVANE_AVX2 {
        const __m256i both = _mm256_or_si256(k, _mm256_slli_epi32(k, 16));
        return high ? _mm256_unpackhi_epi32(both, both) : _mm256_unpacklo_epi32(both, both);
    };
    __m256i half[2];
    for (int h = 0; h < 2; ++h) {
        const auto widen = [&](__m256i q) CORVANE_AVX2 {
            return h != 0 ? _mm256_unpackhi_epi8(q, zero) : _mm256_unpacklo_epi8(q, zero);
        };
        const __m256i wu = spread(ku, h != 0), wv = spread(kv, h != 0);
        const __m256i iu = _mm256_sub_epi16(sixteen, wu), iv = _mm256_sub_epi16(sixteen, wv);
        const __m256i top = _mm256_add_epi16(_mm256_mullo_epi16(widen(q00), iu), _mm256_mullo_epi16(widen(q10), wu));
        const __m256i bottom =
            _mm256_add_epi16(_mm256_mullo_epi16(widen(q01), iu), _mm256_mullo_epi16(widen(q11), wu));
        // At most 255 * 256: exact in unsigned 16 bits.
        const __m256i blend = _mm256_add_epi16(_mm256_mullo_epi16(top, iv), _mm256_mullo_epi16(bottom, wv));
        half[h] = _mm256_srli_epi16(_mm256_add_epi16(blend, _mm256_set1_epi16(128)), 8);
    }
    return _mm256_packus_epi16(half[0], half[1]);
}

// Whether every lane of w is a whole number of sixteenths from 0 to 15/16, with those numbers in k.
CORVANE_AVX2 inline bool sixteenths(__m256 w, __m256i& k) {
    const __m256 scaled = _mm256_mul_ps(w, _mm256_set1_ps(16.0f));
    k = _mm256_cvttps_epi32(scaled);
    const __m256i whole = _mm256_castps_si256(_mm256_cmp_ps(scaled, _mm256_cvtepi32_ps(k), _CMP_EQ_OQ));
    const __m256i inRange = _mm256_andnot_si256(_mm256_cmpgt_epi32(k, _mm256_set1_epi32(15)),
                                                _mm256_cmpgt_epi32(k, _mm256_set1_epi32(-1)));
    return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(whole, inRange))) == 0xFF;
}

// filterQuad in every lane, by sixteenths where all eight weights allow.
CORVANE_AVX2 inline __m256i blendLanes(__m256i q00, __m256i q10, __m256i q01, __m256i q11, __m256 wu, __m256 wv) {
    __m256i ku, kv;
    if (sixteenths(wu, ku) && sixteenths(wv, kv)) return filterLanesSixteenths(q00, q10, q01, q11, ku, kv);
    return filterLanes(q00, q10, q01, q11, wu, wv);
}

// The 32-bit words at base + offset of every lane.
CORVANE_AVX2 inline __m256i loadLanes(const uint8_t* base, __m256i offsets) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), offsets, 1);
}

CORVANE_AVX2 inline __m256i bitOf(__m256i v, int from, int to) {
    return _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(v, from), _mm256_set1_epi32(1)), to);
}

// The arrangement of each format.
constexpr GsLayout layoutOf(uint32_t psm) {
    switch (psm) {
        case kPsmCt16: return GsLayout::T16;
        case kPsmCt16S: return GsLayout::T16S;
        case kPsmT8: return GsLayout::T8;
        case kPsmT4: return GsLayout::T4;
        case kPsmZ32:
        case kPsmZ24: return GsLayout::Z32;
        case kPsmZ16: return GsLayout::Z16;
        case kPsmZ16S: return GsLayout::Z16S;
        default: return GsLayout::T32;  // PSMCT32, PSMCT24 and the H formats
    }
}

// On the PSMCT32 grid (kGsBlocks32) a block's number interleaves the bits of its column bx and row by, x first,
// and a PSMCT32 block's entries add the column's and the row's parts (gsColumn32). So a table entry of the
// PSMCT32 and PSMZ32 arrangements, and with the page its unit, is a part of x plus a part of y; the depth flip
// (bits 3 and 4 of the block number) splits into bit 4 on x and bit 3 on y.
template <bool Depth>
CORVANE_AVX2 inline __m256i unitX32(__m256i x) {
    const __m256i bx = _mm256_srli_epi32(x, 3);
    __m256i block = _mm256_or_si256(_mm256_or_si256(bitOf(bx, 0, 0), bitOf(bx, 1, 2)), bitOf(bx, 2, 4));
    if constexpr (Depth) block = _mm256_xor_si256(block, _mm256_set1_epi32(16));
    const __m256i column = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(x, _mm256_set1_epi32(6)), 1), bitOf(x, 0, 0));
    const __m256i page = _mm256_slli_epi32(_mm256_srli_epi32(x, 6), 11);
    return _mm256_add_epi32(page, _mm256_add_epi32(_mm256_slli_epi32(block, 6), column));
}

template <bool Depth>
CORVANE_AVX2 inline __m256i unitY32(const GsTexelLayout& l, __m256i y) {
    const __m256i by = _mm256_srli_epi32(y, 3);
    __m256i block = _mm256_or_si256(bitOf(by, 0, 1), bitOf(by, 1, 3));
    if constexpr (Depth) block = _mm256_xor_si256(block, _mm256_set1_epi32(8));
    block = _mm256_add_epi32(block, _mm256_set1_epi32(static_cast<int>(l.sliceBlock)));
    const __m256i column = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(y, _mm256_set1_epi32(6)), 3), bitOf(y, 0, 1));
    const __m256i page = _mm256_add_epi32(
        _mm256_set1_epi32(static_cast<int>(l.firstPage)),
        _mm256_mullo_epi32(_mm256_srli_epi32(y, 5), _mm256_set1_epi32(static_cast<int>(l.pagesPerRow))));
    return _mm256_add_epi32(_mm256_slli_epi32(page, 11), _mm256_add_epi32(_mm256_slli_epi32(block, 6), column));
}

// The bits of a 4-bit field spread to where the PSMT8 table entries take them: the column parts of x and of y
// (bits 0-3), and the block parts of x (bits 4-6) and of y (bits 4-5).
enum class T8Bits { ColumnX, ColumnY, BlockX, BlockY };
constexpr uint8_t t8Bits(T8Bits field, uint32_t n) {
    const uint32_t b0 = n & 1, b1 = n >> 1 & 1, b2 = n >> 2 & 1, b3 = n >> 3 & 1;
    switch (field) {
        case T8Bits::ColumnX: return static_cast<uint8_t>(b0 << 2 | b1 << 4 | b2 << 5 | b3 << 1);
        // Bit 5 also takes the swap of the column's 4-pixel halves where (y / 2 ^ y / 4) is odd.
        case T8Bits::ColumnY: return static_cast<uint8_t>(b0 << 3 | b1 | b2 << 6 | b3 << 7 | (b1 ^ b2) << 5);
        case T8Bits::BlockX: return static_cast<uint8_t>(b0 | b1 << 2 | b2 << 4);
        default: return static_cast<uint8_t>(b0 << 1 | b1 << 3);
    }
}

// The 16 values of t8Bits in each 128-bit half, for a byte shuffle.
template <T8Bits Field>
CORVANE_AVX2 inline __m256i t8Table() {
    const auto b = [](uint32_t n) { return static_cast<char>(t8Bits(Field, n)); };
    return _mm256_setr_epi8(b(0), b(1), b(2), b(3), b(4), b(5), b(6), b(7), b(8), b(9), b(10), b(11), b(12), b(13),
                            b(14), b(15), b(0), b(1), b(2), b(3), b(4), b(5), b(6), b(7), b(8), b(9), b(10), b(11),
                            b(12), b(13), b(14), b(15));
}

// The table entries of the PSMT8 arrangement (16 x 16 blocks of gsColumn8 on the PSMCT32 grid), computed. An entry
// is (block << 8) + column, whose bits each come from one bit of x or y, but bit 5 of the column, which is x's
// bit 2 flipped where y's bits 1 and 2 differ. So each part is a byte shuffle of a 4-bit field: the column's
// parts from the fields in byte 0, the block's from fields in byte 1 (a field of 0 gives 0 in every table).
CORVANE_AVX2 inline __m256i entries8(__m256i x, __m256i y, uint32_t sliceBlock) {
    const __m256i nibble = _mm256_set1_epi32(15);
    const __m256i column =
        _mm256_xor_si256(_mm256_shuffle_epi8(t8Table<T8Bits::ColumnX>(), _mm256_and_si256(x, nibble)),
                         _mm256_shuffle_epi8(t8Table<T8Bits::ColumnY>(), _mm256_and_si256(y, nibble)));
    const __m256i blockFieldX = _mm256_and_si256(_mm256_slli_epi32(x, 4), _mm256_set1_epi32(0x700));
    const __m256i blockFieldY = _mm256_and_si256(_mm256_slli_epi32(y, 4), _mm256_set1_epi32(0x300));
    const __m256i block = _mm256_or_si256(_mm256_shuffle_epi8(t8Table<T8Bits::BlockX>(), blockFieldX),
                                          _mm256_shuffle_epi8(t8Table<T8Bits::BlockY>(), blockFieldY));
    return _mm256_add_epi32(_mm256_or_si256(block, column), _mm256_set1_epi32(static_cast<int>(sliceBlock << 8)));
}

// The units (gsUnitIndex, not yet wrapped) of (x, y) in arrangement L.
template <GsLayout L>
CORVANE_AVX2 inline __m256i unitLanes(const GsTexelLayout& l, __m256i x, __m256i y) {
    if constexpr (L == GsLayout::T32 || L == GsLayout::Z32) {
        return _mm256_add_epi32(unitX32<L == GsLayout::Z32>(x), unitY32<L == GsLayout::Z32>(l, y));
    } else {
        using T = GsLayoutTraits<L>;
        const __m256i page = _mm256_add_epi32(
            _mm256_set1_epi32(static_cast<int>(l.firstPage)),
            _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(y, T::kShiftY), _mm256_set1_epi32(static_cast<int>(l.pagesPerRow))),
                             _mm256_srli_epi32(x, T::kShiftX)));
        __m256i entry;
        if constexpr (L == GsLayout::T8) {
            entry = entries8(x, y, l.sliceBlock);
        } else {
            constexpr int kMaskX = (1 << T::kShiftX) - 1, kMaskY = (1 << T::kShiftY) - 1;
            const __m256i index = _mm256_add_epi32(_mm256_slli_epi32(_mm256_and_si256(y, _mm256_set1_epi32(kMaskY)), T::kShiftX),
                                                   _mm256_and_si256(x, _mm256_set1_epi32(kMaskX)));
            // Each entry is the low half of the word starting at it (the tables end in two spare entries).
            entry = _mm256_and_si256(loadLanes(reinterpret_cast<const uint8_t*>(l.slice), _mm256_slli_epi32(index, 1)),
                                     _mm256_set1_epi32(0xFFFF));
        }
        return _mm256_add_epi32(_mm256_slli_epi32(page, T::kUnitsPerPageShift), entry);
    }
}

// The raw texels of units, and the byte address of each as the page cache sees it.
struct LaneReads {
    __m256i value, address;
};

// The bit at which the value of each unit starts, and the byte address holding that bit.
struct UnitPlaces {
    __m256i bit, address;
};

CORVANE_AVX2 inline UnitPlaces readAddresses(const GsTexelLayout& l, __m256i unit) {
    const __m256i bit = _mm256_add_epi32(_mm256_sll_epi32(unit, _mm_cvtsi32_si128(static_cast<int>(l.unitBitsShift))),
                                         _mm256_set1_epi32(static_cast<int>(l.valueShift)));
    return {bit, _mm256_and_si256(_mm256_srli_epi32(bit, 3), _mm256_set1_epi32(static_cast<int>(kGsAddressMask)))};
}

template <uint32_t Psm>
CORVANE_AVX2 inline LaneReads readUnits(const GsTexelLayout& l, const uint8_t* memory, __m256i unit) {
    const auto [bit, address] = readAddresses(l, unit);
    // The aligned word holding the value lies inside local memory.
    const __m256i word = loadLanes(memory, _mm256_andnot_si256(_mm256_set1_epi32(3), address));
    __m256i value = word;
    if constexpr (layoutOf(Psm) != GsLayout::T32 || Psm == kPsmT8H || Psm == kPsmT4HL || Psm == kPsmT4HH)
        value = _mm256_srlv_epi32(word, _mm256_and_si256(bit, _mm256_set1_epi32(31)));
    if constexpr (Psm != kPsmCt32 && Psm != kPsmZ32)
        value = _mm256_and_si256(value, _mm256_set1_epi32(static_cast<int>(l.valueMask)));
    return {value, address};
}

// ApplyTexa's TA0 rule on colours without alpha: TA0, or 0 with AEM on black.
CORVANE_AVX2 inline __m256i ta0Lanes(__m256i rgb, uint8_t ta0, uint8_t aem) {
    __m256i alpha = _mm256_set1_epi32(static_cast<int>(uint32_t{ta0} << 24));
    if (aem != 0) alpha = _mm256_andnot_si256(_mm256_cmpeq_epi32(rgb, _mm256_setzero_si256()), alpha);
    return _mm256_or_si256(rgb, alpha);
}

// Expand16To32 in every lane.
CORVANE_AVX2 inline __m256i expand16Lanes(__m256i p) {
    const __m256i five = _mm256_set1_epi32(0x1F);
    const __m256i r = _mm256_slli_epi32(_mm256_and_si256(p, five), 3);
    const __m256i g = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(p, 5), five), 11);
    const __m256i b = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(p, 10), five), 19);
    const __m256i a = _mm256_slli_epi32(_mm256_and_si256(p, _mm256_set1_epi32(0x8000)), 16);
    return _mm256_or_si256(_mm256_or_si256(r, g), _mm256_or_si256(b, a));
}


// TextureSampler::convert in every lane.
template <uint32_t Psm>
CORVANE_AVX2 inline __m256i convertLanes(__m256i raw, const TexelLaneSource& src) {
    if constexpr (Psm == kPsmCt32 || Psm == kPsmZ32 || Psm == kPsmZ24) {
        return raw;
    } else if constexpr (Psm == kPsmCt24) {
        return ta0Lanes(raw, src.ta0, src.aem);
    } else if constexpr (Psm == kPsmCt16 || Psm == kPsmCt16S) {
        const __m256i colour = expand16Lanes(raw);
        const __m256i rgb = _mm256_and_si256(colour, _mm256_set1_epi32(0xFF'FFFF));
        const __m256i withTa1 = _mm256_or_si256(rgb, _mm256_set1_epi32(static_cast<int>(uint32_t{src.ta1} << 24)));
        return _mm256_blendv_epi8(ta0Lanes(rgb, src.ta0, src.aem), withTa1, _mm256_srai_epi32(colour, 31));
    } else if constexpr (Psm == kPsmZ16 || Psm == kPsmZ16S) {
        return expand16Lanes(raw);
    } else {  // the indexed formats
        return loadLanes(reinterpret_cast<const uint8_t*>(src.palette), _mm256_slli_epi32(raw, 2));
    }
}

// The c0, c1 and w words of eight axes in lanes, from their 24 words in a, b and c: word j of lane L is word
// 3L + j of the three taken together.
CORVANE_AVX2 inline void deinterleaveAxes(__m256i a, __m256i b, __m256i c, __m256i& c0, __m256i& c1, __m256i& w) {
    const auto take = [&](int j) CORVANE_AVX2 {
        const __m256i index = _mm256_add_epi32(_mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21), _mm256_set1_epi32(j));
        const __m256i wordIndex = _mm256_and_si256(index, _mm256_set1_epi32(7));
        const __m256i fromA = _mm256_permutevar8x32_epi32(a, wordIndex), fromB = _mm256_permutevar8x32_epi32(b, wordIndex);
        const __m256i fromC = _mm256_permutevar8x32_epi32(c, wordIndex);
        const __m256i inB = _mm256_cmpgt_epi32(index, _mm256_set1_epi32(7));
        const __m256i inC = _mm256_cmpgt_epi32(index, _mm256_set1_epi32(15));
        return _mm256_blendv_epi8(_mm256_blendv_epi8(fromA, fromB, inB), fromC, inC);
    };
    c0 = take(0);
    c1 = take(1);
    w = take(2);
}

// The c0, c1 and w words of axes 0..count-1 (count at most 8) in lanes, 0 in the lanes past count.
CORVANE_AVX2 inline void axisLanes(const TexelAxis* axes, uint32_t count, __m256i& c0, __m256i& c1, __m256i& w) {
    const int* words = reinterpret_cast<const int*>(axes);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const auto part = [&](uint32_t k) CORVANE_AVX2 {  // words 8k..8k+7, those past the axes as 0
        const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(3 * count - 8 * k)), lane);
        return _mm256_maskload_epi32(words + 8 * k, inside);
    };
    const __m256i a = part(0), b = count > 2 ? part(1) : _mm256_setzero_si256();
    const __m256i c = count > 5 ? part(2) : _mm256_setzero_si256();
    deinterleaveAxes(a, b, c, c0, c1, w);
}

// Eight columns of a row fetch on the PSMCT32 grid: the words of their axes, and what the fetch takes from them
// (the column parts of both texel units and the weight).
struct ColumnGroup {
    __m256i words[3];
    __m256i left, right, weight;
    bool valid;
};

// The column group of eight axes. A sprite's row fetches take the same columns on every row, so the groups seen
// last are kept, by where their axes lie, and taken again when their words are the same.
template <bool Depth>
CORVANE_AVX2 inline const ColumnGroup& columnGroup(const TexelAxis* axes) {
    static thread_local ColumnGroup t_groups[64];
    const int* words = reinterpret_cast<const int*>(axes);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 8));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 16));
    ColumnGroup& g = t_groups[reinterpret_cast<uintptr_t>(axes) / (8 * sizeof(TexelAxis)) % 64];
    const __m256i same = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi32(a, g.words[0]), _mm256_cmpeq_epi32(b, g.words[1])),
                                          _mm256_cmpeq_epi32(c, g.words[2]));
    if (!g.valid || _mm256_movemask_epi8(same) != -1) {
        __m256i c0, c1;
        deinterleaveAxes(a, b, c, c0, c1, g.weight);
        g.words[0] = a;
        g.words[1] = b;
        g.words[2] = c;
        g.left = unitX32<Depth>(c0);
        g.right = unitX32<Depth>(c1);
        g.valid = true;
    }
    return g;
}

CORVANE_AVX2 inline uint32_t laneOf(__m256i v, uint32_t k) {
    alignas(32) uint32_t values[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(values), v);
    return values[k];
}

template <uint32_t Psm>
CORVANE_AVX2 uint32_t nearestLanes(const TexelLaneSource& source, const int32_t* x, const int32_t* y,
                                   uint32_t groups, uint32_t lastMask, uint32_t* out) {
    // A copy, so that the stores to out make no reload of the layout.
    const TexelLaneSource src = source;
    constexpr bool kIndexed = Psm == kPsmT8 || Psm == kPsmT4 || Psm == kPsmT8H || Psm == kPsmT4HL || Psm == kPsmT4HH;
    __m256i address = _mm256_setzero_si256();
    if constexpr (Psm == kPsmT8 || Psm == kPsmT8H) {
        // Byte-wide indices: each lane's index and then its palette entry read with single loads, which take
        // less time than two dependent gathers.
        alignas(32) uint32_t byteAddresses[8];
        for (uint32_t g = 0; g < groups; ++g) {
            const __m256i unit =
                unitLanes<layoutOf(Psm)>(src.layout, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8 * g)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 8 * g)));
            address = readAddresses(src.layout, unit).address;
            _mm256_store_si256(reinterpret_cast<__m256i*>(byteAddresses), address);
            for (uint32_t k = 0; k < 8; ++k) out[8 * g + k] = src.palette[src.memory[byteAddresses[k]]];
        }
        return laneOf(address, 31 - static_cast<uint32_t>(std::countl_zero(lastMask | 1)));
    }
    for (uint32_t g = 0; g < groups; ++g) {
        const __m256i unit =
            unitLanes<layoutOf(Psm)>(src.layout, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8 * g)),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 8 * g)));
        const LaneReads r = readUnits<Psm>(src.layout, src.memory, unit);
        // The palette reads of indexed texels wait for the index reads: all groups' index reads go first.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g), kIndexed ? r.value : convertLanes<Psm>(r.value, src));
        address = r.address;
    }
    if constexpr (kIndexed)
        for (uint32_t g = 0; g < groups; ++g) {
            __m256i* lanes = reinterpret_cast<__m256i*>(out + 8 * g);
            _mm256_storeu_si256(lanes, convertLanes<Psm>(_mm256_loadu_si256(lanes), src));
        }
    return laneOf(address, 31 - static_cast<uint32_t>(std::countl_zero(lastMask | 1)));
}

// Bilinear fetches of n footprints, the rows from v, or row for all of them when v is null; the byte address of
// the last texel read.
template <uint32_t Psm>
CORVANE_AVX2 uint32_t bilinearLanes(const TexelLaneSource& src, const TexelAxis* u, const TexelAxis* v,
                                    const TexelAxis& row, uint32_t n, uint32_t* out) {
    constexpr GsLayout kLayout = layoutOf(Psm);
    constexpr bool kGrid32 = kLayout == GsLayout::T32 || kLayout == GsLayout::Z32;
    const GsTexelLayout& l = src.layout;
    __m256i vt = _mm256_set1_epi32(row.c0), vb = _mm256_set1_epi32(row.c1);
    __m256 wv = _mm256_set1_ps(row.w);
    // The row parts of a shared row pair, taken once.
    __m256i topUnits = _mm256_setzero_si256(), bottomUnits = _mm256_setzero_si256();
    if constexpr (kGrid32) {
        topUnits = unitY32<kLayout == GsLayout::Z32>(l, vt);
        bottomUnits = unitY32<kLayout == GsLayout::Z32>(l, vb);
    }
    __m256i last = _mm256_setzero_si256();
    for (uint32_t i = 0; i < n; i += 8) {
        const uint32_t count = n - i < 8 ? n - i : 8;
        __m256i ul, ur, wuBits;
        if constexpr (kGrid32) {
            if (v == nullptr && count == 8) {
                const ColumnGroup& g = columnGroup<kLayout == GsLayout::Z32>(u + i);
                const LaneReads r00 = readUnits<Psm>(l, src.memory, _mm256_add_epi32(g.left, topUnits));
                const LaneReads r10 = readUnits<Psm>(l, src.memory, _mm256_add_epi32(g.right, topUnits));
                const LaneReads r01 = readUnits<Psm>(l, src.memory, _mm256_add_epi32(g.left, bottomUnits));
                const LaneReads r11 = readUnits<Psm>(l, src.memory, _mm256_add_epi32(g.right, bottomUnits));
                storeLanes(blendLanes(convertLanes<Psm>(r00.value, src), convertLanes<Psm>(r10.value, src),
                                      convertLanes<Psm>(r01.value, src), convertLanes<Psm>(r11.value, src),
                                      _mm256_castsi256_ps(g.weight), wv),
                           8, out + i);
                last = r11.address;
                continue;
            }
        }
        axisLanes(u + i, count, ul, ur, wuBits);
        if (v != nullptr) {
            __m256i wvBits;
            axisLanes(v + i, count, vt, vb, wvBits);
            wv = _mm256_castsi256_ps(wvBits);
        }
        __m256i u00, u10, u01, u11;
        if constexpr (kGrid32) {
            if (v != nullptr) {
                topUnits = unitY32<kLayout == GsLayout::Z32>(l, vt);
                bottomUnits = unitY32<kLayout == GsLayout::Z32>(l, vb);
            }
            const __m256i left = unitX32<kLayout == GsLayout::Z32>(ul), right = unitX32<kLayout == GsLayout::Z32>(ur);
            u00 = _mm256_add_epi32(left, topUnits);
            u10 = _mm256_add_epi32(right, topUnits);
            u01 = _mm256_add_epi32(left, bottomUnits);
            u11 = _mm256_add_epi32(right, bottomUnits);
        } else {
            u00 = unitLanes<kLayout>(l, ul, vt);
            u10 = unitLanes<kLayout>(l, ur, vt);
            u01 = unitLanes<kLayout>(l, ul, vb);
            u11 = unitLanes<kLayout>(l, ur, vb);
        }
        const LaneReads r00 = readUnits<Psm>(l, src.memory, u00), r10 = readUnits<Psm>(l, src.memory, u10);
        const LaneReads r01 = readUnits<Psm>(l, src.memory, u01), r11 = readUnits<Psm>(l, src.memory, u11);
        storeLanes(blendLanes(convertLanes<Psm>(r00.value, src), convertLanes<Psm>(r10.value, src),
                              convertLanes<Psm>(r01.value, src), convertLanes<Psm>(r11.value, src),
                              _mm256_castsi256_ps(wuBits), wv),
                   count, out + i);
        last = r11.address;
    }
    // The last read of a footprint is its bottom right texel.
    return laneOf(last, (n - 1) & 7);
}

}  // namespace

static_assert(sizeof(TexelAxis) == 12, "the bilinear fetches load axes as three words each");

TexelLaneFetchers LaneFetchersAvx2(uint32_t psm) {
    TexelLaneFetchers fetchers;
    WithPsm(psm, [&](auto code) {
        fetchers.nearest = &nearestLanes<decltype(code)::value>;
        fetchers.bilinear = &bilinearLanes<decltype(code)::value>;
    });
    return fetchers;
}

CORVANE_AVX2 void FilterFootprintsAvx2(const TexelFootprints& f, uint32_t n, uint32_t* out) {
    for (uint32_t i = 0; i < n; i += 8) {
        const __m256i colour = filterLanes(load8(f.t00 + i), load8(f.t10 + i), load8(f.t01 + i), load8(f.t11 + i),
                                           _mm256_loadu_ps(f.uw + i), _mm256_loadu_ps(f.vw + i));
        storeLanes(colour, n - i, out + i);
    }
}

CORVANE_AVX2 void TextureFunctionAvx2(uint32_t tfx, bool tcc, const uint32_t* vertex, const uint32_t* texel, uint32_t n,
                                      uint32_t* out) {
    for (uint32_t i = 0; i < n; i += 8)
        storeLanes(TextureFunctionLanesAvx2(tfx, tcc, load8(vertex + i), load8(texel + i)), n - i, out + i);
}
