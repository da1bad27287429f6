/*
 * Checks how 32-bit guest addresses turn into host memory and how accesses behave at the edges. An
 * address picks a window, the 32 MiB of RDRAM or the 16 KiB scratchpad, and an offset in it;
 * words, strings and byte writes build on this and carry on past the end of a window. The
 * scratchpad is reached through the shared activeScratchpad pointer. While that is null,
 * guestPointer gives null for scratchpad addresses, and reads and writes there need a PS2Memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/ee/PS2Memory.h"
#include "runtime/stubs/GuestMemory.h"
#include "tests/runtime/stubs/StubTestSupport.h"

namespace {

using namespace ps2_stubs;

struct AddressCase {
    uint32_t address;
    bool scratchpad;
    uint32_t offset;     // in its window
    uint32_t bytesLeft;  // to the end of the window
};
// The bytes left are the window size less the offset: 0xBFFFFFF0 keeps its low 25 bits, 0x1FFFFF0,
// and has 0x10 left of 0x2000000. Addresses outside the segments do not keep their low bits:
// 0x70004000 gives offset 0, not 0x4000.
constexpr AddressCase kAddressRules[] = {
    {0x0000'0010, false, 0x10, 0x200'0000 - 0x10},  // KUSEG
    {0x0010'0000, false, 0x10'0000, 0x1F0'0000},
    {0x0200'0010, false, 0x10, 0x200'0000 - 0x10},  // the 32 MiB mirror
    {0x1FFF'FFFF, false, 0x1FF'FFFF, 1},
    {0x2010'0000, false, 0x10'0000, 0x1F0'0000},        // uncached window, masked to 29 bits
    {0x8000'1234, false, 0x1234, 0x200'0000 - 0x1234},  // KSEG0
    {0x8200'0010, false, 0x10, 0x200'0000 - 0x10},      // KSEG0 mirror
    {0xA000'0040, false, 0x40, 0x200'0000 - 0x40},      // KSEG1
    {0xBFFF'FFF0, false, 0x1FF'FFF0, 0x10},
    {0x4000'0000, false, 0, 0x200'0000},  // outside every segment: offset 0
    {0x5000'0000, false, 0, 0x200'0000},
    {0xC000'0000, false, 0, 0x200'0000},
    {0x7000'4000, false, 0, 0x200'0000},  // just past the scratchpad
    {0x7000'0000, true, 0, 0x4000},
    {0x7000'3FF0, true, 0x3FF0, 0x10},
    {0xF000'0010, true, 0x10, 0x4000 - 0x10},  // scratchpad with bit 31 set
    {0xF000'3FFF, true, 0x3FFF, 1},
};

TEST_F(GuestMachine, AddressRulesPickWindowAndOffset) {
    for (const auto& c : kAddressRules) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        EXPECT_EQ(isScratchpadAddress(c.address), c.scratchpad);
        EXPECT_EQ(windowOffset(c.address), c.offset);
        EXPECT_EQ(guestRegionBytesLeft(c.address), c.bytesLeft);
        EXPECT_EQ(guestPointer(rdram, c.address), (c.scratchpad ? scratchpad : rdram) + c.offset);
    }
}

TEST_F(GuestMachine, NoPointerWithoutRdramOrUnpublishedScratchpad) {
    EXPECT_EQ(guestPointer(nullptr, 0x100), nullptr);
    unpublishScratchpad();
    EXPECT_EQ(guestPointer(rdram, 0x7000'0010), nullptr);
    EXPECT_EQ(guestPointer(rdram, 0xF000'0010), nullptr);
    EXPECT_EQ(guestPointer(rdram, 0x100), rdram + 0x100);
}

TEST(GuestMemoryClamp, ClampsAboveTheRdramSizeAndReportsSixteenTimes) {
    EXPECT_EQ(clampMemopSize(0x200'0000, "clampTestExact"), 0x200'0000u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(clampMemopSize(0x200'0010, "clampTest"), 0x200'0000u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[clampTest] size clamp from 0x2000010 to 0x2000000\n");
    // The captured call made the first report and this loop makes numbers 2 to 16, so the next
    // call clamps silently. The null name prints as memop and still reports, so the names are
    // counted apart.
    for (int i = 2; i <= 16; ++i) clampMemopSize(0xFFFF'FFFF, "clampTest");
    testing::internal::CaptureStderr();
    EXPECT_EQ(clampMemopSize(0xFFFF'FFFF, "clampTest"), 0x200'0000u);
    EXPECT_EQ(clampMemopSize(0x300'0000, nullptr), 0x200'0000u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[memop] size clamp from 0x3000000 to 0x2000000\n");
}

TEST_F(GuestMachine, WordsAndStringsAcrossTheEndOfAWindow) {
    // The last two bytes of RDRAM and the first two of the mirror's start.
    rdram[0x1FF'FFFE] = 0x11;
    rdram[0x1FF'FFFF] = 0x22;
    rdram[0] = 0x33;
    rdram[1] = 0x44;
    uint32_t w = 0;
    ASSERT_TRUE(readGuestWord(rdram, nullptr, 0x01FF'FFFE, w));
    EXPECT_EQ(w, 0x4433'2211u);

    std::memcpy(scratchpad + 0x3FFC, "abcd", 4);
    putString(0, "ef");
    // The first four characters fill the end of the scratchpad. The next address, 0x70004000, maps
    // to RDRAM offset 0, where the other two and the terminator lie.
    EXPECT_EQ(readGuestCString(rdram, nullptr, 0x7000'3FFC, 100), "abcdef");
    EXPECT_EQ(readGuestCString(rdram, nullptr, 0x7000'3FFC, 3), "abc");
    // A string that crosses windows is copied here, so storage must outlive the view; one that
    // stays in its window is viewed in place.
    std::string storage;
    EXPECT_EQ(readGuestCStringView(rdram, nullptr, 0x7000'3FFC, 100, storage), "abcdef");  // read into storage
    EXPECT_EQ(readGuestCStringView(rdram, nullptr, 0x7000'3FFC, 2, storage), "ab");        // in place
    EXPECT_EQ(readGuestCStringView(rdram, nullptr, 0, 100, storage), "");
    EXPECT_EQ(readGuestCString(rdram, nullptr, 0, 100), "");  // address 0
    EXPECT_EQ(readGuestCString(rdram, nullptr, 0x7000'3FFC, 0), "");
    // The 32-bit space ends the string: 0xFFFFFFFF is RDRAM offset 0 (outside every segment).
    rdram[0] = 'x';
    rdram[1] = 'y';
    EXPECT_EQ(readGuestCString(rdram, nullptr, 0xFFFF'FFFF, 100), "x");
}

TEST_F(GuestMachine, WriteGuestBytesWrapsAtTheWindowEndAndRefusesThe32BitEnd) {
    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_TRUE(writeGuestBytes(rdram, nullptr, 0x81FF'FFFE, data, 4));
    EXPECT_EQ(rdram[0x1FF'FFFE], 1);
    EXPECT_EQ(rdram[0x1FF'FFFF], 2);
    EXPECT_EQ(rdram[0], 3);
    EXPECT_EQ(rdram[1], 4);
    // Four bytes from 0xFFFFFFFE would pass the end of the 32-bit space, so the write is refused
    // before its first byte. Null data or a size of 0 leaves nothing to write and succeeds even
    // there.
    EXPECT_FALSE(writeGuestBytes(rdram, nullptr, 0xFFFF'FFFE, data, 4));
    EXPECT_EQ(rdram[0], 3);  // nothing written
    EXPECT_TRUE(writeGuestBytes(rdram, nullptr, 0xFFFF'FFFE, nullptr, 4));
    EXPECT_TRUE(writeGuestBytes(rdram, nullptr, 0xFFFF'FFFE, data, 0));
}

// Without a published scratchpad the accesses go through PS2Memory's byte accesses.
TEST(GuestMemoryFallback, ScratchpadThroughPS2MemoryWhenNotPublished) {
    // The pointer is shared by the whole process, so its old value is kept and put back at the end
    // for the tests that follow.
    uint8_t* saved = activeScratchpad.load();
    PS2Memory memory;
    ASSERT_TRUE(memory.initialize());
    activeScratchpad.store(nullptr);
    const uint8_t data[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_FALSE(writeGuestBytes(memory.rdram, nullptr, 0x7000'0100, data, 4));
    ASSERT_TRUE(writeGuestBytes(memory.rdram, &memory, 0x7000'0100, data, 4));
    // The low byte comes first, so 78 56 34 12 reads as 0x12345678, and the byte one further on is
    // 0x56.
    EXPECT_EQ(memory.read32(0x7000'0100), 0x1234'5678u);

    uint32_t w = 0;
    EXPECT_FALSE(readGuestWord(memory.rdram, nullptr, 0x7000'0100, w));
    ASSERT_TRUE(readGuestWord(memory.rdram, &memory, 0x7000'0100, w));
    EXPECT_EQ(w, 0x1234'5678u);
    uint8_t b = 0;
    ASSERT_TRUE(readGuestByte(memory.rdram, &memory, 0x7000'0101, b));
    EXPECT_EQ(b, 0x56);
    memory.write8(0x7000'0104, 0);
    EXPECT_EQ(readGuestCString(memory.rdram, &memory, 0x7000'0100, 64), "xV4\x12");
    activeScratchpad.store(saved);
}

TEST_F(GuestMachine, HostPointersMapBackToRdramOffsetsOnly) {
    EXPECT_EQ(hostPtrToPs2Addr(rdram, nullptr), 0u);
    EXPECT_EQ(hostPtrToPs2Addr(rdram, rdram + 0x1234), 0x1234u);
    EXPECT_EQ(hostPtrToPs2Addr(rdram, rdram + 0x1FF'FFFF), 0x1FF'FFFFu);
    testing::internal::CaptureStderr();
    // A scratchpad pointer has no way back to a guest address: anything outside RDRAM gives 0 and
    // a warning.
    EXPECT_EQ(hostPtrToPs2Addr(rdram, scratchpad + 4), 0u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::StartsWith("Warning: hostPtrToPs2Addr failed - host pointer 0x"));
}

}  // namespace
