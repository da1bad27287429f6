/*
 * Converts written rectangles between pixel formats and merges them into the area of a target they
 * touch. Both list queries scale by block ratio, round outward and clamp last, so rounding cannot
 * push the result past the caller's bounds.
 */
#include "moltra/GS/Renderers/HW/GSDirtyRegion.h"

#include <climits>

#include "moltra/GS/GSRegisters.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"

namespace {

const GSSize& blockSizeOf(uint32_t psm) {
    // The mask keeps the table index within 0-63.
    return GSPixelFormatTable[psm & 63].blockSize;
}

// The rectangle scaled from the blocks of one format to those of another, products first, quotients truncated.
GSRect scaledByBlocks(const GSRect& r, uint32_t fromPsm, uint32_t toPsm) {
    if (fromPsm == toPsm) return r;
    const GSSize& from = blockSizeOf(fromPsm);
    const GSSize& to = blockSizeOf(toPsm);
    // Going from blocks 16 wide to 8 wide, x = 40 gives 40 * 8 / 16 = 20; dividing first would
    // give 16.
    return {r.left * to.width / from.width, r.top * to.height / from.height, r.right * to.width / from.width,
            r.bottom * to.height / from.height};
}

}  // namespace

GSRect DirtyRegion::RectInPsm(uint64_t tex0, bool align) const {
    const GSRect r = scaledByBlocks(rect, psm, GIFRegTEX0{tex0}.psm());
    return align ? GSRectAlignedOutward(r, blockSizeOf(psm)) : r;
}

GSRect DirtyRegionList::RectClamped(size_t index, uint64_t tex0, const GSRect& clamp, bool align) const {
    GSRect r = m_regions[index].RectInPsm(tex0, align);
    if (align) r = GSRectAlignedOutward(r, blockSizeOf(GIFRegTEX0{tex0}.psm()));
    return GSRectClampedInto(r, clamp);
}

GSRect DirtyRegionList::BoundingRect(uint64_t tex0, const GSSize& size) const {
    if (m_regions.empty()) return {};
    const uint32_t targetPsm = GIFRegTEX0{tex0}.psm();
    // An inverted seed that the first union replaces. The empty check above keeps it from reaching
    // the rounding by itself.
    GSRect u{INT_MAX, INT_MAX, 0, 0};
    for (const DirtyRegion& region : m_regions)
        u = GSRectUnion(
            u, GSRectAlignedOutward(scaledByBlocks(region.rect, region.psm, targetPsm), blockSizeOf(region.psm)));
    return GSRectClampedInto(GSRectAlignedOutward(u, blockSizeOf(targetPsm)), {0, 0, size.width, size.height});
}

uint32_t DirtyRegionList::ChannelUnion() const {
    // Stays 0 for an empty list.
    uint32_t channels = 0;
    for (const DirtyRegion& region : m_regions) channels |= region.rgba;
    return channels;
}
