/*
 * Ties a texture list to one UI context by storing its address in the context's
 * BackendRendererUserData, where ForCurrentContext finds it again. AddFontAtlas must come before
 * PublishFontAtlasId, which otherwise does nothing.
 */
#include "platform/imgui/ImGuiTextures.h"

#include <imgui.h>

#include <stdexcept>

ImGuiTextureList::ImGuiTextureList() : m_context(ImGui::GetCurrentContext()) {
    if (!m_context) throw std::logic_error("ImGuiTextureList needs a current UI context");
    ImGuiIO& io = ImGui::GetIO();
    io.BackendRendererUserData = this;
    io.BackendRendererName = "moltra GS device";
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
}

ImGuiTextureList::~ImGuiTextureList() {
    // GetIO reaches only the current context, so with another one current its fields must be left
    // alone.
    if (ImGui::GetCurrentContext() != m_context) return;
    ImGuiIO& io = ImGui::GetIO();
    // The fields are cleared only while they still point to this list.
    if (io.BackendRendererUserData == this) {
        io.BackendRendererUserData = nullptr;
        io.BackendRendererName = nullptr;
        io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
    }
}

ImGuiTextureList* ImGuiTextureList::ForCurrentContext() {
    if (!ImGui::GetCurrentContext()) return nullptr;
    return static_cast<ImGuiTextureList*>(ImGui::GetIO().BackendRendererUserData);
}

ImGuiTextureRecord& ImGuiTextureList::AddFontAtlas() {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0, bytesPerPixel = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height, &bytesPerPixel);
    ImGuiTextureRecord& record = m_records.emplace_back();
    record.width = width;
    record.height = height;
    record.bytesPerPixel = bytesPerPixel;
    record.pixels = pixels;  // owned by the atlas
    // The pointer stays valid while records are added at the end, because a deque does not move
    // its elements then.
    m_fontAtlas = &record;
    return record;
}

void ImGuiTextureList::PublishFontAtlasId() {
    if (m_fontAtlas && ImGui::GetCurrentContext() == m_context) ImGui::GetIO().Fonts->SetTexID(m_fontAtlas->texId);
}
