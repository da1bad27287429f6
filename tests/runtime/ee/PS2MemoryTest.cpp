/*
 * Drives PS2Memory through its guest-facing reads and writes and compares the values, the error
 * texts and the log lines that come back. Fixture tests begin with an initialised memory whose
 * runtime log is collected line by line, while errorOf turns a thrown error into a string that can
 * be compared like any other result. Address and alignment rules run from tables in a loop; the
 * other tests are short scripts whose steps build on the state left by earlier ones. Where a guest
 * read cannot show enough, a test looks at the object's own state, such as its TLB entries, stored
 * registers, change counters and memory pointers.
 */
#include "runtime/ee/PS2Memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class MemoryTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory.initialize());
        // The callback receives a view, so each line is copied into a string before the call
        // returns. It is installed after initialize(), so the tests start with whatever is logged
        // from here on.
        memory.setRuntimeLog([this](std::string_view line) { log.emplace_back(line); });
    }
    PS2Memory memory;
    std::vector<std::string> log;
};

// The message of the std::runtime_error that `access` throws, or "" when it throws none.
template <typename F>
std::string errorOf(F&& access) {
    // Only std::runtime_error is turned into text. Another exception type passes through and fails
    // the test, so a wrong kind of error cannot be mistaken for a wrong message. The text is
    // copied out before the exception object dies.
    try {
        access();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

struct TranslationCase {
    uint32_t guest;
    uint32_t physical;
};
// The mirrors drop their segment bits: 0xBFC0'0000 keeps its low 29 bits and gives 0x1FC0'0000,
// while 0x3FFF'FFFC keeps only 25 bits and gives 0x1FF'FFFC. The scratchpad ends at 0x7000'3FFF,
// so 0x7000'4000 comes back unchanged.
constexpr TranslationCase kTranslations[] = {
    {0x7000'0000, 0x0000},      {0x7000'3FFC, 0x3FFC},      // scratchpad
    {0xF000'0010, 0x0010},                                  // its mirror
    {0x2000'1000, 0x1000},      {0x2100'0000, 0x100'0000},  // uncached RDRAM mirror
    {0x3FFF'FFFC, 0x1FF'FFFC},                              // ... masked to 32 MiB
    {0x8000'1000, 0x1000},      {0xA000'1000, 0x1000},      // KSEG0, KSEG1
    {0xBFC0'0000, 0x1FC0'0000}, {0xB000'3020, 0x1000'3020},
    {0x7000'4000, 0x7000'4000}, {0x1200'0000, 0x1200'0000},  // identity
    {0x4000'0000, 0x4000'0000}, {0x7FFF'FFFC, 0x7FFF'FFFC},
};

}  // namespace

TEST_F(MemoryTest, TranslatesSegmentsAndScratchpad) {
    for (const auto& c : kTranslations) {
        SCOPED_TRACE(testing::Message() << std::hex << c.guest);
        EXPECT_EQ(memory.translateAddress(c.guest), c.physical);
    }
}

TEST_F(MemoryTest, UnmappedTlbSegmentMissesWithItsAddress) {
    EXPECT_EQ(errorOf([&] { memory.translateAddress(0xC000'1000); }), "TLB miss for address: 0xc0001000");
    EXPECT_EQ(errorOf([&] { memory.read32(0xC000'1000); }), "TLB miss for address: 0xc0001000");
    // A byte write is used because the last address is aligned for no wider access, and the
    // alignment error would hide the miss.
    EXPECT_EQ(errorOf([&] { memory.write8(0xFFFF'FFFF, 1); }), "TLB miss for address: 0xffffffff");
}

// The physical address is the entry's frame number times 4 KiB plus the page offset. Entry 1 sends
// 0xC000'0010 to 0x100 * 0x1000 + 0x10 = 0x10'0010. Entry 3 widens the offset with 0x6000, so
// 0xD000'6004 keeps 0x6004 and lands on 0x30'6004. The test stores through those physical
// addresses first and then reads through the mapped ones.
TEST_F(MemoryTest, TlbHitUsesTheFirstValidEntryAndItsPageMask) {
    memory.tlb[0] = TlbEntry{0xC000'0000, 0x999, 0, 0};       // not valid
    memory.tlb[1] = TlbEntry{0xC000'0000, 0x100, 0, 1};       // 4 KiB page
    memory.tlb[2] = TlbEntry{0xC000'0000, 0x200, 0, 1};       // shadowed
    memory.tlb[3] = TlbEntry{0xD000'0000, 0x300, 0x6000, 1};  // mask bits 13-14 join the page offset
    memory.write32(0x10'0010, 0x1111'1111);
    memory.write32(0x30'6004, 0x3333'3333);
    EXPECT_EQ(memory.read32(0xC000'0010), 0x1111'1111u);
    EXPECT_EQ(memory.translateAddress(0xC000'0FFC), 0x10'0FFCu);
    EXPECT_EQ(memory.read32(0xD000'6004), 0x3333'3333u);
    // Only the even page of a pair is modelled: bit 12 is compared, never translated.
    EXPECT_EQ(errorOf([&] { memory.read32(0xC000'1000); }), "TLB miss for address: 0xc0001000");
    // Bit 12 is set here and clear in the entry, so the compare fails. The next address differs in
    // bit 15, which lies outside the mask 0x6000.
    EXPECT_EQ(errorOf([&] { memory.read32(0xD000'7000); }), "TLB miss for address: 0xd0007000");
    EXPECT_EQ(errorOf([&] { memory.read32(0xD000'8000); }), "TLB miss for address: 0xd0008000");
}

TEST_F(MemoryTest, MirrorsReachTheSameBytes) {
    memory.write32(0x1000, 0xAABB'CCDD);
    EXPECT_EQ(memory.read32(0xA000'1000), 0xAABB'CCDDu);
    EXPECT_EQ(memory.read32(0x2000'1000), 0xAABB'CCDDu);
    // Guest memory is little-endian, so the top byte of 0xAABB'CCDD sits at offset 3 and its low
    // half at offset 0. The same order puts the upper word of the doubleword below at 0x2004.
    EXPECT_EQ(memory.read8(0x8000'1003), 0xAAu);
    EXPECT_EQ(memory.read16(0x8000'1000), 0xCCDDu);
    memory.write64(0x8000'2000, 0x0102'0304'0506'0708);
    EXPECT_EQ(memory.read32(0x2004), 0x0102'0304u);
    memory.write128(0x3000, (uint128_t{0xFFEE} << 64) | 0x1234);
    EXPECT_EQ(memory.read64(0x3008), 0xFFEEu);
    EXPECT_EQ(memory.read128(0xA000'3000), (uint128_t{0xFFEE} << 64) | 0x1234);
}

TEST_F(MemoryTest, ScratchpadWindowsAndTheSpaceBehindThem) {
    memory.write32(0x7000'3FFC, 0x5555'AAAA);
    memory.write32(0xF000'0000, 0x1234'5678);
    EXPECT_EQ(memory.read32(0xF000'3FFC), 0x5555'AAAAu);
    EXPECT_EQ(memory.read32(0x7000'0000), 0x1234'5678u);
    // Scratchpad addresses translate to small physical numbers, here 0, which RDRAM uses too. The
    // window has to be chosen from the guest address, or the store above would show up in RDRAM.
    EXPECT_EQ(memory.read32(0x0000'0000), 0u);  // not RDRAM
    EXPECT_EQ(memory.scratchpad[0], 0x78);
    memory.write32(0x7000'4000, 0xDEAD);  // unmapped: dropped
    EXPECT_EQ(memory.read32(0x7000'4000), 0u);
    EXPECT_EQ(memory.read128(0x4000'0000), 0u);
    EXPECT_EQ(memory.read32(0x0300'0000), 0u);  // beyond 32 MiB of RDRAM
}

// One access of the given width and direction. An empty error means that the access must not
// throw, which matches what errorOf returns in that case.
struct AlignmentCase {
    unsigned bits;
    bool write;
    uint32_t address;
    const char* error;
};
constexpr AlignmentCase kAlignmentCases[] = {
    {16, false, 0x1, "Unaligned 16-bit read at address: 0x1"},
    {32, false, 0x2, "Unaligned 32-bit read at address: 0x2"},
    {64, false, 0x1100'0FFC, "Unaligned 64-bit read at address: 0x11000ffc"},
    {128, false, 0x8, "Unaligned 128-bit read at address: 0x8"},
    {16, true, 0x7000'0001, "Unaligned 16-bit write at address: 0x70000001"},
    {32, true, 0x1200'0002, "Unaligned 32-bit write at address: 0x12000002"},
    {64, true, 0xC000'0004, "Unaligned 64-bit write at address: 0xc0000004"},  // before any TLB lookup
    {128, true, 0x1000'4004, "Unaligned 128-bit write at address: 0x10004004"},
    {8, false, 0x3, ""},
    {8, true, 0x1000'0001, ""},
};

// Picks the accessor at run time from a table row. Both arms of a conditional expression must
// agree on void, hence the cast on the reads, whose values do not matter here. Any width not
// listed is taken as 128 bits.
void access(PS2Memory& memory, unsigned bits, bool write, uint32_t address) {
    switch (bits) {
        case 8:
            write ? memory.write8(address, 1) : void(memory.read8(address));
            break;
        case 16:
            write ? memory.write16(address, 1) : void(memory.read16(address));
            break;
        case 32:
            write ? memory.write32(address, 1) : void(memory.read32(address));
            break;
        case 64:
            write ? memory.write64(address, 1) : void(memory.read64(address));
            break;
        default:
            write ? memory.write128(address, 1) : void(memory.read128(address));
            break;
    }
}

TEST_F(MemoryTest, RejectsUnalignedAccessesWithTheirText) {
    for (const auto& c : kAlignmentCases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(errorOf([&] { access(memory, c.bits, c.write, c.address); }), c.error);
    }
}

// Built without the fixture, because its SetUp would allocate the memories. The messages name the
// guest address, not the translated one: the write to 0x8000'0010 reports 0x80000010 although it
// aims at RDRAM offset 0x10.
TEST(PS2Memory, AccessToAMissingMemoryIsOutOfBounds) {
    PS2Memory memory;  // never initialised: no memory behind any window
    EXPECT_EQ(errorOf([&] { memory.read32(0x1000); }), "read32 rdram out-of-bounds at address: 0x1000");
    EXPECT_EQ(errorOf([&] { memory.write128(0x8000'0010, 0); }), "write128 rdram out-of-bounds at address: 0x80000010");
    EXPECT_EQ(errorOf([&] { memory.read64(0x7000'0008); }), "read64 scratchpad out-of-bounds at address: 0x70000008");
    EXPECT_EQ(errorOf([&] { memory.write16(0xF000'0002, 0); }),
              "write16 scratchpad out-of-bounds at address: 0xf0000002");
    EXPECT_EQ(memory.read32(0x1100'0000), 0u);  // a VU window without memory does not match
}

TEST_F(MemoryTest, VuWindowsCountMicroWritesAndRejectStraddles) {
    const uint64_t vu0 = memory.vu0MicroChangeCount, vu1 = memory.vu1MicroChangeCount;
    memory.write32(0x1100'8000, 0x1234);
    memory.write32(0x1100'C000, 0x5678);  // VU1 data: no micro change
    memory.write64(0x1100'0FF8, 0x9ABC);
    // The counters go up once per store and not once per word, as the 64-bit store to the end of
    // VU0 micro memory shows. Stores to VU data memory leave them alone.
    EXPECT_EQ(memory.vu1MicroChangeCount, vu1 + 1);
    EXPECT_EQ(memory.vu0MicroChangeCount, vu0 + 1);
    EXPECT_EQ(memory.vu1Micro[0], 0x34);
    EXPECT_EQ(memory.vu1Data[1], 0x56);
    EXPECT_EQ(memory.read64(0x1100'0FF8), 0x9ABCu);
    EXPECT_EQ(memory.read128(0x1100'FFF0), 0u);
    EXPECT_EQ(memory.read32(0x1100'1000), 0u);  // gap between VU0 micro and data

    const auto window = memory.vuMemoryWindow(0x1100'4010, 16);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->memory, memory.vu0Data);
    EXPECT_EQ(window->offset, 0x10u);
    EXPECT_EQ(window->size, 0x1000u);
    // VU0 micro memory ends at 0x1100'1000 and this range would end at 0x1100'1004. The whole
    // range must fit in one window; a valid start address is not enough.
    EXPECT_FALSE(memory.vuMemoryWindow(0x1100'0FFC, 8).has_value());  // runs past the end of VU0 micro memory
    EXPECT_FALSE(memory.vuMemoryWindow(0x1101'0000, 4).has_value());
}

TEST_F(MemoryTest, ReplacedVuMemoriesAreUsedButNotFreed) {
    std::vector<uint8_t> bridgeMicro(PS2Memory::kVu1MemorySize);
    // The vector keeps ownership of its block. It has to outlive its use by the memory, which here
    // ends when initialize() puts another block in its place.
    memory.vu1Micro = bridgeMicro.data();
    memory.write32(0x1100'8010, 0xBEEF);
    EXPECT_EQ(bridgeMicro[0x10], 0xEF);
    ASSERT_TRUE(memory.initialize());  // must not free the bridge's block
    EXPECT_NE(memory.vu1Micro, bridgeMicro.data());
}

TEST_F(MemoryTest, SubWordWritesMergeIntoTheStoredRegisterWord) {
    memory.writeIORegister(0x1000'3800, 0x1122'3344);
    // Byte 1 of 0x1122'3344 is 0x33, so storing 0xAB there gives 0x1122'AB44. The half-word store
    // then replaces the upper half and must keep the 0xAB44 below it.
    memory.write8(0x1000'3801, 0xAB);
    EXPECT_EQ(memory.registerFile[0x1000'3800], 0x1122'AB44u);
    memory.write16(0xB000'3802, 0xBEEF);  // through KSEG1
    EXPECT_EQ(memory.registerFile[0x1000'3800], 0xBEEF'AB44u);
    EXPECT_EQ(memory.read8(0x1000'3803), 0xBEu);
    EXPECT_EQ(memory.read16(0x1000'3802), 0xBEEFu);
    memory.write16(0x1000'0810, 0x80);  // timer 1 MODE: the merged word reaches the timer
    EXPECT_EQ(memory.timers[1].mode, 0x80u);
}

TEST_F(MemoryTest, WideRegisterAccessesSplitIntoWords) {
    memory.write128(0x1000'3000, (uint128_t{0x4444'4444'3333'3333} << 64) | 0x0000'0005'0000'0008);
    EXPECT_EQ(memory.registerFile[0x1000'3000], 0x8u);  // GIF_CTRL
    EXPECT_EQ(memory.registerFile[0x1000'3004], 0x5u);
    EXPECT_EQ(memory.registerFile[0x1000'3008], 0x3333'3333u);
    EXPECT_EQ(memory.registerFile[0x1000'300C], 0x4444'4444u);
    memory.write32(0x1000'3010, 0x4);  // GIF_MODE
    // Stored straight into the map to bypass the register write path. The composed read adds bit 3
    // from the 0x8 in GIF_CTRL and bit 2 from the 0x4 in GIF_MODE: 0x10 + 0x8 + 0x4 = 0x1C.
    memory.registerFile[0x1000'3020] = 0x10;
    // A direct 64-bit read takes the stored words; through KSEG1 it takes two composed word reads.
    EXPECT_EQ(memory.read64(0x1000'3020), 0x10u);
    EXPECT_EQ(memory.read64(0xB000'3020), 0x1Cu);
    EXPECT_EQ(memory.read32(0xB000'3020), 0x1Cu);
    EXPECT_EQ(memory.read128(0x1000'3000), 0u);  // only the FIFO ports answer 128-bit reads
}

TEST_F(MemoryTest, GsPrivilegedBlockServesOnlyWordAndDoublewordAccesses) {
    EXPECT_EQ(memory.read32(0x1200'0070), 0x1400u);
    EXPECT_EQ(memory.read32(0x1200'0084), 0x001B'F27Fu);
    EXPECT_EQ(memory.read64(0x1200'00A0), PS2Memory::kDefaultDisplay);
    EXPECT_EQ(memory.read8(0x1200'0070), 0u);
    EXPECT_EQ(memory.read16(0x1200'0070), 0u);
    memory.write8(0x1200'0070, 0xFF);
    memory.write128(0x1200'0070, 0xFF);
    EXPECT_EQ(memory.gsPrivileged[PS2Memory::kGsDispfb1], 0x1400u);
    // Offset 4 is the upper half of the 64-bit register, so the low 0x1400 has to survive this
    // store.
    memory.write32(0x1200'0094, 0xABCD);
    EXPECT_EQ(memory.gsPrivileged[PS2Memory::kGsDispfb2], (uint64_t{0xABCD} << 32) | 0x1400);
    memory.write64(0x1200'0090, 0x77);
    EXPECT_EQ(memory.gsPrivileged[PS2Memory::kGsDispfb2], 0x77u);
    memory.write64(0x1200'1000, 0x0000'0001'0000'2000);  // CSR rule on all 64 bits
    EXPECT_EQ(memory.read64(0x1200'1000), 0x0000'0001'0000'2000u);
    EXPECT_EQ(memory.gsPrivilegedWriteCount, 0u);  // direct stores do not count
}

TEST_F(MemoryTest, CodeRegionsRecordEachModifiedWord) {
    memory.registerCodeRegion(0x10'0000, 0x10'0010);
    memory.registerCodeRegion(0x10'0000, 0x10'0010);  // again: kept once
    ASSERT_EQ(memory.codeRegions.size(), 1u);
    EXPECT_THAT(log, testing::ElementsAre("Registered code region: 100000 - 100010"));
    log.clear();

    // The region covers 0x10 bytes, which is four words, and a 128-bit store touches all of them.
    // Its end is exclusive, so the later store to 0x10'0010 is outside.
    memory.write128(0x10'0000, 0);
    EXPECT_THAT(log, testing::ElementsAre("Marked code at 100000 as modified", "Marked code at 100004 as modified",
                                          "Marked code at 100008 as modified", "Marked code at 10000c as modified"));
    log.clear();
    memory.write8(0x10'0000, 1);  // byte and half-word stores are not tracked
    memory.write16(0x10'0002, 1);
    memory.write32(0x10'0010, 1);  // just past the end
    EXPECT_TRUE(log.empty());
    memory.write32(0x10'0004, 1);  // a word already marked is reported again
    EXPECT_THAT(log, testing::ElementsAre("Marked code at 100004 as modified"));
    // Clearing the log does not clear the marks: all four words are still set from the first
    // 128-bit store.
    EXPECT_EQ(memory.codeRegions[0].modified, std::vector<bool>(4, true));

    log.clear();
    // The range runs from 0x0F'FFF8 to 0x10'0008, so only its last 8 bytes, two words, fall inside
    // the region.
    memory.markCodeModified(0x0F'FFF8, 0x10);  // overlaps the start
    EXPECT_THAT(log, testing::ElementsAre("Marked code at 100000 as modified", "Marked code at 100004 as modified"));
    log.clear();
    memory.markCodeModified(0xFFFF'FFF0, 0x20);  // would wrap in 32 bits
    memory.markCodeModified(0x10'0000, 0);
    EXPECT_TRUE(log.empty());
}

TEST_F(MemoryTest, RejectsEmptyAndOversizedCodeRegions) {
    // Rejections go to stderr and not to the runtime log, so capture has to begin before the
    // calls. The second region is 0x200'0001 bytes long, one more than 32 MiB.
    testing::internal::CaptureStderr();
    memory.registerCodeRegion(0x10'0000, 0x10'0000);
    memory.registerCodeRegion(0x10'0000, 0x210'0001);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Ignoring invalid code region: start=0x100000 end=0x100000\n"
              "Ignoring oversized code region: start=0x100000 end=0x2100001\n");
    EXPECT_TRUE(memory.codeRegions.empty());
    EXPECT_TRUE(log.empty());
}

TEST_F(MemoryTest, InitializeResetsStateAndPublishesTheScratchpad) {
    // activeScratchpad is shared beyond this object, so it must follow the block's lifetime: set
    // by initialize() and back to null once releaseMemories() has run.
    EXPECT_EQ(activeScratchpad.load(), memory.scratchpad);
    memory.write32(0x100, 7);
    memory.tlb[4].valid = 1;
    memory.registerCodeRegion(0x1000, 0x2000);
    memory.registerFile[0x1000'3000] = 1;
    ASSERT_TRUE(memory.initialize());
    EXPECT_EQ(memory.read32(0x100), 0u);
    EXPECT_EQ(memory.tlb.size(), 48u);
    EXPECT_EQ(memory.tlb[4].valid, 0);
    EXPECT_TRUE(memory.codeRegions.empty());
    // Only the timer step's two words (the from-IPU CHCR and GIF_STAT) are kept, at 0.
    EXPECT_FALSE(memory.registerFile.contains(0x1000'3000));
    EXPECT_LE(memory.registerFile.size(), 2u);
    for (const auto& [address, value] : memory.registerFile) EXPECT_EQ(value, 0u) << std::hex << address;
    memory.releaseMemories();
    EXPECT_EQ(activeScratchpad.load(), nullptr);
    EXPECT_EQ(memory.rdram, nullptr);
}
