/*
 * Checks the processor context's reset image, its low-word register reads and its entry into
 * exception handlers. Each test starts from a context that was filled with garbage and then reset,
 * so a field that reset() misses shows up as leftover bytes. The reset test looks at raw byte
 * offsets, which ties it to the layout of R5900Context: moving a field means updating the offsets
 * here. The exception cases are a table run through raiseException, each on a new context.
 */
#include "runtime/abi/R5900Context.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

R5900Context freshContext() {
    R5900Context ctx;
    std::memset(static_cast<void*>(&ctx), 0xA5, sizeof(ctx));  // garbage reset must clear
    ctx.reset();
    return ctx;
}

// Copies the bytes out, so the offset needs no particular alignment or field type.
uint32_t wordAt(const R5900Context& ctx, size_t offset) {
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const uint8_t*>(&ctx) + offset, sizeof(w));
    return w;
}

}  // namespace

TEST(R5900Context, ResetImageIsZeroButFourWords) {
    const R5900Context ctx = freshContext();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&ctx);
    for (size_t off = 0; off < sizeof(ctx); ++off) {
        // The four skipped words are the nonzero ones, compared by value after the loop.
        if (off >= 0x460 && off < 0x464) continue;
        if (off >= 0x500 && off < 0x504) continue;
        if (off >= 0x528 && off < 0x52C) continue;
        if (off >= 0x534 && off < 0x538) continue;
        ASSERT_EQ(bytes[off], 0) << "offset 0x" << std::hex << off;
    }
    EXPECT_EQ(wordAt(ctx, 0x460), 0x3F80'0000u);
    EXPECT_EQ(wordAt(ctx, 0x500), 47u);
    EXPECT_EQ(wordAt(ctx, 0x528), 0x1'0001u);
    EXPECT_EQ(wordAt(ctx, 0x534), 0x2E20u);
}

TEST(R5900Context, GprLow32ReadsOnlyTheLowWordOfValidRegisters) {
    R5900Context ctx = freshContext();
    // Register 0 is filled as well, so the 0 expected for it shows that its stored value is
    // ignored.
    for (int n = 0; n < 32; ++n) ctx.gpr[n].u64[0] = ctx.gpr[n].u64[1] = 0x1111'2222'3333'0000ull + n;
    EXPECT_EQ(gprLow32(ctx.gpr, 0), 0u);
    EXPECT_EQ(gprLow32(ctx.gpr, 32), 0u);
    EXPECT_EQ(gprLow32(ctx.gpr, -1), 0u);
    EXPECT_EQ(gprLow32(ctx.gpr, 31), 0x3333'001Fu);
    EXPECT_EQ(gprLow32(ctx.gpr, 4), 0x3333'0004u);
}

// The first group of fields is the state and arguments before the call, and the last line is what
// must be found afterwards.
struct ExceptionCase {
    const char* why;
    bool inDelaySlot;
    uint32_t statusBefore, causeBefore;
    uint32_t code;
    bool refill;
    uint32_t epc, cause, pc;
};
// pc = 0x100, branchPc = 0x0FC in every case.
constexpr ExceptionCase kExceptionCases[] = {
    {"plain load error", false, 0, 0, 4, false, 0x100, 4 << 2, 0x8000'0080},
    {"refill vector", false, 0, 0, 2, true, 0x100, 2 << 2, 0x8000'0000},
    {"BD cleared outside a delay slot, other bits kept", false, 0, 0x8000'FF83, 5, false, 0x100, 0x0000'FF83 | (5 << 2),
     0x8000'0080},
    {"delay slot sets BD and takes the branch address", true, 0, 0, 10, false, 0x0FC, 0x8000'0000 | (10 << 2),
     0x8000'0080},
    {"code masked to five bits", false, 0, 0, 0x2D, false, 0x100, 13 << 2, 0x8000'0080},
    {"BEV with refill", false, 0x40'0000, 0, 2, true, 0x100, 2 << 2, 0xBFC0'0200},
    {"BEV without refill", true, 0x40'0002, 0, 9, false, 0x0FC, 0x8000'0000 | (9 << 2), 0xBFC0'0200},
    {"EPC written although EXL already set", false, 0x2, 0, 4, false, 0x100, 4 << 2, 0x8000'0080},
};

// In the case with cause 0x8000'FF83 and code 5, bit 31 is cleared and 5 << 2 is merged in, giving
// 0xFF97. Code 0x2D keeps only its low five bits, 13.
TEST(R5900Context, RaiseExceptionEntersTheHandler) {
    for (const auto& c : kExceptionCases) {
        SCOPED_TRACE(c.why);
        R5900Context ctx = freshContext();
        ctx.pc = 0x100;
        ctx.branchPc = 0x0FC;
        ctx.inDelaySlot = c.inDelaySlot;
        ctx.cop0Status = c.statusBefore;
        ctx.cop0Cause = c.causeBefore;
        // A marker that no case expects, so an EPC left unwritten fails the comparison.
        ctx.cop0Epc = 0xDEAD;
        ctx.raiseException(c.code, c.refill);
        EXPECT_EQ(ctx.cop0Epc, c.epc);
        EXPECT_EQ(ctx.cop0Cause, c.cause);
        EXPECT_EQ(ctx.pc, c.pc);
        // Only bit 1 is added; the other status bits must survive.
        EXPECT_EQ(ctx.cop0Status, c.statusBefore | 0x2);
        EXPECT_EQ(ctx.inDelaySlot, 0);
    }
}
