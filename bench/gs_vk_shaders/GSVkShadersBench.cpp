// The Vulkan device's creation on lavapipe with an empty cache folder (every utility shader compiled through
// shaderc) and with the folder the first creation filled (the SPIR-V read back from the index/blob pair), and
// the number of compilations each asked for. Each figure is the median of five runs, cold and warm interleaved,
// each pair in a fresh folder.

#include <fmt/core.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/BenchTiming.h"
#include "bench/VkBenchScratch.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKShaderCache.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

using bench::median;

struct Creation {
    double seconds = -1;
    uint64_t compiled = 0;
};

// Creates a device (timing InitializeDevice) and shuts it down; a negative time when creation failed.
Creation create() {
    Creation c;
    const uint64_t before = ShadercCompileCount();
    auto device = std::make_unique<GSDeviceVK>();
    const auto start = Clock::now();
    const bool made = device->InitializeDevice(0, false);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    c.compiled = ShadercCompileCount() - before;
    device->ShutdownDevice();
    if (made) c.seconds = seconds;
    return c;
}

}  // namespace

int main() {
    bench::VkScratch scratch("gs-vk-shaders");
    ActiveGSOptions = GSRenderOptions{};
    std::vector<double> cold, warm;
    uint64_t coldCompiled = 0, warmCompiled = 0;
    for (int run = 0; run < kRuns; ++run) {
        const fs::path cache = scratch.root() / fmt::format("cache{}", run);
        fs::create_directories(cache);
        ActiveRendererFolders().cache = cache.string();
        const Creation c = create(), w = create();
        if (c.seconds < 0 || w.seconds < 0) {
            fmt::print("gs_vk_shaders: no Vulkan device (lavapipe) or no shaderc\n");
            return 1;
        }
        cold.push_back(c.seconds);
        warm.push_back(w.seconds);
        coldCompiled = std::max(coldCompiled, c.compiled);
        warmCompiled = std::max(warmCompiled, w.compiled);
    }
    const double coldMedian = median(cold), warmMedian = median(warm);
    fmt::print("Vulkan device creation on lavapipe, median of {} (shared machine: figures vary between runs)\n", kRuns);
    fmt::print("empty cache folder: {:7.1f} ms, {} shaders compiled\n", coldMedian * 1e3, coldCompiled);
    fmt::print("warm cache folder:  {:7.1f} ms, {} shaders compiled\n", warmMedian * 1e3, warmCompiled);
    fmt::print("warm / cold: {:.2f} (goal: at most 0.50 and no compilation): {}\n", warmMedian / coldMedian,
               warmMedian <= coldMedian / 2 && warmCompiled == 0 ? "met" : "not met");
    return 0;
}
