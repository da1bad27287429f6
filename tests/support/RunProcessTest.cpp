/*
 * Checks the process runner and the private X display against real programs: a shell, env, sleep
 * and xwininfo. The runner's tests cover output, exit codes, environment, timeout and stopping.
 * The display tests use runProcess themselves, pointing xwininfo at a server through its DISPLAY
 * entry, and are skipped when no server could be started.
 */
#include "tests/support/RunProcess.h"

#include <signal.h>

#include <stdlib.h>

#include <chrono>
#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "tests/support/PrivateDisplay.h"

using testing_support::runProcess;

TEST(RunProcess, CollectsBothStreamsAndTheExitCode) {
    const auto r = runProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.timedOut);
}

// An extra entry wins over the inherited one of the same name, even an empty one; others are kept.
TEST(RunProcess, ExtraEnvironmentEntriesReplaceInheritedOnes) {
    setenv("CORVANE_TEST_INHERITED", "parent", 1);
    setenv("CORVANE_TEST_KEPT", "kept", 1);
    const auto r = runProcess({"/usr/bin/env"}, {}, {"CORVANE_TEST_INHERITED=child", "CORVANE_TEST_EMPTIED="});
    EXPECT_THAT(r.out, testing::HasSubstr("CORVANE_TEST_INHERITED=child\n"));
    EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("CORVANE_TEST_INHERITED=parent")));
    EXPECT_THAT(r.out, testing::HasSubstr("CORVANE_TEST_KEPT=kept\n"));
    // The first run had no inherited value to override here; with "set" in the parent, the empty
    // entry has to replace one.
    setenv("CORVANE_TEST_EMPTIED", "set", 1);
    const auto emptied = runProcess({"/usr/bin/env"}, {}, {"CORVANE_TEST_EMPTIED="});
    EXPECT_THAT(emptied.out, testing::HasSubstr("CORVANE_TEST_EMPTIED=\n"));
    EXPECT_THAT(emptied.out, testing::Not(testing::HasSubstr("CORVANE_TEST_EMPTIED=set")));
}

// The shell closes both streams, so the read loop ends at once and the 300 ms limit must be kept
// by the wait for the process. The exec turns the shell into sleep itself, so the kill hits it
// directly. Ending within 10 seconds shows that the sleep of 30 was cut short.
TEST(RunProcess, TimeoutHoldsAfterTheProgramClosesItsStreams) {
    const auto start = std::chrono::steady_clock::now();
    const auto r =
        runProcess({"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 30"}, {}, {}, std::chrono::milliseconds(300));
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, 128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(BackgroundProcess, ShowsOutputWhileRunningAndStopEndsTheProgram) {
    // With exec, SIGTERM reaches sleep itself; a separate child of the shell would outlive it and
    // hold the output pipes open.
    testing_support::BackgroundProcess process({"/bin/sh", "-c", "echo started; exec sleep 60"});
    // Waits for the output rather than a fixed time; the limit only keeps a broken run from
    // hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process.out().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(process.out(), "started\n");
    EXPECT_TRUE(process.running());
    const auto r = process.stop();
    EXPECT_FALSE(process.running());
    EXPECT_EQ(r.out, "started\n");
    EXPECT_EQ(r.exitCode, 128 + SIGTERM);
    EXPECT_FALSE(r.timedOut);
}

TEST(BackgroundProcess, AProgramThatEndsByItselfKeepsItsExitCode) {
    testing_support::BackgroundProcess process({"/bin/sh", "-c", "echo done; exit 4"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The program has already ended, so stop() must hand back its own exit code 4 and not 128 +
    // SIGTERM.
    const auto r = process.stop();
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, "done\n");
}

// Two private displays are distinct servers with the screen asked for, which programs can reach.
TEST(PrivateDisplay, EachIsAServerOfItsOwn) {
    // Both servers live at the same time, so they cannot share a display number.
    testing_support::PrivateDisplay one, two;
    if (!one.ready()) GTEST_SKIP() << one.error();
    // Once the first server has started, a failure of the second is an error and no longer a
    // reason to skip.
    ASSERT_TRUE(two.ready()) << two.error();
    EXPECT_NE(one.name(), two.name());
    for (const auto* display : {&one, &two}) {
        const auto r = runProcess({"/usr/bin/xwininfo", "-root"}, {}, {display->environment()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_THAT(r.out, testing::HasSubstr("Width: 1280"));
    }
}

// A server resets when its last client leaves, and a client that connects in that moment is refused with no
// word from the server. Test programs come and go all the time, so the display must not reset.
TEST(PrivateDisplay, ClientsComingAndGoingAreNeverRefused) {
    const testing_support::PrivateDisplay display;
    if (!display.ready()) GTEST_SKIP() << display.error();
    // Six threads with 60 runs each make 360 connections, overlapping so that the number of
    // clients can keep dropping to zero and rising again.
    constexpr int kClients = 6, kRuns = 60;
    std::atomic<int> refused = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < kRuns; ++i)
                if (runProcess({"/usr/bin/xwininfo", "-root"}, {}, {display.environment()}).exitCode != 0) ++refused;
        });
    // Joined before the check, so that the count is final, and before the display they use is
    // destroyed.
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(refused, 0) << "of " << kClients * kRuns << " connections";
}
