// The picture rectangle and its light-gun border layout, the screenshot's name and size, the pause menu's input
// record, and saving the renderer's frame as a PNG (read back with Python's zlib and struct).

#include <filesystem>

#include <gmock/gmock.h>

#include "moltra/GS/Renderers/Common/GSBorderLayout.h"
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

// Checks where the picture lands on screen, how a frame becomes a PNG and what the pause menu is
// told about input. The two rectangle calculations are tested on fixed cases and then against each
// other, since a difference would make the pointer miss what is drawn. The screenshot tests use a
// recording renderer whose log both sets the read-back result and keeps the requested sizes. The
// pause menu tests script a null window, poll it and then build one input record from it.
struct RectCase {
    const char* why;
    PictureLayoutInput in;
    HostRect expected;
};

TEST(PictureRect, LetterboxAndBorderLayouts) {
    // Without a border the picture is fitted and centred: 720 x 4/3 = 960 wide, and (1280 - 960) /
    // 2 = 160 from the left. With border 150 on 1920 x 1080 the size is a whole multiple of 4:3,
    // 317 x 4 = 1268 by 317 x 3 = 951. The layout is made in render pixels and then scaled to the
    // screen, so the half-size screen halves each number and 951 becomes 475.5.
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

// The present's border layout: the fitted picture and the four bars of the cabinet's sizes.
TEST(BorderLayout, FitsThePictureInWholeAspectUnits) {
    // unit is the width part of the aspect: 16 is 16:9, 14 is 14:9 and 4 is 4:3. The picture is
    // given as left, top, right and bottom edges, not as a size.
    struct Case {
        int32_t width, height, border;
        uint32_t unit;
        GSRect picture;
    };
    // The first case is 1728 x 972, or 108 units of 16 x 9. With border 150 it is 1680 x 945, 105
    // units; the 135 lines left over do not halve evenly, so the top is 67, rounded down. The 32 x
    // 32 case has room for a single unit.
    const Case cases[] = {
        {1920, 1080, 100, 16, {96, 54, 1824, 1026}},  {1920, 1080, 150, 16, {120, 67, 1800, 1012}},
        {640, 480, 100, 4, {32, 24, 608, 456}},       {1280, 720, 150, 14, {150, 45, 1130, 675}},
        {32, 32, 150, 16, {8, 11, 24, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " unit " << c.unit << " border " << c.border);
        const GSBorderLayout layout = GSFitPictureInBorder(c.width, c.height, c.border, c.unit);
        ASSERT_TRUE(layout.bordered);
        EXPECT_EQ(layout.picture, c.picture);
    }
    const GSBorderLayout full = GSFitPictureInBorder(1920, 1080, 100, 16);
    // Bars are 22 pixels thick here. The top and bottom ones span the full width from 32 to 1888
    // and so own the corners, while the side bars run between them, from 54 to 1026. The top and
    // bottom bars touch the picture; the left one ends at 54, and the picture begins at 96.
    EXPECT_EQ(full.bars[0], (GSRect{32, 32, 1888, 54}));
    EXPECT_EQ(full.bars[1], (GSRect{32, 1026, 1888, 1048}));
    EXPECT_EQ(full.bars[2], (GSRect{32, 54, 54, 1026}));
    EXPECT_EQ(full.bars[3], (GSRect{1866, 54, 1888, 1026}));
    // 32 pixels is the least width and height for a border, as the 32 x 32 case above shows; at 31
    // either way there is none. A border of 0 turns it off.
    EXPECT_FALSE(GSFitPictureInBorder(31, 480, 150, 4).bordered);
    EXPECT_FALSE(GSFitPictureInBorder(640, 31, 150, 4).bordered);
    EXPECT_FALSE(GSFitPictureInBorder(640, 480, 0, 4).bordered);
}

// The run loop maps the pointer into the picture the present draws: both give one rectangle.
TEST(BorderLayout, MatchesTheRunLoopsPictureRect) {
    const std::pair<uint32_t, float> units[] = {{4, kAspect4x3}, {14, kAspect14x9}, {16, kAspect16x9}};
    // The list starts at the smallest size that gets a border and includes upright screens, where
    // the width limits the picture instead of the height.
    const std::pair<int32_t, int32_t> sizes[] = {{32, 32},   {33, 100},   {640, 480},  {800, 1280},
                                                 {1280, 720}, {1366, 768}, {1920, 1080}, {3840, 2160}};
    for (const auto& [unit, aspect] : units) {
        for (const auto& [width, height] : sizes) {
            for (const int32_t border : {100, 150}) {
                SCOPED_TRACE(testing::Message() << width << "x" << height << " unit " << unit << " border " << border);
                const GSBorderLayout layout = GSFitPictureInBorder(width, height, border, unit);
                // Render and screen size are equal, so no scaling takes place and the rounding in
                // the two calculations has to agree exactly.
                const HostRect r = pictureRect({.screenWidth = width, .screenHeight = height, .renderWidth = width,
                                                .renderHeight = height, .aspectFromDisplay = true,
                                                .displayAspect = aspect, .rendererOpen = true,
                                                .lightGunBorder = border});
                ASSERT_TRUE(layout.bordered);
                EXPECT_FLOAT_EQ(r.x, static_cast<float>(layout.picture.left));
                EXPECT_FLOAT_EQ(r.y, static_cast<float>(layout.picture.top));
                // HostRect holds a size and GSRect holds edges, hence the subtraction.
                EXPECT_FLOAT_EQ(r.width, static_cast<float>(layout.picture.right - layout.picture.left));
                EXPECT_FLOAT_EQ(r.height, static_cast<float>(layout.picture.bottom - layout.picture.top));
            }
        }
    }
}

TEST(Screenshots, NameAndSize) {
    EXPECT_EQ(screenshotFileName("Original", 1766150000123), "corvane-Original-1766150000123.png");
    // The checks depend on the order of the presets: index 0 is Original, and index 1 has an
    // output 720 lines high.
    const auto presets = resolutionPresets();
    const CaptureSize own = outputCaptureSize(presets[0], 0);  // "Original", no CRT: the renderer's own size
    EXPECT_EQ(own.width, 0);
    EXPECT_EQ(own.height, 0);
    // With CRT mode 1 the Original preset no longer leaves the size to the renderer but asks for a
    // fixed width.
    EXPECT_EQ(outputCaptureSize(presets[0], 1).width, 640);
    EXPECT_EQ(outputCaptureSize(presets[1], 0).height, 720);
}

TEST(Screenshots, AFailedReadBackIsReported) {
    auto log = std::make_shared<RendererLayerLog>();
    RecordingRendererLayer renderer(log);
    TempDir dir;
    testing::internal::CaptureStderr();
    // The read-back is not enabled in the log, so the save fails. The folder is still there
    // afterwards, because it is created whether or not a frame arrives.
    takeScreenshot(renderer, dir / "shots", resolutionPresets()[0], 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ZOR7 resolution] screenshot failed\n");
    EXPECT_THAT(log->readbackRequests, testing::ElementsAre(std::array<int32_t, 2>{0, 0}));
    EXPECT_TRUE(fs::is_directory(dir / "shots"));
}

// Width, height, bit depth and colour type of a PNG, and whether its IDAT data inflates to one filter byte and
// width x 4 bytes per row.
std::string pngSummary(const fs::path& png) {
    // Each chunk is 12 bytes plus its data: length, type and checksum. The row loop undoes the PNG
    // filters, where f picks the predictor: none, left, above, their average, or Paeth. Pixels
    // before the row and the row above the first count as zero. The real alpha values appear only
    // after this step, since the stored bytes are differences.
    const std::string script =
        "import struct,sys,zlib\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "assert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
        "p=8;idat=b''\n"
        "while p<len(d):\n"
        " n,t=struct.unpack('>I4s',d[p:p+8]);c=d[p+8:p+8+n];p+=12+n\n"
        " if t==b'IHDR': w,h,bd,ct=struct.unpack('>IIBB',c[:10])\n"
        " if t==b'IDAT': idat+=c\n"
        "r=zlib.decompress(idat);s=1+4*w;ok=len(r)==h*s;prev=bytearray(4*w);alphas=set()\n"
        "for y in range(h):\n"
        " f=r[y*s];row=bytearray(r[y*s+1:(y+1)*s])\n"
        " for i in range(4*w):\n"
        "  a=row[i-4] if i>=4 else 0;b=prev[i];c=prev[i-4] if i>=4 else 0\n"
        "  pa,pb,pc=abs(b-c),abs(a-c),abs(a+b-2*c)\n"
        "  q=[0,a,b,(a+b)//2,a if pa<=pb and pa<=pc else (b if pb<=pc else c)][f]\n"
        "  row[i]=(row[i]+q)&255\n"
        " alphas|=set(row[3::4]);prev=row\n"
        "print(w,h,bd,ct,ok,sorted(alphas))\n";
    const auto r = testing_support::runProcess({PYTHON3, "-c", script, png.string()});
    // On failure the error text is returned in place of the summary, so the Python traceback shows
    // up in the failed comparison.
    return r.exitCode == 0 ? r.out : r.err;
}

TEST(SaveRendererFrame, WritesAnRgbaPngOrNothing) {
    auto log = std::make_shared<RendererLayerLog>();
    RecordingRendererLayer renderer(log);
    TempDir dir;
    log->readbackOk = true;  // but zero-sized
    testing::internal::CaptureStderr();
    // An empty frame is refused without a message and before a file is created.
    EXPECT_FALSE(saveRendererFrame(renderer, (dir / "empty.png").string(), 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(dir / "empty.png"));

    log->readbackWidth = 5;
    log->readbackHeight = 3;
    log->readbackPixels.assign(5 * 3 * 4, 0x7F);  // alpha 0x7F too: the file is opaque
    const std::string path = (dir / "frame.png").string();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(saveRendererFrame(renderer, path, 5, 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ZOR7 resolution] " + path + " 5x3\n");
    // 5 x 3 pixels, 8 bits a channel, colour type 6 (RGBA). The data must inflate to 3 rows of 1 +
    // 5 x 4 bytes, 63 in all, and 255 is the sole alpha value although the source had 0x7F.
    EXPECT_EQ(pngSummary(path), "5 3 8 6 True [255]\n");
    EXPECT_EQ(log->readbackRequests.back(), (std::array<int32_t, 2>{5, 3}));
}

struct PauseMenuInputTest : testing::Test {
    WindowLibraryLayer window{platform::WindowBackend::Null, platform::AudioBackend::Null};
    // The same record is filled again by later builds in a test, so a build has to clear what the
    // one before it set.
    MqgsPauseInput input;
    void SetUp() override { window.openWindow(640, 480, "test"); }
    platform::ScriptedInput& script() { return *window.gameWindow()->script(); }
};

TEST_F(PauseMenuInputTest, UnfocusedItHoldsOnlyTheCallersBytes) {
    script().keyDown(257);
    script().moveMouse(100, 100);
    script().setFocused(false);
    window.pollInput();
    // Enter is down and the pointer has a position, but without focus neither is reported; -1
    // means no pointer. The two flags that do come through are the caller's own arguments.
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
    // Mouse buttons are reported as negative numbers, -(button + 1), so they cannot clash with key
    // codes: bit 2 of the mask 0b100 gives -3.
    EXPECT_EQ(input.pressedKey, -3);
    script().keyDown('G');
    window.pollInput();
    // The mask still names the mouse button, so this shows that a queued key takes priority over
    // it.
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
        // Letting go of the first key before the loop moves on means the keypad's Enter is tested
        // alone, and the record must return to 0.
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
    // The pad sits in the second slot with the first one empty, so the builder may not stop at a
    // slot holding -1.
    buildPauseMenuInput(input, window, false, false, false, 0, {-1, 1});
    EXPECT_EQ(input.keys[kMqgsKeyTab], 1);
    EXPECT_EQ(input.keys[kMqgsKeyShift], 1);
    // Enter and L1 were not pressed; checking them shows that Tab and the right bumper do not
    // spill into other entries.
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
