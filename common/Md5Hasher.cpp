/*
 * Computes a digest over data that may arrive in pieces of any length. Update counts the bits,
 * runs Transform on every full 64-byte block and keeps the remainder in m_block; Finish pads that
 * remainder, appends the bit count and writes out the state. Each Transform depends on the state
 * left by the one before, so pieces must come in message order, with Reset before a new message.
 */
#include "common/Md5Hasher.h"

#include <bit>
#include <cstring>
#include <utility>

namespace {

// Per step: the sine-derived constant and the rotation amount, in the order of RFC 1321.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kRotation[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t loadLe32(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
}

inline void storeLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void Md5Hasher::Reset() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xEFCDAB89;
    m_state[2] = 0x98BADCFE;
    m_state[3] = 0x10325476;
    m_bitCount[0] = m_bitCount[1] = 0;
    std::memset(m_block, 0, sizeof(m_block));
}

void Md5Hasher::Update(const void* data, uint32_t length) {
    if (length == 0) return;  // data may then be null, which memcpy must not see
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The fill level of m_block is not stored but derived from the bit count, so it must be read
    // before the count is advanced below.
    const uint32_t used = (m_bitCount[0] >> 3) & 63;

    // The shift loses the top three bits of length, which are added to the high word as length >>
    // 29. A sum smaller than its addend means the low word wrapped and carries one. A length of
    // 0x20000000 gives lowBits 0 and adds 1 to the high word.
    const uint32_t lowBits = length << 3;
    m_bitCount[0] += lowBits;
    if (m_bitCount[0] < lowBits) ++m_bitCount[1];
    m_bitCount[1] += length >> 29;

    uint32_t offset = 0;
    if (used != 0) {
        const uint32_t room = 64 - used;
        if (length < room) {
            std::memcpy(m_block + used, bytes, length);
            return;
        }
        std::memcpy(m_block + used, bytes, room);
        Transform(m_block);
        offset = room;
    }
    // Full blocks are hashed straight from the caller's memory, without a copy through m_block.
    for (; length - offset >= 64; offset += 64) Transform(bytes + offset);
    // The tail of 0 to 63 bytes must start at m_block[0], where the next Update or Finish
    // continues it.
    std::memcpy(m_block, bytes + offset, length - offset);
}

void Md5Hasher::Finish(uint8_t digest[16]) {
    uint8_t lengthBytes[8];
    storeLe32(lengthBytes, m_bitCount[0]);
    storeLe32(lengthBytes + 4, m_bitCount[1]);

    uint32_t used = (m_bitCount[0] >> 3) & 63;
    m_block[used++] = 0x80;
    // The length needs the last 8 bytes of a block. With 55 bytes buffered, the 0x80 marker brings
    // used to 56 and one block is enough; with 56 it becomes 57, so this block is zero-filled and
    // hashed and the length goes into another.
    if (used > 56) {
        std::memset(m_block + used, 0, 64 - used);
        Transform(m_block);
        used = 0;
    }
    std::memset(m_block + used, 0, 56 - used);
    std::memcpy(m_block + 56, lengthBytes, 8);
    Transform(m_block);

    for (int i = 0; i < 4; ++i) storeLe32(digest + 4 * i, m_state[i]);
}

namespace {

// The round function and message word of a step (RFC 1321, 3.4).
template <size_t Step>
inline uint32_t roundFunction(uint32_t b, uint32_t c, uint32_t d) {
    if constexpr (Step < 16) return (b & c) | (~b & d);
    if constexpr (Step >= 16 && Step < 32) return (d & b) | (~d & c);
    if constexpr (Step >= 32 && Step < 48) return b ^ c ^ d;
    if constexpr (Step >= 48) return c ^ (b | ~d);
}

template <size_t Step>
constexpr size_t messageWord() {
    constexpr size_t kMultiplier[4] = {1, 5, 3, 7}, kOffset[4] = {0, 1, 5, 0};
    // Step 17 is in the second round and reads word (5 * 17 + 1) & 15 = 6.
    return (kMultiplier[Step / 16] * Step + kOffset[Step / 16]) & 15;
}

// One step, with the four state words in place: step n writes the word the loop form would call a, which
// moves one place back at each step.
template <size_t Step>
inline void step(uint32_t (&v)[4], const uint32_t (&x)[16]) {
    constexpr size_t r = Step % 4;
    // The roles rotate instead of the values: step 0 writes v[0], step 1 writes v[3] with v[0] as
    // b, step 2 writes v[2].
    uint32_t& a = v[(4 - r) % 4];
    const uint32_t b = v[(5 - r) % 4], c = v[(6 - r) % 4], d = v[(7 - r) % 4];
    a = b + std::rotl(a + roundFunction<Step>(b, c, d) + kSine[Step] + x[messageWord<Step>()], kRotation[Step / 16][r]);
}

template <size_t... Steps>
inline void allSteps(uint32_t (&v)[4], const uint32_t (&x)[16], std::index_sequence<Steps...>) {
    (step<Steps>(v, x), ...);
}

}  // namespace

void Md5Hasher::Transform(const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = loadLe32(block + 4 * i);
    uint32_t v[4] = {m_state[0], m_state[1], m_state[2], m_state[3]};
    allSteps(v, x, std::make_index_sequence<64>());
    // Adding the old state to the result chains this block to all earlier ones.
    for (int i = 0; i < 4; ++i) m_state[i] += v[i];
}
