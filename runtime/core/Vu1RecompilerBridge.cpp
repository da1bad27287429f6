/*
 * Runs VU1 programs through the mqvu layer in place of the runtime's own VU1 unit. tryProgram
 * starts the layer on a thread's first offer, brings the layer's micro code and data up to date,
 * starts the program, then hands back the stop bits and, unless the memories are shared, the data.
 * Progress is kept per host thread in t_bridge, so two threads using one bridge do not see each
 * other's start, sharing or discard state. GS packets leave through forwardMqvuGsPacket, a
 * callback given to the layer at its start.
 */
#include "runtime/core/Vu1RecompilerBridge.h"

#include <cstring>

#include <fmt/format.h>

#include "common/EnvOptions.h"
#include "common/ErrorLine.h"
#include "common/LogHistory.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/ee/GifPacketQueue.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/ee/Vif1Worker.h"
#include "vu/VuUnits.h"

namespace {

// 16 KiB, the size of the data memory and of the micro memory alike; the whole-memory copies below
// rely on it.
constexpr uint32_t kVu1MemorySize = 0x4000;
constexpr uint32_t kVpuStatVu1StopBits = (1u << 9) | (1u << 10);  // stopped by a D bit, by a T bit

// What the bridge keeps per host thread.
struct BridgeThreadState {
    bool attempted = false;
    bool ready = false;
    bool discardPending = false;
    // Counted per thread, so kDiscardLineBudget caps the lines of one thread: two threads can
    // print 24 between them.
    uint32_t discardLines = 0;
    PS2Memory* shared = nullptr;  // the runtime whose VU1 memories are the layer's
    // Starts at a value no real change count reaches, so a thread's first program uploads the
    // micro code unless shareMemories has already copied it.
    uint64_t microChanges = UINT64_MAX;
};
thread_local BridgeThreadState t_bridge;

// Runs the layer's exit hook as the thread ends.
struct ThreadExitHook {
    std::function<void()> run;
    ~ThreadExitHook() {
        if (run) run();
    }
};
// Thread-local objects are destroyed in reverse order of construction, so the hook must be first
// touched after the layer's record.
thread_local ThreadExitHook t_exitHook;

}  // namespace

MqvuLayerCalls mqvuLayerCalls() {
    MqvuLayerCalls calls;
    calls.init = [](const MqvuConfig& config, std::string* error) {
        mqvuInstallUnits(vuMqvuUnits());
        return mqvuInit(config, error);
    };
    calls.setTops = &mqvuSetTops;
    calls.setVuControl = &mqvuSetVuControl;
    calls.startVu1 = &mqvuStartVu1;
    calls.isVu1Busy = &mqvuIsVu1Busy;
    calls.stopVu1 = &mqvuStopVu1;
    calls.vu1StatusBits = &mqvuVu1StatusBits;
    calls.writeVu1Micro = &mqvuWriteVu1Micro;
    calls.clearVu1Micro = &mqvuClearVu1Micro;
    calls.vu1DataMem = &mqvuVu1DataMem;
    calls.vu1MicroMem = &mqvuVu1MicroMem;
    calls.threadState = &mqvuThreadState;
    calls.threadExit = &vu1MqvuThreadExit;
    return calls;
}

Vu1BridgeOptions Vu1BridgeOptions::fromEnvironment() {
    Vu1BridgeOptions options;
    options.enabled = readEnvPresence("ORUN_VU1_MQVU");
    options.xgkickTiming = readEnvPresence("ORUN_VU1_XGKICK_TIMING");
    options.shareVuRam = readEnvPresence("ORUN_VIF1_SHARE_VU_RAM");
    options.play = readEnvPresence("ZOR7_PLAY");
    return options;
}

Vu1RecompilerBridge::Vu1RecompilerBridge(Vu1BridgeOptions options, MqvuLayerCalls calls,
                                         std::function<bool()> onVif1Worker)
    : m_options(options), m_calls(std::move(calls)), m_onVif1Worker(std::move(onVif1Worker)) {}

// The first offer on a thread: the layer is initialised for it, the outcome printed and the exit hook
// registered, whatever the outcome.
bool Vu1RecompilerBridge::startLayer(PS2Memory& memory) {
    BridgeThreadState& t = t_bridge;
    t.attempted = true;
    MqvuThreadState& record = m_calls.threadState();  // before the hook, so it outlives the hook

    MqvuConfig config;
    config.vu1Recompiler = true;
    config.vu1ClampMode = 0;
    config.iBitFromMemory = false;
    config.skipUnusedFlags = true;
    config.xgkickTiming = m_options.xgkickTiming;
    config.gsPacketSink = &forwardMqvuGsPacket;
    // The sink gets this pointer back with each packet, so the memory of a thread's first offer
    // has to outlive the programs that thread runs.
    config.gsPacketUser = &memory;
    config.vu0Recompiler = true;
    config.vu0ClampMode = -1;
    config.vu1CacheMegabytes = 0;
    std::string error;
    t.ready = m_calls.init(config, &error);
    record.layerInitialised = t.ready;
    if (t.ready)
        writeRuntimeLogLine(fmt::format("[VU1] microVU enabled (XGKICK timing {})\n",
                                        m_options.xgkickTiming ? "on" : "off"));
    else
        printErrorLine("[VU1] microVU initialization failed: {}", error);
    t_exitHook.run = m_calls.threadExit;
    return t.ready;
}

// From now on both sides use the layer's VU1 memories; the exit hook hands the runtime its own back.
void Vu1RecompilerBridge::shareMemories(PS2Memory& memory) {
    BridgeThreadState& t = t_bridge;
    MqvuThreadState& record = m_calls.threadState();
    uint8_t* layerData = m_calls.vu1DataMem();
    uint8_t* layerMicro = m_calls.vu1MicroMem();
    // Copied while memory still points at the runtime's buffers; after the swap below those
    // buffers are reached through the saved pointers in the record.
    std::memcpy(layerData, memory.vu1Data, kVu1MemorySize);
    std::memcpy(layerMicro, memory.vu1Micro, kVu1MemorySize);
    record.vu1DataPointer = &memory.vu1Data;
    record.vu1MicroPointer = &memory.vu1Micro;
    record.savedVu1Data = memory.vu1Data;
    record.savedVu1Micro = memory.vu1Micro;
    memory.vu1Data = layerData;
    memory.vu1Micro = layerMicro;
    t.shared = &memory;
    // The micro code just copied counts as seen, so the check in tryProgram finds no change for
    // it.
    t.microChanges = memory.vu1MicroChangeCount.load(std::memory_order_acquire);
}

bool Vu1RecompilerBridge::tryProgram(PS2Memory& memory, uint32_t fbrst, uint32_t* vpuStat, uint32_t start,
                                     uint32_t top, uint32_t itop) {
    if (!m_options.enabled) return false;
    BridgeThreadState& t = t_bridge;
    if (!t.attempted) startLayer(memory);
    // Tested before the copies below, which read both memories; false sends the program to the
    // runtime's own unit.
    if (!t.ready || memory.vu1Data == nullptr || memory.vu1Micro == nullptr) return false;

    // A continue is swallowed as if it had run, with vpuStat and the memories left alone; the
    // first other start address ends the discard and runs normally.
    if (t.discardPending) {
        if (start == kContinue) return true;  // the rest of a discarded program
        t.discardPending = false;
    }
    if (m_options.shareVuRam && t.shared == nullptr && m_onVif1Worker && m_onVif1Worker()) shareMemories(memory);
    // Sharing holds for one PS2Memory; a program on another one still goes through the copies.
    const bool shared = t.shared == &memory;

    // Read before the upload, so a change counted during the copy shows up as a difference at the
    // next program.
    const uint64_t changes = memory.vu1MicroChangeCount.load(std::memory_order_acquire);
    if (changes != t.microChanges) {
        // Shared memory already holds the new bytes, so nothing is copied and the layer is only
        // told of the range.
        if (shared)
            m_calls.clearVu1Micro(0, kVu1MemorySize);
        else
            m_calls.writeVu1Micro(0, memory.vu1Micro, kVu1MemorySize);
        t.microChanges = changes;
    }
    if (!shared) std::memcpy(m_calls.vu1DataMem(), memory.vu1Data, kVu1MemorySize);

    m_calls.setTops(top, itop);
    m_calls.setVuControl(fbrst);
    m_calls.startVu1(start, kCycleBudget);
    // Still busy here means the budget of 65536 ran out. Without play the program is left as it
    // stands, and a later kContinue is passed on to the layer.
    if (m_options.play && m_calls.isVu1Busy()) {
        m_calls.stopVu1();
        t.discardPending = true;
        if (t.discardLines < kDiscardLineBudget) {
            ++t.discardLines;
            printErrorLine("[VU1] discarded an over-budget program at {:08x} (TOP={:03x} ITOP={:03x})", start, top,
                           itop);
        }
    }
    if (!shared) std::memcpy(memory.vu1Data, m_calls.vu1DataMem(), kVu1MemorySize);
    // Replaces bits 9 and 10 and keeps the rest: a word of 0x701 with layer status 0x200 becomes
    // 0x101 | 0x200 = 0x301.
    if (vpuStat != nullptr) *vpuStat = (*vpuStat & ~kVpuStatVu1StopBits) | (m_calls.vu1StatusBits() & kVpuStatVu1StopBits);
    return true;
}

bool tryMqvuVu1Program(PS2Runtime& runtime, uint32_t fbrst, uint32_t* vpuStat, uint32_t start, uint32_t top,
                       uint32_t itop) {
    return runtime.vu1Bridge().tryProgram(runtime.memory(), fbrst, vpuStat, start, top, itop);
}

void forwardMqvuGsPacket(void* user, const uint8_t* data, uint32_t size, uint32_t) {
    if (user == nullptr || data == nullptr || size < 16) return;
    PS2Memory& memory = *static_cast<PS2Memory*>(user);
    vif1Barrier(Vif1BarrierKind::GifSubmit);
    if (memory.gifPacketQueue != nullptr) {
        memory.gifPacketQueue->push(1, data, size);
        memory.gifPacketQueue->flush();
    } else if (memory.gifSink) {
        memory.gifSink(data, size);
    }
}
