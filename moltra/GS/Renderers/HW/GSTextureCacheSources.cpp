// Making sources: from local memory (a fresh texture filled by uploads, or one borrowed from the hash cache),
// as a view of a target's texture, or as a copy of part of it, converted to 8-bit palette indices when the
// texture reads the target as P_8. Beside it the palettes sources share by content.

#include <algorithm>
#include <cmath>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

constexpr uint64_t kUploadEstimateWindow = 10;  // draws an upload may lie behind the newest and still count
constexpr uint32_t kWrapClamp = 1;
constexpr uint32_t kSelectorCopy = 0xF00;
constexpr uint32_t kSelectorDepthToColour = 0xF0E;
constexpr uint32_t kSelectorPrimId = 0xF16;
constexpr uint32_t kSelectorNone = 0xFFF;
constexpr uint32_t kSelectorIndices32 = 0xF18;
constexpr uint32_t kSelectorIndices16 = 0xF19;
constexpr uint32_t kSelectorRtaDecorrection = 0xF0A;
constexpr int32_t kHalfPixelWidthLimit = 1023;

// Chooses how a target's texture is turned into a source. A plain copy for colour lets
// CreateSource use the target's texture itself; the other formats go through a conversion into a
// separate texture.
uint32_t selectorForTargetFormat(uint8_t format) {
    switch (format) {
        case gs_texture_format::kColor: return kSelectorCopy;
        case gs_texture_format::kDepthStencil:
        case gs_texture_format::kFloat32: return kSelectorDepthToColour;
        case gs_texture_format::kPrimID: return kSelectorPrimId;
        default: return kSelectorNone;
    }
}

// Gives null when the state is not a hardware renderer, so users of the result test it first.
GSRendererHW* hardwareRenderer(GSState& state) {
    return dynamic_cast<GSRendererHW*>(&state);
}

}  // namespace

// Builds a source in one of three ways: from local memory, from a target at its base or as palette
// indices, or as a view at an offset into a target. It ends either in the temporary slot or in the
// source map. Null is returned when the texture cannot be allocated; nothing refers to the source
// at that point, so it is simply deleted.
GSTextureCache::Source* GSTextureCache::CreateSource(GIFRegTEX0 tex0, GIFRegTEXA texa, GIFRegCLAMP clamp,
                                                     Target* target, int32_t x, int32_t y, const Source::LodRange* lod,
                                                     const GSRect* usedRect, GSTexture* paletteTexture,
                                                     SourceRegion region, bool forceTemporary) {
    const GSRenderOptions& options = ActiveGSOptions;
    const uint32_t psm = tex0.psm(), tbp = tex0.tbp0();
    const GSPixelFormatInfo& format = GSFormatOf(psm);
    GSRendererHW* renderer = hardwareRenderer(m_state);
    GSDevice& device = *ActiveGSDevice;
    Source* src = new Source(tex0, texa);

    int32_t width = 1 << tex0.tw(), height = 1 << tex0.th();
    // A region reaching past the nominal size replaces it: with a width of 256, a region from 200
    // to 300 gives 100. For a target the nominal size is a lower bound, so the same case goes back
    // to 256.
    if (region.HasX() && region.Right() > width) width = region.Right() - region.Left();
    if (region.HasY() && region.Bottom() > height) height = region.Bottom() - region.Top();
    if (target) {
        width = std::max(width, 1 << tex0.tw());
        height = std::max(height, 1 << tex0.th());
    }
    int32_t levels = 1;
    if (lod) {
        // No more levels than the size allows, nor more than the range asks for: a range from 0 to
        // 3 needs 4.
        levels = options.HardwareMipmapping ? std::min(MipCountForExtent(width, height), lod->last - lod->first + 1)
                                            : -1;
        src->lod = *lod;
    }

    bool temporary = false;
    const uint32_t* clut = m_state.localMemory.palette32();

    if (!target) {
        if (forceTemporary) {
            temporary = true;
        } else if (renderer) {
            // The frame and depth bases count pages and tbp counts blocks, 32 to a page, so they
            // are multiplied before being compared.
            const uint32_t frameBase = renderer->cachedFRAME.fbp() * 32, depthBase = renderer->cachedZBUF.zbp() * 32;
            // The texture is about to be read from local memory in a format that covers all four
            // channels, so older targets at the same base are dropped. The buffers of the current
            // draw are spared.
            if (GSPsmChannelMask(psm) == 0xF && tbp != frameBase && tbp != depthBase) {
                DropTargetAtBase(kColorTarget, tbp, psm, renderer->cachedFRAME.fbmsk(), false);
                DropTargetAtBase(kDepthTarget, tbp, psm, renderer->cachedFRAME.fbmsk(), false);
            }
            // The draw changes memory that its own texture reads, so the source is good for this
            // draw alone and stays out of the map.
            temporary = renderer->TextureIsDrawTarget(tbp, true) && renderer->DrawWritesTextureChannels();
        }

        // A texture the guest uploaded only in part: the region covers what the upload and the draw reach.
        if (!region.bits && !temporary && renderer && clamp.wms() == kWrapClamp && clamp.wmt() == kWrapClamp &&
            usedRect && usedRect->right < width && usedRect->bottom < height && !renderer->uploads.empty()) {
            const std::vector<GSUploadRecord>& log = renderer->uploads;
            const uint64_t newest = log.back().drawNumber;
            // Searches from the newest upload back and stops at the first record more than 10
            // draws old: with the newest at draw 50, records down to draw 40 are considered.
            // Counting down before the index is used keeps the unsigned i from going below zero.
            for (size_t i = log.size(); i-- > 0 && newest - log[i].drawNumber <= kUploadEstimateWindow;) {
                const GSUploadRecord& u = log[i];
                if (u.bitbltbuf.dbp() != tbp || u.bitbltbuf.dbw() != tex0.tbw() || u.bitbltbuf.dpsm() != psm)
                    continue;
                const GSSize page = format.pageSize;
                // The larger of the upload's edge and the used edge rounded up to whole pages.
                // With pages 64 wide, an upload to 90 and a use to 100 give 128, capped at the
                // texture's width.
                const int32_t w = std::min(std::max(u.rect.right, GSCeilDiv(usedRect->right, page.width) * page.width),
                                           width);
                const int32_t h = std::min(
                    std::max(u.rect.bottom, GSCeilDiv(usedRect->bottom, page.height) * page.height), height);
                // The region is set when both axes shrink; if one still needs its full extent, the
                // texture keeps its nominal size.
                if (w < width && h < height) {
                    region.SetX(0, w);
                    region.SetY(0, h);
                }
                // The newest matching upload decides, even when it does not shrink the texture;
                // older ones are not consulted.
                break;
            }
        }

        // An index texture is wanted when the GPU applies the palette, or when the caller brings a
        // palette texture of its own. Otherwise the texels are expanded to colours while being
        // read.
        const bool paletted = (options.GpuPaletteConversion && format.paletteSize) || paletteTexture;
        const GSSize size = region.SizeFor(width, height);
        src->unscaledSize = size;
        src->region = region;
        src->scale = 1.0f;

        bool indices = paletted;
        if (HashCacheEntry* entry =
                LookupHashCache(tex0, texa, indices, format.paletteSize ? clut : nullptr, lod, region)) {
            // The texture remains the entry's, so its bytes are not added to sourceMemoryUsage
            // here.
            src->hashCacheEntry = entry;
            src->texture = entry->texture;
            src->alphaMin = entry->alphaMin;
            src->alphaMax = entry->alphaMax;
            src->alphaRangeValid = entry->alphaRangeValid;
            if (paletteTexture)
                ClearSourcePalette(*src, paletteTexture);
            else if (format.paletteSize)
                AttachPalette(*src, format.paletteSize, indices, clut, indices);
        } else {
            // The texture is created empty; UpdateRect fills it when a draw asks for a rectangle.
            // Its format matches what the readers produce, one byte per pixel for indices and four
            // for colours.
            src->texture = device.ObtainSampledTexture(size.width, size.height, levels,
                                                       paletted ? gs_texture_format::kUNorm8 : gs_texture_format::kColor,
                                                       false);
            if (!src->texture) {
                if (paletted)
                    ConsoleErrorf("Failed to allocate %dx%d paltex texture", size.width, size.height);
                else
                    ConsoleErrorf("Failed to allocate %dx%d source texture", size.width, size.height);
                delete src;
                return nullptr;
            }
            sourceMemoryUsage += CountedBytes(src->texture);
            if (paletteTexture)
                ClearSourcePalette(*src, paletteTexture);
            else if (format.paletteSize)
                AttachPalette(*src, format.paletteSize, paletted, clut, paletted);
        }
    } else {
        const bool shuffle = renderer && renderer->DrawLooksLikeShuffle();
        const bool drawTarget = renderer && renderer->TextureIsDrawTarget(target->TEX0.tbp0(), false);
        const GSPixelFormatInfo& targetFormat = GSFormatOf(target->TEX0.psm());
        src->fromTarget = 1;
        src->fromTargetPtr = target;
        src->fromTargetTEX0 = target->TEX0.raw;

        // Taken for a texture that starts at the target's own corner, or for one that reads the
        // target as indices, where an offset goes into the conversion. A P_8 texture in a draw
        // that looks like a shuffle is not converted.
        if ((x == 0 && y == 0) || (psm == psm::P_8 && !shuffle)) {
            const bool toIndices = psm == psm::P_8 && !shuffle;
            uint32_t selector = selectorForTargetFormat(target->texture->format);
            if (toIndices) selector = targetFormat.bitsPerPixel == 16 ? kSelectorIndices16 : kSelectorIndices32;
            src->validRectFromTarget = target->validRect;
            src->endBlock = target->endBlock;
            src->unscaledSize = {std::min(width, target->unscaledSize.width),
                                 std::min(height, target->unscaledSize.height)};
            if (format.bitsPerPixel > 8) src->is32BitFormat = target->is32BitFormat;
            // Pending uploads are applied before the texture is viewed or copied, and just when
            // they touch the part the draw uses.
            if (usedRect &&
                GSRectsMeet(target->dirtyRegions.BoundingRect(target->TEX0.raw, target->unscaledSize), *usedRect))
                UploadDirtyRegions(*target, false);
            TakeTargetAlphaRange(*src, *target, texa, target->is32BitFormat);

            // The wanted size at the target's scale, held within the target's texture so that the
            // copy does not read past its edge.
            const GSSize copy{std::min(target->texture->width, GSScaledExtent(width, target->scale)),
                              std::min(target->texture->height, GSScaledExtent(height, target->scale))};
            if (toIndices) {
                // A 32-bit pixel holds four indices, two across and two down; a 16-bit pixel holds
                // two, side by side. A 640x448 target therefore gives 1280x896 or 1280x448
                // indices.
                if (tbp != target->TEX0.tbp0())
                    src->unscaledSize = {target->unscaledSize.width * 2,
                                         target->unscaledSize.height * (targetFormat.bitsPerPixel == 32 ? 2 : 1)};
                else
                    src->unscaledSize = {width, height};
                // Indices are produced per GS pixel, not per upscaled texel, so the target's scale
                // is not carried over.
                src->scale = 1.0f;
            } else {
                src->scale = target->scale;
            }

            // When no conversion is needed the target's texture is used directly and nothing is
            // copied.
            if (ConvertShaderOf(selector) == shader_convert::kCopy && copy.width > 0 && copy.height > 0) {
                ViewTarget(*src, *target);
                // The view exposes the target's full size, so where that differs from the
                // texture's, the region holds sampling to the size the draw asked for.
                if (target->unscaledSize.width != width) src->region.SetX(0, width);
                if (target->unscaledSize.height != height) src->region.SetY(0, height);
                // A view follows later changes of the target, so one taken while the target is
                // being drawn to, or for a shuffle, is not kept.
                temporary = drawTarget || shuffle;
            } else {
                src->texture = device.ObtainSurfaceForSize(target->texture->usage, copy, 1, target->texture->format,
                                                           copy.width == 0 || copy.height == 0, true);
                if (!src->texture) {
                    ConsoleErrorf("Failed to allocate %dx%d texture for target copy to source", copy.width,
                                  copy.height);
                    delete src;
                    return nullptr;
                }
                targetMemoryUsage += CountedBytes(src->texture);
                if (toIndices) {
                    // Alpha is one of the bytes that become indices, so the correction is undone
                    // first. This must precede the conversions below, which read target->texture
                    // afresh.
                    if (target->rtaCorrected) target->ConvertWithRtaDecorrection();
                    // The buffer widths in pixels: the target's own, and the index texture's (twice the
                    // target's when the bases differ, so that a row of its pages is a row of the target's).
                    const uint32_t offset = tbp != target->TEX0.tbp0()
                                                ? std::max<uint32_t>(1, target->TEX0.tbw()) * 128
                                                : std::max<uint32_t>(1, tex0.tbw()) * 64;
                    // A buffer width of 0 is treated as 1, or 64 pixels. With a width of 10 the
                    // target's rows are 640 pixels, and the index rows are 1280 when the bases
                    // differ.
                    const uint32_t targetWidth = std::max<uint32_t>(1, target->TEX0.tbw()) * 64;
                    if (options.UserHacks_NativePaletteDraw || target->scale <= 1.0f) {
                        device.ConvertToPaletteIndices(target->texture, target->scale, static_cast<uint32_t>(x),
                                                       static_cast<uint32_t>(y), targetWidth, target->TEX0.psm(),
                                                       src->texture, offset);
                    } else {
                        // An upscaled target is first reduced to native size, so that one texel
                        // stands for one GS pixel when its bytes are split into indices. The
                        // reduced copy goes back to the pool straight after the conversion.
                        const GSSize native = target->unscaledSize;
                        GSTexture* small = device.ObtainSurfaceForSize(target->texture->usage, native, 1,
                                                                       target->texture->format, false, true);
                        if (small) {
                            const GSRectF whole{0, 0, static_cast<float>(native.width),
                                                static_cast<float>(native.height)};
                            if (options.TargetDownscaleMode != 0)
                                device.DownscaleFiltered(target->texture, small, static_cast<int32_t>(target->scale),
                                                         {0, 0}, whole);
                            else
                                device.StretchCopyConvertingToRect(target->texture, small, whole, true, 32, 32);
                            device.ConvertToPaletteIndices(small, 1.0f, static_cast<uint32_t>(x),
                                                           static_cast<uint32_t>(y), targetWidth, target->TEX0.psm(),
                                                           src->texture, offset);
                            device.ReturnTextureToPool(small);
                        }
                    }
                    // The offset in target pixels becomes one in indices: (32, 16) in a 32-bit
                    // target is (64, 32), but (64, 16) in a 16-bit one, whose pixels hold no
                    // second row.
                    const int32_t y2 = targetFormat.bitsPerPixel == 32 ? 2 * y : y;
                    src->region.SetX(2 * x, width + 2 * x);
                    src->region.SetY(y2, height + y2);
                    // Half the width in target pixels is enough to fill a row of indices. A
                    // mipmapped texture whose target has less valid data than that is used for
                    // this draw and not kept.
                    if (!options.UserHacks_NativePaletteDraw && levels > 1 &&
                        (target->validRect.right < width / 2 || target->validRect.bottom < height / 2))
                        temporary = true;
                } else {
                    uint32_t descriptor = selector;
                    // A corrected target holds scaled alpha, so a plain copy is exchanged for the
                    // shader that undoes the scaling.
                    if (target->rtaCorrected && ConvertShaderOf(selector) == shader_convert::kCopy)
                        descriptor = kSelectorRtaDecorrection;
                    // The source rectangle is a fraction of the target's texture, the destination
                    // is in texels. Both span the same number of texels, so nothing is resized.
                    const GSRectF source{0, 0, static_cast<float>(copy.width) / target->texture->width,
                                         static_cast<float>(copy.height) / target->texture->height};
                    device.StretchCopy(target->texture, source, src->texture,
                                       {0, 0, static_cast<float>(copy.width), static_cast<float>(copy.height)},
                                       descriptor, false);
                }
            }
            if (format.paletteSize) AttachPalette(*src, format.paletteSize, true, clut, true);
            // The texture's width is a power of two, so the limit of 1023 admits up to 512. Wider
            // textures, or another buffer width, reset the offset to zero.
            const bool sameWidth = tex0.tbw() == target->TEX0.tbw() && (1 << tex0.tw()) <= kHalfPixelWidthLimit;
            target->halfPixelOffset = sameWidth && renderer ? renderer->UpscaleRoundingOffset() : 0.0f;
        } else {
            // Here the whole texture area is tested against the pending uploads, not just the part
            // the draw uses.
            if (GSRectsMeet(target->dirtyRegions.BoundingRect(target->TEX0.raw, target->unscaledSize),
                            {x, y, x + width, y + height}))
                UploadDirtyRegions(*target, false);
            // When a shuffle reads its own draw target as P_8, the region is left as it is, and
            // the shuffle works from the unshifted view.
            if (!(renderer && renderer->TextureIsDrawTarget(tbp, false) && psm == psm::P_8 && shuffle)) {
                // The view covers the target's full texture, so the offset is expressed by the
                // region: x = 64 with a width of 256 gives 64 to 320. For a negative start the
                // right edge comes from the requested region instead.
                src->region.SetX(x, x < 0 ? x + region.Right() : x + width);
                src->region.SetY(y, y < 0 ? y + region.Bottom() : y + height);
            }
            ViewTarget(*src, *target);
            temporary = (psm == psm::P_8 && shuffle) || drawTarget;
            TakeTargetAlphaRange(*src, *target, texa, target->is32BitFormat);
            if (format.paletteSize) AttachPalette(*src, format.paletteSize, true, clut, true);
        }
    }

    if (temporary) {
        // There is one slot for a temporary source, so it is emptied before being filled again.
        // Such a source is not in the map and needs no pages.
        DropPendingSource();
        temporarySource = src;
        return src;
    }
    // The pages have to be known before the source enters the map, whose per-page lists are what
    // RemoveSource later unlinks it from.
    src->ComputePages();
    sourceMap.Add(src);
    return src;
}

// Points the source at the target's own texture without taking ownership: sharedTexture keeps
// ReplaceSourceTexture from recycling it or subtracting its bytes. The region, alpha range and
// palette are left to the caller, while size and scale set earlier are overwritten.
void GSTextureCache::ViewTarget(Source& source, Target& target) {
    source.texture = target.texture;
    source.sharedTexture = 1;
    source.targetDirect = 1;
    source.fromTarget = 1;
    source.fromTargetPtr = &target;
    source.fromTargetTEX0 = target.TEX0.raw;
    source.unscaledSize = target.unscaledSize;
    source.scale = target.scale;
    source.endBlock = target.endBlock;
    source.is32BitFormat = target.is32BitFormat;
}

// Finds the shared palette with these contents and ties it to the source. Without needTexture the
// palette texture stays null, as the colours are already in the texels. With computeAlpha the
// source's alpha range becomes that of the palette's entries, since these are what sampling
// yields.
void GSTextureCache::AttachPalette(Source& source, uint16_t entryCount, bool needTexture, const uint32_t* clut,
                                   bool computeAlpha) {
    source.palette = LookupPalette(clut, entryCount, needTexture);
    if (needTexture && source.palette) source.palette->CreateTexture();
    source.paletteTexture = needTexture && source.palette ? source.palette->texture : nullptr;
    if (!computeAlpha || !source.palette) return;
    source.alphaMin = source.palette->alphaMin;
    source.alphaMax = source.palette->alphaMax;
    source.alphaRangeValid = 1;
    const Target* t = source.fromTargetPtr;
    // P_8H takes its index from the top byte of a 32-bit pixel, which is the target's alpha. The
    // target's alpha range therefore bounds the entries that can be looked up: for alpha 16 to 31,
    // just the 16 entries from clut + 16 are scanned.
    if (source.TEX0.psm() == psm::P_8H && source.fromTarget && t && (t->validAlphaLow || t->validAlphaHigh)) {
        const uint8_t first = static_cast<uint8_t>(t->alphaMin), last = static_cast<uint8_t>(t->alphaMax);
        // The casts keep the low 8 bits, which can turn the pair round; the range of the whole
        // palette then stays in force.
        if (first <= last) {
            uint8_t range[2];
            GSScanAlphaRange(range, reinterpret_cast<const uint8_t*>(source.palette->clut + first), last - first + 1,
                             1, static_cast<ptrdiff_t>((last - first + 1) * sizeof(uint32_t)));
            source.alphaMin = range[0];
            source.alphaMax = range[1];
        }
    }
}

// Uses a palette texture supplied by the caller in place of a shared palette. Its colours are not
// examined here, so the alpha range goes back to the full 0 to 255 and is marked as not known.
void GSTextureCache::ClearSourcePalette(Source& source, GSTexture* texture) {
    source.palette.reset();
    source.paletteTexture = texture;
    source.alphaRangeValid = 0;
    source.alphaMin = 0;
    source.alphaMax = 255;
}
