// The state binders: what each dirty bit records, the uniform blocks and their rings, the restart of a full
// uniform ring inside a pass, the descriptor types of the attachment reads, and the utility binding. The oracle:
// the commands recorded at the entry table.

#include <gmock/gmock.h>

#include "tests/moltra/GS/Renderers/Vulkan/VKTestShaders.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using vk_test::CallReal;
using vk_test::ScopedVkEntry;
using Access = VKDeviceTestAccess;

constexpr uint32_t kUniformRingSize = 8 * 1024 * 1024;

class VKStateBindingTest : public vk_test::VKTest {
protected:
    void TearDown() override {
        target.reset();
        VKTest::TearDown();
    }

    // Opens a pass on a 16 x 16 colour target.
    void OpenPass() {
        target.reset(static_cast<GSTextureVK*>(device->AllocateTexture(gs_texture_usage::kRenderTarget, 16, 16, 1, 1)));
        target->TransitionToLayout(GSTextureVK::Layout::ColorAttachment);
        Access::BindTargets(*device, target.get(), nullptr);
        device->BeginRenderPass(device->GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED), {0, 0, 16, 16});
    }

    // Fills the vertex uniform ring in the current slot, so that a block fits only after an execution.
    void FillVertexUniforms() {
        VKStreamBuffer& ring = device->GetVertexUniformStreamBuffer();
        ASSERT_TRUE(ring.ReserveMemory(kUniformRingSize - 64, 1));
        ring.CommitMemory(kUniformRingSize - 64);
    }

    std::unique_ptr<GSTextureVK> target;
};

TEST_F(VKStateBindingTest, CleanTfxStateRecordsNothing) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_TRUE(device->ApplyTFXState());
    Access::DirtyFlags(*device) = 0;
    vk_test::CommandLog commands;
    ASSERT_TRUE(device->ApplyTFXState());
    EXPECT_TRUE(commands.names().empty());
}

TEST_F(VKStateBindingTest, EachDirtyBitRecordsItsCommandAndUniformsMoveOnlyWithTheirBits) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    OpenPass();
    vk_test::QuadPipeline quad(device->GetDevice(), device->GetTfxPipelineLayout(),
                               device->GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED));
    ASSERT_NE(quad.pipeline, VK_NULL_HANDLE);
    Access::Pipeline(*device) = quad.pipeline;
    ASSERT_TRUE(device->ApplyTFXState());

    struct Case {
        uint32_t bit;
        std::vector<std::string> commands;
        bool vertexUniforms, fragmentUniforms;
    };
    const Case kCases[] = {
        {0x1, {"vkCmdPushDescriptorSetKHR"}, false, false},  {0x10, {"vkCmdPushDescriptorSetKHR"}, false, false},
        {0x40, {"vkCmdPushDescriptorSetKHR"}, false, false}, {0x80, {"vkCmdBindDescriptorSets"}, false, false},
        {0x200, {"vkCmdSetBlendConstants"}, false, false},   {0x400, {"vkCmdSetLineWidth"}, false, false},
        {0x800, {"vkCmdBindIndexBuffer"}, false, false},     {0x1000, {"vkCmdSetViewport"}, false, false},
        {0x2000, {"vkCmdSetScissor"}, false, false},         {0x4000, {"vkCmdBindPipeline"}, false, false},
        {0x8000, {"vkCmdBindDescriptorSets"}, true, false},  {0x10000, {"vkCmdBindDescriptorSets"}, false, true},
        {0x20000, {"vkCmdPushConstants"}, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.bit);
        const uint32_t vertexOffset = device->GetVertexUniformStreamBuffer().GetCurrentOffset();
        const uint32_t fragmentOffset = device->GetFragmentUniformStreamBuffer().GetCurrentOffset();
        Access::DirtyFlags(*device) = c.bit;
        vk_test::CommandLog commands;
        ASSERT_TRUE(device->ApplyTFXState());
        EXPECT_EQ(commands.names(), c.commands);
        EXPECT_EQ(device->GetVertexUniformStreamBuffer().GetCurrentOffset() != vertexOffset, c.vertexUniforms);
        EXPECT_EQ(device->GetFragmentUniformStreamBuffer().GetCurrentOffset() != fragmentOffset, c.fragmentUniforms);
        EXPECT_EQ(device->GetDirtyFlags(), 0u);
    }
    // The pipeline outlives the work that binds it.
    device->ExecuteCommandBufferEndingRenderPass(true);
    Access::Pipeline(*device) = VK_NULL_HANDLE;
}

TEST_F(VKStateBindingTest, AFullUniformRingInsideAPassExecutesRestartsThePassAndRetriesOnce) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_TRUE(device->ApplyTFXState());
    OpenPass();
    FillVertexUniforms();
    Access::DirtyFlags(*device) = GSDeviceVK::kDirtyVertexUniforms;
    vk_test::CallLog<vkQueueSubmit> submits;
    vk_test::CommandLog commands;
    ASSERT_TRUE(device->ApplyTFXState());
    EXPECT_EQ(submits.calls().size(), 1u);
    EXPECT_EQ(CountLines("VK: Executing command buffer due to 'Ran out of vertex uniform space'"), 1u) << LinesText();
    EXPECT_TRUE(device->InRenderPass());
    // The restarted pass comes first in the new command buffer, then the whole TFX state.
    const std::vector<std::string> recorded = commands.namesIn(device->GetCurrentCommandBuffer());
    ASSERT_GE(recorded.size(), 3u);
    EXPECT_EQ(recorded[1], "vkCmdBeginRenderPass");  // after the vertex stream's binding
    EXPECT_EQ(Access::DynamicOffsets(*device)[0], 0u);
    device->EndRenderPass();
}

// The retry cannot reserve when the wait for the older slot fails: the binder gives up.
TEST_F(VKStateBindingTest, ARetryThatCannotReserveFails) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_TRUE(device->ApplyTFXState());
    OpenPass();
    FillVertexUniforms();
    Access::DirtyFlags(*device) = GSDeviceVK::kDirtyVertexUniforms;
    ScopedVkEntry<vkWaitForFences> fail([](auto...) { return VK_ERROR_DEVICE_LOST; });
    EXPECT_FALSE(device->ApplyTFXState());
    EXPECT_TRUE(HasLine("VK: Failed to reserve vertex uniform space")) << LinesText();
    EXPECT_EQ(CountLines("VK: Executing command buffer due to 'Ran out of vertex uniform space'"), 1u);
    device->EndRenderPass();
}

// The render-target and depth reads (bindings 2 and 4) are input attachments where framebuffer fetch reads the
// attachment in place; sampled images where the feedback-loop layout is used, or where there are no texture
// barriers. The set layout and the pushed writes agree.
TEST_F(VKStateBindingTest, AttachmentReadsAreInputAttachmentsOnlyUnderFramebufferFetch) {
    struct Config {
        const char* name;
        bool disableFetch;
        int8_t barriers;
        VkDescriptorType type;
    };
    for (const Config c : {Config{"framebuffer fetch", false, -1, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT},
                           Config{"feedback loop layout", true, -1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
                           Config{"no texture barriers", false, 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE}}) {
        SCOPED_TRACE(c.name);
        ActiveGSOptions.DisableFramebufferFetch = c.disableFetch;
        ActiveGSOptions.DeviceFeatureOverrideA = c.barriers;
        ASSERT_TRUE(CreateDevice()) << LinesText();
        std::vector<std::pair<uint32_t, VkDescriptorType>> pushed;
        ScopedVkEntry<vkCmdPushDescriptorSetKHR> watch([&](VkCommandBuffer cb, VkPipelineBindPoint point,
                                                           VkPipelineLayout layout, uint32_t set, uint32_t count,
                                                           const VkWriteDescriptorSet* writes) {
            for (uint32_t i = 0; i < count; ++i) pushed.emplace_back(writes[i].dstBinding, writes[i].descriptorType);
            CallReal<vkCmdPushDescriptorSetKHR>(cb, point, layout, set, count, writes);
        });
        Access::DirtyFlags(*device) = 0x14;
        Access::BoundLayout(*device) = GSDeviceVK::BoundLayout::TFX;
        ASSERT_TRUE(device->ApplyTFXState());
        EXPECT_THAT(pushed, ElementsAre(std::pair{2u, c.type}, std::pair{4u, c.type}));
        ShutdownDevice();
    }
}

TEST_F(VKStateBindingTest, TheUtilityTextureIsPushedOnAKindChangeOrWhenDirty) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    struct Step {
        const char* what;
        uint32_t dirty;
        std::vector<std::string> commands;
    };
    const Step kSteps[] = {
        {"first use", 0, {"vkCmdPushDescriptorSetKHR"}},
        {"clean", 0, {}},
        {"viewport", GSDeviceVK::kDirtyViewport, {"vkCmdSetViewport"}},
        {"texture", GSDeviceVK::kDirtyUtilityTexture, {"vkCmdPushDescriptorSetKHR"}},
    };
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.what);
        Access::DirtyFlags(*device) = step.dirty;
        vk_test::CommandLog commands;
        ASSERT_TRUE(device->ApplyUtilityState());
        EXPECT_EQ(commands.names(), step.commands);
    }
    // Back from a TFX draw, the utility binding is pushed again; the TFX texture bits stay for the next TFX draw.
    Access::DirtyFlags(*device) = 0;
    ASSERT_TRUE(device->ApplyTFXState());
    Access::DirtyFlags(*device) = GSDeviceVK::kDirtyTfxTextures;
    vk_test::CommandLog commands;
    ASSERT_TRUE(device->ApplyUtilityState());
    EXPECT_THAT(commands.names(), ElementsAre("vkCmdPushDescriptorSetKHR"));
    EXPECT_EQ(device->GetDirtyFlags(), GSDeviceVK::kDirtyTfxTextures);
}

}  // namespace
