#include "common/NoReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

namespace {

constexpr int kNameAttempts = 100;     // temporary names tried before giving up
constexpr mode_t kNewFileMode = 0666;  // less the umask, as for any file the program creates

// Renames without replacing. File systems that cannot rename so are served by a hard link, which refuses an
// existing name in the same way, and the removal of the temporary name.
bool renameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(from, to) != 0) return false;
    ::unlink(from);
    return true;
}

}  // namespace

NoReplaceFile::NoReplaceFile(std::string path) : m_path(std::move(path)) {
    std::random_device random;
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        std::string candidate = fmt::format("{}.{:08x}.tmp", m_path, random());
        // O_EXCL with O_CREAT refuses any existing entry, a link included, so nothing is written through one.
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
        if (fd >= 0)
            m_temporary = std::move(candidate);
        else if (errno != EEXIST)
            return;
    }
    if (fd < 0) return;
    m_file = ::fdopen(fd, "wb");
    if (!m_file) {
        ::close(fd);
        Discard();
    }
}

NoReplaceFile::~NoReplaceFile() {
    Discard();
}

bool NoReplaceFile::NameTaken(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0;
}

bool NoReplaceFile::Commit() {
    if (!m_file) return false;
    const bool written = std::fflush(m_file) == 0 && !std::ferror(m_file);
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if (!written || !closed || !renameNoReplace(m_temporary.c_str(), m_path.c_str())) {
        Discard();
        return false;
    }
    m_temporary.clear();
    return true;
}

void NoReplaceFile::Discard() {
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    if (!m_temporary.empty()) ::unlink(m_temporary.c_str());
    m_temporary.clear();
}
