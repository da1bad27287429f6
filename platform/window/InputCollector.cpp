/*
 * Event calls update the live key, button, pointer, wheel and pad state, and note key and mouse
 * button edges as they arrive. publish() copies all of it into a new InputSnapshot, works out the
 * gamepad edges against the previous publish, and then clears what belongs to one poll. Held keys
 * and buttons, the pointer position and the pad states carry over into the next snapshot. Snapshot
 * queries check their indices, so a number out of range reads as false or 0.
 */
#include "platform/window/InputCollector.h"

#include <cmath>

namespace platform {
namespace {

// The standard layout's buttons by the game's number; the two triggers come from their axes.
constexpr std::array<std::pair<GamepadButton, StandardButton>, 15> kButtonMap{{
    {GamepadButton::LeftFaceUp, StandardButton::DpadUp},
    {GamepadButton::LeftFaceRight, StandardButton::DpadRight},
    {GamepadButton::LeftFaceDown, StandardButton::DpadDown},
    {GamepadButton::LeftFaceLeft, StandardButton::DpadLeft},
    {GamepadButton::RightFaceUp, StandardButton::Y},
    {GamepadButton::RightFaceRight, StandardButton::B},
    {GamepadButton::RightFaceDown, StandardButton::A},
    {GamepadButton::RightFaceLeft, StandardButton::X},
    {GamepadButton::LeftTrigger1, StandardButton::LeftBumper},
    {GamepadButton::RightTrigger1, StandardButton::RightBumper},
    {GamepadButton::MiddleLeft, StandardButton::Back},
    {GamepadButton::Middle, StandardButton::Guide},
    {GamepadButton::MiddleRight, StandardButton::Start},
    {GamepadButton::LeftThumb, StandardButton::LeftThumb},
    {GamepadButton::RightThumb, StandardButton::RightThumb},
}};

template <size_t N>
bool testBit(const std::bitset<N>& bits, int index) {
    // bitset::test throws for a position outside the set, so the range is checked first. With N =
    // 8, index 7 reads the last bit, while -1 and 8 give false.
    return index >= 0 && static_cast<size_t>(index) < N && bits.test(static_cast<size_t>(index));
}

}  // namespace

GamepadState mapStandardGamepad(const StandardGamepad& pad) {
    GamepadState state;
    state.connected = true;
    for (const auto& [button, standard] : kButtonMap)
        state.buttons.set(static_cast<size_t>(button), pad.buttons[static_cast<size_t>(standard)]);
    for (size_t i = 0; i < state.axes.size(); ++i) {
        const float value = pad.axes[i];
        // fmin returns its other operand when one is NaN, so without the isnan test a NaN would
        // end up as 1.0, full deflection. Otherwise 1.2 becomes 1.0 and -3 becomes -1.
        state.axes[i] = std::isnan(value) ? 0.0f : std::fmax(-1.0f, std::fmin(1.0f, value));
    }
    // Reads the cleaned axes, so it has to follow the loop above. A value exactly at the threshold
    // doesn't count as pressed.
    const auto trigger = [&](GamepadAxis axis) {
        return state.axes[static_cast<size_t>(axis)] > kTriggerPressThreshold;
    };
    state.buttons.set(static_cast<size_t>(GamepadButton::LeftTrigger2), trigger(GamepadAxis::LeftTrigger));
    state.buttons.set(static_cast<size_t>(GamepadButton::RightTrigger2), trigger(GamepadAxis::RightTrigger));
    return state;
}

bool InputSnapshot::isKeyDown(int key) const {
    return testBit(m_keys, key);
}
bool InputSnapshot::isKeyPressed(int key) const {
    return testBit(m_keysPressed, key);
}
bool InputSnapshot::isKeyReleased(int key) const {
    return testBit(m_keysReleased, key);
}
bool InputSnapshot::isMouseButtonDown(int button) const {
    return testBit(m_buttons, button);
}
bool InputSnapshot::isMouseButtonPressed(int button) const {
    return testBit(m_buttonsPressed, button);
}
bool InputSnapshot::isMouseButtonReleased(int button) const {
    return testBit(m_buttonsReleased, button);
}

bool InputSnapshot::isGamepadAvailable(int pad) const {
    return pad >= 0 && pad < kMaxGamepads && m_pads[static_cast<size_t>(pad)].connected;
}
bool InputSnapshot::isGamepadButtonDown(int pad, int button) const {
    return isGamepadAvailable(pad) && testBit(m_pads[static_cast<size_t>(pad)].buttons, button);
}
bool InputSnapshot::isGamepadButtonPressed(int pad, int button) const {
    return isGamepadAvailable(pad) && testBit(m_padPressed[static_cast<size_t>(pad)], button);
}
// Unlike the pressed query, this doesn't ask for a connected pad: disconnecting clears the
// buttons, and those held until then must still report their release.
bool InputSnapshot::isGamepadButtonReleased(int pad, int button) const {
    return pad >= 0 && pad < kMaxGamepads && testBit(m_padReleased[static_cast<size_t>(pad)], button);
}
float InputSnapshot::gamepadAxis(int pad, int axis) const {
    if (!isGamepadAvailable(pad) || axis < 0 || axis >= kGamepadAxisCount) return 0.0f;
    return m_pads[static_cast<size_t>(pad)].axes[static_cast<size_t>(axis)];
}

void InputCollector::keyEvent(int key, bool down) {
    if (key < 0 || key >= kKeyCodeCount) return;
    const auto k = static_cast<size_t>(key);
    // Only a change of state makes an edge, so a repeated down for a held key adds nothing. A down
    // and up between two publishes leaves both edges set although the key reads as up.
    if (down && !m_keys.test(k)) {
        m_keysPressed.set(k);
        // When the queue is full, further keys are left out of it, but their pressed bits are
        // still set.
        if (m_keyQueueLength < m_keyQueue.size()) m_keyQueue[m_keyQueueLength++] = key;
    } else if (!down && m_keys.test(k)) {
        m_keysReleased.set(k);
    }
    m_keys.set(k, down);
}

void InputCollector::mouseButtonEvent(int button, bool down) {
    if (button < 0 || button >= kMouseButtonCount) return;
    const auto b = static_cast<size_t>(button);
    if (down && !m_buttons.test(b)) m_buttonsPressed.set(b);
    if (!down && m_buttons.test(b)) m_buttonsReleased.set(b);
    m_buttons.set(b, down);
}

void InputCollector::cursorEvent(float x, float y) {
    m_mouse = {x, y};
}

void InputCollector::scrollEvent(float dy) {
    // Adds up until publish: scrolls of 1 and 0.5 are reported as 1.5.
    m_wheel += dy;
}

void InputCollector::setGamepad(int pad, const StandardGamepad* state) {
    if (pad < 0 || pad >= kMaxGamepads) return;
    m_pads[static_cast<size_t>(pad)] = state ? mapStandardGamepad(*state) : GamepadState{};
}

std::shared_ptr<const InputSnapshot> InputCollector::publish() {
    auto snapshot = std::make_shared<InputSnapshot>();
    snapshot->m_keys = m_keys;
    snapshot->m_keysPressed = m_keysPressed;
    snapshot->m_keysReleased = m_keysReleased;
    snapshot->m_keyQueue = m_keyQueue;
    snapshot->m_keyQueueLength = m_keyQueueLength;
    snapshot->m_buttons = m_buttons;
    snapshot->m_buttonsPressed = m_buttonsPressed;
    snapshot->m_buttonsReleased = m_buttonsReleased;
    snapshot->m_mouse = m_mouse;
    snapshot->m_wheel = m_wheel;
    snapshot->m_pads = m_pads;
    for (size_t pad = 0; pad < m_pads.size(); ++pad) {
        const auto& now = m_pads[pad].buttons;
        // With last = 0110 and now = 0011, pressed is 0001 and released is 0100. Pads are compared
        // only here, so a button that goes down and up between two publishes leaves no edge.
        snapshot->m_padPressed[pad] = now & ~m_padsAtLastPoll[pad];
        snapshot->m_padReleased[pad] = m_padsAtLastPoll[pad] & ~now;
        m_padsAtLastPoll[pad] = now;
    }
    m_keysPressed.reset();
    m_keysReleased.reset();
    // Old entries stay in the array and are copied along, so only the first m_keyQueueLength are
    // meaningful.
    m_keyQueueLength = 0;
    m_buttonsPressed.reset();
    m_buttonsReleased.reset();
    m_wheel = 0.0f;
    return snapshot;
}

}  // namespace platform
