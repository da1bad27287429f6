// Waits and wake-ups, guest invocations with their private stacks, carrier threads and interrupt causes.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "common/EnvOptions.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/kernel/EeScheduler.h"

namespace {

// Puts guest threads to sleep, wakes them, and turns interrupts and nested calls into invocation
// frames. A blocking call records an EeWait on the current thread, clears the current-thread id
// and throws EeDispatcherTransfer, so control leaves by the throw instead of a return. The tick
// and keyed wake functions find their threads by the wait's reason and values and pass them to
// wakeThread, which stores the result and requeues them. Interrupt frames wait in
// m_pendingInvocations, while enterInvocations stacks frames directly on the running thread, with
// stacks carved from the top of a shared guest area.
constexpr uint32_t kRdramTop = 0x200'0000;
constexpr uint32_t kProbeStackAlignment = 16;
constexpr uint32_t kSyncTraceWord = 0x207770;
constexpr uint64_t kSyncTraceEvery = 120;  // vblanks
constexpr int32_t kCauseVblankStart = 2;

void setResult(R5900Context& ctx, int32_t result) {
    ctx.gpr[2].s64[0] = result;
    ctx.gpr[2].u64[1] = 0;
}

}  // namespace

// Does not return: the throw unwinds the guest call, so work that belongs after the wait must sit
// in wait.continuation. A thread that is already suspended becomes WaitingSuspended, and its
// wake-up then leaves it suspended.
void EeScheduler::blockCurrentThread(EeWait wait) {
    if (EeThread* thread = currentThread()) {
        thread->wait = std::move(wait);
        thread->status = thread->suspendCount != 0 ? EeThread::Status::WaitingSuspended : EeThread::Status::Waiting;
    }
    m_currentThreadId = 0;
    throw EeDispatcherTransfer{};
}

// Same bookkeeping as blockCurrentThread, but it returns to its caller and leaves no continuation
// to resume.
void EeScheduler::parkCurrentThread(EeWait::Reason reason, const EeWaitValues& values) {
    if (EeThread* thread = currentThread()) {
        thread->wait.reason = reason;
        thread->wait.values = values;
        thread->wait.continuation = nullptr;
        thread->status = thread->suspendCount != 0 ? EeThread::Status::WaitingSuspended : EeThread::Status::Waiting;
    }
    m_currentThreadId = 0;
}

void EeScheduler::wakeThread(EeThread& thread, int32_t result, bool fromInterrupt) {
    // The continuation has to move out before thread.wait is reset, which would destroy it.
    EeContinuation continuation = std::move(thread.wait.continuation);
    thread.wait = {};
    // Written before the suspend check, so a suspended thread has its result in place too.
    setResult(thread.activeContext(), result);
    thread.resumeContinuation = std::move(continuation);
    if (thread.suspendCount != 0) {
        thread.status = EeThread::Status::Suspended;
        return;
    }
    requeueThread(thread, false);
    notePreemption(thread, fromInterrupt);
}

// Removes the thread from the waiter queue of its semaphore or event flag, so a later signal does
// not find it there. Tick and keyed waits are found by scanning m_threads, so resetting the wait
// is enough for them. Status and v0 are left to the caller.
void EeScheduler::cancelWait(EeThread& thread) {
    const auto dropFrom = [&](std::deque<int32_t>& waiters) {
        if (const auto found = std::find(waiters.begin(), waiters.end(), thread.id); found != waiters.end())
            waiters.erase(found);
    };
    if (thread.wait.reason == EeWait::Reason::Semaphore) {
        if (const auto* w = std::get_if<EeSemaphoreWait>(&thread.wait.values))
            if (const auto found = m_semaphores.find(w->semaphoreId); found != m_semaphores.end())
                dropFrom(found->second.waiters);
    } else if (thread.wait.reason == EeWait::Reason::EventFlag) {
        if (const auto* w = std::get_if<EeEventFlagWait>(&thread.wait.values))
            if (const auto found = m_eventFlags.find(w->flagId); found != m_eventFlags.end())
                dropFrom(found->second.waiters);
    }
    thread.wait = {};
}

void EeScheduler::blockUntilTick(uint64_t targetTick, int32_t resultValue, EeContinuation continuation) {
    EeWait wait;
    wait.reason = EeWait::Reason::Tick;
    wait.values = EeTickWait{targetTick, resultValue};
    wait.continuation = std::move(continuation);
    blockCurrentThread(std::move(wait));
}

// The comparison is strict: a target of 10 wakes at tick 11, not at 10. Ids are collected and
// sorted first, so the wake order does not depend on how m_threads iterates.
void EeScheduler::wakeTickWaiters(uint64_t now) {
    std::vector<int32_t> ids;
    for (auto& [id, thread] : m_threads)
        if (thread.isWaiting() && thread.wait.reason == EeWait::Reason::Tick &&
            std::get<EeTickWait>(thread.wait.values).targetTick < now)
            ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (const int32_t id : ids) {
        EeThread& thread = m_threads.at(id);
        // Read before wakeThread resets the wait. A negative stored value is replaced by the
        // parity of the tick: now = 8 gives 1, now = 9 gives 0.
        const int32_t stored = std::get<EeTickWait>(thread.wait.values).resultValue;
        wakeThread(thread, stored < 0 ? ((now & 1) == 0 ? 1 : 0) : stored, false);
    }
}

// The first key is fixed at 1, so the wait ends through wakeKeyedWaiters with key 1 and the same
// secondKey.
void EeScheduler::blockOnKey(uint64_t secondKey, EeContinuation continuation) {
    EeWait wait;
    wait.reason = EeWait::Reason::KeyedOnce;
    wait.values = EeKeyedWait{1, secondKey};
    wait.continuation = std::move(continuation);
    blockCurrentThread(std::move(wait));
}

void EeScheduler::wakeKeyedWaiters(int32_t key, uint64_t secondKey, int32_t result) {
    std::vector<int32_t> ids;
    for (auto& [id, thread] : m_threads) {
        if (!thread.isWaiting() ||
            (thread.wait.reason != EeWait::Reason::Keyed && thread.wait.reason != EeWait::Reason::KeyedOnce))
            continue;
        // std::get throws if values holds another alternative, so code that sets a keyed reason
        // must store an EeKeyedWait with it.
        const auto& keys = std::get<EeKeyedWait>(thread.wait.values);
        if (keys.key == key && keys.secondKey == secondKey) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    for (const int32_t id : ids) wakeThread(m_threads.at(id), result, false);
}

void EeScheduler::queueInvocation(EeInvocationFrame frame) {
    frame.serial = ++m_invocationSerial;
    m_pendingInvocations.push_back(std::move(frame));
    flagService();
}

void EeScheduler::enterInvocation(EeInvocationFrame frame) {
    std::vector<EeInvocationFrame> one;
    one.push_back(std::move(frame));
    enterInvocations(std::move(one));
}

// Pushes in reverse, so the first list entry ends up at the back of thread->frames: A, B, C are
// stored as C, B, A. Does not return.
void EeScheduler::enterInvocations(std::vector<EeInvocationFrame> list) {
    EeThread* thread = currentThread();
    if (!thread) throw std::logic_error("EE invocation stack requested without a current guest context");
    for (auto frame = list.rbegin(); frame != list.rend(); ++frame) {
        // A zero stack pointer means the frame brings no stack. Allocation must come before
        // push_back, because the stack's key uses the current frame depth.
        if (frame->context.gpr[29].u32[0] == 0) {
            frame->context.gpr[29].u64[0] = allocateInvocationStack();
            frame->context.gpr[29].u64[1] = 0;
        }
        frame->serial = ++m_invocationSerial;
        thread->frames.push_back(std::move(*frame));
    }
    throw EeDispatcherTransfer{};
}

// Keeps the stack area clear of the guest range from low up to high by shrinking the area to the
// larger remaining side. Returns false and changes nothing when neither side could hold one
// invocation stack.
bool noteGuestStackRange(const EeStackArea& area, uint32_t low, uint32_t high) {
    if (!area.mutex || !area.start || !area.end || low >= high) return true;
    std::lock_guard lock(*area.mutex);
    const uint32_t start = *area.start, end = *area.end;
    if (!(low < end && high > start)) return true;
    // Rounds outwards to 16 bytes, in 64 bits for the upper edge so a high address does not wrap.
    // For an area 0x100000-0x200000 and a range 0x180004-0x190008, below is 0x80000 and above
    // 0x6FFF0; if the lower part can hold a stack, the end drops to 0x180000.
    const uint32_t belowEnd = low & ~0xFu;
    const uint64_t aboveStart = (uint64_t{high} + 0xF) & ~uint64_t{0xF};
    const uint64_t below = belowEnd > start ? belowEnd - start : 0;
    const uint64_t above = aboveStart < end ? end - aboveStart : 0;
    if (std::max(below, above) < kInvocationStackSize) return false;
    if (below >= above)
        *area.end = belowEnd;
    else
        *area.start = static_cast<uint32_t>(aboveStart);
    return true;
}

uint32_t EeScheduler::allocateInvocationStack() {
    EeThread* thread = currentThread();
    if (!thread) throw std::logic_error("EE invocation stack requested without a current guest context");
    // Thread id in the upper half, frame depth in the lower: thread 5 at depth 2 gives
    // 0x500000002. Coming back to a depth reuses its stack, so repeated calls do not eat up the
    // area.
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(thread->id)) << 32) | thread->frames.size();
    if (const auto found = m_invocationStacks.find(key); found != m_invocationStacks.end()) return found->second;

    uint32_t sp = 0;
    const EeStackArea area = m_host.asyncStackArea();
    if (area.mutex && area.start && area.end) {
        std::lock_guard lock(*area.mutex);
        uint32_t top = *area.end;
        top = top > kRdramTop ? kRdramTop : top & ~0xFu;
        // Keeps the subtraction from wrapping below zero. The new stack takes the top of the area
        // and lowers *area.end under the mutex; a top of 0x1F0000 gives sp 0x1EFFF0.
        if (top > kInvocationStackSize) {
            const uint32_t base = top - kInvocationStackSize;
            if (base >= *area.start && base < top) {
                *area.end = base;
                sp = top - 16;
            }
        }
    }
    if (sp == 0) {
        // Fallback when the area is unset or too small: a guest heap block, tried when the
        // variable is present. A zero block ends in the throw below.
        if (readEnvPresence("ZOR7_IOPRP_PROBE")) {
            if (const uint32_t block = m_host.guestMalloc(kInvocationStackSize, kProbeStackAlignment))
                sp = block + kInvocationStackSize - 16;
        }
        if (sp == 0) throw std::runtime_error("EE invocation stack space exhausted");
    }
    m_invocationStacks[key] = sp;
    return sp;
}

// Carriers have negative ids. A dormant one without frames counts as idle, so a second call made
// before the first carrier gets a frame or a new status can return the same thread.
EeThread* EeScheduler::acquireCarrierThread() {
    for (auto& [id, thread] : m_threads)
        if (id < 0 && thread.status == EeThread::Status::Dormant && thread.frames.empty()) return &thread;
    const int32_t id = m_nextCarrierId--;
    EeThread& carrier = m_threads[id];
    carrier.id = id;
    carrier.context.reset();
    carrier.priority = 0;
    carrier.status = EeThread::Status::Dormant;
    return &carrier;
}

// Queues the enabled handlers of one cause, lowest order first; none of them runs inside this
// call. The trace comes before the mask test, so it also reports masked causes.
void EeScheduler::dispatchInterruptCause(int row, int32_t cause) {
    if (row == 0 && cause == kCauseVblankStart && m_tick % kSyncTraceEvery == 0 && readEnvPresence("ZOR7_TRACE_SYNC")) {
        uint32_t raw = 0;
        // A failed read leaves raw at 0, and the dispatch goes on.
        try {
            raw = m_memory.read32(kSyncTraceWord);
        } catch (const std::exception&) {
        }
        EeThread* main = findThread(1);
        std::fputs(
            fmt::format("[ZOR7 sync] tick={} mask=0x{:x} raw={:x} pc=0x{:x} queued={} owning={} handlers={}\n", m_tick,
                        m_causeMask[0], raw, main ? main->activeContext().pc : 0, m_pendingInvocations.size(),
                        main ? main->frames.size() : 0, m_interruptHandlers[0].size())
                .c_str(),
            stderr);
    }
    // Causes outside 0-31 have no mask bit and skip this test, which also keeps the shift in
    // range.
    if (cause >= 0 && cause < 32 && (m_causeMask[row] & (1u << cause)) == 0) return;

    std::vector<const EeInterruptHandler*> matching;
    for (const auto& [id, handler] : m_interruptHandlers[row])
        if (handler.enabled && handler.cause == cause && m_host.hasRecompiledFunction(handler.handler))
            matching.push_back(&handler);
    std::sort(matching.begin(), matching.end(), [](auto* a, auto* b) { return a->order < b->order; });
    for (const EeInterruptHandler* handler : matching) {
        EeInvocationFrame frame =
            EeInvocationFrame::call(EeInvocationFrame::Kind::Interrupt, handler->handler, handler->gp);
        frame.context.gpr[4].s64[0] = cause;
        frame.context.gpr[5].u64[0] = handler->arg;
        queueInvocation(std::move(frame));
    }
}
