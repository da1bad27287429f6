// The analyzer run end to end on cross-built fixtures: signature discovery, DWARF functions,
// data pointers, and the scans and reports in the written configuration.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"
#include "tools/rekastscan/ElfReader.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::ProcessResult;
using testing_support::runProcess;
using testing_support::TempDir;

std::string fixture(const std::string& name) {
    return std::string(REKAST_FIXTURES) + "/" + name;
}

// Arguments follow the tool's own order: the ELF, the configuration to write, then optionally a
// symbol database folder. Environment entries have the form NAME=value.
ProcessResult analyze(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{REKASTSCAN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, {}, env, std::chrono::minutes(5));
}

// The configuration as Python's TOML reader sees it.
nlohmann::json readToml(const std::filesystem::path& path) {
    // Parsing with an independent reader also checks the syntax: a file that tomllib rejects makes
    // Python exit with an error.
    const auto r = runProcess({REKAST_PYTHON, "-c",
                               "import json, sys, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))",
                               path.string()});
    // This has to be EXPECT, since ASSERT returns without a value and does not compile in a
    // function that returns one. After a failure the caller gets a null document.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.exitCode == 0 ? nlohmann::json::parse(r.out) : nlohmann::json{};
}

// Function symbols of an unstripped fixture, as readelf lists them.
std::map<std::string, uint32_t> functionSymbols(const std::string& path) {
    // The W option keeps readelf from cutting long names short.
    const auto r = runProcess({REKAST_READELF, "-sW", path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, uint32_t> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // Headings and nameless symbols drop out here, because they lack the eight columns or have
        // no FUNC in the fourth. The value column is hex without a prefix, hence base 16. If a
        // name occurs twice, emplace keeps the first address.
        if (fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name && type == "FUNC")
            out.emplace(name, static_cast<uint32_t>(std::stoul(value, nullptr, 16)));
    }
    return out;
}

// The test below compares both the number of matches and the exact stub list with this set, so it
// must change along with what the fixture links in.
const std::set<std::string> kLinkedLibcFunctions{"memset", "memcpy", "memchr", "strlen", "strcmp", "strncmp", "strchr"};

// The unstripped link supplies the true addresses and the analyzer sees only the stripped one, so
// the two must have the same layout.
TEST(SignatureDiscovery, NamesTheLibraryFunctionsOfAStrippedLink) {
    const auto symbols = functionSymbols(fixture("libc_link.elf"));
    TempDir out;
    const std::string db = fixture("libc-db");
    const auto r = analyze({fixture("libc_link_stripped.elf"), (out / "cfg.toml").string(), db});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // All seven matches count as additions and none as a rename.
    EXPECT_THAT(r.out, HasSubstr(fmt::format("Discovered {} SCE SDK symbol match(es) from {}\n"
                                             "- renamed 0 existing function(s)\n- added {} function(s)\n",
                                             kLinkedLibcFunctions.size(), db, kLinkedLibcFunctions.size())));

    std::set<std::string> expected;
    for (const auto& name : kLinkedLibcFunctions) {
        ASSERT_TRUE(symbols.contains(name)) << name;
        // Stubs are written as name@address with eight uppercase digits, so memset at 0x1000a0
        // would be memset@0x001000A0.
        expected.insert(fmt::format("{}@0x{:08X}", name, symbols.at(name)));
    }
    const auto toml = readToml(out / "cfg.toml");
    std::set<std::string> stubs;
    for (const auto& entry : toml["general"]["stubs"]) stubs.insert(entry.get<std::string>());
    // Comparing whole sets also fails on a stub too many, not just on a missing one.
    EXPECT_EQ(stubs, expected);
}

// The source named in the log line tells which database was used: the embedded one by default, the
// variable's folder if set, and the command line's folder before both.
TEST(SignatureDiscovery, TheBuiltInDatabaseAndTheEnvironmentVariable) {
    TempDir out;
    const auto builtIn = analyze({fixture("libc_link_stripped.elf"), (out / "a.toml").string()});
    ASSERT_EQ(builtIn.exitCode, 0) << builtIn.err;
    EXPECT_THAT(builtIn.out, HasSubstr("SCE SDK symbol match(es) from embedded database\n"));

    const std::string db = fixture("libc-db");
    const auto fromEnvironment =
        analyze({fixture("libc_link_stripped.elf"), (out / "b.toml").string()}, {"REKAST_SCE_SYMBOL_DB=" + db});
    ASSERT_EQ(fromEnvironment.exitCode, 0) << fromEnvironment.err;
    EXPECT_THAT(fromEnvironment.out, HasSubstr("SCE SDK symbol match(es) from " + db + "\n"));

    // The command line's folder wins over the variable.
    const auto both = analyze({fixture("libc_link_stripped.elf"), (out / "c.toml").string(), db},
                              {"REKAST_SCE_SYMBOL_DB=/nonexistent"});
    // The variable points to a folder that does not exist, so the expected text can only come from
    // the argument.
    EXPECT_THAT(both.out, HasSubstr("SCE SDK symbol match(es) from " + db + "\n"));
}

// Every name a function of a stripped link gets from the built-in database is one a function
// symbol at that address bears in the unstripped link: look-alikes such as scanf beside printf
// stay unnamed rather than take the other's name.
TEST(SignatureDiscovery, TheBuiltInDatabaseGivesNoFunctionANameItDoesNotHave) {
    // A multimap is needed because several symbols can share an address; any of those aliases is
    // accepted as the name.
    std::multimap<uint32_t, std::string> named;  // readelf's function symbols by address
    for (const auto& [name, address] : functionSymbols(fixture("lookalikes.elf"))) named.emplace(address, name);
    TempDir out;
    const auto r = analyze({fixture("lookalikes_stripped.elf"), (out / "cfg.toml").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto toml = readToml(out / "cfg.toml");
    // Collected for the check at the end: without it, a database that names nothing at all would
    // pass.
    std::set<std::string> given;
    for (const char* list : {"stubs", "entry_points"})
        for (const auto& entry : toml["general"][list]) {
            const std::string text = entry.get<std::string>();
            const size_t at = text.find("@0x");
            ASSERT_NE(at, std::string::npos) << text;  // the stripped link has no name without a function
            // For strlen@0x00100A20 the marker is at index 6, so the name is the first six
            // characters and the digits start at index 9.
            const std::string name = text.substr(0, at);
            const auto address = static_cast<uint32_t>(std::stoul(text.substr(at + 3), nullptr, 16));
            // An address without a function symbol gives an empty range, for which any_of is
            // false, so an invented function fails as well.
            const auto [first, last] = named.equal_range(address);
            EXPECT_TRUE(std::any_of(first, last, [&](const auto& symbol) { return symbol.second == name; }))
                << text << " names a function that has no such name";
            given.insert(name);
        }
    // The members without a look-alike in the library are still recognised.
    for (const char* name : {"memset", "memcpy", "strlen"}) EXPECT_TRUE(given.contains(name)) << name;
}

TEST(SignatureDiscovery, DatabaseErrorsAreReportedAndTheAnalysisGoesOn) {
    struct Case {
        const char* why;
        std::string symbols;  // empty: no such file
        std::string tree;
        std::string message;  // after "<folder>: "
    };
    // Each case breaks one thing. The first has valid symbols but no tree; the others have a valid
    // tree and a digest of three characters, a digest of 40 characters ending in z, and a good
    // digest whose variant key x is not a number.
    const Case kCases[] = {
        {"missing tree", "{}", "", "unable to open {}/tree.json"},
        {"short digest", R"({"l": {"f": {"abc": {}}}})", "{}", "invalid SHA-1 length"},
        {"bad digit", R"({"l": {"f": {"0123456789abcdef0123456789abcdef0123456z": {}}}})", "{}", "invalid hex digit"},
        {"bad variant", R"({"l": {"f": {"0123456789abcdef0123456789abcdef01234567": {"x": {}}}}})", "{}",
         "invalid stoul argument"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        if (!c.symbols.empty()) dir.write("symbols.json", c.symbols);
        if (!c.tree.empty()) dir.write("tree.json", c.tree);
        const std::string folder = dir.path().string();
        const auto r = analyze({fixture("libc_link_stripped.elf"), (dir / "cfg.toml").string(), folder});
        EXPECT_EQ(r.exitCode, 0);
        // The message is itself a format string, known only at run time, hence fmt::runtime. Only
        // the first case has a placeholder, which becomes the folder; for the others the extra
        // argument is ignored.
        EXPECT_THAT(r.err, HasSubstr(fmt::format("Failed to load SCE symbol database from {}: ", folder) +
                                     fmt::format(fmt::runtime(c.message), folder) + "\n"));
        EXPECT_THAT(r.out, Not(HasSubstr("SCE SDK symbol match")));
        // A database that fails to load must not cut the run short: the exit code stays 0 and the
        // closing line still appears.
        EXPECT_THAT(r.out, HasSubstr("Analysis complete\n"));
    }
}

// Runs the analyzer once for the whole suite and lets the tests examine its output, configuration
// and symbols. Since s_toml is not const, looking up a missing key with [] adds a null, so an
// absent table shows up as a failed comparison.
class SamplerRun : public testing::Test {
protected:
    // The run has to come before readToml, which reads the file it writes. The directory is held
    // by pointer so that it lives until teardown; one test opens the configuration again.
    static void SetUpTestSuite() {
        s_out = new TempDir;
        s_run = analyze({fixture("analysis.elf"), (*s_out / "cfg.toml").string()});
        s_toml = readToml(*s_out / "cfg.toml");
        s_symbols = functionSymbols(fixture("analysis.elf"));
    }
    static void TearDownTestSuite() { delete s_out; }

    // The configuration writes addresses without padding, whereas several log lines pad them to
    // eight digits.
    static std::string hex(uint32_t v) { return fmt::format("0x{:x}", v); }
    // A symbol that the fixture lacks throws here instead of passing as address 0.
    static uint32_t at(const char* name) { return s_symbols.at(name); }

    static inline TempDir* s_out = nullptr;
    static inline ProcessResult s_run;
    static inline nlohmann::json s_toml;
    static inline std::map<std::string, uint32_t> s_symbols;
};

TEST_F(SamplerRun, RecordsTheHardwareRegisterStore) {
    ASSERT_EQ(s_run.exitCode, 0) << s_run.err;
    // The store is the second instruction, hence + 4, and its target is (0x1000 << 16) + 0x3000 =
    // 0x10003000.
    const uint32_t store = at("mmio_store") + 4;  // lui $at, 0x1000; sw $t1, 0x3000($at)
    EXPECT_THAT(s_run.out, HasSubstr(fmt::format("Detected MMIO access at {:x} -> 10003000\n", store)));
    // The whole table is compared, so a second, spurious access would fail too.
    EXPECT_EQ(s_toml["mmio"], nlohmann::json({{hex(store), "0x10003000"}}));
}

TEST_F(SamplerRun, ListsTheSwitchTableWordForWord) {
    const auto& tables = s_toml["jump_tables"]["table"];
    ASSERT_EQ(tables.size(), 1u);
    const uint32_t address = std::stoul(tables[0]["address"].get<std::string>(), nullptr, 16);

    // The table's words as they stand in .rodata.
    rekast::ElfReader reader(fixture("analysis.elf"));
    ASSERT_TRUE(reader.load());
    // Points into the reader's own section list, so it is valid only while the reader lives.
    const rekast::SectionInfo* rodata = nullptr;
    for (const auto& s : reader.sections())
        if (s.name == ".rodata") rodata = &s;
    ASSERT_NE(rodata, nullptr);
    ASSERT_TRUE(rodata->contains(address));
    const auto& entries = tables[0]["entries"];
    ASSERT_EQ(entries.size(), 7u);  // the seven cases of the switch
    for (uint32_t i = 0; i < entries.size(); ++i) {
        const uint8_t* p = rodata->data + (address - rodata->address) + 4 * i;
        // Put together byte by byte, which works at any alignment and on any host: 20 02 10 00
        // gives 0x00100220. The top byte is widened first because shifting a promoted int by 24
        // could reach its sign bit.
        const uint32_t word = p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
        EXPECT_EQ(entries[i]["index"], i);
        EXPECT_EQ(entries[i]["target"], hex(word));
        // Case labels lie inside dispatch, after its first instruction and less than 100 bytes
        // from its start.
        EXPECT_GT(word, at("dispatch"));
        EXPECT_LT(word, at("dispatch") + 100);
    }
    EXPECT_THAT(s_run.out, HasSubstr(fmt::format("Detected jump table in function dispatch at 0x{:08x}\n", address)));
}

TEST_F(SamplerRun, PatchesTheStoreIntoCode) {
    // The store is the third instruction of patch_and_jump. It writes to the word 12 bytes further
    // on, which is also where the function then jumps.
    const uint32_t store = at("patch_and_jump") + 8;
    // The patch is placed on the store itself, not on the word it overwrites; a zero word is a NOP
    // on MIPS.
    EXPECT_EQ(s_toml["patches"]["instructions"],
              nlohmann::json::parse(fmt::format(R"([{{"address": "{}", "value": "0x0"}}])", hex(store))));
    EXPECT_THAT(s_run.out, HasSubstr(fmt::format("Potential self-modifying code at 0x{:08x} writing to 0x{:08x} then "
                                                 "jumping to 0x{:08x} in function patch_and_jump\n",
                                                 store, store + 12, store + 12)));
}

TEST_F(SamplerRun, RemarksOnLoopsRecursionAndSimd) {
    // Both ends are inclusive: the instructions at + 4, + 8 and + 12 make the three that the
    // message reports.
    const uint32_t loop = at("tight_loop");
    EXPECT_THAT(s_run.out, HasSubstr(fmt::format("Found tight loop in function tight_loop from 0x{:08x} to 0x{:08x} "
                                                 "(size: 3 instructions)\n  - Loop contains multimedia instructions\n",
                                                 loop + 4, loop + 12)));
    EXPECT_THAT(s_run.out, HasSubstr("Function self_recursive is directly recursive\n"));
    EXPECT_THAT(s_run.out, HasSubstr("Function ping is part of a mutually recursive cycle\n"));
    EXPECT_THAT(s_run.out, HasSubstr("Function pong is part of a mutually recursive cycle\n"));
    // The address is that of the call, the third instruction of ping, not that of pong.
    EXPECT_THAT(s_run.out, HasSubstr("Function ping calls pong at " + fmt::format("0x{:08x}", at("ping") + 8)));
    EXPECT_EQ(s_toml["performance"]["critical"], nlohmann::json({"simd_sum", "heavy_loops"}));
    // The reasons are TOML comments, which the parser drops, so they can only be checked in the
    // raw text.
    std::ifstream text(*s_out / "cfg.toml");
    const std::string file((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    EXPECT_THAT(file,
                HasSubstr("  \"simd_sum\", # Uses SIMD instructions\n  \"heavy_loops\", # Contains heavy loops\n"));
}

// Without symbols the functions come from discovery: those only a data table points to are
// found, and the switch's case labels, which its table in .rodata points to, are not.
TEST_F(SamplerRun, StrippedCopyFindsPointerOnlyFunctionsButNotCaseLabels) {
    // Uses the reader directly on the stripped copy but takes the expected addresses from the
    // unstripped file, which works only while both have the same layout.
    rekast::ElfReader reader(fixture("analysis_stripped.elf"));
    ASSERT_TRUE(reader.load());
    std::set<uint32_t> starts;
    for (const auto& f : reader.collectFunctions()) starts.insert(f.start);
    EXPECT_TRUE(starts.contains(at("callback_first")));
    EXPECT_TRUE(starts.contains(at("callback_second")));
    EXPECT_TRUE(starts.contains(at("dispatch")));
    // The labels come from the table found in the suite's run; a label listed as a function start
    // would split dispatch into pieces.
    for (const auto& entry : s_toml["jump_tables"]["table"][0]["entries"])
        EXPECT_FALSE(starts.contains(std::stoul(entry["target"].get<std::string>(), nullptr, 16))) << entry;
}

class DwarfFunctions : public testing::TestWithParam<int> {};

// The twin file with symbols provides the expected addresses for the one without.
TEST_P(DwarfFunctions, NameTheFunctionsOfAFileWithoutSymbols) {
    const auto symbols = functionSymbols(fixture(fmt::format("dwarf{}_full.elf", GetParam())));
    rekast::ElfReader reader(fixture(fmt::format("dwarf{}.elf", GetParam())));
    ASSERT_TRUE(reader.load());
    // With no symbols to fall back on, the names found below cannot have come from a symbol table.
    ASSERT_TRUE(reader.getSymbols().empty());
    std::map<std::string, uint32_t> found;
    for (const auto& f : reader.collectFunctions()) found.emplace(f.name, f.start);
    // "renamed" carries the assembler name asm_renamed, which DWARF gives as its linkage name.
    for (const char* name : {"asm_renamed", "helper", "plain", "_start"}) {
        ASSERT_TRUE(found.contains(name)) << name;
        EXPECT_EQ(found.at(name), symbols.at(name)) << name;
    }
    // The linkage name must replace the source name, not stand beside it.
    EXPECT_FALSE(found.contains("renamed"));
}

// The parameter is the DWARF version and selects the fixtures: 5 reads dwarf5.elf and
// dwarf5_full.elf, so a further version needs both files. The suffix, such as Dwarf5, may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Versions, DwarfFunctions, testing::Values(4, 5),
                         [](const auto& info) { return "Dwarf" + std::to_string(info.param); });

// The end-to-end counterpart of the long chain in the recursion search tests: the whole tool has
// to get through 20,000 functions, each calling the next.
TEST(DeepCallChain, IsAnalyzedWithoutRunningOutOfStack) {
    TempDir out;
    const auto r = analyze({fixture("call_chain.elf"), (out / "cfg.toml").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
    // The log is megabytes long: test it without printing it.
    EXPECT_NE(r.out.find("Function chain_19998 calls chain_19999 at "), std::string::npos);
    // The chain never returns to an earlier function, so neither kind of recursion may be
    // reported.
    EXPECT_EQ(r.out.find(" is directly recursive"), std::string::npos);
    EXPECT_EQ(r.out.find(" mutually recursive cycle"), std::string::npos);
    EXPECT_NE(r.out.find("Analysis complete\n"), std::string::npos);
}

}  // namespace
