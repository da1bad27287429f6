#pragma once
// Primitive batches of the CPU backend: page sets, the per-band job context the rasterizer draws with, and the
// records band jobs keep (progress, write logs, pixel counts, palettes).

#include <bitset>
#include <climits>
#include <cstdint>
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
struct JobProgress {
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

struct JobPixelStats {
    uint64_t box = 0, inside = 0, written = 0, texsamples = 0, bigbox = 0, biginside = 0;
};

// The 256 expanded colours of an indexed texture for one primitive.
struct PaletteSnapshot {
    uint32_t colours[256];
};

// What a primitive is rasterized with: its rows, its texture page cache and the band job's records.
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

// The primitives collected since the last flush and what decides when they must be drawn.
struct PendingBatch {
    std::vector<GsPrimitiveRecord> primitives;
    PageSet writtenPages;
    bool tracked = false;
    uint64_t clutLoadBoundary = 0;  // primitives the batch held at its last 16- or 32-bit CLUT fill

    bool empty() const { return primitives.empty(); }
};
