// MAX and MINI, the fixed-point conversions, CLIP and the outer product.

#include "tests/vu/InterpVuTestSupport.h"

namespace interp_vu_test {
namespace {

using namespace vuasm;

// Runs upper instructions paired with a lower NOP and compares result lanes and flag words bit for
// bit. Each table goes through runOnBoth, so a row must hold on VU0 and on VU1 from a freshly
// reset machine. Inputs are mostly edge values, such as signed zeros, denormals, infinities and
// NaN patterns, where plain host float operations would give other answers.
class InterpVuOtherUpper : public InterpVuTest {};

constexpr uint32_t kInf = 0x7F80'0000, kNegInf = 0xFF80'0000, kQNan = 0x7FC0'0000, kNegQNan = 0xFFC0'0000;

// NaN patterns rank as ordinary values beyond infinity, so MAX of +Inf and 0x7FC00000 gives the
// latter, and -0 ranks below +0. In the MAXx row the destination is also the broadcast source:
// lanes z and w must use the old x of 2, as rereading it after lane x was written would give 3.
// MINIi must return the denormal 1 unflushed.
TEST_F(InterpVuOtherUpper, MaxAndMiniOrderWordsAsFloats) {
    const auto a = quad(1, 0x8000'0000, bits(-1.0f), kInf, kNegInf);
    const auto b = quad(2, 0, bits(-2.0f), kQNan, kNegQNan);
    runOnBoth({
        {"MAX and MINI", a + b, ending({{max(kXyzw, 3, 1, 2), lowerNop()}, {mini(kXyzw, 4, 1, 2), lowerNop()}}),
         quad(3, 0, bits(-1.0f), kQNan, kNegInf) + quad(4, 0x8000'0000, bits(-2.0f), kInf, kNegQNan)},
        {"MAXx with fd = ft uses the old ft.x, MINIi reads I raw",
         quadf(1, 3, 5, -3, 0) + quadf(2, 2, 9, 9, 9) + std::vector<Word>{{vi(kViI), 0x0000'0001}},
         ending({{maxBc(kFieldX, kXyzw, 2, 1, 2), lowerNop()}, {minii(kXyzw, 5, 1), lowerNop()}}),
         quadf(2, 3, 5, 2, 2) + quad(5, 1, 1, bits(-3.0f), 0)},
        {"MAX with fd = 0 changes nothing and no flag", quadf(1, 5, 5, 5, 5) + std::vector<Word>{{kMacWork, 0x1234}},
         ending({{max(kXyzw, 0, 1, 1), lowerNop()}}),
         quad(0, 0, 0, 0, bits(1.0f)) + std::vector<Word>{{kMacWork, 0x1234}}},
    });
}

// Values out of range clamp by sign, NaN patterns included. The x86 truncating conversion returns
// 0x80000000 for each of them, so the positive side needs handling of its own. The scale counts
// too: 65536 * 2^15 is 2^31 and clamps to 0x7FFFFFFF, while -0.5 * 2^15 is -16384, or 0xFFFFC000.
TEST_F(InterpVuOtherUpper, FtoiSaturatesBeforeItConverts) {
    runOnBoth({
        {"FTOI0",
         quad(1, bits(2147483520.0f), 0x4F00'0000, 0xCF00'0000, kQNan) +
             quad(2, kNegQNan, bits(-1.5f), 0x0000'0001, kInf),
         ending({{ftoi(0, kXyzw, 3, 1), lowerNop()}, {ftoi(0, kXyzw, 4, 2), lowerNop()}}),
         quad(3, 2147483520u, 0x7FFF'FFFF, 0x8000'0000, 0x7FFF'FFFF) +
             quad(4, 0x8000'0000, 0xFFFF'FFFF, 0, 0x7FFF'FFFF)},
        {"FTOI4, FTOI12, FTOI15", quadf(1, 1.0f, 1.0f, 65536.0f, -0.5f),
         ending({{ftoi(4, kX, 3, 1), lowerNop()},
                 {ftoi(12, kY, 3, 1), lowerNop()},
                 {ftoi(15, kZ | kW, 3, 1), lowerNop()}}),
         quad(3, 16, 4096, 0x7FFF'FFFF, 0xFFFF'C000)},
        {"FTOI with ft = 0 changes nothing", quadf(1, 7, 7, 7, 7), ending({{ftoi(0, kXyzw, 0, 1), lowerNop()}}),
         quad(0, 0, 0, 0, bits(1.0f))},
    });
}

// 0x7FFFFFFF does not fit a float's 24-bit significand. Rounding toward zero gives 0x4EFFFFFF,
// where rounding to nearest would give 0x4F000000.
TEST_F(InterpVuOtherUpper, ItofConvertsTowardZeroThenScales) {
    runOnBoth({{"ITOF0, ITOF4, ITOF12, ITOF15", quad(1, 0x7FFF'FFFF, 16, static_cast<uint32_t>(-4096), 32768),
                ending({{itof(0, kX, 3, 1), lowerNop()},
                        {itof(4, kY, 3, 1), lowerNop()},
                        {itof(12, kZ, 3, 1), lowerNop()},
                        {itof(15, kW, 3, 1), lowerNop()}}),
                quad(3, 0x4EFF'FFFF, bits(1.0f), bits(-1.0f), bits(1.0f))}});
}

// From bit 0 up the flags are +x, -x, +y, -y, +z, -z, and the bound is the absolute value of w.
// With w = -2, x = 3 sets bit 0 and y = -3 sets bit 3, giving 0b001001.
TEST_F(InterpVuOtherUpper, ClipJudgesXyzAgainstPlusMinusW) {
    runOnBoth({
        {"w = 2",
         quadf(1, 3, -3, 1, 0) + quadf(2, 0, 0, 0, -2),
         ending({{clip(1, 2), lowerNop()}}),
         {{vi(kViClip), 0b001001}, {kMacWork, 0}}},
        {"w = 0: normal lanes are outside, denormal ones inside",
         quad(1, bits(1.0f), bits(-1.0f), 0x8000'0005, 0) + quad(2, 0, 0, 0, 0),
         ending({{clip(1, 2), lowerNop()}}),
         {{vi(kViClip), 0b001001}}},
        {"a denormal w counts as zero",
         quad(1, bits(1.0e-30f), 0x0000'0003, bits(-1.0e-30f), 0) + quad(2, 0, 0, 0, 0x8000'0010),
         ending({{clip(1, 2), lowerNop()}}),
         {{vi(kViClip), 0b100001}}},
    });
}

// OPMULA crosses the lanes: x is 2 * 6, y is 3 * 4 and z is 1 * 5. The preset MAC word 0x1111
// holds lane w's bit in each group of four, and these must survive. In the last row VF1 is both
// operand and destination, so the lanes must be read before one is written: y is 12 - 6 * 1, which
// needs the old x.
TEST_F(InterpVuOtherUpper, OuterProductUsesLanesXyzOnly) {
    const auto fs = quadf(1, 1, 2, 3, 99), ft = quadf(2, 4, 5, 6, 99);
    runOnBoth({
        {"OPMULA keeps ACC.w and lane w's MAC bits",
         fs + ft + quadf(32, 0, 0, 0, 7) + std::vector<Word>{{kMacWork, 0x1111}}, ending({{opmula(1, 2), lowerNop()}}),
         quadf(32, 12, 12, 5, 7) + std::vector<Word>{{kMacWork, 0x1111}, {kStatusWork, 0xF}}},
        {"OPMSUB with fd = 0 updates the flags only", fs + ft + quadf(32, 12, 12, 5, 0),
         ending({{opmsub(0, 1, 2), lowerNop()}}),
         quad(0, 0, 0, 0, bits(1.0f)) + std::vector<Word>{{kMacWork, 0xE}, {kStatusWork, 0x1}}},
        {"OPMULA then OPMSUB: the cross product into fs", fs + ft,
         ending({{opmula(1, 2), lowerNop()}, {opmsub(1, 2, 1), lowerNop()}}), quadf(1, 12 - 15, 12 - 6, 5 - 8, 99)},
    });
}

}  // namespace
}  // namespace interp_vu_test
