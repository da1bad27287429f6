#pragma once
// The process-wide state of the pad services and the sampling of host input into a controller's buttons and
// sticks. Internal to runtime/stubs (and its tests).

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/stubs/RuntimeAccess.h"

namespace ps2_stubs {

struct PadPortState {
    uint8_t open = 0;
    uint8_t analog = 0;    // 0 digital, 1 analog
    uint8_t pressure = 0;  // pressure mode
    uint16_t buttonMask = 0xFFFF;
    uint32_t dmaBuffer = 0;
    uint32_t requestState = 0;
    uint32_t pendingState = 0;  // 0 none, else what the next scePadGetState reports once
};

struct PadSocket {
    uint8_t open = 0;
    uint32_t port = 0;
    uint32_t slot = 0;
};

struct PadState {
    std::mutex mutex;  // guards ports and sockets
    std::array<PadPortState, 2> ports{};
    std::array<PadSocket, 8> sockets{};
    std::atomic<uint32_t> frameCount{0};
};

PadState& padState();

// Bits of the active-low button word (0 = pressed): pad data byte 2 is the low byte, byte 3 the high byte.
enum PadButton : uint16_t {
    kPadSelect = 1u << 0,
    kPadL3 = 1u << 1,
    kPadR3 = 1u << 2,
    kPadStart = 1u << 3,
    kPadUp = 1u << 4,
    kPadRight = 1u << 5,
    kPadDown = 1u << 6,
    kPadLeft = 1u << 7,
    kPadL2 = 1u << 8,
    kPadR2 = 1u << 9,
    kPadL1 = 1u << 10,
    kPadR1 = 1u << 11,
    kPadTriangle = 1u << 12,
    kPadCircle = 1u << 13,
    kPadCross = 1u << 14,
    kPadSquare = 1u << 15,
};

// One sample of the controller: all released, the sticks centred.
struct PadSample {
    uint16_t buttons = 0xFFFF;
    uint8_t rightX = 0x80, rightY = 0x80, leftX = 0x80, leftY = 0x80;
};

// With a runtime: host gamepad 0 when it is available, else the keyboard.
PadSample fillPadState(const HostPadInput& input);
// Without one: the first available of gamepads 0-3, then further keys; both do nothing while there is no window
// (input null).
void samplePadGamepad(const HostPadInput* input, PadSample& sample);
void samplePadKeyboard(const HostPadInput* input, bool analog, PadSample& sample);
// 127.5 x clamp(axis, -1, 1) + 127.5, halves away from zero; NaN counts as -1.
uint8_t padAxisToByte(float axis);

}  // namespace ps2_stubs
