// Instructions per second of the R3000A interpreter, fetch included, on a loop of ALU work, loads and
// stores in IOP RAM and taken branches, as a multiple of the IOP clock it has to keep up with.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "iop/interpreter_loop.h"
#include "runtime/iop/R3000Interpreter.h"

namespace {

using namespace orun::iop::detail;

constexpr double kIopClockHz = 36'864'000.0;
constexpr double kGoalRatio = 5.0;
constexpr uint64_t kInstructionsPerRun = 100'000'000;
constexpr int kRuns = 5;

double runOnce() {
    auto bus = std::make_unique<IopBus>();
    bus->writeBlock(iop_fixture::kInterpreterLoopBase, iop_fixture::kInterpreterLoopWords,
                    sizeof iop_fixture::kInterpreterLoopWords);
    IopCpuState cpu;
    cpu.pc = iop_fixture::kInterpreterLoopBase;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < kInstructionsPerRun; ++i) executeInstruction(*bus, cpu, bus->read32(cpu.pc));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (cpu.exceptionTaken || cpu.pc < iop_fixture::kInterpreterLoopBase)
        fmt::print(stderr, "the loop left its code\n");
    return static_cast<double>(kInstructionsPerRun) / elapsed.count();
}

}  // namespace

int main() {
    double best = 0;
    for (int run = 0; run < kRuns; ++run) best = std::max(best, runOnce());
    const double ratio = best / kIopClockHz;
    fmt::print(
        "iop_interpreter: {:.1f} M instructions/s (best of {} runs of {} M), {:.2f} x the IOP clock of "
        "36,864,000 Hz; goal >= {:.0f}: {}\n",
        best / 1e6, kRuns, kInstructionsPerRun / 1'000'000, ratio, kGoalRatio, ratio >= kGoalRatio ? "met" : "NOT MET");
    return 0;
}
