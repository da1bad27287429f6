/*
 * Turns environment variables into the volume, aspect ratio, resolution, window and renderer
 * settings. The parsing functions take the environment as a lookup argument, so they also work on
 * a supplied one. displayAspectRatio and startupOptions apply them to the process environment and
 * keep the first result in a local static, so later changes to those variables have no effect.
 */
#include "runtime/core/HostOptions.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "common/Threading.h"
#include "runtime/core/HostWindowLayer.h"

namespace {

// The first row must stay first, because it is the fallback for an unset or unknown name.
constexpr ResolutionPreset kResolutionPresets[] = {
    {"original", "Original", 640, 448, 1},
    {"720p", "720p", 1280, 720, 2},
    {"1080p", "1080p", 1920, 1080, 3},
    {"4k", "4K", 3840, 2160, 5},
};

}  // namespace

// Zero is handled apart because its logarithm is minus infinity, which cannot be rounded to an
// integer. 100 percent gives 0, 50 gives -60 (from -60.2) and 1 gives -400. The percentage must
// not be negative.
int32_t volumeOffsetFromPercent(int32_t percent) {
    if (percent == 0) return -999;
    return static_cast<int32_t>(std::lround(200.0 * std::log10(percent * 0.01)));
}

float aspectRatioFromEnvironment(const EnvironmentLookup& env) {
    const char* probe = env("ZOR7_HIDDEN_PROBE");
    const char* testWidescreen = env("ZOR7_TEST_WIDESCREEN");
    // With both variables set, ZOR7_ASPECT_RATIO is not consulted, and any text other than "14:9"
    // means 16:9.
    if (probe != nullptr && testWidescreen != nullptr)
        return std::strcmp(testWidescreen, "14:9") == 0 ? kAspect14x9 : kAspect16x9;
    const char* aspect = env("ZOR7_ASPECT_RATIO");
    return aspect != nullptr && std::strcmp(aspect, "16:9") == 0 ? kAspect16x9 : kAspect4x3;
}

float displayAspectRatio() {
    static const float ratio = aspectRatioFromEnvironment(processEnvironment);
    return ratio;
}

std::span<const ResolutionPreset> resolutionPresets() {
    return kResolutionPresets;
}

const ResolutionPreset& resolutionPresetNamed(const char* id) {
    // The comparison is case-sensitive: "4k" finds its row, "4K" falls back to the first.
    if (id != nullptr)
        for (const auto& preset : kResolutionPresets)
            if (preset.id == id) return preset;
    return kResolutionPresets[0];
}

const ResolutionPreset& findResolutionPreset() {
    return resolutionPresetNamed(processEnvironment("ZOR7_RESOLUTION"));
}

WindowStartup windowStartupFromEnvironment(const EnvironmentLookup& env, int32_t width, int32_t height) {
    const bool probe = parsePresenceOption(env("ZOR7_HIDDEN_PROBE"));
    const bool presentSize = probe && parsePresenceOption(env("ZOR7_TEST_PRESENT_SIZE"));
    // Only the presence of ZOR7_RESOLUTION is tested here, so an unknown name still fits the
    // window, to the first row's 640x448.
    const bool fitToPreset =
        !probe && parsePresenceOption(env("ZOR7_PLAY")) && parsePresenceOption(env("ZOR7_RESOLUTION"));
    const ResolutionPreset& preset = resolutionPresetNamed(env("ZOR7_RESOLUTION"));

    WindowStartup startup;
    startup.startFullscreen = fitToPreset && parseIntOption(env("ZOR7_START_FULLSCREEN"), 0, 1, 1) == 1;
    startup.configFlags = probe ? (kHostWindowHidden | kHostWindowUnfocused) : kHostWindowResizable;
    if (presentSize) startup.configFlags |= kHostWindowUndecorated;
    // Full screen implies a run that is not a probe, so the flags here come to resizable plus
    // hidden, 4 + 1 = 5. A probe at the preset's size has 1 + 2 + 8 = 11.
    if (startup.startFullscreen) startup.configFlags |= kHostWindowHidden;
    startup.width = presentSize ? preset.width : width;
    startup.height = presentSize ? preset.height : height;
    // The preset lies in the static table, so the pointer stays valid after this function returns.
    startup.fitPreset = fitToPreset ? &preset : nullptr;
    startup.openAudio = !probe || parsePresenceOption(env("ZOR7_TEST_HOST_AUDIO"));
    startup.muteAudio = probe;
    return startup;
}

std::atomic<int32_t>& lightGunBorder() {
    return sindenBorderValue();
}

StartupOptions readStartupOptions(const EnvironmentLookup& env) {
    StartupOptions options;
    options.musicVolumeOffset = volumeOffsetFromPercent(parseIntOption(env("ZOR7_VOLUME_MUSIC"), 100, 0, 100));
    options.voiceVolumeOffset = volumeOffsetFromPercent(parseIntOption(env("ZOR7_VOLUME_VOICE"), 100, 0, 100));
    options.mqgsNotifyAlways = parseSwitchOption(env("MQGS_NOTIFY_ALWAYS"));
    options.mqgsStats = parseSwitchOption(env("MQGS_STATS"));
    if (const char* path = env("MQGS_PRESENT_LOG")) options.mqgsPresentLog = path;
    options.mqvuXgkickCheck = parseSwitchOption(env("MQVU_XGKICK_CHECK"));
    const char* inPlace = env("MQVU_XGKICK_INPLACE");
    // Only a leading '0' turns this off; an empty value starts with the terminator and leaves it
    // on.
    options.mqvuXgkickInPlace = inPlace == nullptr || inPlace[0] != '0';
    const char* memo = env("MQVU_STATE_MEMO");
    options.mqvuStateMemo = memo == nullptr || memo[0] != '0';
    options.mqvuStateMemoVerify = parseSwitchOption(env("MQVU_STATE_MEMO_VERIFY"));
    options.mqVuHashScalar = parseLeadingOneOption(env("MQ_VU_HASH_SCALAR"));
    if (const char* spin = env("WAIT_SPIN_MICROSECONDS")) {
        constexpr int64_t kNsPerUs = 1000;  // kept in nanoseconds: the microseconds must fit 1000 times over
        // Dividing the limits by 1000 keeps the product within 64 bits: the largest value,
        // 9223372036854775, becomes 9223372036854775000. A setting of 50 gives the default 50000.
        options.waitSpinNanoseconds = kNsPerUs * parseLenientIntOption(spin, INT64_MIN / kNsPerUs, INT64_MAX / kNsPerUs,
                                                                       "WAIT_SPIN_MICROSECONDS");
    }
    return options;
}

const StartupOptions& startupOptions() {
    static const StartupOptions options = readStartupOptions(processEnvironment);
    return options;
}

void setCurrentThreadName(std::string_view name) {
    // A string_view need not end in a null character, so the name is copied into a string that
    // lives until the call returns.
    Threading::NameCurrentThread(std::string(name).c_str());
}
