// Where the output picture goes: the crop of the output texture, the aspect ratio of the options and the
// host's current mode, and the destination rectangle in the window.

#include <algorithm>
#include <cmath>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"

namespace {

constexpr float kRatio4x3 = 4.0f / 3.0f;
constexpr float kRatio16x9 = 16.0f / 9.0f;
constexpr float kRatio10x7 = 10.0f / 7.0f;
constexpr float kRatio3x2 = 3.0f / 2.0f;

namespace aspect_mode {
constexpr uint8_t kAuto = 1, k4x3 = 2, k16x9 = 3, k10x7 = 4;
}

// A custom ratio above zero wins over both defaults, whatever the video mode.
float automaticRatio(bool is480p) {
    const float custom = ActiveEmuCoreOptions.CurrentCustomAspectRatio;
    if (custom > 0.0f) return custom;
    return is480p ? kRatio3x2 : kRatio4x3;
}

// The start of a span of length inside a window of size: a larger span is centred and cropped.
float alignedStart(float size, float length, int32_t alignment) {
    // For a window of 1000 and a span of 1200 the start is -100, so 100 is cut off at each end and
    // the alignment is ignored. A span of 800 starts at 100 for alignment 0, at 200 for 2 and at 0
    // otherwise.
    if (size <= length) return -(length - size) / 2.0f;
    switch (alignment) {
        case 0:
            return (size - length) / 2.0f;
        case 2:
            return size - length;
        default:
            return 0.0f;
    }
}

}  // namespace

float GSAspectRatioValue(bool is480p) {
    switch (ActiveGSOptions.AspectRatio) {
        case aspect_mode::k4x3:
            return kRatio4x3;
        case aspect_mode::k16x9:
            return kRatio16x9;
        case aspect_mode::k10x7:
            return kRatio10x7;
        // Takes in kAuto and any unlisted value, whereas GSComputePresentRect treats an unlisted
        // mode as the window's own ratio.
        default:
            return automaticRatio(is480p);
    }
}

GSRect GSDisplaySourceRect(const GSTexture& texture, GSSize outputSize) {
    const auto tw = static_cast<float>(texture.width), th = static_cast<float>(texture.height);
    // Texture pixels per output pixel; the lower bound of 0.1 prevents a division by zero for an
    // empty output size.
    const float sx = tw / std::max(static_cast<float>(outputSize.width), 0.1f);
    const float sy = th / std::max(static_cast<float>(outputSize.height), 0.1f);
    const GSRenderOptions& o = ActiveGSOptions;
    const float u = GSUsesGpuRenderer() ? o.UpscaleMultiplier : 1.0f;
    return {static_cast<int32_t>(o.CropLeft * sx * u), static_cast<int32_t>(o.CropTop * sy * u),
            texture.width - static_cast<int32_t>(o.CropRight * sx * u),
            texture.height - static_cast<int32_t>(o.CropBottom * sy * u)};
}

GSRectF GSComputePresentRect(float w, float h, const GSRect& source, GSSize textureSize, int32_t alignment,
                             bool flipVertically, bool is480p) {
    float a;
    switch (ActiveEmuCoreOptions.CurrentAspectRatio) {
        case aspect_mode::kAuto:
            a = automaticRatio(is480p);
            break;
        case aspect_mode::k4x3:
            a = kRatio4x3;
            break;
        case aspect_mode::k16x9:
            a = kRatio16x9;
            break;
        case aspect_mode::k10x7:
            a = kRatio10x7;
            break;
        default:
            // Cancels the window ratio in q, so an uncropped picture fills the window.
            a = w / h;
            break;
    }
    const float sourceWidth = static_cast<float>(source.right - source.left);
    const float sourceHeight = static_cast<float>(source.bottom - source.top);
    // The first two factors are the shares of the texture left after cropping, so a crop changes
    // the shape instead of stretching the rest. Uncropped 4:3 in a 1920x1080 window gives q = 0.75
    // and a width of 1440; q above 1 reduces the height instead.
    const float q = (sourceWidth / textureSize.width) / (sourceHeight / textureSize.height) * a / (w / h);
    float width = w, height = h;
    if (q < 1.0f)
        width = std::floor(q * w + 0.5f);
    else if (q > 1.0f)
        height = std::floor(h / q + 0.5f);

    const GSRenderOptions& o = ActiveGSOptions;
    // Applied after the fit and to the height alone; above 100 percent the picture can outgrow the
    // window, and alignedStart then centres it.
    height = height * o.PresentHeightPercent / 100.0f;

    if (o.PresentIntegerScale) {
        float sw = sourceWidth, sh = sourceHeight;
        if (o.PresentFilter == 2 && sw > 0.0f && sh > 0.0f && ActiveGSRenderer) {
            const GSSize r = ActiveGSRenderer->displayCircuits.Resolution();
            const float upscale = ActiveGSRenderer->UpscaleFactor();
            const float rw = r.width * upscale, rh = r.height * upscale;
            if (rw < w || rh < h) {
                sw = rw;
                sh = rh;
            }
        }
        // The longer source side sets the scale, which is rounded down to a whole number. A
        // 640x448 source shown 1440 wide gives 2.25, so both sides shrink by 2 / 2.25 and the
        // width becomes 1280. Scales of 1 or less stay as they are.
        const float v = sw / sh >= 1.0f ? width / sw : height / sh;
        if (v > 1.0f) {
            const float k = std::floor(v) / v;
            width *= k;
            height *= k;
        }
    }

    const float x = alignedStart(w, width, alignment);
    const float y = alignedStart(h, height, alignment);
    GSRectF r{x, y, x + width, y + height};
    // Mirrors the aligned rectangle within the window height and swaps the edges so top stays the
    // smaller: 0 to 960 of 1080 becomes 120 to 1080.
    if (flipVertically) r = {r.left, h - r.bottom, r.right, h - r.top};
    return r;
}

float GSRenderer::UpscaleRoundingOffset() {
    if (ActiveGSOptions.TexelOffsetMode != 1) return 0.0f;
    const float factor = UpscaleFactor();
    // The rounded factor only picks the offset, which is added to the unrounded one: 2.5 rounds to
    // 3 and gives 2.6. Even values add 0.2, while odd ones add 0.1 (3, 7) or 0.3 (5, 9).
    const auto n = static_cast<int32_t>(std::floor(factor + 0.5f));
    if (n <= 1) return 0.0f;
    if (n % 2 == 0) return factor + 0.2f;
    return factor + ((n & 2) ? 0.1f : 0.3f);
}
