#pragma once

// The feature structures of the optional extensions whose features the device asks for, chained for the
// extensions in use, in this order: provoking vertex, line rasterization, rasterization order attachment access,
// attachment feedback loop layout, swapchain maintenance 1, fragment shader interlock.

#include <vector>

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"

struct VKOptionalFeatures {
    VkPhysicalDeviceProvokingVertexFeaturesEXT provokingVertex{};
    VkPhysicalDeviceLineRasterizationFeaturesEXT lineRasterization{};
    VkPhysicalDeviceRasterizationOrderAttachmentAccessFeaturesEXT rasterizationOrder{};
    VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedbackLoopLayout{};
    VkPhysicalDeviceSwapchainMaintenance1FeaturesEXT swapchainMaintenance1{};
    VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT fragmentShaderInterlock{};

    VKOptionalFeatures() {
        provokingVertex.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT;
        lineRasterization.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINE_RASTERIZATION_FEATURES_EXT;
        rasterizationOrder.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RASTERIZATION_ORDER_ATTACHMENT_ACCESS_FEATURES_EXT;
        feedbackLoopLayout.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_FEATURES_EXT;
        swapchainMaintenance1.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SWAPCHAIN_MAINTENANCE_1_FEATURES_EXT;
        fragmentShaderInterlock.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT;
    }

    // Links the structures of the extensions in use and returns the first (null when none is in use).
    void* Chain(const VulkanOptionalExtensions& e) {
        std::vector<VkBaseOutStructure*> linked;
        const auto add = [&linked](bool inUse, void* structure) {
            if (inUse) linked.push_back(static_cast<VkBaseOutStructure*>(structure));
        };
        add(e.vk_ext_provoking_vertex, &provokingVertex);
        add(e.vk_ext_line_rasterization, &lineRasterization);
        add(e.vk_ext_rasterization_order_attachment_access, &rasterizationOrder);
        add(e.vk_ext_attachment_feedback_loop_layout, &feedbackLoopLayout);
        add(e.vk_swapchain_maintenance1, &swapchainMaintenance1);
        add(e.vk_ext_fragment_shader_interlock, &fragmentShaderInterlock);
        for (size_t i = 0; i < linked.size(); ++i) linked[i]->pNext = i + 1 < linked.size() ? linked[i + 1] : nullptr;
        return linked.empty() ? nullptr : linked.front();
    }
};
