/*
 * Exercises the IOP kernel's thread, semaphore, event flag and vblank libraries through their
 * numbered import calls. Parameters go into guest memory at kRecord, a call is dispatched either
 * from outside any thread or as a chosen thread, and the tests then check the return value, the
 * records written back and the kernel objects themselves. Blocking calls need a current thread, so
 * those go through callAs, which leaves the thread in whatever state the call put it. Only the
 * delay and self-delete tests run guest code, with runCycles.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/runtime/iop/IopLibraryTestSupport.h"

namespace {

using namespace orun::iop::detail;
using iop_test::IopLibraryTest;
using iop_test::libraryCase;

struct IopThreadLibraryTest : IopLibraryTest {
    // thbase 4 from a parameter record; returns the id.
    int32_t create(uint32_t entry, uint32_t stackSize, uint32_t priority, uint32_t attr = 0, uint32_t option = 0) {
        // The record's order is attr, option, entry, stack size, priority, which differs from the
        // order of this method's parameters.
        words(kRecord, {attr, option, entry, stackSize, priority});
        return call("thbase", 4, kRecord);
    }
    // Throws for an id that does not exist, such as the negative result of a failed create. Tests
    // keep these references while creating further threads.
    IopThread& thread(int32_t id) { return iop.kernel.threads.at(id); }
    // A trapped call made by the thread itself during its slice.
    int32_t callAs(IopThread& t, std::string_view library, uint16_t index, uint32_t a0 = 0, uint32_t a1 = 0,
                   uint32_t a2 = 0, uint32_t a3 = 0) {
        // Puts the thread in the running state whatever it was doing before, so a test can issue a
        // new call from a thread that is still delayed or waiting.
        iop.kernel.current = &t;
        t.state = IopThreadState::Running;
        t.cpu.gpr[kGprA0] = a0;
        t.cpu.gpr[kGprA1] = a1;
        t.cpu.gpr[kGprA2] = a2;
        t.cpu.gpr[kGprA3] = a3;
        // Cleared first so that a true value afterwards comes from this call, which is how tests
        // see that it ended the slice.
        t.cpu.stopSlice = false;
        iop.dispatchImport({library, index, 0x101}, t.cpu);
        iop.kernel.current = nullptr;
        // A call that blocks has already changed the state and keeps it; one that returns at once
        // leaves the thread runnable. v0 is whatever the call left there.
        if (t.state == IopThreadState::Running) t.state = IopThreadState::Ready;
        return static_cast<int32_t>(t.cpu.gpr[kGprV0]);
    }
};

// ---- Threads ----

TEST_F(IopThreadLibraryTest, CreateAndStartLayOutTheStackAndClampThePriority) {
    // The requested 16 bytes are raised to a 256-byte stack, and the heap block behind it is 64
    // bytes larger, 320 in all.
    const int32_t id = create(0x1234, 16, 0, 7, 9);
    ASSERT_EQ(id, 1);
    IopThread& t = thread(id);
    EXPECT_EQ(t.state, IopThreadState::Dormant);
    EXPECT_EQ(t.stackSize, 256u);
    const auto& blocks = iop.bus.heapBlocks();
    const auto block =
        std::find_if(blocks.begin(), blocks.end(), [&](const IopHeapBlock& b) { return b.start == t.stackBase; });
    ASSERT_NE(block, blocks.end());
    EXPECT_EQ(block->size, 320u);
    EXPECT_EQ(t.stackBase % 16, 0u);

    // Start call 7 passes its second and third arguments on as the new thread's a0 and a1, and the
    // thread also takes over the caller's gp.
    IopCpuState start = caller(id, 0x55, 0x66);
    start.gpr[kGprGp] = 0x8888;
    EXPECT_EQ(call("thbase", 7, start), 0);
    EXPECT_EQ(t.state, IopThreadState::Ready);
    EXPECT_EQ(t.cpu.pc, 0x1234u);
    // The stack grows down from its top, with 16 bytes left free above the first sp: stackBase +
    // 240 here.
    EXPECT_EQ(t.cpu.gpr[kGprSp], t.stackBase + 256 - 16);
    EXPECT_EQ(t.cpu.gpr[kGprA0], 0x55u);
    EXPECT_EQ(t.cpu.gpr[kGprA1], 0x66u);
    EXPECT_EQ(t.cpu.gpr[kGprGp], 0x8888u);
    // The return address is the exit address, so an entry function that simply returns ends its
    // thread.
    EXPECT_EQ(t.cpu.gpr[kGprRa], IopEmulator::Impl::kThreadExitAddress);

    const struct {
        // Priorities are compared as unsigned and clamped to 1..126: -5 is a huge unsigned number
        // and so becomes 126, not 1.
        uint32_t given;
        int32_t stored;
    } priorities[] = {{0, 1}, {200, 126}, {static_cast<uint32_t>(-5), 126}, {40, 40}};
    for (const auto& p : priorities) {
        SCOPED_TRACE(p.given);
        IopThread& made = thread(create(0x1234, 0x400, p.given));
        EXPECT_EQ(made.priority, p.stored);
        EXPECT_EQ(made.initialPriority, p.stored);
        call("thbase", 14, made.id, p.given);
        EXPECT_EQ(made.priority, p.stored) << "a priority change clamps alike";
    }

    EXPECT_EQ(create(0x1234, 0x30'0000, 10), -400) << "no stack block of 3 MiB";
    // Adding the 64 extra bytes in 32 bits would turn 0xFFFFFFF0 into 0x30, a block the heap could
    // easily supply.
    EXPECT_EQ(create(0x1234, 0xFFFF'FFF0, 10), -400) << "the block size does not wrap to a small block";
    EXPECT_FALSE(iop.kernel.threads.contains(6));
    // Ids 1 to 5 went to the threads above and 6 and 7 to the two refusals, so the next one is 8.
    EXPECT_EQ(create(0x1234, 256, 10), 8) << "the refused ids are used up";
    EXPECT_EQ(call("thbase", 6, 99), -1) << "no such thread";
}

TEST_F(IopThreadLibraryTest, ReferThreadStatusWritesTheRecord) {
    IopThread& t = thread(create(0x1234, 0x800, 30, 0x200, 0x300));
    call("thbase", 6, t.id, 1);
    call("thbase", 14, t.id, 20);
    callAs(t, "thbase", 25, t.id);  // a wake-up it does not wait for is counted
    // The third word is the initial count, 0, so the wait on the next line has to block.
    words(kRecord, {0, 0, 0, 1});
    callAs(t, "thsemap", 8, static_cast<uint32_t>(call("thsemap", 4, kRecord)));
    ASSERT_EQ(t.state, IopThreadState::WaitSemaphore);

    EXPECT_EQ(call("thbase", 22, t.id, kRecord + 0x100), 0);
    // Words 7 and 8 are the initial priority 30 and the current 20. The last three describe the
    // wait: its kind, the semaphore's id and the one wake-up counted so far.
    const uint32_t expected[] = {0x200, 0x300, 4, 0x1234, t.stackBase, 0x800, 0, 30, 20, 3, 1, 1};
    for (uint32_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(word(kRecord + 0x100 + 4 * i), expected[i]) << i;

    EXPECT_EQ(call("thbase", 22, t.id, 0), -1) << "no record address";
    EXPECT_EQ(call("thbase", 22, 0, kRecord), -1) << "no current thread";
    iop.kernel.current = &t;
    // Id 0 stands for the current thread, which is why the same id failed just above with none
    // set. Offset 36 is word 9, the kind of wait.
    EXPECT_TRUE(iop.kernel.referThreadStatus(0, kRecord + 0x200));
    iop.kernel.current = nullptr;
    EXPECT_EQ(word(kRecord + 0x200 + 36), 3u);
}

TEST_F(IopThreadLibraryTest, DelaysSleepsAndWakeUps) {
    IopThread& t = thread(create(0x1234, 0x400, 10));
    call("thbase", 6, t.id);

    iop.clock = 1000;
    EXPECT_EQ(callAs(t, "thbase", 33, 0), 0);
    EXPECT_EQ(t.state, IopThreadState::Delayed);
    EXPECT_TRUE(t.cpu.stopSlice);
    EXPECT_EQ(t.wakeTime, 1001u) << "a delay of 0 still blocks for one cycle";
    callAs(t, "thbase", 33, 1000);
    // 1,000 microseconds at 36.864 cycles each are 36,864 cycles, counted from the clock at the
    // call.
    EXPECT_EQ(t.wakeTime, 1000u + 36'864);
    t.cpu.pc = IopEmulator::Impl::kThreadExitAddress;  // so it exits at its next slice
    // Stops at clock 37,863, one cycle before the wake time of 37,864; two more cycles are enough
    // to wake the thread and let it exit.
    iop.runCycles(36'863);
    EXPECT_EQ(t.state, IopThreadState::Delayed);
    iop.runCycles(2);
    EXPECT_EQ(t.state, IopThreadState::Dormant) << "ready and run 36,864 cycles after the call";

    call("thbase", 6, t.id);
    // The thread is ready, not sleeping, so the wake-up is stored for the next sleep.
    EXPECT_EQ(call("thbase", 25, t.id), 0);
    EXPECT_EQ(t.wakeupCount, 1);
    callAs(t, "thbase", 24);
    EXPECT_EQ(t.state, IopThreadState::Ready) << "the counted wake-up is used up instead";
    EXPECT_FALSE(t.cpu.stopSlice);
    callAs(t, "thbase", 24);
    EXPECT_EQ(t.state, IopThreadState::Sleeping);
    EXPECT_TRUE(t.cpu.stopSlice);
    // This one finds the thread asleep and is spent on waking it. It is not counted as well, so
    // the cancel below answers 2 and not 3.
    call("thbase", 25, t.id);
    EXPECT_EQ(t.state, IopThreadState::Ready);

    call("thbase", 25, t.id);
    call("thbase", 25, t.id);
    EXPECT_EQ(call("thbase", 27, t.id), 2) << "cancel answers the count it drops";
    EXPECT_EQ(t.wakeupCount, 0);

    callAs(t, "thbase", 29, t.id);
    EXPECT_EQ(t.state, IopThreadState::Suspended);
    EXPECT_TRUE(t.cpu.stopSlice) << "suspending itself ends its slice";
    call("thbase", 31, t.id);
    EXPECT_EQ(t.state, IopThreadState::Ready);

    EXPECT_EQ(call("thbase", 24), 0) << "no current thread: nothing happens";
    EXPECT_EQ(call("thbase", 20), 0);
    EXPECT_EQ(callAs(t, "thbase", 20), t.id);
    EXPECT_EQ(call("thbase", 21), 4096);
}

TEST_F(IopThreadLibraryTest, ClockConversions) {
    // Needs 33 bits, so the test sees that the low word is stored first and the high word after
    // it.
    iop.clock = 0x1'2345'6789;
    call("thbase", 34, kRecord);
    EXPECT_EQ(word(kRecord), 0x2345'6789u);
    EXPECT_EQ(word(kRecord + 4), 1u);

    call("thbase", 39, 1'000'000, kRecord);
    EXPECT_EQ(word(kRecord), 36'864'000u);
    EXPECT_EQ(word(kRecord + 4), 0u);

    // Ten days and 0.25 s of IOP time: c x 1,000,000 no longer fits in 64 bits.
    const uint64_t cycles = (10ull * 86'400 * 4 + 1) * 9'216'000;
    // 9,216,000 cycles are a quarter of a second, and 3,456,001 quarters make 864,000 s and
    // 250,000 microseconds. Times 1,000,000 that is about 3.2e19, beyond the 64-bit limit of
    // 1.8e19, so seconds have to be split off before scaling.
    words(kRecord, {static_cast<uint32_t>(cycles), static_cast<uint32_t>(cycles >> 32)});
    call("thbase", 40, kRecord, kRecord + 8, kRecord + 12);
    EXPECT_EQ(word(kRecord + 8), 864'000u);
    EXPECT_EQ(word(kRecord + 12), 250'000u);
}

TEST_F(IopThreadLibraryTest, AThreadThatDeletesItselfIsReapedAfterItsSlice) {
    const int32_t id = create(libraryCase("delete_self"), 0x400, 10);
    // Copied now because the thread object is gone by the time its stack block is looked for.
    const uint32_t stack = thread(id).stackBase;
    call("thbase", 6, id);
    // Created but not started, so it does not run below and is still there to be deleted from
    // outside.
    const int32_t other = create(libraryCase("delete_self"), 0x400, 20);
    const uint32_t otherStack = thread(other).stackBase;

    iop.runCycles(100);
    EXPECT_EQ(iop.clock, 100u) << "the deleted thread ran on to the end of its slice";
    EXPECT_FALSE(iop.kernel.threads.contains(id));
    EXPECT_FALSE(iop.kernel.reapPending);
    const auto freed = [&](uint32_t start) {
        // Fetches the block list afresh at each call, as deletions change it between checks.
        const auto& blocks = iop.bus.heapBlocks();
        return std::none_of(blocks.begin(), blocks.end(), [&](const IopHeapBlock& b) { return b.start == start; });
    };
    EXPECT_TRUE(freed(stack));

    EXPECT_FALSE(freed(otherStack));
    EXPECT_EQ(call("thbase", 5, other), 0);
    EXPECT_FALSE(iop.kernel.threads.contains(other)) << "a thread not running is freed at once";
    EXPECT_TRUE(freed(otherStack));
    EXPECT_EQ(call("thbase", 5, other), -1);
}

// ---- Semaphores ----

TEST_F(IopThreadLibraryTest, ASignalReadiesTheMostUrgentWaiter) {
    words(kRecord, {0, 0, 0, 5});
    const auto semaphore = static_cast<uint32_t>(call("thsemap", 4, kRecord));
    // A lower number is more urgent. The ids rise in order of creation, so high and equal tie on
    // priority 10 and the lower id decides.
    IopThread& low = thread(create(0x1234, 0x400, 20));
    IopThread& high = thread(create(0x1234, 0x400, 10));
    IopThread& equal = thread(create(0x1234, 0x400, 10));
    for (IopThread* t : {&low, &high, &equal}) {
        EXPECT_EQ(callAs(*t, "thsemap", 8, semaphore), 0);
        EXPECT_EQ(t->state, IopThreadState::WaitSemaphore);
    }
    EXPECT_EQ(call("thsemap", 6, semaphore), 0);
    EXPECT_EQ(high.state, IopThreadState::Ready) << "priority 10, the lower id of the two";
    EXPECT_EQ(high.waitId, 0);
    EXPECT_EQ(equal.state, IopThreadState::WaitSemaphore);
    EXPECT_EQ(low.state, IopThreadState::WaitSemaphore);
    // The signal goes straight to the woken waiter, so the count is not raised and a later poll
    // still finds nothing.
    EXPECT_EQ(iop.kernel.semaphores.at(semaphore).count, 0);

    EXPECT_EQ(call("thsemap", 11, semaphore, kRecord + 0x40), 0);
    // The last two words are the current count, 0, and the number of waiters, which is 2 after one
    // of three was woken.
    const uint32_t status[] = {0, 0, 0, 5, 0, 2};
    for (uint32_t i = 0; i < std::size(status); ++i) EXPECT_EQ(word(kRecord + 0x40 + 4 * i), status[i]) << i;
    EXPECT_EQ(call("thsemap", 9, semaphore), -419);
    EXPECT_EQ(call("thsemap", 5, semaphore), 0);
    EXPECT_EQ(low.state, IopThreadState::WaitSemaphore) << "waiters stay waiting";
    EXPECT_EQ(call("thsemap", 6, semaphore), -1);

    words(kRecord, {0, 0, 2, 2});
    const auto full = static_cast<uint32_t>(call("thsemap", 4, kRecord));
    call("thsemap", 7, full);
    EXPECT_EQ(iop.kernel.semaphores.at(full).count, 2) << "a signal at the max count changes nothing";
    EXPECT_EQ(call("thsemap", 9, full), 0);
    EXPECT_EQ(iop.kernel.semaphores.at(full).count, 1);
    IopCpuState outside = caller(full);
    outside.gpr[kGprV0] = 0x77;
    call("thsemap", 8, outside);
    EXPECT_EQ(iop.kernel.semaphores.at(full).count, 0);
    IopCpuState blocked = caller(full);
    // A marker value: getting 0x77 back shows that a wait which can neither succeed nor block
    // leaves v0 alone.
    blocked.gpr[kGprV0] = 0x77;
    EXPECT_EQ(call("thsemap", 8, blocked), 0x77) << "no thread to block: v0 stays";
    // A maximum below 1 is raised to 1.
    words(kRecord, {0, 0, 0, static_cast<uint32_t>(-3)});
    EXPECT_EQ(iop.kernel.semaphores.at(static_cast<int32_t>(call("thsemap", 4, kRecord))).maxCount, 1);
}

// ---- Event flags ----

TEST_F(IopThreadLibraryTest, EventFlagWaitsByModeAndClearing) {
    // Ids 10 and 11 take a mask, a mode and a result address; 10 blocks and 11 only polls. Mode 0
    // wants all bits, mode 1 any of them, and adding 0x10 clears the flag once the wait is met.
    const int32_t flag = iop.kernel.createEventFlag(0, 0, 0x2);
    EXPECT_EQ(call("thevent", 11, flag, 0x3, 1, kRecord), 0) << "any of 0x3 is met by 0x2";
    EXPECT_EQ(word(kRecord), 0x2u);
    EXPECT_EQ(call("thevent", 11, flag, 0x3, 0), -418) << "all of 0x3 is not";
    EXPECT_EQ(call("thevent", 10, flag, 0x3, 0), -418) << "no thread to block";
    EXPECT_EQ(call("thevent", 11, flag, 0, 1), -418) << "a wait for no bits is never met";
    EXPECT_EQ(call("thevent", 11, 99, 1, 1), -1);

    IopThread& first = thread(create(0x1234, 0x400, 10));
    IopThread& second = thread(create(0x1234, 0x400, 10));
    // second waits before first on purpose, so that waking first shows the id decides and not the
    // order of arrival.
    EXPECT_EQ(callAs(second, "thevent", 10, flag, 0x4, 0x11, kRecord + 8), 0);
    EXPECT_EQ(callAs(first, "thevent", 10, flag, 0x4, 0x11, kRecord + 4), 0);
    EXPECT_EQ(first.state, IopThreadState::WaitEventFlag);
    // Both registers already hold 0 from the wait call, so they are overwritten to show that
    // waking writes the result.
    first.cpu.gpr[kGprV0] = second.cpu.gpr[kGprV0] = 0x99;
    EXPECT_EQ(call("thevent", 6, flag, 0x4), 0);
    EXPECT_EQ(first.state, IopThreadState::Ready) << "the lower id wakes first";
    EXPECT_EQ(first.cpu.gpr[kGprV0], 0u);
    // The waiter is given the bits as they were when its wait was met, 0x2 | 0x4, before the
    // clearing. That clearing takes the whole flag to 0, including 0x2, which it had not waited
    // for.
    EXPECT_EQ(word(kRecord + 4), 0x6u);
    EXPECT_EQ(second.state, IopThreadState::WaitEventFlag) << "its wait cleared the bits";
    EXPECT_EQ(iop.kernel.eventFlags.at(flag).bits, 0u);

    EXPECT_TRUE(iop.kernel.setEventFlag(flag, 0x1));
    EXPECT_EQ(second.state, IopThreadState::WaitEventFlag);
    EXPECT_EQ(call("thevent", 13, flag, kRecord + 0x40), 0);
    const uint32_t status[] = {0, 0, 1, 1, 1};
    for (uint32_t i = 0; i < std::size(status); ++i) EXPECT_EQ(word(kRecord + 0x40 + 4 * i), status[i]) << i;
    call("thevent", 8, flag, 0);
    EXPECT_EQ(iop.kernel.eventFlags.at(flag).bits, 0u);

    IopThread& third = thread(create(0x1234, 0x400, 10));
    callAs(third, "thevent", 10, flag, 0x8, 0);
    // Unlike deleting a semaphore, which leaves its waiters waiting, this readies them whatever
    // their mode or mask.
    EXPECT_EQ(call("thevent", 5, flag), 0);
    for (IopThread* t : {&second, &third}) {
        EXPECT_EQ(t->state, IopThreadState::Ready);
        EXPECT_EQ(static_cast<int32_t>(t->cpu.gpr[kGprV0]), -1) << "deleting the flag ends every wait with -1";
    }
    EXPECT_FALSE(iop.kernel.setEventFlag(flag, 1));
}

// ---- Vblank ----

TEST_F(IopThreadLibraryTest, VblankHandlersAreOrderedByPriorityAndLimitedTo16) {
    iop.clock = 1000;
    EXPECT_EQ(call("vblank", 8, 0, 5, 0x100, 1), 0);
    // The due time is a whole field counted from clock 0, not from the registration at clock 1000.
    EXPECT_EQ(iop.vblank.nextStart, IopVblank::kCyclesPerField);
    EXPECT_EQ(call("vblank", 8, 0, 3, 0x200, 2), 0);
    EXPECT_EQ(call("vblank", 8, 0, 5, 0x300, 3), 0);
    // The new priority makes no difference: a handler is recognised by its address within one
    // edge's list.
    EXPECT_EQ(call("vblank", 8, 0, 9, 0x300, 3), -1) << "already listed for that edge";
    EXPECT_EQ(call("vblank", 8, 1, 9, 0x300, 3), 0) << "the other edge has its own list";
    EXPECT_EQ(iop.vblank.nextEnd, IopVblank::kEndAfterStart);
    EXPECT_EQ(call("vblank", 8, 0, 1, 0, 0), -1) << "no handler";
    std::vector<uint32_t> order;
    for (const IopVblankHandler& h : iop.vblank.start) order.push_back(h.handler);
    // Lower priority values come first, and the two handlers with priority 5 keep the order in
    // which they were added.
    EXPECT_THAT(order, testing::ElementsAre(0x200u, 0x100u, 0x300u));

    // The limit covers both lists together: three start handlers, one end handler and these twelve
    // make 16.
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(call("vblank", 8, 1, 1, 0x1000 + i, 0), 0);
    EXPECT_EQ(call("vblank", 8, 1, 1, 0x2000, 0), -1) << "the 17th handler";

    EXPECT_EQ(call("vblank", 9, 0, 0x100), 0);
    EXPECT_EQ(call("vblank", 9, 0, 0x100), -1);
    EXPECT_EQ(iop.vblank.start.size(), 2u);

    IopThread& t = thread(create(0x1234, 0x400, 10));
    // The clock still stands at 1000, before the first end and the first start, so each wait is a
    // delay until that first edge.
    callAs(t, "vblank", 5);
    EXPECT_EQ(t.state, IopThreadState::Delayed);
    EXPECT_EQ(t.wakeTime, IopVblank::kEndAfterStart);
    callAs(t, "vblank", 4);
    EXPECT_EQ(t.wakeTime, IopVblank::kCyclesPerField);
}

}  // namespace
