// Guest address translation, range tests, stack arguments and the clamped copy and fill.

#include <gmock/gmock.h>

#include "runtime/ee/PS2Memory.h"
#include "runtime/kernel/GuestMemory.h"

namespace {

using namespace ps2_syscalls;

class GuestMemoryTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(memory.initialize()); }
    PS2Memory memory;
};

TEST_F(GuestMemoryTest, TranslatesSegmentsMirrorsAndTheScratchpad) {
    struct Case {
        uint32_t address;
        bool scratchpad;
        uint32_t offset;
    };
    // 0x80000000 and 0xA0000000 are segment views of the same physical memory, so their cases
    // share offset 0x100000. The mirror case wraps: 0x0210'0000 - 0x0200'0000 = 0x10'0000.
    constexpr Case kCases[] = {
        {0x0010'0000, false, 0x10'0000}, {0x8010'0000, false, 0x10'0000},
        {0xA010'0000, false, 0x10'0000}, {0x0210'0000, false, 0x10'0000},  // the 32 MiB mirror
        {0x7000'3FFF, true, 0x3FFF},     {0xF000'0010, true, 0x10},
        {0x7000'4000, false, 0},  // outside the window: the last rule gives 0
        {0x4000'0000, false, 0},         {0xC000'0000, false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.address);
        // An address with no memory behind it yields the RDRAM base, not null. A non-null result
        // therefore does not prove the address valid; the range tests below exist for that.
        EXPECT_EQ(guestToHostPointer(memory.rdram, c.address),
                  (c.scratchpad ? memory.scratchpad : memory.rdram) + c.offset);
    }
    EXPECT_EQ(guestToHostPointer(nullptr, 0x100000), nullptr);
}

TEST_F(GuestMemoryTest, RangeTestsCoverOneWindowWithoutWrapping) {
    EXPECT_TRUE(isGuestRangeMappable(memory.rdram, 0x1FFF'FFF0, 32));  // into the 0x20000000 window
    EXPECT_FALSE(isGuestRangeMappable(memory.rdram, 0xF000'0000, 4));  // the mirror is not accepted here
    // The end would wrap past 32 bits to address 1, so comparing the wrapped end alone would
    // wrongly accept it.
    EXPECT_FALSE(isGuestRangeMappable(memory.rdram, 0xFFFF'FFFF, 2));
    // An empty range passes even here, at an address outside the windows these tests use.
    EXPECT_TRUE(isGuestRangeMappable(memory.rdram, 0x5000'0000, 0));
    EXPECT_TRUE(isGuestRangeMappable(memory.rdram, 0x7000'3FFC, 4));
    // 0x3FFC + 8 = 0x4004, four bytes beyond the 0x4000 bytes of scratchpad.
    EXPECT_FALSE(isGuestRangeMappable(memory.rdram, 0x7000'3FFC, 8));
    EXPECT_FALSE(isGuestRangeMappable(memory.rdram, 0x3FFF'FFFC, 8));
    EXPECT_FALSE(isGuestRangeMappable(nullptr, 0x100000, 4));
}

TEST_F(GuestMemoryTest, WholeRangePointersStayInsideTheirMemory) {
    // 0x01FF'FFFC + 4 is exactly the 32 MiB end, which is still inside; starting one byte later is
    // refused.
    EXPECT_EQ(guestRangePointer(memory.rdram, 0x01FF'FFFC, 4), memory.rdram + 0x1FF'FFFC);
    EXPECT_EQ(guestRangePointer(memory.rdram, 0x01FF'FFFD, 4), nullptr);
    EXPECT_EQ(guestRangePointer(memory.rdram, 0x7000'3FF0, 16), memory.scratchpad + 0x3FF0);
    EXPECT_EQ(guestRangePointer(memory.rdram, 0x7000'3FF0, 17), nullptr);

    // The record rule: aligned, no mirroring, not past the end.
    EXPECT_NE(guestBlockPointer(memory.rdram, 0x01FF'FFDC, 36), nullptr);
    // 0x01FF'FFE0 + 36 = 0x0200'0004 overshoots by one word, whereas the block above ends exactly
    // at 0x0200'0000.
    EXPECT_EQ(guestBlockPointer(memory.rdram, 0x01FF'FFE0, 36), nullptr);
    EXPECT_EQ(guestBlockPointer(memory.rdram, 0x0210'0000, 4), nullptr);
    EXPECT_EQ(guestBlockPointer(memory.rdram, 0x0010'0002, 4), nullptr);
    // The same limit holds in the scratchpad: 0x3FDC + 36 = 0x4000 just fits.
    EXPECT_EQ(guestBlockPointer(memory.rdram, 0x7000'3FDC, 36), memory.scratchpad + 0x3FDC);
    EXPECT_EQ(guestBlockPointer(memory.rdram, 0x7000'3FE0, 36), nullptr);

    // The word rule accepts a segment address, here the last RDRAM word seen through 0x80000000.
    EXPECT_NE(guestWordPointer(memory.rdram, 0x81FF'FFFC), nullptr);
    EXPECT_NE(guestWordPointer(memory.rdram, 0x7000'3FFC), nullptr);
    // The first address past RDRAM, one with no memory, and a misaligned one.
    for (const uint32_t bad : {0x0200'0000u, 0x4000'0000u, 0x0010'0002u})
        EXPECT_EQ(guestWordPointer(memory.rdram, bad), nullptr);
}

TEST_F(GuestMemoryTest, StackArgumentsAndLowRegisterHalves) {
    R5900Context ctx{};
    // Register 29 is the stack pointer, so the argument at offset 16 is read from 0x1010.
    ctx.gpr[29].u64[0] = 0x1000;
    const uint32_t value = 0xCAFE'F00D;
    std::memcpy(memory.rdram + 0x1010, &value, 4);
    EXPECT_EQ(readGuestStackArgument(memory.rdram, ctx, 16), value);
    // Without memory the argument reads as 0 instead of faulting.
    EXPECT_EQ(readGuestStackArgument(nullptr, ctx, 16), 0u);

    // Registers are 128 bits wide; a marker in the upper half shows that writing the lower half
    // leaves it alone.
    ctx.gpr[5].u64[1] = 0x1234;
    setGprLow64(ctx, 5, ~uint64_t{0});
    EXPECT_EQ(ctx.gpr[5].u64[0], ~uint64_t{0});
    EXPECT_EQ(ctx.gpr[5].u64[1], 0x1234u);
}

TEST_F(GuestMemoryTest, ClampedCopyMovesAtMostOneMebibyteAndReportsWithinItsBudget) {
    // Source and destination are 4 MiB apart, so the 2 MiB requests do not overlap.
    std::memset(memory.rdram + 0x40'0000, 0xAB, 0x20'0000);
    testing::internal::CaptureStderr();
    copyGuestBytesClamped(memory.rdram, 0x80'0000, 0x40'0000, 0x20'0000);
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, "[SifCallRpc] clamping copy size from 2097152 to 1048576 bytes (dst=0x800000 src=0x400000)\n");
    // The last byte within the limit was copied, and the first one beyond it still holds the zero
    // it had at the start.
    EXPECT_EQ(memory.rdram[0x80'0000 + 0xF'FFFF], 0xAB);
    EXPECT_EQ(memory.rdram[0x80'0000 + 0x10'0000], 0x00);

    testing::internal::CaptureStderr();
    // The message budget carries over between calls: one was spent above and seven are left, so
    // three of these ten copies are clamped silently.
    for (int i = 0; i < 10; ++i) copyGuestBytesClamped(memory.rdram, 0x80'0000, 0x40'0000, 0x20'0000);
    const std::string later = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(later.begin(), later.end(), '\n'), 7);  // eight messages in all

    zeroGuestBytesClamped(memory.rdram, 0x80'0000, 16);
    EXPECT_EQ(memory.rdram[0x80'0000], 0);
    // The byte right after the 16 cleared ones still has the copied value, so the fill did not run
    // on.
    EXPECT_EQ(memory.rdram[0x80'0010], 0xAB);
}

TEST_F(GuestMemoryTest, CopyStopsAtTheFirstUnmappableByte) {
    // The pointer is kept so that the test can look at the memory while the guest address leads
    // nowhere.
    uint8_t* scratchpad = activeScratchpad.exchange(nullptr);
    memory.rdram[0x100] = 1;
    copyGuestBytesClamped(memory.rdram, 0x7000'0000, 0x100, 4);
    // The source byte is 1, so a byte that slipped through would show up here.
    EXPECT_EQ(scratchpad[0], 0);
    R5900Context ctx{};
    ctx.gpr[29].u64[0] = 0x7000'0000;
    EXPECT_EQ(readGuestStackArgument(memory.rdram, ctx, 0), 0u);
    activeScratchpad.store(scratchpad);
}

}  // namespace
