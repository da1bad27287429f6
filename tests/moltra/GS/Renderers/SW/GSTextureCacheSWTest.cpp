#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "moltra/GS/GSFormats.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/Renderers/SW/GSTextureCacheSW.h"

namespace {

// TEX0: TBP0 [13:0], TBW [19:14], PSM [25:20], TW [29:26], TH [33:30], TCC 34, CBP [50:37].
constexpr uint64_t tex0(uint32_t tbp, uint32_t psm, uint32_t tw, uint32_t th, uint32_t tcc = 0, uint32_t cbp = 0) {
    return uint64_t{tbp} | uint64_t{1} << 14 | uint64_t{psm} << 20 | uint64_t{tw} << 26 | uint64_t{th} << 30 |
           uint64_t{tcc} << 34 | uint64_t{cbp} << 37;
}

class TextureCache : public ::testing::Test {
protected:
    GSLocalMemory memory;
    GSTextureCacheSW cache{memory};
};

TEST_F(TextureCache, LookupsMatchByTheTextureFields) {
    struct Case {
        const char* why;
        uint64_t a, texaA, b, texaB;
        uint32_t twB;
        bool same;
    };
    const Case cases[] = {
        {"different palette fields", tex0(64, psm::C_32, 5, 5, 0, 10), 0, tex0(64, psm::C_32, 5, 5, 0, 20), 0, 0, true},
        {"16-bit with TCC and another TEXA", tex0(64, psm::C_16, 5, 5, 1), 1, tex0(64, psm::C_16, 5, 5, 1), 2, 0,
         false},
        {"16-bit without TCC", tex0(64, psm::C_16, 5, 5, 0), 1, tex0(64, psm::C_16, 5, 5, 0), 2, 0, true},
        {"a mip-level lookup of another row length", tex0(64, psm::C_32, 5, 5), 0, tex0(64, psm::C_32, 5, 5), 0, 5,
         false},
        {"a mip-level lookup of the same row length", tex0(64, psm::C_32, 5, 5), 0, tex0(64, psm::C_32, 5, 5), 0, 6,
         true},
    };
    for (const Case& c : cases) {
        cache.RemoveAll();
        GSTextureCacheSW::Texture* a = cache.Lookup(c.a, c.texaA, 0);
        GSTextureCacheSW::Texture* b = cache.Lookup(c.b, c.texaB, c.twB);
        EXPECT_EQ(a == b, c.same) << c.why;
    }
}

TEST_F(TextureCache, ARecordDiesAtTheEleventhVSyncWithoutAHit) {
    cache.Lookup(tex0(64, psm::C_32, 3, 3), 0, 0);
    for (int i = 0; i < 10; ++i) cache.IncAge();
    EXPECT_EQ(cache.Size(), 1u);
    cache.IncAge();
    EXPECT_EQ(cache.Size(), 0u);

    // A hit starts the count again.
    cache.Lookup(tex0(64, psm::C_32, 3, 3), 0, 0);
    for (int i = 0; i < 10; ++i) cache.IncAge();
    cache.Lookup(tex0(64, psm::C_32, 3, 3), 0, 0);
    cache.IncAge();
    EXPECT_EQ(cache.Size(), 1u);
}

TEST_F(TextureCache, RefreshReadsUntilAWriteOfASharedFormatInvalidates) {
    GSTextureCacheSW::Texture* t = cache.Lookup(tex0(64, psm::P_8, 4, 4), 0, 0);
    GSPixelFormatTable[psm::P_8].writePixel(memory, 3, 2, 0x5A, 64, 1);
    ASSERT_TRUE(t->Refresh({0, 0, 16, 16}));
    EXPECT_TRUE(t->complete);
    EXPECT_EQ(t->pixels[(2u << t->tw) + 3], 0x5A);

    // Later refreshes return at once: the copy keeps its texel while memory changes unseen.
    GSPixelFormatTable[psm::P_8].writePixel(memory, 3, 2, 0x11, 64, 1);
    ASSERT_TRUE(t->Refresh({0, 0, 16, 16}));
    EXPECT_EQ(t->pixels[(2u << t->tw) + 3], 0x5A);

    // A 32-bit write into its pages shares bits with the 8-bit indices.
    const GSBufferLayout c32 = GSMakeBufferLayout(64, 1, psm::C_32);
    cache.InvalidatePages(GSPageWalker::ForRect(c32, {0, 0, 16, 16}), psm::C_32);
    EXPECT_FALSE(t->complete);
    ASSERT_TRUE(t->Refresh({0, 0, 16, 16}));
    EXPECT_EQ(t->pixels[(2u << t->tw) + 3], 0x11);
}

TEST_F(TextureCache, WriteOfAFormatSharingNoBitsLeavesTheRecordValid) {
    // An 8-bit texture in the top byte of 32-bit words, and a 24-bit write into the same pages.
    GSTextureCacheSW::Texture* t = cache.Lookup(tex0(64, psm::P_8H, 4, 4), 0, 0);
    ASSERT_TRUE(t->Refresh({0, 0, 16, 16}));
    const GSBufferLayout c24 = GSMakeBufferLayout(64, 1, psm::C_24);
    cache.InvalidatePages(GSPageWalker::ForRect(c24, {0, 0, 16, 16}), psm::C_24);
    EXPECT_TRUE(t->complete);
}

}  // namespace

namespace {

TEST_F(TextureCache, ARepeatingRecordLosesOnlyTheTilesOfTheWrittenPage) {
    // 128 texels wide in a 64-pixel buffer: validity is kept per texture block.
    GSTextureCacheSW::Texture* t = cache.Lookup(tex0(64, psm::C_32, 7, 5), 0, 0);
    ASSERT_TRUE(t->repeating);
    ASSERT_TRUE(t->Refresh({0, 0, 128, 32}));
    const GSBufferLayout c32 = GSMakeBufferLayout(64, 1, psm::C_32);
    cache.InvalidatePages(GSPageWalker::ForRect(c32, {0, 0, 64, 32}), psm::C_32);
    EXPECT_FALSE(t->complete);
    EXPECT_EQ(t->valid[0] & 0xFF, 0u) << "block columns 0-7 lie in the written page";
    EXPECT_EQ(t->valid[0] & 0xFF00, 0xFF00u) << "block columns 8-15 lie in the next page";
}

}  // namespace

namespace {

// Rows twice the texture's width, whose column after the texture repeats column 0: after a refresh, and
// after a write to column 0 and the refresh that follows it. A 1024-texel texture keeps rows of its width.
TEST_F(TextureCache, TheColumnAfterTheTextureRepeatsColumnZero) {
    struct Case {
        uint32_t psm, tw, th;
        uint32_t rowLog2;  // expected row length
    };
    const Case cases[] = {{psm::C_32, 5, 4, 6}, {psm::P_8, 6, 5, 7}, {psm::C_32, 1, 1, 3}, {psm::C_32, 10, 3, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "psm " << c.psm << ", 2^" << c.tw << " x 2^" << c.th);
        cache.RemoveAll();
        const int32_t w = 1 << c.tw, h = 1 << c.th;
        const GSPixelFormatInfo& f = GSPixelFormatTable[c.psm];
        const uint32_t bytes = f.paletteSize != 0 ? 1 : 4;
        const uint32_t tbw = std::max(1, w / 64);
        const auto texelAt = [](int32_t x, int32_t y, uint32_t salt) { return (x * 37u + y * 11u + salt) & 0xFF; };
        const auto write = [&](int32_t x, int32_t y, uint32_t v) {
            f.writePixel(memory, x, y, bytes == 1 ? v : v * 0x01010101u, 64, tbw);
        };
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) write(x, y, texelAt(x, y, 1));
        uint64_t t0 = tex0(64, c.psm, c.tw, c.th);
        t0 = (t0 & ~(uint64_t{0x3F} << 14)) | uint64_t{tbw} << 14;
        GSTextureCacheSW::Texture* t = cache.Lookup(t0, 0, 0);
        ASSERT_EQ(t->tw, c.rowLog2);
        const auto texel = [&](int32_t x, int32_t y) {
            uint32_t v = 0;
            std::memcpy(&v, t->pixels + ((static_cast<size_t>(y) << t->tw) + x) * bytes, bytes);
            return v;
        };
        const bool guarded = w < (1 << t->tw);
        const auto expectGuard = [&](uint32_t salt) {
            for (int32_t y = 0; y < h; ++y) {
                ASSERT_EQ(texel(0, y) & 0xFF, texelAt(0, y, salt)) << "row " << y;
                if (guarded) {
                    ASSERT_EQ(texel(w, y), texel(0, y)) << "row " << y;
                }
                ASSERT_EQ(texel(w - 1, y) & 0xFF, texelAt(w - 1, y, 1)) << "row " << y;
            }
        };
        ASSERT_TRUE(t->Refresh({0, 0, w, h}));
        expectGuard(1);

        // Column 0 is written anew: the page loses its validity, and the next refresh renews both columns.
        for (int32_t y = 0; y < h; ++y) write(0, y, texelAt(0, y, 2));
        const GSBufferLayout layout = GSMakeBufferLayout(64, tbw, c.psm);
        cache.InvalidatePages(GSPageWalker::ForRect(layout, {0, 0, 1, h}), c.psm);
        ASSERT_TRUE(t->Refresh({0, 0, w, h}));
        expectGuard(2);
    }
}

}  // namespace
