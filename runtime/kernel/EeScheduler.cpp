// The scheduler's core: start, the run loop, dispatch, cycle accounting with time slices, thread records, ready
// queues and the IOP hand-off.

#include "runtime/kernel/EeScheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "runtime/ee/PS2Memory.h"

namespace {

constexpr int32_t kMainThreadId = 1;
constexpr int32_t kMaxGuestThreadId = 255;
constexpr int kThreadIdTries = 254;
constexpr int32_t kDispatchesPerMirror = 4096;
constexpr uint64_t kTimerSlotAddresses[2] = {PS2Memory::kFromIpuChcr, PS2Memory::kGifStat};

// Kernel error codes of the thread calls.
constexpr int32_t kErrorIllegalPriority = -403;
constexpr int32_t kErrorIllegalThread = -406;
constexpr int32_t kErrorUnknownThread = -407;
constexpr int32_t kErrorNotDormant = -414;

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

EeInvocationFrame EeInvocationFrame::call(uint8_t kind, uint32_t pc, uint32_t gp, uint32_t sp) {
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
    : runtime(owner), m_memory(memory), m_host(host) {}

EeScheduler::~EeScheduler() {
    requestStop();
}

void EeScheduler::resetTables() {
    for (auto& queue : readyQueues) queue.clear();
    threads.clear();
    semaphores.clear();
    eventFlags.clear();
    alarms.clear();
    for (auto& row : interruptHandlers) row.clear();
    nextThreadId = 2;
    nextCarrierId = -1;
    nextSemaphoreId = nextEventFlagId = nextAlarmId = 1;
    handlerIdCounter = {1, 1};
    handlerHeadOrder = {0, 0};
    handlerTailOrder = {1000, 1000};
    causeMask = {0xFFFF'FFFF, 0xFFFF'FFFF};
    currentThreadId = 0;
    needReschedule = slicePreempted = inInterruptInvocation = false;
    pendingTimerCauses = 0;
    cycles = yieldCount = pendingIopCycles = 0;
    nextSliceCheck = kEeCyclesPerSlice;
    stopRequested = false;
    pauseWaiting = false;
    serviceNeeded = false;
    dispatchCountdown = 0;
    invocationStacks.clear();
    earliestDeadline = 0;
}

void EeScheduler::start(uint8_t* rdramBase, const R5900Context& mainContext) {
    gameThreadId = hostThreadId();
    rdram = rdramBase;
    resetTables();
    {
        std::lock_guard lock(mutex);
        mailbox.clear();
        timedEvents.clear();
        pendingInvocations.clear();
        earliestDeadline = 0;
    }
    timedEventSequence = invocationSerial = tick = 0;
    vsyncFlagAddress = vsyncTickAddress = 0;
    vblankCallback = vblankCallbackGp = vblankCallbackSp = 0;
    m_memory.gsPrivileged[PS2Memory::kGsVblankCount].store(0, std::memory_order_release);
    m_memory.timers = {};

    EeThread& main = threads[kMainThreadId];
    main.id = kMainThreadId;
    main.context = mainContext;
    main.entry = mainContext.pc;
    main.gp = mainContext.gpr[28].u32[0];
    main.status = EeThread::Ready;
    readyQueues[0].push_back(kMainThreadId);

    addTimedEvent(cycles + kEeCyclesPerVblank, eeHostNowNs() + kHostNsPerVblank, {EeSchedulerEvent::VblankStart, 0, 0});
}

void EeScheduler::makeCurrent(EeThread& thread) {
    thread.status = EeThread::Running;
    currentThreadId = thread.id;
    nextSliceCheck = cycles + kEeCyclesPerSlice;
    slicePreempted = false;
}

void EeScheduler::run() {
    for (size_t i = 0; i < timerRegisterSlots.size(); ++i)
        timerRegisterSlots[i] = m_memory.registerWord(static_cast<uint32_t>(kTimerSlotAddresses[i]));

    while (!stopRequested) {
        if (paused) pauseWait();
        serviceEvents();
        if (stopRequested) break;

        if (currentThreadId == 0) {
            EeThread* next = nullptr;
            for (auto& queue : readyQueues) {
                if (queue.empty()) continue;
                const int32_t id = queue.front();
                queue.pop_front();
                next = findThread(id);
                break;
            }
            if (next) {
                makeCurrent(*next);
            } else if (pendingInvocations.empty()) {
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
        if (EeThread* current = findThread(currentThreadId))
            dispatch(*current);
        else
            currentThreadId = 0;
    }
    mirrorMainContext();
    timerRegisterSlots = {};
}

void EeScheduler::deliverPendingInvocation(EeThread& thread) {
    EeInvocationFrame frame = std::move(pendingInvocations.front());
    pendingInvocations.pop_front();
    if (frame.context.gpr[29].u32[0] == 0) setLow64(frame.context.gpr[29], allocateInvocationStack());
    thread.frames.push_back(std::move(frame));
}

void EeScheduler::dispatch(EeThread& thread) {
    if (thread.resumeContinuation) {
        EeContinuation resume = std::move(thread.resumeContinuation);
        thread.resumeContinuation = nullptr;
        try {
            resume(thread.activeContext());
        } catch (const EeDispatcherTransfer&) {
        }
        if (currentThreadId == 0) return;
    }

    R5900Context& ctx = thread.activeContext();
    if (dispatchCountdown == 0) {
        mirrorMainContext();
        dispatchCountdown = kDispatchesPerMirror - 1;
    } else {
        --dispatchCountdown;
    }
    m_host.publishGuestSnapshot(ctx.pc, ctx.gpr[31].u32[0], ctx.gpr[29].u32[0], ctx.gpr[28].u32[0]);

    if (ctx.pc != 0) {
        if (!pendingInvocations.empty() && thread.frames.empty()) {
            deliverPendingInvocation(thread);
            return;
        }
        if (!m_host.hasRecompiledFunction(ctx.pc)) {
            if (thread.frames.empty()) {
                m_host.reportMissingBranchTarget(rdram, ctx, ctx.pc, ctx.pc, 0, "EE scheduler");
                finishThread(thread);
                currentThreadId = 0;
            } else {
                thread.frames.back().context.pc = 0;
            }
            return;
        }
        const RecompiledFunction function = m_host.lookupFunction(ctx.pc);
        if (advanceCycles(kEeCyclesPerDispatch)) return;
        inInterruptInvocation = !thread.frames.empty() && thread.frames.back().kind == EeInvocationFrame::Interrupt;
        try {
            function(rdram, &ctx, runtime);
        } catch (const EeDispatcherTransfer&) {
        } catch (...) {
            inInterruptInvocation = false;
            throw;
        }
        inInterruptInvocation = false;
        serviceEvents();
        if (needReschedule && currentThreadId != 0) {
            if (EeThread* current = findThread(currentThreadId)) requeueThread(*current, !slicePreempted);
            currentThreadId = 0;
            needReschedule = slicePreempted = false;
        }
        return;
    }

    if (!thread.frames.empty()) {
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
        std::fputs(fmt::format("[EeScheduler] thread {} reached pc=0 from branch_pc=0x{:x} ra=0x{:x}; treating as "
                               "thread exit\n",
                               thread.id, ctx.branchPc, ctx.gpr[31].u32[0])
                       .c_str(),
                   stderr);
    finishThread(thread);
    currentThreadId = 0;
    mirrorMainContext();
    publishLastDispatch();
}

void EeScheduler::mirrorMainContext() {
    if (EeThread* main = findThread(kMainThreadId)) m_host.mainContext() = main->context;
}

void EeScheduler::publishLastDispatch() {
    EeThread* source = findThread(kMainThreadId);
    if (!source) {
        for (auto& [id, thread] : threads)
            if (id > 0 && thread.status != EeThread::Dormant) {
                source = &thread;
                break;
            }
    }
    if (!source) return;
    const R5900Context& ctx = source->activeContext();
    m_host.publishGuestSnapshot(ctx.pc, ctx.gpr[31].u32[0], ctx.gpr[29].u32[0], ctx.gpr[28].u32[0]);
}

bool EeScheduler::advanceCycles(uint32_t n) {
    const uint32_t charged = std::max<uint32_t>(n, 1);
    cycles += charged;
    pendingTimerCauses |= m_memory.advanceTimers(charged, timerRegisterSlots[0], timerRegisterSlots[1]);
    if (pendingTimerCauses) serviceNeeded.store(true, std::memory_order_relaxed);
    pendingIopCycles += charged;
    if (pendingIopCycles >= kIopHandOffThreshold) handOffIopCycles();

    if (serviceNeeded.load(std::memory_order_relaxed) || stopRequested.load(std::memory_order_relaxed)) {
        ++yieldCount;
        return true;
    }
    if (const uint64_t due = earliestDeadline.load(std::memory_order_relaxed); due != 0 && cycles >= due) {
        serviceNeeded.store(true, std::memory_order_relaxed);
        ++yieldCount;
        return true;
    }
    if (cycles < nextSliceCheck) return false;

    if (EeThread* current = currentThread()) {
        const int top = std::clamp(current->priority, 0, kPriorityLevels - 1);
        for (int p = 0; p <= top; ++p)
            if (!readyQueues[p].empty()) {
                needReschedule = slicePreempted = true;
                ++yieldCount;
                return true;
            }
    }
    slicePreempted = false;
    nextSliceCheck = cycles + kEeCyclesPerSlice;
    return false;
}

void EeScheduler::handOffIopCycles() {
    const uint64_t total = pendingIopCycles;
    pendingIopCycles = 0;
    if (total != 0) m_host.handOffIopCycles(total);
}

void EeScheduler::enterKernel(R5900Context& context, uint8_t* rdramBase) {
    EeThread* made = nullptr;
    if (gameThreadId == 0) {
        start(rdramBase, context);
        made = popHighestReadyThread();
    } else {
        rdram = rdramBase;
        if (currentThreadId != 0) return;
        made = findThread(kMainThreadId);
        if (made) removeFromReadyQueue(*made);
    }
    if (made) makeCurrent(*made);
}

EeThread* EeScheduler::findThread(int32_t id) {
    const auto found = threads.find(id);
    return found == threads.end() ? nullptr : &found->second;
}

R5900Context* EeScheduler::currentContext() {
    EeThread* current = currentThread();
    return current ? &current->activeContext() : nullptr;
}

int32_t EeScheduler::createThread(const EeThreadParams& params) {
    if (params.initPriority < 1 || params.initPriority >= kPriorityLevels) return kErrorIllegalPriority;
    int32_t id = 0;
    for (int attempt = 0; attempt < kThreadIdTries && id == 0; ++attempt) {
        const int32_t candidate = nextThreadId;
        nextThreadId = candidate == kMaxGuestThreadId ? 2 : candidate + 1;
        if (!threads.contains(candidate)) id = candidate;
    }
    if (id == 0) return -1;
    EeThread& thread = threads[id];
    thread.id = id;
    thread.context.reset();
    thread.entry = params.entry;
    thread.stack = params.stack;
    thread.stackSize = params.stackSize;
    thread.gp = params.gp;
    thread.attr = params.attr;
    thread.option = params.option;
    thread.initPriority = thread.priority = params.initPriority;
    thread.status = EeThread::Dormant;
    return id;
}

int32_t EeScheduler::deleteThread(int32_t id, uint32_t* stackToFree) {
    if (id <= kMainThreadId) return kErrorIllegalThread;
    EeThread* thread = findThread(id);
    if (!thread) return kErrorUnknownThread;
    if (thread->status != EeThread::Dormant) return kErrorNotDormant;
    if (thread->ownsStack && stackToFree) *stackToFree = thread->stack;
    threads.erase(id);
    return 0;
}

int32_t EeScheduler::startThread(int32_t id, int32_t argument, const R5900Context& starter) {
    EeThread* thread = findThread(id);
    if (!thread) return kErrorUnknownThread;
    if (thread->status != EeThread::Dormant) return kErrorNotDormant;
    R5900Context& ctx = thread->context;
    ctx.reset();
    ctx.pc = thread->entry;
    thread->startArgument = argument;
    thread->suspendCount = thread->wakeupCount = 0;
    thread->wait = {};
    thread->resumeContinuation = nullptr;
    setLow64(ctx.gpr[4], static_cast<uint64_t>(int64_t{argument}));
    setLow64(ctx.gpr[28], thread->gp != 0 ? thread->gp : starter.gpr[28].u64[0]);
    setLow64(ctx.gpr[29], thread->stack != 0 ? (uint64_t{thread->stack} + static_cast<uint32_t>(thread->stackSize)) &
                                                   ~uint64_t{0xF} & 0xFFFF'FFFF
                                             : starter.gpr[29].u64[0]);
    setLow64(ctx.gpr[31], 0);
    thread->status = EeThread::Ready;
    readyQueues[std::clamp(thread->priority, 0, kPriorityLevels - 1)].push_back(id);
    notePreemption(*thread, false);
    return 0;
}

void EeScheduler::finishThread(EeThread& thread) {
    removeFromReadyQueue(thread);
    cancelWait(thread);
    thread.status = EeThread::Dormant;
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
        currentThreadId = 0;
        if (deleteRecord) {
            if (id != kMainThreadId) threads.erase(id);
            if (stackToFree) m_host.guestFree(stackToFree);
        }
    }
    currentThreadId = 0;
    throw EeDispatcherTransfer{};
}

void EeScheduler::setCurrentThreadStack(uint32_t stack, int32_t stackSize, uint32_t gp) {
    if (EeThread* thread = currentThread()) {
        thread->stack = stack;
        thread->stackSize = stackSize;
        thread->gp = gp;
    }
}

void EeScheduler::requeueThread(EeThread& thread, bool atFront) {
    thread.status = EeThread::Ready;
    auto& queue = readyQueues[std::clamp(thread.priority, 0, kPriorityLevels - 1)];
    if (atFront)
        queue.push_front(thread.id);
    else
        queue.push_back(thread.id);
}

void EeScheduler::removeFromReadyQueue(EeThread& thread) {
    if (thread.status != EeThread::Ready) return;
    auto& queue = readyQueues[std::clamp(thread.priority, 0, kPriorityLevels - 1)];
    if (const auto found = std::find(queue.begin(), queue.end(), thread.id); found != queue.end()) queue.erase(found);
}

EeThread* EeScheduler::popHighestReadyThread() {
    for (auto& queue : readyQueues) {
        if (queue.empty()) continue;
        const int32_t id = queue.front();
        queue.pop_front();
        return findThread(id);
    }
    return nullptr;
}

void EeScheduler::notePreemption(EeThread& thread, bool fromInterrupt) {
    if (EeThread* current = currentThread(); current && thread.priority < current->priority) {
        needReschedule = true;
        if (fromInterrupt || inInterruptInvocation) serviceNeeded = true;
    }
}

void EeScheduler::switchIfRescheduled(bool fromInterrupt) {
    if (fromInterrupt || inInterruptInvocation || !needReschedule) return;
    if (EeThread* current = currentThread()) requeueThread(*current, true);
    currentThreadId = 0;
    needReschedule = false;
    throw EeDispatcherTransfer{};
}
