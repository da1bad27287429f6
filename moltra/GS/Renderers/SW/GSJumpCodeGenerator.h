#pragma once

// The smallest code generator: a function that is only a jump to a routine of the program,
// mov rax, imm64 followed by jmp rax, so the routine runs with the caller's arguments untouched.

#include <cstddef>
#include <cstdint>
#include <cstring>

class GSJumpCodeGenerator {
public:
    static constexpr size_t kJumpBytes = 12;

    GSJumpCodeGenerator(uint8_t* code, size_t maxSize) : m_code(code), m_maxSize(maxSize) {}

    const uint8_t* GetCode() const { return m_code; }
    size_t GetSize() const { return m_size; }

protected:
    // Writes nothing when the buffer cannot hold the jump.
    void EmitJumpTo(const void* target) {
        if (m_maxSize - m_size < kJumpBytes) return;
        const uint64_t address = reinterpret_cast<uintptr_t>(target);
        uint8_t* p = m_code + m_size;
        p[0] = 0x48;  // REX.W
        p[1] = 0xB8;  // mov rax, imm64
        std::memcpy(p + 2, &address, sizeof(address));
        p[10] = 0xFF;  // jmp rax
        p[11] = 0xE0;
        m_size += kJumpBytes;
    }

private:
    uint8_t* m_code;
    size_t m_maxSize;
    size_t m_size = 0;
};
