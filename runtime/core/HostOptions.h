#pragma once

// Host options: environment variables, each read once, turned into values by one set of rules.
//  - Integer option: unset or empty gives the default; otherwise a base-10 number from the first
//    character (leading blanks and a sign accepted) with nothing left over and inside the range.
//  - Switch option: on when set, not empty and not starting with '0'.
//  - Name option: the whole text compared byte for byte with the names of a table.
//  - Path option: the text unchanged; unset means absent.
// The parse functions take the variable's text (null when unset) so they can be tested alone.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Looks a variable up by name; null when it is not set. The process environment is std::getenv.
using EnvironmentLookup = std::function<const char*(const char*)>;

int32_t parseIntOption(const char* text, int32_t fallback, int32_t min, int32_t max);
bool parseSwitchOption(const char* text);
// An integer option with an inclusive range, read from the environment at each call.
int32_t readEnvInt(const char* name, int32_t fallback, int32_t min, int32_t max);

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

// CRT preset index for ZOR7_CRT: 1 "arcade", 2 "soft", 3 "sharp"; 0 for "off", anything else, unset.
int32_t crtPresetFromName(const char* name);
// The process-wide CRT preset cell, set from ZOR7_CRT on the first call; the settings apply step
// overwrites it.
int32_t& crtPresetIndex();

// Light-gun border width for ZOR7_SINDEN_BORDER: leading digits, only 100 and 150 count, else 0.
int32_t lightGunBorderFromText(const char* text);
// The process-wide light-gun border cell, set on the first call; the settings apply step overwrites it.
int32_t& lightGunBorder();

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
    int64_t waitSpinNanoseconds = 50'000;  // raster workers spin this long before they block
};
StartupOptions readStartupOptions(const EnvironmentLookup& env);
const StartupOptions& startupOptions();

// Guest addresses of the game's music and voice stream-handle words (the mix records).
inline constexpr uint32_t kMusicMixHandleAddress = 0x425D60;
inline constexpr uint32_t kVoiceMixHandleAddress = 0x425D64;

// Gives the calling thread a name for debuggers and the system ("GameThread", "VIF1 worker").
void setCurrentThreadName(std::string_view name);
