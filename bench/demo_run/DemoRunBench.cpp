// The demo for 600 vblanks under corvane with the probe switches, from a copy of the demo folder (its I/O module in
// arcade-boot/ included): vblanks per second (the frame loop's performance lines), the process's CPU time per
// vblank, the share of a core of the program's own threads beside the whole process's (a software GL driver's or
// the audio library's threads are not the runtime's), each sampled from /proc while it runs, and the vblanks the EE
// scheduler handled more than a period late: those re-base its host timeline, so each costs the rate what it was
// late (on a loaded machine, the time the game thread waited for a processor).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench/DemoProcess.h"

namespace fs = std::filesystem;
using namespace demo_bench;

namespace {

constexpr int kVblanks = 600;

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("corvane-demo-bench-" + std::to_string(getpid()));
    const std::string loadBefore = loadAverage();
    const std::string stopTick = std::to_string(kVblanks);
    const DemoRun run = runDemo(CORVANE_BIN, DEMO_DIR, dir,
                                {{"ZOR7_HIDDEN_PROBE", "1"},
                                 {"ZOR7_STOP_TICK", stopTick.c_str()},
                                 {"ORUN_PERF_LOG", "1"},
                                 {"ZOR7_PROFILE_HITCHES", "1"},
                                 {"DISPLAY", nullptr},
                                 {"WAYLAND_DISPLAY", nullptr}});
    const pid_t pid = run.pid;
    const double wall = run.wall, cpu = run.cpu;
    const std::map<int, ThreadTime>& threads = run.threads;

    // The performance lines: "[perf] vsync=N guest_vps=R ..."; the hitch lines: "[ZOR7 hitch] EE vblank ... us=N".
    double vpsSum = 0;
    int vpsLines = 0;
    constexpr long kPeriodUs = 16'667;
    int rebased = 0;
    int irxFailures = 0;
    for (const std::string& line : run.errorLines) {
        if (line.find("failed to open IRX") != std::string::npos) ++irxFailures;
        if (line.rfind("[ZOR7 hitch] ", 0) == 0) {
            const size_t us = line.find(" us=");
            const long late = us == std::string::npos ? 0 : std::strtol(line.c_str() + us + 4, nullptr, 10);
            if (late > kPeriodUs) ++rebased;
            continue;
        }
        const size_t at = line.find("guest_vps=");
        if (line.rfind("[perf] ", 0) != 0 || at == std::string::npos) continue;
        vpsSum += std::strtod(line.c_str() + at + 10, nullptr);
        ++vpsLines;
    }

    // Threads by role: the main thread is the process's own id; the first "GSThread" is the GS thread and
    // later ones its raster workers (they take its name).
    std::map<std::string, double> roles;
    bool gsSeen = false;
    double accounted = 0, own = 0;
    for (const auto& [tid, t] : threads) {
        std::string role = "other threads";
        if (tid == pid)
            role = "main thread";
        else if (t.name == "GameThread")
            role = "game thread";
        else if (t.name == "GSThread")
            role = gsSeen ? "raster workers" : "GS thread";
        else if (programThread(t.name))
            role = "other program threads";
        if (t.name == "GSThread") gsSeen = true;
        roles[role] += t.seconds;
        accounted += t.seconds;
        if (tid == pid || programThread(t.name)) own += t.seconds;
    }

    std::printf("demo_run: %d vblanks, exit status %d, %.2f s wall, load %s before, %s after\n", kVblanks,
                run.exitStatus(), wall, loadBefore.c_str(), loadAverage().c_str());
    std::printf("| figure | measured | goal |\n|---|---|---|\n");
    if (vpsLines > 0)
        std::printf("| vblanks per second | %.2f | 60.00 |\n", vpsSum / vpsLines);
    else
        std::printf("| vblanks per second | (no performance line) | 60.00 |\n");
    std::printf("| vblanks more than a period late (re-based) | %d | 0 |\n", rebased);
    std::printf("| process CPU per vblank | %.2f ms | |\n", 1000.0 * cpu / kVblanks);
    std::printf("| process share of a core | %.3f | < 0.5 |\n", cpu / wall);
    std::printf("| program threads' share of a core | %.3f | |\n", own / wall);
    std::printf("| IRX load failures | %d | 0 |\n", irxFailures);
    for (const char* role :
         {"game thread", "GS thread", "raster workers", "main thread", "other program threads", "other threads"})
        std::printf("| %s share | %.3f | |\n", role, roles.count(role) ? roles[role] / wall : 0.0);
    std::printf("(threads sampled until exit: %.2f s of %.2f s CPU)\n", accounted, cpu);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
