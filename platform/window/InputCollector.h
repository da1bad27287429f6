#pragma once
// Gathers device events between two polls and turns them into the next InputSnapshot. Both window
// backends feed one: GLFW from its callbacks, the null backend from the test's script. Main thread.

#include <memory>

#include "platform/window/WindowLibrary.h"

namespace platform {

class InputCollector {
public:
    void keyEvent(int key, bool down);
    void mouseButtonEvent(int button, bool down);
    void cursorEvent(float x, float y);
    void scrollEvent(float dy);
    void setGamepad(int pad, const StandardGamepad* state);  // null: disconnected

    // The snapshot of everything seen so far; starts the next poll's events afresh.
    std::shared_ptr<const InputSnapshot> publish();

private:
    std::bitset<kKeyCodeCount> m_keys, m_keysPressed, m_keysReleased;
    std::array<int, InputSnapshot::kKeyQueueCapacity> m_keyQueue{};
    size_t m_keyQueueLength = 0;
    std::bitset<kMouseButtonCount> m_buttons, m_buttonsPressed, m_buttonsReleased;
    Vec2 m_mouse;
    float m_wheel = 0.0f;
    std::array<GamepadState, kMaxGamepads> m_pads{};
    std::array<std::bitset<kGamepadButtonCount>, kMaxGamepads> m_padsAtLastPoll{};
};

}  // namespace platform
