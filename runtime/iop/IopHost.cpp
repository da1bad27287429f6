#include "runtime/iop/IopHost.h"

namespace orun::iop {

namespace {

constexpr uint64_t kLargestFile = 0x400'0000;  // 64 MiB

}  // namespace

bool IopHost::readWholeFile(std::string_view path, std::vector<uint8_t>& bytes) {
    std::string hostPath = resolveModulePath(path);
    if (hostPath.empty()) hostPath = path;
    const uint64_t handle = openHostFile(hostPath);
    if (handle == 0) return false;
    uint64_t size = 0;
    bool whole = hostFileSize(handle, size) && size >= 1 && size <= kLargestFile;
    if (whole) {
        bytes.resize(size);
        size_t got = 0;
        whole = readHostFile(handle, 0, bytes.data(), bytes.size(), got) && got == size;
    }
    closeHostFile(handle);
    return whole;
}

}  // namespace orun::iop
