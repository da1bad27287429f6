#pragma once

// The tests' own shaders (shaders/quad.vert and quad.frag, built to SPIR-V with the test program) and a pipeline
// of them: a triangle strip over the whole target, in green.

#include <gtest/gtest.h>

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKBuilders.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "shaders/quad_frag.h"
#include "shaders/quad_vert.h"

namespace vk_test {

inline VkShaderModule MakeShaderModule(VkDevice device, const uint32_t* words, size_t bytes) {
    VkShaderModuleCreateInfo info = MakeVkStruct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    info.codeSize = bytes;
    info.pCode = words;
    VkShaderModule module = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateShaderModule(device, &info, nullptr, &module), VK_SUCCESS);
    return module;
}

// The quad's pipeline for a layout and render pass; its modules go once it is made.
class QuadPipeline {
public:
    QuadPipeline(VkDevice device, VkPipelineLayout layout, VkRenderPass renderPass) : m_device(device) {
        const VkShaderModule vs = MakeShaderModule(device, k_quad_vert, sizeof k_quad_vert);
        const VkShaderModule fs = MakeShaderModule(device, k_quad_frag, sizeof k_quad_frag);
        builder.SetShaderStage(VK_SHADER_STAGE_VERTEX_BIT, vs, "main");
        builder.SetShaderStage(VK_SHADER_STAGE_FRAGMENT_BIT, fs, "main");
        builder.SetPrimitiveTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
        builder.SetDynamicViewportAndScissorState();
        builder.SetPipelineLayout(layout);
        builder.SetRenderPass(renderPass, 0);
        pipeline = builder.Create(device, VK_NULL_HANDLE);
        vkDestroyShaderModule(device, vs, nullptr);
        vkDestroyShaderModule(device, fs, nullptr);
    }
    ~QuadPipeline() {
        if (pipeline) vkDestroyPipeline(m_device, pipeline, nullptr);
    }
    QuadPipeline(const QuadPipeline&) = delete;
    QuadPipeline& operator=(const QuadPipeline&) = delete;

    VKGraphicsPipelineBuilder builder;  // cleared once the pipeline is made
    VkPipeline pipeline = VK_NULL_HANDLE;

private:
    VkDevice m_device;
};

}  // namespace vk_test
