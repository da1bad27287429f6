// The loader opened at run time and the entry-point table.

#include <gmock/gmock.h>

#include <cstring>

#include "common/ErrorDesc.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using Vulkan::EntryPointInfo;
using Vulkan::EntryPointLevel;
using Vulkan::kEntryPoints;

// Exercises the Vulkan loader through a real or fake shared library and checks what it leaves in
// the entry-point table. A test picks the library names, loads, and then reads the function
// pointers or the logged lines to see the outcome. The names and the pointers are shared by the
// whole process, so the fixture replaces the names after each test. One test pins the table's
// layout by position, and the later ones create an instance or a device first because those levels
// of the table are filled from such objects.
class VKLoaderTest : public vk_test::VKTest {
protected:
    void TearDown() override {
        // The names are replaced before the base class tears down, so a fake or absent library
        // chosen by one test does not carry over into the next.
        Vulkan::SetLoaderLibraryNames({}, {});
        VKTest::TearDown();
    }

    static bool EntryIsSet(const EntryPointInfo& entry) {
        PFN_vkVoidFunction value;
        // The slot's bytes are copied into a generic function pointer because the slots belong to
        // pointers of differing types; the copy avoids reading one through another's type.
        std::memcpy(&value, entry.slot, sizeof value);
        return value != nullptr;
    }
    static size_t IndexOf(const char* name) {
        for (size_t i = 0; i < std::size(kEntryPoints); ++i)
            if (std::strcmp(kEntryPoints[i].name, name) == 0) return i;
        // A missing name gives a value no table position can have, so a comparison with an
        // expected index fails instead of matching entry 0.
        return SIZE_MAX;
    }
};

TEST_F(VKLoaderTest, TableHoldsItsGroupsInOrder) {
    struct Group {
        EntryPointLevel level;
        bool required;
        size_t count;
        const char* first;
        const char* last;
    };
    // Each row covers a run of neighbouring entries with the same level and the same required
    // flag. The runs follow one another without gaps, so moving an entry between groups means
    // changing two counts and perhaps a first or last name.
    constexpr Group kGroups[] = {
        {EntryPointLevel::Module, true, 6, "vkCreateInstance", "vkDestroyInstance"},
        {EntryPointLevel::Instance, true, 15, "vkGetDeviceProcAddr", "vkGetPhysicalDeviceMemoryProperties2"},
        {EntryPointLevel::Instance, false, 27, "vkDestroySurfaceKHR", "vkGetPhysicalDeviceCalibrateableTimeDomainsEXT"},
        {EntryPointLevel::Device, true, 124, "vkDestroyDevice", "vkBindImageMemory2"},
        {EntryPointLevel::Device, false, 13, "vkCreateSwapchainKHR", "vkReleaseSwapchainImagesKHR"},
    };
    // The counts add up to this: 6 + 15 + 27 + 124 + 13 = 185. It is an assertion because the loop
    // below indexes by those counts and would read past a shorter table.
    ASSERT_EQ(std::size(kEntryPoints), 185u);
    size_t index = 0;
    for (const Group& group : kGroups) {
        SCOPED_TRACE(group.first);
        EXPECT_STREQ(kEntryPoints[index].name, group.first);
        for (size_t i = 0; i < group.count; ++i, ++index) {
            EXPECT_EQ(kEntryPoints[index].level, group.level) << kEntryPoints[index].name;
            EXPECT_EQ(kEntryPoints[index].required, group.required) << kEntryPoints[index].name;
        }
        // The inner loop has already moved the index past the group, so its last entry is one
        // back. For the first group the index is 6 and the entry checked is 5.
        EXPECT_STREQ(kEntryPoints[index - 1].name, group.last);
    }
    // The Win32 surface pair's places hold the Xlib pair; the exclusive-fullscreen pair keeps its places.
    EXPECT_EQ(IndexOf("vkCreateXlibSurfaceKHR"), 26u);
    EXPECT_EQ(IndexOf("vkGetPhysicalDeviceXlibPresentationSupportKHR"), 27u);
    // Written as the entries ahead of it: 6 module, 42 instance (15 + 27) and 124 required device
    // entries, then the place within the optional device group, which gives 179.
    EXPECT_EQ(IndexOf("vkAcquireFullScreenExclusiveModeEXT"), 6u + 42u + 124u + 7u);
    EXPECT_EQ(IndexOf("vkReleaseFullScreenExclusiveModeEXT"), 6u + 42u + 124u + 8u);
}

TEST_F(VKLoaderTest, LoaderWithoutAModuleFunctionIsRefusedAndClosed) {
    // The second name does not exist either, so no fallback can hide the refusal of the first
    // library.
    Vulkan::SetLoaderLibraryNames(FAKE_VULKAN_LOADER, "libcorvane-no-such-vulkan.so");
    ErrorDesc error;
    EXPECT_FALSE(Vulkan::LoadVulkanLibrary(&error));
    EXPECT_TRUE(HasLine("Vulkan: Failed to load required module function vkEnumerateInstanceVersion")) << LinesText();
    EXPECT_EQ(CountLines("Vulkan: Failed to load required module function"), 1u);
    // Functions found before the failure must be cleared as well, so the whole table is checked
    // and not just the missing entry.
    for (const EntryPointInfo& entry : kEntryPoints) EXPECT_FALSE(EntryIsSet(entry)) << entry.name;
    EXPECT_FALSE(Vulkan::IsVulkanLibraryLoaded());
}

TEST_F(VKLoaderTest, SecondNameServesWhenTheFirstIsMissing) {
    Vulkan::SetLoaderLibraryNames("libcorvane-no-such-vulkan.so.1", "libvulkan.so.1");
    ASSERT_TRUE(Vulkan::LoadVulkanLibrary(nullptr));
    EXPECT_TRUE(Vulkan::IsVulkanLibraryLoaded());
    EXPECT_NE(vkEnumerateInstanceVersion, nullptr);
    Vulkan::UnloadVulkanLibrary();
    EXPECT_FALSE(Vulkan::IsVulkanLibraryLoaded());
    EXPECT_EQ(vkCreateInstance, nullptr);
}

TEST_F(VKLoaderTest, NoLoaderReportsTheLastName) {
    Vulkan::SetLoaderLibraryNames("libcorvane-no-such-vulkan.so.1", "libcorvane-no-such-vulkan.so");
    ErrorDesc error;
    EXPECT_FALSE(Vulkan::LoadVulkanLibrary(&error));
    // Only the start is compared, because the rest of the text is the system's reason for the
    // failure.
    EXPECT_THAT(error.GetDescription(), testing::StartsWith("Loading libcorvane-no-such-vulkan.so failed: "));
    EXPECT_FALSE(Vulkan::IsVulkanLibraryLoaded());
}

TEST_F(VKLoaderTest, SecondLoadIsFatal) {
    // The threadsafe style runs the test afresh in the child process, so the child does not depend
    // on threads or loader state inherited from this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Vulkan::LoadVulkanLibrary(nullptr);
            Vulkan::LoadVulkanLibrary(nullptr);
        },
        testing::ExitedWithCode(1), "GS/Renderers/Vulkan/VKLoader:48: Vulkan::LoadVulkanLibrary: ");
}

TEST_F(VKLoaderTest, WithheldInstanceFunctionFailsTheLoadAndIsNamed) {
    ASSERT_TRUE(CreateInstance());
    // The instance is made with the full table first, then one name is withheld and the same
    // functions are loaded again. The slot was filled before, so finding it null afterwards shows
    // that the second load wrote the failed lookup into it.
    vk_test::ScopedVkEntry<vkGetInstanceProcAddr> withhold([](VkInstance i, const char* name) -> PFN_vkVoidFunction {
        if (std::strcmp(name, "vkGetPhysicalDeviceFeatures2") == 0) return nullptr;
        return vk_test::CallReal<vkGetInstanceProcAddr>(i, name);
    });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Vulkan::LoadVulkanInstanceFunctions(instance));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err,
                testing::HasSubstr("Vulkan: Failed to load required instance function vkGetPhysicalDeviceFeatures2\n"));
    // This entry is the last of the required instance group, so its absence from the output shows
    // that the lookups after the missing one still succeeded.
    EXPECT_THAT(err, testing::Not(testing::HasSubstr("vkGetPhysicalDeviceMemoryProperties2")));
    // The load goes on past the missing one and resets nothing.
    EXPECT_EQ(vkGetPhysicalDeviceFeatures2, nullptr);
    EXPECT_NE(vkGetPhysicalDeviceMemoryProperties2, nullptr);
    EXPECT_NE(vkEnumeratePhysicalDevices, nullptr);
}

TEST_F(VKLoaderTest, HeadlessDeviceHasEveryRequiredDeviceEntryAndNoSwapChainEntries) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // Required entries are checked over the whole table, while the optional ones below are named
    // singly, since other optional entries may or may not be there.
    for (const EntryPointInfo& entry : kEntryPoints) {
        if (entry.level == EntryPointLevel::Device && entry.required) {
            EXPECT_TRUE(EntryIsSet(entry)) << entry.name;
        }
    }
    EXPECT_EQ(vkCreateSwapchainKHR, nullptr);
    EXPECT_EQ(vkDestroySwapchainKHR, nullptr);
    EXPECT_EQ(vkGetSwapchainImagesKHR, nullptr);
    EXPECT_EQ(vkAcquireNextImageKHR, nullptr);
    EXPECT_EQ(vkQueuePresentKHR, nullptr);
    EXPECT_EQ(vkAcquireFullScreenExclusiveModeEXT, nullptr);
    EXPECT_EQ(vkReleaseFullScreenExclusiveModeEXT, nullptr);
}

}  // namespace
