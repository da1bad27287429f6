// libmc: the memory-card state, the card folder of each port, card paths and their host paths, name patterns,
// dates and the trace line.

#include <ctime>
#include <system_error>
#include <vector>

#include "common/LogHistory.h"
#include "common/TextUtil.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/iop/GuestPaths.h"
#include "runtime/iop/HostPaths.h"
#include "runtime/stubs/MemoryCardState.h"

namespace fs = std::filesystem;

namespace ps2_stubs {
namespace {

// The components of a card path or guest path: separators "/" and "\", empty components dropped.
std::vector<std::string_view> splitComponents(std::string_view text) {
    // The parts are views into text, so the caller's string must outlive them.
    std::vector<std::string_view> parts;
    size_t start = 0;
    // A trailing separator sets start to text.size(); that last round finds nothing, adds no empty
    // part and breaks. "/a//b/" gives "a" and "b".
    while (start <= text.size()) {
        const size_t end = text.find_first_of("/\\", start);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > start) parts.push_back(text.substr(start, stop - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

}  // namespace

// Built on the first call and shared by every libmc call. Nothing is locked here: the caller takes
// the state's mutex before it reads or changes a field.
MemoryCardState& memoryCardState() {
    static MemoryCardState state;
    return state;
}

// There is a single result slot, so a second command overwrites the result of the first if that
// was not collected yet. The caller holds the state's mutex.
void completeMcCommand(MemoryCardState& state, int32_t command, int32_t result) {
    state.lastCommand = command;
    state.lastResult = result;
    state.resultPending = true;
}

// Port 0 uses the base itself and the other port gets a folder derived from it. For port 1,
// "/saves/MC0" gives "/saves/mc1" and "/saves/card" gives "/saves/card_slot1". A base that ends in
// a separator has no file name, so "/saves/card/" gives "/saves/card/mc1".
fs::path cardFolderForBase(const fs::path& base, int32_t port) {
    const fs::path normal = base.lexically_normal();
    if (port <= 0) return normal;
    const std::string name = normal.filename().string();
    if (TextUtil::ToLowerAscii(name) == "mc0") return normal.parent_path() / "mc1";
    if (!name.empty()) return normal.parent_path() / (name + "_slot" + std::to_string(port));
    return normal / "mc1";
}

// The configured folder wins, then "mc0" beside the ELF, then "mc0" in the current directory, or a
// relative "mc0" when that directory can't be read. The result is worked out anew on each call and
// the folder need not exist.
fs::path memoryCardHostFolder(int32_t port) {
    const HostPaths& paths = hostPaths();
    fs::path base = paths.memoryCardFolder;
    if (base.empty()) {
        if (!paths.elfFolder.empty()) {
            base = paths.elfFolder / "mc0";
        } else {
            std::error_code ec;
            const fs::path current = fs::current_path(ec);
            base = ec ? fs::path("mc0") : current / "mc0";
        }
    }
    return cardFolderForBase(base, port);
}

// A failure is dropped here; it shows later, when entries of the card are not found.
void ensureMemoryCardFolder(int32_t port) {
    std::error_code ec;
    fs::create_directories(memoryCardHostFolder(port), ec);
}

// A prefix only selects nothing but its own removal: the port comes from the caller. From "/SAVE",
// the path "mc0:..\DATA/./x" loses its prefix, ".." removes SAVE and "." is skipped, which gives
// "/DATA/x". At the root ".." has no effect.
std::string resolveCardPathFrom(std::string_view currentFolder, std::string_view guestPath) {
    std::string path(guestPath);
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.size() >= 4) {
        const std::string prefix = TextUtil::ToLowerAscii(std::string_view(path).substr(0, 4));
        if (prefix == "mc0:" || prefix == "mc1:") path.erase(0, 4);
    }
    // These are views into path and currentFolder, so path must not be changed from here on.
    std::vector<std::string_view> components;
    if (path.empty() || path.front() != '/') components = splitComponents(currentFolder);
    for (const std::string_view part : splitComponents(path)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!components.empty()) components.pop_back();
            continue;
        }
        components.push_back(part);
    }
    std::string out;
    for (const std::string_view part : components) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

// Reads the port's current folder, so the state's mutex must be held, as sceMcOpen does. A port
// out of range resolves from the root.
std::string resolveCardPath(int32_t port, std::string_view guestPath) {
    const MemoryCardState& state = memoryCardState();
    const bool known = port >= 0 && port < kMcPortCount;
    return resolveCardPathFrom(known ? state.ports[static_cast<size_t>(port)].currentFolder : "/", guestPath);
}

fs::path cardHostPath(int32_t port, std::string_view cardPath, orun::iop::GuestPathUse use) {
    // The guest-path resolver keeps the path beneath the card folder, also through links, and matches the
    // names. The closing separator keeps a final ";1" from being read as a disc file's version.
    std::string guestPath = "mc0:";
    for (const std::string_view part : splitComponents(cardPath)) {
        guestPath += part;
        guestPath += '/';
    }
    // The port is chosen by this root alone; the prefix above is "mc0:" for either port. An empty
    // result means the resolver refused the path, and the entry checks below treat it as a missing
    // entry.
    orun::iop::HostPathRoots roots;
    roots.memoryCardFolder = memoryCardHostFolder(port);
    fs::path host;
    if (!orun::iop::resolveHostPath(guestPath, roots, host, use)) return {};
    return host;
}

// Once its entry is gone, a descriptor is unknown and later calls on it answer kMcResultNoEntry.
// No lock is taken here.
void closeCardFilesOfPort(MemoryCardState& state, int32_t port) {
    std::erase_if(state.openFiles, [port](const auto& entry) { return entry.second.port == port; });
}

// Compares case-sensitively and without recursion, going back only to the latest star. For "*ab"
// and "aab" the star first takes nothing, "b" fails against the second "a", the star then takes
// one character and the rest matches.
bool matchCardPattern(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0;
    size_t star = std::string_view::npos, starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            starName = n;
        } else if (star != std::string_view::npos) {
            // The latest star swallows one more character and the comparison restarts behind it.
            p = star + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Gives the host's local time. Byte 0 stays zero and the year is stored low byte first: 2004 is
// 0x07D4, so bytes 6 and 7 are 0xD4 and 0x07. A time that can't be converted gives all zeros.
McDateTime fillMcDateTime(int64_t secondsSince1970) {
    McDateTime out{};
    const auto seconds = static_cast<std::time_t>(secondsSince1970);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return out;
    const auto year = static_cast<uint16_t>(local.tm_year + 1900);
    out[1] = static_cast<uint8_t>(local.tm_sec);
    out[2] = static_cast<uint8_t>(local.tm_min);
    out[3] = static_cast<uint8_t>(local.tm_hour);
    out[4] = static_cast<uint8_t>(local.tm_mday);
    out[5] = static_cast<uint8_t>(local.tm_mon + 1);
    out[6] = static_cast<uint8_t>(year & 0xFF);
    out[7] = static_cast<uint8_t>(year >> 8);
    return out;
}

// The status is that of the entry itself, so a link counts as existing even when its target is
// gone. An error counts as missing.
bool cardEntryExists(const fs::path& host) {
    if (host.empty()) return false;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(host, ec);
    return !ec && fs::exists(status);
}

// A link inside the card is not followed and so is no folder, even when it leads to one.
bool cardEntryIsFolder(int32_t port, const fs::path& host) {
    if (host.empty()) return false;
    std::error_code ec;
    // The card folder itself may be a link to the folder that holds the card.
    const fs::file_status status =
        host == memoryCardHostFolder(port) ? fs::status(host, ec) : fs::symlink_status(host, ec);
    return !ec && fs::is_directory(status);
}

std::string readCardString(uint8_t* rdram, uint32_t address) {
    constexpr size_t kCardStringLimit = 1024;
    return readGuestCString(rdram, nullptr, address, kCardStringLimit);
}

void writeMcTrace(std::string_view line) {
    std::string text(line);
    text += '\n';
    writeRuntimeLogLine(text);
    std::fflush(stdout);
}

}  // namespace ps2_stubs
