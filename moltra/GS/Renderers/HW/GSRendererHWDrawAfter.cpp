// After the draw: what the targets now hold valid, when they were last drawn, which cached sources and
// targets read the local memory the draw overwrote, the scratch depth's way back into its target, and the
// draw's image dumps.

#include <algorithm>

#include "moltra/GS/GSDump.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"

using namespace gs_hw;

namespace {

// Settles the state the next draw will look at, once a draw has been issued. FinishDraw first
// records the valid area of each target and deals with the scratch depth, then writes the image
// dumps, then stamps the targets with the draw number, and last invalidates cached data over the
// written memory, a step that compares the fresh stamps. CopyScratchDepthBack may be put off
// through pendingDepthCopy, so one draw can leave work to a later one. The containing targets it
// drops are those that target preparation copied from.
const GSPixelFormatInfo& FormatOf(uint32_t psm) {
    return GSPixelFormatTable[psm & 63];
}

}  // namespace

// With after false it writes the source texture, its palette and both targets; with after true
// only the targets. Names begin with the draw and frame numbers, so the images of one draw sort
// together.
void GSRendererHW::DumpDrawImages(const DrawState& d, bool after) {
    const GSRenderOptions& o = ActiveGSOptions;
    const long long draw = static_cast<long long>(drawCounter);
    const long long frame = static_cast<long long>(GSGlobalPerfCounters.frameNumber);
    if (!o.InDumpRange(draw, frame)) return;
    // With temporaryDepth the draw's depth lives in the scratch texture, so that one is dumped,
    // under the depth target's name. It may be null, hence the separate checks of depth below.
    GSTexture* depth = temporaryDepth ? ActiveTextureCache->DrawScratchTexture() : d.ds ? d.ds->texture : nullptr;
    if (!after) {
        if (o.DumpTextures && d.source && d.source->texture) {
            // The name carries the register's TBP0 and, in parentheses, the base of the target the
            // source came from. The two differ when the texture starts inside that target.
            const uint32_t base = d.source->fromTargetPtr ? d.source->fromTargetPtr->TEX0.tbp0() : d.source->TEX0.tbp0();
            d.source->texture->WriteImageFile(GSFormatDumpPath(
                "%05lld_f%05lld_itex_%s_%05x(%05x)_%s_%d%d_%02x_%02x_%02x_%02x.dds", draw, frame,
                d.source->fromTarget ? "tgt" : "gs", cachedTEX0.tbp0(), base, GSPsmName(cachedTEX0.psm()),
                cachedCLAMP.wms(), cachedCLAMP.wmt(), cachedCLAMP.minu(), cachedCLAMP.maxu(), cachedCLAMP.minv(),
                cachedCLAMP.maxv()));
            if (d.source->paletteTexture)
                d.source->paletteTexture->WriteImageFile(GSFormatDumpPath(
                    "%05lld_f%05lld_itpx_%05x_%s.dds", draw, frame, cachedTEX0.cbp(), GSPsmName(cachedTEX0.cpsm())));
        }
        if (o.DumpRenderTargets && d.rt && d.rt->texture)
            d.rt->texture->WriteImageFile(GSFormatDumpPath("%05lld_f%05lld_rt0_%05x_(%05x)_%s.bmp", draw, frame,
                                                           cachedFRAME.fbp() * 32, d.rt->TEX0.tbp0(),
                                                           GSPsmName(cachedFRAME.psm())));
        if (o.DumpDepthBuffers && d.ds && depth)
            depth->WriteImageFile(GSFormatDumpPath("%05lld_f%05lld_rz0_%05x_(%05x)_%s.bmp", draw, frame,
                                                   cachedZBUF.zbp() * 32, d.ds->TEX0.tbp0(), GSPsmName(cachedZBUF.psm())));
        return;
    }
    GSDevice& device = *ActiveGSDevice;
    // While a colclip target exists it holds the draw's colour, so it is resolved into the render
    // target before that is dumped. The source rectangle is in fractions of the texture, the
    // destination in pixels: left 320 of a width of 1280 is read at 0.25 and written at 320.
    if ((o.DumpRenderTargets || o.DumpDepthBuffers) && device.colclipTarget && d.rt) {
        GSTexture* clip = device.colclipTarget;
        const GSRect& a = drawPacket.colclip_update_area;
        const float w = static_cast<float>(clip->width), h = static_cast<float>(clip->height);
        device.StretchCopyDirect(clip, {a.left / w, a.top / h, a.right / w, a.bottom / h}, d.rt->texture,
                                 {static_cast<float>(a.left), static_cast<float>(a.top), static_cast<float>(a.right),
                                  static_cast<float>(a.bottom)},
                                 MakeConvertShaderDescriptor(shader_convert::kColclipResolve, 0xF, false, false), false);
    }
    if (o.DumpRenderTargets && d.rt && !lastRenderTarget && d.rt->texture)
        d.rt->texture->WriteImageFile(GSFormatDumpPath("%05lld_f%05lld_rt1_%05x_(%05x)_%s.bmp", draw, frame,
                                                       cachedFRAME.fbp() * 32, d.rt->TEX0.tbp0(),
                                                       GSPsmName(cachedFRAME.psm())));
    if (o.DumpDepthBuffers && d.ds && depth)
        depth->WriteImageFile(GSFormatDumpPath("%05lld_f%05lld_rz1_%05x_%s.bmp", draw, frame, cachedZBUF.zbp() * 32,
                                               GSPsmName(cachedZBUF.psm())));
}

void GSRendererHW::CopyScratchDepthBack(GSTextureCache::Target& ds, int32_t tbw, int32_t zp, int32_t fp,
                                        const GSRect& back) {
    // back is in the depth target's coordinates, while the scratch holds the same depth at the
    // colour's page position. With pages of 64x32, tbw 10, zp 12 and fp 3, the depth page starts
    // at (128, 32) and the colour page at (192, 0), so a rectangle at (128, 32) is read from (192,
    // 0).
    GSTexture* scratch = ActiveTextureCache->DrawScratchTexture();
    if (!scratch || !ds.texture) return;
    const GSSize zpage = FormatOf(cachedZBUF.psm()).pageSize, fpage = FormatOf(cachedFRAME.psm()).pageSize;
    // A width of zero would divide by zero in the page arithmetic.
    const int32_t w = std::max<int32_t>(1, tbw);
    const int32_t zx = zp % w * zpage.width, zy = zp / w * zpage.height;
    const int32_t fx = fp % w * fpage.width, fy = fp / w * fpage.height;
    const float s = ds.scale;
    const float tw = static_cast<float>(scratch->width), th = static_cast<float>(scratch->height);
    const GSRect from{back.left + fx - zx, back.top + fy - zy, back.right + fx - zx, back.bottom + fy - zy};
    ActiveGSDevice->StretchCopyConverting(
        scratch, {from.left * s / tw, from.top * s / th, from.right * s / tw, from.bottom * s / th}, ds.texture,
        {back.left * s, back.top * s, back.right * s, back.bottom * s}, false, 32, 32);
}

void GSRendererHW::FinishDraw(DrawState& d) {
    GSTextureCache& cache = *ActiveTextureCache;
    GSContextRegisters& ctx = *currentContext;
    GSTextureCache::Target* rt = d.rt;
    GSTextureCache::Target* ds = d.ds;
    const GSRect& r = renderRect;
    const GSSize display = displayCircuits.Resolution();
    // A clear or a shuffle is not a normal draw. Such a draw is kept from merging into the valid
    // area when it reaches below twice the display height: with 448 lines, when its bottom lies
    // past 896.
    const bool normalDraw = d.clearKind == 0 && shufflePattern.kind == 0 && !channelShuffle;
    const bool tooLow = r.bottom > 2 * display.height;

    // 1-2.
    cache.DropPendingSource();
    // Target preparation copied this target's contents into the grown rows of the draw's own
    // target, so the older one is dropped once the draw is done.
    if (d.containingColour)
        cache.DropTargetAtBase(GSTextureCache::kColorTarget, d.containingColour->TEX0.tbp0(),
                               d.containingColour->TEX0.psm(), 0, false);
    if (d.containingDepth)
        cache.DropTargetAtBase(GSTextureCache::kDepthTarget, d.containingDepth->TEX0.tbp0(),
                               d.containingDepth->TEX0.psm(), 0, false);

    // 3. Colour validity.
    const bool writesColour = (d.fmsk & d.fm) != d.fmsk;
    // fmsk holds the bits the format has and fm the masked ones. With fmsk 0x00FFFFFF, an fm of
    // 0x00FFFFFF or of 0xFFFFFFFF both count as no colour write.
    if (writesColour && rt) {
        // The low four bits equal to 1 mean that the alpha test is on with ATST NEVER. A clear bit
        // 12 leaves AFAIL at KEEP or ZB_ONLY, the two settings that write no colour.
        const bool neverPasses = (cachedTEST.raw & 0xF) == 1 && !(cachedTEST.raw & 0x1000);
        const bool merge = !((d.fmsk & cachedFRAME.fbmsk()) == d.fmsk || neverPasses ||
                             (!normalDraw && (tooLow || shufflePattern.kind != 0)));
        rt->SetOrMergeValidRect(r, merge);
        if (channelShuffle) lastChannelShuffleFBP = rt->TEX0.tbp0();
    }

    // 4. Depth validity.
    if (ds) {
        // An alpha test that never passes still writes depth when AFAIL is ZB_ONLY. Otherwise
        // depth counts as written only with the depth test on, able to pass, and the Z mask off.
        const bool written = d.zm != 0xFFFFFFFF &&
                             !(cachedTEST.ate() && cachedTEST.atst() == kAtstNever && cachedTEST.afail() != kAfailZbOnly) &&
                             !(cachedTEST.zte() && cachedTEST.ztst() == kZtstNever) && !cachedZBUF.zmsk() &&
                             cachedTEST.zte();
        const bool merge = !cachedZBUF.zmsk() && (normalDraw || !tooLow);
        if (!temporaryDepth) {
            if (written && cache.DrawScratchTexture()) {
                ds->SetOrMergeValidRect(r, merge);
                ds->ExtendDrawnRect(r, merge);
                GSTextureCache::DrawScratchDescriptor info = cache.DrawScratchInfo();
                // The scratch's recorded area grows only when its base is this target's, as it may
                // belong to another one.
                if (info.words[0] == ds->TEX0.tbp0()) {
                    GSRect u{static_cast<int32_t>(info.words[4]), static_cast<int32_t>(info.words[5]),
                             static_cast<int32_t>(info.words[6]), static_cast<int32_t>(info.words[7])};
                    // The recorded area becomes the union with the draw: {0, 0, 640, 224} and {0,
                    // 200, 640, 448} give {0, 0, 640, 448}. An improper rectangle is replaced, as
                    // its coordinates would otherwise spoil the union.
                    u = GSRectIsProper(u) ? GSRect{std::min(u.left, r.left), std::min(u.top, r.top), std::max(u.right, r.right),
                                           std::max(u.bottom, r.bottom)}
                                  : r;
                    info.words[4] = static_cast<uint32_t>(u.left), info.words[5] = static_cast<uint32_t>(u.top);
                    info.words[6] = static_cast<uint32_t>(u.right), info.words[7] = static_cast<uint32_t>(u.bottom);
                    cache.SetDrawScratchInfoFrom(info);
                }
            }
        } else if (rt && cache.DrawScratchTexture()) {
            // The reverse of the shift in CopyScratchDepthBack: the draw's rectangle goes from the
            // colour's page position to the depth target's, where its valid area is kept.
            const GSSize zpage = FormatOf(cachedZBUF.psm()).pageSize, fpage = FormatOf(cachedFRAME.psm()).pageSize;
            const int32_t w = std::max<int32_t>(1, rt->TEX0.tbw());
            const int32_t zx = d.zp % w * zpage.width, zy = d.zp / w * zpage.height;
            const int32_t fx = d.fp % w * fpage.width, fy = d.fp / w * fpage.height;
            const GSRect moved{r.left - fx + zx, r.top - fy + zy, r.right - fx + zx, r.bottom - fy + zy};
            if (written) ds->SetOrMergeValidRect(moved, merge);
            // The copy can wait while the next draw goes on with the same pair of buffers: either
            // no context change caused the flush, or the new context has the same FBP and ZBP.
            const bool switchKeeps = lastFlushReason != GSFlushReason::ContextChange ||
                                     (env.ctx[env.PRIM.ctxt()].FRAME.fbp() == ctx.FRAME.fbp() &&
                                      env.ctx[env.PRIM.ctxt()].ZBUF.zbp() == ctx.ZBUF.zbp());
            if (written && switchKeeps && (!channelShuffle || NextDrawContinuesChannelShuffle())) {
                pendingDepthCopy = true;
            } else if (written || pendingDepthCopy) {
                // A pending copy stands for several draws, so it covers the whole valid area;
                // otherwise this draw's rectangle is enough. A draw that writes no depth also
                // settles a pending copy here.
                CopyScratchDepthBack(*ds, w, d.zp, d.fp, pendingDepthCopy ? ds->validRect : moved);
                pendingDepthCopy = false;
            }
        }
    }

    // 5-6.
    DumpDrawImages(d, true);
    // The stamps must come before the palette check below, which compares them with the draw
    // number the palette was taken at.
    if (rt) rt->lastDrawNumber = drawCounter;
    if (ds) ds->lastDrawNumber = drawCounter;

    // 7. Local memory the colour write changed.
    if (writesColour && !d.noRt) {
        GSClut& clut = localMemory.clut;
        if (rt && clut.gpuSource == rt->texture && clut.gpuSourceDrawNumber < rt->lastDrawNumber) {
            clut.gpuSourceDrawNumber = rt->lastDrawNumber;
            clut.gpuPaletteDirty = 1;
        }
        // FBP counts pages of 32 blocks, the cache block addresses: 0x46 becomes 0x8C0.
        const uint32_t fbp = cachedFRAME.fbp() * 32;
        cache.InvalidateCachedRange(fbp, cachedFRAME.fbw(), cachedFRAME.psm(), r, false);
        cache.DropTargetAtBase(GSTextureCache::kDepthTarget, fbp, cachedFRAME.psm(),
                               shufflePattern.kind != 0 ? Fbmsk16Pair() : d.fm, false);
        // A scratch that is not this draw's depth buffer is stale once the colour write covers its
        // base block. The range is half open, so a base equal to last keeps it.
        if (rt && !temporaryDepth && cache.DrawScratchTexture()) {
            const uint32_t base = cache.DrawScratchInfo().words[0];
            const uint32_t first = GSLocalMemory::RectStartBlock(rt->TEX0.tbp0(), rt->TEX0.tbw(), rt->TEX0.psm(), r);
            const uint32_t last = GSLocalMemory::RectEndBlock(rt->TEX0.tbp0(), rt->TEX0.tbw(), rt->TEX0.psm(), r);
            if (base >= first && base < last) cache.ReleaseDrawScratchTexture();
        }
    }
    // 8. And the depth write.
    if (d.zm != 0xFFFFFFFF && !d.noDs) {
        // The mirror of step 7: cached data over the depth area is invalidated and a colour target
        // at that base dropped. ZBUF has no width of its own, so FBW serves.
        const uint32_t zbp = cachedZBUF.zbp() * 32;
        cache.InvalidateCachedRange(zbp, cachedFRAME.fbw(), cachedZBUF.psm(), r, false);
        cache.DropTargetAtBase(GSTextureCache::kColorTarget, zbp, cachedZBUF.psm(), d.zm, false);
    }
}
