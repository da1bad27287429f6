// Batches of the CPU backend: collecting primitives that cannot interfere, the band partition, the jobs the
// raster threads draw, and the texture page cache a serial draw would have left behind.

#include "runtime/gscpu/GSCpuBatch.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/EnvOptions.h"
#include "runtime/gscpu/GSCpuRasterWorkers.h"
#include "runtime/gscpu/GSCpuStats.h"
#include "runtime/gscpu/GSCpuTexture.h"
#include "runtime/gscpu/GSRasterBackend.h"

// Pages wrap at the end of memory. With first 510 and count 4, the shift left keeps pages 510 and
// 511, and the shift right by 2 adds pages 0 and 1.
PageSet MakePageSet(PageRange range) {
    PageSet set;
    if (range.count == 0) return set;
    if (range.count >= kGsPageCount) return set.set();
    const uint32_t first = range.first & (kGsPageCount - 1);
    const PageSet run = ~PageSet{} >> (kGsPageCount - range.count);  // count low bits
    set = run << first;
    if (first + range.count > kGsPageCount) set |= run >> (kGsPageCount - first);  // the part past page 511
    return set;
}

// Entries are replaced in turn, whether or not they were hit lately. The reference returned is
// good until its entry is replaced, so a caller uses it before asking for many other ranges.
const PageSet& PageSetMemo::of(PageRange range) {
    for (Entry& e : m_entries)
        if (e.valid && e.range.first == range.first && e.range.count == range.count) return e.set;
    Entry& e = m_entries[m_next];
    m_next = (m_next + 1) % std::size(m_entries);
    e = {range, MakePageSet(range), true};
    return e.set;
}

bool PageSetIntersects(const PageSet& set, PageRange range) {
    return range.count != 0 && (set & MakePageSet(range)).any();
}

// Gives the pixels a primitive may touch, inside the scissor, with both ends included. With an
// offset of 2048, x from 2058.3 to 2070.6 gives columns 10 to 23. AppendToBatch derives the rows
// and the cost of a primitive from this box.
ScreenBox PrimitiveScreenBox(const GsPrimitiveRecord& prim) {
    const GSContext& c = prim.context;
    const uint32_t n = std::clamp<uint32_t>(prim.vertexCount, 1, 3);
    float minx = prim.vertices[0].x, maxx = minx, miny = prim.vertices[0].y, maxy = miny;
    bool nan = std::isnan(minx) || std::isnan(miny);
    for (uint32_t i = 1; i < n; ++i) {
        const float x = prim.vertices[i].x, y = prim.vertices[i].y;
        nan = nan || std::isnan(x) || std::isnan(y);
        minx = std::min(minx, x);
        maxx = std::max(maxx, x);
        miny = std::min(miny, y);
        maxy = std::max(maxy, y);
    }
    // A comparison with NaN is false, so the minimum and maximum would depend on the order of the
    // vertices. The whole scissor is taken instead.
    if (nan) return {c.scax0, c.scay0, c.scax1, c.scay1};
    const double ox = c.ofx >> 4, oy = c.ofy >> 4;
    // The shift above drops the 4 fraction bits of the offset, which can make a position up to
    // 15/16 of a pixel too large. The extra pixel on the far side keeps such a primitive from
    // being rejected.
    if (maxx - ox < c.scax0 || minx - ox > c.scax1 + 1.0 || maxy - oy < c.scay0 || miny - oy > c.scay1 + 1.0) return {};
    const auto clampTo = [](double v, int32_t lo, int32_t hi) {
        // Clamped as a double before the cast, since a huge coordinate would not fit an int32_t.
        // Taking the larger of lo and hi keeps std::clamp defined for an inverted scissor, which
        // then yields lo.
        return static_cast<int32_t>(std::clamp(v, static_cast<double>(lo), static_cast<double>(std::max(lo, hi))));
    };
    ScreenBox box;
    box.x0 = clampTo(std::floor(double{minx}) - ox, c.scax0, c.scax1);
    box.x1 = clampTo(std::ceil(double{maxx}) - ox, c.scax0, c.scax1);
    box.y0 = clampTo(std::floor(double{miny}) - oy, c.scay0, c.scay1);
    box.y1 = clampTo(std::ceil(double{maxy}) - oy, c.scay0, c.scay1);
    return box;
}

// Cuts the rows after the group where the running weight reaches each 1/jobs of the total, and
// gives exactly `jobs` bands. With weights 30 and 10 in groups 0 and 1 and 4 jobs, group 0 passes
// three shares at once: the bands end at 8, 8 and 8, two of them empty, and the last takes the
// rest. The outer bands reach to INT32_MIN and INT32_MAX, so each row lies in one band.
void PartitionBands(const RowHistogram& histogram, uint32_t jobs, std::vector<BandRange>& bands) {
    bands.clear();
    jobs = std::max<uint32_t>(jobs, 1);
    uint64_t total = 0;
    for (uint64_t w : histogram) total += w;
    int32_t start = INT32_MIN;
    uint64_t sum = 0;
    uint32_t i = 0;
    for (uint32_t g = 0; g < kRowGroups; ++g) {
        sum += histogram[g];
        const int32_t end = static_cast<int32_t>(kRowsPerGroup * (g + 1));
        // Compared in 128 bits: the weights of a full batch times 512 jobs may pass 64 bits.
        while (static_cast<unsigned __int128>(jobs) * sum >= static_cast<unsigned __int128>(i + 1) * total &&
               i + 1 < jobs) {
            bands.push_back({start, end});
            start = end;
            ++i;
        }
    }
    bands.push_back({start, INT32_MAX});
}

// The bands are in row order, so both ends are found by binary search. A band's end is exclusive
// but rows.bottom is inclusive, hence the different comparisons. For bands cut at 8 and 16, rows 8
// to 15 give the span 1 to 2, end excluded.
BandSpan BandsMetByRows(RowRange rows, const std::vector<BandRange>& bands) {
    const auto first =
        std::partition_point(bands.begin(), bands.end(), [&](const BandRange& b) { return b.end <= rows.top; });
    const auto end =
        std::partition_point(first, bands.end(), [&](const BandRange& b) { return b.begin <= rows.bottom; });
    return {static_cast<size_t>(first - bands.begin()), static_cast<size_t>(end - bands.begin())};
}

void OrderJobsByCost(const RowHistogram& histogram, const std::vector<BandRange>& bands, std::vector<uint32_t>& order) {
    std::vector<uint64_t> cost(bands.size(), 0);
    for (size_t j = 0; j < bands.size(); ++j) {
        // The open ends of the outer bands are clamped to the histogram. A band of rows 8 to 24
        // covers groups 1 and 2; an empty band at 8 gets first 1 and last 0, and so costs nothing.
        const int64_t first = std::max<int64_t>(bands[j].begin, 0) >> 3;
        const int64_t last = (std::min<int64_t>(bands[j].end, kRowGroups * kRowsPerGroup) + 7) / 8 - 1;
        for (int64_t g = first; g <= last && g < kRowGroups; ++g) cost[j] += histogram[static_cast<size_t>(g)];
    }
    // Most bands of a batch cost nothing: those go last in band order, and only the others are sorted.
    order.clear();
    for (uint32_t j = 0; j < cost.size(); ++j)
        if (cost[j] != 0) order.push_back(j);
    // std::sort is not stable, so equal costs are ordered by band number to keep the result the
    // same from run to run.
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return cost[a] > cost[b] || (cost[a] == cost[b] && a < b); });
    for (uint32_t j = 0; j < cost.size(); ++j)
        if (cost[j] == 0) order.push_back(j);
}

// A given text wins and is clamped to 1 through kMaxRasterThreads. Without it two hardware threads
// are left free, up to 8 used: 4 gives 2, 16 gives 8, and 0, which means unknown, gives 1.
uint32_t RasterThreadCountRule(const char* text, uint32_t hardwareThreads) {
    if (text != nullptr) {
        const int64_t n = parseLenientIntOption(text, INT64_MIN, INT64_MAX, "ORUN_GS_THREADS");
        return static_cast<uint32_t>(std::clamp<int64_t>(n, 1, kMaxRasterThreads));
    }
    if (hardwareThreads < 3) return 1;
    return std::clamp<uint32_t>(hardwareThreads - 2, 1, 8);
}

uint32_t GSCpuBackend::RasterThreadCount() const {
    if (m_rasterThreadOverride != 0) return m_rasterThreadOverride;
    // The environment is read once, at the first call without an override; later changes to it
    // have no effect. The override is looked at on every call.
    static const uint32_t threads =
        RasterThreadCountRule(readEnvPath("ORUN_GS_THREADS"), std::thread::hardware_concurrency());
    return threads;
}

// The pool is rebuilt when the thread count has changed, the old one being destroyed first. This
// must not happen while a batch is in flight on it; FlushBatch waits before it launches.
GSCpuBackend::RasterWorkers& GSCpuBackend::Workers() {
    const uint32_t threads = RasterThreadCount();
    if (!m_workers || m_workers->threadCount() != threads) {
        m_workers.reset();
        m_workers = std::make_unique<RasterWorkers>(threads);
    }
    return *m_workers;
}

namespace {

bool isIndexed(uint32_t psm) {
    return psm == kPsmT8 || psm == kPsmT4 || psm == kPsmT8H || psm == kPsmT4HL || psm == kPsmT4HH;
}

// These formats keep their texels in the top 8 bits of a 32-bit word. A 24-bit target leaves those
// bits alone, so the two can share pages without changing each other's data, which AddToBatch
// makes use of.
bool isHighTexture(uint32_t psm) {
    return psm == kPsmT8H || psm == kPsmT4HL || psm == kPsmT4HH;
}

bool isPartialWordTarget(uint32_t psm) {
    return psm == kPsmCt24 || psm == kPsmZ24;
}

// Before b: smaller primitive index, then row, then column, then read number.
bool keyBefore(const TextureAccessKey& a, const TextureAccessKey& b) {
    if (a.primitive != b.primitive) return a.primitive < b.primitive;
    if (a.y != b.y) return a.y < b.y;
    if (a.x != b.x) return a.x < b.x;
    return a.counter < b.counter;
}

void addPixelStats(const JobPixelStats& s) {
    GsStatsRecord& stats = GsStats();
    stats.add(kGsStatPixels + 0, s.box);
    stats.add(kGsStatPixels + 1, s.inside);
    stats.add(kGsStatPixels + 2, s.written);
    stats.add(kGsStatPixels + 3, s.texsamples);
    stats.add(kGsStatPixels + 4, s.bigbox);
    stats.add(kGsStatPixels + 5, s.biginside);
}

}  // namespace

// Clearing keeps the capacity of the vectors. The UINT64_MAX values mean none: the first is
// neutral in a minimum, the second matches no CLUT generation. The memo in pageSets stays, as its
// entries depend on nothing but their page range.
void GSCpuBackend::ClearPendingBatch() {
    PendingBatch& b = m_pending;
    b.primitives.clear();
    b.copies.clear();
    b.oldestGroup = UINT64_MAX;
    b.palettes.clear();
    b.paletteIndex.clear();
    b.rows.clear();
    b.paletteGeneration = UINT64_MAX;
    b.clutLoadBoundary = 0;
    b.writtenPages.reset();
    b.readPages.reset();
    b.framePages.reset();
    b.zPages.reset();
    b.readPagesNonH.reset();
    b.fullWordWrittenPages.reset();
    b.tracked = false;
    b.trackable = true;
    b.boxPixels = 0;
    b.histogram.fill(0);
    b.lastHazardKeyValid = false;
}

// Decides whether a primitive can join the pending batch, in three steps of rising cost: the same
// raw inputs as the last one, the same derived page ranges, then the page sets of the whole batch.
// A conflict flushes the batch first, and a primitive that conflicts with itself goes to
// DrawAlone.
void GSCpuBackend::AddToBatch(const GsPrimitiveRecord& p, uint64_t group) {
    const GSContext& c = p.context;
    PendingBatch::HazardInputs inputs;
    inputs.fbp = c.fbp;
    inputs.fbw = c.fbw;
    inputs.zbp = c.zbp;
    inputs.scax1 = c.scax1;
    inputs.scay1 = c.scay1;
    inputs.psm = c.psm;
    inputs.zpsm = c.zpsm;
    inputs.tme = p.prim.tme;
    inputs.type = p.prim.type;
    if (p.prim.tme != 0) {
        inputs.tbp0 = c.tex0.tbp0;
        inputs.tbw = c.tex0.tbw;
        inputs.tpsm = c.tex0.psm;
        inputs.clamp = static_cast<uint8_t>(c.clamp & 0xA);  // the region modes of WMS and WMT
        inputs.textureWidth = p.textureWidth;
        inputs.textureHeight = p.textureHeight;
    }
    // Equal inputs give equal page ranges, which the batch's sets already hold, so there is
    // nothing to test or add.
    if (!m_pending.empty() && m_pending.lastHazardKeyValid && inputs == m_pending.lastHazardInputs)
        return AppendToBatch(p, group);
    const uint32_t width = c.fbw != 0 ? c.fbw : 1;
    // Depth formats are numbered from 0x30: a zpsm of 1 becomes 0x31, the 24-bit one.
    const uint32_t zpsm = c.zpsm | 0x30u;
    // The base is a page number and becomes a block number, 32 blocks to the page. The range
    // starts at 0,0 and not at the near corner of the scissor, so scax0 and scay0 need not be
    // among the hazard inputs.
    const PageRange f = ComputePageRange(c.fbp * 32, width, c.psm, 0, 0, c.scax1, c.scay1);
    const PageRange z = ComputePageRange(c.zbp * 32, width, zpsm, 0, 0, c.scax1, c.scay1);
    const bool textured = p.prim.tme != 0;
    const PageRange t = textured ? TexturePageRange(p) : PageRange{0, 0};
    const bool high = t.count != 0 && isHighTexture(c.tex0.psm);
    // The ranges where whole words are written; a 24-bit target has none, as the top byte of its
    // words is kept.
    const PageRange ff = isPartialWordTarget(c.psm) ? PageRange{0, 0} : f;
    const PageRange zf = isPartialWordTarget(zpsm) ? PageRange{0, 0} : z;

    // With colour and depth on the same pages the result depends on the order of single pixels,
    // which concurrent bands would not keep.
    if (f.count != 0 && z.count != 0 && PageRangesMeet(f, z)) return DrawAlone(p);
    bool self = false;
    if (t.count != 0) {
        if (high ? (PageRangesMeet(t, ff) || PageRangesMeet(t, zf)) : (PageRangesMeet(t, f) || PageRangesMeet(t, z)))
            return DrawAlone(p);
        // Past the test above, this can be true only for a high-byte texture over a 24-bit target.
        // The texels do not change, but the cached page does, so the batch has to be tracked.
        self = PageRangesMeet(t, f) || PageRangesMeet(t, z);
    }
    const uint8_t type = p.prim.type;
    // Tracking takes textured triangles and sprites, types 3 to 6, and needs an offset function
    // for both target formats.
    const bool trackable = textured && type >= 3 && type <= 6 && PixelOffsetFunction(c.psm) != nullptr &&
                           PixelOffsetFunction(zpsm) != nullptr;
    if (self && !trackable) return DrawAlone(p);

    // Packs the fields side by side: 9 bits of fbp, 6 of width, 6 of psm, 9 of zbp and 6 of zpsm.
    const uint64_t key =
        uint64_t{c.fbp} | uint64_t{width} << 9 | uint64_t{c.psm} << 15 | uint64_t{c.zbp} << 21 | uint64_t{zpsm} << 30;
    // The page ranges of both targets, 16 bits a number. They can change while the key stays the
    // same, since they also depend on the far corner of the scissor.
    const uint64_t signature = uint64_t{f.first & 0xFFFF} << 48 | uint64_t{f.count & 0xFFFF} << 32 |
                               uint64_t{z.first & 0xFFFF} << 16 | uint64_t{z.count & 0xFFFF};

    PendingBatch& b = m_pending;
    const PendingBatch::HazardKey hazardKey{key, f, z, t, high, trackable};
    // Different raw inputs can lead to the same ranges, for example a smaller texture within the
    // same pages. The sets need no update then either.
    if (!b.empty() && b.lastHazardKeyValid && hazardKey == b.lastHazardKey) return AppendToBatch(p, group);

    PageSetMemo& sets = b.pageSets;
    // True if this primitive reads pages the batch writes, or writes pages the batch reads. What
    // remains of this after the flush tests below is the sharing between high-byte textures and
    // 24-bit targets.
    const auto crossesBatch = [&] {
        return sets.intersects(b.writtenPages, t) || sets.intersects(b.readPages, f) || sets.intersects(b.readPages, z);
    };
    if (!b.empty()) {
        bool flush = true;
        FlushReason reason = FlushReason::Other;
        // The first test that matches decides the reason counted in the statistics, so their order
        // matters there.
        if (key != b.targetKey) {
            reason = FlushReason::TargetChange;
        } else if (sets.intersects(b.zPages, f) || sets.intersects(b.framePages, z)) {
            // The key is the same here, but a larger scissor can stretch one target onto pages the
            // batch uses for the other.
            reason = FlushReason::TargetOverlap;
        } else if (high ? sets.intersects(b.fullWordWrittenPages, t) : sets.intersects(b.writtenPages, t)) {
            // The bands are drawn concurrently and a texture read may fall in rows of another
            // band, so the writes it depends on might not be there yet.
            reason = FlushReason::ReadsPendingWrites;
        } else if (sets.intersects(b.readPagesNonH, f) || sets.intersects(b.readPagesNonH, z) ||
                   sets.intersects(b.readPages, ff) || sets.intersects(b.readPages, zf)) {
            // The reverse case: an earlier primitive in a slower band could sample what this one
            // has already written.
            reason = FlushReason::WritesPendingReads;
        } else if ((b.tracked || self || crossesBatch()) &&
                   !(b.trackable && trackable && signature == b.targetSignature &&
                     (b.tracked || b.clutLoadBoundary == 0))) {
            // A batch that is or would become tracked takes only trackable primitives with one
            // target signature. It can turn tracked late only if every primitive so far was
            // trackable and no CLUT load boundary is set.
            reason = FlushReason::TrackMismatch;
        } else {
            flush = false;
        }
        if (flush) FlushBatch(reason);
    }

    if (b.empty()) {
        b.targetSignature = signature;
        b.trackable = trackable;
    }
    b.trackable = b.trackable && trackable && signature == b.targetSignature;

    const bool statsOn = GsStatsEnabled();
    // Asked again because a flush above may have emptied the sets; a conflict with the old batch
    // no longer counts then.
    if (!b.tracked && (self || crossesBatch())) {
        b.tracked = true;
        if (statsOn) {
            GsStatsRecord& stats = GsStats();
            stats.add(self ? kGsStatTrackedSelf : kGsStatTrackedCross, 1);
            const uint32_t last[7] = {c.fbp, c.psm, c.zbp, zpsm, c.tex0.tbp0, c.tex0.psm, type};
            for (uint32_t i = 0; i < 7; ++i) stats.lastTrackedStart[i].store(last[i], std::memory_order_relaxed);
        }
    }

    // The sets hold whole ranges up to the scissor corner, not the pages a primitive really
    // touches, so they err towards flushing. Each reference from the memo is used before many
    // further lookups could replace its entry.
    b.targetKey = key;
    const PageSet& fs = sets.of(f);
    b.writtenPages |= fs;
    b.framePages |= fs;
    const PageSet& zs = sets.of(z);
    b.writtenPages |= zs;
    b.zPages |= zs;
    b.fullWordWrittenPages |= sets.of(ff);
    b.fullWordWrittenPages |= sets.of(zf);
    const PageSet& ts = sets.of(t);
    b.readPages |= ts;
    if (!high) b.readPagesNonH |= ts;
    b.lastHazardKey = hazardKey;
    b.lastHazardKeyValid = true;
    b.lastHazardInputs = inputs;
    AppendToBatch(p, group);
}

// Adds one entry each to primitives, paletteIndex and rows, which share an index from here until
// the raster jobs read them. Hazards must have been ruled out by the caller.
void GSCpuBackend::AppendToBatch(const GsPrimitiveRecord& p, uint64_t group) {
    PendingBatch& b = m_pending;
    const GSContext& c = p.context;
    const bool textured = p.prim.tme != 0;
    int32_t palette = -1;
    if (textured && isIndexed(c.tex0.psm)) {
        // The key covers what the palette depends on besides the CLUT contents, for which the
        // generation stands. Only the newest palette is compared, so settings used in the order A,
        // B, A build three.
        const uint64_t paletteKey = (p.texa.aem != 0 ? uint64_t{256} : 0) | uint64_t{p.texa.ta1} << 9 |
                                    uint64_t{p.texa.ta0} << 17 | uint64_t{c.tex0.psm} << 25 |
                                    uint64_t{c.tex0.csa} << 31 | uint64_t{c.tex0.csm} << 36 |
                                    uint64_t{c.tex0.cpsm} << 37;
        if (b.palettes.empty() || b.paletteGeneration != m_clutGeneration || b.paletteKey != paletteKey) {
            b.palettes.emplace_back();
            // Built now and not when the batch is drawn, since m_clut may be loaded anew before
            // that.
            BuildPalette(m_clut, p, b.palettes.back().colours);
            b.paletteGeneration = m_clutGeneration;
            b.paletteKey = paletteKey;
        }
        palette = static_cast<int32_t>(b.palettes.size() - 1);
    }
    b.paletteIndex.push_back(palette);
    if (group == kRecordCopied) {
        // Reserved while empty (a no-op once it has the capacity), never past the limit: no copy moves.
        if (b.copies.empty()) b.copies.reserve(kBatchPrimitiveLimit);
        b.copies.push_back(p);
        // The slots ahead were last read by the raster threads of an earlier batch: owned before they are written.
        if (b.copies.size() + 2 <= b.copies.capacity()) PrefetchSlotForWrite(b.copies.data() + b.copies.size() + 1);
        // The batch points into `copies`, so that vector must not reallocate while it holds
        // records. The reserve above and the flush at kBatchPrimitiveLimit below ensure it.
        b.primitives.push_back(&b.copies.back());
    } else {
        // The record stays in its group's storage. The lowest group number is kept so that
        // OldestReferencedGroup can tell what is still pointed to.
        b.oldestGroup = std::min(b.oldestGroup, group);
        b.primitives.push_back(&p);
    }

    const ScreenBox box = PrimitiveScreenBox(p);
    if (box.empty()) {
        // Rows 0 to -1 meet band 0 alone, whose begin is INT32_MIN, so a primitive with an empty
        // box still lands in one job's list.
        b.rows.push_back({0, -1});
    } else {
        b.rows.push_back({box.y0 - 1, box.y1 + 1});
        const uint64_t w = static_cast<uint64_t>(int64_t{box.x1} - box.x0 + 1);
        // Spreads the cost over the groups of 8 rows, each row counting its width plus 8. A box 10
        // wide over rows 6 to 17 adds 2 * 18 to group 0, 8 * 18 to group 1 and 2 * 18 to group 2.
        for (int32_t g = box.y0 >> 3; g <= (box.y1 >> 3) && g < static_cast<int32_t>(kRowGroups); ++g) {
            const int32_t top = std::max(box.y0, g * kRowsPerGroup);
            const int32_t bottom = std::min(box.y1, g * kRowsPerGroup + kRowsPerGroup - 1);
            b.histogram[static_cast<size_t>(g)] += static_cast<uint64_t>(bottom - top + 1) * (w + 8);
        }
        b.boxPixels += w * static_cast<uint64_t>(int64_t{box.y1} - box.y0 + 1);
    }
    // Tested after adding, so one huge primitive may pass the pixel limit and is then flushed at
    // once.
    if (b.primitives.size() >= kBatchPrimitiveLimit || b.boxPixels > kBatchBoxPixelLimit) FlushBatch(FlushReason::Full);
}

// The earlier primitives have to be in memory, and the page cache settled from them, before the
// serial draw uses both. FlushBatch may return with its batch still being drawn, hence the wait.
void GSCpuBackend::DrawAlone(const GsPrimitiveRecord& prim) {
    FlushBatch(FlushReason::DrawAlone);
    WaitInFlight();
    if (GsStatsEnabled()) GsStats().add(kGsStatAlone, 1);
    GsTimedScope timed(GsTimeCategory::Alone);
    DrawPrimitiveSerial(prim, nullptr);
}

// Turns the pending batch into drawing: serially on this thread, or through LaunchInFlight. Only
// one batch can be in flight, and the choice of mode needs the page cache it leaves, so the wait
// comes first, even with nothing pending.
void GSCpuBackend::FlushBatch(FlushReason reason) {
    WaitInFlight();
    if (m_pending.empty()) return;
    const bool statsOn = GsStatsEnabled();
    if (statsOn) GsStats().add(kGsStatFlushes + static_cast<uint32_t>(reason), 1);

    const bool parallel = m_pending.boxPixels >= kParallelBoxPixels && RasterThreadCount() >= 2;
    const bool cacheMatches = m_memory == nullptr || m_pageCache.MatchesMemory(m_memory);
    // Tracked needs a page cache that agrees with memory. Untracked needs enough pixels and no
    // cached copy that differs from memory, because jobs start with empty caches and would miss
    // its old texels. Everything else is drawn serially, through the real cache.
    enum class Mode { Tracked, Untracked, Serial } mode = Mode::Serial;
    if (m_pending.tracked && cacheMatches) {
        mode = Mode::Tracked;
    } else if (!parallel || m_pending.tracked) {
        mode = Mode::Serial;
    } else if (!m_pageCache.copyValid || m_pageCache.page == kNoPage) {
        mode = Mode::Untracked;
    } else if (cacheMatches) {
        // The copy equals memory, so it can be dropped without changing what a later read sees.
        m_pageCache.copyValid = false;
        mode = Mode::Untracked;
    }

    const GsBatchMode statMode = mode == Mode::Tracked     ? GsBatchMode::Tracked
                                 : mode == Mode::Untracked ? GsBatchMode::Untracked
                                                           : GsBatchMode::Serial;
    if (statsOn) {
        GsStatsRecord& stats = GsStats();
        const uint32_t m = static_cast<uint32_t>(statMode);
        stats.add(kGsStatBatches + m, 1);
        stats.add(kGsStatBatchPrimitives + m, m_pending.primitives.size());
        stats.add(kGsStatBatchBoxPixels + m, m_pending.boxPixels);
    }
    // The cast relies on the first values of GsTimeCategory standing in the order of GsBatchMode.
    GsTimedScope timed(static_cast<GsTimeCategory>(statMode));
    if (mode == Mode::Serial) {
        try {
            for (size_t i = 0; i < m_pending.primitives.size(); ++i) {
                const int32_t palette = m_pending.paletteIndex[i];
                DrawPrimitiveSerial(*m_pending.primitives[i],
                                    palette >= 0 ? &m_pending.palettes[static_cast<size_t>(palette)] : nullptr);
            }
        } catch (...) {
            // Without this the next flush would draw the failed batch a second time.
            ClearPendingBatch();
            throw;
        }
    } else {
        // A tracked batch with few pixels, or with a single raster thread, still takes this road
        // but as one job on this thread.
        LaunchInFlight(mode == Mode::Tracked, mode == Mode::Tracked && !parallel);
    }
    ClearPendingBatch();
}

namespace {

// BandsMetByRows by table: every band boundary but the outer two is a multiple of 8 in 8..2048, so the first
// band ending past a row and the first beginning past it depend only on the row's group of 8.
class BandLookup {
public:
    explicit BandLookup(const std::vector<BandRange>& bands) : m_count(bands.size()) {
        // m_endAtLeast[k]: the first band whose end is at least 8k; m_beginAtLeast[k]: the first band but band 0
        // whose begin is at least 8k.
        size_t e = 0, b = 1;
        // Both positions only move forward, as the bands are in row order, so one pass fills the
        // two tables.
        for (int32_t k = 0; k < kSlots; ++k) {
            const int64_t row = int64_t{kRowsPerGroup} * k;
            while (e < m_count && bands[e].end < row) ++e;
            while (b < m_count && bands[b].begin < row) ++b;
            m_endAtLeast[static_cast<size_t>(k)] = static_cast<uint32_t>(e);
            m_beginAtLeast[static_cast<size_t>(k)] = static_cast<uint32_t>(std::min(b, m_count));
        }
    }

    // For bands cut at 8 and 16, rows 7 to 16 look up slots 1 and 3 and give bands 0 to 3, end
    // excluded, as BandsMetByRows does.
    BandSpan of(RowRange rows) const {
        const size_t first = m_endAtLeast[slot(rows.top)];
        return {first, std::max<size_t>(first, m_beginAtLeast[slot(rows.bottom)])};
    }

private:
    static constexpr int32_t kSlots = kRowGroups + 2;  // past the last group: only the last band
    // The k with 8k the least multiple of 8 above row, clamped to the table.
    static size_t slot(int32_t row) {
        // Row 7 gives 1, row 8 gives 2 and row -1 gives 0.
        const int64_t k = (int64_t{row} >> 3) + 1;  // floor(row / 8) + 1
        return static_cast<size_t>(std::clamp<int64_t>(k, 0, kSlots - 1));
    }

    size_t m_count;
    std::array<uint32_t, kSlots> m_endAtLeast{}, m_beginAtLeast{};
};

// Fills the batch's per-job primitive lists. An empty band draws no row of any primitive, so it gets none: the
// lists are built over the bands that hold rows, numbered in order, and a job's list is that of its band's number.
void assignPrimitivesToBands(InFlightBatch& f) {
    const size_t jobs = f.bands.size();
    // rowBands[j]: the bands before band j that hold rows.
    f.rowBands.resize(jobs + 1);
    uint32_t rowBandCount = 0;
    for (size_t j = 0; j < jobs; ++j) {
        f.rowBands[j] = rowBandCount;
        // With rows in bands 0 and 2 but not in 1, rowBands becomes 0, 1, 1 and the closing entry
        // 2. The closing entry is needed because a span's end may equal the number of jobs.
        if (f.bands[j].begin < f.bands[j].end) ++rowBandCount;
    }
    f.rowBands[jobs] = rowBandCount;

    f.bandFill.assign(rowBandCount + 1, 0);
    f.bandSpans.resize(f.rows.size());
    const BandLookup lookup(f.bands);
    for (size_t i = 0; i < f.rows.size(); ++i) {
        const BandSpan span = lookup.of(f.rows[i]);
        const BandSpan numbers{f.rowBands[span.first], f.rowBands[span.end]};
        f.bandSpans[i] = numbers;
        // Counted one place ahead, so that the running sum below turns the counts into the start
        // of each list.
        for (size_t n = numbers.first; n < numbers.end; ++n) ++f.bandFill[n + 1];
    }
    for (uint32_t n = 0; n < rowBandCount; ++n) f.bandFill[n + 1] += f.bandFill[n];
    f.bandStart.resize(jobs + 1);
    // Copied before the lists are filled, which moves the positions in bandFill. An empty band
    // gets the same start as the next job, and so an empty list.
    for (size_t j = 0; j <= jobs; ++j) f.bandStart[j] = f.bandFill[f.rowBands[j]];
    f.bandPrimitives.resize(f.bandFill[rowBandCount]);
    for (size_t i = 0; i < f.rows.size(); ++i) {
        const BandSpan numbers = f.bandSpans[i];
        // Primitives are placed in rising order, so each job draws its list in the order of
        // submission, which blending and depth tests depend on.
        for (size_t n = numbers.first; n < numbers.end; ++n) f.bandPrimitives[f.bandFill[n]++] = static_cast<uint32_t>(i);
    }
}

}  // namespace

namespace {

// A job with no primitives does not have its cache reset by RunJobInline. What it holds is from an
// earlier batch, so the code that settles the page cache asks this first.
bool JobDraws(const InFlightBatch& f, uint32_t job) {
    return f.bandStart[job] != f.bandStart[job + 1];
}

// The runs of neighbouring bands, cut where the cost in row order passes each thread's share; within a run the
// jobs keep the order of decreasing cost.
void splitJobsIntoRuns(InFlightBatch& f, const RowHistogram& histogram, uint32_t threads) {
    const size_t jobs = f.bands.size();
    std::array<uint64_t, kRowGroups + 1> below{};  // weight of the groups before g
    for (uint32_t g = 0; g < kRowGroups; ++g) below[g + 1] = below[g] + histogram[g];
    const auto costBefore = [&](int32_t row) {  // weight of the groups ending at or before row
        const int64_t g = std::clamp<int64_t>(row >= 0 ? row / kRowsPerGroup : 0, 0, kRowGroups);
        return below[static_cast<size_t>(g)];
    };
    const uint64_t total = below[kRowGroups];
    const uint32_t runs = std::max<uint32_t>(1, std::min<uint32_t>(threads, kMaxRasterThreads));
    f.runCount = runs;
    // runOf[j] for each band j in row order.
    f.runStart.assign(runs + 1, 0);
    std::vector<uint32_t>& runOf = f.runOf;
    runOf.resize(jobs);
    for (size_t j = 0; j < jobs; ++j) {
        // The weight up to the band's end decides its run. With a total of 100 and 4 runs, an end
        // at 25 gives 100 / 101 = 0, at 50 gives 1 and at 100 gives 3; the added 1 keeps an end on
        // a share's edge in the earlier run.
        const uint64_t before = f.bands[j].end == INT32_MAX ? total : costBefore(f.bands[j].end);
        // The run whose share of the total holds the band's end (the last run takes the rest).
        // In 64 bits while the product fits (any batch within its box limit), else in 128.
        uint32_t r = 0;
        if (total >= (uint64_t{1} << 59))
            r = static_cast<uint32_t>((static_cast<unsigned __int128>(before) * runs) / (total + 1));
        else if (total != 0)
            r = static_cast<uint32_t>(before * runs / (total + 1));
        r = std::min(r, runs - 1);
        runOf[j] = r;
        ++f.runStart[r + 1];
    }
    for (uint32_t r = 0; r < runs; ++r) f.runStart[r + 1] += f.runStart[r];
    f.runJobs.resize(jobs);
    std::array<uint32_t, kMaxRasterThreads> fill{};
    for (uint32_t r = 0; r < runs; ++r) fill[r] = f.runStart[r];
    // Walking the jobs by falling cost keeps that order inside each run, so a run has its dearest
    // job at the front and its cheapest at the back.
    for (const uint32_t j : f.order) f.runJobs[fill[runOf[j]]++] = j;
    // The upper half holds the end of the untaken jobs and the lower half the front, so a run of 5
    // jobs starts as 5 and 0.
    for (uint32_t r = 0; r < runs; ++r)
        f.runCursors[r].ends.store(uint64_t{f.runStart[r + 1] - f.runStart[r]} << 32, std::memory_order_relaxed);
}

}  // namespace

// Moves the pending batch into m_inFlight and starts it. The previous batch must have been waited
// for, since its records are reused here.
void GSCpuBackend::LaunchInFlight(bool tracked, bool serial) {
    InFlightBatch& f = m_inFlight;
    m_earlyLaunchWoke = false;
    // The cache holds this page without a copy, and the batch is about to write to it. The old
    // texels are saved now, before a raster thread can change them.
    if (m_memory != nullptr && m_pageCache.page != kNoPage && !m_pageCache.copyValid &&
        m_pending.writtenPages.test(m_pageCache.page >> kGsPageShift))
        m_pageCache.TakeCopy(m_memory);
    f.pageAtLaunch = m_pageCache.page;

    RasterWorkers* workers = serial ? nullptr : &Workers();
    f.threads = serial ? 1 : workers->threadCount();
    f.jobCount = serial ? 1 : kJobsPerRasterThread * f.threads;
    // Copied, because a raster thread may read it after FlushBatch has cleared the pending batch.
    f.histogram = m_pending.histogram;
    if (serial) PrepareInFlightJobs();
    // Only pages both written and sampled by the batch can leave a cached page that differs from
    // memory.
    f.trackedPages = m_pending.writtenPages & m_pending.readPages;

    const uint32_t jobs = f.jobCount;
    // These arrays grow but do not shrink, so their storage serves later batches; RunJobInline
    // resets the records a job uses.
    if (f.caches.size() < jobs) f.caches.resize(jobs);
    if (f.logs.size() < jobs) f.logs.resize(jobs);
    if (f.progress.size() < jobs) f.progress.resize(jobs);
    if (f.stats.size() < jobs) f.stats.resize(jobs);
    f.withStats = GsStatsEnabled();
    // Swapping vectors keeps their elements where they are, so the pointers in `primitives` into
    // `copies` stay good. The pending batch gets the old storage back and clears it.
    f.primitives.swap(m_pending.primitives);
    f.copies.swap(m_pending.copies);
    f.oldestGroup = m_pending.oldestGroup;
    f.palettes.swap(m_pending.palettes);
    f.paletteIndex.swap(m_pending.paletteIndex);
    f.rows.swap(m_pending.rows);
    f.clutLoadBoundary = m_pending.clutLoadBoundary;
    f.failure = nullptr;
    f.inFlight = true;
    f.tracked = tracked;
    f.serial = serial;
    if (serial) {
        assignPrimitivesToBands(f);
        // Job 0 is drawn before returning, yet inFlight stays true: the next WaitInFlight still
        // has to settle the page cache and rethrow a failure.
        RunJobInline(0);
        return;
    }
    // The bands, the job order and the job lists are built by the first raster thread that takes up the batch,
    // while this thread goes on.
    f.prepared.state.store(kRunsWaiting, std::memory_order_relaxed);
    // The state and the count are set before publish, as a raster thread may start on the batch at
    // once.
    f.jobsLeft.count.store(jobs, std::memory_order_relaxed);
    f.job = [this](uint32_t worker) { RunInFlightJobs(worker); };
    workers->publish(&f.job);
}

void GSCpuBackend::PrepareInFlightJobs() {
    InFlightBatch& f = m_inFlight;
    PartitionBands(f.histogram, f.jobCount, f.bands);
    OrderJobsByCost(f.histogram, f.bands, f.order);
}

void GSCpuBackend::PrepareInFlightRuns() {
    InFlightBatch& f = m_inFlight;
    try {
        PrepareInFlightJobs();
        assignPrimitivesToBands(f);
        splitJobsIntoRuns(f, f.histogram, f.threads);
    } catch (...) {
        // Nothing is drawn: the thread waiting for the batch rethrows the failure.
        f.runCount = 0;
        f.withStats = false;
        f.jobsLeft.count.store(0, std::memory_order_relaxed);
        std::lock_guard lock(f.failureMutex);
        if (!f.failure) f.failure = std::current_exception();
    }
}

// Run by each raster thread, and by the thread waiting for the batch as worker 0. The first to
// arrive builds the job lists while the others poll; the release store of kRunsReady makes the
// lists visible to them. Then each draws its own run and helps with the rest.
void GSCpuBackend::RunInFlightJobs(uint32_t worker) {
    InFlightBatch& f = m_inFlight;
    std::atomic<uint32_t>& prepared = f.prepared.state;
    if (prepared.load(std::memory_order_acquire) != kRunsReady) {
        uint32_t expected = kRunsWaiting;
        if (prepared.compare_exchange_strong(expected, kRunsBeingBuilt, std::memory_order_acquire)) {
            PrepareInFlightRuns();
            prepared.store(kRunsReady, std::memory_order_release);
        } else {
            const auto ready = [&] { return prepared.load(std::memory_order_acquire) == kRunsReady; };
            while (!PollUntil(RasterWorkers::kPollForDone, ready)) {
            }
        }
    }
    // Takes the next position of run r from its front or its back; false once the two meet.
    const auto take = [&](uint32_t r, bool front, uint32_t& position) {
        // Front and back share one atomic word, so two threads coming from both ends cannot take
        // the same last job. From 0 and 5, the front gives position 0 and the back position 4.
        std::atomic<uint64_t>& ends = f.runCursors[r].ends;
        uint64_t v = ends.load(std::memory_order_relaxed);
        for (;;) {
            const uint32_t head = static_cast<uint32_t>(v), tail = static_cast<uint32_t>(v >> 32);
            if (head >= tail) return false;
            // Adding 1 cannot carry into the upper half, because head is below tail here.
            const uint64_t next = front ? v + 1 : (uint64_t{tail - 1} << 32 | head);
            if (ends.compare_exchange_weak(v, next, std::memory_order_relaxed)) {
                position = front ? head : tail - 1;
                return true;
            }
        }
    };
    uint32_t position = 0, drawn = 0;
    for (uint32_t k = 0; k < f.runCount; ++k) {
        // A thread starts with its own run, dearest jobs first, then takes the cheapest jobs from
        // the backs of the others, so it rarely competes with a run's owner.
        const uint32_t r = (worker + k) % f.runCount;
        for (; take(r, k == 0, position); ++drawn) RunJobInline(f.runJobs[f.runStart[r] + position]);
    }
    // Release order pairs with the load in InFlightDrawn: whoever sees 0 also sees the pixels and
    // records of the jobs.
    if (drawn != 0) f.jobsLeft.count.fetch_sub(drawn, std::memory_order_release);
}

// True means that no drawing is left to wait for. The batch may still need WaitInFlight to settle
// the page cache.
bool GSCpuBackend::InFlightDrawn() const {
    const InFlightBatch& f = m_inFlight;
    return !f.inFlight || f.serial || f.jobsLeft.count.load(std::memory_order_acquire) == 0;
}

void GSCpuBackend::LaunchEarly() {
    // Launches before the batch is full, if the raster threads have finished the last one and the
    // pending one is large enough to be drawn in parallel. Tracked batches are left to grow.
    if (m_pending.primitives.size() < kEarlyLaunchPrimitives || m_pending.tracked ||
        m_pending.boxPixels < kParallelBoxPixels || !InFlightDrawn())
        return;
    // Waking the sleeping raster threads costs this thread tens of microseconds. Once, they then poll for the
    // batches that follow; if they sleep again by the next launch, the batches come too far apart for that and
    // the pending batch grows until it is drawn for another reason.
    const bool sleeping = m_workers == nullptr || m_workers->sleepingWorkers() != 0;
    if (sleeping && m_earlyLaunchWoke) return;
    FlushBatch(FlushReason::Other);
    // Set after the flush because LaunchInFlight clears it.
    m_earlyLaunchWoke = sleeping;
}

void GSCpuBackend::RunJobInline(uint32_t a) {
    InFlightBatch& f = m_inFlight;
    // The job's records are reset by the thread that draws it, into whose caches they go.
    f.logs[a].clear();
    f.progress[a] = JobProgress{};
    f.stats[a] = JobPixelStats{};
    // A job without primitives never reads through its cache, and the settling after the batch passes it by.
    if (JobDraws(f, a)) {
        TexturePageCache& cache = f.caches[a];
        // The cache served another batch before. The read keys left in it would otherwise be taken
        // by SettleTrackedPageCache for reads of this one.
        cache.Invalidate();
        cache.EndPrimitive();
        cache.tracking = f.tracked;
        cache.key = {};
        cache.lastPage = kNoPage;
        cache.lastKey = {};
        cache.lastKeySet = false;
        cache.previousKey = {};
        cache.previousKeySet = false;
        cache.samePixel = false;
    }
    try {
        // Called inside the try block, so a throwing hook is handled as a failed job.
        if (m_bandJobHook) m_bandJobHook(a);
        BandJob job;
        job.yBegin = f.bands[a].begin;
        job.yEnd = f.bands[a].end;
        job.cache = &f.caches[a];
        // A tracked job logs the old value of words it writes on the shared pages, for undoing
        // later. An untracked one needs only the place of its last texture read.
        if (f.tracked) {
            job.tracking = true;
            job.log = &f.logs[a];
            job.trackedPages = &f.trackedPages;
        } else {
            job.progress = &f.progress[a];
        }
        job.stats = f.withStats ? &f.stats[a] : nullptr;
        job.inBand = true;
        const uint32_t end = f.bandStart[a + 1];
        for (uint32_t k = f.bandStart[a]; k < end; ++k) {
            const uint32_t i = f.bandPrimitives[k];
            // The records are scattered in memory, so the next one is fetched while this one is
            // drawn.
            if (k + 1 < end) PrefetchRecord(*f.primitives[f.bandPrimitives[k + 1]]);
            job.primitiveIndex = static_cast<uint32_t>(i);
            const int32_t palette = f.paletteIndex[i];
            job.palette = palette >= 0 ? &f.palettes[static_cast<size_t>(palette)] : nullptr;
            RasterizePrimitive(*f.primitives[i], job);
        }
    } catch (...) {
        // The job counts as done; the thread waiting for the batch rethrows the first failure.
        std::lock_guard lock(f.failureMutex);
        if (!f.failure) f.failure = std::current_exception();
    }
}

// Finishes the batch in flight: helps to draw it, waits for the other threads, adds up the
// statistics, rethrows a failure, and leaves m_pageCache as a serial draw would have. Returns at
// once with no batch in flight.
void GSCpuBackend::WaitInFlight() {
    InFlightBatch& f = m_inFlight;
    if (!f.inFlight) return;
    if (!f.serial) {
        GsTimedScope timed(f.tracked ? GsTimeCategory::Tracked : GsTimeCategory::Untracked);
        RunInFlightJobs(0);
        // RunInFlightJobs returns when no job is left to take, but other threads may still be
        // drawing theirs.
        m_workers->waitDone();
    }
    // Cleared before a failure is rethrown, so that a second call does not wait for or report the
    // same batch again.
    f.inFlight = false;
    if (f.withStats) {
        for (uint32_t j = 0; j < f.jobCount; ++j) addPixelStats(f.stats[j]);
        if (f.tracked) {
            uint64_t entries = 0;
            for (uint32_t j = 0; j < f.jobCount; ++j) entries += f.logs[j].size();
            GsStats().add(kGsStatUndo, entries);
        }
    }
    if (f.failure) {
        std::exception_ptr failure = f.failure;
        f.failure = nullptr;
        m_pageCache.Invalidate();  // the batch is half drawn: no page state can be trusted
        std::rethrow_exception(failure);
    }
    if (f.tracked) {
        SettleTrackedPageCache();
        return;
    }
    // Finds the job whose last texture read comes latest in serial order: by primitive, then row,
    // then column. A read by primitive 7 in row 3 is later than one by primitive 5 in row 100.
    int32_t best = -1;
    for (uint32_t j = 0; j < f.jobCount; ++j) {
        if (!JobDraws(f, j)) continue;  // nothing sampled
        const JobProgress& p = f.progress[j];
        if (!p.valid) continue;
        if (best < 0) {
            best = static_cast<int32_t>(j);
            continue;
        }
        const JobProgress& q = f.progress[static_cast<size_t>(best)];
        if (p.primitive > q.primitive || (p.primitive == q.primitive && (p.y > q.y || (p.y == q.y && p.x > q.x))))
            best = static_cast<int32_t>(j);
    }
    if (best < 0) return;
    const uint32_t page = f.caches[static_cast<size_t>(best)].page;
    // If the latest read belongs to a primitive before the CLUT load boundary, the page cache
    // keeps its present state. The page was not written by an untracked batch, so no copy is
    // needed.
    if (f.progress[static_cast<size_t>(best)].primitive >= f.clutLoadBoundary && page != kNoPage) {
        m_pageCache.page = page;
        m_pageCache.copyValid = false;
    }
}

// The lowest group whose records the two batches still point to; UINT64_MAX when there is none.
uint64_t GSCpuBackend::OldestReferencedGroup() const {
    return std::min(m_pending.oldestGroup, m_inFlight.inFlight ? m_inFlight.oldestGroup : UINT64_MAX);
}

// Rebuilds the cached page a serial draw would have ended with. It finds the last page read, then
// the last moment another page was read before it, and undoes the writes made to the page after
// that moment, since a serial draw would have loaded the page just then.
void GSCpuBackend::SettleTrackedPageCache() {
    InFlightBatch& f = m_inFlight;
    const TexturePageCache* latest = nullptr;
    for (uint32_t j = 0; j < f.jobCount; ++j) {
        if (!JobDraws(f, j)) continue;
        const TexturePageCache& c = f.caches[j];
        if (c.lastKeySet && (latest == nullptr || keyBefore(latest->lastKey, c.lastKey))) latest = &c;
    }
    if (latest == nullptr) return;
    const TextureAccessKey last = latest->lastKey;
    const uint32_t page = latest->lastPage;

    const bool hasBoundary = f.clutLoadBoundary != 0;
    const TextureAccessKey boundary{static_cast<uint32_t>(f.clutLoadBoundary), INT32_MIN, INT32_MIN, 0};
    if (hasBoundary && !keyBefore(boundary, last)) return;
    // No job both wrote and sampled this page, so memory still holds what a serial draw would have
    // cached.
    if (!f.trackedPages.test(page >> kGsPageShift)) {
        m_pageCache.page = page;
        m_pageCache.copyValid = false;
        return;
    }

    bool hasSwitch = false, samePixel = false;
    TextureAccessKey at;
    for (uint32_t j = 0; j < f.jobCount; ++j) {
        if (!JobDraws(f, j)) continue;
        const TexturePageCache& c = f.caches[j];
        if (!c.lastKeySet) continue;
        TextureAccessKey k;
        bool same = false;
        // A job that ended on this page offers its last read of a different page; a job that ended
        // elsewhere offers its very last read. The latest of these over the jobs is the switch.
        if (c.lastPage == page) {
            if (!c.previousKeySet) continue;
            k = c.previousKey;
            same = c.samePixel;
        } else {
            k = c.lastKey;
        }
        if (!hasSwitch || keyBefore(at, k)) {
            at = k;
            samePixel = same;
            hasSwitch = true;
        }
    }
    // The boundary counts as a switch too, if it comes after the last change of page.
    if (hasBoundary && (!hasSwitch || keyBefore(at, boundary))) {
        at = boundary;
        samePixel = false;
        hasSwitch = true;
    }
    // The page was cached before the batch and never left, so the copy that LaunchInFlight made
    // sure of is still right.
    if (!hasSwitch && page == f.pageAtLaunch) return;

    uint8_t* scratch = m_scratchPage.data();
    std::memcpy(scratch, m_memory + page, kGsPageBytes);
    for (uint32_t j = 0; j < f.jobCount; ++j) {
        const PageWriteLog& log = f.logs[j];
        // Walked from newest to oldest so that the oldest value wins: a word going 1, 2, 3 logged
        // 1 and 2, and undoing gives 2, then 1.
        for (size_t e = log.size(); e-- > 0;) {
            const PageWriteEntry& entry = log[e];
            if ((entry.address & ~(kGsPageBytes - 1)) != page) continue;
            if (hasSwitch) {
                // Writes before the switch were in memory when the page was loaded, and stay. For
                // a switch at column 5, the write of column 5 itself stays too, unless samePixel
                // is set: then the page was loaded within that pixel, ahead of its write. With no
                // switch, every logged write to the page is undone.
                const bool before =
                    entry.primitive < at.primitive ||
                    (entry.primitive == at.primitive &&
                     (entry.y < at.y || (entry.y == at.y && (samePixel ? entry.x < at.x : entry.x <= at.x))));
                if (before) continue;
            }
            gsStore32(scratch + (entry.address & (kGsPageBytes - 1)), entry.previous);
        }
    }
    std::memcpy(m_pageCache.copy, scratch, kGsPageBytes);
    m_pageCache.page = page;
    m_pageCache.copyValid = true;
}

// Draws all rows of one primitive on the calling thread, reading textures through m_pageCache
// itself, so there is nothing to settle afterwards. The batch in flight must be finished, because
// it would change memory and the cache meanwhile.
void GSCpuBackend::DrawPrimitiveSerial(const GsPrimitiveRecord& prim, const PaletteSnapshot* palette) {
    PreparePageCache(prim);
    BandJob job;
    job.yBegin = INT32_MIN;
    job.yEnd = INT32_MAX;
    job.cache = &m_pageCache;
    job.palette = palette;
    JobPixelStats stats;
    const bool statsOn = GsStatsEnabled();
    if (statsOn) job.stats = &stats;
    try {
        RasterizePrimitive(prim, job);
    } catch (...) {
        // The cache has to leave the primitive on the failing road as well, and the pixels drawn
        // up to the failure are still counted.
        m_pageCache.EndPrimitive();
        if (statsOn) addPixelStats(stats);
        throw;
    }
    m_pageCache.EndPrimitive();
    if (statsOn) addPixelStats(stats);
}
