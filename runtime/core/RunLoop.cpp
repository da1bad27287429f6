// The run operation: per-run reset of the EE side, the "GameThread" under the EE scheduler, the frame loop on the
// main thread, the stop sequence, and the test switches of probe runs.
//
// The frame loop shows the CPU GS backend's latched frame through the window's frame texture, or, with the
// renderer layer open (ORUN_MQGS), the renderer's newest presented picture over the client area; the layer draws
// no window of its own here, so the loop also presents while the renderer is open, and the window's end of frame
// polls the input and paces the loop at 60 frames a second in both modes. Each frame it turns the cabinet's
// devices into both players' JVS inputs, runs the pause menu, takes screenshots and probe captures and writes the
// performance report and the periodic guest-frame captures.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "common/LogHistory.h"
#include "common/StopSignals.h"
#include "runtime/core/CabinetOutputServer.h"
#include "runtime/core/FrameInput.h"
#include "runtime/core/FramePresentation.h"
#include "runtime/core/HostOptions.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/core/PauseControl.h"
#include "runtime/core/PauseSettings.h"
#include "runtime/core/PerfAndCaptures.h"
#include "runtime/core/RawMouseTracker.h"
#include "runtime/core/Vu1RecompilerBridge.h"
#include "runtime/ee/Vif1Worker.h"
#include "runtime/iop/AudioOutputStream.h"
#include "runtime/iop/CabinetOutputByte.h"
#include "runtime/kernel/SifCalls.h"
#include "runtime/stubs/SdkServices.h"

namespace {

// The guest's first stack pointer, 16 bytes below the 32 MiB mark and 16-byte aligned.
constexpr uint64_t kInitialGuestSp = 0x1FF'FFF0;
constexpr auto kHeartbeatPeriod = std::chrono::seconds(2);
constexpr int kFrameTextureWidth = 640, kFrameTextureHeight = 512;
// The frame size assumed at the start of each loop pass. It is less high than the texture, so
// drawing has to name the part in use.
constexpr int kDefaultFrameWidth = 640, kDefaultFrameHeight = 448;

// The switches the run reads once at its start.
struct RunSwitches {
    bool probe = false;      // ZOR7_HIDDEN_PROBE set
    bool playMode = false;   // ZOR7_PLAY set, not probe
    bool captureEnabled = false;
    uint64_t stopTick = 0;  // ZOR7_STOP_TICK under probe: the vblank count that ends the run; 0 none
    // 0 means no practice chapter; any other value also turns free play on.
    int practiceChapter = 0;
    bool freePlay = false;
    std::array<int32_t, 6> p1Bindings{};
    const ResolutionPreset* preset = nullptr;
    uint64_t resolutionCaptureTick = 0;
    const char* screenshotDir = nullptr;
    bool testPresentSize = false;
    bool testSight = false;
    bool testHangStop = false;  // ZOR7_TEST_HANG_STOP under probe: the stop sequence never ends (signal tests)
    // Raw light-gun mice: ZOR7_RAW_MOUSE in play mode, ZOR7_TEST_RAW_MOUSE under probe.
    bool rawMouseRequested = false;
};

// The probe switch is read first because the others depend on it. Probe wins over play: with both
// set, playMode is false, and so are the features tied to it, such as the screenshot folder. The
// test switches, the stop tick and the captures in turn count only under probe.
RunSwitches readRunSwitches() {
    RunSwitches s;
    s.probe = readEnvPresence("ZOR7_HIDDEN_PROBE");
    s.captureEnabled = s.probe && !readEnvPresence("ZOR7_NO_CAPTURE");
    s.stopTick = s.probe ? readEnvCount("ZOR7_STOP_TICK") : 0;
    s.playMode = readEnvPresence("ZOR7_PLAY") && !s.probe;
    s.practiceChapter = practiceChapterFrom(processEnvironment);
    s.freePlay = s.practiceChapter != 0 || readEnvPresence("ZOR7_FREE_PLAY");
    s.p1Bindings = readPlayerOneBindings();
    s.preset = &findResolutionPreset();
    s.resolutionCaptureTick = s.probe ? readEnvCount("ZOR7_RESOLUTION_CAPTURE_TICK") : 0;
    s.screenshotDir = s.playMode ? readEnvPath("ZOR7_SCREENSHOT_DIR") : nullptr;
    s.testPresentSize = s.probe && readEnvPresence("ZOR7_TEST_PRESENT_SIZE");
    s.testSight = s.probe && readEnvPresence("ZOR7_TEST_SIGHT");
    s.testHangStop = s.probe && readEnvPresence("ZOR7_TEST_HANG_STOP");
    s.rawMouseRequested =
        (s.playMode && readEnvPresence("ZOR7_RAW_MOUSE")) || (s.probe && readEnvPresence("ZOR7_TEST_RAW_MOUSE"));
    return s;
}

// Called at the start of a run and again through the frame input's bookkeeping, so it reports each
// attempt by itself. The reason is printed only on failure, when the holder stays as it was.
bool registerRawInput(RawMouseHolder& holder, const ScreenGeometry* window) {
    std::string error;
    const bool ready = createRawMouseTracker(holder, window, error);
    printErrorLine("[ZOR7 INPUT] Raw Input {}", ready ? "ready" : "registration failed");
    if (!ready) printErrorLine("[ZOR7 INPUT] {}", error);
    return ready;
}

// Registers are 128 bits wide; clearing the upper half keeps a value from an earlier run out of
// it.
void setLow64(R5900Gpr& reg, uint64_t value) {
    reg.u64[0] = value;
    reg.u64[1] = 0;
}

// The frames and counters of this runtime for the performance report and the captures.
class RuntimeFrameSource final : public GuestFrameSource {
public:
    RuntimeFrameSource(PS2Memory& memory, GsFrontEnd& frontEnd, RendererLayer& renderer)
        : m_memory(memory), m_frontEnd(frontEnd), m_renderer(renderer) {}
    uint64_t vblankCount() const override {
        return m_memory.gsPrivileged[PS2Memory::kGsVblankCount].load(std::memory_order_acquire);
    }
    void latchDisplayFrame() override { m_frontEnd.latchDisplayFrame(); }
    // The result comes from inside the callback: an invalid or empty frame leaves present false,
    // and read is then not called at all.
    bool readLatchedFrame(const std::function<void(const Latched&)>& read) override {
        bool present = false;
        m_frontEnd.readLatchedFrame([&](const GsDisplayFrame& frame) {
            if (!frame.valid || frame.pixels.empty()) return;
            present = true;
            read({frame.pixels, frame.width, frame.height, frame.sourceWord0, frame.sourceWord1});
        });
        return present;
    }
    bool readRendererFrame(std::vector<uint8_t>& pixels, int32_t& width, int32_t& height) override {
        // A requested size of 0 x 0 asks for the output at its own size.
        return m_renderer.readback(pixels, width, height, 0, 0);
    }
    uint64_t swapCount() const override { return ps2_stubs::gsSwapCount(); }
    uint64_t completedFrames() const override { return m_renderer.completedFrames(); }
    uint64_t audioFramesPushed() const override { return pushedAudioFrames(); }
    // There may be no stream yet, which counts as 0 here and in the two counters below. Relaxed
    // loads are enough because the numbers are only statistics and guard no other data.
    uint64_t audioUnderruns() const override {
        const AudioOutputStream* stream = currentAudioOutputStream();
        return stream ? stream->underruns.load(std::memory_order_relaxed) : 0;
    }
    uint64_t audioDroppedFrames() const override {
        const AudioOutputStream* stream = currentAudioOutputStream();
        return stream ? stream->dropped.load(std::memory_order_relaxed) : 0;
    }
    uint64_t audioPaddedFrames() const override {
        const AudioOutputStream* stream = currentAudioOutputStream();
        return stream ? stream->padded.load(std::memory_order_relaxed) : 0;
    }

private:
    PS2Memory& m_memory;
    GsFrontEnd& m_frontEnd;
    RendererLayer& m_renderer;
};

}  // namespace

// Runs one session from reset to shutdown. Everything the game thread uses is reset and configured
// before that thread starts, and from then on the loop is left only by break, so the stop sequence
// below it always gets its turn. The one early return comes before the thread exists and so has
// nothing to join.
void PS2Runtime::run() {
    // Start-up.
    publishCabinetOutputByte(0);
    CabinetOutputServer cabinetOutputs(cabinetOutputsEnabled(processEnvironment("ZOR7_CABINET_OUTPUTS")),
                                       m_gunShotCounters);
    m_stopRequested = false;
    m_nativeAim.clearFlags();
    m_gamePatches.configure(readGamePatchSwitches(processEnvironment, displayAspectRatio(), startupOptions()));
    m_cabinetSync.configure(readCabinetSyncSwitches(processEnvironment, displayAspectRatio(), findResolutionPreset()));
    ps2_stubs::resetSifRegisters();
    if (m_iopSystem) m_iopSystem->reset();
    {
        // Each of these resets takes the lock that guards its state, in a block of its own so that
        // the two locks are never held together.
        std::lock_guard lock(ps2_stubs::sdRemoteStateMutex());
        ps2_stubs::resetSdRemoteState();
    }
    {
        std::lock_guard lock(ps2_stubs::mpegLock());
        ps2_stubs::resetMpegState();
    }
    installSyscallTable(m_memory.rdram);

    // By the MIPS convention registers 4 and 5 carry the first two arguments, here both 0, and 29
    // is the stack pointer. The snapshot below publishes 31 and 28, the return address and the
    // global pointer.
    setLow64(m_mainContext.gpr[4], 0);
    setLow64(m_mainContext.gpr[5], 0);
    setLow64(m_mainContext.gpr[29], kInitialGuestSp);
    publishGuestSnapshot(m_mainContext.pc, m_mainContext.gpr[31].u32[0], m_mainContext.gpr[29].u32[0],
                         m_mainContext.gpr[28].u32[0]);
    writeRuntimeLogLine(fmt::format("Starting execution at address 0x{:x}\n", m_mainContext.pc));

    HostWindowLayer& window = *m_windowLayer;
    window.loadFrameTexture(kFrameTextureWidth, kFrameTextureHeight);
    const RunSwitches switches = readRunSwitches();
    const bool rendererOpen = m_rendererLayer->openFromEnvironment(window.nativeWindow());
    // Only the renderer can draw above scale 1; at scale 1 a failed open is no error and the CPU
    // backend's frames are shown. A probe run ends at once, while other runs show the message
    // until the window is closed or a stop signal comes.
    if (!rendererOpen && switches.preset->rasterScale > 1) {
        printErrorLine("[ZOR7 resolution] {} requires Direct3D 11", switches.preset->label);
        if (!switches.probe) {
            while (!window.windowShouldClose() && StopSignals::received() == 0) {
                window.beginFrame();
                window.clearFrame();
                window.drawFrameText("Direct3D 11 could not start.", 24, 24, 20);
                window.drawFrameText("Close the window to change the graphics settings.", 24, 54, 18);
                window.endFrame();
            }
        }
        window.unloadFrameTexture();
        window.closeWindow();
        return;
    }
    if (rendererOpen) {
        // The VIF1 mode is settled before the game thread starts, so no guest work runs under a
        // half-chosen mode.
        chooseVif1Mode();
        if (switches.playMode) {
            window.setExitKey(0);
            window.setCursorShape(HostCursorShape::Crosshair);
        }
    }
    RawMouseHolder rawMouse;
    // Kept as a callable because the frame input's bookkeeping gets it each pass and can register
    // the mice later, on the same window.
    const auto registerRaw = [&window](RawMouseHolder& holder) {
        return registerRawInput(holder, window.screenGeometry());
    };
    bool rawRegistrationFailed = false;
    if (switches.rawMouseRequested) rawRegistrationFailed = !registerRaw(rawMouse);

    RunSettings run;
    run.preset = switches.preset;
    if (const char* sight = processEnvironment("ZOR7_SIGHT"); sight && (switches.playMode || switches.testSight)) {
        if (selectSightCursor(window, run.sightCursor, sight))
            printErrorLine("[ZOR7 SIGHT] cursor {} installed", sight);
    }
    const PauseTestSwitches pauseTest = readPauseTestSwitches(switches.probe, crtPresetIndex());
    // Outside play mode and armed pause tests the variable is not read, so run.path keeps its
    // default.
    if (switches.playMode || pauseTest.armed()) {
        if (const char* path = readEnvPath("ZOR7_PAUSE_SETTINGS")) run.path = path;
    }
    run.settings = loadSettingsFromEnvironment(switches.p1Bindings);
    // The active keys and the saved settings start as copies of what was loaded. The loop reads
    // the window and screenshot bindings from activeKeys, not from the settings the pause menu
    // edits.
    run.activeKeys = run.settings.p1Bindings;
    run.saved = run.settings;
    run.installedSight = run.settings.p1Sight;
    if (rendererOpen && (switches.playMode || pauseTest.armed())) m_rendererLayer->setShowFps(run.settings.showFps);
    chooseCpuBackendMode();

    FrameInputSwitches inputSwitches;
    inputSwitches.playMode = switches.playMode;
    inputSwitches.rawMouseRequested = switches.rawMouseRequested;
    inputSwitches.freePlay = switches.freePlay;
    inputSwitches.practiceChapter = switches.practiceChapter != 0;
    inputSwitches.rendererOpen = rendererOpen;
    FrameInput frameInput(
        window, m_rendererLayer.get(), inputSwitches,
        // In the automated play the vblank step's scripted inputs are the only ones: the window's idle inputs
        // would overwrite them before the game polls.
        [this](const orun::iop::JvsPlayerInput (&players)[2], int32_t coins) {
            if (m_iopSystem && !m_cabinetSync.drivesJvsInputs()) m_iopSystem->setJvsInputs(players, coins);
        },
        [this](const GunAimRecord& record, int player) { return mergeNativeAim(record, player); });
    // The flag holds failure but the call takes success, hence the negation. It is made only when
    // raw mice were requested, so an untouched flag is never reported as a success.
    if (switches.rawMouseRequested) frameInput.noteRawRegistration(!rawRegistrationFailed);

    const char* captureDir = readEnvPath("ZOR7_CAPTURE_DIR");
    PauseSwitches pauseSwitches;
    pauseSwitches.playMode = switches.playMode;
    pauseSwitches.probe = switches.probe;
    pauseSwitches.testPresentSize = switches.testPresentSize;
    pauseSwitches.practiceChapter = static_cast<uint32_t>(switches.practiceChapter);
    pauseSwitches.test = pauseTest;
    pauseSwitches.captureDir = captureDir ? captureDir : ".";
    PauseHooks pauseHooks;
    // Pausing takes two steps: this hook only asks, and the next one tells whether the scheduler
    // is waiting. The scheduler runs on the game thread, so the request alone does not mean it has
    // stopped.
    pauseHooks.setSchedulerPaused = [this](bool paused) { m_scheduler->setPaused(paused); };
    pauseHooks.schedulerAcknowledged = [this] { return m_scheduler->pauseWaiting(); };
    pauseHooks.setAudioPaused = [this](bool paused) { setAudioPaused(paused); };
    pauseHooks.tick = [this] { return m_memory.gsPrivileged[PS2Memory::kGsVblankCount].load(std::memory_order_acquire); };
    pauseHooks.audioFrames = [] { return pushedAudioFrames(); };
    pauseHooks.settingsTargets.renderer = m_rendererLayer.get();
    // Record 0 takes the music offset and record 1 the voice offset; swapping them would swap the
    // two volume settings.
    pauseHooks.settingsTargets.mixOffsets = [this](int32_t music, int32_t voice) {
        m_gamePatches.mixRecords()[0].offset = music;
        m_gamePatches.mixRecords()[1].offset = voice;
    };
    PauseControl pause(window, *m_rendererLayer, frameInput, pauseSwitches, pauseHooks);
    ProbeCaptures probeCaptures(switches.resolutionCaptureTick, switches.testSight, pauseSwitches.captureDir);
    CaptureState captureState;
    RuntimeFrameSource frameSource(m_memory, m_gsFrontEnd, *m_rendererLayer);
    const auto uploadFrame = [&window](std::span<const uint8_t> rgba) { window.updateFrameTexture(rgba); };

    // The game thread sets this local through a pointer, so run() must not return before the join.
    // A std::thread destroyed while still joinable would also end the process.
    std::atomic<bool> gameDone{false};
    std::thread gameThread([this, &gameDone] { gameThreadMain(&gameDone); });

    // Both crosshairs start hidden. The sight test then shows Player 1's at 0.5, 0.5, the middle
    // of the output.
    m_rendererLayer->setCrosshair(0, -1, 0, 0, 100, 100);
    m_rendererLayer->setCrosshair(1, -1, 0, 0, 100, 100);
    if (rendererOpen && switches.testSight)
        m_rendererLayer->setCrosshair(0, run.settings.p1Sight, 0.5f, 0.5f, run.settings.p1SightSize,
                                      run.settings.p1SightThickness);
    auto heartbeatDeadline = std::chrono::steady_clock::now() + kHeartbeatPeriod;

    // Kept across passes: its sequence marks the last picture taken, and its pixels are drawn
    // again when the renderer has nothing newer.
    RendererPicture rendererPicture;
    const auto drawRendererPicture = [&] {
        // The window is told whether the pixels changed since the last draw. Before the first
        // picture arrives the vector is empty and nothing is drawn.
        const bool changed = m_rendererLayer->takePresentedPicture(rendererPicture);
        if (!rendererPicture.pixels.empty())
            window.drawRendererPicture(rendererPicture.pixels.data(), rendererPicture.width, rendererPicture.height,
                                       changed);
    };
    const auto seconds = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    bool retryRequested = false;

    for (;;) {
        // Covers a stop requested elsewhere and a game thread that ended by itself. The second
        // case has not asked for a stop yet; the call after the loop does.
        if (m_stopRequested || gameDone) break;
        if (const int signal = StopSignals::received()) {
            writeRuntimeLogLine(fmt::format("[run] {} received, breaking out of loop\n", StopSignals::name(signal)));
            requestStop();
            break;
        }
        if (switches.probe && std::chrono::steady_clock::now() >= heartbeatDeadline) {
            // Advances by whole periods rather than from now, which keeps the rhythm. A pass that
            // comes 5 seconds after the deadline is followed by catching up: three lines in three
            // passes in a row.
            heartbeatDeadline += kHeartbeatPeriod;
            printErrorLine("[ZOR7 hidden] EE pc=0x{:08x} ra=0x{:08x} GS writes={}", m_guestSnapshotPc.load(),
                           m_guestSnapshotRa.load(), m_memory.gsPrivilegedWriteCount.load());
        }
        int frameWidth = kDefaultFrameWidth, frameHeight = kDefaultFrameHeight;
        recordPerfAndCaptures(captureState, frameSource, uploadFrame, frameWidth, frameHeight,
                              switches.captureEnabled, rendererOpen);
        // One tick value serves the probe captures, the stop test and the input sampling of this
        // pass, though the count may move on meanwhile.
        const uint64_t tick = frameSource.vblankCount();
        // Runs before the stop test, so the pass that reaches the stop tick still gets its capture
        // step.
        probeCaptures.step(*m_rendererLayer, rendererOpen, tick, *run.preset, crtPresetIndex());
        // Compares with >= because the vblank count does not advance in step with this loop and
        // can jump past the exact value.
        if (switches.stopTick != 0 && tick >= switches.stopTick) {
            printErrorLine("[ZOR7 PROBE] stopped at tick {}", tick);
            break;
        }
        // Stands before the pause step, so it also runs in the passes the pause menu cuts short.
        frameInput.bookkeeping(rawMouse, run.settings, registerRaw);

        if (rendererOpen && (switches.playMode || pauseTest.armed())) {
            const PauseOutcome outcome = pause.step(run);
            // Remembered past the break, because the settings are saved differently informed by it
            // and the retry itself waits for the end of the stop sequence.
            if (outcome == PauseOutcome::Retry) retryRequested = true;
            if (outcome == PauseOutcome::Retry || outcome == PauseOutcome::Quit ||
                outcome == PauseOutcome::WindowClosed)
                break;
            if (outcome == PauseOutcome::Paused) {
                // The menu is drawn into the renderer's pictures; the window's end of frame waits 1/60 s.
                window.beginFrame();
                window.clearFrame();
                drawRendererPicture();
                window.endFrame();
                // Skips the hot keys, the resize and the input sampling, so the game gets no new
                // inputs from here while paused. A close request during the menu arrives as the
                // WindowClosed outcome instead of the check at the end of the pass.
                continue;
            }
        }
        // Without the focus, presses meant for another program must not toggle the window or take
        // a screenshot.
        const bool focused = window.isWindowFocused();
        if (rendererOpen && switches.playMode && focused && frameInput.bindingPressed(run.activeKeys[4], rawMouse))
            window.toggleBorderlessWindowed();
        if (rendererOpen && switches.playMode && switches.screenshotDir && focused &&
            frameInput.bindingPressed(run.activeKeys[5], rawMouse))
            takeScreenshot(*m_rendererLayer, switches.screenshotDir, *run.preset, crtPresetIndex());
        // Probe runs leave the renderer's size alone even if the window changes.
        if (rendererOpen && !switches.probe && window.isWindowResized())
            m_rendererLayer->resize(window.screenWidth(), window.screenHeight());

        PictureLayoutInput layout;
        layout.frameWidth = frameWidth;
        layout.frameHeight = frameHeight;
        layout.screenWidth = window.screenWidth();
        layout.screenHeight = window.screenHeight();
        layout.renderWidth = window.renderWidth();
        layout.renderHeight = window.renderHeight();
        layout.aspectFromDisplay = switches.playMode || rendererOpen;
        layout.displayAspect = displayAspectRatio();
        layout.rendererOpen = rendererOpen;
        layout.lightGunBorder = lightGunBorder();
        // Computed even when the renderer draws over the client area, because the input sampling
        // needs the same rectangle to relate the pointer to the picture.
        const HostRect picture = pictureRect(layout);
        window.beginFrame();
        window.clearFrame();
        if (rendererOpen)
            drawRendererPicture();
        else
            window.drawFrameTexture(float(frameWidth), float(frameHeight), picture);

        // The window polls its input in endFrame, so this reads what the previous pass polled.
        frameInput.sample(rawMouse, run.settings, run.activeKeys, picture, tick, practiceStartPulse(), seconds());
        // Drawn after the frame texture so that it lies on top, and before endFrame, which closes
        // the drawing of this pass.
        if (!rendererOpen) frameInput.drawPointerMark();
        window.endFrame();
        // Checked after endFrame, so the close request polled there takes effect without another
        // pass.
        if (window.windowShouldClose()) {
            writeRuntimeLogLine("[run] window close requested, breaking out of loop\n");
            requestStop();
            break;
        }
    }

    // Stop sequence. A pause does not outlive the loop.
    requestStop();
    if (switches.testHangStop) {
        printErrorLine("[ZOR7 PROBE] the stop sequence hangs (ZOR7_TEST_HANG_STOP)");
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Saved before the join, so the settings do not have to wait for the game thread to finish.
    saveSettingsAtRunEnd(run, retryRequested);
    // Leaving through the pause menu can reach this point with the audio still paused.
    setAudioPaused(false);
    // The order matters: the game thread can hand work to the VIF1 worker and packets to the
    // renderer until it is joined, so those two stop after it.
    gameThread.join();
    stopVif1Worker();
    // The renderer was opened on the window's native handles and therefore closes before the
    // window does.
    m_rendererLayer->close();
    window.unloadFrameTexture();
    releaseSightCursor(window, run.sightCursor);
    window.closeWindow();
    writeRuntimeLogLine("[run] exiting loop\n");
    // Acted on only now, with the settings saved, the game thread joined and the renderer and
    // window closed.
    if (retryRequested) exitForPracticeRetry();
    destroyRawMouseTracker(rawMouse);
    // cabinetOutputs goes last: its worker turns lit outputs off and says goodbye to its clients.
}

// Stops any running worker first, then installs the hooks and the mode for this run. The hooks
// capture this runtime, so the worker must be stopped before the runtime goes away; the stop
// sequence does that.
void PS2Runtime::chooseVif1Mode() {
    stopVif1Worker();
    const bool threadRequested = readEnvLeadingOne("ORUN_VIF1_THREAD");
    const bool hostVu1 = readEnvPresence("ORUN_VU1_MQVU");
    const bool statistics = readEnvSwitch("ORUN_VIF1_STATS");

    Vif1RuntimeHooks hooks;
    // Completion is posted as a tagged event to the scheduler, which lets the worker report from
    // its own thread without touching guest threads itself.
    hooks.postCompletionEvent = [this] {
        postSchedulerEvent({EeSchedulerEvent::Type::TaggedWake, static_cast<int32_t>(kMailboxTagVif1), 0});
    };
    hooks.runRecompiledVu1 = [this](uint32_t fbrst, uint32_t* vpuStat, uint32_t start, uint32_t top, uint32_t itop) {
        return tryMqvuVu1Program(*this, fbrst, vpuStat, start, top, itop);
    };
    // Takes the same values as the hook above but in another order, and start may be absent.
    // vpuStat is dereferenced here, so it must not be null.
    hooks.runVu1 = [this](uint32_t fbrst, uint32_t* vpuStat, std::optional<uint32_t> start, uint32_t top,
                          uint32_t itop) { runVu1Program(start, top, itop, fbrst, *vpuStat); };
    // The worker thread needs both switches: with ORUN_VIF1_THREAD but not ORUN_VU1_MQVU it stays
    // off. The printed line gets both values, so the log can show a request that was not met.
    setVif1WorkerMode(threadRequested && hostVu1, statistics, std::move(hooks));
    printErrorLine("{}", vif1ModeLine(threadRequested, hostVu1));
}

void PS2Runtime::chooseCpuBackendMode() {
    const char* async = processEnvironment("ORUN_GS_ASYNC");
    // Only a value starting with '0' keeps the synchronous backend; unset, empty or "1" all choose
    // the threaded one.
    if (async != nullptr && async[0] == '0') return;  // the synchronous backend bound at initialisation stays
    auto backend = std::make_unique<GSCpuBackend>();
    // Threading and the display source are set up before the backend is attached, so the front end
    // never sees it half configured.
    backend->SetThreaded(true);
    // Its GS thread updates the display whenever the vblank count moves on from the one it starts with.
    backend->SetDisplaySource(m_memory.gsPrivileged.data(),
                              m_memory.gsPrivileged[PS2Memory::kGsVblankCount].load(std::memory_order_acquire));
    // attachCpuBackend is given a named holder of the base type. Whatever that holder owns after
    // the call is destroyed when this method returns.
    std::unique_ptr<GSRasterBackend> holder = std::move(backend);
    m_gsFrontEnd.attachCpuBackend(holder);
}

// Body of the game thread. It starts the scheduler on the context prepared by run() and stays in
// its run call until the guest ends or a stop takes effect.
void PS2Runtime::gameThreadMain(std::atomic<bool>* gameDone) {
    try {
        setCurrentThreadName("GameThread");
        m_scheduler->start(m_memory.rdram, m_mainContext);
        m_scheduler->run();
        writeRuntimeLogLine(fmt::format("Game thread returned. PC=0x{:x} RA=0x{:x}\n", m_guestSnapshotPc.load(),
                                        m_mainContext.gpr[31].u32[0]));
    } catch (const std::exception& e) {
        // An exception leaving a thread function would terminate the process, so both handlers
        // turn it into a flag and a log line.
        m_gameThreadFailed = true;
        printErrorLine("Error during program execution: {}", e.what());
    } catch (...) {
        m_gameThreadFailed = true;
        printErrorLine("Error during program execution: unknown exception");
    }
    // Reached after a normal return and after either handler, so the frame loop always learns that
    // the thread is done. It comes last because the loop may begin the stop sequence as soon as it
    // is set.
    gameDone->store(true);
}
