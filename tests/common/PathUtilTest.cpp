/*
 * Pins the string handling of the path helpers with tables of inputs and expected results. Both
 * slashes and backslashes count as separators, but they are treated differently: Join rewrites
 * both of its parts, AppendComponent only the text it adds, and the splitting functions return
 * pieces with their original separators.
 */
#include "common/PathUtil.h"

#include <string>

#include <gtest/gtest.h>

TEST(PathUtil, AppendComponentNormalisesSeparators) {
    struct Case {
        std::string target;
        const char* text;
        const char* expected;
    };
    // The target's own text stays as it is, so "base\" keeps its backslash. No separator is put in
    // between, so "base" and "a" run together as "basea", but a leading separator is dropped when
    // the target already ends in one.
    const Case cases[] = {
        {"", "\\\\server\\share", "//server/share"},  // network prefix kept
        {"", "\\\\\\x", "/x"},                        // three backslashes collapse to one
        {"", "//x", "/x"},
        {"base/", "//x", "base/x"},
        {"base\\", "x", "base\\x"},
        {"base", "a//b\\\\c/", "basea/b/c/"},
        {"", "", ""},
        {"keep", "", "keep"},
    };
    // Taken by value because AppendComponent edits the target in place.
    for (auto c : cases) {
        SCOPED_TRACE(c.target + " + " + c.text);
        PathUtil::AppendComponent(c.target, c.text);
        EXPECT_EQ(c.target, c.expected);
    }
}

TEST(PathUtil, JoinPutsOneSeparatorAtTheJoint) {
    struct Case {
        const char* a;
        const char* b;
        const char* joined;
    };
    // An empty second part adds no separator, and trailing ones are dropped, except that "/" alone
    // stays "/". An empty first part still puts a separator in front.
    const Case cases[] = {
        {"/games/", "\\cfg//x.ini", "/games/cfg/x.ini"},
        {"", "name", "/name"},
        {"dir", "", "dir"},
        {"dir///", "", "dir"},
        {"/", "name", "/name"},
        {"/", "", "/"},
        {"a\\b", "c\\", "a/b/c"},
        {"textures", "SLUS-20001/replacements", "textures/SLUS-20001/replacements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(PathUtil::Join(c.a, c.b), c.joined);
    }
}

TEST(PathUtil, SplitsPathsAtTheLastSeparator) {
    struct Case {
        const char* path;
        const char* directory;  // null: no separator
        const char* fileName;
        const char* fileTitle;
        const char* extension;  // null: no "."
        const char* replaced;   // ReplaceFileName(path, "new.bin")
    };
    // The title is cut at the last dot of the file name alone, so x.tar.gz gives x.tar, while the
    // extension is searched for in the whole path.
    const Case cases[] = {
        {"/a/b/shot.png", "/a/b", "shot.png", "shot", "png", "/a/b/new.bin"},
        {"c:\\dumps\\x.tar.gz", "c:\\dumps", "x.tar.gz", "x.tar", "gz", "c:\\dumps\\new.bin"},
        {"mixed\\sep/name", "mixed\\sep", "name", "name", nullptr, "mixed\\sep/new.bin"},
        {"dir.v1/file", "dir.v1", "file", "file", "v1/file", "dir.v1/new.bin"},  // the dot of the folder counts
        {"plain", nullptr, "plain", "plain", nullptr, "new.bin"},
        {"/", "", "", "", nullptr, "/new.bin"},
        {"trailing.", nullptr, "trailing.", "trailing", "", "new.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string_view directory = PathUtil::GetDirectory(c.path);
        if (c.directory) {
            EXPECT_EQ(directory, c.directory);
        } else {
            // Comparing with "" would accept an empty view as well as a null one, so a missing
            // separator is checked through the pointer.
            EXPECT_EQ(directory.data(), nullptr);
        }
        EXPECT_EQ(PathUtil::GetFileName(c.path), c.fileName);
        EXPECT_EQ(PathUtil::GetFileTitle(c.path), c.fileTitle);
        const std::string_view extension = PathUtil::GetExtension(c.path);
        if (c.extension) {
            EXPECT_EQ(extension, c.extension);
        } else {
            // "plain" has no extension at all, whereas that of "trailing." exists and is empty.
            EXPECT_EQ(extension.data(), nullptr);
        }
        EXPECT_EQ(PathUtil::ReplaceFileName(c.path, "new.bin"), c.replaced);
    }
}

TEST(PathUtil, SanitizeFileNameReplacesWhatFilesCannotHold) {
    struct Case {
        std::string name;
        bool slashes;
        const char* clean;
    };
    // Only the last dot of a name is replaced, so "two.." becomes "two._". Valid UTF-8 passes
    // unchanged, and a broken sequence becomes EF BF BD, the UTF-8 form of the replacement
    // character U+FFFD.
    const Case cases[] = {
        {"a:b*c?", true, "a_b_c_"},
        {"<\"|>", true, "____"},
        {"x/y\\z", true, "x_y_z"},
        {"x/y\\z", false, "x/y\\z"},
        {"tab\there\n", true, "tab_here_"},
        {"end.", true, "end_"},
        {"two..", true, "two._"},
        {"del\x7f", true, "del\x7f"},
        {"caf\xC3\xA9 \xE2\x82\xAC", true, "caf\xC3\xA9 \xE2\x82\xAC"},
        {"cut\xC3", true, "cut\xEF\xBF\xBD"},  // nothing is read past the name
        {"\xFF", true, "\xEF\xBF\xBD"},
        {"", true, ""},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        PathUtil::SanitizeFileName(c.name, c.slashes);
        EXPECT_EQ(c.name, c.clean);
    }
}
