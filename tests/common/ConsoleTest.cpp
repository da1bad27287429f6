/*
 * Drives the console through its three kinds of output: a callback, the console descriptors and a
 * log file. Each has a threshold, and a message reaches it only if its level is no higher. The
 * callback tests collect lines in a global list, the console tests put pipes in place of stderr
 * and stdout and read them back, and the file test reads the log while it is still open. Sinks,
 * thresholds and outputs outlive a single test, so the fixture resets them before and after each
 * one.
 */
#include "common/Console.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ConsoleSinks.h"
#include "tests/support/TempDir.h"

namespace {

struct Line {
    ConsoleLevel level;
    ConsoleColor color;
    std::string text;
    // Noted during the callback, because the copied text can no longer tell a null view from an
    // empty one.
    bool nullPointer;
};

// recordLine is a plain function with no object to write to, so its lines go here; tests with
// several cases clear the list before each case.
std::vector<Line> g_lines;

void recordLine(ConsoleLevel level, ConsoleColor color, const std::string_view* line) {
    g_lines.push_back({level, color, std::string(*line), line->data() == nullptr});
}

std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& l : g_lines) out.push_back(l.text);
    return out;
}

// Counts how often {fmt} formats it, to show that a dropped message is never formatted.
struct CountedArg {
    static inline int formatted = 0;
};

class ConsoleTest : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Threshold 0 switches a sink off, as message levels start at 1. This comes before the log
    // file is taken away and the outputs go back to the standard descriptors.
    static void reset() {
        ConsoleSetCallbackSink(0, nullptr);
        for (auto sink : {ConsoleSink::Console, ConsoleSink::Debugger, ConsoleSink::File})
            console_detail::SetSinkThreshold(sink, 0);
        console_detail::SetLogFile(nullptr);
        console_detail::SetConsoleOutputs(STDERR_FILENO, STDOUT_FILENO);
        g_lines.clear();
        CountedArg::formatted = 0;
    }
};

}  // namespace

// Stands outside the unnamed namespace because a specialization must be declared in a namespace
// that encloses fmt. Parsing of the format specification is inherited from the string_view
// formatter.
template <>
struct fmt::formatter<CountedArg> : fmt::formatter<std::string_view> {
    auto format(const CountedArg&, fmt::format_context& ctx) const {
        ++CountedArg::formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

// Text is split at each line feed, and what follows the last one counts as a line even if empty:
// "end\n" gives "end" and "", and "" gives one empty line.
TEST_F(ConsoleTest, CallbackGetsOneCallPerLine) {
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"one\ntwo", {"one", "two"}}, {"end\n", {"end", ""}}, {"a\n\nb", {"a", "", "b"}}, {"", {""}}, {"\n", {"", ""}},
        {"no feed", {"no feed"}},
    };
    ConsoleSetCallbackSink(kLevelInfo, recordLine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        g_lines.clear();
        ConsoleWrite(kLevelInfo, kColorBoldCyan, c.text);
        EXPECT_EQ(texts(), c.lines);
        for (const auto& l : g_lines) {
            EXPECT_EQ(l.level, kLevelInfo);
            EXPECT_EQ(l.color, kColorBoldCyan);
            EXPECT_EQ(l.nullPointer, l.text.empty());  // empty pieces arrive as {null, 0}
        }
    }
}

TEST_F(ConsoleTest, LevelsAboveTheCallbackThresholdAreNeitherFormattedNorWritten) {
    ConsoleSetCallbackSink(kLevelInfo, recordLine);
    ConsoleWriteFormatted(kLevelDev, kColorDefault, "{}", CountedArg{});
    ConsoleWrite(kLevelDev, kColorDefault, "dev");
    ConsoleDevf("%s", "dev");
    ConsoleWrite(0, kColorDefault, "level 0 is no message level");
    EXPECT_EQ(CountedArg::formatted, 0);
    EXPECT_TRUE(g_lines.empty());

    // Errors are level 1, warnings 2 and info 3, so the threshold itself still passes and the
    // numbers show up in the texts.
    for (ConsoleLevel level : {kLevelError, kLevelWarning, kLevelInfo})
        ConsoleWriteFormatted(level, kColorDefault, "{} {}", level, CountedArg{});
    EXPECT_EQ(CountedArg::formatted, 3);
    EXPECT_THAT(texts(), testing::ElementsAre("1 counted", "2 counted", "3 counted"));
}

// The error and warning wrappers write at level 3 like the info ones and differ by colour only, so
// a threshold of kLevelWarning drops them as well. The dev wrappers do the same at level 4.
TEST_F(ConsoleTest, PrintfWrappersUseTheirLevelAndColour) {
    struct Case {
        const char* name;
        void (*write)();
        ConsoleLevel level;
        ConsoleColor color;
    };
    const Case cases[] = {
        {"error", [] { ConsoleErrorf("%d", 1); }, 3, 12},
        {"warning", [] { ConsoleWarningf("%d", 1); }, 3, 16},
        {"info", [] { ConsoleInfof("%d", 1); }, 3, 0},
        {"info colour", [] { ConsoleInfoColorf(18, "%d", 1); }, 3, 18},
        {"dev", [] { ConsoleDevf("%d", 1); }, 4, 0},
        {"dev warning", [] { ConsoleDevWarningf("%d", 1); }, 4, 16},
        {"dev error", [] { ConsoleDevErrorf("%d", 1); }, 4, 12},
    };
    ConsoleSetCallbackSink(kLevelDev, recordLine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_lines.clear();
        c.write();
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0].level, c.level);
        EXPECT_EQ(g_lines[0].color, c.color);
        EXPECT_EQ(g_lines[0].text, "1");
    }
}

TEST_F(ConsoleTest, EmptyPrintfTextWritesNothingButEmptyFormattedTextWritesOneLine) {
    ConsoleSetCallbackSink(kLevelInfo, recordLine);
    ConsoleInfof("%s", "");
    EXPECT_TRUE(g_lines.empty());
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "{}", "");
    EXPECT_THAT(texts(), testing::ElementsAre(""));
}

TEST_F(ConsoleTest, LongMessagesAreWrittenWhole) {
    ConsoleSetCallbackSink(kLevelInfo, recordLine);
    // Both formatting paths have to deliver all 600 characters as a single line, so a fixed buffer
    // must not cut them.
    const std::string text(600, 'x');
    ConsoleInfof("%s", text.c_str());
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "{}", text);
    EXPECT_THAT(texts(), testing::ElementsAre(text, text));
}

// The maximum is the highest threshold of the sinks: 0 with all off, 3 with the callback at info,
// then 2 from the file sink once the callback is gone.
TEST_F(ConsoleTest, MaximumLevelFollowsTheThresholds) {
    EXPECT_EQ(ConsoleMaxLevel(), 0);
    ConsoleSetCallbackSink(kLevelInfo, recordLine);
    EXPECT_EQ(ConsoleMaxLevel(), kLevelInfo);
    console_detail::SetSinkThreshold(ConsoleSink::File, kLevelWarning);
    ConsoleSetCallbackSink(kLevelInfo, nullptr);  // a null callback switches the sink off whatever the level
    EXPECT_EQ(ConsoleMaxLevel(), kLevelWarning);
    // The file sink accepts this level although no log file is set, so the write must also cope
    // with that.
    ConsoleWrite(kLevelWarning, kColorDefault, "not for the callback");
    EXPECT_TRUE(g_lines.empty());
}

// 1.5 becomes "1.5000", six characters padded with four blanks; 12345.25 fills the ten columns
// exactly and 123456.5 takes eleven. The inputs are exact in a float, so no rounding blurs the
// digits.
TEST_F(ConsoleTest, TimeStampsHaveFourDecimalsInTenColumns) {
    EXPECT_EQ(console_detail::FormatTimeStamp(1.5f), "[    1.5000] ");
    EXPECT_EQ(console_detail::FormatTimeStamp(0.0f), "[    0.0000] ");
    EXPECT_EQ(console_detail::FormatTimeStamp(12345.25f), "[12345.2500] ");
    EXPECT_EQ(console_detail::FormatTimeStamp(123456.5f), "[123456.5000] ");  // wider values are not cut
}

namespace {

std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    // The write end is still open, so an emptied pipe never reports its end. Being non-blocking,
    // it makes read return -1 instead, which ends the loop; a blocking pipe would hang here.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
}

}  // namespace

TEST_F(ConsoleTest, ConsoleLinesCarryColourTimeStampAndReset) {
    int errorPipe[2], infoPipe[2];
    ASSERT_EQ(::pipe2(errorPipe, O_NONBLOCK), 0);
    ASSERT_EQ(::pipe2(infoPipe, O_NONBLOCK), 0);
    console_detail::SetConsoleOutputs(errorPipe[1], infoPipe[1]);
    console_detail::SetSinkThreshold(ConsoleSink::Console, kLevelDev);

    ConsoleWrite(kLevelError, kColorError, "broken");
    ConsoleWrite(kLevelInfo, kColorBoldGreen, "fine\n");
    // The standard descriptors return before the pipes are closed, so that later lines do not go
    // to a closed descriptor.
    console_detail::SetConsoleOutputs(STDERR_FILENO, STDOUT_FILENO);

    const std::string errors = drain(errorPipe[0]);
    const std::string infos = drain(infoPipe[0]);
    for (int fd : {errorPipe[0], errorPipe[1], infoPipe[0], infoPipe[1]}) ::close(fd);

    // Errors go to the first descriptor and info to the second. The regex must match the whole
    // text, so a line in the wrong pipe fails too.
    EXPECT_THAT(errors, testing::MatchesRegex("\x1b\\[31m\x1b\\[1m\\[ *[0-9]+\\.[0-9]{4}\\] broken\x1b\\[0m\n"));
    // The feed at the end of "fine\n" yields a second line with colour, time stamp and reset but
    // no text.
    EXPECT_THAT(infos, testing::MatchesRegex("\x1b\\[32m\x1b\\[1m\\[ *[0-9]+\\.[0-9]{4}\\] fine\x1b\\[0m\n"
                                             "\x1b\\[32m\x1b\\[1m\\[ *[0-9]+\\.[0-9]{4}\\] \x1b\\[0m\n"));
}

TEST_F(ConsoleTest, ColoursOutsideTheTableFallBackToTheReset) {
    // The count is the first value past the table, the others lie below and far beyond it. The
    // reset sequence then takes the place of the colour, so it both opens and closes the line.
    for (const ConsoleColor color : {kConsoleColorCount, ConsoleColor{-1}, ConsoleColor{1000000}}) {
        SCOPED_TRACE(color);
        int infoPipe[2];
        ASSERT_EQ(::pipe2(infoPipe, O_NONBLOCK), 0);
        console_detail::SetConsoleOutputs(STDERR_FILENO, infoPipe[1]);
        console_detail::SetSinkThreshold(ConsoleSink::Console, kLevelDev);
        ConsoleWrite(kLevelInfo, color, "plain");
        console_detail::SetConsoleOutputs(STDERR_FILENO, STDOUT_FILENO);
        const std::string infos = drain(infoPipe[0]);
        for (int fd : infoPipe) ::close(fd);
        EXPECT_THAT(infos, testing::MatchesRegex("\x1b\\[0m\\[ *[0-9]+\\.[0-9]{4}\\] plain\x1b\\[0m\n"));
    }
}

TEST_F(ConsoleTest, FileLinesCarryTheTimeStampAndAreFlushedEachLine) {
    testing_support::TempDir dir;
    const auto path = dir / "log.txt";
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    console_detail::SetLogFile(file);
    console_detail::SetSinkThreshold(ConsoleSink::File, kLevelInfo);

    // The empty middle line still gets its own time stamp, and unlike on the console no colour
    // sequences are written.
    ConsoleWrite(kLevelInfo, kColorError, "first\n\nthird");
    ConsoleWrite(kLevelDev, kColorDefault, "dropped");

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();  // read before the file is closed: every line must already be flushed
    EXPECT_THAT(text.str(), testing::MatchesRegex("\\[ *[0-9]+\\.[0-9]{4}\\] first\n"
                                                  "\\[ *[0-9]+\\.[0-9]{4}\\] \n"
                                                  "\\[ *[0-9]+\\.[0-9]{4}\\] third\n"));
}
