/*
 * Turns event-style input and sized fonts into the fields and calls Dear ImGui 1.86 has. The Add
 * calls only change the state in InputEvents; ApplyTo copies it into io through the two tables
 * below, and Clear resets both sides. Sized fonts keep a stack of their own beside ImGui's font
 * stack, so each PushFontSized needs its PopFontSized.
 */
#include "platform/imgui/ImGuiCompat.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace imgui_compat {

namespace {

// The entries follow the order of Key, because ApplyTo reads this table and m_keys with the same
// index.
constexpr std::array<ImGuiKey, static_cast<size_t>(Key::Count)> kKeyOf{
    ImGuiKey_Tab,       ImGuiKey_LeftArrow, ImGuiKey_RightArrow, ImGuiKey_UpArrow,
    ImGuiKey_DownArrow, ImGuiKey_Enter,     ImGuiKey_Space,      ImGuiKey_Escape};

constexpr std::array<ImGuiNavInput, static_cast<size_t>(Gamepad::Count)> kNavInputOf{
    ImGuiNavInput_DpadLeft, ImGuiNavInput_DpadRight, ImGuiNavInput_DpadUp,    ImGuiNavInput_DpadDown,
    ImGuiNavInput_Activate, ImGuiNavInput_Cancel,    ImGuiNavInput_FocusPrev, ImGuiNavInput_FocusNext};

// Fonts pushed with a size, innermost last; a pop restores the one below at its own size.
std::vector<std::pair<ImFont*, float>>& sizedFonts() {
    static std::vector<std::pair<ImFont*, float>> stack;
    return stack;
}

void useFontAt(ImFont* font, float size, bool push) {
    // ImGui works out the current font size from Scale when the font is set, so Scale is changed
    // only for that call and then restored for other users of the font. A 13 pixel font asked for
    // at 26 gets a Scale of 2.
    const float saved = font->Scale;
    font->Scale = font->FontSize > 0 ? size / font->FontSize : 1.0f;
    if (push)
        ImGui::PushFont(font);
    else
        ImGui::SetCurrentFont(font);
    font->Scale = saved;
}

}  // namespace

void InputEvents::AddMouseButtonEvent(int button, bool down) {
    if (button >= 0 && button < static_cast<int>(m_buttons.size())) m_buttons[static_cast<size_t>(button)] = down;
}

void InputEvents::AddMouseWheelEvent(float wheelX, float wheelY) {
    m_wheel.x += wheelX;
    m_wheel.y += wheelY;
}

void InputEvents::ApplyTo(ImGuiIO& io) {
    for (size_t i = 0; i < kKeyOf.size(); ++i) {
        // Each key is its own slot: the key's enum value indexes io.KeysDown.
        io.KeyMap[kKeyOf[i]] = kKeyOf[i];
        io.KeysDown[kKeyOf[i]] = m_keys[i];
    }
    io.KeyShift = m_shift;
    io.MousePos = m_mouse;
    for (size_t i = 0; i < m_buttons.size(); ++i) io.MouseDown[i] = m_buttons[i];
    // The wheel is added to io and then zeroed here, so one scroll counts in one frame only.
    io.MouseWheel += m_wheel.y;
    io.MouseWheelH += m_wheel.x;
    m_wheel = ImVec2(0, 0);
    for (size_t i = 0; i < kNavInputOf.size(); ++i) io.NavInputs[kNavInputOf[i]] = m_gamepad[i] ? 1.0f : 0.0f;
    // Enter activates the focused item as Space does; 1.86 itself maps Enter only to text input.
    if (m_keys[static_cast<size_t>(Key::Enter)]) io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
}

void InputEvents::Clear(ImGuiIO& io) {
    *this = InputEvents{};
    std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
    std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
    std::fill(std::begin(io.NavInputs), std::end(io.NavInputs), 0.0f);
    io.KeyShift = io.KeyCtrl = io.KeyAlt = io.KeySuper = false;
    io.MouseWheel = io.MouseWheelH = 0.0f;
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    io.ClearInputCharacters();
}

void PushFontSized(ImFont* font, float size) {
    if (!font) font = ImGui::GetFont();
    sizedFonts().emplace_back(font, size);
    useFontAt(font, size, true);
}

void PopFontSized() {
    ImGui::PopFont();
    auto& stack = sizedFonts();
    if (!stack.empty()) stack.pop_back();
    // PopFont sets the font below at its unscaled size, so its own size is applied again. It is
    // set without a push, as it is already on ImGui's stack.
    if (!stack.empty()) useFontAt(stack.back().first, stack.back().second, false);
}

}  // namespace imgui_compat
