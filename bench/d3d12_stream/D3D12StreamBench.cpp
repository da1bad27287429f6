// The Direct3D 12 device's vertex ring on libvkd3d and lavapipe: bytes reserved, copied and committed in pieces of
// 64 KiB and 1 MiB, with an execution every 16 MiB, against memcpy of the same bytes into a host buffer of the
// ring's size; and the round trip of an empty execution that spins until the GPU is done.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchTiming.h"
#include "bench/D3D12BenchScratch.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::secondsSince;

constexpr uint64_t kMiB = 1024 * 1024;
// Both piece sizes divide this and kExecuteEvery evenly: a round is 8192 pieces of 64 KiB or 512
// of 1 MiB, with an execution due after 256 or 16 of them.
constexpr uint64_t kBytesPerRound = 512 * kMiB;
constexpr uint64_t kExecuteEvery = 16 * kMiB;
constexpr uint32_t kAlignment = 32;  // a vertex's stride
constexpr int kRounds = 5;
constexpr int kRoundTrips = 500;

using bench::median;

// One round through the ring; the reservations that had to wait for an execution are counted.
double ringRound(GSDevice12& device, const std::vector<uint8_t>& source, uint32_t piece, uint32_t& retries) {
    D3D12StreamBuffer& ring = device.VertexStream();
    const auto start = Clock::now();
    uint64_t sinceExecution = 0;
    for (uint64_t done = 0; done < kBytesPerRound; done += piece) {
        // A refused reservation is answered by executing the list and asking once more. A second
        // refusal ends the program, since the round cannot go on without the space.
        if (!ring.ReserveMemory(piece, kAlignment)) {
            ++retries;
            device.ExecuteCommandList(GSDevice12::WaitMode::None);
            // This execution counts as the periodic one, so the next is due a full 16 MiB later.
            sinceExecution = 0;
            if (!ring.ReserveMemory(piece, kAlignment)) {
                std::fprintf(stderr, "the ring refused %u bytes\n", piece);
                std::exit(1);
            }
        }
        // The pointer is fetched anew after each reservation, because the place to write moves
        // along the ring. The commit then covers exactly the bytes copied.
        std::memcpy(ring.CurrentHostPointer(), source.data(), piece);
        ring.CommitMemory(piece);
        sinceExecution += piece;
        if (sinceExecution >= kExecuteEvery) {
            device.ExecuteCommandList(GSDevice12::WaitMode::None);
            sinceExecution = 0;
        }
    }
    return secondsSince(start);
}

// The baseline: the same pieces and the same total as ringRound, without reservations or
// executions.
double memcpyRound(std::vector<uint8_t>& destination, const std::vector<uint8_t>& source, uint32_t piece) {
    const auto start = Clock::now();
    size_t at = 0;
    for (uint64_t done = 0; done < kBytesPerRound; done += piece) {
        // A piece that would cross the end goes to the start whole, never split. The piece must
        // fit the buffer, as nothing checks again after the wrap.
        if (at + piece > destination.size()) at = 0;
        std::memcpy(destination.data() + at, source.data(), piece);
        at += piece;
    }
    return secondsSince(start);
}

}  // namespace

int main() {
    const bench::D3D12Scratch scratch("d3d12_stream");
    return scratch.RunOnDevice([&](GSDevice12& device) {
        std::printf(
            "vertex ring %u MiB, %llu MiB a round, an execution every %llu MiB, %d rounds (median);"
            " shared machine\n",
            device.VertexStream().Size() / static_cast<uint32_t>(kMiB),
            static_cast<unsigned long long>(kBytesPerRound / kMiB),
            static_cast<unsigned long long>(kExecuteEvery / kMiB), kRounds);
        // The vector fills itself with zeros, so its pages have been touched before the timed
        // copies.
        std::vector<uint8_t> destination(device.VertexStream().Size());
        for (const uint32_t piece : {uint32_t{64 * 1024}, uint32_t{kMiB}}) {
            std::vector<uint8_t> source(piece);
            for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 31);
            std::vector<double> ring, plain;
            // Adds up over all the rounds of one piece size, so the printed count is not per
            // round.
            uint32_t retries = 0;
            for (int round = 0; round < kRounds; ++round) {
                ring.push_back(ringRound(device, source, piece, retries));
                plain.push_back(memcpyRound(destination, source, piece));
            }
            // Megabytes of 10^6 bytes, not MiB: 536.87 a round, so a median of 0.1 s would print
            // as 5369 MB/s.
            const double mb = static_cast<double>(kBytesPerRound) / 1e6;
            const double ringRate = mb / median(ring), plainRate = mb / median(plain);
            std::printf(
                "pieces of %4u KiB: ring %8.0f MB/s, memcpy %8.0f MB/s, ratio %.2f (goal 0.70)%s;"
                " %u reservations waited for an execution\n",
                piece / 1024, ringRate, plainRate, ringRate / plainRate, ringRate / plainRate >= 0.7 ? "" : " NOT MET",
                retries);
        }
        // Drains what the last ring round left running, which would otherwise be counted in the
        // first round trip.
        device.ExecuteCommandList(GSDevice12::WaitMode::Spin);
        std::vector<double> trips;
        for (int i = 0; i < kRoundTrips; ++i) {
            const auto start = Clock::now();
            device.ExecuteCommandList(GSDevice12::WaitMode::Spin);
            trips.push_back(secondsSince(start) * 1e6);
        }
        // median sorts its own copy, so trips is unchanged for min_element. For 500 values it
        // gives the 251st smallest.
        std::printf("empty execution with wait mode 2: median %.1f us, fastest %.1f us (%d runs)\n", median(trips),
                    *std::min_element(trips.begin(), trips.end()), kRoundTrips);
        return 0;
    });
}
