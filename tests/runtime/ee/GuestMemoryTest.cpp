// The guest-memory helpers of the kernel calls and SDK services: windows, whole-range and record pointers,
// stack arguments, and words, bytes, byte ranges and strings with the PS2Memory fallback.

#include "runtime/ee/GuestMemory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/ee/PS2Memory.h"

namespace {

// Most helpers take only the RDRAM pointer, so they reach the scratchpad through the global
// activeScratchpad, which points at this memory's buffer once initialize() has run. A test that
// swaps that pointer out must store it back before it goes on to scratchpad checks that rely on
// it.
class GuestMemoryTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory.initialize());
        rdram = memory.rdram;
        scratchpad = memory.scratchpad;
    }
    PS2Memory memory;
    uint8_t* rdram = nullptr;
    uint8_t* scratchpad = nullptr;
};

struct WindowCase {
    uint32_t address;
    bool scratchpad;
    uint32_t offset;     // in its window
    uint32_t bytesLeft;  // to the end of the window
};
// RDRAM repeats every 32 MiB, so 0x0200'0010 has offset 0x10. The scratchpad is 16 KiB at
// 0x7000'0000, with a mirror at 0xF000'0000. One byte past it, 0x7000'4000 is RDRAM offset 0
// again, which is why 0x7000'3FF0 has just 0x10 bytes left.
constexpr WindowCase kWindows[] = {
    {0x0000'0010, false, 0x10, 0x200'0000 - 0x10}, {0x0200'0010, false, 0x10, 0x200'0000 - 0x10},
    {0x1FFF'FFFF, false, 0x1FF'FFFF, 1},           {0x8000'1234, false, 0x1234, 0x200'0000 - 0x1234},
    {0xBFFF'FFF0, false, 0x1FF'FFF0, 0x10},        {0x4000'0000, false, 0, 0x200'0000},
    {0x7000'4000, false, 0, 0x200'0000},           {0x7000'3FF0, true, 0x3FF0, 0x10},
    {0xF000'0010, true, 0x10, 0x4000 - 0x10},      {0xF000'3FFF, true, 0x3FFF, 1},
};

TEST_F(GuestMemoryTest, AddressesFallInAWindowWithBytesLeftToItsEnd) {
    for (const auto& c : kWindows) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        EXPECT_EQ(isScratchpadAddress(c.address), c.scratchpad);
        EXPECT_EQ(windowOffset(c.address), c.offset);
        EXPECT_EQ(guestRegionBytesLeft(c.address), c.bytesLeft);
        EXPECT_EQ(guestToHostPointer(rdram, c.address), (c.scratchpad ? scratchpad : rdram) + c.offset);
    }
}

TEST_F(GuestMemoryTest, RangeTestsCoverOneWindowWithoutWrapping) {
    EXPECT_TRUE(isGuestRangeMappable(rdram, 0x1FFF'FFF0, 32));  // into the 0x20000000 window
    EXPECT_FALSE(isGuestRangeMappable(rdram, 0xF000'0000, 4));  // the mirror is not accepted here
    // The end would wrap past 32 bits to address 1, so a test that only compared the wrapped end
    // with a limit would accept it.
    EXPECT_FALSE(isGuestRangeMappable(rdram, 0xFFFF'FFFF, 2));
    // An empty range is mappable whatever its address.
    EXPECT_TRUE(isGuestRangeMappable(rdram, 0x5000'0000, 0));
    // 0x3FFC + 4 is exactly 0x4000, the scratchpad's size, so it fits; with 8 bytes the last four
    // would leave the window.
    EXPECT_TRUE(isGuestRangeMappable(rdram, 0x7000'3FFC, 4));
    EXPECT_FALSE(isGuestRangeMappable(rdram, 0x7000'3FFC, 8));
    EXPECT_FALSE(isGuestRangeMappable(rdram, 0x3FFF'FFFC, 8));
    EXPECT_FALSE(isGuestRangeMappable(nullptr, 0x100000, 4));
    // With no published pointer a scratchpad range has no host memory behind it, even though rdram
    // is valid.
    uint8_t* const published = activeScratchpad.exchange(nullptr);
    EXPECT_FALSE(isGuestRangeMappable(rdram, 0x7000'0000, 4));
    activeScratchpad.store(published);
}

TEST_F(GuestMemoryTest, WholeRangeAndRecordPointersStayInsideTheirMemory) {
    // 0x1FF'FFFC + 4 equals the RDRAM size of 0x200'0000, so this is the last address where four
    // bytes fit; one byte higher gives null instead of a shortened range.
    EXPECT_EQ(guestRangePointer(rdram, 0x01FF'FFFC, 4), rdram + 0x1FF'FFFC);
    EXPECT_EQ(guestRangePointer(rdram, 0x01FF'FFFD, 4), nullptr);
    EXPECT_EQ(guestRangePointer(rdram, 0x7000'3FF0, 16), scratchpad + 0x3FF0);
    EXPECT_EQ(guestRangePointer(rdram, 0x7000'3FF0, 17), nullptr);

    // The record rule: aligned, no mirroring, not past the end.
    EXPECT_NE(guestBlockPointer(rdram, 0x01FF'FFDC, 36), nullptr);
    // A record of 36 (0x24) bytes fits up to 0x1FF'FFDC; from 0x1FF'FFE0 only 32 bytes are left.
    EXPECT_EQ(guestBlockPointer(rdram, 0x01FF'FFE0, 36), nullptr);
    // Folding would turn this into 0x0010'0000, a valid offset, but records refuse mirrored
    // addresses where the window helpers accept them.
    EXPECT_EQ(guestBlockPointer(rdram, 0x0210'0000, 4), nullptr);
    EXPECT_EQ(guestBlockPointer(rdram, 0x0010'0002, 4), nullptr);
    EXPECT_EQ(guestBlockPointer(rdram, 0x7000'3FDC, 36), scratchpad + 0x3FDC);
    EXPECT_EQ(guestBlockPointer(rdram, 0x7000'3FE0, 36), nullptr);

    // The KSEG0 form of the last RDRAM word is still accepted: bit 31 is a segment bit, not a
    // mirror of the memory.
    EXPECT_NE(guestWordPointer(rdram, 0x81FF'FFFC), nullptr);
    EXPECT_NE(guestWordPointer(rdram, 0x7000'3FFC), nullptr);
    for (const uint32_t bad : {0x0200'0000u, 0x4000'0000u, 0x0010'0002u})
        EXPECT_EQ(guestWordPointer(rdram, bad), nullptr);
    EXPECT_EQ(guestWordPointer(nullptr, 0x100), nullptr);
}

TEST_F(GuestMemoryTest, StackArgumentsThroughTheRule) {
    R5900Context ctx{};
    // Register 29 is the stack pointer, so the argument at offset 16 is read from 0x1000 + 16 =
    // 0x1010. A failed read gives 0, which a caller cannot tell from an argument that is 0.
    ctx.gpr[29].u64[0] = 0x1000;
    const uint32_t value = 0xCAFE'F00D;
    std::memcpy(rdram + 0x1010, &value, 4);
    EXPECT_EQ(readGuestStackArgument(rdram, ctx, 16), value);
    EXPECT_EQ(readGuestStackArgument(nullptr, ctx, 16), 0u);

    uint8_t* const published = activeScratchpad.exchange(nullptr);
    ctx.gpr[29].u64[0] = 0x7000'0000;
    EXPECT_EQ(readGuestStackArgument(rdram, ctx, 0), 0u);
    activeScratchpad.store(published);
}

// What follows the end of a memory is another place: a word across it is refused, a string ends there.
TEST_F(GuestMemoryTest, WordsAndStringsEndWithTheirMemory) {
    // Distinct bytes on both sides of the RDRAM end would show a word that wraps from the last
    // byte to offset 0.
    rdram[0x1FF'FFFE] = 0x11;
    rdram[0x1FF'FFFF] = 0x22;
    rdram[0] = 0x33;
    rdram[1] = 0x44;
    // The 7 shows that a refused read leaves the output variable as it was.
    uint32_t w = 7;
    EXPECT_FALSE(readGuestWord(rdram, nullptr, 0x01FF'FFFE, w));
    EXPECT_EQ(w, 7u);
    ASSERT_TRUE(readGuestWord(rdram, nullptr, 0x01FF'FFFC, w));
    // The bytes from 0x1FF'FFFC are 00 00 11 22, read as little-endian.
    EXPECT_EQ(w, 0x2211'0000u);
    R5900Context ctx{};
    ctx.gpr[29].u64[0] = 0x7000'3FFC;
    std::memcpy(scratchpad + 0x3FFC, "\x01\x02\x03\x04", 4);
    EXPECT_EQ(readGuestStackArgument(rdram, ctx, 0), 0x0403'0201u);
    EXPECT_EQ(readGuestStackArgument(rdram, ctx, 2), 0u);  // across the scratchpad's end

    // No terminator follows "abcd" in the scratchpad. A reader that treated 0x7000'4000 as the
    // next character would go on into RDRAM offset 0 and return "abcdef".
    std::memcpy(scratchpad + 0x3FFC, "abcd", 4);
    std::memcpy(rdram, "ef", 3);
    EXPECT_EQ(readGuestCString(rdram, nullptr, 0x7000'3FFC, 100), "abcd");
    EXPECT_EQ(readGuestCString(rdram, nullptr, 0x7000'3FFC, 3), "abc");
    std::string storage;
    EXPECT_EQ(readGuestCStringView(rdram, nullptr, 0x7000'3FFC, 100, storage), "abcd");
    EXPECT_EQ(readGuestCStringView(rdram, nullptr, 0x7000'3FFC, 2, storage), "ab");
    // RDRAM offset 0 holds 'e' here, so the empty result comes from address 0 being treated as a
    // null pointer, not from the memory's content.
    EXPECT_EQ(readGuestCStringView(rdram, nullptr, 0, 100, storage), "");
    EXPECT_EQ(readGuestCString(rdram, nullptr, 0, 100), "");  // address 0
    EXPECT_EQ(readGuestCString(rdram, nullptr, 0x7000'3FFC, 0), "");
    // The 32-bit space ends the string: 0xFFFFFFFF is RDRAM offset 0 (outside every segment).
    rdram[0] = 'x';
    // The 'y' would appear in the result if the read went on after the last 32-bit address.
    rdram[1] = 'y';
    EXPECT_EQ(readGuestCString(rdram, nullptr, 0xFFFF'FFFF, 100), "x");
}

TEST_F(GuestMemoryTest, BlocksThatDoNotFitTheirMemoryAreRefusedWhole) {
    const uint8_t data[4] = {1, 2, 3, 4};
    // Two of the four bytes would fit. Neither they nor the wrapped rest may be written, hence the
    // checks on both ends of RDRAM.
    EXPECT_FALSE(writeGuestBytes(rdram, nullptr, 0x81FF'FFFE, data, 4));
    EXPECT_EQ(rdram[0x1FF'FFFE], 0);
    EXPECT_EQ(rdram[0], 0);
    ASSERT_TRUE(writeGuestBytes(rdram, nullptr, 0x81FF'FFFC, data, 4));
    EXPECT_EQ(rdram[0x1FF'FFFF], 4);
    EXPECT_FALSE(writeGuestBytes(rdram, nullptr, 0xFFFF'FFFE, data, 4));
    EXPECT_EQ(rdram[0], 0);  // nothing written
    // A null source or a zero size succeeds without writing, even at the address that was just
    // refused for real data.
    EXPECT_TRUE(writeGuestBytes(rdram, nullptr, 0xFFFF'FFFE, nullptr, 4));
    EXPECT_TRUE(writeGuestBytes(rdram, nullptr, 0xFFFF'FFFE, data, 0));

    // The 9s reveal a partial copy into the caller's buffer when the read is refused.
    uint8_t back[4] = {9, 9, 9, 9};
    EXPECT_FALSE(readGuestBlock(rdram, 0x81FF'FFFE, back, 4));
    EXPECT_EQ(back[0], 9);
    ASSERT_TRUE(readGuestBlock(rdram, 0x81FF'FFFC, back, 4));
    EXPECT_EQ(std::memcmp(back, data, 4), 0);
    const uint8_t more[4] = {5, 6, 7, 8};
    EXPECT_FALSE(writeGuestBlock(rdram, 0x7000'3FFE, more, 4));  // 0x70004000 is RDRAM 0, not the scratchpad
    EXPECT_EQ(scratchpad[0x3FFF], 0);
    EXPECT_EQ(rdram[0], 0);
    // Without the published pointer the write would take the PS2Memory fallback, which has to
    // apply the same whole-block rule instead of storing the first two bytes.
    uint8_t* const published = activeScratchpad.exchange(nullptr);
    EXPECT_FALSE(writeGuestBytes(rdram, &memory, 0x7000'3FFE, more, 4));  // nor through PS2Memory
    EXPECT_EQ(memory.read8(0x7000'3FFF), 0);
    activeScratchpad.store(published);
}

// Without a published scratchpad the accesses go through PS2Memory's byte accesses.
TEST_F(GuestMemoryTest, ScratchpadThroughPS2MemoryWhenNotPublished) {
    uint8_t* const published = activeScratchpad.exchange(nullptr);
    const uint8_t data[4] = {0x78, 0x56, 0x34, 0x12};
    // With neither a published scratchpad nor a PS2Memory there is no way to reach the address, so
    // the call fails.
    EXPECT_FALSE(writeGuestBytes(rdram, nullptr, 0x7000'0100, data, 4));
    ASSERT_TRUE(writeGuestBytes(rdram, &memory, 0x7000'0100, data, 4));
    EXPECT_EQ(memory.read32(0x7000'0100), 0x1234'5678u);

    uint32_t w = 0;
    EXPECT_FALSE(readGuestWord(rdram, nullptr, 0x7000'0100, w));
    ASSERT_TRUE(readGuestWord(rdram, &memory, 0x7000'0100, w));
    EXPECT_EQ(w, 0x1234'5678u);
    uint8_t b = 0;
    ASSERT_TRUE(readGuestByte(rdram, &memory, 0x7000'0101, b));
    EXPECT_EQ(b, 0x56);
    // The string read needs a terminator right after the four data bytes, which are the characters
    // 'x', 'V', '4' and 0x12 in memory order.
    memory.write8(0x7000'0104, 0);
    EXPECT_EQ(readGuestCString(rdram, &memory, 0x7000'0100, 64), "xV4\x12");
    activeScratchpad.store(published);
}

TEST_F(GuestMemoryTest, HostPointersMapBackToRdramOffsetsOnly) {
    EXPECT_EQ(hostPtrToPs2Addr(rdram, nullptr), 0u);
    EXPECT_EQ(hostPtrToPs2Addr(rdram, rdram + 0x1234), 0x1234u);
    EXPECT_EQ(hostPtrToPs2Addr(rdram, rdram + 0x1FF'FFFF), 0x1FF'FFFFu);
    // A scratchpad pointer has no RDRAM offset: the result is 0, the same as for null, and only
    // the warning on stderr tells the two apart. Capture has to begin before the call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostPtrToPs2Addr(rdram, scratchpad + 4), 0u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::StartsWith("Warning: hostPtrToPs2Addr failed - host pointer 0x"));
}

}  // namespace
