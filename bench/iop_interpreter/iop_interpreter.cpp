// Instructions per second of the R3000A interpreter, fetch included, on a loop of ALU work, loads and
// stores in IOP RAM and taken branches, as a multiple of the IOP clock it has to keep up with; then the
// same loop as one busy IOP thread under the emulator core's runCycles (slices, event checks, sound
// production), as IOP cycles per second over the IOP clock.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "iop/interpreter_loop.h"
#include "runtime/iop/IopEmulator.h"
#include "runtime/iop/R3000Interpreter.h"
#include "tests/runtime/iop/FakeIopHost.h"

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

double runCyclesOnce() {
    iop_test::FakeIopHost host;
    auto iop = std::make_unique<IopEmulator::Impl>(host);
    iop->bus.writeBlock(iop_fixture::kInterpreterLoopBase, iop_fixture::kInterpreterLoopWords,
                        sizeof iop_fixture::kInterpreterLoopWords);
    IopThread& thread = iop->kernel.threads[1];
    thread.id = 1;
    thread.state = IopThreadState::Ready;
    thread.priority = 10;
    thread.cpu.pc = iop_fixture::kInterpreterLoopBase;
    thread.cpu.gpr[kGprSp] = 0xF000;
    thread.cpu.gpr[kGprRa] = IopEmulator::Impl::kThreadExitAddress;
    const auto start = std::chrono::steady_clock::now();
    iop->runCycles(kInstructionsPerRun);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (thread.state != IopThreadState::Ready || thread.cpu.exceptionTaken)
        fmt::print(stderr, "the loop thread stopped\n");
    return static_cast<double>(iop->clock) / elapsed.count();
}

void report(const char* what, const char* unit, double best) {
    const double ratio = best / kIopClockHz;
    fmt::print(
        "iop_interpreter {}: {:.1f} M {}/s (best of {} runs of {} M), {:.2f} x the IOP clock of "
        "36,864,000 Hz; goal >= {:.0f}: {}\n",
        what, best / 1e6, unit, kRuns, kInstructionsPerRun / 1'000'000, ratio, kGoalRatio,
        ratio >= kGoalRatio ? "met" : "NOT MET");
}

}  // namespace

int main() {
    double best = 0;
    for (int run = 0; run < kRuns; ++run) best = std::max(best, runOnce());
    report("executeInstruction", "instructions", best);
    best = 0;
    for (int run = 0; run < kRuns; ++run) best = std::max(best, runCyclesOnce());
    report("runCycles, one busy thread", "IOP cycles", best);
    return 0;
}
