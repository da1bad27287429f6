/*
 * Runs the TLB instructions on a bare context and a plain vector of entries, then checks through
 * PS2Memory that a written entry really maps an address. The context starts at a known pc, so a
 * test can tell a normal return, which leaves pc alone, from an exception, which saves it in EPC
 * and jumps to the general vector. Most cases fill neighbouring bits with ones to show which
 * fields an operation masks, keeps or replaces.
 */
#include "runtime/ee/PS2Memory.h"

#include <gtest/gtest.h>

namespace {

R5900Context resetContext() {
    R5900Context ctx;
    ctx.reset();
    ctx.pc = 0x0010'0000;
    return ctx;
}

std::vector<TlbEntry> emptyTlb() {
    return std::vector<TlbEntry>(PS2Memory::kTlbEntries);
}

void expectReservedInstruction(const R5900Context& ctx) {
    // The exception code occupies bits 2 to 6 of Cause.
    EXPECT_EQ((ctx.cop0Cause >> 2) & 0x1F, R5900Context::kExcReservedInstruction);
    EXPECT_EQ(ctx.cop0Epc, 0x0010'0000u);
    EXPECT_EQ(ctx.pc, R5900Context::kVectorGeneral);
}

}  // namespace

TEST(R5900Tlb, WriteIndexedStoresTheEvenPageAndMasksTheIndexFirst) {
    auto tlb = emptyTlb();
    R5900Context ctx = resetContext();
    // 0x45 masked to six bits is 5. Without the mask it would be 69, beyond the table, and raise
    // an exception.
    ctx.cop0Index = 0x40 | 5;  // bit 6 is above the index field
    ctx.cop0EntryHi = 0xC000'20FF;
    ctx.cop0EntryLo0 = (0x12345u << 6) | 0x2 | 0x1;
    ctx.cop0EntryLo1 = 0xFFFF'FFFF;  // ignored
    ctx.cop0PageMask = 0xFFFF'FFFF;
    tlbWriteIndexed(ctx, tlb);
    // The low 13 bits of EntryHi are dropped, so 0xC00020FF gives 0xC0002000. PageMask keeps bits
    // 13 to 24, and the frame number starts at bit 6 of EntryLo0.
    EXPECT_EQ(tlb[5].virtualPage, 0xC000'2000u);
    EXPECT_EQ(tlb[5].pageFrame, 0x12345u);
    EXPECT_EQ(tlb[5].pageMask, 0x1FF'E000u);
    EXPECT_EQ(tlb[5].valid, 1);
    EXPECT_EQ(ctx.pc, 0x0010'0000u);  // no exception
}

TEST(R5900Tlb, IndexOutOfRangeRaisesReservedInstructionAndLeavesTheTlb) {
    // The unary plus turns the lambda into a function pointer, so both list elements have the same
    // type.
    for (const auto op : {&tlbWriteIndexed, +[](R5900Context&c, std::vector<TlbEntry>&t) { tlbRead(c, t); }}) {
        auto tlb = emptyTlb();
        R5900Context ctx = resetContext();
        // The six-bit field can hold up to 63, so 48 survives the mask and is the first index past
        // the table.
        ctx.cop0Index = 48;
        ctx.cop0EntryHi = 0xC000'0000;
        op(ctx, tlb);
        expectReservedInstruction(ctx);
        for (const TlbEntry& e : tlb) EXPECT_EQ(e.virtualPage, 0u);
    }
    // An empty table has no slot to pick and would make the modulo divide by zero, so it must
    // raise the exception instead.
    std::vector<TlbEntry> none;
    R5900Context ctx = resetContext();
    tlbWriteRandom(ctx, none);
    expectReservedInstruction(ctx);
}

TEST(R5900Tlb, ReadRebuildsEntryHiEntryLo0AndPageMask) {
    auto tlb = emptyTlb();
    tlb[3] = TlbEntry{0xC000'4000, 0xABCDE, 0x6000 | 0x1FFF, 0};  // invalid: EntryLo0 bit 1 clears
    R5900Context ctx = resetContext();
    ctx.cop0Index = 3;
    ctx.cop0EntryHi = 0x1234'5FFF;
    ctx.cop0EntryLo0 = 0xFFFF'FFFF;
    tlbRead(ctx, tlb);
    // The page comes from the entry and the low 12 bits from the old EntryHi; bit 12, set before,
    // is cleared. EntryLo0 likewise keeps its bits outside the frame number and bit 1.
    EXPECT_EQ(ctx.cop0EntryHi, 0xC000'4FFFu);
    EXPECT_EQ(ctx.cop0EntryLo0, 0xFC00'003Du | (0xABCDEu << 6));
    EXPECT_EQ(ctx.cop0PageMask, 0x6000u);
}

struct WriteRandomCase {
    uint32_t wired, random;
    uint32_t slot, randomAfter;
};
// Stepping below Wired wraps to 47: with Wired 10, slot 10 is followed by 47, not 9. For Random
// 100 the slot is 100 mod 48 = 4, then 3.
constexpr WriteRandomCase kWriteRandomCases[] = {
    {48, 5, 47, 47},   // Wired beyond the TLB clamps to its last entry
    {10, 3, 10, 47},   // Random below Wired writes the first unwired entry
    {10, 20, 20, 19},  // Random counts down
    {0, 0, 0, 47},     // wraps back to the top
    {0, 100, 4, 3},    // Random taken modulo the entry count
};

TEST(R5900Tlb, WriteRandomPicksTheSlotAndStepsRandom) {
    for (const auto& c : kWriteRandomCases) {
        SCOPED_TRACE(testing::Message() << "wired " << c.wired << " random " << c.random);
        auto tlb = emptyTlb();
        R5900Context ctx = resetContext();
        ctx.cop0Wired = c.wired;
        ctx.cop0Random = c.random;
        // Bits 6 to 11 and bit 31 are set to show that only the low six bits take the chosen slot.
        ctx.cop0Index = 0x8000'0FC0 | 7;
        ctx.cop0EntryHi = 0xD000'0000;
        ctx.cop0EntryLo0 = 0x2;
        tlbWriteRandom(ctx, tlb);
        EXPECT_EQ(tlb[c.slot].virtualPage, 0xD000'0000u);
        EXPECT_EQ(ctx.cop0Index, 0x8000'0FC0u | c.slot);
        EXPECT_EQ(ctx.cop0Random, c.randomAfter);
    }
}

struct ProbeCase {
    const char* why;
    uint32_t entryHi;
    uint32_t indexAfter;
};

// Entry 2's mask 0x6000 joins the 13 bits below it in being ignored, so 0xC00060FF matches
// 0xC0000000, but 0xC0010000 differs in bit 16. Bit 6 of Index survives a match: 0x40 | 2 = 0x42.
TEST(R5900Tlb, ProbeFindsTheFirstValidMatchUnderItsPageMask) {
    auto tlb = emptyTlb();
    tlb[1] = TlbEntry{0xC000'0000, 1, 0, 0};       // invalid: skipped
    tlb[2] = TlbEntry{0xC000'0000, 2, 0x6000, 1};  // 16 KiB page
    tlb[3] = TlbEntry{0xC000'0000, 3, 0, 1};       // shadowed by entry 2
    tlb[9] = TlbEntry{0xE000'0000, 9, 0, 1};
    const ProbeCase cases[] = {
        // Index starts as 0x8000007F: a match clears bit 31 and replaces the low six bits.
        {"exact page", 0xC000'0000, 0x42},
        {"inside the masked bits, ASID ignored", 0xC000'60FF, 0x42},
        {"later entry", 0xE000'0ABC, 0x49},
        {"no match sets bit 31 and keeps the index", 0xC001'0000, 0x8000'007F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        R5900Context ctx = resetContext();
        ctx.cop0Index = 0x8000'0000 | 0x7F;
        ctx.cop0EntryHi = c.entryHi;
        tlbProbe(ctx, tlb);
        EXPECT_EQ(ctx.cop0Index, c.indexAfter);
    }
}

TEST(R5900Tlb, WrittenEntryTranslatesGuestAccesses) {
    PS2Memory memory;
    ASSERT_TRUE(memory.initialize());
    R5900Context ctx = resetContext();
    ctx.cop0Index = 0;
    ctx.cop0EntryHi = 0xC000'0000;
    ctx.cop0EntryLo0 = (0x100u << 6) | 0x2;
    tlbWriteIndexed(ctx, memory.tlb);
    // Frame 0x100 is physical 0x00100000, so the value written there directly must be read back
    // through the mapped page at the same offset, 0xFF0.
    memory.write32(0x0010'0FF0, 0xCAFE'F00D);
    EXPECT_EQ(memory.read32(0xC000'0FF0), 0xCAFE'F00Du);
}
