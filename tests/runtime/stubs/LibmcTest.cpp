/*
 * Checks the card's path rules and pattern matching as plain functions, then the folder, format,
 * listing and rename services through guest memory. Paths go in as guest strings, while results
 * come back as a return value, words at an output address or 64-byte table entries. The tests
 * compare these with the host folders mc0 and mc1, which hold the contents of the two ports.
 * Current folder, formatted state and last command persist between calls, so many tables of cases
 * depend on their order.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/LogHistory.h"
#include "runtime/iop/HostPaths.h"
#include "runtime/stubs/MemoryCardState.h"
#include "tests/runtime/stubs/LibmcTestSupport.h"
#include "tests/support/RunProcess.h"

namespace fs = std::filesystem;
using namespace ps2_stubs;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::ProcessResult;
using testing_support::runProcess;

namespace {

TEST(MemoryCardFolders, PortOneUsesASiblingOfTheBase) {
    struct Case {
        const char* base;
        int32_t port;
        const char* folder;
    };
    // A last part of mc0 in either case becomes mc1, a trailing slash puts mc1 inside the folder,
    // and another name gets "_slot1" added. Dots are resolved first, so /games/a/../mc0 gives
    // /games/mc1. Ports 0 and -3 keep the base.
    const Case cases[] = {
        {"/games/saves", 1, "/games/saves_slot1"}, {"/games/MC0", 1, "/games/mc1"},
        {"/games/x/", 1, "/games/x/mc1"},          {"/games/saves", 0, "/games/saves"},
        {"/games/a/../mc0", 1, "/games/mc1"},      {"/games/mc0", -3, "/games/mc0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(cardFolderForBase(c.base, c.port), fs::path(c.folder));
    }
}

TEST(MemoryCardPaths, ResolveFromTheCurrentFolder) {
    // A leading slash starts from the root and other paths from /A. The mc0: or mc1: prefix is
    // dropped without making the path absolute, so "mc1:X" is /A/X but "MC0:/Y" is /Y. Backslashes
    // separate too, and going up stops at the root.
    const std::pair<const char*, const char*> cases[] = {
        {"B/../C", "/A/C"}, {"/X", "/X"}, {"mc1:X", "/A/X"},     {"MC0:/Y", "/Y"},
        {"..\\..", "/"},    {"", "/A"},   {"./B//C/", "/A/B/C"},
    };
    for (const auto& [guest, card] : cases) {
        SCOPED_TRACE(guest);
        EXPECT_EQ(resolveCardPathFrom("/A", guest), card);
    }
}

TEST(MemoryCardPatterns, MatchWildcardsCaseSensitively) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // The whole name has to match, so "A*B" refuses "AxxBx", and dots get no special treatment.
    // For "*a*b" on "xaxxb" the first star takes "x" and the second "xx". In "a**" both stars
    // match nothing.
    const Case cases[] = {
        {"*", "", true},
        {"*", "..", true},
        {"?", ".", true},
        {"?", "..", false},
        {"A*B", "AxxB", true},
        {"A*B", "AxxBx", false},
        {"*.BIN", "DATA.BIN", true},
        {"*.BIN", "data.bin", false},
        {"D?TA*", "DATA.BIN", true},
        {"DATA", "DATA.BIN", false},
        {"a**", "a", true},
        {"*a*b", "xaxxb", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.pattern, c.name));
        EXPECT_EQ(matchCardPattern(c.pattern, c.name), c.matches);
    }
}

class Libmc : public MemoryCardMachine {};

TEST_F(Libmc, CurrentFolderAndMcPrefixStayOnTheCallsPort) {
    fs::create_directories(dir / "mc0" / "A" / "X");
    // Address 0 as the fourth argument asks for no copy of the folder text.
    EXPECT_EQ(mc(sceMcChdir, {0, 0, path("A"), 0}), 0);
    // The mc1: prefix does not switch ports: the path is taken from port 0's current folder /A,
    // giving /A/X.
    EXPECT_EQ(mc(sceMcChdir, {0, 0, path("mc1:X"), kOut}), 0);
    EXPECT_EQ(string(kOut), "/A/X");
    EXPECT_EQ(snapshotMemoryCardState().ports[0].currentFolder, "/A/X");
    EXPECT_EQ(snapshotMemoryCardState().ports[1].currentFolder, "/");
    // An empty path stays where it is, which lets the guest ask for the current folder.
    EXPECT_EQ(mc(sceMcChdir, {0, 0, path(""), kOut}), 0);
    EXPECT_EQ(string(kOut), "/A/X");
    EXPECT_EQ(mc(sceMcChdir, {0, 0, path("..\\.."), kOut}), 0);
    EXPECT_EQ(string(kOut), "/");

    EXPECT_EQ(mc(sceMcChdir, {0, 0, path("MISSING"), kOut}), -4);
    EXPECT_EQ(string(kOut), "/") << "the folder text is copied whatever the result";
    EXPECT_EQ(mc(sceMcChdir, {1, 0, path("A"), kOut}), -4) << "port 1 has its own folder";
}

TEST_F(Libmc, SyncReportsTheLastCommandOnceAndTraces) {
    // Sync is called directly here and below, so the test can see both the result word and the
    // value that tells whether a result was waiting.
    call(sceMcSync, {0, kOut, kOut + 4});
    EXPECT_EQ(v0s(), -1) << "sceMcInit stores no result";

    // Capture starts before the command because both the command and its sync print a line.
    CaptureStdout();
    const size_t before = logHistory().snapshot().size();
    call(sceMcGetInfo, {0, 0, 0, 0, 0});
    EXPECT_EQ(v0s(), 0);
    // The filler shows that Sync really writes the command number 1 over it.
    putWord(kOut, 0xAAAA);
    call(sceMcSync, {0, kOut, kOut + 4});
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(v0s(), 1);
    EXPECT_EQ(word(kOut), 1u);
    EXPECT_EQ(word(kOut + 4), 0u);
    EXPECT_THAT(out, HasSubstr("[MC] GetInfo port=0 type=2 free=8192 format=1 result=0\n"));
    EXPECT_THAT(out, HasSubstr("[MC] Sync cmd=1 result=0\n"));
    const auto history = logHistory().snapshot();
    ASSERT_GE(history.size(), before + 2);
    EXPECT_EQ(history.back().text, "[MC] Sync cmd=1 result=0\n");

    // The first sync used up the result, so a second one finds nothing to report.
    call(sceMcSync, {0, kOut, kOut + 4});
    EXPECT_EQ(v0s(), -1);

    // With no sync in between, the second command replaces the first one's result: command 18 with
    // result 1024 is what remains.
    call(sceMcGetInfo, {0, 0, 0, 0, 0});
    call(sceMcGetEntSpace, {});
    EXPECT_EQ(sync(), (SyncResult{1, 18, 1024})) << "only the second of two commands is reported";
}

TEST_F(Libmc, GetInfoWritesTypeFreeAndFormat) {
    struct Case {
        uint32_t port, slot;
        int32_t result, type, free, format;
    };
    // The third row follows one that left 2, 8192 and 1 in the output words, so its zeros must be
    // written even though the port is refused. Port 0xFFFF'FFFF is -1 as a signed value.
    const Case cases[] = {{0, 0, 0, 2, 8192, 1},
                          {1, 0, 0, 2, 8192, 1},
                          {2, 0, -4, 0, 0, 0},
                          {0, 1, -4, 0, 0, 0},
                          {0xFFFF'FFFF, 0, -4, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("port {} slot {}", c.port, c.slot));
        EXPECT_EQ(mc(sceMcGetInfo, {c.port, c.slot, kOut, kOut + 4, kOut + 8}), c.result);
        EXPECT_EQ(static_cast<int32_t>(word(kOut)), c.type);
        EXPECT_EQ(static_cast<int32_t>(word(kOut + 4)), c.free);
        EXPECT_EQ(static_cast<int32_t>(word(kOut + 8)), c.format);
    }
}

TEST_F(Libmc, BadPortOrSlotAnswersMinusFourForEveryPortCall) {
    const std::pair<const char*, RecompiledFunction> calls[] = {
        {"Chdir", sceMcChdir},       {"Mkdir", sceMcMkdir},   {"Delete", sceMcDelete},
        {"Rename", sceMcRename},     {"GetDir", sceMcGetDir}, {"Format", sceMcFormat},
        {"Unformat", sceMcUnformat}, {"Open", sceMcOpen},     {"SetFileInfo", sceMcSetFileInfo},
    };
    for (const auto& [name, service] : calls) {
        for (const auto& [port, slot] : {std::pair<uint32_t, uint32_t>{2, 0}, {0, 1}}) {
            SCOPED_TRACE(fmt::format("{} port {} slot {}", name, port, slot));
            // One argument list serves all nine services. Open gets an address where its mode
            // belongs, which is harmless only while the port and slot are checked first.
            EXPECT_EQ(mc(service, {port, slot, path("X"), path2("Y"), 2, kTable}), -4);
        }
    }
    // Format and Unformat are among the calls, so a bad port must not fall back to port 0's
    // folder.
    EXPECT_TRUE(fs::exists(dir / "mc0")) << "nothing was removed";
}

TEST_F(Libmc, UnformatEmptiesTheCardAndFormatRestoresIt) {
    dir.write("mc0/SAVE/DATA.BIN", "data");
    // The current folder is moved into SAVE, which is about to vanish, so the "/" below shows that
    // Unformat resets it.
    EXPECT_EQ(mc(sceMcChdir, {0, 0, path("SAVE"), 0}), 0);
    EXPECT_EQ(mc(sceMcUnformat, {0, 0}), 0);
    // The folder itself stays. A formatted card can be just as empty, so the formatted state
    // cannot be told from the folder's contents.
    EXPECT_TRUE(fs::is_directory(dir / "mc0"));
    EXPECT_TRUE(fs::is_empty(dir / "mc0"));
    EXPECT_EQ(snapshotMemoryCardState().ports[0].currentFolder, "/");
    // An unformatted card still reports type 2, but with no free space and format 0.
    EXPECT_EQ(mc(sceMcGetInfo, {0, 0, kOut, kOut + 4, kOut + 8}), -2);
    EXPECT_EQ(word(kOut), 2u);
    EXPECT_EQ(word(kOut + 4), 0u);
    EXPECT_EQ(word(kOut + 8), 0u);

    const std::pair<const char*, RecompiledFunction> needFormat[] = {
        {"Chdir", sceMcChdir},   {"Mkdir", sceMcMkdir},   {"Delete", sceMcDelete},
        {"Rename", sceMcRename}, {"GetDir", sceMcGetDir}, {"SetFileInfo", sceMcSetFileInfo},
        {"Open", sceMcOpen},
    };
    for (const auto& [name, service] : needFormat) {
        SCOPED_TRACE(name);
        // X does not exist, which would make Delete answer -4 on a formatted card; -2 shows that
        // the format check comes first.
        EXPECT_EQ(mc(service, {0, 0, path("X"), path2("Y"), 2, kTable}), -2);
    }
    EXPECT_EQ(mc(sceMcGetInfo, {1, 0, 0, 0, 0}), 0) << "port 1 is still formatted";

    EXPECT_EQ(mc(sceMcFormat, {0, 0}), 0);
    EXPECT_EQ(mc(sceMcGetInfo, {0, 0, kOut, kOut + 4, kOut + 8}), 0);
    EXPECT_EQ(word(kOut + 4), 8192u);
    EXPECT_EQ(word(kOut + 8), 1u);
}

TEST_F(Libmc, FormatRefusesFoldersThatHoldTheGamesFolders) {
    dir.write("disc/DATA.BIN", "disc data");
    dir.write("work/keep.txt", "keep");
    // The refusal of "work" depends on the process's current folder, so the test moves there until
    // it ends.
    const testing_support::ScopedCurrentDir inWork(dir / "work");
    const std::pair<const char*, fs::path> folders[] = {
        {"the disc root", dir / "disc"},       {"the disc root through a link", dir / "link-to-disc"},
        {"the current folder", dir / "work"},  {"a parent of the disc root", dir.path()},
        {"a file", dir / "disc" / "DATA.BIN"},
    };
    // The list above holds only path text, so the link can be made after it, but it must exist
    // before the loop uses it.
    fs::create_directory_symlink(dir / "disc", dir / "link-to-disc");
    for (const auto& [what, folder] : folders) {
        SCOPED_TRACE(what);
        useCardFolder(folder);
        CaptureStdout();
        // Comparing names is not enough: the link has another name than the disc root but leads to
        // it, and a parent would take the disc folder with it when emptied.
        EXPECT_EQ(mc(sceMcFormat, {0, 0}), -5);
        EXPECT_EQ(mc(sceMcUnformat, {0, 0}), -5);
        const std::string out = GetCapturedStdout();
        // The message shows the folder as it was configured, with a link left unresolved.
        EXPECT_THAT(out, HasSubstr(fmt::format("[MC] Format port=0 refused: the card folder '{}'", folder.string())));
        EXPECT_THAT(out, HasSubstr("[MC] Unformat port=0 refused"));
        EXPECT_TRUE(fs::exists(dir / "disc" / "DATA.BIN"));
        EXPECT_TRUE(fs::exists(dir / "work" / "keep.txt"));
        EXPECT_TRUE(fs::is_symlink(dir / "link-to-disc"));
    }
}

TEST_F(Libmc, FormatRemovesLinksWithoutFollowingThem) {
    dir.write("outside/keep.txt", "keep");
    dir.write("mc0/SAVE/A.BIN", "a");
    // The link lies one level down, so removal has to tell links from folders while it descends,
    // not just at the top of the card.
    fs::create_directory_symlink(dir / "outside", dir / "mc0" / "SAVE" / "LINK");
    EXPECT_EQ(mc(sceMcFormat, {0, 0}), 0);
    EXPECT_TRUE(fs::is_empty(dir / "mc0"));
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt"));
}

TEST_F(Libmc, GetDirListsDotsAndMatchesWithinTheLimit) {
    fs::create_directories(dir / "mc0" / "EMPTY");
    struct Case {
        const char* path;
        int32_t maxEntries;
        int32_t result;
    };
    // The dots count as entries: "*" gives ".", ".." and EMPTY, cut to 2 by the limit. A limit of
    // 0 or less gives 0. An unmatched name in an existing folder is 0, whereas a missing folder is
    // -4.
    const Case cases[] = {{"*", 5, 3},       {"*", 2, 2},        {"EMPTY/*", 5, 2},       {"EMPTY/*", 2, 2},
                          {"EMPTY/*", 0, 0}, {"EMPTY/*", -1, 0}, {"EMPTY/MISSING", 5, 0}, {"MISSING/*", 5, -4},
                          {"EMPTY", 5, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} max {}", c.path, c.maxEntries));
        // The filler covers four 64-byte entries, enough for the three at most listed here, and
        // makes a stray write visible in the first byte.
        std::memset(at(kTable), 0x5A, 4 * 64);
        EXPECT_EQ(mc(sceMcGetDir, {0, 0, path(c.path), 0, static_cast<uint32_t>(c.maxEntries), kTable}), c.result);
        if (c.result <= 0) {
            EXPECT_EQ(*at(kTable), 0x5A) << "nothing written";
        }
    }
    mc(sceMcGetDir, {0, 0, path("EMPTY/*"), 0, 5, kTable});
    EXPECT_EQ(entryName(0), ".");
    EXPECT_EQ(entryName(1), "..");
    EXPECT_EQ(entryAttributes(0), 0x80A3);
    EXPECT_EQ(entrySize(1), 0u);
}

TEST_F(Libmc, GetDirSortsIgnoringCaseAndCutsLongNames) {
    for (const char* name : {"b", "C", "A"}) dir.write(fmt::format("mc0/D/{}", name), "x");
    const std::string longName(40, 'L');
    dir.write("mc0/D/" + longName, "12345");
    // The two dots, three short names and the long one make 6. Ignoring case puts "b" before "C";
    // plain byte order would put it last.
    EXPECT_EQ(mc(sceMcGetDir, {0, 0, path("D/*"), 0, 10, kTable}), 6);
    EXPECT_EQ(entryName(0), ".");
    EXPECT_EQ(entryName(1), "..");
    EXPECT_EQ(entryName(2), "A");
    EXPECT_EQ(entryName(3), "b");
    EXPECT_EQ(entryName(4), "C");

    std::memset(at(kTable), 0x5A, 64);
    // The pattern is matched against the host name, then the 40 letters are cut to 31. The entry's
    // last byte, 63, ends the name and must be written over the 0x5A filler.
    EXPECT_EQ(mc(sceMcGetDir, {0, 0, path("D/L*"), 0, 10, kTable}), 1);
    EXPECT_EQ(entryName(0), std::string(31, 'L'));
    EXPECT_EQ(at(kTable)[63], 0);
    EXPECT_EQ(entrySize(0), 5u);
}

TEST_F(Libmc, GetDirOfAPlainFileGivesItsEntryWithTheHostDate) {
    const fs::path file = dir.write("mc0/save/data.bin", std::string(300, 'd'));
    EXPECT_EQ(mc(sceMcGetDir, {0, 0, path("SAVE/DATA.BIN"), 0, 4, kTable}), 1)
        << "the plain name finds the host file whatever its case";
    EXPECT_EQ(entryName(0), "data.bin");
    EXPECT_EQ(entryAttributes(0), 0x8093);
    EXPECT_EQ(entrySize(0), 300u);

    // Python converts the modification time on its own, so the test does not repeat the service's
    // conversion. Its localtime counts months from 1 and gives the full year, as the entry does.
    const ProcessResult python = runProcess({"/usr/bin/env", "python3", "-c",
                                             "import os, sys, time\n"
                                             "t = time.localtime(os.stat(sys.argv[1]).st_mtime)\n"
                                             "print(t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year)",
                                             file.string()});
    // Stops here if Python failed, before numbers are parsed from output that may be empty.
    ASSERT_EQ(python.exitCode, 0) << python.err;
    std::istringstream fields(python.out);
    int second, minute, hour, day, month, year;
    fields >> second >> minute >> hour >> day >> month >> year;
    // Both dates of the entry, at offsets 0 and 8, carry the modification time. The year is stored
    // low byte first: 2000 is 0x07D0, so byte 6 is 0xD0 and byte 7 is 0x07.
    for (const uint32_t date : {kTable, kTable + 8}) {
        const uint8_t* d = at(date);
        EXPECT_EQ(d[0], 0);
        EXPECT_EQ(d[1], second);
        EXPECT_EQ(d[2], minute);
        EXPECT_EQ(d[3], hour);
        EXPECT_EQ(d[4], day);
        EXPECT_EQ(d[5], month);
        EXPECT_EQ(d[6] | d[7] << 8, year);
    }

    EXPECT_EQ(mc(sceMcGetDir, {0, 0, path("SAVE"), 0, 4, kTable}), 3) << "a folder name lists its contents";
    EXPECT_EQ(entryName(2), "data.bin");
}

TEST_F(Libmc, GetDirTableMustFitInGuestMemory) {
    fs::create_directories(dir / "mc0" / "EMPTY");
    constexpr uint32_t kNearEnd = 0x1FF'FFC0;  // room for one entry
    // Two entries need 128 bytes and only 64 remain, so the call fails as a whole. Unlike file
    // reads and writes, a listing is not shortened to what fits.
    EXPECT_EQ(mc(sceMcGetDir, {0, 0, path("EMPTY/*"), 0, 2, kNearEnd}), -5);
    EXPECT_EQ(*at(kNearEnd), 0) << "nothing written";
    EXPECT_EQ(mc(sceMcGetDir, {0, 0, path("EMPTY/*"), 0, 1, kNearEnd}), 1);
    EXPECT_EQ(mc(sceMcGetDir, {0, 0, path("EMPTY/*"), 0, 2, 0x7000'3FC0}), -5) << "nor past the scratchpad";
    EXPECT_EQ(mc(sceMcGetDir, {0, 0, path("EMPTY/*"), 0, 2, 0}), 2) << "no table: only the count";
}

TEST_F(Libmc, ChdirCopyIsCutAtTheEndOfItsMemory) {
    fs::create_directories(dir / "mc0" / "ABC");
    // These four bytes lie just below the copy's target and guard against writing too early.
    putWord(0x1FF'FFF8, 0xFFFF'FFFF);
    // "/ABC" with its end needs 5 bytes but only 2 remain, so "/A" is stored without a terminator.
    // The command still succeeds.
    EXPECT_EQ(mc(sceMcChdir, {0, 0, path("ABC"), 0x1FF'FFFE}), 0);
    EXPECT_EQ(at(0x1FF'FFFE)[0], '/');
    EXPECT_EQ(at(0x1FF'FFFE)[1], 'A');
    EXPECT_EQ(word(0x1FF'FFF8), 0xFFFF'FFFFu);
    EXPECT_EQ(*at(0), 0) << "nothing wraps to the start of RDRAM";
}

TEST_F(Libmc, DeleteMkdirRenameAndSetFileInfo) {
    dir.write("mc0/FULL/A.BIN", "a");
    fs::create_directories(dir / "mc0" / "EMPTY");
    dir.write("mc0/FILE", "f");
    struct Case {
        const char* what;
        RecompiledFunction service;
        const char* path;
        const char* second;
        int32_t result;
    };
    // The rows share one card and run in order. A.BIN must still exist for the -6 and for the set
    // info row; the rename then replaces it with FILE, and the last row deletes the result. Making
    // an existing folder succeeds, but a file of that name gives -5.
    const Case cases[] = {
        {"delete the root", sceMcDelete, "/", "", -4},
        {"delete a folder holding a file", sceMcDelete, "FULL", "", -6},
        {"delete a missing entry", sceMcDelete, "NONE", "", -4},
        {"delete an empty folder", sceMcDelete, "EMPTY", "", 0},
        {"make an existing folder", sceMcMkdir, "FULL", "", 0},
        {"make a folder in a missing one", sceMcMkdir, "A/B", "", -4},
        {"make a folder over a file", sceMcMkdir, "FILE", "", -5},
        {"make a new folder", sceMcMkdir, "NEW", "", 0},
        {"set info of a file", sceMcSetFileInfo, "full/a.bin", "", 0},
        {"set info of a missing file", sceMcSetFileInfo, "full/b.bin", "", -4},
        {"rename a missing entry", sceMcRename, "NONE", "X", -4},
        {"rename into a missing folder", sceMcRename, "FILE", "NONE/X", -4},
        {"rename over a file", sceMcRename, "FILE", "FULL/A.BIN", 0},
        {"delete a file", sceMcDelete, "FULL/A.BIN", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mc(c.service, {0, 0, path(c.path), path2(c.second)}), c.result);
    }
    EXPECT_FALSE(fs::exists(dir / "mc0" / "EMPTY"));
    EXPECT_TRUE(fs::is_directory(dir / "mc0" / "NEW"));
    EXPECT_FALSE(fs::exists(dir / "mc0" / "FILE"));
    EXPECT_TRUE(fs::is_empty(dir / "mc0" / "FULL")) << "the renamed file replaced A.BIN and was deleted with it";
}

TEST_F(Libmc, CardPathsStayInTheCardFolderThroughLinks) {
    dir.write("outside/secret.txt", "secret");
    dir.write("mc0/SAVE/DATA", "inside");
    dir.write("mc0/PLAIN", "plain");
    const fs::path card = dir / "mc0";
    // A relative target is read from the folder holding the link, so ../outside leads from mc0 to
    // its neighbour.
    fs::create_directory_symlink("../outside", card / "OUT");
    fs::create_directory_symlink("/", card / "ROOT");
    // CHAIN2 does not exist yet, which a symbolic link allows. Following one link is not enough to
    // find that this chain ends outside.
    fs::create_symlink("CHAIN2", card / "CHAIN1");
    fs::create_directory_symlink("../outside", card / "CHAIN2");
    fs::create_symlink("../outside/secret.txt", card / "FILELINK");
    fs::create_symlink("SAVE/DATA", card / "INSIDE");
    fs::create_directory_symlink("SAVE", card / "FOLDERLINK");
    struct Case {
        const char* what;
        RecompiledFunction service;
        const char* path;
        uint32_t mode;       // of an open
        const char* second;  // of a rename
        int32_t result;      // 1: a descriptor
    };
    // Paths that leave the card answer -4, like missing ones. A link to a file may be opened if it
    // ends on the card, but a link to a folder cannot be part of a path, even when its target is
    // on the card.
    const Case cases[] = {
        {"open through a link to a folder outside", sceMcOpen, "OUT/secret.txt", 1, "", -4},
        {"create through it", sceMcOpen, "OUT/new.txt", 0x202, "", -4},
        {"open through a link to /", sceMcOpen, "ROOT/etc/hostname", 1, "", -4},
        {"open through a chain of links", sceMcOpen, "CHAIN1/secret.txt", 1, "", -4},
        {"open a link to a file outside", sceMcOpen, "FILELINK", 1, "", -4},
        {"make a folder through a link", sceMcMkdir, "OUT/NEW", 0, "", -4},
        {"list through a link", sceMcGetDir, "OUT/*", 0, "", -4},
        {"set info through a link", sceMcSetFileInfo, "OUT/secret.txt", 0, "", -4},
        {"delete through a link", sceMcDelete, "OUT/secret.txt", 0, "", -4},
        {"rename out of the card", sceMcRename, "OUT/secret.txt", 0, "PLAIN2", -4},
        {"rename into the folder outside", sceMcRename, "PLAIN", 0, "OUT/PLAIN", -4},
        {"open a link to a file on the card", sceMcOpen, "INSIDE", 1, "", 1},
        {"a link to a folder is no folder", sceMcOpen, "FOLDERLINK/DATA", 1, "", -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fourth argument is an address for Rename and a mode for Open. The 4 and the table
        // after it are there for GetDir.
        const uint32_t fourth = c.service == sceMcRename ? path2(c.second) : c.mode;
        const int32_t result = mc(c.service, {0, 0, path(c.path), fourth, 4, kTable});
        if (c.result == 1) {
            EXPECT_GT(result, 0);
        } else {
            EXPECT_EQ(result, c.result);
        }
    }
    // One entry, secret.txt, means that neither new.txt, NEW nor PLAIN arrived there.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()), 1)
        << "nothing created or moved outside";
    EXPECT_TRUE(fs::exists(dir / "outside" / "secret.txt"));
    EXPECT_TRUE(fs::exists(card / "PLAIN"));

    // Both links get 0x8093, the attributes of a plain file, although FOLDERLINK leads to a
    // folder, whose own entry would have 0x80A3.
    EXPECT_EQ(mc(sceMcGetDir, {0, 0, path("F*"), 0, 4, kTable}), 2);
    EXPECT_EQ(entryName(0), "FILELINK");
    EXPECT_EQ(entrySize(0), 0u) << "what a link outside leads to is not looked at";
    EXPECT_EQ(entryAttributes(0), 0x8093);
    EXPECT_EQ(entryName(1), "FOLDERLINK");
    EXPECT_EQ(entryAttributes(1), 0x8093);

    // Deleting acts on the link as an entry of the card. The earlier refusal concerned
    // OUT/secret.txt, where the link was a folder on the way.
    EXPECT_EQ(mc(sceMcDelete, {0, 0, path("FILELINK")}), 0) << "a link itself may go";
    EXPECT_FALSE(fs::is_symlink(card / "FILELINK"));
    EXPECT_TRUE(fs::exists(dir / "outside" / "secret.txt"));
}

TEST_F(Libmc, SaveScreenEntriesAnswerTheirConstantsAndClampTheCursor) {
    const std::pair<RecompiledFunction, int32_t> constants[] = {
        {mcGetConfigCapacitySize, 52},      {mcGetFreeCapacitySize, 103},      {mcGetIconCapacitySize, 964},
        {mcGetIconFileCapacitySize, 46072}, {mcGetSaveFileCapacitySize, 2104}, {mcSelectFileInfoInit, 1},
    };
    for (const auto& [service, value] : constants) {
        call(service, {});
        EXPECT_EQ(v0s(), value);
    }
    const auto cursor = [&] {
        call(mcGetFileSelectWindowCursol, {});
        return v0s();
    };
    // The cursor stays between -1 and 15: 20 becomes 15, one step more changes nothing, and -3
    // leads to 12.
    call(mcSetFileSelectWindowCursol, {0, 20});
    EXPECT_EQ(cursor(), 15);
    call(mcMoveFileSelectWindowCursor, {0, 1});
    EXPECT_EQ(cursor(), 15);
    call(mcMoveFileSelectWindowCursor, {0, static_cast<uint32_t>(-3)});
    EXPECT_EQ(cursor(), 12);
    call(mcSetFileSelectWindowCursol, {0, static_cast<uint32_t>(-5)});
    EXPECT_EQ(cursor(), -1);
    // This step is the lowest 32-bit value. Added to -1 it would overflow and could wrap to a
    // large positive number, yet the result has to stay at -1.
    call(mcMoveFileSelectWindowCursor, {0, 0x8000'0000});
    EXPECT_EQ(cursor(), -1);
    call(mcSetFileSelectWindowCursolInit, {});
    EXPECT_EQ(cursor(), 0);

    putString(0x3000, "");
    // The answer is the address of the terminating zero: the start itself for an empty string, and
    // 0x3000 + 4 for "SAVE".
    call(mcGetStringEnd, {0x3000});
    EXPECT_EQ(v0(), 0x3000u);
    putString(0x3000, "SAVE");
    call(mcGetStringEnd, {0x3000});
    EXPECT_EQ(v0(), 0x3004u);
}

}  // namespace
