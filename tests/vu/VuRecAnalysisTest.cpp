// The analysis routines: the flag pass past a block's end, the VI-delay analysis of conditional branches and
// the pair whose lower op goes first.

#include <gtest/gtest.h>

#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/vu/VuRecFakeTranslators.h"

using namespace vurec_test;
using namespace vuasm;

namespace {

const Pair kEnd = {nop() | kEBit, lowerNop()};
constexpr uint32_t kWriterWord = 0x0000'0031;  // upper opcodes that stand for a flag writer here
constexpr uint32_t kCountedWord = 0x0000'0032;

int g_flagPasses = 0;
void countedFlagPass(VuProgramCache&, int pass) {
    if (pass == kVuPassFlags) ++g_flagPasses;
}

class VuRecFlagScanTest : public VuRecFakeTest {
protected:
    void SetUp() override {
        VuRecFakeTest::SetUp();
        g_flagPasses = 0;
        tables().upper(kWriterWord, vurec_fake::flagWriter);
        tables().upper(kCountedWord, countedFlagPass);
        tables().lower(fmand(0, 0), vurec_fake::flagReader<2>);
        tables().lower(b(0), vurec_fake::branch<kVuBranchB>);
        tables().lower(jr(0), vurec_fake::jr);
        vu1().compile.state = {};
        vu1().compile.pendingBranch = 0;
        recVuSetPcWord(vu1(), 2);
    }
    // The flags a scan from pair `pair` finds; the compile position and the pending branch come back.
    uint8_t scan(uint32_t pair) {
        vu1().compile.state.exactFlags = 0;
        vu1().compile.pendingBranch = 5;
        recVuScanFlagReadersAt(vu1(), pair * 8);
        EXPECT_EQ(vu1().compile.pcWord, 2u);
        EXPECT_EQ(vu1().code, recVuMicroWord(vu1(), 2));
        EXPECT_EQ(vu1().compile.pendingBranch, 5u);
        return vu1().compile.state.exactFlags;
    }
};

TEST_F(VuRecFlagScanTest, ScanThatReachesAVisitedStartReturnsAtOnce) {
    load({{kCountedWord, lowerNop()}, kEnd, {}}, 10);
    std::vector<uint32_t> visited = {80};
    recVuScanFlagReaders(vu1(), 80, 0, 0, visited);
    EXPECT_EQ(g_flagPasses, 0);
    EXPECT_EQ(visited.size(), 1u);
    // A loop in the program's control flow ends at its own start.
    load({{kCountedWord, b(-1)}, {kCountedWord, lowerNop()}}, 20);  // pair 20 branches to itself
    EXPECT_EQ(scan(20), 0);
    EXPECT_EQ(g_flagPasses, 2);  // the branch pair and its delay slot, once
}

TEST_F(VuRecFlagScanTest, RegisterJumpWithinFourPairsOfAFlagWriteMarksAllFlags) {
    struct Case {
        const char* why;
        uint32_t jumpPair;  // after the writer at pair 40
        uint8_t exact;
    };
    const Case cases[] = {{"jump right after the write", 41, 7}, {"jump a pair later", 42, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<Pair> program(8, Pair{});
        program[0].upper = kWriterWord;
        program[c.jumpPair - 40].lower = jr(1);
        program[7] = kEnd;
        load(program, 40);
        EXPECT_EQ(scan(40), c.exact);
    }
}

// The next program reads the flags a program ends with: an E bit's delay slot or a T bit within the scan's four
// pairs from the first flag write makes every flag exact. A reader past them is not looked at.
TEST_F(VuRecFlagScanTest, AnEndOrTBitWithinFourPairsOfAFlagWriteMarksAllFlags) {
    const Pair writer = {kWriterWord, lowerNop()};
    struct Case {
        const char* why;
        std::vector<Pair> program;
        uint8_t exact;
    };
    const Case cases[] = {
        {"E bit without a flag write", {kEnd, {}, {nop(), fmand(0, 0)}, kEnd, {}}, 7},
        {"T bit without a flag write", {{nop() | kTBit, lowerNop()}, {nop(), fmand(0, 0)}, kEnd, {}}, 7},
        {"delay slot two pairs past the write", {writer, kEnd, {}, {nop(), fmand(0, 0)}, kEnd, {}}, 7},
        {"delay slot three pairs past the write", {writer, {}, kEnd, {}, {nop(), fmand(0, 0)}, kEnd, {}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<Pair> cleared(8, Pair{});
        load(cleared, 60);
        load(c.program, 60);
        EXPECT_EQ(scan(60), c.exact);
    }
}

// ---------------------------------------------------------------------------------------------------------
// VI delay of conditional branches

TEST_F(VuRecFakeTest, BranchOnAViJustWrittenKeepsTheWritersOldValue) {
    tables().lower(iaddiu(0, 0, 0), vurec_fake::setVi);
    tables().lower(ibeq(0, 0, 0), vurec_fake::compareBranch<kVuBranchIbeq, kCondEqual>);
    struct Case {
        const char* why;
        uint32_t branch;
        bool analysed;
    };
    // IBEQ in pair 3 to pair 6; pair 2 writes VI1.
    const Case cases[] = {{"VI1 written by the pair before", ibeq(2, 1, 2), true},
                          {"IBxx on VI0", ibeq(0, 0, 2), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        testing_support::LogCapture log;
        unit1().ResetUnit();
        load({{}, {}, {nop(), iaddiu(1, 0, 5)}, {nop(), c.branch}, {}, kEnd, {}, kEnd, {}});
        startAt(0);
        EXPECT_FALSE(busy());
        EXPECT_EQ(analysed(2).saveVi, c.analysed);
        EXPECT_EQ(analysed(3).readIsBackup, c.analysed);
        EXPECT_EQ(log.Contains("microVU1: Branch VI-Delay (1) [0018][000]"), c.analysed);
        for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("small block"), std::string::npos) << line;
    }
}

TEST_F(VuRecFakeTest, BranchViWrittenAtTheBlocksStartIsASmallBlock) {
    tables().lower(iaddiu(0, 0, 0), vurec_fake::setVi);
    tables().lower(ibeq(0, 0, 0), vurec_fake::compareBranch<kVuBranchIbeq, kCondEqual>);
    testing_support::LogCapture log;
    load({{nop(), iaddiu(1, 0, 5)}, {nop(), ibeq(2, 1, 2)}, {}, kEnd, {}, kEnd, {}});
    startAt(0);
    EXPECT_TRUE(analysed(0).saveVi);
    EXPECT_TRUE(log.Contains("microVU1: Branch VI-Delay with small block (1) [3ff8]"));
    EXPECT_TRUE(log.Contains("microVU1: Branch VI-Delay (1) [0008][000]"));
}

// ---------------------------------------------------------------------------------------------------------
// Lower op first

TEST_F(VuRecFakeTest, LowerOpReadingTheUpperResultGoesFirstAndKeepsItsOwnResultApart) {
    testing_support::LogCapture log;
    tables().upper(add(0, 0, 0, 0), vurec_fake::add);
    tables().lower(move(0, 0, 0), vurec_fake::move);
    struct Case {
        const char* why;
        uint32_t lower;
        bool saves;
    };
    // ADD VF3 = VF1 + VF2 beside a MOVE that reads VF3: the MOVE sees VF3 as it was.
    const Case cases[] = {{"MOVE VF7, VF3", move(kXyzw, 7, 3), false}, {"MOVE VF1, VF3", move(kXyzw, 1, 3), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        log.Clear();
        unit1().ResetUnit();
        regs1().vf[1] = {{1.0f, 2.0f, 3.0f, 4.0f}};
        regs1().vf[2] = {{10.0f, 20.0f, 30.0f, 40.0f}};
        regs1().vf[3] = {{-1.0f, -2.0f, -3.0f, -4.0f}};
        regs1().vf[7] = {};
        load({{add(kXyzw, 3, 1, 2), c.lower}, kEnd, {}});
        startAt(0);
        EXPECT_TRUE(analysed(0).lowerFirst);
        EXPECT_EQ(analysed(0).saveLowerVf, c.saves);
        EXPECT_EQ(regs1().vf[3].f[0], 11.0f);  // the ADD read VF1 as it was
        EXPECT_EQ(regs1().vf[3].f[3], 44.0f);
        const VuQuad& moved = regs1().vf[c.saves ? 1 : 7];
        EXPECT_EQ(moved.f[0], -1.0f);
        EXPECT_EQ(moved.f[3], -4.0f);
        EXPECT_EQ(log.Contains("microVU1: Backing Up VF Reg [0000]"), c.saves);
    }
}

}  // namespace
