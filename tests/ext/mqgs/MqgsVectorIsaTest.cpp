/*
 * Checks how facts about a processor and optional override strings become one choice of vector
 * level, FMA and slow gather. mqgsDecideVectorIsa takes both as arguments, so these cases do not
 * depend on the machine that runs them. mqgsSelectVectorIsa takes its override from the
 * environment and reports the choice on standard error.
 */
#include <gtest/gtest.h>

#include "ext/mqgs/MqgsVectorIsa.h"
#include "tests/runtime/core/ScopedEnv.h"

namespace {

constexpr MqgsProcessorFacts kIntelAvx2{kMqgsVectorAvx2, true, true, true, 0x00100208};
constexpr MqgsProcessorFacts kAmdAvx2{kMqgsVectorAvx2, true, true, false, 0};
constexpr MqgsProcessorFacts kAvxOnly{kMqgsVectorAvx, false, false, true, 0};

TEST(MqgsVectorIsa, OverridesLowerButNeverRaiseTheLevel) {
    EXPECT_EQ(mqgsDecideVectorIsa(kAmdAvx2, {}).vectorLevel, kMqgsVectorAvx2);
    EXPECT_EQ(mqgsDecideVectorIsa(kAmdAvx2, {"sse4"}).vectorLevel, kMqgsVectorSse4);
    EXPECT_EQ(mqgsDecideVectorIsa(kAmdAvx2, {"avx"}).vectorLevel, kMqgsVectorAvx);
    EXPECT_EQ(mqgsDecideVectorIsa(kAvxOnly, {"avx512f"}).vectorLevel, kMqgsVectorAvx);
    EXPECT_EQ(mqgsDecideVectorIsa(kAmdAvx2, {"something"}).vectorLevel, kMqgsVectorAvx2);
    // Compared without regard to case; a level the processor lacks is never chosen.
    EXPECT_EQ(mqgsDecideVectorIsa(kAmdAvx2, {"SSE4"}).vectorLevel, kMqgsVectorSse4);
    EXPECT_EQ(mqgsDecideVectorIsa(kAmdAvx2, {"AVX2"}).vectorLevel, kMqgsVectorAvx2);
    EXPECT_EQ(mqgsDecideVectorIsa(kAvxOnly, {"AVX2"}).vectorLevel, kMqgsVectorAvx);
    EXPECT_EQ(mqgsDecideVectorIsa(kAmdAvx2, {"Avx"}).vectorLevel, kMqgsVectorAvx);
    EXPECT_EQ(mqgsDecideVectorIsa(kAmdAvx2, {"avx512"}).vectorLevel, kMqgsVectorAvx2);  // no "f": detected
    // The second override concerns FMA: "0" turns it off for a processor that has AVX2, while "1"
    // does not turn it on for kAvxOnly.
    EXPECT_FALSE(mqgsDecideVectorIsa(kAmdAvx2, {nullptr, "0"}).fma);
    EXPECT_FALSE(mqgsDecideVectorIsa(kAvxOnly, {nullptr, "1"}).fma);
}

// Without an override the answer depends on the chosen level as well as the processor: kAmdAvx2
// has slow gather at AVX2, but not once it is lowered to AVX.
TEST(MqgsVectorIsa, SlowGatherRule) {
    EXPECT_TRUE(mqgsDecideVectorIsa(kAmdAvx2, {}).slowGather);
    EXPECT_TRUE(mqgsDecideVectorIsa(kIntelAvx2, {}).slowGather);  // the one excluded microarchitecture
    MqgsProcessorFacts otherIntel = kIntelAvx2;
    otherIntel.firstCoreUarch = 0x00100300;
    EXPECT_FALSE(mqgsDecideVectorIsa(otherIntel, {}).slowGather);
    EXPECT_FALSE(mqgsDecideVectorIsa(kAvxOnly, {}).slowGather);
    EXPECT_FALSE(mqgsDecideVectorIsa(kAmdAvx2, {"avx"}).slowGather);
    // The fourth override wins over the rule in both directions and is taken in either letter
    // case.
    EXPECT_TRUE(mqgsDecideVectorIsa(otherIntel, {nullptr, nullptr, nullptr, "y"}).slowGather);
    EXPECT_FALSE(mqgsDecideVectorIsa(kAmdAvx2, {nullptr, nullptr, nullptr, "N"}).slowGather);
}

// The capture has to begin before the first selection, because the second call prints nothing
// more.
TEST(MqgsVectorIsa, TheChoiceIsPrintedOnceToStandardError) {
    const ScopedEnv env{{"OVERRIDE_VECTOR_ISA", "SSE4"}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(mqgsSelectVectorIsa().vectorLevel, kMqgsVectorSse4);
    mqgsSelectVectorIsa();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mqgs] vector ISA: sse4 (OVERRIDE_VECTOR_ISA)\n");
}

}  // namespace
