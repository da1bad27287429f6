#include "tools/rekastscan/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace rekast {
namespace {

namespace fs = std::filesystem;

constexpr int kLinkLimit = 40;         // links followed before giving up, as the kernel does for a path
constexpr int kNameAttempts = 100;     // temporary names tried before giving up
constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any file the program creates
constexpr mode_t kWriteBits = 0222;

std::string errorText(int error) {
    return std::strerror(error);
}

// What `path` names once every link on the way is followed; false on a loop or an unreadable link.
bool followLinks(fs::path path, fs::path& target, std::string& error) {
    for (int i = 0; i < kLinkLimit; ++i) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            target = path;
            return true;
        }
        std::error_code ec;
        const fs::path next = fs::read_symlink(path, ec);
        if (ec) {
            error = ec.message();
            return false;
        }
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    error = errorText(ELOOP);
    return false;
}

}  // namespace

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::fail(std::string reason, bool refused) {
    m_error = std::move(reason);
    m_refused = refused;
    return false;
}

void OutputFile::discard() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!m_temporary.empty()) ::unlink(m_temporary.c_str());
    m_temporary.clear();
}

bool OutputFile::open(const std::string& path) {
    discard();
    std::string reason;
    if (!followLinks(path, m_target, reason)) return fail(reason, true);

    struct stat info;
    if (::stat(m_target.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return fail(errorText(EISDIR), true);
        if (!S_ISREG(info.st_mode)) {
            // A device, pipe or socket: cannot be replaced, so it is written where it is.
            m_fd = ::open(m_target.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
            return m_fd >= 0 || fail(errorText(errno));
        }
        // No write bit at all counts as read-only even for a user the permissions do not bind.
        if (::access(m_target.c_str(), W_OK) != 0 || (info.st_mode & kWriteBits) == 0)
            return fail("the file is read-only", true);
    } else if (errno != ENOENT) {
        return fail(errorText(errno));
    }

    fs::path folder = m_target.parent_path();
    if (folder.empty()) folder = ".";
    std::random_device random;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const fs::path candidate = folder / fmt::format(".{}.{:08x}", m_target.filename().string(), random());
        m_fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
        if (m_fd >= 0) {
            m_temporary = candidate;
            return true;
        }
        if (errno != EEXIST) return fail(errorText(errno));
    }
    return fail(errorText(EEXIST));
}

bool OutputFile::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(m_fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : EIO;
            discard();
            return fail(errorText(error));
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool OutputFile::finish() {
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        const int error = errno;
        discard();
        return fail(errorText(error));
    }
    if (m_temporary.empty()) return true;
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        const int error = errno;
        discard();
        return fail(errorText(error));
    }
    m_temporary.clear();
    return true;
}

}  // namespace rekast
