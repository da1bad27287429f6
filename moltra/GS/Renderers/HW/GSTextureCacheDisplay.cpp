// Targets for readers other than the draw: the colour target that holds a display circuit's frame buffer, the
// target whose texture holds a palette the GPU reads, and the shared palettes of the palette map.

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

// Finds textures for the display circuits and for palette reads. The display lookup searches the
// colour targets in three passes, by base, by containment, then by base and width alone, and
// adapts what it finds; failing that, the upload log decides whether to show nothing, extend the
// target of an upload, or build a new target from local memory. The palette target lookup walks
// the same colour list but returns a texture with an offset and scale. Shared palettes live in
// their own map and are handed out as shared pointers.
constexpr uint8_t kPaletteInTargetLevel = 2;

// A target at the right place that may still show a frame of another width.
bool acceptsWidth(const GSTextureCache::Target& t, uint32_t bw) {
    // Only a target of another width that is more than one unit wide, has aged, and has memory
    // writes pending is refused.
    return t.TEX0.tbw() == bw || t.TEX0.tbw() <= 1 || t.age < 1 || t.dirtyRegions.empty();
}

}  // namespace

// Returns null when adapting fails and no new target can be made, which includes a size that is
// not positive, or when the display area was just cleared on the GPU. For feedback the upload log
// is not consulted.
GSTextureCache::Target* GSTextureCache::ResolveDisplayTarget(GIFRegTEX0 tex0, GSSize size, float scale,
                                                             bool isFeedback) {
    const uint32_t bp = tex0.tbp0(), bw = tex0.tbw(), psm = tex0.psm();
    TargetList& colour = targetLists[kColorTarget];
    const auto logDeletion = [&](const char* prefix, const Target& t) {
        ConsoleDevWarningf("%sWanted %x psm %x bw %x, got %x psm %x bw %x, deleting", prefix, bp, psm, bw,
                           t.TEX0.tbp0(), t.TEX0.psm(), t.TEX0.tbw());
    };
    const auto grow = [&](Target& t) {
        if (size.width > 0 || size.height > 0) GrowDisplayTarget(t, tex0, size.width, size.height);
    };

    Target* found = nullptr;
    for (uint16_t i = colour.First(); i != FastList<Target*>::kEnd && !found;) {
        // The successor is fetched before the body runs, because the entry may be deleted there.
        const uint16_t next = colour.Next(i);
        Target* t = colour.Value(i);
        if (t->TEX0.tbp0() == bp && t->endBlock >= bp) {
            if (acceptsWidth(*t, bw)) {
                found = t;
            } else if (t->dirtyRegions.size() == 1 && t->dirtyRegions[0].bw == bw) {
                // The memory was written again at the new width.
                t->TEX0 = GSTex0WithWidth(t->TEX0, bw);
                // The width has to be replaced first, since the bounding rectangle is worked out
                // from TEX0. What was drawn at the old width no longer counts, so the drawn area
                // is emptied.
                t->validRect = t->dirtyRegions.BoundingRect(t->TEX0.raw, t->unscaledSize);
                t->RecomputeEndBlock();
                t->drawnRect = {};
                found = t;
            } else {
                logDeletion("", *t);
                DeleteTargetAt(kColorTarget, i);
            }
        }
        i = next;
    }
    if (found) grow(*found);

    if (!found) {
        // The end block of the single pixel row just below the display.
        const uint32_t lastRowEnd =
            GSLocalMemory::RectEndBlock(bp, bw, psm, {0, size.height, size.width, size.height + 1});
        const bool stackedAllowed = ActiveGSOptions.TargetInsideLookupLevel >= 1;
        for (uint16_t i = colour.First(); i != FastList<Target*>::kEnd;) {
            const uint16_t next = colour.Next(i);
            Target* t = colour.Value(i);
            const uint32_t tbp = t->TEX0.tbp0(), end = t->UnwrappedEndBlock();
            // When the target runs past the end of memory and the display lies in the wrapped
            // part, the display's base is raised by kBlockCount so that it compares with the
            // target's unwrapped end.
            const uint32_t base = lastRowEnd < tbp && end > kBlockCount ? bp + kBlockCount : bp;
            // A display starting exactly size.height rows into a target of the same width and
            // format is its second frame, and is accepted without the containment test. For 32-bit
            // colour, width 10 and height 224, that is 7 page rows of 320 blocks, or 2240 blocks
            // past the base.
            const bool stacked = stackedAllowed && t->TEX0.tbw() == bw && t->TEX0.psm() == psm &&
                                 GSBlockAddress(psm, tbp, t->TEX0.tbw(), 0, size.height) == bp;
            // Among several fitting targets the most recently drawn one wins.
            if (base < tbp || base > end ||
                (!stacked && !t->ContainsRect(bp, bw, psm, {0, 0, size.width, size.height})) ||
                (found && found->DrawsAgo() < t->DrawsAgo())) {
                i = next;
                continue;
            }
            if (acceptsWidth(*t, bw)) {
                found = t;
                grow(*t);
            } else {
                logDeletion("2 ", *t);
                DeleteTargetAt(kColorTarget, i);
            }
            i = next;
        }
    }

    if (!found) {
        // The first pass has found or deleted every target at bp whose end block is not below bp,
        // so what can still match here is a target that wraps round the end of memory.
        for (uint16_t i = colour.First(); i != FastList<Target*>::kEnd; i = colour.Next(i)) {
            if (colour.Value(i)->TEX0.tbp0() == bp && colour.Value(i)->TEX0.tbw() == bw) {
                found = colour.Value(i);
                break;
            }
        }
    }

    if (found) {
        ResizePlan plan;
        plan.requested = size;
        plan.scale = scale;
        TargetRequest q;
        q.TEX0 = tex0;
        q.size = size;
        q.scale = scale;
        q.preload = ActiveGSOptions.TextureCacheOptionA;
        // The display shows what is already there, so neither colour nor alpha may be given up
        // while adapting.
        q.preserveRGB = q.preserveAlpha = true;
        if (Target* t = AdaptFoundTarget(plan, found, q, true)) return t;
    }

    // A new target, preloaded from local memory.
    const auto makeTarget = [&]() -> Target* {
        if (size.width <= 0 || size.height <= 0) return nullptr;
        Target* t = AllocateTarget(tex0, size.width, size.height, scale, kColorTarget, true);
        if (!t) return nullptr;
        PreloadTarget(tex0, size, size, true, ActiveGSOptions.TextureCacheOptionA, false, {}, t, nullptr);
        t->createdForDisplay = t->used = 1;
        StampNewTarget(*t);
        AbsorbOverlappingTargets(*t, nullptr);
        return t;
    };

    if (!isFeedback) {
        // The newest upload under the display, searched back 500 draws; without one the target is made from
        // local memory.
        std::vector<GSUploadRecord>& log = m_state.uploads;
        const uint32_t displayEnd = GSLocalMemory::RectEndBlockUnwrapped(bp, bw, psm, {0, 0, size.width, size.height});
        // The window is measured from the newest record and not from the current draw, so the log
        // stays searchable after a long run without uploads.
        const uint64_t newest = log.empty() ? 0 : log.back().drawNumber;
        size_t used = log.size();
        for (size_t i = log.size(); i-- > 0;) {
            const GSUploadRecord& r = log[i];
            if (newest - r.drawNumber > kGSUploadLogWindow) break;
            if (r.flag) continue;
            const GIFRegBITBLTBUF b = r.bitbltbuf;
            // The block ranges must overlap and the bit layouts must be compatible.
            if (GSLocalMemory::RectEndBlockUnwrapped(b.dbp(), b.dbw(), b.dpsm(), r.rect) >= bp &&
                b.dbp() <= displayEnd && GSPsmBitsCompatible(b.dpsm(), psm)) {
                used = i;
                break;
            }
        }
        // An index equal to the log's size means that no record matched.
        if (used != log.size()) {
            const GSUploadRecord r = log[used];
            // The renderer cleared it on the GPU in the newest batch: there is nothing to show yet.
            if (r.kind == kGSUploadKindGpuClear && r.drawNumber == newest) return nullptr;
            const GIFRegBITBLTBUF b = r.bitbltbuf;
            const uint32_t dbp = b.dbp(), dbw = b.dbw(), dpsm = b.dpsm();
            const uint32_t recordEnd = GSLocalMemory::RectEndBlockUnwrapped(dbp, dbw, dpsm, r.rect);
            // An upload covering exactly the display's blocks is used up: its record leaves the
            // log, and the channels its format writes (mask 7 for colour, 8 for alpha) become
            // valid in the new target.
            if (dbp == bp && recordEnd == displayEnd) {
                log.erase(log.begin() + static_cast<std::ptrdiff_t>(used));
                Target* t = makeTarget();
                if (!t) return nullptr;
                const uint32_t channels = GSPsmChannelMask(dpsm);
                if (channels & 7) t->validRGB = 1;
                if (channels & 8) t->validAlphaLow = t->validAlphaHigh = 1;
                return t;
            }
            // Here the display is only a part of a larger upload of the same pixel width, for
            // example dbw 10 for 640 pixels. The target at the upload's base then serves the
            // display, if there is one.
            if (bp >= GSLocalMemory::RectStartBlock(dbp, dbw, dpsm, r.rect) && recordEnd >= displayEnd &&
                static_cast<int32_t>(dbw) * 64 == size.width) {
                if (Target* t = FindTargetByBase(dbp, dbw, kColorTarget, dbp + 1)) {
                    t->SetOrMergeValidRect(r.rect, true);
                    // The texture must be tall enough for the whole upload before the dirty region
                    // is drawn into it.
                    ResizeTexture(*t, size.width, r.rect.bottom, true, false, {}, false);
                    t->AddDirtyRegion(r.rect, dpsm, dbw, GSPsmChannelMask(dpsm),
                                      GSFormatOf(dpsm).transferBitsPerPixel > 15);
                    UploadDirtyRegions(*t, false);
                    return t;
                }
            }
        }
    }

    return makeTarget();
}

// Returns the texture of the first suitable target, or null. Offset and scale are written only on
// success, so a caller must not read them after null.
GSTexture* GSTextureCache::FindPaletteTarget(uint32_t cbp, uint32_t cpsm, uint32_t cbw, GSPoint& offset, float& scale,
                                             GSSize paletteSize) {
    GSDevice& device = *ActiveGSDevice;
    const TargetList& colour = targetLists[kColorTarget];
    for (uint16_t i = colour.First(); i != FastList<Target*>::kEnd; i = colour.Next(i)) {
        Target* t = colour.Value(i);
        if (!t->used) continue;
        const uint32_t tbp = t->TEX0.tbp0();
        GSPoint at{0, 0};
        if (tbp == cbp) {
            // A palette width of 0 matches a target of any width.
            if (t->TEX0.psm() != cpsm || (cbw != 0 && t->TEX0.tbw() != cbw)) continue;
            if (ActiveGSOptions.TargetDownscaleMode != 0 && t->scale > 1.0f) {
                // The palette is read at the guest's resolution.
                GSTexture* native = device.ObtainTextureShapedLike(*t->texture, t->unscaledSize, false, true);
                // From here the native copy replaces the target's own texture for good. Its bytes
                // are added and the old ones subtracted while t->texture still points to the old
                // texture, and only then are the two exchanged.
                if (!native) return nullptr;
                device.StretchCopyConvertingWhole(t->texture, native, false, 32, 32);
                targetMemoryUsage += CountedBytes(native);
                targetMemoryUsage -= CountedBytes(t->texture);
                device.ReturnTextureToPool(std::exchange(t->texture, native));
                t->scale = 1.0f;
                t->downscaleAllowed = 1;
            }
        } else if (tbp < cbp && t->endBlock >= cbp) {
            if (ActiveGSOptions.GpuTargetClutLevel != kPaletteInTargetLevel) continue;
            const GSSize block = GSFormatOf(cpsm).blockSize;
            // A palette larger than one block must start at the same position modulo 4 blocks as
            // the target: 0x105 in a target at 0x100 is passed over.
            if ((paletteSize.width > block.width || paletteSize.height > block.height) && (cbp & 3) != (tbp & 3))
                continue;
            const TranslationResult placed =
                FindTargetOverlappingDirty(cbp, cbw ? cbw : 1, cpsm, {0, 0, paletteSize.width, paletteSize.height}, t);
            if (!placed.valid) continue;
            at = {placed.rect.left, placed.rect.top};
        } else {
            continue;
        }
        const GSRect area{at.x, at.y, at.x + paletteSize.width, at.y + paletteSize.height};
        const bool dirtyThere = std::any_of(t->dirtyRegions.begin(), t->dirtyRegions.end(), [&](const DirtyRegion& r) {
            return GSRectIsProper(GSRectClampedInto(r.RectInPsm(t->TEX0.raw, false), area));
        });
        // Memory newer than the texture is pending under the palette, so the texture would give
        // old colours.
        if (dirtyThere) continue;

        GSClut& clut = m_state.localMemory.clut;
        // The palette was taken from this same texture, which has been drawn to since, so it is
        // marked for a new read.
        if (clut.gpuSource == t->texture && clut.gpuSourceDrawNumber < t->lastDrawNumber) {
            clut.gpuSourceDrawNumber = t->lastDrawNumber;
            clut.gpuPaletteDirty = 1;
        }
        offset = at;
        scale = t->scale;
        // Palette readers expect plain alpha, so the target leaves its corrected form before its
        // texture is handed out.
        t->ConvertWithRtaDecorrection();
        return t->texture;
    }
    return nullptr;
}

// Palettes of 16 entries have a map of their own, and other counts share the second. The texture
// is made on the first request that wants one, so a palette first looked up without it gains it
// later.
std::shared_ptr<GSTextureCache::Palette> GSTextureCache::LookupPalette(const uint32_t* clut, uint16_t entryCount,
                                                                       bool makeTexture) {
    auto& map = paletteMap[entryCount == 16 ? 0 : 1];
    if (const auto it = map.find(PaletteKey{clut, entryCount}); it != map.end()) {
        if (makeTexture && !it->second->texture) it->second->CreateTexture();
        return it->second;
    }
    if (map.size() >= kPalettesReserved) {
        // Palettes only the map still holds make room.
        const size_t before = map.size();
        // A use count of 1 is the map's own reference. If every palette is in use elsewhere
        // nothing is erased, and the map grows beyond the reserve.
        std::erase_if(map, [](const auto& entry) { return entry.second.use_count() <= 1; });
        if (map.size() != before) map.reserve(kPalettesReserved);
    }
    auto palette = std::make_shared<Palette>(*this, clut, entryCount, makeTexture);
    // The entry's shared pointer keeps alive the palette whose clut the key was built from.
    map.emplace(PaletteKey{palette->clut, entryCount}, palette);
    return palette;
}
