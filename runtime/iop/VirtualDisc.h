#pragma once
// The disc as IOP code reads it through the cdvdman library: an ISO-9660 volume made once from the
// host's disc folder, with the library's own small state (error code, callback, event flag). Volume
// descriptors and directory extents are kept in memory; file sectors are read from the host files on
// demand, each file's host handle kept open after its first read. The walk of the folder never follows
// a symbolic link, so the volume holds only what lies beneath its root.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopCpuState.h"
#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopKernel.h"

namespace orun::iop::detail {

struct CdvdCallback {
    uint32_t function = 0;  // 0: none
    uint32_t gp = 0;
};

// A callback to run after the current import returns.
struct CdvdPendingCallback {
    uint32_t function = 0;
    uint32_t gp = 0;
    int32_t reason = 0;
    bool pending = false;
};

struct VirtualDiscEntry {
    std::string hostPath;
    std::string isoName;  // files carry their ";1"; the root's is empty
    uint64_t parent = 0;  // the root is its own parent
    bool isDirectory = false;
    uint32_t extentStart = 0;
    uint32_t size = 0;  // bytes; larger files are clamped to 0xFFFFFFFF
    uint32_t sectorCount = 0;
    uint64_t hostHandle = 0;         // 0: not open
    std::vector<uint64_t> children;  // in directory order
};

class VirtualDisc {
public:
    static constexpr uint32_t kSectorBytes = 2048;
    static constexpr int32_t kReadError = 48;
    static constexpr uint32_t kMaxSectorsPerRead = 1024;

    VirtualDisc(IopHost& host, IopBus& bus, IopKernel& kernel) : m_host(host), m_bus(bus), m_kernel(kernel) {}
    ~VirtualDisc();
    VirtualDisc(const VirtualDisc&) = delete;
    VirtualDisc& operator=(const VirtualDisc&) = delete;

    // Builds the volume on first use from the host's disc folder; later calls give the first result.
    bool build();
    // The entry a cdrom guest path names, or none.
    std::optional<uint64_t> findEntry(std::string_view guestPath);
    bool readSector(uint32_t sector, uint8_t* destination);
    // Reads count sectors into IOP RAM at the address, from the host's raw disc image when it names one
    // and can give them, else from the virtual volume. Sets the error code.
    bool readSectors(uint32_t first, uint32_t count, uint32_t destination);
    // Writes the 32-byte file record of the entry the name at nameAddress finds.
    bool searchFile(uint32_t recordAddress, uint32_t nameAddress);
    // Writes the host's local time as the drive's 8-byte BCD clock record.
    bool readClock(uint32_t address);

    // The cdvdman library: answers an import index in v0 and returns whether it took the index.
    bool dispatchImport(uint16_t index, IopCpuState& caller);
    // Closes every host file the disc keeps open; the library state and the volume stay.
    void closeHostFiles();

    // The lookup form of an ISO name: without its version suffix, upper-cased.
    static std::string lookupName(std::string_view isoName);

    CdvdCallback callback;
    CdvdPendingCallback pendingCallback;
    uint32_t lastSeek = 0;
    int32_t error = 0;
    int32_t mode = 0;
    uint32_t wordValue = 0;
    int32_t eventFlagId = 0;
    uint64_t imageHandle = 0;
    bool buildAttempted = false;
    bool buildSucceeded = false;
    uint32_t volumeSectors = 0;
    std::vector<VirtualDiscEntry> entries;  // index 0 is the root directory
    std::unordered_map<uint32_t, std::vector<uint8_t>> sectorMap;

private:
    bool buildVolume();
    bool scanDirectory(uint64_t directory);
    void layOutDirectory(const VirtualDiscEntry& directory);
    void signalCompletion(int32_t reason);
    // Index 50: the drive's sub-commands with a parameter address.
    int32_t subCommand(int32_t code, uint32_t parameter);

    IopHost& m_host;
    IopBus& m_bus;
    IopKernel& m_kernel;
};

}  // namespace orun::iop::detail
