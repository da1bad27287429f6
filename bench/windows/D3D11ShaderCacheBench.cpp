// The Direct3D 11 shader cache on Wine: per shader variant, the cold path (compile, append to the files, create)
// against the warm one (three MD5 digests, the lookup, a seek and a read of the blob file, create), over 200
// variants of the hardware-draw pixel shader. Goal: warm at least 20 times faster than cold. Median of five
// rounds, each in fresh cache files.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/BenchTiming.h"
#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/Renderers/DX11/GSShaderCache11.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kVariants = 200;
constexpr int kRounds = 5;
constexpr double kGoalRatio = 20.0;

// The variants' define lists, built before the clock runs: making them is not the cache's work.
std::vector<ShaderDefineList> variantDefines() {
    std::vector<ShaderDefineList> lists(kVariants);
    for (int v = 0; v < kVariants; ++v) {
        PixelShaderKey key;
        key.words[0] = static_cast<uint32_t>(v) << 8;  // aem, fba, fog, iip, date, ...: one variant each
        BuildPixelShaderDefines(lists[v], key, true, false);
        lists[v].BuildPointerArray();
    }
    return lists;
}

// Microseconds per variant of making every variant's pixel shader through the cache, and of only finding its
// bytecode.
double microsecondsPerVariant(GSShaderCache11& cache, ID3D11Device* device, const std::string& source,
                              std::vector<ShaderDefineList>& lists, bool create) {
    const auto start = Clock::now();
    for (ShaderDefineList& defines : lists) {
        const D3D_SHADER_MACRO* macros = AsD3DMacros(defines.BuildPointerArray());
        const bool made =
            create ? static_cast<bool>(cache.PixelShaderFor(device, source, macros, "ps_main"))
                   : static_cast<bool>(cache.GetShaderBlob(gs_shader_kind::kPixel, source, macros, "ps_main"));
        if (!made) std::fprintf(stderr, "a variant did not compile\n");
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kVariants;
}

// Microseconds per variant of the three digests of its key alone.
double keyMicroseconds(const std::string& source, std::vector<ShaderDefineList>& lists) {
    const auto start = Clock::now();
    uint64_t sink = 0;
    for (ShaderDefineList& defines : lists)
        sink += MakeShaderCacheKey(gs_shader_kind::kPixel, source, defines.BuildPointerArray(), "ps_main").kind;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kVariants;
    return sink == ~0ull ? 0.0 : us;
}

using bench::median;

}  // namespace

int main() {
    const std::string tfx = PathUtil::Join(CORVANE_FIXTURES, "d3d11/resources/shaders/dx11/tfx.fx");
    const std::optional<std::string> source = FsUtil::ReadTextFile(tfx.c_str());
    if (!source) {
        std::fprintf(stderr, "cannot read %s\n", tfx.c_str());
        return 1;
    }
    D3DRef<ID3D11Device> device;
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1, D3D11_SDK_VERSION,
                                 device.GetAddressOf(), nullptr, nullptr))) {
        std::fprintf(stderr, "no Direct3D 11 device\n");
        return 1;
    }

    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "corvane-shader-cache-bench";
    std::vector<ShaderDefineList> lists = variantDefines();
    std::vector<double> cold, warm, warmBlob, keys;
    for (int round = 0; round < kRounds; ++round) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ActiveRendererFolders().cache = folder.string();
        {
            GSShaderCache11 cache;
            cache.OpenFiles(D3D_FEATURE_LEVEL_11_0, false);
            cold.push_back(microsecondsPerVariant(cache, device.Get(), *source, lists, true));
        }
        GSShaderCache11 cache;
        cache.OpenFiles(D3D_FEATURE_LEVEL_11_0, false);
        warm.push_back(microsecondsPerVariant(cache, device.Get(), *source, lists, true));
        warmBlob.push_back(microsecondsPerVariant(cache, device.Get(), *source, lists, false));
        keys.push_back(keyMicroseconds(*source, lists));
    }
    std::filesystem::remove_all(folder);

    const double coldMedian = median(cold), warmMedian = median(warm);
    std::printf("d3d11_shader_cache: %d pixel-shader variants, median of %d rounds (Wine's compiler and device)\n",
                kVariants, kRounds);
    std::printf("  cold (compile, append, create):             %9.1f us per variant\n", coldMedian);
    std::printf("  warm (3 MD5s, lookup, seek, read, create):  %9.1f us per variant\n", warmMedian);
    std::printf("    of which finding the bytecode (no create): %8.1f us\n", median(warmBlob));
    std::printf("    of which the three digests:               %8.1f us\n", median(keys));
    std::printf("  warm is %.1f times faster (goal: at least %.0f times): %s\n", coldMedian / warmMedian, kGoalRatio,
                coldMedian / warmMedian >= kGoalRatio ? "met" : "NOT met");
    return 0;
}
