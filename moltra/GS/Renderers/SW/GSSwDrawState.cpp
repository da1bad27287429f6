// The draw-state selection: the scanline key and per-draw constants of a rasterised draw, its texture levels
// and the clamp and mask values in the forms the scanline functions read.

#include "moltra/GS/Renderers/SW/GSSwDrawState.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"

namespace isa_native {

namespace {

using F = GSScanlineField;

constexpr uint32_t kEqualRgba = 0xFFFF;
constexpr uint32_t kEqualZ = 1u << 18;
constexpr uint32_t kEqualQ = 1u << 22;
constexpr size_t kPaletteBytes = 1024;

int32_t truncateToInt32(float v) {
    // As the processor converts: out of range or NaN gives 0x80000000.
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A TW or TH field above 10 is no size the GS has: it reads as 0 on the mipmap path.
GIFRegTEX0 withOversizeFieldsCleared(GIFRegTEX0 t) {
    if (t.tw() > 10) t.raw &= ~(uint64_t{0xF} << 26);
    if (t.th() > 10) t.raw &= ~(uint64_t{0xF} << 30);
    return t;
}

void fill(uint16_t (&lanes)[8], int from, int to, uint16_t v) {
    for (int i = from; i < to; ++i) lanes[i] = v;
}

// The texture rules of the draw state: level 0, the mip levels and the texel bounds.
bool selectTextures(GSState& gs, GSRasterizerData& d, GSSwDrawSupply& supply) {
    GSContextRegisters& ctx = *gs.currentContext;
    const GIFRegPRIM prim = gs.drawEnv.PRIM;
    GSScanlineDrawConstants& c = d.draw_constants;
    GSScanlineKey& k = c.key;
    const GIFRegTEX0 tex0 = ctx.TEX0;
    const GIFRegCLAMP clamp = ctx.CLAMP;
    const uint64_t texa = gs.drawEnv.TEXA.raw;
    GSVertexTrace& trace = gs.vertexTrace;

    // 1-4.
    k.set(F::Tfx, tex0.tfx()).set(F::Tcc, tex0.tcc()).set(F::Fst, prim.fst());
    k.set(F::Ltf, (trace.filter & GSVertexTrace::kFilterLinear) != 0);
    const uint32_t paletteSize = GSPixelFormatTable[tex0.psm() & 63].paletteSize;
    if (paletteSize != 0) {
        k.set(F::Tlu, 1);
        void* palette = supply.DrawStorage(kPaletteBytes);
        std::memcpy(palette, gs.localMemory.palette32(), 4 * static_cast<size_t>(paletteSize));
        c.palette = static_cast<const uint32_t*>(palette);
    }
    k.set(F::Wms, clamp.wms()).set(F::Wmt, clamp.wmt());
    if (k.tfx() == 0 && k.tcc() && (trace.equalFlags & kEqualRgba) == kEqualRgba && trace.minRgba[0] == 128 &&
        trace.minRgba[1] == 128 && trace.minRgba[2] == 128 && trace.minRgba[3] == 128)
        k.set(F::Tfx, 1);

    // 5-7. Level 0.
    gs.ClassifyGapCoverage();
    const bool mipmap = gs.UsesMipmapSampling();
    const float sampled[4] = {trace.minUvq[0], trace.minUvq[1], trace.maxUvq[0], trace.maxUvq[1]};
    GIFRegTEX0 fitted{ctx.Tex0WithFittedSize(sampled, k.ltf(), mipmap)};
    if (mipmap) fitted = withOversizeFieldsCleared(fitted);
    const GSTextureBounds bounds0 = gs.TextureSampleBounds(fitted, clamp, k.ltf(), true);
    GSTextureCacheSW::Texture* t = supply.TextureLevel(
        0, fitted.raw, texa, 0, {bounds0.rect[0], bounds0.rect[1], bounds0.rect[2], bounds0.rect[3]});
    if (!t) return false;
    k.set(F::Tw, t->tw - 3);

    // 8. Mip levels.
    if (mipmap) {
        const GIFRegTEX1 tex1 = ctx.TEX1;
        if (trace.lodMin > 0) k.set(F::Ltf, (tex1.mmin() >> 2) & 1);
        k.set(F::Mmin, (tex1.mmin() & 1) ? 2 : 1).set(F::Lcm, tex1.lcm());
        int32_t mxl = static_cast<int32_t>(std::min<uint32_t>(tex1.mxl(), 6)) * 65536;
        const int32_t k12 = static_cast<int32_t>(tex1.k() << 20) >> 20;  // signed 12 bits
        int32_t kv = k12 * 4096;
        const int32_t lodMin = static_cast<int32_t>(trace.lodMin);
        if (lodMin >= static_cast<int32_t>(tex1.mxl())) {
            kv = lodMin * 65536;
            k.set(F::Lcm, 1).set(F::Mmin, 1);
        }
        if (k.mmin() == 2) mxl -= 1;
        if (k.fst()) k.set(F::Lcm, 1);
        if (k.lcm()) {
            int32_t lod = std::max(std::min(kv, mxl), 0);
            if (k.mmin() == 1) lod = static_cast<int32_t>((static_cast<uint32_t>(lod) + 0x8000) & 0xFFFF0000u);
            for (int32_t& l : c.fixed_level) l = lod >> 16;
            for (uint16_t& f : c.fixed_level_frac) f = static_cast<uint16_t>(lod & 0xFFFF);
        } else {
            for (float& v : c.max_level) v = static_cast<float>(mxl);
            for (float& v : c.lod_bias) v = static_cast<float>(kv);
            for (float& v : c.lod_scale) v = -static_cast<float>(65536 << tex1.l());
        }

        const float savedMin[4] = {trace.minUvq[0], trace.minUvq[1], trace.minUvq[2], trace.minUvq[3]};
        const float savedMax[4] = {trace.maxUvq[0], trace.maxUvq[1], trace.maxUvq[2], trace.maxUvq[3]};
        GIFRegCLAMP levelClamp = clamp;
        const int levels = static_cast<int>(std::min<uint32_t>(tex1.mxl(), 6));
        bool ok = true;
        for (int i = 1; i <= levels && ok; ++i) {
            const GIFRegTEX0 ti = withOversizeFieldsCleared(gs.MipLevelTex0(i));
            const uint64_t minu = levelClamp.minu() >> 1, maxu = levelClamp.maxu() >> 1;
            const uint64_t minv = levelClamp.minv() >> 1, maxv = levelClamp.maxv() >> 1;
            levelClamp.raw = (levelClamp.raw & ~((uint64_t{0xFFFFF} << 4) | (uint64_t{0xFFFFF} << 24))) | minu << 4 |
                             maxu << 14 | minv << 24 | maxv << 34;
            for (int lane = 0; lane < 4; ++lane) {
                trace.minUvq[lane] *= 0.5f;
                trace.maxUvq[lane] *= 0.5f;
            }
            const GSTextureBounds bi = gs.TextureSampleBounds(ti, levelClamp, k.ltf(), true);
            ok = supply.TextureLevel(i, ti.raw, texa, k.tw() + 3, {bi.rect[0], bi.rect[1], bi.rect[2], bi.rect[3]});
        }
        std::memcpy(trace.minUvq, savedMin, sizeof savedMin);
        std::memcpy(trace.maxUvq, savedMax, sizeof savedMax);
        if (!ok) return false;
    } else {
        // 9. Q is already divided out: the coordinates are fixed-point texels.
        if ((trace.equalFlags & kEqualQ) != 0 || d.prim_class == 3) k.set(F::Fst, 1);
        if (k.ltf() && k.fst())
            for (int32_t i = 0; i < d.vertex_count; ++i) {
                d.vertices[i].t.s -= 32768.0f;
                d.vertices[i].t.t -= 32768.0f;
            }
    }

    // 10. Texel bounds of level 0.
    const uint32_t tw = fitted.tw() > 10 ? 1 : 1u << fitted.tw();
    const uint32_t th = fitted.th() > 10 ? 1 : 1u << fitted.th();
    struct Axis {
        uint16_t min, max, wrap;
    };
    auto axis = [](uint32_t mode, uint32_t size, uint32_t lo, uint32_t hi) -> Axis {
        lo &= 0x3FF;
        hi &= 0x3FF;
        switch (mode) {
            case 0:
                return {static_cast<uint16_t>(size - 1), 0, 0xFFFF};
            case 1:
                return {0, static_cast<uint16_t>(size - 1), 0};
            case 2:
                return {static_cast<uint16_t>(std::min(lo, size - 1)), static_cast<uint16_t>(std::min(hi, size - 1)),
                        0};
            default:
                return {static_cast<uint16_t>(lo & (size - 1)), static_cast<uint16_t>(hi), 0xFFFF};
        }
    };
    const Axis u = axis(clamp.wms(), tw, clamp.minu(), clamp.maxu());
    const Axis v = axis(clamp.wmt(), th, clamp.minv(), clamp.maxv());
    fill(c.uv_min, 0, 4, u.min);
    fill(c.uv_min, 4, 8, v.min);
    fill(c.uv_max, 0, 4, u.max);
    fill(c.uv_max, 4, 8, v.max);
    fill(c.uv_wrap_mask, 0, 4, u.wrap);
    fill(c.uv_wrap_mask, 4, 8, v.wrap);
    for (int i = 0; i < 8; ++i) c.uv_clamp_mask[i] = static_cast<uint16_t>(~c.uv_wrap_mask[i]);
    c.uv_bounds[0] = u.min;
    c.uv_bounds[1] = v.min;
    c.uv_bounds[2] = u.max;
    c.uv_bounds[3] = v.max;

    // Region repeat reaches texels up to MAX | (u & MIN), past the texture: the copies must hold them.
    if (clamp.wms() == 3 || clamp.wmt() == 3) {
        const uint32_t umax = clamp.wms() == 3 ? 1023 : tw - 1, vmax = clamp.wmt() == 3 ? 1023 : th - 1;
        const uint32_t pitch = 1u << (k.tw() + 3);
        // One more row and column for the bilinear neighbour.
        supply.textureMinRows = vmax + 2 + (umax + 1 + pitch - 1) / pitch;
    }
    return true;
}

}  // namespace

void ExpandDitherMatrix(int16_t (&rows)[64], uint64_t dimx) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const int raw = static_cast<int>((dimx >> (16 * i + 4 * j)) & 7);
            const int16_t e = static_cast<int16_t>(raw >= 4 ? raw - 8 : raw);
            rows[16 * i + 2 * j] = e;
            rows[16 * i + 2 * j + 1] = e;
            rows[16 * i + 8 + 2 * j] = e;
            rows[16 * i + 8 + 2 * j + 1] = 0;
        }
}

const int16_t* GSDitherCache::Rows(uint64_t dimx) {
    // The rows of DIMX 0 are all zero, as the cache starts.
    if (dimx != m_dimx) {
        m_dimx = dimx;
        ExpandDitherMatrix(m_rows, dimx);
        ++m_expansions;
    }
    return m_rows;
}

void GSConvertSwVertices(const GSState& gs, uint32_t primClass, GSVertexSW* out) {
    const GIFRegPRIM prim = gs.drawEnv.PRIM;
    const GSVertexTrace& trace = gs.vertexTrace;
    // Q is divided here when no level of detail needs q per pixel.
    const bool qEqual = (trace.equalFlags & kEqualQ) != 0;
    const bool qDivide =
        !gs.UsesMipmapSampling() && ((qEqual && !(trace.minUvq[2] == 1.0f)) || (!qEqual && primClass == 3));
    const GSVertexBuffer& vb = *gs.currentVertexBuffer;
    SwVertexConverterTable[GSVertexConverterIndex(primClass, prim.tme(), prim.fst(), qDivide)](
        *gs.currentContext, out, vb.vertices, static_cast<int32_t>(vb.tail));
}

bool GSSelectSwDrawState(GSState& gs, GSRasterizerData& d, GSSwDrawSupply& supply) {
    GSContextRegisters& ctx = *gs.currentContext;
    const GSDrawEnvironment& env = gs.drawEnv;
    const GIFRegPRIM prim = env.PRIM;
    const GIFRegTEST test = ctx.TEST;
    const uint32_t framePsm = ctx.FRAME.psm();
    GSScanlineDrawConstants& c = d.draw_constants;
    GSScanlineKey& k = c.key;
    supply.textureMinRows = 0;

    // 1.
    c.local_memory = gs.localMemory.vm;
    c.frame_offset = ctx.frameLayout;
    c.depth_offset = ctx.depthLayout;
    c.row_offsets = ctx.pixelOffsets->rows;
    c.column_offsets = ctx.pixelOffsets->columns;

    // 2.
    k.raw = 0;
    k.set(F::Prim, static_cast<uint32_t>(d.prim_class)).set(F::Fpsm, 3).set(F::Zpsm, 3).set(F::Atst, 1);
    k.set(F::Tfx, GSScanlineKey::kTfxNone).set(F::BlendA, 3).set(F::BlendB, 3).set(F::BlendC, 3).set(F::BlendD, 3);

    // 3-5.
    uint32_t fm = ctx.FRAME.fbmsk();
    uint32_t zm = ctx.ZBUF.zmsk() || !test.zte() ? 0xFFFFFFFFu : 0;
    const uint32_t fmMask = GSPixelFormatTable[framePsm & 63].storedBitsMask;
    if ((framePsm & 0xF) == 1 && test.date()) return false;
    if (test.zte() && test.ztst() == 0) fm = zm = 0xFFFFFFFFu;

    // 6.
    if (prim.tme() && GSPixelFormatTable[ctx.TEX0.psm() & 63].paletteSize != 0)
        gs.localMemory.clut.Expand32(ctx.TEX0.raw, env.TEXA.raw);

    // 7. The alpha test the draw's alpha range cannot decide.
    if (test.ate() && !gs.TryAlphaTest(fm, zm)) {
        uint32_t atst = test.atst();
        uint32_t afail = test.afail();
        if (afail == 3 && (framePsm & 0xF) != 0) afail = 1;
        uint32_t aref = test.aref();
        if (atst == 2) atst = 3, aref -= 1;
        if (atst == 6) atst = 5, aref += 1;
        k.set(F::Atst, atst).set(F::Afail, afail);
        for (uint32_t& a : c.alpha_ref) a = aref;
    }

    // 8-9.
    const bool fwrite = (fm & fmMask) != fmMask;
    const bool ftest = k.atst() != 1 || (test.date() && framePsm != psm::C_24);
    const bool zwrite = zm != 0xFFFFFFFFu;
    const bool ztest = test.zte() && (test.ztst() == 2 || test.ztst() == 3);
    if (!fwrite && !zwrite) return false;
    k.set(F::Fwrite, fwrite).set(F::Ftest, ftest);

    // 10. Colour.
    const GSVertexTrace& trace = gs.vertexTrace;
    if (fwrite || ftest) {
        k.set(F::Fpsm, GSPixelFormatTable[framePsm & 63].colorClass);
        if ((d.prim_class == 1 || d.prim_class == 2) && (trace.equalFlags & kEqualRgba) != kEqualRgba)
            k.set(F::Iip, prim.iip());
        if (prim.tme() && !selectTextures(gs, d, supply)) return false;
        if (prim.fge()) {
            k.set(F::Fge, 1);
            c.fog_rb = static_cast<uint32_t>(env.FOGCOL.raw) & 0x00FF00FF;
            c.fog_ga = static_cast<uint32_t>(env.FOGCOL.raw >> 8) & 0x00FF00FF;
        }
        if (framePsm != psm::C_24) k.set(F::Date, test.date()).set(F::Datm, test.datm());
        if (!gs.DrawIsOpaque()) {
            const GIFRegALPHA alpha = ctx.ALPHA;
            k.set(F::Abe, prim.abe());
            k.set(F::BlendA, alpha.a()).set(F::BlendB, alpha.b()).set(F::BlendC, alpha.c()).set(F::BlendD, alpha.d());
            k.set(F::Pabe, env.PABE.on()).set(F::Aa1, gs.UsesCoverageAntialias());
            for (uint16_t& f : c.blend_fix) f = static_cast<uint16_t>(alpha.fix() * 128);
        }
        const bool anyDestinationSelector =
            k.blend_a() == 1 || k.blend_b() == 1 || k.blend_c() == 1 || k.blend_d() == 1;
        const uint32_t kept = fm & fmMask;
        k.set(F::Rfb, k.date() || anyDestinationSelector || (k.atst() != 1 && k.afail() == 3) ||
                          (k.fpsm() <= 2 && kept != 0 && kept != fmMask));
        k.set(F::Cclamp, env.COLCLAMP.on()).set(F::Fba, ctx.FBA.fba());
        if (env.DTHE.on()) {
            k.set(F::Dthe, 1);
            c.dither_rows = supply.DitherRows(env.DIMX.raw);
        }
    }

    // 11. Depth.
    k.set(F::Zw, zwrite).set(F::Ztest, ztest);
    if (zwrite || ztest) {
        const uint32_t zclass = GSPixelFormatTable[ctx.ZBUF.psm() & 63].colorClass;
        k.set(F::Zpsm, zclass).set(F::Ztst, ztest ? test.ztst() : 1);
        k.set(F::Zequal, (trace.equalFlags & kEqualZ) != 0);
        const int32_t zi = truncateToInt32(trace.maxXyzf[2]);
        k.set(F::Zoverflow, zi == INT32_MIN);
        k.set(F::Zclamp, (0xFFFFFFFFu >> (8 * zclass)) < static_cast<uint32_t>(zi));
    }

    // 12. Write masks in the formats' pixel forms.
    if (k.fpsm() == 1) fm |= 0xFF000000u;
    if (k.fpsm() == 2) {
        const uint32_t rb = fm & 0x00F800F8, ga = fm & 0x8000F800;
        fm = (ga >> 16) | (rb >> 9) | (ga >> 6) | (rb >> 3) | 0xFFFF0000u;
    }
    c.frame_mask = fm;
    if (k.zpsm() == 1) zm |= 0xFF000000u;
    if (k.zpsm() == 2) zm |= 0xFFFF0000u;
    c.depth_mask = zm;

    // 13. Whole 8-pixel groups without tests for sprites inside the scissor on 8-pixel columns.
    if (d.prim_class == 3 && !k.ftest() && !k.ztest()) {
        const GSRect& b = d.bounds;
        const GSRect& s = d.scissor;
        const GSRect clamped{std::clamp(b.left, s.left, s.right), std::clamp(b.top, s.top, s.bottom),
                             std::clamp(b.right, s.left, s.right), std::clamp(b.bottom, s.top, s.bottom)};
        if (clamped == b) {
            bool aligned = true;
            const int32_t ofx = static_cast<int32_t>(ctx.XYOFFSET.ofx());
            const GSVertexBuffer& vb = *gs.currentVertexBuffer;
            for (uint32_t i = 0; i < vb.tail && aligned; ++i)
                aligned = (((static_cast<int32_t>(vb.vertices[i].XYZ.X) - ofx + 15) >> 4) & 7) == 0;
            k.set(F::Notest, aligned);
        }
    }
    return true;
}

}  // namespace isa_native
