/*
 * Computes a SHA-1 digest in one call, with no state kept between calls. Sha1 runs compress over
 * the whole 64-byte blocks directly in the input, then over one or two padded blocks built on the
 * stack, and writes out the five state words. Block order matters, since each compress call
 * continues from the state the previous one left.
 */
#include "tools/rekastscan/Sha1.h"

#include <bit>
#include <cstring>

namespace rekast {

namespace {

constexpr size_t kBlockBytes = 64;

uint32_t loadBigEndian(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void compress(std::array<uint32_t, 5>& h, const uint8_t* block) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = loadBigEndian(block + 4 * t);
    for (int t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t temp = std::rotl(a, 5) + f + e + k + w[t];
        // Each variable takes its neighbour's old value, so the shift must run from e down to a.
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

Sha1Digest Sha1(std::span<const uint8_t> bytes) {
    std::array<uint32_t, 5> h{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

    size_t whole = bytes.size() - bytes.size() % kBlockBytes;
    for (size_t i = 0; i < whole; i += kBlockBytes) compress(h, bytes.data() + i);

    // Padding: a 1 bit, zeros, then the message length in bits as a 64-bit big-endian number.
    uint8_t tail[2 * kBlockBytes] = {};
    const size_t rest = bytes.size() - whole;
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (rest != 0) std::memcpy(tail, bytes.data() + whole, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8 length bytes must fit after the rest: 55 bytes fill one block
    // exactly, 56 need a second.
    const size_t tailBytes = rest + 1 + 8 <= kBlockBytes ? kBlockBytes : 2 * kBlockBytes;
    const uint64_t bitLength = uint64_t{bytes.size()} * 8;
    for (int i = 0; i < 8; ++i) tail[tailBytes - 1 - i] = static_cast<uint8_t>(bitLength >> (8 * i));
    for (size_t i = 0; i < tailBytes; i += kBlockBytes) compress(h, tail + i);

    Sha1Digest digest{};
    // State words go out highest byte first, independent of the host's byte order.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
    return digest;
}

}  // namespace rekast
