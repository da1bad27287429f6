// VU cycles per host second of the runtime's own VU1 unit (Ps2VuUnit) on the vertex-transform program (the
// program words the VU tests and bench/vu_transform use), started as VIF1's MSCAL starts it: against the
// runtime's VU1 memories with the predecode cache, a budget of 65,536 cycles and its packet handed to the GIF
// sink. The figure is a ratio to the EE clock of 294,912,000 cycles per second, at which the VU units run.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/ee/PS2Memory.h"
#include "runtime/ee/Ps2VuUnit.h"
#include "tests/support/VuTransformProgram.h"

namespace {

constexpr double kEeClockHz = 294'912'000.0;
constexpr double kGoalRatio = 0.25;
constexpr uint32_t kBudget = 65'536;
constexpr uint32_t kVertices = 200;
constexpr int kDefaultProgramsPerRun = 2'000;
constexpr int kRuns = 7;

void setUpVu1(PS2Memory& memory) {
    vu_transform::writeInput(memory.vu1Data, kVertices);
    vuasm::writeProgram(memory.vu1Micro, vu_transform::kProgram);
    ++memory.vu1MicroChangeCount;
}

}  // namespace

// An argument, when given, is the number of programs per run (for profiling runs).
int main(int argc, char** argv) {
    const int programsPerRun = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultProgramsPerRun;
    PS2Memory memory;
    if (!memory.initialize()) return 1;
    uint64_t packetBytes = 0;
    memory.gifSink = [&](const uint8_t*, uint32_t size) { packetBytes += size; };
    setUpVu1(memory);

    Ps2VuUnit unit(1);
    const Ps2VuCall call{memory.vu1Micro, PS2Memory::kVu1MemorySize, memory.vu1Data, PS2Memory::kVu1MemorySize,
                         nullptr, &memory};
    std::vector<double> rates;
    uint64_t cyclesPerProgram = 0;
    for (int run = 0; run < kRuns; ++run) {
        const uint64_t firstCycle = unit.cycle();
        const auto start = std::chrono::steady_clock::now();
        for (int p = 0; p < programsPerRun; ++p) unit.startMicroProgram(call, 0, 0, 0, kBudget);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const uint64_t cycles = unit.cycle() - firstCycle;
        cyclesPerProgram = cycles / programsPerRun;
        rates.push_back(static_cast<double>(cycles) / elapsed.count());
    }
    std::sort(rates.begin(), rates.end());
    const double best = rates.back();
    const double median = rates[rates.size() / 2];

    const uint64_t expectedBytes = uint64_t{kRuns} * programsPerRun * (kVertices + 1) * 16;
    if (packetBytes != expectedBytes)
        fmt::print(stderr, "ps2_vu_transform: the GIF sink got {} bytes, not {}\n", packetBytes, expectedBytes);
    int32_t firstX;
    std::memcpy(&firstX, memory.vu1Data + vu_transform::kOutputQword * 16, 4);
    if (firstX != 4 * 16)  // (2 * 0 + 8) / 2 in 12.4 fixed point
        fmt::print(stderr, "ps2_vu_transform: the first vertex's x is {}, not 64\n", firstX);

    const double ratio = best / kEeClockHz;
    fmt::print(
        "ps2_vu_transform: {:.1f} M VU1 cycles/s best, {:.1f} M median (Ps2VuUnit, {} runs of {} programs of {} "
        "vertices, {} cycles each): {:.3f} x the EE clock of 294,912,000 Hz best, {:.3f} median; goal >= {:.2f}: "
        "{}\n",
        best / 1e6, median / 1e6, kRuns, programsPerRun, kVertices, cyclesPerProgram, ratio, median / kEeClockHz,
        kGoalRatio, median / kEeClockHz >= kGoalRatio ? "met by the median" : "NOT MET by the median");
    return 0;
}
