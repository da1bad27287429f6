/*
 * Checks how guest disc paths become host files, how found files receive sector numbers, and how
 * reads are served from those files or from a disc image. A search normalises the path, resolves
 * it inside the disc folder and gives the file an lsn. Later reads work by that lsn, so a file
 * must be looked up before its sectors can be read. The entries, the read position, the last error
 * and the cache of open files are drive state that successive calls share.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/LogHistory.h"
#include "runtime/stubs/SdkServices.h"
#include "tests/runtime/stubs/CdvdTestSupport.h"
#include "tests/runtime/stubs/StubTestSupport.h"
#include "tests/support/RunProcess.h"

namespace fs = std::filesystem;
using namespace ps2_stubs;
using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

class Libcdvd : public GuestMachine {
protected:
    static constexpr uint32_t kPath = 0x1000, kRecord = 0x1400, kBuffer = 0x10000, kChain = 0x2000;

    // sceCdSearchFile of a path; the found entry's lsn, or 0.
    uint32_t search(std::string_view path) {
        putString(kPath, path);
        call(sceCdSearchFile, {kRecord, kPath});
        // 0 can stand for "not found" because file sectors are numbered from kCdFirstFileSector
        // upward.
        return v0() == 1 ? word(kRecord) : 0;
    }
    int32_t read(uint32_t a0, uint32_t a1, uint32_t a2) {
        call(sceCdRead, {a0, a1, a2, 0});
        return v0s();
    }
    int32_t readPosition() {
        call(sceCdGetReadPos, {});
        return v0s();
    }
    bool holdsPattern(uint32_t address, size_t size, uint8_t seed) {
        return std::memcmp(at(address), DiscFolder::pattern(size, seed).data(), size) == 0;
    }

    DiscFolder folder;
};

TEST(CdPathKeys, NormaliseAndLowerCase) {
    // A key loses the cdrom0: or cdrom: prefix, leading slashes, outer blanks and a numeric
    // version suffix; ";X" and a bare ";" stay. Doubled slashes inside the path are kept, so
    // "DATA//A.BIN" is a key of its own.
    const std::pair<const char*, const char*> keys[] = {
        {"cdrom0:\\DATA\\A.BIN;1", "data/a.bin"},
        {"CDROM0:/data/a.bin", "data/a.bin"},
        {"\\DATA\\A.BIN", "data/a.bin"},
        {"cdrom:\\\\DATA\\A.BIN ", "data/a.bin"},
        {"DATA//A.BIN", "data//a.bin"},
        {"cdrom1:\\A.BIN", "cdrom1:/a.bin"},
        {" \\DATA\\A.BIN", "/data/a.bin"},  // the slash after the blank stays
        {"A.BIN;X", "a.bin;x"},
        {"A.BIN;", "a.bin;"},
        {"cdrom0:\\;1", ""},
    };
    for (const auto& [path, key] : keys) {
        SCOPED_TRACE(path);
        EXPECT_EQ(cdLookupKey(path), key);
    }
    // Normalising alone keeps the case; the lookup key adds the lower-casing.
    EXPECT_EQ(normalizeCdPath("cdrom0:\\DATA\\STAGE01\\FILE007.BIN;1"), "DATA/STAGE01/FILE007.BIN");
}

TEST(CdPathKeys, LooseKeysDropLeadingZerosOfNameDigitsOnly) {
    // Each run of digits loses its leading zeros but keeps one digit, so "a000" becomes "a0". The
    // 0 in "x10y" does not lead its run and stays.
    const std::pair<const char*, const char*> names[] = {
        {"file007.bin", "file7.bin"}, {"a000", "a0"}, {"x10y", "x10y"}, {"F001_0020.BIN;1", "f1_20.bin"}};
    for (const auto& [name, key] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(cdLooseFileNameKey(name), key);
    }
    // Only the file name is loosened: the folder STAGE01 keeps its zero.
    EXPECT_EQ(cdLoosePathKeyFromRelative("DATA/STAGE01/FILE007.BIN"), "data/stage01/file7.bin");
    EXPECT_THROW(cdLoosePathKeyFromRelative(" ;1"), std::runtime_error);
}

TEST_F(Libcdvd, OneEntryPerKeyWithItsOwnSectors) {
    folder.writeFile("DATA/A.BIN", 4097);  // 3 sectors
    folder.writeFile("DATA/B.BIN", 5000);
    folder.writeFile("DATA/EMPTY.BIN", 0);

    for (const char* path : {"cdrom0:\\DATA\\A.BIN;1", "CDROM0:/data/a.bin", "\\DATA\\A.BIN"}) {
        SCOPED_TRACE(path);
        // The three spellings share one key, so the later searches return the first entry rather
        // than take new sectors.
        EXPECT_EQ(search(path), kCdFirstFileSector);
        EXPECT_EQ(word(kRecord + 4), 4097u);
        // A successful search also moves the read position to the file's first sector.
        EXPECT_EQ(readPosition(), static_cast<int32_t>(kCdFirstFileSector));
    }
    const std::optional<CdFileEntry> b = resolveDiscFile("DATA/B.BIN");
    ASSERT_TRUE(b);
    // B follows A's three sectors and one unused sector, which puts it at kCdFirstFileSector + 4.
    EXPECT_EQ(b->lsn, kCdFirstFileSector + 3 + 1);
    EXPECT_EQ(b->sectors, 3u);
    const std::optional<CdFileEntry> empty = resolveDiscFile("DATA/EMPTY.BIN");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size, 0u);
    // An empty file still occupies one sector, so it has an lsn of its own and the next file
    // cannot share it.
    EXPECT_EQ(empty->sectors, 1u);
    // A second spelling of the same file is a second entry.
    const std::optional<CdFileEntry> again = resolveDiscFile("DATA//A.BIN");
    ASSERT_TRUE(again);
    // One sector for the empty file plus the gap gives the distance of 2.
    EXPECT_EQ(again->lsn, empty->lsn + 2);
    EXPECT_EQ(again->hostPath.filename(), "A.BIN");

    // Any sector inside a file leads to its entry, not just the first one.
    EXPECT_EQ(findDiscFileByLsn(kCdFirstFileSector + 2)->lsn, kCdFirstFileSector);
    EXPECT_FALSE(findDiscFileByLsn(kCdFirstFileSector + 3));  // the gap between two files
    EXPECT_FALSE(findDiscFileByLsn(kCdFirstFileSector - 1));
}

TEST_F(Libcdvd, FindsFilesByCaseNameAndLooseKey) {
    folder.writeFile("data/stage1/file007.bin", 10);
    folder.writeFile("x/dup.bin", 1);
    folder.writeFile("y/dup.bin", 2);
    folder.writeFile("Mixed/Case.Bin", 3);

    EXPECT_EQ(resolveDiscFile("MIXED/CASE.BIN")->size, 3u);
    EXPECT_EQ(resolveDiscFile("DATA/STAGE1/FILE7.BIN")->size, 10u);
    // The loose key does not help here because the folder differs, STAGE01 against stage1. The
    // search by bare name does not either, as it does not drop the zeros of file007.bin.
    EXPECT_FALSE(resolveDiscFile("DATA/STAGE01/FILE7.BIN"));
    EXPECT_EQ(cdvdState().lastError, -1);

    // The iteration order of a directory is unspecified, so the test walks the folder itself
    // instead of assuming that x comes before y.
    fs::path first;  // the walk's first dup.bin wins the name
    for (const auto& entry : fs::recursive_directory_iterator(folder.disc()))
        if (entry.path().filename() == "dup.bin" && first.empty()) first = entry.path();
    EXPECT_EQ(resolveDiscFile("ELSEWHERE/DUP.BIN")->hostPath, first);
    EXPECT_EQ(cdvdState().lastError, 0);
}

TEST_F(Libcdvd, LookupsStayInTheDiscFolder) {
    folder.dir().write("outside.bin", "secret");
    folder.dir().write("away/hidden.bin", "secret");
    // Both links lie inside the disc folder but lead out of it, one to a file and one to a folder.
    fs::create_symlink("../outside.bin", folder.disc() / "link.bin");
    fs::create_directory_symlink("../away", folder.disc() / "sub");
    // The loose key of such a name would throw. The last lookup of this test shows that indexing
    // gets past it and still finds the other files.
    folder.writeFile(" ", 4);  // a name that normalises to nothing
    folder.writeFile("ok/inside.bin", 5);

    // The paths try the ways out in turn: parent steps, a link to a file, a link to a folder in
    // both cases, and the bare-name search with X/HIDDEN.BIN.
    for (const char* path : {"cdrom0:\\..\\outside.bin", "cdrom0:\\..\\OUTSIDE.BIN", "LINK.BIN", "link.bin",
                             "sub/hidden.bin", "SUB/HIDDEN.BIN", "X/HIDDEN.BIN", "/tmp/../outside.bin"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(resolveDiscFile(path));
    }
    EXPECT_EQ(resolveDiscFile("ELSEWHERE/INSIDE.BIN")->size, 5u);
}

TEST_F(Libcdvd, GuestPathsAndFileRecords) {
    putString(kPath, std::string(300, 'P'));
    EXPECT_EQ(readCdGuestPath(rdram, kPath), std::string(260, 'P'));
    EXPECT_EQ(readCdGuestPath(rdram, 0), "");

    folder.writeFile("DATA/ABCDEFGHIJKLMNOP.BIN", 2048);
    // The fill shows that the whole 32-byte record is written, including the bytes after the name.
    std::memset(at(kRecord), 0xEE, 32);
    EXPECT_EQ(search("cdrom0:\\DATA\\ABCDEFGHIJKLMNOP.BIN;1"), kCdFirstFileSector);
    // The name field starts at offset 8 and keeps 15 characters. Byte 23 is its NUL, and bytes 24
    // to 31 are cleared as well.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(at(kRecord + 8))), "ABCDEFGHIJKLMNO");
    for (uint32_t i = 23; i < 32; ++i) EXPECT_EQ(*at(kRecord + i), 0) << i;
    // A record that runs past the end of RDRAM is not written.
    putString(kPath, "DATA/ABCDEFGHIJKLMNOP.BIN");
    // The file exists, so the failure comes from the record: 32 bytes do not fit into the 16 that
    // are left.
    call(sceCdSearchFile, {kRdramSize - 16, kPath});
    EXPECT_EQ(v0(), 0u);
}

TEST_F(Libcdvd, SearchMessagesHaveBudgets) {
    putString(kPath, "NOPE.BIN");
    // Repeats the same failing search and returns its stderr text. The call numbers matter below:
    // 1 to 16 print, 17 is silent and 512 prints again.
    auto failedSearch = [&] {
        CaptureStderr();
        call(sceCdSearchFile, {kRecord, kPath});
        EXPECT_EQ(v0(), 0u);
        return GetCapturedStderr();
    };
    // The trace lines go to stdout, so this capture can stay open while the lambda captures stderr
    // on each call.
    CaptureStdout();
    EXPECT_THAT(failedSearch(), HasSubstr("sceCdSearchFile failed: NOPE.BIN (root: "));
    EXPECT_THAT(failedSearch(), HasSubstr("repeat=2)"));
    for (int i = 3; i <= 16; ++i) failedSearch();
    EXPECT_EQ(failedSearch(), "");  // 17
    for (int i = 18; i < 512; ++i) failedSearch();
    EXPECT_THAT(failedSearch(), HasSubstr("repeat=512)"));
    const std::string traces = GetCapturedStdout();
    EXPECT_THAT(traces, HasSubstr("[sceCdSearchFile] pc=0x0 ra=0x0 file=0x1400 pathAddr=0x1000 path=\"NOPE.BIN\"\n"));

    // This overwrites only the first byte, so the preview still shows the rest of "NOPE.BIN" after
    // the 0.
    putString(kPath, "");
    CaptureStderr();
    call(sceCdSearchFile, {kRecord, kPath});
    EXPECT_EQ(GetCapturedStderr(),
              "[sceCdSearchFile] empty path at 0x1000 preview=0 4f 50 45 2e 42 49 4e 0 0 0 0 0 0 0 0 ra=0x0\n");
    // This path has characters but normalises to nothing, which gets a different message from an
    // empty string.
    putString(kPath, " ;1");
    CaptureStderr();
    call(sceCdSearchFile, {kRecord, kPath});
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("sceCdSearchFile failed:  ;1 (normalized path is empty, root: "));
}

TEST_F(Libcdvd, ReadsSectorsIntoRdram) {
    // Three full sectors and 100 bytes make four sectors, the last of them mostly empty.
    folder.writeFile("A.BIN", 3 * 2048 + 100, 7);
    const uint32_t lsn = search("A.BIN");
    ASSERT_EQ(lsn, kCdFirstFileSector);

    // A read of no sectors succeeds without needing a usable buffer and leaves the position at the
    // requested sector.
    EXPECT_EQ(read(0x100000, 0, 0xDEAD), 1);
    EXPECT_EQ(readPosition(), 0x100000);

    std::memset(at(kBuffer), 0xEE, 5 * 2048);
    // From the second sector on, the file holds 2 * 2048 + 100 bytes. The rest of the four sectors
    // is zeroed, and the 0xEE just after them shows that nothing more is written.
    EXPECT_EQ(read(lsn + 1, 4, 0x8000'0000 | kBuffer), 1);  // past the file's end: zeros
    EXPECT_TRUE(holdsPattern(kBuffer, 2 * 2048 + 100, 7 + 2048 % 256));
    EXPECT_EQ(*at(kBuffer + 2 * 2048 + 100), 0);
    EXPECT_EQ(*at(kBuffer + 4 * 2048 - 1), 0);
    EXPECT_EQ(*at(kBuffer + 4 * 2048), 0xEE);
    EXPECT_EQ(readPosition(), static_cast<int32_t>(lsn + 5));

    // At the end of RDRAM only what fits is read.
    rdram[0] = 0x5A;
    // One sector fits before the end of RDRAM. The other three are dropped, and the call still
    // reports success.
    EXPECT_EQ(read(lsn, 4, 0x01FF'F800), 1);
    EXPECT_TRUE(holdsPattern(0x01FF'F800, 2048, 7));
    EXPECT_EQ(rdram[0], 0x5A);
}

TEST_F(Libcdvd, ReadsWithArgumentsInAnotherOrderAreRecovered) {
    folder.writeFile("A.BIN", 2 * 2048, 3);
    const uint32_t lsn = search("A.BIN");
    const auto before = logHistory().snapshot();
    CaptureStdout();
    CaptureStderr();
    // The buffer is passed where the sector belongs and the other way round. Sector 0x10000 is not
    // mapped, so the read tries other orders until a2/a1/a0 gives a mapped one.
    EXPECT_EQ(read(kBuffer, 2, lsn), 1);
    const std::string out = GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("[sceCdRead] recovered with alternate args a2/a1/a0 (pc=0x0 ra=0x0 a0=0x10000 "
                               "a1=0x2 a2=0x100000)\n"));
    EXPECT_TRUE(holdsPattern(kBuffer, 2 * 2048, 3));
    EXPECT_EQ(readPosition(), static_cast<int32_t>(lsn + 2));
    // The recovery must also reach the log history, not only stdout.
    const auto after = logHistory().snapshot();
    ASSERT_GT(after.size(), 0u);
    EXPECT_THAT(after.back().text, HasSubstr("recovered with alternate args a2/a1/a0"));
}

TEST_F(Libcdvd, AMappedSectorOfADeletedFileZeroFills) {
    const fs::path file = folder.writeFile("GONE.BIN", 2048, 1);
    const uint32_t lsn = search("GONE.BIN");
    fs::remove(file);
    std::memset(at(kBuffer), 0xEE, 2048);
    CaptureStdout();
    CaptureStderr();
    // The entry outlives its file, so the sector still counts as mapped. The read therefore fails
    // instead of trying other argument orders, and it clears the buffer so that no stale bytes
    // remain.
    EXPECT_EQ(read(lsn, 1, kBuffer), 0);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "");  // no other order was tried
    EXPECT_THAT(err, HasSubstr("[sceCdRead] unresolved request pc=0x0 ra=0x0 a0=0x100000 a1=0x1 a2=0x10000\n"));
    EXPECT_EQ(*at(kBuffer), 0);
    EXPECT_EQ(*at(kBuffer + 2047), 0);
    // A failed read does not move the position on.
    EXPECT_EQ(readPosition(), static_cast<int32_t>(lsn));
    call(sceCdGetError, {});
    EXPECT_EQ(v0s(), -1);

    CaptureStderr();
    // Sector 5 belongs to no file and there is no image, which gives its own message.
    EXPECT_EQ(read(5, 1, kBuffer), 0);
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("sceCdRead unresolved LBN 0x5 sectors=1 (no mapped file and no configured CD image)"));
}

TEST_F(Libcdvd, HostReadsFailOnAReadErrorButNotAtTheEndOfTheFile) {
    uint8_t bytes[16];
    std::memset(bytes, 0xEE, sizeof bytes);
    EXPECT_FALSE(readHostFileRange(folder.disc(), 0, bytes, sizeof bytes, false));  // a folder cannot be read
    EXPECT_EQ(cdvdState().lastError, -1);
    // A failed read still zeroes the destination.
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[15], 0);
    EXPECT_FALSE(readHostFileRange(folder.disc() / "missing.bin", 0, bytes, sizeof bytes, false));

    const fs::path file = folder.writeFile("SHORT.BIN", 4, 1);
    std::memset(bytes, 0xEE, sizeof bytes);
    // The file holds 1, 2, 3, 4. From offset 2 the read gets 3 and 4, fills the rest with zeros
    // and succeeds.
    EXPECT_TRUE(readHostFileRange(file, 2, bytes, sizeof bytes, false));
    EXPECT_EQ(cdvdState().lastError, 0);
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes[2], 0);
    // Starting wholly past the end counts as success too, with nothing but zeros.
    EXPECT_TRUE(readHostFileRange(file, 1000, bytes, sizeof bytes, false));
    EXPECT_EQ(bytes[0], 0);
}

TEST_F(Libcdvd, ThePlayCacheKeepsTheEightLatestFilesOpen) {
    // The cache needs this switch as well as the last argument of readHostFileRange, which selects
    // it for each read.
    cdvdState().readCacheOn = true;
    const fs::path first = folder.writeFile("F0.BIN", 16, 0);
    uint8_t byte = 0;
    ASSERT_TRUE(readHostFileRange(first, 0, &byte, 1, true));
    // A file replaced on the host is still read from the stream the cache holds open.
    fs::remove(first);
    folder.writeFile("F0.BIN", 16, 100);
    ASSERT_TRUE(readHostFileRange(first, 0, &byte, 1, true));
    EXPECT_EQ(byte, 0);
    // Without the cache the path is opened anew, so the replacement's first byte, 100, is seen.
    ASSERT_TRUE(readHostFileRange(first, 0, &byte, 1, false));
    EXPECT_EQ(byte, 100);
    for (int i = 1; i <= 7; ++i)
        ASSERT_TRUE(readHostFileRange(folder.writeFile("F" + std::to_string(i) + ".BIN", 16), 0, &byte, 1, true));
    // F0 to F7 now fill the eight places. This read makes F0 the most recently used and F1 the
    // oldest.
    ASSERT_TRUE(readHostFileRange(first, 0, &byte, 1, true));
    EXPECT_EQ(byte, 0);  // seven others did not push it out
    // F8 replaces F1, and F9 replaces F2.
    ASSERT_TRUE(readHostFileRange(folder.writeFile("F8.BIN", 16), 0, &byte, 1, true));
    ASSERT_TRUE(readHostFileRange(folder.writeFile("F9.BIN", 16), 0, &byte, 1, true));
    // F2 is no longer cached and replaces F3, which then replaces F4, and so on. When F7 comes in,
    // F0 is the oldest and goes, so the next read opens the new file.
    for (int i = 2; i <= 7; ++i)
        ASSERT_TRUE(readHostFileRange(folder.disc() / ("F" + std::to_string(i) + ".BIN"), 0, &byte, 1, true));
    ASSERT_TRUE(readHostFileRange(first, 0, &byte, 1, true));
    EXPECT_EQ(byte, 100);  // the least recently used stream was replaced
}

TEST_F(Libcdvd, ChainsReadUpToTheirEnd) {
    folder.writeFile("A.BIN", 64 * 2048, 9);
    const uint32_t lsn = search("A.BIN");
    // A chain entry is four words: sector, sector count, buffer and a word that is 0 here, so
    // entries lie 16 bytes apart.
    const auto entry = [&](uint32_t i, uint32_t sector, uint32_t count, uint32_t buffer) {
        const uint32_t words[4] = {sector, count, buffer, 0};
        put(kChain + 16 * i, words, sizeof words);
    };
    // A sector of 0xFFFFFFFF ends the chain. Nothing is read, and the position stays where the
    // search left it.
    entry(0, 0xFFFFFFFF, 1, kBuffer);
    call(sceCdReadChain, {kChain});
    EXPECT_EQ(v0(), 1u);
    EXPECT_EQ(readPosition(), static_cast<int32_t>(lsn));

    // The sectors are read in reverse order, so a mix-up of entries would show. There is no end
    // marker: the chain stops by itself after 64 entries.
    for (uint32_t i = 0; i < 64; ++i) entry(i, lsn + 63 - i, 1, kBuffer + 2048 * i);
    entry(64, 0, 0, 0);  // never reached
    call(sceCdReadChain, {kChain});
    EXPECT_EQ(v0(), 1u);
    EXPECT_TRUE(holdsPattern(kBuffer + 63 * 2048, 2048, 9));
    EXPECT_EQ(*at(kBuffer), static_cast<uint8_t>(9 + 63 * 2048));
    // The last entry read the file's first sector, so the position is the one after it.
    EXPECT_EQ(readPosition(), static_cast<int32_t>(lsn + 1));

    // Entry 0 can still be read, but a later failing entry makes the whole call return 0.
    entry(1, 7, 1, kBuffer);  // unmapped: the chain fails at once
    CaptureStderr();
    call(sceCdReadChain, {kChain});
    GetCapturedStderr();
    EXPECT_EQ(v0(), 0u);
}

TEST_F(Libcdvd, PositionsAreBcdMinutesSecondsAndSectors) {
    struct Case {
        uint32_t sector;
        uint8_t bytes[3];
        bool roundTrips;  // minutes are kept modulo 100
    };
    // There are 75 sectors to a second, and sector 0 lies at 00:02:00, an offset of 150. So 4349 +
    // 150 = 4499 = 59 * 75 + 74 gives 00:59:74. 0x100000 comes to 233 minutes, 3 seconds and 1
    // sector; the minutes are stored as 33, so it cannot be converted back.
    const Case cases[] = {
        {0, {0x00, 0x02, 0x00}, true}, {4349, {0x00, 0x59, 0x74}, true}, {0x100000, {0x33, 0x03, 0x01}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sector);
        // The set bits show that the fourth byte of the position is cleared too.
        putWord(kRecord, 0xFFFFFFFF);
        call(sceCdIntToPos, {c.sector, kRecord});
        EXPECT_EQ(v0(), 1u);
        EXPECT_EQ(std::memcmp(at(kRecord), c.bytes, 3), 0);
        EXPECT_EQ(*at(kRecord + 3), 0);
        call(sceCdPosToInt, {kRecord});
        if (c.roundTrips) {
            EXPECT_EQ(v0s(), static_cast<int32_t>(c.sector));
        }
    }
    putWord(kRecord, 0x00000100);  // 00:01:00
    call(sceCdPosToInt, {kRecord});
    // One second is 75 sectors, and taking off the offset of 150 leaves -75: positions before
    // 00:02:00 give negative sectors.
    EXPECT_EQ(v0s(), -75);
}

TEST_F(Libcdvd, DriveCalls) {
    call(sceCdStatus, {});
    EXPECT_EQ(v0(), 0u);
    call(sceCdInit, {0});
    EXPECT_EQ(v0(), 1u);
    call(sceCdStatus, {});
    EXPECT_EQ(v0(), 6u);
    call(sceCdGetDiskType, {});
    EXPECT_EQ(v0(), 20u);

    // The fill reaches past 1024 bytes to show that the table of contents clears that many and no
    // more.
    std::memset(at(kBuffer), 0xEE, 1100);
    call(sceCdGetToc, {kBuffer});
    EXPECT_EQ(v0(), 1u);
    EXPECT_EQ(*at(kBuffer + 1023), 0);
    EXPECT_EQ(*at(kBuffer + 1024), 0xEE);

    putWord(kRecord, 0xFFFFFFFF);
    call(sceCdTrayReq, {0, kRecord});
    EXPECT_EQ(word(kRecord), 0u);

    call(sceCdReadClock, {kRecord});
    EXPECT_EQ(v0(), 1u);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Packs two decimal digits into one byte: 12 becomes 1 << 4 | 2 = 0x12.
    const auto bcd = [](int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); };
    EXPECT_EQ(*at(kRecord + 0), 0);
    // The clock holds local time. tm_mon counts from 0 and tm_year from 1900, while the record
    // wants months from 1 and the year within its century.
    EXPECT_EQ(*at(kRecord + 6), bcd(local.tm_mon + 1));
    EXPECT_EQ(*at(kRecord + 7), bcd((local.tm_year + 1900) % 100));
    // The record is written up to byte 7, and only four bytes remain here.
    call(sceCdReadClock, {kRdramSize - 4});
    EXPECT_EQ(v0(), 0u);
}

TEST_F(Libcdvd, ImageServesSectorsNoFileOwns) {
    folder.dir().write("iso/README.TXT", "an image for the sector reads");
    const fs::path image = folder.dir() / "disc.iso";
    // Builds a small ISO 9660 image from the folder, so the expected sectors can be taken from the
    // image file itself.
    const auto made = testing_support::runProcess(
        {XORRISO_BIN, "-as", "mkisofs", "-quiet", "-o", image.string(), (folder.dir() / "iso").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    folder.useImage(image);
    const uint32_t sectors = static_cast<uint32_t>(fs::file_size(image) / 2048);
    ASSERT_EQ(discImageSectorCount(), sectors);
    // Image sectors count from 0, so the number of sectors is the first unmapped one.
    EXPECT_TRUE(isDiscSectorMapped(sectors - 1));
    EXPECT_FALSE(isDiscSectorMapped(sectors));

    std::vector<char> expected(3 * 2048);
    std::ifstream(image, std::ios::binary).seekg(16 * 2048).read(expected.data(), 3 * 2048);
    EXPECT_EQ(read(16, 3, kBuffer), 1);
    EXPECT_EQ(std::memcmp(at(kBuffer), expected.data(), expected.size()), 0);
    // Sector 16 holds the first ISO 9660 volume descriptor, whose identifier follows a one-byte
    // type.
    EXPECT_EQ(std::memcmp(at(kBuffer + 1), "CD001", 5), 0);

    CaptureStderr();
    // The first of the two sectors exists, but the range leaves the image and the whole read
    // fails. A read past the end of a found file is filled with zeros instead.
    EXPECT_EQ(read(sectors - 1, 2, kBuffer), 0);
    EXPECT_EQ(read(sectors, 1, kBuffer), 0);
    GetCapturedStderr();
}

}  // namespace
