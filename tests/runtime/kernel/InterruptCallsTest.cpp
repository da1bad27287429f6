// The interrupt-handler registry with its ordering and enabling rules, the cause masks and the vblank flag.

#include <gmock/gmock.h>

#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/kernel/KernelCallsTestSupport.h"

namespace {

using namespace ps2_syscalls;
using testing::ElementsAre;

constexpr uint32_t kHandlerA = 0x300000, kHandlerB = 0x300010;
constexpr int32_t kVblankStart = 2;

class InterruptCallTest : public KernelCallTest {
protected:
    void SetUp() override {
        KernelCallTest::SetUp();
        // The tests inspect the queued calls and not what the handlers do, so empty bodies are
        // enough.
        addGuest(kHandlerA, [](uint8_t*, R5900Context*, PS2Runtime*) {});
        addGuest(kHandlerB, [](uint8_t*, R5900Context*, PS2Runtime*) {});
    }
    // Entry addresses in queue order, which is how the tests see the order of delivery.
    std::vector<uint32_t> queuedHandlers() const {
        std::vector<uint32_t> pcs;
        for (const auto& frame : inside(*scheduler).pendingInvocations) pcs.push_back(frame.context.pc);
        return pcs;
    }
    void fireVblankStart() {
        // Feeds the event straight to the scheduler, so no guest time has to pass.
        inside(*scheduler).handleEvent(EeSchedulerEvent{EeSchedulerEvent::Type::VblankStart, 0, 0});
    }
};

TEST_F(InterruptCallTest, HeadAndTailInsertionsOrderTheHandlersPerRow) {
    // gp and sp are captured from the caller at registration, as the checks on the first handler
    // show.
    ctx.gpr[28].u64[0] = 0x1234;
    ctx.gpr[29].u64[0] = 0x1E0000;
    // A third argument of 0 inserts at the head, with order values counting down from -1; 1 and 7
    // both append, counting up from 1001.
    const int32_t head1 = static_cast<int32_t>(call(AddIntcHandler, kVblankStart, kHandlerA, 0, 0xA1));
    const int32_t head2 = static_cast<int32_t>(call(AddIntcHandler, kVblankStart, kHandlerB, 0, 0xB2));
    const int32_t tail1 = static_cast<int32_t>(call(AddIntcHandler, kVblankStart, kHandlerA, 1, 0xA3));
    const int32_t tail2 = static_cast<int32_t>(call(AddIntcHandler, kVblankStart, kHandlerB, 7, 0xB4));
    EXPECT_THAT((std::vector{head1, head2, tail1, tail2}), ElementsAre(1, 2, 3, 4));
    const auto& intc = inside(*scheduler).interruptHandlers[0];
    EXPECT_EQ(intc.at(head1).order, -1);
    EXPECT_EQ(intc.at(head2).order, -2);
    EXPECT_EQ(intc.at(tail1).order, 1001);
    EXPECT_EQ(intc.at(tail2).order, 1002);
    EXPECT_EQ(intc.at(head1).gp, 0x1234u);
    EXPECT_EQ(intc.at(head1).sp, 0x1E0000u);

    // The DMAC row has counters of its own.
    EXPECT_EQ(call(AddDmacHandler, 5, kHandlerA, 0, 0), 1);
    EXPECT_EQ(call(AddDmacHandler, 5, kHandlerA, 1, 0), 2);
    EXPECT_EQ(inside(*scheduler).interruptHandlers[1].at(1).order, -1);
    EXPECT_EQ(inside(*scheduler).interruptHandlers[1].at(2).order, 1001);
    // The DMAC head insertion did not move the INTC counter.
    EXPECT_EQ(inside(*scheduler).handlerHeadOrder[0], -2);

    scheduler->dispatchInterruptCause(0, kVblankStart);
    // Delivery follows ascending order: -2 (B), -1 (A), 1001 (A), 1002 (B). The latest head
    // insertion therefore runs first.
    EXPECT_THAT(queuedHandlers(), ElementsAre(kHandlerB, kHandlerA, kHandlerA, kHandlerB));
    // The handler receives the value given at registration in a1 and the cause in a0.
    EXPECT_EQ(inside(*scheduler).pendingInvocations.front().context.gpr[5].u32[0], 0xB2u);
    EXPECT_EQ(inside(*scheduler).pendingInvocations.front().context.gpr[4].u32[0], 2u);
}

TEST_F(InterruptCallTest, RemovalNeedsTheMatchingCauseAndEnablingGoesByIdAlone) {
    for (int i = 0; i < 5; ++i) call(AddIntcHandler, kVblankStart, kHandlerA, 1, i);
    // The result is 0 whether or not something was removed, so the registry itself has to be
    // checked.
    EXPECT_EQ(call(RemoveIntcHandler, 3, 5), 0);  // wrong cause
    EXPECT_TRUE(inside(*scheduler).interruptHandlers[0].contains(5));
    EXPECT_EQ(call(RemoveIntcHandler, kVblankStart, 5), 0);
    EXPECT_FALSE(inside(*scheduler).interruptHandlers[0].contains(5));
    EXPECT_EQ(call(RemoveIntcHandler, kVblankStart, 77), 0);
    EXPECT_EQ(call(AddIntcHandler, kVblankStart, kHandlerA, 1, 0), 6);  // ids are not reused

    // The cause passed is 0 although handler 2 sits on cause 2; the call still finds it, because
    // it goes by the id.
    setArgs(0, 2, 0, 0);
    ASSERT_TRUE(dispatchSyscall(93, memory.rdram, &ctx, runtime->opaque()));  // disable INTC handler 2
    EXPECT_EQ(inside(*scheduler).interruptHandlers[0].at(2).enabled, 0);
    scheduler->dispatchInterruptCause(0, kVblankStart);
    // Handlers 1, 2, 3, 4 and 6 are registered and 2 is disabled, which leaves four.
    EXPECT_EQ(inside(*scheduler).pendingInvocations.size(), 4u);
    setArgs(0, 2, 0, 0);
    // The negative form of the number is accepted too, and it enables the handler again.
    ASSERT_TRUE(dispatchSyscall(-92, memory.rdram, &ctx, runtime->opaque()));
    EXPECT_EQ(inside(*scheduler).interruptHandlers[0].at(2).enabled, 1);
    EXPECT_EQ(ctx.gpr[2].s64[0], 0);

    call(AddDmacHandler, 5, kHandlerA, 1, 0);
    call(RemoveDmacHandler, 5, 1);
    EXPECT_TRUE(inside(*scheduler).interruptHandlers[1].empty());
}

TEST_F(InterruptCallTest, CauseMasksReportWhetherTheBitChanged) {
    EXPECT_EQ(call(EnableIntc, 2), 0);  // every cause starts enabled
    // The result is 1 if the bit changed and 0 if it was already so, as the repeat below shows.
    EXPECT_EQ(call(DisableIntc, 2), 1);
    EXPECT_EQ(call(DisableIntc, 2), 0);
    // Bit 2 cleared: 0xFFFF'FFFF - 4 = 0xFFFF'FFFB.
    EXPECT_EQ(inside(*scheduler).causeMask[0], 0xFFFF'FFFBu);
    call(AddIntcHandler, 2, kHandlerA, 1, 0);
    call(AddIntcHandler, 40, kHandlerA, 1, 0);
    // A masked interrupt is dropped, not held back: after cause 2 is enabled again, the queue
    // further down holds the one call for cause 40.
    scheduler->dispatchInterruptCause(0, 2);
    EXPECT_TRUE(inside(*scheduler).pendingInvocations.empty());
    EXPECT_EQ(call(EnableIntc, 2), 1);

    // The mask has 32 bits, so cause 40 has none that could change and both calls answer 0.
    EXPECT_EQ(call(EnableIntc, 40), 0);
    EXPECT_EQ(call(DisableIntc, 40), 0);
    inside(*scheduler).causeMask[0] = 0;
    scheduler->dispatchInterruptCause(0, 40);  // no mask bit: always delivered
    EXPECT_EQ(inside(*scheduler).pendingInvocations.size(), 1u);

    // Unlike the INTC calls, the DMAC ones answer 0 even when the bit does change.
    EXPECT_EQ(call(DisableDmac, 3), 0);
    EXPECT_EQ(inside(*scheduler).causeMask[1], 0xFFFF'FFF7u);
    EXPECT_EQ(call(EnableDmac, 3), 0);
    EXPECT_EQ(inside(*scheduler).causeMask[1], 0xFFFF'FFFFu);
}

TEST_F(InterruptCallTest, VsyncFlagIsWrittenAtTheNextVblankOnly) {
    // Marker values, to show that registering clears both target words and leaves the word between
    // them alone.
    putWords(0x100000, {0xAAAA, 0xBBBB, 0xCCCC});
    EXPECT_EQ(call(SetVSyncFlag, 0x100000, 0x100008), 0);
    EXPECT_EQ(word(0x100000), 0u);
    EXPECT_EQ(word(0x100008), 0u);
    EXPECT_EQ(word(0x100004), 0xBBBBu);

    // A rejected registration leaves the earlier one in place.
    EXPECT_EQ(call(SetVSyncFlag, 0x100000, 0x100004), -1);
    // The flag address is not a multiple of 4 here. The tick takes 8 bytes, so 0x100004 above is
    // misaligned for it, and at 0x01FF'FFFC it would also run past the end of RDRAM.
    EXPECT_EQ(call(SetVSyncFlag, 0x100002, 0), -1);
    EXPECT_EQ(call(SetVSyncFlag, 0x100000, 0x01FF'FFFC), -1);
    EXPECT_EQ(inside(*scheduler).vsyncTickAddress, 0x100008u);

    fireVblankStart();
    EXPECT_EQ(word(0x100000), 1u);
    EXPECT_EQ(word(0x100008), 1u);  // the new tick
    // One vblank uses up the registration: the words are cleared by hand and the second vblank
    // leaves them at 0.
    putWords(0x100000, {0, 0, 0, 0});
    fireVblankStart();
    EXPECT_EQ(word(0x100000), 0u);
    EXPECT_EQ(word(0x100008), 0u);

    // Both 0 cancels a pending registration; a scratchpad tick word is accepted but only RDRAM is written.
    EXPECT_EQ(call(SetVSyncFlag, 0x100000, 0), 0);
    EXPECT_EQ(call(SetVSyncFlag, 0, 0), 0);
    fireVblankStart();
    EXPECT_EQ(word(0x100000), 0u);
    EXPECT_EQ(call(SetVSyncFlag, 0, 0x7000'3FF8), 0);
    // Four bytes after the accepted address, an 8-byte tick would end at 0x4004, outside the
    // scratchpad.
    EXPECT_EQ(call(SetVSyncFlag, 0, 0x7000'3FFC), -1);
}

TEST_F(InterruptCallTest, VblankWaitParksTheThreadUntilTheNextVblankStart) {
    // The wait does not return to its caller: it parks the thread and leaves by throwing, which
    // gives control back to the dispatcher.
    EXPECT_THROW(waitForVblank(memory.rdram, &ctx, runtime->opaque(), 1), EeDispatcherTransfer);
    EeThread& main = *scheduler->findThread(1);
    EXPECT_EQ(main.wait.reason, EeWait::Reason::Tick);
    fireVblankStart();
    EXPECT_EQ(main.status, EeThread::Status::Ready);
    // The result goes into the thread's saved context, since the call that threw could not return
    // one.
    EXPECT_EQ(main.context.gpr[2].s64[0], 1);
}

}  // namespace
