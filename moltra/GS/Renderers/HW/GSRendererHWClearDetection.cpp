// Clears that look like ordinary draws: one constant colour written into a frame and, as the same value,
// into a depth buffer placed beside it, so that the pair clears twice the area; a clear drawn as strips
// alternating between the two buffers; a frame and depth buffer at the same base. A detector that
// recognises its form rewrites the draw into one plain write to one buffer.

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"

using namespace gs_hw;

namespace {

// Local memory counted in 256-byte blocks, 32 to a page. Block ends that run past it come back to
// block 0, so comparisons below have to wrap.
constexpr uint32_t kWholeMemoryBlocks = 0x4000;
constexpr int32_t kTallestDoubledClear = 300;  // lines

const GSPixelFormatInfo& FormatOf(uint32_t psmCode) {
    return GSPixelFormatTable[psmCode & 63];
}

// Rounds up for a of zero or more and b above zero: CeilDiv(450, 32) is 481 / 32 = 15. A negative
// a would not round correctly, because integer division truncates towards zero.
int32_t CeilDiv(int32_t a, int32_t b) {
    return (a + b - 1) / b;
}

}  // namespace

// Takes strips that write colour while their depth writes fill the gaps between them. Once the
// spacing proves this, the rectangle grows by one strip, a single sprite replaces the strips and
// depth is masked. The registers and vertices stay as they were on every false return.
bool GSRendererHW::DetectStripedDoubleClear(bool& noColourOutput, bool& noDepthOutput) {
    const GIFRegFRAME frame = cachedFRAME;
    const GIFRegZBUF zbuf = cachedZBUF;
    const int32_t fbp = static_cast<int32_t>(frame.fbp()), zbp = static_cast<int32_t>(zbuf.zbp());
    const bool pageApart = frame.fbw() >= 2 && std::abs(fbp - zbp) == 1;
    // The low four bits of the two formats must agree and bits 4 and 5 must differ, so the pixel
    // size matches while the block arrangement does not. That difference is what sends depth to
    // other places than colour at the same coordinates.
    if ((fbp != zbp && !pageApart) || zbuf.zmsk() || (frame.psm() & 0xF) != (zbuf.psm() & 0xF) ||
        ((frame.psm() ^ zbuf.psm()) & 0x30) == 0 || !(vertexTrace.equalFlags & kEqualDepth))
        return false;
    const GSVertexBuffer& vb = *currentVertexBuffer;
    const GSVertexGuest* v = vb.vertices;
    // Colour and depth are both constant, so comparing one vertex is enough. The packed colour
    // must equal Z bit for bit, or one colour write could not stand for both.
    if (vb.tail < 2 || PackRgba(v[1]) != v[1].XYZ.Z || !(vertexTrace.equalFlags & kEqualColour)) return false;

    const int32_t pageWidth = FormatOf(frame.psm()).pageSize.width;
    // With equal bases the strips are half a page wide, 32 pixels for a 64-pixel page. With bases
    // one page apart they are a whole page.
    const int32_t strip = pageApart ? pageWidth : pageWidth / 2;
    int32_t widest = 0;
    for (uint32_t i = 1; i < vb.tail; ++i) {
        // X has four fraction bits, so a raw difference of 512 is 32 pixels. Steps back to the
        // left are negative and pass. A step wider than a strip rejects the draw, and at least one
        // step must match the strip exactly.
        const int32_t step = (int32_t{v[i].XYZ.X} - int32_t{v[i - 1].XYZ.X}) / 16;
        if (step > strip) return false;
        widest = std::max(widest, step);
    }
    if (widest != strip) return false;

    GSRect r = renderRect;
    // The rectangle covers the colour strips, so one depth strip lies outside it. It is on the
    // left when the frame base is not below the depth base and the rectangle starts off zero,
    // otherwise on the right: 0 to 608 becomes 0 to 640 with 32-pixel strips.
    if (fbp >= zbp && r.left != 0)
        r.left -= strip;
    else
        r.right += strip;
    ReplaceWithSpriteSameRect(r, {1, 1});
    cachedZBUF.raw |= uint64_t{1} << 32;  // ZMSK
    noColourOutput = false;
    noDepthOutput = true;
    return true;
}

// Proves that colour and depth write the same value to adjoining memory, then decides from a
// cached target or the following draw whether the second half lies beside or below the first. The
// rectangle is doubled that way and written once from the lower base. A false return can still
// have dropped cached targets.
bool GSRendererHW::DetectDoubleHalfClear(bool& noColourOutput, bool& noDepthOutput) {
    GSTextureCache& cache = *ActiveTextureCache;
    const GIFRegFRAME frame = cachedFRAME;
    const GIFRegZBUF zbuf = cachedZBUF;
    const uint32_t fbmsk = frame.fbmsk(), fbw = frame.fbw();
    const GSPixelFormatInfo& frameFormat = FormatOf(frame.psm());
    const GSPixelFormatInfo& depthFormat = FormatOf(zbuf.psm());
    const GSVertexTrace& t = vertexTrace;

    if (cachedTEST.ztst() != kZtstAlways || zbuf.zmsk()) return false;
    // A mask that touches bits stored by both formats is accepted only for the top byte of two
    // 32-bit formats, and only when that byte is zero in the colour, in Z and in any colour target
    // already cached. Masked and unmasked writes then leave the same result.
    if ((fbmsk & frameFormat.storedBitsMask) && (fbmsk & depthFormat.storedBitsMask)) {
        constexpr float kDepth24Range = 16777216.0f;
        if (fbmsk != 0xFF000000 || frameFormat.transferBitsPerPixel != 32 || depthFormat.transferBitsPerPixel != 32 ||
            t.maxRgba[3] != 0 || !(t.maxXyzf[2] < kDepth24Range))
            return false;
        const GSTextureCache::Target* colour =
            cache.FindTargetByBase(frame.fbp() * 32, fbw, GSTextureCache::kColorTarget, 0);
        if (colour && colour->alphaMax > 0) return false;
    }
    constexpr uint32_t kConstant = kEqualColour | kEqualDepth;
    if ((t.equalFlags & kConstant) != kConstant || noColourOutput != noDepthOutput) return false;
    const uint32_t clearColour = DirectWriteClearColor();
    // Z is first capped to what the depth format can hold, so the comparison uses the value that
    // would reach memory.
    if (clearColour != std::min(currentVertexBuffer->vertices[1].XYZ.Z, DepthMaximum(zbuf.psm()))) return false;

    const GSSize page = frameFormat.pageSize;
    // Counted from the origin, not from the rectangle's left and top: 640 by 224 with 64 by 32
    // pages gives 10 x 7 = 70. The upper base may then be at most 70 pages above the lower, and
    // equal bases are refused.
    const uint32_t pages =
        static_cast<uint32_t>(CeilDiv(renderRect.right, page.width) * CeilDiv(renderRect.bottom, page.height));
    const uint32_t fbp = frame.fbp(), zbp = zbuf.zbp();
    const uint32_t lower = std::min(fbp, zbp), upper = std::max(fbp, zbp);
    if (!(lower < upper && upper <= lower + pages)) return false;
    const bool bothAlpha = (frameFormat.storedBitsMask & 0xFF000000) && (depthFormat.storedBitsMask & 0xFF000000);
    const auto kindAt = [&](uint32_t base) {
        return base == zbp ? GSTextureCache::kDepthTarget : GSTextureCache::kColorTarget;
    };
    const auto holdsBoth = [&](const GSTextureCache::Target* target) {
        return target && target->validRGB && target->HasValidAlpha() == bothAlpha;
    };

    // A fresh target of the matching kind at the upper base shows that this buffer is in use on
    // its own, so the pair is not merged.
    if (const GSTextureCache::Target* recent = cache.FindTargetByBase(upper * 32, fbw, kindAt(upper), 0);
        holdsBoth(recent) && recent->age < 2)
        return false;

    const auto dropBoth = [&](uint32_t base) {
        cache.DropTargetAtBase(GSTextureCache::kColorTarget, base * 32, frame.psm(), fbmsk, false);
        cache.DropTargetAtBase(GSTextureCache::kDepthTarget, base * 32, frame.psm(), fbmsk, false);
    };
    const bool depth24 = depthFormat.colorClass == kClass24;
    // For 24-bit depth the top byte is not part of the shared value, so a mask of exactly
    // 0xFF000000 counts as no mask there.
    const bool fbmskZero = depth24 ? fbmsk == 0xFF000000 : fbmsk == 0;
    const bool incompatible = (frameFormat.transferBitsPerPixel != depthFormat.transferBitsPerPixel &&
                               frameFormat.colorClass != depthFormat.colorClass && !fbmskZero) ||
                              !GSPsmBitsCompatible(frame.psm() & 0xF, zbuf.psm() & 0xF);
    if (incompatible) {
        // The draw is left as it is, but with a zero clear and a target reaching past the upper
        // base, the targets at both bases are dropped first.
        if (clearColour == 0 && cache.FindTargetByBase(lower * 32, fbw, kindAt(lower), upper * 32 + 32)) {
            dropBoth(lower);
            dropBoth(upper);
        }
        return false;
    }

    // The draw that follows, as far as its registers are written.
    const uint32_t livePrimContext = env.PRIM.ctxt();
    const uint32_t followingContext =
        lastFlushReason == GSFlushReason::ContextChange ? livePrimContext : 1 - livePrimContext;
    if (lastFlushReason == GSFlushReason::ClutChange && zbp < fbp) return false;
    const GSContextRegisters& following = env.ctx[followingContext];
    const int32_t width = renderRect.right - renderRect.left, height = renderRect.bottom - renderRect.top;
    // The next draw uses this same frame, and the clear already spans its full width and scissor
    // height. That is an ordinary clear of one buffer. SCAY1 is inclusive, so 447 means 448 lines.
    if (following.FRAME.fbp() == fbp && following.FRAME.fbw() == fbw && width == static_cast<int32_t>(fbw * 64) &&
        height >= static_cast<int32_t>(following.SCISSOR.scay1()) + 1)
        return false;
    const GIFRegTEST ft = following.TEST;
    const uint32_t scanMask = env.SCANMSK.msk();
    const bool plainFill = !env.PRIM.tme() && scanMask != 2 && scanMask != 3 && !ft.ate() && !ft.date() &&
                           !(ft.zte() && ft.ztst() != kZtstAlways);
    // A next draw that keeps both bases and is more than a plain fill is using them as separate
    // frame and depth buffers, so they must not be merged.
    if (following.FRAME.fbp() == fbp && following.ZBUF.zbp() == zbp && !plainFill) return false;

    const bool half = upper - lower == fbw / 2;
    bool horizontal;
    const uint32_t lowerPsm = lower == fbp ? frame.psm() : zbuf.psm();
    const uint32_t otherPsm = lower == fbp ? zbuf.psm() : frame.psm();
    GSTextureCache::Target* target = cache.FindTargetForBasePointer(lower * 32, lowerPsm);
    if (!holdsBoth(target)) target = cache.FindTargetForBasePointer(lower * 32, otherPsm);
    if (target && target->age <= 1) {
        GSRect area{0, 0, target->unscaledSize.width, target->unscaledSize.height};
        const int32_t targetPageHeight = FormatOf(target->TEX0.psm()).pageSize.height;
        // Each half has to start on a page row, so half the height is rounded up and doubled
        // again: with 32-line pages, 400 gives 200, then 224, then 448.
        if ((area.bottom / 2) % targetPageHeight != 0)
            area.bottom = 2 * (CeilDiv(area.bottom / 2, targetPageHeight) * targetPageHeight);
        const uint32_t tbw = target->TEX0.tbw();
        const uint32_t widthPages = 2 * fbw == tbw + 1 ? tbw + 1 : fbw == tbw / 2 ? tbw : fbw;
        const uint32_t last =
            GSLocalMemory::RectEndBlockUnwrapped(target->TEX0.tbp0(), widthPages, target->TEX0.psm(), area);
        // The cached target must reach the last block of the upper buffer, or it cannot be the
        // double-size buffer being cleared.
        if (last < upper * 32 + pages * 32 - 1) return false;
        const GSRect& valid = target->validRect;
        const GSRect clamped = GSRectClampedInto(renderRect, valid);
        // The side on which the clear covers the smaller share is the one to double. In a valid
        // area of 640 by 448, a clear of 320 by 448 compares 1.0 with 0.5 and doubles sideways,
        // while 640 by 224 doubles downwards.
        horizontal = static_cast<float>(clamped.bottom) / static_cast<float>(valid.bottom) >
                     static_cast<float>(clamped.right) / static_cast<float>(valid.right);
    } else {
        horizontal = ((following.FRAME.fbw() + 1) & ~1u) == 2 * fbw || half;
    }

    GSRect r = renderRect;
    if (horizontal) {
        // The second copy starts on a page boundary: a right edge of 300 with 64-pixel pages
        // becomes 300 + 320 = 620. FBW is doubled only if the row is too short for that.
        r.right += CeilDiv(r.right, page.width) * page.width;
        if (static_cast<int32_t>(cachedFRAME.fbw() * 64) < r.right)
            cachedFRAME.raw = (cachedFRAME.raw & ~(uint64_t{0x3F} << 16)) | uint64_t{(2 * fbw) & 0x3F} << 16;
    } else {
        const int32_t shown = displayCircuits.Resolution().height;
        // A clear about as tall as the display, or above the limit, is already a whole picture and
        // not a half.
        if ((shown != 0 && height >= shown - 1) || height > kTallestDoubledClear) return false;
        // The base distance becomes lines: 70 pages apart at 10 pages a row is 7 rows, or 224
        // lines with 32-line pages. The max avoids dividing by an FBW of zero.
        r.bottom += static_cast<int32_t>((upper - lower) / std::max(fbw, 1u)) * page.height;
    }

    ReplaceWithSpriteSameRect(r, {1, 1});
    // The format with more bits per pixel does the write, as the narrower one would leave bits
    // uncleared. On a tie the frame does it, using the FBW that may just have been doubled.
    if (frameFormat.transferBitsPerPixel < depthFormat.transferBitsPerPixel) {
        RetargetDepth(lower * 32, zbuf.psm());
        cachedFRAME.raw |= uint64_t{0xFFFFFFFF} << 32;  // FBMSK: no colour
        noColourOutput = true;
        noDepthOutput = false;
    } else {
        RetargetFrame(lower * 32, cachedFRAME.fbw(), frame.psm());
        cachedZBUF.raw |= uint64_t{1} << 32;  // ZMSK
        noColourOutput = false;
        noDepthOutput = true;
    }
    // The merged write now covers the upper buffer, so targets cached there would hold old
    // contents. This comes after the last refusal.
    dropBoth(upper);
    return true;
}

// Both outputs go to the same memory, so one is switched off. The rectangle and bases are not
// changed, only the mask of the losing output and the two flags.
bool GSRendererHW::DetectSameBaseClear(bool& noColourOutput, bool& noDepthOutput, uint32_t writeMask) {
    const GIFRegFRAME frame = cachedFRAME;
    const GIFRegZBUF zbuf = cachedZBUF;
    const GSPixelFormatInfo& depthFormat = FormatOf(zbuf.psm());
    const uint32_t written = writeMask & ~frame.fbmsk();
    if (frame.fbp() != zbuf.zbp() || zbuf.zmsk() || (written & depthFormat.storedBitsMask) == 0) return false;

    // Zero has the same bits in either format, so differing pixel sizes do not matter and the
    // colour write is enough.
    if (FormatOf(frame.psm()).bitsPerPixel != depthFormat.bitsPerPixel && (vertexTrace.equalFlags & kEqualColour) &&
        DirectWriteClearColor() == 0 && (vertexTrace.equalFlags & kEqualDepth) && DirectWriteClearDepth() == 0) {
        cachedZBUF.raw |= uint64_t{1} << 32;
        noColourOutput = false;
        noDepthOutput = true;
        return true;
    }
    if (renderRect.left % 64 != 0 || renderRect.right % 64 != 0) return false;

    const uint32_t depthBits = depthFormat.transferBitsPerPixel;
    // Position of the highest bit colour writes: 0x00FFFFFF gives 24. Below the depth width, depth
    // is kept because it reaches bits colour does not. At equal width, depth is kept only if a
    // cached depth target holds valid RGB.
    const uint32_t writtenBits = static_cast<uint32_t>(std::bit_width(written));
    const GSTextureCache::Target* depth =
        writtenBits == depthBits ? ActiveTextureCache->FindTargetForBasePointer(zbuf.zbp() * 32, zbuf.psm()) : nullptr;
    if (writtenBits < depthBits || (depth && depth->validRGB)) {
        cachedFRAME.raw |= uint64_t{0xFFFFFFFF} << 32;
        noColourOutput = true;
        noDepthOutput = false;
    } else {
        cachedZBUF.raw |= uint64_t{1} << 32;
        noColourOutput = false;
        noDepthOutput = true;
    }
    return true;
}

// Tells whether the next register state repeats this full-width clear directly after its last
// block. The page count, if asked for, is stored before any check, so it is set on a false return
// too.
bool GSRendererHW::ClearContinuesOnNextPage(const GSRect& rect, uint32_t* pages) {
    const GIFRegFRAME frame = cachedFRAME;
    const GIFRegZBUF zbuf = cachedZBUF;
    const uint32_t start = frame.fbp() * 32, fbw = frame.fbw();
    const uint32_t end = GSLocalMemory::RectEndBlock(start, fbw, frame.psm(), rect);
    // The end block is inclusive: start 0 and end 2239 give 2271 / 32 = 70 pages. An end below the
    // start has wrapped round memory and gets 0x4000 added first.
    if (pages) *pages = ((end < start ? end + kWholeMemoryBlocks : end) - start + 32) / 32;

    if (drawContextIndex < 0 || !(dirtyRegisters & GSDirtyBit(GSDirtyRegister::FRAME)) ||
        rect.right - rect.left != static_cast<int32_t>(fbw * 64))
        return false;
    constexpr uint64_t kBase = 0x1FF;
    const GSContextRegisters& next = env.ctx[drawContextIndex];
    // Apart from the base in the low nine bits of FRAME and ZBUF, the compared registers must
    // match exactly. The next frame base must be the block after this end, wrapped at the top of
    // memory.
    if (next.FRAME.fbp() * 32 != (end + 1) % kWholeMemoryBlocks || next.TEX0.raw != cachedTEX0.raw ||
        next.TEX1.raw != currentContext->TEX1.raw || next.CLAMP.raw != cachedCLAMP.raw ||
        next.TEST.raw != cachedTEST.raw || (next.FRAME.raw & ~kBase) != (frame.raw & ~kBase) ||
        (next.ZBUF.raw & ~kBase) != (zbuf.raw & ~kBase))
        return false;
    // Depth written to its own base must continue in step with colour. When it is masked or shares
    // the frame's base, the next depth base is not checked.
    if (!zbuf.zmsk() && zbuf.zbp() != frame.fbp()) {
        const uint32_t depthEnd = GSLocalMemory::RectEndBlock(zbuf.zbp() * 32, fbw, zbuf.psm(), rect);
        return next.ZBUF.zbp() * 32 == (depthEnd + 1) % kWholeMemoryBlocks;
    }
    return true;
}
