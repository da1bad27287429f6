/*
 * Checks what 32-bit register writes store and what reads give back, for the GS, GIF, timer, DMA
 * and VIF registers of PS2Memory. A write is routed by address to the GS privileged array, a
 * timer, the VIF1 copies or the general register map, and some words reach more than one of them.
 * Reads may return the stored word, compose it from other registers or give a fixed answer, so the
 * tests often compare the read with the backing state. That state is carried from step to step
 * within a test, so the order of the writes matters.
 */
#include "runtime/ee/PS2Memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// Each test gets its own initialized PS2Memory, so counters, queues and registers start from their
// reset state.
class RegisterFileTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(memory.initialize()); }
    PS2Memory memory;
};

constexpr uint32_t kGifCtrl = 0x1000'3000, kGifMode = 0x1000'3010, kGifStat = 0x1000'3020;
constexpr uint32_t kDStat = 0x1000'E010;

}  // namespace

TEST_F(RegisterFileTest, GsPrivilegedResetValues) {
    struct Reset {
        uint32_t address, value;
    };
    // GS privileged registers are 64 bits wide and read as two words: the address itself gives the
    // low half and address + 4 the high half. Both halves are listed for some registers because
    // only one of them resets to a nonzero value.
    constexpr Reset kResets[] = {
        {0x1200'0070, 0x1400},      {0x1200'0074, 0},           {0x1200'0090, 0x1400}, {0x1200'0080, 0},
        {0x1200'0084, 0x001B'F27F}, {0x1200'00A4, 0x001B'F27F}, {0x1200'0000, 0},      {0x1200'1000, 0}};
    for (const auto& r : kResets) {
        SCOPED_TRACE(testing::Message() << std::hex << r.address);
        EXPECT_EQ(memory.readIORegister(r.address), r.value);
    }
}

TEST_F(RegisterFileTest, GsPrivilegedWritesReplaceTheAddressedHalfAndAlwaysCount) {
    memory.writeIORegister(0x1200'00E4, 0x00AB'CDEF);  // BGCOLOR high word
    memory.writeIORegister(0x1200'1010, 0xFF00);       // IMR
    memory.writeIORegister(0x1200'0008, 0x1234);       // no slot
    memory.writeIORegister(0x1200'0100, 0x1234);       // no slot
    // Slots are 16 bytes apart, so 0xE4 is slot 14 and its offset of 4 selects the high word. The
    // low word stays 0.
    EXPECT_EQ(memory.gsPrivileged[14], uint64_t{0x00AB'CDEF} << 32);
    EXPECT_EQ(memory.gsPrivileged[17], 0xFF00u);
    EXPECT_EQ(memory.readIORegister(0x1200'0008), 0u);
    // All four writes count, including the two whose address has no slot and whose value is
    // dropped.
    EXPECT_EQ(memory.gsPrivilegedWriteCount, 4u);
    // Slots 7 to 10 are left out because they reset to nonzero words, and 14 and 17 because they
    // were written above.
    for (size_t slot : {0, 1, 2, 3, 4, 5, 6, 11, 12, 13, 15, 16, 18, 19}) EXPECT_EQ(memory.gsPrivileged[slot], 0u);
}

TEST_F(RegisterFileTest, CsrSignalAndFinishClearWhereWrittenWithOne) {
    struct CsrCase {
        const char* why;
        uint64_t before;
        uint32_t address, value;
        uint64_t after;
    };
    // In the second case 0x4003 is written with 0x2000: bits 0 and 1 are written as 0 and so stay
    // set, while the other bits of the low word take the new value, dropping 0x4000 and giving
    // 0x2003.
    constexpr CsrCase kCases[] = {
        {"a 1 clears SIGNAL", 0x3, 0x1200'1000, 0x1, 0x2},
        {"a 0 keeps FINISH, bits 2-31 replaced", 0x3 | 0x4000, 0x1200'1000, 0x2000, 0x2003},
        {"high word replaced whole", 0x1234'5678'0000'0003, 0x1200'1004, 0xABCD, 0x0000'ABCD'0000'0003},
        {"low word leaves the high word", 0x1234'5678'0000'0000, 0x1200'1000, 0x8, 0x1234'5678'0000'0008},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        // The starting value is put in the slot directly, since writing it as a register would
        // apply the very clearing rule under test.
        memory.gsPrivileged[PS2Memory::kGsCsr] = c.before;
        memory.writeIORegister(c.address, c.value);
        EXPECT_EQ(memory.gsPrivileged[PS2Memory::kGsCsr], c.after);
    }
    memory.gsPrivileged[PS2Memory::kGsCsr] = 0x1'0000'0002;
    EXPECT_EQ(memory.readIORegister(0x1200'1000), 0x2u);
    EXPECT_EQ(memory.readIORegister(0x1200'1004), 0x1u);
}

TEST_F(RegisterFileTest, GifStatIsComposedFromModeCtrlAndPath3Mask) {
    memory.writeIORegister(kGifMode, 0x4 | 0x1 | 0x2);  // IMT, M3R; bit 1 is not composed
    memory.writeIORegister(kGifCtrl, 0x8 | 0x1);        // PSE; RST is not composed
    // The low four bits written here are not kept: the read takes them from the other sources,
    // with PSE giving 0x8 and IMT and M3R giving 0x5. The upper 28 bits come back as written.
    memory.writeIORegister(kGifStat, 0xFFFF'FFF0 | 0x7);
    EXPECT_EQ(memory.readIORegister(kGifStat), 0xFFFF'FFF0u | 0x8 | 0x5);
    memory.path3Masked = true;
    // The PATH3 mask supplies bit 1, the one that was still missing, which makes the low bits 0xF.
    EXPECT_EQ(memory.readIORegister(kGifStat), 0xFFFF'FFF0u | 0xF);

    memory.writeIORegister(kGifMode, 0x4);
    memory.writeIORegister(kGifStat, 0x30);
    EXPECT_EQ(memory.readIORegister(kGifStat), 0x30u | 0xE);
}

TEST_F(RegisterFileTest, FixedAnswersIgnoreWhatWasStored) {
    struct Fixed {
        uint32_t address, read;
    };
    // The last two entries are the words just after 0x1000'F260 and 0x1000'02FC. They return the
    // stored value and so mark where the fixed answers end.
    constexpr Fixed kFixed[] = {{0x1000'F230, 0x6'0000}, {0x1000'F240, 0xF000'0002}, {0x1000'F200, 0},
                                {0x1000'F260, 0},        {0x1000'0200, 0},           {0x1000'0210, 0},
                                {0x1000'02FC, 0},        {0x1000'F264, 0xDEAD'BEEF}, {0x1000'0300, 0xDEAD'BEEF}};
    for (const auto& f : kFixed) {
        SCOPED_TRACE(testing::Message() << std::hex << f.address);
        memory.writeIORegister(f.address, 0xDEAD'BEEF);
        EXPECT_EQ(memory.registerFile[f.address], 0xDEAD'BEEFu);  // stored all the same
        EXPECT_EQ(memory.readIORegister(f.address), f.read);
    }
}

TEST_F(RegisterFileTest, PlainRegistersReadBackAndUnknownOnesReadZero) {
    memory.writeIORegister(0x1000'F000, 0x4);  // INTC I_STAT
    memory.writeIORegister(0x1000'F010, 0x5);  // INTC I_MASK
    memory.writeIORegister(0x1000'F590, 0x6);  // DMA enable word
    EXPECT_EQ(memory.readIORegister(0x1000'F000), 0x4u);
    EXPECT_EQ(memory.readIORegister(0x1000'F010), 0x5u);
    EXPECT_EQ(memory.readIORegister(0x1000'F590), 0x6u);
    EXPECT_EQ(memory.readIORegister(0x1000'6000), 0u);
    memory.writeIORegister(0x1000'2010, 0x1234);  // IPU_CTRL: not stored
    memory.writeIORegister(0x1000'2020, 0x1234);  // IPU_BP: ignored
    // count() is used because operator[] would insert the missing entry and hide the difference
    // between not stored and stored as 0.
    EXPECT_EQ(memory.registerFile.count(0x1000'2010), 0u);
    EXPECT_EQ(memory.registerFile.count(0x1000'2020), 0u);
}

TEST_F(RegisterFileTest, TimerRegistersLiveInTheTimersOnly) {
    // Timers are 0x800 bytes apart and their registers hold 16 bits, so 0x1'2345 is kept as
    // 0x2345.
    memory.writeIORegister(0x1000'0830, 0x1'2345);  // timer 1 HOLD
    memory.writeIORegister(0x1000'1020, 0x1'0010);  // timer 2 COMP
    memory.writeIORegister(0x1000'1030, 0x77);      // no HOLD on timer 2: a plain register
    EXPECT_EQ(memory.timers[1].hold, 0x2345u);
    EXPECT_EQ(memory.timers[2].compare, 0x10u);
    EXPECT_EQ(memory.readIORegister(0x1000'1020), 0x10u);
    EXPECT_EQ(memory.registerFile.count(0x1000'0830), 0u);
    EXPECT_EQ(memory.registerFile.count(0x1000'1020), 0u);
    EXPECT_EQ(memory.registerFile[0x1000'1030], 0x77u);
    EXPECT_EQ(memory.timers[2].hold, 0u);
    memory.writeIORegister(0x1000'1810, 0xFFFF'FFFF);
    EXPECT_EQ(memory.readIORegister(0x1000'1810), 0x3FFu);  // flags cleared by the 1s, bits above 11 dropped
}

// 8- and 16-bit stores change only the addressed bytes of the timer's own register; flags in the other bytes
// are not written with 1 (which would clear them), and nothing lands in the register file.
TEST_F(RegisterFileTest, NarrowTimerStoresChangeOnlyTheirBytes) {
    struct Case {
        const char* why;
        uint32_t word;     // the timer register's address
        uint32_t before;   // written whole first
        uint32_t address;  // of the narrow store
        unsigned width;    // 1 or 2 bytes
        uint32_t value;
        uint32_t after;  // the register as read back
    };
    constexpr uint32_t kFlags = EeTimer::kEquf | EeTimer::kOvff;
    // The overflow and compare flags sit in byte 1 of MODE, bits 10 and 11. Writing 0x01 there
    // sets bit 8 and leaves the flags, giving 0x182 plus both flags, while writing 0x0C puts a 1
    // on each flag and clears them.
    const Case kCases[] = {
        {"MODE byte 1 keeps CUE, the clock and the flags", 0x1000'0010, 0x82, 0x1000'0011, 1, 0x01, 0x182 | kFlags},
        {"MODE byte 0 keeps the flags", 0x1000'0010, 0x80, 0x1000'0010, 1, 0x81, 0x81 | kFlags},
        {"MODE byte 1 written with 1s clears them", 0x1000'0010, 0x80, 0x1000'0011, 1, 0x0C, 0x80},
        {"COUNT high byte", 0x1000'0800, 0x34, 0x1000'0801, 1, 0x12, 0x1234},
        {"COUNT low half", 0x1000'1000, 0xABCD, 0x1000'1000, 2, 0x1234, 0x1234},
        {"COMP upper half: nothing there", 0x1000'1820, 0x55, 0x1000'1822, 2, 0xFFFF, 0x55},
        {"HOLD low byte", 0x1000'0830, 0x1200, 0x1000'0830, 1, 0x34, 0x1234},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        memory.writeIORegister(c.word, c.before);
        // Offset 0x10 in a timer's block is MODE, and bits 11 and 12 of the address are the timer
        // number: 0x1000'1820 gives 3. The flags are set in the timer itself, because a register
        // write with 1s would clear them.
        if (c.word % 0x800 == 0x10) memory.timers[(c.word >> 11) & 3].mode |= kFlags;  // both flags raised
        if (c.width == 1)
            memory.write8(c.address, static_cast<uint8_t>(c.value));
        else
            memory.write16(c.address, static_cast<uint16_t>(c.value));
        EXPECT_EQ(memory.readIORegister(c.word), c.after);
        // The low two address bits pick the byte: for 0x1000'0801 the shift is 8, so 0x1234 must
        // read as 0x12.
        EXPECT_EQ(memory.read8(c.address), static_cast<uint8_t>(c.after >> (8 * (c.address & 3))));
        EXPECT_FALSE(memory.registerFile.contains(c.word));
    }
    // Byte 1 of the word at 0x1000'1030 becomes 0x77 and the untouched bytes stay 0, hence 0x7700
    // under the word's aligned address.
    memory.write8(0x1000'1031, 0x77);  // timer 2 has no HOLD: a plain register
    EXPECT_EQ(memory.registerFile[0x1000'1030], 0x7700u);
}

TEST_F(RegisterFileTest, DStatClearsStatusTogglesMasksAndKeepsCis) {
    // Status bits are in the low half and their masks 16 bits higher, so bit 18 belongs to channel
    // 2. With the status bit also set, bit 31 (CIS) comes on and the word reads 0x8004'0004.
    memory.writeIORegister(kDStat, 1u << 18);  // toggles the GIF mask on
    memory.setDmaStatusBit(2);
    EXPECT_EQ(memory.readIORegister(kDStat), 0x8004'0004u);
    // Writing a 1 clears the status bit and leaves the mask alone; CIS goes with it, as no masked
    // status remains.
    memory.writeIORegister(kDStat, 0x4);
    EXPECT_EQ(memory.readIORegister(kDStat), 0x0004'0000u);
    // Writing 1 to a mask bit inverts it, so the same value that switched the mask on now switches
    // it off.
    memory.writeIORegister(kDStat, 0x4'0000);
    EXPECT_EQ(memory.readIORegister(kDStat), 0u);
    memory.setDmaStatusBit(1);  // no mask: no CIS
    EXPECT_EQ(memory.readIORegister(kDStat), 0x2u);
}

TEST_F(RegisterFileTest, ChannelControlReadsAsFinishedOnceStarted) {
    constexpr uint32_t kStr = 0x100;
    memory.writeIORegister(0x1000'A000, kStr | 0x4);  // GIF CHCR
    EXPECT_EQ(memory.readIORegister(0x1000'A000), 0x4u);
    EXPECT_EQ(memory.registerFile[0x1000'A000], 0x4u);
    memory.writeIORegister(0x1000'E000, 0x101);  // D_CTRL ends in 0x00 too
    EXPECT_EQ(memory.readIORegister(0x1000'E000), 0x1u);
    // The rule goes by the address ending in 0x00. A MADR that happens to contain 0x100 must not
    // lose that bit.
    memory.writeIORegister(0x1000'A010, kStr);  // MADR: not a control word
    EXPECT_EQ(memory.readIORegister(0x1000'A010), kStr);

    memory.writeIORegister(0x1000'9000, kStr);  // the stalled channel keeps STR
    // The stalled channel is named by the address of its control word. It is set after the write,
    // so the stored word must still have STR at this point, and the read must not drop it.
    memory.stalledChannel = 0x1000'9000;
    EXPECT_EQ(memory.readIORegister(0x1000'9000), kStr);
    // The quadword count has to be in place before the start, because starting the channel lets
    // the IPU take data at once. What it cannot take keeps the channel running.
    memory.writeIORegister(0x1000'B420, 100);   // more than the IPU takes at the start
    memory.writeIORegister(0x1000'B400, kStr);  // IPU channels finish by the IPU's progress
    EXPECT_EQ(memory.readIORegister(0x1000'B400), kStr);
}

TEST_F(RegisterFileTest, FinishedChannelsQueueTheirInterrupts) {
    memory.writeIORegister(0x1000'B000, 0x100);
    memory.writeIORegister(0x1000'B020, 7);
    // Finishing a channel clears STR and the quadword count, sets its D_STAT bit and queues its
    // number.
    memory.finishDmaChannel(0x1000'B000, 3);
    // Queuing alone leaves D_STAT untouched, which is why the read below shows only bit 3.
    memory.queueDmaInterrupt(1);
    EXPECT_EQ(memory.registerFile[0x1000'B000], 0u);
    EXPECT_EQ(memory.registerFile[0x1000'B020], 0u);
    EXPECT_EQ(memory.readIORegister(kDStat), 0x8u);
    // Interrupts come out in the order they were queued, and taking them empties the queue, so
    // each is delivered once.
    EXPECT_THAT(memory.takePendingDmaInterrupts(), testing::ElementsAre(3u, 1u));
    EXPECT_TRUE(memory.takePendingDmaInterrupts().empty());
}

TEST_F(RegisterFileTest, Vif1WritesUpdateTheCopiesButReadsReturnTheStoredWord) {
    struct VifCase {
        uint32_t address, value;
        uint32_t Vif1Registers::*copy;
        uint32_t expected;
    };
    // The copies keep only the bits of the field, while the register still reads as the whole word
    // written: 0x401 to OFST leaves 1 in the copy, since the field has 10 bits, and reads back as
    // 0x401.
    const VifCase kCases[] = {
        {0x1000'3C40, 0x1'2345, &Vif1Registers::cycle, 0x2345},
        {0x1000'3C50, 0x7, &Vif1Registers::mode, 3},
        {0x1000'3C60, 0x1FF, &Vif1Registers::num, 0xFF},
        {0x1000'3C70, 0xFFFF'FFFF, &Vif1Registers::mask, ~0u},
        {0x1000'3C80, 0x6000'0000, &Vif1Registers::code, 0x6000'0000},
        {0x1000'3C90, 0xFFFF, &Vif1Registers::itops, 0x3FF},
        {0x1000'3CA0, 0x7FF, &Vif1Registers::base, 0x3FF},
        {0x1000'3CB0, 0x401, &Vif1Registers::ofst, 1},
        {0x1000'3CC0, 0x400, &Vif1Registers::tops, 0},
        {0x1000'3CD0, 0x3FF, &Vif1Registers::itop, 0x3FF},
        {0x1000'3CE0, 0x123, &Vif1Registers::top, 0x123},
    };
    const uint64_t writes = memory.vifRegisterWriteCount;
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        memory.writeIORegister(c.address, c.value);
        EXPECT_EQ(memory.vif1.*c.copy, c.expected);
        EXPECT_EQ(memory.readIORegister(c.address), c.value);
    }
    EXPECT_EQ(memory.vifRegisterWriteCount, writes + std::size(kCases));

    // MARK removes bit 6 (0x40), giving 0x3F03, and STC then removes bits 8 to 13, leaving 0x3.
    memory.vif1.stat = 0x3F40 | 0x3;
    memory.writeIORegister(0x1000'3C30, 0x1'BEEF);  // MARK clears MRK
    EXPECT_EQ(memory.vif1.mark, 0xBEEFu);
    EXPECT_EQ(memory.vif1.stat, 0x3F03u);
    memory.writeIORegister(0x1000'3C10, 0x8);  // FBRST.STC clears the stall bits
    EXPECT_EQ(memory.vif1.stat, 0x3u);
    memory.writeIORegister(0x1000'3D00, 0x55);  // ROW0: stored, no copy
    EXPECT_EQ(memory.vif1.row[0], 0u);
    memory.writeIORegister(0x1000'3800, 1);  // VIF0 counts too
    // The four extra writes are MARK, FBRST, ROW0 and the VIF0 register.
    EXPECT_EQ(memory.vifRegisterWriteCount, writes + std::size(kCases) + 4);
}

TEST_F(RegisterFileTest, Vif1ResetClearsCopiesAndUnmasksPath3) {
    // Written through the register so that both the stored word and the copy hold 0x100; the reset
    // then has to clear the copy alone.
    memory.writeIORegister(0x1000'3CE0, 0x100);
    memory.vif1.stat = 0x1F;
    memory.vif1.col[3] = 9;
    // A reset also abandons a half-received image transfer and the bytes of an incomplete VIF
    // code, so that later data is not taken as their continuation.
    memory.pendingImageQwords = 12;
    memory.pendingImageHl = 1;
    memory.vif1Partial = {1, 2, 3};
    memory.path3Masked = true;
    memory.writeIORegister(0x1000'3C10, 0x1);
    EXPECT_EQ(memory.vif1.top, 0u);
    EXPECT_EQ(memory.vif1.stat, 0u);
    EXPECT_EQ(memory.vif1.col[3], 0u);
    EXPECT_EQ(memory.pendingImageQwords, 0u);
    EXPECT_EQ(memory.pendingImageHl, 0);
    EXPECT_TRUE(memory.vif1Partial.empty());
    EXPECT_FALSE(memory.path3Masked);
    EXPECT_EQ(memory.readIORegister(0x1000'3CE0), 0x100u);  // the stored word stays
}
