#pragma once
// The EE side as the IOP emulator sees it, over the SIF view of the runtime. Owned by PS2Runtime and
// destroyed before its other members.

#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/abi/R5900Context.h"
#include "runtime/iop/IopHost.h"

namespace ps2_syscalls {
class SifRuntime;
}

class PS2IopHostAdapter final : public orun::iop::IopHost {
public:
    explicit PS2IopHostAdapter(ps2_syscalls::SifRuntime& runtime) : m_runtime(runtime) {}

    // HostPaths fields by kind (see orun::iop::HostDirectoryKind).
    std::filesystem::path hostDirectory(int kind) const override;
    bool hasRecompiledFunction(uint32_t pc) const override;

    // The EE caller on whose behalf the IOP side works for the length of one call: the binding's
    // holder keeps the binding mutex and restores the previous caller when it goes.
    class EeCallerBinding {
    public:
        EeCallerBinding(EeCallerBinding&&) = delete;
        ~EeCallerBinding();

    private:
        friend class PS2IopHostAdapter;
        EeCallerBinding(PS2IopHostAdapter& adapter, R5900Context* ctx, uint8_t* rdram);
        PS2IopHostAdapter& m_adapter;
        std::unique_lock<std::recursive_mutex> m_hold;
        R5900Context* m_previousCaller;
        uint8_t* m_previousRdram;
        uint64_t m_previousSerial;
    };
    [[nodiscard]] EeCallerBinding bindEeCaller(R5900Context* ctx, uint8_t* rdram) { return {*this, ctx, rdram}; }

    R5900Context* eeCaller() const { return m_caller; }
    uint8_t* eeCallerRdram() const { return m_callerRdram; }
    uint64_t eeCallSerial() const { return m_callSerial; }

    // EE scratch buffers near the top of RDRAM, handed out in rotation: kind 1 from 1024 slots of 64
    // bytes at 0x01F00000, other kinds from 512 slots of 128 bytes at 0x01F10000. The two cursors are
    // process-wide; the first SifInitRpc puts them back to the first slot.
    static uint32_t allocEeScratch(int kind);
    static void resetEeScratchCursors();

    // An IOP-to-EE SIF command of 16-112 bytes. Inline, it goes to the guest handler at once; with the
    // IOP on its own thread it is queued for drainSifCommands on the game thread. False when it is
    // refused (or, inline, when no handler took it).
    bool postSifCommand(uint32_t id, const uint8_t* packet, uint32_t size);
    // Game thread: hands every queued command to its guest handler, in order.
    void drainSifCommands();

    bool threaded = false;  // the IOP runs on its own thread ("ORUN_IOP_THREAD")

private:
    ps2_syscalls::SifRuntime& m_runtime;
    std::recursive_mutex m_bindingMutex;
    R5900Context* m_caller = nullptr;
    uint8_t* m_callerRdram = nullptr;
    uint64_t m_callSerial = 0;
    uint64_t m_nextSerial = 0;

    struct QueuedSifCommand {
        uint32_t id;
        std::vector<uint8_t> packet;
    };
    std::mutex m_sifQueueMutex;
    std::vector<QueuedSifCommand> m_sifQueue;
};
