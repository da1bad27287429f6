/*
 * Checks how a vector level is chosen from processor features and an optional override name, first
 * with made-up feature sets and then on the machine that runs the test. The table test passes its
 * rows to selectVectorIsa and captures standard error to see whether a warning came out. The other
 * test compares readCpuVectorFeatures with the flags the kernel lists, and skips where it finds
 * none.
 */
#include "common/VectorIsa.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(VectorIsa, VectorLevelNeverExceedsTheProcessor) {
    const CpuVectorFeatures none{};
    const CpuVectorFeatures avxWithoutOsState{true, false, true, true, true};
    const CpuVectorFeatures avx{true, true, false, true, false};
    const CpuVectorFeatures avx2{true, true, true, true, true};
    struct Case {
        const char* why;
        CpuVectorFeatures cpu;
        const char* override;
        uint32_t level;
        bool warns = false;
    };
    const Case cases[] = {
        {"plain SSE4", none, nullptr, kVectorLevelSse4},
        {"AVX state not enabled by the system", avxWithoutOsState, nullptr, kVectorLevelSse4},
        {"AVX", avx, nullptr, kVectorLevelAvx},
        {"AVX2", avx2, nullptr, kVectorLevelAvx2},
        {"lowered to SSE4", avx2, "sse4", kVectorLevelSse4},
        {"lowered to AVX, any case", avx2, "AvX", kVectorLevelAvx},
        {"avx512f counts as AVX2", avx2, "AVX512F", kVectorLevelAvx2},
        {"unknown name keeps the detected level", avx, "avx3", kVectorLevelAvx},
        {"AVX2 asked of an SSE4 processor", none, "AVX2", kVectorLevelSse4, true},
        {"AVX2 asked of an AVX processor", avx, "avx2", kVectorLevelAvx, true},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const VectorIsaInfo info = selectVectorIsa(c.cpu, c.override);
        const std::string warning = testing::internal::GetCapturedStderr();
        EXPECT_EQ(info.level, c.level) << c.why;
        // fma and bmi2 follow the processor bits, not the level: avx2 lowered to "sse4" still
        // reports both as 1.
        EXPECT_EQ(info.fma, c.cpu.fma ? 1 : 0) << c.why;
        EXPECT_EQ(info.bmi2, c.cpu.bmi2 ? 1 : 0) << c.why;
        EXPECT_EQ(info.reserved, 0) << c.why;
        // Checked in both directions: a request above the processor prints this phrase, and the
        // other rows, the unknown name included, must not.
        EXPECT_EQ(warning.find("which this processor lacks") != std::string::npos, c.warns) << c.why << warning;
    }
}

// The processor test agrees with what the kernel reports of this machine.
TEST(VectorIsa, ReadsThisProcessorsFeatures) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::set<std::string> flags;
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string flag; words >> flag;) flags.insert(flag);
        // The first processor's line is enough.
        break;
    }
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
    const CpuVectorFeatures cpu = readCpuVectorFeatures();
    // One kernel flag is matched against the processor bit and the system's AVX state together.
    EXPECT_EQ(cpu.avx && cpu.osAvxState, flags.count("avx") == 1);
    EXPECT_EQ(cpu.avx2, flags.count("avx2") == 1);
    EXPECT_EQ(cpu.fma, flags.count("fma") == 1);
    EXPECT_EQ(cpu.bmi2, flags.count("bmi2") == 1);
    // Only an upper bound, so a level lowered by an override still passes.
    EXPECT_LE(vectorIsaInfo().level, selectVectorIsa(cpu, nullptr).level);
}

}  // namespace
