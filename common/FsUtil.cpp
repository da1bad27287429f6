/*
 * Reads and writes whole files and orders listings, on top of the FsUtil functions that reach the
 * system. The readers that take a path hold the file in a ManagedFile, which closes it on each way
 * out, and end in readFromStart. WriteWholeFile closes by hand because the result of the close
 * counts.
 */
#include "common/FsUtil.h"

#include <algorithm>

#include "common/TextUtil.h"

namespace FsUtil {

namespace {

// The whole file, from its start to its end, into a byte container.
template <typename Bytes>
std::optional<Bytes> readFromStart(std::FILE* file) {
    const int64_t size = GetOpenFileSize(file);
    // GetOpenFileSize puts the position back where the caller had it, so reading from the start
    // needs a seek of its own.
    if (size < 0 || FSeek64(file, 0, SEEK_SET) != 0) return std::nullopt;
    Bytes bytes(static_cast<size_t>(size), 0);
    // An empty file skips the read and gives an empty container, not nullopt; a short read gives
    // nullopt, not the part that arrived.
    if (size > 0 && std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) return std::nullopt;
    return bytes;
}

}  // namespace

void detail::SortFound(std::vector<FsFindData>& results) {
    std::sort(results.begin(), results.end(), [](const FsFindData& a, const FsFindData& b) {
        const bool aFolder = a.attributes & FsAttrDirectory, bFolder = b.attributes & FsAttrDirectory;
        // The kind decides before the name: a folder "Zed" precedes a file "abc", which precedes a
        // file "Bcd".
        if (aFolder != bFolder) return aFolder;
        return TextUtil::ToLowerAscii(a.fileName) < TextUtil::ToLowerAscii(b.fileName);
    });
}

bool EnsureDirectory(const char* path, bool recursive, ErrorDesc* error) {
    return DirectoryExists(path) || CreateDirectory(path, recursive, error);
}

ManagedFile OpenManagedFile(const char* path, const char* mode, ErrorDesc* error) {
    return ManagedFile(OpenFile(path, mode, error));
}

int64_t GetOpenFileSize(std::FILE* file) {
    const int64_t position = FTell64(file);
    if (position < 0 || FSeek64(file, 0, SEEK_END) != 0) return -1;
    const int64_t size = FTell64(file);
    if (FSeek64(file, position, SEEK_SET) != 0) return -1;
    return size;
}

std::optional<std::vector<uint8_t>> ReadOpenFileBytes(std::FILE* file) {
    return readFromStart<std::vector<uint8_t>>(file);
}

std::optional<std::vector<uint8_t>> ReadWholeFile(const char* path) {
    const ManagedFile file = OpenManagedFile(path, "rb");
    if (!file) return std::nullopt;
    return ReadOpenFileBytes(file.get());
}

std::optional<std::string> ReadTextFile(const char* path) {
    const ManagedFile file = OpenManagedFile(path, "rb");
    if (!file) return std::nullopt;
    return readFromStart<std::string>(file.get());
}

bool WriteWholeFile(const char* path, const void* data, size_t length) {
    std::FILE* file = OpenFile(path, "wb");
    if (!file) return false;
    const bool written = length == 0 || std::fwrite(data, 1, length, file) == length;
    // Buffered bytes reach the file only at close: a failed close loses them.
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

}  // namespace FsUtil
