// Sources made from local memory fill their textures lazily: a draw asks for the rectangle it reads and only
// the 256-byte blocks not yet in the texture are read, unswizzled and uploaded, merged into at most three
// waiting rectangles. Textures small enough are loaded whole, one mip layer at a time, and reloaded only when
// the layer's contents hash changes.

#define XXH_STATIC_LINKING_ONLY  // the streaming state lives on the stack
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

constexpr uint32_t kRowAlignment = 32;
// One bit for each block, 32 to a word.
constexpr uint32_t kValidBlockWords = GSTextureCache::kBlockCount / 32;
constexpr uint32_t kPendingRectCapacity = 3;
constexpr int32_t kMipLayers = 7;
constexpr uint32_t kLargestUploadLog2 = 11;  // textures wider or higher than 2048 are uploaded as 2048

// Rounds the row up to a multiple of 32 bytes: 10 pixels of 4 bytes are 40 bytes and give a pitch
// of 64, while 16 pixels give 64 exactly.
uint32_t rowPitch(int32_t width, uint32_t bytesPerPixel) {
    return (static_cast<uint32_t>(width) * bytesPerPixel + kRowAlignment - 1) & ~(kRowAlignment - 1);
}

// The region on its restricted axes, (0, 0, width, height) on the free ones.
GSRect regionRect(const GSTextureCache::SourceRegion& region, int32_t width, int32_t height) {
    return region.RectFor(width, height);
}

}  // namespace

// Both arguments are base-2 logarithms. With preloading on, 512x512 (9, 9) and 1024x256 (10, 8)
// pass, while 1024x512 (10, 9) is filled block by block.
bool GSTextureCache::CanLoadWhole(uint32_t tw, uint32_t th) {
    const uint32_t larger = std::max(tw, th), smaller = std::min(tw, th);
    return ActiveGSOptions.TexturePreloading != 0 && (larger <= 9 || (larger == 10 && smaller <= 8));
}

// Makes the rectangle present in the texture's layer before a draw samples it. The ages are reset
// ahead of the early return, so a source that needs no upload, and the target behind it, still
// count as used.
void GSTextureCache::Source::UpdateRect(const GSRect& rect, int32_t layer) {
    age = 0;
    if (fromTargetPtr) fromTargetPtr->age = 0;
    if (fromTarget || hashCacheEntry || (completeLayers >> layer) & 1) return;
    if (CanLoadWhole(TEX0.tw(), TEX0.th())) {
        ReloadLayerIfChanged(layer);
        return;
    }

    const uint32_t psm = TEX0.psm();
    const GSPixelFormatInfo& format = GSFormatOf(psm);
    const GSSize block = format.blockSize;
    const GSRect whole = regionRect(region, 1 << TEX0.tw(), 1 << TEX0.th());
    const GSRect clamped = region.bits ? GSRectClampedInto(rect, whole) : rect;
    const GSRect aligned = GSRectAlignedOutward(clamped, block);
    // The layer is marked complete before its blocks are uploaded; that holds because the rest of
    // this call queues and flushes whatever is still absent. Later calls then return at the top.
    if (GSRectCovers(aligned, whole)) completeLayers |= uint8_t(1u << layer);

    if (!validBlocks) {
        validBlocks = std::make_unique<uint32_t[]>(kValidBlockWords);
        std::memset(validBlocks.get(), 0, kValidBlockWords * sizeof(uint32_t));
    }
    const uint32_t bp = TEX0.tbp0(), bw = TEX0.tbw();
    const GSBufferLayout layout = GSMakeBufferLayout(bp, bw, psm);
    uint32_t queued = 0;
    for (int32_t y = aligned.top; y < aligned.bottom; y += block.height) {
        for (int32_t x = aligned.left; x < aligned.right; x += block.width) {
            // When the buffer repeats inside the texture, one block of memory stands at several
            // texture positions, and marking it by address would leave the other positions
            // unfilled. The bit is then the position in a grid 128 blocks wide: with 8x8 blocks,
            // (16, 8) gives 1 * 128 + 2 = 130, which is bit 2 of word 4.
            const uint32_t bit = repeating ? static_cast<uint32_t>((y / block.height) * 128 + x / block.width) %
                                                 kBlockCount
                                           : GSBlockAddress(psm, bp, bw, x, y);
            uint32_t& word = validBlocks[bit >> 5];
            const uint32_t mask = 1u << (bit & 31);
            if (word & mask) continue;
            // Marked at queueing time, so a block is queued once even though its upload may wait
            // for a later flush.
            word |= mask;
            QueueUploadRect({x, y, x + block.width, y + block.height}, layer, layout);
            ++queued;
        }
    }
    if (queued == 0) return;
    GSUnswizzledBytes += uint64_t{queued} * block.width * block.height * (paletteTexture ? 4 : 1);
    // Sends what is still waiting, so no rectangle outlives the call. The next call may be for
    // another layer, and the queue does not record which layer a rectangle belongs to.
    FlushPendingUploads(pendingUploadCount, layer, layout);
}

// Lends the level's TEX0 to the source while UpdateRect runs, since the base, width and size used
// there and in the flush are taken from the member. A level whose TEX0 equals the one last loaded
// is skipped, and the layer bound keeps the index within the per-layer records.
void GSTextureCache::Source::ReloadMipLevel(GIFRegTEX0 tex0, const GSRect& rect, int32_t layer) {
    if (layer >= kMipLayers || fromTarget || tex0.raw == layerTEX0[layer]) return;
    layerTEX0[layer] = tex0.raw;
    const GIFRegTEX0 own = TEX0;
    TEX0 = tex0;
    UpdateRect(rect, layer);
    TEX0 = own;
}

void GSTextureCache::Source::ReloadLayerIfChanged(int32_t layer) {
    GSTextureCache& cache = *ActiveTextureCache;
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    cache.HashTextureLevel(TEX0, TEXA, region, &state);
    const uint64_t hash = XXH3_64bits_digest(&state);
    const uint8_t bit = uint8_t(1u << layer);
    // Set before the comparison, so an unchanged layer is also marked complete and is not hashed
    // again until this bit is cleared.
    completeLayers |= bit;
    // The stored hash means nothing until the layer has been loaded once, hence the test of the
    // valid bit beside it.
    if ((layerHashValid & bit) && layerHash[layer] == hash) return;
    layerHashValid |= bit;
    layerHash[layer] = hash;

    // 255 down to 0 is the empty range: merged by min and max below, it changes nothing.
    uint8_t range[2] = {255, 0};
    const SourceRegion levelRegion = layer > 0 ? region.ForMipLevel(layer) : region;
    cache.ReadTextureIntoLayer(TEX0, TEXA, levelRegion, paletteTexture != nullptr, texture, layer,
                               alphaRangeValid ? range : nullptr);
    // The range is widened and not replaced, because other layers of the same texture contribute
    // to it.
    if (alphaRangeValid) {
        alphaMin = std::min(alphaMin, range[0]);
        alphaMax = std::max(alphaMax, range[1]);
    }
}

// Unswizzles the region into one layer, straight into mapped texture memory when possible and
// otherwise through the unswizzle buffer. The readers work on whole blocks, so the area read may
// be larger than the area wanted, and the surplus is cut away before the upload.
void GSTextureCache::ReadTextureIntoLayer(GIFRegTEX0 tex0, GIFRegTEXA texa, SourceRegion region, bool paletteIndices,
                                          GSTexture* texture, int32_t layer, uint8_t* alphaRange) {
    const uint32_t psm = tex0.psm();
    const GSPixelFormatInfo& format = GSFormatOf(psm);
    const GSRect rect = regionRect(region, 1 << tex0.tw(), 1 << tex0.th());
    const GSRect read = GSRectAlignedOutward(rect, format.blockSize);
    const GSBufferLayout layout = GSMakeBufferLayout(tex0.tbp0(), tex0.tbw(), psm);
    const uint32_t bytesPerPixel = paletteIndices ? 1 : 4;
    const int32_t width = rect.right - rect.left, height = rect.bottom - rect.top;
    const GSReadTextureFn reader = paletteIndices ? format.readTextureIndexed : format.readTexture;

    GSTextureMap map;
    const GSRect destination{0, 0, width, height};
    // Direct mapping needs a region that already lies on block edges, or the reader would write
    // past the mapped area. The alpha scan takes its pixels from the unswizzle buffer, so a wanted
    // range rules this path out.
    if (read == rect && !alphaRange && texture->Map(map, &destination, layer)) {
        reader(m_state.localMemory, layout, read, map.bits, static_cast<int>(map.pitch), texa.raw);
        texture->Unmap();
        return;
    }

    // In bands of block rows that fit the unswizzle buffer.
    const uint32_t pitch = rowPitch(read.right - read.left, bytesPerPixel);
    // Bytes to skip in a row before the first wanted pixel. A region starting at x = 12 with
    // blocks 8 wide is read from 8, so 4 pixels, or 16 bytes at 4 bytes each, are skipped.
    const size_t column = static_cast<size_t>(rect.left - read.left) * bytesPerPixel;
    uint8_t low = 255, high = 0;
    for (GSRect band = read; band.top < read.bottom;) {
        const GSRect done = ReadBandToUnswizzleBuffer(layout, band, pitch, texa.raw, paletteIndices);
        // Cuts off the rows that were read merely because of block alignment, above the region in
        // the first band and below it in the last.
        const int32_t top = std::max(done.top, rect.top), bottom = std::min(done.bottom, rect.bottom);
        if (top < bottom) {
            const uint8_t* first = m_unswizzleBuffer + static_cast<size_t>(top - done.top) * pitch + column;
            if (alphaRange) {
                uint8_t r[2];
                GSScanAlphaRange(r, first, width, bottom - top, pitch);
                low = std::min(low, r[0]);
                high = std::max(high, r[1]);
            }
            texture->UploadRect({0, top - rect.top, width, bottom - rect.top}, first, pitch, layer);
        }
        // The next band starts where the last one ended, so the loop relies on each read returning
        // at least one row.
        band.top = done.bottom;
    }
    if (alphaRange) {
        alphaRange[0] = low;
        alphaRange[1] = high;
    }
}

// Joins neighbouring blocks so that fewer uploads are made; which layer they belong to matters
// when the queue overflows and is partly flushed.
void GSTextureCache::Source::QueueUploadRect(const GSRect& rect, int32_t layer, const GSBufferLayout& layout) {
    if (!pendingUploadRects) pendingUploadRects = std::make_unique<GSRect[]>(kPendingRectCapacity + 1);
    pendingUploadRects[pendingUploadCount++] = rect;
    // One join can make another possible, hence the loop. For a 16x16 area of 8x8 blocks, the
    // upper two become (0,0,16,8); the third stays apart because its width differs; the fourth
    // completes (0,8,16,16), which then joins the first row into (0,0,16,16).
    while (pendingUploadCount >= 2) {
        GSRect& a = pendingUploadRects[pendingUploadCount - 2];
        const GSRect& b = pendingUploadRects[pendingUploadCount - 1];
        if (a.top == b.top && a.bottom == b.bottom && a.right == b.left)
            a.right = b.right;
        else if (a.left == b.left && a.right == b.right && a.bottom == b.top)
            a.bottom = b.bottom;
        else
            break;
        --pendingUploadCount;
    }
    // At three waiting, the oldest is sent. Joins look at the last two alone, so the newer pair is
    // worth keeping.
    if (pendingUploadCount > 2) FlushPendingUploads(1, layer, layout);
}

// Uploads the first count rectangles and keeps the rest. Rectangles are in texture coordinates;
// subtracting the region's corner turns them into positions in the GS texture, which holds just
// the region.
void GSTextureCache::Source::FlushPendingUploads(uint32_t count, int32_t layer, const GSBufferLayout& layout) {
    GSTextureCache& cache = *ActiveTextureCache;
    const int32_t textureW = 1 << std::min<uint32_t>(TEX0.tw(), kLargestUploadLog2);
    const int32_t textureH = 1 << std::min<uint32_t>(TEX0.th(), kLargestUploadLog2);
    const SourceRegion levelRegion = layer > 0 ? region.ForMipLevel(layer) : region;
    const GSRect whole = regionRect(levelRegion, textureW, textureH);
    const bool indices = paletteTexture != nullptr;
    const GSPixelFormatInfo& format = GSFormatOf(layout.psm);
    const GSReadTextureFn reader = indices ? format.readTextureIndexed : format.readTexture;
    const uint32_t bytesPerPixel = indices ? 1 : 4;
    const int32_t areaWidth = levelRegion.HasX() ? whole.right - whole.left : textureW;
    const uint32_t regionPitch = rowPitch(std::max(areaWidth, format.blockSize.width), bytesPerPixel);
    GSLocalMemory& memory = cache.LocalMemory();
    uint8_t* const buffer = cache.UnswizzleBuffer();

    for (uint32_t i = 0; i < count; ++i) {
        const GSRect r = pendingUploadRects[i];
        GSTextureMap map;
        const GSRect mapped = GSRectMoved(r, -whole.left, -whole.top);
        // The reader writes whole blocks, so mapping is tried just for a rectangle that lies fully
        // within the texture.
        if (GSRectCovers(whole, r) && texture->Map(map, &mapped, layer)) {
            reader(memory, layout, r, map.bits, static_cast<int>(map.pitch), TEXA.raw);
            texture->Unmap();
            continue;
        }
        const GSRect clamped = GSRectClampedInto(r, whole);
        // A rectangle wholly outside is dropped. In a texture 4096 wide, uploaded as 2048, this is
        // a block at x = 2048.
        if (!GSRectIsProper(clamped)) continue;
        const GSRect read = GSRectAlignedOutward(r, format.blockSize);
        // Merged blocks may reach past the region on both sides: the rows must hold the whole read.
        const uint32_t pitch = std::max(regionPitch, rowPitch(read.right - read.left, bytesPerPixel));
        for (GSRect band = read; band.top < read.bottom;) {
            const GSRect done = cache.ReadBandToUnswizzleBuffer(layout, band, pitch, TEXA.raw, indices);
            const int32_t top = std::max(done.top, clamped.top), bottom = std::min(done.bottom, clamped.bottom);
            if (top < bottom) {
                // Skips the pixels left of the region and the rows above it: with the region at x
                // = 12 and the block at 8, that is 4 pixels.
                const size_t offset = static_cast<size_t>(std::max(0, clamped.left - read.left)) * bytesPerPixel +
                                      static_cast<size_t>(top - done.top) * pitch;
                texture->UploadRect(GSRectMoved({clamped.left, top, clamped.right, bottom}, -whole.left, -whole.top),
                                    buffer + offset, pitch, layer);
            }
            band.top = done.bottom;
        }
    }
    // Moves the remaining rectangles to the front. After one of three is sent, those at 1 and 2 go
    // to 0 and 1; the destination lies before the source, so a forward copy may overlap.
    std::copy(pendingUploadRects.get() + count, pendingUploadRects.get() + pendingUploadCount,
              pendingUploadRects.get());
    pendingUploadCount -= count;
}

// Decides whether the buffer repeats inside the texture, which selects the block index in
// UpdateRect, and records the pages the texture covers, which RemoveSource walks to unlink the
// source.
void GSTextureCache::Source::ComputePages() {
    const int32_t tw = 1 << TEX0.tw(), th = 1 << TEX0.th();
    const uint32_t bw = TEX0.tbw(), psm = TEX0.psm();
    bool repeats = false;
    if (!hashCacheEntry) {
        // The buffer width counts units of 64 pixels: a width of 2 is 128 pixels, so a texture 256
        // wide repeats. Below 2, P_8 and P_4 are judged by their page instead, 128x64 and 128x128:
        // a texture that fits one page does not repeat.
        const bool narrow = static_cast<int32_t>(bw * 64) < tw;
        if (bw >= 2)
            repeats = narrow;
        else if (psm == psm::P_8)
            repeats = TEX0.tw() >= 8 || TEX0.th() > 6;
        else if (psm == psm::P_4)
            repeats = TEX0.tw() >= 8 || TEX0.th() >= 8;
        else
            repeats = narrow;
        // A region reaching past the texture's nominal size turns repetition off.
        if (repeats) repeats = tw >= region.Right() && th >= region.Bottom();
    }
    repeating = repeats;
    // Needed just where blocks are tracked one by one; sources from targets and those loaded whole
    // do without the list.
    if (repeating && !fromTarget && !CanLoadWhole(TEX0.tw(), TEX0.th()))
        pageBlockLists = &ActiveTextureCache->LocalMemory().PageToTileList(TEX0.raw);
    // A region cut from a target is measured from the target's base, so its pages are found with
    // the target's base, width and format.
    const GIFRegTEX0 layoutTex0 = fromTarget && region.bits ? GIFRegTEX0{fromTargetTEX0} : TEX0;
    pages = GSPageWalker::ForRect(GSMakeBufferLayout(layoutTex0.tbp0(), layoutTex0.tbw(), layoutTex0.psm()),
                                  regionRect(region, tw, th));
}
