// The upper half: results, clamping, MAC and status flags with their sticky bits, conversions and CLIP, and
// every flagged operation against an oracle computed here with the host's rounding toward zero.

#include <gtest/gtest.h>

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <functional>
#include <random>

#include "tests/runtime/ee/VuTestSupport.h"

namespace {

using namespace vuasm;
using vu_test::endPair;
using vu_test::VuRig;

// Runs one upper instruction at a time on a VU rig and checks the bits of its result together with
// the MAC and status flags. The first table holds edge cases worked out by hand, followed by tests
// for CLIP and for the cycle on which flags land. The last test feeds random operands to a table
// of operations and compares the unit with an oracle. That oracle computes each lane twice, as a
// float for the value and as a double for the flags. Values are compared as bits because +0 and -0
// are equal as floats. Helpers that change the host's rounding mode set it to nearest when they
// finish.
uint32_t bitsOf(float value) {
    return std::bit_cast<uint32_t>(value);
}

// The bits of f(a, b, c) computed with the host rounding toward zero.
template <typename F>
uint32_t towardZero(F f, float a, float b, float c) {
    // Reading the operands through volatile keeps the compiler from computing the result at build
    // time, where the rounding mode set below would not apply.
    volatile float va = a, vb = b, vc = c;
    std::fesetround(FE_TOWARDZERO);
    const float result = f(va, vb, vc);
    // Sets nearest, not the mode found on entry, so callers must not depend on another mode.
    std::fesetround(FE_TONEAREST);
    return bitsOf(result);
}

constexpr uint32_t kInf = 0x7F80'0000, kNan = 0x7FC0'0000, kNegNan = 0xFFC0'0000;

// One instruction, its inputs and the expected state after it. The flag words are compared whole,
// so a row must also account for lanes other than the checked one.
struct UpperCase {
    const char* what;
    uint32_t upper;
    std::function<void(VuRig&)> before;
    int reg;  // the register whose lane is checked; -1 ACC
    int lane;
    uint32_t expectedBits;
    // Four groups of four bits, from the bottom Z, S, U and O, with lane x as the top bit of each
    // group. S of lane x is 0x0080 and O of lane x is 0x8000.
    uint32_t mac;
    // The low four bits are Z, S, U and O over all lanes, and the same four shifted up by 6 are
    // their sticky copies: O is 0x008 and OS is 0x200.
    uint32_t status;
};

TEST(Ps2VuUpper, EdgeResultsAndTheirFlags) {
    const UpperCase cases[] = {
        {"an overflowing ADD gives FLT_MAX with O, OS and MAC bit 15", add(kX, 1, 2, 3),
         [](VuRig& r) {
             // The sum is 4e38, above FLT_MAX at about 3.4e38.
             r.setVf(2, 1.0e38f, 0, 0, 0);
             r.setVf(3, 3.0e38f, 0, 0, 0);
         },
         1, 0, bitsOf(FLT_MAX), 0x8000, 0x008 | 0x200},
        {"an underflowing MUL gives +0 with U and Z", mul(kX, 1, 2, 3),
         [](VuRig& r) {
             // The product would be 1e-60, far below FLT_MIN, so it is flushed to zero and sets
             // both flags: 0x0800 for U and 0x0008 for Z in MAC, 4 | 1 = 5 in status and 5 << 6 =
             // 0x140 for the sticky bits.
             r.setVf(2, 1.0e-30f, 0, 0, 0);
             r.setVf(3, 1.0e-30f, 0, 0, 0);
         },
         1, 0, 0, 0x0808, 0x005 | 0x140},
        {"a MADD whose product overflows into a normal result sets OS, not O", madd(kX, 1, 2, 3),
         [](VuRig& r) {
             // The product, 6e38, is out of range, but adding -FLT_MAX brings the sum back to
             // about 2.6e38. The result is normal, so MAC stays 0 and only the sticky bit records
             // the overflow of the product.
             r.setVf(2, 3.0e38f, 0, 0, 0);
             r.setVf(3, 2.0f, 0, 0, 0);
             r.regs().acc = Ps2VuVector{{-FLT_MAX, 0, 0, 0}};
         },
         1, 0, towardZero([](float a, float b, float c) { return std::fma(a, b, c); }, 3.0e38f, 2.0f, -FLT_MAX),
         0, 0x200},
        {"+infinity reads as FLT_MAX", add(kXyz, 1, 2, 0),
         [](VuRig& r) { r.setVfBits(2, kInf, kNan, kNegNan, 0); }, 1, 0, bitsOf(FLT_MAX), 0x0020, 0x082},
        {"a NaN reads as FLT_MAX", add(kXyz, 1, 2, 0),
         [](VuRig& r) { r.setVfBits(2, kInf, kNan, kNegNan, 0); }, 1, 1, bitsOf(FLT_MAX), 0x0020, 0x082},
        {"a negative NaN reads as -FLT_MAX", add(kXyz, 1, 2, 0),
         [](VuRig& r) { r.setVfBits(2, kInf, kNan, kNegNan, 0); }, 1, 2, bitsOf(-FLT_MAX), 0x0020, 0x082},
        {"FTOI4 of 1e9 saturates", ftoi(4, kX, 1, 2), [](VuRig& r) { r.setVf(2, 1.0e9f, 0, 0, 0); }, 1, 0,
         0x7FFF'FFFF, 0, 0},
        {"FTOI0 truncates -0.99 to 0", ftoi(0, kX, 1, 2), [](VuRig& r) { r.setVf(2, -0.99f, 0, 0, 0); }, 1, 0, 0, 0,
         0},
        {"FTOI15 of -1e9 saturates low", ftoi(15, kX, 1, 2), [](VuRig& r) { r.setVf(2, -1.0e9f, 0, 0, 0); }, 1, 0,
         0x8000'0000, 0, 0},
        {"ITOF0 of 0x7FFFFFFF rounds toward zero", itof(0, kX, 1, 2),
         [](VuRig& r) { r.setVfBits(2, 0x7FFF'FFFF, 0, 0, 0); }, 1, 0, bitsOf(2147483520.0f), 0, 0},
        {"ITOF4 scales by 1/16", itof(4, kX, 1, 2), [](VuRig& r) { r.setVfBits(2, 0xFFFF'FFE0, 0, 0, 0); }, 1, 0,
         bitsOf(-2.0f), 0, 0},
        {"MAX of +0 and -0 returns ft", max(kX, 1, 2, 3),
         [](VuRig& r) {
             // The two zeros compare equal, so only the sign bit shows which operand was returned.
             r.setVfBits(2, 0, 0, 0, 0);
             r.setVfBits(3, 0x8000'0000, 0, 0, 0);
         },
         1, 0, 0x8000'0000, 0, 0},
        {"MINIi takes the smaller of fs and I", minii(kX, 1, 2),
         [](VuRig& r) {
             r.setVf(2, 3.0f, 0, 0, 0);
             r.regs().i = -1.0f;
         },
         1, 0, bitsOf(-1.0f), 0, 0},
        {"ABS clamps and clears the sign", abs(kX, 1, 2), [](VuRig& r) { r.setVfBits(2, 0xFF80'0000, 0, 0, 0); },
         1, 0, bitsOf(FLT_MAX), 0, 0},
        {"an upper word whose low 11 bits are 0x2FF does nothing", 0x01E3'12FFu,
         [](VuRig& r) {
             // MAC and status start with odd values because an instruction that does nothing must
             // leave the flags alone too, not clear them.
             r.setVf(2, 5.0f, 0, 0, 0);
             r.regs().mac = 0x1234;
             r.regs().status = 0x0C3;
         },
         2, 0, bitsOf(5.0f), 0x1234, 0x0C3},
        {"OPMULA forms the cross product's first half into ACC", opmula(2, 3),
         [](VuRig& r) {
             // Lane x is fs.y * ft.z = 2 * 6 = 12, lane y is fs.z * ft.x = 3 * 4 = 12 and lane z
             // is fs.x * ft.y = 1 * 5 = 5.
             r.setVf(2, 1, 2, 3, 0);
             r.setVf(3, 4, 5, 6, 0);
         },
         -1, 0, bitsOf(2.0f * 6.0f), 0, 0},
        {"OPMSUB subtracts the other half from ACC", opmsub(1, 2, 3),
         [](VuRig& r) {
             // The products are again 12, 12 and 5, the same as ACC, so x, y and z all become
             // zero. Their Z bits make 0x000E; bit 0, for w, stays clear.
             r.setVf(2, 1, 2, 3, 0);
             r.setVf(3, 4, 5, 6, 0);
             r.regs().acc = Ps2VuVector{{12, 12, 5, 0}};
         },
         1, 1, 0, 0x000E, 0x001 | 0x040},  // all three lanes cancel to +0
        {"MULq takes Q, and the product of a negative sets S", mulq(kXyzw, 1, 2),
         [](VuRig& r) {
             // Only lane x is negative, -1 * 0.5, which gives S of x in MAC, 2 in status and 2 <<
             // 6 = 0x080 as its sticky bit.
             r.setVf(2, -1, 1, 1, 1);
             r.regs().q = 0.5f;
         },
         1, 0, bitsOf(-0.5f), 0x0080, 0x002 | 0x080},
    };
    for (const UpperCase& c : cases) {
        SCOPED_TRACE(c.what);
        VuRig rig;
        rig.load({{c.upper}, endPair()});
        // The inputs are set before start, and the end of the program drains the pipeline, so the
        // flags have landed when they are read below.
        c.before(rig);
        rig.start();
        const Ps2VuVector& v = c.reg < 0 ? rig.regs().acc : rig.vf(c.reg);
        EXPECT_EQ(v.u[c.lane], c.expectedBits);
        EXPECT_EQ(rig.regs().mac, c.mac);
        EXPECT_EQ(rig.regs().status, c.status);
    }
}

TEST(Ps2VuUpper, ClipShiftsEarlierJudgementsUp) {
    VuRig rig;
    rig.setVf(1, 2.0f, -3.0f, 0.5f, 0);
    rig.setVf(2, 0, 0, 0, 1.0f);
    rig.regs().clip = 0x01;
    rig.load({{clip(1, 2)}, endPair()});
    rig.start();
    // Each axis has a bit for above +|w| and one for below -|w|. With w = 1, x = 2 sets bit 0, y =
    // -3 sets bit 3 and z = 0.5 sets nothing, which makes 0x09. The earlier judgement, 0x01, moves
    // up to 0x40.
    EXPECT_EQ(rig.regs().clip, (0x01u << 6) | 0x09u);

    // A w whose exponent is 0 counts as the largest denormal: only values beyond it are outside.
    rig.setVfBits(1, 0x0080'0000, 0x807F'FFFF, 0, 0);
    // The bound becomes 0x007F'FFFF. In lane x, 0x0080'0000 is the next float above it and counts
    // as outside; y has exactly the magnitude of the bound and counts as inside.
    rig.setVfBits(2, 0, 0, 0, 0x8000'0001);
    rig.regs().clip = 0;
    rig.start();
    EXPECT_EQ(rig.regs().clip, 0x01u);
}

TEST(Ps2VuUpper, FlagsLandFourCyclesAfterIssue) {
    VuRig rig;
    rig.setVf(1, -1, 0, 0, 0);
    // FMAND does not wait for flags, it reads MAC as it stands. The ones beside the ADD and one
    // cycle later still see 0, and the one in the fifth pair, on cycle 4, sees the sign of -1 +
    // -1.
    rig.load({{add(kX, 2, 1, 1), fmand(3, 4)}, {nop(), fmand(5, 4)}, {}, {}, {nop(), fmand(6, 4)}, endPair()});
    // A mask of all ones makes FMAND copy the whole of MAC.
    rig.regs().vi[4] = 0xFFFF;
    rig.start();
    EXPECT_EQ(rig.regs().vi[3], 0);
    EXPECT_EQ(rig.regs().vi[5], 0);
    EXPECT_EQ(rig.regs().vi[6], 0x80);  // S of lane x
}

// ---- Every flagged operation against the oracle ----

enum class Math { Add, Sub, Mul, Madd, Msub, Opmsub, Opmula };
// Where the second operand comes from: ft lane by lane, lane y of ft for all lanes, Q, or I.
enum class From { Vector, Bc, Q, I };

// The register numbers are the same in all rows, so the oracle test can place its operands without
// decoding the word.
struct FlaggedOp {
    const char* name;
    uint32_t word;  // fd 1 (or ACC), fs 2, ft 3, bc y
    Math math;
    From from;
    // Tells the test whether to read the result from ACC or from VF1.
    bool toAcc;
};

// Broadcast rows must use lane y, since the oracle takes lane 1 of ft for them whatever the word
// says.
const FlaggedOp kFlaggedOps[] = {
    {"ADDy", addBc(kFieldY, kXyzw, 1, 2, 3), Math::Add, From::Bc, false},
    {"SUBy", subBc(kFieldY, kXyzw, 1, 2, 3), Math::Sub, From::Bc, false},
    {"MADDy", maddBc(kFieldY, kXyzw, 1, 2, 3), Math::Madd, From::Bc, false},
    {"MSUBy", msubBc(kFieldY, kXyzw, 1, 2, 3), Math::Msub, From::Bc, false},
    {"MULy", mulBc(kFieldY, kXyzw, 1, 2, 3), Math::Mul, From::Bc, false},
    {"MULq", mulq(kXyzw, 1, 2), Math::Mul, From::Q, false},
    {"MULi", muli(kXyzw, 1, 2), Math::Mul, From::I, false},
    {"ADDq", addq(kXyzw, 1, 2), Math::Add, From::Q, false},
    {"MADDq", maddq(kXyzw, 1, 2), Math::Madd, From::Q, false},
    {"ADDi", addi(kXyzw, 1, 2), Math::Add, From::I, false},
    {"MADDi", maddi(kXyzw, 1, 2), Math::Madd, From::I, false},
    {"SUBq", subq(kXyzw, 1, 2), Math::Sub, From::Q, false},
    {"MSUBq", msubq(kXyzw, 1, 2), Math::Msub, From::Q, false},
    {"SUBi", subi(kXyzw, 1, 2), Math::Sub, From::I, false},
    {"MSUBi", msubi(kXyzw, 1, 2), Math::Msub, From::I, false},
    {"ADD", add(kXyzw, 1, 2, 3), Math::Add, From::Vector, false},
    {"MADD", madd(kXyzw, 1, 2, 3), Math::Madd, From::Vector, false},
    {"MUL", mul(kXyzw, 1, 2, 3), Math::Mul, From::Vector, false},
    {"SUB", sub(kXyzw, 1, 2, 3), Math::Sub, From::Vector, false},
    {"MSUB", msub(kXyzw, 1, 2, 3), Math::Msub, From::Vector, false},
    {"OPMSUB", opmsub(1, 2, 3), Math::Opmsub, From::Vector, false},
    {"ADDAy", addaBc(kFieldY, kXyzw, 2, 3), Math::Add, From::Bc, true},
    {"SUBAy", subaBc(kFieldY, kXyzw, 2, 3), Math::Sub, From::Bc, true},
    {"MADDAy", maddaBc(kFieldY, kXyzw, 2, 3), Math::Madd, From::Bc, true},
    {"MSUBAy", msubaBc(kFieldY, kXyzw, 2, 3), Math::Msub, From::Bc, true},
    {"MULAy", mulaBc(kFieldY, kXyzw, 2, 3), Math::Mul, From::Bc, true},
    {"MULAq", mulaq(kXyzw, 2), Math::Mul, From::Q, true},
    {"MULAi", mulai(kXyzw, 2), Math::Mul, From::I, true},
    {"ADDAq", addaq(kXyzw, 2), Math::Add, From::Q, true},
    {"MADDAq", maddaq(kXyzw, 2), Math::Madd, From::Q, true},
    {"ADDAi", addai(kXyzw, 2), Math::Add, From::I, true},
    {"MADDAi", maddai(kXyzw, 2), Math::Madd, From::I, true},
    {"SUBAq", subaq(kXyzw, 2), Math::Sub, From::Q, true},
    {"MSUBAq", msubaq(kXyzw, 2), Math::Msub, From::Q, true},
    {"SUBAi", subai(kXyzw, 2), Math::Sub, From::I, true},
    {"MSUBAi", msubai(kXyzw, 2), Math::Msub, From::I, true},
    {"ADDA", adda(kXyzw, 2, 3), Math::Add, From::Vector, true},
    {"MADDA", madda(kXyzw, 2, 3), Math::Madd, From::Vector, true},
    {"MULA", mula(kXyzw, 2, 3), Math::Mul, From::Vector, true},
    {"SUBA", suba(kXyzw, 2, 3), Math::Sub, From::Vector, true},
    {"MSUBA", msuba(kXyzw, 2, 3), Math::Msub, From::Vector, true},
    {"OPMULA", opmula(2, 3), Math::Opmula, From::Vector, true},
};

// The VU reading of a float, as the VU manuals describe it.
float oracleClamp(uint32_t bits) {
    // Exponent 255 becomes the largest finite value and exponent 0 becomes zero, both with their
    // sign kept: 0xFFC0'0000 turns into 0xFF7F'FFFF and 0x807F'FFFF into 0x8000'0000.
    const uint32_t exponent = (bits >> 23) & 0xFF;
    if (exponent == 0xFF) bits = (bits & 0x8000'0000) | 0x7F7F'FFFF;
    if (exponent == 0) bits &= 0x8000'0000;
    return std::bit_cast<float>(bits);
}

// Z S U O of an exact result, and the lane value it leaves.
uint8_t oracleFlags(double exact, float rounded, float& lane) {
    // The sign bit is tested instead of exact < 0 so that a negative zero also sets S.
    const uint8_t s = std::signbit(exact) ? 2 : 0;
    // Has to come before the FLT_MIN test, which a true zero would also pass and so be given U.
    if (exact == 0) {
        lane = std::copysign(0.0f, static_cast<float>(exact));
        return 1 | s;
    }
    // The cast to float serves only to carry the sign over; the magnitude is fixed at FLT_MAX.
    if (std::fabs(exact) > FLT_MAX) {
        lane = std::copysign(FLT_MAX, static_cast<float>(exact));
        return 8 | s;
    }
    // Results below the smallest normal float are flushed to a signed zero, so they count as zero
    // as well as underflow.
    if (std::fabs(exact) < FLT_MIN) {
        lane = std::copysign(0.0f, static_cast<float>(exact));
        return 4 | 1 | s;
    }
    lane = rounded;
    return s;
}

// Lanes that the instruction does not write are left unset in value, so a caller may compare only
// the lanes in dest.
struct OracleResult {
    Ps2VuVector value;
    uint32_t mac = 0;
    uint32_t status = 0;
};

OracleResult oracle(const FlaggedOp& op, const Ps2VuVector& fs, const Ps2VuVector& ft, const Ps2VuVector& acc,
                    float q, float i, uint8_t dest) {
    // Applies to the float and the double arithmetic below. The double products are exact anyway,
    // as two 24-bit significands need at most 48 of the 53 bits.
    std::fesetround(FE_TOWARDZERO);
    OracleResult out;
    // Flags of the final results go into all. Flags of the products inside fused operations go
    // into products, which reaches only the sticky bits.
    uint8_t all = 0, products = 0;
    for (int lane = 0; lane < 4; ++lane) {
        // Bit 8 of dest stands for x and bit 1 for w.
        if (!(dest & (8 >> lane))) continue;
        const bool outer = op.math == Math::Opmsub || op.math == Math::Opmula;
        // The lane orders of a cross product: x takes fs.y * ft.z, y takes fs.z * ft.x and z takes
        // fs.x * ft.y.
        static constexpr int kFsLane[] = {1, 2, 0, 3}, kFtLane[] = {2, 0, 1, 3};
        const float a = oracleClamp(fs.u[outer ? kFsLane[lane] : lane]);
        float b = 0;
        switch (op.from) {
            case From::Vector: b = oracleClamp(ft.u[outer ? kFtLane[lane] : lane]); break;
            case From::Bc: b = oracleClamp(ft.u[1]); break;
            case From::Q: b = oracleClamp(std::bit_cast<uint32_t>(q)); break;
            case From::I: b = oracleClamp(std::bit_cast<uint32_t>(i)); break;
        }
        const float c = oracleClamp(acc.u[lane]);
        float rounded = 0;
        double exact = 0;
        // Each case computes the same formula twice. The float gives the bits of a normal result;
        // the double has range to spare and shows an overflow or underflow that the float would
        // hide.
        switch (op.math) {
            case Math::Add: rounded = a + b, exact = double(a) + double(b); break;
            case Math::Sub: rounded = a - b, exact = double(a) - double(b); break;
            case Math::Mul:
            case Math::Opmula: rounded = a * b, exact = double(a) * double(b); break;
            case Math::Madd: rounded = std::fma(a, b, c), exact = double(c) + double(a) * double(b); break;
            case Math::Msub:
            // Negating a gives c - a * b with one rounding, where a separate multiply and subtract
            // would round twice.
            case Math::Opmsub: rounded = std::fma(-a, b, c), exact = double(c) - double(a) * double(b); break;
        }
        // There is no product for w in the outer forms. Should a word select w, the lane counts as
        // an exact +0 and sets Z.
        if (outer && lane == 3) rounded = 0, exact = 0;
        float laneValue;
        const uint8_t flags = oracleFlags(exact, rounded, laneValue);
        out.value.f[lane] = laneValue;
        // A plain multiply needs no such step, because its product is its result and is already in
        // all.
        if ((op.math == Math::Madd || op.math == Math::Msub || op.math == Math::Opmsub) && !(outer && lane == 3)) {
            float unused;
            // Only the flags are wanted, so the rounded value is a dummy and the lane value is
            // dropped. With 3e38 * 2 this returns O even if the sum is back in range.
            products |= oracleFlags(double(a) * double(b), 0, unused);
        }
        all |= flags;
        // Flag k goes to group k, with lane x at the top of the group: O is k = 3, so for x it
        // lands on bit 4 * 3 + 3 - 0 = 15.
        for (int k = 0; k < 4; ++k)
            if (flags & (1 << k)) out.mac |= 1u << (4 * k + 3 - lane);
    }
    // An overflow in a product alone leaves all at 0 and products at 8, which gives 8 << 6 =
    // 0x200.
    out.status = all | ((all | products) << 6);
    std::fesetround(FE_TONEAREST);
    return out;
}

// Random operands, with the clamp edges (exponents 0 and 255, FLT_MIN, FLT_MAX) and exact cancellations mixed in.
struct OperandSource {
    // The fixed seed gives the same operands on every run, so a failure can be repeated.
    std::mt19937 random{0x5EED};

    uint32_t word() {
        static constexpr uint32_t kEdges[] = {0,          0x8000'0000, 0x0080'0000, 0x8080'0000, 0x7F7F'FFFF,
                                              0xFF7F'FFFF, 0x7F80'0000, 0xFF80'0000, 0x7FC0'0000, 0x0000'0001,
                                              0x807F'FFFF, 0x3F80'0000, 0x0080'0001, 0x7F7F'FFFE};
        // Out of 100 draws about 20 take an edge value, 40 an exponent in the middle range and 40
        // any exponent.
        const uint32_t pick = random() % 100;
        if (pick < 20) return kEdges[random() % std::size(kEdges)];
        const uint32_t sign = (random() & 1) << 31;
        // Exponents 100 to 154 mean magnitudes from 2^-27 to just under 2^28, close enough for
        // sums to mix and too small to overflow. The full range 0 to 255 supplies the overflows,
        // underflows and clamped inputs.
        const uint32_t exponent = pick < 60 ? 100 + random() % 55 : random() % 256;
        return sign | (exponent << 23) | (random() & 0x7F'FFFF);
    }
    // The elements of a braced list are evaluated from left to right, so the lanes get their words
    // in a fixed order.
    Ps2VuVector vector() { return Ps2VuVector{.u = {word(), word(), word(), word()}}; }
};

TEST(Ps2VuUpperOracle, EveryFlaggedOperationAgreesWithRoundingTowardZero) {
    OperandSource source;
    VuRig rig;
    // Both ways of computing the fused operations must match the same oracle. The source is not
    // restarted between them, so the second pass draws new operands.
    for (const bool hostFma : {true, false}) {
        rig.unit.setHostFma(hostFma);
        for (const FlaggedOp& op : kFlaggedOps) {
            SCOPED_TRACE(std::string(op.name) + (hostFma ? "" : ", fused forms lane by lane"));
            rig.load({{op.word}, endPair()});
            // The lane mask is read from the word itself, as not every row need write all four
            // lanes.
            const uint8_t dest = (op.word >> 21) & 15;
            int failures = 0;
            // Stops after three mismatches so that one broken operation does not flood the log.
            for (int trial = 0; trial < 300 && failures < 3; ++trial) {
                const Ps2VuVector fs = source.vector();
                Ps2VuVector ft = source.vector();
                const Ps2VuVector acc = source.vector();
                if (trial % 7 == 0) ft = fs;  // exact cancellations in SUB, doubled operands in ADD
                const float q = std::bit_cast<float>(source.word()), i = std::bit_cast<float>(source.word());
                // Clears the sticky bits, which would otherwise add up over the trials. It must
                // come before the operands are set, since it clears the registers too.
                rig.unit.reset();
                rig.vf(2) = fs;
                rig.vf(3) = ft;
                rig.vf(1) = Ps2VuVector{};
                rig.regs().acc = acc;
                rig.regs().q = q;
                rig.regs().i = i;
                rig.start();

                const OracleResult want = oracle(op, fs, ft, acc, q, i, dest);
                const Ps2VuVector& got = op.toAcc ? rig.regs().acc : rig.vf(1);
                // Both flag words must match whole, but only the written lanes of the value,
                // because the oracle leaves the others unset.
                bool same = rig.regs().mac == want.mac && rig.regs().status == want.status;
                for (int lane = 0; lane < 4; ++lane)
                    if (dest & (8 >> lane)) same &= got.u[lane] == want.value.u[lane];
                if (!same) {
                    ++failures;
                    ADD_FAILURE() << std::hex << "fs " << fs.u[0] << ' ' << fs.u[1] << ' ' << fs.u[2] << ' ' << fs.u[3]
                                  << " ft " << ft.u[0] << ' ' << ft.u[1] << ' ' << ft.u[2] << ' ' << ft.u[3] << " acc "
                                  << acc.u[0] << ' ' << acc.u[1] << ' ' << acc.u[2] << ' ' << acc.u[3] << " q "
                                  << std::bit_cast<uint32_t>(q) << " i " << std::bit_cast<uint32_t>(i) << ": got "
                                  << got.u[0] << ' ' << got.u[1] << ' ' << got.u[2] << ' ' << got.u[3] << " mac "
                                  << rig.regs().mac << " status " << rig.regs().status << ", want " << want.value.u[0]
                                  << ' ' << want.value.u[1] << ' ' << want.value.u[2] << ' ' << want.value.u[3]
                                  << " mac " << want.mac << " status " << want.status;
                }
            }
        }
    }
}

}  // namespace
