/*
 * Finds code addresses stored in data sections and adds those that look like function pointers to
 * the target set. Register jumps are first matched to their jump tables, using the known targets
 * to bound the code each table may point into. The table slots collected from that result are
 * passed to the data scan, so that case labels are not taken for functions. The scan judges each
 * remaining pointer by its code and by its neighbours in the section. A last step extends known
 * targets over runs of tiny functions that only return.
 */
#include <algorithm>
#include <optional>

#include "tools/rekastscan/CodePointerScanner.h"

namespace rekast {

using namespace words;

namespace {

// These three limits are counted in words back from the instruction whose operand is being traced.
constexpr uint32_t kLoadSearchWords = 20;
constexpr uint32_t kAddSearchWords = 10;
constexpr uint32_t kLuiSearchWords = 20;
// A distance in bytes, which reaches up to eight words to either side.
constexpr uint32_t kStrongNeighbourBytes = 0x20;
constexpr uint32_t kSmallValueLimit = 0xFFFF;

// Adds in 64 bits and clamps, so a section that reaches the top of the address space gives
// 0xFFFFFFFF and not a wrapped, tiny end.
uint32_t sectionEnd(const SectionInfo& s) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.address} + s.size, 0xFFFFFFFF));
}

// LW is opcode 35 and LWU is 39.
bool isLoadWord(uint32_t w) {
    return op(w) == 35 || op(w) == 39;
}
// Accepts ADDU (0x21) and DADDU (0x2D), as either can add the index to the table base.
bool isAddu(uint32_t w) {
    return op(w) == 0 && (funct(w) == 0x21 || funct(w) == 0x2D);
}
bool isJ(uint32_t w) {
    return op(w) == 2;
}

// The targets inside the section, ascending, out of all the targets in ascending order.
std::vector<uint32_t> knownStartsIn(const SectionInfo& section, const std::vector<uint32_t>& ordered) {
    // Ascending order makes the section's targets one unbroken run, so the walk can stop at the
    // first one outside.
    const auto first = std::lower_bound(ordered.begin(), ordered.end(), section.address);
    auto last = first;
    while (last != ordered.end() && section.contains(*last)) ++last;
    return {first, last};
}

}  // namespace

// Looks for the sequence LUI, add, load, JR and maps the table address it computes to a half-open
// range of code addresses around the jump. A jump with a missing link in this chain is skipped.
CodePointerScanner::JumpTableMap CodePointerScanner::findJumpTables(const TargetSet& targets) const {
    JumpTableMap tables;
    std::vector<uint32_t> ordered(targets.begin(), targets.end());
    std::sort(ordered.begin(), ordered.end());
    for (const SectionInfo& section : m_sections) {
        if (!section.isCode || section.data == nullptr || section.size <= 3) continue;
        const std::vector<uint32_t> starts = knownStartsIn(section, ordered);
        const uint32_t wordCount = section.size / 4;
        const auto wordAt = [&](uint32_t index) {
            uint32_t w = 0;
            readWord(section, uint64_t{index} * 4, w);
            return w;
        };
        for (uint32_t j = 1; j < wordCount; ++j) {
            const uint32_t jr = wordAt(j);
            // JR through register 31 is an ordinary return, not a table jump.
            if (!isJr(jr) || rs(jr) == 31) continue;

            // Back from the register jump: the load of its target, the add that indexes the
            // table, and the LUI that builds the table's base.
            std::optional<uint32_t> l, a, u;
            // The test compares i before the decrement and the body sees it after, so the walk
            // covers j - 1 down to 0 at most, within the window. The nearest match wins.
            for (uint32_t i = j; i-- > 0 && j - i <= kLoadSearchWords;)
                if (isLoadWord(wordAt(i)) && rt(wordAt(i)) == rs(jr)) {
                    l = i;
                    break;
                }
            if (!l) continue;
            const uint32_t load = wordAt(*l);
            for (uint32_t i = *l; i-- > 0 && *l - i <= kAddSearchWords;)
                if (isAddu(wordAt(i)) && rd(wordAt(i)) == rs(load)) {
                    a = i;
                    break;
                }
            if (!a) continue;
            const uint32_t add = wordAt(*a);
            uint32_t base = 0;
            for (uint32_t i = *a; i-- > 0 && *a - i <= kLuiSearchWords;) {
                const uint32_t w = wordAt(i);
                // The base may be either operand of the add, as the index can stand on either
                // side. Register 0 is excluded because it cannot hold a base.
                if (op(w) == 15 && rt(w) != 0 && (rt(w) == rs(add) || rt(w) == rt(add))) {
                    u = i;
                    base = rt(w);
                    break;
                }
            }
            if (!u) continue;

            uint32_t addend = 0;
            // Collects the low half of the base from steps that update the base register in place.
            // The value is assigned and not summed, so the last such step counts.
            for (uint32_t i = *u + 1; i < *a; ++i) {
                const uint32_t w = wordAt(i);
                if (rs(w) != base || rt(w) != base) continue;
                addend = op(w) == 9 ? static_cast<uint32_t>(imm(w)) : op(w) == 13 ? (w & 0xFFFF) : 0;
            }
            // LUI 0x0030, ADDIU 0x1200 and a load offset of 0x10 give 0x00300000 + 0x1200 + 0x10 =
            // 0x00301210. The sum is taken modulo 2^32.
            const uint32_t table = ((wordAt(*u) & 0xFFFF) << 16) + addend + static_cast<uint32_t>(imm(load));

            const SectionInfo* holder = sectionOf(table);
            // A table has to lie in a known section that is not code, at a word boundary.
            if (holder == nullptr || holder->isCode || table % 4 != 0) continue;
            const uint32_t jrAddress = section.address + j * 4;
            // The range runs from the last known start at or below the jump to the next one above
            // it. With starts 0x1000 and 0x1400, a jump at 0x1234 gets 0x1000 to 0x1400; without a
            // start on one side the section's own limit is used.
            const auto after = std::upper_bound(starts.begin(), starts.end(), jrAddress);
            const uint32_t lo = after == starts.begin() ? section.address : *(after - 1);
            const uint32_t hi = after == starts.end() ? sectionEnd(section) : *after;
            const auto [it, inserted] = tables.try_emplace(table, lo, hi);
            // Several jumps can use one table, so its range widens to cover the code around each
            // of them.
            if (!inserted) {
                it->second.first = std::min(it->second.first, lo);
                it->second.second = std::max(it->second.second, hi);
            }
        }
    }
    return tables;
}

// Returns the addresses of the words that belong to the tables. The length of a table is not
// known, so it is read until a word is misaligned, falls outside its range or cannot be read. With
// range 0x1000 to 0x1400, the words 0x1010, 0x1200, 0 give two slots.
std::unordered_set<uint32_t> CodePointerScanner::collectJumpTableSlots(const JumpTableMap& tables) const {
    std::unordered_set<uint32_t> slots;
    for (const auto& [table, range] : tables) {
        const SectionInfo* holder = m_dataIndex.find(table);
        if (holder == nullptr) continue;
        uint32_t word = 0;
        for (uint64_t offset = table - holder->address; readWord(*holder, offset, word); offset += 4) {
            if (word % 4 != 0 || word < range.first || word >= range.second) break;
            slots.insert(holder->address + static_cast<uint32_t>(offset));
        }
    }
    return slots;
}

namespace {

// A word of the section that holds an aligned address in a code section. strong records whether
// that address passed the first looksLikeFunctionStart test of the scan.
struct DataPointerCandidate {
    uint32_t offset;
    uint32_t value;
    bool strong;
};

// Undecided means the check has not run yet, which lets a No be remembered as well as a Yes.
enum class Validity { Undecided, Yes, No };

// The acceptance rules over the candidates of one data section.
class CandidateRules {
public:
    // The scanner and the section are held by reference and must outlive this object. The
    // candidates must come in ascending offset order, as the neighbour searches subtract offsets
    // and stop at the first one too far away.
    CandidateRules(const CodePointerScanner& scanner, const SectionInfo& section,
                   std::vector<DataPointerCandidate> candidates)
        : m_scanner(scanner),
          m_section(section),
          m_candidates(std::move(candidates)),
          m_valid(m_candidates.size(), Validity::Undecided) {}

    size_t size() const { return m_candidates.size(); }
    const DataPointerCandidate& operator[](size_t k) const { return m_candidates[k]; }

    // The candidate itself does not count; some other strong one must lie within the distance,
    // before or after it.
    bool strongNeighbour(size_t k) const {
        const uint32_t at = m_candidates[k].offset;
        for (size_t i = k; i-- > 0 && at - m_candidates[i].offset <= kStrongNeighbourBytes;)
            if (m_candidates[i].strong) return true;
        for (size_t i = k + 1; i < m_candidates.size() && m_candidates[i].offset - at <= kStrongNeighbourBytes; ++i)
            if (m_candidates[i].strong) return true;
        return false;
    }

    // Matches a candidate preceded by four words: a pointer to data, a function start, and two
    // zeros. For a candidate at offset 0x20 these are read at 0x10, 0x14, 0x18 and 0x1C.
    bool matchesRecordPattern(size_t k) const {
        const uint32_t a = m_candidates[k].offset;
        uint32_t before8 = 0, before4 = 0, before16 = 0, before12 = 0;
        // The test for 16 comes first because the subtractions would wrap near the start of the
        // section.
        if (a < 16 || !word(a - 8, before8) || !word(a - 4, before4) || before8 != 0 || before4 != 0) return false;
        if (!word(a - 16, before16) || !word(a - 12, before12)) return false;
        const SectionInfo* holder = m_scanner.sectionOf(before16);
        if (holder == nullptr || !holder->isData || holder->isCode) return false;
        return m_scanner.looksLikeFunctionStart(before12, true, false, false);
    }

    // Recognizes tables of pairs, a pointer followed by a small number, spaced 8 bytes apart. For
    // the words F, 3, G, 5 a weak G at offset 8 passes if F at offset 0 is strong, since both 3
    // and 5 are small.
    bool hasSmallValueNeighbour(size_t k) const {
        const uint32_t a = m_candidates[k].offset;
        uint32_t after = 0;
        if (!word(uint64_t{a} + 4, after) || after > kSmallValueLimit) return false;
        if (k > 0) {
            const auto& prev = m_candidates[k - 1];
            uint32_t next = 0;
            if (prev.strong && prev.offset + 8 == a && word(uint64_t{prev.offset} + 4, next) && next < 0x10000)
                return true;
        }
        if (k + 1 < m_candidates.size()) {
            const auto& following = m_candidates[k + 1];
            uint32_t next = 0;
            if (following.strong && following.offset == uint64_t{a} + 8 && word(uint64_t{following.offset} + 4, next) &&
                next <= kSmallValueLimit)
                return true;
        }
        return false;
    }

    // A run is three consecutive candidates at even spacing, and the candidate may be its last,
    // middle or first member.
    bool inRegularRun(size_t k) {
        const auto window = [&](int64_t first) {
            return first >= 0 && static_cast<size_t>(first) + 2 < m_candidates.size() &&
                   isRegularWindow(static_cast<size_t>(first));
        };
        // Signed arithmetic lets k - 2 go below zero for the first candidates, where window then
        // rejects it.
        const int64_t kk = static_cast<int64_t>(k);
        return window(kk - 2) || window(kk - 1) || window(kk);
    }

private:
    bool word(uint64_t offset, uint32_t& out) const { return CodePointerScanner::readWord(m_section, offset, out); }

    bool isRegularWindow(size_t a) {
        const auto &x = m_candidates[a], &y = m_candidates[a + 1], &z = m_candidates[a + 2];
        // Offsets ascend, so the differences do not wrap. Offsets 0x10, 0x1C and 0x28 have stride
        // 12 and fit the limits of 4 to 64.
        const uint32_t stride = y.offset - x.offset;
        if (stride < 4 || stride > 64 || z.offset - y.offset != stride) return false;
        // One value repeated three times is more likely a fill pattern or plain data than a table.
        if (x.value == y.value && y.value == z.value) return false;
        return isValidTableEntry(a) && isValidTableEntry(a + 1) && isValidTableEntry(a + 2);
    }

    // A case or handler entry: code that follows an unconditional transfer and can return.
    bool isValidTableEntry(size_t k) {
        // Overlapping windows ask about the same candidate repeatedly, so the answer is worked out
        // once and kept. This is why the run checks are not const.
        if (m_valid[k] == Validity::Undecided) m_valid[k] = decideTableEntry(m_candidates[k].value);
        return m_valid[k] == Validity::Yes;
    }

    Validity decideTableEntry(uint32_t value) const {
        const SectionInfo* code = m_scanner.codeSectionOf(value);
        if (code == nullptr || code->data == nullptr) return Validity::No;
        const uint32_t offset = value - code->address;
        uint32_t first = 0;
        // A zero word is a NOP, which is not accepted as the first instruction of an entry.
        if (!CodePointerScanner::readWord(*code, offset, first) || first == 0) return Validity::No;
        // The word two back must be a transfer whose delay slot sits just before the entry: for an
        // entry at 0x1010, a jump at 0x1008. An entry in the first 8 bytes of the section has no
        // such word and skips this test.
        if (offset >= 8) {
            uint32_t before = 0;
            if (!CodePointerScanner::readWord(*code, offset - 8, before)) return Validity::No;
            if (!isJ(before) && !isUnconditionalBranch(before) && !isJr(before)) return Validity::No;
        }
        return m_scanner.looksLikeFunctionStart(value, true, true, false) ? Validity::Yes : Validity::No;
    }

    const CodePointerScanner& m_scanner;
    const SectionInfo& m_section;
    // Must be declared before m_valid, which takes its size from this member during construction.
    std::vector<DataPointerCandidate> m_candidates;
    std::vector<Validity> m_valid;
};

// Names of the standard ELF sections that hold arrays of constructor and destructor pointers;
// being in one counts as enough context for a candidate.
bool isTableSection(std::string_view name) {
    return name == ".ctors" || name == ".dtors" || name == ".init_array" || name == ".fini_array";
}

}  // namespace

// Works in two steps per section, because a candidate is judged by those after it as well as
// before it, so the full list has to exist first.
void CodePointerScanner::scanDataPointers(TargetSet& targets, const std::unordered_set<uint32_t>& slots) const {
    for (const SectionInfo& section : m_sections) {
        if (!section.isData || section.isCode || section.isBss || section.data == nullptr || section.size <= 3)
            continue;
        std::vector<DataPointerCandidate> found;
        uint32_t value = 0;
        for (uint64_t offset = 0; readWord(section, offset, value); offset += 4) {
            // This word was already explained as a jump table entry.
            if (slots.contains(section.address + static_cast<uint32_t>(offset))) continue;
            if (value % 4 != 0 || codeSectionOf(value) == nullptr) continue;
            found.push_back({static_cast<uint32_t>(offset), value, looksLikeFunctionStart(value, true, false, false)});
        }
        CandidateRules rules(*this, section, std::move(found));
        const bool table = isTableSection(section.name);
        for (size_t k = 0; k < rules.size(); ++k) {
            const DataPointerCandidate& c = rules[k];
            bool accepted;
            // A weak candidate needs fitting surroundings and a further test of its code, or a
            // place in a regular run. A strong one needs no second test, but standing alone
            // outside a table section it is still rejected.
            if (!c.strong) {
                accepted = ((table || rules.matchesRecordPattern(k) || rules.hasSmallValueNeighbour(k)) &&
                            looksLikeFunctionStart(c.value, true, true, false)) ||
                           rules.inRegularRun(k);
            } else {
                accepted = table || rules.strongNeighbour(k) || rules.inRegularRun(k);
            }
            if (accepted) targets.insert(c.value);
        }
    }
}

// Extends a known target that is just a return and its delay slot to the return that follows. The
// ascending walk lets each hit carry the next: with returns at 0x1000, 0x1008 and 0x1010 and only
// 0x1000 known, 0x1008 is added first and then leads to 0x1010.
void CodePointerScanner::addReturnStubChains(TargetSet& targets) const {
    for (const SectionInfo& section : m_sections) {
        if (!section.isCode || section.data == nullptr) continue;
        // Starts at 8 to have a predecessor, and leaves room for the return and its delay slot at
        // the end.
        for (uint64_t offset = 8; offset + 8 <= section.size; offset += 4) {
            uint32_t before = 0, here = 0;
            const uint32_t previous = section.address + static_cast<uint32_t>(offset - 8);
            if (!targets.contains(previous)) continue;
            if (readWord(section, offset - 8, before) && readWord(section, offset, here) && isReturn(before) &&
                isReturn(here))
                targets.insert(section.address + static_cast<uint32_t>(offset));
        }
    }
}

}  // namespace rekast
