// VU cycles per host second of the VU1 interpreter on the vertex-transform program (the program words the
// VU tests use), started through the mqvu layer in budgets of 65,536 cycles, as a ratio to the VU1 clock it
// has to keep up with.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "ext/mqvu/shim/Mqvu.h"
#include "tests/support/VuTransformProgram.h"
#include "vu/VuUnits.h"

namespace {

constexpr double kVu1ClockHz = 294'912'000.0;
constexpr double kGoalRatio = 0.1;
constexpr uint32_t kBudget = 65'536;
constexpr uint32_t kVertices = 200;
constexpr int kProgramsPerRun = 2'000;
constexpr int kRuns = 5;

uint64_t g_packetBytes = 0;

void countPacket(void*, const uint8_t*, uint32_t size, uint32_t) {
    g_packetBytes += size;
}

void setUpVu1() {
    uint8_t* data = mqvuVu1DataMem();
    const float matrix[4][4] = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 1, 0}, {8, 16, 0, 2}};
    std::memcpy(data + vu_transform::kMatrixQword * 16, matrix, sizeof matrix);
    std::memcpy(data + vu_transform::kCountQword * 16, &kVertices, 4);
    for (uint32_t i = 0; i < kVertices; ++i) {
        const float v[4] = {static_cast<float>(i) * 0.5f, -static_cast<float>(i), 100.0f + i, 1.0f};
        std::memcpy(data + (vu_transform::kInputQword + i) * 16, v, sizeof v);
    }
    const uint64_t tag[2] = {kVertices | (uint64_t{1} << 15) | (uint64_t{1} << 60), 0x5};  // EOP, PACKED, XYZ2
    std::memcpy(data, tag, sizeof tag);
    uint8_t program[vu_transform::kProgram.size() * 8];
    vuasm::writeProgram(program, vu_transform::kProgram);
    mqvuWriteVu1Micro(0, program, sizeof program);
}

// VU1 cycles per second over one run of programs.
double runOnce() {
    uint64_t cycles = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < kProgramsPerRun; ++p) cycles += mqvuStartVu1(0, kBudget);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(cycles) / elapsed.count();
}

}  // namespace

int main() {
    mqvuInstallUnits(vuMqvuUnits());
    MqvuConfig config;
    config.vu1Recompiler = false;
    config.vu0Recompiler = false;
    config.gsPacketSink = &countPacket;
    std::string error;
    if (!mqvuInit(config, &error)) {
        fmt::print(stderr, "vu_transform: {}\n", error);
        return 1;
    }
    setUpVu1();
    double best = 0;
    for (int run = 0; run < kRuns; ++run) best = std::max(best, runOnce());
    const uint64_t expectedBytes = uint64_t{kRuns} * kProgramsPerRun * (kVertices + 1) * 16;
    if (g_packetBytes != expectedBytes)
        fmt::print(stderr, "vu_transform: the sink got {} bytes, not {}\n", g_packetBytes, expectedBytes);
    const double ratio = best / kVu1ClockHz;
    fmt::print(
        "vu_transform: {:.1f} M VU1 cycles/s (InterpVU1, best of {} runs of {} programs of {} vertices), {:.3f} x "
        "the VU1 clock of 294,912,000 Hz; goal >= {:.1f}: {}\n",
        best / 1e6, kRuns, kProgramsPerRun, kVertices, ratio, kGoalRatio, ratio >= kGoalRatio ? "met" : "NOT MET");
    mqvuShutdown();
    return 0;
}
