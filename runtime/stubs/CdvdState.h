#pragma once
// The disc of the libcdvd calls: a host folder (the disc root) that holds the disc's files under their disc
// paths, and optionally a whole-disc image for sectors no found file owns. Every file the game finds gets a
// fixed range of sector numbers from 0x100000 on, kept for the life of the process; a sector number leads back
// to the one host file that owns it. Reads finish at once. The stream calls keep a model of a drive that reads
// ahead at its spindle rate, counted on the EE scheduler's vblank ticks; the data itself is read from the host
// files when the game takes it.
//
// Game thread only: nothing here has a lock, except the read cache, which is per host thread. Internal to
// runtime/stubs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/abi/R5900Context.h"

class PS2Runtime;

namespace ps2_stubs {

inline constexpr uint32_t kCdSectorBytes = 2048;
inline constexpr uint32_t kCdFirstFileSector = 0x100000;
inline constexpr size_t kCdPathLimit = 260;
inline constexpr uint32_t kCdStreamEndUnknown = 0xFFFFFFFF;

// One found file.
struct CdFileEntry {
    std::filesystem::path hostPath;
    uint32_t size = 0;  // 0xFFFFFFFF for 4 GiB or more
    uint32_t lsn = 0;
    uint32_t sectors = 0;  // at least 1
};

// The files of the disc root by file name and by loose key; the first file of the walk wins a key.
struct DiscIndex {
    bool built = false;
    std::filesystem::path root;
    std::unordered_map<std::string, std::filesystem::path> byName;
    std::unordered_map<std::string, std::filesystem::path> byLooseKey;
};

// The modelled read-ahead of the stream calls. Sectors are counted since the last start or seek; the stream's
// position is CdvdState::readPosition.
struct CdStreamState {
    bool active = false;
    bool paused = false;
    uint32_t bufferSectors = 64;
    uint32_t bankSectors = 16;
    uint32_t rate = 2700;  // sectors per second
    uint64_t produced = 0;
    uint64_t consumed = 0;
    uint64_t rateRemainder = 0;  // in 1/60000 sector
    uint64_t lastTick = 0;
    uint32_t endSector = kCdStreamEndUnknown;
    uint32_t readMessages = 0;
};

// The saved state of one sceCdStRead while it waits for sectors.
struct CdStReadContinuation {
    uint32_t requested = 0;
    uint32_t buffer = 0;
    uint32_t errorAddress = 0;
    uint32_t delivered = 0;
};

struct CdvdState {
    // The found-file table by lookup key, and the same entries by first sector.
    std::unordered_map<std::string, CdFileEntry> files;
    std::map<uint32_t, std::string> keysBySector;
    uint32_t nextFreeSector = kCdFirstFileSector;
    DiscIndex index;
    // The last image size query that worked, and the path it was made for.
    std::filesystem::path imageSizePath;
    std::optional<uint32_t> imageSectors;

    int32_t lastError = 0;
    uint32_t readPosition = 0;
    bool driveReady = false;

    // The read switches, read at the first host-file read.
    bool switchesRead = false;
    bool readCacheOn = false;
    bool profileHitches = false;

    // Message budgets.
    uint32_t recoveredReadMessages = 0;
    uint32_t unresolvedReadMessages = 0;
    uint32_t searchTraces = 0;
    uint32_t emptyPathMessages = 0;
    uint32_t normalizedEmptyMessages = 0;
    std::string lastFailedPath;
    uint32_t failedPathRepeats = 0;

    CdStreamState stream;
};

// The process-wide state, with its values from program start.
CdvdState& cdvdState();

// ---- Path keys and the host disc index ----
// The guest path in canonical disc form ("cdrom0:\DATA\A.BIN;1" -> "DATA/A.BIN"), letter case kept.
std::string normalizeCdPath(std::string_view text);
// The lookup key of the found-file table: the normalised path in lower case.
std::string cdLookupKey(std::string_view guestPath);
// One file name, lower case, without version, each run of digits without leading zeros ("file007.bin" ->
// "file7.bin").
std::string cdLooseFileNameKey(std::string_view name);
// The loose key of a path below the disc root: folders lower case, the name as cdLooseFileNameKey. Throws
// std::runtime_error when the path normalises to nothing.
std::string cdLoosePathKeyFromRelative(const std::filesystem::path& relative);
std::filesystem::path discRootFolder();
std::optional<uint32_t> discImageSectorCount();
// root joined with relative, each component matched ignoring case; a regular file beneath the root, else nothing.
std::optional<std::filesystem::path> resolveCaseInsensitivePath(const std::filesystem::path& root,
                                                                std::string_view relative);
// Builds the index of the root unless it holds that root's already. Walks without throwing: a folder the walk
// cannot enter is left out, and so is a file whose path normalises to nothing or that lies outside the root
// through links.
void buildDiscIndex(const std::filesystem::path& root);
// The entry of a guest path, found and given its sectors on first use; sets lastError.
std::optional<CdFileEntry> resolveDiscFile(std::string_view guestPath);
std::optional<CdFileEntry> findDiscFileByLsn(uint32_t sector);
bool isDiscSectorMapped(uint32_t sector);
// The guest's NUL-terminated path: at most kCdPathLimit bytes, up to a byte that does not translate.
std::string readCdGuestPath(uint8_t* rdram, uint32_t address);
// The guest's 32-byte file record: lsn, size, the name (at most 15 characters) and a zero date. False, writing
// nothing, when the record does not lie in guest memory.
bool writeCdFileRecord(uint8_t* rdram, uint32_t address, std::string_view guestPath, const CdFileEntry& entry);

// ---- Reads ----
// count bytes of the host file from offset; missing bytes past its end read as zero. A file that cannot be
// opened, sought or read leaves the destination zero-filled and fails. Sets lastError.
bool readHostFileRange(const std::filesystem::path& path, uint64_t offset, uint8_t* destination, size_t count,
                       bool cacheAllowed);
// Sectors from the found file that owns the first one, else from the disc image.
bool readDiscSectors(uint32_t sector, uint32_t count, uint8_t* destination, size_t bytes);
// Bytes other than line feed, tab, carriage return and printable ASCII become '.'.
std::string sanitizeLogText(std::string_view text);

// ---- The stream model ----
void advanceCdStream(PS2Runtime* runtime);
uint32_t cdStreamBufferedSectors(PS2Runtime* runtime);
uint32_t cdStreamReadableSectors(PS2Runtime* runtime);
uint64_t cdStreamWakeTick(PS2Runtime* runtime, uint32_t sectors);
void seekCdStream(uint32_t sector, PS2Runtime* runtime);
void continueCdStRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, CdStReadContinuation c);
void finishCdStRead(uint8_t* rdram, R5900Context* ctx, const CdStReadContinuation& c, int32_t error);

}  // namespace ps2_stubs
