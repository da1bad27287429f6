/*
 * Holds references to the scheduler's members, so a read or write through the wrapper acts on the
 * scheduler itself and nothing is copied. inside() builds a wrapper for one expression or for a
 * local variable, and the step templates hand their arguments to the scheduler's methods of the
 * same name. Building a wrapper has one side effect: it zeroes the limit that quiet charges
 * compare the clock with. The wrapper takes no lock, so a caller that needs one locks the exposed
 * mutex.
 */
#pragma once
// The scheduler's private state and steps under their own names, for tests that set up or look at what no kernel
// call reaches: inside(scheduler).cycles = 100, inside(scheduler).runDueTimedEvents().

#include <utility>

#include "runtime/kernel/EeScheduler.h"

struct EeSchedulerAccess {
    // The limit is zeroed only here, at construction. A wrapper kept in a local does not zero it
    // again when a field is written after a full charge has renewed the limit; a fresh inside()
    // call does.
    explicit EeSchedulerAccess(EeScheduler& scheduler)
        : s(scheduler),
          runtime(s.m_runtime),
          rdram(s.m_rdram),
          readyQueues(s.m_readyQueues),
          threads(s.m_threads),
          semaphores(s.m_semaphores),
          eventFlags(s.m_eventFlags),
          alarms(s.m_alarms),
          interruptHandlers(s.m_interruptHandlers),
          nextThreadId(s.m_nextThreadId),
          nextCarrierId(s.m_nextCarrierId),
          nextSemaphoreId(s.m_nextSemaphoreId),
          nextEventFlagId(s.m_nextEventFlagId),
          nextAlarmId(s.m_nextAlarmId),
          handlerIdCounter(s.m_handlerIdCounter),
          handlerHeadOrder(s.m_handlerHeadOrder),
          handlerTailOrder(s.m_handlerTailOrder),
          causeMask(s.m_causeMask),
          currentThreadId(s.m_currentThreadId),
          needReschedule(s.m_needReschedule),
          slicePreempted(s.m_slicePreempted),
          inInterruptInvocation(s.m_inInterruptInvocation),
          pendingTimerCauses(s.m_pendingTimerCauses),
          cycles(s.m_cycles),
          yieldCount(s.m_yieldCount),
          pendingIopCycles(s.m_pendingIopCycles),
          nextSliceCheck(s.m_nextSliceCheck),
          gameThreadId(s.m_gameThreadId),
          stopRequested(s.m_stopRequested),
          paused(s.m_paused),
          pauseWaiting(s.m_pauseWaiting),
          serviceNeeded(s.m_serviceNeeded),
          dispatchCountdown(s.m_dispatchCountdown),
          mutex(s.m_mutex),
          condition(s.m_condition),
          mailbox(s.m_mailbox),
          timedEvents(s.m_timedEvents),
          pendingInvocations(s.m_pendingInvocations),
          timedEventSequence(s.m_timedEventSequence),
          invocationSerial(s.m_invocationSerial),
          tick(s.m_tick),
          vsyncFlagAddress(s.m_vsyncFlagAddress),
          vsyncTickAddress(s.m_vsyncTickAddress),
          vblankCallback(s.m_vblankCallback),
          vblankCallbackGp(s.m_vblankCallbackGp),
          vblankCallbackSp(s.m_vblankCallbackSp),
          invocationStacks(s.m_invocationStacks),
          earliestDeadline(s.m_earliestDeadline) {
        // Whatever a test sets through here, the next charge takes the full path and sees it.
        s.m_quietUntil.store(0);
    }

    // Must stay the first member: members are initialised in declaration order, and the
    // initialisers of the others read through s. The scheduler must outlive the wrapper.
    EeScheduler& s;
    PS2Runtime*& runtime;
    uint8_t*& rdram;
    // Indexed by priority, a lower index being the better priority. Each queue holds thread ids
    // from front to back, and a preempted thread goes back to the front of its queue.
    std::array<std::deque<int32_t>, kPriorityLevels>& readyQueues;
    std::unordered_map<int32_t, EeThread>& threads;
    std::unordered_map<int32_t, EeSemaphore>& semaphores;
    std::unordered_map<int32_t, EeEventFlag>& eventFlags;
    std::unordered_map<int32_t, EeAlarm>& alarms;
    std::array<std::unordered_map<int32_t, EeInterruptHandler>, 2>& interruptHandlers;
    int32_t& nextThreadId;
    int32_t& nextCarrierId;
    int32_t& nextSemaphoreId;
    int32_t& nextEventFlagId;
    int32_t& nextAlarmId;
    std::array<int32_t, 2>& handlerIdCounter;
    std::array<int32_t, 2>& handlerHeadOrder;
    std::array<int32_t, 2>& handlerTailOrder;
    // One word of cause bits for each handler table. With word 0 cleared, cause 2 queues no
    // handler, while cause 40 still does, as it lies beyond the 32 bits.
    std::array<uint32_t, 2>& causeMask;
    // 0 when no thread is current, as after a switch has unwound; negative while a carrier thread
    // runs invocations, the first carrier being -1.
    int32_t& currentThreadId;
    bool& needReschedule;
    bool& slicePreempted;
    bool& inInterruptInvocation;
    // One bit for each timer: timer 0 sets 1, timer 3 sets 8.
    uint32_t& pendingTimerCauses;
    uint64_t& cycles;
    uint64_t& yieldCount;
    // Cycles charged but not yet given to the IOP. In charges of 8, 255 of them leave 2040
    // waiting, and the 256th reaches 0x800 and hands them over.
    uint64_t& pendingIopCycles;
    // A point on the cycles clock, not a length: the cycles left in the slice are nextSliceCheck -
    // cycles.
    uint64_t& nextSliceCheck;
    uint32_t& gameThreadId;
    std::atomic<bool>& stopRequested;
    std::atomic<bool>& paused;
    std::atomic<bool>& pauseWaiting;
    std::atomic<bool>& serviceNeeded;
    int32_t& dispatchCountdown;
    std::mutex& mutex;
    std::condition_variable& condition;
    std::deque<EeSchedulerEvent>& mailbox;
    std::vector<EeTimedEvent>& timedEvents;
    std::deque<EeInvocationFrame>& pendingInvocations;
    uint64_t& timedEventSequence;
    uint64_t& invocationSerial;
    uint64_t& tick;
    uint32_t& vsyncFlagAddress;
    uint32_t& vsyncTickAddress;
    uint32_t& vblankCallback;
    uint32_t& vblankCallbackGp;
    uint32_t& vblankCallbackSp;
    // The key holds the thread id in its upper half and the frame depth in its lower half, so
    // carrier -1 at depth 0 is 0xFFFFFFFF00000000.
    std::unordered_map<uint64_t, uint32_t>& invocationStacks;
    // 0 when no timed event is left.
    std::atomic<uint64_t>& earliestDeadline;

    // These forwarders deduce their arguments and return type, so a changed signature needs no
    // edit here, and a method returning a reference still returns one.
    template <typename... A>
    decltype(auto) requeueThread(A&&... a) {
        return s.requeueThread(std::forward<A>(a)...);
    }
    template <typename... A>
    decltype(auto) removeFromReadyQueue(A&&... a) {
        return s.removeFromReadyQueue(std::forward<A>(a)...);
    }
    template <typename... A>
    decltype(auto) popHighestReadyThread(A&&... a) {
        return s.popHighestReadyThread(std::forward<A>(a)...);
    }
    template <typename... A>
    decltype(auto) notePreemption(A&&... a) {
        return s.notePreemption(std::forward<A>(a)...);
    }
    template <typename... A>
    decltype(auto) wakeTickWaiters(A&&... a) {
        return s.wakeTickWaiters(std::forward<A>(a)...);
    }
    template <typename... A>
    decltype(auto) acquireCarrierThread(A&&... a) {
        return s.acquireCarrierThread(std::forward<A>(a)...);
    }
    template <typename... A>
    decltype(auto) updateEarliestDeadline(A&&... a) {
        return s.updateEarliestDeadline(std::forward<A>(a)...);
    }
    template <typename... A>
    decltype(auto) serviceEvents(A&&... a) {
        return s.serviceEvents(std::forward<A>(a)...);
    }
    template <typename... A>
    decltype(auto) runDueTimedEvents(A&&... a) {
        return s.runDueTimedEvents(std::forward<A>(a)...);
    }
    template <typename... A>
    decltype(auto) handleEvent(A&&... a) {
        return s.handleEvent(std::forward<A>(a)...);
    }
    template <typename... A>
    decltype(auto) idleWait(A&&... a) {
        return s.idleWait(std::forward<A>(a)...);
    }
    template <typename... A>
    decltype(auto) mirrorMainContext(A&&... a) {
        return s.mirrorMainContext(std::forward<A>(a)...);
    }
    template <typename... A>
    decltype(auto) publishLastDispatch(A&&... a) {
        return s.publishLastDispatch(std::forward<A>(a)...);
    }
    template <typename... A>
    decltype(auto) handOffIopCycles(A&&... a) {
        return s.handOffIopCycles(std::forward<A>(a)...);
    }
};

inline EeSchedulerAccess inside(EeScheduler& scheduler) {
    return EeSchedulerAccess(scheduler);
}
