#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

// One block of read-write-execute memory for generated code, placed within 2 GiB of the program image so
// that RIP-relative operands in the code reach the program's statics. Unmapped on destruction.
class CodeRegion {
public:
    CodeRegion() = default;  // holds nothing
    // Maps `bytes` rounded up to whole pages. Throws std::system_error with the mapping's errno, or with
    // ENOMEM when no free range of that size lies within reach of the image; std::invalid_argument for 0.
    explicit CodeRegion(size_t bytes);
    // Maps `bytes` rounded up to whole pages at the first free place among: for each distance in order, the
    // image's base minus the distance (when the base lies above it), then the base plus the distance. When
    // none is free, wherever the system puts it. Throws std::system_error when even that fails.
    CodeRegion(size_t bytes, std::span<const uint64_t> distancesFromImageBase);
    ~CodeRegion();
    CodeRegion(CodeRegion&& other) noexcept;
    CodeRegion& operator=(CodeRegion&& other) noexcept;
    CodeRegion(const CodeRegion&) = delete;
    CodeRegion& operator=(const CodeRegion&) = delete;

    uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    std::span<uint8_t> bytes() const { return {m_data, m_size}; }
    explicit operator bool() const { return m_data != nullptr; }

    // Makes the whole pages [offset, offset + length) of the block inaccessible, so that code running past
    // its room faults there. Throws std::invalid_argument for a range that is not page-aligned or not inside
    // the block, std::system_error when the system refuses.
    void makeInaccessible(size_t offset, size_t length);

    static size_t pageSize();

    // Test hook: while one lives, every new CodeRegion fails as though the system had refused the mapping
    // with `error`.
    class ScopedMapFailure {
    public:
        explicit ScopedMapFailure(int error = ENOMEM);
        ~ScopedMapFailure();
        ScopedMapFailure(const ScopedMapFailure&) = delete;
        ScopedMapFailure& operator=(const ScopedMapFailure&) = delete;

    private:
        int m_previous;
    };

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
};
