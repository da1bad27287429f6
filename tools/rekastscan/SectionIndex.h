#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rekast {

struct SectionInfo;

// Answers "the first item, in list order, whose half-open range holds this address" with a
// binary search. Ranges may overlap; the address space is cut into the stretches between their
// bounds once, each stretch owned by the first item that covers it.
class IntervalIndex {
public:
    struct Range {
        uint64_t lo = 0, hi = 0;  // empty (lo == hi) for an item left out
    };
    IntervalIndex() = default;
    explicit IntervalIndex(const std::vector<Range>& ranges);

    // The item's position in the list, or -1. With `stretchEnd`, also where the answer next
    // changes: every address from this one up to that bound (exclusive) gets the same answer.
    int64_t find(uint32_t address, uint64_t* stretchEnd = nullptr) const;
    // True when some item's range holds an address of [lo, hi].
    bool overlaps(uint32_t lo, uint32_t hi) const;

private:
    std::vector<uint64_t> m_bounds;   // ascending; stretch k is [m_bounds[k], m_bounds[k + 1])
    std::vector<int64_t> m_owners;    // item of stretch k, or -1
    std::vector<size_t> m_nextOwned;  // the first owned stretch at or after k; the count when none
};

// The first section, in table order, of those a filter keeps, that holds an address.
class SectionIndex {
public:
    SectionIndex() = default;
    // `tail` is how many bytes past the address must lie in the section too (3 for a whole word).
    SectionIndex(const std::vector<SectionInfo>& sections, bool (*keep)(const SectionInfo&), uint32_t tail = 0);

    const SectionInfo* find(uint32_t address, uint64_t* stretchEnd = nullptr) const;
    // True when a kept section holds some address of [lo, hi].
    bool overlaps(uint32_t lo, uint32_t hi) const { return m_index.overlaps(lo, hi); }

private:
    const SectionInfo* m_sections = nullptr;
    IntervalIndex m_index;
};

}  // namespace rekast
