// GIF register throughput of GSState through ProcessGifPacket, as qwords per second beside the real GIF
// rate (one qword per GS clock) and beside a memcpy of the same bytes in the same run: an A+D stream of
// non-vertex registers (RGBAQ, ST, UV, FOG, TEX1), PACKED STQ-RGBA-XYZF2 triangle strips through the loop
// handler, and A+D XYZ2 sprites. The renderer draws nothing; the vertex limit still flushes the batches.

#include <fmt/core.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchTiming.h"
#include "moltra/GS/GSRegisters.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"

namespace {

constexpr double kGifQwordsPerSecond = 147.456e6;  // one qword per GS clock
constexpr double kGoalRatio = 2.0;                 // the A+D register stream
constexpr double kLoopGoalRatio = 1.0;             // the loop handler's vertex stream
constexpr double kNoGoal = 0;
constexpr uint32_t kLoops = 16383;  // A+D qwords in one tag
constexpr uint32_t kStripVertices = 30000;
constexpr uint32_t kSpriteVertices = 30000;
constexpr uint64_t kTriangleStrip = 4, kSprite = 6;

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

// Tag bits: NLOOP [14:0], PRE 46, PRIM [57:47], NREG [63:60].
uint64_t tagWord(uint32_t nloop, uint64_t prim, uint32_t nreg) {
    return uint64_t{nloop} | uint64_t{1} << 46 | prim << 47 | uint64_t{nreg} << 60;
}

// A zig-zag strip over two rows 32 pixels apart, one loop of STQ, RGBA, XYZF2 per vertex.
std::vector<uint64_t> stripStream() {
    std::vector<uint64_t> words = {tagWord(kStripVertices, kTriangleStrip, 3), 0x412};  // STQ, RGBA, XYZF2
    for (uint32_t k = 0; k < kStripVertices; ++k) {
        const uint64_t x = ((k >> 1) % 600) * 16 + 0x100, y = (k & 1) * 32 * 16 + 0x100;
        words.push_back(0x3F0000003E800000);  // S 0.25, T 0.5
        words.push_back(0x3F800000);          // Q 1.0
        words.push_back(uint64_t{k & 0xFF} | uint64_t{0x80} << 32);
        words.push_back(uint64_t{0x40} | uint64_t{0x80} << 32);
        words.push_back(x | y << 32);
        words.push_back(uint64_t{k & 0xFFFFFF} << 4 | uint64_t{0x20} << 36);
    }
    return words;
}

// Sprites of 8 x 8 pixels across the screen as A+D XYZ2 writes.
std::vector<uint64_t> spriteStream() {
    std::vector<uint64_t> words = {tagWord(kSpriteVertices, kSprite, 1), gif_reg::AD};
    for (uint32_t k = 0; k < kSpriteVertices; ++k) {
        const uint64_t corner = k & 1, cell = k >> 1;
        const uint64_t x = ((cell % 80) * 8 + corner * 8) * 16, y = ((cell / 80 % 56) * 8 + corner * 8) * 16;
        words.push_back(x | y << 16 | uint64_t{k} << 32);
        words.push_back(gs_reg::XYZ2);
    }
    return words;
}

struct Figures {
    double seconds, copySeconds;
};

Figures measure(GSRendererHW& gs, const std::vector<uint64_t>& stream) {
    const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
    const uint32_t qwords = static_cast<uint32_t>(stream.size() / 2);
    const size_t bytes = stream.size() * sizeof(uint64_t);
    std::vector<uint8_t> copy(bytes);
    const double seconds = bench::secondsPerRun([&] { gs.ProcessGifPacket<2>(data, qwords); });
    const double copySeconds = bench::secondsPerRun([&] {
        std::memcpy(copy.data(), data, bytes);
        asm volatile("" : : "r"(copy.data()) : "memory");
    });
    return {seconds, copySeconds};
}

void printRow(const char* name, const std::vector<uint64_t>& stream, uint32_t vertices, const Figures& f,
              double goal) {  // goal 0: none
    const double qwords = static_cast<double>(stream.size() / 2);
    const double rate = qwords / f.seconds;
    const double ratio = rate / kGifQwordsPerSecond;
    const std::string mvps = vertices ? fmt::format("{:.1f}", vertices / f.seconds / 1e6) : std::string("-");
    const bool hasGoal = goal > 0;
    fmt::print("{:<34} {:>10} {:>11.1f} {:>8.2f} {:>8} {:>11.1f} {:>10.1f} {:>9.1f}   {}\n", name, mvps, rate / 1e6,
               ratio, hasGoal ? fmt::format(">= {:.1f}", goal) : std::string("-"), f.seconds * 1e6, f.copySeconds * 1e6,
               f.seconds / f.copySeconds,
               !hasGoal        ? ""
               : ratio >= goal ? "met"
                               : "NOT MET");
}

}  // namespace

int main() {
    const auto gs = std::make_unique<GSRendererHW>();
    // A scissor over the whole screen, so that the primitives are drawn.
    const std::vector<uint64_t> setup = {1 | uint64_t{1} << 60, gif_reg::AD, uint64_t{639} << 16 | uint64_t{447} << 48,
                                         gs_reg::SCISSOR_1};
    gs->ProcessGifPacket<2>(reinterpret_cast<const uint8_t*>(setup.data()), 2);

    const std::vector<uint64_t> registers = adStream(), strips = stripStream(), sprites = spriteStream();
    const Figures r = measure(*gs, registers);
    const Figures t = measure(*gs, strips);
    const Figures s = measure(*gs, sprites);

    fmt::print("GSState GIF streams, one packet per run\n");
    fmt::print("{:<34} {:>10} {:>11} {:>8} {:>8} {:>11} {:>10} {:>9}\n", "case", "Mverts/s", "Mqwords/s", "x GIF",
               "goal", "us/packet", "memcpy us", "x memcpy");
    printRow("A+D registers, 16383 qwords", registers, 0, r, kGoalRatio);
    printRow("STQ-RGBA-XYZF2 strip loops", strips, kStripVertices, t, kLoopGoalRatio);
    printRow("A+D XYZ2 sprites", sprites, kSpriteVertices, s, kNoGoal);
    return 0;
}
