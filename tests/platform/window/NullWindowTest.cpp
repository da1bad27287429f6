// Scripted input through the null backend: what each query answers after each poll.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/RgbaImage.h"
#include "platform/window/WindowLibrary.h"
#include "tests/support/TempDir.h"

using namespace platform;

namespace {

// GLFW numbering: letters have their ASCII codes, and keys without a character, such as Enter,
// start at 256.
constexpr int kKeyA = 65;
constexpr int kKeyG = 71;
constexpr int kKeyEnter = 257;

// Every test opens its own window, so no input state carries over. The 640 by 448 size is what the
// borderless and fullscreen test expects to get back.
std::unique_ptr<GameWindow> openNull(uint32_t flags = 0) {
    auto window = GameWindow::open({640, 448, "test", flags, WindowBackend::Null});
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_TRUE(window->isNull());
    return window;
}

// Asks pad 0 only, and passes the enum's own value as the button number.
bool gamepadButton(const GameWindow& w, GamepadButton b) {
    return w.isGamepadButtonDown(0, int(b));
}

}  // namespace

TEST(NullWindow, HasNoNativeHandles) {
    auto window = openNull();
    EXPECT_EQ(window->nativeHandles().display, nullptr);
    EXPECT_EQ(window->nativeHandles().window, nullptr);
}

TEST(NullWindow, KeyIsPressedOnlyInThePollWhereItWentDown) {
    auto window = openNull();
    // Key, mouse and gamepad events scripted here are checked after the next pollInput(), so
    // everything scripted between two polls belongs to one step.
    ScriptedInput& script = *window->script();

    script.keyDown(kKeyA);
    window->pollInput();
    EXPECT_TRUE(window->isKeyDown(kKeyA));
    EXPECT_TRUE(window->isKeyPressed(kKeyA));
    EXPECT_FALSE(window->isKeyReleased(kKeyA));

    // A poll without new events: the key stays down, but its press belonged to the poll before.
    window->pollInput();
    EXPECT_TRUE(window->isKeyDown(kKeyA));
    EXPECT_FALSE(window->isKeyPressed(kKeyA));

    script.keyUp(kKeyA);
    window->pollInput();
    EXPECT_FALSE(window->isKeyDown(kKeyA));
    EXPECT_TRUE(window->isKeyReleased(kKeyA));

    // A tap between two polls is still a press.
    script.keyDown(kKeyG);
    script.keyUp(kKeyG);
    // The key is up before and after this poll, so comparing held states would miss the tap; the
    // press has to be recorded from the event itself.
    window->pollInput();
    EXPECT_TRUE(window->isKeyPressed(kKeyG));
    EXPECT_FALSE(window->isKeyDown(kKeyG));

    // Codes outside the range answer false instead of reading past the table: -1 is just below it
    // and kKeyCodeCount the first one above.
    EXPECT_FALSE(window->isKeyDown(-1));
    EXPECT_FALSE(window->isKeyPressed(kKeyCodeCount));
}

TEST(NullWindow, PressedKeyQueueHoldsThePollsPressesInOrder) {
    auto window = openNull();
    window->script()->keyDown(kKeyG);
    window->script()->keyDown(kKeyEnter);
    window->script()->keyDown(kKeyG);  // still held: no second press
    window->pollInput();
    // Each call takes one key off the queue and 0 means it is empty, so a caller can loop until it
    // gets 0.
    EXPECT_EQ(window->nextPressedKey(), kKeyG);
    EXPECT_EQ(window->nextPressedKey(), kKeyEnter);
    EXPECT_EQ(window->nextPressedKey(), 0);
    // Both keys are still held here, and holding must not queue them again.
    window->pollInput();
    EXPECT_EQ(window->nextPressedKey(), 0);
}

TEST(NullWindow, MouseButtonsPositionAndWheel) {
    auto window = openNull();
    ScriptedInput& script = *window->script();
    script.moveMouse(120.5f, 33.0f);
    script.mouseButtonDown(kMouseButtonRight);
    script.scrollWheel(1.0f);
    script.scrollWheel(2.0f);
    window->pollInput();
    EXPECT_FLOAT_EQ(window->mousePosition().x, 120.5f);
    EXPECT_FLOAT_EQ(window->mousePosition().y, 33.0f);
    EXPECT_TRUE(window->isMouseButtonPressed(kMouseButtonRight));
    EXPECT_TRUE(window->isMouseButtonDown(kMouseButtonRight));
    EXPECT_FALSE(window->isMouseButtonDown(kMouseButtonLeft));
    // Wheel steps within one poll add up: 1 + 2 = 3.
    EXPECT_FLOAT_EQ(window->mouseWheelMove(), 3.0f);

    script.mouseButtonUp(kMouseButtonRight);
    window->pollInput();
    EXPECT_FALSE(window->isMouseButtonPressed(kMouseButtonRight));
    EXPECT_TRUE(window->isMouseButtonReleased(kMouseButtonRight));
    // The wheel reports movement per poll and falls back to 0, while the position stays where the
    // mouse was last put.
    EXPECT_FLOAT_EQ(window->mouseWheelMove(), 0.0f);
    EXPECT_FLOAT_EQ(window->mousePosition().x, 120.5f);
}

TEST(NullWindow, GamepadButtonsFollowTheGamesNumbering) {
    // Pairs a button of the standard pad layout with the number the game uses. 10 and 12 are
    // missing from the table because the triggers come from axes; the next test covers them.
    struct Row {
        StandardButton standard;
        GamepadButton number;
    };
    constexpr Row kTable[] = {
        {StandardButton::DpadUp, GamepadButton::LeftFaceUp},          // 1
        {StandardButton::DpadRight, GamepadButton::LeftFaceRight},    // 2
        {StandardButton::DpadDown, GamepadButton::LeftFaceDown},      // 3
        {StandardButton::DpadLeft, GamepadButton::LeftFaceLeft},      // 4
        {StandardButton::Y, GamepadButton::RightFaceUp},              // 5
        {StandardButton::B, GamepadButton::RightFaceRight},           // 6
        {StandardButton::A, GamepadButton::RightFaceDown},            // 7
        {StandardButton::X, GamepadButton::RightFaceLeft},            // 8
        {StandardButton::LeftBumper, GamepadButton::LeftTrigger1},    // 9
        {StandardButton::RightBumper, GamepadButton::RightTrigger1},  // 11
        {StandardButton::Back, GamepadButton::MiddleLeft},            // 13
        {StandardButton::Guide, GamepadButton::Middle},               // 14
        {StandardButton::Start, GamepadButton::MiddleRight},          // 15
        {StandardButton::LeftThumb, GamepadButton::LeftThumb},        // 16
        {StandardButton::RightThumb, GamepadButton::RightThumb},      // 17
    };
    auto window = openNull();
    for (const Row& row : kTable) {
        SCOPED_TRACE(int(row.number));
        StandardGamepad pad;
        pad.buttons[size_t(row.standard)] = true;
        // Connecting to an occupied slot replaces the pad's state, so the button of the previous
        // row is no longer held.
        window->script()->connectGamepad(0, pad);
        window->pollInput();
        // Goes through every number, not just the expected one, so a button that also sets a
        // second number fails.
        for (int number = 0; number < kGamepadButtonCount; ++number)
            EXPECT_EQ(window->isGamepadButtonDown(0, number), number == int(row.number)) << "button " << number;
    }
}

TEST(NullWindow, TriggersCountAsButtonsPastTheThresholdAndAxesPassThrough) {
    auto window = openNull();
    StandardGamepad pad;
    // In order: left stick x and y, right stick x and y, left trigger, right trigger. The trigger
    // values, 0.05 and 0.6, lie on either side of the threshold at which a pull counts as a
    // button.
    pad.axes = {-1.0f, 0.5f, 0.25f, -0.75f, 0.05f, 0.6f};
    // Slot 1 with slot 0 left empty shows that the slots are independent.
    window->script()->connectGamepad(1, pad);
    window->pollInput();
    EXPECT_TRUE(window->isGamepadAvailable(1));
    EXPECT_FALSE(window->isGamepadAvailable(0));
    EXPECT_FALSE(window->isGamepadButtonDown(1, int(GamepadButton::LeftTrigger2)));  // 10: only just pulled
    EXPECT_TRUE(window->isGamepadButtonDown(1, int(GamepadButton::RightTrigger2)));  // 12
    EXPECT_FLOAT_EQ(window->gamepadAxis(1, int(GamepadAxis::LeftX)), -1.0f);
    EXPECT_FLOAT_EQ(window->gamepadAxis(1, int(GamepadAxis::LeftY)), 0.5f);
    EXPECT_FLOAT_EQ(window->gamepadAxis(1, int(GamepadAxis::RightX)), 0.25f);
    EXPECT_FLOAT_EQ(window->gamepadAxis(1, int(GamepadAxis::RightY)), -0.75f);
    EXPECT_FLOAT_EQ(window->gamepadAxis(0, int(GamepadAxis::LeftX)), 0.0f);  // no pad 0
    // kGamepadAxisCount is the first index past the axes; like a missing pad, it reads as 0.
    EXPECT_FLOAT_EQ(window->gamepadAxis(1, kGamepadAxisCount), 0.0f);
}

TEST(NullWindow, GamepadPressIsSeenOnceThenHeldUntilDisconnected) {
    auto window = openNull();
    StandardGamepad pad;
    pad.buttons[size_t(StandardButton::A)] = true;
    const int a = int(GamepadButton::RightFaceDown);
    window->script()->connectGamepad(0, pad);
    window->pollInput();
    EXPECT_TRUE(window->isGamepadButtonPressed(0, a));
    window->pollInput();
    EXPECT_FALSE(window->isGamepadButtonPressed(0, a));
    EXPECT_TRUE(gamepadButton(*window, GamepadButton::RightFaceDown));
    // The button is still held when the pad goes away. The next poll has to turn that into a
    // release, or code waiting for one would see the button stuck.
    window->script()->disconnectGamepad(0);
    window->pollInput();
    EXPECT_FALSE(window->isGamepadAvailable(0));
    EXPECT_FALSE(window->isGamepadButtonDown(0, a));
    EXPECT_TRUE(window->isGamepadButtonReleased(0, a));
}

TEST(NullWindow, ExitKeyAndCloseRequestEndTheLoop) {
    auto window = openNull();
    window->pollInput();
    EXPECT_FALSE(window->shouldClose());
    // Escape is the exit key unless setExitKey changes it, and pollInput turns its press into a
    // close request.
    window->script()->keyDown(kKeyEscape);
    window->pollInput();
    EXPECT_TRUE(window->shouldClose());
    window->script()->keyUp(kKeyEscape);
    // Letting go of the key does not withdraw the request.
    window->pollInput();
    EXPECT_TRUE(window->shouldClose()) << "a close request stays";

    auto noExitKey = openNull();
    // 0 stands for no key, so this turns the exit key off and Escape becomes an ordinary key.
    noExitKey->setExitKey(0);
    noExitKey->script()->keyDown(kKeyEscape);
    noExitKey->pollInput();
    EXPECT_FALSE(noExitKey->shouldClose());
    noExitKey->script()->requestClose();
    // There is no poll in between: unlike a scripted key, a close request shows at once.
    EXPECT_TRUE(noExitKey->shouldClose());

    auto closed = openNull();
    closed->close();
    EXPECT_TRUE(closed->shouldClose()) << "as a closed GLFW window answers";
}

// input() hands out a snapshot that later polls replace but do not modify. A second thread reads
// snapshots while this one publishes 2000 of them, and counts those in which the mouse position
// and the key disagree.
TEST(NullWindow, HeldSnapshotStaysWholeWhileLaterPollsPublish) {
    auto window = openNull();
    ScriptedInput& script = *window->script();
    // Atomic because both threads use them. The counter is compared only after join(), when the
    // reader can no longer add to it.
    std::atomic<bool> done = false;
    std::atomic<int> torn = 0;
    std::thread reader([&] {
        while (!done) {
            const auto snapshot = window->input();
            // Each poll moves the mouse to its index and holds A exactly on odd polls.
            if (snapshot->isKeyDown(kKeyA) != (int(snapshot->mousePosition().x) % 2 == 1)) ++torn;
        }
    });
    for (int poll = 1; poll <= 2000; ++poll) {
        // The mouse and the key are both scripted before the one pollInput() below, so a published
        // snapshot has to carry the pair together.
        script.moveMouse(float(poll), 0.0f);
        if (poll % 2)
            script.keyDown(kKeyA);
        else
            script.keyUp(kKeyA);
        window->pollInput();
    }
    // 2000 is even, so the last pass leaves x = 2000 with A up; the held snapshot must still say
    // so after one more poll.
    const auto held = window->input();
    script.keyUp(kKeyA);
    window->pollInput();
    // Must come before join(): the reader loops until it sees this.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_FLOAT_EQ(held->mousePosition().x, 2000.0f);
    EXPECT_FALSE(held->isKeyDown(kKeyA));
}

TEST(NullWindow, SizeChangesShowAsResizedOnTheNextPoll) {
    auto window = openNull(kWindowHidden | kWindowUnfocused);
    EXPECT_TRUE(window->isHidden());
    EXPECT_FALSE(window->isFocused());
    window->show();
    window->focus();
    EXPECT_FALSE(window->isHidden());
    EXPECT_TRUE(window->isFocused());

    // The new size is checked together with the flag after the poll; the next poll, with no
    // further change, clears the flag.
    window->setSize(800, 600);
    window->pollInput();
    EXPECT_TRUE(window->isResized());
    EXPECT_EQ(window->screenWidth(), 800);
    EXPECT_EQ(window->renderHeight(), 600);
    window->pollInput();
    EXPECT_FALSE(window->isResized());

    // Set before the toggle, because borderless mode takes its size from the monitor.
    window->script()->setMonitor({100, 0, 1280, 1024});
    window->toggleBorderlessWindowed();
    EXPECT_TRUE(window->isBorderlessWindowed());
    EXPECT_EQ(window->screenWidth(), 1280);
    EXPECT_EQ(window->screenHeight(), 1024);
    window->toggleBorderlessWindowed();
    // Back to the size in force before the toggle, 800 by 600, not the 640 by 448 the window was
    // opened with.
    EXPECT_EQ(window->screenWidth(), 800);
    EXPECT_EQ(window->screenHeight(), 600);
}

// As on a real window: one of borderless and fullscreen at a time, and leaving it restores the
// windowed size.
TEST(NullWindow, BorderlessAndFullscreenExcludeEachOther) {
    // One mode's toggle and query as plain function pointers, which lambdas without captures
    // convert to. This lets one test body run with the modes in either order.
    struct Mode {
        const char* name;
        void (*toggle)(GameWindow&);
        bool (*active)(const GameWindow&);
    };
    const Mode borderless{"borderless", [](GameWindow& w) { w.toggleBorderlessWindowed(); },
                          [](const GameWindow& w) { return w.isBorderlessWindowed(); }};
    const Mode fullscreen{"fullscreen", [](GameWindow& w) { w.toggleFullscreen(); },
                          [](const GameWindow& w) { return w.isFullscreen(); }};
    for (const auto& [first, refused] : {std::pair{borderless, fullscreen}, std::pair{fullscreen, borderless}}) {
        SCOPED_TRACE(first.name);
        auto window = openNull();
        window->script()->setMonitor({0, 0, 1280, 1024});
        first.toggle(*window);
        // Must do nothing while the other mode is active. Had it saved the current size as the
        // windowed one, the last checks would find 1280 by 1024 instead of 640 by 448.
        refused.toggle(*window);
        EXPECT_FALSE(refused.active(*window));
        first.toggle(*window);
        // Also shows that the refused toggle left the first mode on: had it been switched off,
        // this second toggle would have turned it on again.
        EXPECT_FALSE(first.active(*window));
        EXPECT_EQ(window->screenWidth(), 640);
        EXPECT_EQ(window->screenHeight(), 448);
    }
}

TEST(NullWindow, TexturesAndCursorsCheckTheirSizes) {
    auto window = openNull();
    // 64 bytes, exactly one 4 by 4 RGBA image. The refusals below ask for other amounts: 80 for 4
    // by 5 and 256 for 8 by 8.
    const std::vector<uint8_t> pixels(4 * 4 * 4, 0x80);
    const auto texture = window->loadTexture(4, 4, pixels);
    ASSERT_TRUE(texture);
    EXPECT_TRUE(window->updateTexture(*texture, pixels));
    EXPECT_FALSE(window->updateTexture(*texture, std::span(pixels).first(8)));
    EXPECT_FALSE(window->loadTexture(4, 5, pixels));
    // Empty pixel data is accepted with any size used here: the texture can exist before its
    // pixels do.
    EXPECT_TRUE(window->loadTexture(640, 512, {}));
    EXPECT_TRUE(window->createCursor(pixels, 4, 4, 2, 2));
    EXPECT_FALSE(window->createCursor(pixels, 8, 8, 4, 4));
    window->unloadTexture(*texture);
    // Once unloaded, the texture is refused even with data of the right size.
    EXPECT_FALSE(window->updateTexture(*texture, pixels));
}

// Loose on purpose: it shows that frames are paced, not how precisely.
TEST(NullWindow, FrameLoopAtSixtyFpsTakesAboutASecondForSixtyFrames) {
    auto window = openNull();
    window->setTargetFps(60);
    const auto start = std::chrono::steady_clock::now();
    for (int frame = 0; frame < 60; ++frame) {
        window->beginFrame();
        window->clear(kBlack);
        window->endFrame();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Sixty frames at 1/60 s take one second. The lower bound still passes if one frame does not
    // wait (59 / 60 = 0.98 s), and the upper one leaves room for a busy machine.
    EXPECT_GT(seconds, 0.9);
    EXPECT_LT(seconds, 2.0);
}

TEST(RgbaCanvas, DrawsShapesWhereTheyBelongAndClips) {
    constexpr Color kRed{255, 0, 0, 255}, kGlow{64, 190, 255, 22};
    // Looks at red and alpha only, which is enough to tell kRed from kGlow (red 64) and from
    // untouched pixels (alpha 0).
    const auto isRed = [](const RgbaCanvas& c, int x, int y) {
        return c.pixel(x, y).r == 255 && c.pixel(x, y).a == 255;
    };
    RgbaCanvas canvas(64, 64);
    // Four bytes per pixel, and a new canvas starts out fully transparent.
    EXPECT_EQ(canvas.pixels().size(), 64u * 64u * 4u);
    EXPECT_EQ(canvas.pixel(10, 10).a, 0);

    canvas.fillRectangle(60, -2, 10, 4, kGlow);  // clipped at two edges
    // The rectangle spans x 60..69 and y -2..1, so only x 60..63 and y 0..1 remain on the canvas.
    // Its alpha of 22 is stored as given on the transparent pixels.
    EXPECT_EQ(canvas.pixel(63, 0).a, 22);
    EXPECT_EQ(canvas.pixel(63, 1).a, 22);
    EXPECT_EQ(canvas.pixel(63, 2).a, 0);
    EXPECT_EQ(canvas.pixel(59, 0).a, 0);

    // Covers 18..46 both ways, since 18 + 29 = 47 is the first pixel outside. The 3-pixel border
    // grows inwards: 18..20 is drawn and 21 is already hollow.
    canvas.rectangleLines(18, 18, 29, 29, 3, kRed);
    EXPECT_TRUE(isRed(canvas, 18, 18));
    EXPECT_TRUE(isRed(canvas, 20, 30));
    EXPECT_FALSE(isRed(canvas, 21, 30));
    EXPECT_TRUE(isRed(canvas, 46, 46));
    EXPECT_FALSE(isRed(canvas, 47, 46));

    RgbaCanvas circle(64, 64);
    circle.circleLines(32, 32, 18, kRed);
    // The four points exactly 18 from the centre: 32 + 18 = 50 and 32 - 18 = 14. The pixel at 49
    // must stay empty, so the line does not thicken inwards there.
    for (const auto& [x, y] : {std::pair{50, 32}, {14, 32}, {32, 50}, {32, 14}}) EXPECT_TRUE(isRed(circle, x, y));
    EXPECT_FALSE(isRed(circle, 32, 32));
    EXPECT_FALSE(isRed(circle, 49, 32));
    circle.fillCircle(32, 32, 2, kRed);
    // A distance equal to the radius counts as inside; (34, 34) is about 2.8 away and stays out.
    EXPECT_TRUE(isRed(circle, 34, 32));
    EXPECT_FALSE(isRed(circle, 34, 34));

    RgbaCanvas triangle(64, 64);
    triangle.fillTriangle({55, 32}, {62, 29}, {62, 35}, kRed);  // the right arrow of a sight
    EXPECT_TRUE(isRed(triangle, 60, 32));
    // One pixel from the tip the triangle reaches only about 0.4 above its axis, so (56, 29) is
    // well outside although it lies in the bounding box.
    EXPECT_FALSE(isRed(triangle, 56, 29));
    EXPECT_FALSE(isRed(triangle, 63, 32));
    RgbaCanvas reversed(64, 64);
    reversed.fillTriangle({55, 32}, {62, 35}, {62, 29}, kRed);  // the other winding fills the same
    // The three-iterator form of std::equal needs the second range to be at least as long; both
    // canvases are 64 by 64.
    EXPECT_TRUE(std::equal(reversed.pixels().begin(), reversed.pixels().end(), triangle.pixels().begin()));
}

TEST(ImageExport, WritesTheFormatOfTheExtensionAndRefusesBadInput) {
    const testing_support::TempDir dir;
    // Differing channels, partial alphas and unlike rows, so swapped channels, premultiplied alpha
    // or a vertical flip would all fail the comparison after loading.
    const std::vector<uint8_t> rgba = {255, 0, 0, 255, 0,   255, 0,   128, 0, 0, 255, 0,  // top row
                                       1,   2, 3, 4,   250, 251, 252, 253, 9, 8, 7,   6};
    // The upper-case extension must still select the PNG format.
    const std::string png = (dir / "frame.PNG").string();
    ASSERT_TRUE(exportImage(rgba, 3, 2, png));

    RgbaImage loaded;
    std::FILE* file = std::fopen(png.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(loaded.LoadFromFile(png.c_str(), file));
    std::fclose(file);
    ASSERT_EQ(loaded.width, 3u);
    ASSERT_EQ(loaded.height, 2u);
    // Width and height were asserted first, so both sides are 3 * 2 * 4 = 24 bytes. PNG is
    // lossless, so they must match exactly.
    EXPECT_EQ(std::memcmp(loaded.pixels.data(), rgba.data(), rgba.size()), 0);

    EXPECT_TRUE(exportImage(rgba, 3, 2, (dir / "frame.bmp").string()));
    EXPECT_TRUE(std::filesystem::file_size(dir / "frame.bmp") > 0);
    // 3 by 3 needs 36 bytes and there are 24. The last check shows that the size is refused before
    // any file is created.
    EXPECT_FALSE(exportImage(rgba, 3, 3, (dir / "short.png").string()));
    EXPECT_FALSE(exportImage(rgba, 3, 2, (dir / "frame.xyz").string()));
    // Exporting does not create a missing directory; it reports failure.
    EXPECT_FALSE(exportImage(rgba, 3, 2, (dir / "missing" / "frame.png").string()));
    EXPECT_FALSE(std::filesystem::exists(dir / "short.png"));
}
