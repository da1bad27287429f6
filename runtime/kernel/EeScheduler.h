#pragma once
// The EE kernel's scheduler: every guest thread runs cooperatively on the "GameThread". A guest thread leaves the
// host stack either by returning when advanceCycles asks it to, or by a kernel call that switches threads and
// throws EeDispatcherTransfer back into run(). The scheduler also keeps the EE cycle clock, the timed events with
// the vblank chain on the EE-cycle and host clocks, the event mailbox other host threads post into, the waits and
// the guest invocations the host makes on behalf of the system.
//
// Threads: everything runs on the GameThread except requestStop, setPaused, postEvent and addTimedEvent, which
// take `mutex`. The mutex is never held while guest code or an event handler runs.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "runtime/abi/GuestModuleAbi.h"
#include "runtime/abi/R5900Context.h"

class PS2Memory;

// Thrown by every operation that ends the current thread's turn; caught only by EeScheduler::run. Deliberately
// not a std::exception: code between the guest call and the scheduler that catches std::exception lets it pass.
struct EeDispatcherTransfer {
    uint8_t payload = 0;
};

inline constexpr uint64_t kEeCyclesPerVblank = 4'915'299;  // vblank start to vblank start
inline constexpr uint64_t kEeCyclesVblankToEnd = 0x24000;  // vblank start to vblank end
inline constexpr int64_t kHostNsPerVblank = 16'667'000;    // the host clock's vblank period
inline constexpr int64_t kHostNsVblankToEnd = 500'000;     // vblank start to vblank end on the host clock
inline constexpr uint64_t kEeCyclesPerSlice = 0x10000;     // time-slice check interval
inline constexpr uint32_t kEeCyclesPerDispatch = 8;        // charged for every dispatch
inline constexpr uint64_t kIopHandOffThreshold = 0x800;    // EE cycles gathered before the IOP gets them
inline constexpr uint32_t kInvocationStackSize = 0x4000;   // per (thread, frame depth)
inline constexpr int kPriorityLevels = 128;
inline constexpr uint32_t kMailboxTagIop = 0x494F5000;   // "IOP\0"
inline constexpr uint32_t kMailboxTagVif1 = 0x56494631;  // "VIF1"

// The monotonic host clock the scheduler paces vblanks with, in nanoseconds.
int64_t eeHostNowNs();

struct EeSchedulerEvent {
    enum Type : uint8_t { Stop = 0, VblankStart = 1, VblankEnd = 2, TaggedWake = 3, KeyedWake = 4, AlarmExpired = 5 };
    uint8_t type = 0;
    int32_t payload = 0;
    uint64_t value = 0;
};
static_assert(sizeof(EeSchedulerEvent) == 16);

struct EeTimedEvent {
    uint64_t cycleDeadline = 0;  // EE cycles
    int64_t hostDeadline = 0;    // host steady clock, ns
    EeSchedulerEvent event;
    uint64_t sequence = 0;
};

// What a blocked thread waits for.
struct EeSemaphoreWait {
    int32_t semaphoreId = 0;
};
struct EeEventFlagWait {
    int32_t flagId = 0;
    uint32_t wantedBits = 0;
    uint32_t mode = 0;
    uint32_t resultAddress = 0;  // 0 = none
};
struct EeTickWait {
    uint64_t targetTick = 0;
    int32_t resultValue = 0;  // negative: 1 on even ticks, 0 on odd ones
};
struct EeKeyedWait {
    int32_t key = 0;
    uint64_t secondKey = 0;
};

using EeContinuation = std::function<void(R5900Context&)>;

struct EeWait {
    enum Reason : uint8_t { None = 0, Sleep = 1, Semaphore = 2, EventFlag = 3, Tick = 4, Keyed = 5, KeyedOnce = 6 };
    uint8_t reason = None;
    std::variant<std::monostate, EeSemaphoreWait, EeEventFlagWait, EeTickWait, EeKeyedWait> values;
    EeContinuation continuation;
};

// One guest function the host runs on behalf of the system. Its return (pc 0, since ra is 0) ends the frame.
struct EeInvocationFrame {
    enum Kind : uint8_t {
        Interrupt = 0,
        Alarm = 1,
        VblankCallback = 2,
        SifCompletion = 3,
        SyscallOverride = 4,
        ThreadExit = 5,
        SifCommand = 7,
    };
    uint8_t kind = Interrupt;
    uint64_t serial = 0;
    uint64_t tag = 0;  // the syscall number for SyscallOverride
    R5900Context context;
    std::function<void(const R5900Context& finished, R5900Context& resumed)> continuation;

    // A frame with a reset context that calls pc with ra = 0 and the given gp and sp (0: a stack at delivery).
    static EeInvocationFrame call(uint8_t kind, uint32_t pc, uint32_t gp = 0, uint32_t sp = 0);
};

struct EeThread {
    enum Status : uint8_t { Running = 0, Ready = 1, Waiting = 2, WaitingSuspended = 3, Suspended = 4, Dormant = 5 };
    int32_t id = 0;  // > 0 guest thread (1 is the main thread), < 0 carrier thread
    R5900Context context;
    uint32_t entry = 0;
    uint32_t stack = 0;
    int32_t stackSize = 0;
    uint32_t gp = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
    int32_t startArgument = 0;
    int32_t initPriority = 0;
    int32_t priority = 0;
    uint8_t status = Dormant;
    int32_t suspendCount = 0;
    int32_t wakeupCount = 0;
    bool ownsStack = false;
    uint32_t tlsAddress = 0;
    EeWait wait;
    EeContinuation resumeContinuation;
    // Nested invocations, last = innermost. A deque keeps the contexts in place while frames are added.
    std::deque<EeInvocationFrame> frames;

    // The context kernel calls read and write: the innermost frame's, else the thread's own.
    R5900Context& activeContext() { return frames.empty() ? context : frames.back().context; }
};

struct EeSemaphore {
    int32_t id = 0;
    int32_t count = 0;
    int32_t maxCount = 0;
    int32_t initCount = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
    std::deque<int32_t> waiters;
};

struct EeEventFlag {
    int32_t id = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
    uint32_t initBits = 0;
    uint32_t bits = 0;
    std::deque<int32_t> waiters;
};

struct EeAlarm {
    int32_t id = 0;
    uint16_t time = 0;
    uint32_t handler = 0;
    uint32_t argument = 0;
    uint32_t gp = 0;
};

struct EeInterruptHandler {
    int32_t id = 0;
    int32_t cause = 0;
    uint32_t handler = 0;
    uint32_t arg = 0;
    uint32_t gp = 0;
    uint32_t sp = 0;
    uint8_t enabled = 1;
    int32_t order = 0;
};

// Parameters of createThread, as CreateThread reads them.
struct EeThreadParams {
    uint32_t entry = 0;
    uint32_t stack = 0;
    int32_t stackSize = 0;
    uint32_t gp = 0;
    int32_t initPriority = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
};

// The guest stack area that invocation stacks are carved from, top down; owned by the runtime.
struct EeStackArea {
    std::mutex* mutex = nullptr;
    uint32_t* start = nullptr;  // lowest usable address
    uint32_t* end = nullptr;    // one past the highest; moves down with every stack carved
};

// What the scheduler needs of the runtime that owns it. PS2Runtime implements it; tests use a small fake.
class EeSchedulerHost {
public:
    virtual ~EeSchedulerHost() = default;

    // The recompiled function of pc (appends pc to the calling thread's pc trace); never null.
    virtual RecompiledFunction lookupFunction(uint32_t pc) = 0;
    // True when pc is 4-aligned, inside the slot table's range and its slot is filled.
    virtual bool hasRecompiledFunction(uint32_t pc) const = 0;
    virtual void reportMissingBranchTarget(uint8_t* rdram, R5900Context& ctx, uint32_t target, uint32_t source,
                                           uint32_t kind, const char* label) = 0;

    virtual R5900Context& mainContext() = 0;
    virtual void publishGuestSnapshot(uint32_t pc, uint32_t ra, uint32_t sp, uint32_t gp) = 0;

    // EE cycles for the IOP (8 EE cycles to one IOP cycle); never called with the scheduler mutex held.
    virtual void handOffIopCycles(uint64_t eeCycles) = 0;
    // Mailbox wake-ups: the IOP side's SIF commands, the VIF1 worker's completions.
    virtual void drainSifCommands() = 0;
    virtual void retireVif1Completions() = 0;
    // Vblank start, in this order: the VIF1 worker's vsync barrier (when it runs; fbrst of the current thread's
    // active context, or null), then the per-vblank cabinet step.
    virtual void vif1Vsync(const uint32_t* currentFbrst) = 0;
    virtual void syncCabinetInput(uint8_t* rdram, uint64_t tick) = 0;

    virtual EeStackArea asyncStackArea() = 0;
    // Guest heap; 0 when out of memory.
    virtual uint32_t guestMalloc(uint32_t size, uint32_t alignment) = 0;
    virtual void guestFree(uint32_t address) = 0;
};

class EeScheduler {
public:
    EeScheduler(PS2Runtime* runtime, PS2Memory& memory, EeSchedulerHost& host);
    ~EeScheduler();
    EeScheduler(const EeScheduler&) = delete;
    EeScheduler& operator=(const EeScheduler&) = delete;

    // ---- Core ----
    void start(uint8_t* rdram, const R5900Context& mainContext);
    void run();
    bool advanceCycles(uint32_t n);
    void handOffIopCycles();
    void enterKernel(R5900Context& context, uint8_t* rdram);

    EeThread* findThread(int32_t id);
    EeThread* currentThread() { return currentThreadId ? findThread(currentThreadId) : nullptr; }
    int32_t getCurrentThreadId() const { return currentThreadId; }
    R5900Context* currentContext();

    int32_t createThread(const EeThreadParams& params);
    int32_t deleteThread(int32_t id, uint32_t* stackToFree);
    int32_t startThread(int32_t id, int32_t argument, const R5900Context& starter);
    void finishThread(EeThread& thread);
    [[noreturn]] void exitCurrentThread(bool deleteRecord);
    void setCurrentThreadStack(uint32_t stack, int32_t stackSize, uint32_t gp);

    void requeueThread(EeThread& thread, bool atFront);
    void removeFromReadyQueue(EeThread& thread);
    EeThread* popHighestReadyThread();
    void notePreemption(EeThread& thread, bool fromInterrupt);
    void switchIfRescheduled(bool fromInterrupt);

    void mirrorMainContext();
    void publishLastDispatch();

    // ---- Waits, wake-ups and invocations ----
    [[noreturn]] void blockCurrentThread(EeWait wait);
    void wakeThread(EeThread& thread, int32_t result, bool fromInterrupt);
    void cancelWait(EeThread& thread);
    uint64_t currentTick() const { return tick; }
    [[noreturn]] void blockUntilTick(uint64_t targetTick, int32_t resultValue, EeContinuation continuation);
    void wakeTickWaiters(uint64_t now);
    [[noreturn]] void blockOnKey(uint64_t secondKey, EeContinuation continuation);
    void wakeKeyedWaiters(int32_t key, uint64_t secondKey, int32_t result);
    void queueInvocation(EeInvocationFrame frame);
    [[noreturn]] void enterInvocation(EeInvocationFrame frame);
    [[noreturn]] void enterInvocations(std::vector<EeInvocationFrame> frames);
    uint32_t allocateInvocationStack();
    void dispatchInterruptCause(int row, int32_t cause);
    EeThread* acquireCarrierThread();

    // ---- Semaphores, event flags and alarms (EeSchedulerSync.cpp) ----
    // Each answers the new id or 0 on success, else the kernel's negative code.
    int32_t createSemaphore(int32_t initCount, int32_t maxCount, uint32_t attr, uint32_t option);
    int32_t deleteSemaphore(int32_t id, bool fromInterrupt);
    int32_t signalSemaphore(int32_t id, bool fromInterrupt);
    EeSemaphore* findSemaphore(int32_t id);
    int32_t createEventFlag(uint32_t initBits, uint32_t attr, uint32_t option);
    int32_t deleteEventFlag(int32_t id);
    EeEventFlag* findEventFlag(int32_t id);
    // 0 when satisfied at once; otherwise blocks the current thread (does not return).
    int32_t waitEventFlag(int32_t id, uint32_t bits, uint32_t mode, uint32_t resultAddress);
    void wakeEventFlagWaiters(EeEventFlag& flag, bool fromInterrupt);
    int32_t setAlarm(uint32_t ticks, uint32_t handler, uint32_t argument, uint32_t gp);
    int32_t releaseAlarm(int32_t id);

    // ---- Timed events, vblank, mailbox, idling, pause ----
    void addTimedEvent(uint64_t cycleDeadline, int64_t hostDeadline, EeSchedulerEvent event);
    void updateEarliestDeadline();
    void serviceEvents();
    void runDueTimedEvents();
    void handleEvent(const EeSchedulerEvent& event);
    void idleWait();
    // Called with the mutex held (by `lock`); true when a mailbox event, a stop or a pause ended the wait.
    bool waitUntilDeadline(std::unique_lock<std::mutex>& lock, int64_t hostDeadline);
    void requestStop();
    void setPaused(bool paused);
    // Any host thread: a stop event stops the scheduler, every other event goes into the mailbox.
    void postEvent(const EeSchedulerEvent& event);

    // ---- State (names as the kernel calls use them) ----
    PS2Runtime* runtime;
    uint8_t* rdram = nullptr;
    std::array<std::deque<int32_t>, kPriorityLevels> readyQueues;
    std::unordered_map<int32_t, EeThread> threads;
    std::unordered_map<int32_t, EeSemaphore> semaphores;
    std::unordered_map<int32_t, EeEventFlag> eventFlags;
    std::unordered_map<int32_t, EeAlarm> alarms;
    std::array<std::unordered_map<int32_t, EeInterruptHandler>, 2> interruptHandlers;
    int32_t nextThreadId = 2;
    int32_t nextCarrierId = -1;
    int32_t nextSemaphoreId = 1;
    int32_t nextEventFlagId = 1;
    int32_t nextAlarmId = 1;
    std::array<int32_t, 2> handlerIdCounter{1, 1};
    std::array<int32_t, 2> handlerHeadOrder{0, 0};
    std::array<int32_t, 2> handlerTailOrder{1000, 1000};
    std::array<uint32_t, 2> causeMask{0xFFFF'FFFF, 0xFFFF'FFFF};
    int32_t currentThreadId = 0;
    bool needReschedule = false;
    bool slicePreempted = false;
    bool inInterruptInvocation = false;
    uint32_t pendingTimerCauses = 0;
    uint64_t cycles = 0;
    uint64_t yieldCount = 0;
    uint64_t pendingIopCycles = 0;
    uint64_t nextSliceCheck = kEeCyclesPerSlice;
    uint32_t gameThreadId = 0;
    // Written under `mutex` (serviceNeeded also by the GameThread alone); read without it on the fast path.
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> pauseWaiting{false};
    std::atomic<bool> serviceNeeded{false};
    int32_t dispatchCountdown = 0;
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<EeSchedulerEvent> mailbox;
    std::vector<EeTimedEvent> timedEvents;
    std::deque<EeInvocationFrame> pendingInvocations;
    uint64_t timedEventSequence = 0;
    uint64_t invocationSerial = 0;
    uint64_t tick = 0;
    uint32_t vsyncFlagAddress = 0;
    uint32_t vsyncTickAddress = 0;
    uint32_t vblankCallback = 0;
    uint32_t vblankCallbackGp = 0;
    uint32_t vblankCallbackSp = 0;
    std::unordered_map<uint64_t, uint32_t> invocationStacks;
    std::atomic<uint64_t> earliestDeadline{0};  // written under `mutex`
    std::array<uint32_t*, 2> timerRegisterSlots{};

private:
    void makeCurrent(EeThread& thread);
    void deliverPendingInvocation(EeThread& thread);
    void dispatch(EeThread& thread);
    void scheduleNextVblank(const EeTimedEvent& due);
    void advanceIdleClock(uint64_t delta);
    void pauseWait();
    void resetTables();

    PS2Memory& m_memory;
    EeSchedulerHost& m_host;
};
