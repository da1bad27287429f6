#include "tools/rekastscan/SectionIndex.h"

#include <algorithm>
#include <functional>
#include <queue>

#include "tools/rekastscan/ElfReader.h"

namespace rekast {

void SectionIndex::build(const std::vector<SectionInfo>& sections, const std::vector<bool>& kept, uint32_t tail) {
    m_sections = sections.data();
    m_bounds.clear();
    m_owners.clear();
    struct Edge {
        uint64_t at;
        size_t section;
        bool opens;
    };
    std::vector<Edge> edges;
    for (size_t i = 0; i < sections.size(); ++i) {
        const SectionInfo& s = sections[i];
        if (!kept[i] || s.size <= tail) continue;
        const uint64_t lo = s.address, hi = uint64_t{s.address} + s.size - tail;
        edges.push_back({lo, i, true});
        edges.push_back({hi, i, false});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });

    // Sweep the bounds; the open sections wait in a heap, lowest index on top, and leave it
    // lazily once they have closed.
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> open;
    std::vector<bool> closed(sections.size(), false);
    for (size_t e = 0; e < edges.size();) {
        const uint64_t at = edges[e].at;
        for (; e < edges.size() && edges[e].at == at; ++e) {
            if (edges[e].opens)
                open.push(edges[e].section);
            else
                closed[edges[e].section] = true;
        }
        while (!open.empty() && closed[open.top()]) open.pop();
        const int64_t owner = open.empty() ? -1 : static_cast<int64_t>(open.top());
        if (!m_owners.empty() && m_owners.back() == owner) continue;  // the stretch goes on
        m_bounds.push_back(at);
        m_owners.push_back(owner);
    }
    m_nextOwned.assign(m_owners.size() + 1, m_owners.size());
    for (size_t k = m_owners.size(); k-- > 0;) m_nextOwned[k] = m_owners[k] >= 0 ? k : m_nextOwned[k + 1];
}

bool SectionIndex::overlaps(uint32_t lo, uint32_t hi) const {
    if (lo > hi) return false;
    const auto after = std::upper_bound(m_bounds.begin(), m_bounds.end(), uint64_t{lo});
    size_t k = static_cast<size_t>(after - m_bounds.begin());
    if (k > 0 && m_owners[k - 1] >= 0) return true;  // the stretch holding lo
    k = m_nextOwned[k];
    return k < m_owners.size() && m_bounds[k] <= hi;
}

const SectionInfo* SectionIndex::find(uint32_t address) const {
    const auto after = std::upper_bound(m_bounds.begin(), m_bounds.end(), uint64_t{address});
    if (after == m_bounds.begin()) return nullptr;
    const int64_t owner = m_owners[static_cast<size_t>(after - m_bounds.begin()) - 1];
    return owner < 0 ? nullptr : m_sections + owner;
}

}  // namespace rekast
