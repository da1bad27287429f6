// The layer as a player meets it: a real game window (on an X server of the test's own), the renderer opened on it, the
// pause menu over the presented frames, and those frames drawn into the window. A screenshot of the screen,
// taken with ImageMagick's import, shows the menu in the middle of the window.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/FsUtil.h"
#include "common/RgbaImage.h"
#include "ext/mqgs/layer/Mqgs.h"
#include "ext/mqgs/layer/MqgsLayerState.h"
#include "tests/ext/mqgs/layer/LayerTestSupport.h"
#include "platform/window/WindowLibrary.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

// Mesa, the X libraries and GLFW keep allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libGLX_mesa\nleak:libGLX\nleak:libGL.so\nleak:swrast_dri\nleak:libX11\nleak:libxcb\n"
           "leak:libglfw\nleak:libLLVM\nleak:libgallium\n";
}

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// The screen is read until the menu is seen; the limit only bounds a run where it never shows, and leaves room for a
// sanitizer build on a loaded machine.
constexpr auto kMenuWait = std::chrono::seconds(60);

struct Rgb {
    int r, g, b;
};

Rgb pixelAt(const RgbaImage& image, int x, int y) {
    const uint32_t p = image.pixels[size_t(y) * image.width + size_t(x)];
    return {int(p & 0xFF), int(p >> 8 & 0xFF), int(p >> 16 & 0xFF)};
}

void expectNear(const Rgb& seen, const Rgb& wanted, int tolerance, const char* what) {
    EXPECT_NEAR(seen.r, wanted.r, tolerance) << what;
    EXPECT_NEAR(seen.g, wanted.g, tolerance) << what;
    EXPECT_NEAR(seen.b, wanted.b, tolerance) << what;
}

TEST(MqgsWindow, ThePauseMenuShowsInTheMiddleOfTheGameWindow) {
    // The window opens on the display of the process's environment, set to the test's own before it opens.
    const testing_support::PrivateDisplay display;
    if (!display.ready()) GTEST_SKIP() << display.error();
    setenv("DISPLAY", display.name().c_str(), 1);
    auto window = platform::GameWindow::open({kWidth, kHeight, "Corvane", 0, platform::WindowBackend::Automatic});
    if (window->isNull()) GTEST_SKIP() << "no display";
    const platform::GameWindow::NativeHandles handles = window->nativeHandles();
    ASSERT_NE(handles.window, nullptr);

    testing_support::TempDir dir;
    dir.write("resources/shaders/dx11/tfx.fx", "\n");
    MqgsConfig config;
    config.resourcesDir = (dir / "resources").string();
    alignas(16) std::array<uint8_t, kMqgsPrivilegedBlockBytes> registers{};
    const MqgsNativeWindow gameWindow{handles.display, handles.window, window->renderWidth(), window->renderHeight()};
    std::string error;
    ASSERT_TRUE(mqgsOpen(&gameWindow, config, registers.data(), &error)) << error;
    layer_test::installPlayerOneBindings();

    MqgsPauseSettings settings;
    MqgsPauseMenuState state;
    MqgsPauseInput input;
    input.mouseX = input.mouseY = -1000;
    MqgsPauseCapture capture;
    MqgsPresentedFrame frame;
    std::optional<platform::Texture> texture;
    for (int i = 0; i < 12; ++i) {
        mqgsPushVSync(i & 1, 0, 0);
        mqgsPresentPauseMenu(settings, state, input, i == 0 ? &capture : nullptr);
        const bool fresh = mqgsTakePresentedFrame(frame);
        window->beginFrame();
        window->clear(platform::kBlack);
        if (fresh && !texture)
            texture = window->loadTexture(frame.width, frame.height, frame.pixels);
        else if (fresh)
            window->updateTexture(*texture, frame.pixels);
        if (texture)
            window->drawTexture(*texture, {0, 0, float(frame.width), float(frame.height)},
                                {0, 0, float(window->screenWidth()), float(window->screenHeight())}, platform::kWhite);
        window->endFrame();
    }
    ASSERT_TRUE(texture) << "no frame was presented";
    ASSERT_EQ(frame.width, kWidth);
    ASSERT_EQ(frame.height, kHeight);
    ASSERT_GT(capture.resumeX, 0);
    // The server may not have shown the last frame yet, so the screen is read again, with the window drawn anew,
    // until the menu is seen or the wait is over.
    const std::string shot = (dir / "screen.png").string();
    const platform::Vec2 origin = window->position();
    const int x0 = int(origin.x), y0 = int(origin.y);
    const float m = std::min(kHeight / 540.0f, kWidth / 550.0f);
    const int menuLeft = int(kWidth / 2 - 460 * m / 2);
    const Rgb menuBackground{16, 10, 15}, resumeButton{125, 46, 69};
    auto near = [](const Rgb& a, const Rgb& b) {
        return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3;
    };
    RgbaImage image;
    const auto deadline = std::chrono::steady_clock::now() + kMenuWait;
    for (int attempt = 0; std::chrono::steady_clock::now() < deadline; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 0 ? 100 : 200));
        const testing_support::ProcessResult r =
            testing_support::runProcess({"/usr/bin/import", "-window", "root", shot}, {}, {display.environment()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        FsUtil::ManagedFile file = FsUtil::OpenManagedFile(shot.c_str(), "rb");
        image = RgbaImage{};
        ASSERT_TRUE(file && image.LoadFromFile(shot.c_str(), file.get()));
        ASSERT_GE(int(image.width), x0 + kWidth);
        ASSERT_GE(int(image.height), y0 + kHeight);
        if (near(pixelAt(image, x0 + menuLeft + 8, y0 + kHeight / 2), menuBackground) &&
            near(pixelAt(image, x0 + int(capture.resumeX - 65 * m), y0 + int(capture.resumeY)), resumeButton))
            break;
        window->beginFrame();
        window->clear(platform::kBlack);
        window->drawTexture(*texture, {0, 0, float(frame.width), float(frame.height)},
                            {0, 0, float(window->screenWidth()), float(window->screenHeight())}, platform::kWhite);
        window->endFrame();
    }

    // The menu window sits in the middle: its background beside the centre, the Resume Game button where the
    // menu put it, and the dimmed picture outside.
    expectNear(pixelAt(image, x0 + menuLeft + 8, y0 + kHeight / 2), menuBackground, 3, "menu background");
    // The button's face beside its label, at the height of its centre.
    expectNear(pixelAt(image, x0 + int(capture.resumeX - 65 * m), y0 + int(capture.resumeY)), resumeButton, 3,
               "Resume Game button");
    const Rgb outside = pixelAt(image, x0 + 12, y0 + 12);
    EXPECT_LE(std::max({outside.r, outside.g, outside.b}), 6) << "dimmed picture";
    EXPECT_GT(capture.resumeX, kWidth * 0.2f);
    EXPECT_LT(capture.resumeY, kHeight * 0.9f);
    EXPECT_GT(capture.resumeY, kHeight * 0.5f);
    if (const char* keep = std::getenv("MQGS_TEST_KEEP_SCREENSHOT")) std::filesystem::copy_file(shot, keep);

    mqgsDismissPauseMenu();
    EXPECT_TRUE(mqgsClose());
    window->close();
}

}  // namespace
