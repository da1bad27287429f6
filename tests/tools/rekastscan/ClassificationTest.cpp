/*
 * Checks how the analyzer picks an entry function, sorts functions into library sets and prints
 * remarks about them. Each test fills the tables or builds a function from raw instruction words,
 * runs one pass or classifies one function through the fixture, and compares the captured standard
 * output or the resulting sets. Limits are tested in pairs, with one input just inside and one
 * just outside.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/rekastscan/ElfAnalyzer.h"

namespace rekast {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kNop = 0;

// By default a function is a single nop, 4 bytes long, which is enough for the tests that go by
// name or address.
FunctionInfo function(std::string name, uint32_t start, std::vector<uint32_t> words = {kNop}) {
    FunctionInfo f;
    f.name = std::move(name);
    f.start = start;
    f.end = start + static_cast<uint32_t>(words.size()) * 4;
    for (size_t i = 0; i < words.size(); ++i)
        f.instructions.push_back(decodeInstruction(words[i], start + static_cast<uint32_t>(i) * 4));
    return f;
}

SymbolInfo functionSymbol(std::string_view name, uint32_t address) {
    SymbolInfo s;
    s.name = name;
    s.address = address;
    s.size = 4;
    s.isFunction = true;
    return s;
}

// The passes run on tables filled by the test; the analyzer's reader has loaded nothing.
class Classification : public ::testing::Test {
protected:
    // Takes a pointer to a pass so that the index can be rebuilt first from the tables the test
    // has just filled. Capturing starts after that, so the text is that of the pass alone.
    std::string run(void (ElfAnalyzer::*pass)()) {
        analyzer.tables.rebuildAddressIndex();
        ::testing::internal::CaptureStdout();
        (analyzer.*pass)();
        return ::testing::internal::GetCapturedStdout();
    }
    // Needs no index rebuild, since the function is handed over directly and isn't looked up in
    // the tables.
    std::string remarks(const FunctionInfo& f) {
        ::testing::internal::CaptureStdout();
        analyzer.classifyFunction(f);
        return ::testing::internal::GetCapturedStdout();
    }
    ElfAnalyzer analyzer{"unused.elf"};
};

TEST_F(Classification, FallsBackToTheFirstFunctionAtAStandardStart) {
    // The function at 0x1000 comes first in the table and has the lowest address, but is passed
    // over. No file is loaded, so the entry point is 0x0 and lies in none of the three.
    analyzer.tables.functions = {function("low", 0x1000), function("kernel", 0x80100000), function("user", 0x100000)};
    EXPECT_EQ(run(&ElfAnalyzer::findEntryPoint),
              "Entry point 0x0 not mapped to an extracted function\n"
              "Found potential entry point by address: kernel at 0x80100000\n");
    EXPECT_EQ(analyzer.entryFunctionStarts, (std::unordered_set<uint32_t>{0x80100000}));
}

TEST_F(Classification, KeepsTheEntryFunctionOutOfTheLibrarySets) {
    // One function for each outcome: strlen is the entry, memcpy has a symbol (listed twice, but
    // named once in the set), strtok_r has no symbol and ends up unhandled, and game belongs to
    // neither set.
    analyzer.tables.functions = {function("strlen", 0x100000), function("memcpy", 0x100100),
                                 function("strtok_r", 0x100200), function("game", 0x100300)};
    analyzer.tables.symbols = {functionSymbol("strlen", 0x100000), functionSymbol("memcpy", 0x100100),
                               functionSymbol("memcpy", 0x100100)};
    // Set by hand in place of findEntryPoint; the pass has to find it filled in, or strlen would
    // be treated as a library function.
    analyzer.entryFunctionStarts = {0x100000};
    run(&ElfAnalyzer::classifyLibraryFunctions);
    EXPECT_EQ(analyzer.stubFunctions, (NameSet{"memcpy"}));
    EXPECT_EQ(analyzer.unhandledLibraryFunctions, (NameSet{"strtok_r"}));
}

TEST_F(Classification, RemarksOnSelfModifyingCodeOnlyWithinFiveInstructions) {
    SectionInfo text;
    text.name = ".text";
    text.address = 0x100000;
    text.size = 0x1000;
    text.isCode = true;
    analyzer.tables.sections = {text};
    const uint32_t lui = 0x3C080010;    // lui $t0, 0x10
    const uint32_t store = 0xAD090040;  // sw $t1, 0x40($t0): into .text
    // The store is five instructions after the lui here and six in the other function. It goes to
    // 0x100000 + 0x40, inside .text. Neither function has a jump, which checkSelfModifyingCode
    // asks for before it patches.
    const FunctionInfo near = function("near", 0x100000, {lui, kNop, kNop, kNop, kNop, store});
    const FunctionInfo far = function("far", 0x100100, {lui, kNop, kNop, kNop, kNop, kNop, store});
    EXPECT_EQ(remarks(near), "Function near contains self-modifying code\n");
    EXPECT_EQ(remarks(far), "");
}

TEST_F(Classification, RemarksOnLoopsHardwareAndLargeMmiFunctions) {
    const uint32_t backward = 0x1480FFFF;  // bne $a0, $zero, -1
    // An offset of -1 leads from the delay slot back to the branch itself, so each word is a loop
    // of its own. Five of them stay silent and the sixth brings the remark.
    std::vector<uint32_t> loops(5, backward);
    EXPECT_EQ(remarks(function("five", 0x100000, loops)), "");
    loops.push_back(backward);
    EXPECT_EQ(remarks(function("six", 0x100000, loops)), "Function six is loop-heavy, may need optimization\n");

    EXPECT_EQ(remarks(function("spr", 0x100000, {0x3C021F8F})),  // lui $v0, 0x1F8F
              "Function spr has a hardware I/O signal\n");
    // One step above 0x1F8F in the upper half is already outside the range.
    EXPECT_EQ(remarks(function("past", 0x100000, {0x3C021F90})), "");
    EXPECT_EQ(remarks(function("sceHw", 0x100000, {0x3C021000})), "");  // system names get no remark

    // Both conditions are needed: an MMI instruction and more than 500 instructions. At exactly
    // 500 there is no remark, at 501 there is.
    std::vector<uint32_t> big(500, kNop);
    big[0] = 0x70A62008;  // paddw (MMI0)
    EXPECT_EQ(remarks(function("exactly500", 0x100000, big)), "");
    big.push_back(kNop);
    EXPECT_EQ(remarks(function("large", 0x100000, big)), "Function large is large and uses complex MMI\n");
}

}  // namespace
}  // namespace rekast
