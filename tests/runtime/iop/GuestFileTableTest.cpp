/*
 * Opens, reads, writes and seeks guest files through a GuestFileTable and compares the results
 * with real files in a temporary folder. A guest path is looked up below one of the roots or, for
 * rom0, in a map of byte vectors. The table then hands out a descriptor that later calls use.
 * Descriptors carry on counting within a test, so the expected numbers depend on the order of the
 * opens.
 */
#include "runtime/iop/GuestFileTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace orun::iop;
using testing_support::TempDir;

namespace {

// Reads in binary mode so that no bytes are translated. A file that cannot be opened gives an
// empty string.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class GuestFileTableTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "host");
        fs::create_directories(dir / "disc");
        fs::create_directories(dir / "mc0");
        roots = {dir / "host", dir / "disc", dir / "mc0"};
        // The key is lower case while the tests open "rom0:ROMVER", so the lookup has to ignore
        // the guest's case.
        rom0["romver"] = {'0', '1', '2', '3'};
    }

    TempDir dir;
    HostPathRoots roots;
    Rom0FileMap rom0;
    GuestFileTable table;
};

TEST(GuestFileModes, FollowTheAccessAndFlagTable) {
    struct Case {
        uint32_t flags;
        const char* mode;
    };
    // Without the write bit the mode is "rb", even with create and truncate. For read-write,
    // truncate wins over append, and create alone gives "r+b", which fails on a missing file.
    constexpr Case kCases[] = {
        {kOpenRead, "rb"},
        {0, "rb"},
        {kOpenRead | kOpenCreate | kOpenTruncate, "rb"},
        {kOpenRead | kOpenWrite | kOpenTruncate, "w+b"},
        {kOpenRead | kOpenWrite | kOpenTruncate | kOpenAppend, "w+b"},
        {kOpenRead | kOpenWrite | kOpenAppend, "a+b"},
        {kOpenRead | kOpenWrite | kOpenCreate, "r+b"},
        {kOpenWrite | kOpenAppend | kOpenCreate, "ab"},
        {kOpenWrite | kOpenCreate, "wb"},
        {kOpenWrite | kOpenTruncate, "wb"},
        {kOpenWrite, "r+b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.flags);
        EXPECT_STREQ(streamModeForFlags(c.flags), c.mode);
    }
}

TEST_F(GuestFileTableTest, DescriptorsStartAtThreeAndAreNeverReused) {
    dir.write("host/a.bin", "abc");
    const int32_t first = table.open("host:A.BIN", kOpenRead, roots, rom0);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(table.close(first), 0);
    EXPECT_EQ(table.close(first), -1);
    EXPECT_EQ(table.open("host:a.bin", kOpenRead, roots, rom0), 4);
    // A failed open uses up no descriptor: 4 was the last one given out, and the next success gets
    // 5.
    EXPECT_EQ(table.open("host:missing.bin", kOpenRead, roots, rom0), -1);
    EXPECT_EQ(table.open("host:a.bin", kOpenRead, roots, rom0), 5);
    EXPECT_EQ(table.read(99, nullptr, 0), -1);
}

TEST_F(GuestFileTableTest, CreatesAndRefusesAsTheFlagsSay) {
    EXPECT_EQ(table.open("host:new.bin", kOpenWrite, roots, rom0), -1);  // no create: "r+b" fails
    EXPECT_FALSE(fs::exists(dir / "host" / "new.bin"));

    const int32_t fd = table.open("host:new.bin", kOpenWrite | kOpenCreate, roots, rom0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(table.write(fd, "hello", 5), 5);
    // Closing flushes the stream; before that, the bytes might not be in the file yet.
    table.close(fd);
    EXPECT_EQ(readAll(dir / "host" / "new.bin"), "hello");

    // Read-write with create of a missing file goes through the second "w+b" attempt.
    const int32_t rw = table.open("host:rw.bin", kOpenRead | kOpenWrite | kOpenCreate, roots, rom0);
    ASSERT_GE(rw, 3);
    EXPECT_EQ(table.write(rw, "xy", 2), 2);
    // C streams need a reposition between writing and reading. This seek provides it and also goes
    // back to the first byte.
    EXPECT_EQ(table.seek(rw, 0, 0), 0);
    char back[2] = {};
    EXPECT_EQ(table.read(rw, back, 2), 2);
    EXPECT_EQ(std::string(back, 2), "xy");

    // Exclusive create fails here because the lines above have already made rw.bin.
    EXPECT_EQ(table.open("host:rw.bin", kOpenRead | kOpenWrite | kOpenCreate | kOpenExclusive, roots, rom0), -1);
    EXPECT_EQ(table.open("host:", kOpenRead, roots, rom0), -1);  // a folder is no stream
    EXPECT_EQ(table.open("host:../escape.bin", kOpenWrite | kOpenCreate, roots, rom0), -1);
    EXPECT_FALSE(fs::exists(dir / "escape.bin"));
}

TEST_F(GuestFileTableTest, Rom0FilesAreReadOnlyCopies) {
    // Write or create flags are refused for rom0 even though the file exists.
    EXPECT_EQ(table.open("rom0:ROMVER", kOpenRead | kOpenWrite, roots, rom0), -1);
    EXPECT_EQ(table.open("rom0:ROMVER", kOpenRead | kOpenCreate, roots, rom0), -1);
    EXPECT_EQ(table.open("rom0:OTHER", kOpenRead, roots, rom0), -1);
    const int32_t fd = table.open("rom0:ROMVER", kOpenRead, roots, rom0);
    ASSERT_GE(fd, 3);
    rom0["romver"][0] = 'X';  // the open file keeps its own copy
    char buffer[8] = {};
    EXPECT_EQ(table.read(fd, buffer, 8), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(table.write(fd, "z", 1), -1);
    // The end of the 4-byte copy is a valid position, but one past it, below 0 or with origin 3 is
    // not. The failed seeks leave the position at 4, which is why -2 from the current position
    // gives 2.
    EXPECT_EQ(table.seek(fd, 0, 2), 4);
    EXPECT_EQ(table.read(fd, buffer, 1), 0);
    EXPECT_EQ(table.seek(fd, 1, 2), -1);
    EXPECT_EQ(table.seek(fd, -1, 0), -1);
    EXPECT_EQ(table.seek(fd, 0, 3), -1);
    EXPECT_EQ(table.seek(fd, -2, 1), 2);
}

TEST_F(GuestFileTableTest, HostSeeksStayInTheSigned32BitRange) {
    dir.write("host/hundred.bin", std::string(100, 'h'));
    const int32_t fd = table.open("host:hundred.bin", kOpenRead, roots, rom0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(table.seek(fd, 0, 2), 100);
    EXPECT_EQ(table.seek(fd, -10, 1), 90);
    // 1 << 31 is 2147483648, one more than a signed 32-bit value can hold.
    EXPECT_EQ(table.seek(fd, int64_t{1} << 31, 0), -1);
    EXPECT_EQ(table.seek(fd, -1, 0), -1);
    EXPECT_EQ(table.seek(fd, 0, 1), 90);  // the failed seeks moved nothing
}

}  // namespace
