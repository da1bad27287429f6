// The swap chain on an X window of Xvfb, on lavapipe with the validation layer on. What lavapipe does not offer on
// its own (present modes removed, other capabilities or formats) is put in front of the device at the entry table;
// what the device asks the driver for is recorded there and made acceptable to the driver before it goes on.

#include <gmock/gmock.h>

#include <algorithm>
#include <optional>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using vk_test::CallReal;
using vk_test::ScopedVkEntry;

// The present modes the surface reports, with some taken out.
class PresentModeFilter {
public:
    // The wrapper answers the present mode query for as long as the filter lives. The list of
    // removed modes is copied into it, so the caller's vector may go away earlier.
    explicit PresentModeFilter(std::vector<VkPresentModeKHR> removed)
        : m_wrap([removed](VkPhysicalDevice gpu, VkSurfaceKHR surface, uint32_t* count, VkPresentModeKHR* out) {
              // The driver is asked for its whole list on each call, whatever the caller passed,
              // because the count to report is known only after the removal. With three modes
              // reported and one of them taken out, the count query answers 2.
              uint32_t all = 0;
              CallReal<vkGetPhysicalDeviceSurfacePresentModesKHR>(gpu, surface, &all, nullptr);
              std::vector<VkPresentModeKHR> modes(all);
              CallReal<vkGetPhysicalDeviceSurfacePresentModesKHR>(gpu, surface, &all, modes.data());
              std::erase_if(modes, [&](VkPresentModeKHR m) {
                  return std::find(removed.begin(), removed.end(), m) != removed.end();
              });
              // A null array is Vulkan's way of asking for the count alone; callers size their
              // array from it and call again.
              if (!out) {
                  *count = static_cast<uint32_t>(modes.size());
                  return VK_SUCCESS;
              }
              *count = std::min<uint32_t>(*count, static_cast<uint32_t>(modes.size()));
              // The count was cut to the caller's capacity just above, so the copy cannot run past
              // the caller's array.
              std::copy_n(modes.begin(), *count, out);
              return VK_SUCCESS;
          }) {}

private:
    ScopedVkEntry<vkGetPhysicalDeviceSurfacePresentModesKHR> m_wrap;
};

// What vkCreateSwapchainKHR is asked for. The request then goes on with the image count and extent the surface
// really allows, so that a test can ask for what the driver would refuse.
class SwapchainCreateWatch {
public:
    // Both wrappers write to this object through `this`. The members they write to are declared
    // before them and so are destroyed after them.
    SwapchainCreateWatch()
        : m_wrap([this](VkDevice d, const VkSwapchainCreateInfoKHR* info, const VkAllocationCallbacks* a,
                        VkSwapchainKHR* out) {
              // Recorded before anything is changed, so the tests see the device's own numbers.
              // The copy is shallow: pointers in it belong to the caller and may be compared with
              // null later, but not followed.
              requests.push_back(*info);
              VkSwapchainCreateInfoKHR real = *info;
              VkSurfaceCapabilitiesKHR caps;
              // Reads the surface's real limits even while a test has its own wrapper on the
              // capabilities query; the invented limits would not be acceptable to the driver.
              vk_test::CallBeneath<vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(gpu, info->surface, &caps);
              // When a test limits the device to 2 images and the surface needs 3, the driver is
              // given 3 while the record keeps 2.
              real.minImageCount = std::max(real.minImageCount, caps.minImageCount);
              // The window keeps its real size when a test invents an extent, so the driver gets
              // the surface's current extent, not the 0x0 or 700x500 that was asked for.
              real.imageExtent = caps.currentExtent;
              return CallReal<vkCreateSwapchainKHR>(d, &real, a, out);
          }),
          m_support([this](VkPhysicalDevice g, uint32_t family, VkSurfaceKHR surface, VkBool32* out) {
              // Swap chain creation is passed only the logical device, but the capabilities query
              // needs the physical one. It is picked up here, so a support query has to come
              // before the first creation.
              gpu = g;
              return CallReal<vkGetPhysicalDeviceSurfaceSupportKHR>(g, family, surface, out);
          }) {}
    std::vector<VkSwapchainCreateInfoKHR> requests;

private:
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    ScopedVkEntry<vkCreateSwapchainKHR> m_wrap;
    ScopedVkEntry<vkGetPhysicalDeviceSurfaceSupportKHR> m_support;
};

// Fixture for the swap chain tests; the log, the window and the device come from the base class.
class VKSwapChainTest : public vk_test::VKTest {
protected:
    // Makes a device that starts in the given vsync mode, where the base class's CreateDevice
    // starts with 0. A test that calls it again shuts the previous device down first.
    bool CreateDeviceWithVsync(uint8_t vsync) {
        device = std::make_unique<GSDeviceVK>();
        return device->InitializeDevice(vsync, false);
    }
    // Usable only once a device has been created on an open window, as the pointer is followed
    // unchecked.
    VKSwapChain& swapChain() { return *device->GetSwapChain(); }
};

// Calls SelectPresentMode directly on one device's GPU and surface. The vsync mode goes in and
// comes back through the same variable, so a fallback has to change it along with the present
// mode.
TEST_F(VKSwapChainTest, PresentModesFollowTheVsyncModeAndFallBack) {
    OpenWindow();
    ASSERT_TRUE(CreateDevice()) << LinesText();
    struct Row {
        const char* why;
        uint8_t vsync;
        // Modes hidden from the selection for this row.
        std::vector<VkPresentModeKHR> removed;
        VkPresentModeKHR mode;
        // The vsync mode expected back: the one asked for, or the one that matches the fallback.
        uint8_t vsyncAfter;
        // Null means that no "not supported" line may appear at all.
        const char* warning;
    };
    // With vsync off the order is immediate, mailbox, FIFO; with mailbox it is mailbox, FIFO. Each
    // step down is expected to log its own warning.
    const Row rows[] = {
        {"off", VKSwapChain::kVsyncOff, {}, VK_PRESENT_MODE_IMMEDIATE_KHR, VKSwapChain::kVsyncOff, nullptr},
        {"off without immediate",
         VKSwapChain::kVsyncOff,
         {VK_PRESENT_MODE_IMMEDIATE_KHR},
         VK_PRESENT_MODE_MAILBOX_KHR,
         VKSwapChain::kVsyncMailbox,
         "Immediate not supported for vsync-disabled, using mailbox."},
        {"off without immediate and mailbox",
         VKSwapChain::kVsyncOff,
         {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR},
         VK_PRESENT_MODE_FIFO_KHR,
         VKSwapChain::kVsyncFifo,
         "Mailbox not supported for vsync-disabled, using FIFO."},
        {"fifo", VKSwapChain::kVsyncFifo, {}, VK_PRESENT_MODE_FIFO_KHR, VKSwapChain::kVsyncFifo, nullptr},
        {"mailbox", VKSwapChain::kVsyncMailbox, {}, VK_PRESENT_MODE_MAILBOX_KHR, VKSwapChain::kVsyncMailbox, nullptr},
        {"mailbox without mailbox",
         VKSwapChain::kVsyncMailbox,
         {VK_PRESENT_MODE_MAILBOX_KHR},
         VK_PRESENT_MODE_FIFO_KHR,
         VKSwapChain::kVsyncFifo,
         "Mailbox not supported for vsync-mailbox, using FIFO."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ClearLines();
        // Made anew inside the loop so that it is gone before the next row's filter. Two wrappers
        // on one entry at the same time are reported as a test failure.
        PresentModeFilter filter(row.removed);
        uint8_t vsync = row.vsync;
        // Starts from a value that is no real mode, so a selection that succeeds without writing
        // the mode is noticed.
        VkPresentModeKHR mode = VK_PRESENT_MODE_MAX_ENUM_KHR;
        ASSERT_TRUE(VKSwapChain::SelectPresentMode(device->GetPhysicalDevice(), device->GetSurface(), &vsync, &mode));
        EXPECT_EQ(mode, row.mode);
        EXPECT_EQ(vsync, row.vsyncAfter);
        // One check for both kinds of row: with a warning given, that text must be in the log;
        // with null, the words "not supported" must be absent.
        EXPECT_EQ(HasLine(row.warning ? row.warning : "not supported"), row.warning != nullptr) << LinesText();
    }

    // With these four modes gone there is nothing left to fall back to, and the selection has to
    // report failure instead of a mode.
    PresentModeFilter none({VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR,
                            VK_PRESENT_MODE_FIFO_RELAXED_KHR});
    uint8_t vsync = VKSwapChain::kVsyncFifo;
    VkPresentModeKHR mode = VK_PRESENT_MODE_MAX_ENUM_KHR;
    EXPECT_FALSE(VKSwapChain::SelectPresentMode(device->GetPhysicalDevice(), device->GetSurface(), &vsync, &mode));
    EXPECT_TRUE(HasLine("(SelectPresentMode) vkGetPhysicalDeviceSurfaceFormatsKHR failed: ")) << LinesText();
}

// Creates three devices in turn under one watch, so requests[0], [1] and [2] belong to the FIFO
// device, the mailbox device and the mailbox device with a limited surface.
TEST_F(VKSwapChainTest, ImageCountsFollowThePresentModeAndTheLimits) {
    OpenWindow();
    // Set up before the device, because the swap chain is created while the device initialises.
    SwapchainCreateWatch watch;
    ASSERT_TRUE(CreateDeviceWithVsync(VKSwapChain::kVsyncFifo)) << LinesText();
    // Lavapipe's X11 surface: at least 3 images, no maximum.
    ASSERT_EQ(watch.requests.size(), 1u);
    EXPECT_EQ(watch.requests[0].presentMode, VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(watch.requests[0].minImageCount, 3u);
    EXPECT_EQ(swapChain().GetImageCount(), 3u);
    ShutdownDevice();

    ASSERT_TRUE(CreateDeviceWithVsync(VKSwapChain::kVsyncMailbox)) << LinesText();
    ASSERT_EQ(watch.requests.size(), 2u);
    EXPECT_EQ(watch.requests[1].presentMode, VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_EQ(watch.requests[1].minImageCount, 3u);
    ShutdownDevice();

    // Stays in force to the end of the test. It changes only the image counts and leaves the rest
    // of the driver's answer as it is.
    ScopedVkEntry<vkGetPhysicalDeviceSurfaceCapabilitiesKHR> limits(
        [](VkPhysicalDevice gpu, VkSurfaceKHR surface, VkSurfaceCapabilitiesKHR* caps) {
            const VkResult result = CallReal<vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(gpu, surface, caps);
            caps->minImageCount = 1;
            caps->maxImageCount = 2;
            return result;
        });
    ASSERT_TRUE(CreateDeviceWithVsync(VKSwapChain::kVsyncMailbox)) << LinesText();
    ASSERT_EQ(watch.requests.size(), 3u);
    // Mailbox asked for 3 images above; the maximum of 2 now brings that down. The watch raises
    // the number again for the driver, which is why creation still succeeds.
    EXPECT_EQ(watch.requests[2].minImageCount, 2u);
}

// First checks the format chosen on the real surface, then puts single-format lists in front of
// SelectSurfaceFormat for cases the real surface does not show.
TEST_F(VKSwapChainTest, TheFirstSurfaceFormatGivesTheImagesTheirUnormFormat) {
    OpenWindow();
    ASSERT_TRUE(CreateDevice()) << LinesText();
    uint32_t count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(device->GetPhysicalDevice(), device->GetSurface(), &count, nullptr);
    std::vector<VkSurfaceFormatKHR> real(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(device->GetPhysicalDevice(), device->GetSurface(), &count, real.data());
    ASSERT_FALSE(real.empty());
    // The surface lists an sRGB format first, and the swap chain's textures must have the same
    // channel layout in UNORM.
    EXPECT_EQ(real[0].format, VK_FORMAT_B8G8R8A8_SRGB);
    EXPECT_EQ(swapChain().GetTextureFormat(), VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_FALSE(device->backBufferIsBgra);  // the present observer sees an RGBA8 copy

    struct Row {
        VkFormat first, chosen;
    };
    // An undefined format means no preference and gives RGBA8. The sRGB formats change to their
    // UNORM twins, and a format that is not sRGB passes through unchanged.
    const Row rows[] = {{VK_FORMAT_UNDEFINED, VK_FORMAT_R8G8B8A8_UNORM},
                        {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM},
                        {VK_FORMAT_B8G8R8_SRGB, VK_FORMAT_B8G8R8_UNORM},
                        {VK_FORMAT_R8_SRGB, VK_FORMAT_R8_UNORM},
                        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2B10G10R10_UNORM_PACK32}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.first);
        ScopedVkEntry<vkGetPhysicalDeviceSurfaceFormatsKHR> first(
            [&row](VkPhysicalDevice, VkSurfaceKHR, uint32_t* n, VkSurfaceFormatKHR* out) {
                // The count query comes with a null array, so the entry is written only on the
                // second call. The colour space has to come back untouched.
                if (out) out[0] = {row.first, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
                *n = 1;
                return VK_SUCCESS;
            });
        const std::optional<VkSurfaceFormatKHR> chosen =
            VKSwapChain::SelectSurfaceFormat(device->GetPhysicalDevice(), device->GetSurface());
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->format, row.chosen);
        EXPECT_EQ(chosen->colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    }
}

// Compares two sizes for each case: the extent asked of vkCreateSwapchainKHR and the one the
// device keeps for its window. They differ only for a zero extent.
TEST_F(VKSwapChainTest, TheExtentIsTheWindowsClampedAndNeverZero) {
    OpenWindow(640, 480);
    SwapchainCreateWatch watch;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    EXPECT_EQ(watch.requests.at(0).imageExtent.width, 640u);
    EXPECT_EQ(watch.requests.at(0).imageExtent.height, 480u);
    EXPECT_EQ(device->window.surfaceWidth, 640u);
    EXPECT_EQ(device->window.surfaceHeight, 480u);
    EXPECT_EQ(swapChain().GetCurrentTexture()->width, 640);

    struct Row {
        const char* why;
        VkExtent2D window, current, minimum, maximum;
        // `asked` is what reaches swap chain creation, `stored` is what the device's window
        // reports afterwards.
        VkExtent2D asked, stored;
    };
    // 0xFFFFFFFF in the current extent is Vulkan's sign that the swap chain decides the size. In
    // the second row 701 is cut to the maximum of 600 and 480 is raised to the minimum of 500. In
    // the third, 0x0 is asked for as it is but stored as 1x1. Each window size differs from the
    // size stored before it, so each row causes a rebuild.
    const Row rows[] = {
        {"undefined current extent: the window's", {700, 500}, {0xFFFFFFFF, 0xFFFFFFFF}, {1, 1}, {4096, 4096},
         {700, 500}, {700, 500}},
        {"undefined current extent, clamped", {701, 480}, {0xFFFFFFFF, 0xFFFFFFFF}, {1, 500}, {600, 4096},
         {600, 500}, {600, 500}},
        {"a zero extent", {702, 481}, {0, 0}, {0, 0}, {4096, 4096}, {0, 0}, {1, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Replaces the three extents only; the driver's counts, usage flags and transforms stay
        // real.
        ScopedVkEntry<vkGetPhysicalDeviceSurfaceCapabilitiesKHR> caps(
            [&](VkPhysicalDevice gpu, VkSurfaceKHR surface, VkSurfaceCapabilitiesKHR* out) {
                const VkResult result = CallReal<vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(gpu, surface, out);
                out->currentExtent = row.current;
                out->minImageExtent = row.minimum;
                out->maxImageExtent = row.maximum;
                return result;
            });
        // Asking for a size other than the current one rebuilds the swap chain.
        device->ResizeWindow(row.window.width, row.window.height, 1.0f);
        // The newest request is the one this row's resize caused; the watch keeps the earlier ones
        // too.
        EXPECT_EQ(watch.requests.back().imageExtent.width, row.asked.width);
        EXPECT_EQ(watch.requests.back().imageExtent.height, row.asked.height);
        EXPECT_EQ(device->window.surfaceWidth, row.stored.width);
        EXPECT_EQ(device->window.surfaceHeight, row.stored.height);
    }
    // Back at the window's own size, for the images to match what lavapipe made.
    device->ResizeWindow(640, 480, 1.0f);
}

// Counts the driver's acquisitions to show that a pending image is handed out again without a
// second acquisition, and that the semaphore pair moves on only with a real one.
TEST_F(VKSwapChainTest, AcquiringTwiceWithoutPresentingReturnsTheCachedImage) {
    OpenWindow();
    int acquisitions = 0;
    // In place before the device exists, so the acquisitions of its first frame are counted as
    // well.
    ScopedVkEntry<vkAcquireNextImageKHR> count(
        [&](VkDevice d, VkSwapchainKHR s, uint64_t timeout, VkSemaphore semaphore, VkFence fence, uint32_t* index) {
            ++acquisitions;
            return CallReal<vkAcquireNextImageKHR>(d, s, timeout, semaphore, fence, index);
        });
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The blank frame acquired one image and its present the next.
    EXPECT_EQ(acquisitions, 2);
    ASSERT_TRUE(swapChain().IsAcquisitionPending());
    const uint32_t image = swapChain().GetCurrentImageIndex();
    const uint32_t pair = swapChain().GetCurrentSemaphoreIndex();
    // Both calls must succeed while the count, the image index and the semaphore pair stay as they
    // were.
    EXPECT_EQ(swapChain().AcquireNextImage(), VK_SUCCESS);
    EXPECT_EQ(swapChain().AcquireNextImage(), VK_SUCCESS);
    EXPECT_EQ(acquisitions, 2);
    EXPECT_EQ(swapChain().GetCurrentImageIndex(), image);
    EXPECT_EQ(swapChain().GetCurrentSemaphoreIndex(), pair);

    // A frame uses the pending image and acquires the next with the next pair.
    ASSERT_EQ(device->BeginPresent(false), GSDevice::PresentResult::Ok);
    EXPECT_EQ(acquisitions, 2);
    // Presenting ends the use of the pending image and acquires its successor at once, which takes
    // the count from 2 to 3.
    device->FinishPresent();
    EXPECT_EQ(acquisitions, 3);
    // The pairs are used in a ring: after the last one the index returns to 0.
    EXPECT_EQ(swapChain().GetCurrentSemaphoreIndex(), (pair + 1) % VKSwapChain::kSemaphorePairCount);
}

// Without the extension there is no call to give an image back, so a release only clears the
// pending state and must not wait for the device.
TEST_F(VKSwapChainTest, WithoutSwapchainMaintenanceReleasingOnlyForgetsTheImage) {
    OpenWindow();
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_FALSE(device->GetOptionalExtensions().vk_swapchain_maintenance1);
    int idles = 0;
    // Counts the waits but still performs them, since the rebuild at the end of the test goes
    // through the same wrapper.
    ScopedVkEntry<vkDeviceWaitIdle> idle([&](VkDevice d) {
        ++idles;
        return CallReal<vkDeviceWaitIdle>(d);
    });
    ASSERT_TRUE(swapChain().IsAcquisitionPending());
    swapChain().ReleaseCurrentImage();
    EXPECT_FALSE(swapChain().IsAcquisitionPending());
    EXPECT_EQ(idles, 0);
    // The image stays acquired from the driver's side; the next frame rebuilds on the window's size.
    device->ResizeWindow(320, 240, 1.0f);
}

TEST_F(VKSwapChainTest, ImagesAreTransferSourcesAndTheExclusiveControlIsNotOffered) {
    OpenWindow();
    // Set between SetUp, which resets the options, and CreateDevice, which reads them.
    ActiveGSOptions.ExclusiveFullscreenControl = 1;
    SwapchainCreateWatch watch;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    VkSurfaceCapabilitiesKHR caps;
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device->GetPhysicalDevice(), device->GetSurface(), &caps);
    EXPECT_EQ(caps.supportedUsageFlags, 0x9Fu);
    ASSERT_EQ(watch.requests.size(), 1u);
    EXPECT_EQ(watch.requests[0].imageUsage, VkImageUsageFlags{VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                                              VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT});
    // A request for exclusive control would have to be chained here, so a null chain shows that
    // none was passed on.
    EXPECT_EQ(watch.requests[0].pNext, nullptr);
    // Exactly one line: the request is refused with a warning that is not repeated.
    EXPECT_EQ(CountLines("Exclusive fullscreen control requested, but VK_EXT_full_screen_exclusive is not supported."),
              1u)
        << LinesText();
    ShutdownDevice();

    // With -1 no preference is expressed, so the missing extension is not worth a line.
    ActiveGSOptions.ExclusiveFullscreenControl = -1;
    ClearLines();
    ASSERT_TRUE(CreateDevice()) << LinesText();
    EXPECT_FALSE(HasLine("Exclusive fullscreen")) << LinesText();
}

}  // namespace
