#pragma once
// The IOP kernel's objects: the threads the emulator core schedules, and the semaphores and event flags
// the thread libraries keep. The thread, semaphore and event-flag libraries answer their imports here:
// they decide when a thread waits and when it becomes ready again; the scheduler decides when it runs.

#include <cstdint>
#include <map>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopCpuState.h"

namespace orun::iop::detail {

enum class IopThreadState : uint8_t {
    Dormant = 0,        // created, exited or terminated
    Ready = 1,          // waits for the scheduler
    Running = 2,        // only during its slice
    Sleeping = 3,       // until a wake-up or a wait release
    Delayed = 4,        // until the clock reaches wakeTime
    WaitSemaphore = 5,  // until a signal
    WaitEventFlag = 6,  // until a matching set or the flag's deletion
    Suspended = 7,      // until resumed
    Deleted = 8,        // to be reaped: record and stack freed
};

struct IopThread {
    int32_t id = 0;
    IopThreadState state = IopThreadState::Dormant;
    IopCpuState cpu;
    uint32_t entry = 0;
    uint32_t stackBase = 0;  // IOP heap block of the stack, 0 when none
    uint32_t stackSize = 0;
    int32_t priority = 0;  // 1 to 126, lower is more urgent
    int32_t initialPriority = 0;
    uint32_t option = 0;
    uint32_t attr = 0;
    uint64_t wakeTime = 0;  // clock value at which a delayed thread becomes ready
    int32_t waitId = 0;     // semaphore or event flag waited on
    uint32_t waitBits = 0;
    uint32_t waitMode = 0;       // bit 0: any bit suffices; bit 4: clear the flag when satisfied
    uint32_t resultAddress = 0;  // receives the event-flag bits when the wait is satisfied (0: none)
    int32_t wakeupCount = 0;
    bool preempted = false;  // the last slice ended by the budget, not by a blocking call
    bool runNext = false;    // must run before any other ready thread
};

struct IopSemaphore {
    int32_t id = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
    int32_t count = 0;
    int32_t maxCount = 0;
};

struct IopEventFlag {
    int32_t id = 0;
    uint32_t bits = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
};

struct IopKernel {
    explicit IopKernel(IopBus& iopBus) : bus(iopBus) {}

    // No threads, semaphores or event flags; every id restarts at 1.
    void reset();
    // Frees the stack block and the record of every deleted thread except the one whose slice is
    // running, which is reaped after its slice.
    void reapDeletedThreads();

    // The library handlers: each answers an import index of its library in v0 and returns whether it
    // took the index. The thread library serves both of its names.
    bool dispatchThreadImport(uint16_t index, IopCpuState& caller, uint64_t clock);
    bool dispatchSemaphoreImport(uint16_t index, IopCpuState& caller);
    bool dispatchEventFlagImport(uint16_t index, IopCpuState& caller);

    // An event flag made without a guest record; returns its id.
    int32_t createEventFlag(uint32_t attr, uint32_t option, uint32_t initialBits);
    // Ors the bits into the flag and wakes the waiters it now satisfies; false when the flag is missing.
    bool setEventFlag(int32_t id, uint32_t bits);
    // Wakes, in ascending thread id, the waiters of the flag its current bits satisfy, until they are 0.
    void wakeEventFlagWaiters(IopEventFlag& flag);
    // Writes the thread status record of the thread (0: the current one) at the IOP address; false when
    // the thread is missing or the address is 0.
    bool referThreadStatus(int32_t id, uint32_t address);

    IopBus& bus;
    std::map<int32_t, IopThread> threads;  // scans visit them in ascending id
    bool reapPending = false;
    std::map<int32_t, IopSemaphore> semaphores;
    std::map<int32_t, IopEventFlag> eventFlags;
    int32_t nextThreadId = 1;
    int32_t nextSemaphoreId = 1;
    int32_t nextEventFlagId = 1;
    IopThread* current = nullptr;  // the thread whose slice is running
};

}  // namespace orun::iop::detail
