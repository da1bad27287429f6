// libpad and libpad2: two always-present DualShock 2 controllers on ports 0 and 1 (slot 0), read from the host.
// Both ports read the same host input, gamepad 0 when it is connected, else the keyboard; only their modes differ.
// Mode, pressure and request commands are bookkeeping: they succeed at once and make the next state query report
// the command-executing state once. No IOP pad module is involved.

#include "runtime/stubs/libpad.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {

// Answers the guest's pad calls from one shared state of ports and sockets, the static kept here.
// Handlers take their arguments from the guest context, change or query a port's record under the
// state's mutex, and leave the result as the return value. A read copies the record under the
// lock, takes a host sample and packs the two into a 32-byte block. A port must be opened, by
// scePadPortOpen or scePad2CreateSocket, before reads and mode commands succeed; socket reads look
// up their port and then share the same read path.
PadState& padState() {
    static PadState state;
    return state;
}

namespace {

constexpr uint32_t kStateDisconnected = 0, kStateFindPad = 1, kStateExecCmd = 5, kStateStable = 6;
constexpr uint8_t kModeDigital = 0x41, kModeAnalog = 0x73;
constexpr size_t kPadDataBytes = 32;
constexpr size_t kTextBytes = 32;

// Gamepad buttons by their 1-17 numbers; 14 (the guide button) is not used.
constexpr std::pair<int, uint16_t> kGamepadButtons[] = {
    {1, kPadUp},      {2, kPadRight},  {3, kPadDown}, {4, kPadLeft}, {5, kPadTriangle}, {6, kPadCircle},
    {7, kPadCross},   {8, kPadSquare}, {9, kPadL1},   {10, kPadL2},  {11, kPadR1},      {12, kPadR2},
    {13, kPadSelect}, {15, kPadStart}, {16, kPadL3},  {17, kPadR3},
};

// GLFW key codes.
constexpr int kKeySpace = 32, kKeyOne = 49, kKeyThree = 51, kKeyA = 65, kKeyC = 67, kKeyD = 68, kKeyE = 69;
constexpr int kKeyQ = 81, kKeyS = 83, kKeyV = 86, kKeyW = 87, kKeyX = 88, kKeyZ = 90;
constexpr int kKeyEscape = 256, kKeyEnter = 257, kKeyTab = 258, kKeyRight = 262, kKeyLeft = 263, kKeyDown = 264;
constexpr int kKeyUp = 265, kKeyKp0 = 320, kKeyKp1 = 321, kKeyLeftShift = 340, kKeyLeftControl = 341;
constexpr int kKeyRightShift = 344, kKeyRightControl = 345;

// The keyboard of the runtime's sampling, and the second table of the sampling without a runtime.
constexpr std::pair<int, uint16_t> kKeyboard[] = {
    {kKeyUp, kPadUp},       {kKeyW, kPadUp},        {kKeyDown, kPadDown},    {kKeyS, kPadDown},
    {kKeyLeft, kPadLeft},   {kKeyA, kPadLeft},      {kKeyRight, kPadRight},  {kKeyD, kPadRight},
    {kKeyX, kPadCross},     {kKeySpace, kPadCross}, {kKeyC, kPadCircle},     {kKeyEscape, kPadCircle},
    {kKeyZ, kPadSquare},    {kKeyKp0, kPadSquare},  {kKeyV, kPadTriangle},   {kKeyKp1, kPadTriangle},
    {kKeyQ, kPadL1},        {kKeyE, kPadR1},        {kKeyLeftShift, kPadL2}, {kKeyRightShift, kPadR2},
    {kKeyEnter, kPadStart}, {kKeyTab, kPadSelect},
};
// W, A, S and D are absent here because samplePadKeyboard reads them as the left stick.
constexpr std::pair<int, uint16_t> kKeyboardWithoutRuntime[] = {
    {kKeyUp, kPadUp},          {kKeyDown, kPadDown},
    {kKeyLeft, kPadLeft},      {kKeyRight, kPadRight},
    {kKeyZ, kPadSquare},       {kKeyX, kPadCross},
    {kKeyC, kPadCircle},       {kKeyV, kPadTriangle},
    {kKeyQ, kPadL1},           {kKeyE, kPadR1},
    {kKeyOne, kPadL2},         {kKeyThree, kPadR2},
    {kKeyEnter, kPadStart},    {kKeyRightShift, kPadSelect},
    {kKeyLeftControl, kPadL3}, {kKeyRightControl, kPadR3},
};

// The pressure bytes at +8 to +19, by button.
constexpr uint16_t kPressureOrder[] = {kPadRight, kPadLeft,   kPadUp, kPadDown, kPadTriangle, kPadCircle,
                                       kPadCross, kPadSquare, kPadL1, kPadL2,   kPadR1,       kPadR2};

enum Axis : size_t { kLeftX, kLeftY, kRightX, kRightY };

bool isValidPort(uint32_t port, uint32_t slot) {
    return port < 2 && slot == 0;
}

void pressButtons(const HostPadInput::Gamepad& gamepad, PadSample& sample) {
    // A cleared bit means pressed. Bits are cleared and not set here, so this can be laid over a
    // sample that already holds presses.
    for (const auto& [button, bit] : kGamepadButtons)
        if (gamepad.buttons.test(static_cast<size_t>(button))) sample.buttons &= static_cast<uint16_t>(~bit);
}

template <size_t N>
void pressKeys(const HostPadInput& input, const std::pair<int, uint16_t> (&table)[N], PadSample& sample) {
    for (const auto& [key, bit] : table)
        if (input.isKeyDown(key)) sample.buttons &= static_cast<uint16_t>(~bit);
}

// (integer)(axis x 127 + 128), truncated, low 8 bits.
uint8_t stickByte(float axis) {
    // Centre gives 128, 1 gives 255 and -1 gives 1; 1.5 gives 318.5, cut to 318, whose low byte is
    // 62. Converting a float that is not finite or does not fit an int32 is undefined in C++, so
    // those return 0 instead.
    const float scaled = axis * 127.0f + 128.0f;
    if (!std::isfinite(scaled) || scaled <= -2147483648.0f || scaled >= 2147483648.0f) return 0;
    return static_cast<uint8_t>(static_cast<int32_t>(scaled));
}

// One GuestPadData record from the port's modes and a host sample; false for a port that is not open.
bool readPadPort(uint32_t port, uint32_t slot, PS2Runtime* runtime, std::array<uint8_t, kPadDataBytes>& out) {
    PadState& state = padState();
    PadPortState record;
    {
        // Only the check and the copy are made under the lock, so sampling the host does not hold
        // up other pad calls.
        const std::lock_guard hold(state.mutex);
        if (!isValidPort(port, slot) || state.ports[port].open == 0) return false;
        record = state.ports[port];
    }
    PadSample sample;
    if (SdkRuntime* sdk = sdkRuntime(runtime)) {
        sample = fillPadState(sdk->padInput());
    } else {
        // With null input both calls return at once and the sample keeps its initial values.
        samplePadGamepad(nullptr, sample);
        samplePadKeyboard(nullptr, record.analog != 0, sample);
    }
    out.fill(0);
    // Byte 0 stays 0 from the fill. Buttons go low byte first, with cleared bits for pressed, and
    // the right stick comes before the left.
    out[1] = record.analog != 0 ? kModeAnalog : kModeDigital;
    out[2] = static_cast<uint8_t>(sample.buttons);
    out[3] = static_cast<uint8_t>(sample.buttons >> 8);
    out[4] = sample.rightX;
    out[5] = sample.rightY;
    out[6] = sample.leftX;
    out[7] = sample.leftY;
    for (size_t i = 0; i < std::size(kPressureOrder); ++i) {
        const uint16_t bit = kPressureOrder[i];
        const bool pressed = (sample.buttons & bit) == 0;
        // Full pressure needs three things: pressure mode on, the button's bit in the mask, and
        // the button down. There are no steps between, so kPadCross, at index 6, puts either 0 or
        // 255 in byte 14.
        out[8 + i] = record.pressure != 0 && (record.buttonMask & bit) != 0 && pressed ? 0xFF : 0;
    }
    return true;
}

// Runs change on the record of an open port under the pad mutex; false for a port that is not open.
template <typename Change>
bool withOpenPort(const R5900Context& ctx, Change change) {
    // The open check and the change form one step under the lock, so a close on another thread
    // can't fall between them. The change is not called when the port isn't open, so callers set
    // their fallback result first.
    const uint32_t port = argU32(ctx, 0), slot = argU32(ctx, 1);
    PadState& state = padState();
    const std::lock_guard hold(state.mutex);
    if (!isValidPort(port, slot) || state.ports[port].open == 0) return false;
    change(state.ports[port]);
    return true;
}

// A query of a valid port under the pad mutex, or the fallback.
template <typename Query>
uint32_t queryPort(const R5900Context& ctx, uint32_t fallback, Query query) {
    // Unlike withOpenPort this does not ask for an open port: a closed one answers from the record
    // it still has.
    const uint32_t port = argU32(ctx, 0), slot = argU32(ctx, 1);
    PadState& state = padState();
    const std::lock_guard hold(state.mutex);
    return isValidPort(port, slot) ? query(state.ports[port]) : fallback;
}

// A command: the state the next query reports once, and the request complete.
void commandIssued(PadPortState& record) {
    record.requestState = 0;
    record.pendingState = kStateExecCmd;
}

void resetPadPorts(PadState& state) {
    // The caller must hold the mutex. Sockets are a table of their own and stay as they are;
    // scePad2Init clears both.
    state.ports = {};
}

// The socket's port and slot, when it is open.
std::optional<PadSocket> openSocket(uint32_t socket) {
    PadState& state = padState();
    const std::lock_guard hold(state.mutex);
    // The bound is tested before the index because the guest may pass any number.
    if (socket >= state.sockets.size() || state.sockets[socket].open == 0) return std::nullopt;
    return state.sockets[socket];
}

void writeText(uint8_t* rdram, R5900Context* ctx, std::string_view text) {
    // All 32 bytes must lie in guest memory even for a short text, otherwise nothing is written
    // and -1 is returned. Longer text is cut to 31 characters to leave room for the zero.
    uint8_t* buffer = guestRangePointer(rdram, argU32(*ctx, 1), kTextBytes);
    if (buffer == nullptr) return setReturn(*ctx, -1);
    const size_t length = std::min(text.size(), kTextBytes - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = 0;
    buffer[kTextBytes - 1] = 0;
    setReturn(*ctx, 0);
}

}  // namespace

// ---- Sampling ----

PadSample fillPadState(const HostPadInput& input) {
    PadSample sample;
    const HostPadInput::Gamepad& gamepad = input.gamepads[0];
    // Only the first gamepad counts here, and while it is available keys are ignored. The keyboard
    // path sets buttons alone and leaves the sticks at their starting values.
    if (gamepad.available) {
        pressButtons(gamepad, sample);
        sample.leftX = stickByte(gamepad.axes[kLeftX]);
        sample.leftY = stickByte(gamepad.axes[kLeftY]);
        sample.rightX = stickByte(gamepad.axes[kRightX]);
        sample.rightY = stickByte(gamepad.axes[kRightY]);
    } else {
        pressKeys(input, kKeyboard, sample);
    }
    return sample;
}

uint8_t padAxisToByte(float axis) {
    // NaN is treated as -1, since clamp would let it through to the rounding. The ends give 0 and
    // 255, and the centre, 127.5, rounds to 128; stickByte differs in giving 1 for -1.
    const float clamped = std::isnan(axis) ? -1.0f : std::clamp(axis, -1.0f, 1.0f);
    return static_cast<uint8_t>(std::lround(127.5 * clamped + 127.5));
}

void samplePadGamepad(const HostPadInput* input, PadSample& sample) {
    if (input == nullptr) return;
    for (const HostPadInput::Gamepad& gamepad : input->gamepads) {
        // Takes the first available gamepad whatever its index, unlike fillPadState.
        if (!gamepad.available) continue;
        pressButtons(gamepad, sample);
        sample.leftX = padAxisToByte(gamepad.axes[kLeftX]);
        sample.leftY = padAxisToByte(gamepad.axes[kLeftY]);
        sample.rightX = padAxisToByte(gamepad.axes[kRightX]);
        sample.rightY = padAxisToByte(gamepad.axes[kRightY]);
        return;
    }
}

void samplePadKeyboard(const HostPadInput* input, bool analog, PadSample& sample) {
    if (input == nullptr) return;
    pressKeys(*input, kKeyboardWithoutRuntime, sample);
    if (!analog) return;
    const int x = (input->isKeyDown(kKeyD) ? 1 : 0) - (input->isKeyDown(kKeyA) ? 1 : 0);
    const int y = (input->isKeyDown(kKeyS) ? 1 : 0) - (input->isKeyDown(kKeyW) ? 1 : 0);
    // With no direction held, or opposite keys cancelling out, the stick values already in the
    // sample are kept. Otherwise both axes are written: D alone gives 255 for X and the centre,
    // 128, for Y.
    if (x == 0 && y == 0) return;
    sample.leftX = padAxisToByte(static_cast<float>(x));
    sample.leftY = padAxisToByte(static_cast<float>(y));
}

// ---- libpad ----

void scePadEnd(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    PadState& state = padState();
    {
        const std::lock_guard hold(state.mutex);
        resetPadPorts(state);
    }
    setReturn(*ctx, 1);
}

void scePadPortOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t port = argU32(*ctx, 0), slot = argU32(*ctx, 1), buffer = argU32(*ctx, 2);
    // A zero buffer is allowed and stored as given; any other must have 32 bytes of guest memory
    // behind it, or the open fails with 0 before the port is touched.
    uint8_t* host = buffer != 0 ? guestRangePointer(rdram, buffer, kPadDataBytes) : nullptr;
    if (!isValidPort(port, slot) || (buffer != 0 && host == nullptr)) return setReturn(*ctx, 0);
    PadState& state = padState();
    {
        const std::lock_guard hold(state.mutex);
        PadPortState& record = state.ports[port];
        // Opening again discards the modes, mask and pending state of the earlier use.
        record = {};
        record.open = 1;
        // Kept as a number for scePadGetDmaStr; reads do not fill this buffer.
        record.dmaBuffer = buffer;
    }
    if (host != nullptr) std::memset(host, 0, kPadDataBytes);
    setReturn(*ctx, 1);
}

void scePadPortClose(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t port = argU32(*ctx, 0), slot = argU32(*ctx, 1);
    if (!isValidPort(port, slot)) return setReturn(*ctx, 0);
    PadState& state = padState();
    {
        const std::lock_guard hold(state.mutex);
        PadPortState& record = state.ports[port];
        // The button mask and buffer address survive a close and can still be queried until the
        // next open or reset. Closing a closed port also returns 1.
        record.open = 0;
        record.requestState = 0;
        record.pendingState = 0;
        record.pressure = 0;
    }
    setReturn(*ctx, 1);
}

void scePadRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    uint8_t* data = guestRangePointer(rdram, argU32(*ctx, 2), kPadDataBytes);
    std::array<uint8_t, kPadDataBytes> record{};
    if (data == nullptr || !readPadPort(argU32(*ctx, 0), argU32(*ctx, 1), runtime, record)) return setReturn(*ctx, 0);
    std::memcpy(data, record.data(), record.size());
    setReturn(*ctx, 1);
}

void scePadGetState(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    uint32_t result = kStateDisconnected;
    withOpenPort(*ctx, [&result](PadPortState& record) {
        // Reading clears the pending state: after scePadSetMainMode the first call gives 5 and the
        // next 6. A port that is not open gives 0.
        result = record.pendingState != 0 ? std::exchange(record.pendingState, 0) : kStateStable;
    });
    setReturn(*ctx, static_cast<int32_t>(result));
}

void scePadGetReqState(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // Unlike the pending state this is not cleared by reading; a 1 set by scePadSetReqState stays
    // until a command, an open, a close or a reset.
    setReturn(*ctx, static_cast<int32_t>(queryPort(*ctx, 0, [](const PadPortState& r) { return r.requestState; })));
}

void scePadSetReqState(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const bool busy = argU32(*ctx, 2) != 0;
    withOpenPort(*ctx, [busy](PadPortState& record) {
        // Sets both fields itself instead of using commandIssued, which would clear the busy flag.
        // The call returns 1 even when the port is not open.
        record.pendingState = kStateExecCmd;
        record.requestState = busy ? 1 : 0;
    });
    setReturn(*ctx, 1);
}

void scePadSetMainMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const bool analog = argU32(*ctx, 2) != 0;
    setReturn(*ctx, withOpenPort(*ctx,
                                 [analog](PadPortState& record) {
                                     // The flag selects the mode byte of later reads, 0x73 when
                                     // set and 0x41 when not.
                                     record.analog = analog ? 1 : 0;
                                     commandIssued(record);
                                 })
                        ? 1
                        : 0);
}

void scePadInfoMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t term = argU32(*ctx, 2);
    const int32_t offset = argS32(*ctx, 3);
    int32_t result = 0;
    withOpenPort(*ctx, [&](PadPortState& record) {
        const int32_t modes = record.analog != 0 ? 7 : 4;
        if (term == 1 || term == 2) result = modes;
        // The port offers a list of one mode, the current one: offset -1 asks for the length and
        // gets 1, offset 0 gets the mode, others get 0.
        if (term == 4) result = offset == -1 ? 1 : offset == 0 ? modes : 0;
    });
    setReturn(*ctx, result);
}

void scePadInfoAct(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const int32_t actuator = argS32(*ctx, 2);
    int32_t result = 0;
    // A negative number asks how many actuators there are and gets 2; 0 and 1 name those two and
    // get 1, higher numbers 0.
    withOpenPort(*ctx, [&](PadPortState&) { result = actuator < 0 ? 2 : actuator <= 1 ? 1 : 0; });
    setReturn(*ctx, result);
}

void scePadInfoPressMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, withOpenPort(*ctx, [](PadPortState&) {}) ? 1 : 0);
}

void scePadEnterPressMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, withOpenPort(*ctx,
                                 [](PadPortState& record) {
                                     // Reads give pressure bytes only while this is set; the
                                     // button mask must allow the button as well.
                                     record.pressure = 1;
                                     commandIssued(record);
                                 })
                        ? 1
                        : 0);
}

void scePadExitPressMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, withOpenPort(*ctx,
                                 [](PadPortState& record) {
                                     record.pressure = 0;
                                     commandIssued(record);
                                 })
                        ? 1
                        : 0);
}

void scePadGetButtonMask(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, static_cast<int32_t>(queryPort(*ctx, 0xFFFF, [](const PadPortState& r) { return r.buttonMask; })));
}

void scePadSetButtonInfo(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // Only the low 16 bits count. The mask limits the pressure bytes, not the button bits, and 1
    // is returned even if the port was not open and nothing was stored.
    const auto mask = static_cast<uint16_t>(argU32(*ctx, 2));
    withOpenPort(*ctx, [mask](PadPortState& record) {
        record.buttonMask = mask;
        commandIssued(record);
    });
    setReturn(*ctx, 1);
}

void scePadGetDmaStr(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // For a port or slot out of range the third argument comes back unchanged.
    setReturn(*ctx, static_cast<int32_t>(
                        queryPort(*ctx, argU32(*ctx, 2), [](const PadPortState& r) { return r.dmaBuffer; })));
}

void scePadGetFrameCount(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // The count goes up by calls, not by time, and each call gets the value before its own
    // increment.
    setReturn(*ctx, static_cast<int32_t>(padState().frameCount.fetch_add(1)));
}

void scePadGetModVersion(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, 0x200);
}

void scePadReqIntToStr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    writeText(rdram, ctx, argU32(*ctx, 0) != 0 ? "BUSY" : "COMPLETE");
}

void scePadStateIntToStr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t state = argU32(*ctx, 0);
    // Stays for values that none of the tests below matches; 5, for example, becomes EXECCMD.
    std::string_view text = "UNKNOWN";
    if (state == kStateDisconnected) text = "DISCONNECTED";
    if (state == kStateFindPad) text = "FINDPAD";
    if (state == kStateExecCmd) text = "EXECCMD";
    if (state == kStateStable) text = "STABLE";
    writeText(rdram, ctx, text);
}

// ---- libpad2 ----

void scePad2Init(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    PadState& state = padState();
    {
        const std::lock_guard hold(state.mutex);
        resetPadPorts(state);
        state.sockets = {};
    }
    setReturn(*ctx, 1);
}

void scePad2CreateSocket(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    uint32_t port = 0, slot = 0;
    PS2Memory* memory = runtimeMemory(runtime);
    const uint32_t parameters = argU32(*ctx, 0);
    // The parameter block holds the port at +4 and the slot at +8; if either can't be read, no
    // socket is made.
    if (!readGuestWord(rdram, memory, parameters + 4, port) || !readGuestWord(rdram, memory, parameters + 8, slot))
        return setReturn(*ctx, -1);
    if (!isValidPort(port, slot)) return setReturn(*ctx, -1);
    PadState& state = padState();
    const std::lock_guard hold(state.mutex);
    // The lowest free entry is taken, so numbers of deleted sockets are used again. When all are
    // taken the result is -1.
    for (size_t socket = 0; socket < state.sockets.size(); ++socket) {
        if (state.sockets[socket].open != 0) continue;
        state.sockets[socket] = {1, port, slot};
        PadPortState& record = state.ports[port];
        // The port starts over as with scePadPortOpen, but in analog mode with pressure on, so no
        // mode command is needed first.
        record = {};
        record.open = 1;
        record.dmaBuffer = argU32(*ctx, 1);
        record.analog = 1;
        record.pressure = 1;
        return setReturn(*ctx, static_cast<int32_t>(socket));
    }
    setReturn(*ctx, -1);
}

void scePad2DeleteSocket(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t socket = argU32(*ctx, 0);
    PadState& state = padState();
    const std::lock_guard hold(state.mutex);
    const bool open = socket < state.sockets.size() && state.sockets[socket].open != 0;
    // Frees the socket entry only; the port's record is not touched, so scePadRead does not depend
    // on the socket.
    if (open) state.sockets[socket] = {};
    setReturn(*ctx, open ? 1 : 0);
}

// isPadPortOpen: whether the socket is open (also sceVibSetActParam, which drives no rumble).
void scePad2GetState(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, openSocket(argU32(*ctx, 0)) ? 1 : 0);
}

void scePad2GetButtonProfile(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    uint8_t* profile = guestRangePointer(rdram, argU32(*ctx, 1), 4);
    if (!openSocket(argU32(*ctx, 0)) || profile == nullptr) return setReturn(*ctx, 0);
    // All 32 bits are set whatever the port's mode, and the result is the number of bytes written.
    storeWord(profile, 0xFFFF'FFFF);
    setReturn(*ctx, 4);
}

void sceVibGetProfile(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    uint8_t* profile = guestRangePointer(rdram, argU32(*ctx, 1), 1);
    if (!openSocket(argU32(*ctx, 0)) || profile == nullptr) return setReturn(*ctx, 0);
    *profile = 3;
    setReturn(*ctx, 1);
}

void scePad2Read(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // Buttons, sticks and pressures: bytes 2-19 of the controller's record.
    constexpr size_t kFirst = 2, kBytes = 18;
    const std::optional<PadSocket> socket = openSocket(argU32(*ctx, 0));
    uint8_t* data = guestRangePointer(rdram, argU32(*ctx, 1), kBytes);
    std::array<uint8_t, kPadDataBytes> record{};
    // The socket supplies the port, whose own open flag readPadPort then checks, so both must be
    // open.
    if (!socket || data == nullptr || !readPadPort(socket->port, socket->slot, runtime, record))
        return setReturn(*ctx, 0);
    // Dropping the first two bytes moves everything down by two: buttons at 0-1, sticks at 2-5 and
    // pressures at 6-17.
    std::memcpy(data, record.data() + kFirst, kBytes);
    setReturn(*ctx, static_cast<int32_t>(kBytes));
}

}  // namespace ps2_stubs
