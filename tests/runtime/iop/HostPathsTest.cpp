// Host paths: the process-wide record, its completion, the ELF's folders, and guest-relative paths
// that must stay under their root.

#include "runtime/iop/HostPaths.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedCurrentDir;
using testing_support::TempDir;

TEST(HostPaths, NormalisationMakesPathsAbsoluteAndLexicallyNormal) {
    // The expected value is built from fs::current_path() rather than dir.path(), because the
    // system may report the working directory with symlinks resolved. The input is then joined to
    // that folder and reduced as text: "a/./b/../c" drops "." and cancels "b/..", leaving "a/c".
    // An empty path stays empty instead of becoming the folder itself.
    TempDir dir;
    const ScopedCurrentDir here(dir.path());
    EXPECT_EQ(normalizeHostPath(""), fs::path());
    EXPECT_EQ(normalizeHostPath("a/./b/../c"), fs::current_path() / "a/c");
    EXPECT_EQ(normalizeHostPath("/x//y/../z"), fs::path("/x/z"));
}

TEST(HostPaths, StoringCompletesEmptyFieldsFromTheElf) {
    // Fields that are given win over derived ones: discRoot stays "/discs/zor7", while the empty
    // folders come from the cleaned ELF path. cdImagePath has nothing to be derived from and stays
    // empty.
    storeHostPaths(HostPaths{"/games/zor7/./main.elf", {}, {}, "/discs/zor7", {}, {}});
    const HostPaths& p = hostPaths();
    EXPECT_EQ(p.elfPath, fs::path("/games/zor7/main.elf"));
    EXPECT_EQ(p.elfFolder, fs::path("/games/zor7"));
    EXPECT_EQ(p.hostRoot, fs::path("/games/zor7"));
    EXPECT_EQ(p.discRoot, fs::path("/discs/zor7"));
    EXPECT_EQ(p.memoryCardFolder, fs::path("/games/zor7/mc0"));
    EXPECT_EQ(p.cdImagePath, fs::path());
}

TEST(HostPaths, AnElfPointsEveryFolderAtItsOwn) {
    // Fills the shared record with foreign values first, so a folder that was not replaced would
    // show up as "/old".
    storeHostPaths(HostPaths{{}, "/old", "/old/host", "/old/disc", "/old/mc", "/old/cd.iso"});
    TempDir dir;
    const ScopedCurrentDir here(dir.path());
    configureHostPathsForElf("roms/../game/zor7.elf");
    const HostPaths& p = hostPaths();
    const fs::path folder = fs::current_path() / "game";
    EXPECT_EQ(p.elfPath, folder / "zor7.elf");
    EXPECT_EQ(p.elfFolder, folder);
    EXPECT_EQ(p.hostRoot, folder);
    EXPECT_EQ(p.discRoot, folder);
    EXPECT_EQ(p.memoryCardFolder, folder / "mc0");
    EXPECT_EQ(p.cdImagePath, fs::path("/old/cd.iso"));  // only its own writer changes it
}

}  // namespace
