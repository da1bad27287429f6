// A target's bookkeeping: its dirty regions, valid and drawn rectangles with the end block, the channel
// flags, the RTA-corrected form of its alpha, and the draw scratch descriptor.

#include <utility>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"

namespace {

constexpr uint32_t kAllChannels = 0xF;

// The rectangle scaled and truncated to integers, clamped into (0, 0, width, height).
GSRect scaledInto(const GSRect& r, float scale, int32_t width, int32_t height) {
    const auto s = [scale](int32_t v) { return static_cast<int32_t>(static_cast<float>(v) * scale); };
    return GSRectClampedInto({s(r.left), s(r.top), s(r.right), s(r.bottom)}, {0, 0, width, height});
}

}  // namespace

// Folds the new region into older ones of the same width, format and channel mask before appending
// it, so neighbouring writes stay one entry. Regions that differ in one of these stay separate.
void GSTextureCache::Target::AddDirtyRegion(const GSRect& rect, uint32_t psm, uint32_t width, uint32_t channels,
                                            bool allowLinear) {
    if (!GSRectIsProper(rect)) return;
    GSRect r = rect;
    bool merged = false;
    // Walking backwards keeps the remaining indices right after erase(i).
    for (size_t i = dirtyRegions.size(); i-- > 0;) {
        const DirtyRegion& g = dirtyRegions[i];
        if (g.bw != width || g.psm != psm || g.rgba != channels) continue;
        // An older region that covers the new one makes it redundant. After a merge this exit is
        // closed: entries are already erased and r holds their area, so r has to reach the
        // push_back.
        if (!merged && GSRectCovers(g.rect, r)) return;
        const GSRect R = GSRectClampedInto(r, validRect);
        const GSRect G = GSRectClampedInto(g.rect, validRect);
        // Edges that touch count as neighbours: R (0, 32, 64, 64) and G (0, 0, 64, 32) share both
        // columns, and R.top 32 is > 0 and <= 32, so they join to (0, 0, 64, 64). The test uses
        // rectangles clamped to validRect, while the union keeps the unclamped ones.
        const bool sameColumns = R.left == G.left && R.right == G.right &&
                                 ((R.top > G.top && R.top <= G.bottom) || (G.bottom > R.bottom && G.top <= R.bottom));
        const bool sameRows = R.top == G.top && R.bottom == G.bottom &&
                              ((R.left > G.left && R.left <= G.right) || (G.left <= R.right && G.right > R.right));
        if (sameColumns || sameRows || GSRectCovers(R, G)) {
            r = GSRectUnion(r, g.rect);
            dirtyRegions.erase(i);
            merged = true;
        }
    }
    dirtyRegions.push_back(DirtyRegion(r, psm, width, channels, allowLinear));

    // Drawn data that the dirty regions cover whole is gone, unless a second region came in the frame of a
    // draw.
    if (GSRectIsProper(drawnRect) && dirtyRegions[0].rgba == GSPsmChannelMask(TEX0.psm()) &&
        GSRectCovers(dirtyRegions.BoundingRect(TEX0.raw, unscaledSize), drawnRect) &&
        !(dirtyRegions.size() >= 2 && age == 0))
        drawnRect = {};
}

// An empty valid rectangle puts the end at the base block itself. ClampValidRect and
// SetOrMergeValidRect finish here because endBlock depends on validRect.
void GSTextureCache::Target::RecomputeEndBlock() {
    endBlock = GSRectIsProper(validRect) ? GSLocalMemory::RectEndBlock(TEX0.tbp0(), TEX0.tbw(), TEX0.psm(), validRect)
                                         : TEX0.tbp0();
    PublishRange();
}

void GSTextureCache::Target::ClampDrawnRect(const GSRect& rect) {
    drawnRect = GSRectClampedInto(drawnRect, rect);
}

void GSTextureCache::Target::ClampValidRect(const GSRect& rect) {
    if (validRect == GSRect{}) return;
    validRect = GSRectClampedInto(validRect, rect);
    drawnRect = GSRectClampedInto(drawnRect, rect);
    RecomputeEndBlock();
}

// The first rectangle is taken whatever merge says. Later ones count only with merge set;
// otherwise nothing changes and the end block needs no update.
void GSTextureCache::Target::SetOrMergeValidRect(const GSRect& rect, bool merge) {
    if (validRect == GSRect{})
        validRect = rect;
    else if (merge)
        validRect = GSRectUnion(validRect, rect);
    else
        return;
    RecomputeEndBlock();
}

void GSTextureCache::Target::ExtendDrawnRect(const GSRect& rect, bool merge) {
    // The first drawn area is cut to validRect, so validRect has to be set before this call.
    if (!GSRectIsProper(drawnRect))
        drawnRect = GSRectClampedInto(rect, validRect);
    else if (merge)
        drawnRect = GSRectUnion(drawnRect, rect);
}

// A set bit in fbmsk protects that bit of the pixel, so a channel group counts as written once one
// of its bits is left open.
void GSTextureCache::Target::NoteWrittenChannels(uint32_t psm, uint32_t fbmsk) {
    const uint32_t transferBits = GSPixelFormatTable[psm & 63].transferBitsPerPixel;
    const bool all = transferBits == 16;  // a 16-bit write stores every channel
    if (all || (transferBits == 32 && (fbmsk & 0x0F000000) != 0x0F000000)) validAlphaLow = 1;
    // Below 0xF0000000 means that one of the top four bits is clear: 0xEFFFFFFF opens bit 28 and
    // counts, 0xF0000000 does not.
    if (all || (transferBits == 32 && fbmsk < 0xF0000000)) validAlphaHigh = 1;
    if (all || (transferBits > 23 && (fbmsk & 0x00FFFFFF) != 0x00FFFFFF)) validRGB = 1;
}

void GSTextureCache::Target::ConvertWithRtaCorrection() {
    ConvertRta(true);
}

void GSTextureCache::Target::ConvertWithRtaDecorrection() {
    ConvertRta(false);
}

void GSTextureCache::Target::ConvertRta(bool correct) {
    if ((rtaCorrected != 0) == correct || type == kDepthTarget) return;
    rtaCorrected = correct;
    if (alphaMax <= 0 || !texture || !ActiveGSDevice) return;
    GSDevice& device = *ActiveGSDevice;
    const GSRect copy = scaledInto(validRect, scale, texture->width, texture->height);
    const bool whole = copy == GSRect{0, 0, texture->width, texture->height};
    GSTexture* converted = device.ObtainTextureShapedLike(*texture, {texture->width, texture->height}, !whole, true);
    if (!converted) return;
    const float w = static_cast<float>(texture->width), h = static_cast<float>(texture->height);
    const GSRectF destination{static_cast<float>(copy.left), static_cast<float>(copy.top),
                              static_cast<float>(copy.right), static_cast<float>(copy.bottom)};
    // Source coordinates are fractions of the texture, destination ones are texels: left 256 in a
    // width of 1024 becomes 0.25, so pixels keep their place.
    const GSRectF source{destination.left / w, destination.top / h, destination.right / w, destination.bottom / h};
    const uint32_t shader = correct ? shader_convert::kRtaCorrection : shader_convert::kRtaDecorrection;
    device.StretchCopyDirect(texture, source, converted, destination,
                             MakeConvertShaderDescriptor(shader, kAllChannels, false, false), false);
    // The old texture goes back to the pool after the copy has read from it, and the target holds
    // the converted one from here on.
    device.ReturnTextureToPool(std::exchange(texture, converted));
}

bool GSTextureCache::Target::ValidAreaIntersectsRange(uint32_t bp, uint32_t bw, uint32_t psm,
                                                      const GSRect& rect) const {
    // With the base 32 blocks before the end of memory, a start 64 blocks further on comes back as
    // 32; adding kBlockCount gives base + 64, which fits the unwrapped end block passed below.
    uint32_t start = GSLocalMemory::RectStartBlock(TEX0.tbp0(), TEX0.tbw(), TEX0.psm(), validRect);
    // A valid area that starts past the end of memory starts in the unwrapped numbering of its end block.
    if (start < TEX0.tbp0()) start += kBlockCount;
    return BlockRangeOverlapsRect(start, UnwrappedEndBlock(), bp, bw, psm, rect);
}
