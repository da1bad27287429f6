/*
 * Runs the file system helpers against real temporary folders and compares the results with what
 * the operating system reports. The FsTree fixture builds a tree with hidden entries, links that
 * form cycles and a dangling link, and its find helper turns a listing into name and attribute
 * pairs for comparison. The plain tests need less and fill a temporary folder of their own.
 * Several tables share one folder between their cases, so the order of those cases matters.
 */
#include "common/FsUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ErrorDesc.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::TempDir;

namespace {

// Gives the expected value wherever links are resolved, since the temporary folder's own path may
// pass through a link. Yields an empty string when the path cannot be resolved.
std::string realPathOf(const fs::path& path) {
    // With a null buffer realpath allocates the result with malloc, so it has to be released with
    // free, which accepts null after a failure.
    char* real = ::realpath(path.c_str(), nullptr);
    std::string out = real ? real : "";
    std::free(real);
    return out;
}

// root/
//   a.txt  .hidden.txt  .hiddendir/inner.txt
//   sub/ b.TXT  readonly.txt (mode 0444)  loop -> ..
//   self -> .      broken -> missing
class FsTree : public testing::Test {
protected:
    void SetUp() override {
        dir.write("a.txt", "aaa");
        dir.write(".hidden.txt", "h");
        dir.write(".hiddendir/inner.txt", "i");
        dir.write("sub/b.TXT", "bb");
        ::chmod(dir.write("sub/readonly.txt", "r").c_str(), 0444);
        // The target is relative to the link's own folder, so sub/loop leads back to the root, as
        // self does. A walk that entered both without remembering where it had been would not end.
        // The links come after the writes because sub must exist first.
        fs::create_directory_symlink("..", dir / "sub/loop");
        fs::create_directory_symlink(".", dir / "self");
        // Creating a symbolic link does not check its target, so this succeeds although nothing
        // called missing exists.
        fs::create_symlink("missing", dir / "broken");
    }
    std::string root() const { return dir.path().string(); }

    // In the expected lists, attribute 1 appears on folders and links to folders, 2 on the file
    // with mode 0444, and 0 on the rest.
    struct Listed {
        std::string name;
        uint32_t attributes;
        bool operator==(const Listed&) const = default;
    };
    // Checks the return value with a non-fatal expectation, so the list still comes back and a
    // mismatch in either one is reported.
    std::vector<Listed> find(const char* pattern, uint32_t flags, bool expectFound = true) {
        std::vector<FsFindData> results;
        EXPECT_EQ(FsUtil::FindFiles(root().c_str(), pattern, flags, results), expectFound);
        std::vector<Listed> out;
        for (const auto& r : results) out.push_back({r.fileName, r.attributes});
        return out;
    }

    // The fixture is constructed anew for each test, so changes to the tree do not reach the next
    // one.
    TempDir dir;
};

// Sorting is included because ElementsAre compares in order, while the order in which a folder
// yields its entries is unspecified. Recursion and hidden entries are left for the tests to add.
constexpr uint32_t kAll = FindListFiles | FindListDirectories | FindRelativeNames | FindSort;

}  // namespace

TEST_F(FsTree, RecursiveListingVisitsEachRealFolderOnce) {
    // self and sub/loop are listed but not entered, as both lead to the root, which is already
    // being visited. Folders sort ahead of files and names sort within each group, so sub/loop
    // precedes a.txt. The dangling link counts as a file.
    EXPECT_THAT(find("*", kAll | FindRecurse),
                ElementsAre(Listed{"self", 1}, Listed{"sub", 1}, Listed{"sub/loop", 1}, Listed{"a.txt", 0},
                            Listed{"broken", 0}, Listed{"sub/b.TXT", 0}, Listed{"sub/readonly.txt", 2}));
}

TEST_F(FsTree, HiddenEntriesOnlyOnRequest) {
    // The flag also opens hidden folders to the descent: inner.txt has a visible name, yet it is
    // absent from the listing above because its folder is hidden.
    EXPECT_THAT(find("*", kAll | FindRecurse | FindIncludeHidden),
                ElementsAre(Listed{".hiddendir", 1}, Listed{"self", 1}, Listed{"sub", 1}, Listed{"sub/loop", 1},
                            Listed{".hidden.txt", 0}, Listed{".hiddendir/inner.txt", 0}, Listed{"a.txt", 0},
                            Listed{"broken", 0}, Listed{"sub/b.TXT", 0}, Listed{"sub/readonly.txt", 2}));
}

TEST_F(FsTree, PatternsSelectNames) {
    // Wildcards ignore case and do not stop the descent; plain names match exactly.
    EXPECT_THAT(find("*.txt", FindListFiles | FindRelativeNames | FindSort | FindRecurse),
                ElementsAre(Listed{"a.txt", 0}, Listed{"sub/b.TXT", 0}, Listed{"sub/readonly.txt", 2}));
    EXPECT_THAT(find("b.txt", FindListFiles | FindRelativeNames | FindRecurse, false), ElementsAre());
    // The pattern is compared with the entry's own name, while the result carries the path
    // relative to the listed folder.
    EXPECT_THAT(find("b.TXT", FindListFiles | FindRelativeNames | FindRecurse), ElementsAre(Listed{"sub/b.TXT", 0}));
    EXPECT_THAT(find("s*", FindListDirectories | FindRelativeNames | FindSort),
                ElementsAre(Listed{"self", 1}, Listed{"sub", 1}));
    EXPECT_THAT(find("*.none", kAll | FindRecurse, false), ElementsAre());
}

TEST_F(FsTree, FullNamesStartWithTheListedFolder) {
    std::vector<FsFindData> results;
    // The doubled separator at the end has to collapse, so that the name is the root, one slash
    // and a.txt.
    ASSERT_TRUE(FsUtil::FindFiles((root() + "//").c_str(), "a.txt", FindListFiles, results));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].fileName, root() + "/a.txt");
    EXPECT_EQ(results[0].size, 3u);
    // A minute of slack allows for a slow run and for coarse file times.
    EXPECT_LE(std::abs(results[0].modificationTime - std::time(nullptr)), 60);

    // Listing the root folder: its own "/" is the separator.
    const std::string real = realPathOf(dir.path());
    // For /tmp/x the second slash is at index 4, so three characters are taken, giving tmp. With a
    // single component find returns npos, and substr clamps the count to the end of the string.
    const std::string top = real.substr(1, real.find('/', 1) - 1);  // the first folder of the temp folder's path
    ASSERT_TRUE(FsUtil::FindFiles("/", top.c_str(), FindListDirectories, results));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].fileName, "/" + top);
}

TEST_F(FsTree, KeepResultsAppendsAndSortCoversTheWholeList) {
    // The kept entry sorts after a.txt, which is appended behind it, so only a sort over old and
    // new entries together gives the expected order.
    std::vector<FsFindData> results{{0, 0, "zz-kept", 0, 0}};
    ASSERT_TRUE(FsUtil::FindFiles(root().c_str(), "a.txt",
                                  FindListFiles | FindRelativeNames | FindKeepResults | FindSort, results));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].fileName, "a.txt");
    EXPECT_EQ(results[1].fileName, "zz-kept");

    ASSERT_TRUE(FsUtil::FindFiles(root().c_str(), "a.txt", FindListFiles, results));
    EXPECT_EQ(results.size(), 1u);  // cleared without FindKeepResults
}

TEST_F(FsTree, MissingOrEmptyFoldersListNothing) {
    // Starts with one blank entry, so the empty list afterwards shows that old results are cleared
    // even when the folder cannot be listed.
    std::vector<FsFindData> results{{}};
    EXPECT_FALSE(FsUtil::FindFiles((dir / "nope").c_str(), "*", kAll, results));
    EXPECT_TRUE(results.empty());
    fs::create_directory(dir / "empty");
    // The result tells whether something was found, not whether the folder could be read: an empty
    // folder gives false as well.
    EXPECT_FALSE(FsUtil::FindFiles((dir / "empty").c_str(), "*", kAll, results));
    EXPECT_FALSE(FsUtil::FindFiles("", "*", kAll, results));
}

TEST_F(FsTree, CancelledListingStops) {
    struct Cancelled : FsProgress {
        bool IsCancelled() const override { return true; }
    } cancelled;
    std::vector<FsFindData> results;
    // The tree does contain matches, so false can only come from the cancellation.
    EXPECT_FALSE(FsUtil::FindFiles(root().c_str(), "*", kAll, results, &cancelled));
}

TEST_F(FsTree, ResolveRealPathFollowsLinks) {
    const std::string real = realPathOf(dir.path());
    struct Case {
        std::string path;
        std::string resolved;
    };
    // In sub/loop/sub/./b.TXT the link returns to the root, the second sub goes down again and the
    // dot is dropped, leaving sub/b.TXT under the real root.
    const Case cases[] = {
        {root(), real},
        {root() + "/self", real},
        {root() + "/sub/loop/sub/./b.TXT", real + "/sub/b.TXT"},
        {root() + "/self/sub/../a.txt", real + "/a.txt"},
        {root() + "/self/missing/x", real + "/missing/x"},  // the part that does not exist is kept
        {root() + "/broken", real + "/broken"},             // a dangling link stays
        {root() + "//sub///", real + "/sub"},
        {"/", "/"},
        {"/..", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FsUtil::ResolveRealPath(c.path), c.resolved);
    }
    // Changes the directory for the whole process. As a local object it is destroyed before the
    // fixture's folder, which contains the directory it enters.
    testing_support::ScopedCurrentDir inside(dir / "sub");
    // Resolved from sub: loop leads up to the root, where a.txt lies. An empty path stands for the
    // working directory itself.
    EXPECT_EQ(FsUtil::ResolveRealPath("loop/a.txt"), real + "/a.txt");
    EXPECT_EQ(FsUtil::ResolveRealPath(""), real + "/sub");
    EXPECT_EQ(FsUtil::GetWorkingDirectory(), real + "/sub");
}

TEST_F(FsTree, ExistenceQueriesFollowLinks) {
    EXPECT_TRUE(FsUtil::DirectoryExists((dir / "self").c_str()));
    EXPECT_FALSE(FsUtil::FileExists((dir / "self").c_str()));
    EXPECT_TRUE(FsUtil::FileExists((dir / "a.txt").c_str()));
    EXPECT_FALSE(FsUtil::DirectoryExists((dir / "a.txt").c_str()));
    EXPECT_FALSE(FsUtil::FileExists((dir / "broken").c_str()));
    EXPECT_FALSE(FsUtil::FileExists(""));
    EXPECT_FALSE(FsUtil::DirectoryExists(""));
}

TEST_F(FsTree, FileInfoDescribesFilesAndFolders) {
    FsStatData info;
    ASSERT_TRUE(FsUtil::GetFileInfo((dir / "sub/readonly.txt").c_str(), info));
    EXPECT_EQ(info.size, 1u);
    // The mask limits the check to these two bits, so other attributes may be set without failing
    // the test.
    EXPECT_EQ(info.attributes & (FsAttrDirectory | FsAttrReadOnly), FsAttrReadOnly);
    EXPECT_LE(std::abs(info.creationTime - std::time(nullptr)), 60);
    ASSERT_TRUE(FsUtil::GetFileInfo((dir / "self").c_str(), info));
    EXPECT_EQ(info.attributes & FsAttrDirectory, FsAttrDirectory);
    EXPECT_FALSE(FsUtil::GetFileInfo((dir / "nope").c_str(), info));
    EXPECT_FALSE(FsUtil::GetFileInfo("", info));
}

TEST(FsUtil, CreateDirectoryReportsWhatFailed) {
    TempDir dir;
    dir.write("file", "x");
    struct Case {
        const char* why;
        std::string path;
        bool recursive;
        bool created;
        std::string error;  // prefix of the description; empty: none recorded
    };
    // The cases run in order in one folder: two must still be absent when the missing parent is
    // tried, and is then created by the recursive case. An existing folder counts as success, but
    // an existing file does not. On Linux errno 2 is ENOENT, 17 is EEXIST and 20 is ENOTDIR.
    const Case cases[] = {
        {"existing folder", dir.path().string(), false, true, ""},
        {"new folder", (dir / "one").string(), false, true, ""},
        {"missing parent", (dir / "two/three").string(), false, false, "mkdir() failed: errno 2: "},
        {"recursive", (dir / "two/three/four").string(), true, true, ""},
        {"recursive, trailing separator", (dir / "five//six/").string(), true, true, ""},
        {"through a file", (dir / "file/sub/deeper").string(), true, false, "mkdir() failed: errno 20: "},
        {"onto a file", (dir / "file").string(), true, false, "mkdir() failed: errno 17: "},
        {"empty", "", true, false, "Path is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh record for each case, so a success has to leave it empty and cannot inherit
        // earlier text.
        ErrorDesc error;
        EXPECT_EQ(FsUtil::CreateDirectory(c.path.c_str(), c.recursive, &error), c.created);
        if (c.error.empty()) {
            EXPECT_EQ(error.GetDescription(), "");
        } else {
            EXPECT_THAT(error.GetDescription(), StartsWith(c.error));
        }
        if (c.created) {
            EXPECT_TRUE(FsUtil::DirectoryExists(c.path.c_str()));
        }
    }
    EXPECT_TRUE(FsUtil::CreateDirectory((dir / "seven/eight").c_str(), true));  // no error record wanted
    EXPECT_TRUE(FsUtil::EnsureDirectory((dir / "seven/eight").c_str(), false));
    EXPECT_FALSE(FsUtil::EnsureDirectory((dir / "nine/ten").c_str(), false));
}

TEST(FsUtil, DeleteFileOnlyDeletesFiles) {
    TempDir dir;
    const auto file = dir.write("doomed", "x");
    fs::create_directory(dir / "folder");
    struct Case {
        const char* why;
        std::string path;
        bool deleted;
        const char* error;
    };
    // The second case relies on the first having removed the file. A folder is refused with the
    // same text as a missing file.
    const Case cases[] = {
        {"file", file.string(), true, ""},
        {"already gone", file.string(), false, "File does not exist."},
        {"folder", (dir / "folder").string(), false, "File does not exist."},
        {"empty", "", false, "Path is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ErrorDesc error;
        EXPECT_EQ(FsUtil::DeleteFile(c.path.c_str(), &error), c.deleted);
        EXPECT_EQ(error.GetDescription(), c.error);
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST(FsUtil, WholeFilesRoundTrip) {
    TempDir dir;
    const std::string path = (dir / "data.bin").string();
    // The length is given explicitly because the first byte is zero and would end a C string: two
    // control bytes, four letters and 0xFF make 7.
    const std::string bytes("\x00\x01text\xFF", 7);
    ASSERT_TRUE(FsUtil::WriteWholeFile(path.c_str(), bytes.data(), bytes.size()));
    EXPECT_EQ(FsUtil::ReadTextFile(path.c_str()), bytes);
    const auto read = FsUtil::ReadWholeFile(path.c_str());
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), bytes);

    // A null pointer is accepted when the length is 0, and the call must also truncate the 7 bytes
    // written before.
    ASSERT_TRUE(FsUtil::WriteWholeFile(path.c_str(), nullptr, 0));
    const auto empty = FsUtil::ReadWholeFile(path.c_str());
    ASSERT_TRUE(empty.has_value());  // an empty file is an empty vector, not a failure
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(FsUtil::ReadTextFile(path.c_str()), "");

    EXPECT_FALSE(FsUtil::ReadWholeFile((dir / "missing").c_str()));
    EXPECT_FALSE(FsUtil::ReadTextFile((dir / "missing").c_str()));
    EXPECT_FALSE(FsUtil::WriteWholeFile((dir / "no/such/folder").c_str(), "x", 1));
}

TEST(FsUtil, WriteWholeFileReportsBytesLostAtClose) {
    // On Linux, writes to this device fail as if the disk were full; systems without it skip the
    // test.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    EXPECT_FALSE(FsUtil::WriteWholeFile("/dev/full", "x", 1));  // buffered, lost when flushed at close
}

TEST(FsUtil, OpenFileRecordsErrnoAndLeavesItSet) {
    TempDir dir;
    ErrorDesc error;
    // Cleared first, so that ENOENT afterwards stems from this call and has survived the filling
    // of the record.
    errno = 0;
    EXPECT_EQ(FsUtil::OpenFile((dir / "missing").c_str(), "rb", &error), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(error.GetKind(), ErrorDesc::Kind::Errno);
    EXPECT_THAT(error.GetDescription(), StartsWith("errno 2: "));
    EXPECT_FALSE(FsUtil::OpenManagedFile((dir / "missing").c_str(), "rb"));
}

TEST(FsUtil, OpenFileSizeKeepsThePosition) {
    TempDir dir;
    const auto path = dir.write("ten", "0123456789");
    const auto file = FsUtil::OpenManagedFile(path.c_str(), "rb");
    ASSERT_TRUE(file);
    ASSERT_EQ(FsUtil::FSeek64(file.get(), 4, SEEK_SET), 0);
    EXPECT_EQ(FsUtil::GetOpenFileSize(file.get()), 10);
    // The byte at offset 4 is '4', which shows that asking for the size put the position back.
    EXPECT_EQ(std::fgetc(file.get()), '4');
    const auto bytes = FsUtil::ReadOpenFileBytes(file.get());  // always from the start
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 10u);
}

TEST(FsUtil, ProgramPathIsThisTestProgram) {
    const std::string path = FsUtil::GetProgramPath();
    // On Linux this link points at the running executable. The next check also ties the test to a
    // path containing common_tests, so renaming the program breaks it.
    EXPECT_EQ(path, realPathOf("/proc/self/exe"));
    EXPECT_THAT(path, HasSubstr("common_tests"));
}
