// The demo on the GPU road, as `make run` starts it: scripts/run-demo on a build folder, the renderer layer open
// in play mode and the hardware renderer on the Vulkan device (lavapipe), which the runtime's Direct3D 11 request
// gets on this platform. Each run has an X server of the test's own and the validation layer on through the
// loader's variables (its errors go to the test's log file; any error fails the test). The window is driven with
// xdotool and read back with import; the scripted test pause drives the menu where a run must end by itself.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include "common/RgbaImage.h"
#include "tests/demo/DemoCaptures.h"
#include "tests/moltra/GS/Renderers/HW/GSDemoRules.h"
#include "tests/moltra/GS/Renderers/HW/GSRoadComparison.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKValidationLog.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace demo_model;
using testing::HasSubstr;
using testing_support::BackgroundProcess;
using testing_support::PrivateDisplay;
using testing_support::ProcessResult;
using testing_support::TempDir;

constexpr char kXdotool[] = "/usr/bin/xdotool";
constexpr char kDeviceLine[] = "[GS] Direct3D 11 is not available on this platform; using Vulkan (";
// Each step waits on what it looks for; the limits only bound a run that never gets there, and leave room for a
// sanitizer build on a loaded machine.
constexpr auto kStepWait = 180s;
constexpr auto kRunLimit = 420s;

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::optional<RgbaImage> loadPng(const fs::path& path) {
    RgbaImage image;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    const bool loaded = image.LoadFromFile(path.c_str(), file);
    std::fclose(file);
    if (!loaded) return std::nullopt;
    return image;
}

uint32_t rgbAt(const RgbaImage& image, int x, int y) {
    return image.pixels[size_t(y) * image.width + size_t(x)] & 0xFFFFFF;
}

// A build folder as scripts/run-demo takes it: corvane (a link to the built program, which finds the shaders and
// shaderc staged beside its real path) and the demo's folder; a private runtime folder for the Vulkan driver.
class DemoGpuRoad : public testing::Test {
protected:
    DemoGpuRoad() {
        fs::create_symlink(CORVANE_BIN, dir / "corvane");
        fs::create_directories(dir / "demo/arcade-boot");
        for (const char* file : {"demo.elf", "zor7-guest.dll", "arcade-boot/RQLOCORE.IRX"})
            fs::copy_file(fs::path(DEMO_DIR) / file, dir / "demo" / file);
        fs::create_directory(dir / "runtime");
        chmod((dir / "runtime").c_str(), 0700);
        vk_test::ClearValidationLog();
    }
    void TearDown() override {
        for (const std::string& line : vk_test::ValidationLogErrors()) ADD_FAILURE() << "validation error: " << line;
    }

    std::vector<std::string> environment(std::vector<std::string> more = {}) const {
        more.insert(more.end(), {display.environment(), "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                 "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation",
                                 "VK_LAYER_SETTINGS_PATH=" + vk_test::ProcessValidationLog().settingsFolder.string(),
                                 std::string("VK_LAYER_ENABLES=") + vk_test::kValidationEnables});
        return more;
    }
    // `make run`'s command on this folder.
    std::vector<std::string> makeRun() const { return {RUN_DEMO, dir.path().string(), "gpu"}; }
    // corvane itself in the demo's folder, for the runs that end by themselves (the probe switches).
    ProcessResult probe(std::vector<std::string> variables) const {
        variables.insert(variables.end(), {"ZOR7_HIDDEN_PROBE=1", "ORUN_MQGS=1"});
        return testing_support::runProcess({CORVANE_BIN, "demo.elf"}, dir / "demo", environment(variables),
                                           kRunLimit);
    }

    ProcessResult x(std::vector<std::string> argv) const {
        return testing_support::runProcess(argv, {}, {display.environment()});
    }
    // The id of corvane's window, once it is there.
    std::optional<std::string> windowId() const {
        // "Rekast | Corvane demo | demo.elf", or "Corvane Export - <preset>" at a resolution preset.
        const ProcessResult r = x({kXdotool, "search", "--name", "Corvane"});
        if (r.exitCode != 0 || r.out.empty()) return std::nullopt;
        return r.out.substr(0, r.out.find('\n'));
    }
    std::pair<int, int> windowSize(const std::string& id) const {
        const ProcessResult r = x({"/usr/bin/xwininfo", "-id", id});
        int width = 0, height = 0;
        if (const size_t at = r.out.find("Width: "); at != std::string::npos) width = std::stoi(r.out.substr(at + 7));
        if (const size_t at = r.out.find("Height: "); at != std::string::npos) height = std::stoi(r.out.substr(at + 8));
        return {width, height};
    }
    std::optional<RgbaImage> screenshot(const std::string& id) const {
        const fs::path shot = dir / "window.png";
        if (x({"/usr/bin/import", "-window", id, shot.string()}).exitCode != 0) return std::nullopt;
        return loadPng(shot);
    }
    bool key(const std::string& id, const char* name) const {
        return x({kXdotool, "windowfocus", "--sync", id}).exitCode == 0 &&
               x({kXdotool, "key", "--window", id, name}).exitCode == 0;
    }

    // Polls `condition` every `period` until it holds, the program has ended or the step's wait is over.
    template <typename Condition>
    static bool waitFor(const BackgroundProcess& program, std::chrono::milliseconds period, Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + kStepWait;
        for (;;) {
            if (condition()) return true;
            if (!program.running() || std::chrono::steady_clock::now() >= deadline) return condition();
            std::this_thread::sleep_for(period);
        }
    }

    // Presses a key on the window until `seen` holds: a press the window missed (it had not the focus yet) is
    // repeated after a while, never one that may still be on its way.
    template <typename Seen>
    bool pressUntil(const BackgroundProcess& program, const std::string& id, const char* name, Seen seen) const {
        for (int attempt = 0; attempt < 4 && program.running(); ++attempt) {
            key(id, name);
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (program.running() && std::chrono::steady_clock::now() < deadline) {
                if (seen()) return true;
                std::this_thread::sleep_for(100ms);
            }
        }
        return seen();
    }

    // Room for a 1920 x 1080 window with the margins the fit to a preset leaves on its monitor.
    PrivateDisplay display{"2048x1280"};
    TempDir dir;
};

// Whether a picture shows the band and the background in their exact colours (the hardware renderer draws both
// exactly), wherever they lie in it.
bool showsTheDemo(const RgbaImage& image) {
    bool band = false, background = false;
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x) {
            const uint32_t c = rgbAt(image, int(x), int(y));
            band = band || c == (kBand & 0xFFFFFF);
            background = background || c == (kBackground & 0xFFFFFF);
        }
    return band && background;
}

TEST_F(DemoGpuRoad, MakeRunPlaysOnTheVulkanDeviceWithThePauseMenuAndScreenshots) {
    if (!display.ready()) GTEST_SKIP() << display.error();
    if (!fs::exists(kXdotool)) GTEST_SKIP() << "xdotool is not installed (the Debian package xdotool)";
    fs::create_directory(dir / "shots");
    BackgroundProcess corvane(makeRun(), {}, environment({"ZOR7_SCREENSHOT_DIR=" + (dir / "shots").string()}),
                              kRunLimit);
    std::string id;
    const bool shown = waitFor(corvane, 250ms, [&] {
        const std::optional<std::string> found = windowId();
        if (!found) return false;
        id = *found;
        const std::optional<RgbaImage> window = screenshot(id);
        return window && showsTheDemo(*window);
    });
    ASSERT_TRUE(shown) << "the window never showed the demo; " << corvane.err();

    // Escape opens the pause menu over the picture, a second Escape closes it.
    const auto said = [&](const char* text) { return corvane.err().find(text) != std::string::npos; };
    EXPECT_TRUE(pressUntil(corvane, id, "Escape", [&] { return said("[ZOR7 PAUSE] paused at tick"); }));
    EXPECT_TRUE(pressUntil(corvane, id, "Escape", [&] { return said("[ZOR7 PAUSE] resumed"); }));

    // F12 writes a PNG of the presented frame at the renderer's size ("Original": no CRT preset, raster scale 1),
    // the player's sight drawn over it where the pointer is: in the middle, away from the patch looked at.
    constexpr int kPointerX = kWidth / 2, kPointerY = kHeight / 2;
    x({kXdotool, "mousemove", "--window", id, std::to_string(kPointerX), std::to_string(kPointerY)});
    std::optional<fs::path> png;
    EXPECT_TRUE(pressUntil(corvane, id, "F12", [&] {
        for (const auto& entry : fs::directory_iterator(dir / "shots"))
            if (entry.path().extension() == ".png") png = entry.path();
        return png.has_value();
    }));
    const ProcessResult run = corvane.stop();
    ASSERT_TRUE(png) << run.err;
    EXPECT_THAT(png->filename().string(), testing::StartsWith("corvane-Original-"));
    std::this_thread::sleep_for(200ms);  // the file is written on the frame loop's thread
    const std::optional<RgbaImage> frame = loadPng(*png);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width, uint32_t(kWidth));
    ASSERT_EQ(frame->height, uint32_t(kHeight));
    for (int y = 60; y < 90; y += 3)
        for (int x = 560; x < kWidth; x += 5) EXPECT_EQ(rgbAt(*frame, x, y), kBackground & 0xFFFFFF) << x << ", " << y;

    // The device choice is named once, with the adapter.
    EXPECT_EQ(countOf(run.err, kDeviceLine), 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(std::string(kDeviceLine) + "llvmpipe"));
    EXPECT_THAT(run.err, testing::Not(HasSubstr("standing in")));
}

// The scripted test pause on the GPU road: the menu comes up over the picture (its first frame captured), the CRT
// preset and the light-gun border are set from it, Quit and its confirmation end the run with exit 0, and the
// settings file is written whole through a temporary file beside it.
TEST_F(DemoGpuRoad, TheScriptedPauseQuitsWithExit0AndWritesTheSettings) {
    if (!display.ready()) GTEST_SKIP() << display.error();
    fs::create_directory(dir / "captures");
    const fs::path settings = dir / "settings/menu.cfg";
    fs::create_directory(settings.parent_path());
    const ProcessResult r =
        probe({"ZOR7_TEST_PAUSE_TICK=30", "ZOR7_TEST_PAUSE_QUIT=1", "ZOR7_PAUSE_SETTINGS=" + settings.string(),
               "ZOR7_CAPTURE_DIR=" + (dir / "captures").string(), "ZOR7_NO_CAPTURE=1", "ZOR7_STOP_TICK=100000"});
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("[ZOR7 PAUSE] paused at tick "));
    EXPECT_THAT(r.err, HasSubstr("[ZOR7 PAUSE] quit confirmed"));
    EXPECT_EQ(countOf(r.err, "[ZOR7 PAUSE] overlay capture 1"), 3) << r.err;  // menu, CRT changed, confirmation
    EXPECT_EQ(countOf(r.err, kDeviceLine), 1);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(settings.parent_path()))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"menu.cfg"}) << "the temporary file is gone";
    std::ifstream file(settings);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr("crt"));
    EXPECT_THAT(text, HasSubstr("border"));

    // The menu lies over the picture: its window in the middle, the picture dimmed around it.
    const std::optional<RgbaImage> menu = loadPng(dir / "captures/pause-menu.png");
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->width, uint32_t(kWidth));
    ASSERT_EQ(menu->height, uint32_t(kHeight));
    const uint32_t corner = rgbAt(*menu, 4, kHeight - 4);
    for (int c = 0; c < 3; ++c) EXPECT_LT(int(corner >> (8 * c) & 0xFF), int(kBackground >> (8 * c) & 0xFF));
    // The script's light-gun border and CRT preset show in the confirmation's picture, dimmed by the menu like the
    // rest: the top bar (white) one row below the black gap of 3 % of the shorter side, and the CRT's scanlines
    // (odd rows darker) in the background left of the menu.
    const std::optional<RgbaImage> confirmation = loadPng(dir / "captures/quit-confirmation.png");
    ASSERT_TRUE(confirmation);
    const auto channel = [](uint32_t rgb, int c) { return int(rgb >> (8 * c) & 0xFF); };
    const int barRow = (3 * kHeight + 50) / 100 + 1;
    const uint32_t bar = rgbAt(*confirmation, kWidth / 2, barRow), gap = rgbAt(*confirmation, kWidth / 2, 1);
    EXPECT_NEAR(channel(bar, 0), channel(bar, 2), 2) << "a grey: the white bar under the menu's dimming";
    EXPECT_GT(channel(bar, 0), channel(gap, 0) + 40) << "brighter than the black gap";
    int evenRows = 0, oddRows = 0;  // blue summed over a patch of background right of the menu
    for (int y = 100; y < 140; ++y)
        for (int x = 530; x < 590; ++x) (y % 2 ? oddRows : evenRows) += channel(rgbAt(*confirmation, x, y), 2);
    EXPECT_GT(evenRows, oddRows + oddRows / 10) << "scanlines";
}

// ZOR7_RESOLUTION=1080p in play mode opens a 1920 x 1080 window with the 4:3 picture fitted between black bars;
// under the probe with the present size, the menu's choice of "Original" takes the window back to 640 x 448.
TEST_F(DemoGpuRoad, The1080pPresetOpensA1920x1080WindowAndTheMenuSwitchesBack) {
    if (!display.ready()) GTEST_SKIP() << display.error();
    {
        BackgroundProcess corvane(makeRun(), {}, environment({"ZOR7_RESOLUTION=1080p"}), kRunLimit);
        std::string id;
        std::optional<RgbaImage> window;
        const bool shown = waitFor(corvane, 250ms, [&] {
            const std::optional<std::string> found = windowId();
            if (!found) return false;
            id = *found;
            window = screenshot(id);
            return window && window->width == 1920 && showsTheDemo(*window);
        });
        const ProcessResult run = corvane.stop();
        ASSERT_TRUE(shown) << run.err;
        EXPECT_EQ(window->height, 1080u);
        // The picture is 1440 pixels wide in the middle: black bars of 240 at its sides.
        for (const int y : {100, 540, 1000}) {
            EXPECT_EQ(rgbAt(*window, 100, y), 0u) << y;
            EXPECT_EQ(rgbAt(*window, 1820, y), 0u) << y;
        }
        EXPECT_EQ(rgbAt(*window, 960, 10), kBand & 0xFFFFFF);
        EXPECT_EQ(rgbAt(*window, 250, 10), kBand & 0xFFFFFF);
        EXPECT_EQ(rgbAt(*window, 1670, 1075), kBackground & 0xFFFFFF);
        EXPECT_THAT(run.err, HasSubstr("[GS] Direct3D 11 enabled (internal raster scale 3x)"));
    }

    BackgroundProcess corvane({CORVANE_BIN, "demo.elf"}, dir / "demo",
                              environment({"ZOR7_HIDDEN_PROBE=1", "ORUN_MQGS=1", "ZOR7_RESOLUTION=1080p",
                                           "ZOR7_TEST_PRESENT_SIZE=1", "ZOR7_TEST_PAUSE_TICK=30",
                                           "ZOR7_TEST_PAUSE_RESOLUTION=0", "ZOR7_STOP_TICK=100000"}),
                              kRunLimit);
    std::optional<std::string> id;
    std::pair<int, int> before;
    waitFor(corvane, 250ms, [&] {
        id = windowId();
        if (id) before = windowSize(*id);
        return before.first != 0;
    });
    const bool switched = waitFor(corvane, 250ms, [&] {
        return corvane.err().find("[ZOR7 resolution] switched to Original, internal raster scale 1x") !=
               std::string::npos;
    });
    std::pair<int, int> after;
    waitFor(corvane, 250ms, [&] {
        after = windowSize(*id);
        return after == std::pair{kWidth, kHeight};
    });
    const ProcessResult run = corvane.stop();
    ASSERT_TRUE(id) << run.err;
    EXPECT_EQ(before, (std::pair{1920, 1080}));
    EXPECT_TRUE(switched) << run.err;
    EXPECT_EQ(after, (std::pair{kWidth, kHeight}));
}

// With the loader pointed at no driver, the Direct3D 11 request falls to the headless device with the reason and
// what to install, and the run goes on to its end.
TEST_F(DemoGpuRoad, WithoutAVulkanDriverTheRunGoesOnOnTheHeadlessDevice) {
    dir.write("no-driver.json", "");
    const std::string nothing = (dir / "no-driver.json").string();
    const ProcessResult r = probe({"VK_DRIVER_FILES=" + nothing, "VK_ICD_FILENAMES=" + nothing, "ZOR7_STOP_TICK=60",
                                   "DISPLAY=", "WAYLAND_DISPLAY="});
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(countOf(r.err, "[GS] Direct3D 11 is not available on this platform and Vulkan could not start ("), 1)
        << r.err;
    EXPECT_THAT(r.err, HasSubstr("A machine without a GPU driver needs mesa-vulkan-drivers.\n"));
    EXPECT_THAT(r.err, HasSubstr("(standing in: this build has no D3D11 device)"));
    EXPECT_THAT(r.err, HasSubstr("[ZOR7 PROBE] stopped at tick "));
    EXPECT_THAT(r.err, testing::Not(HasSubstr(kDeviceLine)));
}

// The renderer's frames (read back at its own size, as the probe captures them) equal the CPU GS backend's frames
// of the same vblank by the demo's pixel rules between the two (demoCrossRoadRules): band and background exact,
// the solid Gouraud with its edges by coverage and the sprite bilinear, each allowing what the backend's sample
// point, half a pixel off the GS's, changes. The vblank a capture shows is found from the demo's model, for the
// renderer's captures allowing its edges a pixel and its colours a few steps.
TEST_F(DemoGpuRoad, TheRenderersFramesEqualTheCpuRoadsOfTheSameVblank) {
    if (!display.ready()) GTEST_SKIP() << display.error();
    const auto capturesOf = [&](const char* road, std::vector<std::string> variables) {
        const fs::path folder = dir / road;
        fs::create_directory(folder);
        variables.insert(variables.end(), {"ZOR7_HIDDEN_PROBE=1", "ZOR7_STOP_TICK=300",
                                           "ZOR7_CAPTURE_DIR=" + folder.string(), "ZOR7_CAPTURE_INTERVAL=1"});
        const ProcessResult r = testing_support::runProcess({CORVANE_BIN, "demo.elf"}, dir / "demo",
                                                            environment(variables), kRunLimit);
        EXPECT_EQ(r.exitCode, 0) << road << ": " << r.err;
        return loadCaptures(folder);
    };
    const std::vector<Capture> gpu = capturesOf("gpu", {"ORUN_MQGS=1"});
    const std::vector<Capture> cpu = capturesOf("cpu", {});
    ASSERT_FALSE(gpu.empty());
    ASSERT_FALSE(cpu.empty());

    // The renderer shows all 448 rows of the demo's frame, one row of the picture to each: the band, rows 0-23,
    // ends where the CPU backend's does. Its height: the first row of background at the right edge, where nothing
    // else is drawn.
    for (const std::vector<Capture>* road : {&gpu, &cpu}) {
        const Capture& last = *std::max_element(road->begin(), road->end(), [](const Capture& a, const Capture& b) {
            return a.tick < b.tick;
        });
        ASSERT_EQ(last.image.height, uint32_t(kHeight));
        int bandRows = 0;
        while (bandRows < kHeight && rgbAt(last.image, kWidth - 8, bandRows) != (kBackground & 0xFFFFFF)) ++bandRows;
        EXPECT_EQ(bandRows, kBandRows) << (road == &gpu ? "the renderer" : "the CPU backend");
    }

    const auto byVblank = [](const std::vector<Capture>& captures, auto shown) {
        std::map<uint64_t, const Capture*> out;
        for (const Capture& c : captures)
            if (const std::optional<uint64_t> v = shown(c)) out.emplace(*v, &c);
        return out;
    };
    const auto frameOf = [](const Capture& c, uint64_t vblank) {
        gs_stream::Frame f;
        f.vsync = vblank;
        f.width = int32_t(c.image.width);
        f.height = int32_t(c.image.height);
        f.pixels.resize(c.image.pixels.size() * 4);
        std::memcpy(f.pixels.data(), c.image.pixels.data(), f.pixels.size());
        return f;
    };
    const std::map<uint64_t, const Capture*> tests = byVblank(gpu, nearestShownVblank),
                                             truths = byVblank(cpu, shownVblank);
    int compared = 0;
    for (const auto& [vblank, truth] : truths) {
        const auto test = tests.find(vblank);
        if (test == tests.end()) continue;
        ++compared;
        EXPECT_EQ(gs_stream::CompareFrames("demo-under-corvane", frameOf(*truth, vblank),
                                           frameOf(*test->second, vblank), demoCrossRoadRules(uint32_t(vblank))),
                  "");
    }
    EXPECT_GE(compared, 3) << tests.size() << " renderer frames and " << truths.size()
                           << " CPU backend frames matched a vblank of the model";
}

}  // namespace
