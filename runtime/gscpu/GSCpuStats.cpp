/*
 * Gathers counters and per-thread section timings and turns them into a periodic text report of
 * per-second rates. Counts land in one process-wide record, while GsTimedScope adds the
 * nanoseconds of each timed section to the same record. FormatGsStats reads those counters, scales
 * them by the time since the previous report and returns the lines as a string, leaving output to
 * its caller. The on/off flag is separate: neither the formatter nor the timer consults it here.
 */
#include "runtime/gscpu/GSCpuStats.h"

#include <algorithm>
#include <cstdio>

#include "common/EnvOptions.h"

namespace {

constexpr double kPrintInterval = 5.0;  // seconds

// Indexed by the offset from kGsStatFlushes, so the order must match the counters and the length
// must match the loop in FormatGsStats.
constexpr const char* kFlushReasonNames[14] = {"full",
                                               "targetChange",
                                               "targetOverlap",
                                               "readsPendingWrites",
                                               "writesPendingReads",
                                               "trackMismatch",
                                               "drawAlone",
                                               "clut",
                                               "transfer",
                                               "textureFlush",
                                               "capture",
                                               "idle",
                                               "readback",
                                               "other"};

// Indexed by the value of GsTimedScope's category. A new category needs a name here in the same
// position, or its slot stays null and is passed to %s.
constexpr const char* kTimeCategoryNames[kGsTimeCategories] = {"tracked", "untracked",   "serialBatch", "alone",
                                                               "clut",    "transfer",    "upload",      "capture",
                                                               "clear",   "submitOther", "other",       "idle"};

// The environment is read once, on first use; later changes come only through SetGsStatsEnabled.
std::atomic<bool>& enabledFlag() {
    static std::atomic<bool> enabled{readEnvPresence("ORUN_GS_STATS")};
    return enabled;
}

// Time inside the timed sections running on this thread, for the enclosing section to leave out.
thread_local uint64_t t_nestedNanoseconds = 0;

// Arguments go straight to snprintf, so strings must be passed as const char*. Output beyond 511
// characters is cut, including any trailing newline.
template <typename... Args>
void appendf(std::string& out, const char* format, Args... args) {
    char line[512];
    const int n = std::snprintf(line, sizeof line, format, args...);
    // snprintf returns the length it wanted, which can exceed the buffer, hence the cap; a
    // negative result appends nothing.
    if (n > 0) out.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

}  // namespace

bool GsStatsEnabled() {
    return enabledFlag().load(std::memory_order_relaxed);
}

void SetGsStatsEnabled(bool enabled) {
    enabledFlag().store(enabled, std::memory_order_relaxed);
}

// The first call creates the record and starts the first reporting interval.
GsStatsRecord& GsStats() {
    static GsStatsRecord* record = [] {
        auto* r = new GsStatsRecord;  // lives as long as the process: raster threads may count at exit
        r->lastPrint.store(GsStatsClock::now().time_since_epoch().count(), std::memory_order_relaxed);
        return r;
    }();
    return *record;
}

// Returns an empty string until kPrintInterval has passed, before touching any counter, so early
// calls lose no counts.
std::string FormatGsStats(GsStatsRecord& s, GsStatsClock::time_point now) {
    const GsStatsClock::time_point last{GsStatsClock::duration{s.lastPrint.load(std::memory_order_relaxed)}};
    const double seconds = std::chrono::duration<double>(now - last).count();
    if (seconds < kPrintInterval) return {};
    s.lastPrint.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    // The early return guarantees at least 5 seconds here, so this cannot divide by zero.
    const double f = 1.0 / seconds;
    const auto rate = [&](uint32_t index) { return static_cast<double>(s.take(index)) * f; };

    std::string out;
    const double point = rate(kGsStatPrimitives + 0);
    // Two primitive slots are merged into the single line figure.
    const double line = rate(kGsStatPrimitives + 1) + rate(kGsStatPrimitives + 2);
    const double tri = rate(kGsStatPrimitives + 3), strip = rate(kGsStatPrimitives + 4);
    const double fan = rate(kGsStatPrimitives + 5), sprite = rate(kGsStatPrimitives + 6);
    const double textured = rate(kGsStatTextured), alone = rate(kGsStatAlone);
    appendf(out,
            "[gsstats] prims/s point=%.0f line=%.0f tri=%.0f tristrip=%.0f trifan=%.0f sprite=%.0f textured=%.0f "
            "alone=%.0f\n",
            point, line, tri, strip, fan, sprite, textured, alone);

    constexpr const char* kModes[3] = {"tracked", "untracked", "serial"};
    for (uint32_t m = 0; m < 3; ++m) {
        const uint64_t batches = s.take(kGsStatBatches + m);
        const uint64_t prims = s.take(kGsStatBatchPrimitives + m);
        const uint64_t pixels = s.take(kGsStatBatchBoxPixels + m);
        const double n = static_cast<double>(batches);
        // Averages use raw counts because the interval cancels out: 50 batches with 400 primitives
        // over 5 s print 10.0/s and 8.0 prims/batch. Without batches the averages print as 0
        // instead of 0/0.
        appendf(out, "[gsstats] batches %s/s=%.1f prims/batch=%.1f boxpx/batch=%.0f\n", kModes[m], n * f,
                batches != 0 ? static_cast<double>(prims) / n : 0.0,
                batches != 0 ? static_cast<double>(pixels) / n : 0.0);
    }

    std::string flushes;
    for (uint32_t r = 0; r < 14; ++r) {
        const uint64_t count = s.take(kGsStatFlushes + r);
        if (count == 0) continue;
        appendf(flushes, " %s=%llu", kFlushReasonNames[r],
                static_cast<unsigned long long>(static_cast<double>(count) * f));
    }
    appendf(out, "[gsstats] flushes/s%s\n", flushes.c_str());

    uint32_t last7[7];
    // These are plain loads of the latest values, not rates, so they stay in place for the next
    // report.
    for (uint32_t i = 0; i < 7; ++i) last7[i] = s.lastTrackedStart[i].load(std::memory_order_relaxed);
    const double self = rate(kGsStatTrackedSelf), cross = rate(kGsStatTrackedCross);
    appendf(out,
            "[gsstats] tracked starts/s self=%.1f cross=%.1f; last: fbp=%u fpsm=0x%x zbp=%u zpsm=0x%x tbp0=%u "
            "tpsm=0x%x prim=%u\n",
            self, cross, last7[0], last7[1], last7[2], last7[3], last7[4], last7[5], last7[6]);

    const double undo = rate(kGsStatUndo);
    double px[6];
    for (uint32_t i = 0; i < 6; ++i) px[i] = rate(kGsStatPixels + i) * 1e-6;
    appendf(out,
            "[gsstats] Mpx/s box=%.2f inside=%.2f written=%.2f texsamples=%.2f bigbox=%.2f biginside=%.2f "
            "undo=%.2f\n",
            px[0], px[1], px[2], px[3], px[4], px[5], undo * 1e-6);

    std::string times;
    // Nanoseconds times 1e-7 is seconds times 100, giving a percentage: 250,000,000 ns over 5 s is
    // 25 * 0.2 = 5%.
    for (uint32_t c = 0; c < kGsTimeCategories; ++c)
        appendf(times, " %s=%.1f%%", kTimeCategoryNames[c], static_cast<double>(s.take(kGsStatTime + c)) * 1e-7 * f);
    appendf(out, "[gsstats] gs-thread time%s\n", times.c_str());
    return out;
}

// Sets aside the enclosing section's nested total and starts from zero, so this section sees only
// its own children. Scopes must stop on the same thread, in reverse order of starting.
void GsTimedScope::start() {
    m_savedNested = t_nestedNanoseconds;
    t_nestedNanoseconds = 0;
    m_start = GsStatsClock::now();
}

void GsTimedScope::stop() {
    const auto elapsed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(GsStatsClock::now() - m_start).count());
    // Charges only time not already charged to inner sections: 10 ms around a 3 ms child adds 7
    // ms. The min keeps the unsigned subtraction from wrapping.
    GsStats().add(kGsStatTime + static_cast<uint32_t>(m_category), elapsed - std::min(elapsed, t_nestedNanoseconds));
    // Reports the full elapsed time to the parent, children included, on top of what earlier
    // siblings left there.
    t_nestedNanoseconds = m_savedNested + elapsed;
}
