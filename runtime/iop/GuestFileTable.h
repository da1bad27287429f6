#pragma once
// The files guest code opened through the EE file calls, by descriptor, and the two kinds of open
// file behind them: a host file (HostOpenFile) and an in-memory copy of a rom0 file (MemoryOpenFile).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/iop/GuestPaths.h"
#include "runtime/iop/IPS2OpenFile.h"

namespace orun::iop {

// PS2 open flags.
inline constexpr uint32_t kOpenRead = 0x0001;
inline constexpr uint32_t kOpenWrite = 0x0002;
inline constexpr uint32_t kOpenAccessMask = 0x0003;
inline constexpr uint32_t kOpenAppend = 0x0100;
inline constexpr uint32_t kOpenCreate = 0x0200;
inline constexpr uint32_t kOpenTruncate = 0x0400;
inline constexpr uint32_t kOpenExclusive = 0x0800;

// A host C stream, closed with the object.
class HostOpenFile final : public IPS2OpenFile {
public:
    explicit HostOpenFile(std::FILE* stream) : m_stream(stream) {}
    ~HostOpenFile() override;
    HostOpenFile(const HostOpenFile&) = delete;
    HostOpenFile& operator=(const HostOpenFile&) = delete;

    // A short transfer with the stream's error set clears the error and gives -1.
    int64_t read(void* buffer, uint64_t count) override;
    int64_t write(const void* buffer, uint64_t count) override;
    // Offsets in the signed 32-bit range only; the new position, or -1.
    int64_t seek(int64_t offset, int whence) override;

private:
    std::FILE* m_stream;
};

// A copy of a rom0 file; never written.
class MemoryOpenFile final : public IPS2OpenFile {
public:
    explicit MemoryOpenFile(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}

    int64_t read(void* buffer, uint64_t count) override;
    int64_t write(const void*, uint64_t) override { return -1; }
    // Positions 0 to the size, inclusive; -1 without moving otherwise.
    int64_t seek(int64_t offset, int whence) override;

private:
    std::vector<uint8_t> m_bytes;
    uint64_t m_position = 0;
};

// The C stream mode for PS2 open flags ("rb", "r+b", "w+b", "a+b", "ab", "wb").
const char* streamModeForFlags(uint32_t flags);

// One open guest file.
struct GuestFileEntry {
    std::unique_ptr<IPS2OpenFile> file;
    std::string deviceName;
    std::string guestPath;
};

// Descriptors count up from 3 and are never reused. Each call takes the table mutex for its map
// update or its lookup together with the file operation; the host open happens outside it.
class GuestFileTable {
public:
    static constexpr int32_t kFirstDescriptor = 3;

    // The new descriptor, or -1: rom0 files open read-only from the map; other devices open the host
    // file resolveHostPath names, in the mode the flags ask for.
    int32_t open(std::string_view guestPath, uint32_t flags, const HostPathRoots& roots, const Rom0FileMap& rom0);
    // 0, or -1 for a descriptor that is not open. The file is closed before the call returns.
    int32_t close(int32_t descriptor);

    // The file operation on an open descriptor; -1 for one that is not open.
    int64_t read(int32_t descriptor, void* buffer, uint64_t count);
    int64_t write(int32_t descriptor, const void* buffer, uint64_t count);
    int64_t seek(int32_t descriptor, int64_t offset, int whence);

    bool isOpen(int32_t descriptor);

private:
    int32_t insert(GuestFileEntry entry);

    std::mutex m_mutex;
    std::unordered_map<int32_t, GuestFileEntry> m_files;
    int32_t m_nextDescriptor = kFirstDescriptor;
};

}  // namespace orun::iop
