// The picture rectangle and its light-gun border layout, the screenshot's name and size, the pause menu's input
// record, and saving the renderer's frame as a PNG (read back with Python's zlib and struct).

#include <filesystem>

#include <gmock/gmock.h>

#include "runtime/core/FramePresentation.h"
#include "runtime/core/PauseMenuInput.h"
#include "runtime/core/WindowLibraryLayer.h"
#include "tests/runtime/core/RecordingRendererLayer.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::TempDir;

struct RectCase {
    const char* why;
    PictureLayoutInput in;
    HostRect expected;
};

TEST(PictureRect, LetterboxAndBorderLayouts) {
    const RectCase cases[] = {
        {"play mode, 4:3 picture", {.screenWidth = 1280, .screenHeight = 720, .aspectFromDisplay = true},
         {160, 0, 960, 720}},
        {"frame size without the display aspect", {.screenWidth = 1280, .screenHeight = 896},
         {0, 0, 1280, 896}},
        {"border 150 on 1920 x 1080",
         {.screenWidth = 1920, .screenHeight = 1080, .renderWidth = 1920, .renderHeight = 1080,
          .aspectFromDisplay = true, .rendererOpen = true, .lightGunBorder = 150},
         {326, 64, 1268, 951}},
        {"border in screen pixels of a half-size screen",
         {.screenWidth = 960, .screenHeight = 540, .renderWidth = 1920, .renderHeight = 1080,
          .aspectFromDisplay = true, .rendererOpen = true, .lightGunBorder = 150},
         {163, 32, 634, 475.5f}},
        {"31 render pixels high: the letterbox",
         {.screenWidth = 1280, .screenHeight = 720, .renderWidth = 1280, .renderHeight = 31,
          .aspectFromDisplay = true, .rendererOpen = true, .lightGunBorder = 150},
         {160, 0, 960, 720}},
        {"border off", {.screenWidth = 1280, .screenHeight = 720, .renderWidth = 1280, .renderHeight = 720,
                        .aspectFromDisplay = true, .rendererOpen = true},
         {160, 0, 960, 720}},
    };
    for (const RectCase& c : cases) {
        SCOPED_TRACE(c.why);
        const HostRect r = pictureRect(c.in);
        EXPECT_NEAR(r.x, c.expected.x, 0.01);
        EXPECT_NEAR(r.y, c.expected.y, 0.01);
        EXPECT_NEAR(r.width, c.expected.width, 0.01);
        EXPECT_NEAR(r.height, c.expected.height, 0.01);
    }
}

TEST(Screenshots, NameAndSize) {
    EXPECT_EQ(screenshotFileName("Original", 1766150000123), "corvane-Original-1766150000123.png");
    const auto presets = resolutionPresets();
    const CaptureSize own = outputCaptureSize(presets[0], 0);  // "Original", no CRT: the renderer's own size
    EXPECT_EQ(own.width, 0);
    EXPECT_EQ(own.height, 0);
    EXPECT_EQ(outputCaptureSize(presets[0], 1).width, 640);
    EXPECT_EQ(outputCaptureSize(presets[1], 0).height, 720);
}

TEST(Screenshots, AFailedReadBackIsReported) {
    auto log = std::make_shared<RendererLayerLog>();
    RecordingRendererLayer renderer(log);
    TempDir dir;
    testing::internal::CaptureStderr();
    takeScreenshot(renderer, dir / "shots", resolutionPresets()[0], 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ZOR7 resolution] screenshot failed\n");
    EXPECT_THAT(log->readbackRequests, testing::ElementsAre(std::array<int32_t, 2>{0, 0}));
    EXPECT_TRUE(fs::is_directory(dir / "shots"));
}

// Width, height, bit depth and colour type of a PNG, and whether its IDAT data inflates to one filter byte and
// width x 4 bytes per row.
std::string pngSummary(const fs::path& png) {
    const std::string script =
        "import struct,sys,zlib\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "assert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
        "p=8;idat=b''\n"
        "while p<len(d):\n"
        " n,t=struct.unpack('>I4s',d[p:p+8]);c=d[p+8:p+8+n];p+=12+n\n"
        " if t==b'IHDR': w,h,bd,ct=struct.unpack('>IIBB',c[:10])\n"
        " if t==b'IDAT': idat+=c\n"
        "print(w,h,bd,ct,len(zlib.decompress(idat))==h*(1+4*w))\n";
    const auto r = testing_support::runProcess({PYTHON3, "-c", script, png.string()});
    return r.exitCode == 0 ? r.out : r.err;
}

TEST(SaveRendererFrame, WritesAnRgbaPngOrNothing) {
    auto log = std::make_shared<RendererLayerLog>();
    RecordingRendererLayer renderer(log);
    TempDir dir;
    log->readbackOk = true;  // but zero-sized
    testing::internal::CaptureStderr();
    EXPECT_FALSE(saveRendererFrame(renderer, (dir / "empty.png").string(), 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(dir / "empty.png"));

    log->readbackWidth = 5;
    log->readbackHeight = 3;
    log->readbackPixels.assign(5 * 3 * 4, 0x7F);
    const std::string path = (dir / "frame.png").string();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(saveRendererFrame(renderer, path, 5, 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ZOR7 resolution] " + path + " 5x3\n");
    EXPECT_EQ(pngSummary(path), "5 3 8 6 True\n");
    EXPECT_EQ(log->readbackRequests.back(), (std::array<int32_t, 2>{5, 3}));
}

struct PauseMenuInputTest : testing::Test {
    WindowLibraryLayer window{platform::WindowBackend::Null, platform::AudioBackend::Null};
    MqgsPauseInput input;
    void SetUp() override { window.openWindow(640, 480, "test"); }
    platform::ScriptedInput& script() { return *window.gameWindow()->script(); }
};

TEST_F(PauseMenuInputTest, UnfocusedItHoldsOnlyTheCallersBytes) {
    script().keyDown(257);
    script().moveMouse(100, 100);
    script().setFocused(false);
    window.pollInput();
    buildPauseMenuInput(input, window, true, false, true, 0, {0, -1});
    EXPECT_TRUE(input.takeFocus);
    EXPECT_TRUE(input.escPressed);
    EXPECT_EQ(input.mouseX, -1.0f);
    EXPECT_EQ(input.mouseY, -1.0f);
    EXPECT_EQ(input.keys[kMqgsKeyEnter], 0);
    EXPECT_FALSE(input.gamepadPresent);
}

TEST_F(PauseMenuInputTest, BindingCaptureTakesTheQueuedKeyElseAMouseButton) {
    window.pollInput();
    buildPauseMenuInput(input, window, false, true, false, 0b100, {-1, -1});
    EXPECT_EQ(input.pressedKey, -3);
    script().keyDown('G');
    window.pollInput();
    buildPauseMenuInput(input, window, false, true, false, 0b100, {-1, -1});
    EXPECT_EQ(input.pressedKey, 71);
    EXPECT_EQ(input.mouseX, -1.0f);  // nothing else is filled
}

TEST_F(PauseMenuInputTest, EitherEnterKeyIsTheMenusEnter) {
    for (const int key : {257, 335}) {  // Enter, the keypad's Enter
        SCOPED_TRACE(key);
        script().keyDown(key);
        window.pollInput();
        buildPauseMenuInput(input, window, false, false, false, 0, {-1, -1});
        EXPECT_EQ(input.keys[kMqgsKeyEnter], 1);
        script().keyUp(key);
        window.pollInput();
        buildPauseMenuInput(input, window, false, false, false, 0, {-1, -1});
        EXPECT_EQ(input.keys[kMqgsKeyEnter], 0);
    }
}

TEST_F(PauseMenuInputTest, NavigationKeysMouseAndPads) {
    script().keyDown(258);  // Tab
    script().keyDown(344);  // right Shift
    script().moveMouse(320, 240);
    script().mouseButtonDown(0);
    platform::StandardGamepad pad;
    pad.buttons[static_cast<size_t>(platform::StandardButton::DpadLeft)] = true;
    pad.buttons[static_cast<size_t>(platform::StandardButton::RightBumper)] = true;
    script().connectGamepad(1, pad);
    window.pollInput();
    buildPauseMenuInput(input, window, false, false, false, 0, {-1, 1});
    EXPECT_EQ(input.keys[kMqgsKeyTab], 1);
    EXPECT_EQ(input.keys[kMqgsKeyShift], 1);
    EXPECT_EQ(input.keys[kMqgsKeyEnter], 0);
    EXPECT_EQ(input.keys[kMqgsPadDpadLeft], 1);
    EXPECT_EQ(input.keys[kMqgsPadR1], 1);
    EXPECT_EQ(input.keys[kMqgsPadL1], 0);
    EXPECT_TRUE(input.gamepadPresent);
    EXPECT_TRUE(input.leftButton);
    EXPECT_FLOAT_EQ(input.mouseX, 320);
    EXPECT_FLOAT_EQ(input.mouseY, 240);
}

}  // namespace
