/*
 * Holds the SHA-1 routine to known digests, compared as lowercase hex so that a mismatch is
 * readable. Text inputs go through a helper that views their characters as bytes before hashing.
 * The block-edge cases hash generated bytes directly and share only the formatting.
 */
#include "tools/rekastscan/Sha1.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string hexOf(const rekast::Sha1Digest& digest) {
    std::string text;
    for (uint8_t b : digest) text += fmt::format("{:02x}", b);
    return text;
}

std::string sha1Hex(std::string_view text) {
    return hexOf(rekast::Sha1({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
}

TEST(Sha1, MatchesTheStandardsExamples) {
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1Hex(std::string(1'000'000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, PadsEveryLengthAroundABlockEdge) {
    // Lengths where the length field just fits, just misses, or fills whole blocks.
    struct Case {
        size_t length;
        const char* digest;
    };
    // Padding adds one 0x80 byte and an 8-byte length: 55 + 9 = 64 fills one block exactly, 56
    // spills into a second, and 119 and 120 do the same one block later.
    constexpr Case kCases[] = {
        {55, "aecd1643c9903b9bae8cb94f53c50f8a4e18605b"}, {56, "f5d65c621c02cc8e785159feff8088e3072da1bc"},
        {63, "4952f0fe097e4d6410ae9eab4855aa836caf3bff"}, {64, "1e17ae1fc093e5daca033553c97a5192ca164486"},
        {65, "ac44f5dbe3e9b5d2733fc9537fcad715c3c20bc3"}, {119, "b4a4e69060d0b1e7e8ebbf7041a4211c63438b57"},
        {120, "b651390c2996406336a3f6647e4b590c18cdd6f8"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> bytes(c.length);
        // The factor 7 is odd, so values repeat only after 256 bytes and every byte of a case is
        // distinct.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
        EXPECT_EQ(hexOf(rekast::Sha1(bytes)), c.digest);
    }
}

}  // namespace
