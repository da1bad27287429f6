/*
 * Checks the EE timers at two levels: a lone EeTimer driven by cycle counts, and PS2Memory
 * advancing its timers together through their registers. EeTimer::advance turns cycles into ticks,
 * carries the remainder in fraction, sets the flags in mode and returns whether an interrupt was
 * raised, while cyclesUntilEvent predicts when that happens next. The last test covers the GIF
 * status and IPU output work that advanceTimers does on the same clock.
 */
#include "runtime/ee/PS2Memory.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kCue = EeTimer::kCue, kCmpe = EeTimer::kCmpe, kOvfe = EeTimer::kOvfe, kZret = EeTimer::kZret;
constexpr uint32_t kEquf = EeTimer::kEquf, kOvff = EeTimer::kOvff;

// Uses the write methods, where a 1 in a flag bit of mode clears that flag. A test that needs a
// flag already set has to assign the fields itself.
EeTimer timerWith(uint32_t mode, uint32_t count, uint32_t compare) {
    EeTimer t;
    t.writeMode(mode);
    t.writeCount(count);
    t.writeCompare(compare);
    return t;
}

}  // namespace

TEST(EeTimer, EachClockSelectDividesTheEeClock) {
    struct SelectCase {
        uint32_t select;
        uint64_t cycles;
        uint32_t count;
        uint64_t fraction;
    };
    // At selects 0 to 2 fraction holds leftover cycles: 100 cycles at select 1 are 3 ticks of 32
    // with 4 over. Select 3 adds 15'734 per cycle and ticks at every 294'912'000, so 18'744 cycles
    // give one tick and leave 6'096. The last row counts 14 whole seconds apart from the rest,
    // then wraps to 16 bits.
    constexpr SelectCase kCases[] = {
        {0, 3, 1, 1},
        {0, 0x2'0000, 0, 0},  // EE/2, wrapping at 16 bits
        {1, 100, 3, 4},
        {2, 1025, 2, 1},              // EE/32, EE/512
        {3, 294'912'000, 15'734, 0},  // one second of horizontal blanks
        {3, 18'744, 1, 18'744 * 15'734 - 294'912'000},
        {3, 0xFFFF'FFFF, (15'734 * 14 + (15'734 * (0xFFFF'FFFFull % 294'912'000)) / 294'912'000) & 0xFFFF,
         (15'734 * (0xFFFF'FFFFull % 294'912'000)) % 294'912'000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "select " << c.select << " cycles " << c.cycles);
        EeTimer t = timerWith(kCue | c.select, 0, 0);
        t.advance(c.cycles);
        EXPECT_EQ(t.count, c.count);
        EXPECT_EQ(t.fraction, c.fraction);
    }
}

TEST(EeTimer, FractionCarriesIntoTheNextAdvance) {
    EeTimer t = timerWith(0x80, 0, 0);
    t.advance(3);
    EXPECT_EQ(t.count, 1u);
    EXPECT_EQ(t.fraction, 1u);
    t.advance(1);
    EXPECT_EQ(t.count, 2u);
    EXPECT_EQ(t.fraction, 0u);

    t.advance(1);
    t.writeMode(0x80);  // same select and CUE: the fraction stays
    EXPECT_EQ(t.fraction, 1u);
    t.writeMode(0x81);  // new select
    EXPECT_EQ(t.fraction, 0u);
    // One cycle short of a tick at select 1, so COUNT stays at 2 and there is a fraction for the
    // next write to drop.
    t.advance(31);
    t.writeMode(0x01);  // CUE off
    EXPECT_EQ(t.fraction, 0u);
    EXPECT_FALSE(t.advance(1'000'000));
    EXPECT_EQ(t.count, 2u);  // stopped
}

TEST(EeTimer, CompareAndOverflowFlagsRaiseOnceUntilCleared) {
    EeTimer t = timerWith(kCue | kCmpe | kOvfe, 0xFFF0, 0x0010);
    // 32 ticks: 16 reach the wrap at 0x10000 and 16 more reach the compare value 0x10.
    EXPECT_TRUE(t.advance(0x20 * 2));
    EXPECT_EQ(t.count, 0x10u);
    EXPECT_EQ(t.mode & (kEquf | kOvff), kEquf | kOvff);
    EXPECT_FALSE(t.advance(0x1'0000 * 2));      // both flags still set
    t.writeMode(kCue | kCmpe | kOvfe | kEquf);  // a 1 clears EQUF only
    EXPECT_EQ(t.mode & (kEquf | kOvff), kOvff);
    // A full turn meets both events again, but OVFF is still set, so the new interrupt comes from
    // EQUF alone.
    EXPECT_TRUE(t.advance(0x1'0000 * 2));
    EXPECT_EQ(t.mode & kEquf, kEquf);

    EeTimer quiet = timerWith(kCue, 0xFFF0, 0x0010);  // no enables: flags stay clear
    EXPECT_FALSE(quiet.advance(0x40));
    EXPECT_EQ(quiet.mode & (kEquf | kOvff), 0u);
}

TEST(EeTimer, ZretRestartsFromTheCompareValue) {
    struct ZretCase {
        const char* why;
        uint32_t count, compare;
        uint64_t ticks;
        uint32_t countAfter;
        uint32_t flags;
    };
    // With ZRET the count restarts at COMP: 90 + 25 passes 100 and leaves 15, and 90 + 260 = 350
    // leaves 50. Starting on COMP is no match, so 0xFFFF ticks from 100 overflow and stop at 99.
    constexpr ZretCase kCases[] = {
        {"passes compare", 90, 100, 25, 15, kEquf},
        {"short of compare", 90, 100, 5, 95, 0},
        {"wraps several periods", 90, 100, 10 + 250, 50, kEquf},
        {"COUNT at COMP is a full period away", 100, 100, 0xFFFF, 99, kOvff},
        {"COMP 0 restarts modulo 0x10000", 0xFFF0, 0, 0x30, 0x20, kEquf | kOvff},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        EeTimer t = timerWith(kCue | kZret | kCmpe | kOvfe, c.count, c.compare);
        t.advance(c.ticks * 2);
        EXPECT_EQ(t.count, c.countAfter);
        EXPECT_EQ(t.mode & (kEquf | kOvff), c.flags);
    }
}

TEST(EeTimer, CyclesUntilTheNextInterrupt) {
    struct NextCase {
        const char* why;
        uint32_t mode, count, compare;
        uint64_t fraction;
        uint64_t cycles;
    };
    // Cycles are the ticks to the nearest enabled event whose flag is clear, less the fraction: 10
    // * 2 - 1 = 19, and 512 - 100 = 412. Select 3 rounds up, since a cycle adds 15'734 units at
    // once.
    constexpr NextCase kCases[] = {
        {"not counting", kCmpe | kOvfe, 0, 10, 0, kNoTimerEvent},
        {"no interrupt enabled", kCue, 0, 10, 0, kNoTimerEvent},
        {"compare at select 0", kCue | kCmpe, 0, 10, 1, 19},
        {"compare at select 2", kCue | kCmpe | 2, 5, 6, 100, 412},
        {"COUNT at COMP", kCue | kCmpe | 1, 7, 7, 0, 0x1'0000ull << 5},
        {"overflow sooner than compare", kCue | kCmpe | kOvfe, 0xFFFE, 0x10, 0, 4},
        {"compare flag set: only overflow", kCue | kCmpe | kOvfe | kEquf, 0xFFF0, 0xFFF1, 0, 0x20},
        {"ZRET keeps an overflow behind compare out", kCue | kZret | kOvfe, 0xFFF0, 0xFFF1, 0, kNoTimerEvent},
        {"one tick before compare at select 3", kCue | kCmpe | 3, 9, 10, 1'000,
         (294'912'000 - 1'000 + 15'733) / 15'734},
        {"almost a whole tick elapsed", kCue | kCmpe | 3, 9, 10, 294'911'999, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        EeTimer t;
        // Assigned directly, because writeMode would clear EQUF where a row needs it set.
        t.mode = c.mode;
        t.count = c.count;
        t.compare = c.compare;
        t.fraction = c.fraction;
        EXPECT_EQ(t.cyclesUntilEvent(), c.cycles);
    }
}

TEST(EeTimer, PredictedCyclesRaiseTheInterruptExactly) {
    for (uint32_t select = 0; select < 4; ++select) {
        SCOPED_TRACE(select);
        EeTimer t = timerWith(kCue | kCmpe | select, 3, 5);
        // Too few cycles for a tick at any select, so COUNT is still 3.
        t.advance(select == 3 ? 12'345 : 1);  // leave a fraction behind
        const uint64_t n = t.cyclesUntilEvent();
        // A copy, so that the trial one cycle short leaves t untouched.
        EeTimer early = t;
        EXPECT_FALSE(early.advance(n - 1));
        EXPECT_TRUE(t.advance(n));
    }
}

TEST(PS2MemoryTimers, AdvanceReportsEachRaisingTimer) {
    PS2Memory memory;
    ASSERT_TRUE(memory.initialize());
    EXPECT_EQ(memory.cyclesUntilTimerEvent(), kNoTimerEvent);  // none counts after initialize
    memory.writeIORegister(0x1000'0820, 4);                    // timer 1 COMP
    memory.writeIORegister(0x1000'0810, kCue | kCmpe);         // select 0
    memory.writeIORegister(0x1000'1820, 1);                    // timer 3 COMP
    memory.writeIORegister(0x1000'1810, kCue | kCmpe | 1);     // select 1
    // Timer 1 needs 4 ticks of 2 cycles and timer 3 one tick of 32, so the nearer one decides.
    EXPECT_EQ(memory.cyclesUntilTimerEvent(), 8u);
    EXPECT_EQ(memory.advanceTimers(0), 0u);
    EXPECT_EQ(memory.advanceTimers(8), 0b0010u);
    // Timer 1's flag is now set and no longer counts; timer 3 has 32 - 8 cycles left.
    EXPECT_EQ(memory.cyclesUntilTimerEvent(), 24u);
    EXPECT_EQ(memory.advanceTimers(24), 0b1000u);
    EXPECT_EQ(memory.readIORegister(0x1000'0800), 16u);  // counted on past its compare
    EXPECT_EQ(memory.readIORegister(0x1000'0810), kCue | kCmpe | kEquf);
}

TEST(PS2MemoryTimers, AdvanceClearsGifFifoCountAndPacesIpuOutput) {
    PS2Memory memory;
    ASSERT_TRUE(memory.initialize());
    memory.registerFile[0x1000'3020] = 0x1F00'0010;
    memory.ipu.output.assign(32, 0xAA);
    memory.advanceTimers(63);
    EXPECT_EQ(memory.registerFile[0x1000'3020], 0x10u);  // FQC cleared
    EXPECT_EQ(memory.ipu.visibleOutput, 0u);
    // The 63 cycles before carry over, and the 64th makes all 32 bytes visible.
    memory.advanceTimers(1);
    EXPECT_EQ(memory.ipu.visibleOutput, 32u);

    uint32_t cachedStat = 0x0300'0001;  // the scheduler's cached word takes the place of the look-up
    memory.advanceTimers(1, nullptr, &cachedStat);
    EXPECT_EQ(cachedStat, 1u);
    // All ones divided by 0xFF gives 0x01 in every byte, which the product turns into 0xAA. The
    // read uses up 16 of the visible bytes.
    EXPECT_EQ(memory.read128(0x1000'7000), uint128_t(~uint128_t{0}) / 0xFF * 0xAA);  // 16 bytes of 0xAA
    EXPECT_EQ(memory.ipu.visibleOutput, 16u);
}
