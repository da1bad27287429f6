#pragma once
// The EE side as the IOP side sees it: the runtime's implementation of orun::iop::IopHost, over the SIF view of
// the runtime. Owned by PS2Runtime, created before the IOP system and destroyed after it (through destroy()).
//
// It also carries the EE caller binding the EE SIF code installs around each call into the IOP, the queue of
// IOP-to-EE SIF commands of the threaded IOP, the table of host files opened for the IOP, and the audio output.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/abi/R5900Context.h"
#include "runtime/iop/AudioOutputStream.h"
#include "runtime/iop/IopHost.h"

namespace ps2_syscalls {
class SifRuntime;
}

// A sound-effect request the sound library's remote hook found in a send buffer.
struct SdRemotePlay {
    uint32_t sampleAddress = 0;
    float pitch = 1.0f;
    uint32_t voice = 0xFFFF'FFFF;  // 0 to 23, or none
};

// The request a remote call carries: only for the sound library's sid 0x80000701, function 0x8010 or 0x81xx,
// and a send buffer of at least 20 bytes. The sample address is the first of words 3 to 6 inside the buffer
// that lies in 0x1000-0x1FFFFFF, else defaultSample; the pitch 4096 / the halfword at byte 8 when non-zero.
std::optional<SdRemotePlay> sdRemotePlayRequest(uint32_t sid, uint32_t function, std::span<const uint8_t> send,
                                                uint32_t defaultSample);

class PS2IopHostAdapter final : public orun::iop::IopHost {
public:
    // The audio output plays through audioDevice (none: its frames are dropped) and falls silent while
    // audioPaused is set; both outlive the adapter.
    explicit PS2IopHostAdapter(ps2_syscalls::SifRuntime& runtime, AudioStreamDevice* audioDevice = nullptr,
                               const std::atomic<bool>* audioPaused = nullptr);
    ~PS2IopHostAdapter() override;
    PS2IopHostAdapter(const PS2IopHostAdapter&) = delete;
    PS2IopHostAdapter& operator=(const PS2IopHostAdapter&) = delete;

    // ---- orun::iop::IopHost, in slot order ----
    bool readEeMemory(uint32_t address, void* destination, size_t length) override;
    bool writeEeMemory(uint32_t address, const void* source, size_t length) override;
    bool zeroEeMemory(uint32_t address, size_t length) override;
    bool translateEeAddress(uint32_t address, uint32_t& rdramOffset) override;
    bool readIopMemory(uint32_t address, void* destination, size_t length) override;
    bool writeIopMemory(uint32_t address, const void* source, size_t length) override;
    bool zeroIopMemory(uint32_t address, size_t length) override;
    bool translateIopAddress(uint32_t address, uint32_t& iopRamOffset) override;
    uint32_t allocEeScratch(int32_t kind) override;
    uint32_t allocEeHeap(uint32_t size, uint32_t alignment) override;
    void freeEeHeap(uint32_t address) override;
    int32_t sdRemote(uint32_t sid, uint32_t function, uint64_t sendBuffer, uint64_t receiveBuffer) override;
    void submitAudio(const int16_t* samples, size_t frames) override;
    // HostPaths fields by kind (see orun::iop::HostDirectoryKind) as UTF-8.
    std::string hostDirectory(int32_t kind) override;
    std::string resolveModulePath(std::string_view guestPath) override;
    uint64_t openHostFile(std::string_view hostPath) override;
    bool hostFileSize(uint64_t handle, uint64_t& size) override;
    bool readHostFile(uint64_t handle, uint64_t offset, void* destination, size_t length, size_t& bytesRead) override;
    void closeHostFile(uint64_t handle) override;
    int32_t runMcCommand(const orun::iop::McCommandRequest& request) override;
    bool hasRecompiledFunction(uint32_t address) override;
    // The adapter runs no EE code for the IOP: writes 0 and fails.
    bool callRecompiledFunction(uint32_t address, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                int32_t& result) override;
    // An IOP-to-EE SIF command of 16-112 bytes. Inline, it goes to the guest handler at once; threaded, it is
    // queued, one wake-up event per batch tells the game thread, and drainSifCommands runs the batch there.
    bool postSifCommand(uint32_t id, const uint8_t* packet, uint32_t length) override;
    // "[orunIOP]", "[orunIOP:warning]" (level 2) or "[orunIOP:error]" (level 3), the text, on standard error.
    void log(int32_t level, std::string_view text) override;

    // ---- The runtime's side ----

    // The EE caller on whose behalf the IOP side works for the length of one call: the binding's holder keeps
    // the binding mutex and restores the previous caller when it goes.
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

    // The host pointer of [address, address + length) of EE memory when the range is contiguous in host
    // memory (length 0: the address alone). The bound caller's memory is used except on the IOP thread.
    bool mapEeRange(uint32_t address, size_t length, uint8_t*& hostPointer);

    // The scratch cursors are process-wide; the first SifInitRpc puts them back to the first slot.
    static void resetEeScratchCursors();

    // Game thread: hands every queued command to its guest handler, in posting order.
    void drainSifCommands();

    // The runtime's non-virtual delete.
    static void destroy(PS2IopHostAdapter* adapter) { delete adapter; }

    AudioOutputStream& audio() { return m_audio; }

    bool threaded = false;  // the IOP runs on its own thread ("ORUN_IOP_THREAD")

private:
    struct PendingSifCommand {
        int32_t id;
        std::vector<uint8_t> packet;
    };
    struct HostFile {
        std::FILE* stream;
        uint64_t size;
    };

    // The guest memory the IOP side's EE accesses use: the bound caller's, else the runtime's.
    uint8_t* boundOrRuntimeMemory() const;
    uint8_t* runtimeMemory() const;
    void closeAllHostFiles();

    ps2_syscalls::SifRuntime& m_runtime;

    std::mutex m_sifQueueMutex;
    std::vector<PendingSifCommand> m_pendingSifCommands;
    bool m_wakePending = false;
    bool m_drainStatsRead = false;
    bool m_drainStatsEnabled = false;
    uint64_t m_drains = 0;
    uint64_t m_drainedCommands = 0;
    uint64_t m_largestBatch = 0;
    uint64_t m_drainReportNs = 0;

    std::recursive_mutex m_bindingMutex;
    R5900Context* m_caller = nullptr;
    uint8_t* m_callerRdram = nullptr;
    uint64_t m_callSerial = 0;
    uint64_t m_nextSerial = 1;

    std::mutex m_fileMutex;
    std::unordered_map<uint64_t, HostFile> m_hostFiles;
    uint64_t m_nextFileHandle = 1;

    AudioOutputStream m_audio;
};
