// The GLFW window backend: one window with an OpenGL 3.3 core context at a time, driven from the
// main thread. Device events arrive through GLFW's callbacks during the poll; gamepads are read
// in the standard layout at the end of each poll.

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/window/Backends.h"
#include "platform/window/GlRenderer.h"
#include "platform/window/InputCollector.h"

namespace platform {
namespace {

// pollInput copies GLFW's button array by index, so the two numberings must agree.
static_assert(int(StandardButton::A) == GLFW_GAMEPAD_BUTTON_A && int(StandardButton::Y) == GLFW_GAMEPAD_BUTTON_Y &&
              int(StandardButton::Back) == GLFW_GAMEPAD_BUTTON_BACK &&
              int(StandardButton::DpadLeft) == GLFW_GAMEPAD_BUTTON_DPAD_LEFT &&
              kStandardButtonCount == GLFW_GAMEPAD_BUTTON_LAST + 1);
// The axes are copied by index as well.
static_assert(int(GamepadAxis::LeftX) == GLFW_GAMEPAD_AXIS_LEFT_X &&
              int(GamepadAxis::RightTrigger) == GLFW_GAMEPAD_AXIS_RIGHT_TRIGGER &&
              kGamepadAxisCount == GLFW_GAMEPAD_AXIS_LAST + 1);
// Key codes from GLFW pass to the input collector untranslated, so both sides must use the same
// values and range.
static_assert(kKeyEscape == GLFW_KEY_ESCAPE && kKeyCodeCount == GLFW_KEY_LAST + 1);

// GLFW is process-wide: one window at a time. It stays initialised once it is, so the GL driver
// it loads stays loaded for a window opened later.
bool g_windowOpen = false;
// Set after an initialisation that worked. A failed one leaves it false, so the next open tries
// again.
bool g_glfwReady = false;

// Reading the error also clears it, so a second call would give the fallback text. GLFW owns the
// string, which a later error may replace; use it at once.
const char* lastGlfwError() {
    const char* description = nullptr;
    glfwGetError(&description);
    return description ? description : "unknown error";
}

struct WindowRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Owns the GLFW window, its renderer, and the textures and cursors made through it. close() clears
// m_window and m_renderer, and the methods test these, so calls on a closed window do nothing or
// return a plain default.
class GlfwWindow final : public GameWindow {
public:
    GlfwWindow(GLFWwindow* window, std::unique_ptr<GlRenderer> renderer, uint32_t flags)
        : m_window(window), m_renderer(std::move(renderer)), m_flags(flags) {
        // The callbacks below capture nothing and find the object through this pointer, so the
        // object must stay at its address while the window exists.
        glfwSetWindowUserPointer(window, this);
        // The size callbacks report only changes, so the starting sizes are read here.
        glfwGetWindowSize(window, &m_screenWidth, &m_screenHeight);
        glfwGetFramebufferSize(window, &m_renderWidth, &m_renderHeight);
        glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int, int action, int) {
            // Repeats are dropped, so holding a key down counts as one press.
            if (action != GLFW_REPEAT) self(w).m_input.keyEvent(key, action == GLFW_PRESS);
        });
        glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int) {
            self(w).m_input.mouseButtonEvent(button, action == GLFW_PRESS);
        });
        glfwSetCursorPosCallback(
            window, [](GLFWwindow* w, double x, double y) { self(w).m_input.cursorEvent(float(x), float(y)); });
        // Only vertical scrolling is passed on.
        glfwSetScrollCallback(window, [](GLFWwindow* w, double, double dy) { self(w).m_input.scrollEvent(float(dy)); });
        glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int width, int height) {
            auto& me = self(w);
            me.m_screenWidth = width;
            me.m_screenHeight = height;
            // Stays set until the next pollInput, which gives the caller one frame to notice it.
            me.m_resized = true;
        });
        // Kept apart from the window size, since on a scaled display the framebuffer can have more
        // pixels than the window has units.
        glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int width, int height) {
            self(w).m_renderWidth = width;
            self(w).m_renderHeight = height;
        });
    }
    ~GlfwWindow() override { close(); }

    // Window state
    bool isReady() const override { return m_window != nullptr; }
    NativeHandles nativeHandles() const override { return m_window ? glfwNativeHandles(m_window) : NativeHandles{}; }
    // The textures and the renderer go first, because deleting GL objects needs the context, which
    // disappears with the window. Clearing m_window makes a second call, such as the destructor's,
    // return at once.
    void close() override {
        if (!m_window) return;
        for (const auto& [id, texture] : m_textures) m_renderer->deleteTexture(id);
        m_textures.clear();
        m_renderer.reset();
        for (const auto& [id, cursor] : m_cursors) glfwDestroyCursor(cursor);
        m_cursors.clear();
        for (GLFWcursor*& cursor : m_standardCursors)
            if (cursor) glfwDestroyCursor(std::exchange(cursor, nullptr));
        glfwDestroyWindow(std::exchange(m_window, nullptr));
        // Lets openGlfwWindow open another window.
        g_windowOpen = false;
    }
    void setTitle(std::string_view title) override {
        // The copy adds the terminating zero that a string_view need not have.
        if (m_window) glfwSetWindowTitle(m_window, std::string(title).c_str());
    }
    void setSize(int width, int height) override {
        if (m_window) glfwSetWindowSize(m_window, width, height);
    }
    void setPosition(int x, int y) override {
        if (m_window) glfwSetWindowPos(m_window, x, y);
    }
    Vec2 position() const override {
        int x = 0, y = 0;
        if (m_window) glfwGetWindowPos(m_window, &x, &y);
        return {float(x), float(y)};
    }
    MonitorInfo monitor() const override { return monitorInfo(holdingMonitor()); }
    MonitorInfo primaryMonitor() const override { return monitorInfo(glfwGetPrimaryMonitor()); }
    // The smallest rectangle around all monitors. 1920 x 1080 at (0, 0) with 1280 x 1024 at
    // (-1280, 0) gives x -1280, y 0, width 3200, height 1080. Without monitors all four values are
    // 0.
    MonitorInfo virtualDesktop() const override {
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        int left = 0, top = 0, right = 0, bottom = 0;
        for (int i = 0; i < count; ++i) {
            const MonitorInfo m = monitorInfo(monitors[i]);
            // The first monitor sets all four edges; starting from 0 would wrongly include the
            // origin when every monitor lies away from it.
            if (i == 0 || m.x < left) left = m.x;
            if (i == 0 || m.y < top) top = m.y;
            if (i == 0 || m.x + m.width > right) right = m.x + m.width;
            if (i == 0 || m.y + m.height > bottom) bottom = m.y + m.height;
        }
        return {left, top, right - left, bottom - top};
    }
    void show() override {
        if (m_window) glfwShowWindow(m_window);
    }
    bool isHidden() const override { return !m_window || !glfwGetWindowAttrib(m_window, GLFW_VISIBLE); }
    void focus() override {
        if (m_window) glfwFocusWindow(m_window);
    }
    bool isFocused() const override { return m_window && glfwGetWindowAttrib(m_window, GLFW_FOCUSED); }
    // Does nothing in fullscreen. Both modes save the windowed rectangle in m_windowed, so
    // entering one from the other would overwrite it with a rectangle covering the monitor.
    void toggleBorderlessWindowed() override {
        if (!m_window || isFullscreen()) return;
        if (!m_borderless) {
            // Saved before anything changes, as is the choice of monitor, which depends on where
            // the window is now.
            m_windowed = currentRect();
            const MonitorInfo covered = monitor();
            glfwSetWindowAttrib(m_window, GLFW_DECORATED, GLFW_FALSE);
            glfwSetWindowPos(m_window, covered.x, covered.y);
            glfwSetWindowSize(m_window, covered.width, covered.height);
        } else {
            // The frame comes back only if the window was opened with one.
            glfwSetWindowAttrib(m_window, GLFW_DECORATED, (m_flags & kWindowUndecorated) ? GLFW_FALSE : GLFW_TRUE);
            glfwSetWindowPos(m_window, m_windowed.x, m_windowed.y);
            glfwSetWindowSize(m_window, m_windowed.width, m_windowed.height);
        }
        m_borderless = !m_borderless;
    }
    bool isBorderlessWindowed() const override { return m_borderless; }
    void toggleFullscreen() override {
        if (!m_window || m_borderless) return;
        if (!isFullscreen()) {
            GLFWmonitor* monitor = holdingMonitor();
            const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
            // Without a monitor or its video mode the window stays as it is.
            if (!mode) return;
            m_windowed = currentRect();
            // Asks for the mode the monitor already uses, so its resolution does not change.
            glfwSetWindowMonitor(m_window, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
        } else {
            // A null monitor means windowed again, at the saved position and size.
            glfwSetWindowMonitor(m_window, nullptr, m_windowed.x, m_windowed.y, m_windowed.width, m_windowed.height,
                                 GLFW_DONT_CARE);
        }
    }
    // Asked of GLFW each time, so no flag of ours can disagree with the real state.
    bool isFullscreen() const override { return m_window && glfwGetWindowMonitor(m_window); }
    bool isResized() const override { return m_resized; }
    int screenWidth() const override { return m_screenWidth; }
    int screenHeight() const override { return m_screenHeight; }
    int renderWidth() const override { return m_renderWidth; }
    int renderHeight() const override { return m_renderHeight; }
    // A closed window counts as wanting to close, so a loop that tests this ends.
    bool shouldClose() const override { return !m_window || glfwWindowShouldClose(m_window); }

    // Cursor
    void showCursor() override {
        if (m_window) glfwSetInputMode(m_window, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
    }
    void hideCursor() override {
        if (m_window) glfwSetInputMode(m_window, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
    }
    bool isCursorHidden() const override {
        return m_window && glfwGetInputMode(m_window, GLFW_CURSOR) == GLFW_CURSOR_HIDDEN;
    }
    void setCursorShape(CursorShape shape) override {
        if (!m_window) return;
        if (shape == CursorShape::Default) {
            // A null cursor is GLFW's default arrow.
            glfwSetCursor(m_window, nullptr);
            return;
        }
        // A reference to the slot, so a cursor created below is kept for the next use and
        // destroyed in close(). The array has one slot for each index up to 2; a shape with a
        // higher value needs a larger array.
        GLFWcursor*& cursor = m_standardCursors[size_t(shape)];
        if (!cursor)
            cursor =
                glfwCreateStandardCursor(shape == CursorShape::Crosshair ? GLFW_CROSSHAIR_CURSOR : GLFW_ARROW_CURSOR);
        // If creation failed the slot is still null: the default arrow shows, and the next call
        // tries again.
        glfwSetCursor(m_window, cursor);
    }
    std::optional<Cursor> createCursor(std::span<const uint8_t> rgba, int width, int height, int hotX,
                                       int hotY) override {
        // Four bytes per pixel and an exact match, so 16 x 16 needs 1024 bytes. Widening before
        // the multiplication keeps large sizes from overflowing an int.
        if (!m_window || width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4)
            return std::nullopt;
        const GLFWimage image{width, height, const_cast<unsigned char*>(rgba.data())};  // GLFW copies it
        GLFWcursor* cursor = glfwCreateCursor(&image, hotX, hotY);
        if (!cursor) return std::nullopt;
        // Ids count up from 1 and are not reused, so the handle of a destroyed cursor matches
        // nothing.
        m_cursors.emplace(++m_lastCursor, cursor);
        return Cursor{m_lastCursor};
    }
    void setCursor(const Cursor& cursor) override {
        // An unknown id leaves the current cursor in place.
        if (const auto it = m_cursors.find(cursor.id); m_window && it != m_cursors.end())
            glfwSetCursor(m_window, it->second);
    }
    void destroyCursor(const Cursor& cursor) override {
        if (const auto it = m_cursors.find(cursor.id); it != m_cursors.end()) {
            glfwDestroyCursor(it->second);  // GLFW puts the default arrow back if it was current
            m_cursors.erase(it);
        }
    }

    // Frame loop
    void beginFrame() override {
        if (m_renderer) m_renderer->beginFrame(m_screenWidth, m_screenHeight, m_renderWidth, m_renderHeight);
    }
    // Shows the finished frame, gathers input for the next one, then sleeps until its time. On a
    // closed window the first two do nothing, but the wait still paces the loop.
    void endFrame() override {
        if (m_window) glfwSwapBuffers(m_window);
        pollInput();
        waitForFrameTarget();
    }
    void pollInput() override {
        if (!m_window) return;
        // Cleared before the events are handled, because the size callback sets it during the
        // poll.
        m_resized = false;
        glfwPollEvents();
        for (int pad = 0; pad < kMaxGamepads; ++pad) {
            GLFWgamepadstate state;
            // A joystick for which GLFW has no gamepad mapping counts as absent.
            if (glfwJoystickIsGamepad(GLFW_JOYSTICK_1 + pad) && glfwGetGamepadState(GLFW_JOYSTICK_1 + pad, &state)) {
                StandardGamepad standard;
                for (size_t i = 0; i < standard.buttons.size(); ++i)
                    standard.buttons[i] = state.buttons[i] == GLFW_PRESS;
                std::copy(std::begin(state.axes), std::end(state.axes), standard.axes.begin());
                m_input.setGamepad(pad, &standard);
            } else {
                // Reported on every poll, so a pad that was unplugged does not keep its last
                // buttons.
                m_input.setGamepad(pad, nullptr);
            }
        }
        // Makes the events of this poll visible to input() as one snapshot and starts
        // nextPressedKey() over at its first key.
        publish(m_input.publish());
        // Has to follow publish, since it reads the new snapshot. Key 0 turns this off. Only the
        // close flag is set; the window stays open until the owner acts on shouldClose().
        if (exitKey() != 0 && input()->isKeyPressed(exitKey())) glfwSetWindowShouldClose(m_window, GLFW_TRUE);
    }

    // Drawing
    void clear(Color color) override {
        if (m_renderer) m_renderer->clear(color);
    }
    std::optional<Texture> loadTexture(int width, int height, std::span<const uint8_t> rgba) override {
        if (!m_renderer || width <= 0 || height <= 0) return std::nullopt;
        // Empty data is allowed and gives a transparent texture. Otherwise the size must match
        // exactly: 2 x 2 needs 16 bytes.
        if (!rgba.empty() && rgba.size() != size_t(width) * size_t(height) * 4) return std::nullopt;
        const Texture texture{m_renderer->createTexture(width, height, rgba.empty() ? nullptr : rgba.data()), width,
                              height};
        // Remembered so that later calls can check the id, and so that close() can delete what was
        // never unloaded.
        m_textures.emplace(texture.id, texture);
        return texture;
    }
    bool updateTexture(const Texture& texture, std::span<const uint8_t> rgba) override {
        const auto it = m_textures.find(texture.id);
        if (!m_renderer || it == m_textures.end()) return false;
        const Texture& known = it->second;
        // Compared with the size on record, not the one in the caller's handle, so an altered
        // handle cannot make GL read past the data.
        if (rgba.size() != size_t(known.width) * size_t(known.height) * 4) return false;
        m_renderer->updateTexture(known.id, known.width, known.height, rgba.data());
        return true;
    }
    void setTextureFilter(const Texture& texture, TextureFilter filter) override {
        if (m_renderer && m_textures.contains(texture.id)) m_renderer->setTextureFilter(texture.id, filter);
    }
    void unloadTexture(const Texture& texture) override {
        // Erasing succeeds once per texture, so unloading it twice deletes it once.
        if (m_renderer && m_textures.erase(texture.id)) m_renderer->deleteTexture(texture.id);
    }
    void drawTexture(const Texture& texture, Rect source, Rect dest, Color tint) override {
        // Draws with the recorded texture, whose width and height turn the source rectangle into
        // texture coordinates.
        if (const auto it = m_textures.find(texture.id); m_renderer && it != m_textures.end())
            m_renderer->drawTexture(it->second, source, dest, tint);
    }
    void drawRectangle(Rect rect, Color color) override {
        if (m_renderer) m_renderer->drawRectangle(rect, color);
    }
    void drawRectangleLines(Rect rect, float thickness, Color color) override {
        if (m_renderer) m_renderer->drawRectangleLines(rect, thickness, color);
    }
    void drawLine(Vec2 from, Vec2 to, float thickness, Color color) override {
        if (m_renderer) m_renderer->drawLine(from, to, thickness, color);
    }
    void drawCircle(Vec2 center, float radius, Color color) override {
        if (m_renderer) m_renderer->drawCircle(center, radius, color);
    }
    void drawCircleLines(Vec2 center, float radius, Color color) override {
        if (m_renderer) m_renderer->drawCircleLines(center, radius, color);
    }
    void drawText(std::string_view text, float x, float y, float size, Color color) override {
        if (m_renderer) m_renderer->drawText(text, x, y, size, color);
    }

private:
    static GlfwWindow& self(GLFWwindow* window) { return *static_cast<GlfwWindow*>(glfwGetWindowUserPointer(window)); }

    // Position and size of the content area, without the frame, which is also what the setters
    // expect when it is restored. Needs an open window.
    WindowRect currentRect() const {
        WindowRect rect;
        glfwGetWindowPos(m_window, &rect.x, &rect.y);
        glfwGetWindowSize(m_window, &rect.width, &rect.height);
        return rect;
    }

    // Position and current resolution of a monitor. For null it returns the default MonitorInfo,
    // so callers need not check.
    static MonitorInfo monitorInfo(GLFWmonitor* monitor) {
        MonitorInfo info;
        if (!monitor) return info;
        glfwGetMonitorPos(monitor, &info.x, &info.y);
        if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
            info.width = mode->width;
            info.height = mode->height;
        }
        return info;
    }

    // The monitor the window overlaps most; the primary one when it overlaps none.
    GLFWmonitor* holdingMonitor() const {
        if (!m_window) return nullptr;
        // In fullscreen GLFW knows the monitor, so no overlap has to be measured.
        if (GLFWmonitor* fullscreen = glfwGetWindowMonitor(m_window)) return fullscreen;
        const WindowRect window = currentRect();
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        GLFWmonitor* best = glfwGetPrimaryMonitor();
        long bestArea = 0;
        for (int i = 0; i < count; ++i) {
            const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
            if (!mode) continue;
            int mx = 0, my = 0;
            glfwGetMonitorPos(monitors[i], &mx, &my);
            // Overlap in x, zero or negative when the two are apart. A window at x 1800, 400 wide,
            // overlaps a monitor spanning 0 to 1920 by 120 and one spanning 1920 to 3840 by 280,
            // so the second wins at equal heights.
            const long w = std::min(window.x + window.width, mx + mode->width) - std::max(window.x, mx);
            const long h = std::min(window.y + window.height, my + mode->height) - std::max(window.y, my);
            // Both must be positive on their own, as two negative overlaps would multiply to a
            // positive area. On a tie the monitor listed first stays.
            if (w > 0 && h > 0 && w * h > bestArea) {
                bestArea = w * h;
                best = monitors[i];
            }
        }
        return best;
    }

    // Null once closed.
    GLFWwindow* m_window;
    std::unique_ptr<GlRenderer> m_renderer;
    // The flags the window was opened with; needed to restore its frame after borderless mode.
    uint32_t m_flags;
    InputCollector m_input;
    int m_screenWidth = 0, m_screenHeight = 0, m_renderWidth = 0, m_renderHeight = 0;
    bool m_resized = false;
    bool m_borderless = false;
    // Where to return after borderless or fullscreen mode; meaningful only while in one of them.
    WindowRect m_windowed;
    std::unordered_map<uint32_t, Texture> m_textures;
    std::unordered_map<uint64_t, GLFWcursor*> m_cursors;
    uint64_t m_lastCursor = 0;
    std::array<GLFWcursor*, 3> m_standardCursors{};  // by CursorShape
};

}  // namespace

// Builds the window step by step: GLFW, the window with its context, then the renderer. A failure
// prints one line and returns null, and GameWindow::open then falls back to the null window.
std::unique_ptr<GameWindow> openGlfwWindow(const WindowConfig& config) {
    if (g_windowOpen) {
        std::fputs("[window] a window is already open; running without a window\n", stderr);
        return nullptr;
    }
    if (!g_glfwReady && !glfwInit()) {
        std::fprintf(stderr, "[window] no display (%s); running without a window\n", lastGlfwError());
        return nullptr;
    }
    g_glfwReady = true;
    // Hints persist between windows, so they are reset before this one's are set.
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, (config.flags & kWindowHidden) ? GLFW_FALSE : GLFW_TRUE);
    glfwWindowHint(GLFW_FOCUSED, (config.flags & kWindowUnfocused) ? GLFW_FALSE : GLFW_TRUE);
    // Covers a window opened hidden and shown later: show() then leaves the focus where it is.
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, (config.flags & kWindowUnfocused) ? GLFW_FALSE : GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, (config.flags & kWindowResizable) ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, (config.flags & kWindowUndecorated) ? GLFW_FALSE : GLFW_TRUE);

    // GLFW rejects sizes below 1.
    GLFWwindow* window =
        glfwCreateWindow(std::max(config.width, 1), std::max(config.height, 1), config.title.c_str(), nullptr, nullptr);
    if (!window) {
        std::fprintf(stderr, "[window] cannot open an OpenGL 3.3 window (%s); running without a window\n",
                     lastGlfwError());
        return nullptr;
    }
    // Installed only once a window exists, so a failed first open prints its one line and no more.
    // It stays in place after the window closes.
    glfwSetErrorCallback([](int code, const char* description) {  // from here on, each one is reported
        std::fprintf(stderr, "[window] GLFW error 0x%x: %s\n", code, description);
    });
    // The renderer makes GL calls in its constructor, so the context must be current before that.
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);  // endFrame paces by the clock
    std::unique_ptr<GlRenderer> renderer;
    try {
        renderer = std::make_unique<GlRenderer>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[window] %s; running without a window\n", e.what());
        // No GlfwWindow owns the window yet, so it is destroyed here. g_windowOpen is still false,
        // and another open may be tried.
        glfwDestroyWindow(window);
        return nullptr;
    }
    // Set only after every step has succeeded; close() clears it.
    g_windowOpen = true;
    return std::make_unique<GlfwWindow>(window, std::move(renderer), config.flags);
}

}  // namespace platform
