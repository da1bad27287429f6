#pragma once

// The later Dear ImGui calls the host layer's UI makes, on Dear ImGui 1.86:
//  - input as events: each call records a state that ApplyTo, called right before NewFrame, writes into the
//    fields 1.86 reads (io.MousePos, io.MouseDown, io.MouseWheel, io.KeysDown through io.KeyMap, io.KeyShift and
//    io.NavInputs). 1.86 clears the wheel and the navigation inputs at the end of every frame, so they are kept
//    here and written again at each NewFrame until changed. Enter also activates the focused item, as the
//    later versions' keyboard navigation does;
//  - the colour names TabSelected and NavCursor (TabActive and NavHighlight here; TabSelectedOverline has no
//    1.86 colour);
//  - fonts at a size: the atlas holds each font at one fixed size, which is scaled to the size asked for.

#include <array>
#include <vector>

#include <imgui.h>

namespace imgui_compat {

inline constexpr ImGuiCol kColTabSelected = ImGuiCol_TabActive;
inline constexpr ImGuiCol kColNavCursor = ImGuiCol_NavHighlight;

// The keys the events name; each is its own slot of io.KeysDown.
enum class Key : int { Tab, LeftArrow, RightArrow, UpArrow, DownArrow, Enter, Space, Escape, Count };
// The gamepad inputs the events name.
enum class Gamepad : int { DpadLeft, DpadRight, DpadUp, DpadDown, FaceDown, FaceRight, L1, R1, Count };

class InputEvents {
public:
    void AddKeyEvent(Key key, bool down) { m_keys[static_cast<size_t>(key)] = down; }
    void AddShiftEvent(bool down) { m_shift = down; }
    void AddMousePosEvent(float x, float y) { m_mouse = ImVec2(x, y); }
    void AddMouseButtonEvent(int button, bool down);
    void AddMouseWheelEvent(float wheelX, float wheelY);
    void AddGamepadEvent(Gamepad input, bool down) { m_gamepad[static_cast<size_t>(input)] = down; }

    // Writes the recorded states into the current context's io (with its key map); the wheel is used once.
    void ApplyTo(ImGuiIO& io);
    // Drops queued input and releases every key, button and navigation input, here and in io.
    void Clear(ImGuiIO& io);

private:
    std::array<bool, static_cast<size_t>(Key::Count)> m_keys{};
    std::array<bool, static_cast<size_t>(Gamepad::Count)> m_gamepad{};
    std::array<bool, 5> m_buttons{};
    bool m_shift = false;
    ImVec2 m_mouse{-FLT_MAX, -FLT_MAX};
    ImVec2 m_wheel{0, 0};
};

// Pushes a font drawn at `size` pixels (its atlas size scaled); PopFontSized goes back to the font and size
// below it.
void PushFontSized(ImFont* font, float size);
void PopFontSized();

}  // namespace imgui_compat
