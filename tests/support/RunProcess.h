#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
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

// A program run as runProcess runs it, on a thread of its own, so that a test can act while it runs, watch its
// output and end it once it has seen what it waited for. The timeout still bounds the run.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& workDir = {},
                      const std::vector<std::string>& extraEnv = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
    ~BackgroundProcess();  // stops the program if it still runs
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool running() const;
    std::string out() const;  // the standard output so far
    std::string err() const;  // the standard error so far
    // Sends SIGTERM unless the program has ended, waits for its end (SIGKILL after ten seconds) and returns the
    // result; `exitCode` is 128 + SIGTERM when the signal ended it.
    ProcessResult stop();
    // Sends a signal to the program now, unless it has ended; false when it could not be sent.
    bool sendSignal(int signal);
    // Waits for the program's own end (the timeout still bounds it) and returns the result.
    ProcessResult wait();

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}  // namespace testing_support
