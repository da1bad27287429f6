/*
 * Checks that SharedLibrary builds versioned names, opens a library, finds symbols in it and
 * reports a failed open. The tests that open a real library build its path with the same
 * GetVersionedFilename the first test checks, so wrong names would make them fail too. An object
 * starts empty, holds a module after a successful Open, and is empty again after Close or a failed
 * Open.
 */
#include "common/SharedLibrary.h"

#include "common/ErrorDesc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A negative number leaves its part out: (1, -1) ends in libcorvane_testlib.so.1 and (1, 2) in
// libcorvane_testlib.so.1.2.
std::string testLibraryPath(int major, int minor) {
    return std::string(CORVANE_TESTLIB_DIR) + "/" +
           SharedLibrary::GetVersionedFilename("corvane_testlib", major, minor);
}

}  // namespace

TEST(SharedLibrary, VersionedFilenamesTakeTheLinuxForm) {
    EXPECT_EQ(SharedLibrary::GetVersionedFilename("avcodec", 59, -1), "libavcodec.so.59");
    EXPECT_EQ(SharedLibrary::GetVersionedFilename("vulkan", 1, 3), "libvulkan.so.1.3");
    EXPECT_EQ(SharedLibrary::GetVersionedFilename("shaderc_shared", -1, -1), "libshaderc_shared.so");
    EXPECT_EQ(SharedLibrary::GetVersionedFilename("vulkan", -1, 3), "libvulkan.so");  // no major, no minor
}

TEST(SharedLibrary, OpensALibraryAndFindsItsSymbols) {
    for (const auto& path : {testLibraryPath(1, -1), testLibraryPath(1, 2)}) {
        SCOPED_TRACE(path);
        SharedLibrary library;
        ErrorDesc error;
        ASSERT_TRUE(library.Open(path.c_str(), &error)) << error.GetDescription();
        EXPECT_TRUE(error.GetDescription().empty());

        // This overload fills a typed function pointer and reports success as a bool; the one used
        // below returns the raw address, or null when the symbol is absent.
        int (*answer)() = nullptr;
        ASSERT_TRUE(library.GetSymbol("corvane_testlib_answer", &answer));
        EXPECT_EQ(answer(), 42);
        EXPECT_STREQ(static_cast<const char*>(library.GetSymbol("corvane_testlib_name")), "corvane test library");
        EXPECT_EQ(library.GetSymbol("corvane_testlib_missing"), nullptr);

        library.Close();
        EXPECT_FALSE(library.IsOpen());
        EXPECT_EQ(library.GetSymbol("corvane_testlib_answer"), nullptr);
        library.Close();  // closing an empty object does nothing
    }
}

TEST(SharedLibrary, MissingLibraryIsDescribedAndDropsTheOldModule) {
    SharedLibrary library;
    ASSERT_TRUE(library.Open(testLibraryPath(1, -1).c_str(), nullptr));

    ErrorDesc error;
    EXPECT_FALSE(library.Open("libcorvane_missing.so.7", &error));
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(error.GetDescription().rfind("Loading libcorvane_missing.so.7 failed: ", 0), 0u)
        << error.GetDescription();
    EXPECT_NE(error.GetDescription().find("cannot open shared object file"), std::string::npos);
    EXPECT_FALSE(library.IsOpen());

    EXPECT_FALSE(library.Open("libcorvane_missing.so.7", nullptr));  // no record wanted
}
