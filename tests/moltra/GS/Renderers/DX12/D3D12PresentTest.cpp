// Presentation without a window (window kind 0: no swap chain, each frame's work still executed), the present
// parameters of each vsync mode, and the UI overlay drawn into a test target. Oracle of the overlay pixels: the
// overlay's rule, a vertex colour times a white texel blended by its alpha inside the rectangle, nothing else
// written.

#include "ext/mqgs/UiDrawFrame.h"
#include "moltra/GS/GSGlobals.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

namespace {

using d3d12_test::D3D12Test;
using Kind = D3D12RecordedCommand::Kind;

// Side in pixels shared by the overlay target, the surface and the UI frame's display size, so
// overlay coordinates equal target pixels one to one.
constexpr int32_t kSize = 32;

TEST(D3D12PresentParameters, EachVsyncModeHasItsSyncIntervalAndFlags) {
    struct Case {
        uint8_t mode;
        bool tearing;
        UINT interval, flags;
    };
    // Tearing support changes the result only for the disabled mode: its flag goes from 0 to
    // 0x200. The mailbox case has tearing on and still expects no flag, and FIFO is the one case
    // with interval 1.
    for (const Case& c : {Case{gs_vsync_mode::kDisabled, true, 0, 0x200}, Case{gs_vsync_mode::kDisabled, false, 0, 0},
                          Case{gs_vsync_mode::kMailbox, true, 0, 0}, Case{gs_vsync_mode::kFifo, true, 1, 0}}) {
        // The mode is a uint8_t, which a stream would print as a character, so it is widened to
        // int first.
        SCOPED_TRACE(testing::Message() << int{c.mode} << " tearing " << c.tearing);
        const GSDevice12::PresentParameters p = GSDevice12::PresentParametersFor(c.mode, c.tearing);
        EXPECT_EQ(p.syncInterval, c.interval);
        EXPECT_EQ(p.flags, c.flags);
    }
}

class D3D12Present : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
    }
};

TEST_F(D3D12Present, WithoutASwapChainEveryFrameIsExecutedAndSkipped) {
    EXPECT_FALSE(device->HasSwapChain());
    for (const bool skip : {false, true}) {
        // The log restarts for each value of skip, so the Execute counted below belongs to this
        // frame and not to the previous one.
        StartCommandLog();
        EXPECT_EQ(device->BeginPresent(skip), GSDevice::PresentResult::FrameSkipped);
        EXPECT_GE(CountCommands(Kind::Execute), 1u) << "skip " << skip;
        device->FinishPresent();
    }
    // Window kind 0 again: no swap chain, and that is success.
    EXPECT_TRUE(device->RecreateSwapChainForWindow());
    EXPECT_FALSE(device->HasSwapChain());
    EXPECT_EQ(device->BeginPresent(false), GSDevice::PresentResult::FrameSkipped);
}

// Leaves every test inside an open render pass on a cleared target. Tests that read pixels end the
// pass first.
class D3D12Overlay : public D3D12Present {
protected:
    void SetUp() override {
        D3D12Present::SetUp();
        target = MakeTexture(gs_texture_usage::kRenderTarget, gs_texture_format::kColor, kSize, kSize);
        white = MakeTextureHolding(gs_texture_usage::kSampled, gs_texture_format::kColor, 1, 1, {0xFF, 0xFF, 0xFF, 0xFF});
        ASSERT_TRUE(target && white);
        device->DeferColorClear(target.get(), 0xFF000000);
        device->window.surfaceWidth = device->window.surfaceHeight = kSize;
        device->BindRenderTargets(target.get(), nullptr, nullptr, {0, 0, kSize, kSize}, false, {kSize, kSize});
        device->BeginRenderPassForTargets();
    }
    void TearDown() override {
        // The textures go before the base teardown runs; as members they would otherwise live on
        // until the fixture itself is destroyed.
        target.reset();
        white.reset();
        D3D12Present::TearDown();
    }

    // One list: the rectangle (10, 10)-(20, 20) in one colour, drawn with the white texel and the clip given.
    UiDrawFrame rectangle(uint32_t rgba, const UiDrawCommand& clip) {
        UiDrawFrame frame;
        frame.displayWidth = frame.displayHeight = kSize;
        UiDrawList& list = frame.lists.emplace_back();
        // Only the first corner names std::pair, which fixes the list's element type for the
        // others. The coordinates 0.5, 0.5 are the centre of the 1x1 white texel, so sampling
        // leaves the vertex colour unchanged.
        for (const auto& [x, y] : {std::pair{10.0f, 10.0f}, {20.0f, 10.0f}, {20.0f, 20.0f}, {10.0f, 20.0f}})
            list.vertices.push_back({x, y, 0.5f, 0.5f, rgba});
        // Two triangles sharing the diagonal from corner 0 to corner 2. The six indices must match
        // elementCount below.
        list.indices = {0, 1, 2, 0, 2, 3};
        UiDrawCommand command = clip;
        // The command only refers to the fixture's white texture, which must therefore outlive the
        // draw.
        command.texture = white->ApiHandle();
        command.elementCount = 6;
        list.commands.push_back(command);
        return frame;
    }
    static UiDrawCommand clip(float left, float top, float right, float bottom) {
        UiDrawCommand c;
        c.clipLeft = left, c.clipTop = top, c.clipRight = right, c.clipBottom = bottom;
        return c;
    }
    uint32_t pixel(const std::vector<uint8_t>& texels, int x, int y) {
        // Four bytes per texel in tightly packed rows: pixel (15, 15) is texel 15 * 32 + 15 = 495,
        // at byte 1980.
        return d3d12_test::ValueAt<uint32_t>(texels, static_cast<size_t>(y * kSize + x) * 4);
    }

    std::unique_ptr<GSTexture12> target, white;
};

TEST_F(D3D12Overlay, ARedRectangleIsRedInsideAndTheClearOutside) {
    StartCommandLog();
    device->DrawOverlay(rectangle(0xFF0000FF, clip(0, 0, kSize, kSize)));
    ASSERT_EQ(CountCommands(Kind::DrawIndexed), 1u) << "the overlay pipeline is missing";
    device->EndRenderPass();
    // The skip comes after the draw count, so Wine still checks that the overlay was recorded.
    if (d3d12_test::UnderWine()) GTEST_SKIP() << "sampling draws are checked on libvkd3d";
    const std::vector<uint8_t> texels = ReadTexture(*target);
    EXPECT_EQ(pixel(texels, 15, 15), 0xFF0000FFu);
    // Pixel centres decide coverage: (10, 10) has its centre at 10.5, inside the left and top
    // edges, while (20, 15) below has its centre at x = 20.5, beyond the right edge at 20.
    EXPECT_EQ(pixel(texels, 10, 10), 0xFF0000FFu);
    EXPECT_EQ(pixel(texels, 5, 5), 0xFF000000u);
    EXPECT_EQ(pixel(texels, 20, 15), 0xFF000000u);
    EXPECT_EQ(pixel(texels, 15, 25), 0xFF000000u);
}

TEST_F(D3D12Overlay, AnEmptyClipRectangleDrawsNothing) {
    StartCommandLog();
    // The first clip has zero width (12 to 12), the second a height of -1 (12 to 11). Each spans
    // the rectangle fully on its other axis, so only the empty axis can reject the draw.
    device->DrawOverlay(rectangle(0xFF0000FF, clip(12, 5, 12, 25)));
    device->DrawOverlay(rectangle(0xFF0000FF, clip(5, 12, 25, 11)));
    EXPECT_EQ(CountCommands(Kind::DrawIndexed), 0u);
    device->EndRenderPass();
    EXPECT_EQ(pixel(ReadTexture(*target), 15, 15), 0xFF000000u);
}

TEST_F(D3D12Overlay, AFullSamplerHeapSkipsTheOverlayAndTheFrameGoesOn) {
    GSDevice12::FrameSlot& frame = device->CurrentFrame();
    // Forgetting the groups already made, then taking descriptors one by one until Allocate fails,
    // leaves the overlay neither a group to reuse nor room for a new one.
    frame.samplerGroups.groups.clear();
    D3D12DescriptorHandle taken;
    while (frame.samplerGroups.heap.Allocate(1, &taken)) {
    }
    device->InvalidateCachedState();
    StartCommandLog();
    device->DrawOverlay(rectangle(0xFF0000FF, clip(0, 0, kSize, kSize)));
    EXPECT_TRUE(HasLine("D3D12: Skipping ImGui draw because of no descriptors"));
    EXPECT_EQ(CountCommands(Kind::DrawIndexed), 0u);
    // The pass begun in SetUp is still open here, and presenting must still get the frame's work
    // executed.
    EXPECT_EQ(device->BeginPresent(false), GSDevice::PresentResult::FrameSkipped);
    EXPECT_GE(CountCommands(Kind::Execute), 1u);
}

}  // namespace
