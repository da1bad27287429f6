/*
 * Runs the assertion reporter in child processes, checking exit code 1 and the line it leaves on
 * stderr, and that ending the process this way drops what other open streams still hold.
 */
#include "common/AssertionFailure.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

TEST(AssertionFailureDeathTest, PrintsOneLineAndExitsWithCode1) {
    EXPECT_EXIT(
        ReportAssertionFailure("common/SmallString", 68, "SmallStringBase::reserve", "Memory allocation failed."),
        testing::ExitedWithCode(1), "^common/SmallString:68: SmallStringBase::reserve: Memory allocation failed\\.\n$");
}

TEST(AssertionFailureDeathTest, LeavesOtherStreamsUnflushed) {
    testing_support::TempDir dir;
    const auto path = dir / "pending.txt";
    EXPECT_EXIT(
        {
            std::FILE* file = std::fopen(path.c_str(), "w");
            std::fputs("buffered, never flushed", file);
            ReportAssertionFailure("common/Test", 1, "f", "m");
        },
        testing::ExitedWithCode(1), "common/Test:1: f: m");
    // Opening with "w" created the file in the child, so it exists here but has no content.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "");  // exit handlers would have flushed it
}
