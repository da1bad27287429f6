// The texture cache keeps local memory coherent with its targets: after uploads, draws, moves and reads, the
// reads' bytes and the whole local memory equal the software renderer's serial run of the same stream.
// Oracle: that run (GSCoherenceFixture.h); exact.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/DeviceTestSupport.h"
#include "tests/moltra/GS/Renderers/HW/GSCoherenceFixture.h"

namespace {

using namespace coherence;

class Coherence : public testing_support::HeadlessDeviceTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Coherence, ReadsAndLocalMemoryEqualTheSoftwareRenderer) {
    const Scenario& s = GetParam();
    const Outcome reference = referenceRun(s.steps);
    ActiveGSOptions.TargetReadbackMode = s.readbackMode;
    const Outcome cache = cacheRun(s.steps, reference.drawnPixels);
    ASSERT_EQ(cache.reads.size(), reference.reads.size());
    for (size_t i = 0; i < reference.reads.size(); ++i) EXPECT_EQ(cache.reads[i], reference.reads[i]) << "read " << i;
    const int64_t at = firstDifference(cache.memory, reference.memory);
    EXPECT_EQ(at, -1) << "block 0x" << std::hex << at / 256 << " byte " << std::dec << at % 256;
    if (s.gpuMoves >= 0) {
        EXPECT_EQ(cache.gpuMoves, static_cast<uint32_t>(s.gpuMoves));
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Coherence, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// With read-backs skipped, a read sees local memory as the uploads left it; the skip is logged once for each
// target that would have been written back, and the final read-back still brings the drawn pixels home.
using CoherenceWithoutReadbacks = testing_support::HeadlessDeviceTest;

TEST_F(CoherenceWithoutReadbacks, ReadsLackTheDrawnPixelsAndTheSkipIsLoggedPerTarget) {
    const std::vector<Step> draws = {Draw{0, 2, psm::C_32, {0, 0, 128, 32}, 0x80102030},
                                     Draw{2, 2, psm::C_32, {0, 0, 128, 32}, 0x80405060}};
    std::vector<Step> steps = {Upload{0, 2, psm::C_32, {0, 0, 128, 64}, 3}};
    steps.insert(steps.end(), draws.begin(), draws.end());
    steps.push_back(Read{0, 4, psm::P_8, {0, 0, 256, 128}});
    std::vector<Step> undrawn = {steps.front(), steps.back()};

    const Outcome reference = referenceRun(steps);
    const Outcome withoutDraws = referenceRun(undrawn);
    ActiveGSOptions.TargetReadbackMode = 2;
    testing_support::LogCapture log;
    const Outcome cache = cacheRun(steps, reference.drawnPixels);

    ASSERT_EQ(cache.reads.size(), 1u);
    EXPECT_EQ(cache.reads[0], withoutDraws.reads[0]);
    EXPECT_NE(cache.reads[0], reference.reads[0]);
    size_t skips = 0;
    for (const std::string& line : log.Lines())
        skips += line.find("TC: Skipping depth readback of") != std::string::npos;
    EXPECT_EQ(skips, 2u);
    EXPECT_EQ(firstDifference(cache.memory, reference.memory), -1);
}

}  // namespace
