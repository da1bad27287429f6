/*
 * Builds the ImGui pause menu for one frame at a time and reports which button the player chose.
 * mqgsPresentPauseMenu gathers settings, state and input in a context, then on the GS thread feeds
 * the input to ImGui, publishes the context to the overlay, redraws the last frame and withdraws
 * the context. mqgsDrawPauseMenu turns such a context into a window whose body is the quit
 * question, the key prompt or the settings tabs. Widgets edit the settings as they are drawn,
 * while buttons set the action that is returned. mqgsDismissPauseMenu afterwards undoes the input
 * flags that were set in ImGui.
 */
#include "ext/mqgs/layer/MqgsPauseMenu.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/EnvOptions.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/layer/MqgsCapture.h"
#include "ext/mqgs/layer/MqgsLayerState.h"
#include "ext/mqgs/layer/MqgsOverlay.h"
#include "moltra/GS/GS.h"
#include "platform/imgui/ImGuiCompat.h"

namespace {

// Lengths for a menu scale of 1; each use multiplies them by the scale from mqgsPauseMenuScale.
constexpr float kItemWidth = 216.0f;
constexpr float kButtonHeight = 33.0f;
constexpr float kBottomRowHeight = 69.0f;

// The settings store the index into this list, so the order is part of the stored meaning. "Custom
// PNG" has to stay last: mqgsDrawCrosshairOptions hides it by passing a count of 4 instead of 5.
constexpr const char* kCrosshairStyles[] = {"Standard", "Blue Circle", "Red Square", "High Contrast", "Custom PNG"};
constexpr const char* kResolutions[] = {"Original", "720p", "1080p", "4K"};
constexpr const char* kPlayerModes[] = {"Automatic", "Mouse + Controller", "Two Light Guns (Raw Input)",
                                        "Single Player (Player 2 Off)"};
// Values and labels pair up by index, so an entry added to one list needs its partner at the same
// place in the other. The setting holds the value (8), not the index (3).
constexpr std::array<int32_t, 5> kAnisotropyValues{0, 2, 4, 8, 16};
constexpr const char* kAnisotropyLabels[] = {"Off", "2x", "4x", "8x", "16x"};
// The nonzero values are the same two that dimBorderSwitch accepts.
constexpr std::array<int32_t, 3> kBorderValues{0, 100, 150};
constexpr const char* kBorderLabels[] = {"Off", "Normal", "Thick"};

ImU32 rgb(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    return IM_COL32(r, g, b, a);
}

// Gives an empty string for an action outside the table or an entry without a label, so callers
// can pass the result straight to a "%s" format.
const char* bindingLabel(const MqgsMenuTables& tables, int32_t action) {
    if (action < 0 || static_cast<size_t>(action) >= tables.playerOneBindings.size()) return "";
    const char* label = tables.playerOneBindings[static_cast<size_t>(action)].label;
    return label ? label : "";
}

const char* padButtonName(const MqgsMenuTables& tables, int32_t button) {
    if (button < 0 || static_cast<size_t>(button) >= tables.padButtonNames.size()) return "";
    const char* name = tables.padButtonNames[static_cast<size_t>(button)];
    return name ? name : "";
}

// The six actions are also the bounds of the loops in mqgsStepBinding and mqgsDrawControlsPage;
// the three have to change together.
bool isBindingAction(int32_t action) {
    return action >= 0 && action < 6;
}

// Ends key capture on success and on Esc alike. It also closes the quit question, so the next
// frame shows the settings tabs.
void endBinding(MqgsPauseMenuState& state) {
    state.bindingAction = kMqgsNoAction;
    state.conflictAction = kMqgsNoAction;
    state.keyNotBindable = false;
    state.quitConfirmOpen = false;
}

// ZOR7_SINDEN_BORDER as the dim rectangle reads it, once per process: only 100 and 150 count.
int32_t dimBorderSwitch() {
    static const int32_t border = [] {
        const char* v = processEnvironment("ZOR7_SINDEN_BORDER");
        // atoi gives 0 for text that is not a number, which ends up as no border, the same as an
        // unset variable.
        const int32_t n = v ? std::atoi(v) : 0;
        return n == 100 || n == 150 ? n : 0;
    }();
    return border;
}

// Sets the sizes for scale 1 first and multiplies them last, so a padding of 26 by 19 becomes 52
// by 38 at scale 2. ScaleAllSizes also multiplies sizes not set here, so the function must start
// from an unscaled style each frame; mqgsDrawPauseMenu restores the saved one for that reason.
void applyMenuStyle(float m) {
    ImGuiStyle& s = ImGui::GetStyle();
    s.WindowPadding = ImVec2(26, 19);
    s.WindowRounding = 12;
    s.WindowBorderSize = 1;
    s.FramePadding = ImVec2(8, 4);
    s.FrameRounding = 5;
    s.ItemSpacing = ImVec2(12, 6);
    s.ScaleAllSizes(m);
    ImVec4* c = s.Colors;
    c[ImGuiCol_WindowBg] = ImVec4(0.074f, 0.046f, 0.066f, 0.84f);
    c[ImGuiCol_PopupBg] = ImVec4(0.11f, 0.07f, 0.10f, 0.98f);
    c[ImGuiCol_Border] = ImVec4(0.45f, 0.29f, 0.32f, 1);
    c[ImGuiCol_FrameBg] = ImVec4(0.18f, 0.14f, 0.19f, 1);
    c[ImGuiCol_FrameBgHovered] = ImVec4(0.32f, 0.18f, 0.24f, 1);
    c[ImGuiCol_FrameBgActive] = ImVec4(0.44f, 0.20f, 0.27f, 1);
    c[ImGuiCol_CheckMark] = c[ImGuiCol_SliderGrab] = c[imgui_compat::kColNavCursor] = ImVec4(0.92f, 0.53f, 0.57f, 1);
    c[ImGuiCol_SliderGrabActive] = ImVec4(1, 0.73f, 0.75f, 1);
    c[ImGuiCol_Button] = ImVec4(0.49f, 0.18f, 0.27f, 1);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.62f, 0.26f, 0.37f, 1);
    c[ImGuiCol_ButtonActive] = ImVec4(0.72f, 0.30f, 0.42f, 1);
    c[ImGuiCol_Tab] = ImVec4(0.18f, 0.10f, 0.15f, 1);
    c[ImGuiCol_TabHovered] = ImVec4(0.58f, 0.25f, 0.33f, 1);
    c[imgui_compat::kColTabSelected] = ImVec4(0.45f, 0.18f, 0.26f, 1);
}

// Reads the rectangle of the item submitted last, so it must directly follow the button it
// measures.
void storeCentre(float* x, float* y) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    *x = (a.x + b.x) * 0.5f;
    *y = (a.y + b.y) * 0.5f;
}

// Item callback for the CRT combo; `data` must point to the menu tables. A missing label function
// or a null label gives a blank entry, and returning true keeps that entry selectable.
bool crtLabel(void* data, int index, const char** out) {
    const auto* tables = static_cast<const MqgsMenuTables*>(data);
    const char* label = tables->crtPresetLabel ? tables->crtPresetLabel(nullptr, index) : nullptr;
    *out = label ? label : "";
    return true;
}

// A combo over a list of values; a stored value outside the list selects `fallback` (-1: no entry).
template <size_t N>
void valueCombo(const char* label, int32_t& value, const std::array<int32_t, N>& values, const char* const* labels,
                int fallback) {
    // The stored value is written only when the player picks an entry, so a value outside the list
    // survives being displayed. With fallback -1 the preview is blank and no entry is marked.
    int current = fallback;
    for (size_t i = 0; i < N; ++i)
        if (values[i] == value) current = static_cast<int>(i);
    if (!ImGui::BeginCombo(label, current >= 0 ? labels[current] : "")) return;
    for (size_t i = 0; i < N; ++i)
        if (ImGui::Selectable(labels[i], static_cast<int>(i) == current)) value = values[i];
    ImGui::EndCombo();
}

void drawAudioTab(MqgsPauseMenuContext& c, float m) {
    MqgsPauseSettings& s = c.settings;
    // Filled by the slider with the knob's x, the x at 60% of its travel, and the y of its centre.
    // With a maximum of 400, the 60% point stands for a volume of 240.
    float knob[3];
    mqgsDrawVolumeSlider("Master volume", s.masterVolume, 400, m, knob);
    if (c.capture) {
        c.capture->volumeKnobX = knob[0];
        c.capture->volumeSixtyX = knob[1];
        c.capture->volumeY = knob[2];
    }
    mqgsDrawVolumeSlider("Music", s.musicVolume, 100, m, nullptr);
    mqgsDrawVolumeSlider("Voices", s.voiceVolume, 100, m, nullptr);
    mqgsDrawVolumeSlider("Sound effects", s.effectsVolume, 100, m, nullptr);
}

void drawDisplayTab(MqgsPauseMenuContext& c, float m) {
    MqgsPauseSettings& s = c.settings;
    ImGui::PushItemWidth(kItemWidth * m);
    ImGui::Combo("Resolution", &s.resolutionIndex, kResolutions, IM_ARRAYSIZE(kResolutions));
    ImGui::TextDisabled("Resolution takes effect when you resume.");
    ImGui::Spacing();
    // The combo takes its user data as a plain void pointer, hence the cast; crtLabel turns it
    // back into a const pointer and only reads from it.
    ImGui::Combo("CRT preset", &s.crtPreset, crtLabel, const_cast<MqgsMenuTables*>(&c.tables), 4);
    // An unlisted filtering value shows as blank, while an unlisted border value in the next combo
    // shows as "Off".
    valueCombo("Anisotropic filtering", s.anisotropicFiltering, kAnisotropyValues, kAnisotropyLabels, -1);
    valueCombo("Light gun border", s.lightGunBorder, kBorderValues, kBorderLabels, 0);
    ImGui::PopItemWidth();
    ImGui::Checkbox("FXAA", &s.fxaa);
    // The offset counts from the window's left edge, so the padding is added to reach the right
    // edge of the combos above: 216 + 26 = 242 at scale 1.
    ImGui::SameLine(kItemWidth * m + ImGui::GetStyle().WindowPadding.x);
    ImGui::Checkbox("Show FPS", &s.showFps);
    ImGui::Checkbox("VSync", &s.vsync);
}

void drawCalibrationTab(MqgsPauseSettings& s, float m) {
    ImGui::TextWrapped("Adjust where Player 1\u2019s mouse shots land relative to the crosshair.");
    ImGui::TextWrapped("Positive values move shots right or down. Offsets scale with the game image.");
    ImGui::Spacing();
    ImGui::PushItemWidth(kItemWidth * m);
    ImGui::SliderInt("Horizontal offset", &s.mouseAimOffsetX, -64, 64, "%d px", ImGuiSliderFlags_AlwaysClamp);
    ImGui::SliderInt("Vertical offset", &s.mouseAimOffsetY, -64, 64, "%d px", ImGuiSliderFlags_AlwaysClamp);
    ImGui::PopItemWidth();
    // The slider flag limits only what the player enters. This clamp also corrects a value that
    // arrived out of range: a stored 90 becomes 64 once this tab is drawn.
    s.mouseAimOffsetX = std::clamp(s.mouseAimOffsetX, -64, 64);
    s.mouseAimOffsetY = std::clamp(s.mouseAimOffsetY, -64, 64);
    if (ImGui::Button("Reset calibration")) s.mouseAimOffsetX = s.mouseAimOffsetY = 0;
}

void drawPlayerTwoTab(MqgsPauseMenuContext& c, float m) {
    MqgsPauseSettings& s = c.settings;
    ImGui::PushItemWidth(kItemWidth * m);
    mqgsDrawCrosshairOptions(s, 1);
    ImGui::Spacing();
    // Stops at the shorter of the table and the settings array, so neither is read past its end.
    for (size_t row = 0; row < c.tables.playerTwoPad.size() && row < s.p2Buttons.size(); ++row) {
        const MqgsPadRow& pad = c.tables.playerTwoPad[row];
        const int32_t chosen = s.p2Buttons[row];
        // Zero means the row keeps its default, shown with the table's own text; only positive
        // numbers are looked up as button names.
        const char* preview = chosen > 0 ? padButtonName(c.tables, chosen) : pad.defaultText;
        // The row number goes into the ImGui ID, which keeps the combos apart even if two rows
        // carry the same label.
        ImGui::PushID(static_cast<int>(row));
        if (ImGui::BeginCombo(pad.label, preview)) {
            if (ImGui::Selectable(pad.defaultText, chosen == 0)) mqgsAssignPlayerTwoButton(s, static_cast<int>(row), 0);
            // Starts at 1 because 0 is the default entry above. The choice goes through
            // mqgsAssignPlayerTwoButton so that a button taken from another row is released there.
            for (int32_t button = 1; button < 18; ++button)
                if (ImGui::Selectable(padButtonName(c.tables, button), chosen == button))
                    mqgsAssignPlayerTwoButton(s, static_cast<int>(row), button);
            ImGui::EndCombo();
        }
        ImGui::PopID();
    }
    ImGui::PopItemWidth();
    // Index 2 is "Two Light Guns (Raw Input)" in kPlayerModes.
    if (s.playerMode == 2)
        ImGui::TextWrapped(
            "Light guns use the trigger to shoot and the right mouse button to reload. Press 2 to join.");
}

// In ImGui a tab bar or tab item may be ended only if its begin call returned true, so each end
// call sits inside its own condition. Only the selected tab's contents are submitted in a frame.
void drawSettingsTabs(MqgsPauseMenuContext& c, float m) {
    if (!ImGui::BeginTabBar("Pause settings")) return;
    if (ImGui::BeginTabItem("Audio")) {
        drawAudioTab(c, m);
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("Display")) {
        drawDisplayTab(c, m);
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("Controls")) {
        if (ImGui::BeginTabBar("Control settings")) {
            if (ImGui::BeginTabItem("Player 1")) {
                mqgsDrawControlsPage(c, kItemWidth * m);
                ImGui::EndTabItem();
            }
            if (ImGui::BeginTabItem("Mouse Calibration")) {
                drawCalibrationTab(c.settings, m);
                ImGui::EndTabItem();
            }
            ImGui::EndTabBar();
        }
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("Player 2")) {
        drawPlayerTwoTab(c, m);
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

void drawBindingPrompt(MqgsPauseMenuContext& c) {
    ImGui::Text("Bind %s", bindingLabel(c.tables, c.state.bindingAction));
    ImGui::TextWrapped("Press a key or mouse button. Esc cancels.");
    const std::string hint = mqgsBindingHint(c);
    // The text is passed as an argument, not as the format, so a percent sign in a label cannot be
    // read as a conversion.
    if (!hint.empty()) ImGui::TextWrapped("%s", hint.c_str());
}

void drawBottomRow(MqgsPauseMenuContext& c, float m) {
    MqgsPauseMenuState& st = c.state;
    // No buttons while a key is being captured: a mouse click is a valid binding and must not
    // press Resume or Quit as well.
    if (isBindingAction(st.bindingAction)) return;
    const float height = kButtonHeight * m;
    MqgsPauseCapture* capture = c.capture;
    if (st.quitConfirmOpen) {
        if (ImGui::Button("Cancel", ImVec2(145 * m, height))) st.quitConfirmOpen = false;
        ImGui::SameLine();
        // The part after ## is not displayed but counts towards the ID, so ImGui does not confuse
        // this button with the "Quit Game" button that opened the question.
        if (ImGui::Button("Quit Game##confirm", ImVec2(145 * m, height))) c.action = MqgsPauseAction::Quit;
        // Uses the same fields as the ordinary Quit button below, so a capture holds the position
        // of whichever one was drawn in that frame.
        if (capture) storeCentre(&capture->quitX, &capture->quitY);
        return;
    }
    if (ImGui::Button("Resume Game", ImVec2(155 * m, height))) c.action = MqgsPauseAction::Resume;
    if (capture) storeCentre(&capture->resumeX, &capture->resumeY);
    if (st.practiceChapter != 0) {
        ImGui::SameLine();
        if (ImGui::Button("Retry", ImVec2(84 * m, height))) c.action = MqgsPauseAction::PracticeRetry;
        if (capture) storeCentre(&capture->retryX, &capture->retryY);
    }
    ImGui::SameLine();
    // Only opens the question; the Quit action comes from the confirm button, which is drawn from
    // the next frame on.
    if (ImGui::Button("Quit Game", ImVec2(126 * m, height))) st.quitConfirmOpen = true;
    if (capture) storeCentre(&capture->quitX, &capture->quitY);
    if (st.practiceChapter == 0) {
        ImGui::SameLine();
        // Moves the text down by half the height it lacks against the buttons. At scale 1, a 16
        // pixel line beside a 33 pixel button drops by 8.5.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (height - ImGui::GetTextLineHeight()) * 0.5f);
        ImGui::TextDisabled("Esc  Resume");
    }
}

}  // namespace

// The tighter side decides the scale: 1920x1080 gives min(2.0, 3.49) = 2.0, and 640x480 gives
// min(0.89, 1.16) = 0.89. The limits keep the menu between 0.55 and 3.2 on extreme sizes.
float mqgsPauseMenuScale(float width, float height) {
    return std::clamp(std::min(height / 540.0f, width / 550.0f), 0.55f, 3.2f);
}

// Leaves 6 pixels free on each side of the centred window when the display is too small. 1920x1080
// gives 920x898; at 200x150 the scale stops at 0.55 and the size is cut to 188x138.
ImVec2 mqgsPauseMenuSize(float width, float height) {
    const float m = mqgsPauseMenuScale(width, height);
    return ImVec2(std::min(width - 12, 460 * m), std::min(height - 12, 449 * m));
}

// Finds the largest centred rectangle of the picture's shape inside the border and its gap. For
// 1920x1080, border 100 and unit 16: bar 22, gap 32, inset 54, k = min(113, 108) = 108, so the
// picture is 1728x972 and the result is {96, 54, 1824, 1026}.
MqgsRectI mqgsPauseDimRect(int32_t width, int32_t height, int32_t border, uint32_t widthUnit) {
    // Without a border, on a tiny display or with no known shape, the whole display is dimmed. The
    // zero check on the unit also protects the division below.
    if (border == 0 || width <= 31 || height <= 31 || widthUnit == 0) return {0, 0, width, height};
    const int32_t shorter = std::min(width, height);
    // The border is in hundredths of 2% of the shorter side, and adding half the divisor rounds to
    // nearest: 100 gives 2%, 150 gives 3%.
    const int32_t bar = std::max(1, (border * shorter * 2 + 5000) / 10000);
    const int32_t gap = std::max(1, (shorter * 3 + 50) / 100);
    const int32_t inset = bar + gap;
    const auto unit = static_cast<int32_t>(widthUnit);
    // A unit of 4 means 4:3; any other unit is taken as a width to 9 lines, such as 16:9.
    const int32_t heightUnit = unit == 4 ? 3 : 9;
    // Whole multiples of the units keep the shape exact. If the insets leave no room, k is 0 and
    // the rectangle is empty.
    const int32_t k = std::max(0, std::min((width - 2 * inset) / unit, (height - 2 * inset) / heightUnit));
    const int32_t w = unit * k, h = heightUnit * k;
    const int32_t left = (width - w) / 2, top = (height - h) / 2;
    return {left, top, left + w, top + h};
}

// Negative codes are mouse buttons, and digits and capital letters are their own character codes.
// The "Unassigned" result also decides what mqgsKeyIsBindable accepts, so giving a code a name
// here makes it bindable.
std::string mqgsKeyDisplayName(int32_t code) {
    struct Name {
        int32_t code;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {-1, "Left mouse button"},
        {-2, "Right mouse button"},
        {-3, "Middle mouse button"},
        {32, "Space"},
        {257, "Enter"},
        {258, "Tab"},
        {259, "Backspace"},
        {260, "Insert"},
        {261, "Delete"},
        {262, "Right arrow"},
        {263, "Left arrow"},
        {264, "Down arrow"},
        {265, "Up arrow"},
        {266, "Page Up"},
        {267, "Page Down"},
        {268, "Home"},
        {269, "End"},
        {340, "Left Shift"},
        {341, "Left Ctrl"},
        {342, "Left Alt"},
        {344, "Right Shift"},
        {345, "Right Ctrl"},
        {346, "Right Alt"},
    };
    if ((code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z')) return std::string(1, static_cast<char>(code));
    // Code 290 is F1 and 301 is F12.
    if (code >= 290 && code <= 301) return fmt::format("F{}", code - 289);
    for (const Name& n : kNames)
        if (n.code == code) return n.name;
    return "Unassigned";
}

bool mqgsKeyIsBindable(int32_t code) {
    return mqgsKeyDisplayName(code) != "Unassigned";
}

// Takes at most one key per frame. A refused key leaves the capture running with a hint: if action
// 2 already holds R, pressing R for action 0 sets conflictAction to 2 and changes no binding.
void mqgsStepBinding(MqgsPauseMenuContext& c) {
    MqgsPauseMenuState& st = c.state;
    if (!isBindingAction(st.bindingAction)) return;
    // Tested before the key, so a frame with Esc cancels whatever else was pressed.
    if (c.input.escPressed) {
        endBinding(st);
        return;
    }
    const int32_t key = c.input.pressedKey;
    // Zero means no key this frame; returning here keeps the hint about the last refused key on
    // screen.
    if (key == 0) return;
    // Both refusal reasons are worked out afresh for each key, so the hint describes the latest
    // press.
    st.keyNotBindable = !mqgsKeyIsBindable(key);
    st.conflictAction = kMqgsNoAction;
    // The action being bound is skipped, so pressing the key it already has is accepted and simply
    // ends the capture.
    for (int32_t i = 0; i < 6; ++i)
        if (i != st.bindingAction && c.settings.p1Bindings[static_cast<size_t>(i)] == key) {
            st.conflictAction = i;
            break;
        }
    if (!st.keyNotBindable && st.conflictAction == kMqgsNoAction) {
        c.settings.p1Bindings[static_cast<size_t>(st.bindingAction)] = key;
        endBinding(st);
    }
}

std::string mqgsBindingHint(const MqgsPauseMenuContext& c) {
    // A conflict takes precedence when a key is both taken and not bindable. An empty result means
    // there is nothing to show.
    if (isBindingAction(c.state.conflictAction))
        return fmt::format("Already assigned to {}.", bindingLabel(c.tables, c.state.conflictAction));
    if (c.state.keyNotBindable) return "Choose a letter, number, function key, navigation key or mouse button.";
    return {};
}

// Keeps each nonzero button on one row at most by clearing it everywhere before writing it. With
// rows {5, 0, 7}, giving 7 to row 0 leaves {7, 0, 0}. Zero, the default, may repeat, and a row out
// of range changes nothing.
void mqgsAssignPlayerTwoButton(MqgsPauseSettings& settings, int row, int32_t button) {
    if (row < 0 || static_cast<size_t>(row) >= settings.p2Buttons.size()) return;
    if (button != 0)
        for (int32_t& b : settings.p2Buttons)
            if (b == button) b = 0;
    settings.p2Buttons[static_cast<size_t>(row)] = button;
}

void mqgsFeedPauseInput(const MqgsPauseInput& in, imgui_compat::InputEvents& events, ImGuiIO& io) {
    using imgui_compat::Gamepad;
    using imgui_compat::Key;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // The position goes in before the button, so a click counts at the place the pointer has now.
    events.AddMousePosEvent(in.mouseX, in.mouseY);
    events.AddMouseButtonEvent(0, in.leftButton);
    if (in.wheel != 0.0f) events.AddMouseWheelEvent(0.0f, in.wheel);
    // This order must match the first seven entries of the input's key array, which are read by
    // the same index.
    constexpr Key kKeys[] = {Key::Tab,       Key::LeftArrow, Key::RightArrow, Key::UpArrow,
                             Key::DownArrow, Key::Enter,     Key::Space};
    for (size_t i = 0; i < std::size(kKeys); ++i) events.AddKeyEvent(kKeys[i], in.keys[i] != 0);
    events.AddShiftEvent(in.keys[kMqgsKeyShift] != 0);
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    // Set only while a pad is present, and not cleared here; mqgsDismissPauseMenu removes it
    // together with the navigation flags.
    if (in.gamepadPresent) io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    constexpr Gamepad kPad[] = {Gamepad::DpadLeft, Gamepad::DpadRight, Gamepad::DpadUp, Gamepad::DpadDown,
                                Gamepad::FaceDown, Gamepad::FaceRight, Gamepad::L1,     Gamepad::R1};
    // Reads eight consecutive entries starting at kMqgsPadDpadLeft, so those must follow the order
    // of kPad.
    for (size_t i = 0; i < std::size(kPad); ++i) events.AddGamepadEvent(kPad[i], in.keys[kMqgsPadDpadLeft + i] != 0);
    if (in.takeFocus) ImGui::SetNextWindowFocus();
}

// An ordinary ImGui slider made transparent handles mouse, keyboard and pad, and the visible track
// and knob are painted over its rectangle. `knob` may be null; otherwise it must have room for
// three floats.
void mqgsDrawVolumeSlider(const char* label, int32_t& value, int32_t maximum, float m, float* knob) {
    // The hidden slider has the same name in every call, so the label is needed to give each one
    // its own ID.
    ImGui::PushID(label);
    ImGui::TextUnformatted(label);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%d%%", value);
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - ImGui::CalcTextSize(percent).x);
    ImGui::TextColored(ImColor(242, 187, 200), "%s", percent);

    constexpr ImGuiCol kClear[] = {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive,
                                   ImGuiCol_SliderGrab, ImGuiCol_SliderGrabActive};
    for (ImGuiCol col : kClear) ImGui::PushStyleColor(col, ImVec4(0, 0, 0, 0));
    // Equals the width of the painted knob, twice 13.5 times the scale, so the invisible grab
    // matches what the player sees.
    ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 27 * m);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 3 * m));
    ImGui::SetNextItemWidth(-FLT_MIN);
    // The empty format hides ImGui's own number, and NoInput turns off typing a value into the
    // slider.
    ImGui::SliderInt("##volume", &value, 0, maximum, "", ImGuiSliderFlags_NoInput);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(static_cast<int>(std::size(kClear)));

    // Asks about the last submitted item, so it has to come before any other widget.
    const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const float cy = (a.y + b.y) * 0.5f;
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    const ImVec2 trackMin(a.x + 2, cy - 2 * m), trackMax(b.x - 2, cy + 2 * m);
    dl.AddRectFilled(trackMin, trackMax, rgb(48, 33, 48), m);
    dl.AddRect(trackMin, trackMax, rgb(104, 64, 74), m);

    // The travel is shortened by half a knob plus 2 pixels at each end, keeping the knob inside
    // the frame. For a slider from x 0 to 400 at scale 1 it runs from 15.5 to 384.5, and 200 of
    // 400 puts the knob at 200.
    const float start = a.x + 13.5f * m + 2, end = b.x - 13.5f * m - 2;
    const float fraction =
        maximum > 0 ? std::clamp(static_cast<float>(value) / static_cast<float>(maximum), 0.f, 1.f) : 0.0f;
    const float kx = start + (end - start) * fraction;
    const float hw = 13.5f * m, hh = 7.0f * m;
    // Painted first and one scaled pixel lower, so the knob drawn next leaves only a shadow edge
    // showing.
    dl.AddRectFilled(ImVec2(kx - hw, cy - hh + m), ImVec2(kx + hw, cy + hh + m), rgb(14, 9, 16), 2 * m);
    dl.AddRectFilled(ImVec2(kx - hw, cy - hh), ImVec2(kx + hw, cy + hh), hot ? rgb(212, 139, 157) : rgb(189, 114, 135),
                     2 * m);
    const ImU32 highlight = hot ? rgb(255, 209, 216) : rgb(231, 169, 181);
    dl.AddLine(ImVec2(kx - hw + 2 * m, cy - hh + m), ImVec2(kx + hw - 2 * m, cy - hh + m), highlight, m);
    dl.AddLine(ImVec2(kx - hw + 2 * m, cy + hh - m), ImVec2(kx + hw - 2 * m, cy + hh - m), rgb(91, 46, 62), m);
    for (const float dx : {-4 * m, 0.0f, 4 * m}) {
        dl.AddLine(ImVec2(kx + dx, cy - 3 * m), ImVec2(kx + dx, cy + 3 * m), rgb(94, 48, 64), m);
        dl.AddLine(ImVec2(kx + dx + m, cy - 3 * m), ImVec2(kx + dx + m, cy + 3 * m), highlight, m);
    }
    if (knob) {
        knob[0] = kx;
        // Depends only on the track, not on the current value.
        knob[1] = start + (end - start) * 0.6f;
        knob[2] = cy;
    }
    ImGui::PopID();
}

// Player 0 selects the first player's settings; any other number selects the second's.
void mqgsDrawCrosshairOptions(MqgsPauseSettings& settings, int player) {
    int32_t& style = player == 0 ? settings.p1Sight : settings.p2Sight;
    int32_t& size = player == 0 ? settings.p1SightSize : settings.p2SightSize;
    int32_t& thickness = player == 0 ? settings.p1SightThickness : settings.p2SightThickness;
    const bool custom = mqgsOverlay().hasCustomCrosshair(player);
    // Without a custom image, the stored choice itself is changed to "High Contrast", so it stays
    // that way even if an image is available later.
    if (style == 4 && !custom) style = 3;
    ImGui::PushID(player);
    ImGui::Combo("Crosshair", &style, kCrosshairStyles, custom ? 5 : 4);
    ImGui::SliderInt("Size", &size, 50, 250, "%d%%");
    // Thickness is greyed out for the custom image; its value is kept.
    ImGui::BeginDisabled(style == 4);
    ImGui::SliderInt("Thickness", &thickness, 50, 300, "%d%%");
    ImGui::EndDisabled();
    ImGui::PopID();
}

void mqgsDrawControlsPage(MqgsPauseMenuContext& c, float itemWidth) {
    MqgsPauseSettings& s = c.settings;
    ImGui::PushItemWidth(itemWidth);
    mqgsDrawCrosshairOptions(s, 0);
    ImGui::Combo("Player input", &s.playerMode, kPlayerModes, IM_ARRAYSIZE(kPlayerModes));
    ImGui::PopItemWidth();
    ImGui::Spacing();
    for (int32_t i = 0; i < 6; ++i) {
        const std::string label =
            fmt::format("{}###binding{}", mqgsKeyDisplayName(s.p1Bindings[static_cast<size_t>(i)]), i);
        if (ImGui::Button(label.c_str(), ImVec2(itemWidth, 0))) {
            // Starts the capture; from the next frame mqgsDrawPauseMenu shows the prompt instead
            // of the tabs. Clearing the two refusal marks drops any hint left from before.
            c.state.bindingAction = i;
            c.state.conflictAction = kMqgsNoAction;
            c.state.keyNotBindable = false;
        }
        ImGui::SameLine();
        ImGui::TextUnformatted(bindingLabel(c.tables, i));
    }
    ImGui::Spacing();
    ImGui::TextDisabled("Controller  Stick aim  RT shoot  LT reload");
    ImGui::TextDisabled("Start join  Back coin  Y pause");
}

void mqgsDrawPauseMenu(MqgsPauseMenuContext& c) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float w = display.x, h = display.y;
    // Written as negated comparisons so that a NaN size is rejected along with zero and negative
    // ones.
    if (!(w > 0) || !(h > 0)) return;
    const float m = mqgsPauseMenuScale(w, h);
    // A full copy of the style, put back at the end. Without it the scaling in applyMenuStyle
    // would multiply up frame after frame and the menu's colours would leak into other windows.
    const ImGuiStyle saved = ImGui::GetStyle();
    applyMenuStyle(m);

    const MqgsRectI dim = mqgsPauseDimRect(static_cast<int32_t>(w), static_cast<int32_t>(h), dimBorderSwitch(),
                                           GetBorderPictureWidthUnit());
    // The background list is painted behind all ImGui windows, so the menu itself is not dimmed.
    // Alpha 77 of 255 darkens the picture by about 30%.
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(static_cast<float>(dim.left), static_cast<float>(dim.top)),
                                                  ImVec2(static_cast<float>(dim.right), static_cast<float>(dim.bottom)),
                                                  rgb(10, 8, 13, 77));

    MqgsOverlay& overlay = mqgsOverlay();
    ImGui::SetNextWindowPos(ImVec2(w * 0.5f, h * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(mqgsPauseMenuSize(w, h), ImGuiCond_Always);
    imgui_compat::PushFontSized(overlay.regularFont(), 16 * m);
    ImGui::Begin("Paused##zor7", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings);

    imgui_compat::PushFontSized(overlay.titleFont(), 30 * m);
    if (c.state.practiceChapter != 0)
        ImGui::Text("Chapter %u Practice", c.state.practiceChapter);
    else
        ImGui::TextUnformatted("Paused");
    imgui_compat::PopFontSized();
    ImGui::Spacing();

    MqgsPauseMenuState& st = c.state;
    // The quit question comes first, then key capture, then the tabs; exactly one of them fills
    // the body.
    if (st.quitConfirmOpen) {
        ImGui::TextUnformatted("Quit to desktop?");
        ImGui::TextWrapped("The current game will end. Your settings will be saved.");
        if (c.input.escPressed) st.quitConfirmOpen = false;
    } else if (isBindingAction(st.bindingAction)) {
        mqgsStepBinding(c);
        // Checked again because the step above may just have ended the capture. In that case the
        // body stays empty for this frame and the tabs return with the next.
        if (isBindingAction(st.bindingAction)) drawBindingPrompt(c);
    } else {
        drawSettingsTabs(c, m);
    }

    // Pins the row 69 scaled pixels above the window's bottom, 138 at scale 2, unless the content
    // already reaches further down; then the row follows the content instead of covering it.
    ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), ImGui::GetWindowHeight() - kBottomRowHeight * m));
    ImGui::Separator();
    drawBottomRow(c, m);

    // ImGui requires this call whatever Begin returned, and the font pushed before Begin is popped
    // after it.
    ImGui::End();
    imgui_compat::PopFontSized();
    ImGui::GetStyle() = saved;
}

void mqgsCapturePauseFrame(MqgsPauseCapture& capture, const uint8_t* pixels, int32_t width, int32_t height) {
    capture.width = width;
    capture.height = height;
    // Copies four bytes per pixel, so `pixels` must hold width * height * 4 bytes with no padding
    // between rows. Widening before multiplying keeps the size from overflowing 32 bits.
    capture.pixels.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
}

MqgsPauseAction mqgsPresentPauseMenu(MqgsPauseSettings& settings, MqgsPauseMenuState& state,
                                     const MqgsPauseInput& input, MqgsPauseCapture* capture) {
    if (!mqgsIsOpen()) return MqgsPauseAction::None;
    MqgsPauseMenuContext context{settings, state, input, capture, mqgsLayerState().menuTables};
    // The task refers to a local variable and the action is read right after the call, so this
    // relies on the task having finished when the call returns.
    mqgsRunOnGsThread([&context] {
        MqgsOverlay& overlay = mqgsOverlay();
        // Without an ImGui context nothing is drawn and the action keeps its initial value.
        if (!overlay.hasContext()) return;
        overlay.makeCurrent();
        // Fed before the redraw so that the menu drawn in this frame already reacts to it.
        mqgsFeedPauseInput(context.input, overlay.input(), ImGui::GetIO());
        overlay.publishPauseMenu(&context);
        MqgsPauseCapture* target = context.capture;
        // The hook is installed only when a capture is wanted, and removed below only if
        // installing it succeeded. It must be in place before the redraw whose pixels it copies.
        const bool hooked = target && mqgsInstallPresentHook([target](const uint8_t* p, int32_t w, int32_t h) {
                                mqgsCapturePauseFrame(*target, p, w, h);
                            });
        GSRedrawLastFrame();
        if (hooked) mqgsRemovePresentHook();
        // The published pointer refers to the caller's stack, so it has to be withdrawn before
        // this task ends.
        overlay.publishPauseMenu(nullptr);
    });
    return context.action;
}

void mqgsDismissPauseMenu() {
    if (!mqgsIsOpen()) return;
    mqgsRunOnGsThread([] {
        MqgsOverlay& overlay = mqgsOverlay();
        if (!overlay.hasContext()) return;
        overlay.makeCurrent();
        ImGuiIO& io = ImGui::GetIO();
        // Clears the input fed for the menu, so a key still held when the menu closes does not
        // carry over.
        overlay.input().Clear(io);
        // Reverses the flags that mqgsFeedPauseInput sets, so keyboard and pad stop steering ImGui
        // windows once the menu is gone.
        io.ConfigFlags &= ~(ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad);
        io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
    });
}
