// Presentation on an X window of Xvfb, on lavapipe with the validation layer on. The screen oracle is the window's
// contents (XGetImage); the pixel oracle is the headless device, which draws the present copy and the UI overlay
// on the CPU (±1 for UNORM bytes). Results lavapipe does not give on its own (out of date, a lost surface, other
// failures) are put in front of the device at the entry table.

#include <gmock/gmock.h>
#include <imgui.h>

#include <cstring>
#include <random>

#include "ext/mqgs/CabinetSettings.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/ImGuiManager.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Common/GSBorderLayout.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "moltra/GS/Renderers/Headless/GSTextureHeadless.h"
#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"
#include "platform/imgui/ImGuiTextures.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using Result = GSDevice::PresentResult;
using vk_test::CallReal;
using vk_test::ScopedVkEntry;

// The size of the main test window and of the headless back buffer in headlessPresent; expected
// pictures are rows of 640 pixels.
constexpr uint32_t kWidth = 640, kHeight = 480;
constexpr unsigned long kWhite = 0xFFFFFF;

// Counts the window-resized calls the device makes to the UI layer.
class ResizeCounter final : public ImGuiOverlay {
public:
    // Installs itself as the UI layer for its lifetime. The destructor installs none instead of
    // the layer that was there before, so two counters must not overlap.
    ResizeCounter() { ImGuiManager::InstallOverlay(this); }
    ~ResizeCounter() override { ImGuiManager::InstallOverlay(nullptr); }
    bool Initialize() override { return true; }
    void Shutdown() override {}
    // The one callback with an effect; the rest are present because the interface demands them.
    void WindowResized() override { ++resized; }
    void NewFrame() override {}
    void DrawOverlays() override {}
    void DiscardFrame() override {}
    int resized = 0;
};

// The queue submissions the device makes.
class SubmitCounter {
public:
    SubmitCounter()
        : m_wrap([this](VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f) {
              // Counts and then forwards, so the work still reaches the queue. Counting starts
              // when the object is built, and tests create it after the set-up whose submissions
              // they do not want.
              ++count;
              return CallReal<vkQueueSubmit>(q, n, s, f);
          }) {}
    // Declared before the wrapper, so it is already 0 when the lambda can first run.
    int count = 0;

private:
    ScopedVkEntry<vkQueueSubmit> m_wrap;
};

// The swap chains the device makes.
class SwapchainCounter {
public:
    SwapchainCounter()
        : m_wrap([this](VkDevice d, const VkSwapchainCreateInfoKHR* info, const VkAllocationCallbacks* a,
                        VkSwapchainKHR* out) {
              // Raised before the real call, so it counts attempts, including one that fails.
              ++count;
              return CallReal<vkCreateSwapchainKHR>(d, info, a, out);
          }) {}
    int count = 0;

private:
    ScopedVkEntry<vkCreateSwapchainKHR> m_wrap;
};

// Pixels compared channel by channel (alpha left out: the window has none), within one; the first mismatch is
// reported with its place.
void expectSamePixels(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, uint32_t width,
                      const std::string& what) {
    // Fatal, as the loop indexes want by the size of got.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        // Bytes are widened to int, so the difference can be negative. Every fourth byte is alpha
        // and is skipped.
        if (i % 4 == 3 || std::abs(int{got[i]} - int{want[i]}) <= 1) continue;
        // Byte 2566 of an image 640 wide is pixel 641, so column 1 of row 1, channel 2. Reporting
        // stops at the first mismatch, since a picture off by one row would otherwise fail at
        // hundreds of thousands of bytes.
        const size_t pixel = i / 4;
        ADD_FAILURE() << what << ": pixel (" << pixel % width << ", " << pixel / width << ") channel " << i % 4
                      << " is " << int{got[i]} << ", expected " << int{want[i]};
        return;
    }
}

// Takes its argument by value, so the caller's pixels keep their own alpha.
std::vector<uint8_t> opaque(std::vector<uint8_t> rgba) {
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    return rgba;
}

// The headless device's present of RGBA texels (width x height) into `destination` of a kWidth x kHeight window:
// the window's pixels, rows top to bottom.
std::vector<uint8_t> headlessPresent(const std::vector<uint8_t>& texels, int32_t width, int32_t height,
                                     const GSRectF& destination) {
    GSDeviceHeadless headless;
    // The window description has to be set before BeginPresent, since it gives the size of the
    // back buffer.
    headless.window = {RenderWindowDesc::Native, nullptr, nullptr, kWidth, kHeight};
    std::unique_ptr<GSTexture> source(
        headless.AllocateTexture(gs_texture_usage::kSampled, width, height, 1, gs_texture_format::kColor));
    auto& cpu = static_cast<GSTextureHeadless&>(*source);
    // Row by row, because the texture's pitch may be larger than the picture's width.
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(cpu.LevelData(0) + size_t(y) * cpu.LevelPitch(0), &texels[size_t(y) * width * 4], width * 4);
    std::vector<uint8_t> shown;
    // The sink receives the finished frame; its rows are copied out without padding, because the
    // pixels belong to the device and the device ends with this function.
    headless.SetFrameSink([&](const GSHeadlessFrame& frame) {
        for (int32_t y = 0; y < frame.height; ++y)
            shown.insert(shown.end(), frame.pixels + size_t(y) * frame.pitch,
                         frame.pixels + size_t(y) * frame.pitch + size_t{4} * frame.width);
    });
    // An empty result stands for failure, and the callers assert the size before they compare.
    if (headless.BeginPresent(false) != GSDevice::PresentResult::Ok) return {};
    headless.PresentToBackbuffer(source.get(), {0, 0, 1, 1}, nullptr, destination, 0, 0.0f, false);
    headless.FinishPresent();
    return shown;
}

class VKPresentTest : public vk_test::VKTest {
protected:
    // The window is made first because CreateDevice builds the swap chain for the window it finds;
    // without one the device comes up with no swap chain. A failed ASSERT leaves this helper, not
    // the test.
    void OpenDevice(uint32_t width = kWidth, uint32_t height = kHeight, unsigned long background = 0) {
        window = std::make_unique<vk_test::X11Window>(width, height, background);
        ASSERT_TRUE(window->ready());
        ASSERT_TRUE(CreateDevice()) << LinesText();
        ASSERT_TRUE(device->HasSwapChain());
    }
    // Dereferences the device's pointer, so call it only while HasSwapChain() holds.
    VKSwapChain& swapChain() { return *device->GetSwapChain(); }
    // One frame with nothing drawn.
    void EmptyFrame() {
        ASSERT_EQ(device->BeginPresent(false), Result::Ok);
        // Finishing presents the frame and then acquires the image for the next one. Tests that
        // want to disturb an acquisition therefore arm it before this call.
        device->FinishPresent();
    }
};

TEST_F(VKPresentTest, TheWindowIsBlackRightAfterCreation) {
    // White on purpose: a black window would pass the check below even if the device cleared
    // nothing.
    window = std::make_unique<vk_test::X11Window>(64, 48, kWhite);
    const std::vector<uint8_t> before = window->ReadPixels();
    ASSERT_EQ(before.size(), 64u * 48 * 4);
    EXPECT_EQ(before[0], 255);  // the window's own background
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The clear runs on the GPU, so the window is read after the queue has drained.
    device->WaitForGPUIdle();
    const std::vector<uint8_t> shown = window->ReadPixels();
    for (size_t i = 0; i < shown.size(); i += 4)
        ASSERT_EQ(shown[i] | shown[i + 1] | shown[i + 2], 0) << "pixel " << i / 4;
}

TEST_F(VKPresentTest, FrameSkipSubmitsNothingAndNoSwapChainSubmitsAndSkips) {
    OpenDevice(64, 48);
    // Built after the device, so submissions made during creation are not counted.
    SubmitCounter submits;
    EXPECT_EQ(device->BeginPresent(true), Result::FrameSkipped);
    EXPECT_EQ(submits.count, 0);
    // The device goes before its window, because its surface still refers to that window.
    ShutdownDevice();
    window.reset();

    ASSERT_TRUE(CreateDevice()) << LinesText();
    EXPECT_FALSE(device->HasSwapChain());
    // Creating the second device may have submitted work of its own.
    submits.count = 0;
    EXPECT_EQ(device->BeginPresent(true), Result::FrameSkipped);
    EXPECT_EQ(submits.count, 0);
    // With no swap chain there is nothing to show, yet the recorded work must still reach the GPU:
    // one submission, while the result says the frame was skipped.
    EXPECT_EQ(device->BeginPresent(false), Result::FrameSkipped);
    EXPECT_EQ(submits.count, 1);
}

// 30 frames of a 640 x 448 picture into a 640 x 480 window: the window shows what the headless device draws
// into its back buffer, and the present observer sees what the window shows.
TEST_F(VKPresentTest, FramesShowTheHeadlessDevicesPictureAndTheObserverSeesTheWindow) {
    OpenDevice();
    constexpr int32_t kSourceWidth = 640, kSourceHeight = 448;
    std::mt19937 random(71);
    std::vector<uint8_t> texels(size_t{4} * kSourceWidth * kSourceHeight);
    for (uint8_t& b : texels) b = static_cast<uint8_t>(random());
    std::unique_ptr<GSTextureVK> source =
        GSTextureVK::Create(*device, gs_texture_usage::kSampled, gs_texture_format::kColor, kSourceWidth,
                            kSourceHeight, 1);
    ASSERT_TRUE(source->UploadRect({0, 0, kSourceWidth, kSourceHeight}, texels.data(), kSourceWidth * 4, 0));

    // The 448 rows land in rows 16 to 464, leaving 16 above and 16 below, so the picture is drawn
    // at its own size without scaling.
    const GSRectF destination{0, 16, kWidth, 16 + kSourceHeight};
    const std::vector<uint8_t> expected = headlessPresent(texels, kSourceWidth, kSourceHeight, destination);
    // Catches the empty vector that headlessPresent returns when its begin fails.
    ASSERT_EQ(expected.size(), size_t{4} * kWidth * kHeight);

    std::vector<uint8_t> observed;
    int observations = 0;
    device->SetPresentObserver([&](GSTexture& backBuffer) {
        ++observations;
        // Reads the back buffer while the frame is being finished. The vector is replaced each
        // time, so it ends up holding the last frame.
        observed = vk_test::ReadBack(*device, backBuffer, {0, 0, backBuffer.width, backBuffer.height});
    });
    // All frames draw the same picture, so whichever image of the swap chain is on the screen at
    // the end must show it.
    for (int frame = 0; frame < 30; ++frame) {
        ASSERT_EQ(device->BeginPresent(false), Result::Ok) << frame;
        device->PresentToBackbuffer(source.get(), {0, 0, 1, 1}, nullptr, destination, 0, 0.0f, false);
        device->FinishPresent();
    }
    device->WaitForGPUIdle();
    EXPECT_EQ(observations, 30);
    const std::vector<uint8_t> shown = window->ReadPixels();
    // Through opaque, because the headless picture carries its own alpha while the window has
    // none.
    expectSamePixels(shown, opaque(expected), kWidth, "window against the headless device");
    expectSamePixels(opaque(observed), shown, kWidth, "observer against the window");
}

TEST_F(VKPresentTest, WithoutTransferSourceImagesTheObserverIsNotCalled) {
    // Installed before OpenDevice, because the capabilities are read while the swap chain is made.
    // The real answer is kept apart from the one usage bit.
    ScopedVkEntry<vkGetPhysicalDeviceSurfaceCapabilitiesKHR> noSource(
        [](VkPhysicalDevice gpu, VkSurfaceKHR surface, VkSurfaceCapabilitiesKHR* caps) {
            const VkResult result = CallReal<vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(gpu, surface, caps);
            caps->supportedUsageFlags &= ~VkImageUsageFlags{VK_IMAGE_USAGE_TRANSFER_SRC_BIT};
            return result;
        });
    OpenDevice(64, 48);
    // The swap chain must go without the usage and still come up; reading its images back, which
    // the observer exists for, is then impossible.
    EXPECT_FALSE(swapChain().GetImageUsage() & VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    int observations = 0;
    device->SetPresentObserver([&](GSTexture&) { ++observations; });
    EmptyFrame();
    EXPECT_EQ(observations, 0);
}

TEST_F(VKPresentTest, AResizedWindowRebuildsTheSwapChainAtItsNewSize) {
    OpenDevice(320, 240);
    ResizeCounter ui;
    std::vector<VkResult> acquired;
    ScopedVkEntry<vkAcquireNextImageKHR> watch(
        [&](VkDevice d, VkSwapchainKHR s, uint64_t timeout, VkSemaphore semaphore, VkFence fence, uint32_t* index) {
            // Results are recorded as the real call returns them, so the suboptimal one expected
            // below is lavapipe's own answer to the resized window.
            acquired.push_back(CallReal<vkAcquireNextImageKHR>(d, s, timeout, semaphore, fence, index));
            return acquired.back();
        });
    EmptyFrame();
    // Changes the X window alone; the device is not told and has to learn it from the swap chain's
    // results.
    window->Resize(400, 300);
    // Two frames, because the image for the first was acquired before the resize. The change can
    // come to light in one frame and the rebuild be complete in the next.
    EmptyFrame();
    EmptyFrame();
    EXPECT_THAT(acquired, testing::Contains(VK_SUBOPTIMAL_KHR));
    EXPECT_EQ(swapChain().GetCurrentTexture()->width, 400);
    EXPECT_EQ(swapChain().GetCurrentTexture()->height, 300);
    EXPECT_EQ(device->window.surfaceWidth, 400u);
    EXPECT_EQ(device->window.surfaceHeight, 300u);
    // One rebuild, one notice to the UI: the suboptimal result must not cause a second resize at
    // the same size.
    EXPECT_EQ(ui.resized, 1);
}

TEST_F(VKPresentTest, AnOutOfDatePresentResizesAtTheNextBeginAndAcceptsSuboptimal) {
    OpenDevice(320, 240);
    ResizeCounter ui;
    bool outOfDate = true;
    // The real present still runs, so the semaphore is consumed and the image goes back. Only the
    // result is replaced, and exchange makes that happen once.
    ScopedVkEntry<vkQueuePresentKHR> present([&](VkQueue q, const VkPresentInfoKHR* info) {
        const VkResult result = CallReal<vkQueuePresentKHR>(q, info);
        return std::exchange(outOfDate, false) ? VK_ERROR_OUT_OF_DATE_KHR : result;
    });
    EmptyFrame();
    // The failed present leaves a request for the next begin and acquires no further image from
    // the outdated chain.
    EXPECT_TRUE(device->IsResizePending());
    EXPECT_FALSE(swapChain().IsAcquisitionPending());

    // Both counters start after that frame, so they see just the work of the next begin.
    SwapchainCounter creations;
    int acquisitions = 0;
    ScopedVkEntry<vkAcquireNextImageKHR> suboptimal(
        [&](VkDevice d, VkSwapchainKHR s, uint64_t timeout, VkSemaphore semaphore, VkFence fence, uint32_t* index) {
            const VkResult result = CallReal<vkAcquireNextImageKHR>(d, s, timeout, semaphore, fence, index);
            // The first acquisition from the rebuilt chain is reported as suboptimal. An image
            // does come with that result, so the device should use it and not rebuild again.
            return ++acquisitions == 1 && result == VK_SUCCESS ? VK_SUBOPTIMAL_KHR : result;
        });
    ASSERT_EQ(device->BeginPresent(false), Result::Ok);
    EXPECT_FALSE(device->IsResizePending());
    // These checks come before FinishPresent, which acquires once more and would raise the count.
    EXPECT_EQ(creations.count, 1);
    EXPECT_EQ(acquisitions, 1);
    EXPECT_EQ(ui.resized, 1);
    device->FinishPresent();
}

TEST_F(VKPresentTest, ALostSurfaceIsRecreatedAndTheFrameIsPresented) {
    OpenDevice(64, 48);
    bool lose = false;
    ScopedVkEntry<vkAcquireNextImageKHR> lost(
        [&](VkDevice d, VkSwapchainKHR s, uint64_t timeout, VkSemaphore semaphore, VkFence fence, uint32_t* index) {
            // Returns without the real call, so no image is taken and no semaphore is left to be
            // signalled. The flag drops back to false, which lets the retry through.
            if (std::exchange(lose, false)) return VK_ERROR_SURFACE_LOST_KHR;
            return CallReal<vkAcquireNextImageKHR>(d, s, timeout, semaphore, fence, index);
        });
    // The wrapper goes in after the device has its surface, so the count covers the replacement
    // alone.
    int surfaces = 0;
    ScopedVkEntry<vkCreateXlibSurfaceKHR> made(
        [&](VkInstance i, const VkXlibSurfaceCreateInfoKHR* info, const VkAllocationCallbacks* a, VkSurfaceKHR* out) {
            ++surfaces;
            return CallReal<vkCreateXlibSurfaceKHR>(i, info, a, out);
        });
    // The image acquired after this frame's present is the lost one.
    ASSERT_EQ(device->BeginPresent(false), Result::Ok);
    // Set between begin and finish: the begin of this frame has its image already, and the loss
    // meets the next begin.
    lose = true;
    device->FinishPresent();
    ASSERT_EQ(device->BeginPresent(false), Result::Ok);
    EXPECT_TRUE(HasLine("VK: Surface lost, attempting to recreate")) << LinesText();
    EXPECT_EQ(surfaces, 1);
    device->FinishPresent();
    // The recreated chain works on as before, with an image acquired ahead for the following
    // frame.
    EXPECT_TRUE(swapChain().IsAcquisitionPending());
}

TEST_F(VKPresentTest, AFailedAcquisitionSubmitsTheWorkAndSkipsTheFrame) {
    OpenDevice(64, 48);
    bool fail = false;
    ScopedVkEntry<vkAcquireNextImageKHR> failing(
        [&](VkDevice d, VkSwapchainKHR s, uint64_t timeout, VkSemaphore semaphore, VkFence fence, uint32_t* index) {
            if (std::exchange(fail, false)) return VK_ERROR_OUT_OF_HOST_MEMORY;
            return CallReal<vkAcquireNextImageKHR>(d, s, timeout, semaphore, fence, index);
        });
    ASSERT_EQ(device->BeginPresent(false), Result::Ok);
    fail = true;
    device->FinishPresent();
    // Counts from here on, past the submission of the frame just finished, so the single one
    // expected belongs to the skipped begin.
    SubmitCounter submits;
    EXPECT_EQ(device->BeginPresent(false), Result::FrameSkipped);
    EXPECT_TRUE(HasLine("(BeginPresent) vkAcquireNextImageKHR() failed:  (-1: VK_ERROR_OUT_OF_HOST_MEMORY)"))
        << LinesText();
    EXPECT_EQ(submits.count, 1);
    // The failure lasted for one call, and the device must present again without a rebuild by the
    // test.
    EmptyFrame();
}

TEST_F(VKPresentTest, AfterDeviceLossEveryBeginReportsIt) {
    OpenDevice(64, 48);
    {
        // The submission is swallowed and reported as a lost device. The block removes the wrapper
        // again, so the later results come from the device's memory of the loss.
        ScopedVkEntry<vkQueueSubmit> lost(
            [](VkQueue, uint32_t, const VkSubmitInfo*, VkFence) { return VK_ERROR_DEVICE_LOST; });
        ASSERT_EQ(device->BeginPresent(false), Result::Ok);
        device->FinishPresent();
    }
    EXPECT_TRUE(device->IsDeviceLost());
    EXPECT_EQ(device->BeginPresent(false), Result::DeviceLost);
    // The loss takes precedence over the request to skip the frame, which would otherwise give
    // FrameSkipped.
    EXPECT_EQ(device->BeginPresent(true), Result::DeviceLost);
    ForgetValidationErrors();  // the swallowed submission left its semaphores and image waiting
}

TEST_F(VKPresentTest, ResizingToTheSameSizeOnlyUpdatesTheScale) {
    OpenDevice(64, 48);
    SwapchainCounter creations;
    // The size is the one the swap chain has, so the image already acquired must stay valid and
    // pending.
    device->ResizeWindow(64, 48, 2.0f);
    EXPECT_EQ(creations.count, 0);
    EXPECT_EQ(device->window.surfaceScale, 2.0f);
    EXPECT_TRUE(swapChain().IsAcquisitionPending());
    // The X window changes first, so that the surface already has the new extent when the device
    // rebuilds for it.
    window->Resize(80, 60);
    device->ResizeWindow(80, 60, 1.0f);
    EXPECT_EQ(creations.count, 1);
    EXPECT_EQ(device->window.surfaceWidth, 80u);
    EmptyFrame();
}

TEST_F(VKPresentTest, VsyncChangesRebuildOnlyForAnotherPresentMode) {
    window = std::make_unique<vk_test::X11Window>(64, 48);
    // Initialised by hand and not through CreateDevice, so the test can choose the vsync mode it
    // starts from.
    device = std::make_unique<GSDeviceVK>();
    ASSERT_TRUE(device->InitializeDevice(VKSwapChain::kVsyncFifo, false)) << LinesText();
    ASSERT_EQ(swapChain().GetPresentMode(), VK_PRESENT_MODE_FIFO_KHR);

    device->SetVSyncMode(VKSwapChain::kVsyncMailbox, true);
    EXPECT_EQ(swapChain().GetPresentMode(), VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_TRUE(HasLine("Recreating swap chain to change present mode.")) << LinesText();
    EXPECT_TRUE(device->allowThrottle);
    // A frame after each change shows that the rebuilt chain can be used.
    EmptyFrame();
    device->SetVSyncMode(VKSwapChain::kVsyncFifo, false);
    EmptyFrame();

    ClearLines();
    ScopedVkEntry<vkGetPhysicalDeviceSurfacePresentModesKHR> noMailbox(
        [](VkPhysicalDevice, VkSurfaceKHR, uint32_t* count, VkPresentModeKHR* out) {
            // Vulkan lists are fetched in two calls, the first with a null array to learn the
            // count, so the write needs this test and the count is given both times.
            if (out) out[0] = VK_PRESENT_MODE_FIFO_KHR;
            *count = 1;
            return VK_SUCCESS;
        });
    SwapchainCounter creations;
    device->SetVSyncMode(VKSwapChain::kVsyncMailbox, false);
    EXPECT_EQ(swapChain().GetPresentMode(), VK_PRESENT_MODE_FIFO_KHR);
    // The stored mode is the one in effect, not the one asked for. Mailbox falls back to FIFO,
    // which is already running, so there is no reason to rebuild.
    EXPECT_EQ(device->vsyncMode, VKSwapChain::kVsyncFifo);
    EXPECT_EQ(creations.count, 0);
    EXPECT_FALSE(HasLine("Recreating swap chain")) << LinesText();
}

TEST_F(VKPresentTest, AFailedPresentModeRebuildEndsTheProgram) {
    // This style starts the test program anew for the child instead of just forking; a fork would
    // carry over none of the driver's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Window and device are made inside the statement, so they exist in the child alone. The
    // wrapper is installed after the first swap chain, so the change of mode is what fails. A
    // device that cannot start exits with 3 and without the message, which does not match and
    // fails the test.
    EXPECT_DEATH(
        {
            window = std::make_unique<vk_test::X11Window>(64, 48);
            device = std::make_unique<GSDeviceVK>();
            if (!device->InitializeDevice(VKSwapChain::kVsyncFifo, false)) std::exit(3);
            ScopedVkEntry<vkCreateSwapchainKHR> refuse(
                [](VkDevice, const VkSwapchainCreateInfoKHR*, const VkAllocationCallbacks*, VkSwapchainKHR*) {
                    return VK_ERROR_INITIALIZATION_FAILED;
                });
            device->SetVSyncMode(VKSwapChain::kVsyncMailbox, false);
        },
        "Failed to update swap chain present mode.");
}

TEST_F(VKPresentTest, ANewWindowGetsABlankFrameAndTheStateIsInvalidated) {
    OpenDevice(64, 48);
    EmptyFrame();
    // Another size than the first window, so the checks below cannot pass on values left from the
    // old one.
    window->OpenSecondWindow(96, 64);
    ASSERT_TRUE(device->RecreateSwapChainForWindow()) << LinesText();
    ASSERT_TRUE(device->HasSwapChain());
    EXPECT_EQ(device->window.surfaceWidth, 96u);
    // Everything a new command buffer needs set again must be marked, so that no draw relies on
    // state bound before the swap chain was replaced.
    EXPECT_EQ(device->GetDirtyFlags(), uint32_t{GSDeviceVK::kDirtyAfterCommandBufferChange});
    // Black must be there before any frame is presented to the new window.
    device->WaitForGPUIdle();
    const std::vector<uint8_t> shown = window->ReadPixels();
    ASSERT_EQ(shown.size(), 96u * 64 * 4);
    for (size_t i = 0; i < shown.size(); i += 4)
        ASSERT_EQ(shown[i] | shown[i + 1] | shown[i + 2], 0) << "pixel " << i / 4;
    EmptyFrame();

    {
        ScopedVkEntry<vkCreateXlibSurfaceKHR> refuse(
            [](VkInstance, const VkXlibSurfaceCreateInfoKHR*, const VkAllocationCallbacks*, VkSurfaceKHR*) {
                return VK_ERROR_OUT_OF_HOST_MEMORY;
            });
        // On failure the old swap chain is gone as well, and the device stays without one.
        EXPECT_FALSE(device->RecreateSwapChainForWindow());
        EXPECT_TRUE(HasLine("VK: Failed to create new surface for swap chain")) << LinesText();
        EXPECT_FALSE(device->HasSwapChain());
    }

    // No window at all is a valid request and not an error: the call succeeds, and begins are
    // skipped from then on.
    GsHost::SetRenderWindow(nullptr, nullptr);
    EXPECT_TRUE(device->RecreateSwapChainForWindow());
    EXPECT_FALSE(device->HasSwapChain());
    EXPECT_EQ(device->BeginPresent(false), Result::FrameSkipped);
}

// The UI overlay.

class VKOverlayTest : public VKPresentTest {
protected:
    void SetUp() override {
        VKPresentTest::SetUp();
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Keeps ImGui from reading or writing its settings file, which could carry state from one
        // run to another.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(kOverlayWidth, kOverlayHeight);
        // The list is built after the context, which it needs for the font atlas; the optional
        // makes that delay possible. The Vulkan device is not open yet, as each test calls
        // OpenDevice itself.
        textures.emplace();
        textures->AddFontAtlas();
    }
    void TearDown() override {
        // The device is missing if a test ended before opening it. Textures are released by both
        // devices first, then the list goes, then the context that owns the atlas.
        if (device) device->ReleaseImGuiTextures();
        headless.ReleaseImGuiTextures();
        textures.reset();
        ImGui::DestroyContext();
        VKPresentTest::TearDown();
    }
    // The UI frame the test draws: a red rectangle and the word "Paused".
    static void DrawPausedFrame() {
        // Begins the UI frame and leaves it open: FinishPresent closes and draws it, so this is
        // called between BeginPresent and FinishPresent.
        ImGui::NewFrame();
        // The foreground list draws without an ImGui window, so no frame, title or padding gets
        // into the picture.
        ImDrawList* list = ImGui::GetForegroundDrawList();
        list->AddRectFilled(ImVec2(20, 20), ImVec2(120, 70), IM_COL32(255, 0, 0, 255));
        list->AddText(ImGui::GetFont(), 26.0f, ImVec2(30, 90), IM_COL32(255, 255, 255, 255), "Paused");
    }

    static constexpr uint32_t kOverlayWidth = 200, kOverlayHeight = 150;
    std::optional<ImGuiTextureList> textures;
    GSDeviceHeadless headless;
};

TEST_F(VKOverlayTest, TheOverlayEqualsTheHeadlessDevicesInsideItsShapes) {
    OpenDevice(kOverlayWidth, kOverlayHeight);
    // Both devices need the same window size, or the pictures could not be compared byte by byte.
    headless.window = {RenderWindowDesc::Native, nullptr, nullptr, kOverlayWidth, kOverlayHeight};
    std::vector<uint8_t> expected;
    headless.SetFrameSink([&](const GSHeadlessFrame& frame) {
        for (int32_t y = 0; y < frame.height; ++y)
            expected.insert(expected.end(), frame.pixels + size_t(y) * frame.pitch,
                            frame.pixels + size_t(y) * frame.pitch + size_t{4} * frame.width);
    });
    // The first frame of each device makes the font texture, which the second frame's text samples.
    for (int frame = 0; frame < 2; ++frame) {
        // Drops the first frame, so the comparison uses the one whose text has its font texture.
        expected.clear();
        ASSERT_EQ(headless.BeginPresent(false), Result::Ok);
        DrawPausedFrame();
        headless.FinishPresent();
    }
    // The font atlas now belongs to the headless device; the Vulkan device makes its own.
    headless.ReleaseImGuiTextures();
    textures.reset();
    // Clears the id of the texture just released, so the atlas does not point at it while the
    // Vulkan device makes its own.
    ImGui::GetIO().Fonts->SetTexID(nullptr);
    textures.emplace();
    textures->AddFontAtlas();
    for (int frame = 0; frame < 2; ++frame) {
        ASSERT_EQ(device->BeginPresent(false), Result::Ok);
        DrawPausedFrame();
        device->FinishPresent();
    }
    device->WaitForGPUIdle();
    const std::vector<uint8_t> shown = window->ReadPixels();
    ASSERT_EQ(shown.size(), expected.size());

    // Interior pixels: the eight neighbours agree in the oracle, so edge coverage rules do not matter.
    size_t compared = 0, lit = 0;
    // The outermost rows and columns are left out, because the neighbour test reads one pixel in
    // each direction.
    for (uint32_t y = 1; y + 1 < kOverlayHeight; ++y)
        for (uint32_t x = 1; x + 1 < kOverlayWidth; ++x) {
            const size_t at = (size_t{y} * kOverlayWidth + x) * 4;
            bool interior = true;
            for (int dy = -1; dy <= 1 && interior; ++dy)
                for (int dx = -1; dx <= 1 && interior; ++dx) {
                    // The cast makes the offset signed and wide: for dy = dx = -1 it is (-200 - 1)
                    // * 4 = -804. In 32-bit unsigned arithmetic the product would wrap to a large
                    // positive number.
                    const size_t n = at + (static_cast<ptrdiff_t>(dy) * kOverlayWidth + dx) * 4;
                    interior = std::memcmp(&expected[n], &expected[at], 3) == 0;
                }
            if (!interior) continue;
            ++compared;
            // Counts pixels with some red, which the rectangle and the text have and the
            // background does not.
            lit += expected[at] != 0;
            for (int c = 0; c < 3; ++c)
                ASSERT_LE(std::abs(int{shown[at + c]} - int{expected[at + c]}), 1)
                    << "(" << x << ", " << y << ") channel " << c;
        }
    // The rectangle is 100 x 50, so more than 2500 lit pixels are required. Two black pictures
    // would agree everywhere and prove nothing.
    EXPECT_GT(lit, 100u * 50 / 2);  // the rectangle's inside at least
    // More than half of the 200 x 150 pixels must have been compared, so the filter above cannot
    // empty the test.
    EXPECT_GT(compared, size_t{kOverlayWidth} * kOverlayHeight / 2);
}

TEST_F(VKOverlayTest, ClipRectanglesBecomeScissorsAndEmptyOnesAreSkipped) {
    OpenDevice(kOverlayWidth, kOverlayHeight);
    std::vector<VkRect2D> scissors;
    int draws = 0;
    ScopedVkEntry<vkCmdSetScissor> scissor([&](VkCommandBuffer cb, uint32_t first, uint32_t n, const VkRect2D* r) {
        scissors.insert(scissors.end(), r, r + n);
        CallReal<vkCmdSetScissor>(cb, first, n, r);
    });
    ScopedVkEntry<vkCmdDrawIndexed> drawn(
        [&](VkCommandBuffer cb, uint32_t count, uint32_t instances, uint32_t firstIndex, int32_t offset, uint32_t f) {
            ++draws;
            CallReal<vkCmdDrawIndexed>(cb, count, instances, firstIndex, offset, f);
        });
    ASSERT_EQ(device->BeginPresent(false), Result::Ok);
    // Drops the scissors set while the pass was opened, so entry 0 is the overlay's first.
    scissors.clear();
    ImGui::NewFrame();
    ImDrawList* list = ImGui::GetForegroundDrawList();
    // Starts outside the window on purpose. A Vulkan scissor may not have a negative offset, so
    // the corner is cut to (0, 0) and the extent becomes 50 x 40, not 55 x 45.
    list->PushClipRect(ImVec2(-5, -5), ImVec2(50, 40));
    list->AddRectFilled(ImVec2(0, 0), ImVec2(30, 30), IM_COL32(0, 255, 0, 255));
    list->PopClipRect();
    // Left and right are both 60, so the rectangle has no width, while the shape added below would
    // be visible without it.
    list->PushClipRect(ImVec2(60, 60), ImVec2(60, 90));
    list->AddRectFilled(ImVec2(60, 60), ImVec2(90, 90), IM_COL32(0, 0, 255, 255));
    list->PopClipRect();
    // Taken just before the overlay is drawn, so the difference below covers its commands alone.
    const uint64_t drawCalls = GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls];
    device->FinishPresent();
    ASSERT_FALSE(scissors.empty());
    EXPECT_EQ(scissors[0].offset.x, 0);
    EXPECT_EQ(scissors[0].offset.y, 0);
    EXPECT_EQ(scissors[0].extent.width, 50u);
    EXPECT_EQ(scissors[0].extent.height, 40u);
    // The list's commands: the clipped one, the empty one, and the list's own.
    const ImDrawData* data = ImGui::GetDrawData();
    // The checks read the first list, and this makes sure it is the one the test filled.
    ASSERT_EQ(data->CmdListsCount, 1);
    const int commands = data->CmdLists[0]->CmdBuffer.Size;
    int empty = 0;
    for (const ImDrawCmd& cmd : data->CmdLists[0]->CmdBuffer)
        empty += cmd.ClipRect.z <= cmd.ClipRect.x || cmd.ClipRect.w <= cmd.ClipRect.y;
    EXPECT_EQ(empty, 1);
    // Empty commands must not reach the GPU, but the performance counter below goes up by the full
    // number of commands, skipped ones included.
    EXPECT_EQ(draws, commands - empty);
    EXPECT_EQ(GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls] - drawCalls, uint64_t(commands));
}

TEST_F(VKOverlayTest, AFullVertexRingDropsTheOverlay) {
    OpenDevice(kOverlayWidth, kOverlayHeight);
    ASSERT_EQ(device->BeginPresent(false), Result::Ok);
    // Everything but a few bytes of the ring is taken by this frame, which the GPU has not started.
    VKStreamBuffer& ring = device->GetVertexStreamBuffer();
    // Leaves 64 bytes. The rectangle alone needs four vertices, 80 bytes at ImGui's default 20
    // each, so the overlay cannot fit.
    const uint32_t room = ring.GetCurrentSize() - 64;
    // Reserving and committing is how a real draw claims ring space; without the commit the room
    // would still count as free.
    ASSERT_TRUE(ring.ReserveMemory(room, 1));
    ring.CommitMemory(room);
    DrawPausedFrame();
    device->FinishPresent();
    EXPECT_TRUE(HasLine("VK: Skipping ImGui draw because of no vertex buffer space")) << LinesText();
    // The next frame must go through, so dropping the overlay leaves the pass and the frame in
    // order.
    EmptyFrame();
}

// A texture upload that finds the ring full while the frame is presented executes the command buffer and opens
// the swap chain's pass again, keeping what was drawn into it.
TEST_F(VKPresentTest, AnUploadThatFillsTheRingWhilePresentingRestartsThePresentPass) {
    OpenDevice(64, 48);
    std::unique_ptr<GSTextureVK> small =
        GSTextureVK::Create(*device, gs_texture_usage::kSampled, gs_texture_format::kColor, 64, 48, 1);
    std::vector<uint8_t> red(64 * 48 * 4);
    for (size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
    ASSERT_TRUE(small->UploadRect({0, 0, 64, 48}, red.data(), 64 * 4, 0));
    // Submits the first upload and waits for it, so that its space in the ring is free again
    // before the test fills the ring.
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);

    ASSERT_EQ(device->BeginPresent(false), Result::Ok);
    // Drawn before the command buffer is changed; this is the content that has to survive the
    // restart.
    device->PresentToBackbuffer(small.get(), {0, 0, 1, 1}, nullptr, {0, 0, 64, 48}, 0, 0.0f, false);
    VKStreamBuffer& ring = device->GetTextureStreamBuffer();
    // Leaves 4096 bytes, while the upload below needs 64 * 48 * 4 = 12288.
    const uint32_t room = ring.GetCurrentSize() - 4096;
    ASSERT_TRUE(ring.ReserveMemory(room, 1));
    ring.CommitMemory(room);
    std::unique_ptr<GSTextureVK> other =
        GSTextureVK::Create(*device, gs_texture_usage::kSampled, gs_texture_format::kColor, 64, 48, 1);
    const uint64_t before = device->GetCurrentFenceCounter();
    ASSERT_TRUE(other->UploadRect({0, 0, 64, 48}, red.data(), 64 * 4, 0));
    // The counter moves on when a command buffer is executed, which shows that the upload really
    // took that path.
    EXPECT_GT(device->GetCurrentFenceCounter(), before);
    EXPECT_TRUE(HasLine("VK: Executing command buffer due to")) << LinesText();
    device->FinishPresent();
    device->WaitForGPUIdle();
    const std::vector<uint8_t> shown = window->ReadPixels();
    // Red is still there, so the reopened pass loaded the image and did not clear it.
    EXPECT_EQ(shown[0], 255);
    EXPECT_EQ(shown[1], 0);
}

}  // namespace

// The cabinet's look on the swap chain's image. The light-gun border: the picture goes where the border layout
// puts it (the headless device's present of the same source into that rectangle is the oracle, ±1) and the bars
// are white. The CRT preset: a CPU model of the arcade preset's shader at the centre of a uniform grey picture
// (glow adds a quarter of the halo, odd rows are dimmed to 70 %, the phosphor mask dims two channels of three to
// 80 %; the warp and the vignette are nil there, ±2), and the corners, which the warp bends out of the picture, black.
TEST_F(VKPresentTest, TheLightGunBorderFramesThePictureAndTheCrtPresetTakesThePlainPresentsPlace) {
    // Puts the global settings back when the test ends, also when a fatal assertion leaves it
    // early, so later tests present plainly.
    struct Cells {
        ~Cells() {
            sindenBorderValue().store(0);
            crtPresetIndex().store(0);
            SetBorderPictureWidthUnit(4);
        }
    } restore;
    OpenDevice();
    // The size of the picture the border leaves at 640 x 480, so that each pixel shows one texel.
    constexpr int32_t kSourceWidth = 576, kSourceHeight = 432;
    std::mt19937 random(5);
    std::vector<uint8_t> texels(size_t{4} * kSourceWidth * kSourceHeight);
    for (uint8_t& b : texels) b = static_cast<uint8_t>(random());
    std::unique_ptr<GSTextureVK> source = GSTextureVK::Create(*device, gs_texture_usage::kSampled,
                                                              gs_texture_format::kColor, kSourceWidth, kSourceHeight, 1);
    ASSERT_TRUE(source->UploadRect({0, 0, kSourceWidth, kSourceHeight}, texels.data(), kSourceWidth * 4, 0));
    const GSRectF whole{0, 0, kWidth, kHeight};
    const auto present = [&](GSTextureVK& texture) {
        for (int frame = 0; frame < 3; ++frame) {
            // Fatal inside a lambda: it ends this call alone, and the comparison after it then
            // shows the missing picture.
            ASSERT_EQ(device->BeginPresent(false), Result::Ok);
            // Asks for the whole window each time; with the border on, the device itself has to
            // move the picture into the smaller rectangle.
            device->PresentToBackbuffer(&texture, {0, 0, 1, 1}, nullptr, whole, 0, 0.0f, false);
            device->FinishPresent();
        }
        device->WaitForGPUIdle();
    };

    sindenBorderValue().store(100);
    SetBorderPictureWidthUnit(4);
    const GSBorderLayout layout = GSFitPictureInBorder(kWidth, kHeight, 100, 4);
    // Without a border the bars would be missing and the comparison would check an ordinary
    // present.
    ASSERT_TRUE(layout.bordered);
    const GSRect& p = layout.picture;
    std::vector<uint8_t> expected = headlessPresent(
        texels, kSourceWidth, kSourceHeight, {float(p.left), float(p.top), float(p.right), float(p.bottom)});
    ASSERT_EQ(expected.size(), size_t{4} * kWidth * kHeight);
    // The oracle knows nothing of borders, so the bars are painted white over its picture before
    // comparing.
    for (const GSRect& bar : layout.bars)
        for (int32_t y = bar.top; y < bar.bottom; ++y)
            for (int32_t x = bar.left; x < bar.right; ++x) std::memset(&expected[(size_t(y) * kWidth + x) * 4], 255, 4);
    present(*source);
    expectSamePixels(window->ReadPixels(), opaque(expected), kWidth, "bordered window against the layout");

    // The border goes off before the preset comes on, so the grey picture fills the window and its
    // centre is the window's centre.
    sindenBorderValue().store(0);
    crtPresetIndex().store(1);
    std::vector<uint8_t> grey(size_t{4} * kSourceWidth * kSourceHeight, 128);
    ASSERT_TRUE(source->UploadRect({0, 0, kSourceWidth, kSourceHeight}, grey.data(), kSourceWidth * 4, 0));
    present(*source);
    const std::vector<uint8_t> shown = window->ReadPixels();
    const auto at = [&](uint32_t x, uint32_t y, int c) { return int{shown[(size_t(y) * kWidth + x) * 4 + c]}; };
    const double base = 128 / 255.0 * 1.25;  // the grey with its halo
    // Rows 240 and 241 give one even and one odd line. Columns 319 to 321 have remainders 1, 2 and
    // 0 by three, so each channel is seen once at full strength.
    for (const uint32_t y : {kHeight / 2, kHeight / 2 + 1})
        for (uint32_t x = kWidth / 2 - 1; x <= kWidth / 2 + 1; ++x)
            for (int c = 0; c < 3; ++c) {
                const double rows = (y & 1) ? 0.7 : 1.0;
                const double mask = static_cast<int>(x % 3) == c ? 1.0 : 0.8;
                // The base is about 0.627, or 160 of 255. In row 241 at column 320, channel 2
                // gives 160 * 0.7 = 112 and the other two 112 * 0.8, about 90; min caps the value
                // at white.
                EXPECT_NEAR(at(x, y, c), std::min(base * rows * mask, 1.0) * 255, 2)
                    << "pixel " << x << ", " << y << " channel " << c;
            }
    // Exact, unlike the centre: a corner outside the warped picture is plain black with no
    // arithmetic to round.
    for (const auto& [x, y] : {std::pair{0u, 0u}, {kWidth - 1, 0u}, {0u, kHeight - 1}, {kWidth - 1, kHeight - 1}})
        for (int c = 0; c < 3; ++c) EXPECT_EQ(at(x, y, c), 0) << "corner " << x << ", " << y;
}
