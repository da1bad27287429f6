#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

// A growable byte string that starts in inline storage of its owner and moves to the heap only when it
// outgrows it. The characters are always followed by a terminating zero byte once a buffer exists.
class SmallStringBase {
public:
    SmallStringBase() = default;  // no buffer, length 0, capacity 0
    ~SmallStringBase() { destroy(); }
    SmallStringBase(const SmallStringBase&) = delete;
    SmallStringBase& operator=(const SmallStringBase&) = delete;

    // Room for n characters plus the terminator; a failed allocation ends the process.
    void reserve(uint32_t n);
    void append(char c);
    void append(std::string_view text);
    void clear();

    // {buffer, length}; the pointer is null while the string is empty.
    std::string_view view() const { return {m_length ? m_buffer : nullptr, m_length}; }
    const char* c_str() const { return m_buffer ? m_buffer : ""; }
    uint32_t length() const { return m_length; }
    uint32_t capacity() const { return m_capacity; }  // bytes held, terminator included
    bool onHeap() const { return m_onHeap; }

    // Frees a heap buffer; the out-of-line body of the destructor.
    void destroy();

protected:
    SmallStringBase(char* inlineStorage, uint32_t capacity) : m_buffer(inlineStorage), m_capacity(capacity) {
        m_buffer[0] = '\0';
    }

private:
    char* m_buffer = nullptr;
    uint32_t m_length = 0;
    uint32_t m_capacity = 0;
    bool m_onHeap = false;
};

// A small string with room for N characters before it needs the heap.
template <uint32_t N>
class SmallString : public SmallStringBase {
public:
    SmallString() : SmallStringBase(m_inline, N + 1) {}
    explicit SmallString(std::string_view text) : SmallString() { append(text); }

private:
    char m_inline[N + 1];
};

// The output buffer through which {fmt} writes into a small string: the formatter fills a 256-character
// array, which is moved into the target whenever it is full and on flush() or destruction.
//     SmallString<64> name;
//     { SmallStringFormatBuffer out(name); fmt::format_to(fmt::appender(out), "{}#{}", kind, index); }
class SmallStringFormatBuffer final : public fmt::detail::buffer<char> {
public:
    static constexpr size_t kChunk = 256;

    explicit SmallStringFormatBuffer(SmallStringBase& target)
        : fmt::detail::buffer<char>(m_chunk, 0, kChunk), m_target(target) {}
    ~SmallStringFormatBuffer() { flush(); }

    void flush();

protected:
    void grow(size_t) override;

private:
    SmallStringBase& m_target;
    char m_chunk[kChunk];
};

// Formats into a small string (appending) through a SmallStringFormatBuffer.
template <typename... T>
void SmallStringFormatTo(SmallStringBase& target, fmt::format_string<T...> format, T&&... args) {
    SmallStringFormatBuffer out(target);
    fmt::vformat_to(fmt::appender(out), format, fmt::make_format_args(args...));
}
