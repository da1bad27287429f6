// Timed events on the two clocks, the vblank chain, pause, idling and the mailbox.

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "tests/runtime/kernel/EeSchedulerTestSupport.h"

namespace {

using namespace std::chrono_literals;

const EeTimedEvent* findEvent(const EeScheduler& s, uint8_t type) {
    for (const auto& e : s.timedEvents)
        if (e.event.type == type) return &e;
    return nullptr;
}

class VblankTest : public SchedulerTest {
protected:
    // After start: makes the first vblank due `lateNs` ago on the host clock and now in EE cycles, then fires it.
    EeTimedEvent fireFirstVblankLate(int64_t lateNs) {
        EeTimedEvent first = scheduler->timedEvents.at(0);
        first.hostDeadline = eeHostNowNs() - lateNs;
        scheduler->timedEvents[0] = first;
        scheduler->cycles = first.cycleDeadline;
        scheduler->runDueTimedEvents();
        return first;
    }
};

TEST_F(VblankTest, StartAddsTheFirstVblankOnBothClocks) {
    const int64_t before = eeHostNowNs();
    start();
    ASSERT_EQ(scheduler->timedEvents.size(), 1u);
    const EeTimedEvent& first = scheduler->timedEvents[0];
    EXPECT_EQ(first.event.type, EeSchedulerEvent::VblankStart);
    EXPECT_EQ(first.cycleDeadline, 4'915'299u);
    EXPECT_GE(first.hostDeadline, before + 16'667'000);
    EXPECT_EQ(scheduler->earliestDeadline.load(), 4'915'299u);
}

TEST_F(VblankTest, SlightlyLateVblankKeepsTheGrid) {
    start();
    const EeTimedEvent first = fireFirstVblankLate(10'000'000);
    const EeTimedEvent* next = findEvent(*scheduler, EeSchedulerEvent::VblankStart);
    const EeTimedEvent* end = findEvent(*scheduler, EeSchedulerEvent::VblankEnd);
    ASSERT_TRUE(next && end);
    EXPECT_EQ(next->hostDeadline, first.hostDeadline + 16'667'000);
    EXPECT_EQ(next->cycleDeadline, first.cycleDeadline + 4'915'299);
    EXPECT_EQ(end->hostDeadline, first.hostDeadline + 500'000);
    EXPECT_EQ(end->cycleDeadline, first.cycleDeadline + 0x24000);
    EXPECT_EQ(end->event.value, 1u);

    EXPECT_EQ(scheduler->tick, 1u);
    EXPECT_EQ(memory.gsPrivileged[PS2Memory::kGsVblankCount].load(), 1u);
    EXPECT_EQ(memory.gsPrivileged[PS2Memory::kGsCsr].load() & 0x2000, 0x2000u);  // odd tick
    EXPECT_THAT(host.cabinetTicks, testing::ElementsAre(1u));
    EXPECT_EQ(scheduler->earliestDeadline.load(), first.cycleDeadline + 0x24000);
}

TEST_F(VblankTest, VblankMoreThanAPeriodLateRebasesTheHostTimeline) {
    start();
    const int64_t before = eeHostNowNs();
    const EeTimedEvent first = fireFirstVblankLate(20'000'000);
    const int64_t after = eeHostNowNs();
    const EeTimedEvent* next = findEvent(*scheduler, EeSchedulerEvent::VblankStart);
    ASSERT_TRUE(next);
    EXPECT_GE(next->hostDeadline, before + 16'667'000);
    EXPECT_LE(next->hostDeadline, after + 16'667'000);
    EXPECT_EQ(next->cycleDeadline, first.cycleDeadline + 4'915'299);  // EE cycles never re-base
}

TEST_F(VblankTest, EventsDueInCyclesWaitForTheHostClock) {
    start();
    scheduler->timedEvents.clear();
    const int64_t begin = eeHostNowNs();
    scheduler->addTimedEvent(100, begin + 30'000'000, {EeSchedulerEvent::KeyedWake, 0, 0});
    scheduler->cycles = 100;
    scheduler->runDueTimedEvents();
    EXPECT_GE(eeHostNowNs() - begin, 30'000'000);
    EXPECT_TRUE(scheduler->timedEvents.empty());
    EXPECT_EQ(scheduler->earliestDeadline.load(), 0u);
}

TEST_F(VblankTest, VsyncWordsAreWrittenOnceWithSegmentBitsMasked) {
    start();
    scheduler->vsyncFlagAddress = 0x80001000;  // segment bits masked
    scheduler->vsyncTickAddress = 0x00002000;
    fireFirstVblankLate(0);
    uint32_t flag = 0;
    uint64_t tick = 0;
    std::memcpy(&flag, memory.rdram + 0x1000, 4);
    std::memcpy(&tick, memory.rdram + 0x2000, 8);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(tick, 1u);
    EXPECT_EQ(scheduler->vsyncFlagAddress, 0u);
    EXPECT_EQ(scheduler->vsyncTickAddress, 0u);
}

TEST_F(VblankTest, PauseHoldsTheClocksAndShiftsHostDeadlines) {
    start();
    const int64_t deadline = scheduler->timedEvents.at(0).hostDeadline;
    scheduler->setPaused(true);
    auto running = std::async(std::launch::async, [&] { scheduler->run(); });
    while (!scheduler->pauseWaiting) std::this_thread::sleep_for(1ms);
    const int64_t pausedAt = eeHostNowNs();
    std::this_thread::sleep_for(60ms);
    const int64_t stoppedAt = eeHostNowNs();  // the pause began before pausedAt and ends after this
    scheduler->requestStop();  // ends the pause wait; the loop then stops
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(scheduler->cycles, 0u);
    EXPECT_EQ(scheduler->tick, 0u);
    EXPECT_GE(scheduler->timedEvents.at(0).hostDeadline - deadline, stoppedAt - pausedAt);
    EXPECT_GE(scheduler->timedEvents.at(0).hostDeadline - deadline, 60'000'000);
    EXPECT_FALSE(scheduler->pauseWaiting);
}

TEST_F(VblankTest, IdleWaitJumpsTheClockExactlyToTheNextVblank) {
    start();
    const int64_t due = scheduler->timedEvents.at(0).hostDeadline;
    scheduler->idleWait();
    EXPECT_GE(eeHostNowNs(), due);
    EXPECT_EQ(scheduler->cycles, 4'915'299u);
    EXPECT_TRUE(scheduler->serviceNeeded);
    EXPECT_EQ(host.iopCycles, 4'915'299u);
}

TEST_F(VblankTest, IdleWaitJumpsTheClockExactlyToAnEarlierTimerInterrupt) {
    start();
    EeTimer& timer = memory.timers[0];
    timer.writeCompare(1000);
    timer.writeMode(EeTimer::kCue | EeTimer::kCmpe);  // bus clock: 2 EE cycles a tick
    const uint64_t b = memory.cyclesUntilTimerEvent();
    ASSERT_NE(b, kNoTimerEvent);
    ASSERT_LT(b, 4'915'299u);
    const int64_t begin = eeHostNowNs();
    scheduler->idleWait();
    EXPECT_GE(eeHostNowNs() - begin, static_cast<int64_t>((b * 1'000'000'000 + 294'911'999) / 294'912'000));
    EXPECT_EQ(scheduler->cycles, b);
    EXPECT_EQ(scheduler->pendingTimerCauses, 1u);  // timer 0 fired
}

TEST_F(VblankTest, MailboxPostEndsAnIdleWaitAtOnce) {
    start();
    scheduler->timedEvents[0].hostDeadline = eeHostNowNs() + 60'000'000'000;  // a minute away
    auto idle = std::async(std::launch::async, [&] { scheduler->idleWait(); });
    std::this_thread::sleep_for(20ms);
    const int64_t posted = eeHostNowNs();
    scheduler->postEvent({EeSchedulerEvent::TaggedWake, static_cast<int32_t>(kMailboxTagIop), 0});
    ASSERT_EQ(idle.wait_for(5s), std::future_status::ready);
    EXPECT_LT(eeHostNowNs() - posted, 1'000'000'000);
    EXPECT_EQ(scheduler->cycles, 0u);  // woken by the post, not by the deadline
    scheduler->serviceEvents();
    EXPECT_EQ(host.sifDrains, 1);
    EXPECT_FALSE(scheduler->serviceNeeded);
}

TEST_F(VblankTest, DueEventsFireByCycleThenTypeThenPayloadThenOrder) {
    start();
    scheduler->timedEvents.clear();
    const int64_t past = eeHostNowNs() - 1;
    std::vector<int32_t> order;
    // Keyed wakes record their key through the waiters they wake: give each key a waiting thread.
    for (int32_t key : {7, 3, 5}) {
        const int32_t id = scheduler->createThread({0x200000, 0, 0, 0, 10, 0, 0});
        EeThread& t = *scheduler->findThread(id);
        t.status = EeThread::Waiting;
        t.wait.reason = EeWait::Keyed;
        t.wait.values = EeKeyedWait{key, 0};
        t.wait.continuation = [&order, key](R5900Context&) { order.push_back(key); };
    }
    scheduler->addTimedEvent(50, past, {EeSchedulerEvent::KeyedWake, 7, 0});
    scheduler->addTimedEvent(40, past, {EeSchedulerEvent::KeyedWake, 5, 0});
    scheduler->addTimedEvent(50, past, {EeSchedulerEvent::KeyedWake, 3, 0});
    scheduler->cycles = 60;
    scheduler->runDueTimedEvents();
    // Woken in firing order; their continuations are run by the loop later, here by hand.
    for (int32_t id : scheduler->readyQueues[10]) scheduler->findThread(id)->resumeContinuation(host.main);
    EXPECT_THAT(order, testing::ElementsAre(5, 3, 7));
}

}  // namespace
