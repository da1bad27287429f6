/*
 * Tests a table that decides for a 64-bit scanline key whether the C routine is used, backed by an
 * optional text file of keys and y/n flags. A test prepares a file in its own temporary folder,
 * asks UseCFor, and then compares the answer, the file's text, the folder's entry count and the
 * log. An unknown key answers false and is added to the table, which rewrites the file unless its
 * text is not a list of choices.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/FsUtil.h"
#include "moltra/GS/Renderers/SW/GSCScanlineSelection.h"
#include "moltra/GS/Renderers/SW/GSDrawScanline.h"
#include "tests/common/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using testing_support::LogCapture;
using testing_support::TempDir;

// An unreadable file yields a marker text, so a comparison fails with a clear message instead of
// the test stopping on an empty optional.
std::string read(const std::filesystem::path& p) {
    return FsUtil::ReadTextFile(p.c_str()).value_or("<missing>");
}

// Builds an expected file line: key 0x10 with 'N' starts "0000000000000010 N ". The description
// comes from DescribeScanlineKey itself, so the tests pin the layout and not its wording. The head
// takes 19 characters and a terminator, well within 32.
std::string line(uint64_t key, char flag) {
    char head[32];
    std::snprintf(head, sizeof(head), "%016llX %c ", static_cast<unsigned long long>(key), flag);
    return head + isa_native::GSDrawScanline::DescribeScanlineKey(key) + "\n";
}

// Counts files and subfolders directly inside the folder, without descending, so a leftover
// temporary file raises the number.
size_t entriesIn(const std::filesystem::path& folder) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(GSCScanlineSelection, WithoutAFileEveryKeyIsGenerated) {
    TempDir dir;
    GSCScanlineSelection selection(std::nullopt);
    EXPECT_FALSE(selection.UseCFor(0x1A2B));
    EXPECT_EQ(entriesIn(dir.path()), 0u);
}

TEST(GSCScanlineSelection, MissingFileIsCreatedWithTheKey) {
    TempDir dir;
    GSCScanlineSelection selection((dir / "choices.txt").string());
    EXPECT_FALSE(selection.UseCFor(0x10));
    EXPECT_EQ(read(dir / "choices.txt"), line(0x10, 'N'));
    EXPECT_EQ(entriesIn(dir.path()), 1u) << "no temporary file is left";
}

TEST(GSCScanlineSelection, ReadsTheChoicesOfTheFile) {
    static constexpr struct {
        const char* text;
        bool useC;
        const char* warning;
    } kCases[] = {
        {"1a2b y\n", true, nullptr},          {"1a2b Y anything after the flag\n", true, nullptr},
        {"1a2b n\n", false, nullptr},         {"1a2b x\n", false, "Failed to parse 1a2b x: Not y/n"},
        {"1a2b y\n1a2b n\n", false, nullptr},  // a later line wins
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        const auto path = dir.write("choices.txt", c.text);
        LogCapture log;
        GSCScanlineSelection selection(path.string());
        EXPECT_EQ(selection.UseCFor(0x1A2B), c.useC);
        if (c.warning) {
            EXPECT_TRUE(log.Contains(c.warning));
        }
        EXPECT_EQ(read(path), c.text) << "a known key does not rewrite the file";
    }
}

TEST(GSCScanlineSelection, NewKeyRewritesTheFileInKeyOrder) {
    TempDir dir;
    // The keys are out of order, with a blank line and an old description. The rewrite must sort
    // them, drop the blank line, renew the description and write the flag in upper case.
    const auto path = dir.write("choices.txt", "00000000000000FF Y old description\n\n0000000000000001 n\n");
    GSCScanlineSelection selection(path.string());
    EXPECT_FALSE(selection.UseCFor(0x80));
    EXPECT_TRUE(selection.UseCFor(0xFF));
    EXPECT_EQ(read(path), line(0x1, 'N') + line(0x80, 'N') + line(0xFF, 'Y'));
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(GSCScanlineSelection, FileOfOtherTextIsLeftUntouched) {
    // One valid choice among other text: it still counts, but the file must not be rewritten,
    // since that would lose the notes.
    const std::string text = "Some notes\nthat are not choices\r\n1a2b y\n";
    TempDir dir;
    const auto path = dir.write("notes.txt", text);
    LogCapture log;
    GSCScanlineSelection selection(path.string());
    EXPECT_TRUE(selection.UseCFor(0x1A2B));
    EXPECT_FALSE(selection.UseCFor(0x99));
    EXPECT_FALSE(selection.UseCFor(0x99)) << "the new key is kept in memory";
    EXPECT_EQ(read(path), text);
    EXPECT_TRUE(log.Contains("Failed to process line Some notes"));
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(GSCScanlineSelection, FolderIsNotReplaced) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    GSCScanlineSelection selection((dir / "folder").string());
    // The path names a folder, so saving cannot succeed; the answer must still come, and no
    // temporary file may stay beside it.
    EXPECT_FALSE(selection.UseCFor(0x5));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(GSCScanlineSelection, UnwritableFolderWarnsAndKeepsTheChoice) {
    TempDir dir;
    LogCapture log;
    // The parent folder does not exist, so the write fails while the key is still remembered.
    GSCScanlineSelection selection((dir / "missing" / "choices.txt").string());
    EXPECT_FALSE(selection.UseCFor(0x7));
    EXPECT_TRUE(log.Contains("Failed to write C draw scanline usage config: No such file or directory"));
    // Clears the first warning, so the empty log below proves that the second call made no new
    // attempt to write.
    log.Clear();
    EXPECT_FALSE(selection.UseCFor(0x7));
    EXPECT_TRUE(log.Lines().empty()) << "a known key is not written again";
}

}  // namespace
