// Timed events on the two clocks, the vblank chain, the mailbox, the service step, idling, pause and stop.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "runtime/ee/PS2Memory.h"
#include "runtime/kernel/EeScheduler.h"

namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kLongestWaitMs = 86'400'000;
constexpr int64_t kHitchThresholdNs = 8'000'000;
constexpr uint64_t kGsCsrField = 0x2000;  // CSR bit 13: odd field
constexpr uint32_t kRdramMask = 0x1FFF'FFFF;
constexpr int32_t kCauseVblankStart = 2, kCauseVblankEnd = 3, kCauseTimer0 = 9;

// A condition wait of ceil(remaining / 1 ms), capped at a day.
std::chrono::milliseconds waitSlice(int64_t remainingNs) {
    return std::chrono::milliseconds(std::min((remainingNs + kNsPerMs - 1) / kNsPerMs, kLongestWaitMs));
}

bool hitchProfiling() {
    static const bool enabled = std::getenv("ZOR7_PROFILE_HITCHES") != nullptr;
    return enabled;
}

}  // namespace

void EeScheduler::addTimedEvent(uint64_t cycleDeadline, int64_t hostDeadline, EeSchedulerEvent event) {
    {
        std::lock_guard lock(mutex);
        timedEvents.push_back({cycleDeadline, hostDeadline, event, ++timedEventSequence});
        updateEarliestDeadline();
    }
    condition.notify_one();
}

void EeScheduler::updateEarliestDeadline() {
    uint64_t earliest = 0;
    for (const auto& event : timedEvents)
        if (earliest == 0 || event.cycleDeadline < earliest) earliest = event.cycleDeadline;
    earliestDeadline.store(earliest, std::memory_order_relaxed);
}

void EeScheduler::serviceEvents() {
    if (serviceNeeded.load(std::memory_order_relaxed) || pendingTimerCauses != 0 ||
        (earliestDeadline != 0 && cycles >= earliestDeadline)) {
        runDueTimedEvents();

        const uint32_t timerCauses = pendingTimerCauses;
        pendingTimerCauses = 0;
        for (int i = 0; i < 4; ++i)
            if (timerCauses & (1u << i)) dispatchInterruptCause(0, kCauseTimer0 + i);

        std::deque<EeSchedulerEvent> posted;
        {
            std::lock_guard lock(mutex);
            posted.swap(mailbox);
        }
        for (const auto& event : posted) handleEvent(event);

        std::lock_guard lock(mutex);
        serviceNeeded =
            !mailbox.empty() || (earliestDeadline != 0 && cycles >= earliestDeadline) || stopRequested || paused;
    }
    if (needReschedule && currentThreadId != 0)
        if (EeThread* current = findThread(currentThreadId)) {
            requeueThread(*current, !slicePreempted);
            currentThreadId = 0;
        }
    needReschedule = slicePreempted = false;
}

void EeScheduler::runDueTimedEvents() {
    while (earliestDeadline != 0 && cycles >= earliestDeadline) {
        std::vector<EeTimedEvent> due;
        {
            std::unique_lock lock(mutex);
            if (paused) return;
            int64_t hostDue = std::numeric_limits<int64_t>::max();
            bool any = false;
            for (const auto& event : timedEvents)
                if (event.cycleDeadline <= cycles) {
                    hostDue = std::min(hostDue, event.hostDeadline);
                    any = true;
                }
            if (!any) {
                updateEarliestDeadline();
                return;
            }
            for (int64_t now = eeHostNowNs(); now < hostDue; now = eeHostNowNs()) {
                if (!mailbox.empty() || stopRequested || paused) {
                    updateEarliestDeadline();
                    return;
                }
                condition.wait_for(lock, waitSlice(hostDue - now));
            }
            const int64_t now = eeHostNowNs();
            const auto fires = [&](const EeTimedEvent& e) {
                return e.cycleDeadline <= cycles && e.hostDeadline <= now;
            };
            std::copy_if(timedEvents.begin(), timedEvents.end(), std::back_inserter(due), fires);
            std::erase_if(timedEvents, fires);
            updateEarliestDeadline();
        }
        std::sort(due.begin(), due.end(), [](const EeTimedEvent& a, const EeTimedEvent& b) {
            if (a.cycleDeadline != b.cycleDeadline) return a.cycleDeadline < b.cycleDeadline;
            if (a.event.type != b.event.type) return a.event.type < b.event.type;
            if (a.event.payload != b.event.payload)
                return static_cast<uint32_t>(a.event.payload) < static_cast<uint32_t>(b.event.payload);
            return a.sequence < b.sequence;
        });
        for (const auto& event : due) {
            if (event.event.type == EeSchedulerEvent::VblankStart) scheduleNextVblank(event);
            handleEvent(event.event);
        }
    }
}

void EeScheduler::scheduleNextVblank(const EeTimedEvent& due) {
    const int64_t now = eeHostNowNs();
    const int64_t late = now - due.hostDeadline;
    if (hitchProfiling() && late > kHitchThresholdNs) {
        const R5900Context* ctx = currentContext();
        std::fputs(fmt::format("[ZOR7 hitch] EE vblank end_ns={} us={} tick={} pc={:08x}\n", now, late / 1000, tick + 1,
                               ctx ? ctx->pc : 0)
                       .c_str(),
                   stderr);
    }
    // A vblank more than a whole period late re-bases the host timeline; a less late one keeps the grid.
    const int64_t base = late > kHostNsPerVblank ? now : due.hostDeadline;
    addTimedEvent(due.cycleDeadline + kEeCyclesVblankToEnd, base + kHostNsVblankToEnd,
                  {EeSchedulerEvent::VblankEnd, 0, tick + 1});
    addTimedEvent(due.cycleDeadline + kEeCyclesPerVblank, base + kHostNsPerVblank,
                  {EeSchedulerEvent::VblankStart, 0, 0});
}

void EeScheduler::handleEvent(const EeSchedulerEvent& event) {
    switch (event.type) {
        case EeSchedulerEvent::Stop:
            requestStop();
            break;
        case EeSchedulerEvent::VblankStart: {
            ++tick;
            m_memory.gsPrivileged[PS2Memory::kGsVblankCount].store(tick, std::memory_order_release);
            auto& csr = m_memory.gsPrivileged[PS2Memory::kGsCsr];
            if (tick & 1)
                csr.fetch_or(kGsCsrField, std::memory_order_acq_rel);
            else
                csr.fetch_and(~kGsCsrField, std::memory_order_acq_rel);
            if (rdram) {
                if (vsyncFlagAddress != 0) {
                    const uint32_t a = vsyncFlagAddress & kRdramMask;
                    const uint32_t one = 1;
                    if (a <= PS2Memory::kRdramSize - 4) std::memcpy(rdram + a, &one, sizeof one);
                }
                if (vsyncTickAddress != 0) {
                    const uint32_t a = vsyncTickAddress & kRdramMask;
                    if (a <= PS2Memory::kRdramSize - 8) std::memcpy(rdram + a, &tick, sizeof tick);
                }
            }
            vsyncFlagAddress = vsyncTickAddress = 0;
            wakeTickWaiters(tick);
            if (vblankCallback != 0 && m_host.hasRecompiledFunction(vblankCallback)) {
                EeInvocationFrame frame = EeInvocationFrame::call(EeInvocationFrame::VblankCallback, vblankCallback,
                                                                  vblankCallbackGp, vblankCallbackSp);
                frame.context.gpr[4].u64[0] = static_cast<uint32_t>(tick);
                queueInvocation(std::move(frame));
            }
            const R5900Context* ctx = currentContext();
            m_host.vif1Vsync(ctx ? &ctx->fbrst : nullptr);
            m_host.syncCabinetInput(rdram, tick);
            dispatchInterruptCause(0, kCauseVblankStart);
            break;
        }
        case EeSchedulerEvent::VblankEnd:
            dispatchInterruptCause(0, kCauseVblankEnd);
            break;
        case EeSchedulerEvent::TaggedWake:
            if (static_cast<uint32_t>(event.payload) == kMailboxTagIop)
                m_host.drainSifCommands();
            else if (static_cast<uint32_t>(event.payload) == kMailboxTagVif1)
                m_host.retireVif1Completions();
            break;
        case EeSchedulerEvent::KeyedWake:
            wakeKeyedWaiters(event.payload, event.value, 0);
            break;
        case EeSchedulerEvent::AlarmExpired: {
            const auto found = alarms.find(event.payload);
            if (found == alarms.end()) break;
            const EeAlarm alarm = found->second;
            alarms.erase(found);
            EeInvocationFrame frame = EeInvocationFrame::call(EeInvocationFrame::Alarm, alarm.handler, alarm.gp);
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

void EeScheduler::idleWait() {
    std::unique_lock lock(mutex);
    if (!mailbox.empty() || stopRequested || paused) return;
    const uint64_t timerCycles = m_memory.cyclesUntilTimerEvent();
    int64_t hostTarget = std::numeric_limits<int64_t>::max();
    uint64_t cycleTarget = 0;
    if (timedEvents.empty()) {
        if (timerCycles == kNoTimerEvent) {
            condition.wait(lock, [&] { return !mailbox.empty() || stopRequested || paused; });
            return;
        }
    } else {
        const EeTimedEvent* first = &timedEvents.front();
        for (const auto& event : timedEvents)
            if (event.cycleDeadline < first->cycleDeadline ||
                (event.cycleDeadline == first->cycleDeadline && event.sequence < first->sequence))
                first = &event;
        cycleTarget = first->cycleDeadline;
        hostTarget = first->hostDeadline;
    }
    if (timerCycles != kNoTimerEvent) {
        constexpr uint64_t kNsPerSecond = 1'000'000'000;
        const uint64_t whole = timerCycles / kEeCyclesPerSecond, rest = timerCycles % kEeCyclesPerSecond;
        const int64_t timerTarget =
            eeHostNowNs() + static_cast<int64_t>(whole * kNsPerSecond) +
            static_cast<int64_t>((rest * kNsPerSecond + kEeCyclesPerSecond - 1) / kEeCyclesPerSecond);
        if (timerTarget < hostTarget) {
            hostTarget = timerTarget;
            cycleTarget = cycles + timerCycles;
        }
    }
    if (waitUntilDeadline(lock, hostTarget)) return;
    lock.unlock();
    if (cycleTarget > cycles) advanceIdleClock(cycleTarget - cycles);
    serviceNeeded = true;
}

void EeScheduler::advanceIdleClock(uint64_t delta) {
    while (delta != 0) {
        const uint64_t step = std::min<uint64_t>(delta, 0xFFFF'FFFF);
        delta -= step;
        cycles += step;
        pendingTimerCauses |= m_memory.advanceTimers(step, timerRegisterSlots[0], timerRegisterSlots[1]);
        if (pendingTimerCauses) serviceNeeded = true;
        pendingIopCycles += step;
        handOffIopCycles();
    }
}

bool EeScheduler::waitUntilDeadline(std::unique_lock<std::mutex>& lock, int64_t hostDeadline) {
    while (mailbox.empty() && !stopRequested && !paused) {
        const int64_t now = eeHostNowNs();
        if (now >= hostDeadline) return false;
        condition.wait_for(lock, waitSlice(hostDeadline - now));
    }
    return true;
}

void EeScheduler::requestStop() {
    {
        std::lock_guard lock(mutex);
        stopRequested = true;
        serviceNeeded = true;
    }
    condition.notify_all();
}

void EeScheduler::setPaused(bool pause) {
    {
        std::lock_guard lock(mutex);
        paused = pause;
        serviceNeeded = true;
    }
    condition.notify_all();
}

void EeScheduler::postEvent(const EeSchedulerEvent& event) {
    if (event.type == EeSchedulerEvent::Stop) {
        requestStop();
        return;
    }
    {
        std::lock_guard lock(mutex);
        mailbox.push_back(event);
        serviceNeeded = true;
    }
    condition.notify_one();
}

void EeScheduler::pauseWait() {
    std::unique_lock lock(mutex);
    const int64_t start = eeHostNowNs();
    pauseWaiting = true;
    condition.wait(lock, [&] { return !paused || stopRequested; });
    const int64_t pausedFor = eeHostNowNs() - start;
    for (auto& event : timedEvents) event.hostDeadline += pausedFor;
    pauseWaiting = false;
}
