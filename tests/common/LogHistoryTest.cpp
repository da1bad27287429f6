/*
 * Checks the numbering and the bounded size of the line history. Most tests use a history of their
 * own, filled by one thread or by several; the last one goes through the process-wide history.
 */
#include "common/LogHistory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(LogHistory, KeepsTheLast4096Lines) {
    LogHistory history;
    // Numbers start at 1, so with 4096 of 5000 lines kept, the oldest one left is 5000 - 4096 + 1
    // = 905.
    for (int line = 1; line <= 5000; ++line) history.append("line " + std::to_string(line) + "\n");
    const auto kept = history.snapshot();
    ASSERT_EQ(kept.size(), 4096u);
    EXPECT_EQ(kept.front().sequence, 905u);
    EXPECT_EQ(kept.front().text, "line 905\n");
    EXPECT_EQ(kept.back().sequence, 5000u);
    EXPECT_EQ(kept.back().text, "line 5000\n");
}

TEST(LogHistory, EmptyLinesAreNeitherNumberedNorKept) {
    LogHistory history;
    history.append("a\n");
    // This append must not use up a number: "b" gets 2, not 3.
    history.append("");
    history.append("b\n");
    const auto kept = history.snapshot();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].sequence, 1u);
    EXPECT_EQ(kept[1].sequence, 2u);
    EXPECT_EQ(kept[1].text, "b\n");
}

// Each thread's lines keep their order, and the numbers are exactly 1..N without gaps or repeats.
TEST(LogHistory, ConcurrentAppendsGetConsecutiveNumbers) {
    LogHistory history;
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 500;  // 4000 lines: all of them stay in the history
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&history, t] {
            for (int i = 0; i < kLinesPerThread; ++i)
                history.append(std::to_string(t) + ":" + std::to_string(i) + "\n");
        });
    for (auto& thread : threads) thread.join();

    const auto kept = history.snapshot();
    ASSERT_EQ(kept.size(), size_t{kThreads * kLinesPerThread});
    std::vector<int> nextOf(kThreads, 0);
    for (size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(kept[i].sequence, i + 1);
        // stoi stops at the colon, so "3:17" gives thread 3 here and index 17 from the text behind
        // the colon.
        const int thread = std::stoi(kept[i].text);
        const int index = std::stoi(kept[i].text.substr(kept[i].text.find(':') + 1));
        // Threads may interleave freely, but each one's own indices have to rise by one from 0.
        ASSERT_EQ(index, nextOf[thread]++) << "thread " << thread;
    }
}

TEST(LogHistory, RuntimeLogLinesGoToStandardOutputAndTheHistory) {
    // Other tests in the process may already have logged, so only the growth is checked. It shows
    // as before + 1 only while the history is below its limit.
    const size_t before = logHistory().snapshot().size();
    testing::internal::CaptureStdout();
    writeRuntimeLogLine("ELF file loaded\n");
    writeRuntimeLogLine("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ELF file loaded\n");
    const auto kept = logHistory().snapshot();
    ASSERT_EQ(kept.size(), before + 1);
    EXPECT_EQ(kept.back().text, "ELF file loaded\n");
}

}  // namespace
