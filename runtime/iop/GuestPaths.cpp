/*
 * Turns a guest path into a host path in stages, each refusing what it cannot accept.
 * parseGuestPath splits off the device, confinedRelativePath refuses a climbing "..",
 * matchHostPathCase finds the spelling on disk and staysBeneathRoot walks the links.
 * resolveHostPath runs them in that order, since the link walk needs the names as they stand in
 * the folders. statGuestPath answers rom0 from its map and sends the other devices through
 * resolveHostPath.
 */
#include "runtime/iop/GuestPaths.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <system_error>

#include "common/TextUtil.h"

namespace fs = std::filesystem;

namespace orun::iop {
namespace {

// `prefix` must be in lower case, because startsWithIgnoringCase folds the guest text alone.
// `device` is copied into GuestPath, so "HOST0:A" gives "host0".
struct DevicePrefix {
    std::string_view prefix;
    GuestDeviceKind kind;
    std::string_view device;
};

// Matched in this order, so "host0:" wins over "host:".
constexpr DevicePrefix kDevicePrefixes[] = {
    {"host0:", GuestDeviceKind::Host, "host0"},    {"host:", GuestDeviceKind::Host, "host"},
    {"cdrom0:", GuestDeviceKind::Cdrom, "cdrom0"}, {"cdrom:", GuestDeviceKind::Cdrom, "cdrom"},
    {"mc0:", GuestDeviceKind::MemoryCard, "mc0"},  {"rom0:", GuestDeviceKind::Rom0, "rom0"},
};

bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (TextUtil::LowerAscii(text[i]) != prefix[i]) return false;
    return true;
}

// '\' to '/', no leading '/', and a version ";<digits>" after the last ';' cut.
void normaliseDevicePath(std::string& path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
    // "MODULES/PAD.IRX;1" loses its ";1", while "A;1B" and a bare final "A;" stay; the size test
    // is needed because all_of over nothing is true.
    const size_t semicolon = path.rfind(';');
    if (semicolon != std::string::npos && semicolon + 1 < path.size() &&
        std::all_of(path.begin() + static_cast<std::ptrdiff_t>(semicolon) + 1, path.end(), isDigit))
        path.erase(semicolon);
}

// A component such as "C:" names a drive; on this host it would be an ordinary name, so it is refused
// like the drive it stands for.
bool isDriveComponent(const std::string& name) {
    return name.size() == 2 && isAsciiLetter(name[0]) && name[1] == ':';
}

}  // namespace

std::optional<fs::path> confinedRelativePath(std::string_view text) {
    // Normalising first lets an inner ".." cancel out: "A/../B" becomes "B" and passes, but
    // "A/../../B" becomes "../B" and is refused below. Empty text yields an empty path, not
    // nullopt.
    const fs::path relative = fs::path(text).lexically_normal();
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
    for (const fs::path& element : relative) {
        const std::string name = element.string();
        if (name == ".." || isDriveComponent(name)) return std::nullopt;
    }
    return relative;
}

namespace {

// Points into `roots`, so the result lives no longer than that object.
const fs::path* rootFor(GuestDeviceKind kind, const HostPathRoots& roots) {
    switch (kind) {
        case GuestDeviceKind::Host:
            return &roots.hostRoot;
        case GuestDeviceKind::Cdrom:
            return &roots.discRoot;
        case GuestDeviceKind::MemoryCard:
            return &roots.memoryCardFolder;
        default:
            return nullptr;
    }
}

// The host's own bound on links followed while resolving one path (Linux's MAXSYMLINKS).
constexpr int kLinkLimit = 40;

// Whether the real place of `inner` lies at or below `outer` (both real, without "." or "..").
bool isWithin(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    // Comparing whole components keeps "/data/disc2" from counting as inside "/data/disc", which a
    // plain string prefix test would allow.
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

// Entries from the first missing one on are where a file would be created; ".." after it, a link loop, or an
// entry that cannot be looked at refuse the path.
bool staysBeneathRoot(const fs::path& root, const fs::path& below, bool followLast) {
    std::error_code ec;
    const fs::path realRoot = fs::weakly_canonical(root, ec);
    if (ec) return false;
    std::deque<fs::path> pending;
    // A link's target goes in front of the names still waiting, so it is resolved first.
    // relative_path() drops the root of an absolute target; the walk sets that itself.
    const auto queue = [&pending](const fs::path& names, bool atFront) {
        std::deque<fs::path> kept;
        for (const fs::path& name : names.relative_path())
            if (!name.empty() && name != ".") kept.push_back(name);
        pending.insert(atFront ? pending.begin() : pending.end(), kept.begin(), kept.end());
    };
    queue(below, false);

    fs::path current = realRoot;
    bool missing = false;
    int links = 0;
    while (!pending.empty()) {
        const fs::path name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (missing) return false;
            // `current` holds no unresolved link here, so its lexical parent is the real one. It
            // may climb above the root meanwhile, since the place is judged at the end.
            current = current.parent_path();
            continue;
        }
        // Nothing exists beneath a missing entry, so the remaining names are read just to catch a
        // "..".
        if (missing) continue;
        const fs::path next = current / name;
        const fs::file_status status = fs::symlink_status(next, ec);  // a missing entry sets ec as well
        if (status.type() == fs::file_type::not_found) {
            missing = true;
            continue;
        }
        if (ec) return false;
        // A link in the middle is followed in either mode; a last link with followLast off falls
        // through and counts as the entry itself.
        if (fs::is_symlink(status) && (followLast || !pending.empty())) {
            if (++links > kLinkLimit) return false;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) return false;
            // A relative target starts from the folder holding the link, which `current` still is:
            // with /r/a/l pointing to "../b", the walk goes from /r/a to /r, then /r/b.
            if (target.is_absolute()) current = target.root_path();
            queue(target, true);
            continue;
        }
        current = next;
    }
    return isWithin(current, realRoot);
}

namespace {

int64_t secondsSinceEpoch(fs::file_time_type time) {
    // The file clock's epoch is up to the library, so the time is moved to the system clock, which
    // counts from 1970, before it becomes a number.
    const auto system = std::chrono::file_clock::to_sys(time);
    return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

}  // namespace

GuestPath parseGuestPath(std::string_view text) {
    GuestPath out;
    if (text.empty()) return out;
    bool matched = false;
    for (const DevicePrefix& p : kDevicePrefixes) {
        if (startsWithIgnoringCase(text, p.prefix)) {
            out = {p.kind, std::string(p.device), std::string(text.substr(p.prefix.size()))};
            matched = true;
            break;
        }
    }
    if (!matched) {
        // The slash after the colon is required: "C:x" fails here and is then unrecognised because
        // of its ':'.
        if (text.size() >= 3 && isAsciiLetter(text[0]) && text[1] == ':' && (text[2] == '/' || text[2] == '\\'))
            return {GuestDeviceKind::Native, "native", std::string(text)};
        if (text.find(':') != std::string_view::npos) return out;
        out = {GuestDeviceKind::Cdrom, "cdrom0", std::string(text)};
    }
    normaliseDevicePath(out.path);
    return out;
}

std::string moduleNameFromPath(const GuestPath& path) {
    if (path.kind == GuestDeviceKind::None) return {};
    std::string name = path.path;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (const size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    name = TextUtil::ToLowerAscii(name);
    // Lower-casing came first so that ".IRX" matches too. The size test keeps a file named just
    // ".irx" from ending with an empty name.
    if (name.size() > 4 && name.ends_with(".irx")) name.resize(name.size() - 4);
    return name;
}

std::string rom0Key(const GuestPath& path) {
    return TextUtil::ToLowerAscii(path.path);
}

fs::path matchHostPathCase(const fs::path& root, const fs::path& relative) {
    fs::path current = root;
    bool matching = true;
    for (const fs::path& element : relative) {
        const std::string name = element.string();
        if (name.empty() || name == ".") continue;
        if (matching) {
            std::error_code ec;
            // symlink_status does not follow links, so a dangling link still matches under its own
            // name.
            if (fs::exists(fs::symlink_status(current / name, ec))) {
                current /= name;
                continue;
            }
            std::optional<std::string> best;
            fs::directory_iterator it(current, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                const std::string candidate = it->path().filename().string();
                // Taking the smallest name makes the choice independent of listing order: for
                // "README", "Readme" wins over "readme" because 'R' sorts before 'r'.
                if (TextUtil::EqualsIgnoringCase(candidate, name) && (!best || candidate < *best)) best = candidate;
            }
            if (best) {
                current /= *best;
                continue;
            }
            matching = false;
        }
        current /= name;
    }
    return current;
}

bool resolveHostPath(std::string_view guestPath, const HostPathRoots& roots, fs::path& out, GuestPathUse use) {
    out.clear();
    const GuestPath parsed = parseGuestPath(guestPath);
    if (parsed.kind == GuestDeviceKind::Native) {
        // A drive letter means nothing on this host; with the option on, the rest is a host path.
        if (!roots.allowNativePaths) return false;
        // Drops the letter and colon: "C:\game\a.bin" ends up as "/game/a.bin".
        std::string rest = parsed.path.substr(2);
        std::replace(rest.begin(), rest.end(), '\\', '/');
        out = fs::path(rest).lexically_normal();
        return !out.empty();
    }
    const fs::path* root = rootFor(parsed.kind, roots);
    if (root == nullptr || root->empty()) return false;
    const std::optional<fs::path> relative = confinedRelativePath(parsed.path);
    if (!relative) return false;
    fs::path base = root->lexically_normal();
    // A trailing separator would add an empty last element: "/data/disc/" becomes "/data/disc",
    // while "/" has no relative part and is kept.
    if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();  // no trailing separator
    fs::path resolved = matchHostPathCase(base, *relative).lexically_normal();
    const fs::path below = resolved.lexically_relative(base);
    if (below.empty()) return false;
    // The root shows up as ".", for "host0:" as well as for "host0:A/..", whose parts cancel out.
    if (use == GuestPathUse::Change && below == ".") return false;
    if (!staysBeneathRoot(base, below, use == GuestPathUse::Access)) return false;
    // The result keeps its links; staysBeneathRoot judged the path but did not replace it with the
    // real one.
    out = std::move(resolved);
    return true;
}

bool statGuestPath(std::string_view guestPath, const HostPathRoots& roots, const Rom0FileMap& rom0,
                   GuestFileStat& out) {
    out = {};
    const GuestPath parsed = parseGuestPath(guestPath);
    if (parsed.kind == GuestDeviceKind::None) return false;
    if (parsed.kind == GuestDeviceKind::Rom0) {
        const auto it = rom0.find(rom0Key(parsed));
        if (it == rom0.end()) return false;
        out.size = static_cast<int64_t>(it->second.size());
        out.readOnly = true;
        return true;
    }
    fs::path host;
    if (!resolveHostPath(guestPath, roots, host)) return false;
    std::error_code ec;
    const fs::file_status status = fs::status(host, ec);
    if (ec || !fs::exists(status)) return false;
    out.isDirectory = fs::is_directory(status);
    if (!out.isDirectory) {
        const uintmax_t size = fs::file_size(host, ec);
        if (ec) {
            out.size = -1;
            return false;
        }
        out.size = static_cast<int64_t>(size);
    }
    const fs::file_time_type written = fs::last_write_time(host, ec);
    // An unreadable time is no failure: the three times stay 0 and the call still succeeds.
    if (!ec) out.createTime = out.accessTime = out.modifyTime = secondsSinceEpoch(written);
    // Looks at the owner's write bit alone: mode 0444 counts as read-only, 0644 does not.
    out.readOnly = (status.permissions() & fs::perms::owner_write) == fs::perms::none;
    return true;
}

}  // namespace orun::iop
