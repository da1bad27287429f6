/*
 * Drives the whole analysis and holds the lookups its passes share. runAnalysis loads the program
 * into the tables, then runs the passes in a fixed order, each reading the tables and what earlier
 * passes stored in the analyzer's members. Decoded instructions live either in the function itself
 * or in a cache keyed by start address, and getInstructions hides which. The address and section
 * indexes are derived from the tables, so they have to be rebuilt when the vectors behind them
 * change.
 */
#include "tools/rekastscan/ElfAnalyzer.h"

#include <algorithm>
#include <exception>

#include "tools/rekastscan/Console.h"

namespace rekast {

std::string formatHex32(uint32_t value) {
    return fmt::format("0x{:08x}", value);
}

// The first section with bytes that holds the whole word also holds its first and last byte,
// so no separate test of those is needed.
bool readWord(const ElfReader& reader, uint32_t address, uint32_t& word) {
    // The last address at which four bytes still fit below 2^32; beyond it the word would wrap
    // around.
    if (address > 0xFFFFFFFCu) return false;
    const SectionInfo* s = reader.findWordSection(address);
    if (s == nullptr) return false;
    const uint8_t* p = s->data + (address - s->address);
    // Assembled byte by byte, so neither the host's byte order nor the alignment matters: bytes 78
    // 56 34 12 give 0x12345678.
    word = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return true;
}

void ProgramTables::rebuildAddressIndex() {
    addressIndex.clear();
    addressIndex.reserve(functions.size());
    // The index stores positions, so it goes stale once functions is reordered or has elements
    // inserted or removed. When two functions share a start, the later one wins.
    for (size_t i = 0; i < functions.size(); ++i) addressIndex[functions[i].start] = i;
}

// The pointer leads into the functions vector and lasts only until that vector reallocates or is
// replaced.
FunctionInfo* ProgramTables::findFunctionByAddress(uint32_t address) {
    const auto it = addressIndex.find(address);
    return it == addressIndex.end() ? nullptr : &functions[it->second];
}

const FunctionInfo* ProgramTables::findFunctionByAddress(uint32_t address) const {
    const auto it = addressIndex.find(address);
    return it == addressIndex.end() ? nullptr : &functions[it->second];
}

// The reader is built from elfPath, not from the moved-from path; this works because elfPath is
// declared, and so initialised, before reader.
ElfAnalyzer::ElfAnalyzer(std::string path) : elfPath(std::move(path)), reader(std::make_unique<ElfReader>(elfPath)) {
    buildLibcIoNames(libraryNames);
    // Points at a member of this object, which stays correct because the analyzer can be neither
    // copied nor moved.
    libraryNames.sceNames = &sceSymbolNames;
}

void ProgramTables::indexSections() {
    m_codeIndex = SectionIndex(sections, [](const SectionInfo& s) { return s.isCode; });
    m_anyIndex = SectionIndex(sections, [](const SectionInfo&) { return true; });
    // The data pointer and count identify the vector that was indexed. indexed() compares both, so
    // a replaced vector falls back to a scan, but a section edited in place goes unnoticed.
    m_indexedSections = sections.data();
    m_indexedCount = sections.size();
}

bool ProgramTables::isCodeAddress(uint32_t address) const {
    if (indexed()) return m_codeIndex.find(address) != nullptr;
    return std::any_of(sections.begin(), sections.end(),
                       [address](const SectionInfo& s) { return s.isCode && s.contains(address); });
}

bool ProgramTables::isMappedAddress(uint32_t address) const {
    if (indexed()) return m_anyIndex.find(address) != nullptr;
    return std::any_of(sections.begin(), sections.end(),
                       [address](const SectionInfo& s) { return s.contains(address); });
}

bool ElfAnalyzer::runAnalysis() {
    printLine("Analyzing ELF file: {}", elfPath);
    if (!loadProgram()) return false;
    applySceSymbols();
    // Built again after loadProgram did so, in case applySceSymbols altered the function list.
    tables.rebuildAddressIndex();
    findEntryPoint();
    classifyLibraryFunctions();
    // The cache key is the start alone, so an entry decoded earlier would be returned even if the
    // function's end had changed since.
    tables.decodeCache.clear();
    // Functions that are not stubs get their instructions stored before any is classified. Stubs
    // are left out here and decoded through the cache when a later pass asks for them.
    for (FunctionInfo& f : tables.functions)
        if (stubFunctions.count(f.name) == 0 && f.start < f.end && f.instructions.empty())
            f.instructions = decodeFunction(f);
    for (const FunctionInfo& f : tables.functions)
        if (stubFunctions.count(f.name) == 0) classifyFunction(f);
    scanDataUsage();
    printLine("Identifying potential patches...");
    for (const FunctionInfo& f : tables.functions) {
        const std::vector<DecodedInstruction>& instructions = getInstructions(f);
        // Written as i + 1 < size so that an empty list gives no iterations, where size() - 1
        // would wrap. The last instruction is never passed as the index.
        for (size_t i = 0; i + 1 < instructions.size(); ++i) checkSelfModifyingCode(f, instructions, i);
    }
    buildControlFlow();
    detectJumpTables();
    findPerformanceCritical();
    reportRecursion();
    reportRegisterUsage();
    reportSignatures();
    reviewPatches();
    printLine("Analysis completed");
    printLine("- {} library functions to stub", stubFunctions.size());
    printLine("- {} detected library functions without runtime handlers", unhandledLibraryFunctions.size());
    printLine("- skip output retained for compatibility; analyzer does not auto-skip functions");
    printLine("- {} potential patches identified", patches.size());
    printLine("- {} jump tables detected", jumpTables.size());
    return true;
}

bool ElfAnalyzer::loadProgram() {
    // A failed load returns before the clearing below, so the tables and findings of an earlier
    // run stay in place.
    if (!reader->load()) {
        fmt::print(stderr, "Failed to parse ELF file\n");
        return false;
    }
    tables = ProgramTables{};
    stubFunctions.clear();
    unhandledLibraryFunctions.clear();
    entryFunctionStarts.clear();
    sceSymbolNames.clear();
    // These are views of names in the tables, which have just been replaced.
    dataSymbolRefs.clear();
    commonData.clear();
    patches.clear();
    patchReasons.clear();
    functionCfgs.clear();
    jumpTables.clear();
    callSites.clear();
    performanceCritical.clear();
    mmioAccesses.clear();

    tables.functions = reader->collectFunctions();
    tables.symbols = reader->getSymbols();
    tables.sections = reader->getSections();
    tables.relocations = reader->getRelocations();
    // Must follow the assignment of sections, whose data pointer it records.
    tables.indexSections();
    tables.rebuildAddressIndex();
    printLine("Extracted {} functions", tables.functions.size());
    printLine("Extracted {} symbols", tables.symbols.size());
    printLine("Extracted {} sections", tables.sections.size());
    printLine("Extracted {} relocations", tables.relocations.size());
    return true;
}

const std::vector<DecodedInstruction>& ElfAnalyzer::getInstructions(const FunctionInfo& function) {
    if (!function.instructions.empty() || function.start >= function.end) return function.instructions;
    // An empty decode is cached as well, so a function without readable bytes is decoded once.
    // References to cached lists survive later insertions, but not a clear of the cache.
    auto [it, inserted] = tables.decodeCache.try_emplace(function.start);
    if (inserted) it->second = decodeFunction(function);
    return it->second;
}

// A function's end may lie far beyond the image (a DWARF high pc is not clamped), so the space
// reserved is what the section holding its start can give, and a stretch without bytes is
// stepped over at once: no section with bytes starts inside it, so none of its words reads.
std::vector<DecodedInstruction> ElfAnalyzer::decodeFunction(const FunctionInfo& function) const {
    std::vector<DecodedInstruction> out;
    if (const SectionInfo* s = reader->findDataSection(function.start); s != nullptr && function.end > function.start)
        out.reserve(std::min<uint64_t>(function.end - function.start, uint64_t{s->address} + s->size - function.start) /
                    4);
    // Words are read run by run: within a run every word comes from the same section, as
    // readWord would read it.
    for (uint64_t address = function.start; address < function.end;) {
        // The address is 64 bits wide so that stepping past 0xFFFFFFFC reaches 0x100000000 and
        // ends the loop instead of wrapping to 0.
        uint64_t runEnd = 0;
        const SectionInfo* s =
            address <= 0xFFFFFFFCu ? reader->findWordSection(static_cast<uint32_t>(address), &runEnd) : nullptr;
        if (s == nullptr) {
            // No word here: skip to the last address of this stride below the next section with
            // bytes (readWord reads nothing before it).
            const uint64_t next =
                std::min<uint64_t>(function.end, reader->nextDataSectionStart(static_cast<uint32_t>(address)));
            // Moves in whole words to the first stride address at or after next, keeping the
            // alignment of the function's start: from 0x1000, a next of 0x1008 gives 0x1008 and
            // 0x1009 gives 0x100C. This relies on next lying above address.
            address += (next - address - 1) / 4 * 4 + 4;
            continue;
        }
        for (const uint64_t stop = std::min<uint64_t>(function.end, runEnd); address < stop; address += 4) {
            const uint32_t a = static_cast<uint32_t>(address);
            const uint8_t* p = s->data + (a - s->address);
            const uint32_t word = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
            // A word that fails to decode is reported and left out. Together with skipped gaps
            // this means that a position in the result is not a word offset from the function's
            // start.
            try {
                out.push_back(decodeInstruction(word, a));
            } catch (const std::exception& e) {
                fmt::print(stderr, "Error decoding instruction at {}: {}\n", formatHex32(a), e.what());
            }
        }
    }
    return out;
}

void ElfAnalyzer::resetDecodedInstructions() {
    // Both stores have to be emptied, as getInstructions prefers the function's own list. Block
    // spans into the old lists are invalid afterwards.
    tables.decodeCache.clear();
    for (FunctionInfo& f : tables.functions) f.instructions.clear();
}

}  // namespace rekast
