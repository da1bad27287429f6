#pragma once
// The window-library calls the runtime object makes to bring up and tear down the game window and
// the audio device, and the audio calls of the sound road: the audio output stream's host stream
// (AudioStreamDevice) and the sound player's sounds (SoundEffectDevice). PS2Runtime holds one layer;
// the default one drives the window library, tests pass a recording one.
//
// The audio calls may come from any thread (the IOP's, the game thread); a layer serialises them itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "runtime/core/ScreenGeometry.h"
#include "runtime/iop/AudioOutputStream.h"
#include "runtime/stubs/HostSoundPlayer.h"
#include "runtime/stubs/RuntimeAccess.h"

enum HostWindowFlag : uint32_t {
    kHostWindowHidden = 1u << 0,
    kHostWindowUnfocused = 1u << 1,
    kHostWindowResizable = 1u << 2,
    kHostWindowUndecorated = 1u << 3,
};

enum class HostCursorShape { Default, Arrow, Crosshair };

struct HostPoint {
    float x = 0.0f, y = 0.0f;
};

struct HostRect {
    float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f;
};

struct HostMonitor {
    int x = 0, y = 0, width = 0, height = 0;
};

// The game window as the renderer layer draws for it: the window system's handles (X display connection and
// window id; null without a window of the windowing system) and the client size in pixels.
struct HostNativeWindow {
    void* displayConnection = nullptr;
    void* windowHandle = nullptr;
    int width = 0;
    int height = 0;
};

class HostWindowLayer : public AudioStreamDevice, public SoundEffectDevice {
public:
    ~HostWindowLayer() override = default;

    // Window flags (HostWindowFlag bits) for the window the next openWindow creates.
    virtual void setConfigFlags(uint32_t flags) = 0;
    virtual void openWindow(int width, int height, const std::string& title) = 0;
    virtual bool isWindowReady() const = 0;
    virtual void closeWindow() = 0;
    virtual void setWindowTitle(const std::string& title) = 0;
    virtual void setWindowSize(int width, int height) = 0;
    virtual void setWindowPosition(int x, int y) = 0;
    virtual HostMonitor currentMonitor() const = 0;
    virtual void toggleBorderlessWindowed() = 0;
    virtual void clearWindowHidden() = 0;
    virtual void focusWindow() = 0;
    virtual void setTargetFps(int fps) = 0;

    // The frame loop's calls. A layer without a window of its own (tests) keeps the defaults: it never asks
    // to close and paces frames at 60 a second.
    virtual bool windowShouldClose() const { return false; }
    virtual void beginFrame() {}
    virtual void clearFrame() {}  // opaque black
    // The texts a frame shows in place of the game (white, at their positions and sizes).
    virtual void drawFrameText(const std::string&, float, float, float) {}
    virtual void endFrame() { std::this_thread::sleep_for(std::chrono::microseconds(16'667)); }
    // The screens and the game window for the light-gun tracker; none without a window.
    virtual const ScreenGeometry* screenGeometry() const { return nullptr; }
    virtual bool isWindowFocused() const { return true; }
    // The keys and gamepads of the last poll the main thread made; any thread. All released without a window.
    virtual ps2_stubs::HostPadInput padInput() const { return {}; }
    virtual HostNativeWindow nativeWindow() const { return {}; }
    // Draws an RGBA8 picture (rows top to bottom) over the whole client area, between beginFrame and endFrame.
    // The picture is kept in one texture, uploaded again only when changed is set or its size changed.
    virtual void drawRendererPicture(const uint8_t*, int, int, bool) {}

    // Input of the last poll (the frame loop's). Keys are the window library's codes (0..348), mouse buttons 0..7,
    // gamepads 0..3 with their buttons numbered 1..17 and axes 0..5 (left x, left y, right x, right y, left and
    // right trigger). All released without a window.
    virtual void pollInput() {}  // a poll alone, for frames the window does not present
    virtual bool isKeyPressed(int) const { return false; }
    virtual bool isKeyDown(int) const { return false; }
    virtual int nextPressedKey() { return 0; }  // the pressed-key queue of the last poll; 0 when empty
    virtual HostPoint mousePosition() const { return {}; }  // screen pixels of the client area
    virtual bool isMouseButtonPressed(int) const { return false; }
    virtual bool isMouseButtonDown(int) const { return false; }
    virtual float mouseWheelMove() const { return 0.0f; }
    virtual bool isGamepadAvailable(int) const { return false; }
    virtual bool isGamepadButtonPressed(int, int) const { return false; }
    virtual bool isGamepadButtonDown(int, int) const { return false; }
    virtual float gamepadAxis(int, int) const { return 0.0f; }
    virtual void setExitKey(int) {}  // 0: none

    // Sizes and modes: the client size in screen pixels, the framebuffer in render pixels.
    virtual bool isWindowResized() const { return false; }
    virtual int screenWidth() const { return 0; }
    virtual int screenHeight() const { return 0; }
    virtual int renderWidth() const { return 0; }
    virtual int renderHeight() const { return 0; }
    virtual bool isWindowFullscreen() const { return false; }
    virtual bool isBorderlessWindowed() const { return false; }

    // The frame texture the CPU GS backend's frames are shown in: RGBA8, all zero when made; false without a
    // window. An update replaces the whole texture (width x height x 4 bytes).
    virtual bool loadFrameTexture(int, int) { return false; }
    virtual void updateFrameTexture(std::span<const uint8_t>) {}
    // Draws the texels (0, 0, width, height) of the frame texture into dest, white tint.
    virtual void drawFrameTexture(float, float, HostRect) {}
    virtual void unloadFrameTexture() {}
    // White circles between beginFrame and endFrame: an outline one pixel wide, and a filled one.
    virtual void drawCircleLines(HostPoint, float) {}
    virtual void drawCircle(HostPoint, float) {}

    // The system cursor and cursors made from images (0: none).
    virtual void showCursor() {}
    virtual void hideCursor() {}
    virtual bool isCursorHidden() const { return false; }
    virtual void setCursorShape(HostCursorShape) {}
    // width x height RGBA8 pixels, rows top to bottom; 0 when there is no window or the system refuses it.
    virtual uint64_t createCursor(std::span<const uint8_t>, int, int, int, int) { return 0; }
    virtual void setCursor(uint64_t) {}
    virtual void destroyCursor(uint64_t) {}

    // The audio device. Its stream calls (with isAudioDeviceReady) are AudioStreamDevice's, its sound calls
    // SoundEffectDevice's.
    virtual void openAudioDevice() = 0;
    virtual void setMasterVolume(float volume) = 0;
    virtual void closeAudioDevice() = 0;
};

// The layer over the window library (WindowLibraryLayer.h): a GLFW window, or the null backend
// when no display can be opened; audio through the default output device, not ready without one.
std::unique_ptr<HostWindowLayer> makeWindowLibraryLayer();
