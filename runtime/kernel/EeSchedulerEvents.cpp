// Timed events on the two clocks, the vblank chain, the mailbox, the service step, idling, pause and stop.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/EnvOptions.h"
#include "common/ErrorLine.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/kernel/EeScheduler.h"

namespace {

// Runs scheduler events against two deadlines, one in EE cycles and one in host nanoseconds, and
// fires a timed event once both have passed. serviceEvents handles due timed events first, then
// pending timer interrupts, then what was posted to the mailbox. With nothing to run, idleWait
// sleeps to the next deadline on the host clock and then moves the cycle counter up to it. The
// event list, mailbox, stop and pause flags are changed under m_mutex, and posting, stopping or
// pausing also raises the service flag and signals m_condition, so a running loop and a sleeping
// one both notice.
constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kLongestWaitMs = 86'400'000;
constexpr int64_t kHitchThresholdNs = 8'000'000;
constexpr uint64_t kGsCsrField = 0x2000;  // CSR bit 13: odd field
constexpr int32_t kCauseVblankStart = 2, kCauseVblankEnd = 3, kCauseTimer0 = 9;

// A condition wait of ceil(remaining / 1 ms), capped at a day.
std::chrono::milliseconds waitSlice(int64_t remainingNs) {
    // Rounding up keeps the last fraction from becoming a zero wait that spins: 1 ns left gives 1
    // ms, and 1,500,000 ns gives 2 ms. Callers read the clock again after the wait, so a capped or
    // early return does no harm.
    return std::chrono::milliseconds(std::min((remainingNs + kNsPerMs - 1) / kNsPerMs, kLongestWaitMs));
}

bool hitchProfiling() {
    // The environment is read on the first call and the answer is kept for the life of the
    // process.
    static const bool enabled = readEnvPresence("ZOR7_PROFILE_HITCHES");
    return enabled;
}

}  // namespace

// Takes m_mutex itself, and that mutex is not recursive, so callers must not hold it. The sequence
// number records insertion order and breaks ties between events with equal deadlines.
void EeScheduler::addTimedEvent(uint64_t cycleDeadline, int64_t hostDeadline, EeSchedulerEvent event) {
    {
        std::lock_guard lock(m_mutex);
        m_timedEvents.push_back({cycleDeadline, hostDeadline, event, ++m_timedEventSequence});
        updateEarliestDeadline();
    }
    m_condition.notify_one();
}

// Must be called with m_mutex held, because it walks m_timedEvents. Zero stands for no deadline:
// cycle deadlines of 500 and 300 store 300, and an empty list stores 0.
void EeScheduler::updateEarliestDeadline() {
    uint64_t earliest = 0;
    for (const auto& event : m_timedEvents)
        if (earliest == 0 || event.cycleDeadline < earliest) earliest = event.cycleDeadline;
    m_earliestDeadline.store(earliest, std::memory_order_seq_cst);
    // Any host thread: the limit is dropped rather than renewed here, and the next charge renews it.
    m_quietUntil.store(0, std::memory_order_seq_cst);
}

// Works through the pending sources in a fixed order, then takes the current thread off the
// processor if a reschedule was asked for.
void EeScheduler::serviceEvents() {
    if (m_serviceNeeded.load(std::memory_order_relaxed) || m_pendingTimerCauses != 0 ||
        (m_earliestDeadline != 0 && m_cycles >= m_earliestDeadline)) {
        runDueTimedEvents();

        // The mask is copied and cleared before dispatch, so a cause raised meanwhile stays
        // pending for the next pass. A mask of 0b0101 dispatches causes 9 and 11.
        const uint32_t timerCauses = m_pendingTimerCauses;
        m_pendingTimerCauses = 0;
        for (int i = 0; i < 4; ++i)
            if (timerCauses & (1u << i)) dispatchInterruptCause(0, kCauseTimer0 + i);

        // Swapping the mailbox out lets handlers run without m_mutex, which they may need for
        // posting or adding events. Whatever they post waits for the next pass.
        std::deque<EeSchedulerEvent> posted;
        {
            std::lock_guard lock(m_mutex);
            posted.swap(m_mailbox);
        }
        for (const auto& event : posted) handleEvent(event);

        // The flag is lowered under the mutex that posters hold while raising it. Without this
        // second look, an event posted after the swap could sit in the mailbox with the flag down.
        std::lock_guard lock(m_mutex);
        if (!m_mailbox.empty() || (m_earliestDeadline != 0 && m_cycles >= m_earliestDeadline) || m_stopRequested ||
            m_paused)
            flagService();
        else
            m_serviceNeeded = false;
    }
    if (m_needReschedule && m_currentThreadId != 0)
        if (EeThread* current = findThread(m_currentThreadId)) {
            requeueThread(*current, !m_slicePreempted);
            m_currentThreadId = 0;
        }
    m_needReschedule = m_slicePreempted = false;
}

// Loops because handling one batch can add events that are already due, as a late vblank does when
// it schedules its successors.
void EeScheduler::runDueTimedEvents() {
    while (m_earliestDeadline != 0 && m_cycles >= m_earliestDeadline) {
        std::vector<EeTimedEvent> due;
        {
            std::unique_lock lock(m_mutex);
            // Events stay listed during a pause, and pauseWait moves their host deadlines before
            // they are looked at again.
            if (m_paused) return;
            int64_t hostDue = std::numeric_limits<int64_t>::max();
            bool any = false;
            for (const auto& event : m_timedEvents)
                if (event.cycleDeadline <= m_cycles) {
                    hostDue = std::min(hostDue, event.hostDeadline);
                    any = true;
                }
            // The loop condition reads the cached deadline without the lock, so the list is
            // checked again here and the cache refreshed if nothing is due.
            if (!any) {
                updateEarliestDeadline();
                return;
            }
            // The cycle clock has run ahead of the host, so wait for real time to catch up. A
            // post, stop or pause breaks the wait and leaves the events in the list for a later
            // pass.
            for (int64_t now = eeHostNowNs(); now < hostDue; now = eeHostNowNs()) {
                if (!m_mailbox.empty() || m_stopRequested || m_paused) {
                    updateEarliestDeadline();
                    return;
                }
                m_condition.wait_for(lock, waitSlice(hostDue - now));
            }
            // One clock reading serves both the copy and the erase. With separate readings, an
            // event coming due in between would be erased without having been copied, and so lost.
            const int64_t now = eeHostNowNs();
            const auto fires = [&](const EeTimedEvent& e) {
                return e.cycleDeadline <= m_cycles && e.hostDeadline <= now;
            };
            std::copy_if(m_timedEvents.begin(), m_timedEvents.end(), std::back_inserter(due), fires);
            std::erase_if(m_timedEvents, fires);
            updateEarliestDeadline();
        }
        // Gives a batch a repeatable order that does not depend on host timing. Payloads compare
        // as unsigned, so -1 sorts after 5.
        std::sort(due.begin(), due.end(), [](const EeTimedEvent& a, const EeTimedEvent& b) {
            if (a.cycleDeadline != b.cycleDeadline) return a.cycleDeadline < b.cycleDeadline;
            if (a.event.type != b.event.type) return a.event.type < b.event.type;
            if (a.event.payload != b.event.payload)
                return static_cast<uint32_t>(a.event.payload) < static_cast<uint32_t>(b.event.payload);
            return a.sequence < b.sequence;
        });
        for (const auto& event : due) {
            // The successors are scheduled before the tick is counted, which is why
            // scheduleNextVblank uses m_tick + 1: at tick 41 the matching VblankEnd carries 42,
            // the number handleEvent is about to assign.
            if (event.event.type == EeSchedulerEvent::Type::VblankStart) scheduleNextVblank(event);
            handleEvent(event.event);
        }
    }
}

// Cycle deadlines advance from the due event's own deadline however late it is; lateness can shift
// the host side alone. With a period P, a vblank 0.5 P late puts the next one 0.5 P from now,
// while one 1.5 P late puts it a full P from now.
void EeScheduler::scheduleNextVblank(const EeTimedEvent& due) {
    const int64_t now = eeHostNowNs();
    const int64_t late = now - due.hostDeadline;
    if (hitchProfiling() && late > kHitchThresholdNs) {
        const R5900Context* ctx = currentContext();
        printErrorLine("[ZOR7 hitch] EE vblank end_ns={} us={} tick={} pc={:08x}", now, late / 1000, m_tick + 1,
                       ctx ? ctx->pc : 0);
    }
    // A vblank more than a whole period late re-bases the host timeline; a less late one keeps the grid.
    const int64_t base = late > kHostNsPerVblank ? now : due.hostDeadline;
    addTimedEvent(due.cycleDeadline + kEeCyclesVblankToEnd, base + kHostNsVblankToEnd,
                  {EeSchedulerEvent::Type::VblankEnd, 0, m_tick + 1});
    addTimedEvent(due.cycleDeadline + kEeCyclesPerVblank, base + kHostNsPerVblank,
                  {EeSchedulerEvent::Type::VblankStart, 0, 0});
}

// Runs without m_mutex held, since requestStop takes it.
void EeScheduler::handleEvent(const EeSchedulerEvent& event) {
    switch (event.type) {
        case EeSchedulerEvent::Type::Stop:
            requestStop();
            break;
        case EeSchedulerEvent::Type::VblankStart: {
            // Counted first, so that the GS count, the waiters, the callback argument and the
            // input sync below agree on the new number.
            ++m_tick;
            m_memory.gsPrivileged[PS2Memory::kGsVblankCount].store(m_tick, std::memory_order_release);
            auto& csr = m_memory.gsPrivileged[PS2Memory::kGsCsr];
            // Odd ticks set the field bit and even ticks clear it: tick 1 sets 0x2000, tick 2
            // removes it. The atomic operations leave the other CSR bits alone.
            if (m_tick & 1)
                csr.fetch_or(kGsCsrField, std::memory_order_acq_rel);
            else
                csr.fetch_and(~kGsCsrField, std::memory_order_acq_rel);
            // The one-shot words of SetVSyncFlag, in RDRAM only.
            if (uint8_t* flag = m_vsyncFlagAddress != 0 ? rdramRecordPointer(m_rdram, m_vsyncFlagAddress, 4) : nullptr)
                storeWord(flag, 1);
            if (uint8_t* count = m_vsyncTickAddress != 0 ? rdramRecordPointer(m_rdram, m_vsyncTickAddress, 8) : nullptr)
                std::memcpy(count, &m_tick, sizeof m_tick);
            // Clearing both addresses makes the request good for one vblank; the guest has to
            // register again for the next.
            m_vsyncFlagAddress = m_vsyncTickAddress = 0;
            wakeTickWaiters(m_tick);
            if (m_vblankCallback != 0 && m_host.hasRecompiledFunction(m_vblankCallback)) {
                EeInvocationFrame frame = EeInvocationFrame::call(
                    EeInvocationFrame::Kind::VblankCallback, m_vblankCallback, m_vblankCallbackGp, m_vblankCallbackSp);
                // Register 4 holds the first argument in the MIPS calling convention; it receives
                // the low 32 bits of the tick.
                frame.context.gpr[4].u64[0] = static_cast<uint32_t>(m_tick);
                queueInvocation(std::move(frame));
            }
            const R5900Context* ctx = currentContext();
            m_host.vif1Vsync(ctx ? &ctx->fbrst : nullptr);
            m_host.syncCabinetInput(m_rdram, m_tick);
            dispatchInterruptCause(0, kCauseVblankStart);
            break;
        }
        case EeSchedulerEvent::Type::VblankEnd:
            dispatchInterruptCause(0, kCauseVblankEnd);
            break;
        case EeSchedulerEvent::Type::TaggedWake:
            if (static_cast<uint32_t>(event.payload) == kMailboxTagIop)
                m_host.drainSifCommands();
            else if (static_cast<uint32_t>(event.payload) == kMailboxTagVif1)
                m_host.retireVif1Completions();
            break;
        case EeSchedulerEvent::Type::KeyedWake:
            wakeKeyedWaiters(event.payload, event.value, 0);
            break;
        case EeSchedulerEvent::Type::AlarmExpired: {
            const auto found = m_alarms.find(event.payload);
            // An alarm released after its event was taken from the list has no record left, and
            // its expiry is dropped.
            if (found == m_alarms.end()) break;
            const EeAlarm alarm = found->second;
            // The record is copied and erased before the handler is queued, so the id is already
            // free when the handler runs.
            m_alarms.erase(found);
            EeInvocationFrame frame = EeInvocationFrame::call(EeInvocationFrame::Kind::Alarm, alarm.handler, alarm.gp);
            frame.context.gpr[4].s64[0] = alarm.id;
            frame.context.gpr[5].u64[0] = alarm.time;
            frame.context.gpr[6].u64[0] = alarm.argument;
            queueInvocation(std::move(frame));
            break;
        }
        default:
            break;
    }
}

// Sleeps until the next timed event or hardware timer, then credits the skipped cycles. Work that
// is already pending makes it return at once.
void EeScheduler::idleWait() {
    std::unique_lock lock(m_mutex);
    if (!m_mailbox.empty() || m_stopRequested || m_paused) return;
    const uint64_t timerCycles = m_memory.cyclesUntilTimerEvent();
    int64_t hostTarget = std::numeric_limits<int64_t>::max();
    uint64_t cycleTarget = 0;
    if (m_timedEvents.empty()) {
        if (timerCycles == kNoTimerEvent) {
            // With no deadline at all, just a post, stop or pause can end this wait; the predicate
            // absorbs spurious wakeups.
            m_condition.wait(lock, [&] { return !m_mailbox.empty() || m_stopRequested || m_paused; });
            return;
        }
    } else {
        // The earliest event is chosen by cycle deadline, and its own host deadline goes with it,
        // so both targets describe the same event.
        const EeTimedEvent* first = &m_timedEvents.front();
        for (const auto& event : m_timedEvents)
            if (event.cycleDeadline < first->cycleDeadline ||
                (event.cycleDeadline == first->cycleDeadline && event.sequence < first->sequence))
                first = &event;
        cycleTarget = first->cycleDeadline;
        hostTarget = first->hostDeadline;
    }
    if (timerCycles != kNoTimerEvent) {
        constexpr uint64_t kNsPerSecond = 1'000'000'000;
        // Splitting off whole seconds keeps the multiplication by 1,000,000,000 from overflowing
        // 64 bits on long timers. The remainder is rounded up so that the sleep does not end
        // before the timer is due.
        const uint64_t whole = timerCycles / kEeCyclesPerSecond, rest = timerCycles % kEeCyclesPerSecond;
        const int64_t timerTarget =
            eeHostNowNs() + static_cast<int64_t>(whole * kNsPerSecond) +
            static_cast<int64_t>((rest * kNsPerSecond + kEeCyclesPerSecond - 1) / kEeCyclesPerSecond);
        if (timerTarget < hostTarget) {
            hostTarget = timerTarget;
            cycleTarget = m_cycles + timerCycles;
        }
    }
    if (waitUntilDeadline(lock, hostTarget)) return;
    lock.unlock();
    // The target may already lie behind the counter, and the unsigned subtraction would then wrap
    // to a huge step.
    if (cycleTarget > m_cycles) advanceIdleClock(cycleTarget - m_cycles);
    flagService();
}

// Splits a long idle span into steps that fit in 32 bits: 0x1'0000'0005 becomes 0xFFFF'FFFF and
// then 6. Timer causes are ORed together so that an earlier step's are kept.
void EeScheduler::advanceIdleClock(uint64_t delta) {
    while (delta != 0) {
        const uint64_t step = std::min<uint64_t>(delta, 0xFFFF'FFFF);
        delta -= step;
        m_cycles += step;
        m_pendingTimerCauses |= m_memory.catchUpTimers(step);
        if (m_pendingTimerCauses) flagService();
        m_pendingIopCycles += step;
        handOffIopCycles();
    }
    refreshQuietLimit();
}

// Returns true when a post, stop or pause interrupted the wait and false when the deadline came.
// The lock is held on entry and on return, and an interruption already pending wins over a
// deadline already past.
bool EeScheduler::waitUntilDeadline(std::unique_lock<std::mutex>& lock, int64_t hostDeadline) {
    while (m_mailbox.empty() && !m_stopRequested && !m_paused) {
        const int64_t now = eeHostNowNs();
        if (now >= hostDeadline) return false;
        m_condition.wait_for(lock, waitSlice(hostDeadline - now));
    }
    return true;
}

void EeScheduler::requestStop() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so that a waiter cannot test its condition, miss the change and then
        // sleep through the notification.
        m_stopRequested = true;
        flagService();
    }
    m_condition.notify_all();
}

void EeScheduler::setPaused(bool pause) {
    {
        std::lock_guard lock(m_mutex);
        m_paused = pause;
        flagService();
    }
    m_condition.notify_all();
}

void EeScheduler::postEvent(const EeSchedulerEvent& event) {
    // Stop is a state rather than a queue entry, so it does not wait behind other posted events
    // and repeated requests merge into one.
    if (event.type == EeSchedulerEvent::Type::Stop) {
        requestStop();
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_mailbox.push_back(event);
        flagService();
    }
    m_condition.notify_one();
}

void EeScheduler::pauseWait() {
    std::unique_lock lock(m_mutex);
    const int64_t start = eeHostNowNs();
    m_pauseWaiting = true;
    m_condition.wait(lock, [&] { return !m_paused || m_stopRequested; });
    const int64_t pausedFor = eeHostNowNs() - start;
    // Shifting the host deadlines hides the pause from the events: one due 5 ms after pausing is
    // due 5 ms after resuming. Cycle deadlines are unchanged, so the cached earliest one still
    // holds.
    for (auto& event : m_timedEvents) event.hostDeadline += pausedFor;
    m_pauseWaiting = false;
}
