// The draw's target phase run by hand inside a draw of the probe renderer, with the source phase's results
// set into the draw state: where shuffles look their targets up, and what becomes of a source that the new
// or the render target holds.

#include <gtest/gtest.h>

#include <functional>

#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "tests/moltra/GS/Renderers/HW/GSRendererHWTestSupport.h"

namespace {

using namespace testing_support;
using gs_test::Vertex;

constexpr uint32_t kC32 = 0x00, kC24 = 0x01, kC16 = 0x02, kP8 = 0x13, kZ32 = 0x30;

GIFRegTEX0 Tex0(uint32_t bp, uint32_t bw, uint32_t psm) {
    return GIFRegTEX0{uint64_t{bp} | uint64_t{bw} << 14 | gs_test::tex0(psm, 10, 10)};
}

// Marks a source as read from a target, as the cache's lookup leaves one made from it.
void SetFromTarget(GSTextureCache::Source& source, GSTextureCache::Target* from) {
    source.fromTarget = 1;
    source.fromTargetPtr = from;
    source.fromTargetTEX0 = from->TEX0.raw;
}

class DrawTargets : public RendererTest {
protected:
    // One sprite of context 1 over (0, 0, w, h) into frame (fbp pages, fbw, psm) with masked depth, textured
    // by tex0 with clamp; next sets the live context the draw is followed by. inside runs after admission.
    void Run(uint32_t fbp, uint32_t fbw, uint32_t psm, GIFRegTEX0 tex0, uint64_t clamp, int32_t w, int32_t h,
             const std::function<void(GSContextRegisters&)>& next,
             const std::function<void(GSRendererHW::DrawState&)>& inside) {
        GSDrawEnvironment& env = renderer->drawEnv;
        env.ResetRegisters();
        renderer->env.ResetRegisters();
        GSContextRegisters& ctx = DrawContext();
        env.PRIM.raw = gs_test::prim::kSprite | gs_test::prim::kTme | gs_test::prim::kFst;
        ctx.FRAME.raw = gs_test::regFrame(fbp, fbw, psm, 0);
        ctx.ZBUF.raw = Zbuf(400, kZ32, true);
        ctx.TEST.raw = DepthTest(1);
        ctx.TEX0 = tex0;
        ctx.CLAMP.raw = clamp;
        renderer->env.ctx[0] = ctx;
        renderer->env.PRIM = env.PRIM;
        if (next) next(renderer->env.ctx[0]);
        DrawList({Vertex(0, 0).uv(0, 0).rgba(128, 128, 128, 128),
                  Vertex(w * 16, h * 16).uv(w * 16, h * 16).rgba(128, 128, 128, 128)},
                 {0, 1}, [&] {
                     GSRendererHW::DrawState d;
                     ASSERT_EQ(renderer->AdmitDraw(d), GSRendererHW::DrawExit::Continue);
                     renderer->processTexture = true;
                     inside(d);
                 });
    }
};

// A 16-bit shuffle over a 32-bit target half as wide as the frame: the lookup takes the source target's width
// and the 32-bit format (or the format the next draw writes at the base), and a shuffle that starts right
// after the blocks of the last channel shuffle looks up that shuffle's target.
TEST_F(DrawTargets, AShuffleLooksUpTheTargetItsSourceCameFrom) {
    struct Row {
        const char* name;
        uint32_t fbp;
        uint32_t nextPsm;  // the live FRAME's format at the base
        bool afterChannelShuffle;
        uint32_t bp, bw, psm;  // the lookup
    };
    const Row rows[] = {
        {"32-bit", 128, kC16, false, 4096, 5, kC32},
        {"next draw's format", 128, kC24, false, 4096, 5, kC24},
        {"after a channel shuffle", 138, kC16, true, 4096, 5, kC32},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GSTextureCache::Target* from = MakeTarget(4096, 5, kC32, 320, 224);
        GSTextureCache::Source source(Tex0(row.fbp * 32, 10, kC16), GIFRegTEXA{0});
        SetFromTarget(source, from);
        source.is32BitFormat = 1;
        source.validRectFromTarget = from->validRect;
        Run(
            row.fbp, 10, kC16, source.TEX0, 0, 640, 224,
            [&](GSContextRegisters& next) { next.FRAME.raw = gs_test::regFrame(128, 10, row.nextPsm, 0); },
            [&](GSRendererHW::DrawState& d) {
                d.source = &source;
                d.possibleShuffle = true;
                if (row.afterChannelShuffle) {
                    renderer->lastChannelShuffleFBP = 4096;
                    renderer->lastChannelShuffleEndBlock = row.fbp * 32 - 1;
                }
                renderer->ResolveTargets(d);
                EXPECT_EQ(d.colourLookupTEX0.tbp0(), row.bp);
                EXPECT_EQ(d.colourLookupTEX0.tbw(), row.bw);
                EXPECT_EQ(d.colourLookupTEX0.psm(), row.psm);
            });
        cache->DropAll(true, true, true);
    }
}

// A source read from local memory that lies in the colour target the draw makes becomes a view of it at its
// place there, and the draw's rectangle is left for the target to take from memory; a source of another pixel
// size stays as it is.
TEST_F(DrawTargets, ASourceInsideANewTargetViewsIt) {
    for (const uint32_t psm : {kC32, kC16}) {
        SCOPED_TRACE(psm);
        GSTextureCache::Source source(Tex0(32, 1, psm), GIFRegTEXA{0});
        GSTextureCache::Target* rt = nullptr;
        Run(0, 1, kC32, source.TEX0, 0, 64, 64, nullptr, [&](GSRendererHW::DrawState& d) {
            d.source = &source;
            ASSERT_EQ(renderer->ResolveTargets(d), GSRendererHW::DrawExit::Continue);
            rt = d.rt;
        });
        ASSERT_NE(rt, nullptr);
        if (psm == kC32) {
            EXPECT_EQ(source.fromTargetPtr, rt);
            EXPECT_EQ(source.texture, rt->texture);
            EXPECT_TRUE(source.fromTarget && source.targetDirect && source.sharedTexture);
            // One page row (64 x 32) below the target's base, down to the draw's bottom.
            EXPECT_EQ(source.region.Top(), 32);
            EXPECT_EQ(source.region.Bottom(), 64);
            EXPECT_FALSE(source.region.HasX());
            EXPECT_FALSE(rt->dirtyRegions.empty());
        } else {
            EXPECT_EQ(source.fromTargetPtr, nullptr);
            EXPECT_FALSE(source.fromTarget);
        }
        source.texture = nullptr;
        cache->DropAll(true, true, true);
    }
}

// A channel shuffle of the frame through itself reads the render target; one that reads another target of the
// same pixel size runs over that target's blocks moved to the render target's base.
TEST_F(DrawTargets, AChannelShuffleReadsItsTargetAndRunsOverItsSourceTargetsBlocks) {
    // The region clamp makes the 64 x 32 sprite of an 8-bit texture a possible channel shuffle.
    const uint64_t regionClamp = 2 | 2 << 2 | uint64_t{63} << 14 | uint64_t{31} << 34;
    {
        SCOPED_TRACE("frame is the texture");
        GSTextureCache::Target* rt = MakeTarget(0, 10, kC32, 640, 64);
        GSTextureCache::Source source(Tex0(0, 10, kP8), GIFRegTEXA{0});
        Run(0, 10, kC32, source.TEX0, regionClamp, 64, 32, nullptr, [&](GSRendererHW::DrawState& d) {
            ASSERT_TRUE(renderer->IsPossibleChannelShuffle());
            renderer->channelShuffle = 1;
            d.source = &source;
            ASSERT_EQ(renderer->ResolveTargets(d), GSRendererHW::DrawExit::Continue);
            EXPECT_EQ(d.rt, rt);
        });
        EXPECT_TRUE(renderer->channelShuffle);
        EXPECT_EQ(source.fromTargetPtr, rt);
        EXPECT_EQ(source.texture, rt->texture);
        EXPECT_TRUE(source.fromTarget && source.targetDirect);
        EXPECT_EQ(renderer->lastChannelShuffleEndBlock, rt->UnwrappedEndBlock());
        source.texture = nullptr;
        renderer->channelShuffle = 0;
        cache->DropAll(true, true, true);
    }
    {
        SCOPED_TRACE("another target");
        GSTextureCache::Target* rt = MakeTarget(0, 10, kC32, 640, 64);
        GSTextureCache::Target* from = MakeTarget(0x2000, 10, kC32, 640, 448);
        GSTextureCache::Source source(Tex0(0x2000, 10, kP8), GIFRegTEXA{0});
        SetFromTarget(source, from);
        Run(0, 10, kC32, source.TEX0, regionClamp, 64, 32, nullptr, [&](GSRendererHW::DrawState& d) {
            renderer->channelShuffle = 1;
            d.source = &source;
            ASSERT_EQ(renderer->ResolveTargets(d), GSRendererHW::DrawExit::Continue);
            EXPECT_EQ(d.rt, rt);
        });
        // 448 rows of 10 pages: 140 pages from block 0.
        EXPECT_EQ(renderer->lastChannelShuffleEndBlock, 140u * 32 - 1);
        EXPECT_EQ(renderer->lastChannelShuffleTBP, 0x2000u);
        renderer->channelShuffle = 0;
        cache->DropAll(true, true, true);
    }
}

// A one-page-wide draw out of a wider target, page by page (the next draw reads and writes one page further),
// is made at that target's width.
TEST_F(DrawTargets, APageByPageDrawOutOfAWiderTargetIsMadeAtItsWidth) {
    GSTextureCache::Target* from = MakeTarget(0, 10, kC32, 640, 448);
    GSTextureCache::Source source(Tex0(0, 10, kC32), GIFRegTEXA{0});
    SetFromTarget(source, from);
    Run(
        200, 1, kC32, source.TEX0, 0, 64, 32,
        [&](GSContextRegisters& next) {
            next.TEX0.raw += 32;
            next.FRAME.raw += 1;
        },
        [&](GSRendererHW::DrawState& d) {
            d.source = &source;
            ASSERT_TRUE(renderer->NextDrawIsNextPage());
            ASSERT_EQ(renderer->ResolveTargets(d), GSRendererHW::DrawExit::Continue);
            ASSERT_NE(d.rt, nullptr);
            ASSERT_NE(d.rt, from);
            EXPECT_EQ(d.rt->TEX0.tbp0(), 200u * 32);
            EXPECT_EQ(d.rt->TEX0.tbw(), 10u);
        });
}

// A shuffle pattern over a 16-bit texture into a 32-bit target keeps its texture rectangle for an opaque
// point-sampled draw that masks the low bits of the frame; with any other mask the pattern is dropped.
TEST_F(DrawTargets, AShufflePatternOver16BitDataKeepsItsTextureRectangleOnlyUnderALowBitMask) {
    struct Row {
        uint32_t fbmsk;
        bool kept;
    };
    for (const Row& row : {Row{0x00FF, true}, Row{0x3FFF, true}, Row{0x00F0, false}}) {
        SCOPED_TRACE(row.fbmsk);
        GSTextureCache::Target* rt = MakeTarget(0, 10, kC32, 640, 224);
        rt->is32BitFormat = 1;
        GSTextureCache::Source source(Tex0(0x2000, 10, kC16), GIFRegTEXA{0});
        Run(0, 10, kC16, source.TEX0, 0, 64, 64, nullptr, [&](GSRendererHW::DrawState& d) {
            renderer->cachedFRAME.raw |= uint64_t{row.fbmsk} << 32;
            d.source = &source;
            renderer->shufflePattern = {2, 0x3, false};
            ASSERT_EQ(renderer->ResolveTargets(d), GSRendererHW::DrawExit::Continue);
            ASSERT_NE(d.rt, nullptr);
            ASSERT_TRUE(d.rt->is32BitFormat);
            EXPECT_EQ(renderer->shufflePattern.kind, row.kept ? 2u : 0u);
            EXPECT_EQ(renderer->shufflePattern.keepTextureCoords, row.kept);
        });
        renderer->shufflePattern = {};
        cache->DropAll(true, true, true);
    }
}

// A channel shuffle into a frame at most two pages wide looks its target up at the width its source's target
// had, and keeps the depth buffer at that width too.
TEST_F(DrawTargets, AChannelShuffleOfANarrowFrameTakesItsSourceTargetsWidth) {
    const uint64_t regionClamp = 2 | 2 << 2 | uint64_t{63} << 14 | uint64_t{31} << 34;
    GSTextureCache::Target* from = MakeTarget(0x2000, 10, kC32, 640, 448);
    GSTextureCache::Source source(Tex0(0x2000, 10, kP8), GIFRegTEXA{0});
    SetFromTarget(source, from);
    Run(0, 2, kC32, source.TEX0, regionClamp, 64, 32, nullptr, [&](GSRendererHW::DrawState& d) {
        ASSERT_TRUE(renderer->IsPossibleChannelShuffle());
        renderer->channelShuffle = 1;
        d.source = &source;
        ASSERT_EQ(renderer->ResolveTargets(d), GSRendererHW::DrawExit::Continue);
        EXPECT_EQ(d.colourLookupTEX0.tbw(), 10u);
        EXPECT_EQ(d.depthLookupTEX0.tbw(), 10u);
    });
    renderer->channelShuffle = 0;
}

// Upscaled by 2, a colour target kept at the guest's resolution (scale 1, downscaling allowed) stays so under
// native scaling for a masked clear or a draw whose source's target allows downscaling; a plain clear, any
// other draw, and every draw without native scaling bring it to scale 2.
TEST_F(DrawTargets, UnderNativeScalingAMaskedClearOrADownscaledSourceKeepsTheTargetsScale) {
    struct Row {
        const char* name;
        uint8_t mode;
        int clearKind;
        int sourceTarget;  // 0 none, 1 allowing downscaling, 2 not
        float scale;
    };
    const Row rows[] = {
        {"masked clear, no native scaling", 0, 2, 0, 2.0f},
        {"masked clear", 1, 2, 0, 1.0f},
        {"plain clear", 1, 1, 0, 2.0f},
        {"source target allows downscaling", 3, 0, 1, 1.0f},
        {"source target does not", 1, 0, 2, 2.0f},
        {"downscaled source, no native scaling", 0, 0, 1, 2.0f},
    };
    ActiveGSOptions.UpscaleMultiplier = 2.0f;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ActiveGSOptions.TargetDownscaleMode = row.mode;
        GSTextureCache::Target* rt = MakeTarget(0, 10, kC32, 640, 224);
        ASSERT_EQ(rt->downscaleAllowed, 1);
        GSTextureCache::Target* from = MakeTarget(0x2000, 10, kC32, 640, 224);
        from->downscaleAllowed = row.sourceTarget == 1;
        GSTextureCache::Source source(Tex0(0x2000, 10, kC32), GIFRegTEXA{0});
        SetFromTarget(source, from);
        Run(0, 10, kC32, source.TEX0, 0, 64, 64, nullptr, [&](GSRendererHW::DrawState& d) {
            d.clearKind = row.clearKind;
            if (row.sourceTarget != 0) d.source = &source;
            ASSERT_EQ(renderer->ResolveTargets(d), GSRendererHW::DrawExit::Continue);
            ASSERT_EQ(d.rt, rt);
            EXPECT_EQ(d.rt->scale, row.scale);
            EXPECT_EQ(d.targetScale, row.scale);
        });
        cache->DropAll(true, true, true);
    }
}

// Upscaled by 2, a draw without depth through an 8-bit view of a target kept at scale 1 makes its target at
// scale 1 when it reads that target directly (the target allowing downscaling) or palette draws are native;
// a 32-bit view at another base, or an indirect view without that option, makes it at scale 2.
TEST_F(DrawTargets, ADrawThroughAnEightBitViewOfANativeTargetStaysNative) {
    struct Row {
        const char* name;
        uint32_t psm;
        bool direct, nativePalette;
        float scale;
    };
    const Row rows[] = {
        {"8-bit, direct", kP8, true, false, 1.0f},
        {"8-bit, native palette draws", kP8, false, true, 1.0f},
        {"8-bit, indirect", kP8, false, false, 2.0f},
        {"32-bit, direct", kC32, true, false, 2.0f},
    };
    ActiveGSOptions.UpscaleMultiplier = 2.0f;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ActiveGSOptions.UserHacks_NativePaletteDraw = row.nativePalette;
        GSTextureCache::Target* from = MakeTarget(0x2000, 10, kC32, 640, 224);
        ASSERT_EQ(from->downscaleAllowed, 1);
        GSTextureCache::Source source(Tex0(0x2000, 10, row.psm), GIFRegTEXA{0});
        SetFromTarget(source, from);
        source.targetDirect = row.direct;
        source.scale = 1.0f;
        Run(0, 10, kC32, source.TEX0, 0, 64, 64, nullptr, [&](GSRendererHW::DrawState& d) {
            ASSERT_TRUE(d.noDs);
            d.source = &source;
            ASSERT_EQ(renderer->ResolveTargets(d), GSRendererHW::DrawExit::Continue);
            ASSERT_NE(d.rt, nullptr);
            ASSERT_NE(d.rt, from);
            EXPECT_EQ(d.rt->scale, row.scale);
        });
        cache->DropAll(true, true, true);
    }
}

}  // namespace
