// The bodies of the core host services: timer polls, vsync waits, SYSCALL numbers, guest memory faults, the VU0
// fallback and the syscall-override mirror.

#include <cstring>

#include <gmock/gmock.h>

#include "runtime/core/CoreServices.h"
#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/kernel/EeSchedulerTestSupport.h"

namespace {

// Calls the core host services directly on a started scheduler whose main thread has entered the
// kernel, then checks the cycles, guest words and registers they leave behind. The timer and vsync
// tests set the scheduler's cycle count, tick or deadline by hand, because the services compute
// from them. The fault and VU0 tests work on a guest context that SetUp clears, and the syscall
// test on maps it owns together with RDRAM.
class CoreServicesTest : public SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        start();
        scheduler->enterKernel(host.main, memory.rdram);
        // A pending service cuts a timer poll down to its plain charge, so the flag must be clear
        // before the polls are measured.
        inside(*scheduler).serviceNeeded = false;
        ctx.reset();
    }
    // Reads host memory directly and not through the guest access functions, so a check cannot
    // raise a guest fault itself.
    uint32_t word(uint32_t offset) const {
        uint32_t value;
        std::memcpy(&value, memory.rdram + offset, 4);
        return value;
    }

    R5900Context ctx{};
};

TEST_F(CoreServicesTest, TimerPollsJumpTimeByTheConvertedTicksWithinTheCaps) {
    struct Case {
        const char* what;
        uint64_t timer;
        uint32_t mode;
        uint32_t ticks;
        uint64_t fraction;
        uint64_t cycles;
    };
    constexpr uint32_t kCount = EeTimer::kCue;
    // Rows that name no usable count charge the plain poll cost of 32 cycles. Otherwise a bus tick
    // is 2 cycles: 100 ticks give 200, and a stored fraction of 50 leaves 150. With the clock
    // divided by 16 a tick is 32 cycles, so 10 ticks give 320.
    const Case cases[] = {
        {"timer index 4", 4, kCount, 10, 0, 32},
        {"no ticks", 0, kCount, 0, 0, 32},
        {"not counting", 0, 0, 10, 0, 32},
        {"zero return", 0, kCount | EeTimer::kZret, 10, 0, 32},
        {"bus clock", 0, kCount, 100, 0, 200},
        {"bus clock less its fraction", 0, kCount, 100, 50, 150},
        {"bus clock / 16", 1, kCount | 1, 10, 0, 320},
        {"horizontal blank", 2, kCount | 3, 1, 0, 18744},
        {"capped at 0x8000", 3, kCount | 2, 1000, 0, 0x8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        memory.timers = {};
        // Index 4 lies past the four timers, so its row sets up timer 0 instead. That one is
        // counting, which leaves the index as the reason for the refusal.
        memory.timers[c.timer % 4].mode = c.mode;
        memory.timers[c.timer % 4].fraction = c.fraction;
        inside(*scheduler).cycles = 0;
        // Placed beyond the largest jump of 0x8000, so that no slice check shortens a row's
        // result.
        inside(*scheduler).nextSliceCheck = 0x10000;
        EXPECT_FALSE(waitTimerCount(*scheduler, memory, c.timer, c.ticks));
        EXPECT_EQ(inside(*scheduler).cycles, c.cycles);
    }
}

// Quiet charges leave the counters behind the clock; the poll converts its ticks from where the timer stands now.
TEST_F(CoreServicesTest, TimerPollsStartFromTheCountThatQuietChargesReached) {
    // Stored through the register address and not into the timer's field, so the write takes the
    // same path as a guest store.
    memory.write<uint32_t>(0x1000'0010, EeTimer::kCue);  // T0_MODE: count the bus clock
    EXPECT_FALSE(scheduler->advanceCycles(8));            // the full charge after the store
    ASSERT_TRUE(scheduler->chargeQuietly(3));             // half a tick left over, not yet counted
    const uint64_t before = inside(*scheduler).cycles;
    EXPECT_FALSE(waitTimerCount(*scheduler, memory, 0, 10));
    EXPECT_EQ(inside(*scheduler).cycles - before, 19u);  // 10 ticks of 2 cycles less the half already passed
    // The charges add up to 8 + 3 + 19 = 30 cycles, which at 2 cycles a tick is 15: five ticks
    // before the poll and the ten it waited for.
    EXPECT_EQ(memory.read<uint32_t>(0x1000'0000), 15u);
}

TEST_F(CoreServicesTest, TimerPollStopsAtTheNextSchedulerDeadline) {
    memory.timers[0].mode = EeTimer::kCue;
    // 1000 bus ticks would ask for 2000 cycles, but only 40 remain. The slice check is moved past
    // the vblank so that the vblank is the nearer deadline.
    inside(*scheduler).cycles = 4'915'299 - 40;  // the first vblank is due in 40 cycles
    inside(*scheduler).nextSliceCheck = 4'915'299 + 0x10000;
    EXPECT_TRUE(waitTimerCount(*scheduler, memory, 0, 1000));  // the deadline is reached: back to the scheduler
    EXPECT_EQ(inside(*scheduler).cycles, 4'915'299u);
    inside(*scheduler).serviceNeeded = true;  // a pending service: only the plain poll charge
    EXPECT_TRUE(waitTimerCount(*scheduler, memory, 0, 1000));
    EXPECT_EQ(inside(*scheduler).cycles, 4'915'299u + 32);
}

TEST_F(CoreServicesTest, VsyncWaitTargetsMaxOneTicksMinusOneAndResumesAtThePcGiven) {
    inside(*scheduler).tick = 10;
    // The target is tick + max(ticks, 1) - 1: from tick 10, waits of 0 and 1 both give 10, and 3
    // gives 12.
    for (const auto& [ticks, target] : {std::pair{0u, 10u}, {1u, 10u}, {3u, 12u}}) {
        SCOPED_TRACE(ticks);
        scheduler->enterKernel(host.main, memory.rdram);
        // The wait does not return: it parks the thread and leaves by this exception. That is why
        // each round enters the kernel with the main thread again.
        EXPECT_THROW(eeWaitVSyncTicks(*scheduler, ticks, 0x200040), EeDispatcherTransfer);
        EeThread& main = *scheduler->findThread(1);
        EXPECT_EQ(main.status, EeThread::Status::Waiting);
        EXPECT_EQ(std::get<EeTickWait>(main.wait.values).targetTick, target);
        inside(*scheduler).wakeTickWaiters(target);  // not yet: woken once the tick exceeds the target
        EXPECT_EQ(main.status, EeThread::Status::Waiting);
        inside(*scheduler).wakeTickWaiters(target + 1);
        ASSERT_EQ(main.status, EeThread::Status::Ready);
        // Cleared first, so that the resume address can only come from the continuation.
        main.context.pc = 0;
        main.resumeContinuation(main.context);
        EXPECT_EQ(main.context.pc, 0x200040u);
        // Waking put the thread into the ready queue; it is taken out so that the next round does
        // not start with a stale entry.
        inside(*scheduler).removeFromReadyQueue(main);
    }
}

TEST_F(CoreServicesTest, SyscallNumberComesFromTheCodeFieldElseV1AndNeverFromADelaySlot) {
    // Register 3 is v1. It counts only when the code field is 0; with code 5 the result is 5
    // although v1 still holds 0x3C.
    ctx.gpr[3].u64[0] = 0x3C;
    EXPECT_EQ(syscallNumber(ctx, 0), 0x3C);
    EXPECT_EQ(syscallNumber(ctx, 5), 5);
    ctx.inDelaySlot = 1;
    try {
        syscallNumber(ctx, 5);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Attempted to execute a syscall inside a branch delay slot! This breaks the atomic basic block "
                     "model and is structurally unsupported by the emulator.");
    }
}

TEST_F(CoreServicesTest, FailedAccessesBecomeGuestAddressErrors) {
    ctx.pc = 0x200100;
    const auto bytes = guestRead128(memory, ctx, 0x1008);  // not 16-aligned
    EXPECT_EQ(bytes, (std::array<uint8_t, 16>{}));
    // Bits 2 to 6 of Cause hold the exception code: 4 is an address error on a load, and 5,
    // expected further down, one on a store.
    EXPECT_EQ((ctx.cop0Cause >> 2) & 0x1F, 4u);
    EXPECT_EQ(ctx.cop0Epc, 0x200100u);
    EXPECT_EQ(ctx.pc, R5900Context::kVectorGeneral);

    ctx.reset();
    ctx.pc = 0x200200;
    std::memset(memory.rdram + 0x2000, 0xAB, 16);
    guestWrite<uint64_t>(memory, ctx, 0x2004, 0);  // not 8-aligned
    EXPECT_EQ((ctx.cop0Cause >> 2) & 0x1F, 5u);
    // The AB pattern is intact, so the refused store wrote nothing, not even the half that would
    // have been aligned.
    EXPECT_EQ(word(0x2004), 0xABABABABu);

    ctx.reset();
    guestWrite32(memory, *scheduler, ctx, 0x2000, 0x1234);
    EXPECT_EQ(word(0x2000), 0x1234u);
    EXPECT_EQ(ctx.cop0Cause, 0u);
    EXPECT_EQ(guestRead<uint32_t>(memory, ctx, 0x2000), 0x1234u);
}

TEST_F(CoreServicesTest, Vu0FallbackResetsTheFlagsWithoutRunning) {
    // The fields start at values other than their reset values, so one that was not reset would
    // show.
    ctx.q = 3.0f;
    ctx.clipFlag = ctx.clipFlagCopy = ctx.macFlag = 7;
    ctx.statusFlag = 7;
    ctx.vpuStat = ctx.vpuStatCleared = 7;
    vu0CallMicroFallback(&ctx);
    EXPECT_EQ(ctx.q, 1.0f);
    EXPECT_EQ(ctx.clipFlag | ctx.clipFlagCopy | ctx.macFlag | ctx.statusFlag | ctx.vpuStat | ctx.vpuStatCleared, 0u);
    // 0x3F800000 is the bit pattern of 1.0f.
    EXPECT_THAT(ctx.r, testing::Each(0x3F800000u));
    vu0CallMicroFallback(nullptr);
}

TEST_F(CoreServicesTest, SyscallOverridesMirrorIntoTheKernelVector) {
    std::mutex mutex;
    std::unordered_map<int32_t, uint32_t> overrides;
    std::unordered_set<uint32_t> patched;
    // The state refers to the three locals, so the test can look at the map and the set after each
    // call.
    const SyscallOverrideState state{mutex, overrides, patched};

    setSyscallHandler(state, memory.rdram, 116, 0x300000);
    // Entries are four bytes wide from 0x11F80, so number 116 lies 116 * 4 = 464 bytes in.
    EXPECT_EQ(word(0x11F80 + 464), 0x300000u);
    // A handler of 0 removes the override: the word is cleared, and both the map entry and the
    // patched address go.
    setSyscallHandler(state, memory.rdram, 116, 0);
    EXPECT_EQ(word(0x11F80 + 464), 0u);
    EXPECT_FALSE(overrides.contains(116));
    EXPECT_TRUE(patched.empty());

    // Negative numbers index below the vector: -18400 * 4 is -0x11F80, which lands exactly on
    // address 0.
    setSyscallHandler(state, memory.rdram, -18400, 0x300010);
    EXPECT_EQ(word(0), 0x300010u);
    // 112672 * 4 + 0x11F80 is 0x80000. The override stays in the map, but patched keeps its single
    // entry, address 0.
    setSyscallHandler(state, memory.rdram, 112672, 0x300020);  // beyond the vector: kept, never written
    EXPECT_EQ(overrides.at(112672), 0x300020u);
    EXPECT_EQ(patched.size(), 1u);
    setSyscallHandler(state, nullptr, 60, 0x300030);  // map only
    EXPECT_EQ(word(0x11F80 + 240), 0u);

    // Installing clears what was patched, then writes the vector address and every override again.
    std::memset(memory.rdram, 0, 4);
    // Stands for an address patched earlier that no override covers any more; installing must zero
    // it and drop it from the set.
    patched.insert(0x500);
    std::memset(memory.rdram + 0x500, 0xFF, 4);
    installSyscallTable(state, memory.rdram);
    EXPECT_EQ(word(0x500), 0u);
    // Together with the next word this holds the two halves of 0x80011F80, the kernel-segment
    // address of the vector at 0x11F80.
    EXPECT_EQ(word(0x2F0), 0x8001u);
    EXPECT_EQ(word(0x2F8), 0x1F80u);
    EXPECT_EQ(word(0), 0x300010u);
    EXPECT_EQ(word(0x11F80 + 240), 0x300030u);
    EXPECT_EQ(patched, (std::unordered_set<uint32_t>{0x2F0, 0x2F8, 0, 0x11F80 + 240}));
    installSyscallTable(state, nullptr);  // nothing without RDRAM
}

}  // namespace
