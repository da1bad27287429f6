#pragma once
// The renderer layer as the runtime drives it: opening and closing the GS renderer on the game window, the GS
// command ring, the vsync record, read-backs and burst captures, the pause menu and the overlay settings.
//
// The layer never opens here: mqgsOpenFromEnvironment answers false, mqgsIsOpen false, and every other call does
// nothing (or answers false) while the layer is closed. No GS renderer, ring or GS thread exists behind it.

#include <cstdint>
#include <string>
#include <vector>

#include "ext/mqgs/MqgsVectorIsa.h"

// The GS privileged-register block the runtime hands over at open: PMODE to BGCOLOR at 0x0000-0x00E0, CSR 0x1000,
// IMR 0x1010, BUSDIR 0x1040, SIGLBLID 0x1080, each a 64-bit value. The layer reads it at every vsync push.
inline constexpr size_t kMqgsPrivilegedBlockBytes = 0x2000;

// The configuration fields the runtime's settings step changes and posts with mqgsPostConfig.
struct MqgsConfig {
    int32_t maxAnisotropy = 0;  // 0, 2, 4, 8 or 16
    bool fxaa = false;
    bool vsync = false;
};

// The runtime's settings record, which the pause menu edits in place.
struct MqgsPauseSettings;

// The pause menu's input for one frame.
struct MqgsPauseInput {
    // Tab, Left, Right, Up, Down, Enter, Space, Shift, then gamepad D-pad left, right, up, down, face down, face
    // right, left shoulder, right shoulder.
    uint8_t keysDown[16] = {};
    float mouseX = 0.0f, mouseY = 0.0f;  // render pixels
    float wheel = 0.0f;
    uint8_t leftButton = 0;
    uint8_t focused = 0;
    int32_t capturedKey = -1;  // a key code captured for a binding; -1 - i for mouse button i
    uint8_t togglePressed = 0;
    uint8_t gamepadPresent = 0;
};

struct MqgsPauseMenuState {
    int32_t bindingAction = 6;   // the action being bound; 6 none
    int32_t conflictAction = 6;  // the action that already holds the key just pressed
    uint8_t keyNotBindable = 0;
    uint8_t quitConfirmOpen = 0;
    uint32_t practiceChapter = 0;
};

// The presented frame and the screen positions of the menu's controls, for scripted pause runs.
struct MqgsPauseCapture {
    std::vector<uint8_t> pixels;  // RGBA8
    int32_t width = 0, height = 0;
    float resumeX = 0, resumeY = 0, quitX = 0, quitY = 0, retryX = 0, retryY = 0;
    float volumeStartX = 0, volumeEndX = 0, volumeY = 0;
};

enum class MqgsPauseAction : int32_t { None = 0, Resume = 1, Quit = 2, PracticeRetry = 3 };

// One frame captured by a burst.
struct MqgsBurstFrame {
    std::vector<uint8_t> pixels;  // width x height x 4, RGBA8, no row padding
    int32_t width = 0, height = 0;
    int32_t field = 0;
    std::string targets;
    int32_t rendererState = -1;
    int32_t displayValues[8] = {};
    bool displayFlag = false;
    uint64_t frameNumber = 0;
};

// Opens the renderer on the game window (or none) when ORUN_MQGS is set; privilegedBlock is the runtime's
// kMqgsPrivilegedBlockBytes block. False when not asked for or when it fails.
bool mqgsOpenFromEnvironment(void* nativeWindow, uint8_t* privilegedBlock);
// Shuts the renderer down; whether it was open.
bool mqgsClose();
bool mqgsIsOpen();
// Posts GIF data to the command ring (path 0 and below count as 1, 4 and above as 3); nothing for a null pointer or
// a count of 0.
void mqgsPushGifPacket(int32_t path, const uint8_t* data, int32_t qwords);
// Posts the vsync record (field bit 0, flag's low 8 bits, wide 1 for the 14:9 picture); may block the caller.
void mqgsPushVSync(uint32_t field, uint32_t flag, uint32_t wide);
// A snapshot of the current output frame as RGBA8, at the requested size when both are above 0.
bool mqgsReadback(std::vector<uint8_t>& pixels, int32_t& width, int32_t& height, int32_t requestedWidth,
                  int32_t requestedHeight);
// Arms a capture of `count` frames (width below 0: presented frames); the take is false while frames are pending.
void mqgsBurstArm(int32_t count, int32_t width, int32_t height);
bool mqgsBurstTake(std::vector<MqgsBurstFrame>& frames);
// One pause-menu frame, drawn on the GS thread.
MqgsPauseAction mqgsPresentPauseMenu(MqgsPauseSettings& settings, MqgsPauseMenuState& state,
                                     const MqgsPauseInput& input, MqgsPauseCapture* capture);
void mqgsDismissPauseMenu();
void mqgsSetShowFps(bool show);
// A negative style hides the player's crosshair; x and y are fractions of the output, clamped to 0-1.
void mqgsSetCrosshair(int32_t player, int32_t style, float x, float y, int32_t sizePercent, int32_t thicknessPercent);
// 0 none, negative the Raw Input unavailable prompt, 1 or 2 the player's trigger prompt.
void mqgsSetInputPrompt(int32_t prompt);
void mqgsSetRenderScale(int32_t multiplier);
void mqgsResize(int32_t width, int32_t height);
// The runtime's configuration, and its post to the GS thread (nothing while closed).
MqgsConfig& mqgsRuntimeConfig();
void mqgsPostConfig();
// The timing callback's count of vsyncs the GS thread has finished (event code 4), read by the performance report.
void mqgsCountCompletedFrames(int32_t eventCode, int64_t value);
uint64_t mqgsCompletedFrames();
