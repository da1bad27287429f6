#pragma once

// The CRT preset table: the presets the pause menu offers and the seven parameters each one's variant of the
// present shader is compiled with, under the define names of the parameter table.

#include <array>
#include <cstdint>
#include <string_view>

struct CrtPreset {
    std::string_view name;  // as ZOR7_CRT names it
    const char* label;      // as the pause menu shows it
    std::array<int32_t, 7> parameters;
};

inline constexpr std::array<const char*, 7> kCrtParameterDefines = {
    "CRT_WARP_X", "CRT_WARP_Y", "CRT_GLOW", "CRT_BLEED", "CRT_SCANLINES", "CRT_MASK", "CRT_VIGNETTE"};

// Row 0 is "off": it has no variant.
inline constexpr std::array<CrtPreset, 4> kCrtPresets = {{
    {"off", "Off", {0, 0, 0, 0, 0, 0, 0}},
    {"arcade", "Arcade CRT", {26, 38, 100, 100, 100, 100, 100}},
    {"soft", "Soft CRT", {16, 24, 130, 170, 53, 38, 63}},
    {"sharp", "Sharp CRT", {0, 0, 32, 18, 110, 117, 44}},
}};
