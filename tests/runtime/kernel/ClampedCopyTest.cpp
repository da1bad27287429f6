// The clamped copy and fill of the SIF and kernel services.

#include "runtime/kernel/ClampedCopy.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

#include "runtime/ee/PS2Memory.h"

namespace {

using namespace ps2_syscalls;

class ClampedCopyTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(memory.initialize()); }
    PS2Memory memory;
};

TEST_F(ClampedCopyTest, MovesAtMostOneMebibyteAndReportsWithinItsBudget) {
    std::memset(memory.rdram + 0x40'0000, 0xAB, 0x20'0000);
    testing::internal::CaptureStderr();
    copyGuestBytesClamped(memory.rdram, 0x80'0000, 0x40'0000, 0x20'0000);
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, "[SifCallRpc] clamping copy size from 2097152 to 1048576 bytes (dst=0x800000 src=0x400000)\n");
    EXPECT_EQ(memory.rdram[0x80'0000 + 0xF'FFFF], 0xAB);
    EXPECT_EQ(memory.rdram[0x80'0000 + 0x10'0000], 0x00);

    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) copyGuestBytesClamped(memory.rdram, 0x80'0000, 0x40'0000, 0x20'0000);
    const std::string later = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(later.begin(), later.end(), '\n'), 7);  // eight messages in all

    zeroGuestBytesClamped(memory.rdram, 0x80'0000, 16);
    EXPECT_EQ(memory.rdram[0x80'0000], 0);
    EXPECT_EQ(memory.rdram[0x80'0010], 0xAB);
}

TEST_F(ClampedCopyTest, CopyStopsAtTheFirstUnmappableByte) {
    uint8_t* scratchpad = activeScratchpad.exchange(nullptr);
    memory.rdram[0x100] = 1;
    copyGuestBytesClamped(memory.rdram, 0x7000'0000, 0x100, 4);
    EXPECT_EQ(scratchpad[0], 0);
    activeScratchpad.store(scratchpad);
}

}  // namespace
