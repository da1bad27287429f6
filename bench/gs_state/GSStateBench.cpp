// GIF register throughput of GSState: an A+D stream of non-vertex registers (RGBAQ, ST, UV, FOG, TEX1)
// through ProcessGifPacket, as qwords per second beside the real GIF rate (one qword per GS clock), and
// beside a memcpy of the same bytes in the same run.

#include <fmt/core.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "moltra/GS/GSRegisters.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGifQwordsPerSecond = 147.456e6;  // one qword per GS clock
constexpr double kGoalRatio = 2.0;
constexpr uint32_t kLoops = 16383;  // A+D qwords in one tag

// Runs fn until at least 0.5 s have passed; returns seconds per run.
double secondsPerRun(const std::function<void()>& fn) {
    fn();  // warm up
    int runs = 0;
    const auto start = Clock::now();
    double seconds = 0;
    do {
        fn();
        ++runs;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < 0.5);
    return seconds / runs;
}

std::vector<uint64_t> adStream() {
    const uint8_t addresses[] = {gs_reg::RGBAQ, gs_reg::ST, gs_reg::UV, gs_reg::FOG, gs_reg::TEX1_1};
    std::vector<uint64_t> words;
    // PACKED, NREG 1, the one descriptor A+D: every qword is an A+D write.
    words.push_back(uint64_t{kLoops} | uint64_t{1} << 60);
    words.push_back(gif_reg::AD);
    for (uint32_t i = 0; i < kLoops; ++i) {
        words.push_back(0x3F80000000000000ull | (uint64_t{i} * 0x9E3779B9u & 0xFFFFFFFF));
        words.push_back(addresses[i % 5]);
    }
    return words;
}

}  // namespace

int main() {
    const auto gs = std::make_unique<GSRendererHW>();
    const std::vector<uint64_t> stream = adStream();
    const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
    const uint32_t qwords = static_cast<uint32_t>(stream.size() / 2);
    const size_t bytes = stream.size() * sizeof(uint64_t);
    std::vector<uint8_t> copy(bytes);

    const double gifSeconds = secondsPerRun([&] { gs->ProcessGifPacket<2>(data, qwords); });
    const double copySeconds = secondsPerRun([&] {
        std::memcpy(copy.data(), data, bytes);
        asm volatile("" : : "r"(copy.data()) : "memory");
    });
    const double rate = qwords / gifSeconds;
    const double ratio = rate / kGifQwordsPerSecond;

    fmt::print("GSState A+D stream (RGBAQ, ST, UV, FOG, TEX1), {} qwords per packet\n", qwords);
    fmt::print("{:<28} {:>14} {:>10} {:>8} {:>12} {:>12} {:>10}\n", "case", "Mqwords/s", "x GIF", "goal", "us/packet",
               "memcpy us", "x memcpy");
    fmt::print("{:<28} {:>14.1f} {:>10.2f} {:>8} {:>12.1f} {:>12.1f} {:>10.1f}   {}\n", "ProcessGifPacket path 3",
               rate / 1e6, ratio, fmt::format(">= {:.1f}", kGoalRatio), gifSeconds * 1e6, copySeconds * 1e6,
               gifSeconds / copySeconds, ratio >= kGoalRatio ? "met" : "NOT MET");
    return 0;
}
