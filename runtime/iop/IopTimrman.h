#pragma once
// The IOP's six hardware timers as the timrman library keeps them: counts are computed from the IOP
// cycle clock instead of ticking registers, and compare and overflow handlers run as interrupts when due.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "runtime/iop/IopCpuState.h"
#include "runtime/iop/IopGuestExecutor.h"

namespace orun::iop::detail {

struct IopTimerHandler {
    uint32_t function = 0;
    uint32_t common = 0;
    uint32_t gp = 0;
};

struct IopHardTimer {
    static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

    uint32_t counterAddress = 0;  // also the timer's identity
    uint8_t sourceMask = 0;       // the clock sources it accepts
    uint8_t sizeBits = 0;         // 16 or 32
    uint16_t maxPrescale = 0;
    uint8_t interruptLine = 0;
    uint8_t useCount = 0;  // 0: free
    uint32_t source = 0;
    uint32_t prescale = 1;
    uint32_t setupMode = 0;
    uint32_t mode = 0;   // the running mode, 0 when stopped
    uint32_t count = 0;  // the counter at lastUpdate
    uint32_t compare = 0;
    uint64_t lastUpdate = 0;
    uint64_t nextCompareTime = kNever;
    uint64_t nextOverflowTime = kNever;
    bool setupDone = false;
    bool running = false;
    IopTimerHandler compareHandler;
    IopTimerHandler overflowHandler;
};

class IopTimrman {
public:
    static constexpr size_t kTimerCount = 6;
    static constexpr uint32_t kHandlerBudget = 100'000;

    // Every timer free and stopped, with its fixed counter register, sources, width, prescale limit and
    // interrupt line.
    void reset();

    // The timrman library: answers an import index in v0 and returns whether it took the index.
    bool dispatchImport(uint16_t index, IopCpuState& caller, uint64_t clock);
    // Runs the handlers due at clock.
    void process(uint64_t clock, IopGuestExecutor& executor);
    // The earliest compare or overflow time of any timer, kNever when none is due.
    uint64_t nextEventTime() const;

    std::array<IopHardTimer, kTimerCount> timers{};
    uint32_t holdMode = 0;  // eight 4-bit hold fields
    bool processing = false;

private:
    // The timer an id names: top four bits n = 1..6 for timer n - 1, which is in use, and the low 28
    // bits its counter register >> 4. Null for any other id.
    IopHardTimer* timerFor(uint32_t id);
};

}  // namespace orun::iop::detail
