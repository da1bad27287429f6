#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/tools/rekastscan/Fixtures.h"
#include "tools/rekastscan/CodePointerScanner.h"
#include "tools/rekastscan/ElfAnalyzer.h"
#include "tools/rekastscan/ElfReader.h"

namespace rekast {
namespace {

using rekast::testing::fixture;
using rekast::testing::toolOutput;

std::map<std::string, SymbolInfo> symbolsByName(const ElfReader& reader) {
    std::map<std::string, SymbolInfo> out;
    for (const SymbolInfo& s : reader.getSymbols()) out.emplace(s.name, s);
    return out;
}

const FunctionInfo* functionAt(const std::vector<FunctionInfo>& functions, uint32_t start) {
    for (const FunctionInfo& f : functions)
        if (f.start == start) return &f;
    return nullptr;
}

TEST(CollectFunctions, EqualsTheFunctionSymbols) {
    ElfReader reader(fixture("program.elf"));
    ASSERT_TRUE(reader.load());
    std::istringstream listing(toolOutput({MIPS_READELF, "-s", "-W", fixture("program.elf")}));
    const std::regex funcLine(R"(^\s*\d+:\s+([0-9a-f]+)\s+(\d+)\s+FUNC\s+\S+\s+\S+\s+(\d+)\s+(\S+)$)");
    std::set<std::tuple<std::string, uint32_t, uint32_t>> expected;
    for (std::string line; std::getline(listing, line);) {
        std::smatch m;
        if (std::regex_search(line, m, funcLine)) {
            const uint32_t start = std::stoul(m[1], nullptr, 16);
            expected.emplace(m[4], start, start + std::stoul(m[2]));
        }
    }
    ASSERT_GE(expected.size(), 10u);
    std::set<std::tuple<std::string, uint32_t, uint32_t>> actual;
    const std::vector<FunctionInfo> functions = reader.collectFunctions();
    for (const FunctionInfo& f : functions) actual.emplace(f.name, f.start, f.end);
    EXPECT_EQ(actual, expected);
    for (size_t i = 1; i < functions.size(); ++i) EXPECT_LT(functions[i - 1].start, functions[i].start);
}

TEST(CollectFunctions, FindsTheEntryPointAndCallTargetsOfAStrippedProgram) {
    ElfReader reader(fixture("program_stripped.elf"));
    ASSERT_TRUE(reader.load());
    EXPECT_TRUE(reader.getSymbols().empty());
    std::set<uint32_t> expected = {reader.getEntryPoint()};
    std::istringstream listing(toolOutput({MIPS_OBJDUMP, "-d", fixture("program_stripped.elf")}));
    const std::regex jal(R"(\tjal\t(?:0x)?([0-9a-f]+))");
    for (std::string line; std::getline(listing, line);) {
        std::smatch m;
        if (std::regex_search(line, m, jal)) expected.insert(std::stoul(m[1], nullptr, 16));
    }
    ASSERT_GE(expected.size(), 10u);
    std::set<uint32_t> actual;
    for (const FunctionInfo& f : reader.collectFunctions()) {
        actual.insert(f.start);
        EXPECT_EQ(f.name, fmt::format("sub_{:08X}", f.start));
        EXPECT_GT(f.end, f.start);
    }
    EXPECT_EQ(actual, expected);
}

TEST(CollectFunctions, AppliesTheRangeAndNameRules) {
    ElfReader reader(fixture("functions.elf"));
    ASSERT_TRUE(reader.load());
    const auto symbols = symbolsByName(reader);
    const auto functions = reader.collectFunctions();
    const auto at = [&](const std::string& name) { return functionAt(functions, symbols.at(name).address); };

    // A call into the middle of a sized function does not start a function.
    EXPECT_EQ(at("big_inner"), nullptr);
    // The alias of big with the shorter size: one function with the larger end, named by the
    // first of the two names in symbol-table order.
    const FunctionInfo* big = at("big");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->end, symbols.at("big").address + 0x40);
    std::string firstName;
    for (const SymbolInfo& s : reader.getSymbols())
        if (firstName.empty() && (s.name == "big" || s.name == "big_alias")) firstName = s.name;
    EXPECT_EQ(big->name, firstName);
    // A real-named sized symbol nested inside another keeps its own range.
    const FunctionInfo* nested = at("nested");
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->end, nested->start + 8);
    // A size-0 function ends where the next one starts; the last one at its section's end.
    const FunctionInfo* zeroA = at("zero_a");
    const FunctionInfo* zeroB = at("zero_b");
    ASSERT_NE(zeroA, nullptr);
    ASSERT_NE(zeroB, nullptr);
    EXPECT_EQ(zeroA->name, "zero_a");
    EXPECT_EQ(zeroA->end, zeroB->start);
    const SectionInfo* text = reader.findCodeSection(zeroB->start);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(zeroB->end, text->address + text->size);
    // Weak symbols are functions but not global; generated names are kept when nothing better exists.
    ASSERT_NE(at("weak_fn"), nullptr);
    EXPECT_EQ(at("weak_fn")->name, "weak_fn");
    EXPECT_FALSE(symbols.at("weak_fn").isGlobal);
    ASSERT_NE(at("sub_00100100"), nullptr);
    EXPECT_EQ(at("sub_00100100")->name, "sub_00100100");
}

// A nameless DWARF subprogram keeps its high pc unclamped, however far past the image it lies:
// its decoding holds the words the image has, and costs no more than they do.
TEST(DecodeFunction, TakesOnlyTheWordsTheImageHoldsOfAnOverlongRange) {
    ElfAnalyzer analyzer(fixture("program.elf"));
    ASSERT_TRUE(analyzer.reader->load());
    const SectionInfo* text = nullptr;
    for (const SectionInfo& s : analyzer.reader->sections())
        if (s.name == ".text") text = &s;
    ASSERT_NE(text, nullptr);
    FunctionInfo whole{"sub_text", text->address, text->address + text->size, {}};
    FunctionInfo overlong{"sub_text", text->address, 0xFFFFFFF0, {}};
    const auto expected = analyzer.decodeFunction(whole);
    const auto decoded = analyzer.decodeFunction(overlong);
    ASSERT_FALSE(decoded.empty());
    EXPECT_GE(decoded.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(decoded[i].address, expected[i].address);
    EXPECT_LE(decoded.capacity(), 2 * decoded.size());
}

// One executable section made of the given words, at 0x100000.
struct CodeImage {
    explicit CodeImage(std::vector<uint32_t> words) : words(std::move(words)) {
        section.name = ".text";
        section.address = 0x100000;
        section.size = static_cast<uint32_t>(this->words.size() * 4);
        section.isCode = true;
        section.isReadOnly = true;
        section.data = reinterpret_cast<const uint8_t*>(this->words.data());
    }
    std::vector<uint32_t> words;
    SectionInfo section;
};

constexpr uint32_t kNop = 0;
constexpr uint32_t kJrRa = 0x03E00008;

TEST(CodePointerScanner, TakesALuiAddressPassedAsACallArgument) {
    // 0x100000: lui $a0, 0x10; jal 0x100020; addiu $a0, $a0, 0x30; jr $ra; nop ...
    // 0x100030: addiu $sp, $sp, -16 (a frame) - the address passed in $a0.
    std::vector<uint32_t> words(16, kNop);
    words[0] = 0x3C040010;
    words[1] = 0x0C000000 | (0x100020 >> 2);
    words[2] = 0x24840030;
    words[3] = kJrRa;
    words[8] = kJrRa;
    words[12] = 0x27BDFFF0;
    CodeImage image(words);
    CodePointerScanner scanner({image.section});
    CodePointerScanner::TargetSet targets{0x100000, 0x100020};
    scanner.scanLuiCodePointers(targets);
    EXPECT_EQ(targets.count(0x100030), 1u);

    // Without a frame, a return, a jump or a path to a return there, the address is no function.
    words[12] = kNop;
    words[13] = 0x1000FFFF;  // b . (loops forever)
    CodeImage noFrame(words);
    CodePointerScanner scanner2({noFrame.section});
    CodePointerScanner::TargetSet targets2{0x100000, 0x100020};
    scanner2.scanLuiCodePointers(targets2);
    EXPECT_EQ(targets2.count(0x100030), 0u);
}

// Sixteen branch-likely instructions, each copying the LUI's register in its delay slot, give
// 2^16 register sets after them; the one copy used as a base further on still carries the value.
TEST(CodePointerScanner, FollowsALuiValueThroughCopiesInLikelyDelaySlots) {
    std::vector<uint32_t> words{0x3C020010};  // lui $v0, 0x10
    for (uint32_t k = 0; k < 16; ++k) {
        words.push_back(0x50640001);                  // beql $v1, $a0, over the delay slot
        words.push_back(0x00400025 | (5 + k) << 11);  // or $(5 + k), $v0, $zero
    }
    words.push_back(0x26840100);                    // addiu $a0, $s4, 0x100 ($s4 is register 20)
    words.push_back(0x0C000000 | (0x100200 >> 2));  // jal 0x100200: the address is an argument
    words.push_back(kNop);
    words.push_back(kJrRa);
    words.push_back(kNop);
    words.resize(0x100 / 4, kNop);
    words.push_back(0x27BDFFF0);  // 0x100100: addiu $sp, $sp, -16
    words.resize(0x200 / 4 + 2, kNop);
    CodeImage image(words);
    CodePointerScanner scanner({image.section});
    CodePointerScanner::TargetSet targets{0x100000};
    scanner.scanLuiCodePointers(targets);
    EXPECT_EQ(targets, (CodePointerScanner::TargetSet{0x100000, 0x100100}));

    // Registers the walk keeps: $v0 until the last copy from it, the copy into $s4 all the way.
    const std::vector<uint32_t> reach = scanner.registerReach(image.section, {0});
    EXPECT_EQ(reach[1], (1u << 2) | (1u << 20));
    EXPECT_EQ(reach[33], 1u << 20);
    EXPECT_EQ(reach[34], 0u);  // nothing after the address form is read as a base
}

// Overlapping sections: an address belongs to the first of them in table order.
TEST(SectionIndex, FindsTheFirstSectionInTableOrder) {
    const auto section = [](uint32_t address, uint32_t size, bool code) {
        SectionInfo s;
        s.address = address;
        s.size = size;
        s.isCode = code;
        return s;
    };
    const std::vector<SectionInfo> sections{section(0x2000, 0x1000, false), section(0x1000, 0x4000, true),
                                            section(0x2800, 0x100, true), section(0xFFFFFF00, 0x100, true)};
    const SectionIndex any(sections, [](const SectionInfo&) { return true; });
    const SectionIndex code(sections, [](const SectionInfo& s) { return s.isCode; });
    const SectionIndex words(
        sections, [](const SectionInfo& s) { return s.isCode; }, 3);
    struct Case {
        uint32_t address;
        int any, code, word;  // expected section index, -1 for none
    };
    const Case kCases[] = {
        {0x0FFF, -1, -1, -1}, {0x1000, 1, 1, 1},     {0x2000, 0, 1, 1},      {0x2800, 0, 1, 1},
        {0x2FFF, 0, 1, 1},    {0x3000, 1, 1, 1},     {0x4FFC, 1, 1, 1},      {0x4FFD, 1, 1, -1},
        {0x5000, -1, -1, -1}, {0xFFFFFFFC, 3, 3, 3}, {0xFFFFFFFF, 3, 3, -1},
    };
    const auto index = [&](const SectionInfo* s) { return s == nullptr ? -1 : static_cast<int>(s - sections.data()); };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(index(any.find(c.address)), c.any);
        EXPECT_EQ(index(code.find(c.address)), c.code);
        EXPECT_EQ(index(words.find(c.address)), c.word);
    }
}

TEST(CodePointerScanner, RecognisesFunctionStarts) {
    std::vector<uint32_t> words(32, kNop);
    words[0] = 0x27BDFFE0;  // addiu $sp, $sp, -32
    words[8] = 0x3C020010;  // lui $v0, 0x10 ...
    words[9] = 0xAFBF001C;  // sw $ra, 28($sp)
    words[16 + 5] = kJrRa;  // a return five words in
    CodeImage image(words);
    CodePointerScanner scanner({image.section});
    EXPECT_TRUE(scanner.looksLikeFunctionStart(0x100000, false, false, false));
    EXPECT_TRUE(scanner.looksLikeFunctionStart(0x100020, false, false, false));
    EXPECT_FALSE(scanner.looksLikeFunctionStart(0x100040, false, false, false));
    EXPECT_TRUE(scanner.looksLikeFunctionStart(0x100040, true, false, false));
    EXPECT_FALSE(scanner.looksLikeFunctionStart(0x100002, true, true, true));
    EXPECT_FALSE(scanner.looksLikeFunctionStart(0x200000, true, true, true));
    EXPECT_TRUE(scanner.reachesReturn(image.section, 0x44));
    EXPECT_EQ(CodePointerScanner::updateTrackedRegisters(0x00402021, 1u << 2),
              (1u << 2) | (1u << 4));                                                // addu a0, v0, zero
    EXPECT_EQ(CodePointerScanner::updateTrackedRegisters(0x3C020000, 1u << 2), 0u);  // lui v0
}

}  // namespace
}  // namespace rekast
