/*
 * Checks how the performance counters are averaged over the frames that drew something and how
 * they are written to a text file, one line per counter. Counters are set directly, then averaged
 * or written out, and the file is read back line by line.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "moltra/GS/GSPerfCounters.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kDraw = 1;

std::vector<std::string> linesOf(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(GSPerfCounters, AveragesCountOnlyFramesThatDrew) {
    GSPerfCounters p;
    // The argument marks an idle frame, so frames 0-19 are idle and 12 remain.
    for (int frame = 0; frame < 32; ++frame) p.CountFrame(frame < 20);
    p.counters[kDraw] = 120;
    p.UpdateAverages();
    EXPECT_EQ(p.frameNumber, 32u);
    EXPECT_EQ(p.averages[kDraw], 10.0);  // 120 draws over the 12 frames that were not idle
    EXPECT_EQ(p.counters[kDraw], 0.0);
    EXPECT_EQ(p.framesSinceAverage, 0);

    // With no frame that drew there is nothing to divide by: the old average stays, but the
    // counter is still cleared.
    for (int frame = 0; frame < 32; ++frame) p.CountFrame(true);
    p.counters[kDraw] = 50;
    p.UpdateAverages();
    EXPECT_EQ(p.averages[kDraw], 10.0);
    EXPECT_EQ(p.counters[kDraw], 0.0);
    EXPECT_EQ(p.frameNumber, 64u);
}

TEST(GSPerfCounters, WritesOneLinePerCounter) {
    testing_support::TempDir dir;
    GSPerfCounters p;
    // One more than a signed 64-bit integer can hold.
    p.counters[0] = 9223372036854775808.0;  // 2^63
    p.counters[kDraw] = 7;
    p.counters[2] = -3;  // a difference across an averaging

    const auto gpu = dir / "gpu.txt";
    GSPerfCounters::WriteCounters(p, gpu.string(), true);
    const std::vector<std::string> lines = linesOf(gpu);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "Prim: 9223372036854775808");
    EXPECT_EQ(lines[1], "Draw: 7");
    // The negative counter is written as 0.
    EXPECT_EQ(lines[2], "DrawCalls: 0");
    EXPECT_EQ(lines[9], "RenderPasses: 0");
    // Counters without a name still get a line.
    for (size_t i = 10; i < 13; ++i) EXPECT_EQ(lines[i], ": 0");

    const auto sw = dir / "sw.txt";
    GSPerfCounters::WriteCounters(p, sw.string(), false);
    const std::vector<std::string> swLines = linesOf(sw);
    ASSERT_EQ(swLines.size(), 8u);
    EXPECT_EQ(swLines[7], "SyncPoint: 0");

    // An unwritable path is passed over quietly, and the directory is not created.
    GSPerfCounters::WriteCounters(p, (dir / "missing" / "x.txt").string(), true);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
