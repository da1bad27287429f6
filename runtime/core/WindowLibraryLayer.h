#pragma once
// HostWindowLayer over the window library: the game window (GLFW, or the null backend when no
// display can be opened) and the audio device (PortAudio; not ready without an output device).

#include <memory>

#include "platform/window/WindowLibrary.h"
#include "runtime/core/HostWindowLayer.h"

class WindowLibraryLayer final : public HostWindowLayer {
public:
    WindowLibraryLayer() = default;
    ~WindowLibraryLayer() override;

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
    const ScreenGeometry* screenGeometry() const override { return m_window ? &m_geometry : nullptr; }
    bool isWindowFocused() const override;

    void openAudioDevice() override;
    bool isAudioDeviceReady() const override;
    void setMasterVolume(float volume) override;
    void closeAudioDevice() override;

    // For the frame loop and the sound player; null before the window or the device is opened.
    platform::GameWindow* gameWindow() const { return m_window.get(); }
    platform::AudioDevice* audioDevice() const { return m_audio.get(); }

private:
    // The game window's place among the screens; client coordinates are the window's screen pixels.
    class Geometry final : public ScreenGeometry {
    public:
        explicit Geometry(const WindowLibraryLayer& layer) : m_layer(layer) {}
        ScreenRect virtualScreen() const override;
        ScreenRect primaryScreen() const override;
        std::optional<ScreenPoint> cursorPosition() const override;
        std::optional<ScreenPoint> screenToClient(ScreenPoint point) const override;
        ScreenRect clientRect() const override;

    private:
        const WindowLibraryLayer& m_layer;
    };

    uint32_t m_flags = 0;
    int m_targetFps = 0;
    std::unique_ptr<platform::GameWindow> m_window;
    std::unique_ptr<platform::AudioDevice> m_audio;
    Geometry m_geometry{*this};
};
