#pragma once
// What the kernel calls need of the runtime that owns the scheduler: the exit-handler registry, the syscall
// overrides, the guest heap and the slot table. PS2Runtime implements it; tests use a small fake. The kernel
// calls receive the runtime as the opaque PS2Runtime pointer of every host service and reach this view through
// kernelRuntime().

#include <cstdint>
#include <mutex>
#include <vector>

class EeScheduler;
class PS2Memory;
class PS2Runtime;

namespace ps2_syscalls {

// One handler registered for a guest thread's exit, in registration order.
struct ExitHandler {
    uint32_t handler = 0;
    uint32_t argument = 0;
};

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

    // The guest heap. guestMalloc and guestFree take the heap mutex themselves; the members below them expect
    // the caller to hold it.
    virtual uint32_t guestMalloc(uint32_t size, uint32_t alignment) = 0;  // 0 when out of memory
    virtual void guestFree(uint32_t address) = 0;
    virtual std::mutex& heapMutex() = 0;
    virtual uint32_t configuredHeapBase() = 0;
    virtual void setConfiguredHeapBase(uint32_t base) = 0;
    virtual bool heapInitialised() = 0;
    virtual uint32_t heapArenaEnd() = 0;
    virtual void configureGuestHeap(uint32_t base, uint32_t limit) = 0;
    virtual uint32_t guestHeapStart() = 0;  // takes the heap mutex
    // The guest's own stack [low, high), for the callback stack area below it.
    virtual void noteGuestStackRange(uint32_t low, uint32_t high) = 0;
};

// The kernel view of the runtime a host service was called with; null for a null runtime. Defined next to
// PS2Runtime (and by test programs next to their fake).
KernelRuntime* kernelRuntime(PS2Runtime* runtime);

}  // namespace ps2_syscalls
