#pragma once

#include <filesystem>

class ErrorDesc;

// A file held open and locked for the life of the object, so that a second holder (another process,
// or another open in this one) cannot take it. The file is created when missing and never written.
class ExclusiveFileLock {
public:
    ExclusiveFileLock() = default;
    ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
    ~ExclusiveFileLock();

    // An empty object when the file cannot be opened or someone else holds it; the reason goes into
    // the error when one is given.
    static ExclusiveFileLock Acquire(const std::filesystem::path& path, ErrorDesc* error = nullptr);

    bool IsHeld() const { return m_descriptor >= 0; }
    void Release();

private:
    explicit ExclusiveFileLock(int descriptor) : m_descriptor(descriptor) {}
    int m_descriptor = -1;
};
