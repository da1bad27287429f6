/*
 * Runs an Xvfb server as a child process for as long as the object lives. The constructor finds
 * the program on PATH, forks it with a pipe on descriptor 3 and reads from that pipe the display
 * number the server picked. A step that fails leaves its reason in m_error and m_name empty, which
 * is what ready() tests. The server's stderr goes to a temp file, whose text is added to the
 * error. The destructor ends and reaps the child, then removes that file.
 */
#include "tests/support/PrivateDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

namespace fs = std::filesystem;

// A loaded machine can take many seconds to start the server: the wait ends when it reports its display.
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr int kDisplayFd = 3;  // the descriptor Xvfb writes its display number to

// Returns the first executable Xvfb in PATH order, or an empty path. Empty PATH entries are
// skipped.
fs::path findXvfb() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / "Xvfb";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

PrivateDisplay::PrivateDisplay(const std::string& screen) {
    const fs::path xvfb = findXvfb();
    if (xvfb.empty()) {
        m_error = "Xvfb is not installed (the Debian package xvfb)";
        return;
    }
    std::string logTemplate = (fs::temp_directory_path() / "corvane-xvfb-XXXXXX").string();
    const int logFd = mkstemp(logTemplate.data());
    if (logFd < 0) {
        m_error = std::string("cannot make the server's log file: ") + std::strerror(errno);
        return;
    }
    // Set only once the file exists, because the destructor removes whatever is named here, also
    // after the early returns below.
    m_log = logTemplate;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(logFd);
        m_error = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // No reset when the last client leaves: a client connecting in that moment would be refused.
    std::vector<std::string> argv = {xvfb.string(), "-displayfd", std::to_string(kDisplayFd), "-screen", "0",
                                      screen + "x24", "-nolisten", "tcp", "-noreset"};
    std::vector<char*> args;
    // The pointers lead into argv's own strings, so argv must not change from here on.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    m_pid = fork();
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        dup2(logFd, STDERR_FILENO);
        // dup2 clears close-on-exec on the copy but does nothing when both numbers are equal. The
        // flag must then be cleared by hand, or exec would close the server's end of the pipe.
        if (report[1] == kDisplayFd)
            fcntl(kDisplayFd, F_SETFD, 0);
        else
            dup2(report[1], kDisplayFd);
        execv(args[0], args.data());
        _exit(127);
    }
    close(logFd);
    // With the parent's write end closed, a server that exits shows as end of file: read returns 0
    // below instead of the loop waiting out the limit.
    close(report[1]);
    if (m_pid < 0) {
        close(report[0]);
        m_error = std::string("fork: ") + std::strerror(errno);
        return;
    }

    // The server writes its display number and a newline once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_error = "Xvfb did not report its display within a minute";
            break;
        }
        pollfd fd{report[0], POLLIN, 0};
        if (poll(&fd, 1, int(left.count())) < 0 && errno != EINTR) {
            m_error = std::string("poll: ") + std::strerror(errno);
            break;
        }
        char c = 0;
        // Reads one byte per pass: for "7" and a newline, the first pass stores the digit and the
        // second sets the name ":7". An interrupted poll leaves revents at 0, so n is -1 and the
        // loop goes round with the time that is left.
        const ssize_t n = (fd.revents & (POLLIN | POLLHUP | POLLERR)) ? read(report[0], &c, 1) : -1;
        if (n == 0) {
            m_error = "Xvfb stopped before it reported its display";
            break;
        }
        if (n < 0) continue;
        if (c == '\n' && !number.empty()) {
            m_name = ":" + number;
            break;
        }
        if (c >= '0' && c <= '9') number += c;
    }
    close(report[0]);
    if (!ready()) {
        const std::string log = readFile(m_log);
        if (!log.empty()) m_error += ": " + log;
    }
}

PrivateDisplay::~PrivateDisplay() {
    // -1 means that no child was started, and kill(-1, ...) would signal every process it may
    // reach.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
        int status = 0;
        // Checks every 10 ms without blocking, so that a server still alive after the grace period
        // gets SIGKILL and is then reaped.
        for (;;) {
            const pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid || (done < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!m_log.empty()) {
        std::error_code ignored;
        fs::remove(m_log, ignored);
    }
}

}  // namespace testing_support
