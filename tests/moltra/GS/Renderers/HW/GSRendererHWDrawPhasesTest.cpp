// The draw's first phases run by hand inside a draw of the probe renderer: what admission makes of the alpha
// test and what the source phase makes of the mip levels and the sampled region.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSRendererHWTestSupport.h"

namespace {

using namespace testing_support;
using gs_test::Vertex;

constexpr uint32_t kC32 = 0x00, kC16 = 0x02, kP8 = 0x13, kZ32 = 0x30;

class DrawPhases : public RendererTest {
protected:
    // A batch of context 1 (PRIM prim) into a 32-bit frame at block 0, width 640, masked depth; setup changes
    // the registers; the phases run in the draw and check sees the draw state after them.
    void Run(uint64_t prim, const std::vector<GSVertexGuest>& vertices, const std::vector<uint16_t>& indices,
             const std::function<void(GSContextRegisters&)>& setup, bool withSource,
             const std::function<void(GSRendererHW::DrawState&, GSRendererHW::DrawExit)>& check) {
        GSDrawEnvironment& env = renderer->drawEnv;
        env.ResetRegisters();
        renderer->env.ResetRegisters();
        GSContextRegisters& ctx = DrawContext();
        env.PRIM.raw = prim;
        ctx.FRAME.raw = gs_test::regFrame(0, 10, kC32, 0);
        ctx.ZBUF.raw = Zbuf(400, kZ32, true);
        ctx.TEST.raw = DepthTest(1);
        if (setup) setup(ctx);
        renderer->env.ctx[0] = ctx;
        renderer->env.PRIM = env.PRIM;
        DrawList(vertices, indices, [&] {
            GSRendererHW::DrawState d;
            GSRendererHW::DrawExit e = renderer->AdmitDraw(d);
            if (e == GSRendererHW::DrawExit::Continue && withSource) e = renderer->ResolveSource(d);
            check(d, e);
        });
    }
};

// A coverage-antialiased line on a device without coverage alpha: the test moves to alpha 128, the coverage,
// and with ATST GREATER passes for AREF 100 (ATE cleared); for AREF 200 no pixel passes, so with AFAIL KEEP
// the test is folded into the write masks and the draw, writing nothing, ends.
TEST_F(DrawPhases, TheCoverageFallbackLineKeepsOrDropsItsAlphaTest) {
    device->features = 0;
    struct Row {
        uint32_t aref;
        uint32_t ate, atst;
        GSRendererHW::DrawExit exit;
    };
    for (const Row& row : {Row{100, 0, 6, GSRendererHW::DrawExit::Continue}, Row{200, 0, 6, GSRendererHW::DrawExit::End}}) {
        Run(gs_test::prim::kLine | gs_test::prim::kAa1 | gs_test::prim::kIip,
            {Vertex(0, 0).rgba(10, 20, 30, 0x10), Vertex(64 * 16, 16 * 16).rgba(10, 20, 30, 0xF0)}, {0, 1},
            [&](GSContextRegisters& ctx) {
                // ATE, ATST GREATER, AREF, AFAIL KEEP: over the vertices' alphas 16 to 240 the test depends
                // on the pixel, so the alpha range alone does not decide it.
                ctx.TEST.raw = DepthTest(1) | 1 | uint64_t{6} << 1 | uint64_t{row.aref} << 4;
            },
            false, [&](GSRendererHW::DrawState&, GSRendererHW::DrawExit e) {
                EXPECT_EQ(e, row.exit) << row.aref;
                EXPECT_EQ(renderer->cachedTEST.ate(), row.ate) << row.aref;
                if (row.ate) {
                    EXPECT_EQ(renderer->cachedTEST.atst(), row.atst) << row.aref;
                }
            });
    }
}

TEST_F(DrawPhases, MaximumMipLevelSevenCountsAsSix) {
    // Integer UV with LCM 1: the level is K, here 7, capped by MXL 7 read as 6.
    Run(gs_test::prim::kSprite | gs_test::prim::kTme | gs_test::prim::kFst,
        {Vertex(0, 0).uv(0, 0).rgba(128, 128, 128, 128), Vertex(32 * 16, 32 * 16).uv(32 * 16, 32 * 16).rgba(128, 128, 128, 128)},
        {0, 1},
        [](GSContextRegisters& ctx) {
            ctx.TEX0.raw = uint64_t{0x2000} | uint64_t{4} << 14 | gs_test::tex0(kC32, 8, 8, 1, 0);
            ctx.TEX1.raw = gs_test::tex1(1, 7, 0, 5, 0, 7 * 16);
            ctx.MIPTBP1.raw = 0;
            ctx.MIPTBP2.raw = 0;
        },
        true, [&](GSRendererHW::DrawState&, GSRendererHW::DrawExit) {
            EXPECT_EQ(renderer->lodMin, 6);
            EXPECT_EQ(renderer->lodMax, 6);
        });
}

TEST_F(DrawPhases, TheRegionEstimateClampsALargeTextureToWhatIsSampled) {
    ActiveGSOptions.UserHacks_EstimateTextureRegion = 1;
    Run(gs_test::prim::kSprite | gs_test::prim::kTme | gs_test::prim::kFst,
        {Vertex(0, 0).uv(0, 0).rgba(128, 128, 128, 128), Vertex(300 * 16, 300 * 16).uv(300 * 16, 300 * 16).rgba(128, 128, 128, 128)},
        {0, 1},
        [](GSContextRegisters& ctx) {
            ctx.TEX0.raw = uint64_t{0x2000} | uint64_t{16} << 14 | gs_test::tex0(kC32, 10, 10, 1, 0);
            ctx.CLAMP.raw = 1 | 1 << 2;  // CLAMP in both axes
        },
        true, [&](GSRendererHW::DrawState& d, GSRendererHW::DrawExit) {
            EXPECT_EQ(d.sourceCLAMP.wms(), 2u);
            EXPECT_EQ(d.sourceCLAMP.wmt(), 2u);
            EXPECT_EQ(d.sourceCLAMP.minu(), 0u);
            EXPECT_EQ(d.sourceCLAMP.maxu(), 300u);
            EXPECT_EQ(d.sourceCLAMP.maxv(), 300u);
        });
}

// Preparation of a draw testing destination alpha through the stencil (DATE with DATM): the colour and depth
// targets are brought to one size, the larger of the two in each axis (not the size the draw asks for), and
// their valid areas stay.
TEST_F(DrawPhases, DestinationAlphaThroughTheStencilBringsBothTargetsToOneSize) {
    GSTextureCache::Target* rt = MakeTarget(0, 10, kC32, 640, 64);
    GSTextureCache::Target* ds = MakeTarget(400 * 32, 10, kZ32, 320, 448, GSTextureCache::kDepthTarget);
    rt->validRect = {0, 0, 640, 64};
    Run(gs_test::prim::kSprite, {Vertex(0, 0).rgba(1, 2, 3, 128), Vertex(64 * 16, 32 * 16).rgba(4, 5, 6, 128)}, {0, 1},
        [](GSContextRegisters& ctx) { ctx.TEST.raw = DepthTest(1) | uint64_t{1} << 14 | uint64_t{1} << 15; }, false,
        [&](GSRendererHW::DrawState& d, GSRendererHW::DrawExit e) {
            ASSERT_EQ(e, GSRendererHW::DrawExit::Continue);
            d.rt = rt, d.ds = ds;
            d.knownSize = {1024, 1024};  // plays no part here
            d.colourLookupTEX0 = rt->TEX0;
            d.depthLookupTEX0 = ds->TEX0;
            renderer->PrepareTargets(d);
        });
    for (const GSTextureCache::Target* t : {rt, ds}) {
        EXPECT_EQ(t->unscaledSize.width, 640);
        EXPECT_EQ(t->unscaledSize.height, 448);
    }
    EXPECT_EQ(rt->validRect, (GSRect{0, 0, 640, 64}));
    // What the draw writes is drawn, so that the write-back takes it to local memory.
    EXPECT_TRUE(GSRectCovers(rt->drawnRect, GSRect{0, 0, 64, 32}));
}

// The scratch depth texture stands in for the depth target: when the targets grow past it, a larger one takes
// its contents and its place, so that the draw's depth matches its colour; when the pool refuses, the old one
// stays and the message is logged.
TEST_F(DrawPhases, TheScratchDepthTextureGrowsWithTheTargets) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "obtained");
        testing_support::LogCapture log;
        GSTextureCache::Target* rt = MakeTarget(0, 1, kC32, 64, 64);
        GSTextureCache::Target* ds = MakeTarget(400 * 32, 1, kZ32, 64, 64, GSTextureCache::kDepthTarget);
        GSTexture* old = nullptr;
        Run(gs_test::prim::kSprite, {Vertex(0, 0).rgba(1, 2, 3, 128), Vertex(64 * 16, 32 * 16).rgba(4, 5, 6, 128)},
            {0, 1}, [](GSContextRegisters& ctx) { ctx.TEST.raw = DepthTest(1); }, false,
            [&](GSRendererHW::DrawState& d, GSRendererHW::DrawExit e) {
                ASSERT_EQ(e, GSRendererHW::DrawExit::Continue);
                d.rt = rt, d.ds = ds;
                d.knownSize = {64, 256};
                d.colourLookupTEX0 = rt->TEX0;
                d.depthLookupTEX0 = ds->TEX0;
                old = device->ObtainDepthStencil(64, 64, false, false);
                cache->SetDrawScratchTexture(old);
                renderer->temporaryDepth = true;
                device->ClearCalls();
                if (refused) device->FailNextAllocations(2);  // the pool retries once after purging
                renderer->PrepareTargets(d);
            });
        GSTexture* scratch = cache->DrawScratchTexture();
        ASSERT_NE(scratch, nullptr);
        EXPECT_EQ(rt->unscaledSize.height, 256);
        if (refused) {
            EXPECT_EQ(scratch, old);
            EXPECT_TRUE(log.Contains("HW: Temporary depth buffer creation failed."));
        } else {
            EXPECT_NE(scratch, old);
            EXPECT_EQ(scratch->width, 64);
            EXPECT_EQ(scratch->height, 256);
            bool copied = false;
            for (const GSHeadlessCall& c : device->Calls()) copied |= c.source == old && c.destination == scratch;
            EXPECT_TRUE(copied);
        }
        renderer->temporaryDepth = false;
        cache->ReleaseDrawScratchTexture();
        cache->DeleteTarget(rt);
        cache->DeleteTarget(ds);
    }
}

// A 16-bit shuffle over 640 x 448 pixels of a 16-bit frame covers the 224 rows of a 32-bit target of the same
// width: the target's valid area grows by those rows only (rows below it would be written back from a texture
// that never held them).
TEST_F(DrawPhases, AShuffleBooksItsRectangleIn32BitPixels) {
    GSTextureCache::Target *rt = nullptr, *from = nullptr;
    GSTextureCache::Source source(GIFRegTEX0{0}, GIFRegTEXA{0});
    Run(gs_test::prim::kSprite, {Vertex(0, 0).rgba(1, 2, 3, 128), Vertex(640 * 16, 448 * 16).rgba(4, 5, 6, 128)}, {0, 1},
        [](GSContextRegisters& ctx) { ctx.FRAME.raw = gs_test::regFrame(0, 10, 2, 0); }, false,
        [&](GSRendererHW::DrawState& d, GSRendererHW::DrawExit e) {
            ASSERT_EQ(e, GSRendererHW::DrawExit::Continue);
            rt = MakeTarget(0, 10, kC32, 640, 448);
            from = MakeTarget(140 * 32, 10, kC32, 640, 448);
            rt->validRect = rt->drawnRect = {0, 0, 640, 112};
            from->validRect = {0, 0, 640, 448};
            source.fromTargetPtr = from;
            source.validRectFromTarget = from->validRect;
            d.rt = rt;
            d.source = &source;
            d.knownSize = {640, 448};
            d.colourLookupTEX0 = rt->TEX0;
            renderer->shufflePattern = {2, 0x3, false};
            renderer->PrepareTargets(d);
            renderer->shufflePattern = {};
        });
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->validRect, (GSRect{0, 0, 640, 224}));
    EXPECT_EQ(rt->unscaledSize.height, 448);
    cache->DeleteTarget(rt);
    cache->DeleteTarget(from);
}

// A clear of the top page row of a target of width 1 valid over two page rows: the row below it is given up;
// over three rows it stays.
TEST_F(DrawPhases, AFullPageClearGivesUpTheValidRowBelowIt) {
    struct Row {
        int32_t validHeight;
        GSRect valid;
    };
    const Row rows[] = {{64, {0, 0, 64, 32}}, {96, {0, 0, 64, 96}}};
    for (const Row& row : rows) {
        GSTextureCache::Target* rt = MakeTarget(0, 1, kC32, 64, 128);
        rt->validRect = rt->drawnRect = {0, 0, 64, row.validHeight};
        Run(gs_test::prim::kSprite, {Vertex(0, 0).rgba(1, 2, 3, 0), Vertex(64 * 16, 32 * 16).rgba(1, 2, 3, 0)}, {0, 1},
            [](GSContextRegisters& ctx) { ctx.FRAME.raw = gs_test::regFrame(0, 1, kC32, 0); }, false,
            [&](GSRendererHW::DrawState& d, GSRendererHW::DrawExit) {
                d.rt = rt;
                d.clearKind = 1;
                d.preserveRgb = d.preserveAlpha = false;
                d.knownSize = {64, 128};
                d.colourLookupTEX0 = rt->TEX0;
                renderer->PrepareTargets(d);
            });
        EXPECT_EQ(rt->validRect, row.valid) << row.validHeight;
        cache->DeleteTarget(rt);
    }
}

// A target grown downwards over an older target of its list that it now contains takes that target's
// contents into the grown rows and keeps its colour; the older one is given to the draw to drop.
TEST_F(DrawPhases, AGrownTargetTakesTheContentsOfATargetItNowContains) {
    GSTextureCache::Target* rt = MakeTarget(0, 4, kC32, 256, 32);
    GSTextureCache::Target* below = MakeTarget(128, 4, kC32, 256, 32);
    GSTextureCache::Target* containing = nullptr;
    bool preserves = false;
    device->ClearCalls();
    Run(
        gs_test::prim::kSprite, {Vertex(0, 0).rgba(1, 2, 3, 128), Vertex(64 * 16, 64 * 16).rgba(4, 5, 6, 128)}, {0, 1},
        [](GSContextRegisters& ctx) { ctx.FRAME.raw = gs_test::regFrame(0, 4, kC32, 0); }, false,
        [&](GSRendererHW::DrawState& d, GSRendererHW::DrawExit e) {
            ASSERT_EQ(e, GSRendererHW::DrawExit::Continue);
            d.rt = rt;
            d.knownSize = {256, 64};
            d.colourLookupTEX0 = rt->TEX0;
            d.preserveRgb = false;
            renderer->PrepareTargets(d);
            containing = d.containingColour;
            preserves = d.preserveRgb;
        });
    EXPECT_EQ(rt->unscaledSize.height, 64);
    EXPECT_EQ(containing, below);
    EXPECT_TRUE(preserves);
    bool copied = false;
    for (const GSHeadlessCall& c : device->Calls())
        copied |= c.source == below->texture && c.destination == rt->texture && c.rect == GSRect{0, 0, 256, 32};
    EXPECT_TRUE(copied);
    cache->DeleteTarget(rt);
    cache->DeleteTarget(below);
}

// A draw that reads its own 32-bit render target as 16-bit texels reads it stretched to twice its height in a
// texture of its own, the target keeping its texture; read as 8-bit texels the target itself is stretched.
TEST_F(DrawPhases, ATargetReadInAnotherPixelSizeIsStretchedToThatSize) {
    for (const uint32_t psm : {kC16, kP8}) {
        SCOPED_TRACE(psm);
        GSTextureCache::Target* rt = MakeTarget(0, 1, kC32, 64, 32);
        GSTexture* original = rt->texture;
        GSTextureCache::Source source(GIFRegTEX0{uint64_t{1} << 14 | gs_test::tex0(psm, 6, 6)}, GIFRegTEXA{0});
        source.fromTarget = source.targetDirect = source.sharedTexture = 1;
        source.fromTargetPtr = rt;
        source.fromTargetTEX0 = rt->TEX0.raw;
        source.texture = rt->texture;
        source.unscaledSize = rt->unscaledSize;
        source.scale = 1.0f;
        Run(
            gs_test::prim::kSprite | gs_test::prim::kTme | gs_test::prim::kFst,
            {Vertex(0, 0).uv(0, 0).rgba(1, 2, 3, 128),
             Vertex(32 * 16, 32 * 16).uv(32 * 16, 32 * 16).rgba(4, 5, 6, 128)},
            {0, 1},
            [&](GSContextRegisters& ctx) {
                ctx.FRAME.raw = gs_test::regFrame(0, 1, kC32, 0);
                ctx.TEX0 = source.TEX0;
            },
            false,
            [&](GSRendererHW::DrawState& d, GSRendererHW::DrawExit e) {
                ASSERT_EQ(e, GSRendererHW::DrawExit::Continue);
                d.rt = rt;
                d.source = &source;
                d.knownSize = {64, 32};
                d.colourLookupTEX0 = rt->TEX0;
                renderer->PrepareTargets(d);
            });
        if (psm == kC16) {
            EXPECT_EQ(rt->texture, original);
            EXPECT_EQ(rt->unscaledSize.height, 32);
            EXPECT_NE(source.texture, original);
            EXPECT_EQ(source.unscaledSize.height, 64);
            EXPECT_EQ(source.TEX0.psm(), kC16);
            EXPECT_FALSE(source.targetDirect || source.sharedTexture);
            if (source.texture != rt->texture) ActiveGSDevice->ReturnTextureToPool(source.texture);
        } else {
            EXPECT_NE(rt->texture, original);
            EXPECT_EQ(rt->unscaledSize.height, 64);
            EXPECT_EQ(source.texture, rt->texture);
            EXPECT_TRUE(source.targetDirect && source.sharedTexture);
        }
        source.texture = nullptr;
        cache->DeleteTarget(rt);
    }
}

// A split channel shuffle: a draw configured while the chain accumulates sends nothing and remembers its
// target; a draw that continues the chain ends at admission; the first draw that does not continue it draws
// the chain once, over the area its draws covered.
TEST_F(DrawPhases, ASplitChannelShuffleIsDrawnOnceWhenItsChainBreaks) {
    GSTextureCache::Target* rt = MakeTarget(0, 10, kC32, 640, 64);
    rt->validRect = {0, 0, 64, 32};
    const auto executes = [&] {
        int n = 0;
        for (const GSHeadlessCall& c : device->Calls()) n += std::string(c.name) == "ExecuteHWDraw";
        return n;
    };
    const std::vector<GSVertexGuest> flat = {Vertex(0, 0).rgba(1, 2, 3, 128),
                                             Vertex(64 * 16, 32 * 16).rgba(4, 5, 6, 128)};
    device->ClearCalls();
    Run(gs_test::prim::kSprite, flat, {0, 1}, nullptr, false,
        [&](GSRendererHW::DrawState& d, GSRendererHW::DrawExit e) {
            ASSERT_EQ(e, GSRendererHW::DrawExit::Continue);
            renderer->channelShuffleWidth = 10;
            d.rt = rt;
            renderer->ConfigureAndSubmit(d);
        });
    EXPECT_EQ(executes(), 0);
    EXPECT_EQ(renderer->lastRenderTarget, rt);

    renderer->channelShuffle = 1;
    renderer->lastChannelShuffleFBP = 0;
    renderer->lastChannelShuffleTBP = 0x2000;
    renderer->lastChannelShuffleEndBlock = 0x3FFF;
    renderer->lastChannelShuffleFBMSK = 0;
    // The next page of the chain: frame page 1, texture one page on, a region-clamped 64 x 32 sprite of 8-bit
    // texels.
    Run(
        gs_test::prim::kSprite | gs_test::prim::kTme | gs_test::prim::kFst,
        {Vertex(0, 0).uv(0, 0).rgba(128, 128, 128, 128),
         Vertex(64 * 16, 32 * 16).uv(64 * 16, 32 * 16).rgba(128, 128, 128, 128)},
        {0, 1},
        [](GSContextRegisters& ctx) {
            ctx.FRAME.raw = gs_test::regFrame(1, 10, kC32, 0);
            ctx.TEX0.raw = uint64_t{0x2020} | uint64_t{10} << 14 | gs_test::tex0(kP8, 10, 10);
            ctx.CLAMP.raw = 2 | 2 << 2 | uint64_t{63} << 14 | uint64_t{31} << 34;
        },
        false, [&](GSRendererHW::DrawState&, GSRendererHW::DrawExit e) { EXPECT_EQ(e, GSRendererHW::DrawExit::End); });
    EXPECT_EQ(executes(), 0);
    EXPECT_EQ(renderer->skippedShuffleDraws, 1u);

    Run(gs_test::prim::kSprite, flat, {0, 1}, nullptr, false,
        [&](GSRendererHW::DrawState&, GSRendererHW::DrawExit e) { EXPECT_EQ(e, GSRendererHW::DrawExit::Continue); });
    EXPECT_EQ(executes(), 1);
    EXPECT_FALSE(renderer->channelShuffle);
    // Two draws of the chain, one page each along the first page row.
    EXPECT_EQ(rt->validRect, (GSRect{0, 0, 128, 32}));
    cache->DeleteTarget(rt);
}

// An alpha test that never passes and keeps everything on failure writes nothing in either pass: the
// configuration ends with alpha_test_mode 7 and sends nothing.
TEST_F(DrawPhases, AnAlphaTestThatNeverPassesAndKeepsEverythingSendsNothing) {
    GSTextureCache::Target* rt = MakeTarget(0, 10, kC32, 640, 64);
    device->ClearCalls();
    uint32_t mode = 0;
    Run(gs_test::prim::kSprite, {Vertex(0, 0).rgba(1, 2, 3, 128), Vertex(64 * 16, 32 * 16).rgba(4, 5, 6, 128)}, {0, 1},
        nullptr, false, [&](GSRendererHW::DrawState& d, GSRendererHW::DrawExit e) {
            ASSERT_EQ(e, GSRendererHW::DrawExit::Continue);
            d.rt = rt;
            // ATE with ATST NEVER and AFAIL KEEP, after admission would have folded it into the masks.
            renderer->cachedTEST.raw = (renderer->cachedTEST.raw & ~uint64_t{0x300F}) | 1;
            renderer->ConfigureAndSubmit(d);
            mode = renderer->drawPacket.alpha_test_mode;
        });
    EXPECT_EQ(mode, 7u);
    for (const GSHeadlessCall& c : device->Calls()) EXPECT_STRNE(c.name, "ExecuteHWDraw");
    cache->DeleteTarget(rt);
}

}  // namespace
