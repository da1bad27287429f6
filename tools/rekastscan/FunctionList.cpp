/*
 * Builds the list of functions, one entry per start address, from the ELF symbols and from
 * m_extraFunctions. collectFunctions drives the builder in a fixed order: the ranges of known
 * extent are gathered, then sorted, then each candidate is merged against them, and finish orders
 * the result and fills in the ends that are still unknown. The ranges must be complete before the
 * first merge, because merge uses them to drop labels that lie inside a known function.
 */
#include <algorithm>
#include <map>
#include <unordered_map>

#include "tools/rekastscan/ElfReader.h"

namespace rekast {
namespace {

constexpr uint64_t kTop = 0xFFFFFFFFu;

uint32_t saturatingEnd(uint32_t start, uint32_t size) {
    // The sum is made in 64 bits so that it cannot wrap: 0xFFFFFF00 + 0x200 gives 0xFFFFFFFF, not
    // 0x100.
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + size, kTop));
}

uint32_t sectionEnd(const SectionInfo& s) {
    return saturatingEnd(s.address, s.size);
}

// Limits a proposed end to the end of the code section of `start`.
uint32_t clampToSection(uint32_t start, uint32_t end, const SectionInfo& section) {
    const uint32_t limit = sectionEnd(section);
    // An end of 0 stands for "unknown" and becomes the section's end.
    if (end == 0 || limit < end) end = limit;
    // An end at or before the start is replaced by one 4-byte instruction if that fits. In a
    // section 0x1000-0x2000, start 0x1800 with end 0x1700 gives 0x1804.
    if (end <= start) {
        end = limit;
        if (uint64_t{start} + 4 <= uint64_t{section.address} + section.size) end = start + 4;
    }
    return end;
}

bool isWeak(const FunctionInfo& f) {
    return f.name.empty() || isGeneratedName(f.name);
}

class FunctionListBuilder {
public:
    explicit FunctionListBuilder(const ElfReader& reader) : m_reader(reader) {}

    void addRange(uint32_t start, uint32_t end) {
        const SectionInfo* section = m_reader.findCodeSection(start);
        if (section == nullptr) return;
        end = clampToSection(start, end, *section);
        if (start >= end) return;
        auto [it, inserted] = m_ranges.try_emplace(start, end);
        // Of several ranges with the same start, the longest is kept.
        if (!inserted && end > it->second) it->second = end;
    }

    void sortRanges() { m_sortedRanges.assign(m_ranges.begin(), m_ranges.end()); }

    void merge(FunctionInfo candidate) {
        if (candidate.start == 0 || m_reader.findCodeSection(candidate.start) == nullptr) return;
        const auto range = m_ranges.find(candidate.start);
        // A start strictly inside another range is taken for a label and dropped, unless it has a
        // range of its own and a real name. With a range 0x1000-0x1100, an unsized symbol at
        // 0x1040 goes no further.
        if (isInsideRange(candidate.start) && !(range != m_ranges.end() && !isWeak(candidate))) return;
        const auto [slot, isNew] = m_index.try_emplace(candidate.start, m_output.size());
        if (isNew) {
            m_output.push_back(std::move(candidate));
            if (range != m_ranges.end()) m_output.back().end = rangeEnd(range->first, range->second);
            return;
        }
        FunctionInfo& existing = m_output[slot->second];
        // A real name replaces an empty or generated one, but never another real name, so the
        // first real name merged at an address stays.
        if (!candidate.name.empty() &&
            (existing.name.empty() || (isGeneratedName(existing.name) && !isGeneratedName(candidate.name))))
            existing.name = std::move(candidate.name);
        if (range != m_ranges.end())
            existing.end = rangeEnd(range->first, range->second);
        else if (candidate.end > existing.end)
            existing.end = candidate.end;
    }

    std::vector<FunctionInfo> finish() {
        std::sort(m_output.begin(), m_output.end(),
                  [](const FunctionInfo& a, const FunctionInfo& b) { return a.start < b.start; });
        for (size_t i = 0; i < m_output.size(); ++i) {
            FunctionInfo& f = m_output[i];
            if (const auto range = m_ranges.find(f.start); range != m_ranges.end()) {
                f.end = range->second;
                continue;
            }
            if (f.end > f.start) continue;
            const SectionInfo* section = m_reader.findCodeSection(f.start);
            uint32_t end = section != nullptr ? section->address + section->size : f.start + 4;
            // Without a usable end, the function runs to the next start in its section: 0x1000
            // followed by 0x1040 ends at 0x1040.
            if (section != nullptr && i + 1 < m_output.size() && m_output[i + 1].start > f.start &&
                m_output[i + 1].start < end)
                end = m_output[i + 1].start;
            if (end <= f.start) end = f.start + 4;
            f.end = end;
        }
        // The list is moved out, and m_index no longer matches it after the sort, so the builder
        // is spent here.
        return std::move(m_output);
    }

private:
    bool isInsideRange(uint32_t start) const {
        auto it = std::upper_bound(m_sortedRanges.begin(), m_sortedRanges.end(), start,
                                   [](uint32_t value, const auto& range) { return value < range.first; });
        if (it == m_sortedRanges.begin()) return false;
        --it;
        return it->first < start && start < it->second;
    }

    uint32_t rangeEnd(uint32_t start, uint32_t end) const {
        const SectionInfo* section = m_reader.findCodeSection(start);
        return section != nullptr ? clampToSection(start, end, *section) : end;
    }

    const ElfReader& m_reader;
    std::map<uint32_t, uint32_t> m_ranges;
    std::vector<std::pair<uint32_t, uint32_t>> m_sortedRanges;
    std::unordered_map<uint32_t, size_t> m_index;
    std::vector<FunctionInfo> m_output;
};

}  // namespace

std::vector<FunctionInfo> ElfReader::collectFunctions() const {
    FunctionListBuilder builder(*this);
    for (const SymbolInfo& s : m_symbols) {
        if (!s.isFunction || s.isUndefined || s.size == 0) continue;
        builder.addRange(s.address, saturatingEnd(s.address, s.size));
    }
    for (const FunctionInfo& f : m_extraFunctions)
        if (f.start != 0 && f.start < f.end && !f.name.empty() && !isGeneratedName(f.name))
            builder.addRange(f.start, f.end);
    builder.sortRanges();
    for (const SymbolInfo& s : m_symbols) {
        if (!s.isFunction || s.isUndefined || findCodeSection(s.address) == nullptr) continue;
        FunctionInfo candidate;
        candidate.name = s.name;
        candidate.start = s.address;
        // A symbol without a size passes 0, which leaves the end to finish unless a range or a
        // later candidate supplies one.
        candidate.end = s.size != 0 ? saturatingEnd(s.address, s.size) : 0;
        builder.merge(std::move(candidate));
    }
    for (const FunctionInfo& f : m_extraFunctions) builder.merge(f);
    return builder.finish();
}

}  // namespace rekast
