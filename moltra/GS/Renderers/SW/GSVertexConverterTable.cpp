/*
 * Converts GS vertices to the rasterizer's floating-point form through a table of routines.
 * FillSwVertexConverterTable must run before any lookup, as the entries are null until then. Each
 * routine is one instance of convert, which fixes the primitive kind and coordinate mode at
 * compile time, so the vertex loop does not test them again.
 */
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"

#include <algorithm>
#include <cstring>

#include "moltra/GS/GSLocalMemory.h"

GSVertexConverter SwVertexConverterTable[32];

namespace gs_sw_convert {

namespace {

enum class Coords { None, Stq, StqDivided, Uv };

template <bool Sprite, Coords C>
void convert(const GSContextRegisters& ctx, GSVertexSW* dst, const GSVertexGuest* src, int32_t count) {
    const int32_t ofx = static_cast<int32_t>(ctx.XYOFFSET.ofx()), ofy = static_cast<int32_t>(ctx.XYOFFSET.ofy());
    // ST becomes texels with 16 fraction bits: at TW 8, S 0.5 x 65536 x 256 is 8388608, texel 128.
    const float sw = static_cast<float>(0x10000u << ctx.TEX0.tw());
    const float th = static_cast<float>(0x10000u << ctx.TEX0.th());
    // The largest depth the Z format holds: 0xFFFFFF for class 1, 0xFFFF for class 2.
    const uint32_t zmax = 0xFFFFFFFFu >> (8 * GSPixelFormatTable[ctx.ZBUF.psm() & 63].colorClass);

    for (int32_t i = 0; i < count; ++i) {
        const GSVertexGuest& v = src[i];
        GSVertexSW& d = dst[i];
        // A component of 255 becomes 32640, which still fits a signed 16-bit lane.
        d.c = {v.RGBAQ.R * 128.0f, v.RGBAQ.G * 128.0f, v.RGBAQ.B * 128.0f, v.RGBAQ.A * 128.0f};
        // Positions have 4 fraction bits: X 33000 with offset 32768 gives 232 / 16 = 14.5.
        d.p.x = static_cast<float>(static_cast<int32_t>(v.XYZ.X) - ofx) * 0.0625f;
        d.p.y = static_cast<float>(static_cast<int32_t>(v.XYZ.Y) - ofy) * 0.0625f;
        const float fog = static_cast<float>(v.FOG & 0xFF) * 128.0f;
        if constexpr (Sprite) {
            // Depth as f32 and fog beside it; the integer depth in the last texture lane.
            const float lanes[2] = {static_cast<float>(static_cast<int32_t>(v.XYZ.Z)), fog};
            std::memcpy(&d.p.z, lanes, sizeof lanes);
        } else {
            // A double holds every 32-bit depth exactly, where a float would round above 2^24.
            d.p.z = static_cast<double>(v.XYZ.Z);
        }
        d.t = {0.0f, 0.0f, 0.0f, fog};
        if constexpr (C == Coords::Stq) {
            d.t.s = v.ST.S * sw;
            d.t.t = v.ST.T * th;
            d.t.q = v.RGBAQ.Q;
        } else if constexpr (C == Coords::StqDivided) {
            // A sprite's two corners divide by its second vertex's Q.
            const float q = Sprite && ((count - i) % 2 == 0) && i + 1 < count ? src[i + 1].RGBAQ.Q : v.RGBAQ.Q;
            // In a sprite list of 4, vertices 0 and 2 take the Q of 1 and 3. t.q stays 0, since
            // the division is done here.
            d.t.s = v.ST.S / q * sw;
            d.t.t = v.ST.T / q * th;
        } else if constexpr (C == Coords::Uv) {
            // UV has 4 fraction bits, and 4096 brings it to the same 16 as ST: U 24, texel 1.5,
            // becomes 98304.
            d.t.s = static_cast<float>(v.UV.U) * 4096.0f;
            d.t.t = static_cast<float>(v.UV.V) * 4096.0f;
        }
        if constexpr (Sprite) {
            // Overwrites the fog lane set in t above, so it must come after; a sprite's fog
            // survives beside its depth in p.z.
            const uint32_t z = std::min(v.XYZ.Z, zmax);
            std::memcpy(&d.t.f, &z, sizeof z);
        }
    }
}

}  // namespace

void ConvertUntextured(const GSContextRegisters& c, GSVertexSW* d, const GSVertexGuest* s, int32_t n) {
    convert<false, Coords::None>(c, d, s, n);
}
void ConvertStq(const GSContextRegisters& c, GSVertexSW* d, const GSVertexGuest* s, int32_t n) {
    convert<false, Coords::Stq>(c, d, s, n);
}
void ConvertStqDivided(const GSContextRegisters& c, GSVertexSW* d, const GSVertexGuest* s, int32_t n) {
    convert<false, Coords::StqDivided>(c, d, s, n);
}
void ConvertUv(const GSContextRegisters& c, GSVertexSW* d, const GSVertexGuest* s, int32_t n) {
    convert<false, Coords::Uv>(c, d, s, n);
}
void ConvertSpriteUntextured(const GSContextRegisters& c, GSVertexSW* d, const GSVertexGuest* s, int32_t n) {
    convert<true, Coords::None>(c, d, s, n);
}
void ConvertSpriteStq(const GSContextRegisters& c, GSVertexSW* d, const GSVertexGuest* s, int32_t n) {
    convert<true, Coords::Stq>(c, d, s, n);
}
void ConvertSpriteStqDivided(const GSContextRegisters& c, GSVertexSW* d, const GSVertexGuest* s, int32_t n) {
    convert<true, Coords::StqDivided>(c, d, s, n);
}
void ConvertSpriteUv(const GSContextRegisters& c, GSVertexSW* d, const GSVertexGuest* s, int32_t n) {
    convert<true, Coords::Uv>(c, d, s, n);
}

}  // namespace gs_sw_convert

// All 32 entries are set, though qDivide changes nothing for untextured or UV draws. A textured
// sprite with FST 0 and qDivide 1 lands at ((3 x 2 + 1) x 2 + 0) x 2 + 1 = 29,
// ConvertSpriteStqDivided.
void FillSwVertexConverterTable() {
    using namespace gs_sw_convert;
    for (uint32_t prim = 0; prim < 4; ++prim) {
        const bool sprite = prim == 3;
        for (int fst = 0; fst < 2; ++fst)
            for (int q = 0; q < 2; ++q) {
                SwVertexConverterTable[GSVertexConverterIndex(prim, false, fst, q)] =
                    sprite ? ConvertSpriteUntextured : ConvertUntextured;
                SwVertexConverterTable[GSVertexConverterIndex(prim, true, fst, q)] =
                    fst ? (sprite ? ConvertSpriteUv : ConvertUv)
                        : q ? (sprite ? ConvertSpriteStqDivided : ConvertStqDivided)
                            : (sprite ? ConvertSpriteStq : ConvertStq);
            }
    }
}
