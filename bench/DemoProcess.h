#pragma once

// corvane on the demo as the demo benchmarks run it: from a copy of the demo folder (its I/O module in arcade-boot/
// included), with the environment a benchmark gives, its threads' CPU times sampled from /proc while it runs, and
// its standard error kept for the figures it prints.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace demo_bench {

// The names the program gives its threads (the main thread keeps the process's own).
inline bool programThread(const std::string& name) {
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
inline void sampleThreads(pid_t pid, std::map<int, ThreadTime>& threads) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "task", error)) {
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
inline std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string first;
    file >> first;
    return first.empty() ? "?" : first;
}

struct DemoRun {
    int status = 0;     // as wait4 gives it
    double wall = 0;    // seconds
    double cpu = 0;     // the process's user and system seconds
    std::map<int, ThreadTime> threads;
    pid_t pid = 0;
    std::vector<std::string> errorLines;  // its standard error

    int exitStatus() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs corvane on a fresh copy of the demo folder under `folder` with the variables set (a null value unsets
// one); a run of `seconds` > 0 is ended with SIGTERM then (the run stops as closing the window does), else it
// ends by itself.
inline DemoRun runDemo(const char* corvane, const char* demoDir, const std::filesystem::path& folder,
                       const std::vector<std::pair<const char*, const char*>>& variables, double seconds = 0) {
    namespace fs = std::filesystem;
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* entry : {"demo.elf", "zor7-guest.dll", "arcade-boot"})
        fs::copy(fs::path(demoDir) / entry, folder / entry,
                 fs::copy_options::overwrite_existing | fs::copy_options::recursive);

    DemoRun run;
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(127);
        const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& [name, value] : variables) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        execl(corvane, corvane, "demo.elf", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        std::perror("fork");
        run.status = -1;
        return run;
    }
    run.pid = pid;
    rusage usage{};
    bool stopped = false;
    for (;;) {
        sampleThreads(pid, run.threads);
        const pid_t done = wait4(pid, &run.status, WNOHANG, &usage);
        if (done == pid) break;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (seconds > 0 && !stopped && elapsed >= seconds) {
            kill(pid, SIGTERM);
            stopped = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::ifstream err(folder / "err.txt");
    for (std::string line; std::getline(err, line);) run.errorLines.push_back(line);
    return run;
}

// The mean of the figure after `key` in the lines that start with `prefix` ("[perf] " and "guest_vps=", say);
// negative when no line has it.
inline double meanFigure(const std::vector<std::string>& lines, const char* prefix, const char* key) {
    double sum = 0;
    int count = 0;
    const std::string k = key;
    for (const std::string& line : lines) {
        const size_t at = line.find(k);
        if (line.rfind(prefix, 0) != 0 || at == std::string::npos) continue;
        sum += std::strtod(line.c_str() + at + k.size(), nullptr);
        ++count;
    }
    return count > 0 ? sum / count : -1;
}

}  // namespace demo_bench
