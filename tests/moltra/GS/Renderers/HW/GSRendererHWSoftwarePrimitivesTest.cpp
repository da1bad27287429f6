#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/moltra/GS/Renderers/HW/GSRendererHWPipelineTestSupport.h"

namespace {

using gs_test::Vertex;
using testing_support::PipelineScene;
using testing_support::PipelineTest;
namespace prim = gs_test::prim;

class SoftwarePrimitives : public PipelineTest {
public:
    struct Case {
        const char* why;
        std::function<void(GSDrawEnvironment&, GSContextRegisters&, PipelineScene&)> setup;
        std::function<void(SoftwarePrimitives&, GSRendererHW&)> before;
        bool noColour = false, noDepth = true, texturedSprites = true;
        bool result = false;
    };

    // An untextured opaque sprite into a 32-bit frame of width 4 (256 pixels) at block 0, the width limit
    // 8 and level 1, unless the case changes them.
    void Check(const Case& c) {
        SCOPED_TRACE(c.why);
        ActiveGSOptions.HwDrawModeH = 8;
        ActiveGSOptions.HwDrawModeI = 1;
        InDraw(
            [&](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
                ctx.FRAME.raw = gs_test::regFrame(0, 4, psm::C_32, 0);
                s = {{Vertex(0, 0).rgba(0x80, 0x80, 0x80, 0x80), Vertex(16 * 16, 16 * 16).rgba(0x80, 0x80, 0x80, 0x80)},
                     {0, 1}};
                if (c.setup) c.setup(env, ctx, s);
            },
            [&](GSRendererHW& r) {
                if (c.before) c.before(*this, r);
                EXPECT_EQ(r.CanUseSoftwarePrimitives(c.noColour, c.noDepth, c.texturedSprites), c.result);
                r.splitShufflePages = 0;
            },
            2);
    }
    // A 32-bit target at block bp holding valid data over (0, 0, 64, 32).
    GSTextureCache::Target* Drawn(uint32_t bp, uint32_t psmCode) {
        GSTextureCache::Target* t = MakeTarget(bp, 1, psmCode, 64, 32);
        t->validRGB = t->validAlphaLow = t->validAlphaHigh = 1;
        t->drawnRect = t->validRect;
        return t;
    }
};

const auto kTextured = [](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
    env.PRIM.raw = prim::kSprite | prim::kTme | prim::kFst;
    ctx.TEX0.raw = 0x1000 | uint64_t{1} << 14 | gs_test::tex0(psm::P_8, 6, 5);
    s.vertices[0].XYZ.X = 0, s.vertices[0].XYZ.Y = 0;
    s.vertices[0].UV.U = 0, s.vertices[0].UV.V = 0;
    s.vertices[1].UV.U = 16 * 16, s.vertices[1].UV.V = 16 * 16;
};

TEST_F(SoftwarePrimitives, TheOptionsAndTheDrawGateThePath) {
    const Case cases[] = {
        {"default options refuse", nullptr,
         [](SoftwarePrimitives&, GSRendererHW&) { ActiveGSOptions.HwDrawModeH = 0; }, false, true, true, false},
        {"an opaque untextured sprite", nullptr, nullptr, false, true, true, true},
        {"no colour output", nullptr, nullptr, true, true, true, false},
        {"a depth buffer", nullptr, nullptr, false, false, true, false},
        {"level 0 takes textured sprites only", nullptr,
         [](SoftwarePrimitives&, GSRendererHW&) { ActiveGSOptions.HwDrawModeI = 0; }, false, true, false, false},
        {"a frame wider than the limit",
         [](GSDrawEnvironment&, GSContextRegisters& ctx, PipelineScene&) {
             ctx.FRAME.raw = gs_test::regFrame(0, 10, psm::C_32, 0);
         },
         nullptr, false, true, true, false},
        {"a frame of width 32 passes whatever the limit",
         [](GSDrawEnvironment&, GSContextRegisters& ctx, PipelineScene&) {
             ctx.FRAME.raw = gs_test::regFrame(0, 32, psm::C_32, 0);
         },
         nullptr, false, true, true, true},
        {"a blended draw below level 2",
         [](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
             env.PRIM.raw |= prim::kAbe;
             ctx.ALPHA.raw = gs_test::alpha(0, 1, 0, 1, 0);
             for (GSVertexGuest& v : s.vertices) v.RGBAQ.A = 0x40;
         },
         nullptr, false, true, true, false},
        {"a split shuffle is running", nullptr,
         [](SoftwarePrimitives&, GSRendererHW& r) { r.splitShufflePages = 2; }, false, true, true, false},
    };
    for (const Case& c : cases) Check(c);
}

TEST_F(SoftwarePrimitives, WithoutASampledTargetTheFrameDecides) {
    const auto blended = [](uint64_t alpha, uint8_t a) {
        return [=](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
            env.PRIM.raw |= prim::kAbe;
            ctx.ALPHA.raw = alpha;
            for (GSVertexGuest& v : s.vertices) v.RGBAQ.A = a;
        };
    };
    const auto partialMask = [](GSDrawEnvironment&, GSContextRegisters& ctx, PipelineScene&) {
        ctx.FRAME.raw = gs_test::regFrame(0, 4, psm::C_32, 0x0000FF00);
    };
    const Case cases[] = {
        // 5a: the mask is all or nothing.
        {"level 2, a blend whose result is Cs",
         blended(gs_test::alpha(1, 1, 0, 0, 0), 0x40),
         [](SoftwarePrimitives&, GSRendererHW&) { ActiveGSOptions.HwDrawModeI = 2; }, false, true, true, true},
        {"level 2, Cs - Cd at alpha 128 onto Cd",
         blended(gs_test::alpha(0, 1, 0, 1, 0), 0x80),
         [](SoftwarePrimitives&, GSRendererHW&) { ActiveGSOptions.HwDrawModeI = 2; }, false, true, true, true},
        {"level 2, a blend that reads the frame",
         blended(gs_test::alpha(0, 1, 0, 1, 0), 0x40),
         [](SoftwarePrimitives&, GSRendererHW&) { ActiveGSOptions.HwDrawModeI = 2; }, false, true, true, false},
        // 5b: a partial mask keeps the frame's other bytes.
        {"a partial mask without a frame target", partialMask, nullptr, false, true, true, true},
        {"a partial mask over a frame target local memory does not hold", partialMask,
         [](SoftwarePrimitives& t, GSRendererHW&) { t.Drawn(0, psm::C_32); }, false, true, true, false},
        {"a partial mask over a frame target written by the CPU there", partialMask,
         [](SoftwarePrimitives& t, GSRendererHW&) {
             t.Drawn(0, psm::C_32)->dirtyRegions.push_back(DirtyRegion({0, 0, 64, 32}, psm::C_32, 1, 0xF, true));
         },
         false, true, true, true},
    };
    for (const Case& c : cases) Check(c);
}

TEST_F(SoftwarePrimitives, ASampledTargetIsReadBackBeforeTheCpuDraws) {
    const Case refused[] = {
        {"the target lacks the colour the draw reads", kTextured,
         [](SoftwarePrimitives& t, GSRendererHW&) { t.Drawn(0x1000, psm::C_32)->validRGB = 0; }, false, true, true,
         true},
        {"the texture shares the target's layout", [](GSDrawEnvironment& env, GSContextRegisters& ctx,
                                                      PipelineScene& s) {
             kTextured(env, ctx, s);
             ctx.TEX0.raw = 0x1000 | uint64_t{1} << 14 | gs_test::tex0(psm::C_24, 6, 5);
         },
         [](SoftwarePrimitives& t, GSRendererHW&) { t.Drawn(0x1000, psm::C_32); }, false, true, true, false},
        {"a 16-bit texture of a 32-bit target", [](GSDrawEnvironment& env, GSContextRegisters& ctx,
                                                   PipelineScene& s) {
             kTextured(env, ctx, s);
             ctx.TEX0.raw = 0x1000 | uint64_t{1} << 14 | gs_test::tex0(psm::C_16, 6, 5);
         },
         [](SoftwarePrimitives& t, GSRendererHW&) { t.Drawn(0x1000, psm::C_32); }, false, true, true, false},
    };
    for (const Case& c : refused) Check(c);

    // An 8-bit texture over a 32-bit target: the target's drawn rectangle goes to local memory first.
    GSTextureCache::Target* target = nullptr;
    Check({"the drawn rectangle is read back", kTextured,
           [&](SoftwarePrimitives& t, GSRendererHW&) {
               target = t.Drawn(0x1000, psm::C_32);
               const std::vector<uint32_t> texels(64 * 32, 0x11223344);
               target->texture->UploadRect({0, 0, 64, 32}, texels.data(), 64 * 4, 0);
               static_cast<GSDeviceHeadless*>(ActiveGSDevice.get())->ClearCalls();
           },
           false, true, true, true});
    EXPECT_GE(CountOf(GSHeadlessCall::Object::DownloadTexture, "CopyRectFromTexture"), 1u);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{63, 31}})
        EXPECT_EQ(GSPixelFormatTable[psm::C_32].readPixel(renderer->localMemory, x, y, 0x1000, 1), 0x11223344u);
}

}  // namespace
