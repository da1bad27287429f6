#pragma once

// Host options: environment variables, each read once, turned into values by the rules of
// common/EnvOptions.h (presence, switch, integer, count, path) and, for names, by comparing the whole
// text byte for byte with the names of a table.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/EnvOptions.h"
#include "ext/mqgs/CabinetSettings.h"

// Volume offset in tenths of a decibel for a level in percent: -999 (mute) for 0, else
// 200 * log10(percent / 100) rounded half away from zero.
int32_t volumeOffsetFromPercent(int32_t percent);

inline constexpr float kAspect4x3 = 4.0f / 3.0f;
inline constexpr float kAspect16x9 = 16.0f / 9.0f;
inline constexpr float kAspect14x9 = 14.0f / 9.0f;

float aspectRatioFromEnvironment(const EnvironmentLookup& env);
// The display aspect ratio (4/3, 16/9 or 14/9), decided on the first call.
float displayAspectRatio();

struct ResolutionPreset {
    std::string_view id;
    std::string_view label;
    int32_t width;
    int32_t height;
    int32_t rasterScale;  // internal raster scale of the renderer
};
std::span<const ResolutionPreset> resolutionPresets();
// The row whose id is the whole text, else the first row ("original").
const ResolutionPreset& resolutionPresetNamed(const char* id);
// Reads ZOR7_RESOLUTION at every call.
const ResolutionPreset& findResolutionPreset();

// How the game window and the audio device open for a run. A probe run (ZOR7_HIDDEN_PROBE set) opens the
// window hidden and unfocused, undecorated at the resolution preset's size under ZOR7_TEST_PRESENT_SIZE, and
// opens the audio device, muted, only under ZOR7_TEST_HOST_AUDIO. Otherwise the window opens resizable at the
// given size; in play (ZOR7_PLAY) with ZOR7_RESOLUTION it is then fitted to the preset, and with
// ZOR7_START_FULLSCREEN the whole number 1 it opens hidden and starts borderless.
struct WindowStartup {
    uint32_t configFlags = 0;  // HostWindowFlag bits
    int32_t width = 0;
    int32_t height = 0;
    const ResolutionPreset* fitPreset = nullptr;  // fit the window to it once it is open
    bool startFullscreen = false;
    bool openAudio = true;
    bool muteAudio = false;
};
WindowStartup windowStartupFromEnvironment(const EnvironmentLookup& env, int32_t width, int32_t height);

// The CRT preset cell crtPresetIndex() and its parsing crtPresetFromName() are the renderer host's
// (ext/mqgs/CabinetSettings.h); the settings apply step overwrites the cells.
// The light-gun border cell, the renderer host's sindenBorderValue().
std::atomic<int32_t>& lightGunBorder();

// Options read once at start-up, for the renderer layer, the VU shim, the software rasterizer and
// the music and voice mix records of the call-site game patches.
struct StartupOptions {
    int32_t musicVolumeOffset = 0;  // tenths of a decibel, -999 mute
    int32_t voiceVolumeOffset = 0;
    bool mqgsNotifyAlways = false;
    bool mqgsStats = false;
    std::optional<std::string> mqgsPresentLog;
    bool mqvuXgkickCheck = false;
    bool mqvuXgkickInPlace = true;
    bool mqvuStateMemo = true;             // MQVU_STATE_MEMO: on unless it begins with '0'
    bool mqvuStateMemoVerify = false;      // MQVU_STATE_MEMO_VERIFY: a switch option
    bool mqVuHashScalar = false;           // MQ_VU_HASH_SCALAR: on when it begins with '1'
    int64_t waitSpinNanoseconds = 50'000;  // raster workers spin this long before they block
};
StartupOptions readStartupOptions(const EnvironmentLookup& env);
const StartupOptions& startupOptions();

// Guest addresses of the game's music and voice stream-handle words (the mix records).
inline constexpr uint32_t kMusicMixHandleAddress = 0x425D60;
inline constexpr uint32_t kVoiceMixHandleAddress = 0x425D64;

// Gives the calling thread a name for debuggers and the system ("GameThread", "VIF1 worker").
void setCurrentThreadName(std::string_view name);
