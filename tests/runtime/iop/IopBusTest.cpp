/*
 * Drives IopBus from the guest's side, with reads and writes at guest addresses, and then checks
 * both the values read back and the bus's own state, such as cursors, mailboxes, the register map
 * and queued interrupts. A write to a DMA channel's control register runs the transfer within that
 * write and leaves a request with a line and a delay in interruptRequests; nothing here drains
 * that queue, so requests pile up in the order raised. Test cases get a new bus from makeBus and
 * share no bus state. The SRAM tests do share the process environment, through ZOR7_ARCADE_SRAM,
 * and clear it when done.
 */
#include "runtime/iop/IopBus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/TempDir.h"

namespace {

using namespace orun::iop::detail;
using testing::HasSubstr;
using testing::Not;

// The board flag decides how the arcade address windows are decoded, so it has to be set before a
// case touches them. reset() turns it off again.
std::unique_ptr<IopBus> makeBus(bool arcade = false) {
    auto bus = std::make_unique<IopBus>();
    bus->arcadeBoard = arcade;
    return bus;
}

// ---- Heap ----

TEST(IopBusHeap, AllocatesFirstFitWithAlignmentAndFixedAddresses) {
    // The heap spans 0x10000 up to 0x1F0000. A size of 1 is rounded up to 16, so the next free
    // byte is 0x10010, and an alignment of 0x1000 lifts the second block to 0x11000. The third
    // argument asks for a fixed address, and a refused request returns 0 without changing the
    // heap. At the end the free tail from 0x12020 is larger than either gap between blocks.
    auto bus = makeBus();
    EXPECT_EQ(bus->largestFreeBlock(), 0x1E'0000u);
    EXPECT_EQ(bus->allocate(1, 0), 0x1'0000u);
    EXPECT_EQ(bus->heapBlocks().front().size, 16u);
    EXPECT_EQ(bus->allocate(0x100, 0x1000), 0x1'1000u);
    EXPECT_EQ(bus->allocate(0x10, 4, 0x1'0008), 0u) << "overlaps the first block";
    EXPECT_EQ(bus->allocate(0x10, 4), 0x1'0010u) << "the gap before 0x11000 is used first";
    EXPECT_EQ(bus->allocate(0x20, 4, 0x1'2000), 0x1'2000u);
    EXPECT_EQ(bus->allocate(0x10, 4, 0xF000), 0u) << "below the heap";
    EXPECT_EQ(bus->allocate(0x20, 4, 0x1E'FFF0), 0u) << "past the end of the heap";
    // Rounding 0xFFFFFFFF up to a multiple of 16 in 32 bits would give 0, which would look like a
    // request that fits.
    EXPECT_EQ(bus->allocate(0xFFFF'FFFF, 16), 0u) << "a size near 4 GiB must not wrap";
    EXPECT_EQ(bus->allocate(16, 0x8000'0000), 0u) << "an alignment past the heap";
    EXPECT_EQ(bus->largestFreeBlock(), 0x1F'0000u - 0x1'2020u);
}

TEST(IopBusHeap, AllocatedBytesAreMarkedWrittenAndFreedOnesNot) {
    auto bus = makeBus();
    // Written marks follow the block's life: allocate sets them for the whole block and free
    // clears them. free accepts just the exact start of a live block, so the offset of 0x10 and
    // the second free both fail. The freed space is then the first fit again, which returns the
    // same address.
    const uint32_t block = bus->allocate(0x40, 64);
    EXPECT_TRUE(bus->isWritten(block, 0x40));
    EXPECT_FALSE(bus->free(block + 0x10)) << "inside a block is not its start";
    EXPECT_TRUE(bus->free(block));
    EXPECT_FALSE(bus->isWritten(block, 1));
    EXPECT_FALSE(bus->free(block));
    EXPECT_EQ(bus->allocate(0x40, 64), block);
}

// ---- IOP RAM, scratchpad, registers ----

TEST(IopBusMap, RamIsReachedThroughEverySegmentAtAnyAlignment) {
    auto bus = makeBus();
    // The three addresses differ in their top bits alone and reach the same RAM. Bytes are
    // little-endian, so 0x1000 to 0x1003 hold 11 22 33 44, and an unaligned read at 0x1001 picks
    // up 22 33 44 and the untouched 00 after them.
    bus->write32(0x8000'1000, 0x4433'2211);
    EXPECT_EQ(bus->read32(0x1000), 0x4433'2211u);
    EXPECT_EQ(bus->read32(0xA000'1000), 0x4433'2211u);
    EXPECT_EQ(bus->read16(0x1001), 0x3322u);
    EXPECT_EQ(bus->read32(0x1001), 0x0044'3322u);
    // Crosses a word boundary: AA lands in 0x1003, the top byte of the first word, and BB in
    // 0x1004. That makes five written bytes, and isWritten needs the whole range, so asking for
    // six fails on 0x1005.
    bus->write16(0x1003, 0xBBAA);
    EXPECT_EQ(bus->read32(0x1000), 0xAA33'2211u);
    EXPECT_EQ(bus->read8(0x1004), 0xBBu);
    EXPECT_TRUE(bus->isWritten(0x1000, 5));
    EXPECT_FALSE(bus->isWritten(0x1000, 6));
    EXPECT_EQ(bus->read32(0x20'0000), 0u) << "no RAM mirror";
}

TEST(IopBusMap, ScratchpadAndRegisterWords) {
    auto bus = makeBus();
    bus->write32(0x1F80'0010, 0xCAFE'F00D);
    EXPECT_EQ(bus->read32(0x9F80'0010), 0xCAFE'F00Du);
    EXPECT_EQ(bus->read8(0x1F80'0013), 0xCAu);

    bus->write32(0x1F80'1450, 0x1122'3344);  // a register without behaviour
    EXPECT_EQ(bus->read32(0x1F80'1450), 0x1122'3344u);
    EXPECT_EQ(bus->read8(0x1F80'1452), 0x22u);
    // A byte write is merged into the stored word: 0x11223344 has 0x33 at offset 1, which becomes
    // 0xEE while the other three bytes stay.
    bus->write8(0x1F80'1451, 0xEE);
    EXPECT_EQ(bus->readRegister(0x1F80'1450), 0x1122'EE44u);
    EXPECT_EQ(bus->read32(0x1F80'1460), 0u) << "absent registers read 0";
}

TEST(IopBusMap, InterruptControllerRegisters) {
    auto bus = makeBus();
    EXPECT_EQ(bus->read32(0x1F80'1078), 1u) << "I_CTRL after reset";
    // A write to 0x1F801070 is ANDed into the pending bits: 0x0F & 0x0A leaves 0x0A. Pending lines
    // can therefore be cleared this way but not set.
    bus->iStat = 0x0F;
    bus->write32(0x1F80'1070, 0x0A);
    EXPECT_EQ(bus->iStat, 0x0Au) << "writing 0 bits acknowledges";
    bus->write32(0x1F80'1074, 0x1234);
    EXPECT_EQ(bus->read32(0x1F80'1074), 0x1234u);
    // Bit 0 alone is kept, so 6 (binary 110) stores 0.
    bus->write32(0x1F80'1078, 6);
    EXPECT_EQ(bus->iCtrl, 0u);
    EXPECT_FALSE(bus->registerValue(0x1F80'1070).has_value()) << "never enters the register map";
}

TEST(IopBusMap, BlockOperationsKeepToTheRam) {
    auto bus = makeBus();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // 0x801FFFFC is the last word of the 2 MiB RAM, so four bytes fit exactly, while one byte
    // further on the whole write is refused rather than cut short.
    EXPECT_TRUE(bus->writeBlock(0x801F'FFFC, bytes, 4));
    EXPECT_EQ(bus->read32(0x1F'FFFC), 0x0403'0201u);
    EXPECT_FALSE(bus->writeBlock(0x1F'FFFD, bytes, 4));
    EXPECT_FALSE(bus->writeBlock(0x1000, nullptr, 4));
    // A length of 0 succeeds even with a null source and an address just past the RAM, and
    // isWritten likewise accepts an empty range at an address that was not written. A null source
    // with a length above 0 fails.
    EXPECT_TRUE(bus->writeBlock(0x20'0000, nullptr, 0));
    EXPECT_TRUE(bus->zeroBlock(0x1F'FFFC, 4));
    EXPECT_EQ(bus->read32(0x1F'FFFC), 0u);
    EXPECT_FALSE(bus->isWritten(0x1F'FFFC, 5));
    EXPECT_TRUE(bus->isWritten(0x10, 0));
    // 0x1FFFF0 + 0x11 ends one byte past the RAM. The mark is dropped as a whole, not clipped, so
    // even the first byte stays unmarked.
    bus->markWritten(0x1F'FFF0, 0x11);
    EXPECT_FALSE(bus->isWritten(0x1F'FFF0, 1)) << "a range that does not fit is ignored";
}

TEST(IopBusMap, GuestStringsStopAtNulAndLength) {
    auto bus = makeBus();
    // The 11 bytes are "module", a NUL and "tail". Reading must stop at the NUL although the limit
    // of 64 is far off, and at the limit of 3 although no NUL has come yet.
    bus->writeBlock(0x2000, "module\0tail", 11);
    EXPECT_EQ(bus->readGuestString(0x8000'2000, 64), "module");
    EXPECT_EQ(bus->readGuestString(0x2000, 3), "mod");
}

// ---- Arcade windows ----

TEST(IopBusArcade, SramWindowReadsOneBytePerHalfword) {
    auto bus = makeBus(true);
    // SRAM byte i sits at 0x12500000 + 2 * i. A 16-bit write keeps the low byte, so 0xAB5A stores
    // 0x5A; both byte addresses of the halfword return it, and a 16-bit read has zero in its upper
    // half.
    bus->write16(0x1250'0000, 0xAB5A);
    EXPECT_EQ(bus->sram[0], 0x5Au);
    EXPECT_EQ(bus->read8(0x1250'0000), 0x5Au);
    EXPECT_EQ(bus->read8(0x1250'0001), 0x5Au);
    EXPECT_EQ(bus->read16(0x1250'0000), 0x005Au);
    bus->write8(0x1250'0002, 0x77);
    EXPECT_EQ(bus->sram[1], 0u) << "8-bit writes are not decoded";
}

TEST(IopBusArcade, WithoutTheBoardTheWindowsArePlainRegisterWords) {
    auto bus = makeBus(false);
    // Fills the mailbox behind the window, so the 0 read next shows that the address went to the
    // register map and not to the mailbox.
    bus->jvs.replyMailbox[0] = 0x42;
    EXPECT_EQ(bus->read8(0x1240'4000), 0u);
    bus->write16(0x1250'0000, 0x1234);
    EXPECT_EQ(bus->sram[0], 0u);
    EXPECT_EQ(bus->registerValue(0x1250'0000), 0x1234u);
    EXPECT_EQ(bus->read16(0x1250'0000), 0x1234u);
    bus->write16(0x1426'0000, 0x1234);
    EXPECT_EQ(bus->boardWindows[1].cursor[0], 0u);
}

TEST(IopBusArcade, JvsMailboxAndFpgaControlWords) {
    auto bus = makeBus(true);
    // Mailbox entry i is at 0x12404000 + 2 * i, which puts entry 4 at 0x12404008. The byte appears
    // in the low half and the high half reads 0. Request entries are spaced the same way from
    // 0x12404600 and keep the low byte written, so 0x13E becomes 0x3E.
    bus->jvs.replyMailbox[4] = 0x42;
    EXPECT_EQ(bus->read8(0x1240'4008), 0x42u);
    EXPECT_EQ(bus->read8(0x1240'4009), 0u);
    EXPECT_EQ(bus->read16(0x1240'4008), 0x42u);

    bus->write16(0x1240'4600, 0x6F);
    EXPECT_EQ(bus->jvs.requestMailbox[0], 0u) << "the request mailbox is closed until enabled";
    // This write opens the request mailbox and also places 0x08 and 0x02 in reply entries 2 and 3.
    // The write to 0x12416000 further down closes it again.
    bus->write16(0x1241'6002, 1);
    EXPECT_EQ(bus->jvs.replyMailbox[2], 0x08u);
    EXPECT_EQ(bus->jvs.replyMailbox[3], 0x02u);
    bus->write16(0x1240'4602, 0x13E);
    EXPECT_EQ(bus->jvs.requestMailbox[1], 0x3Eu);
    bus->write16(0x1241'6000, 1);
    EXPECT_EQ(bus->jvs.mailboxEnabled, 0u);

    // This clock edge comes before the sequence starts at 0x12416008 and must not count: two more
    // follow the start, and fpgaClockEdges ends at 2, not 3. The word at 0x1241C000 reads 0x3000
    // while the sequence is open and 0 once 0x12416012 has ended it.
    bus->write16(0x1241'6016, 1);
    bus->write16(0x1241'6008, 1);
    EXPECT_EQ(bus->read16(0x1241'C000), 0x3000u);
    bus->write16(0x1241'6016, 1);
    bus->write16(0x1241'6016, 1);
    bus->write16(0x1241'6012, 1);
    EXPECT_TRUE(bus->fpgaProgrammed);
    EXPECT_EQ(bus->fpgaClockEdges, 2u);
    EXPECT_EQ(bus->read32(0x1241'C000), 0u);
    bus->write16(0x1241'6008, 1);
    bus->write16(0x1241'6012, 1);
    EXPECT_FALSE(bus->fpgaProgrammed) << "a sequence without clock edges is incomplete";
}

TEST(IopBusArcade, BoardWindowCursorsAndIdWords) {
    auto bus = makeBus(true);
    // Windows lie 0x200000 apart, so 0x14260000 is offset 0x60000 of window 1. Offset 0x60000 sets
    // the read cursor and 0x70000 the write cursor, each as (value << 11) | low offset: 0x1234 <<
    // 11 is 0x91A000, and 2 << 11 with offset 0x10 is 0x1010.
    bus->write16(0x1426'0000, 0x1234);
    EXPECT_EQ(bus->boardWindows[1].cursor[0], 0x91'A000u);
    bus->write16(0x1407'0010, 0x0002);
    EXPECT_EQ(bus->boardWindows[0].cursor[1], 0x1010u);
    bus->write16(0x1405'0000, 0x0002);
    EXPECT_EQ(bus->boardWindows[0].cursor[0], 0u) << "offsets below 0x60000 are ignored";
    // 0x1E is the last halfword offset that gives 0x50; from 0x20 on the read is 0. The value
    // fills the low byte, so the odd address reads 0.
    EXPECT_EQ(bus->read16(0x1460'001E), 0x0050u);
    EXPECT_EQ(bus->read16(0x1460'0020), 0u);
    EXPECT_EQ(bus->read8(0x1400'0000), 0x50u);
    EXPECT_EQ(bus->read8(0x1400'0001), 0u);
}

TEST(IopBusArcade, BoardMemoryGrowsAndReadsZeroPastItsData) {
    auto bus = makeBus(true);
    const uint8_t bytes[3] = {7, 8, 9};
    // In board memory a window takes 0x2000000 bytes, so this is offset 0x10 of window 1. The
    // backing data grows just to the end of the write, 0x10 + 3 = 0x13. A longer read still
    // succeeds and fills the rest with zeros, overwriting the 1s already in the buffer.
    EXPECT_TRUE(bus->writeBoardMemory(0x200'0010, bytes, 3));
    EXPECT_EQ(bus->boardWindows[1].data.size(), 0x13u);
    uint8_t back[6] = {1, 1, 1, 1, 1, 1};
    EXPECT_TRUE(bus->readBoardMemory(0x200'0010, back, 6));
    EXPECT_THAT(back, testing::ElementsAre(7, 8, 9, 0, 0, 0));
    EXPECT_FALSE(bus->readBoardMemory(0x800'0000, back, 1));
    EXPECT_FALSE(bus->writeBoardMemory(0x3FF'FFFF, bytes, 2)) << "crosses the window's end";
    bus->arcadeBoard = false;
    EXPECT_FALSE(bus->readBoardMemory(0x200'0010, back, 1));
}

// ---- DMA channels ----

struct BoardDma {
    const char* why;
    uint32_t target;
    uint32_t bcr;
    uint32_t chcr;
    uint32_t copiedBytes;  // moved to board memory at the write cursor
    bool completes;        // CHCR bit 24 cleared and line 41 queued
    uint64_t delay;
};

// BCR holds the block count in its high half and the words per block in its low half: 0x4040 *
// 0xFF01 = 16,448 * 65,281 = 2^30 + 64 words, or 2^32 + 256 bytes. Done in 32 bits, the byte size
// would come out as 256 and pass for a small valid transfer.
constexpr uint64_t kWrappingWords = (1ull << 30) + 64;  // BCR 0x4040FF01: 4 x words wraps to 256 in 32 bits

// A wrong target leaves the channel started, with no interrupt. An oversized count copies nothing
// but still completes, with a delay for the full word count. This channel's delay is one cycle per
// word.
const BoardDma kBoardDmas[] = {
    {"one block of 64 words to the board", 0x1410'0000, 0x0001'0040, 0x0100'0001, 256, true, 64},
    {"a target that is not a window's data port", 0x1400'0000, 0x0001'0040, 0x0100'0001, 0, false, 0},
    {"a block count whose byte size passes 32 bits", 0x1410'0000, 0x4040'FF01, 0x0100'0001, 0, true, kWrappingWords},
};

TEST(IopBusDma, BoardRamChannel) {
    for (const BoardDma& c : kBoardDmas) {
        SCOPED_TRACE(c.why);
        auto bus = makeBus(true);
        for (uint32_t i = 0; i < 256; ++i) bus->write8(0x4000 + i, static_cast<uint8_t>(i));
        // The control register has to come last, since writing its start bit runs the transfer
        // with the target, address and count already stored.
        bus->write32(0x1F80'1410, c.target);
        bus->write32(0x1F80'1510, 0x4000);
        bus->write32(0x1F80'1514, c.bcr);
        bus->write32(0x1F80'1518, c.chcr);
        EXPECT_EQ(bus->boardWindows[0].cursor[1], c.copiedBytes);
        EXPECT_EQ(bus->boardWindows[0].data.size(), c.copiedBytes);
        if (c.copiedBytes != 0) {
            EXPECT_EQ(bus->boardWindows[0].data[255], 255u);
        }
        EXPECT_EQ(bus->read32(0x1F80'1518), c.completes ? c.chcr & ~(1u << 24) : c.chcr);
        if (c.completes) {
            ASSERT_EQ(bus->interruptRequests.size(), 1u);
            EXPECT_EQ(bus->interruptRequests.front().line, 41u);
            EXPECT_EQ(bus->interruptRequests.front().delay, c.delay);
        } else {
            EXPECT_TRUE(bus->interruptRequests.empty());
        }
    }
}

TEST(IopBusDma, BoardRamChannelReadsIntoIopRam) {
    auto bus = makeBus(true);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    bus->writeBoardMemory(0x0000'0100, bytes, 8);
    // With CHCR bit 0 clear the transfer runs from the board to RAM and uses the read cursor
    // instead of the write cursor. Two words move 8 bytes, which takes the cursor from 0x100 to
    // 0x108. The top bits of the RAM address are ignored, so the data arrives at 0x5000.
    bus->write16(0x1406'0100, 0);  // read cursor of window 0: (0 << 11) | 0x100
    bus->write32(0x1F80'1410, 0x1410'0000);
    bus->write32(0x1F80'1510, 0x8000'5000);
    bus->write32(0x1F80'1514, 0x0001'0002);
    bus->write32(0x1F80'1518, 0x0100'0000);
    EXPECT_EQ(bus->read32(0x5004), 0x0807'0605u);
    EXPECT_TRUE(bus->isWritten(0x5000, 8));
    EXPECT_EQ(bus->boardWindows[0].cursor[0], 0x108u);
}

TEST(IopBusDma, Spu2ChannelsCompleteAndQueueTheirLines) {
    auto bus = makeBus();
    // 16 blocks of 16 words are 256 words, and the delay of 512 shows two cycles per word on these
    // channels. Completion clears the start bit and leaves the direction bit, so CHCR reads 1.
    bus->write32(0x1F80'10C4, 0x0010'0010);
    bus->write32(0x1F80'10C8, 0x0100'0001);
    EXPECT_EQ(bus->read32(0x1F80'10C8), 1u);
    bus->write32(0x1F80'1504, 0x4040'FF01);
    bus->write32(0x1F80'1508, 0x0100'0000);
    ASSERT_EQ(bus->interruptRequests.size(), 2u);
    EXPECT_EQ(bus->interruptRequests[0].line, 36u);
    EXPECT_EQ(bus->interruptRequests[0].delay, 512u);
    EXPECT_EQ(bus->interruptRequests[1].line, 40u);
    EXPECT_EQ(bus->interruptRequests[1].delay, 2 * kWrappingWords) << "sizes are 64-bit";
}

TEST(IopBusDma, Sio2ChannelsStayInsideTheRam) {
    auto bus = makeBus();
    bus->write32(0x1F80'1550, 0x6000);
    bus->write32(0x1F80'1554, 0x0001'0002);  // one block of 8 bytes
    bus->write32(0x1F80'1558, 0x0100'0000);
    EXPECT_EQ(bus->read32(0x6004), 0xFFFF'FFFFu) << "an empty answer queue reads 0xFF";
    EXPECT_TRUE(bus->isWritten(0x6000, 8));
    EXPECT_EQ(bus->read32(0x1F80'1550), 0x6008u);
    EXPECT_EQ(bus->read32(0x1F80'1558), 0u);

    // The oversized transfer leaves both the RAM and the address register alone, yet it completes
    // and queues its interrupt with the delay of the full count.
    bus->write32(0x1F80'1550, 0x7000);
    bus->write32(0x1F80'1554, 0x4040'FF01);  // 4 x 2^30 + 256 bytes: wraps to 256 in 32 bits
    bus->write32(0x1F80'1558, 0x0100'0000);
    EXPECT_FALSE(bus->isWritten(0x7000, 1)) << "a transfer past the RAM moves nothing";
    EXPECT_EQ(bus->read32(0x1F80'1550), 0x7000u);
    ASSERT_EQ(bus->interruptRequests.size(), 2u);
    EXPECT_EQ(bus->interruptRequests[0].line, 45u);
    EXPECT_EQ(bus->interruptRequests[1].delay, kWrappingWords);
}

// ---- SRAM ----

TEST(IopBusSram, OnlyChangesInsideTheSavedRegionMakeItDirty) {
    // The rows probe the edges of two ranges, 300 to 419 and 748 to 867. The row {300, 0} stores
    // the value already there, which is no change and so not dirty. A new bus per row keeps an
    // earlier dirty flag from hiding a miss.
    struct Write {
        uint32_t index;
        uint8_t value;
        bool dirty;
    };
    const Write writes[] = {{300, 1, true}, {299, 1, false}, {300, 0, false}, {419, 1, true},  {420, 1, false},
                            {748, 1, true}, {867, 1, true},  {868, 1, false}, {1196, 1, false}};
    for (const Write& w : writes) {
        SCOPED_TRACE(w.index);
        auto bus = makeBus(true);
        bus->write16(0x1250'0000 + 2 * w.index, w.value);
        EXPECT_EQ(bus->sramDirty, w.dirty);
    }
}

// The fixture, and with it the temporary folder, is built anew for each test, so no save file
// carries over. The folder exists before SetUp puts its path into the environment.
class IopBusSramFile : public testing::Test {
protected:
    void SetUp() override { setenv("ZOR7_ARCADE_SRAM", (dir / "arcade.sram").c_str(), 1); }
    void TearDown() override { unsetenv("ZOR7_ARCADE_SRAM"); }

    void writeSave(size_t size) {
        std::ofstream out(dir / "arcade.sram", std::ios::binary);
        // Byte i holds the low 8 bits of i * 7, so sram[1] is 7 and sram[2] is 14 after a restore,
        // which tells a loaded image from zeroed memory.
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
    }

    std::string restore(IopBus& bus) {
        testing::internal::CaptureStderr();
        bus.restoreSram();
        return testing::internal::GetCapturedStderr();
    }

    testing_support::TempDir dir;
};

TEST_F(IopBusSramFile, RestoresOnlyAnImageOfExactlyThirtyTwoKilobytes) {
    struct Size {
        size_t bytes;
        const char* message;
        bool restored;
    };
    const Size sizes[] = {{32768, "[ZOR7 SRAM] Restored arcade save from disk\n", true},
                          {32767, "[ZOR7 SRAM] Ignored an invalid arcade save file\n", false},
                          {32769, "[ZOR7 SRAM] Ignored an invalid arcade save file\n", false}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(s.bytes);
        writeSave(s.bytes);
        auto bus = makeBus(true);
        EXPECT_EQ(restore(*bus), s.message);
        EXPECT_EQ(bus->sram[1], s.restored ? 7u : 0u);
        // A file of the wrong size is not loaded, but the path is still taken and saving stays
        // available.
        EXPECT_TRUE(bus->sramSavingAvailable());
        EXPECT_EQ(bus->sramPath, dir / "arcade.sram");
    }
}

TEST_F(IopBusSramFile, MissingFileRestoresNothingSilentlyAndOnlyOncePerReset) {
    auto bus = makeBus(true);
    // The first call takes the path even though no file exists, which makes the second call do
    // nothing although the file is there by then. reset() gives the path up, so a third call reads
    // the environment and the file again.
    EXPECT_EQ(restore(*bus), "");
    writeSave(32768);
    EXPECT_EQ(restore(*bus), "") << "the path is already taken";
    bus->reset();
    EXPECT_FALSE(bus->sramSavingAvailable());
    EXPECT_THAT(restore(*bus), HasSubstr("Restored"));
}

TEST_F(IopBusSramFile, ASecondHolderOfTheLockCannotSaveButStillRestores) {
    writeSave(32768);
    // first has to stay alive and not be reset while second restores, since it holds the lock. The
    // lock shuts out another bus in the same process too, and it guards saving alone: second still
    // loads the image.
    auto first = makeBus(true);
    EXPECT_THAT(restore(*first), Not(HasSubstr("unavailable")));
    auto second = makeBus(true);
    EXPECT_EQ(restore(*second),
              "[ZOR7 SRAM] Saving is unavailable for this instance\n[ZOR7 SRAM] Restored arcade save from disk\n");
    EXPECT_FALSE(second->sramSavingAvailable());
    EXPECT_EQ(second->sram[2], 14u);
    first->reset();
    auto third = makeBus(true);
    EXPECT_THAT(restore(*third), Not(HasSubstr("unavailable"))) << "a reset releases the lock";
}

TEST(IopBusSram, UnsetOrEmptyVariableNamesNoFile) {
    unsetenv("ZOR7_ARCADE_SRAM");
    auto bus = makeBus(true);
    // With no name given, no path is taken, so a later call looks at the variable again.
    bus->restoreSram();
    EXPECT_TRUE(bus->sramPath.empty());
    setenv("ZOR7_ARCADE_SRAM", "", 1);
    bus->restoreSram();
    EXPECT_TRUE(bus->sramPath.empty());
    unsetenv("ZOR7_ARCADE_SRAM");
}

TEST(IopBusReset, ReturnsToPowerOn) {
    auto bus = makeBus(true);
    // Changes one piece of state after another away from its power-on value, so that a part
    // reset() skipped would show. iCtrl has to return to 1 and the input words to all ones, not to
    // 0.
    bus->write32(0x100, 1);
    bus->allocate(16, 16);
    bus->write32(0x1F80'1450, 5);
    bus->raiseInterrupt(9, 0);
    bus->iCtrl = 0;
    bus->jvs.inputWords[0] = 0;
    bus->reset();
    EXPECT_FALSE(bus->arcadeBoard);
    EXPECT_EQ(bus->read32(0x100), 0u);
    EXPECT_FALSE(bus->isWritten(0x100, 1));
    EXPECT_TRUE(bus->heapBlocks().empty());
    EXPECT_FALSE(bus->registerValue(0x1F80'1450));
    EXPECT_TRUE(bus->interruptRequests.empty());
    EXPECT_EQ(bus->iCtrl, 1u);
    EXPECT_EQ(bus->jvs.inputWords[0].load(), 0xFFFF'FFFFu);
}

}  // namespace
