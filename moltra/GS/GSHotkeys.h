#pragma once

// The graphics actions an input layer can bind to keys: screenshots, GS dumps, video capture, metrics,
// upscale changes and presentation settings. Nothing in this system binds them; a host that does calls an
// action with the key state (non-zero while pressed). Renderer work runs through GsHost::RunCallbackNow.

#include <cstdint>

struct GraphicsHotkey {
    const char* name;
    const char* category;  // always "Graphics"
    const char* displayName;
    void (*action)(int32_t pressed);
};

inline constexpr int kGraphicsHotkeyCount = 18;
extern const GraphicsHotkey GraphicsHotkeyTable[kGraphicsHotkeyCount];

// Changes the upscale multiplier of the EmuCoreOptions copy by delta, between native resolution and what the
// device's largest texture allows (at least 10, at most 12, or 25 with ExtendedUpscaleMultipliers), and
// shows the new value with the display resolution it gives. Only the hardware renderers upscale.
void GSAdjustUpscaleMultiplier(float delta);
