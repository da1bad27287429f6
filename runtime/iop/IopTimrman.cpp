// The hardware-timer library ("timrman"). A timer's count is not ticked: it is worked out from the
// IOP clock, the timer's source rate and prescale, and the count and clock value at its last update.
// Cycle and count arithmetic goes through 128-bit intermediates, so a count read hours of IOP time
// after its last update cannot overflow.

#include "runtime/iop/IopTimrman.h"

#include <algorithm>

namespace orun::iop::detail {

namespace {

// What is fixed for each timer. reset copies it into the timers, and freeing a timer carries it
// over.
struct TimerLayout {
    uint32_t counterAddress;
    uint8_t sourceMask;
    uint8_t sizeBits;
    uint16_t maxPrescale;
    uint8_t interruptLine;
};

constexpr TimerLayout kLayout[IopTimrman::kTimerCount] = {
    {0xBF80'1100, 0x0B, 16, 1, 4},  {0xBF80'1110, 0x0D, 16, 1, 5},    {0xBF80'1120, 0x01, 16, 8, 6},
    {0xBF80'1480, 0x05, 32, 1, 14}, {0xBF80'1490, 0x01, 32, 256, 15}, {0xBF80'14A0, 0x01, 32, 256, 16},
};

constexpr uint64_t kClockHz = 36'864'000;
constexpr uint64_t kPixelClockHz = 13'500'000;  // source 2
constexpr uint64_t kHblankHz = 15'734;          // source 4
// The first free match wins. A request for source 1, 32 bits and prescale 1 skips index 2, which
// is 16 bits wide, and gets index 5.
constexpr uint32_t kAllocationOrder[IopTimrman::kTimerCount] = {2, 5, 4, 3, 0, 1};
// Added to the mode on start, so a timer set up with mode 0 still has a non-zero mode; the refer
// call takes 0 to mean not started.
constexpr uint32_t kStartedMode = 0x8000'0000;

constexpr int32_t kErrNoTimer = -150;
constexpr int32_t kErrIllegalId = -151;
constexpr int32_t kErrSource = -152;
constexpr int32_t kErrPrescale = -153;
constexpr int32_t kErrRunning = -154;
constexpr int32_t kErrNotSetUp = -155;
constexpr int32_t kErrRunState = -156;
constexpr int32_t kErrIllegalMode = -405;

using u128 = unsigned __int128;

uint64_t rateOf(uint32_t source) {
    switch (source) {
        case 2:
            return kPixelClockHz;
        case 4:
            return kHblankHz;
        default:
            return kClockHz;
    }
}

uint64_t rangeOf(const IopHardTimer& t) {
    return t.sizeBits == 16 ? uint64_t{0x1'0000} : uint64_t{0x1'0000'0000};
}

uint32_t cutToWidth(const IopHardTimer& t, uint64_t value) {
    return static_cast<uint32_t>(t.sizeBits == 16 ? value & 0xFFFF : value & 0xFFFF'FFFF);
}

// Index 0 gives 0xBF801100 >> 4 = 0x0BF80110, plus 1 in the top four bits: 0x1BF80110. The top
// digit is at most 6, so an id is never negative and cannot be mistaken for an error. timerFor
// undoes this.
uint32_t timerId(uint32_t index, const IopHardTimer& t) {
    return (t.counterAddress >> 4) | ((index + 1) << 28);
}

// IOP cycles until that many ticks have passed (0 ticks: a full wrap); at least 1.
uint64_t cyclesFor(const IopHardTimer& t, uint64_t ticks) {
    if (ticks == 0) ticks = rangeOf(t);
    const u128 total = u128{std::max<uint32_t>(t.prescale, 1)} * ticks;
    const uint64_t rate = rateOf(t.source);
    u128 cycles = total;
    // Scales ticks to cycles, rounded up, with whole seconds split off. One tick of source 4 is
    // 36,864,000 / 15,734, about 2,342.95, so 2,343 cycles; rounded down, the event would come
    // before the count had got there.
    if (rate != kClockHz) cycles = total / rate * kClockHz + ((total % rate) * kClockHz + rate - 1) / rate;
    // kNever means no event, so a real time span has to stay below it.
    if (cycles > IopHardTimer::kNever - 1) cycles = IopHardTimer::kNever - 1;
    return std::max<uint64_t>(static_cast<uint64_t>(cycles), 1);
}

// Reads without changing the timer; a stopped one returns its stored count. At the clock rate with
// prescale 8, 1,000 cycles are 125 ticks, so a 16-bit count of 65,500 wraps to 89.
uint32_t currentCount(const IopHardTimer& t, uint64_t now) {
    u128 ticks = 0;
    if (t.running && now > t.lastUpdate)
        ticks = u128{now - t.lastUpdate} * rateOf(t.source) / (u128{std::max<uint32_t>(t.prescale, 1)} * kClockHz);
    return cutToWidth(t, static_cast<uint64_t>((u128{t.count} + ticks) & 0xFFFF'FFFF));
}

void reschedule(IopHardTimer& t, uint64_t now) {
    // Both times are cleared first, so a stopped timer or one without handlers is left with no
    // event.
    t.nextCompareTime = IopHardTimer::kNever;
    t.nextOverflowTime = IopHardTimer::kNever;
    if (!t.running) return;
    // Folds the elapsed ticks into the count before lastUpdate moves; the other way round they
    // would be lost.
    t.count = currentCount(t, now);
    t.lastUpdate = now;
    const uint64_t range = rangeOf(t);
    if (t.compareHandler.function != 0) {
        // Ticks to the next match, across a wrap if need be: 16 bits, count 0xFFF0 and compare
        // 0x10 give 0x20. Equal values mean a full turn, not an immediate event.
        const uint64_t d = (range + t.compare - t.count) % range;
        t.nextCompareTime = now + cyclesFor(t, d == 0 ? range : d);
    }
    if (t.overflowHandler.function != 0) t.nextOverflowTime = now + cyclesFor(t, range - t.count);
}

void stopAt(IopHardTimer& t, uint64_t now) {
    // Must come before running is cleared, since currentCount adds elapsed ticks only to a running
    // timer.
    t.count = currentCount(t, now);
    t.lastUpdate = now;
    t.running = false;
    t.mode = 0;
    t.nextCompareTime = IopHardTimer::kNever;
    t.nextOverflowTime = IopHardTimer::kNever;
}

}  // namespace

// Takes an id apart again: the top four bits pick the timer, and the rest must match its address.
// A timer that is not in use gives null, so an id kept after the last free is refused until the
// timer is allocated again.
IopHardTimer* IopTimrman::timerFor(uint32_t id) {
    const uint32_t n = id >> 28;
    if (n < 1 || n > kTimerCount) return nullptr;
    IopHardTimer& t = timers[n - 1];
    if (t.useCount == 0 || (id & 0x0FFF'FFFF) != t.counterAddress >> 4) return nullptr;
    return &t;
}

void IopTimrman::reset() {
    for (size_t i = 0; i < kTimerCount; ++i) {
        timers[i] = IopHardTimer{};
        timers[i].counterAddress = kLayout[i].counterAddress;
        timers[i].sourceMask = kLayout[i].sourceMask;
        timers[i].sizeBits = kLayout[i].sizeBits;
        timers[i].maxPrescale = kLayout[i].maxPrescale;
        timers[i].interruptLine = kLayout[i].interruptLine;
    }
    holdMode = 0;
    processing = false;
}

// Works in two stages: the first switch serves calls that take no timer id, then a0 must name a
// timer in use or the answer is -151. False means the index is not handled here.
bool IopTimrman::dispatchImport(uint16_t index, IopCpuState& s, uint64_t now) {
    if (index < 3 || index > 24 || index == 19) return false;
    const uint32_t a0 = s.gpr[kGprA0];
    const uint32_t a1 = s.gpr[kGprA1];
    const uint32_t a2 = s.gpr[kGprA2];
    const uint32_t a3 = s.gpr[kGprA3];
    const auto answer = [&](int32_t value) {
        setReturnValue(s, value);
        return true;
    };
    // One shared bit is enough for a source to be accepted.
    const auto accepts = [](const IopHardTimer& t, uint32_t source) { return (source & t.sourceMask) != 0; };

    switch (index) {
        case 3:
        case 15:
        case 18:
            return answer(0);
        case 4:  // allocate
            for (const uint32_t i : kAllocationOrder) {
                IopHardTimer& t = timers[i];
                if (t.useCount != 0 || !accepts(t, a0) || t.sizeBits != a1 || t.maxPrescale < a2) continue;
                t.source = a0;
                t.useCount = 1;
                // A prescale of 0 is accepted here and counts as 1, whereas the set-up call
                // refuses it.
                t.prescale = std::max<uint32_t>(a2, 1);
                t.lastUpdate = now;
                return answer(static_cast<int32_t>(timerId(i, t)));
            }
            return answer(kErrNoTimer);
        case 5:  // refer to a timer in use
            for (uint32_t i = 0; i < kTimerCount; ++i) {
                IopHardTimer& t = timers[i];
                // Looks for a started timer whose mode, masked with a3, equals a2.
                if (t.useCount == 0 || t.mode == 0 || !accepts(t, a0) || t.sizeBits != a1 || (t.mode & a3) != a2)
                    continue;
                // Each successful refer needs its own free before the timer is released.
                ++t.useCount;
                return answer(static_cast<int32_t>(timerId(i, t)));
            }
            return answer(kErrNoTimer);
        case 13:
            // holdMode packs eight 4-bit fields. For a0 = 2 and a1 = 5 the shift is 8: the mask
            // clears 0xF00 and 0x500 goes in.
            holdMode = (holdMode & ~(0xFu << 4 * (a0 & 7))) | ((a1 & 0xF) << 4 * (a0 & 7));
            return answer(0);
        case 14:
            return answer(static_cast<int32_t>((holdMode >> 4 * (a0 & 7)) & 0xF));
        default:
            break;
    }

    IopHardTimer* const found = timerFor(a0);
    if (!found) return answer(kErrIllegalId);
    IopHardTimer& t = *found;
    switch (index) {
        case 6:  // free
            // timerFor accepts only timers with a use count above 0, so this cannot go below zero.
            // The last free wipes everything but the fixed properties, which also stops the timer.
            if (--t.useCount == 0) {
                const IopHardTimer fixed = t;
                t = IopHardTimer{};
                t.counterAddress = fixed.counterAddress;
                t.sourceMask = fixed.sourceMask;
                t.sizeBits = fixed.sizeBits;
                t.maxPrescale = fixed.maxPrescale;
                t.interruptLine = fixed.interruptLine;
            }
            return answer(0);
        case 7:  // set mode
            if (a1 == 0) {
                stopAt(t, now);
                return answer(0);
            }
            t.mode = a1;
            t.running = true;
            t.count = cutToWidth(t, t.count);
            // Set before reschedule, which sees the timer as running and would otherwise add the
            // time since the last update to the count. The count itself goes on from its old
            // value.
            t.lastUpdate = now;
            reschedule(t, now);
            return answer(0);
        case 8:
        case 17:
            return answer(static_cast<int32_t>(t.mode));
        case 9:
            // As above, lastUpdate moves first so that no elapsed ticks are added to the new
            // count.
            t.lastUpdate = now;
            t.count = cutToWidth(t, a1);
            reschedule(t, now);
            return answer(0);
        case 10:
            return answer(static_cast<int32_t>(currentCount(t, now)));
        case 11:
            t.compare = cutToWidth(t, a1);
            // Also folds the elapsed ticks into the count, then works out both event times for the
            // new compare value.
            reschedule(t, now);
            return answer(0);
        case 12:
            return answer(static_cast<int32_t>(t.compare));
        case 16:
            return answer(t.interruptLine);
        case 20:
            // Handlers can be changed only while the timer is stopped; starting it then works out
            // the event times from them.
            if (t.running) return answer(kErrRunState);
            t.compare = cutToWidth(t, a1);
            // Keeps the caller's gp so that process can run the handler with the gp it was
            // registered under.
            t.compareHandler = {a2, a3, s.gpr[kGprGp]};
            return answer(0);
        case 21:
            if (t.running) return answer(kErrRunState);
            t.overflowHandler = {a1, a2, s.gpr[kGprGp]};
            return answer(0);
        case 22:  // set up
            if (t.running) return answer(kErrRunning);
            // All checks come before the first write, so a refused call leaves the earlier set-up
            // in force.
            if (a2 != 0 && a2 != 1 && a2 != 3 && a2 != 5 && a2 != 7) return answer(kErrIllegalMode);
            if ((a1 & t.sourceMask) == 0) return answer(kErrSource);
            if (a3 == 0 || a3 > t.maxPrescale) return answer(kErrPrescale);
            t.source = a1;
            t.setupMode = a2;
            t.prescale = a3;
            t.setupDone = true;
            return answer(0);
        case 23:  // start
            if (t.running) return answer(kErrRunning);
            if (!t.setupDone) return answer(kErrNotSetUp);
            // Start counts from 0, unlike setting a mode, which keeps the count.
            t.count = 0;
            t.lastUpdate = now;
            t.mode = t.setupMode | kStartedMode;
            t.running = true;
            reschedule(t, now);
            return answer(0);
        case 24:
            if (!t.running) return answer(kErrRunState);
            stopAt(t, now);
            return answer(0);
        default:
            return answer(0);
    }
}

// Runs the handlers that are due by now, at most one per timer and call. The handler's answer
// decides what follows: 0 stops the timer, anything else keeps it going from a count of 0.
void IopTimrman::process(uint64_t now, IopGuestExecutor& executor) {
    // A handler runs guest code that may lead back here; the nested call does nothing.
    if (processing) return;
    processing = true;
    for (IopHardTimer& t : timers) {
        if (!t.running) continue;
        // When both events are due, the compare handler runs and the overflow is passed over.
        const bool compareDue = now >= t.nextCompareTime;
        if (!compareDue && now < t.nextOverflowTime) continue;
        // Cleared before the guest call, so the timer has no event outstanding while its handler
        // runs.
        t.nextCompareTime = IopHardTimer::kNever;
        t.nextOverflowTime = IopHardTimer::kNever;
        const IopTimerHandler& handler = compareDue ? t.compareHandler : t.overflowHandler;
        const uint32_t result =
            handler.function == 0
                ? 0
                : executor.callGuestWithBudget(handler.function, handler.common, 0, 0, 0, handler.gp, kHandlerBudget);
        if (!t.running) continue;  // stopped by its handler
        // A missing handler counts as 0 too, so such a timer stops.
        if (result == 0) {
            stopAt(t, now);
            continue;
        }
        // The handler's result is the next interval in ticks; the count restarts from 0.
        if (compareDue) t.compare = cutToWidth(t, result);
        t.count = 0;
        t.lastUpdate = now;
        const uint64_t range = rangeOf(t);
        if (t.compareHandler.function != 0) {
            // The count is 0 here, so the distance is the compare value itself. A 16-bit timer
            // given 0x10000 stores 0 and waits a full 65,536 ticks. The interval starts at now,
            // not at the time the event was due.
            const uint64_t d = (range + t.compare) % range;
            t.nextCompareTime = now + cyclesFor(t, d == 0 ? range : d);
        }
        if (t.overflowHandler.function != 0) t.nextOverflowTime = now + cyclesFor(t, range);
    }
    processing = false;
}

// The earliest event of all timers, or kNever when there is none. Running is not checked, because
// stopAt and reschedule leave kNever in a stopped timer.
uint64_t IopTimrman::nextEventTime() const {
    uint64_t next = IopHardTimer::kNever;
    for (const IopHardTimer& timer : timers) next = std::min({next, timer.nextCompareTime, timer.nextOverflowTime});
    return next;
}

}  // namespace orun::iop::detail
