// The draw's third phase: the GPU targets that stand for the frame and depth buffers, looked up or created
// in the texture cache at the draw's scale and size, realigned where a target's base is not the buffer's,
// and the depth buffer lined up with the colour buffer through the draw scratch texture when their page
// offsets differ.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"

using namespace gs_hw;

namespace {

const GSPixelFormatInfo& FormatOf(uint32_t psm) {
    return GSPixelFormatTable[psm & 63];
}

GIFRegTEX0 BufferTEX0(uint32_t bp, uint32_t bw, uint32_t psm) {
    return {uint64_t{bp & 0x3FFF} | uint64_t{bw & 0x3F} << 14 | uint64_t{psm & 0x3F} << 20};
}

}  // namespace

bool GSRendererHW::RealignTarget(DrawState& d, GSTextureCache::Target& target, uint32_t bp, uint32_t psm) {
    const GSSize page = FormatOf(psm).pageSize;
    const int32_t delta = static_cast<int32_t>(bp) - static_cast<int32_t>(target.TEX0.tbp0());
    const int32_t p = delta / 32;
    const int32_t w = std::max<int32_t>(1, static_cast<int32_t>(target.TEX0.tbw()));
    int32_t rows = (p / w) * page.height, columns = (p % w) * page.width;
    // A buffer that starts before the target on the target's first page row cannot be lined up with it by
    // moving either: the caller gives the lookup up and makes a target at the buffer's own base.
    if (rows == 0 && columns < 0) return false;
    GSTextureCache& cache = *ActiveTextureCache;
    if (rows < 0) {
        SetField<0, 14>(target.TEX0, bp);
        target.PublishRange();
        const int32_t g = std::abs(rows / page.height * FormatOf(target.TEX0.psm()).pageSize.height);
        const GSSize old = target.unscaledSize;
        const float s = target.scale;
        cache.ResizeTexture(target, old.width, old.height + g, true, true,
                            {0, static_cast<int32_t>(g * s), static_cast<int32_t>(old.width * s),
                             static_cast<int32_t>((old.height + g) * s)},
                            false);
        if (d.source && d.source->targetDirect && d.source->fromTargetPtr == &target) {
            d.source->texture = target.texture;
            if (d.source->region.HasY()) {
                d.source->region.SetY(d.source->region.Top() + g, d.source->region.Bottom() + g);
            } else {
                d.source->region.SetY(g, old.height + g);
            }
        }
        target.validRect = GSRectMoved(target.validRect, 0, g);
        target.drawnRect = GSRectMoved(target.drawnRect, 0, g);
        for (size_t i = 0; i < target.dirtyRegions.size(); ++i)
            target.dirtyRegions[i].rect = GSRectMoved(target.dirtyRegions[i].rect, 0, g);
        cache.AbsorbOverlappingTargets(target, d.source);
        d.knownSize.height += std::abs(rows);
        rows = 0;
        if (columns < 0) columns = 0;
    }
    if (columns < 0) columns = 0;
    pageOffsetUsed = std::abs(p) != 0 || pageOffsetUsed;
    if (rows != 0 || columns != 0) {
        GSVertexBuffer& vb = *currentVertexBuffer;
        for (uint32_t i = 0; i < vb.tail; ++i) {
            vb.vertices[i].XYZ.X = static_cast<uint16_t>(vb.vertices[i].XYZ.X + 16 * columns);
            vb.vertices[i].XYZ.Y = static_cast<uint16_t>(vb.vertices[i].XYZ.Y + 16 * rows);
        }
        GSContextRegisters& ctx = *currentContext;
        ctx.scissorRect[0] += columns, ctx.scissorRect[2] += columns;
        ctx.scissorRect[1] += rows, ctx.scissorRect[3] += rows;
        renderRect = GSRectMoved(renderRect, columns, rows);
        vertexTrace.minXyzf[0] += static_cast<float>(columns), vertexTrace.maxXyzf[0] += static_cast<float>(columns);
        vertexTrace.minXyzf[1] += static_cast<float>(rows), vertexTrace.maxXyzf[1] += static_cast<float>(rows);
        pageOffsetUsed = bp != target.TEX0.tbp0();
        d.knownSize = {target.unscaledSize.width - columns, target.unscaledSize.height - rows};
    }
    GSSize size = GetValidSize(d.source, d.possibleShuffle);
    if (target.unscaledSize.width < size.width || target.unscaledSize.height < size.height) {
        cache.ResizeTexture(target, std::max(size.width, target.unscaledSize.width),
                            std::max(size.height, target.unscaledSize.height), true, false, {}, false);
    } else if ((NextDrawIsNextPage() || d.clearKind != 0) && renderRect.right - renderRect.left <= page.width &&
               renderRect.bottom - renderRect.top <= page.height) {
        // A page-by-page draw or clear: the page it fills is valid now, and a clear whose next page the live
        // register already points at fills the page below as well.
        target.SetOrMergeValidRect({0, 0, page.width + columns, page.height + rows}, true);
        const GSContextRegisters& live = env.ctx[currentEnv->PRIM.ctxt()];
        const uint32_t liveBase = target.type == GSTextureCache::kDepthTarget ? live.ZBUF.zbp() : live.FRAME.fbp();
        if (d.clearKind != 0 && static_cast<int32_t>(target.TEX0.tbw()) * 64 <= page.width + columns &&
            liveBase == bp / 32 + 1)
            target.SetOrMergeValidRect({0, page.height, page.width, 2 * page.height + rows}, true);
    }
    return true;
}

void GSRendererHW::LineUpDepthWithColour(DrawState& d) {
    GSTextureCache& cache = *ActiveTextureCache;
    const uint32_t fbp = cachedFRAME.fbp() * 32, zbp = cachedZBUF.zbp() * 32;
    d.zp = (static_cast<int32_t>(zbp) - static_cast<int32_t>(d.ds->TEX0.tbp0())) / 32;
    d.fp = (static_cast<int32_t>(fbp) - static_cast<int32_t>(d.rt->TEX0.tbp0())) / 32;
    const GSTextureCache::DrawScratchDescriptor info = cache.DrawScratchInfo();
    GSDevice& device = *ActiveGSDevice;
    const uint32_t dsBase = d.ds->TEX0.tbp0();
    // The depth buffer's position in the depth target and the frame's in the colour target, in pixels.
    const GSSize zpage = FormatOf(cachedZBUF.psm()).pageSize, fpage = FormatOf(cachedFRAME.psm()).pageSize;
    const int32_t zw = std::max<int32_t>(1, d.ds->TEX0.tbw()), fw = std::max<int32_t>(1, d.rt->TEX0.tbw());
    const int32_t zx = d.zp % zw * zpage.width, zy = d.zp / zw * zpage.height;
    const int32_t fx = d.fp % fw * fpage.width, fy = d.fp / fw * fpage.height;
    const uint32_t ztst = cachedTEST.ztst();
    // Depth-target pixels of from into the scratch texture, at the frame's position.
    const auto copyIntoScratch = [&](GSTexture* scratch, const GSRect& from) {
        const float s = d.ds->scale;
        const float tw = static_cast<float>(d.ds->texture->width), th = static_cast<float>(d.ds->texture->height);
        const GSRectF src{from.left * s / tw, from.top * s / th, from.right * s / tw, from.bottom * s / th};
        const int32_t dx = fx - zx, dy = fy - zy;
        const GSRectF dst{(from.left + dx) * s, (from.top + dy) * s, (from.right + dx) * s, (from.bottom + dy) * s};
        device.StretchCopyConverting(d.ds->texture, src, scratch, dst, false, 32, 32);
    };
    if (d.zp != d.fp || (cache.DrawScratchTexture() && info.words[0] == dsBase)) {
        temporaryDepth = true;
        const bool matches = info.words[0] == dsBase && info.words[1] == static_cast<uint32_t>(d.zp) &&
                             info.words[2] == static_cast<uint32_t>(d.fp);
        if (cache.DrawScratchTexture() && matches) {
            // Depth drawn into the target since the copy is brought over again before a test that reads it.
            const GSRect drawn{static_cast<int32_t>(info.words[4]), static_cast<int32_t>(info.words[5]),
                               static_cast<int32_t>(info.words[6]), static_cast<int32_t>(info.words[7])};
            if (GSRectIsProper(drawn) && GSRectsMeet(drawn, renderRect) &&
                (ztst == kZtstGequal || ztst == kZtstGreater)) {
                copyIntoScratch(cache.DrawScratchTexture(), drawn);
                GSTextureCache::DrawScratchDescriptor cleared = info;
                cleared.words[4] = cleared.words[5] = cleared.words[6] = cleared.words[7] = 0;
                cache.SetDrawScratchInfoFrom(cleared);
            }
        } else if (cache.DrawScratchTexture()) {
            // Depth drawn into the scratch texture and not yet back in its target goes back first.
            if (pendingDepthCopy && info.words[0] == dsBase)
                CopyScratchDepthBack(*d.ds, static_cast<int32_t>(d.rt->TEX0.tbw()), static_cast<int32_t>(info.words[1]),
                                     static_cast<int32_t>(info.words[2]), d.ds->validRect);
            cache.ReleaseDrawScratchTexture();
            pendingDepthCopy = false;
            temporaryDepth = false;
        }
        if (!cache.DrawScratchTexture() && d.zp != d.fp) {
            cache.UploadDirtyRegions(*d.ds, false);
            temporaryDepth = true;
            const float s = d.ds->scale;
            const int32_t w = std::min(2048, std::max({d.knownSize.width, d.rt->unscaledSize.width, d.ds->unscaledSize.width}));
            const int32_t h = std::min(2048, std::max({d.knownSize.height, d.rt->unscaledSize.height, d.ds->unscaledSize.height}));
            GSTexture* scratch = device.ObtainDepthStencil(static_cast<int32_t>(std::ceil(w * s)),
                                                           static_cast<int32_t>(std::ceil(h * s)), false, false);
            if (scratch) {
                const GSSize ds = d.ds->unscaledSize;
                const GSRect to{fx, fy, fx + ds.width - zx, fy + ds.height - zy};
                // A test that never reads depth needs none where the draw covers the whole copy.
                const bool unread = (ztst == kZtstNever || ztst == kZtstAlways) && to.left >= renderRect.left &&
                                    to.top >= renderRect.top && to.right <= renderRect.right &&
                                    to.bottom <= renderRect.bottom;
                if (!unread) copyIntoScratch(scratch, {zx, zy, ds.width, ds.height});
                cache.SetDrawScratchTexture(scratch);
                cache.SetDrawScratchInfo(dsBase, static_cast<uint32_t>(d.zp), static_cast<uint32_t>(d.fp));
                d.knownSize.height = std::max(d.knownSize.height, static_cast<int32_t>(scratch->height / s));
            } else {
                ConsoleDevWarningf("HW: Temporary depth buffer creation failed.");
                temporaryDepth = false;
            }
        }
    }
}

void GSRendererHW::ReadTargetAsSource(GSTextureCache::Source& source, GSTextureCache::Target& rt) {
    ActiveTextureCache->ReplaceSourceTexture(&source, rt.texture, rt.scale, rt.unscaledSize, nullptr, true);
    source.fromTargetPtr = &rt;
    source.fromTargetTEX0 = rt.TEX0.raw;
    source.fromTarget = source.targetDirect = 1;
    source.validRectFromTarget = rt.validRect;
    source.alphaMin = static_cast<uint8_t>(std::clamp(rt.alphaMin, 0, 255));
    source.alphaMax = static_cast<uint8_t>(std::clamp(rt.alphaMax, 0, 255));
}

GSRect GSRendererHW::ColourLookup(DrawState& d) {
    const GSTextureCache::Source* source = d.source;
    const GSTextureCache::Target* from = source ? source->fromTargetPtr : nullptr;
    const GIFRegTEX0 fromTEX0{source ? source->fromTargetTEX0 : 0};
    const uint32_t fbp = cachedFRAME.fbp() * 32, fbw = cachedFRAME.fbw();
    // A shuffle that goes on right after the blocks the last channel shuffle drew draws into its target.
    const uint32_t base = d.possibleShuffle && fbp == lastChannelShuffleEndBlock + 1 ? lastChannelShuffleFBP : fbp;
    // A shuffle of a narrower target's rows is looked up at that target's width.
    uint32_t tbw = fbw;
    if (from && ((d.possibleShuffle && from->validRect.bottom >= renderRect.bottom &&
                  renderRect.right > from->validRect.right && fbw > fromTEX0.tbw()) ||
                 (IsPossibleChannelShuffle() && fbw <= 2)))
        tbw = fromTEX0.tbw();
    uint32_t psm = cachedFRAME.psm();
    GSRect rect = renderRect;
    if (d.possibleShuffle && FormatOf(cachedTEX0.psm()).bitsPerPixel == 16 && FormatOf(psm).bitsPerPixel == 16) {
        // A 16-bit shuffle moves the halves of 32-bit pixels: the buffer is the one the next draw reads or
        // writes at this base in another format, else a 32-bit one, in whose pixels the rectangle is half as
        // wide (or, when the target is not half as wide as the draw, half as tall).
        const GSContextRegisters& next =
            env.ctx[lastFlushReason == GSFlushReason::ContextChange ? env.PRIM.ctxt() : currentEnv->PRIM.ctxt()];
        if (next.FRAME.fbp() * 32 == base && next.FRAME.psm() != psm) {
            psm = next.FRAME.psm();
        } else if (next.TEX0.tbp0() == base && next.TEX0.psm() != psm &&
                   FormatOf(next.TEX0.psm()).transferBitsPerPixel >= 16) {
            psm = next.TEX0.psm();
        } else {
            psm = 0;
        }
        if (FormatOf(psm).bitsPerPixel == 32 && from) {
            if (std::abs((rect.right - rect.left) / 2 - from->unscaledSize.width) <= 8) {
                rect.left /= 2, rect.right /= 2;
            } else {
                rect.top /= 2, rect.bottom /= 2;
            }
        }
    }
    d.colourLookupTEX0 = BufferTEX0(base, tbw, psm);
    return rect;
}

void GSRendererHW::ViewNewTarget(DrawState& d) {
    GSTextureCache::Source* source = d.source;
    GSTextureCache::Target* rt = d.rt;
    if (!source || source->fromTarget) return;
    const uint32_t spsm = source->TEX0.psm(), fpsm = cachedFRAME.psm();
    if (FormatOf(spsm).bitsPerPixel != FormatOf(fpsm).bitsPerPixel ||
        (GSPsmChannelMask(spsm) & GSPsmChannelMask(fpsm)) == 0)
        return;
    const uint32_t fbp = cachedFRAME.fbp() * 32;
    const uint32_t end = GSLocalMemory::RectEndBlockUnwrapped(fbp, cachedFRAME.fbw(), fpsm, renderRect);
    uint32_t sbp = source->TEX0.tbp0();
    if (sbp < fbp) sbp += GSTextureCache::kBlockCount;
    if (sbp > end) return;
    // The texture the draw reads lies in the new target: it reads the target, at the source's place in it.
    ReadTargetAsSource(*source, *rt);
    source->is32BitFormat = rt->is32BitFormat;
    const GIFRegTEX0 lookup = d.colourLookupTEX0;
    const int32_t tbw = std::max<int32_t>(1, lookup.tbw());
    const GSSize page = FormatOf(rt->TEX0.psm()).pageSize;
    const int32_t p = static_cast<int32_t>(source->TEX0.tbp0() - rt->TEX0.tbp0()) / 32;
    const int32_t rows = p / tbw, columns = p % tbw;
    if (rows != 0) {
        const int32_t bottom = d.possibleShuffle ? renderRect.bottom / 2 : renderRect.bottom;
        source->region.SetY(rows * page.height, std::max(rt->validRect.bottom, bottom));
    }
    if (columns != 0) source->region.SetX(columns * page.width, tbw * page.width);
    if (rt->dirtyRegions.empty())
        rt->AddDirtyRegion(renderRect, lookup.psm(), lookup.tbw(), GSPsmChannelMask(rt->TEX0.psm()),
                           FormatOf(lookup.psm()).transferBitsPerPixel >= 16);
}

GSRendererHW::DrawExit GSRendererHW::ResolveTargets(DrawState& d) {
    GSTextureCache& cache = *ActiveTextureCache;
    const GSContextRegisters& ctx = *currentContext;
    GSTextureCache::Source* source = d.source;

    // 1. Sizes and scale.
    const GSSize valid = GetValidSize(source, d.possibleShuffle);
    d.knownSize = cache.KnownTargetSize(cachedFRAME.fbp() * 32, cachedFRAME.fbw(), cachedFRAME.psm(), valid.width,
                                        valid.height, false);
    d.knownSize.width = std::max(d.knownSize.width, valid.width);
    d.knownSize.height = std::max(d.knownSize.height, valid.height);
    d.targetScale = TextureScaleFactor();
    d.scalingClass = ClassifyScalingDraw(source, gapCoverage != 1);
    textureFromScaledTarget = false;
    if (IsPossibleChannelShuffle() && source && source->fromTargetPtr) d.targetScale = source->fromTargetPtr->scale;
    // A draw without depth through an 8-bit view of a target kept at the guest's resolution, or out of its own
    // frame, stays at that resolution.
    if (d.noDs && !channelShuffle && source && source->fromTargetPtr && source->scale == 1.0f &&
        (ActiveGSOptions.UserHacks_NativePaletteDraw ||
         (source->targetDirect && source->fromTargetPtr->downscaleAllowed && d.scalingClass < 2)) &&
        (source->TEX0.psm() == psm::P_8 || source->TEX0.tbp0() == cachedFRAME.fbp() * 32))
        d.targetScale = 1.0f;

    // 2. Preservation without the texture that is gone.
    if (!processTexture && d.textureInsideFrame) {
        d.textureInsideFrame = false;
        d.preserveRgb = !d.noRt && (!DrawIgnoresDestinationColour() || d.notWritingAll);
    }

    const uint32_t fbp = cachedFRAME.fbp() * 32, zbp = cachedZBUF.zbp() * 32;
    const bool needsDepth = !d.noDs;

    // 3. The depth target.
    const GIFRegTEX0 depthLookup = BufferTEX0(zbp, cachedFRAME.fbw(), cachedZBUF.psm());
    // During a channel shuffle the later steps take the depth buffer at the source target's width.
    d.depthLookupTEX0 = channelShuffle && source && source->fromTargetPtr
                            ? BufferTEX0(zbp, GIFRegTEX0{source->fromTargetTEX0}.tbw(), cachedZBUF.psm())
                            : depthLookup;
    // The depth lookup; preserveScale only on the first one.
    const auto depthRequest = [&](bool preserveScale) {
        GSTextureCache::TargetRequest q;
        q.TEX0 = depthLookup;
        q.size = d.knownSize;
        q.scale = d.targetScale;
        q.type = GSTextureCache::kDepthTarget;
        q.used = d.zm == 0;
        q.preload = d.forcePreload;
        q.preserveRGB = q.preserveAlpha = d.preserveDepth;
        q.drawRect = renderRect;
        q.isShuffle = IsPossibleChannelShuffle();
        q.possibleClear = d.clearKind != 0 && fbp != zbp;
        q.preserveScale = preserveScale;
        q.source = source;
        return q;
    };
    if (needsDepth) {
        const GSTextureCache::TargetRequest q = depthRequest(!d.noRt);
        d.ds = cache.ResolveDrawTarget(q);
        if (!d.ds && zbp != fbp) {
            d.ds = cache.CreateTargetForRect(q.TEX0, d.knownSize, valid, d.targetScale, GSTextureCache::kDepthTarget,
                                             true, 0, false, d.forcePreload, d.preserveDepth, renderRect, source);
            if (!d.ds) return DrawExit::Skipped;
        }
    }

    // 4. A depth test the recorded depth always passes.
    if (d.ds && FormatOf(cachedZBUF.psm()).colorClass == kClass32 && d.ds->alphaMax != 0) {
        const uint32_t ztst = cachedTEST.ztst();
        const bool tried = (d.zm != 0 && (ztst == kZtstGequal || ztst == kZtstGreater)) ||
                           ((vertexTrace.equalFlags & kEqualDepth) && ztst == kZtstGequal);
        const double m = static_cast<double>(d.ds->alphaMax) * 16777216.0 + 0xFFFFFF;
        const double minZ = vertexTrace.minXyzf[2];
        if (tried && ((ztst == kZtstGequal && m <= minZ) || (ztst == kZtstGreater && m < minZ))) {
            SetField<17, 2>(cachedTEST, kZtstAlways);
            if (d.zm != 0) d.noDs = true, d.ds = nullptr;
        }
    }

    // 5. A depth-only draw into a target at another base.
    if (d.ds && d.noRt && d.ds->TEX0.tbp0() != zbp && !RealignTarget(d, *d.ds, zbp, cachedZBUF.psm())) {
        d.ds = cache.CreateTargetForRect(depthLookup, d.knownSize, valid, d.targetScale, GSTextureCache::kDepthTarget,
                                         true, 0, false, d.forcePreload, d.preserveDepth, renderRect, source);
        if (!d.ds) return DrawExit::Skipped;
    }

    // 6. The colour target.
    d.colourLookupTEX0 = BufferTEX0(fbp, cachedFRAME.fbw(), cachedFRAME.psm());
    if (!d.noRt) {
        if (IsPossibleChannelShuffle() || (processTexture && source && source->fromTarget && source->is32BitFormat &&
                                           vertexTrace.primClass == kClassSprite && gapCoverage != 3 &&
                                           FormatOf(cachedFRAME.psm()).bitsPerPixel == 16 &&
                                           (FormatOf(cachedTEX0.psm()).bitsPerPixel == 16 || d.sourceOverlapsFrame)))
            d.possibleShuffle = true;
        GSRect lookupRect = ColourLookup(d);
        if (!d.possibleShuffle && splitShufflePages == 0) {
            renderRect = {std::clamp(renderRect.left, 0, d.knownSize.width), std::clamp(renderRect.top, 0, d.knownSize.height),
                          std::clamp(renderRect.right, 0, d.knownSize.width),
                          std::clamp(renderRect.bottom, 0, d.knownSize.height)};
        }
        GSTextureCache::TargetRequest q;
        q.TEX0 = d.colourLookupTEX0;
        q.size = d.knownSize;
        // Under native scaling, a draw whose source is at another scale than the guest's looks its target up
        // at the upscaled size, and the target it finds keeps its scale for a masked clear or for a draw whose
        // source's target allows downscaling. The classes of upscaled sprite draws are never set here.
        const uint8_t nativeScaling = ActiveGSOptions.TargetDownscaleMode;
        q.scale = (nativeScaling == 1 || nativeScaling == 3) && source && source->scale != 1.0f && !d.possibleShuffle
                      ? TextureScaleFactor()
                      : d.targetScale;
        q.type = GSTextureCache::kColorTarget;
        q.frameMask = d.fm;
        q.preload = d.forcePreload;
        q.preserveRGB = d.preserveRgb;
        q.preserveAlpha = d.preserveAlpha;
        q.drawRect = lookupRect;
        q.isShuffle = d.possibleShuffle;
        q.possibleClear = d.clearKind != 0 && zbp != d.colourLookupTEX0.tbp0();
        q.preserveScale = nativeScaling != 0 && d.clearKind != 1 &&
                          (d.clearKind == 2 || (d.scalingClass == 0 && source && source->fromTargetPtr &&
                                                 source->fromTargetPtr->downscaleAllowed));
        q.source = source;
        q.heldTarget = d.ds;
        q.offset = d.ds ? static_cast<int32_t>(zbp) - static_cast<int32_t>(d.ds->TEX0.tbp0()) : -1;
        d.rt = cache.ResolveDrawTarget(q);
        if (d.rt && d.rt->TEX0.tbp0() != fbp && !RealignTarget(d, *d.rt, fbp, cachedFRAME.psm())) d.rt = nullptr;
        bool created = false;
        if (!d.rt) {
            if (d.clearKind != 0 && d.knownSize.height >= d.knownSize.width && renderRect.bottom >= 1023 &&
                gapCoverage == 3) {
                const bool colourDirect = DirectWriteClearColor() == 0 && !d.preserveRgb && !d.preserveAlpha;
                const bool depthDirect = DirectWriteClearDepth() == 0 && !d.preserveDepth;
                TryLocalMemoryClear(false, d.preserveRgb || d.preserveAlpha, colourDirect,
                                    GSLocalMemory::RectEndBlockUnwrapped(fbp, cachedFRAME.fbw(), cachedFRAME.psm(), renderRect),
                                    d.noDs, d.preserveDepth, depthDirect,
                                    GSLocalMemory::RectEndBlockUnwrapped(zbp, cachedFRAME.fbw(), cachedZBUF.psm(), renderRect));
                return DrawExit::Skipped;
            }
            // A narrow page-by-page draw out of a wider target is made at that target's width.
            const GSTextureCache::Target* from = source ? source->fromTargetPtr : nullptr;
            if (from && NextDrawIsNextPage() && from->TEX0.tbp0() <= cachedTEX0.tbp0() &&
                cachedFRAME.fbw() < (from->TEX0.tbw() + 1) / 2)
                SetField<14, 6>(d.colourLookupTEX0, from->TEX0.tbw());
            if (d.possibleShuffle && ContinueSplitShuffle(d.colourLookupTEX0, lookupRect)) return DrawExit::Skipped;
            d.rt = cache.CreateTargetForRect(d.colourLookupTEX0, d.knownSize, valid, d.targetScale,
                                             GSTextureCache::kColorTarget, true, d.fm, false, d.forcePreload,
                                             d.preserveRgb || d.preserveAlpha, renderRect, source);
            if (!d.rt) return DrawExit::Skipped;
            created = true;
            if (NextDrawIsNextPage() && cachedFRAME.fbw() == 1) {
                const GSSize page = FormatOf(cachedFRAME.psm()).pageSize;
                d.rt->SetOrMergeValidRect({0, 0, page.width, page.height}, true);
            }
        }
        if (created) ViewNewTarget(d);
        if (source && source->targetDirect && source->fromTargetPtr == d.rt) {
            source->texture = d.rt->texture;
            source->scale = d.rt->scale;
            source->unscaledSize = d.rt->unscaledSize;
        }
        d.targetScale = d.rt->scale;
        if (FormatOf(cachedFRAME.psm()).transferBitsPerPixel == 24 && d.rt->HasValidAlpha()) d.preserveAlpha = true;
        if (!channelShuffle) {
            lastChannelShuffleEndBlock = 0xFFFF;
        } else if (source) {
            lastChannelShuffleTBP = source->TEX0.tbp0();
            lastChannelShuffleEndBlock = d.rt->lastDrawNumber < drawCounter ? d.rt->UnwrappedEndBlock() : 0x3FFF;
        }
    }

    // 8. The draw scratch texture when the two buffers sit at different page offsets.
    if (d.rt && d.ds) LineUpDepthWithColour(d);

    // 9. The depth target a shared base left for after the colour target.
    if (needsDepth && !d.noDs && !d.ds) {
        const GSTextureCache::TargetRequest q = depthRequest(false);
        d.ds = cache.ResolveDrawTarget(q);
        if (!d.ds) {
            d.ds = cache.CreateTargetForRect(q.TEX0, d.knownSize, valid, d.targetScale, GSTextureCache::kDepthTarget,
                                             true, 0, false, d.forcePreload, d.preserveDepth, renderRect, source);
            if (!d.ds) return DrawExit::Skipped;
        }
    }
    if (!processTexture || !d.rt || FormatOf(cachedFRAME.psm()).colorClass != kClass16) {
        shufflePattern = {};
    } else if (shufflePattern.kind != 0 && !(source && source->is32BitFormat)) {
        // A shuffle pattern over 16-bit data: kept, with its texture rectangle as drawn, only for an opaque
        // point-sampled draw into a 32-bit target of another base that masks the low bits of the frame.
        const uint32_t m = cachedFRAME.fbmsk();
        const bool lowBits = m != 0 && (m & (m + 1)) == 0;
        if (fbp != cachedTEX0.tbp0() && d.rt->is32BitFormat && DrawIsOpaque() &&
            !(vertexTrace.filter & GSVertexTrace::kFilterLinear) && lowBits)
            shufflePattern.keepTextureCoords = true;
        else
            shufflePattern = {};
    }
    if (shufflePattern.kind != 0 && d.rt && ContinueSplitShuffle(d.rt->TEX0, d.rt->validRect)) {
        if (fbp == cachedTEX0.tbp0())
            cache.InvalidateCachedRange(fbp, cachedFRAME.fbw(), cachedFRAME.psm(), renderRect, false);
        return DrawExit::Skipped;
    }
    if (processTexture && channelShuffle &&
        !(IsPossibleChannelShuffle() && source && (source->fromTarget || fbp == cachedTEX0.tbp0())))
        channelShuffle = 0;
    if (channelShuffle && source) {
        if (!source->fromTarget && d.rt) {
            // The frame is the texture: the shuffle reads the render target itself.
            ReadTargetAsSource(*source, *d.rt);
        }
        lastChannelShuffleFBMSK = ctx.FRAME.fbmsk();
        if (d.rt) {
            // The shuffle runs over the blocks of its target, or of the source's target moved to the render
            // target's base when that one is laid out alike.
            const uint32_t rtBase = d.rt->TEX0.tbp0(), rtEnd = d.rt->UnwrappedEndBlock();
            uint32_t end = rtEnd;
            const GSTextureCache::Target* from = source->fromTargetPtr;
            if (from && FormatOf(from->TEX0.psm()).bitsPerPixel == FormatOf(d.rt->TEX0.psm()).bitsPerPixel) {
                const int32_t moved = static_cast<int32_t>(from->endBlock) + static_cast<int32_t>(rtBase) -
                                      static_cast<int32_t>(GIFRegTEX0{source->fromTargetTEX0}.tbp0());
                uint32_t e = static_cast<uint32_t>(moved < 0 ? moved + GSTextureCache::kBlockCount : moved);
                if (e < rtBase) e += GSTextureCache::kBlockCount;
                end = std::max(e, rtEnd);
            }
            lastChannelShuffleTBP = source->TEX0.tbp0();
            lastChannelShuffleEndBlock = end;
        }
    }
    return DrawExit::Continue;
}
