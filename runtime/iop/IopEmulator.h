#pragma once
// The I/O processor machine: IOP memory and devices (the bus), the register state of every IOP thread,
// the kernel objects the host-coded kernel libraries keep, the loaded IRX modules and one 64-bit IOP
// cycle clock. IRX modules run on it as R3000A code, one instruction at a time; their calls into the
// kernel libraries are trapped at the import stubs and answered by host code.
//
// Time base: 36,864,000 IOP cycles per second. An executed instruction and a trapped library call each
// advance the clock by one cycle; memory accesses, interrupt entry and host work cost nothing.
//
// The IOP system drives it under its lock: its thread or the EE game thread hands it the EE cycles the EE
// scheduler grants (runEeCycles, 8 to 1); the EE SIF code calls callRpc and loadModuleFromBuffer directly. Only one
// host thread is ever inside; re-entry on that thread is expected (guest code run from a slice runs nested guest calls
// through kernel calls).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopCpuState.h"
#include "runtime/iop/IopDmacman.h"
#include "runtime/iop/IopExportRegistry.h"
#include "runtime/iop/IopGuestExecutor.h"
#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopIntrman.h"
#include "runtime/iop/IopIoman.h"
#include "runtime/iop/IopKernel.h"
#include "runtime/iop/IopLoadcore.h"
#include "runtime/iop/IopRpc.h"
#include "runtime/iop/IopSif.h"
#include "runtime/iop/IopStdio.h"
#include "runtime/iop/IopSysclib.h"
#include "runtime/iop/IopSysmem.h"
#include "runtime/iop/IopTimrman.h"
#include "runtime/iop/IopVblank.h"
#include "runtime/iop/VirtualDisc.h"

namespace orun::iop::detail {

// A physical module: an IRX image loaded into IOP RAM.
struct IopModule {
    int32_t id = 0;
    std::string path;   // as given
    std::string name;   // the path's text after its last '/', '\' or ':'
    uint32_t base = 0;  // IOP address of the image block
    uint32_t size = 0;
    uint32_t entry = 0;
    uint32_t gp = 0;
    bool ownsBlock = false;  // the block came from the IOP heap and is freed on unload
};

// A guest function the emulator calls once the clock reaches its due value.
struct IopTimedCallback {
    uint32_t function = 0;
    uint32_t gp = 0;
    uint32_t argument = 0;
};

// What a kernel-library dispatch did with a trapped call.
enum IopDispatchResult : int32_t {
    kImportHandled = 0,     // return to the caller
    kImportToGuest = 1,     // control moved to a guest function (pc already set)
    kImportNotHandled = 2,  // return to the caller, v0 untouched unless the fallback wrote it
};

class IopEmulator {
public:
    class Impl;

    explicit IopEmulator(IopHost& host);
    ~IopEmulator();
    IopEmulator(const IopEmulator&) = delete;
    IopEmulator& operator=(const IopEmulator&) = delete;

    Impl& impl() { return *m_impl; }

    // Reads the IRX file the guest path names through the host and starts it with the argument bytes.
    IopModuleLoadResult loadModuleFile(std::string_view guestPath, const uint8_t* arguments, int32_t length);

private:
    std::unique_ptr<Impl> m_impl;
};

class IopEmulator::Impl : public IopGuestExecutor {
public:
    static constexpr uint64_t kClockHz = 36'864'000;
    static constexpr uint32_t kThreadExitAddress = 0x1FFF'FF00;  // return address of every started thread
    static constexpr uint32_t kCallReturnAddress = 0x1FFF'FF04;  // return address of every nested call
    static constexpr uint32_t kSliceSteps = 256;
    static constexpr uint32_t kGuestCallBudget = 2'000'000;
    static constexpr uint32_t kHandlerBudget = 100'000;  // interrupt, vblank and timed-callback handlers
    static constexpr uint64_t kCyclesPerSample = 768;    // one 48 kHz stereo sample
    static constexpr uint32_t kEeCyclesPerIopCycleShift = 3;  // 8 EE cycles make one IOP cycle
    static constexpr uint64_t kCallbackDelay = 128;      // timed callbacks run this many cycles after they are made
    // Nested guest calls deeper than this return 0 at once, so guest code recursing through kernel calls
    // cannot exhaust the host stack.
    static constexpr int32_t kMaxGuestCallDepth = 64;
    static constexpr uint64_t kNever = ~uint64_t{0};

    explicit Impl(IopHost& host);
    ~Impl() override;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void reset();

    // ---- Running ----
    // Advances the clock by at least that many cycles, running threads, interrupts, callbacks, vblank
    // handlers, hardware timers and sound production on the way.
    void runCycles(uint64_t cycles);
    // The EE cycles the EE scheduler hands over, at 8 EE cycles to one IOP cycle with the remainder kept. The
    // clock is held to the time the EE has granted: what the IOP ran ahead of it (serving an EE RPC call, waiting
    // out a blocking call made outside any thread, a slice overshooting its target) is paid back from the next
    // hand-offs, so the IOP and the SPU2's 48 kHz keep the EE's pace.
    void runEeCycles(uint64_t eeCycles);
    // Runs one state for at most budget steps; returns the steps executed (nested steps included).
    uint32_t runThreadSlice(IopCpuState& state, uint32_t budget);
    // One instruction, interrupt entry or trapped library call; false when the state cannot continue.
    bool step(IopCpuState& state);
    // A nested call of a guest function on a private stack; returns its v0.
    uint32_t callGuestFunction(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp,
                               uint32_t budget);
    uint32_t callGuest(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp) override;
    uint32_t callGuestWithBudget(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp,
                                 uint32_t budget) override;

    // An EE call to an RPC server registered by guest IRX code: every ready thread at least as urgent as
    // the server's thread runs first (at most one IOP second), then the call is served; all zero when no
    // guest server answers.
    IopRpcResult callRpc(const IopRpcCall& call);
    // Lets the IOP run until a blocking kernel call made outside any thread can proceed (at most one IOP
    // second); the call's own steps do not count against the caller's budget.
    void waitOutsideThread(std::string_view library, uint16_t index, const IopCpuState& state);

    // ---- Timed events ----
    // Produces the SPU2 samples due at the current clock and hands them to the host in chunks.
    void produceAudio();
    // Moves the bus's queued interrupt requests into the timed interrupts.
    void drainInterruptRequests();
    void dispatchTimedInterrupts();
    void runTimedCallbacks();
    void addTimedCallback(uint64_t due, const IopTimedCallback& callback);
    void tickVblank();

    // ---- Modules ----
    IopModuleLoadResult loadModuleFromBuffer(uint32_t address, const uint8_t* arguments, int32_t length);
    IopModuleLoadResult loadIrxImage(const std::string& path, const uint8_t* image, size_t imageLength,
                                     const uint8_t* arguments, int32_t argumentsLength);
    // False when no module of that id is loaded; writes 0 to result when it is given.
    bool unloadModule(int32_t id, int32_t* result);

    // ---- Kernel libraries ----
    // Answers a trapped call into an import stub.
    virtual int32_t dispatchImport(const IopImport& import, IopCpuState& state);

    IopHost& host;
    int32_t lastCardDetectResult = 0;  // keeps the card-presence lines from repeating
    bool cardDetectLogged = false;
    IopBus bus;
    IopSysmem sysmem;
    IopKernel kernel;
    VirtualDisc cdvdman;
    IopVblank vblank;
    IopSif sif;
    IopSysclib sysclib;
    IopStdio stdio;
    IopIntrman intrman;
    IopDmacman dmacman;
    IopTimrman timers;
    IopIoman ioman;
    IopExportRegistry exports;
    IopLoadcore loadcore;
    std::map<int32_t, IopModule> modules;
    std::map<int32_t, uint64_t> timedInterrupts;  // interrupt line to due clock value, one per line
    uint64_t nextInterruptDue = kNever;
    std::multimap<uint64_t, IopTimedCallback> timedCallbacks;  // equal due values run in insertion order
    int32_t nextModuleId = 1;
    uint64_t clock = 0;                    // IOP cycles since reset
    uint64_t audioClock = 0;               // clock value up to which SPU2 samples were produced
    std::vector<int16_t> samples;          // interleaved stereo not yet handed to the host
    uint64_t stepCounter = 0;              // steps executed since reset; all budgets count steps
    uint32_t eeCycleRemainder = 0;         // 0 to 7 EE cycles not yet converted
    uint64_t grantedClock = 0;             // the clock value the EE's hand-offs have paid for
    IopCpuState* steppingState = nullptr;  // the thread or nested call being stepped
    bool inTimedInterrupts = false;
    bool inTimedCallbacks = false;
    int32_t guestCallDepth = 0;
    bool depthLimitLogged = false;

private:
    IopThread* chooseThread();
    uint64_t plainBurstLimit(uint64_t left) const;
    uint64_t runPlainInstructions(IopCpuState& state, uint64_t limit, bool& running);
    uint64_t nextEventTime(uint64_t target) const;
    bool rpcShouldWait(int32_t ownerPriority) const;
    int32_t passToGuestExport(const IopImport& import, IopCpuState& state);
    int32_t dispatchIoman(const IopImport& import, IopCpuState& state);
    int32_t dispatchMcman(const IopImport& import, IopCpuState& state);
    int32_t dispatchSifmanTransfer(IopCpuState& state);
    bool dispatchHeaplib(uint16_t index, IopCpuState& state);
    void log(IopLogLevel level, std::string_view text);
};

}  // namespace orun::iop::detail
