// The operating-system half of FsUtil: entries, folders, listings, opening files and seeking.

#include "common/FsUtil.h"

#include <share.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/ErrorDesc.h"
#include "common/PathUtil.h"
#include "common/TextUtil.h"
#include "common/Win32Text.h"

namespace FsUtil {

namespace {

namespace fs = std::filesystem;

constexpr DWORD kFirstPathBuffer = 260;

// Goes through wide text because a path built from char text would be read in the system's code
// page, not as UTF-8.
fs::path pathOf(std::string_view utf8) {
    return fs::path(Utf8ToWin32Wide(utf8));
}

std::string utf8Of(const fs::path& path) {
    return Win32WideToUtf8(path.native());
}

// An empty path gives the same value as a failed query, so DirectoryExists and FileExists both
// answer false for it.
DWORD attributesOf(const char* path) {
    return *path ? GetFileAttributesW(Utf8ToWin32Wide(path).c_str()) : INVALID_FILE_ATTRIBUTES;
}

// Seconds since 1970-01-01 UTC from a FILETIME (100 ns units since 1601-01-01).
int64_t unixSecondsOf(const FILETIME& time) {
    constexpr int64_t kTicksPerSecond = 10'000'000;
    constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;
    // The high half is widened before the shift, which would otherwise lose it. 116444736000000000
    // ticks make 11644473600 seconds, and so a result of 0, the start of 1970.
    const int64_t ticks = (int64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    return ticks / kTicksPerSecond - kSecondsFrom1601To1970;
}

bool statOf(const fs::path& path, FsStatData& out) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    out.creationTime = unixSecondsOf(data.ftCreationTime);
    out.modificationTime = unixSecondsOf(data.ftLastWriteTime);
    // Size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
    out.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    out.attributes = 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) out.attributes |= FsAttrDirectory;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) out.attributes |= FsAttrReadOnly;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) out.attributes |= FsAttrCompressed;
    return true;
}

bool makeFolder(const fs::path& path, ErrorDesc* error) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    // Read at once, because the folder test below makes system calls that may replace it. The code
    // for an existing entry also comes back for a plain file, which is no success here.
    const DWORD reason = GetLastError();
    if (reason == ERROR_ALREADY_EXISTS && fs::is_directory(path)) return true;
    ErrorDesc::SetWin32(error, "CreateDirectoryW() failed: ", reason);
    return false;
}

bool isWildcard(std::string_view pattern) {
    return pattern.find_first_of("*?") != std::string_view::npos;
}

// State shared by the whole recursion of one FindFiles call; results refers to the caller's list,
// which findIn only appends to.
struct FindContext {
    fs::path origin;
    std::string pattern;
    uint32_t flags;
    std::vector<FsFindData>& results;
    FsProgress* progress;
};

size_t findIn(FindContext& context, const fs::path& relative) {
    // Asked once per folder: a folder already being listed is finished, and earlier entries stay
    // in the results.
    if (context.progress && context.progress->IsCancelled()) return 0;
    std::error_code failed;
    // With the error code, a folder that cannot be opened does not throw; it counts as empty and
    // the listing goes on.
    fs::directory_iterator entries(context.origin / relative, failed);
    if (failed) return 0;
    size_t count = 0;
    for (const fs::directory_entry& entry : entries) {
        // The iterator leaves out "." and ".." by itself, so only real entries reach the test for
        // hidden names.
        const std::string name = utf8Of(entry.path().filename());
        if (name.front() == '.' && !(context.flags & FindIncludeHidden)) continue;
        // With relative "a" and entry "b" this is "a\b", the form FindRelativeNames reports.
        const fs::path relativeName = relative.empty() ? entry.path().filename() : relative / entry.path().filename();
        FsStatData stat;
        if (!statOf(entry.path(), stat)) continue;  // gone since it was listed
        const bool folder = stat.attributes & FsAttrDirectory;
        if (folder) {
            // Junctions are not followed, so no folder is listed twice.
            if ((context.flags & FindRecurse) && !entry.is_symlink()) count += findIn(context, relativeName);
            // Comes after the descent, so entries below a folder are found even when folders are
            // not listed.
            if (!(context.flags & FindListDirectories)) continue;
        } else if (!(context.flags & FindListFiles)) {
            continue;
        }
        // The bare name is tested, not the relative path, and a folder that fails has already had
        // its contents searched.
        if (context.pattern != "*" &&
            (isWildcard(context.pattern) ? !TextUtil::MatchesWildcard(name.c_str(), context.pattern.c_str(), true)
                                         : name != context.pattern))
            continue;
        FsFindData& found = context.results.emplace_back();
        found.creationTime = stat.creationTime;
        found.modificationTime = stat.modificationTime;
        found.fileName = utf8Of((context.flags & FindRelativeNames) ? relativeName : context.origin / relativeName);
        found.size = stat.size;
        // The compressed bit is left out of listings; GetFileInfo does pass it on.
        found.attributes = stat.attributes & (FsAttrDirectory | FsAttrReadOnly);
        ++count;
    }
    return count;
}

}  // namespace

bool DirectoryExists(const char* path) {
    const DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FileExists(const char* path) {
    const DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateDirectory(const char* path, bool recursive, ErrorDesc* error) {
    if (!*path) {
        ErrorDesc::SetText(error, "Path is empty.");
        return false;
    }
    const fs::path full = pathOf(path);
    // Without recursive, a missing parent makes this fail, and the system's reason goes into the
    // error.
    if (!recursive) return makeFolder(full, error);
    // Every folder on the way, from the root down.
    fs::path work;
    for (const fs::path& part : full) {
        work /= part;
        // The root cannot be created, and a separator at the end of the path yields an empty last
        // part. For "C:\a\b\" the parts "C:" and "\" are passed over, "C:\a" and "C:\a\b" are
        // created, and the empty part is skipped.
        if (work == work.root_path() || part.empty()) continue;
        if (!makeFolder(work, error)) return false;
    }
    return true;
}

bool DeleteFile(const char* path, ErrorDesc* error) {
    if (!*path) {
        ErrorDesc::SetText(error, "Path is empty.");
        return false;
    }
    // A folder fails this test too and is refused with the same text.
    if (!FileExists(path)) {
        ErrorDesc::SetText(error, "File does not exist.");
        return false;
    }
    if (!DeleteFileW(Utf8ToWin32Wide(path).c_str())) {
        ErrorDesc::SetWin32(error, "DeleteFileW() failed: ", GetLastError());
        return false;
    }
    return true;
}

std::FILE* OpenFile(const char* path, const char* mode, ErrorDesc* error) {
    // A file opened to be written keeps others from writing it meanwhile: a second process that opens it for
    // writing too is refused with EACCES (the shader cache tells a second running instance by it).
    const std::string_view m = mode;
    // The plus sign counts because "r+b" may write as well; "rb" has none of the three and shares
    // the file fully.
    const bool writes = m.find_first_of("wa+") != std::string_view::npos;
    std::FILE* file =
        _wfsopen(Utf8ToWin32Wide(path).c_str(), Utf8ToWin32Wide(mode).c_str(), writes ? _SH_DENYWR : _SH_DENYNO);
    if (!file) {
        // Saved because describing the failure may change errno, which callers can still read
        // after the return.
        const int err = errno;
        ErrorDesc::SetErrno(error, err);
        errno = err;
    }
    return file;
}

int FSeek64(std::FILE* file, int64_t offset, int origin) {
    return _fseeki64(file, offset, origin);
}

int64_t FTell64(std::FILE* file) {
    return _ftelli64(file);
}

bool GetFileInfo(const char* path, FsStatData& out) {
    return *path && statOf(pathOf(path), out);
}

bool FindFiles(const char* folder, const char* pattern, uint32_t flags, std::vector<FsFindData>& results,
               FsProgress* progress) {
    if (!*folder) return false;
    if (!(flags & FindKeepResults)) results.clear();
    FindContext context{pathOf(folder), pattern, flags, results, progress};
    // Counts only what this call added, so older entries kept by FindKeepResults do not make it
    // true.
    if (findIn(context, {}) == 0) return false;
    if (flags & FindSort) detail::SortFound(results);
    return true;
}

std::string ResolveRealPath(std::string_view path) {
    std::error_code failed;
    // Resolves the leading part that exists and appends the rest in normalized form, so the path
    // need not exist to its end.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(pathOf(path), failed), failed);
    return failed ? std::string() : utf8Of(resolved);
}

std::string GetProgramPath() {
    std::wstring buffer(kFirstPathBuffer, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // The count leaves out the terminator when the name fits and equals the buffer size when
        // it was cut, so only a smaller count means a whole name.
        if (n < buffer.size()) {
            buffer.resize(n);
            return Win32WideToUtf8(buffer);
        }
        buffer.resize(buffer.size() * 2);  // the name was cut: try again with more room
    }
}

std::string GetWorkingDirectory() {
    std::error_code failed;
    // With the error code, a failure gives the empty string instead of an exception.
    const fs::path current = fs::current_path(failed);
    return failed ? std::string() : utf8Of(current);
}

}  // namespace FsUtil
