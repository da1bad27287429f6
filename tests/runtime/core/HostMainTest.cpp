/*
 * Checks three things the host program derives or prints: a disc serial made from a file name, a
 * window title looked up by that serial, and the report written when the process terminates. The
 * termination tests run the handler in a child process and match its error output.
 */
#include "runtime/core/HostMain.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace {

TEST(DiscSerial, FromFileName) {
    struct Case {
        const char* fileName;
        const char* serial;
    };
    // Letters become upper case, the first underscore becomes a dash and the first dot is dropped.
    // Later ones stay, so "slus_200.62.elf" keeps its second dot.
    const Case cases[] = {
        {"abcd_123.45", "ABCD-12345"},
        {"game.elf", "GAMEELF"},
        {"a.b.c", "AB.C"},
        {"plain", "PLAIN"},
        {"a_b_c", "A-B_C"},
        {"_.", "-"},
        {"", ""},
        {"slus_200.62.elf", "SLUS-20062.ELF"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeDiscSerial(c.fileName), c.serial) << c.fileName;
}

TEST(WindowTitle, KnownSerialGivesThreeParts) {
    // The repeated serial shows that the first row wins. The empty title shows that a known serial
    // still gives three parts.
    const TitleRow rows[] = {{"ABCD-12345", "First"}, {"ABCD-12345", "Second"}, {"EMPTY", ""}};
    const TitleDatabase titles = buildTitleDatabase(rows);
    EXPECT_EQ(windowTitle("ABCD-12345", "abcd_123.45", titles), "Rekast | First | abcd_123.45");
    EXPECT_EQ(windowTitle("EMPTY", "empty", titles), "Rekast |  | empty");
    EXPECT_EQ(windowTitle("abcd-12345", "x", titles), "Rekast | x");  // keys are case-sensitive
    EXPECT_EQ(windowTitle("GAMEELF", "game.elf", titles), "Rekast | game.elf");
}

TEST(WindowTitle, TheBundledTableKnowsTheDemo) {
    // The serial looked up here is "DEMOELF", since the only dot is dropped.
    EXPECT_EQ(windowTitle(normalizeDiscSerial("demo.elf"), "demo.elf"), "Rekast | Corvane demo | demo.elf");
}

}  // namespace

namespace {

template <typename Exception>
[[noreturn]] void terminateWhileHandling(Exception e) {
    try {
        throw e;
    } catch (...) {
        // Called inside the catch block so that the exception still counts as the current one when
        // the handler looks for it.
        terminateHandler();
    }
}

TEST(TerminateHandlerDeathTest, ReportsTheExceptionInFlightAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // (The re-run test program's start-up line, the vector level, may come first.)
    EXPECT_DEATH(terminateHandler(), "\\[terminate\\] unhandled exception\n$");
    // std::system_error is also a std::exception, so the handler has to try it first or the code
    // and category would be lost.
    EXPECT_DEATH(terminateWhileHandling(std::system_error(std::make_error_code(std::errc::io_error), "flush")),
                 "\\[terminate\\] unhandled exception\n\\[terminate\\] std::system_error code=5 category=generic "
                 "message=flush: Input/output error\n");
    EXPECT_DEATH(terminateWhileHandling(std::runtime_error("boom")),
                 "\\[terminate\\] unhandled exception\n\\[terminate\\] std::exception: boom\n");
    EXPECT_DEATH(terminateWhileHandling(42),
                 "\\[terminate\\] unhandled exception\n\\[terminate\\] non-std exception\n");
}

}  // namespace
