#pragma once

// Builders of the Vulkan objects the device describes: descriptor-set layouts, pipeline layouts, graphics
// pipelines, framebuffers and descriptor updates. Each holds its create-info and the records it points to inline,
// so building allocates nothing and the create-info always points into the builder itself (builders are neither
// copied nor moved). Capacities are fixed and not checked: callers stay within them. A failed Create reports the
// result and leaves the builder as it was, so that the caller can inspect or retry it.

#include <array>
#include <cstdint>

#include "moltra/GS/Renderers/Vulkan/VKHeaders.h"

// Appends a structure to the pNext chain of another, unless it is in the chain already.
void AddPointerToChain(void* head, const void* structure);

class VKDescriptorSetLayoutBuilder {
public:
    static constexpr uint32_t kMaxBindings = 16;

    VKDescriptorSetLayoutBuilder();
    VKDescriptorSetLayoutBuilder(const VKDescriptorSetLayoutBuilder&) = delete;
    VKDescriptorSetLayoutBuilder& operator=(const VKDescriptorSetLayoutBuilder&) = delete;

    void Clear();
    // Null after a report when the layout cannot be made; on success the builder is cleared.
    VkDescriptorSetLayout Create(VkDevice device);
    void SetPushFlag();
    void AddBinding(uint32_t binding, VkDescriptorType type, uint32_t count, VkShaderStageFlags stages);
    const VkDescriptorSetLayoutCreateInfo& CreateInfo() const { return m_info; }

private:
    VkDescriptorSetLayoutCreateInfo m_info{};
    std::array<VkDescriptorSetLayoutBinding, kMaxBindings> m_bindings{};
};

class VKPipelineLayoutBuilder {
public:
    static constexpr uint32_t kMaxSetLayouts = 8;
    static constexpr uint32_t kMaxPushConstantRanges = 1;

    VKPipelineLayoutBuilder();
    VKPipelineLayoutBuilder(const VKPipelineLayoutBuilder&) = delete;
    VKPipelineLayoutBuilder& operator=(const VKPipelineLayoutBuilder&) = delete;

    void Clear();
    // Null after a report when the layout cannot be made; on success the builder is cleared.
    VkPipelineLayout Create(VkDevice device);
    void AddDescriptorSet(VkDescriptorSetLayout layout);
    void AddPushConstants(VkShaderStageFlags stages, uint32_t offset, uint32_t size);
    const VkPipelineLayoutCreateInfo& CreateInfo() const { return m_info; }

private:
    VkPipelineLayoutCreateInfo m_info{};
    std::array<VkDescriptorSetLayout, kMaxSetLayouts> m_setLayouts{};
    std::array<VkPushConstantRange, kMaxPushConstantRanges> m_pushConstantRanges{};
};

class VKGraphicsPipelineBuilder {
public:
    static constexpr uint32_t kMaxShaderStages = 3;
    static constexpr uint32_t kMaxVertexBuffers = 8;
    static constexpr uint32_t kMaxVertexAttributes = 16;
    static constexpr uint32_t kMaxAttachments = 2;
    static constexpr uint32_t kMaxDynamicStates = 8;

    VKGraphicsPipelineBuilder();
    VKGraphicsPipelineBuilder(const VKGraphicsPipelineBuilder&) = delete;
    VKGraphicsPipelineBuilder& operator=(const VKGraphicsPipelineBuilder&) = delete;

    // Every record zeroed and linked again, with the defaults: triangle lists, one 1 x 1 viewport and scissor,
    // filled and not culled, one sample, no depth or stencil test, one attachment without blending.
    void Clear();
    // Null after a report when the pipeline cannot be made; the time taken counts as shader compile time.
    VkPipeline Create(VkDevice device, VkPipelineCache pipelineCache, bool clear = true);

    // Replaces the stage of the same stage bit, or adds one.
    void SetShaderStage(VkShaderStageFlagBits stage, VkShaderModule module, const char* entryPoint);
    void AddVertexBuffer(uint32_t binding, uint32_t stride, VkVertexInputRate inputRate = VK_VERTEX_INPUT_RATE_VERTEX);
    void AddVertexAttribute(uint32_t location, uint32_t binding, VkFormat format, uint32_t offset);
    void SetPrimitiveTopology(VkPrimitiveTopology topology, bool primitiveRestart = false);
    void SetRasterizationState(VkPolygonMode polygonMode, VkCullModeFlags cullMode, VkFrontFace frontFace);
    void SetNoCullRasterizationState();
    void SetLineRasterizationMode(VkLineRasterizationModeEXT mode);
    void SetProvokingVertex(VkProvokingVertexModeEXT mode);
    void SetDepthState(bool depthTest, bool depthWrite, VkCompareOp compareOp);
    void SetNoDepthTestState();
    void SetStencilState(bool stencilTest, const VkStencilOpState& front, const VkStencilOpState& back);
    void SetNoStencilState();
    // The attachment count becomes index + 1 when it was not larger.
    void SetBlendAttachment(uint32_t attachment, bool blendEnable, VkBlendFactor srcFactor, VkBlendFactor dstFactor,
                            VkBlendOp op, VkBlendFactor alphaSrcFactor, VkBlendFactor alphaDstFactor, VkBlendOp alphaOp,
                            VkColorComponentFlags writeMask = 0xF);
    void SetColorWriteMask(uint32_t attachment, VkColorComponentFlags writeMask);
    void ClearBlendAttachments();
    void SetNoBlendingState();
    void AddBlendFlags(VkPipelineColorBlendStateCreateFlags flags);
    void AddDynamicState(VkDynamicState state);
    void SetDynamicViewportAndScissorState();
    void SetPipelineLayout(VkPipelineLayout layout);
    void SetRenderPass(VkRenderPass renderPass, uint32_t subpass);

    const VkGraphicsPipelineCreateInfo& CreateInfo() const { return m_info; }

private:
    VkGraphicsPipelineCreateInfo m_info{};
    std::array<VkPipelineShaderStageCreateInfo, kMaxShaderStages> m_shaderStages{};
    VkPipelineVertexInputStateCreateInfo m_vertexInputState{};
    std::array<VkVertexInputBindingDescription, kMaxVertexBuffers> m_vertexBuffers{};
    std::array<VkVertexInputAttributeDescription, kMaxVertexAttributes> m_vertexAttributes{};
    VkPipelineInputAssemblyStateCreateInfo m_inputAssembly{};
    VkPipelineRasterizationStateCreateInfo m_rasterizationState{};
    VkPipelineDepthStencilStateCreateInfo m_depthState{};
    VkPipelineColorBlendStateCreateInfo m_blendState{};
    std::array<VkPipelineColorBlendAttachmentState, kMaxAttachments> m_blendAttachments{};
    VkPipelineViewportStateCreateInfo m_viewportState{};
    VkViewport m_viewport{};
    VkRect2D m_scissor{};
    VkPipelineDynamicStateCreateInfo m_dynamicState{};
    std::array<VkDynamicState, kMaxDynamicStates> m_dynamicStates{};
    VkPipelineMultisampleStateCreateInfo m_multisampleState{};
    VkPipelineRasterizationProvokingVertexStateCreateInfoEXT m_provokingVertex{};
    VkPipelineRasterizationLineStateCreateInfoEXT m_lineRasterization{};
};

class VKFramebufferBuilder {
public:
    static constexpr uint32_t kMaxAttachments = 2;

    VKFramebufferBuilder();
    VKFramebufferBuilder(const VKFramebufferBuilder&) = delete;
    VKFramebufferBuilder& operator=(const VKFramebufferBuilder&) = delete;

    void Clear();
    // Null after a report when the framebuffer cannot be made.
    VkFramebuffer Create(VkDevice device, bool clear = true);
    void AddAttachment(VkImageView view);
    void SetRenderPass(VkRenderPass renderPass);
    void SetSize(uint32_t width, uint32_t height, uint32_t layers);
    const VkFramebufferCreateInfo& CreateInfo() const { return m_info; }

private:
    VkFramebufferCreateInfo m_info{};
    std::array<VkImageView, kMaxAttachments> m_attachments{};
};

class VKDescriptorSetUpdateBuilder {
public:
    static constexpr uint32_t kMaxWrites = 16;
    static constexpr uint32_t kMaxBufferInfos = 4;
    static constexpr uint32_t kMaxImageInfos = 16;

    VKDescriptorSetUpdateBuilder();
    VKDescriptorSetUpdateBuilder(const VKDescriptorSetUpdateBuilder&) = delete;
    VKDescriptorSetUpdateBuilder& operator=(const VKDescriptorSetUpdateBuilder&) = delete;

    void Clear();
    // vkUpdateDescriptorSets with every write (no write array when there are none).
    void Update(VkDevice device, bool clear = true);
    // vkCmdPushDescriptorSetKHR with every write.
    void PushUpdate(VkCommandBuffer commandBuffer, VkPipelineBindPoint bindPoint, VkPipelineLayout layout, uint32_t set,
                    bool clear = true);

    // Each write is one descriptor at array element 0.
    void AddBufferDescriptorWrite(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                                  uint32_t offset, uint32_t range);
    void AddCombinedImageSamplerDescriptorWrite(VkDescriptorSet set, uint32_t binding, VkImageView view,
                                                VkSampler sampler, VkImageLayout layout);
    void AddImageDescriptorWrite(VkDescriptorSet set, uint32_t binding, VkImageView view, VkImageLayout layout,
                                 bool storage = false);
    void AddInputAttachmentDescriptorWrite(VkDescriptorSet set, uint32_t binding, VkImageView view,
                                           VkImageLayout layout);

    uint32_t WriteCount() const { return m_writeCount; }
    const VkWriteDescriptorSet& Write(uint32_t index) const { return m_writes[index]; }

private:
    VkDescriptorImageInfo* NextImageInfo();
    VkWriteDescriptorSet& NextWrite(VkDescriptorSet set, uint32_t binding, VkDescriptorType type);

    std::array<VkWriteDescriptorSet, kMaxWrites> m_writes{};
    std::array<VkDescriptorBufferInfo, kMaxBufferInfos> m_bufferInfos{};
    std::array<VkDescriptorImageInfo, kMaxImageInfos> m_imageInfos{};
    uint32_t m_writeCount = 0;
    uint32_t m_bufferInfoCount = 0;
    uint32_t m_imageInfoCount = 0;
};
