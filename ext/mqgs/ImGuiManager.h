#pragma once

// The owner of the user-interface layer drawn over every presented frame. This host draws no overlay of its
// own: the context, its fonts and the crosshair images are the callers' to make, and the calls below keep
// no state.

#include "platform/imgui/ImGuiTextures.h"

namespace ImGuiManager {

bool Initialize();
void Shutdown();
void WindowResized();
void NewFrame();
void DrawOverlays();
void DiscardFrame();

// The texture records of the current UI context that the device serves; null without a context.
ImGuiTextureList* TextureList();

}  // namespace ImGuiManager
