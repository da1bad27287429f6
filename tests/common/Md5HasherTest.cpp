/*
 * Checks an MD5 hasher against known digests, and checks that the result depends on the bytes
 * alone and not on how they are divided among Update calls. md5() sends a whole input through a
 * fresh hasher, and hex() turns the 16 digest bytes into the lowercase text used for the expected
 * values. The other tests drive the hasher directly, because there the sequence of Update, Finish
 * and Reset is what is being tested.
 */
#include "common/Md5Hasher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::string hex(const uint8_t digest[16]) {
    std::string text;
    // Two digits and the terminating null that snprintf adds.
    char byte[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
        text += byte;
    }
    return text;
}

std::string md5(std::string_view data) {
    Md5Hasher hasher;
    hasher.Update(data.data(), static_cast<uint32_t>(data.size()));
    uint8_t digest[16];
    hasher.Finish(digest);
    return hex(digest);
}

struct KnownDigest {
    std::string input;
    const char* digest;
};

}  // namespace

TEST(Md5Hasher, MatchesPublishedDigests) {
    // The padding is at least one byte plus an 8-byte length: 55 + 1 + 8 = 64 just fills a block,
    // while 56 spills into a second one.
    const KnownDigest cases[] = {
        // The test suite of RFC 1321.
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Lengths around the padding boundary: the length field fits the last block or needs one more.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(md5(c.input), c.digest);
    }
}

TEST(Md5Hasher, SplitInputGivesTheSameDigestAtEveryBoundary) {
    // 200 bytes are three 64-byte blocks and 8 bytes more, so the splits fall inside blocks as
    // well as exactly on their edges.
    std::string data(200, '\0');
    // Since 7 is odd, no value repeats within 200 bytes, so no two positions hold the same byte.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    const std::string whole = md5(data);
    EXPECT_EQ(whole, "4c79b81ac94bad7a875519ce6b964c66");

    // Both ends are included: at 0 and at 200 one of the two updates is empty.
    for (size_t split = 0; split <= data.size(); ++split) {
        SCOPED_TRACE(split);
        Md5Hasher hasher;
        hasher.Update(data.data(), static_cast<uint32_t>(split));
        hasher.Update(data.data() + split, static_cast<uint32_t>(data.size() - split));
        uint8_t digest[16];
        hasher.Finish(digest);
        EXPECT_EQ(hex(digest), whole);
    }

    Md5Hasher bytewise;
    for (char c : data) bytewise.Update(&c, 1);
    uint8_t digest[16];
    bytewise.Finish(digest);
    EXPECT_EQ(hex(digest), whole);
}

TEST(Md5Hasher, EmptyUpdatesChangeNothing) {
    // An empty buffer may come as a null pointer (the data() of an empty vector).
    Md5Hasher hasher;
    hasher.Update(nullptr, 0);
    hasher.Update("a", 1);
    hasher.Update(nullptr, 0);
    uint8_t digest[16];
    hasher.Finish(digest);
    EXPECT_EQ(hex(digest), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(Md5Hasher, ResetStartsAFreshDigest) {
    Md5Hasher hasher;
    hasher.Update("something else", 14);
    uint8_t digest[16];
    hasher.Finish(digest);
    // Reset comes after a finished digest, so neither the first input nor its length may carry
    // over into the second.
    hasher.Reset();
    hasher.Update("abc", 3);
    hasher.Finish(digest);
    EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}
