// The window backend without a window: sizes, focus and state are kept as a window manager
// would apply them at once, input comes from the test's script, drawing does nothing, and
// endFrame paces the loop by the clock alone.

#include <unordered_map>

#include "platform/window/Backends.h"
#include "platform/window/InputCollector.h"

namespace platform {
namespace {

constexpr MonitorInfo kDefaultMonitor{0, 0, 1920, 1080};

// Scripted device events go into m_input and become visible only when pollInput publishes them.
// Focus, position, size and visibility change at once, while isResized waits for the next poll.
class NullWindow final : public GameWindow, public ScriptedInput {
public:
    explicit NullWindow(const WindowConfig& config)
        : m_width(config.width),
          m_height(config.height),
          m_hidden(config.flags & kWindowHidden),
          m_focused(!(config.flags & kWindowUnfocused)) {}

    // The cast is sound because openNullWindow creates the object non-const.
    ScriptedInput* script() const override { return const_cast<NullWindow*>(this); }

    // ScriptedInput
    void keyDown(int key) override { m_input.keyEvent(key, true); }
    void keyUp(int key) override { m_input.keyEvent(key, false); }
    void mouseButtonDown(int button) override { m_input.mouseButtonEvent(button, true); }
    void mouseButtonUp(int button) override { m_input.mouseButtonEvent(button, false); }
    void moveMouse(float x, float y) override { m_input.cursorEvent(x, y); }
    void scrollWheel(float dy) override { m_input.scrollEvent(dy); }
    // The pointer is needed only during the call, since setGamepad keeps a mapped copy. That state
    // holds in later polls until the script sets another or disconnects the pad.
    void connectGamepad(int pad, const StandardGamepad& state) override { m_input.setGamepad(pad, &state); }
    void disconnectGamepad(int pad) override { m_input.setGamepad(pad, nullptr); }
    // Nothing in this class takes the request back, so shouldClose stays true from here on.
    void requestClose() override { m_closeRequested = true; }
    void setFocused(bool focused) override { m_focused = focused; }
    void setMonitor(const MonitorInfo& monitor) override { m_monitor = monitor; }

    // Window state
    bool isReady() const override { return m_open; }
    // There is no reopening. Afterwards loadTexture and createCursor return nullopt, and
    // updateTexture fails because no id is left to find.
    void close() override {
        m_open = false;
        m_textures.clear();
    }
    void setTitle(std::string_view) override {}
    void setSize(int width, int height) override { resizeTo(width, height); }
    void setPosition(int x, int y) override { m_position = {static_cast<float>(x), static_cast<float>(y)}; }
    Vec2 position() const override { return m_position; }
    MonitorInfo monitor() const override { return m_monitor; }
    MonitorInfo primaryMonitor() const override { return m_monitor; }  // the null backend has one monitor
    MonitorInfo virtualDesktop() const override { return m_monitor; }
    void show() override { m_hidden = false; }
    bool isHidden() const override { return m_hidden; }
    void focus() override { m_focused = true; }
    bool isFocused() const override { return m_focused; }
    void toggleBorderlessWindowed() override { toggleCovering(m_borderless, m_fullscreen); }
    bool isBorderlessWindowed() const override { return m_borderless; }
    void toggleFullscreen() override { toggleCovering(m_fullscreen, m_borderless); }
    bool isFullscreen() const override { return m_fullscreen; }
    bool isResized() const override { return m_resized; }
    int screenWidth() const override { return m_width; }
    int screenHeight() const override { return m_height; }
    int renderWidth() const override { return m_width; }
    int renderHeight() const override { return m_height; }
    bool shouldClose() const override { return m_closeRequested || !m_open; }

    // Cursor
    void showCursor() override { m_cursorHidden = false; }
    void hideCursor() override { m_cursorHidden = true; }
    bool isCursorHidden() const override { return m_cursorHidden; }
    void setCursorShape(CursorShape) override {}
    std::optional<Cursor> createCursor(std::span<const uint8_t> rgba, int width, int height, int, int) override {
        // The factors are widened before multiplying, so large sizes don't overflow int. A 32x32
        // cursor needs exactly 4096 bytes, and empty pixels are refused.
        if (!m_open || width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4)
            return std::nullopt;
        // Cursors and textures draw from one counter that is raised before use: loading a texture,
        // a cursor and a texture yields 1, 2 and 3, and 0 is not the first id.
        return Cursor{++m_lastId};
    }
    void setCursor(const Cursor&) override {}
    void destroyCursor(const Cursor&) override {}

    // Frame loop
    void beginFrame() override {}
    void endFrame() override {
        // Publishes before waiting, so the next pass of the loop starts with this snapshot. An
        // extra pollInput before then would replace it with one whose edges are already cleared.
        pollInput();
        waitForFrameTarget();
    }
    void pollInput() override {
        // Moves the flag on by one poll: after a setSize that changes the size, isResized is true
        // from the next poll until the one after it, however many resizes fell in between.
        m_resized = m_resizePending;
        m_resizePending = false;
        publish(m_input.publish());
        // An exit key of 0 turns this check off. It tests the press edge, so a tap that began and
        // ended between two polls still closes the window.
        if (exitKey() != 0 && input()->isKeyPressed(exitKey())) m_closeRequested = true;
    }

    // Drawing: only the texture bookkeeping that callers can observe.
    void clear(Color) override {}
    std::optional<Texture> loadTexture(int width, int height, std::span<const uint8_t> rgba) override {
        if (!m_open || width <= 0 || height <= 0) return std::nullopt;
        // Empty pixels are accepted here and just register a texture of the given size; otherwise
        // the byte count must match exactly.
        if (!rgba.empty() && rgba.size() != size_t(width) * size_t(height) * 4) return std::nullopt;
        const Texture texture{static_cast<uint32_t>(++m_lastId), width, height};
        m_textures.emplace(texture.id, texture);
        return texture;
    }
    bool updateTexture(const Texture& texture, std::span<const uint8_t> rgba) override {
        const auto it = m_textures.find(texture.id);
        // Checks against the size recorded at load, not the one in the caller's Texture. A 16x16
        // texture takes exactly 1024 bytes, so partial or empty updates fail.
        return it != m_textures.end() && rgba.size() == size_t(it->second.width) * size_t(it->second.height) * 4;
    }
    void setTextureFilter(const Texture&, TextureFilter) override {}
    void unloadTexture(const Texture& texture) override { m_textures.erase(texture.id); }
    void drawTexture(const Texture&, Rect, Rect, Color) override {}
    void drawRectangle(Rect, Color) override {}
    void drawRectangleLines(Rect, float, Color) override {}
    void drawLine(Vec2, Vec2, float, Color) override {}
    void drawCircle(Vec2, float, Color) override {}
    void drawCircleLines(Vec2, float, Color) override {}
    void drawText(std::string_view, float, float, float, Color) override {}

private:
    void resizeTo(int width, int height) {
        // Setting the current size raises no resize, but it doesn't withdraw a pending one either:
        // 800 to 1024 and back to 800 before a poll is still reported.
        if (width == m_width && height == m_height) return;
        m_width = width;
        m_height = height;
        m_resizePending = true;
    }
    // One covering mode at a time, as the GLFW backend allows: the other is left first.
    void toggleCovering(bool& state, bool other) {
        // While the other mode is on, the request is ignored and nothing changes; the caller has
        // to toggle that one off first.
        if (other) return;
        if (!state) {
            // Saved before resizeTo overwrites the size. On the default monitor a 1280x720 window
            // becomes 1920x1080, and the next toggle brings back 1280x720, even if setSize was
            // called in between.
            m_windowedWidth = m_width;
            m_windowedHeight = m_height;
            resizeTo(m_monitor.width, m_monitor.height);
        } else {
            resizeTo(m_windowedWidth, m_windowedHeight);
        }
        state = !state;
    }

    InputCollector m_input;
    bool m_open = true;
    int m_width, m_height;
    // Meaningful only while a covering mode is on; one pair is enough because the two modes
    // exclude each other.
    int m_windowedWidth = 0, m_windowedHeight = 0;
    bool m_hidden, m_focused;
    bool m_borderless = false, m_fullscreen = false;
    bool m_resized = false, m_resizePending = false;
    bool m_closeRequested = false;
    bool m_cursorHidden = false;
    Vec2 m_position;
    MonitorInfo m_monitor = kDefaultMonitor;
    uint64_t m_lastId = 0;
    std::unordered_map<uint32_t, Texture> m_textures;
};

}  // namespace

// The window is ready on return, and the caller owns it.
std::unique_ptr<GameWindow> openNullWindow(const WindowConfig& config) {
    return std::make_unique<NullWindow>(config);
}

}  // namespace platform
