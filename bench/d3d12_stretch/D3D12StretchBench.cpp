// The Direct3D 12 device's batched stretches on libvkd3d and lavapipe: 64 rectangles of one 8 x 8 texture into an
// 8 x 8 grid of a 64 x 64 render target, through one StretchCopyMany call against 64 StretchCopy calls, each
// round many such sets recorded and then executed and waited for, in rectangles per second.

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/BenchTiming.h"
#include "bench/D3D12BenchScratch.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::secondsSince;

constexpr int32_t kSource = 8;
constexpr int32_t kGrid = 8;  // rectangles a side
// 8 * 8 gives 64 rectangles, one for each cell of the grid. The rate computed in main relies on
// the record list having exactly this length.
constexpr uint32_t kEntries = kGrid * kGrid;
constexpr int kSetsPerRound = 200;
constexpr int kRounds = 5;
// The shift binds tighter than the or, so 0xF lands in bits 8 to 11 beside kCopy. Both rounds pass
// this same key, which keeps the work they ask for comparable.
constexpr uint32_t kCopyKey = shader_convert::kCopy | 0xF << 8;

// One timed round of the batched path: 200 calls with 64 records each, 12,800 rectangles. The
// execution lies inside the timed span, so the cost of work that recording only queues is counted
// too, and nothing is left over for the next round.
double batchedRound(GSDevice12& device, const std::vector<GSStretchRecord>& records, GSTexture* target) {
    const auto start = Clock::now();
    for (int set = 0; set < kSetsPerRound; ++set)
        device.StretchCopyMany(records.data(), static_cast<uint32_t>(records.size()), target, kCopyKey);
    device.ExecuteCommandListEndingRenderPass(true);
    return secondsSince(start);
}

// Draws the same rectangles in the same order, with the same key and the same closing execution as
// batchedRound, but through 12,800 separate calls. Any change to one round has to be made in the
// other, or the ratio stops comparing just the two call paths.
double singleRound(GSDevice12& device, const std::vector<GSStretchRecord>& records, GSTexture* target) {
    const auto start = Clock::now();
    for (int set = 0; set < kSetsPerRound; ++set)
        for (const GSStretchRecord& r : records)
            device.StretchCopy(r.source, r.sourceRect, target, r.destinationRect, kCopyKey, false);
    device.ExecuteCommandListEndingRenderPass(true);
    return secondsSince(start);
}

}  // namespace

int main() {
    const bench::D3D12Scratch scratch("d3d12_stretch");
    return scratch.RunOnDevice([&](GSDevice12& device) {
        std::unique_ptr<GSTexture> source(
            device.AllocateTexture(gs_texture_usage::kSampled, kSource, kSource, 1, gs_texture_format::kColor));
        std::unique_ptr<GSTexture> target(device.AllocateTexture(gs_texture_usage::kRenderTarget, kSource * kGrid,
                                                                 kSource * kGrid, 1, gs_texture_format::kColor));
        std::vector<uint8_t> pixels(kSource * kSource * 4);
        // The product is cut to a byte, so i = 7 gives 259 and stores 3. As 37 is odd, the 256
        // bytes take each value once.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37);
        source->UploadRect({0, 0, kSource, kSource}, pixels.data(), kSource * 4, 0);
        std::vector<GSStretchRecord> records;
        for (int32_t y = 0; y < kGrid; ++y)
            for (int32_t x = 0; x < kGrid; ++x) {
                const float left = static_cast<float>(x * kSource), top = static_cast<float>(y * kSource);
                // The destination is in target pixels: x = 3, y = 2 gives 24, 16 to 32, 24, so the
                // cells tile the target without overlapping. The record holds a plain pointer, so
                // source must stay alive while the records are in use.
                records.push_back({{0, 0, 1, 1}, {left, top, left + kSource, top + kSource}, source.get(), 0, 0xF});
            }
        std::printf(
            "%u rectangles of one %d x %d texture into a %d x %d target, %d sets a round, each round "
            "executed and waited for, %d rounds interleaved (median); shared machine\n",
            kEntries, kSource, kSource, kSource * kGrid, kSource * kGrid, kSetsPerRound, kRounds);
        // Both results are dropped, which keeps first-use costs out of the medians.
        batchedRound(device, records, target.get());  // warm-up
        singleRound(device, records, target.get());
        std::vector<double> batched, single;
        // The two paths alternate, so a slow change in the machine's load falls on both sets of
        // times.
        for (int round = 0; round < kRounds; ++round) {
            batched.push_back(batchedRound(device, records, target.get()));
            single.push_back(singleRound(device, records, target.get()));
        }
        const double rects = double{kEntries} * kSetsPerRound;
        const double batchedRate = rects / bench::median(batched), singleRate = rects / bench::median(single);
        // The goal is tested on the unrounded ratio: 3.96 prints as 4.0 x and is still marked NOT
        // MET. A missed goal leaves the exit status at 0.
        std::printf("StretchCopyMany %10.0f rectangles/s, StretchCopy %10.0f rectangles/s, %.1f x (goal 4.0 x)%s\n",
                    batchedRate, singleRate, batchedRate / singleRate,
                    batchedRate / singleRate >= 4.0 ? "" : " NOT MET");
        // This last execution comes before the textures are released, so that no recorded command
        // still refers to them.
        device.ExecuteCommandList(GSDevice12::WaitMode::Spin);
        source.reset();
        target.reset();
        return 0;
    });
}
