#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rekast {

struct SectionInfo;

// Answers "the first section, in table order, of those a filter keeps, that holds this address"
// with a binary search. Sections may overlap; the table is cut into the stretches between their
// bounds once, each stretch owned by the first section that covers it.
class SectionIndex {
public:
    SectionIndex() = default;
    // `tail` is how many bytes past the address must lie in the section too (3 for a whole word).
    template <typename Keep>
    SectionIndex(const std::vector<SectionInfo>& sections, Keep keep, uint32_t tail = 0) {
        std::vector<bool> kept(sections.size());
        for (size_t i = 0; i < sections.size(); ++i) kept[i] = keep(sections[i]);
        build(sections, kept, tail);
    }

    const SectionInfo* find(uint32_t address) const;
    // True when a kept section holds some address of [lo, hi].
    bool overlaps(uint32_t lo, uint32_t hi) const;
    bool empty() const { return m_owners.empty(); }

private:
    void build(const std::vector<SectionInfo>& sections, const std::vector<bool>& kept, uint32_t tail);

    const SectionInfo* m_sections = nullptr;
    std::vector<uint64_t> m_bounds;  // ascending; stretch k is [m_bounds[k], m_bounds[k + 1])
    std::vector<int64_t> m_owners;   // section index of stretch k, or -1
    std::vector<size_t> m_nextOwned;  // the first owned stretch at or after k; the count when none
};

}  // namespace rekast
