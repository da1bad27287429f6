/*
 * Gives guest code numbered descriptors for files that live either on the host disk or in memory.
 * open parses the guest path, picks the backing by device, builds a file object and insert stores
 * it under a new number; read, write and seek look the number up and forward to that object.
 * Failures come back as -1 throughout. One mutex guards the table and is held during the file
 * operation as well, so a descriptor cannot be closed while another thread is using it.
 */
#include "runtime/iop/GuestFileTable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace orun::iop {
namespace {

// The errors that mean "nothing there" rather than "cannot tell".
bool meansMissing(const std::error_code& ec) {
    // open treats these as a file that does not exist yet and may still create it; any other error
    // makes it fail.
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long;
}

}  // namespace

// The object owns the stream, so removing its table entry is what closes the host file.
HostOpenFile::~HostOpenFile() {
    if (m_stream) std::fclose(m_stream);
}

int64_t HostOpenFile::read(void* buffer, uint64_t count) {
    if (!m_stream || (buffer == nullptr && count != 0)) return -1;
    const size_t done = std::fread(buffer, 1, count, m_stream);
    // A short count without an error is the end of the file and is returned as it is. The error
    // flag is cleared because it is sticky: left set, it would turn a later short read at the end
    // into -1.
    if (done < count && std::ferror(m_stream)) {
        std::clearerr(m_stream);
        return -1;
    }
    return static_cast<int64_t>(done);
}

int64_t HostOpenFile::write(const void* buffer, uint64_t count) {
    if (!m_stream || (buffer == nullptr && count != 0)) return -1;
    const size_t done = std::fwrite(buffer, 1, count, m_stream);
    if (done < count && std::ferror(m_stream)) {
        std::clearerr(m_stream);
        return -1;
    }
    return static_cast<int64_t>(done);
}

int64_t HostOpenFile::seek(int64_t offset, int whence) {
    if (!m_stream) return -1;
    // Offsets are limited to the signed 32-bit range, so 2147483648 is refused, but the resulting
    // position is returned in 64 bits and may lie beyond that range after relative seeks.
    if (offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max()) return -1;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
    if (::fseeko(m_stream, static_cast<off_t>(offset), whence) != 0) return -1;
    const off_t position = ::ftello(m_stream);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

int64_t MemoryOpenFile::read(void* buffer, uint64_t count) {
    // The inner minimum keeps the unsigned subtraction from wrapping. With 10 bytes and position
    // 8, a read of 5 returns 2, and the next one returns 0.
    const uint64_t left = m_bytes.size() - std::min<uint64_t>(m_position, m_bytes.size());
    const uint64_t n = std::min(count, left);
    // Tested before the buffer, so a null buffer is accepted when there is nothing to copy.
    if (n == 0) return 0;
    if (buffer == nullptr) return -1;
    std::memcpy(buffer, m_bytes.data() + m_position, n);
    m_position += n;
    return static_cast<int64_t>(n);
}

// The target may equal the size but not pass it, unlike a host file. With 10 bytes, offset -3 from
// the end gives 7, while offset 1 from the end gives -1 and leaves the position alone.
int64_t MemoryOpenFile::seek(int64_t offset, int whence) {
    int64_t base = 0;
    switch (whence) {
        case 0:
            base = 0;
            break;
        case 1:
            base = static_cast<int64_t>(m_position);
            break;
        case 2:
            base = static_cast<int64_t>(m_bytes.size());
            break;
        default:
            return -1;
    }
    const int64_t target = base + offset;
    if (target < 0 || static_cast<uint64_t>(target) > m_bytes.size()) return -1;
    m_position = static_cast<uint64_t>(target);
    return target;
}

// Without the write bit the mode is "rb", whatever else is set. Truncate wins over append for
// read-write access, append over truncate for write-only. "r+b" keeps the contents but fails on a
// missing file, which open makes up for when creation was asked for with read-write access.
const char* streamModeForFlags(uint32_t flags) {
    const uint32_t access = flags & kOpenAccessMask;
    if ((access & kOpenWrite) == 0) return "rb";
    if (access == (kOpenRead | kOpenWrite)) {
        if (flags & kOpenTruncate) return "w+b";
        if (flags & kOpenAppend) return "a+b";
        return "r+b";
    }
    if (flags & kOpenAppend) return "ab";
    if (flags & (kOpenCreate | kOpenTruncate)) return "wb";
    return "r+b";
}

int32_t GuestFileTable::open(std::string_view guestPath, uint32_t flags, const HostPathRoots& roots,
                             const Rom0FileMap& rom0) {
    const GuestPath parsed = parseGuestPath(guestPath);
    if (parsed.kind == GuestDeviceKind::None) return -1;

    if (parsed.kind == GuestDeviceKind::Rom0) {
        // Files of this device can only be opened for plain reading; write access, create and
        // truncate are refused before the lookup.
        if ((flags & kOpenAccessMask) != kOpenRead || (flags & (kOpenCreate | kOpenTruncate))) return -1;
        const auto it = rom0.find(rom0Key(parsed));
        if (it == rom0.end()) return -1;
        return insert({std::make_unique<MemoryOpenFile>(it->second), parsed.device, std::string(guestPath)});
    }

    fs::path host;
    if (!resolveHostPath(guestPath, roots, host)) return -1;
    std::error_code ec;
    const fs::file_status status = fs::status(host, ec);
    bool exists = false;
    if (ec) {
        if (!meansMissing(ec)) return -1;
    } else {
        exists = fs::exists(status);
    }
    // Has to be checked here because none of the stream modes used expresses exclusive creation.
    // The exclusive flag without create has no effect.
    if (exists && (flags & (kOpenCreate | kOpenExclusive)) == (kOpenCreate | kOpenExclusive)) return -1;
    // A folder cannot be opened as a stream (the C library here would let "rb" through).
    if (exists && fs::is_directory(status)) return -1;

    std::FILE* stream = std::fopen(host.c_str(), streamModeForFlags(flags));
    const bool createReadWrite = (flags & kOpenAccessMask) == kOpenAccessMask && (flags & kOpenCreate) &&
                                 !(flags & (kOpenAppend | kOpenTruncate));
    // Covers read-write with create on a new file, where "r+b" has just failed. Requiring !exists
    // matters because "w+b" would empty an existing file that failed to open for another reason,
    // such as its permissions.
    if (!stream && !exists && createReadWrite) stream = std::fopen(host.c_str(), "w+b");
    if (!stream) return -1;
    return insert({std::make_unique<HostOpenFile>(stream), parsed.device, std::string(guestPath)});
}

// Numbers count up from kFirstDescriptor. close does not lower the counter, so the next open does
// not get a number that was just closed.
int32_t GuestFileTable::insert(GuestFileEntry entry) {
    const std::lock_guard hold(m_mutex);
    const int32_t descriptor = std::max(m_nextDescriptor, kFirstDescriptor);
    m_nextDescriptor = descriptor + 1;
    m_files.emplace(descriptor, std::move(entry));
    return descriptor;
}

// Erasing destroys the file object while the lock is held; closing the same number twice gives -1
// the second time.
int32_t GuestFileTable::close(int32_t descriptor) {
    const std::lock_guard hold(m_mutex);
    const auto it = m_files.find(descriptor);
    if (it == m_files.end()) return -1;
    m_files.erase(it);
    return 0;
}

int64_t GuestFileTable::read(int32_t descriptor, void* buffer, uint64_t count) {
    const std::lock_guard hold(m_mutex);
    const auto it = m_files.find(descriptor);
    return it == m_files.end() ? -1 : it->second.file->read(buffer, count);
}

int64_t GuestFileTable::write(int32_t descriptor, const void* buffer, uint64_t count) {
    const std::lock_guard hold(m_mutex);
    const auto it = m_files.find(descriptor);
    return it == m_files.end() ? -1 : it->second.file->write(buffer, count);
}

int64_t GuestFileTable::seek(int32_t descriptor, int64_t offset, int whence) {
    const std::lock_guard hold(m_mutex);
    const auto it = m_files.find(descriptor);
    return it == m_files.end() ? -1 : it->second.file->seek(offset, whence);
}

// The answer holds only for the moment of the call, since another thread may close the descriptor
// right after.
bool GuestFileTable::isOpen(int32_t descriptor) {
    const std::lock_guard hold(m_mutex);
    return m_files.contains(descriptor);
}

}  // namespace orun::iop
