// The renderer's operations on the headless device: local-memory writes, reads and moves reaching the texture
// cache, resets, the display fetch and the vsync's upload-log trim and hash-cache budget. Oracles: the GS
// address space wraps at 2048 pixels; local memory read through each format's own pixel reader; the texels the
// test put into a target's texture.

#include <gtest/gtest.h>

#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::Destination;
using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

// Two different pixel patterns, one for a target's texture and one for the local memory beneath
// it. Which of them a later read of memory returns tells whether the target was written back.
constexpr auto texel = testing_support::TargetTexel;
constexpr auto before = testing_support::MemoryBefore;

// The draw counter and last transfer number are static members of GSState and outlive a test. The
// fixture saves them after the base set-up and restores them before the base tear-down, so tests
// may assign them freely.
class Operations : public TextureCacheTest {
protected:
    void SetUp() override {
        TextureCacheTest::SetUp();
        m_drawCounter = GSState::drawCounter;
        m_lastTransfer = GSState::lastTransferDrawNumber;
    }
    void TearDown() override {
        GSState::drawCounter = m_drawCounter;
        GSState::lastTransferDrawNumber = m_lastTransfer;
        TextureCacheTest::TearDown();
    }

    // A 64 x 32 C_32 target at bp (width 1) holding texel() and drawn over all of it, over memory that holds
    // before().
    Cache::Target* Drawn(uint32_t bp) {
        Cache::Target* t = MakeTarget(bp, 1, psm::C_32, 64, 32);
        t->used = 1;
        // Colour and both halves of alpha are marked valid and the drawn area covers the whole
        // target, so a write-back has every pixel and channel to deliver.
        t->validRGB = t->validAlphaLow = t->validAlphaHigh = 1;
        t->drawnRect = t->validRect;
        FillTexture(t->texture, texel);
        WritePixels(bp, 1, psm::C_32, {0, 0, 64, 32}, before);
        return t;
    }
    // Reads local memory itself through the format's pixel reader, at buffer width 1, bypassing
    // the texture cache; a target's newer texels are not seen until they are written back.
    uint32_t At(uint32_t bp, int32_t x, int32_t y) const {
        return GSPixelFormatTable[psm::C_32].readPixel(*memory, x, y, bp, 1);
    }
    // Whether every pixel of the 64 x 32 buffer at bp holds value(x, y).
    bool Holds(uint32_t bp, uint32_t (*value)(int32_t, int32_t)) const {
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 64; ++x)
                if (At(bp, x, y) != value(x, y)) return false;
        return true;
    }
    // Sets up a transfer from the source's top left corner to column dx of the destination's top
    // row. Both buffers have width 1, and the format fields stay zero, which is the 32-bit format.
    // Nothing moves until CopyLocalMemoryRect is called, and xdir decides whether that call does
    // anything.
    void SetMove(uint32_t sbp, uint32_t dbp, int32_t w, int32_t h, uint32_t xdir, int32_t dx = 0) {
        GSDrawEnvironment& env = renderer->env;
        env.BITBLTBUF.raw = uint64_t{sbp} | uint64_t{1} << 16 | uint64_t{dbp} << 32 | uint64_t{1} << 48;
        env.TRXPOS.raw = uint64_t(dx) << 32;
        env.TRXREG.raw = uint64_t(w) | uint64_t(h) << 32;
        env.TRXDIR.raw = xdir;
    }

private:
    uint64_t m_drawCounter = 0, m_lastTransfer = 0;
};

// A write running past x 2048 lands at the start of the address space as well.
TEST_F(Operations, AWriteAcrossTheRightEdgeInvalidatesBothEndsOfTheRow) {
    Cache::Target* t = MakeTarget(0, 32, psm::C_32, 2048, 64);
    // The write is 64 pixels wide and crosses x 2048 halfway: 2016 to 2048 stays at the right edge
    // and the remaining 32 columns wrap to 0 to 32. The comparison also fixes the order,
    // right-hand piece first.
    renderer->OnLocalMemoryWritten(Destination(0, 32, psm::C_32), {2016, 0, 2080, 64});
    std::vector<GSRect> dirty;
    for (const DirtyRegion& d : t->dirtyRegions) dirty.push_back(d.rect);
    EXPECT_EQ(dirty, (std::vector<GSRect>{{2016, 0, 2048, 64}, {0, 0, 32, 64}}));
}

TEST_F(Operations, AReadWritesTargetsBackUnlessThisDrawCountClearedExactlyThatRectangle) {
    struct Row {
        const char* why;
        GSRect read;
        uint64_t recordDraw;  // draws before the current one
        bool clut;
        bool writtenBack;
    };
    // Write-back is skipped only if the logged clear has the current draw number and exactly the
    // rectangle read. The palette row uses the same old record as the row above it, so the clut
    // flag alone accounts for its different result.
    const Row rows[] = {
        {"the clear's own rectangle in its draw count", {0, 0, 64, 32}, 0, false, false},
        {"a rectangle one row shorter", {0, 0, 64, 31}, 0, false, true},
        {"a clear of the previous draw count", {0, 0, 64, 32}, 1, false, true},
        {"a palette load", {0, 0, 64, 32}, 1, true, false},
    };
    GSState::drawCounter = 10;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // Targets and log records of the previous row must go first, or an older record could
        // decide this row's outcome.
        cache->DropAll(true, true, false);
        renderer->uploads.clear();
        Cache::Target* t = Drawn(0x200);
        // The record is logged with kind 3, the clear that these rows are about, and is dated
        // relative to draw 10, so a recordDraw of 1 makes it draw 9.
        LogUpload(0x200, 1, psm::C_32, {0, 0, 64, 32}, 3, GSState::drawCounter - r.recordDraw);
        renderer->OnLocalMemoryRead(GIFRegBITBLTBUF::source(0x200, 1, psm::C_32), r.read, r.clut);
        // Pixel (5, 7) lies inside both the 32-row and the 31-row rectangle, so one probe serves
        // all rows.
        EXPECT_EQ(At(0x200, 5, 7), r.writtenBack ? texel(5, 7) : before(5, 7));
        // The target pointer is used only for the palette row. After a skipped write-back the
        // cache may have dropped the target, so the other branch asks the cache for its list and
        // accepts either no target or a dirty one.
        if (r.clut) {
            EXPECT_TRUE(t->dirtyRegions.empty());
        } else if (!r.writtenBack) {
            // The memory the clear wrote is newer than the target there.
            const std::vector<Cache::Target*> left = ListOf(Cache::kColorTarget);
            EXPECT_TRUE(left.empty() || !left.front()->dirtyRegions.empty());
        }
    }
}

TEST_F(Operations, MovesRunOnTheGpuWhenTheCacheCanAndInLocalMemoryOtherwise) {
    // No transfer active: nothing at all.
    WritePixels(0x200, 1, psm::C_32, {0, 0, 64, 32}, before);
    SetMove(0x200, 0x400, 64, 32, kGSXdirNone);
    const uint64_t transfers = GSState::transferCounter;
    // Earlier device calls are cleared so that the empty list checked below speaks for this move
    // alone.
    device->ClearCalls();
    renderer->CopyLocalMemoryRect();
    EXPECT_EQ(At(0x400, 5, 7), 0u);
    EXPECT_TRUE(renderer->uploads.empty());
    EXPECT_TRUE(device->Calls().empty());
    EXPECT_EQ(GSState::transferCounter, transfers);

    // No targets: the cache declines and local memory moves.
    SetMove(0x200, 0x400, 64, 32, kGSXdirLocalToLocal);
    renderer->CopyLocalMemoryRect();
    EXPECT_TRUE(Holds(0x400, before));
    // Finishing a move sets the direction back to none, which is why SetMove has to be called
    // again before the next one.
    EXPECT_EQ(renderer->env.TRXDIR.xdir(), kGSXdirNone);

    // Targets on both sides: a GPU copy, entered in the upload log as a move; a second move into the same
    // destination widens that record.
    const uint8_t kind = std::exchange(ActiveGSRendererKind, gs_renderer_kind::kVulkan);
    renderer->uploads.clear();
    Cache::Target* src = Drawn(0x200);
    Cache::Target* dst = MakeTarget(0x400, 1, psm::C_32, 64, 32);
    dst->used = 1;
    dst->validRGB = dst->validAlphaLow = dst->validAlphaHigh = 1;
    GSState::drawCounter = 20;
    // Only the left 16 columns move first. The second move fills columns 16 to 32, so the two
    // rectangles join to {0, 0, 32, 32} in a single record, which takes the later draw number 21.
    SetMove(0x200, 0x400, 16, 32, kGSXdirLocalToLocal);
    renderer->CopyLocalMemoryRect();
    EXPECT_EQ(TexelOf(dst->texture, 3, 4), TexelOf(src->texture, 3, 4));
    ASSERT_EQ(renderer->uploads.size(), 1u);
    EXPECT_EQ(renderer->env.TRXDIR.xdir(), kGSXdirNone);
    GSState::drawCounter = 21;
    SetMove(0x200, 0x400, 16, 32, kGSXdirLocalToLocal, 16);
    renderer->CopyLocalMemoryRect();
    // The renderer kind is global, so the value saved before the GPU moves is put back here.
    ActiveGSRendererKind = kind;
    ASSERT_EQ(renderer->uploads.size(), 1u);
    const GSUploadRecord& u = renderer->uploads.back();
    EXPECT_EQ(u.kind, 1u);
    EXPECT_EQ(u.flag, 1u);
    EXPECT_EQ(u.drawNumber, 21u);
    EXPECT_EQ(u.bitbltbuf.dbp(), 0x400u);
    EXPECT_EQ(u.rect, (GSRect{0, 0, 32, 32}));
    EXPECT_TRUE(Holds(0x400, before)) << "a GPU move leaves local memory to the targets";
}

// A soft reset keeps what the targets hold by writing it to local memory first; a hard reset
// discards it. Drawn refills the memory with before() on each pass, so the texels written back by
// the soft pass cannot affect the hard one.
TEST_F(Operations, ASoftResetReadsEveryTargetBackBeforeDroppingThem) {
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard" : "soft");
        Drawn(0x200);
        Drawn(0x400);
        renderer->ResetState(hard);
        EXPECT_TRUE(Targets().empty());
        EXPECT_TRUE(Holds(0x200, hard ? before : texel));
        EXPECT_TRUE(Holds(0x400, hard ? before : texel));
    }
}

// Circuit 1 shows FBP 20 of a 640-wide frame whose target starts at block 0: two page rows down.
TEST_F(Operations, TheDisplayFetchGivesTheRowsItsBaseLiesInsideTheTarget) {
    // Lets the lookup match a display base that lies inside a target instead of at its start.
    ActiveGSOptions.TargetInsideLookupLevel = 1;
    Cache::Target* t = MakeTarget(0, 10, psm::C_32, 640, 512);
    t->used = 1;
    t->validRGB = 1;
    GSDisplayCircuit& c = renderer->displayCircuits.circuits[0];
    c.enabled = 1;
    c.fbp = 20;
    c.fbw = 10;
    c.psm = psm::C_32;
    c.magnification[0] = c.magnification[1] = 1;
    c.framebufferRect[2] = 640;
    c.framebufferRect[3] = 448;
    c.displayRect[2] = 640;
    c.displayRect[3] = 448;
    float scale = 0.0f;
    int32_t yOffset = 0;
    EXPECT_EQ(renderer->FetchDisplayTexture(0, scale, yOffset), t->texture);
    // Base page 20 in a frame 10 pages wide is two page rows down, and a 32-bit page is 32 rows
    // high, giving 64. The 448 displayed rows then end exactly at the target's height of 512.
    EXPECT_EQ(yOffset, 64);
    EXPECT_EQ(scale, 1.0f);

    // A zero buffer width yields no texture, although the same base was found a moment ago.
    c.fbw = 0;
    EXPECT_EQ(renderer->FetchDisplayTexture(0, scale, yOffset), nullptr);
}

TEST_F(Operations, TheVsyncTrimsTheUploadLog) {
    struct Row {
        const char* why;
        uint64_t lastTransfer;
        bool idle;
        std::vector<uint64_t> draws, kept;
    };
    // The counter stands at 100. A last transfer at 95 is 5 draws back and empties the log, while
    // 96 is 4 back and does not. In the second row draw 49 is the newest record older than 50
    // draws; it stays as the boundary and only 10 and 40 before it go. The idle row would be
    // emptied by its age of 90 draws if the vsync were not idle.
    const Row rows[] = {
        {"more than 4 draws without a transfer empty it", 95, false, {90, 99}, {}},
        {"records before the newest one older than 50 draws go", 96, false, {10, 40, 49, 60, 99}, {49, 60, 99}},
        {"a record exactly 50 draws old is not older", 96, false, {50, 99}, {50, 99}},
        {"an idle vsync leaves it", 10, true, {10, 99}, {10, 99}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        GSState::drawCounter = 100;
        GSState::lastTransferDrawNumber = r.lastTransfer;
        renderer->uploads.clear();
        for (const uint64_t d : r.draws) LogUpload(0x200, 1, psm::C_32, {0, 0, 8, 8}, 0, d);
        renderer->OnVSync(0, false, r.idle);
        std::vector<uint64_t> kept;
        for (const GSUploadRecord& u : renderer->uploads) kept.push_back(u.drawNumber);
        EXPECT_EQ(kept, r.kept);
    }
}

TEST_F(Operations, AHashCacheOverItsBudgetIsTurnedOffWithAMessage) {
    // The limit itself is still allowed: 0x40000000 bytes, or 1024 MB, changes nothing, and one
    // byte more turns the cache off.
    for (const uint64_t over : {uint64_t{0}, uint64_t{1}}) {
        SCOPED_TRACE(over);
        ActiveGSOptions.TexturePreloading = 2;
        bool paletted = false;
        // A hash cache entry, a source, a target and a pooled texture are all put in place first,
        // so the checks can tell what the overflow releases (the first two and the pool) from what
        // it keeps (the target).
        ASSERT_NE(
            cache->LookupHashCache({testing_support::Tex0(0, 1, psm::C_32, 6, 5)}, {0}, paletted, nullptr, nullptr, {}),
            nullptr);
        ASSERT_NE(cache->CreateSource({testing_support::Tex0(0x800, 1, psm::C_32, 6, 5)}, {0}, {0}, nullptr, 0, 0,
                                      nullptr, nullptr, nullptr, {}, false),
                  nullptr);
        Cache::Target* t = MakeTarget(0x1000, 1, psm::C_32, 64, 32);
        device->ReturnTextureToPool(SolidTexture(16, 16, 0));
        // The usage counter is set directly, which reaches the limit without allocating a
        // gigabyte.
        cache->hashCacheMemoryUsage = 0x40000000 + over;

        testing_support::LogCapture log;
        renderer->OnVSync(0, false, true);
        const bool disabled = over != 0;
        // The single extra byte disappears in the two printed decimals, so the message still says
        // 1024.00.
        EXPECT_EQ(log.Contains("OSD [HashCacheOverflow]: Hash cache has used 1024.00 MB of VRAM, disabling."),
                  disabled);
        EXPECT_EQ(cache->hashCache.empty(), disabled);
        EXPECT_EQ(cache->sourceMap.sources.empty(), disabled);
        EXPECT_EQ(device->poolMemory == 0, disabled);
        // Preloading falls from 2 to 1 on overflow, and so has to be set again at the top of each
        // pass.
        EXPECT_EQ(ActiveGSOptions.TexturePreloading, disabled ? 1 : 2);
        EXPECT_EQ(ListOf(Cache::kColorTarget), std::vector<Cache::Target*>{t});
        // Under the limit the entries and the pooled texture survive the vsync, so they are
        // removed here before the next pass counts them.
        cache->DropAll(true, true, true);
        device->EmptyTexturePool();
    }
}

TEST_F(Operations, TheVsyncEndsAGenericSkip) {
    renderer->skipCount = 5;
    // Even an idle vsync clears the count, and it goes from 5 straight to 0 instead of dropping by
    // one.
    renderer->OnVSync(0, false, true);
    EXPECT_EQ(renderer->skipCount, 0);
}

}  // namespace
