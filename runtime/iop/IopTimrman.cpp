// The hardware-timer library ("timrman").
//
// Timers are not programmed here: no index is taken, so the calls reach the guest-export fallback, no
// timer is ever started and no handler falls due.

#include "runtime/iop/IopTimrman.h"

#include <algorithm>

namespace orun::iop::detail {

namespace {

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

}  // namespace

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

bool IopTimrman::dispatchImport(uint16_t, IopCpuState&, uint64_t) {
    return false;
}

void IopTimrman::process(uint64_t, IopGuestExecutor&) {}

uint64_t IopTimrman::nextEventTime() const {
    uint64_t next = IopHardTimer::kNever;
    for (const IopHardTimer& timer : timers) next = std::min({next, timer.nextCompareTime, timer.nextOverflowTime});
    return next;
}

}  // namespace orun::iop::detail
