// The AVX2 span writers: PSMCT32 and PSMCT24 frames over PSMZ32 and PSMZ24 depth buffers, eight pixels of one
// block row at a time. They leave memory as the scalar span writers do. A run they cannot take in groups (a
// tracked band job that logs its writes, a frame and depth buffer sharing a 64-byte piece, columns out of order
// or too far apart) goes to the scalar writer. Also the triangle row kernels: the weights, attributes and texel
// positions of eight columns at a time, and untextured rows taken from the weights to the pixels without a run.
//
// In both arrangements the eight pixels of a block row whose first column is a multiple of 8 lie in one aligned
// 64-byte piece of the block, at words {0, 1, 4, 5, 8, 9, 12, 13}, two words further for an odd row; the piece's
// other words hold the neighbouring row, which the same band job draws. A group all of whose pixels are written
// stores them as four pixel pairs; otherwise the two halves of its piece are loaded, the new pixels blended in
// and the halves stored back whole.

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "runtime/gscpu/GSCpuFloat.h"
#include "runtime/gscpu/GSCpuPixel.h"
#include "runtime/gscpu/GSCpuTexture.h"

#define CORVANE_AVX2 __attribute__((target("avx2")))

namespace {

constexpr uint32_t kMaxGroups = kSpanPixels;

enum : uint32_t { kAlphaNever, kAlphaAlways, kAlphaLess, kAlphaLequal, kAlphaEqual, kAlphaGequal, kAlphaGreater };
enum : uint32_t { kDepthNever = 0, kDepthAlways = 1, kDepthGequal = 2 };

// The pixels of a run sorted into 8-column groups. A group the run fills whole reads its lanes from the run;
// any other copies them, and its lanes without a pixel are left as they are.
struct SpanGroups {
    struct Group {
        uint32_t column;  // first column of the group
        uint32_t mask;    // bit k: column + k holds a pixel inside the scissor rectangle
        const uint32_t* colour;
        const uint32_t* depth;
        const uint8_t* fog;
    };
    uint32_t count = 0;
    Group group[kMaxGroups];
    uint32_t colour[kMaxGroups][8];
    uint32_t depth[kMaxGroups][8];
    uint8_t fog[kMaxGroups][8];

    // A group of copied lanes.
    Group& copied(uint32_t column) {
        const uint32_t k = count++;
        group[k] = {column, 0, colour[k], depth[k], fog[k]};
        return group[k];
    }
    void copy(Group& g, const PixelRun& run, uint32_t i, uint32_t lane) {
        const size_t k = static_cast<size_t>(&g - group);
        colour[k][lane] = run.colour[i];
        depth[k][lane] = run.depth[i];
        fog[k][lane] = run.fog[i];
        g.mask |= 1u << lane;
    }
};

// Whether x[i] == first + i for i in 0..n-1, eight columns at a time.
CORVANE_AVX2 bool columnsConsecutive(const int32_t* x, uint32_t n, int32_t first) {
    const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i expected = _mm256_add_epi32(_mm256_set1_epi32(first + static_cast<int32_t>(i)), step);
        const __m256i got = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(got, expected)) != -1) return false;
    }
    for (; i < n; ++i)
        if (x[i] != first + static_cast<int32_t>(i)) return false;
    return true;
}

// False when the run's columns do not increase or span 2048 columns or more.
CORVANE_AVX2 bool collectGroups(const PixelPipeState& s, const PixelRun& run, uint32_t n, SpanGroups& g) {
    if (n == 0) return true;
    const int32_t first = run.x[0], last = run.x[n - 1];
    if (last - static_cast<int64_t>(first) >= 2048) return false;
    const bool consecutive = last - static_cast<int64_t>(first) == n - 1 && columnsConsecutive(run.x, n, first);
    if (consecutive) {
        const int32_t lo = std::max(first, s.scax0), hi = std::min(last, s.scax1);
        for (int32_t column = lo & ~7; column <= hi; column += 8) {
            const int32_t from = std::max(column, lo), to = std::min(column + 7, hi);
            const uint32_t i = static_cast<uint32_t>(from - first);
            if (from == column && to == column + 7) {
                g.group[g.count++] = {static_cast<uint32_t>(column), 0xFF, run.colour + i, run.depth + i, run.fog + i};
                continue;
            }
            SpanGroups::Group& group = g.copied(static_cast<uint32_t>(column));
            for (int32_t x = from; x <= to; ++x)
                g.copy(group, run, static_cast<uint32_t>(x - first), static_cast<uint32_t>(x - column));
        }
        return true;
    }
    int32_t previous = INT32_MIN, current = -1;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t x = run.x[i];
        if (x <= previous) return false;
        previous = x;
        if (x < s.scax0 || x > s.scax1) continue;
        if ((x >> 3) != current) {
            current = x >> 3;
            g.copied(static_cast<uint32_t>(x) & ~7u);
        }
        g.copy(g.group[g.count - 1], run, i, static_cast<uint32_t>(x) & 7);
    }
    return true;
}

CORVANE_AVX2 inline __m256i ones() {
    return _mm256_set1_epi32(-1);
}

CORVANE_AVX2 inline __m256i notOf(__m256i v) {
    return _mm256_xor_si256(v, ones());
}

// Unsigned a > b.
CORVANE_AVX2 inline __m256i greaterUnsigned(__m256i a, __m256i b) {
    const __m256i sign = _mm256_set1_epi32(INT32_MIN);
    return _mm256_cmpgt_epi32(_mm256_xor_si256(a, sign), _mm256_xor_si256(b, sign));
}

CORVANE_AVX2 inline __m256i channel(__m256i c, int shift) {
    return _mm256_and_si256(_mm256_srli_epi32(c, shift), _mm256_set1_epi32(0xFF));
}

// Each term truncates separately, as the scalar fog does; every product fits 16 bits.
CORVANE_AVX2 inline __attribute__((always_inline)) __m256i applyFog(const PixelPipeState& s, __m256i c, __m256i f) {
    const __m256i g = _mm256_sub_epi32(_mm256_set1_epi32(255), f);
    const uint32_t fc[3] = {s.fcr, s.fcg, s.fcb};
    __m256i out = _mm256_and_si256(c, _mm256_set1_epi32(static_cast<int>(0xFF00'0000u)));
    for (int k = 0; k < 3; ++k) {
        const __m256i fogTerm = _mm256_srli_epi32(_mm256_mullo_epi16(_mm256_set1_epi32(static_cast<int>(fc[k])), g), 8);
        const __m256i colourTerm = _mm256_srli_epi32(_mm256_mullo_epi16(channel(c, 8 * k), f), 8);
        out = _mm256_or_si256(out, _mm256_slli_epi32(_mm256_add_epi32(fogTerm, colourTerm), 8 * k));
    }
    return out;
}

CORVANE_AVX2 inline __attribute__((always_inline)) __m256i alphaPasses(const PixelPipeState& s, __m256i as) {
    if (!s.ate) return ones();
    const __m256i ref = _mm256_set1_epi32(static_cast<int>(s.aref));
    switch (s.atst) {
        case kAlphaNever:
            return _mm256_setzero_si256();
        case kAlphaAlways:
            return ones();
        case kAlphaLess:
            return _mm256_cmpgt_epi32(ref, as);
        case kAlphaLequal:
            return notOf(_mm256_cmpgt_epi32(as, ref));
        case kAlphaEqual:
            return _mm256_cmpeq_epi32(as, ref);
        case kAlphaGequal:
            return notOf(_mm256_cmpgt_epi32(ref, as));
        case kAlphaGreater:
            return _mm256_cmpgt_epi32(as, ref);
        default:
            return notOf(_mm256_cmpeq_epi32(as, ref));
    }
}

CORVANE_AVX2 inline __m256i blendSelect(uint32_t sel, __m256i cs, __m256i cd) {
    return sel == 0 ? cs : sel == 1 ? cd : _mm256_setzero_si256();
}

// Blend, alpha forcing, mask and the RGB_ONLY alpha keep, as the scalar shade does.
CORVANE_AVX2 inline __attribute__((always_inline)) __m256i shade(const PixelPipeState& s, __m256i cs, __m256i cd, __m256i keep) {
    __m256i out = cs;
    if (s.abe) {
        const __m256i as = _mm256_srli_epi32(cs, 24);
        const __m256i on = s.pabe ? _mm256_cmpgt_epi32(as, _mm256_set1_epi32(0x7F)) : ones();
        const __m256i c = s.blendC == 0   ? as
                          : s.blendC == 1 ? _mm256_srli_epi32(cd, 24)
                                          : _mm256_set1_epi32(static_cast<int>(s.fix));
        __m256i blended = _mm256_slli_epi32(as, 24);
        for (int k = 0; k < 3; ++k) {
            const __m256i src = channel(cs, 8 * k), dst = channel(cd, 8 * k);
            const __m256i a = blendSelect(s.blendA, src, dst), b = blendSelect(s.blendB, src, dst);
            const __m256i d = blendSelect(s.blendD, src, dst);
            __m256i v = _mm256_add_epi32(d, _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(a, b), c), 7));
            v = _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
            blended = _mm256_or_si256(blended, _mm256_slli_epi32(v, 8 * k));
        }
        out = _mm256_blendv_epi8(out, blended, on);
    }
    if (s.frameAlphaForced) out = _mm256_or_si256(out, _mm256_andnot_si256(keep, _mm256_set1_epi32(INT32_MIN)));
    const __m256i fbmsk = _mm256_set1_epi32(static_cast<int>(s.fbmsk));
    out = _mm256_or_si256(_mm256_andnot_si256(fbmsk, out), _mm256_and_si256(cd, fbmsk));
    const __m256i low24 = _mm256_set1_epi32(0xFF'FFFF);
    const __m256i kept = _mm256_or_si256(_mm256_and_si256(out, low24), _mm256_andnot_si256(low24, cd));
    return _mm256_blendv_epi8(out, kept, keep);
}

// shade for the blend (Cs - Cd) * As >> 7 + Cd alone (no alpha forcing, no frame mask, no alpha keep).
CORVANE_AVX2 inline __attribute__((always_inline)) __m256i shadeAlphaBlend(const PixelPipeState& s, __m256i cs,
                                                                           __m256i cd) {
    const __m256i as = _mm256_srli_epi32(cs, 24);
    __m256i blended = _mm256_slli_epi32(as, 24);
    for (int k = 0; k < 3; ++k) {
        const __m256i src = channel(cs, 8 * k), dst = channel(cd, 8 * k);
        __m256i v = _mm256_add_epi32(dst, _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(src, dst), as), 7));
        v = _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
        blended = _mm256_or_si256(blended, _mm256_slli_epi32(v, 8 * k));
    }
    return s.pabe ? _mm256_blendv_epi8(cs, blended, _mm256_cmpgt_epi32(as, _mm256_set1_epi32(0x7F))) : blended;
}

// A group's 64-byte piece: its two halves, and the pixel lanes gathered from them.
struct Piece {
    __m256i low, high;
};

CORVANE_AVX2 inline Piece loadPiece(const uint8_t* p) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
}

// Lanes 0-3 from the low half and 4-7 from the high half, at word positions {0, 1, 4, 5} (+2 for odd rows).
CORVANE_AVX2 inline __m256i gatherLanes(const Piece& piece, __m256i pick) {
    return _mm256_blend_epi32(_mm256_permutevar8x32_epi32(piece.low, pick),
                              _mm256_permutevar8x32_epi32(piece.high, pick), 0xF0);
}

// Lanes 0-7 into their words of a piece whose words the group fills whole: the four pixel pairs, no load.
CORVANE_AVX2 inline void storePairs(uint8_t* piece, uint32_t odd, __m256i values) {
    uint8_t* p = piece + 8 * odd;
    const __m128i low = _mm256_castsi256_si128(values), high = _mm256_extracti128_si256(values, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), low);
    _mm_storeh_pd(reinterpret_cast<double*>(p + 16), _mm_castsi128_pd(low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 32), high);
    _mm_storeh_pd(reinterpret_cast<double*>(p + 48), _mm_castsi128_pd(high));
}

// The piece with lanes `values` stored where `write` is set.
CORVANE_AVX2 inline void storeLanes(uint8_t* p, const Piece& piece, __m256i values, __m256i write, __m256i placeLow,
                                    __m256i placeHigh, __m256i slots) {
    const __m256i writeLow = _mm256_and_si256(_mm256_permutevar8x32_epi32(write, placeLow), slots);
    const __m256i writeHigh = _mm256_and_si256(_mm256_permutevar8x32_epi32(write, placeHigh), slots);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        _mm256_blendv_epi8(piece.low, _mm256_permutevar8x32_epi32(values, placeLow), writeLow));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32),
                        _mm256_blendv_epi8(piece.high, _mm256_permutevar8x32_epi32(values, placeHigh), writeHigh));
}

// The lanes of a group of eight columns of one row in its 64-byte piece: gathered from the piece's two halves and
// placed back into them.
struct PieceLanes {
    static constexpr bool kStoresAlways = false;
    uint8_t* p;
    uint32_t odd;
    __m256i pick, placeLow, placeHigh, slots;
    Piece piece{};

    CORVANE_AVX2 inline __attribute__((always_inline)) __m256i load() {
        piece = loadPiece(p);
        return gatherLanes(piece, pick);
    }
    // `values` where `write` is set (bits: the same lanes as a mask); `loaded` when load() ran.
    CORVANE_AVX2 inline __attribute__((always_inline)) void store(__m256i values, __m256i write, uint32_t bits,
                                                                  bool loaded) {
        if (bits == 0xFF) {
            storePairs(p, odd, values);
            return;
        }
        if (!loaded) piece = loadPiece(p);
        storeLanes(p, piece, values, write, placeLow, placeHigh, slots);
    }
};

// The lanes of a tile of four columns by two rows (an even row and the next): one half of a 64-byte piece, whose
// words hold columns 0, 1 of both rows, then columns 2, 3 of both, so the lanes are the words as they lie.
// Branchless: a small primitive's tiles are full, partial or empty in no pattern a branch predicts, so each tile
// is stored whole with its unwritten lanes as they were; a sprite's tiles are mostly full, and a full tile is
// stored without a load.
template <bool Branchless>
struct TileLanes {
    static constexpr bool kStoresAlways = Branchless;
    uint8_t* p;
    __m256i word = _mm256_setzero_si256();

    CORVANE_AVX2 inline __attribute__((always_inline)) __m256i load() {
        word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return word;
    }
    CORVANE_AVX2 inline __attribute__((always_inline)) void store(__m256i values, __m256i write, uint32_t bits,
                                                                  bool loaded) {
        if (Branchless || bits != 0xFF) {
            if (!loaded) load();
            values = _mm256_blendv_epi8(word, values, write);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), values);
    }
};

// Column and row of each lane of a tile, from the tile's first column and its even row.
inline constexpr int32_t kTileColumn[8] = {0, 1, 0, 1, 2, 3, 2, 3};
inline constexpr int32_t kTileRow[8] = {0, 0, 1, 1, 0, 0, 1, 1};

// The pipeline stages a primitive's state uses. Plain leaves out fog, the alpha and destination alpha tests,
// blending, alpha forcing and the frame mask: its colour is stored as it comes. AlphaBlend is Plain with the blend
// (Cs - Cd) * As + Cd. All takes every stage as the state asks.
enum class Stages : uint8_t { All, Plain, AlphaBlend };

inline Stages StagesOf(const PixelPipeState& s) {
    if (s.fge || s.ate || s.dateUsable || s.fbmsk != 0 || s.frameAlphaForced) return Stages::All;
    if (!s.abe) return Stages::Plain;
    const bool alphaBlend = s.blendA == 0 && s.blendB == 1 && s.blendC == 0 && s.blendD == 1;
    return alphaBlend ? Stages::AlphaBlend : Stages::All;
}

// Runs fn.template operator()<St>() with the stages the primitive's state uses.
template <typename Fn>
auto withStagesOf(const PixelPipeState& s, Fn&& fn) {
    switch (StagesOf(s)) {
        case Stages::Plain:
            return fn.template operator()<Stages::Plain>();
        case Stages::AlphaBlend:
            return fn.template operator()<Stages::AlphaBlend>();
        default:
            return fn.template operator()<Stages::All>();
    }
}

// Runs fn.template operator()<Frame24, Depth24>() with the primitive's frame and depth formats: PSMCT32 or
// PSMCT24, PSMZ32 or PSMZ24, those the row writers take.
template <typename Fn>
auto withFormatsOf(const PixelPipeState& s, Fn&& fn) {
    if (s.framePsm == kPsmCt32) {
        if (s.depthPsm == kPsmZ32) return fn.template operator()<false, false>();
        return fn.template operator()<false, true>();
    }
    if (s.depthPsm == kPsmZ32) return fn.template operator()<true, false>();
    return fn.template operator()<true, true>();
}

// What writing the groups of one row takes: the row's addresses, the lane shuffles of its parity and what the
// primitive's state makes the writer read.
template <bool Frame24, bool Depth24>
struct GroupWriter {
    CORVANE_AVX2 GroupWriter(const PixelPipeState& state, uint32_t y)
        : s(state),
          memory(state.memory),
          ztst(state.ztst),
          zmsk(state.zmsk),
          frameRow(state.frameBase, state.frameWidth, y),
          depthRow(state.depthBase, state.frameWidth, y),
          odd(y & 1),
          pick(odd ? _mm256_setr_epi32(2, 3, 6, 7, 2, 3, 6, 7) : _mm256_setr_epi32(0, 1, 4, 5, 0, 1, 4, 5)),
          placeLow(odd ? _mm256_setr_epi32(0, 0, 0, 1, 0, 0, 2, 3) : _mm256_setr_epi32(0, 1, 0, 0, 2, 3, 0, 0)),
          placeHigh(odd ? _mm256_setr_epi32(4, 4, 4, 5, 4, 4, 6, 7) : _mm256_setr_epi32(4, 5, 4, 4, 6, 7, 4, 4)),
          slots(odd ? _mm256_setr_epi32(0, 0, -1, -1, 0, 0, -1, -1) : _mm256_setr_epi32(-1, -1, 0, 0, -1, -1, 0, 0)),
          date(!Frame24 && state.dateUsable),
          // Whether the stored pixels take part before the stores: destination colour or alpha, kept bits, the
          // top byte of a 24-bit word, the depth test.
          frameRead(Frame24 || date || state.fbmsk != 0 || state.abe ||
                    (state.ate && state.afail == kAlphaFailRgbOnly)),
          depthRead(Depth24 || state.ztst != kDepthAlways) {}

    // The aligned 64-byte pieces holding the group of eight columns that starts at `column`.
    uint32_t framePiece(uint32_t column) const { return frameRow.byteAddress(column) - 8 * odd; }
    uint32_t depthPiece(uint32_t column) const { return depthRow.byteAddress(column) - 8 * odd; }

    // One group: lane k is column + k, present where bit k of `mask` is set, with its colour (texture function
    // applied, fog not yet), depth and fog coefficient. Returns the pixels written.
    template <Stages St = Stages::All>
    CORVANE_AVX2 inline __attribute__((always_inline)) uint32_t write(uint32_t framePieceAddress,
                                                                      uint32_t depthPieceAddress, uint32_t mask,
                                                                      __m256i cs, __m256i depth, __m256i fog) const {
        PieceLanes frame{memory + framePieceAddress, odd, pick, placeLow, placeHigh, slots};
        PieceLanes depthBuffer{memory + depthPieceAddress, odd, pick, placeLow, placeHigh, slots};
        return writeLanes<St>(frame, depthBuffer, mask, cs, depth, fog);
    }

    // One group through the Plain stages of a PSMCT32 frame whose depth buffer is neither tested nor written: the
    // colours of the lanes in `mask` stored as they come. Returns the pixels written.
    CORVANE_AVX2 inline __attribute__((always_inline)) uint32_t storeColours(uint32_t framePieceAddress, uint32_t mask,
                                                                             __m256i cs) const {
        const __m256i laneBits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i present =
            _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(mask)), laneBits), laneBits);
        PieceLanes frame{memory + framePieceAddress, odd, pick, placeLow, placeHigh, slots};
        frame.store(cs, present, mask, false);
        return static_cast<uint32_t>(std::popcount(mask));
    }

    // One tile of this (even) row and the next, starting at `column` (a multiple of 4), its lanes as kTileColumn
    // and kTileRow place them.
    template <Stages St, bool Branchless>
    CORVANE_AVX2 inline __attribute__((always_inline)) uint32_t writeTile(uint32_t column, uint32_t mask, __m256i cs,
                                                                          __m256i depth, __m256i fog) const {
        TileLanes<Branchless> frame{memory + frameRow.byteAddress(column)};
        TileLanes<Branchless> depthBuffer{memory + depthRow.byteAddress(column)};
        return writeLanes<St>(frame, depthBuffer, mask, cs, depth, fog);
    }

    // The pipeline on eight lanes, present where bit k of `mask` is set, read from and stored to their places in
    // the frame and depth buffers, through the stages St (of StagesOf the state).
    template <Stages St, typename Lanes>
    CORVANE_AVX2 inline __attribute__((always_inline)) uint32_t writeLanes(Lanes& frame, Lanes& depthBuffer,
                                                                           uint32_t mask, __m256i cs, __m256i depth,
                                                                           __m256i fog) const {
        const __m256i laneBits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i low24 = _mm256_set1_epi32(0xFF'FFFF);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i present =
            _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(mask)), laneBits), laneBits);
        constexpr bool kAll = St == Stages::All;
        if (kAll && s.fge) cs = applyFog(s, cs, fog);
        const __m256i pass = kAll ? alphaPasses(s, _mm256_srli_epi32(cs, 24)) : ones();
        __m256i frameWrites = pass, depthWrites = pass, keep = zero;
        switch (kAll ? s.afail : kAlphaFailKeep) {
            case kAlphaFailFrameOnly:
                frameWrites = ones();
                break;
            case kAlphaFailDepthOnly:
                depthWrites = ones();
                break;
            case kAlphaFailRgbOnly:
                frameWrites = ones();
                if (!Frame24) keep = notOf(pass);
                break;
            default:
                break;
        }
        __m256i live = _mm256_and_si256(present, _mm256_or_si256(frameWrites, depthWrites));
        if (!Lanes::kStoresAlways && _mm256_testz_si256(live, live)) return 0;

        __m256i frameWord = zero, cd = zero;
        const bool frameLoaded = St == Stages::Plain ? Frame24 : frameRead;
        if (frameLoaded) {
            frameWord = frame.load();
            cd =
                Frame24 ? _mm256_or_si256(_mm256_and_si256(frameWord, low24), _mm256_set1_epi32(INT32_MIN)) : frameWord;
            if (kAll && date)
                live = _mm256_and_si256(
                    live, _mm256_cmpeq_epi32(_mm256_srli_epi32(frameWord, 31), _mm256_set1_epi32(static_cast<int>(s.datm))));
        }

        __m256i depthWord = zero;
        if (depthRead) depthWord = depthBuffer.load();
        if (ztst != kDepthAlways) {
            const __m256i stored = Depth24 ? _mm256_and_si256(depthWord, low24) : depthWord;
            live = _mm256_and_si256(
                live, ztst == kDepthGequal ? notOf(greaterUnsigned(stored, depth)) : greaterUnsigned(depth, stored));
        }
        const __m256i frameWrite = _mm256_and_si256(live, frameWrites);
        const __m256i depthWrite = zmsk ? zero : _mm256_and_si256(live, depthWrites);
        const uint32_t frameBits = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(frameWrite)));
        const uint32_t depthBits = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(depthWrite)));

        if (Lanes::kStoresAlways || frameBits != 0) {
            __m256i out = St == Stages::Plain        ? cs
                          : St == Stages::AlphaBlend ? shadeAlphaBlend(s, cs, cd)
                                                     : shade(s, cs, cd, keep);
            if (Frame24) out = _mm256_or_si256(_mm256_andnot_si256(low24, frameWord), _mm256_and_si256(out, low24));
            frame.store(out, frameWrite, frameBits, frameLoaded);
        }
        if (Lanes::kStoresAlways ? !zmsk : depthBits != 0) {
            const __m256i value =
                Depth24 ? _mm256_or_si256(_mm256_andnot_si256(low24, depthWord), _mm256_and_si256(depth, low24))
                        : depth;
            depthBuffer.store(value, depthWrite, depthBits, depthRead);
        }
        return static_cast<uint32_t>(std::popcount(frameBits | depthBits));
    }

    const PixelPipeState& s;
    // Held here so that the stores through `memory` make no reload of them.
    uint8_t* const memory;
    const uint32_t ztst;
    const bool zmsk;
    const GsRowAddresses<GsLayout::T32> frameRow;
    const GsRowAddresses<GsLayout::Z32> depthRow;
    const uint32_t odd;
    const __m256i pick, placeLow, placeHigh, slots;
    const bool date, frameRead, depthRead;
};

// A run's groups, their pieces at the given addresses, through the stages St.
template <Stages St, typename Writer>
CORVANE_AVX2 uint32_t writeGroups(const Writer& writer, const SpanGroups& g, const uint32_t* framePiece,
                                  const uint32_t* depthPiece) {
    uint32_t written = 0;
    for (uint32_t k = 0; k < g.count; ++k) {
        const SpanGroups::Group& lanes = g.group[k];
        const __m256i cs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.colour));
        const __m256i depth = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.depth));
        const __m256i fog = St == Stages::All && writer.s.fge
                                ? _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lanes.fog)))
                                : _mm256_setzero_si256();
        written += writer.template write<St>(framePiece[k], depthPiece[k], lanes.mask, cs, depth, fog);
    }
    return written;
}

template <bool Frame24, bool Depth24>
CORVANE_AVX2 uint32_t writeSpanAvx2(const PixelPipeState& s, const PixelRun& run) {
    if (s.log != nullptr) return SelectSpanWriter(s.framePsm, s.depthPsm, SpanIsa::Scalar)(s, run);
    const uint32_t n = run.count <= kSpanPixels ? run.count : kSpanPixels;
    const int32_t y = run.y;
    if (y < s.scay0 || y > s.scay1 || s.ztst == kDepthNever) return 0;
    SpanGroups g;
    if (!collectGroups(s, run, n, g)) return SelectSpanWriter(s.framePsm, s.depthPsm, SpanIsa::Scalar)(s, run);
    if (g.count == 0) return 0;

    const GroupWriter<Frame24, Depth24> writer(s, static_cast<uint32_t>(y));
    const bool depthTouched = s.ztst != kDepthAlways || !s.zmsk;
    uint32_t framePiece[kMaxGroups], depthPiece[kMaxGroups];
    for (uint32_t k = 0; k < g.count; ++k) {
        framePiece[k] = writer.framePiece(g.group[k].column);
        depthPiece[k] = writer.depthPiece(g.group[k].column);
    }
    // The run's pieces are fetched together rather than one group after another.
    for (uint32_t k = 0; k < g.count; ++k) {
        _mm_prefetch(reinterpret_cast<const char*>(s.memory + framePiece[k]), _MM_HINT_T0);
        if (depthTouched) _mm_prefetch(reinterpret_cast<const char*>(s.memory + depthPiece[k]), _MM_HINT_T0);
    }
    // A depth piece that is also a frame piece would see the other buffer's stores in another order.
    if (depthTouched)
        for (uint32_t a = 0; a < g.count; ++a)
            for (uint32_t b = 0; b < g.count; ++b)
                if (framePiece[a] == depthPiece[b])
                    return SelectSpanWriter(s.framePsm, s.depthPsm, SpanIsa::Scalar)(s, run);

    return withStagesOf(s, [&]<Stages St>() { return writeGroups<St>(writer, g, framePiece, depthPiece); });
}

// ---- Triangle rows ----

#define CORVANE_AVX2_FMA __attribute__((target("avx2,fma")))

// For each 8-bit lane mask, the indices of its set lanes in increasing order (the rest 0).
constexpr auto kPackLanes = [] {
    std::array<std::array<uint8_t, 8>, 256> table{};
    for (uint32_t mask = 0; mask < 256; ++mask) {
        uint32_t k = 0;
        for (uint8_t lane = 0; lane < 8; ++lane)
            if (mask & (1u << lane)) table[mask][k++] = lane;
    }
    return table;
}();

// Eight consecutive columns of one triangle row, rounding every step as the scalar walker does.
struct TriangleLanes {
    __m256 b0, b1, b2;
    uint32_t inside;  // bit k: column + k lies inside
};

// An untextured triangle's vertex channels, fog coefficients and depths in every lane, taken once for all of its
// rows.
struct TrianglePlanes {
    CORVANE_AVX2 explicit TrianglePlanes(const TriangleRowKernel& t) {
        for (int i = 0; i < 3; ++i) {
            for (int ch = 0; ch < 4; ++ch) channel[ch][i] = _mm256_set1_ps(t.channel[i][ch]);
            fog[i] = _mm256_set1_ps(t.fog[i]);
            z[i] = _mm256_set1_pd(t.z[i]);
        }
    }
    __m256 channel[4][3], fog[3];
    __m256d z[3];
};

// The row's terms in every lane: eight consecutive columns of one row, or the lanes of a tile of two rows, each
// lane with its row's terms. With planes, the vertex values are read from them instead of the kernel.
struct TriangleRowTerms {
    CORVANE_AVX2_FMA TriangleRowTerms(const TriangleRowKernel& t, float row0, float row1)
        : TriangleRowTerms(t, _mm256_set1_ps(row0), _mm256_set1_ps(row1)) {}
    CORVANE_AVX2_FMA TriangleRowTerms(const TriangleRowKernel& t, __m256 row0, __m256 row1,
                                      const TrianglePlanes* vertexPlanes = nullptr)
        : kernel(t),
          planes(vertexPlanes),
          slope0(_mm256_set1_ps(t.slope0)),
          slope1(_mm256_set1_ps(t.slope1)),
          r0(row0),
          r1(row1),
          // The edge terms of a triangle wound the other way are negated before the scaling: the sign goes with
          // k instead, which gives the same products.
          k(_mm256_set1_ps(t.negative ? -t.k : t.k)) {}

    // Columns column..column + 7.
    CORVANE_AVX2_FMA inline __attribute__((always_inline)) TriangleLanes lanes(int32_t column) const {
        return lanesAt(_mm256_add_epi32(_mm256_set1_epi32(column), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    }
    // Column x[k] in lane k.
    CORVANE_AVX2_FMA inline __attribute__((always_inline)) TriangleLanes lanesAt(__m256i x) const {
        return lanesFrom(columnOffsets(x, kernel.x2));
    }
    // Each lane's pixel centre less x2: the same for every row, so a caller may keep it for a column's tiles.
    CORVANE_AVX2_FMA static inline __attribute__((always_inline)) __m256 columnOffsets(__m256i x, float x2) {
        return _mm256_sub_ps(_mm256_add_ps(_mm256_cvtepi32_ps(x), _mm256_set1_ps(0.5f)), _mm256_set1_ps(x2));
    }
    // The lanes whose columnOffsets are d.
    CORVANE_AVX2_FMA inline __attribute__((always_inline)) TriangleLanes lanesFrom(__m256 d) const {
        const __m256 e0 = _mm256_fmadd_ps(d, slope0, r0), e1 = _mm256_fmadd_ps(d, slope1, r1);
        TriangleLanes l;
        l.b0 = _mm256_mul_ps(e0, k);
        l.b1 = _mm256_mul_ps(e1, k);
        l.b2 = _mm256_sub_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), l.b0), l.b1);
        const __m256 margin = _mm256_set1_ps(-1e-4f);
        const __m256 inside = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(l.b0, margin, _CMP_GE_OQ), _mm256_cmp_ps(l.b1, margin, _CMP_GE_OQ)),
            _mm256_cmp_ps(l.b2, margin, _CMP_GE_OQ));
        l.inside = static_cast<uint32_t>(_mm256_movemask_ps(inside));
        return l;
    }

    CORVANE_AVX2_FMA inline __attribute__((always_inline)) __m256i toByte(__m256 v) const {
        return _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(v), _mm256_setzero_si256()),
                                _mm256_set1_epi32(255));
    }
    CORVANE_AVX2_FMA inline __attribute__((always_inline)) __m256 interpolate(const TriangleLanes& l,
                                                                              const float a[3]) const {
        const __m256 lanes[3] = {_mm256_set1_ps(a[0]), _mm256_set1_ps(a[1]), _mm256_set1_ps(a[2])};
        return interpolate(l, lanes);
    }
    CORVANE_AVX2_FMA inline __attribute__((always_inline)) __m256 interpolate(const TriangleLanes& l,
                                                                              const __m256 a[3]) const {
        return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(l.b2, a[2]), _mm256_mul_ps(l.b1, a[1])),
                             _mm256_mul_ps(l.b0, a[0]));
    }
    // The channels truncated, then clamped to 0..255 by the two saturating packs (to 16 bits, then to unsigned
    // bytes), which leave each 128-bit half as R0-3 G0-3 B0-3 A0-3; the shuffle gathers each pixel's bytes.
    CORVANE_AVX2_FMA inline __attribute__((always_inline)) __m256i colour(const TriangleLanes& l) const {
        if (!kernel.gouraud) return _mm256_set1_epi32(static_cast<int>(kernel.flat));
        __m256i c[4];
        for (int ch = 0; ch < 4; ++ch) {
            const float a[3] = {kernel.channel[0][ch], kernel.channel[1][ch], kernel.channel[2][ch]};
            c[ch] = _mm256_cvttps_epi32(planes != nullptr ? interpolate(l, planes->channel[ch]) : interpolate(l, a));
        }
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3]));
        const __m256i pixels =
            _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3,
                             7, 11, 15);
        return _mm256_shuffle_epi8(bytes, pixels);
    }
    CORVANE_AVX2_FMA inline __attribute__((always_inline)) __m256i fog(const TriangleLanes& l) const {
        return toByte(planes != nullptr ? interpolate(l, planes->fog) : interpolate(l, kernel.fog));
    }
    // The texel positions, as the scalar walker and the sampler compute them.
    CORVANE_AVX2_FMA inline __attribute__((always_inline)) void texelPositions(const TriangleLanes& l, __m256& u,
                                                                               __m256& v) const {
        const auto attribute = [&](int a) CORVANE_AVX2_FMA {
            const float values[3] = {kernel.texture[0][a], kernel.texture[1][a], kernel.texture[2][a]};
            return interpolate(l, values);
        };
        if (kernel.fst) {
            const auto texels = [&](__m256 c) CORVANE_AVX2_FMA {
                const __m256i wrapped = _mm256_and_si256(_mm256_cvttps_epi32(c), _mm256_set1_epi32(0xFFFF));
                return _mm256_mul_ps(_mm256_cvtepi32_ps(wrapped), _mm256_set1_ps(0.0625f));
            };
            u = texels(attribute(0));
            v = texels(attribute(1));
            return;
        }
        const __m256 q = attribute(2);
        const __m256 small =
            _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), q), _mm256_set1_ps(1e-8f), _CMP_LE_OQ);
        const __m256 divisor = _mm256_blendv_ps(q, _mm256_set1_ps(1.0f), small);
        u = _mm256_mul_ps(_mm256_div_ps(attribute(0), divisor), _mm256_set1_ps(kernel.textureWidth));
        v = _mm256_mul_ps(_mm256_div_ps(attribute(1), divisor), _mm256_set1_ps(kernel.textureHeight));
    }
    // The texel columns and rows nearest sampling takes before wrapping: the positions truncated (FST positions
    // are whole 1/16-texel values, so that is a shift).
    CORVANE_AVX2_FMA inline __attribute__((always_inline)) void nearestTexels(const TriangleLanes& l, __m256i& u,
                                                                              __m256i& v) const {
        if (kernel.fst) {
            const auto texels = [&](int a) CORVANE_AVX2_FMA {
                const float values[3] = {kernel.texture[0][a], kernel.texture[1][a], kernel.texture[2][a]};
                return _mm256_srli_epi32(
                    _mm256_and_si256(_mm256_cvttps_epi32(interpolate(l, values)), _mm256_set1_epi32(0xFFFF)), 4);
            };
            u = texels(0);
            v = texels(1);
            return;
        }
        __m256 pu, pv;
        texelPositions(l, pu, pv);
        u = _mm256_cvttps_epi32(pu);
        v = _mm256_cvttps_epi32(pv);
    }
    // The depths before truncation, lanes 0-3 and 4-7.
    CORVANE_AVX2_FMA inline __attribute__((always_inline)) void depth(const TriangleLanes& l, __m256d& low,
                                                                      __m256d& high) const {
        const __m256d z0 = planes != nullptr ? planes->z[0] : _mm256_set1_pd(kernel.z[0]);
        const __m256d z1 = planes != nullptr ? planes->z[1] : _mm256_set1_pd(kernel.z[1]);
        const __m256d z2 = planes != nullptr ? planes->z[2] : _mm256_set1_pd(kernel.z[2]);
        __m256d half[2];
        for (int h = 0; h < 2; ++h) {
            const __m128 q0 = h == 0 ? _mm256_castps256_ps128(l.b0) : _mm256_extractf128_ps(l.b0, 1);
            const __m128 q1 = h == 0 ? _mm256_castps256_ps128(l.b1) : _mm256_extractf128_ps(l.b1, 1);
            const __m128 q2 = h == 0 ? _mm256_castps256_ps128(l.b2) : _mm256_extractf128_ps(l.b2, 1);
            const __m256d sum =
                _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(q2), z2), _mm256_mul_pd(_mm256_cvtps_pd(q1), z1));
            half[h] = _mm256_add_pd(_mm256_add_pd(sum, _mm256_mul_pd(_mm256_cvtps_pd(q0), z0)), _mm256_set1_pd(0.5));
        }
        low = half[0];
        high = half[1];
    }

    const TriangleRowKernel& kernel;
    const TrianglePlanes* const planes;
    const __m256 slope0, slope1, r0, r1, k;
};

// Whether every depth of the two halves truncates to 32 signed bits in one step.
CORVANE_AVX2 inline bool depthsFit32(__m256d low, __m256d high) {
    const __m256d least = _mm256_set1_pd(-2147483648.0), bound = _mm256_set1_pd(2147483648.0);
    const __m256d fits = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(low, least, _CMP_GE_OQ), _mm256_cmp_pd(low, bound, _CMP_LT_OQ)),
        _mm256_and_pd(_mm256_cmp_pd(high, least, _CMP_GE_OQ), _mm256_cmp_pd(high, bound, _CMP_LT_OQ)));
    return _mm256_movemask_pd(fits) == 0xF;
}

// The depths of the two halves as stored: truncated to 64 bits, the low 32 kept.
CORVANE_AVX2 inline __attribute__((always_inline)) __m256i truncatedDepths(__m256d low, __m256d high) {
    if (depthsFit32(low, high)) return _mm256_set_m128i(_mm256_cvttpd_epi32(high), _mm256_cvttpd_epi32(low));
    alignas(32) double d[8];
    alignas(32) uint32_t z[8];
    _mm256_store_pd(d, low);
    _mm256_store_pd(d + 4, high);
    for (int i = 0; i < 8; ++i) z[i] = static_cast<uint32_t>(truncToInt64(d[i]));
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(z));
}

// The lanes of columns first..last of a group starting at `column`.
inline uint32_t columnMask(int32_t column, int32_t first, int32_t last) {
    const int32_t from = std::max(first - column, 0), to = std::min(last - column, 7);
    return to < from ? 0 : ((2u << to) - 1) & ~((1u << from) - 1);
}

// The lanes whose x lies in [lo, hi].
CORVANE_AVX2 inline __attribute__((always_inline)) uint32_t lanesWithin(__m256i x, __m256i lo, __m256i hi) {
    const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi32(lo, x), _mm256_cmpgt_epi32(x, hi));
    return ~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(out))) & 0xFF;
}

// WrapTexCoord in every lane.
CORVANE_AVX2 inline __m256i wrapLanes(__m256i c, const TextureSampler::Wrap& wrap) {
    const __m256i lo = _mm256_set1_epi32(static_cast<int>(wrap.min)), hi = _mm256_set1_epi32(static_cast<int>(wrap.max));
    switch (wrap.mode) {
        case kWrapRepeat:
            return _mm256_and_si256(c, _mm256_set1_epi32(static_cast<int>(wrap.size - 1)));
        case kWrapClamp:
            return _mm256_min_epi32(_mm256_max_epi32(c, _mm256_setzero_si256()),
                                    _mm256_set1_epi32(static_cast<int>(wrap.size) - 1));
        case kWrapRegionClamp:
            return _mm256_min_epi32(_mm256_max_epi32(c, lo), hi);
        default:
            return _mm256_or_si256(_mm256_and_si256(c, lo), hi);
    }
}

// WrapTexCoord of one axis in every lane without a branch: min(max((c & keep) | set, least), most). A mode that
// does not clamp has the widest bounds, one that does not mask keeps every bit and sets none.
struct WrapSteps {
    CORVANE_AVX2 explicit WrapSteps(const TextureSampler::Wrap& wrap) {
        int32_t k = -1, st = 0, lo = INT32_MIN, hi = INT32_MAX;
        switch (wrap.mode) {
            case kWrapRepeat:
                k = static_cast<int32_t>(wrap.size - 1);
                break;
            case kWrapClamp:
                lo = 0;
                hi = static_cast<int32_t>(wrap.size) - 1;
                break;
            case kWrapRegionClamp:
                lo = static_cast<int32_t>(wrap.min);
                hi = static_cast<int32_t>(wrap.max);
                break;
            default:
                k = static_cast<int32_t>(wrap.min);
                st = static_cast<int32_t>(wrap.max);
                break;
        }
        keep = _mm256_set1_epi32(k);
        set = _mm256_set1_epi32(st);
        least = _mm256_set1_epi32(lo);
        most = _mm256_set1_epi32(hi);
    }
    CORVANE_AVX2 inline __attribute__((always_inline)) __m256i operator()(__m256i c) const {
        return _mm256_min_epi32(_mm256_max_epi32(_mm256_or_si256(_mm256_and_si256(c, keep), set), least), most);
    }
    __m256i keep, set, least, most;
};

// The lanes' nearest texel columns and rows, wrapped, at u[0..7] and v[0..7] (32-byte aligned): what a lane
// fetch reads.
CORVANE_AVX2_FMA inline __attribute__((always_inline)) void storeNearestTexels(const TriangleRowTerms& terms,
                                                                               const TriangleLanes& l,
                                                                               const WrapSteps& wrapU,
                                                                               const WrapSteps& wrapV, int32_t* u,
                                                                               int32_t* v) {
    __m256i nu, nv;
    terms.nearestTexels(l, nu, nv);
    _mm256_store_si256(reinterpret_cast<__m256i*>(u), wrapU(nu));
    _mm256_store_si256(reinterpret_cast<__m256i*>(v), wrapV(nv));
}

// The texels of the lanes in `mask` (inside pixels), fetched in column order as the run's fetches are, and the
// texture function on the lanes' colours.
CORVANE_AVX2_FMA __m256i textureLanes(const TriangleRowTerms& terms, const TriangleLanes& lanes, uint32_t mask,
                                      int32_t column, int32_t y, const TriangleRowTexture& texture) {
    TextureSampler& sampler = *texture.sampler;
    __m256 pu, pv;
    terms.texelPositions(lanes, pu, pv);
    const __m256i pack =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackLanes[mask].data())));
    alignas(32) float u[8], v[8];
    _mm256_store_ps(u, _mm256_permutevar8x32_ps(pu, pack));
    _mm256_store_ps(v, _mm256_permutevar8x32_ps(pv, pack));
    const uint32_t n = static_cast<uint32_t>(std::popcount(mask));
    uint32_t texels[8];
    if (sampler.bilinear()) {
        TexelAxis au[8], av[8];
        for (uint32_t k = 0; k < n; ++k) {
            au[k] = sampler.AxisU(u[k]);
            av[k] = sampler.AxisV(v[k]);
        }
        sampler.FetchBilinearRun(au, av, n, texels, SpanIsa::Avx2);
    } else {
        alignas(32) int32_t tu[8], tv[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(tu),
                           _mm256_permutevar8x32_epi32(wrapLanes(_mm256_cvttps_epi32(pu), sampler.WrapU()), pack));
        _mm256_store_si256(reinterpret_cast<__m256i*>(tv),
                           _mm256_permutevar8x32_epi32(wrapLanes(_mm256_cvttps_epi32(pv), sampler.WrapV()), pack));
        sampler.FetchNearestRun(tu, tv, n, texels);
    }
    if (texture.progress != nullptr)
        *texture.progress = {texture.primitive, y, column + 31 - std::countl_zero(mask), true};
    alignas(32) uint32_t texelLanes[8] = {}, colours[8];
    for (uint32_t k = 0; k < n; ++k) texelLanes[kPackLanes[mask][k]] = texels[k];
    _mm256_store_si256(reinterpret_cast<__m256i*>(colours), terms.colour(lanes));
    TextureFunctionAvx2(texture.tfx, texture.tcc, colours, texelLanes, 8, colours);
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(colours));
}

// A row of a triangle with nearest lane fetches, in pieces of up to kAheadGroups groups of eight columns: the
// texels of a piece's groups are fetched together, so that their reads (for indexed texels the index, then the
// palette) overlap one another instead of each waiting behind the pixel stages; then the piece is drawn. Lane
// fetches serve only textures apart from the target, so no fetch reads a pixel the row writes.
template <bool Frame24, bool Depth24>
CORVANE_AVX2_FMA uint32_t drawNearestTriangleRow(const PixelPipeState& s, const TriangleRowTerms& terms, int32_t y,
                                                 int32_t first, int32_t last, uint64_t& inside,
                                                 const TriangleRowTexture& texture) {
    constexpr int32_t kAheadGroups = 8;
    TextureSampler& sampler = *texture.sampler;
    const bool visible = y >= s.scay0 && y <= s.scay1 && s.ztst != kDepthNever;
    const GroupWriter<Frame24, Depth24> writer(s, static_cast<uint32_t>(y));
    const int32_t lo = std::max(first, s.scax0), hi = std::min(last, s.scax1);
    const WrapSteps wrapU(sampler.WrapU()), wrapV(sampler.WrapV());
    uint32_t written = 0;
    for (int32_t start = first & ~7; start <= last; start += 8 * kAheadGroups) {
        // The piece's groups with inside pixels: their lanes, masks and columns.
        TriangleLanes lanes[kAheadGroups];
        uint32_t masks[kAheadGroups];
        int32_t columns[kAheadGroups];
        alignas(32) int32_t tu[kAheadGroups * 8], tv[kAheadGroups * 8];
        alignas(32) uint32_t texels[kAheadGroups * 8];
        uint32_t groups = 0;
        for (int32_t column = start; column <= last && column < start + 8 * kAheadGroups; column += 8) {
            const TriangleLanes l = terms.lanes(column);
            const uint32_t mask = l.inside & columnMask(column, first, last);
            if (mask == 0) continue;
            inside += static_cast<uint32_t>(std::popcount(mask));
            // Every inside pixel samples, drawn or not, as in a run.
            storeNearestTexels(terms, l, wrapU, wrapV, tu + 8 * groups, tv + 8 * groups);
            lanes[groups] = l;
            masks[groups] = mask;
            columns[groups] = column;
            ++groups;
        }
        if (groups == 0) continue;
        // The page cache ends on the last inside lane's texel.
        sampler.FetchNearestGroupsAvx2(tu, tv, groups, masks[groups - 1], texels);
        if (texture.progress != nullptr)
            *texture.progress = {texture.primitive, y, columns[groups - 1] + 31 - std::countl_zero(masks[groups - 1]),
                                 true};
        if (!visible) continue;
        for (uint32_t g = 0; g < groups; ++g) {
            const uint32_t drawn = masks[g] & columnMask(columns[g], lo, hi);
            if (drawn == 0) continue;
            const __m256i colour = TextureFunctionLanesAvx2(
                texture.tfx, texture.tcc, terms.colour(lanes[g]),
                _mm256_load_si256(reinterpret_cast<const __m256i*>(texels + 8 * g)));
            __m256d low, high;
            terms.depth(lanes[g], low, high);
            const uint32_t c = static_cast<uint32_t>(columns[g]);
            written += writer.write(writer.framePiece(c), writer.depthPiece(c), drawn, colour,
                                    truncatedDepths(low, high), s.fge ? terms.fog(lanes[g]) : _mm256_setzero_si256());
        }
    }
    return written;
}

// Rows y..y+7 of a triangle with nearest lane fetches, those whose bit is set in `rows`, row y + k with the
// candidate columns [first[k], last[k]]: as drawNearestTriangleRow draws each row, but with the texel fetches of
// up to kAheadGroups groups made together across rows, so that one row's reads overlap the next's. The fetches
// stay in pixel order, and no fetch reads a pixel the rows write.
template <bool Frame24, bool Depth24, Stages St>
CORVANE_AVX2_FMA uint32_t drawNearestTriangleRows(const PixelPipeState& s, const TriangleRowKernel& t, int32_t y,
                                                  const int32_t* first, const int32_t* last, uint32_t rows,
                                                  uint64_t& inside, const TriangleRowTexture& texture) {
    constexpr uint32_t kAheadGroups = 16;
    TextureSampler& sampler = *texture.sampler;
    const WrapSteps wrapU(sampler.WrapU()), wrapV(sampler.WrapV());
    struct Group {
        TriangleLanes lanes;      // kept only where the pixels take weights
        uint32_t sampled, drawn;  // the inside lanes, and those of them the pixel stages take
        int32_t column, row;      // row: k of row y + k
    };
    Group pending[kAheadGroups];
    alignas(32) int32_t tu[kAheadGroups * 8], tv[kAheadGroups * 8];
    alignas(32) uint32_t texels[kAheadGroups * 8];
    uint32_t groups = 0, written = 0;
    // A depth buffer neither tested nor written takes no depths; flat colours without fog take no weights.
    const bool depths = s.ztst != kDepthAlways || !s.zmsk;
    const bool fog = St == Stages::All && s.fge;
    const bool weights = depths || fog || t.gouraud;
    // The columns each row draws: its candidates within the scissor rectangle, none on a row outside it or where
    // the depth test never passes.
    int32_t drawFirst[kNearestBlockRows], drawLast[kNearestBlockRows];
    for (int32_t k = 0; k < kNearestBlockRows; ++k) {
        const int32_t row = y + k;
        drawFirst[k] = std::max(first[k], s.scax0);
        drawLast[k] = row >= s.scay0 && row <= s.scay1 && s.ztst != kDepthNever ? std::min(last[k], s.scax1)
                                                                                  : drawFirst[k] - 1;
    }

    // The pending groups' texels, then their pixels row by row.
    const auto draw = [&]() CORVANE_AVX2_FMA {
        // Held here rather than read through the captures: the pixel stores may alias anything read through them.
        const uint32_t tfx = texture.tfx;
        const bool tcc = texture.tcc, withDepths = depths, withFog = fog;
        const TriangleRowTerms any(t, 0.0f, 0.0f);  // colours, depths and fog take the lanes' weights only
        const uint32_t n = groups;
        const Group& end = pending[n - 1];
        // The page cache ends on the last inside lane's texel.
        sampler.FetchNearestGroupsAvx2(tu, tv, n, end.sampled, texels);
        if (texture.progress != nullptr)
            *texture.progress = {texture.primitive, y + end.row, end.column + 31 - std::countl_zero(end.sampled),
                                 true};
        uint32_t drawnPixels = 0;
        for (uint32_t g = 0; g < n;) {
            const int32_t k = pending[g].row;
            uint32_t next = g, rowDrawn = 0;
            for (; next < n && pending[next].row == k; ++next) rowDrawn |= pending[next].drawn;
            if (rowDrawn == 0) {
                g = next;
                continue;
            }
            const GroupWriter<Frame24, Depth24> writer(s, static_cast<uint32_t>(y + k));
            for (; g < next; ++g) {
                const Group& p = pending[g];
                if (p.drawn == 0) continue;
                const __m256i colour =
                    TextureFunctionLanesAvx2(tfx, tcc, any.colour(p.lanes),
                                             _mm256_load_si256(reinterpret_cast<const __m256i*>(texels + 8 * g)));
                __m256i depth = _mm256_setzero_si256();
                if (withDepths) {
                    __m256d low, high;
                    any.depth(p.lanes, low, high);
                    depth = truncatedDepths(low, high);
                }
                const uint32_t c = static_cast<uint32_t>(p.column);
                if constexpr (!Frame24 && St == Stages::Plain) {
                    if (!withDepths) {
                        drawnPixels += writer.storeColours(writer.framePiece(c), p.drawn, colour);
                        continue;
                    }
                }
                drawnPixels += writer.template write<St>(writer.framePiece(c), withDepths ? writer.depthPiece(c) : 0,
                                                         p.drawn, colour, depth,
                                                         withFog ? any.fog(p.lanes) : _mm256_setzero_si256());
            }
        }
        written += drawnPixels;
        groups = 0;
    };

    uint64_t sampledPixels = 0;
    for (int32_t k = 0; k < kNearestBlockRows; ++k) {
        if ((rows >> k & 1) == 0) continue;
        const float cy = static_cast<float>(y + k) + 0.5f - t.y2;
        const TriangleRowTerms terms(t, cy * t.edge0, cy * t.edge1);
        const int32_t from = first[k], to = last[k];
        // The lanes within [from, to] and within the drawn columns, by comparing each lane's column.
        const __m256i sampleFirst = _mm256_set1_epi32(from), sampleLast = _mm256_set1_epi32(to);
        const __m256i drawnFirst = _mm256_set1_epi32(drawFirst[k]), drawnLast = _mm256_set1_epi32(drawLast[k]);
        for (int32_t column = from & ~7; column <= to; column += 8) {
            const __m256i x = _mm256_add_epi32(_mm256_set1_epi32(column), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            const TriangleLanes l = terms.lanesAt(x);
            const uint32_t sampled = l.inside & lanesWithin(x, sampleFirst, sampleLast);
            if (sampled == 0) continue;
            sampledPixels += static_cast<uint32_t>(std::popcount(sampled));
            // Every inside pixel samples, drawn or not, as in a run.
            storeNearestTexels(terms, l, wrapU, wrapV, tu + 8 * groups, tv + 8 * groups);
            Group& p = pending[groups];
            if (weights) p.lanes = l;
            p.sampled = sampled;
            p.drawn = sampled & lanesWithin(x, drawnFirst, drawnLast);
            p.column = column;
            p.row = k;
            if (++groups == kAheadGroups) draw();
        }
    }
    if (groups != 0) draw();
    inside += sampledPixels;
    return written;
}

template <bool Frame24, bool Depth24>
uint32_t drawNearestTriangleRowsOf(const PixelPipeState& s, const TriangleRowKernel& t, int32_t y,
                                   const int32_t* first, const int32_t* last, uint32_t rows, uint64_t& inside,
                                   const TriangleRowTexture& texture) {
    return withStagesOf(s, [&]<Stages St>() {
        return drawNearestTriangleRows<Frame24, Depth24, St>(s, t, y, first, last, rows, inside, texture);
    });
}

template <bool Frame24, bool Depth24>
CORVANE_AVX2_FMA uint32_t drawTriangleRow(const PixelPipeState& s, const TriangleRowKernel& t, float row0, float row1,
                                          int32_t y, int32_t first, int32_t last, uint64_t& inside,
                                          const TriangleRowTexture* texture) {
    const TriangleRowTerms terms(t, row0, row1);
    if (texture != nullptr && !texture->sampler->bilinear() && texture->sampler->LaneFetches())
        return drawNearestTriangleRow<Frame24, Depth24>(s, terms, y, first, last, inside, *texture);
    const bool visible = y >= s.scay0 && y <= s.scay1 && s.ztst != kDepthNever;
    const GroupWriter<Frame24, Depth24> writer(s, static_cast<uint32_t>(y));
    const int32_t lo = std::max(first, s.scax0), hi = std::min(last, s.scax1);
    uint32_t written = 0;
    for (int32_t column = first & ~7; column <= last; column += 8) {
        const TriangleLanes lanes = terms.lanes(column);
        const uint32_t mask = lanes.inside & columnMask(column, first, last);
        if (mask == 0) continue;
        inside += static_cast<uint32_t>(std::popcount(mask));
        // Every inside pixel samples, drawn or not, as in a run.
        const __m256i colour =
            texture != nullptr ? textureLanes(terms, lanes, mask, column, y, *texture) : terms.colour(lanes);
        const uint32_t drawn = mask & columnMask(column, lo, hi);
        if (!visible || drawn == 0) continue;
        __m256d low, high;
        terms.depth(lanes, low, high);
        const uint32_t c = static_cast<uint32_t>(column);
        written += writer.write(writer.framePiece(c), writer.depthPiece(c), drawn, colour, truncatedDepths(low, high),
                                s.fge ? terms.fog(lanes) : _mm256_setzero_si256());
    }
    return written;
}

// Rows y (even) and y + 1 of an untextured triangle, those whose bit is set in `rows` (bit 0 for row y), with the
// candidate columns [first[k], last[k]] of row y + k, in tiles of four columns by two rows.
template <bool Frame24, bool Depth24, Stages St>
CORVANE_AVX2_FMA inline __attribute__((always_inline)) uint32_t drawTrianglePair(const PixelPipeState& s,
                                                                                 const TriangleRowKernel& t, int32_t y,
                                                                                 const int32_t* first,
                                                                                 const int32_t* last, uint32_t rows,
                                                                                 uint64_t& inside) {
    const __m256i offsets = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTileColumn));
    const __m256i rowOffsets = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTileRow));
    const __m256 cy = _mm256_sub_ps(
        _mm256_add_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(y), rowOffsets)), _mm256_set1_ps(0.5f)),
        _mm256_set1_ps(t.y2));
    const TriangleRowTerms terms(t, _mm256_mul_ps(cy, _mm256_set1_ps(t.edge0)),
                                 _mm256_mul_ps(cy, _mm256_set1_ps(t.edge1)));
    // Each lane's candidate columns, and the ones it may draw: inside the scissor rectangle, on a visible row.
    const auto rowLanes = [&](const int32_t* v) CORVANE_AVX2 {
        return _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v))),
                                           rowOffsets);
    };
    const __m256i rowBit = _mm256_sllv_epi32(_mm256_set1_epi32(1), rowOffsets);
    const auto rowsOn = [&](uint32_t bits) CORVANE_AVX2 {
        return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), rowBit), rowBit);
    };
    uint32_t visible = 0;
    for (int32_t k = 0; k < 2; ++k)
        if (y + k >= s.scay0 && y + k <= s.scay1 && s.ztst != kDepthNever) visible |= 1u << k;
    const __m256i none = _mm256_set1_epi32(INT32_MAX), all = _mm256_set1_epi32(INT32_MIN);
    const __m256i firstLanes = rowLanes(first), lastLanes = rowLanes(last);
    const __m256i on = rowsOn(rows), drawable = rowsOn(rows & visible);
    const __m256i candidateFirst = _mm256_blendv_epi8(none, firstLanes, on);
    const __m256i candidateLast = _mm256_blendv_epi8(all, lastLanes, on);
    const __m256i drawnFirst =
        _mm256_blendv_epi8(none, _mm256_max_epi32(firstLanes, _mm256_set1_epi32(s.scax0)), drawable);
    const __m256i drawnLast =
        _mm256_blendv_epi8(all, _mm256_min_epi32(lastLanes, _mm256_set1_epi32(s.scax1)), drawable);
    const int32_t from = rows == 2 ? first[1] : rows == 1 ? first[0] : std::min(first[0], first[1]);
    const int32_t to = rows == 2 ? last[1] : rows == 1 ? last[0] : std::max(last[0], last[1]);
    const GroupWriter<Frame24, Depth24> writer(s, static_cast<uint32_t>(y));
    uint32_t written = 0;
    for (int32_t column = from & ~3; column <= to; column += 4) {
        const __m256i x = _mm256_add_epi32(_mm256_set1_epi32(column), offsets);
        const TriangleLanes lanes = terms.lanesAt(x);
        const uint32_t mask = lanes.inside & lanesWithin(x, candidateFirst, candidateLast);
        if (mask == 0) continue;
        inside += static_cast<uint32_t>(std::popcount(mask));
        const uint32_t drawn = mask & lanesWithin(x, drawnFirst, drawnLast);
        if (drawn == 0) continue;
        const __m256i colour = terms.colour(lanes);
        __m256d low, high;
        terms.depth(lanes, low, high);
        written += writer.template writeTile<St, true>(
            static_cast<uint32_t>(column), drawn, colour, truncatedDepths(low, high),
            St == Stages::All && s.fge ? terms.fog(lanes) : _mm256_setzero_si256());
    }
    return written;
}

template <bool Frame24, bool Depth24, Stages St>
CORVANE_AVX2_FMA uint32_t drawTriangleRows(const PixelPipeState& s, const TriangleRowKernel& t, int32_t y,
                                           const int32_t first[4], const int32_t last[4], uint32_t rows,
                                           uint64_t& inside) {
    uint32_t written = 0;
    for (uint32_t k = 0; k < 4; k += 2)
        if ((rows >> k & 3) != 0)
            written += drawTrianglePair<Frame24, Depth24, St>(s, t, y + static_cast<int32_t>(k), first + k, last + k,
                                                              rows >> k & 3, inside);
    return written;
}

template <bool Frame24, bool Depth24>
uint32_t drawTriangleRowsOf(const PixelPipeState& s, const TriangleRowKernel& t, int32_t y, const int32_t first[4],
                            const int32_t last[4], uint32_t rows, uint64_t& inside) {
    return withStagesOf(s, [&]<Stages St>() {
        return drawTriangleRows<Frame24, Depth24, St>(s, t, y, first, last, rows, inside);
    });
}

// Rows first..last of an untextured triangle, every one with the candidate columns [left, right], in tiles of four
// columns by two rows from the even row at or above the first: as drawTriangleRows draws them with those
// candidates, with the lane masks of a pair taken once for the triangle. While a pair is drawn, the pieces of the
// pair eight rows further are fetched (the caller fetches the first eight rows').
template <bool Frame24, bool Depth24, Stages St>
CORVANE_AVX2_FMA uint32_t drawNarrowTriangle(const PixelPipeState& s, const TriangleRowKernel& t, int32_t first,
                                             int32_t last, int32_t left, int32_t right, uint64_t& inside) {
    const __m256i offsets = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTileColumn));
    const __m256i rowOffsets = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTileRow));
    const __m256i candidateFirst = _mm256_set1_epi32(left), candidateLast = _mm256_set1_epi32(right);
    const __m256i drawnFirst = _mm256_set1_epi32(std::max(left, s.scax0));
    const __m256i drawnLast = _mm256_set1_epi32(std::min(right, s.scax1));
    // The rows drawn into: inside the scissor rectangle, under a depth test that can pass.
    const int32_t visibleFirst = std::max(first, s.scay0);
    const int32_t visibleLast = s.ztst == kDepthNever ? visibleFirst - 1 : std::min(last, s.scay1);
    // The lanes of row y and of row y + 1 of a tile.
    constexpr uint32_t kUpper = 0x33, kLower = 0xCC;
    const int32_t start = first & ~1, from = left & ~3;

    const bool fetchDepth = s.ztst != kDepthAlways || !s.zmsk;
    const auto prefetchPair = [&](int32_t y) CORVANE_AVX2 {
        const GsRowAddresses<GsLayout::T32> frameRow(s.frameBase, s.frameWidth, static_cast<uint32_t>(y));
        const GsRowAddresses<GsLayout::Z32> depthRow(s.depthBase, s.frameWidth, static_cast<uint32_t>(y));
        for (int32_t x = left & ~7; x <= right; x += 8) {
            const uint32_t ux = static_cast<uint32_t>(x);
            _mm_prefetch(reinterpret_cast<const char*>(s.memory + frameRow.byteAddress(ux)), _MM_HINT_T0);
            if (fetchDepth)
                _mm_prefetch(reinterpret_cast<const char*>(s.memory + depthRow.byteAddress(ux)), _MM_HINT_T0);
        }
    };
    constexpr int32_t kAheadRows = 8;
    // Vertex depths below 2^30 in magnitude keep every inside pixel's depth within 32 signed bits (its weights lie
    // within 1e-4 of [0, 1]), so the depths of the lanes drawn truncate in one step.
    const auto small = [](double z) { return std::fabs(z) < 0x1p30; };
    const bool depthsFit = small(t.z[0]) && small(t.z[1]) && small(t.z[2]);

    // What a column of tiles keeps for every pair: its lanes' offsets from x2, its candidate lanes and the ones
    // of those it may draw. The tiles start at most three columns left of the first candidate.
    constexpr int32_t kMaxTiles = (kNarrowTriangleColumns - 1 + 3) / 4 + 1;
    __m256 columnOffsets[kMaxTiles];
    uint8_t candidates[kMaxTiles], drawnColumns[kMaxTiles];
    const int32_t tiles = (right - from) / 4 + 1;
    for (int32_t i = 0; i < tiles; ++i) {
        const __m256i x = _mm256_add_epi32(_mm256_set1_epi32(from + 4 * i), offsets);
        columnOffsets[i] = TriangleRowTerms::columnOffsets(x, t.x2);
        candidates[i] = static_cast<uint8_t>(lanesWithin(x, candidateFirst, candidateLast));
        drawnColumns[i] = static_cast<uint8_t>(candidates[i] & lanesWithin(x, drawnFirst, drawnLast));
    }

    const TrianglePlanes planes(t);

    uint32_t written = 0;
    for (int32_t y = start; y <= last; y += 2) {
        if (y + kAheadRows <= last) prefetchPair(y + kAheadRows);
        const uint32_t on = (y >= first ? kUpper : 0) | (y + 1 <= last ? kLower : 0);
        const uint32_t drawable = (y >= visibleFirst && y <= visibleLast ? kUpper : 0) |
                                  (y + 1 >= visibleFirst && y + 1 <= visibleLast ? kLower : 0);
        const __m256 cy = _mm256_sub_ps(
            _mm256_add_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(y), rowOffsets)), _mm256_set1_ps(0.5f)),
            _mm256_set1_ps(t.y2));
        const TriangleRowTerms terms(t, _mm256_mul_ps(cy, _mm256_set1_ps(t.edge0)),
                                     _mm256_mul_ps(cy, _mm256_set1_ps(t.edge1)), &planes);
        const GroupWriter<Frame24, Depth24> writer(s, static_cast<uint32_t>(y));
        for (int32_t i = 0; i < tiles; ++i) {
            const int32_t column = from + 4 * i;
            const TriangleLanes lanes = terms.lanesFrom(columnOffsets[i]);
            const uint32_t mask = lanes.inside & on & candidates[i];
            if (mask == 0) continue;
            inside += static_cast<uint32_t>(std::popcount(mask));
            const uint32_t drawn = mask & drawable & drawnColumns[i];
            if (drawn == 0) continue;
            const __m256i colour = terms.colour(lanes);
            __m256d low, high;
            terms.depth(lanes, low, high);
            const __m256i depth = depthsFit ? _mm256_set_m128i(_mm256_cvttpd_epi32(high), _mm256_cvttpd_epi32(low))
                                            : truncatedDepths(low, high);
            written += writer.template writeTile<St, true>(
                static_cast<uint32_t>(column), drawn, colour, depth,
                St == Stages::All && s.fge ? terms.fog(lanes) : _mm256_setzero_si256());
        }
    }
    return written;
}

template <bool Frame24, bool Depth24>
uint32_t drawNarrowTriangleOf(const PixelPipeState& s, const TriangleRowKernel& t, int32_t first, int32_t last,
                              int32_t left, int32_t right, uint64_t& inside) {
    return withStagesOf(s, [&]<Stages St>() {
        return drawNarrowTriangle<Frame24, Depth24, St>(s, t, first, last, left, right, inside);
    });
}

// Rows y (even) and y + 1, those whose bit is set in `rows`, columns [first, last] in one colour, depth and fog
// coefficient, in tiles of four columns by two rows.
template <bool Frame24, bool Depth24, Stages St>
CORVANE_AVX2 uint32_t drawFlatPair(const PixelPipeState& s, int32_t y, uint32_t rows, int32_t first, int32_t last,
                                   uint32_t colour, uint32_t depth, uint8_t fog) {
    if (s.ztst == kDepthNever) return 0;
    for (int32_t k = 0; k < 2; ++k)
        if (y + k < s.scay0 || y + k > s.scay1) rows &= ~(1u << k);
    const int32_t lo = std::max(first, s.scax0), hi = std::min(last, s.scax1);
    if (rows == 0 || hi < lo) return 0;
    const __m256i offsets = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTileColumn));
    const __m256i rowBit =
        _mm256_sllv_epi32(_mm256_set1_epi32(1), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTileRow)));
    const __m256i on = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(rows)), rowBit), rowBit);
    const __m256i from = _mm256_blendv_epi8(_mm256_set1_epi32(INT32_MAX), _mm256_set1_epi32(lo), on);
    const __m256i to = _mm256_blendv_epi8(_mm256_set1_epi32(INT32_MIN), _mm256_set1_epi32(hi), on);
    const GroupWriter<Frame24, Depth24> writer(s, static_cast<uint32_t>(y));
    const __m256i cs = _mm256_set1_epi32(static_cast<int>(colour)), z = _mm256_set1_epi32(static_cast<int>(depth));
    const __m256i f = _mm256_set1_epi32(fog);
    uint32_t written = 0;
    for (int32_t column = lo & ~3; column <= hi; column += 4) {
        const uint32_t mask = lanesWithin(_mm256_add_epi32(_mm256_set1_epi32(column), offsets), from, to);
        written += writer.template writeTile<St, false>(static_cast<uint32_t>(column), mask, cs, z, f);
    }
    return written;
}

template <bool Frame24, bool Depth24>
uint32_t drawFlatPairOf(const PixelPipeState& s, int32_t y, uint32_t rows, int32_t first, int32_t last, uint32_t colour,
                        uint32_t depth, uint8_t fog) {
    return withStagesOf(s, [&]<Stages St>() {
        return drawFlatPair<Frame24, Depth24, St>(s, y, rows, first, last, colour, depth, fog);
    });
}

// Columns [first, last] of row y, colour of column x at colours[x - (first & ~7)], group by group.
template <bool Frame24, bool Depth24, Stages St>
CORVANE_AVX2 uint32_t drawSpriteRun(const PixelPipeState& s, int32_t y, int32_t first, int32_t last,
                                    const uint32_t* colours, uint32_t depth, uint8_t fog) {
    if (s.ztst == kDepthNever) return 0;
    const GroupWriter<Frame24, Depth24> writer(s, static_cast<uint32_t>(y));
    const __m256i depths = _mm256_set1_epi32(static_cast<int>(depth)), fogs = _mm256_set1_epi32(fog);
    const int32_t start = first & ~7;
    uint32_t written = 0;
    for (int32_t column = start; column <= last; column += 8) {
        const uint32_t c = static_cast<uint32_t>(column);
        written += writer.template write<St>(
            writer.framePiece(c), writer.depthPiece(c), columnMask(column, first, last),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colours + (column - start))), depths, fogs);
    }
    return written;
}

template <bool Frame24, bool Depth24>
uint32_t drawSpriteRunOf(const PixelPipeState& s, int32_t y, int32_t first, int32_t last, const uint32_t* colours,
                         uint32_t depth, uint8_t fog) {
    return withStagesOf(s, [&]<Stages St>() {
        return drawSpriteRun<Frame24, Depth24, St>(s, y, first, last, colours, depth, fog);
    });
}

}  // namespace

uint32_t DrawSpriteRunAvx2(const PixelPipeState& s, int32_t y, int32_t first, int32_t last, const uint32_t* colours,
                           uint32_t depth, uint8_t fog) {
    return withFormatsOf(s, [&]<bool Frame24, bool Depth24>() {
        return drawSpriteRunOf<Frame24, Depth24>(s, y, first, last, colours, depth, fog);
    });
}

uint32_t DrawTriangleRowsAvx2(const PixelPipeState& s, const TriangleRowKernel& t, int32_t y, const int32_t first[4],
                              const int32_t last[4], uint32_t rows, uint64_t& inside) {
    return withFormatsOf(s, [&]<bool Frame24, bool Depth24>() {
        return drawTriangleRowsOf<Frame24, Depth24>(s, t, y, first, last, rows, inside);
    });
}

uint32_t DrawNarrowTriangleAvx2(const PixelPipeState& s, const TriangleRowKernel& t, int32_t first, int32_t last,
                                int32_t left, int32_t right, uint64_t& inside) {
    return withFormatsOf(s, [&]<bool Frame24, bool Depth24>() {
        return drawNarrowTriangleOf<Frame24, Depth24>(s, t, first, last, left, right, inside);
    });
}

uint32_t DrawNearestTriangleRowsAvx2(const PixelPipeState& s, const TriangleRowKernel& t, int32_t y,
                                    const int32_t first[kNearestBlockRows], const int32_t last[kNearestBlockRows],
                                    uint32_t rows, uint64_t& inside, const TriangleRowTexture& texture) {
    return withFormatsOf(s, [&]<bool Frame24, bool Depth24>() {
        return drawNearestTriangleRowsOf<Frame24, Depth24>(s, t, y, first, last, rows, inside, texture);
    });
}

uint32_t DrawFlatRowPairAvx2(const PixelPipeState& s, int32_t y, uint32_t rows, int32_t first, int32_t last,
                             uint32_t colour, uint32_t depth, uint8_t fog) {
    return withFormatsOf(s, [&]<bool Frame24, bool Depth24>() {
        return drawFlatPairOf<Frame24, Depth24>(s, y, rows, first, last, colour, depth, fog);
    });
}

CORVANE_AVX2_FMA void TriangleInsideColumnsAvx2(const TriangleRowKernel& t, float row0, float row1, int32_t first,
                                                int32_t last, PixelRun& run, TriangleWeights* w, float* u, float* v) {
    const TriangleRowTerms terms(t, row0, row1);
    for (int32_t x = first; x <= last; x += 8) {
        const TriangleLanes lanes = terms.lanes(x);
        const uint32_t columns = static_cast<uint32_t>(std::min(last - x + 1, 8));
        const uint32_t mask = lanes.inside & ((1u << columns) - 1);
        if (mask == 0) continue;

        __m256d low, high;
        terms.depth(lanes, low, high);
        // The inside lanes packed to the front and stored whole at the run's end: the run spans at most
        // kSpanPixels columns, so a store of eight never passes its arrays.
        const uint32_t n = run.count, packed = static_cast<uint32_t>(std::popcount(mask));
        const __m256i pack = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackLanes[mask].data())));
        const auto store = [&](auto* to, __m256i values) CORVANE_AVX2_FMA {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + n), _mm256_permutevar8x32_epi32(values, pack));
        };
        store(run.x, _mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
        store(run.colour, terms.colour(lanes));
        if (u != nullptr) {
            __m256 pu, pv;
            terms.texelPositions(lanes, pu, pv);
            store(u, _mm256_castps_si256(pu));
            store(v, _mm256_castps_si256(pv));
        }
        const __m256i fogPacked = _mm256_permutevar8x32_epi32(terms.fog(lanes), pack);
        const __m128i fog16 =
            _mm_packus_epi32(_mm256_castsi256_si128(fogPacked), _mm256_extracti128_si256(fogPacked, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(run.fog + n), _mm_packus_epi16(fog16, fog16));
        // Depths that fit 32 signed bits truncate alike in one step; others take truncToInt64 one by one.
        const bool fit = depthsFit32(low, high);
        if (fit) store(run.depth, _mm256_set_m128i(_mm256_cvttpd_epi32(high), _mm256_cvttpd_epi32(low)));
        if (!fit || w != nullptr) {
            alignas(32) double depth[8];
            alignas(32) float w0[8], w1[8], w2[8];
            _mm256_store_pd(depth, low);
            _mm256_store_pd(depth + 4, high);
            _mm256_store_ps(w0, lanes.b0);
            _mm256_store_ps(w1, lanes.b1);
            _mm256_store_ps(w2, lanes.b2);
            uint32_t k = 0;
            for (uint32_t m = mask; m != 0; m &= m - 1, ++k) {
                const uint32_t i = static_cast<uint32_t>(std::countr_zero(m));
                if (!fit) run.depth[n + k] = static_cast<uint32_t>(truncToInt64(depth[i]));
                if (w != nullptr) w[n + k] = {w0[i], w1[i], w2[i]};
            }
        }
        run.count = n + packed;
    }
}

bool TriangleRowsDrawableAvx2(const PixelPipeState& s) {
    if (s.log != nullptr || SelectAvx2SpanWriter(s.framePsm, s.depthPsm) == nullptr) return false;
    if (s.ztst == kDepthAlways && s.zmsk) return true;
    // A depth piece that is also a frame piece would see the other buffer's stores in another order.
    const uint32_t x1 = static_cast<uint32_t>(std::max(s.scax1, 0)), y1 = static_cast<uint32_t>(std::max(s.scay1, 0));
    return !PageRangesMeet(ComputePageRange(s.frameBase, s.frameWidth, s.framePsm, 0, 0, x1, y1),
                           ComputePageRange(s.depthBase, s.frameWidth, s.depthPsm, 0, 0, x1, y1));
}

uint32_t DrawTriangleRowAvx2(const PixelPipeState& s, const TriangleRowKernel& t, float row0, float row1, int32_t y,
                             int32_t first, int32_t last, uint64_t& inside, const TriangleRowTexture* texture) {
    return withFormatsOf(s, [&]<bool Frame24, bool Depth24>() {
        return drawTriangleRow<Frame24, Depth24>(s, t, row0, row1, y, first, last, inside, texture);
    });
}

bool SpanRowsReadAvx2(const PixelPipeState& s) {
    const bool date = s.framePsm == kPsmCt32 && s.dateUsable;
    const bool frameRead =
        s.framePsm == kPsmCt24 || date || s.fbmsk != 0 || s.abe || (s.ate && s.afail == kAlphaFailRgbOnly);
    return frameRead || s.depthPsm == kPsmZ24 || s.ztst != kDepthAlways;
}

void PrefetchSpanRows(const PixelPipeState& s, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
    const bool z32 = s.depthPsm == kPsmZ32 || s.depthPsm == kPsmZ24;
    if ((s.framePsm != kPsmCt32 && s.framePsm != kPsmCt24) || !z32) return;
    x0 = std::max(x0, s.scax0);
    x1 = std::min(x1, s.scax1);
    y0 = std::max(y0, s.scay0);
    y1 = std::min(y1, s.scay1);
    if (x1 < x0 || y1 < y0) return;
    const bool depth = s.ztst != kDepthAlways || !s.zmsk;
    // A 64-byte piece holds two rows of eight columns; the pieces of a block's row pairs follow each other, so
    // each block's addresses are found once.
    for (int32_t y = y0 & ~1; y <= y1; y = (y | 7) + 1) {
        const uint32_t uy = static_cast<uint32_t>(y);
        const uint32_t pairs = static_cast<uint32_t>(std::min(y1, y | 7) - y) / 2 + 1;
        const GsRowAddresses<GsLayout::T32> frameRow(s.frameBase, s.frameWidth, uy);
        const GsRowAddresses<GsLayout::Z32> depthRow(s.depthBase, s.frameWidth, uy);
        for (int32_t x = x0 & ~7; x <= x1; x += 8) {
            const uint8_t* frame = s.memory + frameRow.byteAddress(static_cast<uint32_t>(x));
            const uint8_t* depthPiece = s.memory + depthRow.byteAddress(static_cast<uint32_t>(x));
            for (uint32_t j = 0; j < pairs; ++j) {
                _mm_prefetch(reinterpret_cast<const char*>(frame + kGsPairPieceBytes * j), _MM_HINT_T0);
                if (depth) _mm_prefetch(reinterpret_cast<const char*>(depthPiece + kGsPairPieceBytes * j), _MM_HINT_T0);
            }
        }
    }
}

SpanWriter SelectAvx2SpanWriter(uint32_t framePsm, uint32_t depthPsm) {
    if (framePsm == kPsmCt32) {
        if (depthPsm == kPsmZ32) return &writeSpanAvx2<false, false>;
        if (depthPsm == kPsmZ24) return &writeSpanAvx2<false, true>;
    } else if (framePsm == kPsmCt24) {
        if (depthPsm == kPsmZ32) return &writeSpanAvx2<true, false>;
        if (depthPsm == kPsmZ24) return &writeSpanAvx2<true, true>;
    }
    return nullptr;
}
