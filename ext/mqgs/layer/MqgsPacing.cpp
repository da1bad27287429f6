/*
 * Holds presents back to a schedule and measures how frames flow. MqgsPacer waits for deadlines by
 * sleeping and then spinning, MqgsStatistics pairs push times with completion times, and
 * MqgsFpsCounter averages over short windows. Pacer and frame-rate counter read time through the
 * functions they are given, while the statistics take it as an argument.
 */
#include "ext/mqgs/layer/MqgsPacing.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/Threading.h"
#include "ext/mqgs/layer/MqgsRing.h"

namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr int64_t kSpinWindow = 2'000'000;   // the last 2 ms before a deadline are spun
constexpr int64_t kHitchLimit = 50'000'000;  // a deadline missed by more restarts the schedule
constexpr double kFpsWindowSeconds = 0.5;

}  // namespace

MqgsClock mqgsSystemClock() {
    return {mqgsNowNanoseconds,
            [](int64_t ns) {
                // A negative wait cast to unsigned would become an enormous sleep.
                if (ns > 0) Threading::SleepOnMonotonicClock(static_cast<uint64_t>(ns));
            },
            [] { _mm_pause(); }};
}

MqgsPacingSwitches mqgsReadPacingSwitches(const EnvironmentLookup& env) {
    MqgsPacingSwitches s;
    // Text that is not a number reads as 0, which leaves the switch off.
    if (const char* v = env("MQGS_FAKE_FIFO_HZ")) s.fakeFifoHz = std::atof(v);
    if (const char* v = env("MQ_TEST_PRESENT_FPS")) s.presentFps = std::atof(v);
    if (const char* v = env("MQ_TEST_PRESENT_SLEEP_US")) s.sleepMicroseconds = std::atol(v);
    if (const char* v = env("MQ_TEST_PRESENT_STALL")) {
        long every = 0, ms = 0;
        // Both numbers are required: "120,50" stalls every 120th present for 50 ms, while "120"
        // alone changes nothing.
        if (std::sscanf(v, "%ld,%ld", &every, &ms) == 2) {
            s.stallPeriod = every;
            s.stallMilliseconds = ms;
        }
    }
    s.aspectLog = env("MQGS_ASPECT_LOG") != nullptr;
    return s;
}

MqgsPacer::MqgsPacer(const MqgsPacingSwitches& switches, MqgsClock clock)
    : m_switches(switches), m_clock(std::move(clock)) {}

void MqgsPacer::waitUntil(int64_t deadline) {
    // Sleeping may overshoot, so it stops 2 ms short: a deadline 10 ms away means 8 ms asleep and
    // 2 ms spinning. A deadline already past returns at once.
    const int64_t sleep = deadline - kSpinWindow - m_clock.now();
    if (sleep > 0) m_clock.sleepFor(sleep);
    while (m_clock.now() < deadline) m_clock.pause();
}

void MqgsPacer::paceFakeFifo() {
    if (!(m_switches.fakeFifoHz > 0)) return;
    const double period = kNanosecondsPerSecond / m_switches.fakeFifoHz;
    const int64_t now = m_clock.now();
    if (!m_fifoStarted) {
        m_fifoStarted = true;
        m_fifoBase = now;
        m_fifoTick = 0;
    }
    // Picks the next tick on a fixed grid from the base, so rounding does not add up. At 60 Hz, a
    // call 40 ms after the base gives 2.4, hence tick 3 at 50 ms.
    auto tick = static_cast<int64_t>(std::ceil(static_cast<double>(now - m_fifoBase) / period));
    // Each call takes a tick of its own, so two calls within one period wait for successive ticks,
    // and the very first waits a full period.
    if (tick <= m_fifoTick) tick = m_fifoTick + 1;
    m_fifoTick = tick;
    waitUntil(m_fifoBase + static_cast<int64_t>(static_cast<double>(tick) * period));
}

void MqgsPacer::paceTestPresent() {
    const MqgsPacingSwitches& s = m_switches;
    if (!(s.presentFps > 0) && s.sleepMicroseconds <= 0 && s.stallPeriod <= 0) return;
    if (s.presentFps > 0) {
        const int64_t now = m_clock.now();
        if (!m_presentStarted) {
            m_presentStarted = true;
            m_presentDeadline = now;
        }
        m_presentDeadline += static_cast<int64_t>(kNanosecondsPerSecond / s.presentFps);
        // Smaller delays keep the schedule, letting later presents catch up. Beyond 50 ms it
        // restarts from now, which avoids a burst of unpaced presents.
        if (now - m_presentDeadline > kHitchLimit) m_presentDeadline = now;
        waitUntil(m_presentDeadline);
    }
    if (s.sleepMicroseconds > 0) m_clock.sleepFor(int64_t{s.sleepMicroseconds} * 1000);
    // The count advances only while a stall period is set, and that test also guards the modulo
    // against zero.
    if (s.stallPeriod > 0 && ++m_stallCount % s.stallPeriod == 0 && s.stallMilliseconds > 0)
        m_clock.sleepFor(int64_t{s.stallMilliseconds} * 1'000'000);
}

// Push numbering restarts at 0, so the processed number given to onProcessed must restart with it.
void MqgsStatistics::reset() {
    for (auto& t : m_pushTimes) t.store(0);
    m_pushCount.store(0);
    for (auto& h : m_histogram) h.store(0);
    m_heldTotal.store(0);
    m_latencyTotal = m_latencyMax = 0;
    m_count = 0;
}

void MqgsStatistics::onPush(int64_t now, uint32_t queued) {
    // Slots repeat after 64 pushes, so a push time survives only while fewer than 64 later pushes
    // follow.
    m_pushTimes[m_pushCount.fetch_add(1) & 63].store(now);
    m_histogram[std::min<uint32_t>(queued, 7)].fetch_add(1);
}

void MqgsStatistics::addHeld(int64_t nanoseconds) {
    m_heldTotal.fetch_add(nanoseconds);
}

std::optional<std::string> MqgsStatistics::onProcessed(int64_t now, uint64_t processed) {
    // Finds the matching push only if processed is the frame's zero-based number in push order.
    const int64_t latency = now - m_pushTimes[processed & 63].load();
    m_latencyTotal += latency;
    m_latencyMax = std::max(m_latencyMax, latency);
    ++m_count;
    if (m_count % kReportPeriod != 0) return std::nullopt;
    const auto h = [&](int i) { return static_cast<unsigned long long>(m_histogram[static_cast<size_t>(i)].load()); };
    std::string line = fmt::format(
        "[mqgs] frames {}: push->done mean {:.2f} ms max {:.2f} ms; queued after push (1=none waiting) {} {} {} {} "
        "{}+; producer held back {:.1f} ms\n",
        static_cast<long long>(m_count), static_cast<double>(m_latencyTotal) / kReportPeriod / 1e6,
        static_cast<double>(m_latencyMax) / 1e6, h(1), h(2), h(3), h(4), h(5) + h(6) + h(7),
        static_cast<double>(m_heldTotal.load()) / 1e6);
    // Totals cover one report period, which is why the mean divides by kReportPeriod. The frame
    // count and push times carry on, as frames may still be queued.
    for (auto& x : m_histogram) x.store(0);
    m_heldTotal.store(0);
    m_latencyTotal = m_latencyMax = 0;
    return line;
}

void MqgsFpsCounter::countFrame() {
    const int64_t now = m_now();
    if (!m_started) {
        m_started = true;
        m_start = now;
        m_frames = 0;
    }
    ++m_frames;
    const double elapsed = static_cast<double>(now - m_start) / kNanosecondsPerSecond;
    if (elapsed >= kFpsWindowSeconds) {
        // Divides by the real elapsed time, not the nominal window: 30 frames in 0.6 s give 50.
        m_value = static_cast<double>(m_frames) / elapsed;
        m_frames = 0;
        m_start = now;
    }
}

// m_value stays, so the last reading shows until a new window completes.
void MqgsFpsCounter::stop() {
    m_started = false;
    m_frames = 0;
}
