// Pipeline timing: read-after-write stalls, flag visibility, FDIV and EFU latencies, the integer-load delay,
// and the flush at a program's end.

#include "tests/vu/InterpVuTestSupport.h"

namespace interp_vu_test {
namespace {

using namespace vuasm;

// Runs short VU programs through runStepsOnBoth and runOnBoth and compares cycle counts and
// registers with worked-out values. The stepped cases list the cycle reached after each pair, so a
// stall shows as a jump between neighbouring counts. The other two tests run whole programs and
// check what the flag readers saw or what the end of the program flushed.
class InterpVuTiming : public InterpVuTest {};

TEST_F(InterpVuTiming, PairsIssueWhenTheirSourcesAreReady) {
    const uint32_t kOldQ = 0x1111, kOne = bits(1.0f), kTwo = bits(2.0f);
    // A count is the cycle the pair issued on, starting at 1. The second ESQRT issues at 1 + 12 -
    // 1 = 12 and WAITP 11 cycles later, at 23, with P = sqrt(4) = 2.
    runStepsOnBoth({
        {"MUL reading the VF1 the ADD before it writes waits 4 cycles from the ADD",
         {},
         {{add(kXyzw, 1, 2, 3), lowerNop()}, {mul(kXyzw, 4, 1, 1), lowerNop()}},
         {{1, {}}, {5, {}}}},
        {"a read of a lane the ADD did not write does not stall",
         {},
         {{add(kX, 1, 2, 3), lowerNop()}, {mul(kY, 4, 1, 1), lowerNop()}},
         {{1, {}}, {2, {}}}},
        {"DIV then WAITQ: the wait is 7 cycles and Q changes when the division retires",
         {{vi(kViQ), kOldQ}},
         {{nop(), div(0, kFieldW, 0, kFieldW)}, {nop(), waitq()}},
         {{1, {{vi(kViQ), kOldQ}, {kQ, kOne}}}, {8, {{vi(kViQ), kOne}}}}},
        {"a second EFU operation waits one cycle less than the first's latency, WAITP too",
         quadf(1, 4, 0, 0, 0),
         {{nop(), esqrt(1, kFieldX)}, {nop(), esqrt(1, kFieldX)}, {nop(), waitp()}},
         {{1, {}}, {12, {}}, {12 + 11, {{vi(kViP), kTwo}}}}},
        {"ILW into VI5 then IBEQ on VI5 waits for the load",
         {{data(0), 0}},
         {{nop(), ilw(kX, 5, 0, 0)}, {nop(), ibeq(5, 0, 0)}},
         {{1, {}}, {5, {}}}},
        {"IADD into VI5 then IBEQ on VI5 does not stall",
         {},
         {{nop(), iadd(5, 1, 2)}, {nop(), ibeq(5, 0, 0)}},
         {{1, {}}, {2, {}}}},
        {"MOVE into VF0 does not occupy the FMAC pipe; MOVE into VF2 does",
         {},
         {{nop(), move(kXyzw, 0, 1)}, {nop(), move(kXyzw, 2, 1)}},
         {{1, {{kFmacCount, 0}}}, {2, {{kFmacCount, 1}}}}},
    });
}

TEST_F(InterpVuTiming, FlagTestsSeeAnOperationsFlagsFourCyclesAfterIt) {
    std::vector<Pair> program = {
        {sub(kX, 1, 0, 0), lowerNop()},  // cycle 1: MAC Z.x, status Z
        {nop(), fmand(2, 3)},            // cycle 2: the flags from before
        {nop(), fsand(4, 0xFFF)},        // cycle 3
        {nop(), fmand(7, 3)},            // cycle 4: still the flags from before
        {nop(), fmand(5, 3)},            // cycle 5: the SUB's flags
        {nop(), fsand(6, 0xFFF)},        // cycle 6
    };
    // 0 - 0 sets the zero bit of lane x, 0x8 in MAC, and zero plus its sticky bit, 0x41 in status.
    // The seeded 0x10 and 0x2 differ from these, so a read one cycle early or late shows.
    runOnBoth({{"FMAND and FSAND",
                {{vi(3), 0xFFFF}, {vi(kViMac), 0x10}, {vi(kViStatus), 0x2}},
                ending(program),
                {{vi(2), 0x10}, {vi(4), 0x2}, {vi(7), 0x10}, {vi(5), 0x8}, {vi(6), 0x41}}}});
}

TEST_F(InterpVuTiming, AProgramEndingOnAPendingRsqrtCompletesIt) {
    // RSQRT issues on cycle 1 and takes 13, so the end must wait until cycle 14 for Q.
    runOnBoth({{"RSQRT 1/sqrt(4) in the E-bit pair",
                quadf(1, 1, 4, 0, 0),
                {{nop() | kEBit, rsqrt(1, kFieldX, 1, kFieldY)}, {}},
                {{vi(kViQ), bits(0.5f)}, {kCycle, 1 + 13}}}});
}

}  // namespace
}  // namespace interp_vu_test
