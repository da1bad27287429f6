// Local-to-local moves of GSState between two buffers that do not overlap, started by a TRXDIR write as the
// guest starts them: each time beside a memcpy of the same bytes in the same run, as a ratio.

#include <fmt/core.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchTiming.h"
#include "moltra/GS/GSRegisters.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"

namespace {

constexpr double kGoalRatio32 = 6.0;  // the 32-bit move within 6x the memcpy time

struct Case {
    const char* name;
    uint32_t psmCode;
    uint32_t width, height;
    uint32_t bitsPerPixel;
    bool hasGoal;
};

void writeRegister(GSState& gs, uint8_t address, uint64_t value) {
    gs.registerHandlers[address](&gs, reinterpret_cast<const uint8_t*>(&value));
}

}  // namespace

int main() {
    const auto gs = std::make_unique<GSRendererHW>();
    const Case cases[] = {
        {"C_32 512 x 512", 0x00, 512, 512, 32, true},
        {"C_16 1024 x 512", 0x02, 1024, 512, 16, false},
        {"P_4 1024 x 1024", 0x14, 1024, 1024, 4, false},
    };
    std::vector<uint8_t> memory(4u << 20);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    std::memcpy(gs->localMemory.vm, memory.data(), memory.size());

    fmt::print("GSState local-to-local moves between non-overlapping buffers\n");
    fmt::print("{:<18} {:>10} {:>10} {:>12} {:>10} {:>8}\n", "case", "KiB", "move us", "memcpy us", "x memcpy", "goal");
    for (const Case& c : cases) {
        const size_t bytes = size_t{c.width} * c.height * c.bitsPerPixel / 8;
        const uint32_t bw = c.width / 64;
        const uint32_t dbp = static_cast<uint32_t>(bytes / 256);  // the destination follows the source
        writeRegister(*gs, gs_reg::BITBLTBUF,
                      uint64_t{bw} << 16 | uint64_t{c.psmCode} << 24 | uint64_t{dbp} << 32 | uint64_t{bw} << 48 |
                          uint64_t{c.psmCode} << 56);
        writeRegister(*gs, gs_reg::TRXPOS, 0);
        writeRegister(*gs, gs_reg::TRXREG, uint64_t{c.width} | uint64_t{c.height} << 32);
        const double moveSeconds = bench::secondsPerRun([&] { writeRegister(*gs, gs_reg::TRXDIR, 2); });
        const double copySeconds = bench::secondsPerRun([&] {
            std::memcpy(memory.data() + bytes, memory.data(), bytes);
            asm volatile("" : : "r"(memory.data()) : "memory");
        });
        const double ratio = moveSeconds / copySeconds;
        const std::string goal = c.hasGoal ? fmt::format("<= {:.0f}", kGoalRatio32) : "-";
        fmt::print("{:<18} {:>10} {:>10.1f} {:>12.1f} {:>10.2f} {:>8}   {}\n", c.name, bytes / 1024, moveSeconds * 1e6,
                   copySeconds * 1e6, ratio, goal,
                   !c.hasGoal              ? ""
                   : ratio <= kGoalRatio32 ? "met"
                                           : "NOT MET");
    }
    return 0;
}
