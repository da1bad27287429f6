// What `make run` plays: corvane on the demo in a window of a display of the test's own, driven with the host
// mouse and keyboard through xdotool. Player 1's sight follows the pointer (seen on a screenshot of the window),
// and after a coin and start a click fires where the pointer is.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include "common/RgbaImage.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::BackgroundProcess;
using testing_support::PrivateDisplay;
using testing_support::ProcessResult;
using testing_support::TempDir;

constexpr char kXdotool[] = "/usr/bin/xdotool";
constexpr uint32_t kP1Sight = 0x30FF30;
constexpr int kPointerX = 200, kPointerY = 150;  // in the window, which shows the 640 x 448 picture unscaled
// Each step waits on what it looks for; the limits only bound a run that never gets there, and leave room for a
// sanitizer build on a loaded machine.
constexpr auto kStepWait = std::chrono::seconds(120);
constexpr auto kRunLimit = std::chrono::seconds(400);

// Runs the X clients of the test (xwininfo, import, xdotool) on its display.
class Display {
public:
    bool ready() const { return m_server.ready(); }
    const std::string& error() const { return m_server.error(); }
    std::string environment() const { return m_server.environment(); }
    ProcessResult run(const std::vector<std::string>& argv) const {
        return testing_support::runProcess(argv, {}, {m_server.environment()});
    }

private:
    PrivateDisplay m_server;
};

// Polls `condition` every `period` until it holds, the program has ended or the step's wait is over.
template <typename Condition>
bool waitFor(const BackgroundProcess& program, std::chrono::milliseconds period, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kStepWait;
    for (;;) {
        if (condition()) return true;
        if (!program.running() || std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(period);
    }
}

// The id of corvane's window, once it is there.
std::optional<std::string> windowId(const Display& display) {
    const auto info = display.run({"/usr/bin/xwininfo", "-name", "Rekast | Corvane demo | demo.elf"});
    const size_t at = info.out.find("Window id: ");
    if (info.exitCode != 0 || at == std::string::npos) return std::nullopt;
    return info.out.substr(at + 11, info.out.find(' ', at + 11) - at - 11);
}

// The centre of the pixels of player 1's sight colour on a screenshot of the window.
std::optional<std::pair<double, double>> sightOnScreen(const Display& display, const std::string& id,
                                                       const fs::path& shot) {
    if (display.run({"/usr/bin/import", "-window", id, shot.string()}).exitCode != 0) return std::nullopt;
    RgbaImage image;
    std::FILE* file = std::fopen(shot.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    const bool loaded = image.LoadFromFile(shot.c_str(), file);
    std::fclose(file);
    if (!loaded) return std::nullopt;
    int minX = int(image.width), maxX = -1, minY = int(image.height), maxY = -1;
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x)
            if ((image.pixels[size_t(y) * image.width + x] & 0xFFFFFF) == kP1Sight) {
                minX = std::min(minX, int(x)), maxX = std::max(maxX, int(x));
                minY = std::min(minY, int(y)), maxY = std::max(maxY, int(y));
            }
    if (maxX < 0) return std::nullopt;
    return std::pair{(minX + maxX) / 2.0, (minY + maxY) / 2.0};
}

TEST(DemoWindowPlay, TheSightFollowsThePointerAndAClickFires) {
    if (!fs::exists(kXdotool)) GTEST_SKIP() << "xdotool is not installed (the Debian package xdotool)";
    const Display display;
    if (!display.ready()) GTEST_SKIP() << display.error();
    TempDir dir;
    for (const char* file : {"demo.elf", "zor7-guest.dll"}) fs::copy_file(fs::path(DEMO_DIR) / file, dir / file);
    fs::create_directory(dir / "arcade-boot");
    fs::copy_file(fs::path(DEMO_DIR) / "arcade-boot/RQLOCORE.IRX", dir / "arcade-boot/RQLOCORE.IRX");
    // The window is not closed otherwise: the run is stopped once the shot is reported or a wait is over.
    BackgroundProcess corvane({CORVANE_BIN, "demo.elf"}, dir.path(), {display.environment()}, kRunLimit);
    const auto xdotool = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), kXdotool);
        return display.run(arguments).exitCode == 0;
    };

    // The pointer on the window, which has the focus, until the demo plays and draws the sight there.
    std::optional<std::pair<double, double>> sight;
    waitFor(corvane, std::chrono::milliseconds(250), [&] {
        const std::optional<std::string> id = windowId(display);
        if (!id || !xdotool({"windowfocus", "--sync", *id}) ||
            !xdotool({"mousemove", "--window", *id, std::to_string(kPointerX), std::to_string(kPointerY)}))
            return false;
        sight = sightOnScreen(display, *id, dir / "window.png");
        return sight.has_value();
    });
    ASSERT_TRUE(sight.has_value()) << "no sight on the window; " << corvane.stop().err;
    EXPECT_NEAR(sight->first, kPointerX, 1.5);
    EXPECT_NEAR(sight->second, kPointerY, 1.5);

    // A coin (key 5), start (Enter), then the left button once the game has started.
    const auto outputHas = [&](const char* text) { return corvane.out().find(text) != std::string::npos; };
    EXPECT_TRUE(xdotool({"key", "5"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(xdotool({"key", "Return"}));
    waitFor(corvane, std::chrono::milliseconds(50), [&] { return outputHas("[demo] P1 starts: "); });
    EXPECT_TRUE(xdotool({"click", "1"}));
    waitFor(corvane, std::chrono::milliseconds(50), [&] { return outputHas("[demo] P1 shot at "); });
    // A second report would come with the frame after the first: the run ends a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ProcessResult run = corvane.stop();
    EXPECT_THAT(run.out, HasSubstr("[demo] P1 starts: 0 credits left\n")) << run.err;
    std::istringstream lines(run.out);
    int shots = 0;
    for (std::string line; std::getline(lines, line);) {
        int x = 0, y = 0;
        if (std::sscanf(line.c_str(), "[demo] P1 shot at %d,%d", &x, &y) != 2) continue;
        ++shots;
        EXPECT_NEAR(x, kPointerX, 1);
        EXPECT_NEAR(y, kPointerY, 1);
    }
    EXPECT_EQ(shots, 1) << run.out;
}

}  // namespace
