#pragma once
// The frame loop's side of the pause menu: when to pause, how the EE scheduler, the audio and the cabinet inputs
// are frozen, one menu frame per loop iteration drawn by the renderer layer, what the menu's result means, and
// applying and saving the edited settings on resume. Also the scripted pause runs of the hidden probe.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "ext/mqgs/layer/Mqgs.h"
#include "runtime/core/FrameInput.h"
#include "runtime/core/HostOptions.h"
#include "runtime/core/HostWindowLayer.h"
#include "runtime/core/PauseSettings.h"
#include "runtime/core/RendererLayer.h"

// The scripted pause runs (probe only; armed by ZOR7_TEST_PAUSE_TICK).
struct PauseTestSwitches {
    uint64_t tick = 0;        // 0: off
    int32_t resolution = -1;  // -1: no resolution and binding test
    bool quit = false;
    bool retry = false;
    bool mixer = false;
    int32_t crt = 0;
    bool armed() const { return tick != 0; }
};
// crtAtStart: the CRT preset in force; the script's CRT preset defaults to 1 when it is 0.
PauseTestSwitches readPauseTestSwitches(bool probe, int32_t crtAtStart);

// The settings of a run: the live record, the one last written, the file, the bindings in force, the resolution
// preset in force and the installed sight cursor.
struct RunSettings {
    MqgsPauseSettings settings;
    MqgsPauseSettings saved;
    std::string path;  // empty: no settings file
    std::array<int32_t, 6> activeKeys{};
    const ResolutionPreset* preset = nullptr;
    SightCursor sightCursor;
    int32_t installedSight = 0;
};

struct PauseSwitches {
    bool playMode = false;
    bool probe = false;
    bool testPresentSize = false;  // ZOR7_TEST_PRESENT_SIZE under probe
    uint32_t practiceChapter = 0;
    PauseTestSwitches test{};
    std::filesystem::path captureDir = ".";
};

// What the pause reaches beyond the window and the renderer.
struct PauseHooks {
    std::function<void(bool)> setSchedulerPaused;
    std::function<bool()> schedulerAcknowledged;  // the game thread has stopped at a safe point
    std::function<void(bool)> setAudioPaused;
    std::function<uint64_t()> tick;         // the vblank count
    std::function<uint64_t()> audioFrames;  // frames the audio output took
    PauseSettingsTargets settingsTargets;
    std::function<std::chrono::steady_clock::time_point()> clock;  // null: the steady clock
};

enum class PauseOutcome {
    Running,      // not paused: the iteration goes on
    Paused,       // the iteration ends here (after the paused frame's wait)
    WindowClosed, // leave the loop
    Quit,         // the menu's quit was confirmed: leave the loop
    Retry,        // practice retry: leave the loop, then end with exit code 42
};

class PauseControl {
public:
    PauseControl(HostWindowLayer& window, RendererLayer& renderer, FrameInput& input, PauseSwitches switches,
                 PauseHooks hooks);

    // Frame-loop step 7 (renderer open, play mode or a pause test armed).
    PauseOutcome step(RunSettings& run);
    bool paused() const { return m_paused; }

private:
    bool pauseRequested(const MqgsPauseSettings& settings) const;
    void enter();
    void resume(RunSettings& run);
    // The script's part of one paused frame: before the menu call (input and capture), after it (results).
    void scriptBefore(RunSettings& run, MqgsPauseInput& input, bool& useCapture);
    bool scriptAfter(RunSettings& run, MqgsPauseAction result);
    void saveOverlayCapture(const char* name);
    // The click target and fader positions from the last capture, where it published them.
    void takeClickTarget();
    std::chrono::steady_clock::time_point now() const;

    HostWindowLayer& m_window;
    RendererLayer& m_renderer;
    FrameInput& m_input;
    PauseSwitches m_switches;
    PauseHooks m_hooks;

    bool m_paused = false;
    bool m_firstPausedFrame = false;
    bool m_testConsumed = false;
    bool m_testRunning = false;
    uint64_t m_pauseStartTick = 0;
    std::chrono::steady_clock::time_point m_pauseStartTime;
    MqgsPauseMenuState m_menuState;
    // The script.
    int m_scriptStep = 0;
    uint64_t m_scriptAudioFrames = 0;
    float m_clickX = -1, m_clickY = -1;
    float m_faderStartX = -1, m_faderEndX = -1, m_faderY = -1;
    MqgsPauseCapture m_capture;
    const char* m_captureName = nullptr;
    bool m_quitCaptured = false;
};

// The run's end: the settings file is written when a retry was requested or the settings differ from the ones last
// written; a failure prints "[ZOR7 PAUSE] could not save menu settings".
void saveSettingsAtRunEnd(RunSettings& run, bool retryRequested);
// After a practice retry: both standard streams flushed, the process ends with exit code 42.
[[noreturn]] void exitForPracticeRetry();
