// Recompiled instructions in the places where they act apart from a plain run: the Q and P instance lanes of
// xmm15, immediates read from micro memory, VU0's window onto VU1's registers, the delayed kick's address,
// branches in branch delay slots and the status-flag notes of a compile.

#include <gtest/gtest.h>

#include <cstring>

#include "tests/common/LogCapture.h"
#include "tests/vu/VuRecDiffSupport.h"
#include "tests/vu/VuRecTestSupport.h"

using namespace vurec_test;
using namespace vuasm;

namespace {

alignas(16) VuQuad g_xmm15In;
alignas(16) VuQuad g_xmm15Out;

std::vector<Pair> ended(std::vector<Pair> program) {
    program.push_back({nop() | kEBit, lowerNop()});
    program.push_back({});
    return program;
}

class VuRecUnusualPlaces : public VuRecTest {
protected:
    // Emits one lower word's code with the pair's Q and P instances chosen, between a load and a store of
    // xmm15, and runs it on VU1's registers.
    void runLower(uint32_t word, int qWrite, int pWrite) {
        JitHarness harness;
        VuProgramCache& vu = vu1();
        harness.run([&vu, word, qWrite, pWrite] {
            vu.allocator->resetAllocator(false);
            emitSimdLoad(SimdMoveOp::Movaps, xmm15, recVuAt(&g_xmm15In));
            vu.code = word;
            vu.compile.pcWord = 0;
            VuInstructionInfo& pair = recVuCurrentPair(vu);
            pair = VuInstructionInfo{};
            pair.qWrite = qWrite;
            pair.pWrite = pWrite;
            recVuRunLowerOp(vu, kVuPassCode);
            vu.allocator->flushRegisters(true);
            emitSimdStore(SimdMoveOp::Movaps, recVuAt(&g_xmm15Out), xmm15);
        });
    }
};

TEST_F(VuRecUnusualPlaces, DivisionAndEfuResultsGoIntoTheirInstanceLanesOnly) {
    regs1().vf[1] = {{6.0f, 3.0f, 4.0f, 16.0f}};
    const VuQuad before{{-1.0f, -2.0f, -3.0f, -4.0f}};
    struct Row {
        const char* name;
        uint32_t word;
        int qWrite, pWrite;
        int lane;  // the lane written
        float value;
    };
    const Row rows[] = {
        {"DIV into Q instance 0", div(1, kFieldX, 1, kFieldY), 0, 0, 0, 2.0f},
        {"DIV into Q instance 1", div(1, kFieldX, 1, kFieldY), 1, 0, 1, 2.0f},
        {"ESQRT into P instance 0", esqrt(1, kFieldW), 0, 0, 2, 4.0f},
        {"ESQRT into P instance 1", esqrt(1, kFieldW), 0, 1, 3, 4.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_xmm15In = before;
        runLower(row.word, row.qWrite, row.pWrite);
        for (int lane = 0; lane < 4; ++lane)
            EXPECT_EQ(g_xmm15Out.f[lane], lane == row.lane ? row.value : before.f[lane]) << "lane " << lane;
    }
}

TEST_F(VuRecUnusualPlaces, ImmediatesFromMicroMemoryFollowAChangedWordWithoutARecompile) {
    for (bool fromMemory : {false, true}) {
        SCOPED_TRACE(fromMemory ? "from memory" : "compiled in");
        mqvuShutdown();
        MqvuConfig config = recompilerConfig();
        config.iBitFromMemory = fromMemory;
        init(config);
        load(ended({{nop(), iaddi(1, 0, -1)}}));
        startAt(0);
        EXPECT_EQ(regs1().vi[1].u[0] & 0xFFFF, 0xFFFFu);
        // The word changes behind the recompiler's back: no invalidation reaches it.
        const uint32_t changed = iaddi(1, 0, 5);
        std::memcpy(mqvuVu1MicroMem(), &changed, 4);
        startAt(0);
        EXPECT_EQ(regs1().vi[1].u[0] & 0xFFFF, fromMemory ? 5u : 0xFFFFu);
    }
}

// Runs a VU0 program from pair 0 on VU0's recompiler.
void runVu0(const std::vector<Pair>& program) {
    VuUnitState& vu0 = mqvuVu0State();
    writeProgram(vu0.microMem, ended(program));
    vu0.vi[kViVpuStat].u[0] |= 1;
    vu0.vi[kViTpc].u[0] = 0;
    mqvuUnitSettings().currentVu0Unit->RunCycles(1000);
    EXPECT_FALSE(vu0.vi[kViVpuStat].u[0] & 1);
}

TEST_F(VuRecUnusualPlaces, Vu0ReachesVu1sRegistersAboveItsDataMemory) {
    regs1().vf[2] = {{1.5f, 2.5f, 3.5f, 4.5f}};
    runVu0({{nop(), iaddiu(1, 0, 0x402)}, {nop(), lq(kXyzw, 5, 1, 0)}});
    EXPECT_EQ(mqvuVu0State().vf[5].f[0], 1.5f);
    EXPECT_EQ(mqvuVu0State().vf[5].f[3], 4.5f);
}

TEST_F(VuRecUnusualPlaces, Vu0MasksJumpsToItsMicroMemoryAndHasNoEfuOrItop) {
    VuUnitState& vu0 = mqvuVu0State();
    // JR through 0x0801: byte 0x4008 masked with 0x0FF8 is pair 1, run as the delay slot and as the target.
    vu0.vi[2].u[0] = 0x0801;
    mqvuSetTops(0x155, 0x155);
    vu0.vi[9].u[0] = 0x1234;
    vu0.vf[1] = {{4.0f, 0, 0, 0}};
    vu0.vi[kViP].f[0] = 7.0f;
    runVu0({{nop(), jr(2)}, {nop(), iaddi(1, 1, 1)}, {nop(), xitop(9)}, {nop(), esqrt(1, kFieldX)}, {nop(), waitp()}});
    EXPECT_EQ(vu0.vi[1].u[0] & 0xFFFF, 2u);
    EXPECT_EQ(vu0.vi[9].u[0] & 0xFFFF, 0u);
    EXPECT_EQ(vu0.vi[kViP].f[0], 7.0f);  // P untouched by the ESQRT
}

TEST_F(VuRecUnusualPlaces, AnUntimedKickKeepsItsAddressUntilItIsPerformed) {
    const uint64_t tag[2] = {uint64_t{1} << 15, 0};  // EOP, no data
    std::memcpy(regs1().dataMem + 0x123 * 16, tag, 16);
    load(ended({{nop(), iaddiu(1, 0, 0x123)}, {nop(), xgkick(1)}}));
    startAt(0);
    EXPECT_FALSE(busy());
    EXPECT_EQ(vu1().kickAddress, 0x123u);
}

TEST_F(VuRecUnusualPlaces, StatusChecksAreNotedOncePerCompile) {
    testing_support::LogCapture log;
    load(ended({{nop(), fsand(1, 0x410)}, {nop(), fsand(2, 0x104)}}));
    const auto count = [&log](const std::string& line) {
        int n = 0;
        for (const std::string& l : log.Lines()) n += l == line;
        return n;
    };
    startAt(0);
    EXPECT_EQ(count("mVU_FSAND: Checking I/D/IS/DS Flags"), 1);
    EXPECT_EQ(count("mVU_FSAND: Checking U/O/US/OS Flags"), 1);
    startAt(0);  // the compiled program again
    EXPECT_EQ(count("mVU_FSAND: Checking I/D/IS/DS Flags"), 1);
}

// Branches in the delay slots of branches run as the interpreter runs them; the recompiler notes each.
using VuRecBranchInDelaySlot = vurec_diff::VuRecDiffTest;

TEST_F(VuRecBranchInDelaySlot, BranchesInDelaySlotsMatchTheInterpreter) {
    struct Row {
        const char* name;
        std::vector<Pair> program;
        const char* note;
    };
    // Each target adds its own amount into VI2, so the path taken shows in VI2.
    const auto target = [](int amount) { return Pair{nop(), iaddi(2, 2, amount)}; };
    const Row rows[] = {
        {"B in IBNE's delay slot",
         ended({{nop(), ibne(1, 0, 3)},
                {nop(), b(5)},
                target(1),
                target(2),
                target(3),  // 4: IBNE's target
                {nop() | kEBit, lowerNop()},
                {},
                target(4),  // 7: B's target
                {nop() | kEBit, lowerNop()},
                {}}),
         "microVU1: B in IBNE delay slot! [0008]  - If game broken report to Moltra Team"},
        {"JR in B's delay slot",
         ended({{nop(), b(3)},
                {nop(), jr(3)},
                target(1),
                target(2),
                target(3),  // 4: B's target
                {nop() | kEBit, lowerNop()},
                {},
                target(4),  // 7: JR's target
                {nop() | kEBit, lowerNop()},
                {}}),
         "microVU1: JR in B delay slot! [0008]  - If game broken report to Moltra Team"},
        {"BAL in B's delay slot",
         ended({{nop(), b(3)},
                {nop(), bal(5, 5)},
                target(1),
                target(2),
                target(3),  // 4: B's target
                {nop() | kEBit, lowerNop()},
                {},
                target(4),  // 7: BAL's target
                {nop() | kEBit, lowerNop()},
                {}}),
         "microVU1: BAL in B delay slot! [0008]  - If game broken report to Moltra Team"},
    };
    for (const Row& row : rows) {
        testing_support::LogCapture log;
        compare(
            row.name,
            [](VuUnitState& s) {
                s.vi[1].u[0] = 1;
                s.vi[3].u[0] = 7;
            },
            row.program);
        EXPECT_TRUE(log.Contains(row.note)) << row.name;
    }
}

}  // namespace
