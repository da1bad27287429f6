#pragma once
// The optional work around each vsync record on the GS thread: artificial pacing for test and diagnosis runs,
// the queue-depth and latency statistics, and the frame-rate counter of the overlay. Each reads a clock and a
// sleep that tests replace.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/EnvOptions.h"

struct MqgsClock {
    std::function<int64_t()> now;           // steady-clock nanoseconds
    std::function<void(int64_t)> sleepFor;  // nanoseconds
    std::function<void()> pause;            // one processor pause while spinning to a deadline
};
// The steady clock, the monotonic sleep and the processor's pause instruction.
MqgsClock mqgsSystemClock();

// The pacing switches, read at the first vsync after an open.
struct MqgsPacingSwitches {
    double fakeFifoHz = 0;       // MQGS_FAKE_FIFO_HZ (atof); off at 0 or below
    double presentFps = 0;       // MQ_TEST_PRESENT_FPS (atof)
    long sleepMicroseconds = 0;  // MQ_TEST_PRESENT_SLEEP_US (atol)
    long stallPeriod = 0;        // MQ_TEST_PRESENT_STALL "N,M": every N vsyncs
    long stallMilliseconds = 0;  //   stall M milliseconds
    bool aspectLog = false;      // MQGS_ASPECT_LOG set
};
MqgsPacingSwitches mqgsReadPacingSwitches(const EnvironmentLookup& env);

class MqgsPacer {
public:
    MqgsPacer(const MqgsPacingSwitches& switches, MqgsClock clock);

    // The fake display FIFO: holds each vsync to the next tick of the fake rate.
    void paceFakeFifo();
    // The test present pacing: the frame rate (restarting its schedule after a hitch of more than 50 ms), the
    // extra sleep and the periodic stall.
    void paceTestPresent();

private:
    // Sleeps until 2 ms before the deadline, then spins until the clock reaches it.
    void waitUntil(int64_t deadline);

    MqgsPacingSwitches m_switches;
    MqgsClock m_clock;
    bool m_fifoStarted = false;
    int64_t m_fifoBase = 0;
    int64_t m_fifoTick = 0;
    bool m_presentStarted = false;
    int64_t m_presentDeadline = 0;
    long m_stallCount = 0;
};

// Queue depth and push-to-done latency of vsync records (MQGS_STATS). Producers call onPush and addHeld; the GS
// thread calls onProcessed.
class MqgsStatistics {
public:
    static constexpr uint64_t kReportPeriod = 600;  // vsyncs

    void reset();
    void onPush(int64_t now, uint32_t queued);
    void addHeld(int64_t nanoseconds);
    // After the vsync numbered `processed` (0 for the first) finished at `now`: the report line (with its line
    // feed) every kReportPeriod vsyncs.
    std::optional<std::string> onProcessed(int64_t now, uint64_t processed);

private:
    std::array<std::atomic<int64_t>, 64> m_pushTimes{};
    std::atomic<uint64_t> m_pushCount{0};
    std::array<std::atomic<uint64_t>, 8> m_histogram{};
    std::atomic<int64_t> m_heldTotal{0};
    int64_t m_latencyTotal = 0;
    int64_t m_latencyMax = 0;
    uint64_t m_count = 0;
};

// Frames per second over half-second windows; the window starts at the first count.
class MqgsFpsCounter {
public:
    explicit MqgsFpsCounter(std::function<int64_t()> now) : m_now(std::move(now)) {}
    void countFrame();
    // Forgets the running window, so the next count starts a new one.
    void stop();
    bool running() const { return m_started; }
    double value() const { return m_value; }

private:
    std::function<int64_t()> m_now;
    bool m_started = false;
    int64_t m_start = 0;
    uint64_t m_frames = 0;
    double m_value = 0;
};
