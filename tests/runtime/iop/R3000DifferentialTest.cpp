// The interpreter against a reference: the same MIPS I program run under Debian's qemu-mipsel must leave
// the same results, word for word.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iop/differential.h"
#include "runtime/iop/R3000Interpreter.h"
#include "tests/support/RunProcess.h"

namespace {

using namespace orun::iop::detail;

constexpr uint32_t kReturnTrap = 0x1FFF'FF04;  // compute returns here
// Used only to turn a result index into a pair and an offset for the failure message: word 2304 is
// 64 * 36, so it opens pair 64, the first one reported as random.
constexpr uint32_t kWordsPerPair = 36;
constexpr uint32_t kEdgePairs = 64;

// A missing label fails the test without stopping it, and the caller goes on with address 0.
uint32_t symbol(std::string_view name) {
    for (const auto& entry : iop_fixture::kDifferentialSymbols)
        if (entry.name == name) return entry.address;
    ADD_FAILURE() << "no label " << name;
    return 0;
}

std::vector<uint32_t> runOnInterpreter() {
    auto bus = std::make_unique<IopBus>();
    EXPECT_TRUE(bus->writeBlock(iop_fixture::kDifferentialBase, iop_fixture::kDifferentialWords,
                                sizeof iop_fixture::kDifferentialWords));
    IopCpuState cpu;
    cpu.pc = symbol("compute");
    cpu.gpr[kGprA0] = symbol("results");
    cpu.gpr[kGprRa] = kReturnTrap;
    // The run is over only when pc is at the trap with no branch pending; the step limit ends a
    // program that never gets there.
    for (uint64_t step = 0; step < 10'000'000 && !(cpu.pc == kReturnTrap && !cpu.branchPending); ++step) {
        executeInstruction(*bus, cpu, bus->read32(cpu.pc));
        if (cpu.exceptionTaken) {
            ADD_FAILURE() << "exception " << ((cpu.cop0[kCop0Cause] >> 2) & 31) << " at " << std::hex
                          << cpu.cop0[kCop0Epc];
            break;
        }
    }
    EXPECT_EQ(cpu.pc, kReturnTrap);
    // Label distances are in bytes, four to a result word.
    std::vector<uint32_t> words((symbol("results_end") - symbol("results")) / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = bus->read32(symbol("results") + 4 * static_cast<uint32_t>(i));
    return words;
}

TEST(R3000Differential, MatchesQemuOnAluShiftMultiplyAndLinkResults) {
    const auto reference = testing_support::runProcess({QEMU_MIPSEL, DIFFERENTIAL_ELF});
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    const std::vector<uint32_t> ours = runOnInterpreter();
    // Must come before the copy, which takes its length from the qemu output and would otherwise
    // run past the end of theirs.
    ASSERT_EQ(reference.out.size(), ours.size() * 4);
    std::vector<uint32_t> theirs(ours.size());
    std::memcpy(theirs.data(), reference.out.data(), reference.out.size());

    // Reporting stops after ten mismatches, since one wrong instruction can spoil a word in many
    // pairs.
    int reported = 0;
    for (size_t i = 0; i < ours.size() && reported < 10; ++i) {
        if (ours[i] == theirs[i]) continue;
        const size_t pair = i / kWordsPerPair;
        ADD_FAILURE() << (pair < kEdgePairs ? "edge" : "random") << " pair " << pair << ", result word "
                      << i % kWordsPerPair << ": interpreter " << std::hex << ours[i] << ", qemu " << theirs[i];
        ++reported;
    }
}

}  // namespace
