// Where a rectangle of one buffer layout lies in another, found by comparing block addresses, and how a
// local-memory write in one layout becomes dirty regions of a target laid out differently.

#include <algorithm>
#include <optional>
#include <utility>

#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

// Divides rounding toward minus infinity, where plain division rounds toward zero. A write 40
// blocks below a target gives floorDiv(-40, 32) = -2 pages, while -40 / 32 would give -1.
int32_t floorDiv(int32_t a, int32_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

bool isMultiple(const GSRect& r, int32_t x, int32_t y) {
    return r.left % x == 0 && r.right % x == 0 && r.top % y == 0 && r.bottom % y == 0;
}

// The first position, row by row in steps of the block size, whose block in (psm, bp, bw) is the wanted one.
std::optional<GSPoint> findBlock(uint32_t psm, uint32_t bp, uint32_t bw, const GSRect& area, int64_t wanted) {
    const GSSize block = GSPixelFormatTable[psm & 63].blockSize;
    // The steps start at the area's own corner, so the area has to begin on a block boundary for x
    // and y to be block corners. An address that matches no position ends in nullopt.
    for (int32_t y = area.top; y < area.bottom; y += block.height)
        for (int32_t x = area.left; x < area.right; x += block.width)
            if (GSBlockAddress(psm, bp, bw, x, y) == wanted) return GSPoint{x, y};
    return std::nullopt;
}

}  // namespace

// Maps a's block range into b's pixels by finding a's first and last block among b's blocks. The
// result can carry a rectangle while valid is false, so callers have to test valid before relying
// on it.
GSTextureCache::TranslationResult GSTextureCache::MapRectAcrossLayouts(const LayoutRectKey& key) {
    const LayoutRect& a = key.first;
    const LayoutRect& b = key.second;
    const GSSize bBlock = GSPixelFormatTable[b.psm & 63].blockSize;
    const GSRect ra = GSRectAlignedOutward(a.rect, GSPixelFormatTable[a.psm & 63].blockSize);
    const GSRect rb = GSRectAlignedOutward(b.rect, bBlock);
    const auto usable = [](const GSRect& r) { return GSRectIsProper(r) && r.left >= 0 && r.top >= 0; };
    if (!usable(ra) || !usable(rb)) return {};
    // Right and bottom are exclusive, hence the -1: both ends are addresses of the last block
    // inside the widened rectangle, not one past it.
    const uint32_t aEnd = GSBlockAddress(a.psm, a.bp, a.bw, ra.right - 1, ra.bottom - 1);
    const uint32_t bEnd = GSBlockAddress(b.psm, b.bp, b.bw, rb.right - 1, rb.bottom - 1);
    if (!CheckOverlap(a.bp, aEnd, b.bp, bEnd)) return {};

    // The memo is consulted after the cheap range tests, so pairs rejected above are not stored.
    // layoutBlockScans counts the calls that go on to search, not the recalled ones.
    const LayoutMemoKey memoKey{key, LayoutMemoKind::MapRect};
    if (const TranslationResult* recalled = RecalledTranslation(memoKey)) return *recalled;
    ++layoutBlockScans;

    TranslationResult result;
    GSPoint start{rb.left, rb.top};
    // When a begins below b there is no block of b to look for, and the result starts at b's top
    // left corner. Otherwise a's base block must occur in b; a miss is remembered too, so the same
    // failing scan is not repeated.
    if (a.bp >= b.bp) {
        const auto found = findBlock(b.psm, b.bp, b.bw, rb, a.bp);
        if (!found) {
            RememberTranslation(memoKey, result);
            return result;
        }
        start = *found;
    }
    const int32_t sx = start.x, sy = start.y;
    // Here a ends inside b, so its last block has to be located. If a reaches b's end or beyond,
    // the rest of b from the start position is taken without a search.
    if (aEnd < bEnd) {
        // The first position past a pixel of the last block, in steps of blocks from the start.
        std::optional<GSPoint> end;
        // x and y are exclusive edges, so the loops include right and bottom and test the pixel at
        // (x - 1, y - 1). With 8x8 blocks and a start of (0, 0), a last block at (8, 0) is found
        // at x = 16, y = 8 through pixel (15, 7).
        for (int32_t y = sy; y <= rb.bottom && !end; y += bBlock.height)
            for (int32_t x = sx; x <= rb.right; x += bBlock.width)
                if (x > 0 && y > 0 && GSBlockAddress(b.psm, b.bp, b.bw, x - 1, y - 1) == aEnd) {
                    // An end on the start's own row or column would make an empty rectangle.
                    // Adding one pixel keeps it open, and the outward alignment below then widens
                    // it to a full block.
                    end = GSPoint{x == sx ? x + 1 : x, y == sy ? y + 1 : y};
                    break;
                }
        if (end)
            result = {true, GSRectAlignedOutward({sx, sy, end->x, end->y}, bBlock)};
        else
            result = {false, {sx, sy, rb.right, rb.bottom}};
    } else {
        result = {true, {sx, sy, rb.right, rb.bottom}};
    }
    RememberTranslation(memoKey, result);
    return result;
}

// Maps the rectangle into the target's valid area, then withdraws valid if pending dirty data may
// lie in the result. The rectangle itself stays filled in.
GSTextureCache::TranslationResult GSTextureCache::FindTargetOverlappingDirty(uint32_t bp, uint32_t bw, uint32_t psm,
                                                                             const GSRect& rect, const Target* target) {
    if (!target) return {};
    const uint32_t tbp = target->TEX0.tbp0(), tbw = target->TEX0.tbw(), tpsm = target->TEX0.psm();
    TranslationResult result = MapRectAcrossLayouts({{psm, bp, bw, rect}, {tpsm, tbp, tbw, target->validRect}});
    if (!result.valid || target->dirtyRegions.empty()) return result;
    const GSRect& r = result.rect;
    const uint32_t c = GSBlockAddress(tpsm, tbp, tbw, r.left, r.top);
    const uint32_t d = GSBlockAddress(tpsm, tbp, tbw, r.right - 1, r.bottom - 1);
    // A region has its own format and row width, so block ranges are compared instead of
    // rectangles. This is conservative: two ranges can overlap although the pixels do not.
    for (const DirtyRegion& region : target->dirtyRegions) {
        const GSRect& g = region.rect;
        const uint32_t g0 = GSBlockAddress(region.psm, tbp, region.bw, g.left, g.top);
        const uint32_t g1 = GSBlockAddress(region.psm, tbp, region.bw, g.right - 1, g.bottom - 1);
        if (CheckOverlap(c, d, g0, g1)) {
            result.valid = false;
            break;
        }
    }
    return result;
}

// Decides from page geometry whether a rectangle can be carried over to the target's layout.
// Differing pixel sizes demand a page-aligned top left corner, while equal sizes accept an
// unaligned one if the row page counts match or the rectangle fits one row.
bool GSTextureCache::CanTranslateLayouts(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& r, uint32_t targetBp,
                                         uint32_t targetPsm, uint32_t targetBw) {
    const GSPixelFormatInfo& s = GSPixelFormatTable[psm & 63];
    const GSPixelFormatInfo& d = GSPixelFormatTable[targetPsm & 63];
    const int32_t sw = std::max<int32_t>(1, static_cast<int32_t>(bw));
    const int32_t dw = std::max<int32_t>(1, static_cast<int32_t>(targetBw));
    const GSSize page = s.pageSize;
    // Row widths are compared in pages because page widths differ between formats: bw 10 is 640
    // pixels, which is 10 pages of width 64 but 5 pages of width 128.
    const int32_t pagesS = sw * 64 / page.width;
    const int32_t pagesD = dw * 64 / d.pageSize.width;
    const bool bppDiffer = s.bitsPerPixel != d.bitsPerPixel;
    const bool misaligned = r.left % page.width != 0 || r.top % page.height != 0;
    const bool blocked = bp % 32 != 0 && bp != targetBp && (bppDiffer || sw != dw);
    const bool fitsRow = pagesD >= pagesS && r.right - r.left <= sw * 64 && r.bottom - r.top <= page.height;
    const bool inFirstPage = !misaligned && r.right <= page.width && r.bottom <= page.height;
    const bool fullRows = !misaligned && r.left == 0 && r.right == sw * 64;
    if (bppDiffer) {
        if (blocked || misaligned) return false;
        if (fitsRow || inFirstPage || pagesS == pagesD) return true;
    } else {
        if (blocked) return false;
        if (pagesS == pagesD || fitsRow || inFirstPage) return true;
    }
    // With unequal row lengths, full rows from the left edge still form one unbroken run of pages,
    // so they remain translatable.
    return fullRows;
}

// Turns a write into one or more dirty regions in the target's pixels. The rectangle is converted
// to target units, the distance between the bases is moved into its position, and what is left is
// marked as one region or page by page.
void GSTextureCache::AddDirtyRectForWrite(uint32_t bp, uint32_t psm, uint32_t bw, Target& target, const GSRect& r) {
    if (!GSRectIsProper(r)) return;
    const uint32_t tpsm = target.TEX0.psm(), tbp = target.TEX0.tbp0(), tbw = target.TEX0.tbw();
    const uint32_t channels = GSPsmChannelMask(psm);
    const auto mark = [&](const GSRect& piece) {
        target.AddDirtyRegion(GSRectClampedInto(piece, target.validRect), tpsm, tbw, channels, false);
    };

    // A write over the target's whole block range.
    if (GSLocalMemory::RectStartBlock(bp, bw, psm, r) <= tbp &&
        GSLocalMemory::RectEndBlock(bp, bw, psm, r) >= target.UnwrappedEndBlock()) {
        target.AddDirtyRegion(target.validRect, tpsm, tbw, channels, false);
        return;
    }

    // The rectangle in the target's pixels, and the write's row width H in them.
    const GSPixelFormatInfo& w = GSPixelFormatTable[psm & 63];
    const GSPixelFormatInfo& t = GSPixelFormatTable[tpsm & 63];
    const bool sameBpp = w.bitsPerPixel == t.bitsPerPixel;
    const bool unchanged = sameBpp && bp == tbp;
    GSRect q = r;
    // A bw of 0 counts as one 64-pixel unit, which keeps the later divisions by H and O away from
    // zero.
    int32_t H = std::max<int32_t>(64, static_cast<int32_t>(bw) * 64);
    if (!unchanged) {
        const bool columnMode = !sameBpp && bp == tbp && r.right <= w.columnSize.width &&
                                r.bottom <= w.columnSize.height && w.isDepth == t.isDepth;
        // The rectangle grows to the smallest unit that the conversion can carry over: blocks for
        // equal pixel sizes, columns for a small write at the same base, and whole pages
        // otherwise.
        const GSSize unit = sameBpp ? w.blockSize : columnMode ? w.columnSize : w.pageSize;
        q = GSRectInTargetUnits(GSRectAlignedOutward(r, unit), w.pageSize, w.blockSize, t.pageSize,
                                columnMode ? t.columnSize : t.blockSize);
        if (!GSRectIsProper(q)) return;
        // The row width follows the change of pixel size. A 32-bit write with bw 10 has H = 640,
        // which becomes 1280 for an 8-bit target.
        if (t.bitsPerPixel < 16)
            H *= 2;
        else if (w.bitsPerPixel < 16 && H % 128 == 0)
            H = std::max(64, H / 2);
    }

    // Page geometry (the write's own when the rectangle was taken unchanged: the two agree then).
    const GSPixelFormatInfo& g = unchanged ? w : t;
    const int32_t pw = g.pageSize.width, ph = g.pageSize.height, blockW = g.blockSize.width,
                  blockH = g.blockSize.height;
    const int32_t rowWidth = tbw ? static_cast<int32_t>(tbw) * 64 : 64;
    const int32_t rowPages = std::max(1, GSCeilDiv(rowWidth, t.pageSize.width));
    const int32_t O = std::max(1, GSCeilDiv(H, pw));  // the write's row width in target pages
    int32_t wb = static_cast<int32_t>(bp);
    int32_t K = wb - static_cast<int32_t>(tbp);
    const int32_t P = floorDiv(K, 32);
    int32_t S = P + floorDiv(q.top, ph) * std::max(1, H / 64) + floorDiv(q.left, pw);
    const bool pageAligned = isMultiple(q, pw, ph);
    const bool blockAligned = isMultiple(q, blockW, blockH);
    const bool depthUnaligned = g.isDepth && !pageAligned;
    int32_t xOff = 0, yOff = 0;
    int32_t referenceBase = static_cast<int32_t>(tbp);

    // Whole pages between the two bases.
    const int32_t r0 = S % O;
    S -= r0;
    GSRect o = q;
    bool xOffFromColumns = false;
    if (P != 0) {
        // Splits the page distance into rows and columns of the write and takes the moved part off
        // wb. With K = 736 and O = 10, P is 23, so rows = 2 and col = 3; wb drops by 96 and then
        // by 640, leaving K = 0.
        const int32_t rows = P / O, col = P % O;
        o = GSRectNonNegative(GSRectMoved(q, 0, rows * ph));
        if (col > 0) {
            // The move to the right stops at the write's row end H. With no room at all, the
            // columns are kept in xOff so that the page spread can carry them into the next row.
            const int32_t shift = std::min(col * pw, H - o.right);
            o = GSRectNonNegative(GSRectMoved(o, shift, 0));
            wb -= col * 32;
            if (shift == 0) {
                xOff = col * pw;
                xOffFromColumns = true;
            }
        } else if (col < 0) {
            // Moving left is limited by the distance to the left edge, so wb rises just by the
            // whole pages actually moved.
            const int32_t shift = std::min(-col * pw, o.left);
            o = GSRectNonNegative(GSRectMoved(o, -shift, 0));
            wb += shift / pw * 32;
        }
        // For P = -10 and O = 10, rows is -1, so a rectangle that ends up at the origin has S
        // raised from -10 to 0.
        if (S < 0 && o.left == 0 && o.top == 0) S -= rows * O;
        wb -= rows * O * 32;
        K = wb - static_cast<int32_t>(tbp);
    }
    if (!xOffFromColumns) S += r0;

    // Where the write starts inside the target's first page.
    bool baseFromPosition = false;
    if (blockAligned) {
        const bool wide = (o.right - o.left) / blockW > pw / blockW || (o.bottom - o.top) / blockH > ph / blockH;
        // An offset below the target, or a rectangle larger than a page, is widened to whole
        // pages. With K == 0 the position already fits, and the remaining case looks up the exact
        // block.
        if (K < 0 && !depthUnaligned) {
            o = GSRectAlignedOutward(o, {pw, ph});
        } else if (K == 0 && !depthUnaligned) {
        } else if (wide && !depthUnaligned) {
            o = GSRectAlignedOutward(o, {pw, ph});
        } else {
            // The key uses the adjusted wb, which is what the search depends on, and its own kind,
            // which separates it from a MapRect entry for the same layouts.
            const LayoutMemoKey key{{{psm, static_cast<uint32_t>(wb), bw, r}, {tpsm, tbp, tbw, target.validRect}},
                                    LayoutMemoKind::WritePosition};
            // Where the write's first pixel lies: the block holding it is the write base itself only in formats
            // without an address flip; a depth format's first pixel lies in its base block flipped.
            const uint32_t first = GSBlockAddress(psm, static_cast<uint32_t>(wb), bw, 0, 0);
            const std::optional<GSPoint> position = MemoisedPosition(key, [&] {
                return findBlock(tpsm, tbp, static_cast<uint32_t>(O), {0, 0, pw, ph}, first);
            });
            if (position) {
                auto [x, y] = *position;
                // A shift that would pass the write's row end is not applied to the rectangle. It
                // is kept in xOff if it still fits the target's row.
                if (x != 0 && o.right + x > H) {
                    if (o.right + x <= rowWidth) xOff += x;
                    x = 0;
                }
                o = GSRectNonNegative(GSRectMoved(o, x, y));
                if (K > 0 && !depthUnaligned) {
                    // The two addresses differ by the shift held in xOff, so without one wb equals
                    // referenceBase and the single-region test below can succeed. The flag stops
                    // the block offset from being added a second time.
                    wb = static_cast<int32_t>(GSBlockAddress(tpsm, tbp, tbw, x + xOff, y));
                    referenceBase = static_cast<int32_t>(GSBlockAddress(tpsm, tbp, tbw, x, y));
                    baseFromPosition = true;
                }
            }
        }
    }

    // One region when the write lies in the target's rows as it is.
    if ((H == rowWidth || (o.right <= rowWidth && o.bottom <= ph)) && wb == referenceBase) {
        mark(o);
        return;
    }

    // Otherwise the write is spread over the target's page grid, Z pages across, then on by the pages of the
    // write's row that the rectangle does not reach.
    const int32_t width = std::max(pw, o.right - o.left);
    const int32_t Z = GSCeilDiv(width, pw);
    const int32_t skip = O - Z;
    const int32_t rows = std::max(ph, o.bottom - o.top) / ph;
    // The number of page indices from the first page to the last, skipped ones included. With O =
    // 10, three pages across and two rows, skip is 7 and count is 13, which visits S to S + 2 and
    // S + 10 to S + 12.
    const int32_t count = rows * (width / pw) + skip * (rows - 1);
    const bool single = count == 1;
    int32_t end = S + count;
    if (K != 0 || depthUnaligned) {
        const int32_t lx = o.left % pw, ly = o.top % ph;
        xOff += lx;
        yOff = ly;
        if (K > 0 && !baseFromPosition) {
            // Reads the leftover K as a block count, row by row within a page. With eight blocks
            // across, K = 10 adds two block widths and one block height.
            xOff += blockW * (K % (pw / blockW));
            yOff += blockH * (K / (pw / blockW));
        }
        o = GSRectMoved(o, -lx, -ly);
    }
    const auto pieceWidth = [&] { return single || Z == 1 ? o.right - o.left : pw; };
    const auto pieceHeight = [&] { return single ? o.bottom - o.top : ph; };
    const auto forEachPage = [&](auto&& piece) {
        int32_t inRow = 0;
        for (int32_t s = S; s < end; ++s) {
            piece(s);
            if (++inRow == Z) {
                inRow = 0;
                s += skip;
            }
        }
    };

    // Without a horizontal offset, pages fall exactly on the target's grid: with rowPages = 8, s =
    // 10 is column 2 of row 1. A vertical offset is still allowed.
    if ((wb % 32 == 0 || wb == referenceBase) && xOff == 0 && (H >= o.right || o.right % H == 0) &&
        (H % pw == 0 || single) && o.left % pw == 0) {
        const int32_t pieceW = pieceWidth(), pieceH = pieceHeight();
        forEachPage([&](int32_t s) {
            const int32_t left = pw * (s % rowPages), top = ph * (s / rowPages) + yOff;
            mark({left, top, left + pieceW, top + pieceH});
        });
        return;
    }

    if (const int32_t lx = o.left % pw) {
        o = GSRectMoved(o, -lx, 0);
        xOff += lx;
    }
    if (const int32_t ly = o.top % ph) {
        yOff += ly;
        o = GSRectMoved(o, 0, -ly);
    }
    // Whole pages in xOff move both S and end, so the page count is unchanged and less than a page
    // remains. An xOff of 200 with 64-pixel pages gives 3 pages and 8 pixels.
    const int32_t whole = xOff / pw;
    S += whole;
    end += whole;
    xOff -= whole * pw;
    const int32_t pieceW = pieceWidth(), pieceH = pieceHeight();
    forEachPage([&](int32_t s) {
        const int32_t left = xOff + pw * (s % rowPages), top = yOff + ph * (s / rowPages);
        mark({left, top, std::min(left + pieceW, rowWidth), top + pieceH});
        // With rowWidth = 512, 64-pixel pages and xOff = 8, the piece in column 7 spans 456 to
        // 520. It is marked as 456 to 512 here and 0 to 8 in the following row.
        if (left + pieceW > rowWidth) {
            // The part past the end of the row continues at the start of the next one.
            const int32_t nextTop = ph * ((s + 1) / rowPages);
            mark({0, nextTop, left + pieceW - rowWidth, nextTop + pieceH});
        }
    });
}
