// The demo played for 20 s on each frame road, in play mode as `make run` and `make run-cpu` start it, in one run
// of this program: the GPU road (the renderer layer open, the hardware renderer on the Vulkan device: lavapipe
// here, whose drawing threads are the process's own) and the CPU road (the CPU GS backend). Each is ended with
// SIGTERM after 20 s. Printed: vblanks per second and presented frames per second (the frame loop's performance
// lines), the process's cores used (its CPU time over the wall time), the GS thread's share of a core (the layer's
// GS thread on the GPU road, the CPU backend's on the CPU road), and the GPU road's cores as a ratio to the CPU
// road's. Without an X display the program runs itself again under xvfb-run.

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

constexpr double kSeconds = 20.0;

struct Road {
    const char* name;
    const char* gsThread;
    DemoRun run;
    double vps = -1, presented = -1, cores = 0, gsShare = 0;
};

void measure(Road& road) {
    road.vps = meanFigure(road.run.errorLines, "[perf] ", "guest_vps=");
    // The GPU road counts the frames its GS thread finished presenting; the CPU road presents every host frame.
    road.presented = meanFigure(road.run.errorLines, "[perf-gpu] ", "gs_fps=");
    if (road.presented < 0) road.presented = meanFigure(road.run.errorLines, "[perf] ", "host_fps=");
    road.cores = road.run.wall > 0 ? road.run.cpu / road.run.wall : 0;
    double gs = 0;
    bool seen = false;
    for (const auto& [tid, t] : road.run.threads)
        if (t.name == road.gsThread && !seen) {  // the first thread of the name; later ones are raster workers
            gs = t.seconds;
            seen = true;
        }
    road.gsShare = road.run.wall > 0 ? gs / road.run.wall : 0;
}

std::string figure(double value, const char* format) {
    if (value < 0) return "(no line)";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    if ((!display || !*display) && argc < 2) {
        execl(XVFB_RUN, XVFB_RUN, "-a", "-s", "-screen 0 1280x1024x24", argv[0], "--under-xvfb",
              static_cast<char*>(nullptr));
        std::perror("xvfb-run");
        return 1;
    }
    const fs::path base = fs::temp_directory_path() / ("corvane-demo-gpu-bench-" + std::to_string(getpid()));
    const fs::path runtime = base / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const std::string loadBefore = loadAverage();

    Road gpu{"GPU road (renderer layer, Vulkan)", "mqgs GS thread", {}};
    Road cpu{"CPU road (CPU GS backend)", "GSThread", {}};
    gpu.run = runDemo(CORVANE_BIN, DEMO_DIR, base / "gpu",
                      {{"ZOR7_PLAY", "1"},
                       {"ORUN_MQGS", "1"},
                       {"ORUN_PERF_LOG", "1"},
                       {"XDG_RUNTIME_DIR", runtime.c_str()},
                       {"ORUN_MQGS_RESOURCES", nullptr}},
                      kSeconds);
    cpu.run = runDemo(CORVANE_BIN, DEMO_DIR, base / "cpu",
                      {{"ZOR7_PLAY", nullptr}, {"ORUN_MQGS", nullptr}, {"ORUN_PERF_LOG", "1"}}, kSeconds);
    measure(gpu);
    measure(cpu);

    std::string adapter = "(no device line)";
    for (const std::string& line : gpu.run.errorLines)
        if (const size_t at = line.find("using Vulkan ("); at != std::string::npos) adapter = line.substr(at + 13);

    std::printf("demo_gpu: %.0f s a road, exit status %d and %d, load %s before, %s after; GPU road on %s\n",
                kSeconds, gpu.run.exitStatus(), cpu.run.exitStatus(), loadBefore.c_str(), loadAverage().c_str(),
                adapter.c_str());
    std::printf("| figure | GPU road | CPU road | goal |\n|---|---|---|---|\n");
    std::printf("| vblanks per second | %s | %s | 60.00 on both |\n", figure(gpu.vps, "%.2f").c_str(),
                figure(cpu.vps, "%.2f").c_str());
    std::printf("| presented frames per second | %s | %s | |\n", figure(gpu.presented, "%.2f").c_str(),
                figure(cpu.presented, "%.2f").c_str());
    std::printf("| process cores used | %.3f | %.3f | GPU road at most 2.0 |\n", gpu.cores, cpu.cores);
    std::printf("| GS thread's share of a core | %.3f | %.3f | |\n", gpu.gsShare, cpu.gsShare);
    std::printf("| GPU road's cores as a ratio to the CPU road's | %.2f | | |\n",
                cpu.cores > 0 ? gpu.cores / cpu.cores : 0.0);
    // Where the GPU road's time goes: its threads by name, with a share of a core each.
    std::map<std::string, double> byName;
    for (const auto& [tid, t] : gpu.run.threads) byName[tid == gpu.run.pid ? "main thread" : t.name] += t.seconds;
    std::printf("GPU road threads (share of a core):");
    for (const auto& [name, seconds] : byName)
        if (seconds / gpu.run.wall >= 0.01) std::printf(" %s %.3f;", name.c_str(), seconds / gpu.run.wall);
    std::printf("\n");
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
