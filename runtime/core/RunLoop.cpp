// The run operation: per-run reset of the EE side, the "GameThread" under the EE scheduler, the frame loop on the
// main thread, the stop sequence, and the test switches of probe runs.
//
// With the renderer layer open (ORUN_MQGS), each frame of the loop shows the renderer's newest presented picture;
// otherwise it is a cleared window. There is no capture, frame input, pause menu or settings file. The comments
// below say, in the loop's order, which of their steps are not taken. The cabinet-output server and the raw light-gun
// mice run when their switches ask for them.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "common/LogHistory.h"
#include "runtime/core/CabinetOutputServer.h"
#include "runtime/core/HostOptions.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/core/RawMouseTracker.h"
#include "runtime/core/Vu1RecompilerBridge.h"
#include "runtime/ee/Vif1Worker.h"
#include "runtime/iop/CabinetOutputByte.h"
#include "runtime/stubs/SdkServices.h"

namespace {

constexpr uint64_t kInitialGuestSp = 0x1FF'FFF0;
constexpr auto kHeartbeatPeriod = std::chrono::seconds(2);

// The switches the run reads once at its start.
struct RunSwitches {
    bool probe = false;     // ZOR7_HIDDEN_PROBE set
    uint64_t stopTick = 0;  // ZOR7_STOP_TICK under probe: the vblank count that ends the run; 0 none
    const ResolutionPreset* preset = nullptr;
    // Raw light-gun mice: ZOR7_RAW_MOUSE in play mode, ZOR7_TEST_RAW_MOUSE under probe.
    bool rawMouseRequested = false;
};

RunSwitches readRunSwitches() {
    RunSwitches s;
    s.probe = readEnvPresence("ZOR7_HIDDEN_PROBE");
    s.stopTick = s.probe ? readEnvCount("ZOR7_STOP_TICK") : 0;
    s.preset = &findResolutionPreset();
    const bool playMode = readEnvPresence("ZOR7_PLAY") && !s.probe;
    s.rawMouseRequested =
        (playMode && readEnvPresence("ZOR7_RAW_MOUSE")) || (s.probe && readEnvPresence("ZOR7_TEST_RAW_MOUSE"));
    return s;
}

void registerRawInput(RawMouseHolder& holder, const ScreenGeometry* window) {
    std::string error;
    const bool ready = createRawMouseTracker(holder, window, error);
    printErrorLine("[ZOR7 INPUT] Raw Input {}", ready ? "ready" : "registration failed");
    if (!ready) printErrorLine("[ZOR7 INPUT] {}", error);
}

void setLow64(R5900Gpr& reg, uint64_t value) {
    reg.u64[0] = value;
    reg.u64[1] = 0;
}

}  // namespace

void PS2Runtime::run() {
    // Start-up. Of the per-run state only the cabinet and the IOP system are reset: the SIF registers and the SDK
    // stream states carry over.
    publishCabinetOutputByte(0);
    {
        std::lock_guard lock(ps2_stubs::sdRemoteStateMutex());
        ps2_stubs::resetSdRemoteState();
    }
    {
        std::lock_guard lock(ps2_stubs::mpegLock());
        ps2_stubs::resetMpegState();
    }
    CabinetOutputServer cabinetOutputs(cabinetOutputsEnabled(processEnvironment("ZOR7_CABINET_OUTPUTS")),
                                       m_gunShotCounters);
    m_stopRequested = false;
    m_nativeAim.clearFlags();
    m_gamePatches.configure(readGamePatchSwitches(processEnvironment, displayAspectRatio(), startupOptions()));
    m_cabinetSync.configure(readCabinetSyncSwitches(processEnvironment, displayAspectRatio(), findResolutionPreset()));
    if (m_iopSystem) m_iopSystem->reset();
    installSyscallTable(m_memory.rdram);

    setLow64(m_mainContext.gpr[4], 0);
    setLow64(m_mainContext.gpr[5], 0);
    setLow64(m_mainContext.gpr[29], kInitialGuestSp);
    publishGuestSnapshot(m_mainContext.pc, m_mainContext.gpr[31].u32[0], m_mainContext.gpr[29].u32[0],
                         m_mainContext.gpr[28].u32[0]);
    writeRuntimeLogLine(fmt::format("Starting execution at address 0x{:x}\n", m_mainContext.pc));

    const RunSwitches switches = readRunSwitches();
    const bool rendererOpen = m_rendererLayer->openFromEnvironment(m_windowLayer->nativeWindow());
    if (!rendererOpen && switches.preset->rasterScale > 1) {
        printErrorLine("[ZOR7 resolution] {} requires Direct3D 11", switches.preset->label);
        if (!switches.probe) {
            while (!m_windowLayer->windowShouldClose()) {
                m_windowLayer->beginFrame();
                m_windowLayer->clearFrame();
                m_windowLayer->drawFrameText("Direct3D 11 could not start.", 24, 24, 20);
                m_windowLayer->drawFrameText("Close the window to change the graphics settings.", 24, 54, 18);
                m_windowLayer->endFrame();
            }
        }
        m_windowLayer->closeWindow();
        return;
    }
    if (rendererOpen) chooseVif1Mode();
    RawMouseHolder rawMouse;
    if (switches.rawMouseRequested) registerRawInput(rawMouse, m_windowLayer->screenGeometry());
    bool windowFocused = m_windowLayer->isWindowFocused();
    // No sight cursor, pause tests or settings file.
    chooseCpuBackendMode();

    RendererPicture rendererPicture;
    std::atomic<bool> gameDone{false};
    std::thread gameThread([this, &gameDone] { gameThreadMain(&gameDone); });
    auto heartbeatDeadline = std::chrono::steady_clock::now() + kHeartbeatPeriod;

    for (;;) {
        if (m_stopRequested || gameDone) break;
        if (switches.probe && std::chrono::steady_clock::now() >= heartbeatDeadline) {
            heartbeatDeadline += kHeartbeatPeriod;
            printErrorLine("[ZOR7 hidden] EE pc=0x{:08x} ra=0x{:08x} GS writes={}", m_guestSnapshotPc.load(),
                           m_guestSnapshotRa.load(), m_memory.gsPrivilegedWriteCount.load());
        }
        // No performance record and no periodic or probe captures are taken.
        const uint64_t tick = m_memory.gsPrivileged[PS2Memory::kGsVblankCount].load(std::memory_order_acquire);
        if (switches.stopTick != 0 && tick >= switches.stopTick) {
            printErrorLine("[ZOR7 PROBE] stopped at tick {}", tick);
            break;
        }
        // Of the input devices only the raw mice are read: their reports since the last frame, and the focus
        // loss that makes them forget positions and buttons. No pause menu, fullscreen toggle, screenshots or
        // resizing.
        if (rawMouse.tracker) {
            pollRawMouse(rawMouse);
            const bool focused = m_windowLayer->isWindowFocused();
            if (windowFocused && !focused) rawMouse.tracker->focusLost();
            windowFocused = focused;
        }
        m_windowLayer->beginFrame();
        m_windowLayer->clearFrame();
        // With the renderer open, its newest presented picture covers the client area.
        if (rendererOpen) {
            const bool changed = m_rendererLayer->takePresentedPicture(rendererPicture);
            if (!rendererPicture.pixels.empty())
                m_windowLayer->drawRendererPicture(rendererPicture.pixels.data(), rendererPicture.width,
                                                   rendererPicture.height, changed);
        }
        // No cabinet input is sampled.
        m_windowLayer->endFrame();
        if (m_windowLayer->windowShouldClose()) {
            writeRuntimeLogLine("[run] window close requested, breaking out of loop\n");
            requestStop();
            break;
        }
    }

    // Stop sequence; there are no settings to save. A pause does not outlive the loop.
    requestStop();
    setAudioPaused(false);
    gameThread.join();
    stopVif1Worker();
    m_rendererLayer->close();
    m_windowLayer->closeWindow();
    writeRuntimeLogLine("[run] exiting loop\n");
    destroyRawMouseTracker(rawMouse);
    // cabinetOutputs goes last: its worker turns lit outputs off and says goodbye to its clients.
}

void PS2Runtime::chooseVif1Mode() {
    stopVif1Worker();
    const bool threadRequested = readEnvLeadingOne("ORUN_VIF1_THREAD");
    const bool hostVu1 = readEnvPresence("ORUN_VU1_MQVU");
    const bool statistics = readEnvSwitch("ORUN_VIF1_STATS");

    Vif1RuntimeHooks hooks;
    hooks.postCompletionEvent = [this] {
        postSchedulerEvent({EeSchedulerEvent::Type::TaggedWake, static_cast<int32_t>(kMailboxTagVif1), 0});
    };
    hooks.runRecompiledVu1 = [this](uint32_t fbrst, uint32_t* vpuStat, uint32_t start, uint32_t top, uint32_t itop) {
        return tryMqvuVu1Program(*this, fbrst, vpuStat, start, top, itop);
    };
    hooks.runVu1 = [this](uint32_t fbrst, uint32_t* vpuStat, std::optional<uint32_t> start, uint32_t top,
                          uint32_t itop) { runVu1Program(start, top, itop, fbrst, *vpuStat); };
    setVif1WorkerMode(threadRequested && hostVu1, statistics, std::move(hooks));
    printErrorLine("{}", vif1ModeLine(threadRequested, hostVu1));
}

void PS2Runtime::chooseCpuBackendMode() {
    const char* async = processEnvironment("ORUN_GS_ASYNC");
    if (async != nullptr && async[0] == '0') return;  // the synchronous backend bound at initialisation stays
    auto backend = std::make_unique<GSCpuBackend>();
    backend->SetThreaded(true);
    // Its GS thread updates the display whenever the vblank count moves on from the one it starts with.
    backend->SetDisplaySource(m_memory.gsPrivileged.data(),
                              m_memory.gsPrivileged[PS2Memory::kGsVblankCount].load(std::memory_order_acquire));
    std::unique_ptr<GSRasterBackend> holder = std::move(backend);
    m_gsFrontEnd.attachCpuBackend(holder);
}

void PS2Runtime::gameThreadMain(std::atomic<bool>* gameDone) {
    try {
        setCurrentThreadName("GameThread");
        m_scheduler->start(m_memory.rdram, m_mainContext);
        m_scheduler->run();
        writeRuntimeLogLine(fmt::format("Game thread returned. PC=0x{:x} RA=0x{:x}\n", m_guestSnapshotPc.load(),
                                        m_mainContext.gpr[31].u32[0]));
    } catch (const std::exception& e) {
        m_gameThreadFailed = true;
        printErrorLine("Error during program execution: {}", e.what());
    } catch (...) {
        m_gameThreadFailed = true;
        printErrorLine("Error during program execution: unknown exception");
    }
    gameDone->store(true);
}
