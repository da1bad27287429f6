// The questions a draw's later steps ask about it: is it a clear, what does it write, read or replace of
// the frame, is it a channel shuffle, does the queued draw continue it.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"

using namespace gs_hw;

namespace {

// The GS blend equation (A - B) x C + D of ALPHA, with the terms this file asks about.
struct BlendTerms {
    // The same number means different things by field: 2 is zero in a, b and d, but FIX in c.
    uint32_t a, b, c, d, fix;

    explicit BlendTerms(GIFRegALPHA alpha)
        : a(alpha.a()), b(alpha.b()), c(alpha.c()), d(alpha.d()), fix(alpha.fix()) {}
    bool FixedZero() const { return c == kBlendFix && fix == 0; }
    // (A - B) x C vanishes whatever the pixels are.
    bool ProductVanishes() const { return FixedZero() || (a == kBlendZero && b == kBlendZero); }
    // The weight of A and B is zero (alphaMax: the draw's largest alpha).
    bool ZeroWeight(int32_t alphaMax) const {
        // Equal A and B cancel whatever C is. Destination alpha is unknown here, so a weight taken
        // from it is not counted as zero.
        return a == b || FixedZero() || (c == kBlendSourceAlpha && alphaMax == 0);
    }
};

}  // namespace

const GSContextRegisters& GSRendererHW::PendingContext() const {
    // With a primitive queued, its own PRIM chooses the context; otherwise the current draw's
    // does. The registers come from env, the live state, in both cases, so they can already differ
    // from currentContext.
    const uint32_t c = primQueueState == kGSPrimQueued ? env.PRIM.ctxt() : currentEnv->PRIM.ctxt();
    return env.ctx[c];
}

uint32_t GSRendererHW::DirectWriteClearColor() const {
    // This relies on the draw having one colour. The last vertex of the first triangle, or the
    // second of a sprite, supplies it, as in GS flat shading.
    const GSVertexGuest& v = currentVertexBuffer->vertices[vertexTrace.primClass == kClassTriangle ? 2 : 1];
    uint32_t colour = PackRgba(v);
    const BlendTerms blend(currentContext->ALPHA);
    // The GS blends only colour, so a blend that gives zero clears RGB and leaves the source
    // alpha.
    if (currentEnv->PRIM.abe() && blend.ProductVanishes() && blend.d == kBlendZero) colour &= 0xFF000000;
    const uint32_t frameClass = GSPixelFormatTable[cachedFRAME.psm()].colorClass;
    if (frameClass == kClass24) {
        colour &= 0x00FFFFFF;
    } else if (currentContext->FBA.fba()) {
        colour |= 0x80000000;
    }
    if (frameClass == kClass16) colour &= kFrameMask16;
    return colour;
}

uint32_t GSRendererHW::DirectWriteClearDepth() const {
    // Too large a Z saturates and does not wrap: 0x01000000 in a 24-bit buffer becomes 0x00FFFFFF.
    return std::min(currentVertexBuffer->vertices[1].XYZ.Z, DepthMaximum(cachedZBUF.psm()));
}

GSRect GSRendererHW::RectForPages(uint32_t widthPages, uint32_t psmCode, uint32_t pages) {
    const GSSize page = GSPixelFormatTable[psmCode & 63].pageSize;
    // An incomplete last row is dropped: 25 pages at width 10 make 2 rows. The floor of 1 avoids
    // dividing by zero, and a zero width still gives an empty rectangle.
    const uint32_t rows = pages / std::max(widthPages, 1u);
    return {0, 0, static_cast<int32_t>(widthPages) * page.width, static_cast<int32_t>(rows) * page.height};
}

uint32_t GSRendererHW::Fbmsk16Pair() const {
    const uint32_t packed = PackA1B5G5R5(cachedFRAME.fbmsk());
    // One 32-bit word covers two neighbouring 16-bit pixels, so the packed mask is repeated: FBMSK
    // 0x00003FFF gives 0x00FF00FF.
    return packed | packed << 16;
}

// Returns 0 when the draw is no clear, 1 when it stores the plain source colour in every bit of
// the format, and 2 when blending or FBMSK makes the result something else. Anything that could
// reject single pixels or vary their colour gives 0.
int GSRendererHW::ClassifyClearDraw() {
    const uint32_t cls = vertexTrace.primClass;
    const bool quads = cls == kClassSprite || (cls == kClassTriangle && currentIndexBuffer->count % 6 == 0 &&
                                               TrianglePairsFormQuads(false));
    const GIFRegPRIM prim = currentEnv->PRIM;
    if (!quads || prim.tme() || (currentEnv->SCANMSK.msk() & 2) || cachedTEST.ate() || cachedTEST.date()) return 0;
    if (cachedTEST.zte() && cachedTEST.ztst() != kZtstAlways) return 0;
    // Two vertices make a single sprite, which has one colour by itself; larger draws must have
    // equal colours throughout.
    if (currentVertexBuffer->tail != 2 && !(vertexTrace.equalFlags & kEqualColour)) return 0;
    // A fog value of 255 leaves the colour unchanged, and a minimum of 255 means that every vertex
    // has it.
    if (prim.fge() && vertexTrace.minXyzf[3] != 255.0f) return 0;
    if (prim.abe()) {
        const BlendTerms t(currentContext->ALPHA);
        // Two forms reduce to Cs: a vanishing product with D = Cs, and (Cs - D) x 128/128 + D. For
        // Cs 200 and Cd 40 the second gives 160 + 40 = 200.
        const bool plainSource = (t.d == kBlendSource && (t.a == t.b || t.FixedZero())) ||
                                 (t.a == kBlendSource && t.b == t.d && t.c == kBlendFix && t.fix == 128);
        if (!plainSource) return 2;
    }
    return (cachedFRAME.fbmsk() & FrameMaskOf(cachedFRAME.psm())) != 0 ? 2 : 1;
}

bool GSRendererHW::DepthTestAlwaysPasses() const {
    if (!cachedTEST.zte()) return true;
    const uint32_t ztst = cachedTEST.ztst();
    if (ztst == kZtstNever || ztst == kZtstAlways) return true;
    if (ztst != kZtstGequal || !(vertexTrace.equalFlags & kEqualDepth)) return false;
    // No stored depth can exceed the format's maximum, so GEQUAL with a constant Z at or above it
    // passes everywhere. A Z of 0x01234567 counts as 0xFFFFFF in a 24-bit buffer. Sprites take
    // their Z from the second vertex.
    const uint32_t z = currentVertexBuffer->vertices[vertexTrace.primClass == kClassSprite ? 1 : 0].XYZ.Z;
    const uint32_t maximum = DepthMaximum(cachedZBUF.psm());
    return std::min(z, maximum) == maximum;
}

bool GSRendererHW::DrawReplacesDestinationAlpha() const {
    if (currentEnv->PRIM.abe() && currentContext->ALPHA.c() == kBlendDestinationAlpha) return false;
    if (cachedFRAME.fbmsk() & FrameMaskOf(cachedFRAME.psm()) & 0xFF000000) return false;
    // With ATST NEVER every pixel fails, and RGB_ONLY then withholds alpha. The GS honours that
    // mode only in 32-bit frames; elsewhere it acts as FB_ONLY.
    return !(cachedTEST.ate() && cachedTEST.atst() == kAtstNever && cachedTEST.afail() == kAfailRgbOnly &&
             cachedFRAME.psm() == psm::C_32);
}

bool GSRendererHW::DrawReplacesDestinationColour() {
    if (currentEnv->PRIM.abe()) {
        const BlendTerms t(currentContext->ALPHA);
        if (!DrawIsOpaque() && !(t.d == kBlendZero && t.ProductVanishes())) return false;
    }
    if (currentEnv->SCANMSK.msk() & 2) return false;
    // With FB_ONLY, pixels that fail the alpha test still write the frame, so the colour is
    // replaced either way.
    if (cachedTEST.ate() && cachedTEST.afail() != kAfailFbOnly) return false;
    if (cachedTEST.date()) return false;
    return (cachedFRAME.fbmsk() & FrameMaskOf(cachedFRAME.psm())) == 0;
}

bool GSRendererHW::DrawIgnoresDestinationColour() {
    if (currentEnv->PRIM.abe() && !DrawIsOpaque()) {
        const BlendTerms t(currentContext->ALPHA);
        // Unlike DrawReplacesDestinationColour, this asks only whether old colour enters the new
        // one, so tests that discard whole pixels do not matter. A protected colour bit does,
        // because it survives from the destination.
        const bool readsDestination = t.a == kBlendDestination || t.b == kBlendDestination || t.d == kBlendDestination;
        if (readsDestination && !(t.d == kBlendZero && t.ProductVanishes())) return false;
    }
    return (cachedFRAME.fbmsk() & FrameMaskOf(cachedFRAME.psm()) & 0x00FFFFFF) == 0;
}

bool GSRendererHW::DrawChangesFrame() {
    if (cachedTEST.ate() && cachedTEST.atst() == kAtstNever && cachedTEST.afail() == kAfailZbOnly) return false;
    const uint32_t formatMask = FrameMaskOf(cachedFRAME.psm());
    const uint32_t masked = cachedFRAME.fbmsk() & formatMask;
    // Also true for formats without alpha, where both sides are 0. Blending is examined only in
    // this case, because alpha is not blended and writing it would change the frame by itself.
    if ((masked & 0xFF000000) == (formatMask & 0xFF000000)) {
        if ((masked & 0x00FFFFFF) == (formatMask & 0x00FFFFFF)) return false;
        const BlendTerms t(currentContext->ALPHA);
        // The result is then Cd itself: the product contributes nothing and D puts the old colour
        // back.
        if (currentEnv->PRIM.abe() && t.d == kBlendDestination && t.ZeroWeight(AlphaRange().max)) return false;
    }
    return true;
}

bool GSRendererHW::NextDrawIsNextPage() const {
    const GSContextRegisters& next = PendingContext();
    // The texture base counts blocks and the frame base counts pages, so a step of 32 in one
    // equals a step of 1 in the other.
    return currentEnv->PRIM.tme() && next.TEX0.tbp0() == cachedTEX0.tbp0() + 32 &&
           next.FRAME.fbp() == cachedFRAME.fbp() + 1 && PendingContextMatches();
}

bool GSRendererHW::PendingContextMatches() const {
    constexpr uint64_t kTbp0 = 0x3FFF, kFbp = 0x1FF;
    const GSContextRegisters& next = PendingContext();
    // Everything but the two base addresses must agree, except that only the write mask of ZBUF is
    // compared.
    return (next.TEX0.raw & ~kTbp0) == (cachedTEX0.raw & ~kTbp0) && next.TEX1.raw == currentContext->TEX1.raw &&
           next.CLAMP.raw == cachedCLAMP.raw && next.TEST.raw == cachedTEST.raw &&
           (next.FRAME.raw & ~kFbp) == (cachedFRAME.raw & ~kFbp) && next.ZBUF.zmsk() == cachedZBUF.zmsk();
}

bool GSRendererHW::NextDrawContinuesChannelShuffle() const {
    constexpr uint32_t kSprite = 6;
    const GSContextRegisters& next = PendingContext();
    const GIFRegPRIM& prim = primQueueState == kGSPrimQueued ? env.PRIM : currentEnv->PRIM;
    if (!prim.tme() || prim.prim() != kSprite || next.TEX0.psm() != psm::P_8 ||
        next.FRAME.fbmsk() != lastChannelShuffleFBMSK)
        return false;
    return ChannelShuffleContinuesAt(next.FRAME.fbp() * 32, next.TEX0.tbp0(), next.FRAME.fbw());
}

bool GSRendererHW::ChannelShuffleContinuesAt(uint32_t frameBlock, uint32_t tbp, uint32_t fbw) const {
    // With either of these keys set, the distance from the last position is not limited; only the
    // start and the end block count.
    if (drawPacket.ps.brasken_hle() || drawPacket.ps.quorleth_hle())
        return frameBlock >= lastChannelShuffleFBP && frameBlock < lastChannelShuffleEndBlock &&
               tbp >= lastChannelShuffleTBP;
    uint32_t step = channelShuffleWidth;
    // The reach is a number of pages, and both upper limits are inclusive. With a width of 2 and
    // the last frame at block 320, blocks 320 to 384 qualify if they lie below the end block. An
    // unknown width, or a restarted shuffle, uses the frame width instead.
    if (step == 0 || shuffleRestarted) step = std::max<uint32_t>(1, fbw);
    return frameBlock >= lastChannelShuffleFBP && frameBlock <= lastChannelShuffleFBP + step * 32 &&
           frameBlock < lastChannelShuffleEndBlock && tbp >= lastChannelShuffleTBP &&
           tbp <= lastChannelShuffleTBP + step * 32;
}

bool GSRendererHW::NextDrawContinuesFrame() const {
    if (primQueueState != kGSPrimQueued || env.COLCLAMP.on() || !env.PRIM.abe()) return false;
    const GSContextRegisters& next = env.ctx[env.PRIM.ctxt()];
    if (next.FRAME.raw != currentContext->FRAME.raw) return false;
    // A draw that textures from the frame itself would need the finished pixels, so it does not
    // count as a continuation.
    return !env.PRIM.tme() || next.TEX0.tbp0() != next.FRAME.fbp() * 32;
}

bool GSRendererHW::IsPossibleChannelShuffle() const {
    if (!currentEnv->PRIM.tme() || cachedTEX0.psm() != psm::P_8 || vertexTrace.primClass != kClassSprite) return false;
    const GSVertexTrace& t = vertexTrace;
    const float w = t.maxXyzf[0] - t.minXyzf[0], h = t.maxXyzf[1] - t.minXyzf[1];
    // One sprite of at most 8 by 8 pixels is too little evidence for a shuffle.
    if (currentVertexBuffer->tail < 3 && w <= 8.0f && h <= 8.0f) return false;
    const bool small = w <= 64.0f && h <= 64.0f;
    // An 8-bit page is 128 pixels wide and a 32-bit page 64, so the same memory read as P_8 needs
    // twice the buffer width.
    const bool narrowPageColumn = w <= 64.0f && cachedTEX0.tbw() == 2 * cachedFRAME.fbw() &&
                                  GSLocalMemory::RectPageAligned(cachedFRAME.psm(), renderRect);
    if (!small && !narrowPageColumn) return false;
    const GSVertexGuest* v = currentVertexBuffer->vertices;
    constexpr int32_t kTwoRows = 2 * 16, kEightColumns = 8 * 16;
    // Vertex positions are in sixteenths of a pixel, hence 32 for two rows and 128 for eight
    // columns. Only the first sprite is measured.
    const int32_t height = std::abs(int32_t{v[1].XYZ.Y} - int32_t{v[0].XYZ.Y});
    const int32_t width = std::abs(int32_t{v[1].XYZ.X} - int32_t{v[0].XYZ.X});
    return height == kTwoRows || width == kEightColumns || cachedCLAMP.wms() >= kWrapRegionClamp ||
           cachedCLAMP.wmt() >= kWrapRegionClamp;
}

bool GSRendererHW::DrawLooksLikeShuffle() {
    // The answer is kept in channelShuffle: once it is set, later calls skip the test until
    // something else clears it.
    channelShuffle = channelShuffle || IsPossibleChannelShuffle();
    return channelShuffle != 0;
}

bool GSRendererHW::DrawFitsInOnePage() const {
    const GSSize page = GSPixelFormatTable[cachedFRAME.psm()].pageSize;
    // Only the size is compared, so a page-sized rectangle lying across a page boundary still
    // passes.
    return renderRect.right - renderRect.left <= page.width && renderRect.bottom - renderRect.top <= page.height;
}

bool GSRendererHW::TextureIsDrawTarget(uint32_t bp, bool depth) {
    const uint32_t texChannels = GSPsmChannelMask(cachedTEX0.psm());
    // A shared base alone is no conflict; the two formats must also have channels in common.
    const bool fb = bp == cachedFRAME.fbp() * 32 && (GSPsmChannelMask(cachedFRAME.psm()) & texChannels) != 0;
    const bool zb = bp == cachedZBUF.zbp() * 32 && (GSPsmChannelMask(cachedZBUF.psm()) & texChannels) != 0;
    // The destination alpha test reads the frame, so with DATE on the frame counts as changing
    // even if nothing is written.
    const bool frameUnchanged = !cachedTEST.date() && !DrawChangesFrame();
    const bool frameChanges = !frameUnchanged;

    const uint32_t ztst = cachedTEST.ztst();
    const uint32_t maximum = DepthMaximum(cachedZBUF.psm());
    const bool depthAtMaximum = ztst == kZtstGequal && (vertexTrace.equalFlags & kEqualDepth) &&
                                std::min(currentVertexBuffer->vertices[0].XYZ.Z, maximum) == maximum;
    const bool noDepthWrite = cachedZBUF.zmsk() || !cachedTEST.zte();
    const bool depthWritten = !noDepthWrite;
    const bool depthUntouched =
        (noDepthWrite && (ztst == kZtstNever || ztst == kZtstAlways || depthAtMaximum || frameUnchanged)) ||
        (depthWritten && frameChanges && cachedZBUF.zbp() == cachedFRAME.fbp() && !currentEnv->PRIM.tme() &&
         (cachedFRAME.fbmsk() & FrameMaskOf(cachedFRAME.psm())) == 0);
    // A frame match matters only if the draw changes the frame. A depth match is ignored when the
    // depth argument is set.
    return (fb && frameChanges) || (zb && !depthUntouched && !depth);
}

bool GSRendererHW::BlendUsesSourceAlpha() {
    if (!BlendingVisible()) return false;
    const BlendTerms t(currentContext->ALPHA);
    // Source alpha drops out when A and B cancel, or when the largest alpha in the draw is 0.
    return t.a != t.b && t.c == kBlendSourceAlpha && AlphaRange().max != 0;
}

bool GSRendererHW::BlendUsesSourceColour() {
    if (!BlendingVisible()) return false;
    const BlendTerms t(currentContext->ALPHA);
    // D adds Cs at full strength, so it counts whatever the weight is; A and B count only under a
    // weight that can be nonzero.
    return t.d == kBlendSource ||
           ((t.a == kBlendSource || t.b == kBlendSource) && !t.ZeroWeight(AlphaRange().max));
}

bool GSRendererHW::BlendingVisible() const {
    // A 16-bit frame keeps the top five bits of each colour. FBMSK 0x00F8F8F8 therefore hides
    // blending there, but leaves three writable bits per channel in a 32-bit frame.
    const uint32_t colourBits = GSPixelFormatTable[cachedFRAME.psm()].colorClass == kClass16 ? 0xF8F8F8 : 0xFFFFFF;
    return currentEnv->PRIM.abe() && (cachedFRAME.fbmsk() & colourBits) != colourBits;
}

bool GSRendererHW::IsSpriteStrip() const {
    if (vertexTrace.primClass != kClassSprite) return false;
    const uint32_t sprites = currentIndexBuffer->count / 2;
    if (sprites == 1) return true;
    const GSVertexGuest* v = currentVertexBuffer->vertices;
    const uint16_t* idx = currentIndexBuffer->indices;
    const auto first = [&](uint32_t k) -> const GSVertexGuest& { return v[idx[2 * k]]; };
    const auto second = [&](uint32_t k) -> const GSVertexGuest& { return v[idx[2 * k + 1]]; };
    // Both tolerances stay below one pixel, in sixteenths. near also refuses an exact match, while
    // within accepts it.
    const auto within = [](int32_t a, int32_t b) { return std::abs(a - b) <= 15; };
    const auto near = [](int32_t a, int32_t b) { return std::abs(a - b) >= 1 && std::abs(a - b) <= 15; };
    // Rounds to the nearest pixel: 10232 sixteenths, or 639.5 pixels, gives 640.
    const auto pixels = [](int32_t sixteenths) { return (std::abs(sixteenths) + 8) >> 4; };

    const int32_t width = int32_t{second(0).XYZ.X} - first(0).XYZ.X;
    const int32_t height = int32_t{second(0).XYZ.Y} - first(0).XYZ.Y;
    if (pixels(width) == renderRect.right) {
        const int32_t span = int32_t{second(0).UV.V} - first(0).UV.V;
        for (uint32_t k = 1; k < sprites; ++k)
            if (!within(int32_t{second(k).UV.V} - first(k).UV.V, span) || !near(first(k).XYZ.Y, second(k - 1).UV.V))
                return false;
        return true;
    }
    if (pixels(height) == renderRect.bottom) {
        const int32_t span = int32_t{second(0).UV.U} - first(0).UV.U;
        for (uint32_t k = 1; k < sprites; ++k) {
            const int32_t u0 = first(k).UV.U, u1 = second(k).UV.U, previousStart = first(k - 1).UV.U;
            if (u0 >= previousStart) {
                if (!within(u1 - u0, span) || !near(u0, second(k - 1).UV.U)) return false;
            } else if (u0 > 15 || !within(u1 - u0 - previousStart, 0)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

bool GSRendererHW::PreviousDrawTransferCovers(const GSRect& rect) {
    const uint32_t tbp = cachedTEX0.tbp0(), tpsm = cachedTEX0.psm();
    for (auto record = uploads.rbegin(); record != uploads.rend(); ++record) {
        // Several transfers can carry the same draw number, so the search goes on past those that
        // do not fit. One record has to cover the rectangle alone; partial ones are not joined.
        if (record->drawNumber != drawCounter - 1) continue;
        const GIFRegBITBLTBUF b = record->bitbltbuf;
        if (b.dbp() != tbp || !GSPsmBitsOverlap(b.dpsm(), tpsm)) continue;
        GSRect covered = record->rect;
        // The record's rectangle is in the transfer's pixel format, so it is mapped into the
        // texture's layout before comparison. If the mapping fails, the record proves nothing and
        // the next is tried.
        if (b.dpsm() != tpsm) {
            const GSTextureCache::LayoutRectKey key{
                {b.dpsm(), b.dbp(), b.dbw(), record->rect},
                {tpsm, tbp, cachedTEX0.tbw(), {0, 0, 1 << cachedTEX0.tw(), 1 << cachedTEX0.th()}}};
            const GSTextureCache::TranslationResult mapped = ActiveTextureCache->MapRectAcrossLayouts(key);
            if (!mapped.valid) continue;
            covered = mapped.rect;
        }
        if (GSRectCovers(covered, rect)) return true;
    }
    return false;
}
