#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"
#include "tools/rekastscan/ElfReader.h"
#include "tools/rekastscan/SceSymbolDatabase.h"

namespace {

using rekast::SceSymbolDatabase;
using rekast::SectionInfo;
using testing_support::TempDir;

constexpr uint32_t kBase = 0x00100000;

// Distinct non-zero words, so that no function's bytes repeat elsewhere by accident.
std::vector<uint32_t> codeWords(size_t count, uint32_t seed) {
    std::vector<uint32_t> words(count);
    for (size_t i = 0; i < count; ++i) words[i] = 0x24000000u + seed * 0x1000u + static_cast<uint32_t>(i) + 1;
    return words;
}

std::vector<uint8_t> bytesOf(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return bytes;
}

struct Relocation {
    uint32_t offset;
    const char* type;
    uint32_t mask;
};

// One record of the documents: its function is `words` with the relocated bits cleared.
struct Record {
    std::string library;
    std::string name;
    std::vector<uint32_t> words;
    std::vector<Relocation> relocations;
    uint32_t variant = 0;
    uint32_t size = 0;  // bytes; 0 means all the words

    std::string digest() const {
        auto masked = words;
        for (const auto& r : relocations) masked[r.offset / 4] &= r.mask;
        auto bytes = bytesOf(masked);
        bytes.resize(byteSize());
        std::string text;
        for (uint8_t b : rekast::Sha1(bytes)) text += fmt::format("{:02x}", b);
        return text;
    }
    uint32_t byteSize() const { return size ? size : static_cast<uint32_t>(words.size() * 4); }
};

// Writes documents for the records, each reachable from a tree path over its first word.
void writeDatabase(const TempDir& dir, const std::vector<Record>& records) {
    nlohmann::json symbols = nlohmann::json::object();
    nlohmann::json edges = nlohmann::json::array();
    for (const Record& r : records) {
        nlohmann::json relocations = nlohmann::json::object();
        for (const auto& rel : r.relocations) relocations[std::to_string(rel.offset)] = {{"type", rel.type}};
        symbols[r.library][r.name][r.digest()][fmt::format("{:08x}", r.variant)] = {
            {"size", r.byteSize()}, {"type", "FUNCTION"}, {"relocations", relocations}};
        edges.push_back(
            {{"match", {{"value", r.words[0]}}},
             {"child",
              {{"offset", 4},
               {"symbols",
                {{{"library", r.library}, {"name", r.name}, {"hash", r.digest()}, {"variant", r.variant}}}}}}});
    }
    dir.write("symbols.json", symbols.dump());
    dir.write("tree.json", nlohmann::json{{"offset", 0}, {"next", edges}}.dump());
}

SectionInfo codeSection(const std::vector<uint8_t>& bytes) {
    SectionInfo s;
    s.name = ".text";
    s.address = kBase;
    s.size = static_cast<uint32_t>(bytes.size());
    s.isCode = true;
    s.data = bytes.data();
    return s;
}

std::vector<rekast::SceSymbolMatch> matchesIn(const std::vector<Record>& records, const std::vector<uint8_t>& code) {
    TempDir dir;
    writeDatabase(dir, records);
    SceSymbolDatabase db;
    EXPECT_TRUE(db.load(dir.path().string())) << db.errorText();
    return db.findMatches({codeSection(code)});
}

TEST(SceSymbolMatcher, FindsAFunctionAndExtendsItOverTheZeroWordsAfterIt) {
    const auto body = codeWords(16, 1);  // 64 bytes
    auto words = codeWords(3, 9);
    words.insert(words.end(), body.begin(), body.end());
    words.insert(words.end(), {0, 0, 0x03E00008});
    const auto matches = matchesIn({{"libfoo", "fooInit", body, {}}}, bytesOf(words));
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].address, kBase + 12);
    EXPECT_EQ(matches[0].size, 72u);
    EXPECT_EQ(matches[0].name, "fooInit");
    EXPECT_EQ(matches[0].library, "libfoo");
}

TEST(SceSymbolMatcher, ComparesRelocatedWordsOnlyInTheirKeptBits) {
    auto body = codeWords(12, 2);
    body[2] = 0x0C000000 | 0x00040000;  // a call whose target the linker filled in
    body[3] = 0x3C020000 | 0x0012;      // lui with a relocated upper half
    Record recorded{"libfoo", "fooCall", codeWords(12, 2), {{8, "MIPS_26", 0xFC000000}, {12, "MIPS_HI16", 0xFFFF0000}}};
    recorded.words[2] = 0x0C000000;
    recorded.words[3] = 0x3C020000;
    EXPECT_EQ(matchesIn({recorded}, bytesOf(body)).size(), 1u);
    body[3] = 0x3C030000;  // a different register is a different instruction
    EXPECT_TRUE(matchesIn({recorded}, bytesOf(body)).empty());
}

TEST(SceSymbolMatcher, ReportsOnlyRecordsThatKeepEnoughBits) {
    // 32 bytes without relocations score exactly 256; 28 bytes never do.
    EXPECT_EQ(matchesIn({{"libfoo", "eight", codeWords(8, 3), {}}}, bytesOf(codeWords(8, 3))).size(), 1u);
    EXPECT_TRUE(matchesIn({{"libfoo", "seven", codeWords(7, 3), {}}}, bytesOf(codeWords(7, 3))).empty());
    // The score subtracts the bits each relocation keeps: a NONE relocation costs 32, a
    // MIPS_32 one nothing.
    const Record withNone{"libfoo", "none", codeWords(8, 4), {{4, "NONE", 0xFFFFFFFF}}};
    EXPECT_TRUE(matchesIn({withNone}, bytesOf(codeWords(8, 4))).empty());
    Record allWords{"libfoo", "all", codeWords(8, 4), {}};
    for (uint32_t i = 1; i < 8; ++i) allWords.relocations.push_back({i * 4, "MIPS_32", 0});
    EXPECT_EQ(matchesIn({allWords}, bytesOf(codeWords(8, 4))).size(), 1u);
}

TEST(SceSymbolMatcher, DropsAmbiguousGroupsAndPrefersTheBetterVariant) {
    const auto words = codeWords(10, 5);
    // Two functions with the same bytes: nothing is reported.
    EXPECT_TRUE(matchesIn({{"libfoo", "first", words, {}}, {"libfoo", "second", words, {}}}, bytesOf(words)).empty());
    // Two variants of one function: the one that keeps more bits names the match.
    Record loose{"libfoo", "same", words, {{4, "MIPS_LO16", 0xFFFF0000}}, 1};
    Record exact{"libfoo", "same", words, {}, 2};
    const auto matches = matchesIn({loose, exact}, bytesOf(words));
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].variant, 2u);
}

TEST(SceSymbolMatcher, NeverReadsPastTheSection) {
    const auto words = codeWords(10, 6);
    auto code = bytesOf(words);
    code.resize(code.size() - 4);  // the function's last word is missing
    EXPECT_TRUE(matchesIn({{"libfoo", "cut", words, {}}}, code).empty());
    const std::vector<uint8_t> tiny{1, 2, 3};
    EXPECT_TRUE(matchesIn({{"libfoo", "cut", words, {}}}, tiny).empty());
}

}  // namespace
