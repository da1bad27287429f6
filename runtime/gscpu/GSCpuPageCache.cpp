/*
 * Decides when the texture page cache must copy its page, and keeps its access trace.
 * PreparePageCache has to run before a primitive's first write: it protects the cached page if the
 * frame or depth buffer covers it, then leaves the ranges and overlap flag that
 * TexturePageCache::Resolve consults on a page change. StorePixel protects the page likewise
 * before its single write.
 */
#include "runtime/gscpu/GSCpuPageCache.h"

#include "runtime/gscpu/GSRasterBackend.h"

void TexturePageCache::NoteAccess(uint32_t p) {
    const TextureAccessKey k = key;
    ++key.counter;
    if (p != lastPage) {
        if (lastPage != kNoPage) {
            // Reads 0 and 1 on one page and read 2 on the next leave previousKey at counter 1 and
            // lastKey at counter 2.
            previousKey = lastKey;
            previousKeySet = lastKeySet;
            samePixel = k.primitive == lastKey.primitive && k.y == lastKey.y && k.x == lastKey.x;
        }
        lastPage = p;
    }
    lastKey = k;
    lastKeySet = true;
}

PageRange TexturePageRange(const GsPrimitiveRecord& prim) {
    const GSContext& c = prim.context;
    // Wrap modes 2 and 3 can reach texels up to 1023 whatever the texture size. A size of 0 counts
    // as 1, so width - 1 cannot wrap around.
    const uint32_t width = (c.clamp & 0x2) != 0 ? 1024 : (prim.textureWidth != 0 ? prim.textureWidth : 1);
    const uint32_t height = (c.clamp & 0x8) != 0 ? 1024 : (prim.textureHeight != 0 ? prim.textureHeight : 1);
    return ComputePageRange(c.tex0.tbp0, c.tex0.tbw, c.tex0.psm, 0, 0, width - 1, height - 1);
}

void GSCpuBackend::ProtectPages(PageRange range) {
    // A valid copy is kept: taking it again would replace the texels saved before the first write.
    if (m_memory == nullptr || m_pageCache.page == kNoPage || m_pageCache.copyValid) return;
    if (PageRangeContains(range, m_pageCache.page >> kGsPageShift)) m_pageCache.TakeCopy(m_memory);
}

void GSCpuBackend::PreparePageCache(const GsPrimitiveRecord& prim) {
    const GSContext& c = prim.context;
    const uint32_t width = c.fbw != 0 ? c.fbw : 1;
    const PageRange frame = ComputePageRange(c.fbp * 32, width, c.psm, 0, 0, c.scax1, c.scay1);
    const PageRange depth = ComputePageRange(c.zbp * 32, width, c.zpsm | 0x30, 0, 0, c.scax1, c.scay1);
    ProtectPages(frame);
    ProtectPages(depth);
    bool overlap = false;
    if (prim.prim.tme != 0) {
        const PageRange texture = TexturePageRange(prim);
        overlap = texture.count != 0 && (PageRangesMeet(texture, frame) || PageRangesMeet(texture, depth));
    }
    m_pageCache.frameRange = frame;
    m_pageCache.zRange = depth;
    m_pageCache.targetOverlap = overlap;
}

void GSCpuBackend::StorePixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value) {
    if (m_memory == nullptr) return;
    ProtectPages(ComputePageRange(bp, bw, psm, x, y, x, y));
    m_writeTable[psm & 0x3F](m_memory, bp, bw, x, y, value);
}

uint32_t GSCpuBackend::ReadPixelCached(TexturePageCache* cache, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x,
                                       uint32_t y) const {
    if (m_memory == nullptr) return 0;
    return TexelReader(psm & 0x3F)(cache, m_memory, bp, bw, x, y);
}
