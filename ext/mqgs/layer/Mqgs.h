#pragma once
// The renderer layer as the runtime drives it: opening and closing the GS renderer on the game window, the GS
// command ring, the vsync record, read-backs and burst captures, the pause menu and the overlay settings.
//
// One layer exists per process. While it is open, the "mqgs GS thread" runs the whole GS renderer: it opens it,
// replays the command ring into it and presents each frame with the overlay on top. Every other thread reaches
// it only through the calls below; each of them does nothing (or answers false or 0) while the layer is closed.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The GS privileged-register block the runtime hands over at open: PMODE to BGCOLOR at 0x0000-0x00E0, CSR 0x1000,
// IMR 0x1010, BUSDIR 0x1040, SIGLBLID 0x1080, each a 64-bit value. The layer reads it at every vsync push.
inline constexpr size_t kMqgsPrivilegedBlockBytes = 0x2000;

// The renderer-layer configuration.
struct MqgsConfig {
    int32_t backend = 0;            // 0 Direct3D 11, 1 Direct3D 12, 2 Vulkan, 3 software renderer
    int32_t upscaleMultiplier = 1;  // internal resolution multiplier, 1 to 8
    int32_t textureFiltering = 2;   // 0 to 3
    int32_t maxAnisotropy = 0;      // 0 (off) to 16
    bool fxaa = false;
    bool smaa = false;  // the SMAA pass in place of the device's FXAA step
    bool loadTextureReplacements = false;
    bool dumpTextures = false;
    bool deviceFeatureOption = false;
    int32_t aspectRatio = 0;  // 0 4:3, 1 16:9, 2 stretch
    bool vsync = true;
    bool linearPresent = true;
    bool linearPresentSharp = false;
    int32_t casSharpness = 0;       // 0 to 100; above 0 switches sharpening on
    std::array<int32_t, 4> crop{};  // left, top, right, bottom in native pixels
    bool vertexShaderExpand = true;
    bool pcrtcAntiBlur = true;
    int32_t deinterlaceMode = 0;  // 0 to 9
    int32_t halfPixelOffset = 4;  // 0 to 5
    int32_t downscaleMode = 2;    // 0 to 4
    std::string adapterName;      // empty: the default adapter
    bool useSoftwareAdapter = false;
    std::string resourcesDir;  // empty: "resources" next to the program
    std::string cacheDir;      // empty: "cache" next to the program
    bool disableShaderCache = false;
    int32_t maxQueuedVSyncs = 1;  // vsync records that may wait before the producer blocks; below 2 means 1
    bool resetGifPathAfterTransfer = true;
    bool debugDevice = false;
};

// MqgsLogSeverity of the log callback.
inline constexpr int32_t kMqgsLogError = 0;
inline constexpr int32_t kMqgsLogWarning = 1;
inline constexpr int32_t kMqgsLogInfo = 2;

// MqgsTimingEvent codes of the timing callback, with the meaning of their value.
enum class MqgsTimingEvent : int32_t {
    IdleTime = 2,  // microseconds the GS thread waited for records since the previous vsync
    VSyncBegin = 3,
    VSyncDone = 4,
    ProducerHeld = 5,
    ProducerReleased = 6,
    RingFullBegin = 7,
    RingFullEnd = 8,
    VSyncQueued = 9,  // vsync records queued after this push
};

using MqgsLogCallback = void (*)(int32_t severity, const char* text);
using MqgsTimingCallback = void (*)(int32_t code, int64_t value);

// The game window as the runtime hands it over: its X display connection and window id (null: none) and its
// client size.
struct MqgsNativeWindow {
    void* displayConnection = nullptr;
    void* windowHandle = nullptr;
    int32_t width = 0;
    int32_t height = 0;
};

// One Player 1 binding row of the runtime: settings key, environment variable, menu label, default key code.
struct MqgsBindingRow {
    const char* settingsKey;
    const char* environmentVariable;
    const char* label;
    int32_t defaultKey;
};

// One Player 2 pad row: settings key, environment variable, label, text of the default, default button mask.
struct MqgsPadRow {
    const char* settingsKey;
    const char* environmentVariable;
    const char* label;
    const char* defaultText;
    uint32_t defaultMask;
};

// What the runtime hands over when it opens the layer from its environment.
struct MqgsRuntimeLink {
    MqgsNativeWindow window;
    float displayAspect = 4.0f / 3.0f;  // 4/3, 16/9 or 14/9
    int32_t resolutionMultiplier = 1;   // of the resolution preset in force
    // Label of a CRT preset row (0 to 3); the context pointer is not read.
    const char* (*crtPresetLabel)(void* context, int32_t index) = nullptr;
    std::span<const MqgsBindingRow> playerOneBindings;  // six rows
    std::span<const MqgsPadRow> playerTwoPad;           // five rows
    std::span<const char* const> padButtonNames;        // 18 names, 0 "Default" to 17 "R3"
    std::atomic<uint64_t>* completedFrames = nullptr;   // frames the renderer finished
    uint8_t* privilegedBlock = nullptr;                 // kMqgsPrivilegedBlockBytes bytes
    // Start-up switches read once by the runtime.
    bool notifyAlways = false;              // MQGS_NOTIFY_ALWAYS
    bool stats = false;                     // MQGS_STATS
    std::optional<std::string> presentLog;  // MQGS_PRESENT_LOG
};

// The runtime's settings record, edited in place by the pause menu while it is shown.
struct MqgsPauseSettings {
    int32_t masterVolume = 100;  // percent, 0 to 400
    int32_t musicVolume = 100;   // percent, 0 to 100
    int32_t voiceVolume = 100;
    int32_t effectsVolume = 100;
    int32_t crtPreset = 0;  // 0 to 3
    bool fxaa = false;
    int32_t anisotropicFiltering = 0;  // 0, 2, 4, 8 or 16
    int32_t lightGunBorder = 0;        // 0, 100 or 150
    bool showFps = false;
    int32_t resolutionIndex = 0;  // 0 original, 1 720p, 2 1080p, 3 4K
    int32_t p1Sight = 0;          // crosshair style 0 to 4
    // Window-library key codes (-1, -2, -3: left, right, middle mouse button) of Shoot, Reload, Insert coin,
    // Start, Fullscreen, Screenshot.
    std::array<int32_t, 6> p1Bindings{-1, -2, 53, 257, 300, 301};
    int32_t playerMode = 0;  // 0 Automatic, 1 Mouse + Controller, 2 Two Light Guns, 3 Single Player
    int32_t p2Sight = 2;
    // Pad buttons (0 the row's default, 1 to 17) of Shoot, Reload, Insert coin, Start, Pause.
    std::array<int32_t, 5> p2Buttons{};
    bool vsync = false;
    int32_t p1SightSize = 100;  // percent
    int32_t p2SightSize = 100;
    int32_t p1SightThickness = 100;
    int32_t p2SightThickness = 100;
    int32_t mouseAimOffsetX = 0;  // pixels
    int32_t mouseAimOffsetY = 0;

    friend bool operator==(const MqgsPauseSettings&, const MqgsPauseSettings&) = default;
};

// The pause menu's state between frames, owned by the runtime; (6, 6, false, false, chapter) when a pause starts.
struct MqgsPauseMenuState {
    int32_t bindingAction = 6;   // the Player 1 action waiting for a key; 6 none
    int32_t conflictAction = 6;  // the action that already holds the key just pressed; 6 none
    bool keyNotBindable = false;
    bool quitConfirmOpen = false;
    uint32_t practiceChapter = 0;  // 0: the normal game
};

// Index of MqgsPauseInput::keys.
enum MqgsPauseKey : int {
    kMqgsKeyTab,
    kMqgsKeyLeft,
    kMqgsKeyRight,
    kMqgsKeyUp,
    kMqgsKeyDown,
    kMqgsKeyEnter,
    kMqgsKeySpace,
    kMqgsKeyShift,
    kMqgsPadDpadLeft,
    kMqgsPadDpadRight,
    kMqgsPadDpadUp,
    kMqgsPadDpadDown,
    kMqgsPadFaceDown,
    kMqgsPadFaceRight,
    kMqgsPadL1,
    kMqgsPadR1,
    kMqgsPauseKeyCount,
};

// The pause menu's input for one frame.
struct MqgsPauseInput {
    std::array<uint8_t, kMqgsPauseKeyCount> keys{};  // 1 down, by MqgsPauseKey
    float mouseX = 0.0f, mouseY = 0.0f;              // display pixels
    float wheel = 0.0f;                              // vertical wheel movement of this frame
    bool leftButton = false;
    bool takeFocus = false;  // give the menu window keyboard focus this frame
    // Key or mouse button pressed this frame for a binding (window-library key codes; -1, -2, -3 the left,
    // right and middle mouse button), 0 none.
    int32_t pressedKey = 0;
    bool escPressed = false;
    bool gamepadPresent = false;
};

// The presented picture and the screen positions of the menu's controls, for scripted pause runs.
struct MqgsPauseCapture {
    std::vector<uint8_t> pixels;  // RGBA8
    int32_t width = 0, height = 0;
    float resumeX = -1, resumeY = -1, quitX = -1, quitY = -1, retryX = -1, retryY = -1;
    // Master volume: the knob centre x, the x of 60% of the travel, the row centre y.
    float volumeKnobX = -1, volumeSixtyX = -1, volumeY = -1;
};

enum class MqgsPauseAction : int32_t { None = 0, Resume = 1, Quit = 2, PracticeRetry = 3 };

// One frame captured by a burst.
struct MqgsBurstFrame {
    std::vector<uint8_t> pixels;  // width x height x 4, RGBA8, no row padding
    int32_t width = 0, height = 0;
    int32_t field = 0;
    std::string targets;  // one line per render target of the texture cache
    int32_t rendererState = -1;
    std::array<int32_t, 8> displayValues{};
    bool displayFlag = false;
    uint64_t frameNumber = 0;  // vsyncs the GS thread had processed, counting this one
};

// A presented frame as the main thread takes it to show in the game window.
struct MqgsPresentedFrame {
    std::vector<uint8_t> pixels;  // width x height x 4, RGBA8, rows top to bottom
    int32_t width = 0, height = 0;
    uint64_t sequence = 0;  // counts presented frames; 0 before the first
};

// Opening and closing (main thread).
// When ORUN_MQGS is set, fills the runtime's configuration from the environment and opens the layer on the game
// window (or none); false when it is not set or the open fails.
bool mqgsOpenFromEnvironment(const MqgsRuntimeLink& link);
// Opens the layer with the configuration and the runtime's privileged-register block; on failure the reason goes
// to error (when given). With backend 2 (or a backend the Vulkan device serves) the Vulkan device presents into a child
// window over the whole game window (MQGS_WINDOWS_PRESENT_TARGET "original": into the game window itself); the others
// render off screen and hand their frames over through mqgsTakePresentedFrame.
bool mqgsOpen(const MqgsNativeWindow* window, const MqgsConfig& config, uint8_t* privRegs, std::string* error);
// Installs the Vulkan device as the program's device for render APIs this build has no device of: a Direct3D
// request (backend 0 or 1) is then served by the Vulkan device when it can start, which presents as backend 2
// does. Without it such a request gets the headless device.
void mqgsInstallVulkanStandIn();
// Whether the device that serves a backend's request is the Vulkan device, when it can start: backend 2, and
// backends 0 and 1 where the stand-in is installed; never the software renderer (backend 3).
bool mqgsBackendServedByVulkan(int32_t backend);
// Shuts the renderer down; whether it was open. False also when called on the GS thread itself.
bool mqgsClose();
bool mqgsIsOpen();
void mqgsSetLogCallback(MqgsLogCallback callback);
void mqgsSetTimingCallback(MqgsTimingCallback callback);
// The runtime's configuration, filled by mqgsOpenFromEnvironment.
MqgsConfig& mqgsRuntimeConfig();

// The command ring (any thread).
// Posts GIF data (path 0 and below count as 1, 4 and above as 3); nothing for a null pointer or a count of 0.
void mqgsPushGifPacket(int32_t path, const uint8_t* data, int32_t qwords);
// Posts the vsync record (field bit 0, flag's low 8 bits, wide 1 for the 14:9 picture); may block the caller.
void mqgsPushVSync(uint32_t field, uint32_t flag, uint32_t wide);
void mqgsPostConfig(const MqgsConfig& config);
// Posts the runtime's configuration.
void mqgsPostConfig();
// Stores a new render scale in the runtime's configuration and posts it when it changed.
void mqgsSetRenderScale(int32_t multiplier);
// The game window's new client size.
void mqgsResize(int32_t width, int32_t height);
// Runs the callable on the GS thread and waits for it; while closed the callable is destroyed unrun.
void mqgsRunOnGsThread(std::function<void()> function);

// Frames.
// A snapshot of the current output frame as RGBA8, at the requested size when both are above 0, else at its own.
bool mqgsReadback(std::vector<uint8_t>& pixels, int32_t& width, int32_t& height, int32_t requestedWidth,
                  int32_t requestedHeight);
// Arms a capture of count frames at the given size (width below 0: the presented frames at their own size).
void mqgsBurstArm(int32_t count, int32_t width, int32_t height);
// False while armed frames are pending; else moves the captured frames out.
bool mqgsBurstTake(std::vector<MqgsBurstFrame>& frames);
// The newest presented frame when one came since `frame.sequence`: it is swapped into `frame` (no copy).
bool mqgsTakePresentedFrame(MqgsPresentedFrame& frame);

// The pause menu and the overlay.
// One pause-menu frame, drawn on the GS thread; 0 (None) while closed.
MqgsPauseAction mqgsPresentPauseMenu(MqgsPauseSettings& settings, MqgsPauseMenuState& state,
                                     const MqgsPauseInput& input, MqgsPauseCapture* capture);
void mqgsDismissPauseMenu();
// A negative style hides the player's crosshair; x and y are fractions of the output, clamped to 0-1.
void mqgsSetCrosshair(int32_t player, int32_t style, float x, float y, int32_t sizePercent, int32_t thicknessPercent);
// 0 none, negative the Raw Input unavailable prompt, 1 or 2 the player's trigger prompt.
void mqgsSetInputPrompt(int32_t mode);
void mqgsSetShowFps(bool show);

// The timing callback the runtime installs: on VSyncDone adds 1 to the completed-frame counter it handed over.
void mqgsCountCompletedFrames(int32_t code, int64_t value);
