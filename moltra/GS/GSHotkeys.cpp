/*
 * Turns hotkey events into changes of the graphics options and requests to the renderer.
 * GraphicsHotkeyTable pairs each key's name and texts with a handler that receives the pressed
 * state; most handlers act on release (zero), while the press-and-hold ones use both edges. Option
 * handlers edit the GS part of ActiveEmuCoreOptions, and some also copy the new value into
 * ActiveGSOptions. Work on the renderer or the live options goes through GsHost::RunCallbackNow,
 * and the renderer pointer is tested inside that callback.
 */
#include "moltra/GS/GSHotkeys.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GSCapture.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "moltra/GS/Renderers/HW/GSTextureReplacements.h"

namespace {

constexpr const char* kUpscaleIcon = "\xef\x82\x8e";  // U+F08E of the icon font
constexpr float kShortMessage = 2.5f, kLongMessage = 5.0f;
// Largest uint32_t value, given to StartMetrics in place of a real length so that the key's
// release is what ends the run.
constexpr uint32_t kMetricsUntilStopped = 0xFFFFFFFF;
constexpr float kNativeMultiplier = 1.0f;
constexpr float kMaxMultiplier = 12.0f, kMaxExtendedMultiplier = 25.0f;
constexpr uint32_t kMinUpscaleLimit = 10;

// The stored option value is the index into these name tables, so their order must match the
// option's values. Their length also sets where the cycle wraps: adding a name adds a step.
constexpr const char* kAspectNames[] = {"Stretch", "Auto 4:3/3:2", "4:3", "16:9", "10:7"};
constexpr const char* kInterlaceNames[] = {"Automatic",
                                           "Off",
                                           "Weave (Top Field First)",
                                           "Weave (Bottom Field First)",
                                           "Bob (Top Field First)",
                                           "Bob (Bottom Field First)",
                                           "Blend (Top Field First)",
                                           "Blend (Bottom Field First)",
                                           "Adaptive (Top Field First)",
                                           "Adaptive (Bottom Field First)"};
constexpr const char* kShaderNames[] = {"None (Default)", "Scanline Filter", "Diagonal Filter", "Triangular Filter",
                                        "Wave Filter",    "Lottes CRT",      "4xRGSS",          "NxAGSS"};
constexpr const char* kBlendingNames[] = {"Minimum", "Basic", "Medium", "High", "Full", "Maximum"};

template <size_t N>
uint8_t cycled(uint8_t value, const char* const (&)[N]) {
    // The result is below N whatever the input, so it can index the table directly. With five
    // names, 4 wraps to 0, and an out-of-range 200 gives 201 % 5 = 1.
    return static_cast<uint8_t>((value + 1u) % N);
}

GSRenderOptions& editedOptions() {
    return ActiveEmuCoreOptions.GS;
}

// Runs work on the renderer when one exists.
template <typename Work>
void onRenderer(Work work) {
    // The callback holds its own copy of the work and looks at the renderer only when it runs, so
    // a key used while no renderer exists does nothing.
    GsHost::RunCallbackNow([work] {
        if (ActiveGSRenderer) work(*ActiveGSRenderer);
    });
}

void screenshot(int32_t pressed) {
    // A screenshot uses the same request as the GS dumps and differs in the last argument: 0 here,
    // 1 for a single frame, and -1 for a dump that runs until it is cancelled.
    if (!pressed) onRenderer([](GSRenderer& r) { r.RequestGsDump("", 0); });
}

void toggleVideoCapture(int32_t pressed) {
    if (pressed) return;
    GsHost::RunCallbackNow([] {
        // Recording is tested before the renderer, so a running capture can be stopped even when
        // no renderer exists; only starting one needs it. The container option serves as the file
        // extension.
        if (GSCapture::IsRecording()) {
            GSCapture::StopRecording();
        } else if (ActiveGSRenderer) {
            ActiveGSRenderer->BeginVideoCapture(
                ActiveGSRenderer->CaptureFilePath() + "." + ActiveGSOptions.CaptureContainer, {0, 0});
        }
    });
}

void singleFrameDump(int32_t pressed) {
    if (!pressed) onRenderer([](GSRenderer& r) { r.RequestGsDump("", 1); });
}

void multiFrameDump(int32_t pressed) {
    // The press starts an open-ended dump and the release cancels the request, so the length of
    // the dump follows how long the key is held.
    if (pressed)
        onRenderer([](GSRenderer& r) { r.RequestGsDump("", -1); });
    else
        onRenderer([](GSRenderer& r) { r.CancelGsDumpRequest(); });
}

void metricsWhileHeld(int32_t pressed) {
    if (pressed)
        onRenderer([](GSRenderer& r) { r.StartMetrics(kMetricsUntilStopped); });
    else
        onRenderer([](GSRenderer& r) { r.StopMetrics(); });
}

void metricsForSeconds(int32_t pressed) {
    // Unlike most handlers, this one acts on the press and ignores the release.
    if (!pressed) return;
    onRenderer([](GSRenderer& r) {
        // A run already in progress is left alone, so pressing again neither restarts nor extends
        // it.
        if (!r.MetricsActive()) r.StartMetrics(static_cast<uint32_t>(ActiveGSOptions.MetricsSeconds));
    });
}

void toggleSoftwareRendering(int32_t) {}

void increaseUpscale(int32_t pressed) {
    if (!pressed) GSAdjustUpscaleMultiplier(1.0f);
}

void decreaseUpscale(int32_t pressed) {
    if (!pressed) GSAdjustUpscaleMultiplier(-1.0f);
}

void toggleOsd(int32_t pressed) {
    if (pressed) return;
    const GSRenderOptions& edited = editedOptions();
    // Capturing by reference is valid however late the callback runs, because the edited record is
    // a global.
    GsHost::RunCallbackNow([&edited] {
        GSRenderOptions& live = ActiveGSOptions;
        // XOR with the configured switches flips just the ones the user has enabled: with 0110
        // configured, a live 0110 becomes 0000 and the next use brings 0110 back. Switches that
        // are off in the configuration keep their live state.
        live.OsdSwitchesLow = live.OsdSwitchesLow ^ edited.OsdSwitchesLow;
        live.OsdSwitchesHigh = live.OsdSwitchesHigh ^ edited.OsdSwitchesHigh;
        // The levels are numbers, not bit sets, so they alternate between 0 and the configured
        // level. A configured level of 0 stays 0.
        live.OsdLevelA = live.OsdLevelA != 0 ? 0 : edited.OsdLevelA;
        live.OsdLevelB = live.OsdLevelB != 0 ? 0 : edited.OsdLevelB;
    });
}

void cycleAspectRatio(int32_t pressed) {
    if (pressed) return;
    // The current aspect mode lies in the outer record, not in its GS part, and is changed in
    // place through this reference.
    uint8_t& mode = ActiveEmuCoreOptions.CurrentAspectRatio;
    mode = cycled(mode, kAspectNames);
    GsHost::AddOsdMessage("CycleAspectRatio", fmt::format("Aspect ratio set to '{}'.", kAspectNames[mode]),
                          kShortMessage);
}

void toggleMipmapping(int32_t pressed) {
    if (pressed) return;
    GSRenderOptions& o = editedOptions();
    // Only the edited record changes here; the live options are not written.
    o.HardwareMipmapping = !o.HardwareMipmapping;
    GsHost::AddOsdMessage(
        "ToggleMipmapMode",
        o.HardwareMipmapping ? "Hardware mipmapping is now enabled." : "Hardware mipmapping is now disabled.",
        kLongMessage);
}

void cycleInterlaceMode(int32_t pressed) {
    if (pressed) return;
    GSRenderOptions& o = editedOptions();
    // The stored value is brought into the table's range before stepping, and the last entry, 9,
    // goes back to 0, "Automatic".
    o.InterlaceMode = cycled(o.InterlaceMode % std::size(kInterlaceNames), kInterlaceNames);
    GsHost::AddOsdMessage("CycleInterlaceMode",
                          fmt::format("Deinterlace mode set to '{}'.", kInterlaceNames[o.InterlaceMode]),
                          kShortMessage);
    // The mode is captured by value, so the callback stores the mode this key event chose even if
    // the edited record changes again before it runs.
    GsHost::RunCallbackNow([mode = o.InterlaceMode] { ActiveGSOptions.InterlaceMode = mode; });
}

void cycleTvShader(int32_t pressed) {
    if (pressed) return;
    GSRenderOptions& o = editedOptions();
    o.PresentShader = cycled(o.PresentShader % std::size(kShaderNames), kShaderNames);
    GsHost::AddOsdMessage("CycleTVShader", fmt::format("TV shader set to '{}'.", kShaderNames[o.PresentShader]),
                          kShortMessage);
    GsHost::RunCallbackNow([shader = o.PresentShader] { ActiveGSOptions.PresentShader = shader; });
}

void cycleBlendingAccuracy(int32_t pressed) {
    if (pressed) return;
    GSRenderOptions& o = editedOptions();
    o.BlendingAccuracy = cycled(o.BlendingAccuracy % std::size(kBlendingNames), kBlendingNames);
    GsHost::AddOsdMessage("CycleBlendingAccuracy",
                          fmt::format("Blending Accuracy set to {}.", kBlendingNames[o.BlendingAccuracy]),
                          kShortMessage);
    GsHost::RunCallbackNow([level = o.BlendingAccuracy] { ActiveGSOptions.BlendingAccuracy = level; });
}

void toggleTextureDumping(int32_t pressed) {
    if (pressed) return;
    GSRenderOptions& o = editedOptions();
    o.DumpReplaceableTextures = !o.DumpReplaceableTextures;
    GsHost::AddOsdMessage(
        "ToggleTextureReplacements",
        o.DumpReplaceableTextures ? "Texture dumping is now enabled." : "Texture dumping is now disabled.",
        kLongMessage);
}

void toggleTextureReplacements(int32_t pressed) {
    if (pressed) return;
    GSRenderOptions& o = editedOptions();
    o.LoadTextureReplacements = !o.LoadTextureReplacements;
    GsHost::AddOsdMessage(
        "ToggleTextureReplacements",
        o.LoadTextureReplacements ? "Texture replacements are now enabled." : "Texture replacements are now disabled.",
        kLongMessage);
}

void reloadTextureReplacements(int32_t pressed) {
    if (pressed) return;
    // Checked against the edited record, which the toggle above changes, and before any work is
    // queued: with replacements off, the user gets a message and no rescan takes place.
    if (!editedOptions().LoadTextureReplacements) {
        GsHost::AddOsdMessage("ReloadTextureReplacements", "Texture replacements are not enabled.", kLongMessage);
        return;
    }
    GsHost::AddOsdMessage("ReloadTextureReplacements", "Reloading texture replacements...", kLongMessage);
    onRenderer([](GSRenderer& r) {
        // The folder is rescanned before the cached textures are dropped, so that textures created
        // afterwards are matched against the new list and not the old one.
        GSTextureReplacements::RescanReplacementFolder();
        r.DropCachedTextures(true, false, true);
    });
}

}  // namespace

// The handlers have internal linkage, so other source files reach them only through this table.
// Extra rows beyond kGraphicsHotkeyCount do not compile, but missing ones would silently become
// entries with null pointers; change the count together with the rows.
const GraphicsHotkey GraphicsHotkeyTable[kGraphicsHotkeyCount] = {
    {"Screenshot", "Graphics", "Save Screenshot", &screenshot},
    {"ToggleVideoCapture", "Graphics", "Toggle Video Capture", &toggleVideoCapture},
    {"GSDumpSingleFrame", "Graphics", "Save Single Frame GS Dump", &singleFrameDump},
    {"GSDumpMultiFrame", "Graphics", "Save Multi Frame GS Dump", &multiFrameDump},
    {"GSStartSavingMetricsVariableFrames", "Graphics", "Start Saving Performance Metrics (Press & Hold)",
     &metricsWhileHeld},
    {"GSStartSavingMetricsFixedFrames", "Graphics", "Start Saving Performance Metrics (Capture Timer)",
     &metricsForSeconds},
    {"ToggleSoftwareRendering", "Graphics", "Toggle Software Rendering", &toggleSoftwareRendering},
    {"IncreaseUpscaleMultiplier", "Graphics", "Increase Upscale Multiplier", &increaseUpscale},
    {"DecreaseUpscaleMultiplier", "Graphics", "Decrease Upscale Multiplier", &decreaseUpscale},
    {"ToggleOSD", "Graphics", "Toggle On-Screen Display", &toggleOsd},
    {"CycleAspectRatio", "Graphics", "Cycle Aspect Ratio", &cycleAspectRatio},
    {"ToggleMipmapMode", "Graphics", "Toggle Hardware Mipmapping", &toggleMipmapping},
    {"CycleInterlaceMode", "Graphics", "Cycle Deinterlace Mode", &cycleInterlaceMode},
    {"CycleTVShader", "Graphics", "Cycle TV Shader", &cycleTvShader},
    {"CycleBlendingAccuracy", "Graphics", "Cycle Blending Accuracy", &cycleBlendingAccuracy},
    {"ToggleTextureDumping", "Graphics", "Toggle Texture Dumping", &toggleTextureDumping},
    {"ToggleTextureReplacements", "Graphics", "Toggle Texture Replacements", &toggleTextureReplacements},
    {"ReloadTextureReplacements", "Graphics", "Reload Texture Replacements", &reloadTextureReplacements},
};

// Adds delta to the edited multiplier, keeps the result between native and a limit, and reports
// it. The value is read inside the callback, so successive key presses build on each other.
void GSAdjustUpscaleMultiplier(float delta) {
    GsHost::RunCallbackNow([delta] {
        if (!ActiveGSRenderer) return;
        const uint8_t kind = GSCurrentRendererKind();
        // Neither kind has an upscaled target to resize, so the user is told why nothing changes
        // and the option keeps its value.
        if (kind == gs_renderer_kind::kNull || kind == gs_renderer_kind::kSoftware) {
            GsHost::AddOsdMessageView("UpscaleMultiplierChanged", kUpscaleIcon,
                                      "Upscaling can only be changed while using the Hardware Renderer.",
                                      kShortMessage);
            return;
        }
        GSRenderOptions& o = editedOptions();
        const uint32_t maxTexture = ActiveGSDevice ? ActiveGSDevice->maxTextureSize : 0;
        const float ceiling = o.ExtendedUpscaleMultipliers ? kMaxExtendedMultiplier : kMaxMultiplier;
        // The device's limit counts as at least 10 and is then capped by the ceiling. A 16384
        // texture size gives 12; 8192 gives 6, raised to 10; 32768 gives 25, which is cut to 12
        // unless extended multipliers are on. Without a device the limit is 10.
        const float limit =
            std::min(ceiling, static_cast<float>(std::max(GSMaxUpscaleForTextureSize(maxTexture), kMinUpscaleLimit)));
        float multiplier = o.UpscaleMultiplier + delta;
        std::string text;
        // Both bounds are inclusive, so landing exactly on one gives its special text: 2 with a
        // delta of -1 reports native, and 1.5 with -1 is raised from 0.5 to 1. As the limit is at
        // least 10, the two cases cannot overlap.
        if (multiplier <= kNativeMultiplier) {
            multiplier = kNativeMultiplier;
            text = "Upscale multiplier set to native resolution.";
        } else if (multiplier >= limit) {
            multiplier = limit;
            text = fmt::format("Upscale multiplier maximized to {}x.", multiplier);
        } else {
            text = fmt::format("Upscale multiplier {} to {}x.", delta > 0 ? "increased" : "decreased", multiplier);
        }
        // The message also shows the resulting size, each side rounded to the nearest pixel: 640 x
        // 448 at 2.5 reads 1600 x 1120.
        const GSSize display = ActiveGSRenderer->displayCircuits.Resolution();
        GsHost::AddOsdMessageView("UpscaleMultiplierChanged", kUpscaleIcon,
                                  fmt::format("{} ({} x {})", text, std::lround(display.width * multiplier),
                                              std::lround(display.height * multiplier)),
                                  kShortMessage);
        // Stored in the edited record only, after clamping, so the next step starts from a value
        // within the bounds.
        o.UpscaleMultiplier = multiplier;
    });
}
