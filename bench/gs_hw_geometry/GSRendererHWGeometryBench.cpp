// The hardware renderer's geometry rewrites on the headless device: ConvertSpritesToTriangles of 4,096
// untextured sprites (8,192 vertices become 16,384 vertices and 24,576 indices) and ExpandLineIndices of 16,384
// lines (32,768 indices become 98,304). Both work in place, so every run first copies the input lists back in;
// that copy is timed on its own and taken off. Each figure is the output's bytes per second, and its ratio to
// memcpy of the same number of bytes in the same round. Five interleaved rounds; the medians are printed.
//
// Goal: each ratio at least 0.25.

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchTiming.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"

namespace {

constexpr int kRounds = 5;
constexpr uint32_t kSprites = 4096;
constexpr uint32_t kLines = 16384;
constexpr double kGoal = 0.25;

using bench::median;

}  // namespace

int main() {
    ActiveGSDevice = std::make_unique<GSDeviceHeadless>();
    ActiveGSRenderer = std::make_unique<GSRendererHW>();
    GSRendererHW& gs = static_cast<GSRendererHW&>(*ActiveGSRenderer);
    while (gs.maxVertices < 6 * kLines) gs.EnlargeVertexBuffers();
    gs.currentEnv->PRIM.raw = 6;  // SPRITE, untextured
    gs.vertexTrace.overflowReported = false;

    std::vector<GSVertexGuest> spriteVertices(2 * kSprites);
    std::vector<uint16_t> spriteIndices(2 * kSprites), lineIndices(2 * kLines);
    for (uint32_t k = 0; k < kSprites; ++k) {
        GSVertexGuest& a = spriteVertices[2 * k];
        GSVertexGuest& b = spriteVertices[2 * k + 1];
        a.XYZ.X = static_cast<uint16_t>((k % 64) * 160), a.XYZ.Y = static_cast<uint16_t>((k / 64) * 160);
        b = a;
        b.XYZ.X = static_cast<uint16_t>(b.XYZ.X + 128), b.XYZ.Y = static_cast<uint16_t>(b.XYZ.Y + 128);
        b.RGBAQ.R = static_cast<uint8_t>(k), b.XYZ.Z = k;
        spriteIndices[2 * k] = static_cast<uint16_t>(2 * k);
        spriteIndices[2 * k + 1] = static_cast<uint16_t>(2 * k + 1);
    }
    // Line k joins vertices 2k and 2k + 1 of a list short enough that four corners each stay 16-bit indices.
    for (uint32_t i = 0; i < 2 * kLines; ++i) lineIndices[i] = static_cast<uint16_t>(i % 16384);

    GSVertexBuffer& vb = *gs.currentVertexBuffer;
    GSIndexBuffer& ib = *gs.currentIndexBuffer;
    const auto loadSprites = [&] {
        std::memcpy(vb.vertices, spriteVertices.data(), spriteVertices.size() * sizeof(GSVertexGuest));
        std::memcpy(ib.indices, spriteIndices.data(), spriteIndices.size() * sizeof(uint16_t));
        vb.head = vb.tail = vb.next = 2 * kSprites;
        ib.count = 2 * kSprites;
    };
    const auto loadLines = [&] {
        std::memcpy(ib.indices, lineIndices.data(), lineIndices.size() * sizeof(uint16_t));
        ib.count = 2 * kLines;
    };
    const size_t spriteBytes = 4 * kSprites * sizeof(GSVertexGuest) + 6 * kSprites * sizeof(uint16_t);
    const size_t lineBytes = 6 * kLines * sizeof(uint16_t);
    std::vector<uint8_t> from(spriteBytes, 1), to(spriteBytes);
    const auto copyOf = [&](size_t bytes) {
        return [&, bytes] {
            std::memcpy(to.data(), from.data(), bytes);
            asm volatile("" : : "r"(to.data()) : "memory");
        };
    };

    loadSprites();
    gs.ConvertSpritesToTriangles();
    if (vb.tail != 4 * kSprites || ib.count != 6 * kSprites) return 1;

    std::vector<double> spriteRate, spriteRatio, lineRate, lineRatio;
    for (int round = 0; round < kRounds; ++round) {
        const double spriteLoad = bench::secondsPerRun(loadSprites, 0.2);
        const double sprites = bench::secondsPerRun([&] { loadSprites(), gs.ConvertSpritesToTriangles(); }, 0.2);
        const double spriteCopy = bench::secondsPerRun(copyOf(spriteBytes), 0.2);
        const double lineLoad = bench::secondsPerRun(loadLines, 0.2);
        const double lines = bench::secondsPerRun([&] { loadLines(), gs.ExpandLineIndices(); }, 0.2);
        const double lineCopy = bench::secondsPerRun(copyOf(lineBytes), 0.2);
        const double spriteSeconds = std::max(sprites - spriteLoad, 1e-12);
        const double lineSeconds = std::max(lines - lineLoad, 1e-12);
        spriteRate.push_back(spriteBytes / spriteSeconds);
        spriteRatio.push_back(spriteCopy / spriteSeconds);
        lineRate.push_back(lineBytes / lineSeconds);
        lineRatio.push_back(lineCopy / lineSeconds);
    }

    fmt::print("hardware renderer geometry, medians of {} interleaved rounds\n", kRounds);
    fmt::print("{:<52} {:>10} {:>14}\n", "", "MB/s out", "/ memcpy");
    fmt::print("{:<52} {:>10.0f} {:>14.2f}  (goal >= {})\n", "ConvertSpritesToTriangles, 4,096 sprites",
               median(spriteRate) / 1e6, median(spriteRatio), kGoal);
    fmt::print("{:<52} {:>10.0f} {:>14.2f}  (goal >= {})\n", "ExpandLineIndices, 16,384 lines", median(lineRate) / 1e6,
               median(lineRatio), kGoal);

    ActiveGSRenderer.reset();
    ActiveGSDevice.reset();
    return 0;
}
