// The run operation: per-run reset of the EE side, the "GameThread" under the EE scheduler, the frame loop on the
// main thread, the stop sequence, and the test switches of probe runs.
//
// The frame loop's presentation, captures, cabinet input, pause menu, renderer layer, settings and cabinet outputs
// come with their own units; each has its place in the loop below (marked "joins here"), so the order stays.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "common/LogHistory.h"
#include "runtime/core/HostOptions.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/ee/Vif1Worker.h"

namespace {

constexpr uint64_t kInitialGuestSp = 0x1FF'FFF0;
constexpr auto kHeartbeatPeriod = std::chrono::seconds(2);

bool envSet(const char* name) {
    return std::getenv(name) != nullptr;
}

// The decimal value of a variable, 0 when unset or not a number.
uint64_t envTick(const char* name) {
    const char* text = std::getenv(name);
    return text ? std::strtoull(text, nullptr, 10) : 0;
}

// A P1 binding: a whole decimal number from -3 to 348, else the default.
int32_t bindingFromEnv(const char* name, int32_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < -3 || value > 348) return fallback;
    return static_cast<int32_t>(value);
}

struct RunSwitches {
    bool probe = false;
    bool playMode = false;
    bool captureEnabled = false;
    uint64_t stopTick = 0;
    int practiceChapter = 0;
    bool freePlay = false;
    int32_t bindings[6] = {};  // shoot, reload, coin, start, fullscreen, screenshot
    const ResolutionPreset* preset = nullptr;
    uint64_t resolutionCaptureTick = 0;
    const char* screenshotDir = nullptr;
};

int practiceChapter() {
    const char* text = std::getenv("ZOR7_PRACTICE_CHAPTER");
    if (!envSet("ZOR7_PLAY") || !text || std::strlen(text) != 1 || text[0] < '1' || text[0] > '6') return 0;
    return text[0] - '0';
}

RunSwitches readRunSwitches() {
    RunSwitches s;
    s.probe = envSet("ZOR7_HIDDEN_PROBE");
    s.captureEnabled = s.probe && !envSet("ZOR7_NO_CAPTURE");
    s.stopTick = s.probe ? envTick("ZOR7_STOP_TICK") : 0;
    s.playMode = envSet("ZOR7_PLAY") && !s.probe;
    s.practiceChapter = practiceChapter();
    s.freePlay = s.practiceChapter != 0 || envSet("ZOR7_FREE_PLAY");
    constexpr const char* kBindingNames[6] = {"ZOR7_BIND_SHOOT", "ZOR7_BIND_RELOAD",     "ZOR7_BIND_COIN",
                                              "ZOR7_BIND_START", "ZOR7_BIND_FULLSCREEN", "ZOR7_BIND_SCREENSHOT"};
    constexpr int32_t kBindingDefaults[6] = {-1, -2, 53, 257, 300, 301};
    for (int i = 0; i < 6; ++i) s.bindings[i] = bindingFromEnv(kBindingNames[i], kBindingDefaults[i]);
    s.preset = &findResolutionPreset();
    s.resolutionCaptureTick = s.probe ? envTick("ZOR7_RESOLUTION_CAPTURE_TICK") : 0;
    s.screenshotDir = s.playMode ? std::getenv("ZOR7_SCREENSHOT_DIR") : nullptr;
    return s;
}

void setLow64(R5900Gpr& reg, uint64_t value) {
    reg.u64[0] = value;
    reg.u64[1] = 0;
}

}  // namespace

void PS2Runtime::run() {
    // Start-up. The JVS lamp byte, the cabinet-output server and the native-aim flags join here.
    m_stopRequested = false;
    if (m_iopSystem) m_iopSystem->reset();  // the SIF registers and the SDK stream states join here
    installSyscallTable(m_memory.rdram);

    setLow64(m_mainContext.gpr[4], 0);
    setLow64(m_mainContext.gpr[5], 0);
    setLow64(m_mainContext.gpr[29], kInitialGuestSp);
    publishGuestSnapshot(m_mainContext.pc, m_mainContext.gpr[31].u32[0], m_mainContext.gpr[29].u32[0],
                         m_mainContext.gpr[28].u32[0]);
    writeRuntimeLogLine(fmt::format("Starting execution at address 0x{:x}\n", m_mainContext.pc));

    // The frame texture joins here with the frame presentation.
    const RunSwitches switches = readRunSwitches();
    const bool rendererOpen = false;  // the renderer layer joins here
    if (!rendererOpen && switches.preset->rasterScale > 1) {
        std::fputs(fmt::format("[ZOR7 resolution] {} requires Direct3D 11\n", switches.preset->label).c_str(), stderr);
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
    // Raw Input, the sight cursor, the pause tests, the settings file and the threaded CPU GS backend join here.

    std::atomic<bool> gameDone{false};
    std::thread gameThread([this, &gameDone] { gameThreadMain(&gameDone); });
    auto heartbeatDeadline = std::chrono::steady_clock::now() + kHeartbeatPeriod;

    for (;;) {
        if (m_stopRequested || gameDone) break;
        if (switches.probe && std::chrono::steady_clock::now() >= heartbeatDeadline) {
            heartbeatDeadline += kHeartbeatPeriod;
            std::fputs(fmt::format("[ZOR7 hidden] EE pc=0x{:08x} ra=0x{:08x} GS writes={}\n", m_guestSnapshotPc.load(),
                                   m_guestSnapshotRa.load(), m_memory.gsPrivilegedWriteCount.load())
                           .c_str(),
                       stderr);
        }
        // Performance record and periodic captures, then the probe captures, join here.
        const uint64_t tick = m_memory.gsPrivileged[PS2Memory::kGsVblankCount].load(std::memory_order_acquire);
        if (switches.stopTick != 0 && tick >= switches.stopTick) {
            std::fputs(fmt::format("[ZOR7 PROBE] stopped at tick {}\n", tick).c_str(), stderr);
            break;
        }
        // Input-device bookkeeping, the pause menu, fullscreen, screenshots and resizing join here.
        m_windowLayer->beginFrame();
        m_windowLayer->clearFrame();  // the frame texture is drawn here
        // The cabinet input joins here.
        m_windowLayer->endFrame();
        if (m_windowLayer->windowShouldClose()) {
            writeRuntimeLogLine("[run] window close requested, breaking out of loop\n");
            m_stopRequested = true;
            m_scheduler->requestStop();
            break;
        }
    }

    // Stop sequence. Saving the settings and clearing the audio pause join here.
    m_stopRequested = true;
    m_scheduler->requestStop();
    gameThread.join();
    stopVif1Worker();
    m_windowLayer->closeWindow();
    writeRuntimeLogLine("[run] exiting loop\n");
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
        std::cerr << "Error during program execution: " << e.what() << std::endl;
    } catch (...) {
        m_gameThreadFailed = true;
        std::cerr << "Error during program execution: unknown exception" << std::endl;
    }
    gameDone->store(true);
}
