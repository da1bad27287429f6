// libmc: the card-level and folder calls of the memory cards on host folders, the command and result protocol
// of sceMcSync, the save-screen entries of the game's memory-card library, and the state snapshot.
//
// Every call reads its guest strings first, then does its work under the state's mutex and records its command
// id and result there; outputs to guest memory and trace lines follow after the mutex is released (only the
// sceMcGetDir table is written under it). Each returns v0 = 0; sceMcSync hands the result to the game.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/TextUtil.h"
#include "runtime/abi/GuestArgs.h"
#include "runtime/iop/HostPaths.h"
#include "runtime/stubs/MemoryCardState.h"
#include "runtime/stubs/SdkCommon.h"
#include "runtime/stubs/SdkServices.h"

namespace fs = std::filesystem;

namespace ps2_stubs {
namespace {

constexpr int32_t kCardTypePs2 = 2;
// A fixed figure, not measured from the host folder: sceMcGetInfo reports it for a formatted card
// and 0 for an unformatted one.
constexpr int32_t kFreeClusters = 8192;
constexpr int32_t kEntSpace = 1024;
// Both ends are inclusive, so -1 is a cursor position the game can reach and not an error value.
constexpr int32_t kCursorFirst = -1, kCursorLast = 15;

// The two words differ only in their type bit: 0x10 marks a file and 0x20 a folder, and the
// remaining bits are the same for every entry listed.
constexpr uint16_t kAttributesFile = 0x8093;
constexpr uint16_t kAttributesFolder = 0x80A3;
constexpr size_t kDirEntryBytes = 64;
constexpr size_t kDirEntryNameBytes = 31;  // of the 32-byte name field; the last byte stays 0

// An int32 output of a call: skipped for address 0 and for one that does not lie wholly in guest memory.
void storeOutputWord(uint8_t* rdram, uint32_t address, int32_t value) {
    if (address == 0) return;
    if (uint8_t* host = guestRangePointer(rdram, address, 4)) storeWord(host, static_cast<uint32_t>(value));
}

// Whole seconds since the Unix epoch, the same scale lastWriteSeconds returns, so either value can
// be given to fillMcDateTime.
int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The file clock may have an epoch of its own, so the time is converted to the system clock before
// it is counted in seconds. When the host cannot give a time, for example because the file has
// just vanished, the caller's fallback is used and the entry is still listed.
int64_t lastWriteSeconds(const fs::directory_entry& entry, int64_t fallback) {
    std::error_code ec;
    const fs::file_time_type written = entry.last_write_time(ec);
    if (ec) return fallback;
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch())
        .count();
}

using DirEntry = std::array<uint8_t, kDirEntryBytes>;

// Builds one table record: the date at offset 0 and again at 8, the size at 16, the attributes at
// 20 and the name at 32. The host has a single time for an entry, so both date fields carry it.
// Bytes not written here stay zero from the initialiser, which also ends the name.
DirEntry makeDirEntry(const McDateTime& date, uint32_t size, uint16_t attributes, std::string_view name) {
    DirEntry entry{};
    std::copy(date.begin(), date.end(), entry.begin());
    std::copy(date.begin(), date.end(), entry.begin() + 8);
    std::memcpy(entry.data() + 16, &size, 4);
    std::memcpy(entry.data() + 20, &attributes, 2);
    // At most 31 bytes are copied, to offsets 32 to 62, so offset 63 remains the terminating NUL.
    // A 40-character host name is therefore cut to its first 31 bytes.
    std::memcpy(entry.data() + 32, name.data(), std::min(name.size(), kDirEntryNameBytes));
    return entry;
}

// The last component of a card path without its leading "/", and the part before it.
struct SplitPath {
    std::string folder;
    std::string last;
};
// "A/B/x*" gives folder "A/B" and last "x*". Without a slash the folder is empty, meaning the
// card's root, and with a trailing slash the last part is empty, which listCardEntries turns into
// "*".
SplitPath splitLast(std::string_view relative) {
    const size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {"", std::string(relative)};
    return {std::string(relative.substr(0, slash)), std::string(relative.substr(slash + 1))};
}

// The entries of sceMcGetDir for a valid, formatted card, or the failure result.
std::variant<std::vector<DirEntry>, int32_t> listCardEntries(int32_t port, std::string_view guestPath) {
    ensureMemoryCardFolder(port);
    const std::string cardPath = resolveCardPath(port, guestPath.empty() ? "." : guestPath);
    // This relies on resolveCardPath returning text that starts with "/". The root "/" becomes an
    // empty string here, while an empty card path would make substr throw.
    const std::string relative = cardPath.substr(1);
    SplitPath split;
    if (cardPath.find_first_of("*?") != std::string::npos) {
        split = splitLast(relative);
    } else if (const fs::path host = cardHostPath(port, cardPath); cardEntryIsFolder(port, host)) {
        split = {relative, "*"};
    } else {
        split = splitLast(relative);
        // A plain name names the host entry the case matching found, whatever its spelling.
        if (!split.last.empty() && cardEntryExists(host)) split.last = host.filename().string();
    }
    const std::string pattern = split.last.empty() ? "*" : split.last;
    const fs::path folder = cardHostPath(port, "/" + split.folder);
    // Only a missing folder is a failure. A folder in which nothing matches returns an empty list,
    // which sceMcGetDir reports as 0 entries.
    if (!cardEntryIsFolder(port, folder)) return kMcResultNoEntry;

    // Taken once, so the dot entries and the entries without a usable time of their own all carry
    // the same date.
    const int64_t now = secondsNow();
    std::vector<DirEntry> entries;
    // The host iterator does not yield "." and "..", so they are added by hand, ahead of the
    // sorted host entries. They pass through the pattern like other names and count towards the
    // caller's maximum.
    for (const char* dots : {".", ".."})
        if (matchCardPattern(pattern, dots))
            entries.push_back(makeDirEntry(fillMcDateTime(now), 0, kAttributesFolder, dots));

    // Holds the lower-case key beside the real name, so the key is computed once per entry and not
    // at each comparison of the sort.
    struct HostEntry {
        std::string key, name;
        fs::directory_entry entry;
    };
    std::vector<HostEntry> found;
    std::error_code ec;
    // The error-code forms keep a host failure from throwing out of the call. An error ends the
    // loop, and what was found up to then is still listed.
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::string key = TextUtil::ToLowerAscii(name);
        found.push_back({std::move(key), std::move(name), *it});
    }
    // The host's directory order is unspecified, so sorting gives the game the same order on every
    // host. Case is ignored first, which puts "a" before "B"; the exact name then decides between
    // names that differ only in case.
    std::sort(found.begin(), found.end(),
              [](const HostEntry& a, const HostEntry& b) { return std::tie(a.key, a.name) < std::tie(b.key, b.name); });
    for (const HostEntry& host : found) {
        if (!matchCardPattern(pattern, host.name)) continue;
        std::error_code kind;
        const bool link = host.entry.is_symlink(kind);
        // The link test comes first because is_directory follows links. When the kind cannot be
        // determined, the entry is listed as a file.
        const bool isFolder = !link && host.entry.is_directory(kind) && !kind;
        // A link counts as a file; what it leads to is looked at only when that lies on the card.
        const std::string entryPath = split.folder.empty() ? "/" + host.name : "/" + split.folder + "/" + host.name;
        const bool readable = !link || !cardHostPath(port, entryPath).empty();
        // Size 0 stands for a folder, for a link that leads off the card and for a file whose size
        // cannot be read. The field has 32 bits, so only the low 32 bits of a larger size are
        // kept.
        uint32_t size = 0;
        if (!isFolder && readable) {
            std::error_code sized;
            const uintmax_t bytes = host.entry.file_size(sized);
            if (!sized) size = static_cast<uint32_t>(bytes);
        }
        const int64_t written = readable ? lastWriteSeconds(host.entry, now) : now;
        entries.push_back(
            makeDirEntry(fillMcDateTime(written), size, isFolder ? kAttributesFolder : kAttributesFile, host.name));
    }
    return entries;
}

// Why a card folder must not be removed by a format, or nothing when it may be: a file-system root, the current
// folder, the ELF folder, the host-file root or the disc root, a parent of one of them, or an entry that is not
// a folder. Both the folder as named and the folder its links lead to are checked.
std::optional<std::string> formatRefusal(const fs::path& folder) {
    // Drops a trailing separator: "/cards/mc0/" ends in an empty component that would make it
    // differ from "/cards/mc0" when compared part by part. The has_relative_path test leaves a
    // bare root as it is.
    const auto trimmed = [](fs::path p) {
        if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
        return p;
    };
    // Gives the path as named and, when the host can resolve it, with its links followed.
    // weakly_canonical accepts parts that do not exist yet, so a card folder still to be created
    // is checked too. An empty path gives no forms and so takes no part in the comparison.
    const auto forms = [&](const fs::path& p) {
        std::vector<fs::path> out;
        if (p.empty()) return out;
        out.push_back(trimmed(normalizeHostPath(p)));
        std::error_code ec;
        if (fs::path real = fs::weakly_canonical(p, ec); !ec && !real.empty()) out.push_back(trimmed(real));
        return out;
    };
    // Compares whole components, not text: "/cards/mc0" contains itself and "/cards/mc0/save", but
    // not "/cards/mc01". If the child runs out first, it lies above the parent and the answer is
    // false.
    const auto contains = [](const fs::path& parent, const fs::path& child) {
        auto c = child.begin();
        for (auto p = parent.begin(); p != parent.end(); ++p, ++c)
            if (c == child.end() || *p != *c) return false;
        return true;
    };

    // A folder that does not exist passes this test, since a format then only has to create it.
    std::error_code ec;
    if (const fs::file_status status = fs::status(folder, ec); fs::exists(status) && !fs::is_directory(status))
        return "is not a folder";
    const std::vector<fs::path> card = forms(folder);
    // The comparison below catches a root only when a guarded folder lies under it. This test
    // refuses a root in any case, such as that of another drive.
    for (const fs::path& c : card)
        if (c == c.root_path()) return "is a file-system root";

    const HostPaths& paths = hostPaths();
    // If the current folder cannot be read, its path is left empty and that one check drops out;
    // the others still apply.
    fs::path current = fs::current_path(ec);
    if (ec) current.clear();
    const std::pair<const char*, fs::path> guarded[] = {{"the current folder", current},
                                                        {"the ELF folder", paths.elfFolder},
                                                        {"the host-file root", paths.hostRoot},
                                                        {"the disc root", paths.discRoot}};
    // The direction matters: the card folder must not be, or lie above, a guarded folder, but it
    // may lie inside one. With "/game" guarded, a card at "/game/mc0" is allowed, while "/game" or
    // "/" as the card folder is refused.
    for (const auto& [what, path] : guarded)
        for (const fs::path& g : forms(path))
            for (const fs::path& c : card)
                if (contains(c, g)) return fmt::format("{} {}", c == g ? "is" : "holds", what);
    return std::nullopt;
}

// Shared by format and unformat. Both empty the card's host folder and create it again; they
// differ in the formatted flag they leave behind, the command id and the name used in trace lines.
void formatCard(uint8_t*, R5900Context* ctx, bool formatted, int32_t command, const char* callName) {
    const uint32_t port = argU32(*ctx, 0), slot = argU32(*ctx, 1);
    MemoryCardState& state = memoryCardState();
    std::string refusal;
    {
        const std::lock_guard hold(state.mutex);
        int32_t result = kMcResultNoEntry;
        if (validMcPortAndSlot(port, slot)) {
            const auto p = static_cast<int32_t>(port);
            // Open files are closed before the removal, because their descriptors would otherwise
            // refer to files that are gone, and some hosts do not remove a file that is open. This
            // happens even when the format is then refused.
            closeCardFilesOfPort(state, p);
            const fs::path folder = memoryCardHostFolder(p);
            if (const std::optional<std::string> reason = formatRefusal(folder)) {
                result = kMcResultRefused;
                refusal = fmt::format("[MC] {} port={} refused: the card folder '{}' {}; nothing was removed", callName,
                                      p, folder.string(), *reason);
            } else {
                std::error_code ec;
                // Removing a folder that does not exist is no error, so a card without a host
                // folder goes on to be created.
                fs::remove_all(folder, ec);
                if (ec) {
                    // What the host refused to remove is still there, and the card keeps its state.
                    result = kMcResultRefused;
                    refusal = fmt::format("[MC] {} port={} failed: the card folder '{}' could not be emptied ({})",
                                          callName, p, folder.string(), ec.message());
                } else if (fs::create_directories(folder, ec); !ec && cardEntryIsFolder(p, folder)) {
                    // Reached only once the empty folder exists again. The old current folder went
                    // with the contents, so the card returns to its root. If the folder could not
                    // be created, neither field changes and the result remains kMcResultNoEntry.
                    state.ports[port].currentFolder.assign(1, '/');
                    state.ports[port].formatted = formatted;
                    result = 0;
                }
            }
        }
        completeMcCommand(state, command, result);
    }
    // The text was composed under the mutex, but the trace is written only after its release, so
    // slow output does not hold up other card calls.
    if (!refusal.empty()) writeMcTrace(refusal);
    setReturn(*ctx, 0);
}

// The frame of the folder calls that take a port, a slot and one path and need a formatted card.
template <typename Work>
void folderCall(uint8_t* rdram, R5900Context* ctx, int32_t command, Work work) {
    // Read as unsigned, so a negative port or slot becomes a very large number and cannot serve as
    // a negative index into the ports.
    const uint32_t port = argU32(*ctx, 0), slot = argU32(*ctx, 1);
    const std::string path = readCardString(rdram, argU32(*ctx, 2));
    MemoryCardState& state = memoryCardState();
    {
        // The work callback runs entirely under this lock and only returns a result code.
        // Recording the command and setting v0 is left to this frame.
        const std::lock_guard hold(state.mutex);
        int32_t result = kMcResultNoEntry;
        if (validMcPortAndSlot(port, slot))
            result = state.ports[port].formatted ? work(state, static_cast<int32_t>(port), path) : kMcResultUnformatted;
        // Recorded on the failing paths too, so the game's next sceMcSync has an answer to
        // collect.
        completeMcCommand(state, command, result);
    }
    setReturn(*ctx, 0);
}

// Takes 64 bits so that a caller can add a full 32-bit step to the cursor without overflow: 15 +
// 2147483647 is still exact here and becomes 15.
int32_t clampCursor(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, kCursorFirst, kCursorLast));
}

}  // namespace

// ---- Card level ----

void sceMcInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // Puts descriptors, command state and ports back to their starting values and leaves no result
    // pending, so a sceMcSync straight afterwards returns -1. The file-select cursor is not
    // touched.
    MemoryCardState& state = memoryCardState();
    {
        const std::lock_guard hold(state.mutex);
        state.openFiles.clear();
        state.nextDescriptor = 1;
        state.lastCommand = 0;
        state.lastResult = 0;
        state.resultPending = false;
        // Resets the formatted flag along with the current folder, so the effect of an earlier
        // format or unformat does not outlast this call. sceMcEnd resets the folder alone.
        for (McPortState& port : state.ports) port = {};
    }
    ensureMemoryCardFolder(0);
    ensureMemoryCardFolder(1);
    setReturn(*ctx, 0);
}

// Closes the session like sceMcInit, but each port keeps its formatted flag and no host folder is
// created.
void sceMcEnd(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    MemoryCardState& state = memoryCardState();
    {
        const std::lock_guard hold(state.mutex);
        state.openFiles.clear();
        state.nextDescriptor = 1;
        state.lastCommand = 0;
        state.lastResult = 0;
        state.resultPending = false;
        for (McPortState& port : state.ports) port.currentFolder.assign(1, '/');
    }
    setReturn(*ctx, 0);
}

void sceMcGetInfo(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t port = argU32(*ctx, 0), slot = argU32(*ctx, 1);
    // These are also the values the game receives for an invalid port or slot: the three outputs
    // are written as 0, not left alone.
    int32_t type = 0, free = 0, format = 0, result = kMcResultNoEntry;
    MemoryCardState& state = memoryCardState();
    {
        const std::lock_guard hold(state.mutex);
        // An unformatted card is still reported as present, with its type set, format 0 and no
        // free space; the result code tells it apart from a missing one.
        if (validMcPortAndSlot(port, slot)) {
            type = kCardTypePs2;
            const bool formatted = state.ports[port].formatted;
            format = formatted ? 1 : 0;
            free = formatted ? kFreeClusters : 0;
            result = formatted ? 0 : kMcResultUnformatted;
        }
        completeMcCommand(state, kMcCommandGetInfo, result);
    }
    storeOutputWord(rdram, argU32(*ctx, 2), type);
    storeOutputWord(rdram, argU32(*ctx, 3), free);
    storeOutputWord(rdram, argU32(*ctx, 4), format);
    writeMcTrace(fmt::format("[MC] GetInfo port={} type={} free={} format={} result={}", argS32(*ctx, 0), type, free,
                             format, result));
    setReturn(*ctx, 0);
}

// The card calls finish their work before they return, so there is nothing to wait for and the
// mode argument is not read. After a sceMcChdir, the first call returns 1 with that command's id
// and result, and a second returns -1.
void sceMcSync(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    MemoryCardState& state = memoryCardState();
    bool pending = false;
    int32_t command = 0, result = 0;
    {
        const std::lock_guard hold(state.mutex);
        // Reads and clears the flag in one step under the mutex, so each result is handed over
        // once. The command and result are copied under the same lock and therefore belong
        // together.
        pending = std::exchange(state.resultPending, false);
        command = state.lastCommand;
        result = state.lastResult;
    }
    // Nothing is pending, so the game's two output words keep their old contents.
    if (!pending) {
        setReturn(*ctx, -1);
        return;
    }
    writeMcTrace(fmt::format("[MC] Sync cmd={} result={}", command, result));
    storeOutputWord(rdram, argU32(*ctx, 1), command);
    storeOutputWord(rdram, argU32(*ctx, 2), result);
    setReturn(*ctx, 1);
}

void sceMcFormat(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    formatCard(rdram, ctx, true, kMcCommandFormat, "Format");
}

void sceMcUnformat(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    formatCard(rdram, ctx, false, kMcCommandUnformat, "Unformat");
}

void sceMcGetEntSpace(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    MemoryCardState& state = memoryCardState();
    {
        const std::lock_guard hold(state.mutex);
        // The arguments are not looked at, so this succeeds for any port, and the count travels as
        // the command's result through sceMcSync.
        completeMcCommand(state, kMcCommandGetEntSpace, kEntSpace);
    }
    setReturn(*ctx, 0);
}

// ---- Folders ----

void sceMcChdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t port = argU32(*ctx, 0), slot = argU32(*ctx, 1);
    const std::string path = readCardString(rdram, argU32(*ctx, 2));
    // Declared outside the lock because the trace and the output buffer need it afterwards. An
    // invalid port reports "/".
    std::string current = "/";
    int32_t result = kMcResultNoEntry;
    MemoryCardState& state = memoryCardState();
    {
        const std::lock_guard hold(state.mutex);
        if (validMcPortAndSlot(port, slot)) {
            McPortState& card = state.ports[port];
            // Taken before the checks, so a failed change reports the folder that remains current.
            current = card.currentFolder;
            if (!card.formatted) {
                result = kMcResultUnformatted;
            } else {
                const auto p = static_cast<int32_t>(port);
                ensureMemoryCardFolder(p);
                // An empty path keeps the current folder but still goes through the check below,
                // so the call fails if that folder has since disappeared from the host.
                const std::string target = path.empty() ? card.currentFolder : resolveCardPath(p, path);
                if (cardEntryIsFolder(p, cardHostPath(p, target))) {
                    card.currentFolder = target;
                    current = target;
                    result = 0;
                }
            }
        }
        completeMcCommand(state, kMcCommandChdir, result);
    }
    writeMcTrace(fmt::format("[MC] Chdir port={} '{}' -> result={} cwd='{}'", argS32(*ctx, 0), path, result, current));
    // Written whether or not the change succeeded, so the game can learn the current folder from a
    // failed call as well.
    if (const uint32_t buffer = argU32(*ctx, 3); buffer != 0) {
        // The folder text with its NUL, cut at the end of the memory the buffer lies in.
        if (uint8_t* host = guestToHostPointer(rdram, buffer))
            std::memcpy(host, current.c_str(), std::min<size_t>(current.size() + 1, guestRegionBytesLeft(buffer)));
    }
    setReturn(*ctx, 0);
}

void sceMcMkdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    folderCall(rdram, ctx, kMcCommandMkdir, [](MemoryCardState&, int32_t port, const std::string& path) {
        ensureMemoryCardFolder(port);
        const fs::path host = cardHostPath(port, resolveCardPath(port, path));
        // An empty host path means the name has no place on the card, so nothing is created.
        if (host.empty()) return kMcResultNoEntry;
        // Creating a folder that already exists counts as success; a file of that name is a
        // refusal.
        if (cardEntryExists(host)) return cardEntryIsFolder(port, host) ? 0 : kMcResultRefused;
        std::error_code ec;
        // Creates one level only. For "/A/B" without "/A" the call fails, and the line below
        // reports a missing entry, not a refusal, because the parent is no folder.
        if (fs::create_directory(host, ec) && !ec) return 0;
        return cardEntryIsFolder(port, host.parent_path()) ? kMcResultRefused : kMcResultNoEntry;
    });
}

void sceMcDelete(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    folderCall(rdram, ctx, kMcCommandDelete, [](MemoryCardState&, int32_t port, const std::string& path) {
        const std::string target = resolveCardPath(port, path);
        // The root is the card's own host folder, which must survive, so a path that resolves to
        // it is treated as not found.
        if (target == "/") return kMcResultNoEntry;
        const fs::path host = cardHostPath(port, target, orun::iop::GuestPathUse::Change);
        if (!cardEntryExists(host)) return kMcResultNoEntry;
        std::error_code ec;
        // A folder whose contents cannot be read counts as not empty, so it is left in place. Only
        // a single entry is ever removed, never a tree.
        if (cardEntryIsFolder(port, host) && (!fs::is_empty(host, ec) || ec)) return kMcResultNotEmpty;
        return fs::remove(host, ec) && !ec ? 0 : kMcResultRefused;
    });
}

void sceMcRename(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    // Read here because the frame reads just one path, and before folderCall takes the mutex. The
    // lambda may hold it by reference since it runs before this function returns.
    const std::string newName = readCardString(rdram, argU32(*ctx, 3));
    folderCall(rdram, ctx, kMcCommandRename, [&newName](MemoryCardState&, int32_t port, const std::string& oldName) {
        const fs::path from = cardHostPath(port, resolveCardPath(port, oldName), orun::iop::GuestPathUse::Change);
        // The new name is resolved by the same rule as the old one, not against the old entry's
        // folder, so a rename can also move an entry within the card.
        const fs::path to = cardHostPath(port, resolveCardPath(port, newName), orun::iop::GuestPathUse::Change);
        if (!cardEntryExists(from)) return kMcResultNoEntry;
        // The destination's folder must already exist; none is created on the way.
        if (to.empty() || !cardEntryIsFolder(port, to.parent_path())) return kMcResultNoEntry;
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec ? kMcResultRefused : 0;
    });
}

void sceMcSetFileInfo(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    // Nothing after the path argument is read or stored: the result only says whether the entry
    // exists, and the dates and attributes in sceMcGetDir still come from the host.
    folderCall(rdram, ctx, kMcCommandSetFileInfo, [](MemoryCardState&, int32_t port, const std::string& path) {
        return cardEntryExists(cardHostPath(port, resolveCardPath(port, path))) ? 0 : kMcResultNoEntry;
    });
}

void sceMcGetDir(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t port = argU32(*ctx, 0), slot = argU32(*ctx, 1);
    const std::string path = readCardString(rdram, argU32(*ctx, 2));
    const int32_t maxEntries = argS32(*ctx, 4);
    const uint32_t table = argU32(*ctx, 5);
    int32_t result = kMcResultNoEntry;
    MemoryCardState& state = memoryCardState();
    {
        const std::lock_guard hold(state.mutex);
        if (!validMcPortAndSlot(port, slot)) {
            result = kMcResultNoEntry;
        } else if (!state.ports[port].formatted) {
            result = kMcResultUnformatted;
        } else {
            // The variant keeps a failure code apart from a listing, so an empty list cannot be
            // mistaken for an error.
            auto listed = listCardEntries(static_cast<int32_t>(port), path);
            if (const int32_t* failure = std::get_if<int32_t>(&listed)) {
                result = *failure;
            } else {
                const auto& entries = std::get<std::vector<DirEntry>>(listed);
                // With 20 matches and a maximum of 16 the result is 16. A negative maximum is
                // raised to 0 first, since it would otherwise become a huge unsigned count.
                const size_t count = std::min<size_t>(std::max(maxEntries, 0), entries.size());
                result = static_cast<int32_t>(count);
                // With a table address of 0 nothing is written, and the result still carries the
                // count. The byte length below is computed in 64 bits, because 67108864 entries of
                // 64 bytes would already wrap to 0 in 32.
                if (count > 0 && table != 0) {
                    // The table is written whole or not at all.
                    if (uint8_t* host = guestRangePointer(rdram, table, uint64_t{count} * kDirEntryBytes)) {
                        for (size_t i = 0; i < count; ++i)
                            std::memcpy(host + i * kDirEntryBytes, entries[i].data(), kDirEntryBytes);
                    } else {
                        result = kMcResultRefused;
                    }
                }
            }
        }
        completeMcCommand(state, kMcCommandGetDir, result);
    }
    writeMcTrace(
        fmt::format("[MC] GetDir port={} '{}' maxent={} -> result={}", argS32(*ctx, 0), path, maxEntries, result));
    setReturn(*ctx, 0);
}

// ---- Save-screen entries of the game's memory-card library ----

void mcGetConfigCapacitySize(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // This and the next four entries return fixed figures that depend neither on their arguments
    // nor on the card's contents, and they record no command for sceMcSync.
    setReturn(*ctx, 52);
}
void mcGetFreeCapacitySize(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, 103);
}
void mcGetIconCapacitySize(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, 964);
}
void mcGetIconFileCapacitySize(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, 46072);
}
void mcGetSaveFileCapacitySize(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, 2104);
}

void mcGetStringEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t start = argU32(*ctx, 0);
    const std::string text = readCardString(rdram, start);
    // The guest address just past the last character: "abc" at 0x1000 gives 0x1003, and an empty
    // string gives its own start.
    setReturn(*ctx, static_cast<int32_t>(start + static_cast<uint32_t>(text.size())));
}

void mcGetFileSelectWindowCursol(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // The cursor is an atomic outside the mutex. Relaxed order is enough, as no other data is
    // published through it.
    setReturn(*ctx, memoryCardState().fileSelectCursor.load(std::memory_order_relaxed));
}

void mcMoveFileSelectWindowCursor(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    std::atomic<int32_t>& cursor = memoryCardState().fileSelectCursor;
    // The step is argument 1 and may be negative. From 14, a step of 3 gives 17 and is stored as
    // 15; from 0, a step of -5 is stored as -1.
    cursor.store(clampCursor(int64_t{cursor.load(std::memory_order_relaxed)} + argS32(*ctx, 1)),
                 std::memory_order_relaxed);
    setReturn(*ctx, 0);
}

void mcSetFileSelectWindowCursol(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // A position out of range is not rejected but moved to the nearest end, so 40 is stored as 15.
    memoryCardState().fileSelectCursor.store(clampCursor(argS32(*ctx, 1)), std::memory_order_relaxed);
    setReturn(*ctx, 0);
}

void mcSetFileSelectWindowCursolInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    memoryCardState().fileSelectCursor.store(0, std::memory_order_relaxed);
    setReturn(*ctx, 0);
}

void mcSelectFileInfoInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // Has the same effect as mcSetFileSelectWindowCursolInit, but returns 1 where that returns 0.
    memoryCardState().fileSelectCursor.store(0, std::memory_order_relaxed);
    setReturn(*ctx, 1);
}

// ---- The IOP's memory-card server and the state snapshot ----

RecompiledFunction memoryCardCall(int32_t type) {
    // The position is the call type, from 0 for sceMcInit to 14 for sceMcMkdir, so the order must
    // not change and a new call can only go at the end.
    static constexpr std::array<RecompiledFunction, 15> kByType = {
        sceMcInit,  sceMcGetInfo, sceMcOpen,        sceMcClose,  sceMcSeek,   sceMcRead,     sceMcWrite, sceMcFlush,
        sceMcChdir, sceMcGetDir,  sceMcSetFileInfo, sceMcDelete, sceMcFormat, sceMcUnformat, sceMcMkdir};
    // The sign is tested before the cast, which would turn a negative type into a huge index. An
    // unknown type gives nullptr, so the caller has to test the result before calling it.
    return type >= 0 && static_cast<size_t>(type) < kByType.size() ? kByType[static_cast<size_t>(type)] : nullptr;
}

// Copies everything under one lock, so ports, open files and the last command belong to the same
// moment. Only the cursor can change independently, because its writers do not take the mutex.
MemoryCardSnapshot snapshotMemoryCardState() {
    MemoryCardState& state = memoryCardState();
    const std::lock_guard hold(state.mutex);
    MemoryCardSnapshot snapshot;
    snapshot.nextDescriptor = state.nextDescriptor;
    snapshot.lastCommand = state.lastCommand;
    snapshot.lastResult = state.lastResult;
    snapshot.fileSelectCursor = state.fileSelectCursor.load(std::memory_order_relaxed);
    for (int32_t port = 0; port < kMcPortCount; ++port) {
        const McPortState& card = state.ports[static_cast<size_t>(port)];
        snapshot.ports[static_cast<size_t>(port)] = {port, card.currentFolder, card.formatted,
                                                     memoryCardHostFolder(port)};
    }
    for (const auto& [descriptor, file] : state.openFiles)
        snapshot.openFiles.push_back({descriptor, file.port, file.hostPath});
    // Sorted by descriptor so that the snapshot does not depend on the order in which the
    // container yields its files.
    std::sort(snapshot.openFiles.begin(), snapshot.openFiles.end(),
              [](const auto& a, const auto& b) { return a.descriptor < b.descriptor; });
    return snapshot;
}

}  // namespace ps2_stubs
