#pragma once
// What the kernel calls need of the runtime that owns the scheduler: the exit-handler registry, the syscall
// overrides, the guest heap and the slot table; and what the SIF and file calls need beyond that: the IOP side,
// the guest file table, the rom0 files and the sound player's VAG banks. PS2Runtime implements both; tests of
// the kernel calls use a small fake without the SIF view. The calls receive the runtime as the opaque PS2Runtime
// pointer of every host service and reach these views through kernelRuntime() and sifRuntime().

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "runtime/abi/R5900Context.h"
#include "runtime/iop/GuestPaths.h"
#include "runtime/kernel/EeScheduler.h"

class PS2IopHostAdapter;
class PS2Memory;
class PS2Runtime;

namespace orun::iop {
class GuestFileTable;
class IopSystem;
}  // namespace orun::iop

namespace ps2_syscalls {

// One handler registered for a guest thread's exit, in registration order.
struct ExitHandler {
    uint32_t handler = 0;
    uint32_t argument = 0;
};

class SifRuntime;

class KernelRuntime {
public:
    virtual ~KernelRuntime() = default;

    virtual EeScheduler* scheduler() = 0;  // never null
    virtual PS2Memory& memory() = 0;
    // pc is word-aligned, inside the guest module's range and has code there.
    virtual bool hasRecompiledFunction(uint32_t pc) const = 0;

    // Thread-exit handlers, each call under the runtime mutex.
    virtual void addThreadExitHandler(int32_t threadId, ExitHandler handler) = 0;
    virtual std::vector<ExitHandler> takeThreadExitHandlers(int32_t threadId) = 0;

    // Syscall overrides: the guest handler installed for a number (0: none), read under the runtime mutex; and
    // the runtime's SetSyscall, which also writes the guest syscall vector word.
    virtual uint32_t syscallOverride(uint32_t number) = 0;
    virtual void setSyscallHandler(uint8_t* rdram, uint32_t number, uint32_t handler) = 0;

    // The guest heap; each call takes the heap mutex itself.
    virtual uint32_t guestMalloc(uint32_t size, uint32_t alignment) = 0;  // 0 when out of memory
    virtual void guestFree(uint32_t address) = 0;
    virtual uint32_t guestHeapStart() = 0;
    // SetupHeap's step: the heap from base (0: the base configured last, or fallbackBase while there is none)
    // up to limit; the base the heap got.
    virtual uint32_t setupGuestHeap(uint32_t base, uint32_t fallbackBase, uint32_t limit) = 0;
    // EndOfHeap's answer: the arena's end once the heap is configured, else the configured base.
    virtual uint32_t guestHeapEnd() = 0;
    // The area the host's guest calls (interrupt handlers, callbacks) take their stacks from; SetupThread keeps it
    // clear of the main stack (noteGuestStackRange).
    virtual EeStackArea callbackStackArea() = 0;

    // The SIF view of the same runtime; null for a runtime without an IOP side.
    virtual SifRuntime* sifRuntime() = 0;
};

class SifRuntime : public KernelRuntime {
public:
    // The main thread's context, the base of the frames the host runs guest handlers in.
    virtual R5900Context& mainContext() = 0;

    // The IOP side; null while there is none.
    virtual orun::iop::IopSystem* iopSystem() = 0;
    virtual PS2IopHostAdapter* iopHostAdapter() = 0;
    // IOP memory, at IOP addresses in 0x0-0x1FFFFF and its 0x80000000 and 0xA0000000 windows. Each takes the IOP
    // system lock for its whole length (probeIopRange takes none), and each fails quietly without an IOP system.
    virtual uint32_t iopAllocate(uint32_t size) = 0;  // 64-byte aligned; 0 when there is no room
    virtual bool iopFree(uint32_t address) = 0;
    virtual bool readIopMemory(uint32_t address, void* destination, uint64_t length) = 0;
    virtual bool writeIopMemory(uint32_t address, const void* source, uint64_t length) = 0;
    virtual bool probeIopRange(uint32_t address, uint64_t length) const = 0;

    // The fio descriptors and the files of the virtual "rom0:" device.
    virtual orun::iop::GuestFileTable& guestFiles() = 0;
    virtual const orun::iop::Rom0FileMap& rom0Files() = 0;
    // A "VAGp" sound bank the guest read, for the sound player (see HostSoundPlayer::registerVagSample).
    virtual void registerVagSample(const uint8_t* data, uint32_t size, uint32_t guestAddress) = 0;
    // The sound player's playback of a registered sample (HostSoundPlayer::playSample; index 0xFFFFFFFF for
    // none), and the key of the sample it registered last.
    virtual int32_t playSoundSample(uint32_t address, float pitch, uint32_t index) = 0;
    virtual uint32_t lastSoundSampleKey() = 0;

    // Sets a context up as the runtime sets up a fresh one: all zero but its fixed initial values.
    virtual void initialiseContext(R5900Context& ctx) = 0;
    // Runs the memory-card call a request type selects (orun::iop::McCommandRequest) on ctx, which holds its
    // arguments, and answers the result the memory-card state recorded (not ctx's v0).
    virtual int32_t runMemoryCardCall(int32_t type, uint8_t* rdram, R5900Context& ctx) = 0;
};

// The kernel view of the runtime a host service was called with; null for a null runtime. Defined next to
// PS2Runtime (and by test programs next to their fake).
KernelRuntime* kernelRuntime(PS2Runtime* runtime);

// The SIF view of the runtime a host service was called with; null for a null runtime or one without it.
inline SifRuntime* sifRuntime(PS2Runtime* runtime) {
    KernelRuntime* kernel = kernelRuntime(runtime);
    return kernel ? kernel->sifRuntime() : nullptr;
}

// The kernel view of a host service's runtime; kernel calls that need the scheduler cannot run without one.
inline KernelRuntime& requireKernel(PS2Runtime* runtime) {
    KernelRuntime* kernel = kernelRuntime(runtime);
    if (!kernel) throw std::logic_error("EE kernel call without a runtime");
    return *kernel;
}

// The scheduler of the runtime, entered for the calling context (the first step of most kernel calls).
inline EeScheduler& enterKernel(KernelRuntime& kernel, uint8_t* rdram, R5900Context& ctx) {
    EeScheduler& scheduler = *kernel.scheduler();
    scheduler.enterKernel(ctx, rdram);
    return scheduler;
}

}  // namespace ps2_syscalls
