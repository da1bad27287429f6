// Texture-cache target lookups on the headless device (its benchmark switch on, so only the cache's own work
// is timed), with 64 targets in each list: ResolveDrawTarget finding the front colour target at its exact
// base, ResolveDrawTarget finding the 32nd (its result not marked used, so it stays where it is), and
// InvalidateCachedRange of a 64 x 32 upload that hits one target. Five interleaved rounds; the medians are
// printed.
//
// Goal: the front hit and the invalidation at least 20 x 300,000 a second (5,000 draws a frame at 60 frames a
// second).

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bench/BenchTiming.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"

namespace {

constexpr int kRounds = 5;
constexpr int kBatch = 10000;  // calls per timed run
constexpr int kTargetsPerList = 64;
constexpr uint32_t kBlocksPerTarget = 64;  // 64 x 64 C_32: two pages
constexpr uint32_t kDepthBase = 0x1000;
constexpr double kLookupsPerSecondNeeded = 300000.0;

using bench::median;

GIFRegTEX0 tex0Of(uint32_t bp, uint32_t bw, uint32_t psm) {
    return {uint64_t{bp} | uint64_t{bw} << 14 | uint64_t{psm} << 20};
}

}  // namespace

int main() {
    ActiveGSDevice = std::make_unique<GSDeviceHeadless>();
    auto& device = static_cast<GSDeviceHeadless&>(*ActiveGSDevice);
    ActiveGSRenderer = std::make_unique<GSRendererHW>();
    GSTextureCache& cache = *ActiveTextureCache;

    // Colour targets at blocks 0, 64, ... and depth targets from block 0x1000 on; the last made is in front.
    for (int type = 0; type < 2; ++type) {
        for (int k = 0; k < kTargetsPerList; ++k) {
            const uint32_t bp = (type ? kDepthBase : 0) + static_cast<uint32_t>(k) * kBlocksPerTarget;
            GSTextureCache::Target* t =
                cache.AllocateTarget(tex0Of(bp, 1, type ? psm::Z_32 : psm::C_32), 64, 64, 1.0f, type, true);
            t->validRect = {0, 0, 64, 64};
            t->RecomputeEndBlock();
            t->drawnRect = t->validRect;
            t->validRGB = t->validAlphaLow = t->validAlphaHigh = 1;
        }
    }
    const auto request = [](uint32_t bp) {
        GSTextureCache::TargetRequest q;
        q.TEX0 = tex0Of(bp, 1, psm::C_32);
        q.size = {64, 64};
        q.drawRect = {0, 0, 8, 8};
        q.used = false;
        return q;
    };
    const GSTextureCache::TargetRequest front = request((kTargetsPerList - 1) * kBlocksPerTarget);
    const GSTextureCache::TargetRequest middle = request((kTargetsPerList - 32) * kBlocksPerTarget);
    volatile uintptr_t sink = 0;
    const auto lookups = [&](const GSTextureCache::TargetRequest& q) {
        return [&] {
            for (int i = 0; i < kBatch; ++i) sink = sink + reinterpret_cast<uintptr_t>(cache.ResolveDrawTarget(q));
        };
    };
    // The upload: the upper page of the colour target at block 0x400.
    const auto invalidations = [&] {
        for (int i = 0; i < kBatch; ++i) cache.InvalidateCachedRange(0x400, 1, psm::C_32, {0, 0, 64, 32}, true);
    };

    device.SetBenchmarkMode(true);
    std::vector<double> frontRate, middleRate, invalidationRate;
    for (int round = 0; round < kRounds; ++round) {
        frontRate.push_back(kBatch / bench::secondsPerRun(lookups(front), 0.2));
        middleRate.push_back(kBatch / bench::secondsPerRun(lookups(middle), 0.2));
        invalidationRate.push_back(kBatch / bench::secondsPerRun(invalidations, 0.2));
    }
    device.SetBenchmarkMode(false);

    // The repeated upload merges into one dirty region of the target it hits; the list does not grow.
    size_t dirtyRegions = 0;
    for (uint16_t i = cache.targetLists[0].First(); i != FastList<GSTextureCache::Target*>::kEnd;
         i = cache.targetLists[0].Next(i))
        dirtyRegions += cache.targetLists[0].Value(i)->dirtyRegions.size();

    const auto ratio = [](const std::vector<double>& v) { return median(v) / kLookupsPerSecondNeeded; };
    fmt::print("texture-cache target lookups, {} targets in each list, medians of {} interleaved rounds\n",
               kTargetsPerList, kRounds);
    fmt::print("{:<52} {:>12} {:>10}\n", "", "calls/s", "/ 300,000");
    fmt::print("{:<52} {:>12.0f} {:>10.1f}  (goal >= 20)\n", "ResolveDrawTarget, the front target", median(frontRate),
               ratio(frontRate));
    fmt::print("{:<52} {:>12.0f} {:>10.1f}\n", "ResolveDrawTarget, the 32nd target", median(middleRate),
               ratio(middleRate));
    fmt::print("{:<52} {:>12.0f} {:>10.1f}  (goal >= 20)\n", "InvalidateCachedRange, a 64x32 upload over one target",
               median(invalidationRate), ratio(invalidationRate));
    fmt::print("dirty regions of the colour targets after the uploads: {}\n", dirtyRegions);

    ActiveGSRenderer.reset();
    ActiveGSDevice.reset();
    return 0;
}
