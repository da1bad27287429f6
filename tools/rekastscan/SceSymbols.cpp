/*
 * Loads the signature database, searches the analyzer's sections with it and merges the matches
 * into the symbol and function tables. A failed load or an empty result returns before any table
 * is changed. The function list is sorted and its index rebuilt only after the last match has been
 * merged.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tools/rekastscan/Console.h"
#include "tools/rekastscan/ElfAnalyzer.h"
#include "tools/rekastscan/SceSymbolDatabase.h"

namespace rekast {

// Names the SDK library functions the signature database recognises in the code sections:
// renames or extends the functions that start where a match starts and adds the others.
void ElfAnalyzer::applySceSymbols() {
    std::string folder = sceSymbolDbDir;
    // The configured folder wins over the environment variable; with neither, the name stays empty
    // and load takes the built-in copy.
    if (folder.empty())
        if (const char* fromEnvironment = std::getenv("REKAST_SCE_SYMBOL_DB")) folder = fromEnvironment;
    const std::string label = folder.empty() ? "embedded database" : folder;

    SceSymbolDatabase database;
    if (!database.load(folder)) {
        fmt::print(stderr, "Failed to load SCE symbol database from {}: {}\n", label, database.errorText());
        std::fflush(stderr);
        return;
    }
    const std::vector<SceSymbolMatch> matches = database.findMatches(tables.sections);
    if (matches.empty()) {
        printLine("No SCE SDK symbols discovered from {}", label);
        return;
    }

    size_t renamed = 0, added = 0;
    for (const SceSymbolMatch& match : matches) {
        const uint64_t end = uint64_t{match.address} + match.size;
        // Function ends are stored in 32 bits, so a match reaching past 0xFFFFFFFF is skipped; the
        // 64-bit sum makes that visible.
        if (end > 0xFFFFFFFF) continue;
        sceSymbolNames.insert(match.name);
        tables.symbols.push_back(
            {tables.ownNames.emplace_back(match.name), match.address, match.size, true, false, true});
        if (FunctionInfo* existing = tables.findFunctionByAddress(match.address)) {
            if (existing->name != match.name) {
                existing->name = match.name;
                ++renamed;
            }
            // The end only grows: a function from 0x1000 to 0x1040 is extended to 0x1050 by a
            // 0x50-byte match, but a 0x20-byte match leaves it alone.
            existing->end = std::max(existing->end, static_cast<uint32_t>(end));
        } else {
            FunctionInfo function;
            function.name = match.name;
            function.start = match.address;
            function.end = static_cast<uint32_t>(end);
            tables.functions.push_back(std::move(function));
            tables.addressIndex[match.address] = tables.functions.size() - 1;
            ++added;
        }
    }
    std::stable_sort(tables.functions.begin(), tables.functions.end(),
                     [](const FunctionInfo& a, const FunctionInfo& b) { return a.start < b.start; });
    // addressIndex holds positions in the function list, and the sort may have moved them.
    tables.rebuildAddressIndex();
    resetDecodedInstructions();

    printLine("Discovered {} SCE SDK symbol match(es) from {}", matches.size(), label);
    printLine("- renamed {} existing function(s)", renamed);
    printLine("- added {} function(s)", added);
}

}  // namespace rekast
