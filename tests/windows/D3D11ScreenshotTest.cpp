// The Direct3D 11 and Direct3D 12 presents seen on an X screen: the Windows program clears the back buffer it is
// given to one colour and presents it on a private display; the screen is read back with ImageMagick. Oracle: the
// colour the program cleared to (exact) inside the client area, and black, the empty screen, outside it.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/support/PrivateDisplay.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// The Z: form Wine gives a Linux path.
std::string windowsPath(const std::filesystem::path& path) {
    std::string text = "Z:" + path.string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

// "r,g,b" of one pixel of a picture, from ImageMagick's "0,0: (r,g,b) ..." line.
std::string pixel(const std::filesystem::path& picture, int x, int y) {
    const testing_support::ProcessResult r =
        testing_support::runProcess({CONVERT, picture.string(), "-crop",
                                     "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
    const size_t line = r.out.find("0,0: (");
    int red, green, blue;
    if (line == std::string::npos || std::sscanf(r.out.c_str() + line, "0,0: (%d,%d,%d)", &red, &green, &blue) != 3)
        return "(unread: " + r.out + r.err + ")";
    return std::to_string(red) + "," + std::to_string(green) + "," + std::to_string(blue);
}

// The client area's top left from the program's "READY x y" line.
std::optional<std::pair<int, int>> readyAt(const std::string& out) {
    const size_t line = out.find("READY ");
    int x, y;
    if (line == std::string::npos || std::sscanf(out.c_str() + line, "READY %d %d", &x, &y) != 2) return std::nullopt;
    return std::pair{x, y};
}

void expectClearedClientArea(const std::string& screenshotProgram) {
    const testing_support::PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << display.error();
    const testing_support::TempDir folder;
    const std::filesystem::path done = folder / "done";
    testing_support::BackgroundProcess program(
        {WINE_TEST, screenshotProgram, "--fixtures=" + windowsPath(FIXTURES), "--done=" + windowsPath(done)}, {},
        {display.environment()}, 120s);
    std::optional<std::pair<int, int>> ready;
    for (int i = 0; i < 600 && program.running() && !ready; ++i) {
        ready = readyAt(program.out());
        if (!ready) std::this_thread::sleep_for(100ms);
    }
    if (!ready) ready = readyAt(program.out());
    ASSERT_TRUE(ready) << program.out() << program.err();
    const auto [x, y] = *ready;

    const std::filesystem::path picture = folder / "screen.png";
    const testing_support::ProcessResult grab =
        testing_support::runProcess({IMPORT, "-window", "root", picture.string()}, {}, {display.environment()});
    ASSERT_EQ(grab.exitCode, 0) << grab.err;
    std::ofstream(done).put('\n');
    for (int i = 0; i < 300 && program.running(); ++i) std::this_thread::sleep_for(100ms);
    const testing_support::ProcessResult result = program.stop();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;

    for (const auto& [px, py] : {std::pair{x + 1, y + 1}, {x + 160, y + 120}, {x + 318, y + 238}})
        EXPECT_EQ(pixel(picture, px, py), "255,128,0") << px << "," << py;
    for (const auto& [px, py] : {std::pair{x + 330, y + 120}, {x + 160, y + 250}, {x - 10, y - 10}})
        EXPECT_EQ(pixel(picture, px, py), "0,0,0") << px << "," << py;
}

}  // namespace

TEST(D3D11Screenshot, TheClearedBackBufferFillsTheClientArea) {
    expectClearedClientArea(SCREENSHOT_PROGRAM);
}

// The flip-discard swap chain on the window: the colour cleared into the bound back buffer after BeginPresent.
TEST(D3D12Screenshot, TheClearedBackBufferFillsTheClientArea) {
    expectClearedClientArea(SCREENSHOT_PROGRAM_12);
}
