// Timed events on the two clocks, the vblank chain, pause, idling and the mailbox.

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/kernel/EeSchedulerTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Returns the first match in storage order, which need not be the one due first, or null if there
// is none. The pointer leads into the scheduler's own vector, so adding or removing events can
// invalidate it.
const EeTimedEvent* findEvent(EeScheduler& s, EeSchedulerEvent::Type type) {
    // The wrapper is gone before the first pass of the loop, but its member is a reference to the
    // scheduler's vector, so the range stays valid.
    for (const auto& e : inside(s).timedEvents)
        if (e.event.type == type) return &e;
    return nullptr;
}

class VblankTest : public SchedulerTest {
protected:
    // After start: makes the first vblank due `lateNs` ago on the host clock and now in EE cycles, then fires it.
    EeTimedEvent fireFirstVblankLate(int64_t lateNs) {
        // Copied by value because firing changes the vector. The copy also carries the shifted
        // host deadline back to the caller, which computes the expected times from it. at() throws
        // if start() has not added the event.
        EeTimedEvent first = inside(*scheduler).timedEvents.at(0);
        first.hostDeadline = eeHostNowNs() - lateNs;
        inside(*scheduler).timedEvents[0] = first;
        inside(*scheduler).cycles = first.cycleDeadline;
        inside(*scheduler).runDueTimedEvents();
        return first;
    }
};

// The two periods match at 294'912'000 cycles a second: 16'667'000 ns is 4'915'298.3 cycles,
// rounded up to 4'915'299.
TEST_F(VblankTest, StartAddsTheFirstVblankOnBothClocks) {
    const int64_t before = eeHostNowNs();
    start();
    ASSERT_EQ(inside(*scheduler).timedEvents.size(), 1u);
    const EeTimedEvent& first = inside(*scheduler).timedEvents[0];
    EXPECT_EQ(first.event.type, EeSchedulerEvent::Type::VblankStart);
    EXPECT_EQ(first.cycleDeadline, 4'915'299u);
    EXPECT_GE(first.hostDeadline, before + 16'667'000);
    EXPECT_EQ(inside(*scheduler).earliestDeadline.load(), 4'915'299u);
}

// At 10 ms late, under one period, the next deadline counts from the missed one and not from the
// time of firing, so it comes about 6.7 ms after this vblank fires.
TEST_F(VblankTest, SlightlyLateVblankKeepsTheGrid) {
    start();
    const EeTimedEvent first = fireFirstVblankLate(10'000'000);
    const EeTimedEvent* next = findEvent(*scheduler, EeSchedulerEvent::Type::VblankStart);
    const EeTimedEvent* end = findEvent(*scheduler, EeSchedulerEvent::Type::VblankEnd);
    ASSERT_TRUE(next && end);
    EXPECT_EQ(next->hostDeadline, first.hostDeadline + 16'667'000);
    EXPECT_EQ(next->cycleDeadline, first.cycleDeadline + 4'915'299);
    EXPECT_EQ(end->hostDeadline, first.hostDeadline + 500'000);
    // 0x24000 is 147'456 cycles, exactly 0.5 ms at 294'912'000 cycles a second, so both clocks
    // agree on the end of the vblank.
    EXPECT_EQ(end->cycleDeadline, first.cycleDeadline + 0x24000);
    EXPECT_EQ(end->event.value, 1u);

    EXPECT_EQ(inside(*scheduler).tick, 1u);
    EXPECT_EQ(memory.gsPrivileged[PS2Memory::kGsVblankCount].load(), 1u);
    EXPECT_EQ(memory.gsPrivileged[PS2Memory::kGsCsr].load() & 0x2000, 0x2000u);  // odd tick
    EXPECT_THAT(host.cabinetTicks, testing::ElementsAre(1u));
    // The end of this vblank comes before the next start, so it sets the earliest deadline.
    EXPECT_EQ(inside(*scheduler).earliestDeadline.load(), first.cycleDeadline + 0x24000);
}

// At 20 ms late, the old grid would put the next host deadline about 3.3 ms in the past, so it
// counts from the time of firing instead. That time is read inside the scheduler, hence the bounds
// taken before and after.
TEST_F(VblankTest, VblankMoreThanAPeriodLateRebasesTheHostTimeline) {
    start();
    const int64_t before = eeHostNowNs();
    const EeTimedEvent first = fireFirstVblankLate(20'000'000);
    const int64_t after = eeHostNowNs();
    const EeTimedEvent* next = findEvent(*scheduler, EeSchedulerEvent::Type::VblankStart);
    ASSERT_TRUE(next);
    EXPECT_GE(next->hostDeadline, before + 16'667'000);
    EXPECT_LE(next->hostDeadline, after + 16'667'000);
    EXPECT_EQ(next->cycleDeadline, first.cycleDeadline + 4'915'299);  // EE cycles never re-base
}

TEST_F(VblankTest, EventsDueInCyclesWaitForTheHostClock) {
    start();
    inside(*scheduler).timedEvents.clear();
    const int64_t begin = eeHostNowNs();
    // Reaching cycle 100 is not enough to fire this event: runDueTimedEvents blocks until the host
    // deadline 30 ms away has passed too.
    scheduler->addTimedEvent(100, begin + 30'000'000, {EeSchedulerEvent::Type::KeyedWake, 0, 0});
    inside(*scheduler).cycles = 100;
    inside(*scheduler).runDueTimedEvents();
    EXPECT_GE(eeHostNowNs() - begin, 30'000'000);
    EXPECT_TRUE(inside(*scheduler).timedEvents.empty());
    EXPECT_EQ(inside(*scheduler).earliestDeadline.load(), 0u);
}

// Address 0x80001000 must land at RDAM offset 0x1000. The flag is a 4-byte word and the tick an
// 8-byte one, and both addresses are zeroed once written, which marks the request as used up.
TEST_F(VblankTest, VsyncWordsAreWrittenOnceWithSegmentBitsMasked) {
    start();
    inside(*scheduler).vsyncFlagAddress = 0x80001000;  // segment bits masked
    inside(*scheduler).vsyncTickAddress = 0x00002000;
    fireFirstVblankLate(0);
    uint32_t flag = 0;
    uint64_t tick = 0;
    std::memcpy(&flag, memory.rdram + 0x1000, 4);
    std::memcpy(&tick, memory.rdram + 0x2000, 8);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(tick, 1u);
    EXPECT_EQ(inside(*scheduler).vsyncFlagAddress, 0u);
    EXPECT_EQ(inside(*scheduler).vsyncTickAddress, 0u);
}

TEST_F(VblankTest, PauseHoldsTheClocksAndShiftsHostDeadlines) {
    start();
    const int64_t deadline = inside(*scheduler).timedEvents.at(0).hostDeadline;
    scheduler->setPaused(true);
    // run() blocks while paused, so it needs its own host thread. The pause is set beforehand, so
    // the loop cannot charge a cycle or fire the vblank first.
    auto running = std::async(std::launch::async, [&] { scheduler->run(); });
    while (!inside(*scheduler).pauseWaiting) std::this_thread::sleep_for(1ms);
    const int64_t pausedAt = eeHostNowNs();
    std::this_thread::sleep_for(60ms);
    const int64_t stoppedAt = eeHostNowNs();  // the pause began before pausedAt and ends after this
    scheduler->requestStop();                 // ends the pause wait; the loop then stops
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(inside(*scheduler).cycles, 0u);
    EXPECT_EQ(inside(*scheduler).tick, 0u);
    EXPECT_GE(inside(*scheduler).timedEvents.at(0).hostDeadline - deadline, stoppedAt - pausedAt);
    // A fixed floor beside the measured one: sleep_for sleeps at least the 60 ms asked for.
    EXPECT_GE(inside(*scheduler).timedEvents.at(0).hostDeadline - deadline, 60'000'000);
    EXPECT_FALSE(inside(*scheduler).pauseWaiting);
}

TEST_F(VblankTest, IdleWaitJumpsTheClockExactlyToTheNextVblank) {
    start();
    const int64_t due = inside(*scheduler).timedEvents.at(0).hostDeadline;
    inside(*scheduler).idleWait();
    EXPECT_GE(eeHostNowNs(), due);
    // The host may wake somewhat after the deadline, yet the clock lands on the deadline itself.
    // The vblank is not fired here; serviceNeeded is left set, and the skipped cycles are passed
    // to the IOP.
    EXPECT_EQ(inside(*scheduler).cycles, 4'915'299u);
    EXPECT_TRUE(inside(*scheduler).serviceNeeded);
    EXPECT_EQ(host.iopCycles, 4'915'299u);
}

TEST_F(VblankTest, IdleWaitJumpsTheClockExactlyToAnEarlierTimerInterrupt) {
    start();
    EeTimer& timer = memory.timers[0];
    // The compare value is in place before the mode starts the count. At 2 cycles a tick, 1000
    // ticks are about 2000 cycles, far ahead of the vblank.
    timer.writeCompare(1000);
    timer.writeMode(EeTimer::kCue | EeTimer::kCmpe);  // bus clock: 2 EE cycles a tick
    const uint64_t b = memory.cyclesUntilTimerEvent();
    ASSERT_NE(b, kNoTimerEvent);
    ASSERT_LT(b, 4'915'299u);
    const int64_t begin = eeHostNowNs();
    inside(*scheduler).idleWait();
    // Cycles to nanoseconds, rounded up so the wait is never expected to be shorter than the
    // cycles it stands for: 2000 cycles are 6781.7 ns and become 6782.
    EXPECT_GE(eeHostNowNs() - begin, static_cast<int64_t>((b * 1'000'000'000 + 294'911'999) / 294'912'000));
    EXPECT_EQ(inside(*scheduler).cycles, b);
    EXPECT_EQ(inside(*scheduler).pendingTimerCauses, 1u);  // timer 0 fired
}

TEST_F(VblankTest, MailboxPostEndsAnIdleWaitAtOnce) {
    start();
    // Set before the other thread starts, so the write cannot race with the wait, and far enough
    // off that only the post can end the wait within the 5 s allowed.
    inside(*scheduler).timedEvents[0].hostDeadline = eeHostNowNs() + 60'000'000'000;  // a minute away
    auto idle = std::async(std::launch::async, [&] { inside(*scheduler).idleWait(); });
    // Gives the other thread time to be waiting before the post arrives.
    std::this_thread::sleep_for(20ms);
    const int64_t posted = eeHostNowNs();
    scheduler->postEvent({EeSchedulerEvent::Type::TaggedWake, static_cast<int32_t>(kMailboxTagIop), 0});
    ASSERT_EQ(idle.wait_for(5s), std::future_status::ready);
    EXPECT_LT(eeHostNowNs() - posted, 1'000'000'000);
    EXPECT_EQ(inside(*scheduler).cycles, 0u);  // woken by the post, not by the deadline
    inside(*scheduler).serviceEvents();
    EXPECT_EQ(host.sifDrains, 1);
    EXPECT_FALSE(inside(*scheduler).serviceNeeded);
}

TEST_F(VblankTest, DueEventsFireByCycleThenTypeThenPayloadThenOrder) {
    start();
    inside(*scheduler).timedEvents.clear();
    // Already past on the host clock, so runDueTimedEvents does not wait and only the ordering is
    // tested.
    const int64_t past = eeHostNowNs() - 1;
    std::vector<int32_t> order;
    // Keyed wakes record their key through the waiters they wake: give each key a waiting thread.
    for (int32_t key : {7, 3, 5}) {
        const int32_t id = scheduler->createThread({0x200000, 0, 0, 0, 10, 0, 0});
        EeThread& t = *scheduler->findThread(id);
        // The wait is set up by hand, so no guest code has to run to block the thread.
        t.status = EeThread::Status::Waiting;
        t.wait.reason = EeWait::Reason::Keyed;
        t.wait.values = EeKeyedWait{key, 0};
        // The key is captured by value because the loop variable changes; order is shared by the
        // three continuations.
        t.wait.continuation = [&order, key](R5900Context&) { order.push_back(key); };
    }
    scheduler->addTimedEvent(50, past, {EeSchedulerEvent::Type::KeyedWake, 7, 0});
    scheduler->addTimedEvent(40, past, {EeSchedulerEvent::Type::KeyedWake, 5, 0});
    scheduler->addTimedEvent(50, past, {EeSchedulerEvent::Type::KeyedWake, 3, 0});
    // Past all three deadlines, so a single call fires them. Key 5 is due at 40 and comes first; 3
    // and 7 tie at 50 and go by key, although 7 was added first.
    inside(*scheduler).cycles = 60;
    inside(*scheduler).runDueTimedEvents();
    // Woken in firing order; their continuations are run by the loop later, here by hand.
    for (int32_t id : inside(*scheduler).readyQueues[10]) scheduler->findThread(id)->resumeContinuation(host.main);
    EXPECT_THAT(order, testing::ElementsAre(5, 3, 7));
}

}  // namespace
