/*
 * Finds known library functions in code sections by comparing words first and digests second.
 * findMatches steps through the code a word at a time, passes over words that FirstWordFilter
 * rules out, and lets the signature tree propose records, which are then confirmed by hashing the
 * masked bytes. Confirmed records are grouped by address and extent, and collectMatches reduces
 * each group to one match or none. Candidates point into the database's records, so those must
 * stay unchanged during a search; the returned matches hold their own strings.
 */
#include "tools/rekastscan/SceSymbolDatabase.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "tools/rekastscan/ElfReader.h"

namespace rekast {

namespace {

// Records must keep at least this many bits of their bytes to be reported: short or heavily
// relocated functions match too much unrelated code.
constexpr uint64_t kMinimumMatchScore = 256;

// A section without data gives an empty span, so the callers' size checks stop any read through
// the null pointer.
std::span<const uint8_t> sectionBytes(const SectionInfo& section) {
    if (section.data == nullptr) return {};
    return {section.data, section.size};
}

// Reads little-endian whatever the host's byte order or alignment. The caller must have checked
// that offset + 4 lies within the bytes.
uint32_t loadWord(std::span<const uint8_t> bytes, uint64_t offset) {
    const uint8_t* p = bytes.data() + offset;
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

// Without relocations, 32 bytes score 256 and just reach kMinimumMatchScore, while 28 bytes score
// 224 and fall short. The subtraction stops at zero, since an unsigned wrap would give a huge
// score.
uint64_t computeMatchScore(const SceSymbolRecord& record) {
    uint64_t score = uint64_t{record.size} * 8;
    for (const SceRelocation& relocation : record.relocations) {
        const uint64_t kept = relocationKeptBits(relocation.type);
        score = score > kept ? score - kept : 0;
    }
    return score;
}

// Masks a copy, because the section's bytes are read-only, and hashes exactly record.size bytes,
// so whatever follows the function has no effect.
bool verifyCandidateBytes(std::span<const uint8_t> code, const SceSymbolRecord& record) {
    if (code.size() < record.size) return false;
    std::vector<uint8_t> copy(code.begin(), code.begin() + record.size);
    for (const SceRelocation& relocation : record.relocations) {
        // A relocated word that would run past the record's end is left as it is. The 64-bit sum
        // keeps a large offset from wrapping around the check.
        if (uint64_t{relocation.offset} + 4 > copy.size()) continue;
        const uint32_t word = loadWord(copy, relocation.offset) & relocationMask(relocation.type);
        for (int i = 0; i < 4; ++i) copy[relocation.offset + i] = static_cast<uint8_t>(word >> (8 * i));
    }
    return Sha1(copy) == record.digest;
}

bool verifyCandidate(const SectionInfo& section, uint32_t offset, const SceSymbolRecord& record) {
    const auto bytes = sectionBytes(section);
    // The range must be known to fit first, as subspan does not check its arguments.
    if (uint64_t{offset} + record.size > bytes.size()) return false;
    return verifyCandidateBytes(bytes.subspan(offset, record.size), record);
}

std::vector<const SceSymbolRecord*> SceSymbolDatabase::walkSignatureTree(const SectionInfo& section,
                                                                         uint32_t offset) const {
    std::vector<const SceSymbolRecord*> candidates;
    std::vector<const SignatureTreeNode*> pending;
    walkSignatureTree(sectionBytes(section), offset, candidates, pending);
    return candidates;
}

// The walk over caller-owned buffers: findMatches runs it at every word of every code section.
void SceSymbolDatabase::walkSignatureTree(std::span<const uint8_t> bytes, uint32_t offset,
                                          std::vector<const SceSymbolRecord*>& candidates,
                                          std::vector<const SignatureTreeNode*>& pending) const {
    candidates.clear();
    pending.clear();
    if (!m_treeRoot) return;
    pending.push_back(m_treeRoot.get());
    while (!pending.empty()) {
        const SignatureTreeNode* node = pending.back();
        pending.pop_back();
        const uint64_t at = uint64_t{offset} + node->offset;
        // A word beyond the section ends this branch only; other pending nodes may test words that
        // still fit.
        if (at + 4 > bytes.size()) continue;
        const uint32_t word = loadWord(bytes, at);
        for (const SignatureTreeEdge& edge : node->next) {
            // Several edges can accept one word, so the loop does not stop at the first. With mask
            // 0xFFFF0000, value 0x24420000 accepts 0x24421234.
            if (((edge.value ^ word) & edge.mask) != 0) continue;
            // One signature may end at this child while longer ones go on through it, so its
            // symbols are collected and its edges still queued.
            for (const SignatureSymbolRef& ref : edge.child->symbols) {
                const auto it = m_records.find(makeSymbolRecordKey(ref.library, ref.name, ref.hashText, ref.variant));
                if (it != m_records.end()) candidates.push_back(&it->second);
            }
            if (!edge.child->next.empty()) pending.push_back(edge.child.get());
        }
    }
}

namespace {

// The upper halves of the words some edge of the root accepts, so that the walk can pass over the
// many words no signature begins with. An edge whose mask keeps fewer bits accepts every upper
// half its kept bits allow.
class FirstWordFilter {
public:
    explicit FirstWordFilter(const SignatureTreeNode& root) : m_accepted(1u << 16) {
        for (const SignatureTreeEdge& edge : root.next) {
            const uint32_t valueHigh = (edge.value & edge.mask) >> 16, free = ~edge.mask >> 16;
            // Steps down through the subsets of free: 5 gives 5, 4, 1, 0. The zero test comes
            // after the store because stepping on from 0 would wrap back to free and loop forever.
            for (uint32_t bits = free;; bits = (bits - 1) & free) {  // every choice of the free bits
                m_accepted[valueHigh | bits] = true;
                if (bits == 0) break;
            }
        }
    }
    bool accepts(uint32_t word) const { return m_accepted[word >> 16]; }

private:
    std::vector<bool> m_accepted;
};

}  // namespace

std::vector<SceSymbolMatch> SceSymbolDatabase::findMatches(const std::vector<SectionInfo>& sections) const {
    if (!m_treeRoot) return {};
    const FirstWordFilter filter(*m_treeRoot);
    MatchGroups groups;
    std::vector<const SceSymbolRecord*> candidates;
    std::vector<const SignatureTreeNode*> pending;
    for (const SectionInfo& section : sections) {
        const auto bytes = sectionBytes(section);
        if (!section.isCode || bytes.size() < 4) continue;
        for (uint64_t offset = 0; offset + 4 <= bytes.size(); offset += 4) {
            const uint64_t first = offset + m_treeRoot->offset;  // the word the root's edges test
            if (first + 4 > bytes.size() || !filter.accepts(loadWord(bytes, first))) continue;
            walkSignatureTree(bytes, static_cast<uint32_t>(offset), candidates, pending);
            for (const SceSymbolRecord* record : candidates) {
                if (!record->isFunction || record->size == 0 || offset + record->size > bytes.size()) continue;
                if (!verifyCandidate(section, static_cast<uint32_t>(offset), *record)) continue;
                // Zero words after the function count towards its extent: a 0x30-byte record
                // followed by two of them gets 0x38. Records of different sizes can therefore
                // share an extent and compete in one group.
                uint64_t extent = record->size;
                while (offset + extent + 4 <= bytes.size() && loadWord(bytes, offset + extent) == 0) extent += 4;
                // Extents stay below the section size, which is 32-bit.
                const uint32_t address = section.address + static_cast<uint32_t>(offset);
                const auto key = makeSymbolRecordKey(record->library, record->name, record->hashText, record->variant);
                // Keying by record makes one that the tree proposed twice at this offset count
                // once.
                groups[{address, static_cast<uint32_t>(extent)}].insert_or_assign(
                    key, MatchCandidate{record, address, static_cast<uint32_t>(extent)});
            }
        }
    }
    return collectMatches(groups);
}

std::vector<SceSymbolMatch> collectMatches(const MatchGroups& groups) {
    std::vector<SceSymbolMatch> matches;
    for (const auto& [where, entries] : groups) {
        const MatchCandidate* best = nullptr;
        uint64_t bestScore = 0;
        std::set<std::pair<std::string, std::string>> functions;
        for (const auto& [key, candidate] : entries) {
            const uint64_t score = computeMatchScore(*candidate.record);
            // Low scorers drop out before the names are counted, so they cannot make a group
            // ambiguous.
            if (score < kMinimumMatchScore) continue;
            functions.emplace(candidate.record->library, candidate.record->name);
            // On equal scores the first record in key order stays.
            if (best == nullptr || score > bestScore) {
                best = &candidate;
                bestScore = score;
            }
        }
        // Variants of one function count as one name, but a group with two different names cannot
        // be decided and yields nothing.
        if (best == nullptr || functions.size() != 1) continue;
        const SceSymbolRecord& record = *best->record;
        matches.push_back({where.first, where.second, record.name, record.library, record.hashText, record.variant});
    }
    // Stability keeps matches at one address in group order, shorter extent first.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const SceSymbolMatch& a, const SceSymbolMatch& b) { return a.address < b.address; });
    return matches;
}

}  // namespace rekast
