// Presentation: the per-frame pair BeginPresent / FinishPresent with the swap chain's pass between them, the UI
// overlay drawn into that pass, the copy of the finished image for the present observer, the blank frame shown
// after a swap chain is built, and the window operations (resize, vsync, a new window).

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "ext/mqgs/ImGuiManager.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"
#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"

namespace {

using Layout = GSTextureVK::Layout;

constexpr const char* kSource = "GS/Renderers/Vulkan/GSDeviceVK";
constexpr uint32_t kImGuiVertexBytes = 20;  // position 2 floats, texture coordinates 2 floats, colour 32-bit
// RenderImGui copies ImGui's vertices and indices byte for byte, so ImGui's own types have to
// match: 8 + 8 + 4 = 20 bytes a vertex, and 16-bit indices. A build with 32-bit ImDrawIdx stops
// here.
static_assert(sizeof(ImDrawVert) == kImGuiVertexBytes && sizeof(ImDrawIdx) == sizeof(uint16_t));

VkRect2D wholeArea(const GSTextureVK& image) {
    return {{0, 0}, {static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height)}};
}

// A pooled RGBA8 copy of the finished image, blitted in the current command buffer, for the present observer;
// null when the image cannot be read (no TRANSFER_SRC usage) or no target can be had.
GSTextureVK* copyForObserver(GSDeviceVK& device, GSTextureVK& image, VkImageUsageFlags usage) {
    if (!(usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT)) return nullptr;
    auto* copy = static_cast<GSTextureVK*>(
        device.ObtainRenderTarget(image.width, image.height, gs_texture_format::kColor, false, false));
    if (!copy) return nullptr;
    const VkCommandBuffer cb = device.GetCurrentCommandBuffer();
    // The image is left in TransferSrc; FinishPresent moves it on to PresentSrc afterwards. Both
    // transitions and the blit must be recorded outside a render pass.
    image.TransitionToLayout(cb, Layout::TransferSrc);
    copy->TransitionToLayout(cb, Layout::TransferDst);
    const VkImageSubresourceLayers layers{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    const VkOffset3D end{image.width, image.height, 1};
    const VkImageBlit region{layers, {{0, 0, 0}, end}, layers, {{0, 0, 0}, end}};
    // A blit converts between formats, which a plain image copy would not, so a swap chain with
    // another channel order still gives RGBA8. Both rectangles have the same size, so nearest
    // filtering takes each pixel unchanged.
    vkCmdBlitImage(cb, image.GetImage(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copy->GetImage(),
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_NEAREST);
    copy->TransitionToLayout(cb, Layout::ShaderReadOnly);
    // Marks the copy as used by the command buffer that holds the blit, which has not been
    // submitted yet.
    copy->SetUseFenceCounter(device.GetCurrentFenceCounter());
    return copy;
}

}  // namespace

VkSurfaceKHR GSDeviceVK::GetSurface() const {
    return m_swapChain ? m_swapChain->GetSurface() : m_surface;
}

bool GSDeviceVK::HasSwapChain() const {
    return m_swapChain != nullptr;
}

void GSDeviceVK::WaitForGPUIdle() {
    // Waits for submitted work alone. Commands still being recorded are not covered, which is why
    // RecreateSwapChainForWindow executes the command buffer before it waits.
    vkDeviceWaitIdle(m_device);
}

void GSDeviceVK::ReleaseSwapChain() {
    // The chain's images may still be in use by submitted frames, and Vulkan forbids destroying
    // them until those finish.
    WaitForGPUIdle();
    m_swapChain.reset();
}

// Acquires an image and opens the swap chain's pass on it. After Ok that pass is open and the
// caller must end the frame with FinishPresent; after any other result no pass is open and
// FinishPresent must not be called.
GSDevice::PresentResult GSDeviceVK::BeginPresent(bool frameSkip) {
    EndRenderPass();
    if (m_deviceLost) return PresentResult::DeviceLost;
    if (frameSkip) return PresentResult::FrameSkipped;
    if (!m_swapChain) {
        // With no window the recorded work is still submitted; there is just nothing to show.
        ExecuteCommandBuffer(kWaitNone);
        return PresentResult::FrameSkipped;
    }
    EndStatisticsQueryForPresent();

    // Resize, then acquire again; a lost surface is made anew and acquired from at once.
    enum class Next { Open, Resize, AcquireAgain, GiveUp };
    // Starts at Resize so that a pending resize skips the first acquire and goes straight to
    // rebuilding the chain.
    Next next = Next::Resize;
    if (m_resizePending) {
        m_swapChain->ReleaseCurrentImage();
        m_resizePending = false;
    } else {
        const VkResult result = m_swapChain->AcquireNextImage();
        if (result == VK_SUCCESS) {
            next = Next::Open;
        } else {
            m_swapChain->ReleaseCurrentImage();
            // VK_SUBOPTIMAL_KHR is a success code that does deliver an image, yet here it is
            // handled like an outdated chain: the image has been released and the chain is rebuilt
            // to fit the surface.
            if (result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR) {
                next = Next::Resize;
            } else if (result == VK_ERROR_SURFACE_LOST_KHR) {
                ConsoleWarningf("VK: Surface lost, attempting to recreate");
                // The images and semaphores go with the old surface; earlier frames may still use them.
                WaitForGPUIdle();
                if (m_swapChain->RecreateSurface(window)) {
                    next = Next::AcquireAgain;
                } else {
                    ConsoleErrorf("VK: Failed to recreate surface after loss");
                    next = Next::GiveUp;
                }
            } else {
                ReportVulkanResult("BeginPresent", result, "vkAcquireNextImageKHR() failed: ");
                next = Next::GiveUp;
            }
        }
    }
    if (next == Next::Resize) {
        const RenderWindowDesc& info = m_swapChain->GetWindowInfo();
        if (info.surfaceWidth != 0 || info.surfaceHeight != 0) {
            WaitForGPUIdle();
            if (m_swapChain->ResizeSwapChain(0, 0, info.surfaceScale))
                window = m_swapChain->GetWindowInfo();
            else
                ConsoleErrorf("VK: Failed to resize swap chain. Next present will fail.");
            ImGuiManager::WindowResized();
        }
        // Also reached when the resize failed or was skipped; the second acquire then decides
        // whether the frame can go on.
        next = Next::AcquireAgain;
    }
    if (next == Next::AcquireAgain) {
        const VkResult result = m_swapChain->AcquireNextImage();
        // Suboptimal is accepted this time, as the chain has just been rebuilt and another try
        // could go round forever. For example, out of date, resize, then suboptimal ends in Open,
        // while a second out of date ends in GiveUp.
        next = result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR ? Next::Open : Next::GiveUp;
    }
    if (next == Next::GiveUp) {
        EndRenderPass();
        // The frame's recorded work is submitted without a present, so giving up loses the display
        // of the frame and not its rendering.
        ExecuteCommandBuffer(kWaitNone);
        return PresentResult::FrameSkipped;
    }

    // The frame on the acquired image: whatever it held is dropped.
    GSTextureVK* image = m_swapChain->GetCurrentTexture();
    // Declaring the old layout undefined lets the driver drop the previous contents, which the
    // pass clears anyway.
    image->SetLayout(Layout::Undefined);
    image->TransitionToLayout(m_currentCommandBuffer, Layout::ColorAttachment);
    if (auto* output = static_cast<GSTextureVK*>(currentOutput)) {
        // The output is sampled inside the pass opened below, where neither a clear pass nor a
        // layout change could be recorded, so both happen here.
        output->CommitClear();
        output->TransitionToLayout(m_currentCommandBuffer, Layout::ShaderReadOnly);
    }
    const VkFramebuffer framebuffer = image->GetFramebuffer(false);
    if (!framebuffer) return PresentResult::FrameSkipped;
    const VkRenderPass renderPass =
        GetRenderPass(image->GetVkFormat(), VK_FORMAT_UNDEFINED, VK_ATTACHMENT_LOAD_OP_CLEAR,
                      VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
                      VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE);
    const VkClearValue black{.color = {.float32 = {0.0f, 0.0f, 0.0f, 1.0f}}};
    VkRenderPassBeginInfo begin = MakeVkStruct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    begin.renderPass = renderPass;
    begin.framebuffer = framebuffer;
    begin.renderArea = wholeArea(*image);
    begin.clearValueCount = 1;
    begin.pClearValues = &black;
    vkCmdBeginRenderPass(m_currentCommandBuffer, &begin, VK_SUBPASS_CONTENTS_INLINE);

    // Viewport and scissor are recorded directly and mirrored in the members. Clearing their dirty
    // bits tells the draw state that the command buffer already agrees with those values.
    m_viewport = {0.0f, 0.0f, static_cast<float>(image->width), static_cast<float>(image->height), 0.0f, 1.0f};
    m_scissor = {0, 0, image->width, image->height};
    vkCmdSetViewport(m_currentCommandBuffer, 0, 1, &m_viewport);
    vkCmdSetScissor(m_currentCommandBuffer, 0, 1, &begin.renderArea);
    m_dirtyFlags &= ~(kDirtyViewport | kDirtyScissor);
    m_presenting = true;
    return PresentResult::Ok;
}

// Call this after BeginPresent has returned Ok: it uses the swap chain without a test and ends the
// pass opened there. The overlay goes first because it draws into that same pass.
void GSDeviceVK::FinishPresent() {
    RenderImGui();
    GSTextureVK* image = m_swapChain->GetCurrentTexture();
    // BeginPresent opened this pass with a raw Vulkan call, so it is ended the same way and
    // counted here by hand.
    vkCmdEndRenderPass(m_currentCommandBuffer);
    m_presenting = false;
    GSGlobalPerfCounters.counters[gs_perf_counter::kRenderPasses] += 1;
    // The copy has to come after the pass, since a blit is not allowed inside one, and before the
    // image changes to its presentation layout.
    GSTextureVK* observed =
        HasPresentObserver() ? copyForObserver(*this, *image, m_swapChain->GetImageUsage()) : nullptr;
    image->TransitionToLayout(m_currentCommandBuffer, Layout::PresentSrc);

    SubmitCommandBuffer(m_swapChain.get());
    BeginNextCommandBuffer();
    if (observed) {
        // The observer hears of the copy once the blit has been submitted. The texture goes back
        // to the pool as soon as this call returns, so an observer that wants the picture for
        // longer has to take its own copy.
        NotifyPresentObserver(*observed);
        ReturnTextureToPool(observed);
    }
    // A new Vulkan command buffer inherits no bound state, so what the cache remembers from the
    // last one no longer holds.
    InvalidateCachedState();
}

void GSDeviceVK::RenderBlankFrame() {
    // Anything but plain success, suboptimal included, gives up on the blank frame.
    if (m_swapChain->AcquireNextImage() != VK_SUCCESS) {
        ConsoleErrorf("VK: Failed to acquire image for blank frame present");
        return;
    }
    GSTextureVK* image = m_swapChain->GetCurrentTexture();
    image->TransitionToLayout(m_currentCommandBuffer, Layout::TransferDst);
    const VkClearColorValue black{.float32 = {0.0f, 0.0f, 0.0f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(m_currentCommandBuffer, image->GetImage(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1,
                         &range);
    image->TransitionToLayout(m_currentCommandBuffer, Layout::PresentSrc);
    SubmitCommandBuffer(m_swapChain.get());
    // Moves to the next frame slot, wrapping at the end: were kFrameSlotCount 3, slot 2 would be
    // followed by slot 0. The caller then has to restore state for the new command buffer.
    ActivateCommandBuffer((m_currentFrame + 1) % kFrameSlotCount);
}

void GSDeviceVK::RenderImGui() {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    // ImGui::Render is valid between NewFrame and the end of that frame, so with no context or no
    // frame begun there is no overlay to draw.
    if (!context || !context->WithinFrameScope) return;
    ImGui::Render();
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data || data->CmdListsCount == 0) return;
    UpdateImGuiTextures();

    // Scale and offset from pixels to clip space. On a surface 1920 wide, x = 0 gives -1, x = 960
    // gives 960 * 2 / 1920 - 1 = 0 and x = 1920 gives 1. Vulkan's y points down as ImGui's does,
    // so nothing is flipped.
    const float constants[4] = {2.0f / static_cast<float>(window.surfaceWidth),
                                2.0f / static_cast<float>(window.surfaceHeight), -1.0f, -1.0f};
    PushUtilityConstants(constants, sizeof constants);
    SetPipeline(m_imguiPipeline);
    if (m_utilitySampler != m_linearSampler) {
        m_utilitySampler = m_linearSampler;
        m_dirtyFlags |= kDirtyUtilityTexture;
    }
    // BeginPresent has already recorded the viewport for the whole image, and the overlay should
    // draw with that one.
    m_dirtyFlags &= ~(kDirtyViewport | kDirtyScissor);

    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList& list = *data->CmdLists[n];
        const uint32_t vertexBytes = static_cast<uint32_t>(list.VtxBuffer.Size) * kImGuiVertexBytes;
        // When space runs out, the rest of the overlay is dropped, but the pass stays open and the
        // frame is still presented by FinishPresent.
        if (!m_vertexStreamBuffer.ReserveMemory(vertexBytes, kImGuiVertexBytes)) {
            ConsoleWarningf("VK: Skipping ImGui draw because of no vertex buffer space");
            return;
        }
        // Reserving with the vertex size as alignment makes this division exact: offset 100 gives
        // base vertex 5. It must be read before CommitMemory moves the offset on.
        const uint32_t baseVertex = m_vertexStreamBuffer.GetCurrentOffset() / kImGuiVertexBytes;
        std::memcpy(m_vertexStreamBuffer.GetCurrentHostPointer(), list.VtxBuffer.Data, vertexBytes);
        m_vertexStreamBuffer.CommitMemory(vertexBytes);

        if (!UploadIndices(m_indexStreamBuffer, list.IdxBuffer.Data, static_cast<uint32_t>(list.IdxBuffer.Size)))
            return;
        if (m_boundIndexBuffer != m_indexStreamBuffer.GetBuffer()) {
            m_boundIndexBuffer = m_indexStreamBuffer.GetBuffer();
            m_dirtyFlags |= kDirtyIndexBuffer;
        }

        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            const ImVec4& clip = cmd.ClipRect;
            if (clip.z <= clip.x || clip.w <= clip.y) continue;
            // Vulkan rejects negative scissor offsets, and ImGui's clip rectangles can start off
            // screen. The cast truncates, so -3.5 becomes -3 and then 0, and 10.7 becomes 10.
            const auto atLeast0 = [](float value) { return std::max(0, static_cast<int32_t>(value)); };
            SetScissor({atLeast0(clip.x), atLeast0(clip.y), atLeast0(clip.z), atLeast0(clip.w)});
            if (auto* texture = static_cast<GSTextureVK*>(cmd.TextureId)) SetUtilityTexture(texture, m_linearSampler);
            // Offsets in a command count from the start of its own list, so the list's position in
            // each stream buffer is added. With base vertex 5 and VtxOffset 0, index 3 reads
            // vertex 8.
            if (ApplyUtilityState())
                vkCmdDrawIndexed(m_currentCommandBuffer, cmd.ElemCount, 1, cmd.IdxOffset + indexStart,
                                 static_cast<int32_t>(cmd.VtxOffset + baseVertex), 0);
        }
        GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls] += static_cast<uint64_t>(list.CmdBuffer.Size);
    }
}

void GSDeviceVK::ResizeWindow(uint32_t width, uint32_t height, float scale) {
    // The size given here replaces a resize left for BeginPresent, which would otherwise rebuild
    // the chain once more. An unchanged size updates the scale and nothing else.
    m_resizePending = false;
    if (!m_swapChain || (width == m_swapChain->GetWindowInfo().surfaceWidth &&
                         height == m_swapChain->GetWindowInfo().surfaceHeight)) {
        window.surfaceScale = scale;
        return;
    }
    WaitForGPUIdle();
    if (m_swapChain->ResizeSwapChain(width, height, scale))
        window = m_swapChain->GetWindowInfo();
    else
        ConsoleErrorf("VK: Failed to resize swap chain. Next present will fail.");
}

void GSDeviceVK::SetVSyncMode(uint8_t mode, bool throttle) {
    allowThrottle = throttle;
    if (!m_swapChain) {
        vsyncMode = mode;
        return;
    }
    VkPresentModeKHR presentMode;
    // The mode is passed by address and may come back changed, so the comparison with the current
    // mode waits until after this call. On failure the old mode stays, though the throttle setting
    // has already been taken.
    if (!VKSwapChain::SelectPresentMode(m_physicalDevice, m_swapChain->GetSurface(), &mode, &presentMode)) {
        ConsoleErrorf("Ignoring vsync mode change.");
        return;
    }
    if (mode == vsyncMode && presentMode == m_swapChain->GetPresentMode()) return;
    vsyncMode = mode;
    WaitForGPUIdle();
    if (!m_swapChain->SetPresentMode(presentMode))
        ReportAssertionFailure(kSource, __LINE__, "GSDeviceVK::SetVSyncMode", "Failed to update swap chain present mode.");
}

bool GSDeviceVK::RecreateSwapChainForWindow() {
    WaitForGPUIdle();
    m_swapChain.reset();
    if (!ObtainRenderWindow()) return false;
    // A window of kind None counts as success: the device carries on with no swap chain, and
    // BeginPresent then submits work without showing it.
    if (window.kind == RenderWindowDesc::None) return true;

    // Work recorded so far is submitted and finished before the new chain is built.
    EndRenderPass();
    ExecuteCommandBuffer(kWaitNone);
    WaitForGPUIdle();

    const VkSurfaceKHR surface = VKSwapChain::CreateVulkanSurface(m_instance, m_physicalDevice, window);
    if (!surface) {
        ConsoleErrorf("VK: Failed to create new surface for swap chain");
        return false;
    }
    VkPresentModeKHR presentMode;
    const bool selected = VKSwapChain::SelectPresentMode(m_physicalDevice, surface, &vsyncMode, &presentMode);
    if (selected) m_swapChain = VKSwapChain::Create(*this, window, surface, presentMode, ExclusiveFullscreenControl());
    if (!m_swapChain) {
        ConsoleErrorf("VK: Failed to create swap chain");
        // A surface handed to the swap chain went with it.
        if (!selected) VKSwapChain::DestroyVulkanSurface(m_instance, window, surface);
        return false;
    }
    window = m_swapChain->GetWindowInfo();
    RenderBlankFrame();
    // RenderBlankFrame may have moved on to another command buffer, which starts with nothing
    // bound, so the cache is reset and the vertex stream bound again.
    InvalidateCachedState();
    BindVertexStreamBuffer(m_currentCommandBuffer);
    return true;
}

std::optional<bool> GSDeviceVK::ExclusiveFullscreenControl() {
    const int8_t control = ActiveGSOptions.ExclusiveFullscreenControl;
    // Three settings in one number: negative leaves the choice open, 0 becomes false and a
    // positive value becomes true.
    if (control < 0) return std::nullopt;
    return control != 0;
}
