#pragma once
// A UI context of its own for one test, with a frame begun on a display of the given size.

#include <imgui.h>

namespace layer_test {

class UiFrame {
public:
    UiFrame(float width, float height) : m_context(ImGui::CreateContext()) {
        ImGui::SetCurrentContext(m_context);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(width, height);
        io.Fonts->AddFontDefault();
        unsigned char* pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ImGui::NewFrame();
    }
    ~UiFrame() {
        ImGui::EndFrame();
        ImGui::DestroyContext(m_context);
    }
    UiFrame(const UiFrame&) = delete;
    UiFrame& operator=(const UiFrame&) = delete;

private:
    ImGuiContext* m_context;
};

}  // namespace layer_test
