/*
 * Runs the built rekastscan program as a separate process and checks its exit code, its two output
 * streams and the files it leaves behind. Successful runs go on to a Python script that reads the
 * TOML file and prints one item a line, which the helpers filter by prefix. Expected function
 * addresses are read from the fixture itself. The failure tests also check that no output or
 * temporary file is left, and one test has two runs compete for the same output path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"
#include "tests/tools/rekastscan/Fixtures.h"
#include "tools/rekastscan/ElfReader.h"

namespace rekast {
namespace {

using rekast::testing::fixture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ProcessResult;
using testing_support::runProcess;
using testing_support::TempDir;

// Compared in full, so any change to the program's help text has to be made here too.
const std::string kUsage =
    "PS2 ELF Analyzer\n"
    "A tool to analyze PS2 ELF files and generate TOML configuration for Rekast\n"
    "\n"
    "Usage: rekastscan <input_elf> <output_toml> [sce_symbol_db_dir]\n"
    "  input_elf    Path to the PS2 ELF file\n"
    "  output_toml  Path to output TOML configuration file\n"
    "  sce_symbol_db_dir  Optional override directory containing symbols.json and tree.json\n"
    "                     If omitted, the embedded SCE symbol database is used\n";

// The arguments are taken by value because the program's path is put in front of them. The limit
// of 120 seconds leaves room for large inputs and still ends a run that hangs.
ProcessResult rekastscan(std::vector<std::string> args) {
    args.insert(args.begin(), REKASTSCAN_BIN);
    return runProcess(args, {}, {}, std::chrono::seconds(120));
}

// Blank lines are kept as empty strings, but a newline at the very end adds no extra item, so
// positions counted from the end are those of the printed lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The configuration as tomllib reads it, one checked item a line (see toml_summary.py).
std::vector<std::string> tomlSummary(const std::filesystem::path& path) {
    // A script that fails, for instance on invalid TOML, marks the test as failed, but the test
    // continues with whatever lines were printed.
    const ProcessResult r = runProcess({PYTHON3, REKASTSCAN_TOML_SUMMARY, path.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return lines(r.out);
}

// Keeps the order of the items and returns them without the prefix. A missing key gives an empty
// list, while a key with no value gives a list with one empty string, so the two can be told
// apart.
std::vector<std::string> withPrefix(const std::vector<std::string>& items, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& s : items)
        if (s.rfind(prefix, 0) == 0) out.push_back(s.substr(prefix.size()));
    return out;
}

// "name@0xXXXXXXXX" for the named function symbols of a fixture, in address order.
std::vector<std::string> addressedEntries(const std::string& elf, const std::vector<std::string>& names) {
    ElfReader reader(elf);
    EXPECT_TRUE(reader.load());
    // The address comes first in the pair so that sorting goes by address; the name only settles
    // ties.
    std::vector<std::pair<uint32_t, std::string>> found;
    for (const SymbolInfo& s : reader.getSymbols())
        if (s.isFunction && std::find(names.begin(), names.end(), s.name) != names.end())
            found.emplace_back(s.address, s.name);
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    // Eight upper-case digits with leading zeros: 0x100abc becomes 0x00100ABC. The tests compare
    // whole strings, so the format has to match the configuration exactly.
    for (const auto& [address, name] : found) out.push_back(fmt::format("{}@0x{:08X}", name, address));
    return out;
}

TEST(RekastscanCommand, PrintsTheUsageWithFewerThanTwoArguments) {
    // No argument and one argument are treated alike: the usage goes to standard output, not to
    // the error stream, and the exit code is still 1.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"in.elf"}}) {
        const ProcessResult r = rekastscan(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
}

TEST(RekastscanCommand, RejectsFilesThatAreNotMipsElfs) {
    TempDir dir;
    std::ifstream f(fixture("program.elf"), std::ios::binary);
    std::vector<uint8_t> elf{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    std::vector<uint8_t> x86 = elf;
    // Bytes 18 and 19 of an ELF header hold the machine type, low byte first; 62 is x86-64. The
    // rest of the file stays valid, so the machine type alone must cause the rejection.
    x86[18] = 62;
    x86[19] = 0;
    // The shortened copies fail at different depths: one lacks only its last 100 bytes, the other
    // ends at byte 20, well within the 52 bytes of a 32-bit ELF header.
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
        {"empty.elf", {}},
        {"truncated.elf", std::vector<uint8_t>(elf.begin(), elf.begin() + elf.size() - 100)},
        {"header.elf", std::vector<uint8_t>(elf.begin(), elf.begin() + 20)},
        {"x86.elf", x86},
        {"text.elf", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}},
    };
    // A path that doesn't exist and a path that is a folder must give the same messages as a
    // malformed file.
    std::vector<std::string> paths = {(dir / "missing.elf").string(), dir.path().string()};
    for (const auto& [name, bytes] : files) paths.push_back(dir.write(name, bytes).string());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const ProcessResult r = rekastscan({path, (dir / "out.toml").string()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "Failed to parse ELF file\nFailed to analyze ELF file\n");
        // The path is announced before the file is parsed, so this line appears even though the
        // run fails.
        EXPECT_THAT(r.out, HasSubstr("Analyzing ELF file: " + path + "\n"));
        EXPECT_THAT(r.out, Not(HasSubstr("\nAnalysis complete\n")));
        EXPECT_FALSE(std::filesystem::exists(dir / "out.toml"));
    }
}

TEST(RekastscanCommand, WritesTheConfigurationOfTheProgramFixture) {
    TempDir dir;
    const auto out = dir / "cfg" / "program.toml";
    // The test makes only the folder for the TOML file. The output folder inside it is left to the
    // program and checked at the end.
    std::filesystem::create_directory(dir / "cfg");
    const ProcessResult r = rekastscan({fixture("program.elf"), out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto printed = lines(r.out);
    // Stops the test here if the output is short, because the slices below take eight lines from
    // the front and seven from the back and would run outside the vector.
    ASSERT_GE(printed.size(), 14u);
    EXPECT_EQ(std::vector<std::string>(printed.begin(), printed.begin() + 8),
              (std::vector<std::string>{"PS2 ELF Analyzer", "----------------", "Input ELF: " + fixture("program.elf"),
                                        "Output TOML: " + out.string(), "", "SCE symbol DB: embedded", "",
                                        "Analyzing ELF file: " + fixture("program.elf")}));
    EXPECT_EQ(
        std::vector<std::string>(printed.end() - 7, printed.end()),
        (std::vector<std::string>{"Generated TOML configuration: " + out.string(), "", "Analysis complete",
                                  "TOML configuration has been written to: " + out.string(), "",
                                  "You can now use this configuration with Rekast:", "  rekast " + out.string()}));
    EXPECT_THAT(r.out, HasSubstr("Found entry point from ELF header: 0x"));
    EXPECT_THAT(r.out, HasSubstr(" in function _start (starts at 0x"));
    EXPECT_THAT(r.out, HasSubstr("Found entry call to: memcpy at 0x"));
    EXPECT_THAT(r.out, HasSubstr("Function game_main has a hardware I/O signal\n"));
    // The two counts agree with the four names in each of the lists compared below.
    EXPECT_THAT(r.out, HasSubstr("- 4 library functions to stub\n- 4 detected library functions without runtime "
                                 "handlers\n"));

    const auto summary = tomlSummary(out);
    // [mmio] holds game_main's store to 0x10003000.
    EXPECT_EQ(withPrefix(summary, "tables="), std::vector<std::string>{"general,mmio,performance"});
    EXPECT_EQ(withPrefix(summary, "general.input="), std::vector<std::string>{fixture("program.elf")});
    // The output folder is derived from where the TOML file goes, not from the input or the
    // working directory.
    EXPECT_EQ(withPrefix(summary, "general.output="), std::vector<std::string>{(dir / "cfg").string() + "/output/"});
    EXPECT_EQ(withPrefix(summary, "general.ghidra_output="), std::vector<std::string>{""});
    EXPECT_EQ(withPrefix(summary, "general.single_file_output="), std::vector<std::string>{"False"});
    EXPECT_EQ(withPrefix(summary, "general.patch_syscalls="), std::vector<std::string>{"False"});
    EXPECT_EQ(withPrefix(summary, "general.patch_cop0="), std::vector<std::string>{"True"});
    EXPECT_EQ(withPrefix(summary, "general.patch_cache="), std::vector<std::string>{"True"});
    // The addresses are looked up in the fixture, so building it again with another layout doesn't
    // break the test. The order matters too: both lists must be sorted by address.
    EXPECT_EQ(withPrefix(summary, "stub="),
              addressedEntries(fixture("program.elf"), {"strlen", "memcpy", "FlushCache", "_sceCdRead"}));
    // These are the four library functions without a runtime handler; they are listed under a key
    // of their own and not among the stubs.
    EXPECT_EQ(withPrefix(summary, "entry_point="),
              addressedEntries(fixture("program.elf"), {"strtok_r", "sceFooBar", "SifSetupWidget", "__strcat_chk"}));
    // The value "[]" shows that the key is present with an empty list; a missing key would give no
    // item at all.
    EXPECT_EQ(withPrefix(summary, "skip="), std::vector<std::string>{"[]"});
    EXPECT_EQ(withPrefix(summary, "critical="), std::vector<std::string>{"[]"});
    EXPECT_TRUE(std::filesystem::is_directory(dir / "cfg" / "output"));
}

TEST(RekastscanCommand, WritesTheConfigurationOfStrippedPrograms) {
    TempDir dir;
    std::ifstream f(fixture("program_stripped.elf"), std::ios::binary);
    std::vector<uint8_t> elf{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    // In a 32-bit ELF header, bytes 32 to 35 hold the offset of the section header table, and 48
    // to 51 the number of sections and the index of the section holding their names.
    for (const size_t at : {32, 33, 34, 35, 48, 49, 50, 51})  // no section header table
        elf[at] = 0;
    const std::string noSections = dir.write("noshdr.elf", elf).string();
    for (const std::string& input : {fixture("program_stripped.elf"), noSections}) {
        SCOPED_TRACE(input);
        const auto out = dir / "stripped.toml";
        // A fourth argument, which the usage text doesn't list, doesn't stop the run.
        const ProcessResult r = rekastscan({input, out.string(), "", "ignored"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("\nSCE symbol DB: embedded\n"));
        EXPECT_THAT(r.out, HasSubstr("Found entry point from ELF header: 0x"));
        const auto summary = tomlSummary(out);
        // [mmio] holds game_main's store to 0x10003000.
        EXPECT_EQ(withPrefix(summary, "tables="), std::vector<std::string>{"general,mmio,performance"});
        // Without symbols there are no names to match, so both lists are empty, whereas the full
        // program has four entries in each. The hardware store is still found, as it comes from
        // the instructions.
        EXPECT_TRUE(withPrefix(summary, "stub=").empty());
        EXPECT_TRUE(withPrefix(summary, "entry_point=").empty());
    }
}

TEST(RekastscanCommand, NamesTheDatabaseFolderWhenGiven) {
    TempDir dir;
    // The folder given holds no database files, and the run must still succeed and print the
    // folder's path.
    const ProcessResult r = rekastscan({fixture("functions.elf"), (dir / "f.toml").string(), dir.path().string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nSCE symbol DB: " + dir.path().string() + "\n\n"));
}

TEST(RekastscanCommand, ReportsAFailedWrite) {
    TempDir dir;
    std::filesystem::create_directory(dir / "taken");  // a folder where the file should go
    // The input is valid, so the analysis gets through and the failure comes from the write alone.
    const ProcessResult r = rekastscan({fixture("functions.elf"), (dir / "taken").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("Failed to write output file: " + (dir / "taken").string() +
                                 ": Is a directory\n"
                                 "Failed to generate TOML configuration\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("\nAnalysis complete\n")));
    // The folder in the way must be left as it was, with nothing written into it.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "taken"));
    // The single entry is the folder made above, so neither a temporary file nor an output folder
    // may remain.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary file
}

// Each run writes a whole file of its own under a name of its own; the last rename wins.
TEST(RekastscanCommand, TwoRunsAtOnceOnOneOutputEachLeaveAWholeFile) {
    TempDir dir;
    const auto out = dir / "shared.toml";
    const std::string inputs[2] = {fixture("functions.elf"), fixture("program.elf")};
    std::string expected[2];
    // First each input is run alone, which gives the exact text a whole file must have. Each run
    // gets a folder of its own but the same file name as the shared output.
    for (int i = 0; i < 2; ++i) {
        const auto alone = dir / ("alone" + std::to_string(i)) / "shared.toml";
        std::filesystem::create_directory(alone.parent_path());
        ASSERT_EQ(rekastscan({inputs[i], alone.string()}).exitCode, 0);
        std::ifstream f(alone);
        expected[i].assign(std::istreambuf_iterator<char>(f), {});
        // The output folder is named after the output path, which the shared runs have in common.
        const std::string from = alone.parent_path().string() + "/output/";
        // Only the first occurrence is replaced. If the path weren't in the text, find would
        // return npos and replace would throw, which fails the test.
        expected[i].replace(expected[i].find(from), from.size(), dir.path().string() + "/output/");
    }
    // In the first round the output doesn't exist yet; in the later ones both runs replace a file
    // that is already there. Repeating also gives the two processes more chances to overlap.
    for (int round = 0; round < 3; ++round) {
        ProcessResult results[2];
        // Each thread writes its own array element, and results[1] is read only after the join, so
        // no lock is needed.
        std::thread other([&] { results[1] = rekastscan({inputs[1], out.string()}); });
        results[0] = rekastscan({inputs[0], out.string()});
        other.join();
        EXPECT_EQ(results[0].exitCode, 0) << results[0].err;
        EXPECT_EQ(results[1].exitCode, 0) << results[1].err;
        std::ifstream f(out);
        const std::string text{std::istreambuf_iterator<char>(f), {}};
        // Either text is accepted, since the order of finishing isn't fixed, but a mixture or a
        // cut-off file matches neither. EXPECT_TRUE with a shortened text avoids printing both
        // whole files on failure.
        EXPECT_TRUE(text == expected[0] || text == expected[1]) << text.substr(0, 400);
    }
    // Listing the whole folder catches temporary files under any name, without the test having to
    // know how they are called.
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"alone0", "alone1", "output", "shared.toml"}));
}

TEST(RekastscanCommand, AnalyzesTheMipsCLibrary) {
    TempDir dir;
    const auto out = dir / "libc.toml";
    // The library comes from the build setup, so the checks below are loose: they ask for a memcpy
    // stub and for lists that aren't empty, not for exact names or addresses.
    const ProcessResult r = rekastscan({MIPS_LIBC, out.string()});
    // The error text is cut to 2000 characters, because a library this large could print a great
    // deal.
    ASSERT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
    EXPECT_THAT(r.out, HasSubstr("Analysis completed\n"));
    const auto summary = tomlSummary(out);
    EXPECT_FALSE(withPrefix(summary, "stub=").empty());
    EXPECT_THAT(withPrefix(summary, "stub="), ::testing::Contains(::testing::StartsWith("memcpy@0x")));
    EXPECT_FALSE(withPrefix(summary, "entry_point=").empty());
}

}  // namespace
}  // namespace rekast
