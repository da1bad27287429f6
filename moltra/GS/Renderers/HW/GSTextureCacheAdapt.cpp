// A found target brought into the shape its request asks for (scale, 16 or 32 bits a pixel, valid colour, a
// draw about to cover all of it), and the growth of target textures: the plain resize, the downward and
// sideways growth for a draw's source, and the growth to a display circuit's frame.

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

constexpr int32_t kDisplayHeightLimit = 1280;
// Step 1 tests for this mode by equality, while step 5 tests for modes below it, so the numeric
// order of the modes matters as well as the value.
constexpr int32_t kNativeHalfPixelMode = 4;
constexpr GSRectF kWholeSource{0, 0, 1, 1};

// The casts cut toward zero, so an edge of 447.5 becomes 447.
GSRect truncated(const GSRectF& r) {
    return {static_cast<int32_t>(r.left), static_cast<int32_t>(r.top), static_cast<int32_t>(r.right),
            static_cast<int32_t>(r.bottom)};
}

// A float32 render target counts as depth here too, so depth values held in a colour texture take
// the converting copy and the depth clear in ResizeTexture.
bool isDepthLike(const GSTexture& t) {
    return t.IsDepthStencil() || (t.IsRenderTarget() && t.format == gs_texture_format::kFloat32);
}

}  // namespace

// Replaces t's texture with one of the given unscaled size at t's current scale, carrying over
// pixels, a pending clear or nothing, depending on the old texture's state. With forceCopy the old
// image goes into copyRect, which is in scaled texels, and the swap happens even when the size is
// unchanged. On a failed allocation it returns false with t untouched.
bool GSTextureCache::ResizeTexture(Target& t, int32_t width, int32_t height, bool recycleOld, bool forceCopy,
                                   const GSRect& copyRect, bool accountNewOnly) {
    GSDevice& device = *ActiveGSDevice;
    GSTexture* old = t.texture;
    const GSSize size{GSScaledExtent(width, t.scale), GSScaledExtent(height, t.scale)};
    if (size.width == old->width && size.height == old->height && !forceCopy) return true;
    const bool larger = size.width > old->width || size.height > old->height;
    GSTexture* fresh = device.ObtainTextureShapedLike(*old, size, larger, true);
    if (!fresh) {
        ConsoleErrorf("(ResizeTexture) Failed to allocate %dx%d texture from %dx%d texture", size.width, size.height,
                      old->width, old->height);
        return false;
    }
    // What is carried over depends on whether the old texture holds pixels, a clear not yet
    // carried out, or neither.
    switch (old->state) {
        case GSTextureState::Valid: {
            const GSRect area =
                forceCopy ? copyRect
                          : GSRect{0, 0, std::min(size.width, old->width), std::min(size.height, old->height)};
            // Depth-like textures are copied through a conversion. Filtering is linear only for a
            // target marked downscaleAllowed while the renderer's factor is above the target's own
            // scale.
            if (isDepthLike(*fresh)) {
                const bool linear = t.downscaleAllowed && RendererUpscaleFactor() > t.scale;
                device.StretchCopyConvertingToRect(old, fresh, GSRectToFloat(area), linear, 32, 32);
            } else if (forceCopy) {
                device.StretchCopyConvertingToRect(old, fresh, GSRectToFloat(area), false, 32, 32);
            } else {
                device.CopyTextureRect(old, fresh, area, 0, 0);
            }
            break;
        }
        // The pending clear is handed to the new texture with its value, so no pixels need to be
        // copied.
        case GSTextureState::ClearPending:
            if (isDepthLike(*old))
                device.DeferDepthClear(fresh, old->ClearDepth());
            else
                device.DeferColorClear(fresh, old->clearValue);
            break;
        default:
            device.DiscardContents(fresh);
            break;
    }
    // With accountNewOnly the old texture stays both alive and counted, because a source has taken
    // it over. Releasing it here would leave that source with a dead texture.
    targetMemoryUsage += CountedBytes(fresh);
    if (!accountNewOnly) {
        targetMemoryUsage -= CountedBytes(old);
        if (recycleOld)
            device.ReturnTextureToPool(old);
        else
            delete old;
    }
    // These are set last, since the copies and the accounting above still need the old texture.
    t.unscaledSize = {width, height};
    t.texture = fresh;
    return true;
}

// Runs t through the steps below in order. Each step works on the texture, TEX0 and valid area the
// one before it left, so they can't be swapped. Returns t when it is ready for the request, or
// nullptr when an allocation or a nested resize fails; some fields of t may already have changed
// by then.
GSTextureCache::Target* GSTextureCache::AdaptFoundTarget(ResizePlan& plan, Target* t, const TargetRequest& q,
                                                         bool isFrame) {
    GSDevice& device = *ActiveGSDevice;
    const uint32_t reqPsm = q.TEX0.psm();
    const GSPixelFormatInfo& rf = GSFormatOf(reqPsm);
    const bool colour = q.type == kColorTarget;

    // 1. Scale.
    if (t->scale != plan.scale) {
        // A request to preserve the scale is honoured, except for a colour request that is a
        // shuffle, that differs in buffer width, or whose target isn't marked downscaleAllowed.
        const bool keep =
            q.preserveScale && !(colour && (q.isShuffle || !t->downscaleAllowed || q.TEX0.tbw() != t->TEX0.tbw()));
        if (keep) {
            // The later steps size their textures from plan.scale, so it has to follow the scale
            // that is kept.
            plan.scale = t->scale;
        } else {
            ResizePlan::Update(plan, *t);
            GSTexture* old = t->texture;
            GSTexture* fresh = device.ObtainTextureShapedLike(*old, plan.newScaledSize, plan.clear, true);
            if (!fresh) return nullptr;
            // Going down to native scale, a colour target is filtered by a whole factor instead of
            // stretched: from scale 3, each native pixel comes from a 3 by 3 block.
            if (plan.scale == 1.0f && t->type == kColorTarget) {
                const int32_t factor = static_cast<int32_t>(t->scale);
                const GSPoint minimum =
                    ActiveGSOptions.TexelOffsetMode == kNativeHalfPixelMode ? GSPoint{factor, factor} : GSPoint{0, 0};
                device.DownscaleFiltered(old, fresh, factor, minimum,
                                         GSRectToFloat({0, 0, t->unscaledSize.width, t->unscaledSize.height}));
            } else {
                const bool linear = t->type == kColorTarget && !q.preserveScale && plan.scale != 1.0f;
                device.StretchCopyConverting(old, kWholeSource, fresh, plan.copyRect, linear, 32, 32);
            }
            targetMemoryUsage += CountedBytes(fresh);
            targetMemoryUsage -= CountedBytes(old);
            // The old texture is deleted when neither the old nor the new scale is 1, for example
            // going from 2 to 3. Going from 3 to 1 returns it to the pool.
            const bool destroy =
                (!ActiveGSOptions.UserHacks_NativePaletteDraw && !t->downscaleAllowed && plan.scale != 1.0f) ||
                (t->scale != 1.0f && plan.scale != 1.0f);
            if (destroy)
                delete old;
            else
                device.ReturnTextureToPool(old);
            t->texture = fresh;
            t->scale = plan.scale;
            t->unscaledSize = plan.newSize;
            // Marks a target held at native scale while the renderer upscales. The scale test
            // above and the filter choice in ResizeTexture both read this flag.
            t->downscaleAllowed = plan.scale == 1.0f && RendererUpscaleFactor() > 1.0f;
            const auto follow = [&](Source* s) {
                // Sources that share the target's texture must move to the new one and its scale,
                // or they would go on sampling a texture that was just deleted or pooled. Sources
                // with a texture of their own are left alone.
                if (s && s->fromTarget && s->fromTargetPtr == t && s->sharedTexture && s->texture == old) {
                    s->texture = fresh;
                    s->scale = plan.scale;
                }
            };
            for (Source* s : sourceMap.sources) follow(s);
            follow(temporarySource);
        }
    }

    const uint32_t tpsm = t->TEX0.psm();
    // With alphaMax at 0 the top byte is already known to be empty and no copy is needed. The step
    // sets alphaMax to 0 itself, so it isn't repeated for the same contents.
    if (!colour && t->type == kDepthTarget && GSFormatOf(tpsm).transferBitsPerPixel == 32 &&
        rf.transferBitsPerPixel == 24 && t->alphaMax > 0) {
        // 2. A 32-bit depth read as 24 bits loses its top byte.
        ResizePlan::Update(plan, *t);
        GSTexture* old = t->texture;
        GSTexture* fresh = device.ObtainTextureShapedLike(*old, plan.newScaledSize, false, true);
        if (!fresh) return nullptr;
        device.StretchCopyConverting(old, kWholeSource, fresh, plan.copyRect, false, 32, 24);
        targetMemoryUsage += CountedBytes(fresh);
        targetMemoryUsage -= CountedBytes(old);
        device.ReturnTextureToPool(old);
        t->texture = fresh;
        t->unscaledSize = plan.newSize;
        t->alphaMax = t->alphaMin = 0;
    } else if ((q.used || !colour) && std::abs(static_cast<int32_t>(GSBitsPerPixel(tpsm)) -
                                               static_cast<int32_t>(GSBitsPerPixel(reqPsm))) == 16) {
        // 3. Between 32 and 16 bits a pixel: the same bytes hold twice or half the rows.
        UploadDirtyRegions(*t, t->alphaMax <= 128);
        // Pending writes were uploaded first because they belong to the old layout. The sizes and
        // copyRect are then worked out from the target as it stands, before the row count changes.
        plan.newSize = t->unscaledSize;
        plan.newScaledSize = {GSScaledExtent(plan.newSize.width, plan.scale),
                              GSScaledExtent(plan.newSize.height, plan.scale)};
        const GSRect v = t->validRect;
        plan.copyRect = {std::ceil(v.left * plan.scale), std::ceil(v.top * plan.scale), std::ceil(v.right * plan.scale),
                         std::ceil(v.bottom * plan.scale)};
        const float uw = static_cast<float>(t->unscaledSize.width), uh = static_cast<float>(t->unscaledSize.height);
        // The valid area as fractions of the texture: 224 valid rows in a texture 256 high give a
        // bottom of 0.875.
        const GSRectF sourceArea{v.left / uw, v.top / uh, v.right / uw, v.bottom / uh};
        bool copyNeeded = true;
        const bool shuffleOf32 = q.isShuffle && GSBitsPerPixel(tpsm) != 16;
        if (!shuffleOf32) {
            // A page of 64 by 32 pixels at 32 bits holds 64 by 64 at 16 bits, so the rows double:
            // a valid area of 0 to 224 becomes 0 to 448, and a texture 256 high has to grow to
            // 448.
            if (GSBitsPerPixel(tpsm) > GSBitsPerPixel(reqPsm)) {
                t->validRect.top *= 2;
                t->validRect.bottom *= 2;
                plan.copyRect.top *= 2;
                plan.copyRect.bottom *= 2;
                if (plan.newSize.height < t->validRect.bottom) {
                    plan.newSize.height = t->validRect.bottom;
                    plan.newScaledSize.height = GSScaledExtent(plan.newSize.height, plan.scale);
                    // The valid area reaches the texture's bottom edge, so the separate copy is
                    // skipped and ResizeTexture stretches the old image into copyRect as part of
                    // the growth.
                    if (sourceArea.bottom == 1.0f) copyNeeded = false;
                }
            } else {
                // From 16 to 32 bits the rows halve, 448 becoming 224. The texture keeps its
                // height, and an odd edge in validRect rounds down, 225 becoming 112.
                plan.copyRect.top /= 2;
                plan.copyRect.bottom /= 2;
                t->validRect.top /= 2;
                t->validRect.bottom /= 2;
            }
        }
        // A shuffle keeps the existing texture; for other draws the rows are stretched into a new
        // one.
        if (!q.isShuffle) {
            GSTexture* old = t->texture;
            bool sourceTookOld = false;
            // A source reading this target needs the pixels in their old layout, so it takes over
            // the old texture. Clearing sharedTexture makes it the owner, which is why the code
            // below must neither pool that texture nor subtract it from the usage count.
            if (q.source && q.source->fromTargetPtr == t) {
                if (!q.source->sharedTexture && q.source->texture && q.source->texture != old) {
                    targetMemoryUsage -= CountedBytes(q.source->texture);
                    device.ReturnTextureToPool(q.source->texture);
                }
                q.source->texture = old;
                q.source->targetDirect = 0;
                q.source->sharedTexture = 0;
                sourceTookOld = true;
            }
            if (copyNeeded) {
                GSTexture* fresh = device.ObtainTextureShapedLike(*old, plan.newScaledSize, plan.clear, true);
                if (!fresh) return nullptr;
                device.StretchCopyConverting(old, sourceArea, fresh, plan.copyRect, false, 32, 32);
                targetMemoryUsage += CountedBytes(fresh);
                if (!sourceTookOld) {
                    targetMemoryUsage -= CountedBytes(old);
                    device.ReturnTextureToPool(old);
                }
                t->texture = fresh;
                t->unscaledSize = plan.newSize;
            } else if (!ResizeTexture(*t, plan.newSize.width, plan.newSize.height, true, true, truncated(plan.copyRect),
                                      sourceTookOld)) {
                return nullptr;
            }
        }
        // Compared before TEX0 is rewritten below, since afterwards the widths would match.
        const bool kindOrWidthDiffers = GSFormatOf(tpsm).isDepth != rf.isDepth || t->TEX0.tbw() != q.TEX0.tbw();
        if (!shuffleOf32) {
            // The target now describes itself in the request's format and width, matching the
            // rescaled rows.
            t->TEX0 = GSTex0WithPsm(GSTex0WithWidth(t->TEX0, q.TEX0.tbw()), reqPsm);
        } else if (tpsm == psm::P_8H) {
            // P_8H keeps its indices in the top byte of a 32-bit pixel, so as C_32 the target has
            // meaningful alpha but no known colour.
            t->validRGB = 0;
            t->TEX0 = GSTex0WithPsm(t->TEX0, psm::C_32);
        }
        if (kindOrWidthDiffers) t->is32BitFormat = rf.transferBitsPerPixel != 16;
    }

    // 4. Colour the draw keeps must be there.
    const bool preserving = q.preserveRGB || q.preserveAlpha;
    // Old colour matters if the draw asks to preserve something or leaves part of the valid area
    // uncovered.
    if (preserving || !GSRectCovers(q.drawRect, t->validRect)) {
        if (!t->validRGB) {
            const DirtyRegionList& dirty = t->dirtyRegions;
            // One pending region that covers the whole valid area with red, green and blue will
            // supply the colour when it is uploaded, so nothing has to be fetched.
            const bool dirtyColour = dirty.size() == 1 && (dirty[0].rgba & 7) == 7 &&
                                     GSRectCovers(dirty[0].RectInPsm(t->TEX0.raw, false), t->validRect);
            const bool aliasedDirty = t->depthAliased && dirty.size() == 1 &&
                                      GSRectCovers(dirty[0].RectInPsm(t->TEX0.raw, false), t->drawnRect);
            // With a frame mask of 0x00FFFFFF on a format of 24 or more bits, the draw writes no
            // colour, so missing colour is left missing.
            const bool colourMasked = rf.transferBitsPerPixel > 23 && (q.frameMask & 0x00FFFFFF) == 0x00FFFFFF;
            if (!dirtyColour && !aliasedDirty && !colourMasked) {
                if (!isFrame) {
                    // The same memory may also be held as the other kind of target, colour against
                    // depth. The search takes the first one at the same base address that has
                    // valid colour.
                    TargetList& other = targetLists[1 - t->type];
                    for (uint16_t i = other.First(); i != FastList<Target*>::kEnd; i = other.Next(i)) {
                        Target* o = other.Value(i);
                        if (o->TEX0.tbp0() != t->TEX0.tbp0() || !o->validRGB) continue;
                        // Width and valid area come from the other target, and the end block is
                        // recomputed because it must match them.
                        t->TEX0 = GSTex0WithWidth(t->TEX0, o->TEX0.tbw());
                        t->validRect = o->validRect;
                        t->RecomputeEndBlock();
                        const uint32_t stored = rf.storedBitsMask;
                        const bool keepsColour = (stored & q.frameMask) == (stored & 0x00FFFFFF);
                        if (t->type == kColorTarget) {
                            o->validRGB = keepsColour;
                            t->depthAliased = 1;
                            if (!ResizeAndClean(*t, *o)) return nullptr;
                        } else {
                            o->validRGB &= keepsColour;
                            UploadDirtyRegions(*t, false);
                            if (!ResizeTexture(*t, o->unscaledSize.width, o->unscaledSize.height, true, false, {},
                                               false))
                                return nullptr;
                            // The whole of the other target is stretched over the whole of t. The
                            // resize gave both the same unscaled size, so the image lines up even
                            // if their scales differ.
                            device.StretchCopyConverting(
                                o->texture, kWholeSource, t->texture,
                                {0, 0, t->unscaledSize.width * t->scale, t->unscaledSize.height * t->scale}, false, 32,
                                GSFormatOf(t->TEX0.psm()).transferBitsPerPixel);
                            o->depthAliased = 1;
                            o->validRGB = !q.used;
                            t->validRGB = 1;
                            t->is32BitFormat = o->is32BitFormat;
                        }
                        break;
                    }
                }
                // Memory is read only if colour is still missing and the draw writes at least one
                // colour bit the format stores.
                if (!t->validRGB && (rf.storedBitsMask & ~q.frameMask & 0x00FFFFFF)) {
                    // The colour comes from local memory; the alpha the target holds stays.
                    GSTexture* old = t->texture;
                    GSTexture* fresh = device.ObtainTextureLike(*old, true, true);
                    if (!fresh) return nullptr;
                    // The new texture goes in before PreloadTarget, which is handed t and so loads
                    // into it while the old one still holds the alpha.
                    t->texture = fresh;
                    PreloadTarget(q.TEX0, q.size, {t->validRect.right, t->validRect.bottom}, isFrame, q.preload,
                                  preserving, q.drawRect, t, q.source);
                    // Of the four channel flags only the last, alpha, is set, so the loaded colour
                    // survives. The new texture is made like the old one, so targetMemoryUsage
                    // stays as it is.
                    device.StretchCopyMasked(old, kWholeSource, fresh,
                                             GSRectToFloat({0, 0, fresh->width, fresh->height}), false, false, false,
                                             true, 32, 32);
                    device.ReturnTextureToPool(old);
                    t->validRGB = 1;
                }
            }
            // A draw that preserves colour or alpha must not reach step 5, even if it covers the
            // whole valid area, since that step throws contents away.
            if (preserving) return t;
        }
    }

    // 5. A draw over the whole valid area.
    if (!GSRectCovers(q.drawRect, t->validRect)) return t;
    // Nothing has to survive when the target has no valid alpha, or when the format isn't of class
    // 1 and the draw leaves all eight alpha bits unmasked.
    if (!t->HasValidAlpha() || (rf.colorClass != 1 && (q.frameMask >> 24) == 0)) {
        if (q.TEX0.tbp0() == t->TEX0.tbp0()) t->dirtyRegions.clear();
        // Discarding leaves the contents undefined. When upscaling with a lower offset mode the
        // texture is cleared instead, so a texel the draw misses reads as zero.
        if (plan.scale > 1.0f && ActiveGSOptions.TexelOffsetMode < kNativeHalfPixelMode) {
            if (t->type == kDepthTarget)
                device.DeferDepthClear(t->texture, 0.0f);
            else
                device.DeferColorClear(t->texture, 0);
        } else {
            device.DiscardContents(t->texture);
        }
    } else {
        // The alpha has to stay, so pending regions that carry alpha are kept and the others,
        // whose colour the draw replaces, are dropped. The index moves on only past a kept region,
        // because erasing brings the next one into the same slot.
        for (size_t i = 0; i < t->dirtyRegions.size();) {
            if (t->dirtyRegions[i].rgba & 8)
                ++i;
            else
                t->dirtyRegions.erase(i);
        }
    }
    return t;
}

// Extends t rightwards and downwards to reach rect. It acts only when the valid area already fills
// the texture in both directions and more than one pixel is missing in at least one of them. The
// added area is marked dirty so that its contents come from local memory.
void GSTextureCache::GrowTargetToRect(Target& t, const GSRect& rect, uint32_t bp, uint32_t psm, uint32_t bw) {
    const GSRect v = t.validRect;
    if (v.right < t.unscaledSize.width || v.bottom < t.unscaledSize.height) return;
    int32_t dw = rect.right - v.right, dh = rect.bottom - v.bottom;
    if (dw <= 1 && dh <= 1) return;
    dw = std::max(0, dw);
    dh = std::max(0, dh);
    const uint32_t tpsm = t.TEX0.psm(), tbw = t.TEX0.tbw(), mask = GSPsmChannelMask(tpsm);
    // The bottom strip takes in the new corner and the right strip stops at the old bottom, so
    // they don't overlap. Growing 512x224 to 640x448 gives {0,224,640,448} and {512,0,640,224}.
    t.AddDirtyRegion({v.left, v.bottom, v.right + dw, v.bottom + dh}, tpsm, tbw, mask, false);
    t.AddDirtyRegion({v.right, v.top, v.right + dw, v.bottom}, tpsm, tbw, mask, false);
    if (v == GSRect{} || dw > 2 || dh > 2) {
        t.validRect = GSRectUnion(v, {v.left, v.top, v.right + dw, v.bottom + dh});
        t.RecomputeEndBlock();
    }
    const GSSize known = KnownTargetSize(bp, bw, psm, v.right + dw, v.bottom + dh, true);
    // The maximum with the present size keeps the texture from shrinking when the known size is
    // smaller.
    ResizeTexture(t, std::max(t.unscaledSize.width, known.width), std::max(t.unscaledSize.height, known.height), true,
                  false, {}, false);
}

// Enlarges t so that a display circuit can show its whole frame from it, including a frame that
// starts below the target's base. A target that is already large enough is left as it is.
void GSTextureCache::GrowDisplayTarget(Target& t, GIFRegTEX0 display, int32_t realWidth, int32_t realHeight) {
    const uint32_t tbp = t.TEX0.tbp0(), tbw = t.TEX0.tbw(), tpsm = t.TEX0.psm();
    // Turns the distance between the base addresses into rows: 32 blocks make a page and tbw pages
    // make a row of pages. With tbw 10, a 32-bit format and a distance of 2240 blocks, that is 70
    // pages or 7 page rows, so 224 lines. The test for zero protects the division.
    const int32_t yOffset = display.tbp0() > tbp && tbw != 0 ? static_cast<int32_t>((display.tbp0() - tbp) / 32 / tbw) *
                                                                   GSFormatOf(tpsm).pageSize.height
                                                             : 0;
    // The height counts from the target's base: a 224-line frame at offset 224 needs 448 lines.
    // The limit also bounds the texture a large offset could ask for.
    const int32_t neededHeight = std::min(realHeight + yOffset, kDisplayHeightLimit);
    const int32_t neededWidth = std::min(static_cast<int32_t>(display.tbw()) * 64, realWidth);
    const GSSize old = t.unscaledSize;
    if (old.width >= neededWidth && old.height >= neededHeight) return;

    GSDevice& device = *ActiveGSDevice;
    const int32_t newWidth = std::max(old.width, neededWidth), newHeight = std::max(old.height, neededHeight);
    // Allocated before anything in t changes, so a failure leaves the target at its old size and
    // still usable.
    GSTexture* fresh = device.ObtainTextureLikeWithSize(*t.texture, GSScaledExtent(newWidth, t.scale),
                                                        GSScaledExtent(newHeight, t.scale), false, true);
    if (!fresh) return;
    // The old image is copied at its own pixel size into the top left corner, so existing pixels
    // keep their positions.
    device.StretchCopyConvertingToRect(t.texture, fresh, GSRectToFloat({0, 0, t.texture->width, t.texture->height}),
                                       false, 32, 32);
    targetMemoryUsage += CountedBytes(fresh);
    targetMemoryUsage -= CountedBytes(t.texture);
    device.ReturnTextureToPool(std::exchange(t.texture, fresh));
    t.unscaledSize = {newWidth, newHeight};

    const uint32_t mask = GSPsmChannelMask(tpsm);
    const int32_t tw = static_cast<int32_t>(tbw) * 64;
    // Both directions are short, so the new area is L-shaped and needs two regions. A 512x224
    // target with tbw 10 and a needed height of 448 gets {512,0,640,448} and {0,224,512,448}.
    if (old.width < tw && old.height < neededHeight) {
        t.AddDirtyRegion({old.width, 0, tw, neededHeight}, tpsm, tbw, mask, false);
        t.AddDirtyRegion({0, old.height, old.width, neededHeight}, tpsm, tbw, mask, false);
        t.SetOrMergeValidRect({0, 0, tw, neededHeight}, true);
    } else {
        // With one direction short a single band is enough: a 640x224 target with tbw 10 that
        // needs 448 lines gets {0,224,640,448}.
        const GSRect band{old.height < newHeight ? 0 : old.width, old.width < tw ? 0 : old.height, tw, neededHeight};
        t.AddDirtyRegion(band, tpsm, tbw, mask, false);
        t.SetOrMergeValidRect(band, true);
    }
    t.RecomputeEndBlock();
    // Called for its effect, with the result unused: it passes on the grown size for this base,
    // width and format.
    KnownTargetSize(tbp, tbw, tpsm, newWidth, neededHeight, true);
}
