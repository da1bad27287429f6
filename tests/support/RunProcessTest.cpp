#include "tests/support/RunProcess.h"

#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

using testing_support::runProcess;

TEST(RunProcess, CollectsBothStreamsAndTheExitCode) {
    const auto r = runProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.timedOut);
}

TEST(RunProcess, TimeoutHoldsAfterTheProgramClosesItsStreams) {
    const auto start = std::chrono::steady_clock::now();
    const auto r =
        runProcess({"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 30"}, {}, {}, std::chrono::milliseconds(300));
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, 128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
