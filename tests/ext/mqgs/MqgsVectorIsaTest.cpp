#include <gtest/gtest.h>

#include "ext/mqgs/MqgsVectorIsa.h"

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
    EXPECT_FALSE(mqgsDecideVectorIsa(kAmdAvx2, {nullptr, "0"}).fma);
    EXPECT_FALSE(mqgsDecideVectorIsa(kAvxOnly, {nullptr, "1"}).fma);
}

TEST(MqgsVectorIsa, SlowGatherRule) {
    EXPECT_TRUE(mqgsDecideVectorIsa(kAmdAvx2, {}).slowGather);
    EXPECT_TRUE(mqgsDecideVectorIsa(kIntelAvx2, {}).slowGather);  // the one excluded microarchitecture
    MqgsProcessorFacts otherIntel = kIntelAvx2;
    otherIntel.firstCoreUarch = 0x00100300;
    EXPECT_FALSE(mqgsDecideVectorIsa(otherIntel, {}).slowGather);
    EXPECT_FALSE(mqgsDecideVectorIsa(kAvxOnly, {}).slowGather);
    EXPECT_FALSE(mqgsDecideVectorIsa(kAmdAvx2, {"avx"}).slowGather);
    EXPECT_TRUE(mqgsDecideVectorIsa(otherIntel, {nullptr, nullptr, nullptr, "y"}).slowGather);
    EXPECT_FALSE(mqgsDecideVectorIsa(kAmdAvx2, {nullptr, nullptr, nullptr, "N"}).slowGather);
}

}  // namespace
