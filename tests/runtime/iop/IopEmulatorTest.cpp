/*
 * Runs the IOP emulator on small guest routines, found by label through caseAddress, and checks
 * how clock, threads, interrupts and sound move together. A test sets up threads, handlers or
 * events directly in the emulator's state, advances the clock with runCycles, and reads the
 * outcome from CPU registers, thread states or counters in guest RAM. Interrupts go from the bus's
 * request queue through drainInterruptRequests into timedInterrupts, and are dispatched once the
 * clock reaches them. Where a guest routine has to call back into the test, it does so through an
 * import that reaches the probe callback.
 */
#include "runtime/iop/IopEmulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "tests/runtime/iop/ProbeEmulator.h"

namespace {

using namespace orun::iop::detail;
using iop_test::caseAddress;
using iop_test::FakeIopHost;
using iop_test::ProbeEmulator;
using testing::HasSubstr;

// These words and the thread stack below them in this list lie under 0x10000, where the heap
// begins, so allocate cannot hand them out.
constexpr uint32_t kCounters = 0x8000;  // words the handlers count in
// addThread gives this same stack top to every thread, so guest code run by two threads in one
// test must not depend on what it left on the stack.
constexpr uint32_t kThreadStack = 0xF000;
constexpr uint32_t kT0 = 8;
constexpr uint32_t kT1 = 9;

// Member order matters: the emulator is built on host, and iop refers to the object in owned. The
// constructor loads the guest routines before a test body runs.
struct IopEmulatorTest : testing::Test {
    FakeIopHost host;
    std::unique_ptr<ProbeEmulator> owned = std::make_unique<ProbeEmulator>(host);
    ProbeEmulator& iop = *owned;

    IopEmulatorTest() { iop.loadCases(); }

    // Writes the thread record directly instead of going through a guest call. The return address
    // is the exit address, so a routine that returns ends its thread. A lower priority number is
    // more urgent. Callers keep the returned reference while they add further threads.
    IopThread& addThread(int32_t id, std::string_view label, int32_t priority,
                         IopThreadState state = IopThreadState::Ready) {
        IopThread& thread = iop.kernel.threads[id];
        thread.id = id;
        thread.state = state;
        thread.priority = priority;
        thread.initialPriority = priority;
        thread.cpu.pc = caseAddress(label);
        thread.cpu.gpr[kGprRa] = IopEmulator::Impl::kThreadExitAddress;
        thread.cpu.gpr[kGprSp] = kThreadStack;
        return thread;
    }
    uint32_t counter(uint32_t index) { return iop.bus.read32(kCounters + 4 * index); }
    // Takes an absolute clock value, which must not lie behind the current one: the subtraction is
    // unsigned and would wrap to a huge cycle count.
    void runUntil(uint64_t clock) { iop.runCycles(clock - iop.clock); }
};

TEST(IopEmulatorResetTest, ThePort0CardImageFollowsTheMemoryCardFolder) {
    struct CardFolderHost : FakeIopHost {
        std::string folder = "/cards/mc0";
        std::string hostDirectory(int32_t kind) override { return kind == 4 ? folder : std::string(); }
    } host;
    auto iop = std::make_unique<IopEmulator::Impl>(host);
    Sio2MemoryCard& card = iop->bus.sio2.cards[0];
    EXPECT_EQ(card.imagePath, "/cards/mc0.ps2");
    // Sets the open state by hand, with openFailed as a marker: it survives a reset that finds the
    // same path and is cleared by one that finds a new path. The image path is the folder's path
    // with ".ps2" appended.
    card.openPath = card.imagePath;
    card.openFailed = true;
    iop->reset();
    EXPECT_EQ(card.openPath, "/cards/mc0.ps2") << "the same path keeps the image open";
    EXPECT_TRUE(card.openFailed);
    host.folder = "/other/mc0";
    iop->reset();
    EXPECT_EQ(card.imagePath, "/other/mc0.ps2");
    EXPECT_TRUE(card.openPath.empty()) << "a new path closes the image";
    EXPECT_FALSE(card.openFailed);
    EXPECT_TRUE(iop->bus.sio2.cards[1].imagePath.empty());
}

// ---- Clock and slices ----

TEST_F(IopEmulatorTest, AnIdleIopAdvancesByExactlyWhatIsAsked) {
    iop.runCycles(1);
    EXPECT_EQ(iop.clock, 1u);
    iop.runCycles(99'999);
    EXPECT_EQ(iop.clock, 100'000u) << "the idle IOP jumps from event to event and stops on the target";
}

TEST_F(IopEmulatorTest, ADelayedThreadRunsWhenTheClockReachesItsWakeTime) {
    IopThread& thread = addThread(1, "finish", 10, IopThreadState::Delayed);
    thread.wakeTime = 36'864;  // 1,000 microseconds
    // The run ends exactly on the wake time, and a thread due at that moment is not woken until
    // the next run. One more cycle is enough to wake it and execute one instruction, which moves
    // pc by 4.
    iop.runCycles(36'864);
    EXPECT_EQ(thread.state, IopThreadState::Delayed);
    EXPECT_EQ(thread.cpu.pc, caseAddress("finish"));
    iop.runCycles(1);
    EXPECT_EQ(thread.cpu.pc, caseAddress("finish") + 4) << "one step of its slice ran at 36,864";
    runUntil(100'000);
    EXPECT_EQ(iop.clock, 100'000u);
    EXPECT_EQ(thread.state, IopThreadState::Dormant) << "its function returned to the exit address";
    EXPECT_EQ(thread.cpu.pc, IopEmulator::Impl::kThreadExitAddress);
    EXPECT_TRUE(iop.kernel.threads.contains(1)) << "a dormant thread keeps its record";
}

TEST_F(IopEmulatorTest, OfTwoBusyThreadsOfOnePriorityTheLowerIdRunsEverySlice) {
    IopThread& first = addThread(1, "busy", 10);
    IopThread& second = addThread(2, "busy", 10);
    // Neither thread blocks, so there is no turn-taking at equal priority: the thread with id 1 is
    // picked again after each slice and the other makes no progress. preempted records that the
    // slice ended before the thread gave up the CPU.
    iop.runCycles(10'000);
    EXPECT_GT(first.cpu.gpr[kT0], 3'000u);
    EXPECT_EQ(second.cpu.gpr[kT0], 0u);
    EXPECT_TRUE(first.preempted);
}

TEST_F(IopEmulatorTest, AThreadCutOffWithInterruptsMaskedRunsAgainBeforeAMoreUrgentOne) {
    IopThread& urgent = addThread(1, "busy", 5, IopThreadState::Delayed);
    // The urgent thread wakes at 100, in the middle of the first run. By then the other one is
    // running with interrupts masked through iCtrl, so it is marked runNext when its slice ends
    // and goes first in the second run as well, ahead of the better priority.
    urgent.wakeTime = 100;
    IopThread& masked = addThread(2, "busy", 20);
    iop.bus.iCtrl = 0;
    iop.runCycles(256);
    EXPECT_TRUE(masked.runNext);
    iop.runCycles(256);
    EXPECT_EQ(urgent.state, IopThreadState::Ready);
    EXPECT_EQ(urgent.cpu.gpr[kT0], 0u) << "the masked thread's slices come first";
    iop.bus.iCtrl = 1;
    iop.runCycles(512);
    EXPECT_GT(urgent.cpu.gpr[kT0], 0u) << "with interrupts enabled again the urgent thread gets its turn";
}

TEST_F(IopEmulatorTest, AThreadDeletedInItsOwnSliceIsReapedAfterIt) {
    // The stack is a real heap block, so the last check can show that reaping the thread also
    // frees its stack.
    const uint32_t stack = iop.bus.allocate(320, 16);
    ASSERT_NE(stack, 0u);
    IopThread& thread = addThread(1, "delete_self", 10);
    thread.stackBase = stack;
    thread.stackSize = 256;
    bool recordKeptDuringSlice = false;
    // Stands in for a guest call that deletes the calling thread. The record holds the CPU state
    // the slice is still stepping, so it has to outlast the slice; reapPending stays set and the
    // reaping is done afterwards.
    iop.probe = [&](uint16_t index, IopCpuState&) {
        EXPECT_EQ(index, 6);
        iop.kernel.current->state = IopThreadState::Deleted;
        iop.kernel.reapPending = true;
        iop.kernel.reapDeletedThreads();  // must leave the running thread alone
        recordKeptDuringSlice = iop.kernel.threads.contains(1);
        return kImportHandled;
    };
    iop.runCycles(256);
    EXPECT_TRUE(recordKeptDuringSlice);
    EXPECT_EQ(iop.clock, 256u) << "the deleted thread ran on to the end of its slice";
    EXPECT_FALSE(iop.kernel.threads.contains(1));
    EXPECT_FALSE(iop.kernel.reapPending);
    const auto& blocks = iop.bus.heapBlocks();
    EXPECT_TRUE(std::none_of(blocks.begin(), blocks.end(), [&](const IopHeapBlock& b) { return b.start == stack; }));
}

// ---- Events ----

TEST_F(IopEmulatorTest, TimedInterruptsCallOnlyTheHandlersOfEnabledLines) {
    iop.intrman.handlers[5] = {caseAddress("count_always"), kCounters, 0};
    // Draining turns the delay into an absolute time: clock 0 + 10 gives 10. An entry for a
    // disabled line is dropped when it falls due, not held back, which is why the second half has
    // to raise the interrupt again after enabling the line.
    iop.bus.raiseInterrupt(5, 10);
    iop.drainInterruptRequests();
    EXPECT_EQ(iop.nextInterruptDue, 10u);
    iop.runCycles(20);
    EXPECT_TRUE(iop.timedInterrupts.empty()) << "the due entry is removed";
    EXPECT_EQ(counter(0), 0u) << "line 5 is not enabled";

    iop.intrman.enabled[5] = true;
    iop.bus.raiseInterrupt(5, 10);
    iop.drainInterruptRequests();
    iop.runCycles(20);
    EXPECT_EQ(counter(0), 1u);
}

TEST_F(IopEmulatorTest, ADeviceInterruptIsTimedFromTheInstructionThatRaisedIt) {
    iop.intrman.handlers[IopBus::kLineDma4] = {caseAddress("count_always"), kCounters, 0};
    iop.intrman.enabled[IopBus::kLineDma4] = true;
    addThread(1, "start_dma", 10);
    iop.runCycles(10);
    ASSERT_TRUE(iop.timedInterrupts.contains(IopBus::kLineDma4));
    // The base is the clock of the store, 3, which gives 67. Timed from the end of the 10-cycle
    // run it would be 74, and the checks at 66 and 67 would fail.
    EXPECT_EQ(iop.timedInterrupts.at(IopBus::kLineDma4), 3u + 64u) << "the store ran at clock 3; 64 cycles later";
    runUntil(66);
    EXPECT_EQ(counter(0), 0u);
    iop.runCycles(1);
    EXPECT_EQ(counter(0), 1u) << "the handler ran inside the thread's slice as the clock reached 67";
    EXPECT_TRUE(iop.timedInterrupts.empty());
}

TEST_F(IopEmulatorTest, VblankHandlersRunAtTheFieldEdgesUntilTheyReturnZero) {
    constexpr uint64_t kField = IopVblank::kCyclesPerField;
    constexpr uint64_t kEnd = IopVblank::kEndAfterStart;
    // The two lists are independent, and each has its own next edge, which must be set along with
    // the handlers. Each handler counts in a word of its own: 0 and 1 for the start edge, 2 for
    // the end edge.
    iop.vblank.start = {{caseAddress("count_once"), kCounters, 0, 0},
                        {caseAddress("count_always"), kCounters + 4, 0, 1}};
    iop.vblank.nextStart = IopVblank::nextEdge(0, VblankEdge::Start);
    iop.vblank.end = {{caseAddress("count_always"), kCounters + 8, 0, 0}};
    iop.vblank.nextEnd = IopVblank::nextEdge(0, VblankEdge::End);
    EXPECT_EQ(iop.vblank.nextStart, kField);
    EXPECT_EQ(iop.vblank.nextEnd, kEnd);

    // Stops one cycle before the edge and then runs two cycles to get past it, since an event on
    // the very last cycle of a run may wait for the next one.
    runUntil(kEnd - 1);
    EXPECT_EQ(counter(2), 0u);
    iop.runCycles(2);
    EXPECT_EQ(counter(2), 1u) << "the end edge comes 38,438 cycles after the start";

    runUntil(kField - 1);
    EXPECT_EQ(counter(0) + counter(1), 0u);
    iop.runCycles(2);
    EXPECT_EQ(counter(0), 1u);
    EXPECT_EQ(counter(1), 1u);
    EXPECT_EQ(iop.vblank.start.size(), 1u) << "the handler returning 0 is gone";

    runUntil(2 * kField - 1);
    EXPECT_EQ(counter(1), 1u);
    // The end edges seen so far are at 38,438 and at one field plus 38,438, so this counter is at
    // 2 before the second start edge arrives.
    EXPECT_EQ(counter(2), 2u);
    iop.runCycles(2);
    EXPECT_EQ(counter(0), 1u);
    EXPECT_EQ(counter(1), 2u);
    EXPECT_EQ(iop.vblank.nextStart, 3 * kField);
}

// The nest chain: each level tells the host its entry sp; the host calls the next level until depth 8.
TEST_F(IopEmulatorTest, NestedCallsUseSevenPrivateStacksThenOneBelowTheCaller) {
    struct Case {
        const char* why;
        std::optional<uint32_t> depth6Sp;  // the sp the depth-6 caller has when it calls deeper
        uint32_t expectedDepth7Sp;
    };
    // Private stacks lie 0x2000 apart below 0x1FFEE0, so depth 6 enters at 0x1FFEE0 - 0xC000 =
    // 0x1F3EE0.
    constexpr uint32_t kDepth6Entry = 0x1F'FEE0 - 6 * 0x2000;
    // The deeper call goes 64 bytes below the caller's sp, rounded down to 16. With a 24-byte
    // frame that is 0x1F3EE0 - 88 = 0x1F3E88, rounded to 0x1F3E80. An sp of 0x1F0041 gives
    // 0x1F0001 and so 0x1F0000, the lowest result of this rule. At 0x1F0040 the rule no longer
    // applies and the call starts at 0x1EFFE0 instead.
    const Case cases[] = {
        {"below the caller's own frame", std::nullopt, (kDepth6Entry - 24 - 64) & ~15u},
        {"the caller's sp is just above the floor", 0x1F'0041, 0x1F'0000},
        {"the caller's sp is below the floor", 0x1F'0040, 0x1E'FFE0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<uint32_t> entrySp;
        // Each nest level passes its depth in a0 and its entry sp in a1. The callback calls the
        // next level from inside the import, so guest and host frames alternate until depth 7
        // returns without calling further, which gives eight entries.
        iop.probe = [&](uint16_t, IopCpuState& caller) {
            entrySp.push_back(caller.gpr[kGprA1]);
            const uint32_t depth = caller.gpr[kGprA0];
            if (depth == 7) return kImportHandled;
            const uint32_t saved = caller.gpr[kGprSp];
            if (depth == 6 && c.depth6Sp) caller.gpr[kGprSp] = *c.depth6Sp;
            caller.gpr[kGprV0] = iop.callGuest(caseAddress("nest"), depth + 1, 0, 0, 0, 0);
            // Puts back the sp that the depth-6 case may have replaced. The nest routine would
            // otherwise unwind its frame from the wrong address.
            caller.gpr[kGprSp] = saved;
            return kImportHandled;
        };
        iop.callGuest(caseAddress("nest"), 0, 0, 0, 0, 0);
        ASSERT_EQ(entrySp.size(), 8u);
        for (uint32_t d = 0; d < 7; ++d) EXPECT_EQ(entrySp[d], 0x1F'FEE0 - d * 0x2000) << "depth " << d;
        EXPECT_EQ(entrySp[7], c.expectedDepth7Sp);
        EXPECT_EQ(iop.guestCallDepth, 0);
    }
}

TEST_F(IopEmulatorTest, AnInterruptTakenInADelaySlotReturnsToTheBranch) {
    // The exception handler at the vector: back to EPC.
    for (uint32_t i = 0; i < 4; ++i)
        iop.bus.write32(0x80 + 4 * i, iop.bus.read32(caseAddress("return_from_exception") + 4 * i));
    IopCpuState cpu;
    cpu.pc = caseAddress("branch_loop_branch");
    // Executes the branch alone, leaving its delay slot as the next instruction, so the interrupt
    // arrives between the two.
    ASSERT_TRUE(iop.step(cpu));
    ASSERT_TRUE(cpu.branchPending);

    cpu.cop0[kCop0Status] = 1;  // interrupts enabled, kernel mode
    iop.bus.iMask = 1;
    iop.bus.iStat = 1;
    const uint64_t clock = iop.clock;
    ASSERT_TRUE(iop.step(cpu));
    EXPECT_TRUE(cpu.exceptionTaken);
    EXPECT_EQ(iop.clock, clock) << "interrupt entry costs no cycle";
    EXPECT_EQ(cpu.pc, 0x8000'0080u);
    // EPC names the branch, not the slot. Returning to the slot would run it without the jump, and
    // the loop would fall through.
    EXPECT_EQ(cpu.cop0[kCop0Epc], caseAddress("branch_loop_branch"));
    EXPECT_EQ(cpu.cop0[kCop0Cause] & 0x8000'047Cu, 0x8000'0400u) << "branch delay, interrupt pending, code 0";
    EXPECT_EQ(cpu.cop0[kCop0Status] & 0x3F, 0x4u) << "interrupts off, the old enable pushed";

    // The request has to go away before the return, because rfe brings the interrupt enable back
    // and a line still pending would be taken again.
    iop.bus.iStat = 0;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(iop.step(cpu));  // mfc0, nop, jr, rfe
    EXPECT_EQ(cpu.pc, caseAddress("branch_loop_branch"));
    ASSERT_TRUE(iop.step(cpu));  // the branch again
    ASSERT_TRUE(iop.step(cpu));  // and its delay slot
    EXPECT_EQ(cpu.pc, caseAddress("branch_loop"));
    EXPECT_EQ(cpu.gpr[kT1], 1u) << "the delay slot ran once, after the return";
}

TEST_F(IopEmulatorTest, ExecutionOutsideRamHaltsWithAnError) {
    IopCpuState cpu;
    // This is the first address past the 2 MiB RAM, seen through the 0x80000000 segment.
    cpu.pc = 0x8020'0000;
    EXPECT_FALSE(iop.step(cpu));
    EXPECT_TRUE(cpu.halted);
    ASSERT_EQ(host.logLines.size(), 1u);
    EXPECT_EQ(host.logLines[0].first, 3);
    EXPECT_EQ(host.logLines[0].second, "[IOP] execution outside RAM pc=0x80200000");
}

TEST_F(IopEmulatorTest, SoundIsProducedOneSamplePer768Cycles) {
    // 768 cycles per sample at 36,864,000 cycles a second give 48,000 samples a second. At 767
    // there is no full sample yet, so nothing is produced. A frame is two values, left and right.
    iop.clock = 767;
    iop.produceAudio();
    EXPECT_TRUE(iop.samples.empty());
    iop.clock = 768;
    iop.produceAudio();
    EXPECT_EQ(iop.samples.size(), 2u) << "one stereo frame";
    EXPECT_EQ(iop.audioClock, 768u);
}

TEST_F(IopEmulatorTest, SoundReachesTheHostInChunksAndRaisesTheSpu2Lines) {
    iop_test::MemoryFileIopHost sink;
    ProbeEmulator audible(sink);
    audible.bus.spu2.pendingFlags = 2;  // core 0's DMA finished
    // Stores the started state directly. A write32 to this register would run a transfer and clear
    // the bit itself, leaving nothing for produceAudio to clear.
    audible.bus.storeRegister(IopBus::kDma4Chcr, IopBus::kChcrStart | 1);
    // 600 frames are due. One batch of 512 frames, or 1,024 values, goes to the host, and the
    // remaining 88 frames, or 176 values, wait in samples for the next batch.
    audible.clock = 768 * 600;
    audible.produceAudio();
    EXPECT_EQ(sink.audio.size(), 1024u) << "four 256-sample blocks reach the host";
    EXPECT_EQ(audible.samples.size(), 2u * (600 - 512));
    EXPECT_EQ(audible.bus.registerValue(IopBus::kDma4Chcr), 1u) << "the start bit is cleared";
    EXPECT_TRUE(audible.timedInterrupts.empty()) << "line 36 was due at once and dispatched";
}


// 196,608 cycles are 256 frames: every second call completes a 512-frame batch, and that call hands it over.
TEST(IopEmulatorAudioTest, EachBatchReachesTheHostInTheCallInWhichItFallsDue) {
    iop_test::MemoryFileIopHost sink;
    ProbeEmulator iop(sink);
    constexpr uint64_t kCallCycles = 196'608;
    constexpr size_t kBatchValues = 2 * 512;
    for (int call = 1; call <= 8; ++call) {
        SCOPED_TRACE(call);
        iop.runCycles(kCallCycles);
        // The integer division gives the number of full batches: after call 3 there are 768
        // frames, which is one batch handed over and 256 frames kept.
        EXPECT_EQ(sink.audio.size(), kBatchValues * static_cast<size_t>(call / 2));
    }
}
TEST_F(IopEmulatorTest, RpcCallsRunTheIopOnlyForThreadsThatMustGoFirst) {
    IopThread& thread = addThread(1, "busy", 10);
    IopRpcCall call;
    call.sid = 0x1234;
    const IopRpcResult result = iop.callRpc(call);
    EXPECT_EQ(result.handled, 0);
    EXPECT_EQ(result.replyAddress, 0u);
    EXPECT_EQ(iop.clock, 0u) << "no server and no thread marked to run next";

    // The call still finds no server and only gives the marked thread its time before answering.
    thread.runNext = true;
    iop.callRpc(call);
    EXPECT_EQ(iop.clock, 2048u) << "the marked thread ran one 2,048-cycle step";

    // The busy thread has the same priority as the owner, 10, which is enough to let it go first.
    // It does not block, so the wait ends at the limit of kClockHz cycles.
    iop.sif.rpcServers[0x1234] = {.sid = 0x1234, .function = caseAddress("finish"), .ownerPriority = 10};
    const IopRpcResult served = iop.callRpc(call);
    EXPECT_EQ(iop.clock, 2048u + IopEmulator::Impl::kClockHz + 2)
        << "a ready thread as urgent as the server's owner runs first, for at most one IOP second; then the "
           "server function's two instructions";
    EXPECT_EQ(served.handled, 1);
}

// One import call and the bounds, both inclusive, for the cycles it may take. Waiting advances the
// clock in steps of up to 2,048 cycles, so a call that waits may end that much late; a call that
// must not wait has 0 for both.
struct OutsideWait {
    const char* library;
    uint16_t index;
    uint32_t a0;
    uint64_t leastCycles;
    uint64_t mostCycles;
};

TEST_F(IopEmulatorTest, BlockingCallsOutsideThreadsWaitTheirConditionOut) {
    iop.kernel.semaphores[1] = {1, 0, 0, 0, 1};  // count 0
    iop.kernel.semaphores[2] = {2, 0, 0, 1, 1};  // count 1
    // 1,000 microseconds are 36,864 cycles. Nothing signals semaphore 1, so that wait ends at the
    // limit of one IOP second. A count of 1 or an unknown id returns at once, and so does index 8
    // of a different library, since library and index together select the wait.
    const OutsideWait cases[] = {
        {"thbase", 33, 1000, 36'864, 36'864 + 2'048},
        {"THREADMAN", 33, 0, 0, 0},
        {"thsemap", 8, 1, IopEmulator::Impl::kClockHz, IopEmulator::Impl::kClockHz + 2'048},
        {"thsemap", 8, 2, 0, 0},
        {"thsemap", 8, 9, 0, 0},  // no such semaphore
        {"sysclib", 8, 1, 0, 0},
    };
    for (const OutsideWait& c : cases) {
        SCOPED_TRACE(std::string(c.library) + ":" + std::to_string(c.index) + " a0=" + std::to_string(c.a0));
        // With no current thread to put to sleep, the call has to advance the clock itself until
        // its condition holds or the limit is reached.
        iop.guestCallDepth = 1;  // inside a module's start routine
        IopCpuState caller;
        caller.gpr[kGprA0] = c.a0;
        const uint64_t clock = iop.clock;
        const uint64_t steps = iop.stepCounter;
        iop.dispatchImport({c.library, c.index, 0x101}, caller);
        EXPECT_GE(iop.clock - clock, c.leastCycles);
        EXPECT_LE(iop.clock - clock, c.mostCycles);
        EXPECT_EQ(iop.stepCounter, steps) << "the wait does not use the caller's budget";
    }
    iop.guestCallDepth = 0;
}

}  // namespace
