// Threads, ready queues, time slices, the run loop's dispatch, waits and invocations.

#include <exception>
#include <functional>
#include <thread>
#include <type_traits>

#include <gmock/gmock.h>

#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/kernel/EeSchedulerTestSupport.h"

namespace {

static_assert(!std::is_base_of_v<std::exception, EeDispatcherTransfer>);

using testing::ElementsAre;
using testing::HasSubstr;

std::vector<int32_t> g_trace;  // ids of the threads as they ran, in order

EeThreadParams params(uint32_t entry, int32_t priority) {
    return {entry, 0x100000, 0x1000, 0, priority, 0, 0};
}

std::vector<int32_t> queueOf(EeScheduler& s, int priority) {
    return {inside(s).readyQueues[priority].begin(), inside(s).readyQueues[priority].end()};
}

TEST_F(SchedulerTest, ThreadIdsRunUpTo255ThenWrapSkippingIdsInUse) {
    start();
    EXPECT_EQ(scheduler->createThread(params(kEntry, 0)), -403);
    EXPECT_EQ(scheduler->createThread(params(kEntry, 128)), -403);
    for (int32_t expected = 2; expected <= 255; ++expected)
        ASSERT_EQ(scheduler->createThread(params(kEntry, 10)), expected);
    EXPECT_EQ(scheduler->createThread(params(kEntry, 10)), -1);  // 254 guest ids in use

    EXPECT_EQ(scheduler->deleteThread(7, nullptr), 0);
    EXPECT_EQ(scheduler->deleteThread(9, nullptr), 0);
    EXPECT_EQ(scheduler->createThread(params(kEntry, 10)), 7);  // the counter wrapped to 2 and skips 2..6
    EXPECT_EQ(scheduler->createThread(params(kEntry, 10)), 9);
    EXPECT_EQ(scheduler->deleteThread(1, nullptr), -406);
    EXPECT_EQ(scheduler->deleteThread(300, nullptr), -407);
}

TEST_F(SchedulerTest, StartedThreadGetsItsRegistersAndIsQueued) {
    start();
    R5900Context starter{};
    starter.gpr[28].u64[0] = 0x1234;
    const int32_t id = scheduler->createThread(params(0x300000, 20));
    ASSERT_EQ(scheduler->startThread(id, -5, starter), 0);
    EXPECT_EQ(scheduler->startThread(id, 0, starter), -414);
    const EeThread& t = *scheduler->findThread(id);
    EXPECT_EQ(t.status, EeThread::Status::Ready);
    EXPECT_EQ(t.context.pc, 0x300000u);
    EXPECT_EQ(t.context.gpr[4].s64[0], -5);
    EXPECT_EQ(t.context.gpr[28].u64[0], 0x1234u);    // the starter's gp: the thread has none
    EXPECT_EQ(t.context.gpr[29].u64[0], 0x101000u);  // stack + size, 16-aligned
    EXPECT_THAT(queueOf(*scheduler, 20), ElementsAre(id));
    EXPECT_EQ(scheduler->deleteThread(id, nullptr), -414);
}

TEST_F(SchedulerTest, OnlyAStrictlyHigherPriorityPreemptsAndTheSwitchUnwinds) {
    start();
    scheduler->enterKernel(host.main, memory.rdram);  // thread 1 current
    EeThread& main = *scheduler->findThread(1);
    main.priority = 20;
    R5900Context starter{};
    const int32_t same = scheduler->createThread(params(kEntry, 20));
    scheduler->startThread(same, 0, starter);
    EXPECT_FALSE(inside(*scheduler).needReschedule);
    EXPECT_NO_THROW(scheduler->switchIfRescheduled(false));

    const int32_t higher = scheduler->createThread(params(kEntry, 19));
    scheduler->startThread(higher, 0, starter);
    EXPECT_TRUE(inside(*scheduler).needReschedule);
    EXPECT_NO_THROW(scheduler->switchIfRescheduled(true));  // interrupt context: no switch
    EXPECT_THROW(scheduler->switchIfRescheduled(false), EeDispatcherTransfer);
    EXPECT_EQ(inside(*scheduler).currentThreadId, 0);
    EXPECT_THAT(queueOf(*scheduler, 20), ElementsAre(1, same));  // preempted: back at the front
}

// Two threads of one priority that only burn cycles: the time slice rotates them every 0x10000 cycles.
void burner(uint8_t*, R5900Context*, PS2Runtime*) {
    EeScheduler& s = *SchedulerTest::active;
    g_trace.push_back(inside(s).currentThreadId);
    if (g_trace.size() == 6) s.requestStop();
    while (!s.advanceCycles(0x1000)) {
    }
}

TEST_F(SchedulerTest, EqualPriorityThreadsRotateOnTheTimeSlice) {
    g_trace.clear();
    addGuest(kEntry, &burner);
    start();
    scheduler->findThread(1)->priority = 30;
    const int32_t other = scheduler->createThread(params(kEntry, 30));
    scheduler->startThread(other, 0, host.main);
    scheduler->run();
    EXPECT_THAT(g_trace, ElementsAre(1, other, 1, other, 1, other));
    EXPECT_GT(host.iopCycles, 0u);  // cycles went to the IOP in batches
}

void returnsAtOnce(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ctx->pc = ctx->gpr[31].u32[0];  // jr ra with ra = 0
}

// Charges of 8 cycles, as the dispatcher makes them: whatever a charge must see is seen at the charge that reaches
// it, also when it was set up after the last charge that had something to do: the IOP hand-off at 0x800 cycles,
// deadlines, a timer that starts counting and the time slice.
TEST_F(SchedulerTest, EveryEightCycleChargeSeesWhatIsDueAtItsOwnCharge) {
    addGuest(kEntry, &returnsAtOnce);  // the alarm handler
    start();
    scheduler->enterKernel(host.main, memory.rdram);
    scheduler->findThread(1)->priority = 30;
    EeSchedulerAccess s = inside(*scheduler);
    {
        std::lock_guard lock(s.mutex);
        s.timedEvents.clear();  // no vblank
        s.updateEarliestDeadline();
    }
    const auto chargesUntilYield = [&](int limit) {
        for (int n = 1; n <= limit; ++n)
            if (scheduler->advanceCycles(8)) return n;
        return 0;
    };

    ASSERT_EQ(s.pendingIopCycles, 0u);
    EXPECT_EQ(chargesUntilYield(0x800 / 8 - 1), 0);
    EXPECT_EQ(host.iopCycles, 0u);
    EXPECT_FALSE(scheduler->advanceCycles(8));
    EXPECT_EQ(host.iopCycles, 0x800u);
    {
        std::lock_guard lock(s.mutex);  // a deadline nearer than the next hand-off
        s.timedEvents.push_back({s.cycles + 40, 0, {EeSchedulerEvent::Type::VblankStart, 0, 0}, 1});
        s.updateEarliestDeadline();
    }
    EXPECT_EQ(chargesUntilYield(0x800 / 8), 5);
    {
        std::lock_guard lock(s.mutex);
        s.timedEvents.clear();
        s.updateEarliestDeadline();
    }
    s.serviceNeeded = false;

    const uint64_t due = s.cycles + 18'875;  // one alarm tick
    const int32_t alarm = scheduler->setAlarm(1, kEntry, 0, 0);
    EXPECT_EQ(chargesUntilYield(10'000), static_cast<int>((18'875 + 7) / 8));
    EXPECT_EQ(s.cycles, due + (8 - 18'875 % 8) % 8);
    EXPECT_EQ(scheduler->releaseAlarm(alarm), 0);
    s.serviceNeeded = false;

    const uint32_t countBefore = memory.timers[0].count;
    EXPECT_FALSE(scheduler->advanceCycles(8));
    EXPECT_EQ(memory.timers[0].count, countBefore);
    memory.writeIORegister(0x1000'0010, EeTimer::kCue);  // T0_MODE: count the bus clock
    EXPECT_FALSE(scheduler->advanceCycles(8));
    EeTimer reference;
    reference.writeMode(EeTimer::kCue);
    reference.advance(8);
    EXPECT_EQ(memory.timers[0].count, reference.count);
    memory.writeIORegister(0x1000'0010, 0);

    const int32_t other = scheduler->createThread(params(kEntry, 30));
    scheduler->startThread(other, 0, host.main);
    const uint64_t left = s.nextSliceCheck - s.cycles;
    EXPECT_EQ(chargesUntilYield(0x10000 / 8), static_cast<int>((left + 7) / 8));
    EXPECT_TRUE(s.slicePreempted);
}

// The quiet charge compares the clock with one limit only, so whatever gives a charge more to do than count must
// lower that limit: a store that starts a timer (of any width), a DMA start that fills the GIF FIFO count the timer
// step clears, a register read while IPU output waits to become visible, and a service flagged by the game thread
// or by another host thread. A register read with nothing waiting keeps the charges quiet.
TEST_F(SchedulerTest, WorkForTheNextChargeEndsTheQuietCharges) {
    const struct {
        const char* what;
        std::function<void(PS2Memory&, EeScheduler&)> give;
        bool yields;
    } cases[] = {
        {"a byte store starts timer 0", [](PS2Memory& m, EeScheduler&) { m.write<uint8_t>(0x1000'0010, 0x80); }, false},
        {"a word store starts timer 3",
         [](PS2Memory& m, EeScheduler&) { m.write<uint32_t>(0x1000'1810, EeTimer::kCue); }, false},
        {"a GIF transfer fills the FIFO count",
         [](PS2Memory& m, EeScheduler&) {
             m.gifSink = [](const uint8_t*, uint32_t) {};
             m.write<uint32_t>(0x1000'A010, 0x1000);  // GIF MADR, QWC, CHCR with STR
             m.write<uint32_t>(0x1000'A020, 3);
             m.write<uint32_t>(0x1000'A000, 0x100);
         },
         false},
        {"a register read while IPU output waits",
         [](PS2Memory& m, EeScheduler&) {
             m.ipu.output.assign(32, 0xAA);
             m.read<uint32_t>(0x1000'2010);  // IPU_CTRL
         },
         false},
        {"a mailbox post",
         [](PS2Memory&, EeScheduler& s) {
             s.postEvent({EeSchedulerEvent::Type::TaggedWake, 1, 0});
         },
         true},
        {"a stop from another host thread",
         [](PS2Memory&, EeScheduler& s) { std::thread([&s] { s.requestStop(); }).join(); }, true},
        {"a better thread from an interrupt handler",
         [](PS2Memory&, EeScheduler& s) {
             const int32_t id = s.createThread(params(kEntry, 40));
             s.startThread(id, 0, R5900Context{});
             s.changeThreadPriority(*s.findThread(id), 5, true);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        memory.ipu.output.clear();
        start();
        scheduler->enterKernel(host.main, memory.rdram);
        scheduler->findThread(1)->priority = 30;
        {
            EeSchedulerAccess s = inside(*scheduler);
            std::lock_guard lock(s.mutex);
            s.timedEvents.clear();
            s.updateEarliestDeadline();
        }
        EXPECT_FALSE(scheduler->advanceCycles(8));  // renews the limit
        ASSERT_TRUE(scheduler->chargeQuietly(8));
        memory.read<uint32_t>(0x1000'E010);  // D_STAT
        ASSERT_TRUE(scheduler->chargeQuietly(8));
        c.give(memory, *scheduler);
        EXPECT_FALSE(scheduler->chargeQuietly(8));
        EXPECT_EQ(scheduler->advanceCycles(8), c.yields);
    }
    // The charge after the stores stepped what they started.
    EXPECT_EQ(memory.timers[3].count, 0u);
    start();
    scheduler->enterKernel(host.main, memory.rdram);
    EXPECT_FALSE(scheduler->advanceCycles(8));
    memory.write<uint16_t>(0x1000'0810, EeTimer::kCue);  // timer 1, bus clock
    EXPECT_FALSE(scheduler->advanceCycles(8));
    EXPECT_EQ(memory.timers[1].count, 4u);
}

// A counting timer leaves the charges quiet: its counter catches up when it is read or written and at the full
// charges, and the charge that reaches its interrupt is a full one. Each case changes a register while the count
// runs; the interrupt comes at the charge where a timer stepped 8 cycles at a time raises it.
TEST_F(SchedulerTest, ACountingTimerInterruptsAtTheChargeThatReachesItsEvent) {
    constexpr uint32_t kCount = 0x00, kMode = 0x10, kCompare = 0x20;
    constexpr uint32_t kCue = EeTimer::kCue, kCmpe = EeTimer::kCmpe, kOvfe = EeTimer::kOvfe, kZret = EeTimer::kZret;
    const struct {
        const char* what;
        unsigned timer;
        uint32_t count, compare, mode;
        int atCharge;  // the register is written before this charge
        uint32_t reg, value;
    } cases[] = {
        {"compare moved nearer", 0, 0, 0x4000, kCue | kCmpe, 100, kCompare, 1000},
        {"compare moved behind the count", 1, 0, 1000, kCue | kCmpe, 100, kCompare, 300},
        {"count moved near the compare", 2, 0, 2000, kCue | kCmpe, 50, kCount, 1990},
        {"zero return on the hblank clock", 3, 0, 3, kCue | kCmpe | kZret | 3, 10, kCompare, 2},
        {"overflow, clock select changed", 0, 0xFF00, 0, kCue | kOvfe | 1, 10, kMode, kCue | kOvfe},
        {"started by its mode", 1, 0, 40, 0, 5, kMode, kCue | kCmpe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        scheduler->enterKernel(host.main, memory.rdram);
        {
            EeSchedulerAccess s = inside(*scheduler);
            std::lock_guard lock(s.mutex);
            s.timedEvents.clear();  // no vblank
            s.updateEarliestDeadline();
        }
        const uint32_t base = 0x1000'0000 + 0x800 * c.timer;
        EeTimer reference;
        const auto write = [&](uint32_t reg, uint32_t value) {
            memory.write<uint32_t>(base + reg, value);
            if (reg == kCount) reference.writeCount(value);
            if (reg == kMode) reference.writeMode(value);
            if (reg == kCompare) reference.writeCompare(value);
        };
        write(kCount, c.count);
        write(kCompare, c.compare);
        write(kMode, c.mode);

        int expected = 0, reached = 0;
        for (int n = 1; n <= 40'000 && (expected == 0 || reached == 0); ++n) {
            if (n == c.atCharge) {
                EXPECT_EQ(memory.read<uint32_t>(base + kCount), reference.count);
                write(c.reg, c.value);
            }
            if (reference.advance(8) && expected == 0) expected = n;
            if (n == c.atCharge + 2 && expected == 0) {
                ASSERT_TRUE(scheduler->chargeQuietly(8));  // the count runs and the charge stays quiet
            } else if (scheduler->advanceCycles(8) && reached == 0) {
                reached = n;
            }
        }
        ASSERT_NE(expected, 0);
        EXPECT_EQ(reached, expected);
        EXPECT_EQ(inside(*scheduler).pendingTimerCauses, 1u << c.timer);
        EXPECT_EQ(memory.read<uint32_t>(base + kCount), reference.count);
        EXPECT_EQ(memory.read<uint32_t>(base + kMode), reference.mode);
    }
}

void stopper(uint8_t*, R5900Context*, PS2Runtime*) {
    SchedulerTest::active->requestStop();
}

// The main thread returning from its entry is the program's end: the run stops, whatever else is ready.
TEST_F(SchedulerTest, GuestThreadReturningFromItsEntryExitsWithALine) {
    addGuest(kEntry, &returnsAtOnce);
    start();
    scheduler->findThread(1)->context.branchPc = 0x200010;
    scheduler->findThread(1)->context.gpr[31].u64[0] = 0;
    static bool otherRan = false;
    otherRan = false;
    addGuest(0x300000, [](uint8_t*, R5900Context*, PS2Runtime*) {
        otherRan = true;
        SchedulerTest::active->requestStop();
    });
    scheduler->startThread(scheduler->createThread(params(0x300000, 5)), 0, host.main);
    testing::internal::CaptureStderr();
    scheduler->run();
    EXPECT_FALSE(otherRan);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[EeScheduler] thread 1 reached pc=0 from branch_pc=0x200010 ra=0x0; treating as thread "
                          "exit\n"));
    EXPECT_EQ(scheduler->findThread(1)->status, EeThread::Status::Dormant);
    EXPECT_EQ(host.main.pc, 0u);  // mirrored on exit
}

TEST_F(SchedulerTest, PcWithoutFunctionIsReportedAndEndsTheThread) {
    addGuest(0x300000, &stopper);
    host.main.pc = 0x200002;  // unaligned
    start();
    scheduler->startThread(scheduler->createThread(params(0x300000, 5)), 0, host.main);
    scheduler->run();
    EXPECT_THAT(host.missingReports, ElementsAre("EE scheduler 2097154 2097154 0"));
    EXPECT_EQ(scheduler->findThread(1)->status, EeThread::Status::Dormant);
}

TEST_F(SchedulerTest, TickWaitersWakeInIdOrderWithTheirResults) {
    start();
    for (int i = 0; i < 3; ++i) scheduler->createThread(params(kEntry, 10));  // 2, 3, 4
    const auto wait = [&](int32_t id, uint64_t target, int32_t result) {
        EeThread& t = *scheduler->findThread(id);
        t.status = EeThread::Status::Waiting;
        t.wait.reason = EeWait::Reason::Tick;
        t.wait.values = EeTickWait{target, result};
    };
    wait(4, 5, 7);
    wait(2, 5, -1);
    wait(3, 6, 0);  // not yet due at tick 6
    inside(*scheduler).wakeTickWaiters(6);
    EXPECT_THAT(queueOf(*scheduler, 10), ElementsAre(2, 4));
    EXPECT_EQ(scheduler->findThread(2)->context.gpr[2].s64[0], 1);  // negative: 1 on an even tick
    EXPECT_EQ(scheduler->findThread(4)->context.gpr[2].s64[0], 7);
    inside(*scheduler).wakeTickWaiters(7);
    EXPECT_EQ(scheduler->findThread(3)->context.gpr[2].s64[0], 0);

    // A thread suspended while waiting wakes suspended, and keeps its continuation for later.
    const int32_t id = scheduler->createThread(params(kEntry, 10));
    wait(id, 0, 0);
    scheduler->findThread(id)->suspendCount = 1;
    scheduler->findThread(id)->wait.continuation = [](R5900Context& c) { c.pc = 0x1234; };
    inside(*scheduler).wakeTickWaiters(8);
    EXPECT_EQ(scheduler->findThread(id)->status, EeThread::Status::Suspended);
    EXPECT_TRUE(scheduler->findThread(id)->resumeContinuation);
}

// vsync-style wait: block until the next tick, resuming at a pc of our choosing.
void waitsTwoTicks(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    EeScheduler& s = *SchedulerTest::active;
    g_trace.push_back(static_cast<int32_t>(s.currentTick()));
    if (g_trace.size() == 3) s.requestStop();
    ctx->pc = 0;  // must be replaced by the continuation
    s.blockUntilTick(s.currentTick() + 1, 0, [](R5900Context& c) { c.pc = SchedulerTest::kEntry; });
}

TEST_F(SchedulerTest, BlockedThreadResumesThroughItsContinuationAfterTheVblanks) {
    g_trace.clear();
    addGuest(kEntry, &waitsTwoTicks);
    start();
    scheduler->run();
    EXPECT_THAT(g_trace, ElementsAre(0, 2, 4));
}

void handler(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    EeScheduler& s = *SchedulerTest::active;
    g_trace.push_back(static_cast<int32_t>(ctx->gpr[5].u32[0]));  // the handler's argument
    g_trace.push_back(inside(s).currentThreadId);
    EXPECT_TRUE(inside(s).inInterruptInvocation);
    ctx->pc = 0;
}

TEST_F(SchedulerTest, InterruptHandlersRunInOrderOnACarrierWithTheirOwnStacks) {
    g_trace.clear();
    addGuest(0x300000, &handler);
    start();
    scheduler->finishThread(*scheduler->findThread(1));  // nothing ready: the carrier takes the frames
    auto& row = inside(*scheduler).interruptHandlers[0];
    row[1] = {1, 2, 0x300000, 11, 0, 0, 1, 1000};
    row[2] = {2, 2, 0x300000, 22, 0, 0, 1, -1};     // added at the head: runs first
    row[3] = {3, 2, 0x300004, 33, 0, 0, 1, 1001};   // no function: skipped
    row[4] = {4, 40, 0x300000, 44, 0, 0, 1, 1002};  // cause 40: never masked
    inside(*scheduler).causeMask[0] = 0;
    scheduler->dispatchInterruptCause(0, 2);
    EXPECT_TRUE(inside(*scheduler).pendingInvocations.empty());
    scheduler->dispatchInterruptCause(0, 40);
    ASSERT_EQ(inside(*scheduler).pendingInvocations.size(), 1u);
    inside(*scheduler).pendingInvocations.clear();
    inside(*scheduler).causeMask[0] = ~0u;
    scheduler->dispatchInterruptCause(0, 2);
    ASSERT_EQ(inside(*scheduler).pendingInvocations.size(), 2u);
    EXPECT_EQ(inside(*scheduler).pendingInvocations[0].context.gpr[5].u32[0], 22u);

    int continued = 0;
    inside(*scheduler).pendingInvocations[1].continuation = [&](const R5900Context&, R5900Context&) {
        ++continued;
        SchedulerTest::active->requestStop();
    };
    scheduler->run();
    EXPECT_THAT(g_trace, ElementsAre(22, -1, 11, -1));  // one carrier, reused
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(inside(*scheduler).invocationStacks.at(0xFFFF'FFFF'0000'0000ull), 0x1FF'FFF0u);
    EXPECT_EQ(host.stackEnd, 0x1FF'C000u);
}

TEST_F(SchedulerTest, InvocationStacksAreCachedPerDepthUntilTheAreaRunsOut) {
    start();
    scheduler->enterKernel(host.main, memory.rdram);
    host.stackStart = 0x1FF'8000;
    EXPECT_EQ(scheduler->allocateInvocationStack(), 0x1FF'FFF0u);
    EXPECT_EQ(scheduler->allocateInvocationStack(), 0x1FF'FFF0u);  // same thread, same depth
    scheduler->findThread(1)->frames.emplace_back();
    EXPECT_EQ(scheduler->allocateInvocationStack(), 0x1FF'BFF0u);
    scheduler->findThread(1)->frames.emplace_back();
    EXPECT_THROW(
        {
            try {
                scheduler->allocateInvocationStack();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "EE invocation stack space exhausted");
                throw;
            }
        },
        std::runtime_error);
    scheduler->findThread(1)->frames.pop_back();
    EXPECT_EQ(scheduler->allocateInvocationStack(), 0x1FF'BFF0u);  // pairs seen before keep working

    inside(*scheduler).currentThreadId = 0;
    EXPECT_THROW(scheduler->allocateInvocationStack(), std::logic_error);
}

void entersInvocations(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    EeScheduler& s = *SchedulerTest::active;
    if (ctx->gpr[2].u32[0] == 0x77) {  // back after both frames
        s.requestStop();
        return;
    }
    std::vector<EeInvocationFrame> frames;
    frames.push_back(EeInvocationFrame::call(EeInvocationFrame::Kind::SyscallOverride, 0x300000));
    frames.push_back(EeInvocationFrame::call(EeInvocationFrame::Kind::SyscallOverride, 0x300010));
    frames.back().continuation = [](const R5900Context& done, R5900Context& resumed) {
        resumed.gpr[2].u64[0] = done.gpr[2].u64[0];
    };
    s.enterInvocations(std::move(frames));
}
void firstFrame(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    g_trace.push_back(1);
    ctx->pc = 0;
}
void secondFrame(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    g_trace.push_back(2);
    ctx->gpr[2].u64[0] = 0x77;
    ctx->pc = 0;
}

TEST_F(SchedulerTest, EnteredInvocationsRunFirstToLastThenTheLastContinuation) {
    g_trace.clear();
    addGuest(kEntry, &entersInvocations);
    addGuest(0x300000, &firstFrame);
    addGuest(0x300010, &secondFrame);
    start();
    scheduler->run();
    EXPECT_THAT(g_trace, ElementsAre(1, 2));
}

// The callback stack area and a guest stack: the area keeps the larger of its parts beside the stack.
TEST(CallbackStackArea, KeepsClearOfGuestStacks) {
    struct Case {
        const char* why;
        uint32_t start, end, low, high;
        bool kept;
        uint32_t newStart, newEnd;
    };
    const Case kCases[] = {
        {"no overlap", 0x1F0'0000, 0x200'0000, 0x1E0'0000, 0x1E1'0000, true, 0x1F0'0000, 0x200'0000},
        {"inside, more room below", 0x1F0'0000, 0x200'0000, 0x1F8'0008, 0x1F9'0000, true, 0x1F0'0000, 0x1F8'0000},
        {"at the top", 0x1F0'0000, 0x200'0000, 0x1FF'E000, 0x200'0000, true, 0x1F0'0000, 0x1FF'E000},
        {"across the start", 0x1F0'0000, 0x200'0000, 0x1E0'0000, 0x1F1'0008, true, 0x1F1'0010, 0x200'0000},
        {"over all of it", 0x1F0'0000, 0x200'0000, 0x1E0'0000, 0x200'0000, false, 0x1F0'0000, 0x200'0000},
        {"less than a stack each side", 0x1F0'0000, 0x1F0'8000, 0x1F0'2000, 0x1F0'6000, false, 0x1F0'0000, 0x1F0'8000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        std::mutex mutex;
        uint32_t start = c.start, end = c.end;
        EXPECT_EQ(noteGuestStackRange({&mutex, &start, &end}, c.low, c.high), c.kept);
        EXPECT_EQ(start, c.newStart);
        EXPECT_EQ(end, c.newEnd);
    }
}

}  // namespace
