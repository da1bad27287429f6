#pragma once
// Statistics of the CPU backend, kept when ORUN_GS_STATS is set: what it draws, how batches end, and where the
// GS thread spends its time. The GS thread prints them as "[gsstats]" lines at most every 5 seconds; in direct
// mode they are counted and never printed.
//
// The counters are process-wide: every backend of the process adds into the same record, with atomic additions;
// a print reads each counter and sets it back to zero in one exchange, so an addition racing with a print lands
// in the next interval.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

using GsStatsClock = std::chrono::steady_clock;

// Counter indices.
enum : uint32_t {
    kGsStatPrimitives = 0,  // 0-7 by PRIM type
    kGsStatTextured = 8,
    kGsStatBatches = 9,           // 9, 10, 11: tracked, untracked, serial
    kGsStatBatchPrimitives = 12,  // 12, 13, 14
    kGsStatBatchBoxPixels = 15,   // 15, 16, 17
    kGsStatAlone = 18,
    kGsStatTrackedSelf = 19,
    kGsStatTrackedCross = 20,
    kGsStatFlushes = 25,  // 25-38 by flush reason
    kGsStatUndo = 41,
    kGsStatPixels = 42,  // 42-47: box, inside, written, texsamples, bigbox, biginside
    kGsStatTime = 48,    // 48-59: nanoseconds by time category
    kGsStatCount = 60,
};

// Where time is counted; a nested timed section's time counts only in the innermost one.
enum class GsTimeCategory : uint8_t {
    Tracked = 0,
    Untracked = 1,
    SerialBatch = 2,
    Alone = 3,
    Clut = 4,
    Transfer = 5,
    Upload = 6,
    Capture = 7,
    Clear = 8,
    SubmitOther = 9,
    Other = 10,
    Idle = 11,
};
inline constexpr uint32_t kGsTimeCategories = 12;

// The batch modes of the counters 9-17.
enum class GsBatchMode : uint8_t { Tracked = 0, Untracked = 1, Serial = 2 };

struct GsStatsRecord {
    std::atomic<uint64_t> counters[kGsStatCount] = {};
    // The primitive that last made a batch tracked: FBP, FPSM, ZBP, ZPSM, TBP0, TPSM and PRIM. Never reset.
    std::atomic<uint32_t> lastTrackedStart[7] = {};
    std::atomic<int64_t> lastPrint{0};  // steady-clock ticks

    void add(uint32_t index, uint64_t value) { counters[index].fetch_add(value, std::memory_order_relaxed); }
    uint64_t take(uint32_t index) { return counters[index].exchange(0, std::memory_order_relaxed); }
};

// Whether ORUN_GS_STATS is set, read once per process.
bool GsStatsEnabled();
// Replaces the environment's answer for the rest of the process (tests and benchmarks).
void SetGsStatsEnabled(bool enabled);

// The process's record; its first use sets the last print time to now.
GsStatsRecord& GsStats();

// The "[gsstats]" block for the interval since the last print, which ends at now, when at least 5 seconds have
// passed (the last print time becomes now and the counters read are reset); otherwise the empty text.
std::string FormatGsStats(GsStatsRecord& stats, GsStatsClock::time_point now);

// A timed section: its time, less that of the timed sections inside it on the same thread, is added to the
// category when it ends (also by an exception). With statistics off it costs one test, inline, so it may stand
// on hot paths (each draw on the GS thread, each band job).
class GsTimedScope {
public:
    explicit GsTimedScope(GsTimeCategory category) : m_active(GsStatsEnabled()), m_category(category) {
        if (m_active) start();
    }
    ~GsTimedScope() {
        if (m_active) stop();
    }
    GsTimedScope(const GsTimedScope&) = delete;
    GsTimedScope& operator=(const GsTimedScope&) = delete;

private:
    void start();
    void stop();

    bool m_active;
    GsTimeCategory m_category;
    uint64_t m_savedNested = 0;
    GsStatsClock::time_point m_start;
};
