// Split draws, target sizes, direct clears, the CPU sprite path and the realignment of offset targets, each
// asked inside a draw of the probe renderer (the GS core has scanned the batch and the working registers are
// taken). Local-memory results are judged against the software renderer's serial drawing of the same draw,
// or against the format's own pixel reader.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSRendererHWTestSupport.h"

namespace {

using namespace testing_support;
using gs_test::Vertex;

constexpr uint32_t kC32 = 0x00, kZ32 = 0x30;

class SplitDraws : public RendererTest {
protected:
    // One sprite of context 1 over rect (pixels) with colour rgba and Z z into FRAME and ZBUF; query runs in it.
    void InSprite(uint64_t frame, uint64_t zbuf, const GSRect& rect, uint32_t rgba, uint32_t z,
                  const std::function<void()>& query, const std::function<void(GSContextRegisters&)>& setup = {}) {
        GSDrawEnvironment& env = renderer->drawEnv;
        env.ResetRegisters();
        renderer->env.ResetRegisters();
        GSContextRegisters& ctx = DrawContext();
        env.PRIM.raw = gs_test::prim::kSprite;
        ctx.FRAME.raw = frame;
        ctx.ZBUF.raw = zbuf;
        ctx.TEST.raw = DepthTest(1);
        if (setup) setup(ctx);
        renderer->env.ctx[0] = ctx;
        const auto c = [&](int s) { return static_cast<uint8_t>(rgba >> s); };
        DrawList({Vertex(static_cast<uint16_t>(rect.left * 16), static_cast<uint16_t>(rect.top * 16)).rgba(c(0), c(8), c(16), c(24)).z(z),
                  Vertex(static_cast<uint16_t>(rect.right * 16), static_cast<uint16_t>(rect.bottom * 16)).rgba(c(0), c(8), c(16), c(24)).z(z)},
                 {0, 1}, query);
    }
};

TEST_F(SplitDraws, ValidSizeKeepsToTheFrameWidthAndTo2047) {
    struct Row {
        uint32_t fbw;
        GSRect rect;
        uint32_t scissorRight;
        GSSize expected;
        bool warns;
    };
    const Row rows[] = {
        {10, {0, 0, 600, 100}, 700, {640, 128}, false},   // FBW 10: at most 640 wide
        {10, {0, 0, 640, 2048}, 639, {640, 2047}, true},  // 2048 lines: the warning and 2047
    };
    for (const Row& row : rows) {
        LogCapture log;
        GSSize size{};
        InSprite(gs_test::regFrame(0, row.fbw, kC32, 0), Zbuf(400, kZ32, true), row.rect, 0x80102030, 0,
                 [&] { size = renderer->GetValidSize(nullptr, false); },
                 [&](GSContextRegisters& ctx) { ctx.SCISSOR.raw = gs_test::scissor(0, row.scissorRight, 0, 2047); });
        EXPECT_EQ(size.width, row.expected.width) << row.fbw;
        EXPECT_EQ(size.height, row.expected.height) << row.fbw;
        bool warned = false;
        for (const std::string& line : log.Lines()) warned |= line.find("Warning: GetValidSize out of bounds, X:640 Y:2048") != std::string::npos;
        EXPECT_EQ(warned, row.warns);
    }
}

TEST_F(SplitDraws, ASplitClearOfTwentyStripsTakesItsWidthFromTheDisplay) {
    // A 640 x 448 display of a 32-bit frame at page 0.
    renderer->displayCircuits.circuits[1].framebufferRect[2] = 640;
    renderer->displayCircuits.circuits[1].framebufferRect[3] = 448;
    renderer->displayCircuits.circuits[0].framebufferRect[2] = 640;
    renderer->displayCircuits.circuits[0].framebufferRect[3] = 448;
    GIFRegFRAME frame{gs_test::regFrame(0, 1, kC32, 0)};
    bool guessed = false;
    InSprite(frame.raw, Zbuf(400, kZ32, true), {0, 0, 64, 32}, 0, 0, [&] {
        renderer->splitClearPages = 20;
        guessed = renderer->GuessSplitClearWidth(frame, false);
    });
    ASSERT_TRUE(guessed);
    // 20 pages of 32 lines over 448 display lines is 2 rows of pages: 2 x 64 pixels, less than the display's
    // 640, which gives the width: 10 pages.
    EXPECT_EQ(frame.fbw(), 10u);
}

TEST_F(SplitDraws, TargetClearDefersTheColourWithHalfAlphaStoredFullAndTheDepth) {
    GSTextureCache::Target* rt = MakeTarget(0, 1, kC32, 64, 32);
    GSTextureCache::Target* ds = MakeTarget(256, 1, kZ32, 64, 32, GSTextureCache::kDepthTarget);
    bool cleared = false;
    InSprite(gs_test::regFrame(0, 1, kC32, 0), Zbuf(8, kZ32, false), {0, 0, 64, 32}, 0x80332211, 0x12345678,
             [&] { cleared = renderer->TryTargetClear(rt, ds, false, false); });
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(rt->rtaCorrected);
    EXPECT_EQ(rt->texture->clearValue >> 24, 0xFFu);
    EXPECT_EQ(rt->texture->clearValue & 0xFFFFFF, 0x332211u);
    EXPECT_EQ(rt->alphaMax, 0x80);
    EXPECT_FLOAT_EQ(ds->texture->ClearDepth(), static_cast<float>(0x12345678) * 0x1p-32f);
    EXPECT_EQ(ds->alphaMax, 0x12);
    EXPECT_TRUE(rt->dirtyRegions.empty());
}

TEST_F(SplitDraws, LocalMemoryClearWritesThroughTheClearWriterRecordsItAndInvalidates) {
    GSTextureCache::Target* rt = MakeTarget(0, 1, kC32, 64, 32);
    rt->validRect = {0, 0, 64, 32};
    bool done = false;
    const size_t before = renderer->uploads.size();
    InSprite(gs_test::regFrame(0, 1, kC32, 0), Zbuf(400, kZ32, true), {0, 0, 64, 32}, 0x80AABBCC, 0, [&] {
        done = renderer->TryLocalMemoryClear(false, false, true, 31, true, false, false, 0);
    });
    EXPECT_TRUE(done);
    const GSPixelFormatInfo& f = GSPixelFormatTable[kC32];
    EXPECT_EQ(f.readPixel(renderer->localMemory, 0, 0, 0, 1), 0x80AABBCCu);
    EXPECT_EQ(f.readPixel(renderer->localMemory, 63, 31, 0, 1), 0x80AABBCCu);
    ASSERT_EQ(renderer->uploads.size(), before + 1);
    EXPECT_EQ(renderer->uploads.back().kind, 3u);
    EXPECT_EQ(renderer->uploads.back().rect, (GSRect{0, 0, 64, 32}));
    // The target over the cleared blocks no longer holds them.
    bool stillValid = false;
    for (uint16_t i = cache->targetLists[0].First(); i != GSTextureCache::TargetList::kEnd; i = cache->targetLists[0].Next(i))
        stillValid |= cache->targetLists[0].Value(i) == rt && rt->dirtyRegions.empty();
    EXPECT_FALSE(stillValid);
}

TEST_F(SplitDraws, SoftwareSpriteRenderRows) {
    struct Row {
        const char* name;
        uint64_t zbuf;
        GSRect rect;
        uint32_t dispfb;  // the base page a display circuit reads
        int expected;
    };
    const Row rows[] = {
        {"small untextured sprite with masked depth", Zbuf(400, kZ32, true), {0, 0, 16, 8}, 100, 1},
        {"depth written", Zbuf(400, kZ32, false), {0, 0, 16, 8}, 100, 0},
        {"a displayed frame", Zbuf(400, kZ32, true), {0, 0, 16, 8}, 0, 0},
        {"a right edge that is no power of two", Zbuf(400, kZ32, true), {0, 0, 20, 8}, 100, 0},
    };
    GSPrivilegedRegisters priv{};
    renderer->privRegs = &priv;
    for (const Row& row : rows) {
        priv.DISPFB1 = row.dispfb;
        priv.DISPFB2 = row.dispfb;
        int result = -1;
        InSprite(gs_test::regFrame(0, 1, kC32, 0), row.zbuf, row.rect, 0x80102030, 0,
                 [&] { result = renderer->CanUseSwPrimRender(); });
        EXPECT_EQ(result, row.expected) << row.name;
    }
    renderer->privRegs = nullptr;
}

// With the transfer test on, a textured sprite whose texture is a clean colour target draws from the target
// (2); pending writes over the texels it reads send it back to local memory (1).
TEST_F(SplitDraws, ASoftwareSpriteReadsACleanTextureTargetDirectly) {
    GSPrivilegedRegisters priv{};
    priv.DISPFB1 = priv.DISPFB2 = 100;
    renderer->privRegs = &priv;
    renderer->swSpriteTransferTest = true;
    GSTextureCache::Target* t = MakeTarget(0x1000, 1, kC32, 64, 64);
    const auto textured = [](GSContextRegisters& ctx) {
        ctx.TEX0.raw = 0x1000 | uint64_t{1} << 14 | uint64_t{6} << 26 | uint64_t{6} << 30;
    };
    int result = -1;
    const auto ask = [&] {
        InSprite(gs_test::regFrame(0, 1, kC32, 0), Zbuf(400, kZ32, true), {0, 0, 16, 8}, 0x80102030, 0,
                 [&] { result = renderer->CanUseSwPrimRender(); }, [&](GSContextRegisters& ctx) {
                     textured(ctx);
                     renderer->drawEnv.PRIM.raw |= gs_test::prim::kTme | gs_test::prim::kFst;
                 });
    };
    ask();
    EXPECT_EQ(result, 2) << "a clean target";
    t->AddDirtyRegion({0, 0, 64, 64}, kC32, 1, 0xF, true);
    ask();
    EXPECT_EQ(result, 1) << "pending writes over the texels";
    renderer->privRegs = nullptr;
}

// The CPU sprite renderer against the software renderer's serial drawing of the same blended sprite.
TEST_F(SplitDraws, ASpriteDrawnInLocalMemoryEqualsTheSoftwareRenderer) {
    const GSRect rect{4, 2, 36, 18};
    const auto setup = [](GSContextRegisters& ctx) { ctx.ALPHA.raw = 0 | 1 << 2 | 2 << 4 | 1 << 6 | uint64_t{0x50} << 32; };
    const auto fill = [](GSLocalMemory& m) {
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 64; ++x)
                GSPixelFormatTable[kC32].writePixel(m, x, y, 0x40000000u | static_cast<uint32_t>(x * 4 | y * 8 << 8), 0, 1);
    };
    fill(renderer->localMemory);
    renderer->drawEnv.COLCLAMP.raw = 1;
    InSprite(gs_test::regFrame(0, 1, kC32, 0), Zbuf(400, kZ32, true), rect, 0x80C08040, 0,
             [&] {
                 renderer->currentEnv->PRIM.raw |= gs_test::prim::kAbe;
                 renderer->RenderSpriteInLocalMemory();
             },
             setup);
    std::vector<uint8_t> hardware(renderer->localMemory.vm, renderer->localMemory.vm + 64 * 32 * 4);
    ASSERT_NE(GSPixelFormatTable[kC32].readPixel(renderer->localMemory, 10, 10, 0, 1), 0x40000000u | (10 * 4 | 10 * 8 << 8))
        << "the sprite was drawn";

    // The software renderer draws the same sprite from GIF packets.
    ActiveGSRenderer.reset();
    FillSwVertexConverterTable();
    auto sw = std::make_unique<isa_native::GSRendererSW>(0);
    fill(sw->localMemory);
    const gs_test::GifPacket p = RegisterWrites(
        {{gs_reg::FRAME_1, gs_test::regFrame(0, 1, kC32, 0)},
         {gs_reg::ZBUF_1, Zbuf(400, kZ32, true)},
         {gs_reg::TEST_1, DepthTest(1)},
         {gs_reg::SCISSOR_1, gs_test::regScissor(0, 2047, 0, 2047)},
         {gs_reg::XYOFFSET_1, gs_test::regXyoffset(0, 0)},
         {gs_reg::ALPHA_1, 0 | 1 << 2 | 2 << 4 | 1 << 6 | uint64_t{0x50} << 32},
         {gs_reg::COLCLAMP, 1},
         {gs_reg::PRMODECONT, 1},
         {gs_reg::PRIM, gs_test::regPrim(6, 8)},
         {gs_reg::RGBAQ, gs_test::regRgbaq(0x40, 0x80, 0xC0, 0x80, 0x3F800000)},
         {gs_reg::XYZ2, gs_test::regXyz(rect.left * 16, rect.top * 16, 0)},
         {gs_reg::XYZ2, gs_test::regXyz(rect.right * 16, rect.bottom * 16, 0)}});
    sw->ProcessGifPacket<2>(p.data(), p.qwords());
    sw->FlushDraws(GSFlushReason::Unknown);
    sw->Sync();
    const std::vector<uint8_t> software(sw->localMemory.vm, sw->localMemory.vm + 64 * 32 * 4);
    sw.reset();
    EXPECT_EQ(hardware, software);
}

// Realignment of a target whose base is not the buffer's: the target (base page 4, width 2) and a buffer one
// page row before it, one page row after it, and one page before it on its first row.
TEST_F(SplitDraws, OffsetTargetsAreGrownUpwardOrTheDrawIsMovedIntoThem) {
    struct Row {
        const char* name;
        uint32_t bufferPage;
        bool realigned;
        uint32_t base;     // the target's base block afterwards
        int32_t height;    // its unscaled height afterwards
        int32_t moveDown;  // rows the draw moved
    };
    const Row rows[] = {
        {"one page row before", 2, true, 64, 96, 0},
        {"one page row after", 6, true, 128, 64, 32},
        {"one page before on the first row", 3, false, 128, 64, 0},
    };
    for (const Row& row : rows) {
        renderer->drawEnv.ResetRegisters();
        GSTextureCache::Target* t = MakeTarget(128, 2, kC32, 128, 64);
        t->validRect = {0, 0, 128, 64};
        t->drawnRect = {0, 0, 128, 64};
        bool realigned = false;
        GSRect before{}, after{};
        InSprite(gs_test::regFrame(row.bufferPage, 2, kC32, 0), Zbuf(400, kZ32, true), {0, 0, 128, 32}, 0x80102030, 0,
                 [&] {
                     GSRendererHW::DrawState d;
                     before = renderer->renderRect;
                     realigned = renderer->RealignTarget(d, *t, row.bufferPage * 32, kC32);
                     after = renderer->renderRect;
                 });
        EXPECT_EQ(realigned, row.realigned) << row.name;
        EXPECT_EQ(t->TEX0.tbp0(), row.base) << row.name;
        EXPECT_EQ(t->unscaledSize.height, row.height) << row.name;
        EXPECT_EQ(after.top - before.top, row.moveDown) << row.name;
        if (row.bufferPage == 2) {
            EXPECT_EQ(t->validRect, (GSRect{0, 32, 128, 96})) << "valid data moved down with the contents";
        }
        cache->DeleteTarget(t);
    }
}

// A one-page draw moved one page row down into a target of width 1 (its base page 0, the buffer's page 1):
// a clear makes the page it fills valid, and the page below too when the live FRAME already points there.
TEST_F(SplitDraws, AOnePageClearMovedIntoATargetMakesItsPagesValid) {
    struct Row {
        const char* name;
        int clearKind;
        uint32_t livePage;
        GSRect valid;
    };
    const Row rows[] = {
        {"a clear", 1, 1, {0, 0, 64, 64}},
        {"a clear with the next page already set", 1, 2, {0, 0, 64, 96}},
        {"a draw that is no clear and has no next page", 0, 2, {}},
    };
    for (const Row& row : rows) {
        renderer->drawEnv.ResetRegisters();
        GSTextureCache::Target* t = MakeTarget(0, 1, kC32, 64, 2048);
        t->validRect = {};
        InSprite(gs_test::regFrame(1, 1, kC32, 0), Zbuf(400, kZ32, true), {0, 0, 64, 32}, 0x80102030, 0, [&] {
            GSRendererHW::DrawState d;
            d.clearKind = row.clearKind;
            renderer->env.ctx[0].FRAME.raw = gs_test::regFrame(row.livePage, 1, kC32, 0);
            EXPECT_TRUE(renderer->RealignTarget(d, *t, 32, kC32)) << row.name;
        });
        EXPECT_EQ(t->validRect, row.valid) << row.name;
        cache->DeleteTarget(t);
    }
}

// A colour target at page 0 and a depth target at page 8 (width 1): a depth buffer at page 9 sits one page
// further into its target than the frame into its own, so the draw's depth goes through the draw scratch
// texture, filled from the depth target unless the test never reads depth where the draw covers the copy.
TEST_F(SplitDraws, ADepthBufferAtAnotherPageOffsetDrawsThroughTheScratchTexture) {
    struct Row {
        const char* name;
        uint32_t ztst;
        GSRect rect;
        bool copied;
    };
    const Row rows[] = {
        {"GEQUAL", 2, {0, 0, 64, 32}, true},
        {"ALWAYS over the whole copy", 1, {0, 0, 64, 96}, false},
        {"ALWAYS over part of it", 1, {0, 0, 64, 32}, true},
    };
    for (const Row& row : rows) {
        renderer->drawEnv.ResetRegisters();
        GSTextureCache::Target* rt = MakeTarget(0, 1, kC32, 64, 128);
        GSTextureCache::Target* ds = MakeTarget(256, 1, kZ32, 64, 128, GSTextureCache::kDepthTarget);
        device->ClearCalls();
        bool temporary = false;
        InSprite(gs_test::regFrame(0, 1, kC32, 0), Zbuf(9, kZ32, false), row.rect, 0x80102030, 0, [&] {
            GSRendererHW::DrawState d;
            renderer->cachedTEST.raw = (renderer->cachedTEST.raw & ~(uint64_t{3} << 17)) | uint64_t{row.ztst} << 17;
            d.rt = rt, d.ds = ds;
            d.knownSize = {64, 128};
            renderer->LineUpDepthWithColour(d);
            EXPECT_EQ(d.zp, 1) << row.name;
            EXPECT_EQ(d.fp, 0) << row.name;
            temporary = renderer->temporaryDepth;
        });
        EXPECT_TRUE(temporary) << row.name;
        GSTexture* scratch = cache->DrawScratchTexture();
        ASSERT_NE(scratch, nullptr) << row.name;
        bool copied = false;
        for (const GSHeadlessCall& c : device->Calls()) copied |= c.source == ds->texture && c.destination == scratch;
        EXPECT_EQ(copied, row.copied) << row.name;
        cache->ReleaseDrawScratchTexture();
        cache->DeleteTarget(rt);
        cache->DeleteTarget(ds);
    }
}

// Depth drawn into the depth target directly since the scratch texture was filled is copied into it again
// before a GEQUAL or GREATER test reads it there, and the record of that area is cleared; a test that does not
// read depth, or an area the draw does not meet, copies nothing.
TEST_F(SplitDraws, DepthDrawnSinceTheScratchCopyIsCopiedAgainForAGreaterTest) {
    struct Row {
        const char* name;
        uint32_t ztst;
        GSRect drawn;
        bool copied;
    };
    const Row rows[] = {
        {"GEQUAL over the drawn area", 2, {0, 0, 32, 16}, true},
        {"GREATER over the drawn area", 3, {0, 0, 32, 16}, true},
        {"ALWAYS", 1, {0, 0, 32, 16}, false},
        {"GEQUAL beside the drawn area", 2, {0, 40, 32, 48}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GSTextureCache::Target* rt = MakeTarget(0, 1, kC32, 64, 128);
        GSTextureCache::Target* ds = MakeTarget(256, 1, kZ32, 64, 128, GSTextureCache::kDepthTarget);
        GSTexture* scratch = device->ObtainDepthStencil(64, 128, false, false);
        cache->SetDrawScratchTexture(scratch);
        cache->SetDrawScratchInfo(256, 1, 0);
        GSTextureCache::DrawScratchDescriptor info = cache->DrawScratchInfo();
        info.words[4] = row.drawn.left, info.words[5] = row.drawn.top;
        info.words[6] = row.drawn.right, info.words[7] = row.drawn.bottom;
        cache->SetDrawScratchInfoFrom(info);
        device->ClearCalls();
        InSprite(gs_test::regFrame(0, 1, kC32, 0), Zbuf(9, kZ32, false), {0, 0, 64, 32}, 0x80102030, 0, [&] {
            GSRendererHW::DrawState d;
            renderer->cachedTEST.raw = (renderer->cachedTEST.raw & ~(uint64_t{3} << 17)) | uint64_t{row.ztst} << 17;
            d.rt = rt, d.ds = ds;
            d.knownSize = {64, 128};
            renderer->LineUpDepthWithColour(d);
        });
        EXPECT_EQ(cache->DrawScratchTexture(), scratch);
        bool copied = false;
        for (const GSHeadlessCall& c : device->Calls()) copied |= c.source == ds->texture && c.destination == scratch;
        EXPECT_EQ(copied, row.copied);
        const GSTextureCache::DrawScratchDescriptor after = cache->DrawScratchInfo();
        EXPECT_EQ(after.words[6] == 0 && after.words[7] == 0, row.copied);
        renderer->temporaryDepth = false;
        cache->ReleaseDrawScratchTexture();
        cache->DeleteTarget(rt);
        cache->DeleteTarget(ds);
    }
}

// Depth a draw wrote into the scratch texture stays there while the next draw keeps drawing with it: the same
// bases after a context switch, or the next draw of a running channel shuffle. A switch to other bases, or a
// shuffle the next draw leaves, copies it back into the depth target at once.
TEST_F(SplitDraws, ScratchDepthStaysWhileTheNextDrawKeepsDrawingWithIt) {
    constexpr uint32_t kTexture = 512;
    struct Row {
        const char* name;
        bool shuffle;
        bool contextSwitch;
        uint32_t nextFbp, nextTbp, nextZbp;
        bool postponed;
    };
    const Row rows[] = {
        {"same context", false, false, 0, 0, 9, true},
        {"switch keeping both bases", false, true, 0, 0, 9, true},
        {"switch to another frame", false, true, 4, 0, 9, false},
        {"switch to another depth buffer", false, true, 0, 0, 10, false},
        {"shuffle the next draw continues", true, false, 1, kTexture + 32, 9, true},
        {"shuffle the next draw leaves", true, false, 5, kTexture + 32, 9, false},
        {"shuffle the next draw reads elsewhere", true, false, 1, kTexture + 96, 9, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GSTextureCache::Target* rt = MakeTarget(0, 1, kC32, 64, 128);
        GSTextureCache::Target* ds = MakeTarget(256, 1, kZ32, 64, 128, GSTextureCache::kDepthTarget);
        GSTexture* scratch = nullptr;
        device->ClearCalls();
        InSprite(gs_test::regFrame(0, 1, kC32, 0), Zbuf(9, kZ32, false), {0, 0, 64, 32}, 0x80102030, 0, [&] {
            GSRendererHW::DrawState d;
            d.rt = rt, d.ds = ds;
            d.knownSize = {64, 128};
            renderer->LineUpDepthWithColour(d);
            ASSERT_TRUE(renderer->temporaryDepth);
            scratch = cache->DrawScratchTexture();
            device->ClearCalls();
            d.fmsk = 0xFFFFFFFF, d.fm = 0, d.zm = 0;
            renderer->channelShuffle = row.shuffle ? 1 : 0;
            renderer->lastChannelShuffleFBMSK = 0;
            renderer->lastChannelShuffleTBP = kTexture;
            renderer->lastChannelShuffleEndBlock = 0x3FFF;
            renderer->lastFlushReason = row.contextSwitch ? GSFlushReason::ContextChange : GSFlushReason::Unknown;
            renderer->primQueueState = kGSPrimQueued;
            renderer->env.PRIM.raw = gs_test::prim::kSprite | gs_test::prim::kTme;
            GSContextRegisters& next = renderer->env.ctx[0];
            next.FRAME.raw = gs_test::regFrame(row.nextFbp, 1, kC32, 0);
            next.ZBUF.raw = Zbuf(row.nextZbp, kZ32, false);
            next.TEX0.raw = uint64_t{row.nextTbp} | uint64_t{1} << 14 | gs_test::tex0(0x13, 6, 6);
            renderer->FinishDraw(d);
            renderer->primQueueState = 0;
        });
        bool copiedBack = false;
        for (const GSHeadlessCall& c : device->Calls()) copiedBack |= c.source == scratch && c.destination == ds->texture;
        EXPECT_EQ(renderer->pendingDepthCopy, row.postponed);
        EXPECT_EQ(copiedBack, !row.postponed);
        renderer->pendingDepthCopy = false;
        renderer->temporaryDepth = false;
        renderer->channelShuffle = 0;
        cache->ReleaseDrawScratchTexture();
        cache->DeleteTarget(rt);
        cache->DeleteTarget(ds);
    }
}

// Depth drawn into the scratch texture whose copy back was postponed goes back into its target before the
// scratch texture is given up for a depth buffer at another offset in the same target.
TEST_F(SplitDraws, PostponedScratchDepthGoesBackBeforeTheScratchTextureIsGivenUp) {
    GSTextureCache::Target* rt = MakeTarget(0, 1, kC32, 64, 128);
    GSTextureCache::Target* ds = MakeTarget(256, 1, kZ32, 64, 128, GSTextureCache::kDepthTarget);
    GSTexture* first = nullptr;
    for (const uint32_t zbp : {9u, 10u}) {
        device->ClearCalls();
        InSprite(gs_test::regFrame(0, 1, kC32, 0), Zbuf(zbp, kZ32, false), {0, 0, 64, 32}, 0x80102030, 0, [&] {
            GSRendererHW::DrawState d;
            d.rt = rt, d.ds = ds;
            d.knownSize = {64, 128};
            renderer->LineUpDepthWithColour(d);
        });
        if (zbp == 9) {
            first = cache->DrawScratchTexture();
            ASSERT_NE(first, nullptr);
            renderer->pendingDepthCopy = true;  // a draw wrote depth into it and kept the context
        }
    }
    bool copiedBack = false;
    for (const GSHeadlessCall& c : device->Calls()) copiedBack |= c.source == first && c.destination == ds->texture;
    EXPECT_TRUE(copiedBack);
    EXPECT_FALSE(renderer->pendingDepthCopy);
    EXPECT_NE(cache->DrawScratchTexture(), nullptr);
    EXPECT_EQ(cache->DrawScratchInfo().words[1], 2u);
    renderer->temporaryDepth = false;
    cache->ReleaseDrawScratchTexture();
    cache->DeleteTarget(rt);
    cache->DeleteTarget(ds);
}

// A 16-bit shuffle split into one-page draws: each draw the queued one continues (texture and frame one page
// further) is counted and sends nothing; the draw after the chain is drawn over all the pages counted, from
// the chain's first texture and frame. A queued draw elsewhere does not continue it.
TEST_F(SplitDraws, ASplitShuffleIsCountedPageByPageAndDrawnAsOne) {
    constexpr uint32_t kC16 = 0x02;
    const auto draw = [&](uint32_t page, uint32_t nextPage, const std::function<void()>& query) {
        GSDrawEnvironment& env = renderer->drawEnv;
        env.ResetRegisters();
        renderer->env.ResetRegisters();
        GSContextRegisters& ctx = DrawContext();
        env.PRIM.raw = gs_test::prim::kSprite | gs_test::prim::kTme | gs_test::prim::kFst;
        ctx.FRAME.raw = gs_test::regFrame(page, 1, kC16, 0);
        ctx.ZBUF.raw = Zbuf(400, kZ32, true);
        ctx.TEST.raw = DepthTest(1);
        ctx.TEX0.raw = uint64_t{page * 32} | uint64_t{1} << 14 | gs_test::tex0(kC16, 6, 6);
        renderer->env.ctx[0] = ctx;
        renderer->env.ctx[0].FRAME.raw = gs_test::regFrame(nextPage, 1, kC16, 0);
        renderer->env.ctx[0].TEX0.raw = uint64_t{nextPage * 32} | uint64_t{1} << 14 | gs_test::tex0(kC16, 6, 6);
        renderer->currentVertex.UV.U = 0;
        DrawList({Vertex(0, 0).uv(0, 0).rgba(128, 128, 128, 128),
                  Vertex(64 * 16, 64 * 16).uv(64 * 16, 64 * 16).rgba(128, 128, 128, 128)},
                 {0, 1}, [&] {
                     GSRendererHW::DrawState d;
                     renderer->AdmitDraw(d);
                     renderer->shufflePattern = {2, 0x3, false};
                     query();
                     renderer->shufflePattern = {};
                 });
    };
    bool continued = true;
    draw(10, 13, [&] { continued = renderer->ContinueSplitShuffle(renderer->cachedTEX0, {0, 0, 64, 64}); });
    EXPECT_FALSE(continued);
    EXPECT_EQ(renderer->splitShufflePages, 0u);
    draw(10, 11, [&] { continued = renderer->ContinueSplitShuffle(renderer->cachedTEX0, {0, 0, 64, 64}); });
    EXPECT_TRUE(continued);
    EXPECT_EQ(renderer->splitShufflePages, 1u);
    EXPECT_EQ(renderer->splitShuffleStartFBP, 10u);
    GSRect rect;
    uint32_t tbp = 0, fbp = 0;
    draw(11, 20, [&] {
        renderer->FinishSplitShuffle();
        rect = renderer->renderRect;
        tbp = renderer->cachedTEX0.tbp0();
        fbp = renderer->cachedFRAME.fbp();
    });
    EXPECT_EQ(rect, (GSRect{0, 0, 64, 128}));
    EXPECT_EQ(tbp, 320u);
    EXPECT_EQ(fbp, 10u);
    EXPECT_EQ(renderer->splitShufflePages, 0u);
}

// A single sprite reading a source of its own past line 1024 gets the source in a texture as tall as it reads,
// the rows it reads copied over, and the draw is left to that copy (false); a sprite that reads above line 1024,
// or with the switch set, draws as it is.
TEST_F(SplitDraws, ASpriteReadingPastLine1024GetsATallerSource) {
    struct Row {
        const char* name;
        int32_t bottom;
        bool disabled;
        bool draws;
    };
    const Row rows[] = {
        {"past line 1024", 1100, false, false},
        {"down to line 1024", 1024, false, true},
        {"switched off", 1100, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GSTextureCache::Target* rt = MakeTarget(0, 1, kC32, 64, 1024);
        GSTextureCache::Source source(GIFRegTEX0{uint64_t{0} | uint64_t{1} << 14 | gs_test::tex0(kC32, 6, 10)},
                                      GIFRegTEXA{0});
        GSTexture* old = device->ObtainSampledTexture(64, 1024, 1, gs_texture_format::kColor, false);
        source.texture = old;
        source.sharedTexture = 1;  // the test keeps the old texture
        source.unscaledSize = {64, 1024};
        source.scale = 1.0f;
        renderer->tallSourceDisabled = row.disabled;
        device->ClearCalls();
        bool draws = true;
        InSprite(
            gs_test::regFrame(0, 1, kC32, 0), Zbuf(400, kZ32, true), {0, 0, 64, 64}, 0x80808080, 0,
            [&] {
                renderer->processTexture = true;
                draws = renderer->ExpandTallSource(rt, &source, {0, row.bottom - 64, 64, row.bottom});
            },
            [&](GSContextRegisters& ctx) { ctx.TEX0 = source.TEX0; });
        renderer->tallSourceDisabled = false;
        EXPECT_EQ(draws, row.draws);
        if (!row.draws) {
            EXPECT_NE(source.texture, old);
            EXPECT_EQ(source.unscaledSize.width, 64);
            EXPECT_EQ(source.unscaledSize.height, 1100);
            bool copied = false;
            for (const GSHeadlessCall& c : device->Calls())
                copied |=
                    c.source == old && std::string(c.name) == "CopyTextureRect" && c.rect == GSRect{0, 1036, 64, 1100};
            EXPECT_TRUE(copied);
            if (source.texture != old) RecycleToActiveDevice(source.texture);
        } else {
            EXPECT_EQ(source.texture, old);
        }
        RecycleToActiveDevice(old);
        source.texture = nullptr;
        cache->DropAll(true, true, true);
    }
}

// The output rows that copy a sprite on the CPU: row 1 takes a 16 x 16 or 64 x 64 sprite, row 5 (after its
// point lists) a textured one only; a sprite they take is in local memory and the draw ends there.
TEST_F(SplitDraws, TheSpriteCopyOutputRowsDrawSmallSpritesIntoLocalMemory) {
    struct Row {
        const char* name;
        int16_t hook;
        GSRect rect;
        bool drawnInMemory;
    };
    const Row rows[] = {
        {"row 1, a 16 x 16 sprite", 1, {0, 0, 16, 16}, true},
        {"row 1, a 32 x 32 sprite", 1, {0, 0, 32, 32}, false},
        {"row 5, an untextured sprite", 5, {0, 0, 16, 16}, false},
    };
    const GSPixelFormatInfo& f = GSPixelFormatTable[kC32];
    for (const Row& row : rows) {
        std::memset(renderer->localMemory.vm, 0, 64 * 32 * 4);
        ActiveGSOptions.OutputImageHookIndex = row.hook;
        renderer->SelectDrawHacks();
        bool goesOn = true;
        InSprite(gs_test::regFrame(0, 1, kC32, 0), Zbuf(400, kZ32, true), row.rect, 0x80C08040, 0,
                 [&] { goesOn = renderer->outputImageHook(*renderer, nullptr, nullptr, nullptr); });
        EXPECT_EQ(goesOn, !row.drawnInMemory) << row.name;
        EXPECT_EQ(f.readPixel(renderer->localMemory, 5, 5, 0, 1) == 0x80C08040u, row.drawnInMemory) << row.name;
    }

    // Row 5 with a 64 x 32 texture at block 0x1000 sampled texel for pixel: the frame's page holds its texels.
    std::memset(renderer->localMemory.vm, 0, 64 * 32 * 4);
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 64; ++x) f.writePixel(renderer->localMemory, x, y, 0x80000000u | (y << 8 | x), 0x1000, 1);
    GSDrawEnvironment& env = renderer->drawEnv;
    env.ResetRegisters();
    renderer->env.ResetRegisters();
    GSContextRegisters& ctx = DrawContext();
    env.PRIM.raw = gs_test::prim::kSprite | gs_test::prim::kTme | gs_test::prim::kFst;
    ctx.FRAME.raw = gs_test::regFrame(0, 1, kC32, 0);
    ctx.ZBUF.raw = Zbuf(400, kZ32, true);
    ctx.TEST.raw = DepthTest(1);
    ctx.TEX0.raw = 0x1000 | uint64_t{1} << 14 | uint64_t{6} << 26 | uint64_t{5} << 30 | uint64_t{1} << 35;
    renderer->env.ctx[0] = ctx;
    bool goesOn = true;
    DrawList({Vertex(0, 0).uv(0, 0).rgba(128, 128, 128, 128), Vertex(64 * 16, 32 * 16).uv(64 * 16, 32 * 16).rgba(128, 128, 128, 128)},
             {0, 1}, [&] { goesOn = renderer->outputImageHook(*renderer, nullptr, nullptr, nullptr); });
    EXPECT_FALSE(goesOn);
    EXPECT_EQ(f.readPixel(renderer->localMemory, 5, 7, 0, 1), 0x80000705u);
    EXPECT_EQ(f.readPixel(renderer->localMemory, 63, 31, 0, 1), 0x80001F3Fu);
    ActiveGSOptions.OutputImageHookIndex = -1;
}

}  // namespace
