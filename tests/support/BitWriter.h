#pragma once

// A bit-stream writer, most significant bit first: values of n bits, codes written as strings of 0 and 1 (other
// characters ignored), whole bytes after padding to a byte boundary, and the result padded to whole quadwords.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace testing_support {

class BitWriter {
public:
    BitWriter& bits(uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) bit((value >> i) & 1);
        return *this;
    }
    BitWriter& code(std::string_view text) {
        for (char c : text)
            if (c == '0' || c == '1') bit(c == '1');
        return *this;
    }
    BitWriter& repeat(std::string_view text, unsigned times) {
        for (unsigned i = 0; i < times; ++i) code(text);
        return *this;
    }
    BitWriter& alignToByte() {
        while (m_bits % 8 != 0) bit(false);
        return *this;
    }
    BitWriter& byte(uint8_t value) { return alignToByte().bits(value, 8); }
    size_t bitCount() const { return m_bits; }
    // The bytes written, zero-padded to whole quadwords (at least `minimum` bytes).
    std::vector<uint8_t> quadwords(size_t minimum = 16) const {
        std::vector<uint8_t> out = m_bytes;
        size_t size = std::max(minimum, out.size());
        size = (size + 15) / 16 * 16;
        out.resize(size, 0);
        return out;
    }

private:
    void bit(bool one) {
        if (m_bits % 8 == 0) m_bytes.push_back(0);
        if (one) m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_bits % 8));
        ++m_bits;
    }
    std::vector<uint8_t> m_bytes;
    size_t m_bits = 0;
};

}  // namespace testing_support
