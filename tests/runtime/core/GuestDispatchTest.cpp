// Slot-0 dispatch results, the missing-target report with its budget, the lookup and the pc trace.

#include <cstring>
#include <memory>

#include <gmock/gmock.h>

#include "runtime/core/GuestDispatch.h"
#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/kernel/EeSchedulerTestSupport.h"

namespace {

using testing::HasSubstr;
using testing::Not;

constexpr uint32_t kCallee = 0x300000;
constexpr uint32_t kReturn = 0x200010;
constexpr uint32_t kElsewhere = 0x250000;

// Only calleeReturns counts here, which lets a test tell a callee that ran from one that was never
// entered.
int g_calls = 0;

void calleeReturns(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ++g_calls;
    ctx->pc = kReturn;
}
void calleeGoesElsewhere(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ctx->pc = kElsewhere;
}
// Leaves pc as the dispatcher set it, at the call's target. The dispatcher takes that as a plain
// return and moves pc to the return address itself.
void calleeLeavesPc(uint8_t*, R5900Context*, PS2Runtime*) {}
void calleeEndsThread(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ctx->pc = 0;
}
// Asks for service and charges a cycle, so the yield happens inside the callee. pc is at the
// return address afterwards, yet the call must give false so that the caller unwinds to the
// scheduler. A plain function pointer carries no state, so the scheduler is reached through the
// fixture's static pointer.
void calleeYields(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    inside(*SchedulerTest::active).serviceNeeded = true;
    EXPECT_TRUE(SchedulerTest::active->advanceCycles(1));
    ctx->pc = kReturn;
}

class GuestDispatchTest : public SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        // The trace is not part of the fixture and outlives a test, so entries from an earlier one
        // would show up in the expected texts.
        clearPcTrace();
        g_calls = 0;
        start();
        inside(*scheduler).serviceNeeded = false;
        ctx.reset();
    }
    // Built anew for each dispatch around the fixture's own scheduler, table, stop flag and report
    // counter, so a test can change those between calls. No patches are given. The 1 is what the
    // missing-target report prints as policy=1.
    GuestBranchContext env() { return {nullptr, *scheduler, *slots, &memory, stop, 1, reports}; }
    // Writes the callee into the target's slot before branching, so passing nullptr turns the
    // target into a missing one. The target must lie within the guest code range, because the slot
    // index is not checked here.
    bool call(RecompiledFunction callee, uint32_t target = kCallee) {
        slots->slots[(target - kGuestCodeStart) / 4] = callee;
        return dispatchGuestBranch(env(), memory.rdram, &ctx, target, 0x200008, kReturn, kBranchDirectCall, "jal");
    }

    std::unique_ptr<AddressSlotTable> slots = std::make_unique<AddressSlotTable>();
    std::atomic<bool> stop{false};
    std::atomic<int32_t> reports{0};
    R5900Context ctx{};
};

// A call gives true only if the caller can go straight on: pc is at the return address, or was
// left at the target and is moved there. A pc elsewhere, a yield and a pc of 0 all give false, and
// pc keeps the value the callee left for the scheduler to act on.
TEST_F(GuestDispatchTest, CallResultsFollowWhereTheCalleeLeftPc) {
    struct Case {
        const char* what;
        RecompiledFunction callee;
        bool result;
        uint32_t pc;
    };
    const Case cases[] = {
        {"returns to ra", &calleeReturns, true, kReturn},
        {"continues elsewhere", &calleeGoesElsewhere, false, kElsewhere},
        {"leaves pc at the target", &calleeLeavesPc, true, kReturn},
        {"yields inside", &calleeYields, false, kReturn},
        {"ends with pc 0", &calleeEndsThread, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The yielding case leaves the flag set, and the case after it would then yield at the
        // charge without entering its callee.
        inside(*scheduler).serviceNeeded = false;
        EXPECT_EQ(call(c.callee), c.result);
        EXPECT_EQ(ctx.pc, c.pc);
    }
    EXPECT_EQ(reports.load(), 0);
}

TEST_F(GuestDispatchTest, StopOrAYieldAtTheChargeMakesTheCallReturnFalse) {
    // The stop flag is looked at after the callee as well: the callee runs to its end, as the
    // count of 1 shows, but the caller is still told to unwind.
    stop = true;
    EXPECT_FALSE(call(&calleeReturns));
    EXPECT_EQ(g_calls, 1);
    stop = false;
    inside(*scheduler).serviceNeeded = true;  // the 8-cycle charge asks for a yield: the callee is not entered
    EXPECT_FALSE(call(&calleeReturns));
    EXPECT_EQ(g_calls, 1);
    // pc stays at the target, so the scheduler can enter the callee later as if the call had just
    // been made.
    EXPECT_EQ(ctx.pc, kCallee);
}

TEST_F(GuestDispatchTest, JumpsAndReturnsAlwaysGiveFalseWithPcAtTheTarget) {
    slots->slots[(kCallee - kGuestCodeStart) / 4] = &calleeReturns;
    for (uint32_t kind : {kBranchDirectJump, kBranchIndirectJump, kBranchReturn}) {
        EXPECT_FALSE(dispatchGuestBranch(env(), memory.rdram, &ctx, kCallee, 0x200008, kReturn, kind, "j"));
        EXPECT_EQ(ctx.pc, kCallee);
    }
    EXPECT_EQ(g_calls, 0);  // the scheduler runs the target, not the dispatcher
    EXPECT_EQ(reports.load(), 0);
}

TEST_F(GuestDispatchTest, TargetsAtAndPastTheTableEdges) {
    // 0x83FFFC is the table's last slot: (0x83FFFC - 0x140000) / 4 = 0x1BFFFF.
    EXPECT_TRUE(call(&calleeReturns, 0x83FFFC));
    // These are the first address past the table, the last word before it, and an address inside
    // the table that is not a multiple of 4. They go to the dispatcher directly, because call()
    // would index outside the table for the first two and round the third down to slot 0.
    for (uint32_t target : {0x840000u, 0x13FFFCu, 0x140002u}) {
        SCOPED_TRACE(target);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(
            dispatchGuestBranch(env(), memory.rdram, &ctx, target, 0x200008, kReturn, kBranchDirectCall, "jal"));
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[guest-branch:missing-target] kind=DirectCall"));
        EXPECT_EQ(ctx.pc, target);  // the call goes on as a jump into the missing address
    }
}

TEST_F(GuestDispatchTest, MissingTargetReportShowsRegistersAndMemoryWithinItsBudget) {
    // The report prints this old pc as pc=0x1234 and only then moves pc to the missing target, as
    // the check after it shows.
    ctx.pc = 0x1234;
    ctx.gpr[4].u64[0] = 0x1000;       // a0: a block whose first word points at a vtable
    ctx.gpr[16].u64[0] = 0x80100000;  // s0: segment bits are not masked, so unreadable
    ctx.gpr[31].u64[0] = 0x200010;
    const uint32_t a0Words[4] = {0x2000, 0xA, 0xB, 0xC};
    const uint32_t vtable[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(memory.rdram + 0x1000, a0Words, 16);
    std::memcpy(memory.rdram + 0x2000, vtable, 16);
    testing::internal::CaptureStderr();
    // Kind 3 is printed as IndirectCall, and a null operation name as <unknown>. a0 points at
    // 0x1000, whose first word 0x2000 is followed in turn to print the four vtable words. Memory
    // that cannot be read is printed as zeros with Readable=no, so the line keeps the same fields.
    reportMissingBranchTarget(env(), memory.rdram, ctx, 0x900000, 0x200008, 3, nullptr);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line,
              "[guest-branch:missing-target] kind=IndirectCall op=<unknown> source=0x200008 target=0x900000 pc=0x1234 "
              "ra=0x200010 sp=0x0 gp=0x0 a0=0x1000 a1=0x0 a2=0x0 a3=0x0 s0=0x80100000 s1=0x0 v0=0x0 v1=0x0 "
              "a0Readable=yes a0[0]=0x2000 a0[4]=0xa a0[8]=0xb a0[c]=0xc s0Readable=no s0[0]=0x0 s0[4]=0x0 "
              "s0[8]=0x0 s0[c]=0x0 recordReadable=no record[0]=0x0 record[4]=0x0 record[8]=0x0 record[c]=0x0 "
              "vtableReadable=yes vtbl[0]=0x11 vtbl[4]=0x22 vtbl[8]=0x33 vtbl[c]=0x44 codeRegion=no policy=1 "
              "trace=(empty)\n");
    EXPECT_EQ(ctx.pc, 0x900000u);

    // With a0 unreadable there is no vtable pointer to follow, and the report must still come out,
    // here also with a kind that has no name.
    ctx.gpr[4].u64[0] = 0x80100000;
    testing::internal::CaptureStderr();
    reportMissingBranchTarget(env(), memory.rdram, ctx, 0x900004, 0, 9, "x");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("kind=Unknown op=x source=0x0 target=0x900004"));

    reports = 16;  // the budget is spent: silent, but pc still moves
    testing::internal::CaptureStderr();
    reportMissingBranchTarget(env(), memory.rdram, ctx, 0x900008, 0, 0, "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ctx.pc, 0x900008u);
    // The counter goes on rising after the budget of 16 is spent, so it gives the number of misses
    // and not of printed lines.
    EXPECT_EQ(reports.load(), 17);
}

TEST_F(GuestDispatchTest, PcTraceKeepsTheLast64OldestFirst) {
    EXPECT_EQ(formatPcTrace(), "(empty)");
    for (uint32_t pc : {0x100u, 0x200u, 0x300u}) appendPcTrace(pc);
    EXPECT_EQ(formatPcTrace(), "0x100 -> 0x200 -> 0x300");
    clearPcTrace();
    // Of the 70 entries the first six are pushed out, since 70 - 64 = 6.
    for (uint32_t i = 1; i <= 70; ++i) appendPcTrace(i * 4);
    const std::string trace = formatPcTrace();
    // rfind with position 0 can only match at the very start, so this is a starts-with check.
    EXPECT_EQ(trace.rfind("0x1c -> 0x20 -> ", 0), 0u);  // 7 * 4 is the oldest kept
    EXPECT_THAT(trace, testing::EndsWith("-> 0x118"));  // 70 * 4
    EXPECT_THAT(trace, Not(HasSubstr("0x18 ")));
}

// Only calls that go ahead are traced: a jump, a call whose charge yields and a call to a missing target leave a
// full trace as it was, down to its oldest entry; the next call is appended last.
TEST_F(GuestDispatchTest, OnlyCallsThatGoAheadAreTraced) {
    // The trace is filled past its 64 entries on purpose: a wrongly added entry would then push
    // out the oldest one, 0x1c, and change the text at both ends.
    for (uint32_t i = 1; i <= 70; ++i) appendPcTrace(i * 4);
    const std::string full = formatPcTrace();
    slots->slots[(kCallee - kGuestCodeStart) / 4] = &calleeReturns;
    EXPECT_FALSE(dispatchGuestBranch(env(), memory.rdram, &ctx, kCallee, 0x200008, kReturn, kBranchDirectJump, "j"));
    inside(*scheduler).serviceNeeded = true;
    EXPECT_FALSE(call(&calleeReturns));
    // The flag is cleared so that the next call gets past the charge and fails for its missing
    // target, not for another yield.
    inside(*scheduler).serviceNeeded = false;
    testing::internal::CaptureStderr();
    // The null callee empties the slot. The report is captured only to keep it out of the test
    // output.
    EXPECT_FALSE(call(nullptr, 0x310000));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(formatPcTrace(), full);
    EXPECT_TRUE(call(&calleeReturns));
    const std::string after = formatPcTrace();
    // The one call that goes ahead pushes out 0x1c, so the trace now begins at 8 * 4 = 0x20 and
    // ends with the callee's address.
    EXPECT_THAT(after, testing::StartsWith("0x20 -> 0x24 -> "));
    EXPECT_THAT(after, testing::EndsWith("-> 0x118 -> 0x300000"));
}

// Unlike the dispatcher, the lookup traces a pc before knowing whether it has a function, so the
// missing 0x100 is itself the last entry of the printed trace. Registering a code region changes
// only the codeRegion field; it does not make the lookup succeed.
TEST_F(GuestDispatchTest, LookupTracesThePcAndReportsAMiss) {
    slots->slots[(kCallee - kGuestCodeStart) / 4] = &calleeReturns;
    EXPECT_EQ(lookupRecompiledFunction(*slots, &memory, kCallee), &calleeReturns);
    memory.registerCodeRegion(0x100, 0x200);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lookupRecompiledFunction(*slots, &memory, 0x100), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: No exact recompiled function for guest PC 0x100 tableBase=0x140000 tableEnd=0x840000 "
              "codeRegion=yes trace=0x300000 -> 0x100\n");
}

}  // namespace
