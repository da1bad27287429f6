// MAC, status and clip flags: their computation, the overflow clamps, and how retirement makes them visible.

#include "tests/vu/InterpVuTestSupport.h"

namespace interp_vu_test {
namespace {

using namespace vuasm;

class InterpVuFlags : public InterpVuTest {};

constexpr uint32_t kInf = 0x7F80'0000, kMax = 0x7F7F'FFFF;

TEST_F(InterpVuFlags, AnFmacResultSetsMacAndStatusAndTheirStickyCopies) {
    // x is the top bit of each MAC nibble: -0 + -0 = -0 sets Z (0x8) and S (0x80), giving 0x88.
    // Starting the MAC word at 0xFFFF shows that the lanes outside dest are cleared too. Status
    // gets 0x3, and VI16 adds the sticky copies 0xC0.
    runOnBoth({{"ADD.xw giving x = -0 and w = 1",
                quadf(2, -0.0f, 5, 5, 0.5f) + quadf(3, -0.0f, 5, 5, 0.5f) +
                    std::vector<Word>{{kMacWork, 0xFFFF}, {vi(kViStatus), 0}},
                ending({{add(kXw, 1, 2, 3), lowerNop()}}),
                {{vf(1, 0), 0x8000'0000},
                 {vf(1, 3), bits(1.0f)},
                 {kMacWork, 0x88},
                 {vi(kViMac), 0x88},
                 {vi(kViStatus), 0xC3}}}});
}

TEST_F(InterpVuFlags, OverflowClampsActOnOperandsForVu0sSwitchAndOnResultsForEach) {
    struct Row {
        const char* name;
        unsigned vu;
        int32_t vu0Clamp, vu1Clamp;
        uint32_t a, b;
        uint32_t result, mac;
    };
    // With VU0's switch on, inf + inf becomes max + max, which rounds toward zero back to max and
    // leaves the O flag clear. VU1's switch only clamps the stored result, so O (0x8000) is still
    // set.
    const Row rows[] = {
        {"VU1 inf + 1, VU1's clamp on", 1, 0, 1, kInf, bits(1.0f), kMax, 0x8000},
        {"VU1 inf + 1, both off", 1, 0, 0, kInf, bits(1.0f), kInf, 0x8000},
        {"VU0 inf + 1, VU1's clamp on", 0, 0, 1, kInf, bits(1.0f), kInf, 0x8000},
        {"VU1 inf + inf, VU0's clamp on", 1, 1, 0, kInf, kInf, kMax, 0},
        {"VU0 inf + inf, VU0's clamp on", 0, 1, 0, kInf, kInf, kMax, 0},
        {"VU0 -max + -max, VU0's clamp on", 0, 1, 0, 0xFF7F'FFFF, 0xFF7F'FFFF, 0xFF7F'FFFF, 0x80},
    };
    for (const Row& row : rows) {
        setClamp(row.vu0Clamp, row.vu1Clamp);
        const uint32_t status = (row.mac & 0x8000 ? 0x208u : 0u) | (row.mac & 0x80 ? 0x82u : 0u);
        runCase(row.vu, {row.name,
                         {{vf(2, 0), row.a}, {vf(3, 0), row.b}},
                         ending({{add(kX, 1, 2, 3), lowerNop()}}),
                         {{vf(1, 0), row.result}, {vi(kViMac), row.mac}, {vi(kViStatus), status}}});
    }
}

TEST_F(InterpVuFlags, FssetBesideAnFmacUpperKeepsIAndD) {
    runOnBoth({{"ADD with FSSET 0xFC0",
                quadf(2, 1, 0, 0, 0) + std::vector<Word>{{vi(kViStatus), 0x3F}},
                ending({{add(kX, 1, 2, 2), fsset(0xFC0)}}),
                {{kStatusWork, 0xFC0}, {vi(kViStatus), 0xFF0}}},
               {"FSSET keeps the current bits of the working word",
                {{kStatusWork, 0x2A}},
                ending({{nop(), fsset(0xFFF)}}),
                {{kStatusWork, 0xFEA}}}});
}

TEST_F(InterpVuFlags, DivisionFlagsAppearWithQAndTheirStickyCopiesStay) {
    std::vector<Pair> program(10);
    program[0] = {nop(), div(0, kFieldW, 0, kFieldX)};  // 1 / 0
    program[7] = {nop(), div(0, kFieldW, 0, kFieldW)};  // 1 / 1
    program[8] = {nop(), waitq()};
    // The first DIV's Q and flags appear with the eighth pair, seven cycles after issue. WAITQ
    // then holds until the second DIV, issued at cycle 7, is done at 14, and its own cycle makes
    // 15. The valid division clears D (0x20) but not the sticky 0x800.
    runStepsOnBoth({{"DIV 1/0, then a valid DIV",
                     {},
                     program,
                     {{1, {{vi(kViStatus), 0}, {kStatusWork, 0x820}}},
                      {2, {}},
                      {3, {}},
                      {4, {}},
                      {5, {}},
                      {6, {}},
                      {7, {{vi(kViStatus), 0}}},
                      {8, {{vi(kViStatus), 0x820}, {vi(kViQ), kMax}}},
                      {15, {{vi(kViStatus), 0x800}, {vi(kViQ), bits(1.0f)}}}}}});
}

TEST_F(InterpVuFlags, TheClipFlagKeepsTheLastFourJudgements) {
    std::vector<Pair> program;
    for (uint32_t fs = 1; fs <= 5; ++fs) program.push_back({clip(fs, 6), lowerNop()});
    // Each CLIP shifts the flag left by six bits and adds its judgement; 24 bits hold four, so the
    // first CLIP's 0x9 and the preset ones are gone after the fifth.
    runOnBoth({{"five CLIPs",
                quadf(1, 3, -3, 1, 0) + quadf(2, -3, 0, 0, 0) + quadf(3, 0, 3, 0, 0) + quadf(4, 0, 0, 3, 0) +
                    quadf(5, 0, 0, -3, 0) + quadf(6, 0, 0, 0, 2) + std::vector<Word>{{kClipWork, 0xFF'FFFF}},
                ending(program),
                {{vi(kViClip), (0x2u << 18) | (0x4u << 12) | (0x10u << 6) | 0x20u}}}});
}

}  // namespace
}  // namespace interp_vu_test
