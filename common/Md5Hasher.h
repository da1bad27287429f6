#pragma once

#include <cstdint>

// MD5 digest (RFC 1321).
class Md5Hasher {
public:
    Md5Hasher() { Reset(); }

    void Reset();
    void Update(const void* data, uint32_t length);
    // Writes the 16-byte digest. The state is not reset: call Reset() before hashing again.
    void Finish(uint8_t digest[16]);

private:
    void Transform(const uint8_t block[64]);

    uint32_t m_state[4];
    uint32_t m_bitCount[2];  // low, high
    uint8_t m_block[64];
};
