// The hardware renderer keeps local memory coherent with its targets: after uploads, draws, moves and reads,
// the reads' bytes and the whole local memory equal the software renderer's serial run of the same stream.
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

// The painting device in place of the plain headless one.
class PaintingDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { ActiveGSDevice = std::make_unique<testing_support::GSPaintingDevice>(); }
    void TearDown() override {
        ActiveGSDevice.reset();
        ActiveGSOptions = GSRenderOptions{};
    }
};

class Coherence : public PaintingDeviceTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Coherence, ReadsAndLocalMemoryEqualTheSoftwareRenderer) {
    const Scenario& s = GetParam();
    const Outcome reference = referenceRun(s.steps);
    ActiveGSOptions.TargetReadbackMode = s.readbackMode;
    const Outcome cache = cacheRun(s.steps);
    ASSERT_EQ(cache.reads.size(), reference.reads.size());
    for (size_t i = 0; i < reference.reads.size(); ++i) EXPECT_EQ(cache.reads[i], reference.reads[i]) << "read " << i;
    const int64_t at = firstDifference(cache.memory, reference.memory);
    EXPECT_EQ(at, -1) << "block 0x" << std::hex << at / 256 << " byte " << std::dec << at % 256;
    if (s.gpuMoves >= 0) {
        EXPECT_EQ(cache.gpuMoves, static_cast<uint32_t>(s.gpuMoves));
    }
    if (s.deviceDraws >= 0) {
        EXPECT_EQ(cache.deviceDraws, static_cast<size_t>(s.deviceDraws));
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Coherence, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// With read-backs skipped, a read sees local memory as the uploads left it; the skip is logged once for each
// target that would have been written back, and the final read-back still brings the drawn pixels home. Each
// draw is read before the frame moves on and ends off a page row: the renderer writes a clear into local memory
// itself when the next draw leaves its frame or when it ends on a page row with nothing left to keep.
using CoherenceWithoutReadbacks = PaintingDeviceTest;

TEST_F(CoherenceWithoutReadbacks, ReadsLackTheDrawnPixelsAndTheSkipIsLoggedPerTarget) {
    const Read read{0, 4, psm::P_8, {0, 0, 256, 128}};
    const std::vector<Step> steps = {Upload{0, 2, psm::C_32, {0, 0, 128, 64}, 3},
                                     Draw{0, 2, psm::C_32, {0, 0, 128, 30}, 0x80102030}, read,
                                     Draw{2, 2, psm::C_32, {0, 0, 128, 30}, 0x80405060}, read};
    const std::vector<Step> undrawn = {steps[0], read, read};

    const Outcome reference = referenceRun(steps);
    const Outcome withoutDraws = referenceRun(undrawn);
    ActiveGSOptions.TargetReadbackMode = 2;
    testing_support::LogCapture log;
    const Outcome cache = cacheRun(steps);

    ASSERT_EQ(cache.reads.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cache.reads[i], withoutDraws.reads[i]) << "read " << i;
        EXPECT_NE(cache.reads[i], reference.reads[i]) << "read " << i;
    }
    size_t skips = 0;
    for (const std::string& line : log.Lines())
        skips += line.find("TC: Skipping depth readback of") != std::string::npos;
    EXPECT_EQ(skips, 3u);  // the first read meets one target, the second both
    EXPECT_EQ(firstDifference(cache.memory, reference.memory), -1);
}

}  // namespace
