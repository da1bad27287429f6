// The hash cache's keys and the hashing of texture contents, the source regions of CLAMP's region modes, and
// the per-vsync ageing of sources, hash-cache entries, targets and remembered target sizes.

#define XXH_STATIC_LINKING_ONLY  // the streaming state lives on the stack
#include <xxhash.h>

#include <algorithm>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

// TBP0 and TBW fall outside this mask, so equal contents stored at different addresses or buffer
// widths get equal keys and share one entry.
constexpr uint64_t kKeyTex0Mask = 0x3FFF00000;  // PSM, TW and TH
constexpr uint64_t kKeyTexaMask = 0xFF000080FF;  // TA0, AEM and TA1
constexpr uint32_t kRowAlignment = 32;
constexpr size_t kBlockBytes = 256;
// An entry count, not bytes. Entries still referenced count towards it but are not pruned, so the
// cache can stay above it.
constexpr size_t kHashCacheSoftLimit = 800;
constexpr uint16_t kHashEntryLifetime = 30;  // vsyncs of an unreferenced entry
constexpr uint32_t kSourceLifetime = 30;
constexpr uint32_t kShortSourceLifetime = 3;  // borrowed, preloading off or a large texture
constexpr uint32_t kTargetLifetime = 60;
// A spared target restarts here instead of at 0, so if nothing else resets its age it is examined
// again after 51 more vsyncs (10 + 51 = 61 > 60).
constexpr uint32_t kKeptTargetAge = 10;

// The wrap modes of CLAMP's region modes.
constexpr uint32_t kRegionClamp = 2;
constexpr uint32_t kRegionRepeat = 3;

// One axis of FromClamp: the pair, or none as {0, 0}.
std::pair<int32_t, int32_t> regionPair(uint32_t mode, uint32_t minimum, uint32_t maximum, int32_t size) {
    const int32_t lo = static_cast<int32_t>(minimum), hi = static_cast<int32_t>(maximum);
    if (mode == kRegionClamp) {
        // Both bounds are inclusive in the register and the returned end is exclusive. With size
        // 256, 16 to 79 spans 64 texels and gives {16, 80}; 0 to 255 is the whole axis and gives
        // none; 0 to 300 reaches past the texture and gives {0, 301}.
        if (hi >= lo && (hi - lo + 1 < size || hi >= size)) return {lo, hi + 1};
    } else if (mode == kRegionRepeat && minimum != 0) {
        const int32_t fix = hi, top = static_cast<int32_t>(minimum | maximum);
        // In this mode minimum is a mask and maximum the bits ORed in, so coordinates fall between
        // fix and mask | fix. Mask 63 with fix 64 gives {64, 128}, even for size 64, because the
        // window is shifted off the texture. Mask 63 with fix 0 and size 64 is plain repetition
        // and gives none.
        if (top - fix + 1 < size || (fix != 0 && size >= top - fix + 1)) return {fix, top + 1};
    }
    return {0, 0};
}

// Takes the log2 sizes of TEX0: 1024x512 (10 and 9) is large, 1024x256 (10 and 8) is not.
bool isLargeTexture(uint32_t tw, uint32_t th) {
    const uint32_t larger = std::max(tw, th), smaller = std::min(tw, th);
    return larger > 10 || (larger == 10 && smaller > 8);
}

}  // namespace

GSTextureCache::SourceRegion GSTextureCache::SourceRegion::FromClamp(GIFRegTEX0 tex0, GIFRegCLAMP clamp) {
    SourceRegion region;
    const auto [left, right] = regionPair(clamp.wms(), clamp.minu(), clamp.maxu(), 1 << tex0.tw());
    // A real pair has an end of at least 1, so {0, 0} cannot be mistaken for a region.
    if (left != 0 || right != 0) region.SetX(left, right);
    const auto [top, bottom] = regionPair(clamp.wmt(), clamp.minv(), clamp.maxv(), 1 << tex0.th());
    if (top != 0 || bottom != 0) region.SetY(top, bottom);
    return region;
}

GSTextureCache::HashCacheKey GSTextureCache::HashCacheKey::Create(GSTextureCache& cache, GIFRegTEX0 tex0,
                                                                  GIFRegTEXA texa, const uint32_t* clut,
                                                                  const Source::LodRange* lod, SourceRegion region) {
    const GSPixelFormatInfo& format = GSFormatOf(tex0.psm());
    HashCacheKey key;
    key.TEX0 = tex0.raw & kKeyTex0Mask;
    // TEXA is dropped for palette formats and for colorClass 0, so that a change of TEXA does not
    // split their entries.
    key.TEXA = format.paletteSize == 0 && format.colorClass != 0 ? texa.raw & kKeyTexaMask : 0;
    // A null clut leaves 0 here, the value under which textures stored as indices are shared by
    // all palettes.
    key.CLUTHash = clut ? XXH3_64bits(clut, size_t{format.paletteSize} * sizeof(uint32_t)) : 0;
    // Only the region's size enters the key, not its position; what lies at that position is
    // covered by TEX0Hash.
    key.regionWidth = region.HasX() ? static_cast<uint32_t>(region.Right() - region.Left()) : 0;
    key.regionHeight = region.HasY() ? static_cast<uint32_t>(region.Bottom() - region.Top()) : 0;

    // One state runs through every level in order, so a change in any hashed mip level changes the
    // key.
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    cache.HashTextureLevel(tex0, texa, region, &state);
    if (lod && lod->last > lod->first) {
        // tex0 already stands for level lod->first, so i counts from it: first 1 and last 3 add
        // levels 2 and 3, with the region scaled for 1 and 2.
        for (int32_t i = 1; i <= lod->last - lod->first; ++i)
            cache.HashTextureLevel(cache.State().MipLevelTex0(lod->first + i), texa, region.ForMipLevel(i), &state);
    }
    key.TEX0Hash = XXH3_64bits_digest(&state);
    return key;
}

void GSTextureCache::HashTextureLevel(GIFRegTEX0 tex0, GIFRegTEXA texa, SourceRegion region, XXH3_state_s* state) {
    const uint32_t psm = tex0.psm(), bp = tex0.tbp0(), bw = tex0.tbw();
    const GSPixelFormatInfo& format = GSFormatOf(psm);
    const GSSize block = format.blockSize;
    const GSSize size = region.SizeFor(1 << tex0.tw(), 1 << tex0.th());
    const int32_t left = region.HasX() ? region.Left() : 0, top = region.HasY() ? region.Top() : 0;
    const GSRect area{left, top, left + size.width, top + size.height};
    const GSRect aligned = GSRectAlignedOutward(area, block);

    // The quick path hashes blocks as they lie in memory, without unswizzling. It needs a format
    // that owns all 32 stored bits, since otherwise bits belonging to other data in the same
    // blocks would alter the hash.
    if (size.width >= block.width && size.height >= block.height && format.storedBitsMask == 0xFFFFFFFF &&
        region.Right() <= 0 && region.Top() <= 0) {
        const uint8_t* vm = m_state.localMemory.vm;
        for (int32_t y = aligned.top; y < aligned.bottom; y += block.height)
            for (int32_t x = aligned.left; x < aligned.right; x += block.width)
                XXH3_64bits_update(state, vm + size_t{GSBlockAddress(psm, bp, bw, x, y)} * kBlockBytes, kBlockBytes);
        return;
    }

    // The rows of the area as the reader gives them, a band of block rows at a time.
    const bool indices = format.paletteSize != 0;
    const uint32_t bytesPerPixel = indices ? 1 : 4;
    // The pitch follows the block-aligned width, not the texture's: 16 indices take 16 bytes and
    // round up to 32.
    const uint32_t pitch = (static_cast<uint32_t>(aligned.right - aligned.left) * bytesPerPixel + kRowAlignment - 1) &
                           ~(kRowAlignment - 1);
    const size_t rowBytes = static_cast<size_t>(size.width) * bytesPerPixel;
    // The reader starts at the aligned left edge; this skips the texels between it and the
    // region's own left edge.
    const size_t column = static_cast<size_t>(left - aligned.left) * bytesPerPixel;
    const GSBufferLayout layout = GSMakeBufferLayout(bp, bw, psm);
    for (GSRect band = aligned; band.top < aligned.bottom;) {
        const GSRect done = ReadBandToUnswizzleBuffer(layout, band, pitch, texa.raw, indices);
        // Block alignment can add rows above and below the area; they are cut off here so that
        // neighbouring data does not enter the hash.
        const int32_t first = std::max(done.top, area.top), last = std::min(done.bottom, area.bottom);
        const uint8_t* row = m_unswizzleBuffer + static_cast<size_t>(first - done.top) * pitch + column;
        // Equality means no padding and a column of 0, so the rows are contiguous and one update
        // gives the same digest as one per row.
        if (rowBytes == pitch) {
            XXH3_64bits_update(state, row, static_cast<size_t>(std::max(0, last - first)) * pitch);
        } else {
            for (int32_t y = first; y < last; ++y, row += pitch) XXH3_64bits_update(state, row, rowBytes);
        }
        // The reader decides how many rows fit in a band, so the next one starts where it stopped.
        band.top = done.bottom;
    }
}

void GSTextureCache::AgeHashCache() {
    bool prune = hashCache.size() > kHashCacheSoftLimit;
    if (prune) hashCachePruneList.clear();
    for (auto it = hashCache.begin(); it != hashCache.end();) {
        HashCacheEntry& entry = it->second;
        // A referenced entry neither ages nor becomes a candidate for pruning.
        if (entry.refcount != 0) {
            ++it;
            continue;
        }
        if (++entry.age > kHashEntryLifetime) {
            it = EraseHashCacheEntry(it);
            continue;
        }
        if (prune) {
            // Expired entries erased earlier in this pass may already have brought the cache down
            // to the limit; collecting then stops.
            prune = hashCache.size() > kHashCacheSoftLimit;
            if (prune) hashCachePruneList.emplace_back(it, entry.age);
        }
        ++it;
    }
    if (!prune) return;
    // Oldest first, so the entries unused for longest go before recent ones. The list holds
    // iterators, which must stay valid while other entries are erased.
    std::stable_sort(hashCachePruneList.begin(), hashCachePruneList.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    const size_t excess = hashCache.size() - kHashCacheSoftLimit;
    const size_t count = std::min(hashCachePruneList.size(), excess);
    for (size_t i = 0; i < count; ++i) EraseHashCacheEntry(hashCachePruneList[i].first);
}

void GSTextureCache::AgeEntries() {
    // Removal waits until the loop is over, since RemoveSource changes the set being walked.
    std::vector<Source*> expired;
    for (Source* s : sourceMap.sources) {
        const bool shortLived = s->hashCacheEntry || ActiveGSOptions.TexturePreloading == 0 ||
                                isLargeTexture(s->TEX0.tw(), s->TEX0.th());
        // The age is raised before the test, so a source that nothing resets goes on the 4th or
        // the 31st call.
        if (++s->age > (shortLived ? kShortSourceLifetime : kSourceLifetime)) expired.push_back(s);
    }
    for (Source* s : expired) sourceMap.RemoveSource(s);

    AgeHashCache();

    // Whether the stored ranges overlap; a range whose end lies below its start never does.
    const auto overlaps = [](uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) {
        // Lifts a by one lap of memory when b runs past the end. For b from kBlockCount - 32 to
        // kBlockCount + 31, a range of 0 to 31 becomes kBlockCount to kBlockCount + 31 and is
        // found to overlap.
        if (a1 < b0 && b1 > kBlockCount) {
            a0 += kBlockCount;
            a1 += kBlockCount;
        }
        return b1 >= b0 && a1 >= a0 && a1 >= b0 && b1 >= a0;
    };
    const auto overlapsAnother = [&](const Target& t) {
        // Both lists are searched, so a depth target can push out a colour target and the reverse.
        for (const TargetList& list : targetLists)
            for (uint16_t i = list.First(); i != FastList<Target*>::kEnd; i = list.Next(i)) {
                const Target* other = list.Value(i);
                if (other != &t && overlaps(t.TEX0.tbp0(), t.endBlock, other->TEX0.tbp0(), other->endBlock))
                    return true;
            }
        return false;
    };
    for (int32_t type = 0; type < 2; ++type) {
        TargetList& list = targetLists[type];
        for (uint16_t i = list.First(); i != FastList<Target*>::kEnd;) {
            // Read before DeleteTarget can unlink the current node.
            const uint16_t next = list.Next(i);
            Target& t = *list.Value(i);
            i = next;
            if (++t.age <= kTargetLifetime) continue;
            // Pending writes that cover the whole valid rectangle leave nothing drawn in the
            // target worth keeping.
            const bool overwritten =
                !t.dirtyRegions.empty() &&
                GSRectCovers(t.dirtyRegions.BoundingRect(t.TEX0.raw, {t.validRect.right, t.validRect.bottom}),
                             t.validRect);
            // Age alone does not delete a target: with no rival for its blocks and no full
            // overwrite, it may hold the only copy of what was drawn.
            if (overlapsAnother(t) || overwritten)
                DeleteTarget(&t);
            else
                t.age = kKeptTargetAge;
        }
    }

    AgeTargetHeights();
}
