// The frame input, scripted through the null window: shot and reload timing, start, coins, the hand-over of player
// 1 between the pad and the mouse, the pad slots, player mode 3, the practice start pulse and the pointer mark.

#include <gmock/gmock.h>

#include "runtime/core/FrameInput.h"
#include "runtime/core/WindowLibraryLayer.h"
#include "tests/runtime/core/RecordingRendererLayer.h"

namespace {

using orun::iop::JvsPlayerInput;
using platform::StandardButton;

// Scripts mouse, key and pad events into a null window and checks the player records that
// FrameInput publishes. Events are queued first; frame() then polls the window and runs
// bookkeeping and sample, and the callback copies the result into players and coins. The tick
// counts vblanks and is passed in by hand, so a test can jump straight to the edge of a hold. In
// this table -1 and -2 are mouse buttons 0 and 1 (shot and reload), 53 is the coin key and 257 is
// start.
constexpr std::array<int32_t, 6> kKeys{-1, -2, 53, 257, 300, 301};
// A 4:3 picture centred in the 1280 x 720 window: (1280 - 960) / 2 = 160. Mouse x 640 is therefore
// its centre, and x 50 lies beside it.
constexpr HostRect kPicture{160, 0, 960, 720};
// kValid is set while the aim is on the picture, so kTrigger without it is a shot off the picture,
// the form a reload takes.
constexpr uint16_t kTrigger = 0x1, kValid = 0x200, kStart = 0x8000;

struct FrameInputTest : testing::Test {
    WindowLibraryLayer window{platform::WindowBackend::Null, platform::AudioBackend::Null};
    std::shared_ptr<RendererLayerLog> log = std::make_shared<RendererLayerLog>();
    RecordingRendererLayer renderer{log};
    RawMouseHolder raw;
    MqgsPauseSettings settings;
    JvsPlayerInput players[2]{};
    int32_t coins = 0;
    double now = 100.0;
    // Being the last member, it is destroyed first, before the window and renderer it was built
    // with.
    std::unique_ptr<FrameInput> input;

    void SetUp() override {
        window.openWindow(1280, 720, "test");
        make({.playMode = true, .rendererOpen = true});
    }
    // Replaces the input object, which drops its running holds and pad slots; the window's script,
    // raw, settings and now carry over.
    void make(FrameInputSwitches switches) {
        input = std::make_unique<FrameInput>(window, &renderer, switches,
                                             [this](const JvsPlayerInput (&p)[2], int32_t c) {
                                                 players[0] = p[0];
                                                 players[1] = p[1];
                                                 coins = c;
                                             });
    }
    platform::ScriptedInput& script() { return *window.gameWindow()->script(); }
    // Polling comes first because the events scripted since the last frame reach the input through
    // it. now moves on by 1/60 s a call, however far the tick jumps.
    void frame(uint64_t tick, bool pulse = false) {
        window.pollInput();
        input->bookkeeping(raw, settings, nullptr);
        input->sample(raw, settings, kKeys, kPicture, tick, pulse, now);
        now += 1.0 / 60;
    }
    // Press and release both land before the next poll, so the input has to catch the press
    // itself; the button is already up when the frame samples it.
    void click(int button) {
        script().mouseButtonDown(button);
        script().mouseButtonUp(button);
    }
    void tap(int key) {
        script().keyDown(key);
        script().keyUp(key);
    }
    // Sets the pad's whole state, so an empty list releases all buttons while the pad stays
    // connected.
    void pad(int index, std::initializer_list<StandardButton> held) {
        platform::StandardGamepad state;
        for (const StandardButton b : held) state.buttons[static_cast<size_t>(b)] = true;
        script().connectGamepad(index, state);
    }
};

// A shot at tick 10 holds the trigger for six vblanks, 10 to 15, and lets go at 16. The click at
// 13 is dropped, not queued: at 16 the trigger is up.
TEST_F(FrameInputTest, AShotInsideTheHoldIsIgnoredAndTheNextOneLatchesTheNewAim) {
    script().moveMouse(640, 360);
    click(0);
    frame(10);
    ASSERT_EQ(players[0].switches, kTrigger | kValid);
    const JvsPlayerInput first = players[0];
    script().moveMouse(300, 200);
    click(0);
    frame(13);  // inside the hold: the first aim stays
    EXPECT_EQ(players[0].switches, kTrigger | kValid);
    EXPECT_EQ(players[0].gunX, first.gunX);
    frame(15);
    EXPECT_EQ(players[0].gunY, first.gunY);
    frame(16);  // the hold is over: the current aim, trigger up
    EXPECT_EQ(players[0].switches, kValid);
    const JvsPlayerInput moved = players[0];
    EXPECT_NE(moved.gunX, first.gunX);
    click(0);
    frame(17);
    EXPECT_EQ(players[0].switches, kTrigger | kValid);
    EXPECT_EQ(players[0].gunX, moved.gunX);
}

// The reload asked for at 12 waits for the shot to end at 16, then for two vblanks with the
// trigger up (16 and 17). It then holds the trigger from 18 to 23, six vblanks again. Without that
// gap the shot and the reload would look like one long press.
TEST_F(FrameInputTest, AReloadDuringAHoldWaitsTwoVblanksThenShootsOffThePicture) {
    script().moveMouse(640, 360);
    click(0);
    frame(10);  // held until 16
    click(1);
    frame(12);
    EXPECT_EQ(players[0].switches, kTrigger | kValid);
    for (const uint64_t tick : {16u, 17u}) {
        frame(tick);
        EXPECT_EQ(players[0].switches, kValid) << tick;
    }
    for (uint64_t tick = 18; tick < 24; ++tick) {
        frame(tick);
        EXPECT_EQ(players[0].switches, kTrigger) << tick;
        EXPECT_EQ(players[0].gunX, 0xFFFF);
        EXPECT_EQ(players[0].gunY, 0xFFFF);
    }
    frame(24);
    EXPECT_EQ(players[0].switches, kValid);
}

// Pressed at 5 and held for 16 vblanks, start is still down at 20 and up at 5 + 16 = 21.
TEST_F(FrameInputTest, StartIsHeldForSixteenVblanks) {
    script().moveMouse(640, 360);
    tap(257);
    frame(5);
    EXPECT_EQ(players[0].switches & kStart, kStart);
    frame(20);
    EXPECT_EQ(players[0].switches & kStart, kStart);
    frame(21);
    EXPECT_EQ(players[0].switches & kStart, 0);
}

TEST_F(FrameInputTest, CoinsCountUnlessFreePlay) {
    for (const bool freePlay : {false, true}) {
        SCOPED_TRACE(freePlay);
        make({.playMode = true, .freePlay = freePlay, .rendererOpen = true});
        pad(0, {});
        frame(1);
        tap(53);
        pad(0, {StandardButton::Back});  // View
        frame(2);
        // The coin key and the pad's View button each add one within the same frame, hence 2.
        EXPECT_EQ(coins, freePlay ? 0 : 2);
        // Unplugging the pad and running a frame lets the second pass begin with an empty slot.
        script().disconnectGamepad(0);
        frame(3);
    }
}

TEST_F(FrameInputTest, TheMouseTakesPlayerOneBackFromThePadOnlyWhenItMovesMoreThanOnePixel) {
    script().moveMouse(640, 360);
    pad(0, {});
    frame(1);
    pad(0, {StandardButton::A});
    frame(2);
    EXPECT_TRUE(input->padDrivesPlayer1());
    // The pad is released first, so nothing but the mouse can change who drives player 1 in the
    // next two frames.
    pad(0, {});
    script().moveMouse(641, 360);
    frame(3);
    EXPECT_TRUE(input->padDrivesPlayer1());
    script().moveMouse(643, 360);
    frame(4);
    EXPECT_FALSE(input->padDrivesPlayer1());
}

TEST_F(FrameInputTest, PlayerModeThreeKeepsPlayerTwoIdle) {
    pad(0, {});
    pad(1, {});
    frame(1);
    pad(1, {StandardButton::A, StandardButton::Start});
    frame(2);
    EXPECT_EQ(players[1].switches & kTrigger, kTrigger);  // player 2 on the second pad
    settings.playerMode = 3;
    // Releasing the buttons makes the next press a fresh one, so the idle record cannot be
    // explained by buttons that were simply still held.
    pad(1, {});
    frame(3);
    pad(1, {StandardButton::A, StandardButton::Start});
    frame(4);
    EXPECT_EQ(players[1].switches, 0);
    EXPECT_EQ(players[1].gunX, 0xFFFF);
    EXPECT_EQ(players[1].gunY, 0xFFFF);
}

TEST_F(FrameInputTest, AnUnpluggedPadFreesItsSlotForTheNextPadAtTheCentre) {
    pad(0, {});
    pad(1, {});
    frame(1);
    EXPECT_EQ(input->padIndices(), (std::array<int, 2>{0, 1}));
    platform::StandardGamepad pushed;
    pushed.axes[0] = 1.0f;  // full right on player 2's stick
    script().connectGamepad(1, pushed);
    frame(2);
    frame(3);
    EXPECT_GT(input->padSlots()[1].x, 0.5);
    script().disconnectGamepad(1);
    frame(4);
    EXPECT_EQ(input->padIndices(), (std::array<int, 2>{0, -1}));
    // The new pad has index 2 but takes slot 1, the free one, and starts at 0.5, 0.5 instead of
    // inheriting the aim the old pad had pushed to the right.
    pad(2, {});
    frame(5);
    EXPECT_EQ(input->padIndices(), (std::array<int, 2>{0, 2}));
    EXPECT_EQ(input->padSlots()[1].x, 0.5);
    EXPECT_EQ(input->padSlots()[1].y, 0.5);
}

TEST_F(FrameInputTest, ThePracticeStartPulseHoldsPlayerOnesStartOnlyWithAChapter) {
    script().moveMouse(640, 360);
    frame(1, true);
    EXPECT_EQ(players[0].switches & kStart, 0);
    make({.playMode = true, .practiceChapter = true, .rendererOpen = true});
    frame(2, true);
    EXPECT_EQ(players[0].switches & kStart, kStart);
    // Start follows the pulse and drops in the very next frame, unlike a tapped start key, which
    // stays down for sixteen vblanks.
    frame(3, false);
    EXPECT_EQ(players[0].switches & kStart, 0);
}

TEST_F(FrameInputTest, ThePointerMarkIsDrawnOnlyWhileFocusedWithAValidRecord) {
    make({.playMode = false, .rendererOpen = false});
    script().moveMouse(640, 360);
    frame(1);
    input->drawPointerMark();
    // The hidden cursor serves as the sign that the mark was drawn in its place.
    EXPECT_TRUE(window.isCursorHidden());
    script().moveMouse(50, 360);  // beside the picture
    frame(2);
    input->drawPointerMark();
    EXPECT_FALSE(window.isCursorHidden());
    script().moveMouse(640, 360);
    frame(3);
    // No frame runs between losing focus and drawing, so the record from tick 3 is still valid and
    // drawPointerMark has to check the focus itself.
    script().setFocused(false);
    input->drawPointerMark();
    EXPECT_FALSE(window.isCursorHidden());
}

TEST_F(FrameInputTest, CrosshairsFollowThePadAndHideForTheMouse) {
    pad(0, {});
    frame(1);
    pad(0, {StandardButton::A});
    frame(2);
    ASSERT_GE(log->crosshairs.size(), 2u);
    // The log keeps growing, so the latest frame is read from its end, where player 1's entry
    // (index 0) is the last but one.
    const auto p1 = log->crosshairs[log->crosshairs.size() - 2];
    EXPECT_EQ(p1.player, 0);
    EXPECT_EQ(p1.style, settings.p1Sight);
    EXPECT_FLOAT_EQ(p1.x, 0.5f);  // the pad's aim starts at the picture's centre
    EXPECT_FLOAT_EQ(p1.y, 0.5f);
    EXPECT_TRUE(window.isCursorHidden());
    script().moveMouse(900, 500);
    frame(3);
    EXPECT_EQ(log->crosshairs[log->crosshairs.size() - 2].style, -1);  // standard look on the mouse: no crosshair
    EXPECT_FALSE(window.isCursorHidden());
}

}  // namespace
