// The frame slots: their activation, submission and retirement, the waits on their fence counters, deferred
// destruction, the immediate executions with their restarts of the open render pass, and the render pass record.

#include <array>
#include <cstdarg>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "common/TextUtil.h"
#include "common/Timer.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKOptions.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"
#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"

namespace {

constexpr const char* kSource = "GS/Renderers/Vulkan/GSDeviceVK";
constexpr const char* kExecutingReason = "VK: Executing command buffer due to '%s'";

// Walking forward from the slot after the current one goes from the oldest submission to the
// newest, because slots are handed out in a ring. The waits below rely on that order. With three
// slots, index 2 would go back to 0.
uint32_t nextSlot(uint32_t index) {
    return (index + 1) % GSDeviceVK::kFrameSlotCount;
}

// Each recording is submitted once and then thrown away by the pool reset in
// ActivateCommandBuffer, so the driver may be told not to keep it for reuse.
VkCommandBufferBeginInfo oneTimeSubmit() {
    VkCommandBufferBeginInfo info = MakeVkStruct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    return info;
}

// Vulkan takes an offset and an unsigned extent, so the edges must be in order: a right edge one
// less than the left would become an extent of 4294967295. {8, 4, 72, 36} becomes offset (8, 4)
// and extent 64 by 32.
VkRect2D rectOf(const GSRect& area) {
    return {{area.left, area.top},
            {static_cast<uint32_t>(area.right - area.left), static_cast<uint32_t>(area.bottom - area.top)}};
}

// Waits that the caller must sit through spin on the fence when the spin-CPU option asks for it.
uint32_t waitModeFor(bool wait) {
    if (!wait) return GSDeviceVK::kWaitNone;
    return vk_options::SpinCpuDuringReadbacks() ? GSDeviceVK::kWaitSpin : GSDeviceVK::kWaitSleep;
}

}  // namespace

// Activation and submission.

void GSDeviceVK::ActivateCommandBuffer(uint32_t index) {
    // The slots are reused in turn, so this one may still be running on the GPU from its last
    // round. The wait has to come first: neither the fence nor the pool may be reset while that
    // work is pending, and the wait also retires the slot, which runs the cleanups left on it.
    FrameSlot& slot = m_frames[index];
    if (m_completedFenceCounter < slot.fenceCounter) WaitForCommandBufferCompletion(index);

    // vkQueueSubmit needs an unsignalled fence, and this one was left signalled by the slot's
    // previous submission.
    VkResult result = vkResetFences(m_device, 1, &slot.fence);
    if (result != VK_SUCCESS) ReportVulkanResult("ActivateCommandBuffer", result, "vkResetFences failed: ");
    result = vkResetCommandPool(m_device, slot.commandPool, 0);
    if (result != VK_SUCCESS) ReportVulkanResult("ActivateCommandBuffer", result, "vkResetCommandPool failed: ");
    const VkCommandBufferBeginInfo begin = oneTimeSubmit();
    // Only the main buffer, number 1, is begun here. Buffer 0 is begun on first demand by
    // GetInitCommandBuffer, so a frame without such work submits a single buffer.
    result = vkBeginCommandBuffer(slot.commandBuffers[1], &begin);
    if (result != VK_SUCCESS) ReportVulkanResult("ActivateCommandBuffer", result, "vkBeginCommandBuffer failed: ");
    BeginFrameQueries(index);

    // Counters only grow, which lets one comparison with m_completedFenceCounter tell whether a
    // slot is done. If the next counter is 8, the slot takes 8, the next becomes 9, and the
    // allocator is given 9, one ahead of the slot.
    slot.fenceCounter = m_nextFenceCounter++;
    slot.initBufferUsed = false;
    m_currentFrame = index;
    m_currentCommandBuffer = slot.commandBuffers[1];
    m_allocator->SetCurrentFrameIndex(static_cast<uint32_t>(m_nextFenceCounter));
}

// A command buffer starts with no bindings from the one before it, so the cached state must be
// dropped and the vertex buffer bound again before anything is drawn.
void GSDeviceVK::BeginNextCommandBuffer() {
    ActivateCommandBuffer(nextSlot(m_currentFrame));
    InvalidateCachedState();
    BindVertexStreamBuffer(m_currentCommandBuffer);
}

// Every cached binding is forgotten, because comparing against it would wrongly skip a bind in the
// new command buffer. Texture slots fall back to the null texture rather than to a null pointer.
// Callers that want their targets back must save them beforehand, as
// ExecuteCommandBufferAndRestartRenderPass does.
void GSDeviceVK::InvalidateCachedState() {
    m_dirtyFlags = kDirtyAfterCommandBufferChange;
    m_tfxTextures.fill(m_nullTexture.get());
    m_utilityTexture = m_nullTexture.get();
    m_currentRenderTarget = nullptr;
    m_currentDepthTarget = nullptr;
    m_currentFramebufferFeedback = 0;
    m_currentFramebuffer = VK_NULL_HANDLE;
    m_boundLayout = BoundLayout::None;
}

void GSDeviceVK::BindVertexStreamBuffer(VkCommandBuffer commandBuffer) {
    if (!m_vertexStreamBuffer.IsValid()) return;
    const VkBuffer buffer = m_vertexStreamBuffer.GetBuffer();
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(commandBuffer, 0, 1, &buffer, &offset);
}

// Buffer 0 is submitted ahead of buffer 1, so commands recorded here run before all of the frame's
// main commands, even those recorded earlier. It can also be used while a render pass is open in
// the main buffer.
VkCommandBuffer GSDeviceVK::GetInitCommandBuffer() {
    FrameSlot& slot = m_frames[m_currentFrame];
    if (!slot.initBufferUsed) {
        const VkCommandBufferBeginInfo begin = oneTimeSubmit();
        const VkResult result = vkBeginCommandBuffer(slot.commandBuffers[0], &begin);
        if (result != VK_SUCCESS) ReportVulkanResult("GetInitCommandBuffer", result, "vkBeginCommandBuffer failed: ");
        slot.initBufferUsed = true;
    }
    return slot.commandBuffers[0];
}

// The reports name SubmitCommandBuffer because that is where both buffers are ended.
void GSDeviceVK::EndCommandBuffer(VkCommandBuffer commandBuffer) {
    const VkResult result = vkEndCommandBuffer(commandBuffer);
    if (result == VK_SUCCESS) return;
    ReportVulkanResult("SubmitCommandBuffer", result, "vkEndCommandBuffer failed: ");
    ReportAssertionFailure(kSource, __LINE__, "GSDeviceVK::SubmitCommandBuffer", "Failed to end command buffer");
}

// Ends the slot's buffers, submits them with the slot's fence and, when a swap chain is given,
// presents its image and acquires the next. It does not move on to another slot: the caller must
// follow it with BeginNextCommandBuffer before recording again.
void GSDeviceVK::SubmitCommandBuffer(VKSwapChain* swapChain) {
    FrameSlot& slot = m_frames[m_currentFrame];
    const uint32_t index = m_currentFrame;
    if (slot.initBufferUsed) EndCommandBuffer(slot.commandBuffers[0]);
    // The queries have to be closed before the main buffer is ended, while it can still take
    // commands.
    EndFrameQueries(index);
    const uint32_t spinCycles = DecideSpinCycles(swapChain != nullptr);
    EndCommandBuffer(slot.commandBuffers[1]);

    VkSubmitInfo info = MakeVkStruct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    // The two buffers sit side by side in the array, so the submission either starts at 0 and
    // takes both or starts at 1 and takes the main one alone.
    info.commandBufferCount = slot.initBufferUsed ? 2 : 1;
    info.pCommandBuffers = slot.initBufferUsed ? &slot.commandBuffers[0] : &slot.commandBuffers[1];
    // The frame waits for its image before writing colour, and the present waits for the frame.
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    std::array<VkSemaphore, 2> signals{};
    uint32_t signalCount = 0;
    if (swapChain) {
        const VKSwapChain::SemaphorePair& semaphores = swapChain->GetCurrentSemaphores();
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &semaphores.imageAvailable;
        info.pWaitDstStageMask = &waitStage;
        signals[signalCount++] = semaphores.renderingFinished;
    }
    // A spin command on another queue is not ordered after this submission by itself, so it gets a
    // semaphore to wait on. On the graphics queue none is signalled. With a swap chain and such a
    // spin, both entries of the array are used.
    if (spinCycles != 0 && !m_spinOnGraphicsQueue) signals[signalCount++] = m_spinSlots[index].semaphore;
    info.signalSemaphoreCount = signalCount;
    info.pSignalSemaphores = signalCount ? signals.data() : nullptr;
    const VkResult result = vkQueueSubmit(m_graphicsQueue, 1, &info, slot.fence);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("SubmitCommandBuffer", result, "vkQueueSubmit failed: ");
        // Any failed submission counts as a lost device. The fence will not signal then, so later
        // executions and waits return at once instead of blocking for good.
        m_deviceLost = true;
        return;
    }
    if (spinCycles != 0) SubmitSpinCommand(index, spinCycles);
    if (!swapChain) return;

    // The image goes to the presentation engine, and the next one is acquired at once.
    swapChain->ForgetAcquiredImage();
    const VkSwapchainKHR handle = swapChain->GetSwapChain();
    const uint32_t image = swapChain->GetCurrentImageIndex();
    VkPresentInfoKHR present = MakeVkStruct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &swapChain->GetCurrentSemaphores().renderingFinished;
    present.swapchainCount = 1;
    present.pSwapchains = &handle;
    present.pImageIndices = &image;
    const VkResult presented = vkQueuePresentKHR(m_presentQueue, &present);
    // A suboptimal image was still presented, so the chain goes on. An outdated one only sets the
    // resize flag and acquires nothing.
    if (presented == VK_SUCCESS || presented == VK_SUBOPTIMAL_KHR)
        swapChain->AcquireNextImage();
    else if (presented == VK_ERROR_OUT_OF_DATE_KHR)
        m_resizePending = true;
    else
        ReportVulkanResult("SubmitCommandBuffer", presented, "vkQueuePresentKHR failed: ");
}

// The submitted slot's index is kept, because BeginNextCommandBuffer moves m_currentFrame on.
// Recording can go on in the new slot straight away, and the wait, if asked for, is on the old
// one.
void GSDeviceVK::ExecuteCommandBuffer(uint32_t waitMode) {
    if (m_deviceLost) return;
    const uint32_t submitted = m_currentFrame;
    SubmitCommandBuffer(nullptr);
    BeginNextCommandBuffer();
    // A lost device's fence never signals.
    if (waitMode != kWaitNone && !m_deviceLost) {
        // A calibration that is due is put off until an execution that waits anyway, and is done
        // once.
        if (m_spinCalibrationDue) {
            m_spinCalibrationDue = false;
            CalibrateSpinTimestamp();
        }
        // The spin only passes the time until the fence leaves the not-ready state. The normal
        // wait still has to follow, since it retires the slots and advances the completed counter.
        if (waitMode == kWaitSpin)
            while (vkGetFenceStatus(m_device, m_frames[submitted].fence) == VK_NOT_READY) SpinPauseBriefly();
        WaitForCommandBufferCompletion(submitted);
    }
    m_dirtyFlags |= kDirtyPushConstants;
}

void GSDeviceVK::ExecuteCommandBufferEndingRenderPass(bool wait) {
    EndRenderPass();
    ExecuteCommandBuffer(waitModeFor(wait));
}

void GSDeviceVK::ExecuteCommandBufferWithReason(bool wait, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string reason = TextUtil::PrintfToStringV(format, args);
    va_end(args);
    // The reason goes in as an argument of the fixed message, so a percent sign inside it is not
    // read as a format again.
    ConsoleWarningf(kExecutingReason, reason.c_str());
    ExecuteCommandBufferEndingRenderPass(wait);
}

void GSDeviceVK::ExecuteCommandBufferAndRestartPresentPass(bool wait, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string reason = TextUtil::PrintfToStringV(format, args);
    va_end(args);
    ConsoleWarningf(kExecutingReason, reason.c_str());

    // The swap chain's pass is not the device's tracked pass: it is ended and begun here directly.
    vkCmdEndRenderPass(m_currentCommandBuffer);
    ExecuteCommandBufferEndingRenderPass(wait);

    // Without a swap chain or an acquired image there is nothing to begin a pass on, and the new
    // command buffer is left outside any pass.
    GSTextureVK* image = m_swapChain ? m_swapChain->GetCurrentTexture() : nullptr;
    if (!image) return;
    const VkRenderPass renderPass = GetRenderPass(m_swapChain->GetTextureFormat(), VK_FORMAT_UNDEFINED);
    const VkFramebuffer framebuffer = image->GetFramebuffer(false);
    if (!renderPass || !framebuffer) return;
    VkRenderPassBeginInfo begin = MakeVkStruct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    begin.renderPass = renderPass;
    begin.framebuffer = framebuffer;
    begin.renderArea = rectOf({0, 0, image->width, image->height});
    vkCmdBeginRenderPass(m_currentCommandBuffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
}

void GSDeviceVK::ExecuteCommandBufferAndRestartRenderPass(bool wait, const char* reason) {
    ConsoleWarningf(kExecutingReason, reason);
    // All of this is read before the submission: EndRenderPass clears the pass, and starting the
    // next command buffer clears the targets, feedback flags and framebuffer.
    const VkRenderPass renderPass = m_currentRenderPass;
    GSTextureVK* const renderTarget = m_currentRenderTarget;
    GSTextureVK* const depthTarget = m_currentDepthTarget;
    const uint8_t feedback = m_currentFramebufferFeedback;
    const VkFramebuffer framebuffer = m_currentFramebuffer;
    const GSRect area = m_currentRenderPassArea;
    EndRenderPass();
    ExecuteCommandBuffer(waitModeFor(wait));
    if (!renderPass) return;

    // The targets stay bound as they were: their layouts are tracked by the textures, and the framebuffer
    // of the same targets and flags is the same one.
    m_currentRenderTarget = renderTarget;
    m_currentDepthTarget = depthTarget;
    m_currentFramebufferFeedback = feedback;
    m_currentFramebuffer = framebuffer;

    // The pass again, loading what it cleared so that what was drawn before survives.
    VkRenderPass restart = renderPass;
    // The cache is keyed by the pass description, so the key is found by searching for the handle.
    // A pass that cleared colour and loaded depth is swapped for one that loads both, created if
    // the cache lacks it. A pass that cleared nothing, or is not in the cache, is begun again as
    // it is.
    for (const auto& [key, pass] : m_renderPassCache) {
        if (pass != renderPass) continue;
        const RenderPassCacheKey loaded = RenderPassCacheKey{key}.WithClearsLoaded();
        if (loaded.key != key) {
            const auto found = m_renderPassCache.find(loaded.key);
            restart = found != m_renderPassCache.end() ? found->second : CreateCachedRenderPass(loaded);
        }
        break;
    }
    if (restart) BeginRenderPass(restart, area);
}

void GSDeviceVK::ExecuteCommandBufferForReadback() {
    EndRenderPass();
    ExecuteCommandBuffer(vk_options::SpinCpuDuringReadbacks() ? kWaitSpin : kWaitSleep);
    ArmSpinForReadback();
}

// Waits and retirement.

void GSDeviceVK::WaitForCommandBufferCompletion(uint32_t index) {
    if (m_deviceLost) return;
    // The timeout is unlimited, so this returns only when the fence signals or the wait fails. A
    // failure marks the device lost, and nothing is retired.
    const VkResult result = vkWaitForFences(m_device, 1, &m_frames[index].fence, VK_TRUE, UINT64_MAX);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("WaitForCommandBufferCompletion", result, "vkWaitForFences failed: ");
        m_deviceLost = true;
        return;
    }
    // Every older slot has completed too: retire them oldest first, up to the one waited for.
    const uint64_t counter = m_frames[index].fenceCounter;
    // Say the slots after the current one hold counters 5, 6 and 7. Waiting for the one with 6
    // retires 5 and 6 and stops at 7. Slots at or below the completed counter were retired by an
    // earlier wait and are skipped, so their cleanups do not run twice.
    for (uint32_t i = nextSlot(m_currentFrame); i != m_currentFrame; i = nextSlot(i)) {
        if (m_frames[i].fenceCounter > counter) break;
        if (m_frames[i].fenceCounter > m_completedFenceCounter) RetireCommandBuffer(i);
    }
    // This is set after the loop, which compares against the old value to find the slots not yet
    // retired.
    m_completedFenceCounter = counter;
}

// Finds the oldest slot whose counter reaches the one asked for. With 5, 6 and 7 outstanding, a
// wait for 6 passes over 5 and waits on 6, which retires both.
void GSDeviceVK::WaitForFenceCounter(uint64_t counter) {
    if (m_completedFenceCounter >= counter) return;
    uint32_t index = nextSlot(m_currentFrame);
    while (index != m_currentFrame && m_frames[index].fenceCounter < counter) index = nextSlot(index);
    WaitForCommandBufferCompletion(index);
}

// Call this only once the slot's fence has signalled: the cleanups destroy objects that its
// commands used, and the query results are read back.
void GSDeviceVK::RetireCommandBuffer(uint32_t index) {
    FrameSlot& slot = m_frames[index];
    for (std::function<void()>& cleanup : slot.cleanupList) cleanup();
    slot.cleanupList.clear();
    ReadFrameQueries(index);
}

// Deferred destruction.

void GSDeviceVK::DeferBufferDestruction(VkBuffer buffer, vkmem::Allocation* allocation) {
    // The current slot's commands may still use the buffer, so its destruction waits in the slot's
    // list until that slot retires. The handles are captured by value, and the caller must not
    // record new uses in later slots. The other deferrals below work the same way.
    m_frames[m_currentFrame].cleanupList.emplace_back(
        [this, buffer, allocation] { m_allocator->DestroyBuffer(buffer, allocation); });
}

void GSDeviceVK::DeferFramebufferDestruction(VkFramebuffer framebuffer) {
    m_frames[m_currentFrame].cleanupList.emplace_back(
        [this, framebuffer] { vkDestroyFramebuffer(m_device, framebuffer, nullptr); });
}

void GSDeviceVK::DeferImageDestruction(VkImage image, vkmem::Allocation* allocation) {
    m_frames[m_currentFrame].cleanupList.emplace_back(
        [this, image, allocation] { m_allocator->DestroyImage(image, allocation); });
}

void GSDeviceVK::DeferImageViewDestruction(VkImageView view) {
    m_frames[m_currentFrame].cleanupList.emplace_back([this, view] { vkDestroyImageView(m_device, view, nullptr); });
}

// The open render pass.

void GSDeviceVK::BeginRenderPass(VkRenderPass renderPass, const GSRect& area) {
    // No clear values are passed, so the pass must not be one that clears an attachment.
    BeginRenderPassWithClear(renderPass, area, nullptr, 0);
}

void GSDeviceVK::BeginRenderPassWithClear(VkRenderPass renderPass, const GSRect& area, const VkClearValue* clearValues,
                                          uint32_t clearValueCount) {
    // Passes do not nest, so an open one is ended first, even if it is the same pass. The target
    // framebuffer must already be in m_currentFramebuffer.
    EndRenderPass();
    m_currentRenderPass = renderPass;
    m_currentRenderPassArea = area;
    // The values are copied into a member array and cut to its size, so the caller's array need
    // not outlive the call. With a count of zero the null pointer is not read.
    m_currentRenderPassClearValueCount = std::min<uint32_t>(clearValueCount, m_currentRenderPassClearValues.size());
    std::copy_n(clearValues, m_currentRenderPassClearValueCount, m_currentRenderPassClearValues.begin());

    VkRenderPassBeginInfo begin = MakeVkStruct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    begin.renderPass = renderPass;
    begin.framebuffer = m_currentFramebuffer;
    begin.renderArea = rectOf(area);
    begin.clearValueCount = m_currentRenderPassClearValueCount;
    begin.pClearValues = clearValueCount ? m_currentRenderPassClearValues.data() : nullptr;
    vkCmdBeginRenderPass(m_currentCommandBuffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
}

// Does nothing when no tracked pass is open, so callers may use it freely before copies, layout
// changes or a submission. Only the pass handle is cleared: the bound targets and framebuffer stay
// recorded, so a pass can be begun on them again.
void GSDeviceVK::EndRenderPass() {
    if (!m_currentRenderPass) return;
    m_currentRenderPass = VK_NULL_HANDLE;
    GSGlobalPerfCounters.counters[gs_perf_counter::kRenderPasses] += 1;
    vkCmdEndRenderPass(m_currentCommandBuffer);
}
