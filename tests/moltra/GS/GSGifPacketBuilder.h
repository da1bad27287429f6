/*
 * Builds GS input as 64-bit words, two to a qword with the low half first, in the order of the
 * calls. The packed helpers return a Packed pair that operator<< appends, while the reg helpers
 * return one 64-bit value for ad or reglist. Fields narrower than their argument are masked, so an
 * oversized value loses its high bits instead of spilling into its neighbour. Nothing compares the
 * data with the tag's nloop and nreg: a test must append the right amount itself, and may cut a
 * packet short with slice.
 */
#pragma once

// Builds GIF packets for the GSState tests. The bit layouts are those of the GS User's Manual (GIFtag,
// PACKED register formats, A+D, the GS register formats), written here independently of the code under
// test so that each checks the other.

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace gs_test {

// GIFtag: NLOOP [14:0], EOP [15], PRE [46], PRIM [57:47], FLG [59:58], NREG [63:60], REGS [127:64].
struct GifTag {
    // Counts rounds of nreg qwords in PACKED, rounds of nreg 64-bit words in REGLIST, and plain
    // qwords in IMAGE.
    uint32_t nloop = 0;
    bool eop = false;
    bool pre = false;
    uint32_t prim = 0;
    uint32_t flg = 0;   // 0 PACKED, 1 REGLIST, 2 IMAGE
    uint32_t nreg = 0;  // 0 means 16
    // One descriptor per entry. nreg is not derived from the size, so set both.
    std::vector<uint8_t> regs = {};
};

inline constexpr uint32_t kPacked = 0, kReglist = 1, kImage = 2;

class GifPacket {
public:
    // For example, nloop 1, nreg 1 and regs {0xE} give lo 0x1000000000000001 and hi 0xE.
    GifPacket& tag(const GifTag& t) {
        // Each field is widened before its shift, because shifting a 32-bit value by 46 or more is
        // undefined.
        uint64_t lo = (uint64_t{t.nloop} & 0x7FFF) | uint64_t{t.eop} << 15 | uint64_t{t.pre} << 46 |
                      (uint64_t{t.prim} & 0x7FF) << 47 | (uint64_t{t.flg} & 3) << 58 | (uint64_t{t.nreg} & 0xF) << 60;
        uint64_t hi = 0;
        // The first descriptor takes the lowest four bits. The bound of 16 keeps the last shift at
        // 60; a further entry is ignored.
        for (size_t i = 0; i < t.regs.size() && i < 16; ++i) hi |= (uint64_t{t.regs[i]} & 0xF) << (4 * i);
        return qword(lo, hi);
    }
    GifPacket& qword(uint64_t lo, uint64_t hi) {
        m_words.push_back(lo);
        m_words.push_back(hi);
        return *this;
    }
    // A+D: the register value in [63:0], the register address in [71:64].
    GifPacket& ad(uint8_t address, uint64_t value) { return qword(value, address); }
    // REGLIST data: 64-bit words, padded with one zero word to a whole qword.
    GifPacket& reglist(std::initializer_list<uint64_t> words) {
        // Padding is added per call, so {21, 22, 23} becomes four words. An odd list split over
        // two calls would get a zero in its middle.
        for (uint64_t w : words) m_words.push_back(w);
        if (words.size() % 2) m_words.push_back(0);
        return *this;
    }
    // The other packet must not be this one, since vector::insert forbids a source range inside
    // its own container.
    GifPacket& append(const GifPacket& other) {
        m_words.insert(m_words.end(), other.m_words.begin(), other.m_words.end());
        return *this;
    }

    // The pointer holds only until the next call that adds words, which may reallocate the vector.
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(m_words.data()); }
    uint32_t qwords() const { return static_cast<uint32_t>(m_words.size() / 2); }
    // The qwords from first on, as a buffer of their own (so that reading past it is caught).
    std::vector<uint64_t> slice(uint32_t first, uint32_t count) const {
        // Two words per qword: slice(3, 2) copies words 6 to 9. The range must lie inside the
        // packet, as nothing checks it.
        return {m_words.begin() + 2 * first, m_words.begin() + 2 * (first + count)};
    }

private:
    std::vector<uint64_t> m_words;
};

inline uint64_t floatBits(float f) {
    return std::bit_cast<uint32_t>(f);
}

// PACKED register formats.
struct Packed {
    uint64_t lo, hi;
};
// Each component sits in its own 32-bit lane, with only the low byte used.
inline Packed packedRgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return {(r & 0xFF) | uint64_t{g & 0xFF} << 32, (b & 0xFF) | uint64_t{a & 0xFF} << 32};
}
inline Packed packedStq(uint32_t sBits, uint32_t tBits, uint32_t qBits) {
    return {sBits | uint64_t{tBits} << 32, qBits};
}
inline Packed packedUv(uint32_t u, uint32_t v) {
    return {(u & 0x3FFF) | uint64_t{v & 0x3FFF} << 32, 0};
}
inline Packed packedFog(uint32_t f) {
    return {0, uint64_t{f & 0xFF} << 36};
}
// Z starts at bit 4 of the high word and F at bit 36. Setting adc stores the vertex without a
// drawing kick.
inline Packed packedXyzf(uint32_t x, uint32_t y, uint32_t z, uint32_t f, bool adc = false) {
    return {(x & 0xFFFF) | uint64_t{y & 0xFFFF} << 32,
            uint64_t{z & 0xFFFFFF} << 4 | uint64_t{f & 0xFF} << 36 | uint64_t{adc} << 47};
}
// Z is a full 32 bits here, so it needs no mask and there is no room for fog.
inline Packed packedXyz(uint32_t x, uint32_t y, uint32_t z, bool adc = false) {
    return {(x & 0xFFFF) | uint64_t{y & 0xFFFF} << 32, z | uint64_t{adc} << 47};
}
inline GifPacket& operator<<(GifPacket& p, const Packed& q) {
    return p.qword(q.lo, q.hi);
}

// GS register formats (A+D and REGLIST values).
inline uint64_t regRgbaq(uint32_t r, uint32_t g, uint32_t b, uint32_t a, uint32_t qBits) {
    return (r & 0xFF) | (g & 0xFF) << 8 | (b & 0xFF) << 16 | uint64_t{a & 0xFF} << 24 | uint64_t{qBits} << 32;
}
inline uint64_t regSt(uint32_t sBits, uint32_t tBits) {
    return sBits | uint64_t{tBits} << 32;
}
// The coordinates are 16 bits apart here, but 32 apart in the PACKED form.
inline uint64_t regUv(uint32_t u, uint32_t v) {
    return (u & 0x3FFF) | uint64_t{v & 0x3FFF} << 16;
}
inline uint64_t regFog(uint32_t f) {
    return uint64_t{f & 0xFF} << 56;
}
inline uint64_t regXyzf(uint32_t x, uint32_t y, uint32_t z, uint32_t f) {
    return (x & 0xFFFF) | uint64_t{y & 0xFFFF} << 16 | uint64_t{z & 0xFFFFFF} << 32 | uint64_t{f & 0xFF} << 56;
}
inline uint64_t regXyz(uint32_t x, uint32_t y, uint32_t z) {
    return (x & 0xFFFF) | uint64_t{y & 0xFFFF} << 16 | uint64_t{z} << 32;
}
// Type 6 with attributes 0x42 (TME and CTXT) gives 6 | 0x210 = 0x216.
inline uint64_t regPrim(uint32_t type, uint32_t attributes = 0) {
    return (type & 7) | (attributes & 0xFF) << 3;  // IIP TME FGE ABE AA1 FST CTXT FIX from bit 3
}
struct Tex0 {
    uint32_t tbp0 = 0, tbw = 0, psm = 0, tw = 0, th = 0, tcc = 0, tfx = 0;
    uint32_t cbp = 0, cpsm = 0, csm = 0, csa = 0, cld = 0;
};
inline uint64_t regTex0(const Tex0& t) {
    // TH covers bits 30 to 33 and so crosses the 32-bit boundary, which is why it must be widened
    // first.
    return (t.tbp0 & 0x3FFF) | uint64_t{t.tbw & 0x3F} << 14 | uint64_t{t.psm & 0x3F} << 20 |
           uint64_t{t.tw & 0xF} << 26 | uint64_t{t.th & 0xF} << 30 | uint64_t{t.tcc & 1} << 34 |
           uint64_t{t.tfx & 3} << 35 | uint64_t{t.cbp & 0x3FFF} << 37 | uint64_t{t.cpsm & 0xF} << 51 |
           uint64_t{t.csm & 1} << 55 | uint64_t{t.csa & 0x1F} << 56 | uint64_t{t.cld & 7} << 61;
}
inline uint64_t regTexclut(uint32_t cbw, uint32_t cou, uint32_t cov) {
    return (cbw & 0x3F) | (cou & 0x3F) << 6 | uint64_t{cov & 0x3FF} << 12;
}
inline uint64_t regClamp(uint32_t wms, uint32_t wmt, uint32_t minu, uint32_t maxu, uint32_t minv, uint32_t maxv) {
    return (wms & 3) | (wmt & 3) << 2 | (minu & 0x3FF) << 4 | uint64_t{maxu & 0x3FF} << 14 |
           uint64_t{minv & 0x3FF} << 24 | uint64_t{maxv & 0x3FF} << 34;
}
inline uint64_t regScissor(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    return (x0 & 0x7FF) | uint64_t{x1 & 0x7FF} << 16 | uint64_t{y0 & 0x7FF} << 32 | uint64_t{y1 & 0x7FF} << 48;
}
inline uint64_t regXyoffset(uint32_t ofx, uint32_t ofy) {
    return (ofx & 0xFFFF) | uint64_t{ofy & 0xFFFF} << 32;
}
inline uint64_t regFrame(uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t fbmsk) {
    return (fbp & 0x1FF) | uint64_t{fbw & 0x3F} << 16 | uint64_t{psm & 0x3F} << 24 | uint64_t{fbmsk} << 32;
}
// Only the alpha test switch, its method and its fail action are set; the reference value and the
// depth test fields stay 0.
inline uint64_t regTest(uint32_t ate, uint32_t atst, uint32_t afail) {
    return (ate & 1) | (atst & 7) << 1 | (afail & 3) << 12;
}
inline uint64_t regTrxpos(uint32_t ssax, uint32_t ssay, uint32_t dsax, uint32_t dsay) {
    return (ssax & 0x7FF) | uint64_t{ssay & 0x7FF} << 16 | uint64_t{dsax & 0x7FF} << 32 | uint64_t{dsay & 0x7FF} << 48;
}
inline uint64_t regTrxreg(uint32_t rrw, uint32_t rrh) {
    return (rrw & 0xFFF) | uint64_t{rrh & 0xFFF} << 32;
}

}  // namespace gs_test
