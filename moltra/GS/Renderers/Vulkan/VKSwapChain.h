#pragma once

// What ties the Vulkan device to one window: the window's surface (an Xlib surface: RenderWindowDesc::Native is
// the X display and the window id), the swap chain made on it, one adopted texture per image and four pairs of
// semaphores that order acquisition, rendering and presentation. It chooses the surface format and the present
// mode of a vsync mode, acquires and releases images, and rebuilds itself for a new size, a new present mode or
// a new surface. A swap chain that could not be rebuilt has no images and a surface size of 0 x 0; its next
// acquisition reports a lost surface. GS thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ext/mqgs/RenderWindowDesc.h"
#include "moltra/GS/Renderers/Vulkan/VKHeaders.h"

class GSDeviceVK;
class GSTextureVK;

class VKSwapChain {
public:
    static constexpr uint32_t kSemaphorePairCount = 4;
    // Vsync modes of the renderer.
    static constexpr uint8_t kVsyncOff = 0;
    static constexpr uint8_t kVsyncFifo = 1;
    static constexpr uint8_t kVsyncMailbox = 2;

    struct SemaphorePair {
        VkSemaphore imageAvailable = VK_NULL_HANDLE;
        VkSemaphore renderingFinished = VK_NULL_HANDLE;
    };

    // Takes the surface; when no swap chain can be made on it, everything including the surface is destroyed
    // and the result is null. An unset exclusive-fullscreen control asks for nothing.
    static std::unique_ptr<VKSwapChain> Create(GSDeviceVK& device, const RenderWindowDesc& window,
                                               VkSurfaceKHR surface, VkPresentModeKHR presentMode,
                                               std::optional<bool> exclusiveFullscreenControl);
    ~VKSwapChain();
    VKSwapChain(const VKSwapChain&) = delete;
    VKSwapChain& operator=(const VKSwapChain&) = delete;

    // Null, after a report, when the surface cannot be made; a window of another kind has none.
    static VkSurfaceKHR CreateVulkanSurface(VkInstance instance, VkPhysicalDevice gpu, const RenderWindowDesc& window);
    static void DestroyVulkanSurface(VkInstance instance, const RenderWindowDesc& window, VkSurfaceKHR surface);

    // The present mode of a vsync mode on the surface; an unsupported mode falls back (with a warning) and the
    // vsync mode follows it. False when the surface's modes cannot be read.
    static bool SelectPresentMode(VkPhysicalDevice gpu, VkSurfaceKHR surface, uint8_t* vsyncMode,
                                  VkPresentModeKHR* presentMode);
    // The first format the surface reports, sRGB forms as their UNORM twins.
    static std::optional<VkSurfaceFormatKHR> SelectSurfaceFormat(VkPhysicalDevice gpu, VkSurfaceKHR surface);
    static const char* PresentModeName(VkPresentModeKHR mode);

    // False when any step fails; the caller then destroys what was built.
    bool CreateSwapChain();
    void DestroySwapChainImages();
    void DestroySwapChain();

    // A pending acquisition is returned again; without a swap chain the surface counts as lost.
    VkResult AcquireNextImage();
    // Gives back an acquired image that will not be presented.
    void ReleaseCurrentImage();
    // The acquired image went to the presentation engine.
    void ForgetAcquiredImage() { m_imageAcquired = false; }

    bool ResizeSwapChain(uint32_t width, uint32_t height, float scale);
    bool SetPresentMode(VkPresentModeKHR mode);
    bool RecreateSurface(const RenderWindowDesc& window);

    const RenderWindowDesc& GetWindowInfo() const { return m_window; }
    VkSurfaceKHR GetSurface() const { return m_surface; }
    VkSwapchainKHR GetSwapChain() const { return m_swapChain; }
    VkPresentModeKHR GetPresentMode() const { return m_presentMode; }
    uint32_t GetImageCount() const { return static_cast<uint32_t>(m_images.size()); }
    uint32_t GetCurrentImageIndex() const { return m_currentImage; }
    GSTextureVK* GetCurrentTexture() const {
        return m_currentImage < m_images.size() ? m_images[m_currentImage].get() : nullptr;
    }
    uint32_t GetCurrentSemaphoreIndex() const { return m_currentSemaphore; }
    const SemaphorePair& GetCurrentSemaphores() const { return m_semaphores[m_currentSemaphore]; }
    VkFormat GetTextureFormat() const;
    // The usage the images were made with (TRANSFER_SRC when the surface offers it).
    VkImageUsageFlags GetImageUsage() const { return m_imageUsage; }
    bool IsAcquisitionPending() const { return m_imageAcquired; }

private:
    VKSwapChain(GSDeviceVK& device, const RenderWindowDesc& window, VkSurfaceKHR surface, VkPresentModeKHR mode,
                std::optional<bool> exclusiveFullscreenControl);

    GSDeviceVK& m_device;
    RenderWindowDesc m_window;
    VkSurfaceKHR m_surface = VK_NULL_HANDLE;
    VkSwapchainKHR m_swapChain = VK_NULL_HANDLE;
    std::vector<std::unique_ptr<GSTextureVK>> m_images;
    std::array<SemaphorePair, kSemaphorePairCount> m_semaphores{};
    uint32_t m_currentImage = 0;
    uint32_t m_currentSemaphore = 0;
    VkPresentModeKHR m_presentMode = VK_PRESENT_MODE_FIFO_KHR;
    VkResult m_acquireResult = VK_SUCCESS;
    bool m_imageAcquired = false;
    std::optional<bool> m_exclusiveFullscreenControl;
    VkImageUsageFlags m_imageUsage = 0;
};
