// DrawScanlineC: texture sampling. Texel coordinates are 16.16 fixed point; integer coordinates are packed
// into 16-bit lanes as generated code packs them, per 4-pixel half the four u lanes then the four v lanes,
// so that lane l of a bound pattern applies to packed lane l.

#include <algorithm>
#include <bit>

#include "moltra/GS/Renderers/SW/GSDrawScanlineStages.h"
#include "moltra/GS/Renderers/SW/GSScanlineNumerics.h"

namespace gs_scanline {

namespace {

constexpr int32_t kHalfTexel = 0x8000;
constexpr int kLevels = 7;

// Packed lane of pixel j's u coordinate; its v coordinate is 4 lanes further.
constexpr int uLane(int j) {
    return 8 * (j >> 2) + (j & 3);
}

// Lower and upper bound (or AND mask and OR value in repeat lanes) per packed lane.
struct Bounds {
    int16_t lo[16];
    int16_t hi[16];
};

int16_t packSigned(int32_t v) {
    return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

int32_t sub32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Arithmetic shift by a per-lane count; 32 or more leaves only the sign.
int32_t shiftRightArithmetic(int32_t v, uint32_t n) {
    return v >> std::min<uint32_t>(n, 31);
}

// Level index of a texture_levels entry. Keys the draw preparation builds never select a level past the
// prepared ones; the index is bounded so that an out-of-range level reads a prepared level instead of
// memory beyond the table.
const uint8_t* levelBase(const GSScanlineDrawConstants& c, uint32_t level) {
    return c.texture_levels[std::min<uint32_t>(level, kLevels - 1)];
}

int16_t wrap(const GSScanlineDrawConstants& c, const Bounds& b, int l, int16_t value) {
    if (c.uv_wrap_mask[l & 7] == 0xFFFF) return static_cast<int16_t>((value & b.lo[l]) | b.hi[l]);
    return gs_lanes::min(gs_lanes::max(value, b.lo[l]), b.hi[l]);
}

uint32_t fetch(const Span& s, const uint8_t* base, int16_t tu, int16_t tv) {
    const uint32_t index = static_cast<uint32_t>(static_cast<uint16_t>(tu)) +
                           (static_cast<uint32_t>(static_cast<uint16_t>(tv)) << (s.key.tw() + 3));
    if (s.key.tlu()) return s.c.palette[base[index]];
    return load32(base + 4 * static_cast<size_t>(index));
}

void split(uint32_t texel, int16_t& r, int16_t& g, int16_t& b, int16_t& a) {
    r = static_cast<int16_t>(texel & 0xFF);
    g = static_cast<int16_t>((texel >> 8) & 0xFF);
    b = static_cast<int16_t>((texel >> 16) & 0xFF);
    a = static_cast<int16_t>(texel >> 24);
}

// a + (((b - a) x w) >> 4) with a 4-bit weight.
int16_t lerp4(int16_t a, int16_t b, int16_t w) {
    return gs_lanes::add(a, static_cast<int16_t>(gs_lanes::mulLow(gs_lanes::sub(b, a), w) >> 4));
}

// Samples one level at the 16.16 coordinates u, v (already offset by half a texel for bilinear filtering)
// for each pixel, from the level whose base the pixel names; the result is rb and ga.
void sampleLevel(const Span& s, const int32_t u[8], const int32_t v[8], const Bounds& b, const uint8_t* const base[8],
                 int16_t rb[16], int16_t ga[16]) {
    const bool ltf = s.key.ltf();
    for (int j = 0; j < 8; ++j) {
        const int lu = uLane(j), lv = lu + 4;
        const int16_t pu = packSigned(u[j] >> 16), pv = packSigned(v[j] >> 16);
        const int16_t tu0 = wrap(s.c, b, lu, pu), tv0 = wrap(s.c, b, lv, pv);
        int16_t r, g, bl, a;
        split(fetch(s, base[j], tu0, tv0), r, g, bl, a);
        if (ltf) {
            const int16_t uf = static_cast<int16_t>((static_cast<uint32_t>(u[j]) & 0xFFFF) >> 12);
            const int16_t vf = static_cast<int16_t>((static_cast<uint32_t>(v[j]) & 0xFFFF) >> 12);
            const int16_t tu1 = wrap(s.c, b, lu, gs_lanes::add(pu, 1));
            const int16_t tv1 = wrap(s.c, b, lv, gs_lanes::add(pv, 1));
            int16_t c01[4], c10[4], c11[4];
            split(fetch(s, base[j], tu1, tv0), c01[0], c01[1], c01[2], c01[3]);
            split(fetch(s, base[j], tu0, tv1), c10[0], c10[1], c10[2], c10[3]);
            split(fetch(s, base[j], tu1, tv1), c11[0], c11[1], c11[2], c11[3]);
            const int16_t c00[4] = {r, g, bl, a};
            int16_t out[4];
            for (int i = 0; i < 4; ++i) {
                const int16_t top = lerp4(c00[i], c01[i], uf);
                const int16_t bottom = lerp4(c10[i], c11[i], uf);
                out[i] = lerp4(top, bottom, vf);
            }
            r = out[0], g = out[1], bl = out[2], a = out[3];
        }
        rb[2 * j] = r;
        rb[2 * j + 1] = bl;
        ga[2 * j] = g;
        ga[2 * j + 1] = a;
    }
}

void level0Bounds(const GSScanlineDrawConstants& c, Bounds& b) {
    for (int l = 0; l < 16; ++l) {
        b.lo[l] = static_cast<int16_t>(c.uv_min[l & 7]);
        b.hi[l] = static_cast<int16_t>(c.uv_max[l & 7]);
    }
}

// The level value of log2(q) in 16.16 fixed point: the polynomial, scale and bias in single precision in
// this order, clamped to 0..max_level, rounded to nearest.
int32_t levelOfDetail(const GSScanlineDrawConstants& c, int j, float q) {
    const float c0 = std::bit_cast<float>(0x3E515A4Bu);  // about 0.204446
    const float c1 = std::bit_cast<float>(0xBF8649E9u);  // about -1.0491306
    const float c2 = std::bit_cast<float>(0x401221A2u);  // about 2.2833028
    const uint32_t bits = std::bit_cast<uint32_t>(q);
    const float e = static_cast<float>(static_cast<int32_t>((bits << 1) >> 24) - 127);
    const float m = std::bit_cast<float>((bits & 0x007FFFFF) | 0x3F800000);
    const float log2q = ((m * c0 + c1) * m + c2) * (m - 1.0f) + e;
    float lod = log2q * c.lod_scale[j] + c.lod_bias[j];
    lod = lod < c.max_level[j] ? lod : c.max_level[j];
    lod = lod > 0.0f ? lod : 0.0f;
    return gs_lanes::round(lod);
}

void sampleWithoutMipmaps(const Span& s, int32_t u[8], int32_t v[8], Group& g) {
    if (s.key.ltf() && !s.key.fst())
        for (int j = 0; j < 8; ++j) {
            u[j] = sub32(u[j], kHalfTexel);
            v[j] = sub32(v[j], kHalfTexel);
        }
    Bounds b;
    level0Bounds(s.c, b);
    const uint8_t* base[8];
    for (auto& p : base) p = s.c.texture_levels[0];
    sampleLevel(s, u, v, b, base, g.rb, g.ga);
}

void sampleWithMipmaps(const Span& s, const int32_t u[8], const int32_t v[8], Group& g) {
    const GSScanlineKey key = s.key;
    const GSScanlineDrawConstants& c = s.c;
    uint32_t level[8];
    uint16_t fraction[16] = {};
    Bounds b;
    if (key.lcm()) {
        for (uint32_t& l : level) l = static_cast<uint32_t>(c.fixed_level[0]);
        for (int l = 0; l < 16; ++l) {
            b.lo[l] = static_cast<int16_t>(s.local.scratch.level_uv_bounds[0][l]);
            b.hi[l] = static_cast<int16_t>(s.local.scratch.level_uv_bounds[1][l]);
        }
        for (int l = 0; l < 16; ++l) fraction[l] = c.fixed_level_frac[l];
    } else {
        for (int j = 0; j < 8; ++j) {
            int32_t lod = levelOfDetail(c, j, s.q[j]);
            if (key.mmin() == 1) lod = static_cast<int32_t>(static_cast<uint32_t>(lod) + 0x8000);  // nearest level
            level[j] = static_cast<uint32_t>(lod) >> 16;
            fraction[2 * j] = fraction[2 * j + 1] = static_cast<uint16_t>(lod);
            auto shifted = [&](uint16_t bound) {
                return static_cast<int16_t>(level[j] >= 32 ? 0 : uint32_t{bound} >> level[j]);
            };
            const int lu = uLane(j);
            b.lo[lu] = shifted(c.uv_min[j & 3]);
            b.lo[lu + 4] = shifted(c.uv_min[4 + (j & 3)]);
            b.hi[lu] = shifted(c.uv_max[j & 3]);
            b.hi[lu + 4] = shifted(c.uv_max[4 + (j & 3)]);
        }
    }

    int32_t lu[8], lv[8], su[8], sv[8];
    for (int j = 0; j < 8; ++j) {
        lu[j] = shiftRightArithmetic(u[j], level[j]);
        lv[j] = shiftRightArithmetic(v[j], level[j]);
    }
    auto offsetForFilter = [&](const int32_t from_u[8], const int32_t from_v[8]) {
        for (int j = 0; j < 8; ++j) {
            su[j] = key.ltf() ? sub32(from_u[j], kHalfTexel) : from_u[j];
            sv[j] = key.ltf() ? sub32(from_v[j], kHalfTexel) : from_v[j];
        }
    };
    const uint8_t* base[8];
    for (int j = 0; j < 8; ++j) base[j] = levelBase(c, level[j]);
    offsetForFilter(lu, lv);
    sampleLevel(s, su, sv, b, base, g.rb, g.ga);
    if (key.mmin() != 2) return;

    // The next level: coordinates and bounds halved, then the two colours blended by the level fraction.
    int16_t rb0[16], ga0[16];
    std::memcpy(rb0, g.rb, sizeof(rb0));
    std::memcpy(ga0, g.ga, sizeof(ga0));
    int32_t nu[8], nv[8];
    for (int j = 0; j < 8; ++j) {
        nu[j] = lu[j] >> 1;
        nv[j] = lv[j] >> 1;
        base[j] = levelBase(c, level[j] + 1);
    }
    for (int l = 0; l < 16; ++l) {
        b.lo[l] = gs_lanes::shiftRightLogical(b.lo[l], 1);
        b.hi[l] = gs_lanes::shiftRightLogical(b.hi[l], 1);
    }
    offsetForFilter(nu, nv);
    sampleLevel(s, su, sv, b, base, g.rb, g.ga);
    for (int l = 0; l < 16; ++l) {
        const int16_t f = static_cast<int16_t>(fraction[l] >> 1);
        g.rb[l] = gs_lanes::lerp(g.rb[l], rb0[l], f);
        g.ga[l] = gs_lanes::lerp(g.ga[l], ga0[l], f);
    }
}

}  // namespace

void sampleTexture(const Span& s, Group& g) {
    int32_t u[8], v[8];
    for (int j = 0; j < 8; ++j) {
        if (s.key.fst()) {
            u[j] = s.u[j];
            v[j] = s.v[j];
        } else {
            u[j] = gs_lanes::truncate(s.s[j] / s.q[j]);
            v[j] = gs_lanes::truncate(s.t[j] / s.q[j]);
        }
    }
    if (s.key.mmin() == 0)
        sampleWithoutMipmaps(s, u, v, g);
    else
        sampleWithMipmaps(s, u, v, g);
}

}  // namespace gs_scanline
