// AVX2 forms of the column permutations. This file is built with the default target; every function that
// uses 256-bit instructions carries the target attribute, so nothing here runs unless the processor check
// in GSAvx2ColumnKernels() passed.

#include <cpuinfo.h>
#include <immintrin.h>

#include <array>
#include <cstdlib>
#include <type_traits>

#include "moltra/GS/GSColumnKernels.h"
#include "moltra/GS/GSTexelConversion.h"
#include "moltra/GS/GSVectorTarget.h"

namespace {

// Byte shuffles that gather rows out of the two halves of a column, after interleaveLanes() has put the
// column's bytes [0, 32) in vector a and [32, 64) in vector b. mask[2 * v + h] picks, for output vector v,
// its bytes from a (h = 0) or b (h = 1); a byte taken from the other vector is 0x80 (zero).
struct RowGather {
    alignas(32) uint8_t mask[4][32];
};

// Where column byte o lies after interleaveLanes(): vector o / 32, then qword (0, 2, 1, 3)[o / 8 % 4].
struct LanePosition {
    int vector, position;
};
constexpr LanePosition lanePosition(uint32_t o) {
    constexpr int order[4] = {0, 2, 1, 3};
    return {static_cast<int>(o / 32), order[(o % 32) / 8] * 8 + static_cast<int>(o % 8)};
}

GS_AVX2 inline __m256i maskOf(const RowGather& g, int i) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(g.mask[i]));
}
template <size_t N>
GS_AVX2 inline __m256i maskOf(const uint8_t (&masks)[N][32], int i) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(masks[i]));
}

// Fills output byte (v, lane, k) from column byte o; the byte must lie in the same lane.
inline void gather(RowGather& g, int v, int lane, int k, uint32_t o) {
    const LanePosition p = lanePosition(o);
    for (int h = 0; h < 2; ++h) g.mask[2 * v + h][lane * 16 + k] = 0x80;
    if (p.position / 16 != lane) std::abort();  // the arrangement keeps each row in its lane
    g.mask[2 * v + p.vector][lane * 16 + k] = static_cast<uint8_t>(p.position % 16);
}

// Two neighbouring 8-bit blocks unpacked together, the first in the low lanes and the second in the high ones:
// the column's 16-byte quarters k of both make V_k; W_0 (W_1) joins the low (high) qwords of V_0 and V_1,
// W_2 (W_3) those of V_2 and V_3; a byte shuffle of each W gives P, and a dword interleave of two P gives a
// row. Row r is the low interleave (r < 2) or the high one (r >= 2) of P[first] and P[second]; the pairs are
// fixed by the arrangement and checked when the masks are made.
struct PairRow {
    int first, second;
};
constexpr PairRow kPairRows8[2][4] = {{{0, 2}, {1, 3}, {2, 0}, {3, 1}}, {{2, 0}, {3, 1}, {0, 2}, {1, 3}}};

// Which source byte each byte of a vector holds, to work the byte shuffle masks out of the permutations that
// come before them: the same interleaves as the instructions, on labels.
struct Labels {
    int byte[32];
};
Labels labelsFrom(int first) {
    Labels l{};
    for (int i = 0; i < 32; ++i) l.byte[i] = first + i;
    return l;
}
// Units of size bytes from the low (high) halves of the lanes of x and y, in turn.
Labels interleave(const Labels& x, const Labels& y, int size, bool high) {
    Labels r{};
    for (int lane = 0; lane < 2; ++lane)
        for (int i = 0; i < 8; ++i) {
            const int unit = i / size, at = lane * 16 + (high ? 8 : 0) + unit * size + i % size;
            r.byte[lane * 16 + 2 * unit * size + i % size] = x.byte[at];
            r.byte[lane * 16 + (2 * unit + 1) * size + i % size] = y.byte[at];
        }
    return r;
}
Labels lanesOf(const Labels& x, const Labels& y, bool high) {  // the low (high) lane of x, then of y
    Labels r{};
    for (int i = 0; i < 16; ++i) {
        r.byte[i] = x.byte[(high ? 16 : 0) + i];
        r.byte[16 + i] = y.byte[(high ? 16 : 0) + i];
    }
    return r;
}
Labels qwordsInterleaved(const Labels& x) {  // qwords 0, 2, 1, 3
    constexpr int order[4] = {0, 2, 1, 3};
    Labels r{};
    for (int i = 0; i < 32; ++i) r.byte[i] = x.byte[order[i / 8] * 8 + i % 8];
    return r;
}
// The byte shuffle of from that puts label want[lane][k] at byte k of each lane.
void shuffleFor(const Labels& from, const int (&want)[2][16], uint8_t* mask) {
    for (int lane = 0; lane < 2; ++lane)
        for (int k = 0; k < 16; ++k) {
            int at = -1;
            for (int i = 0; i < 16; ++i)
                if (from.byte[lane * 16 + i] == want[lane][k]) at = i;
            if (at < 0) std::abort();  // the permutations before the shuffle keep the byte in another lane
            mask[lane * 16 + k] = static_cast<uint8_t>(at);
        }
}

// The 4-bit column's bytes go through a 4 x 4 transpose of the dwords of its four 16-byte quarters: Y_j holds
// dword j of each quarter, and Y_0, Y_1, Y_2, Y_3 hold, in some order, the bytes with the even pixels of row 0,
// the odd pixels of row 0, the even and the odd pixels of row 1 (with the pixel index x ^ 4 for an odd column).
// One byte shuffle of each puts them in pixel order, ready for the nibble transpose.
void want4(int parity, int row, int odd, int block, int (&want)[16]) {
    for (int k = 0; k < 16; ++k) {
        const int x = 2 * k + odd;
        const uint32_t pixel = static_cast<uint32_t>(parity == 0 ? x : x ^ 4);
        want[k] =
            64 * block +
            static_cast<int>(GSColumnUnitOffset(GSColumnFamily::Bits4, parity, pixel, static_cast<uint32_t>(row)) >> 1);
    }
}

// Shuffle masks for the 8-bit columns and the 4-bit columns, both parities.
struct ColumnMasks {
    RowGather unpack8Rows[2];  // v = 0: rows 0 | 1, v = 1: rows 2 | 3
    // Per parity, the byte order of rows 0 | 1 (mask 0) and rows 2 | 3 (mask 1) that an interleave of bytes
    // and then of lanes turns into the column.
    alignas(32) uint8_t pack8Order[2][2][32];
    // [parity][even | odd pixels]: rows 0 | 1 of one block, from the transposed quarters (see want4).
    alignas(32) uint8_t unpack4[2][2][32];
    // [parity][Y_j]: the even pixels of row 0, the odd ones of row 0, the even and the odd ones of row 1, of two
    // neighbouring blocks in the two lanes.
    alignas(32) uint8_t unpack4Pair[2][4][32];
    alignas(32) uint8_t unpack8Pair[2][4][32];  // [parity][W]: the byte shuffle giving P from W
    ColumnMasks() {
        for (int p = 0; p < 2; ++p) {
            // Dword d of row r comes from dword (r < 2 ? 0 : 2) + d / 2 of P[first] (d even) or P[second] (d odd);
            // its four pixels must lie in that W, whose bytes are column bytes [16k + 8q, 16k + 8q + 8) for
            // k = 2 (W / 2), 2 (W / 2) + 1 and q = W % 2.
            for (int r = 0; r < 4; ++r)
                for (int d = 0; d < 4; ++d) {
                    const int w = d % 2 == 0 ? kPairRows8[p][r].first : kPairRows8[p][r].second;
                    const int slot = (r < 2 ? 0 : 2) + d / 2;
                    for (int b = 0; b < 4; ++b) {
                        const uint32_t o = GSColumnUnitOffset(
                            GSColumnFamily::Bits8, p, static_cast<uint32_t>(4 * d + b), static_cast<uint32_t>(r));
                        const int k = static_cast<int>(o / 16), q = static_cast<int>(o % 16) / 8;
                        if ((k / 2) * 2 + q != w) std::abort();
                        for (int lane = 0; lane < 2; ++lane)
                            unpack8Pair[p][w][16 * lane + 4 * slot + b] = static_cast<uint8_t>(8 * (k % 2) + o % 8);
                    }
                }
            for (int r = 0; r < 4; ++r)
                for (int x = 0; x < 16; ++x) {
                    // Byte k of the lane of row r goes to byte 2k (rows 0, 1) or 2k + 1 (rows 2, 3) of the byte
                    // interleave, whose low half (k < 8) becomes column bytes [0, 32) once lanes are interleaved.
                    const LanePosition at = lanePosition(GSColumnUnitOffset(
                        GSColumnFamily::Bits8, p, static_cast<uint32_t>(x), static_cast<uint32_t>(r)));
                    if (at.position / 16 != r % 2 || at.position % 2 != r / 2) std::abort();
                    pack8Order[p][r / 2][16 * (r % 2) + 8 * at.vector + (at.position % 16) / 2] =
                        static_cast<uint8_t>(x);
                }
            for (int r = 0; r < 4; ++r)
                for (int x = 0; x < 16; ++x)
                    gather(unpack8Rows[p], r / 2, r % 2, x,
                           GSColumnUnitOffset(GSColumnFamily::Bits8, p, static_cast<uint32_t>(x),
                                              static_cast<uint32_t>(r)));
            {
                // One block: the quarters come as qwords interleaved across the lanes of its two halves.
                const Labels a = qwordsInterleaved(labelsFrom(0)), b = qwordsInterleaved(labelsFrom(32));
                const Labels lo = interleave(a, b, 4, false), hi = interleave(a, b, 4, true);
                const Labels y[2] = {interleave(lo, hi, 8, false), interleave(lo, hi, 8, true)};
                for (int odd = 0; odd < 2; ++odd) {
                    int want[2][16];
                    for (int lane = 0; lane < 2; ++lane) want4(p, lane, odd, 0, want[lane]);
                    shuffleFor(y[odd], want, unpack4[p][odd]);
                }
            }
            {
                // Two blocks: V_k joins quarter k of the first block (low lane) and of the second (high lane).
                const Labels a0 = labelsFrom(0), a1 = labelsFrom(32), b0 = labelsFrom(64), b1 = labelsFrom(96);
                const Labels v[4] = {lanesOf(a0, b0, false), lanesOf(a0, b0, true), lanesOf(a1, b1, false),
                                     lanesOf(a1, b1, true)};
                const Labels lo01 = interleave(v[0], v[1], 4, false), hi01 = interleave(v[0], v[1], 4, true);
                const Labels lo23 = interleave(v[2], v[3], 4, false), hi23 = interleave(v[2], v[3], 4, true);
                const Labels y[4] = {interleave(lo01, lo23, 8, false), interleave(lo01, lo23, 8, true),
                                     interleave(hi01, hi23, 8, false), interleave(hi01, hi23, 8, true)};
                for (int j = 0; j < 4; ++j) {
                    int want[2][16];
                    for (int lane = 0; lane < 2; ++lane) want4(p, j / 2, j % 2, lane, want[lane]);
                    shuffleFor(y[j], want, unpack4Pair[p][j]);
                }
            }
        }
    }
};

// Built before main from the arrangement functions alone (no other static data), so the kernels read the
// masks without a guard.
const ColumnMasks kMasks;

inline const ColumnMasks& masks() {
    return kMasks;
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
// A load whose value stays in a register: when two shuffles use a loaded vector, the compiler folds the load
// into both of them and reads the bytes twice (four line reads for a source row that straddles two lines), which
// slows the 32-bit kernels by a few hundredths.
GS_AVX2 inline __m256i loadOnce(const uint8_t* p) {
    __m256i v = load(p);
    asm("" : "+x"(v));
    return v;
}

// Stores the two lanes of v as two 16-byte rows.
GS_AVX2 inline void storeRows(uint8_t* row0, uint8_t* row1, __m256i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row0), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row1), _mm256_extracti128_si256(v, 1));
}

// Two 16-byte source pieces as the two lanes of one vector.
GS_AVX2 inline __m256i lanes(const uint8_t* low, const uint8_t* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Qwords 0, 2, 1, 3: joins the first halves of the two lanes, then the second halves.
GS_AVX2 inline __m256i interleaveLanes(__m256i v) {
    return _mm256_permute4x64_epi64(v, 0xD8);
}

// The same column of two neighbouring blocks, its four 16-byte quarters each joined across the lanes with the
// other block's: quarter i of the first block in the low lane of vi, of the second in the high lane.
GS_AVX2 __attribute__((always_inline)) inline void loadQuarterPairs(const uint8_t* first, const uint8_t* second, __m256i& v0, __m256i& v1,
                                     __m256i& v2, __m256i& v3) {
    const __m256i a0 = loadOnce(first), a1 = loadOnce(first + 32), b0 = loadOnce(second), b1 = loadOnce(second + 32);
    v0 = _mm256_permute2x128_si256(a0, b0, 0x20);
    v1 = _mm256_permute2x128_si256(a0, b0, 0x31);
    v2 = _mm256_permute2x128_si256(a1, b1, 0x20);
    v3 = _mm256_permute2x128_si256(a1, b1, 0x31);
}

// Each family computes a column from its linear rows into two vectors (the column's bytes [0, 32) and
// [32, 64)) and the rows from a column into two vectors: two 32-byte rows for the 32- and 16-bit families,
// rows 0 | 1 and rows 2 | 3 as 16-byte lanes for the 8- and 4-bit ones. Storing, plain or merged under a mask,
// is common to all.

// In a 32-bit column the pixel pairs of the two rows alternate: pairs 0-1 of row 0, of row 1, 2-3 of row 0, ...
struct Column32 {
    static constexpr bool wideRows = true;
    template <int Parity>
    GS_AVX2 __attribute__((always_inline)) static void pack(const uint8_t* src, int pitch, __m256i out[2]) {
        const __m256i r0 = loadOnce(src), r1 = loadOnce(src + pitch);
        const __m256i lo = _mm256_unpacklo_epi64(r0, r1), hi = _mm256_unpackhi_epi64(r0, r1);
        out[0] = _mm256_permute2x128_si256(lo, hi, 0x20);
        out[1] = _mm256_permute2x128_si256(lo, hi, 0x31);
    }
    template <int Parity>
    GS_AVX2 __attribute__((always_inline)) static void unpack(const uint8_t* column, __m256i rows[2]) {
        const __m256i a = loadOnce(column), b = loadOnce(column + 32);
        const __m256i lo = _mm256_permute2x128_si256(a, b, 0x20), hi = _mm256_permute2x128_si256(a, b, 0x31);
        rows[0] = _mm256_unpacklo_epi64(lo, hi);
        rows[1] = _mm256_unpackhi_epi64(lo, hi);
    }
};

// In a 16-bit column the units of pixels x and x + 8 of a row are neighbours, and the pairs of the two rows
// alternate four at a time.
struct Column16 {
    static constexpr bool wideRows = true;
    // The qwords of the two rows alternate in the column, and each dword holds the units of pixels x and x + 8,
    // x = 0 1 4 5 | 2 3 6 7 in the qwords of one row. Packing permutes the dwords of a row into that order,
    // pairs the units with a byte shuffle and interleaves the qwords of the two rows; unpacking undoes it.
    template <int Parity>
    GS_AVX2 __attribute__((always_inline)) static void pack(const uint8_t* src, int pitch, __m256i out[2]) {
        const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2,
                                                    3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
        const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        const __m256i r0 = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(load(src), order), interleave);
        const __m256i r1 = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(load(src + pitch), order), interleave);
        out[0] = _mm256_unpacklo_epi64(r0, r1);
        out[1] = _mm256_unpackhi_epi64(r0, r1);
    }
    template <int Parity>
    GS_AVX2 __attribute__((always_inline)) static void unpack(const uint8_t* column, __m256i rows[2]) {
        const __m256i deinterleave = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5,
                                                      8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        const __m256i a = loadOnce(column), b = loadOnce(column + 32);
        rows[0] = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_unpacklo_epi64(a, b), deinterleave), order);
        rows[1] = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_unpackhi_epi64(a, b), deinterleave), order);
    }
};

// 8-bit columns: a column is the bytes of rows 0 and 2 (1 and 3) interleaved, in an order of their pixels
// that one byte shuffle of each row pair sets up, with the qwords of the two lanes interleaved in turn.
struct Column8 {
    static constexpr bool wideRows = false;
    template <int Parity>
    GS_AVX2 __attribute__((always_inline)) static void pack(const uint8_t* src, int pitch, __m256i out[2]) {
        const auto& order = masks().pack8Order[Parity];
        const __m256i first =
            _mm256_shuffle_epi8(lanes(src, src + pitch), _mm256_load_si256(reinterpret_cast<const __m256i*>(order[0])));
        const __m256i second = _mm256_shuffle_epi8(lanes(src + 2 * pitch, src + 3 * pitch),
                                                   _mm256_load_si256(reinterpret_cast<const __m256i*>(order[1])));
        out[0] = interleaveLanes(_mm256_unpacklo_epi8(first, second));
        out[1] = interleaveLanes(_mm256_unpackhi_epi8(first, second));
    }
    template <int Parity>
    GS_AVX2 __attribute__((always_inline)) static void unpack(const uint8_t* column, __m256i rows[2]) {
        const auto& m = masks().unpack8Rows[Parity];
        const __m256i a = interleaveLanes(load(column)), b = interleaveLanes(load(column + 32));
        rows[0] = _mm256_or_si256(_mm256_shuffle_epi8(a, maskOf(m, 0)), _mm256_shuffle_epi8(b, maskOf(m, 1)));
        rows[1] = _mm256_or_si256(_mm256_shuffle_epi8(a, maskOf(m, 2)), _mm256_shuffle_epi8(b, maskOf(m, 3)));
    }
    // The same column of two neighbouring blocks into their four rows, one 32-byte store per row (see
    // kPairRows8): half as many byte shuffles as unpacking the two columns alone and joining their rows.
    template <int Parity>
    GS_AVX2 __attribute__((always_inline)) static void unpackPair(const uint8_t* first, const uint8_t* second,
                                                                  uint8_t* dst, int pitch) {
        const auto& m = masks().unpack8Pair[Parity];
        __m256i v0, v1, v2, v3;
        loadQuarterPairs(first, second, v0, v1, v2, v3);
        __m256i w[4] = {_mm256_unpacklo_epi64(v0, v1), _mm256_unpackhi_epi64(v0, v1), _mm256_unpacklo_epi64(v2, v3),
                        _mm256_unpackhi_epi64(v2, v3)};
        for (int i = 0; i < 4; ++i)
            w[i] = _mm256_shuffle_epi8(w[i], _mm256_load_si256(reinterpret_cast<const __m256i*>(m[i])));
        for (int r = 0; r < 4; ++r) {
            const __m256i x = w[kPairRows8[Parity][r].first], y = w[kPairRows8[Parity][r].second];
            store(dst + r * pitch, r < 2 ? _mm256_unpacklo_epi32(x, y) : _mm256_unpackhi_epi32(x, y));
        }
    }
};

// 4-bit columns: each column byte holds pixel x of one row in its low nibble and a pixel of the row two
// below in its high one. Swapping the 16-bit halves of each dword of the upper rows (of the lower rows for
// an odd column) lines the two up; the combined bytes E[x] of the row pairs (0, 2) and (1, 3) then go to the
// column as a transpose of 4 x 8 bytes: for each x mod 8, the bytes of x / 8 = 0..3 are one dword.
GS_AVX2 inline __m256i swapWordPairs(__m256i v) {
    const __m256i swap = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5,
                                          10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(v, swap);
}

// The nibble transpose of two vectors: byte i of first becomes (low nibble of first, low nibble of second)
// and byte i of second (high nibble of first, high nibble of second), exchanging the two middle nibbles.
GS_AVX2 inline void transposeNibbles(__m256i& first, __m256i& second) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i t = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi16(first, 4), second), nibble);
    second = _mm256_xor_si256(second, t);
    first = _mm256_xor_si256(first, _mm256_slli_epi16(t, 4));
}

struct Column4 {
    static constexpr bool wideRows = false;
    template <int Parity>
    GS_AVX2 __attribute__((always_inline)) static void pack(const uint8_t* src, int pitch, __m256i out[2]) {
        // Dword d of the result holds bytes d, d + 4, d + 8, d + 12 of the source: a 4 x 4 transpose.
        const __m256i transpose = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1,
                                                   5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        __m256i low = lanes(src, src + pitch), high = lanes(src + 2 * pitch, src + 3 * pitch);
        if constexpr (Parity == 0)
            high = swapWordPairs(high);
        else
            low = swapWordPairs(low);
        // The combined bytes E[x] of the even (now in low) and of the odd pixels x (now in high) of each row pair.
        transposeNibbles(low, high);
        const __m256i even = low, odd = high;
        // Dword i of the column's rows is E[i], E[i + 8], E[i + 16], E[i + 24]: from the even bytes for an even i.
        const __m256i evenDwords = _mm256_shuffle_epi8(even, transpose);
        const __m256i oddDwords = _mm256_shuffle_epi8(odd, transpose);
        out[0] = interleaveLanes(_mm256_unpacklo_epi32(evenDwords, oddDwords));
        out[1] = interleaveLanes(_mm256_unpackhi_epi32(evenDwords, oddDwords));
    }
    // The nibble transpose of the combined bytes of the even and the odd pixels of rows l and l + 2 gives the
    // bytes of the two rows; the swap lines the row two below up again.
    template <int Parity>
    GS_AVX2 __attribute__((always_inline)) static void splitRows(__m256i& low, __m256i& high) {
        transposeNibbles(low, high);
        if constexpr (Parity == 0)
            high = swapWordPairs(high);
        else
            low = swapWordPairs(low);
    }
    // The 4 x 4 transpose of the dwords of the quarters, then one byte shuffle for the even and one for the odd
    // pixels (see want4).
    template <int Parity>
    GS_AVX2 __attribute__((always_inline)) static void unpack(const uint8_t* column, __m256i rows[2]) {
        const auto& m = masks().unpack4[Parity];
        const __m256i a = interleaveLanes(load(column)), b = interleaveLanes(load(column + 32));
        const __m256i lo = _mm256_unpacklo_epi32(a, b), hi = _mm256_unpackhi_epi32(a, b);
        __m256i low = _mm256_shuffle_epi8(_mm256_unpacklo_epi64(lo, hi), maskOf(m, 0));
        __m256i high = _mm256_shuffle_epi8(_mm256_unpackhi_epi64(lo, hi), maskOf(m, 1));
        splitRows<Parity>(low, high);
        rows[0] = low;
        rows[1] = high;
    }
    // The same column of two neighbouring blocks into their four rows, one 32-byte store per row.
    template <int Parity>
    GS_AVX2 __attribute__((always_inline)) static void unpackPair(const uint8_t* first, const uint8_t* second,
                                                                  uint8_t* dst, int pitch) {
        const auto& m = masks().unpack4Pair[Parity];
        __m256i v0, v1, v2, v3;
        loadQuarterPairs(first, second, v0, v1, v2, v3);
        const __m256i lo01 = _mm256_unpacklo_epi32(v0, v1), hi01 = _mm256_unpackhi_epi32(v0, v1);
        const __m256i lo23 = _mm256_unpacklo_epi32(v2, v3), hi23 = _mm256_unpackhi_epi32(v2, v3);
        __m256i row0 = _mm256_shuffle_epi8(_mm256_unpacklo_epi64(lo01, lo23), maskOf(m, 0));
        __m256i row2 = _mm256_shuffle_epi8(_mm256_unpackhi_epi64(lo01, lo23), maskOf(m, 1));
        __m256i row1 = _mm256_shuffle_epi8(_mm256_unpacklo_epi64(hi01, hi23), maskOf(m, 2));
        __m256i row3 = _mm256_shuffle_epi8(_mm256_unpackhi_epi64(hi01, hi23), maskOf(m, 3));
        splitRows<Parity>(row0, row2);
        splitRows<Parity>(row1, row3);
        store(dst, row0);
        store(dst + pitch, row1);
        store(dst + 2 * pitch, row2);
        store(dst + 3 * pitch, row3);
    }
};

// The bits of mask taken from value, the others from old.
GS_AVX2 inline __m256i merge(__m256i old, __m256i value, __m256i mask) {
    return _mm256_or_si256(_mm256_andnot_si256(mask, old), _mm256_and_si256(mask, value));
}
GS_AVX2 inline __m128i merge(__m128i old, __m128i value, __m128i mask) {
    return _mm_or_si128(_mm_andnot_si128(mask, old), _mm_and_si128(mask, value));
}
GS_AVX2 inline __m128i load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
GS_AVX2 inline void store16(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// The per-column helpers are inlined into the row kernels; the table entries of single columns are their
// out-of-line copies.
template <class Family, int Parity>
GS_AVX2 __attribute__((always_inline)) inline void packColumn(uint8_t* column, const uint8_t* src, int pitch) {
    __m256i out[2];
    Family::template pack<Parity>(src, pitch, out);
    store(column, out[0]);
    store(column + 32, out[1]);
}

// Rows r .. r + h' - 1 of a column, written whole, or (with a row mask) only in the masked bytes of each row.
template <class Family, int Parity, bool Masked>
GS_AVX2 __attribute__((always_inline)) inline void unpackColumnTo(const uint8_t* column, uint8_t* dst, int pitch,
                                                                  const uint8_t* rowMask) {
    __m256i rows[2];
    Family::template unpack<Parity>(column, rows);
    if constexpr (Family::wideRows) {
        for (int r = 0; r < 2; ++r) {
            uint8_t* d = dst + r * pitch;
            store(d, Masked ? merge(load(d), rows[r], load(rowMask)) : rows[r]);
        }
    } else {
        for (int r = 0; r < 4; ++r) {
            uint8_t* d = dst + r * pitch;
            const __m128i row =
                (r & 1) ? _mm256_extracti128_si256(rows[r / 2], 1) : _mm256_castsi256_si128(rows[r / 2]);
            store16(d, Masked ? merge(load16(d), row, load16(rowMask)) : row);
        }
    }
}

template <class Family, int Parity>
GS_AVX2 __attribute__((always_inline)) inline void unpackColumn(const uint8_t* column, uint8_t* dst, int pitch) {
    unpackColumnTo<Family, Parity, false>(column, dst, pitch, nullptr);
}

// Column bytes to four rows of 32 bytes, one nibble per byte.
template <int Parity>
GS_AVX2 void unpackNibbles(const uint8_t* column, uint8_t* dst, int pitch) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i pairs[2];
    Column4::unpack<Parity>(column, pairs);
    for (int i = 0; i < 2; ++i) {
        const __m256i low = _mm256_and_si256(pairs[i], nibble);
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(pairs[i], 4), nibble);
        const __m256i first = _mm256_unpacklo_epi8(low, high), second = _mm256_unpackhi_epi8(low, high);
        store(dst + 2 * i * pitch, _mm256_permute2x128_si256(first, second, 0x20));
        store(dst + (2 * i + 1) * pitch, _mm256_permute2x128_si256(first, second, 0x31));
    }
}

// Rows of blocks and of columns, and the masked block forms, with the column permutations inlined.
template <GSColumnFamily F, class Family>
struct FamilyRows {
    static constexpr int rows = GSColumnRows(F), rowBytes = GSColumnRowBytes(F);

    // 32-bit blocks go in two passes, columns 0 and 1 of every block and then columns 2 and 3: a pass reads four
    // source rows side by side instead of eight, and fewer rows come in faster. The other families gain
    // nothing from it.
    GS_AVX2 static void packBlocks(uint8_t* vm, const uint32_t* blocks, int count, const uint8_t* src, int pitch) {
        constexpr int passes = F == GSColumnFamily::Bits32 ? 2 : 1, columns = 4 / passes;
        for (int pass = 0; pass < passes; ++pass) {
            const uint8_t* from = src + pass * columns * rows * pitch;
            for (int i = 0; i < count; ++i) {
                uint8_t* block = vm + size_t{blocks[i]} * 256 + pass * columns * 64;
                const uint8_t* s = from + i * rowBytes;
                packColumn<Family, 0>(block, s, pitch);
                packColumn<Family, 1>(block + 64, s + rows * pitch, pitch);
                if constexpr (columns == 4) {
                    packColumn<Family, 0>(block + 128, s + 2 * rows * pitch, pitch);
                    packColumn<Family, 1>(block + 192, s + 3 * rows * pitch, pitch);
                }
            }
        }
    }
    // Two neighbouring blocks at a time: rows of 16 bytes become one 32-byte store per output row, and rows of
    // 32 bytes are stored side by side, so that each 64 bytes of an output row are written in one go.
    template <int Parity>
    GS_AVX2 __attribute__((always_inline)) static void unpackColumnPair(const uint8_t* first, const uint8_t* second,
                                                                        uint8_t* dst, int pitch) {
        if constexpr (Family::wideRows) {
            __m256i a[2], b[2];
            Family::template unpack<Parity>(first, a);
            Family::template unpack<Parity>(second, b);
            for (int r = 0; r < 2; ++r) {
                store(dst + r * pitch, a[r]);
                store(dst + r * pitch + 32, b[r]);
            }
        } else {
            Family::template unpackPair<Parity>(first, second, dst, pitch);
        }
    }
    GS_AVX2 static void unpackBlocks(const uint8_t* vm, const uint32_t* blocks, int count, uint8_t* dst, int pitch) {
        int i = 0;
        for (; i + 2 <= count; i += 2) {
            const uint8_t* a = vm + size_t{blocks[i]} * 256;
            const uint8_t* b = vm + size_t{blocks[i + 1]} * 256;
            uint8_t* d = dst + i * rowBytes;
            unpackColumnPair<0>(a, b, d, pitch);
            unpackColumnPair<1>(a + 64, b + 64, d + rows * pitch, pitch);
            unpackColumnPair<0>(a + 128, b + 128, d + 2 * rows * pitch, pitch);
            unpackColumnPair<1>(a + 192, b + 192, d + 3 * rows * pitch, pitch);
        }
        for (; i < count; ++i) {
            const uint8_t* block = vm + size_t{blocks[i]} * 256;
            uint8_t* d = dst + i * rowBytes;
            unpackColumn<Family, 0>(block, d, pitch);
            unpackColumn<Family, 1>(block + 64, d + rows * pitch, pitch);
            unpackColumn<Family, 0>(block + 128, d + 2 * rows * pitch, pitch);
            unpackColumn<Family, 1>(block + 192, d + 3 * rows * pitch, pitch);
        }
    }
    GS_AVX2 static void packColumns(uint8_t* vm, const uint32_t* blocks, int count, int column, const uint8_t* src,
                                    int pitch) {
        const size_t offset = 64 * static_cast<size_t>(column);
        if (column & 1)
            for (int i = 0; i < count; ++i)
                packColumn<Family, 1>(vm + size_t{blocks[i]} * 256 + offset, src + i * rowBytes, pitch);
        else
            for (int i = 0; i < count; ++i)
                packColumn<Family, 0>(vm + size_t{blocks[i]} * 256 + offset, src + i * rowBytes, pitch);
    }
    template <int Parity>
    GS_AVX2 __attribute__((always_inline)) static void packColumnsMaskedOf(uint8_t* vm, const uint32_t* blocks,
                                                                           int count, size_t offset, const uint8_t* src,
                                                                           int pitch, __m256i mask0, __m256i mask1) {
        for (int i = 0; i < count; ++i) {
            __m256i out[2];
            Family::template pack<Parity>(src + i * rowBytes, pitch, out);
            uint8_t* at = vm + size_t{blocks[i]} * 256 + offset;
            store(at, merge(load(at), out[0], mask0));
            store(at + 32, merge(load(at + 32), out[1], mask1));
        }
    }
    GS_AVX2 static void packColumnsMasked(uint8_t* vm, const uint32_t* blocks, int count, int column,
                                          const uint8_t* src, int pitch, const uint8_t* mask) {
        const size_t offset = 64 * static_cast<size_t>(column);
        const __m256i mask0 = load(mask), mask1 = load(mask + 32);
        if (column & 1)
            packColumnsMaskedOf<1>(vm, blocks, count, offset, src, pitch, mask0, mask1);
        else
            packColumnsMaskedOf<0>(vm, blocks, count, offset, src, pitch, mask0, mask1);
    }
    GS_AVX2 static void unpackColumns(const uint8_t* vm, const uint32_t* blocks, int count, int column, uint8_t* dst,
                                      int pitch) {
        const size_t offset = 64 * static_cast<size_t>(column);
        if (column & 1)
            for (int i = 0; i < count; ++i)
                unpackColumn<Family, 1>(vm + size_t{blocks[i]} * 256 + offset, dst + i * rowBytes, pitch);
        else
            for (int i = 0; i < count; ++i)
                unpackColumn<Family, 0>(vm + size_t{blocks[i]} * 256 + offset, dst + i * rowBytes, pitch);
    }
    GS_AVX2 static void packBlockMasked(uint8_t* block, const uint8_t* src, int pitch, const uint8_t* mask) {
        for (int c = 0; c < 4; ++c) {
            __m256i out[2];
            if (c & 1)
                Family::template pack<1>(src + c * rows * pitch, pitch, out);
            else
                Family::template pack<0>(src + c * rows * pitch, pitch, out);
            for (int h = 0; h < 2; ++h) {
                uint8_t* at = block + 64 * c + 32 * h;
                store(at, merge(load(at), out[h], load(mask + 64 * c + 32 * h)));
            }
        }
    }
    GS_AVX2 static void unpackBlockMasked(const uint8_t* block, uint8_t* dst, int pitch, const uint8_t* rowMask) {
        unpackColumnTo<Family, 0, true>(block, dst, pitch, rowMask);
        unpackColumnTo<Family, 1, true>(block + 64, dst + rows * pitch, pitch, rowMask);
        unpackColumnTo<Family, 0, true>(block + 128, dst + 2 * rows * pitch, pitch, rowMask);
        unpackColumnTo<Family, 1, true>(block + 192, dst + 3 * rows * pitch, pitch, rowMask);
    }
};
using Rows32 = FamilyRows<GSColumnFamily::Bits32, Column32>;
using Rows16 = FamilyRows<GSColumnFamily::Bits16, Column16>;
using Rows8 = FamilyRows<GSColumnFamily::Bits8, Column8>;
using Rows4 = FamilyRows<GSColumnFamily::Bits4, Column4>;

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
    {{&packColumn<Column32, 0>, &packColumn<Column32, 1>},
     {&packColumn<Column16, 0>, &packColumn<Column16, 1>},
     {&packColumn<Column8, 0>, &packColumn<Column8, 1>},
     {&packColumn<Column4, 0>, &packColumn<Column4, 1>}},
    {{&unpackColumn<Column32, 0>, &unpackColumn<Column32, 1>},
     {&unpackColumn<Column16, 0>, &unpackColumn<Column16, 1>},
     {&unpackColumn<Column8, 0>, &unpackColumn<Column8, 1>},
     {&unpackColumn<Column4, 0>, &unpackColumn<Column4, 1>}},
    {&Rows32::packBlocks, &Rows16::packBlocks, &Rows8::packBlocks, &Rows4::packBlocks},
    {&Rows32::unpackBlocks, &Rows16::unpackBlocks, &Rows8::unpackBlocks, &Rows4::unpackBlocks},
    {&Rows32::packColumns, &Rows16::packColumns, &Rows8::packColumns, &Rows4::packColumns},
    {&Rows32::unpackColumns, &Rows16::unpackColumns, &Rows8::unpackColumns, &Rows4::unpackColumns},
    {&Rows32::packBlockMasked, &Rows16::packBlockMasked, &Rows8::packBlockMasked, &Rows4::packBlockMasked},
    {&Rows32::unpackBlockMasked, &Rows16::unpackBlockMasked, &Rows8::unpackBlockMasked, &Rows4::unpackBlockMasked},
    {&Rows32::packColumnsMasked, &Rows16::packColumnsMasked, &Rows8::packColumnsMasked, &Rows4::packColumnsMasked},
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
    return &kAvx2;
}
