// Backend statistics: the printed block, exclusive nested timing, and counting only when asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/gscpu/GSCpuStats.h"
#include "tests/runtime/gscpu/GsCpuTestSupport.h"

namespace {

using namespace gscpu_test;
using namespace std::chrono_literals;

TEST(GSCpuStats, TheBlockHasItsSixLinesAtMostEveryFiveSeconds) {
    GsStatsRecord s;
    // The start is built from raw clock ticks because lastPrint stores a bare tick count since the
    // clock's epoch.
    const GsStatsClock::time_point t0{GsStatsClock::duration{1'000'000'000}};
    s.lastPrint = t0.time_since_epoch().count();
    const uint64_t prims[9] = {5, 10, 5, 50, 25, 15, 100, 99, 60};
    // Each entry is five times its printed rate, with two exceptions. Entries 1 and 2 are printed
    // together as line, (10 + 5) / 5 = 3, and entry 7 is not printed at all, so its odd 99 would
    // show if it leaked into a rate.
    for (uint32_t i = 0; i < 9; ++i) s.add(kGsStatPrimitives + i, prims[i]);
    s.add(kGsStatAlone, 20);
    // Batches are divided by the interval, but primitives and box pixels by the number of batches:
    // 10 / 5 s = 2.0 batches/s, 40 / 10 = 4.0 primitives and 5000 / 10 = 500 pixels per batch. The
    // untracked mode stays at zero batches and must print zeros instead of dividing by zero.
    s.add(kGsStatBatches + 0, 10);
    s.add(kGsStatBatchPrimitives + 0, 40);
    s.add(kGsStatBatchBoxPixels + 0, 5000);
    s.add(kGsStatBatches + 2, 5);
    s.add(kGsStatBatchPrimitives + 2, 5);
    s.add(kGsStatBatchBoxPixels + 2, 50);
    // Only flush reasons that occurred are named. The 7 idle flushes give 1.4 per second, printed
    // as 1.
    s.add(kGsStatFlushes + 1, 50);
    s.add(kGsStatFlushes + 11, 7);
    s.add(kGsStatTrackedSelf, 10);
    s.add(kGsStatTrackedCross, 1);
    const uint32_t last[7] = {64, 1, 200, 0x30, 2048, 0x1B, 6};
    for (uint32_t i = 0; i < 7; ++i) s.lastTrackedStart[i] = last[i];
    s.add(kGsStatPixels + 0, 10'000'000);
    s.add(kGsStatPixels + 1, 5'000'000);
    s.add(kGsStatPixels + 2, 2'500'000);
    s.add(kGsStatUndo, 500'000);
    // Times are in nanoseconds and shown as a share of the interval: 2.5 s of 5 s is 50.0%, 1 s is
    // 20.0%.
    s.add(kGsStatTime + 0, 2'500'000'000);
    s.add(kGsStatTime + 11, 1'000'000'000);

    // A call before the interval is over must consume nothing, since the next call still expects
    // the full counts. Exactly five seconds is already enough.
    EXPECT_EQ(FormatGsStats(s, t0 + 4s), "");
    EXPECT_EQ(FormatGsStats(s, t0 + 5s),
              "[gsstats] prims/s point=1 line=3 tri=10 tristrip=5 trifan=3 sprite=20 textured=12 alone=4\n"
              "[gsstats] batches tracked/s=2.0 prims/batch=4.0 boxpx/batch=500\n"
              "[gsstats] batches untracked/s=0.0 prims/batch=0.0 boxpx/batch=0\n"
              "[gsstats] batches serial/s=1.0 prims/batch=1.0 boxpx/batch=10\n"
              "[gsstats] flushes/s targetChange=10 idle=1\n"
              "[gsstats] tracked starts/s self=2.0 cross=0.2; last: fbp=64 fpsm=0x1 zbp=200 zpsm=0x30 tbp0=2048 "
              "tpsm=0x1b prim=6\n"
              "[gsstats] Mpx/s box=2.00 inside=1.00 written=0.50 texsamples=0.00 bigbox=0.00 biginside=0.00 "
              "undo=0.10\n"
              "[gsstats] gs-thread time tracked=50.0% untracked=0.0% serialBatch=0.0% alone=0.0% clut=0.0% "
              "transfer=0.0% upload=0.0% capture=0.0% clear=0.0% submitOther=0.0% other=0.0% idle=20.0%\n");
    EXPECT_EQ(s.counters[7].load(), 99u);  // reserved: neither printed nor reset

    // Printing took the counters, so the next block shows zeros, and its flush line ends right
    // after the label because no reason has a count.
    const std::string quiet = FormatGsStats(s, t0 + 10s);
    EXPECT_NE(quiet.find("\n[gsstats] flushes/s\n"), std::string::npos) << quiet;
    EXPECT_NE(quiet.find("[gsstats] batches serial/s=0.0 prims/batch=0.0 boxpx/batch=0\n"), std::string::npos);
}

TEST(GSCpuStats, NestedSectionsCountOnlyInTheInnermostAlsoWhenLeftByAnException) {
    SetGsStatsEnabled(true);
    // The counters are shared by the whole process, so whatever earlier tests left is discarded
    // first.
    GsStats().take(kGsStatTime + 4);
    GsStats().take(kGsStatTime + 5);
    const auto start = GsStatsClock::now();
    {
        GsTimedScope outer(GsTimeCategory::Clut);
        std::this_thread::sleep_for(20ms);
        try {
            GsTimedScope inner(GsTimeCategory::Transfer);
            std::this_thread::sleep_for(20ms);
            throw std::runtime_error("leaves the section");
        } catch (const std::runtime_error&) {
        }
    }
    const auto total = static_cast<uint64_t>(std::chrono::nanoseconds(GsStatsClock::now() - start).count());
    SetGsStatsEnabled(false);
    const uint64_t clut = GsStats().take(kGsStatTime + 4), transfer = GsStats().take(kGsStatTime + 5);
    EXPECT_GE(clut, 20'000'000u);
    EXPECT_GE(transfer, 20'000'000u);
    // Rules out counting the inner section twice. With about 20 ms in each section, an outer time
    // that included the inner one would give 40 + 20 = 60 ms against a total near 40 ms.
    EXPECT_LE(clut + transfer, total);
}

TEST(GSCpuStats, NothingIsCountedWhenOffAndDirectModeNeverPrints) {
    // take() also zeroes a counter, so both halves of the test start from nothing and the final
    // counts can be exact.
    for (uint32_t i = 0; i < kGsStatCount; ++i) GsStats().take(i);
    {
        SetGsStatsEnabled(false);
        AttachedBackend f;
        f.backend.SetRasterThreadOverride(4);
        f.backend.DrawPrimitive(bigSprite());
        f.backend.DrawPrimitive(bigSprite(0x8000'00FF, 200));
        f.backend.Flush();
        for (uint32_t i = 0; i < kGsStatCount; ++i) EXPECT_EQ(GsStats().counters[i].load(), 0u) << i;
    }
    SetGsStatsEnabled(true);
    GsStats().lastPrint = 0;  // an interval long past
    testing::internal::CaptureStderr();
    {
        AttachedBackend f;
        f.backend.SetRasterThreadOverride(4);
        f.backend.DrawPrimitive(bigSprite());
        f.backend.Flush();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    SetGsStatsEnabled(false);
    // One sprite and one untracked batch were counted, so the silence above does not come from
    // statistics being off.
    EXPECT_EQ(GsStats().take(kGsStatPrimitives + 6), 1u);
    EXPECT_EQ(GsStats().take(kGsStatBatches + 1), 1u);
}

}  // namespace
