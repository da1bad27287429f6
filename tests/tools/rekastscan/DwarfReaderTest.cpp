/*
 * Compares the subprograms read from DWARF debugging information with those parsed out of
 * readelf's text dump of the same file, for DWARF versions 4 and 5. The parser collects the
 * attributes of one entry at a time and emits a subprogram when the next entry begins. Further
 * tests feed in files without debugging information, a missing file and randomly damaged copies,
 * where the reader has to return normally with a short or empty list.
 */
#include "tools/rekastscan/DwarfReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using testing_support::runProcess;

using Subprogram = std::tuple<std::string, uint32_t, uint32_t>;

// The subprograms with a pc range as readelf prints them: linkage name first, then plain name;
// a high pc below the low pc is a length (the constant form).
std::vector<Subprogram> readelfSubprograms(const std::string& path) {
    const auto r = runProcess({REKAST_READELF, "--debug-dump=info", path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<Subprogram> out;
    std::string tag, name, linkage;
    std::optional<uint64_t> low, high;
    // Ends the entry being collected. One without a low pc, such as a mere declaration, has no
    // code and is dropped; the state is cleared in either case so that nothing leaks into the next
    // entry.
    const auto flush = [&] {
        if (tag == "DW_TAG_subprogram" && low) {
            // With low 0x100000, a high of 0x40 is a length and gives 0x100040, while a high of
            // 0x100040 is taken as the end itself. Without a high pc the range is one instruction,
            // four bytes.
            const uint64_t end = !high ? *low + 4 : *high < *low ? *low + *high : *high;
            out.emplace_back(linkage.empty() ? name : linkage, static_cast<uint32_t>(*low), static_cast<uint32_t>(end));
        }
        tag.clear(), name.clear(), linkage.clear(), low.reset(), high.reset();
    };
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // " <1><25>: Abbrev Number: 2 (DW_TAG_subprogram)" opens a DIE;
        // "    <26>   DW_AT_name        : (indirect string, offset: 0xc): plain" is one attribute.
        if (const auto at = line.find("Abbrev Number: "); at != std::string::npos) {
            flush();
            const auto open = line.find('(', at), close = line.find(')', at);
            // The null entry that closes a list of children has no tag in parentheses; the tag
            // then stays empty and the next flush emits nothing.
            if (open != std::string::npos && close != std::string::npos) tag = line.substr(open + 1, close - open - 1);
            continue;
        }
        const auto attr = line.find("DW_AT_");
        const auto colon = line.find(": ", attr);
        if (attr == std::string::npos || colon == std::string::npos) continue;
        std::string key = line.substr(attr, line.find_first_of(" :", attr) - attr);
        std::string value = line.substr(colon + 2);
        // The last ": " is the one before the text; the first belongs to the offset inside the
        // parentheses.
        if (value.starts_with("(indirect")) value = value.substr(value.rfind(": ") + 2);
        if (key == "DW_AT_name") name = value;
        if (key == "DW_AT_linkage_name") linkage = value;
        // Base 0 accepts both the 0x form and plain decimal.
        if (key == "DW_AT_low_pc") low = std::stoull(value, nullptr, 0);
        if (key == "DW_AT_high_pc") high = std::stoull(value, nullptr, 0);
    }
    // No further entry follows the last one to flush it.
    flush();
    return out;
}

class DwarfReader : public testing::TestWithParam<int> {};

TEST_P(DwarfReader, GivesTheSubprogramsReadelfShows) {
    const std::string path = std::string(REKAST_FIXTURES) + "/dwarf" + std::to_string(GetParam()) + ".elf";
    const auto expected = readelfSubprograms(path);
    // Guards the parser above: if it found nothing, two empty lists would compare equal.
    ASSERT_EQ(expected.size(), 4u);  // _start, plain, helper, asm_renamed

    std::vector<Subprogram> got;
    for (const auto& s : rekast::readDwarfSubprograms(path)) got.emplace_back(s.name, s.low, s.high);
    EXPECT_THAT(got, testing::UnorderedElementsAreArray(expected));
    // The assembler name (DWARF's linkage name) wins over the source name "renamed".
    const auto named = [&](const std::string& n) {
        return std::count_if(got.begin(), got.end(), [&](const Subprogram& s) { return std::get<0>(s) == n; });
    };
    EXPECT_EQ(named("asm_renamed"), 1);
    EXPECT_EQ(named("renamed"), 0);
    EXPECT_EQ(named("helper"), 1);
}

INSTANTIATE_TEST_SUITE_P(Versions, DwarfReader, testing::Values(4, 5),
                         [](const auto& info) { return "Dwarf" + std::to_string(info.param); });

TEST(DwarfReaderFiles, WithoutDebugInformationOrUnreadableGivesNothing) {
    EXPECT_TRUE(rekast::readDwarfSubprograms(std::string(REKAST_FIXTURES) + "/analysis_stripped.elf").empty());
    EXPECT_TRUE(rekast::readDwarfSubprograms(std::string(REKAST_FIXTURES) + "/no-such-file.elf").empty());
}

// Damaged debugging information shortens the result; it never ends the process.
TEST(DwarfReaderFiles, SurvivesDamagedDebugInformation) {
    std::ifstream in(std::string(REKAST_FIXTURES) + "/dwarf4.elf", std::ios::binary);
    const std::vector<uint8_t> original{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The highest offset damaged below is 0x200 + 0x4FF = 0x6FF, so this keeps the writes in
    // bounds and also catches a fixture that could not be read.
    ASSERT_GT(original.size(), 0x800u);
    testing_support::TempDir dir;
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        auto bytes = original;
        // The debug sections sit between the code and the section headers.
        for (int i = 0; i < 8; ++i) bytes[0x200 + random() % 0x500] = static_cast<uint8_t>(random());
        const auto path = dir.write("damaged.elf", bytes);
        const auto subprograms = rekast::readDwarfSubprograms(path.string());
        // The intact file has four subprograms; the bound leaves room for damage but catches a
        // list that runs away.
        EXPECT_LE(subprograms.size(), 64u);
    }
}

}  // namespace
