// VU cycles per host second of the VU1 interpreter and of the VU1 recompiler on the vertex-transform program
// (the program words the VU tests use), started through the mqvu layer in budgets of 65,536 cycles, as a
// ratio to the VU1 clock they have to keep up with; the recompiler's also as a ratio to the interpreter's,
// and what compiling costs per compiled instruction pair.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "ext/mqvu/shim/Mqvu.h"
#include "tests/support/VuTransformProgram.h"
#include "vu/VuRec.h"
#include "vu/VuUnits.h"
#include "bench/BenchTiming.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::secondsSince;

constexpr double kVu1ClockHz = 294'912'000.0;
constexpr double kInterpreterGoal = 0.1;
constexpr double kRecompilerGoal = 1.0;
constexpr double kSpeedUpGoal = 10.0;
constexpr uint32_t kBudget = 65'536;
constexpr uint32_t kVertices = 200;
constexpr int kProgramsPerRun = 2'000;
constexpr int kRuns = 5;
constexpr int kCompiles = 200;

uint64_t g_packetBytes = 0;

void countPacket(void*, const uint8_t*, uint32_t size, uint32_t) {
    g_packetBytes += size;
}

// Counts the upper words the recompiler emits code for (one per compiled pair).
uint64_t g_compiledPairs = 0;
VuRecOpTables g_countingTables;

void countingUpper(VuProgramCache& vu, int pass) {
    if (pass == kVuPassCode) ++g_compiledPairs;
    vuRecOpTables().mVU_UpperTable[vu.code & 63](vu, pass);
}

void setUpVu1() {
    uint8_t* data = mqvuVu1DataMem();
    std::memset(data, 0, kMqvuVu1MemorySize);
    vu_transform::writeInput(data, kVertices);
    uint8_t program[vu_transform::kProgram.size() * 8];
    vuasm::writeProgram(program, vu_transform::kProgram);
    mqvuWriteVu1Micro(0, program, sizeof program);
}

bool initLayer(bool recompiler) {
    mqvuShutdown();
    mqvuInstallUnits(vuMqvuUnits());
    MqvuConfig config;
    config.vu1Recompiler = recompiler;
    config.vu0Recompiler = false;
    config.skipUnusedFlags = true;
    config.gsPacketSink = &countPacket;
    std::string error;
    if (!mqvuInit(config, &error)) {
        fmt::print(stderr, "vu_transform: {}\n", error);
        return false;
    }
    setUpVu1();
    return true;
}

// VU1 cycles per second: the best of kRuns runs of programs.
double cyclesPerSecond() {
    double best = 0;
    for (int run = 0; run < kRuns; ++run) {
        uint64_t cycles = 0;
        const auto start = Clock::now();
        for (int p = 0; p < kProgramsPerRun; ++p) cycles += mqvuStartVu1(0, kBudget);
        best = std::max(best, static_cast<double>(cycles) / secondsSince(start));
    }
    return best;
}

// Microseconds per compiled pair: a run that compiles the program after a cache reset, less a run of the
// compiled program.
double compileMicrosPerPair() {
    BaseVUmicroCPU& unit = *vuMqvuUnits().recMicroVu1.unit;
    VuProgramCache& vu1 = recVuProgramCache(1);
    g_countingTables = vuRecOpTables();
    for (VuOpTranslator& entry : g_countingTables.mVU_UpperTable) entry = countingUpper;
    const VuRecOpTables* const previous = vu1.opTables;

    double compileAndRun = 0, runOnly = 0;
    uint64_t pairs = 0;
    for (int k = 0; k < kCompiles; ++k) {
        unit.ResetUnit();
        vu1.opTables = &g_countingTables;
        const uint64_t before = g_compiledPairs;
        auto start = Clock::now();
        mqvuStartVu1(0, kBudget);
        compileAndRun += secondsSince(start);
        pairs += g_compiledPairs - before;

        start = Clock::now();
        mqvuStartVu1(0, kBudget);
        runOnly += secondsSince(start);
    }
    vu1.opTables = previous;
    return pairs == 0 ? 0 : std::max(compileAndRun - runOnly, 0.0) * 1e6 / static_cast<double>(pairs);
}

const char* verdict(bool met) {
    return met ? "met" : "NOT MET";
}

}  // namespace

int main() {
    const uint64_t expectedBytes = uint64_t{kRuns} * kProgramsPerRun * (kVertices + 1) * 16;

    if (!initLayer(false)) return 1;
    const double interp = cyclesPerSecond();
    if (g_packetBytes != expectedBytes)
        fmt::print(stderr, "vu_transform: the interpreter's sink got {} bytes, not {}\n", g_packetBytes, expectedBytes);
    const double interpRatio = interp / kVu1ClockHz;
    fmt::print(
        "vu_transform: {:.1f} M VU1 cycles/s (InterpVU1, best of {} runs of {} programs of {} vertices), {:.3f} x "
        "the VU1 clock of 294,912,000 Hz; goal >= {:.1f}: {}\n",
        interp / 1e6, kRuns, kProgramsPerRun, kVertices, interpRatio, kInterpreterGoal,
        verdict(interpRatio >= kInterpreterGoal));

    if (!initLayer(true)) return 1;
    g_packetBytes = 0;
    const double rec = cyclesPerSecond();
    if (g_packetBytes != expectedBytes)
        fmt::print(stderr, "vu_transform: the recompiler's sink got {} bytes, not {}\n", g_packetBytes, expectedBytes);
    const double recRatio = rec / kVu1ClockHz;
    const double speedUp = rec / interp;
    fmt::print(
        "vu_transform: {:.1f} M VU1 cycles/s (recMicroVU1, same runs), {:.3f} x the VU1 clock; goal >= {:.1f}: {}\n",
        rec / 1e6, recRatio, kRecompilerGoal, verdict(recRatio >= kRecompilerGoal));
    fmt::print("vu_transform: recMicroVU1 / InterpVU1 = {:.1f}; goal >= {:.0f}: {}\n", speedUp, kSpeedUpGoal,
               verdict(speedUp >= kSpeedUpGoal));
    fmt::print("vu_transform: compiling costs {:.2f} us per compiled pair (average over {} compiles of the program)\n",
               compileMicrosPerPair(), kCompiles);
    mqvuShutdown();
    return 0;
}
