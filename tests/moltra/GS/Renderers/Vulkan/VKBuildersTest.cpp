// The object builders: their defaults, the edits that replace rather than add, the pNext chain, and their Create
// calls on lavapipe (a real pipeline from the tests' shaders, failures that leave the builder filled).

#include <gmock/gmock.h>

#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/Vulkan/VKBuilders.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestShaders.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using vk_test::CallReal;
using vk_test::ScopedVkEntry;

// Fixture for the tests that call Vulkan through a device; those that only inspect the builders'
// structures use plain TEST and need none.
class VKBuildersTest : public vk_test::VKTest {};

// Fills the builder through several setters before clearing it, so the checks cover what Clear
// resets and not just what the constructor sets up.
TEST(VKGraphicsPipelineBuilderDefaults, ClearLeavesOneUnblendedAttachmentAndNothingChained) {
    VKGraphicsPipelineBuilder builder;
    builder.SetShaderStage(VK_SHADER_STAGE_VERTEX_BIT, VK_NULL_HANDLE, "main");
    builder.AddVertexBuffer(0, 32);
    builder.AddDynamicState(VK_DYNAMIC_STATE_LINE_WIDTH);
    builder.SetProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
    builder.SetDepthState(true, true, VK_COMPARE_OP_GREATER);
    // The handle is a made-up non-null value. It is safe to use here because the test makes no
    // Vulkan call with it; it only has to be gone after Clear.
    builder.SetRenderPass(reinterpret_cast<VkRenderPass>(1), 1);
    builder.Clear();

    const VkGraphicsPipelineCreateInfo& info = builder.CreateInfo();
    EXPECT_EQ(info.sType, VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    EXPECT_EQ(info.stageCount, 0u);
    // The state structure stays linked even when it describes no buffers or attributes; the empty
    // case is expressed by its counts.
    ASSERT_NE(info.pVertexInputState, nullptr);
    EXPECT_EQ(info.pVertexInputState->vertexBindingDescriptionCount, 0u);
    EXPECT_EQ(info.pVertexInputState->vertexAttributeDescriptionCount, 0u);
    EXPECT_EQ(info.pInputAssemblyState->topology, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    EXPECT_FALSE(info.pInputAssemblyState->primitiveRestartEnable);
    // An assertion rather than an expectation, because the lines after it read element 0 of the
    // arrays.
    ASSERT_EQ(info.pViewportState->viewportCount, 1u);
    EXPECT_EQ(info.pViewportState->pViewports[0].width, 1.0f);
    EXPECT_EQ(info.pViewportState->pViewports[0].maxDepth, 1.0f);
    EXPECT_EQ(info.pViewportState->pScissors[0].extent.width, 1u);
    const VkPipelineRasterizationStateCreateInfo& raster = *info.pRasterizationState;
    EXPECT_EQ(raster.polygonMode, VK_POLYGON_MODE_FILL);
    EXPECT_EQ(raster.cullMode, VK_CULL_MODE_NONE);
    EXPECT_EQ(raster.frontFace, VK_FRONT_FACE_CLOCKWISE);
    EXPECT_EQ(raster.lineWidth, 1.0f);
    // The provoking-vertex record set above hung on this chain, so Clear has to unlink it as well.
    EXPECT_EQ(raster.pNext, nullptr);
    EXPECT_EQ(info.pMultisampleState->rasterizationSamples, VK_SAMPLE_COUNT_1_BIT);
    EXPECT_FALSE(info.pDepthStencilState->depthTestEnable);
    EXPECT_FALSE(info.pDepthStencilState->depthWriteEnable);
    EXPECT_EQ(info.pDepthStencilState->depthCompareOp, VK_COMPARE_OP_ALWAYS);
    EXPECT_FALSE(info.pDepthStencilState->stencilTestEnable);
    ASSERT_EQ(info.pColorBlendState->attachmentCount, 1u);
    const VkPipelineColorBlendAttachmentState& blend = info.pColorBlendState->pAttachments[0];
    EXPECT_FALSE(blend.blendEnable);
    // ONE and ZERO with ADD give source * 1 + destination * 0, which is the source unchanged.
    EXPECT_EQ(blend.srcColorBlendFactor, VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(blend.dstColorBlendFactor, VK_BLEND_FACTOR_ZERO);
    EXPECT_EQ(blend.alphaBlendOp, VK_BLEND_OP_ADD);
    // 0xF is the four channel bits together: red 1, green 2, blue 4 and alpha 8.
    EXPECT_EQ(blend.colorWriteMask, 0xFu);
    // With no dynamic state the pointer itself is null, not a link to a structure with a count of
    // zero.
    EXPECT_EQ(info.pDynamicState, nullptr);
    EXPECT_EQ(info.layout, VK_NULL_HANDLE);
    EXPECT_EQ(info.renderPass, VK_NULL_HANDLE);
    EXPECT_EQ(info.subpass, 0u);
}

TEST(VKGraphicsPipelineBuilderEdits, StagesAreReplacedAndBlendAttachmentsCounted) {
    VKGraphicsPipelineBuilder builder;
    // Turns small numbers into distinct module handles. They are compared but not passed to
    // Vulkan.
    const auto module = [](uintptr_t n) { return reinterpret_cast<VkShaderModule>(n); };
    builder.SetShaderStage(VK_SHADER_STAGE_VERTEX_BIT, module(1), "vs");
    builder.SetShaderStage(VK_SHADER_STAGE_FRAGMENT_BIT, module(2), "ps");
    builder.SetShaderStage(VK_SHADER_STAGE_FRAGMENT_BIT, module(3), "ps2");
    // A reference to the builder's own structure: the checks below read it again after further
    // edits, without calling CreateInfo anew.
    const VkGraphicsPipelineCreateInfo& info = builder.CreateInfo();
    // Three calls leave two stages, since the second fragment call replaces the first. The
    // fragment stage keeps its place at index 1, with both module and entry name renewed.
    ASSERT_EQ(info.stageCount, 2u);
    EXPECT_EQ(info.pStages[1].stage, VK_SHADER_STAGE_FRAGMENT_BIT);
    EXPECT_EQ(info.pStages[1].module, module(3));
    EXPECT_STREQ(info.pStages[1].pName, "ps2");

    // Setting index 1 raises the count from the default 1 to 2. Attachment 0 must keep its cleared
    // values, so it still writes all four channels, while the mask 0x7 leaves alpha out for
    // attachment 1.
    builder.SetBlendAttachment(1, true, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD,
                               VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 0x7);
    ASSERT_EQ(info.pColorBlendState->attachmentCount, 2u);
    EXPECT_FALSE(info.pColorBlendState->pAttachments[0].blendEnable);
    EXPECT_EQ(info.pColorBlendState->pAttachments[0].colorWriteMask, 0xFu);
    EXPECT_TRUE(info.pColorBlendState->pAttachments[1].blendEnable);
    builder.SetBlendAttachment(0, true, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
                               VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD);
    // Editing a lower index must not shrink the count: attachment 1 is still in use.
    EXPECT_EQ(info.pColorBlendState->attachmentCount, 2u);

    // The extension records are chained once, however often they are set.
    builder.SetLineRasterizationMode(VK_LINE_RASTERIZATION_MODE_BRESENHAM_EXT);
    builder.SetProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
    // The line record is already in the chain, so this call may change its mode but must not link
    // it a second time.
    builder.SetLineRasterizationMode(VK_LINE_RASTERIZATION_MODE_RECTANGULAR_EXT);
    std::vector<VkStructureType> chain;
    // Every chained Vulkan structure begins with sType and pNext, so the chain can be walked
    // through VkBaseInStructure without knowing the full types.
    for (auto* s = static_cast<const VkBaseInStructure*>(info.pRasterizationState->pNext); s; s = s->pNext)
        chain.push_back(s->sType);
    // The order is that of the first calls: the line record stays ahead of the provoking-vertex
    // record although it was set again later.
    EXPECT_THAT(chain,
                testing::ElementsAre(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_LINE_STATE_CREATE_INFO_EXT,
                                     VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT));

    builder.SetDynamicViewportAndScissorState();
    ASSERT_NE(info.pDynamicState, nullptr);
    // One call adds two states, the viewport and the scissor, and the pointer that is null after
    // Clear is now set.
    EXPECT_EQ(info.pDynamicState->dynamicStateCount, 2u);
}

// The chain is made of the caller's structures linked in place, so all three have to outlive its
// use. MakeVkStruct supplies the sType of each.
TEST(VKPointerChain, AppendsOnceAtTheEnd) {
    VkPhysicalDeviceFeatures2 head =
        MakeVkStruct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    VkPhysicalDeviceProvokingVertexFeaturesEXT a = MakeVkStruct<VkPhysicalDeviceProvokingVertexFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT);
    VkPhysicalDeviceLineRasterizationFeaturesEXT b = MakeVkStruct<VkPhysicalDeviceLineRasterizationFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINE_RASTERIZATION_FEATURES_EXT);
    AddPointerToChain(&head, &a);
    AddPointerToChain(&head, &b);
    // Appending a again at the end would set b.pNext to a and close a loop that no walk could
    // leave. The repeated calls must therefore change nothing.
    AddPointerToChain(&head, &a);
    AddPointerToChain(&head, &b);
    EXPECT_EQ(head.pNext, &a);
    EXPECT_EQ(a.pNext, &b);
    EXPECT_EQ(b.pNext, nullptr);
}

// A real pipeline from the tests' shaders, made against a render pass of the device.
TEST_F(VKBuildersTest, APipelineIsMadeAndItsTimeCounted) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The counter may already hold time from earlier work in the process, so the test looks for
    // growth from this reading, not for a fixed value.
    const GSShaderCompileTime before = ShaderCompileTime();
    // The render pass has a colour format and no depth format. The quad keeps its builder, so the
    // state after creation can be inspected below.
    vk_test::QuadPipeline quad(device->GetDevice(), device->GetUtilityPipelineLayout(),
                               device->GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED));
    EXPECT_NE(quad.pipeline, VK_NULL_HANDLE);
    EXPECT_GT(ShaderCompileTime().sections, before.sections);
    EXPECT_EQ(quad.builder.CreateInfo().stageCount, 0u);  // cleared
}

TEST_F(VKBuildersTest, AFailedCreateReportsAndLeavesTheBuilderFilled) {
    // The device comes first, while the entry points are still the real ones, so the replacements
    // below cannot make its creation fail.
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The replacement lasts as long as this object. The generic lambda accepts whatever arguments
    // the entry point takes and returns the error without touching the output handle.
    ScopedVkEntry<vkCreateGraphicsPipelines> failPipelines([](auto...) { return VK_ERROR_OUT_OF_HOST_MEMORY; });
    ScopedVkEntry<vkCreatePipelineLayout> failLayouts([](auto...) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; });
    ScopedVkEntry<vkCreateFramebuffer> failFramebuffers([](auto...) { return VK_ERROR_OUT_OF_HOST_MEMORY; });

    VKGraphicsPipelineBuilder pipeline;
    pipeline.SetShaderStage(VK_SHADER_STAGE_VERTEX_BIT, VK_NULL_HANDLE, "main");
    // The null shader module and null cache do no harm, because the replaced entry point returns
    // before a driver sees them.
    EXPECT_EQ(pipeline.Create(device->GetDevice(), VK_NULL_HANDLE), VK_NULL_HANDLE);
    // A failed call keeps the stage, whereas a successful one clears the builder, as the test
    // above shows with a count of 0.
    EXPECT_EQ(pipeline.CreateInfo().stageCount, 1u);
    // The logged line names the Vulkan function and gives the result both as a number and by name.
    EXPECT_TRUE(HasLine("(Create) vkCreateGraphicsPipelines() failed:  (-1: VK_ERROR_OUT_OF_HOST_MEMORY)"))
        << LinesText();

    VKPipelineLayoutBuilder layout;
    layout.AddPushConstants(VK_SHADER_STAGE_VERTEX_BIT, 0, 16);
    EXPECT_EQ(layout.Create(device->GetDevice()), VK_NULL_HANDLE);
    EXPECT_EQ(layout.CreateInfo().pushConstantRangeCount, 1u);
    // A different error from the other two, so a message with a fixed code would not pass.
    EXPECT_TRUE(HasLine("(Create) vkCreatePipelineLayout() failed:  (-2: VK_ERROR_OUT_OF_DEVICE_MEMORY)"));

    VKFramebufferBuilder framebuffer;
    framebuffer.SetSize(4, 4, 1);
    EXPECT_EQ(framebuffer.Create(device->GetDevice()), VK_NULL_HANDLE);
    EXPECT_EQ(framebuffer.CreateInfo().width, 4u);
    EXPECT_TRUE(HasLine("(Create) vkCreateFramebuffer() failed:  (-1: VK_ERROR_OUT_OF_HOST_MEMORY)"));
}

TEST_F(VKBuildersTest, UpdatesWriteEveryDescriptorOnceAndAnEmptyUpdatePassesNoArray) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // One entry per call to vkUpdateDescriptorSets: the write count and the array pointer. The
    // pointer is only compared with null later, so it need not stay valid after the call.
    std::vector<std::pair<uint32_t, const VkWriteDescriptorSet*>> updates;
    ScopedVkEntry<vkUpdateDescriptorSets> update([&](VkDevice d, uint32_t count, const VkWriteDescriptorSet* writes,
                                                     uint32_t copies, const VkCopyDescriptorSet* copied) {
        updates.emplace_back(count, writes);
        // Passing the call on to the real function means the driver also receives the empty
        // update.
        CallReal<vkUpdateDescriptorSets>(d, count, writes, copies, copied);
    });
    VKDescriptorSetUpdateBuilder builder;
    builder.Update(device->GetDevice());
    // An empty builder still makes the call once, with a count of 0 and a null array.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].first, 0u);
    EXPECT_EQ(updates[0].second, nullptr);

    // The last argument selects a storage image, as the descriptor type below confirms. The null
    // handles are harmless here, because these writes are inspected and cleared without another
    // Update.
    builder.AddImageDescriptorWrite(VK_NULL_HANDLE, 3, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, true);
    builder.AddInputAttachmentDescriptorWrite(VK_NULL_HANDLE, 4, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL);
    // Asserted because Write(0) and Write(1) are read next and need both entries to exist.
    ASSERT_EQ(builder.WriteCount(), 2u);
    EXPECT_EQ(builder.Write(0).descriptorType, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
    EXPECT_EQ(builder.Write(1).descriptorType, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT);
    EXPECT_EQ(builder.Write(1).descriptorCount, 1u);
    EXPECT_EQ(builder.Write(1).dstArrayElement, 0u);
    builder.Clear();
    EXPECT_EQ(builder.WriteCount(), 0u);
}

}  // namespace
