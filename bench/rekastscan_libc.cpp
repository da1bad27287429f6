// Times rekastscan on Debian's MIPS C library beside the reference disassembler's "-d" of the
// same file, in the same run, and prints both times and their ratio.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kRuns = 5;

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

}  // namespace

int main() {
    const std::string input = MIPS_LIBC;
    const std::string output = (std::filesystem::temp_directory_path() / "rekastscan-bench" / "libc.toml").string();
    const double analyzer = bestOf({REKASTSCAN_BIN, input, output});
    const double disassembler = bestOf({MIPS_OBJDUMP, "-d", input});
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(output).parent_path(), ignored);
    if (analyzer < 0 || disassembler < 0) {
        std::fprintf(stderr, "rekastscan_libc: a run failed (rekastscan %.3f s, objdump %.3f s)\n", analyzer,
                     disassembler);
        return 1;
    }
    std::printf("rekastscan on %s: %.3f s (best of %d)\n", input.c_str(), analyzer, kRuns);
    std::printf("objdump -d of the same file: %.3f s (best of %d)\n", disassembler, kRuns);
    std::printf("ratio rekastscan / objdump: %.2f (goal: at most 1.00)\n", analyzer / disassembler);
    return 0;
}
