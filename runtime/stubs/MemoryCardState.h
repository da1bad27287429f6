#pragma once
// The memory cards of the libmc calls: each of the two ports is a folder on the host, a card's files and folders
// are the host entries below it. Every call finishes at once and leaves its command id and result here for
// sceMcSync; the IOP's memory-card server runs the same calls (memoryCardCall) and so shares this state.
// Internal to runtime/stubs.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/iop/GuestPaths.h"

namespace ps2_stubs {

// Command ids stored in lastCommand (sceMcInit and sceMcEnd store none).
enum McCommand : int32_t {
    kMcCommandGetInfo = 1,
    kMcCommandOpen = 2,
    kMcCommandClose = 3,
    kMcCommandSeek = 4,
    kMcCommandRead = 5,
    kMcCommandWrite = 6,
    kMcCommandFlush = 10,
    kMcCommandMkdir = 11,
    kMcCommandChdir = 12,
    kMcCommandGetDir = 13,
    kMcCommandSetFileInfo = 14,
    kMcCommandDelete = 15,
    kMcCommandFormat = 16,
    kMcCommandUnformat = 17,
    kMcCommandGetEntSpace = 18,
    kMcCommandRename = 19,
};

// Results stored in lastResult besides the non-negative counts, positions and descriptors.
inline constexpr int32_t kMcResultUnformatted = -2;
inline constexpr int32_t kMcResultNoEntry = -4;  // bad port, slot or descriptor, missing entry, unusable path
inline constexpr int32_t kMcResultRefused = -5;  // the host refused, or the entry is of the wrong kind
inline constexpr int32_t kMcResultNotEmpty = -6;
inline constexpr int32_t kMcResultNoDescriptor = -7;

inline constexpr int32_t kMcPortCount = 2;
inline constexpr size_t kMcMaxOpenFiles = 32;

struct StdioCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using StdioFile = std::unique_ptr<std::FILE, StdioCloser>;

struct McOpenFile {
    StdioFile file;
    int32_t port = 0;
    std::filesystem::path hostPath;
};

struct McPortState {
    std::string currentFolder = "/";  // an absolute card path
    bool formatted = true;
};

struct MemoryCardState {
    std::mutex mutex;  // guards every member but fileSelectCursor
    int32_t nextDescriptor = 1;
    int32_t lastCommand = 0;
    bool resultPending = false;
    int32_t lastResult = 0;
    std::array<McPortState, kMcPortCount> ports;
    std::unordered_map<int32_t, McOpenFile> openFiles;
    std::atomic<int32_t> fileSelectCursor = 0;  // the save screen's file-select cursor, -1 to 15
};

// The process-wide state, with its initial values from program start.
MemoryCardState& memoryCardState();

// Under the state's mutex: records a finished command for sceMcSync.
void completeMcCommand(MemoryCardState& state, int32_t command, int32_t result);

// A port argument is valid when, read unsigned, it is 0 or 1; a slot argument only when it is 0.
constexpr bool validMcPortAndSlot(uint32_t port, uint32_t slot) {
    return port < static_cast<uint32_t>(kMcPortCount) && slot == 0;
}

// The card folder of a port for a given base folder: port 0 (and any port not above 0) uses the base, a port n
// above 0 a sibling ("mc0" -> "mc1", "saves" -> "saves_slot1"), or base/"mc1" when the base ends in a separator.
std::filesystem::path cardFolderForBase(const std::filesystem::path& base, int32_t port);
// The card folder of a port, from the memory-card folder of the host paths.
std::filesystem::path memoryCardHostFolder(int32_t port);
// Creates the card folder with its missing parents; errors are ignored.
void ensureMemoryCardFolder(int32_t port);

// The card path a guest path names, starting at currentFolder unless it begins with "/"; "\" counts as "/", a
// leading "mc0:" or "mc1:" is dropped, "." and ".." are applied. Always absolute, "/" for the root.
std::string resolveCardPathFrom(std::string_view currentFolder, std::string_view guestPath);
// The same from the port's current folder. Under the state's mutex.
std::string resolveCardPath(int32_t port, std::string_view guestPath);

// The host path of a card path: a name inside the card folder for every component, each existing component
// matched against the host entries ignoring ASCII case (new names keep the guest's spelling). Empty when the
// card path cannot be used on the host: when it would lead outside the card folder through links, or, for a
// change (removing or renaming the entry itself), when it names the card folder.
std::filesystem::path cardHostPath(int32_t port, std::string_view cardPath,
                                   orun::iop::GuestPathUse use = orun::iop::GuestPathUse::Access);

// Closes the open files of a port. Under the state's mutex.
void closeCardFilesOfPort(MemoryCardState& state, int32_t port);

// "?" is any one character, "*" any run (also none), every other character itself; case-sensitive.
bool matchCardPattern(std::string_view pattern, std::string_view name);

// The guest's 8-byte local date: 0, second, minute, hour, day, month, year (16-bit little-endian); all zero
// when the time cannot be converted.
using McDateTime = std::array<uint8_t, 8>;
McDateTime fillMcDateTime(int64_t secondsSince1970);

// Host entries as the card sees them: an entry exists when the host can query it, a folder only when it is a
// directory itself (a link below the card folder is not a folder).
bool cardEntryExists(const std::filesystem::path& host);
bool cardEntryIsFolder(int32_t port, const std::filesystem::path& host);

// A card path or other guest string of a card call: at most 1024 bytes through the guest-address rule; empty
// for address 0.
std::string readCardString(uint8_t* rdram, uint32_t address);

// One "[MC] ..." trace line: to standard output and into the runtime log history. Never under the mutex.
void writeMcTrace(std::string_view line);

}  // namespace ps2_stubs
