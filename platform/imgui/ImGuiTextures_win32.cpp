// The Windows build has no UI library, so there is never a UI context to attach a texture list to.

#include "platform/imgui/ImGuiTextures.h"

ImGuiTextureList* ImGuiTextureList::ForCurrentContext() {
    return nullptr;
}

void ImGuiTextureList::PublishFontAtlasId() {}
