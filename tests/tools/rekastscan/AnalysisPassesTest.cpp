/*
 * Runs the recursion search, the jump-table reader and the jump-table search on hand-made input,
 * so no ELF file is needed. Call graphs go straight to the recursion search. For the table tests,
 * FakeMemory supplies words through a callback and kSections decides which of those words count as
 * code addresses. The search test also decodes a short dispatch sequence placed inside that code
 * section, and expects the table it refers to, read through the same kind of callback.
 */
#include "tools/rekastscan/AnalysisPasses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tools/rekastscan/Instruction.h"

namespace {

using rekast::AnalysisPasses;
using rekast::CallGraph;
using rekast::DecodedInstruction;
using rekast::SectionInfo;
using testing::UnorderedElementsAre;

// A function counts as recursive only if it lies on a cycle itself: main reaches the cycle x, y, z
// and leaf is called from it, yet neither is reported.
TEST(RecursionSearch, FindsDirectAndMutualRecursionOnly) {
    struct Case {
        const char* why;
        // Callees such as leaf or c have no entry of their own, so the search has to cope with
        // names that are not keys.
        CallGraph graph;
        std::vector<std::string> recursive;
    };
    const Case kCases[] = {
        {"self call", {{"a", {"b", "a"}}}, {"a"}},
        {"two-function cycle", {{"a", {"b"}}, {"b", {"a"}}}, {"a", "b"}},
        {"chain without a way back", {{"a", {"b"}}, {"b", {"c"}}}, {}},
        {"cycle behind a caller", {{"main", {"x"}}, {"x", {"y"}}, {"y", {"z"}}, {"z", {"x", "leaf"}}}, {"x", "y", "z"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        const auto found = AnalysisPasses::findRecursiveFunctions(c.graph);
        // Both sides become sets because the order of the result does not matter here.
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
                  std::set<std::string>(c.recursive.begin(), c.recursive.end()));
    }
}

TEST(RecursionSearch, WalksAChainLongerThanAnyStackWouldHold) {
    constexpr int kDepth = 200'000;
    CallGraph graph;
    // Keys run from f0 to f199998; the last function appears only as a callee until the ring is
    // closed.
    for (int i = 0; i + 1 < kDepth; ++i) graph["f" + std::to_string(i)] = {"f" + std::to_string(i + 1)};
    EXPECT_TRUE(AnalysisPasses::findRecursiveFunctions(graph).empty());
    graph["f" + std::to_string(kDepth - 1)] = {"f0"};  // close the ring
    // One added edge puts all 200,000 functions on a single cycle, so the count goes from none to
    // every one.
    EXPECT_EQ(AnalysisPasses::findRecursiveFunctions(graph).size(), static_cast<size_t>(kDepth));
}

// Memory for the jump-table reader: words at addresses, everything else unreadable.
struct FakeMemory {
    std::map<uint32_t, uint32_t> words;
    // The callback holds a pointer to this object and looks words up when called, so the
    // FakeMemory must outlive it.
    rekast::ReadWordCallback reader() const {
        return [this](uint32_t address, uint32_t& word) {
            const auto it = words.find(address);
            if (it == words.end()) return false;
            word = it->second;
            return true;
        };
    }
};

SectionInfo section(const char* name, uint32_t address, uint32_t size, bool code) {
    SectionInfo s;
    s.name = name;
    s.address = address;
    s.size = size;
    s.isCode = code;
    s.isData = !code;
    return s;
}

// Words from 0x00100000 up to 0x00100FFF point into code; the tables themselves sit in .rodata.
const std::vector<SectionInfo> kSections{section(".text", 0x00100000, 0x1000, true),
                                         section(".rodata", 0x00200000, 0x1000, false)};

// With sections known, three code addresses in five slots suffice and two do not. A lone readable
// slot is refused even though it points into code.
TEST(JumpTableReader, AcceptsTablesThatMostlyHoldCode) {
    struct Case {
        const char* why;
        std::vector<uint32_t> slots;  // 0xFFFFFFFF marks an unreadable slot
        bool sectionsKnown;
        bool accepted;
    };
    const Case kCases[] = {
        {"three of five in code", {0x100010, 0, 0x100020, 0, 0x100030}, true, true},
        {"two of five in code", {0x100010, 0, 0x100020, 0, 0}, true, false},
        {"a single readable slot", {0x100010, 0xFFFFFFFF, 0xFFFFFFFF}, true, false},
        {"no sections: any two readable slots", {5, 7, 0xFFFFFFFF}, false, true},
        {"no sections: one readable slot", {5, 0xFFFFFFFF}, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        FakeMemory memory;
        // Slots marked 0xFFFFFFFF are left out of the map, which makes the callback return false
        // for them.
        for (size_t j = 0; j < c.slots.size(); ++j)
            if (c.slots[j] != 0xFFFFFFFF) memory.words[0x00200000 + 4 * static_cast<uint32_t>(j)] = c.slots[j];
        const auto [info, accepted] =
            AnalysisPasses::readJumpTable(memory.reader(), c.sectionsKnown ? kSections : std::vector<SectionInfo>{},
                                          0x00200000, 3, static_cast<uint32_t>(c.slots.size()), 4, false);
        EXPECT_EQ(accepted, c.accepted);
        // The address is filled in for rejected tables too.
        EXPECT_EQ(info.address, 0x00200000u);
    }
}

// Each slot is eight bytes with zero in the lower word and the code address in the upper: entry 1
// starts at 0x00200008 and takes its target from 0x0020000c.
TEST(JumpTableReader, TakesTheUpperWordOfWideSlotsThatHoldCodeThere) {
    FakeMemory memory;
    memory.words = {{0x00200000, 0}, {0x00200004, 0x100040}, {0x00200008, 0}, {0x0020000c, 0x100080}};
    const auto [info, accepted] = AnalysisPasses::readJumpTable(memory.reader(), kSections, 0x00200000, 3, 2, 8, true);
    ASSERT_TRUE(accepted);
    ASSERT_EQ(info.entries.size(), 2u);
    EXPECT_EQ(info.entries[1].index, 1u);
    EXPECT_EQ(info.entries[1].target, 0x100080u);
}

// sltiu at, t1, BOUND; beqz at; sll t1, t1, 2; [filler]; lui at, 0x20; addu at, at, t1; lw t1, 0x10(at); jr t1
std::vector<DecodedInstruction> classicDispatch(uint32_t bound, int filler) {
    // The bound is ORed into the 16-bit immediate of sltiu, so it must fit there. The sll sits in
    // the delay slot of the beqz.
    std::vector<uint32_t> words{0x2D210000 | bound, 0x10200010, 0x00094880};
    // Zero words are NOPs that push the table load away from the guard.
    for (int i = 0; i < filler; ++i) words.push_back(0x00000000);
    for (uint32_t w : {0x3C010020u, 0x00290821u, 0x8C290010u, 0x01200008u, 0x00000000u}) words.push_back(w);
    std::vector<DecodedInstruction> out;
    for (size_t i = 0; i < words.size(); ++i)
        out.push_back(rekast::decodeInstruction(words[i], 0x00100100 + 4 * static_cast<uint32_t>(i)));
    return out;
}

// With n fillers the lw stands at index 5 + n, counted from the sltiu at 0. Four fillers give 9,
// still found; five give 10, which is out of the window.
TEST(JumpTableSearch, FindsTheClassicDispatchWithinItsWindow) {
    FakeMemory memory;
    for (uint32_t j = 0; j < 5; ++j) memory.words[0x00200010 + 4 * j] = 0x00100200 + 8 * j;
    struct Case {
        const char* why;
        uint32_t bound;
        int filler;
        size_t tables;
    };
    constexpr Case kCases[] = {
        {"classic shape", 5, 0, 1},
        {"load nine positions after the guard", 5, 4, 1},
        {"load ten positions after the guard", 5, 5, 0},
        {"bound 0", 0, 0, 0},
        {"bound 1000", 1000, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        const auto tables =
            AnalysisPasses::findJumpTableCandidates(classicDispatch(c.bound, c.filler), kSections, memory.reader());
        ASSERT_EQ(tables.size(), c.tables);
        if (c.tables == 0) continue;
        EXPECT_EQ(tables[0].address, 0x00200010u);  // %hi plus the load's own offset
        EXPECT_EQ(tables[0].baseRegister, 1u);
        // The entry count comes from the guard's bound; entry 4 reads 0x00100200 + 8 * 4 =
        // 0x00100220.
        ASSERT_EQ(tables[0].entries.size(), 5u);
        EXPECT_EQ(tables[0].entries[4].target, 0x00100220u);
    }
}

}  // namespace
