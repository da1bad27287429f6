#pragma once
// The pause menu drawn over the frozen game picture while the game is paused: the settings tabs, the Player 1
// binding editor, the quit confirmation and the bottom buttons. It edits the runtime's settings record in place
// and reports what the player chose. GS thread, inside the overlay's frame.

#include <cstdint>
#include <string>

#include <imgui.h>

#include "ext/mqgs/layer/Mqgs.h"

struct MqgsMenuTables;
namespace imgui_compat {
class InputEvents;
}

// One menu frame's records, on the caller's stack for the duration of the redraw.
struct MqgsPauseMenuContext {
    MqgsPauseSettings& settings;
    MqgsPauseMenuState& state;
    const MqgsPauseInput& input;
    MqgsPauseCapture* capture;
    const MqgsMenuTables& tables;
    MqgsPauseAction action = MqgsPauseAction::None;
};

inline constexpr int32_t kMqgsNoAction = 6;  // bindingAction and conflictAction when none

void mqgsDrawPauseMenu(MqgsPauseMenuContext& context);
void mqgsDrawVolumeSlider(const char* label, int32_t& value, int32_t maximum, float scale, float* knob);
void mqgsDrawControlsPage(MqgsPauseMenuContext& context, float itemWidth);
void mqgsDrawCrosshairOptions(MqgsPauseSettings& settings, int player);

// The menu scale of a display: min(H / 540, W / 550) held to 0.55..3.2.
float mqgsPauseMenuScale(float width, float height);
// The menu window's size on a display.
ImVec2 mqgsPauseMenuSize(float width, float height);
// The dimmed part of the display: the picture inside the light-gun border (0, 100 or 150) laid out as the
// device's present does, with the picture width unit of the display aspect; the whole display without a border.
struct MqgsRectI {
    int32_t left, top, right, bottom;
};
MqgsRectI mqgsPauseDimRect(int32_t width, int32_t height, int32_t border, uint32_t widthUnit);

// The name a binding shows for a window-library key code (-1 to -3 the mouse buttons); "Unassigned" for codes
// without a name. A key is bindable exactly when it has a name.
std::string mqgsKeyDisplayName(int32_t code);
bool mqgsKeyIsBindable(int32_t code);

// The binding editor's step for this frame's input: Escape ends it; a bindable key no other action holds is
// bound; otherwise the conflict or the refusal is recorded.
void mqgsStepBinding(MqgsPauseMenuContext& context);
// What the editor shows under its prompt; empty when nothing.
std::string mqgsBindingHint(const MqgsPauseMenuContext& context);
// Gives a Player 2 action a pad button (0 its default), taking the button away from any other action first.
void mqgsAssignPlayerTwoButton(MqgsPauseSettings& settings, int row, int32_t button);
// Feeds one frame's input record to the UI.
void mqgsFeedPauseInput(const MqgsPauseInput& input, imgui_compat::InputEvents& events, ImGuiIO& io);
// The Present-hook callback of a pause frame capture.
void mqgsCapturePauseFrame(MqgsPauseCapture& capture, const uint8_t* pixels, int32_t width, int32_t height);
