// The hardware draw, from the command log and the device's state after each packet: the colour-clip target's
// life, the feedback copies, the destination-alpha preparations, the expansion draws, raster-ordered targets and
// missing pipelines, with the texture pool unchanged by every draw. The pipelines are those of the Wine-accepted
// shaders of tfx.fx (D3D12TfxCorpus.h); where a shader is refused the draw is skipped, as on the device.
// Natively the untextured draws are also checked by pixels; oracle: the GS rules of the draw (a flat colour
// written where the triangle covers, the target's clear elsewhere).

#include <algorithm>

#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TfxCorpus.h"

namespace {

using d3d12_test::D3D12Test;
using Kind = D3D12RecordedCommand::Kind;

constexpr int32_t kSize = 128;

GSVertexGuest vertex(int x, int y, uint32_t rgba) {
    GSVertexGuest v{};
    v.XYZ.X = static_cast<uint16_t>(x * 16);
    v.XYZ.Y = static_cast<uint16_t>(y * 16);
    v.RGBAQ.R = static_cast<uint8_t>(rgba);
    v.RGBAQ.G = static_cast<uint8_t>(rgba >> 8);
    v.RGBAQ.B = static_cast<uint8_t>(rgba >> 16);
    v.RGBAQ.A = static_cast<uint8_t>(rgba >> 24);
    v.RGBAQ.Q = 1.0f;
    return v;
}

class D3D12HWDraw : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        UseTfxSource();
        // Feedback through barriers needs simultaneous-access textures, which neither runtime makes: copies.
        ActiveGSOptions.DeviceFeatureOverrideA = 0;
        ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
        color = MakeTexture(gs_texture_usage::kRenderTarget, gs_texture_format::kColor, kSize, kSize);
        depth = MakeTexture(gs_texture_usage::kDepthStencil, gs_texture_format::kDepthStencil, kSize, kSize);
        ASSERT_TRUE(color && depth);
        device->DeferColorClear(color.get(), 0xFF102030);
        device->DeferDepthClear(depth.get(), 0.0f);
    }
    void TearDown() override {
        if (device) {
            if (device->colclipTarget) device->ReturnTextureToPool(device->colclipTarget);
            device->colclipTarget = nullptr;
        }
        color.reset();
        depth.reset();
        D3D12Test::TearDown();
    }

    // An untextured flat triangle over the top-left half of the target, into the colour target only.
    GSHWDrawPacket packet(uint32_t rgba = 0x80FF0000) {
        vertices = {vertex(0, 0, rgba), vertex(kSize, 0, rgba), vertex(0, kSize, rgba)};
        indices = {0, 1, 2};
        GSHWDrawPacket p;
        p.render_target = color.get();
        p.vertex_array = vertices.data();
        p.index_array = indices.data();
        p.vertex_count = 3;
        p.index_count = 3;
        p.indices_per_primitive = 3;
        p.scissor_rect = p.drawarea = {0, 0, kSize, kSize};
        p.topology = 2;
        p.ps = d3d12_test::BaseTfxSelector().ps;
        p.colormask = 0xF;
        // Position = xy x scale - offset, y turned over by the shader.
        p.cb_vs.vertex_scale[0] = p.cb_vs.vertex_scale[1] = 2.0f / (kSize * 16);
        p.cb_vs.vertex_offset[0] = p.cb_vs.vertex_offset[1] = 1.0f;
        return p;
    }
    size_t pooled() const { return device->texturePool.size() + device->targetPool.size(); }
    // Over an empty pool, the draw leaves the pool holding exactly its temporaries: it keeps none of them.
    void drawReturningTemporaries(GSHWDrawPacket& p, size_t temporaries) {
        device->EmptyTexturePool();
        device->ExecuteHWDraw(p);
        EXPECT_EQ(pooled(), temporaries);
    }
    std::vector<D3D12RecordedCommand> commandsOf(Kind kind) {
        std::vector<D3D12RecordedCommand> out;
        for (const D3D12RecordedCommand& c : Commands())
            if (c.kind == kind) out.push_back(c);
        return out;
    }

    std::unique_ptr<GSTexture12> color, depth;
    std::vector<GSVertexGuest> vertices;
    std::vector<uint16_t> indices;
};

TEST_F(D3D12HWDraw, APlainDrawRecordsOneIndexedDrawAndPaintsItsTriangle) {
    StartCommandLog();
    GSHWDrawPacket p = packet();
    device->ExecuteHWDraw(p);
    const auto draws = commandsOf(Kind::DrawIndexed);
    ASSERT_EQ(draws.size(), 1u) << "the plain draw's pipeline is missing";
    EXPECT_EQ(draws[0].before, 3u);
    EXPECT_EQ(CountCommands(Kind::BeginRenderPass), 1u);
    // A second identical draw in the open pass: the draw alone.
    StartCommandLog();
    GSHWDrawPacket again = packet();
    device->ExecuteHWDraw(again);
    EXPECT_EQ(CountCommands(Kind::DrawIndexed), 1u);
    EXPECT_EQ(CountCommands(Kind::BeginRenderPass), 0u);
    EXPECT_EQ(CountCommands(Kind::SetPipeline), 0u);

    device->EndRenderPass();
    const std::vector<uint8_t> pixels = ReadTexture(*color);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(kSize * kSize * 4));
    // Inside (10, 10): the vertex colour; outside (120, 120): the clear.
    EXPECT_EQ(d3d12_test::ValueAt<uint32_t>(pixels, (10 * kSize + 10) * 4), 0x80FF0000u);
    EXPECT_EQ(d3d12_test::ValueAt<uint32_t>(pixels, (120 * kSize + 120) * 4), 0xFF102030u);
}

TEST_F(D3D12HWDraw, TheColourClipTargetStartsFromTheClearAndLivesUntilAResolve) {
    GSHWDrawPacket p = packet();
    p.ps.set_colclip_hw(1);
    p.drawarea = {0, 0, 20, 20};
    device->ExecuteHWDraw(p);
    GSTexture12* const clip = static_cast<GSTexture12*>(device->colclipTarget);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->format, gs_texture_format::kUNorm16Color);
    EXPECT_EQ(p.colclip_update_area, (GSRect{0, 0, 20, 20}));

    // A second NoModify draw: the same target, the area grown.
    GSHWDrawPacket second = packet();
    second.ps.set_colclip_hw(1);
    second.drawarea = {30, 30, 50, 60};
    second.colclip_update_area = p.colclip_update_area;
    device->ExecuteHWDraw(second);
    EXPECT_EQ(device->colclipTarget, clip);
    EXPECT_EQ(second.colclip_update_area, (GSRect{0, 0, 50, 60}));

    // The pass's clear: colour channels by 1/257 of their 8-bit fractions, which 16 bits hold as the 8-bit value.
    device->EndRenderPass();
    const std::vector<uint8_t> texels = ReadTexture(*clip);
    const size_t outside = (120 * kSize + 120) * 8;
    EXPECT_EQ(d3d12_test::ValueAt<uint16_t>(texels, outside + 0), 0x30u);
    EXPECT_EQ(d3d12_test::ValueAt<uint16_t>(texels, outside + 2), 0x20u);
    EXPECT_EQ(d3d12_test::ValueAt<uint16_t>(texels, outside + 4), 0x10u);
    EXPECT_EQ(d3d12_test::ValueAt<uint16_t>(texels, outside + 6), 0xFFFFu);

    // EarlyResolve: the grown area goes back into the frame first, and the target to the pool.
    StartCommandLog();
    const size_t before = pooled();
    GSHWDrawPacket early = packet();
    early.colclip_mode = 4;
    early.colclip_update_area = second.colclip_update_area;
    device->ExecuteHWDraw(early);
    EXPECT_EQ(device->colclipTarget, nullptr);
    EXPECT_EQ(pooled(), before + 1);
    const auto quads = commandsOf(Kind::Draw);
    ASSERT_EQ(quads.size(), 1u) << "the resolve quad";
    EXPECT_EQ(quads[0].before, 4u);
}

TEST_F(D3D12HWDraw, ResolveOnlyReturnsTheColourClipTargetToThePool) {
    GSHWDrawPacket p = packet();
    p.ps.set_colclip_hw(1);
    device->ExecuteHWDraw(p);
    ASSERT_NE(device->colclipTarget, nullptr);
    const size_t before = pooled();
    GSHWDrawPacket resolve = packet();
    resolve.ps.set_colclip_hw(1);
    resolve.colclip_mode = 2;
    resolve.colclip_update_area = p.colclip_update_area;
    device->ExecuteHWDraw(resolve);
    EXPECT_EQ(device->colclipTarget, nullptr);
    EXPECT_EQ(pooled(), before + 1);
}

TEST_F(D3D12HWDraw, FeedbackCopiesCopyTheTwoAreasApartOrTheirUnionOnce) {
    struct Case {
        GSRect draw, sample;
        std::vector<GSRect> copies;
    };
    const Case cases[] = {
        {{0, 0, 10, 10}, {100, 100, 110, 110}, {{0, 0, 10, 10}, {100, 100, 110, 110}}},
        {{0, 0, 10, 10}, {2, 2, 12, 12}, {{0, 0, 12, 12}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.sample.left));
        GSHWDrawPacket p = packet();
        p.ps.set_tex_is_fb(1);
        p.require_one_barrier = 1;
        p.tex_hazard = 1;
        p.drawarea = c.draw;
        p.samplearea = c.sample;
        StartCommandLog();
        drawReturningTemporaries(p, 1);
        const auto copies = commandsOf(Kind::CopyTexture);
        ASSERT_EQ(copies.size(), c.copies.size());
    }
}

TEST_F(D3D12HWDraw, StencilOneWithFeedbackClearsTheStencilInsideTheDrawAreaAndKeepsIt) {
    GSHWDrawPacket p = packet();
    p.depth_buffer = depth.get();
    p.depth.set_ztst(1);
    p.destination_alpha = 2;
    p.require_one_barrier = 1;
    p.ps.set_tex_is_fb(1);
    p.drawarea = {4, 4, 40, 40};
    StartCommandLog();
    device->ExecuteHWDraw(p);
    EXPECT_EQ(p.destination_alpha, 2u);
    EXPECT_FALSE(HasLine("DATE stencil pass unavailable"));
    std::vector<D3D12RecordedCommand> clears = commandsOf(Kind::ClearDepthStencil);
    std::erase_if(clears, [](const D3D12RecordedCommand& c) { return c.before != D3D12_CLEAR_FLAG_STENCIL; });
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].after, 1u);
    EXPECT_EQ(clears[0].bytes, 1u);
    const auto passes = commandsOf(Kind::BeginRenderPass);
    ASSERT_FALSE(passes.empty());
    EXPECT_EQ(PassAccessOf(passes.back().before, kPassStencilField),
              static_cast<uint32_t>(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE));
    EXPECT_EQ(PassAccessOf(passes.back().after, kPassStencilField),
              static_cast<uint32_t>(D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE));
}

TEST_F(D3D12HWDraw, StencilDateWithoutItsMarksDropsTheDraw) {
    GSHWDrawPacket p = packet();
    p.depth_buffer = depth.get();
    p.destination_alpha = 1;
    StartCommandLog();
    device->ExecuteHWDraw(p);
    EXPECT_TRUE(HasLine("D3D12: DATE stencil pass unavailable, draw dropped"));
    EXPECT_EQ(CountCommands(Kind::DrawIndexed), 0u);
}

TEST_F(D3D12HWDraw, TriangleAA1DrawsThirteenVerticesPerIndexWithTheIndexOffsetInTheRootConstants) {
    color.reset();
    depth.reset();
    ShutdownDevice();
    // The vertex shader reads the indices from the vertex-resource stream, which coverage alpha (with texture
    // barriers) sizes.
    ActiveGSOptions.DeviceFeatureOptionA = 1;
    ActiveGSOptions.DeviceFeatureOverrideA = GSRenderOptions{}.DeviceFeatureOverrideA;
    ASSERT_TRUE(CreateDevice());
    ASSERT_TRUE(device->HasFeature(gs_device_feature::kCoverageAlpha));
    color = MakeTexture(gs_texture_usage::kRenderTarget, gs_texture_format::kColor, kSize, kSize);
    GSHWDrawPacket p = packet();
    p.vs.set_expand(5);
    std::vector<uint16_t> many(30);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint16_t>(i % 3);
    p.index_array = many.data();
    p.index_count = 30;
    ASSERT_TRUE(device->UploadHWDrawGeometry(p));
    // The expanding vertex shader is refused by Wine's compiler: the plain pipeline stands in for the draw.
    device->BindRenderTargets(color.get(), nullptr, nullptr, {0, 0, kSize, kSize}, false, {kSize, kSize});
    device->BeginRenderPassForTargets();
    device->SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    ASSERT_TRUE(device->BindHWPipeline(d3d12_test::BaseTfxSelector()));
    StartCommandLog();
    device->DrawIndexedRange(p, 4, 30);
    const auto draws = commandsOf(Kind::Draw);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].before, 390u);
    EXPECT_EQ(CountCommands(Kind::DrawIndexed), 0u);
    EXPECT_EQ(device->TfxRootConstants()[0], device->DrawVertexStart());
    EXPECT_EQ(device->TfxRootConstants()[1], device->DrawIndexStart() + 4);
    device->EndRenderPass();
}

TEST_F(D3D12HWDraw, ARasterOrderedColourDrawBindsNoColourTargetAndWritesEveryChannelUnblended) {
    std::unique_ptr<GSTexture12> storage = MakeTexture(gs_texture_usage::kRenderTarget | gs_texture_usage::kStorage,
                                                      gs_texture_format::kColor, kSize, kSize);
    ASSERT_TRUE(storage);
    GSHWDrawPacket p = packet();
    p.render_target = storage.get();
    p.ps.set_rov_color(1);
    p.blend.set_enable(1);
    p.colormask = 0x3;
    device->ExecuteHWDraw(p);
    const HWPipelineSelector& s = device->CurrentSelector();
    EXPECT_EQ(s.bits & d3d12_selector::kColorTarget, 0u);
    EXPECT_EQ(s.blend.bytes[0] | s.blend.bytes[1] | s.blend.bytes[2] | s.blend.bytes[3], 0);
    EXPECT_EQ(s.colorMask, 0xFu);
    EXPECT_EQ(device->CurrentRenderTarget(), nullptr);
    EXPECT_EQ(device->StorageSlots()[0].index, storage->Uav().index);
    device->EndRenderPass();
}

TEST_F(D3D12HWDraw, PrimitiveIdDateMarksBothKeysAndReturnsItsImage) {
    GSHWDrawPacket p = packet();
    p.destination_alpha = 3;
    p.ps.set_date(1);
    p.alpha_second_pass.set_enable(1);
    drawReturningTemporaries(p, 1);
    EXPECT_EQ(p.ps.date(), 3u);
    EXPECT_EQ(p.alpha_second_pass.ps.date(), 3u);
    EXPECT_EQ(device->CurrentSelector().ps.date(), 3u);
}

TEST_F(D3D12HWDraw, AMissingPipelineSkipsItsPassSilentlyAndTheRestGoesOn) {
    // The sprite expansion's vertex shader is refused: the main draw is skipped, its feedback copy is made and
    // returned.
    GSHWDrawPacket p = packet();
    p.vs.set_expand(3);
    p.ps.set_tex_is_fb(1);
    p.require_one_barrier = 1;
    p.tex_hazard = 1;
    StartCommandLog();
    const size_t lines = Lines().size();
    drawReturningTemporaries(p, 1);
    EXPECT_EQ(CountCommands(Kind::DrawIndexed), 0u);
    EXPECT_EQ(CountCommands(Kind::CopyResource), 1u) << "the feedback copy of the whole target";
    // The compiler's refusal is the cache's to log; the device adds nothing.
    const std::vector<std::string> after = Lines();
    EXPECT_TRUE(std::none_of(after.begin() + static_cast<std::ptrdiff_t>(lines), after.end(),
                             [](const std::string& l) { return l.find("D3D12:") != std::string::npos; }))
        << testing::PrintToString(after);
}

TEST_F(D3D12HWDraw, AShaderDepthReadWithoutBarriersSamplesACopyOfTheDepth) {
    // The alpha test keeps the frame where it fails, taking the depth the shader reads back; a depth test in the
    // shader reads it too. The renderer's scratch copy comes first (usage 6, which libvkd3d refuses: the copy is
    // then the depth target's).
    for (const bool shaderTest : {false, true}) {
        SCOPED_TRACE(shaderTest);
        GSHWDrawPacket p = packet();
        p.depth_buffer = depth.get();
        p.depth.set_ztst(1);
        p.depth.set_zwe(1);
        if (shaderTest) {
            p.ps.set_ztst(2);
        } else {
            p.ps.set_atst(1);
            p.ps.set_afail(1);
        }
        p.drawarea = {4, 4, 40, 40};
        device->EmptyTexturePool();
        device->CopyRectToScratchTarget(depth.get(), p.drawarea);
        drawReturningTemporaries(p, 1);
        ASSERT_EQ(device->targetPool.size(), 1u);
        const auto* copy = static_cast<GSTexture12*>(device->targetPool.Value(device->targetPool.First()));
        EXPECT_EQ(copy->format, gs_texture_format::kFloat32);
        EXPECT_EQ(device->TextureSlots()[4].index, copy->Srv().index);
        if (device->scratchTarget) device->ReleaseScratchTarget();
    }
    // A draw that reads no depth makes no copy.
    GSHWDrawPacket plain = packet();
    plain.depth_buffer = depth.get();
    plain.depth.set_ztst(1);
    drawReturningTemporaries(plain, 0);
}

}  // namespace
