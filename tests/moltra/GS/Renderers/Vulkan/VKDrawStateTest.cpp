// The draw state on lavapipe: targets, passes and their load operations, the textured quad, the hardware draw's
// geometry, selector bits and draw calls with their feedback barriers, and the raster-ordered targets. The
// oracles: the commands and arguments recorded at the entry table, the device's tracked state, the counters.

#include <gmock/gmock.h>

#include <cstring>

#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using testing::ElementsAre;
using vk_test::CallReal;
using vk_test::ScopedVkEntry;
using Access = VKDeviceTestAccess;
using Layout = GSTextureVK::Layout;
namespace usage = gs_texture_usage;
namespace format = gs_texture_format;

// The counters are global running totals, so a test reads one before the action and compares the
// difference, not the absolute value.
double counter(int index) {
    return GSGlobalPerfCounters.counters[index];
}

// Creates the device before each test body, unless a derived fixture defers it, and offers short
// ways to make textures, bind them and open a pass.
class VKDrawStateTest : public vk_test::VKTest {
protected:
    void SetUp() override {
        VKTest::SetUp();
        // A derived fixture that defers creation can install its overrides first and then call
        // CreateDevice itself.
        if (!m_deferCreation) {
            ASSERT_TRUE(CreateDevice()) << LinesText();
        }
    }
    // A failure is reported with EXPECT and the null is still returned, because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    std::unique_ptr<GSTextureVK> Make(uint8_t usageType, int32_t w, int32_t h, uint8_t f) {
        std::unique_ptr<GSTextureVK> t = GSTextureVK::Create(*device, usageType, f, w, h, 1);
        EXPECT_NE(t, nullptr) << LinesText();
        return t;
    }
    // At least one of the two targets must be given, as the scissor and the size are taken from
    // it; the colour target wins when both are there.
    void Bind(GSTextureVK* color, GSTextureVK* depth, uint8_t feedback = 0) {
        const GSTextureVK* t = color ? color : depth;
        device->BindRenderTargets(color, depth, {0, 0, t->width, t->height}, feedback, {t->width, t->height});
    }
    // Binds the target and begins a pass over all of it that keeps what it holds.
    void OpenPass(GSTextureVK* target) {
        // A Valid target with no discard allowed gets a pass that loads, as the table of stretch
        // cases below shows; another state could clear or drop the contents.
        target->state = GSTextureState::Valid;
        Bind(target->IsDepthStencil() ? nullptr : target, target->IsDepthStencil() ? target : nullptr);
        const GSRect whole{0, 0, target->width, target->height};
        device->BeginRenderPassForStretchRect(target, whole, whole, false);
        ASSERT_TRUE(device->InRenderPass());
    }

    // Has to be set before this class's SetUp runs, which is where it is read.
    bool m_deferCreation = false;
};

// ---------------------------------------------------------------------------------------------------------------
// Targets.

TEST_F(VKDrawStateTest, RebindingInAPassClearsInsideItAndAChangeEndsIt) {
    auto a = Make(usage::kRenderTarget, 16, 16, format::kColor);
    auto b = Make(usage::kRenderTarget, 16, 16, format::kColor);
    OpenPass(a.get());
    // The outer bytes are 0xFF and the inner ones 0, which gives the red 1, green 0 and alpha 1
    // expected below.
    device->DeferColorClear(a.get(), 0xFF0000FF);
    std::vector<VkClearAttachment> clears;
    std::vector<VkClearRect> rects;
    {
        // The arrays are copied because the pointers are only good during the call. The real
        // command is still recorded, and the block ends the capture right after the one Bind.
        ScopedVkEntry<vkCmdClearAttachments> clear(
            [&](VkCommandBuffer cb, uint32_t n, const VkClearAttachment* at, uint32_t r, const VkClearRect* rs) {
                clears.assign(at, at + n);
                rects.assign(rs, rs + r);
                CallReal<vkCmdClearAttachments>(cb, n, at, r, rs);
            });
        Bind(a.get(), nullptr);
    }
    EXPECT_TRUE(device->InRenderPass());
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].aspectMask, VK_IMAGE_ASPECT_COLOR_BIT);
    EXPECT_EQ(clears[0].clearValue.color.float32[0], 1.0f);
    EXPECT_EQ(clears[0].clearValue.color.float32[1], 0.0f);
    EXPECT_EQ(clears[0].clearValue.color.float32[3], 1.0f);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].rect.extent.width, 16u);
    EXPECT_EQ(rects[0].rect.extent.height, 16u);
    // The clear has been recorded, so the state must leave ClearPending, or a later pass would
    // clear again.
    EXPECT_EQ(a->state, GSTextureState::Valid);

    // Started here, the log holds only what the change of target records. The pass must end first,
    // since a barrier inside a render pass cannot change an image's layout.
    vk_test::CommandLog log;
    Bind(b.get(), nullptr);
    EXPECT_FALSE(device->InRenderPass());
    ASSERT_FALSE(log.names().empty());
    EXPECT_EQ(log.names()[0], "vkCmdEndRenderPass");  // then b's move to its attachment layout
    EXPECT_EQ(Access::RenderTarget(*device), b.get());
}

TEST_F(VKDrawStateTest, APassOverPartOfTheTargetEndsRatherThanClearOutsideItsArea) {
    auto a = Make(usage::kRenderTarget, 16, 16, format::kColor);
    a->state = GSTextureState::Valid;
    Bind(a.get(), nullptr);
    // The pass covers the left 8 of 16 columns. A clear inside it could not reach the right half,
    // so the rebinding has to end the pass and keep the clear for later.
    device->BeginRenderPassForStretchRect(a.get(), {0, 0, 8, 16}, {0, 0, 8, 16}, false);
    device->DeferColorClear(a.get(), 0xFF0000FF);
    vk_test::CommandLog log;
    Bind(a.get(), nullptr);
    EXPECT_FALSE(device->InRenderPass());
    EXPECT_THAT(log.names(), testing::Not(testing::Contains("vkCmdClearAttachments")));
    // Still pending, so the next pass over the target can carry out the clear with its load
    // operation.
    EXPECT_EQ(a->state, GSTextureState::ClearPending);
}

TEST_F(VKDrawStateTest, ViewportAndScissorAreSetOnlyOnChange) {
    auto a = Make(usage::kRenderTarget, 32, 16, format::kColor);
    device->BindRenderTargets(a.get(), nullptr, {1, 2, 3, 4}, 0, {1, 1});
    // This is a reference to the device's own flags, so setting it to 0 below makes the device
    // forget that the viewport and scissor were marked.
    uint32_t& dirty = Access::DirtyFlags(*device);
    EXPECT_EQ(dirty & (GSDeviceVK::kDirtyViewport | GSDeviceVK::kDirtyScissor),
              GSDeviceVK::kDirtyViewport | GSDeviceVK::kDirtyScissor);
    dirty = 0;
    device->BindRenderTargets(a.get(), nullptr, {1, 2, 3, 4}, 0, {1, 1});
    EXPECT_EQ(dirty & (GSDeviceVK::kDirtyViewport | GSDeviceVK::kDirtyScissor), 0u);
    // Only the bottom edge of the scissor moves, from 4 to 5, while the target and with it the
    // viewport stay the same.
    device->BindRenderTargets(a.get(), nullptr, {1, 2, 3, 5}, 0, {1, 1});
    EXPECT_EQ(dirty & (GSDeviceVK::kDirtyViewport | GSDeviceVK::kDirtyScissor), GSDeviceVK::kDirtyScissor);
    // Without targets the viewport is the given size.
    dirty = 0;
    // The viewport goes from the target's 32x16 to the given 1x1, which counts as a change
    // although the scissor is the same.
    device->BindRenderTargets(nullptr, nullptr, {1, 2, 3, 5}, 0, {1, 1});
    EXPECT_EQ(dirty & GSDeviceVK::kDirtyViewport, GSDeviceVK::kDirtyViewport);
}

TEST_F(VKDrawStateTest, LayoutsFollowTheFeedbackFlags) {
    auto color = Make(usage::kRenderTarget | usage::kFeedback, 16, 16, format::kColor);
    auto depth = Make(usage::kDepthStencil | usage::kFeedback, 16, 16, format::kDepthStencil);
    // With depth feedback the sampled depth uses the feedback loop layout; otherwise it falls back
    // to General, which Vulkan allows for both attachment and sampling.
    const Layout sampled = device->HasFeature(gs_device_feature::kDepthFeedback) ? Layout::FeedbackLoop : Layout::General;
    struct Case {
        uint8_t flags;
        Layout color, depth;
    };
    // The last row repeats the first, so that leaving a feedback layout for the plain one is
    // checked as well as entering it. The rows depend on running in this order on the same two
    // textures.
    const Case kCases[] = {
        {0, Layout::ColorAttachment, Layout::DepthStencilAttachment},
        {GSDeviceVK::kFeedbackColor, Layout::FeedbackLoop, Layout::DepthStencilAttachment},
        {GSDeviceVK::kFeedbackDepthSampled, Layout::ColorAttachment, sampled},
        {GSDeviceVK::kFeedbackDepth, Layout::ColorAttachment, Layout::FeedbackLoop},
        {0, Layout::ColorAttachment, Layout::DepthStencilAttachment},
    };
    for (const Case& c : kCases) {
        // The cast makes the trace print a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(static_cast<int>(c.flags));
        Bind(color.get(), depth.get(), c.flags);
        EXPECT_EQ(color->GetLayout(), c.color);
        EXPECT_EQ(depth->GetLayout(), c.depth);
    }
}

// An adapter that reports the vendor whose passes cannot take in-pass clears well.
class VKDrawStateOtherVendorTest : public VKDrawStateTest {
protected:
    void SetUp() override {
        // The flag comes before the base SetUp, which would otherwise create the device with the
        // real vendor. The override goes in after that and before CreateDevice, so the creation
        // sees the forged one.
        m_deferCreation = true;
        VKDrawStateTest::SetUp();
        m_vendor.emplace([](VkPhysicalDevice gpu, VkPhysicalDeviceProperties* p) {
            CallReal<vkGetPhysicalDeviceProperties>(gpu, p);
            p->vendorID = GSDeviceVK::kNvidiaVendorId;
        });
        ASSERT_TRUE(CreateDevice()) << LinesText();
        ASSERT_TRUE(device->IsNvidiaAdapter());
    }
    void TearDown() override {
        // The override outlives the base tear-down, so whatever that asks of the adapter still
        // gets the vendor the device was made with.
        VKDrawStateTest::TearDown();
        m_vendor.reset();
    }
    // Optional, because the override takes effect on construction and must wait for the right
    // point in SetUp.
    std::optional<ScopedVkEntry<vkGetPhysicalDeviceProperties>> m_vendor;
};

TEST_F(VKDrawStateOtherVendorTest, RebindingInAPassEndsItAndLeavesTheClearPending) {
    auto a = Make(usage::kRenderTarget, 16, 16, format::kColor);
    OpenPass(a.get());
    device->DeferColorClear(a.get(), 0xFF00FF00);
    // These are the same steps as in the in-pass clear test above, and only the vendor differs.
    // The exact list below rules out a vkCmdClearAttachments and puts the barrier after the end of
    // the pass.
    vk_test::CommandLog log;
    Bind(a.get(), nullptr);
    EXPECT_FALSE(device->InRenderPass());
    EXPECT_THAT(log.names(), ElementsAre("vkCmdEndRenderPass", "vkCmdPipelineBarrier"));
    EXPECT_EQ(a->state, GSTextureState::ClearPending);
}

// ---------------------------------------------------------------------------------------------------------------
// Passes of the stretches.

TEST_F(VKDrawStateTest, StretchPassesLoadByStateUnlessTheDrawCoversAll) {
    // One starting state and draw, with the load operation that its pass must have.
    struct Case {
        GSTextureState state;
        bool allowDiscard, covered;
        VkAttachmentLoadOp load;
    };
    using S = GSTextureState;
    constexpr VkAttachmentLoadOp L = VK_ATTACHMENT_LOAD_OP_LOAD, C = VK_ATTACHMENT_LOAD_OP_CLEAR,
                                 D = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    // Contents may be dropped only when discarding is allowed and the draw covers the whole
    // target: then Valid and even ClearPending turn into DONT_CARE, since each pixel is written
    // anyway. With either condition false, Valid loads and ClearPending clears. Discarded has
    // nothing to keep, so it is DONT_CARE in both of its rows.
    const Case kCases[] = {
        {S::Valid, false, false, L},        {S::Valid, false, true, L},        {S::Valid, true, false, L},
        {S::Valid, true, true, D},          {S::ClearPending, false, false, C}, {S::ClearPending, false, true, C},
        {S::ClearPending, true, false, C},  {S::ClearPending, true, true, D},   {S::Discarded, false, false, D},
        {S::Discarded, true, true, D},
    };
    auto color = Make(usage::kRenderTarget, 16, 16, format::kColor);
    auto depth = Make(usage::kDepthStencil, 16, 16, format::kDepthStencil);
    struct Begun {
        VkRenderPass pass;
        uint32_t clears;
    };
    std::vector<Begun> begun;
    ScopedVkEntry<vkCmdBeginRenderPass> begin(
        [&](VkCommandBuffer cb, const VkRenderPassBeginInfo* info, VkSubpassContents contents) {
            begun.push_back({info->renderPass, info->clearValueCount});
            CallReal<vkCmdBeginRenderPass>(cb, info, contents);
        });
    // part is the left half of the 16 pixel wide targets, so it stands for a draw that does not
    // cover everything.
    const GSRect whole{0, 0, 16, 16}, part{0, 0, 8, 16};
    for (GSTextureVK* target : {color.get(), depth.get()})
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << (target == depth.get() ? "depth " : "colour ")
                                            << static_cast<int>(c.state) << c.allowDiscard << c.covered);
            Bind(target == color.get() ? target : nullptr, target == depth.get() ? target : nullptr);
            // Set after Bind, so that the pass sees exactly the state of the row, whatever the
            // binding did with the previous one.
            target->state = c.state;
            begun.clear();
            device->BeginRenderPassForStretchRect(target, whole, c.covered ? whole : part, c.allowDiscard);
            ASSERT_EQ(begun.size(), 1u);
            // The expected pass is found through the device's own getters and compared by handle,
            // so the load operation need not be read back from the pass.
            EXPECT_EQ(begun[0].pass, target == depth.get() ? device->GetDepthRenderPass(c.load)
                                                           : device->GetUtilityColorRenderPass(c.load));
            // A clear value is handed over only with the clearing pass; the other load operations
            // have no use for one.
            EXPECT_EQ(begun[0].clears, c.load == C ? 1u : 0u);
            // Whatever the state was, the pass has consumed it, and from here on the target holds
            // what is drawn.
            EXPECT_EQ(target->state, GSTextureState::Valid);
            // Ended here so that the next case starts outside a pass and has to begin exactly one
            // of its own.
            device->EndRenderPass();
        }
}

TEST_F(VKDrawStateTest, TheQuadMapsPixelsToClipSpace) {
    auto source = Make(usage::kSampled, 4, 4, format::kColor);
    auto target = Make(usage::kRenderTarget, 64, 32, format::kColor);
    const double copies = counter(gs_perf_counter::kTextureCopies), draws = counter(gs_perf_counter::kDrawCalls);
    // The target is 64x32. In x, 8 becomes 8/64*2-1 = -0.75 and 40 becomes 0.25; in y the sign is
    // turned, so 4 becomes 1-4/32*2 = 0.75 and 20 becomes -0.25. The source rectangle is passed
    // through as texture coordinates.
    device->StretchCopy(source.get(), {0.25f, 0.5f, 0.75f, 1.0f}, target.get(), {8, 4, 40, 20},
                        shader_convert::kCopy | 0xF << 8, false);
    EXPECT_EQ(counter(gs_perf_counter::kTextureCopies), copies + 1);
    EXPECT_EQ(counter(gs_perf_counter::kDrawCalls), draws + 1);
    float v[4][8];
    // vertexStart counts vertices of 32 bytes, that is eight floats, so it is scaled to a byte
    // offset. The vertices are read straight from the stream buffer's host memory.
    std::memcpy(v, device->GetVertexStreamBuffer().GetHostPointer() + device->vertexStart * 32, sizeof v);
    // The order is left then right along the first row, then the second. Just the first six floats
    // are compared, and exactly, since these values have exact binary forms.
    const float expected[4][6] = {
        {-0.75f, 0.75f, 0.5f, 1.0f, 0.25f, 0.5f},
        {0.25f, 0.75f, 0.5f, 1.0f, 0.75f, 0.5f},
        {-0.75f, -0.25f, 0.5f, 1.0f, 0.25f, 1.0f},
        {0.25f, -0.25f, 0.5f, 1.0f, 0.75f, 1.0f},
    };
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_EQ(v[i][j], expected[i][j]) << i << ", " << j;
}

// ---------------------------------------------------------------------------------------------------------------
// Hardware draws: the commands are captured and not recorded (there is no pipeline bound).

struct DrawCapture {
    // For an indexed draw, first is an index position; for a plain one it is a vertex and
    // vertexOffset is stored as 0.
    struct Draw {
        bool indexed;
        uint32_t count, first;
        int32_t vertexOffset;
    };
    // The vectors are declared before the entries that write to them, so they are built earlier
    // and destroyed later than those.
    std::vector<Draw> draws;
    std::vector<std::array<uint32_t, 4>> pushes;
    std::vector<VkDependencyFlags> barriers;
    // The handlers hold this, so a capture has to stay where it was constructed.
    ScopedVkEntry<vkCmdDraw> draw{[this](VkCommandBuffer, uint32_t n, uint32_t, uint32_t first, uint32_t) {
        draws.push_back({false, n, first, 0});
    }};
    ScopedVkEntry<vkCmdDrawIndexed> drawIndexed{
        [this](VkCommandBuffer, uint32_t n, uint32_t, uint32_t first, int32_t offset, uint32_t) {
            draws.push_back({true, n, first, offset});
        }};
    ScopedVkEntry<vkCmdPushConstants> push{
        [this](VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, uint32_t, uint32_t size, const void* data) {
            std::array<uint32_t, 4> block{};
            // At most 16 bytes are copied, and a shorter push leaves zeros in the remaining words.
            std::memcpy(block.data(), data, std::min<uint32_t>(size, 16));
            pushes.push_back(block);
        }};
    ScopedVkEntry<vkCmdPipelineBarrier> barrier{
        [this](VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags, VkDependencyFlags flags, uint32_t,
               const VkMemoryBarrier*, uint32_t, const VkBufferMemoryBarrier*, uint32_t,
               const VkImageMemoryBarrier*) { barriers.push_back(flags); }};
};

// Puts the expansion mode into the bits from 4 up: mode 5 gives 0x50. The cast to eight bits
// leaves room for modes up to 15.
constexpr uint8_t expandBits(uint32_t mode) {
    return static_cast<uint8_t>(mode << 4);
}

TEST_F(VKDrawStateTest, IndexedRangesDrawByExpansion) {
    DrawCapture capture;
    GSHWDrawPacket packet;
    // The starts are set by hand, since no geometry is uploaded here; unequal odd values show in
    // the results which start went where.
    device->vertexStart = 7;
    device->indexStart = 100;
    // A plain range adds its offset to the index start, 100 + 6 = 106, and passes the vertex start
    // 7 as the vertex offset.
    device->DrawIndexedRange(packet, 6, 12);
    packet.vs.bits = expandBits(5);  // TriangleAA1
    // This mode draws without an index buffer: 30 indices are 10 triangles, and at 39 vertices
    // each that makes the 390 expected below. The starts 7 and 106 go to the shader as constants.
    device->DrawIndexedRange(packet, 6, 30);
    device->DrawIndexedRange(packet, 6, 30);  // the same constants are not pushed again
    packet.vs.bits = expandBits(1);           // Point
    // Points stay indexed, from 100 + 3 = 103, but the vertex start now travels in the constants
    // and the vertex offset is 0.
    device->DrawIndexedRange(packet, 3, 9);
    ASSERT_EQ(capture.draws.size(), 4u);
    EXPECT_TRUE(capture.draws[0].indexed);
    EXPECT_EQ(capture.draws[0].count, 12u);
    EXPECT_EQ(capture.draws[0].first, 106u);
    EXPECT_EQ(capture.draws[0].vertexOffset, 7);
    EXPECT_FALSE(capture.draws[1].indexed);
    EXPECT_EQ(capture.draws[1].count, 390u);
    EXPECT_TRUE(capture.draws[3].indexed);
    EXPECT_EQ(capture.draws[3].first, 103u);
    EXPECT_EQ(capture.draws[3].vertexOffset, 0);
    // Four draws make two pushes: the plain draw needs none, and the repeated one finds its
    // constants already set.
    EXPECT_THAT(capture.pushes, ElementsAre(std::array<uint32_t, 4>{7, 106, 0, 0}, std::array<uint32_t, 4>{7, 0, 0, 0}));
}

TEST_F(VKDrawStateTest, GeometryGoesToItsIndexBuffer) {
    // TriangleAA1 reads its indices from the vertex shader's resource ring, which coverage alpha sizes.
    ShutdownDevice();
    ActiveGSOptions.DeviceFeatureOptionA = true;
    // The option takes effect at creation, which is why the device from SetUp was shut down first.
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::vector<GSVertexGuest> vertices(6);
    const uint16_t indices[6] = {0, 1, 2, 3, 4, 5};
    GSHWDrawPacket packet;
    packet.vertex_array = vertices.data();
    packet.vertex_count = 6;
    packet.index_array = indices;
    packet.index_count = 6;
    struct Case {
        uint32_t expand;
        VkBuffer buffer;
    };
    // Taken after the new device is made, because the buffers of the earlier one went with it.
    const VkBuffer stream = device->GetIndexStreamBuffer().GetBuffer(), expansion = device->GetExpandIndexBuffer();
    // TriangleAA1 binds none: the buffer of the draw before stays.
    const Case kCases[] = {{0, stream}, {1, expansion}, {5, expansion}, {3, expansion}, {2, stream}, {4, stream}};
    // The rows share one device and their order matters: mode 5 expects the expansion buffer only
    // because mode 1 bound it just before.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.expand);
        packet.vs.bits = expandBits(c.expand);
        ASSERT_TRUE(device->UploadHWDrawGeometry(packet));
        EXPECT_EQ(Access::BoundIndexBuffer(*device), c.buffer);
        // These modes read the expansion buffer from its beginning, so the index start is 0 and
        // not a position in the stream; the count is still the packet's 6.
        if (c.expand == 1 || c.expand == 3) {
            EXPECT_EQ(device->indexStart, 0u);
            EXPECT_EQ(device->indexCount, 6u);
        }
    }
}

TEST_F(VKDrawStateTest, TheSelectorMarksFeedbackLoops) {
    auto depth = Make(usage::kDepthStencil, 8, 8, format::kDepthStencil);
    // word and shift place value in the pixel shader selector, and bits is what the feedback part
    // of the key must then hold: 0x20 for colour, 0x80 for depth, 0xA0 for both.
    struct Case {
        const char* name;
        int word, shift;
        uint32_t value;
        uint32_t texHazard;
        uint32_t bits;
    };
    // Several fields also have a value that must not mark a loop, such as date 3, blend_a 2 and
    // ztst ALWAYS, so a test for merely non-zero would not pass.
    const Case kCases[] = {
        {"tex_is_fb", 2, 15, 1, 0, 0x20},       {"fbmask", 1, 12, 1, 0, 0x20},
        {"date 5", 0, 12, 5, 0, 0x20},          {"date 3", 0, 12, 3, 0, 0},
        {"blend_a 1", 1, 13, 1, 0, 0x20},       {"blend_a 2", 1, 13, 2, 0, 0},
        {"a_masked, blend_c 1", 1, 17, 1 | 1 << 8, 0, 0x20},
        {"afail FB_ONLY", 0, 18, 1, 0, 0x80},   {"afail ZB_ONLY", 0, 18, 2, 0, 0x20},
        {"afail RGB_ONLY_SW_Z", 0, 18, 5, 0, 0xA0},
        {"ztst GEQUAL", 0, 21, 2, 0, 0x80},     {"ztst ALWAYS", 0, 21, 1, 0, 0},
        {"aa1 TRIANGLE_SW_Z", 2, 22, 3, 0, 0x80},
        {"hazard RT", 0, 0, 0, 1, 0x20},        {"hazard DEPTH", 0, 0, 0, 2, 0x80},
    };
    // Framebuffer fetch asks for no barriers, and its passes read what the key reads all the same.
    const bool hadFetch = device->HasFeature(gs_device_feature::kFramebufferFetch);
    // All 15 cases run with each pairing of fetch and barrier, 60 in all.
    for (const bool fetch : {false, true})
        for (const bool barrier : {true, false})
            for (const Case& c : kCases) {
                SCOPED_TRACE(testing::Message() << c.name << (barrier ? "" : " without barriers")
                                                << (fetch ? " with framebuffer fetch" : ""));
                device->SetFeature(gs_device_feature::kFramebufferFetch, fetch);
                GSHWDrawPacket packet;
                // The packet is new in each round, so this one field or the hazard is the sole
                // cause of the bits.
                packet.ps.words[c.word] = c.value << c.shift;
                packet.tex_hazard = c.texHazard;
                packet.require_one_barrier = barrier;
                packet.topology = 2;
                VKPipelineSelector selector;
                device->UpdateHWPipelineSelector(packet, selector);
                // With neither a barrier nor framebuffer fetch the draw cannot read its own
                // target, so the key must stay free of feedback bits even where the field asks for
                // it.
                EXPECT_EQ(selector.bits & VKPipelineSelector::kFeedbackBits, barrier || fetch ? c.bits : 0u);
            }
    // The checks below need the device as it was created, not as the loop left it.
    device->SetFeature(gs_device_feature::kFramebufferFetch, hadFetch);
    // A depth target sampled as the source, unless it is a depth feedback loop.
    GSHWDrawPacket packet;
    packet.depth_buffer = packet.source_texture = depth.get();
    packet.topology = 0;
    VKPipelineSelector selector;
    device->UpdateHWPipelineSelector(packet, selector);
    EXPECT_EQ(selector.bits & VKPipelineSelector::kFeedbackBits, VKPipelineSelector::kDepthSampled);
    EXPECT_EQ(selector.vs.bits & 0x08, 0x08);  // point size for points
    packet.require_full_barrier = 1;
    packet.ps.words[0] = 2u << 21;  // GEQUAL
    // The selector is reused with its earlier bit set, so the update must take the depth-sampled
    // bit away as well as set the feedback one.
    device->UpdateHWPipelineSelector(packet, selector);
    EXPECT_EQ(selector.bits & VKPipelineSelector::kFeedbackBits, VKPipelineSelector::kDepthFeedback);
}

TEST_F(VKDrawStateTest, FullBarriersSplitTheDrawPerListEntry) {
    auto color = Make(usage::kRenderTarget | usage::kFeedback, 8, 8, format::kColor);
    auto depth = Make(usage::kDepthStencil | usage::kFeedback, 8, 8, format::kDepthStencil);
    GSHWDrawPacket packet;
    packet.indices_per_primitive = 3;
    // Sizes are in primitives. At 3 indices each, 2, 1 and 4 become 6, 3 and 12, which add up to
    // the 21 of indexCount; from start 10 the batches begin at 10, 16 and 19.
    const std::vector<uint64_t> batches = {2, 1, 4};
    packet.batch_sizes = &batches;
    device->indexStart = 10;
    device->indexCount = 21;
    {
        DrawCapture none;
        // With both barrier flags off the batch list is ignored and the range goes out as one
        // draw.
        device->IssueHWDrawCalls(packet, nullptr, nullptr, false, false);
        ASSERT_EQ(none.draws.size(), 1u);
        EXPECT_EQ(none.draws[0].count, 21u);
        EXPECT_TRUE(none.barriers.empty());
    }
    {
        DrawCapture full;
        const double barriers = counter(gs_perf_counter::kBarriers);
        device->IssueHWDrawCalls(packet, color.get(), depth.get(), false, true);
        // lavapipe fetches the colour in rasterization order, which takes no barrier; the depth, read as an input
        // attachment, takes one before each batch and one after the last (not counted).
        EXPECT_THAT(full.barriers, ElementsAre(1u, 1u, 1u, 1u));
        ASSERT_EQ(full.draws.size(), 3u);
        EXPECT_EQ(full.draws[0].first, 10u);
        EXPECT_EQ(full.draws[0].count, 6u);
        EXPECT_EQ(full.draws[1].first, 16u);
        EXPECT_EQ(full.draws[1].count, 3u);
        EXPECT_EQ(full.draws[2].first, 19u);
        EXPECT_EQ(full.draws[2].count, 12u);
        // Six is three batches times two targets: the colour is counted too, although it records
        // no barrier here.
        EXPECT_EQ(counter(gs_perf_counter::kBarriers), barriers + 6);
    }
    {
        DrawCapture one;
        // One barrier for the colour alone: fetching in rasterization order needs none, and the
        // draw is not split.
        device->IssueHWDrawCalls(packet, color.get(), nullptr, true, false);
        EXPECT_TRUE(one.barriers.empty());
        ASSERT_EQ(one.draws.size(), 1u);
        EXPECT_EQ(one.draws[0].count, 21u);
    }
}

TEST_F(VKDrawStateTest, FeedbackBarriersUseTheFeedbackLoopLayoutWithoutFramebufferFetch) {
    ShutdownDevice();
    ActiveGSOptions.DisableFramebufferFetch = true;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    GSHWDrawPacket packet;
    {
        // The block ends the texture and the capture before the shutdown below, as the texture was
        // made from that device.
        auto color = Make(usage::kRenderTarget | usage::kFeedback, 8, 8, format::kColor);
        DrawCapture one;
        device->IssueHWDrawCalls(packet, color.get(), nullptr, true, false);
        // Without the fetch the colour does take a barrier, and the feedback loop flag joins the
        // by-region one seen alone for the depth above.
        EXPECT_THAT(one.barriers, ElementsAre(VK_DEPENDENCY_BY_REGION_BIT | VK_DEPENDENCY_FEEDBACK_LOOP_BIT_EXT));
    }

    // Without texture barriers: one draw, no barrier.
    ShutdownDevice();
    ActiveGSOptions.DeviceFeatureOverrideA = 0;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    auto other = Make(usage::kRenderTarget | usage::kFeedback, 8, 8, format::kColor);
    DrawCapture none;
    // Both barrier flags are passed on purpose: the device's lack of the feature has to win over
    // what the caller asks.
    device->IssueHWDrawCalls(packet, other.get(), nullptr, true, true);
    EXPECT_TRUE(none.barriers.empty());
    EXPECT_EQ(none.draws.size(), 1u);
}

TEST_F(VKDrawStateTest, NoRasterOrderedTargetsRecordNothing) {
    vk_test::CommandLog log;
    // Copied by value, unlike the reference in the viewport test, so that it can be compared with
    // the flags after the call.
    const uint32_t dirty = Access::DirtyFlags(*device);
    // With neither target the call must do nothing at all, neither record a command nor mark
    // state, so a caller can make it without checking first.
    device->BindRasterOrderedTargets(nullptr, nullptr, false, false);
    EXPECT_TRUE(log.names().empty());
    EXPECT_EQ(Access::DirtyFlags(*device), dirty);
}

}  // namespace
