/*
 * Checks present pacing, queue statistics and the frame counter against times set by hand, so no
 * real time passes in the tests. A pacer reads the time, sleeps and spins through the callbacks of
 * a FakeClock, and a test then compares how far the clock moved or which sleeps it recorded. The
 * statistics take their times as arguments, and the frame counter reads a local variable that the
 * test advances. Times are in nanoseconds.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ext/mqgs/layer/MqgsPacing.h"

namespace {

constexpr int64_t kMs = 1'000'000;

// A clock that only moves when the pacing sleeps or spins.
struct FakeClock {
    int64_t now = 1'000 * kMs;
    std::vector<int64_t> sleeps;
    // The callbacks hold this, so the FakeClock has to stay in place and outlive the pacer that
    // uses them. A spin pause adds 1000 ns, without which a loop that spins until a deadline would
    // never end.
    MqgsClock clock() {
        return {[this] { return now; },
                [this](int64_t ns) {
                    sleeps.push_back(ns);
                    now += ns;
                },
                [this] { now += 1000; }};
    }
};

TEST(MqgsPacing, SwitchesAreReadFromTheirVariables) {
    const std::map<std::string, std::string> vars{{"MQGS_FAKE_FIFO_HZ", "59.94"},
                                                  {"MQ_TEST_PRESENT_FPS", "30"},
                                                  {"MQ_TEST_PRESENT_SLEEP_US", "250"},
                                                  {"MQ_TEST_PRESENT_STALL", "10,40"},
                                                  {"MQGS_ASPECT_LOG", ""}};
    // An unset variable is nullptr, while MQGS_ASPECT_LOG is set but empty and still turns its
    // switch on.
    const MqgsPacingSwitches s = mqgsReadPacingSwitches([&](const char* name) -> const char* {
        const auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    });
    EXPECT_DOUBLE_EQ(s.fakeFifoHz, 59.94);
    EXPECT_DOUBLE_EQ(s.presentFps, 30);
    EXPECT_EQ(s.sleepMicroseconds, 250);
    EXPECT_EQ(s.stallPeriod, 10);
    EXPECT_EQ(s.stallMilliseconds, 40);
    EXPECT_TRUE(s.aspectLog);
    EXPECT_FALSE(mqgsReadPacingSwitches([](const char*) -> const char* { return nullptr; }).aspectLog);
}

TEST(MqgsPacing, TestPresentRateHoldsEachVsyncAndRestartsAfterAHitch) {
    FakeClock fake;
    MqgsPacingSwitches s;
    s.presentFps = 30;
    MqgsPacer pacer(s, fake.clock());
    const int64_t period = 1'000'000'000 / 30;
    int64_t last = fake.now;
    for (int i = 0; i < 5; ++i) {
        pacer.paceTestPresent();
        EXPECT_GE(fake.now - last, period - 1000) << i;  // the spin may end a pause past the deadline
        EXPECT_LE(fake.now - last, period + 2000) << i;
        last = fake.now;
    }
    // A 100 ms hitch: the schedule starts again from the hitch instead of running the missed frames at once.
    fake.now += 100 * kMs;
    const int64_t hitch = fake.now;
    pacer.paceTestPresent();
    EXPECT_LE(fake.now - hitch, 2000);
    last = fake.now;
    // Only the frame right after the hitch goes out at once; this one waits a full period again,
    // so the missed frames are not made up.
    pacer.paceTestPresent();
    EXPECT_GE(fake.now - last, period - 2000);
}

TEST(MqgsPacing, SleepsAndStalls) {
    FakeClock fake;
    MqgsPacingSwitches s;
    s.sleepMicroseconds = 250;
    s.stallPeriod = 3;
    s.stallMilliseconds = 40;
    MqgsPacer pacer(s, fake.clock());
    for (int i = 0; i < 6; ++i) pacer.paceTestPresent();
    // Each call sleeps 250 us, and calls 3 and 6 add the 40 ms stall after it, giving eight sleeps
    // for six calls.
    EXPECT_EQ(fake.sleeps,
              (std::vector<int64_t>{250'000, 250'000, 250'000, 40 * kMs, 250'000, 250'000, 250'000, 40 * kMs}));
    FakeClock idle;
    MqgsPacer off(MqgsPacingSwitches{}, idle.clock());
    const int64_t before = idle.now;
    off.paceTestPresent();
    off.paceFakeFifo();
    EXPECT_EQ(idle.now, before);
}

TEST(MqgsPacing, FakeFifoTicksAtItsRate) {
    FakeClock fake;
    MqgsPacingSwitches s;
    s.fakeFifoHz = 100;
    MqgsPacer pacer(s, fake.clock());
    const int64_t base = fake.now;
    pacer.paceFakeFifo();
    EXPECT_NEAR(static_cast<double>(fake.now - base), 10.0 * kMs, 2000);
    fake.now += 25 * kMs;  // late: the next tick is the one after now
    // The clock stands near 35 ms after base and the ticks at 20 and 30 ms have gone by, so the
    // pacer waits for 40 ms: it keeps the original grid instead of adding 10 ms to now.
    pacer.paceFakeFifo();
    EXPECT_NEAR(static_cast<double>(fake.now - base), 40.0 * kMs, 2000);
}

TEST(MqgsStatistics, ReportsEverySixHundredVsyncs) {
    MqgsStatistics stats;
    stats.reset();
    int64_t now = 1'000'000;
    int reports = 0;
    std::string line;
    for (uint64_t i = 0; i < 1200; ++i) {
        stats.onPush(now, i % 3 == 0 ? 2 : 1);
        now += 2 * kMs;
        if (auto report = stats.onProcessed(now, i)) {
            ++reports;
            line = *report;
            EXPECT_TRUE(i == 599 || i == 1199) << i;
        }
    }
    EXPECT_EQ(reports, 2);
    // The frame total runs on to 1200, but the queue counts cover the last 600 only: 400 pushes at
    // depth 1 and 200 at depth 2.
    EXPECT_EQ(line,
              "[mqgs] frames 1200: push->done mean 2.00 ms max 2.00 ms; queued after push (1=none waiting) 400 200 0 0 "
              "0+; producer held back 0.0 ms\n");
}

TEST(MqgsStatistics, HeldTimeIsReportedAndThenCleared) {
    MqgsStatistics stats;
    stats.reset();
    stats.addHeld(12 * kMs + 340'000);
    std::optional<std::string> report;
    for (uint64_t i = 0; i < 600; ++i) {
        // A depth of 7 lands in the fifth, open-ended column.
        stats.onPush(0, 7);
        report = stats.onProcessed(1 * kMs, i);
    }
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("0 0 0 0 600+; producer held back 12.3 ms"), std::string::npos) << *report;
    for (uint64_t i = 600; i < 1200; ++i) report = stats.onProcessed(1 * kMs, i);
    EXPECT_NE(report->find("producer held back 0.0 ms"), std::string::npos);
}

TEST(MqgsFpsCounter, FirstValueAfterHalfASecond) {
    int64_t now = 5'000 * kMs;
    MqgsFpsCounter fps([&] { return now; });
    EXPECT_FALSE(fps.running());
    for (int i = 0; i < 30; ++i) {
        fps.countFrame();
        EXPECT_EQ(fps.value(), 0.0) << i;
        now += 16 * kMs;
    }
    fps.countFrame();  // 480 ms after the first
    EXPECT_EQ(fps.value(), 0.0);
    now += 20 * kMs;
    fps.countFrame();  // 500 ms after the first: 32 frames
    // The frame that starts the window counts too, so 32 frames over 0.5 s give 64.
    EXPECT_DOUBLE_EQ(fps.value(), 32 / 0.5);
    fps.stop();
    EXPECT_FALSE(fps.running());
}

}  // namespace
