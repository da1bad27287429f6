// Texture-cache translation and upload rates on the headless device: TranslateRect of page-aligned and
// block-offset rectangles with the layout memo cold (every call a miss) and warm, AddDirtyRectForWrite
// of a 64 x 64 upload into a target of another width at a block offset, and UploadDirtyRegions of a 256 x 256
// C_32 region with the device's benchmark switch on (only the cache's own work: reading local memory into the
// mapped temporary texture, the alpha scan and the batch) beside GSLocalMemory::ReadTextureRect of the same
// area in the same run. Five interleaved rounds; the medians are printed.
//
// Goals: memo-warm translations at least 10 x 300,000 a second (5,000 translated writes a frame at 60 frames a
// second), and the upload's bytes a second at least half of the read's: the upload costs at most twice the read
// it needs.

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "bench/BenchTiming.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"

namespace {

constexpr int kRounds = 5;
constexpr int kBatch = 1000;  // calls per timed run of the translations
constexpr double kTranslationsPerSecondNeeded = 300000.0;
constexpr int32_t kUploadSide = 256;

using bench::median;

uint64_t tex0Of(uint32_t bp, uint32_t bw, uint32_t psm) {
    return uint64_t{bp} | uint64_t{bw} << 14 | uint64_t{psm} << 20;
}

}  // namespace

int main() {
    ActiveGSDevice = std::make_unique<GSDeviceHeadless>();
    auto& device = static_cast<GSDeviceHeadless&>(*ActiveGSDevice);
    ActiveGSRenderer = std::make_unique<GSRendererHW>();
    GSTextureCache& cache = *ActiveTextureCache;
    GSLocalMemory& memory = ActiveGSRenderer->localMemory;
    std::mt19937 rng(1);
    for (uint32_t i = 0; i < kGSMemoryBytes; ++i) memory.vm[i] = static_cast<uint8_t>(rng());

    // A 640 x 448 C_32 frame buffer at block 0x1000.
    const uint32_t tbp = 0x1000, tbw = 10;
    const GSRect valid{0, 0, 640, 448};
    const uint32_t tEnd = GSLocalMemory::RectEndBlock(tbp, tbw, psm::C_32, valid);
    // A batch of distinct rectangles: cold, every call misses the memo (emptied before the batch); warm, the
    // same batch again.
    const auto translate = [&](uint32_t offsetBlocks, int i) {
        const int32_t x = i % 40, y = i / 40;
        return cache.TranslateRect(tbp, tEnd, tbw, psm::C_32, valid, tbp + offsetBlocks, psm::C_32, tbw,
                                   {x, y, x + 64, y + 32}, false);
    };
    volatile int32_t sink = 0;
    const auto translations = [&](uint32_t offsetBlocks, bool cold) {
        return [&, offsetBlocks, cold] {
            if (cold) cache.layoutRectMemo.clear();
            for (int i = 0; i < kBatch; ++i) sink = sink + translate(offsetBlocks, i).right;
        };
    };

    // The write target: C_32 of width 10; the write: C_32 of width 1, 64 x 64, 4 blocks into page 3 of it.
    auto* target = new GSTextureCache::Target();
    target->texture = device.ObtainRenderTarget(640, 448, gs_texture_format::kColor, true, true);
    target->TEX0.raw = tex0Of(tbp, tbw, psm::C_32);
    target->unscaledSize = {640, 448};
    target->scale = 1.0f;
    target->validRect = valid;
    target->RecomputeEndBlock();
    cache.targetMemoryUsage += GSTextureCache::CountedBytes(target->texture);
    cache.targetLists[GSTextureCache::kColorTarget].InsertFrontGrowing(target);
    const auto writes = [&] {
        for (int i = 0; i < kBatch; ++i) {
            target->dirtyRegions.clear();
            cache.AddDirtyRectForWrite(tbp + 3 * 32 + 4, psm::C_32, 1, *target, {0, 0, 64, 64});
        }
    };

    // The upload and its read.
    const GSRect region{0, 0, kUploadSide, kUploadSide};
    const auto upload = [&] {
        target->AddDirtyRegion(region, psm::C_32, tbw, 15, true);
        cache.UploadDirtyRegions(*target, true);
    };
    std::vector<uint8_t> linear(size_t{kUploadSide} * kUploadSide * 4);
    const GSBufferLayout layout = GSMakeBufferLayout(tbp, tbw, psm::C_32);
    const uint64_t texa = uint64_t{0x80} << 32;
    const auto read = [&] { memory.ReadTextureRect(layout, region, linear.data(), kUploadSide * 4, texa); };
    const double regionBytes = double{kUploadSide} * kUploadSide * 4;

    device.SetBenchmarkMode(true);
    std::vector<double> pageCold, pageWarm, offsetCold, offsetWarm, writeRate, uploadRate, readRate;
    for (int round = 0; round < kRounds; ++round) {
        pageCold.push_back(kBatch / bench::secondsPerRun(translations(32, true), 0.2));
        pageWarm.push_back(kBatch / bench::secondsPerRun(translations(32, false), 0.2));
        offsetCold.push_back(kBatch / bench::secondsPerRun(translations(36, true), 0.2));
        offsetWarm.push_back(kBatch / bench::secondsPerRun(translations(36, false), 0.2));
        writeRate.push_back(kBatch / bench::secondsPerRun(writes, 0.2));
        uploadRate.push_back(regionBytes / bench::secondsPerRun(upload, 0.2));
        readRate.push_back(regionBytes / bench::secondsPerRun(read, 0.2));
    }
    device.SetBenchmarkMode(false);

    fmt::print("texture-cache translation and upload, medians of {} interleaved rounds\n", kRounds);
    fmt::print("{:<44} {:>14} {:>14}\n", "TranslateRect", "cold calls/s", "warm calls/s");
    fmt::print("{:<44} {:>14.0f} {:>14.0f}\n", "  page-aligned (a page apart)", median(pageCold), median(pageWarm));
    fmt::print("{:<44} {:>14.0f} {:>14.0f}\n", "  block offset (4 blocks into a page)", median(offsetCold),
               median(offsetWarm));
    fmt::print("{:<44} {:>14.0f}\n", "AddDirtyRectForWrite 64x64, width 1 into 10", median(writeRate));
    const double warm = std::min(median(pageWarm), median(offsetWarm));
    fmt::print("memo-warm translations / 300,000 a second: {:.1f} (goal >= 10)\n", warm / kTranslationsPerSecondNeeded);
    fmt::print(
        "UploadDirtyRegions 256x256 C_32: {:.0f} MB/s; ReadTextureRect: {:.0f} MB/s; ratio {:.2f} (goal >= 0.5)\n",
        median(uploadRate) / 1e6, median(readRate) / 1e6, median(uploadRate) / median(readRate));

    ActiveGSRenderer.reset();
    ActiveGSDevice.reset();
    return 0;
}
