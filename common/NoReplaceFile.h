#pragma once

#include <cstdio>
#include <string>

// A new file that takes its name only once it is complete and never replaces an entry of that name. The data
// goes to a temporary file beside the path, created exclusively and never through a link; Commit gives it the
// path's name unless an entry (a file, a folder or a link, dangling or not) holds that name already. The
// temporary file is deleted on every other path, so a failed write leaves nothing behind.
class NoReplaceFile {
public:
    explicit NoReplaceFile(std::string path);
    ~NoReplaceFile();
    NoReplaceFile(const NoReplaceFile&) = delete;
    NoReplaceFile& operator=(const NoReplaceFile&) = delete;

    // An entry of any kind is at path; a link there is not followed.
    static bool NameTaken(const char* path);

    // Null when the temporary file could not be made.
    std::FILE* file() const { return m_file; }
    // Flushes, closes and names the file; false, with the temporary file gone, when any of it fails.
    bool Commit();

private:
    void Discard();

    std::string m_path;
    std::string m_temporary;
    std::FILE* m_file = nullptr;
};
