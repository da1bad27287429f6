// libcdvd: sector reads from the found host files or the disc image, file searches and the drive calls. The
// drive is always ready with a PS2 DVD in it; every read finishes before the call returns.

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <vector>

#include "common/EnvOptions.h"
#include "common/LogHistory.h"
#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/iop/HostPaths.h"
#include "runtime/stubs/CdvdState.h"
#include "runtime/stubs/RuntimeAccess.h"
#include "runtime/stubs/SdkServices.h"

namespace fs = std::filesystem;

namespace ps2_stubs {
namespace {

// Serves guest disc calls from host storage. A read passes from the guest's arguments to
// readDiscSectors, which chooses a mapped host file or the disc image, and ends in
// readHostFileRange, which zero-fills what the host could not supply. A search turns a path into a
// sector range, fills in the guest's file record and moves the read position. Reads and searches
// share one CdvdState with the last error, the read position, the stream end and the counters that
// limit log output. The clock and position calls convert to and from packed decimal.
constexpr size_t kReadCacheEntries = 8;
// 4 ms: with profiling on, a host read that takes at least this long is logged.
constexpr int64_t kHitchNs = 4'000'000;
constexpr uint32_t kRecoveryCountLimit = 0x4000;
constexpr uint32_t kRecoveredMessageBudget = 16;
constexpr uint32_t kUnresolvedMessageBudget = 32;
constexpr uint32_t kSearchTraceBudget = 128;
constexpr uint32_t kEmptyPathBudget = 64;
constexpr uint32_t kFailedRepeatBudget = 16;
constexpr uint32_t kMessageEvery = 512;
constexpr uint32_t kIopReadSectorLimit = 1024;
constexpr size_t kTocBytes = 1024;
constexpr int32_t kDiskTypePs2Dvd = 20;
constexpr int32_t kStatusReady = 6;
constexpr uint32_t kPositionOffset = 150;  // sector 0 is at 00:02:00
// 4500 is 60 seconds of 75 sectors.
constexpr uint32_t kSectorsPerSecond = 75, kSectorsPerMinute = 4500;

// Open files of one host thread's recent reads, least recently used replaced first.
struct CachedStream {
    fs::path path;
    std::ifstream stream;
    // 0 marks a slot that has not been used yet; streamFor stamps used slots from 1 upward, so
    // empty slots are filled before an open file is replaced.
    uint64_t lastUse = 0;
};
struct DiscFileStreamCache {
    std::array<CachedStream, kReadCacheEntries> entries;
    uint64_t useCounter = 0;

    // Returns the open stream for path, opening it in the least recently used slot if needed. The
    // stream may have failed to open, so the caller must check is_open. The reference is good
    // until a later call on the same thread reuses the slot.
    std::ifstream& streamFor(const fs::path& path) {
        CachedStream* chosen = nullptr;
        // A slot whose open failed does not count as a match, so the next request for that path
        // tries to open it again.
        for (CachedStream& entry : entries)
            if (entry.stream.is_open() && entry.path == path) chosen = &entry;
        if (chosen == nullptr) {
            chosen = &entries[0];
            for (CachedStream& entry : entries)
                if (entry.lastUse < chosen->lastUse) chosen = &entry;
            // Assigning the new stream closes the file the slot held before.
            chosen->stream = std::ifstream(path, std::ios::binary);
            chosen->path = path;
        }
        chosen->lastUse = ++useCounter;
        return chosen->stream;
    }
};

// Each host thread has its own cache, so streams and their file positions are not shared and need
// no lock.
DiscFileStreamCache& threadReadCache() {
    thread_local DiscFileStreamCache cache;
    return cache;
}

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The environment is looked at on the first host read that has work to do; changes made to it
// later have no effect.
void readSwitchesOnce(CdvdState& state) {
    if (state.switchesRead) return;
    state.switchesRead = true;
    // Both variables must be present to turn the cache off; one alone changes nothing.
    const bool uncached = readEnvPresence("ZOR7_TEST_UNCACHED_READS") && readEnvPresence("ZOR7_HIDDEN_PROBE");
    state.readCacheOn = readEnvPresence("ZOR7_PLAY") && !uncached;
    state.profileHitches = readEnvPresence("ZOR7_PROFILE_HITCHES");
}

// Records the outcome for sceCdGetError and hands ok back, so that each exit of readHostFileRange
// sets the error and returns in one step.
bool finishHostRead(CdvdState& state, bool ok) {
    state.lastError = ok ? 0 : -1;
    return ok;
}

// Reads into the guest's RDRAM at the masked buffer address, never past the end of RDRAM.
struct RdramDestination {
    uint8_t* host = nullptr;
    size_t bytes = 0;
};
RdramDestination rdramDestination(uint8_t* rdram, uint32_t buffer, uint32_t sectors) {
    // The mask drops the address bits above RDRAM, so different segment addresses of one location
    // give the same offset. This relies on kRdramSize being a power of two.
    const uint32_t offset = buffer & (kRdramSize - 1);
    const uint64_t wanted = uint64_t{sectors} * kCdSectorBytes;
    // A buffer that starts 100 bytes below the end of RDRAM gets at most 100 bytes, however many
    // sectors were asked for. The size is computed in 64 bits so a huge sector count cannot wrap
    // to a small one.
    return {rdram + offset, static_cast<size_t>(std::min<uint64_t>(wanted, kRdramSize - offset))};
}

bool readIntoRdram(uint8_t* rdram, uint32_t sector, uint32_t count, uint32_t buffer) {
    const RdramDestination to = rdramDestination(rdram, buffer, count);
    return readDiscSectors(sector, count, to.host, to.bytes);
}

// Packs two decimal digits into one byte: 59 gives 5 << 4 | 9 = 0x59. The value must be below 100,
// or the tens digit no longer fits its four bits.
uint8_t toBcd(uint32_t value) {
    return static_cast<uint8_t>((value / 10) << 4 | (value % 10));
}
// The reverse of toBcd: 0x59 gives 5 * 10 + 9 = 59.
uint32_t fromBcd(uint8_t value) {
    return (value >> 4) * 10 + (value & 0x0F);
}

// Takes the count before it is raised. With a budget of 128, counts 0 to 127 pass, then 512, 1024
// and so on, so a repeating message thins out but does not vanish.
bool budgetAllows(uint32_t count, uint32_t budget) {
    return count < budget || count % kMessageEvery == 0;
}

// Returns 1 in v0 when the file was found and its record written, otherwise 0. The raw path is
// what gets resolved; the normalized one only serves to detect a path with nothing left in it, and
// the sanitized one only goes to the log.
void searchFile(uint8_t* rdram, R5900Context* ctx) {
    CdvdState& state = cdvdState();
    const uint32_t record = argU32(*ctx, 0);
    const uint32_t pathAddress = argU32(*ctx, 1);
    const uint32_t pc = ctx->pc, ra = ctx->gpr[kGprRa].u32[0];
    const std::string raw = readCdGuestPath(rdram, pathAddress);
    const std::string normalized = normalizeCdPath(raw);
    const std::string shown = sanitizeLogText(raw);

    // Decided once, so that the success line further down appears exactly for those searches whose
    // request line was written.
    const bool traced = budgetAllows(state.searchTraces, kSearchTraceBudget);
    ++state.searchTraces;
    if (traced)
        writeRuntimeLogLine(
            fmt::format("[sceCdSearchFile] pc=0x{:x} ra=0x{:x} file=0x{:x} pathAddr=0x{:x} path=\"{}\"\n", pc, ra,
                        record, pathAddress, shown));
    const std::string root = discRootFolder().string();
    if (raw.empty()) {
        if (budgetAllows(state.emptyPathMessages, kEmptyPathBudget)) {
            std::string preview;
            for (uint32_t i = 0; i < 16; ++i) {
                // Each of the 16 addresses is translated separately, so the preview can run over
                // the end of a memory window; bytes without a host pointer show as 0.
                const uint8_t* byte = guestToHostPointer(rdram, pathAddress + i);
                preview += fmt::format("{}{:x}", i ? " " : "", byte ? *byte : 0);
            }
            fmt::print(stderr, "[sceCdSearchFile] empty path at 0x{:x} preview={} ra=0x{:x}\n", pathAddress, preview,
                       ra);
        }
        ++state.emptyPathMessages;
        state.lastError = -1;
        setReturn(*ctx, 0);
        return;
    }
    if (normalized.empty()) {
        if (budgetAllows(state.normalizedEmptyMessages, kEmptyPathBudget))
            fmt::print(stderr, "sceCdSearchFile failed: {} (normalized path is empty, root: {})\n", shown, root);
        ++state.normalizedEmptyMessages;
        state.lastError = -1;
        setReturn(*ctx, 0);
        return;
    }

    const std::optional<CdFileEntry> entry = resolveDiscFile(raw);
    if (!entry) {
        // Only consecutive failures of the same path count as repeats; a different failing path
        // starts again at 1. Repeats 1 to 16 are printed, then every 512th.
        if (raw != state.lastFailedPath) {
            state.lastFailedPath = raw;
            state.failedPathRepeats = 1;
        } else {
            ++state.failedPathRepeats;
        }
        if (state.failedPathRepeats <= kFailedRepeatBudget || state.failedPathRepeats % kMessageEvery == 0)
            fmt::print(stderr, "sceCdSearchFile failed: {} (root: {}, repeat={})\n", shown, root,
                       state.failedPathRepeats);
        setReturn(*ctx, 0);
        return;
    }
    // Comes before the position updates, so a record that cannot be written leaves the read
    // position and the stream end alone.
    if (!writeCdFileRecord(rdram, record, raw, *entry)) {
        state.lastError = -1;
        setReturn(*ctx, 0);
        return;
    }
    state.readPosition = entry->lsn;
    // One past the file's last sector: a file at sector 100 with 8 sectors gives 108.
    state.stream.endSector = entry->lsn + entry->sectors;
    if (traced)
        writeRuntimeLogLine(fmt::format("[sceCdSearchFile:ok] path=\"{}\" lsn=0x{:x} size=0x{:x} sectors=0x{:x}\n",
                                        shown, entry->lsn, entry->size, entry->sectors));
    setReturn(*ctx, 1);
}

}  // namespace

// Reads count bytes at offset and zero-fills the rest of the destination. Reaching the end of the
// file early still counts as success; a missing file, a failed seek or a device error does not.
// Every exit sets lastError.
bool readHostFileRange(const fs::path& path, uint64_t offset, uint8_t* destination, size_t count, bool cacheAllowed) {
    CdvdState& state = cdvdState();
    if (destination == nullptr) return finishHostRead(state, false);
    if (count == 0) return finishHostRead(state, true);
    readSwitchesOnce(state);
    const int64_t start = state.profileHitches ? steadyNowNs() : 0;

    const bool cached = state.readCacheOn && cacheAllowed;
    // Declared outside the condition because the reference below may refer to it for the rest of
    // the function.
    std::ifstream ownStream;
    if (!cached) ownStream.open(path, std::ios::binary);
    std::ifstream& stream = cached ? threadReadCache().streamFor(path) : ownStream;

    bool ok = false;
    size_t got = 0;
    if (stream.is_open()) {
        // A cached stream may still carry the end-of-file and fail flags of an earlier short read;
        // without clearing them the seek would fail.
        stream.clear();
        // The offset is unsigned but the seek takes a signed one, so values too large for it are
        // refused before the cast.
        if (offset <= static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max()) &&
            stream.seekg(static_cast<std::streamoff>(offset), std::ios::beg)) {
            stream.read(reinterpret_cast<char*>(destination), static_cast<std::streamsize>(count));
            got = static_cast<size_t>(std::max<std::streamsize>(stream.gcount(), 0));
            // A short read is the end of the file only when the stream says so; a failing device is an error.
            ok = got == count || (stream.eof() && !stream.bad());
        }
    }
    // For 2048 bytes wanted and 500 read, the last 1548 are cleared. If the file did not open, got
    // is 0 and the whole destination is cleared, so no old data is left in it.
    std::memset(destination + got, 0, count - got);

    if (state.profileHitches) {
        const int64_t end = steadyNowNs();
        if (end - start >= kHitchNs)
            std::fprintf(stderr, "[ZOR7 hitch] disc read end_ns=%lld us=%lld cached=%d file=%s offset=%llu bytes=%zu\n",
                         static_cast<long long>(end), static_cast<long long>((end - start) / 1000), cached ? 1 : 0,
                         path.filename().string().c_str(), static_cast<unsigned long long>(offset), count);
    }
    return finishHostRead(state, ok);
}

// Mapped host files take precedence over the disc image. For a mapped file, bytes alone sets how
// much is read; count is used for the image's range check and the message.
bool readDiscSectors(uint32_t sector, uint32_t count, uint8_t* destination, size_t bytes) {
    CdvdState& state = cdvdState();
    if (const std::optional<CdFileEntry> file = findDiscFileByLsn(sector))
        return readHostFileRange(file->hostPath, uint64_t{sector - file->lsn} * kCdSectorBytes, destination, bytes,
                                 true);
    const fs::path& image = hostPaths().cdImagePath;
    if (!image.empty()) {
        const std::optional<uint32_t> total = discImageSectorCount();
        // The sum is formed in 64 bits so it cannot wrap. With 1000 sectors in the image, sector
        // 990 with count 10 passes and count 11 fails. If the image size is unknown, the check is
        // skipped.
        if (total && (sector >= *total || uint64_t{sector} + count > *total)) {
            state.lastError = -1;
            return false;
        }
        return readHostFileRange(image, uint64_t{sector} * kCdSectorBytes, destination, bytes, false);
    }
    fmt::print(stderr, "sceCdRead unresolved LBN 0x{:x} sectors={} (no mapped file and no configured CD image)\n",
               sector, count);
    state.lastError = -1;
    return false;
}

// Replaces bytes outside printable ASCII with '.', keeping newline, tab and carriage return. The
// length does not change: the bytes 'a', 1, 'b' become "a.b".
std::string sanitizeLogText(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\n' && byte != '\t' && byte != '\r' && (byte < 0x20 || byte > 0x7E)) c = '.';
    }
    return out;
}

void sceCdRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    CdvdState& state = cdvdState();
    const std::array<uint32_t, 3> a = {argU32(*ctx, 0), argU32(*ctx, 1), argU32(*ctx, 2)};
    // A read of no sectors succeeds without touching memory and acts as a seek to a0.
    if (a[1] == 0) {
        state.readPosition = a[0];
        setReturn(*ctx, 1);
        return;
    }
    if (rdram == nullptr) return setReturn(*ctx, 0);
    if (readIntoRdram(rdram, a[0], a[1], a[2])) {
        state.readPosition = a[0] + a[1];
        setReturn(*ctx, 1);
        return;
    }
    const uint32_t pc = ctx->pc, ra = ctx->gpr[kGprRa].u32[0];
    // Other argument orders are tried only if a0 is not a mapped sector; when it is, the order was
    // plausible and the failure is reported as it is.
    if (!isDiscSectorMapped(a[0])) {
        // Callers that pass the arguments in another order: (sector, count, buffer) registers of each order.
        struct Order {
            const char* label;
            int sector, count, buffer;
        };
        // The five permutations other than the normal a0/a1/a2. They are tried from top to bottom
        // and the first that works wins, so their order matters.
        constexpr Order kOrders[] = {{"a2/a1/a0", 2, 1, 0},
                                     {"a0/a2/a1", 0, 2, 1},
                                     {"a1/a0/a2", 1, 0, 2},
                                     {"a1/a2/a0", 1, 2, 0},
                                     {"a2/a0/a1", 2, 0, 1}};
        for (const Order& order : kOrders) {
            const uint32_t sector = a[order.sector], count = a[order.count], buffer = a[order.buffer];
            // The count limit keeps a register holding a buffer address from being taken as a
            // sector count.
            if (count > kRecoveryCountLimit || !isDiscSectorMapped(sector)) continue;
            if (count != 0 && !readIntoRdram(rdram, sector, count, buffer)) continue;
            if (state.recoveredReadMessages < kRecoveredMessageBudget) {
                ++state.recoveredReadMessages;
                writeRuntimeLogLine(
                    fmt::format("[sceCdRead] recovered with alternate args {} (pc=0x{:x} ra=0x{:x} a0=0x{:x} a1=0x{:x} "
                                "a2=0x{:x})\n",
                                order.label, pc, ra, a[0], a[1], a[2]));
            }
            state.readPosition = sector + count;
            setReturn(*ctx, 1);
            return;
        }
    }
    // Clears the buffer named by the normal argument order, so the guest finds zeros there instead
    // of earlier contents.
    const RdramDestination to = rdramDestination(rdram, a[2], a[1]);
    std::memset(to.host, 0, to.bytes);
    if (state.unresolvedReadMessages < kUnresolvedMessageBudget) {
        ++state.unresolvedReadMessages;
        fmt::print(stderr, "[sceCdRead] unresolved request pc=0x{:x} ra=0x{:x} a0=0x{:x} a1=0x{:x} a2=0x{:x}\n", pc, ra,
                   a[0], a[1], a[2]);
    }
    setReturn(*ctx, 0);
}

// Walks up to 64 entries of 16 bytes: sector, count and buffer in the first three words, the
// fourth not read. A sector of 0xFFFFFFFF or a count of 0 ends the chain with success. A failing
// entry returns 0, but the reads before it stay in memory.
void sceCdReadChain(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    constexpr uint32_t kChainEntries = 64, kEntryBytes = 16;
    CdvdState& state = cdvdState();
    const uint32_t chain = argU32(*ctx, 0);
    if (rdram == nullptr) return setReturn(*ctx, 0);
    for (uint32_t i = 0; i < kChainEntries; ++i) {
        const uint8_t* entry = guestRangePointer(rdram, chain + kEntryBytes * i, kEntryBytes);
        if (entry == nullptr) return setReturn(*ctx, 0);
        const uint32_t sector = loadWord(entry), count = loadWord(entry + 4), buffer = loadWord(entry + 8);
        if (sector == 0xFFFFFFFF || count == 0) return setReturn(*ctx, 1);
        if (!readIntoRdram(rdram, sector, count, buffer)) return setReturn(*ctx, 0);
        state.readPosition = sector + count;
    }
    setReturn(*ctx, 1);
}

void sceCdReadIOPm(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    CdvdState& state = cdvdState();
    const uint32_t sector = argU32(*ctx, 0), count = argU32(*ctx, 1), iopBuffer = argU32(*ctx, 2);
    SdkRuntime* sdk = sdkRuntime(runtime);
    // Unlike sceCdRead, a count of 0 fails here. The upper limit bounds the size of the temporary
    // buffer.
    if (sdk && count >= 1 && count <= kIopReadSectorLimit) {
        std::vector<uint8_t> buffer(size_t{count} * kCdSectorBytes);
        // The sectors are read into host memory first, so a failed disc read leaves IOP memory
        // unchanged; the position moves only when both steps worked.
        if (readDiscSectors(sector, count, buffer.data(), buffer.size()) &&
            sdk->writeIopMemory(iopBuffer, buffer.data(), buffer.size())) {
            state.readPosition = sector + count;
            return setReturn(*ctx, 1);
        }
    }
    fmt::print(stderr, "[sceCdReadIOPm] failed lbn=0x{:x} sectors=0x{:x} iopBuffer=0x{:x}\n", sector, count, iopBuffer);
    setReturn(*ctx, 0);
}

void sceCdSearchFile(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    searchFile(rdram, ctx);
}

void sceCdGetToc(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t address = argU32(*ctx, 0);
    // Clears the table only as far as the guest memory at that address reaches. The call returns 1
    // even when the address has no host pointer.
    if (uint8_t* toc = guestToHostPointer(rdram, address))
        std::memset(toc, 0, guestBytesInItsMemory(address, kTocBytes));
    setReturn(*ctx, 1);
}

void sceCdReadClock(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    uint8_t* record = guestRangePointer(rdram, argU32(*ctx, 0), 8);
    if (record == nullptr) return setReturn(*ctx, 0);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Host local time in packed decimal, with bytes 0 and 4 left at zero. tm_mon counts from 0,
    // hence the + 1; tm_year counts from 1900, so 125 becomes 2025 and is stored as 0x25.
    const uint8_t clock[8] = {0,
                              toBcd(static_cast<uint32_t>(local.tm_sec)),
                              toBcd(static_cast<uint32_t>(local.tm_min)),
                              toBcd(static_cast<uint32_t>(local.tm_hour % 100)),
                              0,
                              toBcd(static_cast<uint32_t>(local.tm_mday)),
                              toBcd(static_cast<uint32_t>(local.tm_mon + 1)),
                              toBcd(static_cast<uint32_t>((local.tm_year + 1900) % 100))};
    std::memcpy(record, clock, sizeof clock);
    setReturn(*ctx, 1);
}

void sceCdIntToPos(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    uint8_t* position = guestRangePointer(rdram, argU32(*ctx, 1), 4);
    if (position == nullptr) return setReturn(*ctx, 0);
    // Sector 16 becomes 166: 0 minutes, 166 / 75 = 2 seconds, 166 % 75 = 16 frames, stored as the
    // bytes 00 02 16 00.
    const uint32_t t = argU32(*ctx, 0) + kPositionOffset;
    const uint32_t inMinute = t % kSectorsPerMinute;
    const uint8_t bytes[4] = {toBcd((t / kSectorsPerMinute) % 100), toBcd(inMinute / kSectorsPerSecond),
                              toBcd(inMinute % kSectorsPerSecond), 0};
    std::memcpy(position, bytes, 4);
    setReturn(*ctx, 1);
}

void sceCdPosToInt(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint8_t* position = guestRangePointer(rdram, argU32(*ctx, 0), 4);
    if (position == nullptr) return setReturn(*ctx, -1);
    // The reverse of sceCdIntToPos: bytes 00 02 16 give 2 * 75 + 16 = 166, less 150 is sector 16.
    // The fourth byte is ignored. Positions before 00:02:00 wrap in the unsigned subtraction and
    // come out negative after the cast.
    const uint32_t sectors =
        (fromBcd(position[0]) * 60 + fromBcd(position[1])) * kSectorsPerSecond + fromBcd(position[2]);
    setReturn(*ctx, static_cast<int32_t>(sectors - kPositionOffset));
}

void sceCdTrayReq(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    // The result word is optional: with an unusable address the call still returns 1.
    if (uint8_t* word = guestRangePointer(rdram, argU32(*ctx, 1), 4)) storeWord(word, 0);
    setReturn(*ctx, 1);
}

void sceCdInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    CdvdState& state = cdvdState();
    state.driveReady = true;
    state.lastError = 0;
    // The stream state is reset except for its end sector, which a file search sets, and its
    // message counter. The read position is not touched, so both results of an earlier search
    // survive this call.
    const CdStreamState kept = state.stream;
    state.stream = CdStreamState{};
    state.stream.endSector = kept.endSector;
    state.stream.readMessages = kept.readMessages;
    setReturn(*ctx, 1);
}

void sceCdStatus(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, cdvdState().driveReady ? kStatusReady : 0);
}

void sceCdGetDiskType(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, kDiskTypePs2Dvd);
}

void sceCdGetError(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // Reading the error does not clear it; it stays until another call sets it.
    setReturn(*ctx, cdvdState().lastError);
}

void sceCdGetReadPos(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // After a successful read this is the sector after the last one read; after a successful
    // search it is the file's first sector.
    setReturn(*ctx, static_cast<int32_t>(cdvdState().readPosition));
}

}  // namespace ps2_stubs
