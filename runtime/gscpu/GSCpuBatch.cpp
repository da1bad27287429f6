// Batches of the CPU backend. Primitives are never collected: there are no raster workers, so every primitive is
// drawn at once on the calling thread and no batch is ever pending or in flight.

#include "runtime/gscpu/GSCpuBatch.h"

#include <climits>

#include "runtime/gscpu/GSRasterBackend.h"

PageSet MakePageSet(PageRange range) {
    PageSet set;
    if (range.count >= kGsPageCount) return set.set();
    for (uint32_t i = 0; i < range.count; ++i) set.set((range.first + i) & (kGsPageCount - 1));
    return set;
}

bool PageSetIntersects(const PageSet& set, PageRange range) {
    const uint32_t count = range.count < kGsPageCount ? range.count : kGsPageCount;
    for (uint32_t i = 0; i < count; ++i)
        if (set.test((range.first + i) & (kGsPageCount - 1))) return true;
    return false;
}

uint32_t GSCpuBackend::RasterThreadCount() const {
    return m_rasterThreadOverride != 0 ? m_rasterThreadOverride : 1;
}

void GSCpuBackend::FlushBatch(FlushReason) {
    WaitInFlight();
    if (m_pending.empty()) return;
    for (const GsPrimitiveRecord& prim : m_pending.primitives) DrawPrimitiveSerial(prim, nullptr);
    ClearPendingBatch();
}

void GSCpuBackend::WaitInFlight() {}

void GSCpuBackend::ClearPendingBatch() {
    m_pending.primitives.clear();
    m_pending.writtenPages.reset();
    m_pending.tracked = false;
    m_pending.clutLoadBoundary = 0;
}

void GSCpuBackend::AddToBatch(const GsPrimitiveRecord& prim) {
    DrawPrimitiveSerial(prim, nullptr);
}

void GSCpuBackend::DrawPrimitiveSerial(const GsPrimitiveRecord& prim, const PaletteSnapshot* palette) {
    PreparePageCache(prim);
    BandJob job;
    job.yBegin = INT32_MIN;
    job.yEnd = INT32_MAX;
    job.cache = &m_pageCache;
    job.palette = palette;
    try {
        RasterizePrimitive(prim, job);
    } catch (...) {
        m_pageCache.EndPrimitive();
        throw;
    }
    m_pageCache.EndPrimitive();
}
