// Merged sources: a texture whose pages lie in several targets laid out unlike it is built page by page from
// the colour target covering each page, uncovered pages optionally from local memory through one preloading
// texture, all in one sorted batch of copies. Beside it the batch copier of whole pages between targets.

#include <algorithm>
#include <vector>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

constexpr uint8_t kAllChannels = 0xF;
// The same layout that CopyPagesIntoTarget builds, with the channel mask above the low eight bits
// and the shader index in them: 15 << 8 | 0.
constexpr uint32_t kCopySelector = 0xF00;
constexpr uint32_t kBlocksPerPage = 32;

}  // namespace

// Working state of one merge, shared by CreateMergedSource and PreloadPageRect. The records hold
// bare texture pointers, so the preload texture has to stay out of the pool until the batch has
// been issued.
struct GSTextureCache::MergeState {
    GIFRegTEX0 tex0;
    GIFRegTEXA texa;
    int32_t width, height;
    float scale;
    std::vector<GSStretchRecord> records;
    GSTexture* preload = nullptr;
    // Remembers a failed allocation so that later pages of the same merge do not try again and log
    // again.
    bool preloadFailed = false;
    bool mapped = false;
    GSTextureMap map;
};

// Decodes one page of local memory into the preload texture and queues its copy. The texture is
// created on first use at the unscaled size, so a page has the same coordinates there as in the
// merged texture before scaling.
void GSTextureCache::PreloadPageRect(MergeState& merge, int32_t x, int32_t y) {
    GSDevice& device = *ActiveGSDevice;
    if (!merge.preload && !merge.preloadFailed) {
        merge.preload = device.ObtainSampledTexture(merge.width, merge.height, 1, gs_texture_format::kColor, false);
        if (!merge.preload) {
            ConsoleErrorf("Failed to allocate %dx%d texture for page preloading", merge.width, merge.height);
            merge.preloadFailed = true;
        } else {
            merge.mapped = merge.preload->Map(merge.map, nullptr, 0);
        }
    }
    // Without a preload texture the page simply gets no record, and the merge goes on with what
    // the targets supply.
    if (!merge.preload) return;
    const uint32_t psm = merge.tex0.psm();
    const GSPixelFormatInfo& format = GSFormatOf(psm);
    const GSSize page = format.pageSize;
    // Pages at the right and bottom edges are cut to the texture: with a width of 160 and 64-pixel
    // pages, the one at x = 128 is 32 pixels wide.
    const GSRect rect{x, y, std::min(merge.width, x + page.width), std::min(merge.height, y + page.height)};
    const GSBufferLayout layout = GSMakeBufferLayout(merge.tex0.tbp0(), merge.tex0.tbw(), psm);
    if (merge.mapped) {
        // A mapped texture is written in place, at four bytes per pixel from the page's corner.
        // The other path decodes into the unswizzle buffer and uploads the rectangle that the read
        // reports back.
        format.readTexture(m_state.localMemory, layout, rect,
                           merge.map.bits + static_cast<size_t>(y) * merge.map.pitch + static_cast<size_t>(x) * 4,
                           static_cast<int>(merge.map.pitch), merge.texa.raw);
    } else {
        const uint32_t pitch = static_cast<uint32_t>(page.width) * 4;
        const GSRect done = ReadBandToUnswizzleBuffer(layout, rect, pitch, merge.texa.raw);
        merge.preload->UploadRect(done, m_unswizzleBuffer, pitch, 0);
    }
    merge.records.push_back({GSRectNormalised(rect, {merge.width, merge.height}), GSRectScaled(rect, merge.scale),
                             merge.preload, merge.scale != 1.0f, kAllChannels});
}

// Walks the texture's pages in row order, collects copy records, and issues them together at the
// end. Returns null if the size is empty, no page could be supplied, or the destination cannot be
// allocated; otherwise the source is already in sourceMap.
GSTextureCache::Source* GSTextureCache::CreateMergedSource(GIFRegTEX0 tex0, GIFRegTEXA texa, SourceRegion region,
                                                           float scale) {
    const uint32_t psm = tex0.psm(), tbp = tex0.tbp0(), tbw = tex0.tbw();
    const GSPixelFormatInfo& format = GSFormatOf(psm);
    const GSSize block = format.blockSize, page = format.pageSize;
    const int32_t width =
        GSCeilDiv(std::max(static_cast<int32_t>(tbw) * 64, region.Right()), block.width) * block.width;
    const int32_t height =
        GSCeilDiv(region.HasY() ? region.Bottom() - region.Top() : 1 << tex0.th(), block.height) * block.height;
    const GSSize scaled{static_cast<int32_t>(width * scale), static_cast<int32_t>(height * scale)};
    const uint32_t endBlock = GSBlockAddress(psm, tbp, tbw, width - 1, height - 1);
    const int32_t across = GSCeilDiv(width, page.width), down = GSCeilDiv(height, page.height);
    if (across <= 0 || down <= 0) return nullptr;
    const bool preloadFrames = ActiveGSOptions.TextureCacheOptionA;

    MergeState merge{tex0, texa, width, height, scale, {}, nullptr, false, false, {}};
    // One flag per page. A run taken from one target also sets flags of pages ahead, and the outer
    // loops then pass over those.
    std::vector<uint8_t> done(static_cast<size_t>(across) * down, 0);
    const auto doneAt = [&](int32_t column, int32_t row) -> uint8_t& {
        return done[static_cast<size_t>(row) * across + column];
    };

    for (int32_t row = 0; row < down; ++row) {
        for (int32_t column = 0; column < across; ++column) {
            if (doneAt(column, row)) continue;
            // A page is 32 blocks and a row is tbw pages: with tbp 0 and tbw 10, column 2 of row 1
            // starts at block 384.
            const uint32_t start = tbp + kBlocksPerPage * column + tbw * kBlocksPerPage * row;
            bool covered = false;
            TargetList& list = targetLists[kColorTarget];
            for (uint16_t i = list.First(); i != FastList<Target*>::kEnd; i = list.Next(i)) {
                const Target& m = *list.Value(i);
                // The target must hold the page's entire range of 32 blocks, both ends included,
                // and store pixels of a compatible size.
                if (m.TEX0.tbp0() > start || m.endBlock < start + kBlocksPerPage - 1 ||
                    !GSPsmBitsCompatible(m.TEX0.psm(), psm))
                    continue;
                int32_t runAcross = 1, runDown = 1;
                // With equal row widths the pages to the right and below continue in the same
                // target, so one match can fill them together. Otherwise the run stays at a single
                // page, since the neighbours may lie elsewhere.
                if (m.TEX0.tbw() == tbw && column < static_cast<int32_t>(tbw)) {
                    runAcross = static_cast<int32_t>(tbw) - column;
                    runDown = down - row;
                }
                const GSRect run{0, 0, page.width * runAcross, page.height * runDown};
                const GSRect valid{0, 0, m.validRect.right, m.validRect.bottom};
                GSRect from;
                // A target that begins earlier needs the page's position searched for. The other
                // case means equal bases, as later ones were skipped above, so the run starts at
                // the target's origin.
                if (m.TEX0.tbp0() < start) {
                    const TranslationResult t =
                        MapRectAcrossLayouts({{psm, start, tbw, run}, {m.TEX0.psm(), m.TEX0.tbp0(), m.TEX0.tbw(), valid}});
                    if (!t.valid) break;  // this page takes nothing from a target
                    from = t.rect;
                } else {
                    from = GSRectClampedInto(GSRectNonNegative(run), valid);
                }
                // The run shrinks to the pages that the found rectangle really reaches, rounded up
                // so that a partly filled last page is still copied.
                runAcross = std::min(runAcross, GSCeilDiv(from.right - from.left, page.width));
                runDown = std::min(runDown, GSCeilDiv(from.bottom - from.top, page.height));
                const bool linear = scale != m.scale;
                const GSSize mSize{m.texture->width, m.texture->height};
                for (int32_t r = 0; r < runDown; ++r) {
                    for (int32_t c = 0; c < runAcross; ++c) {
                        const int32_t sx = from.left + c * page.width, sy = from.top + r * page.height;
                        if (sx >= from.right || sy >= from.bottom) continue;
                        if (doneAt(column + c, row + r)) continue;
                        doneAt(column + c, row + r) = 1;
                        covered = true;
                        const int32_t px = (column + c) * page.width, py = (row + r) * page.height;
                        const int32_t w = std::min({page.width, width - px, from.right - sx});
                        const int32_t h = std::min({page.height, height - py, from.bottom - sy});
                        // The piece is compared with the size the page has inside the texture, so
                        // being cut by the texture's edge does not count as partial. A real
                        // shortfall is filled from local memory.
                        if (preloadFrames && (w < std::min(page.width, width - px) || h < std::min(page.height, height - py)))
                            PreloadPageRect(merge, px, py);
                        // Source coordinates use the target's own scale and are divided by its
                        // real texture size, while the destination uses the merge's scale. The two
                        // can differ, in which case the copy is filtered.
                        const GSRectF sourceRect{m.scale * sx / mSize.width, m.scale * sy / mSize.height,
                                                 m.scale * (sx + w) / mSize.width, m.scale * (sy + h) / mSize.height};
                        merge.records.push_back({sourceRect, GSRectScaled({px, py, px + w, py + h}, scale), m.texture,
                                                 linear, kAllChannels});
                    }
                }
                break;  // the first matching target only
            }
            if (!covered && !doneAt(column, row) && preloadFrames) {
                doneAt(column, row) = 1;
                PreloadPageRect(merge, column * page.width, row * page.height);
            }
        }
    }

    GSDevice& device = *ActiveGSDevice;
    // Decoding has finished here, and the texture has to be unmapped before the batch samples it
    // or it returns to the pool.
    if (merge.mapped) merge.preload->Unmap();
    const auto releasePreload = [&] {
        if (merge.preload) device.ReturnTextureToPool(merge.preload);
    };
    if (merge.records.empty()) {
        releasePreload();
        return nullptr;
    }
    GSTexture* destination = device.ObtainDrawTarget(scaled.width, scaled.height, gs_texture_format::kColor, false, true);
    if (!destination) {
        ConsoleErrorf("Failed to allocate %dx%d merged dest texture", scaled.width, scaled.height);
        releasePreload();
        return nullptr;
    }
    ConsoleDevWarningf("Merged %d", static_cast<int>(sourceMemoryUsage));
    sourceMemoryUsage += CountedBytes(destination);
    SortStretchRectRecords(merge.records.data(), static_cast<uint32_t>(merge.records.size()));
    device.StretchCopyMany(merge.records.data(), static_cast<uint32_t>(merge.records.size()), destination,
                           kCopySelector);
    // The records point at the preload texture, so it can go back to the pool once the batch has
    // been issued, not earlier.
    releasePreload();

    Source* src = new Source(tex0, texa);
    src->texture = destination;
    src->scale = scale;
    src->fromTarget = 1;
    src->unscaledSize = {width, height};
    src->endBlock = endBlock;
    src->pages = GSPageWalker::ForRect(GSMakeBufferLayout(tbp, tbw, psm), {0, 0, width, height});
    sourceMap.Add(src);
    return src;
}

// Copies a run of consecutive pages between surfaces whose rows may differ in length, using the
// destination format's page size on both sides. Each index is split separately: page 12 is column
// 2 of row 2 with 5 pages per row, but column 4 of row 1 with 8.
void GSTextureCache::CopyPagesIntoTarget(const Surface& source, uint32_t sourcePagesPerRow, uint32_t sourceFirstPage,
                                         Target& destination, uint32_t destinationPagesPerRow,
                                         uint32_t destinationFirstPage, uint32_t pageCount, uint32_t shaderIndex) {
    const GSSize page = GSFormatOf(destination.TEX0.psm()).pageSize;
    const auto pageRect = [&](uint32_t index, uint32_t perRow) {
        // A row length of 0 is taken as 1, which avoids dividing by zero and stacks the pages in
        // one column.
        const int32_t x = static_cast<int32_t>(index % std::max(1u, perRow)) * page.width;
        const int32_t y = static_cast<int32_t>(index / std::max(1u, perRow)) * page.height;
        return GSRect{x, y, x + page.width, y + page.height};
    };
    std::vector<GSStretchRecord> records;
    records.reserve(pageCount);
    for (uint32_t i = 0; i < pageCount; ++i) {
        records.push_back({GSRectNormalised(pageRect(sourceFirstPage + i, sourcePagesPerRow), source.unscaledSize),
                           GSRectScaled(pageRect(destinationFirstPage + i, destinationPagesPerRow), destination.scale),
                           source.texture, 0, kAllChannels});
    }
    // Shader index 15 writes three channels and leaves the fourth untouched, giving the selector
    // 0x70F; other indices write all four.
    const uint32_t mask = shaderIndex == 15 ? 7 : 15;
    if (!records.empty())
        ActiveGSDevice->StretchCopyMany(records.data(), pageCount, destination.texture, mask << 8 | shaderIndex);
}
