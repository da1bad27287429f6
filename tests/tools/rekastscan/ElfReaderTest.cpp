/*
 * Tests the ELF reader against readelf's listings and against files altered in memory. Fixtures
 * are read into byte vectors, patched at known header offsets, written to a temporary directory
 * and loaded again. Diagnostics are attached before load, since load is what reports into them,
 * and the tests tell apart notes (severity 0), warnings that still let the file load (1) and
 * errors that reject it (2). The mutation test goes further and runs the whole analysis on what
 * still loads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>

#include "tests/support/TempDir.h"
#include "tests/tools/rekastscan/Fixtures.h"
#include "tools/rekastscan/ElfAnalyzer.h"
#include "tools/rekastscan/ElfReader.h"

namespace rekast {
namespace {

using rekast::testing::fixture;
using rekast::testing::toolOutput;
using testing_support::TempDir;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Overwrites two bytes in place, low byte first, so it suits little-endian files only. The vector
// does not grow: o + 1 has to lie inside it.
void put16(std::vector<uint8_t>& b, size_t o, uint16_t v) {
    b[o] = v & 0xFF;
    b[o + 1] = v >> 8;
}
void put32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + i] = (v >> (8 * i)) & 0xFF;
}

// The file with its section header table removed from the ELF header.
std::vector<uint8_t> withoutSectionHeaders(std::vector<uint8_t> elf) {
    // These offsets belong to the 32-bit ELF header; the 64-bit one places the fields elsewhere.
    // The vector was passed by value, so the caller's bytes stay as they were.
    put32(elf, 32, 0);  // e_shoff
    put16(elf, 48, 0);  // e_shnum
    put16(elf, 50, 0);  // e_shstrndx
    return elf;
}

struct ReadelfCounts {
    size_t sections = 0, symbols = 0, relocations = 0;
};

// Section, named-symbol and relocation counts as readelf lists them.
ReadelfCounts readelfCounts(const std::string& path) {
    ReadelfCounts c;
    const std::string sections = toolOutput({MIPS_READELF, "-S", "-W", path});
    std::smatch m;
    if (std::regex_search(sections, m, std::regex(R"(There are (\d+) section headers)"))) c.sections = std::stoul(m[1]);
    std::istringstream symbols(toolOutput({MIPS_READELF, "-s", "-W", path}));
    // After the number and value come five columns (size, type, binding, visibility, section
    // index) and then a name that must not be empty, so nameless symbols do not match.
    const std::regex symbolLine(R"(^\s*\d+:\s+[0-9a-f]+\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+(\S.*)$)");
    for (std::string line; std::getline(symbols, line);)
        if (std::regex_search(line, m, symbolLine) && line.find(" SECTION ") == std::string::npos)
            ++c.symbols;  // readelf shows section symbols under their section's name
    const std::string relocations = toolOutput({MIPS_READELF, "-r", "-W", path});
    // "entr" fits both "entry" and "entries". readelf prints one such line per relocation section,
    // hence the sum.
    const std::regex relocationSection(R"(contains (\d+) entr)");
    for (auto it = std::sregex_iterator(relocations.begin(), relocations.end(), relocationSection);
         it != std::sregex_iterator(); ++it)
        c.relocations += std::stoul((*it)[1]);
    return c;
}

TEST(ElfReader, CountsMatchReadelf) {
    // The list mixes linked, stripped and relocatable files, 64-bit and big-endian ones, and a
    // real library.
    for (const std::string& path :
         {fixture("program.elf"), fixture("program_stripped.elf"), fixture("functions.elf"), fixture("allclasses.o"),
          fixture("functions64.o"), fixture("functions_be.o"), std::string(MIPS_LIBC)}) {
        SCOPED_TRACE(path);
        ElfReader reader(path);
        ASSERT_TRUE(reader.load());
        const ReadelfCounts expected = readelfCounts(path);
        EXPECT_EQ(reader.getSections().size(), expected.sections);
        EXPECT_EQ(reader.getSymbols().size(), expected.symbols);
        EXPECT_EQ(reader.getRelocations().size(), expected.relocations);
    }
}

TEST(ElfReader, ReadsSixtyFourBitAndBigEndianFilesAlike) {
    ElfReader little(fixture("functions.elf")), wide(fixture("functions64.o")), big(fixture("functions_be.o"));
    ASSERT_TRUE(little.load());
    ASSERT_TRUE(wide.load());
    ASSERT_TRUE(big.load());
    EXPECT_TRUE(wide.image().is64());
    // Addresses are left out because linked and unlinked files differ in them; sorting removes the
    // order of the symbol tables from the comparison.
    const auto names = [](const ElfReader& r) {
        std::vector<std::pair<std::string, uint32_t>> out;
        for (const SymbolInfo& s : r.getSymbols())
            if (s.isFunction) out.emplace_back(s.name, s.size);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(wide), names(big));
    EXPECT_EQ(names(little), names(big));
    ASSERT_FALSE(big.getRelocations().empty());
    EXPECT_EQ(big.getRelocations().size(), wide.getRelocations().size());
    // r_info is split the generic way (symbol in the high half), also for 64-bit MIPS files.
    std::vector<std::string> bigNames;
    // Entries are paired by index, so the two files must list their relocations in the same order.
    for (size_t i = 0; i < big.getRelocations().size(); ++i) {
        bigNames.emplace_back(big.getRelocations()[i].symbolName);
        EXPECT_EQ(big.getRelocations()[i].offset, wide.getRelocations()[i].offset);
    }
    EXPECT_EQ(bigNames, (std::vector<std::string>{"", "zero_a", "weak_fn"}));  // the first is .text's symbol
}

TEST(ElfReader, MapsSectionFlagsAndRelocationFields) {
    ElfReader reader(fixture("program.elf"));
    ASSERT_TRUE(reader.load());
    const auto sections = reader.getSections();
    ASSERT_FALSE(sections.empty());
    // Entry 0 is the null section ELF reserves; the reader keeps it, without name or bytes.
    EXPECT_EQ(sections[0].name, "");
    EXPECT_EQ(sections[0].data, nullptr);
    // Without these flags a section that is absent would skip its checks unnoticed.
    bool sawText = false, sawBss = false;
    for (const SectionInfo& s : sections) {
        if (s.name == ".text") {
            sawText = true;
            EXPECT_TRUE(s.isCode);
            EXPECT_FALSE(s.isData);
            EXPECT_TRUE(s.isReadOnly);
            EXPECT_EQ(s.address, 0x100000u);
            EXPECT_NE(s.data, nullptr);
        }
        if (s.name == ".bss") {
            sawBss = true;
            EXPECT_TRUE(s.isBss);
            EXPECT_TRUE(s.isData);
            EXPECT_FALSE(s.isReadOnly);
            // .bss takes up memory but no bytes in the file, so there is nothing to point to.
            EXPECT_EQ(s.data, nullptr);
        }
    }
    EXPECT_TRUE(sawText);
    EXPECT_TRUE(sawBss);
    const auto relocations = reader.getRelocations();
    ASSERT_FALSE(relocations.empty());
    // This is the 32-bit r_info layout, symbol index above an eight-bit type: index 5 with type 4
    // gives 0x504.
    for (const RelocationInfo& r : relocations) EXPECT_EQ(r.info, (r.symbolIndex << 8) | (r.type & 0xFF));
    for (const SymbolInfo& s : reader.getSymbols())
        if (s.name == "_start") {
            EXPECT_TRUE(s.isFunction);
            EXPECT_TRUE(s.isGlobal);
            EXPECT_EQ(s.address, reader.getEntryPoint());
        }
}

TEST(ElfReader, BuildsPseudoSectionsFromSegmentsWithoutSectionHeaders) {
    TempDir dir;
    const auto path = dir.write("noshdr.elf", withoutSectionHeaders(readFile(fixture("program_stripped.elf"))));
    ElfReader reader(path.string());
    ElfDiagnostics diagnostics;
    reader.setDiagnostics(&diagnostics);
    ASSERT_TRUE(reader.load());
    const auto sections = reader.getSections();
    ASSERT_FALSE(sections.empty());
    // The listing comes from the unpatched file. Removing the section headers leaves the program
    // headers alone, so the segments are the same.
    const std::string listing = toolOutput({MIPS_READELF, "-l", "-W", fixture("program_stripped.elf")});
    size_t loads = 0;
    for (size_t at = listing.find("  LOAD "); at != std::string::npos; at = listing.find("  LOAD ", at + 1)) ++loads;
    // A segment can yield a second section for its zero-filled tail, the .bss checked below, so
    // there may be more sections than segments.
    EXPECT_GE(sections.size(), loads);
    EXPECT_EQ(sections[0].name.rfind("LOAD", 0), 0u);
    EXPECT_TRUE(sections[0].isCode);
    bool sawBss = false;
    for (const SectionInfo& s : sections)
        if (s.name.size() > 4 && s.name.substr(s.name.size() - 4) == ".bss") {
            sawBss = true;
            EXPECT_TRUE(s.isBss);
            EXPECT_EQ(s.data, nullptr);
        }
    EXPECT_TRUE(sawBss);
    const auto entries = diagnostics.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, 0);
    EXPECT_EQ(entries[0].category, "elf");
    EXPECT_EQ(entries[0].message, "ELF has no section headers; using loadable segments as sections (" +
                                      std::to_string(sections.size()) + " entries).");

    // The discovered functions still start at the entry point and every call target.
    ElfReader stripped(fixture("program_stripped.elf"));
    ASSERT_TRUE(stripped.load());
    std::vector<uint32_t> a, b;
    for (const FunctionInfo& f : reader.collectFunctions()) a.push_back(f.start);
    for (const FunctionInfo& f : stripped.collectFunctions()) b.push_back(f.start);
    // Only the starts are compared: finding functions must not depend on whether the code was
    // described by sections or by segments.
    EXPECT_EQ(a, b);
}

TEST(ElfReader, ReportsForeignAndBrokenFiles) {
    TempDir dir;
    std::vector<uint8_t> elf = readFile(fixture("program.elf"));
    std::vector<uint8_t> x86 = elf;
    // Offset 18 is e_machine; the rest of the file stays valid, so the machine check alone can
    // reject it.
    put16(x86, 18, 62);  // EM_X86_64
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // Forty bytes are less than the 52-byte header of a 32-bit file, while half the file keeps a
    // whole header whose tables or contents are cut off.
    const std::vector<Case> cases = {
        {"empty", {}, "Could not load ELF file: "},
        {"truncated header", std::vector<uint8_t>(elf.begin(), elf.begin() + 40), "Could not load ELF file: "},
        {"truncated body", std::vector<uint8_t>(elf.begin(), elf.begin() + elf.size() / 2),
         "Could not load ELF file: "},
        {"not MIPS", x86, "Not a MIPS ELF file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.write(std::string(c.what) + ".elf", c.bytes);
        ElfReader reader(path.string());
        ElfDiagnostics diagnostics;
        reader.setDiagnostics(&diagnostics);
        EXPECT_FALSE(reader.load());
        // A rejected file must leave no partial sections behind.
        EXPECT_TRUE(reader.getSections().empty());
        const auto entries = diagnostics.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].severity, 2);
        EXPECT_THAT(entries[0].message, ::testing::StartsWith(c.message));
    }
    // No diagnostics are attached here, so failing has to work without them too.
    ElfReader missing((dir / "missing.elf").string());
    EXPECT_FALSE(missing.load());
}

TEST(ElfReader, WarnsAndSkipsSymbolTablesWithBrokenLinks) {
    TempDir dir;
    std::vector<uint8_t> elf = readFile(fixture("program.elf"));
    ElfReader good(fixture("program.elf"));
    ASSERT_TRUE(good.load());
    const auto& headers = good.image().sections();
    // Reads e_shoff, low byte first. The cast matters for the top byte, which would otherwise be
    // shifted into the sign bit of an int when it is 0x80 or more.
    const uint32_t shoff = elf[32] | elf[33] << 8 | elf[34] << 16 | uint32_t(elf[35]) << 24;
    // A 32-bit section header is 40 bytes long with sh_link at 24, so header 2 has its link at
    // shoff + 104. The value 0xFFFF lies far beyond the section count and shows up as 65535 in the
    // message.
    for (size_t i = 0; i < headers.size(); ++i)
        if (headers[i].type == ElfImage::kSymtab) put32(elf, shoff + i * 40 + 24, 0xFFFF);  // sh_link
    const auto path = dir.write("badlink.elf", elf);
    ElfReader reader(path.string());
    ElfDiagnostics diagnostics;
    reader.setDiagnostics(&diagnostics);
    ASSERT_TRUE(reader.load());
    EXPECT_TRUE(reader.getSymbols().empty());
    const auto entries = diagnostics.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].message, "Symbol section link out of bounds: 65535");
    for (const DiagnosticEntry& e : entries) EXPECT_EQ(e.severity, 1);
}

// Silences standard output while the analyzer runs inside the test process.
class QuietStdout {
public:
    QuietStdout() {
        // Text already buffered belongs to the real output and has to leave before descriptor 1 is
        // redirected.
        std::fflush(stdout);
        m_saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // Descriptor 1 now refers to /dev/null by itself, so the extra one can go.
        close(null);
    }
    ~QuietStdout() {
        // The flush comes before the restore; otherwise text the analyzer left in the buffer would
        // appear on the real output.
        std::fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
    }

private:
    // Duplicate of the original descriptor 1, owned by this object and closed once it has been put
    // back.
    int m_saved;
};

// Mutated and cut copies of the fixtures: every one either loads or is rejected, and the analysis
// of those that load runs to its end.
TEST(ElfReader, SurvivesMutatedFiles) {
    TempDir dir;
    std::mt19937 random(20261219);
    const std::vector<std::vector<uint8_t>> seeds = {readFile(fixture("program.elf")),
                                                     readFile(fixture("functions.elf")),
                                                     withoutSectionHeaders(readFile(fixture("program_stripped.elf")))};
    int loaded = 0, rejected = 0;
    for (int round = 0; round < 1000; ++round) {
        // A fresh copy in each round, taken from the seeds in turn, so damage does not pile up.
        std::vector<uint8_t> bytes = seeds[round % seeds.size()];
        const int edits = 1 + random() % 8;
        for (int e = 0; e < edits; ++e) {
            // Mostly the headers and tables at both ends of the file; now and then anywhere.
            const size_t span = std::min<size_t>(bytes.size(), 0x200);
            // Half of these offsets are mirrored to the end of the file (0 becomes the last byte),
            // and one in four is then replaced by an offset from the whole file.
            size_t at = random() % span;
            if (random() % 2) at = bytes.size() - 1 - at;
            if (random() % 4 == 0) at = random() % bytes.size();
            // 0xFF is favoured because it turns counts, sizes and offsets into extreme values.
            bytes[at] = random() % 3 == 0 ? 0xFF : static_cast<uint8_t>(random());
        }
        // Cutting has to follow the edits: it can leave no bytes at all, and the edits take a
        // remainder by the size.
        if (random() % 5 == 0) bytes.resize(random() % bytes.size());
        const auto path = dir.write("mutant.elf", bytes);
        ElfAnalyzer analyzer(path.string());
        QuietStdout quiet;
        ::testing::internal::CaptureStderr();
        const bool ok = analyzer.runAnalysis();
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (ok) {
            ++loaded;
        } else {
            ++rejected;
            // A rejected file must produce this one line and nothing more on standard error.
            EXPECT_EQ(err, "Failed to parse ELF file\n");
        }
    }
    // Both outcomes have to occur, or the mutations would be too harsh or too mild to test
    // anything.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(rejected, 0);
}

TEST(ReadWord, ReadsWholeWordsOfSectionsWithBytes) {
    ElfReader reader(fixture("program.elf"));
    ASSERT_TRUE(reader.load());
    const SectionInfo* text = nullptr;
    const SectionInfo* bss = nullptr;
    for (const SectionInfo& s : reader.sections()) {
        if (s.name == ".text") text = &s;
        if (s.name == ".bss") bss = &s;
    }
    ASSERT_NE(text, nullptr);
    ASSERT_NE(bss, nullptr);
    uint32_t word = 0;
    ASSERT_TRUE(readWord(reader, text->address, word));
    uint32_t expected;
    std::memcpy(&expected, text->data, 4);
    EXPECT_EQ(word, expected);
    // The last whole word starts four bytes before the end; starting two bytes later, it would run
    // past the section and has to be refused.
    EXPECT_TRUE(readWord(reader, text->address + text->size - 4, word));
    EXPECT_FALSE(readWord(reader, text->address + text->size - 2, word));
    EXPECT_FALSE(readWord(reader, bss->address, word));
    // The four bytes from here wrap past the top of the address space, which must not make the end
    // look small enough to fit.
    EXPECT_FALSE(readWord(reader, 0xFFFFFFFD, word));
    EXPECT_EQ(formatHex32(0x100000), "0x00100000");
    EXPECT_EQ(formatHex32(0xABCDEF01), "0xabcdef01");
}

}  // namespace
}  // namespace rekast
