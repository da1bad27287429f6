/*
 * Runs the analyzer from the command line: checks the arguments, echoes the settings, analyzes the
 * ELF and writes the findings as TOML. The analyzer collects its results in its own fields, and
 * these are gathered into one bundle for the writer once the analysis has succeeded. A wrong
 * argument count, a failed step and a caught exception each return 1, and a full run returns 0.
 */
#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "tools/rekastscan/Console.h"
#include "tools/rekastscan/ElfAnalyzer.h"
#include "tools/rekastscan/Rekastscan.h"
#include "tools/rekastscan/TomlWriter.h"

namespace rekast {
namespace {

void printUsage() {
    printLine("PS2 ELF Analyzer");
    printLine("A tool to analyze PS2 ELF files and generate TOML configuration for Rekast");
    printLine("");
    printLine("Usage: rekastscan <input_elf> <output_toml> [sce_symbol_db_dir]");
    printLine("  input_elf    Path to the PS2 ELF file");
    printLine("  output_toml  Path to output TOML configuration file");
    printLine("  sce_symbol_db_dir  Optional override directory containing symbols.json and tree.json");
    printLine("                     If omitted, the embedded SCE symbol database is used");
}

}  // namespace

int runRekastscan(int argc, const char* const* argv) {
    if (argc < 3) {
        printUsage();
        return 1;
    }
    const std::string inputPath = argv[1];
    const std::string outputPath = argv[2];
    // The third argument is optional, so argv[3] is read only when argc is at least 4.
    const std::string databaseDir = argc > 3 ? argv[3] : "";

    printLine("PS2 ELF Analyzer");
    printLine("----------------");
    printLine("Input ELF: {}", inputPath);
    printLine("Output TOML: {}", outputPath);
    printLine("");
    // Both arms make one std::string, which goes to the string_view overload of printLine, so
    // braces in a directory name are printed as they are and not parsed as a format.
    printLine(databaseDir.empty() ? "SCE symbol DB: embedded" : "SCE symbol DB: " + databaseDir);
    printLine("");

    try {
        ElfAnalyzer analyzer(inputPath);
        // Must be set before runAnalysis, which takes no arguments of its own.
        analyzer.sceSymbolDbDir = databaseDir;
        if (!analyzer.runAnalysis()) {
            fmt::print(stderr, "Failed to analyze ELF file\n");
            return 1;
        }
        // The analyzer is declared in the same try block, so it is still alive while the writer
        // uses what was gathered from it.
        const TomlConfigInputs inputs{analyzer.elfPath,
                                      analyzer.tables,
                                      analyzer.stubFunctions,
                                      analyzer.unhandledLibraryFunctions,
                                      analyzer.mmioAccesses,
                                      analyzer.jumpTables,
                                      analyzer.patches,
                                      analyzer.patchReasons,
                                      analyzer.performanceCritical};
        if (!writeTomlConfig(inputs, outputPath)) {
            fmt::print(stderr, "Failed to generate TOML configuration\n");
            return 1;
        }
    } catch (const std::exception& e) {
        // Pushes out pending progress text first, so that the error appears after it when both
        // streams share a terminal.
        std::fflush(stdout);
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
    printLine("");
    printLine("Analysis complete");
    printLine("TOML configuration has been written to: {}", outputPath);
    printLine("");
    printLine("You can now use this configuration with Rekast:");
    printLine("  rekast {}", outputPath);
    return 0;
}

}  // namespace rekast
