// VIF1 UNPACK and GIF chain throughput, each beside a memcpy of the same output bytes in the same run: one UNPACK
// of 256 elements (4 KiB into VU1 data memory) per call, and a 1 MiB GIF chain of 4 KiB cnt tags walked and
// drained into a sink that only counts. First, on a fresh machine, the time and the growth of the process's peak
// memory of one start of a GIF and a VIF1 chain whose one next tag of 0xFFFF quadwords links to itself.

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/ee/PS2Memory.h"
#include "runtime/ee/VifUnpack.h"

namespace {

using Clock = std::chrono::steady_clock;

// Output bytes per second of `work` and of a memcpy of the same byte count, measured in alternating trials of
// about 20 ms each so that both see the same machine; the best trial of each counts.
struct Rates {
    double work = 0, copy = 0;
};
double trial(size_t bytes, const std::function<void()>& fn) {
    constexpr int kBatch = 32;  // calls between clock reads
    int runs = 0;
    const auto start = Clock::now();
    double seconds = 0;
    do {
        for (int i = 0; i < kBatch; ++i) fn();
        runs += kBatch;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < 0.02);
    return static_cast<double>(bytes) * runs / seconds;
}
// The memcpy writes the same destination as the work, from a 64-byte aligned source of the output's size.
Rates measure(size_t bytes, uint8_t* destination, const std::function<void()>& work) {
    std::vector<uint8_t> storage(bytes + 64, 1);
    const uint8_t* source = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;
    const auto copy = [&] {
        std::memcpy(destination, source, bytes);
        asm volatile("" : : "r"(destination) : "memory");
    };
    work();  // warm up
    copy();
    Rates best;
    for (int i = 0; i < 25; ++i) {
        best.work = std::max(best.work, trial(bytes, work));
        best.copy = std::max(best.copy, trial(bytes, copy));
    }
    return best;
}

struct UnpackFormat {
    const char* name;
    uint32_t cmd;
    uint32_t elementBytes;
    double goal;
};

constexpr UnpackFormat kFormats[] = {
    {"UNPACK V4-32 unmasked", 0x6C, 16, 0.8}, {"UNPACK V3-32", 0x68, 12, 0.25}, {"UNPACK V4-16", 0x6D, 8, 0.25},
    {"UNPACK V4-8", 0x6E, 4, 0.25},           {"UNPACK V2-16", 0x65, 4, 0.25},
};

// The process's peak resident memory in bytes (VmHWM).
uint64_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// One start of a chain whose only tag is a next tag of 0xFFFF quadwords that links to itself: the walk stops at
// its byte limit. Goals: under a second, and the peak memory grows by less than 64 MiB.
void selfLinkedChain(PS2Memory& memory, const char* name, uint32_t chcr) {
    const uint64_t tag = uint64_t{0xFFFF} | uint64_t{2} << 28 | uint64_t{0x1000} << 32;
    std::memcpy(memory.rdram + 0x1000, &tag, 8);
    const uint64_t peakBefore = peakResidentBytes();
    const auto start = Clock::now();
    memory.write32(chcr + 0x30, 0x1000);
    memory.write32(chcr, 0x105);
    memory.takePendingDmaInterrupts();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double grownMiB = static_cast<double>(peakResidentBytes() - peakBefore) / (1 << 20);
    fmt::print("{} self-linked next tag: {:.3f} s, peak memory +{:.1f} MiB, {} bytes gathered  {}\n", name, seconds,
               grownMiB, memory.lastChainBytes[chcr == 0x1000'A000 ? 2 : 1],
               seconds < 1.0 && grownMiB < 64 ? "met" : "MISSED");
}

void row(const char* name, size_t bytes, Rates r, double goal) {
    const double rate = r.work, copy = r.copy;
    fmt::print("{:<24} {:>10} {:>12.0f} {:>12.0f} {:>7.2f} {:>6.2f}  {}\n", name, bytes, rate / 1e6, copy / 1e6,
               rate / copy, goal, rate / copy >= goal ? "met" : "MISSED");
}

}  // namespace

int main() {
    PS2Memory memory;
    if (!memory.initialize()) return 1;
    std::mt19937 random(21);
    uint64_t delivered = 0;
    memory.gifSink = [&](const uint8_t*, uint32_t size) { delivered += size; };
    selfLinkedChain(memory, "GIF", 0x1000'A000);
    selfLinkedChain(memory, "VIF1", 0x1000'9000);

    fmt::print("UNPACK routines: {}\n", vif_unpack::hostUnpackIsa() == vif_unpack::UnpackIsa::Avx2 ? "AVX2" : "SSE2");
    fmt::print("{:<24} {:>10} {:>12} {:>12} {:>7} {:>6}\n", "case", "out bytes", "MB/s", "memcpy MB/s", "ratio",
               "goal");
    // One UNPACK of 256 elements (the most one VIFcode moves) into quadwords 0-255: 4 KiB out.
    constexpr size_t kUnpackBytes = 256 * 16;
    for (const UnpackFormat& f : kFormats) {
        // The data starts on a cache line, as the memcpy's source does.
        std::vector<uint8_t> storage(256 * f.elementBytes + 64);
        uint8_t* data = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;
        for (uint32_t i = 0; i < 256 * f.elementBytes; ++i) data[i] = static_cast<uint8_t>(random());
        const uint32_t code = f.cmd << 24;  // NUM 0 = 256, address 0
        memory.vif1.cycle = 0x0404;
        const Rates rates = measure(kUnpackBytes, memory.vu1Data, [&] {
            memory.unpackVif1(code, data);
            asm volatile("" : : "r"(memory.vu1Data) : "memory");
        });
        row(f.name, kUnpackBytes, rates, f.goal);
    }

    // 256 cnt tags of 256 quadwords each, the last one an end tag: 1 MiB of data behind 256 tags.
    constexpr uint32_t kTags = 256, kTagQwords = 256, kChainBase = 0x10'0000;
    for (uint32_t t = 0; t < kTags; ++t) {
        const uint32_t at = kChainBase + t * (16 + 16 * kTagQwords);
        const uint64_t tag = uint64_t{kTagQwords} | uint64_t{t + 1 == kTags ? 7u : 1u} << 28;
        std::memcpy(memory.rdram + at, &tag, 8);
        for (uint32_t i = 0; i < 16 * kTagQwords; ++i) memory.rdram[at + 16 + i] = static_cast<uint8_t>(random());
    }
    constexpr size_t kChainBytes = size_t{kTags} * kTagQwords * 16;
    std::vector<uint8_t> chainCopy(kChainBytes);
    const Rates chain = measure(kChainBytes, chainCopy.data(), [&] {
        memory.write32(0x1000'A030, kChainBase);
        memory.write32(0x1000'A000, 0x105);
        memory.takePendingDmaInterrupts();
    });
    if (memory.lastChainBytes[2] != kChainBytes) fmt::print("  (the chain moved {} bytes)\n", memory.lastChainBytes[2]);
    row("GIF chain 1 MiB, 4 KiB", kChainBytes, chain, 0.5);
    return delivered == 0;
}
