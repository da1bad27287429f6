// Local memory written by anything but a GPU draw (an upload, a move, primitives drawn on the CPU): the
// sources that read the written pages go or lose the written blocks, and the targets that hold those blocks
// record the write as a dirty region, or go when it covers them. Beside it, the targets a new use of a
// buffer supersedes, and the copies of the targets' block ranges the write's search scans.

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <tuple>
#include <utility>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSTextureRead.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

// ---- The copies of the targets' block ranges -----------------------------------------------------------

namespace {

constexpr int16_t kEmptyStart = 0x7FFF;
constexpr int16_t kEmptyEnd = -1;  // below every base
constexpr size_t kScanGroup = 16;  // copies compared in one step: two vectors of eight

int16_t CopiedEnd(const GSTextureCache::Target& t) {
    return static_cast<int16_t>(std::min(t.UnwrappedEndBlock(), GSTextureCache::TargetList::kRangeLimit));
}

size_t RoundedToGroup(size_t n) {
    return (n + kScanGroup - 1) & ~(kScanGroup - 1);
}

// The lowest start and the highest end of the copies [0, count), count a multiple of 8; an empty copy counts
// as neither.
std::pair<int16_t, int16_t> CopiedBounds(const int16_t* starts, const int16_t* ends, size_t count) {
    __m128i lowest = _mm_set1_epi16(kEmptyStart), highest = _mm_set1_epi16(kEmptyEnd);
    for (size_t k = 0; k < count; k += 8) {
        lowest = _mm_min_epi16(lowest, _mm_loadu_si128(reinterpret_cast<const __m128i*>(starts + k)));
        highest = _mm_max_epi16(highest, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ends + k)));
    }
    alignas(16) int16_t low[8], high[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(low), lowest);
    _mm_store_si128(reinterpret_cast<__m128i*>(high), highest);
    return {*std::min_element(low, low + 8), *std::max_element(high, high + 8)};
}

}  // namespace

GSTextureCache::TargetList::TargetList() : m_lowestStart(kEmptyStart), m_highestEnd(kEmptyEnd) {
    FitRanges();
}

void GSTextureCache::TargetList::FitRanges() {
    const size_t entries = RoundedToGroup(capacity());
    m_rangeStarts.resize(entries, kEmptyStart);
    m_rangeEnds.resize(entries, kEmptyEnd);
}

uint16_t GSTextureCache::TargetList::InsertFrontGrowing(Target* target) {
    const uint16_t index = FastList::InsertFrontGrowing(target);
    FitRanges();
    m_scanEnd = std::max(m_scanEnd, RoundedToGroup(index + size_t{1}));
    target->listedIn = this;
    target->listIndex = index;
    PublishRange(*target);
    return index;
}

void GSTextureCache::TargetList::Erase(uint16_t index) {
    Value(index)->listedIn = nullptr;
    SetRange(index, kEmptyStart, kEmptyEnd);
    FastList::Erase(index);
}

void GSTextureCache::TargetList::Reset() {
    FastList::Reset();
    m_rangeStarts.clear();
    m_rangeEnds.clear();
    m_scanEnd = 0;
    m_lowestStart = kEmptyStart;
    m_highestEnd = kEmptyEnd;
    FitRanges();
}

void GSTextureCache::TargetList::SetRange(uint16_t index, int16_t start, int16_t end) {
    const int16_t oldStart = std::exchange(m_rangeStarts[index], start);
    const int16_t oldEnd = std::exchange(m_rangeEnds[index], end);
    // A bound only this copy may have held moves inward: the copies tell where it lies now.
    if ((oldStart == m_lowestStart && start > oldStart) || (oldEnd == m_highestEnd && end < oldEnd)) {
        std::tie(m_lowestStart, m_highestEnd) = CopiedBounds(m_rangeStarts.data(), m_rangeEnds.data(), m_scanEnd);
        return;
    }
    m_lowestStart = std::min(m_lowestStart, start);
    m_highestEnd = std::max(m_highestEnd, end);
}

void GSTextureCache::TargetList::PublishRange(const Target& target) {
    SetRange(target.listIndex, static_cast<int16_t>(target.TEX0.tbp0()), CopiedEnd(target));
}

void GSTextureCache::Target::PublishRange() {
    if (listedIn) listedIn->PublishRange(*this);
}

GSTextureCache::TargetList::RangeHits GSTextureCache::TargetList::FindRangesMeeting(uint32_t bp, uint32_t top) const {
    // Signed lanes, every value inside [-1, 0x7FFF]: start > top rejects, end > bp - 1 accepts.
    const auto topValue = static_cast<int16_t>(std::min(top, kRangeLimit));
    const auto belowValue = static_cast<int16_t>(static_cast<int32_t>(bp) - 1);
    RangeHits hits;
    if (m_lowestStart > topValue || m_highestEnd <= belowValue) return hits;
    const __m128i topLanes = _mm_set1_epi16(topValue);
    const __m128i belowLanes = _mm_set1_epi16(belowValue);
    const auto meets = [&](size_t k) {
        const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&m_rangeStarts[k]));
        const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&m_rangeEnds[k]));
        return _mm_andnot_si128(_mm_cmpgt_epi16(starts, topLanes), _mm_cmpgt_epi16(ends, belowLanes));
    };
    for (size_t k = 0; k < m_scanEnd; k += kScanGroup) {
        // One bit an element, from the sixteen all-ones or zero lanes packed to bytes.
        auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(meets(k), meets(k + 8))));
        if (mask == 0) continue;
        hits.last = static_cast<uint16_t>(k + static_cast<size_t>(std::bit_width(mask)) - 1);
        for (; mask != 0; mask &= mask - 1) ++hits.count;  // mostly one bit; no population-count instruction
    }
    return hits;
}

bool GSTextureCache::TargetList::CopiesCurrent() const {
    for (uint16_t i = 1; i < capacity(); ++i) {
        if (!IsLinked(i)) {
            if (m_rangeStarts[i] != kEmptyStart || m_rangeEnds[i] != kEmptyEnd) return false;
            continue;
        }
        const Target& t = *Value(i);
        if (t.listedIn != this || t.listIndex != i || m_rangeStarts[i] != static_cast<int16_t>(t.TEX0.tbp0()) ||
            m_rangeEnds[i] != CopiedEnd(t))
            return false;
    }
    return CopiedBounds(m_rangeStarts.data(), m_rangeEnds.data(), m_rangeStarts.size()) ==
           std::pair{m_lowestStart, m_highestEnd};
}

// ---- Writes to local memory ----------------------------------------------------------------------------

namespace {

// The cheap rejection of a write whose blocks run from bp to last: a target that starts above both, or ends
// below bp, holds none of them.
bool MayHoldWrittenBlocks(const GSTextureCache::Target& t, uint32_t bp, uint32_t last) {
    const uint32_t tbp = t.TEX0.tbp0();
    return (tbp <= bp || tbp <= last) && t.UnwrappedEndBlock() >= bp;
}

// Calls visit(index) in list order for every target of the list that MayHoldWrittenBlocks; visit may delete
// the target it is given and changes no other target's range. The copied ranges tell which targets those
// are; only when two or more qualify is the list walked for their order, and only as far as the last of them.
template <typename Visit>
void ForEachTargetOverWrite(GSTextureCache::TargetList& list, uint32_t bp, uint32_t last, Visit&& visit) {
    using TargetList = GSTextureCache::TargetList;
    const auto walk = [&](uint32_t remaining) {
        for (uint16_t i = list.First(); i != TargetList::kEnd && remaining != 0;) {
            const uint16_t next = list.Next(i);
            if (MayHoldWrittenBlocks(*list.Value(i), bp, last)) {
                visit(i);
                --remaining;
            }
            i = next;
        }
    };
    if (bp > TargetList::kRangeLimit) return walk(UINT32_MAX);
    const TargetList::RangeHits hits = list.FindRangesMeeting(bp, std::max(bp, last));
    if (hits.count > 1) return walk(hits.count);
    if (hits.count == 1 && list.IsLinked(hits.last) && MayHoldWrittenBlocks(*list.Value(hits.last), bp, last))
        visit(hits.last);
}

}  // namespace

void GSTextureCache::InvalidateCachedRange(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect,
                                           bool invalidateTargets) {
    const bool proper = GSRectIsProper(rect);
    const uint32_t last = proper ? GSLocalMemory::RectEndBlockUnwrapped(bp, bw, psm, rect)
                                 : GSLocalMemory::RectStartBlock(bp, bw, psm, rect);

    if (!invalidateTargets) {
        // A move on the GPU: the sources of the written range go, those copied from a target at its base too.
        const uint32_t first = proper ? GSLocalMemory::RectStartBlock(bp, bw, psm, rect) : last;
        const auto removeWhere = [&](uint32_t page, auto&& doomed) {
            FastList<Source*>& list = sourceMap.pageSources[page & (kPageCount - 1)];
            for (uint16_t i = list.First(); i != FastList<Source*>::kEnd;) {
                Source* s = list.Value(i);
                i = list.Next(i);
                if (doomed(*s)) sourceMap.RemoveSource(s);
            }
        };
        const uint32_t pages = (last - first + 31) / 32;
        for (uint32_t k = 0; k < pages; ++k) {
            removeWhere(bp / 32 + k, [&](const Source& s) {
                if (!s.fromTarget)
                    return GSPsmBitsOverlap(s.TEX0.psm(), psm) &&
                           CheckOverlap(s.TEX0.tbp0(), s.UnwrappedEndBlock(), first, last);
                return GSBitsOverlapAtBase(GIFRegTEX0{s.fromTargetTEX0}.tbp0(), s.TEX0.psm(), bp, psm);
            });
        }
        const uint32_t below = bp + 16 * bw;
        if (bw >= 16 && below < kBlockCount) {
            removeWhere(below / 32,
                        [&](const Source& s) { return GSBitsOverlapAtBase(s.TEX0.tbp0(), s.TEX0.psm(), below, psm); });
        }
    }

    bool found = false;
    GSPageWalker::ForRect(GSMakeBufferLayout(bp, bw, psm), rect).ForEachPage([&](uint32_t page) {
        sourceMap.InvalidatePage(page, bp, bw, psm, rect, found);
    });

    if (!invalidateTargets) return;
    const GSPixelFormatInfo& wf = GSFormatOf(psm);
    const uint32_t mask = GSPsmChannelMask(psm);
    const bool allowLinear = wf.transferBitsPerPixel >= 16;
    for (int32_t type = 0; type < 2; ++type) {
        ForEachTargetOverWrite(targetLists[type], bp, last, [&](uint16_t i) {
            Target& t = *targetLists[type].Value(i);
            const uint32_t tbp = t.TEX0.tbp0(), tpsm = t.TEX0.psm();
            if (GSPsmBitsOverlap(psm, tpsm)) {
                bool gone = false;
                if (tbp == bp && GSPsmBitsCompatible(psm, tpsm) &&
                    std::max<uint32_t>(1, t.TEX0.tbw()) == std::max<uint32_t>(1, bw)) {
                    if (type == kDepthTarget && drawScratchTexture && drawScratchInfo.words[0] == tbp)
                        ReleaseDrawScratchTexture();
                    const GSSize page = wf.pageSize;
                    const bool smallDepthWrite = wf.isDepth && rect.right - rect.left <= page.width / 2 &&
                                                 rect.bottom - rect.top <= page.height / 2;
                    if (smallDepthWrite)
                        AddDirtyRectForWrite(bp, psm, bw, t, rect);
                    else
                        t.AddDirtyRegion(rect, psm, bw, mask, allowLinear);
                    gone = t.DirtyCoversTarget(GSPsmChannelMask(tpsm));
                } else if (t.IntersectsRange(bp, bw, psm, rect)) {
                    AddDirtyRectForWrite(bp, psm, bw, t, rect);
                    gone = t.DirtyCoversTarget(mask);
                }
                if (gone) DeleteTargetAt(type, i);
            } else if (mask == 0x8 && GSPsmChannelMask(tpsm) == 0x7 && t.IntersectsRange(bp, bw, psm, rect)) {
                // Alpha written under a colour-only target: the alpha it was drawn with is gone.
                if (psm != psm::P_4HL) t.validAlphaHigh = 0;
                if (psm != psm::P_4HH) t.validAlphaLow = 0;
            }
        });
    }
}

void GSTextureCache::DropTargetAtBase(int32_t type, uint32_t bp, uint32_t psm, uint32_t frameMask, bool onlyDirty) {
    TargetList& list = targetLists[type];
    uint16_t i = list.First();
    for (; i != FastList<Target*>::kEnd; i = list.Next(i))
        if (list.Value(i)->TEX0.tbp0() == bp && !(onlyDirty && list.Value(i)->dirtyRegions.empty())) break;
    if (i == FastList<Target*>::kEnd) return;

    Target& t = *list.Value(i);
    const uint32_t tb = GSFormatOf(psm).transferBitsPerPixel;
    const bool low = t.validAlphaLow && (tb == 24 || (tb == 32 && (frameMask & 0x0F000000) == 0x0F000000));
    const bool high = t.validAlphaHigh && (tb == 24 || (tb == 32 && (frameMask & 0xF0000000) == 0xF0000000));
    const bool rgb = t.validRGB && tb >= 24 && (frameMask & 0x00FFFFFF) == 0x00FFFFFF;
    if ((low || high || rgb) &&
        (t.type == kColorTarget || (GSFormatOf(t.TEX0.psm()).transferBitsPerPixel == 24 && rgb))) {
        t.validAlphaLow = low;
        t.validAlphaHigh = high;
        t.validRGB = rgb;
        return;
    }
    if (Target* other = OtherListTargetAt(type, bp, t.TEX0.psm())) other->depthAliased = 0;
    DeleteTargetAt(type, i);
}

void GSTextureCache::RemoveTargetsCoveredBy(const Target* target) {
    if (!target) return;
    TargetList& list = targetLists[kColorTarget];
    for (uint16_t i = list.First(); i != FastList<Target*>::kEnd;) {
        const uint16_t next = list.Next(i);
        const Target& t = *list.Value(i);
        if (t.TEX0.tbp0() > target->TEX0.tbp0() && t.endBlock < target->endBlock && t.TEX0.tbp0() < t.endBlock &&
            t.TEX0.tbw() == target->TEX0.tbw())
            DeleteTargetAt(kColorTarget, i);
        i = next;
    }
}
