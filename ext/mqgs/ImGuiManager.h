#pragma once

// The owner of the user-interface layer drawn over every presented frame. The GS core calls it when the
// device is created and destroyed, at each presented frame and when the window is resized; the calls go to
// the overlay the host layer installed. Without one, Initialize answers true and the other calls do nothing.

#include "ext/mqgs/UiDrawFrame.h"
#include "platform/imgui/ImGuiTextures.h"

// The UI of one open host layer: its context, fonts, textures and what it draws. GS thread.
class ImGuiOverlay {
public:
    virtual ~ImGuiOverlay() = default;
    virtual bool Initialize() = 0;
    virtual void Shutdown() = 0;
    virtual void WindowResized() = 0;
    virtual void NewFrame() = 0;
    virtual void DrawOverlays() = 0;
    virtual void DiscardFrame() = 0;
    // Ends the UI frame and gives what it draws; an empty frame when there is nothing to draw.
    virtual UiDrawFrame TakeDrawFrame() { return {}; }
};

namespace ImGuiManager {

// Installs the overlay (null removes it). The host layer installs it before the GS thread starts and
// removes it after that thread has ended.
void InstallOverlay(ImGuiOverlay* overlay);

bool Initialize();
void Shutdown();
void WindowResized();
void NewFrame();
void DrawOverlays();
void DiscardFrame();
// The installed overlay's frame; empty without an overlay.
UiDrawFrame TakeDrawFrame();

// The texture records of the current UI context that the device serves; null without a context.
ImGuiTextureList* TextureList();

}  // namespace ImGuiManager
