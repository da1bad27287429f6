#pragma once
// The runtime object: owns the emulated EE machine and the host resources around it. hostMain
// makes exactly one, on the main thread's stack, and calls initialize, loadELF and run in that
// order; every recompiled guest function and every host service receives a pointer to it.
//
// Members are built top to bottom in declaration order and destroyed bottom to top; the order is
// part of the contract (later members hold references to earlier ones). Construction,
// initialize, loadELF and destruction run on the main thread before the game thread exists.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/abi/R5900Context.h"
#include "runtime/core/CabinetOutputServer.h"
#include "runtime/core/CabinetSync.h"
#include "runtime/core/GamePatches.h"
#include "runtime/core/GuestDispatch.h"
#include "runtime/core/GuestHeap.h"
#include "runtime/core/HostWindowLayer.h"
#include "runtime/core/LightGunAim.h"
#include "runtime/core/RendererLayer.h"
#include "runtime/core/RomProfiles.h"
#include "runtime/core/Vu1RecompilerBridge.h"
#include "runtime/ee/GifPacketQueue.h"
#include "runtime/ee/GsFrontEnd.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/ee/Ps2VuUnit.h"
#include "runtime/iop/GuestFileTable.h"
#include "runtime/iop/IopSystem.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/kernel/KernelRuntime.h"
#include "runtime/kernel/PS2IopHostAdapter.h"
#include "runtime/stubs/HostSoundPlayer.h"
#include "runtime/stubs/RuntimeAccess.h"

// One handler registered for a guest thread's exit.
struct ThreadExitHandler {
    uint32_t handler;
    uint32_t argument;
};

struct GuestBranchContext;

class PS2Runtime final : public EeSchedulerHost, public ps2_syscalls::SifRuntime, public ps2_stubs::SdkRuntime {
public:
    static constexpr int32_t kDefaultMissingTargetPolicy = 1;
    static constexpr int kWindowWidth = 640;
    static constexpr int kWindowHeight = 448;
    static constexpr int kTargetFps = 60;
    static constexpr uint32_t kVu1StepLimit = 0x1'0000;

    // With the window library's layer.
    PS2Runtime();
    // With a window layer of the caller's (tests), and a renderer layer of theirs (null: the mqgs layer).
    explicit PS2Runtime(std::unique_ptr<HostWindowLayer> windowLayer,
                        std::unique_ptr<RendererLayer> rendererLayer = nullptr);
    ~PS2Runtime() override;  // never throws
    PS2Runtime(const PS2Runtime&) = delete;
    PS2Runtime& operator=(const PS2Runtime&) = delete;

    // Memory, core binding, window, audio and frame rate. Never throws: failures are reported on
    // standard error and give false.
    bool initialize(const char* windowTitle);
    // Binds the GS front end, its backend, the GIF sink and the VU1 hooks to the current memory
    // buffers; does nothing when they are the ones bound last time. False without memory.
    bool syncCoreSubsystems() override;
    // Puts the game's ELF into guest memory (see ElfLoader.cpp). False, with the reason on standard
    // error, when the file cannot be used; what was copied stays.
    bool loadELF(const std::string& path);

    // pc is word-aligned, within the guest module's range and has code there.
    bool hasRecompiledFunction(uint32_t pc) const override;
    // The function at pc, or the missing-function handler after the "No exact recompiled function" line.
    RecompiledFunction lookupFunction(uint32_t pc) override;
    // Host-service slot 0 and its report of targets without code (see GuestDispatch.h).
    bool dispatchGuestBranch(uint8_t* rdram, R5900Context* ctx, uint32_t target, uint32_t source,
                             uint32_t returnAddress, uint32_t kind, const char* label) {
        return ::dispatchGuestBranch(*m_branchContext, rdram, ctx, target, source, returnAddress, kind, label);
    }
    void reportMissingBranchTarget(uint8_t* rdram, R5900Context& ctx, uint32_t target, uint32_t source, uint32_t kind,
                                   const char* label) override;

    // IOP memory, at IOP addresses in 0x0-0x1FFFFF and its 0x80000000 and 0xA0000000 windows.
    // Each takes the IOP system lock for its whole length (probeIopRange takes none), and each
    // fails quietly without an IOP system.
    uint32_t iopAllocate(uint32_t size) override;  // 64-byte aligned; 0 when there is no room
    bool iopFree(uint32_t address) override;
    bool readIopMemory(uint32_t address, void* destination, uint64_t length) override;
    bool writeIopMemory(uint32_t address, const void* source, uint64_t length) override;
    bool probeIopRange(uint32_t address, uint64_t length) const override;

    // The guest heap (see GuestHeap.h); each operation takes the heap mutex.
    uint32_t guestMalloc(uint32_t size, uint32_t alignment) override { return m_heap.allocate(size, alignment); }
    uint32_t guestCalloc(uint32_t count, uint32_t size) override {
        return m_heap.allocateZeroed(count, size, m_memory.rdram);
    }
    uint32_t guestRealloc(uint32_t address, uint32_t size) override {
        return m_heap.reallocate(address, size, m_memory.rdram);
    }
    void guestFree(uint32_t address) override { m_heap.free(address); }
    uint32_t guestHeapStart() override { return m_heap.start(); }
    uint32_t setupGuestHeap(uint32_t base, uint32_t fallbackBase, uint32_t limit) override;
    uint32_t guestHeapEnd() override;
    EeStackArea callbackStackArea() override { return asyncStackArea(); }
    const GuestHeap& guestHeap() const { return m_heap; }  // a view; no guest thread may run while it is read

    // The members, under their names.
    PS2Memory& memory() override { return m_memory; }
    GifPacketQueue& gifPacketQueue() { return m_gifPacketQueue; }
    GsFrontEnd& gsFrontEnd() override { return m_gsFrontEnd; }
    RendererLayer& rendererLayer() { return *m_rendererLayer; }
    PS2IopHostAdapter* iopHostAdapter() override { return m_iopHostAdapter.get(); }
    orun::iop::IopSystem* iopSystem() override { return m_iopSystem.get(); }
    HostSoundPlayer& soundPlayer() { return m_soundPlayer; }
    // The audio-paused flag: while set (the pause menu is open) the audio output plays silence and keeps no frames.
    void setAudioPaused(bool paused) { m_audioPaused.store(paused, std::memory_order_relaxed); }
    bool audioPaused() const { return m_audioPaused.load(std::memory_order_relaxed); }
    const Rom0Files& rom0() const { return m_rom0; }
    orun::iop::GuestFileTable& guestFiles() override { return m_guestFiles; }  // the fio descriptors
    Ps2VuUnit& vu0() { return m_vu0; }
    Ps2VuUnit& vu1() { return m_vu1; }
    Vu1RecompilerBridge& vu1Bridge() { return m_vu1Bridge; }
    R5900Context& mainContext() override { return m_mainContext; }
    EeScheduler* scheduler() override { return m_scheduler.get(); }
    // The runtime's flags and counters, read.
    int32_t missingTargetPolicy() const { return m_missingTargetPolicy; }
    bool stopRequested() const { return m_stopRequested.load(); }
    uint32_t guestSnapshotPc() const { return m_guestSnapshotPc.load(std::memory_order_relaxed); }
    uint32_t guestSnapshotRa() const { return m_guestSnapshotRa.load(std::memory_order_relaxed); }
    uint32_t guestSnapshotSp() const { return m_guestSnapshotSp.load(std::memory_order_relaxed); }
    uint32_t guestSnapshotGp() const { return m_guestSnapshotGp.load(std::memory_order_relaxed); }

    // The run operation: starts the "GameThread" and runs the frame loop on the calling (main) thread until the
    // window closes, the game thread ends or a stop is requested (see RunLoop.cpp).
    void run();
    // The "GameThread" body: the EE scheduler until it stops; sets gameDone last.
    void gameThreadMain(std::atomic<bool>* gameDone);
    // Start-up steps of the run operation. The VIF1 mode (with the renderer layer open): stops the VIF1 worker,
    // hands it this runtime and turns it on when ORUN_VIF1_THREAD starts with '1' and ORUN_VU1_MQVU is set, with
    // statistics under ORUN_VIF1_STATS, and prints the "[vif1-thread]" line of the choice.
    void chooseVif1Mode();
    // Unless ORUN_GS_ASYNC starts with '0': a threaded GSCpuBackend with this runtime's display registers as its
    // display source takes the place of the front end's backend.
    void chooseCpuBackendMode();
    // True once the game thread ended with an error (reported as "Error during program execution: ...").
    bool gameThreadFailed() const { return m_gameThreadFailed.load(std::memory_order_acquire); }

    // The runtime operations behind the core host services (see CoreServices.h and CoreServiceSlots.cpp).
    // Guest memory through PS2Memory, one path for every width (8 to 64 bits): a fault becomes a guest address
    // error in ctx (a read then gives 0); a 32-bit write also delivers the DMA interrupts it completes.
    template <typename T>
    T guestRead(uint8_t* rdram, R5900Context* ctx, uint32_t address);
    template <typename T>
    void guestWrite(uint8_t* rdram, R5900Context* ctx, uint32_t address, T value);
    uint8_t guestRead8(uint8_t* rdram, R5900Context* ctx, uint32_t a) { return guestRead<uint8_t>(rdram, ctx, a); }
    uint16_t guestRead16(uint8_t* rdram, R5900Context* ctx, uint32_t a) { return guestRead<uint16_t>(rdram, ctx, a); }
    uint32_t guestRead32(uint8_t* rdram, R5900Context* ctx, uint32_t a) { return guestRead<uint32_t>(rdram, ctx, a); }
    uint64_t guestRead64(uint8_t* rdram, R5900Context* ctx, uint32_t a) { return guestRead<uint64_t>(rdram, ctx, a); }
    void guestWrite8(uint8_t* rdram, R5900Context* ctx, uint32_t a, uint8_t v) { guestWrite(rdram, ctx, a, v); }
    void guestWrite16(uint8_t* rdram, R5900Context* ctx, uint32_t a, uint16_t v) { guestWrite(rdram, ctx, a, v); }
    void guestWrite32(uint8_t* rdram, R5900Context* ctx, uint32_t a, uint32_t v) { guestWrite(rdram, ctx, a, v); }
    void guestWrite64(uint8_t* rdram, R5900Context* ctx, uint32_t a, uint64_t v) { guestWrite(rdram, ctx, a, v); }
    // The 128-bit accesses as 16 little-endian bytes.
    std::array<uint8_t, 16> guestRead128(uint8_t* rdram, R5900Context* ctx, uint32_t address) override;
    void guestWrite128(uint8_t* rdram, R5900Context* ctx, uint32_t address, const uint8_t* bytes);
    void handleSyscall(uint8_t* rdram, R5900Context* ctx, uint32_t code);
    void vu0CallMicro(uint8_t* rdram, R5900Context* ctx, uint32_t address);
    [[noreturn]] void eeWaitVSyncTicks(uint32_t ticks, uint32_t resumePc);
    bool addCycles(uint64_t cycles);
    void deliverDmaInterrupts();
    void postSchedulerEvent(const EeSchedulerEvent& event);  // any host thread
    void installSyscallTable(uint8_t* rdram);

    // What the EE scheduler asks of the runtime (see EeSchedulerHost).
    void publishGuestSnapshot(uint32_t pc, uint32_t ra, uint32_t sp, uint32_t gp) override;
    void handOffIopCycles(uint64_t eeCycles) override;
    void drainSifCommands() override;
    void retireVif1Completions() override;
    void vif1Vsync(const uint32_t* currentFbrst) override;
    void syncCabinetInput(uint8_t* rdram, uint64_t tick) override;
    EeStackArea asyncStackArea() override;

    // What the EE kernel calls ask of the runtime (see ps2_syscalls::KernelRuntime, PS2RuntimeKernel.cpp).
    void addThreadExitHandler(int32_t threadId, ps2_syscalls::ExitHandler handler) override;
    std::vector<ps2_syscalls::ExitHandler> takeThreadExitHandlers(int32_t threadId) override;
    uint32_t syscallOverride(uint32_t number) override;
    void setSyscallHandler(uint8_t* rdram, uint32_t number, uint32_t handler) override;
    ps2_syscalls::SifRuntime* sifRuntime() override { return this; }

    // What the SIF and file calls ask of the runtime beyond that (see ps2_syscalls::SifRuntime).
    const orun::iop::Rom0FileMap& rom0Files() override { return m_rom0.files; }
    void registerVagSample(const uint8_t* data, uint32_t size, uint32_t guestAddress) override {
        m_soundPlayer.registerVagSample(data, size, guestAddress);
    }
    int32_t playSoundSample(uint32_t address, float pitch, uint32_t index) override {
        return m_soundPlayer.playSample(address, pitch, 0, index);
    }
    uint32_t lastSoundSampleKey() override { return m_soundPlayer.lastKey(); }
    void initialiseContext(R5900Context& ctx) override;
    int32_t runMemoryCardCall(int32_t type, uint8_t* rdram, R5900Context& ctx) override;

    // Sets the stop flag and asks the EE scheduler to stop; any thread.
    void requestStop() override;
    // The window layer's last published input, for the pad services; any thread.
    ps2_stubs::HostPadInput padInput() override { return m_windowLayer->padInput(); }

    // The cabinet: the native aim the game calibrated (under the cabinet-input mutex) and the practice start
    // pulse of the per-vblank step, which sends its vsync records and crosshairs to rendererLayer(). Any thread.
    GunAimRecord mergeNativeAim(const GunAimRecord& record, int player) const {
        return m_nativeAim.mergeNativeAim(record, player);
    }
    bool practiceStartPulse() const { return m_cabinetSync.practiceStartPulse(); }
    uint32_t gunShots(int player) const { return m_gunShotCounters[player & 1].load(std::memory_order_relaxed); }

private:
    // A VU1 program started by VIF1 (MSCAL with a start address, MSCNT without) on the runtime's VU1 unit, with
    // the FBRST word's VU1 break bits; the VU1 stop bits of vpuStat are rewritten.
    void runVu1Program(std::optional<uint32_t> start, uint32_t top, uint32_t itop, uint32_t fbrst, uint32_t& vpuStat);
    // The VU1 hooks of the "GameThread", with the current guest thread's context.
    void runVu1OnGameThread(std::optional<uint32_t> start, uint32_t top, uint32_t itop);
    void resetMainContext();

    PS2Memory m_memory;
    // Early, so it goes last: the sound player and the audio output stream play through it until they go. The
    // destructor has closed the window and the audio device before.
    std::unique_ptr<HostWindowLayer> m_windowLayer;
    std::atomic<bool> m_audioPaused{false};
    GifPacketQueue m_gifPacketQueue;
    std::unique_ptr<RendererLayer> m_rendererLayer;  // before the front end, which mirrors packets into it
    GsFrontEnd m_gsFrontEnd;                         // owns the GSCpuBackend
    std::unique_ptr<PS2IopHostAdapter> m_iopHostAdapter;
    std::unique_ptr<orun::iop::IopSystem> m_iopSystem;
    HostSoundPlayer m_soundPlayer{m_windowLayer.get()};
    Rom0Files m_rom0;
    orun::iop::GuestFileTable m_guestFiles;
    Ps2VuUnit m_vu0{0};
    Ps2VuUnit m_vu1{1};
    Vu1RecompilerBridge m_vu1Bridge{Vu1BridgeOptions::fromEnvironment(), mqvuLayerCalls(), &vif1OnWorkerThread};
    R5900Context m_mainContext;
    std::unique_ptr<EeScheduler> m_scheduler;
    std::mutex m_runtimeMutex;
    std::unordered_map<uint32_t, std::vector<ThreadExitHandler>> m_threadExitHandlers;
    std::unordered_map<int32_t, uint32_t> m_syscallOverrides;
    std::unordered_set<uint32_t> m_patchedSyscallWords;
    GuestHeap m_heap;            // heap and stack-area mutexes, blocks, arena words, callback stack area
    NativeAimTable m_nativeAim;  // with the cabinet-input mutex
    GunShotCounters m_gunShotCounters{};
    GamePatches m_gamePatches{m_heap, m_gunShotCounters, [this] { requestStop(); }};
    CabinetSync m_cabinetSync{m_memory, m_gamePatches, m_nativeAim, m_rendererLayer.get(),
                              [this](const orun::iop::JvsPlayerInput (&players)[2], int32_t coins) {
                                  if (m_iopSystem) m_iopSystem->setJvsInputs(players, coins);
                              }};
    int32_t m_missingTargetPolicy = kDefaultMissingTargetPolicy;
    std::atomic<int32_t> m_missingTargetReportCount{0};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_gameThreadFailed{false};
    // The parts of the runtime the guest call dispatcher and its missing-target report use, made once the
    // scheduler exists.
    std::optional<GuestBranchContext> m_branchContext;
    std::atomic<uint32_t> m_guestSnapshotPc{0};
    std::atomic<uint32_t> m_guestSnapshotRa{0};
    std::atomic<uint32_t> m_guestSnapshotSp{0};
    std::atomic<uint32_t> m_guestSnapshotGp{0};
    uint8_t* m_boundRdram = nullptr;
    uint8_t* m_boundGsMemory = nullptr;
};
