/*
 * Runs a program with its output captured through two pipes and a deadline on the whole run.
 * execute() does the work for both entry points: it forks, reads the pipes until both end, then
 * reaps the child and sets the exit code. runProcess calls it on the caller's thread, while
 * BackgroundProcess calls it on a worker thread with a State shared between the two. Through that
 * State the owner reads partial output under the mutex, asks for a stop with an atomic flag and
 * finds the pid to signal. The result is returned without the lock only after the worker has been
 * joined.
 */
#include "tests/support/RunProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

// Owns both ends of a pipe, so that a throw in execute() closes them. Close-on-exec keeps the
// originals out of the program, which gets only the copies made by dup2.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // Marks the end as closed with -1, so the destructor does not close a number that may have
    // been reused since.
    void closeEnd(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
};

}  // namespace

struct BackgroundProcess::State {
    mutable std::mutex mutex;  // guards `result` while the program runs
    ProcessResult result;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> done{false};
    std::atomic<pid_t> pid{0};  // while the program runs
};

namespace {

constexpr auto kStopGrace = std::chrono::seconds(10);

// Runs the program into `result`; with a state, under its lock, ending the program when a stop is asked for.
void execute(const std::vector<std::string>& argv, const std::filesystem::path& workDir,
             const std::vector<std::string>& extraEnv, std::chrono::milliseconds timeout, ProcessResult& result,
             BackgroundProcess::State* state) {
    if (argv.empty()) throw std::invalid_argument("runProcess needs a program");
    Pipe out, err;

    // An extra entry replaces the inherited one of its name: with both in the block, getenv would find the
    // inherited one first.
    const auto named = [](std::string_view entry, std::string_view other) {
        // Compares up to and including the '='. For the extra entry "A=1", eq is 1 and the
        // compared part is "A=": it matches "A=2" but not "AB=2". An entry without '=' replaces
        // nothing.
        const size_t eq = entry.find('=');
        return eq != std::string_view::npos && other.size() > eq && other.substr(0, eq + 1) == entry.substr(0, eq + 1);
    };
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        if (std::none_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) { return named(x, *e); }))
            envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp, args;
    // Pointers are taken only after envStrings is complete, since a growing vector moves its
    // strings. All of this is built before the fork, which leaves the child little to do before
    // exec.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        dup2(out.fd[1], STDOUT_FILENO);
        dup2(err.fd[1], STDERR_FILENO);
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, STDIN_FILENO);
        // The folder changes before execve, so a relative program path is resolved inside workDir.
        // A failed chdir and a failed exec both show as exit code 127.
        if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(127);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its write ends, or the reads below would never see end of file.
    out.closeEnd(1);
    err.closeEnd(1);
    if (state) state->pid = pid;

    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool terminated = false;
    // Sends SIGTERM once, however often it is called, and can only bring the deadline forward:
    // with 3 seconds left it stays at 3, with 60 left it becomes 10. A program that outlasts it is
    // killed and counts as timed out.
    const auto honourStop = [&] {
        if (state == nullptr || terminated || !state->stopRequested) return;
        terminated = true;
        kill(pid, SIGTERM);
        deadline = std::min(deadline, std::chrono::steady_clock::now() + kStopGrace);
    };
    // With a state, poll wakes at least every 20 ms to notice a stop request; without one nobody
    // can ask, so it may sleep for all the time left.
    const auto pollSlice = [&](std::chrono::milliseconds left) {
        return state == nullptr ? left : std::min(left, std::chrono::milliseconds(20));
    };
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        honourStop();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(pollSlice(left).count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::unique_lock lock = state ? std::unique_lock(state->mutex) : std::unique_lock<std::mutex>();
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                // poll skips negative descriptors, so the other stream can be read on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }

    // A program can close its streams and run on: the wait keeps to the same deadline.
    int status = 0;
    for (;;) {
        honourStop();
        // Blocks only after SIGKILL has been sent. Until then it returns at once, so that the stop
        // request and the deadline are still checked.
        const pid_t done = waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
        } else if (done == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::unique_lock lock = state ? std::unique_lock(state->mutex) : std::unique_lock<std::mutex>();
    if (state) state->pid = 0;
    // A program ended by SIGKILL gives 128 + 9 = 137, one ended by SIGTERM 143.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::filesystem::path& workDir,
                         const std::vector<std::string>& extraEnv, std::chrono::milliseconds timeout) {
    ProcessResult result;
    execute(argv, workDir, extraEnv, timeout, result, nullptr);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& workDir,
                                     const std::vector<std::string>& extraEnv, std::chrono::milliseconds timeout)
    : m_state(std::make_shared<State>()) {
    // Checked here as well as in execute(), so that the caller gets the exception; on the worker
    // thread it would only become text in err.
    if (argv.empty()) throw std::invalid_argument("BackgroundProcess needs a program");
    m_thread = std::thread([state = m_state, argv, workDir, extraEnv, timeout] {
        try {
            execute(argv, workDir, extraEnv, timeout, state->result, state.get());
        } catch (const std::exception& e) {
            // An exception leaving the thread would end the whole test program. Its text goes to
            // err instead, and exitCode keeps its -1 if the fork failed.
            const std::lock_guard lock(state->mutex);
            state->result.err += e.what();
        }
        state->done = true;
    });
}

BackgroundProcess::~BackgroundProcess() {
    // Destroying a joinable std::thread calls std::terminate, so the worker has to be joined
    // first.
    if (m_thread.joinable()) stop();
}

// Turns false only after execute() has returned or thrown, so the output and exit code are final
// by then.
bool BackgroundProcess::running() const { return !m_state->done; }

std::string BackgroundProcess::out() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->result.out;
}

std::string BackgroundProcess::err() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->result.err;
}

bool BackgroundProcess::sendSignal(int signal) {
    const std::lock_guard lock(m_state->mutex);  // the pid is cleared under it once the program is reaped
    const pid_t pid = m_state->pid;
    // The pid is 0 before the fork and after the end, and kill(0, ...) would signal the test's own
    // process group.
    return pid > 0 && kill(pid, signal) == 0;
}

ProcessResult BackgroundProcess::wait() {
    if (m_thread.joinable()) m_thread.join();
    return m_state->result;
}

ProcessResult BackgroundProcess::stop() {
    // Has no effect on a program that was already reaped: its own result is returned, also on
    // repeated calls.
    m_state->stopRequested = true;
    if (m_thread.joinable()) m_thread.join();
    return m_state->result;
}

}  // namespace testing_support
