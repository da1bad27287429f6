/*
 * Runs PrepareHLEHardwareDraw and EndHLEHardwareDraw as a pair and checks the draw record that
 * passes between them. Prepare fills the renderer's record and returns a reference to it, so a
 * test can still change depth writes or blending before End settles the rest and issues the draw.
 * The same reference then shows what End decided: how a texture that is also bound as a target is
 * read, which colour outputs remain and whether a barrier is needed. The device records its calls,
 * which is how draws and copies are counted.
 */
#include <gtest/gtest.h>

#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSRendererHWTestSupport.h"

namespace {

using testing_support::RendererTest;

constexpr uint32_t kExecuteHWDraw = 36;

class ReplacementDraws : public RendererTest {
protected:
    GSTexture* Target(int32_t w, int32_t h, uint8_t usage = gs_texture_usage::kRenderTarget,
                      uint8_t format = gs_texture_format::kColor) {
        return device->AllocateTexture(usage, w, h, 1, format);
    }
    // The kept textures are deleted before the base class runs its own teardown.
    void TearDown() override {
        for (GSTexture* t : made) delete t;
        RendererTest::TearDown();
    }
    // Hands ownership to the fixture and returns the same pointer, so an allocation can be wrapped
    // in place. Keeping one texture twice would delete it twice.
    GSTexture* Keep(GSTexture* t) {
        made.push_back(t);
        return t;
    }
    size_t Draws() const { return CallsOf(kExecuteHWDraw).size(); }
    // Walks the pool's index-linked list up to its end marker and compares addresses only, without
    // looking into the textures.
    bool InTexturePool(const GSTexture* t) const {
        const FastList<GSTexture*>& pool = device->texturePool;
        for (uint16_t i = pool.First(); i != FastList<GSTexture*>::kEnd; i = pool.Next(i))
            if (pool.Value(i) == t) return true;
        return false;
    }
    std::vector<GSTexture*> made;
};

TEST_F(ReplacementDraws, PrepareFillsTheRecordForTheTargetsRectangle) {
    GSTexture* rt = Keep(Target(1280, 896));
    GSTexture* source = Keep(Target(640, 448, gs_texture_usage::kSampled));
    // Set before Prepare and expected unchanged at the end: Prepare must not clear this field of
    // the record.
    renderer->drawPacket.colclip_mode = 3;
    const GSHWDrawPacket& p = renderer->PrepareHLEHardwareDraw(rt, nullptr, 2.0f, source, 1.0f, 16, 8, 656, 456);

    EXPECT_EQ(p.vertex_count, 4u);
    // Two triangles share the edge between vertices 1 and 2, so four vertices are enough for the
    // rectangle.
    EXPECT_EQ(std::vector<uint16_t>(p.index_array, p.index_array + p.index_count),
              (std::vector<uint16_t>{0, 1, 2, 2, 1, 3}));
    EXPECT_EQ(p.vertex_array[3].XYZ.X, 656 * 16);
    EXPECT_EQ(p.vertex_array[3].UV.V, 456 * 16);
    EXPECT_EQ(p.vertex_array[1].XYZ.Y, 8 * 16);
    EXPECT_EQ(p.topology, 2);
    EXPECT_EQ(p.colormask, 0xF);
    EXPECT_EQ(p.depth.ztst(), 1u);
    EXPECT_EQ(p.depth.zwe(), 0u);
    EXPECT_EQ(p.ps.tfx(), 1u);
    EXPECT_EQ(p.vs.tme(), 1u);
    // The scissor is the whole target, not the rectangle from (16, 8) to (656, 456) that is drawn.
    EXPECT_EQ(p.scissor_rect, (GSRect{0, 0, 1280, 896}));
    EXPECT_EQ(p.colclip_mode, 3);
    // A 640 x 448 picture at scale 2 in a target of twice its size.
    EXPECT_FLOAT_EQ(p.cb_vs.vertex_scale[0], 4.0f / (16.0f * 1280.0f));
    EXPECT_FLOAT_EQ(p.cb_vs.vertex_scale[1], 4.0f / (16.0f * 896.0f));
    // Clip space is 2 wide, so one pixel is 2/1280 of it and the 1/1280 taken off is half a pixel.
    EXPECT_FLOAT_EQ(p.cb_vs.vertex_offset[0], 1.0f - 1.0f / 1280.0f);
    EXPECT_FLOAT_EQ(p.cb_vs.vertex_offset[1], 1.0f - 1.0f / 896.0f);
    // Texture coordinates are in sixteenths of a texel, so 1/16 is divided by the source's width
    // of 640.
    EXPECT_FLOAT_EQ(p.cb_vs.texture_scale[0], 0.0625f / 640.0f);
    EXPECT_EQ(p.cb_ps.WH[2], 640.0f);
}

TEST_F(ReplacementDraws, ADepthOnlyDrawHasNoColourAndTheDepthBuffersScissor) {
    GSTexture* depth = Keep(Target(512, 256, gs_texture_usage::kDepthStencil, gs_texture_format::kDepthStencil));
    GSHWDrawPacket& p = renderer->PrepareHLEHardwareDraw(nullptr, depth, 1.0f, nullptr, 1.0f, 0, 0, 512, 256);
    EXPECT_EQ(p.scissor_rect, (GSRect{0, 0, 512, 256}));
    EXPECT_EQ(p.ps.tfx(), 4u);
    renderer->EndHLEHardwareDraw(false);
    ASSERT_EQ(Draws(), 1u);
    // Read after End through the same reference: with no colour target bound, both colour outputs
    // are switched off.
    EXPECT_EQ(p.ps.no_color(), 1u);
    EXPECT_EQ(p.ps.no_color1(), 1u);
}

TEST_F(ReplacementDraws, ATextureThatIsABoundTargetIsReadInPlaceOrCopied) {
    struct Case {
        const char* why;
        bool fromDepth, force, depthWrites;
        uint32_t features;
        bool copied;
    };
    const uint32_t sampleWhileTesting = 1u << gs_device_feature::kDepthTestAndSample;
    const Case cases[] = {
        {"the render target, not forced: read as the frame", false, false, false, 0, false},
        {"the render target, forced", false, true, false, 0, true},
        {"the depth buffer, not written, on a device that samples it while testing", true, false, false,
         sampleWhileTesting, false},
        {"the depth buffer the draw writes, even on that device", true, false, true, sampleWhileTesting, true},
        {"the depth buffer on a device that cannot", true, false, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        device->features = c.features;
        // Without this the copies and draws of earlier cases would be counted too.
        device->ClearCalls();
        GSTexture* rt = Keep(Target(64, 64));
        GSTexture* depth = Keep(Target(64, 64, gs_texture_usage::kDepthStencil, gs_texture_format::kDepthStencil));
        GSTexture* source = c.fromDepth ? depth : rt;
        GSHWDrawPacket& p = renderer->PrepareHLEHardwareDraw(rt, depth, 1.0f, source, 1.0f, 0, 0, 32, 32);
        // Must come between the two calls, because End looks at depth writes to choose between
        // sampling the bound depth buffer and copying it.
        p.depth.set_zwe(c.depthWrites);
        renderer->EndHLEHardwareDraw(c.force);
        ASSERT_EQ(Draws(), 1u);
        EXPECT_EQ(CountOf(GSHeadlessCall::Object::Device, "CopyTextureRect"), c.copied ? 1u : 0u);
        if (c.copied) {
            EXPECT_NE(p.source_texture, source);
            EXPECT_NE(p.source_texture, nullptr);
            EXPECT_TRUE(InTexturePool(p.source_texture));  // the copy went back after the draw
        } else {
            // A frame read in place leaves the texture slot empty, as the shader takes it from the
            // target; a depth buffer read in place stays in the slot.
            EXPECT_EQ(p.source_texture, c.fromDepth ? depth : nullptr);
        }
        EXPECT_EQ(p.ps.tex_is_fb(), !c.fromDepth && !c.force ? 1u : 0u);
    }
}

TEST_F(ReplacementDraws, TheFrameReadInPlaceNeedsABarrierWithoutFramebufferFetch) {
    for (const bool fetch : {false, true}) {
        SCOPED_TRACE(fetch);
        device->features = fetch ? 1u << gs_device_feature::kFramebufferFetch : 0u;
        GSTexture* rt = Keep(Target(64, 64));
        GSHWDrawPacket& p = renderer->PrepareHLEHardwareDraw(rt, nullptr, 1.0f, rt, 1.0f, 0, 0, 64, 64);
        renderer->EndHLEHardwareDraw(false);
        EXPECT_EQ(p.require_one_barrier, fetch ? 0 : 1);
    }
}

TEST_F(ReplacementDraws, ASecondColourOutputStaysWhenTheBlendReadsIt) {
    GSTexture* rt = Keep(Target(64, 64));
    struct Case {
        uint32_t source, destination, noColor1;
    };
    // With factors 6 and 7 the second output is dropped. Source factor 4 alone or destination
    // factor 11 alone is enough to keep it.
    for (const Case& c : {Case{6, 7, 1}, Case{4, 7, 0}, Case{6, 11, 0}}) {
        GSHWDrawPacket& p = renderer->PrepareHLEHardwareDraw(rt, nullptr, 1.0f, nullptr, 1.0f, 0, 0, 64, 64);
        p.blend.set_enable(1);
        p.blend.set_src_factor(c.source);
        p.blend.set_dst_factor(c.destination);
        renderer->EndHLEHardwareDraw(false);
        EXPECT_EQ(p.ps.no_color1(), c.noColor1) << c.source << ", " << c.destination;
        EXPECT_EQ(p.ps.no_color(), 0u);
    }
}

TEST_F(ReplacementDraws, ACopyThePoolCannotGiveDropsTheDrawWithItsErrorLine) {
    gs_test::LogCapture log;
    GSTexture* rt = Keep(Target(64, 64));
    renderer->PrepareHLEHardwareDraw(rt, nullptr, 1.0f, rt, 1.0f, 0, 0, 64, 64);
    // Armed only after the target exists, otherwise its own allocation would use up a failure.
    // Forcing the copy below then makes End ask the pool for a texture.
    device->FailNextAllocations(2);  // the pool retries once after emptying itself
    renderer->EndHLEHardwareDraw(true);
    EXPECT_TRUE(log.has("HW: Texture allocation failure in EndHLEHardwareDraw()"));
    EXPECT_EQ(Draws(), 0u);
}

}  // namespace
