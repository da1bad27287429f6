/*
 * Expands VIF UNPACK data into quadwords of VU1 data memory, following the write cycle, the mask
 * and the row mode. unpack chooses between a block copy for unmasked V4-32, a table of routines
 * instantiated per element format and instruction set, and unpackGeneral, which goes lane by lane
 * and also handles fill writes, row arithmetic and vl 3. The fast paths cover cases where they
 * leave the same memory as unpackGeneral, so a rule changed in one has to be changed in the
 * others. Difference mode writes back to the row registers, which makes the order of unpacks
 * matter. Addresses count quadwords and wrap at the end of the memory.
 */
#include "runtime/ee/VifUnpack.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace vif_unpack {

namespace {

// Wrapping by a mask requires kVu1Qwords to be a power of two.
constexpr uint32_t kAddressMask = kVu1Qwords - 1;
constexpr uint32_t kModeOffset = 1, kModeDifference = 2;

template <typename T>
T load(const uint8_t* p) {
    // Copied with memcpy because packed elements need not be aligned for T.
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// One component of vl 0-2 as a 32-bit lane: sign-extended, or zero-extended with USN.
uint32_t component(const uint8_t* p, uint32_t vl, bool usn) {
    switch (vl) {
        case 0:
            return load<uint32_t>(p);
        case 1: {
            const auto v = load<uint16_t>(p);
            // 0x8000 becomes 0xFFFF8000 when signed and 0x00008000 with USN.
            return usn ? v : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
        }
        default:
            return usn ? p[0] : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[0])));
    }
}

// Decodes one element into the lanes its format writes; returns the lanes written as bits (x = bit 0).
unsigned decodeElement(const uint8_t* e, uint32_t vn, uint32_t vl, bool usn, uint32_t lanes[4]) {
    if (vl == 3) {
        if (vn != 3) return 0;  // no defined format: no lane takes data
        // V4-5 packs three 5-bit fields and one top bit. The fields land in bits 3 to 7 of x, y
        // and z, and the top bit becomes 0x80 in w: 0x8421 gives 8, 8, 8 and 0x80.
        const auto v = load<uint16_t>(e);
        lanes[0] = (v & 0x1F) << 3;
        lanes[1] = (v >> 2) & 0xF8;
        lanes[2] = (v >> 7) & 0xF8;
        lanes[3] = (v >> 8) & 0x80;
        return 0xF;
    }
    // Bytes per component: 4, 2 or 1 for vl 0, 1 or 2. vn is the number of components less one,
    // hence the inclusive loop bound.
    const uint32_t size = 4 >> vl;
    uint32_t c[4];
    for (uint32_t i = 0; i <= vn; ++i) c[i] = component(e + size * i, vl, usn);
    switch (vn) {
        case 0:
            lanes[0] = lanes[1] = lanes[2] = lanes[3] = c[0];
            return 0xF;
        case 1:
            lanes[0] = lanes[2] = c[0];
            lanes[1] = lanes[3] = c[1];
            return 0xF;
        case 2:
            lanes[0] = c[0];
            lanes[1] = c[1];
            lanes[2] = c[2];
            return 0x7;  // w keeps its old value
        default:
            std::copy_n(c, 4, lanes);
            return 0xF;
    }
}

}  // namespace

// Handles every combination one quadword at a time: it reads the old value, chooses each lane's
// source and writes all 16 bytes back.
void unpackGeneral(uint8_t* vuData, uint32_t code, uint32_t start, const uint8_t* data, const UnpackRegisters& regs) {
    const UnpackCode u{code};
    const WriteCycle cycle = WriteCycle::of(regs.cycle);
    const uint32_t vn = u.vn(), vl = u.vl(), size = elementBytes(vn, vl);
    const bool v45 = vl == 3 && vn == 3;
    // With vl 3 and vn below 3 no lane is decoded. Without a mask or row arithmetic, the element's
    // bytes are instead copied unchanged over the start of the quadword.
    const bool rawCopy = vl == 3 && vn != 3 && !u.masked() && (regs.mode == 0 || regs.mode == 3);
    uint32_t address = start, position = 0, element = 0;
    for (uint32_t q = 0, num = u.num(); q < num; ++q) {
        uint8_t* target = vuData + 16 * (address & kAddressMask);
        uint32_t old[4];
        std::memcpy(old, target, 16);
        // With CL at least WL every write takes an element. With CL below WL the rest of the cycle
        // is filled: for CL 2 and WL 4, positions 0 and 1 take data and positions 2 and 3 do not.
        const bool dataPosition = cycle.cl >= cycle.wl || position < cycle.cl;
        const uint8_t* e = data + size * element;
        // Left unset where the format writes no lane; the bits in written are tested before a lane
        // is read.
        uint32_t decoded[4];
        unsigned written = 0;
        if (dataPosition) {
            written = decodeElement(e, vn, vl, u.usn(), decoded);
            // Fill positions do not advance the input, so the four writes of a CL 2, WL 4 cycle
            // use two elements.
            ++element;
        }
        // The mask describes four positions of a cycle; the fourth and all later ones share the
        // last.
        const uint32_t runSlot = std::min<uint32_t>(position, 3);
        uint32_t out[4];
        for (unsigned k = 0; k < 4; ++k) {
            // Two bits per lane and eight per position: y at position 2 is read from bits 18 and
            // 19.
            const uint32_t maskCode = u.masked() ? (regs.mask >> (2 * k + 8 * runSlot)) & 3 : 0;
            switch (maskCode) {
                case 0:
                    if (!dataPosition) {
                        out[k] = regs.row[k];
                    } else if (!(written & (1u << k))) {
                        out[k] = old[k];
                    } else if (v45 || (regs.mode != kModeOffset && regs.mode != kModeDifference)) {
                        // V4-5 data is stored as decoded in every mode, so it neither adds ROW nor
                        // changes it.
                        out[k] = decoded[k];
                    } else {
                        out[k] = decoded[k] + regs.row[k];
                        // The sum becomes the base for the next element. With a row value of 10
                        // and data 1, 2, 3, the lane receives 11, 13, 16 and the row ends at 16;
                        // offset mode would give 11, 12, 13. Lanes whose mask code is not 0 leave
                        // their row value alone.
                        if (regs.mode == kModeDifference) regs.row[k] = out[k];
                    }
                    break;
                case 1:
                    out[k] = regs.row[k];
                    break;
                case 2:
                    out[k] = regs.col[runSlot];
                    break;
                default:
                    out[k] = old[k];
                    break;
            }
        }
        std::memcpy(target, out, 16);
        // Comes after the normal store, which has only put the old value back in this case.
        if (dataPosition && rawCopy) std::memcpy(target, e, size);
        ++address;
        if (++position == cycle.wl) {
            position = 0;
            // Skips the rest of the cycle: with CL 4 and WL 1, a start at 0 writes quadwords 0, 4
            // and 8.
            if (cycle.cl > cycle.wl) address += cycle.cl - cycle.wl;
        }
    }
}

void unpackBlockCopy(uint8_t* vuData, const uint8_t* data, uint32_t start, uint32_t num, uint32_t cl, uint32_t wl) {
    // Equal CL and WL leave no gaps, so the whole transfer is one run. Otherwise runs of WL
    // quadwords begin CL apart while the source stays contiguous: for WL 2, CL 4 and 5 quadwords,
    // runs of 2, 2 and 1 go to offsets 0, 4 and 8.
    const uint32_t run = cl == wl ? num : wl;
    const uint32_t step = cl == wl ? num : cl;
    for (uint32_t q = 0, runStart = start; q < num; q += run, runStart += step) {
        const uint32_t n = std::min(run, num - q);
        const uint32_t at = runStart & kAddressMask;
        // A run that passes the end goes on at quadword 0: five quadwords from kVu1Qwords - 2 are
        // copied as two and three. A single split suffices only while a run is no longer than the
        // memory.
        const uint32_t first = std::min(n, kVu1Qwords - at);
        std::memcpy(vuData + 16 * at, data + 16 * q, 16 * first);
        if (n > first) std::memcpy(vuData, data + 16 * (q + first), 16 * (n - first));
    }
}

namespace {

// ---- The format routines ----
//
// Each format decodes an element into a vector of four lanes. V3 formats leave w alone: their plain store writes
// 12 bytes, and under a mask w counts as write-protected wherever its code is 0.

template <bool Usn>
__m128i extend16(__m128i v) {
    // For signed data each value is doubled into both halves of its lane, and the arithmetic shift
    // drops the lower copy: 0x8001 becomes 0x80018001 and then 0xFFFF8001.
    return Usn ? _mm_unpacklo_epi16(v, _mm_setzero_si128()) : _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
}
template <bool Usn>
__m128i extend8(__m128i v) {
    if (Usn) {
        const __m128i zero = _mm_setzero_si128();
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, zero), zero);
    }
    // Each byte is repeated through its lane before the shift: 0x80 becomes 0x80808080 and then
    // 0xFFFFFF80.
    const __m128i bytes = _mm_unpacklo_epi8(v, v);
    return _mm_srai_epi32(_mm_unpacklo_epi16(bytes, bytes), 24);
}

template <uint32_t Vn, uint32_t Vl, bool Usn>
struct Format {
    static constexpr uint32_t kBytes = elementBytes(Vn, Vl);
    static constexpr bool kThreeLanes = Vn == 2;

    // Every branch loads exactly kBytes, so the last element is read without touching what follows
    // the data.
    static __m128i components(const uint8_t* e) {
        if constexpr (Vl == 0) {
            if constexpr (Vn == 0) return _mm_cvtsi32_si128(static_cast<int>(load<uint32_t>(e)));
            if constexpr (Vn == 1) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(e));
            if constexpr (Vn == 2)
                return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(e)),
                                          _mm_cvtsi32_si128(static_cast<int>(load<uint32_t>(e + 8))));
            if constexpr (Vn == 3) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(e));
        } else if constexpr (Vl == 1) {
            uint64_t bits = 0;
            std::memcpy(&bits, e, kBytes);
            return extend16<Usn>(_mm_cvtsi64_si128(static_cast<long long>(bits)));
        } else {
            uint32_t bits = 0;
            std::memcpy(&bits, e, kBytes);
            return extend8<Usn>(_mm_cvtsi32_si128(static_cast<int>(bits)));
        }
    }
    // Repeats components into the free lanes the same way as decodeElement. For V3 the w lane
    // holds no element data, so users have to mask it out or not store it.
    static __m128i decode(const uint8_t* e) {
        const __m128i c = components(e);
        if constexpr (Vn == 0) return _mm_shuffle_epi32(c, _MM_SHUFFLE(0, 0, 0, 0));
        if constexpr (Vn == 1) return _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 1, 0));
        return c;
    }
    static void store(uint8_t* target, const uint8_t* e) {
        if constexpr (kThreeLanes && Vl == 0) {
            std::memcpy(target, e, 12);
            return;
        }
        const __m128i v = decode(e);
        if constexpr (kThreeLanes) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(target), v);
            const int z = _mm_cvtsi128_si32(_mm_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 2, 2)));
            std::memcpy(target + 8, &z, 4);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(target), v);
        }
    }
};

// Per run position (0-3): which lanes take the decoded value, which keep the old one, and the ROW/COL values
// the others receive.
struct MaskSelect {
    // In each lane at most one of the three is nonzero, so unpackMasked can combine them with
    // plain ORs and no branch per lane.
    __m128i takeDecoded[4];
    __m128i keepOld[4];
    __m128i constant[4];
};

// Expands the mask once per unpack. The ROW and COL values are captured here, which works because
// the masked routines never change them.
MaskSelect maskSelect(uint32_t mask, bool threeLanes, const uint32_t* row, const uint32_t* col) {
    MaskSelect s;
    for (unsigned p = 0; p < 4; ++p) {
        alignas(16) uint32_t decoded[4], old[4], constant[4];
        for (unsigned k = 0; k < 4; ++k) {
            uint32_t code = (mask >> (2 * k + 8 * p)) & 3;
            if (code == 0 && threeLanes && k == 3) code = 3;
            decoded[k] = code == 0 ? ~0u : 0;
            old[k] = code == 3 ? ~0u : 0;
            // ROW is chosen by lane but COL by position in the cycle: at position 2, code 1 in
            // lane y gives row[1] and code 2 gives col[2].
            constant[k] = code == 1 ? row[k] : code == 2 ? col[p] : 0;
        }
        s.takeDecoded[p] = _mm_load_si128(reinterpret_cast<const __m128i*>(decoded));
        s.keepOld[p] = _mm_load_si128(reinterpret_cast<const __m128i*>(old));
        s.constant[p] = _mm_load_si128(reinterpret_cast<const __m128i*>(constant));
    }
    return s;
}

// AVX2 forms of the contiguous plain store: two quadwords per step for the formats whose two elements widen into
// one 256-bit vector. Reached only when the processor has AVX2 (see hostUnpackIsa).
template <uint32_t Vn, uint32_t Vl>
constexpr bool kHasAvx2Form = Vn != 2 || Vl == 0;

// Enables AVX2 for single functions only, so the rest of the file still runs on processors without
// it.
#define CORVANE_AVX2 __attribute__((target("avx2")))

template <bool Usn>
CORVANE_AVX2 __m256i widen16Avx2(__m128i v) {
    return Usn ? _mm256_cvtepu16_epi32(v) : _mm256_cvtepi16_epi32(v);
}
template <bool Usn>
CORVANE_AVX2 __m256i widen8Avx2(__m128i v) {
    return Usn ? _mm256_cvtepu8_epi32(v) : _mm256_cvtepi8_epi32(v);
}

// Two elements as two quadwords' lanes.
template <uint32_t Vn, uint32_t Vl, bool Usn>
CORVANE_AVX2 __m256i decodePairAvx2(const uint8_t* e) {
    const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(e));
    if constexpr (Vn == 3) {
        if constexpr (Vl == 0) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e));
        if constexpr (Vl == 1) return widen16Avx2<Usn>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e)));
        if constexpr (Vl == 2) return widen8Avx2<Usn>(low);
    }
    const __m256i lanes = Vn == 1 ? _mm256_setr_epi32(0, 1, 0, 1, 2, 3, 2, 3)   // V2: x, y, x, y per element
                                  : _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);  // S: each into four lanes
    __m256i wide;
    // Where only the low 128 bits are loaded, the upper half is undefined after the cast. That is
    // harmless because the pair fills at most four lanes and the indices above stay within 0 to 3.
    if constexpr (Vn == 1 && Vl == 0)
        wide = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e)));
    else if constexpr (Vn == 1 && Vl == 1)
        wide = widen16Avx2<Usn>(low);
    else if constexpr (Vn == 1)
        wide = widen8Avx2<Usn>(_mm_cvtsi32_si128(static_cast<int>(load<uint32_t>(e))));
    else if constexpr (Vl == 0)
        wide = _mm256_castsi128_si256(low);
    else if constexpr (Vl == 1)
        wide = widen16Avx2<Usn>(_mm_cvtsi32_si128(static_cast<int>(load<uint32_t>(e))));
    else
        wide = widen8Avx2<Usn>(_mm_cvtsi32_si128(load<uint16_t>(e)));
    // This permute can cross the 128-bit halves, which is needed because the second element's
    // values start in the low half and belong in the high one.
    return _mm256_permutevar8x32_epi32(wide, lanes);
}

template <uint32_t Vn, uint32_t Vl, bool Usn>
CORVANE_AVX2 void storeContiguousAvx2(uint8_t* target, const uint8_t* e, uint32_t n) {
    using F = Format<Vn, Vl, Usn>;
    uint32_t i = 0;
    if constexpr (Vn == 2) {
        // V3-32: the pair's 24 bytes as two overlapping 16-byte loads, w taken from the old quadwords.
        const __m256i xyz = _mm256_setr_epi32(0, 1, 2, 3, 5, 6, 7, 7);
        // The two loads hold words 0 1 2 3 and 2 3 4 5. xyz moves words 0-2 and 3-5 into the xyz
        // lanes of the two quadwords, and 0x88 selects lanes 3 and 7, the two w, from the old
        // contents.
        for (; i + 2 <= n; i += 2, target += 32, e += 24) {
            const __m256i both =
                _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e))),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 8)), 1);
            const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(target));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(target),
                                _mm256_blend_epi32(_mm256_permutevar8x32_epi32(both, xyz), old, 0x88));
        }
    } else {
        for (; i + 2 <= n; i += 2, target += 32, e += 2 * F::kBytes)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(target), decodePairAvx2<Vn, Vl, Usn>(e));
    }
    // An odd count leaves one element. Another pair step would read past the data and write a
    // quadword beyond the run.
    if (i < n) F::store(target, e);
}

template <uint32_t Vn, uint32_t Vl, bool Usn>
void storeContiguous(UnpackIsa isa, uint8_t* target, const uint8_t* e, uint32_t n) {
    using F = Format<Vn, Vl, Usn>;
    // V3-16 and V3-8 have no wide form and take the loop below with either instruction set.
    if constexpr (kHasAvx2Form<Vn, Vl>) {
        if (isa == UnpackIsa::Avx2) return storeContiguousAvx2<Vn, Vl, Usn>(target, e, n);
    }
    for (uint32_t i = 0; i < n; ++i, target += 16, e += F::kBytes) F::store(target, e);
}

template <uint32_t Vn, uint32_t Vl, bool Usn>
void unpackPlain(UnpackIsa isa, uint8_t* vuData, const uint8_t* data, uint32_t start, uint32_t num, uint32_t cl,
                 uint32_t wl) {
    using F = Format<Vn, Vl, Usn>;
    if (cl == wl) {
        // One run: contiguous quadwords, split once where the address wraps.
        for (uint32_t q = 0, at = start & kAddressMask; q < num; at = 0) {
            const uint32_t n = std::min(num - q, kVu1Qwords - at);
            storeContiguous<Vn, Vl, Usn>(isa, vuData + 16 * at, data + F::kBytes * q, n);
            q += n;
        }
        return;
    }
    // runStart grows without wrapping and is masked for each quadword, so a run may cross the end
    // of the memory.
    for (uint32_t q = 0, runStart = start; q < num; runStart += cl)
        for (uint32_t p = 0; p < wl && q < num; ++p, ++q)
            F::store(vuData + 16 * ((runStart + p) & kAddressMask), data + F::kBytes * q);
}

template <typename F>
void unpackMasked(uint8_t* vuData, const uint8_t* data, uint32_t start, uint32_t num, uint32_t cl, uint32_t wl,
                  const MaskSelect& s) {
    // CL equal to WL needs no separate case: the runs then follow each other without a gap, but
    // they are still walked by position because the mask depends on it.
    for (uint32_t q = 0, runStart = start; q < num; runStart += cl) {
        for (uint32_t p = 0; p < wl && q < num; ++p, ++q) {
            auto* target = reinterpret_cast<__m128i*>(vuData + 16 * ((runStart + p) & kAddressMask));
            const unsigned slot = p < 3 ? p : 3;
            const __m128i decoded = _mm_and_si128(F::decode(data + F::kBytes * q), s.takeDecoded[slot]);
            const __m128i old = _mm_and_si128(_mm_loadu_si128(target), s.keepOld[slot]);
            _mm_storeu_si128(target, _mm_or_si128(_mm_or_si128(decoded, old), s.constant[slot]));
        }
    }
}

template <UnpackIsa Isa, uint32_t Vn, uint32_t Vl>
void unpackFormat(uint8_t* vuData, const uint8_t* data, uint32_t start, uint32_t num, uint32_t cl, uint32_t wl,
                  uint32_t mask, bool usn, const uint32_t* row, const uint32_t* col) {
    // unpack passes mask 0 for an unmasked code. A masked code whose mask is 0 takes data in every
    // lane as well, so both can use the plain stores.
    if (mask != 0) {
        const MaskSelect s = maskSelect(mask, Vn == 2, row, col);
        if (usn)
            unpackMasked<Format<Vn, Vl, true>>(vuData, data, start, num, cl, wl, s);
        else
            unpackMasked<Format<Vn, Vl, false>>(vuData, data, start, num, cl, wl, s);
    } else if (usn) {
        unpackPlain<Vn, Vl, true>(Isa, vuData, data, start, num, cl, wl);
    } else {
        unpackPlain<Vn, Vl, false>(Isa, vuData, data, start, num, cl, wl);
    }
}

// The order is vn * 3 + vl, the index unpack computes: V3-16, with vn 2 and vl 1, is entry 7.
// Adding or moving an entry means changing that index too.
template <UnpackIsa Isa>
constexpr std::array<UnpackRoutine, 12> kRoutines = {
    unpackFormat<Isa, 0, 0>, unpackFormat<Isa, 0, 1>, unpackFormat<Isa, 0, 2>, unpackFormat<Isa, 1, 0>,
    unpackFormat<Isa, 1, 1>, unpackFormat<Isa, 1, 2>, unpackFormat<Isa, 2, 0>, unpackFormat<Isa, 2, 1>,
    unpackFormat<Isa, 2, 2>, unpackFormat<Isa, 3, 0>, unpackFormat<Isa, 3, 1>, unpackFormat<Isa, 3, 2>,
};

}  // namespace

UnpackIsa hostUnpackIsa() {
    // The processor is queried on the first call only; later calls return the stored answer.
    static const UnpackIsa isa = __builtin_cpu_supports("avx2") ? UnpackIsa::Avx2 : UnpackIsa::Sse2;
    return isa;
}

const std::array<UnpackRoutine, 12>& unpackRoutines(UnpackIsa isa) {
    return isa == UnpackIsa::Avx2 ? kRoutines<UnpackIsa::Avx2> : kRoutines<UnpackIsa::Sse2>;
}

void unpack(uint8_t* vuData, uint32_t code, uint32_t start, const uint8_t* data, const UnpackRegisters& regs) {
    const UnpackCode u{code};
    const WriteCycle cycle = WriteCycle::of(regs.cycle);
    // The fast paths add no ROW values, write no fill positions and have no table entry for vl 3,
    // so any of these goes to unpackGeneral. Mode 3 counts as no arithmetic, as it does there.
    if ((regs.mode == 0 || regs.mode == 3) && cycle.cl >= cycle.wl && u.vl() <= 2) {
        if (!u.masked() && u.vn() == 3 && u.vl() == 0) {
            unpackBlockCopy(vuData, data, start, u.num(), cycle.cl, cycle.wl);
        } else {
            unpackRoutines(hostUnpackIsa())[u.vn() * 3 + u.vl()](vuData, data, start, u.num(), cycle.cl, cycle.wl,
                                                                 u.masked() ? regs.mask : 0, u.usn(), regs.row,
                                                                 regs.col);
        }
        return;
    }
    unpackGeneral(vuData, code, start, data, regs);
}

}  // namespace vif_unpack
