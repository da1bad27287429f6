// The instance the device asks for, the GPUs that qualify and the choice among them. The oracles: what
// vkCreateInstance is asked for (captured at the table), and vulkaninfo's report of the same GPU.

#include <gmock/gmock.h>

#include <algorithm>

#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using testing::Contains;
using testing::Not;

// The driver's name carries its LLVM version and vector width, so the tests that compare with this
// literal depend on the installed lavapipe build.
constexpr char kLavapipeName[] = "llvmpipe (LLVM 15.0.6, 256 bits)";

class VKInstanceTest : public vk_test::VKTest {
protected:
    // The kind alone is filled in. It is what decides the surface extensions, and no surface is
    // made from this description.
    static RenderWindowDesc XWindow() {
        RenderWindowDesc desc;
        desc.kind = RenderWindowDesc::Native;
        return desc;
    }

    // The instance the device would make for a window, with debug utils and validation as asked.
    VkInstance MakeInstance(const RenderWindowDesc& windowDesc, VulkanOptionalExtensions* extensions, bool debugUtils) {
        // The library has to be loaded first, since the Vulkan entry points come from it. When no
        // instance results, the load is undone here, so a refused instance leaves no library
        // behind. On success the handle stays in the fixture, where DestroyInstance can find it.
        EXPECT_TRUE(Vulkan::LoadVulkanLibrary(nullptr));
        instance = GSDeviceVK::CreateVulkanInstance(windowDesc, extensions, debugUtils, true);
        if (!instance) Vulkan::UnloadVulkanLibrary();
        return instance;
    }

    // The GPUs of an instance made after the table's wrappers are in place.
    std::vector<GSDeviceVK::GPUEntry> Gpus() {
        // A failed instance gives an empty list, which the callers' size assertions then catch.
        if (!CreateInstance()) return {};
        return GSDeviceVK::EnumerateGPUs(instance);
    }

    // The GPUs the driver lists, beneath any wrapper.
    std::vector<VkPhysicalDevice> DriverGpus() {
        uint32_t count = 0;
        // With a null array the call just fills in the count; the second call fills the array
        // sized from it.
        vkEnumeratePhysicalDevices(instance, &count, nullptr);
        std::vector<VkPhysicalDevice> gpus(count);
        vkEnumeratePhysicalDevices(instance, &count, gpus.data());
        return gpus;
    }
};

TEST_F(VKInstanceTest, ApplicationIsMoltraOnVulkan11) {
    vk_test::InstanceCreateWatch watch;
    VulkanOptionalExtensions extensions;
    ASSERT_TRUE(MakeInstance({}, &extensions, true));
    // A single call also shows that the first attempt succeeded, with no retry without the
    // validation layer.
    ASSERT_EQ(watch.calls().size(), 1u);
    const auto& call = watch.calls()[0];
    EXPECT_EQ(call.applicationName, "Moltra");
    EXPECT_EQ(call.engineName, "Moltra");
    // Vulkan packs the major version from bit 22 and the minor from bit 12, so 0x800000 is 2 <<
    // 22, version 2.0.0.
    EXPECT_EQ(call.applicationVersion, 0x800000u);
    EXPECT_EQ(call.engineVersion, 0x800000u);
    // By the same packing this is 1 << 22 | 1 << 12, which is Vulkan 1.1.
    EXPECT_EQ(call.apiVersion, 0x401000u);
    EXPECT_EQ(call.layers, std::vector<std::string>{"VK_LAYER_KHRONOS_validation"});
    EXPECT_THAT(call.extensions, Contains("VK_EXT_debug_utils"));
}

// Without a window no surface extension is asked for (VK_KHR_get_surface_capabilities2 builds on VK_KHR_surface,
// so it would be an error) and both maintenance flags stay clear; an X window asks for the Xlib surface.
TEST_F(VKInstanceTest, SurfaceExtensionsFollowTheWindow) {
    {
        vk_test::InstanceCreateWatch watch;
        VulkanOptionalExtensions extensions;
        // Both flags start out true, so finding them false afterwards proves that they were
        // cleared and not merely left at a default.
        extensions.vk_swapchain_maintenance1 = extensions.vk_khr_swapchain_maintenance1 = true;
        ASSERT_TRUE(MakeInstance({}, &extensions, false));
        const auto& names = watch.calls().at(0).extensions;
        EXPECT_THAT(names, Not(Contains("VK_KHR_surface")));
        EXPECT_THAT(names, Not(Contains("VK_KHR_xlib_surface")));
        EXPECT_THAT(names, Not(Contains("VK_KHR_get_surface_capabilities2")));
        EXPECT_FALSE(extensions.vk_swapchain_maintenance1);
        EXPECT_FALSE(extensions.vk_khr_swapchain_maintenance1);
        // The fixture holds one instance at a time, so the first goes before the X window's is
        // made. The end of the block also removes the first watch before the second is installed.
        DestroyInstance();
    }
    vk_test::InstanceCreateWatch watch;
    VulkanOptionalExtensions extensions;
    ASSERT_TRUE(MakeInstance(XWindow(), &extensions, false));
    const auto& names = watch.calls().at(0).extensions;
    EXPECT_THAT(names, Contains("VK_KHR_surface"));
    EXPECT_THAT(names, Contains("VK_KHR_xlib_surface"));
    EXPECT_THAT(names, Contains("VK_KHR_get_surface_capabilities2"));
    EXPECT_FALSE(extensions.vk_swapchain_maintenance1);  // lavapipe has neither surface maintenance extension
}

// The extension is missing from the enumerated list, so the refusal comes before vkCreateInstance
// is reached. That is why the watch has to be empty, and why a logged line is the only explanation
// the caller gets.
TEST_F(VKInstanceTest, MissingXlibSurfaceRefusesTheInstance) {
    vk_test::InstanceExtensionEdit edit([](auto& list) { vk_test::Withhold(list, "VK_KHR_xlib_surface"); });
    vk_test::InstanceCreateWatch watch;
    VulkanOptionalExtensions extensions;
    EXPECT_FALSE(MakeInstance(XWindow(), &extensions, false));
    EXPECT_TRUE(HasLine("VK: Missing required extension VK_KHR_xlib_surface.")) << LinesText();
    EXPECT_TRUE(watch.calls().empty());
}

TEST_F(VKInstanceTest, OnlyTheExtSurfaceMaintenanceIsRecordedAsExt) {
    // Lavapipe has neither surface maintenance extension, so the EXT one is added to what
    // enumeration reports. The watch is given the same name because the real vkCreateInstance
    // refuses an extension it does not have with VK_ERROR_EXTENSION_NOT_PRESENT.
    vk_test::InstanceExtensionEdit edit([](auto& list) { vk_test::Offer(list, "VK_EXT_surface_maintenance1"); });
    vk_test::InstanceCreateWatch watch({"VK_EXT_surface_maintenance1"});
    VulkanOptionalExtensions extensions;
    ASSERT_TRUE(MakeInstance(XWindow(), &extensions, false));
    EXPECT_THAT(watch.calls().at(0).extensions, Contains("VK_EXT_surface_maintenance1"));
    EXPECT_THAT(watch.calls().at(0).extensions, Not(Contains("VK_KHR_surface_maintenance1")));
    // The two flags are read as a pair: the first says that maintenance is available, the second
    // that it came from the KHR extension. Here the first has to be set without the second.
    EXPECT_TRUE(extensions.vk_swapchain_maintenance1);
    EXPECT_FALSE(extensions.vk_khr_swapchain_maintenance1);
}

TEST_F(VKInstanceTest, WithoutDebugUtilsOneWarningAndNoMessenger) {
    vk_test::InstanceExtensionEdit edit([](auto& list) { vk_test::Withhold(list, "VK_EXT_debug_utils"); });
    vk_test::InstanceCreateWatch watch;
    size_t messengers = 0;
    // Counts the calls and passes them on unchanged, so a messenger made by mistake would be a
    // real one and would show in the count.
    vk_test::ScopedVkEntry<vkCreateDebugUtilsMessengerEXT> messenger([&](auto... args) {
        ++messengers;
        return vk_test::CallReal<vkCreateDebugUtilsMessengerEXT>(args...);
    });
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The missing extension is not fatal: the device still comes up, and the warning has to appear
    // exactly once.
    EXPECT_EQ(CountLines("VK: Debug report requested, but extension is not available."), 1u);
    EXPECT_THAT(watch.calls().at(0).extensions, Not(Contains("VK_EXT_debug_utils")));
    EXPECT_EQ(messengers, 0u);
}

TEST_F(VKInstanceTest, UnavailableValidationLayerGivesANonDebugDevice) {
    // The loader leaves out every layer whose name matches.
    vk_test::ScopedEnv disable("VK_LOADER_LAYERS_DISABLE", "*validation*");
    vk_test::InstanceCreateWatch watch;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    EXPECT_TRUE(HasLine("VK: validation/debug layers requested but are unavailable. Creating non-debug device."));
    // Set-up tries twice. The first attempt names the layer and fails with
    // VK_ERROR_LAYER_NOT_PRESENT; the second drops the layer and debug utils together, and its
    // success is what lets CreateDevice return true.
    ASSERT_EQ(watch.calls().size(), 2u);
    EXPECT_EQ(watch.calls()[0].layers, std::vector<std::string>{"VK_LAYER_KHRONOS_validation"});
    EXPECT_EQ(watch.calls()[0].result, VK_ERROR_LAYER_NOT_PRESENT);
    EXPECT_TRUE(watch.calls()[1].layers.empty());
    EXPECT_THAT(watch.calls()[1].extensions, Not(Contains("VK_EXT_debug_utils")));
}

TEST_F(VKInstanceTest, MessengerWritesEachSeverityAsItsKindOfLine) {
    std::optional<VkDebugUtilsMessengerCreateInfoEXT> made;
    vk_test::ScopedVkEntry<vkCreateDebugUtilsMessengerEXT> watch(
        [&](VkInstance i, const VkDebugUtilsMessengerCreateInfoEXT* info, const VkAllocationCallbacks* a,
            VkDebugUtilsMessengerEXT* messenger) {
            // Copied because the structure belongs to the caller and need not outlive the call.
            // The plain fields are all that is read from the copy.
            made = *info;
            return vk_test::CallReal<vkCreateDebugUtilsMessengerEXT>(i, info, a, messenger);
        });
    ASSERT_TRUE(CreateDevice()) << LinesText();
    ASSERT_TRUE(made);
    // Error 0x1000, warning 0x100 and info 0x10 make 0x1110. Verbose, 0x1, is left out, which is
    // why its case below expects no line.
    EXPECT_EQ(made->messageSeverity, 0x1110u);
    // General 1, validation 2 and performance 4 make 7.
    EXPECT_EQ(made->messageType, 7u);

    struct Case {
        VkDebugUtilsMessageSeverityFlagBitsEXT severity;
        // How many lines the message should give: 0 for a severity the messenger did not ask for.
        size_t lines;
        ConsoleColor color;
    };
    constexpr Case kCases[] = {{VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 1, kColorError},
                               {VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, 1, kColorWarning},
                               {VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, 1, kColorDefault},
                               {VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, 0, kColorDefault}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.severity);
        ClearLines();
        VkDebugUtilsMessengerCallbackDataEXT data = MakeVkStruct<VkDebugUtilsMessengerCallbackDataEXT>(
            VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT);
        data.pMessageIdName = "corvane-test";
        data.pMessage = "a message of the test";
        // Sends the message through the real messenger. Vulkan runs the callback before this call
        // returns, so the log can be read straight away.
        vkSubmitDebugUtilsMessageEXT(device->GetInstance(), c.severity, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT,
                                     &data);
        std::vector<vk_test::LogLine> lines = Lines();
        // The validation layer or the driver may log lines of its own in between, so only those
        // carrying this message's id are counted.
        std::erase_if(lines,
                      [](const vk_test::LogLine& l) { return l.text.find("corvane-test") == std::string::npos; });
        ASSERT_EQ(lines.size(), c.lines);
        if (c.lines == 0) continue;
        EXPECT_EQ(lines[0].text, "VK: debug report: (corvane-test) a message of the test");
        // The level is the same for errors, warnings and information; the colour alone tells them
        // apart.
        EXPECT_EQ(lines[0].level, kLevelInfo);
        EXPECT_EQ(lines[0].color, c.color);
    }
    // The error line above was the test's own, not the validation layer's.
    ForgetValidationErrors();
}

// Takes the expected values from vulkaninfo instead of literals, so it holds for other lavapipe
// builds too.
TEST_F(VKInstanceTest, LavapipeIsListedAsVulkaninfoReportsIt) {
    const std::vector<GSDeviceVK::GPUEntry> gpus = Gpus();
    ASSERT_EQ(gpus.size(), 1u);
    const uint32_t dimension = std::stoul(vk_test::VulkanInfoField("maxImageDimension2D", false));
    const uint32_t framebuffer = std::stoul(vk_test::VulkanInfoField("maxFramebufferWidth", false));
    EXPECT_EQ(gpus[0].adapter.name, vk_test::VulkanInfoField("deviceName", false));
    // A render target has to fit both limits, so the smaller one counts.
    EXPECT_EQ(gpus[0].adapter.maxTextureSize, std::min(dimension, framebuffer));
    // Whole-number division: a limit of 16384 would give 12, as 12.8 is cut down.
    EXPECT_EQ(gpus[0].adapter.maxUpscaleMultiplier, std::min(dimension, framebuffer) / 1280);
    EXPECT_TRUE(gpus[0].adapter.fullscreenModes.empty());
}

TEST_F(VKInstanceTest, IdenticalGpusGetNumberedNamesAndTheSecondCanBeChosen) {
    // Has to stand before the instance is made, because that is when the loader reads its list of
    // drivers.
    vk_test::TwoLavapipes icds(temp);
    const std::vector<GSDeviceVK::GPUEntry> gpus = Gpus();
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].adapter.name, kLavapipeName);
    // The first of two equal names stays as it is and the second gets a number, so that a name
    // alone can pick either one.
    EXPECT_EQ(gpus[1].adapter.name, std::string(kLavapipeName) + " (2)");

    ActiveGSOptions.AdapterName = gpus[1].adapter.name;
    // SelectGPU works from the list it is given, so this device needs no set-up first.
    GSDeviceVK chooser;
    chooser.SelectGPU(gpus);
    // The handles have to be compared, since both GPUs have the same name as far as the driver is
    // concerned.
    EXPECT_EQ(chooser.GetPhysicalDevice(), gpus[1].device);
    // The number serves the choice and is gone again afterwards: the chosen device carries the
    // driver's own name.
    EXPECT_EQ(chooser.name, kLavapipeName);
}

TEST_F(VKInstanceTest, GpusFallingShortAreSkippedWithAWarning) {
    struct Case {
        const char* why;
        bool vulkan10;  // else: without push descriptors
        const char* warning;
    };
    const Case kCases[] = {
        {"Vulkan 1.0", true,
         "VK: Ignoring GPU 'llvmpipe (LLVM 15.0.6, 256 bits)' because it only claims support for Vulkan "
         "1.0.5"},
        {"no push descriptors", false,
         "VK: Ignoring GPU 'llvmpipe (LLVM 15.0.6, 256 bits)' because is is missing required "
         "extension VK_KHR_push_descriptor"},
    };
    vk_test::TwoLavapipes icds(temp);
    ASSERT_TRUE(CreateInstance());
    // The second GPU is the one made to fall short, so the first has to survive in each case. Its
    // handle stays the same for the life of the instance, so the wrappers below can recognise it
    // by comparison.
    const VkPhysicalDevice second = DriverGpus().at(1);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        ClearLines();
        // The wrappers live for one pass of the loop, so the fault of one case is gone before the
        // next.
        vk_test::ScopedVkEntry<vkGetPhysicalDeviceProperties> properties(
            [&](VkPhysicalDevice gpu, VkPhysicalDeviceProperties* out) {
                // The real properties are fetched first and the version alone is overwritten, so
                // nothing else about the GPU can be the reason for skipping it.
                vk_test::CallReal<vkGetPhysicalDeviceProperties>(gpu, out);
                // Variant 0, version 1.0 and patch 5 give the "1.0.5" in the expected warning.
                if (c.vulkan10 && gpu == second) out->apiVersion = VK_MAKE_API_VERSION(0, 1, 0, 5);
            });
        vk_test::DeviceExtensionEdit extensions([&](VkPhysicalDevice gpu, auto& list) {
            if (!c.vulkan10 && gpu == second) vk_test::Withhold(list, "VK_KHR_push_descriptor");
        });
        const std::vector<GSDeviceVK::GPUEntry> gpus = GSDeviceVK::EnumerateGPUs(instance);
        ASSERT_EQ(gpus.size(), 1u);
        EXPECT_EQ(gpus[0].adapter.name, kLavapipeName);
        EXPECT_EQ(CountLines(c.warning), 1u) << LinesText();
        // The shorter text matches a warning of either kind, so a count of 1 shows that the GPU
        // was not also rejected for a second reason.
        EXPECT_EQ(CountLines("VK: Ignoring GPU"), 1u);
    }
}

// The three cases all end at the first GPU; what differs is the line saying why. A name that
// matches nothing is therefore not an error.
TEST_F(VKInstanceTest, AdapterNameChoosesTheGpuOrSaysWhyNot) {
    struct Case {
        const char* adapterName;
        const char* line;
    };
    constexpr Case kCases[] = {
        {"", "No GPU requested, using first (llvmpipe (LLVM 15.0.6, 256 bits))"},
        {"(Default)", "Default GPU requested, using first (llvmpipe (LLVM 15.0.6, 256 bits))"},
        {"nope", "Requested GPU 'nope' not found, using first (llvmpipe (LLVM 15.0.6, 256 bits))"},
    };
    const std::vector<GSDeviceVK::GPUEntry> gpus = Gpus();
    ASSERT_EQ(gpus.size(), 1u);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.adapterName);
        ClearLines();
        ActiveGSOptions.AdapterName = c.adapterName;
        // A new device for each case, so neither the handle nor the name can be left over from the
        // one before.
        GSDeviceVK chooser;
        chooser.SelectGPU(gpus);
        EXPECT_EQ(CountLines(c.line), 1u) << LinesText();
        EXPECT_EQ(chooser.GetPhysicalDevice(), gpus[0].device);
        EXPECT_EQ(chooser.name, kLavapipeName);
    }
}

}  // namespace
