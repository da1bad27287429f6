// The recompiler's decode tables: which slots are unassigned, where the deeper levels lead, and what an
// unassigned word does to a block.

#include <gtest/gtest.h>

#include "tests/common/LogCapture.h"
#include "tests/vu/VuRecTestSupport.h"
#include "vu/VuRecOps.h"

using namespace vurec_test;
using namespace vuasm;

namespace {

// Taking the table as an array reference lets N come from its declared size, so the count always
// covers the whole table.
template <size_t N>
int unknownSlots(const VuOpTranslator (&table)[N]) {
    int n = 0;
    for (VuOpTranslator t : table) n += t == mVU_Unknown;
    return n;
}

// Counts the unassigned slots of each table, then walks every slot again for null pointers and
// stray no-ops. Assigning a new opcode changes its table's row and the total together.
TEST(VuRecOpTables, UnassignedSlotsHoldTheUnknownTranslator) {
    const VuRecOpTables& t = vuRecOpTables();
    // Keeps the expected count beside the one found, so a mismatch names its table.
    struct Row {
        const char* table;
        int unknown;
        int counted;
    };
    const Row rows[] = {
        {"upper", 12, unknownSlots(t.mVU_UpperTable)},
        {"upper 3C", 20, unknownSlots(t.mVU_UpperTable3C)},
        {"upper 3D", 20, unknownSlots(t.mVU_UpperTable3D)},
        {"upper 3E", 20, unknownSlots(t.mVU_UpperTable3E)},
        {"upper 3F", 21, unknownSlots(t.mVU_UpperTable3F)},
        {"lower", 99, unknownSlots(t.mVU_LowerTable)},
        {"lower 40", 55, unknownSlots(t.mVU_LowerTable40)},
        {"lower 40/3C", 20, unknownSlots(t.mVU_LowerTable40_3C)},
        {"lower 40/3D", 22, unknownSlots(t.mVU_LowerTable40_3D)},
        {"lower 40/3E", 24, unknownSlots(t.mVU_LowerTable40_3E)},
        {"lower 40/3F", 26, unknownSlots(t.mVU_LowerTable40_3F)},
    };
    int total = 0;
    for (const Row& row : rows) {
        EXPECT_EQ(row.counted, row.unknown) << row.table;
        total += row.counted;
    }
    // The five upper tables give 93 and the six lower ones 246.
    EXPECT_EQ(total, 339);
    // No slot is left empty or on the empty translator but NOP.
    int empty = 0;
    // The table arrives as a bare pointer, so its size is passed by hand below and must match the
    // declaration: a smaller number would leave slots unchecked, a larger one would read past the
    // end.
    const auto count = [&empty](const VuOpTranslator* table, size_t n) {
        for (size_t k = 0; k < n; ++k) {
            EXPECT_NE(table[k], nullptr);
            empty += table[k] == noOperation;
        }
    };
    // The sizes follow the index widths: six bits for the first upper level, seven for the first
    // lower one, six for the lower 40 table and five for the deepest tables.
    count(t.mVU_UpperTable, 64);
    count(t.mVU_UpperTable3C, 32);
    count(t.mVU_UpperTable3D, 32);
    count(t.mVU_UpperTable3E, 32);
    count(t.mVU_UpperTable3F, 32);
    count(t.mVU_LowerTable, 128);
    count(t.mVU_LowerTable40, 64);
    count(t.mVU_LowerTable40_3C, 32);
    count(t.mVU_LowerTable40_3D, 32);
    count(t.mVU_LowerTable40_3E, 32);
    count(t.mVU_LowerTable40_3F, 32);
    EXPECT_EQ(empty, 1);
    // The slot just below NOP guards against a shift by one. NOP is the word 0x2FF: its low six
    // bits are 0x3F and the next five are 0x0B.
    EXPECT_EQ(t.mVU_UpperTable3F[0x0A], mVU_Unknown);
    EXPECT_EQ(t.mVU_UpperTable3F[0x0B], noOperation);
}

// Walks the tables by hand from words made by the test assembler, so an entry in the wrong slot
// shows up without compiling or running any block.
TEST(VuRecOpTables, WordsReachTheirTranslatorsThroughEveryLevel) {
    const VuRecOpTables& t = vuRecOpTables();
    // The low six bits pick the first slot; from 0x3C on they pick one of four further tables,
    // indexed by bits 6 to 10.
    const auto upper = [&t](uint32_t word) {
        const uint32_t op = word & 63;
        const VuOpTranslator* second[] = {t.mVU_UpperTable3C, t.mVU_UpperTable3D, t.mVU_UpperTable3E,
                                          t.mVU_UpperTable3F};
        return op >= 0x3C ? second[op - 0x3C][(word >> 6) & 31] : t.mVU_UpperTable[op];
    };
    // The top seven bits pick the first slot, and only 0x40 leads deeper. For 0x8000077F the steps
    // are 0x40, then 0x3F, then 0x1D; 0x04000000 stops at slot 2 of the first table.
    const auto lower = [&t](uint32_t word) {
        const uint32_t op = word >> 25, second = word & 63;
        const VuOpTranslator* third[] = {t.mVU_LowerTable40_3C, t.mVU_LowerTable40_3D, t.mVU_LowerTable40_3E,
                                         t.mVU_LowerTable40_3F};
        if (op != 0x40) return t.mVU_LowerTable[op];
        return second >= 0x3C ? third[second - 0x3C][(word >> 6) & 31] : t.mVU_LowerTable40[second];
    };
    // Pairs the translator found by the walk with the one expected. They are compared by function
    // address, so the name is what makes a failure readable.
    struct Row {
        const char* name;
        VuOpTranslator found;
        VuOpTranslator expected;
    };
    const Row rows[] = {
        {"ADD", upper(add(kXyzw, 1, 2, 3)), mVU_ADD},
        {"MADDw", upper(maddBc(kFieldW, kXyzw, 1, 2, 3)), mVU_MADDw},
        {"MULq", upper(mulq(kXyzw, 1, 2)), mVU_MULq},
        {"MINIi", upper(minii(kXyzw, 1, 2)), mVU_MINIi},
        {"OPMSUB", upper(opmsub(1, 2, 3)), mVU_OPMSUB},
        {"OPMULA", upper(opmula(2, 3)), mVU_OPMULA},
        {"MSUBAi", upper(msubai(kXyzw, 2)), mVU_MSUBAi},
        {"MULAq", upper(mulaq(kXyzw, 2)), mVU_MULAq},
        {"ABS", upper(abs(kXyzw, 1, 2)), mVU_ABS},
        {"CLIP", upper(clip(1, 2)), mVU_CLIP},
        {"FTOI12", upper(ftoi(12, kXyzw, 1, 2)), mVU_FTOI12},
        {"ITOF15", upper(itof(15, kXyzw, 1, 2)), mVU_ITOF15},
        {"NOP", upper(nop()), noOperation},
        {"LQ", lower(lq(kXyzw, 1, 2, 3)), mVU_LQ},
        {"ISUBIU", lower(isubiu(1, 2, 3)), mVU_ISUBIU},
        {"FMOR", lower(fmor(1, 2)), mVU_FMOR},
        {"FCGET", lower(fcget(1)), mVU_FCGET},
        {"JALR", lower(jalr(1, 2)), mVU_JALR},
        {"IBGEZ", lower(ibgez(1, 2)), mVU_IBGEZ},
        {"IADDI", lower(iaddi(1, 2, 3)), mVU_IADDI},
        {"IOR", lower(ior(1, 2, 3)), mVU_IOR},
        {"MOVE (the lower no-op)", lower(lowerNop()), mVU_MOVE},
        {"SQD", lower(sqd(kXyzw, 1, 2)), mVU_SQD},
        {"WAITQ", lower(waitq()), mVU_WAITQ},
        {"WAITP", lower(waitp()), mVU_WAITP},
        {"MFP", lower(mfp(kXyzw, 1)), mVU_MFP},
        {"XTOP", lower(xtop(1)), mVU_XTOP},
        {"XITOP", lower(xitop(1)), mVU_XITOP},
        {"XGKICK", lower(xgkick(1)), mVU_XGKICK},
        {"EATANxz", lower(eatanxz(1)), mVU_EATANxz},
        {"ESUM", lower(esum(1)), mVU_ESUM},
        {"EEXP", lower(eexp(1, kFieldX)), mVU_EEXP},
        {"RXOR", lower(rxor(1, kFieldX)), mVU_RXOR},
        {"lower 40/3F/1D", lower(0x8000'077F), mVU_Unknown},
        {"lower 40/3F/1F", lower(0x8000'07FF), mVU_Unknown},
        {"lower 0x02", lower(0x0400'0000), mVU_Unknown},
    };
    for (const Row& row : rows) EXPECT_EQ(row.found, row.expected) << row.name;
}

using VuRecUnknownWords = VuRecTest;

TEST_F(VuRecUnknownWords, AnUnknownUpperWordEndsTheBlockAndIsReportedWithItsAddress) {
    testing_support::LogCapture log;
    // The unassigned upper word 0x30 sits in the third pair. A pair takes eight bytes, so the
    // address in the message is 2 * 8 = 0x10.
    load({{}, {}, {0x0000'0030, lowerNop()}, {nop() | kEBit, lowerNop()}, {}});
    startAt(0);
    EXPECT_FALSE(busy());
    EXPECT_TRUE(log.Contains("microVU1: Unknown Micro VU opcode called (30) [0010]"));
    EXPECT_TRUE(log.Contains("microVU Warning: Block contains an illegal opcode..."));
}

TEST_F(VuRecUnknownWords, AnUnknownLowerWordIsReportedAndTheBlockGoesOn) {
    testing_support::LogCapture log;
    regs1().vf[1] = {{1.0f, 2.0f, 3.0f, 4.0f}};
    // The unassigned word is in the very first pair, so address 0 is reported. The addition after
    // it must still be compiled and run.
    load({{nop(), 0x0400'0000}, {add(kXyzw, 2, 1, 1), lowerNop()}, {nop() | kEBit, lowerNop()}, {}});
    startAt(0);
    EXPECT_FALSE(busy());
    EXPECT_TRUE(log.Contains("microVU1: Unknown Micro VU opcode called (4000000) [0000]"));
    EXPECT_FALSE(log.Contains("microVU Warning: Block contains an illegal opcode..."));
    // The w lane doubles 4.0, which shows that the pair after the unknown word took effect.
    EXPECT_EQ(regs1().vf[2].f[3], 8.0f);
}

TEST_F(VuRecUnknownWords, TheLowerNoOpAsAnUpperWordAndIBitImmediatesAreNeverReported) {
    testing_support::LogCapture log;
    // The I bit's lower word 0x04000000 would be an unknown lower word if it were decoded.
    load({{0x8000'033C, lowerNop()}, {nop() | kIBit, 0x0400'0000}, {nop() | kEBit, lowerNop()}, {}});
    startAt(0);
    EXPECT_FALSE(busy());
    // Looks at each captured line on its own so that a failure prints the offending one.
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("Unknown"), std::string::npos) << line;
    EXPECT_FALSE(log.Contains("microVU Warning: Block contains an illegal opcode..."));
    EXPECT_EQ(regs1().vi[kViI].u[0], 0x0400'0000u);
}

}  // namespace
