// What `make run` plays: corvane on the demo in a window of the display the tests run under, driven with the host
// mouse and keyboard through xdotool. Player 1's sight follows the pointer (seen on a screenshot of the window),
// and after a coin and start a click fires where the pointer is.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include "common/RgbaImage.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::runProcess;
using testing_support::TempDir;

constexpr char kXdotool[] = "/usr/bin/xdotool";
constexpr uint32_t kP1Sight = 0x30FF30;
constexpr int kPointerX = 200, kPointerY = 150;  // in the window, which shows the 640 x 448 picture unscaled

// The id of corvane's window, once it is there.
std::optional<std::string> windowId() {
    const auto info = runProcess({"/usr/bin/xwininfo", "-name", "Rekast | Corvane demo | demo.elf"});
    const size_t at = info.out.find("Window id: ");
    if (info.exitCode != 0 || at == std::string::npos) return std::nullopt;
    return info.out.substr(at + 11, info.out.find(' ', at + 11) - at - 11);
}

// The centre of the pixels of player 1's sight colour on a screenshot of the window.
std::optional<std::pair<double, double>> sightOnScreen(const std::string& id, const fs::path& shot) {
    if (runProcess({"/usr/bin/import", "-window", id, shot.string()}).exitCode != 0) return std::nullopt;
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
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no display";
    if (!fs::exists(kXdotool)) GTEST_SKIP() << "xdotool is not installed (the Debian package xdotool)";
    TempDir dir;
    for (const char* file : {"demo.elf", "zor7-guest.dll"}) fs::copy_file(fs::path(DEMO_DIR) / file, dir / file);
    fs::create_directory(dir / "arcade-boot");
    fs::copy_file(fs::path(DEMO_DIR) / "arcade-boot/RQLOCORE.IRX", dir / "arcade-boot/RQLOCORE.IRX");
    // The run ends when its time is up: the window is not closed otherwise.
    auto running = std::async(std::launch::async, [&] {
        return runProcess({CORVANE_BIN, "demo.elf"}, dir.path(), {}, std::chrono::seconds(25));
    });
    const auto xdotool = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), kXdotool);
        return runProcess(arguments).exitCode == 0;
    };

    // The pointer on the window, which has the focus, until the demo plays and draws the sight there.
    std::optional<std::pair<double, double>> sight;
    std::string id;
    for (int attempt = 0; attempt < 30 && !sight; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::optional<std::string> found = windowId();
        if (!found) continue;
        id = *found;
        if (!xdotool({"windowfocus", "--sync", id}) ||
            !xdotool({"mousemove", "--window", id, std::to_string(kPointerX), std::to_string(kPointerY)}))
            continue;
        sight = sightOnScreen(id, dir / "window.png");
    }
    ASSERT_TRUE(sight.has_value()) << "no sight on the window";
    EXPECT_NEAR(sight->first, kPointerX, 1.5);
    EXPECT_NEAR(sight->second, kPointerY, 1.5);

    // A coin (key 5), start (Enter), then the left button.
    EXPECT_TRUE(xdotool({"key", "5"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(xdotool({"key", "Return"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(xdotool({"click", "1"}));
    const testing_support::ProcessResult run = running.get();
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
