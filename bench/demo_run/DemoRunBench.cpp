// The demo for 600 vblanks under corvane with the probe switches, from a copy of the demo folder (its I/O module in
// arcade-boot/ included): vblanks per second (the frame loop's performance lines), the process's CPU time per
// vblank, the share of a core of the program's own threads beside the whole process's (a software GL driver's or
// the audio library's threads are not the runtime's), each sampled from /proc while it runs, and the vblanks the EE
// scheduler handled more than a period late: those re-base its host timeline, so each costs the rate what it was
// late (on a loaded machine, the time the game thread waited for a processor).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kVblanks = 600;

// The names the program gives its threads (the main thread keeps the process's own).
bool programThread(const std::string& name) {
    for (const char* own : {"GameThread", "GSThread", "VIF1 worker", "orun IOP+SPU2", "mqgs GS thread",
                            "Cabinet outputs", "GS Capture Enco"})
        if (name == own) return true;
    return name.rfind("GS-SW-", 0) == 0;
}

struct ThreadTime {
    std::string name;
    double seconds = 0;
};

// utime + stime of every thread of the process, by thread id.
void sampleThreads(pid_t pid, std::map<int, ThreadTime>& threads) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        ThreadTime& t = threads[std::stoi(entry.path().filename().string())];
        t.name = line.substr(open + 1, close - open - 1);
        t.seconds = static_cast<double>(utime + stime) / tick;
    }
}

// The first figure of /proc/loadavg: runnable threads over the last minute, the machine's load.
std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string first;
    file >> first;
    return first.empty() ? "?" : first;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("corvane-demo-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const char* entry : {"demo.elf", "zor7-guest.dll", "arcade-boot"})
        fs::copy(fs::path(DEMO_DIR) / entry, dir / entry,
                 fs::copy_options::overwrite_existing | fs::copy_options::recursive);

    const std::string loadBefore = loadAverage();
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        setenv("ZOR7_HIDDEN_PROBE", "1", 1);
        setenv("ZOR7_STOP_TICK", std::to_string(kVblanks).c_str(), 1);
        setenv("ORUN_PERF_LOG", "1", 1);
        setenv("ZOR7_PROFILE_HITCHES", "1", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        execl(CORVANE_BIN, CORVANE_BIN, "demo.elf", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }

    std::map<int, ThreadTime> threads;
    int status = 0;
    rusage usage{};
    for (;;) {
        sampleThreads(pid, threads);
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

    // The performance lines: "[perf] vsync=N guest_vps=R ..."; the hitch lines: "[ZOR7 hitch] EE vblank ... us=N".
    std::ifstream err(dir / "err.txt");
    std::string line;
    double vpsSum = 0;
    int vpsLines = 0;
    constexpr long kPeriodUs = 16'667;
    int rebased = 0;
    int irxFailures = 0;
    while (std::getline(err, line)) {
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
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, wall, loadBefore.c_str(), loadAverage().c_str());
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
