// COP2 macro mode: the entry every COP2 word reaches, VU0 instructions translated around the macro set-up and
// finish and run on VU0's registers, the bad-opcode report, and the EE-recompiler services that end the
// process.

#include <gtest/gtest.h>

#include <string>

#include "tests/common/LogCapture.h"
#include "tests/vu/VuRecTestSupport.h"
#include "vu/VuRecOps.h"

using namespace vurec_test;
using namespace vuasm;

namespace {

// The primary opcode sits in bits 31-26, giving 0x48000000; kCo below adds bit 25, which turns the
// word into a VU0 instruction instead of a transfer or branch.
constexpr uint32_t kCop2 = 0x12u << 26;
constexpr uint32_t kCo = 1u << 25;

// `rs` fills bits 25-21, so it has to stay below 16: its bit 4 would land on kCo.
uint32_t rsWord(uint32_t rs) {
    return kCop2 | rs << 21;
}
uint32_t bc2Word(uint32_t rt) {
    return kCop2 | 8u << 21 | rt << 16;
}
// `funct` is the low six bits. Values 0x3C to 0x3F lead to the second table, so callers stay below
// 60.
uint32_t firstSpecialWord(uint32_t funct) {
    return kCop2 | kCo | funct;
}
// The index is split: its low two bits go to bits 1-0, the rest to bits 10-6, and bits 5-2 are all
// set. Index 100 gives 25 << 6 | 0x3C = 0x67C, so the word is 0x4A00067C.
uint32_t secondSpecialWord(uint32_t index) {
    return kCop2 | kCo | (index / 4) << 6 | 0x3C | (index & 3);
}
// A VU micro instruction as the EE issues it.
uint32_t macro(uint32_t vuWord) {
    // The mask keeps the destination and register fields and the function code, and drops the top
    // seven bits of the micro encoding, where the opcode and kCo go.
    return kCop2 | kCo | (vuWord & 0x01FF'FFFF);
}

// The handler is tested before the mnemonic, so an unknown entry reads "bad" whatever name it
// carries. A null mnemonic becomes "?", which matches no expected name.
std::string nameOf(const VuCop2Entry& e) {
    if (e.special == recCop2Unknown) return "bad";
    return e.mnemonic ? e.mnemonic : "?";
}

TEST(VuRecCop2Table, EveryWordReachesItsEntry) {
    for (uint32_t rs = 0; rs < 16; ++rs) {
        const char* names[16] = {"bad",   "QMFC2", "CFC2", "bad", "bad", "QMTC2", "CTC2", "bad",
                                 nullptr, "bad",   "bad",  "bad", "bad", "bad",   "bad",  "bad"};
        // rs 8 is the BC2 group, decoded further by rt in the next loop; its null name must not
        // reach the string comparison.
        if (rs == 8) continue;
        EXPECT_EQ(nameOf(recVuCop2Entry(rsWord(rs))), names[rs]) << "rs " << rs;
    }
    for (uint32_t rt = 0; rt < 32; ++rt) {
        const char* names[4] = {"BC2F", "BC2T", "BC2FL", "BC2TL"};
        EXPECT_EQ(nameOf(recVuCop2Entry(bc2Word(rt))), rt < 4 ? names[rt] : "bad") << "rt " << rt;
    }
    const char* first[60] = {
        "ADDx",  "ADDy",  "ADDz",  "ADDw",  "SUBx", "SUBy", "SUBz", "SUBw",  "MADDx",   "MADDy",    "MADDz",  "MADDw",
        "MSUBx", "MSUBy", "MSUBz", "MSUBw", "MAXx", "MAXy", "MAXz", "MAXw",  "MINIx",   "MINIy",    "MINIz",  "MINIw",
        "MULx",  "MULy",  "MULz",  "MULw",  "MULq", "MAXi", "MULi", "MINIi", "ADDq",    "MADDq",    "ADDi",   "MADDi",
        "SUBq",  "MSUBq", "SUBi",  "MSUBi", "ADD",  "MADD", "MUL",  "MAX",   "SUB",     "MSUB",     "OPMSUB", "MINI",
        "IADD",  "ISUB",  "IADDI", "bad",   "IAND", "IOR",  "bad",  "bad",   "VCALLMS", "VCALLMSR", "bad",    "bad",
    };
    for (uint32_t funct = 0; funct < 60; ++funct)
        EXPECT_EQ(nameOf(recVuCop2Entry(firstSpecialWord(funct))), first[funct]) << "funct " << funct;
    const char* second[68] = {
        "ADDAx",  "ADDAy",  "ADDAz",  "ADDAw",  "SUBAx",  "SUBAy",  "SUBAz",  "SUBAw",  "MADDAx", "MADDAy",
        "MADDAz", "MADDAw", "MSUBAx", "MSUBAy", "MSUBAz", "MSUBAw", "ITOF0",  "ITOF4",  "ITOF12", "ITOF15",
        "FTOI0",  "FTOI4",  "FTOI12", "FTOI15", "MULAx",  "MULAy",  "MULAz",  "MULAw",  "MULAq",  "ABS",
        "MULAi",  "CLIP",   "ADDAq",  "MADDAq", "ADDAi",  "MADDAi", "SUBAq",  "MSUBAq", "SUBAi",  "MSUBAi",
        "ADDA",   "MADDA",  "MULA",   "bad",    "SUBA",   "MSUBA",  "OPMULA", "NOP",    "MOVE",   "MR32",
        "bad",    "bad",    "LQI",    "SQI",    "LQD",    "SQD",    "DIV",    "SQRT",   "RSQRT",  "WAITQ",
        "MTIR",   "MFIR",   "ILWR",   "ISWR",   "RNEXT",  "RGET",   "RINIT",  "RXOR",
    };
    // Seven bits of index make 128 encodings; those from 68 up have no instruction and must all
    // reach the unknown handler.
    for (uint32_t index = 0; index < 128; ++index)
        EXPECT_EQ(nameOf(recVuCop2Entry(secondSpecialWord(index))), index < 68 ? second[index] : "bad")
            << "index " << index;

    struct Mode {
        const char* name;
        uint32_t word;
        uint32_t mode;
    };
    // The mode is compared as a whole, so a surplus bit fails just as a missing one does.
    const Mode modes[] = {
        {"MULq", macro(mulq(kXyzw, 3, 1)), kVuMacroFlags | kVuMacroReadsQ},
        {"DIV", macro(div(1, kFieldX, 2, kFieldY)), kVuMacroReadsQ | kVuMacroWritesQ},
        {"CLIP", macro(clip(1, 2)), kVuMacroClip},
        {"ADD", macro(add(kXyzw, 1, 2, 3)), kVuMacroFlags},
        {"MAX", macro(max(kXyzw, 1, 2, 3)), 0},
        {"IADD", macro(iadd(1, 2, 3)), kVuMacroLower},
        {"RNEXT", macro(rnext(kXyzw, 1)), kVuMacroLower},
        {"SQI", macro(sqi(kXyzw, 1, 2)), 0},
    };
    for (const Mode& m : modes) {
        EXPECT_EQ(nameOf(recVuCop2Entry(m.word)), m.name);
        EXPECT_EQ(recVuCop2Entry(m.word).mode, m.mode) << m.name;
    }
}

class VuRecCop2 : public VuRecTest {
protected:
    // Translates `word` as the EE's current instruction into a buffer of its own and runs the code.
    void translateAndRun(uint32_t word) {
        // recVuCop2Translate takes no argument and reads the instruction from the EE state, so the
        // word has to be stored before the harness runs.
        mqvuEeState().code = word;
        JitHarness harness;
        harness.run([] { recVuCop2Translate(); });
    }
    static VuUnitState& vu0() { return mqvuVu0State(); }
};

// The steps share one register state: MULq uses the Q set up here, DIV then replaces it, and CLIP
// relies on VF1.w still being 4.
TEST_F(VuRecCop2, MacroInstructionsWorkOnVu0sRegisters) {
    vu0().vf[1] = {{1.0f, 2.0f, 3.0f, 4.0f}};
    vu0().vf[2] = {{-1.0f, 8.0f, 0.5f, 2.0f}};
    vu0().vi[kViQ].f[0] = 0.5f;

    // VF3 = VF1 * 0.5, so x is 0.5 and w is 2.
    translateAndRun(macro(mulq(kXyzw, 3, 1)));  // reads Q
    EXPECT_EQ(vu0().vf[3].f[0], 0.5f);
    EXPECT_EQ(vu0().vf[3].f[3], 2.0f);

    translateAndRun(macro(div(1, kFieldZ, 2, kFieldY)));  // writes Q: 3 / 8
    EXPECT_EQ(vu0().vi[kViQ].f[0], 0.375f);
    EXPECT_EQ(vu0().vf[1].f[2], 3.0f);

    // Starting with all six low bits set shows the shift: the old judgement moves up to 0xFC0 and
    // the new one, 0x04 for +y, fills the low bits, giving 0xFC4.
    vu0().vi[kViClip].u[0] = 0x3F;
    translateAndRun(macro(clip(2, 1)));  // (-1, 8, 0.5) against w = 4: y beyond +w
    EXPECT_EQ(vu0().vi[kViClip].u[0], (0x3Fu << 6) | 0x04u);

    vu0().vi[4].u[0] = 5;
    vu0().vi[5].u[0] = 7;
    translateAndRun(macro(iadd(6, 4, 5)));
    EXPECT_EQ(vu0().vi[6].u[0] & 0xFFFF, 12u);
    EXPECT_EQ(recVuProgramCache(0).macroMode, 0u);  // the finish leaves macro mode
}

// Index 100 lies past the last entry, 67. The log must show the full instruction word, and the
// code buffer must stay untouched.
TEST_F(VuRecCop2, ABadOpcodeIsReportedAndEmitsNothing) {
    testing_support::LogCapture log;
    mqvuEeState().code = secondSpecialWord(100);
    const auto code = disassembleEmitted([] { recVuCop2Translate(); });
    EXPECT_TRUE(code.empty());
    EXPECT_TRUE(log.Contains("Cop2 bad opcode: 4a00067c"));
}

using VuRecCop2DeathTest = VuRecCop2;

TEST_F(VuRecCop2DeathTest, TheEeRecompilerServicesEndTheProcessNamingThemselves) {
    struct Row {
        uint32_t word;
        const char* service;
    };
    // Bit 0 is the interlock bit; rt goes in bits 20-16 and rd in bits 15-11. The two QMFC2 rows
    // differ in that bit alone and so stop at different services.
    const Row rows[] = {
        {rsWord(1), "Unreachable: _vu0FinishMicro"},                          // QMFC2 without the interlock bit
        {rsWord(1) | 1, "Unreachable: _allocGPRtoXMMreg"},                    // QMFC2 with it
        {rsWord(6) | 3u << 16 | 5u << 11 | 1, "Unreachable: _eeMoveGPRtoR"},  // CTC2 to VI05
        {bc2Word(1), "Unreachable: TrySwapDelaySlot"},
        {bc2Word(3), "Unreachable: R5900::Dynarec::recDoBranchImm"},
        {firstSpecialWord(56), "Unreachable: iFlushCall"},
    };
    for (const Row& row : rows) {
        mqvuEeState().code = row.word;
        // The statement runs in a child process that has the word stored above, so the loop
        // survives each death. The service string is matched as a regular expression against the
        // child's stderr.
        EXPECT_DEATH(disassembleEmitted([] { recVuCop2Translate(); }), row.service) << row.service;
    }
}

// rt is 3, not the zero register, so the empty output comes from the destination alone.
TEST_F(VuRecCop2, TransfersToIgnoredRegistersEmitNothing) {
    for (uint32_t rd : {0u, 17u, 26u, 29u}) {
        mqvuEeState().code = rsWord(6) | 3u << 16 | rd << 11;
        EXPECT_TRUE(disassembleEmitted([] { recVuCop2Translate(); }).empty()) << "CTC2 to " << rd;
    }
    // rt is left 0, so the value read would have nowhere to go.
    mqvuEeState().code = rsWord(2);  // CFC2 into the EE's zero register
    EXPECT_TRUE(disassembleEmitted([] { recVuCop2Translate(); }).empty());
}

}  // namespace
