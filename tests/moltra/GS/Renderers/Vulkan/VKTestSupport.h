#pragma once

// What the Vulkan device's tests stand on: the device on lavapipe with the validation layer and its messenger on,
// a watch that fails the test on any error the layer reports, scoped wrappers of single entries of the
// entry-point table (the one seam between the device and the driver: every Vulkan call goes through the table),
// an X window on a display of the test's own, a resources folder, and the oracles read from vulkaninfo.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/Console.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKValidationLog.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/TempDir.h"

namespace vk_test {

// ---------------------------------------------------------------------------------------------------------------
// Entry wrappers.

namespace detail {

struct WrapSlot {
    const char* name = nullptr;
    PFN_vkVoidFunction trampoline = nullptr;
    PFN_vkVoidFunction* real = nullptr;
};
void registerWrap(WrapSlot* slot);
void unregisterWrap(WrapSlot* slot);
// The table's name of an entry global.
const char* entryName(const void* entry);

template <typename Pfn>
struct Signature;
template <typename R, typename... A>
struct Signature<R(VKAPI_PTR*)(A...)> {
    using Function = std::function<R(A...)>;
    // Without a body (the wrapper has gone, but an object of the device kept the entry) the call passes through.
    template <Function* Body, PFN_vkVoidFunction* Real>
    static R VKAPI_CALL call(A... args) {
        if (*Body) return (*Body)(args...);
        return reinterpret_cast<R(VKAPI_PTR*)(A...)>(*Real)(args...);
    }
};

}  // namespace detail

// Replaces one entry of the table with a body of the test's for the wrapper's life: now when the entry is
// loaded, and again whenever it is loaded later (the device loads the table during its set-up). The body reaches
// the function it stands in front of through CallReal. An entry that loads as null stays null. One wrapper per
// entry at a time.
template <auto& Entry>
class ScopedVkEntry {
public:
    using Pfn = std::remove_reference_t<decltype(Entry)>;
    using Function = typename detail::Signature<Pfn>::Function;

    explicit ScopedVkEntry(Function body) {
        s_body = std::move(body);
        s_slot.name = detail::entryName(&Entry);
        s_slot.trampoline = reinterpret_cast<PFN_vkVoidFunction>(kTrampoline);
        s_slot.real = &s_real;
        detail::registerWrap(&s_slot);
        s_live = true;
        if (Entry) {
            s_real = reinterpret_cast<PFN_vkVoidFunction>(Entry);
            Entry = kTrampoline;
        }
    }
    ~ScopedVkEntry() {
        detail::unregisterWrap(&s_slot);
        s_live = false;
        if (Entry == kTrampoline) Entry = reinterpret_cast<Pfn>(s_real);
        s_body = nullptr;
    }
    ScopedVkEntry(const ScopedVkEntry&) = delete;
    ScopedVkEntry& operator=(const ScopedVkEntry&) = delete;

    static Pfn Real() { return reinterpret_cast<Pfn>(s_real); }
    // The function beneath the wrapper while one lives, else the entry itself.
    static Pfn Beneath() { return s_live ? Real() : Entry; }

private:
    static inline bool s_live = false;
    static inline Function s_body;
    static inline PFN_vkVoidFunction s_real = nullptr;
    static inline detail::WrapSlot s_slot;
    static constexpr Pfn kTrampoline = &detail::Signature<Pfn>::template call<&s_body, &s_real>;
};

// Calls the function a wrapper of Entry stands in front of.
template <auto& Entry, typename... A>
decltype(auto) CallReal(A&&... args) {
    return ScopedVkEntry<Entry>::Real()(std::forward<A>(args)...);
}

// Calls what is beneath any wrapper of Entry: the driver's side of the table.
template <auto& Entry, typename... A>
decltype(auto) CallBeneath(A&&... args) {
    return ScopedVkEntry<Entry>::Beneath()(std::forward<A>(args)...);
}

// Records, in order, the names of the calls made through the given entries, and passes each call on.
template <auto&... Entries>
class CallLog {
public:
    CallLog() : m_wraps(Recorder<Entries>(this)...) {}
    const std::vector<std::string>& calls() const { return m_calls; }
    void clear() { m_calls.clear(); }

private:
    template <auto& Entry>
    auto Recorder(CallLog* log) {
        return [log, name = std::string(detail::entryName(&Entry))](auto... args) {
            log->m_calls.push_back(name);
            return CallReal<Entry>(args...);
        };
    }

    std::vector<std::string> m_calls;
    std::tuple<ScopedVkEntry<Entries>...> m_wraps;
};

// The destroy and free entries of the objects the device makes.
using DestroyLog =
    CallLog<vkDestroyInstance, vkDestroyDevice, vkDestroyDebugUtilsMessengerEXT, vkDestroySurfaceKHR, vkDestroyFence,
            vkFreeCommandBuffers, vkDestroyCommandPool, vkDestroyQueryPool, vkDestroyDescriptorPool, vkDestroySampler,
            vkDestroyRenderPass, vkFreeMemory, vkDestroyBuffer, vkDestroyImage, vkDestroyImageView,
            vkDestroyFramebuffer, vkDestroyPipelineLayout, vkDestroyDescriptorSetLayout, vkFreeDescriptorSets>;

// One vkCmdPipelineBarrier as recorded.
struct RecordedBarrier {
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    VkPipelineStageFlags srcStages = 0, dstStages = 0;
    VkDependencyFlags dependencyFlags = 0;
    std::vector<VkBufferMemoryBarrier> buffers;
    std::vector<VkImageMemoryBarrier> images;
};

// One recorded command: its entry's name and its command buffer.
struct RecordedCommand {
    std::string name;
    VkCommandBuffer commandBuffer;
};

namespace detail {

// Records the commands of the given entries and passes each on.
template <auto&... Entries>
class CommandWraps {
public:
    explicit CommandWraps(std::vector<RecordedCommand>* commands) : m_wraps(Recorder<Entries>(commands)...) {}

private:
    template <auto& Entry>
    static auto Recorder(std::vector<RecordedCommand>* commands) {
        return [commands, name = std::string(entryName(&Entry))](VkCommandBuffer cb, auto... args) {
            commands->push_back({name, cb});
            return CallReal<Entry>(cb, args...);
        };
    }
    std::tuple<ScopedVkEntry<Entries>...> m_wraps;
};

}  // namespace detail

// The commands the device records, in order, with their command buffers and the barriers' contents. Every
// command goes on to the driver, barriers too unless the log swallows them (a test that records barriers
// between layouts the image is not in).
class CommandLog {
public:
    explicit CommandLog(bool swallowBarriers = false);
    const std::vector<RecordedCommand>& commands() const { return m_commands; }
    std::vector<std::string> names() const;
    std::vector<std::string> namesIn(VkCommandBuffer commandBuffer) const;
    const std::vector<RecordedBarrier>& barriers() const { return m_barriers; }
    void clear();

private:
    std::vector<RecordedCommand> m_commands;
    std::vector<RecordedBarrier> m_barriers;
    ScopedVkEntry<vkCmdPipelineBarrier> m_barrier;
    detail::CommandWraps<vkCmdCopyBuffer, vkCmdCopyBufferToImage, vkCmdCopyImageToBuffer, vkCmdBlitImage,
                         vkCmdClearColorImage, vkCmdClearDepthStencilImage, vkCmdBeginRenderPass, vkCmdEndRenderPass,
                         vkCmdBindDescriptorSets, vkCmdPushConstants, vkCmdPushDescriptorSetKHR, vkCmdBindIndexBuffer,
                         vkCmdBindVertexBuffers, vkCmdBindPipeline, vkCmdSetViewport, vkCmdSetScissor,
                         vkCmdSetBlendConstants, vkCmdSetLineWidth, vkCmdDraw, vkCmdDrawIndexed,
                         vkCmdClearAttachments>
        m_wraps{&m_commands};
};

// ---------------------------------------------------------------------------------------------------------------
// Standard wrappers.

// Edits the extensions an instance offers (no layer named) before the device sees them.
class InstanceExtensionEdit {
public:
    using Edit = std::function<void(std::vector<VkExtensionProperties>&)>;
    explicit InstanceExtensionEdit(Edit edit);

private:
    ScopedVkEntry<vkEnumerateInstanceExtensionProperties> m_wrap;
};

// Edits the extensions a GPU offers before the device sees them.
class DeviceExtensionEdit {
public:
    using Edit = std::function<void(VkPhysicalDevice, std::vector<VkExtensionProperties>&)>;
    explicit DeviceExtensionEdit(Edit edit);

private:
    ScopedVkEntry<vkEnumerateDeviceExtensionProperties> m_wrap;
};

void Offer(std::vector<VkExtensionProperties>& list, const char* name);
void Withhold(std::vector<VkExtensionProperties>& list, std::string_view name);

// What vkCreateInstance is asked for. Extensions named in `unknownToDriver` (offered only by an edit) are taken
// out before the call goes on.
class InstanceCreateWatch {
public:
    struct Call {
        std::string applicationName, engineName;
        uint32_t applicationVersion = 0, engineVersion = 0, apiVersion = 0;
        std::vector<std::string> layers, extensions;
        VkResult result = VK_SUCCESS;
    };
    explicit InstanceCreateWatch(std::vector<std::string> unknownToDriver = {});
    const std::vector<Call>& calls() const { return m_calls; }

private:
    std::vector<std::string> m_unknown;
    std::vector<Call> m_calls;
    ScopedVkEntry<vkCreateInstance> m_wrap;
};

// What vkCreateDevice is asked for. Extensions named in `unknownToDriver` are taken out before the call goes on,
// and so are queues beyond those the GPU has (a test may report more).
class DeviceCreateWatch {
public:
    struct Queue {
        uint32_t family;
        std::vector<float> priorities;
    };
    struct Call {
        std::vector<std::string> layers, extensions;
        std::vector<Queue> queues;
        std::vector<VkStructureType> chain;  // the structures after the create info, in order
        std::optional<VkBool32> bresenhamLines;
        VkPhysicalDeviceFeatures features = {};
    };
    explicit DeviceCreateWatch(std::vector<std::string> unknownToDriver = {});
    const std::vector<Call>& calls() const { return m_calls; }
    bool Enabled(std::string_view extension) const;  // by the last call

private:
    std::vector<std::string> m_unknown;
    std::vector<Call> m_calls;
    ScopedVkEntry<vkCreateDevice> m_wrap;
};

// ---------------------------------------------------------------------------------------------------------------
// Environment, windows and oracles.

// Sets (or, with nothing, removes) an environment variable for the object's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// A mapped X window on an Xvfb display of its own, handed to the host as the render window. Its background is
// filled with the given 0xRRGGBB colour before anything is presented.
class X11Window {
public:
    X11Window(uint32_t width, uint32_t height, unsigned long background = 0);
    ~X11Window();
    X11Window(const X11Window&) = delete;
    X11Window& operator=(const X11Window&) = delete;

    bool ready() const { return m_display != nullptr; }
    void* display() const { return m_display; }
    unsigned long window() const { return m_window; }
    // What the screen shows in the window (XGetImage), as RGBA8 rows with alpha 255.
    std::vector<uint8_t> ReadPixels() const;
    // Resizes the window on the server and waits until it has done so.
    void Resize(uint32_t width, uint32_t height);
    // A second top-level window on the same display, made the render window in place of the first.
    unsigned long OpenSecondWindow(uint32_t width, uint32_t height);

private:
    testing_support::PrivateDisplay m_server;
    void* m_display = nullptr;
    unsigned long m_window = 0;
    unsigned long m_second = 0;
    uint32_t m_width = 0, m_height = 0;
};

// Two ICD files naming two copies of lavapipe's library, listed in VK_ICD_FILENAMES for the object's life, so
// that the loader offers two identical GPUs.
class TwoLavapipes {
public:
    explicit TwoLavapipes(const testing_support::TempDir& folder);

private:
    std::optional<ScopedEnv> m_icds;
};

// The bytes of a rectangle of a texture level, rows packed, read back through a read-back texture (executing
// and waiting).
std::vector<uint8_t> ReadBack(GSDeviceVK& device, GSTexture& texture, const GSRect& rect, uint32_t level = 0);

// One "name = value" field of vulkaninfo's report of the first GPU (the full report, or with --summary).
std::string VulkanInfoField(std::string_view name, bool summary);

// ---------------------------------------------------------------------------------------------------------------
// The fixture.

struct LogLine {
    ConsoleLevel level;
    ConsoleColor color;
    std::string text;
};

// Every test runs with XDG_RUNTIME_DIR in a private folder, the renderer's resources in a folder of its own
// (a copy of the repository's shaders/), the debug device option on and every log line collected. The validation layer checks synchronisation too, and any
// error line of it fails the test.
class VKTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new device set up with the live options (and the render window, when one is open).
    bool CreateDevice();
    void ShutdownDevice();
    // Opens a window and makes it the render window.
    void OpenWindow(uint32_t width = 640, uint32_t height = 480);

    // The library with an instance (no window, no debug utils, validation on), and its instance functions.
    VkInstance CreateInstance(const RenderWindowDesc& window = {}, VulkanOptionalExtensions* extensions = nullptr);
    void DestroyInstance();

    static std::vector<LogLine> Lines();
    static bool HasLine(std::string_view text);
    static size_t CountLines(std::string_view text);
    static std::string LinesText();  // for failure messages
    static void ClearLines();
    // Fails the test for each error the validation layer has reported so far.
    void ExpectNoValidationErrors() const;
    // Forgets the errors reported so far (a test that reports one through the layer itself).
    void ForgetValidationErrors();

    testing_support::TempDir temp;
    std::unique_ptr<GSDeviceVK> device;
    std::unique_ptr<X11Window> window;
    VkInstance instance = VK_NULL_HANDLE;

private:
    std::optional<ScopedEnv> m_runtimeDir;
    std::optional<ScopedEnv> m_layerSettings;
    std::optional<ScopedEnv> m_layerEnables;
    RendererFolders m_previousFolders;
};

}  // namespace vk_test

// The device's draw state, which the draw paths set; the tests reach it here.
struct VKDeviceTestAccess {
    static std::array<GSTextureVK*, GSDeviceVK::kTfxTextureCount>& TfxTextures(GSDeviceVK& d) {
        return d.m_tfxTextures;
    }
    static GSTextureVK*& UtilityTexture(GSDeviceVK& d) { return d.m_utilityTexture; }
    static VkSampler& UtilitySampler(GSDeviceVK& d) { return d.m_utilitySampler; }
    static uint32_t& DirtyFlags(GSDeviceVK& d) { return d.m_dirtyFlags; }
    static GSDeviceVK::BoundLayout& BoundLayout(GSDeviceVK& d) { return d.m_boundLayout; }
    static VkPipeline& Pipeline(GSDeviceVK& d) { return d.m_currentPipeline; }
    static std::array<uint8_t, GSDeviceVK::kVertexUniformBlockSize>& VertexUniforms(GSDeviceVK& d) {
        return d.m_vertexUniforms;
    }
    static std::array<uint32_t, 2>& DynamicOffsets(GSDeviceVK& d) { return d.m_tfxDynamicOffsets; }
    static GSTextureVK* RenderTarget(GSDeviceVK& d) { return d.m_currentRenderTarget; }
    static GSTextureVK* DepthTarget(GSDeviceVK& d) { return d.m_currentDepthTarget; }
    static VkFramebuffer Framebuffer(GSDeviceVK& d) { return d.m_currentFramebuffer; }
    static VkBuffer BoundIndexBuffer(GSDeviceVK& d) { return d.m_boundIndexBuffer; }
    // Binds targets as the draw paths do, with the framebuffer of the pair.
    static void BindTargets(GSDeviceVK& d, GSTextureVK* color, GSTextureVK* depth, uint8_t feedback = 0) {
        d.m_currentRenderTarget = color;
        d.m_currentDepthTarget = depth;
        d.m_currentFramebufferFeedback = feedback;
        d.m_currentFramebuffer = color   ? color->GetLinkedFramebuffer(depth, feedback & 1, feedback & 6)
                                 : depth ? depth->GetLinkedFramebuffer(nullptr, feedback & 1, feedback & 6)
                                         : d.GetEmptyFramebuffer();
    }
};
