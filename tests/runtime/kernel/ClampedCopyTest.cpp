// The clamped copy and fill of the SIF and kernel services.

#include "runtime/kernel/ClampedCopy.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

#include "runtime/ee/GuestMemory.h"
#include "runtime/ee/PS2Memory.h"

namespace {

using namespace ps2_syscalls;

// Every test gets its own freshly initialised memory; if that fails, the ASSERT in SetUp keeps the
// test body from running.
class ClampedCopyTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(memory.initialize()); }
    PS2Memory memory;
};

TEST_F(ClampedCopyTest, MovesAtMostOneMebibyteAndReportsWithinItsBudget) {
    std::memset(memory.rdram + 0x40'0000, 0xAB, 0x20'0000);
    testing::internal::CaptureStderr();
    // Asks for 2 MiB and gets 1 MiB: the last byte copied is 0x8FFFFF, and 0x900000 keeps its
    // zero.
    copyGuestBytesClamped(memory.rdram, 0x80'0000, 0x40'0000, 0x20'0000);
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, "[SifCallRpc] clamping copy size from 2097152 to 1048576 bytes (dst=0x800000 src=0x400000)\n");
    EXPECT_EQ(memory.rdram[0x80'0000 + 0xF'FFFF], 0xAB);
    EXPECT_EQ(memory.rdram[0x80'0000 + 0x10'0000], 0x00);

    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) copyGuestBytesClamped(memory.rdram, 0x80'0000, 0x40'0000, 0x20'0000);
    const std::string later = testing::internal::GetCapturedStderr();
    // The first copy used one message of the budget, so only seven of these ten clamped copies
    // report.
    EXPECT_EQ(std::count(later.begin(), later.end(), '\n'), 7);  // eight messages in all

    zeroGuestBytesClamped(memory.rdram, 0x80'0000, 16);
    EXPECT_EQ(memory.rdram[0x80'0000], 0);
    EXPECT_EQ(memory.rdram[0x80'0010], 0xAB);
}

TEST_F(ClampedCopyTest, CopyStopsAtTheFirstUnmappableByte) {
    // Without an active scratchpad, 0x70000000 maps to nothing. The saved pointer lets the test
    // look at the bytes directly, and it is put back at the end because it is global state.
    uint8_t* scratchpad = activeScratchpad.exchange(nullptr);
    memory.rdram[0x100] = 1;
    copyGuestBytesClamped(memory.rdram, 0x7000'0000, 0x100, 4);
    EXPECT_EQ(scratchpad[0], 0);
    activeScratchpad.store(scratchpad);
}

// What follows the end of a memory (the RDRAM mirror, the address after the scratchpad) is another place.
TEST_F(ClampedCopyTest, CopyAndFillStopAtTheEndOfTheMemoryTheyStartIn) {
    // The first three are the end of the 32 MiB RDRAM seen through different address segments, the
    // last two the end of the 16 KiB scratchpad.
    for (const uint32_t end : {0x0200'0000u, 0x8200'0000u, 0xA200'0000u, 0x7000'4000u, 0xF000'4000u}) {
        SCOPED_TRACE(end);
        std::memset(memory.rdram, 0x5A, 64);
        std::memset(memory.rdram + 0x1000, 0x77, 64);
        // Only 16 of the 64 bytes fit before the end. A copy that wrapped would put the other 48
        // at RDRAM offset 0, over the 0x5A marker checked below.
        copyGuestBytesClamped(memory.rdram, end - 16, 0x1000, 64);
        EXPECT_EQ(guestToHostPointer(memory.rdram, end - 1)[0], 0x77);
        // The fill has room for 8 bytes, so the byte at end - 9 keeps the 0x77 of the copy.
        zeroGuestBytesClamped(memory.rdram, end - 8, 64);
        EXPECT_EQ(guestToHostPointer(memory.rdram, end - 1)[0], 0);
        EXPECT_EQ(guestToHostPointer(memory.rdram, end - 9)[0], 0x77);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(memory.rdram[i], 0x5A) << i;
    }
    // The fills above left these last eight bytes zero, so 0x33 makes their arrival visible.
    std::memset(memory.rdram + 0x1FF'FFF8, 0x33, 8);
    copyGuestBytesClamped(memory.rdram, 0x2000, 0x01FF'FFF8, 64);  // a source across the end: its 8 bytes only
    EXPECT_EQ(memory.rdram[0x2007], 0x33);
    EXPECT_EQ(memory.rdram[0x2008], 0);  // not RDRAM offset 0's 0x5A
}

}  // namespace
