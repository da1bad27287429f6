// The logical device on lavapipe: its queue families, queues, limits and surface. The oracles: what
// vkCreateDevice and vkGetDeviceQueue are asked (captured at the table) and vulkaninfo's limits.

#include <gmock/gmock.h>

#include <utility>

#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::Not;
using QueueRequest = std::pair<uint32_t, uint32_t>;  // family, index

// The recorder is a member of the fixture, so it is in place before a test body creates its
// device, and the creation's own queue requests land in queueRequests in the order they are made.
class VKDeviceSetUpTest : public vk_test::VKTest {
protected:
    // Records vkGetDeviceQueue's requests; indexes past lavapipe's one queue are served by its queue 0.
    std::vector<QueueRequest> queueRequests;
    vk_test::ScopedVkEntry<vkGetDeviceQueue> queueWatch{
        [this](VkDevice d, uint32_t family, uint32_t index, VkQueue* queue) {
            // The index is recorded before 0 takes its place, so a request for {0, 1} is kept as
            // it was asked.
            queueRequests.emplace_back(family, index);
            vk_test::CallReal<vkGetDeviceQueue>(d, family, 0u, queue);
        }};
};

TEST_F(VKDeviceSetUpTest, HeadlessDeviceUsesFamilyZeroAndSpinsOnTheGraphicsQueue) {
    vk_test::DeviceCreateWatch watch;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // Checked with ASSERT, since the lines below index the first call and its first queue.
    ASSERT_EQ(watch.calls().size(), 1u);
    const auto& call = watch.calls()[0];
    ASSERT_EQ(call.queues.size(), 1u);
    EXPECT_EQ(call.queues[0].family, 0u);
    // One priority means one queue is asked of the family, so the spin queue has to share it with
    // the graphics work.
    EXPECT_THAT(call.queues[0].priorities, ElementsAre(1.0f));
    EXPECT_THAT(call.extensions, Not(Contains("VK_KHR_swapchain")));
    EXPECT_THAT(call.layers, ElementsAre("VK_LAYER_LUNARG_standard_validation"));

    EXPECT_EQ(device->GetGraphicsQueueFamilyIndex(), 0u);
    EXPECT_NE(device->GetGraphicsQueue(), VK_NULL_HANDLE);
    // No window was opened, so there is neither a present queue nor a surface.
    EXPECT_EQ(device->GetPresentQueue(), VK_NULL_HANDLE);
    EXPECT_EQ(device->GetSurface(), VK_NULL_HANDLE);
    // The graphics queue, then the spin queue: the same family and index.
    EXPECT_THAT(queueRequests, ElementsAre(QueueRequest{0, 0}, QueueRequest{0, 0}));
    EXPECT_TRUE(HasLine("GPU timing is supported (TS=1 TS valid bits=64, TS period=1.000000)")) << LinesText();
    EXPECT_TRUE(HasLine("GPU pipeline statistics is supported"));
}

TEST_F(VKDeviceSetUpTest, BufferLimitsAreRaisedToThirtyTwo) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const VkPhysicalDeviceLimits& limits = device->GetDeviceLimits();
    // The driver's own 16 is asserted first, so that the 32 expected below must come from the
    // device raising it.
    ASSERT_EQ(vk_test::VulkanInfoField("minUniformBufferOffsetAlignment", false), "0x00000010");
    ASSERT_EQ(vk_test::VulkanInfoField("minTexelBufferOffsetAlignment", false), "0x00000010");
    EXPECT_EQ(limits.minUniformBufferOffsetAlignment, 32u);
    EXPECT_EQ(limits.minTexelBufferOffsetAlignment, 32u);
    // vulkaninfo gives the field as hexadecimal text, hence base 16, which also takes the 0x
    // prefix.
    EXPECT_EQ(limits.optimalBufferCopyRowPitchAlignment,
              std::stoul(vk_test::VulkanInfoField("optimalBufferCopyRowPitchAlignment", false), nullptr, 16));
    EXPECT_EQ(limits.bufferImageGranularity,
              std::stoul(vk_test::VulkanInfoField("bufferImageGranularity", false), nullptr, 16));
}

TEST_F(VKDeviceSetUpTest, RowPitchAlignmentBecomesAPowerOfTwo) {
    // This has to be in place before CreateDevice, which takes the limits from it. The real call
    // fills the structure first, so three limits are forged and the rest stay lavapipe's.
    vk_test::ScopedVkEntry<vkGetPhysicalDeviceProperties> properties(
        [](VkPhysicalDevice gpu, VkPhysicalDeviceProperties* out) {
            vk_test::CallReal<vkGetPhysicalDeviceProperties>(gpu, out);
            out->limits.optimalBufferCopyRowPitchAlignment = 48;
            out->limits.optimalBufferCopyOffsetAlignment = 4;
            out->limits.minUniformBufferOffsetAlignment = 256;
        });
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // 48 is not a power of two and goes up to 64; 4 is raised to 32; 256 is already above 32 and
    // stays.
    EXPECT_EQ(device->GetDeviceLimits().optimalBufferCopyRowPitchAlignment, 64u);
    EXPECT_EQ(device->GetDeviceLimits().optimalBufferCopyOffsetAlignment, 32u);
    EXPECT_EQ(device->GetDeviceLimits().minUniformBufferOffsetAlignment, 256u);
}

TEST_F(VKDeviceSetUpTest, WindowPresentsFromFamilyZeroAndKeepsItsSurfaceUntilShutdown) {
    OpenWindow();
    vk_test::DeviceCreateWatch watch;
    // The log starts before the creation, so that it would also show a surface destroyed while the
    // device was being made.
    vk_test::DestroyLog destroyed;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    EXPECT_TRUE(watch.Enabled("VK_KHR_swapchain"));
    EXPECT_EQ(device->GetPresentQueueFamilyIndex(), 0u);
    EXPECT_NE(device->GetPresentQueue(), VK_NULL_HANDLE);
    EXPECT_NE(device->GetSurface(), VK_NULL_HANDLE);
    EXPECT_THAT(destroyed.calls(), Not(Contains("vkDestroySurfaceKHR")));
    ShutdownDevice();
    const std::vector<std::string>& calls = destroyed.calls();
    const auto surface = std::find(calls.begin(), calls.end(), "vkDestroySurfaceKHR");
    ASSERT_NE(surface, calls.end());
    // Both positions are in the same log, so the smaller one was destroyed earlier.
    EXPECT_LT(surface - calls.begin(), std::find(calls.begin(), calls.end(), "vkDestroyDevice") - calls.begin());
}

TEST_F(VKDeviceSetUpTest, SurfaceIsDestroyedWhenTheDeviceCannotBeMade) {
    OpenWindow();
    // The refusal leaves the device handle unwritten; its value, -3, is expected in the logged
    // line next to its name.
    vk_test::ScopedVkEntry<vkCreateDevice> refuse([](VkPhysicalDevice, const VkDeviceCreateInfo*,
                                                     const VkAllocationCallbacks*,
                                                     VkDevice*) { return VK_ERROR_INITIALIZATION_FAILED; });
    vk_test::DestroyLog destroyed;
    EXPECT_FALSE(CreateDevice());
    EXPECT_TRUE(HasLine("(CreateDevice) vkCreateDevice failed:  (-3: VK_ERROR_INITIALIZATION_FAILED)")) << LinesText();
    // The list is exact: the surface is released, and no vkDestroyDevice follows, as no device was
    // made.
    EXPECT_THAT(destroyed.calls(), ElementsAre("vkDestroySurfaceKHR"));
    EXPECT_EQ(device->GetSurface(), VK_NULL_HANDLE);
}

TEST_F(VKDeviceSetUpTest, FamilyWithTwoQueuesSpinsOnItsSecondQueue) {
    vk_test::ScopedVkEntry<vkGetPhysicalDeviceQueueFamilyProperties> families(
        [](VkPhysicalDevice gpu, uint32_t* count, VkQueueFamilyProperties* out) {
            vk_test::CallReal<vkGetPhysicalDeviceQueueFamilyProperties>(gpu, count, out);
            // Vulkan's two-call pattern asks for the count first with a null array, when there is
            // no record to alter.
            if (out) out[0].queueCount = 2;
        });
    vk_test::DeviceCreateWatch watch;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_EQ(watch.calls().at(0).queues.size(), 1u);
    EXPECT_EQ(watch.calls()[0].queues[0].family, 0u);
    // Two priorities ask for two queues of the one family: the first at 1.0 and the second, which
    // spins, at 0.0.
    EXPECT_THAT(watch.calls()[0].queues[0].priorities, ElementsAre(1.0f, 0.0f));
    EXPECT_THAT(queueRequests, ElementsAre(QueueRequest{0, 0}, QueueRequest{0, 1}));
}

}  // namespace
