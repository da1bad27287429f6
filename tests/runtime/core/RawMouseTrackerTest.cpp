// Light-gun mouse tracking on a synthetic report feed: single and two-player modes, claims by trigger pull,
// pending positions, removal, focus loss, the absolute mapping and relative moves.

#include <gtest/gtest.h>

#include "runtime/core/RawMouseTracker.h"
#include "tests/support/TempDir.h"

namespace {

using namespace platform;

// Screens and a game window whose client area starts at screen (100, 50).
class FakeScreen final : public ScreenGeometry {
public:
    ScreenRect virtualScreen() const override { return virtualRect; }
    ScreenRect primaryScreen() const override { return primaryRect; }
    std::optional<ScreenPoint> cursorPosition() const override { return cursor; }
    std::optional<ScreenPoint> screenToClient(ScreenPoint p) const override {
        // An empty result stands for a failed conversion, which the tracker has to handle apart
        // from a point that merely lies outside the client area.
        if (!converts) return std::nullopt;
        return ScreenPoint{p.x - clientOrigin.x, p.y - clientOrigin.y};
    }
    ScreenRect clientRect() const override { return client; }

    // Rectangles are given as left, top, width and height. The virtual screen runs from x -1920 to
    // 1919, as with a second monitor to the left of the primary one, so the two mappings give
    // different x values.
    ScreenRect virtualRect{-1920, 0, 3840, 1080};
    ScreenRect primaryRect{0, 0, 1920, 1080};
    std::optional<ScreenPoint> cursor = ScreenPoint{400, 300};
    ScreenPoint clientOrigin{100, 50};
    ScreenRect client{0, 0, 640, 480};
    bool converts = true;
};

constexpr RawDeviceHandle kGunA = 0xA1;
constexpr RawDeviceHandle kGunB = 0xB2;
constexpr RawDeviceHandle kGunC = 0xC3;
constexpr RawDeviceHandle kMouse = 0x33;

// The coordinates are positions on a 0 to 65535 scale across the screen, not pixels.
RawMouseReport absolute(RawDeviceHandle device, int32_t x, int32_t y, uint32_t buttons = 0) {
    return {device, kRawMouseAbsolute, x, y, buttons};
}
RawMouseReport relative(RawDeviceHandle device, int32_t dx, int32_t dy, uint32_t buttons = 0) {
    // Without the absolute flag, the same two fields are read as distances moved.
    return {device, 0, dx, dy, buttons};
}

class RawMouseTrackerTest : public testing::Test {
protected:
    FakeScreen screen;
    // The tracker is built from screen, so screen must stay declared before it: members are
    // constructed in declaration order.
    RawMouseTracker tracker{screen};
};

TEST_F(RawMouseTrackerTest, RelativeMouseStartsAtTheCursorAndMovesFromItsSecondReport) {
    // The first report only fixes the starting point. Its own movement of 50, 50 is dropped,
    // otherwise x would be 350.
    tracker.handleRawInput(relative(kMouse, 50, 50));
    EXPECT_TRUE(tracker.pointer(0).valid);
    EXPECT_EQ(tracker.pointer(0).x, 300);  // cursor (400, 300) in client coordinates
    EXPECT_EQ(tracker.pointer(0).y, 250);
    tracker.handleRawInput(relative(kMouse, 5, -7));
    EXPECT_EQ(tracker.pointer(0).x, 305);
    EXPECT_EQ(tracker.pointer(0).y, 243);
}

TEST_F(RawMouseTrackerTest, RelativeMovesStopAtTheClientEdges) {
    tracker.handleRawInput(relative(kMouse, 0, 0));
    // From (300, 250) this overshoots both ways and stops at 0 and at 479, the last row of a
    // client area 480 high.
    tracker.handleRawInput(relative(kMouse, -100000, 100000));
    EXPECT_EQ(tracker.pointer(0).x, 0);
    EXPECT_EQ(tracker.pointer(0).y, 479);
    // The largest possible deltas must reach the opposite edges without wrapping around.
    tracker.handleRawInput(relative(kMouse, INT32_MAX, INT32_MIN));
    EXPECT_EQ(tracker.pointer(0).x, 639);
    EXPECT_EQ(tracker.pointer(0).y, 0);
}

TEST_F(RawMouseTrackerTest, FirstRelativeReportWithoutACursorLeavesThePointerUnknown) {
    // A relative mouse has no position of its own, so without a cursor there is nothing to start
    // from.
    screen.cursor.reset();
    tracker.handleRawInput(relative(kMouse, 5, 5));
    EXPECT_FALSE(tracker.pointer(0).valid);
}

TEST_F(RawMouseTrackerTest, AbsoluteReportsMapOverThePrimaryOrTheVirtualScreen) {
    // The top of the scale lands on the last pixel, 1919 and not 1920. Taking off the client
    // origin gives (1819, 1029).
    tracker.handleRawInput(absolute(kGunA, 65535, 65535));
    EXPECT_EQ(tracker.pointer(0).x, 1919 - 100);  // screen (1919, 1079), before the client conversion
    EXPECT_EQ(tracker.pointer(0).y, 1079 - 50);
    tracker.handleRawInput(absolute(kGunA, 0, 32768));
    EXPECT_EQ(tracker.pointer(0).x, -100);  // not clamped to the client area
    EXPECT_EQ(tracker.pointer(0).y, 540 - 50);
    // The virtual desktop flag switches the mapping to the virtual screen, so x 0 becomes -1920
    // rather than 0.
    tracker.handleRawInput({kGunA, kRawMouseAbsolute | kRawMouseVirtualDesktop, 0, 70000, 0});
    EXPECT_EQ(tracker.pointer(0).x, -1920 - 100);
    EXPECT_EQ(tracker.pointer(0).y, 1079 - 50);  // clamped to 65535 first
    // A position that cannot be converted makes the pointer invalid instead of leaving the
    // previous one in place.
    screen.converts = false;
    tracker.handleRawInput(absolute(kGunA, 100, 100));
    EXPECT_FALSE(tracker.pointer(0).valid);
}

TEST_F(RawMouseTrackerTest, SingleModeAbsoluteDeviceShutsOutOtherMiceUntilRemoved) {
    tracker.handleRawInput(absolute(kGunA, 0, 0));
    // The gun has already reported, so both the movement and the click of this mouse are ignored.
    tracker.handleRawInput(relative(kMouse, 0, 0, kRawButtonLeftDown));
    EXPECT_EQ(tracker.pointer(0).x, -100);
    EXPECT_EQ(tracker.takeButtons(0), 0u);
    // Several buttons going down in one report are all kept, combined into one mask.
    tracker.handleRawInput(absolute(kGunA, 0, 0, kRawButtonLeftDown | kRawButtonRightDown));
    EXPECT_EQ(tracker.takeButtons(0), kTrackedLeft | kTrackedRight);
    EXPECT_EQ(tracker.takeButtons(0), 0u);  // taking clears them

    // Removal drops the gun's position and its hold on single mode, so the relative mouse can take
    // over with its next report.
    tracker.removeDevice(kGunA);
    EXPECT_FALSE(tracker.pointer(0).valid);
    tracker.handleRawInput(relative(kMouse, 0, 0, kRawButtonMiddleDown));
    EXPECT_TRUE(tracker.pointer(0).valid);
    EXPECT_EQ(tracker.takeButtons(0), kTrackedMiddle);
}

TEST_F(RawMouseTrackerTest, ButtonDownTransitionsSetTheirBits) {
    tracker.handleRawInput(absolute(kGunA, 0, 0, kRawButton4Down));
    // The bits of separate reports add up until takeButtons collects them.
    tracker.handleRawInput(absolute(kGunA, 0, 0, kRawButton5Down));
    EXPECT_EQ(tracker.takeButtons(0), kTrackedButton4 | kTrackedButton5);
}

TEST_F(RawMouseTrackerTest, TwoPlayerGunsClaimPlayersByTriggerPull) {
    tracker.setTwoPlayer(true);
    // A relative mouse never claims, even with a click.
    tracker.handleRawInput(relative(kMouse, 1, 1, kRawButtonLeftDown));
    EXPECT_FALSE(tracker.pointer(0).valid);

    // Gun A moves (pending position), then pulls: it claims P1 without a shot.
    tracker.handleRawInput(absolute(kGunA, 65535, 0));
    EXPECT_FALSE(tracker.pointer(0).valid);
    // The claim uses the position of the pull itself, x 0 and so -100, not the pending one at
    // 1819. The pull is spent on the claim, and the next one counts as a shot.
    tracker.handleRawInput(absolute(kGunA, 0, 0, kRawButtonLeftDown));
    EXPECT_TRUE(tracker.pointer(0).valid);
    EXPECT_EQ(tracker.pointer(0).x, -100);
    EXPECT_EQ(tracker.takeButtons(0), 0u);
    tracker.handleRawInput(absolute(kGunA, 0, 0, kRawButtonLeftDown));
    EXPECT_EQ(tracker.takeButtons(0), kTrackedLeft);

    // Gun B claims P2; gun C claims nothing; A stays on P1.
    tracker.handleRawInput(absolute(kGunB, 65535, 65535, kRawButtonLeftDown));
    EXPECT_TRUE(tracker.pointer(1).valid);
    EXPECT_EQ(tracker.pointer(1).x, 1819);
    EXPECT_EQ(tracker.takeButtons(1), 0u);
    tracker.handleRawInput(absolute(kGunC, 32768, 32768, kRawButtonLeftDown));
    // Gun C pulls twice because a successful claim would swallow the first pull; the second would
    // then show up as a shot.
    tracker.handleRawInput(absolute(kGunC, 32768, 32768, kRawButtonLeftDown));
    EXPECT_EQ(tracker.pointer(0).x, -100);
    EXPECT_EQ(tracker.pointer(1).x, 1819);
    EXPECT_EQ(tracker.takeButtons(0) | tracker.takeButtons(1), 0u);

    // Removing gun A frees P1 for gun C.
    tracker.removeDevice(kGunA);
    EXPECT_FALSE(tracker.pointer(0).valid);
    // P2 still belongs to gun B, so gun C gets the freed P1. The middle of the scale maps to
    // screen x 960.
    tracker.handleRawInput(absolute(kGunC, 32768, 32768, kRawButtonLeftDown));
    EXPECT_TRUE(tracker.pointer(0).valid);
    EXPECT_EQ(tracker.pointer(0).x, 960 - 100);
}

TEST_F(RawMouseTrackerTest, ClaimTakesThePendingPositionWhenItsOwnCannotBeMapped) {
    tracker.setTwoPlayer(true);
    tracker.handleRawInput(absolute(kGunA, 65535, 0));
    // The conversion fails only after the pending position was stored, so the claim falls back on
    // that earlier point at 1819 instead of leaving P1 without a position.
    screen.converts = false;
    tracker.handleRawInput(absolute(kGunA, 0, 0, kRawButtonLeftDown));
    EXPECT_TRUE(tracker.pointer(0).valid);
    EXPECT_EQ(tracker.pointer(0).x, 1919 - 100);
}

TEST_F(RawMouseTrackerTest, FocusLossClearsPositionsAndButtonsAndKeepsBindings) {
    tracker.setTwoPlayer(true);
    tracker.handleRawInput(absolute(kGunA, 0, 0, kRawButtonLeftDown));
    // The first pull claims P1 and the second leaves a shot waiting, so that focusLost has a
    // button to clear.
    tracker.handleRawInput(absolute(kGunA, 0, 0, kRawButtonLeftDown));
    tracker.focusLost();
    EXPECT_FALSE(tracker.pointer(0).valid);
    EXPECT_EQ(tracker.takeButtons(0), 0u);
    // Still bound: its next report moves P1 and a pull counts as a shot, not a claim.
    tracker.handleRawInput(absolute(kGunA, 0, 0, kRawButtonLeftDown));
    EXPECT_TRUE(tracker.pointer(0).valid);
    EXPECT_EQ(tracker.takeButtons(0), kTrackedLeft);
}

TEST_F(RawMouseTrackerTest, ModeSwitchForgetsBindings) {
    tracker.setTwoPlayer(true);
    tracker.handleRawInput(absolute(kGunA, 0, 0, kRawButtonLeftDown));
    // Setting the mode it already has still resets the tracker, so gun A must claim again.
    tracker.setTwoPlayer(true);
    tracker.handleRawInput(absolute(kGunA, 0, 0));
    EXPECT_FALSE(tracker.pointer(0).valid);  // unbound again: only a pending position
    tracker.setTwoPlayer(false);
    // The relative mouse is accepted at once, which shows that gun A's earlier absolute reports do
    // not shut it out of the new mode.
    tracker.handleRawInput(relative(kMouse, 0, 0));
    EXPECT_TRUE(tracker.pointer(0).valid);
}

TEST_F(RawMouseTrackerTest, PlayerPositionScalesTheClientAreaOrFallsBack) {
    const PointerPosition fallback{7, 9};
    RawMouseHolder holder;
    // The holder has no tracker yet, so the fallback is returned unscaled.
    EXPECT_EQ(playerPosition(holder, fallback, 640, 448, 0).x, 7);

    holder.tracker = std::make_unique<RawMouseTracker>(screen);
    EXPECT_EQ(playerPosition(holder, fallback, 640, 448, 0).y, 9);  // pointer not valid
    holder.tracker->handleRawInput(relative(kMouse, 0, 0));         // client (300, 250)
    // The 640x480 client area is scaled to 320x224: x is 300 * 320 / 640 = 150 and y is 250 * 224
    // / 480, about 116.67. The result is fractional, not rounded to a pixel.
    const PointerPosition p = playerPosition(holder, fallback, 320, 224, 0);
    EXPECT_DOUBLE_EQ(p.x, 150);
    EXPECT_DOUBLE_EQ(p.y, 250 * 224.0 / 480);
    // The pointer is still valid here, but an empty client area gives nothing to scale by, so the
    // fallback is used.
    screen.client = {0, 0, 0, 0};  // minimised
    EXPECT_EQ(playerPosition(holder, fallback, 640, 448, 0).x, 7);
}

TEST_F(RawMouseTrackerTest, RegistrationNeedsAWindowAndAMouse) {
    RawMouseHolder holder;
    std::string error;
    EXPECT_FALSE(createRawMouseTracker(holder, nullptr, error));
    testing_support::TempDir noDevices;
    // An empty folder stands in for the device folder, so the result does not depend on the mice
    // of the machine running the test.
    EXPECT_FALSE(createRawMouseTracker(holder, &screen, error, noDevices.path()));
    EXPECT_FALSE(holder.tracker);
    EXPECT_NE(error.find("no mouse"), std::string::npos) << error;
}

}  // namespace
