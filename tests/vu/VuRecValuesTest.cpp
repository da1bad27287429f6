// Single instructions run as recompiled VU1 programs, with the values they must leave: saturations, flag
// words, branch targets and links, address wraps, and the results in which the recompiled code differs from
// the interpreter on purpose.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "tests/common/LogCapture.h"
#include "tests/vu/VuRecTestSupport.h"

using namespace vurec_test;
using namespace vuasm;

namespace {

// Tests hand tables of rows to one fixture, which resets VU1 for each row, applies the row's
// setup, loads its program and runs it until the E bit ends it. Expected values are closures that
// read the register block or data memory after the run. They compare raw bits, so +0 and -0 count
// as different. Rows share VU1's registers and memories, so the reset at the start of a row keeps
// earlier results out. Programs wait for Q and P, or put NOP pairs between a flag's writer and its
// reader, because an early read would see the old value.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Shifted left by 21 it covers the y and z bits of an upper word's dest field, so clearing it
// leaves an xyz instruction with x alone.
constexpr uint32_t kYz = kY | kZ;

// The read runs only after the program has ended, so an Expect can be built before the state it
// describes exists.
struct Expect {
    const char* what;
    std::function<uint32_t(const VuUnitState&)> read;
    uint32_t value;
};
// Lanes 0 to 3 are x to w. The value is the lane's bit pattern, which also suits integer results
// such as FTOI's.
Expect vfLane(int reg, int lane, uint32_t value) {
    return {"VF", [=](const VuUnitState& s) { return s.vf[reg].u[lane]; }, value};
}
Expect vfLanef(int reg, int lane, float value) {
    return vfLane(reg, lane, std::bit_cast<uint32_t>(value));
}
// VI00 to VI15 are 16 bits wide, so what lies in the upper half of their word is masked off.
// Control registers, from 16 up, are compared in full: R must show its 0x3F8 top bits and the clip
// flag all 24 of its bits.
Expect viReg(int reg, uint32_t value) {
    return {"VI", [=](const VuUnitState& s) { return s.vi[reg].u[0] & (reg < 16 ? 0xFFFF : ~0u); }, value};
}
Expect accLanef(int lane, float value) {
    return {"ACC", [=](const VuUnitState& s) { return s.acc.u[lane]; }, std::bit_cast<uint32_t>(value)};
}
// The offset counts bytes, not quadwords: quadword 0x3FF starts at 0x3FF0. It must be a multiple
// of 4 inside VU1's data memory, as nothing here wraps it.
Expect dataWord(uint32_t offset, uint32_t value) {
    return {"data", [=](const VuUnitState& s) { return *reinterpret_cast<const uint32_t*>(s.dataMem + offset); },
            value};
}

// Registers and memory that a setup doesn't touch keep their reset values, and a null setup leaves
// them all so. Members are filled by position in the tables, so a new one belongs at the end.
struct Row {
    const char* name;
    std::function<void(VuUnitState&)> setup;
    std::vector<Pair> program;  // ended by an E-bit pair
    std::vector<Expect> expected;
    // Counted in pairs of 8 bytes: 0x20 puts the program at byte 0x100.
    uint32_t firstPair = 0;
    // A pair of its own somewhere else in micro memory, where the run starts when it is set.
    uint32_t startPair = 0;
    // It carries no E bit, so it has to branch into the program, or wrap into it, for the run to
    // end. A startPair of 0 means there is no such pair.
    Pair startWith{};
};

void setVf(VuUnitState& s, int reg, float x, float y, float z, float w) {
    s.vf[reg] = {{x, y, z, w}};
}
// Takes bit patterns so that NaNs, infinities and denormals reach the register exactly as written.
void setVfBits(VuUnitState& s, int reg, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    s.vf[reg].u[0] = x;
    s.vf[reg].u[1] = y;
    s.vf[reg].u[2] = z;
    s.vf[reg].u[3] = w;
}

// The E bit takes effect after the pair that follows it, so an empty pair is added as its delay
// slot. Without it, whatever lies next in micro memory would run as the program's last pair.
std::vector<Pair> ended(std::vector<Pair> program) {
    program.push_back({nop() | kEBit, lowerNop()});
    program.push_back({});
    return program;
}
// WAITP holds MFP back until the EFU result is in P; without it MFP would copy the old P. The
// result lands in all lanes of VF09, and the rows check x. runRow adds a second ending, which the
// run doesn't reach because this one stops it first.
std::vector<Pair> efu(uint32_t op) {
    return ended({{nop(), op}, {nop(), waitp()}, {nop(), mfp(kXyzw, 9)}});
}

class VuRecValues : public VuRecTest {
protected:
    // The order matters: the state and memories are cleared before the setup, which may write
    // both, and the unit is reset so that the row compiles anew instead of running an earlier
    // row's code.
    void runRow(const Row& row) {
        SCOPED_TRACE(row.name);
        mqvuResetVuState();
        std::memset(mqvuVu1DataMem(), 0, kMqvuVu1MemorySize);
        std::memset(mqvuVu1MicroMem(), 0, kMqvuVu1MemorySize);
        unit1().ResetUnit();
        if (row.setup) row.setup(regs1());
        load(ended(row.program), row.firstPair);
        // Loaded after the main program, so it would overwrite the program's pairs if the two
        // overlapped.
        if (row.startPair != 0) load({row.startWith}, row.startPair);
        // Pair indices become the byte address that startAt takes. The budget is far above what a
        // row needs, so a VU1 still busy afterwards means the program missed its E bit.
        startAt((row.startPair != 0 ? row.startPair : row.firstPair) * 8, 100'000);
        EXPECT_FALSE(busy());
        // Checks don't stop at the first mismatch, so one run shows every wrong value of a row,
        // under the row's name.
        for (const Expect& e : row.expected)
            EXPECT_EQ(e.read(regs1()), e.value)
                << e.what << std::hex << " got 0x" << e.read(regs1()) << ", want 0x" << e.value;
    }
    void runRows(const std::vector<Row>& rows) {
        for (const Row& row : rows) runRow(row);
    }
};

TEST_F(VuRecValues, UpperInstructions) {
    runRows({
        {"FTOI0 saturates, FTOI4 and ITOF12 scale",
         [](VuUnitState& s) {
             // The first lane is 2^31, one above the largest int, and the third is +infinity; both
             // must give 0x7FFFFFFF, where a plain SSE conversion gives 0x80000000. The second,
             // -2^31, fits exactly. FTOI4 makes 1.5 * 16 = 24, and ITOF12 makes 4096 / 4096 = 1.0.
             setVfBits(s, 1, 0x4F00'0000, 0xCF00'0000, 0x7F80'0000, vuasm::floatBits(1.5f));
             s.vf[4].s[0] = 4096;
         },
         {{ftoi(0, kXyz, 2, 1), lowerNop()}, {ftoi(4, kW, 2, 1), lowerNop()}, {itof(12, kX, 3, 4), lowerNop()}},
         {vfLane(2, 0, 0x7FFF'FFFF), vfLane(2, 1, 0x8000'0000), vfLane(2, 2, 0x7FFF'FFFF), vfLane(2, 3, 24),
          vfLanef(3, 0, 1.0f)}},
        {"CLIP appends its bits; a denormal lane sets none",
         [](VuUnitState& s) {
             // CLIP judges against the magnitude of w, here 1. x = 2 sets bit 0 (+x), y = -2 sets
             // bit 3 (-y) and z = 0.5 sets none, which gives 9. The second CLIP shifts that up by
             // 6.
             setVf(s, 1, 2.0f, -2.0f, 0.5f, 0);
             setVf(s, 2, 0, 0, 0, -1.0f);
             // Compared with VF04.w = 0 as it stands, this denormal would be greater and set bit
             // 0; it has to count as zero.
             setVfBits(s, 3, 0x0000'0001, 0, 0, 0);
         },
         {{clip(1, 2), lowerNop()}, {clip(3, 4), lowerNop()}},
         {viReg(kViClip, 9u << 6)}},
        {"OPMULA then OPMSUB",
         [](VuUnitState& s) {
             // The outer product crosses lanes: x = 2 * 6 = 12, y = 3 * 4 = 12, z = 1 * 5 = 5.
             // ACC.w is not a destination and keeps its 7.
             setVf(s, 1, 1, 2, 3, 0);
             setVf(s, 2, 4, 5, 6, 0);
             s.acc = {{0, 0, 0, 7.0f}};
         },
         {{opmula(1, 2), lowerNop()}},
         {accLanef(0, 12), accLanef(1, 12), accLanef(2, 5), accLanef(3, 7)}},
        {"OPMSUB from ACC (20, 20, 20)",
         [](VuUnitState& s) {
             // The same products are subtracted from ACC: 20 - 12, 20 - 12 and 20 - 5 give 8, 8
             // and 15.
             setVf(s, 1, 1, 2, 3, 0);
             setVf(s, 2, 4, 5, 6, 0);
             s.acc = {{20, 20, 20, 0}};
         },
         {{opmsub(3, 1, 2), lowerNop()}},
         {vfLanef(3, 0, 8), vfLanef(3, 1, 8), vfLanef(3, 2, 15)}},
        {"ADDi.x adds the I register to x only",
         [](VuUnitState& s) { setVf(s, 1, 1, 2, 3, 4); },
         {{nop() | kIBit, vuasm::floatBits(0.5f)}, {addi(kX, 2, 1), lowerNop()}},
         {vfLanef(2, 0, 1.5f), vfLane(2, 1, 0)}},
    });
}

// Each ADDq shares its pair with the next divider instruction and still reads the earlier Q, since
// the new result lands later. The values are 3 / 4 = 0.75, the root of 9 = 3, and 9 / root of 4 =
// 4.5. In the ESADD row the square of w = 1e30 would overflow a float, so a stray w would show.
TEST_F(VuRecValues, DivisionAndElementaryFunctions) {
    runRows({
        {"DIV, SQRT and RSQRT",
         [](VuUnitState& s) { setVf(s, 1, 3.0f, 9.0f, 4.0f, 1.0f); },
         {{nop(), div(1, kFieldX, 1, kFieldZ)},
          {nop(), waitq()},
          {addq(kX, 2, 0), sqrt(1, kFieldY)},
          {nop(), waitq()},
          {addq(kY, 2, 0), rsqrt(1, kFieldY, 1, kFieldZ)},
          {nop(), waitq()},
          {addq(kZ, 2, 0), lowerNop()}},
         {vfLanef(2, 0, 0.75f), vfLanef(2, 1, 3.0f), vfLanef(2, 2, 4.5f)}},
        {"EATAN(1.0) is a quarter pi",
         [](VuUnitState& s) { setVf(s, 1, 1.0f, 0, 0, 0); },
         efu(eatan(1, kFieldX)),
         {vfLanef(9, 0, std::numbers::pi_v<float> / 4)}},
        {"ESADD of (3, 4, 0) is 25 whatever w",
         [](VuUnitState& s) { setVf(s, 1, 3, 4, 0, 1e30f); },
         efu(esadd(1)),
         {vfLanef(9, 0, 25.0f)}},
        {"ELENG of (3, 4, 0) is 5",
         [](VuUnitState& s) { setVf(s, 1, 3, 4, 0, 9); },
         efu(eleng(1)),
         {vfLanef(9, 0, 5.0f)}},
        {"ESUM of (1, 2, 3, 4) is 10",
         [](VuUnitState& s) { setVf(s, 1, 1, 2, 3, 4); },
         efu(esum(1)),
         {vfLanef(9, 0, 10.0f)}},
        {"ERCPR of VF00.w is 1", nullptr, efu(ercpr(0, kFieldW)), {vfLanef(9, 0, 1.0f)}},
    });
}

// FCAND, FCOR and FCEQ answer in VI01, so each answer is copied out before the next one overwrites
// it. The last FCEQ differs only in the top four bits and must give 0. In the status row 0 - 2
// sets S (0x002) and its sticky bit (0x080), so FSOR reads 0x82. FSSET 0 then clears the sticky
// half and leaves 0x002.
TEST_F(VuRecValues, FlagInstructions) {
    runRows({
        {"FCAND 0, FCOR 0xFFFFFF, FCEQ of all 24 bits",
         [](VuUnitState& s) { s.vi[kViClip].u[0] = 0xFF'FFFF; },
         {{nop(), fcand(0)},
          {nop(), iadd(2, 1, 0)},
          {nop(), fcor(0xFF'FFFF)},
          {nop(), iadd(3, 1, 0)},
          {nop(), fcset(0x12'3456)},
          {},
          {},
          {},
          {},
          {nop(), fceq(0x12'3456)},
          {nop(), iadd(4, 1, 0)},
          {nop(), fceq(0x02'3456)}},
         {viReg(2, 0), viReg(3, 1), viReg(4, 1), viReg(1, 0)}},
        {"FMEQ against the MAC word of a negative w",
         [](VuUnitState& s) {
             // SUB.w gives 1 - 2 = -1, which sets only the sign bit of w, 0x10, in the MAC word.
             // 0x11 shares that bit but is not equal, so FMEQ must give 0 for it.
             setVf(s, 1, 0, 0, 0, 2.0f);
             s.vi[3].u[0] = 0x10;
             s.vi[4].u[0] = 0x11;
         },
         {{sub(kW, 5, 0, 1), lowerNop()}, {}, {}, {}, {nop(), fmeq(3, 3)}, {nop(), fmeq(4, 4)}},
         {viReg(3, 1), viReg(4, 0)}},
        {"FSAND after a negative y; FSOR 0 reads the status; FSSET 0 keeps Z-D",
         [](VuUnitState& s) { setVf(s, 1, 0, 2.0f, 0, 0); },
         {{sub(kY, 5, 0, 1), lowerNop()},
          {},
          {},
          {},
          {nop(), fsand(5, 0x002)},
          {nop(), fsor(6, 0)},
          {nop(), fsset(0)},
          {},
          {},
          {},
          {nop(), fsand(7, 0xFFF)}},
         {viReg(5, 2), viReg(6, 0x82), viReg(7, 0x002)}},
    });
}

// Targets count from the pair after the branch. From pair 0x7FF, offset 0 means pair 0x800, which
// wraps to 0, so pair 0 runs twice and VI01 ends at 2. BAL links its own pair plus two: 0x20 + 2 =
// 0x22. JR turns 0x0801 into byte 0x4008, which wraps to 0x0008. 0x8000 is negative as a 16-bit
// value, so IBGEZ falls through to the IADDI.
TEST_F(VuRecValues, BranchesAndJumps) {
    runRows({
        {"B at 0x3FF8 with offset 0 wraps to pair 0",
         nullptr,
         {{nop(), iaddi(1, 1, 1)}},  // pair 0, run as the delay slot and as the target
         {viReg(1, 2)},
         0,
         0x7FF,
         {nop(), b(0)}},
        {"BAL at 0x0100 links 0x22", nullptr, {{nop(), bal(15, 1)}, {}, {}, {}}, {viReg(15, 0x22)}, 0x20},
        {"JR through 0x0801 goes to byte 0x0008",
         [](VuUnitState& s) { s.vi[2].u[0] = 0x0801; },
         {{nop(), jr(2)}, {nop(), iaddi(1, 1, 1)}},
         {viReg(1, 2)}},
        {"IBGEZ of 0x8000 is not taken",
         [](VuUnitState& s) { s.vi[1].u[0] = 0x8000; },
         {{nop(), ibgez(1, 2)}, {}, {nop(), iaddi(2, 2, 1)}},
         {viReg(2, 1)}},
    });
}

TEST_F(VuRecValues, BranchToThePairAfterTheDelaySlotIsANoOperationOutsideADelaySlot) {
    testing_support::LogCapture log;
    // Pair 0 branches to 0 + 1 + 1 = pair 2, where execution would go anyway after the delay slot.
    // Both additions run: 1 + 2 = 3.
    runRow({"B +1", nullptr, {{nop(), b(1)}, {nop(), iaddi(1, 1, 1)}, {nop(), iaddi(1, 1, 2)}}, {viReg(1, 3)}});
    int optimised = 0;
    // Counted before the BAL rows run, so the single note belongs to the B.
    for (const std::string& line : log.Lines()) optimised += line == "microVU1: Branch Optimization";
    EXPECT_EQ(optimised, 1);
    // VI00 can't hold a link, so only the delay slot's addition shows.
    runRow({"BAL VI00 +1", nullptr, {{nop(), bal(0, 1)}, {nop(), iaddi(1, 1, 1)}, {}}, {viReg(1, 1)}});
    // The link must still be written although the jump itself changes nothing: 0 + 2 = 2.
    runRow(
        {"BAL VI03 +1 links", nullptr, {{nop(), bal(3, 1)}, {nop(), iaddi(1, 1, 1)}, {}}, {viReg(3, 2), viReg(1, 1)}});
}

TEST_F(VuRecValues, IntegerMemoryAndTransferInstructions) {
    runRows({
        {"IADDI -1 from VI00; ISUB of a register from itself; MFIR of 0xFFFF",
         [](VuUnitState& s) {
             // Any nonzero value will do for ISUB's operand. The 0xFFFF in VI06 is -1, which MFIR
             // sign-extends to 32 bits in each lane.
             s.vi[5].u[0] = 0x1234;
             s.vi[6].u[0] = 0xFFFF;
         },
         {{nop(), iaddi(1, 0, -1)}, {nop(), isub(2, 5, 5)}, {nop(), mfir(kXyzw, 3, 6)}},
         {viReg(1, 0xFFFF), viReg(2, 0), vfLane(3, 0, 0xFFFF'FFFF), vfLane(3, 3, 0xFFFF'FFFF)}},
        {"MR32.x takes y",
         [](VuUnitState& s) { setVf(s, 1, 1, 2, 3, 4); },
         {{nop(), mr32(kX, 2, 1)}},
         {vfLanef(2, 0, 2.0f)}},
        {"ILW at -1 from VI00 reads quadword 0x3FF; LQI into VF00 still steps VI03",
         [](VuUnitState& s) {
             *reinterpret_cast<uint32_t*>(s.dataMem + 0x3FF0) = 0xBEEF;
             // The load into VF00 is dropped, so its w stays 1.0, but the post-increment still
             // takes VI03 from 7 to 8.
             s.vi[3].u[0] = 7;
         },
         {{nop(), ilw(kX, 1, 0, -1)}, {nop(), lqi(kXyzw, 0, 3)}},
         {viReg(1, 0xBEEF), viReg(3, 8), vfLanef(0, 3, 1.0f)}},
        {"RINIT from VF00.x", nullptr, {{nop(), rinit(0, kFieldX)}}, {viReg(kViR, 0x3F80'0000)}},
        {"XITOP", [](VuUnitState&) { mqvuSetTops(0x1234, 0x1234); }, {{nop(), xitop(1)}}, {viReg(1, 0x234)}},
    });
}

// Results the recompiled code gives on purpose where the interpreter gives others.
TEST_F(VuRecValues, ResultsThatDifferFromTheInterpreter) {
    // IEEE arithmetic would make infinity minus infinity a NaN, yet SUB of a register from itself
    // must give 0. In the ESUM row, adding from left to right would lose both ones beside 16777216
    // and end at 0; pairing x with w cancels the large values first and leaves 1 + 1 = 2.
    runRows({
        {"SUB of a register from itself is +0 on infinities and NaN",
         [](VuUnitState& s) { setVfBits(s, 3, 0x7F80'0000, 0xFF80'0000, 0x7FC0'0000, vuasm::floatBits(1.0f)); },
         {{sub(kXyzw, 5, 3, 3), lowerNop()}},
         {vfLane(5, 0, 0), vfLane(5, 1, 0), vfLane(5, 2, 0), vfLane(5, 3, 0)}},
        {"OPMULA writes only its dest lanes",
         [](VuUnitState& s) {
             // With only x left in the dest field, ACC.x becomes 2 * 6 = 12 and the other lanes
             // keep their starting values.
             setVf(s, 1, 1, 2, 3, 0);
             setVf(s, 2, 4, 5, 6, 0);
             s.acc = {{-1, -2, -3, -4}};
         },
         {{opmula(1, 2) & ~(kYz << 21), lowerNop()}},
         {accLanef(0, 12), accLanef(1, -2), accLanef(2, -3), accLanef(3, -4)}},
        {"SQRT of -0 is +0",
         [](VuUnitState& s) { s.vf[1].u[0] = 0x8000'0000; },
         {{nop(), sqrt(1, kFieldX)}, {nop(), waitq()}, {addq(kX, 2, 0), lowerNop()}},
         {vfLane(2, 0, 0)}},
        {"RSQRT of 0 by the root of 0 is the largest float",
         nullptr,
         {{nop(), rsqrt(0, kFieldX, 0, kFieldX)}, {nop(), waitq()}, {addq(kX, 2, 0), lowerNop()}},
         {vfLane(2, 0, 0x7F7F'FFFF)}},
        {"ESQRT of -4 is 2",
         [](VuUnitState& s) { setVf(s, 1, -4, 0, 0, 0); },
         efu(esqrt(1, kFieldX)),
         {vfLanef(9, 0, 2.0f)}},
        {"ERCPR of +0 is infinity at clamp level 0", nullptr, efu(ercpr(0, kFieldX)), {vfLanef(9, 0, kInf)}},
        {"ESUM adds (x + w) + (y + z)",
         [](VuUnitState& s) { setVf(s, 1, 16777216.0f, 1, 1, -16777216.0f); },
         efu(esum(1)),
         {vfLanef(9, 0, 2.0f)}},
        {"ILW with several dest bits reads the first of x, y, z",
         [](VuUnitState& s) {
             // Four different words show which lane was read. The immediate 4 counts quadwords,
             // hence byte 0x40.
             const uint32_t q[4] = {0x11, 0x22, 0x33, 0x44};
             std::memcpy(s.dataMem + 0x40, q, 16);
         },
         {{nop(), ilw(kX | kZ, 1, 0, 4)}},
         {viReg(1, 0x11)}},
        {"LQD and SQD through VI00 use the last quadword",
         [](VuUnitState& s) {
             // The pre-decrement of VI00 gives quadword -1, which wraps to 0x3FF, while VI00
             // itself stays 0. LQD reads 1.0 from there before SQD stores 5.0 over its x, and the
             // word at 0 shows that nothing was written to quadword 0.
             const float q[4] = {1, 2, 3, 4};
             std::memcpy(s.dataMem + 0x3FF0, q, 16);
             setVf(s, 2, 5, 6, 7, 8);
         },
         {{nop(), lqd(kXyzw, 1, 0)}, {nop(), sqd(kX, 2, 0)}},
         {vfLanef(1, 0, 1.0f), vfLanef(1, 3, 4.0f), dataWord(0x3FF0, vuasm::floatBits(5.0f)), dataWord(0, 0),
          viReg(0, 0)}},
        {"RNEXT into VF00 still steps R",
         [](VuUnitState& s) { s.vi[kViR].u[0] = 0x3F80'0010; },
         {{nop(), rnext(kXyzw, 0)}},
         {viReg(kViR, 0x3F80'0021), vfLanef(0, 3, 1.0f)}},
        {"RXOR on an R of 0 leaves its top bits clear",
         [](VuUnitState& s) { s.vf[1].u[0] = 0x3FC0'0000; },
         {{nop(), rxor(1, kFieldX)}, {nop(), rget(kX, 2)}},
         {viReg(kViR, 0x0040'0000), vfLane(2, 0, 0x0040'0000)}},
    });
}

}  // namespace
