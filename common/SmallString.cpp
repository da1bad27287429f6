#include "common/SmallString.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/AssertionFailure.h"

namespace {

// The size to reserve for `needed` bytes, by doubling as far as the 32-bit length allows. A total
// past that gets UINT32_MAX, which reserve refuses like a failed allocation.
uint32_t grownSize(uint32_t capacity, uint64_t needed) {
    if (needed >= UINT32_MAX) return UINT32_MAX;
    return static_cast<uint32_t>(
        std::min<uint64_t>(std::max<uint64_t>(2 * uint64_t{capacity}, needed), UINT32_MAX - 1));
}

}  // namespace

void SmallStringBase::reserve(uint32_t n) {
    if (n < UINT32_MAX && m_capacity >= n + 1) return;
    char* grown = nullptr;
    if (n < UINT32_MAX) {
        if (m_onHeap) {
            grown = static_cast<char*>(std::realloc(m_buffer, size_t{n} + 1));
        } else if ((grown = static_cast<char*>(std::malloc(size_t{n} + 1)))) {
            if (m_length) std::memcpy(grown, m_buffer, m_length);
            grown[m_length] = '\0';
        }
    }
    if (!grown)
        ReportAssertionFailure("common/SmallString", __LINE__, "SmallStringBase::reserve", "Memory allocation failed.");
    m_buffer = grown;
    m_capacity = n + 1;
    m_onHeap = true;
}

void SmallStringBase::append(char c) {
    const uint64_t needed = uint64_t{m_length} + 2;
    if (m_capacity < needed) reserve(grownSize(m_capacity, needed));
    m_buffer[m_length++] = c;
    m_buffer[m_length] = '\0';
}

void SmallStringBase::append(std::string_view text) {
    if (text.empty()) return;
    const uint64_t needed = uint64_t{m_length} + text.size() + 1;
    if (m_capacity < needed) reserve(grownSize(m_capacity, needed));
    std::memcpy(m_buffer + m_length, text.data(), text.size());
    m_length += static_cast<uint32_t>(text.size());
    m_buffer[m_length] = '\0';
}

void SmallStringBase::clear() {
    m_length = 0;
    if (m_buffer) m_buffer[0] = '\0';
}

void SmallStringBase::destroy() {
    if (m_onHeap) std::free(m_buffer);
    m_buffer = nullptr;
    m_length = 0;
    m_capacity = 0;
    m_onHeap = false;
}

void SmallStringFormatBuffer::flush() {
    m_target.append(std::string_view(data(), size()));
    clear();
}

void SmallStringFormatBuffer::grow(size_t) {
    // Called when the formatter finds the chunk full: hand it over and start again at the front.
    if (size() == kChunk) flush();
}
