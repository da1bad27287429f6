/*
 * Checks how guest paths are split into device and path, turned into host paths below a root, and
 * described by a stat call. Resolving builds on the parsed form: it picks the device's root,
 * matches each component without regard to case, and refuses a result that leaves the root,
 * whether through ".." or through a link. Opening and stat calls must refuse the same paths, which
 * the link tests check through GuestFileTable and statGuestPath. Each fixture test works in its
 * own temporary folder.
 */
#include "runtime/iop/GuestPaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/iop/GuestFileTable.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace orun::iop;
using testing_support::TempDir;

namespace {

// One guest path and the three parts it must split into; the two strings are empty when no device
// is recognised.
struct ParseCase {
    const char* text;
    GuestDeviceKind kind;
    const char* device;
    const char* path;
};

// Device names come out in lower case while the path keeps its case. Backslashes turn into
// slashes, leading separators go, and a numeric version after the last ';' is cut. Text without a
// device prefix belongs to cdrom0. A native path is kept exactly as written.
constexpr ParseCase kParseCases[] = {
    {"HOST0:\\DATA\\A.BIN", GuestDeviceKind::Host, "host0", "DATA/A.BIN"},
    {"host:dir/file.txt", GuestDeviceKind::Host, "host", "dir/file.txt"},
    {"CdRom0:\\MODULES\\PAD.IRX;1", GuestDeviceKind::Cdrom, "cdrom0", "MODULES/PAD.IRX"},
    {"cdrom:/a/b", GuestDeviceKind::Cdrom, "cdrom", "a/b"},
    {"\\MODULES\\SIO2MAN.IRX;1", GuestDeviceKind::Cdrom, "cdrom0", "MODULES/SIO2MAN.IRX"},
    {"plain.bin", GuestDeviceKind::Cdrom, "cdrom0", "plain.bin"},
    {"mc0:SAVE/DATA", GuestDeviceKind::MemoryCard, "mc0", "SAVE/DATA"},
    {"rom0:ROMVER", GuestDeviceKind::Rom0, "rom0", "ROMVER"},
    {"cdrom0:FILE;", GuestDeviceKind::Cdrom, "cdrom0", "FILE;"},      // a lone ';' stays
    {"cdrom0:FILE;1A", GuestDeviceKind::Cdrom, "cdrom0", "FILE;1A"},  // not a version
    {"cdrom0:A;1;2", GuestDeviceKind::Cdrom, "cdrom0", "A;1"},        // only the last ';' counts
    {"C:\\games\\x.bin", GuestDeviceKind::Native, "native", "C:\\games\\x.bin"},
    {"C:x", GuestDeviceKind::None, "", ""},  // no separator after the colon, so not native
    {"mc1:SAVE", GuestDeviceKind::None, "", ""},
    {"host1:x", GuestDeviceKind::None, "", ""},
    {"", GuestDeviceKind::None, "", ""},
};

TEST(GuestPaths, ParsesDevicePrefixesVersionsAndSeparators) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.text);
        const GuestPath p = parseGuestPath(c.text);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.device, c.device);
        EXPECT_EQ(p.path, c.path);
    }
}

// The name is the last component of the parsed path, so the version is already gone when ".IRX" is
// removed. An unrecognised device gives an empty name.
TEST(GuestPaths, ModuleNamesAreLowerCaseFileNamesWithoutIrx) {
    EXPECT_EQ(moduleNameFromPath(parseGuestPath("\\MODULES\\SIO2MAN.IRX;1")), "sio2man");
    EXPECT_EQ(moduleNameFromPath(parseGuestPath("host:arcade-boot/RQJV.IRX")), "rqjv");
    EXPECT_EQ(moduleNameFromPath(parseGuestPath("rom0:XSIO2MAN")), "xsio2man");
    EXPECT_EQ(moduleNameFromPath(parseGuestPath("cdrom0:.IRX")), ".irx");  // nothing left to keep
    EXPECT_EQ(moduleNameFromPath(parseGuestPath("mc1:X.IRX")), "");
}

class GuestPathRoots : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "host");
        fs::create_directories(dir / "disc" / "data");
        fs::create_directories(dir / "mc0");
        roots = {dir / "host", dir / "disc", dir / "mc0"};
    }

    TempDir dir;
    HostPathRoots roots;
};

TEST_F(GuestPathRoots, ResolvesBelowTheRootOfEachDevice) {
    fs::path out;
    ASSERT_TRUE(resolveHostPath("host:a/./b", roots, out));
    EXPECT_EQ(out, dir / "host" / "a" / "b");
    // ".." is allowed as long as the path stays below the root, and folder "a" does not have to
    // exist.
    ASSERT_TRUE(resolveHostPath("host:a/../b", roots, out));
    EXPECT_EQ(out, dir / "host" / "b");
    ASSERT_TRUE(resolveHostPath("mc0:SAVE", roots, out));
    EXPECT_EQ(out, dir / "mc0" / "SAVE");
    ASSERT_TRUE(resolveHostPath("\\X.BIN;1", roots, out));
    EXPECT_EQ(out, dir / "disc" / "X.BIN");
}

TEST_F(GuestPathRoots, RefusesEveryWayOut) {
    // Besides climbing out with "..", these cover a drive letter at the start or in the middle of
    // a path, devices that have no host folder, and a native path without the option.
    const char* refused[] = {"host:../data",     "host:a/../../x",  "host:C:/x", "cdrom0:\\..\\..\\etc\\passwd",
                             "mc0:SAVE/../../x", "rom0:ROMVER",     "mc1:x",     "C:\\games\\x.bin",
                             "cdrom0:d:\\x",     "host:data/c:/etc"};
    for (const char* path : refused) {
        SCOPED_TRACE(path);
        // Starts non-empty so that the check below proves a refusal clears it.
        fs::path out = "left over";
        EXPECT_FALSE(resolveHostPath(path, roots, out));
        EXPECT_TRUE(out.empty());
    }
    // Joining "a" to an empty root would give a path relative to the working directory, so a
    // device without a root is refused.
    HostPathRoots noHostRoot = roots;
    noHostRoot.hostRoot.clear();
    fs::path out;
    EXPECT_FALSE(resolveHostPath("host:a", noHostRoot, out));
}

TEST_F(GuestPathRoots, NativePathsOnlyUnderTheOption) {
    HostPathRoots native = roots;
    native.allowNativePaths = true;
    fs::path out;
    ASSERT_TRUE(resolveHostPath("C:\\tmp\\..\\x.bin", native, out));
    // The drive letter is dropped, the separators are converted and "tmp/.." cancels out, which
    // leaves "/x.bin".
    EXPECT_EQ(out, fs::path("/x.bin"));
    EXPECT_FALSE(resolveHostPath("C:\\tmp\\x.bin", roots, out));
}

TEST_F(GuestPathRoots, MatchesComponentsIgnoringCase) {
    dir.write("disc/data/track01.bin", "x");
    dir.write("disc/data/Exact.BIN", "y");
    fs::path out;
    ASSERT_TRUE(resolveHostPath("cdrom0:\\DATA\\TRACK01.BIN;1", roots, out));
    EXPECT_EQ(out, dir / "disc" / "data" / "track01.bin");
    ASSERT_TRUE(resolveHostPath("cdrom0:data/Exact.BIN", roots, out));
    EXPECT_EQ(out, dir / "disc" / "data" / "Exact.BIN");
    // A missing file keeps the guest's spelling below the last folder that matched.
    ASSERT_TRUE(resolveHostPath("cdrom0:DATA/NEW/FILE.BIN", roots, out));
    // "DATA" matched the folder "data" and takes its spelling. "NEW" matched nothing, so it and
    // everything after it stay as the guest wrote them.
    EXPECT_EQ(out, dir / "disc" / "data" / "NEW" / "FILE.BIN");
}

TEST_F(GuestPathRoots, StatsHostEntriesAndRom0Files) {
    dir.write("host/five.bin", "12345");
    Rom0FileMap rom0{{"romver", std::vector<uint8_t>(14, 'x')}};

    GuestFileStat st;
    ASSERT_TRUE(statGuestPath("host:FIVE.BIN", roots, rom0, st));
    EXPECT_FALSE(st.isDirectory);
    EXPECT_EQ(st.size, 5);
    EXPECT_FALSE(st.readOnly);
    // The file was written just now, so its time must be a large count of seconds since the Unix
    // epoch. Create and access times repeat the modify time.
    EXPECT_GT(st.modifyTime, 1'600'000'000);
    EXPECT_EQ(st.createTime, st.modifyTime);
    EXPECT_EQ(st.accessTime, st.modifyTime);

    ASSERT_TRUE(statGuestPath("cdrom0:DATA", roots, rom0, st));
    EXPECT_TRUE(st.isDirectory);
    EXPECT_EQ(st.size, 0);

    // Taking away the owner's write permission is what makes a host file count as read-only.
    fs::permissions(dir / "host" / "five.bin", fs::perms::owner_write, fs::perm_options::remove);
    ASSERT_TRUE(statGuestPath("host:five.bin", roots, rom0, st));
    EXPECT_TRUE(st.readOnly);

    // There is no host file behind a rom0 entry: its size comes from the map and its time is 0.
    ASSERT_TRUE(statGuestPath("rom0:ROMVER", roots, rom0, st));
    EXPECT_TRUE(st.readOnly);
    EXPECT_EQ(st.size, 14);
    EXPECT_EQ(st.modifyTime, 0);

    EXPECT_FALSE(statGuestPath("rom0:MISSING", roots, rom0, st));
    EXPECT_FALSE(statGuestPath("host:missing", roots, rom0, st));
    // Leaving the root by ".." is refused even when the path comes back to a file inside it.
    EXPECT_FALSE(statGuestPath("host:../host/five.bin", roots, rom0, st));
}

// Links below the roots: where each leads decides, not how the guest path reads. "@" in a target stands for the
// test folder.
struct LinkCase {
    const char* why;
    const char* link;  // below the test folder
    // A relative target is read from the folder that holds the link, so "../outside" in disc/Link
    // means the test folder's "outside".
    const char* target;
    const char* guestPath;
    bool resolves;
};

// Only the final place counts. "../../disc/data" seen from disc/data passes above the root but
// ends inside it, so it resolves. A new file below a link that leads out is refused although there
// is nothing there yet.
const LinkCase kLinkCases[] = {
    {"a sibling folder outside", "disc/Link", "../outside", "cdrom0:\\LINK\\SECRET.TXT;1", false},
    {"a new file through it", "disc/Link", "../outside", "cdrom0:link/new.txt", false},
    {"the file system root", "disc/top", "/", "cdrom0:top/etc/passwd", false},
    {"an absolute link outside", "host/abs", "@/outside", "host:abs/SECRET.TXT", false},
    {"a chain of links leading out", "mc0/one", "two", "mc0:one/SECRET.TXT", false},
    {"a dangling link out", "host/ghost", "../outside/ghost.txt", "host:ghost", false},
    {"a loop", "disc/loopA", "loopB", "cdrom0:loopA/x", false},
    {"a folder inside", "disc/alias", "data", "cdrom0:ALIAS/TRACK.BIN", true},
    {"an absolute link inside", "disc/inside", "@/disc/data", "cdrom0:inside/track.bin", true},
    {"out and back in", "disc/data/round", "../../disc/data", "cdrom0:data/round/track.bin", true},
    {"the root itself", "disc/self", ".", "cdrom0:self/data/track.bin", true},
    {"a new file in a linked folder", "disc/alias", "data", "cdrom0:alias/new.bin", true},
};

TEST_F(GuestPathRoots, LinksMayNotLeadOutOfTheRoot) {
    dir.write("outside/SECRET.TXT", "secret");
    dir.write("disc/data/track.bin", "t");
    // The second halves of two rows: mc0/one points to this link, which leads outside, and loopA
    // and loopB point at each other.
    fs::create_directory_symlink("../outside", dir / "mc0" / "two");
    fs::create_directory_symlink("loopA", dir / "disc" / "loopB");
    for (const LinkCase& c : kLinkCases) {
        SCOPED_TRACE(c.why);
        std::string target = c.target;
        // The absolute path of the test folder is known only at run time, so the table holds "@"
        // in its place.
        if (target[0] == '@') target = dir.path().string() + target.substr(1);
        const fs::path link = dir / c.link;
        std::error_code ec;
        // disc/Link and disc/alias occur in two rows each, and create_symlink fails if the name is
        // taken. Removing a symlink deletes the link and leaves its target alone.
        fs::remove(link, ec);
        fs::create_symlink(target, link);
        fs::path out = "left over";
        EXPECT_EQ(resolveHostPath(c.guestPath, roots, out), c.resolves) << out;
        if (!c.resolves) {
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST_F(GuestPathRoots, OpensNothingOutsideThroughALink) {
    dir.write("outside/SECRET.TXT", "secret");
    fs::create_directory_symlink("../outside", dir / "disc" / "Link");
    GuestFileTable table;
    const Rom0FileMap rom0;
    EXPECT_EQ(table.open("cdrom0:\\LINK\\SECRET.TXT;1", 0x1, roots, rom0), -1);
    EXPECT_EQ(table.open("cdrom0:link/new.txt", 0x2 | 0x200, roots, rom0), -1);
    // Looks in the outside folder itself, where a followed link would have put the file.
    EXPECT_FALSE(fs::exists(dir / "outside" / "new.txt"));
    GuestFileStat st;
    EXPECT_FALSE(statGuestPath("cdrom0:Link/SECRET.TXT", roots, rom0, st));
}

TEST_F(GuestPathRoots, TheRootItselfIsNoTargetForAChange) {
    fs::create_directory_symlink(".", dir / "host" / "here");
    // Different spellings of a root: "host:a/.." cancels down to nothing, and a lone backslash
    // means the root of cdrom0.
    const char* roots_[] = {"host:", "host:.", "host:a/..", "host0:./", "mc0:", "cdrom0:", "\\"};
    for (const char* path : roots_) {
        SCOPED_TRACE(path);
        fs::path out;
        EXPECT_TRUE(resolveHostPath(path, roots, out));  // the folder itself may still be looked at
        // Changing the root would hit the whole device folder, so this use is refused. The call
        // before has filled the output, so finding it empty shows that the refusal cleared it.
        EXPECT_FALSE(resolveHostPath(path, roots, out, GuestPathUse::Change));
        EXPECT_TRUE(out.empty());
    }
    // A link is changed itself, not followed: removing "here" removes the link, not the root.
    fs::path out;
    ASSERT_TRUE(resolveHostPath("host:here", roots, out, GuestPathUse::Change));
    EXPECT_EQ(out, dir / "host" / "here");
    // A link in the middle of the path is allowed because it leads back into the root, and the
    // result keeps the link's name instead of the folder it points to.
    ASSERT_TRUE(resolveHostPath("host:here/file", roots, out, GuestPathUse::Change));
    EXPECT_EQ(out, dir / "host" / "here" / "file");
}

}  // namespace
