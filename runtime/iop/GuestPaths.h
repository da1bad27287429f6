#pragma once
// Guest device paths ("host0:DATA/A.BIN", "cdrom0:\MODULES\PAD.IRX;1", "mc0:SAVE", "rom0:ROMVER") and
// the one resolver that maps them onto the host folders behind the devices. Every guest-facing file
// service (fio calls, stdio, module and ELF loading) goes through resolveHostPath, so the rules hold
// everywhere alike:
//  - a resolved path never leaves its root: "..", absolute and drive-letter components are refused, and
//    links are followed the way the host follows them, so an entry reached through links must still lie
//    at or below the real place of its root (a link to a folder inside the root keeps working);
//  - the root itself is looked at, opened as a folder or listed, but never removed or renamed;
//  - drive-letter ("native") guest paths reach the host only when HostPathRoots::allowNativePaths is
//    set, which nothing sets by default;
//  - components are matched against the host folders ignoring ASCII case, because the game names its
//    files in upper case and expects the file system not to care.
//
// The parsers and resolvers are pure functions of their inputs (the case matching reads folders).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orun::iop {

enum class GuestDeviceKind : int32_t { None = 0, Host = 1, Cdrom = 2, MemoryCard = 3, Rom0 = 4, Native = 5 };

struct GuestPath {
    GuestDeviceKind kind = GuestDeviceKind::None;
    std::string device;  // "host0", "host", "cdrom0", "cdrom", "mc0", "rom0" or "native"
    std::string path;    // below the device, in the case it was given
};

// The host folders behind the devices. Built by the caller for the length of one call.
struct HostPathRoots {
    std::filesystem::path hostRoot;          // "host:" and "host0:"
    std::filesystem::path discRoot;          // "cdrom:", "cdrom0:" and paths without a device
    std::filesystem::path memoryCardFolder;  // "mc0:"
    bool allowNativePaths = false;           // drive-letter paths reach the host as they stand
};

// The virtual rom0 files, keyed by lower-case name.
using Rom0FileMap = std::unordered_map<std::string, std::vector<uint8_t>>;

struct GuestFileStat {
    bool isDirectory = false;
    bool readOnly = false;
    int64_t size = 0;  // -1 when a file's size could not be read
    int64_t createTime = 0;
    int64_t accessTime = 0;
    int64_t modifyTime = 0;  // seconds since 1970-01-01 UTC
};

// Splits off the device (prefix matched ignoring case). A drive-letter path ("C:\x", "c:/x") is native
// and kept whole; any other text with a ':' is unrecognised; text without one is a disc path. Except
// for native paths, '\' becomes '/', leading '/' go and an ISO 9660 version (";" and digits only) is cut.
GuestPath parseGuestPath(std::string_view text);

// The file name of the path in lower case without a final ".irx"; empty for an unrecognised path.
std::string moduleNameFromPath(const GuestPath& path);

// The key of a rom0 file in Rom0FileMap: the path below "rom0:" in lower case.
std::string rom0Key(const GuestPath& path);

// root joined with relative, each component of relative taken as the host entry whose name equals it
// ignoring ASCII case (an exact match first; among several others the smallest name). Components from
// the first one without a match on are kept as given, so a file about to be created gets the guest's
// spelling. relative must not climb: callers refuse ".." before they ask.
std::filesystem::path matchHostPathCase(const std::filesystem::path& root, const std::filesystem::path& relative);

// The relative part of a guest path made lexically normal, or nothing when it is absolute, names a root or a
// drive, or climbs out with "..".
std::optional<std::filesystem::path> confinedRelativePath(std::string_view text);

// Walks `below` from the real place of `root` entry by entry as the host resolves a path, following links (the
// last entry only when followLast), and answers whether the deepest entry that exists lies at or below that
// place. The rule resolveHostPath keeps every path by; other lookups beneath a root use it alike.
[[nodiscard]] bool staysBeneathRoot(const std::filesystem::path& root, const std::filesystem::path& below,
                                    bool followLast);

// What the caller does with the entry a guest path names. Access: opens, creates, reads, lists or looks at it,
// following it when it is a link. Change: removes or renames the entry itself, a link as the link; the root
// itself is never such a target.
enum class GuestPathUse { Access, Change };

// The host path of a guest path, or false (and an empty out) for rom0, unrecognised paths, a missing
// root, a relative part that would leave its root lexically or through links, the root itself for a
// change, and native paths unless allowed. The check looks at the host folders as they are at the call.
[[nodiscard]] bool resolveHostPath(std::string_view guestPath, const HostPathRoots& roots, std::filesystem::path& out,
                                   GuestPathUse use = GuestPathUse::Access);

// Status of a guest path: rom0 files from the map (read-only, times 0), other devices from the host
// entry resolveHostPath names (links followed; all three times are the last write time).
[[nodiscard]] bool statGuestPath(std::string_view guestPath, const HostPathRoots& roots, const Rom0FileMap& rom0,
                                 GuestFileStat& out);

}  // namespace orun::iop
