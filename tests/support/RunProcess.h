#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
    int exitCode = -1;      // exit status, or 128 + signal when killed
    bool timedOut = false;  // killed after the timeout
    std::string out;
    std::string err;
};

// Runs a program with the given arguments (argv[0] is the program path), an optional working
// folder and extra "NAME=value" environment entries, collecting both output streams.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::filesystem::path& workDir = {},
                         const std::vector<std::string>& extraEnv = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace testing_support
