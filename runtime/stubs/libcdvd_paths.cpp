// libcdvd's disc: guest disc paths turned into host files beneath the disc root, the found-file table with its
// sector ranges, the index of the disc root by file name and loose key, and the optional disc image.
//
// Lookups never leave the disc root: the direct and the case-matching ways refuse "..", absolute and root-name
// components, a file they find must lie beneath the real disc root with links followed, and the two indexes
// hold only files that do.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "runtime/ee/GuestMemory.h"
#include "runtime/iop/GuestPaths.h"
#include "runtime/iop/HostPaths.h"
#include "runtime/kernel/KernelCalls.h"
#include "runtime/kernel/SifCalls.h"
#include "runtime/stubs/CdvdState.h"

namespace fs = std::filesystem;

namespace ps2_stubs {
namespace {

constexpr size_t kRecordBytes = 32;
constexpr size_t kRecordNameOffset = 8;
// Names fill bytes 8 to 22 at most. Byte 23 stays zero, so a name cut at 15 characters still ends
// in a terminator.
constexpr size_t kRecordNameChars = 15;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string lowerAscii(std::string text) {
    return ps2_syscalls::toLowerAscii(std::move(text));
}

bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) return false;
    return lowerAscii(std::string(text.substr(0, lowerPrefix.size()))) == lowerPrefix;
}

bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

// The path of a file below the root, when the file lies beneath the root's real place with links followed.
std::optional<fs::path> relativeBeneath(const fs::path& root, const fs::path& file) {
    const fs::path below = file.lexically_relative(root);
    if (below.empty() || *below.begin() == "..") return std::nullopt;
    if (!orun::iop::staysBeneathRoot(root, below, true)) return std::nullopt;
    return below;
}

}  // namespace

CdvdState& cdvdState() {
    static CdvdState state;
    return state;
}

// Brings the spellings of one guest path to a single form: "cdrom0:\DATA\A.BIN" and "/DATA/A.BIN"
// both become "DATA/A.BIN". The case is kept here; cdLookupKey folds it.
std::string normalizeCdPath(std::string_view text) {
    std::string path(text);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (startsWithIgnoringCase(path, "cdrom0:"))
        path.erase(0, 7);
    else if (startsWithIgnoringCase(path, "cdrom:"))
        path.erase(0, 6);
    if (!path.empty() && path.front() == '/') {
        path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
    } else {
        size_t blank = 0;
        while (blank < path.size() && std::isspace(static_cast<unsigned char>(path[blank]))) ++blank;
        path.erase(0, blank);
    }
    while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back()))) path.pop_back();
    return ps2_syscalls::stripIsoVersionSuffix(path);
}

std::string cdLookupKey(std::string_view guestPath) {
    return lowerAscii(normalizeCdPath(guestPath));
}

// Folds case and drops the leading zeros of each digit run, so that names with differently padded
// numbers meet: "MAP007.BIN" and "map7.bin" both give "map7.bin".
std::string cdLooseFileNameKey(std::string_view name) {
    std::string text(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    text = lowerAscii(ps2_syscalls::stripIsoVersionSuffix(text));
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (!isDigit(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        size_t end = i;
        while (end < text.size() && isDigit(text[end])) ++end;
        // Stops one short of the run's end, so a run of zeros keeps its last digit: "000" becomes
        // "0".
        size_t first = i;
        while (first + 1 < end && text[first] == '0') ++first;
        out.append(text, first, end - first);
        i = end;
    }
    return out;
}

// Loosens the file name but just folds the case of the folder: "DATA01/MAP002.BIN" gives
// "data01/map2.bin". Throws when nothing is left after normalizing, so callers test for that
// first.
std::string cdLoosePathKeyFromRelative(const fs::path& relative) {
    const std::string normalized = normalizeCdPath(relative.string());
    if (normalized.empty()) throw std::runtime_error("cdLoosePathKeyFromRelative: normalized path is empty");
    const fs::path path(normalized);
    std::string folder = path.parent_path().string();
    std::replace(folder.begin(), folder.end(), '\\', '/');
    folder = lowerAscii(std::move(folder));
    const std::string name = cdLooseFileNameKey(path.filename().string());
    return folder.empty() ? name : folder + "/" + name;
}

fs::path discRootFolder() {
    const HostPaths& paths = hostPaths();
    if (!paths.discRoot.empty()) return paths.discRoot;
    if (!paths.elfFolder.empty()) return paths.elfFolder;
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    return ec ? fs::path(".") : current.lexically_normal();
}

std::optional<uint32_t> discImageSectorCount() {
    CdvdState& state = cdvdState();
    const fs::path& image = hostPaths().cdImagePath;
    if (image.empty()) return std::nullopt;
    // The count is kept for one image path and asked for anew when the path changes. A failed size
    // query stores nothing, so the next call tries again.
    if (state.imageSectors && state.imageSizePath == image) return state.imageSectors;
    std::error_code ec;
    const uintmax_t size = fs::file_size(image, ec);
    if (ec) return std::nullopt;
    state.imageSizePath = image;
    state.imageSectors = static_cast<uint32_t>(std::min<uintmax_t>(size / kCdSectorBytes, UINT32_MAX));
    return state.imageSectors;
}

std::optional<fs::path> resolveCaseInsensitivePath(const fs::path& root, std::string_view relative) {
    const std::optional<fs::path> confined = orun::iop::confinedRelativePath(relative);
    if (!confined || confined->empty() || *confined == ".") return std::nullopt;
    const fs::path found = orun::iop::matchHostPathCase(root, *confined);
    std::error_code ec;
    // symlink_status does not follow a link in the last component, so a link is refused here,
    // whereas the direct way in resolveDiscFile accepts one that stays beneath the root.
    if (!fs::is_regular_file(fs::symlink_status(found, ec))) return std::nullopt;
    if (!orun::iop::staysBeneathRoot(root, found.lexically_relative(root), true)) return std::nullopt;
    return found;
}

// Walks the tree once per root and fills both maps. The index is marked built before the walk, so
// a missing root or a walk cut short is not tried again, and files added later stay out of the
// index until the root changes.
void buildDiscIndex(const fs::path& root) {
    DiscIndex& index = cdvdState().index;
    if (index.built && index.root == root) return;
    index = DiscIndex{};
    index.built = true;
    index.root = root;
    std::error_code ec;
    if (!fs::exists(root, ec)) return;
    const fs::path realRoot = fs::weakly_canonical(root, ec);
    if (ec) return;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // An error while advancing (a folder that vanished or cannot be read) ends the walk with what it found.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entryError;
        if (!it->is_regular_file(entryError) || entryError) continue;
        const fs::path& file = it->path();
        if (!relativeBeneath(root, file)) continue;
        // try_emplace keeps the first file met under a name. Directory order is unspecified, so
        // which of two equal names in different folders wins is too.
        index.byName.try_emplace(lowerAscii(file.filename().string()), file);
        // The loose key comes from the real path, measured from the real root; mixing a resolved
        // path with an unresolved one could give a relation that starts with "..". The stored
        // value stays the path as walked.
        const fs::path realFile = fs::weakly_canonical(file, entryError);
        if (entryError) continue;
        const fs::path relative = realFile.lexically_relative(realRoot);
        // Tested here because cdLoosePathKeyFromRelative throws on such a path, which would end
        // the walk.
        if (relative.empty() || normalizeCdPath(relative.string()).empty()) continue;
        const std::string key = cdLoosePathKeyFromRelative(relative);
        if (!key.empty()) index.byLooseKey.try_emplace(key, file);
    }
}

// Tries in turn the found-file table, the direct path, the case-matching path, the name index and
// the loose key. A file found for the first time gets a made-up sector range and joins the table;
// lastError is set to 0 or -1 before each return.
std::optional<CdFileEntry> resolveDiscFile(std::string_view guestPath) {
    CdvdState& state = cdvdState();
    const std::string normalized = normalizeCdPath(guestPath);
    const std::string key = lowerAscii(normalized);
    if (key.empty()) {
        state.lastError = -1;
        return std::nullopt;
    }
    if (const auto known = state.files.find(key); known != state.files.end()) {
        state.lastError = 0;
        return known->second;
    }

    const fs::path root = discRootFolder();
    std::optional<fs::path> found;
    if (const auto confined = orun::iop::confinedRelativePath(normalized); confined && !confined->empty()) {
        const fs::path direct = (root / *confined).lexically_normal();
        if (isRegularFile(direct) && relativeBeneath(root.lexically_normal(), direct)) found = direct;
    }
    if (!found) found = resolveCaseInsensitivePath(root, normalized);
    if (!found) {
        buildDiscIndex(root);
        const DiscIndex& index = state.index;
        // Just the file name counts here; the folder asked for is ignored, so a file in another
        // folder can answer.
        if (const auto byName = index.byName.find(lowerAscii(fs::path(normalized).filename().string()));
            byName != index.byName.end()) {
            found = byName->second;
        } else if (!normalizeCdPath(normalized).empty()) {
            if (const auto byKey = index.byLooseKey.find(cdLoosePathKeyFromRelative(normalized));
                byKey != index.byLooseKey.end())
                found = byKey->second;
        }
    }
    if (!found) {
        state.lastError = -1;
        return std::nullopt;
    }

    std::error_code ec;
    const uintmax_t size = fs::file_size(*found, ec);
    if (ec) {
        state.lastError = -1;
        return std::nullopt;
    }
    CdFileEntry entry;
    entry.hostPath = *found;
    entry.size = static_cast<uint32_t>(std::min<uintmax_t>(size, UINT32_MAX));
    entry.lsn = state.nextFreeSector;
    // Rounds up, so one byte past a full sector takes a second one, and gives an empty file one
    // sector so that its start can still be looked up.
    const uintmax_t sectors = std::max<uintmax_t>(1, (size + kCdSectorBytes - 1) / kCdSectorBytes);
    entry.sectors = static_cast<uint32_t>(std::min<uintmax_t>(sectors, UINT32_MAX));
    // Leaves one sector free behind the file: 3 sectors from 100 take 100 to 102, and the next
    // file starts at 104. Reading straight on past the end thus does not run into the next file.
    state.nextFreeSector += entry.sectors + 1;
    state.files.emplace(key, entry);
    // Both maps must gain the entry, as findDiscFileByLsn looks the key up with at(), which throws
    // if it is absent.
    state.keysBySector.emplace(entry.lsn, key);
    state.lastError = 0;
    return entry;
}

std::optional<CdFileEntry> findDiscFileByLsn(uint32_t sector) {
    const CdvdState& state = cdvdState();
    // upper_bound finds the first start above the sector, so the one before it is the sole
    // candidate. With files at 100 and 104, sector 102 lands on the first.
    auto it = state.keysBySector.upper_bound(sector);
    if (it == state.keysBySector.begin()) return std::nullopt;
    --it;
    const CdFileEntry& entry = state.files.at(it->second);
    // The range is half open, and the sum is taken in 64 bits because a start plus a count could
    // wrap in 32.
    if (uint64_t{sector} >= uint64_t{entry.lsn} + entry.sectors) return std::nullopt;
    return entry;
}

bool isDiscSectorMapped(uint32_t sector) {
    if (findDiscFileByLsn(sector)) return true;
    const std::optional<uint32_t> imageSectors = discImageSectorCount();
    return imageSectors && sector < *imageSectors;
}

std::string readCdGuestPath(uint8_t* rdram, uint32_t address) {
    std::string path;
    if (address == 0) return path;
    while (path.size() < kCdPathLimit) {
        const uint8_t* byte = guestToHostPointer(rdram, address + static_cast<uint32_t>(path.size()));
        if (byte == nullptr || *byte == 0) break;
        path.push_back(static_cast<char>(*byte));
    }
    return path;
}

bool writeCdFileRecord(uint8_t* rdram, uint32_t address, std::string_view guestPath, const CdFileEntry& entry) {
    uint8_t* record = guestRangePointer(rdram, address, kRecordBytes);
    if (record == nullptr) return false;
    uint8_t bytes[kRecordBytes] = {};
    std::memcpy(bytes, &entry.lsn, 4);
    std::memcpy(bytes + 4, &entry.size, 4);
    const std::string normalized = normalizeCdPath(guestPath);
    const size_t slash = normalized.rfind('/');
    // The name comes from the path the guest asked for, not from the host file, whose spelling may
    // differ.
    const std::string name = slash == std::string::npos ? normalized : normalized.substr(slash + 1);
    std::memcpy(bytes + kRecordNameOffset, name.data(), std::min(name.size(), kRecordNameChars));
    std::memcpy(record, bytes, kRecordBytes);
    return true;
}

}  // namespace ps2_stubs
