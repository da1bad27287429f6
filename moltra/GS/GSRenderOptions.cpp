/*
 * Answers three questions about the renderer's option record: whether a change leaves the device
 * settings alone, whether a draw falls in the debug-dump window, and which flag a host key names.
 * The window test is shared by draw and frame numbers, and the key table maps text to setters, so
 * neither rule is spelled out per field.
 */
#include "moltra/GS/GSRenderOptions.h"

namespace {

// Working on the distance from start in 64 bits avoids overflow. A negative count means no upper
// end, zero accepts nothing, and step 0 accepts start alone. With start 10, count 5 and step 2,
// the values 10, 12 and 14 pass, while 15 fails because its distance 5 reaches count.
bool inWindow(int64_t value, int32_t start, int32_t count, int32_t step) {
    const int64_t d = value - start;
    if (d < 0) return false;
    if (count >= 0 && d >= count) return false;
    return step == 0 ? d == 0 : d % step == 0;
}

struct HostKey {
    std::string_view name;
    // A bit-field has no address and cannot be named by a member pointer, so each key carries a
    // captureless lambda that converts to this function pointer.
    void (*set)(GSRenderOptions&, bool);
};

// The keys of MQGS_GS_OPTS and the flag each sets.
constexpr HostKey kHostKeys[] = {
    {"DisableVertexShaderExpand", [](GSRenderOptions& o, bool v) { o.DisableVertexShaderExpand = v; }},
    {"DisableFramebufferFetch", [](GSRenderOptions& o, bool v) { o.DisableFramebufferFetch = v; }},
    {"UserHacks_DisablePartialInvalidation",
     [](GSRenderOptions& o, bool v) { o.UserHacks_DisablePartialInvalidation = v; }},
    {"UserHacks_DisableSafeFeatures", [](GSRenderOptions& o, bool v) { o.UserHacks_DisableSafeFeatures = v; }},
    {"UserHacks_DisableRenderFixes", [](GSRenderOptions& o, bool v) { o.UserHacks_DisableRenderFixes = v; }},
    {"UserHacks_DisableDepthSupport", [](GSRenderOptions& o, bool v) { o.UserHacks_DisableDepthSupport = v; }},
    {"UserHacks_NativePaletteDraw", [](GSRenderOptions& o, bool v) { o.UserHacks_NativePaletteDraw = v; }},
    {"UserHacks_EstimateTextureRegion", [](GSRenderOptions& o, bool v) { o.UserHacks_EstimateTextureRegion = v; }},
    {"UserHacks_AlignSpriteX", [](GSRenderOptions& o, bool v) { o.UserHacks_AlignSpriteX = v; }},
    {"UserHacks_MergePPSprite", [](GSRenderOptions& o, bool v) { o.UserHacks_MergePPSprite = v; }},
    {"UserHacks_DrawBuffering", [](GSRenderOptions& o, bool v) { o.UserHacks_DrawBuffering = v; }},
    {"UserHacks_CPUFBConversion", [](GSRenderOptions& o, bool v) { o.UserHacks_CPUFBConversion = v; }},
    {"PCRTCAntiBlur", [](GSRenderOptions& o, bool v) { o.PCRTCAntiBlur = v; }},
    {"DisableInterlaceOffset", [](GSRenderOptions& o, bool v) { o.DisableInterlaceOffset = v; }},
    {"SkipDuplicateFrames", [](GSRenderOptions& o, bool v) { o.SkipDuplicateFrames = v; }},
    {"UserHacks_ReadTCOnClose", [](GSRenderOptions& o, bool v) { o.UserHacks_ReadTCOnClose = v; }},
};

}  // namespace

// A setting that takes effect only at device creation has to be compared here, or its change would
// be reported as needing no new device.
bool GSRenderOptions::SameDeviceSettings(const GSRenderOptions& other) const {
    return RendererKind == other.RendererKind && AdapterName == other.AdapterName &&
           UseDebugDevice == other.UseDebugDevice && SwapChainOption == other.SwapChainOption &&
           DisableShaderCache == other.DisableShaderCache && DisableFramebufferFetch == other.DisableFramebufferFetch &&
           DisableVertexShaderExpand == other.DisableVertexShaderExpand &&
           DeviceFeatureOverrideA == other.DeviceFeatureOverrideA &&
           DeviceFeatureOverrideB == other.DeviceFeatureOverrideB &&
           DeviceFeatureOptionA == other.DeviceFeatureOptionA &&
           ExclusiveFullscreenControl == other.ExclusiveFullscreenControl;
}

// Both windows must accept. With the defaults, draws 0 to 4999 of any frame from 0 on pass once
// DumpEnabled is set.
bool GSRenderOptions::InDumpRange(int64_t draw, int64_t frame) const {
    return DumpEnabled && inWindow(draw, DumpDrawStart, DumpDrawCount, DumpDrawStep) &&
           inWindow(frame, DumpFrameStart, DumpFrameCount, DumpFrameStep);
}

// The match is exact and case-sensitive, and an unknown key leaves the record untouched. Value 2
// clears a flag, since its lowest bit is 0.
bool GSRenderOptions::SetHostOptionKey(std::string_view key, int value) {
    for (const auto& k : kHostKeys)
        if (k.name == key) {
            // A one-bit flag takes the value's lowest bit, as storing the integer into the bit would.
            k.set(*this, (value & 1) != 0);
            return true;
        }
    return false;
}

// Negative means unset: -1 gives no value, 0 false and 2 true, unlike the lowest-bit rule of
// SetHostOptionKey.
std::optional<bool> OptionalBoolFromInt(int value) {
    if (value < 0) return std::nullopt;
    return value != 0;
}
