/*
 * Holds a file lock through one descriptor, where -1 means nothing is held. Acquire opens and
 * locks without waiting, a move hands the descriptor on and leaves -1 behind, and Release gives
 * the lock up by closing it.
 */
#include "common/ExclusiveFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/ErrorDesc.h"

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1)) {}

ExclusiveFileLock& ExclusiveFileLock::operator=(ExclusiveFileLock&& other) noexcept {
    if (this != &other) {
        Release();
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

ExclusiveFileLock::~ExclusiveFileLock() {
    Release();
}

ExclusiveFileLock ExclusiveFileLock::Acquire(const std::filesystem::path& path, ErrorDesc* error) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        ErrorDesc::SetErrno(error, errno);
        return {};
    }
    // flock locks belong to the open file description, so a second open in this process conflicts too.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // Recorded before the close, which may change errno.
        ErrorDesc::SetErrno(error, errno);
        ::close(descriptor);
        return {};
    }
    return ExclusiveFileLock(descriptor);
}

void ExclusiveFileLock::Release() {
    // The member is already -1 when close runs, so a second Release or the destructor closes
    // nothing.
    if (m_descriptor >= 0) ::close(std::exchange(m_descriptor, -1));
}
