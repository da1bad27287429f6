// Random VU1 programs of every instruction family (tests/vu/VuRandomPrograms.h) on the interpreter and on the
// recompiler: the recompiler, under every combination of the XGKICK timing, I-bit and flag-skip switches, at
// clamp levels 0 and 1, in one run and in slices of 1, 7 and 64 cycles, must leave the interpreter's state.
//
// Where the recompiler is meant to act otherwise than the interpreter, the programs keep out:
//
// | the recompiler                                                               | kept out by                     |
// |------------------------------------------------------------------------------|---------------------------------|
// | clamps at level 1 only the operands its clamp bits name                      | finite operands and results     |
// | gives +0.0 for SUB and SUBA of a register from itself, infinities and NaNs   | finite values                   |
// | included                                                                     |                                 |
// | writes exactly the dest fields of OPMULA and OPMSUB (the interpreter x, y, z)| their dest is always xyz        |
// | clears the MAC flag's w bits in OPMULA and OPMSUB; the interpreter keeps     | the op before leaves them clear |
// | those of the op before                                                       |                                 |
// | sets I for SQRT and RSQRT of -0.0 and of negative denormals                  | roots of inputs and of VF00     |
// | divides by a zero root in RSQRT, ERSADD, ERLENG, ERSQRT and ERCPR without a  | inputs (0.25 to 2) only         |
// | test                                                                         |                                 |
// | takes ESQRT and ERSQRT of a negative operand's magnitude                     | inputs only                     |
// | adds ESUM in another order and sums ESIN, EATAN, EATANxy, EATANxz and EEXP   | these five and ESUM are not     |
// | in single precision (the last bits differ)                                   | generated                       |
// | reads the first of several dest fields in ILW and ILWR (the interpreter the  | one dest field                  |
// | last)                                                                        |                                 |
// | addresses quadword -1 in LQD and SQD through VI00 (the interpreter 0)        | data pointers VI9, VI10 only    |
// | advances R in RNEXT with ft = VF00                                           | ft is never VF00                |
// | keeps bits 23-31 of R in RXOR                                                | R always holds 1.0's exponent   |
// | still does the R or VI part of RNEXT, LQI and LQD beside an upper op writing | they write other VFs than the   |
// | the same VF; the interpreter drops them whole                                | upper ops                       |
// | makes every VI read of an ILW or ILWR result wait until it lands; the        | ILW and ILWR load into VI7 and  |
// | interpreter waits only in branches                                           | VI8, which only branches read;  |
// |                                                                              | one ILW reads VI8 itself        |
// | clears in FSSET the sticky bits of status updates of its own pair and of     | FSSET after three pairs that    |
// | those still on their way, which the interpreter ORs in as they land; and     | write no status flag, and right |
// | the interpreter's FMAC-pipe ops without flags republish its working status   | before a flag write             |
// | bits as sticky ones after FSSET                                              |                                 |
// | reads in a branch the new value of a VI that a flag instruction wrote in the | no flag instruction, XTOP or    |
// | pair before, and the old value of one XTOP or XITOP wrote there (the         | XITOP right before a branch     |
// | interpreter the new value of both)                                           |                                 |
// | hands a packet over whole when XGKICK timing is off                          | no store into a packet          |
//
// Besides, no program puts an XGKICK into a branch delay slot: there the recompiler does not wait for the kick
// before it, as the interpreter does.
//
// The normal run takes 250 programs; CORVANE_VU_DIFF_PROGRAMS sets another count (the full run is 10000).

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "tests/vu/VuRandomPrograms.h"
#include "tests/vu/VuRecDiffSupport.h"

using namespace vurec_diff;

namespace {

constexpr int kDefaultPrograms = 250;
constexpr int kShownFailures = 3;

int programCount() {
    const char* text = std::getenv("CORVANE_VU_DIFF_PROGRAMS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : kDefaultPrograms;
}

std::string listing(const std::vector<vuasm::Pair>& program) {
    std::ostringstream out;
    for (size_t k = 0; k < program.size(); ++k)
        out << "  " << k << ": " << hex(program[k].upper) << " " << hex(program[k].lower) << "\n";
    return out.str();
}

using VuRecRandomDifferential = VuRecDiffTest;

TEST_F(VuRecRandomDifferential, RecompilerLeavesTheInterpretersStateOnRandomPrograms) {
    const int programs = programCount();
    int failures = 0;
    for (int k = 0; k < programs; ++k) {
        std::mt19937 rng(0xD1FF0000u + static_cast<uint32_t>(k));
        const std::vector<vuasm::Pair> program = vurec_random::mixedProgram(rng, 8 + static_cast<int>(rng() % 41));
        const uint32_t seed = static_cast<uint32_t>(rng());
        const MachineSetup setup = [seed](VuUnitState& s) { vurec_random::mixedMachine(s, seed); };
        const Outcome interp = runOn(false, setup, program, RunOptions{});
        ASSERT_TRUE(interp.ended) << "program " << k << " does not end on the interpreter\n" << listing(program);
        for (int bits = 0; bits < 8; ++bits) {
            RunOptions o;
            o.xgkickTiming = bits & 1;
            o.iBitFromMemory = bits & 2;
            o.skipUnusedFlags = bits & 4;
            o.clampLevel = k & 1;
            const uint32_t slices[] = {0, 1, 7, 64};
            if (const uint32_t slice = slices[(k + bits) % 4]; slice != 0) o.budgets = {slice};
            const std::string diff = differences(interp, runOn(true, setup, program, o));
            if (diff.empty()) continue;
            if (++failures <= kShownFailures)
                ADD_FAILURE() << "program " << k << " (" << describe(o) << "):\n" << diff << listing(program);
            break;
        }
    }
    EXPECT_EQ(failures, 0) << "of " << programs << " programs";
}

}  // namespace
