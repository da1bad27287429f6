// Times rekastscan, with its built-in signature database, beside the reference disassembler's
// "-d" of the same file, best of five runs each in the same run of this program, and checks that
// each configuration is the one recorded for that input before the analyzer was made faster.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/rekastscan/Sha1.h"

namespace {

constexpr int kRuns = 5;

struct Input {
    std::string path;
    std::string label;
    double goal;  // the most rekastscan may take: a share of objdump's time, or seconds
    bool goalIsRatio;
    const char* recorded;  // SHA-1 of the configuration as the slower analyzer wrote it (Debian 12)
};

// Runs the program with both output streams sent to /dev/null; returns the wall time in seconds,
// or a negative value when it could not run or did not exit with 0.
double timeRun(const std::vector<std::string>& argv) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double bestOf(const std::vector<std::string>& argv) {
    double best = -1;
    for (int i = 0; i < kRuns; ++i) {
        const double t = timeRun(argv);
        if (t < 0) return -1;
        best = best < 0 ? t : std::min(best, t);
    }
    return best;
}

// The configuration without the lines that name where the input and the output are.
std::string configurationDigest(const std::filesystem::path& toml) {
    std::ifstream in(toml);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("# Rekast configuration for: ") && !line.starts_with("input = ") &&
            !line.starts_with("output = "))
            kept += line + "\n";
    const auto digest = rekast::Sha1({reinterpret_cast<const uint8_t*>(kept.data()), kept.size()});
    std::string hex;
    for (const uint8_t byte : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex;
}

}  // namespace

int main() {
    const std::string libs = MIPS_LIBS, inputs = BENCH_INPUTS;
    const std::vector<Input> table = {
        {libs + "/libc.so.6", "libc.so.6", 0.5, true, "9deba4643c511262951aab8a70c8b84ea09a6d9b"},
        {libs + "/libm.so.6", "libm.so.6", 0.5, true, "ffef28a0e2c294cc1ce264f81d3e1cfb3e55d79d"},
        {libs + "/libstdc++.so.6", "libstdc++.so.6", 0.5, true, "a6917f125cdf1f50b72dd04df7fe8342a352cfee"},
        {inputs + "/static_program.elf", "static -O2 program", 0.5, true, "a59f3f1771e86b8b434bd5d772f3dbdd7fe5eadf"},
        {inputs + "/many_sections.elf", "65,535 code sections", 1.0, false, "0452bb3b2e2d326c827bf011f7180cbffd6ea127"},
        {inputs + "/lui_blocks.elf", "LUI and branch-likely blocks", 1.0, false,
         "0452bb3b2e2d326c827bf011f7180cbffd6ea127"},
    };
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("rekastscan-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path toml = dir / "out.toml";

    std::printf("rekastscan (built-in database) beside objdump -d, wall time, best of %d runs each\n\n", kRuns);
    std::printf("| input | rekastscan s | objdump -d s | ratio | goal | output |\n");
    std::printf("|---|---|---|---|---|---|\n");
    bool allMet = true;
    for (const Input& input : table) {
        const double analyzer = bestOf({REKASTSCAN_BIN, input.path, toml.string()});
        const double disassembler = bestOf({MIPS_OBJDUMP, "-d", input.path});
        if (analyzer < 0 || disassembler < 0) {
            std::printf("| %s | run failed | | | | |\n", input.label.c_str());
            allMet = false;
            continue;
        }
        const double ratio = analyzer / disassembler;
        const bool met = input.goalIsRatio ? ratio <= input.goal : analyzer < input.goal;
        const std::string digest = configurationDigest(toml);
        const bool same = digest == input.recorded;
        char goal[32];
        std::snprintf(goal, sizeof goal, input.goalIsRatio ? "ratio <= %.2f" : "< %.1f s", input.goal);
        std::printf("| %s | %.3f | %.3f | %.2f | %s%s | %s |\n", input.label.c_str(), analyzer, disassembler, ratio,
                    goal, met ? "" : " (missed)", same ? "as recorded" : ("differs: " + digest).c_str());
        allMet = allMet && met && same;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::printf("\n%s\n", allMet ? "every goal met, every output as recorded" : "some goal missed or output changed");
    return 0;
}
