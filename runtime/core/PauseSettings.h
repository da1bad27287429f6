#pragma once
// The pause settings: the record the pause menu shows and edits (MqgsPauseSettings), built from the environment
// at the start of a run, applied live to the running system, and written to the settings file; Player 2's pad
// actions; and the sight cursors drawn for the window pointer. The file is written only, never read back.
// Main (window) thread.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ext/mqgs/layer/Mqgs.h"
#include "runtime/core/HostWindowLayer.h"
#include "runtime/core/RendererLayer.h"

// "standard", "blue-circle", "red-square", "high-contrast", "custom".
inline constexpr std::array<std::string_view, 5> kSightNames{"standard", "blue-circle", "red-square",
                                                             "high-contrast", "custom"};
// The name of sight 0 to 4; "" for other indices.
std::string_view sightName(int32_t index);
// The index of the variable's value among the sight names (whole text, case as written); fallback when unset or
// not listed.
int32_t sightIndexFromEnvironment(const char* variable, int32_t fallback);

// The six Player 1 key codes as the run reads them from their variables: a whole number in -3..348, else the row's
// default.
std::array<int32_t, 6> readPlayerOneBindings();
// Whether the six codes are all bindable keys (-3..-1, 32, 48..57, 65..90, 257..269, 290..301, 340..342,
// 344..346) and all different.
bool validPlayerOneBindings(const std::array<int32_t, 6>& codes);

MqgsPauseSettings loadSettingsFromEnvironment(const std::array<int32_t, 6>& p1Bindings);

// Where applyPauseSettings reaches the running system. The renderer may be null (no layer).
struct PauseSettingsTargets {
    RendererLayer* renderer = nullptr;
    // The music and voice volume offsets (tenths of a decibel, -999 mute) of the game's mix records.
    std::function<void(int32_t music, int32_t voice)> mixOffsets;
};
// Volumes, CRT preset, light-gun border, the renderer's FXAA, anisotropic filtering and vsync (posted only when
// one of them differs from its configuration) and the FPS display.
void applyPauseSettings(const MqgsPauseSettings& settings, const PauseSettingsTargets& targets);

// The settings file's lines, "master=..." to "p2_pause=...", each ending in '\n'.
std::string settingsFileText(const MqgsPauseSettings& settings);
// Writes the file through a temporary file beside it ("<path>.<ns>.tmp") moved over the target; true when written
// or when the path is empty. Any failure removes the temporary file and answers false.
bool saveSettingsFile(const std::string& path, const MqgsPauseSettings& settings);

// Player 2's default buttons pressed this frame on the pad (false for a negative index): shoot 12 or 7, reload 10
// or 6, start 15.
bool p2ShootPressed(const HostWindowLayer& window, int pad);
bool p2ReloadPressed(const HostWindowLayer& window, int pad);
bool p2StartPressed(const HostWindowLayer& window, int pad);
// The action of row 0..4 (shoot, reload, coin, start, pause): its configured button, or the row's default
// buttons without any button configured for an action.
bool p2ActionPressed(const HostWindowLayer& window, int pad, const MqgsPauseSettings& settings, int row);
// The pad buttons (bit n = button n) that p2ActionPressed looks at for the row.
uint32_t p2ActionMask(const MqgsPauseSettings& settings, int row);

// The custom window cursor of a sight and the name it was built for.
struct SightCursor {
    uint64_t cursor = 0;  // 0: none
    std::string_view name;
};
// The 64 x 64 RGBA8 image of "blue-circle" or "red-square" (transparent for other names).
std::vector<uint8_t> drawSightImage(std::string_view name);
// "standard" drops the custom cursor; "blue-circle" and "red-square" build theirs (once) and install it; any
// other name answers false and changes nothing, as does a failure to make the cursor.
bool selectSightCursor(HostWindowLayer& window, SightCursor& cursor, std::string_view name);
void releaseSightCursor(HostWindowLayer& window, SightCursor& cursor);
void reapplySightCursor(HostWindowLayer& window, const SightCursor& cursor);
