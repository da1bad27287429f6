// ELF identity and ROM profiles: the CRC-32, rom0 names, the profile choice and its ambiguity.

#include "runtime/core/RomProfiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using testing::ElementsAre;
using testing::Pair;
using testing_support::TempDir;

std::vector<uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// Registered profiles are global to the process. Clearing before and after each test keeps one
// test's profiles from matching, or tying, in another.
struct RomProfileTest : testing::Test {
    void SetUp() override { clearRomProfiles(); }
    void TearDown() override { clearRomProfiles(); }
};

TEST(ElfCrc32, KnownValues) {
    const std::string abc = "abc";
    // 0 is the starting value for a new checksum.
    EXPECT_EQ(updateCrc32(0, reinterpret_cast<const uint8_t*>(abc.data()), abc.size()), 0x352441C2u);
    TempDir dir;
    // An empty file has the valid checksum 0, so callers must test the optional itself and not its
    // value to detect a file that cannot be read.
    EXPECT_EQ(computeElfCrc32(dir.write("empty", "").string()), 0u);
    EXPECT_EQ(computeElfCrc32(dir.write("abc", "abc").string()), 0x352441C2u);
    EXPECT_EQ(computeElfCrc32((dir / "missing").string()), std::nullopt);
    EXPECT_EQ(computeElfCrc32(dir.path().string()), std::nullopt);  // a folder cannot be read
}

// Against Python's zlib on the same files: the cross-built program and one spanning several
// 16 KiB chunks with a partial last one.
TEST(ElfCrc32, MatchesZlib) {
    TempDir dir;
    std::string big(3 * 16384 + 123, '\0');
    // The shifted term adds 128 to every byte from one 16 KiB chunk to the next, so processing a
    // neighbouring chunk twice or in the wrong order would change the result.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 7));
    for (const std::string& path : {std::string(LOADABLE_ELF), dir.write("big.bin", big).string()}) {
        SCOPED_TRACE(path);
        const auto r = testing_support::runProcess(
            {PYTHON3, "-c", "import sys, zlib; print(zlib.crc32(open(sys.argv[1], 'rb').read()))", path});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // stoul stops at the newline that print adds, so the output needs no trimming.
        EXPECT_EQ(computeElfCrc32(path), static_cast<uint32_t>(std::stoul(r.out)));
    }
}

TEST(ElfIdentity, FileNameIsTheLastComponent) {
    EXPECT_EQ(elfFileName("/games/zor7/SLUS_123.45"), "SLUS_123.45");
    EXPECT_EQ(elfFileName("C:\\games\\main.elf"), "main.elf");
    EXPECT_EQ(elfFileName("main.elf"), "main.elf");
    EXPECT_EQ(elfFileName("games/"), "games/");  // nothing after the separator: the whole text
}

TEST(Rom0Path, Normalisation) {
    // The prefix is matched in any letter case, backslashes become slashes, the leading separator
    // goes and the rest is lowered. Lookups in the files map rely on this one spelling.
    EXPECT_EQ(normalizeRom0Path("ROM0:\\Foo\\BAR.IRX"), "foo/bar.irx");
    EXPECT_EQ(normalizeRom0Path("rom0:"), "");
    EXPECT_EQ(normalizeRom0Path("//x"), "x");
    // Without the colon this is an ordinary name, not the device prefix.
    EXPECT_EQ(normalizeRom0Path("rom0"), "rom0");
    EXPECT_EQ(normalizeRom0Path("Rom0:/SIO2MAN"), "sio2man");
}

TEST_F(RomProfileTest, WithoutProfilesRom0HoldsOnlyRomver) {
    Rom0Files rom0;
    // Selecting must start from a fresh set, so a file left from an earlier choice has to
    // disappear.
    rom0.files["stale"] = {1};
    std::string text;
    EXPECT_TRUE(selectRomProfile(rom0, {"game.elf", 0x100000, 0x1234}, text));
    EXPECT_THAT(rom0.files, ElementsAre(Pair("romver", bytesOf("0200AC20040614"))));
    EXPECT_EQ(rom0.profileId, "");
}

TEST_F(RomProfileTest, TheMostSpecificMatchWinsAndAddsItsFiles) {
    registerRomProfile({"crc", "by CRC", "", 0, 0xABCD, {{"rom0:EXTRA", bytesOf("crc")}}});
    // Its file name differs from the game's in letter case and still matches. Two criteria fit,
    // name and CRC, so it beats the profile above that fits by CRC alone.
    registerRomProfile({"name-crc",
                        "by name and CRC",
                        "GAME.ELF",
                        0,
                        0xABCD,
                        {{"ROM0:\\Modules\\Board.irx", bytesOf("irx")}, {"ROMVER", bytesOf("0170")}}});
    registerRomProfile({"other", "another game", "other.elf", 0, 0, {}});
    // The program's entry is 0x100000, so this profile is ruled out rather than just ranked lower.
    registerRomProfile({"entry", "wrong entry", "", 0x200000, 0, {}});
    Rom0Files rom0;
    std::string text;
    ASSERT_TRUE(selectRomProfile(rom0, {"game.elf", 0x100000, 0xABCD}, text));
    EXPECT_EQ(rom0.profileId, "name-crc");
    EXPECT_EQ(text, "by name and CRC");
    EXPECT_EQ(rom0.files.at("modules/board.irx"), bytesOf("irx"));
    EXPECT_EQ(rom0.files.at("romver"), bytesOf("0170"));  // a profile file replaces the base one
    // The files of the matching but less specific profile are not merged in.
    EXPECT_EQ(rom0.files.count("extra"), 0u);
}

TEST_F(RomProfileTest, TwoEquallyGoodProfilesAreAmbiguous) {
    registerRomProfile({"a", "first", "", 0, 0xABCD, {}});
    registerRomProfile({"b", "second", "", 0, 0xABCD, {}});
    Rom0Files rom0;
    std::string text;
    EXPECT_FALSE(selectRomProfile(rom0, {"game.elf", 0x100000, 0xABCD}, text));
    // The message names each profile as its description and then its id, in the order they were
    // registered.
    EXPECT_EQ(text, "ambiguous ROM profiles 'first:a' and 'second:b'");
    // The first two still tie with each other, but a tie below the best match does no harm.
    registerRomProfile({"c", "name and CRC", "game.elf", 0, 0xABCD, {}});  // a better match settles it
    EXPECT_TRUE(selectRomProfile(rom0, {"game.elf", 0x100000, 0xABCD}, text));
    EXPECT_EQ(rom0.profileId, "c");
}

}  // namespace
