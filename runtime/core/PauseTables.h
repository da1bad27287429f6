#pragma once
// The constant tables behind the pause settings that the renderer layer's pause menu shows: Player 1's bindings,
// Player 2's pad actions, the pad button names and the CRT preset labels.

#include <array>
#include <cstdint>

#include "ext/mqgs/layer/Mqgs.h"

// Shoot, Reload, Insert coin, Start, Fullscreen, Screenshot: settings id, variable, menu label, default key code
// (-1, -2: the left and right mouse buttons).
extern const std::array<MqgsBindingRow, 6> kPlayerOneBindingTable;
// Shoot, Reload, Insert coin, Start, Pause: settings id, variable, label, label of the default, default buttons
// (bit n = pad button n).
extern const std::array<MqgsPadRow, 5> kPlayerTwoPadTable;
// The window library's pad buttons 1 to 17 by number, 0 "Default".
extern const std::array<const char*, 18> kPadButtonNames;
// "Off", "Arcade CRT", "Soft CRT", "Sharp CRT" for 0 to 3; "" for other indices. The context is not read.
const char* CrtPresetLabel(void* context, int32_t index);

// The CRT preset's image warp (x, y) as the aim mapping corrects for it: the preset's warp values / 1000; (0, 0) for
// "off", "sharp" and indices outside 0..3.
struct CrtWarp {
    double x = 0, y = 0;
};
CrtWarp crtWarp(int32_t index);
