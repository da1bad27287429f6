// The graphics hotkey actions on a renderer over the headless device: the table, the upscale steps and
// their limits, screenshots, GS dumps and video capture started and stopped by keys, and the settings they
// cycle and toggle.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/GSCapture.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSHotkeys.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "tests/moltra/GS/GSFfmpegResident.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/moltra/GS/Renderers/DeviceTestSupport.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using gs_test::LogCapture;

// A renderer that shows one texture on circuit 1.
class PictureRenderer : public GSRenderer {
public:
    bool IsCoverageAlphaSupported() override { return false; }
    void DrawPrimitives() override {}
    // Ignores the circuit index and lends out the same texture at native scale; the PMODE value
    // set in SetUp is what limits the output to circuit 1.
    GSTexture* FetchDisplayTexture(int, float& scale, int32_t& yOffset) override {
        scale = 1.0f;
        yOffset = 0;
        return picture;
    }
    // Not owned: the fixture holds the texture and sets this pointer in SetUp.
    GSTexture* picture = nullptr;
};

// Indexes into GraphicsHotkeyTable, so they must follow its order, which the table test below pins
// down. Actions 11 to 17 are used by plain number.
enum Hotkey : int {
    kScreenshot = 0,
    kToggleVideoCapture = 1,
    kDumpMultiFrame = 3,
    kIncreaseUpscale = 7,
    kDecreaseUpscale = 8,
    kToggleOsd = 9,
    kCycleAspectRatio = 10,
};

// The action receives 1 for key down and 0 for key up. The tests check both, since a single-shot
// action runs on release while the multi-frame dump starts on press.
void press(int hotkey) {
    GraphicsHotkeyTable[hotkey].action(1);
}
void release(int hotkey) {
    GraphicsHotkeyTable[hotkey].action(0);
}

class GSHotkeysTest : public testing_support::HeadlessDeviceTest {
protected:
    void SetUp() override {
        HeadlessDeviceTest::SetUp();
        device->window.kind = RenderWindowDesc::Native;
        device->window.surfaceWidth = 320;
        device->window.surfaceHeight = 240;
        // Counts as a hardware renderer, which the upscale actions require, even though the device
        // is headless.
        ActiveGSRendererKind = gs_renderer_kind::kDirect3D11;
        ActiveGSRenderer = std::make_unique<PictureRenderer>();
        renderer = static_cast<PictureRenderer*>(ActiveGSRenderer.get());
        // Circuit 1 shows a 640 x 224 NTSC picture.
        regs.SMODE1 = uint64_t{2} << 13;
        // Bit 0 enables circuit 1 alone, and the fixed blend alpha at bit 8 is 255.
        regs.PMODE = 1 | uint64_t{255} << 8;
        // The width field is 2559, so 2560 clock units divided by a magnification of 3 + 1 gives
        // 640 pixels; the height field 223 gives 224 lines.
        regs.DISPLAY1 = 642 | uint64_t{25} << 12 | uint64_t{3} << 23 | uint64_t{2559} << 32 | uint64_t{223} << 44;
        // The buffer width counts units of 64 pixels: 10 * 64 = 640.
        regs.DISPFB1 = uint64_t{10} << 9;
        renderer->privRegs = &regs;
        picture.reset(SolidTexture(640, 224, 0xFF204060));
        renderer->picture = picture.get();
        // A copy, taken before the folders are redirected, because the function returns the shared
        // record that TearDown must restore.
        savedFolders = ActiveRendererFolders();
        ActiveRendererFolders().snapshots = ActiveRendererFolders().videos = dir.path().string();
    }
    void TearDown() override {
        // The order matters: recording and the screenshot writers must finish while the renderer,
        // the folders and the temporary directory still exist. The base class comes last because
        // the renderer works on its device.
        GSCapture::StopRecording();
        waitForScreenshots();
        ActiveGSRenderer.reset();
        // Restores the defaults, so that options edited by one test do not reach the next.
        ActiveEmuCoreOptions = EmuCoreOptions{};
        ActiveRendererFolders() = savedFolders;
        HeadlessDeviceTest::TearDown();
    }
    static void waitForScreenshots() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            {
                // The inner block releases the mutex before the sleep. Holding it would keep other
                // threads from changing the list this loop waits on.
                std::lock_guard lock(ScreenshotThreadsMutex);
                if (ScreenshotThreads.empty()) return;
            }
            // ASSERT returns from this helper only, so after a timeout the failure is recorded and
            // the caller carries on.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a screenshot writer did not finish";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::vector<std::filesystem::path> filesEndingIn(const std::string& suffix) const {
        std::vector<std::filesystem::path> found;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            // The length test comes first, since the subtraction would wrap for a name shorter
            // than the suffix. Comparing the end of the name allows \".gs.zst\", of which
            // path::extension would give only \".zst\".
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                found.push_back(e.path());
        }
        return found;
    }

    // Declared first and therefore destroyed last of these members.
    testing_support::TempDir dir;
    GSPrivilegedRegisters regs{};
    PictureRenderer* renderer = nullptr;
    std::unique_ptr<GSTexture> picture;
    RendererFolders savedFolders;
    LogCapture log;
};

// Uses no fixture, as the table can be read without a device or renderer.
TEST(GraphicsHotkeyTable, TheActionsAreListedInTableOrder) {
    const char* const names[] = {"Screenshot",
                                 "ToggleVideoCapture",
                                 "GSDumpSingleFrame",
                                 "GSDumpMultiFrame",
                                 "GSStartSavingMetricsVariableFrames",
                                 "GSStartSavingMetricsFixedFrames",
                                 "ToggleSoftwareRendering",
                                 "IncreaseUpscaleMultiplier",
                                 "DecreaseUpscaleMultiplier",
                                 "ToggleOSD",
                                 "CycleAspectRatio",
                                 "ToggleMipmapMode",
                                 "CycleInterlaceMode",
                                 "CycleTVShader",
                                 "CycleBlendingAccuracy",
                                 "ToggleTextureDumping",
                                 "ToggleTextureReplacements",
                                 "ReloadTextureReplacements"};
    // Stops the build when an action is added or removed without updating the list, and keeps the
    // loop inside the array.
    static_assert(std::size(names) == kGraphicsHotkeyCount);
    for (int i = 0; i < kGraphicsHotkeyCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(GraphicsHotkeyTable[i].name, names[i]);
        EXPECT_STREQ(GraphicsHotkeyTable[i].category, "Graphics");
        EXPECT_NE(GraphicsHotkeyTable[i].action, nullptr);
    }
    EXPECT_STREQ(GraphicsHotkeyTable[4].displayName, "Start Saving Performance Metrics (Press & Hold)");
}

TEST_F(GSHotkeysTest, UpscaleStepsStayWithinTheDeviceLimit) {
    struct Case {
        float start;
        uint32_t maxTexture;
        bool extended;
        int hotkey;
        float expected;
        const char* text;
    };
    // A step is 1, and going down stops at 1, so 1.5 becomes 1 and not 0.5. Going up, the ceiling
    // is 12 without extended multipliers and 25 with them, unless the texture limit is lower: at
    // 16384 the extended setting still ends at 12. Reaching the ceiling already counts as
    // maximized, as 9 to 10 at 8192 shows.
    const Case cases[] = {
        {12.0f, 16384, false, kIncreaseUpscale, 12.0f, "Upscale multiplier maximized to 12x."},
        {12.0f, 16384, true, kIncreaseUpscale, 12.0f, "Upscale multiplier maximized to 12x."},
        {24.0f, 32768, true, kIncreaseUpscale, 25.0f, "Upscale multiplier maximized to 25x."},
        {12.0f, 32768, false, kIncreaseUpscale, 12.0f, "Upscale multiplier maximized to 12x."},
        {8.0f, 32768, true, kIncreaseUpscale, 9.0f, "Upscale multiplier increased to 9x."},
        {9.0f, 8192, false, kIncreaseUpscale, 10.0f, "Upscale multiplier maximized to 10x."},
        {1.5f, 16384, false, kDecreaseUpscale, 1.0f, "Upscale multiplier set to native resolution."},
        {3.5f, 16384, false, kDecreaseUpscale, 2.5f, "Upscale multiplier decreased to 2.5x."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture::clear();
        // Set for each row, because the ceiling depends on the device's largest texture.
        device->maxTextureSize = c.maxTexture;
        ActiveEmuCoreOptions.GS.ExtendedUpscaleMultipliers = c.extended;
        ActiveEmuCoreOptions.GS.UpscaleMultiplier = c.start;
        press(c.hotkey);
        EXPECT_EQ(ActiveEmuCoreOptions.GS.UpscaleMultiplier, c.start) << "a press does nothing";
        release(c.hotkey);
        EXPECT_EQ(ActiveEmuCoreOptions.GS.UpscaleMultiplier, c.expected);
        // Matches part of a log line, since the resolution follows this text.
        EXPECT_TRUE(LogCapture::has(std::string("OSD [UpscaleMultiplierChanged]: ") + c.text));
    }
    // The message gives the display resolution at the new multiplier.
    const GSSize display = renderer->displayCircuits.Resolution();
    // Relies on the last row: the log is cleared at the start of each round, so it still holds the
    // message for 2.5.
    EXPECT_TRUE(LogCapture::has("Upscale multiplier decreased to 2.5x. (" +
                                std::to_string(std::lround(display.width * 2.5)) + " x " +
                                std::to_string(std::lround(display.height * 2.5)) + ")"));
}

TEST_F(GSHotkeysTest, OnlyHardwareRenderersUpscale) {
    for (uint8_t kind : {gs_renderer_kind::kNull, gs_renderer_kind::kSoftware}) {
        SCOPED_TRACE(int(kind));
        LogCapture::clear();
        ActiveGSRendererKind = kind;
        // Neither the native 1 nor a maximum, so a step in error would change it.
        ActiveEmuCoreOptions.GS.UpscaleMultiplier = 2.0f;
        release(kIncreaseUpscale);
        EXPECT_EQ(ActiveEmuCoreOptions.GS.UpscaleMultiplier, 2.0f);
        EXPECT_TRUE(LogCapture::has("Upscaling can only be changed while using the Hardware Renderer."));
    }
}

TEST_F(GSHotkeysTest, TwoScreenshotPressesWithinOneVsyncSaveOne) {
    // The release only stores a file name; the picture is taken at the next vsync.
    release(kScreenshot);
    const std::string pending = renderer->pendingCaptureName;
    EXPECT_FALSE(pending.empty());
    // While a name is pending a further request leaves it alone, so one vsync yields one file.
    release(kScreenshot);
    EXPECT_EQ(renderer->pendingCaptureName, pending);
    GSVBlank(0, 1);
    // The PNG is written on another thread, so counting files any earlier could find none.
    waitForScreenshots();
    EXPECT_EQ(filesEndingIn(".png").size(), 1u);
    EXPECT_EQ(renderer->dump, nullptr) << "a screenshot starts no GS dump";
}

// Follows the frame counter of the dump. It stays at 2 while the key is held, falls to 1 at the
// first vsync after release, and the dump closes at a later vsync.
TEST_F(GSHotkeysTest, TheMultiFrameDumpRecordsWhileHeld) {
    press(kDumpMultiFrame);
    GSVBlank(0, 1);  // the dump starts, with a screenshot
    ASSERT_NE(renderer->dump, nullptr);
    // The field alternates 0, 1, 0, 1, 0, as it does for an interlaced picture. Five vsyncs exceed
    // the counter's 2, so the dump survives only because the key is held.
    for (int i = 0; i < 5; ++i) GSVBlank(i & 1, 1);
    ASSERT_NE(renderer->dump, nullptr) << "held: every vsync is recorded";
    EXPECT_EQ(renderer->dump->framesLeft, 2);
    release(kDumpMultiFrame);
    EXPECT_EQ(renderer->gsDumpFrames, 0);
    GSVBlank(0, 1);  // the first vsync after release is the last frame wanted
    ASSERT_NE(renderer->dump, nullptr);
    EXPECT_EQ(renderer->dump->framesLeft, 1);
    int vsyncs = 0;
    // The bound of 4 turns a dump that does not end into a failed check instead of an endless
    // loop.
    while (renderer->dump && vsyncs < 4) {
        GSVBlank(1, 1);
        ++vsyncs;
    }
    EXPECT_EQ(renderer->dump, nullptr) << "the dump ends on an even vsync once no frames are wanted";
    EXPECT_TRUE(LogCapture::has("Saved GS dump to '"));
    const std::vector<std::filesystem::path> dumps = filesEndingIn(".gs.zst");
    ASSERT_EQ(dumps.size(), 1u);
    // The -t option decompresses the whole file without writing output, which shows that the
    // stream was properly closed.
    const auto check = testing_support::runProcess({ZSTD, "-t", dumps[0].string()});
    EXPECT_EQ(check.exitCode, 0) << check.err;
}

TEST_F(GSHotkeysTest, VideoCaptureStartsAndStopsWithTheKey) {
    gs_test::keepFfmpegResident();
    release(kToggleVideoCapture);
    ASSERT_TRUE(GSCapture::IsRecording());
    // The video has its own size, taken neither from the 640 x 224 picture nor from the 320 x 240
    // window.
    EXPECT_EQ(GSCapture::FrameSize().width, 640);  // CaptureWidth and CaptureHeight
    EXPECT_EQ(GSCapture::FrameSize().height, 480);
    for (int i = 0; i < 5; ++i) GSVBlank(i & 1, 1);
    // The second release has to close the file before it is probed, since an MP4 is unreadable
    // without the index that is written on closing.
    release(kToggleVideoCapture);
    EXPECT_FALSE(GSCapture::IsRecording());
    const std::vector<std::filesystem::path> videos = filesEndingIn(".mp4");
    ASSERT_EQ(videos.size(), 1u);
    // With -count_frames ffprobe decodes the stream and counts, so the expected 5 is one frame for
    // each of the five vsyncs above.
    const auto probe = testing_support::runProcess({FFPROBE, "-v", "error", "-count_frames", "-show_entries",
                                                    "stream=width,height,nb_read_frames", "-of",
                                                    "default=noprint_wrappers=1", videos[0].string()});
    EXPECT_EQ(probe.out, "width=640\nheight=480\nnb_read_frames=5\n") << probe.err;
}

TEST_F(GSHotkeysTest, SettingActionsChangeTheEditedOptions) {
    struct Step {
        int hotkey;
        const char* message;
    };
    // The order matters for texture replacements: reloading (17) is first tried while they are
    // off, then 16 turns them on and the same key succeeds. The other rows each step once from the
    // default.
    const Step steps[] = {
        {kCycleAspectRatio, "OSD [CycleAspectRatio]: Aspect ratio set to '4:3'."},
        {11, "OSD [ToggleMipmapMode]: Hardware mipmapping is now disabled."},
        {12, "OSD [CycleInterlaceMode]: Deinterlace mode set to 'Off'."},
        {13, "OSD [CycleTVShader]: TV shader set to 'Scanline Filter'."},
        {14, "OSD [CycleBlendingAccuracy]: Blending Accuracy set to Medium."},
        {15, "OSD [ToggleTextureReplacements]: Texture dumping is now enabled."},
        {17, "Texture replacements are not enabled."},
        {16, "OSD [ToggleTextureReplacements]: Texture replacements are now enabled."},
        {17, "OSD [ReloadTextureReplacements]: Reloading texture replacements..."},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.message);
        LogCapture::clear();
        press(s.hotkey);
        // Checks that the key down left no message, so the one found below must come from the
        // release.
        EXPECT_TRUE(LogCapture::lines().empty()) << "a press does nothing";
        release(s.hotkey);
        EXPECT_TRUE(LogCapture::has(s.message));
    }
    const GSRenderOptions& edited = ActiveEmuCoreOptions.GS;
    EXPECT_EQ(ActiveEmuCoreOptions.CurrentAspectRatio, 2);
    EXPECT_EQ(edited.HardwareMipmapping, 0);
    EXPECT_EQ(edited.InterlaceMode, 1);
    EXPECT_EQ(edited.DumpReplaceableTextures, 1);
    EXPECT_EQ(edited.LoadTextureReplacements, 1);
    // The three cycles also reach the live options; the toggles wait for the host to apply the record.
    EXPECT_EQ(ActiveGSOptions.InterlaceMode, 1);
    EXPECT_EQ(ActiveGSOptions.PresentShader, 1);
    EXPECT_EQ(ActiveGSOptions.BlendingAccuracy, 2);
    // The edited copy already says 0 while the live value is still 1, which shows that the toggle
    // has not been applied yet.
    EXPECT_EQ(ActiveGSOptions.HardwareMipmapping, 1);

    // Sets both copies to 9, the last mode, so the next step wraps round to 0.
    ActiveGSOptions.InterlaceMode = ActiveEmuCoreOptions.GS.InterlaceMode = 9;
    release(12);
    EXPECT_EQ(ActiveGSOptions.InterlaceMode, 0);
    EXPECT_TRUE(LogCapture::has("Deinterlace mode set to 'Automatic'."));
}

TEST_F(GSHotkeysTest, TheOsdToggleFlipsTheSwitchesTheEditedCopyHasSet) {
    // The edited copy acts as a mask: its set bits are flipped in the live switches, and its
    // levels are the values to restore. These start values give each live field a different case.
    ActiveEmuCoreOptions.GS.OsdSwitchesLow = 0x3;
    ActiveEmuCoreOptions.GS.OsdSwitchesHigh = 0x1;
    ActiveEmuCoreOptions.GS.OsdLevelA = 2;
    ActiveGSOptions.OsdSwitchesLow = 0x1;
    ActiveGSOptions.OsdSwitchesHigh = 0x6;
    ActiveGSOptions.OsdLevelA = 1;
    ActiveGSOptions.OsdLevelB = 0;
    release(kToggleOsd);
    // 0x1 ^ 0x3 = 0x2, and for the high switches 0x6 ^ 0x1 = 0x7; bits the edited copy lacks keep
    // their state.
    EXPECT_EQ(ActiveGSOptions.OsdSwitchesLow, 0x2);
    EXPECT_EQ(ActiveGSOptions.OsdSwitchesHigh, 0x7);
    // A level is not flipped by bits: a non-zero one goes to 0, and a zero one takes the edited
    // value.
    EXPECT_EQ(ActiveGSOptions.OsdLevelA, 0);
    EXPECT_EQ(ActiveGSOptions.OsdLevelB, 3);  // the edited copy's default
    release(kToggleOsd);
    // The second toggle undoes the switches, 0x2 ^ 0x3 = 0x1. Level A does not return to its first
    // value of 1 but takes the edited 2.
    EXPECT_EQ(ActiveGSOptions.OsdSwitchesLow, 0x1);
    EXPECT_EQ(ActiveGSOptions.OsdLevelA, 2);
    EXPECT_EQ(ActiveGSOptions.OsdLevelB, 0);
}

}  // namespace
