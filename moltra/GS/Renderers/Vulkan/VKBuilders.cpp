/*
 * Fills Vulkan create-info records step by step and hands them to the driver. The builders share
 * one path: the constructor calls Clear, which empties the records and restarts the counts, the
 * setters write fields or append to fixed arrays with a count as the next free slot, and a final
 * call passes the result to Vulkan. The two layout builders reset themselves after a success,
 * while the others take a flag, so that one description can be varied and used again. Order
 * matters where the slot is the meaning, as with set numbers and framebuffer attachments.
 */
#include "moltra/GS/Renderers/Vulkan/VKBuilders.h"

#include "common/Timer.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

// Walks the pNext links from the head to the last structure and hooks the new one on there, so
// structures already chained keep their places. Both pointers must begin with the sType and pNext
// pair common to extensible Vulkan structures.
void AddPointerToChain(void* head, const void* structure) {
    auto* link = static_cast<VkBaseOutStructure*>(head);
    for (;;) {
        // Tested before moving on, so the head itself and the last link are compared too. Linking
        // a structure twice would close the chain into a loop that a reader of it never leaves.
        if (link == structure) return;
        if (!link->pNext) break;
        link = link->pNext;
    }
    // Only the pointer is stored, so the structure must outlive the use of the chain. It must also
    // be writable in fact, despite the const parameter: a later append writes its pNext when it is
    // the tail.
    link->pNext = static_cast<VkBaseOutStructure*>(const_cast<void*>(structure));
}

// Descriptor-set layouts.

VKDescriptorSetLayoutBuilder::VKDescriptorSetLayoutBuilder() {
    Clear();
}

void VKDescriptorSetLayoutBuilder::Clear() {
    // The new record also zeroes bindingCount and the flags, so the next binding goes to slot 0
    // and a push flag does not carry over to the next layout.
    m_info = MakeVkStruct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    m_info.pBindings = m_bindings.data();
    m_bindings = {};
}

VkDescriptorSetLayout VKDescriptorSetLayoutBuilder::Create(VkDevice device) {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    const VkResult result = vkCreateDescriptorSetLayout(device, &m_info, nullptr, &layout);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("Create", result, "vkCreateDescriptorSetLayout() failed: ");
        return VK_NULL_HANDLE;
    }
    Clear();
    return layout;
}

// Marks the layout for descriptors pushed into a command buffer, as PushUpdate does, instead of
// sets allocated from a pool. Clear drops the flag, so it is set again for each such layout.
void VKDescriptorSetLayoutBuilder::SetPushFlag() {
    m_info.flags |= VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
}

void VKDescriptorSetLayoutBuilder::AddBinding(uint32_t binding, VkDescriptorType type, uint32_t count,
                                              VkShaderStageFlags stages) {
    // The slot follows the order of calls, not the binding number: adding bindings 0 and 2 fills
    // slots 0 and 1 and leaves bindingCount at 2. The last member, null here, means no immutable
    // samplers.
    m_bindings[m_info.bindingCount++] = {binding, type, count, stages, nullptr};
}

// Pipeline layouts.

VKPipelineLayoutBuilder::VKPipelineLayoutBuilder() {
    Clear();
}

void VKPipelineLayoutBuilder::Clear() {
    // Zeroes both counts along with the record, which is what makes the next set layout number 0
    // again.
    m_info = MakeVkStruct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    m_info.pSetLayouts = m_setLayouts.data();
    m_info.pPushConstantRanges = m_pushConstantRanges.data();
    m_setLayouts = {};
    m_pushConstantRanges = {};
}

VkPipelineLayout VKPipelineLayoutBuilder::Create(VkDevice device) {
    VkPipelineLayout layout = VK_NULL_HANDLE;
    const VkResult result = vkCreatePipelineLayout(device, &m_info, nullptr, &layout);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("Create", result, "vkCreatePipelineLayout() failed: ");
        return VK_NULL_HANDLE;
    }
    Clear();
    return layout;
}

void VKPipelineLayoutBuilder::AddDescriptorSet(VkDescriptorSetLayout layout) {
    // The position in the array is the set number that shaders use, so the first layout added is
    // set 0, the second set 1. Callers add them in that order.
    m_setLayouts[m_info.setLayoutCount++] = layout;
}

void VKPipelineLayoutBuilder::AddPushConstants(VkShaderStageFlags stages, uint32_t offset, uint32_t size) {
    // There is room for one range, so stages that share push constants are combined in one call.
    // Vulkan wants the offset and size in bytes, both multiples of 4.
    m_pushConstantRanges[m_info.pushConstantRangeCount++] = {stages, offset, size};
}

// Graphics pipelines.

VKGraphicsPipelineBuilder::VKGraphicsPipelineBuilder() {
    Clear();
}

// The order inside each block matters: a record is made anew first, then its pointers, counts and
// defaults are written, since making it zeroes whatever it held.
void VKGraphicsPipelineBuilder::Clear() {
    m_shaderStages = {};
    m_vertexBuffers = {};
    m_vertexAttributes = {};
    m_blendAttachments = {};
    m_dynamicStates = {};

    // The layout, render pass and stage count become null or zero here and get no default below,
    // so they are supplied again after each Clear.
    m_info = MakeVkStruct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    m_info.pStages = m_shaderStages.data();

    m_vertexInputState =
        MakeVkStruct<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    m_vertexInputState.pVertexBindingDescriptions = m_vertexBuffers.data();
    m_vertexInputState.pVertexAttributeDescriptions = m_vertexAttributes.data();
    m_info.pVertexInputState = &m_vertexInputState;

    m_inputAssembly = MakeVkStruct<VkPipelineInputAssemblyStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    m_inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    m_info.pInputAssemblyState = &m_inputAssembly;

    // The members are x, y, width, height, minimum depth and maximum depth. A pipeline that keeps
    // these values draws into a single pixel, so real use sets the viewport and scissor as dynamic
    // states.
    m_viewport = {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    m_scissor = {{0, 0}, {1, 1}};
    m_viewportState =
        MakeVkStruct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // The counts of one stay in force when the viewport and scissor are dynamic; only the
    // rectangles are then ignored.
    m_viewportState.viewportCount = 1;
    m_viewportState.pViewports = &m_viewport;
    m_viewportState.scissorCount = 1;
    m_viewportState.pScissors = &m_scissor;
    m_info.pViewportState = &m_viewportState;

    m_rasterizationState = MakeVkStruct<VkPipelineRasterizationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    m_rasterizationState.lineWidth = 1.0f;
    // Comes after the record is made, as it writes polygon mode, culling and front face into it.
    // The line width of 1 is left alone by that call.
    SetNoCullRasterizationState();
    m_info.pRasterizationState = &m_rasterizationState;

    m_multisampleState =
        MakeVkStruct<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    m_multisampleState.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    m_info.pMultisampleState = &m_multisampleState;

    m_depthState =
        MakeVkStruct<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    // Depth and stencil share one record, and each of these two calls writes only its own half.
    SetNoDepthTestState();
    SetNoStencilState();
    m_info.pDepthStencilState = &m_depthState;

    m_blendState =
        MakeVkStruct<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    m_blendState.pAttachments = m_blendAttachments.data();
    // Raises attachmentCount from 0 to 1 in the record just made, so it cannot come before it.
    SetNoBlendingState();
    m_info.pColorBlendState = &m_blendState;

    // Attached with the first dynamic state.
    m_dynamicState =
        MakeVkStruct<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    // The create-info's pDynamicState is still null at this point, which tells Vulkan that all
    // state is fixed in the pipeline.
    m_dynamicState.pDynamicStates = m_dynamicStates.data();

    // Chained to the rasterization record when asked for.
    m_provokingVertex = MakeVkStruct<VkPipelineRasterizationProvokingVertexStateCreateInfoEXT>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT);
    // Making both extension records anew also cuts their pNext links. The rasterization record
    // lost its own link above, so no part of an earlier chain survives a Clear.
    m_lineRasterization = MakeVkStruct<VkPipelineRasterizationLineStateCreateInfoEXT>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_LINE_STATE_CREATE_INFO_EXT);
}

// Passing false for clear keeps the description after a success, so a caller can change a few
// fields and create a related pipeline without setting up the rest again.
VkPipeline VKGraphicsPipelineBuilder::Create(VkDevice device, VkPipelineCache pipelineCache, bool clear) {
    const uint64_t start = TickTimer::GetCurrentTicks();
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult result = vkCreateGraphicsPipelines(device, pipelineCache, 1, &m_info, nullptr, &pipeline);
    // Called before the result is looked at, so the time of a failed creation is counted as well.
    EndTimedSection(start);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("Create", result, "vkCreateGraphicsPipelines() failed: ");
        return VK_NULL_HANDLE;
    }
    if (clear) Clear();
    return pipeline;
}

// The entry point name is kept as a pointer, so the string must stay valid until the last Create
// that uses it.
void VKGraphicsPipelineBuilder::SetShaderStage(VkShaderStageFlagBits stage, VkShaderModule module,
                                               const char* entryPoint) {
    uint32_t index = 0;
    while (index < m_info.stageCount && m_shaderStages[index].stage != stage) ++index;
    // The search ended without a match, so a new slot is taken. With vertex and fragment stages in
    // slots 0 and 1, setting the vertex stage again stops at index 0 and the count stays 2.
    if (index == m_info.stageCount) ++m_info.stageCount;
    VkPipelineShaderStageCreateInfo& s = m_shaderStages[index];
    s = MakeVkStruct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    s.stage = stage;
    s.module = module;
    s.pName = entryPoint;
}

void VKGraphicsPipelineBuilder::AddVertexBuffer(uint32_t binding, uint32_t stride, VkVertexInputRate inputRate) {
    // The binding number is stored in the record and need not equal the slot; attributes refer to
    // the number.
    m_vertexBuffers[m_vertexInputState.vertexBindingDescriptionCount++] = {binding, stride, inputRate};
    m_info.pVertexInputState = &m_vertexInputState;
}

void VKGraphicsPipelineBuilder::AddVertexAttribute(uint32_t location, uint32_t binding, VkFormat format,
                                                   uint32_t offset) {
    // The offset is in bytes from the start of an element in the buffer of the given binding,
    // which is described by a matching AddVertexBuffer call.
    m_vertexAttributes[m_vertexInputState.vertexAttributeDescriptionCount++] = {location, binding, format, offset};
    m_info.pVertexInputState = &m_vertexInputState;
}

void VKGraphicsPipelineBuilder::SetPrimitiveTopology(VkPrimitiveTopology topology, bool primitiveRestart) {
    m_inputAssembly.topology = topology;
    m_inputAssembly.primitiveRestartEnable = primitiveRestart;
}

void VKGraphicsPipelineBuilder::SetRasterizationState(VkPolygonMode polygonMode, VkCullModeFlags cullMode,
                                                      VkFrontFace frontFace) {
    m_rasterizationState.polygonMode = polygonMode;
    m_rasterizationState.cullMode = cullMode;
    m_rasterizationState.frontFace = frontFace;
}

void VKGraphicsPipelineBuilder::SetNoCullRasterizationState() {
    // With culling off, the winding order does not decide which triangles are drawn, but it still
    // selects between front and back stencil state.
    SetRasterizationState(VK_POLYGON_MODE_FILL, VK_CULL_MODE_NONE, VK_FRONT_FACE_CLOCKWISE);
}

// The record joins the chain only through this call, so a pipeline that does not ask for a line
// mode needs no support for the extension. A second call finds it linked and just changes the
// mode.
void VKGraphicsPipelineBuilder::SetLineRasterizationMode(VkLineRasterizationModeEXT mode) {
    AddPointerToChain(&m_rasterizationState, &m_lineRasterization);
    m_lineRasterization.lineRasterizationMode = mode;
}

void VKGraphicsPipelineBuilder::SetProvokingVertex(VkProvokingVertexModeEXT mode) {
    // With a line mode set earlier, the chain runs from the rasterization record to the line
    // record and then to this one; the reverse order of calls works equally.
    AddPointerToChain(&m_rasterizationState, &m_provokingVertex);
    m_provokingVertex.provokingVertexMode = mode;
}

// Vulkan writes no depth while the test is off, whatever depthWrite says. To write depth
// unconditionally, pass true for both with VK_COMPARE_OP_ALWAYS.
void VKGraphicsPipelineBuilder::SetDepthState(bool depthTest, bool depthWrite, VkCompareOp compareOp) {
    m_depthState.depthTestEnable = depthTest;
    m_depthState.depthWriteEnable = depthWrite;
    m_depthState.depthCompareOp = compareOp;
}

void VKGraphicsPipelineBuilder::SetNoDepthTestState() {
    SetDepthState(false, false, VK_COMPARE_OP_ALWAYS);
}

void VKGraphicsPipelineBuilder::SetStencilState(bool stencilTest, const VkStencilOpState& front,
                                                const VkStencilOpState& back) {
    m_depthState.stencilTestEnable = stencilTest;
    m_depthState.front = front;
    m_depthState.back = back;
}

void VKGraphicsPipelineBuilder::SetNoStencilState() {
    SetStencilState(false, {}, {});
}

void VKGraphicsPipelineBuilder::SetBlendAttachment(uint32_t attachment, bool blendEnable, VkBlendFactor srcFactor,
                                                   VkBlendFactor dstFactor, VkBlendOp op, VkBlendFactor alphaSrcFactor,
                                                   VkBlendFactor alphaDstFactor, VkBlendOp alphaOp,
                                                   VkColorComponentFlags writeMask) {
    m_blendAttachments[attachment] = {blendEnable,    srcFactor,      dstFactor, op,
                                      alphaSrcFactor, alphaDstFactor, alphaOp,   writeMask};
    // The count only grows. Setting attachment 1 after Clear raises it from 1 to 2 and attachment
    // 0 keeps its defaults; after ClearBlendAttachments it goes from 0 to 2, and attachment 0
    // stays zeroed, with a write mask that lets no channel through.
    if (attachment >= m_blendState.attachmentCount) m_blendState.attachmentCount = attachment + 1;
}

// Leaves attachmentCount as it is, so the attachment must be counted already. It belongs after
// SetBlendAttachment, which overwrites the mask with its own argument.
void VKGraphicsPipelineBuilder::SetColorWriteMask(uint32_t attachment, VkColorComponentFlags writeMask) {
    m_blendAttachments[attachment].colorWriteMask = writeMask;
}

void VKGraphicsPipelineBuilder::ClearBlendAttachments() {
    m_blendAttachments = {};
    // A count of zero suits a subpass without color attachments. The blend flags and the pointer
    // to the array are kept.
    m_blendState.attachmentCount = 0;
}

void VKGraphicsPipelineBuilder::SetNoBlendingState() {
    ClearBlendAttachments();
    // Starts again from zero, so a second attachment set earlier is dropped and the count ends at
    // 1. The mask 0xF is the red, green, blue and alpha bits, 1 + 2 + 4 + 8.
    SetBlendAttachment(0, false, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
                       VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 0xF);
}

void VKGraphicsPipelineBuilder::AddBlendFlags(VkPipelineColorBlendStateCreateFlags flags) {
    // Flags add up over calls, and only Clear removes them.
    m_blendState.flags |= flags;
}

void VKGraphicsPipelineBuilder::AddDynamicState(VkDynamicState state) {
    // Appended without a search for duplicates; Vulkan does not accept the same state twice in a
    // pipeline, so each is added once.
    m_dynamicStates[m_dynamicState.dynamicStateCount++] = state;
    m_info.pDynamicState = &m_dynamicState;
}

// Takes two of the eight dynamic slots. The command buffer must then set both the viewport and the
// scissor before it draws.
void VKGraphicsPipelineBuilder::SetDynamicViewportAndScissorState() {
    AddDynamicState(VK_DYNAMIC_STATE_VIEWPORT);
    AddDynamicState(VK_DYNAMIC_STATE_SCISSOR);
}

void VKGraphicsPipelineBuilder::SetPipelineLayout(VkPipelineLayout layout) {
    m_info.layout = layout;
}

void VKGraphicsPipelineBuilder::SetRenderPass(VkRenderPass renderPass, uint32_t subpass) {
    m_info.renderPass = renderPass;
    m_info.subpass = subpass;
}

// Framebuffers.

VKFramebufferBuilder::VKFramebufferBuilder() {
    Clear();
}

void VKFramebufferBuilder::Clear() {
    m_info = MakeVkStruct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    m_info.pAttachments = m_attachments.data();
    m_attachments = {};
}

// With clear false the attachments stay in place, and a later AddAttachment appends after them
// instead of replacing them.
VkFramebuffer VKFramebufferBuilder::Create(VkDevice device, bool clear) {
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    const VkResult result = vkCreateFramebuffer(device, &m_info, nullptr, &framebuffer);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("Create", result, "vkCreateFramebuffer() failed: ");
        return VK_NULL_HANDLE;
    }
    if (clear) Clear();
    return framebuffer;
}

void VKFramebufferBuilder::AddAttachment(VkImageView view) {
    // The index must match that of the attachment description in the render pass, so views are
    // added in the order the render pass lists them.
    m_attachments[m_info.attachmentCount++] = view;
}

void VKFramebufferBuilder::SetRenderPass(VkRenderPass renderPass) {
    m_info.renderPass = renderPass;
}

// Clear leaves all three at zero, which Vulkan does not accept, so this is called before each
// Create that follows a Clear.
void VKFramebufferBuilder::SetSize(uint32_t width, uint32_t height, uint32_t layers) {
    m_info.width = width;
    m_info.height = height;
    m_info.layers = layers;
}

// Descriptor updates.

VKDescriptorSetUpdateBuilder::VKDescriptorSetUpdateBuilder() {
    Clear();
}

void VKDescriptorSetUpdateBuilder::Clear() {
    m_writes = {};
    m_bufferInfos = {};
    m_imageInfos = {};
    // These counts live in the builder, not in a create-info. They are reset together because the
    // writes point into the two info arrays.
    m_writeCount = m_bufferInfoCount = m_imageInfoCount = 0;
}

void VKDescriptorSetUpdateBuilder::Update(VkDevice device, bool clear) {
    vkUpdateDescriptorSets(device, m_writeCount, m_writeCount ? m_writes.data() : nullptr, 0, nullptr);
    // Vulkan reads the writes and infos during the call, so they can be wiped right after it. When
    // they are kept, the next update sends them again along with anything added since.
    if (clear) Clear();
}

void VKDescriptorSetUpdateBuilder::PushUpdate(VkCommandBuffer commandBuffer, VkPipelineBindPoint bindPoint,
                                              VkPipelineLayout layout, uint32_t set, bool clear) {
    // The set number in the pipeline layout picks the target here, and the dstSet of each write is
    // ignored. That set's layout must carry the push flag, and at least one write must be queued.
    vkCmdPushDescriptorSetKHR(commandBuffer, bindPoint, layout, set, m_writeCount, m_writes.data());
    if (clear) Clear();
}

// Fills what the kinds of descriptor have in common; the caller then attaches the one info pointer
// that fits the type.
VkWriteDescriptorSet& VKDescriptorSetUpdateBuilder::NextWrite(VkDescriptorSet set, uint32_t binding,
                                                              VkDescriptorType type) {
    VkWriteDescriptorSet& w = m_writes[m_writeCount++];
    w = MakeVkStruct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = set;
    w.dstBinding = binding;
    w.dstArrayElement = 0;
    w.descriptorCount = 1;
    w.descriptorType = type;
    return w;
}

VkDescriptorImageInfo* VKDescriptorSetUpdateBuilder::NextImageInfo() {
    // The slot counts as taken at once, so the caller must fill it. Its address stays good while
    // more are added because the array never grows.
    return &m_imageInfos[m_imageInfoCount++];
}

void VKDescriptorSetUpdateBuilder::AddBufferDescriptorWrite(VkDescriptorSet set, uint32_t binding,
                                                            VkDescriptorType type, VkBuffer buffer, uint32_t offset,
                                                            uint32_t range) {
    // Buffer infos run out before writes do: four buffer descriptors fill this array, while the
    // write array holds 16.
    VkDescriptorBufferInfo& info = m_bufferInfos[m_bufferInfoCount++];
    // Offset and range are 32-bit byte counts widened to Vulkan's 64-bit sizes, so VK_WHOLE_SIZE
    // does not fit through the parameter and the range is given explicitly.
    info = {buffer, offset, range};
    NextWrite(set, binding, type).pBufferInfo = &info;
}

void VKDescriptorSetUpdateBuilder::AddCombinedImageSamplerDescriptorWrite(VkDescriptorSet set, uint32_t binding,
                                                                          VkImageView view, VkSampler sampler,
                                                                          VkImageLayout layout) {
    VkDescriptorImageInfo* info = NextImageInfo();
    *info = {sampler, view, layout};
    // The sampler here matters only for a layout without immutable samplers, which is the kind the
    // layout builder above makes.
    NextWrite(set, binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER).pImageInfo = info;
}

void VKDescriptorSetUpdateBuilder::AddImageDescriptorWrite(VkDescriptorSet set, uint32_t binding, VkImageView view,
                                                           VkImageLayout layout, bool storage) {
    VkDescriptorImageInfo* info = NextImageInfo();
    *info = {VK_NULL_HANDLE, view, layout};
    // The type must equal the one given to AddBinding for this binding. Neither type uses a
    // sampler, hence the null handle in the info.
    NextWrite(set, binding, storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE).pImageInfo =
        info;
}

void VKDescriptorSetUpdateBuilder::AddInputAttachmentDescriptorWrite(VkDescriptorSet set, uint32_t binding,
                                                                     VkImageView view, VkImageLayout layout) {
    VkDescriptorImageInfo* info = NextImageInfo();
    *info = {VK_NULL_HANDLE, view, layout};
    NextWrite(set, binding, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT).pImageInfo = info;
}
