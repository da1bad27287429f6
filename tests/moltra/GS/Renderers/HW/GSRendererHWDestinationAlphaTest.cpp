/*
 * Checks how the renderer carries out the GS destination alpha test, which lets a pixel through
 * according to the top alpha bit already in the frame. The tests follow its steps: drop the test
 * or the draw if the target's known alpha range settles it, choose a method from device features
 * and draw, then record that method and its shader and depth keys in the draw packet. DateFlags
 * carries the decision from step to step and is changed in place. Run sets up the sprites and
 * calls one step inside a draw, where the draw packet can be preset and read. The last test makes
 * the stencil surface fail and checks the fallback and its log line.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSRendererHWPipelineTestSupport.h"

namespace {

using gs_test::Vertex;
using testing_support::PipelineScene;
using testing_support::PipelineTest;
namespace feature = gs_device_feature;
using Flags = GSRendererHW::DateFlags;

// destination_alpha methods.
enum : uint8_t { Off, Stencil, StencilOne, PrimId, Full };

// TEST with DATE and DATM, optionally an alpha test LESS 128 with fail mode FB_ONLY.
uint64_t DateTest(uint32_t datm, bool reorderingAlphaTest = false) {
    // DATE is bit 14 and DATM bit 15. The alpha test adds its enable bit, LESS (2) from bit 1, the
    // reference 128 from bit 4 and FB_ONLY (1) from bit 12, so DATM 0 with both tests gives
    // 0x5805.
    uint64_t t = uint64_t{1} << 14 | uint64_t{datm} << 15;
    if (reorderingAlphaTest) t |= 1 | uint64_t{2} << 1 | uint64_t{128} << 4 | uint64_t{1} << 12;
    return t;
}

class DestinationAlpha : public PipelineTest {
protected:
    // Sprites of vertex alpha a (n of them side by side), a DATE test; setup may change more.
    void Run(uint32_t datm, uint8_t a, int overlap, const std::function<void(GSRendererHW&)>& step,
             const EnvSetup& more = nullptr, int sprites = 1) {
        InDraw(
            [&](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
                ctx.TEST.raw = DateTest(datm);
                // The scene arrives with geometry of its own, which would otherwise be drawn along
                // with these sprites.
                s.vertices.clear();
                s.indices.clear();
                // Sprites are 60 pixels wide and start 64 apart, so they do not touch. Whether
                // primitives overlap is passed to InDraw as a number of its own: the rows use 1
                // for overlapping and 2 for none.
                for (int i = 0; i < sprites; ++i) {
                    s.vertices.push_back(Vertex(i * 64 * 16, 0).rgba(1, 2, 3, a));
                    s.vertices.push_back(Vertex((i * 64 + 60) * 16, 32 * 16).rgba(1, 2, 3, a));
                    s.indices.push_back(static_cast<uint16_t>(2 * i));
                    s.indices.push_back(static_cast<uint16_t>(2 * i + 1));
                }
                // Runs last, so a test can replace the TEST value set above.
                if (more) more(env, ctx, s);
            },
            step, overlap);
    }
    // The alpha range is set by hand, so a row can state what is known about the frame without
    // drawing it.
    GSTextureCache::Target* Target(int32_t alphaMin, int32_t alphaMax) {
        GSTextureCache::Target* t = MakeTarget(0, 10, psm::C_32, 640, 64);
        t->alphaMin = alphaMin;
        t->alphaMax = alphaMax;
        return t;
    }
};

// A range wholly on one side of 128 decides the test in advance, unless the draw itself can move
// alpha across 128 and a later primitive of the same draw would see it.
TEST_F(DestinationAlpha, TheTargetsAlphaRangeDropsTheTestOrTheDraw) {
    struct Row {
        const char* why;
        uint32_t datm;
        int32_t min, max;
        uint8_t drawAlpha;
        int overlap;
        bool dateAfter, dropped;
    };
    // DATM 0 passes frame alpha below 128 and DATM 1 the rest. In the fourth row the draw writes
    // 0x20, which is 32, over alpha of at least 128; a second primitive on the same pixel must
    // then fail, so the test stays. The first row raises alpha to 128, but with no overlap nothing
    // reads it back.
    const Row rows[] = {
        {"DATM 0, every frame alpha below 128: all pass", 0, 0, 100, 0x80, 2, false, false},
        {"DATM 0, every frame alpha 128 or more: all fail", 0, 200, 255, 0x80, 2, true, true},
        {"DATM 1, all frame alpha 128 or more, a draw that cannot lower it", 1, 128, 255, 0x80, 1, false, false},
        {"DATM 1, a draw that lowers alpha on overlapping primitives", 1, 128, 255, 0x20, 1, true, false},
        {"DATM 0, a draw raising alpha on overlapping primitives", 0, 0, 100, 0xFF, 1, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        GSTextureCache::Target* t = Target(row.min, row.max);
        Run(row.datm, row.drawAlpha, row.overlap, [&](GSRendererHW& r) {
            Flags f;
            f.date = true;
            // The return value says whether to drop the whole draw. The date flag stays set in
            // that case, as the row with alpha 200 to 255 shows.
            EXPECT_EQ(r.ResolveDestinationAlphaFromTarget(f, t), row.dropped);
            EXPECT_EQ(f.date, row.dateAfter);
        });
    }
}

TEST_F(DestinationAlpha, TheMethodFollowsTheDeviceAndTheDraw) {
    // kNone means that no special method was chosen; with a stencil buffer, the plain stencil test
    // is what such flags lead to.
    enum Method { kNone, kBarrier, kPrimId, kOne };
    struct Row {
        const char* why;
        std::initializer_list<uint32_t> features;
        int overlap;
        uint32_t shuffleKind;
        uint8_t colormask;
        bool reorderingAlphaTest;
        bool fba;
        uint32_t datm;
        uint8_t drawAlpha;
        int sprites;
        Method method;
        uint8_t oneBarrier, fullBarrier;
    };
    using namespace feature;
    // Overlap and alpha writes drive the choice. With colour mask 0x7 alpha is not written, so the
    // frame cannot change under the test and one barrier is enough. With DATM 0, a draw alpha of
    // 0x90 makes a pixel fail once it is written, which suits the pass-once stencil method; FBA,
    // which sets the top alpha bit, does the same, but with DATM 1 a written pixel still passes.
    const Row rows[] = {
        {"framebuffer fetch", {kFramebufferFetch}, 1, 0, 0xF, false, false, 0, 0x20, 1, kBarrier, 0, 1},
        {"kind-3 barrier, no overlap", {kTextureBarrier}, 2, 0, 0xF, false, false, 0, 0x20, 1, kBarrier, 0, 1},
        {"kind-4 barrier with a shuffle", {kFramebufferCopy}, 1, 3, 0xF, false, false, 0, 0x20, 1, kBarrier, 0, 1},
        {"kind-4 barrier, reordering alpha test", {kFramebufferCopy}, 1, 0, 0xF, true, false, 0, 0x20, 1, kBarrier,
         0, 1},
        {"FBA with stencil", {kStencilBuffer}, 1, 0, 0xF, false, true, 0, 0x20, 1, kOne, 0, 0},
        {"FBA with stencil, DATM 1", {kStencilBuffer}, 1, 0, 0xF, false, true, 1, 0x20, 1, kNone, 0, 0},
        {"alpha not written, kind-3 barrier", {kTextureBarrier}, 1, 0, 0x7, false, false, 0, 0x20, 1, kBarrier, 1,
         0},
        {"alpha not written, kind-4 barrier", {kFramebufferCopy}, 1, 0, 0x7, false, false, 0, 0x20, 1, kNone, 0, 0},
        {"every pixel fails after it, stencil", {kStencilBuffer, kPrimitiveId}, 1, 0, 0xF, false, false, 0, 0x90, 1,
         kOne, 0, 0},
        {"kind-3 barrier, few sprites", {kTextureBarrier}, 1, 0, 0xF, false, false, 0, 0x20, 2, kBarrier, 0, 1},
        {"primitive ids", {kPrimitiveId, kFramebufferCopy}, 1, 0, 0xF, false, false, 0, 0x20, 1, kPrimId, 0, 0},
        {"kind-4 barrier without primitive ids", {kFramebufferCopy}, 1, 0, 0xF, false, false, 0, 0x20, 1, kBarrier,
         0, 1},
        {"stencil only", {kStencilBuffer}, 1, 0, 0xF, false, false, 0, 0x20, 1, kOne, 0, 0},
        {"nothing", {}, 1, 0, 0xF, false, false, 0, 0x20, 1, kNone, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Features(row.features);
        Run(
            row.datm, row.drawAlpha, row.overlap,
            [&](GSRendererHW& r) {
                // The packet and the shuffle pattern are preset inside the draw, right before the
                // call that reads them.
                r.drawPacket.colormask = row.colormask;
                r.shufflePattern.kind = row.shuffleKind;
                Flags f;
                f.date = true;
                // Starts from the full range, so the limits checked below come from the call
                // alone.
                int32_t lo = 0, hi = 255;
                r.ChooseDestinationAlphaMethod(f, nullptr, lo, hi);
                const Method got = f.barrier ? kBarrier : f.primid ? kPrimId : f.one ? kOne : kNone;
                EXPECT_EQ(got, row.method);
                EXPECT_EQ(r.drawPacket.require_one_barrier, row.oneBarrier);
                EXPECT_EQ(r.drawPacket.require_full_barrier, row.fullBarrier);
                // The range in force is clamped to the side the test lets through.
                EXPECT_EQ(lo, row.datm ? 128 : 0);
                EXPECT_EQ(hi, row.datm ? 255 : 127);
                // The pretended shuffle must not reach the rest of this draw or the next row.
                r.shufflePattern = {};
            },
            [&](GSDrawEnvironment&, GSContextRegisters& ctx, PipelineScene&) {
                ctx.TEST.raw = DateTest(row.datm, row.reorderingAlphaTest);
                ctx.FBA.raw = row.fba;
            },
            row.sprites);
    }
}

// Takes flags as already chosen and checks what reaches the packet. The method may still change
// here: primitive ids give way to stencil when a scan mask is set.
TEST_F(DestinationAlpha, TheRecordTakesTheMethodAndItsKeys) {
    struct Row {
        const char* why;
        std::initializer_list<uint32_t> features;
        Flags flags;
        bool rta;
        uint8_t scanmsk;
        uint8_t method, datm, keyDate, depthDate, depthOne;
    };
    using namespace feature;
    // The flags are listed as date, barrier, primid, one. The draws use DATM 1, which is recorded
    // as 1, or as 3 with RTA correction; the shader's date key goes from 2 to 6 in the same way.
    const Row rows[] = {
        {"full, DATM 1 with RTA correction", {kTextureBarrier}, {true, true, false, false}, true, 0, Full, 3, 6, 0, 0},
        {"primitive ids", {kPrimitiveId}, {true, false, true, false}, false, 0, PrimId, 1, 2, 0, 0},
        {"primitive ids never with a scan mask", {kPrimitiveId, kStencilBuffer}, {true, false, true, false}, false, 2,
         Stencil, 1, 0, 1, 0},
        {"stencil one with a kind-3 barrier", {kTextureBarrier, kStencilBuffer}, {true, false, false, true}, true, 0,
         StencilOne, 3, 6, 1, 1},
        {"stencil", {kStencilBuffer}, {true, false, false, false}, false, 0, Stencil, 1, 0, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Features(row.features);
        GSTexture* rt = device->ObtainRenderTarget(64, 64, gs_texture_format::kColor, false, false);
        // Receives the stencil surface if one is made and stays null otherwise. The caller owns it
        // and has to give it back to the pool.
        GSTexture* temporary = nullptr;
        Run(1, 0x80, 1, [&](GSRendererHW& r) {
            r.drawPacket.colormask = 0xF;
            r.drawPacket.render_target = rt;
            // Set before the call, because a non-zero scan mask rules out primitive ids.
            r.drawPacket.ps.set_scanmsk(row.scanmsk);
            Flags f = row.flags;
            r.SetupDestinationAlpha(f, row.rta, temporary);
            const GSHWDrawPacket& p = r.drawPacket;
            EXPECT_EQ(p.destination_alpha, row.method);
            EXPECT_EQ(p.datm, row.datm);
            EXPECT_EQ(p.ps.date(), row.keyDate);
            EXPECT_EQ(p.depth.date(), row.depthDate);
            EXPECT_EQ(p.depth.date_one(), row.depthOne);
            const bool stencil = row.method == Stencil || row.method == StencilOne;
            EXPECT_EQ(temporary != nullptr, stencil);
            if (stencil) {
                EXPECT_EQ(p.depth_buffer, temporary);
            }
        });
        // Given back after Run has returned, since the packet uses this surface as its depth
        // buffer during the draw.
        if (temporary) device->ReturnTextureToPool(temporary);
        device->ReturnTextureToPool(rt);
    }
}

// When the surface cannot be allocated, the test moves to a full barrier or to primitive ids if it
// can, and is otherwise switched off. In each case the packet is left without a depth buffer and
// the one flag is cleared, as it belongs to the stencil method.
TEST_F(DestinationAlpha, WithoutAStencilSurfaceTheTestFallsBackAndSaysSo) {
    struct Row {
        const char* why;
        std::initializer_list<uint32_t> features;
        uint8_t oneBarrier;
        uint8_t method;
        bool dateAfter;
        const char* line;
        bool userSees;  // reaches a sink at the info level
    };
    using namespace feature;
    // The first row needs both the texture barrier feature and a barrier already requested in the
    // packet to reach Full. Only the row that loses the test logs at a level ordinary users see.
    const Row rows[] = {
        {"a barrier is wanted: full", {kStencilBuffer, kTextureBarrier}, 1, Full, true,
         "HW: Depth buffer creation failed for Stencil Date. Fallback to Full.", false},
        {"no barrier, no primitive ids: off", {kStencilBuffer}, 0, Off, false,
         "HW: Depth buffer creation failed for Stencil Date.", true},
        {"primitive ids", {kStencilBuffer, kPrimitiveId}, 0, PrimId, true,
         "HW: Depth buffer creation failed for Stencil Date. Fallback to PrimIDTracking.", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Features(row.features);
        GSTexture* rt = device->ObtainRenderTarget(64, 64, gs_texture_format::kColor, false, false);
        GSTexture* temporary = nullptr;
        std::vector<std::pair<ConsoleLevel, std::string>> lines;
        Run(0, 0x80, 1, [&](GSRendererHW& r) {
            r.drawPacket.colormask = 0xF;
            r.drawPacket.render_target = rt;
            r.drawPacket.require_one_barrier = row.oneBarrier;
            Flags f;
            f.date = true;
            // Set on purpose, so that the check below proves the fallback clears it.
            f.one = true;
            device->FailNextAllocations(2);  // the allocation and its retry after the pool is purged
            // The callback captures nothing, so it reaches this row's list through a static
            // pointer, which is set again for each row.
            static std::vector<std::pair<ConsoleLevel, std::string>>* sink;
            sink = &lines;
            // Installed at the developer level, as two of the three messages are too detailed for
            // the info level. The prefix check leaves out lines from other sources.
            ConsoleSetCallbackSink(kLevelDev, [](ConsoleLevel level, ConsoleColor, const std::string_view* text) {
                if (text->substr(0, 3) == "HW:") sink->emplace_back(level, std::string(*text));
            });
            r.SetupDestinationAlpha(f, false, temporary);
            // Removed right after the call, so later log output cannot write to a list that has
            // gone out of scope.
            ConsoleSetCallbackSink(0, nullptr);
            EXPECT_EQ(temporary, nullptr);
            EXPECT_EQ(r.drawPacket.depth_buffer, nullptr);
            EXPECT_EQ(r.drawPacket.destination_alpha, row.method);
            EXPECT_EQ(f.date, row.dateAfter);
            EXPECT_FALSE(f.one);
        });
        // Stops here unless there is exactly one line, because the checks below read lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].second, row.line);
        // A lower level number is more important, so a sink at the info level receives this line
        // if its level is at or below that.
        EXPECT_EQ(lines[0].first <= kLevelInfo, row.userSees);
        device->ReturnTextureToPool(rt);
    }
}

}  // namespace
