// Vulkan textures on lavapipe: their images, memory and views, the barrier of every pair of layouts, clears read
// back, linked framebuffers, unbinding, adoption and the lack of memory. The oracles: the create infos and
// commands captured at the entry table, the memory layer's counts, and pixels read back.

#include <gmock/gmock.h>

#include <cstring>
#include <map>

#include "moltra/GS/GSPerfCounters.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using testing::ElementsAre;
using vk_test::CallReal;
using vk_test::ScopedVkEntry;
using Access = VKDeviceTestAccess;
using Layout = GSTextureVK::Layout;

namespace usage = gs_texture_usage;
namespace format = gs_texture_format;

// Each test sets up its own device through the base fixture, often more than once. Textures hold
// objects of that device, so they have to be gone before ShutdownDevice. A wrapper goes up before
// CreateDevice when the set-up itself must meet it, and after it when only the test's own calls
// should be seen.
class VKTextureTest : public vk_test::VKTest {
protected:
    // The size comes before the format here, while GSTextureVK::Create takes the format first. A
    // failure is only an EXPECT, so null can come back: callers that go on to use the texture
    // without a check rely on creation having worked.
    std::unique_ptr<GSTextureVK> Make(uint8_t usageType, int32_t w, int32_t h, uint8_t formatCode, int32_t levels = 1) {
        std::unique_ptr<GSTextureVK> t = GSTextureVK::Create(*device, usageType, formatCode, w, h, levels);
        EXPECT_NE(t, nullptr) << LinesText();
        return t;
    }
};

// The device is set up once for each way of reading the target being drawn to, and the usage flags
// are taken from the create info on its way to the driver. A feedback target shows the difference:
// 0x7 | 0x10 | 0x80 = 0x97 with an input attachment under framebuffer fetch, 0x80017 with the
// feedback loop layout.
TEST_F(VKTextureTest, ImageUsageFollowsTheUsageType) {
    struct Case {
        uint8_t usageType;
        VkImageUsageFlags withFetch, withFeedbackLoopLayout;
    };
    constexpr VkImageUsageFlags kBase = 0x7;  // transfer source and destination, sampled
    constexpr Case kCases[] = {
        {usage::kSampled, kBase, kBase},
        {usage::kRenderTarget, kBase | 0x10, kBase | 0x10},
        {usage::kDepthStencil, kBase | 0x20, kBase | 0x20},
        {usage::kRenderTarget | usage::kFeedback, kBase | 0x10 | 0x80, kBase | 0x10 | 0x80000},
        {usage::kStorage, kBase | 0x8, kBase | 0x8},
    };
    for (const bool feedbackLoopLayout : {false, true}) {
        SCOPED_TRACE(feedbackLoopLayout ? "feedback loop layout" : "framebuffer fetch");
        ActiveGSOptions.DisableFramebufferFetch = feedbackLoopLayout;
        std::vector<VkImageUsageFlags> usages;
        // In place before CreateDevice, so that a copy of the entry taken during the device's
        // set-up is already the wrapped one.
        ScopedVkEntry<vkCreateImage> watch(
            [&](VkDevice d, const VkImageCreateInfo* info, const VkAllocationCallbacks* a, VkImage* image) {
                usages.push_back(info->usage);
                return CallReal<vkCreateImage>(d, info, a, image);
            });
        ASSERT_TRUE(CreateDevice()) << LinesText();
        for (const Case& c : kCases) {
            SCOPED_TRACE(int{c.usageType});
            // Drops the images made by the device's set-up and by the case before. The single
            // element expected below then also proves that one texture makes exactly one image.
            usages.clear();
            const uint8_t f = c.usageType == usage::kDepthStencil ? format::kDepthStencil : format::kColor;
            // The texture is a temporary and dies at the end of this statement. Only the captured
            // flags are needed, and nothing of it is left when the device shuts down.
            ASSERT_NE(Make(c.usageType, 8, 8, f), nullptr);
            EXPECT_THAT(usages, ElementsAre(feedbackLoopLayout ? c.withFeedbackLoopLayout : c.withFetch));
        }
        // The option has to be set before the device is created, so the second pass needs a new
        // device rather than a changed one.
        ShutdownDevice();
    }
}

// The cases stand on both sides of the limits. 1024x448 gets dedicated memory and one row less
// does not. 511x1024 has more texels than 1024x448 (523264 against 458752) and still gets none, so
// the choice does not go by area. The sampled texture shows that size alone is not enough either.
TEST_F(VKTextureTest, LargeTargetsGetMemoryOfTheirOwn) {
    std::vector<bool> dedicated;
    ScopedVkEntry<vkAllocateMemory> watch(
        [&](VkDevice d, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks* a, VkDeviceMemory* memory) {
            // Only the first structure of the chain is looked at, so a dedicated-allocation
            // structure further along would be recorded as false. The null test comes first
            // because an allocation may carry no chain.
            const auto* next = static_cast<const VkBaseInStructure*>(info->pNext);
            dedicated.push_back(next && next->sType == VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
            return CallReal<vkAllocateMemory>(d, info, a, memory);
        });
    ASSERT_TRUE(CreateDevice()) << LinesText();
    struct Case {
        uint8_t usageType;
        int32_t w, h;
        bool dedicated;
    };
    for (const Case c : {Case{usage::kRenderTarget, 1024, 448, true}, Case{usage::kDepthStencil, 1024, 448, true},
                         Case{usage::kRenderTarget, 1024, 447, false}, Case{usage::kRenderTarget, 511, 1024, false},
                         Case{usage::kSampled, 1024, 448, false}}) {
        SCOPED_TRACE(testing::Message() << int{c.usageType} << " " << c.w << "x" << c.h);
        dedicated.clear();
        const uint8_t f = c.usageType == usage::kDepthStencil ? format::kDepthStencil : format::kColor;
        ASSERT_NE(Make(c.usageType, c.w, c.h, f), nullptr);
        // One vkAllocateMemory is expected in every case, dedicated or not. A texture placed in
        // memory the device already held would leave the list empty and fail here.
        EXPECT_THAT(dedicated, ElementsAre(c.dedicated));
    }
}

// Without memory a texture is refused with nothing left behind; AllocateTexture then gives back the pool and
// what the finished frames hold, and tries once more. The heap is reported just large enough for what the
// device holds and one more 64 x 64 texture (the debug device is off so that it does not limit that heap; the
// validation layer is asked for through the loader).
TEST_F(VKTextureTest, WithoutMemoryATextureIsRefusedAndAllocationTriesOnceMoreAfterFreeing) {
    ActiveGSOptions.UseDebugDevice = 0;
    // The loader reads this variable when the instance is created, so it must be set before
    // CreateDevice, and it stays set for the second device below.
    vk_test::ScopedEnv layers("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation");
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The first device only measures: what heap 0 holds after set-up, and how much one 64x64
    // texture adds to that. The probe is then released before its device goes.
    const VkDeviceSize held = device->GetAllocator()->HeapBytesInUse(0);
    std::unique_ptr<GSTextureVK> probe = Make(usage::kSampled, 64, 64, format::kColor);
    const VkDeviceSize textureBytes = device->GetAllocator()->HeapBytesInUse(0) - held;
    probe.reset();
    ShutdownDevice();

    // Wrapped before the second CreateDevice, because the device has to be set up believing in the
    // small heap.
    ScopedVkEntry<vkGetPhysicalDeviceMemoryProperties> heap(
        [&](VkPhysicalDevice gpu, VkPhysicalDeviceMemoryProperties* out) {
            CallReal<vkGetPhysicalDeviceMemoryProperties>(gpu, out);
            // With H held and T per texture the heap is H + 1.5T. One texture brings the use to H
            // + T and fits; a second would need H + 2T and is refused. The spare half keeps the
            // first from failing on an exact fit.
            out->memoryHeaps[0].size = held + textureBytes + textureBytes / 2;
        });
    int imagesDestroyed = 0;
    ScopedVkEntry<vkDestroyImage> destroy([&](VkDevice d, VkImage image, const VkAllocationCallbacks* a) {
        ++imagesDestroyed;
        CallReal<vkDestroyImage>(d, image, a);
    });
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The heap size was worked out from the first device. If the second held a different amount
    // after set-up, the room left would no longer be one texture and the steps below would prove
    // nothing.
    ASSERT_EQ(device->GetAllocator()->HeapBytesInUse(0), held);
    // Takes up the only room there is, so that the next creation has to fail.
    GSTexture* pooled = device->AllocateTexture(usage::kSampled, 64, 64, 1, format::kColor);
    ASSERT_NE(pooled, nullptr);

    const size_t allocations = device->GetAllocator()->AllocationCount();
    EXPECT_EQ(GSTextureVK::Create(*device, usage::kSampled, format::kColor, 64, 64, 1), nullptr);
    EXPECT_TRUE(HasLine("Failed to allocate device memory for 64x64 texture")) << LinesText();
    // The refused texture must leave the allocation count as it was. One destroyed image shows
    // that the image had been made before its memory was refused, and that it was given back.
    EXPECT_EQ(device->GetAllocator()->AllocationCount(), allocations);
    EXPECT_EQ(imagesDestroyed, 1);

    // Being in the pool does not free the texture's memory, so the heap is still full when
    // AllocateTexture makes its first attempt.
    device->ReturnTextureToPool(pooled);
    std::unique_ptr<GSTexture> retried(device->AllocateTexture(usage::kSampled, 64, 64, 1, format::kColor));
    EXPECT_NE(retried, nullptr);
    // One of the two lines comes from the direct Create above, the other from the first attempt
    // inside AllocateTexture; the second attempt succeeds and logs nothing. Had the pooled texture
    // simply been handed out again, the count would have stayed at 1.
    EXPECT_EQ(CountLines("Failed to allocate device memory for 64x64 texture"), 2u);
    EXPECT_EQ(CountLines("VK: Executing command buffer due to 'Couldn't allocate texture.'"), 1u);
}

TEST_F(VKTextureTest, AViewThatCannotBeMadeTakesItsImageAlongAtOnce) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const size_t allocations = device->GetAllocator()->AllocationCount();
    std::vector<std::string> calls;
    // Installed after CreateDevice, so that the views the device makes for itself are not refused.
    // The body never calls the real function, so the driver sees no view and the output handle is
    // left unwritten.
    ScopedVkEntry<vkCreateImageView> fail([&](auto...) {
        calls.push_back("view");
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    });
    // The device's allocator calls vkDestroyImage through what it was given at creation: count the memory.
    EXPECT_EQ(GSTextureVK::Create(*device, usage::kRenderTarget, format::kColor, 32, 32, 1), nullptr);
    // No command buffer is executed between the failure and this check, so the memory must have
    // been released directly and not queued until a frame finishes.
    EXPECT_EQ(device->GetAllocator()->AllocationCount(), allocations);
    EXPECT_THAT(calls, ElementsAre("view"));
    EXPECT_TRUE(HasLine("(Create) vkCreateImageView failed:  (-1: VK_ERROR_OUT_OF_HOST_MEMORY)")) << LinesText();
}

TEST_F(VKTextureTest, FormatsViewsAndBarrierAspects) {
    struct Config {
        const char* name;
        bool stencil;
        VkFormat depthFormat;
        VkImageAspectFlags barrierAspect;
    };
    for (const Config c : {Config{"no stencil", false, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT},
                           Config{"stencil", true, VK_FORMAT_D32_SFLOAT_S8_UINT,
                                  VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT}}) {
        SCOPED_TRACE(c.name);
        // Turning framebuffer fetch off is what makes the device choose the depth format with
        // stencil, so this one option selects the configuration.
        ActiveGSOptions.DisableFramebufferFetch = c.stencil;
        ASSERT_TRUE(CreateDevice()) << LinesText();
        std::vector<VkImageViewCreateInfo> views;
        // Watching starts after the set-up, so the indices below follow the two Make calls: 0 is
        // the alpha texture, 1 the depth view and 2, with stencil only, the attachment view. The
        // create info is copied because the pointer is good only during the call.
        ScopedVkEntry<vkCreateImageView> watch(
            [&](VkDevice d, const VkImageViewCreateInfo* info, const VkAllocationCallbacks* a, VkImageView* view) {
                views.push_back(*info);
                return CallReal<vkCreateImageView>(d, info, a, view);
            });
        std::unique_ptr<GSTextureVK> alpha = Make(usage::kSampled, 4, 4, format::kUNorm8);
        std::unique_ptr<GSTextureVK> depth = Make(usage::kDepthStencil, 4, 4, format::kDepthStencil);
        // A depth-stencil with stencil gets a second view, with both aspects, for its framebuffers.
        ASSERT_EQ(views.size(), c.stencil ? 3u : 2u);
        EXPECT_EQ(views[0].format, VK_FORMAT_R8_UNORM);
        EXPECT_EQ(views[0].components.r, VK_COMPONENT_SWIZZLE_ZERO);
        EXPECT_EQ(views[0].components.g, VK_COMPONENT_SWIZZLE_ZERO);
        EXPECT_EQ(views[0].components.b, VK_COMPONENT_SWIZZLE_ZERO);
        // The single channel is stored as red. The view presents it as alpha and gives zero for
        // the colours, so shaders can read the texture as alpha only.
        EXPECT_EQ(views[0].components.a, VK_COMPONENT_SWIZZLE_R);
        EXPECT_EQ(views[1].format, c.depthFormat);
        // A view that shaders sample may name depth or stencil but not both, so this one stays at
        // depth even when the format has stencil. That is why the framebuffer needs a view of its
        // own.
        EXPECT_EQ(views[1].subresourceRange.aspectMask, VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT});
        EXPECT_EQ(depth->GetView() != depth->GetAttachmentView(), c.stencil);
        if (c.stencil) {
            EXPECT_EQ(views[2].subresourceRange.aspectMask, c.barrierAspect);
        }
        EXPECT_EQ(depth->GetVkFormat(), c.depthFormat);

        // Started after both textures exist, so the one barrier expected is that of the transition
        // below.
        vk_test::CommandLog commands;
        depth->TransitionToLayout(Layout::DepthStencilAttachment);
        ASSERT_EQ(commands.barriers().size(), 1u);
        ASSERT_EQ(commands.barriers()[0].images.size(), 1u);
        // Unless separate depth and stencil layouts are enabled, Vulkan requires a barrier on a
        // combined image to name both aspects. Depth alone would be invalid for the stencil
        // format.
        EXPECT_EQ(commands.barriers()[0].images[0].subresourceRange.aspectMask, c.barrierAspect);
        alpha.reset();
        depth.reset();
        ShutdownDevice();
    }
}

// Every pair of layouts, on a colour target of lavapipe's framebuffer-fetch device. The barriers are captured and
// not passed on: most pairs name layouts the image is not in.
TEST_F(VKTextureTest, EveryPairOfLayoutsRecordsTheTabledBarrier) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::unique_ptr<GSTextureVK> texture =
        Make(usage::kRenderTarget | usage::kFeedback | usage::kStorage, 8, 8, format::kColor);
    struct Side {
        VkImageLayout layout;
        VkAccessFlags access;
        VkPipelineStageFlags stage;
    };
    constexpr VkAccessFlags kColorRW = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    constexpr VkAccessFlags kDepthRW =
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    constexpr VkPipelineStageFlags kTests =
        VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    constexpr VkAccessFlags kShaderRW = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    constexpr VkPipelineStageFlags kBottom = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
    // {leaving, entering} by layout, in the order of GSTextureVK::Layout.
    const std::pair<Side, Side> kSides[GSTextureVK::kLayoutCount] = {
        {{VK_IMAGE_LAYOUT_UNDEFINED, 0, kBottom}, {VK_IMAGE_LAYOUT_UNDEFINED, 0, kBottom}},
        {{VK_IMAGE_LAYOUT_PREINITIALIZED, VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT},
         {VK_IMAGE_LAYOUT_PREINITIALIZED, 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT}},
        {{VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kColorRW, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT},
         {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kColorRW, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT}},
        {{VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, kDepthRW, kTests},
         {VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, kDepthRW, kTests}},
        {{VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT},
         {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT}},
        {{VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
         {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT}},
        {{VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
         {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT}},
        {{VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
         {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT}},
        {{VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
          VK_PIPELINE_STAGE_TRANSFER_BIT},
         {VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
          VK_PIPELINE_STAGE_TRANSFER_BIT}},
        {{VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, kBottom}, {VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, kBottom}},
        // The feedback loop reads the attachment as an input attachment under framebuffer fetch.
        {{VK_IMAGE_LAYOUT_GENERAL, kColorRW | VK_ACCESS_INPUT_ATTACHMENT_READ_BIT,
          VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT},
         {VK_IMAGE_LAYOUT_GENERAL, kColorRW | VK_ACCESS_INPUT_ATTACHMENT_READ_BIT,
          VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT}},
        {{VK_IMAGE_LAYOUT_GENERAL, kShaderRW, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT},
         {VK_IMAGE_LAYOUT_GENERAL, kShaderRW, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT}},
        {{VK_IMAGE_LAYOUT_GENERAL, kShaderRW, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT},
         {VK_IMAGE_LAYOUT_GENERAL, kShaderRW, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT}},
        {{VK_IMAGE_LAYOUT_GENERAL, 0, kBottom}, {VK_IMAGE_LAYOUT_GENERAL, 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT}},
    };
    // Takes the source half from the layout being left and the destination half from the one being
    // entered. Presenting is the exception: the source stage becomes ALL_COMMANDS while the access
    // mask stays that of the old layout, so ColorAttachment to PresentSrc still expects kColorRW.
    // A failed ASSERT leaves only this lambda, and the remaining pairs are still checked.
    const auto check = [&](const vk_test::RecordedBarrier& b, uint32_t from, uint32_t to) {
        const Side& leaving = kSides[from].first;
        const Side& entering = kSides[to].second;
        const VkPipelineStageFlags src = to == static_cast<uint32_t>(Layout::PresentSrc)
                                             ? VkPipelineStageFlags{VK_PIPELINE_STAGE_ALL_COMMANDS_BIT}
                                             : leaving.stage;
        EXPECT_EQ(b.srcStages, src);
        EXPECT_EQ(b.dstStages, entering.stage);
        EXPECT_EQ(b.dependencyFlags, 0u);
        ASSERT_EQ(b.images.size(), 1u);
        const VkImageMemoryBarrier& image = b.images[0];
        EXPECT_EQ(image.oldLayout, leaving.layout);
        EXPECT_EQ(image.newLayout, entering.layout);
        EXPECT_EQ(image.srcAccessMask, leaving.access);
        EXPECT_EQ(image.dstAccessMask, entering.access);
        EXPECT_EQ(image.image, texture->GetImage());
        EXPECT_EQ(image.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        EXPECT_EQ(image.subresourceRange.aspectMask, VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT});
        EXPECT_EQ(image.subresourceRange.levelCount, 1u);
        EXPECT_EQ(image.subresourceRange.layerCount, 1u);
    };
    const auto readWrite = static_cast<uint32_t>(Layout::ReadWriteImage);
    const auto colorAttachment = static_cast<uint32_t>(Layout::ColorAttachment);
    vk_test::CommandLog commands(true);
    for (uint32_t from = 0; from < GSTextureVK::kLayoutCount; ++from) {
        // Starts at 1 because a barrier may not have UNDEFINED as its new layout. PREINITIALIZED
        // is not allowed there either, but its table entry can be checked since the barriers never
        // reach the driver.
        for (uint32_t to = 1; to < GSTextureVK::kLayoutCount; ++to) {
            if (from == to) continue;
            SCOPED_TRACE(testing::Message() << from << " to " << to);
            commands.clear();
            // The old layout is passed in rather than taken from the texture's own record, so the
            // pairs do not depend on one another or on the order of the loops.
            texture->TransitionSubresourcesToLayout(device->GetCurrentCommandBuffer(), 0, 1, static_cast<Layout>(from),
                                                    static_cast<Layout>(to));
            // A storage image passes through the colour attachment layout on its way to any other.
            if (from == readWrite && to != colorAttachment) {
                ASSERT_EQ(commands.barriers().size(), 2u);
                check(commands.barriers()[0], readWrite, colorAttachment);
                // On the way to PresentSrc only this second barrier has ALL_COMMANDS as its source
                // stage; the first still waits for the fragment shader stage of the storage
                // layout.
                check(commands.barriers()[1], colorAttachment, to);
            } else {
                ASSERT_EQ(commands.barriers().size(), 1u);
                check(commands.barriers()[0], from, to);
            }
        }
    }
}

// Compares the barriers recorded with those added to the performance counter. Both textures may be
// used as storage, but only one is also a render target, and only that one is expected to count.
TEST_F(VKTextureTest, OnlyTargetsLeavingOrEnteringTheStorageLayoutCountBarriers) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::unique_ptr<GSTextureVK> target = Make(usage::kRenderTarget | usage::kStorage, 8, 8, format::kColor);
    std::unique_ptr<GSTextureVK> storage = Make(usage::kStorage, 8, 8, format::kColor);
    double& barriers = GSGlobalPerfCounters.counters[gs_perf_counter::kBarriers];
    struct Step {
        GSTextureVK* texture;
        Layout layout;
        size_t recorded;
        double counted;
    };
    // The order matters, as each step starts in the layout the one before left. Leaving storage
    // for ShaderReadOnly records two barriers, by way of the colour attachment layout, but counts
    // one. ColorAttachment to ShaderReadOnly records one and counts none, since storage is on
    // neither side.
    const Step kSteps[] = {
        {target.get(), Layout::ReadWriteImage, 1, 1}, {target.get(), Layout::ShaderReadOnly, 2, 1},
        {target.get(), Layout::ReadWriteImage, 1, 1}, {target.get(), Layout::ColorAttachment, 1, 1},
        {target.get(), Layout::ShaderReadOnly, 1, 0}, {storage.get(), Layout::ReadWriteImage, 1, 0},
    };
    for (const Step& step : kSteps) {
        SCOPED_TRACE(static_cast<int>(step.layout));
        vk_test::CommandLog commands;
        // The counter is global and keeps running, so each step is judged by the difference.
        const double before = barriers;
        step.texture->TransitionToLayout(step.layout);
        EXPECT_EQ(commands.barriers().size(), step.recorded);
        EXPECT_EQ(barriers - before, step.counted);
        EXPECT_EQ(step.texture->GetLayout(), step.layout);
    }
    // The target was created with storage usage and still answers false here, because it was last
    // moved to ShaderReadOnly. The answer follows the current layout and not the usage given at
    // creation.
    EXPECT_FALSE(target->HasStorageUsage());
    target->TransitionToLayout(Layout::ReadWriteImage);
    EXPECT_TRUE(target->HasStorageUsage());
}

// Pending clears of each kind, committed and read back. Oracle: the clear value itself, exactly.
TEST_F(VKTextureTest, ClearsWriteTheirValues) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    struct Case {
        const char* name;
        uint8_t usageType, formatCode;
        uint32_t clearValue;
        std::vector<uint8_t> texel;
    };
    const auto floatBytes = [](float f) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &f, 4);
        return b;
    };
    // The clear value is a single 32-bit field. For float and depth formats it carries the bits of
    // the float, so 0.75 goes in as 0x3F400000.
    const auto floatBits = [](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    };
    // A colour is packed with red in the lowest byte: 0x80FF4020 gives red 0x20, green 0x40, blue
    // 0xFF and alpha 0x80, which is the byte order of the texel expected.
    const Case kCases[] = {
        {"RGBA8", usage::kRenderTarget, format::kColor, 0x80FF4020, {0x20, 0x40, 0xFF, 0x80}},
        {"R32F", usage::kRenderTarget, format::kFloat32, floatBits(0.75f), floatBytes(0.75f)},
        {"depth", usage::kDepthStencil, format::kDepthStencil, floatBits(0.5f), floatBytes(0.5f)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<GSTextureVK> texture = Make(c.usageType, 8, 4, c.formatCode);
        // A clear is first only noted, as a state and a value. CommitClear turns the note into a
        // command and sets the state to Valid, so that the clear is not made a second time.
        texture->state = GSTextureState::ClearPending;
        texture->clearValue = c.clearValue;
        texture->CommitClear();
        EXPECT_EQ(texture->state, GSTextureState::Valid);
        EXPECT_EQ(texture->GetLayout(), Layout::ClearDst);
        const std::vector<uint8_t> bytes = vk_test::ReadBack(*device, *texture, {0, 0, 8, 4});
        // All three formats read back as 4 bytes a texel with packed rows, so 8 x 4 texels make
        // 128 bytes and the loop moves on a texel at a time.
        ASSERT_EQ(bytes.size(), 8u * 4u * 4u);
        for (size_t i = 0; i < bytes.size(); i += 4)
            ASSERT_EQ(std::vector<uint8_t>(bytes.begin() + i, bytes.begin() + i + 4), c.texel) << i;
    }
}

TEST_F(VKTextureTest, AFramebufferOfTwoTexturesIsMadeOnceAndGoesWithEither) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    for (const bool colorFirst : {true, false}) {
        SCOPED_TRACE(colorFirst ? "colour dies first" : "depth dies first");
        std::unique_ptr<GSTextureVK> color = Make(usage::kRenderTarget, 16, 16, format::kColor);
        std::unique_ptr<GSTextureVK> depth = Make(usage::kDepthStencil, 16, 16, format::kDepthStencil);
        vk_test::CallLog<vkCreateFramebuffer> created;
        std::vector<VkFramebuffer> destroyed;
        ScopedVkEntry<vkDestroyFramebuffer> destroy(
            [&](VkDevice d, VkFramebuffer framebuffer, const VkAllocationCallbacks* a) {
                destroyed.push_back(framebuffer);
                CallReal<vkDestroyFramebuffer>(d, framebuffer, a);
            });
        // The framebuffer is kept as a link in both textures. A second request finds it there
        // without another vkCreateFramebuffer, and the depth texture's link names the colour
        // texture as the other side.
        const VkFramebuffer framebuffer = color->GetLinkedFramebuffer(depth.get(), false, false);
        ASSERT_NE(framebuffer, VK_NULL_HANDLE);
        EXPECT_EQ(color->GetLinkedFramebuffer(depth.get(), false, false), framebuffer);
        EXPECT_EQ(created.calls().size(), 1u);
        ASSERT_EQ(depth->GetLinkedFramebuffers().size(), 1u);
        EXPECT_EQ(depth->GetLinkedFramebuffers()[0].other, color.get());

        std::unique_ptr<GSTextureVK>& dying = colorFirst ? color : depth;
        GSTextureVK* survivor = colorFirst ? depth.get() : color.get();
        // The dying texture must also take the link out of the survivor, which would otherwise go
        // on offering a framebuffer whose attachment no longer exists.
        dying.reset();
        EXPECT_TRUE(survivor->GetLinkedFramebuffers().empty());
        EXPECT_TRUE(destroyed.empty());  // until its slot retires
        // Recorded commands may still use the framebuffer, so its destruction is put off.
        // Executing and waiting retires the slot, and the handle must then be destroyed exactly
        // once, though two textures knew it.
        device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
        EXPECT_THAT(destroyed, ElementsAre(framebuffer));
    }
}

TEST_F(VKTextureTest, UnbindingGivesEveryBindingTheNullTextureAndEndsTheTargetsPass) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::unique_ptr<GSTextureVK> texture = Make(usage::kRenderTarget, 16, 16, format::kColor);
    std::unique_ptr<GSTextureVK> other = Make(usage::kSampled, 16, 16, format::kColor);
    auto& slots = Access::TfxTextures(*device);
    // The texture sits in slots 0, 2 and 4 with another between, which shows that every occurrence
    // is replaced and that neighbours are left alone.
    slots = {texture.get(), other.get(), texture.get(), other.get(), texture.get(), other.get(), other.get()};
    Access::UtilityTexture(*device) = texture.get();
    // The layout is changed before the pass begins, as an ordinary layout transition is not
    // allowed inside a render pass.
    texture->TransitionToLayout(Layout::ColorAttachment);
    Access::BindTargets(*device, texture.get(), nullptr);
    device->BeginRenderPass(device->GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED), {0, 0, 16, 16});
    // Cleared last, so that the flags read below are those raised by UnbindTexture and not by the
    // set-up.
    Access::DirtyFlags(*device) = 0;

    device->UnbindTexture(texture.get());
    GSTextureVK* null = device->GetNullTexture();
    EXPECT_THAT(slots, ElementsAre(null, other.get(), null, other.get(), null, other.get(), other.get()));
    EXPECT_EQ(Access::UtilityTexture(*device), null);
    // Slots 0, 2 and 4 give 1 << 0, 1 << 2 and 1 << 4. The slots holding the other texture must
    // not be marked, and 0x100 is the one flag from outside the seven slots.
    EXPECT_EQ(device->GetDirtyFlags(), 0x1u | 0x4u | 0x10u | 0x100u);
    EXPECT_FALSE(device->InRenderPass());
    EXPECT_EQ(Access::RenderTarget(*device), nullptr);
    EXPECT_EQ(Access::Framebuffer(*device), VK_NULL_HANDLE);
}

TEST_F(VKTextureTest, AnAdoptedImageOutlivesItsTexture) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    VkImageCreateInfo info = MakeVkStruct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {8, 8, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImage image;
    vkmem::Allocation* allocation;
    // The test makes the image through the device's allocator and keeps both handles, so it
    // remains the owner after the texture has adopted the image.
    ASSERT_EQ(device->GetAllocator()->CreateImage(info, {0, vkmem::MemoryUsage::GpuOnly, 0, 0}, &image, &allocation),
              VK_SUCCESS);
    std::unique_ptr<GSTextureVK> adopted =
        GSTextureVK::Adopt(*device, image, usage::kRenderTarget, format::kColor, 8, 8, 1, VK_FORMAT_R8G8B8A8_UNORM);
    ASSERT_NE(adopted, nullptr);
    EXPECT_TRUE(adopted->IsAdopted());
    vk_test::CallLog<vkDestroyImageView, vkDestroyImage> destroyed;
    // The log is read without executing a command buffer, so the view has to go at once. The reset
    // that follows runs the destructor on a texture already destroyed, which must not destroy the
    // view again.
    adopted->Destroy(false);
    adopted.reset();
    EXPECT_THAT(destroyed.calls(), ElementsAre("vkDestroyImageView"));
    // The image is still alive at this point, and releasing it together with its memory falls to
    // the test.
    device->GetAllocator()->DestroyImage(image, allocation);
}

using VKTextureDeathTest = VKTextureTest;

TEST_F(VKTextureDeathTest, ASampledTextureCannotBeClearedOrBeAFramebuffer) {
    // In this style the child process runs the test again from its start instead of carrying on
    // from a fork, which matters when the driver has threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::unique_ptr<GSTextureVK> sampled = Make(usage::kSampled, 8, 8, format::kColor);
    sampled->state = GSTextureState::ClearPending;
    // The exit happens in the child process. Here the texture keeps its state and the device goes
    // on working, so the next check can use the same texture.
    EXPECT_EXIT(sampled->CommitClear(), testing::ExitedWithCode(1),
                "GS/Renderers/Vulkan/GSTextureVK:[0-9]+: GSTextureVK::CommitClear: Illegal texture type for clear.");
    // GetFramebuffer goes through GetLinkedFramebuffer, whose name the message carries. The text
    // states the condition that did not hold, not what was found.
    EXPECT_EXIT(sampled->GetFramebuffer(false), testing::ExitedWithCode(1),
                "GSTextureVK::GetLinkedFramebuffer: Texture is a render target");
}

}  // namespace
