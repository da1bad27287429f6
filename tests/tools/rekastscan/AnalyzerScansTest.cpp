// The scans on hand-made functions: the analyzer's tables are filled directly, no file is read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/rekastscan/ElfAnalyzer.h"

namespace {

using rekast::DecodedInstruction;
using rekast::ElfAnalyzer;
using rekast::FunctionInfo;

constexpr uint32_t kStart = 0x00100000;

// The end is exclusive: two words at 0x00100000 give an end of 0x00100008. Each word is decoded
// with its own address, because branch and jump targets are worked out from it.
FunctionInfo function(const std::string& name, const std::vector<uint32_t>& words, uint32_t start = kStart) {
    FunctionInfo f;
    f.name = name;
    f.start = start;
    f.end = start + 4 * static_cast<uint32_t>(words.size());
    for (size_t i = 0; i < words.size(); ++i)
        f.instructions.push_back(rekast::decodeInstruction(words[i], start + 4 * static_cast<uint32_t>(i)));
    return f;
}

// Covers 0x00100000 up to, but not including, 0x00110000, so the tests' 0x00200010 lies outside
// code.
rekast::SectionInfo textSection() {
    rekast::SectionInfo s;
    s.name = ".text";
    s.address = kStart;
    s.size = 0x10000;
    s.isCode = true;
    return s;
}

constexpr uint32_t kNop = 0;
// The immediate isn't masked, so it must fit in 16 bits; a larger one would spill into the
// register field.
uint32_t lui(uint32_t rt, uint32_t imm) {
    return 0x3C000000 | rt << 16 | imm;
}
// The mask lets callers pass negative immediates: -0x8000 arrives as 0xFFFF8000 and only 0x8000 is
// kept, leaving the register and opcode bits alone.
uint32_t addiu(uint32_t rt, uint32_t rs, uint32_t imm) {
    return 0x24000000 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
uint32_t lw(uint32_t rt, uint32_t base, uint32_t off) {
    return 0x8C000000 | base << 21 | rt << 16 | (off & 0xFFFF);
}
uint32_t sw(uint32_t rt, uint32_t base, uint32_t off) {
    return 0xAC000000 | base << 21 | rt << 16 | (off & 0xFFFF);
}
uint32_t sh(uint32_t rt, uint32_t base, uint32_t off) {
    return 0xA4000000 | base << 21 | rt << 16 | (off & 0xFFFF);
}
// Writes rd, whereas lui, addiu and lw write rt. The tests use it to check that a tracked register
// is dropped when it is overwritten through the other field.
uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) {
    return rs << 21 | rt << 16 | rd << 11 | 0x21;
}
// The field holds a word index of 26 bits, so 0x00100100 is stored as 0x40040. The top four
// address bits are lost here and come from the jump's own location.
uint32_t j(uint32_t target) {
    return 0x08000000 | ((target >> 2) & 0x03FFFFFF);
}
uint32_t jr(uint32_t rs) {
    return rs << 21 | 8;
}

TEST(DataUsageScan, RecordsWordAccessesToHardwareAndScratchpad) {
    struct Case {
        const char* why;
        std::vector<uint32_t> words;
        bool recorded;
        uint32_t accessed;
    };
    // Both ends of the rule are covered: the kind of access (words count, the halfword store
    // doesn't) and the address. In the last case the addiu immediate is sign-extended, so
    // 0x10010000 - 0x8000 + 0x10 gives 0x10008010.
    const Case kCases[] = {
        {"sw to 0x10003000", {lui(1, 0x1000), sw(9, 1, 0x3000)}, true, 0x10003000},
        {"lw from the scratchpad's last word", {lui(1, 0x7000), lw(2, 1, 0x3FFC)}, true, 0x70003FFC},
        {"lw one past the scratchpad", {lui(1, 0x7000), lw(2, 1, 0x4000)}, false, 0},
        {"sh to a hardware register", {lui(1, 0x1000), sh(9, 1, 0x3000)}, false, 0},
        {"base forgotten by a write through rd", {lui(1, 0x1000), addu(1, 2, 3), sw(9, 1, 0x3000)}, false, 0},
        {"base built by lui and addiu", {lui(1, 0x1001), addiu(1, 1, -0x8000), sw(9, 1, 0x10)}, true, 0x10008010},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        ElfAnalyzer analyzer("unused.elf");
        analyzer.tables.functions = {function("f", c.words)};
        // The function table was assigned directly, so the index has to be rebuilt before a scan
        // uses it.
        analyzer.tables.rebuildAddressIndex();
        analyzer.scanDataUsage();
        if (!c.recorded) {
            EXPECT_TRUE(analyzer.mmioAccesses.empty());
            continue;
        }
        // The map's key is the address of the load or store, which is the last word of each case:
        // kStart + 4 when there are two words.
        const uint32_t at = kStart + 4 * static_cast<uint32_t>(c.words.size() - 1);
        EXPECT_EQ(analyzer.mmioAccesses, (std::unordered_map<uint32_t, uint32_t>{{at, c.accessed}}));
    }
}

TEST(DataUsageScan, NamesDataThatFourFunctionsShare) {
    struct Case {
        const char* why;
        int users;
        bool symbol;
        std::unordered_map<uint32_t, std::string> common;
    };
    // Four users make an address common, three don't. The value is the symbol's name if one sits
    // at that address, otherwise the address itself as text.
    const Case kCases[] = {
        {"three functions", 3, true, {}},
        {"four functions, a symbol there", 4, true, {{0x00200010, "shared"}}},
        {"four functions, no symbol", 4, false, {{0x00200010, "0x00200010"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        ElfAnalyzer analyzer("unused.elf");
        rekast::SectionInfo data;
        data.name = ".data";
        data.address = 0x00200000;
        data.size = 0x100;
        data.isData = true;
        analyzer.tables.sections = {textSection(), data};
        if (c.symbol) analyzer.tables.symbols = {{"shared", 0x00200010, 4, false, false, true}};
        // Each user reads offset 0x10 from register 28, the MIPS global pointer, which no
        // instruction here sets. The expected 0x00200010 is the start of .data plus that offset.
        // The functions are 8 bytes long and start 0x10 apart, so they don't overlap.
        for (int i = 0; i < c.users; ++i)
            analyzer.tables.functions.push_back(
                function("user" + std::to_string(i), {lw(2, 28, 0x10), jr(31)}, kStart + 0x10 * i));
        analyzer.tables.rebuildAddressIndex();
        analyzer.scanDataUsage();
        EXPECT_EQ(analyzer.commonData, c.common);
        // This holds with three users as well: references to a symbol are recorded per function,
        // whether or not the data counts as common.
        if (c.symbol) {
            EXPECT_EQ(analyzer.dataSymbolRefs.at("user0"), std::set<std::string_view>{"shared"});
        }
    }
}

TEST(SelfModifyingCode, PatchesAStoreIntoCodeFollowedByAJumpIntoCode) {
    struct Case {
        const char* why;
        std::vector<uint32_t> words;  // ends with the store and the jump
        bool patched;
    };
    const uint32_t target = kStart + 0x100;
    // With eight nops after it, the lui is at index 0 and the store at index 9, one instruction
    // beyond the reach of the backward search. The seven nops of nearLui put the store at index 8,
    // just within it.
    std::vector<uint32_t> farLui{lui(1, 0x0010)};
    for (int i = 0; i < 8; ++i) farLui.push_back(kNop);
    std::vector<uint32_t> nearLui{lui(1, 0x0010)};
    for (int i = 0; i < 7; ++i) nearLui.push_back(kNop);
    // In the first case the store goes to 0x00100000 + 0x40 + 0x10 = 0x00100050, inside .text. The
    // jr case makes the same store, so only the kind of jump turns it down. In the third the
    // address is 0x00200010, past the end of .text.
    const Case kCases[] = {
        {"lui and addiu, then sw and j", {lui(1, 0x0010), addiu(1, 1, 0x40), sw(8, 1, 0x10), j(target)}, true},
        {"jr instead of j", {lui(1, 0x0010), addiu(1, 1, 0x40), sw(8, 1, 0x10), jr(8)}, false},
        {"store outside code", {lui(1, 0x0020), sw(8, 1, 0x10), j(target)}, false},
        {"lui eight instructions back", {}, true},
        {"lui nine instructions back", {}, false},
        {"register rewritten through rd", {lui(1, 0x0010), addu(1, 1, 2), sw(8, 1, 0x10), j(target)}, false},
    };
    // Taken by value because the two window cases get their words filled in below, while kCases is
    // const.
    for (auto c : kCases) {
        SCOPED_TRACE(c.why);
        // A case without words is one of the two window cases; its expected result picks the
        // matching prefix, and the store and jump are then appended.
        if (c.words.empty()) {
            c.words = c.patched ? nearLui : farLui;
            c.words.insert(c.words.end(), {sw(8, 1, 0x10), j(target)});
        }
        ElfAnalyzer analyzer("unused.elf");
        analyzer.tables.sections = {textSection()};
        const FunctionInfo f = function("f", c.words);
        // The jump is the last word, so the store is the one before it.
        const size_t store = c.words.size() - 2;
        EXPECT_EQ(analyzer.checkSelfModifyingCode(f, f.instructions, store), c.patched);
        if (c.patched) {
            // The patch is keyed by the store's address, not the address it writes to, and its
            // value 0 is the encoding of nop.
            EXPECT_EQ(analyzer.patches.at(f.instructions[store].address), 0u);
            EXPECT_EQ(analyzer.patchReasons.at(f.instructions[store].address), "Potential self-modifying code");
        } else {
            EXPECT_TRUE(analyzer.patches.empty());
        }
    }
}

TEST(SelfModifyingCode, ResolvesALongChainOfStepsWithoutRecursing) {
    // 200,000 addiu steps, each within the window of the next: the value is the sum of them all.
    constexpr uint32_t kSteps = 200'000;
    // Each addiu both reads and writes register 1, so the search must pass through all the steps
    // to reach the lui. One stack frame per step would make 200,000 of them.
    std::vector<uint32_t> words{lui(1, 0x0010)};
    for (uint32_t i = 0; i < kSteps; ++i) words.push_back(addiu(1, 1, 1));
    std::vector<DecodedInstruction> instructions;
    for (size_t i = 0; i < words.size(); ++i) instructions.push_back(rekast::decodeInstruction(words[i], 4 * i));
    ElfAnalyzer analyzer("unused.elf");
    uint32_t value = 0;
    // The index is one past the last instruction, so the final addiu is counted too. The result is
    // 0x00100000 + 0x30D40 = 0x00130D40.
    ASSERT_TRUE(analyzer.resolveAddressBackward(instructions, instructions.size(), 1, value));
    EXPECT_EQ(value, 0x00100000u + kSteps);
}

// The offset counts words from the delay slot: +3 at 0x00 leads to 0x04 + 12 = 0x10. The cast to
// 16 unsigned bits keeps a negative offset from setting the upper bits through sign extension.
uint32_t beq(uint32_t rs, uint32_t rt, int16_t words) {
    return 0x10000000 | rs << 21 | rt << 16 | static_cast<uint16_t>(words);
}
uint32_t bnel(uint32_t rs, uint32_t rt, int16_t words) {
    return 0x54000000 | rs << 21 | rt << 16 | static_cast<uint16_t>(words);
}
uint32_t jal(uint32_t target) {
    return 0x0C000000 | ((target >> 2) & 0x03FFFFFF);
}

// Works on a copy, so comparisons don't depend on the order in which the graph's containers are
// walked.
std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(ControlFlowGraph, SplitsBlocksAtBranchesAndTheirTargets) {
    // 0x00  beq a0, zero, +3 (to 0x10)   block A: its terminator is the beq, not the delay slot
    // 0x04  nop                          (delay slot)
    // 0x08  jal 0x00200000               block B: a call starts no block at its target
    // 0x0c  nop
    // 0x10  bnel a1, zero, -1 (to 0x10)  block C: a likely branch has only its taken edge
    // 0x14  nop
    // 0x18  j 0x08                       block D: a jump inside the function starts a block there
    // 0x1c  nop
    // 0x20  jr ra                        block E: returns, no edge
    // 0x24  nop
    ElfAnalyzer analyzer("unused.elf");
    const FunctionInfo f = function(
        "f", {beq(4, 0, 3), kNop, jal(0x00200000), kNop, bnel(5, 0, -1), kNop, j(kStart + 8), kNop, jr(31), kNop});
    const auto cfg = analyzer.buildFunctionCfg(f);
    std::vector<uint32_t> starts;
    // Starts are compared as offsets from kStart, to match the listing above.
    for (const auto& [start, block] : cfg) starts.push_back(start - kStart);
    EXPECT_EQ(sorted(starts), (std::vector<uint32_t>{0x00, 0x08, 0x10, 0x18, 0x20}));

    const auto successors = [&](uint32_t offset) {
        std::vector<uint32_t> out;
        for (uint32_t s : cfg.at(kStart + offset).successors) out.push_back(s - kStart);
        return sorted(out);
    };
    EXPECT_EQ(successors(0x00), (std::vector<uint32_t>{0x08, 0x10}));  // taken, and past the delay slot
    EXPECT_TRUE(successors(0x08).empty());  // a jump's only edge is to its target inside the function
    EXPECT_EQ(successors(0x10), (std::vector<uint32_t>{0x10}));  // taken only
    EXPECT_EQ(successors(0x18), (std::vector<uint32_t>{0x08}));
    EXPECT_TRUE(successors(0x20).empty());
    // The end lies just past the beq, yet two instructions are kept, as the delay slot belongs to
    // the block. The size of a block can't be worked out from its end.
    EXPECT_EQ(cfg.at(kStart).end, kStart + 4);
    EXPECT_EQ(cfg.at(kStart).instructions.size(), 2u);
    // Block B is reached by falling past the beq's delay slot and by the jump at 0x18. The braces
    // build the vector that sorted takes.
    const auto& predecessors = cfg.at(kStart + 8).predecessors;
    EXPECT_EQ(sorted({predecessors.begin(), predecessors.end()}), (std::vector<uint32_t>{kStart, kStart + 0x18}));
}

}  // namespace
