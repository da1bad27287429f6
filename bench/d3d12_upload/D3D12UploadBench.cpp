// The Direct3D 12 device's texture uploads on libvkd3d and lavapipe: 256 x 256 RGBA8 tiles written with
// UploadRect into sixteen sampled textures in turn (each tile goes through the texture ring), with an execution
// every 16 MiB, against memcpy of the same tiles into a host buffer of the ring's size.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchTiming.h"
#include "bench/D3D12BenchScratch.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::secondsSince;

constexpr int32_t kTile = 256;
// 256 * 256 * 4 is 262,144 bytes, a quarter of a MiB.
constexpr uint32_t kTileBytes = kTile * kTile * 4;
constexpr int kTextures = 16;
constexpr int kTilesPerRound = 1024;  // 256 MiB
// This equals 64 tiles, so a round of 1,024 tiles makes 16 executions. The last falls on the final
// tile, and the round ends with no upload left unexecuted.
constexpr uint64_t kExecuteEvery = 16 * 1024 * 1024;
constexpr int kRounds = 5;

using bench::median;

// One round of uploads; false when the device refused one.
bool uploadRound(GSDevice12& device, const std::vector<std::unique_ptr<GSTexture>>& textures,
                 const std::vector<uint8_t>& tile, double& elapsed) {
    // elapsed is written only when the whole round succeeds; after a refused upload the caller
    // must not use it.
    const auto start = Clock::now();
    uint64_t sinceExecution = 0;
    for (int i = 0; i < kTilesPerRound; ++i) {
        // Tile 16 goes to texture 0 again, so each texture is written 64 times a round. The row
        // pitch passed is 1,024 bytes.
        if (!textures[static_cast<size_t>(i % kTextures)]->UploadRect({0, 0, kTile, kTile}, tile.data(), kTile * 4, 0))
            return false;
        sinceExecution += kTileBytes;
        if (sinceExecution >= kExecuteEvery) {
            // No wait is requested here, so the time covers writing and submitting the tiles, plus
            // whatever waiting the device itself imposes, rather than the completion of every
            // copy.
            device.ExecuteCommandList(GSDevice12::WaitMode::None);
            sinceExecution = 0;
        }
    }
    elapsed = secondsSince(start);
    return true;
}

// The baseline for uploadRound: the same number of tiles, written one after another through a
// buffer that wraps.
double memcpyRound(std::vector<uint8_t>& destination, const std::vector<uint8_t>& tile) {
    const auto start = Clock::now();
    size_t at = 0;
    for (int i = 0; i < kTilesPerRound; ++i) {
        // Wraps before a tile would cross the end: a 1 MiB buffer takes four tiles and the fifth
        // starts at 0 again. The buffer must hold at least one tile, because the offset is not
        // checked again after the wrap.
        if (at + kTileBytes > destination.size()) at = 0;
        std::memcpy(destination.data() + at, tile.data(), kTileBytes);
        at += kTileBytes;
    }
    return secondsSince(start);
}

}  // namespace

int main() {
    const bench::D3D12Scratch scratch("d3d12_upload");
    return scratch.RunOnDevice([&](GSDevice12& device) {
        int status = 0;
        std::vector<std::unique_ptr<GSTexture>> textures;
        for (int i = 0; i < kTextures; ++i)
            textures.emplace_back(
                device.AllocateTexture(gs_texture_usage::kSampled, kTile, kTile, 1, gs_texture_format::kColor));
        std::vector<uint8_t> tile(kTileBytes);
        for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>(i * 31);
        // The vector is filled with zeros here, so its memory has already been written once before
        // memcpyRound starts its clock.
        std::vector<uint8_t> destination(device.TextureStream().Size());
        std::printf(
            "%d x %d RGBA8 tiles into %d textures, %d tiles a round, texture ring %u MiB, an execution"
            " every %llu MiB, %d rounds interleaved (median); shared machine\n",
            kTile, kTile, kTextures, kTilesPerRound, device.TextureStream().Size() / (1024 * 1024),
            static_cast<unsigned long long>(kExecuteEvery / (1024 * 1024)), kRounds);
        std::vector<double> uploads, plain;
        for (int round = 0; round < kRounds && status == 0; ++round) {
            double elapsed = 0;
            // A refused upload stores no time and ends the loop, so the rates below are computed
            // only from complete pairs of rounds.
            if (!uploadRound(device, textures, tile, elapsed)) {
                std::fprintf(stderr, "an upload was refused\n");
                status = 1;
                break;
            }
            uploads.push_back(elapsed);
            plain.push_back(memcpyRound(destination, tile));
        }
        if (status == 0) {
            // These are decimal megabytes, about 268.4 a round, while the heading above counts in
            // MiB.
            const double mb = double{kTileBytes} * kTilesPerRound / 1e6;
            const double uploadRate = mb / median(uploads), plainRate = mb / median(plain);
            // The unrounded ratio decides: 0.496 prints as 0.50 and is still marked NOT MET,
            // without changing the status.
            std::printf("UploadRect %8.0f MB/s, memcpy %8.0f MB/s, ratio %.2f (goal 0.50)%s\n", uploadRate, plainRate,
                        uploadRate / plainRate, uploadRate / plainRate >= 0.5 ? "" : " NOT MET");
        }
        // Reached after a refusal as well, so work already recorded is executed with a wait before
        // the textures it uses are released.
        device.ExecuteCommandList(GSDevice12::WaitMode::Spin);
        textures.clear();
        return status;
    });
}
