#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The Windows API's macros of two of these names (CreateDirectory, DeleteFile) would rename them.
#ifdef _WIN32
#include <windows.h>
#undef CreateDirectory
#undef DeleteFile
#endif

class ErrorDesc;

// Attribute bits of FsFindData and FsStatData.
enum FsAttributes : uint32_t {
    FsAttrDirectory = 0x1,
    FsAttrReadOnly = 0x2,    // no write permission for the owner
    FsAttrCompressed = 0x4,  // compressed by the file system
};

// Flags of FsUtil::FindFiles, combinable.
enum FsFindFlags : uint32_t {
    FindRecurse = 0x01,          // descend into subfolders, each real folder once
    FindRelativeNames = 0x02,    // names relative to the listed folder instead of full paths
    FindIncludeHidden = 0x04,    // also list hidden (dot) entries
    FindListDirectories = 0x08,  // list folders
    FindListFiles = 0x10,        // list files
    FindKeepResults = 0x20,      // append to the result list instead of clearing it
    FindSort = 0x40,             // sort the whole list: folders first, then by name ignoring case
};

// One entry of a folder listing. Times are seconds since 1970-01-01 UTC.
struct FsFindData {
    int64_t creationTime = 0;
    int64_t modificationTime = 0;
    std::string fileName;  // full path, or relative to the listed folder with FindRelativeNames
    uint64_t size = 0;
    uint32_t attributes = 0;
};

struct FsStatData {
    int64_t creationTime = 0;  // birth time where the file system keeps one, else the last status change
    int64_t modificationTime = 0;
    uint64_t size = 0;
    uint32_t attributes = 0;
};

// Lets a long listing be cancelled.
class FsProgress {
public:
    virtual ~FsProgress() = default;
    virtual bool IsCancelled() const = 0;
};

// File-system access. Paths are zero-terminated UTF-8 and reach the system unchanged; operations that can fail
// answer false or nothing and describe the failure in the ErrorDesc the caller may pass.
namespace FsUtil {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using ManagedFile = std::unique_ptr<std::FILE, FileCloser>;

bool DirectoryExists(const char* path);
bool FileExists(const char* path);  // an existing entry that is not a folder; links are followed

// Creates a folder, with its missing parents when recursive. True when the path already is a folder.
bool CreateDirectory(const char* path, bool recursive, ErrorDesc* error = nullptr);
bool EnsureDirectory(const char* path, bool recursive, ErrorDesc* error = nullptr);
bool DeleteFile(const char* path, ErrorDesc* error = nullptr);

// fopen; on failure errno stays set and is recorded in the error.
std::FILE* OpenFile(const char* path, const char* mode, ErrorDesc* error = nullptr);
ManagedFile OpenManagedFile(const char* path, const char* mode, ErrorDesc* error = nullptr);

int64_t GetOpenFileSize(std::FILE* file);  // the position is kept; -1 on failure
int FSeek64(std::FILE* file, int64_t offset, int origin);
int64_t FTell64(std::FILE* file);  // -1 on failure

std::optional<std::vector<uint8_t>> ReadOpenFileBytes(std::FILE* file);  // from the start to the end
std::optional<std::vector<uint8_t>> ReadWholeFile(const char* path);
std::optional<std::string> ReadTextFile(const char* path);
bool WriteWholeFile(const char* path, const void* data, size_t length);

bool GetFileInfo(const char* path, FsStatData& out);

// Lists the entries of a folder whose names match the pattern ("*" for all; other wildcard patterns match
// ignoring case, patterns without wildcards match exactly). False when nothing was listed.
bool FindFiles(const char* folder, const char* pattern, uint32_t flags, std::vector<FsFindData>& results,
               FsProgress* progress = nullptr);

// The absolute path with "." and ".." removed and every link resolved as far as the entries exist; a relative
// path is taken from the working folder.
std::string ResolveRealPath(std::string_view path);

std::string GetProgramPath();       // the running program's file
std::string GetWorkingDirectory();  // empty when the system cannot say

namespace detail {
// Folders first, then by name ignoring ASCII case (FindSort).
void SortFound(std::vector<FsFindData>& results);
}  // namespace detail

}  // namespace FsUtil
