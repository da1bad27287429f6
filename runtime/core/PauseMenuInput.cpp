/*
 * Gathers window and pad state into the input record of one menu frame, and separately writes a
 * renderer frame to an image file. The record is reset first and then filled in one of two ways:
 * with a single pressed code while a binding is awaited, otherwise with pointer, wheel and held
 * keys.
 */
#include "runtime/core/PauseMenuInput.h"

#include <algorithm>
#include <vector>

#include "common/ErrorLine.h"
#include "platform/window/WindowLibrary.h"

namespace {

// Window-library key codes of the menu's navigation keys, in MqgsPauseKey order.
constexpr int kKeyTab = 258, kKeyLeft = 263, kKeyRight = 262, kKeyUp = 265, kKeyDown = 264, kKeyEnter = 257,
              kKeySpace = 32, kKeyLeftShift = 340, kKeyRightShift = 344, kKeyKeypadEnter = 335;

}  // namespace

MqgsPauseInput& buildPauseMenuInput(MqgsPauseInput& input, HostWindowLayer& window, bool focused,
                                    bool bindingCapture, bool togglePressed, uint32_t extraButtons,
                                    const std::array<int, 2>& padSlots) {
    input = MqgsPauseInput{};
    input.mouseX = -1.0f;
    input.mouseY = -1.0f;
    input.takeFocus = focused;
    input.escPressed = togglePressed;
    // Without focus the menu gets no keys and a pointer at -1, -1, but the focus and toggle flags
    // set above still reach it.
    if (!window.isWindowFocused()) return input;

    if (bindingCapture) {
        input.pressedKey = window.nextPressedKey();
        if (input.pressedKey != 0) return input;
        for (int button = 0; button < 3; ++button) {
            if (window.isMouseButtonPressed(button) || (extraButtons & (1u << button)) != 0) {
                // Mouse buttons become negative codes, 0 to -1 and 2 to -3, which keeps them apart
                // from 0, the value for no press. A key pressed in the same frame wins.
                input.pressedKey = -1 - button;
                break;
            }
        }
        return input;
    }

    const HostPoint mouse = window.mousePosition();
    // A window size below 2 counts as 1, so the scaling cannot divide by zero. With a screen width
    // of 800 and a render width of 1600, x = 400 becomes 800.
    const auto screen = [](int size) { return static_cast<float>(size < 2 ? 1 : size); };
    input.mouseX = mouse.x * static_cast<float>(window.renderWidth()) / screen(window.screenWidth());
    input.mouseY = mouse.y * static_cast<float>(window.renderHeight()) / screen(window.screenHeight());
    input.wheel = window.mouseWheelMove();
    input.leftButton = window.isMouseButtonDown(platform::kMouseButtonLeft);
    const std::array<int, 8> keys{kKeyTab, kKeyLeft, kKeyRight, kKeyUp, kKeyDown, kKeyEnter, kKeySpace, 0};
    for (size_t i = 0; i < 7; ++i) input.keys[i] = window.isKeyDown(keys[i]) ? 1 : 0;
    if (window.isKeyDown(kKeyKeypadEnter)) input.keys[kMqgsKeyEnter] = 1;  // either Enter key
    input.keys[kMqgsKeyShift] = window.isKeyDown(kKeyLeftShift) || window.isKeyDown(kKeyRightShift) ? 1 : 0;
    input.gamepadPresent = std::any_of(padSlots.begin(), padSlots.end(), [](int pad) { return pad >= 0; });
    // D-pad left, right, up, down, face down, face right, left and right shoulder.
    constexpr std::array<int, 8> kPadButtons{4, 2, 1, 3, 7, 6, 9, 11};
    for (size_t i = 0; i < kPadButtons.size(); ++i) {
        bool down = false;
        for (const int pad : padSlots)
            if (pad >= 0 && window.isGamepadButtonDown(pad, kPadButtons[i])) down = true;
        input.keys[kMqgsPadDpadLeft + i] = down ? 1 : 0;
    }
    return input;
}

bool saveRendererFrame(RendererLayer& renderer, const std::string& path, int32_t width, int32_t height) {
    std::vector<uint8_t> pixels;
    int32_t w = 0, h = 0;
    // A size counts only when both sides are positive: 640 by 0 is passed on as 0 by 0.
    const bool sized = width > 0 && height > 0;
    if (!renderer.readback(pixels, w, h, sized ? width : 0, sized ? height : 0)) return false;
    if (w <= 0 || h <= 0 || pixels.empty()) return false;
    // The output texture keeps the merge's alpha, which no display shows: the file holds the picture as seen.
    for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xFF;
    if (!platform::exportImage(pixels, w, h, path)) return false;
    printErrorLine("[ZOR7 resolution] {} {}x{}", path, w, h);
    return true;
}
