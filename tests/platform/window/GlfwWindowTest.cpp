// The GLFW backend on a real display (Xvfb in the test run); skipped where there is none.

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/window/WindowLibrary.h"

using namespace platform;

// Mesa, the X libraries and ALSA keep allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this hook for its suppressions, one per line. A leak is left out of the
    // report when a pattern matches any frame of its allocation stack, so keep the patterns
    // narrow.
    return "leak:libGLX_mesa\nleak:libGLX\nleak:libGL.so\nleak:swrast_dri\nleak:libX11\nleak:libxcb\n"
           "leak:libglfw\nleak:libasound\nleak:libportaudio\nleak:libLLVM\nleak:libgallium\n";
}

namespace {

std::unique_ptr<GameWindow> openReal(int width, int height, uint32_t flags) {
    // Without a display this yields a null window instead of failing, so each test checks isNull()
    // and skips before it makes any OpenGL call or looks at real window state.
    return GameWindow::open({width, height, "corvane test", flags, WindowBackend::Automatic});
}

// glReadPixels writes straight into an array of these, so the struct must stay four bytes in RGBA
// order.
struct Pixel {
    uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Pixel& p) {
    // The casts make the channels print as numbers; a uint8_t would be streamed as a character.
    return os << '(' << int(p.r) << ',' << int(p.g) << ',' << int(p.b) << ',' << int(p.a) << ')';
}

// The back buffer as drawn so far; (x, y) in window pixels from the top left.
class Readback {
public:
    // Needs the window's OpenGL context to be current, and must run before endFrame: once the
    // buffers are swapped, the back buffer's contents are undefined.
    Readback(int width, int height) : m_width(width), m_height(height), m_pixels(size_t(width) * height) {
        glFinish();
        glReadBuffer(GL_BACK);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, m_pixels.data());
    }
    // OpenGL returns the bottom row first, so y is flipped: in a frame 120 high, y = 0 reads row
    // 119. There is no bounds check; x and y must lie inside the frame.
    Pixel at(int x, int y) const { return m_pixels[size_t(m_height - 1 - y) * m_width + x]; }

private:
    int m_width, m_height;
    std::vector<Pixel> m_pixels;
};

// The X server answers requests asynchronously, so this polls up to 200 times with 5 ms pauses, at
// least a second before giving up. The condition is evaluated once more after the loop, so it must
// still hold when asked again.
template <typename Condition>
bool pollUntil(GameWindow& window, Condition condition) {
    for (int i = 0; i < 200 && !condition(); ++i) {
        window.pollInput();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

constexpr Pixel kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhitePixel{255, 255, 255, 255};
constexpr Pixel kBlackPixel{0, 0, 0, 255};

}  // namespace

TEST(GlfwWindow, DrawsATextureIntoItsRectangle) {
    auto window = openReal(160, 120, 0);
    if (window->isNull()) GTEST_SKIP() << "no display";
    // The readback below treats window pixels and framebuffer pixels as the same, which holds only
    // when these sizes match.
    ASSERT_EQ(window->renderWidth(), 160);
    ASSERT_EQ(window->renderHeight(), 120);

    const std::vector<uint8_t> texels = {255, 0, 0,   255, 0,   255, 0,   255,   // red, green
                                         0,   0, 255, 255, 255, 255, 255, 255};  // blue, white
    const auto texture = window->loadTexture(2, 2, texels);
    ASSERT_TRUE(texture);
    window->beginFrame();
    window->clear(kBlack);
    // Each texel covers 40 by 30 pixels, so (60, 35) is the middle of the red one and (100, 65)
    // the middle of the white one.
    window->drawTexture(*texture, {0, 0, 2, 2}, {40, 20, 80, 60}, kWhite);
    window->drawRectangle({140, 100, 10, 10}, {0, 0, 255, 255});
    const Readback frame(160, 120);

    EXPECT_EQ(frame.at(60, 35), kRed);
    EXPECT_EQ(frame.at(100, 35), kGreen);
    EXPECT_EQ(frame.at(60, 65), kBlue);
    EXPECT_EQ(frame.at(100, 65), kWhitePixel);
    // The rectangle covers x 40..119 and y 20..79. Checking both sides of its edges catches a
    // shift of a single pixel.
    EXPECT_EQ(frame.at(40, 20), kRed) << "first pixel inside";
    EXPECT_EQ(frame.at(119, 79), kWhitePixel) << "last pixel inside";
    EXPECT_EQ(frame.at(39, 20), kBlackPixel);
    EXPECT_EQ(frame.at(120, 79), kBlackPixel);
    EXPECT_EQ(frame.at(40, 80), kBlackPixel);
    EXPECT_EQ(frame.at(145, 105), kBlue);
    EXPECT_EQ(frame.at(139, 105), kBlackPixel);
    window->endFrame();

    // The same texture updated, mirrored by a negative source width, with bilinear filtering.
    ASSERT_TRUE(window->updateTexture(*texture, texels));
    window->setTextureFilter(*texture, TextureFilter::Bilinear);
    window->beginFrame();
    window->clear(kBlack);
    // The negative width swaps left and right but not top and bottom: the top row becomes green,
    // red and the bottom row white, blue.
    window->drawTexture(*texture, {0, 0, -2, 2}, {0, 0, 160, 120}, kWhite);
    const Readback mirrored(160, 120);
    // Texels are now 80 by 60 pixels with the first centre near (40, 30). Both corner samples lie
    // outside the outermost centres, so with edges clamped nothing blends in and the colours are
    // exact.
    EXPECT_EQ(mirrored.at(2, 2), kGreen);
    EXPECT_EQ(mirrored.at(157, 117), kBlue);
    // Each channel is 255 in two of the four texels, so an even blend gives about 127. Without
    // filtering this pixel would be plain blue, with red and green at 0.
    const Pixel middle = mirrored.at(80, 60);  // all four texels blend here
    EXPECT_GT(middle.r, 60);
    EXPECT_GT(middle.g, 60);
    EXPECT_GT(middle.b, 60);
    window->endFrame();
}

TEST(GlfwWindow, TextAndCirclesLandInTheirBoxes) {
    auto window = openReal(200, 100, 0);
    if (window->isNull()) GTEST_SKIP() << "no display";
    window->beginFrame();
    window->clear(kBlack);
    window->drawText("H", 10, 10, 20, kWhite);        // 2 pixels per font pixel: the H spans x 10..19, y 12..25
    window->drawCircle({150.5f, 50.5f}, 10, kWhite);  // centred on a pixel centre
    window->drawCircleLines({150.5f, 50.5f}, 30, kWhite);
    const Readback frame(200, 100);
    EXPECT_EQ(frame.at(10, 12), kWhitePixel) << "left stroke, top";
    EXPECT_EQ(frame.at(19, 25), kWhitePixel) << "right stroke, bottom";
    EXPECT_EQ(frame.at(14, 14), kBlackPixel) << "between the strokes";
    EXPECT_EQ(frame.at(14, 18), kWhitePixel) << "crossbar";
    EXPECT_EQ(frame.at(10, 27), kBlackPixel) << "below the glyph";
    EXPECT_EQ(frame.at(150, 50), kWhitePixel);
    // 15 pixels below the centre: outside the disc's radius of 10, inside the ring's 30.
    EXPECT_EQ(frame.at(150, 65), kBlackPixel) << "between disc and ring";
    // This pixel's centre is at x = 180.5, exactly 30 from the circle's centre.
    EXPECT_EQ(frame.at(180, 50), kWhitePixel) << "on the ring";
    window->endFrame();
}

TEST(GlfwWindow, HiddenFlagKeepsTheWindowUnmapped) {
    auto window = openReal(120, 80, kWindowHidden | kWindowUnfocused);
    if (window->isNull()) GTEST_SKIP() << "no display";
    // Running frames must not bring a hidden window up; only show() below may.
    for (int i = 0; i < 5; ++i) window->endFrame();
    EXPECT_TRUE(window->isHidden());
    window->show();
    // Mapping goes through the X server, so the change may be seen only some polls after show().
    EXPECT_TRUE(pollUntil(*window, [&] { return !window->isHidden(); }));
}

TEST(GlfwWindow, ResizeChangesScreenAndRenderSizes) {
    auto window = openReal(320, 240, kWindowResizable);
    if (window->isNull()) GTEST_SKIP() << "no display";
    EXPECT_EQ(window->screenWidth(), 320);
    window->setSize(400, 300);
    bool resized = false;
    // isResized() holds for a single poll, which may not be the last one here, so |= remembers it;
    // the comma then returns the width check as the condition.
    EXPECT_TRUE(pollUntil(*window, [&] { return resized |= window->isResized(), window->screenWidth() == 400; }));
    EXPECT_TRUE(resized);
    EXPECT_EQ(window->screenHeight(), 300);
    EXPECT_EQ(window->renderWidth(), 400);
    EXPECT_EQ(window->renderHeight(), 300);
    // A further poll without a size change clears the flag.
    window->pollInput();
    EXPECT_FALSE(window->isResized());
}

TEST(GlfwWindow, CursorFromAnImageAndTheMonitor) {
    auto window = openReal(120, 80, 0);
    if (window->isNull()) GTEST_SKIP() << "no display";
    const std::vector<uint8_t> image(64 * 64 * 4, 0xFF);
    const auto cursor = window->createCursor(image, 64, 64, 32, 32);
    ASSERT_TRUE(cursor);
    window->setCursor(*cursor);
    // Destroyed while it is still the window's current cursor, so the window has to cope with that
    // order.
    window->destroyCursor(*cursor);
    // The byte count must match the size exactly: 32 by 32 needs 4096 bytes and this image has
    // 16384, so even too much data is refused.
    EXPECT_FALSE(window->createCursor(image, 32, 32, 16, 16));
    window->hideCursor();
    EXPECT_TRUE(window->isCursorHidden());
    window->showCursor();
    EXPECT_FALSE(window->isCursorHidden());

    const MonitorInfo monitor = window->monitor();
    EXPECT_GT(monitor.width, 320);
    EXPECT_GT(monitor.height, 240);
    // The virtual desktop holds the primary monitor (the only one under the test's X server).
    const MonitorInfo primary = window->primaryMonitor();
    const MonitorInfo desktop = window->virtualDesktop();
    EXPECT_GT(primary.width, 320);
    // Compares edges rather than sizes, since the desktop's origin can lie left of or above the
    // primary monitor's.
    EXPECT_LE(desktop.x, primary.x);
    EXPECT_LE(desktop.y, primary.y);
    EXPECT_GE(desktop.x + desktop.width, primary.x + primary.width);
    EXPECT_GE(desktop.y + desktop.height, primary.y + primary.height);
}

TEST(GlfwWindow, NativeHandlesNameTheXWindow) {
    auto window = openReal(64, 48, 0);
    if (window->isNull()) GTEST_SKIP() << "no display";
    const GameWindow::NativeHandles handles = window->nativeHandles();
    EXPECT_NE(handles.display, nullptr);
    EXPECT_NE(handles.window, nullptr);
    window->close();
    // The GameWindow object outlives close() and can still be asked; it must then give null, not a
    // stale handle.
    EXPECT_EQ(window->nativeHandles().window, nullptr);
}
