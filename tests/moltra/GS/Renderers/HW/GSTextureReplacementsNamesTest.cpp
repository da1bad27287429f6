// Texture names: their hash, the dump file names of the eight forms, the six forms file names are read in, and
// the index of the replacement folder.

#include <cstdio>

#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureReplacementsTestSupport.h"

namespace {

using namespace testing_support;
using namespace GSTextureReplacements;

// These values fill the low six bits of a name's format bits. With both size exponents 8, for 256
// x 256, kP8 gives 0x13 | 8 << 6 | 8 << 10 = 0x2213 and kC32 gives 0x2200, the numbers used
// throughout these tests.
constexpr uint32_t kP8 = 0x13, kC32 = 0x00, kC16 = 0x02;

// The values pass through C varargs without conversion to what the format asks, so callers write
// ULL for %llx. Text beyond 255 characters would be cut.
std::string Printf(const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

TEST(TextureNames, HashCombinesTheFourWordsOfTheName) {
    // The results are pinned as literals, so a change in the order or mixing of the fields shows
    // up here. The empty name does not hash to zero.
    EXPECT_EQ(HashOfTextureName({0xa1b2, 0xc3d4, 64, 32, 0xabcd, 0}), 0x4DF179E4BCB4E8B9u);
    EXPECT_EQ(HashOfTextureName({}), 0xF8F0C9E0DF52BE6Au);
}

using ReplacementNames = ReplacementTest;

TEST_F(ReplacementNames, NamesOfKeysKeepThePaletteHashOnlyForPaletteFormats) {
    // TA0 0x11, AEM, TA1 0x22 of a 16-bit format land in bits 15-22, 23 and 24-31.
    const uint64_t texa = 0x11 | 1u << 15 | uint64_t{0x22} << 32;
    const TextureName direct = TextureNameForKey(Key(0x1f, 0x99, kC16, 8, 7, 0, 0, texa), 3);
    // The palette hash 0x99 given in the key turns into 0, and the level goes into the last field.
    // The bits add up to 0x22889E02.
    EXPECT_EQ(direct, (TextureName{0x1f, 0, 0, 0, kC16 | 8 << 6 | 7 << 10 | 0x11 << 15 | 1 << 23 | 0x22u << 24, 3}));
    const TextureName paletted = TextureNameForKey(Key(0x1f, 0x99, kP8, 8, 8, 64, 32), 0);
    EXPECT_EQ(paletted, (TextureName{0x1f, 0x99, 64, 32, 0x2213, 0}));
}

TEST_F(ReplacementNames, DumpFileNamesTakeTheFormOfTheirRegionPaletteAndLevel) {
    // Sets the serial directly, without opening a game. A name needs it, as the next test shows by
    // expecting an empty string when there is none.
    GSTextureReplacements::detail::Names().currentSerial = GsHost::GetDiscSerial();
    struct Case {
        const char* why;
        GSTextureCache::HashCacheKey key;
        uint32_t level;
        std::string expected;
    };
    // Level 0 adds no suffix. A region with one side zero still counts as a region and is written
    // r64x0.
    const Case cases[] = {
        {"palette", Key(0x1f, 0x2e, kP8, 8, 8), 0, Printf("%llx-%llx-%08x.png", 0x1fULL, 0x2eULL, 0x2213u)},
        {"palette, mip", Key(0x1f, 0x2e, kP8, 8, 8), 2,
         Printf("%llx-%llx-%08x-mip%u.png", 0x1fULL, 0x2eULL, 0x2213u, 2u)},
        {"direct, the key's palette hash dropped", Key(0x1f, 0x2e, kC32, 8, 8), 0,
         Printf("%llx-%08x.png", 0x1fULL, 0x2200u)},
        {"direct, mip", Key(0x1f, 0, kC32, 8, 8), 1, Printf("%llx-%08x-mip%u.png", 0x1fULL, 0x2200u, 1u)},
        {"palette, region", Key(0x1f, 0x2e, kP8, 8, 8, 64, 32), 0,
         Printf("%llx-%llx-r%ux%u-%08x.png", 0x1fULL, 0x2eULL, 64u, 32u, 0x2213u)},
        {"palette, region, mip", Key(0x1f, 0x2e, kP8, 8, 8, 64, 32), 2,
         Printf("%llx-%llx-r%ux%u-%08x-mip%u.png", 0x1fULL, 0x2eULL, 64u, 32u, 0x2213u, 2u)},
        {"direct, region in x only", Key(0x1f, 0, kC32, 8, 8, 64, 0), 0,
         Printf("%llx-r%ux%u-%08x.png", 0x1fULL, 64u, 0u, 0x2200u)},
        {"direct, region, mip", Key(0x1f, 0, kC32, 8, 8, 64, 32), 3,
         Printf("%llx-r%ux%u-%08x-mip%u.png", 0x1fULL, 64u, 32u, 0x2200u, 3u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(BuildReplacementFileName(TextureNameForKey(c.key, c.level), c.level),
                  (DumpFolder() / c.expected).string());
    }
    // The expectations above come from formats written in this test; these literals check the
    // formats themselves, including the zero padding to eight digits.
    EXPECT_EQ(cases[4].expected, "1f-2e-r64x32-00002213.png");
    EXPECT_EQ(cases[5].expected, "1f-2e-r64x32-00002213-mip2.png");
    EXPECT_EQ(cases[2].expected, "1f-00002200.png");
    EXPECT_TRUE(fs::is_directory(ReplacementFolder()));
}

TEST_F(ReplacementNames, NoDumpFileNameWithoutASerialOrWhereAFolderCannotBeMade) {
    const TextureName name = TextureNameForKey(Key(0x1f, 0, kC32, 8, 8), 0);
    GSTextureReplacements::CloseAll();  // no game open
    EXPECT_EQ(BuildReplacementFileName(name, 0), "");

    GSTextureReplacements::detail::Names().currentSerial = GsHost::GetDiscSerial();
    std::ofstream(temp / "file").put('x');
    // The link can be made because nothing exists at that path yet, and so each further link below
    // is preceded by a remove. That takes away the link and leaves its target.
    fs::create_symlink(temp / "file", GameFolder());  // a link to a file, not a folder
    EXPECT_EQ(BuildReplacementFileName(name, 0), "");
    fs::remove(GameFolder());
    // A check that follows links finds nothing here, yet the name is taken and no folder can be
    // made under it, so the result must again be empty.
    fs::create_symlink(temp / "nowhere", GameFolder());  // a dangling link
    EXPECT_EQ(BuildReplacementFileName(name, 0), "");

    // A link to a folder is that folder.
    fs::remove(GameFolder());
    fs::create_directory(temp / "elsewhere");
    fs::create_symlink(temp / "elsewhere", GameFolder());
    EXPECT_EQ(BuildReplacementFileName(name, 0), (DumpFolder() / "1f-00002200.png").string());
    // The dump folder has to appear at the link's target, which shows that the link was followed
    // and not replaced.
    EXPECT_TRUE(fs::is_directory(temp / "elsewhere" / "dumps"));
}

TEST(TextureNames, FileNamesParseByTheFirstFormThatFitsUpToTheDot) {
    struct Case {
        const char* fileName;
        std::optional<TextureName> expected;
    };
    // The region is also read as one hexadecimal number: 0x20000000400000 is 64 << 16 | 32 << 48,
    // the same 64 by 32. The dot must follow the format bits directly, so a -mip1 suffix fits no
    // form. The value 0xabcd has bit 14 clear and comes through unchanged, while 0x4000 becomes 0.
    const Case cases[] = {
        {"a1b2-c3d4-r64x32-0000abcd.png", TextureName{0xa1b2, 0xc3d4, 64, 32, 0xabcd, 0}},
        {"a1b2-r64x32-0000abcd.png", TextureName{0xa1b2, 0, 64, 32, 0xabcd, 0}},
        {"a1b2-c3d4-r20000000400000-0000abcd.png", TextureName{0xa1b2, 0xc3d4, 64, 32, 0xabcd, 0}},
        {"a1b2-r20000000400000-0000abcd.dds", TextureName{0xa1b2, 0, 64, 32, 0xabcd, 0}},
        {"a1b2-c3d4-0000abcd.png", TextureName{0xa1b2, 0xc3d4, 0, 0, 0xabcd, 0}},
        {"a1b2-0000abcd.PNG", TextureName{0xa1b2, 0, 0, 0, 0xabcd, 0}},
        {"a1b2-00004000.png", TextureName{0xa1b2, 0, 0, 0, 0, 0}},  // bit 14 is dropped
        {"a1b2-0000abcd-mip1.png", std::nullopt},
        {"a1b2-0000abcd", std::nullopt},
        {"a1b2.png", std::nullopt},
        {"replacement.png", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(ParseReplacementFileName(c.fileName), c.expected);
    }
}

TEST_F(ReplacementNames, TheIndexTakesTheFirstFileOfEachNameThatHasALoader) {
    ActiveGSOptions.LoadTextureReplacements = 1;
    // P_8 256 x 256 (format bits 00002213) under two palettes, the first name twice.
    const fs::path first = AddReplacement("a/a1b2-c3d4-00002213.png");
    AddReplacement("b/a1b2-c3d4-00002213.png");
    AddReplacement("a1b2-c5d6-00002213.dds");
    AddReplacement("a1b2-00002200.p");
    AddReplacement("a1b2-00002200.tga");
    AddReplacement("a1b2-00002200-mip1.png");
    AddReplacement("notes.png");
    // A link loop: a subfolder that leads back to the folder.
    fs::create_directory_symlink(ReplacementFolder(), ReplacementFolder() / "a" / "loop");
    // Starts after the files are in place and before the folder is read; the test ends by
    // requiring that duplicates, unreadable names and the link loop were passed over without a
    // message.
    gs_test::LogCapture log;
    GSTextureReplacements::OpenForGame();

    const auto& names = GSTextureReplacements::detail::Names();
    // Two names remain of seven files: one is a duplicate, two have no loader, and two do not
    // parse.
    ASSERT_EQ(names.replacementIndex.size(), 2u);
    EXPECT_EQ(names.replacementIndex.at({0xa1b2, 0xc3d4, 0, 0, 0x2213, 0}), first.string());
    EXPECT_TRUE(names.replacementIndex.contains({0xa1b2, 0xc5d6, 0, 0, 0x2213, 0}));
    // The two names differ in their palette hash alone, so without it they fall together into one
    // entry.
    EXPECT_EQ(names.replacementsWithoutClut.size(), 1u);
    EXPECT_TRUE(HasAnyReplacements());
    // The palette hash 0x1234 belongs to no file, so the match rests on the texture hash and the
    // format bits. The next line changes the texture hash and must find nothing.
    EXPECT_TRUE(HasReplacementForAnyPalette(Key(0xa1b2, 0x1234, kP8, 8, 8)));
    EXPECT_FALSE(HasReplacementForAnyPalette(Key(0xa1b3, 0x1234, kP8, 8, 8)));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ReplacementNames, FoldersNamedInOtherCaseAreReportedOnScreen) {
    ActiveGSOptions.LoadTextureReplacements = 1;
    struct Case {
        const char* why;
        fs::path folder;
        fs::path expected;
    };
    const Case cases[] = {
        {"game folder", temp / "zor7", GameFolder()},
        {"replacements", GameFolder() / "Replacements", ReplacementFolder()},
    };
    // Each row opens the game anew with its own capture, so a warning from the first row cannot
    // satisfy the second.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::create_directories(c.folder);
        gs_test::LogCapture log;
        GSTextureReplacements::OpenForGame();
        EXPECT_TRUE(log.has("OSD [TextureReplacementDirCaseMismatch]: Texture replacement directory " +
                            c.folder.string() + " will not work on case sensitive filesystems."));
        EXPECT_TRUE(log.has("Rename it to " + c.expected.string() + " to remove this warning."));
        // Leaves the next row with its own misnamed folder alone. This removes an empty folder and
        // throws on one with contents, so opening the game must not have put anything in it.
        fs::remove(c.folder);
    }
}

}  // namespace
