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
#include "runtime/ee/PS2Memory.h"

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
    enum class Type : uint8_t {
        Stop = 0,
        VblankStart = 1,
        VblankEnd = 2,
        TaggedWake = 3,
        KeyedWake = 4,
        AlarmExpired = 5
    };
    Type type = Type::Stop;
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

using EeWaitValues = std::variant<std::monostate, EeSemaphoreWait, EeEventFlagWait, EeTickWait, EeKeyedWait>;

struct EeWait {
    enum class Reason : uint8_t {
        None = 0,
        Sleep = 1,
        Semaphore = 2,
        EventFlag = 3,
        Tick = 4,
        Keyed = 5,
        KeyedOnce = 6
    };
    Reason reason = Reason::None;
    EeWaitValues values;
    EeContinuation continuation;
};

// One guest function the host runs on behalf of the system. Its return (pc 0, since ra is 0) ends the frame.
struct EeInvocationFrame {
    enum class Kind : uint8_t {
        Interrupt = 0,
        Alarm = 1,
        VblankCallback = 2,
        SifCompletion = 3,
        SyscallOverride = 4,
        ThreadExit = 5,
        SifCommand = 7,
    };
    Kind kind = Kind::Interrupt;
    uint64_t serial = 0;
    uint64_t tag = 0;  // the syscall number for SyscallOverride
    R5900Context context;
    std::function<void(const R5900Context& finished, R5900Context& resumed)> continuation;

    // A frame with a reset context that calls pc with ra = 0 and the given gp and sp (0: a stack at delivery).
    static EeInvocationFrame call(Kind kind, uint32_t pc, uint32_t gp = 0, uint32_t sp = 0);
};

struct EeThread {
    enum class Status : uint8_t {
        Running = 0,
        Ready = 1,
        Waiting = 2,
        WaitingSuspended = 3,
        Suspended = 4,
        Dormant = 5
    };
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
    Status status = Status::Dormant;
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
    bool isWaiting() const { return status == Status::Waiting || status == Status::WaitingSuspended; }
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

// Keeps the area clear of a guest thread's own stack [low, high) (RDRAM offsets), so that no handler frame is
// ever placed inside it: where the two overlap, the area shrinks to the larger of its parts below and above the
// stack. False, changing nothing, when neither part holds one invocation stack. Takes the area's mutex.
[[nodiscard]] bool noteGuestStackRange(const EeStackArea& area, uint32_t low, uint32_t high);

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

// Game thread only, unless a comment says otherwise. Operations that end the current thread's turn throw
// EeDispatcherTransfer (marked [[noreturn]]).
class EeScheduler {
public:
    EeScheduler(PS2Runtime* runtime, PS2Memory& memory, EeSchedulerHost& host);
    ~EeScheduler();
    EeScheduler(const EeScheduler&) = delete;
    EeScheduler& operator=(const EeScheduler&) = delete;

    // ---- Core ----
    void start(uint8_t* rdram, const R5900Context& mainContext);
    void run();
    // Charges n EE cycles (at least 1); true when the calling guest code must return to the scheduler.
    bool advanceCycles(uint32_t n);
    // The common charge of n cycles (at least 1): the clock stays below the quiet limit, so no timer interrupt, no
    // timer step besides counting, IOP hand-off, service, stop, due deadline or time-slice check is reached; only
    // the two clocks move (the timer counters catch up later). Then the charge is made and the answer is true;
    // false changes nothing and leaves the charge to advanceCycles.
    bool chargeQuietly(uint32_t n);
    // A charge of n cycles (at least 1) that may have something to do: the timer step, then finishCycleCharge.
    bool chargeFully(uint32_t n);
    // The rest of a charge that found something to do: timer causes, the IOP hand-off, a service, a stop, a due
    // deadline or the time-slice check.
    bool finishCycleCharge();
    // Records the current thread's wait and leaves no thread current; blockCurrentThread then throws.
    void parkCurrentThread(EeWait::Reason reason, const EeWaitValues& values);
    // Makes the calling context's thread current (starting the scheduler if it has not started yet).
    void enterKernel(R5900Context& context, uint8_t* rdram);

    EeThread* findThread(int32_t id);
    EeThread* currentThread() { return m_currentThreadId ? findThread(m_currentThreadId) : nullptr; }
    int32_t getCurrentThreadId() const { return m_currentThreadId; }
    R5900Context* currentContext();

    // What the guest call dispatcher and the timer wait read: the EE cycle clock, the number of times
    // advanceCycles asked its caller to return, whether the run loop has work waiting, and the cycles left until
    // the next time-slice check or timed event.
    uint64_t cycles() const { return m_cycles; }
    uint64_t yieldCount() const { return m_yieldCount; }
    bool serviceNeeded() const { return m_serviceNeeded.load(std::memory_order_relaxed); }
    uint64_t cyclesUntilNextCheck() const;

    // ---- Threads ----
    // Each answers the new id or 0 on success, else the kernel's negative code.
    int32_t createThread(const EeThreadParams& params);
    int32_t deleteThread(int32_t id, uint32_t* stackToFree);
    int32_t startThread(int32_t id, int32_t argument, const R5900Context& starter);
    void finishThread(EeThread& thread);
    [[noreturn]] void exitCurrentThread(bool deleteRecord);
    void setCurrentThreadStack(uint32_t stack, int32_t stackSize, uint32_t gp);
    // One more suspension: a running thread gives up the processor, a ready one leaves its queue, a waiting one
    // goes on waiting suspended.
    void suspendThread(EeThread& thread);
    // One suspension less; at the last, a waiting thread goes on waiting and a suspended one becomes ready (and
    // preempts the current thread when it is better).
    void resumeThread(EeThread& thread);
    // The thread's new priority; the previous one is returned. A ready thread moves to the back of its new queue.
    int32_t changeThreadPriority(EeThread& thread, int32_t priority, bool fromInterrupt);
    // The current thread gives way when it has this priority; otherwise the queue's first thread goes to its end.
    void rotateReadyQueue(int32_t priority);
    // Yielding: when a better thread was made ready, the current thread goes back to the front of its queue and
    // gives up the processor (not from interrupt context, where the switch waits for the handler's end).
    void switchIfRescheduled(bool fromInterrupt);

    // ---- Waits, wake-ups and invocations ----
    [[noreturn]] void blockCurrentThread(EeWait wait);
    // The same for a wait without a continuation. The throw is made inline, in the kernel call's own frame, and
    // the call keeps no object that unwinding must destroy: a thread switch unwinds as few frames as it can.
    [[noreturn]] void blockCurrentThread(EeWait::Reason reason, EeWaitValues values = {}) {
        parkCurrentThread(reason, values);
        throw EeDispatcherTransfer{};
    }
    void wakeThread(EeThread& thread, int32_t result, bool fromInterrupt);
    void cancelWait(EeThread& thread);
    uint64_t currentTick() const { return m_tick; }
    [[noreturn]] void blockUntilTick(uint64_t targetTick, int32_t resultValue, EeContinuation continuation);
    [[noreturn]] void blockOnKey(uint64_t secondKey, EeContinuation continuation);
    void wakeKeyedWaiters(int32_t key, uint64_t secondKey, int32_t result);
    void queueInvocation(EeInvocationFrame frame);
    [[noreturn]] void enterInvocation(EeInvocationFrame frame);
    [[noreturn]] void enterInvocations(std::vector<EeInvocationFrame> frames);
    uint32_t allocateInvocationStack();

    // ---- Interrupt handlers (row 0 INTC, row 1 DMAC) and the vblank flag ----
    // The new handler's id (the kernel's id rule), or -1 when every id is in use. At the tail it runs after,
    // otherwise before, every handler of the row added so far.
    int32_t addInterruptHandler(int row, EeInterruptHandler handler, bool atTail);
    // Removes handler id when it serves cause.
    void removeInterruptHandler(int row, int32_t id, int32_t cause);
    void setInterruptHandlerEnabled(int row, int32_t id, bool enabled);
    // Sets or clears the mask bit of a cause below 32; true when the bit changed.
    bool setCauseEnabled(int row, uint32_t cause, bool enabled);
    // Queues every enabled handler of the cause, unless the cause is masked.
    void dispatchInterruptCause(int row, int32_t cause);
    // The one-shot words the next vblank start writes (0: none).
    void setVSyncFlag(uint32_t flagAddress, uint32_t tickAddress);
    // The guest function every vblank start queues (0: none) with its gp and stack word; answers the handler it
    // replaces.
    uint32_t swapVblankCallback(uint32_t handler, uint32_t gp, uint32_t stack);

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

    // ---- Timed events, mailbox, pause and stop ----
    // Any host thread.
    void addTimedEvent(uint64_t cycleDeadline, int64_t hostDeadline, EeSchedulerEvent event);
    void requestStop();
    void setPaused(bool paused);
    // A stop event stops the scheduler, every other event goes into the mailbox.
    void postEvent(const EeSchedulerEvent& event);
    // True while the run loop sits in its pause wait; any host thread.
    bool pauseWaiting() const { return m_pauseWaiting.load(std::memory_order_acquire); }

private:
    friend struct EeSchedulerAccess;  // tests and benchmarks reach the state through it

    void makeCurrent(EeThread& thread);
    void deliverPendingInvocation(EeThread& thread);
    void dispatch(EeThread& thread);
    void handOffIopCycles();
    void mirrorMainContext();
    void publishLastDispatch();
    void requeueThread(EeThread& thread, bool atFront);
    void removeFromReadyQueue(EeThread& thread);
    EeThread* popHighestReadyThread();
    // The preemption rule: a ready thread of readyPriority takes the processor from the current thread when its
    // priority is higher (its number lower).
    bool preempts(int32_t readyPriority);
    // A thread just made ready: when it preempts the current thread, the current one gives way at the next safe
    // point, and from interrupt context the run loop looks at once.
    void notePreemption(const EeThread& thread, bool fromInterrupt);
    void wakeTickWaiters(uint64_t now);
    EeThread* acquireCarrierThread();
    void updateEarliestDeadline();  // with the mutex held
    // m_quietUntil from the slice check, the earliest deadline, the next timer interrupt and the cycles left
    // before the IOP hand-off; 0 while a service is needed or the timer step has work besides counting. Game
    // thread.
    void refreshQuietLimit();
    // Sets m_serviceNeeded and drops the quiet limit, so that the next charge sees the service. Any host thread.
    void flagService();
    void serviceEvents();
    void runDueTimedEvents();
    void handleEvent(const EeSchedulerEvent& event);
    void idleWait();
    // Called with the mutex held (by `lock`); true when a mailbox event, a stop or a pause ended the wait.
    bool waitUntilDeadline(std::unique_lock<std::mutex>& lock, int64_t hostDeadline);
    void scheduleNextVblank(const EeTimedEvent& due);
    void advanceIdleClock(uint64_t delta);
    void pauseWait();
    void resetTables();

    // State, with the names the kernel's records give it.
    PS2Runtime* m_runtime;  // handed to every guest function
    uint8_t* m_rdram = nullptr;
    std::array<std::deque<int32_t>, kPriorityLevels> m_readyQueues;
    std::unordered_map<int32_t, EeThread> m_threads;
    std::unordered_map<int32_t, EeSemaphore> m_semaphores;
    std::unordered_map<int32_t, EeEventFlag> m_eventFlags;
    std::unordered_map<int32_t, EeAlarm> m_alarms;
    std::array<std::unordered_map<int32_t, EeInterruptHandler>, 2> m_interruptHandlers;
    int32_t m_nextThreadId = 2;
    int32_t m_nextCarrierId = -1;
    int32_t m_nextSemaphoreId = 1;
    int32_t m_nextEventFlagId = 1;
    int32_t m_nextAlarmId = 1;
    std::array<int32_t, 2> m_handlerIdCounter{1, 1};
    std::array<int32_t, 2> m_handlerHeadOrder{0, 0};
    std::array<int32_t, 2> m_handlerTailOrder{1000, 1000};
    std::array<uint32_t, 2> m_causeMask{0xFFFF'FFFF, 0xFFFF'FFFF};
    int32_t m_currentThreadId = 0;
    bool m_needReschedule = false;
    bool m_slicePreempted = false;
    bool m_inInterruptInvocation = false;
    uint32_t m_pendingTimerCauses = 0;
    uint64_t m_cycles = 0;
    uint64_t m_yieldCount = 0;
    uint64_t m_pendingIopCycles = 0;
    uint64_t m_nextSliceCheck = kEeCyclesPerSlice;
    // The first cycle count at which a charge has more to do than count: at most nextSliceCheck, the earliest
    // deadline, the next timer interrupt and the count at which the IOP hand-off is due, and 0 while a service is
    // needed or the timer step has work besides counting (the memory drops it to 0 on every access that may give
    // the step work); the timer counters catch up with m_cycles at the full charges. Lower than that is harmless
    // (that charge takes the full path, which renews it); every change that could bring one of them below it
    // renews it or drops it. Written by the game thread, dropped by any.
    std::atomic<uint64_t> m_quietUntil{0};
    uint32_t m_gameThreadId = 0;
    // Written under `m_mutex` (m_serviceNeeded also by the GameThread alone); read without it on the fast path.
    // m_serviceNeeded is set with every stop request and whenever timer causes become pending, and stays set
    // while either holds; while it is set the quiet limit is 0.
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_pauseWaiting{false};
    std::atomic<bool> m_serviceNeeded{false};
    int32_t m_dispatchCountdown = 0;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<EeSchedulerEvent> m_mailbox;
    std::vector<EeTimedEvent> m_timedEvents;
    std::deque<EeInvocationFrame> m_pendingInvocations;
    uint64_t m_timedEventSequence = 0;
    uint64_t m_invocationSerial = 0;
    uint64_t m_tick = 0;
    uint32_t m_vsyncFlagAddress = 0;
    uint32_t m_vsyncTickAddress = 0;
    uint32_t m_vblankCallback = 0;
    uint32_t m_vblankCallbackGp = 0;
    uint32_t m_vblankCallbackSp = 0;
    std::unordered_map<uint64_t, uint32_t> m_invocationStacks;
    std::atomic<uint64_t> m_earliestDeadline{0};  // written under `m_mutex`

    PS2Memory& m_memory;
    EeSchedulerHost& m_host;
};

// Inline: the guest call dispatcher charges every dispatch, and most charges only count.
inline bool EeScheduler::chargeQuietly(uint32_t n) {
    const uint64_t cycles = m_cycles + n;
    // The limit stands for a service, a stop, pending timer causes and the timer step as well (see m_quietUntil).
    if (cycles >= m_quietUntil.load(std::memory_order_relaxed)) [[unlikely]]
        return false;
    m_cycles = cycles;
    m_pendingIopCycles += n;
    return true;
}

inline bool EeScheduler::advanceCycles(uint32_t n) {
    const uint32_t charged = n > 1 ? n : 1;
    if (chargeQuietly(charged)) [[likely]]
        return false;
    return chargeFully(charged);
}
