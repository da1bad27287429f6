// Rectangles of local memory: which pages a rectangle of a buffer touches, and texture rectangles read with
// the block reader inside and texel by texel at the ragged edges.

#include <cstdio>
#include <cstring>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSTextureRead.h"

namespace {

// Turns a rectangle of a buffer into the page ranges that a GSPageWalker visits, and into texels
// of a linear image. Both jobs work in the shifts, masks and block sizes of the buffer's pixel
// format. ReadTexture fills exactly the rectangle asked for, while ReadTextureRect grows it to
// whole blocks and returns what it covered; both go through the format's row in
// GSPixelFormatTable.
struct Range {
    int32_t start, end;
};

}  // namespace

// Gives all page rows the same column range first, then trims the first, middle and last rows
// separately if the buffer starts inside a page. Page numbers stay unwrapped here; the walker
// masks them with 511.
GSPageWalker GSPageWalker::ForRect(const GSBufferLayout& layout, const GSRect& rect) {
    const GSSwizzleLayout& l = layout.swizzle;
    const int32_t w = static_cast<int32_t>(layout.pagesPerRow);
    GSPageWalker out;
    const int32_t y0 = rect.top >> l.pageShiftY;
    out.rowCount = ((rect.bottom + l.pageMaskY) >> l.pageShiftY) - y0;
    const uint32_t off = layout.bp & 31;
    out.startPage = y0 * w + static_cast<int32_t>(layout.bp >> 5);
    out.pagesPerRow = w;
    const int32_t x0 = rect.left >> l.pageShiftX;
    const int32_t x1 = ((rect.right + l.pageMaskX) >> l.pageShiftX) + (off != 0 ? 1 : 0);
    out.firstStart = out.middleStart = out.lastStart = x0;
    out.firstEnd = out.middleEnd = out.lastEnd = x1;
    // Counts one buffer row more than the real span, so it may be set early; the walker then
    // merely tracks visited pages in its bitmap.
    out.exceedsMemory = static_cast<uint32_t>(out.rowCount * w - x0 + x1) > 512;
    if (off == 0) return out;

    // A buffer page straddles two physical pages: its blocks numbered below 32 - off lie in the first,
    // the others in the next. Drop the first or the spilled page where no covered block lies in it.
    const int32_t bl = rect.left >> l.blockShiftX, bt = rect.top >> l.blockShiftY;
    const int32_t br = (rect.right + l.blockMaskX) >> l.blockShiftX;
    const int32_t bb = (rect.bottom + l.blockMaskY) >> l.blockShiftY;
    const int32_t bpr = 1 << (l.pageShiftX - l.blockShiftX), bpc = 1 << (l.pageShiftY - l.blockShiftY);
    const int32_t cl = (bl + bpr - 1) & ~(bpr - 1), ct = (bt + bpc - 1) & ~(bpc - 1);
    const int32_t fr = br & ~(bpr - 1), fb = bb & ~(bpc - 1);
    // True when the covered block columns lie in one page column. With bpr 8, columns 5 to 8 give
    // cl = fr = 8 = br and count as single; 5 to 11 cross the boundary and do not.
    const bool singleColumn = fr < cl || (fr == cl && (bl == cl || br == cl));
    // For example, off = 8 gives split 24: blocks 0 to 23 lie in the first physical page, 24 to 31
    // in the next.
    const uint32_t split = 32 - off;

    auto anyBlock = [&](int32_t ra, int32_t rb, Range columns, bool inFirst) {
        for (int32_t i = ra; i < rb; ++i)
            for (int32_t j = columns.start; j < columns.end; ++j) {
                const uint32_t b = l.blockTable[(i & 7) * 8 + (j & 7)];
                if ((b < split) == inFirst) return true;
            }
        return false;
    };
    const Range startColumns = singleColumn ? Range{bl, br} : (bl != cl ? Range{bl, cl} : Range{0, bpr});
    const Range endColumns = singleColumn ? Range{bl, br} : (br != fr ? Range{fr, br} : Range{0, bpr});
    auto test = [&](int32_t ra, int32_t rb, int32_t& start, int32_t& end) {
        // The start page holds only low-numbered blocks of the leftmost page column, the end page
        // only spilled blocks of the rightmost, so each end is tested against its own columns.
        if (!anyBlock(ra, rb, startColumns, true)) ++start;
        if (!anyBlock(ra, rb, endColumns, false)) --end;
    };

    // With a single page row the walker reads only the first range, so the other two can stay
    // untrimmed.
    if (fb < ct || (fb == ct && (bt == ct || bb == ct))) {
        test(bt, bb, out.firstStart, out.firstEnd);
        return out;
    }
    test(0, bpc, out.middleStart, out.middleEnd);
    // A rectangle starting on a page boundary has a full first row, which trims like a middle one.
    if (bt == ct) {
        out.firstStart = out.middleStart;
        out.firstEnd = out.middleEnd;
    } else {
        test(bt, ct, out.firstStart, out.firstEnd);
    }
    if (bb == fb) {
        out.lastStart = out.middleStart;
        out.lastEnd = out.middleEnd;
    } else {
        test(fb, bb, out.lastStart, out.lastEnd);
    }
    return out;
}

void GSLocalMemory::ReadTexture(const GSBufferLayout& layout, const GSRect& rect, uint8_t* dst, int pitch,
                                const uint64_t& texa) const {
    const GSPixelFormatInfo& row = GSPixelFormatTable[layout.psm & 63];
    const GSSize bs = row.blockSize;
    auto multiple = [](int32_t v, int32_t size) { return (v & (size - 1)) == 0; };
    // PS24 texels are read by their own reader for any rectangle; its per-texel slot reads C_32 words.
    if (layout.psm == psm::PS24) {
        row.readTexture(*this, layout, rect, dst, pitch, texa);
        return;
    }
    if (rect.right - rect.left >= bs.width && rect.bottom - rect.top >= bs.height && multiple(rect.left, bs.width) &&
        multiple(rect.right, bs.width) && multiple(rect.top, bs.height) && multiple(rect.bottom, bs.height)) {
        row.readTexture(*this, layout, rect, dst, pitch, texa);
        return;
    }

    // TBW counts units of 64 texels, so 5 pages of 128 texels become 10.
    const uint32_t tbw = (layout.pagesPerRow << (layout.swizzle.pageShiftX - 6)) & 0x3F;
    const uint64_t tex0 = (layout.bp & 0x3FFF) | uint64_t{tbw} << 14 | uint64_t{layout.psm & 0x3F} << 20;
    auto texel = [&](int32_t x, int32_t y) {
        const uint32_t c = row.readTexel(*this, x, y, tex0, texa);
        std::memcpy(dst + static_cast<ptrdiff_t>(y - rect.top) * pitch + (x - rect.left) * 4, &c, 4);
    };
    auto texels = [&](int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x) texel(x, y);
    };

    // Rounds inward to whole blocks: with 8-texel blocks, 3 to 30 becomes 8 to 24. A rectangle
    // inside one block comes out inverted, which the test below rejects before any strip is read.
    const GSRect inner{(rect.left + bs.width - 1) & ~(bs.width - 1), (rect.top + bs.height - 1) & ~(bs.height - 1),
                       rect.right & ~(bs.width - 1), rect.bottom & ~(bs.height - 1)};
    // Moving in 4 texels adds 16 bytes and keeps an aligned dst aligned; moving in 5 adds 20 and
    // sends the whole rectangle through the per-texel path.
    const bool aligned = (reinterpret_cast<uintptr_t>(dst + (inner.left - rect.left) * 4) & 15) == 0;
    if (inner.left < inner.right && inner.top < inner.bottom && aligned) {
        // The top and bottom strips take the full width and the side strips only the inner rows,
        // so no texel is read twice.
        texels(rect.left, rect.right, rect.top, inner.top);
        texels(rect.left, inner.left, inner.top, inner.bottom);
        texels(inner.right, rect.right, inner.top, inner.bottom);
        texels(rect.left, rect.right, inner.bottom, rect.bottom);
        row.readTexture(*this, layout, inner,
                        dst + static_cast<ptrdiff_t>(inner.top - rect.top) * pitch + (inner.left - rect.left) * 4,
                        pitch, texa);
        return;
    }
    if (!aligned) std::fputs("unaligned memory pointer passed to ReadTexture\n", stdout);
    texels(rect.left, rect.right, rect.top, rect.bottom);
}

// Here dst receives the top left of the returned rectangle, not of rect, so it needs room for the
// rounded size: with 8-texel blocks, 3 to 30 is read as 0 to 32.
GSRect GSLocalMemory::ReadTextureRect(const GSBufferLayout& layout, const GSRect& rect, uint8_t* dst, int pitch,
                                      const uint64_t& texa) const {
    const GSPixelFormatInfo& row = GSPixelFormatTable[layout.psm & 63];
    const GSSize bs = row.blockSize;
    const GSRect r{rect.left & ~(bs.width - 1), rect.top & ~(bs.height - 1),
                   (rect.right + bs.width - 1) & ~(bs.width - 1), (rect.bottom + bs.height - 1) & ~(bs.height - 1)};
    if (r.left < r.right && r.top < r.bottom) row.readTexture(*this, layout, r, dst, pitch, texa);
    return r;
}
