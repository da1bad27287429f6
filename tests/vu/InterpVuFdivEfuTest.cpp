// The division unit (DIV, SQRT, RSQRT) and the elementary-function unit.

#include <cmath>
#include <numbers>

#include "tests/vu/InterpVuTestSupport.h"

namespace interp_vu_test {
namespace {

using namespace vuasm;

class InterpVuFdivEfu : public InterpVuTest {};

constexpr uint32_t kMax = 0x7F7F'FFFF, kNegMax = 0xFF7F'FFFF, kNegZero = 0x8000'0000;
// Each constant joins a current flag with its sticky copy six places up: 0x10 << 6 = 0x400 for I,
// 0x20 << 6 = 0x800 for D.
constexpr uint32_t kStatusI = 0x410, kStatusD = 0x820;  // with their sticky copies, as VI16 shows them

// Q = VF1.x op VF2.x; VI16 at the end holds the division's flags.
VuCase division(const char* name, uint32_t word, uint32_t n, uint32_t d, uint32_t q, uint32_t status) {
    // The division sits in the E-bit pair with a single pair after it, so the case also relies on
    // the end of the program making a still pending Q and its flags visible.
    return {
        name, {{vf(1, 0), n}, {vf(2, 0), d}}, {{nop() | kEBit, word}, {}}, {{vi(kViQ), q}, {vi(kViStatus), status}}};
}

TEST_F(InterpVuFdivEfu, DivisionsAndTheirFlags) {
    const uint32_t d = div(1, kFieldX, 2, kFieldX), s = sqrt(2, kFieldX), r = rsqrt(1, kFieldX, 2, kFieldX);
    const uint32_t one = bits(1.0f), zero = 0;
    runOnBoth({
        division("DIV 1/0", d, one, zero, kMax, kStatusD),
        division("DIV -1/+0", d, bits(-1.0f), zero, kNegMax, kStatusD),
        division("DIV 1/-0", d, one, kNegZero, kNegMax, kStatusD),
        division("DIV 0/0", d, zero, zero, kMax, kStatusI),
        division("DIV -0/0", d, kNegZero, zero, kNegMax, kStatusI),
        division("DIV by a denormal", d, one, 0x0000'0001, kMax, kStatusD),
        division("DIV 1/3", d, one, bits(3.0f), 0x3EAA'AAAA, 0),
        division("SQRT -4", s, 0, bits(-4.0f), bits(2.0f), kStatusI),
        division("SQRT -0", s, 0, kNegZero, 0, 0),
        division("RSQRT 1/sqrt(0)", r, one, zero, kMax, kStatusD),
        division("RSQRT 0/sqrt(0)", r, zero, zero, 0, kStatusD | kStatusI),
        division("RSQRT -0/sqrt(0)", r, kNegZero, zero, kNegZero, kStatusD | kStatusI),
        division("RSQRT 1/sqrt(-4)", r, one, bits(-4.0f), bits(0.5f), kStatusI),
    });
}

TEST_F(InterpVuFdivEfu, DivisionsReadTheirSelectedLanes) {
    // Only the selected lanes give 6 / 3 = 2. A wrong numerator lane would give 0, a wrong divisor
    // lane the largest finite value.
    runOnBoth({{"DIV VF1.w / VF2.z",
                quadf(1, 0, 0, 0, 6) + quadf(2, 0, 0, 3, 0),
                ending({{nop(), div(1, kFieldW, 2, kFieldZ)}}),
                {{vi(kViQ), bits(2.0f)}}}});
}

// P = the EFU operation `word` on VF1.
VuCase efu(const char* name, uint32_t word, std::vector<Word> vf1, uint32_t p) {
    // The expected status of 0 also holds the EFU to raising no flags, even for a root of -4.
    return {name, vf1, {{nop() | kEBit, word}, {}}, {{vi(kViP), p}, {vi(kViStatus), 0}}};
}

TEST_F(InterpVuFdivEfu, ElementaryFunctions) {
    const auto v340 = quadf(1, 3, 4, 0, 0);
    const uint32_t quarterPi = 0x3F49'0FDB;
    // ERSADD of zero gives 0, not infinity, and ESQRT and ERSQRT hand a negative operand back
    // unchanged. ERLENG is 1/5 rounded toward zero, so 0x3E4CCCCC rather than the nearest value,
    // 0x3E4CCCCD.
    runOnBoth({
        efu("ESADD (3, 4, 0)", esadd(1), v340, bits(25.0f)),
        efu("ELENG (3, 4, 0)", eleng(1), v340, bits(5.0f)),
        efu("ERLENG (3, 4, 0)", erleng(1), v340, 0x3E4C'CCCC),
        efu("ERSADD of zero", ersadd(1), quadf(1, 0, 0, 0, 0), 0),
        efu("ESUM", esum(1), quadf(1, 1, 2, 3, 4), bits(10.0f)),
        efu("ERCPR -0", ercpr(1, kFieldX), quad(1, kNegZero, 0, 0, 0), kNegZero),
        efu("ERCPR 4 (fsf y)", ercpr(1, kFieldY), quadf(1, 0, 4, 0, 0), bits(0.25f)),
        efu("ERCPR +inf", ercpr(1, kFieldX), quad(1, 0x7F80'0000, 0, 0, 0), 0),
        efu("ESQRT -4", esqrt(1, kFieldX), quadf(1, -4, 0, 0, 0), bits(-4.0f)),
        efu("ERSQRT -4", ersqrt(1, kFieldX), quadf(1, -4, 0, 0, 0), bits(-4.0f)),
        efu("ERSQRT 4", ersqrt(1, kFieldZ), quadf(1, 0, 0, 4, 0), bits(0.5f)),
        efu("EATAN 1", eatan(1, kFieldX), quadf(1, 1, 0, 0, 0), quarterPi),
        efu("EATANxy y = x", eatanxy(1), quadf(1, 2.5f, 2.5f, 0, 0), quarterPi),
        efu("EATANxz z = x", eatanxz(1), quadf(1, 7, 0, 7, 0), quarterPi),
        efu("ESIN 0", esin(1, kFieldX), quadf(1, 0, 0, 0, 0), 0),
        efu("EEXP 0", eexp(1, kFieldW), quadf(1, 0, 0, 0, 0), bits(1.0f)),
    });
}

TEST_F(InterpVuFdivEfu, Vu0sClampSwitchGovernsEfuOperands) {
    setClamp(1, 0);
    const auto infThenMinusMax = quad(1, 0x7F80'0000, 0, 0, 0xFF7F'FFFF);
    // Both units run with only VU0's switch on. ESUM reads the infinity as +max, so max - max = 0;
    // in ERCPR, 1 / max is denormal and is flushed to 0.
    runOnBoth({
        efu("ERCPR +inf reads the largest finite value", ercpr(1, kFieldX), quad(1, 0x7F80'0000, 0, 0, 0), 0),
        efu("ESUM (+inf, 0, 0, -max) with the clamp", esum(1), infThenMinusMax, 0),
    });
    setClamp(0, 0);
    runOnBoth({efu("ESUM (+inf, 0, 0, -max) without it", esum(1), infThenMinusMax, 0x7F80'0000)});
}

// The series against the C library over tables of inputs.
TEST_F(InterpVuFdivEfu, SeriesAgreeWithTheCLibrary) {
    struct Function {
        const char* name;
        uint32_t word;
        double from, to;
        double (*reference)(double);
    };
    const Function functions[] = {
        {"EATAN", eatan(1, kFieldX), 0.0, 10.0, [](double x) { return std::atan(x); }},
        {"ESIN", esin(1, kFieldX), -std::numbers::pi / 2, std::numbers::pi / 2, [](double t) { return std::sin(t); }},
        {"EEXP", eexp(1, kFieldX), 0.0, 1.0, [](double t) { return std::exp(-t); }},
    };
    constexpr int kSteps = 200;
    for (const Function& f : functions) {
        // Loaded once per function: the loop resets the VU state for each input, so the program
        // must outlive mqvuResetVuState.
        load(1, ending({{nop(), f.word}}));
        for (int i = 0; i <= kSteps; ++i) {
            const float x = static_cast<float>(f.from + (f.to - f.from) * i / kSteps);
            mqvuResetVuState();
            mqvuVu1State().vf[1].f[0] = x;
            start(1, 1000);
            // The reference gets the same rounded float x as the VU, so rounding the table
            // position adds no error; the 1e-5 tolerance is absolute.
            EXPECT_NEAR(mqvuVu1State().vi[kViP].f[0], f.reference(x), 1e-5) << f.name << "(" << x << ")";
        }
    }
}

}  // namespace
}  // namespace interp_vu_test
