// GS idioms split over many draws, or cheaper outside the GPU pipeline: split clears of tall one-page-wide
// strips, split 16-bit texture shuffles, clears applied as deferred device clears or written straight into
// local memory, small sprites drawn on the CPU into local memory, and the size a render target must have.

#include <algorithm>
#include <cmath>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"

using namespace gs_hw;

namespace {

// The mask keeps the index within the six bits of a PSM field, so stray higher bits cannot read
// past entry 63.
const GSPixelFormatInfo& FormatOf(uint32_t psm) {
    return GSPixelFormatTable[psm & 63];
}

// Exact for non-negative v and positive step: with step 64, 65 becomes 128 while 64 and 0 stay as
// they are.
int32_t RoundUp(int32_t v, int32_t step) {
    return (v + step - 1) / step * step;
}

}  // namespace

// Starts from the drawn height and the buffer width, grows both for strips that continue and for
// shuffles that read a larger source, rounds to whole pages, halves one axis for 16-bit shuffles
// and finally caps the result. The halving must follow the rounding because it compares widths in
// pages.
GSSize GSRendererHW::GetValidSize(const GSTextureCache::Source* source, bool shuffle) {
    const GSContextRegisters& ctx = *currentContext;
    const int32_t* scissor = ctx.scissorRect;
    const uint32_t fbw = cachedFRAME.fbw(), psm = cachedFRAME.psm();
    const GSSize page = FormatOf(psm).pageSize;
    int32_t height = std::min(renderRect.bottom, scissor[3]);
    // A draw exactly one page high may be one row of a larger picture. With 64x32 pages, fbw 10
    // and a rectangle of 640x32 at the top, it covers 10 pages; if the next draw's frame starts 10
    // pages further on, it carries on with the next row, so the height grows to the scissor at
    // once.
    if (fbw > 1 && renderRect.bottom - renderRect.top == page.height && renderRect.top % page.height == 0) {
        const uint32_t pages = static_cast<uint32_t>((renderRect.right + page.width - 1) / page.width -
                                                     renderRect.left / page.width);
        const GSContextRegisters& next = PendingContext();
        const uint32_t firstPage = cachedFRAME.fbp() + static_cast<uint32_t>(renderRect.top / page.height) * fbw;
        if (pages % fbw == 0 && next.FRAME.fbp() == firstPage + pages && !channelShuffle && PendingContextMatches())
            height = std::max(height, scissor[3]);
    }
    // FBW counts units of 64 pixels, and a width of 0 is treated as 1 so that the target never
    // gets an empty width from it.
    int32_t width = std::min(scissor[2], 64 * static_cast<int32_t>(std::max<uint32_t>(fbw, 1)));
    if (source && (channelShuffle || NextDrawIsNextPage())) {
        GSSize s = source->region.HasX() || source->region.HasY()
                       ? source->region.SizeFor(source->unscaledSize.width, source->unscaledSize.height)
                       : source->unscaledSize;
        // Two 8-bit texels in each direction share the memory of one 32-bit pixel, so a 256x128
        // source needs only a 128x64 target.
        if (FormatOf(source->TEX0.psm()).bitsPerPixel == 8) s.width /= 2, s.height /= 2;
        height = std::max(height, RoundUp(s.height, page.height));
        width = std::max(width, RoundUp(s.width, page.width));
    } else if (channelShuffle) {
        // Without a source to measure, a channel shuffle still gets at least one full page of
        // height.
        height = std::max(height, page.height);
    }
    width = RoundUp(width, page.width);
    height = RoundUp(height, page.height);
    if (source && vertexTrace.primClass == kClassSprite && FormatOf(psm).colorClass == kClass16 &&
        FormatOf(source->TEX0.psm()).colorClass == kClass16) {
        // The caller's flag settles it at once. Without the flag, a texture at the frame's own
        // base is no shuffle, and one elsewhere counts only when the draw is opaque, has a partial
        // frame mask and a target already exists at the frame base.
        const bool isShuffle =
            shuffle || source->TEX0.tbp0() != cachedFRAME.fbp() * 32
                ? shuffle || (DrawIsOpaque() && !(currentContext->TEX1.raw & 0x40) && cachedFRAME.fbmsk() != 0 &&
                              ActiveTextureCache->HasTargetAtBase(cachedFRAME.fbp() * 32))
                : false;
        if (isShuffle) {
            // A 16-bit view of a 32-bit buffer doubles one axis, and the source width tells which.
            // At width 1280 with 64-pixel pages, the frame is 20 pages wide; a source TBW of 10
            // means the width was doubled and goes back to 640. Otherwise the height is halved.
            // The source size is an upper limit in both cases.
            if (static_cast<int32_t>(source->TEX0.tbw()) == width / page.width / 2) {
                width = std::min(width / 2, source->unscaledSize.width);
            } else {
                height = std::min(height / 2, source->unscaledSize.height);
            }
        }
    }
    // The cap comes last, so a capped size is 2047 and no longer a multiple of the page size.
    if (width >= 2048 || height >= 2048) {
        ConsoleDevWarningf("Warning: GetValidSize out of bounds, X:%d Y:%d", width, height);
        width = std::min(width, 2047);
        height = std::min(height, 2047);
    }
    return {width, height};
}

// The size found for this draw is only a proposal; the cache's answer for this base, width and
// format is what gets returned. FBP counts pages and the cache takes blocks, hence the factor of
// 32.
GSSize GSRendererHW::GetTargetSize(const GSTextureCache::Source* source, bool raise, bool shuffle) {
    const GSSize size = GetValidSize(source, shuffle);
    return ActiveTextureCache->KnownTargetSize(cachedFRAME.fbp() * 32, cachedFRAME.fbw(), cachedFRAME.psm(),
                                               size.width, size.height, raise);
}

// Returns true when this draw starts a clear that the next draw continues; its registers, colour
// and page count are then kept for FinishSplitClear. On false none of the split clear fields has
// been changed.
bool GSRendererHW::TrackSplitClear() {
    const GSVertexTrace& t = vertexTrace;
    // The strip must have one colour, and one depth unless depth writes are masked. It must also
    // be at most one page wide and at least 1024 lines high, which is how a tall strip differs
    // from an ordinary narrow clear.
    if ((t.equalFlags & kEqualColour) != kEqualColour || !(cachedZBUF.zmsk() || (t.equalFlags & kEqualDepth)) ||
        gapCoverage != 3 || currentContext->FRAME.fbw() > 1 || renderRect.bottom - renderRect.top < 1024)
        return false;
    // Only a clear the next draw continues starts one: the draw that ends it finishes it (FinishSplitClear).
    uint32_t pages = 0;
    if (!ClearContinuesOnNextPage(renderRect, &pages) || pages == 0) return false;
    splitClearFRAME = cachedFRAME.raw;
    splitClearZBUF = cachedZBUF.raw;
    splitClearPages = pages;
    splitClearColor = DirectWriteClearColor();
    // Only a draw that fully replaces the colour makes the old contents worthless. Both the colour
    // and the depth target at the base are dropped, since either may hold the memory being
    // cleared.
    if (DrawReplacesDestinationColour()) {
        const uint32_t fbp = cachedFRAME.fbp() * 32;
        ActiveTextureCache->DropTargetAtBase(GSTextureCache::kColorTarget, fbp, cachedFRAME.psm(), 0, false);
        ActiveTextureCache->DropTargetAtBase(GSTextureCache::kDepthTarget, fbp, cachedFRAME.psm(), 0, false);
    }
    return true;
}

// Looks for the real width of a buffer that was cleared as a one-page strip, trying the current
// registers first, then cached targets, then the display size. The frame is written only on
// success, so after false it still has its old width and format. With noLookup set, only the
// registers are consulted.
bool GSRendererHW::GuessSplitClearWidth(GIFRegFRAME& frame, bool noLookup) {
    const uint32_t base = frame.fbp() * 32, pages = splitClearPages;
    uint32_t width = frame.fbw(), psm = frame.psm();
    if (currentContext && currentContext->FRAME.fbw() != width) {
        const GSContextRegisters& c = *currentContext;
        if (c.FRAME.fbp() * 32 == base) {
            // The same base as a frame gives both width and format. In the depth case below only
            // the width is taken, because the context's frame format does not describe its depth
            // buffer.
            width = c.FRAME.fbw(), psm = c.FRAME.psm();
        } else if (c.ZBUF.zbp() * 32 == base) {
            width = c.FRAME.fbw();
        }
        if (width <= 1 && c.TEX0.tbp0() == base) {
            // This comparison has to come before the assignment below, which would make both
            // widths equal and keep the format from ever being taken.
            if (c.TEX0.tbw() != width) psm = c.TEX0.psm();
            width = c.TEX0.tbw();
        }
    }
    const auto write = [&](uint32_t w, uint32_t p) {
        SetField<16, 6>(frame, w);
        SetField<24, 6>(frame, p);
        return true;
    };
    if (!noLookup) {
        if (width >= 2) return write(width, psm);
        GSTextureCache& cache = *ActiveTextureCache;
        GSTextureCache::Target* target = cache.FindTargetForBasePointer(base, psm);
        // Flipping these two bits switches between a colour format and its depth counterpart, such
        // as 0x00 and 0x30, so a buffer cached under the other kind is found too.
        if (!target) target = cache.FindTargetForBasePointer(base, psm ^ 0x30);
        // The target has to reach the last block of the clear: 16 pages from base 0 end at block
        // 511. A target that is itself one page wide says nothing about the width, but its format
        // is still used for the estimate below.
        if (target && target->UnwrappedEndBlock() >= base + 32 * pages - 1) {
            if (target->TEX0.tbw() > 1) return write(target->TEX0.tbw(), target->TEX0.psm());
            psm = target->TEX0.psm();
        }
        // A 16-bit page has twice the lines of a 32-bit page. A 640x448 display buffer in 16 bits
        // takes 70 pages; counted as 32-bit pages they make 2240 lines, which is 5 display
        // heights, and doubling that gives the right 10 columns.
        const uint32_t m = FormatOf(psm).bitsPerPixel == 32 && displayCircuits.FramebufferBitDepth() == 16 ? 2 : 1;
        const GSRect display = displayCircuits.CircuitFramebufferRect(-1);
        const int32_t w = display.right - display.left, h = display.bottom - display.top;
        // Without a displayed frame buffer there is nothing to estimate the width from.
        if (h <= 0) return false;
        const int32_t pageHeight = FormatOf(psm).pageSize.height;
        // The strip's total lines divided by the display height, rounded up, give the number of
        // page columns. For a 32-bit 640x448 display, 140 pages of 32 lines make 4480 lines, so 10
        // columns.
        const int32_t rows = (pageHeight * static_cast<int32_t>(pages) + h - 1) / h;
        // The display width is a lower bound for the estimate, and 63 is the largest value the
        // six-bit width field can hold.
        width = std::min<uint32_t>(63, static_cast<uint32_t>((std::max(static_cast<int32_t>(m) * rows * 64, w) + 63) / 64));
    }
    // A width of 0 or 1 would leave the strip as it was, so it counts as no answer.
    if (width < 2) return false;
    return write(width, psm);
}

// Replaces the strips by one sprite over the whole cleared area, using the state TrackSplitClear
// stored. The width must be settled first, because the frame, the page rectangle and the sprite
// all depend on it.
void GSRendererHW::FinishSplitClear() {
    GIFRegFRAME frame{splitClearFRAME};
    const GIFRegZBUF zbuf{splitClearZBUF};
    // The result can be ignored: on failure the frame is unchanged and the clear is drawn with its
    // original one-page width.
    if (frame.fbw() == 1 && splitClearPages > 15) GuessSplitClearWidth(frame, false);
    RetargetFrame(frame.fbp() * 32, frame.fbw(), frame.psm());
    RetargetDepth(zbuf.zbp() * 32, zbuf.psm());
    const GSRect r = RectForPages(frame.fbw(), frame.psm(), splitClearPages);
    ReplaceWithSprite(r, r, {1, 1}, r);
    // The later steps of the draw work from renderRect, so it has to match the new sprite.
    renderRect = r;
    // Zero pages stand for no pending clear; TrackSplitClear refuses a count of zero, so the two
    // states cannot be confused.
    splitClearFRAME = splitClearZBUF = 0;
    splitClearPages = splitClearColor = 0;
}

// Returns true when the next draw carries on this 16-bit shuffle, after adding this draw's pages
// to the running totals. On false the totals stay unchanged, and FinishSplitShuffle can build the
// full draw from what earlier draws left there.
bool GSRendererHW::ContinueSplitShuffle(GIFRegTEX0 sourceTEX0, const GSRect& sourceRect) {
    const GSVertexTrace& t = vertexTrace;
    if (shufflePattern.kind == 0 || !PendingContextMatches()) return false;
    const GSVertexGuest& v0 = currentVertexBuffer->vertices[0];
    if (v0.UV.U != currentVertex.UV.U) return false;
    const int32_t pw = static_cast<int32_t>(t.maxXyzf[0] - t.minXyzf[0]), ph = static_cast<int32_t>(t.maxXyzf[1] - t.minXyzf[1]);
    const int32_t tw = static_cast<int32_t>(t.maxUvq[0] - t.minUvq[0]), th = static_cast<int32_t>(t.maxUvq[1] - t.minUvq[1]);
    // A shuffle moves data between neighbouring 8-pixel columns, so the drawn and sampled sizes
    // may differ by at most that much.
    if (std::abs(pw - tw) > 8 || std::abs(ph - th) > 8) return false;
    GSRect u{static_cast<int32_t>(std::min(t.minXyzf[0], t.minUvq[0])), static_cast<int32_t>(std::min(t.minXyzf[1], t.minUvq[1])),
             static_cast<int32_t>(std::max(t.maxXyzf[0], t.maxUvq[0])), static_cast<int32_t>(std::max(t.maxXyzf[1], t.maxUvq[1]))};
    const GSSize page = FormatOf(cachedFRAME.psm()).pageSize;
    // The union of the drawn and sampled areas must start at the top, at column 0 or 8, and end on
    // whole columns and pages; anything else is not a page-wise shuffle.
    if ((u.left != 0 && u.left != 8) || u.right % 8 != 0 || u.top != 0 || u.bottom % page.height != 0) return false;
    if (splitShuffleNeedsSeveralPages && u.right <= page.width && u.bottom <= page.height) return false;
    const int32_t* s = currentContext->scissorRect;
    u.bottom = std::min(u.bottom, s[3] + 1);
    // Rounded up, so a page cut by the scissor still counts as a full one.
    uint32_t pagesY = static_cast<uint32_t>((u.bottom + page.height - 1) / page.height);
    const uint32_t fbw = std::max<uint32_t>(1, cachedFRAME.fbw());
    uint32_t pages = fbw * pagesY;
    const GSSize sourcePage = FormatOf(sourceTEX0.psm()).pageSize;
    // The page that follows the source area, counting half of its 16-bit page rows. With TBW 10
    // and a 128-line source of 64-line pages, two rows are halved to one, which puts k 10 pages
    // after the source base.
    const uint32_t k = sourceTEX0.tbp0() / 32 +
                       sourceTEX0.tbw() * static_cast<uint32_t>(((sourceRect.bottom - sourceRect.top) / sourcePage.height) / 2);
    const GSContextRegisters& next = PendingContext();
    const uint32_t done = splitShufflePages;
    const uint32_t width = std::max<int32_t>(1, u.right - u.left);
    const uint32_t nextTbp = next.TEX0.tbp0(), nextFbp = next.FRAME.fbp();
    const uint32_t tbp = cachedTEX0.tbp0(), fbp = cachedFRAME.fbp();
    // Texture and frame must both move on in one of the accepted steps. The frame pointer may also
    // stay where it is while only the texture advances.
    const bool textureContinues = nextTbp == tbp + 32 * (done + pages) ||
                                  nextTbp == tbp + 32 * (64 * cachedTEX0.tbw() / width) || nextTbp == 32 * k;
    const bool frameContinues = nextFbp == fbp + done + pages || nextFbp == fbp ||
                                nextFbp == fbp + 64 * cachedFRAME.fbw() / width || nextFbp == k;
    if (!textureContinues || !frameContinues) return false;
    // Only the first draw records the start, since later ones point into the middle of the buffer.
    // A frame one page wide does not show the buffer's real width, so the source's TBW is kept
    // instead.
    if (done == 0) {
        splitShuffleStartFBP = fbp;
        splitShuffleStartTBP = tbp;
        splitShuffleFBW = cachedFRAME.fbw() == 1 ? sourceTEX0.tbw() : cachedFRAME.fbw();
    }
    // When the next frame begins at k and that is closer than the pages counted so far, the draw's
    // own rectangle overstates the step. The count is then taken from the source, in the example
    // above 1 row and 10 pages.
    if (nextFbp == k && k - sourceTEX0.tbp0() / 32 < pages) {
        pagesY = static_cast<uint32_t>((sourceRect.bottom - sourceRect.top) / sourcePage.height / 2);
        pages = sourceTEX0.tbw() * pagesY;
    }
    // The height grows only when a draw starts a new row of pages. With width 10 and one page per
    // draw, rows are added at 0, 10 and 20 pages done. The zero test also guards the modulo.
    if (splitShuffleFBW != 0 && done % splitShuffleFBW == 0) splitShufflePagesHigh += pagesY;
    splitShufflePages += pages;
    return true;
}

// Turns the last draw of a split shuffle into one draw over the whole area, from the first draw's
// frame and texture base. It does nothing if no pages were gathered, and clears the totals at the
// end so that the next shuffle starts afresh.
void GSRendererHW::FinishSplitShuffle() {
    if (splitShufflePages == 0) return;
    GSContextRegisters& ctx = *currentContext;
    const GSVertexTrace& t = vertexTrace;
    const int32_t* s = ctx.scissorRect;
    GSRect r{std::clamp(static_cast<int32_t>(t.minXyzf[0]), s[0], s[2]), std::clamp(static_cast<int32_t>(t.minXyzf[1]), s[1], s[3]),
             std::clamp(static_cast<int32_t>(t.maxXyzf[0] + 0.5f), s[0], s[2]), std::clamp(static_cast<int32_t>(t.maxXyzf[1] + 0.5f), s[1], s[3])};
    const GSSize page = FormatOf(cachedFRAME.psm()).pageSize;
    // A draw that does not start at the recorded frame covers only the last piece, so the rows
    // gathered before it are added. With 64-line pages, a 64-line piece after 6 rows gives 448
    // lines.
    if (ctx.FRAME.fbp() != splitShuffleStartFBP) {
        const int32_t h = r.bottom - r.top;
        r.bottom = ((h + page.height - 1) / page.height + static_cast<int32_t>(splitShufflePagesHigh)) * page.height;
    }
    r = {0, 0, RoundUp(r.right, page.width), RoundUp(r.bottom, page.height)};
    renderRect = r;
    // The scissor was set for one piece and would cut the merged draw, so it is widened to the
    // same rectangle.
    ctx.scissorRect[0] = r.left, ctx.scissorRect[1] = r.top, ctx.scissorRect[2] = r.right, ctx.scissorRect[3] = r.bottom;
    SetField<0, 14>(cachedTEX0, splitShuffleStartTBP);
    RetargetFrame(splitShuffleStartFBP * 32, ctx.FRAME.fbw(), cachedFRAME.psm());
    if (splitShufflePages >= 2 && !PendingContextMatches()) {
        if (ctx.FRAME.fbw() != splitShuffleFBW && cachedTEX0.tbw() == 1) {
            // The totals leave out the current draw, hence the added one: 69 earlier pages at
            // width 10 give 7 rows.
            const uint32_t rows = std::max<uint32_t>(1, (splitShufflePages + 1) / std::max<uint32_t>(1, splitShuffleFBW));
            // With a one-page frame the rectangle is only as wide as one strip, so it is rebuilt
            // from the gathered width and rows. Width 10 and 7 rows of 64x64 pages give 640x448.
            if (ctx.FRAME.fbw() == 1) {
                r = {0, 0, static_cast<int32_t>(splitShuffleFBW) * page.width,
                     std::min(static_cast<int32_t>(splitShufflePagesHigh) * page.height, 1024)};
                renderRect = r;
                ctx.scissorRect[2] = r.right, ctx.scissorRect[3] = r.bottom;
                RetargetFrame(cachedFRAME.fbp() * 32, splitShuffleFBW, cachedFRAME.psm());
            }
            const GSSize texPage = FormatOf(cachedTEX0.psm()).pageSize;
            // TEX0 stores texture sizes as powers of two, so they are rounded up: 640 gives 10 and
            // 448 gives 9. The limit of 1024 keeps the exponent at 10 or below.
            const auto log2Up = [](int32_t v) { return static_cast<uint32_t>(std::ceil(std::log2(std::max(v, 1)))); };
            SetField<26, 4>(cachedTEX0, log2Up(std::min(static_cast<int32_t>(splitShuffleFBW) * texPage.width, 1024)));
            SetField<30, 4>(cachedTEX0, log2Up(std::min(static_cast<int32_t>(rows) * texPage.height, 1024)));
            SetField<14, 6>(cachedTEX0, splitShuffleFBW);
        }
        // The traced bounds still describe the last piece. Positions and texture coordinates get
        // the same rectangle, so the merged draw reads and writes one to one.
        vertexTrace.minXyzf[0] = vertexTrace.minUvq[0] = static_cast<float>(renderRect.left);
        vertexTrace.minXyzf[1] = vertexTrace.minUvq[1] = static_cast<float>(renderRect.top);
        vertexTrace.maxXyzf[0] = vertexTrace.maxUvq[0] = static_cast<float>(renderRect.right);
        vertexTrace.maxXyzf[1] = vertexTrace.maxUvq[1] = static_cast<float>(renderRect.bottom);
    }
    splitShufflePages = splitShufflePagesHigh = 0;
    splitShuffleStartFBP = splitShuffleStartTBP = splitShuffleFBW = 0;
}

// Replaces a constant-colour, constant-depth draw by deferred clears. True means every bound
// attachment was cleared and no draw is needed. False can still come after one of the two was
// cleared, and a bound attachment that is skipped also gives false.
bool GSRendererHW::TryTargetClear(GSTextureCache::Target* rt, GSTextureCache::Target* ds, bool skipColour,
                                  bool skipDepth) {
    const GSVertexTrace& t = vertexTrace;
    if ((t.equalFlags & (kEqualColour | kEqualDepth)) != (kEqualColour | kEqualDepth)) return false;
    GSDevice& device = *ActiveGSDevice;
    bool colourDone = rt == nullptr;
    if (rt && !skipColour) {
        // Dithering gives neighbouring pixels different values, which a single clear colour cannot
        // reproduce.
        const bool dithered = (currentEnv->DTHE.raw & 1) && ActiveGSOptions.HwDrawModeG != 0 &&
                              FormatOf(cachedFRAME.psm()).colorClass == kClass16 && currentEnv->DIMX.raw != 0;
        // The deferred clear affects the whole texture, so the draw has to cover everything valid
        // in it.
        if (!dithered && GSRectCovers(renderRect, rt->validRect)) {
            uint32_t colour = DirectWriteClearColor();
            const uint32_t alpha = colour >> 24;
            const bool bits24 = FormatOf(rt->TEX0.psm()).transferBitsPerPixel == 24;
            // Alpha up to 0x80 is stored doubled and the target is flagged as such: 0x40 becomes
            // 0x80, and 0x80 becomes 0xFF after the limit. A higher alpha would not fit when
            // doubled, so it is stored plainly and the flag is cleared below.
            if (!bits24 && alpha <= 0x80) {
                rt->rtaCorrected = 1;
                colour = (colour & 0x00FFFFFF) | std::min<uint32_t>(0xFF, alpha * 2) << 24;
            } else if (rt->rtaCorrected) {
                rt->rtaCorrected = 0;
            }
            device.DeferColorClear(rt->texture, colour);
            // Regions still waiting to be loaded are older than the clear and would overwrite it
            // if they were kept.
            rt->dirtyRegions.clear();
            if (!bits24) {
                // The range holds the GS alpha, not the doubled one. Targets without a 32-bit
                // format keep only bit 7, and 24-bit ones leave their range untouched because the
                // clear writes no alpha there.
                rt->alphaMax = rt->alphaMin = static_cast<int32_t>(alpha);
                if (!rt->is32BitFormat) rt->alphaMax &= 0x80, rt->alphaMin &= 0x80;
            }
            rt->alphaVaries = 0;
            colourDone = true;
        }
    }
    bool depthDone = ds == nullptr;
    if (ds && !skipDepth && GSRectCovers(renderRect, ds->validRect)) {
        // The depth is known to be constant here, so one vertex speaks for all. The value is
        // limited to what the depth format can hold.
        const uint32_t z = std::min(currentVertexBuffer->vertices[1].XYZ.Z, DepthMaximum(ds->TEX0.psm()));
        // Depth is scaled from the 32-bit integer range to the unit range, so 0x80000000 becomes
        // 0.5.
        device.DeferDepthClear(ds->texture, static_cast<float>(z) * 0x1p-32f);
        ds->dirtyRegions.clear();
        const bool depth16 = FormatOf(ds->TEX0.psm()).colorClass == kClass16;
        ds->alphaMax = ds->alphaMin = static_cast<int32_t>(depth16 ? (z >> 24) & 0x80 : z >> 24);
        depthDone = true;
    }
    return colourDone && depthDone;
}

// Writes the clear straight into local memory, separately for colour and depth. True means each
// half is either absent or fully taken over here; on false the caller still has something to draw,
// even though memory may already have been written.
bool GSRendererHW::TryLocalMemoryClear(bool noColour, bool preserveColour, bool invalidateColour,
                                       uint32_t colourEndBlock, bool noDepth, bool preserveDepth,
                                       bool invalidateDepth, uint32_t depthEndBlock) {
    // The draw has to reach nearly the full buffer width, with one page of slack: for width 10 at
    // least 576 pixels.
    if (gapCoverage == 1 || renderRect.right - renderRect.left < static_cast<int32_t>(cachedFRAME.fbw()) * 64 - 64)
        return false;
    GSTextureCache& cache = *ActiveTextureCache;
    GSContextRegisters& ctx = *currentContext;
    const GSRect& r = renderRect;
    const uint32_t fbw = cachedFRAME.fbw();
    // Colour that must be preserved is still written if the draw is opaque and has a non-zero
    // frame mask.
    if (!noColour && (!preserveColour || (DrawIsOpaque() && cachedFRAME.fbmsk() != 0))) {
        const uint32_t fbp = cachedFRAME.fbp() * 32, psm = cachedFRAME.psm();
        ClearLocalMemoryRect(GSMakeBufferLayout(fbp, fbw, psm), r, DirectWriteClearColor());
        if (!invalidateColour || preserveColour) {
            cache.InvalidateOverlappedTargets(GSLocalMemory::RectStartBlock(fbp, fbw, psm, r), colourEndBlock, psm, fbw,
                                              cachedFRAME.fbmsk(), true);
        } else {
            // Cached textures and targets over the area are now out of date and are invalidated
            // before the clear is recorded below.
            cache.InvalidateCachedRange(fbp, fbw, psm, r, false);
            cache.InvalidateOverlappedTargets(GSLocalMemory::RectStartBlock(fbp, fbw, psm, r), colourEndBlock, psm, fbw,
                                              cachedFRAME.fbmsk(), false);
            GIFRegBITBLTBUF b{0};
            // Fills only the destination base, width and format, so that the clear is listed like
            // an upload and later checks of past transfers can find it.
            b.raw = uint64_t{fbp} << 32 | uint64_t{fbw} << 48 | uint64_t{psm} << 56;
            uploads.push_back({b, drawCounter, r, 3, 0});
        }
    }
    if (!noDepth && !preserveDepth) {
        const uint32_t zbp = cachedZBUF.zbp() * 32, psm = cachedZBUF.psm();
        // A depth buffer has no width of its own on the GS and shares the frame's.
        ClearLocalMemoryRect(GSMakeBufferLayout(zbp, fbw, psm), r, currentVertexBuffer->vertices[1].XYZ.Z);
        if (invalidateDepth) {
            cache.InvalidateCachedRange(zbp, fbw, psm, r, false);
            cache.InvalidateOverlappedTargets(GSLocalMemory::RectStartBlock(zbp, fbw, psm, r), depthEndBlock, psm, fbw, 0,
                                              false);
            GIFRegBITBLTBUF b{0};
            b.raw = uint64_t{zbp} << 32 | uint64_t{fbw} << 48 | uint64_t{psm} << 56;
            uploads.push_back({b, drawCounter, r, 3, 0});
        }
    }
    (void)ctx;
    return (invalidateColour || noColour) && (invalidateDepth || noDepth);
}

// Decides whether a small draw can be done on the CPU: 0 means no, 1 means the texture is to be
// read from local memory, and 2 means a cached target holds an up-to-date copy of the sampled
// area. For untextured draws the answer is 0 or 1.
int GSRendererHW::CanUseSwPrimRender() {
    const GSVertexTrace& t = vertexTrace;
    const GSDrawEnvironment& e = *currentEnv;
    if (channelShuffle || shufflePattern.kind != 0) return 0;
    const uint32_t afail = cachedTEST.afail();
    const bool frameOnlyFail = afail == kAfailFbOnly || (afail == kAfailRgbOnly && FormatOf(cachedFRAME.psm()).colorClass != kClass32);
    // RenderSpriteInLocalMemory writes no depth. Draws with depth writes enabled are therefore
    // refused, apart from points and draws whose alpha test always fails in a way that only
    // touches the frame.
    if (!cachedZBUF.zmsk() && !(t.primClass == kClassPoint || (cachedTEST.ate() && cachedTEST.atst() == kAtstNever && frameOnlyFail)))
        return 0;
    if (!(t.equalFlags & kEqualDepth) || currentContext->TEX1.mxl() != 0) return 0;
    const uint32_t fbp = cachedFRAME.fbp() * 32;
    const bool displayed = [&](uint32_t bp) {
        return privRegs && (privRegs->displayFbp(0) * 32 == bp || privRegs->displayFbp(1) * 32 == bp);
    }(fbp);
    if (displayed) return 0;
    if (e.PRIM.tme()) {
        const uint32_t tbp = cachedTEX0.tbp0();
        const bool textureDisplayed = privRegs && (privRegs->displayFbp(0) * 32 == tbp || privRegs->displayFbp(1) * 32 == tbp);
        if (textureDisplayed && !(localMemory.clut.DirtyState() & 2)) return 0;
        if (cachedFRAME.fbw() != 1 && cachedTEX0.tbw() == cachedFRAME.fbw()) return 0;
        if (FormatOf(cachedTEX0.psm()).paletteSize != 0) return 0;
    }
    // The frame must have the same pixel size as the current CLUT format, as a draw that prepares
    // a palette would.
    if (FormatOf(localMemory.clut.CurrentCpsm()).bitsPerPixel != FormatOf(cachedFRAME.psm()).bitsPerPixel) return 0;
    const GSSize page = FormatOf(cachedFRAME.psm()).pageSize;
    const int32_t x0 = static_cast<int32_t>(t.minXyzf[0]), y0 = static_cast<int32_t>(t.minXyzf[1]);
    int32_t right = static_cast<int32_t>(t.maxXyzf[0]);
    // The largest position of a point is its last pixel, not the edge after it, so it is rounded
    // to an even edge: 7 becomes 8, and 8 stays 8.
    if (t.primClass == kClassPoint) right = (static_cast<int32_t>(t.maxXyzf[0]) + 1) & ~1;
    const int32_t bottom = static_cast<int32_t>(t.maxXyzf[1]);
    if (x0 < 0 || y0 < 0 || x0 > page.width || y0 > page.height) return 0;
    if (right != 8 && right != 16 && right != 32 && right != 64) return 0;
    const int32_t w = right - x0, h = bottom - y0;
    if (w < 7 && h < 1) return 0;
    if (!((w < page.width && h <= page.height) || w == page.width)) return 0;
    if (!e.PRIM.tme()) return 1;
    const GSTextureBounds b = TextureSampleBounds(cachedTEX0, cachedCLAMP, false, false);
    const GSRect sampled{b.rect[0], b.rect[1], b.rect[2], b.rect[3]};
    if (swSpriteTransferTest) {
        // The preceding transfer already put the sampled texels into local memory, so nothing has
        // to be read back.
        if (PreviousDrawTransferCovers(sampled)) return 1;
        if (GSTextureCache::Target* target = ActiveTextureCache->FindTargetByBase(
                cachedTEX0.tbp0(), cachedTEX0.tbw(), GSTextureCache::kColorTarget, 0)) {
            target->ConvertWithRtaDecorrection();
            bool clean = true;
            // Rectangles exclude their right and bottom edges, so regions that merely touch the
            // sampled area do not count. One real overlap means the target is behind local memory
            // and cannot be used.
            for (const DirtyRegion& d : target->dirtyRegions)
                if (d.rect.left < sampled.right && sampled.left < d.rect.right && d.rect.top < sampled.bottom &&
                    sampled.top < d.rect.bottom)
                    clean = false;
            if (clean) return 2;
        }
    } else if (PreviousDrawTransferCovers(sampled)) {
        return 1;
    }
    // The fields name the texture as the source of a transfer, and the rectangle spans its full
    // power-of-two size, so newer GPU contents can reach local memory before the CPU reads it.
    GIFRegBITBLTBUF b0{0};
    b0.raw = uint64_t{cachedTEX0.tbp0()} | uint64_t{cachedTEX0.tbw()} << 16 | uint64_t{cachedTEX0.psm()} << 24;
    OnLocalMemoryRead(b0, {0, 0, 1 << cachedTEX0.tw(), 1 << cachedTEX0.th()}, false);
    return 1;
}

// Draws a sprite pixel by pixel with one texel per pixel and the flat colour of its second vertex.
// It performs no depth or alpha test, so it relies on CanUseSwPrimRender having refused draws that
// need more.
void GSRendererHW::RenderSpriteInLocalMemory() {
    const GSDrawEnvironment& e = *currentEnv;
    const GSContextRegisters& ctx = *currentContext;
    const GSVertexTrace& t = vertexTrace;
    const GSVertexGuest& c = currentVertexBuffer->vertices[1];
    const bool textured = e.PRIM.tme();
    GSTextureCache& cache = *ActiveTextureCache;
    const GSRect& r = renderRect;
    int32_t u0 = 0, v0 = 0;
    if (textured) {
        // The texture origin is cut to an even texel, so 5.5 becomes 4.
        u0 = static_cast<int32_t>(t.minUvq[0]) & ~1, v0 = static_cast<int32_t>(t.minUvq[1]) & ~1;
        GIFRegBITBLTBUF b{0};
        b.raw = uint64_t{cachedTEX0.tbp0()} | uint64_t{cachedTEX0.tbw()} << 16 | uint64_t{cachedTEX0.psm()} << 24;
        cache.WriteBackBeforeRead(b, {u0, v0, u0 + (r.right - r.left), v0 + (r.bottom - r.top)}, false);
    }
    const uint32_t fbp = cachedFRAME.fbp() * 32, fbw = cachedFRAME.fbw(), fbmsk = cachedFRAME.fbmsk();
    const GSPixelFormatInfo& frame = FormatOf(cachedFRAME.psm());
    const GSPixelFormatInfo& texture = FormatOf(cachedTEX0.psm());
    const GIFRegALPHA alpha = ctx.ALPHA;
    // Blending changes only red, green and blue, so it is skipped when all three are masked.
    const bool blend = e.PRIM.abe() && (fbmsk & 0x00FFFFFF) != 0x00FFFFFF;
    const bool clamp = e.COLCLAMP.raw & 1;
    const int32_t vc[4] = {c.RGBAQ.R, c.RGBAQ.G, c.RGBAQ.B, c.RGBAQ.A};
    for (int32_t y = r.top; y < r.bottom; ++y) {
        for (int32_t x = r.left; x < r.right; ++x) {
            int32_t s[4] = {vc[0], vc[1], vc[2], vc[3]};
            if (textured) {
                const uint32_t texel =
                    texture.readTexel(localMemory, u0 + (x - r.left), v0 + (y - r.top), cachedTEX0.raw, cachedTEXA.raw);
                const int32_t tx[4] = {static_cast<int32_t>(texel & 0xFF), static_cast<int32_t>((texel >> 8) & 0xFF),
                                       static_cast<int32_t>((texel >> 16) & 0xFF), static_cast<int32_t>(texel >> 24)};
                // Vertex colour 128 stands for 1.0: a texel of 200 stays 200 at 128, while at 255
                // it reaches 398 and is limited to 255. Without TCC the alpha comes from the
                // vertex alone.
                for (int i = 0; i < 3; ++i) s[i] = std::min(255, tx[i] * vc[i] >> 7);
                s[3] = cachedTEX0.tcc() ? std::min(255, tx[3] * vc[3] >> 7) : vc[3];
            }
            const uint32_t old = frame.readPixel(localMemory, x, y, fbp, fbw);
            const int32_t dst[4] = {static_cast<int32_t>(old & 0xFF), static_cast<int32_t>((old >> 8) & 0xFF),
                                    static_cast<int32_t>((old >> 16) & 0xFF), static_cast<int32_t>(old >> 24)};
            int32_t out[4] = {s[0], s[1], s[2], s[3]};
            if (blend) {
                const auto pick = [&](uint32_t sel, int i) { return sel == kBlendSource ? s[i] : sel == kBlendDestination ? dst[i] : 0; };
                const int32_t cf = alpha.c() == kBlendFix ? static_cast<int32_t>(alpha.fix())
                                   : alpha.c() == kBlendSourceAlpha ? s[3] : dst[3];
                for (int i = 0; i < 3; ++i) {
                    // This is (A - B) * C / 128 + D. With source 200, destination 100, factor 64
                    // and D as destination, it gives 100 + (100 * 64 >> 7) = 150. Selectors other
                    // than source and destination count as zero.
                    const int32_t value = pick(alpha.d(), i) + ((pick(alpha.a(), i) - pick(alpha.b(), i)) * cf >> 7);
                    // Without colour clamping the result wraps, so 300 becomes 44 instead of 255.
                    out[i] = clamp ? std::clamp(value, 0, 255) : value & 0xFF;
                }
            }
            const uint32_t colour = static_cast<uint32_t>(out[0]) | static_cast<uint32_t>(out[1]) << 8 |
                                    static_cast<uint32_t>(out[2]) << 16 | static_cast<uint32_t>(out[3] & 0xFF) << 24;
            // Set bits in the frame mask protect the old value, which is why the pixel is read
            // even without blending.
            frame.writePixel(localMemory, x, y, (colour & ~fbmsk) | (old & fbmsk), fbp, fbw);
        }
    }
    // The memory was changed behind the cache, so copies of this area have to be invalidated once
    // all pixels are written.
    cache.InvalidateCachedRange(fbp, fbw, cachedFRAME.psm(), r, true);
}

bool GSRendererHW::ExpandTallSource(GSTextureCache::Target* rt, GSTextureCache::Source* source, const GSRect& sampled) {
    const GSDrawEnvironment& e = *currentEnv;
    if (tallSourceDisabled || !rt || !source || vertexTrace.primClass != kClassSprite || currentVertexBuffer->tail != 2 ||
        !processTexture || e.PRIM.abe() || sampled.bottom <= 1024 || source->fromTarget || cachedTEX0.tbw() == 0)
        return true;
    GSDevice& device = *ActiveGSDevice;
    GSTextureCache& cache = *ActiveTextureCache;
    // For 32-bit pages of 32 blocks and 32 lines, blocks divided by TBW are lines: 320 blocks at
    // width 10 make 32. The signed casts allow a texture that lies before the frame.
    const int32_t d = static_cast<int32_t>(cachedTEX0.tbp0() - cachedFRAME.fbp() * 32) / static_cast<int32_t>(cachedTEX0.tbw());
    const GSRect moved{sampled.left, sampled.top - d, sampled.right, sampled.bottom - d};
    const int32_t height = std::max(moved.bottom, source->unscaledSize.height);
    const int32_t width = source->unscaledSize.width;
    if (GSTexture* texture = device.ObtainSampledTexture(width, height, 1, source->texture->format, false)) {
        if (GSTexture* work = device.ObtainDrawTarget(width, height, source->texture->format, false, false)) {
            device.CopyTextureRect(source->texture, work, moved, static_cast<uint32_t>(moved.left),
                                   static_cast<uint32_t>(moved.top));
            // The old height is saved before the source is replaced, because the region below may
            // grow only if it spanned the whole old texture.
            const int32_t oldHeight = source->unscaledSize.height;
            cache.ReplaceSourceTexture(source, texture, 1.0f, {width, height}, nullptr, false);
            if (source->region.HasY() && source->region.Bottom() - source->region.Top() == oldHeight)
                source->region.SetY(source->region.Top(), source->region.Top() + height);
            const GSVertexTrace& t = vertexTrace;
            device.StretchCopyConverting(work,
                                         {t.minUvq[0] / width, t.minUvq[1] / height, t.maxUvq[0] / width, t.maxUvq[1] / height},
                                         texture, {0, 0, static_cast<float>(width), static_cast<float>(height)}, false, 32, 32);
            // Only the work texture is given back here; the other one now belongs to the source.
            // If no work texture was available, the unused one is recycled instead.
            RecycleToActiveDevice(work);
        } else {
            RecycleToActiveDevice(texture);
        }
        // The moved rectangle can start above the texture or end beyond it, so it is limited
        // before the copy to local memory.
        const GSRect clamped{std::max(0, moved.left), std::max(0, moved.top), std::min(moved.right, width),
                             std::min(moved.bottom, height)};
        cache.ReadSourceToLocalMemory(*source, clamped);
    }
    cache.RemoveTargetsCoveredBy(rt);
    return false;
}

// Gives the texture offset that makes up for the half-pixel shift of upscaled drawing. It is zero
// at native scale, for shuffles and for sources that are upscaled targets.
std::array<float, 2> GSRendererHW::HalfPixelTextureOffset(const GSTextureCache::Source* source) {
    const uint32_t mode = ActiveGSOptions.TexelOffsetMode;
    if ((mode != 2 && mode != 3) || !UpscalingActive() || !source || (source->fromTarget && source->scale > 1.0f) ||
        source->scale == 1.0f || shufflePattern.kind != 0)
        return {0.0f, 0.0f};
    const GSVertexGuest& v = currentVertexBuffer->vertices[0];
    if (!currentEnv->PRIM.fst()) {
        // The offset is multiplied by Q because the later division by Q would otherwise shrink or
        // enlarge it, and one value fits all vertices only if Q is constant.
        if (!(vertexTrace.equalFlags & kEqualQ)) return {0.0f, 0.0f};
        const float q = v.RGBAQ.Q;
        return {0.5f * q / static_cast<float>(source->unscaledSize.width), 0.5f * q / static_cast<float>(source->unscaledSize.height)};
    }
    const float s = source->scale;
    // UV has four fractional bits, so 16 is one texel, and a coordinate on a whole texel needs no
    // offset. In mode 2 at scale 2, a fraction of 8 or more gives 8 and a smaller one gives 4;
    // mode 3 uses 16 and 8 at any scale.
    const auto offset = [&](uint32_t uv) {
        if ((uv & 0xF) == 0) return 0.0f;
        const float full = mode == 3 ? 16.0f : 16.0f - 16.0f / s, half = mode == 3 ? 8.0f : 8.0f - 8.0f / s;
        return (uv & 0xF) >= 8 ? full : half;
    };
    return {offset(v.UV.U), offset(v.UV.V)};
}

// Neither argument is read, so a null source is fine here.
int GSRendererHW::ClassifyScalingDraw(const GSTextureCache::Source*, bool) {
    // The round-sprite modes that would classify upscaled sprite draws are never set by the host.
    return 0;
}
