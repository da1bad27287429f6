// Crafted files that cost far more to read than their size when names or sections are handled
// once per entry: each run is held to a memory limit and must end cleanly.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/tools/rekastscan/Fixtures.h"

namespace rekast {
namespace {

using rekast::testing::fixture;
using testing_support::TempDir;

constexpr long kMemoryLimitMb = 512;

struct LimitedRun {
    int exitCode = -1;  // 128 + signal when killed
    long peakKb = 0;    // the child's largest resident set
    std::string err;
};

// Runs the analyzer with its memory held to the limit: an address-space limit, or, where the
// sanitizers reserve their shadow space up front, their own resident-set limit.
LimitedRun runLimited(const std::vector<std::string>& args) {
    TempDir dir;
    const std::string errPath = (dir / "err").string();
    std::vector<std::string> argv{REKASTSCAN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open("/dev/null", O_WRONLY);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
#ifdef REKAST_SANITIZED
        const std::string options = "hard_rss_limit_mb=" + std::to_string(kMemoryLimitMb);
        setenv("ASAN_OPTIONS", options.c_str(), 1);
#else
        const rlimit limit{kMemoryLimitMb << 20, kMemoryLimitMb << 20};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
#endif
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    LimitedRun run;
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peakKb = usage.ru_maxrss;
    std::ifstream err(errPath);
    run.err.assign(std::istreambuf_iterator<char>(err), {});
    return run;
}

TEST(CraftedInput, EndsCleanlyWithinTheMemoryLimit) {
    struct Case {
        const char* file;
        bool refused;  // a clean refusal rather than a configuration
    };
    const Case kCases[] = {
        {"long_names.elf", true},      // 4,096 symbols naming one 1 MiB string
        {"shared_names.elf", false},   // 4,096 sections and 65,536 relocations naming it
        {"many_sections.elf", false},  // 65,535 tiny code sections
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        TempDir out;
        const LimitedRun r = runLimited({fixture(c.file), (out / "cfg.toml").string()});
        EXPECT_LT(r.peakKb, kMemoryLimitMb << 10);
        if (c.refused) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "Failed to parse ELF file\nFailed to analyze ELF file\n");
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
            EXPECT_TRUE(std::filesystem::exists(out / "cfg.toml"));
        }
    }
}

}  // namespace
}  // namespace rekast
