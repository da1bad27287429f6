// The frame slots on lavapipe: their rotation and fence counters, retirement in queue order with deferred
// destruction, the lost device, the wait modes and the restarted render pass. The oracles: the calls recorded at
// the entry table (fences, submissions, destroyed buffers, render-pass begins) and pixels read back.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using testing::ElementsAre;
using vk_test::CallReal;
using vk_test::ScopedVkEntry;

// Pairs each buffer with its allocation, so that a test can defer a destruction with the handle
// alone.
class VKFramesTest : public vk_test::VKTest {
protected:
    // A small buffer in device memory, for deferring.
    VkBuffer MakeBuffer() {
        VkBufferCreateInfo info = MakeVkStruct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        info.size = 256;
        // Transfer destination is the usage that vkCmdFillBuffer requires of its buffer.
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        vkmem::Allocation* allocation = nullptr;
        EXPECT_EQ(
            device->GetAllocator()->CreateBuffer(info, {0, vkmem::MemoryUsage::GpuOnly, 0, 0}, &buffer, &allocation),
            VK_SUCCESS);
        m_allocations[buffer] = allocation;
        return buffer;
    }
    // Takes only buffers from MakeBuffer: for another handle the map lookup would insert and pass
    // a null allocation. The destruction is tied to the frame slot that is current at the time of
    // this call.
    void Defer(VkBuffer buffer) { device->DeferBufferDestruction(buffer, m_allocations[buffer]); }

    // Needs a created device, so the tests fill in the fence names after CreateDevice.
    VkFence FenceOf(uint32_t slot) const { return device->GetFrameSlot(slot).fence; }

private:
    std::map<VkBuffer, vkmem::Allocation*> m_allocations;
};

// The events of a test in one order: fence waits and the destruction of the test's buffers.
struct Events {
    std::vector<std::string> list;
    // The entry is written before the real call, and only the first fence of a wait is named. The
    // lambda holds this, so an Events object has to stay where it was built.
    ScopedVkEntry<vkWaitForFences> wait{[this](VkDevice d, uint32_t n, const VkFence* f, VkBool32 all, uint64_t t) {
        list.push_back("wait " + fenceName(f[0]));
        return CallReal<vkWaitForFences>(d, n, f, all, t);
    }};
    // Buffers without a name here, such as the device's own, are destroyed without an entry.
    ScopedVkEntry<vkDestroyBuffer> destroy{[this](VkDevice d, VkBuffer b, const VkAllocationCallbacks* a) {
        if (buffers.contains(b)) list.push_back("destroy " + buffers.at(b));
        CallReal<vkDestroyBuffer>(d, b, a);
    }};
    std::map<VkFence, std::string> fences;
    std::map<VkBuffer, std::string> buffers;

    // A fence that belongs to no registered slot still shows up in the list, as "other", instead
    // of going unnoticed.
    std::string fenceName(VkFence f) const { return fences.contains(f) ? fences.at(f) : "other"; }
};

TEST_F(VKFramesTest, SlotsRotateWithRisingCountersAndEachActivationWaitsForItsSlot) {
    Events events;  // before the device, whose allocator keeps the destroy entry as it stands
    ASSERT_TRUE(CreateDevice()) << LinesText();
    for (uint32_t slot = 0; slot < GSDeviceVK::kFrameSlotCount; ++slot)
        events.fences[FenceOf(slot)] = "slot " + std::to_string(slot);
    EXPECT_EQ(device->GetCurrentFrameIndex(), 0u);
    // Counters start at 1, which leaves 0 to mean that nothing has completed.
    EXPECT_EQ(device->GetFrameSlot(0).fenceCounter, 1u);

    device->ExecuteCommandBuffer(GSDeviceVK::kWaitNone);
    EXPECT_EQ(device->GetCurrentFrameIndex(), 1u);
    EXPECT_EQ(device->GetFrameSlot(1).fenceCounter, 2u);

    struct Step {
        uint32_t slot;
        uint64_t counter;
        std::vector<std::string> waits;
    };
    // Slot 2 is used for the first time and has nothing to wait for. Counter 4 returns to slot 0,
    // submitted with counter 1, and counter 5 to slot 1, submitted with counter 2, so each waits
    // for its own earlier submission.
    const Step kSteps[] = {{2, 3, {}}, {0, 4, {"wait slot 0"}}, {1, 5, {"wait slot 1"}}};
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.counter);
        // Leaves only the events of this step in the list.
        events.list.clear();
        device->ExecuteCommandBuffer(GSDeviceVK::kWaitNone);
        EXPECT_EQ(device->GetCurrentFrameIndex(), step.slot);
        EXPECT_EQ(device->GetFrameSlot(step.slot).fenceCounter, step.counter);
        EXPECT_EQ(device->GetCurrentFenceCounter(), step.counter);
        std::vector<std::string> waits;
        for (const std::string& e : events.list)
            if (e.starts_with("wait")) waits.push_back(e);
        EXPECT_EQ(waits, step.waits);
    }
}

TEST_F(VKFramesTest, WaitsRetireOlderSlotsInQueueOrderAndDeferredBuffersGoAfterTheirFence) {
    Events events;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    for (uint32_t slot = 0; slot < GSDeviceVK::kFrameSlotCount; ++slot)
        events.fences[FenceOf(slot)] = "slot " + std::to_string(slot);
    // The name is registered before the buffer is deferred, so its destruction cannot slip past
    // the log.
    const auto deferNamed = [&](const char* name) {
        const VkBuffer buffer = MakeBuffer();
        events.buffers[buffer] = name;
        Defer(buffer);
    };

    // Slots 0 and 1 in flight, each with a deferred buffer; waiting on slot 1 retires 0, then 1.
    deferNamed("a");
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitNone);
    deferNamed("b");
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitNone);
    // Slots 1 and 2 were activated for the first time, so nothing was waited for and nothing
    // destroyed.
    EXPECT_TRUE(events.list.empty());
    // Only slot 1's fence is waited on. Slot 0 was submitted earlier to the same queue, so it
    // counts as finished too and its buffer goes first.
    device->WaitForCommandBufferCompletion(1);
    EXPECT_THAT(events.list, ElementsAre("wait slot 1", "destroy a", "destroy b"));
    EXPECT_EQ(device->GetCompletedFenceCounter(), 2u);

    // Slots 2 and 0 in flight: waiting on slot 2 leaves slot 0's buffer alone.
    events.list.clear();
    deferNamed("c");
    // Submits slot 2 with counter 3 and moves to slot 0. That slot was retired above, so its
    // activation waits for nothing, and "d" then belongs to counter 4.
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitNone);
    deferNamed("d");
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitNone);
    // Completes counter 3 only; slot 0 now carries counter 4, so "d" must survive.
    device->WaitForCommandBufferCompletion(2);
    EXPECT_THAT(events.list, ElementsAre("wait slot 2", "destroy c"));
    EXPECT_EQ(device->GetCompletedFenceCounter(), 3u);

    // A counter already completed touches no fence; the next one waits on its own slot alone.
    events.list.clear();
    // The completed counter is already 3, so the call returns without a wait.
    device->WaitForFenceCounter(3);
    EXPECT_TRUE(events.list.empty());
    device->WaitForFenceCounter(4);
    EXPECT_THAT(events.list, ElementsAre("wait slot 0", "destroy d"));
}

TEST_F(VKFramesTest, AFailedSubmitLosesTheDeviceForGood) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    int submits = 0, waits = 0;
    ScopedVkEntry<vkQueueSubmit> submit([&](VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f) {
        // Only the first submission fails, and it never reaches the driver. Later ones would
        // succeed and raise the count, so a final count of 1 shows that none was tried.
        return ++submits == 1 ? VK_ERROR_DEVICE_LOST : CallReal<vkQueueSubmit>(q, n, s, f);
    });
    ScopedVkEntry<vkWaitForFences> wait([&](auto... args) {
        ++waits;
        return CallReal<vkWaitForFences>(args...);
    });
    // A sleeping wait is asked for on purpose: the fence was never submitted, so waiting on it
    // would not end.
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
    EXPECT_TRUE(device->IsDeviceLost());
    EXPECT_EQ(CountLines("(SubmitCommandBuffer) vkQueueSubmit failed:  (-4: VK_ERROR_DEVICE_LOST)"), 1u) << LinesText();
    // No mode may submit or wait once the device is lost.
    for (const uint32_t mode : {GSDeviceVK::kWaitNone, GSDeviceVK::kWaitSleep, GSDeviceVK::kWaitSpin})
        device->ExecuteCommandBuffer(mode);
    device->WaitForFenceCounter(device->GetCurrentFenceCounter());
    EXPECT_EQ(device->BeginPresent(false), GSDevice::PresentResult::DeviceLost);
    EXPECT_EQ(submits, 1);
    EXPECT_EQ(waits, 0);
}

TEST_F(VKFramesTest, WithoutASwapChainAPresentSubmitsTheFrameUnlessItIsSkipped) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    vk_test::CallLog<vkQueueSubmit> submits;
    // Both presents return FrameSkipped, so the result cannot tell them apart; only the submission
    // log shows whether the frame's commands were sent.
    EXPECT_EQ(device->BeginPresent(true), GSDevice::PresentResult::FrameSkipped);
    EXPECT_TRUE(submits.calls().empty());
    EXPECT_EQ(device->BeginPresent(false), GSDevice::PresentResult::FrameSkipped);
    EXPECT_EQ(submits.calls().size(), 1u);
}

TEST_F(VKFramesTest, WaitModesSleepOrPollAndEveryExecutionLeavesTheStateDirty) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    struct Case {
        uint32_t mode;
        bool polls, waits;
    };
    for (const Case c : {Case{GSDeviceVK::kWaitNone, false, false}, Case{GSDeviceVK::kWaitSleep, false, true},
                         Case{GSDeviceVK::kWaitSpin, true, true}}) {
        SCOPED_TRACE(c.mode);
        vk_test::CallLog<vkGetFenceStatus, vkWaitForFences> calls;
        // Each mode from a slot whose activation waits for nothing.
        device->WaitForFenceCounter(device->GetCurrentFenceCounter() - 1);
        // Drops the calls made by the preparatory wait.
        calls.clear();
        device->ExecuteCommandBuffer(c.mode);
        const std::vector<std::string>& made = calls.calls();
        EXPECT_EQ(std::count(made.begin(), made.end(), "vkGetFenceStatus") > 0, c.polls);
        // Spinning is expected to poll and then still make a wait call, so it sets both columns.
        EXPECT_EQ(std::count(made.begin(), made.end(), "vkWaitForFences") > 0, c.waits);
        // The low 18 bits are all set but bit 7 (0x80). The next check shows that the clear bit is
        // not part of the push-constant flags.
        EXPECT_EQ(device->GetDirtyFlags(), 0x3FF7Fu);
        EXPECT_EQ(device->GetDirtyFlags() & GSDeviceVK::kDirtyPushConstants, GSDeviceVK::kDirtyPushConstants);
    }
}

TEST_F(VKFramesTest, ReasonsAreLogged) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The reason is a printf-style format: 640u takes the place of %u in the logged line.
    device->ExecuteCommandBufferWithReason(false, "While waiting for %u bytes in texture upload buffer", 640u);
    EXPECT_TRUE(HasLine("VK: Executing command buffer due to 'While waiting for 640 bytes in texture upload buffer'"))
        << LinesText();
}

TEST_F(VKFramesTest, ARestartWithNoPassOpenExecutesAndOpensNothing) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    vk_test::CommandLog commands;
    vk_test::CallLog<vkQueueSubmit> submits;
    // The submission still has to happen; only the reopening depends on a pass having been open.
    device->ExecuteCommandBufferAndRestartRenderPass(false, "Uploading bytes to index buffer");
    EXPECT_EQ(submits.calls().size(), 1u);
    EXPECT_FALSE(device->InRenderPass());
    const std::vector<std::string> names = commands.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "vkCmdBeginRenderPass"), 0);
    EXPECT_TRUE(HasLine("VK: Executing command buffer due to 'Uploading bytes to index buffer'"));
}

// The colour and depth a pass cleared before the execution are still there afterwards: the restart loads them.
// Oracle: the clear values, read back exactly.
TEST_F(VKFramesTest, ARestartedPassLoadsWhatItCleared) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    using Layout = GSTextureVK::Layout;
    std::unique_ptr<GSTexture> color(device->AllocateTexture(gs_texture_usage::kRenderTarget, 16, 8, 1, 1));
    std::unique_ptr<GSTexture> depth(device->AllocateTexture(gs_texture_usage::kDepthStencil, 16, 8, 1, 5));
    auto* rt = static_cast<GSTextureVK*>(color.get());
    auto* ds = static_cast<GSTextureVK*>(depth.get());
    // Both layouts are set before the pass begins, because a layout change records a barrier that
    // does not belong inside it.
    rt->TransitionToLayout(Layout::ColorAttachment);
    ds->TransitionToLayout(Layout::DepthStencilAttachment);
    // The restart has no target arguments, so it works from the targets bound here.
    VKDeviceTestAccess::BindTargets(*device, rt, ds);

    constexpr VkAttachmentLoadOp kClear = VK_ATTACHMENT_LOAD_OP_CLEAR, kLoad = VK_ATTACHMENT_LOAD_OP_LOAD;
    constexpr VkAttachmentStoreOp kStore = VK_ATTACHMENT_STORE_OP_STORE;
    const VkFormat depthFormat = device->DepthStencilFormat();
    // The load and store pairs stand for colour, depth and stencil, in that order.
    const VkRenderPass clearing =
        device->GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, depthFormat, kClear, kStore, kClear, kStore, kClear, kStore);
    VkClearValue clears[2] = {};
    clears[0].color = {{1.0f, 0.0f, 0.0f, 1.0f}};
    // A quarter is exact in binary floating point, so the depth can be compared for equality after
    // the read-back.
    clears[1].depthStencil = {0.25f, 0};
    device->BeginRenderPassWithClear(clearing, {0, 0, 16, 8}, clears, 2);

    // Installed after the clearing pass has begun, so it sees the restart alone. The copies are
    // shallow: only handles and counts are read from them later, not what their pointers refer to.
    std::vector<VkRenderPassBeginInfo> begins;
    ScopedVkEntry<vkCmdBeginRenderPass> begin(
        [&](VkCommandBuffer cb, const VkRenderPassBeginInfo* info, VkSubpassContents contents) {
            begins.push_back(*info);
            CallReal<vkCmdBeginRenderPass>(cb, info, contents);
        });
    device->ExecuteCommandBufferAndRestartRenderPass(false, "Ran out of vertex uniform space");
    ASSERT_EQ(begins.size(), 1u);
    // Asking for the all-load pass again must give the same handle that the restart used. A clear
    // here would hide lost contents behind the same colours.
    EXPECT_EQ(begins[0].renderPass, device->GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, depthFormat, kLoad, kStore, kLoad,
                                                          kStore, kLoad, kStore));
    EXPECT_EQ(begins[0].clearValueCount, 0u);
    EXPECT_EQ(begins[0].framebuffer, rt->GetLinkedFramebuffer(ds, false, false));
    EXPECT_EQ(VKDeviceTestAccess::RenderTarget(*device), rt);
    EXPECT_TRUE(device->InRenderPass());
    // The read-back copies from the images, and Vulkan does not allow such copies inside a render
    // pass.
    device->EndRenderPass();

    const std::vector<uint8_t> pixels = vk_test::ReadBack(*device, *rt, {0, 0, 16, 8});
    ASSERT_EQ(pixels.size(), 16u * 8u * 4u);
    for (size_t i = 0; i < pixels.size(); i += 4)
        ASSERT_THAT(std::vector<uint8_t>(pixels.begin() + i, pixels.begin() + i + 4), ElementsAre(255, 0, 0, 255));
    const std::vector<uint8_t> depths = vk_test::ReadBack(*device, *ds, {0, 0, 16, 8});
    ASSERT_EQ(depths.size(), 16u * 8u * 4u);
    for (size_t i = 0; i < depths.size(); i += 4) {
        float value;
        // The bytes are copied into a float, as reading them through a float pointer would break
        // the aliasing rules.
        std::memcpy(&value, &depths[i], sizeof value);
        ASSERT_EQ(value, 0.25f);
    }
}

// The premise of every test here: the layer reports a hazard between two writes the device does not order.
TEST_F(VKFramesTest, TheValidationLayerChecksSynchronisation) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const VkBuffer buffer = MakeBuffer();
    // Two fills of the same whole range with no barrier between them: the second write is
    // unordered against the first.
    vkCmdFillBuffer(device->GetCurrentCommandBuffer(), buffer, 0, VK_WHOLE_SIZE, 1);
    vkCmdFillBuffer(device->GetCurrentCommandBuffer(), buffer, 0, VK_WHOLE_SIZE, 2);
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
    EXPECT_TRUE(HasLine("SYNC-HAZARD-WRITE-AFTER-WRITE")) << LinesText();
    // The hazard was provoked on purpose, so it must not be counted against this test.
    ForgetValidationErrors();
    Defer(buffer);
}

using VKFramesDeathTest = VKFramesTest;

TEST_F(VKFramesDeathTest, AFailedEndOfCommandBufferEndsTheProcess) {
    // In this style the child runs the test again from its start and makes its own device. A plain
    // fork would carry over only the calling thread, not those of the driver.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The wrapper and the failing call live in the child alone, so the parent's device is
    // unaffected. The message is matched against the child's stderr.
    EXPECT_EXIT(
        {
            ScopedVkEntry<vkEndCommandBuffer> fail([](VkCommandBuffer) { return VK_ERROR_OUT_OF_HOST_MEMORY; });
            device->ExecuteCommandBuffer(GSDeviceVK::kWaitNone);
        },
        testing::ExitedWithCode(1), "GSDeviceVK::SubmitCommandBuffer: Failed to end command buffer");
}

}  // namespace
