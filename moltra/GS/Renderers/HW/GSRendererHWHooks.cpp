// The per-game draw hooks the options can select, and draw skipping. Each table row is named for the GS
// register pattern it recognises. A skip-draw hook runs before every draw and may set the skip count; an
// output hook runs inside the draw with its resolved targets (true: the normal draw goes on); a move hook
// runs before a local-to-local move (true: the move is done). The generic skip range from the options works
// beside them.

#include <array>
#include <cmath>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSSwizzle.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"

using namespace gs_hw;

namespace {

constexpr uint32_t kPrimTriangleStrip = 4;
constexpr uint32_t kAtstGequal = 5;

bool textureOn(const GSRendererHW& r) {
    return r.drawEnv.PRIM.tme() != 0;
}
bool isDepthFormat(uint32_t psmCode) {
    return GSPixelFormatTable[psmCode & 63].isDepth;
}
uint32_t framePage(const GSRendererHW& r) {
    return r.cachedFRAME.fbp();
}
uint32_t vertexCount(const GSRendererHW& r) {
    return r.currentVertexBuffer->tail;
}
uint32_t indexCount(const GSRendererHW& r) {
    return r.currentIndexBuffer->count;
}
bool blendIsNoOp(const GSContextRegisters& ctx, const GIFRegPRIM& prim) {
    const GIFRegALPHA a = ctx.ALPHA;
    return !prim.abe() || (a.a() == a.b() && a.d() == kBlendSource);
}
void swDraw(GSRendererHW& r, bool invalidate) {
    if (r.swPrimitiveHook) r.swPrimitiveHook(r, invalidate, false);
}

// Skip-draw hooks (renderer, skip count) -> false: the draw goes on with no further skip logic.

bool skipPaletteSpritesAtFrame481(GSRendererHW& r, int32_t& skip) {
    if (skip == 0 && textureOn(r) && framePage(r) == 0x1E1 && r.cachedFRAME.psm() == psm::C_32 &&
        r.cachedTEX0.tbp0() == 0x1400 && r.cachedTEX0.psm() == psm::P_8)
        skip = 640;
    return true;
}

bool skipAlphaPlaneReadsIntoMidFrames(GSRendererHW& r, int32_t& skip) {
    const uint32_t fbp = framePage(r) * 32;
    if (skip == 0 && textureOn(r) && fbp >= 7425 && fbp <= 10752 && r.cachedFRAME.psm() == psm::C_32 &&
        r.cachedTEX0.psm() == psm::P_8H)
        skip = 1;
    return true;
}

bool softwareDrawNarrowEffectBuffers(GSRendererHW& r, int32_t& skip) {
    if (skip != 0) return true;
    const uint32_t fbp = framePage(r) * 32, tbp = r.cachedTEX0.tbp0();
    const bool buffer = fbp == 9856 || fbp == 9920 || fbp == 10112 || fbp == 10368 || fbp == 10880;
    if (!buffer || r.cachedTEX0.psm() != psm::C_32 || r.cachedFRAME.fbw() > 2) return true;
    if (textureOn(r) && tbp != 0 && tbp != 0xE00 && tbp != 0x3E00) return true;
    swDraw(r, tbp > 4096);
    skip = 1;
    return true;
}

bool softwareDrawSmallTexturedPanelsClearingDepth(GSRendererHW& r, int32_t& skip) {
    if (skip != 0 || !textureOn(r) || r.cachedTEX0.tbw() > 4 || r.cachedFRAME.fbw() > 4 ||
        (r.currentContext->TEX1.raw >> 6 & 1) != 0)
        return true;
    r.ClearLocalMemoryRect(r.currentContext->depthLayout, r.renderRect, 0);
    swDraw(r, framePage(r) != 0x16E);
    skip = 1;
    return true;
}

bool joinSplitC16SpriteAtFrame40(GSRendererHW& r, int32_t& skip) {
    if (skip != 0 || !textureOn(r) || framePage(r) != 0x28 || r.cachedFRAME.psm() != psm::C_16 ||
        r.cachedTEX0.tbp0() != 0xF00 || r.cachedTEX0.psm() != psm::C_16 || vertexCount(r) < 2)
        return true;
    GSVertexGuest* v = r.currentVertexBuffer->vertices;
    const GSVertexGuest& last = v[vertexCount(r) - 1];
    const auto ofy = static_cast<int32_t>(r.currentContext->XYOFFSET.ofy());
    v[1].XYZ.Y = static_cast<uint16_t>(v[1].XYZ.Y + static_cast<int32_t>(last.XYZ.Y) - ofy);
    v[1].UV.V = last.UV.V;
    r.currentVertexBuffer->head = r.currentVertexBuffer->tail = r.currentVertexBuffer->next = 2;
    r.currentIndexBuffer->indices[0] = 0;
    r.currentIndexBuffer->indices[1] = 1;
    r.currentIndexBuffer->count = 2;
    return true;
}

bool skipPostEffectsOverTheFrontFrame(GSRendererHW& r, int32_t& skip) {
    if (skip != 0) return true;
    const uint32_t fbp = framePage(r), tbp = r.cachedTEX0.tbp0(), tpsm = r.cachedTEX0.psm();
    const uint32_t fpsm = r.cachedFRAME.psm(), fbmsk = r.cachedFRAME.fbmsk();
    if (textureOn(r)) {
        if ((fbp * 32 == 16256 || fbp * 32 == 16288) && fpsm == psm::C_32 && tpsm == psm::P_8) skip = 3;
        if (fbp == 0x1C0 && fpsm == psm::C_32 && tpsm == psm::Z_32) skip = 2;
        if (fbp != 0 && fpsm == psm::C_32 && tbp == 0x3D80) skip = 1;
        if (fbp == 0xE0 && (tbp == 0x2E80 || tbp == 0x2D80) && tpsm == psm::C_32 && fbmsk == 0xFF000000) skip = 1;
    } else if (fbp == 0x150 && tbp == 0x1C00 && tpsm == psm::C_32 && fbmsk == 0x00FFFFFF) {
        skip = 1;
    }
    return true;
}

bool skipMaskedCopiesOfLowTextures(GSRendererHW& r, int32_t& skip) {
    if (skip != 0 || !textureOn(r)) return true;
    const uint32_t tbp = r.cachedTEX0.tbp0(), fbmsk = r.cachedFRAME.fbmsk();
    const bool low = r.cachedFRAME.psm() == psm::C_32 && (tbp == 0x2BC0 || tbp <= 512) &&
                     (fbmsk == 0xFF000000 || fbmsk == 0x00FFFFFF);
    const bool masked = (tbp == 0x1180 || tbp == 0x1A40 || tbp == 0x2300) && fbmsk >= 0xFF000000;
    if (low || masked) skip = 1;
    return true;
}

bool clampDoubleWidthRegionReadTo64Texels(GSRendererHW& r, int32_t& skip) {
    if (skip != 0 || !textureOn(r)) return true;
    const GIFRegCLAMP c = r.cachedCLAMP;
    if (r.cachedTEX0.tbp0() != r.cachedFRAME.fbp() * 32 && r.cachedTEX0.psm() == psm::C_32 &&
        r.cachedFRAME.psm() == psm::C_32 && (r.cachedTEX0.tbw() & ~1u) == 2 * r.cachedFRAME.fbw() &&
        c.wms() == kWrapRegionClamp && c.wmt() == kWrapRegionClamp && r.vertexTrace.maxUvq[0] == 64.0f &&
        r.vertexTrace.maxUvq[1] == 448.0f) {
        constexpr uint64_t kMaxu = uint64_t{0x3FF} << 14;
        r.cachedCLAMP.raw = (r.cachedCLAMP.raw & ~kMaxu) | uint64_t{63} << 14;
    }
    return true;
}

bool softwareDrawBlendedPaletteSprites(GSRendererHW& r, int32_t& skip) {
    if (skip != 0) return true;
    const GIFRegPRIM prim = r.drawEnv.PRIM;
    const GIFRegALPHA a = r.currentContext->ALPHA;
    const GIFRegTEX0 t = r.cachedTEX0;
    if (r.vertexTrace.primClass != kClassSprite || !prim.tme() || !prim.abe() || prim.iip() || prim.fge() ||
        prim.aa1() || prim.fst() || prim.fix() || a.a() != a.b() || a.d() != kBlendSource ||
        r.cachedFRAME.psm() != psm::C_32 || !t.tcc() || t.tfx() != 0 || t.cpsm() != psm::C_32 || t.csm() != 0)
        return true;
    const uint32_t fbw = r.cachedFRAME.fbw();
    const bool wide = t.tbw() == 16 && t.tw() == 10 && t.psm() == psm::P_8 && t.th() >= 7 && fbw == 16;
    const bool narrow = t.tbw() == 2 && t.tw() == 7 && t.th() == 6 &&
                        ((t.psm() == psm::P_4 && fbw == 3) || (t.psm() == psm::P_8 && fbw == 2)) &&
                        (r.cachedFRAME.fbmsk() & 0xFFFFFF) == 0xFFFFFF;
    if (wide || narrow) {
        swDraw(r, true);
        skip = 1;
    }
    return true;
}

bool skipDepthPlaneCopiesAtBlock2800(GSRendererHW& r, int32_t& skip) {
    if (skip != 0) return skip > 0;
    if (textureOn(r) && r.cachedFRAME.psm() == psm::C_16S && r.cachedFRAME.fbw() == 10 &&
        r.cachedFRAME.fbmsk() != 0 && r.cachedTEX0.tbp0() == 0x2800 && r.cachedTEX0.tbw() == 1 &&
        r.cachedTEX0.psm() == psm::Z_16S) {
        skip = 79;
        return false;
    }
    return false;
}

bool moveZ24SelfCopiesHalfAFrameRight(GSRendererHW& r, int32_t&) {
    if (!textureOn(r) || r.cachedFRAME.psm() != psm::Z_24 || r.cachedTEX0.psm() != psm::Z_24) return false;
    if (!r.cachedZBUF.zmsk()) {
        uint32_t frameMask = r.cachedFRAME.fbmsk(), depthMask = 0;
        if (!r.cachedTEST.ate() || !r.TryAlphaTest(frameMask, depthMask) || depthMask == 0) return false;
    }
    const uint32_t half = r.cachedFRAME.fbw() / 2;
    r.RetargetFrame((r.cachedFRAME.fbp() + half) * 32, r.cachedFRAME.fbw(), r.cachedFRAME.psm());
    const auto dx = static_cast<int32_t>(half * 64);
    GSVertexGuest* v = r.currentVertexBuffer->vertices;
    for (uint32_t i = 0; i < vertexCount(r); ++i) v[i].XYZ.X = static_cast<uint16_t>(v[i].XYZ.X - dx * 16);
    r.renderRect = {r.renderRect.left - dx, r.renderRect.top - dx, r.renderRect.right - dx, r.renderRect.bottom - dx};
    return true;
}

bool widenEightPageMaskedStripsToTenPages(GSRendererHW& r, int32_t& skip) {
    if (skip != 0) return true;
    const GIFRegPRIM prim = r.drawEnv.PRIM;
    const GSContextRegisters& queued = r.env.ctx[r.env.PRIM.ctxt()];
    if (indexCount(r) != 6 || prim.prim() != kPrimTriangleStrip || prim.tme() ||
        r.cachedFRAME.fbmsk() != 0x00FFFFFF || std::floor(r.vertexTrace.maxXyzf[0]) != 512.0f ||
        queued.FRAME.fbw() != 10 || r.cachedFRAME.fbw() != 8 || r.cachedFRAME.psm() != psm::C_32 ||
        !r.cachedTEST.ate() || r.cachedTEST.atst() != kAtstGequal)
        return true;
    auto n = static_cast<uint32_t>((std::floor(r.vertexTrace.maxXyzf[1]) + 31.0f) / 4.0f);
    n = (n + 9) / 10 * 10;
    r.RetargetFrame(r.cachedFRAME.fbp() * 32, 10, r.cachedFRAME.psm());
    r.ReplaceWithSpriteSameRect(GSRendererHW::RectForPages(10, r.cachedFRAME.psm(), n), {1, 1});
    return true;
}

// Output hooks (renderer, render target, depth, source) -> true: the normal draw goes on.

bool writeSmallPointListsIntoMemory(GSRendererHW& r, GSTexture*, GSTexture*, GSTextureCache::Source*) {
    const GIFRegPRIM prim = r.drawEnv.PRIM;
    const GSContextRegisters& ctx = *r.currentContext;
    const GSRect rect = r.renderRect;
    const GIFRegTEST test = r.cachedTEST;
    const uint32_t n = vertexCount(r);
    if (r.vertexTrace.primClass != kClassPoint || prim.tme() || rect.right - rect.left > 64 ||
        rect.bottom - rect.top > 64 || n > 256 || !blendIsNoOp(ctx, prim) ||
        ctx.FRAME.psm() != psm::C_32 || prim.fge() || prim.aa1() || prim.fix() || r.drawEnv.DTHE.raw & 1 ||
        test.ate() || test.date() || (test.zte() && (test.ztst() == kZtstGequal || test.ztst() == kZtstGreater)) ||
        !r.cachedZBUF.zmsk() || r.cachedTEX0.csm() != 0 || r.drawEnv.PABE.raw & 1 || ctx.FBA.raw & 1 ||
        r.cachedFRAME.fbmsk() != 0)
        return true;
    const GSVertexGuest* v = r.currentVertexBuffer->vertices;
    bool spread = false;
    for (uint32_t i = 1; i < n && !spread; ++i) spread = v[i].XYZ.X != v[0].XYZ.X || v[i].XYZ.Y != v[0].XYZ.Y;
    if (!spread) return true;

    const auto ofx = static_cast<int32_t>(ctx.XYOFFSET.ofx()), ofy = static_cast<int32_t>(ctx.XYOFFSET.ofy());
    const uint32_t bp = r.cachedFRAME.fbp() * 32, bw = r.cachedFRAME.fbw();
    const GSPixelFormatInfo& f = GSPixelFormatTable[psm::C_32];
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t x = (static_cast<int32_t>(v[i].XYZ.X) - ofx) >> 4;
        const int32_t y = (static_cast<int32_t>(v[i].XYZ.Y) - ofy) >> 4;
        if (x < rect.left || x >= rect.right || y < rect.top || y >= rect.bottom) continue;
        f.writePixel(r.localMemory, x, y, PackRgba(v[i]), bp, bw);
    }
    ActiveTextureCache->InvalidateCachedRange(bp, bw, psm::C_32, rect, true);
    return false;
}

GSTextureCache::Target* lookupTarget(GSRendererHW& r, uint32_t bp, uint32_t bw, uint32_t psmCode, int32_t type) {
    GSTextureCache::TargetRequest q;
    q.TEX0 = {uint64_t{bp & 0x3FFF} | uint64_t{bw & 0x3F} << 14 | uint64_t{psmCode & 0x3F} << 20};
    q.size = {1, 1};
    q.scale = r.TextureScaleFactor();
    q.type = type;
    q.preload = ActiveGSOptions.TexturePreloading != 0;
    return ActiveTextureCache->ResolveDrawTarget(q);
}

bool clearTheFramesAFixedPairOfBuffersLeaves(GSRendererHW& r, GSTexture*, GSTexture*, GSTextureCache::Source*) {
    if (textureOn(r)) return true;
    const uint32_t fbp = r.cachedFRAME.fbp(), zbp = r.cachedZBUF.zbp();
    if (fbp == 0x46 && zbp == 0xD2) {
        if (GSTextureCache::Target* t = lookupTarget(r, 0x1A40, r.cachedFRAME.fbw(), r.cachedFRAME.psm(),
                                                     GSTextureCache::kColorTarget)) {
            ActiveGSDevice->DeferColorClear(t->texture, 0);
            t->ExtendDrawnRect(t->validRect, true);
            t->alphaMax = t->alphaMin = 0;
            t->alphaVaries = 0;
        }
        return false;
    }
    if (fbp == 0 && zbp == 0x8C) {
        if (GSTextureCache::Target* t =
                lookupTarget(r, 0, r.cachedFRAME.fbw(), r.cachedZBUF.psm(), GSTextureCache::kDepthTarget))
            ActiveGSDevice->DeferDepthClear(t->texture, 0.0f);
        return false;
    }
    return true;
}

bool clearDepthTexturesZeroedByTwoVertexDraws(GSRendererHW& r, GSTexture*, GSTexture* depth,
                                              GSTextureCache::Source*) {
    const GSVertexGuest* v = r.currentVertexBuffer->vertices;
    if (depth && isDepthFormat(r.cachedTEX0.psm()) && vertexCount(r) == 2 && !textureOn(r) &&
        r.cachedFRAME.fbw() == 10 && v[0].XYZ.Z == 0 && r.cachedTEST.ztst() == kZtstAlways)
        ActiveGSDevice->DeferDepthClear(depth, 0.0f);
    return true;
}

struct SkipDrawRow {
    const char* name;
    GSRendererHW::SkipDrawFn handler;
};
struct OutputRow {
    const char* name;
    GSRendererHW::OutputImageFn handler;
};
struct MoveRow {
    const char* name;
    GSRendererHW::MoveFn handler;
};

// A row without a handler installs nothing.
constexpr std::array<SkipDrawRow, 20> kSkipDrawHooks = {{
    {"copy 16-bit blocks of a page deferred", nullptr},
    {"palette sprites at frame 0x1E1", skipPaletteSpritesAtFrame481},
    {"alpha-plane reads into the middle frames", skipAlphaPlaneReadsIntoMidFrames},
    {"narrow effect buffers drawn in software", softwareDrawNarrowEffectBuffers},
    {"small textured panels clearing depth", softwareDrawSmallTexturedPanelsClearingDepth},
    {"split 16-bit sprite at frame 0x28", joinSplitC16SpriteAtFrame40},
    {"alpha shuffle of a 16-bit view of the frame", nullptr},
    {"post effects over the front frame", skipPostEffectsOverTheFrontFrame},
    {"masked copies of low textures", skipMaskedCopiesOfLowTextures},
    {"double-width region read", clampDoubleWidthRegionReadTo64Texels},
    {"blended palette sprites", softwareDrawBlendedPaletteSprites},
    {"32-pixel sprite columns of a wide display", nullptr},
    {"depth-plane copies at block 0x2800", skipDepthPlaneCopiesAtBlock2800},
    {"palette passes of channel shuffles", nullptr},
    {"Z24 self copies half a frame over", moveZ24SelfCopiesHalfAFrameRight},
    {"depth clear 1792 blocks past the frame", nullptr},
    {"eight-page masked strips", widenEightPageMaskedStripsToTenPages},
    {"half-pixel decal sprites when upscaled", nullptr},
    {"depth alpha through an 8-bit palette", nullptr},
    {"five-step full-frame copy sequence", nullptr},
}};

constexpr std::array<OutputRow, 6> kOutputHooks = {{
    {"small point lists", writeSmallPointListsIntoMemory},
    {"16 or 64-pixel sprite copies", nullptr},
    {"fixed frame and depth pairs to clear", clearTheFramesAFixedPairOfBuffersLeaves},
    {"16-bit copies between wide frames", nullptr},
    {"two-vertex depth zeroing", clearDepthTexturesZeroedByTwoVertexDraws},
    {"point lists, then sprite copies", nullptr},
}};

constexpr std::array<MoveRow, 2> kMoveHooks = {{
    {"32 x 16 colour move through depth", nullptr},
    {"depth to colour move through a palette", nullptr},
}};

}  // namespace

void GSRendererHW::SelectDrawHacks() {
    upscaleIsNative = UpscaleFactor() == 1.0f;
    skipDrawHook = nullptr;
    outputImageHook = nullptr;
    moveHook = nullptr;
    const GSRenderOptions& o = ActiveGSOptions;
    if (o.UserHacks_DisableRenderFixes) return;
    if (o.SkipDrawHookIndex >= 0 && o.SkipDrawHookIndex < static_cast<int>(kSkipDrawHooks.size()))
        skipDrawHook = kSkipDrawHooks[static_cast<size_t>(o.SkipDrawHookIndex)].handler;
    if (o.OutputImageHookIndex >= 0 && o.OutputImageHookIndex < static_cast<int>(kOutputHooks.size()))
        outputImageHook = kOutputHooks[static_cast<size_t>(o.OutputImageHookIndex)].handler;
    if (o.MoveHookIndex >= 0 && o.MoveHookIndex < static_cast<int>(kMoveHooks.size()))
        moveHook = kMoveHooks[static_cast<size_t>(o.MoveHookIndex)].handler;
}

bool GSRendererHW::EvaluateSkipDraw() {
    if (skipDrawHook && !skipDrawHook(*this, skipCount)) return false;
    const GSRenderOptions& o = ActiveGSOptions;
    if (skipCount == 0 && o.SkipDrawEnd > 0 && drawEnv.PRIM.tme()) {
        const uint32_t tbp = cachedTEX0.tbp0(), tpsm = cachedTEX0.psm();
        if (isDepthFormat(tpsm) || GSBitsOverlapAtBase(cachedFRAME.fbp() * 32, cachedFRAME.psm(), tbp, tpsm)) {
            skipOffset = o.SkipDrawStart;
            skipCount = o.SkipDrawEnd;
        }
    }
    if (skipCount == 0) return false;
    --skipCount;
    if (skipOffset < 2) return true;
    --skipOffset;
    return false;
}
