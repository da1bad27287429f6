// Host-to-local image transfers through GIF packets: whole and in pieces, the transfer's end, the pending
// upload and the transfer registers, the upload records, the flushes a transfer's destination causes and
// the CLUT it marks.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"
#include "tests/moltra/GS/GSTestMemory.h"

namespace {

using gs_test::GifPacket;
using gs_test::RecordingRenderer;
using gs_test::writeRegister;

// Values of XDIR in TRXDIR. The tests also use 1 for local-to-host and expect 3 once a transfer
// has ended.
constexpr uint32_t kHostToLocal = 0, kLocalToLocal = 2;

// BITBLTBUF: SBP [13:0], SBW [21:16], SPSM [29:24], DBP [45:32], DBW [53:48], DPSM [61:56].
uint64_t blit(uint32_t dbp, uint32_t dbw, uint32_t dpsm, uint32_t sbp = 0, uint32_t sbw = 0, uint32_t spsm = 0) {
    // The source fields default to zero because an upload takes its data from the packet.
    return gs_test::destination(dbp, dbw, dpsm) | gs_test::source(sbp, sbw, spsm);
}

// The A+D writes that start a transfer.
GifPacket transferStart(uint64_t bitbltbuf, uint64_t trxpos, uint64_t trxreg, uint32_t xdir) {
    // nloop has to match the four register writes. TRXDIR comes last because writing it starts the
    // transfer with the values the other three hold by then.
    GifPacket p;
    p.tag({.nloop = 4, .nreg = 1, .regs = {gif_reg::AD}})
        .ad(gs_reg::BITBLTBUF, bitbltbuf)
        .ad(gs_reg::TRXPOS, trxpos)
        .ad(gs_reg::TRXREG, trxreg)
        .ad(gs_reg::TRXDIR, xdir);
    return p;
}

// An IMAGE tag carrying qwords of data from byte first on.
GifPacket imageTag(const std::vector<uint8_t>& data, size_t first, uint32_t qwords) {
    GifPacket p;
    p.tag({.nloop = qwords, .flg = gs_test::kImage});
    for (uint32_t i = 0; i < qwords; ++i) {
        uint64_t w[2] = {};
        // A short last piece is padded with the zeros already in w. first + i * 16 must not exceed
        // data.size(), since the subtraction is unsigned.
        std::memcpy(w, data.data() + first + size_t{i} * 16, std::min<size_t>(16, data.size() - first - i * 16));
        p.qword(w[0], w[1]);
    }
    return p;
}

// Sends uploads as GIF packets and looks at three things: the contents of local memory, the
// counters, and the calls recorded by the renderer. The pixel helpers assume the buffer that
// startC32Upload sets up.
class GSTransferTest : public ::testing::Test {
protected:
    // Pixel (x, y) of a C_32 buffer at base 0, 64 pixels wide.
    uint32_t pixel(int x, int y) const { return GSPixelFormatTable[psm::C_32].readPixel(gs->localMemory, x, y, 0, 1); }
    // The image is stored as 64 pixels of 4 bytes per row, so pixel (1, 2) is at byte (2 * 64 + 1)
    // * 4 = 516.
    uint32_t sourceWord(const std::vector<uint8_t>& data, int x, int y) const {
        uint32_t v;
        std::memcpy(&v, data.data() + (y * 64 + x) * 4, 4);
        return v;
    }
    bool rowsWritten(const std::vector<uint8_t>& data, int rows) const {
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < 64; ++x)
                if (pixel(x, y) != sourceWord(data, x, y)) return false;
        return true;
    }
    // Leaves a transfer open that expects 64 x 64 x 4 = 16384 bytes, or 1024 qwords.
    void startC32Upload() { gs_test::send<2>(*gs, transferStart(blit(0, 1, psm::C_32), 0, gs_test::size(64, 64), 0)); }

    std::unique_ptr<RecordingRenderer> gs = std::make_unique<RecordingRenderer>();
    const std::vector<uint8_t> image = gs_test::randomBytes(64 * 64 * 4, 17);
};

TEST_F(GSTransferTest, WholeImageInOneTagIsOneWrite) {
    startC32Upload();
    // The counters are static members that carry over from one test to the next, so only their
    // change is compared.
    const uint64_t calls = GSState::transferCounter;
    const double bytes = GSState::uploadedBytes;
    gs_test::send<2>(*gs, imageTag(image, 0, 1024));
    EXPECT_EQ(GSState::transferCounter, calls + 1);
    EXPECT_EQ(GSState::uploadedBytes, bytes + 16384);
    EXPECT_TRUE(rowsWritten(image, 64));
    // XDIR 3 means no transfer is active; it is reached here by the last byte arriving, without
    // any further register write.
    EXPECT_EQ(gs->env.TRXDIR.xdir(), 3u);
    ASSERT_EQ(gs->writes.size(), 1u);
    EXPECT_EQ(gs->writes[0].rect, (GSRect{0, 0, 64, 64}));
}

// Sends the image in two halves and watches when the first one reaches memory: at a flush if there
// is one, otherwise together with the second half.
TEST_F(GSTransferTest, PiecesWaitUntilTheRestArrivesOrAFlush) {
    struct Case {
        const char* why;
        bool flushBetween;
        uint8_t rendererKind;
        GSRect firstPieceRect;  // what the renderer is told the first piece writes
    };
    // The bytes written at the flush are the same for both renderers, and only the reported
    // rectangle differs. The case without a flush leaves its rectangle empty because it is never
    // read.
    const Case cases[] = {
        {"no flush", false, gs_renderer_kind::kDirect3D11, {}},
        {"flush, GPU renderer: the rows the piece reaches", true, gs_renderer_kind::kDirect3D11, {0, 0, 64, 32}},
        {"flush, software renderer: the whole rectangle", true, gs_renderer_kind::kSoftware, {0, 0, 64, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::GlobalsGuard globals;
        ActiveGSRendererKind = c.rendererKind;
        // A new renderer for each case gives zeroed memory and empty records, which the pixel and
        // size checks below rely on.
        gs_test::rebuild(gs);
        startC32Upload();
        const uint64_t calls = GSState::transferCounter;
        // 512 qwords are 8192 bytes, which is 32 rows of 256 bytes.
        gs_test::send<2>(*gs, imageTag(image, 0, 512));
        EXPECT_EQ(GSState::transferCounter, calls);
        EXPECT_EQ(pixel(0, 0), 0u) << "the first half waits";
        EXPECT_EQ(gs->transfer.received, 8192);
        if (c.flushBetween) {
            // The flush writes the pending rows but leaves the transfer open, so the second half
            // continues at row 32.
            gs->FlushDraws(GSFlushReason::ContextChange);
            EXPECT_EQ(GSState::transferCounter, calls + 1);
            EXPECT_TRUE(rowsWritten(image, 32));
            EXPECT_EQ(pixel(0, 32), 0u);
            ASSERT_EQ(gs->writes.size(), 1u);
            EXPECT_EQ(gs->writes[0].rect, c.firstPieceRect);
        }
        gs_test::send<2>(*gs, imageTag(image, 8192, 512));
        // Counts writes to memory, not tags: the flush adds one, while without it both halves go
        // in a single write.
        EXPECT_EQ(GSState::transferCounter, calls + (c.flushBetween ? 2 : 1));
        EXPECT_TRUE(rowsWritten(image, 64));
        EXPECT_EQ(gs->env.TRXDIR.xdir(), 3u);
        // However the data was split, the transfer leaves one upload record with its full
        // rectangle.
        ASSERT_EQ(gs->uploads.size(), 1u);
        EXPECT_EQ(gs->uploads[0].rect, (GSRect{0, 0, 64, 64}));
    }
}

TEST_F(GSTransferTest, TotalRoundsUpAndDataBeyondItIsSkipped) {
    // Three pixels of 4 bits are 12 bits, which rounds up to a total of 2 bytes, far less than the
    // one qword sent.
    gs_test::send<2>(*gs, transferStart(blit(0, 1, psm::P_4), 0, gs_test::size(3, 1), 0));
    const std::vector<uint8_t> data = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F,
                                       0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    gs_test::send<2>(*gs, imageTag(data, 0, 1));
    EXPECT_EQ(gs->transfer.total, 2);
    EXPECT_EQ(gs->env.TRXDIR.xdir(), 3u) << "the first qword completes the transfer";
    const GSPixelFormatInfo& p4 = GSPixelFormatTable[psm::P_4];
    // The low nibble comes first: 0x21 gives pixels 1 and 2, and the low half of 0x43 gives 3.
    for (int x = 0; x < 3; ++x) EXPECT_EQ(p4.readPixel(gs->localMemory, x, 0, 0, 1), (x + 1) & 0xFu) << x;
    // The high nibble of the second byte was received but lies outside the three-pixel rectangle,
    // so pixel 3 keeps its zero.
    EXPECT_EQ(p4.readPixel(gs->localMemory, 3, 0, 0, 1), 0u);

    const auto before = gs_test::snapshot(gs->localMemory);
    const uint64_t calls = GSState::transferCounter;
    // The transfer has ended, so this data belongs to none: memory and the write counter stay as
    // they are.
    gs_test::send<2>(*gs, imageTag(data, 0, 1));  // no new TRXDIR
    EXPECT_EQ(gs_test::snapshot(gs->localMemory), before);
    EXPECT_EQ(GSState::transferCounter, calls);
}

// A reset sets XDIR to 0 but leaves the transfer last started, here a local-to-host one whose position lies
// in its source rectangle, far right of its destination: image data after it is dropped.
TEST_F(GSTransferTest, ImageDataAfterAResetDuringALocalToHostTransferIsDropped) {
    gs_test::send<2>(*gs,
                     transferStart(blit(0, 1, psm::C_32), gs_test::regTrxpos(1000, 0, 0, 0), gs_test::size(64, 64), 1));
    gs->ResetState(true);
    // The value alone looks like an open upload, which is the situation under test.
    ASSERT_EQ(gs->env.TRXDIR.xdir(), kHostToLocal);
    const auto before = gs_test::snapshot(gs->localMemory);
    const uint64_t calls = GSState::transferCounter;
    gs_test::send<2>(*gs, imageTag(image, 0, 1024));
    EXPECT_EQ(gs_test::snapshot(gs->localMemory), before);
    EXPECT_EQ(GSState::transferCounter, calls);
    EXPECT_EQ(gs->env.TRXDIR.xdir(), 3u) << "the data ends the transfer";

    startC32Upload();
    gs_test::send<2>(*gs, imageTag(image, 0, 1024));
    EXPECT_TRUE(rowsWritten(image, 64)) << "the next transfer is written";
}

TEST_F(GSTransferTest, TotalIsCappedAtTheStagingBuffer) {
    // 2048 x 1024 pixels of 4 bytes are 8388608 bytes, more than the staging buffer holds, so
    // total stops at the buffer's size.
    gs_test::send<2>(*gs, transferStart(blit(0, 32, psm::C_32), 0, gs_test::size(2048, 1024), 0));
    gs_test::send<2>(*gs, imageTag(image, 0, 16));
    EXPECT_EQ(gs->transfer.total, static_cast<int32_t>(kGSTransferBufferBytes));
}

TEST_F(GSTransferTest, OnlyAChangedTransferRegisterFinishesAPendingUpload) {
    struct Case {
        uint8_t address;
        uint64_t value;
        bool finishes;
    };
    // Each register appears twice, first with the value it already holds and then with a new one.
    // Only the second kind may end the wait, since the pending bytes belong to the old settings.
    const Case cases[] = {
        {gs_reg::BITBLTBUF, blit(0, 1, psm::C_32), false},
        {gs_reg::BITBLTBUF, blit(0x100, 1, psm::C_32), true},
        {gs_reg::TRXPOS, 0, false},
        {gs_reg::TRXPOS, gs_test::dstPosition(8), true},
        {gs_reg::TRXREG, gs_test::size(64, 64), false},
        {gs_reg::TRXREG, gs_test::size(64, 32), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int{c.address} << " " << c.value);
        gs_test::rebuild(gs);
        startC32Upload();
        // Half the image stays pending, so a finished upload shows as rows 0 to 31 in memory.
        gs_test::send<2>(*gs, imageTag(image, 0, 512));
        const uint64_t calls = GSState::transferCounter;
        writeRegister(*gs, c.address, c.value);
        EXPECT_EQ(GSState::transferCounter, calls + (c.finishes ? 1 : 0));
        EXPECT_EQ(rowsWritten(image, 32), c.finishes);
    }
}

// Uploads to the same base grow one record, while a local move in between starts a new one even if
// the base stays the same.
TEST_F(GSTransferTest, UploadRecordsMergeByBaseAndKind) {
    gs_test::send<2>(*gs, transferStart(blit(0x200, 1, psm::C_32), gs_test::dstPosition(0), gs_test::size(8, 8), 0));
    gs_test::send<2>(*gs, imageTag(image, 0, 16));
    // DSAY is 16 and DSAX 24, so this 8 x 4 upload covers (24, 16) to (32, 20).
    gs_test::send<2>(*gs, transferStart(blit(0x200, 1, psm::C_32), uint64_t{16} << 48 | gs_test::dstPosition(24),
                                        gs_test::size(8, 4), 0));
    gs_test::send<2>(*gs, imageTag(image, 0, 8));
    ASSERT_EQ(gs->uploads.size(), 1u);
    // The union of (0, 0)..(8, 8) and (24, 16)..(32, 20), including the space between them that
    // neither upload wrote.
    EXPECT_EQ(gs->uploads[0].rect, (GSRect{0, 0, 32, 20}));
    EXPECT_EQ(gs->uploads[0].kind, 0u);

    // A move needs no image data: it runs when TRXDIR is written. Its record has kind 1.
    gs_test::send<2>(
        *gs, transferStart(blit(0x200, 1, psm::C_32, 0x400, 1, psm::C_32), 0, gs_test::size(8, 8), kLocalToLocal));
    gs_test::send<2>(*gs, transferStart(blit(0x200, 1, psm::C_32), 0, gs_test::size(8, 8), 0));
    gs_test::send<2>(*gs, imageTag(image, 0, 16));
    ASSERT_EQ(gs->uploads.size(), 3u) << "a move between two uploads keeps them apart";
    EXPECT_EQ(gs->uploads[1].kind, 1u);
    EXPECT_EQ(gs->uploads[2].kind, 0u);
    // The new record starts with its own rectangle, not with the one of the first upload.
    EXPECT_EQ(gs->uploads[2].rect, (GSRect{0, 0, 8, 8}));
}

// A buffered textured triangle batch: texture C_32 at block 0x1000 (64 x 64, TBW 1), mip level 1 at
// 0x1800, frame at block 0x200 (FBP 0x10), depth Z_32 at block 0x400 (ZBP 0x20), all 64 pixels wide.
void bufferTexturedBatch(RecordingRenderer& gs) {
    // Writes the draw environment directly, then buffers the triangles without drawing them. A 64
    // x 64 buffer of 32-bit pixels takes 64 blocks, so texture, mip level, frame and depth don't
    // overlap, and a transfer to one can't be mistaken for a hit on another.
    GSDrawEnvironment& e = gs.drawEnv;
    e.PRIM.raw = gs_test::regPrim(3, 0x02);  // TME
    GSContextRegisters& c = e.ctx[0];
    c.TEX0.raw = gs_test::regTex0({.tbp0 = 0x1000, .tbw = 1, .psm = psm::C_32, .tw = 6, .th = 6});
    c.TEX1.raw = uint64_t{1} << 2 | uint64_t{4} << 6;  // MXL 1, MMIN 4 (a mipmap mode)
    c.MIPTBP1.raw = 0x1800 | uint64_t{1} << 14;
    c.FRAME.raw = gs_test::regFrame(0x10, 1, psm::C_32, 0);
    c.ZBUF.raw = 0x20 | uint64_t{psm::Z_32} << 24;
    gs_test::bufferTriangle(gs, {0, 0, 64, 64});
}

// A buffered draw has to run before a transfer changes memory it reads or writes; a transfer
// elsewhere must leave it buffered, or batches would be split for nothing.
TEST_F(GSTransferTest, TransfersOverABufferedDrawFlushItWithTheirReason) {
    struct Case {
        const char* why;
        uint64_t bitbltbuf;
        uint32_t xdir;
        uint32_t reason;  // 0: the batch stays buffered
    };
    // Uploads report which buffer they hit, whereas moves report one reason for all. A move also
    // flushes when it only reads the depth buffer, because the buffered draw has yet to write
    // there.
    const Case cases[] = {
        {"upload over the texture", blit(0x1000, 1, psm::C_32), kHostToLocal, GSFlushReason::UploadOverwritesTexture},
        {"upload over mip level 1", blit(0x1800, 1, psm::C_32), kHostToLocal, GSFlushReason::UploadOverwritesTexture},
        {"upload over the frame", blit(0x200, 1, psm::C_32), kHostToLocal, GSFlushReason::UploadOverwritesFrame},
        {"upload over the depth buffer", blit(0x400, 1, psm::Z_32), kHostToLocal, GSFlushReason::UploadOverwritesDepth},
        {"upload elsewhere", blit(0x3000, 1, psm::C_32), kHostToLocal, 0},
        {"move into the frame", blit(0x200, 1, psm::C_32, 0x3000, 1, psm::C_32), kLocalToLocal,
         GSFlushReason::LocalMoveOverwritesTexture},
        {"move out of the depth buffer", blit(0x3000, 1, psm::C_32, 0x400, 1, psm::Z_32), kLocalToLocal,
         GSFlushReason::LocalMoveOverwritesTexture},
        {"move elsewhere", blit(0x3000, 1, psm::C_32, 0x3400, 1, psm::C_32), kLocalToLocal, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        bufferTexturedBatch(*gs);
        gs_test::send<2>(*gs, transferStart(c.bitbltbuf, 0, gs_test::size(8, 8), c.xdir));
        // 8 x 8 pixels of 4 bytes are 256 bytes, or 16 qwords. A move is already done at this
        // point.
        if (c.xdir == kHostToLocal) gs_test::send<2>(*gs, imageTag(image, 0, 16));
        if (c.reason == 0) {
            EXPECT_TRUE(gs->draws.empty());
            // The three indices of the triangle are still waiting.
            EXPECT_EQ(gs->currentIndexBuffer->count, 3u);
        } else {
            ASSERT_EQ(gs->draws.size(), 1u);
            EXPECT_EQ(gs->draws[0].reason, c.reason);
        }
    }
}

// An upload over the frame or depth buffer needs a flush only if the draw really uses that buffer,
// which depends on the alpha, depth and destination alpha tests and on the write masks.
TEST_F(GSTransferTest, FrameAndDepthCountOnlyWhenTheDrawWritesThem) {
    struct Case {
        const char* why;
        uint64_t test, zbuf, fbmsk;
        uint64_t bitbltbuf;
        bool flushes;
    };
    const uint64_t zbuf = 0x20 | uint64_t{psm::Z_32} << 24;
    const uint64_t zmsk = uint64_t{1} << 32;
    // An alpha test that never passes leaves the outcome to the fail action: 0 writes nothing, 2
    // writes depth only.
    const uint64_t neverKeep = gs_test::regTest(1, 0, 0);
    const uint64_t neverDepthOnly = gs_test::regTest(1, 0, 2);
    // The destination alpha test reads the frame, so the draw depends on its old contents even
    // when it writes no pixel.
    const uint64_t date = uint64_t{1} << 14;
    const uint64_t depthGequal = uint64_t{1} << 16 | uint64_t{2} << 17;
    const uint64_t frame = blit(0x200, 1, psm::C_32), depth = blit(0x400, 1, psm::Z_32);
    // Reading counts like writing: with depth masked, the upload flushes only once the GEQUAL test
    // makes the draw read depth.
    const Case cases[] = {
        {"alpha never, keep: no frame write", neverKeep, zbuf, 0, frame, false},
        {"alpha never, keep, destination alpha test", neverKeep | date, zbuf, 0, frame, true},
        {"every frame bit masked", 0, zbuf, 0xFFFFFFFF, frame, false},
        {"depth masked", 0, zbuf | zmsk, 0, depth, false},
        {"depth masked, depth test GEQUAL reads it", depthGequal, zbuf | zmsk, 0, depth, true},
        {"alpha never, depth only", neverDepthOnly, zbuf, 0, depth, true},
        {"alpha never, keep: no depth write", neverKeep, zbuf, 0, depth, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        GSContextRegisters& ctx = gs->drawEnv.ctx[0];
        // No TME bit, so a texture can't be the cause of a flush here.
        gs->drawEnv.PRIM.raw = gs_test::regPrim(3);
        ctx.FRAME.raw = gs_test::regFrame(0x10, 1, psm::C_32, static_cast<uint32_t>(c.fbmsk));
        ctx.ZBUF.raw = c.zbuf;
        ctx.TEST.raw = c.test;
        gs_test::bufferTriangle(*gs, {0, 0, 64, 64});
        gs_test::send<2>(*gs, transferStart(c.bitbltbuf, 0, gs_test::size(8, 8), kHostToLocal));
        gs_test::send<2>(*gs, imageTag(image, 0, 16));
        EXPECT_EQ(gs->draws.size(), c.flushes ? 1u : 0u);
    }
}

// The number of recorded reads tells whether the palette was loaded: the first TEX0 write loads
// it, an identical second one doesn't, and a third does only if the upload in between touched the
// palette.
TEST_F(GSTransferTest, UploadOverThePaletteMakesTheNextTex0ReloadIt) {
    const uint64_t tex0 = gs_test::regTex0({.psm = psm::P_8, .cbp = 0x2000, .cpsm = psm::C_32, .cld = 1});
    struct Case {
        const char* why;
        uint32_t dbp;
        bool reloads;
    };
    for (const Case c : {Case{"over the palette", 0x2000, true}, Case{"elsewhere", 0x2400, false}}) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        writeRegister(*gs, gs_reg::TEX0_1, tex0);
        const size_t loads = gs->reads.size();
        // Proves that a palette load shows up in reads at all; otherwise the comparisons below
        // would pass without meaning.
        ASSERT_GT(loads, 0u);
        writeRegister(*gs, gs_reg::TEX0_1, tex0);
        ASSERT_EQ(gs->reads.size(), loads) << "an unchanged palette is not reloaded";
        // 8 x 2 pixels of 4 bytes are 64 bytes, the 4 qwords sent next.
        gs_test::send<2>(*gs, transferStart(blit(c.dbp, 1, psm::C_32), 0, gs_test::size(8, 2), kHostToLocal));
        gs_test::send<2>(*gs, imageTag(image, 0, 4));
        writeRegister(*gs, gs_reg::TEX0_1, tex0);
        EXPECT_EQ(gs->reads.size() > loads, c.reloads);
    }
}

// Compares the row address, from which a pixel is found with one addition and one XOR, with the
// full swizzle calculation for 32, 16, 8 and 4 bits per pixel.
TEST(GSAddressing, PixelRowAddressLocatesEveryPixelOfARow) {
    const auto gs = std::make_unique<RecordingRenderer>();
    for (uint32_t code : {psm::C_32, psm::C_16, psm::P_8, psm::P_4, psm::Z_32}) {
        SCOPED_TRACE(code);
        // Base 0x123 is 9 x 32 + 3, so the buffer doesn't start on a page border.
        const GSBufferLayout layout = GSMakeBufferLayout(0x123, 4, code);
        for (int32_t y : {0, 37, 2047}) {
            GSRowAddress row;
            PixelRowAddress(row, layout, 2040, y);
            for (int32_t k = 0; k < 16; ++k) {
                // Column 2040 + k wraps to column k - 8 past the 2048-column repeat.
                const uint32_t a = (row.rowBase + row.columnOffsets[k]) ^ row.pixelXor;
                // The full calculation gets the unwrapped column, up to 2055, so both sides have
                // to agree on the repeat as well.
                EXPECT_EQ(a, layout.swizzle.pixelAddress(0x123, layout.pagesPerRow, 2040 + k, y)) << k;
            }
        }
    }
}

}  // namespace
