// The guest-address rule: windows, mirrors and the scratchpad; whole records and ranges.

#include "runtime/abi/GuestAddress.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace guest_address;

// One address with the memory it must resolve to. The offset counts from the start of the
// scratchpad when scratchpad is true, otherwise from the start of RDRAM.
struct AddressCase {
    uint32_t address;
    bool scratchpad;
    uint32_t offset;  // in its memory
};
// For example, 0xBFFF'FFF0 masked to 29 bits is 0x1FFF'FFF0, and wrapping that at 32 MiB leaves
// 0x1FF'FFF0.
constexpr AddressCase kAddressRules[] = {
    {0x0000'0010, false, 0x10},                                         // KUSEG
    {0x0010'0000, false, 0x10'0000},  {0x0200'0010, false, 0x10},       // the 32 MiB mirror
    {0x1FFF'FFFF, false, 0x1FF'FFFF}, {0x2010'0000, false, 0x10'0000},  // uncached window, masked to 29 bits
    {0x8000'1234, false, 0x1234},                                       // KSEG0
    {0x8200'0010, false, 0x10},                                         // KSEG0 mirror
    {0xA000'0040, false, 0x40},                                         // KSEG1
    {0xBFFF'FFF0, false, 0x1FF'FFF0}, {0x4000'0000, false, 0},          // outside every segment: offset 0
    {0x5000'0000, false, 0},          {0xC000'0000, false, 0},
    {0x7000'4000, false, 0},  // just past the scratchpad
    {0x7000'0000, true, 0},           {0x7000'3FF0, true, 0x3FF0},
    {0xF000'0010, true, 0x10},  // scratchpad with bit 31 set
    {0xF000'3FFF, true, 0x3FFF},
};

TEST(GuestAddress, RulePicksMemoryAndOffset) {
    auto rdram = std::make_unique<uint8_t[]>(kRdramBytes);
    auto scratchpad = std::make_unique<uint8_t[]>(kScratchpadBytes);
    // activeScratchpad is shared by the whole process. The earlier pointer is kept and put back at
    // the end, before the local buffer is freed; the checks are all EXPECT, so a failed one cannot
    // skip that.
    uint8_t* const saved = activeScratchpad.exchange(scratchpad.get());
    for (const auto& c : kAddressRules) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        // A negative scratchpadOffset means that the address is not in the scratchpad.
        EXPECT_EQ(scratchpadOffset(c.address) >= 0, c.scratchpad);
        if (!c.scratchpad) {
            EXPECT_EQ(rdramOffset(c.address), c.offset);
        }
        EXPECT_EQ(hostPointer(rdram.get(), c.address), (c.scratchpad ? scratchpad.get() : rdram.get()) + c.offset);
    }
    // Without an RDRAM base the result is null, not the bare offset 0x100.
    EXPECT_EQ(hostPointer(nullptr, 0x100), nullptr);
    activeScratchpad.store(nullptr);
    // With no active scratchpad, its addresses give null and do not fall back to RDRAM, while
    // RDRAM addresses still resolve.
    EXPECT_EQ(hostPointer(rdram.get(), 0x7000'0010), nullptr);
    EXPECT_EQ(hostPointer(rdram.get(), 0x100), rdram.get() + 0x100);
    activeScratchpad.store(saved);
}

TEST(GuestAddress, RecordsLieWhollyInOneMemoryWithoutMirroring) {
    struct Case {
        uint32_t address;
        uint64_t size;
        bool placed;
        bool scratchpad;
        uint32_t offset;
    };
    // The 36-byte pairs test the exact end: 0x1FF'FFDC + 0x24 is 0x200'0000, which just fits, and
    // starting 4 bytes later does not. In the scratchpad, 0x3FDC + 0x24 is 0x4000 in the same way.
    constexpr Case kCases[] = {
        {0x01FF'FFDC, 36, true, false, 0x1FF'FFDC}, {0x01FF'FFE0, 36, false, false, 0},
        {0x81FF'FFFC, 4, true, false, 0x1FF'FFFC},  {0x2000'0010, 4, true, false, 0x10},
        {0x0210'0000, 4, false, false, 0},  // the mirror is not a record address
        {0x4000'0000, 4, false, false, 0},          {0xC000'0000, 4, false, false, 0},
        {0x7000'3FDC, 36, true, true, 0x3FDC},      {0x7000'3FE0, 36, false, false, 0},
        {0xF000'0000, 16, true, true, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.size);
        const auto place = recordPlace(c.address, c.size);
        ASSERT_EQ(place.has_value(), c.placed);
        // Cases without a place end here, so their scratchpad and offset columns are never
        // compared.
        if (!place) continue;
        EXPECT_EQ(place->inScratchpad, c.scratchpad);
        EXPECT_EQ(place->offset, c.offset);
    }
}

TEST(GuestAddress, RangesLieInOneWindowWithoutWrapping) {
    EXPECT_EQ(rangeWindow(0x1FFF'FFF0, 32), RangeWindow::Physical);  // into the 0x20000000 window
    EXPECT_EQ(rangeWindow(0xF000'0000, 4), RangeWindow::None);       // the scratchpad mirror is not a window here
    EXPECT_EQ(rangeWindow(0xFFFF'FFFF, 2), RangeWindow::None);       // wraps
    EXPECT_EQ(rangeWindow(0x7000'3FFC, 4), RangeWindow::Scratchpad);
    // The start is inside the scratchpad, but the end at 0x7000'4004 is 4 bytes past it.
    EXPECT_EQ(rangeWindow(0x7000'3FFC, 8), RangeWindow::None);
    // Ends at 0x4000'0004, beyond the last address of the window.
    EXPECT_EQ(rangeWindow(0x3FFF'FFFC, 8), RangeWindow::None);
    // Ends exactly at 0xC000'0000, so the last word of the window still counts.
    EXPECT_EQ(rangeWindow(0xBFFF'FFFC, 4), RangeWindow::Physical);
}

}  // namespace
