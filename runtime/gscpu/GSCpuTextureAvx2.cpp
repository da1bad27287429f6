// The AVX2 forms of the bilinear blend and the texture function over a run of pixels, eight at a time, and of
// the texel fetches: eight texels addressed at once through the swizzle tables and read with gathers. Every lane
// takes the steps of filterQuad, TextureFunction and the texel readers in the same order with the same roundings,
// so they give the same colours.

#include <immintrin.h>

#include <bit>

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

CORVANE_AVX2 inline __m256i bitOf(__m256i v, int from, int to) {
    return _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(v, from), _mm256_set1_epi32(1)), to);
}

// kGsBlocks32 at block column bx and block row by: their bits interleaved, x first.
CORVANE_AVX2 inline __m256i blocks32(__m256i bx, __m256i by) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(bitOf(bx, 0, 0), bitOf(by, 0, 1)),
                                           _mm256_or_si256(bitOf(bx, 1, 2), bitOf(by, 1, 3))),
                           bitOf(bx, 2, 4));
}

// The table entries of the PSMCT32 and PSMZ32 arrangements (8 x 8 blocks of gsColumn32), computed.
CORVANE_AVX2 inline __m256i entries32(__m256i x, __m256i y, uint32_t flip, uint32_t sliceBlock) {
    const __m256i block = _mm256_add_epi32(
        _mm256_xor_si256(blocks32(_mm256_srli_epi32(x, 3), _mm256_srli_epi32(y, 3)), _mm256_set1_epi32(static_cast<int>(flip))),
        _mm256_set1_epi32(static_cast<int>(sliceBlock)));
    // 16 * (y / 2) + 2 * (y % 2) + 4 * (x / 2) + x % 2 within the block
    const __m256i column = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(y, _mm256_set1_epi32(6)), 3), bitOf(y, 0, 1)),
        _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(x, _mm256_set1_epi32(6)), 1), bitOf(x, 0, 0)));
    return _mm256_add_epi32(_mm256_slli_epi32(block, 6), column);
}

// The table entries of the PSMT8 arrangement (16 x 16 blocks of gsColumn8 on the PSMCT32 grid), computed.
CORVANE_AVX2 inline __m256i entries8(__m256i x, __m256i y, uint32_t sliceBlock) {
    const __m256i block = _mm256_add_epi32(blocks32(_mm256_srli_epi32(x, 4), _mm256_srli_epi32(y, 4)),
                                           _mm256_set1_epi32(static_cast<int>(sliceBlock)));
    // c = y / 4 % 4, r = y % 4; the column swaps its 4-pixel halves where r / 2 differs from c % 2.
    const __m256i swap = _mm256_slli_epi32(_mm256_xor_si256(bitOf(y, 1, 0), bitOf(y, 2, 0)), 2);
    const __m256i xs = _mm256_xor_si256(x, swap);
    const __m256i column = _mm256_or_si256(
        _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(y, _mm256_set1_epi32(12)), 4), bitOf(y, 0, 3)),
                        _mm256_or_si256(bitOf(y, 1, 0), bitOf(x, 3, 1))),
        _mm256_or_si256(bitOf(xs, 0, 2), _mm256_slli_epi32(_mm256_and_si256(xs, _mm256_set1_epi32(6)), 3)));
    return _mm256_add_epi32(_mm256_slli_epi32(block, 8), column);
}

// The raw texels of a layout at coordinates (x, y), and the byte address of each as the page cache sees it.
struct LaneReads {
    __m256i value, address;
};

CORVANE_AVX2 inline LaneReads readLanes(const GsTexelLayout& l, const uint8_t* memory, __m256i x, __m256i y) {
    const __m128i shiftX = _mm_cvtsi32_si128(static_cast<int>(l.shiftX));
    const __m128i shiftY = _mm_cvtsi32_si128(static_cast<int>(l.shiftY));
    const __m256i maskX = _mm256_set1_epi32((1 << l.shiftX) - 1), maskY = _mm256_set1_epi32((1 << l.shiftY) - 1);
    const __m256i page = _mm256_add_epi32(
        _mm256_set1_epi32(static_cast<int>(l.firstPage)),
        _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srl_epi32(y, shiftY), _mm256_set1_epi32(static_cast<int>(l.pagesPerRow))),
                         _mm256_srl_epi32(x, shiftX)));
    __m256i entry;
    if (l.arrangement == GsLayout::T32 || l.arrangement == GsLayout::Z32) {
        entry = entries32(x, y, l.arrangement == GsLayout::Z32 ? kGsDepthBlockFlip : 0, l.sliceBlock);
    } else if (l.arrangement == GsLayout::T8) {
        entry = entries8(x, y, l.sliceBlock);
    } else {
        // Each entry is the low half of the word starting at it.
        const __m256i index =
            _mm256_add_epi32(_mm256_sll_epi32(_mm256_and_si256(y, maskY), shiftX), _mm256_and_si256(x, maskX));
        entry = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(l.slice), index, 2),
                                 _mm256_set1_epi32(0xFFFF));
    }
    const __m256i unit =
        _mm256_add_epi32(_mm256_sll_epi32(page, _mm_cvtsi32_si128(static_cast<int>(l.unitsPerPageShift))), entry);
    const __m256i bit = _mm256_add_epi32(_mm256_sll_epi32(unit, _mm_cvtsi32_si128(static_cast<int>(l.unitBitsShift))),
                                         _mm256_set1_epi32(static_cast<int>(l.valueShift)));
    const __m256i address = _mm256_and_si256(_mm256_srli_epi32(bit, 3), _mm256_set1_epi32(static_cast<int>(kGsAddressMask)));
    // The aligned word holding the value lies inside local memory.
    const __m256i word = _mm256_i32gather_epi32(reinterpret_cast<const int*>(memory),
                                                _mm256_andnot_si256(_mm256_set1_epi32(3), address), 1);
    const __m256i value = _mm256_and_si256(_mm256_srlv_epi32(word, _mm256_and_si256(bit, _mm256_set1_epi32(31))),
                                           _mm256_set1_epi32(static_cast<int>(l.valueMask)));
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
CORVANE_AVX2 inline __m256i convertLanes(__m256i raw, uint32_t psm, uint8_t ta0, uint8_t aem, uint8_t ta1,
                                         const uint32_t* palette) {
    switch (psm) {
        case kPsmCt32:
        case kPsmZ32:
        case kPsmZ24:
            return raw;
        case kPsmCt24:
            return ta0Lanes(raw, ta0, aem);
        case kPsmCt16:
        case kPsmCt16S: {
            const __m256i colour = expand16Lanes(raw);
            const __m256i rgb = _mm256_and_si256(colour, _mm256_set1_epi32(0xFF'FFFF));
            const __m256i withTa1 = _mm256_or_si256(rgb, _mm256_set1_epi32(static_cast<int>(uint32_t{ta1} << 24)));
            return _mm256_blendv_epi8(ta0Lanes(rgb, ta0, aem), withTa1, _mm256_srai_epi32(colour, 31));
        }
        case kPsmZ16:
        case kPsmZ16S:
            return expand16Lanes(raw);
        default:  // the indexed formats
            return _mm256_i32gather_epi32(reinterpret_cast<const int*>(palette), raw, 4);
    }
}

CORVANE_AVX2 inline uint32_t laneOf(__m256i v, uint32_t k) {
    alignas(32) uint32_t values[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(values), v);
    return values[k];
}

}  // namespace

CORVANE_AVX2 void TextureSampler::FetchNearestLanesAvx2(const int32_t x[8], const int32_t y[8], uint32_t mask,
                                                        uint32_t out[8]) {
    const LaneReads r = readLanes(m_layout, m_memory, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), convertLanes(r.value, m_psm, m_ta0, m_aem, m_ta1, m_palette));
    if (m_cache != nullptr && mask != 0)
        m_cache->page = laneOf(r.address, 31 - static_cast<uint32_t>(std::countl_zero(mask))) & ~(kGsPageBytes - 1);
}

static_assert(sizeof(TexelAxis) == 12, "the bilinear fetches gather axes as three words");

CORVANE_AVX2 void TextureSampler::fetchBilinearAvx2(const TexelAxis* u, const TexelAxis* v, const TexelAxis& row,
                                                    uint32_t n, uint32_t* out) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i word = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);  // word of each lane's axis
    __m256i vt = _mm256_set1_epi32(row.c0), vb = _mm256_set1_epi32(row.c1);
    __m256 wv = _mm256_set1_ps(row.w);
    __m256i last = _mm256_setzero_si256();
    for (uint32_t i = 0; i < n; i += 8) {
        const uint32_t count = n - i < 8 ? n - i : 8;
        const __m256i active = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), lane);
        const auto words = [&](const TexelAxis* axes, int k) CORVANE_AVX2 {
            return _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(axes + i) + k, word,
                                               active, 4);
        };
        const __m256i ul = words(u, 0), ur = words(u, 1);
        const __m256 wu = _mm256_castsi256_ps(words(u, 2));
        if (v != nullptr) {
            vt = words(v, 0);
            vb = words(v, 1);
            wv = _mm256_castsi256_ps(words(v, 2));
        }
        const LaneReads r00 = readLanes(m_layout, m_memory, ul, vt), r10 = readLanes(m_layout, m_memory, ur, vt);
        const LaneReads r01 = readLanes(m_layout, m_memory, ul, vb), r11 = readLanes(m_layout, m_memory, ur, vb);
        const auto colour = [&](const LaneReads& r) CORVANE_AVX2 {
            return convertLanes(r.value, m_psm, m_ta0, m_aem, m_ta1, m_palette);
        };
        storeLanes(filterLanes(colour(r00), colour(r10), colour(r01), colour(r11), wu, wv), count, out + i);
        last = r11.address;
    }
    // The last read of a footprint is its bottom right texel.
    if (m_cache != nullptr && n != 0) m_cache->page = laneOf(last, (n - 1) & 7) & ~(kGsPageBytes - 1);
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
    const __m256i zero = _mm256_setzero_si256(), alphaByte = _mm256_set1_epi32(static_cast<int>(0xFF00'0000u));
    // The vertex alpha in every byte of its pixel.
    const __m256i spread = _mm256_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15, 3, 3, 3, 3, 7, 7, 7,
                                            7, 11, 11, 11, 11, 15, 15, 15, 15);
    for (uint32_t i = 0; i < n; i += 8) {
        const __m256i cv = load8(vertex + i), ct = load8(texel + i);
        __m256i result;
        if (tfx == 1) {
            result = ct;
        } else {
            // Channel products of at most 255 * 255 in 16 bits, shifted, plus the vertex alpha for HIGHLIGHT; the
            // pack saturates each channel to 255.
            const auto channels = [&](__m256i t, __m256i v, __m256i a) CORVANE_AVX2 {
                __m256i c = _mm256_srli_epi16(_mm256_mullo_epi16(t, v), 7);
                return tfx != 0 ? _mm256_add_epi16(c, a) : c;
            };
            const __m256i av = _mm256_shuffle_epi8(cv, spread);
            result = _mm256_packus_epi16(
                channels(_mm256_unpacklo_epi8(ct, zero), _mm256_unpacklo_epi8(cv, zero), _mm256_unpacklo_epi8(av, zero)),
                channels(_mm256_unpackhi_epi8(ct, zero), _mm256_unpackhi_epi8(cv, zero), _mm256_unpackhi_epi8(av, zero)));
        }
        // The alpha: the vertex's without TCC; with it MODULATE's product (already in place), DECAL's and
        // HIGHLIGHT2's texel alpha, or HIGHLIGHT's saturated sum.
        if (!tcc) {
            result = _mm256_blendv_epi8(result, cv, alphaByte);
        } else if (tfx == 2) {
            result = _mm256_blendv_epi8(result, _mm256_adds_epu8(ct, cv), alphaByte);
        } else if (tfx == 3) {
            result = _mm256_blendv_epi8(result, ct, alphaByte);
        }
        storeLanes(result, n - i, out + i);
    }
}
