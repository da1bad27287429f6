// The draw's fourth phase: missing mip levels reloaded, sprite strips collapsed, both targets brought to the
// width, format and size the draw needs with what it will hold valid recorded, a clear taken as deferred
// device clears, and pending local-memory writes uploaded into the targets.

#include <algorithm>
#include <cmath>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

using namespace gs_hw;

namespace {

// Brings the draw's targets into the state it will run against. PrepareTargets drives the rest in
// a fixed order: layout is adopted first, since end blocks and overlaps follow from it, then sizes
// and valid areas are settled, then a target that is also the texture is split from it, and last
// come clears and uploads into the final textures. The steps share the DrawState, whose preserve
// flags and containing targets are set on the way and used by later steps and after the draw.
// Either target may be null throughout.
const GSPixelFormatInfo& FormatOf(uint32_t psm) {
    return GSPixelFormatTable[psm & 63];
}

}  // namespace

// The blend reads the destination unless it is Cs with A = B or a zero factor, or Cs x 0x80 / 0x80 in full.
bool GSRendererHW::BlendReadsFrame() {
    if (!BlendingVisible()) return false;
    const GIFRegALPHA a = currentContext->ALPHA;
    // The blend is ((A - B) * C >> 7) + D. With A = B or a fixed factor of zero the product
    // vanishes, and D as source leaves Cs alone.
    const bool sourceOnly = a.d() == kBlendSource && (a.a() == a.b() || (a.c() == kBlendFix && a.fix() == 0));
    // With B = D the two cancel at a factor of 0x80: for Cs 200 and B = D = 50, (150 * 128 >> 7) +
    // 50 gives 200 again, whatever the destination holds.
    const bool sourceInFull = a.a() == kBlendSource && a.b() == a.d() && a.c() == kBlendFix && a.fix() == 0x80;
    return !sourceOnly && !sourceInFull;
}

// A target takes the draw's TBW and PSM (its base kept, the fields above PSM cleared).
void GSRendererHW::AdoptDrawWidths(DrawState& d) {
    GSTextureCache& cache = *ActiveTextureCache;
    GSTextureCache::Target* rt = d.rt;
    GSTextureCache::Target* ds = d.ds;
    const GSSize page = FormatOf(cachedFRAME.psm()).pageSize;
    // A one-page draw of TBW 1 leaves the target's layout alone.
    const auto onePage = [&](GIFRegTEX0 lookup) {
        // TBW 1 says little about a draw that stays within one page, and adopting it would narrow
        // a wide target's layout for the contents outside that page.
        return lookup.tbw() == 1 && renderRect.right <= page.width && renderRect.bottom <= page.height &&
               d.scalingClass != 1;
    };
    const auto adopt = [](GSTextureCache::Target& t, GIFRegTEX0 lookup) {
        t.TEX0.raw = (t.TEX0.raw & 0x3FFF) | (lookup.raw & (uint64_t{0xFFF} << 14));
        // The end block depends on base, width and format, and overlap checks rely on it, so it is
        // renewed with each change of them.
        t.RecomputeEndBlock();
    };
    const auto clampToWidth = [](GSTextureCache::Target& t) {
        GSRect v = t.validRect;
        // TBW counts 64 pixels: with TBW 8 a valid area reaching to 640 is cut at 512, as columns
        // past the width have no place of their own in memory. A TBW of zero is taken as 1.
        v.right = std::min(v.right, static_cast<int32_t>(std::max<uint32_t>(1, t.TEX0.tbw())) * 64);
        t.ClampValidRect(v);
    };
    bool colourWidthChanged = false;
    if (rt) {
        const GIFRegTEX0 lookup = d.colourLookupTEX0;
        const uint32_t fbmsk = cachedFRAME.fbmsk();
        // A clear in the target's own format whose blend does not read the frame leaves the layout
        // as it is.
        if (d.clearKind == 0 || BlendReadsFrame() || lookup.psm() != rt->TEX0.psm()) {
            // True when the mask protects just the colour bits and the target holds valid RGB, as
            // with fbmsk 0x00FFFFFF on a 32-bit format. The kept colour is laid out for the old
            // width and format, so neither is changed.
            const bool colourMaskedOnly = (fbmsk & d.fmsk) == (d.fmsk & 0x00FFFFFF) && rt->validRGB;
            colourWidthChanged = lookup.tbw() != rt->TEX0.tbw() && !colourMaskedOnly;
            // Masked alpha bits stay where the old width put them, so after a width change they no
            // longer count as valid. The two halves are tracked apart: a mask of 0xF0000000 gives
            // up the high half only, and a single masked bit is enough to give up its half.
            if (colourWidthChanged && !cachedZBUF.zmsk() && (fbmsk >> 24) != 0) {
                if (fbmsk & 0x0F000000) rt->validAlphaLow = 0;
                if (fbmsk & 0xF0000000) rt->validAlphaHigh = 0;
            }
            if ((colourWidthChanged || (lookup.psm() != rt->TEX0.psm() && !colourMaskedOnly)) && !onePage(lookup))
                adopt(*rt, lookup);
            if (colourWidthChanged) clampToWidth(*rt);
        }
    }
    if (ds) {
        const GIFRegTEX0 lookup = d.depthLookupTEX0;
        // The colour target has been handled by now, so this compares with its new width. A clear
        // changes the depth layout only if the format differs or the two widths do.
        if ((d.clearKind == 0 || lookup.psm() != ds->TEX0.psm() || (rt && rt->TEX0.tbw() != ds->TEX0.tbw())) &&
            (lookup.tbw() != ds->TEX0.tbw() || lookup.psm() != ds->TEX0.psm()) && !onePage(lookup))
            adopt(*ds, lookup);
        if (colourWidthChanged) clampToWidth(*ds);
    }
    // Absorbing comes last because it needs the final width, format and end block of both targets.
    if (rt) cache.AbsorbOverlappingTargets(*rt, d.source);
    if (ds) cache.AbsorbOverlappingTargets(*ds, d.source);
}

// During a channel shuffle the colour target takes the width the shuffle reads with, the depth target the
// wider of its own and the lookup's.
void GSRendererHW::AdoptChannelShuffleWidths(DrawState& d) {
    const GSTextureCache::Source* source = d.source;
    if (GSTextureCache::Target* rt = d.rt) {
        const GIFRegTEX0 lookup = d.colourLookupTEX0;
        const GSTextureCache::Target* from = source ? source->fromTargetPtr : nullptr;
        // The wider of the two widths is the default. When they differ, or the target's is 1, and
        // the draw has no page offset, samples a target and does not really blend, the source
        // decides. With widths 1 and 10 and a 32-bit source target of TBW 8, the result is 8; with
        // a 16-bit one it is 10.
        uint32_t tbw = std::max<uint32_t>(rt->TEX0.tbw(), lookup.tbw());
        if ((lookup.tbw() != rt->TEX0.tbw() || rt->TEX0.tbw() == 1) && !pageOffsetUsed && from &&
            (!BlendingVisible() || DrawIsOpaque() || BlendYieldsZero(currentContext->ALPHA)))
            tbw = from->is32BitFormat ? from->TEX0.tbw() : lookup.tbw();
        // Only TBW and PSM are replaced, so the base and the other fields survive, unlike in
        // AdoptDrawWidths.
        SetField<14, 6>(rt->TEX0, tbw);
        SetField<20, 6>(rt->TEX0, lookup.psm());
        rt->RecomputeEndBlock();
    }
    if (GSTextureCache::Target* ds = d.ds) {
        SetField<14, 6>(ds->TEX0, std::max<uint32_t>(ds->TEX0.tbw(), d.depthLookupTEX0.tbw()));
        SetField<20, 6>(ds->TEX0, d.depthLookupTEX0.psm());
        ds->RecomputeEndBlock();
    }
}

// A target grown downwards over an older one of its list that it contains takes that one's contents into the
// grown rows.
GSTextureCache::Target* GSRendererHW::CopyContainingTarget(GSTextureCache::Target& target, int32_t type, uint32_t psm,
                                                           int32_t oldTextureHeight) {
    // Returns the target it copied from, so that PrepareTargets can set the matching preserve flag
    // and FinishDraw can drop that target after the draw. Null means that nothing was copied and
    // nothing is to be dropped.
    GSTextureCache::Target* c = ActiveTextureCache->FindContainingTarget(target, type, psm);
    if (!c || c == &target || !c->texture || !GSPsmBitsOverlap(c->TEX0.psm(), target.TEX0.psm())) return nullptr;
    const int32_t w = std::min(c->texture->width, target.texture->width);
    // Only the added rows are filled, and no more than the other texture has. Grown from 448 to
    // 896 with a container of 512 rows, the target takes 448 rows, placed at row 448. All heights
    // here are in texture pixels, with the scale included.
    const int32_t h = std::min(target.texture->height - oldTextureHeight, c->texture->height);
    if (w <= 0 || h <= 0) return nullptr;
    ActiveGSDevice->CopyTextureRect(c->texture, target.texture, {0, 0, w, h}, 0,
                                    static_cast<uint32_t>(oldTextureHeight));
    return c;
}

// A draw that reads its own render target in a format of another pixel size reads it stretched to that format's
// height: twice as tall from a 32-bit target, half as tall otherwise. A texture of 16 bits or more keeps the
// stretched copy for itself and gives the target its texture back.
void GSRendererHW::ReinterpretSampledTarget(DrawState& d) {
    GSTextureCache::Source* s = d.source;
    GSTextureCache::Target* rt = d.rt;
    // Only a source that still uses the target's very texture needs this; one with a copy of its
    // own is left alone, and so are shuffles.
    if (!s || !rt || shufflePattern.kind != 0 || channelShuffle || s->fromTargetPtr != rt || !s->targetDirect ||
        s->texture != rt->texture)
        return;
    const uint32_t copiedBits = FormatOf(GIFRegTEX0{s->fromTargetTEX0}.psm()).bitsPerPixel;
    const uint32_t readBits = FormatOf(cachedTEX0.psm()).bitsPerPixel;
    if (copiedBits == readBits) return;
    GSTextureCache& cache = *ActiveTextureCache;
    GSTexture* const old = rt->texture;
    const GSSize oldSize = rt->unscaledSize;
    // A 32-bit target of 640x448 becomes 640x896, since a 16-bit pixel takes half the memory; a
    // 16-bit one of 448 rows becomes 224. The lower bound of 1 keeps a one-row target from
    // vanishing.
    const int32_t height =
        FormatOf(rt->TEX0.psm()).bitsPerPixel == 32 ? oldSize.height * 2 : std::max(1, oldSize.height / 2);
    const bool exchange = readBits >= 16;
    const GSRect all{0, 0, GSScaledExtent(oldSize.width, rt->scale), GSScaledExtent(height, rt->scale)};
    // If the resize fails, target and source stay as they were. Below 16 bits the target itself
    // keeps the new texture, and the end of PrepareTargets points a sharing source at it.
    if (!cache.ResizeTexture(*rt, oldSize.width, height, !exchange, true, all, exchange)) return;
    if (!exchange) return;
    GSTexture* const stretched = rt->texture;
    const GSSize newSize = rt->unscaledSize;
    // The target gets back its old texture and size together, because they must match each other.
    // From here the stretched texture belongs to the source alone.
    rt->texture = old;
    rt->unscaledSize = oldSize;
    s->texture = stretched;
    s->unscaledSize = newSize;
    SetField<20, 6>(s->TEX0, cachedTEX0.psm());
    // With both flags cleared the source no longer follows the target; otherwise the last step of
    // PrepareTargets would set its texture back to the target's.
    s->targetDirect = 0;
    s->sharedTexture = 0;
}

// Expects the lookups in d to be done and returns Continue on every path. The targets stay the
// same objects throughout, but their textures may be replaced by a resize, so a texture pointer
// taken early can go stale.
GSRendererHW::DrawExit GSRendererHW::PrepareTargets(DrawState& d) {
    GSTextureCache& cache = *ActiveTextureCache;
    const GSDrawEnvironment& e = *currentEnv;
    GSVertexTrace& t = vertexTrace;
    GSTextureCache::Source* source = d.source;
    GSTextureCache::Target* rt = d.rt;
    GSTextureCache::Target* ds = d.ds;

    // 1. Mip levels of a hardware-mipmapped source.
    if (source && UsesMipmapSampling() && ActiveGSOptions.HardwareMipmapping && !source->hashCacheEntry &&
        !FormatOf(d.sourceTEX0.psm()).isDepth) {
        // The base level is skipped, as only the levels after it are reloaded. Each pass starts
        // from the unshifted clamp, so the shift by n does not add up from level to level.
        for (int32_t level = lodMin + 1; level <= lodMax; ++level) {
            const GIFRegTEX0 tex0 = MipLevelTex0(level);
            GIFRegCLAMP clamp = d.sourceCLAMP;
            const int32_t n = level - lodMin;
            // The clamp region shrinks with the level: a MAXU of 255 becomes 63 two levels down.
            SetField<4, 10>(clamp, clamp.minu() >> n);
            SetField<14, 10>(clamp, clamp.maxu() >> n);
            SetField<24, 10>(clamp, clamp.minv() >> n);
            SetField<34, 10>(clamp, clamp.maxv() >> n);
            const GSTextureBounds b = TextureSampleBounds(tex0, clamp, (t.filter & GSVertexTrace::kFilterLinear) != 0, true);
            source->ReloadMipLevel(tex0, {b.rect[0], b.rect[1], b.rect[2], b.rect[3]}, n);
        }
    }

    // 2. A sprite strip over the displayed frame becomes one sprite.
    GSVertexBuffer& vb = *currentVertexBuffer;
    GSIndexBuffer& ib = *currentIndexBuffer;
    // Alike are the attributes the one sprite takes from the first ones: colour, Z, fog and, with STQ
    // coordinates, Q. Positions and texture coordinates differ along a strip.
    const uint32_t alike = kEqualColour | kEqualDepth | kEqualFog | (e.PRIM.tme() && !e.PRIM.fst() ? kEqualQ : 0);
    // A sprite takes two indices, so more than two mean at least two sprites to join. Without
    // texturing there are no coordinates that must run on from one sprite to the next, so the
    // strip check is left out.
    if (shufflePattern.kind == 0 && !channelShuffle && t.primClass == kClassSprite && gapCoverage == 3 && ib.count > 2 &&
        (t.equalFlags & alike) == alike && (!e.PRIM.tme() || IsSpriteStrip())) {
        const GSRect display = displayCircuits.CircuitFramebufferRect(-1);
        const GSRect& r = renderRect;
        // Only the sizes are compared, with one pixel of slack: 640x447 still matches a display of
        // 640x448.
        if (std::abs((r.right - r.left) - (display.right - display.left)) <= 1 &&
            std::abs((r.bottom - r.top) - (display.bottom - display.top)) <= 1) {
            GSVertexGuest& first = vb.vertices[ib.indices[0]];
            GSVertexGuest& second = vb.vertices[ib.indices[1]];
            const GSVertexGuest& last = vb.vertices[ib.indices[ib.count - 1]];
            // The new sprite is built in copies, because the slots it is written to may hold the
            // very vertices it is built from.
            GSVertexGuest a = first, b = second;
            // A sprite takes colour, Z and fog from its second vertex, so the first is given the
            // same values. The far corner then comes from the last vertex: strips from 0 to 32 up
            // to 608 to 640 become one sprite from 0 to 640. ST and Q move together, as the
            // texture coordinate is their quotient.
            a.RGBAQ = second.RGBAQ;
            a.XYZ.Z = second.XYZ.Z;
            a.FOG = second.FOG;
            b.XYZ.X = last.XYZ.X, b.XYZ.Y = last.XYZ.Y;
            b.ST = last.ST;
            b.RGBAQ.Q = last.RGBAQ.Q;
            b.UV = last.UV;
            vb.vertices[0] = a, vb.vertices[1] = b;
            ib.indices[0] = 0, ib.indices[1] = 1;
            // Vertex and index counts shrink together, so nothing of the old strip is drawn after
            // the joined sprite.
            vb.head = vb.tail = vb.next = 2;
            ib.count = 2;
            t.equalFlags = kEqualAll;
        }
    }

    // 3. Target bookkeeping before the draw.
    const bool normalDraw = d.clearKind == 0 && shufflePattern.kind == 0 && !channelShuffle;
    // A 16-bit shuffle names a 16-bit frame format but works on the halves of 32-bit pixels, so
    // its target still counts as 32-bit.
    if (rt) rt->is32BitFormat = shufflePattern.kind != 0 || FormatOf(cachedFRAME.psm()).colorClass != kClass16;
    if (ds) ds->is32BitFormat = FormatOf(cachedZBUF.psm()).colorClass != kClass16;
    // A 16-bit shuffle keeps the target's layout, and so does a draw with a page offset that is
    // not a channel shuffle: its own width and format need not describe the whole target.
    if (shufflePattern.kind == 0 && !channelShuffle && !pageOffsetUsed) {
        AdoptDrawWidths(d);
    } else if (shufflePattern.kind == 0 && channelShuffle) {
        AdoptChannelShuffleWidths(d);
    }
    // This must follow the adoption, as the channels are noted in the format the target has now.
    if (rt) rt->NoteWrittenChannels(rt->TEX0.psm(), shufflePattern.kind != 0 ? Fbmsk16Pair() : d.fm);
    if (ds) ds->NoteWrittenChannels(cachedZBUF.psm(), d.zm);

    if (cachedTEST.date() && cachedTEST.datm()) {
        // Destination alpha read through the stencil: both targets at one size, their rectangles as they are.
        if (rt && ds) {
            // Each axis takes the larger of the two: 640x448 and 512x512 both become 640x512.
            const int32_t w = std::max(rt->unscaledSize.width, ds->unscaledSize.width);
            const int32_t h = std::max(rt->unscaledSize.height, ds->unscaledSize.height);
            for (GSTextureCache::Target* target : {rt, ds})
                if (target->unscaledSize.width != w || target->unscaledSize.height != h)
                    cache.ResizeTexture(*target, w, h, true, false, {}, false);
        }
        // The draw still writes its pixels: its rectangle joins what the targets hold, or the write-back would
        // leave local memory without them.
        if (rt) {
            rt->SetOrMergeValidRect(renderRect, true);
            rt->ExtendDrawnRect(renderRect, true);
        }
        // With the scratch in use the depth lies at the colour's position, so this rectangle would
        // be the wrong one; FinishDraw books the moved one.
        if (ds && !cachedZBUF.zmsk() && !temporaryDepth) {
            ds->SetOrMergeValidRect(renderRect, true);
            ds->ExtendDrawnRect(renderRect, true);
        }
    } else {
        // The size both targets are brought to, and the rectangle the draw books.
        GSSize required = d.knownSize;
        GSRect bookkeeping = renderRect;
        if (shufflePattern.kind != 0 && (rt || ds)) {
            // A 16-bit shuffle's rectangle is in 16-bit pixels: in 32-bit ones it is half as tall, or half as
            // wide, or the source target's valid area.
            const int32_t width = std::max<int32_t>(1, (rt ? rt : ds)->TEX0.tbw()) * 64;
            if (!source || shufflePattern.keepTextureCoords) {
                // What runs past the target's width is counted as further rows: a rectangle of
                // 1280x224 on a width of 640 is booked as 640x448.
                if (width > 64 && bookkeeping.right > width) {
                    bookkeeping.bottom = static_cast<int32_t>(static_cast<float>(bookkeeping.right) / width * bookkeeping.bottom);
                    bookkeeping.right = width;
                }
            } else {
                const GSRect vr = source->validRectFromTarget;
                const GSSize k = d.knownSize;
                const bool sameWidth = rt && cachedFRAME.fbw() == rt->TEX0.tbw();
                // The known size is halved when the source's valid area falls short of it on an
                // axis where the vertices reach it exactly. For 640x448 and a valid area of
                // 512x448 with differing widths, that gives 320x448; with 640x224 it gives
                // 640x224.
                if (vr.right < k.width && static_cast<int32_t>(vertexTrace.maxXyzf[0]) == k.width)
                    required = vr.bottom < k.height || sameWidth ? GSSize{k.width, k.height / 2} : GSSize{k.width / 2, k.height};
                else if (vr.bottom < k.height && static_cast<int32_t>(vertexTrace.maxXyzf[1]) == k.height)
                    required = {k.width, k.height / 2};
                // Short in both directions, the source's area itself is booked; short in width
                // only, x is halved; in the remaining cases y is, so {0, 0, 640, 448} on an equal
                // width becomes {0, 0, 640, 224}.
                if (vr.right < bookkeeping.right && !sameWidth && vr.bottom < bookkeeping.bottom) {
                    bookkeeping = vr;
                } else if (vr.right < bookkeeping.right && !sameWidth) {
                    bookkeeping.left /= 2, bookkeeping.right /= 2;
                } else {
                    bookkeeping.top /= 2, bookkeeping.bottom /= 2;
                }
            }
        }
        const int32_t colourWidth = rt ? rt->unscaledSize.width : 0, colourHeight = rt ? rt->unscaledSize.height : 0;
        // With the scratch depth texture standing in for the depth target, its own size counts.
        GSTexture* scratch = ds && temporaryDepth ? cache.DrawScratchTexture() : nullptr;
        // Scratch sizes are in texture pixels and are divided by the scale: 1280 at scale 2 counts
        // as 640.
        const int32_t depthWidth = !ds ? 0 : scratch ? static_cast<int32_t>(scratch->width / ds->scale) : ds->unscaledSize.width;
        const int32_t depthHeight = !ds ? 0 : scratch ? static_cast<int32_t>(scratch->height / ds->scale) : ds->unscaledSize.height;
        // Colour and depth are used together, so both go to one size, the largest on each axis up
        // to 2048. A required 640x448 with a colour target of 640x512 and depth of 512x448 gives
        // 640x512.
        const int32_t w2 = std::min(2048, std::max({required.width, colourWidth, depthWidth}));
        const int32_t h2 = std::min(2048, std::max({required.height, colourHeight, depthHeight}));
        const GSSize display = displayCircuits.Resolution();
        const bool withinDisplay = renderRect.bottom <= 2 * display.height;
        if (rt) {
            const bool grew = w2 > rt->unscaledSize.width || h2 > rt->unscaledSize.height;
            // The old values are taken before the resize, as the check for a containing target
            // below needs to know what changed.
            const GSSize old = rt->unscaledSize;
            const bool validBefore = GSRectIsProper(rt->validRect);
            const uint32_t endBefore = rt->endBlock;
            const int32_t textureHeightBefore = rt->texture->height;
            if (grew) {
                cache.ResizeTexture(*rt, w2, h2, true, false, {}, false);
                if (shufflePattern.kind == 0 && !channelShuffle && GSRectIsProper(rt->drawnRect) && h2 > old.height &&
                    (d.preserveRgb || d.preserveAlpha) && GSRectIsProper(rt->validRect)) {
                    // The rows below the valid area are marked dirty, so that the upload step can
                    // fill them from local memory. For a valid bottom of 448 and a new height of
                    // 512 these are rows 448 to 512. Bits 0 to 2 stand for RGB and bit 3 for
                    // alpha, which is added only if the draw must keep it.
                    rt->AddDirtyRegion({rt->validRect.left, rt->validRect.bottom, rt->validRect.right, h2}, rt->TEX0.psm(),
                                       rt->TEX0.tbw(), 7u | (d.preserveAlpha ? 8u : 0u), true);
                    cache.KnownTargetSize(rt->TEX0.tbp0(), rt->TEX0.tbw(), rt->TEX0.psm(), 0, h2, true);
                }
            }
            // A clear of whole pages across the frame from its top that leaves at most a page of the valid
            // area below it: what lies below is given up.
            const GSRect& r = renderRect;
            const bool fullPageClear = d.clearKind != 0 && GSLocalMemory::RectPageAligned(cachedFRAME.psm(), r) &&
                                       r.left == 0 && r.top == 0 && r.right == static_cast<int32_t>(cachedFRAME.fbw()) * 64 &&
                                       !d.preserveRgb && !NextDrawIsNextPage();
            // Normally the valid area is only held within the texture. With 32-line pages and 448
            // valid rows, a full-page clear of 416 rows cuts it to the clear, while one of 384
            // leaves it alone.
            GSRect clampTo{0, 0, rt->unscaledSize.width, rt->unscaledSize.height};
            if (fullPageClear && shufflePattern.kind == 0 && !channelShuffle &&
                r.bottom - r.top + FormatOf(cachedFRAME.psm()).pageSize.height >= rt->validRect.bottom - rt->validRect.top)
                clampTo = r;
            rt->ClampValidRect(clampTo);
            rt->ClampDrawnRect(clampTo);
            // True when the frame mask covers each bit of the format, or when the alpha test never
            // passes and its fail mode keeps the colour. The rectangle is then passed without
            // merging.
            const bool writesNothing = (d.fmsk & ~cachedFRAME.fbmsk()) == 0 ||
                                       (cachedTEST.ate() && cachedTEST.atst() == kAtstNever &&
                                        (cachedTEST.afail() == kAfailKeep || cachedTEST.afail() == kAfailZbOnly));
            const bool merges = normalDraw || (d.clearKind != 0 && vertexTrace.minRgba[3] > 0) ||
                                (shufflePattern.kind != 0 && (!source || source->fromTargetPtr != rt));
            GSRect booked = bookkeeping;
            // A clear or shuffle cannot make more valid than its source target holds, nor more
            // than the texture has room for.
            if (merges && !normalDraw) {
                if (source && source->fromTargetPtr) booked = GSRectClampedInto(booked, source->fromTargetPtr->validRect);
                booked = GSRectClampedInto(booked, {0, 0, w2, h2});
            }
            if (writesNothing) {
                rt->SetOrMergeValidRect(booked, false);
                rt->ExtendDrawnRect(booked, false);
            } else {
                const bool merge = merges || (withinDisplay && shufflePattern.kind == 0);
                rt->SetOrMergeValidRect(booked, merge);
                rt->ExtendDrawnRect(booked, merge);
            }
            if (grew && ActiveGSOptions.TargetInsideLookupLevel != 0) cache.AbsorbOverlappingTargets(*rt, source);
            // More rows matter here only if they also moved the end block, as only then does the
            // target reach over memory that another one may hold.
            if (validBefore && h2 > old.height && rt->endBlock != endBefore) {
                d.containingColour =
                    CopyContainingTarget(*rt, GSTextureCache::kColorTarget, cachedFRAME.psm(), textureHeightBefore);
                // The copied rows must survive, so the clear step below is told to preserve
                // colour.
                if (d.containingColour) d.preserveRgb = true;
            }
        }
        if (ds) {
            const bool validBefore = GSRectIsProper(ds->validRect);
            const uint32_t endBefore = ds->endBlock;
            const int32_t heightBefore = ds->unscaledSize.height, textureHeightBefore = ds->texture->height;
            if (w2 > ds->unscaledSize.width || h2 > ds->unscaledSize.height) cache.ResizeTexture(*ds, w2, h2, true, false, {}, false);
            // The scratch stands in for the depth target and has to match the common size. Its
            // contents are copied into the larger texture before it is released; if the allocation
            // fails, the old one stays in place.
            if (scratch && (depthWidth != w2 || depthHeight != h2)) {
                GSTexture* larger = ActiveGSDevice->ObtainDepthStencil(static_cast<int32_t>(std::ceil(w2 * ds->scale)),
                                                                       static_cast<int32_t>(std::ceil(h2 * ds->scale)), false, false);
                if (larger) {
                    ActiveGSDevice->StretchCopyConvertingWhole(scratch, larger, false, 32, 32);
                    cache.ReleaseDrawScratchTexture();
                    cache.SetDrawScratchTexture(larger);
                } else {
                    ConsoleDevWarningf("HW: Temporary depth buffer creation failed.");
                }
            }
            ds->ClampValidRect({0, 0, ds->unscaledSize.width, ds->unscaledSize.height});
            ds->ClampDrawnRect({0, 0, ds->unscaledSize.width, ds->unscaledSize.height});
            const bool merges = !cachedZBUF.zmsk() && (normalDraw || (d.clearKind != 0 && vertexTrace.minXyzf[2] > 0.0f));
            GSRect r = renderRect;
            if (rt && temporaryDepth) {
                const GSSize fpage = FormatOf(cachedFRAME.psm()).pageSize, zpage = FormatOf(cachedZBUF.psm()).pageSize;
                const int32_t fw = std::max<int32_t>(1, rt->TEX0.tbw()), zw = std::max<int32_t>(1, ds->TEX0.tbw());
                const int32_t dx = d.fp % fw * fpage.width - d.zp % fw * zpage.width;
                const int32_t dy = d.fp / fw * fpage.height - d.zp / zw * zpage.height;
                // The scratch is drawn at the colour's page position, so the page offset is taken
                // off before booking. With 64-pixel pages, a width of 10, fp 3 and zp 1, dx is 128
                // and a left edge of 200 is booked at 72.
                r = {r.left - dx, r.top - dy, r.right - dx, r.bottom - dy};
            }
            // A clear merges only if its smallest Z is above zero and it ends within twice the
            // display height; a normal draw needs just the Z mask off.
            const bool merge = merges && (normalDraw || withinDisplay);
            ds->SetOrMergeValidRect(r, merge);
            ds->ExtendDrawnRect(r, merge);
            if (validBefore && h2 > heightBefore && ds->endBlock != endBefore) {
                d.containingDepth =
                    CopyContainingTarget(*ds, GSTextureCache::kDepthTarget, cachedZBUF.psm(), textureHeightBefore);
                if (d.containingDepth) d.preserveDepth = true;
            }
        }
    }
    // Placed after the resizes, so that the stretched height follows from the target's final size.
    ReinterpretSampledTarget(d);

    // 4. A clear taken by the targets as deferred device clears.
    if (!ActiveGSOptions.UserHacks_DisableSafeFeatures && d.clearKind != 0)
        d.targetsCleared = TryTargetClear(rt, ds, d.preserveRgb || d.preserveAlpha, d.preserveDepth);

    // 5. Pending local-memory writes.
    if (rt) {
        const uint32_t alphaMask = cachedFRAME.fbmsk() >> 24;
        // With alpha unmasked, the flag tells whether the draw's alpha can exceed 128: FBA sets
        // bit 7, so a maximum of 1 gives 129 and sets it, while 0 gives 128 and does not. With a
        // mask, it tells whether some alpha bit is still written.
        const bool flag = shufflePattern.kind != 0 ||
                          (alphaMask == 0 ? ((currentContext->FBA.fba() * 128) | static_cast<uint32_t>(AlphaRange().max)) > 128
                                          : (d.fmsk & 0xFF000000 & ~cachedFRAME.fbmsk()) != 0);
        if (rt->lastDrawNumber < drawCounter && shufflePattern.kind == 0 && !channelShuffle) {
            const GSRect b = rt->dirtyRegions.BoundingRect(rt->TEX0.raw, rt->unscaledSize);
            // A target not yet drawn to by this draw is uploaded only if its pending area meets
            // the draw; otherwise the writes stay pending and only its age is reset. Edges that
            // merely touch do not count: a pending bottom of 64 and a draw top of 64 have no row
            // in common.
            if (b.left < renderRect.right && renderRect.left < b.right && b.top < renderRect.bottom &&
                renderRect.top < b.bottom) {
                cache.UploadDirtyRegions(*rt, flag);
            } else {
                rt->age = 0;
            }
        } else {
            cache.UploadDirtyRegions(*rt, flag);
        }
    }
    // Depth is uploaded without an overlap test.
    if (ds) cache.UploadDirtyRegions(*ds, false);
    // The steps above may have replaced the target's texture, and a source that shares it would
    // otherwise sample the old one.
    if (source && source->sharedTexture && source->fromTargetPtr && source->texture != source->fromTargetPtr->texture)
        source->texture = source->fromTargetPtr->texture;
    return DrawExit::Continue;
}
