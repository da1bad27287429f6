// Data pointers, jump-table slots and return stubs on hand-made sections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "tools/rekastscan/CodePointerScanner.h"

namespace {

using rekast::CodePointerScanner;
using rekast::SectionInfo;

constexpr uint32_t kCode = 0x00100000;
constexpr uint32_t kData = 0x00200000;
constexpr uint32_t kNop = 0;
constexpr uint32_t kReturn = 0x03E00008;  // jr ra
constexpr uint32_t kAdd = 0x01094021;     // addu t0, t0, t1
constexpr uint32_t kFrame = 0x27BDFFF0;   // addiu sp, sp, -16

// Bytes of a section, kept alive beside the records that point into them.
struct Image {
    std::vector<std::vector<uint8_t>> storage;
    std::vector<SectionInfo> sections;

    void add(const char* name, uint32_t address, const std::vector<uint32_t>& words, bool code) {
        auto& bytes = storage.emplace_back();
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
        SectionInfo s;
        s.name = name;
        s.address = address;
        s.size = static_cast<uint32_t>(bytes.size());
        s.isCode = code;
        s.isData = true;
        s.isReadOnly = code;
        s.data = bytes.data();
        sections.push_back(s);
    }
};

// A function that starts without a prologue and returns only after ten words: a weak candidate
// that still reaches a return. It follows a return of its own, as table entries do.
std::vector<uint32_t> weakFunctions(int count) {
    std::vector<uint32_t> words;
    for (int k = 0; k < count; ++k) {
        words.insert(words.end(), {kReturn, kNop});
        for (int i = 0; i < 10; ++i) words.push_back(kAdd);
        words.insert(words.end(), {kReturn, kNop});
    }
    return words;
}
constexpr uint32_t kWeakStride = 14 * 4;
uint32_t weakFunction(int k) {
    return kCode + 8 + k * kWeakStride;
}

std::vector<uint32_t> accepted(const Image& image, const std::unordered_set<uint32_t>& slots = {}) {
    CodePointerScanner scanner(image.sections);
    CodePointerScanner::TargetSet targets;
    scanner.scanDataPointers(targets, slots);
    std::vector<uint32_t> out(targets.begin(), targets.end());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DataPointers, ConstructorTablesTakeWeakFunctionsThatReturn) {
    Image ctors;
    ctors.add(".text", kCode, weakFunctions(1), true);
    ctors.add(".ctors", kData, {weakFunction(0)}, false);
    EXPECT_EQ(accepted(ctors), std::vector<uint32_t>{weakFunction(0)});

    Image plain;
    plain.add(".text", kCode, weakFunctions(1), true);
    plain.add(".data", kData, {weakFunction(0)}, false);
    EXPECT_TRUE(accepted(plain).empty());
}

TEST(DataPointers, RegularRunsOfEntriesAreTaken) {
    Image image;
    image.add(".text", kCode, weakFunctions(3), true);
    std::vector<uint32_t> data(0x120 / 4, 0x12345678);
    data[0x100 / 4] = weakFunction(0);
    data[0x108 / 4] = weakFunction(1);
    data[0x110 / 4] = weakFunction(2);
    image.add(".data", kData, data, false);
    EXPECT_EQ(accepted(image), (std::vector<uint32_t>{weakFunction(0), weakFunction(1), weakFunction(2)}));
}

TEST(DataPointers, NeighbouringProloguesConfirmEachOtherButNotJumpTableSlots) {
    Image image;
    image.add(".text", kCode, {kFrame, kReturn, kNop, kNop, kFrame, kReturn, kNop, kNop}, true);
    image.add(".data", kData, {kCode, kCode + 16}, false);
    EXPECT_EQ(accepted(image), (std::vector<uint32_t>{kCode, kCode + 16}));
    // The same words as slots of a jump table are no candidates at all.
    EXPECT_TRUE(accepted(image, {kData, kData + 4}).empty());
}

TEST(DataPointers, SlotsOfADetectedTableStayInsideItsFunction) {
    Image image;
    image.add(".text", kCode, std::vector<uint32_t>(16, kNop), true);
    image.add(".rodata", kData, {kCode + 8, kCode + 12, kCode + 0x40, kCode + 16}, false);
    CodePointerScanner scanner(image.sections);
    const auto slots = scanner.collectJumpTableSlots({{kData, {kCode, kCode + 0x20}}});
    // The third word leaves the function's range, which ends the table.
    EXPECT_EQ(slots, (std::unordered_set<uint32_t>{kData, kData + 4}));
}

TEST(ReturnStubs, ARunAfterAKnownStubIsFoundWhole) {
    Image image;
    image.add(".text", kCode, {kReturn, kNop, kReturn, kNop, kReturn, kNop, kAdd, kReturn, kNop, kReturn, kNop}, true);
    CodePointerScanner scanner(image.sections);
    CodePointerScanner::TargetSet targets{kCode};
    scanner.addReturnStubChains(targets);
    // The stubs at 8 and 16 follow the known one; the one at 0x24 follows no known stub.
    EXPECT_EQ(targets, (CodePointerScanner::TargetSet{kCode, kCode + 8, kCode + 16}));
}

}  // namespace
