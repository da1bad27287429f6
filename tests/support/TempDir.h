#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace testing_support {

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

    // Writes a file below the folder (parents made as needed) and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view text) const;
    std::filesystem::path write(std::string_view name, std::span<const unsigned char> bytes) const;

private:
    std::filesystem::path m_path;
};

// Runs the calling scope in another working folder and goes back on destruction.
class ScopedCurrentDir {
public:
    explicit ScopedCurrentDir(const std::filesystem::path& dir);
    ~ScopedCurrentDir();
    ScopedCurrentDir(const ScopedCurrentDir&) = delete;
    ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

private:
    std::filesystem::path m_previous;
};

}  // namespace testing_support
