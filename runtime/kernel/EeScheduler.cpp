// The scheduler's core: start, the run loop, dispatch, cycle accounting with time slices, thread records, ready
// queues and the IOP hand-off.

#include "runtime/kernel/EeScheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/kernel/KernelErrors.h"

namespace {

constexpr int32_t kMainThreadId = 1;
constexpr int32_t kMaxGuestThreadId = 255;
// Guest ids run from 2 to 255, so 254 tries visit each of them exactly once before createThread
// gives up.
constexpr int kThreadIdTries = 254;
constexpr int32_t kDispatchesPerMirror = 4096;
using ps2_syscalls::kErrorIllegalPriority;
using ps2_syscalls::kErrorIllegalThreadId;
using ps2_syscalls::kErrorNotDormant;
using ps2_syscalls::kErrorUnknownThreadId;

// Zero is kept back because enterKernel reads m_gameThreadId == 0 as "not started yet"; a hash
// whose low 32 bits are all zero therefore becomes 1.
uint32_t hostThreadId() {
    const auto id = static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    return id == 0 ? 1 : id;
}

void setLow64(R5900Gpr& reg, uint64_t value) {
    reg.u64[0] = value;
    reg.u64[1] = 0;
}

}  // namespace

int64_t eeHostNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

EeInvocationFrame EeInvocationFrame::call(Kind kind, uint32_t pc, uint32_t gp, uint32_t sp) {
    EeInvocationFrame frame;
    frame.kind = kind;
    frame.context.reset();
    frame.context.pc = pc;
    setLow64(frame.context.gpr[28], gp);
    setLow64(frame.context.gpr[29], sp);
    setLow64(frame.context.gpr[31], 0);
    return frame;
}

EeScheduler::EeScheduler(PS2Runtime* owner, PS2Memory& memory, EeSchedulerHost& host)
    : m_runtime(owner), m_memory(memory), m_host(host) {
    // The memory keeps pointers to these two members, so the destructor has to detach them before
    // the scheduler's storage goes away.
    m_memory.attachScheduler(&m_quietUntil, &m_cycles);
}

EeScheduler::~EeScheduler() {
    requestStop();
    m_memory.attachScheduler(nullptr, nullptr);
}

void EeScheduler::resetTables() {
    for (auto& queue : m_readyQueues) queue.clear();
    m_threads.clear();
    m_semaphores.clear();
    m_eventFlags.clear();
    m_alarms.clear();
    for (auto& row : m_interruptHandlers) row.clear();
    m_nextThreadId = 2;
    m_nextCarrierId = -1;
    m_nextSemaphoreId = m_nextEventFlagId = m_nextAlarmId = 1;
    m_handlerIdCounter = {1, 1};
    m_handlerHeadOrder = {0, 0};
    m_handlerTailOrder = {1000, 1000};
    m_causeMask = {0xFFFF'FFFF, 0xFFFF'FFFF};
    m_currentThreadId = 0;
    m_needReschedule = m_slicePreempted = m_inInterruptInvocation = false;
    m_pendingTimerCauses = 0;
    m_cycles = m_yieldCount = m_pendingIopCycles = 0;
    m_nextSliceCheck = kEeCyclesPerSlice;
    m_stopRequested = false;
    m_pauseWaiting = false;
    m_serviceNeeded = false;
    m_dispatchCountdown = 0;
    m_invocationStacks.clear();
    m_earliestDeadline = 0;
    // Stays last, since the limit is worked out from the slice check, the IOP count, the service
    // flag and the deadline reset above.
    refreshQuietLimit();
}

// Leaves the main thread Ready but not current: run or enterKernel has to take it from its queue.
// Setting m_gameThreadId also marks the scheduler as started. The tables are reset before the main
// record is made, because the reset clears m_threads.
void EeScheduler::start(uint8_t* rdramBase, const R5900Context& mainContext) {
    m_gameThreadId = hostThreadId();
    m_rdram = rdramBase;
    resetTables();
    {
        std::lock_guard lock(m_mutex);
        m_mailbox.clear();
        m_timedEvents.clear();
        m_pendingInvocations.clear();
        m_earliestDeadline = 0;
    }
    m_timedEventSequence = m_invocationSerial = m_tick = 0;
    m_vsyncFlagAddress = m_vsyncTickAddress = 0;
    m_vblankCallback = m_vblankCallbackGp = m_vblankCallbackSp = 0;
    m_memory.gsPrivileged[PS2Memory::kGsVblankCount].store(0, std::memory_order_release);
    m_memory.timers = {};

    EeThread& main = m_threads[kMainThreadId];
    main.id = kMainThreadId;
    main.context = mainContext;
    main.entry = mainContext.pc;
    main.gp = mainContext.gpr[28].u32[0];
    requeueThread(main, false);

    addTimedEvent(m_cycles + kEeCyclesPerVblank, eeHostNowNs() + kHostNsPerVblank,
                  {EeSchedulerEvent::Type::VblankStart, 0, 0});
}

// Expects a thread that is in no ready queue, as popHighestReadyThread leaves it; otherwise its id
// could be popped again while it runs. The thread gets a whole slice from now: made current at
// cycle 100,000, it is checked at 165,536. The quiet limit depends on that check, hence the
// refresh.
void EeScheduler::makeCurrent(EeThread& thread) {
    thread.status = EeThread::Status::Running;
    m_currentThreadId = thread.id;
    m_nextSliceCheck = m_cycles + kEeCyclesPerSlice;
    m_slicePreempted = false;
    refreshQuietLimit();
}

void EeScheduler::run() {
    while (!m_stopRequested) {
        if (m_paused) pauseWait();
        serviceEvents();
        if (m_stopRequested) break;

        // Ready threads come before pending invocations here. With no thread to run, an invocation
        // borrows a carrier thread, and only when there is neither does the loop go idle. While a
        // thread is current, dispatch places invocations on top of it instead.
        if (m_currentThreadId == 0) {
            if (EeThread* next = popHighestReadyThread()) {
                makeCurrent(*next);
            } else if (m_pendingInvocations.empty()) {
                mirrorMainContext();
                publishLastDispatch();
                idleWait();
                continue;
            } else {
                EeThread* carrier = acquireCarrierThread();
                makeCurrent(*carrier);
                deliverPendingInvocation(*carrier);
            }
        }
        if (EeThread* current = findThread(m_currentThreadId))
            dispatch(*current);
        else
            m_currentThreadId = 0;
    }
    mirrorMainContext();
}

// The queue must not be empty. An invocation without a stack pointer gets its stack here, at
// delivery, and the frame becomes the thread's active context, so the next dispatch runs it before
// the code beneath.
void EeScheduler::deliverPendingInvocation(EeThread& thread) {
    EeInvocationFrame frame = std::move(m_pendingInvocations.front());
    m_pendingInvocations.pop_front();
    if (frame.context.gpr[29].u32[0] == 0) setLow64(frame.context.gpr[29], allocateInvocationStack());
    thread.frames.push_back(std::move(frame));
}

// Gives the thread one turn: a stored continuation runs first, then either the guest function at
// pc is called or, at pc 0, the innermost frame or the whole thread is ended. Nothing loops here;
// run calls again for the next step.
void EeScheduler::dispatch(EeThread& thread) {
    if (thread.resumeContinuation) {
        // The member is emptied before the call so that a new continuation stored during the call
        // survives. The explicit null is needed because a moved-from std::function has an
        // unspecified value.
        EeContinuation resume = std::move(thread.resumeContinuation);
        thread.resumeContinuation = nullptr;
        try {
            resume(thread.activeContext());
        } catch (const EeDispatcherTransfer&) {
        }
        // The continuation may have blocked or ended the thread, and exitCurrentThread can even
        // erase its record, so `thread` must not be touched after this point when nothing is
        // current.
        if (m_currentThreadId == 0) return;
    }

    R5900Context& ctx = thread.activeContext();
    // Copying the whole main context is spread out: the countdown restarts at 4095, so one
    // dispatch in 4096 that gets this far makes the copy.
    if (m_dispatchCountdown == 0) {
        mirrorMainContext();
        m_dispatchCountdown = kDispatchesPerMirror - 1;
    } else {
        --m_dispatchCountdown;
    }
    m_host.publishGuestSnapshot(ctx.pc, ctx.gpr[31].u32[0], ctx.gpr[29].u32[0], ctx.gpr[28].u32[0]);

    if (ctx.pc != 0) {
        // Only a thread without frames takes an invocation, so a second one waits until the first
        // has returned. The thread's own context stays untouched underneath and goes on from its
        // pc afterwards.
        if (!m_pendingInvocations.empty() && thread.frames.empty()) {
            deliverPendingInvocation(thread);
            return;
        }
        // A thread's own code with no function at pc is reported and the thread finished. An
        // invocation only has its pc cleared, so the next dispatch treats it as returned and still
        // runs its continuation.
        if (!m_host.hasRecompiledFunction(ctx.pc)) {
            if (thread.frames.empty()) {
                m_host.reportMissingBranchTarget(m_rdram, ctx, ctx.pc, ctx.pc, 0, "EE scheduler");
                finishThread(thread);
                m_currentThreadId = 0;
            } else {
                thread.frames.back().context.pc = 0;
            }
            return;
        }
        const RecompiledFunction function = m_host.lookupFunction(ctx.pc);
        // When the charge asks for a yield, the function is not entered. The pc is unchanged, so a
        // later dispatch of the same context starts at the same address.
        if (advanceCycles(kEeCyclesPerDispatch)) return;
        // Set just for the guest call: while it is true, switchIfRescheduled does not throw and
        // notePreemption flags a service instead. Each way out of the call clears it, or later
        // kernel calls would be taken for interrupt context.
        m_inInterruptInvocation =
            !thread.frames.empty() && thread.frames.back().kind == EeInvocationFrame::Kind::Interrupt;
        try {
            function(m_rdram, &ctx, m_runtime);
        } catch (const EeDispatcherTransfer&) {
        } catch (...) {
            m_inInterruptInvocation = false;
            throw;
        }
        m_inInterruptInvocation = false;
        serviceEvents();
        if (m_needReschedule && m_currentThreadId != 0) {
            // A thread whose slice ran out goes to the back of its queue, letting equals take
            // turns; one displaced by a better thread goes to the front and keeps its place.
            if (EeThread* current = findThread(m_currentThreadId)) requeueThread(*current, !m_slicePreempted);
            m_currentThreadId = 0;
            m_needReschedule = m_slicePreempted = false;
        }
        return;
    }

    if (!thread.frames.empty()) {
        // The frame is popped before its continuation runs, so activeContext() already names the
        // context beneath, which receives the result, and the continuation may add new frames.
        EeInvocationFrame finished = std::move(thread.frames.back());
        thread.frames.pop_back();
        if (finished.continuation) {
            try {
                finished.continuation(finished.context, thread.activeContext());
            } catch (const EeDispatcherTransfer&) {
            }
        }
        return;
    }

    if (thread.id > 0)
        printErrorLine(
            "[EeScheduler] thread {} reached pc=0 from branch_pc=0x{:x} ra=0x{:x}; treating as "
            "thread exit",
            thread.id, ctx.branchPc, ctx.gpr[31].u32[0]);
    const bool programEnded = thread.id == kMainThreadId;
    finishThread(thread);
    m_currentThreadId = 0;
    mirrorMainContext();
    publishLastDispatch();
    // The main thread's entry is the program's main: once it returns the program has ended, as the kernel's exit
    // after main ends it, and the run stops so that the runtime reports it and closes the window.
    if (programEnded) requestStop();
}

// Copies the thread's own context, not activeContext(), so the registers of an invocation running
// on the main thread do not show up in the host's copy.
void EeScheduler::mirrorMainContext() {
    if (EeThread* main = findThread(kMainThreadId)) m_host.mainContext() = main->context;
}

void EeScheduler::publishLastDispatch() {
    EeThread* source = findThread(kMainThreadId);
    if (!source) {
        for (auto& [id, thread] : m_threads)
            if (id > 0 && thread.status != EeThread::Status::Dormant) {
                source = &thread;
                break;
            }
    }
    if (!source) return;
    const R5900Context& ctx = source->activeContext();
    m_host.publishGuestSnapshot(ctx.pc, ctx.gpr[31].u32[0], ctx.gpr[29].u32[0], ctx.gpr[28].u32[0]);
}

// The order matters: finishCycleCharge needs the new clock, timer causes and IOP count, and may
// itself move the slice check or empty that count, so the quiet limit is renewed only afterwards.
bool EeScheduler::chargeFully(uint32_t n) {
    m_cycles += n;
    m_pendingTimerCauses |= m_memory.catchUpTimers(n);
    m_pendingIopCycles += n;
    const bool yielding = finishCycleCharge();
    refreshQuietLimit();
    return yielding;
}

// Takes the nearest point at which a charge has more to do than count. At cycle 100,000 with a
// slice check at 165,536, 0x700 IOP cycles pending and nothing else due, 0x100 cycles of room
// remain and the limit is 100,256. Of the following 8-cycle charges, 31 are quiet and the 32nd
// takes the full path. A limit of 0 sends each charge there.
void EeScheduler::refreshQuietLimit() {
    const uint64_t timerEvent = m_memory.cyclesUntilTimerEvent();
    const uint64_t due = m_earliestDeadline.load(std::memory_order_seq_cst);
    uint64_t limit = 0;
    if (!m_serviceNeeded.load(std::memory_order_seq_cst) && !m_memory.timerCausesWaiting() &&
        m_memory.stepIdleApartFromCounting()) {
        limit = m_nextSliceCheck;
        if (due != 0) limit = std::min(limit, due);
        if (timerEvent != kNoTimerEvent) limit = std::min(limit, m_cycles + timerEvent);
        const uint64_t iopRoom =
            m_pendingIopCycles < kIopHandOffThreshold ? kIopHandOffThreshold - m_pendingIopCycles : 0;
        limit = std::min(limit, m_cycles + iopRoom);
    }
    m_quietUntil.store(limit, std::memory_order_seq_cst);
    // Another host thread may have flagged a service or moved the earliest deadline after the loads above; its
    // drop may have come before this store. Looking again after the store catches it.
    if (limit != 0 &&
        (m_serviceNeeded.load(std::memory_order_seq_cst) || m_earliestDeadline.load(std::memory_order_seq_cst) != due))
        m_quietUntil.store(0, std::memory_order_relaxed);
}

// The flag is stored before the limit is dropped. If refreshQuietLimit misses the flag in its
// second look, its own store came earlier, so the zero written here is the one that remains.
void EeScheduler::flagService() {
    m_serviceNeeded.store(true, std::memory_order_seq_cst);
    m_quietUntil.store(0, std::memory_order_seq_cst);
}

// Pending timer causes become a service request before the service test, so the same charge
// already yields for them. A deadline of 0 means that no timed event is set.
bool EeScheduler::finishCycleCharge() {
    if (m_pendingTimerCauses) m_serviceNeeded.store(true, std::memory_order_relaxed);
    if (m_pendingIopCycles >= kIopHandOffThreshold) handOffIopCycles();

    if (m_serviceNeeded.load(std::memory_order_relaxed) || m_stopRequested.load(std::memory_order_relaxed)) {
        ++m_yieldCount;
        return true;
    }
    if (const uint64_t due = m_earliestDeadline.load(std::memory_order_relaxed); due != 0 && m_cycles >= due) {
        m_serviceNeeded.store(true, std::memory_order_relaxed);
        ++m_yieldCount;
        return true;
    }
    if (m_cycles < m_nextSliceCheck) return false;

    if (EeThread* current = currentThread()) {
        // At the end of a slice an equal or better ready thread is enough: at priority 10, queues
        // 0 to 10 are searched and a thread at 11 keeps waiting. The clamp keeps the index inside
        // the array.
        const int top = std::clamp(current->priority, 0, kPriorityLevels - 1);
        for (int p = 0; p <= top; ++p)
            if (!m_readyQueues[p].empty()) {
                m_needReschedule = m_slicePreempted = true;
                ++m_yieldCount;
                return true;
            }
    }
    m_slicePreempted = false;
    m_nextSliceCheck = m_cycles + kEeCyclesPerSlice;
    return false;
}

void EeScheduler::handOffIopCycles() {
    // The count is emptied before the host is called, so cycles charged during the call would
    // start a new count and not be wiped.
    const uint64_t total = m_pendingIopCycles;
    m_pendingIopCycles = 0;
    if (total != 0) m_host.handOffIopCycles(total);
}

// The first call starts the scheduler and takes the main thread from its queue. Later calls renew
// the RDRAM pointer and, if no thread is current, make the main thread current, removing it from
// its queue so that run cannot pop it a second time.
void EeScheduler::enterKernel(R5900Context& context, uint8_t* rdramBase) {
    EeThread* made = nullptr;
    if (m_gameThreadId == 0) {
        start(rdramBase, context);
        made = popHighestReadyThread();
    } else {
        m_rdram = rdramBase;
        if (m_currentThreadId != 0) return;
        made = findThread(kMainThreadId);
        if (made) removeFromReadyQueue(*made);
    }
    if (made) makeCurrent(*made);
}

// std::unordered_map keeps its elements in place when others are added, so the pointer holds until
// this very record is erased.
EeThread* EeScheduler::findThread(int32_t id) {
    const auto found = m_threads.find(id);
    return found == m_threads.end() ? nullptr : &found->second;
}

R5900Context* EeScheduler::currentContext() {
    EeThread* current = currentThread();
    return current ? &current->activeContext() : nullptr;
}

int32_t EeScheduler::createThread(const EeThreadParams& params) {
    if (params.initPriority < 1 || params.initPriority >= kPriorityLevels) return kErrorIllegalPriority;
    int32_t id = 0;
    for (int attempt = 0; attempt < kThreadIdTries && id == 0; ++attempt) {
        const int32_t candidate = m_nextThreadId;
        // The counter moves on even past an id in use and wraps from 255 to 2. It thus never
        // offers the main thread's id 1, and a freed id is not handed out again at once.
        m_nextThreadId = candidate == kMaxGuestThreadId ? 2 : candidate + 1;
        if (!m_threads.contains(candidate)) id = candidate;
    }
    if (id == 0) return -1;
    EeThread& thread = m_threads[id];
    thread.id = id;
    thread.context.reset();
    thread.entry = params.entry;
    thread.stack = params.stack;
    thread.stackSize = params.stackSize;
    thread.gp = params.gp;
    thread.attr = params.attr;
    thread.option = params.option;
    thread.initPriority = thread.priority = params.initPriority;
    thread.status = EeThread::Status::Dormant;
    return id;
}

int32_t EeScheduler::deleteThread(int32_t id, uint32_t* stackToFree) {
    if (id <= kMainThreadId) return kErrorIllegalThreadId;
    EeThread* thread = findThread(id);
    if (!thread) return kErrorUnknownThreadId;
    if (thread->status != EeThread::Status::Dormant) return kErrorNotDormant;
    // Ownership passes to the caller, which has to free the address: once the record is erased the
    // scheduler no longer knows it.
    if (thread->ownsStack && stackToFree) *stackToFree = thread->stack;
    m_threads.erase(id);
    return 0;
}

int32_t EeScheduler::startThread(int32_t id, int32_t argument, const R5900Context& starter) {
    EeThread* thread = findThread(id);
    if (!thread) return kErrorUnknownThreadId;
    if (thread->status != EeThread::Status::Dormant) return kErrorNotDormant;
    R5900Context& ctx = thread->context;
    ctx.reset();
    ctx.pc = thread->entry;
    thread->startArgument = argument;
    thread->suspendCount = thread->wakeupCount = 0;
    thread->wait = {};
    thread->resumeContinuation = nullptr;
    // The argument is sign-extended to 64 bits, so -1 arrives as 0xFFFF'FFFF'FFFF'FFFF.
    setLow64(ctx.gpr[4], static_cast<uint64_t>(int64_t{argument}));
    setLow64(ctx.gpr[28], thread->gp != 0 ? thread->gp : starter.gpr[28].u64[0]);
    // The stack pointer starts at the top, rounded down to 16 bytes: stack 0x200000 with size
    // 0x1008 gives 0x201000. Without a stack of its own the thread takes the starter's pointer.
    setLow64(ctx.gpr[29], thread->stack != 0 ? (uint64_t{thread->stack} + static_cast<uint32_t>(thread->stackSize)) &
                                                   ~uint64_t{0xF} & 0xFFFF'FFFF
                                             : starter.gpr[29].u64[0]);
    // Returning from the entry function leads to pc 0, which dispatch takes as the thread's exit.
    setLow64(ctx.gpr[31], 0);
    requeueThread(*thread, false);
    notePreemption(*thread, false);
    return 0;
}

// The queue and the wait are left while status and wait still describe them; removeFromReadyQueue
// ignores a thread that is not Ready. The record stays with its entry, stack and gp, so
// startThread can use it again. Clearing m_currentThreadId is up to the caller.
void EeScheduler::finishThread(EeThread& thread) {
    removeFromReadyQueue(thread);
    cancelWait(thread);
    thread.status = EeThread::Status::Dormant;
    thread.wait = {};
    thread.resumeContinuation = nullptr;
    thread.suspendCount = thread.wakeupCount = 0;
    thread.frames.clear();
}

void EeScheduler::exitCurrentThread(bool deleteRecord) {
    EeThread* thread = currentThread();
    uint32_t stackToFree = 0;
    if (thread) {
        if (deleteRecord && thread->ownsStack) stackToFree = thread->stack;
        finishThread(*thread);
        const int32_t id = thread->id;
        m_currentThreadId = 0;
        if (deleteRecord) {
            // From here `thread` may dangle, which is why the id and the stack address were copied
            // first. The main thread's record is kept in any case.
            if (id != kMainThreadId) m_threads.erase(id);
            if (stackToFree) m_host.guestFree(stackToFree);
        }
    }
    m_currentThreadId = 0;
    throw EeDispatcherTransfer{};
}

// Changes the record only: the registers of the running context stay as they are, and startThread
// reads the values the next time the thread is started.
void EeScheduler::setCurrentThreadStack(uint32_t stack, int32_t stackSize, uint32_t gp) {
    if (EeThread* thread = currentThread()) {
        thread->stack = stack;
        thread->stackSize = stackSize;
        thread->gp = gp;
    }
}

// The thread must not be in a queue already, since no duplicate check is made.
void EeScheduler::requeueThread(EeThread& thread, bool atFront) {
    thread.status = EeThread::Status::Ready;
    auto& queue = m_readyQueues[std::clamp(thread.priority, 0, kPriorityLevels - 1)];
    if (atFront)
        queue.push_front(thread.id);
    else
        queue.push_back(thread.id);
}

void EeScheduler::removeFromReadyQueue(EeThread& thread) {
    if (thread.status != EeThread::Status::Ready) return;
    // Searches only the queue of the present priority, so a ready thread has to be removed before
    // its priority is changed. The status is left for the caller to set.
    auto& queue = m_readyQueues[std::clamp(thread.priority, 0, kPriorityLevels - 1)];
    if (const auto found = std::find(queue.begin(), queue.end(), thread.id); found != queue.end()) queue.erase(found);
}

EeThread* EeScheduler::popHighestReadyThread() {
    for (auto& queue : m_readyQueues) {
        if (queue.empty()) continue;
        const int32_t id = queue.front();
        queue.pop_front();
        return findThread(id);
    }
    return nullptr;
}

bool EeScheduler::preempts(int32_t readyPriority) {
    const EeThread* current = currentThread();
    return current && readyPriority < current->priority;
}

void EeScheduler::notePreemption(const EeThread& thread, bool fromInterrupt) {
    if (!preempts(thread.priority)) return;
    m_needReschedule = true;
    if (fromInterrupt || m_inInterruptInvocation) flagService();
}

// On a switch the throw skips the rest of the kernel call, so the caller must have finished its
// work, including any result in the guest context, beforehand.
void EeScheduler::switchIfRescheduled(bool fromInterrupt) {
    if (fromInterrupt || m_inInterruptInvocation || !m_needReschedule) return;
    if (EeThread* current = currentThread()) requeueThread(*current, true);
    m_currentThreadId = 0;
    m_needReschedule = false;
    throw EeDispatcherTransfer{};
}

// Does not throw for a running thread: it only leaves no thread current. A following
// switchIfRescheduled then unwinds without queuing the thread again. A dormant or already
// suspended thread just has its count raised.
void EeScheduler::suspendThread(EeThread& thread) {
    ++thread.suspendCount;
    switch (thread.status) {
        case EeThread::Status::Running:
            thread.status = EeThread::Status::Suspended;
            m_currentThreadId = 0;
            m_needReschedule = true;
            break;
        case EeThread::Status::Ready:
            removeFromReadyQueue(thread);
            thread.status = EeThread::Status::Suspended;
            break;
        case EeThread::Status::Waiting:
            thread.status = EeThread::Status::WaitingSuspended;
            break;
        default:
            break;
    }
}

void EeScheduler::resumeThread(EeThread& thread) {
    // Suspensions nest: after two of them the first resume only lowers the count to 1, and the
    // second releases the thread.
    if (thread.suspendCount == 0 || --thread.suspendCount != 0) return;
    if (thread.status == EeThread::Status::WaitingSuspended) {
        thread.status = EeThread::Status::Waiting;
    } else if (thread.status == EeThread::Status::Suspended) {
        requeueThread(thread, false);
        notePreemption(thread, false);
    }
}

int32_t EeScheduler::changeThreadPriority(EeThread& thread, int32_t priority, bool fromInterrupt) {
    const int32_t old = thread.priority;
    if (thread.status == EeThread::Status::Ready) {
        removeFromReadyQueue(thread);
        thread.priority = priority;
        requeueThread(thread, false);
        notePreemption(thread, fromInterrupt);
        return old;
    }
    thread.priority = priority;
    if (thread.id == m_currentThreadId) {
        // The running thread may have become worse than a ready one: going from 10 to 40 with a
        // thread ready at 20 asks for a reschedule. An equal priority does not.
        for (int level = 0; level < kPriorityLevels; ++level)
            if (!m_readyQueues[level].empty() && preempts(level)) {
                m_needReschedule = true;
                break;
            }
    }
    return old;
}

void EeScheduler::rotateReadyQueue(int32_t priority) {
    if (EeThread* current = currentThread(); current && current->priority == priority) {
        requeueThread(*current, false);
        m_currentThreadId = 0;
        m_needReschedule = true;
    } else if (auto& queue = m_readyQueues[std::clamp(priority, 0, kPriorityLevels - 1)]; queue.size() >= 2) {
        queue.push_back(queue.front());
        queue.pop_front();
    }
}

uint64_t EeScheduler::cyclesUntilNextCheck() const {
    uint64_t limit = m_nextSliceCheck;
    if (const uint64_t due = m_earliestDeadline.load(std::memory_order_relaxed); due != 0) limit = std::min(limit, due);
    // An overdue check answers 1, not 0, so a caller always has at least one cycle to advance. At
    // cycle 5,000 with a deadline at 20,000 and the slice check at 65,536 the answer is 15,000.
    return limit > m_cycles ? limit - m_cycles : 1;
}
