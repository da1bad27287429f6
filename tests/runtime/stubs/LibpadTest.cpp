// libpad and libpad2 on a runtime whose window layer runs the null window backend: keys and gamepads are scripted
// and published by a poll, as the main thread's frame loop does, and the pad services read them.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "runtime/core/WindowLibraryLayer.h"
#include "runtime/stubs/libpad.h"
#include "tests/runtime/stubs/SdkRuntimeSupport.h"

namespace {

using namespace ps2_stubs;

// Scripts a keyboard and a gamepad on a window without a display and checks the records that the
// libpad and libpad2 services write to guest memory. Input takes one path: a test changes the
// script, a poll publishes it, and a pad read turns it into a record, so a change without a poll
// is not seen. Mode, pressure and mask settings belong to a port and shape its later reads, while
// libpad2 reaches the same ports through numbered sockets. Buttons are active low throughout,
// 0xFFFF meaning that nothing is pressed. The last test calls the sampling functions directly,
// without a window.
constexpr uint32_t kData = 0x5000, kText = 0x5100, kParams = 0x5200, kProfile = 0x5300;
constexpr int kKeyW = 87, kKeySpace = 32, kKeyX = 88;

// The window layer, open on the null backend, before the runtime that takes it.
struct NullWindow {
    // The plain pointer is taken while the concrete type is still known, because the owning
    // pointer that goes to the runtime is of the base type.
    NullWindow() {
        auto made = std::make_unique<WindowLibraryLayer>(platform::WindowBackend::Null);
        made->openWindow(640, 448, "pads");
        layer = made.get();
        owned = std::move(made);
    }
    // Does not own the layer. It stays usable after owned has been moved into the machine, for as
    // long as the machine keeps the layer.
    WindowLibraryLayer* layer = nullptr;
    std::unique_ptr<HostWindowLayer> owned;
};

// The order of the bases matters: NullWindow is built first, so its layer is open when the
// machine's constructor takes it over, and it is destroyed last.
class Libpad : protected NullWindow, public SdkRuntimeMachine {
protected:
    Libpad() : SdkRuntimeMachine(std::move(owned)) { call(scePad2Init, {}); }

    platform::ScriptedInput& script() { return *layer->gameWindow()->script(); }
    void poll() { layer->gameWindow()->pollInput(); }
    // Starts from a fresh gamepad each time, so a button missing from the list counts as released.
    // It connects as gamepad 0 and polls, so the next read sees it.
    void gamepad(std::initializer_list<platform::StandardButton> held, float leftX = 0, float leftY = 0) {
        platform::StandardGamepad pad;
        for (auto b : held) pad.buttons[static_cast<size_t>(b)] = true;
        pad.axes[0] = leftX;
        pad.axes[1] = leftY;
        script().connectGamepad(0, pad);
        poll();
    }
    // scePadRead of port 0 into kData; the record's bytes.
    std::array<uint8_t, 32> read(uint32_t port = 0, uint32_t slot = 0) {
        EXPECT_EQ(call(scePadRead, {port, slot, kData}), 1);
        std::array<uint8_t, 32> bytes;
        std::memcpy(bytes.data(), rdram + kData, bytes.size());
        return bytes;
    }
    // Byte 2 is the low half and byte 3 the high half. A pressed button is a cleared bit: 0xBFEF
    // has bits 14 and 4 cleared, which are CROSS and UP.
    static uint16_t buttons(const std::array<uint8_t, 32>& data) { return data[2] | data[3] << 8; }
    std::string text() const { return reinterpret_cast<const char*>(rdram + kText); }
};

// The record holds the right stick in bytes 4 and 5 and the left one in 6 and 7, with 128 as the
// centre. A stick pushed fully to -1.0 reads 1 on this path, whereas sampling it directly in the
// last test gives 0.
TEST_F(Libpad, GamepadZeroGivesButtonsAndSticks) {
    EXPECT_EQ(call(scePadPortOpen, {0, 0, 0}), 1);
    gamepad({platform::StandardButton::A, platform::StandardButton::DpadUp}, -1.0f, -1.0f);
    const auto data = read();
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(buttons(data), 0xBFEF);  // CROSS and UP
    EXPECT_EQ(data[6], 1);             // left X
    EXPECT_EQ(data[7], 1);             // left Y
    EXPECT_EQ(data[4], 128);           // right X
    EXPECT_EQ(data[5], 128);
    script().keyDown(kKeyX);  // not read while the gamepad is connected
    poll();
    EXPECT_EQ(buttons(read()), 0xBFEF);
}

// W and the space bar give the same button word as the gamepad test. The sticks stay centred in
// this mode, and a release also needs a poll before it shows.
TEST_F(Libpad, KeyboardWithoutAGamepad) {
    call(scePadPortOpen, {0, 0, 0});
    script().keyDown(kKeyW);
    script().keyDown(kKeySpace);
    poll();
    const auto data = read();
    EXPECT_EQ(buttons(data), 0xBFEF);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(data[i], 128) << i;
    script().keyUp(kKeyW);
    script().keyUp(kKeySpace);
    poll();
    EXPECT_EQ(buttons(read()), 0xFFFF);
}

// State numbers are those that the text test below names: 0 DISCONNECTED, 5 EXECCMD, 6 STABLE. A
// mode command works at once, as the next read shows, but the first state query after it still
// answers 5.
TEST_F(Libpad, ModeCommandsReportExecutingOnce) {
    EXPECT_EQ(call(scePadGetState, {0, 0}), 0);  // not open: disconnected
    call(scePadPortOpen, {0, 0, kData});
    EXPECT_EQ(read()[1], 0x41);
    EXPECT_EQ(call(scePadGetState, {0, 0}), 6);
    EXPECT_EQ(call(scePadInfoMode, {0, 0, 1, 0}), 4);
    EXPECT_EQ(call(scePadSetMainMode, {0, 0, 1, 3}), 1);
    EXPECT_EQ(read()[1], 0x73);
    // The read in between has not used up the pending 5. Only the state query does, and the second
    // one is back at 6.
    EXPECT_EQ(call(scePadGetState, {0, 0}), 5);
    EXPECT_EQ(call(scePadGetState, {0, 0}), 6);

    struct Row {
        uint32_t term;
        int32_t offset;
        int32_t result;
    };
    // With term 4 the offset walks a table: -1 asks for its length, 1, offset 0 gives its entry 7,
    // and offset 3 lies beyond the end and gives 0.
    for (const Row& r : {Row{1, 0, 7}, Row{2, 0, 7}, Row{4, -1, 1}, Row{4, 0, 7}, Row{4, 3, 0}, Row{3, 0, 0}})
        EXPECT_EQ(call(scePadInfoMode, {0, 0, r.term, static_cast<uint32_t>(r.offset)}), r.result) << r.term;
    // Actuator -1 asks for the number of actuators, 2. Numbers 0 and 1 exist, and 2 is past the
    // end.
    for (const auto& [actuator, result] : {std::pair{-1, 2}, {0, 1}, {1, 1}, {2, 0}})
        EXPECT_EQ(call(scePadInfoAct, {0, 0, static_cast<uint32_t>(actuator), 0}), result) << actuator;
    EXPECT_EQ(call(scePadSetReqState, {0, 0, 1}), 1);
    EXPECT_EQ(call(scePadGetReqState, {0, 0}), 1);
    // Setting the request state makes the next state query answer 5 as well, just as the mode
    // command did.
    EXPECT_EQ(call(scePadGetState, {0, 0}), 5);
    EXPECT_EQ(call(scePadGetDmaStr, {0, 0, 0}), static_cast<int32_t>(kData));
    EXPECT_EQ(call(scePadGetDmaStr, {0, 1, 0x99}), 0x99);  // slot 1: a2 itself

    // After closing, the queries and commands answer 0 and no longer what the open port had been
    // set to.
    EXPECT_EQ(call(scePadPortClose, {0, 0}), 1);
    EXPECT_EQ(call(scePadGetState, {0, 0}), 0);
    EXPECT_EQ(call(scePadSetMainMode, {0, 0, 1, 3}), 0);
    EXPECT_EQ(call(scePadInfoMode, {0, 0, 1, 0}), 0);
    EXPECT_EQ(call(scePadInfoAct, {0, 0, 0, 0}), 0);
}

// Bytes 8 to 19 hold one pressure value per button, with CROSS at 14. They stay 0 until pressure
// mode is entered, and then a held key counts as full pressure, 0xFF.
TEST_F(Libpad, PressureFollowsModeAndMask) {
    call(scePadPortOpen, {0, 0, 0});
    script().keyDown(kKeyX);
    poll();
    EXPECT_EQ(read()[14], 0);  // not in pressure mode
    EXPECT_EQ(call(scePadEnterPressMode, {0, 0}), 1);
    EXPECT_EQ(call(scePadInfoPressMode, {0, 0}), 1);
    const auto data = read();
    for (int i = 8; i < 20; ++i) EXPECT_EQ(data[i], i == 14 ? 0xFF : 0) << i;
    // The mask 0xBFFF lacks bit 14, CROSS, so its pressure goes back to 0 although the key is
    // still held.
    EXPECT_EQ(call(scePadSetButtonInfo, {0, 0, 0xBFFF}), 1);
    EXPECT_EQ(call(scePadGetButtonMask, {0, 0}), 0xBFFF);
    EXPECT_EQ(read()[14], 0);
    // Port 2 does not exist, and the query answers a full mask and no error.
    EXPECT_EQ(call(scePadGetButtonMask, {2, 0}), 0xFFFF);
}

// The buffer is filled with 0xAA first, so a refused read that still wrote something would show.
TEST_F(Libpad, ClosedPortsAndOtherSlotsReadNothing) {
    std::memset(rdram + kData, 0xAA, 32);
    call(scePadPortOpen, {0, 0, 0});
    EXPECT_EQ(call(scePadRead, {1, 0, kData}), 0);
    EXPECT_EQ(call(scePadRead, {0, 1, kData}), 0);
    EXPECT_EQ(call(scePadPortOpen, {0, 1, 0}), 0);
    EXPECT_EQ(call(scePadRead, {0, 0, 0x01FF'FFF0}), 0);  // 32 bytes do not fit there
    // This check has to come before port 1 is opened, because opening clears the same buffer.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(rdram[kData + i], 0xAA) << i;
    EXPECT_EQ(call(scePadPortOpen, {1, 0, kData}), 1);  // an opened port's buffer is cleared
    EXPECT_EQ(rdram[kData], 0);
}

// The word at 4 in the parameters is the port. Eight sockets can exist, numbered from 0, and
// several may share a port: all of them here are on port 0.
TEST_F(Libpad, SocketsOfLibpad2) {
    store(kParams + 4, uint32_t{0});
    store(kParams + 8, uint32_t{0});
    for (int32_t n = 0; n < 8; ++n) EXPECT_EQ(call(scePad2CreateSocket, {kParams, kData}), n);
    EXPECT_EQ(call(scePad2CreateSocket, {kParams, kData}), -1);
    store(kParams + 4, uint32_t{2});
    // One socket is freed first. Otherwise the next creation would fail because none is left, and
    // the bad port would go untested.
    EXPECT_EQ(call(scePad2DeleteSocket, {7}), 1);
    EXPECT_EQ(call(scePad2CreateSocket, {kParams, kData}), -1);  // port 2 is no port

    EXPECT_EQ(call(scePad2GetState, {3}), 1);
    EXPECT_EQ(call(scePad2GetButtonProfile, {3, kProfile}), 4);
    EXPECT_EQ(word(kProfile), 0xFFFF'FFFFu);
    EXPECT_EQ(call(sceVibGetProfile, {3, kProfile}), 1);
    EXPECT_EQ(rdram[kProfile], 3);

    // A socket's port reads in analog and pressure mode; scePad2Read gives bytes 2-19.
    script().keyDown(kKeyX);
    poll();
    std::memset(rdram + kData, 0xAA, 32);
    // The result is the number of bytes written. They are the libpad record without its first two,
    // so CROSS's pressure moves from 14 to 12 and byte 18 must keep its 0xAA.
    EXPECT_EQ(call(scePad2Read, {3, kData}), 18);
    EXPECT_EQ(rdram[kData] | rdram[kData + 1] << 8, 0xBFFF);
    EXPECT_EQ(rdram[kData + 12], 0xFF);  // CROSS's pressure
    EXPECT_EQ(rdram[kData + 18], 0xAA);

    // The second deletion answers 0, as do the state query and the read, since the number no
    // longer names a socket.
    EXPECT_EQ(call(scePad2DeleteSocket, {3}), 1);
    EXPECT_EQ(call(scePad2DeleteSocket, {3}), 0);
    EXPECT_EQ(call(scePad2GetState, {3}), 0);
    EXPECT_EQ(call(scePad2Read, {3, kData}), 0);
    EXPECT_EQ(call(scePadGetState, {0, 0}), 6);  // deleting a socket leaves its port open
}

// The count goes up by one per call, however little time passes. The first answer serves as the
// base, so the test does not depend on where the count starts.
TEST_F(Libpad, FrameCountCountsCalls) {
    const int32_t first = call(scePadGetFrameCount, {});
    EXPECT_EQ(call(scePadGetFrameCount, {}), first + 1);
    EXPECT_EQ(call(scePadGetFrameCount, {}), first + 2);
    EXPECT_EQ(call(scePadGetModVersion, {}), 0x200);
}

TEST_F(Libpad, StateTexts) {
    struct Row {
        RecompiledFunction fn;
        uint32_t value;
        const char* text;
    };
    const Row rows[] = {{scePadStateIntToStr, 0, "DISCONNECTED"},
                        {scePadStateIntToStr, 1, "FINDPAD"},
                        {scePadStateIntToStr, 5, "EXECCMD"},
                        {scePadStateIntToStr, 6, "STABLE"},
                        {scePadStateIntToStr, 2, "UNKNOWN"},
                        {scePadReqIntToStr, 0, "COMPLETE"},
                        {scePadReqIntToStr, 3, "BUSY"}};
    for (const Row& r : rows) {
        // The 0xAA fill would show through wherever the service wrote nothing. Byte 31 must be 0
        // as well, so the text buffer counts as 32 bytes however short the text is.
        std::memset(rdram + kText, 0xAA, 32);
        EXPECT_EQ(call(r.fn, {r.value, kText}), 0);
        EXPECT_EQ(text(), r.text);
        EXPECT_EQ(rdram[kText + 31], 0);
    }
    // Just 16 bytes are left before the end of memory at 0x0200'0000, so the 32-byte text does not
    // fit and the call fails with -1.
    EXPECT_EQ(call(scePadStateIntToStr, {6, 0x01FF'FFF0}), -1);
}

TEST_F(Libpad, SamplingWithoutARuntime) {
    HostPadInput input;
    input.gamepads[1].available = true;  // the first available of gamepads 0-3
    input.gamepads[1].buttons.set(static_cast<size_t>(platform::GamepadButton::MiddleRight));
    // The two ends of the range give 0 and 255 and the centre 128. A NaN must not reach the
    // conversion to an integer, and it comes out as 0.
    input.gamepads[1].axes = {-1.0f, 1.0f, 0.0f, std::numeric_limits<float>::quiet_NaN()};
    PadSample sample;
    samplePadGamepad(&input, sample);
    EXPECT_EQ(sample.buttons, 0xFFFF & ~kPadStart);
    EXPECT_EQ(sample.leftX, 0);
    EXPECT_EQ(sample.leftY, 255);
    EXPECT_EQ(sample.rightX, 128);
    EXPECT_EQ(sample.rightY, 0);

    HostPadInput keys;
    keys.keys.set(49);  // KEY_ONE: L2 in this table
    keys.keys.set(32);  // SPACE: nothing here
    keys.keys.set(68);  // D
    keys.keys.set(87);  // W
    // The same keys are sampled in both modes. In digital mode the sticks stay at 128, while in
    // analog mode D pushes the left stick to 255 and W pulls it to 0.
    PadSample digital, analog;
    samplePadKeyboard(&keys, false, digital);
    samplePadKeyboard(&keys, true, analog);
    EXPECT_EQ(digital.buttons, 0xFFFF & ~kPadL2);
    EXPECT_EQ(digital.leftX, 128);
    EXPECT_EQ(analog.leftX, 255);
    EXPECT_EQ(analog.leftY, 0);

    // Without input the sample keeps what it held, which for a fresh one means no button pressed.
    PadSample untouched;
    samplePadGamepad(nullptr, untouched);  // no window
    samplePadKeyboard(nullptr, true, untouched);
    EXPECT_EQ(untouched.buttons, 0xFFFF);

    // The values fit (axis + 1) * 127.5 rounded to the nearest: -0.5 gives 63.75 and so 64, 0.5
    // gives 191.25 and so 191. An axis beyond 1 is held at 255.
    for (const auto& [axis, byte] : {std::pair{-1.0f, 0}, {-0.5f, 64}, {0.0f, 128}, {0.5f, 191}, {2.0f, 255}})
        EXPECT_EQ(padAxisToByte(axis), byte) << axis;

    call(scePadPortOpen, {0, 0, 0});
    // The gamepad holds A, so the 0xFFFF below shows that its state was left out. The read itself
    // still succeeds.
    gamepad({platform::StandardButton::A});
    EXPECT_EQ(call(scePadRead, {0, 0, kData}, false), 1);  // no runtime: nothing of the host is read
    EXPECT_EQ(rdram[kData + 2] | rdram[kData + 3] << 8, 0xFFFF);
}

}  // namespace
