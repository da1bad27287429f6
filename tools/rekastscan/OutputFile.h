#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace rekast {

// The file a run writes its configuration to. A regular file (or one that does not exist yet) is
// replaced whole: the text goes to a temporary file created exclusively beside it, with the mode
// the umask gives, and is renamed over it, so a reader never sees half a file and no planted
// link can redirect the write. A link is followed to its target, which is written the same way;
// the link itself stays. A device, pipe or socket is opened and written in place, as it cannot be
// replaced. A folder or a read-only file is refused.
class OutputFile {
public:
    // Opens the destination. False with the reason in error() when it cannot be.
    bool open(const std::string& path);
    // Writes the whole text: into the temporary file, or into the device. False with the reason
    // in error().
    bool write(std::string_view text);
    // Closes the file and puts the temporary file in place. False with the reason in error().
    bool finish();

    // True when the destination refused before anything was opened (a folder, a read-only file,
    // a link that leads nowhere).
    bool refused() const { return m_refused; }
    const std::string& error() const { return m_error; }

    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

private:
    bool fail(std::string reason, bool refused = false);
    void discard();

    int m_fd = -1;
    std::filesystem::path m_target;     // where the text ends up, links followed
    std::filesystem::path m_temporary;  // empty when writing in place
    std::string m_error;
    bool m_refused = false;
};

}  // namespace rekast
