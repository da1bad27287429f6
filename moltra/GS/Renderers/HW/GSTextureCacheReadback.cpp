// Target and source contents written back into local memory: through a staging texture that only grows,
// converted to the words local memory stores, and stored pixel by pixel at the addresses of the surface's own
// layout, keeping what memory holds in the channels a target has no valid data for.

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

constexpr uint8_t kNativeHalfPixelMode = 4;

constexpr uint32_t kStaging32 = 0, kStaging16 = 1, kStagingDepth = 2;
constexpr uint32_t kAllChannels = 0xF;

struct ReadbackPath {
    uint32_t slot;
    uint8_t format;
    uint32_t shader;
    uint32_t bits;  // of the words written to local memory
};

std::optional<ReadbackPath> readbackPathOf(const GSTextureCache::Target& t) {
    const bool depth = t.type == GSTextureCache::kDepthTarget;
    switch (t.TEX0.psm()) {
        case psm::C_32:
        case psm::C_24:
        case psm::Z_32:
        case psm::Z_24:
            if (depth)
                return ReadbackPath{kStagingDepth, gs_texture_format::kUInt32, shader_convert::kDepth32To32Bits, 32};
            return ReadbackPath{kStaging32, gs_texture_format::kColor,
                                t.rtaCorrected ? shader_convert::kRtaDecorrection : shader_convert::kCopy, 32};
        case psm::C_16:
        case psm::C_16S:
        case psm::Z_16:
        case psm::Z_16S:
            return ReadbackPath{kStaging16, gs_texture_format::kUInt16,
                                depth ? shader_convert::kDepth32To16Bits : shader_convert::kRgb5a1To16Bits, 16};
        default:
            return std::nullopt;
    }
}

template <typename T>
T loadAt(const uint8_t* row, int32_t x) {
    T v;
    std::memcpy(&v, row + static_cast<size_t>(x) * sizeof(T), sizeof v);
    return v;
}

}  // namespace

bool GSTextureCache::EnsureReadbackTexture(int32_t width, int32_t height, uint8_t format, uint32_t slot) {
    std::unique_ptr<GSDownloadTexture>& staging = readbackTextures[slot];
    if (staging && staging->width >= width && staging->height >= height) return true;
    if (staging) {
        width = std::max(width, staging->width);
        height = std::max(height, staging->height);
    }
    staging.reset();
    if (!ActiveGSDevice) return false;
    staging = ActiveGSDevice->NewReadbackTexture(static_cast<uint32_t>(width), static_cast<uint32_t>(height), format);
    return staging != nullptr;
}

void GSTextureCache::ReadTargetToLocalMemory(Target& t, const GSRect& rect) {
    if (!t.dirtyRegions.empty() &&
        GSRectIsProper(GSRectClampedInto(t.dirtyRegions.BoundingRect(t.TEX0.raw, t.unscaledSize), rect)))
        return;  // local memory already holds newer data there
    if (rect.left == rect.right || rect.top == rect.bottom || !t.texture) return;
    const std::optional<ReadbackPath> path = readbackPathOf(t);
    if (!path) return;
    const uint32_t mask =
        (t.validRGB ? 0x00FFFFFFu : 0) | (t.validAlphaLow ? 0x0F000000u : 0) | (t.validAlphaHigh ? 0xF0000000u : 0);
    if (mask == 0) return;

    GSDevice& device = *ActiveGSDevice;
    const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
    if (!EnsureReadbackTexture(w, h, path->format, path->slot)) return;
    GSDownloadTexture& staging = *readbackTextures[path->slot];
    const GSRect whole{0, 0, w, h};
    if (t.type == kColorTarget && t.scale == 1.0f && path->shader == shader_convert::kCopy) {
        staging.CopyRectFromTexture(whole, t.texture, rect, 0, true);
    } else {
        GSTexture* temporary = device.ObtainRenderTarget(w, h, path->format, false, true);
        if (!temporary) {
            ConsoleErrorf("Failed to allocate temporary %dx%d target for read.", w, h);
            return;
        }
        const float s = t.scale, tw = static_cast<float>(t.texture->width), th = static_cast<float>(t.texture->height);
        // A point sample in the middle of a GS pixel's s x s texels lies on a texel edge for an even s. In the
        // native half-pixel mode the draws move everything half a GS pixel, so the texel right of and below the
        // middle is the one covered as the GS pixel is: the sample moves a quarter texel onto it.
        const float o = s > 1.0f && ActiveGSOptions.TexelOffsetMode == kNativeHalfPixelMode ? 0.25f : 0.0f;
        const GSRectF from{(rect.left * s + o) / tw, (rect.top * s + o) / th, (rect.right * s + o) / tw,
                           (rect.bottom * s + o) / th};
        device.StretchCopyDirect(t.texture, from, temporary, {0, 0, static_cast<float>(w), static_cast<float>(h)},
                                 MakeConvertShaderDescriptor(path->shader, kAllChannels, false, false), false);
        staging.CopyRectFromTexture(whole, temporary, whole, 0, true);
        device.ReturnTextureToPool(temporary);
    }
    staging.FlushReadback();
    if (!staging.Map(whole)) return;

    GSLocalMemory& memory = m_state.localMemory;
    const uint32_t psm = t.TEX0.psm();
    const GSSwizzleLayout& layout = GSFormatOf(psm).swizzle;
    const uint32_t bp = t.TEX0.tbp0(), pagesPerRow = layout.pagesPerRow(t.TEX0.tbw());
    // Whole words at the addresses of the target's layout; 16-bit formats store their halfwords. Of a 16-bit
    // pixel, bits 0-14 hold the colour and bit 15 the alpha: each is stored only when the target holds it.
    const GSPixelFormatInfo& access = GSFormatOf(path->bits == 32 ? psm::C_32 : psm);
    const uint32_t keep =
        path->bits == 32 ? mask : (t.validRGB ? 0x7FFFu : 0) | (t.validAlphaLow || t.validAlphaHigh ? 0x8000u : 0);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = staging.mappedPointer + static_cast<size_t>(y) * staging.mappedPitch;
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t a = layout.pixelAddress(bp, pagesPerRow, rect.left + x, rect.top + y);
            const uint32_t value = path->bits == 32 ? loadAt<uint32_t>(row, x) : loadAt<uint16_t>(row, x);
            access.writePixelAt(memory, a, (value & keep) | (access.readPixelAt(memory, a) & ~keep));
        }
    }
    staging.Unmap();
}

void GSTextureCache::ReadBackAllTargets() {
    for (TargetList& list : targetLists)
        for (uint16_t i = list.First(); i != FastList<Target*>::kEnd; i = list.Next(i)) {
            Target* t = list.Value(i);
            const GSRect drawn = t->drawnRect;
            // Pending uploads over the drawn area would stop the whole area's write-back: the drawn pixels
            // outside them are the only copy. With the uploads done, the texture holds both.
            if (!t->dirtyRegions.empty() &&
                GSRectIsProper(GSRectClampedInto(t->dirtyRegions.BoundingRect(t->TEX0.raw, t->unscaledSize), drawn)))
                UploadDirtyRegions(*t, false);
            ReadTargetToLocalMemory(*t, drawn);
        }
}

void GSTextureCache::ReadSourceToLocalMemory(Source& source, const GSRect& rect) {
    if (!GSRectIsProper(rect) || !source.texture) return;
    const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
    if (!EnsureReadbackTexture(w, h, gs_texture_format::kColor, kStaging32)) return;
    GSDownloadTexture& staging = *readbackTextures[kStaging32];
    const GSRect whole{0, 0, w, h};
    staging.CopyRectFromTexture(whole, source.texture, rect, 0, true);
    staging.FlushReadback();
    if (!staging.Map(whole)) return;
    const uint32_t psm = source.TEX0.psm();
    const GSSwizzleLayout& layout = GSFormatOf(psm).swizzle;
    const uint32_t bp = source.TEX0.tbp0(), pagesPerRow = layout.pagesPerRow(source.TEX0.tbw());
    const GSPixelFormatInfo& words = GSFormatOf(psm::C_32);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = staging.mappedPointer + static_cast<size_t>(y) * staging.mappedPitch;
        for (int32_t x = 0; x < w; ++x)
            words.writePixelAt(m_state.localMemory, layout.pixelAddress(bp, pagesPerRow, rect.left + x, rect.top + y),
                               loadAt<uint32_t>(row, x));
    }
    staging.Unmap();
}
