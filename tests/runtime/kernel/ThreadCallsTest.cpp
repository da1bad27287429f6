// Thread creation and the record rule, start, suspension, sleep and wake-up counting, priorities, rotation,
// wait release, termination and exit handlers.

#include <gmock/gmock.h>

#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/kernel/KernelCallsTestSupport.h"

namespace {

using namespace ps2_syscalls;
using testing::ElementsAre;

constexpr uint32_t kWorker = 0x300000;
constexpr uint32_t kExitHandler = 0x300100;

std::vector<int32_t> queueOf(EeScheduler& s, int priority) {
    return {inside(s).readyQueues[priority].begin(), inside(s).readyQueues[priority].end()};
}

class ThreadCallTest : public KernelCallTest {
protected:
    // Both addresses get an empty guest function, so that StartThread finds code there. An address
    // left out, such as 0x900000 in the tests below, makes it fail with -1.
    void SetUp() override {
        KernelCallTest::SetUp();
        addGuest(kWorker, [](uint8_t*, R5900Context*, PS2Runtime*) {});
        addGuest(kExitHandler, [](uint8_t*, R5900Context*, PS2Runtime*) {});
    }
    // Makes a started thread the running one, as the run loop would, and the context of the calls its own.
    void runAs(int32_t id) {
        // A thread that still runs goes back to its ready queue, so a test that wants it parked
        // must take it out again.
        if (EeThread* current = scheduler->currentThread()) inside(*scheduler).requeueThread(*current, true);
        EeThread& thread = *scheduler->findThread(id);
        // Without this queueOf would still list the running thread. Only the status and the
        // current id are set by hand here; a suspendCount or wait record is not reset.
        inside(*scheduler).removeFromReadyQueue(thread);
        thread.status = EeThread::Status::Running;
        inside(*scheduler).currentThreadId = id;
    }
};

TEST_F(ThreadCallTest, ParameterBlockMustLieWhollyInOneMemory) {
    struct Case {
        uint32_t block;
        bool accepted;
    };
    // The block is nine words, 0x24 bytes. 0x01FFFFDC + 0x24 is 0x02000000, exactly the end of
    // RDRAM, while 0x01FFFFE0 would run four bytes past it; the two scratchpad cases do the same
    // at 0x70004000. 0x00100002 lies inside RDRAM but is not word-aligned.
    constexpr Case kCases[] = {{0x01FF'FFDC, true},  {0x01FF'FFE0, false}, {0x81FF'FFDC, true}, {0x7000'3FDC, true},
                               {0x7000'3FE0, false}, {0x0010'0002, false}, {0x4000'0000, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.block);
        uint8_t* block = guestToHostPointer(memory.rdram, c.block);
        if (c.accepted) {
            // Only accepted blocks are filled, since 36 bytes copied to a refused one could run
            // past the host memory. Word 1 is the entry, word 3 the stack size and word 5 the
            // priority.
            const uint32_t words[9] = {0, kWorker, 0, 0x1000, 0, 20, 0, 0, 0};
            std::memcpy(block, words, sizeof(words));
        }
        const int64_t id = call(CreateThread, c.block);
        if (c.accepted)
            EXPECT_GT(id, 1);
        else
            EXPECT_EQ(id, -1);
    }
}

TEST_F(ThreadCallTest, CreationChecksStackAndPriority) {
    struct Case {
        const char* why;
        uint32_t stack;
        int32_t size;
        int32_t priority;
        int64_t result;  // 0: any new id
    };
    // A stack may end exactly at the end of its memory: 0x01FF0000 + 0x10000 is 0x02000000 and
    // fits, one byte more does not. 0x4000 bytes fill the whole scratchpad, so from 0x70000010
    // they end 0x10 bytes too far.
    constexpr Case kCases[] = {
        {"negative size", 0, -1, 20, -1},
        {"RDRAM stack to the end", 0x01FF'0000, 0x10000, 20, 0},
        {"RDRAM stack past the end", 0x01FF'0000, 0x10001, 20, -1},
        {"scratchpad stack", 0x7000'0000, 0x4000, 20, 0},
        {"scratchpad stack too large", 0x7000'0010, 0x4000, 20, -1},
        {"stack outside memory", 0x4000'0000, 0x100, 20, -1},
        {"unaligned stack is fine", 0x0010'0003, 0x100, 20, 0},
        {"priority 0", 0, 0x1000, 0, -403},
        {"priority 128", 0, 0x1000, 128, -403},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        const int32_t id = createThread(kWorker, c.priority, c.stack, c.size);
        if (c.result == 0) {
            ASSERT_GT(id, 1);
            const EeThread& t = *scheduler->findThread(id);
            EXPECT_EQ(t.status, EeThread::Status::Dormant);
            EXPECT_EQ(t.stack, c.stack);
            EXPECT_EQ(t.stackSize, c.size);
        } else {
            EXPECT_EQ(id, c.result);
        }
    }
}

TEST_F(ThreadCallTest, StartAllocatesAMissingStackAndExitDeleteFreesIt) {
    // StartThread takes this block because the thread was created with stack 0. Register 29, the
    // stack pointer, starts at the upper end, 0x500000 + 0x1000 = 0x501000, and the start argument
    // 7 arrives in register 4.
    host.nextHeapBlock = 0x500000;
    const int32_t id = createThread(kWorker, 20, 0, 0x1000);
    EXPECT_EQ(call(StartThread, id, 7), 0);
    const EeThread& t = *scheduler->findThread(id);
    EXPECT_EQ(t.stack, 0x500000u);
    EXPECT_TRUE(t.ownsStack);
    EXPECT_EQ(t.context.gpr[29].u32[0], 0x501000u);
    EXPECT_EQ(t.context.gpr[4].u32[0], 7u);
    EXPECT_EQ(call(StartThread, id), -414);
    EXPECT_EQ(call(StartThread, 99), -407);

    // ExitDeleteThread acts on its caller and leaves by throwing, so id must be the running thread
    // first. Afterwards the scheduler no longer knows the thread, and the reference t must not be
    // used.
    runAs(id);
    EXPECT_THROW(ExitDeleteThread(memory.rdram, &ctx, runtime->opaque()), EeDispatcherTransfer);
    EXPECT_EQ(scheduler->findThread(id), nullptr);

    // An entry without recompiled code, and a heap that is full.
    const int32_t noCode = createThread(0x900000, 20);
    EXPECT_EQ(call(StartThread, noCode), -1);
    // A heap block of 0 stands for a failed allocation. The start then gives -1 and the thread
    // stays Dormant, as if it had not been tried.
    host.nextHeapBlock = 0;
    const int32_t noStack = createThread(kWorker, 20, 0, 0x1000);
    EXPECT_EQ(call(StartThread, noStack), -1);
    EXPECT_EQ(scheduler->findThread(noStack)->status, EeThread::Status::Dormant);
}

TEST_F(ThreadCallTest, StartingABetterThreadSwitchesAtOnce) {
    // Lower numbers are better. The main thread begins at priority 0, which a start at 10 could
    // not beat, so it first drops to 50.
    call(ChangeThreadPriority, 0, 50);
    const int32_t id = createThread(kWorker, 10);
    callSwitching(StartThread, id);
    EXPECT_EQ(ctx.gpr[2].s64[0], 0);
    EXPECT_THAT(queueOf(*scheduler, 50), ElementsAre(1));  // the caller waits at the front of its queue
}

TEST_F(ThreadCallTest, DeleteAndTerminateKeepTheirRules) {
    host.nextHeapBlock = 0x500000;
    const int32_t id = createThread(kWorker, 20, 0, 0x1000);
    call(RegisterExitHandler, kExitHandler, 1);  // the main thread's, not id's
    // The codes tell the cases apart: -406 for the caller itself, -407 for an unknown id, -413 for
    // a thread that is dormant and -414 for one that is not.
    EXPECT_EQ(call(DeleteThread, 1), -406);
    EXPECT_EQ(call(DeleteThread, 99), -407);
    EXPECT_EQ(call(TerminateThread, id), -413);
    call(StartThread, id);
    EXPECT_EQ(call(DeleteThread, id), -414);
    EXPECT_EQ(call(TerminateThread, 0), -406);
    EXPECT_EQ(call(TerminateThread, 1), -406);
    // Termination gives back the stack that StartThread allocated and leaves the thread Dormant,
    // the state in which DeleteThread accepts it.
    EXPECT_EQ(call(TerminateThread, id), 0);
    EXPECT_THAT(runtime->freed, ElementsAre(0x500000u));
    EXPECT_EQ(scheduler->findThread(id)->status, EeThread::Status::Dormant);
    // RegisterExitHandler takes no thread id and works for its caller, so id's handler is added
    // through the runtime. Deleting id must drop this one and keep the main thread's.
    runtime->addThreadExitHandler(id, {kExitHandler, 2});
    EXPECT_EQ(call(DeleteThread, id), 0);
    EXPECT_FALSE(runtime->exitHandlers.contains(id));
    EXPECT_TRUE(runtime->exitHandlers.contains(1));
}

TEST_F(ThreadCallTest, SuspendingItselfEndsTheTurnAndResumeQueuesItAgain) {
    callSwitching(SuspendThread, 0);
    EXPECT_EQ(ctx.gpr[2].s64[0], 1);  // seen when the thread runs again
    EeThread& main = *scheduler->findThread(1);
    EXPECT_EQ(main.status, EeThread::Status::Suspended);
    EXPECT_EQ(scheduler->getCurrentThreadId(), 0);

    const int32_t id = createThread(kWorker, 20);  // enters the kernel as thread 1 again: make id the caller
    call(StartThread, id);
    runAs(id);
    // runAs(id) has just queued the main thread as ready, so it is parked again by hand. Its
    // suspendCount is not written here: ResumeThread has to bring the count left by SuspendThread
    // down to 0.
    inside(*scheduler).removeFromReadyQueue(main);
    main.status = EeThread::Status::Suspended;
    EXPECT_EQ(call(ResumeThread, 0), -406);
    EXPECT_EQ(call(ResumeThread, id), -415);
    callSwitching(ResumeThread, 1);  // the main thread's priority 0 beats 20
    EXPECT_EQ(ctx.gpr[2].s64[0], 1);
    EXPECT_EQ(main.status, EeThread::Status::Ready);
    EXPECT_EQ(main.suspendCount, 0);
}

TEST_F(ThreadCallTest, SuspendNestsOverReadyAndWaitingThreads) {
    const int32_t ready = createThread(kWorker, 20);
    call(StartThread, ready);
    // On success both calls return the target's id, not 0. Two suspensions need two resumes: after
    // the first resume the thread is still suspended and out of the ready queue.
    EXPECT_EQ(call(SuspendThread, ready), ready);
    EXPECT_EQ(call(SuspendThread, ready), ready);
    EXPECT_TRUE(queueOf(*scheduler, 20).empty());
    EXPECT_EQ(call(ResumeThread, ready), ready);
    EXPECT_EQ(scheduler->findThread(ready)->status, EeThread::Status::Suspended);
    EXPECT_EQ(call(ResumeThread, ready), ready);
    EXPECT_THAT(queueOf(*scheduler, 20), ElementsAre(ready));

    const int32_t sleeper = createThread(kWorker, 30);
    call(StartThread, sleeper);
    runAs(sleeper);
    callSwitching(SleepThread);
    runAs(1);
    // Suspending a sleeper keeps its wait, which gives the combined state WaitingSuspended. The
    // wake-up then ends only the wait half.
    EXPECT_EQ(call(SuspendThread, sleeper), sleeper);
    EXPECT_EQ(scheduler->findThread(sleeper)->status, EeThread::Status::WaitingSuspended);
    EXPECT_EQ(call(WakeupThread, sleeper), 0);  // woken while suspended: stays suspended
    EXPECT_EQ(scheduler->findThread(sleeper)->status, EeThread::Status::Suspended);
    EXPECT_EQ(call(SuspendThread, 99), -407);
    EXPECT_EQ(call(SuspendThread, createThread(kWorker, 5)), -413);
}

TEST_F(ThreadCallTest, WakeupsAreCountedUntilTheNextSleep) {
    const int32_t id = createThread(kWorker, 20);
    EXPECT_EQ(call(WakeupThread, id), -413);
    call(StartThread, id);
    EXPECT_EQ(call(WakeupThread, 0), -406);
    EXPECT_EQ(call(WakeupThread, 1), -406);
    EXPECT_EQ(call(WakeupThread, 99), -407);
    // The thread is ready, not asleep, so a wake-up is only counted. Both variants of the call add
    // to the same count.
    EXPECT_EQ(call(WakeupThread, id), 0);
    EXPECT_EQ(call(iWakeupThread, id), 0);
    EXPECT_EQ(scheduler->findThread(id)->wakeupCount, 2);

    runAs(id);
    // A stored wake-up is used up instead of sleeping, and the count goes from 2 to 1.
    // CancelWakeupThread returns that 1 and clears it, so the later SleepThread really waits.
    EXPECT_EQ(call(SleepThread), 0);  // returns at once
    EXPECT_EQ(call(CancelWakeupThread, 0), 1);
    EXPECT_EQ(call(CancelWakeupThread, 0), 0);
    EXPECT_EQ(call(iCancelWakeupThread, 0), -406);
    callSwitching(SleepThread);
    EXPECT_EQ(scheduler->findThread(id)->status, EeThread::Status::Waiting);

    runAs(1);
    // The 0x55 is planted in the saved result register to show that the wake-up overwrites it with
    // 0, which the sleeper will see as the result of SleepThread. The wake-up is spent at once, so
    // wakeupCount stays 0.
    scheduler->findThread(id)->context.gpr[2].s64[0] = 0x55;
    EXPECT_EQ(call(WakeupThread, id), 0);
    const EeThread& woken = *scheduler->findThread(id);
    EXPECT_EQ(woken.status, EeThread::Status::Ready);
    EXPECT_EQ(woken.wakeupCount, 0);
    EXPECT_EQ(woken.context.gpr[2].s64[0], 0);
}

TEST_F(ThreadCallTest, ReleaseWaitTakesAThreadOutOfASemaphoreQueue) {
    putWords(0x20000, {0, 1, 0, 0, 0, 0});
    const int32_t sema = static_cast<int32_t>(call(CreateSema, 0x20000));
    const int32_t id = createThread(kWorker, 20);
    call(StartThread, id);
    runAs(id);
    callSwitching(WaitSema, sema);
    runAs(1);
    EXPECT_EQ(call(ReferThreadStatus, id, 0x30000), 0);
    EXPECT_EQ(word(0x30000), 4u);       // waiting
    EXPECT_EQ(word(0x30000 + 36), 2u);  // on a semaphore
    EXPECT_EQ(word(0x30000 + 40), static_cast<uint32_t>(sema));

    EXPECT_EQ(call(ReleaseWaitThread, 0), -406);
    EXPECT_EQ(call(ReleaseWaitThread, 99), -407);
    // The release has to undo both sides of the wait: the semaphore forgets the waiter, and the
    // pending WaitSema will return -418. A second release finds no wait and gives -416.
    EXPECT_EQ(call(ReleaseWaitThread, id), 0);
    EXPECT_TRUE(scheduler->findSemaphore(sema)->waiters.empty());
    EXPECT_EQ(scheduler->findThread(id)->context.gpr[2].s64[0], -418);
    EXPECT_EQ(call(iReleaseWaitThread, id), -416);
}

TEST_F(ThreadCallTest, StatusRecordReportsTheThread) {
    putWords(0x10000, {0, kWorker, 0x180000, 0x2000, 0x123456, 33, 0, 0xA7, 0x0B});
    const int32_t id = static_cast<int32_t>(call(CreateThread, 0x10000));
    // The twelve words are filled with 0xFF bytes first, so that the zeros expected below prove
    // that those words were written.
    std::memset(memory.rdram + 0x30000, 0xFF, 48);
    EXPECT_EQ(call(ReferThreadStatus, id, 0x30000), 0);
    const uint32_t expected[12] = {16, kWorker, 0x180000, 0x2000, 0x123456, 33, 33, 0xA7, 0x0B, 0, 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(word(0x30000 + 4 * i), expected[i]) << "word " << i;
    EXPECT_EQ(call(ReferThreadStatus, 0, 0x30000), 0);
    EXPECT_EQ(word(0x30000), 1u);  // the caller runs
    // The misaligned address shows the order of the checks: an unknown id gives -407 before the
    // address is judged, while a known id gives -1.
    EXPECT_EQ(call(ReferThreadStatus, 99, 0x30002), -407);
    EXPECT_EQ(call(ReferThreadStatus, id, 0x30002), -1);

    scheduler->findThread(id)->status = EeThread::Status::Waiting;
    scheduler->findThread(id)->wait.reason = EeWait::Reason::Keyed;
    scheduler->findThread(id)->wait.values = EeKeyedWait{3, 4};
    call(ReferThreadStatus, id, 0x30000);
    EXPECT_EQ(word(0x30000 + 36), 5u);
    EXPECT_EQ(word(0x30000 + 40), 0u);
}

TEST_F(ThreadCallTest, PriorityChangesSwitchOnlyForAStrictlyBetterReadyThread) {
    const int32_t a = createThread(kWorker, 30);
    call(StartThread, a);
    runAs(a);
    EeThread& main = *scheduler->findThread(1);  // parked, so that only a, b and c compete
    // runAs(a) left the main thread ready at priority 0, where it would beat the others.
    // suspendCount is set along with the status, so that the record matches a thread suspended
    // once.
    inside(*scheduler).removeFromReadyQueue(main);
    main.status = EeThread::Status::Suspended;
    main.suspendCount = 1;
    EXPECT_EQ(call(ChangeThreadPriority, 0, 0), -403);
    // Thread 99 does not exist, yet the answer is -403: the priority is checked before the id.
    EXPECT_EQ(call(ChangeThreadPriority, 99, 128), -403);
    EXPECT_EQ(call(ChangeThreadPriority, 99, 10), -407);

    const int32_t b = createThread(kWorker, 40);  // entered as thread a
    call(StartThread, b);
    // The call returns the old priority. Here a moves from 30 to 40, level with b, and keeps the
    // turn; the move to 41 makes b strictly better and ends it.
    EXPECT_EQ(call(ChangeThreadPriority, 0, 40), 30);  // equal to the ready one: no switch
    callSwitching(ChangeThreadPriority, 0, 41);
    EXPECT_EQ(ctx.gpr[2].s64[0], 40);

    // A ready thread moves to the back of its new queue.
    runAs(1);
    const int32_t c = createThread(kWorker, 41);
    call(StartThread, c);
    // Thread a was queued at 41 when it lost the turn and c when it was started, so b comes last
    // although it is older than c.
    EXPECT_EQ(call(iChangeThreadPriority, b, 41), 40);
    EXPECT_THAT(queueOf(*scheduler, 41), ElementsAre(a, c, b));
}

TEST_F(ThreadCallTest, RotationMovesTheQueueOrTheCaller) {
    EXPECT_EQ(call(RotateThreadReadyQueue, 128), -403);
    const int32_t a = createThread(kWorker, 20), b = createThread(kWorker, 20);
    call(StartThread, a);
    call(StartThread, b);
    EXPECT_EQ(call(RotateThreadReadyQueue, 20), 0);
    EXPECT_THAT(queueOf(*scheduler, 20), ElementsAre(b, a));
    // Rotating its own priority ends the caller's turn even though it is alone in that queue,
    // whereas rotating 20 above left it running.
    callSwitching(RotateThreadReadyQueue, 0);  // the main thread's own priority 0
    EXPECT_THAT(queueOf(*scheduler, 0), ElementsAre(1));
    EXPECT_EQ(scheduler->getCurrentThreadId(), 0);
}

TEST_F(ThreadCallTest, ExitRunsTheRegisteredHandlersOnTheExitingThread) {
    // Address 0 is refused at registration, but an address without code is accepted and dropped
    // only at exit. Three registered handlers therefore give two frames.
    EXPECT_EQ(call(RegisterExitHandler, 0, 5), -1);
    EXPECT_EQ(call(RegisterExitHandler, kExitHandler, 5), 0);
    EXPECT_EQ(call(RegisterExitHandler, 0x900000, 6), 0);  // no code: skipped
    EXPECT_EQ(call(RegisterExitHandler, kExitHandler, 7), 0);
    EXPECT_THROW(ExitThread(memory.rdram, &ctx, runtime->opaque()), EeDispatcherTransfer);
    EeThread& main = *scheduler->findThread(1);
    ASSERT_EQ(main.frames.size(), 2u);
    // The first handler runs first (innermost); both share one stack.
    EXPECT_EQ(main.frames.back().context.gpr[4].u32[0], 5u);
    EXPECT_EQ(main.frames.front().context.gpr[4].u32[0], 7u);
    EXPECT_EQ(main.frames.back().kind, EeInvocationFrame::Kind::ThreadExit);
    EXPECT_EQ(main.frames.back().context.gpr[29].u32[0], main.frames.front().context.gpr[29].u32[0]);
    // Only the frame whose handler runs last carries a continuation. On the inner frame it would
    // end the thread before handler 7 had run.
    EXPECT_FALSE(main.frames.back().continuation);
    ASSERT_TRUE(main.frames.front().continuation);

    // After the last handler the thread ends.
    R5900Context finished = main.frames.front().context;
    // The context is copied and the continuation moved out first, because clearing the frames
    // destroys both.
    auto continuation = std::move(main.frames.front().continuation);
    main.frames.clear();
    EXPECT_THROW(continuation(finished, main.context), EeDispatcherTransfer);
    EXPECT_EQ(main.status, EeThread::Status::Dormant);
    EXPECT_TRUE(runtime->exitHandlers.empty());
}

}  // namespace
