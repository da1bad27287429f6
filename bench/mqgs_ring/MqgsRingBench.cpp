// Throughput of the GS command ring: 64 KiB GIF records from a producer thread to a GS thread that only reads
// them, beside a memcpy of the same bytes into a buffer of the ring's size in the same run. Goal: the ring moves
// at least half the bytes per second that the memcpy does.

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/BenchTiming.h"
#include "ext/mqgs/layer/MqgsRing.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::secondsSince;

constexpr uint32_t kRecordBytes = 64 * 1024;
constexpr uint32_t kRecords = 16 * 1024;  // 1 GiB a round
constexpr int kRounds = 5;
constexpr double kMiB = 1024.0 * 1024.0;

// One round through the ring; the consumer reads each record's header and the ends of its payload.
double ringRound(MqgsRing& ring, const std::vector<uint8_t>& payload, uint64_t& checksum) {
    ring.reset(false);
    const auto start = Clock::now();
    std::thread consumer([&] {
        uint64_t sum = 0;
        for (;;) {
            const MqgsRingRecord& r = ring.next(nullptr);
            const auto kind = static_cast<MqgsRingKind>(r.kind);
            if (kind == MqgsRingKind::GifTransfer) sum += r.payload()[0] + r.payload()[r.size - 1];
            ring.consume(r);
            if (kind == MqgsRingKind::Quit) break;
        }
        checksum += sum;
    });
    for (uint32_t i = 0; i < kRecords; ++i)
        ring.write(MqgsRingKind::GifTransfer, 3, kRecordBytes / 16, payload.data(), kRecordBytes);
    ring.write(MqgsRingKind::Quit, 0, 0, nullptr, 0);
    consumer.join();
    return secondsSince(start);
}

double memcpyRound(std::vector<uint8_t>& destination, const std::vector<uint8_t>& payload, uint64_t& checksum) {
    const size_t slots = destination.size() / kRecordBytes;
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kRecords; ++i)
        std::memcpy(destination.data() + (i % slots) * kRecordBytes, payload.data(), kRecordBytes);
    const double seconds = secondsSince(start);
    checksum += destination[kRecordBytes - 1];
    return seconds;
}

using bench::median;

}  // namespace

int main() {
    MqgsRing ring;  // 32 MiB, as the layer's
    std::vector<uint8_t> payload(kRecordBytes);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
    std::vector<uint8_t> destination(MqgsRing::kDefaultCapacity);
    std::memset(destination.data(), 1, destination.size());

    uint64_t checksum = 0;
    std::vector<double> ringSeconds, copySeconds;
    for (int round = 0; round < kRounds; ++round) {
        ringSeconds.push_back(ringRound(ring, payload, checksum));
        copySeconds.push_back(memcpyRound(destination, payload, checksum));
    }
    const double bytes = double(kRecordBytes) * kRecords;
    const double ringRate = bytes / median(ringSeconds) / kMiB;
    const double copyRate = bytes / median(copySeconds) / kMiB;
    fmt::print("mqgs_ring: {} records of {} KiB per round, {} rounds (median)\n", kRecords, kRecordBytes / 1024,
               kRounds);
    fmt::print("  ring, producer to GS thread   {:9.0f} MB/s\n", ringRate);
    fmt::print("  memcpy of the same bytes      {:9.0f} MB/s\n", copyRate);
    fmt::print("  ring / memcpy                 {:9.2f}   (goal >= 0.50)\n", ringRate / copyRate);
    fmt::print("  (checksum {})\n", checksum & 0xFF);
    return 0;
}
