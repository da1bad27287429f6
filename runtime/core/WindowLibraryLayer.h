/*
 * Puts windowing, frame drawing, input and sound behind one HostWindowLayer object. Construction
 * only records the two backends and opens nothing; the window and the audio device have separate
 * open and close calls. The window half keeps its state in m_window and two textures, the audio
 * half in m_audio and two tables keyed by handle, with a mutex beside them. Screen geometry is
 * answered by a nested object that refers back to the layer.
 */
#pragma once
// HostWindowLayer over the window library: the game window (GLFW, or the null backend when no
// display can be opened) and the audio device (PortAudio; not ready without an output device).

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/window/WindowLibrary.h"
#include "runtime/core/HostWindowLayer.h"

// The mutex and the unique_ptr members make the layer neither copyable nor movable, so pointers
// and references to it hold for its whole life; m_geometry depends on that.
class WindowLibraryLayer final : public HostWindowLayer {
public:
    // The backends the window and the audio device open with; the null ones for tests and headless runs (the
    // null audio device's mix is pulled with audioDevice()->render).
    explicit WindowLibraryLayer(platform::WindowBackend window = platform::WindowBackend::Automatic,
                                platform::AudioBackend audio = platform::AudioBackend::Automatic)
        : m_windowBackend(window), m_audioBackend(audio) {}
    ~WindowLibraryLayer() override;

    // Replaces the whole stored set instead of adding to it, and does nothing to a window that is
    // already open.
    void setConfigFlags(uint32_t flags) override { m_flags = flags; }
    void openWindow(int width, int height, const std::string& title) override;
    bool isWindowReady() const override;
    void closeWindow() override;
    void setWindowTitle(const std::string& title) override;
    void setWindowSize(int width, int height) override;
    void setWindowPosition(int x, int y) override;
    HostMonitor currentMonitor() const override;
    void toggleBorderlessWindowed() override;
    void clearWindowHidden() override;
    void focusWindow() override;
    void setTargetFps(int fps) override;

    bool windowShouldClose() const override;
    void beginFrame() override;
    void clearFrame() override;
    void drawFrameText(const std::string& text, float x, float y, float size) override;
    void endFrame() override;
    // Null while there is no window, so callers must check it. The pointer is to a member of this
    // layer, which owns it.
    const ScreenGeometry* screenGeometry() const override { return m_window ? &m_geometry : nullptr; }
    bool isWindowFocused() const override;
    ps2_stubs::HostPadInput padInput() const override;
    HostNativeWindow nativeWindow() const override;
    void drawRendererPicture(const uint8_t* rgba, int width, int height, bool changed) override;

    void pollInput() override;
    bool isKeyPressed(int key) const override;
    bool isKeyDown(int key) const override;
    int nextPressedKey() override;
    HostPoint mousePosition() const override;
    bool isMouseButtonPressed(int button) const override;
    bool isMouseButtonDown(int button) const override;
    float mouseWheelMove() const override;
    bool isGamepadAvailable(int pad) const override;
    bool isGamepadButtonPressed(int pad, int button) const override;
    bool isGamepadButtonDown(int pad, int button) const override;
    float gamepadAxis(int pad, int axis) const override;
    void setExitKey(int key) override;
    bool isWindowResized() const override;
    int screenWidth() const override;
    int screenHeight() const override;
    int renderWidth() const override;
    int renderHeight() const override;
    bool isWindowFullscreen() const override;
    bool isBorderlessWindowed() const override;
    bool loadFrameTexture(int width, int height) override;
    // The span carries a byte count but no width or height; those are given to loadFrameTexture.
    void updateFrameTexture(std::span<const uint8_t> rgba) override;
    void drawFrameTexture(float width, float height, HostRect dest) override;
    void unloadFrameTexture() override;
    void drawCircleLines(HostPoint center, float radius) override;
    void drawCircle(HostPoint center, float radius) override;
    void showCursor() override;
    void hideCursor() override;
    bool isCursorHidden() const override;
    void setCursorShape(HostCursorShape shape) override;
    // Cursors have no table among this class's members, unlike streams and sounds, so the caller
    // must keep the returned value for setCursor and destroyCursor.
    uint64_t createCursor(std::span<const uint8_t> rgba, int width, int height, int hotX, int hotY) override;
    void setCursor(uint64_t cursor) override;
    void destroyCursor(uint64_t cursor) override;

    void openAudioDevice() override;
    bool isAudioDeviceReady() const override;
    void setMasterVolume(float volume) override;
    void closeAudioDevice() override;

    uint32_t loadAudioStream(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) override;
    void setAudioStreamCallback(uint32_t stream, FillCallback callback) override;
    void playAudioStream(uint32_t stream) override;
    void stopAudioStream(uint32_t stream) override;
    void unloadAudioStream(uint32_t stream) override;

    // The span does not own the WAV bytes, so the caller must keep them alive for at least the
    // call.
    uint32_t loadSoundFromWave(std::span<const uint8_t> wavBytes) override;
    void setSoundPitch(uint32_t sound, float pitch) override;
    void setSoundVolume(uint32_t sound, float volume) override;
    void playSound(uint32_t sound) override;
    void stopSound(uint32_t sound) override;
    // A const query can still lock m_audioMutex, because the mutex is mutable.
    bool isSoundPlaying(uint32_t sound) const override;
    void unloadSound(uint32_t sound) override;

    // For the frame loop and the sound player; null before the window or the device is opened.
    platform::GameWindow* gameWindow() const { return m_window.get(); }
    platform::AudioDevice* audioDevice() const;

private:
    // The game window's place among the screens; client coordinates are the window's screen pixels.
    class Geometry final : public ScreenGeometry {
    public:
        explicit Geometry(const WindowLibraryLayer& layer) : m_layer(layer) {}
        ScreenRect virtualScreen() const override;
        ScreenRect primaryScreen() const override;
        // Empty when no position can be given, so callers must test the result before using it.
        std::optional<ScreenPoint> cursorPosition() const override;
        std::optional<ScreenPoint> screenToClient(ScreenPoint point) const override;
        ScreenRect clientRect() const override;

    private:
        // Refers to the layer and not to its window, because m_window is empty at first and can
        // change while this object lives on.
        const WindowLibraryLayer& m_layer;
    };

    // Kept from construction because opening happens later, in a separate call.
    platform::WindowBackend m_windowBackend;
    platform::AudioBackend m_audioBackend;
    uint32_t m_flags = 0;
    int m_targetFps = 0;
    // Must stay declared above the textures: members are destroyed in reverse order, so the
    // textures go while the window's context still exists.
    std::unique_ptr<platform::GameWindow> m_window;
    std::optional<platform::Texture> m_rendererTexture;  // the renderer's picture, in the window's context
    std::optional<platform::Texture> m_frameTexture;     // the CPU GS backend's frames
    // Declared before m_streams and m_sounds for the same reason: on destruction both tables are
    // emptied before the device goes.
    std::unique_ptr<platform::AudioDevice> m_audio;
    // The streams and sounds handed out, by handle.
    mutable std::mutex m_audioMutex;
    // The one counter declared for both tables; it starts at 0.
    uint32_t m_lastHandle = 0;
    std::unordered_map<uint32_t, platform::AudioStream> m_streams;
    std::unordered_map<uint32_t, platform::Sound> m_sounds;
    // Binds only a reference to the layer, so it can be built before any window is opened.
    Geometry m_geometry{*this};
};
