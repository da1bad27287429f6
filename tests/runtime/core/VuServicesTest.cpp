// The runtime's VU services: the VU0 micro call of core slots 7 and 8 on the runtime's VU0 unit, and the VU1
// hooks VIF1's MSCAL and MSCNT reach, on the runtime's VU1 unit when the recompiler bridge is off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/PS2Runtime.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/runtime/core/ScopedEnv.h"
#include "tests/support/VuEncoder.h"

namespace {

using namespace vuasm;

struct VuServices : testing::Test {
    std::shared_ptr<WindowLayerLog> log = std::make_shared<WindowLayerLog>();
    ScopedEnv env = clearedWindowSwitches();
    ScopedEnv bridge{{"ORUN_VU1_MQVU", nullptr}, {"ZOR7_TRACE_VU", nullptr}};
    std::unique_ptr<PS2Runtime> rt;
    R5900Context ctx{};

    void SetUp() override {
        rt = std::make_unique<PS2Runtime>(std::make_unique<RecordingWindowLayer>(log, true));
        ASSERT_TRUE(rt->memory().initialize());
        ASSERT_TRUE(rt->syncCoreSubsystems());
        ctx.reset();
    }
    void vu0Program(std::initializer_list<Pair> program, uint32_t firstPair = 0) {
        writeProgram(rt->memory().vu0Micro, std::span(program.begin(), program.size()), firstPair);
        ++rt->memory().vu0MicroChangeCount;
    }
    void vu1Program(std::initializer_list<Pair> program, uint32_t firstPair = 0) {
        writeProgram(rt->memory().vu1Micro, std::span(program.begin(), program.size()), firstPair);
        ++rt->memory().vu1MicroChangeCount;
    }
};

constexpr Pair kEnd = {kNopUpper | kEBit, kNopLower};

TEST_F(VuServices, Vu0CallsRunUpToTheLastPairOfMicroMemory) {
    vu0Program({{nop(), iaddiu(2, 0, 9)}, kEnd, {}});
    vu0Program({{nop() | kEBit, iaddiu(1, 0, 7)}}, 511);  // its delay slot wraps to pair 0
    for (const uint32_t address : {4088u, 4089u}) {
        SCOPED_TRACE(address);
        ctx.vi[1] = ctx.vi[2] = 0;
        rt->vu0CallMicro(rt->memory().rdram, &ctx, address);
        EXPECT_EQ(ctx.vi[1], 7);
        EXPECT_EQ(ctx.vi[2], 9);
        EXPECT_EQ(ctx.vu0Pc, 8u);
        EXPECT_EQ(ctx.tpc, 8u);
    }

    ctx.vi[1] = 0;
    ctx.q = 3.0f;
    ctx.statusFlag = 0x41;
    rt->vu0CallMicro(rt->memory().rdram, &ctx, 4096);  // past micro memory: the fallback
    EXPECT_EQ(ctx.vi[1], 0);
    EXPECT_EQ(ctx.q, 1.0f);
    EXPECT_EQ(ctx.statusFlag, 0);
    EXPECT_THAT(ctx.r, testing::Each(0x3F80'0000u));
}

TEST_F(VuServices, Vu0CallsCopyTheVu0RegistersInAndOut) {
    vu0Program({{nop(), rinit(3, kFieldX)},
                {clip(1, 2), rnext(kX, 4)},
                {mul(kX, 5, 1, 1), div(1, kFieldX, 2, kFieldW)},
                {nop() | kDBit, iaddiu(6, 6, 1)},
                kEnd,
                {}});
    const float fs[4] = {2.0f, -3.0f, 0.5f, 0}, ft[4] = {0, 0, 0, 1.0f}, junk[4] = {9, 9, 9, 9};
    std::memcpy(ctx.vf[1], fs, 16);
    std::memcpy(ctx.vf[2], ft, 16);
    std::memcpy(ctx.vf[0], junk, 16);
    std::memcpy(&ctx.vf[3][0], "\x78\x56\x34\x12", 4);
    ctx.vi[0] = 5;
    ctx.vi[6] = 0xFFFF;  // -1: the unit sees it sign-extended
    ctx.fbrst = 1u << 2;  // VU0 D-bit break
    ctx.vpuStat = 0xFFFF'FFF9;
    ctx.vpuStatCleared = 0x77;
    ctx.clipFlagCopy = 0x1234;
    rt->vu0CallMicro(rt->memory().rdram, &ctx, 0);

    EXPECT_EQ(ctx.vi[6], 0);  // the D-bit pair ran, and the program stopped there
    EXPECT_EQ(ctx.vpuStat, 0x0000'FF02u);
    EXPECT_EQ(ctx.vpuStatCleared, 0u);
    EXPECT_THAT(ctx.vf[0], testing::ElementsAre(0.0f, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(ctx.vi[0], 0);
    EXPECT_EQ(ctx.clipFlag, 0x09u);
    EXPECT_EQ(ctx.clipFlagCopy, ctx.clipFlag);
    const uint32_t r = ((0x0034'5678u << 1) & 0x7F'FFFF) | 1u | 0x3F80'0000u;  // RINIT, then RNEXT
    EXPECT_THAT(ctx.r, testing::Each(r));
    EXPECT_EQ(ctx.vf[5][0], 4.0f);
    EXPECT_EQ(ctx.q, 2.0f);
    EXPECT_EQ(ctx.vu0Pc, 4u * 8);

    ctx.fbrst = 1u << 3;  // now the T-bit break: the D bit no longer stops
    vu0Program({{nop() | kTBit, iaddiu(7, 0, 1)}, {nop(), iaddiu(7, 0, 2)}}, 4);
    rt->vu0CallMicro(rt->memory().rdram, &ctx, 3 * 8);
    EXPECT_EQ(ctx.vi[7], 1);
    EXPECT_EQ(ctx.vpuStat, 0x0000'FF04u);
}

TEST_F(VuServices, Vu1HooksRunOnTheVu1UnitAndRewriteOnlyItsStopBits) {
    vu1Program({{nop() | kDBit, iaddiu(1, 0, 5)}, {nop(), isw(kX, 1, 0, 0x20)}, kEnd, {}}, 0x120 / 8);
    R5900Context& main = rt->mainContext();
    main.fbrst = 1u << 10;  // VU1 D-bit break
    main.vpuStat = 0xFFFF'FFFF;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rt->memory().vu1MscalHook(0x120, 0x10, 0x20);
    EXPECT_EQ(main.vpuStat, 0xFFFF'FBFFu);  // stopped by D; T clear; the rest kept
    EXPECT_EQ(rt->vu1().registers().top, 0x10u);
    EXPECT_EQ(rt->vu1().registers().tpc, 0x128u);

    rt->memory().vu1MscntHook(0x30, 0x40);  // on from where it stopped
    EXPECT_EQ(main.vpuStat, 0xFFFF'F9FFu);
    EXPECT_EQ(rt->vu1().registers().itop, 0x40u);
    uint32_t stored;
    std::memcpy(&stored, rt->memory().vu1Data + 0x200, 4);
    EXPECT_EQ(stored, 5u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the bridge is off and says nothing
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
