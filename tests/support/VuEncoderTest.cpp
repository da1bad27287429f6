// The VU encoder's field packing against words assembled by hand from the instruction format.

#include <gtest/gtest.h>

#include "tests/support/VuEncoder.h"

namespace {

using namespace vuasm;

// Each row isolates the fields named in its label, so a misplaced one shows up as wrong bits. For
// ADD, dest 0xF at bits 24-21 gives 0x01E00000, VF3 at 20-16 gives 0x00030000, VF2 at 15-11 gives
// 0x1000, VF1 at 10-6 gives 0x40, and the opcode is 0x28: together 0x01E31068.
TEST(VuEncoder, PacksEachFieldWhereTheFormatPutsIt) {
    struct Row {
        const char* what;
        uint32_t word, expected;
    };
    const Row rows[] = {
        {"ADD.xyzw VF1, VF2, VF3", add(kXyzw, 1, 2, 3), 0x01E3'1068},
        {"CLIP.xyz VF1, VF2w (0x3F, row 7)", clip(1, 2), 0x01C2'09FF},
        {"MADDAw.xyzw ACC, VF5, VF1 (the lane picks table 0x3F)", maddaBc(kFieldW, kXyzw, 5, 1), 0x01E1'28BF},
        {"FTOI12.y VF2, VF3 (table 0x3E, row 5)", ftoi(12, kY, 2, 3), 0x0082'197E},
        {"NOP", nop(), 0x0000'02FF},
        {"IADDIU VI1, VI2, 0x7FFF (imm15 bits 14-11 in bits 24-21)", iaddiu(1, 2, 0x7FFF), 0x11E1'17FF},
        {"FSAND VI3, 0xFFF (imm12 bit 11 in bit 21)", fsand(3, 0xFFF), 0x2C23'07FF},
        {"DIV Q, VF1w, VF2z (fsf bits 22-21, ftf 24-23)", div(1, kFieldW, 2, kFieldZ), 0x8162'0BBC},
        {"B -1 (imm11 two's complement)", b(-1), 0x4000'07FF},
        {"IADDI VI4, VI5, -1 (imm5 in bits 10-6)", iaddi(4, 5, -1), 0x8004'2FF2},
        {"IADD VI1, VI2, VI3 (id bits 10-6)", iadd(1, 2, 3), 0x8003'1070},
        {"MOVE VF0, VF0 with no dest: the lower NOP", move(0, 0, 0), 0x8000'033C},
        {"XGKICK VI7 (table 0x3C, row 0x1B)", xgkick(7), 0x8000'3EFC},
        {"FCSET 0xABCDEF", fcset(0xAB'CDEF), 0x22AB'CDEF},
    };
    for (const Row& row : rows) EXPECT_EQ(row.word, row.expected) << row.what << std::hex << " 0x" << row.word;
}

// The last argument counts in pairs of eight bytes: starting at pair 1 leaves words[0] at zero and
// puts the first pair in words[2] and words[3].
TEST(VuEncoder, WritesLowerThenUpperWordOfEachPair) {
    uint8_t mem[24] = {};
    // A Pair names its upper word first, the reverse of memory order; the empty one must come out
    // as two NOPs.
    const Pair program[] = {{add(kXyzw, 1, 2, 3), iadd(1, 2, 3)}, {}};
    writeProgram(mem, program, 1);
    uint32_t words[6];
    std::memcpy(words, mem, sizeof words);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[2], iadd(1, 2, 3));
    EXPECT_EQ(words[3], add(kXyzw, 1, 2, 3));
    EXPECT_EQ(words[4], kNopLower);
    EXPECT_EQ(words[5], kNopUpper);
}

}  // namespace
