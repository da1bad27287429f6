// Batches: the raster-thread rule, the band partition and job order, the reasons batches end, failing band
// jobs, and the page cache a tracked parallel batch leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "runtime/gscpu/GSCpuStats.h"
#include "tests/runtime/gscpu/GsCpuTestSupport.h"

namespace {

using namespace gscpu_test;

// A set variable decides alone and is held to 1 to 16: "40" gives 16, "16" stands even on two
// hardware threads, and zero, negative or unreadable text gives 1. With the variable unset the
// hardware count decides: 2 gives 1, 8 gives 6, 15 stops at 8, and an unknown count of 0 still
// gives 1.
TEST(GSCpuRasterThreads, CountFollowsTheVariableOrTheHardware) {
    struct Case {
        const char* text;
        uint32_t hardware;
        uint32_t expected;
    };
    const Case cases[] = {{"40", 8, 16}, {"16", 2, 16},   {"3", 64, 3},    {"0", 8, 1},      {"-3", 8, 1},
                          {"abc", 8, 1}, {nullptr, 2, 1}, {nullptr, 8, 6}, {nullptr, 15, 8}, {nullptr, 0, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(RasterThreadCountRule(c.text, c.hardware), c.expected)
            << (c.text != nullptr ? c.text : "unset") << " with " << c.hardware;
}

TEST(GSCpuPageSets, RangesWrapPastTheLastPage) {
    // A range is a first page and a count. Four pages from 510 are 510, 511, 0 and 1, because
    // local memory has 512 pages.
    const PageSet wrapped = MakePageSet({510, 4});
    EXPECT_EQ(wrapped.count(), 4u);
    for (uint32_t page : {510u, 511u, 0u, 1u}) EXPECT_TRUE(wrapped.test(page)) << page;
    EXPECT_TRUE(MakePageSet({3, 0}).none());
    // A count above 512 fills the set once, while 511 pages from 0 leave just page 511 out.
    EXPECT_TRUE(MakePageSet({5, 600}).all());
    EXPECT_EQ(MakePageSet({0, 511}).count(), 511u);
    EXPECT_TRUE(PageSetIntersects(wrapped, {1, 1}));
    // Pages 2 to 509 are exactly those missing from the wrapped set. The empty range below meets
    // nothing, although its first page, 0, is in the set.
    EXPECT_FALSE(PageSetIntersects(wrapped, {2, 508}));
    EXPECT_FALSE(PageSetIntersects(wrapped, {0, 0}));
}

TEST(GSCpuBands, AnEmptyHistogramStillGivesEveryBandAndTheLastTakesTheRest) {
    RowHistogram zero{};
    std::vector<BandRange> bands;
    // With no weight to share out, the splits all fall after the first group of eight rows. The
    // bands between the first and the last then hold no rows, but they still exist, so the number
    // of jobs does not depend on the content.
    PartitionBands(zero, 5, bands);
    ASSERT_EQ(bands.size(), 5u);
    // The outer ends are open: the first band starts at INT32_MIN and the last ends at INT32_MAX,
    // so rows outside the histogram still have a band.
    EXPECT_EQ(bands[0].begin, INT32_MIN);
    for (size_t i = 0; i + 1 < bands.size(); ++i) EXPECT_EQ(bands[i].end, 8) << i;
    EXPECT_EQ(bands[4].begin, 8);
    EXPECT_EQ(bands[4].end, INT32_MAX);
}

TEST(GSCpuBands, BandsSplitTheWeightAndJobsRunByDecreasingCost) {
    // The total is 600, so the three bands aim at 200 and 400. The first split comes after row 15,
    // where the sum is 200. The second comes after row 23, where it is 500, as a group of eight
    // rows is not divided.
    RowHistogram h{};
    h[0] = 100;  // rows 0-7
    h[1] = 100;  // rows 8-15
    h[2] = 300;  // rows 16-23
    h[3] = 100;  // rows 24-31
    std::vector<BandRange> bands;
    PartitionBands(h, 3, bands);
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_EQ(bands[0].end, 16);  // 200 of 600: a third
    EXPECT_EQ(bands[1].begin, 16);
    EXPECT_EQ(bands[1].end, 24);  // 500 of 600
    EXPECT_EQ(bands[2].end, INT32_MAX);
    std::vector<uint32_t> order;
    OrderJobsByCost(h, bands, order);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 0, 2}));  // 300, then 200 and 100

    // Equal costs keep band order.
    RowHistogram flat{};
    // A tie has to be settled by band index, or the job order would not be predictable.
    flat[0] = flat[1] = flat[2] = 10;
    PartitionBands(flat, 3, bands);
    OrderJobsByCost(flat, bands, order);
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(GSCpuBands, AnEmptyBoxPrimitiveGoesToTheFirstBandAndDrawsNothing) {
    GsPrimitiveRecord outside = record(6, {vertex(200, 200), vertex(210, 210)});
    EXPECT_TRUE(PrimitiveScreenBox(outside).empty());
    std::vector<BandRange> bands;
    PartitionBands(RowHistogram{}, 4, bands);
    // An empty box is kept as rows 0 to -1. Row -1 lies before the start of all bands but the
    // first, so exactly one band takes the primitive.
    const RowRange rows{0, -1};
    EXPECT_TRUE(RowsMeetBand(rows, bands[0]));
    for (size_t b = 1; b < bands.size(); ++b) EXPECT_FALSE(RowsMeetBand(rows, bands[b])) << b;

    AttachedBackend f;
    // With more than one raster thread the primitives are collected, which leaves rows in Pending
    // to look at until Flush.
    f.backend.SetRasterThreadOverride(4);
    f.backend.DrawPrimitive(bigSprite());
    // The same frame width as the big sprite is read with, so both primitives stay in one batch.
    outside.context.fbw = 4;
    f.backend.DrawPrimitive(outside);
    ASSERT_EQ(f.backend.Pending().rows.size(), 2u);
    EXPECT_EQ(f.backend.Pending().rows[1].top, 0);
    EXPECT_EQ(f.backend.Pending().rows[1].bottom, -1);
    f.backend.Flush();
    EXPECT_EQ(f.backend.LastBands().size(), 4u * kJobsPerRasterThread);
    EXPECT_EQ(f.backend.ReadPixel(kPsmCt32, 0, 4, 205, 205), 0x8000'00FFu);  // the sprite's, not the empty box's
}

// The run of bands a job list gives a primitive holds exactly the bands RowsMeetBand accepts, over partitions
// with empty bands and rows outside every band.
TEST(GSCpuBands, BandsMetByRowsAreTheBandsTheRowsMeet) {
    // The fixed seed makes a failing iteration repeatable.
    std::mt19937 rng(103);
    for (int iteration = 0; iteration < 200; ++iteration) {
        RowHistogram histogram{};
        // Eight picks among 64 groups leave at least 56 without weight, which is how partitions
        // with empty bands arise.
        for (int g = 0; g < 8; ++g) histogram[rng() % 64] += rng() % 1000;
        std::vector<BandRange> bands;
        PartitionBands(histogram, 1 + rng() % 64, bands);
        // Tops run from -50 to 549, so some ranges begin above row 0 and some past row 511, the
        // last row of the 64 groups filled here.
        const int32_t top = static_cast<int32_t>(rng() % 600) - 50;
        // About one range in eight is the one an empty box gets.
        const RowRange rows = rng() % 8 == 0 ? RowRange{0, -1} : RowRange{top, top + static_cast<int32_t>(rng() % 40)};
        // The span is half open: band first is in it and band end is not.
        const BandSpan span = BandsMetByRows(rows, bands);
        for (size_t b = 0; b < bands.size(); ++b)
            EXPECT_EQ(b >= span.first && b < span.end, RowsMeetBand(rows, bands[b])) << iteration << " band " << b;
    }
}

TEST(GSCpuBands, FortyThreadsGiveSixteenAndFiveHundredTwelveJobs) {
    AttachedBackend f;
    // "40" is cut to 16 threads whatever the hardware count of 4 says, and 512 jobs over 16
    // threads are 32 for each.
    f.backend.SetRasterThreadOverride(RasterThreadCountRule("40", 4));
    f.backend.DrawPrimitive(bigSprite());
    f.backend.Flush();
    EXPECT_EQ(f.backend.LastBands().size(), 512u);
    EXPECT_EQ(f.backend.LastJobOrder().size(), 512u);
    EXPECT_EQ(f.backend.ReadPixel(kPsmCt32, 0, 4, 255, 255), 0x8000'00FFu);
}

// Each raster thread takes the jobs of its own rows first and then those left elsewhere: every job still runs
// exactly once, whether the batch covers a few rows or all of them.
TEST(GSCpuBands, EveryJobRunsOnceWhateverThreadTakesIt) {
    // With 16 rows the 64 sprites pile up 16 deep on four strips, so the work is crowded into few
    // bands. With 256 rows each strip of four rows gets one sprite.
    for (const uint32_t rows : {16u, 256u}) {
        SCOPED_TRACE(rows);
        AttachedBackend f;
        f.backend.SetRasterThreadOverride(8);
        // One counter for each job. They are atomic because the hook can run on several raster
        // threads at once, and at() throws if a band index is out of range.
        std::vector<std::atomic<uint32_t>> runs(8 * kJobsPerRasterThread);
        f.backend.SetBandJobHook([&](uint32_t band) { runs.at(band).fetch_add(1); });
        for (uint32_t i = 0; i < 64; ++i) {
            const float y = static_cast<float>(i * 4 % rows);
            GsPrimitiveRecord r = record(6, {vertex(0, y, 0x8000'0000 + i), vertex(256, y + 4, 0x8000'0000 + i)});
            r.context.fbw = 4;
            r.context.scax1 = r.context.scay1 = 255;
            r.prim.abe = 1;  // a job drawn twice would blend its sprites twice
            // The fixed factor 0x40 is one half, as 0x80 stands for one, so a second blend would
            // change the pixel.
            r.context.alpha = uint64_t{0x40} << 32 | 0x44;
            f.backend.DrawPrimitive(r);
        }
        f.backend.Flush();
        ASSERT_EQ(f.backend.LastBands().size(), runs.size());
        for (size_t j = 0; j < runs.size(); ++j) EXPECT_EQ(runs[j].load(), 1u) << "job " << j;
    }
}

// ---- Flush reasons ----

uint64_t takeFlushes(uint32_t reason) {
    // take returns the count and also sets it back to zero, which resetCounters relies on. A
    // second take of the same reason would therefore give 0.
    return GsStats().take(kGsStatFlushes + reason);
}

// Empties the counters by taking each and dropping the value, so that nothing counted earlier is
// charged to the next case.
void resetCounters() {
    for (uint32_t i = 0; i < kGsStatCount; ++i) GsStats().take(i);
}

GsPrimitiveRecord flatSprite(float x0, float y0, float x1, float y1) {
    // Primitive 6 is a sprite. Both corners have the same colour, opaque red, so the expected
    // pixel is known wherever it is read.
    return record(6, {vertex(x0, y0, 0x8000'00FF), vertex(x1, y1, 0x8000'00FF)});
}

// An 8 x 8 sprite drawn into frame page 0 alone, textured from page 1.
GsPrimitiveRecord spriteTexturedFromPage1() {
    GsPrimitiveRecord r = flatSprite(0, 0, 8, 8);
    // Rows 0 to 31 are one page of a 32-bit frame, which keeps page 1 out of the pages written.
    r.context.scay1 = 31;
    // The base is given in blocks of 256 bytes, 32 to a page, so block 32 is the start of page 1.
    texture(r, 32);
    // The height is a power of two, 2^5 = 32 rows, and textureHeight has to agree with it. A
    // taller texture would read pages beyond page 1.
    r.context.tex0.th = 5;
    r.textureHeight = 32;
    return r;
}

// One sequence of calls and the single flush reason it must cause, as an offset from
// kGsStatFlushes. The same sequences also run with one raster thread; batching is then false, and
// expectations about pending work change with it.
struct FlushCase {
    const char* name;
    uint32_t reason;
    std::function<void(GSCpuBackend&, bool batching)> run;
};

const FlushCase kFlushCases[] = {
    {"8192 primitives", 0,
     [](GSCpuBackend& b, bool batching) {
         // One short of the limit, so the batch must still be open. With one raster thread nothing
         // is ever pending.
         for (int i = 0; i < 8191; ++i) b.DrawPrimitive(flatSprite(0, 0, 1, 1));
         EXPECT_EQ(b.Pending().primitives.size(), batching ? 8191u : 0u);
         b.DrawPrimitive(flatSprite(5, 5, 6, 6));
         EXPECT_TRUE(b.Pending().empty());  // the 8192nd went with its batch
         EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 1, 5, 5), 0x8000'00FFu);
     }},
    {"two frame buffers", 1,
     [](GSCpuBackend& b, bool) {
         b.DrawPrimitive(flatSprite(0, 0, 8, 8));
         GsPrimitiveRecord other = flatSprite(0, 0, 8, 8);
         // One batch draws to one frame buffer, so the first sprite is flushed. The second stays
         // pending and adds no flush of its own.
         other.context.fbp = 10;
         b.DrawPrimitive(other);
     }},
    {"texture over written pages", 3,
     [](GSCpuBackend& b, bool) {
         b.DrawPrimitive(flatSprite(0, 0, 64, 64));  // frame pages 0 and 1
         // This sprite samples page 1, which the pending one writes, so the pending one has to be
         // drawn first.
         b.DrawPrimitive(spriteTexturedFromPage1());
     }},
    {"target over read pages", 4,
     [](GSCpuBackend& b, bool) {
         b.DrawPrimitive(spriteTexturedFromPage1());
         // The reverse order of the case before: the pending sprite still has to read page 1, and
         // this one would overwrite its texels.
         b.DrawPrimitive(flatSprite(0, 0, 64, 64));  // writes page 1
     }},
    {"tracked batch, other scissor", 5,
     [](GSCpuBackend& b, bool batching) {
         // The sprite samples the frame it draws to, so its batch is tracked instead of being
         // refused.
         b.DrawPrimitive(selfSampledSprite());
         EXPECT_EQ(b.Pending().tracked, batching);
         EXPECT_EQ(GsStats().take(kGsStatTrackedSelf), batching ? 1u : 0u);
         GsPrimitiveRecord r = flatSprite(0, 0, 8, 8);
         r.context.psm = kPsmCt24;
         // The format matches the tracked frame, which leaves the scissor as the difference that
         // ends the batch.
         r.context.scax1 = r.context.scay1 = 31;
         b.DrawPrimitive(r);
     }},
    {"frame and z pages overlap", 6,
     [](GSCpuBackend& b, bool batching) {
         b.DrawPrimitive(flatSprite(0, 0, 8, 8));
         GsPrimitiveRecord r = flatSprite(0, 0, 8, 8);
         // Depth starts on page 1, inside the page range of the frame. Such a primitive cannot
         // share a batch: the pending one is flushed, this one is drawn alone, and nothing is left
         // waiting.
         r.context.zbp = 1;
         b.DrawPrimitive(r);
         EXPECT_TRUE(b.Pending().empty());
         EXPECT_EQ(GsStats().take(kGsStatAlone), batching ? 1u : 0u);
     }},
    {"the same sprite with its texture moved into its frame", 6,
     [](GSCpuBackend& b, bool) {
         // Both draws use one record and differ in tbp0 alone. The second reads page 0, which it
         // also writes, so the batch must end. A shortcut that took the registers for unchanged
         // would miss this.
         GsPrimitiveRecord r = spriteTexturedFromPage1();
         b.DrawPrimitive(r);
         r.context.tex0.tbp0 = 0;  // page 0: every other register as before
         b.DrawPrimitive(r);
     }},
    {"CLUT from drawn pages", 7,
     [](GSCpuBackend& b, bool) {
         b.DrawPrimitive(flatSprite(0, 0, 8, 8));
         GsTex0 tex0;
         tex0.psm = kPsmT8;
         // The palette lies in page 0, where the pending sprite draws. The load reads memory at
         // once, so the sprite has to be in memory before it.
         tex0.cbp = 0;
         tex0.cld = 1;
         b.LoadClut(tex0, {});
     }},
};

TEST(GSCpuFlushReasons, EachSequenceEndsItsBatchForItsReason) {
    // The switch is global rather than part of a backend, so the test turns it off again at the
    // end.
    SetGsStatsEnabled(true);
    for (const FlushCase& c : kFlushCases) {
        SCOPED_TRACE(c.name);
        AttachedBackend f;
        f.backend.SetRasterThreadOverride(4);
        resetCounters();
        c.run(f.backend, true);
        // All 14 reasons are taken, so a flush counted twice or under another reason fails as
        // well.
        for (uint32_t r = 0; r < 14; ++r) EXPECT_EQ(takeFlushes(r), r == c.reason ? 1u : 0u) << "reason " << r;
    }
    SetGsStatsEnabled(false);
}

TEST(GSCpuFlushReasons, OneRasterThreadDrawsAtOnceAndCountsNoFlush) {
    SetGsStatsEnabled(true);
    for (const FlushCase& c : kFlushCases) {
        SCOPED_TRACE(c.name);
        AttachedBackend f;
        // One raster thread has no batches: a primitive is drawn within DrawPrimitive, so the
        // conflicts that end a batch above cannot arise.
        f.backend.SetRasterThreadOverride(1);
        resetCounters();
        c.run(f.backend, false);
        // Even a sync counts no flush here, as there is nothing pending for it to end.
        f.backend.Sync(0);
        for (uint32_t r = 0; r < 14; ++r) EXPECT_EQ(takeFlushes(r), 0u) << "reason " << r;
    }
    SetGsStatsEnabled(false);
}

// ---- Band job failures ----

TEST(GSCpuBandJobs, AFailingJobIsRethrownOnTheWaitingThreadAndNothingHangs) {
    AttachedBackend f;
    BandJobGate gate;
    gate.install(f.backend);
    f.backend.SetRasterThreadOverride(4);
    // One job throws. Flush still has to wait for the remaining jobs before it passes the
    // exception on, or it would return while they draw.
    gate.setMode(BandJobGate::Mode::ThrowOnce);
    f.backend.DrawPrimitive(bigSprite());
    try {
        f.backend.Flush();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "band job failed");
    }
    // The batch is over: the next one draws and waits normally.
    f.backend.DrawPrimitive(bigSprite(0x8000'FF00));
    f.backend.Flush();
    EXPECT_EQ(f.backend.LastBands().size(), 4u * kJobsPerRasterThread);
    // The colour differs from the first sprite, so pixels left by the failed batch cannot satisfy
    // this check.
    EXPECT_EQ(f.backend.ReadPixel(kPsmCt32, 0, 4, 0, 255), 0x8000'FF00u);
}

// ---- Tracked parallel batches ----

// Many self-sampled sprites over a 64 x 64 PSMCT24 frame whose upper bytes hold a PSMT8H texture.
void drawTrackedScene(GSCpuBackend& b) {
    for (uint32_t i = 0; i < 24; ++i) {
        GsPrimitiveRecord r = selfSampledSprite(64);
        // The cast wraps: for i = 16, 17 * 16 = 272 becomes 16. The colours vary from sprite to
        // sprite, so drawing them out of order changes the result.
        r.vertices[0].r = static_cast<uint8_t>(17 * i);
        r.vertices[1].g = static_cast<uint8_t>(29 * i);
        r.prim.abe = 1;                                 // blends with what the sprite before left
        r.context.alpha = uint64_t{0x80} << 32 | 0x44;  // (Cs - Cd) * FIX + Cd
        b.DrawPrimitive(r);
    }
}

TEST(GSCpuTrackedBatches, AParallelTrackedBatchLeavesThePageCacheOfASerialDraw) {
    // Both backends start with the same bytes in the two pages that a 64 x 64 frame covers, and
    // they differ in thread count alone.
    AttachedBackend parallel, serial;
    for (AttachedBackend* f : {&parallel, &serial})
        for (size_t i = 0; i < 2 * kGsPageBytes; ++i) f->vram[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    parallel.backend.SetRasterThreadOverride(8);
    serial.backend.SetRasterThreadOverride(1);
    drawTrackedScene(parallel.backend);
    // Checked before the flush, to prove that the scene really was collected as a tracked batch
    // and not drawn sprite by sprite.
    ASSERT_TRUE(parallel.backend.Pending().tracked);
    drawTrackedScene(serial.backend);
    parallel.backend.Flush();
    serial.backend.Flush();
    EXPECT_EQ(parallel.backend.LastBands().size(), 8u * kJobsPerRasterThread);
    EXPECT_TRUE(parallel.vram == serial.vram);
    const TexturePageCache& a = parallel.backend.PageCache();
    const TexturePageCache& b = serial.backend.PageCache();
    EXPECT_EQ(a.page, b.page);
    ASSERT_EQ(a.copyValid, b.copyValid);
    // The bytes of the copy mean something only while it is valid, so they are compared only then.
    if (a.copyValid) {
        EXPECT_EQ(std::memcmp(a.copy, b.copy, kGsPageBytes), 0);
    }
}

// A textured sprite whose rows of texels wrap from the last page column of the texture back to the first: each
// band job's last fetch lies in another page than most of its run. After the batch the page cache holds the page
// of the last texel fetched, as after a serial draw.
TEST(GSCpuUntrackedBatches, AParallelBatchLeavesThePageCacheOfASerialDraw) {
    for (const bool bilinear : {false, true}) {
        SCOPED_TRACE(bilinear ? "bilinear" : "nearest");
        AttachedBackend parallel, serial;
        for (AttachedBackend* f : {&parallel, &serial})
            for (size_t i = 200 * kGsPageBytes; i < 232 * kGsPageBytes; ++i) f->vram[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
        GsPrimitiveRecord r = bigSprite();
        // Block 200 * 32 is page 200. A texture of 256 x 256 32-bit texels is 4 pages wide and 8
        // high, so it fills pages 200 to 231, the range filled with a pattern above.
        texture(r, 200 * 32);
        r.context.tex0.tbw = 4;
        r.context.tex0.tw = r.context.tex0.th = 8;
        r.textureWidth = r.textureHeight = 256;
        // Selects the u and v fields set below in place of s, t and q.
        r.prim.fst = 1;
        r.bilinear = bilinear ? 1 : 0;
        // Texture coordinates count sixteenths of a texel. The sprite runs from texel 16 to 272 in
        // both directions, so the last texel is 271, which wraps at 256 to 15.
        r.vertices[0].u = r.vertices[0].v = 16 * 16;
        r.vertices[1].u = r.vertices[1].v = (256 + 16) * 16;
        parallel.backend.SetRasterThreadOverride(8);
        serial.backend.SetRasterThreadOverride(1);
        parallel.backend.DrawPrimitive(r);
        serial.backend.DrawPrimitive(r);
        parallel.backend.Flush();
        serial.backend.Flush();
        EXPECT_EQ(parallel.backend.LastBands().size(), 8u * kJobsPerRasterThread);
        EXPECT_TRUE(parallel.vram == serial.vram);
        EXPECT_EQ(parallel.backend.PageCache().page, serial.backend.PageCache().page);
        EXPECT_EQ(parallel.backend.PageCache().page, 200 * kGsPageBytes);  // texel (15, 15): the first page
    }
}

}  // namespace
