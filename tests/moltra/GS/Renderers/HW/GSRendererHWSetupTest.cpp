/*
 * Calls single setup steps of the hardware renderer from within a prepared draw and checks what
 * they leave in the draw record, the renderer and the targets. InDraw takes one callback that
 * writes registers and vertices and a second that calls the step under test, with an optional
 * overlap value at the end. The tests are mostly tables of rows, and targets, features and options
 * are set again for the rows that depend on them, since the steps change them. Shuffle state set
 * by hand is put back at the end of the callback so that it does not reach the next row.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/moltra/GS/Renderers/HW/GSRendererHWPipelineTestSupport.h"

namespace {

using gs_test::Vertex;
using testing_support::PipelineScene;
using testing_support::PipelineTest;
namespace feature = gs_device_feature;
namespace prim = gs_test::prim;

class Setup : public PipelineTest {
protected:
    // The texture slots of the record stand for the target's and the depth buffer's textures.
    GSTexture* const kColour = reinterpret_cast<GSTexture*>(0x1000);
    // Neither address points to an object, so code that meets them in the record may compare them
    // but must not dereference them.
    GSTexture* const kDepth = reinterpret_cast<GSTexture*>(0x2000);
};

TEST_F(Setup, SpriteTexelsRoundToWholeTexelsBothWays) {
    InDraw(
        [](GSDrawEnvironment& env, GSContextRegisters&, PipelineScene& s) {
            env.PRIM.raw = prim::kSprite | prim::kTme | prim::kFst;
            // One sprite covers both directions: U rises from 0 to 512 sixteenths along x, while V
            // falls from 512 to 0 along y.
            s = {{Vertex(0, 0).uv(0, 32 * 16), Vertex(64 * 16, 32 * 16).uv(32 * 16, 0)}, {0, 1}};
        },
        [](GSRendererHW& r) {
            r.RoundSpriteTexels();
            // The rounding rewrites the vertex buffer in place, so the results are read from
            // there. V goes from the pair 512, 0 to 527, 16.
            const GSVertexGuest* v = r.currentVertexBuffer->vertices;
            EXPECT_EQ(v[0].UV.U, 0);  // forwards: the last texel's start plus one texel
            EXPECT_EQ(v[1].UV.U, 32 * 16);
            EXPECT_EQ(v[0].UV.V, 32 * 16 + 15);  // backwards: + 15 at the start, the end as rounded
            EXPECT_EQ(v[1].UV.V, 16);
        });
}

TEST_F(Setup, TheDrawAreaStaysInsideTheTarget) {
    InDraw(nullptr, [](GSRendererHW& r) {
        GSRect area;
        r.ComputeDrawArea(area, {100, 50}, 2.0f);
        EXPECT_EQ(area, (GSRect{0, 0, 100, 50}));
        // A target larger than the draw leaves the area at 65 x 33, one pixel beyond 64 x 32. At
        // scale 2 above, the same draw would pass 100 x 50 and is cut to the target.
        r.ComputeDrawArea(area, {1000, 1000}, 1.0f);
        EXPECT_EQ(area, (GSRect{0, 0, 65, 33}));
        // The rectangle is moved by the offset, widened by a pixel and clamped to the target. X
        // 4..30 becomes -6..20, then -7..21, and ends as 0..21; y 4..60 becomes 6..62, then 5..63,
        // and ends as 5..40.
        r.ComputeDrawAreaFromRect(area, {40, 40}, {4, 4, 30, 60}, {-10, 2}, 1.0f);
        EXPECT_EQ(area, (GSRect{0, 5, 21, 40}));
    });
}

TEST_F(Setup, FeedbackBarriers) {
    struct Row {
        const char* why;
        bool barriers, depthFeedback, colour, depthWritten, channelShuffle;
        // Passed to InDraw as its last argument: 1 stands for overlapping primitives, 2 for
        // primitives that do not overlap.
        int overlap;
        // False tells the caller that the texture cannot be read while bound and has to be copied
        // first.
        bool result;
        uint32_t hazard;
        uint8_t one, full;
    };
    // Overlap decides between the two barriers: a later primitive may read what an earlier one
    // wrote, so one barrier before the draw is not enough. A channel shuffle gets by with one even
    // when overlapping. Depth has the extra way of being sampled while it is tested, which needs
    // no barrier and reports no hazard, but writing depth rules out both ways and leaves the copy.
    const Row rows[] = {
        {"colour, overlapping, barriers: full", true, false, true, false, false, 1, true, 1, 0, 1},
        {"colour, not overlapping: one", true, false, true, false, false, 2, true, 1, 1, 0},
        {"colour, channel shuffle: one", true, false, true, false, true, 1, true, 1, 1, 0},
        {"colour without barriers: one", false, false, true, false, false, 1, true, 1, 1, 0},
        {"depth read in place, never written", false, true, false, false, false, 1, true, 0, 0, 0},
        {"depth written: copy", true, true, false, true, false, 1, false, 0, 0, 0},
        {"depth without barriers: copy", false, false, false, false, false, 1, false, 0, 0, 0},
        {"depth through a full barrier", true, false, false, false, false, 1, true, 2, 0, 1},
        {"depth, not overlapping: one barrier", true, false, false, false, false, 2, true, 2, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Features({});
        device->SetFeature(feature::kTextureBarrier, row.barriers);
        device->SetFeature(feature::kDepthTestAndSample, row.depthFeedback);
        // The target's base counts in blocks and the Z buffer register's in pages of 32 blocks, so
        // 200 x 32 puts both at the same address.
        GSTextureCache::Target* ds = MakeTarget(200 * 32, 10, psm::Z_32, 640, 64, GSTextureCache::kDepthTarget);
        InDraw(
            [&](GSDrawEnvironment&, GSContextRegisters& ctx, PipelineScene&) {
                ctx.TEST.raw = testing_support::DepthTest(1);
                // The last argument is the write mask, hence the negation: a masked Z buffer is
                // one the draw only reads.
                ctx.ZBUF.raw = testing_support::Zbuf(200, psm::Z_32, !row.depthWritten);
            },
            [&](GSRendererHW& r) {
                GSHWDrawPacket& p = r.drawPacket;
                p.render_target = kColour;
                p.depth_buffer = kDepth;
                // The texture is made the same pointer as the colour or the depth attachment,
                // which is what makes the draw a feedback loop.
                p.source_texture = row.colour ? kColour : kDepth;
                r.channelShuffle = row.channelShuffle;
                EXPECT_EQ(r.SetupFeedbackBarrier(row.colour, ds, false), row.result);
                EXPECT_EQ(p.tex_hazard, row.hazard);
                EXPECT_EQ(p.require_one_barrier, row.one);
                EXPECT_EQ(p.require_full_barrier, row.full);
                r.channelShuffle = 0;
            },
            row.overlap);
    }
}

TEST_F(Setup, WhenTheShaderMayReadItsOwnFrame) {
    struct Row {
        const char* why;
        // Runs just before the check and changes the passing 1:1 draw, so that a row shows the
        // effect of its own change.
        std::function<void(GSRendererHW&, GSTextureCache::Source&, GSRect&)> tweak;
        bool withSource;
        bool result;
    };
    const Row rows[] = {
        {"a 1:1 copy of the frame", nullptr, false, true},
        {"accuracy 0", [](GSRendererHW&, GSTextureCache::Source&, GSRect&) { ActiveGSOptions.BlendingAccuracy = 0; },
         false, false},
        {"a region of another base", [](GSRendererHW& r, GSTextureCache::Source& s, GSRect&) {
             // The source was built from the earlier cachedTEX0, so the next line moves only the
             // renderer's copy to another base. This row also passes the source in, where the
             // others pass null.
             s.region.SetX(0, 64);
             r.cachedTEX0.raw |= 0x100;
         }, true, false},
        {"a channel shuffle, whatever the geometry", [](GSRendererHW& r, GSTextureCache::Source&, GSRect&) {
             r.channelShuffle = 1;
             // Moves the left edge of the sampled area by 40 texels, so the draw is no longer 1:1.
             // The channel shuffle is accepted before that would matter.
             r.vertexTrace.minUvq[0] += 40;
         }, false, true},
        {"a shuffle reading rows other than it writes", [](GSRendererHW& r, GSTextureCache::Source&, GSRect&) {
             r.shufflePattern.kind = 1;
             // The sampled rows start 32 below the written ones. Unlike the channel shuffle above,
             // this kind of shuffle still has its rows compared.
             r.vertexTrace.minUvq[1] += 32;
         }, false, false},
        {"overlap without barriers", [](GSRendererHW& r, GSTextureCache::Source&, GSRect&) {
             // InDraw is told below that nothing overlaps, so rows about overlap set it here by
             // hand.
             r.primitiveOverlap = 1;
             ActiveGSDevice->features = 0;
         }, false, false},
        {"a region clamp cutting the sampled rows", [](GSRendererHW& r, GSTextureCache::Source&, GSRect&) {
             // Region clamp on U with MINU 8 and MAXU 63: the draw reads from texel 0, so texels 0
             // to 7 would be replaced by texel 8 and the copy would not be 1:1.
             r.cachedCLAMP.raw = 2 | uint64_t{8} << 4 | uint64_t{63} << 14;
         }, false, false},
        {"bilinear sprites", [](GSRendererHW& r, GSTextureCache::Source&, GSRect&) {
             r.vertexTrace.filter |= GSVertexTrace::kFilterOptLinear;
         }, false, false},
        {"triangles without the alpha-only mask", [](GSRendererHW& r, GSTextureCache::Source&, GSRect&) {
             r.vertexTrace.primClass = 2;
             r.primitiveOverlap = 1;
         }, false, false},
        {"lines", [](GSRendererHW& r, GSTextureCache::Source&, GSRect&) {
             r.vertexTrace.primClass = 1;
             r.primitiveOverlap = 1;
         }, false, false},
        {"a texture offset by two texels", [](GSRendererHW& r, GSTextureCache::Source&, GSRect&) {
             // Both ends move together, so the sampled area keeps its size and only its position
             // tells it from a 1:1 copy.
             r.vertexTrace.minUvq[0] += 2;
             r.vertexTrace.maxUvq[0] += 2;
         }, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Restored for each row, because the accuracy row sets it to 0 and the option is global.
        ActiveGSOptions.BlendingAccuracy = 1;
        Features({feature::kTextureBarrier});
        InDraw(
            [](GSDrawEnvironment& env, GSContextRegisters&, PipelineScene& s) {
                env.PRIM.raw = prim::kSprite | prim::kTme | prim::kFst;
                // Texture coordinates equal positions, (0, 0) to (64, 32) in sixteenths, so each
                // pixel reads the texel at its own place.
                s = {{Vertex(0, 0).uv(0, 0), Vertex(64 * 16, 32 * 16).uv(64 * 16, 32 * 16)}, {0, 1}};
            },
            [&](GSRendererHW& r) {
                GSTextureCache::Source source(r.cachedTEX0, r.cachedTEXA);
                GSRect rect{0, 0, 64, 32};
                if (row.tweak) row.tweak(r, source, rect);
                EXPECT_EQ(r.CanSampleFrameInShader(nullptr, row.withSource ? &source : nullptr, rect), row.result);
                r.channelShuffle = 0;
                r.shufflePattern = {};
            },
            2);
    }
}

TEST_F(Setup, TargetAlphaRangeAfterTheDraw) {
    struct Row {
        const char* why;
        uint32_t targetPsm;
        int32_t min, max;
        uint8_t drawAlpha;
        // When set, some of the old alpha may survive and the draw's range is merged with the
        // target's; when clear, the draw's range can replace it.
        bool flag;
        uint8_t colormask;
        int32_t fbmaskAlpha;  // -1: no shader mask
        uint32_t shuffleKind;
        int overlap;
        int32_t newMin, newMax, oldMin, oldMax;
    };
    // In the merged row 0x80..0x90 takes in 0x40 and becomes 0x40..0x90. In the masked row the
    // shader mask 0x0F strips 0x47 to 0x40, which extends 0x10..0x20 to 0x10..0x40. In the 16-bit
    // row 0x40 has bit 7 clear and counts as 0, while 0x80 stays, giving 0..0x80. The old range is
    // what blending may read: with overlap a primitive can meet alpha written earlier in the same
    // draw, so 0x80 is widened down to 0x20.
    const Row rows[] = {
        {"replaced", psm::C_32, 0x10, 0xFF, 0x40, false, 0xF, -1, 0, 2, 0x40, 0x40, 0x10, 0xFF},
        {"merged", psm::C_32, 0x80, 0x90, 0x40, true, 0xF, -1, 0, 2, 0x40, 0x90, 0x80, 0x90},
        {"low alpha bits masked", psm::C_32, 0x10, 0x20, 0x47, true, 0xF, 0x0F, 0, 2, 0x10, 0x40, 0x10, 0x20},
        {"alpha not written: unchanged", psm::C_32, 0x10, 0x20, 0x47, false, 0x7, -1, 0, 2, 0x10, 0x20, 0x10, 0x20},
        {"a shuffle writing alpha from TA0 and TA1", psm::C_32, 0x10, 0x20, 0x47, false, 0xF, -1, 1, 2, 0x00, 0xFF,
         0x10, 0x20},
        {"overlapping primitives widen the range the draw starts from", psm::C_32, 0x80, 0x80, 0x20, false, 0xF, -1,
         0, 1, 0x20, 0x20, 0x20, 0x80},
        {"a 16-bit target keeps bit 7 only", psm::C_16, 0x80, 0x80, 0x40, true, 0xF, -1, 0, 2, 0x00, 0x80, 0x80, 0x80},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        GSTextureCache::Target* rt = MakeTarget(0, 10, row.targetPsm, 64, 32);
        rt->alphaMin = row.min, rt->alphaMax = row.max;
        GSTextureCache::Target* ds = MakeTarget(200 * 32, 10, psm::Z_32, 64, 32, GSTextureCache::kDepthTarget);
        // Minimum above maximum, so the range holds nothing yet: merging 0x7F lowers the one and
        // raises the other until both are 0x7F.
        ds->alphaMin = 0x90, ds->alphaMax = 0x10;
        InDraw(
            [&](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
                ctx.FRAME.raw = gs_test::regFrame(0, 10, row.targetPsm, 0);
                env.TEXA.raw = uint64_t{0x80} << 32;  // TA0 0, TA1 0x80
                s = {{Vertex(0, 0).rgba(1, 2, 3, row.drawAlpha).z(0x05000000),
                      Vertex(64 * 16, 32 * 16).rgba(1, 2, 3, row.drawAlpha).z(0x7F000000)},
                     {0, 1}};
            },
            [&](GSRendererHW& r) {
                r.gapCoverage = 3;
                r.drawPacket.colormask = row.colormask;
                if (row.fbmaskAlpha >= 0) {
                    // The shader mask counts only when it is enabled; in rows without one both the
                    // switch and the mask value are left alone.
                    r.drawPacket.ps.set_fbmask(1);
                    r.drawPacket.cb_ps.FbMask[3] = row.fbmaskAlpha;
                }
                r.shufflePattern.kind = row.shuffleKind;
                // No row expects -1, so an output that the call fails to write shows up.
                int32_t oldMin = -1, oldMax = -1, newMin = -1, newMax = -1;
                r.UpdateTargetAlphaRange(rt, ds, row.flag, oldMin, oldMax, newMin, newMax);
                EXPECT_EQ(newMin, row.newMin);
                EXPECT_EQ(newMax, row.newMax);
                EXPECT_EQ(rt->alphaMin, row.newMin);
                EXPECT_EQ(rt->alphaMax, row.newMax);
                EXPECT_EQ(oldMin, row.oldMin);
                EXPECT_EQ(oldMax, row.oldMax);
                // The depth target's range takes in the top byte of Z (a sprite's Z is its second vertex's).
                EXPECT_EQ(ds->alphaMin, 0x7F);
                EXPECT_EQ(ds->alphaMax, 0x7F);
                r.shufflePattern = {};
            },
            row.overlap);
    }
}

TEST_F(Setup, RtaCorrectionKeptOrUndone) {
    struct Row {
        const char* why;
        bool channelShuffle;
        uint32_t shuffleKind;
        uint8_t colormask;
        int32_t newMax;
        bool sameDraw;
        uint32_t processBa;
        uint32_t fbmsk;
        // Undone means the stored alpha is converted back, while dropped means the mark is merely
        // cleared. Both end with corrected at 0, so this field tells them apart.
        bool use, undone;
        uint8_t corrected;
    };
    // The limit is 128: a new maximum of 100 keeps the correction when alpha is written, and 200
    // does not. If alpha is not written, the maximum does not matter. For shuffles even 100 is no
    // help, because they move raw channel values; there the processed channels and the frame mask
    // decide between undoing and dropping.
    const Row rows[] = {
        {"alpha not written: kept", false, 0, 0x7, 200, false, 0, 0, false, false, 1},
        {"alpha stays at most 128: kept and used", false, 0, 0xF, 100, false, 0, 0, true, false, 1},
        {"drawn already in this draw: dropped", false, 0, 0xF, 200, true, 0, 0, false, false, 0},
        {"alpha above 128: undone", false, 0, 0xF, 200, false, 0, 0, false, true, 0},
        {"channel shuffle with alpha at most 128: kept", true, 0, 0xF, 100, false, 0, 0, true, false, 1},
        {"channel shuffle with alpha above 128: undone", true, 0, 0xF, 200, false, 0, 0, false, true, 0},
        {"shuffle into blue and alpha: undone", false, 1, 0x7, 100, false, 1, 0, false, true, 0},
        {"shuffle writing alpha under a high mask: undone", false, 1, 0xF, 100, false, 0, 0x00040000, false, true, 0},
        {"shuffle writing alpha: dropped", false, 1, 0xF, 100, false, 0, 0x0000FFFF, false, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        GSTextureCache::Target* rt = MakeTarget(0, 10, psm::C_32, 64, 32);
        // Undoing may give the target another texture, so the record starts with the present one
        // and is later checked against whatever the target holds.
        GSTexture* const before = rt->texture;
        InDraw(
            [&](GSDrawEnvironment&, GSContextRegisters& ctx, PipelineScene&) {
                ctx.FRAME.raw = gs_test::regFrame(0, 10, psm::C_32, row.fbmsk);
            },
            [&](GSRendererHW& r) {
                rt->rtaCorrected = 1;
                // A last draw number equal to the counter means this draw has already written to
                // the target; three back means an earlier draw did.
                rt->lastDrawNumber = row.sameDraw ? GSState::drawCounter : GSState::drawCounter - 3;
                r.channelShuffle = row.channelShuffle;
                r.shufflePattern.kind = row.shuffleKind;
                GSHWDrawPacket& p = r.drawPacket;
                p.colormask = row.colormask;
                p.ps.set_process_ba(row.processBa);
                p.render_target = before;
                GSTextureCache::Source source(r.cachedTEX0, r.cachedTEXA);
                source.texture = kColour;
                // Starts as the opposite of the expected value, so a call that leaves it untouched
                // fails.
                bool use = !row.use, corrected = false;
                r.SetupRtaCorrection(rt, &source, true, row.newMax, use, corrected);
                EXPECT_EQ(use, row.use);
                EXPECT_EQ(rt->rtaCorrected, row.corrected);
                EXPECT_EQ(corrected, row.corrected != 0);
                EXPECT_EQ(p.source_texture, row.undone ? kColour : nullptr);
                EXPECT_EQ(p.render_target, rt->texture);
                // The address points to no texture, so it is taken out before the source goes out
                // of scope.
                source.texture = nullptr;
                r.channelShuffle = 0;
                r.shufflePattern = {};
            });
    }
}

TEST_F(Setup, VertexConstantsByScaleAndHalfPixelMode) {
    struct Row {
        const char* why;
        uint8_t mode;
        float scale;
        float sx, sy, ox, oy;
    };
    // Target 640 x 448, texture 256 x 256, no XYOFFSET, the target's half-pixel factor 1.5.
    const Row rows[] = {
        {"mode 0 at scale 1", 0, 1, 1 / 2048.f, 1 / 2048.f, 1 - 1 / 256.f, 1 - 1 / 256.f},
        {"mode 0 at scale 2", 0, 2, 1 / 2560.f, 1 / 1792.f, 1 - 1.5f / 640, 1 - 1.5f / 448},
        {"mode 4 at scale 1", 4, 1, 1 / 2048.f, 1 / 2048.f, 1 - 1 / 256.f, 1 - 1 / 256.f},
        {"mode 4 at scale 2", 4, 2, 1 / 2048.f, 1 / 2048.f, 1 - 1 / 256.f, 1 - 1 / 256.f},
        {"mode 5 at scale 1", 5, 1, 1 / 2048.f, 1 / 2048.f, 1 - 1 / 256.f, 1 - 1 / 256.f},
        // X ends at 64.5 pixels: p = 8, offset x (1 + 2 x 8 / 8); Y ends on a whole pixel.
        {"mode 5 at scale 2, a sprite at an odd eighth", 5, 2, 1 / 2048.f, 1 / 2048.f, 1 - 3 / 512.f, 1 - 1 / 512.f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ActiveGSOptions.TexelOffsetMode = row.mode;
        GSTextureCache::Target* rt = MakeTarget(0, 10, psm::C_32, 640, 448);
        rt->halfPixelOffset = 1.5f;
        InDraw(
            [](GSDrawEnvironment& env, GSContextRegisters&, PipelineScene& s) {
                env.PRIM.raw = prim::kSprite | prim::kTme | prim::kFst;
                s = {{Vertex(0, 0).uv(0, 0), Vertex(64 * 16 + 8, 32 * 16).uv(64 * 16, 32 * 16)}, {0, 1}};
            },
            [&](GSRendererHW& r) {
                // The textured vertex shader switch checked below depends on this flag as well as
                // on PRIM, and it is cleared again before the draw ends.
                r.processTexture = true;
                float sx = 0, sy = 0;
                r.SetupVertexConstants(rt, row.scale, {640, 448}, {256, 256}, sx, sy);
                const VertexConstants& c = r.drawPacket.cb_vs;
                // The scale comes back through the last two arguments and also lands in the
                // constant buffer; the two must agree.
                EXPECT_FLOAT_EQ(sx, row.sx);
                EXPECT_FLOAT_EQ(sy, row.sy);
                EXPECT_FLOAT_EQ(c.vertex_scale[0], row.sx);
                EXPECT_FLOAT_EQ(c.vertex_offset[0], row.ox);
                EXPECT_FLOAT_EQ(c.vertex_offset[1], row.oy);
                EXPECT_EQ(r.drawPacket.vs.tme(), 1u);
                EXPECT_EQ(r.drawPacket.vs.fst(), 1u);
                // PRIM was written without its gouraud bit, so colours are not interpolated.
                EXPECT_EQ(r.drawPacket.vs.iip(), 0u);
                r.processTexture = false;
            });
    }
}

TEST_F(Setup, RasterizerOrderedViewsTakeTheBlendAndTheMasksIntoTheShader) {
    Features({feature::kRasterizerOrderedViews, feature::kTextureBarrier});
    // The device feature alone is not enough to choose the views; the user's option has to be on
    // too.
    ActiveGSOptions.RasterizerOrderedViews = true;
    GSTextureCache::Target* rt = MakeTarget(0, 10, psm::C_32, 640, 64);
    InDraw(
        [](GSDrawEnvironment&, GSContextRegisters& ctx, PipelineScene& s) {
            ctx.ALPHA.raw = gs_test::alpha(0, 1, 0, 1, 0);
            ctx.ZBUF.raw = testing_support::Zbuf(200, psm::Z_32, true);
            // Two overlapping sprites: two groups under a full barrier.
            s = {{Vertex(0, 0), Vertex(32 * 16, 32 * 16), Vertex(16 * 16, 0), Vertex(48 * 16, 32 * 16)},
                 {0, 1, 2, 3}};
        },
        [&](GSRendererHW& r) {
            GSHWDrawPacket& p = r.drawPacket;
            p.render_target = rt->texture;
            // Alpha is masked off. A view is written by the shader, past the fixed write mask, so
            // the mask has to move into the shader: FbMask[3] becomes 255 and the fixed mask opens
            // to 0xF.
            p.colormask = 0x7;
            p.require_full_barrier = 1;
            // Both barriers are requested so that their removal can be seen: ordered views already
            // make overlapping pixels wait for each other.
            p.require_one_barrier = 1;
            p.blend.set_enable(1);
            p.blend.set_src_factor(4);
            p.ps.set_blend_b(1);  // a shader blend that reads the frame
            p.ps.set_blend_d(1);
            r.blendAlpha.raw = gs_test::alpha(0, 1, 0, 1, 0);
            r.SelectRasterizerOrderedViews(rt, nullptr);
            EXPECT_EQ(p.ps.rov_color(), 1u);
            EXPECT_EQ(p.ps.fbmask(), 1u);
            EXPECT_EQ(p.cb_ps.FbMask[3], 255);
            EXPECT_EQ(p.cb_ps.FbMask[0], 0);
            EXPECT_EQ(p.colormask, 0xF);
            EXPECT_EQ(p.blend.enable(), 0u);
            // The shader's own blend selectors must survive, since with fixed blending off they
            // are what still does the blending.
            EXPECT_EQ(p.ps.blend_b(), 1u);
            EXPECT_EQ(p.ps.blend_d(), 1u);
            EXPECT_EQ(p.ps.no_color1(), 1u);
            EXPECT_EQ(p.require_full_barrier + p.require_one_barrier, 0);
            // Depth in the view without depth writes is read-only.
            r.ApplyRasterizerOrderedViews(false, true);
            EXPECT_EQ(p.ps.rov_depth(), 2u);
            EXPECT_EQ(p.depth.ztst(), 1u);
        },
        1);
}

TEST_F(Setup, AReallocatedTargetTextureKeepsItsContentsByState) {
    struct Row {
        const char* why;
        GSTextureState state;
        size_t copies;
    };
    const Row rows[] = {{"live contents are copied", GSTextureState::Valid, 1},
                        {"a pending clear is passed on", GSTextureState::ClearPending, 0},
                        {"discarded contents stay discarded", GSTextureState::Discarded, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        GSTextureCache::Target* rt = MakeTarget(0, 10, psm::C_32, 64, 32);
        GSTexture* old = rt->texture;
        old->state = row.state;
        old->clearValue = 0x12345678;
        device->ClearCalls();
        InDraw(nullptr, [&](GSRendererHW& r) {
            r.drawPacket.render_target = old;
            // Taken before the call so that the last check measures only what this reallocation
            // adds to the pool.
            const int64_t pooled = device->poolMemory;
            r.ReallocateTargetTexture(rt, true);
            // The new texture has to be obtained before the old one goes back to the pool, or the
            // pool could hand out the same one again.
            ASSERT_NE(rt->texture, old);
            EXPECT_TRUE(rt->texture->HasStorageUsage());
            EXPECT_EQ(r.drawPacket.render_target, rt->texture);
            EXPECT_EQ(rt->texture->state, row.state);
            if (row.state == GSTextureState::ClearPending) {
                EXPECT_EQ(rt->texture->clearValue, 0x12345678u);
            }
            // Only live contents cost a copy. For the other two states passing the state on is
            // enough, with the clear value in the case of a pending clear.
            const auto copies = CallsOf(7);
            ASSERT_EQ(copies.size(), row.copies);
            if (row.copies) {
                EXPECT_EQ(copies[0].source, old);
                EXPECT_EQ(copies[0].shader, 32u);
            }
            EXPECT_EQ(device->poolMemory, pooled + 64 * 32 * 4);  // the old texture is pooled
        });
    }
}

TEST_F(Setup, FinalBarriers) {
    struct Row {
        const char* why;
        // The lists live as long as the table because Row is an aggregate. With a constructor in
        // Row they would dangle once the table was built.
        std::initializer_list<uint32_t> features;
        int overlap;
        uint8_t one, full;
        bool lists;
    };
    const Row rows[] = {
        {"no overlap: one barrier", {feature::kTextureBarrier}, 2, 1, 0, false},
        {"overlap: the full barrier and its batches", {feature::kTextureBarrier}, 1, 0, 1, true},
        {"no barrier features: dropped", {}, 1, 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Features(row.features);
        InDraw(
            nullptr,
            [&](GSRendererHW& r) {
                // Each row asks for the strongest barrier, and the step may weaken or remove it
                // depending on overlap and on what the device supports.
                r.drawPacket.require_full_barrier = 1;
                r.SetupBarriers(nullptr);
                EXPECT_EQ(r.drawPacket.require_one_barrier, row.one);
                EXPECT_EQ(r.drawPacket.require_full_barrier, row.full);
                EXPECT_EQ(r.drawPacket.batch_sizes != nullptr, row.lists);
                if (row.lists) {
                    // The record points into the renderer instead of holding a copy, so the list
                    // must stay as it is until the draw has been issued.
                    EXPECT_EQ(r.drawPacket.batch_sizes, &r.overlapDrawList);
                    EXPECT_FALSE(r.overlapDrawList.empty());
                }
            },
            row.overlap);
    }
}

TEST_F(Setup, CleanupRebuildsTheFrameLayoutOnlyWhenTheDrawMovedIt) {
    struct Row {
        const char* why;
        // Compared with the context's own FRAME in base, width and format. The mask does not
        // affect where pixels lie, so a differing mask needs no rebuild.
        uint64_t cachedFrame;
        bool rebuilt;
    };
    const Row rows[] = {
        {"same buffer, another mask", gs_test::regFrame(0, 10, psm::C_32, 0xFF), false},
        {"another base", gs_test::regFrame(5, 10, psm::C_32, 0), true},
        {"another width", gs_test::regFrame(0, 4, psm::C_32, 0), true},
        {"another format", gs_test::regFrame(0, 10, psm::C_16, 0), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        InDraw(nullptr, [&](GSRendererHW& r) {
            GSContextRegisters& ctx = *r.currentContext;
            // A value that a rebuild would not produce: it survives if the layout is left alone
            // and turns to 0 if it is computed again from the register.
            ctx.frameLayout.bp = 0x999;
            r.cachedFRAME.raw = row.cachedFrame;
            r.CleanupDraw(false);
            EXPECT_EQ(ctx.frameLayout.bp, row.rebuilt ? 0u : 0x999u);
            // Expected in all four rows, so the scissor is restored whether or not the frame
            // layout was rebuilt.
            EXPECT_EQ(ctx.scissorRect[2], 2048);
        });
    }
}

}  // namespace
