#pragma once
// The runtime's side of the VU1 recompiler: with ORUN_VU1_MQVU set, a VIF1-started VU1 program is offered to the
// mqvu layer on the calling host thread. The bridge starts the layer lazily on each thread that offers a program
// (once: a thread whose start failed is never offered again), keeps the layer's VU1 memories in step with the
// runtime's (two 16 KiB data copies per program, micro code only when it changed; with ORUN_VIF1_SHARE_VU_RAM
// the VIF1 worker instead shares the layer's memories with the runtime), runs the program within a budget and
// hands back the VU1 stop bits. The layer's GS packets reach the GIF path through forwardMqvuGsPacket. When the
// thread ends, its exit hook undoes the sharing and shuts the layer down.

#include <cstdint>
#include <functional>
#include <string>

#include "ext/mqvu/shim/Mqvu.h"

class PS2Memory;
class PS2Runtime;

// The calls the bridge makes into the mqvu layer. mqvuLayerCalls() gives the layer's own; tests hand in a
// scripted stand-in.
struct MqvuLayerCalls {
    std::function<bool(const MqvuConfig&, std::string* error)> init;
    std::function<void(uint32_t top, uint32_t itop)> setTops;
    std::function<void(uint32_t fbrst)> setVuControl;
    std::function<uint32_t(uint32_t start, uint32_t budget)> startVu1;
    std::function<bool()> isVu1Busy;
    std::function<void()> stopVu1;
    std::function<uint32_t()> vu1StatusBits;
    std::function<void(uint32_t offset, const uint8_t* source, uint32_t length)> writeVu1Micro;
    std::function<void(uint32_t address, uint32_t length)> clearVu1Micro;
    std::function<uint8_t*()> vu1DataMem;
    std::function<uint8_t*()> vu1MicroMem;
    std::function<MqvuThreadState&()> threadState;  // the record the exit hook reads
    std::function<void()> threadExit;               // run as a thread that used the layer ends
};

// The mqvu layer itself, with the VU units installed before each initialisation.
MqvuLayerCalls mqvuLayerCalls();

// The bridge's switches, read once.
struct Vu1BridgeOptions {
    bool enabled = false;       // ORUN_VU1_MQVU set
    bool xgkickTiming = false;  // ORUN_VU1_XGKICK_TIMING set
    bool shareVuRam = false;    // ORUN_VIF1_SHARE_VU_RAM set: only on the VIF1 worker thread
    bool play = false;          // ZOR7_PLAY set: over-budget programs are discarded
    static Vu1BridgeOptions fromEnvironment();
};

class Vu1RecompilerBridge {
public:
    static constexpr uint32_t kContinue = 0xFFFF'FFFF;  // the start address of MSCNT
    static constexpr uint32_t kCycleBudget = 0x1'0000;
    static constexpr uint32_t kDiscardLineBudget = 12;

    // onVif1Worker tells whether the calling thread is the VIF1 worker (the one thread that may share memories).
    Vu1RecompilerBridge(Vu1BridgeOptions options, MqvuLayerCalls calls, std::function<bool()> onVif1Worker);
    Vu1RecompilerBridge(const Vu1RecompilerBridge&) = delete;
    Vu1RecompilerBridge& operator=(const Vu1RecompilerBridge&) = delete;

    // fbrst is an FBRST word and vpuStat a VPU status word (the calling context's on the "GameThread", the VIF1
    // worker's snapshot and word on the worker); start kContinue continues the stopped program (MSCNT). True
    // when the layer ran the program (or a pending discard skipped it); false when the caller must run it on
    // the runtime's own VU1 unit.
    bool tryProgram(PS2Memory& memory, uint32_t fbrst, uint32_t* vpuStat, uint32_t start, uint32_t top,
                    uint32_t itop);

    const Vu1BridgeOptions& options() const { return m_options; }

private:
    bool startLayer(PS2Memory& memory);
    void shareMemories(PS2Memory& memory);

    Vu1BridgeOptions m_options;
    MqvuLayerCalls m_calls;
    std::function<bool()> m_onVif1Worker;
};

// The VU1 hooks' and the VIF1 worker's entry: the runtime's bridge on the runtime's memory.
bool tryMqvuVu1Program(PS2Runtime& runtime, uint32_t fbrst, uint32_t* vpuStat, uint32_t start, uint32_t top,
                       uint32_t itop);

// The layer's GS-packet sink; `user` is the PS2Memory whose GIF path takes the packets. Packets shorter than a
// quadword are dropped; the others wait at the VIF1 barrier and go to the GIF packet queue as path 1 (flushed
// at once), or to the GIF sink when there is no queue.
void forwardMqvuGsPacket(void* user, const uint8_t* data, uint32_t size, uint32_t startQword);
