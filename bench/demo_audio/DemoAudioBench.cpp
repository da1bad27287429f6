// The shot-to-sound lag of the demo's automated play over a minute of shots, one a second, run in this process on
// the null window and the null audio device, which a thread of this program pulls at the device's pace (48,000
// frames a second of the host clock), as a sound card would.
//
// Two figures for each shot, from the vblank at which the host counted it to the onset of its sound:
// - in the capture of the host stream (ORUN_AUDIO_CAPTURE, every frame the SPU2 produced), in emulated time: the
//   sound's sample position against the shot's vblank, 4,915,299 EE cycles of 294,912,000 a second each; the goal
//   is a median lag of at most 50 ms and a drift of at most 5 ms a minute;
// - heard from the null device, in host time: the onset in what the device played against the moment the vblank
//   count reached the shot's vblank. The stream's ring steers to 100 ms of sound, which this lag includes.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/GuestModule.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/core/WindowLibraryLayer.h"
#include "runtime/iop/AudioOutputStream.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStartDelay = 90;    // ticks before the automated play inserts its coins
constexpr int kShotInterval = 60;  // ticks between shots
constexpr int kStopTick = 3'900;   // a minute of shots after the start
// Emulated seconds of a vblank count (the EE scheduler's vblank period).
constexpr double kSecondsPerVblank = static_cast<double>(kEeCyclesPerVblank) / static_cast<double>(kEeCyclesPerSecond);
constexpr double kRate = 48'000;
constexpr int kOnsetLevel = 256;                               // a sample at least this loud (either channel) is sound
constexpr double kSearchBefore = 0.010, kSearchAfter = 0.500;  // seconds around a shot its sound is looked for

// The host's lines of counted shots: "[ZOR7 INPUT] native shot player=0 ... frame=N".
std::vector<uint64_t> shotTicks(const fs::path& err) {
    std::ifstream in(err);
    std::vector<uint64_t> ticks;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("[ZOR7 INPUT] native shot player=0 ", 0) != 0) continue;
        const size_t at = line.find("frame=");
        if (at != std::string::npos) ticks.push_back(std::stoull(line.substr(at + 6)));
    }
    return ticks;
}

std::vector<int16_t> wavFrames(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples;
    if (bytes.size() <= 44) return samples;
    samples.resize((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

// The first frame at or after `from` (in seconds) with sound in it, before `until`; -1 when there is none.
double onset(const std::vector<int16_t>& interleaved, double from, double until) {
    const auto first = static_cast<size_t>(std::max(0.0, from) * kRate);
    const auto last = std::min(interleaved.size() / 2, static_cast<size_t>(std::max(0.0, until) * kRate));
    for (size_t i = first; i < last; ++i)
        if (std::abs(interleaved[2 * i]) >= kOnsetLevel || std::abs(interleaved[2 * i + 1]) >= kOnsetLevel)
            return static_cast<double>(i) / kRate;
    return -1;
}

struct Lags {
    std::vector<double> at, lag;  // seconds: when each shot was, and its lag
    double median() const {
        std::vector<double> sorted = lag;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    double drift() const {  // the least-squares slope of lag over time
        const double n = static_cast<double>(lag.size());
        if (n < 2) return 0;
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (size_t i = 0; i < lag.size(); ++i) {
            sx += at[i], sy += lag[i], sxx += at[i] * at[i], sxy += at[i] * lag[i];
        }
        return (n * sxy - sx * sy) / (n * sxx - sx * sx);
    }
    double maximum() const { return lag.empty() ? 0 : *std::max_element(lag.begin(), lag.end()); }
};

// Each shot's sound, looked for from shortly before the shot on, after the previous one's onset.
template <typename TimeOfShot>
Lags measure(const std::vector<uint64_t>& ticks, const std::vector<int16_t>& sound, TimeOfShot timeOf) {
    Lags lags;
    double previous = -1;
    for (const uint64_t tick : ticks) {
        const double shot = timeOf(tick);
        if (shot < 0) continue;
        const double found = onset(sound, std::max(shot - kSearchBefore, previous + 0.040), shot + kSearchAfter);
        if (found < 0) continue;
        lags.at.push_back(shot);
        lags.lag.push_back(found - shot);
        previous = found;
    }
    return lags;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("corvane-demo-audio-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const char* entry : {"demo.elf", "zor7-guest.dll", "arcade-boot"})
        fs::copy(fs::path(DEMO_DIR) / entry, dir / entry, fs::copy_options::recursive);
    if (chdir(dir.c_str()) != 0) return 1;
    setenv("ZOR7_HIDDEN_PROBE", "1", 1);
    setenv("ZOR7_TEST_HOST_AUDIO", "1", 1);
    setenv("ZOR7_SMOKE_PLAY", "1", 1);
    setenv("ZOR7_SMOKE_START_DELAY", std::to_string(kStartDelay).c_str(), 1);
    setenv("ZOR7_SMOKE_SHOT_INTERVAL", std::to_string(kShotInterval).c_str(), 1);
    setenv("ZOR7_STOP_TICK", std::to_string(kStopTick).c_str(), 1);
    setenv("ORUN_AUDIO_CAPTURE", (dir / "capture.wav").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    // The runtime's own lines go to files; the figures come on this program's standard output.
    std::fflush(stdout);
    const int figures = dup(STDOUT_FILENO), errors = dup(STDERR_FILENO);
    std::freopen((dir / "out.txt").c_str(), "w", stdout);
    std::freopen((dir / "err.txt").c_str(), "w", stderr);

    if (attachLocalGuestModule() != 0) return 1;
    auto owned = std::make_unique<WindowLibraryLayer>(platform::WindowBackend::Null, platform::AudioBackend::Null);
    WindowLibraryLayer& layer = *owned;
    PS2Runtime runtime(std::move(owned));
    if (!runtime.initialize("demo_audio") || !runtime.loadELF("demo.elf")) return 1;
    layer.setMasterVolume(1.0f);  // the probe mutes the device; this program listens

    std::atomic<bool> done{false};
    std::vector<int16_t> heard;
    const Clock::time_point started = Clock::now();
    std::thread device([&] {  // pulls the device's mix at 48 kHz of the host clock
        std::vector<int16_t> chunk;
        for (uint64_t played = 0; !done; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
            const auto due =
                static_cast<uint64_t>(std::chrono::duration<double>(Clock::now() - started).count() * kRate);
            if (due <= played) continue;
            chunk.assign(2 * (due - played), 0);
            layer.audioDevice()->render(chunk);
            heard.insert(heard.end(), chunk.begin(), chunk.end());
            played = due;
        }
    });
    std::vector<double> tickSeen(kStopTick + 120, -1.0);  // host seconds at which each vblank count was first seen
    std::thread watcher([&] {
        const auto& count = runtime.memory().gsPrivileged[PS2Memory::kGsVblankCount];
        while (!done) {
            const uint64_t tick = count.load(std::memory_order_acquire);
            if (tick < tickSeen.size() && tickSeen[tick] < 0)
                tickSeen[tick] = std::chrono::duration<double>(Clock::now() - started).count();
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
    });
    runtime.run();
    done = true;
    device.join();
    watcher.join();
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const AudioOutputStream* stream = currentAudioOutputStream();
    const uint64_t dropped = stream ? stream->dropped.load() : 0, padded = stream ? stream->padded.load() : 0;
    const uint64_t underruns = stream ? stream->underruns.load() : 0;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(figures, STDOUT_FILENO);
    dup2(errors, STDERR_FILENO);

    const std::vector<uint64_t> ticks = shotTicks(dir / "err.txt");
    const std::vector<int16_t> captured = wavFrames(dir / "capture.wav");
    const Lags inCapture =
        measure(ticks, captured, [](uint64_t tick) { return static_cast<double>(tick) * kSecondsPerVblank; });
    const Lags fromDevice =
        measure(ticks, heard, [&](uint64_t tick) { return tick < tickSeen.size() ? tickSeen[tick] : -1; });
    const double emulated = static_cast<double>(kStopTick) * kSecondsPerVblank;

    std::printf(
        "demo_audio: %zu shots counted, %.1f s of emulated time in %.1f s; %zu frames captured (%.1f a "
        "second of emulated time)\n",
        ticks.size(), emulated, wall, captured.size() / 2, static_cast<double>(captured.size() / 2) / emulated);
    std::printf(
        "| figure | capture (emulated time) | heard from the null device (host time) | goal |\n|---|---|---|---|\n");
    std::printf("| shots with a sound found | %zu | %zu | all |\n", inCapture.lag.size(), fromDevice.lag.size());
    std::printf("| median lag | %.1f ms | %.1f ms | <= 50 ms (capture) |\n", 1000 * inCapture.median(),
                1000 * fromDevice.median());
    std::printf("| largest lag | %.1f ms | %.1f ms | |\n", 1000 * inCapture.maximum(), 1000 * fromDevice.maximum());
    std::printf("| drift | %+.2f ms a minute | %+.2f ms a minute | <= 5 ms a minute |\n", 60'000 * inCapture.drift(),
                60'000 * fromDevice.drift());
    std::printf("| stream: dropped / padded frames, underruns | %llu / %llu, %llu | | |\n",
                static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(padded),
                static_cast<unsigned long long>(underruns));
    std::fflush(stdout);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    std::_Exit(0);  // as corvane ends: without the runtime's destructors
}
