// The Vulkan device's presentation on lavapipe, on the X display of DISPLAY (run it under
// xvfb-run -s "-screen 0 1920x1080x24"): 600 frames at vsync off (IMMEDIATE) of a 640 x 448 output through the
// circuit merge, PresentToBackbuffer and FinishPresent into a 640 x 480 window, against the least loop a program
// could write for the same picture on a window of its own beside it: acquire, one vkCmdBlitImage of a 640 x 448
// image into the swap chain's image, present. Both keep three frames in flight. Each figure is the median of
// five runs, the two sides interleaved. Xlib comes with the Vulkan headers.

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "bench/BenchTiming.h"
#include "bench/VkBenchScratch.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures how many frames a second two presenters reach on one Vulkan device, each with a window
// and swap chain of its own. main uploads one picture, the circuit texture, which deviceRun merges
// and presents through GSDeviceVK and which BareLoop blits straight into its swap chain. The
// texture is shared, so bareRun puts it back into the transfer source layout before its clock
// starts. Both runs wait for the GPU before they read the clock, so a rate covers finished work
// and not just submitted work. The windows must outlive the swap chains, and the device must
// outlive BareLoop and the texture.
constexpr int kRuns = 5;
constexpr int kFrames = 600;
constexpr uint32_t kWindowWidth = 640, kWindowHeight = 480;
constexpr int32_t kOutputWidth = 640, kOutputHeight = 448;
// (480 - 448) / 2 = 16: the picture fills rows 16 to 463 of the window.
constexpr int32_t kTop = (kWindowHeight - kOutputHeight) / 2;
constexpr uint32_t kInFlight = 3;
constexpr uint64_t kPmodeCircuit1 = 0x1 | 0x20 | (0xFFull << 8);  // EN1, MMOD fixed alpha, ALP 0xFF

using bench::median;

Window openWindow(Display* display, int x) {
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), x, 0, kWindowWidth,
                                              kWindowHeight, 0, BlackPixel(display, screen), BlackPixel(display, screen));
    XMapWindow(display, window);
    // Waits until the X server has handled the requests, so the window exists before a Vulkan
    // surface is made on it. The 0 keeps queued events.
    XSync(display, 0);
    return window;
}

// The bench's own presenter: a swap chain on its window and the least per-frame work.
class BareLoop {
public:
    BareLoop(GSDeviceVK& device, Display* display, Window window, VkImage source) : m_device(device), m_source(source) {
        const VkDevice d = device.GetDevice();
        VkXlibSurfaceCreateInfoKHR surfaceInfo =
            MakeVkStruct<VkXlibSurfaceCreateInfoKHR>(VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR);
        surfaceInfo.dpy = display;
        surfaceInfo.window = window;
        vkCreateXlibSurfaceKHR(device.GetInstance(), &surfaceInfo, nullptr, &m_surface);
        VkBool32 presents = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(device.GetPhysicalDevice(), device.GetPresentQueueFamilyIndex(),
                                             m_surface, &presents);
        VkSurfaceCapabilitiesKHR caps;
        vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device.GetPhysicalDevice(), m_surface, &caps);
        VkSwapchainCreateInfoKHR info =
            MakeVkStruct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
        info.surface = m_surface;
        // Asks for three images, or more where the surface's own minimum is higher.
        info.minImageCount = std::max(3u, caps.minImageCount);
        info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
        info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        // On Xlib the current extent is the size of the window, here 640 x 480.
        info.imageExtent = caps.currentExtent;
        info.imageArrayLayers = 1;
        // The images are only ever blitted into, so they need no views and no render pass.
        info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        // IMMEDIATE does not wait for the vertical blank, so the refresh rate does not cap the
        // figure.
        info.presentMode = VK_PRESENT_MODE_IMMEDIATE_KHR;
        info.clipped = VK_TRUE;
        vkCreateSwapchainKHR(d, &info, nullptr, &m_swapChain);
        uint32_t count = 0;
        // The first call only fetches the count, since the driver may create more images than were
        // asked for; the second fills in the handles.
        vkGetSwapchainImagesKHR(d, m_swapChain, &count, nullptr);
        m_images.resize(count);
        vkGetSwapchainImagesKHR(d, m_swapChain, &count, m_images.data());

        // The reset flag is what lets Frame reset one command buffer without touching those of the
        // other slots.
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                               VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                               device.GetGraphicsQueueFamilyIndex()};
        vkCreateCommandPool(d, &poolInfo, nullptr, &m_pool);
        const VkCommandBufferAllocateInfo buffers{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                  VK_COMMAND_BUFFER_LEVEL_PRIMARY, kInFlight};
        vkAllocateCommandBuffers(d, &buffers, m_commandBuffers.data());
        const VkSemaphoreCreateInfo semaphore = MakeVkStruct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
        VkFenceCreateInfo fence = MakeVkStruct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        // The fences start signalled because Frame waits on its slot's fence before anything has
        // been submitted with it; otherwise the first frame would wait forever.
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        for (uint32_t i = 0; i < kInFlight; ++i) {
            vkCreateSemaphore(d, &semaphore, nullptr, &m_acquired[i]);
            vkCreateSemaphore(d, &semaphore, nullptr, &m_rendered[i]);
            vkCreateFence(d, &fence, nullptr, &m_fences[i]);
        }
    }
    ~BareLoop() {
        const VkDevice d = m_device.GetDevice();
        // Vulkan objects may not be destroyed while submitted work still uses them, so the device
        // is drained first.
        vkDeviceWaitIdle(d);
        for (uint32_t i = 0; i < kInFlight; ++i) {
            vkDestroySemaphore(d, m_acquired[i], nullptr);
            vkDestroySemaphore(d, m_rendered[i], nullptr);
            vkDestroyFence(d, m_fences[i], nullptr);
        }
        // Destroying the pool also frees its command buffers. The swap chain has to go before the
        // surface it was made on.
        vkDestroyCommandPool(d, m_pool, nullptr);
        vkDestroySwapchainKHR(d, m_swapChain, nullptr);
        vkDestroySurfaceKHR(m_device.GetInstance(), m_surface, nullptr);
    }

    // Records and submits one frame: wait for the slot's fence, acquire an image, blit the source
    // into it, then present. One semaphore orders the blit after the acquire, a second orders the
    // present after the blit.
    void Frame() {
        const VkDevice d = m_device.GetDevice();
        // Frames 0, 1, 2, 3 take slots 0, 1, 2, 0, so frame 3 waits for frame 0 to finish and at
        // most three are in flight. It also means that the slot's command buffer is idle when it
        // is reset below.
        const uint32_t slot = m_frame++ % kInFlight;
        vkWaitForFences(d, 1, &m_fences[slot], VK_TRUE, UINT64_MAX);
        vkResetFences(d, 1, &m_fences[slot]);
        uint32_t index = 0;
        // The image index is the swap chain's choice and need not equal the slot: images go by
        // index, all other per-frame objects by slot.
        vkAcquireNextImageKHR(d, m_swapChain, UINT64_MAX, m_acquired[slot], VK_NULL_HANDLE, &index);
        const VkCommandBuffer cb = m_commandBuffers[slot];
        vkResetCommandBuffer(cb, 0);
        VkCommandBufferBeginInfo begin = MakeVkStruct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &begin);
        VkImageMemoryBarrier barrier = MakeVkStruct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = m_images[index];
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // UNDEFINED drops the image's old contents, so the layout it was left in need not be
        // tracked.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // The source stage matches the stage at which the submission waits for the acquire
        // semaphore. This chains the layout change behind the acquire; with an earlier stage it
        // could run while the image is still being presented.
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &barrier);
        const VkImageSubresourceLayers layers{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        // Source and destination are both 640 x 448, so nothing is scaled; the picture only moves
        // down by 16 rows.
        const VkImageBlit region{layers,
                                 {{0, 0, 0}, {kOutputWidth, kOutputHeight, 1}},
                                 layers,
                                 {{0, kTop, 0}, {kOutputWidth, kTop + kOutputHeight, 1}}};
        vkCmdBlitImage(cb, m_source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m_images[index],
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_NEAREST);
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // No access to make visible here: the semaphore that the present waits on takes care of
        // that.
        barrier.dstAccessMask = 0;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &barrier);
        vkEndCommandBuffer(cb);
        const VkPipelineStageFlags wait = VK_PIPELINE_STAGE_TRANSFER_BIT;
        VkSubmitInfo submit = MakeVkStruct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &m_acquired[slot];
        submit.pWaitDstStageMask = &wait;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &m_rendered[slot];
        // The fence signals once this command buffer has finished, which frees the slot for the
        // frame three later.
        vkQueueSubmit(m_device.GetGraphicsQueue(), 1, &submit, m_fences[slot]);
        VkPresentInfoKHR present = MakeVkStruct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = &m_rendered[slot];
        present.swapchainCount = 1;
        present.pSwapchains = &m_swapChain;
        present.pImageIndices = &index;
        vkQueuePresentKHR(m_device.GetPresentQueue(), &present);
    }
    void Idle() { vkDeviceWaitIdle(m_device.GetDevice()); }

private:
    GSDeviceVK& m_device;
    VkImage m_source;
    VkSurfaceKHR m_surface = VK_NULL_HANDLE;
    VkSwapchainKHR m_swapChain = VK_NULL_HANDLE;
    // Owned by the swap chain, so the destructor does not destroy them one by one.
    std::vector<VkImage> m_images;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    std::array<VkCommandBuffer, kInFlight> m_commandBuffers{};
    std::array<VkSemaphore, kInFlight> m_acquired{}, m_rendered{};
    std::array<VkFence, kInFlight> m_fences{};
    // Runs on across the timed runs, so the slots keep their rotation from one run to the next.
    uint64_t m_frame = 0;
};

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        fmt::print(stderr, "gs_vk_present: no X display (run it under xvfb-run)\n");
        return 1;
    }
    // The two windows stand side by side, 2 x 640 = 1280 pixels, so neither covers the other.
    if (DisplayWidth(display, DefaultScreen(display)) < static_cast<int>(2 * kWindowWidth) ||
        DefaultDepth(display, DefaultScreen(display)) < 24) {
        fmt::print(stderr, "gs_vk_present: needs a 24-bit screen at least 1280 wide: xvfb-run -s \"-screen 0 "
                           "1920x1080x24\"\n");
        return 1;
    }
    bench::VkScratch scratch("gs_vk_present");
    const Window deviceWindow = openWindow(display, 0);
    const Window bareWindow = openWindow(display, static_cast<int>(kWindowWidth));
    // An X window is an integer id, carried here in a pointer-sized value. It is set before
    // InitializeDevice, as the device's swap chain is already in use right after that call.
    GsHost::SetRenderWindow(display, reinterpret_cast<void*>(static_cast<uintptr_t>(deviceWindow)));
    GsHost::SetRenderWindowSize(kWindowWidth, kWindowHeight);

    auto device = std::make_unique<GSDeviceVK>();
    if (!device->InitializeDevice(0, false)) {
        fmt::print(stderr, "gs_vk_present: no Vulkan device\n");
        return 1;
    }
    fmt::print("present mode {}, {} images\n", VKSwapChain::PresentModeName(device->GetSwapChain()->GetPresentMode()),
               device->GetSwapChain()->GetImageCount());

    // The first circuit: a picture of bands, as a game's frame would hold.
    std::unique_ptr<GSTextureVK> circuit = GSTextureVK::Create(*device, gs_texture_usage::kRenderTarget,
                                                               gs_texture_format::kColor, kOutputWidth, kOutputHeight, 1);
    std::vector<uint32_t> pixels(size_t{kOutputWidth} * kOutputHeight);
    // The product is cut to its low 32 bits and the top byte is forced to 0xFF: pixel 1 gives
    // 0x9E3779B1, stored as 0xFF3779B1.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u);
    circuit->UploadRect({0, 0, kOutputWidth, kOutputHeight}, pixels.data(), kOutputWidth * 4, 0);
    circuit->TransitionToLayout(GSTextureVK::Layout::TransferSrc);
    // BareLoop submits command buffers of its own, so the upload and the layout change must have
    // run before its first blit.
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
    auto bare = std::make_unique<BareLoop>(*device, display, bareWindow, circuit->GetImage());

    // Only the first circuit has a picture; the other two are null, with empty source rectangles.
    const std::array<GSTexture*, 3> sources{circuit.get(), nullptr, nullptr};
    const std::array<GSRectF, 3> sourceRects{GSRectF{0, 0, 1, 1}, GSRectF{}, GSRectF{}};
    const GSRectF whole{0, 0, kOutputWidth, kOutputHeight};
    const std::array<GSRectF, 3> destinationRects{whole, whole, whole};
    // Rows 16 to 463, the same place as in the bare loop's blit, so both windows show the picture
    // at the same size.
    const GSRectF shown{0, kTop, kOutputWidth, kTop + kOutputHeight};
    const auto deviceRun = [&] {
        int presented = 0;
        const auto start = Clock::now();
        for (int frame = 0; frame < kFrames; ++frame) {
            device->MergeDisplayCircuits(sources, sourceRects, destinationRects, {kOutputWidth, kOutputHeight},
                                         kPmodeCircuit1, 0, 0);
            // A frame that cannot begin is not counted, though its time is, so skipped frames
            // lower the rate instead of raising it.
            if (device->BeginPresent(false) != GSDevice::PresentResult::Ok) continue;
            device->PresentToBackbuffer(device->currentOutput, {0, 0, 1, 1}, nullptr, shown, 0, 0.0f, false);
            device->FinishPresent();
            ++presented;
        }
        // Waits inside the clock, as Idle does in bareRun, so frames still queued are paid for.
        device->WaitForGPUIdle();
        return presented / std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto bareRun = [&] {
        // The circuit is the blit's source here: it waits in TransferSrc.
        circuit->TransitionToLayout(GSTextureVK::Layout::TransferSrc);
        device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
        // The clock starts only after the layout change has finished, so the bare loop is not
        // charged for preparing the shared texture.
        const auto start = Clock::now();
        for (int frame = 0; frame < kFrames; ++frame) bare->Frame();
        bare->Idle();
        return kFrames / std::chrono::duration<double>(Clock::now() - start).count();
    };

    std::vector<double> deviceRates, bareRates;
    for (int run = 0; run < kRuns; ++run) {
        // Alternating the two sides spreads any drift in the machine's load over both medians.
        bareRates.push_back(bareRun());
        deviceRates.push_back(deviceRun());
    }
    const double deviceRate = median(deviceRates), bareRate = median(bareRates);
    fmt::print("device: merge, PresentToBackbuffer, FinishPresent: {:.0f} frames/s (median of {})\n", deviceRate,
               kRuns);
    fmt::print("bare loop: acquire, vkCmdBlitImage, present:        {:.0f} frames/s (median of {})\n", bareRate, kRuns);
    // With 900 against 2,000 frames a second the ratio is 0.45, and the goal is not met.
    fmt::print("ratio {:.2f} (goal 0.5): {}\n", deviceRate / bareRate, deviceRate >= 0.5 * bareRate ? "met" : "not met");

    // The bare loop goes first: its destructor still calls the device, and its blits read the
    // circuit's image. The windows and the display connection go last, after both swap chains.
    bare.reset();
    circuit.reset();
    device->ShutdownDevice();
    device.reset();
    XDestroyWindow(display, bareWindow);
    XDestroyWindow(display, deviceWindow);
    XCloseDisplay(display);
    return 0;
}
