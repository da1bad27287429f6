// Texture-cache source rates on the headless device with its benchmark switch on: ResolveDrawSource of a
// cached 256 x 256 P_8 source with every block valid, among 500 cached sources over 64 pages; the same after
// a 64 x 32 upload into the texture before each lookup; and LookupHashCache of a 128 x 128 C_32 texture beside
// XXH3_64bits over the same bytes already linear, in the same run. Five interleaved rounds; the medians are
// printed.
//
// Goals: lookups of an unchanged texture at least 20 x 300,000 a second (5,000 draws a frame at 60 frames a
// second), and the hash-cache lookup's bytes a second at least half of XXH3's over linear bytes.

#include <fmt/core.h>
#include <xxhash.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "bench/BenchTiming.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"

namespace {

constexpr int kRounds = 5;
constexpr int kBatch = 1000;  // lookups per timed run
constexpr double kDrawsPerSecond = 300000.0;
constexpr int kOtherSources = 500;
constexpr uint32_t kPagesUsed = 64;

using bench::median;

uint64_t tex0Of(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t tw, uint32_t th) {
    return uint64_t{bp} | uint64_t{bw} << 14 | uint64_t{psm} << 20 | uint64_t{tw} << 26 | uint64_t{th} << 30;
}

}  // namespace

int main() {
    ActiveGSDevice = std::make_unique<GSDeviceHeadless>();
    auto& device = static_cast<GSDeviceHeadless&>(*ActiveGSDevice);
    auto owned = std::make_unique<GSRendererHW>();
    GSRendererHW& renderer = *owned;
    ActiveGSRenderer = std::move(owned);
    renderer.cachedFRAME.raw = 0x100;  // the draw renders far from the textures
    renderer.cachedZBUF.raw = 0x101;
    GSTextureCache& cache = *ActiveTextureCache;
    GSLocalMemory& memory = renderer.localMemory;
    std::mt19937 rng(1);
    for (uint32_t i = 0; i < kGSMemoryBytes; ++i) memory.vm[i] = static_cast<uint8_t>(rng());
    device.SetBenchmarkMode(true);

    // Block uploads: the lookup's cost is the search and the block bits, not a whole-texture hash.
    ActiveGSOptions.TexturePreloading = 0;
    const GIFRegCLAMP repeat{0};
    const GIFRegTEXA texa{0};
    const GIFRegFRAME frame = renderer.cachedFRAME;
    for (int i = 0; i < kOtherSources; ++i) {
        const uint32_t bp = static_cast<uint32_t>(i * 4) % (kPagesUsed * 32);
        const GSRect r{0, 0, 8, 8};
        cache.ResolveDrawSource(true, {tex0Of(bp, 1, psm::C_32, 3, 3)}, texa, repeat, r, nullptr, false, false, frame,
                                true, true);
    }
    const GIFRegTEX0 p8{tex0Of(0, 4, psm::P_8, 8, 8)};
    const GSRect whole{0, 0, 256, 256};
    const auto resolve = [&] {
        return cache.ResolveDrawSource(true, p8, texa, repeat, whole, nullptr, false, false, frame, true, true);
    };
    resolve();
    volatile uintptr_t sink = 0;
    const auto hits = [&] {
        for (int i = 0; i < kBatch; ++i) sink = sink + reinterpret_cast<uintptr_t>(resolve());
    };
    const auto afterUpload = [&] {
        for (int i = 0; i < kBatch; ++i) {
            cache.InvalidateCachedRange(0, 4, psm::P_8, {0, 0, 64, 32}, true);
            sink = sink + reinterpret_cast<uintptr_t>(resolve());
        }
    };

    // The hash-cache lookup of a 128 x 128 C_32 texture and XXH3 over the same bytes, linear.
    const GIFRegTEX0 c32{tex0Of(0x400, 2, psm::C_32, 7, 7)};
    const size_t textureBytes = size_t{128} * 128 * 4;
    std::vector<uint8_t> linear(textureBytes);
    memory.ReadTextureRect(GSMakeBufferLayout(0x400, 2, psm::C_32), {0, 0, 128, 128}, linear.data(), 128 * 4, 0);
    const auto lookup = [&] {
        bool paletted = false;
        GSTextureCache::HashCacheEntry* e = cache.LookupHashCache(c32, texa, paletted, nullptr, nullptr, {});
        if (e) --e->refcount;
    };
    const auto digest = [&] { sink = sink + XXH3_64bits(linear.data(), linear.size()); };

    std::vector<double> hitRate, uploadRate, lookupRate, digestRate;
    for (int round = 0; round < kRounds; ++round) {
        ActiveGSOptions.TexturePreloading = 0;
        hitRate.push_back(kBatch / bench::secondsPerRun(hits, 0.2));
        uploadRate.push_back(kBatch / bench::secondsPerRun(afterUpload, 0.2));
        ActiveGSOptions.TexturePreloading = 2;
        lookupRate.push_back(textureBytes / bench::secondsPerRun(lookup, 0.2));
        digestRate.push_back(textureBytes / bench::secondsPerRun(digest, 0.2));
    }
    device.SetBenchmarkMode(false);

    fmt::print("texture-cache sources, medians of {} interleaved rounds\n", kRounds);
    fmt::print("{:<60} {:>14.0f}\n", "ResolveDrawSource, 256x256 P_8 cached, lookups/s", median(hitRate));
    fmt::print("{:<60} {:>14.0f}\n", "  the same after a 64x32 upload into it, lookups/s", median(uploadRate));
    fmt::print("{:<60} {:>14.0f}\n", "LookupHashCache, 128x128 C_32, bytes/s", median(lookupRate));
    fmt::print("{:<60} {:>14.0f}\n", "XXH3_64bits over the same bytes linear, bytes/s", median(digestRate));
    fmt::print("cached lookups / 300,000 a second: {:.1f} (goal >= 20)\n", median(hitRate) / kDrawsPerSecond);
    fmt::print("hash-cache lookup bytes / XXH3 bytes: {:.2f} (goal >= 0.5)\n", median(lookupRate) / median(digestRate));

    ActiveGSRenderer.reset();
    ActiveGSDevice.reset();
    return 0;
}
