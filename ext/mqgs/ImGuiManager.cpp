#include "ext/mqgs/ImGuiManager.h"

namespace ImGuiManager {

bool Initialize() {
    return true;
}

void Shutdown() {}

void WindowResized() {}

void NewFrame() {}

void DrawOverlays() {}

void DiscardFrame() {}

ImGuiTextureList* TextureList() {
    return ImGuiTextureList::ForCurrentContext();
}

}  // namespace ImGuiManager
