// The draw's first phase: the working register copies, whether the batch is drawn at all, the multi-draw
// effects it finishes or continues (split channel shuffles and split clears), the alpha and depth tests
// simplified, a leftover colour-clip texture resolved, the draw rectangle, and the clears, palette draws and
// software-drawable primitives recognised.

#include <algorithm>
#include <cmath>
#include <tuple>

#include "common/Console.h"
#include "moltra/GS/GSDump.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"

using namespace gs_hw;

namespace {

// The mask keeps the table index within the 64 values of a six-bit format field.
bool IsPalettised(uint32_t psm) {
    return GSPixelFormatTable[psm & 63].paletteSize != 0;
}

// Whether a coverage-fallback test passes for an alpha of 128.
bool PassesAt128(uint32_t atst, uint32_t aref) {
    // Tests 0 and 1 do not depend on the reference, and the caller lets only 2 and above through.
    // With a reference of 128, test 5 passes and test 6 fails.
    switch (atst) {
    case 2: return 128 < aref;
    case 3: return 128 <= aref;
    case 4: return aref == 128;
    case 5: return aref <= 128;
    case 6: return aref < 128;
    case 7: return aref != 128;
    default: return false;
    }
}

}  // namespace

// Makes one draw stand for all the skipped ones: drawPacket still holds the first draw of the
// shuffle, and only the area is worked out anew from the number of skipped draws. The caller must
// check lastRenderTarget first and may reset the shuffle state only afterwards.
void GSRendererHW::DrawDeferredChannelShuffle() {
    GSTextureCache::Target* t = lastRenderTarget;
    const int32_t w = std::max<int32_t>(64, static_cast<int32_t>(t->TEX0.tbw()) * 64);
    const int32_t p = std::max<int32_t>(1, w / 64 - 1);
    const int32_t n = static_cast<int32_t>(skippedShuffleDraws);
    // Each draw covers one page of 64x32, and the page rows are rounded up. For a target ten pages
    // wide, 4 skipped draws give 320 pixels by (4 + 1 + 9) * 64 / 640 = 1 row of 32 lines; 139
    // give 640 by 448.
    GSRect covered{0, 0, std::min((n + 1) * 64, w), ((n + 1 + p) * 64 / w) * 32};
    // Finds the first page from the last one. If the last frame lies 4768 blocks past the target's
    // base, that is page 149; with 9 skipped draws and a width of ten, (150 - 9 - 1) / 10 = 14
    // page rows, so the band moves down 448 lines.
    const int32_t down = ((static_cast<int32_t>(lastChannelShuffleFBP) - static_cast<int32_t>(t->TEX0.tbp0()) + 32) / 32 -
                          n - 1) /
                         std::max<int32_t>(1, static_cast<int32_t>(channelShuffleWidth)) * 32;
    covered.top += down, covered.bottom += down;
    if (!fullScreenShuffle) {
        const float scale = drawPacket.cb_ps.ScaleFactor[2];
        GSRect& s = drawPacket.scissor_rect;
        // The scissor is in scaled pixels and keeps its top left corner: a 640x32 area at scale 2
        // becomes 1280x64.
        s.bottom = s.top + static_cast<int32_t>(static_cast<float>(covered.bottom - covered.top) * scale);
        s.right = s.left + static_cast<int32_t>(static_cast<float>(covered.right - covered.left) * scale);
    }
    t->SetOrMergeValidRect(covered, true);
    ActiveGSDevice->ExecuteHWDraw(drawPacket);
    const GSRenderOptions& o = ActiveGSOptions;
    if (o.DumpEnabled && o.DumpRenderTargets && t->texture) {
        // The packet belongs to an earlier batch than the one being admitted, hence the number
        // before the current one.
        const int64_t draw = static_cast<int64_t>(drawCounter) - 1;
        t->texture->WriteImageFile(GSFormatDumpPath("%05lld_f%05lld_rt1_%05x_(%05x)_%s.bmp", static_cast<long long>(draw),
                                                    static_cast<long long>(GSGlobalPerfCounters.frameNumber),
                                                    lastChannelShuffleFBP, t->TEX0.tbp0(), GSPsmName(cachedFRAME.psm())));
    }
    ActiveTextureCache->DropPendingSource();
    CleanupDraw(false);
}

// Runs the numbered steps in order on the cached register copies and leaves its findings in d for
// the later phases. End makes DrawPrimitives return without CleanupDraw, Cleanup runs it first,
// and Continue goes on to ResolveSource. A step that edits a mask or a test must stay ahead of the
// steps that read it.
GSRendererHW::DrawExit GSRendererHW::AdmitDraw(DrawState& d) {
    GSContextRegisters& ctx = *currentContext;
    const GSDrawEnvironment& e = *currentEnv;
    const GSVertexTrace& t = vertexTrace;
    const GSRenderOptions& o = ActiveGSOptions;

    // 1. Working copies.
    cachedTEX0 = ctx.TEX0;
    cachedCLAMP = ctx.CLAMP;
    cachedTEST = ctx.TEST;
    cachedFRAME = ctx.FRAME;
    cachedZBUF = ctx.ZBUF;
    cachedTEXA = e.TEXA;

    // 2. The per-game skip evaluation and the options' skip range.
    if (EvaluateSkipDraw()) return DrawExit::End;

    // 3. A degenerate point left by a PRIM change.
    const GSVertexGuest& v0 = currentVertexBuffer->vertices[0];
    // A point with any colour or any position other than the origin is kept, and so is this one
    // while env still selects points.
    if (static_cast<int32_t>(t.minXyzf[0]) == 0 && static_cast<int32_t>(t.minXyzf[1]) == 0 &&
        static_cast<int32_t>(t.maxXyzf[0]) == 0 && static_cast<int32_t>(t.maxXyzf[1]) == 0 && t.equalFlags == kEqualAll &&
        PackRgba(v0) == 0 && e.PRIM.prim() == 0 && env.PRIM.prim() != 0)
        return DrawExit::End;

    // 4. A split channel shuffle: continued, or its deferred draw made now.
    if (!channelShuffle) {
        // 0xFFFF is above every block address the registers can hold (FBP * 32 ends at 16352), so
        // it stands for no previous shuffle.
        lastChannelShuffleFBP = lastChannelShuffleTBP = lastChannelShuffleEndBlock = 0xFFFF;
    } else {
        const uint32_t frameBlock = ctx.FRAME.fbp() * 32, tbp = ctx.TEX0.tbp0();
        const bool perGame = drawPacket.ps.brasken_hle() || drawPacket.ps.quorleth_hle();
        // The mask is compared with the one stored when the shuffle began in step 22, so a draw to
        // other channels ends the run.
        const bool continues = IsPossibleChannelShuffle() && ctx.FRAME.fbmsk() == lastChannelShuffleFBMSK &&
                               ChannelShuffleContinuesAt(frameBlock, tbp, ctx.FRAME.fbw());
        if (continues && !shuffleRestarted) {
            // A continuing draw is only counted, and DrawDeferredChannelShuffle later covers its
            // page. The addresses move along with it, except for the two per-game effects, which
            // keep the first ones.
            if (!NextDrawIsNextPage() && PendingContextMatches()) fullScreenShuffle = true;
            if (!perGame) lastChannelShuffleFBP = frameBlock, lastChannelShuffleTBP = tbp;
            ++skippedShuffleDraws;
            return DrawExit::End;
        }
        channelShuffle = 0;
        // Must run before the resets below, since it reads lastRenderTarget, channelShuffleWidth,
        // fullScreenShuffle and the skipped count. A restarted run that still continues keeps its
        // addresses; a broken one loses them.
        if (channelShuffleWidth != 0 && lastRenderTarget) DrawDeferredChannelShuffle();
        if (!continues) lastChannelShuffleFBP = lastChannelShuffleTBP = lastChannelShuffleEndBlock = 0xFFFF;
        skippedShuffleDraws = 0;
    }
    lastRenderTarget = nullptr;
    channelShuffleWidth = 0;
    fullScreenShuffle = false;
    shuffleRestarted = false;
    channelShuffleRect = {};

    // 5. The texture-shuffle pattern.
    if (t.primClass == kClassSprite) {
        shufflePattern = ClassifyShuffleSprites();
    } else if (t.primClass == kClassTriangle) {
        shufflePattern = ClassifyShuffleTriangles();
    } else {
        shufflePattern = {};
    }

    // 6. Large texture coordinates.
    if (o.HwDrawOptionC) {
        static constexpr float kLimit[4] = {16.0f, 16.0f, 16.0f, 16.0f};
        RewriteLargeTexCoords(kLimit, false);
    }

    // 7. Destination alpha on a 24-bit frame has no alpha to test.
    if ((cachedFRAME.psm() & 0xF) == 1 && ctx.TEST.date()) return DrawExit::End;

    // 8. Write masks.
    d.fm = cachedFRAME.fbmsk();
    // Depth counts as fully masked when ZMSK is set, when the depth test is disabled, or when the
    // alpha test never passes and its failure action is not the depth-only one.
    d.zm = (cachedZBUF.zmsk() || !cachedTEST.zte() ||
            (cachedTEST.ate() && cachedTEST.atst() == kAtstNever && cachedTEST.afail() != kAfailZbOnly))
               ? 0xFFFFFFFF
               : 0;
    if (e.PRIM.tme() && IsPalettised(cachedTEX0.psm())) {
        localMemory.clut.Expand32(cachedTEX0.raw, cachedTEXA.raw);
        // With the palette held by the GPU, the range is computed from the full 0..255 instead of
        // anything narrower.
        if (localMemory.clut.currentGpuPalette) ComputeAlphaRange(0, 255);
    }

    // 9. Alpha test folding.
    if (cachedTEST.ate() && TryAlphaTest(d.fm, d.zm)) SetField<0, 1>(cachedTEST, 0);

    // 10. Coverage fallback.
    if (NeedsCoverageFallback() && cachedTEST.ate() && cachedTEST.atst() >= 2) {
        // The alpha is known to be 128, so the comparison is decided here. A pass switches the
        // alpha test off; a failure leaves it on as test 0, never, so that the AFAIL action still
        // decides what gets written.
        const bool pass = PassesAt128(cachedTEST.atst(), cachedTEST.aref());
        SetField<1, 3>(cachedTEST, 0);
        if (pass) SetField<0, 1>(cachedTEST, 0);
    }

    // 11. The masks back into the working registers.
    SetField<32, 32>(cachedFRAME, d.fm);
    // ZMSK is a single bit, so any mask bit left in d.zm sets it.
    SetField<32, 1>(cachedZBUF, d.zm != 0);

    // 12. No output at all.
    d.noRt = !cachedTEST.date() && !DrawChangesFrame();
    d.allDepthPass = DepthTestAlwaysPasses();
    // A masked depth buffer matters only if it can reject pixels whose colour counts. It is
    // dropped when the test always passes, or when no colour is written either.
    d.noDs = (d.zm != 0 && d.allDepthPass) || (d.noRt && d.zm != 0);
    // With no depth buffer bound there is nothing to compare against, so the test has to read as
    // always.
    if (d.noDs || d.allDepthPass) SetField<17, 2>(cachedTEST, kZtstAlways);
    if (d.noRt && d.noDs) return DrawExit::End;

    // 13. A colour-clip texture of another frame (or read by this draw) is resolved first.
    GSDevice& device = *ActiveGSDevice;
    if (!d.noRt && device.colclipTarget) {
        const GIFRegFRAME clipFrame{drawPacket.colclip_frame};
        if (clipFrame.fbp() != cachedFRAME.fbp() || cachedTEX0.tbp0() == cachedFRAME.fbp() * 32) {
            GSTextureCache::TargetRequest q;
            // Builds a TEX0 out of the old FRAME: the page base times 32 gives blocks, the width
            // goes to bit 14 and the format to bit 20. Frame page 70 becomes block 2240.
            q.TEX0 = {uint64_t{clipFrame.fbp() * 32} | uint64_t{clipFrame.fbw()} << 14 | uint64_t{clipFrame.psm()} << 20};
            q.size = {1, 1};
            q.scale = TextureScaleFactor();
            q.frameMask = d.fm;
            if (GSTextureCache::Target* target = ActiveTextureCache->ResolveDrawTarget(q)) {
                GSTexture* clip = device.colclipTarget;
                const GSRect& a = drawPacket.colclip_update_area;
                const float w = static_cast<float>(clip->width), h = static_cast<float>(clip->height);
                // The source area is normalised to the clip texture's size while the destination
                // stays in pixels.
                const GSRectF area{a.left / w, a.top / h, a.right / w, a.bottom / h};
                device.StretchCopyDirect(clip, area, target->texture,
                                         GSRectF{static_cast<float>(a.left), static_cast<float>(a.top),
                                                 static_cast<float>(a.right), static_cast<float>(a.bottom)},
                                         MakeConvertShaderDescriptor(shader_convert::kColclipResolve, 0xF, false, false), false);
                device.ReturnTextureToPool(clip);
                // Cleared once the texture is back in the pool, so that no later draw resolves or
                // reuses it.
                device.colclipTarget = nullptr;
            } else {
                ConsoleDevWarningf("HW: Error resolving colclip texture for pre-draw resolve");
            }
        }
    }

    // 14. The draw rectangle. BeginDrawAnalysis takes the working copies afresh: the ones edited above stay.
    const auto edited = std::tuple{cachedTEX0, cachedTEXA, cachedCLAMP, cachedTEST, cachedFRAME, cachedZBUF};
    const bool drawn = BeginDrawAnalysis();
    std::tie(cachedTEX0, cachedTEXA, cachedCLAMP, cachedTEST, cachedFRAME, cachedZBUF) = edited;
    if (!drawn) return DrawExit::End;

    // 15. Whether the texture can change the result.
    const GIFRegALPHA alpha = ctx.ALPHA;
    // The texture is ignored in two cases: blending gives zero whatever the colour and TCC leaves
    // texture alpha out, or no frame is written and the alpha test is off or has a fixed outcome
    // (0 or 1).
    processTexture = e.PRIM.tme() && !(BlendingVisible() && BlendYieldsZero(alpha) && !cachedTEX0.tcc()) &&
                     !(d.noRt && (!cachedTEST.ate() || cachedTEST.atst() <= 1));
    d.drawSpriteTex = e.PRIM.tme() && t.primClass == kClassSprite;

    // 16. Software primitives.
    if (swPrimitiveHook && CanUseSoftwarePrimitives(d.noRt, d.noDs, d.drawSpriteTex && processTexture) &&
        swPrimitiveHook(*this, true, true))
        return DrawExit::End;

    // 17. Clears.
    d.clearKind = ClassifyClearDraw();
    d.fmsk = FrameMaskOf(cachedFRAME.psm());
    // The three detectors are tried in order, and the first to return true stops the rest; the
    // result itself is not needed.
    if (!o.UserHacks_DisableSafeFeatures && d.clearKind != 0) {
        (void)(DetectStripedDoubleClear(d.noRt, d.noDs) || DetectDoubleHalfClear(d.noRt, d.noDs) ||
               DetectSameBaseClear(d.noRt, d.noDs, d.fmsk));
    }

    // 18-19. Coverage and what must be kept.
    ClassifyGapCoverage();
    // Every pixel of the rectangle is sure to be written only if the primitives leave no gap (3),
    // nothing is discarded and no depth test can fail. Otherwise old contents show through and
    // have to be kept.
    d.notWritingAll = !(gapCoverage == 3 && !MayDiscardPixels() && d.allDepthPass);
    d.preserveDepth = d.notWritingAll || (!d.noDs && (d.zm != 0 || cachedTEST.ate()));
    {
        const uint32_t fbp = cachedFRAME.fbp() * 32;
        const uint32_t end =
            GSLocalMemory::RectEndBlockUnwrapped(fbp, cachedFRAME.fbw(), cachedFRAME.psm(), renderRect);
        const uint32_t tbp = cachedTEX0.tbp0();
        // The end block is not wrapped, so the second comparison catches a frame running past the
        // end of memory at block 0x4000. For a frame from 0x3F00 to 0x4100, a texture at 0x0080
        // matches as 0x4080.
        d.textureInsideFrame = processTexture && ((tbp >= fbp && tbp < end) || (tbp + 0x4000 >= fbp && tbp + 0x4000 < end));
    }
    const auto preserve = [&] {
        d.preserveRgb = !d.noRt && (!DrawIgnoresDestinationColour() || d.notWritingAll || d.textureInsideFrame);
        // A texture inside the frame normally forces the old alpha to be kept, but a 24-bit one
        // has no alpha to read.
        d.preserveAlpha = !d.noRt && !(DrawReplacesDestinationAlpha() && !d.notWritingAll &&
                                       (!d.textureInsideFrame || (cachedTEX0.psm() & 0xF) == 1));
    };
    preserve();
    d.forcePreload = o.TextureCacheOptionA;

    // 20. Palette-producing draws.
    if (o.HwDrawModeF != 0 || o.GpuTargetClutLevel != 0) {
        int kind;
        if (o.HwDrawModeF == 2) {
            const bool cheap = !channelShuffle && shufflePattern.kind == 0 && !cachedTEST.ate() && !BlendingVisible() &&
                               ctx.TEX1.mxl() == 0 && cachedFRAME.fbw() == 1 && cachedZBUF.zmsk() &&
                               (t.equalFlags & kEqualDepth);
            // The palette base is in blocks and FBP in pages, hence the division. A sprite
            // qualifies only if the palette lies in the frame's first page or the one after it.
            const uint32_t cbpPage = localMemory.clut.CurrentCbp() / 32;
            const bool shape = t.primClass <= kClassLine ||
                               (t.primClass == kClassSprite && cbpPage >= cachedFRAME.fbp() && cbpPage <= cachedFRAME.fbp() + 1);
            kind = cheap && shape ? 1 : 0;
        } else {
            kind = CanUseSwPrimRender();
        }
        localMemory.clut.SettleDrawDirty();
        // If the hook declines, the hardware draw goes ahead. The other nonzero kinds ask for a
        // preload instead, and only where old colour or alpha must survive.
        if (kind == 1 && o.HwDrawModeF != 0) {
            if (swPrimitiveHook && swPrimitiveHook(*this, true, true)) return DrawExit::End;
        } else if (kind != 0) {
            d.forcePreload |= d.preserveRgb || d.preserveAlpha;
        }
    }

    // 21-22. A channel shuffle starts, or a split clear continues.
    if (!channelShuffle && cachedFRAME.fbp() * 32 == cachedTEX0.tbp0() && IsPossibleChannelShuffle()) {
        channelShuffle = 1;
        // Kept for step 4 of the following draws, which accepts a continuation only with this same
        // mask.
        lastChannelShuffleFBMSK = ctx.FRAME.fbmsk();
    } else if (splitClearPages != 0) {
        const bool constant = (t.equalFlags & kEqualColour) == kEqualColour &&
                              (cachedZBUF.zmsk() || (t.equalFlags & kEqualDepth));
        if (d.clearKind != 0 && constant && gapCoverage == 3) {
            if (DrawReplacesDestinationColour()) {
                const uint32_t fbp = cachedFRAME.fbp() * 32;
                // The clear replaces all the colour, so cached targets of either type at this base
                // hold nothing worth keeping.
                ActiveTextureCache->DropTargetAtBase(GSTextureCache::kColorTarget, fbp, cachedFRAME.psm(), 0, false);
                ActiveTextureCache->DropTargetAtBase(GSTextureCache::kDepthTarget, fbp, cachedFRAME.psm(), 0, false);
            }
            uint32_t pages = 0;
            const bool next = ClearContinuesOnNextPage(renderRect, &pages);
            // This draw's pages are added before the decision, so FinishSplitClear below counts
            // them when the run ends here. A draw that is not part of the run reaches that call
            // with the earlier pages only.
            splitClearPages += pages;
            if (next) return DrawExit::End;
        }
        FinishSplitClear();
    }

    // 23.
    temporaryDepth = false;
    FinishSplitShuffle();

    // 24. Page-sized clears.
    if (o.UserHacks_DisableSafeFeatures || d.clearKind == 0) return DrawExit::Continue;
    if (TrackSplitClear()) return DrawExit::Cleanup;
    const GSSize pageSize = GSPixelFormatTable[cachedFRAME.psm()].pageSize;
    bool tall = renderRect.bottom >= 1024;
    // These are the registers as they stand now, in contrast to ctx, which belongs to the batch.
    // They hint at how the cleared memory is about to be used.
    const GSContextRegisters& live = env.ctx[currentEnv->PRIM.ctxt()];
    if (tall) {
        GIFRegFRAME frame = cachedFRAME;
        const uint32_t pages = static_cast<uint32_t>((renderRect.bottom + pageSize.height - 1) / pageSize.height);
        // The page count is lent to splitClearPages for the guess only, and both branches set it
        // back to zero. A clear 1024 lines high with 32-line pages counts 32.
        if (frame.fbw() <= 1 && (splitClearPages = pages, GuessSplitClearWidth(frame, false))) {
            splitClearPages = 0;
            RetargetFrame(frame.fbp() * 32, frame.fbw(), frame.psm());
            const GSRect r = RectForPages(frame.fbw(), frame.psm(), pages * frame.fbw());
            ReplaceWithSprite(r, r, {1, 1}, r);
            tall = false;
        } else {
            splitClearPages = 0;
            // The same number of pages is laid out at the wider live width: 64 pages in a column
            // one page wide become a rectangle for 64 pages at width ten. tall stays true, so the
            // direct clear below is still tried.
            if (live.FRAME.fbw() > cachedFRAME.fbw() && live.FRAME.fbp() == cachedFRAME.fbp() &&
                live.FRAME.psm() == cachedFRAME.psm()) {
                const uint32_t oldWidth = cachedFRAME.fbw();
                RetargetFrame(cachedFRAME.fbp() * 32, live.FRAME.fbw(), cachedFRAME.psm());
                const GSRect r = RectForPages(live.FRAME.fbw(), cachedFRAME.psm(), pages * oldWidth);
                ReplaceWithSprite(r, r, {1, 1}, r);
            }
        }
    }

    // 16-bit data cleared through a 32-bit frame.
    if ((ctx.FRAME.psm() & 2) == 0) {
        // Takes the colour from the last vertex of the first primitive: index 2 for a triangle, 1
        // for a sprite.
        const GSVertexGuest& cv = currentVertexBuffer->vertices[t.primClass == kClassTriangle ? 2 : 1];
        const uint32_t colour = PackRgba(cv), mask = cachedFRAME.fbmsk();
        // Looks for one 16-bit value repeated in both halves: 0x80008000 qualifies, while 0 and
        // 0x80808080 do not, because their two low bytes are equal and they say nothing about the
        // pixel size.
        const auto halves16 = [](uint32_t c) {
            return (c & 0xFFFF) == (c >> 16) && (c & 0xFF) != ((c >> 8) & 0xFF);
        };
        const uint32_t fbp = cachedFRAME.fbp() * 32;
        const GSTextureCache::Target* existing = ActiveTextureCache->FindTargetByBase(
            fbp, cachedFRAME.fbw(), GSTextureCache::kColorTarget, 0);
        const GSSize display = displayCircuits.Resolution();
        // An existing target answers by its format. Without one, the clear must look half-sized,
        // since a 32-bit pixel holds two 16-bit ones: on a 640-wide display, a frame of 320 or
        // less.
        const bool candidate =
            existing ? GSPixelFormatTable[existing->TEX0.psm()].colorClass == kClass16
                     : (static_cast<int32_t>(ctx.FRAME.fbw()) * 64 <= display.width / 2 ||
                        renderRect.bottom - renderRect.top <= display.height / 2);
        if (candidate && (halves16(colour) || halves16(mask))) {
            GSRect r = renderRect;
            if (GSPixelFormatTable[cachedFRAME.psm()].colorClass != kClass16) {
                // The same memory holds twice as many 16-bit pixels. 320x448 becomes 640x448 if
                // the live frame is twice as wide, and otherwise 320x896.
                if (live.FRAME.fbw() == cachedFRAME.fbw() * 2) {
                    r.right *= 2;
                    RetargetFrame(fbp, cachedFRAME.fbw() * 2, cachedFRAME.psm());
                } else {
                    r.bottom *= 2;
                }
            }
            // Moves each five-bit channel to the top of its byte and the alpha bit to bit 31:
            // 0x7FFF becomes 0x00F8F8F8 and 0x8000 becomes 0x80000000.
            const auto widen = [](uint32_t c16) {
                return (c16 & 0x1F) << 3 | ((c16 >> 5) & 0x1F) << 11 | ((c16 >> 10) & 0x1F) << 19 |
                       ((c16 >> 15) & 1) << 31;
            };
            SetField<32, 32>(cachedFRAME, widen(mask & 0xFFFF));
            d.fm = cachedFRAME.fbmsk();
            // Sets TA1 to 0x80 and TA0 to 0, so a set 16-bit alpha bit expands to 0x80 and a clear
            // one to 0.
            cachedTEXA.raw = uint64_t{0x80} << 32;
            if (GSPixelFormatTable[cachedFRAME.psm()].colorClass != kClass16)
                RetargetFrame(cachedFRAME.fbp() * 32, cachedFRAME.fbw(), 2);
            const uint32_t c32 = widen(colour & 0xFFFF);
            GSVertexGuest& target = currentVertexBuffer->vertices[1];
            target.RGBAQ.R = c32 & 0xFF, target.RGBAQ.G = (c32 >> 8) & 0xFF, target.RGBAQ.B = (c32 >> 16) & 0xFF,
            target.RGBAQ.A = c32 >> 24;
            ReplaceWithSprite(r, r, {1, 1}, r);
            d.fmsk = FrameMaskOf(cachedFRAME.psm());
        }
    }

    // Direct clears into local memory.
    const GSRect& r = renderRect;
    const int32_t rowRest = r.bottom % pageSize.height;
    // A bottom edge one line short of the page boundary also counts: with 32-line pages, both 448
    // and 447 are accepted.
    const bool bottomAligned = rowRest == 0 || rowRest == pageSize.height - 1;
    const bool colourDirect = bottomAligned && !d.preserveRgb && !d.preserveAlpha && DirectWriteClearColor() == 0;
    const bool depthDirect = bottomAligned && !d.preserveDepth && DirectWriteClearDepth() == 0;
    bool fullUpdateSkipped = false;
    if (colourDirect || depthDirect || tall) {
        const uint32_t fbp = cachedFRAME.fbp() * 32, zbp = cachedZBUF.zbp() * 32, fbw = cachedFRAME.fbw();
        uint32_t end = GSLocalMemory::RectEndBlockUnwrapped(fbp, fbw, cachedFRAME.psm(), r);
        const uint32_t zend = GSLocalMemory::RectEndBlockUnwrapped(zbp, fbw, cachedZBUF.psm(), r);
        // Depth that starts on the block right after the colour, with the same pixel size, is
        // treated as one run, so the end moves to the end of the depth area.
        if (!d.noDs && end + 1 == zbp &&
            GSPixelFormatTable[cachedFRAME.psm()].bitsPerPixel == GSPixelFormatTable[cachedZBUF.psm()].bitsPerPixel)
            end = zend;
        GSTextureCache& cache = *ActiveTextureCache;
        // A buffer counts as cleared if it is not drawn, the clear is tall, no target is cached
        // there, or that target's valid area lies wholly inside the rectangle. Valid data outside
        // the rectangle rules the direct clear out.
        const auto fullyCleared = [&](bool notDrawn, uint32_t bp, int32_t type) {
            if (notDrawn || tall) return true;
            const GSTextureCache::Target* target = cache.FindTargetByBase(bp, fbw, type, end);
            if (!target) return true;
            const GSRect& v = target->validRect;
            return v.left >= r.left && v.top >= r.top && v.right <= r.right && v.bottom <= r.bottom;
        };
        const bool colourCleared = fullyCleared(d.noRt, fbp, GSTextureCache::kColorTarget);
        const bool depthCleared = fullyCleared(d.noDs, zbp, GSTextureCache::kDepthTarget);
        if (cache.DrawScratchTexture()) {
            const uint32_t scratchBase = cache.DrawScratchInfo().words[0];
            // The scratch texture goes if this clear writes at its base address, as its contents
            // would no longer match memory.
            if ((scratchBase == fbp && cachedFRAME.fbmsk() != 0xFFFFFFFF) || (scratchBase == zbp && !cachedZBUF.zmsk()))
                cache.ReleaseDrawScratchTexture();
        }
        if (colourCleared && depthCleared) {
            // Set before the attempt, so the fallback further down stays out even when
            // TryLocalMemoryClear returns false.
            fullUpdateSkipped = !d.noRt || !d.noDs;
            if (TryLocalMemoryClear(d.noRt, d.preserveRgb || d.preserveAlpha, bottomAligned, end, d.noDs,
                                    d.preserveDepth, bottomAligned, zend)) {
                if (!tall) {
                    const GSSize size = GetValidSize(nullptr, false);
                    // The sizes have to be recorded before noRt and noDs are updated just below,
                    // since those flags would then hide what was cleared.
                    if (colourDirect && !d.noRt)
                        cache.KnownTargetSize(fbp, fbw, cachedFRAME.psm(), size.width, size.height, true);
                    if (depthDirect && !d.noDs)
                        cache.KnownTargetSize(zbp, fbw, cachedZBUF.psm(), size.width, size.height, true);
                }
                // Whatever went straight into memory needs no hardware draw. If only one of the
                // two was cleared that way, the draw continues for the other.
                d.noRt |= colourDirect;
                d.noDs |= depthDirect;
                if (d.noRt && d.noDs) return DrawExit::Cleanup;
            }
        }
    }
    if (!fullUpdateSkipped) {
        // Reached when no direct clear was attempted. If the live registers already point to
        // another colour or depth base, the clear is also tried in local memory; its result is not
        // used, and the hardware draw follows regardless.
        const bool colourLive = d.noRt || cachedFRAME.fbp() == live.FRAME.fbp();
        const bool depthLive = d.noDs || cachedZBUF.zbp() == live.ZBUF.zbp();
        if (!(colourLive && depthLive)) {
            const bool maskOnly32 = cachedFRAME.psm() == 0 && cachedFRAME.fbmsk() == 0xFF000000;
            // A masked colour clear is left out, except for a 32-bit frame with only its alpha
            // byte masked (0xFF000000).
            const bool skipColour = d.noRt || ((d.fmsk & cachedFRAME.fbmsk()) != 0 && !maskOnly32) || !DrawIsOpaque() ||
                                    !DrawChangesFrame();
            const bool skipDepth = d.noDs || cachedZBUF.zmsk();
            TryLocalMemoryClear(skipColour, false, false, 0, skipDepth, false, false, 0);
        }
    }
    return DrawExit::Continue;
}
