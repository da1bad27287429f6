/*
 * Turns possibly overlapping ranges into sorted, disjoint stretches, so that address lookups
 * become binary searches. The IntervalIndex constructor does the sweep once, and find and overlaps
 * only read its three arrays. SectionIndex feeds it one range per section and turns the position
 * found back into a section pointer, so the section vector must outlive the index and not
 * reallocate.
 */
#include "tools/rekastscan/SectionIndex.h"

#include <algorithm>
#include <functional>
#include <queue>

#include "tools/rekastscan/ElfReader.h"

namespace rekast {

IntervalIndex::IntervalIndex(const std::vector<Range>& ranges) {
    struct Edge {
        uint64_t at;
        size_t item;
        bool opens;
    };
    std::vector<Edge> edges;
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].lo >= ranges[i].hi) continue;
        edges.push_back({ranges[i].lo, i, true});
        edges.push_back({ranges[i].hi, i, false});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });

    // Sweep the bounds; the open items wait in a heap, lowest position on top, and leave it
    // lazily once they have closed.
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> open;
    std::vector<bool> closed(ranges.size(), false);
    for (size_t e = 0; e < edges.size();) {
        const uint64_t at = edges[e].at;
        // Every bound at this address is applied before an owner is chosen, so the order of ties
        // in the sort does not matter. Items 0 = [10, 20) and 1 = [5, 30) give bounds 5, 10, 20,
        // 30 with owners 1, 0, 1, -1.
        for (; e < edges.size() && edges[e].at == at; ++e) {
            if (edges[e].opens)
                open.push(edges[e].item);
            else
                closed[edges[e].item] = true;
        }
        while (!open.empty() && closed[open.top()]) open.pop();
        const int64_t owner = open.empty() ? -1 : static_cast<int64_t>(open.top());
        if (!m_owners.empty() && m_owners.back() == owner) continue;  // the stretch goes on
        m_bounds.push_back(at);
        m_owners.push_back(owner);
    }
    // Filled from the back; the extra last entry answers overlaps when lo lies beyond the last
    // bound.
    m_nextOwned.assign(m_owners.size() + 1, m_owners.size());
    for (size_t k = m_owners.size(); k-- > 0;) m_nextOwned[k] = m_owners[k] >= 0 ? k : m_nextOwned[k + 1];
}

int64_t IntervalIndex::find(uint32_t address, uint64_t* stretchEnd) const {
    const auto after = std::upper_bound(m_bounds.begin(), m_bounds.end(), uint64_t{address});
    if (stretchEnd != nullptr) *stretchEnd = after == m_bounds.end() ? uint64_t{1} << 32 : *after;
    if (after == m_bounds.begin()) return -1;
    return m_owners[static_cast<size_t>(after - m_bounds.begin()) - 1];
}

bool IntervalIndex::overlaps(uint32_t lo, uint32_t hi) const {
    // A default-constructed index has no m_nextOwned entry to read, hence the test for emptiness.
    if (lo > hi || m_owners.empty()) return false;
    const auto after = std::upper_bound(m_bounds.begin(), m_bounds.end(), uint64_t{lo});
    size_t k = static_cast<size_t>(after - m_bounds.begin());
    if (k > 0 && m_owners[k - 1] >= 0) return true;  // the stretch holding lo
    k = m_nextOwned[k];
    return k < m_owners.size() && m_bounds[k] <= hi;
}

SectionIndex::SectionIndex(const std::vector<SectionInfo>& sections, bool (*keep)(const SectionInfo&), uint32_t tail)
    : m_sections(sections.data()) {
    std::vector<IntervalIndex::Range> ranges(sections.size());
    for (size_t i = 0; i < sections.size(); ++i) {
        const SectionInfo& s = sections[i];
        // With tail 3, 16 bytes at 0x100 give [0x100, 0x10D), so 0x10C is the last address with a
        // whole word. Sections left out keep an empty range, which keeps positions equal to those
        // in the table.
        if (keep(s) && s.size > tail) ranges[i] = {s.address, uint64_t{s.address} + s.size - tail};
    }
    m_index = IntervalIndex(ranges);
}

const SectionInfo* SectionIndex::find(uint32_t address, uint64_t* stretchEnd) const {
    const int64_t i = m_index.find(address, stretchEnd);
    return i < 0 ? nullptr : m_sections + i;
}

}  // namespace rekast
