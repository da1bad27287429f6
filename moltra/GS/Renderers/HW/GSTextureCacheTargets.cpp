// Targets: their creation with the channels they start valid for, the older targets a new one absorbs, the
// small finders, the remembered frame-buffer sizes, the channel and coverage queries, and the colour target
// that takes over a depth buffer at its place.

#include <algorithm>
#include <cmath>
#include <utility>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/Common/GSConvertShaderRules.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

// These bits use the same layout as DirtyRegion::rgba, so they can be tested directly against
// ChannelUnion() and the result of ValidChannels().
constexpr uint32_t kAlphaChannel = 0x8;
constexpr uint32_t kColourChannels = 0x7;
constexpr uint32_t kHeightAgeLimit = 120;        // vsyncs a remembered size outlives its last use
constexpr uint64_t kUploadLogAlphaWindow = 100;  // draws an upload can lie behind and still name the alpha

}  // namespace

// Falls back to 1.0 when the state object is not a GSRenderer, in which case AllocateTarget never
// marks a target as downscaleAllowed.
float GSTextureCache::RendererUpscaleFactor() const {
    auto* renderer = dynamic_cast<GSRenderer*>(&m_state);
    return renderer ? renderer->UpscaleFactor() : 1.0f;
}

// Plans a resize that never shrinks: each side becomes the larger of the requested and the current
// one. A 512x512 target asked for 640x448 gives 640x512, with clear set because the copied 512
// columns leave the rest of the new texture without content. The copy rectangle covers only the
// old extent.
void GSTextureCache::ResizePlan::Update(ResizePlan& plan, const Target& target) {
    const GSSize t = target.unscaledSize;
    plan.clear = t.width < plan.requested.width || t.height < plan.requested.height;
    plan.newSize = {std::max(plan.requested.width, t.width), std::max(plan.requested.height, t.height)};
    plan.newScaledSize = {GSScaledExtent(plan.newSize.width, plan.scale),
                          GSScaledExtent(plan.newSize.height, plan.scale)};
    plan.copyRect = {0, 0, std::ceil(t.width * plan.scale), std::ceil(t.height * plan.scale)};
}

// ---- Creation ------------------------------------------------------------------------------------------

GSTextureCache::Target* GSTextureCache::AllocateTarget(GIFRegTEX0 tex0, int32_t width, int32_t height, float scale,
                                                       int32_t type, bool clear) {
    if (!ActiveGSDevice) return nullptr;
    GSDevice& device = *ActiveGSDevice;
    const bool depth = type == kDepthTarget;
    // A colour target is read by the draws that write it (blending, masks and alpha tests in the shader).
    GSTexture* texture = device.TakeFromPoolOrAllocate(
        depth ? device.DepthStencilUsage() : gs_texture_usage::kRenderTarget | gs_texture_usage::kFeedback,
        GSScaledExtent(width, scale),
        GSScaledExtent(height, scale), 1, depth ? gs_texture_format::kDepthStencil : gs_texture_format::kColor, clear,
        true);
    if (!texture) return nullptr;

    auto* t = new Target();
    t->texture = texture;
    t->TEX0 = tex0;
    t->unscaledSize = {width, height};
    t->scale = scale;
    // The target spans nothing beyond its base block until its valid rectangle grows and the end
    // is recomputed.
    t->endBlock = tex0.tbp0();
    t->type = type;
    t->used = !depth;
    // Marks a target made at native scale while the renderer itself upscales.
    t->downscaleAllowed = scale == 1.0f && RendererUpscaleFactor() > 1.0f;
    if ((tex0.psm() & 0xF) == 1) t->alphaMax = t->alphaMin = 128;  // C_24 and Z_24 read alpha as 0x80
    t->is32BitFormat |= GSFormatOf(tex0.psm()).transferBitsPerPixel != 16;
    // Each texture held by a target is counted here, so code that swaps the texture has to adjust
    // the count as ResizeAndClean does.
    targetMemoryUsage += CountedBytes(texture);
    targetLists[type].InsertFrontGrowing(t);
    return t;
}

// Allocates a cleared target, lets PreloadTarget fill or queue its content, then derives which
// channels start valid from what the draw writes and what uploads are pending. Stamping and
// absorbing come last because both read the state built up here. Null is returned for an empty
// size or a failed allocation.
GSTextureCache::Target* GSTextureCache::CreateTargetForRect(GIFRegTEX0 tex0, GSSize size, GSSize validHint, float scale,
                                                            int32_t type, bool used, uint32_t frameMask,
                                                            bool forDisplay, bool preload, bool preserveTarget,
                                                            const GSRect& drawRect, Source* source) {
    if (size.width <= 0 || size.height <= 0) return nullptr;
    Target* t = AllocateTarget(tex0, size.width, size.height, scale, type, true);
    if (!t) return nullptr;
    const bool cleared = PreloadTarget(tex0, size, validHint, forDisplay, preload, preserveTarget, drawRect, t, source);
    t->used |= used;
    t->createdForDisplay = forDisplay;

    const uint32_t psm = tex0.psm();
    const GSPixelFormatInfo& f = GSFormatOf(psm);
    if (!forDisplay) {
        // Set bits in frameMask are protected from the draw. With all 32 bits stored and a mask of
        // 0x0F000000, written is 0xF0FFFFFF: colour and the high alpha half become valid, the low
        // half does not.
        const uint32_t written = f.storedBitsMask & ~frameMask;
        t->validRGB |= f.isDepth || (written & 0x00FFFFFF) || (t->dirtyRegions.ChannelUnion() & kColourChannels);
        // A target of the other type at the same base that holds no valid colour now shares its
        // memory with this one. The mark lets DirtyCoversTarget settle for its drawn rectangle.
        if (Target* other = OtherListTargetAt(type, tex0.tbp0(), psm); other && !other->validRGB && t->validRGB)
            other->depthAliased = 1;

        const uint32_t tb = f.transferBitsPerPixel;
        if ((written & 0xFF000000) && tb != 24) {
            t->validAlphaHigh |= (written & 0xF0000000) != 0;
            t->validAlphaLow |= (written & 0x0F000000) != 0;
            // A 16-bit pixel has a single alpha bit, so the two halves cannot differ and the low
            // one follows the high one.
            if (tb == 16) t->validAlphaLow = t->validAlphaHigh;
        } else if ((t->dirtyRegions.ChannelUnion() & kAlphaChannel) && tb != 24) {
            // Here the draw writes no alpha, but a pending upload carries some. After a preload
            // that did not clear, only the upload log can tell which half that was.
            if (preload && !cleared) {
                // The newest upload of this buffer tells which alpha halves local memory holds.
                const uint32_t targetEnd =
                    GSLocalMemory::RectEndBlockUnwrapped(tex0.tbp0(), tex0.tbw(), psm, {0, 0, size.width, size.height});
                const std::vector<GSUploadRecord>& log = m_state.uploads;
                // Walks from the newest record back, so the latest matching upload decides and
                // older ones are ignored.
                for (size_t i = log.size(); i-- > 0;) {
                    const GSUploadRecord& r = log[i];
                    const GIFRegBITBLTBUF b = r.bitbltbuf;
                    // Rows line up when the buffer widths agree. A different width is accepted
                    // only if the upload fills its own buffer width exactly, such as dbw 8 with a
                    // right edge of 512, and reaches at least the target's last block.
                    const bool sameRows =
                        b.dbw() == tex0.tbw() ||
                        (GSLocalMemory::RectEndBlockUnwrapped(b.dbp(), b.dbw(), b.dpsm(), r.rect) >= targetEnd &&
                         static_cast<int32_t>(b.dbw()) * 64 == r.rect.right);
                    if (b.dbp() == tex0.tbp0() && GSPsmBitsCompatible(b.dpsm(), psm) && sameRows) {
                        // A P_4HL upload brings only the low half and a P_4HH upload only the high
                        // half; other formats that match here count for both.
                        t->validAlphaHigh |= b.dpsm() != psm::P_4HL;
                        t->validAlphaLow |= b.dpsm() != psm::P_4HH;
                        break;
                    }
                    // At draw 1000 a record from draw 900 lets the search go on, and one from 899
                    // ends it. Adding the window to the record, rather than subtracting it from
                    // the counter, avoids unsigned wrap during the first draws.
                    if (r.drawNumber + kUploadLogAlphaWindow < GSState::drawCounter) break;
                }
            } else {
                // Without a preload, or after a clear, there is no finer information to look up,
                // so both halves count as valid.
                t->validAlphaLow = t->validAlphaHigh = 1;
            }
        }
        // Must follow the channel tests above, which read the pending regions, and precede
        // StampNewTarget, which treats a target without regions as empty.
        if (cleared) t->dirtyRegions.clear();
    }

    // The stamp has to come first, since absorbing compares draw numbers to decide whose pixels
    // win.
    StampNewTarget(*t);
    AbsorbOverlappingTargets(*t, source);
    return t;
}

// Gives the target the current draw number, or one more when it has pending uploads, is a depth
// target or has no alpha channel.
void GSTextureCache::StampNewTarget(Target& t) {
    t.readbackDrawCounter = 0;
    t.lastDrawNumber = GSState::drawCounter;
    // A target without pending uploads holds nothing yet: its alpha may as well be in the corrected form.
    if (t.dirtyRegions.empty() && !GSFormatOf(t.TEX0.psm()).isDepth && (GSPsmChannelMask(t.TEX0.psm()) & kAlphaChannel))
        t.rtaCorrected = 1;
    else
        t.lastDrawNumber += 1;
}

// Removes targets of the same type whose blocks lie wholly within T, first copying their pixels
// into T when they are newer. T must already be in the list and is skipped there. A source that
// samples an absorbed target can be passed in to keep its texture.
void GSTextureCache::AbsorbOverlappingTargets(Target& T, Source* source) {
    if (ActiveGSOptions.TargetInsideLookupLevel < 1) return;
    TargetList& list = targetLists[T.type];
    const uint32_t tbw = std::max<uint32_t>(1, T.TEX0.tbw());
    const GSSize page = GSFormatOf(T.TEX0.psm()).pageSize;
    for (uint16_t i = list.First(); i != FastList<Target*>::kEnd;) {
        // Read before the body, because deleting the entry at i would lose the link to the next
        // one.
        const uint16_t next = list.Next(i);
        Target* m = list.Value(i);
        // T's end is read afresh for each candidate, since an absorbed target can extend it.
        if (m == &T || m->TEX0.tbp0() < T.TEX0.tbp0() || m->UnwrappedEndBlock() > T.UnwrappedEndBlock()) {
            i = next;
            continue;
        }
        // A page is 32 blocks. With T at block 0, a width of 10 and m at block 736, m starts 23
        // pages in, at column 3 of row 2. A valid width of 448 with 64-pixel pages then reaches
        // column 10 and fits; 449 would need column 11 and wrap into the next row, so m is left
        // alone.
        const uint32_t pages = (m->TEX0.tbp0() - T.TEX0.tbp0()) / 32;
        const uint32_t column = pages % tbw, row = pages / tbw;
        const uint32_t reach = column + static_cast<uint32_t>((m->validRect.right + page.width - 1) / page.width);
        if ((m->TEX0.tbw() != T.TEX0.tbw() && m->TEX0.tbw() != 1) ||
            GSFormatOf(m->TEX0.psm()).bitsPerPixel != GSFormatOf(T.TEX0.psm()).bitsPerPixel || reach > T.TEX0.tbw()) {
            i = next;
            continue;
        }

        // If m is neither newer nor apart from T, its pixels are treated as superseded: it is
        // deleted below without a copy.
        const bool newer = m->lastDrawNumber > T.lastDrawNumber || !GSRectsMeet(m->validRect, T.validRect);
        if (newer && GSRectIsProper(m->drawnRect) && m->texture && T.texture) {
            // Pending uploads must reach m's texture before the copy, or they would be lost when m
            // is deleted.
            UploadDirtyRegions(*m, false);
            const GSRect moved = GSRectMoved(m->drawnRect, static_cast<int32_t>(column) * page.width,
                                             static_cast<int32_t>(row) * page.height);
            // The source is in normalised coordinates and the destination in T's scaled pixels, so
            // the two targets may have different scales.
            const GSRectF from = GSRectNormalised(m->drawnRect, m->unscaledSize);
            const GSRectF to = GSRectScaled(moved, T.scale);
            GSDevice& device = *ActiveGSDevice;
            if (T.type == kDepthTarget) {
                device.StretchCopyConverting(m->texture, from, T.texture, to, false, 32, 32);
            } else {
                // Only channels that m holds validly are written, which keeps T's own content in
                // the others.
                const bool rgb = m->validRGB;
                device.StretchCopyMasked(m->texture, from, T.texture, to, rgb, rgb, rgb,
                                         m->HasValidAlpha() && (GSPsmChannelMask(m->TEX0.psm()) & kAlphaChannel), 32,
                                         32);
            }
            T.validRGB |= m->validRGB;
            T.validAlphaHigh |= m->validAlphaHigh;
            T.validAlphaLow |= m->validAlphaLow;
            // An empty rectangle is replaced rather than united, so its coordinates cannot stretch
            // the result. The end block and the clamp of drawnRect both depend on this update
            // coming first.
            T.validRect = GSRectIsProper(T.validRect) ? GSRectUnion(T.validRect, moved) : moved;
            T.RecomputeEndBlock();
            T.drawnRect =
                GSRectIsProper(T.drawnRect) ? GSRectUnion(T.drawnRect, moved) : GSRectClampedInto(moved, T.validRect);
        }
        // The source takes the texture over from m and is pointed at T. This has to happen before
        // DeleteTargetAt, which removes the sources of m and destroys it.
        if (source && source->fromTargetPtr == m) {
            source->texture = std::exchange(m->texture, nullptr);
            source->fromTargetPtr = &T;
            source->sharedTexture = 0;
            source->targetDirect = 0;
        }
        DeleteTargetAt(T.type, i);
        i = next;
    }
}

// Sources go first, while the target they refer to still exists; the pointer is read before Erase
// gives up the list entry.
void GSTextureCache::DeleteTargetAt(int32_t type, uint16_t index) {
    Target* t = targetLists[type].Value(index);
    RemoveSourcesOfTarget(t);
    targetLists[type].Erase(index);
    DestroyTarget(t);
}

// Finds the list index for a pointer. A target that is not in its type's list is left untouched.
void GSTextureCache::DeleteTarget(Target* target) {
    TargetList& list = targetLists[target->type];
    for (uint16_t i = list.First(); i != FastList<Target*>::kEnd; i = list.Next(i)) {
        if (list.Value(i) == target) {
            DeleteTargetAt(target->type, i);
            // Leaves at once, since the erased index can no longer be used to walk on.
            return;
        }
    }
}

GSTextureCache::Target* GSTextureCache::OtherListTargetAt(int32_t type, uint32_t bp, uint32_t psm) {
    // Relies on there being two target types, numbered 0 and 1.
    const TargetList& other = targetLists[1 - type];
    const uint32_t bits = GSFormatOf(psm).bitsPerPixel;
    for (uint16_t i = other.First(); i != FastList<Target*>::kEnd; i = other.Next(i)) {
        Target* t = other.Value(i);
        if (t->TEX0.tbp0() == bp && GSFormatOf(t->TEX0.psm()).bitsPerPixel == bits) return t;
    }
    return nullptr;
}

// ---- Finders -------------------------------------------------------------------------------------------

GSTextureCache::Target* GSTextureCache::FindOverlappingTarget(uint32_t start, uint32_t end) {
    for (const TargetList& list : targetLists) {
        for (uint16_t i = list.First(); i != FastList<Target*>::kEnd; i = list.Next(i)) {
            Target* t = list.Value(i);
            const uint32_t tEnd = t->UnwrappedEndBlock();
            uint32_t s = start, e = end;
            // A target may run past the end of memory and continue at block 0. With N blocks, a
            // target from N-100 to N+50 meets a query of 10 to 20 only once that is shifted to
            // N+10 to N+20.
            if (tEnd > kBlockCount && e < t->TEX0.tbp0()) {
                s += kBlockCount;
                e += kBlockCount;
            }
            if (s <= tEnd && t->TEX0.tbp0() <= e) return t;
        }
    }
    return nullptr;
}

GSTextureCache::Target* GSTextureCache::FindOverlappingTargetForRect(uint32_t bp, uint32_t bw, uint32_t psm,
                                                                     const GSRect& rect) {
    return FindOverlappingTarget(bp, GSLocalMemory::RectEndBlockUnwrapped(bp, bw, psm, rect));
}

// The argument is the outer one: the result is another target that lies entirely within its block
// range, with the same buffer width and compatible bits.
GSTextureCache::Target* GSTextureCache::FindContainingTarget(const Target& target, int32_t type, uint32_t psm) {
    const TargetList& list = targetLists[type];
    for (uint16_t i = list.First(); i != FastList<Target*>::kEnd; i = list.Next(i)) {
        Target* t = list.Value(i);
        if (t != &target && t->TEX0.tbw() == target.TEX0.tbw() && t->TEX0.tbp0() >= target.TEX0.tbp0() &&
            t->UnwrappedEndBlock() <= target.UnwrappedEndBlock() && GSPsmBitsCompatible(t->TEX0.psm(), psm))
            return t;
    }
    return nullptr;
}

// Finds a target that starts at bp or, with inside lookup on, has bp at the start of one of its
// lower page rows. The result may therefore have a different base than bp. A width of 0 counts as
// 1, and the target must end at or after minimumEnd, the only check made on its far end.
GSTextureCache::Target* GSTextureCache::FindTargetByBase(uint32_t bp, uint32_t bw, int32_t type, uint32_t minimumEnd) {
    TargetList& list = targetLists[type];
    const bool inside = ActiveGSOptions.TargetInsideLookupLevel >= 1;
    for (uint16_t i = list.First(); i != FastList<Target*>::kEnd; i = list.Next(i)) {
        Target* t = list.Value(i);
        const uint32_t tbp = t->TEX0.tbp0(), tbw = std::max<uint32_t>(1, t->TEX0.tbw());
        if (tbw != std::max<uint32_t>(1, bw) || t->UnwrappedEndBlock() < minimumEnd) continue;
        // With a base of 0 and a width of 10, bp 640 is 20 pages on and starts row 2, so it
        // matches; bp 672 is 21 pages on, in the middle of a row, and does not.
        const bool rowsBelow = inside && bp % 32 == 0 && bp > tbp && ((bp - tbp) / 32) % tbw == 0;
        if (tbp == bp || rowsBelow) {
            // Keeps recently requested targets early in the list, which also makes them win over
            // later matches next time.
            list.MoveToFront(i);
            return t;
        }
    }
    return nullptr;
}

GSTextureCache::Target* GSTextureCache::FindTargetForBasePointer(uint32_t bp, uint32_t psm) {
    const TargetList& list = targetLists[GSFormatOf(psm).isDepth ? kDepthTarget : kColorTarget];
    const bool inside = ActiveGSOptions.TargetInsideLookupLevel >= 1;
    for (uint16_t i = list.First(); i != FastList<Target*>::kEnd; i = list.Next(i)) {
        Target* t = list.Value(i);
        // A 24-bit target with drawn alpha is read as its 32-bit format.
        const uint32_t tpsm = t->HasValidAlpha() ? t->TEX0.psm() & ~1u : t->TEX0.psm();
        const uint32_t tbp = t->TEX0.tbp0();
        // An exact base always qualifies; a pointer further inside the target does so only with
        // the lookup option on, and the end block itself is excluded.
        if (GSPsmBitsOverlap(tpsm, psm) && (tbp == bp || (inside && tbp < bp && bp < t->UnwrappedEndBlock()))) return t;
    }
    return nullptr;
}

// Looks through both types but counts only targets flagged is32BitFormat. A hit is moved to the
// front of its list, so the query changes the search order.
bool GSTextureCache::HasTargetAtBase(uint32_t bp) {
    for (TargetList& list : targetLists) {
        for (uint16_t i = list.First(); i != FastList<Target*>::kEnd; i = list.Next(i)) {
            if (list.Value(i)->TEX0.tbp0() == bp && list.Value(i)->is32BitFormat) {
                list.MoveToFront(i);
                return true;
            }
        }
    }
    return false;
}

// ---- Remembered sizes ----------------------------------------------------------------------------------

GSSize GSTextureCache::KnownTargetSize(uint32_t bp, uint32_t bw, uint32_t psm, int32_t width, int32_t height,
                                       bool raise) {
    // Packs the base into bits 0 to 13, the width into 14 to 19 and the format into 20 to 25. Base
    // 0x1000 with width 10 and format 0 gives 0x29000.
    const uint32_t key = (bp & 0x3FFF) | (bw & 0x3F) << 14 | (psm & 0x3F) << 20;
    for (uint16_t i = targetHeights.First(); i != FastList<TargetHeightElem>::kEnd; i = targetHeights.Next(i)) {
        TargetHeightElem& e = targetHeights.Value(i);
        if (e.key != key) continue;
        // With 640x448 stored, a request for 512x512 returns 640x512 when raising and 640x448
        // otherwise. Without raise, the passed size matters only the first time a key is seen.
        if (raise) {
            e.width = std::max(e.width, width);
            e.height = std::max(e.height, height);
        }
        // Any lookup counts as a use and restarts the ageing.
        e.age = 0;
        targetHeights.MoveToFront(i);
        return {e.width, e.height};
    }
    targetHeights.InsertFrontGrowing({key, width, height, 0});
    return {width, height};
}

void GSTextureCache::AgeTargetHeights() {
    for (uint16_t i = targetHeights.First(); i != FastList<TargetHeightElem>::kEnd;) {
        const uint16_t next = targetHeights.Next(i);
        TargetHeightElem& e = targetHeights.Value(i);
        // An entry left unused since age 0 survives 120 calls and is erased on the next one.
        if (e.age >= kHeightAgeLimit)
            targetHeights.Erase(i);
        else
            ++e.age;
        i = next;
    }
}

// ---- Queries -------------------------------------------------------------------------------------------

uint64_t GSTextureCache::Target::DrawsAgo() const {
    return GSState::drawCounter - lastDrawNumber;
}

uint32_t GSTextureCache::Target::ValidChannels() const {
    return (validRGB ? kColourChannels : 0) | (HasValidAlpha() ? kAlphaChannel : 0);
}

// Tells whether one pending upload replaces what the target holds in the given channels. Several
// regions count as no cover, even if together they would fill the target. The call can also change
// the alpha flags.
bool GSTextureCache::Target::DirtyCoversTarget(uint32_t channels) {
    if (dirtyRegions.size() != 1) return false;
    const DirtyRegion& region = dirtyRegions[0];
    const GSRect r = region.RectInPsm(TEX0.raw, false);
    if ((region.rgba & channels) == channels && GSRectCovers(r, validRect)) {
        if (channels == kAlphaChannel && TEX0.psm() == psm::C_32) {
            // The colour is still the drawn one: only the alpha halves are gone.
            validAlphaLow = validAlphaHigh = 0;
            return false;
        }
        return true;
    }
    // Also reached when the region lacks some of the channels: for a depth-aliased target,
    // covering the drawn rectangle is enough.
    return depthAliased && GSRectCovers(r, drawnRect);
}

// Checks the channels a read in psm would need. Formats kept in the alpha bits ask only for their
// half or halves, and P_4 needs colour and both halves. For 32-bit reads it may switch the
// target's format and queue an upload, so it is more than a query.
bool GSTextureCache::Target::HasValidDataForPsm(uint32_t psm, bool needColour, bool needAlpha) {
    switch (psm) {
        case psm::P_8H:
            return HasValidAlpha();
        case psm::P_4HL:
            return validAlphaLow;
        case psm::P_4HH:
            return validAlphaHigh;
        case psm::P_4:
            return validRGB && validAlphaLow && validAlphaHigh;
        default:
            break;
    }
    bool alphaValid = HasValidAlpha();
    // Applies to a 32-bit or 24-bit target with valid colour that is read as 32-bit.
    if (needAlpha && !alphaValid && validRGB && (TEX0.psm() & 0xF) <= 1 && (psm & 0xF) == 0) {
        // The alpha the draw never wrote is whatever local memory holds.
        TEX0 = GSTex0WithPsm(TEX0, TEX0.psm() & ~1u);
        // Queues an alpha-only region, leaving the drawn colour alone. If alpha is already
        // pending, a second region would be redundant.
        if (!(dirtyRegions.ChannelUnion() & kAlphaChannel))
            AddDirtyRegion(validRect, TEX0.psm(), TEX0.tbw(), kAlphaChannel, true);
        alphaValid = true;
    }
    return !(needColour && !validRGB) && !(needAlpha && !alphaValid);
}

// Compares block addresses only, not buffer width or format. The rectangle must not be empty,
// because its right and bottom edges are exclusive and are stepped back by one to find the last
// block.
bool GSTextureCache::Target::ContainsRect(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect) const {
    const uint32_t first = GSBlockAddress(psm, bp, bw, rect.left, rect.top);
    const uint32_t last = GSUnwrappedBlockAddress(psm, bp, bw, rect.right - 1, rect.bottom - 1);
    return first >= TEX0.tbp0() && last <= UnwrappedEndBlock();
}

// ---- A colour target over a depth buffer ---------------------------------------------------------------

bool GSTextureCache::ResizeAndClean(Target& T, Target& D) {
    GSDevice& device = *ActiveGSDevice;
    const GSSize size{std::max(T.unscaledSize.width, D.validRect.right),
                      std::max(T.unscaledSize.height, D.validRect.bottom)};
    const bool grows = size.width != T.unscaledSize.width || size.height != T.unscaledSize.height;
    GSTexture* grown = nullptr;
    if (grows) {
        grown = device.ObtainTextureShapedLike(
            *T.texture, {GSScaledExtent(size.width, T.scale), GSScaledExtent(size.height, T.scale)}, true, true);
        if (!grown) return false;
        // The new texture is counted and the old one taken off while T.texture still refers to the
        // old one.
        targetMemoryUsage += CountedBytes(grown);
        targetMemoryUsage -= CountedBytes(T.texture);
        // Records the larger size, so that a later lookup for this buffer returns at least that
        // much.
        KnownTargetSize(T.TEX0.tbp0(), T.TEX0.tbw(), T.TEX0.psm(), size.width, size.height, true);
    }

    // Writes over the depth's area are colour the depth now supplies; only their alpha is still to come.
    const GSRect depthArea{0, 0, D.unscaledSize.width, D.unscaledSize.height};
    for (size_t i = 0; i < T.dirtyRegions.size();) {
        DirtyRegion& region = T.dirtyRegions[i];
        if (GSRectIsProper(GSRectClampedInto(region.RectInPsm(T.TEX0.raw, false), depthArea))) {
            // A region with rgba 0xF that touches the depth area keeps only 0x8, while one with
            // 0x7 is left with nothing and is erased. The index stays put after an erase, as the
            // next region has moved into its slot.
            region.rgba &= ~kColourChannels;
            if (region.rgba == 0) {
                T.dirtyRegions.erase(i);
                continue;
            }
        }
        ++i;
    }
    // Runs before D's texture is examined and copied, so that the depth taken over includes its
    // pending uploads.
    UploadDirtyRegions(D, false);

    GSTexture* destination = grown ? grown : T.texture;
    // A pending clear has no pixels to copy yet, so the clear value itself is converted to a
    // colour and deferred on the destination.
    if (D.texture->state == GSTextureState::ClearPending) {
        device.DeferColorClear(destination, GSConvertDepthWord(D.texture->ClearDepth()));
    } else if (D.texture->state == GSTextureState::Valid) {
        // Limited to what both sides have, since D can be larger than the new size or smaller than
        // it.
        const GSRect area{0, 0, std::min(D.unscaledSize.width, size.width),
                          std::min(D.unscaledSize.height, size.height)};
        device.StretchCopyConverting(D.texture, GSRectNormalised(area, D.unscaledSize), destination,
                                     GSRectScaled(area, T.scale), false, 32, 24);
    }

    if (grown) {
        // Comes after the colour step and writes alpha alone, so the colour taken from the depth
        // stays. It is needed only for a new texture; otherwise T's alpha is already in place.
        if (T.HasValidAlpha()) {
            const GSRect area{0, 0, std::min(T.texture->width, grown->width),
                              std::min(T.texture->height, grown->height)};
            device.StretchCopyMasked(T.texture, GSRectNormalised(area, {T.texture->width, T.texture->height}), grown,
                                     GSRectToFloat(area), false, false, false, true, 32, 32);
        }
        // The old texture goes back to the pool only now, because the alpha copy still read from
        // it.
        device.ReturnTextureToPool(std::exchange(T.texture, grown));
    }
    T.unscaledSize = size;
    // From here DirtyCoversTarget accepts an upload over the drawn area as full cover, and
    // is32BitFormat lets HasTargetAtBase find this target.
    T.depthAliased = 1;
    T.is32BitFormat = 1;
    return true;
}
