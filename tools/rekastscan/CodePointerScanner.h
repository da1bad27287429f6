#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tools/rekastscan/ElfReader.h"
#include "tools/rekastscan/R5900Decoder.h"
#include "tools/rekastscan/SectionIndex.h"

namespace rekast {

// Raw-word instruction classes used by the call-target heuristics.
namespace words {
constexpr uint32_t op(uint32_t w) {
    return w >> 26;
}
constexpr uint32_t rs(uint32_t w) {
    return (w >> 21) & 31;
}
constexpr uint32_t rt(uint32_t w) {
    return (w >> 16) & 31;
}
constexpr uint32_t rd(uint32_t w) {
    return (w >> 11) & 31;
}
constexpr uint32_t funct(uint32_t w) {
    return w & 63;
}
constexpr int32_t imm(uint32_t w) {
    return static_cast<int16_t>(w & 0xFFFF);
}

bool isConditionalBranch(uint32_t w);
bool isLikelyBranch(uint32_t w);
bool isControlTransfer(uint32_t w);
bool isReturn(uint32_t w);
bool isJr(uint32_t w);
bool isJalr(uint32_t w);
bool isStackAllocation(uint32_t w);
bool isReturnAddressStore(uint32_t w);
// SW, SQ or SD.
bool isWordOrWiderStore(uint32_t w);
bool isUnconditionalBranch(uint32_t w);
// Target of a J or JAL at `address`.
uint32_t jumpTarget(uint32_t w, uint32_t address);
}  // namespace words

// The (offset, mask) states one flow walk has visited: an open-addressing table that is reused
// from walk to walk, so a walk costs no allocation. It grows with the walk and starts small again
// after a large one, so that the many short walks stay in the cache.
class VisitedStates {
public:
    VisitedStates() { reset(kInitialCapacity); }
    void clear();
    // False when the state was visited before.
    bool insert(uint64_t key);
    size_t size() const { return m_count; }

private:
    static constexpr size_t kInitialCapacity = 1024;  // a power of two
    void reset(size_t capacity);
    void grow();

    std::vector<uint64_t> m_slots;  // 0 for a free slot: a state's mask is never 0
    std::vector<uint32_t> m_taken;  // the slots taken since the last clear, to free them again
    size_t m_count = 0;
};

struct PathState {
    uint32_t offset;
    uint32_t mask;
};

// Finds function starts in the code and data of the image: JAL targets, code addresses built
// with LUI and used like function pointers, pointers stored in data, and return-stub chains.
// Works on its own copy of the section list.
class CodePointerScanner {
public:
    static constexpr uint32_t kCalleeSavedMask = 0x70FF0000;  // s0-s7, gp, sp, fp
    static constexpr uint32_t kArgumentMask = 0x00000FF0;     // a0-a7 (registers 4-11)
    // A walk ends after this many (offset, mask) states: register copies make the number of masks
    // grow exponentially with the length of the code a value flows through.
    static constexpr size_t kWalkStateLimit = 1u << 16;
    // LUI walks of a section may visit this many states per word of it before they keep only
    // the registers that can still matter (see registerReach), which costs about that much.
    static constexpr uint64_t kWalkStatesPerWordBeforePruning = 4;

    using TargetSet = std::unordered_set<uint32_t>;
    // Table address -> absolute [lo, hi) code range of the function that uses it.
    using JumpTableMap = std::map<uint32_t, std::pair<uint32_t, uint32_t>>;

    explicit CodePointerScanner(std::vector<SectionInfo> sections);
    CodePointerScanner(const CodePointerScanner&) = delete;
    CodePointerScanner& operator=(const CodePointerScanner&) = delete;

    const std::vector<SectionInfo>& sections() const { return m_sections; }

    bool looksLikeFunctionStart(uint32_t address, bool relaxed, bool deep, bool shortJumpWindow) const;
    bool reachesReturn(const SectionInfo& section, uint32_t offset) const;
    bool flowsToCodeUse(const SectionInfo& section, uint32_t offset, uint32_t mask, uint32_t lo, uint32_t hi) const;
    static uint32_t updateTrackedRegisters(uint32_t word, uint32_t mask);
    std::optional<std::pair<uint32_t, uint32_t>> loadsCodePointer(uint32_t word, uint32_t luiValue,
                                                                  uint32_t mask) const;
    void considerCandidate(TargetSet& targets, const SectionInfo& section, uint32_t value, uint32_t reg,
                           uint32_t offset, uint32_t lo, uint32_t hi, bool passedAsArgument) const;
    void scanLuiCodePointers(TargetSet& targets) const;
    // False when no address a LUI of this value can lead a walk to, by an address form or through
    // a pointer loaded next to it, lies where a function could start: the walk would find nothing.
    bool mayLeadToCode(uint32_t luiValue) const;
    // Per word of the section: the registers a LUI walk inside the regions the known starts
    // (offsets, ascending) cut the section into has reason to keep tracking there.
    std::vector<uint32_t> registerReach(const SectionInfo& section, const std::vector<uint32_t>& known) const;

    // Data pointers, jump-table slots and return stubs.
    JumpTableMap findJumpTables(const TargetSet& targets) const;
    std::unordered_set<uint32_t> collectJumpTableSlots(const JumpTableMap& tables) const;
    void scanDataPointers(TargetSet& targets, const std::unordered_set<uint32_t>& slots) const;
    void addReturnStubChains(TargetSet& targets) const;

    // The first executable section containing the address.
    const SectionInfo* codeSectionOf(uint32_t address) const { return m_codeIndex.find(address); }
    // The first section of any kind containing the address.
    const SectionInfo* sectionOf(uint32_t address) const { return m_anyIndex.find(address); }
    static bool readWord(const SectionInfo& section, uint64_t offset, uint32_t& word);

private:
    std::vector<SectionInfo> m_sections;
    SectionIndex m_codeIndex, m_anyIndex, m_dataIndex;
    // Sections with bytes that are not .bss and can hold a pointer word: those not named "LOAD..."
    // first, then the pseudo-sections made from segments.
    SectionIndex m_pointerIndex[2];
    // Scratch state of the two kinds of walk (a LUI walk runs flow walks from inside it).
    mutable VisitedStates m_luiVisited;
    mutable VisitedStates m_flowVisited;
    mutable std::vector<PathState> m_luiStack;
    mutable std::vector<PathState> m_flowStack;
};

}  // namespace rekast
