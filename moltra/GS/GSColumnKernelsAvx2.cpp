// AVX2 forms of the column permutations. This file is built with the default target; every function that
// uses 256-bit instructions carries the target attribute, so nothing here runs unless the processor check
// in GSAvx2ColumnKernels() passed.

#include <cpuinfo.h>
#include <immintrin.h>

#include <array>

#include "moltra/GS/GSColumnKernels.h"
#include "moltra/GS/GSTexelConversion.h"
#include "moltra/GS/GSVectorTarget.h"

namespace {

// A 64-byte permutation: output byte o = input byte source[o]. The input is four 16-byte pieces, each
// broadcast to both lanes; output half j (32 bytes) is the OR of one in-lane byte shuffle per piece.
struct Permute64Masks {
    alignas(32) uint8_t mask[2][4][32];
};

Permute64Masks makeMasks(const std::array<uint8_t, 64>& source) {
    Permute64Masks m{};
    for (int o = 0; o < 64; ++o) {
        const int j = o / 32, piece = source[o] / 16;
        for (int i = 0; i < 4; ++i) m.mask[j][i][o % 32] = (i == piece) ? static_cast<uint8_t>(source[o] % 16) : 0x80;
    }
    return m;
}

// Shuffle masks for the 8-bit columns and the two nibble halves of the 4-bit columns, both parities.
struct ColumnMasks {
    Permute64Masks pack8[2], unpack8[2];
    Permute64Masks pack4Low[2], pack4High[2];      // from expanded rows 0-1 / 2-3 to column bytes
    Permute64Masks unpack4Low[2], unpack4High[2];  // from column bytes to expanded rows 0-1 / 2-3
    ColumnMasks() {
        for (int p = 0; p < 2; ++p) {
            std::array<uint8_t, 64> pk{}, up{}, pl{}, ph{}, ul{}, uh{};
            for (uint32_t r = 0; r < 4; ++r)
                for (uint32_t x = 0; x < 16; ++x) {
                    const uint32_t o = GSColumnUnitOffset(GSColumnFamily::Bits8, p, x, r);
                    pk[o] = static_cast<uint8_t>(r * 16 + x);
                    up[r * 16 + x] = static_cast<uint8_t>(o);
                }
            for (uint32_t r = 0; r < 4; ++r)
                for (uint32_t x = 0; x < 32; ++x) {
                    const uint32_t n = GSColumnUnitOffset(GSColumnFamily::Bits4, p, x, r);
                    const uint8_t s = static_cast<uint8_t>((r % 2) * 32 + x);
                    // Rows 0-1 hold the low nibbles of the column's bytes, rows 2-3 the high ones.
                    (r < 2 ? pl : ph)[n >> 1] = s;
                    (r < 2 ? ul : uh)[s] = static_cast<uint8_t>(n >> 1);
                }
            pack8[p] = makeMasks(pk);
            unpack8[p] = makeMasks(up);
            pack4Low[p] = makeMasks(pl);
            pack4High[p] = makeMasks(ph);
            unpack4Low[p] = makeMasks(ul);
            unpack4High[p] = makeMasks(uh);
        }
    }
};

const ColumnMasks& masks() {
    static const ColumnMasks m;
    return m;
}

GS_AVX2 inline __m256i half(const __m256i in[4], const uint8_t (*mask)[32]) {
    const __m256i* m = reinterpret_cast<const __m256i*>(mask);
    const __m256i a = _mm256_or_si256(_mm256_shuffle_epi8(in[0], _mm256_load_si256(m + 0)),
                                      _mm256_shuffle_epi8(in[1], _mm256_load_si256(m + 1)));
    const __m256i b = _mm256_or_si256(_mm256_shuffle_epi8(in[2], _mm256_load_si256(m + 2)),
                                      _mm256_shuffle_epi8(in[3], _mm256_load_si256(m + 3)));
    return _mm256_or_si256(a, b);
}

GS_AVX2 inline __m256i broadcast(const uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

GS_AVX2 inline __m256i broadcast(__m128i v) {
    return _mm256_broadcastsi128_si256(v);
}

GS_AVX2 inline void store(uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
GS_AVX2 inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Stores the two lanes of v as two 16-byte rows.
GS_AVX2 inline void storeRows(uint8_t* row0, uint8_t* row1, __m256i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row0), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row1), _mm256_extracti128_si256(v, 1));
}

template <int Parity>
GS_AVX2 void pack32(uint8_t* column, const uint8_t* src, int pitch) {
    const __m256i r0 = load(src), r1 = load(src + pitch);
    const __m256i lo = _mm256_unpacklo_epi64(r0, r1), hi = _mm256_unpackhi_epi64(r0, r1);
    store(column, _mm256_permute2x128_si256(lo, hi, 0x20));
    store(column + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
}

template <int Parity>
GS_AVX2 void unpack32(const uint8_t* column, uint8_t* dst, int pitch) {
    const __m256i a = load(column), b = load(column + 32);
    const __m256i lo = _mm256_permute2x128_si256(a, b, 0x20), hi = _mm256_permute2x128_si256(a, b, 0x31);
    store(dst, _mm256_unpacklo_epi64(lo, hi));
    store(dst + pitch, _mm256_unpackhi_epi64(lo, hi));
}

// In a 16-bit column the units of pixels x and x + 8 of a row are neighbours.
template <int Parity>
GS_AVX2 void pack16(uint8_t* column, const uint8_t* src, int pitch) {
    const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3,
                                                10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m256i t0 = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(load(src), 0xD8), interleave);
    const __m256i t1 = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(load(src + pitch), 0xD8), interleave);
    const __m256i lo = _mm256_unpacklo_epi64(t0, t1), hi = _mm256_unpackhi_epi64(t0, t1);
    store(column, _mm256_permute2x128_si256(lo, hi, 0x20));
    store(column + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
}

template <int Parity>
GS_AVX2 void unpack16(const uint8_t* column, uint8_t* dst, int pitch) {
    const __m256i deinterleave = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8,
                                                  9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    const __m256i a = load(column), b = load(column + 32);
    const __m256i lo = _mm256_permute2x128_si256(a, b, 0x20), hi = _mm256_permute2x128_si256(a, b, 0x31);
    const __m256i t0 = _mm256_shuffle_epi8(_mm256_unpacklo_epi64(lo, hi), deinterleave);
    const __m256i t1 = _mm256_shuffle_epi8(_mm256_unpackhi_epi64(lo, hi), deinterleave);
    store(dst, _mm256_permute4x64_epi64(t0, 0xD8));
    store(dst + pitch, _mm256_permute4x64_epi64(t1, 0xD8));
}

template <int Parity>
GS_AVX2 void pack8(uint8_t* column, const uint8_t* src, int pitch) {
    const __m256i in[4] = {broadcast(src), broadcast(src + pitch), broadcast(src + 2 * pitch),
                           broadcast(src + 3 * pitch)};
    const auto& m = masks().pack8[Parity];
    store(column, half(in, m.mask[0]));
    store(column + 32, half(in, m.mask[1]));
}

template <int Parity>
GS_AVX2 void unpack8(const uint8_t* column, uint8_t* dst, int pitch) {
    const __m256i in[4] = {broadcast(column), broadcast(column + 16), broadcast(column + 32), broadcast(column + 48)};
    const auto& m = masks().unpack8[Parity];
    storeRows(dst, dst + pitch, half(in, m.mask[0]));
    storeRows(dst + 2 * pitch, dst + 3 * pitch, half(in, m.mask[1]));
}

// One source row of 32 nibbles as 32 bytes, split in two 16-byte pieces.
GS_AVX2 inline void expandNibbles(const uint8_t* row, __m256i& first, __m256i& second) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i low = _mm_and_si128(v, _mm_set1_epi8(0x0F));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
    first = broadcast(_mm_unpacklo_epi8(low, high));
    second = broadcast(_mm_unpackhi_epi8(low, high));
}

template <int Parity>
GS_AVX2 void pack4(uint8_t* column, const uint8_t* src, int pitch) {
    __m256i low[4], high[4];
    expandNibbles(src, low[0], low[1]);
    expandNibbles(src + pitch, low[2], low[3]);
    expandNibbles(src + 2 * pitch, high[0], high[1]);
    expandNibbles(src + 3 * pitch, high[2], high[3]);
    const auto& m = masks();
    for (int j = 0; j < 2; ++j) {
        const __m256i l = half(low, m.pack4Low[Parity].mask[j]);
        const __m256i h = half(high, m.pack4High[Parity].mask[j]);
        store(column + 32 * j, _mm256_or_si256(l, _mm256_slli_epi16(h, 4)));
    }
}

// Column bytes to four rows of 32 bytes, one nibble per byte.
GS_AVX2 inline void unpack4Expanded(const uint8_t* column, int parity, __m256i rows[4]) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i low[4], high[4];
    for (int i = 0; i < 4; ++i) {
        const __m256i v = broadcast(column + 16 * i);
        low[i] = _mm256_and_si256(v, nibble);
        high[i] = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    }
    const auto& m = masks();
    rows[0] = half(low, m.unpack4Low[parity].mask[0]);
    rows[1] = half(low, m.unpack4Low[parity].mask[1]);
    rows[2] = half(high, m.unpack4High[parity].mask[0]);
    rows[3] = half(high, m.unpack4High[parity].mask[1]);
}

template <int Parity>
GS_AVX2 void unpackNibbles(const uint8_t* column, uint8_t* dst, int pitch) {
    __m256i rows[4];
    unpack4Expanded(column, Parity, rows);
    for (int r = 0; r < 4; ++r) store(dst + r * pitch, rows[r]);
}

template <int Parity>
GS_AVX2 void unpack4(const uint8_t* column, uint8_t* dst, int pitch) {
    __m256i rows[4];
    unpack4Expanded(column, Parity, rows);
    const __m256i weights = _mm256_set1_epi16(0x1001);  // low nibble + 16 x high nibble
    for (int r = 0; r < 4; ++r) {
        const __m256i pairs = _mm256_maddubs_epi16(rows[r], weights);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + r * pitch), _mm256_castsi256_si128(packed));
    }
}

GS_AVX2 void mergeBlock32(uint8_t* block, const uint8_t* image, uint32_t mask) {
    const __m256i keep = _mm256_set1_epi32(static_cast<int>(mask));
    for (int i = 0; i < 256; i += 32) {
        const __m256i d = load(block + i), s = load(image + i);
        store(block + i, _mm256_or_si256(_mm256_andnot_si256(keep, d), _mm256_and_si256(keep, s)));
    }
}

// 24-bit words: the colour bits, alpha TA0 unless AEM makes black transparent.
GS_AVX2 void expand24(const uint8_t* src, uint8_t* dst, int n, uint64_t texa) {
    const GSTexa t{texa};
    const __m256i rgbMask = _mm256_set1_epi32(0x00FFFFFF);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(t.ta0() << 24));
    for (int i = 0; i < n; i += 8) {
        const __m256i rgb = _mm256_and_si256(load(src + 4 * i), rgbMask);
        __m256i a = alpha;
        if (t.aem()) a = _mm256_andnot_si256(_mm256_cmpeq_epi32(rgb, _mm256_setzero_si256()), a);
        store(dst + 4 * i, _mm256_or_si256(rgb, a));
    }
}

GS_AVX2 void expand16(const uint8_t* src, uint8_t* dst, int n, uint64_t texa) {
    const GSTexa t{texa};
    const __m256i ta0 = _mm256_set1_epi32(static_cast<int>(t.ta0() << 24));
    const __m256i ta1 = _mm256_set1_epi32(static_cast<int>(t.ta1() << 24));
    const __m256i five = _mm256_set1_epi32(0x1F);
    const __m256i bit15 = _mm256_set1_epi32(0x8000);
    const __m256i colour = _mm256_set1_epi32(0x7FFF);
    for (int i = 0; i < n; i += 8) {
        const __m256i p = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i)));
        const __m256i r = _mm256_slli_epi32(_mm256_and_si256(p, five), 3);
        const __m256i g = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(p, 5), five), 11);
        const __m256i b = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(p, 10), five), 19);
        const __m256i high = _mm256_cmpeq_epi32(_mm256_and_si256(p, bit15), bit15);
        __m256i a = _mm256_blendv_epi8(ta0, ta1, high);
        if (t.aem()) {
            const __m256i black = _mm256_cmpeq_epi32(_mm256_and_si256(p, colour), _mm256_setzero_si256());
            a = _mm256_andnot_si256(_mm256_andnot_si256(high, black), a);
        }
        store(dst + 4 * i, _mm256_or_si256(_mm256_or_si256(r, g), _mm256_or_si256(b, a)));
    }
}

GS_AVX2 void lookup8(const uint8_t* index, uint8_t* dst, int n, const uint32_t* palette) {
    for (int i = 0; i < n; i += 8) {
        const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(index + i)));
        store(dst + 4 * i, _mm256_i32gather_epi32(reinterpret_cast<const int*>(palette), idx, 4));
    }
}

// 16 palette entries as four 16-byte planes (byte 0 of every entry, byte 1, ...): each texel's index picks
// its byte from every plane with one byte shuffle, and the planes are interleaved back into texels.
GS_AVX2 void lookup4(const uint8_t* index, uint8_t* dst, int n, const uint32_t* palette) {
    const __m128i gatherBytes = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    __m128i t[4];
    for (int k = 0; k < 4; ++k)
        t[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(palette + 4 * k)), gatherBytes);
    const __m128i lo01 = _mm_unpacklo_epi32(t[0], t[1]), hi01 = _mm_unpackhi_epi32(t[0], t[1]);
    const __m128i lo23 = _mm_unpacklo_epi32(t[2], t[3]), hi23 = _mm_unpackhi_epi32(t[2], t[3]);
    const __m256i plane0 = broadcast(_mm_unpacklo_epi64(lo01, lo23));
    const __m256i plane1 = broadcast(_mm_unpackhi_epi64(lo01, lo23));
    const __m256i plane2 = broadcast(_mm_unpacklo_epi64(hi01, hi23));
    const __m256i plane3 = broadcast(_mm_unpackhi_epi64(hi01, hi23));
    for (int i = 0; i < n; i += 32) {
        const __m256i idx = load(index + i);
        const __m256i b0 = _mm256_shuffle_epi8(plane0, idx), b1 = _mm256_shuffle_epi8(plane1, idx);
        const __m256i b2 = _mm256_shuffle_epi8(plane2, idx), b3 = _mm256_shuffle_epi8(plane3, idx);
        const __m256i lo01v = _mm256_unpacklo_epi8(b0, b1), hi01v = _mm256_unpackhi_epi8(b0, b1);
        const __m256i lo23v = _mm256_unpacklo_epi8(b2, b3), hi23v = _mm256_unpackhi_epi8(b2, b3);
        const __m256i c0 = _mm256_unpacklo_epi16(lo01v, lo23v), c1 = _mm256_unpackhi_epi16(lo01v, lo23v);
        const __m256i c2 = _mm256_unpacklo_epi16(hi01v, hi23v), c3 = _mm256_unpackhi_epi16(hi01v, hi23v);
        store(dst + 4 * i, _mm256_permute2x128_si256(c0, c1, 0x20));
        store(dst + 4 * i + 32, _mm256_permute2x128_si256(c2, c3, 0x20));
        store(dst + 4 * i + 64, _mm256_permute2x128_si256(c0, c1, 0x31));
        store(dst + 4 * i + 96, _mm256_permute2x128_si256(c2, c3, 0x31));
    }
}

GS_AVX2 void lookupWord(const uint8_t* words, uint8_t* dst, int n, const uint32_t* palette, uint32_t shift,
                        uint32_t mask) {
    const __m256i m = _mm256_set1_epi32(static_cast<int>(mask));
    const __m128i s = _mm_cvtsi32_si128(static_cast<int>(shift));
    for (int i = 0; i < n; i += 8) {
        const __m256i idx = _mm256_and_si256(_mm256_srl_epi32(load(words + 4 * i), s), m);
        store(dst + 4 * i, _mm256_i32gather_epi32(reinterpret_cast<const int*>(palette), idx, 4));
    }
}

GS_AVX2 void indexOfWord(const uint8_t* words, uint8_t* dst, int n, uint32_t shift, uint32_t mask) {
    const __m256i m = _mm256_set1_epi32(static_cast<int>(mask));
    const __m128i s = _mm_cvtsi32_si128(static_cast<int>(shift));
    const __m256i lowBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i together = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
    for (int i = 0; i < n; i += 8) {
        const __m256i idx = _mm256_and_si256(_mm256_srl_epi32(load(words + 4 * i), s), m);
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(idx, lowBytes), together);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm256_castsi256_si128(packed));
    }
}

const GSColumnKernels kAvx2 = {
    {{&pack32<0>, &pack32<1>}, {&pack16<0>, &pack16<1>}, {&pack8<0>, &pack8<1>}, {&pack4<0>, &pack4<1>}},
    {{&unpack32<0>, &unpack32<1>},
     {&unpack16<0>, &unpack16<1>},
     {&unpack8<0>, &unpack8<1>},
     {&unpack4<0>, &unpack4<1>}},
    {&unpackNibbles<0>, &unpackNibbles<1>},
    &mergeBlock32,
    &expand24,
    &expand16,
    &lookup8,
    &GSLookupPlain,
    &lookup4,
    &lookupWord,
    &GSLookupWordPlain,
    &indexOfWord,
    GSKernelPath::Avx2,
};

}  // namespace

bool GSProcessorHasAvx2Kernels() {
    static const bool has =
        cpuinfo_initialize() && cpuinfo_has_x86_avx2() && cpuinfo_has_x86_bmi() && cpuinfo_has_x86_bmi2();
    return has;
}

const GSColumnKernels* GSAvx2ColumnKernels() {
    if (!GSProcessorHasAvx2Kernels()) return nullptr;
    masks();  // build the shuffle masks before any kernel runs
    return &kAvx2;
}
