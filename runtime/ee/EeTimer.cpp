/*
 * Turns elapsed EE cycles into ticks of a 16-bit counter, and detects when it meets its compare
 * value or wraps. Cycles short of a tick are carried in `fraction`, which both the counting and
 * the forecast of the next event use, so splitting a span over several calls loses nothing. The
 * event flags in the mode latch: a set flag holds back further events of its kind until a mode
 * write clears it. The forecast must follow the same match, wrap and reset rules as the counting.
 */
#include "runtime/ee/EeTimer.h"

#include <algorithm>

namespace {

constexpr uint32_t kTimerBase = 0x1000'0000;
constexpr uint32_t kTimerStride = 0x800;
constexpr uint64_t kCounterRange = 0x1'0000;  // the 16-bit counter wraps here

// log2 of the EE cycles per tick for clock selects 0-2 (EE/2, EE/32, EE/512).
constexpr unsigned kSelectShift[3] = {1, 5, 9};

}  // namespace

// Dropping the partial tick gives the new count a full tick before it changes.
void EeTimer::writeCount(uint32_t value) {
    count = value & 0xFFFF;
    fraction = 0;
}

void EeTimer::writeMode(uint32_t value) {
    constexpr uint32_t kFlags = kEquf | kOvff;
    // The unit of `fraction` depends on the selected clock, so a remainder cannot outlive a clock
    // change. The test needs the old mode and so precedes the assignment.
    if ((mode ^ value) & (kClockSelect | kCue)) fraction = 0;
    // Writing 1 to a flag clears it and writing 0 keeps it; a write cannot set a flag that is
    // clear.
    mode = (mode & ~value & kFlags) | (value & 0x3FF);
}

// Returns true only if a flag was newly set. The count enable is not tested here, so the caller
// decides whether the timer runs.
bool EeTimer::advanceCounting(uint64_t cycles) {
    const uint32_t select = mode & kClockSelect;
    uint64_t ticks;
    if (select < 3) {
        const unsigned shift = kSelectShift[select];
        const uint64_t total = cycles + fraction;
        // With clock select 1, 70 cycles and a remainder of 10 make 80, which is 2 ticks with 16
        // left over.
        ticks = total >> shift;
        fraction = total & ((uint64_t{1} << shift) - 1);
    } else {
        // 15734 * cycles could overflow for huge inputs; split off whole seconds first.
        const uint64_t part = kHblankTicksPerSecond * (cycles % kEeCyclesPerSecond) + fraction;
        ticks = kHblankTicksPerSecond * (cycles / kEeCyclesPerSecond) + part / kEeCyclesPerSecond;
        // Here the remainder is counted in fractions of a tick with kEeCyclesPerSecond as the
        // denominator, not in cycles.
        fraction = part % kEeCyclesPerSecond;
    }
    if (ticks == 0) return false;

    const uint64_t c = count & 0xFFFF;
    const uint64_t k = compare & 0xFFFF;
    // A count equal to the compare value has already matched, so the next match is a full 65536
    // ticks away.
    const uint64_t toMatch = c == k ? kCounterRange : (k - c) & 0xFFFF;
    const uint64_t toWrap = kCounterRange - c;
    const bool reached = ticks >= toMatch;
    bool overflow;
    if (mode & kZret) {
        // With reset on match, the counter wraps only if the match does not come first. Count 10
        // and compare 5 wrap after 65526 ticks; compare 100 resets the count before that.
        overflow = ticks >= toWrap && toMatch >= toWrap;
        // After the first match the count repeats every `k` ticks: from 90 with compare 100, 215
        // ticks leave 205 % 100 = 5. A compare of 0 uses the full range, avoiding a division by
        // zero.
        if (reached)
            count = static_cast<uint32_t>(k != 0 ? (ticks - toMatch) % k : (ticks - toMatch) & 0xFFFF);
        else
            count = static_cast<uint32_t>((c + ticks) & 0xFFFF);
    } else {
        overflow = ticks >= toWrap;
        count = static_cast<uint32_t>((c + ticks) & 0xFFFF);
    }

    bool raised = false;
    if (reached && (mode & kCmpe) && !(mode & kEquf)) {
        mode |= kEquf;
        raised = true;
    }
    if (overflow && (mode & kOvfe) && !(mode & kOvff)) {
        mode |= kOvff;
        raised = true;
    }
    return raised;
}

// Gives the cycles until advanceCounting would next return true, or kNoTimerEvent if the timer is
// stopped or no enabled flag is still clear.
uint64_t EeTimer::cyclesUntilEvent() const {
    if (!(mode & kCue)) return kNoTimerEvent;
    const uint64_t toMatch = ((compare - count) & 0xFFFF) == 0 ? kCounterRange : (compare - count) & 0xFFFF;
    const uint64_t toWrap = kCounterRange - (count & 0xFFFF);
    std::optional<uint64_t> ticks;
    if ((mode & kCmpe) && !(mode & kEquf)) ticks = toMatch;
    if ((mode & kOvfe) && !(mode & kOvff) && (!(mode & kZret) || toMatch >= toWrap) && (!ticks || toWrap < *ticks))
        ticks = toWrap;
    if (!ticks) return kNoTimerEvent;

    const uint32_t select = mode & kClockSelect;
    // The added divisor minus one rounds the HBLANK case up, so the event is not forecast a cycle
    // early. The other clocks are exact: 3 ticks at select 1 with a remainder of 16 give 96 - 16 =
    // 80 cycles.
    const uint64_t cyclesToTick =
        select < 3 ? *ticks << kSelectShift[select] : (*ticks * kEeCyclesPerSecond + kHblankTicksPerSecond - 1);
    const uint64_t divisor = select < 3 ? 1 : kHblankTicksPerSecond;
    // The elapsed fraction is always below one tick, so this cannot wrap; the guard keeps the result at least 1.
    if (cyclesToTick <= fraction) return 1;
    return std::max<uint64_t>((cyclesToTick - fraction) / divisor, 1);
}

std::optional<EeTimerAddress> decodeTimerAddress(uint32_t address) {
    // An address below the base wraps to a huge offset, so one comparison rejects both sides.
    // 0x10000810 decodes to the mode of timer 1.
    const uint32_t offset = address - kTimerBase;
    if (offset >= 4 * kTimerStride) return std::nullopt;
    const unsigned timer = offset / kTimerStride;
    switch (offset % kTimerStride) {
        case 0x00:
            return EeTimerAddress{timer, EeTimerRegister::Count};
        case 0x10:
            return EeTimerAddress{timer, EeTimerRegister::Mode};
        case 0x20:
            return EeTimerAddress{timer, EeTimerRegister::Compare};
        case 0x30:
            // Only timers 0 and 1 have a hold register.
            if (timer < 2) return EeTimerAddress{timer, EeTimerRegister::Hold};
            return std::nullopt;
        default:
            return std::nullopt;
    }
}
