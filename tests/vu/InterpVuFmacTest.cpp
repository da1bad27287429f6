// The FMAC arithmetic: every group in every form against an oracle written here (C rounding toward zero,
// explicit denormal flushing, the MAC rules), and the edge cases of the VU's float rules.

#include <cfenv>
#include <cfloat>
#include <functional>
#include <random>

#include "tests/vu/InterpVuTestSupport.h"

namespace interp_vu_test {
namespace {

using namespace vuasm;

class InterpVuFmac : public InterpVuTest {};

// The order is shared with the tables in encode and the names in allVariants, which use the value
// as an index; a new or moved entry needs the same change in each.
enum class Group { Add, Sub, Mul, Madd, Msub };
enum class Form { Plain, I, Q, Bc };

// bc counts only for Form::Bc, where one lane of VF2 feeds every lane of the operation; toAcc
// picks the encodings that write ACC and have no fd.
struct Variant {
    std::string name;
    Group group;
    Form form;
    Field bc;
    bool toAcc;
    uint32_t word;  // VF3 = VF1 op VF2 (or ACC = ...), dest from `dest`
};

// fd 3, fs 1, ft 2.
uint32_t encode(Group g, Form f, Field bc, bool toAcc, uint32_t dest) {
    using E3 = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t);
    using E2 = uint32_t (*)(uint32_t, uint32_t, uint32_t);
    using EB = uint32_t (*)(Field, uint32_t, uint32_t, uint32_t, uint32_t);
    using A2 = uint32_t (*)(uint32_t, uint32_t, uint32_t);
    using A1 = uint32_t (*)(uint32_t, uint32_t);
    using AB = uint32_t (*)(Field, uint32_t, uint32_t, uint32_t);
    const int i = static_cast<int>(g);
    const E3 plain[] = {add, sub, mul, madd, msub};
    const E2 withI[] = {addi, subi, muli, maddi, msubi};
    const E2 withQ[] = {addq, subq, mulq, maddq, msubq};
    const EB withBc[] = {addBc, subBc, mulBc, maddBc, msubBc};
    const A2 accPlain[] = {adda, suba, mula, madda, msuba};
    const A1 accI[] = {addai, subai, mulai, maddai, msubai};
    const A1 accQ[] = {addaq, subaq, mulaq, maddaq, msubaq};
    const AB accBc[] = {addaBc, subaBc, mulaBc, maddaBc, msubaBc};
    if (toAcc) {
        switch (f) {
            case Form::Plain:
                return accPlain[i](dest, 1, 2);
            case Form::I:
                return accI[i](dest, 1);
            case Form::Q:
                return accQ[i](dest, 1);
            case Form::Bc:
                return accBc[i](bc, dest, 1, 2);
        }
    }
    switch (f) {
        case Form::Plain:
            return plain[i](dest, 3, 1, 2);
        case Form::I:
            return withI[i](dest, 3, 1);
        case Form::Q:
            return withQ[i](dest, 3, 1);
        case Form::Bc:
            return withBc[i](bc, dest, 3, 1, 2);
    }
    return 0;
}

std::vector<Variant> allVariants() {
    const char* groups[] = {"ADD", "SUB", "MUL", "MADD", "MSUB"};
    std::vector<Variant> v;
    for (int acc = 0; acc < 2; ++acc)
        for (int g = 0; g < 5; ++g) {
            const std::string base = std::string(groups[g]) + (acc ? "A" : "");
            v.push_back({base, Group(g), Form::Plain, kFieldX, acc == 1, 0});
            v.push_back({base + "i", Group(g), Form::I, kFieldX, acc == 1, 0});
            v.push_back({base + "q", Group(g), Form::Q, kFieldX, acc == 1, 0});
            for (int bc = 0; bc < 4; ++bc) v.push_back({base + "xyzw"[bc], Group(g), Form::Bc, Field(bc), acc == 1, 0});
        }
    return v;
}

// ---------------------------------------------------------------------------------------------------------
// The oracle: C arithmetic under FE_TOWARDZERO with the default MXCSR (no flushing), the flushing done here.

float flushIn(uint32_t w, bool clamp) {
    // Exponent 0 covers the zeros and all denormals; both become a zero of the same sign.
    if ((w & 0x7F80'0000) == 0) return flt(w & 0x8000'0000);
    // The test is on the exponent alone, so NaN patterns are clamped like infinities: 0xFFC00000
    // becomes 0xFF7FFFFF.
    if ((w & 0x7F80'0000) == 0x7F80'0000 && clamp) return flt((w & 0x8000'0000) | 0x7F7F'FFFF);
    return flt(w);
}
float flushOut(float v) {
    return std::fpclassify(v) == FP_SUBNORMAL ? std::copysign(0.0f, v) : v;
}

struct LaneResult {
    uint32_t stored;
    uint32_t mac;          // Z, S, U, O as bits 0-3
    bool twoNans = false;  // some host operation had two NaN operands: which one it returns is the host's
};

// Judges the value before clamping, so a clamped infinity still reports O: -inf is stored as
// 0xFF7FFFFF with mac 8 | 2 = 0xA. Exponent 255 counts as overflow for NaNs too. U is never set: a
// flushed underflow arrives as zero and reports Z.
LaneResult macRule(float v, bool resultClamp) {
    const uint32_t b = bits(v);
    const uint32_t sign = (b >> 31) ? 2 : 0;
    if ((b & 0x7FFF'FFFF) == 0) return {b, 1u | sign};
    if ((b & 0x7F80'0000) == 0x7F80'0000) return {resultClamp ? (b & 0x8000'0000) | 0x7F7F'FFFF : b, 8u | sign};
    return {b, sign};
}

// Works out one lane in a fixed order: flush or clamp the operands, compute, flush, then flag and
// clamp the result. The order of s and t matters for SUB, which is s - t, while MSUB is acc - s *
// t. The host's rounding mode is changed only around the arithmetic and is back to nearest on
// return.
LaneResult oracleLane(Group g, uint32_t s, uint32_t t, uint32_t acc, bool operandClamp, bool resultClamp) {
    const float sv = flushIn(s, operandClamp), tv = flushIn(t, operandClamp), av = flushIn(acc, operandClamp);
    std::fesetround(FE_TOWARDZERO);
    float r = 0;
    bool twoNans = std::isnan(sv) && std::isnan(tv);
    switch (g) {
        case Group::Add:
            r = flushOut(tv + sv);
            break;
        case Group::Sub:
            r = flushOut(sv - tv);
            break;
        case Group::Mul:
            r = flushOut(tv * sv);
            break;
        case Group::Madd:
        case Group::Msub: {
            // The product is rounded and flushed on its own before the addition, and isn't
            // clamped; a fused multiply-add would keep extra bits. It can also be a NaN made from
            // inf x 0, hence the second NaN check.
            const float product = flushOut(tv * sv);
            twoNans = twoNans || (std::isnan(product) && std::isnan(av));
            r = flushOut(g == Group::Madd ? product + av : av - product);
            break;
        }
    }
    std::fesetround(FE_TONEAREST);
    LaneResult result = macRule(r, resultClamp);
    result.twoNans = twoNans;
    return result;
}

// Operand words: normal values across the exponent range (so that sums and products overflow and underflow),
// the zeros, denormals, infinities, NaN patterns, FLT_MIN and FLT_MAX.
class Operands {
public:
    explicit Operands(uint32_t seed) : m_rng(seed) {}
    uint32_t word() {
        const uint32_t sign = (m_rng() & 1) << 31;
        switch (m_rng() % 10) {
            case 0:
                return sign | (m_rng() & 0x007F'FFFF);  // exponent 0
            case 1:
                return sign | 0x7F80'0000 | (m_rng() & 0x007F'FFFF);  // exponent 255
            case 2:
                return sign | (m_rng() % 2 ? bits(FLT_MIN) : bits(FLT_MAX));
            case 3:
                return sign | ((1 + m_rng() % 4) << 23) | (m_rng() & 0x007F'FFFF);  // near the bottom
            case 4:
                return sign | ((250 + m_rng() % 5) << 23) | (m_rng() & 0x007F'FFFF);  // near the top
            // About half of the words land here. Exponents 100 to 155 keep the product of two of
            // them well inside the range, at about 73 to 184; the cases above supply the extremes.
            default:
                return sign | ((100 + m_rng() % 56) << 23) | (m_rng() & 0x007F'FFFF);  // ordinary
        }
    }
    uint32_t dest() { return m_rng() % 16; }

private:
    std::mt19937 m_rng;
};

TEST_F(InterpVuFmac, EveryFormAgreesWithTheOracle) {
    struct Clamps {
        int32_t vu0, vu1;
    };
    const Clamps clampings[] = {{0, 0}, {1, 0}, {0, 1}};
    constexpr int kCasesPerVariant = 48;
    Operands gen(46);
    int compared = 0;
    for (const Variant& variant : allVariants()) {
        for (const Clamps& clamps : clampings) {
            setClamp(clamps.vu0, clamps.vu1);
            // Operands obey VU0's switch on both units, while results obey each unit's own; the
            // clampings {1, 0} and {0, 1} tell the two apart.
            const bool operandClamp = mqvuUnitSettings().clamp[0].overflowClamp;
            for (unsigned vu = 0; vu < 2; ++vu) {
                const bool resultClamp = mqvuUnitSettings().clamp[vu].overflowClamp;
                for (int n = 0; n < kCasesPerVariant; ++n) {
                    const uint32_t dest = gen.dest();
                    resetMachine();
                    // The registers are written through this reference before load and start and
                    // read after them, so neither call may reset the state.
                    VuUnitState& s = state(vu);
                    uint32_t fs[4], ft[4], acc[4], old[4];
                    for (int l = 0; l < 4; ++l) {
                        fs[l] = gen.word(), ft[l] = gen.word(), acc[l] = gen.word(), old[l] = gen.word();
                        s.vf[1].u[l] = fs[l], s.vf[2].u[l] = ft[l], s.acc.u[l] = acc[l], s.vf[3].u[l] = old[l];
                    }
                    const uint32_t scalar = gen.word();
                    s.vi[kViI].u[0] = scalar, s.vi[kViQ].u[0] = scalar;
                    uint32_t mac = 0;
                    uint32_t want[4];
                    bool comparable = true;
                    for (int l = 0; l < 4; ++l) {
                        const uint32_t t = variant.form == Form::Plain ? ft[l]
                                           : variant.form == Form::Bc  ? ft[variant.bc]
                                                                       : scalar;
                        const LaneResult r = oracleLane(variant.group, fs[l], t, acc[l], operandClamp, resultClamp);
                        // dest has x in its top bit, so lane 0 tests bit 3: dest 0x9 writes x and
                        // w.
                        const bool written = (dest >> (3 - l)) & 1;
                        if (written && r.twoNans) comparable = false;  // a lane with two NaNs is skipped
                        want[l] = written ? r.stored : (variant.toAcc ? acc[l] : old[l]);
                        // Each flag owns a nibble of the MAC word with x at its top bit: S (b = 1)
                        // in lane 0 gives 0x8 << 4 = 0x80, Z in lane 3 gives 0x1.
                        if (written)
                            for (int b = 0; b < 4; ++b)
                                if (r.mac & (1u << b)) mac |= (0x8u >> l) << (4 * b);
                    }
                    // The MAC word combines all written lanes, so one unpredictable lane drops the
                    // whole case.
                    if (!comparable) continue;
                    // Each nibble folds into one status bit: mac 0x88 gives 0x3. The sticky copies
                    // aren't part of statusFlag.
                    const uint32_t status = ((mac & 0xF) ? 1 : 0) | ((mac & 0xF0) ? 2 : 0) | ((mac & 0xF00) ? 4 : 0) |
                                            ((mac & 0xF000) ? 8 : 0);
                    load(vu,
                         ending({{encode(variant.group, variant.form, variant.bc, variant.toAcc, dest), lowerNop()}}));
                    start(vu, 100);
                    SCOPED_TRACE(variant.name + " on VU" + std::to_string(vu) + " clamps " +
                                 std::to_string(clamps.vu0) + "/" + std::to_string(clamps.vu1) + " dest " +
                                 std::to_string(dest) + " case " + std::to_string(n));
                    const VuQuad& got = variant.toAcc ? s.acc : s.vf[3];
                    for (int l = 0; l < 4; ++l)
                        ASSERT_EQ(got.u[l], want[l]) << std::hex << "lane " << l << " fs 0x" << fs[l] << " ft 0x"
                                                     << ft[l] << " acc 0x" << acc[l] << " scalar 0x" << scalar;
                    ASSERT_EQ(s.macFlag, mac);
                    ASSERT_EQ(s.statusFlag, status);
                    ASSERT_EQ(s.vi[kViMac].u[0], mac);
                    if (variant.toAcc) {
                        // VF3 was filled with a random word, so a form that wrote its x lane
                        // besides ACC would show here.
                        ASSERT_EQ(s.vf[3].u[0], old[0]);
                    }
                    ++compared;
                }
            }
        }
    }
    constexpr uint32_t kExceptionFlags = 0x3F;  // the oracle's own arithmetic raises them
    // Both the VU runs and the oracle's rounding changes must leave the caller's MXCSR modes as
    // they were; the six sticky exception bits are masked out.
    EXPECT_EQ(_mm_getcsr() & ~kExceptionFlags, m_callerMxcsr & ~kExceptionFlags);
    // All combinations make 70 x 3 x 2 x 48 = 20160 cases; more than nine tenths, 18144, must
    // really be compared, so the skipping can't empty the test unnoticed.
    EXPECT_GT(compared, 70 * 3 * 2 * kCasesPerVariant * 9 / 10);  // few cases fall out for two NaNs
}

// In the MADD case 0x3F800800 is 1 + 2^-12; its square, 1 + 2^-11 + 2^-24, is cut to 1 + 2^-11, so
// adding ACC's -1 leaves exactly 2^-11, 0x3A000000. The square of 2^-64 is 2^-128, below the
// smallest normal value 2^-126, and is flushed.
TEST_F(InterpVuFmac, EdgeCasesOfTheFloatRules) {
    const uint32_t kVf0[] = {0, 0, 0, bits(1.0f)};
    // With fd = 0 the sums are 0, -2, 0 and 1: Z for x and z (0xA) plus S for y (0x40) make 0x4A,
    // and VF0 keeps its constants. In the ADDx case, storing x early would feed 11 instead of 10
    // to the other lanes. ABS only clears bit 31, so the denormal 0x80000001 becomes 0x00000001
    // unflushed.
    runOnBoth({
        {"fd = 0 computes the flags and stores nothing", quadf(1, 1, -1, 0, 0) + quadf(2, -1, -1, 0, 1),
         ending({{add(kXyzw, 0, 1, 2), lowerNop()}}),
         quad(0, kVf0[0], kVf0[1], kVf0[2], kVf0[3]) + std::vector<Word>{{kMacWork, 0x4A}, {kStatusWork, 0x3}}},
        {"an empty dest clears every MAC lane and gives status 0",
         quadf(1, 1, 2, 3, 4) + quadf(3, 9, 9, 9, 9) + std::vector<Word>{{kMacWork, 0xFFFF}, {kStatusWork, 0xFFF}},
         ending({{add(0, 3, 1, 1), lowerNop()}}),
         quadf(3, 9, 9, 9, 9) + std::vector<Word>{{kMacWork, 0}, {kStatusWork, 0}}},
        {"ADDx with fd = ft uses the old ft.x in every lane", quadf(1, 1, 2, 3, 4) + quadf(2, 10, 0, 0, 0),
         ending({{addBc(kFieldX, kXyzw, 2, 1, 2), lowerNop()}}), quadf(2, 11, 12, 13, 14)},
        {"the smallest denormal times 2 is +0 with Z",
         quad(1, 0x0000'0001, 0, 0, 0) + quadf(2, 2, 0, 0, 0),
         ending({{mul(kX, 3, 1, 2), lowerNop()}}),
         {{vf(3, 0), 0}, {kMacWork, 0x8}, {kStatusWork, 0x1}}},
        {"1.0 + 0.75 x 2^-23 rounds toward zero to 1.0",
         quad(1, bits(1.0f), 0, 0, 0) + quad(2, 0x33C0'0000, 0, 0, 0),
         ending({{add(kX, 3, 1, 2), lowerNop()}}),
         {{vf(3, 0), bits(1.0f)}}},
        {"MADD rounds the product before the add",
         quad(1, 0x3F80'0800, 0, 0, 0) + quad(2, 0x3F80'0800, 0, 0, 0) + quadf(32, -1, 0, 0, 0),
         ending({{madd(kX, 3, 1, 2), lowerNop()}}),
         {{vf(3, 0), 0x3A00'0000}}},
        {"2^-64 x 2^-64 is +0 with Z and without U",
         quad(1, 0x1F80'0000, 0, 0, 0) + quad(2, 0x1F80'0000, 0, 0, 0),
         ending({{mul(kX, 3, 1, 2), lowerNop()}}),
         {{vf(3, 0), 0}, {kMacWork, 0x8}, {kStatusWork, 0x1}}},
        {"1.0 - 1.0 is +0 with Z and without S",
         quadf(1, 1, 0, 0, 0),
         ending({{sub(kX, 3, 1, 1), lowerNop()}}),
         {{vf(3, 0), 0}, {kMacWork, 0x8}}},
        {"ABS clears the sign of a NaN and leaves the flags alone",
         quad(1, 0xFFC0'0000, 0x8000'0001, 0xFF80'0000, 0xBF80'0000) +
             std::vector<Word>{{kMacWork, 0x1234}, {kStatusWork, 0x5}},
         ending({{abs(kXyzw, 2, 1), lowerNop()}}),
         quad(2, 0x7FC0'0000, 0x0000'0001, 0x7F80'0000, 0x3F80'0000) +
             std::vector<Word>{{kMacWork, 0x1234}, {kStatusWork, 0x5}}},
        {"ABS with ft = 0 changes nothing", quadf(1, -1, -1, -1, -1), ending({{abs(kXyzw, 0, 1), lowerNop()}}),
         quad(0, kVf0[0], kVf0[1], kVf0[2], kVf0[3])},
    });
}

}  // namespace
}  // namespace interp_vu_test
