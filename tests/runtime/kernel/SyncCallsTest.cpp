// Semaphores, event flags and alarms.

#include <limits>

#include <gmock/gmock.h>

#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/kernel/KernelCallsTestSupport.h"

namespace {

using namespace ps2_syscalls;
using testing::ElementsAre;

// Drives the semaphore, event flag and alarm services through guest calls, then checks the
// returned v0 against the scheduler's own records. Parameters go into guest memory at kBlock, and
// answers come back at kRecord or kResult. Blocking is staged by hand: runNewThread puts a fresh
// thread in the running slot, callSwitching issues the call that blocks it, and backToMain gives
// control back to thread 1. The guest functions are empty, so what a woken thread received is read
// from its saved registers with resultOf.
constexpr uint32_t kWorker = 0x300000;
constexpr uint32_t kAlarmHandler = 0x300200;
constexpr uint32_t kBlock = 0x20000, kRecord = 0x30000, kResult = 0x40000;

class SyncCallTest : public KernelCallTest {
protected:
    void SetUp() override {
        KernelCallTest::SetUp();
        addGuest(kWorker, [](uint8_t*, R5900Context*, PS2Runtime*) {});
        // SetAlarm answers -1 for an address with no function behind it, so the handler needs a
        // body, even an empty one.
        addGuest(kAlarmHandler, [](uint8_t*, R5900Context*, PS2Runtime*) {});
    }
    // The block holds max before init, the reverse of the parameters. The words 0x11 and 0x22 are
    // markers that ReferSemaStatus must hand back.
    int32_t createSema(int32_t init, int32_t max) {
        putWords(kBlock, {0, static_cast<uint32_t>(max), static_cast<uint32_t>(init), 0, 0x11, 0x22});
        return static_cast<int32_t>(call(CreateSema, kBlock));
    }
    int32_t createFlag(uint32_t attr, uint32_t bits) {
        putWords(kBlock, {attr, 0x33, bits});
        return static_cast<int32_t>(call(CreateEventFlag, kBlock));
    }
    // A started thread of priority 20 that runs now (the main thread waits at the front of queue 0).
    int32_t runNewThread() {
        const int32_t id = createThread(kWorker, 20);
        call(StartThread, id);
        // Main has to give up the running slot before another thread is put there.
        inside(*scheduler).requeueThread(*scheduler->currentThread(), true);
        EeThread& thread = *scheduler->findThread(id);
        // StartThread left the thread in a ready queue. It must come out before it is marked
        // Running, or it would be queued and running at once.
        inside(*scheduler).removeFromReadyQueue(thread);
        thread.status = EeThread::Status::Running;
        inside(*scheduler).currentThreadId = id;
        return id;
    }
    void backToMain() {
        // The running thread is looked up before the id is zeroed. After a call that blocked there
        // may be none, and then nothing is requeued.
        if (EeThread* current = scheduler->currentThread()) inside(*scheduler).requeueThread(*current, false);
        inside(*scheduler).currentThreadId = 0;  // the next call enters as thread 1
    }
    // A woken waiter gets its answer in v0 of its saved context, not through the return value of
    // call. The id must belong to a thread that still exists, since the lookup is not checked.
    int64_t resultOf(int32_t id) { return scheduler->findThread(id)->context.gpr[2].s64[0]; }
};

TEST_F(SyncCallTest, SemaphoreLimitsAndErrors) {
    // Refused in turn: a maximum of 0, a start count above the maximum, a negative start count, a
    // null block and a block address that is not a multiple of 4.
    EXPECT_EQ(createSema(0, 0), -1);
    EXPECT_EQ(createSema(2, 1), -1);
    EXPECT_EQ(createSema(-1, 1), -1);
    EXPECT_EQ(call(CreateSema, 0), -1);
    EXPECT_EQ(call(CreateSema, 0x0010'0002), -1);

    const int32_t id = createSema(1, 2);
    // Id 1 shows that the refused creates used up no ids.
    ASSERT_EQ(id, 1);
    // The count goes from 1 to 2, stays there on the refused signal, then drops to 1 and 0, so the
    // last poll finds nothing to take.
    EXPECT_EQ(call(SignalSema, id), id);
    EXPECT_EQ(call(SignalSema, id), -420);  // at maxCount with nobody waiting
    EXPECT_EQ(scheduler->findSemaphore(id)->count, 2);
    EXPECT_EQ(call(PollSema, id), id);
    EXPECT_EQ(call(WaitSema, id), id);
    EXPECT_EQ(call(PollSema, id), -419);
    for (auto* fn : {SignalSema, iSignalSema, WaitSema, PollSema, DeleteSema}) EXPECT_EQ(call(fn, 99), -408);

    EXPECT_EQ(call(ReferSemaStatus, 99, kRecord), -408);
    EXPECT_EQ(call(ReferSemaStatus, id, kRecord + 2), -1);
    EXPECT_EQ(call(ReferSemaStatus, id, kRecord), 0);
    // The first word is the current count, now 0, while the third still holds the start value 1.
    const uint32_t expected[6] = {0, 2, 1, 0, 0x11, 0x22};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(word(kRecord + 4 * i), expected[i]) << "word " << i;
}

TEST_F(SyncCallTest, SignalsWakeWaitersInArrivalOrderAndDeleteReleasesThemWithAnError) {
    const int32_t sema = createSema(0, 1);
    const int32_t first = runNewThread();
    callSwitching(WaitSema, sema);
    backToMain();
    const int32_t second = runNewThread();
    callSwitching(WaitSema, sema);
    backToMain();
    const int32_t third = runNewThread();
    callSwitching(WaitSema, sema);
    backToMain();
    EXPECT_THAT(scheduler->findSemaphore(sema)->waiters, ElementsAre(first, second, third));

    // Two signals succeed against a maximum of 1 because each goes straight to a waiter and the
    // count stays 0. Had the first raised the count, the second would answer -420.
    EXPECT_EQ(call(SignalSema, sema), sema);
    EXPECT_EQ(call(iSignalSema, sema), sema);
    EXPECT_EQ(resultOf(first), sema);
    EXPECT_EQ(resultOf(second), sema);
    EXPECT_EQ(scheduler->findThread(third)->status, EeThread::Status::Waiting);
    EXPECT_EQ(scheduler->findSemaphore(sema)->count, 0);

    EXPECT_EQ(call(DeleteSema, sema), sema);
    EXPECT_EQ(resultOf(third), -425);
    EXPECT_EQ(scheduler->findThread(third)->status, EeThread::Status::Ready);
}

TEST_F(SyncCallTest, EventFlagModesClearAndReportTheBits) {
    struct Case {
        // Mode bit 0x01 accepts any wanted bit instead of all of them, 0x10 clears the wanted bits
        // on success and 0x20 clears the whole flag.
        uint32_t bits, wanted, mode;
        int64_t result;
        // stored is the word reported at kResult, taken before clearing; left is what the flag
        // holds afterwards. In the first row 0x5 is reported and 0x5 without 0x4 leaves 0x1.
        uint32_t stored, left;
    };
    constexpr Case kCases[] = {
        {0x5, 0x4, 0x11, 0, 0x5, 0x1},   // any, clear the wanted bits
        {0x5, 0x6, 0x01, 0, 0x5, 0x5},   // any
        {0x5, 0x6, 0x00, -421, 0, 0x5},  // all: 0x2 missing
        {0x7, 0x6, 0x00, 0, 0x7, 0x7},   // all
        {0x7, 0x6, 0x30, 0, 0x7, 0x0},   // clear all wins over clear wanted
        {0x5, 0x2, 0x01, -421, 0, 0x5},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.bits << " " << c.wanted << " " << c.mode);
        for (auto* fn : {PollEventFlag, WaitEventFlag}) {
            if (fn == WaitEventFlag && c.result != 0) continue;  // it would wait
            // A new flag for each call, since a successful one may already have cleared the bits.
            const int32_t flag = createFlag(0, c.bits);
            // Without this reset, the word from the previous case could pass for this one's.
            putWords(kResult, {0});
            EXPECT_EQ(call(fn, flag, c.wanted, c.mode, kResult), c.result);
            EXPECT_EQ(word(kResult), c.stored);
            EXPECT_EQ(scheduler->findEventFlag(flag)->bits, c.left);
        }
    }
}

TEST_F(SyncCallTest, EventFlagErrorsComeInTheirOrder) {
    const int32_t single = createFlag(0, 0);
    for (auto* fn : {WaitEventFlag, PollEventFlag}) {
        EXPECT_EQ(call(fn, 99, 1, 0x02), -405);  // before the flag is looked up
        // Id 99 does not exist, so -423 shows that an empty wanted mask is also refused before the
        // lookup.
        EXPECT_EQ(call(fn, 99, 0, 0), -423);
        EXPECT_EQ(call(fn, 99, 1, 0), -409);
        EXPECT_EQ(call(fn, single, 1, 0, 0x0010'0002), -1);
    }
    const int32_t waiter = runNewThread();
    callSwitching(WaitEventFlag, single, 1, 0, 0);
    backToMain();
    EXPECT_EQ(call(WaitEventFlag, single, 1, 0), -422);  // a second waiter needs attr 0x2
    EXPECT_EQ(call(PollEventFlag, single, 1, 0), -422);
    EXPECT_EQ(call(ReferEventFlagStatus, single, kRecord), 0);
    EXPECT_EQ(word(kRecord + 16), 1u);
    // Both the id and the address are wrong here, and the id is reported.
    EXPECT_EQ(call(ReferEventFlagStatus, 99, kRecord + 2), -409);
    EXPECT_EQ(call(ReferEventFlagStatus, single, kRecord + 2), -1);
    EXPECT_EQ(call(ClearEventFlag, 99, 0), -409);
    EXPECT_EQ(call(SetEventFlag, 99, 1), -409);

    // Success is 0 here, unlike DeleteSema, which answers with the id.
    EXPECT_EQ(call(DeleteEventFlag, single), 0);
    EXPECT_EQ(resultOf(waiter), -425);
    EXPECT_EQ(call(DeleteEventFlag, single), -409);
}

TEST_F(SyncCallTest, SetEventFlagWakesWaitersAgainstTheBitsLeftByEarlierOnes) {
    // Attribute 0x2 lets several threads wait on the flag at once.
    const int32_t flag = createFlag(0x2, 0);
    const int32_t clearsAll = runNewThread();
    callSwitching(WaitEventFlag, flag, 0x1, 0x20, kResult);
    backToMain();
    const int32_t second = runNewThread();
    callSwitching(WaitEventFlag, flag, 0x1, 0x00, kResult + 4);
    backToMain();
    const int32_t scratch = runNewThread();
    callSwitching(WaitEventFlag, flag, 0x8, 0x00, 0x7000'0100);  // accepted, but waits write RDRAM only
    backToMain();

    // The flag becomes 0x9. The first waiter wants 0x1, is given 0x9 and clears everything, so the
    // other two are tested against 0 and go on waiting.
    EXPECT_EQ(call(SetEventFlag, flag, 0x9), 0);
    EXPECT_EQ(resultOf(clearsAll), 0);
    EXPECT_EQ(word(kResult), 0x9u);
    EXPECT_EQ(scheduler->findThread(second)->status, EeThread::Status::Waiting);
    EXPECT_EQ(scheduler->findThread(scratch)->status, EeThread::Status::Waiting);  // bits were cleared by the first
    EXPECT_THAT(scheduler->findEventFlag(flag)->waiters, ElementsAre(second, scratch));

    // The waiter for 0x8 is woken although the one ahead of it still lacks 0x1: an unsatisfied
    // waiter does not hold up those behind it.
    EXPECT_EQ(call(iSetEventFlag, flag, 0x8), 0);
    EXPECT_EQ(resultOf(scratch), 0);
    EXPECT_EQ(memory.scratchpad[0x100], 0);
    // The argument is the mask of bits to keep. The last wait cleared nothing, so 0x8 is still
    // set, and 0x8 & 0x0 leaves 0.
    EXPECT_EQ(call(ClearEventFlag, flag, 0x0), 0);
    EXPECT_EQ(scheduler->findEventFlag(flag)->bits, 0u);
    EXPECT_EQ(scheduler->findThread(second)->status, EeThread::Status::Waiting);
}

TEST_F(SyncCallTest, AlarmsFireInVblankDerivedTicks) {
    // Set before the alarms are made, because the handler must later run with the gp of the thread
    // that set it.
    ctx.gpr[28].u64[0] = 0x4444;
    EXPECT_EQ(call(SetAlarm, 5, 0x900000, 0), -1);  // no code
    const auto alarmEvent = [&](int32_t id) -> const EeTimedEvent* {
        for (const auto& e : inside(*scheduler).timedEvents)
            if (e.event.type == EeSchedulerEvent::Type::AlarmExpired && e.event.payload == id) return &e;
        return nullptr;
    };
    const int64_t before = eeHostNowNs();
    const int32_t zero = static_cast<int32_t>(call(SetAlarm, 0, kAlarmHandler, 0xAA));
    // Only the low 16 bits of the time count, so 0x10005 means 5 ticks.
    const int32_t five = static_cast<int32_t>(call(SetAlarm, 0x10005, kAlarmHandler, 0xBB));
    ASSERT_GT(zero, 0);
    ASSERT_GT(five, zero);
    // A time of 0 is treated as one tick of 18,875 cycles; 5 ticks make 94,375.
    EXPECT_EQ(alarmEvent(zero)->cycleDeadline, inside(*scheduler).cycles + 18'875);
    EXPECT_GE(alarmEvent(zero)->hostDeadline, before + 64'000);
    EXPECT_EQ(alarmEvent(five)->cycleDeadline, inside(*scheduler).cycles + 5 * 18'875);
    EXPECT_EQ(inside(*scheduler).alarms.at(five).time, 5);

    // Handling the expiry does not run the handler. It queues an invocation frame, whose a0 to a2
    // carry the alarm id, the reduced time and the caller's argument.
    inside(*scheduler).handleEvent(alarmEvent(five)->event);
    ASSERT_EQ(inside(*scheduler).pendingInvocations.size(), 1u);
    const EeInvocationFrame& frame = inside(*scheduler).pendingInvocations.front();
    EXPECT_EQ(frame.kind, EeInvocationFrame::Kind::Alarm);
    EXPECT_EQ(frame.context.pc, kAlarmHandler);
    EXPECT_EQ(frame.context.gpr[4].s64[0], five);
    EXPECT_EQ(frame.context.gpr[5].s64[0], 5);
    EXPECT_EQ(frame.context.gpr[6].u32[0], 0xBBu);
    EXPECT_EQ(frame.context.gpr[28].u32[0], 0x4444u);
    EXPECT_EQ(call(ReleaseAlarm, five), -1);  // it already fired

    EXPECT_EQ(call(ReleaseAlarm, zero), 0);
    EXPECT_EQ(alarmEvent(zero), nullptr);
    EXPECT_EQ(call(ReleaseAlarm, zero), -1);
}

}  // namespace

namespace {

using ps2_syscalls::AddIntcHandler;

TEST_F(SyncCallTest, IdsWrapPastTheLargestAndSkipIdsInUse) {
    constexpr int32_t kLargest = std::numeric_limits<int32_t>::max();
    inside(*scheduler).nextSemaphoreId = kLargest;
    EXPECT_EQ(createSema(0, 1), 1);  // enters the kernel first, which resets the counters: from 1
    // Set again because the first create reset it; from here on the kernel is already entered and
    // the value holds.
    inside(*scheduler).nextSemaphoreId = kLargest;
    EXPECT_EQ(createSema(0, 1), kLargest);
    EXPECT_EQ(createSema(0, 1), 2);          // 1 is taken
    inside(*scheduler).nextEventFlagId = 0;  // below 2: from 1, which is free
    EXPECT_EQ(createFlag(0, 0), 1);

    // The counter holds the next id to hand out. After the largest it goes back to 1 instead of
    // overflowing to a negative id.
    inside(*scheduler).handlerIdCounter[0] = kLargest;
    EXPECT_EQ(call(AddIntcHandler, 2, kWorker, 0, 0), kLargest);
    EXPECT_EQ(inside(*scheduler).handlerIdCounter[0], 1);
    EXPECT_EQ(call(AddIntcHandler, 2, kWorker, 0, 0), 1);
}

}  // namespace
