// The SPU2 mixer at full load: 48 voices on both cores keyed on with looping ADPCM data of every filter,
// envelopes moving through their phases (voices keyed off and on again as they go), and the auto-DMA stream
// running on both cores, mixed in the emulator core's 256-sample runs for 10 s of output on one thread. The
// figure is output time over wall time; best of five runs.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "runtime/iop/IopBus.h"
#include "tests/runtime/iop/Spu2Script.h"

namespace {

using namespace orun::iop::detail;
using namespace spu2_test;

constexpr uint32_t kSampleRate = 48'000;
constexpr uint32_t kSeconds = 10;
constexpr uint32_t kRun = 256;  // samples per mix call, as the audio step asks for them
constexpr double kGoalRatio = 50.0;
constexpr int kRuns = 5;
constexpr uint32_t kDataStart = 0x4000;  // sound RAM halfword address of the voice data
constexpr uint32_t kLoopBlocks = 64;     // blocks per voice loop
constexpr uint32_t kStreamBase = 0x1'0000;
constexpr uint32_t kStreamBytes = (kSampleRate * kSeconds / 256 + 8) * 1024;  // longer than the 10 s

struct Machine {
    std::unique_ptr<IopBus> bus = std::make_unique<IopBus>();
    Spu2Script script{*bus};
};

void setUp(Machine& m, std::mt19937& rng) {
    Spu2& spu2 = m.bus->spu2;
    const auto pick = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(rng);
    };
    for (uint32_t i = 0; i < kStreamBytes; i += 2) m.bus->write16(kStreamBase + i, uint16_t(pick(0, 0xFFFF)));
    // 48 loops of 64 blocks: random nibbles, shifts 4-12 and filters 0-4; loop start on the first block, end and
    // repeat on the last.
    for (uint32_t voice = 0; voice < 48; ++voice) {
        for (uint32_t b = 0; b < kLoopBlocks; ++b) {
            const uint32_t at = kDataStart + (voice * kLoopBlocks + b) * 8;
            const uint8_t flags = b == 0 ? 0x04 : b == kLoopBlocks - 1 ? 0x03 : 0x00;
            spu2.soundRam[at] = int16_t(uint16_t(pick(4, 12) | pick(0, 4) << 4 | flags << 8));
            for (uint32_t i = 1; i < 8; ++i) spu2.soundRam[at + i] = int16_t(uint16_t(pick(0, 0xFFFF)));
        }
    }
    for (uint32_t c = 0; c < 2; ++c) {
        m.script.core(c, kVmixl0, 0xFFFF);
        m.script.core(c, kVmixl1, 0xFF);
        m.script.core(c, kVmixr0, 0xFFFF);
        m.script.core(c, kVmixr1, 0xFF);
        m.script.core(c, kMmix, 0x0CCC);
        for (const uint32_t reg : {kMvolL, kMvolR, kAvolL, kAvolR, kBvolL, kBvolR}) m.script.common(c, reg, 0x2000);
        m.script.core(c, kAdma, uint16_t(1u << c));
        spu2.dmaTransfer(c, kStreamBase, kStreamBytes - c * 1024, true);
    }
}

void keyOn(Machine& m, uint32_t voice, std::mt19937& rng) {
    const auto pick = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(rng);
    };
    const uint32_t c = voice / 24, v = voice % 24;
    m.script.voiceAddress(c, v, kSsa, kDataStart + voice * kLoopBlocks * 8);
    m.script.voice(c, v, kVolL, uint16_t(pick(0, 0x3FFF)));
    m.script.voice(c, v, kVolR, uint16_t(pick(0, 0x3FFF)));
    m.script.voice(c, v, kPitch, uint16_t(pick(0x400, 0x2000)));
    // Attack rates 0x20-0x5F, exponential half the time; decay 0-15; sustain level 0-15; sustain rates
    // 0x40-0x5F in either direction; release rates 8-31.
    m.script.voice(c, v, kAdsr1, uint16_t(pick(0, 1) << 15 | pick(0x20, 0x5F) << 8 | pick(0, 15) << 4 | pick(0, 15)));
    m.script.voice(c, v, kAdsr2, uint16_t(pick(0, 3) << 14 | pick(0x40, 0x5F) << 6 | pick(0, 1) << 5 | pick(8, 31)));
    m.script.keyOn(c, v);
}

struct RunResult {
    double ratio;
    uint32_t playing;  // voices still playing at the end
};

RunResult runOnce(uint32_t seed) {
    std::mt19937 rng(seed);
    Machine m;
    setUp(m, rng);
    for (uint32_t voice = 0; voice < 48; ++voice) keyOn(m, voice, rng);
    std::vector<int16_t> out;
    out.reserve(2 * kRun);
    uint64_t checksum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t sample = 0; sample < kSampleRate * kSeconds; sample += kRun) {
        out.clear();
        m.bus->spu2.mix(kRun, out);
        checksum += static_cast<uint16_t>(out[0]);
        // Every 50 ms one voice is let go and one that has gone quiet is keyed on again.
        if (sample % 2400 == 0) {
            const uint32_t voice = (sample / 2400) % 48;
            m.script.keyOff(voice / 24, voice % 24);
            const uint32_t other = (voice + 24) % 48;
            if (m.bus->spu2.cores[other / 24].voices[other % 24].phase == Spu2Phase::Off) keyOn(m, other, rng);
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    uint32_t playing = 0;
    for (const Spu2Core& core : m.bus->spu2.cores)
        for (const Spu2Voice& voice : core.voices) playing += voice.phase != Spu2Phase::Off;
    if (!m.bus->spu2.cores[0].autoDmaActive || !m.bus->spu2.cores[1].autoDmaActive || checksum == 0)
        fmt::print(stderr, "spu2_mix: the streams ended early or the output was silent\n");
    return {kSeconds / elapsed.count(), playing};
}

}  // namespace

int main() {
    double best = 0;
    uint32_t fewestPlaying = 48;
    for (int run = 0; run < kRuns; ++run) {
        const RunResult r = runOnce(39 + run);
        best = std::max(best, r.ratio);
        fewestPlaying = std::min(fewestPlaying, r.playing);
    }
    fmt::print(
        "spu2_mix: 48 voices ({} or more still playing at the end) and both auto-DMA streams, {} s of 48 kHz "
        "output at {:.1f} x real time (best of {} runs, one thread); goal >= {:.0f}: {}\n",
        fewestPlaying, kSeconds, best, kRuns, kGoalRatio, best >= kGoalRatio ? "met" : "NOT MET");
    return 0;
}
