#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/emitter/Emitter.h"

namespace emitter_test {

// Sets the emitter's AVX switch for one scope.
class ScopedAvx {
public:
    explicit ScopedAvx(bool enabled) : m_previous(emitterAvxEnabled()) { setEmitterAvxEnabled(enabled); }
    ~ScopedAvx() { setEmitterAvxEnabled(m_previous); }
    ScopedAvx(const ScopedAvx&) = delete;
    ScopedAvx& operator=(const ScopedAvx&) = delete;

private:
    bool m_previous;
};

// Sets the thread's base address (and restores the old one) for one scope.
class ScopedBaseAddress {
public:
    explicit ScopedBaseAddress(uint64_t address) : m_previous(emitBaseAddress()) { emitSetBaseAddress(address); }
    ~ScopedBaseAddress() { emitSetBaseAddress(m_previous); }
    ScopedBaseAddress(const ScopedBaseAddress&) = delete;
    ScopedBaseAddress& operator=(const ScopedBaseAddress&) = delete;

private:
    uint64_t m_previous;
};

// A scratch buffer on the heap: far from the low 4 GiB, so absolute low addresses are out of RIP reach.
inline std::vector<uint8_t>& scratch() {
    static std::vector<uint8_t> buffer(1 << 16);
    return buffer;
}

// Runs `emit` with the write pointer at `at` (default: the scratch buffer) and returns the bytes written.
inline std::vector<uint8_t> emitted(const std::function<void()>& emit, uint8_t* at = nullptr) {
    uint8_t* const start = at ? at : scratch().data();
    uint8_t* const previous = emitWritePtr();
    emitSetWritePtr(start);
    emit();
    std::vector<uint8_t> bytes(start, emitWritePtr());
    emitSetWritePtr(previous);
    return bytes;
}

// "66 0F EF CA"
inline std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        char part[4];
        std::snprintf(part, sizeof part, text.empty() ? "%02X" : " %02X", b);
        text += part;
    }
    return text;
}

inline std::string hexOf(uint64_t value, int bytes) {
    std::vector<uint8_t> out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return hex(out);
}

// An instruction text as objdump prints it, each run of spaces and tabs made one space, none before or after.
inline std::string collapsedSpaces(std::string_view text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// One table row: what is emitted and the bytes it must give.
struct EncodingCase {
    const char* what;
    std::function<void()> emit;
    std::string expected;
};

}  // namespace emitter_test
