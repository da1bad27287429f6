// Block-range overlap and the page-by-page translation of a rectangle from one buffer layout into a
// target's pixels.

#include <algorithm>
#include <optional>
#include <utility>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

constexpr int32_t kScanRows = 2048;  // the block scan looks no further down than this

}  // namespace

// Both ends are inclusive, and only the first range is treated as running past the end of memory.
// With a at kBlockCount - 32 to kBlockCount + 31 and b at 0 to 31, b lies wholly before a0, so it
// is lifted to kBlockCount to kBlockCount + 31 and the two meet.
bool GSTextureCache::CheckOverlap(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) {
    if (a1 > kBlockCount && b1 < a0) {
        b0 += kBlockCount;
        b1 += kBlockCount;
    }
    return a0 <= b1 && b0 <= a1;
}

// Turns the rectangle into a range of blocks from its top left and bottom right pixels, then tests
// that range against start to end, which may run past the end of memory. The right and bottom
// edges are exclusive, hence the - 1.
bool GSTextureCache::BlockRangeOverlapsRect(uint32_t start, uint32_t end, uint32_t bp, uint32_t bw, uint32_t psm,
                                            const GSRect& rect) {
    const GSSize page = GSPixelFormatTable[psm & 63].pageSize;
    uint32_t s = GSUnwrappedBlockAddress(psm, bp, bw, rect.left, rect.top);
    uint32_t e = GSUnwrappedBlockAddress(psm, bp, bw, rect.right - 1, rect.bottom - 1);
    // A rectangle ending on page borders owns the whole last page, even where the block under its
    // last pixel is not the page's highest: e = 27 gives (58 & ~31) - 1 = 31.
    if (rect.right % page.width == 0 && rect.bottom % page.height == 0)
        e = ((e + 31) & ~31u) - 1;  // the last block of the last page
    else if (e < s && s - e < 32)
        std::swap(s, e);  // both in one page, whose block numbers do not grow with x and y
    if (end > kBlockCount && e < start) {
        s += kBlockCount;
        e += kBlockCount;
    }
    // The first two tests reject inverted ranges, which the two overlap tests alone could let
    // through.
    return start <= end && s <= e && start <= e && s <= end;
}

bool GSTextureCache::Surface::IntersectsRange(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect) const {
    return BlockRangeOverlapsRect(TEX0.tbp0(), UnwrappedEndBlock(), bp, bw, psm, rect);
}

// TranslateRect recognises a wrapped target by an end block below its base, so the plain endBlock
// goes in here and not the unwrapped one.
GSRect GSTextureCache::TranslateRectIntoTarget(const Target& target, uint32_t sourceBp, uint32_t sourcePsm,
                                               uint32_t sourceBw, const GSRect& sourceRect, bool isInvalidation) {
    return TranslateRect(target.TEX0.tbp0(), target.endBlock, target.TEX0.tbw(), target.TEX0.psm(), target.validRect,
                         sourceBp, sourcePsm, sourceBw, sourceRect, isInvalidation);
}

// Splits the distance between the two bases into pages and blocks, converts the rectangle to
// target pixels where format or alignment requires it, then places it by page number. The result
// may be larger than the source area, since it is rounded to blocks or pages. An empty rectangle
// means no translation was found.
GSRect GSTextureCache::TranslateRect(uint32_t targetBp, uint32_t targetEndBlock, uint32_t targetBw, uint32_t targetPsm,
                                     const GSRect& targetValid, uint32_t sourceBp, uint32_t sourcePsm,
                                     uint32_t sourceBw, const GSRect& sourceRect, bool isInvalidation) {
    const GSPixelFormatInfo& t = GSPixelFormatTable[targetPsm & 63];
    const GSPixelFormatInfo& s = GSPixelFormatTable[sourcePsm & 63];
    const GSSize tPage = t.pageSize, sPage = s.pageSize, tBlock = t.blockSize, sBlock = s.blockSize;
    // A width of 0 counts as one unit of 64 pixels, so the divisions and remainders below never
    // see a zero.
    const int32_t tbw = std::max<int32_t>(1, static_cast<int32_t>(targetBw));
    const int32_t sbw = std::max<int32_t>(1, static_cast<int32_t>(sourceBw));
    const int32_t dstWidth = 64 * tbw, srcWidth = 64 * sbw;
    const int32_t srcPagesWide = std::max(1, srcWidth / sPage.width);
    const int32_t dstPagesWide = std::max(1, dstWidth / tPage.width);

    // A source in the wrapped part of a target that runs past the end of memory.
    uint32_t base = sourceBp;
    if (base < targetEndBlock && targetEndBlock < targetBp) base += kBlockCount;
    // The difference is signed, so a source before the target gets a negative page offset and a
    // block offset still within 0 to 31: -33 becomes page -2, block 31.
    const int32_t delta = static_cast<int32_t>(base) - static_cast<int32_t>(targetBp);
    const int32_t pageOffset = delta >> 5;
    const int32_t blockOffset = delta & 31;

    GSRect r = sourceRect;
    if (t.bitsPerPixel != s.bitsPerPixel || blockOffset != 0) {
        // Pages of different formats differ in shape, so the edges go outward to whole source
        // pages, or to blocks when the bases are not a whole number of pages apart.
        r = GSRectAlignedOutward(r, blockOffset != 0 ? sBlock : sPage);
        r = GSRectInTargetUnits(r, sPage, sBlock, tPage, tBlock);
        if (!GSRectIsProper(r)) {
            ConsoleDevWarningf("Error translating rect");
            return {};
        }
        if (t.bitsPerPixel == s.bitsPerPixel && (sbw == tbw || sbw == 1)) {
            // Where the source base lies in the target buffer: the first block of the source's layout, placed
            // at the target base, that is the source base.
            const LayoutMemoKey key{
                {{sourcePsm, sourceBp, sourceBw, sourceRect}, {targetPsm, targetBp, targetBw, targetValid}},
                LayoutMemoKind::BlockPosition};
            const std::optional<GSPoint> position = MemoisedPosition(key, [&]() -> std::optional<GSPoint> {
                // A source narrower than one of its pages still starts its rows one page apart.
                const int32_t pagesAcross = std::max(1, srcWidth / sPage.width);
                // The base may have been raised by kBlockCount above, so it is folded back into
                // memory before being compared with block addresses.
                const uint32_t wanted = base & kGSBlockMask;
                // The scan starts at the page row that holds the offset: page 5 in a layout 2
                // pages across with 32-line pages starts at y = 5 / 2 * 32 = 64. A negative offset
                // starts at 0.
                for (int32_t y = std::max(0, pageOffset / pagesAcross * sPage.height); y < kScanRows;
                     y += sBlock.height)
                    for (int32_t x = 0; x < srcWidth; x += sBlock.width)
                        if (GSBlockAddress(sourcePsm, targetBp, static_cast<uint32_t>(sbw), x, y) == wanted)
                            return GSPoint{x, y};
                return std::nullopt;
            });
            // Without a match the rectangle stays where it is.
            if (position) r = GSRectNonNegative(GSRectMoved(r, position->x, position->y));
        }
    }

    if (srcPagesWide == dstPagesWide) {
        // Rows of equal length let the page offset split directly into column and row: offset 7
        // with tbw 5 and 64x32 pages moves the rectangle by 128, 32. After a block scan this move
        // would count the offset twice.
        if (blockOffset == 0) r = GSRectMoved(r, pageOffset % tbw * tPage.width, pageOffset / tbw * tPage.height);
    } else {
        const int32_t width = r.right - r.left, height = r.bottom - r.top;
        const int32_t hOffset = pageOffset % tbw;
        const bool fitsRow = hOffset + srcPagesWide <= tbw && height <= tPage.height;
        const bool singlePage = width <= tPage.width && height <= tPage.height;
        // Page number of the top left corner, counted along the source's rows. With 4 source pages
        // a row, 64x32 pages and a corner at 128, 64, it is 2 * 4 + 2 = 10; at page offset 0 in a
        // target 8 pages wide that lands at x = 128, y = 32.
        const int32_t startPage = r.top / tPage.height * srcPagesWide + r.left / tPage.width;
        const int32_t pageCount =
            std::max(1, height / tPage.height * srcPagesWide + width / tPage.width % srcPagesWide);
        // Keeps only the position within the first page. The masks work because page sides are
        // powers of two.
        const GSRect inPage = GSRectMoved(r, -(r.left & ~(tPage.width - 1)), -(r.top & ~(tPage.height - 1)));
        const int32_t firstPage = pageOffset + startPage;
        const int32_t firstPageX = firstPage % dstPagesWide * tPage.width;
        const int32_t firstPageY = firstPage / dstPagesWide * tPage.height;
        // With no source width there is no second page to step to, so the result stays within the
        // first page and the page offset is not applied.
        if (sourceBw == 0) {
            r = inPage;
            if (r.right > tPage.width) {
                r.left = 0;
                r.right = tPage.width;
            }
            if (r.bottom > tPage.height) {
                r.top = 0;
                r.bottom = tPage.height;
            }
        } else if (srcPagesWide == 1 && hOffset + pageCount <= tbw) {
            r.left = hOffset * tPage.width + inPage.left;
            r.right = r.left + pageCount * tPage.width;
            r.top = firstPageY;
            r.bottom = r.top + tPage.height;
        } else if (fitsRow || singlePage) {
            r = GSRectMoved(inPage, firstPageX, firstPageY);
        } else if ((inPage.right - inPage.left) / tPage.width != srcPagesWide) {
            r = {firstPageX, firstPageY, firstPageX + inPage.right, firstPageY + inPage.bottom};
        } else if (!isInvalidation && ActiveGSOptions.TargetInsideLookupLevel < 2) {
            ConsoleDevWarningf(
                "Uneven pages mess up sbp %x dbp %x spgw %d dpgw %d src fmt %d dst fmt %d src_rect %d, %d, %d, %d "
                "draw %lld",
                sourceBp, targetBp, srcPagesWide, dstPagesWide, static_cast<int>(sourcePsm),
                static_cast<int>(targetPsm), inPage.left, inPage.top, inPage.right, inPage.bottom,
                static_cast<long long>(GSState::drawCounter));
            return {};
        } else {
            // Whole rows of target pages.
            const int32_t pages = (inPage.bottom - inPage.top) / tPage.height * srcPagesWide;
            // Despite the name this counts pages, rounded up to full target rows: 12 pages in a
            // target 8 wide become 16, which is 2 rows.
            const int32_t rows = (pages + dstPagesWide - 1) / dstPagesWide * dstPagesWide;
            r = {0, firstPageY, tPage.width * dstPagesWide, firstPageY + rows / dstPagesWide * tPage.height};
        }
    }

    // Memory continues from the right edge of one page row to the left edge of the next, so what
    // lies past the buffer width belongs one page row lower.
    if (r.right > dstWidth) {
        if (r.left >= dstWidth) {
            r = GSRectMoved(r, -dstWidth, tPage.height);  // into the next page row
        } else {
            r.right = tPage.width * dstPagesWide;
            r.bottom += tPage.height;
        }
    }
    return r;
}
