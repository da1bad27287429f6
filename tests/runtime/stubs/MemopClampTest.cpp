/*
 * Checks that memory operation sizes are capped at 0x200'0000 bytes and that each cap is reported
 * on stderr a limited number of times.
 */
#include <gtest/gtest.h>

#include "runtime/stubs/SdkCommon.h"

namespace {

using namespace ps2_stubs;

TEST(MemopClamp, ClampsAboveTheRdramSizeAndReportsSixteenTimes) {
    EXPECT_EQ(clampMemopSize(0x200'0000, "clampTestExact"), 0x200'0000u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(clampMemopSize(0x200'0010, "clampTest"), 0x200'0000u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[clampTest] size clamp from 0x2000010 to 0x2000000\n");
    // Uses up reports two to sixteen, so the seventeenth is silent. The null name still prints, as
    // [memop], because it has its own count.
    for (int i = 2; i <= 16; ++i) clampMemopSize(0xFFFF'FFFF, "clampTest");
    testing::internal::CaptureStderr();
    EXPECT_EQ(clampMemopSize(0xFFFF'FFFF, "clampTest"), 0x200'0000u);
    EXPECT_EQ(clampMemopSize(0x300'0000, nullptr), 0x200'0000u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[memop] size clamp from 0x3000000 to 0x2000000\n");
}

}  // namespace
