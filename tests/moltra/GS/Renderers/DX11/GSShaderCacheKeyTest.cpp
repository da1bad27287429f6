/*
 * Checks how a shader cache key is made from the shader kind, source, defines and entry point, and
 * how the cache's base file name follows the shader model and debug flag. Expected digests are
 * computed here with the same MD5 hasher, so the tests fix which bytes are hashed and in what
 * order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/Md5Hasher.h"
#include "moltra/GS/Renderers/DX11/GSShaderCacheKey.h"

namespace {

// Copies the 16 digest bytes into two 64-bit words in memory order, so out needs room for both.
void md5(const std::string& text, uint64_t out[2]) {
    Md5Hasher hasher;
    hasher.Update(text.data(), static_cast<uint32_t>(text.size()));
    uint8_t digest[16];
    hasher.Finish(digest);
    std::memcpy(out, digest, sizeof digest);
}

}  // namespace

TEST(ShaderCacheKey, DigestsSourceDefinesInOrderAndEntryPoint) {
    const ShaderMacroEntry defines[] = {{"AB", "1"}, {"C", "23"}, {nullptr, nullptr}};
    const ShaderCacheKey key = MakeShaderCacheKey(gs_shader_kind::kPixel, "float4 main()", defines, "main");
    uint64_t expected[2];
    md5("float4 main()", expected);
    EXPECT_EQ(key.sourceDigest[0], expected[0]);
    EXPECT_EQ(key.sourceDigest[1], expected[1]);
    md5("AB1C23", expected);  // names and values back to back
    EXPECT_EQ(key.defineDigest[0], expected[0]);
    EXPECT_EQ(key.defineDigest[1], expected[1]);
    md5("main", expected);
    EXPECT_EQ(key.entryDigest[0], expected[0]);
    // The length is that of the text alone, without a terminating null.
    EXPECT_EQ(key.sourceLength, 13u);
    EXPECT_EQ(key.kind, gs_shader_kind::kPixel);
}

TEST(ShaderCacheKey, AnEmptyDefineListIsNotTheSameAsNone) {
    const ShaderMacroEntry empty[] = {{nullptr, nullptr}};
    // A null define pointer leaves the digest at zero, whereas a list holding only the end entry
    // must give a different key and hash.
    const ShaderCacheKey none = MakeShaderCacheKey(gs_shader_kind::kPixel, "s", nullptr, "main");
    const ShaderCacheKey withEmpty = MakeShaderCacheKey(gs_shader_kind::kPixel, "s", empty, "main");
    EXPECT_EQ(none.defineDigest[0], 0u);
    EXPECT_EQ(none.defineDigest[1], 0u);
    EXPECT_NE(none, withEmpty);
    EXPECT_NE(ShaderCacheKeyHash(none), ShaderCacheKeyHash(withEmpty));
}

TEST(ShaderCacheKey, FileBaseNames) {
    EXPECT_EQ(ShaderCacheBaseName(0x50, false), "d3d_shaders_sm50");
    EXPECT_EQ(ShaderCacheBaseName(0x50, true), "d3d_shaders_sm50_debug");
    EXPECT_EQ(ShaderCacheBaseName(0x40, false), "d3d_shaders_sm40");
}
