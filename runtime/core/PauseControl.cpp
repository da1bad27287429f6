/*
 * Advances the pause by one stage per step call: while running it looks for a pause request or a
 * due test, while paused it shows a menu frame and turns the result into an outcome. The menu
 * edits run.settings in place; changed settings are applied within the frame, but the bindings,
 * resolution preset, sight cursor and settings file wait for resume. enter asks the audio and the
 * scheduler to stop, and resume lets them go on after its other work. A scripted test puts
 * scriptBefore and scriptAfter around the same menu call, and they share m_scriptStep and
 * m_capture.
 */
#include "runtime/core/PauseControl.h"

#include <cstdio>
#include <cstdlib>

#include "common/EnvOptions.h"
#include "common/ErrorLine.h"
#include "platform/window/WindowLibrary.h"
#include "runtime/core/PauseMenuInput.h"
#include "runtime/core/WindowPresets.h"

namespace {

using namespace std::chrono_literals;

constexpr int kKeyEscape = 256, kKeyEnter = 257, kKeyG = 71;
constexpr int kPadFaceUp = 5, kPadFaceRight = 6;
// The bindings have indices 0 to 5, so 6 can stand for no action.
constexpr int32_t kNoAction = 6;
constexpr int32_t kStartAction = 3;

// A null or unlisted preset gives 0, the same answer as the first preset.
int32_t presetIndexOf(const ResolutionPreset* preset) {
    const auto presets = resolutionPresets();
    for (size_t i = 0; i < presets.size(); ++i)
        if (preset && presets[i].id == preset->id) return static_cast<int32_t>(i);
    return 0;
}

}  // namespace

PauseTestSwitches readPauseTestSwitches(bool probe, int32_t crtAtStart) {
    PauseTestSwitches t;
    // Outside the probe the tick stays 0, so armed() is false and no script can start.
    if (!probe) return t;
    t.tick = static_cast<uint64_t>(readEnvInt("ZOR7_TEST_PAUSE_TICK", 0, 0, 1'000'000));
    t.resolution = readEnvInt("ZOR7_TEST_PAUSE_RESOLUTION", -1, -1, 3);
    t.quit = readEnvPresence("ZOR7_TEST_PAUSE_QUIT");
    t.retry = readEnvPresence("ZOR7_TEST_PAUSE_RETRY");
    t.mixer = readEnvPresence("ZOR7_TEST_PAUSE_MIXER");
    // A starting preset of 0 gives 1 and a starting preset of 2 gives 0, so the default differs
    // from the one in force and the script makes a visible change.
    t.crt = readEnvInt("ZOR7_TEST_PAUSE_CRT", crtAtStart == 0 ? 1 : 0, 0, 3);
    return t;
}

PauseControl::PauseControl(HostWindowLayer& window, RendererLayer& renderer, FrameInput& input,
                           PauseSwitches switches, PauseHooks hooks)
    : m_window(window), m_renderer(renderer), m_input(input), m_switches(std::move(switches)), m_hooks(std::move(hooks)) {}

std::chrono::steady_clock::time_point PauseControl::now() const {
    return m_hooks.clock ? m_hooks.clock() : std::chrono::steady_clock::now();
}

bool PauseControl::pauseRequested(const MqgsPauseSettings& settings) const {
    if (!m_switches.playMode || !m_window.isWindowFocused()) return false;
    if (m_window.isKeyPressed(kKeyEscape)) return true;
    // Raw mode leaves Escape as the one way to ask for a pause, which is why the key is tested
    // before this line.
    if (m_input.rawMode()) return false;
    const auto& slots = m_input.padSlots();
    if (settings.playerMode != 1 && slots[0].pad >= 0 && m_window.isGamepadButtonPressed(slots[0].pad, kPadFaceUp))
        return true;
    if (settings.playerMode != 3) {
        // In mode 1 the pad in slot 0 serves player 2. With pads 0 and 3 in the slots, mode 1 asks
        // pad 0 and mode 2 asks pad 3.
        const int p2Pad = settings.playerMode == 1 && slots[0].pad >= 0 ? slots[0].pad : slots[1].pad;
        if (p2ActionPressed(m_window, p2Pad, settings, 4)) return true;
    }
    return false;
}

void PauseControl::enter() {
    m_paused = true;
    m_firstPausedFrame = true;
    // The menu state is rebuilt for each pause, so an unfinished binding or an open quit question
    // does not carry over from the last one.
    m_menuState = MqgsPauseMenuState{kNoAction, kNoAction, false, false, m_switches.practiceChapter};
    m_input.sendIdle();
    if (m_hooks.setAudioPaused) m_hooks.setAudioPaused(true);
    // This is a request: step holds the menu back until schedulerAcknowledged reports that it has
    // taken effect.
    if (m_hooks.setSchedulerPaused) m_hooks.setSchedulerPaused(true);
    if (m_switches.playMode) {
        if (m_window.isCursorHidden()) m_window.showCursor();
        m_input.cursorShown();
        m_window.setCursorShape(HostCursorShape::Arrow);
    }
}

PauseOutcome PauseControl::step(RunSettings& run) {
    if (!m_paused) {
        // The test compares with >= because a tick can be passed between two calls, and
        // m_testConsumed keeps it from starting again after its resume.
        const bool testDue = m_switches.test.armed() && !m_testConsumed && m_hooks.tick &&
                             m_hooks.tick() >= m_switches.test.tick;
        if (!testDue && !pauseRequested(run.settings)) return PauseOutcome::Running;
        if (testDue) {
            m_testConsumed = true;
            m_testRunning = true;
            m_scriptStep = 0;
        }
        enter();
        return PauseOutcome::Paused;
    }

    // A closed window, a confirmed quit and a retry return without calling resume, so m_paused
    // stays set and unsaved edits are left to saveSettingsAtRunEnd.
    if (m_window.windowShouldClose()) return PauseOutcome::WindowClosed;
    if (!m_switches.probe && m_window.isWindowResized()) m_renderer.resize(m_window.screenWidth(), m_window.screenHeight());

    const bool request = pauseRequested(run.settings);
    const auto& slots = m_input.padSlots();
    const bool padBack = (slots[0].pad >= 0 && m_window.isGamepadButtonPressed(slots[0].pad, kPadFaceRight)) ||
                         (run.settings.playerMode != 3 && slots[1].pad >= 0 &&
                          m_window.isGamepadButtonPressed(slots[1].pad, kPadFaceRight));
    // While a binding is awaited or the quit question is open, these buttons do not resume. The
    // state is read before the menu call, so a press that closes the question in this frame does
    // not end the pause as well.
    bool resumeNow = (request || (padBack && m_switches.playMode && m_window.isWindowFocused())) &&
                     m_menuState.bindingAction == kNoAction && !m_menuState.quitConfirmOpen;

    // Without an acknowledgement no menu frame is drawn and m_firstPausedFrame stays set, but a
    // resume request still works through the check at the end.
    if (m_hooks.schedulerAcknowledged && m_hooks.schedulerAcknowledged()) {
        if (m_firstPausedFrame) {
            // Tick and time are taken at the acknowledgement, not in enter, since the game thread
            // may run on for a while after the request. The script's delays and its stationary
            // check count from here.
            m_pauseStartTick = m_hooks.tick ? m_hooks.tick() : 0;
            m_pauseStartTime = now();
            printErrorLine("[ZOR7 PAUSE] paused at tick {}", m_pauseStartTick);
        }
        MqgsPauseInput input;
        buildPauseMenuInput(input, m_window, m_firstPausedFrame, m_menuState.bindingAction != kNoAction, request,
                            m_input.rawButtons(0), m_input.padIndices());
        // The copy is taken before the script's changes, so that what the script chooses in the menu takes effect
        // as a player's choice does.
        const MqgsPauseSettings before = run.settings;
        bool useCapture = false;
        if (m_testRunning) scriptBefore(run, input, useCapture);
        const MqgsPauseAction result =
            m_renderer.presentPauseMenu(run.settings, m_menuState, input, useCapture ? &m_capture : nullptr);
        // The image is saved before the result is looked at, so a frame that ends in quit or retry
        // is still written.
        if (useCapture && m_captureName) saveOverlayCapture(m_captureName);
        if (result == MqgsPauseAction::Quit || result == MqgsPauseAction::PracticeRetry) {
            const bool retry = result == MqgsPauseAction::PracticeRetry;
            printErrorLine("[ZOR7 PAUSE] {}", retry ? "practice retry" : "quit confirmed");
            return retry ? PauseOutcome::Retry : PauseOutcome::Quit;
        }
        if (result == MqgsPauseAction::Resume) resumeNow = true;
        if (m_testRunning && scriptAfter(run, result)) resumeNow = true;
        if (!(run.settings == before)) applyPauseSettings(run.settings, m_hooks.settingsTargets);
        m_firstPausedFrame = false;
    }
    // The resuming call still returns Paused; the next call is the first that can return Running.
    if (resumeNow) resume(run);
    return PauseOutcome::Paused;
}

void PauseControl::resume(RunSettings& run) {
    MqgsPauseSettings& s = run.settings;
    run.activeKeys = s.p1Bindings;
    // A changed index selects the new preset, and an index outside the table, such as -1, falls
    // back to entry 0.
    if (s.resolutionIndex != presetIndexOf(run.preset)) {
        const auto presets = resolutionPresets();
        const size_t index = s.resolutionIndex >= 0 && size_t(s.resolutionIndex) < presets.size()
                                 ? size_t(s.resolutionIndex)
                                 : 0;
        run.preset = &presets[index];
        m_renderer.setRenderScale(run.preset->rasterScale);
        if (m_switches.playMode) {
            // A fullscreen or borderless window keeps its size and title, and just the raster
            // scale changes.
            if (!m_window.isWindowFullscreen() && !m_window.isBorderlessWindowed()) {
                fitWindowToPreset(m_window, *run.preset, false);
                setWindowTitleForPreset(m_window, *run.preset);
                m_renderer.resize(m_window.renderWidth(), m_window.renderHeight());
            }
        } else if (m_switches.testPresentSize) {
            m_window.setWindowSize(run.preset->width, run.preset->height);
            m_renderer.resize(run.preset->width, run.preset->height);
        }
        printErrorLine("[ZOR7 resolution] switched to {}, internal raster scale {}x", run.preset->label,
                       run.preset->rasterScale);
    }
    if (m_testRunning && m_switches.test.resolution >= 0)
        printErrorLine("[ZOR7 PAUSE] active shoot key={}", run.activeKeys[0]);
    // A sight from 0 to 2 selects a cursor and any other value releases it. If the selection
    // fails, p1Sight goes back to the installed sight, which has to happen before the save below
    // so that the file does not record a cursor that could not be installed.
    if ((m_switches.playMode || m_switches.test.armed()) && s.p1Sight != run.installedSight) {
        if (s.p1Sight >= 0 && s.p1Sight <= 2) {
            const std::string_view name = sightName(s.p1Sight);
            if (selectSightCursor(m_window, run.sightCursor, name)) {
                printErrorLine("[ZOR7 SIGHT] cursor {} installed from pause menu", name);
            } else {
                printErrorLine("[ZOR7 SIGHT] could not install cursor {}", name);
                s.p1Sight = run.installedSight;
            }
        } else {
            releaseSightCursor(m_window, run.sightCursor);
        }
        run.installedSight = s.p1Sight;
    }
    // run.saved moves on only after a successful write, so a failed save is tried again at the
    // next resume or at the end of the run.
    if (!(s == run.saved) && saveSettingsFile(run.path, s)) run.saved = s;
    m_renderer.dismissPauseMenu();
    if (m_switches.playMode) {
        // This replaces the arrow that enter set for the menu, and the sight cursor is reapplied
        // after the shape.
        m_window.setCursorShape(HostCursorShape::Crosshair);
        reapplySightCursor(m_window, run.sightCursor);
    }
    if (m_hooks.setAudioPaused) m_hooks.setAudioPaused(false);
    if (m_hooks.setSchedulerPaused) m_hooks.setSchedulerPaused(false);
    m_paused = false;
    m_testRunning = false;
    printErrorLine("[ZOR7 PAUSE] resumed");
}

// ---- The scripted pause runs ----

void PauseControl::scriptBefore(RunSettings& run, MqgsPauseInput& input, bool& useCapture) {
    const PauseTestSwitches& test = m_switches.test;
    MqgsPauseSettings& s = run.settings;
    const auto elapsed = now() - m_pauseStartTime;
    // The name is cleared for each frame, because a non-null name tells scriptAfter that this
    // frame was captured.
    m_captureName = nullptr;
    const auto capture = [&](const char* name) {
        m_capture = MqgsPauseCapture{};
        m_captureName = name;
        useCapture = true;
    };
    if (m_firstPausedFrame) capture("pause-menu.png");
    // Steps 0 and 1 change settings at 350 and 550 ms, -4 to -1 drag the volume fader, 2 and 3 try
    // key bindings, and 4 and 5 press and release the mouse on the click target.
    switch (m_scriptStep) {
        case 0:
            if (elapsed >= 350ms) {
                s.crtPreset = test.crt;
                m_scriptStep = 1;
            }
            break;
        case 1:
            if (elapsed < 550ms) break;
            // The positions come from the preceding capture and must be read now, since the
            // capture call at the end of this case resets m_capture.
            takeClickTarget();
            // This count is the baseline for the audio check at the end of the script, so audio
            // taken before this step does not matter.
            m_scriptAudioFrames = m_hooks.audioFrames ? m_hooks.audioFrames() : 0;
            s.fxaa = false;
            s.anisotropicFiltering = 16;
            s.lightGunBorder = 100;
            s.showFps = true;
            s.musicVolume = 58;
            s.voiceVolume = 72;
            s.effectsVolume = 81;
            // The mixer run goes to the fader drag and passes over the binding test, even when a
            // test resolution is given.
            if (test.mixer) {
                m_scriptStep = -4;
            } else {
                s.masterVolume = 175;
                if (test.resolution >= 0) {
                    s.resolutionIndex = test.resolution;
                    s.p1Sight = 2;
                    // Action 0 is set as waiting for a key, so the menu takes the keys of steps 2
                    // and 3 as its new binding.
                    m_menuState.bindingAction = 0;
                    m_scriptStep = 2;
                } else {
                    m_scriptStep = 4;
                }
            }
            capture("pause-menu-crt-changed.png");
            break;
        case -4:
        case -3:
        case -2:
            // Step -4 presses at the start position, -3 holds the button at the end position, and
            // -2 releases it there.
            input.mouseX = m_scriptStep == -4 ? m_faderStartX : m_faderEndX;
            input.mouseY = m_faderY;
            input.leftButton = m_scriptStep != -2;
            break;
        // Enter is tried first as a key that action 3 should already hold; scriptAfter reports
        // whether the menu names that conflict, then whether G was accepted.
        case 2: input.pressedKey = kKeyEnter; break;
        case 3: input.pressedKey = kKeyG; break;
        case 4:
        case 5:
            if (elapsed >= 950ms) {
                input.mouseX = m_clickX;
                input.mouseY = m_clickY;
                input.leftButton = m_scriptStep == 4;
            }
            break;
        default: break;
    }
    // m_quitCaptured limits this to one capture, as the question can stay open for several frames.
    if (test.quit && m_menuState.quitConfirmOpen && !m_quitCaptured) capture("quit-confirmation.png");
}

bool PauseControl::scriptAfter(RunSettings& run, MqgsPauseAction result) {
    const MqgsPauseSettings& s = run.settings;
    const auto elapsed = now() - m_pauseStartTime;
    switch (m_scriptStep) {
        case -4:
        case -3:
        // One step per frame: -4, -3, -2, then -1, where the resulting volume is printed.
        case -2: ++m_scriptStep; break;
        case -1:
            printErrorLine("[ZOR7 PAUSE] master volume after fader drag={}", s.masterVolume);
            m_scriptStep = 4;
            break;
        case 2:
            printErrorLine("[ZOR7 PAUSE] test duplicate binding rejected={}",
                           m_menuState.conflictAction == kStartAction ? 1 : 0);
            m_scriptStep = 3;
            break;
        case 3:
            printErrorLine("[ZOR7 PAUSE] test shoot binding accepted={}", s.p1Bindings[0] == kKeyG ? 1 : 0);
            m_scriptStep = 4;
            break;
        case 4:
        case 5:
            // Press and release alternate from 950 ms on, so a click that had no effect is
            // repeated.
            if (elapsed >= 950ms) m_scriptStep = m_scriptStep == 4 ? 5 : 4;
            break;
        default: break;
    }
    // The positions the menu published with the frame of step 1 are those of its current layout.
    if (m_captureName && std::string_view(m_captureName) == "pause-menu-crt-changed.png") takeClickTarget();
    // The capture with the question open publishes a new quit position. The target moves there,
    // and step 4 makes the next click begin with a press.
    if (m_captureName && std::string_view(m_captureName) == "quit-confirmation.png") {
        m_quitCaptured = true;
        m_clickX = m_capture.quitX;
        m_clickY = m_capture.quitY;
        m_scriptStep = 4;
    }
    // After 4 seconds the script ends even if no click reached the resume button. Quit and retry
    // do not get here, because step returns first.
    if (result != MqgsPauseAction::Resume && elapsed < 4s) return false;
    const uint64_t tick = m_hooks.tick ? m_hooks.tick() : 0;
    const uint64_t audio = m_hooks.audioFrames ? m_hooks.audioFrames() : 0;
    printErrorLine(
        "[ZOR7 PAUSE] test guest stationary={} audio stationary={} resume button={} tick={} master={} crt={} af={}",
        tick == m_pauseStartTick ? 1 : 0, audio == m_scriptAudioFrames ? 1 : 0,
        result == MqgsPauseAction::Resume ? 1 : 0, tick, s.masterVolume, s.crtPreset, s.anisotropicFiltering);
    return true;
}

// Retry goes before quit, and quit before resume. A negative coordinate means that the capture
// published no position, so the earlier target stays.
void PauseControl::takeClickTarget() {
    const PauseTestSwitches& test = m_switches.test;
    const float x = test.retry ? m_capture.retryX : test.quit ? m_capture.quitX : m_capture.resumeX;
    const float y = test.retry ? m_capture.retryY : test.quit ? m_capture.quitY : m_capture.resumeY;
    if (x >= 0 && y >= 0) {
        m_clickX = x;
        m_clickY = y;
    }
    // volumeY alone decides whether the three fader values are replaced, which keeps them from one
    // and the same layout.
    if (m_capture.volumeY >= 0) {
        m_faderStartX = m_capture.volumeKnobX;
        m_faderEndX = m_capture.volumeSixtyX;
        m_faderY = m_capture.volumeY;
    }
}

void PauseControl::saveOverlayCapture(const char* name) {
    // Empty pixels or a zero size skip the export, and the line below then prints 0.
    const bool saved = !m_capture.pixels.empty() && m_capture.width > 0 && m_capture.height > 0 &&
                       platform::exportImage(m_capture.pixels, m_capture.width, m_capture.height,
                                             (m_switches.captureDir / name).string());
    printErrorLine("[ZOR7 PAUSE] overlay capture {}", saved ? 1 : 0);
}

void saveSettingsAtRunEnd(RunSettings& run, bool retryRequested) {
    // A retry writes the file even when nothing has changed.
    if (!retryRequested && run.settings == run.saved) return;
    if (saveSettingsFile(run.path, run.settings))
        run.saved = run.settings;
    else
        printErrorLine("[ZOR7 PAUSE] could not save menu settings");
}

void exitForPracticeRetry() {
    // _Exit neither flushes the C streams nor runs destructors and exit handlers, so buffered
    // messages would be lost without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(42);
}
