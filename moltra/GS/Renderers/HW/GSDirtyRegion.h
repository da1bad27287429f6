#pragma once

// Dirty regions: rectangles of GS local memory the emulated machine wrote while a texture-cache target holds
// a GPU copy of them. A region keeps its rectangle in pixels of the format it was written in; the list turns
// its regions into the pixels of any other format by the ratio of the two formats' block sizes.

#include <cstdint>
#include <vector>

#include "moltra/GS/GSLocalMemory.h"

struct DirtyRegion {
    DirtyRegion(const GSRect& rect, uint32_t psm, uint32_t bw, uint32_t rgba, bool allowLinear)
        : rect(rect), psm(psm), bw(bw), rgba(rgba), allowLinear(allowLinear) {}

    // The rectangle in pixels of the format of tex0 (only its PSM, bits 20-25, is read); with align, rounded
    // out to the blocks of the region's own format.
    GSRect RectInPsm(uint64_t tex0, bool align) const;

    GSRect rect;       // right and bottom exclusive, in pixels of psm
    uint32_t psm;      // the format the memory was written in
    uint32_t bw;       // buffer width of the write, in 64-pixel units
    uint32_t rgba;     // channels written: bit 0 red, 1 green, 2 blue, 3 alpha
    bool allowLinear;  // the written format moves 16 or more bits a pixel: the upload may filter it
};

// The regions of one target, in the order they were added.
class DirtyRegionList {
public:
    bool empty() const { return m_regions.empty(); }
    size_t size() const { return m_regions.size(); }
    const DirtyRegion& operator[](size_t index) const { return m_regions[index]; }
    DirtyRegion& operator[](size_t index) { return m_regions[index]; }
    std::vector<DirtyRegion>::const_iterator begin() const { return m_regions.begin(); }
    std::vector<DirtyRegion>::const_iterator end() const { return m_regions.end(); }
    void push_back(const DirtyRegion& region) { m_regions.push_back(region); }
    void erase(size_t index) { m_regions.erase(m_regions.begin() + static_cast<std::ptrdiff_t>(index)); }
    void clear() { m_regions.clear(); }

    // Region index in the format of tex0 (aligned a second time, to that format's blocks, with align),
    // clamped into clamp.
    GSRect RectClamped(size_t index, uint64_t tex0, const GSRect& clamp, bool align) const;
    // The union of all regions in the format of tex0, each rounded out to its own blocks, the union to the
    // blocks of tex0's format, clamped to (0, 0, width, height); (0, 0, 0, 0) for an empty list.
    GSRect BoundingRect(uint64_t tex0, const GSSize& size) const;
    // The channels any region wrote.
    uint32_t ChannelUnion() const;

private:
    std::vector<DirtyRegion> m_regions;
};
