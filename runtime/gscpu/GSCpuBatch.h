#pragma once
// Primitive batches of the CPU backend: page sets, the per-band job context the rasterizer draws with, the records
// band jobs keep (progress, write logs, pixel counts, palettes), the pending batch and the batch in flight.
//
// Consecutive primitives that cannot interfere through local memory are collected into a pending batch; when it
// ends, raster threads draw it in row bands, each band job drawing every primitive that touches its rows in
// submission order, so every pixel sees the writes in serial order. Interference is judged on 8 KiB pages.

#include <array>
#include <atomic>
#include <bitset>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/gscpu/GSCpuLocalMemory.h"
#include "runtime/gscpu/GSCpuPageCache.h"
#include "runtime/gscpu/GSRasterRecords.h"

// One bit per 8 KiB page of local memory.
using PageSet = std::bitset<kGsPageCount>;

// Count 0 gives the empty set, 512 or more the full set, otherwise the range's pages wrapping past 511 to 0.
PageSet MakePageSet(PageRange range);
bool PageSetIntersects(const PageSet& set, PageRange range);

// The last pixel of an untracked band job that sampled a texture.
// Each job's record has a cache line of its own: band jobs on different threads update theirs per pixel.
struct alignas(64) JobProgress {
    uint32_t primitive = 0;
    int32_t y = -1;
    int32_t x = -1;
    bool valid = false;
};

// One word of a shared page as it was before a tracked band job overwrote it. The address is that of the
// aligned 32-bit word holding the pixel.
struct PageWriteEntry {
    uint32_t primitive;
    int32_t y;
    int32_t x;
    uint32_t address;
    uint32_t previous;
};
static_assert(sizeof(PageWriteEntry) == 20);
using PageWriteLog = std::vector<PageWriteEntry>;

struct alignas(64) JobPixelStats {
    uint64_t box = 0, inside = 0, written = 0, texsamples = 0, bigbox = 0, biginside = 0;
};

// The 256 expanded colours of an indexed texture for one primitive.
struct PaletteSnapshot {
    uint32_t colours[256];
};

// What a primitive is rasterized with: its rows, its texture page cache and the band job's records.
// The instruction set the walkers and span writers draw with: AVX2 and FMA where the processor has both. Both
// give the same pixels.
enum class SpanIsa : uint8_t { Scalar, Avx2 };
SpanIsa HostSpanIsa();

struct BandJob {
    int32_t yBegin = INT32_MIN;  // first row
    int32_t yEnd = INT32_MAX;    // end row (exclusive)
    TexturePageCache* cache = nullptr;
    JobProgress* progress = nullptr;
    uint32_t primitiveIndex = 0;
    const PaletteSnapshot* palette = nullptr;
    bool tracking = false;
    PageWriteLog* log = nullptr;
    const PageSet* trackedPages = nullptr;
    JobPixelStats* stats = nullptr;
    bool inBand = false;  // a band job of a batch (the span writers draw its textured runs)
    SpanIsa isa = HostSpanIsa();
};

// Why a pending batch was flushed, as the statistics name them.
enum class FlushReason : uint8_t {
    Full = 0,
    TargetChange = 1,
    TargetOverlap = 2,
    ReadsPendingWrites = 3,
    WritesPendingReads = 4,
    TrackMismatch = 5,
    DrawAlone = 6,
    Clut = 7,
    Transfer = 8,
    TextureFlush = 9,
    Capture = 10,
    Idle = 11,
    Readback = 12,
    Other = 13,
};

// ---- Geometry of a batch ----

// The pixels a primitive may touch, inclusive; empty when x1 < x0 or y1 < y0.
struct ScreenBox {
    int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    bool empty() const { return x1 < x0 || y1 < y0; }
};
// From the vertices, the window offset and the scissor; NaN positions give the scissor rectangle.
ScreenBox PrimitiveScreenBox(const GsPrimitiveRecord& prim);

// A primitive's box rows widened by one on each side ({0, -1} for an empty box).
struct RowRange {
    int32_t top = 0;
    int32_t bottom = -1;
};

// Rows [begin, end) of one band job.
struct BandRange {
    int32_t begin = INT32_MIN;
    int32_t end = INT32_MAX;
};

// Whether a band job draws the primitive: its widened rows reach into the band.
inline bool RowsMeetBand(RowRange rows, BandRange band) {
    return rows.bottom >= band.begin && rows.top < band.end;
}

// The bands whose rows a primitive's widened rows meet: bands [first, end) of a partition, empty bands
// excluded by the caller. Bands are contiguous and in row order, so those that meet form one run.
struct BandSpan {
    size_t first = 0;
    size_t end = 0;
};
BandSpan BandsMetByRows(RowRange rows, const std::vector<BandRange>& bands);

// One weight per group of 8 rows (rows 0..2047): each row of a primitive's box weighs its width plus 8.
inline constexpr uint32_t kRowGroups = 256;
inline constexpr int32_t kRowsPerGroup = 8;
using RowHistogram = std::array<uint64_t, kRowGroups>;

// Splits the rows into `jobs` bands of about equal weight; the first band starts at the most negative row and the
// last ends at the most positive one, bands may be empty.
void PartitionBands(const RowHistogram& histogram, uint32_t jobs, std::vector<BandRange>& bands);
// Job indices by decreasing weight of their rows, bands of equal weight in band order.
void OrderJobsByCost(const RowHistogram& histogram, const std::vector<BandRange>& bands, std::vector<uint32_t>& order);

// The pages a primitive's texture may cover: the whole 1024 texels on an axis with a region wrap mode.
PageRange TexturePageRange(const GsPrimitiveRecord& prim);

// Asks the processor to fetch a record that is read soon (written on another thread, so not in this core's
// caches).
template <typename T>
inline void PrefetchRecord(const T& record) {
    const char* p = reinterpret_cast<const char*>(&record);
    for (size_t offset = 0; offset < sizeof(T); offset += 64) __builtin_prefetch(p + offset);
}

// Asks the processor to fetch the storage of a record about to be written there for ownership (its lines last
// read on other threads).
template <typename T>
inline void PrefetchSlotForWrite(const T* slot) {
    const char* p = reinterpret_cast<const char*>(slot);
    for (size_t offset = 0; offset < sizeof(T); offset += 64) __builtin_prefetch(p + offset, 1);
}

// Jobs per raster thread.
inline constexpr uint32_t kJobsPerRasterThread = 32;
inline constexpr uint32_t kMaxRasterThreads = 16;

// The raster thread count from ORUN_GS_THREADS (null when unset) and the hardware thread count: a number clamped
// to 1..16 (no number gives 1); unset, the hardware threads less two, clamped to 1..8.
uint32_t RasterThreadCountRule(const char* text, uint32_t hardwareThreads);

// ---- The pending batch ----

// A batch ends before its 8193rd primitive, or once its boxes exceed this many pixels.
inline constexpr size_t kBatchPrimitiveLimit = 8192;
inline constexpr uint64_t kBatchBoxPixelLimit = 0x3F'FFFF;
// Batches with fewer box pixels are drawn on the calling thread.
inline constexpr uint64_t kParallelBoxPixels = 0x4000;

// The primitives collected since the last flush and what decides when they must be drawn.
// The page sets of the last few ranges asked for: a batch's primitives mostly repeat their target and texture
// ranges, so their sets are built once.
class PageSetMemo {
public:
    const PageSet& of(PageRange range);
    bool intersects(const PageSet& set, PageRange range) { return range.count != 0 && (set & of(range)).any(); }

private:
    struct Entry {
        PageRange range;
        PageSet set;
        bool valid = false;
    };
    Entry m_entries[6];
    uint32_t m_next = 0;
};

// For AddToBatch: the caller does not keep the record, so the batch copies it.
inline constexpr uint64_t kRecordCopied = UINT64_MAX;

struct PendingBatch {
    // Where each record lies: in a queue slot of the GS thread, or in `copies`.
    std::vector<const GsPrimitiveRecord*> primitives;
    // Copies of records their callers do not keep; reserved to the batch limit so the pointers stay valid.
    std::vector<GsPrimitiveRecord> copies;
    uint64_t oldestGroup = UINT64_MAX;  // the first queue group a record lies in (none: UINT64_MAX)
    std::vector<PaletteSnapshot> palettes;
    std::vector<int32_t> paletteIndex;        // per primitive; -1 for none
    std::vector<RowRange> rows;               // per primitive
    uint64_t paletteGeneration = UINT64_MAX;  // of the last palette; none after a clear
    uint64_t paletteKey = 0;
    uint64_t clutLoadBoundary = 0;  // primitives the batch held at its last 16- or 32-bit CLUT fill (0: none)

    PageSet writtenPages;  // frame and z pages
    PageSet readPages;     // texture pages
    PageSet framePages;
    PageSet zPages;
    PageSet readPagesNonH;         // texture pages of formats other than PSMT8H, PSMT4HL and PSMT4HH
    PageSet fullWordWrittenPages;  // frame and z pages of targets other than PSMCT24 and PSMZ24

    bool tracked = false;
    bool trackable = true;
    uint64_t targetSignature = 0;  // frame first page and count, z first page and count, 16 bits each
    uint64_t targetKey = 0;        // FBP, FBW, FPSM, ZBP and ZPSM of the last primitive
    uint64_t boxPixels = 0;
    RowHistogram histogram{};
    PageSetMemo pageSets;

    // What the hazard tests of the last primitive added were decided on. A primitive with the same targets,
    // texture pages and formats finds the batch's page sets changed only by its predecessor's own pages, which
    // it does not overlap (else it would have been drawn alone): it joins without a flush and adds no page.
    struct HazardKey {
        uint64_t targetKey = 0;
        PageRange frame, depth, texture;
        bool high = false;
        bool trackable = false;
        bool operator==(const HazardKey& o) const {
            return targetKey == o.targetKey && frame.first == o.frame.first && frame.count == o.frame.count &&
                   depth.first == o.depth.first && depth.count == o.depth.count &&
                   texture.first == o.texture.first && texture.count == o.texture.count && high == o.high &&
                   trackable == o.trackable;
        }
    };
    HazardKey lastHazardKey;
    bool lastHazardKeyValid = false;  // false on an empty batch
    // The register fields the last hazard key was computed from: a primitive with the same fields has the same
    // key without computing its page ranges.
    struct HazardInputs {
        uint32_t fbp = 0, fbw = 0, zbp = 0, tbp0 = 0;
        uint16_t scax1 = 0, scay1 = 0, textureWidth = 0, textureHeight = 0;
        uint8_t psm = 0, zpsm = 0, tbw = 0, tpsm = 0, tme = 0, type = 0, clamp = 0;
        bool operator==(const HazardInputs&) const = default;
    };
    HazardInputs lastHazardInputs;

    bool empty() const { return primitives.empty(); }
};

// ---- The batch in flight ----

inline constexpr uint32_t kRunsWaiting = 0, kRunsBeingBuilt = 1, kRunsReady = 2;

struct InFlightBatch {
    bool inFlight = false;
    bool tracked = false;
    bool serial = false;
    std::vector<const GsPrimitiveRecord*> primitives;
    std::vector<GsPrimitiveRecord> copies;
    uint64_t oldestGroup = UINT64_MAX;
    std::vector<PaletteSnapshot> palettes;
    std::vector<int32_t> paletteIndex;
    std::vector<RowRange> rows;
    uint64_t clutLoadBoundary = 0;
    uint32_t pageAtLaunch = kNoPage;
    uint32_t jobCount = 0;
    std::vector<BandRange> bands;
    std::vector<uint32_t> order;
    // The primitives each job draws, in batch order: job j's are bandPrimitives[bandStart[j] .. bandStart[j + 1]).
    std::vector<uint32_t> bandStart;
    std::vector<uint32_t> bandPrimitives;
    // While the lists are built: per band the bands before it that hold rows, per primitive the run of those it
    // meets, and the lists' fill positions.
    std::vector<uint32_t> rowBands;
    std::vector<BandSpan> bandSpans;
    std::vector<uint32_t> bandFill;
    PageSet trackedPages;  // pages the batch both writes and reads
    // Per job; the vectors only grow, the first jobCount entries belong to the batch.
    std::vector<TexturePageCache> caches;
    std::vector<PageWriteLog> logs;
    std::vector<JobProgress> progress;
    std::vector<JobPixelStats> stats;
    bool withStats = false;
    // The jobs split into one run of neighbouring bands per raster thread, of about equal cost: each thread takes
    // the jobs of its own run from the front, in the order of decreasing cost, and then the cheapest ones left in
    // the others from their backs. A thread draws the same rows batch after batch, so their frame and z lines
    // stay in its caches.
    uint32_t runCount = 0;
    std::vector<uint32_t> runJobs;  // the jobs of run r are runJobs[runStart[r] .. runStart[r + 1])
    std::vector<uint32_t> runStart;
    std::vector<uint32_t> runOf;    // per job
    struct alignas(64) RunCursor {
        std::atomic<uint64_t> ends{0};  // the next position from the front (low half) and the back's end
    };
    RunCursor runCursors[kMaxRasterThreads];
    // A parallel batch's bands, job order, job lists and runs: built by the first thread that takes up the batch
    // (kRunsBeingBuilt), the others wait for kRunsReady.
    RowHistogram histogram{};
    uint32_t threads = 1;
    struct alignas(64) Prepared {
        std::atomic<uint32_t> state{kRunsWaiting};
    };
    Prepared prepared;
    // The jobs not yet drawn; zero once every job of a parallel batch has been drawn.
    struct alignas(64) JobsLeft {
        std::atomic<uint32_t> count{0};
    };
    JobsLeft jobsLeft;
    std::function<void(uint32_t worker)> job;  // what the raster threads run
    // The first exception a band job ended with; WaitInFlight rethrows it.
    std::mutex failureMutex;
    std::exception_ptr failure;
};
