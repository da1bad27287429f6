// The runtime's GS and VIF1 start-up: the renderer layer in the front end's place, the VIF1 mode choice and its
// fallback for declined VU1 programs, the 'VIF1' event, and the threaded CPU backend of the run.
#include <gmock/gmock.h>

#include "runtime/core/PS2Runtime.h"
#include "tests/runtime/core/RecordingRendererLayer.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/runtime/core/ScopedEnv.h"
#include "tests/support/VuEncoder.h"

namespace {

using testing::HasSubstr;

constexpr uint32_t kVif1Chcr = 0x1000'9000, kDStat = 0x1000'E010;

// The logs are shared with the two layers because the runtime takes ownership of the layers, and
// the tests still need to see what they received. Both sets of switches are members, so they are
// in force before SetUp builds the runtime, and the caller's environment cannot change the
// results.
struct GsRunStartup : testing::Test {
    std::shared_ptr<WindowLayerLog> windowLog = std::make_shared<WindowLayerLog>();
    std::shared_ptr<RendererLayerLog> layerLog = std::make_shared<RendererLayerLog>();
    ScopedEnv env = clearedWindowSwitches();
    ScopedEnv switches{{"ORUN_VIF1_THREAD", nullptr},
                       {"ORUN_VU1_MQVU", nullptr},
                       {"ORUN_VIF1_STATS", nullptr},
                       {"ORUN_GS_ASYNC", nullptr}};
    std::unique_ptr<PS2Runtime> rt;

    void SetUp() override {
        rt = std::make_unique<PS2Runtime>(std::make_unique<RecordingWindowLayer>(windowLog),
                                          std::make_unique<RecordingRendererLayer>(layerLog));
        ASSERT_TRUE(rt->memory().initialize());
        ASSERT_TRUE(rt->syncCoreSubsystems());
    }
    // The worker works on the runtime's memory, so it is stopped here, before the fixture's
    // members, the runtime among them, are destroyed.
    void TearDown() override { stopVif1Worker(); }

    // A normal VIF1 transfer of one quadword of VIFcodes from RDRAM 0x8000.
    void startVif1(uint32_t code) {
        // The three zero words are VIF NOPs, so the given code is the only one with an effect.
        const uint32_t qword[4] = {code, 0, 0, 0};
        std::memcpy(rt->memory().rdram + 0x8000, qword, sizeof qword);
        // Address and quadword count go in first, because setting bit 0x100 of CHCR starts the
        // transfer with whatever they hold at that moment.
        rt->memory().write32(kVif1Chcr + 0x10, 0x8000);
        rt->memory().write32(kVif1Chcr + 0x20, 1);
        rt->memory().write32(kVif1Chcr, 0x100);
    }
};

TEST_F(GsRunStartup, TheFrontEndMirrorsPacketsIntoTheRuntimesRendererLayerWhileItIsOpen) {
    // The GIF tag asks for one loop of one register and marks the end of the packet. The low byte
    // of the data, 0x21, is red, which the register check at the end reads back.
    const uint64_t packet[4] = {0x1000'0000'0000'8001, 0xE, 0x21, 0x01};  // A+D: RGBAQ
    const auto send = [&] {
        // Queue index 2 reaches the renderer layer as path 3, since the layer's paths are numbered
        // from 1.
        rt->gifPacketQueue().push(2, reinterpret_cast<const uint8_t*>(packet), sizeof packet);
        rt->gifPacketQueue().flush();
    };
    send();
    EXPECT_TRUE(layerLog->gifPosts.empty());
    layerLog->open = true;
    send();
    ASSERT_EQ(layerLog->gifPosts.size(), 1u);
    EXPECT_EQ(layerLog->gifPosts[0].path, 3);
    EXPECT_EQ(layerLog->gifPosts[0].bytes.size(), sizeof packet);
    EXPECT_EQ(rt->gsFrontEnd().registers().r, 0x21);
}

// The thread switch is tested first: when it is unset or 0, the line names it even though the VU1
// switch is on. Only with threading asked for does a missing VU1 switch become the reason. The
// whole output is compared, so each choice prints exactly one line.
TEST_F(GsRunStartup, TheVif1ModeIsThreadedOnlyWhenBothSwitchesAskAndTheLineSaysWhy) {
    struct Case {
        const char* thread;
        const char* mqvu;
        bool threaded;
        const char* line;
    };
    const Case cases[] = {
        {nullptr, "1", false, "[vif1-thread] synchronous VIF1/VU1/GIF (ORUN_VIF1_THREAD disabled)\n"},
        {"0", "1", false, "[vif1-thread] synchronous VIF1/VU1/GIF (ORUN_VIF1_THREAD disabled)\n"},
        {"1", nullptr, false, "[vif1-thread] synchronous VIF1/VU1/GIF (no host VU1)\n"},
        {"10", "", true, "[vif1-thread] threaded VIF1/VU1/GIF\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ScopedEnv set{{"ORUN_VIF1_THREAD", c.thread}, {"ORUN_VU1_MQVU", c.mqvu}};
        testing::internal::CaptureStderr();
        // One runtime serves all the cases, so this also shows that the mode can be chosen again
        // after an earlier choice.
        rt->chooseVif1Mode();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(vif1WorkerMode(), c.threaded);
    }
}

TEST_F(GsRunStartup, ADeclinedVu1ProgramOnTheWorkerRunsOnTheRuntimesUnitAndTheRunGoesOn) {
    // At byte 0x80: count in VI1, store it, and end with a branch back to the start for the MSCNT.
    const vuasm::Pair program[] = {{vuasm::nop(), vuasm::iaddiu(1, 1, 1)},
                                   {vuasm::nop(), vuasm::isw(vuasm::kX, 1, 0, 0x20)},
                                   {vuasm::kNopUpper | vuasm::kEBit, vuasm::b(-3)},
                                   {}};
    // The index counts 8-byte instruction pairs, so byte 0x80 is pair 0x10, the address MSCAL is
    // given below. The branch is the third pair and its offset counts from the fourth: 3 - 3 = 0,
    // back to the first. The empty fourth pair is the delay slot.
    vuasm::writeProgram(rt->memory().vu1Micro, program, 0x80 / 8);
    // The program went straight into micro memory, so the change count is raised by hand to mark
    // the contents as new.
    ++rt->memory().vu1MicroChangeCount;
    ScopedEnv set{{"ORUN_VIF1_THREAD", "1"}, {"ORUN_VU1_MQVU", "1"}};
    testing::internal::CaptureStderr();
    rt->chooseVif1Mode();
    startVif1(0x1400'0010);  // MSCAL 0x10: the program at byte 0x80
    // Both transfers use the same quadword at 0x8000, so the first must be finished before
    // startVif1 overwrites it.
    vif1Barrier(Vif1BarrierKind::Sync);
    startVif1(0x1700'0000);  // MSCNT
    vif1Barrier(Vif1BarrierKind::Sync);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[vif1-thread] threaded VIF1/VU1/GIF\n"));
    EXPECT_THAT(err, HasSubstr("[vif1-thread] the VU1 recompiler declined a program"));
    EXPECT_EQ(err.find("declined"), err.rfind("declined"));  // reported once
    uint32_t runs;
    // The program stores to quadword 0x20 of VU1 data memory, which is byte 0x20 * 16 = 0x200.
    std::memcpy(&runs, rt->memory().vu1Data + 0x200, 4);
    EXPECT_EQ(runs, 2u);  // MSCAL's run and MSCNT's
    EXPECT_EQ(rt->vu1().registers().tpc, 0x80u);

    // The completions wait for the scheduler's 'VIF1' event, which delivers their DMAC interrupts.
    EXPECT_EQ(rt->memory().read32(kDStat) & 0x2, 0x2u);
    EXPECT_EQ(rt->memory().read32(kVif1Chcr) & 0x100, 0u);
    rt->retireVif1Completions();
    EXPECT_TRUE(rt->memory().takePendingDmaInterrupts().empty());
}

// Only the first character decides: "0x" keeps the backend already bound, while "x0", "1" and an
// unset switch each bind a new threaded one.
TEST_F(GsRunStartup, TheRunsBackendIsThreadedUnlessGsAsyncStartsWithZero) {
    GSRasterBackend* const bound = rt->gsFrontEnd().backend();
    {
        ScopedEnv set{{"ORUN_GS_ASYNC", "0x"}};
        rt->chooseCpuBackendMode();
        EXPECT_EQ(rt->gsFrontEnd().backend(), bound);
    }
    for (const char* value : {static_cast<const char*>(nullptr), "1", "x0"}) {
        SCOPED_TRACE(value ? value : "unset");
        ScopedEnv set{{"ORUN_GS_ASYNC", value}};
        // The new backend has to take over the current vblank count; 42 could not come from one
        // that starts at zero.
        rt->memory().gsPrivileged[PS2Memory::kGsVblankCount] = 42;
        GSRasterBackend* const before = rt->gsFrontEnd().backend();
        rt->chooseCpuBackendMode();
        auto* backend = dynamic_cast<GSCpuBackend*>(rt->gsFrontEnd().backend());
        ASSERT_NE(backend, nullptr);
        EXPECT_NE(rt->gsFrontEnd().backend(), before);
        EXPECT_TRUE(backend->IsThreaded());
        EXPECT_EQ(backend->DisplaySource(), rt->memory().gsPrivileged.data());
        EXPECT_EQ(backend->LastFrameCount(), 42u);
        EXPECT_EQ(backend->AttachedMemory(), rt->memory().gsLocalMemory);
    }
}

}  // namespace
