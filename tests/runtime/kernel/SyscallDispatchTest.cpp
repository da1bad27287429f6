// The syscall table with its interrupt-context twins and inline answers, guest overrides and the report of
// syscalls nobody handles.

#include <gmock/gmock.h>

#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/kernel/KernelCallsTestSupport.h"

namespace {

using namespace ps2_syscalls;
using testing::HasSubstr;

// Feeds syscall numbers to dispatchSyscall and tells from v0 and the scheduler's state which body
// answered. A true result means the number was handled; false leaves v0 alone so that the caller
// can fall back to handleUnknownSyscall, which is tested directly. Exits and guest overrides do
// not return but throw EeDispatcherTransfer, and the tests then inspect the threads and frames
// left behind. The last two tests check the shared stub bodies and the table that binds service
// names to slots.
constexpr uint32_t kHandler = 0x300000;
// Differs from the answers expected in these tests, so finding it in v0 means that nothing was
// written there.
constexpr int64_t kUntouched = 0x5555;

class SyscallTest : public KernelCallTest {
protected:
    // dispatchSyscall with a0-a3; v0 preset to kUntouched.
    bool dispatch(int32_t number, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
        setArgs(a0, a1, a2, a3);
        ctx.gpr[2].s64[0] = kUntouched;
        // The upper half gets its own marker, because a service that answers must clear it as well
        // as set the low half.
        ctx.gpr[2].u64[1] = 7;
        return dispatchSyscall(number, memory.rdram, &ctx, runtime->opaque());
    }
    int64_t v0() const { return ctx.gpr[2].s64[0]; }
    // Start count 0 and maximum 1, so one signal fits and a second is refused. Callers pass the
    // address 0x20000 as a0.
    void makeSemaphoreBlock() { putWords(0x20000, {0, 1, 0, 0, 0, 0}); }
};

TEST_F(SyscallTest, InlineRowsAnswerThemselves) {
    struct Row {
        int32_t number;
        int64_t v0;
    };
    // 124 and -124 are handled and yet write nothing, which is different from a number without a
    // row, where dispatch returns false.
    constexpr Row kRows[] = {{1, 0},           {97, 0},           {98, 0},           {100, 0},  {-104, 0},
                             {120, 0},         {133, 0},          {-120, 0},         {118, -1}, {-118, -1},
                             {127, 0x2000000}, {124, kUntouched}, {-124, kUntouched}};
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.number);
        ASSERT_TRUE(dispatch(row.number));
        EXPECT_EQ(v0(), row.v0);
        // An answered call has cleared the 7 from the upper half; an untouched v0 still carries
        // it.
        EXPECT_EQ(ctx.gpr[2].u64[1], row.v0 == kUntouched ? 7u : 0u);
    }
}

TEST_F(SyscallTest, NumbersWithoutARowAreLeftToTheCaller) {
    // A negative number needs a row of its own: 24 is a syscall, but -24 is not.
    for (const int32_t number : {3,  5,   15,  26,  31,  38,  42,  44,  54,  59, 63, 67,  73,  83,
                                 96, 101, 114, 117, 123, 126, 134, 253, 255, -1, -3, -24, -51, -67 - 1000}) {
        SCOPED_TRACE(number);
        EXPECT_FALSE(dispatch(number));
        EXPECT_EQ(v0(), kUntouched);
    }
}

TEST_F(SyscallTest, TwinsShareTheirBodies) {
    // -54 with a0 = 0 answers without entering the kernel; with a0 = 5 it is syscall 53.
    ASSERT_TRUE(dispatch(-54, 0));
    EXPECT_EQ(v0(), -406);
    // Entering the kernel would have set up the main thread and made this nonzero.
    EXPECT_EQ(inside(*scheduler).gameThreadId, 0u);
    ASSERT_TRUE(dispatch(-54, 5));
    EXPECT_EQ(v0(), -407);
    ASSERT_TRUE(dispatch(53, 5));
    EXPECT_EQ(v0(), -407);

    // 252 and 254 are 24 and 25; -253 and -255 are -30 and -31.
    addGuest(kHandler, [](uint8_t*, R5900Context*, PS2Runtime*) {});
    // Every pair sets an alarm and releases it by id. The second release answers -1 because the
    // alarm is gone.
    for (const auto& [set, cancel] : {std::pair{24, 25}, {252, 254}, {-30, -31}, {-253, -255}}) {
        SCOPED_TRACE(set);
        ASSERT_TRUE(dispatch(set, 10, kHandler, 0));
        const auto id = static_cast<uint32_t>(v0());
        ASSERT_GT(v0(), 0);
        ASSERT_TRUE(dispatch(cancel, id));
        EXPECT_EQ(v0(), 0);
        ASSERT_TRUE(dispatch(cancel, id));
        EXPECT_EQ(v0(), -1);
    }

    // Semaphores through 64, -67 (signal, no switch) and -73 (delete, no switch).
    makeSemaphoreBlock();
    ASSERT_TRUE(dispatch(64, 0x20000));
    const auto sema = static_cast<uint32_t>(v0());
    // The first signal raises the count from 0 to its maximum of 1, so the next one gets -420.
    ASSERT_TRUE(dispatch(-67, sema));
    EXPECT_EQ(v0(), sema);
    ASSERT_TRUE(dispatch(-67, sema));
    EXPECT_EQ(v0(), -420);
    ASSERT_TRUE(dispatch(-73, sema));
    EXPECT_EQ(v0(), sema);
    // The semaphore was just deleted, so its old id now counts as unknown.
    ASSERT_TRUE(dispatch(-70, sema));
    EXPECT_EQ(v0(), -408);

    ASSERT_TRUE(dispatch(47));
    EXPECT_EQ(v0(), 1);
    ASSERT_TRUE(dispatch(-47));
    EXPECT_EQ(v0(), 1);
}

TEST_F(SyscallTest, SifRowsReachTheSifCalls) {
    // Both numbers write the same register: the second call stores 7 and hands back the 9 left by
    // the first. The reads through 122 and -122 then see 7.
    ASSERT_TRUE(dispatch(121, 0x7777, 9));
    ASSERT_TRUE(dispatch(-121, 0x7777, 7));
    EXPECT_EQ(v0(), 9);  // the previous value
    ASSERT_TRUE(dispatch(122, 0x7777));
    EXPECT_EQ(v0(), 7);
    ASSERT_TRUE(dispatch(-122, 0x7777));
    EXPECT_EQ(v0(), 7);
    ASSERT_TRUE(dispatch(119, 0, 0));  // no descriptors: nothing queued
    EXPECT_EQ(v0(), 0);
    ASSERT_TRUE(dispatch(-119, 0, 0));
    EXPECT_EQ(v0(), 0);
}

TEST_F(SyscallTest, ExitSyscallsEndTheCallingThread) {
    for (const int32_t number : {4, 35}) {
        SCOPED_TRACE(number);
        // The previous exit left thread 1 dormant. With no game thread recorded, the next call
        // sets the main thread up again.
        inside(*scheduler).gameThreadId = 0;  // fresh start for each
        // The throw takes control back to the dispatcher, so there is no v0 to check, and
        // afterwards no thread is current.
        EXPECT_THROW(dispatch(number), EeDispatcherTransfer);
        EXPECT_EQ(scheduler->findThread(1)->status, EeThread::Status::Dormant);
        EXPECT_EQ(scheduler->getCurrentThreadId(), 0);
    }

    inside(*scheduler).gameThreadId = 0;
    addGuest(kHandler, [](uint8_t*, R5900Context*, PS2Runtime*) {});
    const int32_t id = createThread(kHandler, 10);
    call(StartThread, id);
    // Make the new thread the running one, as the run loop would.
    EeThread& thread = *scheduler->findThread(id);
    inside(*scheduler).requeueThread(*scheduler->findThread(1), true);
    inside(*scheduler).removeFromReadyQueue(thread);
    thread.status = EeThread::Status::Running;
    inside(*scheduler).currentThreadId = id;
    // Unlike 4 and 35, which leave a dormant thread behind, 36 also deletes the caller.
    EXPECT_THROW(dispatch(36), EeDispatcherTransfer);
    EXPECT_EQ(scheduler->findThread(id), nullptr);
}

TEST_F(SyscallTest, OverrideRunsTheGuestHandlerWithTheCallersRegisters) {
    addGuest(kHandler, [](uint8_t*, R5900Context*, PS2Runtime*) {});
    call(SetSyscall, 0x40, kHandler);
    // The override is visible in guest memory too, at four bytes per number: 0x11F80 + 4 * 0x40 =
    // 0x12080.
    EXPECT_EQ(word(0x11F80 + 4 * 0x40), kHandler);
    EXPECT_EQ(call(GetEntryAddress, 0x40), kHandler);

    // The guest handler is not run inside dispatch. A frame with the caller's arguments is pushed
    // on the calling thread, and the throw lets the dispatcher start it.
    EXPECT_THROW(dispatch(0x40, 0x20000, 2, 3), EeDispatcherTransfer);
    EeThread& main = *scheduler->findThread(1);
    ASSERT_EQ(main.frames.size(), 1u);
    // This reference is used to the end of the test, so no frame may be pushed or popped in
    // between.
    EeInvocationFrame& frame = main.frames.back();
    EXPECT_EQ(frame.kind, EeInvocationFrame::Kind::SyscallOverride);
    EXPECT_EQ(frame.tag, 0x40u);
    EXPECT_EQ(frame.context.pc, kHandler);
    EXPECT_EQ(frame.context.gpr[4].u32[0], 0x20000u);
    EXPECT_EQ(frame.context.gpr[6].u32[0], 3u);
    EXPECT_EQ(frame.context.gpr[31].u64[0], 0u);
    EXPECT_NE(frame.context.gpr[29].u32[0], kMainSp);  // a fresh invocation stack

    // The handler's v0 becomes the syscall's result.
    frame.context.gpr[2].s64[0] = 77;
    R5900Context resumed{};
    // The continuation runs when the handler is done and carries its v0 into the context that
    // resumes.
    frame.continuation(frame.context, resumed);
    EXPECT_EQ(resumed.gpr[2].s64[0], 77);

    // From inside the handler, the same number reaches the built-in CreateSema.
    inside(*scheduler).currentThreadId = 1;
    makeSemaphoreBlock();
    R5900Context& inner = frame.context;
    inner.gpr[4].u64[0] = 0x20000;
    // The call uses the handler's own context, as guest code would. It returns normally instead of
    // throwing, and the one semaphore proves that the built-in body ran; otherwise a handler that
    // calls the service it replaces would recurse forever.
    ASSERT_TRUE(dispatchSyscall(0x40, memory.rdram, &inner, runtime->opaque()));
    EXPECT_GT(inner.gpr[2].s64[0], 0);
    EXPECT_EQ(inside(*scheduler).semaphores.size(), 1u);
}

TEST_F(SyscallTest, OverrideWithoutCodeAnswersMinusOneAndRemovingItRestoresTheKernel) {
    // 116 is SetSyscall by number. It accepts an address without code, and the error shows up when
    // the overridden syscall is used.
    ASSERT_TRUE(dispatch(116, 0x40, 0x100002));
    EXPECT_EQ(v0(), 0);
    makeSemaphoreBlock();
    ASSERT_TRUE(dispatch(0x40, 0x20000));
    EXPECT_EQ(v0(), -1);
    EXPECT_EQ(ctx.gpr[2].u64[1], 0u);
    // A broken override does not fall back to the kernel's own body, so no semaphore was made.
    EXPECT_TRUE(inside(*scheduler).semaphores.empty());

    // Address 0 removes the override, and CreateSema then hands out its first id, 1.
    call(SetSyscall, 0x40, 0);
    ASSERT_TRUE(dispatch(0x40, 0x20000));
    EXPECT_EQ(v0(), 1);
}

TEST_F(SyscallTest, UnknownSyscallIsReportedCountedAndAnsweredWithZero) {
    // The registers get distinct values so that a swapped field would show in the exact text
    // below. With an encoded number of 0, the syscall id is taken from v1, here 0x7b.
    ctx.pc = 0x201000;
    ctx.gpr[31].u64[0] = 0x200F00;
    ctx.gpr[3].u64[0] = 0x7B;
    ctx.gpr[2].u64[0] = 9;
    setArgs(1, 2, 3, 4);
    testing::internal::CaptureStderr();
    handleUnknownSyscall(memory.rdram, &ctx, runtime->opaque(), 0);
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first,
              "[Syscall TODO] encoded=0x0 v1=0x7b v0=0x9 a0=0x1 a1=0x2 a2=0x3 a3=0x4 pc=0x201000\n"
              "Warning: Unimplemented PS2 syscall called. PC=0x201000, RA=0x200f00, Encoded=0x0, v0=0x9, v1=0x7b, "
              "Chosen=0x7b\n"
              "  Args: $a0=0x1, $a1=0x2, $a2=0x3, $a3=0x4\n"
              "  -> Unknown syscallId=0x7b hits=1\n");
    // The report above still shows v0=0x9, so v0 is cleared after it is printed.
    EXPECT_EQ(ctx.gpr[2].u64[0], 0u);
    EXPECT_EQ(ctx.gpr[2].u64[1], 0u);

    // The counter line comes again at 5000 and 10000, the three lines every time; an encoded number wins.
    int counterLines = 0, warnings = 0;
    // Starts at 2 because the call above was hit 1; up to 10000 that makes 9999 warnings.
    for (int hit = 2; hit <= 10000; ++hit) {
        testing::internal::CaptureStderr();
        handleUnknownSyscall(memory.rdram, &ctx, runtime->opaque(), 0);
        const std::string out = testing::internal::GetCapturedStderr();
        warnings += out.find("Warning: Unimplemented PS2 syscall") != std::string::npos;
        if (out.find("-> Unknown") != std::string::npos) {
            ++counterLines;
            // Also catches a counter line at a wrong hit: one at hit 3 would read hits=3 and fail
            // to match hits=10000.
            EXPECT_THAT(out, HasSubstr(hit == 5000 ? "hits=5000" : "hits=10000"));
        }
    }
    EXPECT_EQ(counterLines, 2);
    EXPECT_EQ(warnings, 9999);
    testing::internal::CaptureStderr();
    handleUnknownSyscall(memory.rdram, &ctx, runtime->opaque(), 0x1234);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Chosen=0x1234\n  Args"));
}

TEST(KernelStubs, SharedBodies) {
    R5900Context ctx{};
    // All bits set in both halves, so that a stub which misses one of them is noticed.
    ctx.gpr[2].u64[0] = ctx.gpr[2].u64[1] = ~uint64_t{0};
    returnOneStub(nullptr, &ctx, nullptr);
    EXPECT_EQ(ctx.gpr[2].u64[0], 1u);
    EXPECT_EQ(ctx.gpr[2].u64[1], 0u);
    // v0 keeps the 1 from the stub before, which shows that this one writes nothing there.
    noOperation(nullptr, &ctx, nullptr);
    EXPECT_EQ(ctx.gpr[2].u64[0], 1u);
    returnZeroStub(nullptr, &ctx, nullptr);
    EXPECT_EQ(ctx.gpr[2].u64[0], 0u);
}

TEST(KernelBindings, EveryBindingNamesAKernelCallSlot) {
    const HostServiceTable table = buildHostServiceTable({}, {}, kernelCallBindings());
    const auto slotOf = [](std::string_view name) {
        for (uint32_t slot = kFirstKernelCallSlot; slot < kHostServiceCount; ++slot)
            if (hostServiceName(slot) == name) return slot;
        // 0 stands for a name that was not found, which the loop at the end of the test relies on.
        return 0u;
    };
    EXPECT_EQ(slotOf("CreateThread"), 584u);
    EXPECT_EQ(table.service<RecompiledFunction>(584), &CreateThread);
    // The names with a leading i have slots of their own but share the body of the plain service.
    EXPECT_EQ(table.service<RecompiledFunction>(594), &ReferThreadStatus);  // iReferThreadStatus
    EXPECT_EQ(table.service<RecompiledFunction>(632), &ReleaseAlarm);       // iReleaseAlarm
    EXPECT_EQ(table.service<RecompiledFunction>(583), &returnOneStub);      // InitThread
    EXPECT_EQ(table.service<RecompiledFunction>(694), &noOperation);        // Deci2Call
    EXPECT_EQ(table.service<RecompiledFunction>(699), &RegisterExitHandler);
    // A binding whose name matches no slot would leave its function unreachable, so a misspelt
    // name fails here.
    for (const HostServiceBinding& binding : kernelCallBindings()) EXPECT_NE(slotOf(binding.name), 0u) << binding.name;
}

}  // namespace
