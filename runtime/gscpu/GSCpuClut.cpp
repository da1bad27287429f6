// CLUT loads: TEX0's CLD decides whether the CLUT buffer is filled from local memory (CSM1 or CSM2 layout, at the
// CSA offset), with the CBP0/CBP1 latches of CLD 4 and 5.

#include <mutex>

#include "runtime/gscpu/GSRasterBackend.h"

namespace {

bool isIndexed(uint32_t psm) {
    return psm == kPsmT8 || psm == kPsmT4 || psm == kPsmT8H || psm == kPsmT4HL || psm == kPsmT4HH;
}

bool isFourBit(uint32_t psm) {
    return psm == kPsmT4 || psm == kPsmT4HL || psm == kPsmT4HH;
}

enum : uint8_t { kCsm1 = 0, kCsm2 = 1 };

}  // namespace

void GSCpuBackend::LoadClutNow(const GsTex0& tex0, const GsTexClut& texclut) {
    std::lock_guard lock(m_stateMutex);
    WaitInFlight();
    if (!m_pending.empty()) {
        // The CLUT must not be read before the batch has drawn what it may take its entries from.
        const bool csm2 = tex0.csm == kCsm2;
        const PageRange area = csm2 ? ComputePageRange(tex0.cbp, texclut.cbw != 0 ? texclut.cbw : 1, tex0.cpsm, 0, 0,
                                                       texclut.cou * 16u + 255u, texclut.cov)
                                    : ComputePageRange(tex0.cbp, 1, tex0.cpsm, 0, 0, 15, 15);
        if (PageSetIntersects(m_pending.writtenPages, area) ||
            (m_memory != nullptr && !m_pageCache.MatchesMemory(m_memory))) {
            FlushBatch(FlushReason::Clut);
            WaitInFlight();
        }
    }
    if (m_memory == nullptr || !isIndexed(tex0.psm)) return;
    switch (tex0.cld) {
        case 1:
            break;
        case 2:
            m_cbp0 = tex0.cbp;
            break;
        case 3:
            m_cbp1 = tex0.cbp;
            break;
        case 4:
            if (tex0.cbp == m_cbp0) return;
            m_cbp0 = tex0.cbp;
            break;
        case 5:
            if (tex0.cbp == m_cbp1) return;
            m_cbp1 = tex0.cbp;
            break;
        default:  // 0, 6 and 7 keep the buffer
            return;
    }
    const uint32_t cpsm = tex0.cpsm;
    if (cpsm == kPsmCt32 || cpsm == kPsmCt24 || cpsm == kPsmCt16 || cpsm == kPsmCt16S) {
        if (m_pending.tracked && !m_pageCache.MatchesMemory(m_memory)) {
            FlushBatch(FlushReason::Clut);
            WaitInFlight();
        }
        FillClutBuffer(tex0, texclut);
        m_pending.clutLoadBoundary = m_pending.primitives.size();
    } else {
        FillClutBuffer(tex0, texclut);
    }
}

void GSCpuBackend::FillClutBuffer(const GsTex0& tex0, const GsTexClut& texclut) {
    const bool four = isFourBit(tex0.psm);
    const bool c16 = tex0.cpsm == kPsmCt16 || tex0.cpsm == kPsmCt16S;
    const bool c32 = tex0.cpsm == kPsmCt32 || tex0.cpsm == kPsmCt24;
    if (!c16 && !c32) return;
    m_clutGeneration = NewClutGeneration();
    const uint32_t n = four ? 16 : 256;
    const uint32_t offset = (tex0.csa & (c16 ? 31u : 15u)) * 16;
    const uint32_t mask = c16 ? 511 : 255;
    const bool csm1Full = tex0.csm == kCsm1 && c32 && !four;
    for (uint32_t i = csm1Full ? offset : 0; i < n; ++i) {
        uint32_t x, y, width;
        if (tex0.csm == kCsm2) {
            x = texclut.cou * 16u + i;
            y = texclut.cov;
            width = texclut.cbw != 0 ? texclut.cbw : 1;
        } else {
            // Bits 3 and 4 exchanged: the GS's column order, 8 x 2 for 4-bit and 16 x 16 for 8-bit CLUTs.
            const uint32_t g = (i & ~0x18u) | ((i & 0x08) << 1) | ((i & 0x10) >> 1);
            x = g & 15;
            y = g >> 4;
            width = 1;
        }
        const uint32_t v = ReadPixelCached(&m_pageCache, tex0.cpsm, tex0.cbp, width, x, y);
        const uint32_t j = (csm1Full ? i : i + offset) & mask;
        m_clut[j] = static_cast<uint16_t>(v);
        if (c32) m_clut[j + 256] = static_cast<uint16_t>(v >> 16);
    }
}
