/*
 * Builds two helpers from the interface's virtual operations: one opens, sizes, reads and closes a
 * host file, the other unpacks a packed EE buffer and writes words to it.
 */
#include "runtime/iop/IopHost.h"

#include <algorithm>

namespace orun::iop {

namespace {

constexpr uint64_t kLargestFile = 0x400'0000;  // 64 MiB
constexpr uint64_t kAddressSpaceEnd = 0x1'0000'0000;

}  // namespace

bool IopHost::readWholeFile(std::string_view path, std::vector<uint8_t>& bytes) {
    std::string hostPath = resolveModulePath(path);
    if (hostPath.empty()) hostPath = path;
    const uint64_t handle = openHostFile(hostPath);
    if (handle == 0) return false;
    uint64_t size = 0;
    // Checking the size before the resize keeps an oversized file from being allocated; the handle
    // is still closed below.
    bool whole = hostFileSize(handle, size) && size >= 1 && size <= kLargestFile;
    if (whole) {
        bytes.resize(size);
        size_t got = 0;
        whole = readHostFile(handle, 0, bytes.data(), bytes.size(), got) && got == size;
    }
    closeHostFile(handle);
    return whole;
}

bool IopHost::writeEeWords(uint64_t receiveBuffer, const std::vector<uint32_t>& words) {
    const auto address = static_cast<uint32_t>(receiveBuffer);
    const auto size = static_cast<uint32_t>(receiveBuffer >> 32);
    // A 10-byte buffer takes two words and its last 2 bytes stay untouched.
    const size_t count = std::min<size_t>(size / 4, words.size());
    if (address == 0 || count == 0 || uint64_t{address} + 4 * count > kAddressSpaceEnd) return false;
    return writeEeMemory(address, words.data(), 4 * count);
}

}  // namespace orun::iop
