// The operating-system half of FsUtil: entries, folders, listings, opening files and seeking.

#include "common/FsUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/ErrorDesc.h"
#include "common/PathUtil.h"
#include "common/TextUtil.h"

namespace FsUtil {

namespace {

constexpr mode_t kNewFolderMode = 0777;  // narrowed by the umask
constexpr size_t kFirstPathBuffer = 260;

struct EntryInfo {
    bool directory = false;
    FsStatData stat;
};

// statx following links; a dangling link is described by the link itself.
bool queryEntry(const char* path, EntryInfo& info) {
    struct statx sx;
    constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
    // The second call runs only when the first fails, as it does for a link whose target is gone.
    // If both fail, the entry itself cannot be read.
    if (::statx(AT_FDCWD, path, 0, kMask, &sx) != 0 && ::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, kMask, &sx) != 0)
        return false;
    info.directory = S_ISDIR(sx.stx_mode);
    // stx_mask tells which of the requested fields were filled in; without its bit the birth time
    // means nothing.
    info.stat.creationTime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
    info.stat.modificationTime = sx.stx_mtime.tv_sec;
    info.stat.size = sx.stx_size;
    uint32_t attributes = 0;
    if (info.directory) attributes |= FsAttrDirectory;
    // Only the owner's write bit counts, whoever runs the program: mode 0444 is read-only, 0644 is
    // not.
    if (!(sx.stx_mode & S_IWUSR)) attributes |= FsAttrReadOnly;
    if (sx.stx_attributes & STATX_ATTR_COMPRESSED) attributes |= FsAttrCompressed;
    info.stat.attributes = attributes;
    return true;
}

// mkdir that accepts a folder that is already there.
int makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), kNewFolderMode) == 0) return 0;
    // Saved first, because the stat inside DirectoryExists may overwrite errno. EEXIST also comes
    // back when a plain file has the name, so the folder test decides whether it is a success.
    const int err = errno;
    return err == EEXIST && DirectoryExists(path.c_str()) ? 0 : err;
}

bool isWildcard(std::string_view pattern) {
    return pattern.find_first_of("*?") != std::string_view::npos;
}

// State shared by the whole recursion of one FindFiles call. The pattern and the result list
// belong to the caller and must outlive it; visited only grows, so a folder reached again by
// another way is recognised.
struct FindContext {
    std::string origin;
    const char* pattern;
    uint32_t flags;
    std::vector<FsFindData>& results;
    std::vector<std::string> visited;  // real paths of the folders listed so far
    FsProgress* progress;
};

// folder/name; the root folder "/" is its own separator.
std::string below(const std::string& folder, std::string_view name) {
    // back() needs a folder that is not empty; FindFiles turns an empty one away before any name
    // is built.
    std::string path = folder;
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

// Lists origin/relative (or origin itself when relative is empty) and returns the number of entries added.
size_t findIn(FindContext& context, const std::string& relative) {
    // Asked once per folder, so a folder already being read is finished, and entries found before
    // the cancel stay in the results.
    if (context.progress && context.progress->IsCancelled()) return 0;
    const std::string folder = relative.empty() ? context.origin : below(context.origin, relative);
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened counts as empty, and the rest of the listing goes on.
    if (!dir) return 0;

    const std::string_view pattern = context.pattern;
    const bool matchAll = pattern == "*";
    const bool wildcard = isWildcard(pattern);
    size_t count = 0;
    // The folder stays open while its subfolders are listed, so each level of depth holds one more
    // descriptor.
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name.front() == '.' && !(context.flags & FindIncludeHidden)) continue;

        const std::string path = below(folder, name);
        EntryInfo info;
        if (!queryEntry(path.c_str(), info)) continue;  // gone since it was read
        // With origin "/data", relative "a" and entry "b", path is "/data/a/b" and relativeName is
        // "a/b".
        const std::string relativeName = relative.empty() ? std::string(name) : relative + '/' + entry->d_name;

        if (info.directory) {
            if (context.flags & FindRecurse) {
                // Compared by real path so that links cannot lead in circles: if /data/loop links
                // to /data, real is "/data", which FindFiles entered in visited at the start, and
                // the link is not followed.
                const std::string real = ResolveRealPath(path);
                if (real.empty() ||
                    std::find(context.visited.begin(), context.visited.end(), real) == context.visited.end()) {
                    if (!real.empty()) context.visited.push_back(real);
                    // The descent comes before the tests for listing and pattern, so matches are
                    // found below a folder that is not listed itself. What lies in a folder
                    // therefore precedes the folder in the unsorted results.
                    count += findIn(context, relativeName);
                }
            }
            if (!(context.flags & FindListDirectories)) continue;
        } else if (!(context.flags & FindListFiles)) {
            continue;
        }

        // The pattern sees the bare name, not the relative path: "b*" matches the entry "a/b1".
        if (!matchAll &&
            (wildcard ? !TextUtil::MatchesWildcard(entry->d_name, context.pattern, true) : name != pattern))
            continue;

        FsFindData& found = context.results.emplace_back();
        found.creationTime = info.stat.creationTime;
        found.modificationTime = info.stat.modificationTime;
        found.fileName = (context.flags & FindRelativeNames) ? relativeName : below(context.origin, relativeName);
        found.size = info.stat.size;
        // The compressed bit is left out of listings; GetFileInfo does pass it on.
        found.attributes = info.stat.attributes & (FsAttrDirectory | FsAttrReadOnly);
        ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace

bool DirectoryExists(const char* path) {
    struct stat st;
    return *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const char* path) {
    struct stat st;
    return *path && ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool CreateDirectory(const char* path, bool recursive, ErrorDesc* error) {
    if (!*path) {
        ErrorDesc::SetText(error, "Path is empty.");
        return false;
    }
    const std::string full = path;
    const int err = makeFolder(full);
    if (err == 0) return true;
    // ENOENT means that a parent is missing, the one failure that creating the parents can cure.
    if (!recursive || err != ENOENT) {
        ErrorDesc::SetErrno(error, "mkdir() failed: ", err);
        return false;
    }

    // Create every folder on the way, from the root down.
    std::string work;
    size_t i = 0;
    // The leading slash is copied beforehand, so that the loop does not try to create a folder
    // with an empty name. For "/a/b/c" the loop creates "/a" and "/a/b", and the step after it
    // creates "/a/b/c".
    if (full.front() == '/') work = "/", i = 1;
    for (; i < full.size(); ++i) {
        if (full[i] == '/') {
            if (const int stepErr = makeFolder(work)) {
                ErrorDesc::SetErrno(error, "mkdir() failed: ", stepErr);
                return false;
            }
        }
        work.push_back(full[i]);
    }
    // With a slash at the end, the loop has already created the last folder on reaching that
    // slash.
    if (full.back() != '/') {
        if (const int lastErr = makeFolder(full)) {
            ErrorDesc::SetErrno(error, "mkdir() failed: ", lastErr);
            return false;
        }
    }
    return true;
}

bool DeleteFile(const char* path, ErrorDesc* error) {
    if (!*path) {
        ErrorDesc::SetText(error, "Path is empty.");
        return false;
    }
    // This looks through a link to its target and also refuses folders, while the unlink below
    // removes the link itself.
    if (!FileExists(path)) {
        ErrorDesc::SetText(error, "File does not exist.");
        return false;
    }
    if (::unlink(path) != 0) {
        ErrorDesc::SetErrno(error, "unlink() failed: ", errno);
        return false;
    }
    return true;
}

std::FILE* OpenFile(const char* path, const char* mode, ErrorDesc* error) {
    std::FILE* file = std::fopen(path, mode);
    if (!file) {
        const int err = errno;
        ErrorDesc::SetErrno(error, err);
        errno = err;  // callers tell access denied from other failures by it
    }
    return file;
}

int FSeek64(std::FILE* file, int64_t offset, int origin) {
    return ::fseeko(file, offset, origin);
}

int64_t FTell64(std::FILE* file) {
    return ::ftello(file);
}

bool GetFileInfo(const char* path, FsStatData& out) {
    EntryInfo info;
    if (!*path || !queryEntry(path, info)) return false;
    out = info.stat;
    return true;
}

bool FindFiles(const char* folder, const char* pattern, uint32_t flags, std::vector<FsFindData>& results,
               FsProgress* progress) {
    if (!*folder) return false;
    if (!(flags & FindKeepResults)) results.clear();

    // Slashes at the end of the origin are cut so that joined names get a single separator:
    // "/data//" becomes "/data", while "/" stays.
    FindContext context{folder, pattern, flags, results, {}, progress};
    while (context.origin.size() > 1 && context.origin.back() == '/') context.origin.pop_back();
    if (flags & FindRecurse) {
        if (std::string real = ResolveRealPath(folder); !real.empty()) context.visited.push_back(std::move(real));
    }
    // Counts only what this call added, so the answer can be false although FindKeepResults left
    // older entries in the list, which then stays unsorted.
    if (findIn(context, {}) == 0) return false;

    if (flags & FindSort) detail::SortFound(results);
    return true;
}

// Goes component by component because ".." after a link must go up from the link's target. If /a/l
// links to /x/y, then "/a/l/../z" becomes "/x/y", then "/x", then "/x/z". The result is empty when
// the working folder is needed but unknown.
std::string ResolveRealPath(std::string_view path) {
    std::string full;
    if (!path.empty() && path.front() == '/') {
        full = path;
    } else {
        const std::string workingDirectory = GetWorkingDirectory();
        if (workingDirectory.empty()) return {};
        full = PathUtil::Join(workingDirectory, path);
    }

    std::string result;
    bool resolving = true;
    for (size_t start = 0; start < full.size();) {
        size_t end = full.find('/', start);
        if (end == std::string::npos) end = full.size();
        const std::string_view component = std::string_view(full).substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            const size_t parent = result.rfind('/');
            // Going up from the top leaves the result empty, so "/.." ends as "/" in the return
            // below.
            result.resize(parent == std::string::npos ? 0 : parent);
            continue;
        }
        result += '/';
        result += component;
        if (!resolving) continue;

        struct stat st;
        // lstat and not stat, because the link itself has to be seen here.
        if (::lstat(result.c_str(), &st) != 0) {
            resolving = false;  // the rest does not exist (yet): keep it as written
        } else if (S_ISLNK(st.st_mode)) {
            // The link's final target replaces everything so far. A link that cannot be followed
            // (dangling, looping) stays as it is.
            if (char* real = ::realpath(result.c_str(), nullptr)) {
                result = real;
                // realpath allocated this text, since it was given no buffer, and the caller must
                // free it.
                std::free(real);
            }
        }
    }
    return result.empty() ? "/" : result;
}

std::string GetProgramPath() {
    std::string buffer(kFirstPathBuffer, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink cuts silently and writes no terminator, so a result that fills the buffer may
        // be incomplete. 260 bytes read into 260 lead to another try with 520.
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);  // the name may have been cut: try again with more room
    }
}

std::string GetWorkingDirectory() {
    std::string buffer(kFirstPathBuffer, '\0');
    while (!::getcwd(buffer.data(), buffer.size())) {
        // ERANGE only says that the buffer is too small; any other failure would come back with
        // more room too.
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
    // The string still has the size of the buffer; this cuts it at the terminator getcwd wrote.
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

}  // namespace FsUtil
