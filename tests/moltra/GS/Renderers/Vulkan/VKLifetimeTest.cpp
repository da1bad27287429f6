// The device as a whole: its shutdown order, failed set-ups, repeated and concurrent lifetimes, samplers, the
// driver text, the result names, its identity through the device factory, and its build, which links no Vulkan
// library. The oracles: the destroy calls recorded at the table, vulkaninfo's report and readelf.

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "moltra/GS/GS.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"
#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"
#include "tests/support/RunProcess.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

class VKLifetimeTest : public vk_test::VKTest {};

// Compares the complete list of destroy calls, in order, with one built here. A resource added to
// the device, or released at another point, has to be added or moved here as well.
TEST_F(VKLifetimeTest, ShutdownDestroysInDependencyOrder) {
    // Comes before the device is created, so that the device has a swap chain and a surface to
    // take down.
    OpenWindow();
    vk_test::DestroyLog destroyed;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // Two samplers beyond the standing ones, which have the keys 0 and 4. Together they are the
    // four expected below.
    ASSERT_NE(device->GetSampler({0x2C}), VK_NULL_HANDLE);
    ASSERT_NE(device->GetSampler({0x54}), VK_NULL_HANDLE);
    // Set-up destroyed nothing, so whatever the log holds later comes from the shutdown.
    ASSERT_TRUE(destroyed.calls().empty());
    // Both counts are read while the device still holds its objects; after the shutdown there is
    // nothing left to count.
    const size_t renderPasses = device->GetRenderPassCache().size();
    const uint32_t images = device->GetSwapChain()->GetImageCount();
    ShutdownDevice();
    // The swap chain's image views and its surface; the spin slots, set, buffer and layouts; the persistent set,
    // four samplers (the two standing ones and the test's), the six rings and the expansion index buffer, the
    // layouts, the empty framebuffer, the null texture, then the frame slots (one still holding the expansion
    // buffer's staging copy), the pools and the render passes.
    std::vector<std::string> expected(images, "vkDestroyImageView");
    expected.push_back("vkDestroySurfaceKHR");
    // A slot's command buffers are freed before their pool, since destroying the pool would free
    // them as well and leave the handles dangling.
    for (uint32_t slot = 0; slot < GSDeviceVK::kSpinSlotCount; ++slot)
        expected.insert(expected.end(), {"vkDestroyFence", "vkFreeCommandBuffers", "vkDestroyCommandPool"});
    expected.insert(expected.end(), {"vkFreeDescriptorSets", "vkDestroyBuffer", "vkFreeMemory",
                                     "vkDestroyPipelineLayout", "vkDestroyDescriptorSetLayout"});
    expected.push_back("vkFreeDescriptorSets");
    expected.insert(expected.end(), 4, "vkDestroySampler");
    for (int buffer = 0; buffer < 7; ++buffer) expected.insert(expected.end(), {"vkDestroyBuffer", "vkFreeMemory"});
    expected.insert(expected.end(), 2, "vkDestroyPipelineLayout");
    expected.insert(expected.end(), 3, "vkDestroyDescriptorSetLayout");
    expected.insert(expected.end(), {"vkDestroyFramebuffer", "vkDestroyImageView", "vkDestroyImage", "vkFreeMemory"});
    for (uint32_t slot = 0; slot < GSDeviceVK::kFrameSlotCount; ++slot) {
        // The blank frame was slot 0's work, so the staging copy went to slot 1.
        if (slot == 1) expected.insert(expected.end(), {"vkDestroyBuffer", "vkFreeMemory"});
        expected.insert(expected.end(), {"vkDestroyFence", "vkFreeCommandBuffers", "vkDestroyCommandPool"});
    }
    expected.insert(expected.end(), {"vkDestroyQueryPool", "vkDestroyQueryPool", "vkDestroyDescriptorPool"});
    expected.insert(expected.end(), renderPasses, "vkDestroyRenderPass");
    // Vulkan wants children gone before their parent: the device goes before the instance, and so
    // does the messenger, which also belongs to the instance.
    expected.insert(expected.end(), {"vkDestroyDevice", "vkDestroyDebugUtilsMessengerEXT", "vkDestroyInstance"});
    EXPECT_THAT(destroyed.calls(), ElementsAreArray(expected));
    EXPECT_FALSE(Vulkan::IsVulkanLibraryLoaded());
}

// The handles are forgotten with their objects, so a second shutdown finds nothing to destroy.
TEST_F(VKLifetimeTest, SecondShutdownDestroysNothing) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // This first shutdown runs before the log exists, so the log sees the second one alone.
    device->ShutdownDevice();
    vk_test::DestroyLog destroyed;
    ShutdownDevice();
    EXPECT_TRUE(destroyed.calls().empty());
}

TEST_F(VKLifetimeTest, NoGpuFailsAndShutdownDestroysOnlyTheInstance) {
    // Reports success with a count of 0, so it is the empty list that has to stop the set-up, not
    // an error code.
    vk_test::ScopedVkEntry<vkEnumeratePhysicalDevices> none([](VkInstance, uint32_t* count, VkPhysicalDevice*) {
        *count = 0;
        return VK_SUCCESS;
    });
    vk_test::DestroyLog destroyed;
    EXPECT_FALSE(CreateDevice());
    EXPECT_TRUE(HasLine("Error: No physical devices found. Does your GPU and/or driver support Vulkan?"))
        << LinesText();
    ShutdownDevice();
    // The list is exact: no messenger and no device are destroyed, because the set-up stopped
    // before either was made.
    EXPECT_THAT(destroyed.calls(), ElementsAre("vkDestroyInstance"));
    EXPECT_FALSE(Vulkan::IsVulkanLibraryLoaded());
}

TEST_F(VKLifetimeTest, MissingTfxSourceFailsTheDevice) {
    // Removes the file from the temporary resources, not from the source tree, and does so before
    // set-up looks for it.
    std::filesystem::remove(temp / "resources/shaders/vulkan/tfx.glsl");
    EXPECT_FALSE(CreateDevice());
    EXPECT_TRUE(HasLine("GS: Failed to read shaders/vulkan/tfx.glsl.")) << LinesText();
}

// Loading and unloading have to balance in each round, or the state left behind would show in the
// checks of that round or break the next set-up.
TEST_F(VKLifetimeTest, ThreeLifetimesInOneProcess) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(CreateDevice()) << LinesText();
        EXPECT_TRUE(Vulkan::IsVulkanLibraryLoaded());
        ShutdownDevice();
        EXPECT_FALSE(Vulkan::IsVulkanLibraryLoaded());
    }
}

// Set-up and shutdown share one mutex: without it the second set-up would load the library while the first
// device still holds it, which is a fatal assertion.
TEST_F(VKLifetimeTest, ShutdownOnOneThreadAndSetUpOnAnotherDoNotOverlap) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // These are shared by the shutdown thread and the thread running the test, hence atomic.
    std::atomic<bool> shuttingDown = false, instanceDestroyed = false, setUpSawShutdownDone = false;
    std::atomic<int> setUpCalls = 0;
    vk_test::ScopedVkEntry<vkDestroyFence> slow([&](VkDevice d, VkFence fence, const VkAllocationCallbacks* a) {
        // Holds the shutdown for 100 ms at its first fence, which leaves the other thread time to
        // start its set-up in the middle. The exchange makes the later fences pass without a
        // delay.
        if (!shuttingDown.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        vk_test::CallReal<vkDestroyFence>(d, fence, a);
    });
    vk_test::ScopedVkEntry<vkDestroyInstance> last([&](VkInstance i, const VkAllocationCallbacks* a) {
        vk_test::CallReal<vkDestroyInstance>(i, a);
        // Set after the real call has returned, so true means that the old instance is really
        // gone.
        instanceDestroyed = true;
    });
    vk_test::ScopedVkEntry<vkEnumerateInstanceExtensionProperties> first(
        [&](const char* layer, uint32_t* count, VkExtensionProperties* out) {
            // The wrapper is installed after the first device is up, so call 0 is the beginning of
            // the second set-up. What matters is whether the old instance was gone at that moment,
            // so later calls leave the answer alone.
            if (setUpCalls++ == 0) setUpSawShutdownDone = instanceDestroyed.load();
            return vk_test::CallReal<vkEnumerateInstanceExtensionProperties>(layer, count, out);
        });

    // CreateDevice fills the fixture's own device, so the old one is moved out to live beside it
    // until the thread is done with it.
    std::unique_ptr<GSDeviceVK> first_device = std::move(device);
    // The loop after this line waits for the first fence to be reached, so the shutdown is certain
    // to be under way before the set-up begins.
    std::thread shutdown([&] { first_device->ShutdownDevice(); });
    while (!shuttingDown) std::this_thread::yield();
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The old device must not be freed while the thread is still inside its shutdown, so the join
    // comes before the reset.
    shutdown.join();
    first_device.reset();
    EXPECT_TRUE(setUpSawShutdownDone);
}

TEST_F(VKLifetimeTest, SamplersFollowTheirKeyAndAreMadeOnce) {
    struct Case {
        // Bits 0 and 1 are tau and tav, bit 2 is biln, bits 3 to 5 are triln and bit 6 is
        // lodclamp. So 0x54 is 0x40 + 0x10 + 0x04: lodclamp, triln 2 and biln.
        uint8_t key;
        VkFilter mag, min;
        VkSamplerMipmapMode mip;
        VkSamplerAddressMode u, v;
        // With nearest mipmapping, 0.25 keeps sampling on level 0, as it rounds down to 0, yet
        // still lets the level of detail rise above 0, where the minification filter takes over.
        // 1000 is Vulkan's value for no clamp.
        float maxLod;
    };
    constexpr VkSamplerAddressMode kClamp = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    constexpr VkSamplerAddressMode kRepeat = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    constexpr Case kCases[] = {
        // biln, triln 2, lodclamp
        {0x54, VK_FILTER_LINEAR, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, kClamp, kClamp, 0.25f},
        // biln, triln 5
        {0x2C, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, kClamp, kClamp, 1000.0f},
        // tau, tav
        {0x03, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, kRepeat, kRepeat, 0.25f},
        // triln 3: nearest levels blended; bit 7 is not part of the key
        {0x98, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR, kClamp, kClamp, 1000.0f},
    };
    ASSERT_TRUE(CreateDevice()) << LinesText();
    std::vector<VkSamplerCreateInfo> created;
    // Installed after the set-up, so the device's own standing samplers are not recorded.
    vk_test::ScopedVkEntry<vkCreateSampler> watch(
        [&](VkDevice d, const VkSamplerCreateInfo* info, const VkAllocationCallbacks* a, VkSampler* sampler) {
            created.push_back(*info);
            return vk_test::CallReal<vkCreateSampler>(d, info, a, sampler);
        });
    for (const Case& c : kCases) {
        SCOPED_TRACE(fmt::format("key {:#x}", c.key));
        created.clear();
        const VkSampler sampler = device->GetSampler({c.key});
        ASSERT_NE(sampler, VK_NULL_HANDLE);
        ASSERT_EQ(created.size(), 1u);
        const VkSamplerCreateInfo& info = created[0];
        EXPECT_EQ(info.magFilter, c.mag);
        EXPECT_EQ(info.minFilter, c.min);
        EXPECT_EQ(info.mipmapMode, c.mip);
        EXPECT_EQ(info.addressModeU, c.u);
        EXPECT_EQ(info.addressModeV, c.v);
        // The key has no bit for the W direction, so it is expected to clamp whatever U and V do.
        EXPECT_EQ(info.addressModeW, kClamp);
        EXPECT_EQ(info.maxLod, c.maxLod);
        EXPECT_EQ(info.minLod, 0.0f);
        EXPECT_EQ(info.anisotropyEnable, VK_FALSE);
        EXPECT_EQ(info.compareOp, VK_COMPARE_OP_ALWAYS);
        EXPECT_EQ(info.borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
        // A second request has to give the same handle, and the count below shows that no new
        // sampler was made for it.
        EXPECT_EQ(device->GetSampler({c.key}), sampler);
        EXPECT_EQ(created.size(), 1u);
    }
}

TEST_F(VKLifetimeTest, FailedSamplerIsReportedAndKeptAsNone) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    int calls = 0;
    vk_test::ScopedVkEntry<vkCreateSampler> refuse(
        [&](VkDevice, const VkSamplerCreateInfo*, const VkAllocationCallbacks*, VkSampler*) {
            ++calls;
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        });
    // The set-up did not make this key, so the request reaches the failing call. The null result
    // is remembered: the second request returns it again without another call, and so without a
    // line in the log for each draw.
    EXPECT_EQ(device->GetSampler({0x10}), VK_NULL_HANDLE);
    EXPECT_TRUE(HasLine("(GetSampler) vkCreateSampler() failed:  (-1: VK_ERROR_OUT_OF_HOST_MEMORY)")) << LinesText();
    EXPECT_EQ(device->GetSampler({0x10}), VK_NULL_HANDLE);
    EXPECT_EQ(calls, 1);
}

TEST_F(VKLifetimeTest, ResetSamplerCacheRebuildsThePointAndLinearSamplers) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // One sampler beyond the standing pair, to show that the reset clears the whole cache and not
    // just the two it rebuilds.
    const VkSampler old = device->GetSampler({0x2C});
    const VkSampler point = device->GetPointSampler(), linear = device->GetLinearSampler();
    // Installed last before the reset, so the log holds one submission and the wait for it, and
    // nothing from the set-up.
    vk_test::CallLog<vkQueueSubmit, vkWaitForFences> execution;
    std::vector<VkSampler> destroyedSamplers;
    vk_test::ScopedVkEntry<vkDestroySampler> destroy(
        [&](VkDevice d, VkSampler sampler, const VkAllocationCallbacks* a) {
            destroyedSamplers.push_back(sampler);
            vk_test::CallReal<vkDestroySampler>(d, sampler, a);
        });
    std::vector<VkFilter> magnification;
    vk_test::ScopedVkEntry<vkCreateSampler> create(
        [&](VkDevice d, const VkSamplerCreateInfo* info, const VkAllocationCallbacks* a, VkSampler* sampler) {
            magnification.push_back(info->magFilter);
            return vk_test::CallReal<vkCreateSampler>(d, info, a, sampler);
        });
    device->ResetSamplerCache();
    // Nothing in flight may still use a sampler when they go.
    EXPECT_THAT(execution.calls(), ElementsAre("vkQueueSubmit", "vkWaitForFences"));
    // The order of destruction is left open, but there may be no sampler missing, extra or
    // destroyed twice.
    EXPECT_THAT(destroyedSamplers, testing::UnorderedElementsAre(old, point, linear));
    EXPECT_THAT(magnification, ElementsAre(VK_FILTER_NEAREST, VK_FILTER_LINEAR));  // keys 0 and 4
    // The new handles are checked against the cache and not against the old ones, because a driver
    // may give a new object the value of a destroyed one.
    EXPECT_EQ(device->GetPointSampler(), device->GetSampler({0}));
    EXPECT_EQ(device->GetLinearSampler(), device->GetSampler({4}));
    // Still 2 after the lookups above, so they found the rebuilt samplers and made none. Key 0x2C
    // was not rebuilt and would be made again on request.
    EXPECT_EQ(magnification.size(), 2u);
}

TEST_F(VKLifetimeTest, DriverTextIsWhatVulkaninfoReports) {
    // Keeps what stands before the first space, so "0.0.1 (1)" becomes "0.0.1". A field without a
    // space is kept whole, since find then returns npos.
    const auto version = [](std::string field) { return field.substr(0, field.find(' ')); };
    const std::string deviceName = vk_test::VulkanInfoField("deviceName", true);
    const std::string driver = version(vk_test::VulkanInfoField("driverVersion", true));
    const std::string api = version(vk_test::VulkanInfoField("apiVersion", true));
    ASSERT_TRUE(CreateDevice()) << LinesText();
    EXPECT_EQ(device->DescribeDriver(), fmt::format("Driver {}\nVulkan {}\nConformance Version {}\n{}\n{}\n{}", driver,
                                                    api, vk_test::VulkanInfoField("conformanceVersion", true),
                                                    vk_test::VulkanInfoField("driverInfo", true),
                                                    vk_test::VulkanInfoField("driverName", true), deviceName));
    ShutdownDevice();

    // Without the extension the conformance version, driver info and driver name cannot be
    // queried, and their three lines have to drop out instead of staying empty. The device must
    // still come up.
    vk_test::DeviceExtensionEdit withhold(
        [](VkPhysicalDevice, auto& list) { vk_test::Withhold(list, "VK_KHR_driver_properties"); });
    ASSERT_TRUE(CreateDevice()) << LinesText();
    EXPECT_EQ(device->DescribeDriver(), fmt::format("Driver {}\nVulkan {}\n{}", driver, api, deviceName));
}

TEST_F(VKLifetimeTest, ResultsAreNamed) {
    struct Named {
        int32_t value;
        const char* name;
    };
    constexpr Named kNames[] = {{0, "VK_SUCCESS"},
                                {1, "VK_NOT_READY"},
                                {2, "VK_TIMEOUT"},
                                {3, "VK_EVENT_SET"},
                                {4, "VK_EVENT_RESET"},
                                {5, "VK_INCOMPLETE"},
                                {-1, "VK_ERROR_OUT_OF_HOST_MEMORY"},
                                {-2, "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
                                {-3, "VK_ERROR_INITIALIZATION_FAILED"},
                                {-4, "VK_ERROR_DEVICE_LOST"},
                                {-5, "VK_ERROR_MEMORY_MAP_FAILED"},
                                {-6, "VK_ERROR_LAYER_NOT_PRESENT"},
                                {-7, "VK_ERROR_EXTENSION_NOT_PRESENT"},
                                {-8, "VK_ERROR_FEATURE_NOT_PRESENT"},
                                {-9, "VK_ERROR_INCOMPATIBLE_DRIVER"},
                                {-10, "VK_ERROR_TOO_MANY_OBJECTS"},
                                {-11, "VK_ERROR_FORMAT_NOT_SUPPORTED"},
                                {-1000000000, "VK_ERROR_SURFACE_LOST_KHR"},
                                {-1000000001, "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR"},
                                {1000001003, "VK_SUBOPTIMAL_KHR"},
                                {-1000001004, "VK_ERROR_OUT_OF_DATE_KHR"},
                                {-1000003001, "VK_ERROR_INCOMPATIBLE_DISPLAY_KHR"},
                                {-1000011001, "VK_ERROR_VALIDATION_FAILED_EXT"},
                                {-1000012000, "VK_ERROR_INVALID_SHADER_NV"},
                                {7, "UNKNOWN_VK_RESULT"},
                                {-12, "UNKNOWN_VK_RESULT"}};
    // Compares the text, not the pointers. The last two rows have no name in the function and show
    // its fallback: a fixed string, not a null pointer.
    for (const Named& n : kNames) EXPECT_STREQ(VkResultToString(static_cast<VkResult>(n.value)), n.name) << n.value;
}

TEST_F(VKLifetimeTest, FactoryRowMakesTheVulkanDeviceAndLogsItsDriver) {
    // Fills the row for Vulkan in the device factory, without which GSCreateDevice would have
    // nothing to make this device with.
    RegisterVulkanDeviceFactory();
    ActiveGSOptions.GpuTiming = 1;
    ASSERT_TRUE(GSCreateDevice(gs_renderer_kind::kVulkan, 0, false)) << LinesText();
    GSDevice& made = *ActiveGSDevice;
    // The cast gives null for any other device class, so this proves the type behind the common
    // interface.
    EXPECT_NE(dynamic_cast<GSDeviceVK*>(&made), nullptr);
    EXPECT_EQ(made.RenderApiKind(), gs_render_api::kVulkan);
    EXPECT_FALSE(made.CanUseExclusiveFullscreen());
    EXPECT_EQ(ActiveGSOptions.GpuTiming, 1);  // lavapipe has timestamps: the device times the GPU
    const std::vector<vk_test::LogLine> lines = Lines();
    // Other lines may come before the driver text, so it is found by its heading.
    const auto heading = std::find_if(
        lines.begin(), lines.end(), [](const vk_test::LogLine& l) { return l.text == "Vulkan Graphics Driver Info:"; });
    ASSERT_NE(heading, lines.end()) << LinesText();
    const std::string driver = made.DescribeDriver();
    std::string logged;
    // The text has several lines and the log keeps each as its own entry. They are joined again
    // with line breaks until the length of the text is reached; a missing or different line then
    // shows in the comparison.
    for (auto line = heading + 1; line != lines.end() && logged.size() < driver.size(); ++line)
        logged += (logged.empty() ? "" : "\n") + line->text;
    EXPECT_EQ(logged, driver);
    EXPECT_THAT(driver, testing::StartsWith("Driver 0.0.1\nVulkan "));

    // The debug group and marker slots do nothing.
    ClearLines();
    made.BeginDebugGroup("group %d", 1);
    made.DebugMarkerMessage(0, "marker %s", "text");
    made.EndDebugGroup();
    EXPECT_TRUE(Lines().empty());

    // This device is in the global and not in the fixture, so the test has to shut it down and
    // release it itself. The empty factory clears the row again, so later tests in the same
    // process do not find it.
    made.ShutdownDevice();
    ActiveGSDevice.reset();
    GSSetDeviceFactory(gs_render_api::kVulkan, {});
}

TEST_F(VKLifetimeTest, NeitherTheProgramNorTheTestsLinkAVulkanLibrary) {
    // The link has to be resolved here: passed on as it is, /proc/self/exe would mean readelf
    // itself once readelf opened it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const std::string& file : {std::string(CORVANE_PROGRAM), self}) {
        SCOPED_TRACE(file);
        const testing_support::ProcessResult r = testing_support::runProcess({READELF, "-d", file});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Guards the check below: an empty or unexpected listing would not contain "libvulkan"
        // either and would pass for the wrong reason.
        EXPECT_THAT(r.out, testing::HasSubstr("(NEEDED)"));
        EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("libvulkan")));
    }
}

}  // namespace
