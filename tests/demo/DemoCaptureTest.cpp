// The demo under corvane with the probe switches: the frames the frame loop captures show the model's picture of
// the vblank they were captured at, and a vblank's picture is the same in every run.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <gmock/gmock.h>

#include "common/RgbaImage.h"
#include "tests/demo/DemoCaptures.h"
#include "tests/demo/DemoModel.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace demo_model;
using testing_support::BackgroundProcess;
using testing_support::PrivateDisplay;
using testing_support::TempDir;

constexpr uint64_t kStopTick = 150;
// The windowed run waits on what it looks for; the limits only bound a run that never gets there, and leave room
// for a sanitizer build on a loaded machine.
constexpr auto kPictureWait = std::chrono::seconds(180);
constexpr auto kWindowRunLimit = std::chrono::seconds(240);

struct ProbeRun {
    testing_support::ProcessResult result;
    std::vector<Capture> captures;
};

// One probe run with a capture at every vblank whose picture changed.
ProbeRun runDemo() {
    TempDir dir;
    for (const char* file : {"demo.elf", "zor7-guest.dll"}) fs::copy_file(fs::path(DEMO_DIR) / file, dir / file);
    fs::create_directory(dir / "captures");
    ProbeRun run;
    run.result = testing_support::runProcess(
        {CORVANE_BIN, "demo.elf"}, dir.path(),
        {"DISPLAY=", "WAYLAND_DISPLAY=", "ZOR7_HIDDEN_PROBE=1", "ZOR7_STOP_TICK=" + std::to_string(kStopTick),
         "ZOR7_CAPTURE_DIR=" + (dir / "captures").string(), "ZOR7_CAPTURE_INTERVAL=1"},
        std::chrono::seconds(120));
    run.captures = loadCaptures(dir / "captures");
    return run;
}

class DemoCapture : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_runs[0] = runDemo();
        s_runs[1] = runDemo();
    }
    static inline ProbeRun s_runs[2];
};

TEST_F(DemoCapture, TheCapturedFramesHoldTheModelsPicture) {
    const ProbeRun& run = s_runs[0];
    ASSERT_FALSE(run.result.timedOut);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    ASSERT_GE(run.captures.size(), 2u);
    for (const Capture& c : run.captures) {
        SCOPED_TRACE("tick " + std::to_string(c.tick));
        for (int x = 0; x < kWidth; x += 3) EXPECT_EQ(c.rgb(x, 0), kBand & 0xFFFFFF);
        EXPECT_EQ(c.rgb(0, kBandRows), kBackground & 0xFFFFFF);
        EXPECT_EQ(c.rgb(kWidth - 1, kHeight - 1), kBackground & 0xFFFFFF);
        // The sprite shows each texel cell, 16 pixels square: its unblended cells in their palette colour, the
        // others blended over the background at alpha 0x40. The cell centres lie far from any filtered edge.
        for (int v = 4; v < 64; v += 8) {
            for (int u = 4; u < 64; u += 8) {
                const uint32_t t = texel(u, v);
                uint32_t expected = t & 0xFFFFFF;
                if ((t >> 24) != 0x80) {
                    expected = 0;
                    for (int ch = 0; ch < 3; ++ch)
                        expected |= uint32_t(blend(int(t >> (8 * ch)) & 0xFF, int(kBackground >> (8 * ch)) & 0xFF,
                                                   int(t >> 24)))
                                    << (8 * ch);
                }
                EXPECT_EQ(c.rgb(kSpriteX + 2 * u, kSpriteY + 2 * v), expected) << "texel " << u << ", " << v;
            }
        }
        EXPECT_TRUE(shownVblank(c).has_value()) << "no vblank near it matches the solid";
    }
}

TEST_F(DemoCapture, AVblanksPictureIsTheSameInEveryRun) {
    std::map<uint64_t, const Capture*> byVblank[2];
    for (int r = 0; r < 2; ++r) {
        ASSERT_EQ(s_runs[r].result.exitCode, 0) << s_runs[r].result.err;
        for (const Capture& c : s_runs[r].captures)
            if (const std::optional<uint64_t> v = shownVblank(c)) byVblank[r][*v % 64] = &c;
    }
    int same = 0, different = 0;
    for (const auto& [angle, first] : byVblank[0]) {
        for (const auto& [other, second] : byVblank[1]) {
            if (angle == other) {
                EXPECT_EQ(first->image.pixels, second->image.pixels) << "ticks " << first->tick << ", " << second->tick;
                ++same;
            } else if (different == 0) {
                EXPECT_NE(first->image.pixels, second->image.pixels);
                ++different;
            }
        }
    }
    EXPECT_GT(different, 0);
    EXPECT_GT(same, 0) << "the two runs captured no vblank in common";
}

// What `make run` shows: corvane on the demo in a window of a display of the test's own; a screenshot of that
// window holds the band, the background and the sprite's texel colours of the captured frames.
TEST(DemoWindow, AScreenshotOfTheWindowShowsTheDemosPicture) {
    const PrivateDisplay display;
    if (!display.ready()) GTEST_SKIP() << display.error();
    TempDir dir;
    for (const char* file : {"demo.elf", "zor7-guest.dll"}) fs::copy_file(fs::path(DEMO_DIR) / file, dir / file);
    // The window is not closed otherwise: the run is stopped once the picture is seen or the wait is over.
    BackgroundProcess corvane({CORVANE_BIN, "demo.elf"}, dir.path(), {display.environment()}, kWindowRunLimit);
    // The picture is scaled to the window: colours are looked for, not places.
    const std::string shot = (dir / "window.png").string();
    Capture window;
    const auto shows = [&](uint32_t rgb) {
        for (uint32_t y = 0; y < window.image.height; ++y)
            for (uint32_t x = 0; x < window.image.width; ++x)
                if (window.rgb(int(x), int(y)) == rgb) return true;
        return false;
    };
    const uint32_t colours[] = {kBand & 0xFFFFFF, kBackground & 0xFFFFFF, texel(4, 4) & 0xFFFFFF};
    bool shown = false;
    // Until the first frame is latched the window shows magenta; shots are taken until the picture is there.
    const auto deadline = std::chrono::steady_clock::now() + kPictureWait;
    while (!shown && corvane.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const auto info = testing_support::runProcess(
            {"/usr/bin/xwininfo", "-name", "Rekast | Corvane demo | demo.elf"}, {}, {display.environment()});
        const size_t at = info.out.find("Window id: ");
        if (info.exitCode != 0 || at == std::string::npos) continue;
        const std::string id = info.out.substr(at + 11, info.out.find(' ', at + 11) - at - 11);
        if (testing_support::runProcess({"/usr/bin/import", "-window", id, shot}, {}, {display.environment()})
                .exitCode != 0)
            continue;
        std::FILE* file = std::fopen(shot.c_str(), "rb");
        if (file == nullptr) continue;
        const bool loaded = window.image.LoadFromFile(shot.c_str(), file);
        std::fclose(file);
        shown = loaded && std::all_of(std::begin(colours), std::end(colours), shows);
    }
    const testing_support::ProcessResult run = corvane.stop();
    EXPECT_TRUE(shows(colours[0])) << "band; " << run.err;
    EXPECT_TRUE(shows(colours[1])) << "background";
    EXPECT_TRUE(shows(colours[2])) << "an unblended texel";
}

// The probe heartbeat reports the guest's place while it draws.
TEST_F(DemoCapture, TheProbeHeartbeatShowsTheDrawingThread) {
    EXPECT_THAT(s_runs[0].result.err, testing::HasSubstr("[ZOR7 hidden] EE pc=0x"));
    EXPECT_THAT(s_runs[0].result.err, testing::HasSubstr("[ZOR7 PROBE] stopped at tick "));
}

}  // namespace
