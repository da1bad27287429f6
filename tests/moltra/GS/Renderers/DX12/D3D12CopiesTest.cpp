// The copy and stretch slots on both runtimes: copies from the command log and by the bytes the copy engine moves
// (exact), the render passes stretches begin, and the strip a batch uploads. Their pixels are checked natively
// (D3D12ConvertPixelsTest.cpp).

#include <gmock/gmock.h>

#include <cstring>

#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12FixtureShaders.h"
#include "tests/moltra/GS/Renderers/ConvertTexels.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

namespace {

using d3d12_test::D3D12Test;
using Kind = D3D12RecordedCommand::Kind;
using namespace shader_convert;
using testing::ElementsAre;
namespace usage = gs_texture_usage;
namespace format = gs_texture_format;

using convert_texels::PatternFor;
using convert_texels::PixelOf;

// Checks copies, stretches and batches by what they record as well as by the bytes they leave. A
// test prepares its textures, starts the command log, makes the call and then looks at the
// recorded commands, the texture states or the global counters. The order matters: uploads from
// the preparation stay out of the log, and the commands are counted before ReadTexture can add its
// own. The batch test reads the vertex and index streams directly, and the last test draws with a
// pipeline of its own to make root constants readable.
class D3D12Copies : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
    }

    // Gives one word for each render pass begun since the log was started, in recording order.
    // PassAccessOf takes the access type of an attachment out of it.
    std::vector<uint32_t> passBegins() {
        std::vector<uint32_t> begins;
        for (const D3D12RecordedCommand& c : Commands())
            if (c.kind == Kind::BeginRenderPass) begins.push_back(c.before);
        return begins;
    }
    static double counter(int which) { return GSGlobalPerfCounters.counters[which]; }
};

// ---------------------------------------------------------------------------------------------------------------
// Texture copies, on both runtimes.

TEST_F(D3D12Copies, AnEmptyOrInvertedRectangleRecordsNothing) {
    auto a = MakeTextureHolding(usage::kRenderTarget, format::kColor, 8, 8, {});
    auto b = MakeTextureHolding(usage::kRenderTarget, format::kColor, 8, 8, {});
    // Starting the log after the textures are made keeps their creation out of it, so an empty log
    // speaks for the copies alone.
    StartCommandLog();
    const double copies = counter(gs_perf_counter::kTextureCopies);
    // In order: no width, no height, left 5 beyond right 4, and top 6 beyond bottom 2.
    for (const GSRect r : {GSRect{4, 4, 4, 8}, GSRect{4, 4, 8, 4}, GSRect{5, 0, 4, 8}, GSRect{0, 6, 8, 2}})
        device->CopyTextureRect(a.get(), b.get(), r, 0, 0);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(counter(gs_perf_counter::kTextureCopies), copies);
}

TEST_F(D3D12Copies, AFullCopyOfAClearedSourceMovesTheClear) {
    auto source = MakeTextureHolding(usage::kRenderTarget, format::kColor, 16, 16, {});
    auto target = MakeTextureHolding(usage::kRenderTarget, format::kColor, 16, 16, PatternFor(format::kColor, 256, 1));
    // The clear is put off: the colour is held in clearValue while the texture's state is
    // ClearPending. A copy of the whole texture can therefore pass on the value without touching
    // the GPU, and the target's old pattern is given up.
    device->DeferColorClear(source.get(), 0x11223344);
    StartCommandLog();
    device->CopyTextureRect(source.get(), target.get(), {0, 0, 16, 16}, 0, 0);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(target->state, GSTextureState::ClearPending);
    EXPECT_EQ(target->clearValue, 0x11223344u);
    // The source keeps its own pending clear; the copy shares the value and does not use it up.
    EXPECT_EQ(source->state, GSTextureState::ClearPending);
}

// A partial copy of a cleared source writes the clear value over the copied rectangle only; the rest of the
// destination keeps its bytes.
TEST_F(D3D12Copies, APartialCopyOfAClearedSourceClearsOnlyItsRectangle) {
    const std::vector<uint8_t> before = PatternFor(format::kColor, 24 * 24, 2);
    auto source = MakeTextureHolding(usage::kRenderTarget, format::kColor, 8, 8, {});
    auto target = MakeTextureHolding(usage::kRenderTarget, format::kColor, 24, 24, before);
    device->DeferColorClear(source.get(), 0x80402010);
    StartCommandLog();
    device->CopyTextureRect(source.get(), target.get(), {0, 0, 8, 8}, 5, 9);
    // The source's texels do not hold the colour yet, so copying them would move stale bytes. One
    // clear limited to the rectangle does the work instead.
    EXPECT_EQ(CountCommands(Kind::CopyTexture) + CountCommands(Kind::CopyResource), 0u);
    EXPECT_EQ(CountCommands(Kind::ClearRenderTarget), 1u);
    // A pending clear would stand for the whole texture, and this target must keep its pixels
    // outside the rectangle.
    EXPECT_EQ(target->state, GSTextureState::Valid);
    const std::vector<uint8_t> after = ReadTexture(*target);
    ASSERT_EQ(after.size(), before.size());
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 24; ++x) {
            // The 8 by 8 rectangle placed at (5, 9) covers x 5 to 12 and y 9 to 16. The four bytes
            // of the clear value differ, so exchanged channels would show as well.
            const bool inside = x >= 5 && x < 13 && y >= 9 && y < 17;
            ASSERT_EQ(PixelOf(after, y * 24 + x), inside ? 0x80402010u : PixelOf(before, y * 24 + x)) << x << ", " << y;
        }
}

TEST_F(D3D12Copies, DepthIsCopiedWholeAndNotAtAllBetweenOtherSizes) {
    auto small = MakeTextureHolding(usage::kDepthStencil, format::kDepthStencil, 8, 8, {});
    auto large = MakeTextureHolding(usage::kDepthStencil, format::kDepthStencil, 16, 16, {});
    auto other = MakeTextureHolding(usage::kDepthStencil, format::kDepthStencil, 8, 8, {});
    StartCommandLog();
    // Direct3D 12 copies depth-stencil textures only as whole subresources, and a resource copy
    // needs equal sizes. For 8 by 8 into 16 by 16 neither is possible, so nothing is recorded.
    device->CopyTextureRect(small.get(), large.get(), {0, 0, 8, 8}, 0, 0);
    EXPECT_TRUE(Commands().empty());
    // Equal sizes: a rectangle of it copies the whole resource, both planes.
    device->CopyTextureRect(small.get(), other.get(), {2, 2, 4, 4}, 2, 2);
    EXPECT_EQ(CountCommands(Kind::CopyResource), 1u);
    EXPECT_EQ(CountCommands(Kind::CopyTexture), 0u);
    // Both textures stay in their copy states after the call; a later use has to move them on from
    // there.
    EXPECT_EQ(other->State(), GSTexture12::ResourceState::CopyDst);
    EXPECT_EQ(small->State(), GSTexture12::ResourceState::CopySrc);
}

TEST_F(D3D12Copies, APartialCopyLandsAtTheOffsetAndAWholeOneCopiesTheResource) {
    const std::vector<uint8_t> bytes = PatternFor(format::kColor, 16 * 16, 3);
    const std::vector<uint8_t> before = PatternFor(format::kColor, 16 * 16, 4);
    auto source = MakeTextureHolding(usage::kRenderTarget, format::kColor, 16, 16, bytes);
    auto target = MakeTextureHolding(usage::kRenderTarget, format::kColor, 16, 16, before);
    // Binds the source before the copy, so that the check below can see it replaced by the null
    // texture. A texture in a copy state must not stay bound for sampling.
    device->SetTextureSlot(0, source->Srv());
    StartCommandLog();
    const double copies = counter(gs_perf_counter::kTextureCopies);
    device->CopyTextureRect(source.get(), target.get(), {2, 3, 6, 5}, 9, 10);
    EXPECT_EQ(counter(gs_perf_counter::kTextureCopies), copies + 1);
    EXPECT_EQ(CountCommands(Kind::CopyTexture), 1u);
    EXPECT_EQ(device->TextureSlots()[0].index, device->NullTexture()->Srv().index) << "the source left slot 0";
    const std::vector<uint8_t> moved = ReadTexture(*target);
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x) {
            const bool inside = x >= 9 && x < 13 && y >= 10 && y < 12;
            // The target pixel is carried back to its source: (9, 10) comes from (2, 3), which is
            // index 3 * 16 + 2 = 50. The rectangle is 4 by 2 pixels, so x 9 to 12 and y 10 to 11
            // change.
            const uint32_t want = inside ? PixelOf(bytes, (y - 10 + 3) * 16 + x - 9 + 2) : PixelOf(before, y * 16 + x);
            ASSERT_EQ(PixelOf(moved, y * 16 + x), want) << x << ", " << y;
        }

    // A new log, so that the earlier partial copy and the readback are not counted with the whole
    // copy.
    StartCommandLog();
    device->CopyTextureRect(source.get(), target.get(), {0, 0, 16, 16}, 0, 0);
    EXPECT_EQ(CountCommands(Kind::CopyResource), 1u);
    EXPECT_EQ(ReadTexture(*target), bytes);
}

// ---------------------------------------------------------------------------------------------------------------
// Stretches.

TEST_F(D3D12Copies, AWholeStretchWithEveryChannelDiscardsAndAMaskedOnePreserves) {
    auto source = MakeTextureHolding(usage::kSampled, format::kColor, 8, 8, PatternFor(format::kColor, 64, 5));
    auto target = MakeTextureHolding(usage::kRenderTarget, format::kColor, 16, 16, PatternFor(format::kColor, 256, 6));
    struct Row {
        uint32_t mask;
        GSRectF rect;
        uint32_t begin;
    };
    // Only the first row replaces every byte of the target, so only there may the old contents be
    // dropped. Mask 0x7 leaves alpha and the third rectangle leaves the right half, and both need
    // the old pixels loaded.
    const Row rows[] = {{0xF, {0, 0, 16, 16}, D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD},
                        {0x7, {0, 0, 16, 16}, D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE},
                        {0xF, {0, 0, 8, 16}, D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "mask " << row.mask << ", right " << row.rect.right);
        // Ends the pass of the row before. If it were still open, the next stretch could go on in
        // it and there would be no beginning to look at.
        device->EndRenderPass();
        StartCommandLog();
        device->StretchCopy(source.get(), {0, 0, 1, 1}, target.get(), row.rect, kCopy | row.mask << 8, false);
        const std::vector<uint32_t> begins = passBegins();
        ASSERT_EQ(begins.size(), 1u);
        EXPECT_EQ(PassAccessOf(begins[0], 0), row.begin);
        // DISCARD has the value 0 in the Direct3D 12 headers, so this expects one resource discard
        // with it and none with PRESERVE.
        EXPECT_EQ(CountCommands(Kind::DiscardResource), row.begin == 0 ? 1u : 0u);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Batches.

TEST_F(D3D12Copies, EntriesOfOneTextureMakeOneStripAndOneDraw) {
    auto source = MakeTextureHolding(usage::kSampled, format::kColor, 8, 8, PatternFor(format::kColor, 64, 7));
    auto target = MakeTextureHolding(usage::kRenderTarget, format::kColor, 32, 32, {});
    GSStretchRecord records[3];
    for (int i = 0; i < 3; ++i) {
        records[i].source = source.get();
        records[i].sourceRect = {0, 0, 1, 1};
        records[i].destinationRect = {8.0f * i, 8.0f * i, 8.0f * i + 8, 8.0f * i + 8};
    }
    const double draws = counter(gs_perf_counter::kDrawCalls);
    device->StretchCopyMany(records, 3, target.get(), kCopy | 0xF << 8);
    EXPECT_EQ(counter(gs_perf_counter::kDrawCalls), draws + 1);
    const auto* indices = reinterpret_cast<const uint16_t*>(device->IndexStream().HostPointer()) + device->DrawIndexStart();
    // Each rectangle has four vertices. Repeating its last index and the next one's first, as in
    // 3, 3, 4, 4, makes triangles without area that join the rectangles in one strip. The second
    // rectangle's first real triangle, 4, 5, 6, starts at position 6, an even one, so its winding
    // is the same as the first's.
    EXPECT_THAT(std::vector<uint16_t>(indices, indices + 17),
                ElementsAre(0, 1, 2, 3, 3, 4, 4, 5, 6, 7, 7, 8, 8, 9, 10, 11, 11));
    // Three rectangles of four vertices, 32 bytes each, make 384 bytes: the repeated corners are
    // repeated as indices only.
    EXPECT_EQ(device->VertexStream().WriteOffset() - device->DrawVertexStart() * 32, 12u * 32);
    float v[6];
    // Vertex 7 is the last corner of the second rectangle, pixel (16, 16). In a 32 by 32 target
    // that is the centre, 16 / 32 * 2 - 1 = 0 on both axes, and its texture coordinates are (1,
    // 1).
    std::memcpy(v, device->VertexStream().HostPointer() + (device->DrawVertexStart() + 7) * 32, sizeof v);
    EXPECT_THAT(std::vector<float>(v, v + 6), ElementsAre(0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f));  // (16, 16)
}

// ---------------------------------------------------------------------------------------------------------------
// The present blit's root constants, shown by a stand-in present shader that writes constant x into pixel x.

TEST_F(D3D12Copies, ThePresentBlitSendsItsTwentyFourConstantsInOrder) {
    const D3D_SHADER_MACRO defines[] = {{"DX12", "1"}, {nullptr, nullptr}};
    GSShaderCache12& cache = device->ShaderCache();
    const D3DRef<ID3DBlob> vs =
        cache.GetShaderBlob(gs_shader_kind::kVertex, d3d12_test::kRootConstantsSource, defines, "vs_main");
    const D3DRef<ID3DBlob> ps =
        cache.GetShaderBlob(gs_shader_kind::kPixel, d3d12_test::kRootConstantsSource, defines, "ps_main");
    ASSERT_TRUE(vs && ps) << "the Windows program's first case compiles them into the shared folder";
    D3D12GraphicsPipelineBuilder builder;
    GSDevice12::SetCommonUtilityState(builder, device->UtilityRootSignature(), vs.Get());
    // A float target returns the constants exactly; a byte format would clamp and round values
    // such as 24 or 1 / 24.
    builder.SetRenderTarget(0, DXGI_FORMAT_R32_FLOAT);
    builder.SetPixelShader(ps.Get());
    const D3DRef<ID3D12PipelineState> pipeline = builder.Create(device->Device(), cache, false);
    ASSERT_TRUE(pipeline);
    // The device gets a plain pointer here, so the local reference has to stay alive until the
    // pointer is taken back below.
    device->TestControls().presentPipeline = pipeline.Get();

    auto source = MakeTextureHolding(usage::kSampled, format::kColor, 16, 8, PatternFor(format::kColor, 128, 11));
    // One pixel across for each of the 24 constants. The sizes 24 by 2 and 16 by 8 are not square,
    // so width and height cannot be exchanged unseen.
    auto target = MakeTextureHolding(usage::kRenderTarget, format::kFloat32, 24, 2, {});
    device->PresentToBackbuffer(source.get(), {0.25f, 0.5f, 0.75f, 1.0f}, target.get(), {0, 0, 24, 2}, 0, 0.5f, false);
    const std::vector<uint8_t> got = ReadTexture(*target);
    // Taken back before the first assertion that follows the draw: a failed ASSERT returns at once
    // and would leave the device pointing at a released pipeline.
    device->TestControls().presentPipeline = nullptr;
    ASSERT_EQ(got.size(), 24u * 2 * 4);
    std::vector<float> row(24);
    // Only the first of the two rows is read.
    std::memcpy(row.data(), got.data(), sizeof(float) * 24);
    // The source size in texels follows from the fractions: (0.75 - 0.25) * 16 = 8 and (1 - 0.5) *
    // 8 = 4. The single parameter 0.5 is expected in all four last places.
    EXPECT_THAT(row, ElementsAre(0.25f, 0.5f, 0.75f, 1.0f,            // source rect
                                 0, 0, 24, 2,                         // destination rect
                                 8, 4,                                // source rect in texels
                                 24, 2,                               // destination rect size
                                 24, 2, 1 / 24.0f, 1 / 2.0f,          // target size and reciprocals
                                 16, 8, 1 / 16.0f, 1 / 8.0f,          // source size and reciprocals
                                 0.5f, 0.5f, 0.5f, 0.5f));            // the parameter
}

}  // namespace
