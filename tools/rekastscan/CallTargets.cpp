#include <algorithm>

#include <fmt/format.h>

#include "tools/rekastscan/CodePointerScanner.h"

namespace rekast {

namespace words {

bool isConditionalBranch(uint32_t w) {
    switch (op(w)) {
        case 1: {
            const uint32_t code = rt(w);
            return code <= 3 || (code >= 16 && code <= 19);
        }
        case 4:
        case 5:
        case 6:
        case 7:
        case 20:
        case 21:
        case 22:
        case 23:
            return true;
        default:
            return false;
    }
}

bool isLikelyBranch(uint32_t w) {
    if (op(w) == 1) {
        const uint32_t code = rt(w);
        return code == 2 || code == 3 || code == 18 || code == 19;
    }
    return op(w) >= 20 && op(w) <= 23;
}

bool isControlTransfer(uint32_t w) {
    const uint32_t o = op(w);
    return (o >= 1 && o <= 7) || (o >= 20 && o <= 23) || isJr(w) || isJalr(w);
}

bool isJr(uint32_t w) {
    return op(w) == 0 && funct(w) == 8;
}
bool isJalr(uint32_t w) {
    return op(w) == 0 && funct(w) == 9;
}
bool isReturn(uint32_t w) {
    return isJr(w) && rs(w) == 31;
}

bool isStackAllocation(uint32_t w) {
    return (op(w) == 9 || op(w) == 25) && rs(w) == 29 && rt(w) == 29 && imm(w) < 0;
}

bool isReturnAddressStore(uint32_t w) {
    return (op(w) == 43 || op(w) == 31 || op(w) == 63) && rs(w) == 29 && rt(w) == 31;
}

bool isUnconditionalBranch(uint32_t w) {
    return op(w) == 4 && rs(w) == 0 && rt(w) == 0;
}

uint32_t jumpTarget(uint32_t w, uint32_t address) {
    return ((address + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
}

}  // namespace words

using namespace words;

namespace {

constexpr size_t kTargetReserve = 4096;
constexpr size_t kReturnWalkReserve = 256;
constexpr size_t kReturnWalkLimit = 4096;
constexpr int kPrologueWords = 12;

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
    return op(w) == 9 || op(w) == 25 || op(w) == 13;
}

uint32_t formAddress(uint32_t w, uint32_t luiValue) {
    return op(w) == 13 ? (luiValue | (w & 0xFFFF)) : luiValue + static_cast<uint32_t>(imm(w));
}

// A stack of path states bounded by a region, with the visited set of (offset, mask) pairs.
class Walk {
public:
    Walk(uint32_t lo, uint32_t hi, VisitedStates& visited, std::vector<PathState>& stack)
        : m_lo(lo), m_hi(hi), m_visited(visited), m_stack(stack) {
        m_visited.clear();
        m_stack.clear();
    }

    void push(int64_t offset, uint32_t mask) {
        if (mask != 0 && offset >= m_lo && offset + 4 <= m_hi) m_stack.push_back({static_cast<uint32_t>(offset), mask});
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
};

}  // namespace

VisitedStates::VisitedStates(size_t capacity) : m_keys(capacity), m_generations(capacity, 0) {}

bool VisitedStates::insert(uint64_t k) {
    const size_t mask = m_keys.size() - 1;  // the capacity is a power of two
    size_t slot = static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> 40) & mask;
    while (m_generations[slot] == m_generation) {
        if (m_keys[slot] == k) return false;
        slot = (slot + 1) & mask;
    }
    m_generations[slot] = m_generation;
    m_keys[slot] = k;
    ++m_count;
    return true;
}

bool CodePointerScanner::readWord(const SectionInfo& section, uint64_t offset, uint32_t& word) {
    if (section.data == nullptr || offset + 4 > section.size) return false;
    const uint8_t* p = section.data + offset;
    word = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return true;
}

const SectionInfo* CodePointerScanner::codeSectionOf(uint32_t address) const {
    for (const SectionInfo& s : m_sections)
        if (s.isCode && s.contains(address)) return &s;
    return nullptr;
}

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
            if (op(w) == 2 && i < (shortJumpWindow ? 4 : 8)) return true;
        }
        allLui = allLui && op(w) == 15;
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
            if (op(w) == 2) {
                const uint32_t target = jumpTarget(w, section.address + static_cast<uint32_t>(o));
                if (!section.contains(target)) break;
                o = target - section.address;
                continue;
            }
            if (op(w) == 3 || isJalr(w)) {
                o += 8;
                continue;
            }
            o += 4;
        }
    }
    return false;
}

uint32_t CodePointerScanner::updateTrackedRegisters(uint32_t w, uint32_t mask) {
    bool isMove = false;
    uint32_t source = 0, dest = 0;
    const uint32_t o = op(w);
    if (o == 0 && (funct(w) == 0x21 || funct(w) == 0x25 || funct(w) == 0x2D) && rd(w) != 0 &&
        ((rs(w) == 0) != (rt(w) == 0))) {
        isMove = true;
        source = rs(w) == 0 ? rt(w) : rs(w);
        dest = rd(w);
    } else if (o == 0 && funct(w) == 0 && ((w >> 6) & 31) == 0 && rd(w) != 0 && rt(w) != 0) {
        isMove = true;
        source = rt(w);
        dest = rd(w);
    } else if ((o == 9 || o == 13 || o == 25) && (w & 0xFFFF) == 0 && rs(w) != 0 && rt(w) != 0) {
        isMove = true;
        source = rs(w);
        dest = rt(w);
    }
    const bool sourceTracked = isMove && (mask >> source & 1) != 0;

    uint32_t written = 0;
    bool writes = false;
    if (o == 0 || o == 28) {
        written = rd(w);
        writes = true;
    } else if (o == 3) {
        written = 31;
        writes = true;
    } else if ((o >= 8 && o <= 15) || (o >= 24 && o <= 27) || o == 30 || (o >= 32 && o <= 39) || o == 48 || o == 52 ||
               o == 55) {
        written = rt(w);
        writes = true;
    }
    if (writes && written != 0) mask &= ~(1u << written);
    if (sourceTracked) mask |= 1u << dest;
    return mask;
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
        if ((op(w) == 43 || op(w) == 31 || op(w) == 63) && tracked(rt(w))) return true;
        if (op(w) == 3 || (isJalr(w) && !tracked(rs(w)))) {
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
        if (op(w) == 2) {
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
    if ((op(w) != 35 && op(w) != 39) || (mask >> rs(w) & 1) == 0) return std::nullopt;
    const uint32_t address = luiValue + static_cast<uint32_t>(imm(w));
    for (const bool segments : {false, true}) {
        for (const SectionInfo& s : m_sections) {
            if ((s.name.compare(0, 4, "LOAD") == 0) != segments || s.isBss || s.data == nullptr) continue;
            if (address < s.address || uint64_t{address - s.address} + 4 > s.size) continue;
            uint32_t pointer;
            readWord(s, address - s.address, pointer);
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
    }
    return std::nullopt;
}

void CodePointerScanner::considerCandidate(TargetSet& targets, const SectionInfo& section, uint32_t value, uint32_t reg,
                                           uint32_t offset, uint32_t lo, uint32_t hi, bool passedAsArgument) const {
    const bool use = passedAsArgument || flowsToCodeUse(section, offset, 1u << reg, lo, hi);
    if (looksLikeFunctionStart(value, use, use, use)) targets.insert(value);
}

void CodePointerScanner::scanLuiCodePointers(TargetSet& targets) const {
    for (const SectionInfo& section : m_sections) {
        if (!section.isCode || section.data == nullptr || section.size <= 7) continue;
        std::vector<uint32_t> known;
        for (const uint32_t t : targets)
            if (section.contains(t)) known.push_back(t - section.address);
        std::sort(known.begin(), known.end());
        known.erase(std::unique(known.begin(), known.end()), known.end());

        for (uint32_t i = 0; uint64_t{i} + 4 <= section.size; i += 4) {
            uint32_t lui;
            readWord(section, i, lui);
            if (op(lui) != 15 || rt(lui) == 0) continue;
            const auto next = std::upper_bound(known.begin(), known.end(), i);
            const uint32_t lo = next == known.begin() ? 0 : *(next - 1);
            const uint32_t hi = next == known.end() ? section.size : *next;
            const uint32_t value = (lui & 0xFFFF) << 16;
            const uint32_t mask = 1u << rt(lui);
            Walk walk(lo, hi, m_luiVisited, m_luiStack);
            if (i < 4) {
                walk.push(int64_t{i} + 4, mask);
            } else {
                uint32_t prev;
                readWord(section, i - 4, prev);
                if (isConditionalBranch(prev)) {
                    walk.push(branchTargetOffset(prev, i - 4), mask);
                    if (!isLikelyBranch(prev)) walk.push(int64_t{i} + 4, mask);
                } else if (op(prev) == 2) {
                    const uint32_t target = jumpTarget(prev, section.address + i - 4);
                    if (section.contains(target)) walk.push(target - section.address, mask);
                } else if (!(op(prev) == 3 || isJr(prev) || isJalr(prev))) {
                    walk.push(int64_t{i} + 4, mask);
                }
            }

            PathState state;
            while (walk.pop(state)) {
                const uint32_t o = state.offset, m = state.mask;
                uint32_t w;
                if (!readWord(section, o, w)) continue;
                if (const auto pointer = loadsCodePointer(w, value, m)) {
                    considerCandidate(targets, section, pointer->first, pointer->second, o + 4, lo, hi, false);
                    walk.push(int64_t{o} + 4, updateTrackedRegisters(w, m));
                    continue;
                }
                if (isAddressForm(w) && (m >> rs(w) & 1) != 0) {
                    considerCandidate(targets, section, formAddress(w, value), rt(w), o + 4, lo, hi, false);
                    continue;
                }
                if (!isControlTransfer(w)) {
                    walk.push(int64_t{o} + 4, updateTrackedRegisters(w, m));
                    continue;
                }
                uint32_t d;
                const bool haveDelay = readWord(section, uint64_t{o} + 4, d);
                if (haveDelay && isAddressForm(d) && (m >> rs(d) & 1) != 0) {
                    const bool passed = (op(w) == 3 || isJalr(w)) && rt(d) >= 4 && rt(d) <= 7;
                    considerCandidate(targets, section, formAddress(d, value), rt(d), o + 8, lo, hi, passed);
                    continue;
                }
                const uint32_t m1 = haveDelay ? updateTrackedRegisters(d, m) : m;
                if (isConditionalBranch(w)) {
                    walk.push(branchTargetOffset(w, o), m1);
                    walk.pushAfterDelaySlot(o, isLikelyBranch(w) ? m : m1);
                } else if (op(w) == 2) {
                    const uint32_t target = jumpTarget(w, section.address + o);
                    if (section.contains(target)) walk.push(target - section.address, m1);
                } else if (op(w) == 3 || isJalr(w)) {
                    walk.pushAfterDelaySlot(o, m1 & kCalleeSavedMask);
                }
            }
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
            if (op(w) != 3) continue;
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
