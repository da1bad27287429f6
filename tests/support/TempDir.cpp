/*
 * Gives a test a folder of its own and a way to switch the working folder for one scope. Both
 * classes do their work in the constructor and undo it in the destructor, where errors are ignored
 * because a destructor must not throw.
 */
#include "tests/support/TempDir.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace testing_support {

TempDir::TempDir() {
    // A name nobody holds: creating a folder that exists already fails, so the first one made is ours.
    constexpr int kAttempts = 100;
    std::random_device seed;
    std::mt19937_64 names(seed());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int i = 0; i < kAttempts; ++i) {
        // The prefix takes 13 characters, the padded hex number 16 and the terminator 1: 30 of the
        // 32 bytes.
        char name[32];
        std::snprintf(name, sizeof name, "corvane-test-%016" PRIx64, static_cast<uint64_t>(names()));
        const std::filesystem::path candidate = base / name;
        std::error_code failed;
        // Returns false both for a name already taken and for a real error, so either one leads to
        // the next name and, after 100 tries, to the throw.
        if (std::filesystem::create_directory(candidate, failed)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, failed);  // 0700
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temp folder in " + base.string());
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view text) const {
    return write(name, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::filesystem::path TempDir::write(std::string_view name, std::span<const unsigned char> bytes) const {
    const auto file = m_path / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

// The old folder is saved before the change. The working folder belongs to the whole process, so
// other threads see the switch too.
ScopedCurrentDir::ScopedCurrentDir(const std::filesystem::path& dir) : m_previous(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
    std::error_code ignored;
    std::filesystem::current_path(m_previous, ignored);
}

}  // namespace testing_support
