// The per-game draw hooks the options can select, and draw skipping. Each table row is named for the GS
// register pattern it recognises. A skip-draw hook runs before every draw and may set the skip count; an
// output hook runs inside the draw with its resolved targets (true: the normal draw goes on); a move hook
// runs before a local-to-local move (true: the move is done). The generic skip range from the options works
// beside them.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSSwizzle.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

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
// The blend is (A - B) * C + D. With A equal to B the product is zero, and with D the source
// colour the result is the source, as if blending were off.
bool blendIsNoOp(const GSContextRegisters& ctx, const GIFRegPRIM& prim) {
    const GIFRegALPHA a = ctx.ALPHA;
    return !prim.abe() || (a.a() == a.b() && a.d() == kBlendSource);
}
// Does nothing when no software hook is installed. Callers that set the skip count afterwards drop
// the hardware draw either way.
void swDraw(GSRendererHW& r, bool invalidate) {
    if (r.swPrimitiveHook) r.swPrimitiveHook(r, invalidate, false);
}

// Skip-draw hooks (renderer, skip count) -> false: the draw goes on with no further skip logic.

bool skipPaletteSpritesAtFrame481(GSRendererHW& r, int32_t& skip) {
    // The count includes the current draw, since EvaluateSkipDraw takes one off right after the
    // hook returns: 640 drops this draw and the 639 after it. Testing for zero first keeps later
    // matches from starting the count again.
    if (skip == 0 && textureOn(r) && framePage(r) == 0x1E1 && r.cachedFRAME.psm() == psm::C_32 &&
        r.cachedTEX0.tbp0() == 0x1400 && r.cachedTEX0.psm() == psm::P_8)
        skip = 640;
    return true;
}

// The frame base counts pages of 32 blocks, so the block range 7425 to 10752 admits pages 233 to
// 336. A count of 1 drops just the matching draw.
bool skipAlphaPlaneReadsIntoMidFrames(GSRendererHW& r, int32_t& skip) {
    const uint32_t fbp = framePage(r) * 32;
    if (skip == 0 && textureOn(r) && fbp >= 7425 && fbp <= 10752 && r.cachedFRAME.psm() == psm::C_32 &&
        r.cachedTEX0.psm() == psm::P_8H)
        skip = 1;
    return true;
}

// Draws into five fixed buffers, at most two pages wide, are handed to the software path and then
// dropped from the hardware one. Untextured draws qualify whatever the texture base holds;
// textured ones must read from one of three bases.
bool softwareDrawNarrowEffectBuffers(GSRendererHW& r, int32_t& skip) {
    if (skip != 0) return true;
    const uint32_t fbp = framePage(r) * 32, tbp = r.cachedTEX0.tbp0();
    const bool buffer = fbp == 9856 || fbp == 9920 || fbp == 10112 || fbp == 10368 || fbp == 10880;
    if (!buffer || r.cachedTEX0.psm() != psm::C_32 || r.cachedFRAME.fbw() > 2) return true;
    if (textureOn(r) && tbp != 0 && tbp != 0xE00 && tbp != 0x3E00) return true;
    // The texture base decides whether invalidation is requested, even for untextured draws:
    // 0x3E00 (15872) asks for it, 0xE00 (3584) does not.
    swDraw(r, tbp > 4096);
    skip = 1;
    return true;
}

bool softwareDrawSmallTexturedPanelsClearingDepth(GSRendererHW& r, int32_t& skip) {
    if (skip != 0 || !textureOn(r) || r.cachedTEX0.tbw() > 4 || r.cachedFRAME.fbw() > 4 ||
        (r.currentContext->TEX1.raw >> 6 & 1) != 0)
        return true;
    // The depth area is zeroed in local memory before the software draw, so that the draw is
    // tested against the cleared values and what it writes to depth survives.
    r.ClearLocalMemoryRect(r.currentContext->depthLayout, r.renderRect, 0);
    swDraw(r, framePage(r) != 0x16E);
    skip = 1;
    return true;
}

// Stretches the first sprite over the height of the last one and drops the rest. With an offset of
// 32768 and both sprites ending at 32768 + 3584, the new end is 32768 + 7168, so two 224-line
// parts make 448 lines. The draw itself goes on, with two vertices and two indices.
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

// The tests for textured draws are not exclusive, and a later match replaces an earlier count. A
// palette read into page 508 from base 0x3D80 is first given 3 and then 1.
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
    // Two separate patterns: a 32-bit frame with a low texture and either colour or alpha fully
    // masked, or one of three texture bases with the whole alpha byte masked, whatever the frame
    // format.
    const bool low = r.cachedFRAME.psm() == psm::C_32 && (tbp == 0x2BC0 || tbp <= 512) &&
                     (fbmsk == 0xFF000000 || fbmsk == 0x00FFFFFF);
    const bool masked = (tbp == 0x1180 || tbp == 0x1A40 || tbp == 0x2300) && fbmsk >= 0xFF000000;
    if (low || masked) skip = 1;
    return true;
}

// Narrows the clamp of a read that reaches 64 texels across and 448 down, from a texture buffer
// twice as wide as the frame's. The width test ignores the lowest bit, so a frame width of 2
// accepts texture widths 4 and 5. The draw then goes on normally.
bool clampDoubleWidthRegionReadTo64Texels(GSRendererHW& r, int32_t& skip) {
    if (skip != 0 || !textureOn(r)) return true;
    const GIFRegCLAMP c = r.cachedCLAMP;
    if (r.cachedTEX0.tbp0() != r.cachedFRAME.fbp() * 32 && r.cachedTEX0.psm() == psm::C_32 &&
        r.cachedFRAME.psm() == psm::C_32 && (r.cachedTEX0.tbw() & ~1u) == 2 * r.cachedFRAME.fbw() &&
        c.wms() == kWrapRegionClamp && c.wmt() == kWrapRegionClamp && r.vertexTrace.maxUvq[0] == 64.0f &&
        r.vertexTrace.maxUvq[1] == 448.0f) {
        // MAXU is the 10-bit field at bit 14 and is inclusive, so 63 stops the read at the last of
        // 64 texels.
        constexpr uint64_t kMaxu = uint64_t{0x3FF} << 14;
        r.cachedCLAMP.raw = (r.cachedCLAMP.raw & ~kMaxu) | uint64_t{63} << 14;
    }
    return true;
}

// Requires blending that is enabled but has no effect, plus a 32-bit palette, and then one of two
// exact texture shapes. fiveStepFullFrameCopySequence also calls this from its first state for
// draws that do not start its sequence.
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
    // The sizes are powers of two: the wide shape is a texture 1024 texels across, the narrow one
    // 128 by 64. The narrow one also needs the colour bits masked, so that just alpha can be
    // written.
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

// Turns a 512-pixel frame made of 32-pixel columns into a 640-pixel one. A column of another width
// makes it return false before anything is changed, and false lets the draw go on without the
// generic skip range.
bool widen32PixelColumnsToAWideDisplay(GSRendererHW& r, int32_t& skip) {
    const GIFRegTEX0 tex0 = r.cachedTEX0;
    const GSSize display = r.displayCircuits.Resolution();
    if (skip != 0 || !textureOn(r) || tex0.tw() != 3 || tex0.th() != 3 || tex0.psm() != psm::C_32 ||
        r.cachedFRAME.fbmsk() != 0x00FFFFFF || r.cachedFRAME.fbw() != 8 || display.width <= 512 ||
        r.vertexTrace.primClass != kClassSprite)
        return true;
    GSVertexGuest* v = r.currentVertexBuffer->vertices;
    const uint32_t n = vertexCount(r);
    constexpr int32_t kColumn = 32 * 16;
    for (uint32_t i = 0; i + 1 < n; i += 2)
        if (std::abs(int32_t{v[i + 1].XYZ.X} - int32_t{v[i].XYZ.X}) != kColumn) return false;

    GSContextRegisters& ctx = *r.currentContext;
    // Bounds and scissor are enlarged first; otherwise the columns moved beyond x 512 would be
    // clipped to the old width.
    r.renderRect.right = std::max(r.renderRect.right, display.width);
    r.vertexTrace.maxXyzf[0] = std::max(r.vertexTrace.maxXyzf[0], static_cast<float>(display.width));
    r.vertexTrace.maxUvq[0] = std::max(r.vertexTrace.maxUvq[0], static_cast<float>(display.width));
    ctx.scissorRect[2] = std::max(ctx.scissorRect[2], display.width);
    // The last four columns move to x 512..640.
    const auto ofx = static_cast<int32_t>(ctx.XYOFFSET.ofx());
    // Sixteen columns of 32 pixels fill x 0 to 512, so the columns to move start at vertex 32.
    // They land at x 512, 544, 576 and 608; the bound stops early when the list is shorter.
    for (uint32_t k = 0; k < 4 && 33 + 2 * k < n; ++k) {
        const int32_t x0 = ofx + (512 + 32 * static_cast<int32_t>(k)) * 16;
        v[32 + 2 * k].XYZ.X = static_cast<uint16_t>(x0);
        v[33 + 2 * k].XYZ.X = static_cast<uint16_t>(x0 + kColumn);
    }
    r.RetargetFrame(r.cachedFRAME.fbp() * 32, 10, r.cachedFRAME.psm());

    const GIFRegFRAME live = ctx.FRAME;
    const uint32_t lpsm = live.psm();
    // A live frame of at most five pages in one of these formats is drawn in software instead of
    // on the GPU.
    if ((lpsm == psm::C_32 || lpsm == psm::C_24 || lpsm == psm::C_16S) && live.fbw() <= 5) {
        swDraw(r, true);
        skip = 1;
        return true;
    }
    // Here the software draw comes in addition: the count stays 0 and false is returned, so the
    // hardware draw follows.
    if (live.fbw() == 8 && indexCount(r) == 32 && tex0.tbw() == 1) swDraw(r, false);
    return false;
}

bool skipDepthPlaneCopiesAtBlock2800(GSRendererHW& r, int32_t& skip) {
    // While a count runs, true lets EvaluateSkipDraw take draws off it. The draw that starts the
    // count returns false and is still drawn, so the 79 dropped draws are the ones after it. Draws
    // that do not match also return false, which keeps the generic skip range out of play with
    // this hook.
    if (skip != 0) return skip > 0;
    if (textureOn(r) && r.cachedFRAME.psm() == psm::C_16S && r.cachedFRAME.fbw() == 10 && r.cachedFRAME.fbmsk() != 0 &&
        r.cachedTEX0.tbp0() == 0x2800 && r.cachedTEX0.tbw() == 1 && r.cachedTEX0.psm() == psm::Z_16S) {
        skip = 79;
        return false;
    }
    return false;
}

bool moveZ24SelfCopiesHalfAFrameRight(GSRendererHW& r, int32_t&) {
    if (!textureOn(r) || r.cachedFRAME.psm() != psm::Z_24 || r.cachedTEX0.psm() != psm::Z_24) return false;
    // With depth writes enabled the draw qualifies only if the alpha test turns out to mask them;
    // otherwise moving the frame would leave the depth output behind.
    if (!r.cachedZBUF.zmsk()) {
        uint32_t frameMask = r.cachedFRAME.fbmsk(), depthMask = 0;
        if (!r.cachedTEST.ate() || !r.TryAlphaTest(frameMask, depthMask) || depthMask == 0) return false;
    }
    // Moving the base forward by half the width and the vertices back by the same distance
    // addresses the same memory. A width of 10 gives 5 pages, thus 320 pixels or 5120 vertex
    // units.
    const uint32_t half = r.cachedFRAME.fbw() / 2;
    r.RetargetFrame((r.cachedFRAME.fbp() + half) * 32, r.cachedFRAME.fbw(), r.cachedFRAME.psm());
    const auto dx = static_cast<int32_t>(half * 64);
    GSVertexGuest* v = r.currentVertexBuffer->vertices;
    for (uint32_t i = 0; i < vertexCount(r); ++i) v[i].XYZ.X = static_cast<uint16_t>(v[i].XYZ.X - dx * 16);
    r.renderRect = {r.renderRect.left - dx, r.renderRect.top - dx, r.renderRect.right - dx, r.renderRect.bottom - dx};
    return true;
}

// Recognises a masked two-triangle strip drawn with a width of 8 pages while the queued registers
// already ask for 10, and redraws it as one sprite in a 10-page frame.
bool widenEightPageMaskedStripsToTenPages(GSRendererHW& r, int32_t& skip) {
    if (skip != 0) return true;
    const GIFRegPRIM prim = r.drawEnv.PRIM;
    const GSContextRegisters& queued = r.env.ctx[r.env.PRIM.ctxt()];
    if (indexCount(r) != 6 || prim.prim() != kPrimTriangleStrip || prim.tme() || r.cachedFRAME.fbmsk() != 0x00FFFFFF ||
        std::floor(r.vertexTrace.maxXyzf[0]) != 512.0f || queued.FRAME.fbw() != 10 || r.cachedFRAME.fbw() != 8 ||
        r.cachedFRAME.psm() != psm::C_32 || !r.cachedTEST.ate() || r.cachedTEST.atst() != kAtstGequal)
        return true;
    // Eight pages cover 32 lines, so the height divided by 4 gives the pages written. For 448
    // lines this is 479 / 4 = 119, rounded up to 120 to fill whole rows of ten.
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
    // Everything that could make a pixel differ from the vertex's own colour is excluded here:
    // texture, fog, blending, alpha and destination tests, masks and the alpha fix bit. Depth must
    // be masked as well, because just the colour is stored below. The limits of 64 by 64 pixels
    // and 256 points keep the loop short.
    if (r.vertexTrace.primClass != kClassPoint || prim.tme() || rect.right - rect.left > 64 ||
        rect.bottom - rect.top > 64 || n > 256 || !blendIsNoOp(ctx, prim) || ctx.FRAME.psm() != psm::C_32 ||
        prim.fge() || prim.aa1() || prim.fix() || r.drawEnv.DTHE.raw & 1 || test.ate() || test.date() ||
        (test.zte() && (test.ztst() == kZtstGequal || test.ztst() == kZtstGreater)) || !r.cachedZBUF.zmsk() ||
        r.cachedTEX0.csm() != 0 || r.drawEnv.PABE.raw & 1 || ctx.FBA.raw & 1 || r.cachedFRAME.fbmsk() != 0)
        return true;
    const GSVertexGuest* v = r.currentVertexBuffer->vertices;
    bool spread = false;
    // Points that all lie on one spot go through the normal draw, and so does a list of fewer than
    // two points.
    for (uint32_t i = 1; i < n && !spread; ++i) spread = v[i].XYZ.X != v[0].XYZ.X || v[i].XYZ.Y != v[0].XYZ.Y;
    if (!spread) return true;

    const auto ofx = static_cast<int32_t>(ctx.XYOFFSET.ofx()), ofy = static_cast<int32_t>(ctx.XYOFFSET.ofy());
    const uint32_t bp = r.cachedFRAME.fbp() * 32, bw = r.cachedFRAME.fbw();
    const GSPixelFormatInfo& f = GSPixelFormatTable[psm::C_32];
    for (uint32_t i = 0; i < n; ++i) {
        // Removes the drawing offset and the 4 fraction bits. The bounds test below keeps pixels
        // outside the render rectangle out of local memory, as the scissor would.
        const int32_t x = (static_cast<int32_t>(v[i].XYZ.X) - ofx) >> 4;
        const int32_t y = (static_cast<int32_t>(v[i].XYZ.Y) - ofy) >> 4;
        if (x < rect.left || x >= rect.right || y < rect.top || y >= rect.bottom) continue;
        f.writePixel(r.localMemory, x, y, PackRgba(v[i]), bp, bw);
    }
    // Cached textures over this range still show the old memory, so they are invalidated after the
    // writes. Returning false then ends the draw, whose pixels are already stored.
    ActiveTextureCache->InvalidateCachedRange(bp, bw, psm::C_32, rect, true);
    return false;
}

GSTextureCache::Target* lookupTarget(GSRendererHW& r, uint32_t bp, uint32_t bw, uint32_t psmCode, int32_t type) {
    // Base, width and format are packed at bits 0, 14 and 20 of a TEX0 value. The 1 by 1 size asks
    // for no particular extent, and callers must expect null when nothing matches.
    GSTextureCache::TargetRequest q;
    q.TEX0 = {uint64_t{bp & 0x3FFF} | uint64_t{bw & 0x3F} << 14 | uint64_t{psmCode & 0x3F} << 20};
    q.size = {1, 1};
    q.scale = r.TextureScaleFactor();
    q.type = type;
    q.preload = ActiveGSOptions.TexturePreloading != 0;
    return ActiveTextureCache->ResolveDrawTarget(q);
}

// Two untextured draws serve to clear the buffer that the registers name in the other role. Page
// 0xD2 is block 0x1A40, so the first case clears a colour target at the draw's depth base; the
// second clears a depth target at the frame base, 0. The draw ends even if no target was found.
bool clearTheFramesAFixedPairOfBuffersLeaves(GSRendererHW& r, GSTexture*, GSTexture*, GSTextureCache::Source*) {
    if (textureOn(r)) return true;
    const uint32_t fbp = r.cachedFRAME.fbp(), zbp = r.cachedZBUF.zbp();
    if (fbp == 0x46 && zbp == 0xD2) {
        if (GSTextureCache::Target* t =
                lookupTarget(r, 0x1A40, r.cachedFRAME.fbw(), r.cachedFRAME.psm(), GSTextureCache::kColorTarget)) {
            ActiveGSDevice->DeferColorClear(t->texture, 0);
            t->ExtendDrawnRect(t->validRect, true);
            // The alpha range must follow the clear, which leaves zero alpha everywhere.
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

bool clearDepthTexturesZeroedByTwoVertexDraws(GSRendererHW& r, GSTexture*, GSTexture* depth, GSTextureCache::Source*) {
    const GSVertexGuest* v = r.currentVertexBuffer->vertices;
    // The vertex count is tested before vertex 0 is read. The clear is deferred on the bound depth
    // texture, and the draw still goes on for its colour output.
    if (depth && isDepthFormat(r.cachedTEX0.psm()) && vertexCount(r) == 2 && !textureOn(r) &&
        r.cachedFRAME.fbw() == 10 && v[0].XYZ.Z == 0 && r.cachedTEST.ztst() == kZtstAlways)
        ActiveGSDevice->DeferDepthClear(depth, 0.0f);
    return true;
}

// Hooks that draw or move between targets.

constexpr GSRectF kWholeTexture{0.0f, 0.0f, 1.0f, 1.0f};
constexpr uint32_t kChannelBlue = 3;
constexpr uint32_t kTfxDecal = 1;
constexpr uint8_t kAlphaChannel = 0x8;

GIFRegTEX0 bufferTex0(uint32_t bp, uint32_t bw, uint32_t psmCode) {
    return {uint64_t{bp & 0x3FFF} | uint64_t{bw & 0x3F} << 14 | uint64_t{psmCode & 0x3F} << 20};
}

// The 16-bit shuffle across the halves of each pixel, DECAL with tcc into a 32-bit frame, on a record Prepare
// has just cleared (shuffle_same, read16_src, write_rg and the RTA bits stay off).
void setAcrossShuffle(GSHWDrawPacket& p, uint32_t processBa, uint32_t processRg) {
    p.ps.set_tfx(kTfxDecal);
    p.ps.set_tcc(1);
    p.ps.set_dst_fmt(0);
    p.ps.set_shuffle(1);
    p.ps.set_process_ba(processBa);
    p.ps.set_process_rg(processRg);
    p.ps.set_shuffle_across(1);
}

int32_t targetType(uint32_t psmCode) {
    return isDepthFormat(psmCode) ? GSTextureCache::kDepthTarget : GSTextureCache::kColorTarget;
}

// The draw count of the last move a move hook handled, shared by both.
uint64_t& lastHookedMove() {
    // The start value is all ones, so the first real move does not look as if it had been handled
    // already. Both move hooks compare this with the draw counter to perform a transfer once and
    // accept its repeats.
    static uint64_t drawNumber = ~uint64_t{0};
    return drawNumber;
}

// Replaces a long run of 16-bit shuffle draws by two full-target passes. The alpha test must be
// set to fail for all pixels with writes to the frame alone, and the mask must leave just alpha
// open.
bool alphaShuffleOfA16BitView(GSRendererHW& r, int32_t& skip) {
    if (skip != 0) {
        // The run ends early when a draw stops reading a 16-bit texture: the count is cleared, so
        // that draw is not dropped.
        if (r.cachedTEX0.psm() != psm::C_16) skip = 0;
        return true;
    }
    const uint32_t fbp = r.cachedFRAME.fbp();
    if (!textureOn(r) || r.cachedFRAME.psm() != psm::C_32 || r.cachedTEX0.tbp0() != fbp * 32 ||
        r.cachedTEX0.psm() != psm::C_16 || !r.cachedTEST.ate() || r.cachedTEST.atst() != kAtstNever ||
        r.cachedTEST.afail() != kAfailFbOnly || r.cachedFRAME.fbmsk() != 0x00FFFFFF)
        return true;
    GSTextureCache::Target* t =
        lookupTarget(r, fbp * 32, r.cachedFRAME.fbw(), r.cachedFRAME.psm(), GSTextureCache::kColorTarget);
    if (!t) return false;
    const int32_t w = t->texture->width, h = t->texture->height;
    // The first pass has no source and writes alpha alone. The second reads the target it writes,
    // so it is ended with a forced copy, while the first needs none.
    GSHWDrawPacket& first = r.PrepareHLEHardwareDraw(t->texture, nullptr, t->scale, nullptr, 1.0f, 0, 0, w, h);
    first.colormask = kAlphaChannel;
    r.EndHLEHardwareDraw(false);
    GSHWDrawPacket& second = r.PrepareHLEHardwareDraw(t->texture, nullptr, t->scale, t->texture, t->scale, 0, 0, w, h);
    second.colormask = kAlphaChannel;
    setAcrossShuffle(second, 2, 1);
    second.ps.set_rta_correction(1);
    r.EndHLEHardwareDraw(true);
    // The shuffled alpha can be any byte, so the tracked range is opened fully. The count of 69
    // includes the current draw, whose work the two passes have done.
    t->alphaMin = 0;
    t->alphaMax = 255;
    skip = 69;
    return true;
}

bool halfPixelDecalSpritesWhenUpscaled(GSRendererHW& r, int32_t& skip) {
    if (skip != 0 || !r.UpscalingActive() || r.vertexTrace.primClass != kClassSprite || !textureOn(r) ||
        r.cachedTEX0.tfx() != kTfxDecal || r.cachedFRAME.psm() != psm::C_32 || r.cachedTEX0.psm() != psm::C_32 ||
        r.cachedFRAME.fbmsk() != 0xFF000000 || indexCount(r) <= 2)
        return true;
    GSVertexGuest* v = r.currentVertexBuffer->vertices;
    // Two treatments, chosen by whether the first X lies on a whole pixel. On a whole pixel the
    // sprites stay and their first vertex moves up by 8 sixteenths; otherwise the whole draw is
    // rebuilt as one sprite.
    if ((v[0].XYZ.X & 0xF) == 0) {
        // Half a pixel up: the first vertex of every sprite.
        for (uint32_t i = 0; i + 1 < vertexCount(r); i += 2) v[i].XYZ.Y = static_cast<uint16_t>(v[i].XYZ.Y - 8);
        return true;
    }
    const GSVertexTrace& t = r.vertexTrace;
    // Bounds are truncated to whole pixels and the right and bottom edges get one more, so that a
    // fractional edge such as 639.5 still covers pixel 639. Texture bounds are rounded instead.
    const GSRect position{static_cast<int32_t>(t.minXyzf[0]), static_cast<int32_t>(t.minXyzf[1]),
                          static_cast<int32_t>(t.maxXyzf[0]) + 1, static_cast<int32_t>(t.maxXyzf[1]) + 1};
    const GSRect texels{static_cast<int32_t>(std::lround(t.minUvq[0])), static_cast<int32_t>(std::lround(t.minUvq[1])),
                        static_cast<int32_t>(std::lround(t.maxUvq[0])), static_cast<int32_t>(std::lround(t.maxUvq[1]))};
    const GSContextRegisters& ctx = *r.currentContext;
    const GSRect scissor{ctx.scissorRect[0], ctx.scissorRect[1], ctx.scissorRect[2], ctx.scissorRect[3]};
    r.ReplaceWithSprite(position, texels, {1 << r.cachedTEX0.tw(), 1 << r.cachedTEX0.th()}, scissor);
    return true;
}

constexpr uint32_t kChannelFetchRed = 1, kChannelFetchRGB = 5, kChannelFetchGXBY = 6;
constexpr uint8_t kColourOnly = 0x7;

GSTextureCache::Palette* expandedPalette(GSRendererHW& r, GIFRegTEX0 tex0, uint16_t entries,
                                         std::shared_ptr<GSTextureCache::Palette>& holder) {
    // The palette has to be expanded from the draw's TEX0 before the lookup reads it. The shared
    // pointer goes to the caller's holder, which must outlive the use of the raw pointer returned;
    // null also covers a palette without a texture.
    r.localMemory.clut.Expand32(tex0.raw, r.cachedTEXA.raw);
    holder = ActiveTextureCache->LookupPalette(r.localMemory.palette32(), entries, true);
    return holder && holder->texture ? holder.get() : nullptr;
}

// A full-screen draw of source into target through the palette: DECAL with tcc and the given channel.
void drawThroughPalette(GSRendererHW& r, GSTextureCache::Target& target, GSTexture* source, float sourceScale,
                        GSTexture* palette, uint32_t channel, uint8_t colormask, const GSRect& rect, bool forceCopy) {
    // The rectangle is in unscaled pixels and is scaled by the target's own factor, which may
    // differ from the source's. The target's last draw number is updated afterwards, so it counts
    // as drawn by the current draw.
    GSHWDrawPacket& p =
        r.PrepareHLEHardwareDraw(target.texture, nullptr, target.scale, source, sourceScale,
                                 GSScaledExtent(rect.left, target.scale), GSScaledExtent(rect.top, target.scale),
                                 GSScaledExtent(rect.right, target.scale), GSScaledExtent(rect.bottom, target.scale));
    p.palette_texture = palette;
    p.ps.set_channel(channel);
    p.ps.set_tfx(kTfxDecal);
    p.ps.set_tcc(1);
    p.colormask = colormask;
    r.EndHLEHardwareDraw(forceCopy);
    target.lastDrawNumber = GSState::drawCounter;
}

// A channel shuffle arrives as many draws, but one pass here covers all of them. The statics
// remember that a pass is active and its frame mask: later draws with the same mask are dropped,
// another mask starts a new pass, and the first draw that is no shuffle ends it and is drawn
// normally.
bool palettePassesOfChannelShuffles(GSRendererHW& r, int32_t& skip) {
    static bool passActive = false;
    static uint32_t passFbmsk = 0;
    const bool candidate = r.IsPossibleChannelShuffle();
    const uint32_t fbmsk = r.cachedFRAME.fbmsk();
    if (passActive) {
        if (!candidate) {
            passActive = false;
            return false;
        }
        if (fbmsk == passFbmsk) {
            skip = 1;
            return true;
        }
    } else if (!candidate || skip != 0) {
        return true;
    }

    const GIFRegTEX0 tex0 = r.cachedTEX0;
    GSTextureCache::Target* source = lookupTarget(r, tex0.tbp0(), tex0.tbw(), tex0.psm(), GSTextureCache::kColorTarget);
    if (!source) return false;
    std::shared_ptr<GSTextureCache::Palette> holder;
    GSTextureCache::Palette* palette = expandedPalette(r, tex0, GSPixelFormatTable[tex0.psm()].paletteSize, holder);
    if (!palette) return false;
    // Set only once source and palette are both there. If either is missing, the draw goes on and
    // the next candidate tries again.
    passActive = true;
    passFbmsk = fbmsk;
    skip = 1;

    // Any mask but the one that leaves just alpha open sends all three colours of the buffer
    // through the palette, back into the same target.
    if (fbmsk != 0x00FFFFFF) {
        drawThroughPalette(r, *source, source->texture, source->scale, palette->texture, kChannelFetchRGB, kColourOnly,
                           source->validRect, false);
        return true;
    }
    const GSSize display = r.displayCircuits.Resolution();
    // The other mask spreads red, green and blue over the alpha of three targets, each half the
    // display high.
    const GSSize half{display.width, display.height / 2};
    const uint32_t rows = static_cast<uint32_t>(half.height + 31) / 32, tbw = source->TEX0.tbw();
    for (uint32_t g = 0; g < 3; ++g) {
        // The targets follow one another in memory. A 448-line display has 224 lines per half,
        // thus 7 page rows; at a width of 10 that is 70 pages, giving block bases 0, 2240 and
        // 4480. The remainder wraps at 512 pages, the size of local memory.
        const uint32_t base = 32 * ((rows * tbw * g) % 512);
        GSTextureCache::Target* t = lookupTarget(r, base, 10, psm::C_32, GSTextureCache::kColorTarget);
        if (!t)
            t = ActiveTextureCache->CreateTargetForRect(bufferTex0(base, 10, psm::C_32), half, half, source->scale,
                                                        GSTextureCache::kColorTarget, true, 0, false, false, false,
                                                        {0, 0, half.width, half.height}, nullptr);
        if (!t) continue;
        // The target may have been found in another format, so it is declared 32-bit with a full,
        // varying alpha range before the pass fills its alpha. The end block is recomputed after
        // the format and the valid rectangle are final.
        t->TEX0.raw = (t->TEX0.raw & ~(uint64_t{0x3F} << 20)) | uint64_t{psm::C_32} << 20;
        t->alphaMin = 0;
        t->alphaMax = 255;
        t->rtaCorrected = 0;
        t->alphaVaries = 1;
        t->NoteWrittenChannels(psm::C_32, fbmsk);
        t->validRect = {0, 0, half.width, half.height};
        t->RecomputeEndBlock();
        drawThroughPalette(r, *t, source->texture, source->scale, palette->texture, kChannelFetchRed + g, kAlphaChannel,
                           t->validRect, false);
    }
    return true;
}

// Compares two sets of registers: the cached TEX0 reads a 16-bit depth buffer, while the live one
// reads the frame's own alpha byte as palette indices. One call does both steps for the whole
// target: depth into alpha, then alpha through the palette.
bool depthAlphaThroughAn8BitPalette(GSRendererHW& r, int32_t& skip) {
    const GSContextRegisters& ctx = *r.currentContext;
    const GIFRegTEX0 live = ctx.TEX0;
    if (skip != 0 || r.vertexTrace.primClass != kClassSprite || !textureOn(r) || r.cachedFRAME.psm() != psm::C_16S ||
        r.cachedTEX0.psm() != psm::Z_16S || live.tbp0() != r.cachedFRAME.fbp() * 32 || live.psm() != psm::P_8H)
        return true;
    GSTextureCache::Target* depth =
        lookupTarget(r, r.cachedTEX0.tbp0(), r.cachedTEX0.tbw(), r.cachedTEX0.psm(), GSTextureCache::kDepthTarget);
    GSTextureCache::Target* colour =
        lookupTarget(r, ctx.FRAME.fbp() * 32, ctx.FRAME.fbw(), ctx.FRAME.psm(), GSTextureCache::kColorTarget);
    if (!depth || !colour) return false;
    std::shared_ptr<GSTextureCache::Palette> holder;
    // Fetched before the first pass, so a missing palette ends the hook with the colour target
    // still untouched.
    GSTextureCache::Palette* palette = expandedPalette(r, live, 256, holder);
    if (!palette) return false;

    const GSRect all{0, 0, colour->unscaledSize.width, colour->unscaledSize.height};
    // Puts a byte fetched from the depth texture into the target's alpha, to be used as the
    // palette index by the next pass.
    GSHWDrawPacket& first =
        r.PrepareHLEHardwareDraw(colour->texture, nullptr, colour->scale, depth->texture, depth->scale, 0, 0,
                                 colour->texture->width, colour->texture->height);
    first.ps.set_channel(kChannelFetchGXBY);
    first.cb_ps.ChannelShuffle[0] = 0;
    first.cb_ps.ChannelShuffle[1] = 0;
    first.cb_ps.ChannelShuffle[2] = 255;
    first.cb_ps.ChannelShuffle[3] = 0;
    first.ps.set_depth_fmt(2);
    first.ps.set_tfx(kTfxDecal);
    first.ps.set_tcc(1);
    first.colormask = kAlphaChannel;
    r.EndHLEHardwareDraw(true);

    // Reads the alpha just written and replaces it with the palette's. Source and target are the
    // same texture, hence the forced copy at the end.
    GSHWDrawPacket& second =
        r.PrepareHLEHardwareDraw(colour->texture, nullptr, colour->scale, colour->texture, colour->scale, 0, 0,
                                 colour->texture->width, colour->texture->height);
    second.palette_texture = palette->texture;
    second.ps.set_pal_fmt(3);
    second.ps.set_tfx(kTfxDecal);
    second.ps.set_tcc(1);
    second.colormask = kAlphaChannel;
    r.EndHLEHardwareDraw(true);

    colour->alphaMin = 0;
    colour->alphaMax = 128;
    colour->rtaCorrected = 0;
    colour->ConvertWithRtaCorrection();
    // One draw per page: a width of 10 and a height of 448 give 10 * 14 = 140, the current draw
    // included.
    skip = static_cast<int32_t>(colour->TEX0.tbw()) * (all.bottom / 32);
    return true;
}

// Output hook: the colour channels of a 16-bit frame copied between two wide frames on the GPU.
bool copyColourBetweenWide16BitFrames(GSRendererHW& r, GSTexture* renderTarget, GSTexture*, GSTextureCache::Source*) {
    // Copies colour as whole textures when both sides are 16-bit, lie at different bases and at
    // least one is 16 pages wide. Returning true leaves the draw to the normal path, while false
    // means it is finished or cannot be done.
    const uint32_t fpsm = r.cachedFRAME.psm(), tpsm = r.cachedTEX0.psm();
    const auto is16 = [](uint32_t p) { return !isDepthFormat(p) && GSPixelFormatTable[p & 63].bitsPerPixel == 16; };
    if (!renderTarget || !textureOn(r) || !is16(fpsm) || !is16(tpsm) ||
        r.cachedTEX0.tbp0() == r.cachedFRAME.fbp() * 32 || (r.cachedFRAME.fbw() != 16 && r.cachedTEX0.tbw() != 16))
        return true;
    GSTextureCache& cache = *ActiveTextureCache;
    GSTextureCache::Target* src =
        lookupTarget(r, r.cachedTEX0.tbp0(), r.cachedTEX0.tbw(), tpsm, GSTextureCache::kColorTarget);
    if (!src) return true;
    GSTextureCache::Target* dst =
        lookupTarget(r, r.cachedFRAME.fbp() * 32, r.cachedFRAME.fbw(), fpsm, GSTextureCache::kColorTarget);
    // Nothing to copy into: the hook ends the draw rather than draw it without its destination.
    if (!dst) return false;
    GSDevice& device = *ActiveGSDevice;
    if (GSPixelFormatTable[dst->TEX0.psm()].bitsPerPixel == 16) {
        // The 16-bit pixels of two rows as one 32-bit row: half the height.
        GSTexture* old = dst->texture;
        // A texture of 448 rows becomes one of 224. The old one is returned to the pool only after
        // the conversion has read it, and the memory count is adjusted while both sizes can still
        // be asked for.
        GSTexture* fresh = device.ObtainRenderTarget(old->width, std::max(old->height / 2, 1),
                                                     gs_texture_format::kColor, false, false);
        if (!fresh) return false;
        device.StretchCopyConvertingToRect(old, fresh, {0.0f, 0.0f, float(fresh->width), float(fresh->height)}, false,
                                           16, 32);
        cache.targetMemoryUsage += GSTextureCache::CountedBytes(fresh);
        cache.targetMemoryUsage -= GSTextureCache::CountedBytes(old);
        device.ReturnTextureToPool(old);
        dst->texture = fresh;
        dst->TEX0.raw = (dst->TEX0.raw & ~(uint64_t{0x3F} << 20)) | uint64_t{psm::C_32} << 20;
        dst->unscaledSize.height = std::max(dst->unscaledSize.height / 2, 1);
        dst->RecomputeEndBlock();
    }
    // The destination must be at least as large as the source in both directions, so it is
    // enlarged to the larger extent on each axis, keeping what it already holds.
    if (dst->unscaledSize.width < src->unscaledSize.width || dst->unscaledSize.height < src->unscaledSize.height) {
        const int32_t w = std::max(dst->unscaledSize.width, src->unscaledSize.width);
        const int32_t h = std::max(dst->unscaledSize.height, src->unscaledSize.height);
        if (!cache.ResizeTexture(*dst, w, h, true, false, {0, 0, dst->texture->width, dst->texture->height}, false))
            return false;
    }
    // Copies just the area both textures share. The source rectangle is normalised by the source
    // size and the destination is in pixels, so the copy runs at one to one; the four flags write
    // red, green and blue and keep alpha.
    const float w = static_cast<float>(std::min(src->texture->width, dst->texture->width));
    const float h = static_cast<float>(std::min(src->texture->height, dst->texture->height));
    device.StretchCopyMasked(src->texture, {0.0f, 0.0f, w / src->texture->width, h / src->texture->height},
                             dst->texture, {0.0f, 0.0f, w, h}, true, true, true, false, 32, 32);
    return false;
}

// Takes a 32 by 16 block move as the sign that a whole buffer is being moved, and copies the
// complete colour target into a depth target at the destination base. Further blocks with the same
// draw count are reported as done without copying.
bool colourMoveThroughDepth(GSRendererHW& r) {
    const GSDrawEnvironment& env = r.env;
    const GIFRegBITBLTBUF b = env.BITBLTBUF;
    if (env.TRXREG.rrw() != 32 || env.TRXREG.rrh() != 16 || b.spsm() != psm::C_32 || b.dpsm() != psm::C_32)
        return false;
    if (lastHookedMove() == GSState::drawCounter) return true;
    GSTextureCache::Target* src = nullptr;
    GSTextureCache::Target* dst = nullptr;
    if (!r.ResolveMovePair(bufferTex0(b.sbp(), b.sbw(), b.spsm()), bufferTex0(b.dbp(), b.dbw(), psm::Z_32), false,
                           false, src, dst))
        return false;
    // The destination takes over the source's buffer width, so that pages lie in the same rows in
    // both.
    dst->TEX0.raw = (dst->TEX0.raw & ~(uint64_t{0x3F} << 14)) | uint64_t{src->TEX0.tbw()} << 14;
    const GSRect rect = GSRectClampedInto({0, 0, src->unscaledSize.width, src->unscaledSize.height},
                                          {0, 0, dst->unscaledSize.width, dst->unscaledSize.height});
    dst->SetOrMergeValidRect(rect, true);
    dst->RecomputeEndBlock();
    ActiveGSDevice->StretchCopyConverting(src->texture, kWholeTexture, dst->texture, GSRectScaled(rect, dst->scale),
                                          false, 32, 32);
    // Recorded only after the copy, so a move whose targets could not be resolved is tried again
    // with the next block.
    lastHookedMove() = GSState::drawCounter;
    return true;
}

bool depthToColourMoveThroughAPalette(GSRendererHW& r) {
    const GSDrawEnvironment& env = r.env;
    const GIFRegBITBLTBUF b = env.BITBLTBUF;
    // 4-bit moves that follow a handled move without a draw in between count as part of it and are
    // reported as done.
    if (lastHookedMove() == GSState::drawCounter && b.spsm() == psm::P_4 && b.dpsm() == psm::P_4) return true;
    const auto rrw = static_cast<int32_t>(env.TRXREG.rrw()), rrh = static_cast<int32_t>(env.TRXREG.rrh());
    if (b.spsm() != psm::Z_32 || b.dpsm() != psm::C_32 || rrw < 512 || rrh < 448) return false;
    GSTextureCache::Target* src = nullptr;
    GSTextureCache::Target* dst = nullptr;
    if (!r.ResolveMovePair(bufferTex0(b.sbp(), b.sbw(), b.spsm()), bufferTex0(b.dbp(), b.dbw(), b.dpsm()), false, false,
                           src, dst))
        return false;
    GSTextureCache& cache = *ActiveTextureCache;
    uint32_t entries[256];
    // Entry k has alpha k and zero colour: entry 128 is 0x80000000. Looking up a byte of the depth
    // value therefore carries it into alpha unchanged.
    for (uint32_t k = 0; k < 256; ++k) entries[k] = k << 24;
    const std::shared_ptr<GSTextureCache::Palette> palette = cache.LookupPalette(entries, 256, true);
    if (!palette || !palette->texture) return false;
    // The destination may be smaller than the transfer. It is enlarged before the valid rectangle
    // is set, because that rectangle is clamped to its size.
    if (dst->unscaledSize.width < rrw || dst->unscaledSize.height < rrh) {
        const int32_t w = std::max(dst->unscaledSize.width, rrw), h = std::max(dst->unscaledSize.height, rrh);
        if (!cache.ResizeTexture(*dst, w, h, true, false, {0, 0, dst->texture->width, dst->texture->height}, false))
            return false;
    }
    dst->NoteWrittenChannels(psm::C_32, 0);
    const GSRect rect = GSRectClampedInto({0, 0, rrw, rrh}, {0, 0, dst->unscaledSize.width, dst->unscaledSize.height});
    dst->SetOrMergeValidRect(rect, true);
    dst->RecomputeEndBlock();
    // The pass writes plain alpha from 0 to 255, so a stored correction is taken out first and the
    // tracked range opened afterwards.
    dst->ConvertWithRtaDecorrection();
    dst->alphaMin = 0;
    dst->alphaMax = 255;
    const GSRect scaled{0, 0, GSScaledExtent(rect.right, dst->scale), GSScaledExtent(rect.bottom, dst->scale)};
    GSHWDrawPacket& p = r.PrepareHLEHardwareDraw(dst->texture, nullptr, dst->scale, src->texture, src->scale,
                                                 scaled.left, scaled.top, scaled.right, scaled.bottom);
    p.palette_texture = palette->texture;
    p.ps.set_channel(kChannelBlue);
    p.ps.set_depth_fmt(1);
    p.ps.set_tfx(kTfxDecal);
    p.ps.set_tcc(1);
    r.EndHLEHardwareDraw(false);
    lastHookedMove() = GSState::drawCounter;
    return true;
}

// Skip-draw hook 0's deferred work: the draw's source drawn into the colour target at TEX0's base over rect
// (target pixels, moved to the texture's page inside the target), red and blue only, through the 16-bit
// shuffle. False when the source or the target cannot be had.
bool copyPageHalvesOfTexture(GSRendererHW& r, const GSRect& rect) {
    // Resolves the texture as a source and finds the colour target at the same base, which may
    // begin earlier in memory. Nothing is drawn unless both are available.
    GSTextureCache& cache = *ActiveTextureCache;
    const GIFRegTEX0 tex0 = r.cachedTEX0;
    GSTextureCache::Source* source = cache.ResolveDrawSource(false, tex0, r.cachedTEXA, r.cachedCLAMP, rect, nullptr,
                                                             false, false, r.cachedFRAME, true, true);
    if (!source) return false;
    GSTextureCache::Target* target =
        lookupTarget(r, tex0.tbp0(), r.cachedFRAME.fbw(), r.cachedFRAME.psm(), GSTextureCache::kColorTarget);
    if (!target) return false;
    const uint32_t tbw = std::max<uint32_t>(target->TEX0.tbw(), 1);
    // Adding 0x4000 before masking keeps the distance positive when the base has wrapped past the
    // end of memory. Twelve pages into a target 10 pages wide, with pages of 64 by 32, gives
    // column 2 of row 1: dx 128, dy 32. The width is at least 1, to avoid dividing by zero.
    const uint32_t pages = ((tex0.tbp0() + 0x4000 - target->TEX0.tbp0()) & 0x3FFF) / 32;
    const GSSize page = GSPixelFormatTable[target->TEX0.psm()].pageSize;
    const auto dx = static_cast<int32_t>(pages % tbw) * page.width,
               dy = static_cast<int32_t>(pages / tbw) * page.height;
    const float s = target->scale;
    GSHWDrawPacket& p = r.PrepareHLEHardwareDraw(
        target->texture, nullptr, s, source->texture, source->scale, GSScaledExtent(rect.left + dx, s),
        GSScaledExtent(rect.top + dy, s), GSScaledExtent(rect.right + dx, s), GSScaledExtent(rect.bottom + dy, s));
    p.colormask = 0x5;  // red and blue
    setAcrossShuffle(p, 3, 3);
    r.EndHLEHardwareDraw(false);
    return true;
}

// The hook keeps its own countdown. A palette read sets skip to 2 and is itself drawn. Without a
// pending copy the next draw is taken to 1, returned as true and dropped. With one pending, the
// next draw is drawn, and the one after it, at skip 1, makes the deferred copy and is dropped.
bool copy16BitBlocksOfAPageDeferred(GSRendererHW& r, int32_t& skip) {
    static bool pending = false;
    if (skip > 0) {
        if (skip != 1 || !pending) {
            --skip;
            return !pending;
        }
        pending = false;
        copyPageHalvesOfTexture(r, {0, 0, 64, 32});
        return true;
    }
    // The scan mask is cleared in both the queued and the current registers, before the texture
    // test, so it also applies to untextured draws.
    r.env.SCANMSK.raw = 0;
    r.drawEnv.SCANMSK.raw = 0;
    if (!textureOn(r)) return true;
    const GIFRegTEX0 tex0 = r.cachedTEX0;
    const uint32_t fbp = r.cachedFRAME.fbp() * 32;
    const GSContextRegisters& queued = r.env.ctx[r.env.PRIM.ctxt()];
    const GSVertexTrace& t = r.vertexTrace;
    // The pattern is an 8-bit read whose queued successor reads one page (32 blocks) further on
    // and writes the same frame.
    if (tex0.psm() == psm::P_8 && tex0.tbp0() + 32 == queued.TEX0.tbp0() && queued.FRAME.fbp() == r.cachedFRAME.fbp()) {
        skip = 2;
        return false;
    }
    const auto trace = [&](float x, float y) { return t.maxXyzf[0] == x && t.maxXyzf[1] == y; };
    const GSContextRegisters& ctx = *r.currentContext;
    const GSRect scissor{ctx.scissorRect[0], ctx.scissorRect[1], ctx.scissorRect[2], ctx.scissorRect[3]};
    // The 64 sprites (128 indices) are replaced by one, with frame and texture read as 32-bit. Two
    // 16-bit rows then count as one, so the vertical coordinates are halved: 64 lines become 32.
    if (tex0.tbp0() != fbp && r.cachedFRAME.psm() == psm::C_16S && tex0.psm() == psm::C_16S && trace(64.0f, 64.0f) &&
        indexCount(r) == 128) {
        r.RetargetFrame(fbp, r.cachedFRAME.fbw(), psm::C_32);
        r.cachedTEX0.raw = (r.cachedTEX0.raw & ~(uint64_t{0x3F} << 20)) | uint64_t{psm::C_32} << 20;
        const auto i = [](float v) { return static_cast<int32_t>(v); };
        const GSRect position{i(t.minXyzf[0]), i(t.minXyzf[1]) / 2, i(t.maxXyzf[0]), i(t.maxXyzf[1]) / 2};
        const GSRect texels{i(t.minUvq[0]), i(t.minUvq[1]) / 2, i(t.maxUvq[0]), i(t.maxUvq[1]) / 2};
        r.ReplaceWithSprite(position, texels, {texels.right - texels.left, texels.bottom - texels.top}, scissor);
        return true;
    }
    if (tex0.tbp0() + 32 == fbp && trace(64.0f, 34.0f) && indexCount(r) == 2) {
        const auto i = [](float v) { return static_cast<int32_t>(v); };
        const GSRect position{i(t.minXyzf[0]), i(t.minXyzf[1]) - 2, i(t.maxXyzf[0]), i(t.maxXyzf[1]) - 2};
        const GSRect texels{i(t.minUvq[0]), i(t.minUvq[1]), i(t.maxUvq[0]), i(t.maxUvq[1])};
        r.ReplaceWithSprite(position, texels, {1 << tex0.tw(), 1 << tex0.th()}, scissor);
        if (!copyPageHalvesOfTexture(r, position)) return false;
        pending = true;
        return true;
    }
    return true;
}

// Follows a fixed series of draws through a static state that lasts across calls. The first draw
// finds the target and notes its size, the next two are rebuilt from that size, and the fourth
// drops the target. Draws are then dropped until one reads the remembered base; that one is drawn
// and the state returns to 0.
bool fiveStepFullFrameCopySequence(GSRendererHW& r, int32_t& skip) {
    static int state = 0;
    static GIFRegTEX0 remembered{0};
    static GSSize rememberedSize{0, 0};
    // Built from the size noted by an earlier call. It is not valid in state 0, which therefore
    // makes its own rectangle after setting the size.
    const GSRect whole{0, 0, rememberedSize.width, rememberedSize.height};
    constexpr uint64_t kZmsk = uint64_t{1} << 32;
    switch (state) {
        case 0: {
            const GSContextRegisters& ctx = *r.currentContext;
            if (r.cachedFRAME.fbw() == 2 && r.cachedZBUF.zbp() == r.cachedFRAME.fbp() && !textureOn(r)) {
                GSTextureCache::Target* t =
                    lookupTarget(r, ctx.TEX0.tbp0(), ctx.TEX0.tbw(), ctx.TEX0.psm(), GSTextureCache::kColorTarget);
                if (t) {
                    remembered = t->TEX0;
                    rememberedSize = t->unscaledSize;
                    // Frame and depth share one base in this draw, so depth writes are masked to
                    // keep them from landing in the frame's memory.
                    r.cachedZBUF.raw |= kZmsk;
                    r.RetargetFrame(r.cachedFRAME.fbp() * 32, t->TEX0.tbw(), r.cachedFRAME.psm());
                    r.ReplaceWithSpriteSameRect({0, 0, rememberedSize.width, rememberedSize.height}, rememberedSize);
                    state = 1;
                    return true;
                }
            }
            return softwareDrawBlendedPaletteSprites(r, skip);
        }
        case 1:
            r.ReplaceWithSpriteSameRect(whole, rememberedSize);
            r.cachedZBUF.raw |= kZmsk;
            state = 2;
            return true;
        case 2: {
            const GSContextRegisters& ctx = *r.currentContext;
            const GSRect scissor{ctx.scissorRect[0], ctx.scissorRect[1], ctx.scissorRect[2], ctx.scissorRect[3]};
            // The whole picture is drawn at half size in both directions: 640 by 448 goes to 320
            // by 224. The texture width is set to twice the frame's, since the source is twice as
            // wide.
            r.ReplaceWithSprite({0, 0, whole.right / 2, whole.bottom / 2}, whole, rememberedSize, scissor);
            const uint64_t tbw = 2 * uint64_t{r.cachedFRAME.fbw()};
            r.cachedTEX0.raw = (r.cachedTEX0.raw & ~(uint64_t{0x3F} << 14)) | (tbw & 0x3F) << 14;
            state = 3;
            return true;
        }
        case 3:
            // The target is dropped before the fall through, and that same draw is already tested
            // for the end of the sequence.
            ActiveTextureCache->DropTargetAtBase(GSTextureCache::kColorTarget, remembered.tbp0(), remembered.psm(), 0,
                                                 false);
            state = 4;
            [[fallthrough]];
        default:
            if (textureOn(r) && r.cachedTEX0.tbp0() == remembered.tbp0()) {
                skip = 0;
                state = 0;
            } else {
                skip = 1;
            }
            return true;
    }
}

// A draw without a source counts as having no region, so untextured draws pass the callers' test.
bool noSourceRegion(const GSTextureCache::Source* source) {
    return !source || (!source->region.HasX() && !source->region.HasY());
}

// Accepts sprites at the origin of exactly 16 by 16 or 64 by 64 pixels. When the copy was made in
// local memory, false ends the draw so that it is not made twice.
bool copySmallSpritesInMemory(GSRendererHW& r, GSTexture*, GSTexture*, GSTextureCache::Source* source) {
    const GSRect rect = r.renderRect;
    const bool size = rect == GSRect{0, 0, 16, 16} || rect == GSRect{0, 0, 64, 64};
    if (!noSourceRegion(source) || !size || !r.CanUseSpriteCopy()) return true;
    r.RenderSpriteInLocalMemory();
    return false;
}

bool writePointsOrCopySpritesInMemory(GSRendererHW& r, GSTexture* renderTarget, GSTexture* depth,
                                      GSTextureCache::Source* source) {
    // The point writer goes first; its false means the pixels are stored and the draw is over.
    // What it declines is offered to the sprite copy, for textured draws only.
    if (!writeSmallPointListsIntoMemory(r, renderTarget, depth, source)) return false;
    if (!noSourceRegion(source) || !r.CanUseSpriteCopy() || !textureOn(r)) return true;
    r.RenderSpriteInLocalMemory();
    return false;
}

// Treats a colour write into a frame 56 pages (1792 blocks) below the depth buffer as a depth
// clear, done on a depth target at the frame base. Testing zbp < fbp first keeps the unsigned
// difference from wrapping around.
bool clearDepth1792BlocksPastTheFrame(GSRendererHW& r, int32_t& skip) {
    const uint32_t fbp = r.cachedFRAME.fbp() * 32, zbp = r.cachedZBUF.zbp() * 32;
    if (skip != 0 || zbp < fbp || zbp - fbp != 1792 || fbp <= 8191 || zbp <= 9983) return true;
    skip = 7;
    const GSSize size = r.GetTargetSize(nullptr, false, false);
    GSTextureCache& cache = *ActiveTextureCache;
    GSTextureCache::Target* t = lookupTarget(r, fbp, 8, r.cachedZBUF.psm(), GSTextureCache::kDepthTarget);
    if (!t)
        t = cache.CreateTargetForRect(bufferTex0(fbp, 8, r.cachedZBUF.psm()), size, size, r.TextureScaleFactor(),
                                      GSTextureCache::kDepthTarget, true, 0, false, false, false,
                                      {0, 0, size.width, size.height}, nullptr);
    // Vertex 1 supplies the clear value, so there must be two vertices. The factor 2^-32 brings a
    // 32-bit depth into the 0 to 1 range: 0x80000000 becomes 0.5.
    if (t && vertexCount(r) > 1)
        ActiveGSDevice->DeferDepthClear(t->texture,
                                        static_cast<float>(r.currentVertexBuffer->vertices[1].XYZ.Z) * 0x1p-32f);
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

// The position in this table is the number the options select, so moving a row changes what a
// stored setting means. New rows belong at the end, with the array size raised to match.
constexpr std::array<SkipDrawRow, 20> kSkipDrawHooks = {{
    {"copy 16-bit blocks of a page deferred", copy16BitBlocksOfAPageDeferred},
    {"palette sprites at frame 0x1E1", skipPaletteSpritesAtFrame481},
    {"alpha-plane reads into the middle frames", skipAlphaPlaneReadsIntoMidFrames},
    {"narrow effect buffers drawn in software", softwareDrawNarrowEffectBuffers},
    {"small textured panels clearing depth", softwareDrawSmallTexturedPanelsClearingDepth},
    {"split 16-bit sprite at frame 0x28", joinSplitC16SpriteAtFrame40},
    {"alpha shuffle of a 16-bit view of the frame", alphaShuffleOfA16BitView},
    {"post effects over the front frame", skipPostEffectsOverTheFrontFrame},
    {"masked copies of low textures", skipMaskedCopiesOfLowTextures},
    {"double-width region read", clampDoubleWidthRegionReadTo64Texels},
    {"blended palette sprites", softwareDrawBlendedPaletteSprites},
    {"32-pixel sprite columns of a wide display", widen32PixelColumnsToAWideDisplay},
    {"depth-plane copies at block 0x2800", skipDepthPlaneCopiesAtBlock2800},
    {"palette passes of channel shuffles", palettePassesOfChannelShuffles},
    {"Z24 self copies half a frame over", moveZ24SelfCopiesHalfAFrameRight},
    {"depth clear 1792 blocks past the frame", clearDepth1792BlocksPastTheFrame},
    {"eight-page masked strips", widenEightPageMaskedStripsToTenPages},
    {"half-pixel decal sprites when upscaled", halfPixelDecalSpritesWhenUpscaled},
    {"depth alpha through an 8-bit palette", depthAlphaThroughAn8BitPalette},
    {"five-step full-frame copy sequence", fiveStepFullFrameCopySequence},
}};

// Selected by position as well, independently of the other two tables.
constexpr std::array<OutputRow, 6> kOutputHooks = {{
    {"small point lists", writeSmallPointListsIntoMemory},
    {"16 or 64-pixel sprite copies", copySmallSpritesInMemory},
    {"fixed frame and depth pairs to clear", clearTheFramesAFixedPairOfBuffersLeaves},
    {"16-bit copies between wide frames", copyColourBetweenWide16BitFrames},
    {"two-vertex depth zeroing", clearDepthTexturesZeroedByTwoVertexDraws},
    {"point lists, then sprite copies", writePointsOrCopySpritesInMemory},
}};

constexpr std::array<MoveRow, 2> kMoveHooks = {{
    {"32 x 16 colour move through depth", colourMoveThroughDepth},
    {"depth to colour move through a palette", depthToColourMoveThroughAPalette},
}};

}  // namespace

// All three hooks are cleared before the options are read, so disabled render fixes or an index
// outside a table (such as -1) leave no hook installed rather than the previous one. The
// native-scale flag is set first because it is needed either way.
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

// True drops the draw. The hook runs first and may set skipCount; its false ends the decision at
// once and leaves the count as it is. The generic range starts only while no count is running, so
// it cannot cut a hook's run short.
bool GSRendererHW::EvaluateSkipDraw() {
    if (skipDrawHook && !skipDrawHook(*this, skipCount)) return false;
    const GSRenderOptions& o = ActiveGSOptions;
    if (skipCount == 0 && o.SkipDrawEnd > 0 && drawEnv.PRIM.tme()) {
        const uint32_t tbp = cachedTEX0.tbp0(), tpsm = cachedTEX0.psm();
        // The range starts at a textured draw that reads a depth format or whose texture overlaps
        // the frame's base.
        if (isDepthFormat(tpsm) || GSBitsOverlapAtBase(cachedFRAME.fbp() * 32, cachedFRAME.psm(), tbp, tpsm)) {
            skipOffset = o.SkipDrawStart;
            skipCount = o.SkipDrawEnd;
        }
    }
    // Start and end number the draws from 1, both included. With start 2 and end 3 the first draw
    // lowers the count to 2 and the offset to 1 and is drawn; the next two are dropped. Starts of
    // 0 and 1 both drop from the first draw.
    if (skipCount == 0) return false;
    --skipCount;
    if (skipOffset < 2) return true;
    --skipOffset;
    return false;
}

// Finds the source and destination targets of a move. The source must exist already; a missing
// destination is created with the source's size and scale, unless noCreate forbids it. On false
// the output pointers must not be relied on, since src may be set while dst is null.
bool GSRendererHW::ResolveMovePair(GIFRegTEX0 source, GIFRegTEX0 destination, bool noCreate, bool upload,
                                   GSTextureCache::Target*& src, GSTextureCache::Target*& dst) {
    GSTextureCache& cache = *ActiveTextureCache;
    GSTextureCache::TargetRequest q;
    q.TEX0 = source;
    q.size = {1, 1};
    q.scale = TextureScaleFactor();
    q.type = targetType(source.psm());
    // The source's contents are about to be read, so colour and alpha are both preserved. For the
    // destination this is asked only with upload, as its contents are otherwise to be replaced.
    q.preserveRGB = q.preserveAlpha = true;
    src = cache.ResolveDrawTarget(q);
    if (!src) return false;

    const int32_t type = targetType(destination.psm());
    q.TEX0 = destination;
    q.size = src->unscaledSize;
    q.scale = src->scale;
    q.type = type;
    q.preload = false;
    q.preserveRGB = q.preserveAlpha = upload;
    q.heldTarget = src;
    dst = cache.ResolveDrawTarget(q);
    if (!dst) {
        if (noCreate) return false;
        const GSSize size = src->unscaledSize;
        dst = cache.CreateTargetForRect(destination, size, size, src->scale, type, true, 0, false, false, false,
                                        {0, 0, size.width, size.height}, nullptr);
        if (!dst) return false;
    }
    // With upload, pending memory changes are brought into the destination. Without it they are
    // discarded, since uploading them later would overwrite the moved picture, and a target of the
    // opposite type at the same base is dropped because it would hold outdated contents.
    if (upload) {
        cache.UploadDirtyRegions(*dst, false);
    } else {
        const int32_t other =
            type == GSTextureCache::kColorTarget ? GSTextureCache::kDepthTarget : GSTextureCache::kColorTarget;
        cache.DropTargetAtBase(other, destination.tbp0(), destination.psm(), 0, false);
        dst->dirtyRegions.clear();
    }
    dst->ExtendDrawnRect(dst->validRect, true);
    return true;
}
