// The GS savestate block: the size query, short and foreign blocks, the version 9 round trip with a
// transfer and a GIF path in progress, older versions, refused crafted blocks, and the layout as a
// separate reader sees it.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"
#include "tests/moltra/GS/GSTestMemory.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using gs_test::GifPacket;
using gs_test::RecordingRenderer;

// This is 4 MiB of local memory plus 509 bytes of registers, transfer state and GIF paths. The
// tests compare against the literal, so a field added to the format fails here until the number is
// changed on purpose.
constexpr int32_t kBlockBytes = 4194813;
// The transfer fields end at 0x16C + 61 = 0x1A9, and 4 MiB of local memory after them puts the
// path records at 0x4001A9. Records are 20 bytes apart: the tag in the first 16, the register
// index at +16. Path 2 is the second record, hence the + 20 in the tests below.
constexpr size_t kPathRecords = 0x4001A9;
constexpr size_t kTransferInV9 = 0x16C;  // w; 61 bytes to isWrite, absent before version 9

// Packs 8192 image bytes as one IMAGE packet: 512 quadwords of 16 bytes, half of the 64 x 64 x 4 =
// 16384 byte upload. The caller passes 0 or 8192 as first; the loop reads a full half from there
// with no bounds check, so the image must hold first + 8192 bytes.
GifPacket imageHalf(const std::vector<uint8_t>& image, size_t first) {
    GifPacket p;
    p.tag({.nloop = 512, .flg = gs_test::kImage});
    for (size_t i = first; i < first + 8192; i += 16) {
        uint64_t w[2];
        std::memcpy(w, image.data() + i, 16);
        p.qword(w[0], w[1]);
    }
    return p;
}

class GSSavestateTest : public ::testing::Test {
protected:
    // Registers written, half of a 64 x 64 C_32 upload at (8, 4) received, and a path 2 packet cut inside
    // its second PACKED loop (RGBA, STQ, A+D).
    void makeBusy() {
        // The values are picked to be recognised later: the field test at the end of the file
        // expects PRIM as 4 | 0x41 << 3 = 0x20c and TEXA as 0x3400008012. PRMODECONT is 1 so that
        // the attribute bits, the context bit among them, are taken from PRIM.
        GifPacket regs;
        regs.tag({.nloop = 8, .nreg = 1, .regs = {gif_reg::AD}})
            .ad(gs_reg::PRMODECONT, 1)
            .ad(gs_reg::PRIM, gs_test::regPrim(4, 0x41))  // triangle strip, IIP, context 2
            .ad(gs_reg::TEXA, gs_test::regRgbaq(0x12, 0x80, 0, 0, 0x34))
            .ad(gs_reg::FOGCOL, 0x123456)
            .ad(gs_reg::FRAME_2, gs_test::regFrame(0x44, 10, psm::C_32, 0xFF))
            .ad(gs_reg::SCISSOR_1, gs_test::regScissor(1, 2, 3, 4))
            .ad(gs_reg::XYOFFSET_2, gs_test::regXyoffset(0x100, 0x200))
            .ad(gs_reg::RGBAQ, gs_test::regRgbaq(1, 2, 3, 4, gs_test::floatBits(2.5f)));
        gs_test::send<0>(*gs, regs);

        // The upload runs on path 3 and the cut packet below on path 2, so a transfer and a GIF
        // packet are unfinished at the same time without one consuming the other's data.
        GifPacket start;
        start.tag({.nloop = 4, .nreg = 1, .regs = {gif_reg::AD}})
            .ad(gs_reg::BITBLTBUF, gs_test::destination(0x300, 2, psm::C_32))
            .ad(gs_reg::TRXPOS, gs_test::regTrxpos(0, 0, 8, 4))
            .ad(gs_reg::TRXREG, gs_test::regTrxreg(64, 64))
            .ad(gs_reg::TRXDIR, 0);
        gs_test::send<2>(*gs, start);
        gs_test::send<2>(*gs, imageHalf(image, 0));

        // Two loops of three registers need six quadwords, and four are sent. The first loop
        // completes, the second stops after RGBA, which leaves nloop 1 and regIndex 1. The first
        // loop's STQ sets the internal Q to 3.0, and the second loop's RGBA picks that up, so
        // RGBAQ ends as 9, 10, 11, 12 with Q 3.0.
        GifPacket cut;
        cut.tag({.nloop = 2, .nreg = 3, .regs = {gif_reg::RGBA, gif_reg::STQ, gif_reg::AD}})
            << gs_test::packedRgba(5, 6, 7, 8) << gs_test::packedStq(0, 0, gs_test::floatBits(3.0f));
        cut.ad(gs_reg::TEXCLUT, 0x77) << gs_test::packedRgba(9, 10, 11, 12);
        gs_test::send<1>(*gs, cut);
    }
    // The rest of the cut packet: the second loop's STQ and an A+D write of FOGCOL.
    void finishCutPacket() {
        // No tag is sent, because the path still expects two quadwords of the old one. Were the
        // register index lost and restarted at 0, the STQ quadword would be taken as RGBA and the
        // A+D quadword as STQ, and FOGCOL would keep its former value.
        GifPacket rest;
        rest << gs_test::packedStq(0, 0, gs_test::floatBits(1.0f));
        rest.ad(gs_reg::FOGCOL, 7);
        gs_test::send<1>(*gs, rest);
    }
    // Saving is not passive: it flushes the buffered draw and writes received transfer data to
    // local memory. Tests that compare state with a block therefore take their copies after this
    // call.
    std::vector<uint8_t> save() {
        std::vector<uint8_t> block(kBlockBytes);
        GSFreezeRequest request{kBlockBytes, block.data()};
        EXPECT_EQ(gs->SaveState(&request, false), 0);
        return block;
    }
    // The size comes from the vector, so a shorter block of an older version is passed with its
    // true length.
    int load(std::vector<uint8_t>& block) {
        const GSFreezeRequest request{static_cast<int32_t>(block.size()), block.data()};
        return gs->LoadState(&request);
    }
    // 64 x 64 C_32 pixels at (8, 4) of the buffer at 0x300, 128 pixels wide.
    bool imageRowsWritten(int rows) const {
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < 64; ++x) {
                // Pixels are read back through the format table, not straight from vm, because
                // local memory is swizzled and a row of the image is not contiguous there. Width 2
                // counts units of 64 pixels.
                uint32_t v;
                std::memcpy(&v, image.data() + (y * 64 + x) * 4, 4);
                if (GSPixelFormatTable[psm::C_32].readPixel(gs->localMemory, 8 + x, 4 + y, 0x300, 2) != v) return false;
            }
        return true;
    }

    std::unique_ptr<RecordingRenderer> gs = std::make_unique<RecordingRenderer>();
    const std::vector<uint8_t> image = gs_test::randomBytes(64 * 64 * 4, 5);
};

TEST_F(GSSavestateTest, SizeQueryChangesNothingAndAShortBlockIsRefused) {
    gs_test::bufferTriangle(*gs, {0, 0, 8, 8});
    // A triangle is already buffered, so a size query that flushed would show up as a recorded
    // draw.
    GSFreezeRequest query{};
    EXPECT_EQ(gs->SaveState(&query, true), 0);
    EXPECT_EQ(query.size, kBlockBytes);
    EXPECT_TRUE(gs->draws.empty());

    std::vector<uint8_t> block(kBlockBytes);
    // One byte too few and a null data pointer are both refused before the flush; the draw list
    // must still be empty after them. The valid request that follows then draws the triangle
    // exactly once.
    GSFreezeRequest shortRequest{kBlockBytes - 1, block.data()};
    EXPECT_EQ(gs->SaveState(&shortRequest, false), -1);
    GSFreezeRequest noData{kBlockBytes, nullptr};
    EXPECT_EQ(gs->SaveState(&noData, false), -1);
    EXPECT_TRUE(gs->draws.empty());

    GSFreezeRequest request{kBlockBytes, block.data()};
    EXPECT_EQ(gs->SaveState(&request, false), 0);
    ASSERT_EQ(gs->draws.size(), 1u);
    EXPECT_EQ(gs->draws[0].reason, static_cast<uint32_t>(GSFlushReason::Savestate));

    const GSFreezeRequest shortLoad{kBlockBytes - 1, block.data()};
    EXPECT_EQ(gs->LoadState(&shortLoad), -1);
    EXPECT_EQ(gs->LoadState(nullptr), -1);
}

TEST_F(GSSavestateTest, RoundTripRestoresRegistersMemoryTransferAndPaths) {
    makeBusy();
    std::vector<uint8_t> block = save();
    // These are copies, not references, since the object is rebuilt below and the loaded state has
    // to be compared with values from before that.
    const auto registers = gs_test::registersOf(gs->env);
    const auto memory = gs_test::snapshot(gs->localMemory);
    const GSTransferState t = gs->transfer;
    const GifPathState path = gs->gifPaths[1];
    const GSVertexGuest vertex = gs->currentVertex;
    const float q = gs->internalQ;
    ASSERT_EQ(t.written, 8192) << "saving wrote the received half";
    ASSERT_EQ(path.regIndex, 1u);

    gs_test::rebuild(gs);
    ASSERT_EQ(load(block), 0);
    EXPECT_EQ(gs_test::registersOf(gs->env), registers);
    EXPECT_EQ(gs_test::snapshot(gs->localMemory), memory);
    EXPECT_EQ(std::memcmp(&gs->currentVertex, &vertex, sizeof vertex), 0);
    EXPECT_EQ(gs->internalQ, q);
    // The pointer is compared with the new object's own env, so loading has to select the context
    // again from the restored PRIM, whose context bit is set.
    EXPECT_EQ(gs->currentContext, &gs->env.ctx[1]);
    const GSTransferState& u = gs->transfer;
    EXPECT_EQ(std::vector<int32_t>({u.x, u.y, u.w, u.h, u.written, u.received, u.total}),
              std::vector<int32_t>({t.x, t.y, t.w, t.h, t.written, t.received, t.total}));
    EXPECT_EQ(u.rect, t.rect);
    EXPECT_EQ(u.bitbltbuf.raw, t.bitbltbuf.raw);
    EXPECT_EQ(u.trxpos.raw, t.trxpos.raw);
    EXPECT_EQ(u.trxreg.raw, t.trxreg.raw);
    EXPECT_EQ(u.isWrite, 1);
    EXPECT_EQ(gs->gifPaths[1].nloop, 1u);
    EXPECT_EQ(gs->gifPaths[1].nreg, 3u);
    EXPECT_EQ(gs->gifPaths[1].regIndex, 1u);

    // Rows 0 to 31 can come only from the saved local memory and rows 32 to 63 only from this
    // packet, so the check covers both the restored memory and the restored position.
    gs_test::send<2>(*gs, imageHalf(image, 8192));
    EXPECT_TRUE(imageRowsWritten(64)) << "the transfer goes on where it stood";
    finishCutPacket();
    EXPECT_EQ(gs->env.FOGCOL.raw, 7u) << "the packet goes on at its saved register";
}

TEST_F(GSSavestateTest, SixteenRegistersAreWrittenAsZeroAndLoadAsSixteen) {
    GifPacket p;
    // A tag has four bits for NREG, and 0 there stands for 16. The path keeps the decoded 16 in
    // memory, so saving has to fold it back to 0 and loading has to expand it again.
    p.tag({.nloop = 1, .nreg = 0, .regs = std::vector<uint8_t>(16, gif_reg::AD)});
    for (int i = 0; i < 5; ++i) p.ad(gs_reg::TEXCLUT, i);
    gs_test::send<1>(*gs, p);
    std::vector<uint8_t> block = save();
    uint32_t tagWord1;
    // NREG is the top four bits of the tag's second word, which lies 4 bytes into the record of
    // path 2.
    std::memcpy(&tagWord1, block.data() + kPathRecords + 20 + 4, 4);
    EXPECT_EQ(tagWord1 >> 28, 0u);

    gs_test::rebuild(gs);
    ASSERT_EQ(load(block), 0);
    EXPECT_EQ(gs->gifPaths[1].nreg, 16u);
    EXPECT_EQ(gs->gifPaths[1].regIndex, 5u);
    GifPacket rest;
    // Five of the sixteen registers were consumed before the save. Ten more here and the TEXA
    // write make sixteen, so the loop count reaches 0 just as TEXA is written; a wrong count or
    // index would leave the path waiting or end it early.
    for (int i = 5; i < 15; ++i) rest.ad(gs_reg::TEXCLUT, i);
    rest.ad(gs_reg::TEXA, 9);
    gs_test::send<1>(*gs, rest);
    EXPECT_EQ(gs->env.TEXA.raw, 9u);
    EXPECT_EQ(gs->gifPaths[1].nloop, 0u);
}

TEST_F(GSSavestateTest, VersionEightTransferStartsOver) {
    makeBusy();
    std::vector<uint8_t> v9 = save();
    // Builds the older layout by cutting the 61 transfer bytes out of a current block. The
    // position x and y lie before the cut, at 0x164 and 0x168, and stay in the block.
    std::vector<uint8_t> v8(v9.begin(), v9.begin() + kTransferInV9);
    v8.insert(v8.end(), v9.begin() + kTransferInV9 + 61, v9.end());
    ASSERT_EQ(v8.size(), 4194752u);
    // The version is a little-endian word, so changing its first byte from 9 to 8 is enough.
    v8[0] = 8;

    gs_test::rebuild(gs);
    ASSERT_EQ(load(v8), 0);
    // Without the stored fields the transfer is derived again from the registers: TRXREG gives 64
    // x 64, and TRXPOS (8, 4) gives the rectangle to 8 + 64 = 72 and 4 + 64 = 68. The byte counts
    // start at 0, though the block was saved with half the data received.
    const GSTransferState& t = gs->transfer;
    EXPECT_EQ(t.received, 0);
    EXPECT_EQ(t.written, 0);
    EXPECT_EQ(t.total, 0);
    EXPECT_EQ(t.w, 64);
    EXPECT_EQ(t.h, 64);
    EXPECT_EQ(t.rect, (GSRect{8, 4, 72, 68}));
    EXPECT_EQ(t.isWrite, 1);
    EXPECT_EQ(gs->env.TRXDIR.xdir(), 0u);
    gs_test::send<2>(*gs, imageHalf(image, 0));
    gs_test::send<2>(*gs, imageHalf(image, 8192));
    EXPECT_TRUE(imageRowsWritten(64)) << "the data is expected from the start";
}

// Every transfer state the saver can write loads again: none started, a local-to-host transfer standing in
// its source rectangle, a finished upload, and a P_4 upload whose last byte took a nibble past its rectangle.
TEST_F(GSSavestateTest, TransferStatesTheSaverWritesLoadAgain) {
    struct Case {
        const char* why;
        uint64_t trxpos, trxreg;
        uint32_t xdir, dpsm, qwords;
    };
    // The local-to-host case has its source at x 1000 and its destination at x 8, so a loader that
    // checked the position against the destination, 8 to 72, would refuse a valid block.
    const Case cases[] = {
        {"no transfer", 0, 0, 3, psm::C_32, 0},
        {"local to host", gs_test::regTrxpos(1000, 20, 8, 4), gs_test::regTrxreg(64, 64), 1, psm::C_32, 0},
        {"finished upload", gs_test::regTrxpos(0, 0, 8, 4), gs_test::regTrxreg(64, 64), 0, psm::C_32, 1024},
        {"P_4 past its rectangle", gs_test::regTrxpos(0, 0, 5, 2), gs_test::regTrxreg(3, 1), 0, psm::P_4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        if (c.xdir != 3) {
            GifPacket start;
            start.tag({.nloop = 4, .nreg = 1, .regs = {gif_reg::AD}})
                .ad(gs_reg::BITBLTBUF, gs_test::destination(0x300, 2, c.dpsm))
                .ad(gs_reg::TRXPOS, c.trxpos)
                .ad(gs_reg::TRXREG, c.trxreg)
                .ad(gs_reg::TRXDIR, c.xdir);
            gs_test::send<2>(*gs, start);
        }
        if (c.qwords == 1024) {
            gs_test::send<2>(*gs, imageHalf(image, 0));
            gs_test::send<2>(*gs, imageHalf(image, 8192));
        } else if (c.qwords == 1) {
            GifPacket one;
            // Three 4-bit pixels need two bytes, which hold four nibbles. The first three fill x
            // 5, 6 and 7 of row 2; the fourth goes to x 5 of row 3 and leaves the position at (6,
            // 3), with y equal to the bottom edge. The loader has to accept that.
            one.tag({.nloop = 1, .flg = gs_test::kImage}).qword(0x87654321, 0);
            gs_test::send<2>(*gs, one);
        }
        std::vector<uint8_t> block = save();
        const GSTransferState t = gs->transfer;
        if (c.dpsm == psm::P_4) ASSERT_EQ(std::make_pair(t.x, t.y), std::make_pair(6, 3));
        gs_test::rebuild(gs);
        ASSERT_EQ(load(block), 0);
        EXPECT_EQ(std::vector<int32_t>({gs->transfer.x, gs->transfer.y, gs->transfer.written}),
                  std::vector<int32_t>({t.x, t.y, t.written}));
        EXPECT_EQ(gs->transfer.rect, t.rect);
    }
}

// Crafted blocks are refused before anything changes: the buffered draw, the registers, the transfer and
// the paths stay, and the transfer then completes as it would have.
TEST_F(GSSavestateTest, RefusedBlocksLeaveTheStateAsItWas) {
    makeBusy();
    const std::vector<uint8_t> good = save();
    // These are the values the table below is built around: x may be 8 to 72 and y 4 to 68, both
    // ends included. With the asserts here, a change to makeBusy cannot quietly turn a refused
    // case into a valid one.
    ASSERT_EQ(gs->transfer.rect, (GSRect{8, 4, 72, 68}));
    ASSERT_EQ(gs->transfer.x, 8);
    ASSERT_EQ(gs->transfer.y, 36);
    struct Case {
        const char* why;
        size_t offset;
        int32_t value;
    };
    // Each entry overwrites one 32-bit word of a good block. The block has total 16384 and
    // received 8192, so 16385 and 8193 are one past their limits. The INT32 extremes would
    // overflow if a check simply added or subtracted them. Offset 0x180 is the upper half of
    // TRXPOS; zeroing it moves the destination to (0, 0) while the stored rectangle still starts
    // at (8, 4).
    const Case cases[] = {
        {"version 10", 0x000, 10},
        {"total above 4 MiB", 0x19C, 0x400001},
        {"total negative", 0x19C, -1},
        {"written negative", 0x1A0, -1},
        {"received beyond total", 0x1A4, 16385},
        {"written beyond received", 0x1A0, 8193},
        {"negative width", 0x16C, -1},
        {"negative height", 0x170, -1},
        {"width at its limit", 0x16C, INT32_MAX},
        {"height at its limit", 0x170, INT32_MAX},
        {"x past the right edge by 1", 0x164, 73},
        {"x past the right edge by 28", 0x164, 100},
        {"x past the right edge by 928", 0x164, 1000},
        {"x past the right edge by 1975", 0x164, 2047},
        {"x far past the right edge", 0x164, 64264},
        {"x left of the rectangle", 0x164, 7},
        {"y below the rectangle", 0x168, 69},
        {"y above the rectangle", 0x168, 3},
        {"right edge INT32_MIN", 0x194, INT32_MIN},
        {"left edge INT32_MAX", 0x18C, INT32_MAX},
        {"rectangle not where TRXPOS puts it", 0x180, 0},
        {"path 2 register beyond its loop", kPathRecords + 20 + 16, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        makeBusy();
        // The type is set in drawEnv, the registers the buffered draw uses, so env.PRIM keeps the
        // strip from makeBusy and the register comparison below still covers it.
        gs->drawEnv.PRIM.raw = 3;
        gs_test::bufferTriangle(*gs, {0, 0, 8, 8});
        const auto registers = gs_test::registersOf(gs->env);
        std::vector<uint8_t> block = good;
        std::memcpy(block.data() + c.offset, &c.value, sizeof c.value);
        testing_support::LogCapture log;
        EXPECT_EQ(load(block), -1);
        // The version message belongs to the version word at offset 0. The other refusals return
        // -1 without it.
        EXPECT_EQ(log.Contains("GS: Savestate version is incompatible.  Load aborted."), c.offset == 0);
        EXPECT_TRUE(gs->draws.empty()) << "nothing was flushed";
        EXPECT_EQ(gs->currentIndexBuffer->count, 3u);
        EXPECT_EQ(gs_test::registersOf(gs->env), registers);
        EXPECT_EQ(gs->transfer.received, 8192);
        EXPECT_EQ(gs->transfer.x, 8);
        EXPECT_EQ(gs->transfer.rect, (GSRect{8, 4, 72, 68}));
        EXPECT_EQ(gs->gifPaths[1].regIndex, 1u);

        // The first half was received before the refused load. If the load had touched the counts
        // or the position, this half would land in the wrong rows or be dropped.
        gs_test::send<2>(*gs, imageHalf(image, 8192));
        gs->FlushDraws(GSFlushReason::Unknown);
        EXPECT_EQ(gs->draws.size(), 1u);
        EXPECT_TRUE(imageRowsWritten(64));
    }
}

TEST_F(GSSavestateTest, ASeparateReaderFindsTheFieldsAtTheirOffsets) {
    makeBusy();
    const std::vector<uint8_t> block = save();
    const testing_support::TempDir dir;
    const auto file = dir.write("gs.state", std::span<const unsigned char>(block.data(), block.size()));
    // First byte, one inside, and last byte of the 4 MiB, so a shift of the memory area at either
    // end is noticed.
    const std::vector<uint32_t> offsets = {0x0, 0x1234, 0x3FFFFF};
    std::vector<std::string> argv = {PYTHON3, GS_SAVESTATE_FIELDS_SCRIPT, file.string()};
    for (uint32_t o : offsets) argv.push_back(std::to_string(o));
    const auto r = testing_support::runProcess(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::ostringstream expected;
    // The expected text is written out from the inputs of makeBusy, not read back from the object,
    // so an error shared by the saver and the loader still shows. Memory bytes are the exception:
    // they come from the live object.
    expected << "size 4194813\nversion 9\nPRIM 0x20c\nTEXA 0x3400008012\nTRXREG 0x4000000040\n"
             << "FRAME_2 0xff000a0044\nRGBAQ 9 10 11 12 3.0\ntransfer_total 16384\ntransfer_isWrite 1\n";
    for (uint32_t o : offsets)
        expected << "memory " << std::hex << "0x" << o << std::dec << " " << int{gs->localMemory.vm[o]} << "\n";
    expected << "path2_nloop 1\npath2_nreg 3\npath2_regIndex 1\ninternalQ 3.0\nend True\n";
    EXPECT_EQ(r.out, expected.str());
}

}  // namespace
