#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tools/rekastscan/CodePointerScanner.h"

namespace rekast {

namespace words {

using namespace r5900::encoding;

bool isConditionalBranch(uint32_t w) {
    switch (op(w)) {
        case kOpRegimm: {
            const uint32_t code = rt(w);
            return code <= kRegimmBgezl || (code >= kRegimmBltzal && code <= kRegimmBgezall);
        }
        case kOpBeq:
        case kOpBne:
        case kOpBlez:
        case kOpBgtz:
        case kOpBeql:
        case kOpBnel:
        case kOpBlezl:
        case kOpBgtzl:
            return true;
        default:
            return false;
    }
}

bool isLikelyBranch(uint32_t w) {
    if (op(w) == kOpRegimm) {
        const uint32_t code = rt(w);
        return code == kRegimmBltzl || code == kRegimmBgezl || code == kRegimmBltzall || code == kRegimmBgezall;
    }
    return op(w) >= kOpBeql && op(w) <= kOpBgtzl;
}

bool isControlTransfer(uint32_t w) {
    const uint32_t o = op(w);
    return (o >= kOpRegimm && o <= kOpBgtz) || (o >= kOpBeql && o <= kOpBgtzl) || isJr(w) || isJalr(w);
}

bool isJr(uint32_t w) {
    return op(w) == kOpSpecial && funct(w) == kFunctJr;
}
bool isJalr(uint32_t w) {
    return op(w) == kOpSpecial && funct(w) == kFunctJalr;
}
bool isReturn(uint32_t w) {
    return isJr(w) && rs(w) == kRegisterRa;
}

bool isStackAllocation(uint32_t w) {
    return (op(w) == kOpAddiu || op(w) == kOpDaddiu) && rs(w) == kRegisterSp && rt(w) == kRegisterSp && imm(w) < 0;
}

bool isReturnAddressStore(uint32_t w) {
    return isWordOrWiderStore(w) && rs(w) == kRegisterSp && rt(w) == kRegisterRa;
}

bool isWordOrWiderStore(uint32_t w) {
    return op(w) == kOpSw || op(w) == kOpSq || op(w) == kOpSd;
}

bool isUnconditionalBranch(uint32_t w) {
    return op(w) == kOpBeq && rs(w) == kRegisterZero && rt(w) == kRegisterZero;
}

uint32_t jumpTarget(uint32_t w, uint32_t address) {
    return ((address + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
}

}  // namespace words

using namespace words;
using namespace r5900::encoding;

namespace {

constexpr size_t kTargetReserve = 4096;
constexpr size_t kReturnWalkReserve = 256;
constexpr size_t kReturnWalkLimit = 4096;
constexpr int kPrologueWords = 12;

bool isSegmentName(std::string_view name) {
    return name.substr(0, 4) == "LOAD";
}

uint64_t key(uint32_t offset, uint32_t mask) {
    return uint64_t{offset} << 32 | mask;
}

// Offset of a branch's target inside its section (may lie outside; checked by the caller).
int64_t branchTargetOffset(uint32_t w, uint32_t offset) {
    return int64_t{offset} + 4 + int64_t{imm(w)} * 4;
}

bool inside(const SectionInfo& s, int64_t offset) {
    return offset >= 0 && offset + 4 <= int64_t{s.size};
}

bool isAddressForm(uint32_t w) {
    return op(w) == kOpAddiu || op(w) == kOpDaddiu || op(w) == kOpOri;
}

uint32_t formAddress(uint32_t w, uint32_t luiValue) {
    return op(w) == kOpOri ? (luiValue | (w & 0xFFFF)) : luiValue + static_cast<uint32_t>(imm(w));
}

// A stack of path states bounded by a region, with the visited set of (offset, mask) pairs.
class Walk {
public:
    // `reach`, when given, holds per word of the section the registers worth tracking there; a
    // pushed mask keeps only those.
    Walk(uint32_t lo, uint32_t hi, VisitedStates& visited, std::vector<PathState>& stack,
         const std::vector<uint32_t>* reach = nullptr)
        : m_lo(lo), m_hi(hi), m_visited(visited), m_stack(stack), m_reach(reach) {
        m_visited.clear();
        m_stack.clear();
    }

    void push(int64_t offset, uint32_t mask) {
        if (offset < m_lo || offset + 4 > m_hi) return;
        if (m_reach != nullptr) mask &= (*m_reach)[static_cast<size_t>(offset / 4)];
        if (mask != 0) m_stack.push_back({static_cast<uint32_t>(offset), mask});
    }
    // Pushes o + 8 only while o + 12 stays inside the region.
    void pushAfterDelaySlot(uint32_t o, uint32_t mask) {
        if (uint64_t{o} + 12 <= m_hi) push(int64_t{o} + 8, mask);
    }
    // The next state not visited yet; false when there is none or the walk reached its limit.
    bool pop(PathState& state) {
        while (!m_stack.empty() && m_visited.size() < CodePointerScanner::kWalkStateLimit) {
            state = m_stack.back();
            m_stack.pop_back();
            if (m_visited.insert(key(state.offset, state.mask))) return true;
        }
        return false;
    }

private:
    uint32_t m_lo, m_hi;
    VisitedStates& m_visited;
    std::vector<PathState>& m_stack;
    const std::vector<uint32_t>* m_reach;
};

// What an instruction does to the tracked registers: the register it overwrites, and the copy it
// makes when it is a register move.
struct RegisterEffect {
    uint8_t written = 0;  // 0 when none (register 0 is never tracked)
    bool isMove = false;
    uint8_t source = 0, dest = 0;
};

RegisterEffect registerEffect(uint32_t w) {
    RegisterEffect e;
    const uint32_t o = op(w);
    if (o == kOpSpecial && (funct(w) == kFunctAddu || funct(w) == kFunctOr || funct(w) == kFunctDaddu) && rd(w) != 0 &&
        ((rs(w) == 0) != (rt(w) == 0))) {
        e = {0, true, static_cast<uint8_t>(rs(w) == 0 ? rt(w) : rs(w)), static_cast<uint8_t>(rd(w))};
    } else if (o == kOpSpecial && funct(w) == kFunctSll && ((w >> 6) & 31) == 0 && rd(w) != 0 && rt(w) != 0) {
        e = {0, true, static_cast<uint8_t>(rt(w)), static_cast<uint8_t>(rd(w))};
    } else if ((o == kOpAddiu || o == kOpOri || o == kOpDaddiu) && (w & 0xFFFF) == 0 && rs(w) != 0 && rt(w) != 0) {
        e = {0, true, static_cast<uint8_t>(rs(w)), static_cast<uint8_t>(rt(w))};
    }
    if (o == kOpSpecial || o == kOpMmi)
        e.written = static_cast<uint8_t>(rd(w));
    else if (o == kOpJal)
        e.written = kRegisterRa;
    else if ((o >= kOpAddi && o <= kOpLui) || (o >= kOpDaddi && o <= kOpLdr) || o == kOpLq ||
             (o >= kOpLb && o <= kOpLwu) || o == kOpLl || o == kOpLld || o == kOpLd)
        e.written = static_cast<uint8_t>(rt(w));
    return e;
}

// The registers whose bits, fed to updateTrackedRegisters of a word with this effect, give a bit
// of `after`.
uint32_t registersBefore(const RegisterEffect& e, uint32_t after) {
    uint32_t before = e.written != 0 ? after & ~(1u << e.written) : after;
    if (e.isMove && (after >> e.dest & 1) != 0) before |= 1u << e.source;
    return before;
}

}  // namespace

void VisitedStates::reset(size_t capacity) {
    m_slots.assign(capacity, 0);
    m_taken.clear();
    m_count = 0;
}

void VisitedStates::clear() {
    if (m_slots.size() > kInitialCapacity && m_count < m_slots.size() / 8) {
        reset(kInitialCapacity);
        return;
    }
    for (const uint32_t i : m_taken) m_slots[i] = 0;
    m_taken.clear();
    m_count = 0;
}

void VisitedStates::grow() {
    std::vector<uint64_t> keys;
    keys.reserve(m_count);
    for (const uint32_t i : m_taken) keys.push_back(m_slots[i]);
    reset(2 * m_slots.size());
    for (const uint64_t k : keys) insert(k);
}

bool VisitedStates::insert(uint64_t k) {
    if (2 * (m_count + 1) > m_slots.size()) grow();
    const size_t mask = m_slots.size() - 1;  // the capacity is a power of two
    // Eight words in a row with one register mask share a cache line, which a walk along
    // straight code then fills in turn; the lines themselves are spread by a hash.
    const uint64_t word = k >> 34, registers = k & 0xFFFFFFFFu;
    const uint64_t line = ((word >> 3) * 0x9E3779B97F4A7C15ull ^ registers * 0xC2B2AE3D27D4EB4Full) >> 29;
    size_t i = static_cast<size_t>(line << 3 | (word & 7)) & mask;
    while (m_slots[i] != 0) {
        if (m_slots[i] == k) return false;
        i = (i + 1) & mask;
    }
    m_slots[i] = k;
    m_taken.push_back(static_cast<uint32_t>(i));
    ++m_count;
    return true;
}

bool CodePointerScanner::readWord(const SectionInfo& section, uint64_t offset, uint32_t& word) {
    if (section.data == nullptr || offset + 4 > section.size) return false;
    const uint8_t* p = section.data + offset;
    word = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return true;
}

CodePointerScanner::CodePointerScanner(std::vector<SectionInfo> sections)
    : m_sections(std::move(sections)),
      m_codeIndex(m_sections, [](const SectionInfo& s) { return s.isCode; }),
      m_anyIndex(m_sections, [](const SectionInfo&) { return true; }),
      m_dataIndex(m_sections, [](const SectionInfo& s) { return s.data != nullptr; }),
      m_pointerIndex{
          SectionIndex(
              m_sections, [](const SectionInfo& s) { return !s.isBss && s.data && !isSegmentName(s.name); }, 3),
          SectionIndex(
              m_sections, [](const SectionInfo& s) { return !s.isBss && s.data && isSegmentName(s.name); }, 3)} {}

bool CodePointerScanner::looksLikeFunctionStart(uint32_t address, bool relaxed, bool deep, bool shortJumpWindow) const {
    if ((address & 3) != 0) return false;
    const SectionInfo* section = codeSectionOf(address);
    if (section == nullptr || section->data == nullptr) return false;
    const uint32_t offset = address - section->address;
    bool allLui = true;
    for (int i = 0; i < kPrologueWords; ++i) {
        uint32_t w;
        if (!readWord(*section, uint64_t{offset} + 4 * i, w)) break;
        if (isStackAllocation(w) && (i < 4 || allLui)) return true;
        if (i < 8 && isReturnAddressStore(w)) return true;
        if (relaxed) {
            if (i < 8 && isReturn(w)) return true;
            if (op(w) == kOpJ && i < (shortJumpWindow ? 4 : 8)) return true;
        }
        allLui = allLui && op(w) == kOpLui;
    }
    return relaxed && deep && reachesReturn(*section, offset);
}

bool CodePointerScanner::reachesReturn(const SectionInfo& section, uint32_t start) const {
    std::vector<uint32_t> stack{start};
    std::unordered_set<uint32_t> visited;
    visited.reserve(kReturnWalkReserve);
    while (!stack.empty()) {
        int64_t o = stack.back();
        stack.pop_back();
        while (true) {
            if (visited.size() >= kReturnWalkLimit) return false;
            if ((o & 3) != 0 || !inside(section, o) || visited.count(static_cast<uint32_t>(o)) != 0) break;
            visited.insert(static_cast<uint32_t>(o));
            uint32_t w;
            readWord(section, static_cast<uint64_t>(o), w);
            if (isReturn(w)) return true;
            if (isJr(w)) break;
            if (isConditionalBranch(w)) {
                const int64_t target = branchTargetOffset(w, static_cast<uint32_t>(o));
                if (isUnconditionalBranch(w)) {
                    if (!inside(section, target)) break;
                    o = target;
                    continue;
                }
                if ((target & 3) == 0 && inside(section, target)) stack.push_back(static_cast<uint32_t>(target));
                o += 8;
                continue;
            }
            if (op(w) == kOpJ) {
                const uint32_t target = jumpTarget(w, section.address + static_cast<uint32_t>(o));
                if (!section.contains(target)) break;
                o = target - section.address;
                continue;
            }
            if (op(w) == kOpJal || isJalr(w)) {
                o += 8;
                continue;
            }
            o += 4;
        }
    }
    return false;
}

uint32_t CodePointerScanner::updateTrackedRegisters(uint32_t w, uint32_t mask) {
    const RegisterEffect e = registerEffect(w);
    const bool sourceTracked = e.isMove && (mask >> e.source & 1) != 0;
    if (e.written != 0) mask &= ~(1u << e.written);
    if (sourceTracked) mask |= 1u << e.dest;
    return mask;
}

// A LUI walk acts only where a tracked register is the base of a load, of an address form, or of
// an address form in a delay slot; its masks change only through updateTrackedRegisters, which
// acts on each register bit alone. So a register whose bit cannot reach such a base along the
// walk's own steps inside the region, one bit followed at a time, changes nothing the walk
// finds: the walk drops it, and states that differ only in such registers become one. Paths a
// walk ends early (at an address form whose base it tracks) are followed here too, which only
// keeps more registers.
std::vector<uint32_t> CodePointerScanner::registerReach(const SectionInfo& section,
                                                        const std::vector<uint32_t>& known) const {
    const uint32_t words = section.size / 4;
    // How registers get from a word to the next one along each of its (at most two) steps.
    enum Step : uint8_t { kThroughWord, kThroughDelaySlot, kKept, kCallSaved };
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> to(2 * size_t{words}, kNone);  // the words each step leads to
    std::vector<uint8_t> steps(words, 0);                // two bits per step
    std::vector<uint32_t> reach(words, 0);               // first the registers used as a base there
    std::vector<uint32_t> first(size_t{words} + 1, 0);   // predecessor counts, then list starts
    std::vector<RegisterEffect> effects(words);

    size_t cell = 0;  // known[cell] is the first known start above the word
    for (uint32_t k = 0; k < words; ++k) {
        const uint32_t o = k * 4;
        while (cell < known.size() && known[cell] <= o) ++cell;
        const uint32_t lo = cell == 0 ? 0 : known[cell - 1];
        const uint32_t hi = cell == known.size() ? section.size : known[cell];
        unsigned count = 0;
        const auto add = [&](int64_t target, Step step) {
            if (target < lo || target + 4 > hi || (target & 3) != 0) return;
            to[2 * k + count] = static_cast<uint32_t>(target / 4);
            steps[k] |= step << (2 * count);
            ++count;
            ++first[static_cast<size_t>(target / 4) + 1];
        };
        const auto addAfterDelaySlot = [&](Step step) {
            if (uint64_t{o} + 12 <= hi) add(int64_t{o} + 8, step);
        };
        uint32_t w = 0, d = 0;
        readWord(section, o, w);
        const bool haveDelay = readWord(section, uint64_t{o} + 4, d);
        effects[k] = registerEffect(w);
        uint32_t used = 0;
        if (op(w) == kOpLw || op(w) == kOpLwu || isAddressForm(w)) used = 1u << rs(w);
        if (!isControlTransfer(w)) {
            add(int64_t{o} + 4, kThroughWord);
        } else {
            if (haveDelay && isAddressForm(d)) used |= 1u << rs(d);
            const Step afterDelay = haveDelay ? kThroughDelaySlot : kKept;
            if (isConditionalBranch(w)) {
                add(branchTargetOffset(w, o), afterDelay);
                addAfterDelaySlot(isLikelyBranch(w) ? kKept : afterDelay);
            } else if (op(w) == kOpJ) {
                const uint32_t target = jumpTarget(w, section.address + o);
                if (section.contains(target)) add(int64_t{target - section.address}, afterDelay);
            } else if (op(w) == kOpJal || isJalr(w)) {
                addAfterDelaySlot(kCallSaved);
            }
        }
        reach[k] = used & ~1u;
    }
    const std::vector<uint32_t> used = reach;

    // A word takes what its steps lead to. Most steps lead forward, so sweeps from the last word
    // to the first settle ordinary code in a few rounds; only what a backward step feeds waits
    // for the next round.
    const auto settle = [&](uint32_t k) {
        uint32_t grown = used[k];
        for (unsigned e = 0; e < 2 && to[2 * k + e] != kNone; ++e) {
            const uint32_t after = reach[to[2 * k + e]];
            const auto step = static_cast<Step>(steps[k] >> (2 * e) & 3);
            if (step == kKept) {
                grown |= after;
                continue;
            }
            // The delay slot is the next word; a step through it exists only when that word does.
            const RegisterEffect& effect = effects[step == kThroughWord ? k : k + 1];
            grown |= registersBefore(effect, step == kCallSaved ? after & kCalleeSavedMask : after);
        }
        grown &= ~1u;
        if (grown == reach[k]) return false;
        reach[k] = grown;
        return true;
    };
    constexpr int kSweeps = 8;
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
        bool changed = false;
        for (uint32_t k = words; k-- > 0;) changed = settle(k) || changed;
        if (!changed) return reach;
    }

    // Code that chains many backward steps: a work list over the predecessors finishes it.
    for (uint32_t k = 0; k < words; ++k) first[k + 1] += first[k];
    std::vector<uint32_t> predecessors(first[words]);
    {
        std::vector<uint32_t> filled(first.begin(), first.end() - 1);
        for (uint32_t k = 0; k < words; ++k)
            for (unsigned e = 0; e < 2 && to[2 * k + e] != kNone; ++e) predecessors[filled[to[2 * k + e]]++] = k;
    }
    std::vector<uint32_t> pending(words);
    for (uint32_t k = 0; k < words; ++k) pending[k] = k;
    std::vector<uint8_t> queued(words, 1);
    while (!pending.empty()) {
        const uint32_t k = pending.back();
        pending.pop_back();
        queued[k] = 0;
        if (!settle(k)) continue;
        for (uint32_t p = first[k]; p < first[k + 1]; ++p)
            if (!queued[predecessors[p]]) {
                queued[predecessors[p]] = 1;
                pending.push_back(predecessors[p]);
            }
    }
    return reach;
}

bool CodePointerScanner::flowsToCodeUse(const SectionInfo& section, uint32_t offset, uint32_t mask, uint32_t lo,
                                        uint32_t hi) const {
    Walk walk(lo, hi, m_flowVisited, m_flowStack);
    walk.push(offset, mask);
    PathState state;
    while (walk.pop(state)) {
        const uint32_t o = state.offset, m = state.mask;
        uint32_t w;
        if (!readWord(section, o, w)) continue;
        const auto tracked = [m](uint32_t reg) { return (m >> reg & 1) != 0; };
        const auto afterDelaySlot = [&] {
            uint32_t d;
            return readWord(section, uint64_t{o} + 4, d) ? updateTrackedRegisters(d, m) : m;
        };
        if (isWordOrWiderStore(w) && tracked(rt(w))) return true;
        if (op(w) == kOpJal || (isJalr(w) && !tracked(rs(w)))) {
            const uint32_t m1 = afterDelaySlot();
            if ((m1 & kArgumentMask) != 0) return true;
            if (uint64_t{o} + 8 >= lo) walk.pushAfterDelaySlot(o, m1 & kCalleeSavedMask);
            continue;
        }
        if (isJr(w) || isJalr(w)) {
            if (tracked(rs(w))) return true;
            continue;
        }
        if (isConditionalBranch(w)) {
            const uint32_t m1 = afterDelaySlot();
            walk.push(branchTargetOffset(w, o), m1);
            walk.pushAfterDelaySlot(o, isLikelyBranch(w) ? m : m1);
            continue;
        }
        if (op(w) == kOpJ) {
            const uint32_t m1 = afterDelaySlot();
            const uint32_t target = jumpTarget(w, section.address + o);
            if (section.contains(target))
                walk.push(target - section.address, m1);
            else if ((m1 & kArgumentMask) != 0)
                return true;
            continue;
        }
        if (isControlTransfer(w)) continue;
        walk.push(int64_t{o} + 4, updateTrackedRegisters(w, m));
    }
    return false;
}

std::optional<std::pair<uint32_t, uint32_t>> CodePointerScanner::loadsCodePointer(uint32_t w, uint32_t luiValue,
                                                                                  uint32_t mask) const {
    if ((op(w) != kOpLw && op(w) != kOpLwu) || (mask >> rs(w) & 1) == 0) return std::nullopt;
    const uint32_t address = luiValue + static_cast<uint32_t>(imm(w));
    for (const SectionIndex& index : m_pointerIndex) {
        const SectionInfo* s = index.find(address);
        if (s == nullptr) continue;
        uint32_t pointer;
        readWord(*s, address - s->address, pointer);
        if ((pointer & 3) != 0) return std::nullopt;
        const SectionInfo* code = codeSectionOf(pointer);
        if (code == nullptr) return std::nullopt;
        uint32_t before;
        if (pointer != code->address && readWord(*code, pointer - code->address - 4, before) &&
            isControlTransfer(before))
            return std::nullopt;  // the pointer would be a delay slot
        if (rt(w) == 0) return std::nullopt;
        return std::make_pair(pointer, rt(w));
    }
    return std::nullopt;
}

void CodePointerScanner::considerCandidate(TargetSet& targets, const SectionInfo& section, uint32_t value, uint32_t reg,
                                           uint32_t offset, uint32_t lo, uint32_t hi, bool passedAsArgument) const {
    const bool use = passedAsArgument || flowsToCodeUse(section, offset, 1u << reg, lo, hi);
    if (looksLikeFunctionStart(value, use, use, use)) targets.insert(value);
}

// An address form gives the value plus a signed or an unsigned 16-bit immediate; a load reads the
// word at the value plus a signed one. Sums wrap at 2^32 as the walk's own do.
bool CodePointerScanner::mayLeadToCode(uint32_t luiValue) const {
    const auto within = [](const SectionIndex& index, uint32_t lo, uint32_t hi) {
        return lo <= hi ? index.overlaps(lo, hi) : index.overlaps(lo, 0xFFFFFFFFu) || index.overlaps(0, hi);
    };
    return within(m_codeIndex, luiValue - 0x8000, luiValue + 0xFFFF) ||
           within(m_pointerIndex[0], luiValue - 0x8000, luiValue + 0x7FFF) ||
           within(m_pointerIndex[1], luiValue - 0x8000, luiValue + 0x7FFF);
}

void CodePointerScanner::scanLuiCodePointers(TargetSet& targets) const {
    std::set<uint32_t> ordered(targets.begin(), targets.end());  // the targets, kept in step below
    for (const SectionInfo& section : m_sections) {
        if (!section.isCode || section.data == nullptr || section.size <= 7) continue;
        std::vector<uint32_t> known;
        for (auto t = ordered.lower_bound(section.address); t != ordered.end() && section.contains(*t); ++t)
            known.push_back(*t - section.address);
        // The registers worth keeping are found only once the walks have cost more than finding
        // them does: ordinary code never gets there, code whose register copies multiply does.
        std::vector<uint32_t> reach;
        uint64_t statesSoFar = 0;
        // considerCandidate only ever adds its value, and what it asks depends on nothing the
        // walks change: a value already found needs no second look, and each question is put once.
        // Regions do not overlap in a section, so a region is known by its start.
        struct Answers {
            uint32_t asked = 0, use = 0;  // one bit per register
        };
        std::unordered_map<uint64_t, Answers> flows;  // (offset, region start) -> answers
        std::unordered_set<uint64_t> notFunctions;    // (value, use) that looked like no function start
        const auto consider = [&](uint32_t value, uint32_t reg, uint32_t offset, uint32_t lo, uint32_t hi,
                                  bool passed) {
            if (targets.contains(value)) return;
            bool use = passed;
            if (!use) {
                Answers& answers = flows[uint64_t{offset} << 32 | lo];
                const uint32_t bit = 1u << reg;
                if ((answers.asked & bit) == 0) {
                    answers.asked |= bit;
                    if (flowsToCodeUse(section, offset, bit, lo, hi)) answers.use |= bit;
                }
                use = (answers.use & bit) != 0;
            }
            const uint64_t start = uint64_t{value} << 1 | use;
            if (notFunctions.contains(start)) return;
            if (!looksLikeFunctionStart(value, use, use, use)) {
                notFunctions.insert(start);
                return;
            }
            targets.insert(value);
            ordered.insert(value);
        };

        for (uint32_t i = 0; uint64_t{i} + 4 <= section.size; i += 4) {
            uint32_t lui;
            readWord(section, i, lui);
            if (op(lui) != kOpLui || rt(lui) == 0) continue;
            const auto next = std::upper_bound(known.begin(), known.end(), i);
            const uint32_t lo = next == known.begin() ? 0 : *(next - 1);
            const uint32_t hi = next == known.end() ? section.size : *next;
            const uint32_t value = (lui & 0xFFFF) << 16;
            if (!mayLeadToCode(value)) continue;
            const uint32_t mask = 1u << rt(lui);
            if (reach.empty() && statesSoFar > kWalkStatesPerWordBeforePruning * (section.size / 4))
                reach = registerReach(section, known);
            Walk walk(lo, hi, m_luiVisited, m_luiStack, reach.empty() ? nullptr : &reach);
            if (i < 4) {
                walk.push(int64_t{i} + 4, mask);
            } else {
                uint32_t prev;
                readWord(section, i - 4, prev);
                if (isConditionalBranch(prev)) {
                    walk.push(branchTargetOffset(prev, i - 4), mask);
                    if (!isLikelyBranch(prev)) walk.push(int64_t{i} + 4, mask);
                } else if (op(prev) == kOpJ) {
                    const uint32_t target = jumpTarget(prev, section.address + i - 4);
                    if (section.contains(target)) walk.push(target - section.address, mask);
                } else if (!(op(prev) == kOpJal || isJr(prev) || isJalr(prev))) {
                    walk.push(int64_t{i} + 4, mask);
                }
            }

            PathState state;
            while (walk.pop(state)) {
                const uint32_t o = state.offset, m = state.mask;
                uint32_t w;
                if (!readWord(section, o, w)) continue;
                if (const auto pointer = loadsCodePointer(w, value, m)) {
                    consider(pointer->first, pointer->second, o + 4, lo, hi, false);
                    walk.push(int64_t{o} + 4, updateTrackedRegisters(w, m));
                    continue;
                }
                if (isAddressForm(w) && (m >> rs(w) & 1) != 0) {
                    consider(formAddress(w, value), rt(w), o + 4, lo, hi, false);
                    continue;
                }
                if (!isControlTransfer(w)) {
                    walk.push(int64_t{o} + 4, updateTrackedRegisters(w, m));
                    continue;
                }
                uint32_t d;
                const bool haveDelay = readWord(section, uint64_t{o} + 4, d);
                if (haveDelay && isAddressForm(d) && (m >> rs(d) & 1) != 0) {
                    const bool passed = (op(w) == kOpJal || isJalr(w)) && rt(d) >= kRegisterA0 && rt(d) <= kRegisterA3;
                    consider(formAddress(d, value), rt(d), o + 8, lo, hi, passed);
                    continue;
                }
                const uint32_t m1 = haveDelay ? updateTrackedRegisters(d, m) : m;
                if (isConditionalBranch(w)) {
                    walk.push(branchTargetOffset(w, o), m1);
                    walk.pushAfterDelaySlot(o, isLikelyBranch(w) ? m : m1);
                } else if (op(w) == kOpJ) {
                    const uint32_t target = jumpTarget(w, section.address + o);
                    if (section.contains(target)) walk.push(target - section.address, m1);
                } else if (op(w) == kOpJal || isJalr(w)) {
                    walk.pushAfterDelaySlot(o, m1 & kCalleeSavedMask);
                }
            }
            statesSoFar += m_luiVisited.size();
        }
    }
}

void ElfReader::discoverCallTargets(std::vector<FunctionInfo>& out) const {
    const CodePointerScanner scanner(m_sections);
    CodePointerScanner::TargetSet targets;
    targets.reserve(kTargetReserve);

    const uint32_t entry = getEntryPoint();
    if (scanner.codeSectionOf(entry) != nullptr) targets.insert(entry);

    for (const SectionInfo& section : scanner.sections()) {
        if (!section.isCode || section.data == nullptr || section.size <= 3) continue;
        for (uint32_t o = 0; uint64_t{o} + 4 <= section.size; o += 4) {
            uint32_t w;
            CodePointerScanner::readWord(section, o, w);
            if (op(w) != kOpJal) continue;
            const uint32_t target = jumpTarget(w, section.address + o);
            if (scanner.codeSectionOf(target) != nullptr) targets.insert(target);
        }
    }

    const auto tables = scanner.findJumpTables(targets);
    const auto slots = scanner.collectJumpTableSlots(tables);
    scanner.scanLuiCodePointers(targets);
    scanner.scanDataPointers(targets, slots);
    scanner.addReturnStubChains(targets);

    std::vector<uint32_t> sorted(targets.begin(), targets.end());
    std::sort(sorted.begin(), sorted.end());
    for (const uint32_t target : sorted) {
        if (scanner.codeSectionOf(target) == nullptr) continue;
        FunctionInfo f;
        f.name = fmt::format("sub_{:08X}", target);
        f.start = target;
        out.push_back(std::move(f));
    }
}

}  // namespace rekast
