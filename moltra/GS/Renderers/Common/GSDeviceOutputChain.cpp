// The output chain of every displayed frame: merge the two read circuits, deinterlace, shade boost, FXAA,
// whole-multiple resize and CAS, each writing its own work texture and making it the current output.

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/Console.h"
#include "common/TextUtil.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"

namespace {

// Carries a frame through a chain of passes linked by currentOutput: a pass reads that texture,
// draws into another and then points currentOutput at the result. MergeDisplayCircuits has to run
// first, because DeinterlaceFrame reads mergeTarget directly. Later passes reuse postProcessTarget
// and mergeTarget in turn, so that input and output stay different textures; shade boost has a
// fixed target and therefore belongs before FXAA and the resize. If a post-processing target
// cannot be allocated, that pass is skipped and the earlier picture stays current. CAS stands
// apart and works on the caller's texture and rectangles.
constexpr GSRectF kWholeSource{0, 0, 1, 1};
constexpr float kMotionSensitivity = 0.08f;
constexpr uint32_t kAllChannels = 0xF;

constexpr uint32_t kInterlaceShaderWeave = 0;
constexpr uint32_t kInterlaceShaderBob = 1;
constexpr uint32_t kInterlaceShaderBlend = 2;
constexpr uint32_t kInterlaceShaderMotionWrite = 3;
constexpr uint32_t kInterlaceShaderMotionRead = 4;

GSRectF wholeOf(const GSTexture& t) {
    return {0, 0, static_cast<float>(t.width), static_cast<float>(t.height)};
}

uint32_t floatBits(float f) {
    return std::bit_cast<uint32_t>(f);
}

// Float to half precision with the mantissa truncated, as the CAS set-up's table-driven conversion does:
// the exponent selects a base value and a shift that drops the mantissa bits a half cannot hold.
uint16_t floatToHalfTruncated(float value) {
    const uint32_t f = floatBits(value);
    const uint32_t sign = (f >> 16) & 0x8000;
    const int32_t e = static_cast<int32_t>((f >> 23) & 0xFF) - 127;
    const uint32_t mantissa = f & 0x007FFFFF;
    uint32_t base, shift;
    // Zero lands here too, since its exponent field of 0 gives e = -127. A shift of 24 clears the
    // whole 23-bit mantissa.
    if (e < -24) {  // too small: signed zero
        base = 0x0000;
        shift = 24;
    } else if (e < -14) {  // a half denormal
        // The implicit leading one becomes an explicit bit that moves right as the value shrinks:
        // 2^-15 gives 0x0200, and 2^-24 gives 0x0001.
        base = 0x0400u >> (-e - 14);
        shift = static_cast<uint32_t>(-e - 1);
    } else if (e <= 15) {  // a normal half
        base = static_cast<uint32_t>(e + 15) << 10;
        shift = 13;
    } else if (e < 128) {  // too large: infinity
        base = 0x7C00;
        shift = 24;
    } else {  // infinity and NaN keep their payload's top bits
        base = 0x7C00;
        shift = 13;
    }
    return static_cast<uint16_t>(sign | (base + (mantissa >> shift)));
}

// Fills the CAS constants as raw 32-bit words, so float values are stored by bit pattern. Output
// sizes must not be zero. The source's left and top go in as integers, which lets the pass read a
// region that does not start at the texture's corner.
GSCasConstants buildCasConstants(const GSRect& source, float outputWidth, float outputHeight, float sharpness) {
    const float iw = static_cast<float>(source.right - source.left);
    const float ih = static_cast<float>(source.bottom - source.top);
    // Sharpness 0 gives -1/8 and sharpness 1 gives -1/5; the divisor stays between 5 and 8 for
    // input in that range.
    const float sharp = -1.0f / (8.0f - 3.0f * sharpness);
    GSCasConstants c{};
    c[0] = floatBits(iw / outputWidth);
    c[1] = floatBits(ih / outputHeight);
    // Position of the first output pixel's centre in source pixels: scaling 640 to 1280 gives 0.25
    // - 0.5 = -0.25, and equal sizes give 0.
    c[2] = floatBits(0.5f * iw / outputWidth - 0.5f);
    c[3] = floatBits(0.5f * ih / outputHeight - 0.5f);
    c[4] = floatBits(sharp);
    // Two halves share a word, sharpness in the low 16 bits and zero in the high 16.
    c[5] = floatToHalfTruncated(sharp) | uint32_t{floatToHalfTruncated(0.0f)} << 16;
    c[6] = floatBits(8.0f * iw / outputWidth);
    c[7] = 0;
    c[8] = static_cast<uint32_t>(source.left);
    c[9] = static_cast<uint32_t>(source.top);
    return c;
}

// The first value changes with the pass: the field for weave, 0 for bob and blend, and the buffer
// index for the motion passes. The height must not be zero.
GSShaderConstants interlaceConstants(float c0, float height) {
    return {c0, 1.0f / height, height, kMotionSensitivity};
}

}  // namespace

// Makes *field a texture of the given size, reusing the present one when it already fits. A
// replacement inherits the old usage and format; with no old texture it is a colour render target.
// On failure *field is left as it was, so the caller still holds a valid or null pointer.
bool GSDevice::ResizeTexture(GSTexture** field, int32_t width, int32_t height, bool keepContents, bool recycleOld) {
    GSTexture* old = *field;
    if (old && old->width == width && old->height == height) {
        // Marks the old pixels as not needed; skipped when the caller wants to keep the picture.
        if (!keepContents) old->state = GSTextureState::Discarded;
        return true;
    }
    const uint8_t usage = old ? old->usage : gs_texture_usage::kRenderTarget;
    const uint8_t format = old ? old->format : gs_texture_format::kColor;
    GSTexture* texture = TakeFromPoolOrAllocate(usage, width, height, 1, format, !(keepContents && old), false);
    if (!texture) {
        ConsoleInfof("%dx%d texture allocation failed in ResizeTexture()", width, height);
        return false;
    }
    if (old) {
        // The old picture is copied at its own size into the top left corner, not stretched:
        // growing 640x448 to 640x896 fills the upper 448 rows. This has to happen before the old
        // texture is released below.
        if (keepContents)
            StretchCopy(old, kWholeSource, texture, wholeOf(*old),
                        MakeConvertShaderDescriptor(shader_convert::kCopy, kAllChannels, false, false), true);
        if (recycleOld)
            ReturnTextureToPool(old);
        else
            delete old;
    }
    *field = texture;
    return true;
}

void GSDevice::MergeDisplayCircuits(const std::array<GSTexture*, 3>& sources, const std::array<GSRectF, 3>& sourceRects,
                                    const std::array<GSRectF, 3>& destinationRects, const GSSize& outputSize,
                                    uint64_t pmode, uint64_t extbuf, uint32_t backgroundColor) {
    // The options carry no merge-filtering switch, so the circuits are sampled with point filtering.
    constexpr bool kLinearMerge = false;
    if (ResizeTexture(&mergeTarget, outputSize.width, outputSize.height, false, false))
        ApplyCircuitMerge(sources, sourceRects, mergeTarget, destinationRects, pmode, extbuf, backgroundColor,
                          kLinearMerge);
    // Set even when the resize failed, so currentOutput may be null here; the later
    // post-processing passes test for that.
    currentOutput = mergeTarget;
}

// Modes 0 to 3 are weave, bob, weave followed by blend, and motion adaptive; another value passes
// the merged picture on. The field is expected to be 0 or 1. A failed allocation returns early,
// without changing currentOutput.
void GSDevice::DeinterlaceFrame(const GSSize& size, int32_t field, int32_t mode, float offset) {
    const float f = ActiveGSOptions.DisableInterlaceOffset ? 0.0f : static_cast<float>(field) * offset;
    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    // Contents are kept because the motion buffer gathers fields over several frames, and one
    // frame rewrites just half of it.
    const auto keep = [&](GSTexture** target, int32_t width, int32_t height) {
        return ResizeTexture(target, width, height, true, false);
    };
    switch (mode) {
        case 0:
            if (!keep(&interlaceTarget, size.width, size.height)) return;
            ApplyInterlaceFilter(mergeTarget, kWholeSource, interlaceTarget, {0, f, w, h + f}, kInterlaceShaderWeave,
                                 false, interlaceConstants(static_cast<float>(field), h));
            currentOutput = interlaceTarget;
            return;
        case 1: {
            // Bob shifts the picture on field 0, where the other modes shift on field 1, and it
            // does so regardless of DisableInterlaceOffset.
            const float g = static_cast<float>(1 - field) * offset;
            if (!keep(&interlaceTarget, size.width, size.height)) return;
            ApplyInterlaceFilter(mergeTarget, kWholeSource, interlaceTarget, {0, g, w, h + g}, kInterlaceShaderBob,
                                 true, interlaceConstants(0, h));
            currentOutput = interlaceTarget;
            return;
        }
        case 2:
            if (!keep(&interlaceTarget, size.width, size.height)) return;
            ApplyInterlaceFilter(mergeTarget, kWholeSource, interlaceTarget, {0, f, w, h + f}, kInterlaceShaderWeave,
                                 false, interlaceConstants(static_cast<float>(field), h));
            if (!keep(&interlaceBlendTarget, size.width, size.height)) return;
            // The vertical shift was already applied by the weave above, so this pass draws
            // unshifted.
            ApplyInterlaceFilter(interlaceTarget, kWholeSource, interlaceBlendTarget, {0, 0, w, h},
                                 kInterlaceShaderBlend, true, interlaceConstants(0, h));
            currentOutput = interlaceBlendTarget;
            return;
        case 3: {
            uint32_t& index = GSMotionAdaptiveBufferIndex;
            // Steps through four slots while keeping the low bit equal to the field. Alternating
            // fields give 0, 1, 2, 3, 0; if field 1 comes twice, slot 1 is followed by 3. The
            // reference updates the global, so the position carries over to the next frame.
            index = (((index + 1) & ~1u) | static_cast<uint32_t>(field)) & 3;
            const auto doubled = static_cast<int32_t>(h * 2.0f);
            if (!keep(&motionAdaptiveTarget, size.width, doubled)) return;
            const float w2 = static_cast<float>(motionAdaptiveTarget->width);
            const float h2 = static_cast<float>(motionAdaptiveTarget->height);
            // The buffer is twice the frame height: slots 0 and 1 write the upper half, 2 and 3
            // the lower. For a 448-line frame and no shift, those are rows 0 to 448 and 448 to
            // 896.
            GSRectF half{0, f, w2, h2 + f};
            if (index >= 2)
                half.top = h2 * 0.5f + f;
            else
                half.bottom = h2 + f - h2 * 0.5f;
            const float c0 = static_cast<float>(index);
            ApplyInterlaceFilter(mergeTarget, kWholeSource, motionAdaptiveTarget, half, kInterlaceShaderMotionWrite,
                                 false, interlaceConstants(c0, h2));
            if (!keep(&interlaceTarget, size.width, size.height)) return;
            ApplyInterlaceFilter(motionAdaptiveTarget, kWholeSource, interlaceTarget, {0, 0, w, h},
                                 kInterlaceShaderMotionRead, false, interlaceConstants(c0, h));
            currentOutput = interlaceTarget;
            return;
        }
        default:
            currentOutput = mergeTarget;
            return;
    }
}

// Gives *field the size of currentOutput without keeping its pixels. currentOutput must not be
// null, and *field must be a different texture, since the old one is marked discarded or deleted.
bool GSDevice::KeepPostProcessTarget(GSTexture** field) {
    GSTexture* old = *field;
    if (old && old->width == currentOutput->width && old->height == currentOutput->height) {
        old->state = GSTextureState::Discarded;
        return true;
    }
    GSTexture* texture =
        TakeFromPoolOrAllocate(old ? old->usage : gs_texture_usage::kRenderTarget, currentOutput->width,
                               currentOutput->height, 1, old ? old->format : gs_texture_format::kColor, true, false);
    if (!texture) {
        ConsoleInfof("%dx%d texture allocation failed in ResizeTexture()", currentOutput->width, currentOutput->height);
        return false;
    }
    delete old;
    *field = texture;
    return true;
}

void GSDevice::RunShadeBoost() {
    if (!currentOutput || !KeepPostProcessTarget(&postProcessTarget)) return;
    const uint8_t* levels = ActiveGSOptions.ShadeBoostLevels;
    // A level of 50 becomes a factor of 1.0.
    constexpr float kLevelScale = 0.02f;
    ApplyShadeBoost(
        currentOutput, postProcessTarget,
        {levels[0] * kLevelScale, levels[1] * kLevelScale, levels[2] * kLevelScale, levels[3] * kLevelScale});
    currentOutput = postProcessTarget;
}

void GSDevice::RunFxaa() {
    if (!currentOutput) return;
    // Picks the target that is not being read. After shade boost the input is postProcessTarget,
    // and mergeTarget is free again because its picture has already been consumed.
    GSTexture** field = currentOutput == postProcessTarget ? &mergeTarget : &postProcessTarget;
    if (!KeepPostProcessTarget(field)) return;
    // A set override replaces the built-in FXAA entirely and is responsible for filling the
    // target.
    if (m_fxaaOverride)
        m_fxaaOverride(*this, currentOutput, *field);
    else
        DoFXAA(currentOutput, *field);
    currentOutput = *field;
}

// Enlarges by a whole factor with point sampling, so a source pixel becomes an even block. The
// result may exceed the request and has to be fitted later; if neither side needs to grow, the
// requested size is used as it is. Source sides must not be zero.
void GSDevice::UpscaleCurrentByMultiple(int32_t width, int32_t height) {
    if (!currentOutput) return;
    GSTexture* source = currentOutput;
    GSTexture** field = source == postProcessTarget ? &mergeTarget : &postProcessTarget;
    int32_t newWidth = width, newHeight = height;
    if (width > source->width || height > source->height) {
        // Rounds both ratios up and takes the larger: 640x448 for a request of 1280x1080 gives 2
        // and 3, so k = 3 and the target is 1920x1344.
        const int32_t k =
            std::max((width + source->width - 1) / source->width, (height + source->height - 1) / source->height);
        newWidth = k * source->width;
        newHeight = k * source->height;
    }
    if (!ResizeTexture(field, newWidth, newHeight, false, false)) return;
    GSTexture* destination = *field;
    constexpr uint32_t kDepthBits = 32;
    StretchCopy(source, kWholeSource, destination, {0, 0, static_cast<float>(newWidth), static_cast<float>(newHeight)},
                ChooseConvertShader(source->format, destination->format, 0, kDepthBits, kAllChannels, false), false);
    currentOutput = destination;
}

// Sharpens into casTarget and, on success, redirects the caller's texture and both rectangles to
// it. On failure they stay untouched, so the caller can go on with the unsharpened picture. The
// device keeps casTarget and may delete it in a later call with another size, so the returned
// pointer is not the caller's to free or hold on to. The input must not be casTarget itself.
void GSDevice::ApplyCas(GSTexture*& texture, GSRect& sourceRect, GSRectF& normalizedRect,
                        const GSRectF& destinationRect, bool sharpenOnly) {
    // Sharpening alone keeps the source size; otherwise the result has the destination size
    // rounded up, so a width of 1279.5 gives 1280.
    const int32_t outWidth =
        sharpenOnly ? sourceRect.right - sourceRect.left : static_cast<int32_t>(std::ceil(destinationRect.Width()));
    const int32_t outHeight =
        sharpenOnly ? sourceRect.bottom - sourceRect.top : static_cast<int32_t>(std::ceil(destinationRect.Height()));
    if (casTarget && (casTarget->width != outWidth || casTarget->height != outHeight)) {
        delete casTarget;
        // Without this a failed allocation check below would be skipped and the deleted texture
        // used again.
        casTarget = nullptr;
    }
    if (!casTarget) {
        casTarget = AllocateTexture(gs_texture_usage::kRenderTarget, outWidth, outHeight, 1, gs_texture_format::kColor);
        if (!casTarget) {
            ConsoleErrorf("GS: Failed to allocate CAS texture.");
            return;
        }
    }
    // The option is in percent: 50 becomes 0.5, and values past 100 are held at 1.
    const float sharpness = std::clamp(ActiveGSOptions.CasSharpness * 0.01f, 0.0f, 1.0f);
    const GSCasConstants constants =
        buildCasConstants(sourceRect, static_cast<float>(outWidth), static_cast<float>(outHeight), sharpness);
    if (!ApplyCasSharpen(texture, casTarget, sharpenOnly, constants)) {
        ConsoleWarningf("GS: Applying CAS failed.");
        return;
    }
    texture = casTarget;
    sourceRect = {0, 0, outWidth, outHeight};
    normalizedRect = kWholeSource;
}

// Replaces the two include lines with the text of the files, so the shader compiles without an
// include handler. Both files are loaded before the first replacement, which leaves source
// unchanged when either is unavailable.
bool GSDevice::BuildCasShaderSource(std::string& source) const {
    const std::optional<std::string> a = LoadShaderSourceFile("shaders/common/ffx_a.h");
    const std::optional<std::string> cas = LoadShaderSourceFile("shaders/common/ffx_cas.h");
    if (!a || !cas) return false;
    TextUtil::ReplaceAll(source, "#include \"ffx_a.h\"", *a);
    TextUtil::ReplaceAll(source, "#include \"ffx_cas.h\"", *cas);
    return true;
}
