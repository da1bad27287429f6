// Local-to-local moves: what lands where for every pair of formats, the order that keeps overlapping
// moves right, the nibble store that keeps its neighbour, and the raw values between formats.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"
#include "tests/moltra/GS/GSTestMemory.h"

namespace {

using gs_test::RecordingRenderer;
using gs_test::writeRegister;

// The unsigned fields go into BITBLTBUF, the signed ones into TRXPOS and TRXREG, in pixels. The
// direction flags come last with defaults, so a braced list may stop after h.
struct Move {
    uint32_t sbp, sbw, spsm, dbp, dbw, dpsm;
    int32_t sx, sy, dx, dy, w, h;
    bool dirx = false, diry = false;
};

// Starts the move through the transfer registers, as the guest does.
void move(GSState& gs, const Move& m) {
    writeRegister(gs, gs_reg::BITBLTBUF,
                  gs_test::source(m.sbp, m.sbw, m.spsm) | gs_test::destination(m.dbp, m.dbw, m.dpsm));
    // The flags are widened to 64 bits before the shift, because shifting a plain int by 59 or 60
    // is undefined.
    writeRegister(gs, gs_reg::TRXPOS,
                  gs_test::regTrxpos(m.sx, m.sy, m.dx, m.dy) | uint64_t{m.diry} << 59 | uint64_t{m.dirx} << 60);
    writeRegister(gs, gs_reg::TRXREG, gs_test::regTrxreg(m.w, m.h));
    // Writing TRXDIR is what starts the transfer, so it must follow the three registers that
    // describe it; 2 selects local to local.
    writeRegister(gs, gs_reg::TRXDIR, 2);
}

// Reads through the format table rather than the move code, so a fault in the move cannot hide
// itself in the check. A bw of 1 means 64 pixels.
uint32_t readPixel(const GSState& gs, uint32_t psmCode, int x, int y, uint32_t bp, uint32_t bw) {
    return GSPixelFormatTable[psmCode].readPixel(gs.localMemory, x, y, bp, bw);
}

class GSLocalMoveTest : public ::testing::Test {
protected:
    // A fixed seed gives each test the same noisy memory. Over cleared memory a move that copied
    // nothing, or copied from the wrong place, could still compare equal.
    void SetUp() override { gs_test::fillRandom(gs->localMemory, 99); }
    std::unique_ptr<RecordingRenderer> gs = std::make_unique<RecordingRenderer>();
};

// Source and destination apart in memory, so the order of the copy cannot show: the result must be the
// one pixel-by-pixel copy through the formats' own read and write functions gives.
TEST_F(GSLocalMoveTest, EveryFormatPairLandsAsThePixelByPixelCopy) {
    struct Pair {
        uint32_t spsm, dpsm;
    };
    const Pair pairs[] = {
        {psm::C_32, psm::C_32},  {psm::C_32, psm::Z_32},   {psm::Z_32, psm::C_32},   {psm::C_24, psm::C_24},
        {psm::C_24, psm::Z_24},  {psm::C_16, psm::C_16},   {psm::C_16, psm::Z_16},   {psm::C_16S, psm::C_16S},
        {psm::C_16, psm::C_16S}, {psm::Z_16S, psm::Z_16S}, {psm::P_8, psm::P_8},     {psm::P_4, psm::P_4},
        {psm::C_16, psm::C_32},  {psm::P_8H, psm::P_8H},   {psm::P_4HL, psm::P_4HH}, {psm::P_8, psm::C_32},
        {psm::C_32, psm::P_4},
    };
    // The seed is fixed and a braced list evaluates its elements left to right, so the rectangles
    // come out the same on every run and a failing round can be repeated.
    std::mt19937 rng(4242);
    // Both ends are included: pick(0, 255) takes the remainder by 256.
    auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<uint32_t>(hi - lo + 1)); };
    for (const Pair& pair : pairs) {
        for (int round = 0; round < 6; ++round) {
            // Even rounds place both rectangles on block boundaries, odd rounds anywhere.
            const bool aligned = round % 2 == 0;
            // The ranges keep the two areas apart. Columns reach at most 255 + 256 - 1 = 510,
            // inside the 512 of a width of 8, and rows at most 126. At 32 bits that is 8 x 4 pages
            // of 32 blocks, 0x400 blocks in all, so the source ends by 0xB00, below the lowest
            // destination base of 0x2000, and the destination ends by 0x2B00.
            Move m{static_cast<uint32_t>(pick(0, 0x700)),
                   8,
                   pair.spsm,
                   static_cast<uint32_t>(pick(0x2000, 0x2700)),
                   8,
                   pair.dpsm,
                   pick(0, 255),
                   pick(0, 63),
                   pick(0, 255),
                   pick(0, 63),
                   pick(1, 256),
                   pick(1, 64),
                   rng() % 2 == 1,
                   rng() % 2 == 1};
            // 32 x 16 pixels is the P_4 block, the largest of all the formats, and a whole number
            // of blocks in the others. Corners round down and sizes round up: a width of 33
            // becomes 64, while 256 stays 256, so the limits above still hold.
            if (aligned) {
                m.sx &= ~31;
                m.dx &= ~31;
                m.sy &= ~15;
                m.dy &= ~15;
                m.w = (m.w + 31) & ~31;
                m.h = (m.h + 15) & ~15;
            }
            SCOPED_TRACE(testing::Message()
                         << std::hex << pair.spsm << " -> " << pair.dpsm << std::dec << " round " << round << ": ("
                         << m.sx << ", " << m.sy << ") -> (" << m.dx << ", " << m.dy << ") " << m.w << " x " << m.h);
            gs_test::fillRandom(gs->localMemory, 1000 + round);
            // Kept because the reference copy below overwrites the same memory that the move has
            // to start from.
            const auto start = gs_test::snapshot(gs->localMemory);
            const GSPixelFormatInfo& s = GSPixelFormatTable[m.spsm];
            const GSPixelFormatInfo& d = GSPixelFormatTable[m.dpsm];
            // All source pixels are read before the first one is written, so the reference does
            // not depend on any copy order.
            std::vector<uint32_t> values;
            for (int r = 0; r < m.h; ++r)
                for (int c = 0; c < m.w; ++c)
                    values.push_back(s.readPixel(gs->localMemory, m.sx + c, m.sy + r, m.sbp, m.sbw));
            for (int r = 0, k = 0; r < m.h; ++r)
                for (int c = 0; c < m.w; ++c)
                    d.writePixel(gs->localMemory, m.dx + c, m.dy + r, values[k++], m.dbp, m.dbw);
            const auto expected = gs_test::snapshot(gs->localMemory);

            // Puts the starting contents back. Without this the move would run over memory that
            // already holds the expected result, and one that did nothing would pass.
            std::copy(start.begin(), start.end(), gs->localMemory.vm);
            move(*gs, m);
            // Comparing all of memory, not just the rectangle, also catches pixels written outside
            // the destination.
            ASSERT_EQ(gs_test::snapshot(gs->localMemory), expected);
            // A finished move leaves the direction at 3, which means no transfer is active.
            EXPECT_EQ(gs->env.TRXDIR.xdir(), 3u);
        }
    }
}

// Moves within one buffer whose rectangles overlap give what a copy through a separate buffer gives.
TEST_F(GSLocalMoveTest, OverlappingMovesWithinABufferKeepTheSourcePixels) {
    struct Case {
        const char* why;
        int32_t sx, sy, dx, dy, w, h;
        bool dirx, diry;
    };
    // Each case fails if the copy runs the wrong way. In the second one, columns 0-9 go to 4-13:
    // left to right, column 0 would be written to 4 before 4 is read for column 8, which would
    // then receive pixel 0. The last two shift by 8 pixels, the side of a 32-bit block, to cover
    // overlap between whole blocks.
    const Case cases[] = {
        {"DIRX set but the destination lies left: left to right", 4, 0, 0, 0, 10, 1, true, false},
        {"destination just right of the source in its page: right to left", 0, 0, 4, 0, 10, 1, false, false},
        {"DIRX set and the destination lies right", 0, 3, 6, 3, 20, 2, true, false},
        {"destination just below the source in its page row: bottom-up", 5, 0, 5, 2, 3, 6, false, false},
        {"DIRY set and the destination lies below", 5, 0, 5, 2, 3, 6, false, true},
        {"DIRY set but the destination lies above", 1, 9, 1, 4, 7, 8, false, true},
        {"whole blocks, the destination one block right", 0, 8, 8, 8, 32, 16, false, false},
        {"whole blocks, the destination one block row down", 8, 0, 8, 8, 16, 16, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Read again for each case, since the earlier cases have left their results in the same
        // buffer.
        std::vector<uint32_t> before;
        for (int r = 0; r < c.h; ++r)
            for (int k = 0; k < c.w; ++k) before.push_back(readPixel(*gs, psm::C_32, c.sx + k, c.sy + r, 0, 1));
        move(*gs, {0, 1, psm::C_32, 0, 1, psm::C_32, c.sx, c.sy, c.dx, c.dy, c.w, c.h, c.dirx, c.diry});
        for (int r = 0, i = 0; r < c.h; ++r)
            for (int k = 0; k < c.w; ++k, ++i)
                ASSERT_EQ(readPixel(*gs, psm::C_32, c.dx + k, c.dy + r, 0, 1), before[i]) << k << ", " << r;
    }
}

// The destination's last columns wrap past the 2048-column repeat onto the source's first ones: the two
// rectangles do not overlap as rectangles, so DIRX makes the copy run right to left, and the source
// pixels 0 and 1 are read after the wrapped destination wrote them.
TEST_F(GSLocalMoveTest, DirxRunsRightToLeftBetweenDisjointRectangles) {
    // Saved before the move, which overwrites columns 0 and 1. A width of 32 is 2048 pixels, so
    // the columns repeat exactly there.
    std::vector<uint32_t> row;
    for (int x = 0; x < 10; ++x) row.push_back(readPixel(*gs, psm::C_32, x, 0, 0, 32));
    // Source column 9 goes to 2049, which wraps to 1, and column 8 to 2048, which wraps to 0. Both
    // are copied first, so the last two steps read the new values and carry them on to 2041 and
    // 2040.
    move(*gs, {0, 32, psm::C_32, 0, 32, psm::C_32, 0, 0, 2040, 0, 10, 1, true, false});
    EXPECT_EQ(readPixel(*gs, psm::C_32, 0, 0, 0, 32), row[8]);
    EXPECT_EQ(readPixel(*gs, psm::C_32, 1, 0, 0, 32), row[9]);
    EXPECT_EQ(readPixel(*gs, psm::C_32, 2040, 0, 0, 32), row[8]) << "source pixel 0 held pixel 8 by then";
    EXPECT_EQ(readPixel(*gs, psm::C_32, 2041, 0, 0, 32), row[9]);
    // Columns 2 to 7 are not touched by the wrap and arrive with their own values.
    for (int x = 2; x < 8; ++x) EXPECT_EQ(readPixel(*gs, psm::C_32, 2040 + x, 0, 0, 32), row[x]) << x;
}

// Two 4-bit pixels share a byte, so storing one has to merge it with the other. A column one pixel
// wide makes every store a partial one.
TEST_F(GSLocalMoveTest, NibbleColumnKeepsTheNeighbouringNibbles) {
    const auto before = gs_test::snapshot(gs->localMemory);
    const Move m{0, 2, psm::P_4, 0x400, 2, psm::P_4, 3, 0, 5, 0, 1, 16};
    move(*gs, m);
    const auto after = gs_test::snapshot(gs->localMemory);
    const GSSwizzleLayout& l = GSPixelFormatTable[psm::P_4].swizzle;
    std::vector<bool> moved(after.size());
    for (int y = 0; y < 16; ++y) {
        // The address counts nibbles: a >> 1 is the byte and the low bit picks the half. For an
        // address of 7 that is byte 3, with the pixel in bits 4-7 and its neighbour in bits 0-3.
        const uint32_t a = l.pixelAddress(0x400, l.pagesPerRow(2), 5, y);
        // The source can still be read after the move because its single page at base 0 lies well
        // below the destination at 0x400.
        const uint32_t expected = GSPixelFormatTable[psm::P_4].readPixel(gs->localMemory, 3, y, 0, 2);
        const uint8_t byte = after[a >> 1];
        EXPECT_EQ((byte >> ((a & 1) * 4)) & 0xF, expected) << y;
        EXPECT_EQ((byte >> ((~a & 1) * 4)) & 0xF, (before[a >> 1] >> ((~a & 1) * 4)) & 0xF) << "neighbour " << y;
        moved[a >> 1] = true;
    }
    // Bytes that hold no moved pixel must be unchanged. ASSERT stops at the first difference
    // instead of reporting each byte of memory.
    for (size_t i = 0; i < after.size(); ++i) {
        if (!moved[i]) {
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
        }
    }
}

// The pixel's bits are copied as a number, not expanded into 8-bit colour channels: for x = 1 the
// value 0x8111 must arrive as 0x00008111, with its top bit still at bit 15.
TEST_F(GSLocalMoveTest, SixteenToThirtyTwoBitsStoresRawValuesZeroExtended) {
    for (int x = 0; x < 16; ++x)
        GSPixelFormatTable[psm::C_16].writePixel(gs->localMemory, x, 0, 0x8000u | (x * 0x111u), 0x100, 1);
    move(*gs, {0x100, 1, psm::C_16, 0x200, 1, psm::C_32, 0, 0, 0, 0, 16, 1});
    for (int x = 0; x < 16; ++x) EXPECT_EQ(readPixel(*gs, psm::C_32, x, 0, 0x200, 1), 0x8000u | (x * 0x111u)) << x;
}

// Rectangles are reported with exclusive right and bottom edges: a 12 x 13 move from (8, 9) reads
// up to (20, 22), and one to (10, 11) writes up to (22, 24). The read is reported for the source
// and the write for the destination, once each.
TEST_F(GSLocalMoveTest, MoveTellsTheRendererAndRecordsTheDestination) {
    move(*gs, {0x100, 2, psm::C_32, 0x300, 4, psm::C_16, 8, 9, 10, 11, 12, 13});
    ASSERT_EQ(gs->reads.size(), 1u);
    EXPECT_EQ(gs->reads[0].rect, (GSRect{8, 9, 20, 22}));
    EXPECT_FALSE(gs->reads[0].clutLoad);
    ASSERT_EQ(gs->writes.size(), 1u);
    EXPECT_EQ(gs->writes[0].rect, (GSRect{10, 11, 22, 24}));
    ASSERT_EQ(gs->uploads.size(), 1u);
    EXPECT_EQ(gs->uploads[0].kind, 1u);
    EXPECT_EQ(gs->uploads[0].rect, (GSRect{10, 11, 22, 24}));
    // The move stamps itself with the current draw number.
    EXPECT_EQ(GSState::lastTransferDrawNumber, GSState::drawCounter);

    // Once the move has ended the transfer, the interpreter's move request copies nothing more.
    const auto before = gs_test::snapshot(gs->localMemory);
    gs->CopyLocalMemoryRect();
    EXPECT_EQ(gs_test::snapshot(gs->localMemory), before);
    EXPECT_EQ(gs->reads.size(), 1u);
}

}  // namespace
