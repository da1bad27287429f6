/*
 * Support code for the Vulkan tests: wrappers around Vulkan entry points, an X window to render
 * to, pixel read-back and the fixture that ties them together. Wrappers enter a registry, and when
 * the Vulkan functions are loaded a hook puts a wrapper's trampoline in the table and keeps the
 * fetched function for the wrapper to call. A wrapper therefore has to be registered before the
 * load it should affect. Console lines go to a shared, locked list, which the fixture clears
 * before each test and searches for validation errors after the device, instance and window are
 * gone.
 */
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Vulkan/VKExtensionList.h"
#include "tests/support/RunProcess.h"

// Lavapipe keeps a few blocks for the process's life, and the validation layer's synchronisation checks lose
// the records of the command buffers they watched (a cycle of records, each pointing at the next, all of them
// the layer's own); none of it is the device's. The libraries stay mapped (the fixture pins them) so that these
// blocks are found by their library's name.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks for each pattern in the module and function names of a leak's stack. The
    // second one covers the driver copies made by TwoLavapipes, whose file names differ from the
    // installed library's.
    return "leak:libvulkan_lvp.so\nleak:/lvp_copy_\nleak:libVkLayer_khronos_validation.so\n";
}

namespace vk_test {

namespace fs = std::filesystem;

namespace {

// Read only to find the path of the driver's library, for pinning and for copying.
constexpr char kLavapipeIcd[] = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
constexpr char kLoader[] = "libvulkan.so.1";
constexpr char kValidationLayerLibrary[] = "libVkLayer_khronos_validation.so";

// ---------------------------------------------------------------------------------------------------------------
// Wrapper registry.

struct Registry {
    // Guards the slot list for registration, removal and the lookup during loading.
    std::mutex mutex;
    // Not owned: registerWrap adds a slot and unregisterWrap takes it out, and the slot has to
    // stay alive in between.
    std::vector<detail::WrapSlot*> slots;
};

// Built on first use, so a wrapper may register at any time without depending on the order of
// static initialisation.
Registry& registry() {
    static Registry r;
    return r;
}

// Called for each entry point as it is loaded; what it returns goes into the table. Entries
// without a slot keep the fetched function.
PFN_vkVoidFunction wrapOnLoad(const char* name, PFN_vkVoidFunction fetched) {
    std::lock_guard lock(registry().mutex);
    for (detail::WrapSlot* slot : registry().slots) {
        if (std::strcmp(slot->name, name) != 0) continue;
        *slot->real = fetched;
        // An entry the driver lacks stays null. Returning the trampoline would make it look
        // present, and the wrapper would have nothing to pass the call on to.
        return fetched ? slot->trampoline : nullptr;
    }
    return fetched;
}

// ---------------------------------------------------------------------------------------------------------------
// Log lines.

struct LogState {
    // Guards the lines, which the console sink appends to while the tests read and clear them.
    std::mutex mutex;
    std::vector<LogLine> lines;
};

LogState& logState() {
    static LogState s;
    return s;
}

// The console's callback sink. The text is copied because the view belongs to the caller; a null
// line is kept as an empty one, so its level and colour are not lost.
void recordLine(ConsoleLevel level, ConsoleColor color, const std::string_view* line) {
    std::lock_guard lock(logState().mutex);
    logState().lines.push_back({level, color, line ? std::string(*line) : std::string()});
}

// Both the colour and the prefix must match: debug reports in another colour and other errors in
// red do not count.
bool isValidationError(const LogLine& line) {
    return line.color == kColorError && line.text.find("VK: debug report:") != std::string::npos;
}

// Keeps a library mapped for the process's life, whoever closes it.
void pinLibrary(const std::string& path) {
    // RTLD_NODELETE keeps the mapping whatever closes happen later, so the handle need not be
    // kept. RTLD_NOW resolves the symbols here, so that a broken library fails at once.
    if (!dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE)) ADD_FAILURE() << "cannot open " << path << ": " << dlerror();
}

// The library lavapipe's manifest names ("library_path": "<path>").
std::string lavapipeLibrary() {
    std::ifstream icd(kLavapipeIcd);
    std::stringstream text;
    text << icd.rdbuf();
    const std::string json = text.str();
    const size_t key = json.find("\"library_path\"");
    // A failed search gives npos, and each later step hands it on, so the single check below
    // covers a missing key, colon or quote.
    const size_t open = key == std::string::npos ? key : json.find('"', json.find(':', key));
    const size_t close = open == std::string::npos ? open : json.find('"', open + 1);
    if (close == std::string::npos) {
        ADD_FAILURE() << "no library in " << kLavapipeIcd;
        return {};
    }
    // The text between the two quotes, taken as written. For "library_path": "/a/b.so" that is
    // /a/b.so.
    return json.substr(open + 1, close - open - 1);
}

}  // namespace

namespace detail {

// A second wrapper for the same entry is reported as a failure, because the lookup stops at the
// first slot of a name and the second would not be reached. It is still added, which keeps its
// later removal simple.
void registerWrap(WrapSlot* slot) {
    std::lock_guard lock(registry().mutex);
    for (const WrapSlot* other : registry().slots)
        if (std::strcmp(other->name, slot->name) == 0) ADD_FAILURE() << slot->name << " is wrapped twice";
    registry().slots.push_back(slot);
    // Setting the same hook again changes nothing. It stays set when the registry is empty and
    // then hands back what was fetched.
    Vulkan::SetEntryPointHook(&wrapOnLoad);
}

// Takes the slot out of later loads only. An entry already in the table is not changed here.
void unregisterWrap(WrapSlot* slot) {
    std::lock_guard lock(registry().mutex);
    std::erase(registry().slots, slot);
}

// Finds the name by the address of the table's variable, not by the function stored in it, so it
// works whether or not the entry is wrapped.
const char* entryName(const void* entry) {
    for (const Vulkan::EntryPointInfo& e : Vulkan::kEntryPoints)
        if (e.slot == entry) return e.name;
    return "(not an entry)";
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------------

namespace {

// Copies the strings, so a recorded call outlives the create info it came from. A count of 0 gives
// an empty list.
std::vector<std::string> namesOf(const char* const* names, uint32_t count) {
    return {names, names + count};
}

// The names without those the driver does not know, as pointers into `kept`.
std::vector<const char*> knownNames(const std::vector<std::string>& names, const std::vector<std::string>& unknown) {
    // The pointers are valid only while `names` lives and is unchanged; the callers keep it in a
    // local until the driver has returned.
    std::vector<const char*> kept;
    for (const std::string& name : names)
        if (std::find(unknown.begin(), unknown.end(), name) == unknown.end()) kept.push_back(name.c_str());
    return kept;
}

// Answers from a ready list by Vulkan's two-call rule. For a list of 5 and room for 3 it writes 3,
// sets the count to 3 and returns VK_INCOMPLETE; with room for 8 it writes 5 and returns
// VK_SUCCESS.
VkResult answerEnumeration(const std::vector<VkExtensionProperties>& list, uint32_t* count,
                           VkExtensionProperties* out) {
    if (!out) {
        *count = static_cast<uint32_t>(list.size());
        return VK_SUCCESS;
    }
    const uint32_t written = std::min<uint32_t>(*count, static_cast<uint32_t>(list.size()));
    std::copy_n(list.begin(), written, out);
    *count = written;
    return written < list.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

}  // namespace

// Adds an extension to a reported list, whether or not the driver has it. A test that lets the
// device enable such a name should give it to the create watch as unknown, so that it is not
// passed to the driver.
void Offer(std::vector<VkExtensionProperties>& list, const char* name) {
    VkExtensionProperties added = {};
    // One byte less than the array is copied into zeroed memory, so a name that is too long is cut
    // but still terminated.
    std::strncpy(added.extensionName, name, sizeof added.extensionName - 1);
    added.specVersion = 1;
    list.push_back(added);
}

// Removes each entry of that name; a name that is not in the list changes nothing.
void Withhold(std::vector<VkExtensionProperties>& list, std::string_view name) {
    std::erase_if(list, [name](const VkExtensionProperties& p) { return name == p.extensionName; });
}

// Fetches the driver's list, lets the test edit it and answers from the result. The edit runs for
// the count query and again for the fill, so it has to give the same list each time.
InstanceExtensionEdit::InstanceExtensionEdit(Edit edit)
    : m_wrap([edit = std::move(edit)](const char* layer, uint32_t* count, VkExtensionProperties* out) {
          // A query for one layer's extensions goes to the driver unedited.
          if (layer) return CallReal<vkEnumerateInstanceExtensionProperties>(layer, count, out);
          std::vector<VkExtensionProperties> list;
          const VkResult result = EnumerateExtensionProperties(
              [](uint32_t* n, VkExtensionProperties* p) {
                  return CallReal<vkEnumerateInstanceExtensionProperties>(nullptr, n, p);
              },
              &list);
          // A failed enumeration goes back to the caller as it is, without running the edit on an
          // incomplete list.
          if (result != VK_SUCCESS) return result;
          edit(list);
          return answerEnumeration(list, count, out);
      }) {}

// Works like the instance version, but the edit also receives the GPU, so two GPUs can be given
// different lists.
DeviceExtensionEdit::DeviceExtensionEdit(Edit edit)
    : m_wrap([edit = std::move(edit)](VkPhysicalDevice gpu, const char* layer, uint32_t* count,
                                      VkExtensionProperties* out) {
          if (layer) return CallReal<vkEnumerateDeviceExtensionProperties>(gpu, layer, count, out);
          std::vector<VkExtensionProperties> list;
          const VkResult result = EnumerateExtensionProperties(
              [gpu](uint32_t* n, VkExtensionProperties* p) {
                  return CallReal<vkEnumerateDeviceExtensionProperties>(gpu, nullptr, n, p);
              },
              &list);
          if (result != VK_SUCCESS) return result;
          edit(gpu, list);
          return answerEnumeration(list, count, out);
      }) {}

// Records what vkCreateInstance is asked for, then calls the driver without the extensions named
// as unknown to it. A test can thus offer an invented extension and still get a working instance.
InstanceCreateWatch::InstanceCreateWatch(std::vector<std::string> unknownToDriver)
    : m_unknown(std::move(unknownToDriver)),
      m_wrap([this](const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator, VkInstance* made) {
          Call call;
          // Both the application info and the names in it may be null; the record then holds empty
          // strings or its defaults.
          if (const VkApplicationInfo* app = info->pApplicationInfo) {
              call.applicationName = app->pApplicationName ? app->pApplicationName : "";
              call.engineName = app->pEngineName ? app->pEngineName : "";
              call.applicationVersion = app->applicationVersion;
              call.engineVersion = app->engineVersion;
              call.apiVersion = app->apiVersion;
          }
          call.layers = namesOf(info->ppEnabledLayerNames, info->enabledLayerCount);
          call.extensions = namesOf(info->ppEnabledExtensionNames, info->enabledExtensionCount);
          const std::vector<const char*> known = knownNames(call.extensions, m_unknown);
          // A shallow copy with only the extension list replaced; `known` has to live until the
          // driver returns.
          VkInstanceCreateInfo passed = *info;
          passed.enabledExtensionCount = static_cast<uint32_t>(known.size());
          passed.ppEnabledExtensionNames = known.data();
          call.result = CallReal<vkCreateInstance>(&passed, allocator, made);
          // Stored after the call so that the result is part of the record, which means failed
          // creations are recorded too.
          m_calls.push_back(call);
          return call.result;
      }) {}

// Records the layers, extensions, features, structure chain and queues of each vkCreateDevice
// call. Extensions and queue counts that the driver would refuse are then taken out of the request
// that goes on.
DeviceCreateWatch::DeviceCreateWatch(std::vector<std::string> unknownToDriver)
    : m_unknown(std::move(unknownToDriver)),
      m_wrap([this](VkPhysicalDevice gpu, const VkDeviceCreateInfo* info, const VkAllocationCallbacks* allocator,
                    VkDevice* made) {
          Call call;
          call.layers = namesOf(info->ppEnabledLayerNames, info->enabledLayerCount);
          call.extensions = namesOf(info->ppEnabledExtensionNames, info->enabledExtensionCount);
          // A null pointer is allowed, and is what a caller passes when the features are in the
          // chain; the record then keeps its defaults.
          if (info->pEnabledFeatures) call.features = *info->pEnabledFeatures;
          // Chained Vulkan structures all begin with sType and pNext, so the list can be walked
          // through the base type and cast once the type is known.
          for (auto* s = static_cast<const VkBaseInStructure*>(info->pNext); s; s = s->pNext) {
              call.chain.push_back(s->sType);
              if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINE_RASTERIZATION_FEATURES_EXT)
                  call.bresenhamLines =
                      reinterpret_cast<const VkPhysicalDeviceLineRasterizationFeaturesEXT*>(s)->bresenhamLines;
          }
          // The queues the GPU really has: a test may report more families' queues than lavapipe's one.
          uint32_t familyCount = 0;
          // Goes beneath a test's own wrapper on this query; the invented queue counts would
          // defeat the limit applied below.
          CallBeneath<vkGetPhysicalDeviceQueueFamilyProperties>(gpu, &familyCount, nullptr);
          std::vector<VkQueueFamilyProperties> families(familyCount);
          CallBeneath<vkGetPhysicalDeviceQueueFamilyProperties>(gpu, &familyCount, families.data());
          std::vector<VkDeviceQueueCreateInfo> queues;
          for (uint32_t i = 0; i < info->queueCreateInfoCount; ++i) {
              const VkDeviceQueueCreateInfo& q = info->pQueueCreateInfos[i];
              call.queues.push_back({q.queueFamilyIndex, {q.pQueuePriorities, q.pQueuePriorities + q.queueCount}});
              VkDeviceQueueCreateInfo kept = q;
              // If 2 queues are asked of a family that has 1, the driver gets 1 and the record
              // keeps both priorities. The longer priority array does no harm, as only queueCount
              // entries are read. The family index is used unchecked, so it must be one the GPU
              // really has.
              kept.queueCount = std::min(q.queueCount, families[q.queueFamilyIndex].queueCount);
              queues.push_back(kept);
          }
          const std::vector<const char*> known = knownNames(call.extensions, m_unknown);
          VkDeviceCreateInfo passed = *info;
          passed.enabledExtensionCount = static_cast<uint32_t>(known.size());
          passed.ppEnabledExtensionNames = known.data();
          passed.pQueueCreateInfos = queues.data();
          m_calls.push_back(call);
          return CallReal<vkCreateDevice>(gpu, &passed, allocator, made);
      }) {}

// Looks at the latest device only, and at the names as they were asked for, including those held
// back from the driver. Before any device it is false.
bool DeviceCreateWatch::Enabled(std::string_view extension) const {
    if (m_calls.empty()) return false;
    const std::vector<std::string>& names = m_calls.back().extensions;
    return std::find(names.begin(), names.end(), extension) != names.end();
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
    // Copied before the change, since setenv and unsetenv may invalidate the pointer getenv
    // returned. No value stays distinct from an empty one, so the destructor knows whether to set
    // or to unset.
    if (const char* previous = std::getenv(name)) m_previous = previous;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// Puts back the value found at construction. Overlapping scopes on one variable must therefore end
// in reverse order.
ScopedEnv::~ScopedEnv() {
    if (m_previous)
        setenv(m_name.c_str(), m_previous->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

// Opens a window on the test's own X server and gives it to the host as the render window. On
// failure the test is marked and m_display stays null, which the destructor checks.
X11Window::X11Window(uint32_t width, uint32_t height, unsigned long background) : m_width(width), m_height(height) {
    if (!m_server.ready()) {
        ADD_FAILURE() << "no X server: " << m_server.error();
        return;
    }
    Display* display = XOpenDisplay(m_server.name().c_str());
    if (!display) {
        ADD_FAILURE() << "cannot open " << m_server.name();
        return;
    }
    const int screen = DefaultScreen(display);
    m_window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, width, height, 0,
                                   BlackPixel(display, screen), background);
    XMapWindow(display, m_window);
    XClearWindow(display, m_window);
    // Waits until the server has handled the requests, so the window exists before another
    // connection uses it.
    XSync(display, 0);
    m_display = display;
    // The host takes plain pointers, so the X window number travels inside one.
    GsHost::SetRenderWindow(m_display, reinterpret_cast<void*>(static_cast<uintptr_t>(m_window)));
    GsHost::SetRenderWindowSize(static_cast<int32_t>(width), static_cast<int32_t>(height));
}

// The host lets go of the window before it is destroyed. The windows go before the connection they
// were made on.
X11Window::~X11Window() {
    GsHost::SetRenderWindow(nullptr, nullptr);
    if (!m_display) return;
    auto* display = static_cast<Display*>(m_display);
    if (m_second) XDestroyWindow(display, m_second);
    XDestroyWindow(display, m_window);
    XCloseDisplay(display);
}

std::vector<uint8_t> X11Window::ReadPixels() const {
    auto* display = static_cast<Display*>(m_display);
    // Once a second window is open it is the one rendered to, so it is the one read.
    const Window shown = m_second ? m_second : m_window;
    XWindowAttributes attributes;
    XSync(display, 0);
    // The size comes from the server, not from the stored numbers, and so also fits the second
    // window.
    XGetWindowAttributes(display, shown, &attributes);
    XImage* image = XGetImage(display, shown, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) {
        ADD_FAILURE() << "XGetImage failed";
        return {};
    }
    std::vector<uint8_t> rgba;
    rgba.reserve(size_t{4} * attributes.width * attributes.height);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x) {
            // The shifts expect red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. A pixel
            // of 0x00FF00 becomes 0, 255, 0 with alpha set to 255.
            const unsigned long pixel = image->f.get_pixel(image, x, y);
            rgba.insert(rgba.end(), {static_cast<uint8_t>((pixel & image->red_mask) >> 16),
                                     static_cast<uint8_t>((pixel & image->green_mask) >> 8),
                                     static_cast<uint8_t>(pixel & image->blue_mask), 255});
        }
    image->f.destroy_image(image);
    return rgba;
}

void X11Window::Resize(uint32_t width, uint32_t height) {
    auto* display = static_cast<Display*>(m_display);
    XResizeWindow(display, m_window, width, height);
    // The server has resized the window before the host hears of the new size.
    XSync(display, 0);
    m_width = width;
    m_height = height;
    GsHost::SetRenderWindowSize(static_cast<int32_t>(width), static_cast<int32_t>(height));
}

// Makes a second window on the same display the render window, for tests that change windows under
// a device. The first stays open, and the destructor removes both.
unsigned long X11Window::OpenSecondWindow(uint32_t width, uint32_t height) {
    auto* display = static_cast<Display*>(m_display);
    const int screen = DefaultScreen(display);
    m_second = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, width, height, 0,
                                   BlackPixel(display, screen), WhitePixel(display, screen));
    XMapWindow(display, m_second);
    XClearWindow(display, m_second);
    XSync(display, 0);
    GsHost::SetRenderWindow(m_display, reinterpret_cast<void*>(static_cast<uintptr_t>(m_second)));
    GsHost::SetRenderWindowSize(static_cast<int32_t>(width), static_cast<int32_t>(height));
    return m_second;
}

// Makes the loader find two drivers by giving it two copies of lavapipe, each with its own
// manifest. One file listed twice would be mapped only once. The files are in the caller's folder,
// which has to outlive this object's use.
TwoLavapipes::TwoLavapipes(const testing_support::TempDir& folder) {
    const std::string lavapipe = lavapipeLibrary();
    if (lavapipe.empty()) return;
    std::string files;
    for (const char* copy : {"lvp_copy_a", "lvp_copy_b"}) {
        const fs::path library = folder / (std::string(copy) + ".so");
        fs::copy_file(lavapipe, library, fs::copy_options::overwrite_existing);
        // Pinned so that a leak report can still name the copy, which the suppression for
        // /lvp_copy_ relies on.
        pinLibrary(library.string());
        const fs::path manifest =
            folder.write(std::string(copy) + ".json", R"({"file_format_version": "1.0.0", "ICD": {"library_path": ")" +
                                                          library.string() + R"(", "api_version": "1.3.230"}})");
        // The loader takes a colon-separated list, so the result has the form a.json:b.json.
        files += (files.empty() ? "" : ":") + manifest.string();
    }
    // Set only after both manifests are written; with no library found the environment stays as it
    // was.
    m_icds.emplace("VK_ICD_FILENAMES", files);
}

// Records pipeline barriers with the command buffer they go to. When they are swallowed they are
// recorded but do not reach the driver, so a test can issue barriers that would not be valid
// there.
CommandLog::CommandLog(bool swallowBarriers)
    : m_barrier([this, swallowBarriers](VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                                        VkDependencyFlags flags, uint32_t memoryCount, const VkMemoryBarrier* memory,
                                        uint32_t bufferCount, const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                        const VkImageMemoryBarrier* images) {
          m_commands.push_back({"vkCmdPipelineBarrier", cb});
          // The arrays are copied, as the caller's are only good during the call. Global memory
          // barriers are passed on but not kept.
          m_barriers.push_back({cb, src, dst, flags, {buffers, buffers + bufferCount}, {images, images + imageCount}});
          if (!swallowBarriers)
              CallReal<vkCmdPipelineBarrier>(cb, src, dst, flags, memoryCount, memory, bufferCount, buffers, imageCount,
                                             images);
      }) {}

std::vector<std::string> CommandLog::names() const {
    std::vector<std::string> out;
    for (const RecordedCommand& c : m_commands) out.push_back(c.name);
    return out;
}

// Keeps the order of recording within one command buffer, even when several are recorded in turn.
std::vector<std::string> CommandLog::namesIn(VkCommandBuffer commandBuffer) const {
    std::vector<std::string> out;
    for (const RecordedCommand& c : m_commands)
        if (c.commandBuffer == commandBuffer) out.push_back(c.name);
    return out;
}

void CommandLog::clear() {
    m_commands.clear();
    m_barriers.clear();
}

// Copies a rectangle of a texture level to the CPU and returns its rows tightly packed. The steps
// have to be in this order: copy, flush so that the GPU has finished, map, read, unmap.
std::vector<uint8_t> ReadBack(GSDeviceVK& device, GSTexture& texture, const GSRect& rect, uint32_t level) {
    const auto w = static_cast<uint32_t>(rect.right - rect.left), h = static_cast<uint32_t>(rect.bottom - rect.top);
    std::unique_ptr<GSDownloadTexture> readback = device.NewReadbackTexture(w, h, texture.format);
    if (!readback) {
        ADD_FAILURE() << "no read-back texture";
        return {};
    }
    const GSRect whole{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
    // The rectangle lands at the origin of a read-back texture of just its size, whatever its
    // place in the source.
    readback->CopyRectFromTexture(whole, &texture, rect, level, false);
    readback->FlushReadback();
    EXPECT_TRUE(readback->Map(whole));
    uint32_t offset = 0, rowBytes = 0, rows = 0;
    readback->RegionLayout(whole, offset, rowBytes, rows);
    std::vector<uint8_t> bytes;
    for (uint32_t row = 0; row < rows; ++row) {
        // Rows in mapped memory are mappedPitch apart, which may be more than rowBytes; copying
        // row by row leaves the padding out.
        const uint8_t* start = readback->mappedPointer + offset + size_t{row} * readback->mappedPitch;
        bytes.insert(bytes.end(), start, start + rowBytes);
    }
    readback->Unmap();
    return bytes;
}

std::string VulkanInfoField(std::string_view name, bool summary) {
    // One report of each kind per process, read without a display: only the GPU is asked about.
    static std::string reports[2];
    // The flag picks the slot: 0 for the full report, 1 for the summary.
    std::string& report = reports[summary];
    if (report.empty()) {
        std::vector<std::string> argv = {VULKANINFO};
        if (summary) argv.push_back("--summary");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const testing_support::ProcessResult r = testing_support::runProcess(
            argv, {}, {std::string("XDG_RUNTIME_DIR=") + (runtime ? runtime : ""), "DISPLAY=", "WAYLAND_DISPLAY="});
        EXPECT_EQ(r.exitCode, 0) << "vulkaninfo: " << r.err;
        report = r.out;
    }
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find_first_not_of(" \t");
        // The name has to start the line, after any indentation; the first line that fits gives
        // the value.
        if (start == std::string::npos || line.compare(start, name.size(), name) != 0) continue;
        const size_t equals = line.find('=', start + name.size());
        // Only blanks may stand between the name and the equals sign, so a search for "driver"
        // does not stop at "driverName = x".
        if (equals == std::string::npos || line.find_first_not_of(" \t", start + name.size()) != equals) continue;
        std::string value = line.substr(line.find_first_not_of(' ', equals + 1));
        // Cuts trailing blanks and a carriage return: "  driverName = llvmpipe " gives "llvmpipe".
        return value.substr(0, value.find_last_not_of(" \r") + 1);
    }
    ADD_FAILURE() << "vulkaninfo has no " << name;
    return {};
}

// ---------------------------------------------------------------------------------------------------------------

void VKTest::SetUp() {
    // Runs once per process, at the first test's set-up. After it, unloading Vulkan between tests
    // no longer unmaps these libraries.
    static const bool pinned = [] {
        pinLibrary(kLoader);
        pinLibrary(lavapipeLibrary());
        pinLibrary(kValidationLayerLibrary);
        return true;
    }();
    (void)pinned;

    const fs::path runtime = temp / "runtime";
    fs::create_directories(runtime);
    // A runtime directory must be accessible to its owner alone, whatever the umask made of it.
    chmod(runtime.c_str(), 0700);
    m_runtimeDir.emplace("XDG_RUNTIME_DIR", runtime.string());

    // The validation layer's error log, emptied for each test.
    ClearValidationLog();
    // Read by the layer when an instance is created, so both variables are set before any test
    // makes one.
    m_layerSettings.emplace("VK_LAYER_SETTINGS_PATH", ProcessValidationLog().settingsFolder.string());
    m_layerEnables.emplace("VK_LAYER_ENABLES", kValidationEnables);

    const fs::path resources = temp / "resources";
    const fs::path shaders = fs::path(CORVANE_SOURCE_DIR) / "shaders";
    fs::create_directories(resources);
    if (fs::is_directory(shaders)) fs::copy(shaders, resources / "shaders", fs::copy_options::recursive);
    // Kept so that TearDown can put back the folders the process had before the test.
    m_previousFolders = ActiveRendererFolders();
    ActiveRendererFolders().resources = resources.string();
    // The shader cache's files and the dumps of failed compilations stay in the test's folder.
    const fs::path cache = temp / "cache";
    fs::create_directories(cache);
    ActiveRendererFolders().cache = cache.string();

    ActiveGSOptions = GSRenderOptions{};
    // Set after the reset to defaults, so that tests run with the debug device unless they change
    // it.
    ActiveGSOptions.UseDebugDevice = 1;
    // The list is shared by the whole process, so the lines of the previous test are dropped
    // before the sink is connected.
    ClearLines();
    ConsoleSetCallbackSink(kLevelDev, &recordLine);
}

// Takes things down in order of dependence: the device, the instance, then the window the surface
// was on. Validation errors are checked only after that, so those raised during destruction count,
// and the sink is still connected until then.
void VKTest::TearDown() {
    if (device) ShutdownDevice();
    DestroyInstance();
    window.reset();
    ExpectNoValidationErrors();
    ConsoleSetCallbackSink(0, nullptr);
    ActiveGSOptions = GSRenderOptions{};
    ActiveRendererFolders() = m_previousFolders;
    m_layerSettings.reset();
    m_layerEnables.reset();
    m_runtimeDir.reset();
}

// On failure the device object is kept, so TearDown still shuts it down. A window has to be opened
// first if the test needs a swap chain.
bool VKTest::CreateDevice() {
    device = std::make_unique<GSDeviceVK>();
    return device->InitializeDevice(0, false);
}

void VKTest::ShutdownDevice() {
    device->ShutdownDevice();
    device.reset();
}

void VKTest::OpenWindow(uint32_t width, uint32_t height) {
    window = std::make_unique<X11Window>(width, height);
}

// Makes a bare instance for tests that work without a device. A failure unloads the library here;
// on success DestroyInstance does it, which TearDown calls too.
VkInstance VKTest::CreateInstance(const RenderWindowDesc& windowDesc, VulkanOptionalExtensions* extensions) {
    VulkanOptionalExtensions unused;
    if (!Vulkan::LoadVulkanLibrary(nullptr)) {
        ADD_FAILURE() << "no Vulkan loader";
        return VK_NULL_HANDLE;
    }
    instance = GSDeviceVK::CreateVulkanInstance(windowDesc, extensions ? extensions : &unused, false, true);
    if (!instance) {
        Vulkan::UnloadVulkanLibrary();
        return VK_NULL_HANDLE;
    }
    EXPECT_TRUE(Vulkan::LoadVulkanInstanceFunctions(instance));
    return instance;
}

// Does nothing without an instance, so a test may call it early. The library goes last, because
// vkDestroyInstance is code inside it.
void VKTest::DestroyInstance() {
    if (!instance) return;
    vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    Vulkan::UnloadVulkanLibrary();
}

// For tests that cause errors on purpose. Errors are gathered in two places, the console lines and
// the layer's own log, and both have to be emptied.
void VKTest::ForgetValidationErrors() {
    ClearLines();
    ClearValidationLog();
}

// Returns a copy made under the lock, so callers can go through it while new lines arrive.
std::vector<LogLine> VKTest::Lines() {
    std::lock_guard lock(logState().mutex);
    return logState().lines;
}

bool VKTest::HasLine(std::string_view text) {
    return CountLines(text) > 0;
}

// Counts lines that contain the text anywhere; two occurrences in one line count once.
size_t VKTest::CountLines(std::string_view text) {
    const std::vector<LogLine> all = Lines();
    return static_cast<size_t>(std::count_if(
        all.begin(), all.end(), [text](const LogLine& l) { return l.text.find(text) != std::string::npos; }));
}

std::string VKTest::LinesText() {
    std::string text;
    for (const LogLine& line : Lines()) text += line.text + "\n";
    return text;
}

void VKTest::ClearLines() {
    std::lock_guard lock(logState().mutex);
    logState().lines.clear();
}

// Checks both the console lines and the layer's own log, and adds a failure for each error, so all
// of them are shown.
void VKTest::ExpectNoValidationErrors() const {
    for (const LogLine& line : Lines())
        if (isValidationError(line)) ADD_FAILURE() << "validation error: " << line.text;
    for (const std::string& line : ValidationLogErrors()) ADD_FAILURE() << "validation error: " << line;
}

}  // namespace vk_test
