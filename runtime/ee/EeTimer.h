#pragma once
// The four EE timers, counted in emulated EE cycles. The scheduler advances them by the cycles it charges to guest
// code; the guest reaches their registers through PS2Memory's register window.

#include <cstdint>
#include <optional>

constexpr uint64_t kEeCyclesPerSecond = 294'912'000;
constexpr uint64_t kHblankTicksPerSecond = 15'734;  // clock select 3
constexpr uint64_t kNoTimerEvent = UINT64_MAX;

struct EeTimer {
    // MODE bits
    static constexpr uint32_t kClockSelect = 0x3;
    static constexpr uint32_t kZret = 1u << 6;   // restart from 0 on reaching COMP
    static constexpr uint32_t kCue = 1u << 7;    // count enable
    static constexpr uint32_t kCmpe = 1u << 8;   // compare interrupt enable
    static constexpr uint32_t kOvfe = 1u << 9;   // overflow interrupt enable
    static constexpr uint32_t kEquf = 1u << 10;  // compare flag, cleared by writing 1
    static constexpr uint32_t kOvff = 1u << 11;  // overflow flag, cleared by writing 1

    uint32_t count = 0;     // COUNT, low 16 bits
    uint32_t mode = 0;      // MODE, low 12 bits
    uint32_t compare = 0;   // COMP, low 16 bits
    uint32_t hold = 0;      // HOLD (timers 0 and 1), stored only
    uint64_t fraction = 0;  // the part of a tick already elapsed: EE cycles for selects 0-2, cycles x 15734 for 3

    void writeCount(uint32_t value);
    void writeMode(uint32_t value);
    void writeCompare(uint32_t value) { compare = value & 0xFFFF; }
    void writeHold(uint32_t value) { hold = value & 0xFFFF; }

    // Counts `cycles` EE cycles; true when this raised the compare or the overflow interrupt. A stopped timer
    // (CUE clear) is tested here, on the scheduler's per-dispatch path.
    bool advance(uint64_t cycles) { return (mode & kCue) != 0 && advanceCounting(cycles); }
    // EE cycles until this timer raises an interrupt (at least 1), or kNoTimerEvent.
    uint64_t cyclesUntilEvent() const;

private:
    bool advanceCounting(uint64_t cycles);
};

// Which timer register a word address names, if any.
enum class EeTimerRegister : uint8_t { Count, Mode, Compare, Hold };
struct EeTimerAddress {
    unsigned timer;
    EeTimerRegister reg;
};
[[nodiscard]] std::optional<EeTimerAddress> decodeTimerAddress(uint32_t address);
