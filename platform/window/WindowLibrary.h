#pragma once
// The window library: the game window with its frame loop, drawing, input and cursor, and the
// audio device with its sounds and output stream.
//
// Two window backends sit behind GameWindow: GLFW with an OpenGL 3.3 core context, and a null
// backend without a window (input scripted through ScriptedInput, frames paced by the clock). The
// null backend is used when no display can be opened or when WindowConfig asks for it. The audio
// device plays through PortAudio; without an output device it reports not ready and every call
// still succeeds quietly. AudioBackend::Null gives a device without output whose mix the caller
// pulls with AudioDevice::render (tests, headless runs).
//
// Threads: a GameWindow is created, driven and destroyed on the main thread. The input queries
// (InputSnapshot and the GameWindow query calls) may be made from any thread while the window
// exists: each poll publishes a new immutable snapshot atomically. The audio device and its
// sounds and streams may be used from any thread.

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------------------------
// Keys, mouse buttons and gamepads
// ---------------------------------------------------------------------------------------------

// Key codes are GLFW's: 32 space, 48..57 digits, 65..90 letters, 256 Escape, 257 Enter, ...
constexpr int kKeyEscape = 256;
constexpr int kKeyCodeCount = 349;  // codes 0..348

constexpr int kMouseButtonLeft = 0;
constexpr int kMouseButtonRight = 1;
constexpr int kMouseButtonMiddle = 2;
constexpr int kMouseButtonCount = 8;

constexpr int kMaxGamepads = 4;

// Gamepad buttons as the game's settings number them (1..17; 0 is no button).
enum class GamepadButton : int {
    LeftFaceUp = 1,  // d-pad
    LeftFaceRight,
    LeftFaceDown,
    LeftFaceLeft,
    RightFaceUp,     // Y
    RightFaceRight,  // B
    RightFaceDown,   // A
    RightFaceLeft,   // X
    LeftTrigger1,    // left shoulder
    LeftTrigger2,    // left trigger, pressed past kTriggerPressThreshold
    RightTrigger1,
    RightTrigger2,
    MiddleLeft,   // View / Back
    Middle,       // Guide
    MiddleRight,  // Start
    LeftThumb,
    RightThumb,
};
constexpr int kGamepadButtonCount = 18;  // numbers 0..17

// Axes in -1..1; the triggers rest at -1 and read 1 when fully pulled.
enum class GamepadAxis : int { LeftX, LeftY, RightX, RightY, LeftTrigger, RightTrigger };
constexpr int kGamepadAxisCount = 6;
constexpr float kTriggerPressThreshold = 0.1f;  // trigger axis above this counts as its button held

// A gamepad in the standard layout (the one GLFW maps every known pad to): the form in which a
// poll reads pads and in which tests script them.
enum class StandardButton : int {
    A,
    B,
    X,
    Y,
    LeftBumper,
    RightBumper,
    Back,
    Start,
    Guide,
    LeftThumb,
    RightThumb,
    DpadUp,
    DpadRight,
    DpadDown,
    DpadLeft,
};
constexpr int kStandardButtonCount = 15;

struct StandardGamepad {
    std::array<bool, kStandardButtonCount> buttons{};
    std::array<float, kGamepadAxisCount> axes{0.0f, 0.0f, 0.0f, 0.0f, -1.0f, -1.0f};
};

// One gamepad as the queries see it.
struct GamepadState {
    bool connected = false;
    std::bitset<kGamepadButtonCount> buttons;  // by GamepadButton number
    std::array<float, kGamepadAxisCount> axes{0.0f, 0.0f, 0.0f, 0.0f, -1.0f, -1.0f};
};

// The mapping from the standard layout to the game's numbering.
GamepadState mapStandardGamepad(const StandardGamepad& pad);

struct Vec2 {
    float x = 0.0f;
    float y = 0.0f;
};

// The input of one poll, with what changed since the poll before it. Immutable once published.
class InputSnapshot {
public:
    bool isKeyDown(int key) const;
    bool isKeyPressed(int key) const;  // went down since the previous poll (also a press and release within it)
    bool isKeyReleased(int key) const;
    std::span<const int> pressedKeys() const { return {m_keyQueue.data(), m_keyQueueLength}; }  // in press order

    bool isMouseButtonDown(int button) const;
    bool isMouseButtonPressed(int button) const;
    bool isMouseButtonReleased(int button) const;
    Vec2 mousePosition() const { return m_mouse; }    // screen pixels from the client area's top left
    float mouseWheelMove() const { return m_wheel; }  // vertical wheel movement since the previous poll

    bool isGamepadAvailable(int pad) const;
    bool isGamepadButtonDown(int pad, int button) const;
    bool isGamepadButtonPressed(int pad, int button) const;
    bool isGamepadButtonReleased(int pad, int button) const;
    float gamepadAxis(int pad, int axis) const;  // 0 for an unknown pad or axis

    static constexpr size_t kKeyQueueCapacity = 16;

private:
    friend class InputCollector;
    std::bitset<kKeyCodeCount> m_keys, m_keysPressed, m_keysReleased;
    std::array<int, kKeyQueueCapacity> m_keyQueue{};
    size_t m_keyQueueLength = 0;
    std::bitset<kMouseButtonCount> m_buttons, m_buttonsPressed, m_buttonsReleased;
    Vec2 m_mouse;
    float m_wheel = 0.0f;
    std::array<GamepadState, kMaxGamepads> m_pads{};
    std::array<std::bitset<kGamepadButtonCount>, kMaxGamepads> m_padPressed{}, m_padReleased{};
};

// ---------------------------------------------------------------------------------------------
// Window
// ---------------------------------------------------------------------------------------------

enum WindowFlag : uint32_t {
    kWindowHidden = 1u << 0,
    kWindowUnfocused = 1u << 1,
    kWindowResizable = 1u << 2,
    kWindowUndecorated = 1u << 3,
};

enum class WindowBackend { Automatic, Null };

struct WindowConfig {
    int width = 640;
    int height = 448;
    std::string title;
    uint32_t flags = 0;  // WindowFlag bits
    WindowBackend backend = WindowBackend::Automatic;
};

struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 255;
};
constexpr Color kBlack{0, 0, 0, 255};
constexpr Color kWhite{255, 255, 255, 255};

struct Rect {
    float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f;
};

enum class TextureFilter { Point, Bilinear };

// An RGBA8 texture of the window's context. A plain handle: unloadTexture frees it, closing the
// window frees all that remain.
struct Texture {
    uint32_t id = 0;  // 0: none
    int width = 0;
    int height = 0;
};

enum class CursorShape { Default, Arrow, Crosshair };

// A cursor made from an image. A plain handle: destroyCursor frees it, closing the window frees all.
struct Cursor {
    uint64_t id = 0;  // 0: none
};

struct MonitorInfo {
    int x = 0, y = 0;           // position on the virtual desktop
    int width = 0, height = 0;  // current video mode
};

// Input for the null backend, as a test scripts it (on the thread that polls). Changes are seen
// from the next poll on, exactly as device events are.
class ScriptedInput {
public:
    virtual ~ScriptedInput() = default;
    virtual void keyDown(int key) = 0;
    virtual void keyUp(int key) = 0;
    virtual void mouseButtonDown(int button) = 0;
    virtual void mouseButtonUp(int button) = 0;
    virtual void moveMouse(float x, float y) = 0;
    virtual void scrollWheel(float dy) = 0;
    virtual void connectGamepad(int pad, const StandardGamepad& state) = 0;  // also updates a connected one
    virtual void disconnectGamepad(int pad) = 0;
    virtual void requestClose() = 0;  // as the user closing the window
    virtual void setFocused(bool focused) = 0;
    virtual void setMonitor(const MonitorInfo& monitor) = 0;
};

// An RGBA8 image in memory (rows top to bottom) to draw a cursor into. Drawing replaces the pixels
// it covers, alpha included, and clips at the edges; coordinates are whole pixels.
class RgbaCanvas {
public:
    RgbaCanvas(int width, int height);  // transparent black
    int width() const { return m_width; }
    int height() const { return m_height; }
    std::span<const uint8_t> pixels() const { return m_pixels; }
    Color pixel(int x, int y) const;  // transparent black outside

    void fillRectangle(int x, int y, int width, int height, Color color);
    void rectangleLines(int x, int y, int width, int height, int lineWidth, Color color);  // inside the rectangle
    void circleLines(int centerX, int centerY, int radius, Color color);  // midpoint circle, one pixel wide
    void fillCircle(int centerX, int centerY, int radius, Color color);   // pixels within radius of the centre
    void fillTriangle(Vec2 a, Vec2 b, Vec2 c, Color color);  // pixels whose centre lies inside or on an edge

private:
    void set(int x, int y, Color color);
    int m_width, m_height;
    std::vector<uint8_t> m_pixels;
};

class GameWindow {
public:
    // Opens the window. With WindowBackend::Automatic this is a GLFW window, or the null backend
    // (with one line on standard error) when no display can be opened or no OpenGL 3.3 context made.
    static std::unique_ptr<GameWindow> open(const WindowConfig& config);
    virtual ~GameWindow() = default;  // closes the window
    GameWindow(const GameWindow&) = delete;
    GameWindow& operator=(const GameWindow&) = delete;

    bool isNull() const { return script() != nullptr; }
    virtual ScriptedInput* script() const { return nullptr; }  // the null backend's input; null otherwise

    // The window system's handles of the window: the X display connection and the X window id; null for the
    // null backend and while the window is closed.
    struct NativeHandles {
        void* display = nullptr;
        void* window = nullptr;
    };
    virtual NativeHandles nativeHandles() const { return {}; }

    // Window state
    virtual bool isReady() const = 0;  // open and not yet closed
    virtual void close() = 0;          // frees textures and cursors; later calls do nothing
    virtual void setTitle(std::string_view title) = 0;
    virtual void setSize(int width, int height) = 0;
    virtual void setPosition(int x, int y) = 0;
    virtual Vec2 position() const = 0;
    virtual MonitorInfo monitor() const = 0;  // the monitor holding (most of) the window
    virtual MonitorInfo primaryMonitor() const = 0;
    virtual MonitorInfo virtualDesktop() const = 0;  // the rectangle holding every monitor
    virtual void show() = 0;                         // clears the hidden state
    virtual bool isHidden() const = 0;               // not mapped on screen
    virtual void focus() = 0;
    virtual bool isFocused() const = 0;
    virtual void toggleBorderlessWindowed() = 0;  // undecorated, covering its monitor; again to go back
    virtual bool isBorderlessWindowed() const = 0;
    virtual void toggleFullscreen() = 0;  // the monitor's mode; again to go back
    virtual bool isFullscreen() const = 0;
    virtual bool isResized() const = 0;   // the client size changed in the last poll
    virtual int screenWidth() const = 0;  // client size in screen pixels
    virtual int screenHeight() const = 0;
    virtual int renderWidth() const = 0;  // framebuffer size in pixels
    virtual int renderHeight() const = 0;
    // True once the window was closed, the user asked to close it or a poll saw the exit key pressed.
    virtual bool shouldClose() const = 0;
    void setExitKey(int key) { m_exitKey = key; }  // kKeyEscape at start; 0 disables it

    // Cursor
    virtual void showCursor() = 0;
    virtual void hideCursor() = 0;
    virtual bool isCursorHidden() const = 0;
    virtual void setCursorShape(CursorShape shape) = 0;  // also replaces a custom cursor
    // A cursor from rgba (width x height x 4 bytes, rows top to bottom) with its hot spot; none when
    // the window is not ready, the image does not match its size or the system refuses it.
    virtual std::optional<Cursor> createCursor(std::span<const uint8_t> rgba, int width, int height, int hotX,
                                               int hotY) = 0;
    virtual void setCursor(const Cursor& cursor) = 0;
    virtual void destroyCursor(const Cursor& cursor) = 0;  // the window falls back to the default arrow if current

    // Frame loop. endFrame presents, polls input and then waits for the frame target.
    void setTargetFps(int fps) { m_targetFps = fps; }  // 0: no wait
    virtual void beginFrame() = 0;
    virtual void endFrame() = 0;
    virtual void pollInput() = 0;  // the poll alone, for loops that present elsewhere

    // Drawing, between beginFrame and endFrame; coordinates in screen pixels.
    virtual void clear(Color color) = 0;
    // rgba holds width x height x 4 bytes, or is empty for an all-zero texture. None when it does not fit.
    virtual std::optional<Texture> loadTexture(int width, int height, std::span<const uint8_t> rgba) = 0;
    virtual bool updateTexture(const Texture& texture, std::span<const uint8_t> rgba) = 0;  // whole texture
    virtual void setTextureFilter(const Texture& texture, TextureFilter filter) = 0;        // Point at creation
    virtual void unloadTexture(const Texture& texture) = 0;
    // Draws the source area (texels; a negative width or height draws it mirrored) into dest, times tint.
    virtual void drawTexture(const Texture& texture, Rect source, Rect dest, Color tint) = 0;
    virtual void drawRectangle(Rect rect, Color color) = 0;
    virtual void drawRectangleLines(Rect rect, float thickness, Color color) = 0;  // drawn inside rect
    virtual void drawLine(Vec2 from, Vec2 to, float thickness, Color color) = 0;
    virtual void drawCircle(Vec2 center, float radius, Color color) = 0;
    virtual void drawCircleLines(Vec2 center, float radius, Color color) = 0;  // one pixel wide
    // One line of text in the built-in font, its cells size pixels high, top left at (x, y).
    virtual void drawText(std::string_view text, float x, float y, float size, Color color) = 0;

    // Input: the latest published snapshot; hold it to read several values of one poll.
    std::shared_ptr<const InputSnapshot> input() const;
    bool isKeyDown(int key) const { return input()->isKeyDown(key); }
    bool isKeyPressed(int key) const { return input()->isKeyPressed(key); }
    bool isKeyReleased(int key) const { return input()->isKeyReleased(key); }
    // The pressed-key queue: the next key pressed in the last poll, 0 when none is left. Main thread.
    int nextPressedKey();
    bool isMouseButtonDown(int button) const { return input()->isMouseButtonDown(button); }
    bool isMouseButtonPressed(int button) const { return input()->isMouseButtonPressed(button); }
    bool isMouseButtonReleased(int button) const { return input()->isMouseButtonReleased(button); }
    Vec2 mousePosition() const { return input()->mousePosition(); }
    float mouseWheelMove() const { return input()->mouseWheelMove(); }
    bool isGamepadAvailable(int pad) const { return input()->isGamepadAvailable(pad); }
    bool isGamepadButtonDown(int pad, int button) const { return input()->isGamepadButtonDown(pad, button); }
    bool isGamepadButtonPressed(int pad, int button) const { return input()->isGamepadButtonPressed(pad, button); }
    bool isGamepadButtonReleased(int pad, int button) const { return input()->isGamepadButtonReleased(pad, button); }
    float gamepadAxis(int pad, int axis) const { return input()->gamepadAxis(pad, axis); }

protected:
    GameWindow();
    void publish(std::shared_ptr<const InputSnapshot> snapshot);  // by the backend's poll
    void waitForFrameTarget();                                    // by the backend's endFrame
    int exitKey() const { return m_exitKey; }

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    size_t m_keyQueueRead = 0;
    int m_exitKey = kKeyEscape;
    int m_targetFps = 0;
    int64_t m_nextFrameNs = 0;
};

// A child window of a native window (NativeHandles), for a renderer to present into: at (0, 0) with the given
// size (each at least 1), mapped, with no background, so nothing is erased under what is drawn into it, and with
// no input events selected, so pointer and key events reach the parent as if the child were not there. Call
// these on the thread that owns the parent's display connection.
struct NativeChildWindow {
    void* window = nullptr;   // the X window id; null when it could not be made
    unsigned long error = 0;  // the X error code of the failure; 0 for a missing display or parent
};
NativeChildWindow createNativeChildWindow(void* display, void* parent, int width, int height);
// Gives the child a new size (each at least 1); false on an X error.
bool resizeNativeChildWindow(void* display, void* window, int width, int height);
void destroyNativeChildWindow(void* display, void* window);

// Writes width x height RGBA8 pixels (rows top to bottom) to path in the format its extension
// names (png, jpg/jpeg, webp, bmp, any case). False when the pixels do not match the size or the
// file cannot be written; a failed write leaves nothing behind.
bool exportImage(std::span<const uint8_t> rgba, int width, int height, const std::string& path);

// ---------------------------------------------------------------------------------------------
// Audio
// ---------------------------------------------------------------------------------------------

constexpr uint32_t kAudioSampleRate = 48000;  // the device's output: 16-bit stereo at this rate
constexpr uint32_t kAudioChannels = 2;

// Decoded 16-bit PCM, interleaved when stereo.
struct Wave {
    uint32_t frameCount = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;  // 1 or 2
    std::vector<int16_t> samples;
};

// Reads a wave from file bytes; fileType is the extension (".wav"). None for any other type, for
// a malformed file, for a format other than 8- or 16-bit PCM with one or two channels, and for a
// file without frames.
std::optional<Wave> loadWaveFromMemory(std::string_view fileType, std::span<const uint8_t> bytes);

class AudioMixer;

// A sound made from a wave: its own copy of the samples, played through the device's mixer.
// Move-only; destroying it unloads it (it stops if playing).
class Sound {
public:
    Sound() = default;
    Sound(Sound&& other) noexcept;
    Sound& operator=(Sound&& other) noexcept;
    Sound(const Sound&) = delete;
    Sound& operator=(const Sound&) = delete;
    ~Sound();

    bool isValid() const { return m_voice != 0; }
    void play();  // from the start; does nothing while the device is not ready
    void stop();
    bool isPlaying() const;
    void setPitch(float pitch);    // playback rate factor; 1 plays at the wave's own rate
    void setVolume(float volume);  // 0..1 gain, 1 at load

private:
    friend class AudioDevice;
    Sound(std::shared_ptr<AudioMixer> mixer, uint32_t voice) : m_mixer(std::move(mixer)), m_voice(voice) {}
    std::shared_ptr<AudioMixer> m_mixer;
    uint32_t m_voice = 0;
};

// Called on the audio thread for the next frames of a stream: buffer takes frames interleaved
// 16-bit stereo frames (4 bytes each) and comes in zeroed. It must not call into the audio device.
using AudioStreamCallback = void (*)(void* buffer, unsigned int frames);

// A stream whose frames a callback supplies, mixed into the output. Move-only; destroying it
// unloads it, after which its callback is not called again.
class AudioStream {
public:
    AudioStream() = default;
    AudioStream(AudioStream&& other) noexcept;
    AudioStream& operator=(AudioStream&& other) noexcept;
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;
    ~AudioStream();

    bool isValid() const { return m_stream != 0; }
    void setCallback(AudioStreamCallback callback);
    void play();
    void stop();
    bool isPlaying() const;

private:
    friend class AudioDevice;
    AudioStream(std::shared_ptr<AudioMixer> mixer, uint32_t stream) : m_mixer(std::move(mixer)), m_stream(stream) {}
    std::shared_ptr<AudioMixer> m_mixer;
    uint32_t m_stream = 0;
};

enum class AudioBackend { Automatic, Null };

class AudioDevice {
public:
    // Opens the default output device; without one the device is not ready and nothing fails.
    // AudioBackend::Null gives a ready device that plays nothing: the caller pulls its mix (render).
    static std::unique_ptr<AudioDevice> open(AudioBackend backend = AudioBackend::Automatic);
    ~AudioDevice();  // closes
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    bool isReady() const;
    void close();                        // stops the output; sounds and streams stay valid but silent
    void setMasterVolume(float volume);  // gain of the whole mix, 1 at start
    float masterVolume() const;

    Sound loadSound(const Wave& wave);  // invalid for a wave without frames
    // Valid only for the device's own format: 48000 Hz, 16 bits, 2 channels.
    AudioStream loadAudioStream(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels);

    // Null backend: mixes the next frames of output (interleaved stereo; the span's size is
    // twice the frame count) as a sound card would pull them. Ignored on the PortAudio backend.
    void render(std::span<int16_t> interleaved);

private:
    struct Output;
    AudioDevice(std::shared_ptr<AudioMixer> mixer, std::unique_ptr<Output> output, bool pulledByCaller);
    std::shared_ptr<AudioMixer> m_mixer;
    std::unique_ptr<Output> m_output;
    bool m_pulledByCaller;
};

}  // namespace platform
