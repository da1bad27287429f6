/*
 * Turns a MIPS ELF image into flat, 32-bit tables of sections, symbols, relocations and functions,
 * and answers address lookups over the sections. A load empties the tables, has the image check
 * the file, then fills sections, lookup indexes, symbols, relocations and functions in that order.
 * Records hold views into the image or into the reader's own name store, so tables and image have
 * to be replaced together. Problems go to an optional diagnostics sink; a bad link costs one
 * table, while an unreadable file or another machine type ends the load.
 */
#include "tools/rekastscan/ElfReader.h"

#include <algorithm>

#include <fmt/format.h>

namespace rekast {
namespace {

constexpr uint16_t kMachineMips = 8;
// Section and segment headers number their permission bits differently: execute is 4 in section
// flags but 1 in segment flags, and write is 1 against 2. The two sets must not be mixed.
constexpr uint64_t kFlagWrite = 1;
constexpr uint64_t kFlagAlloc = 2;
constexpr uint64_t kFlagExecute = 4;
constexpr uint32_t kSegmentLoad = 1;
constexpr uint32_t kSegmentExecute = 1;
constexpr uint32_t kSegmentWrite = 2;
constexpr uint32_t kSegmentRead = 4;
constexpr uint8_t kSymbolFunction = 2;
constexpr uint8_t kBindGlobal = 1;
constexpr uint64_t kLow32 = 0xFFFFFFFFu;

bool startsWith(std::string_view s, std::string_view prefix) {
    // substr clamps the length, so a string shorter than the prefix simply compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}

bool isOverlayName(std::string_view name, std::string_view base) {
    // Accepts the base name itself or the base followed by a dot: ".vutext" and ".vutext.1" match,
    // ".vutextra" does not. The size test must come before the indexing, which is undefined past
    // the end of a view.
    return name == base || (startsWith(name, base) && name.size() > base.size() && name[base.size()] == '.');
}

}  // namespace

void ElfDiagnostics::add(int32_t severity, std::string category, std::string message, std::string detail) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back({severity, std::move(category), std::move(message), std::move(detail), 0, false});
}

std::vector<DiagnosticEntry> ElfDiagnostics::entries() const {
    std::lock_guard lock(m_mutex);
    // The copy is made while the lock is held, so a caller can walk the result while other threads
    // keep adding entries.
    return m_entries;
}

bool isGeneratedName(std::string_view name) {
    if (name.size() <= 3) return false;
    return startsWith(name, "sub_") || startsWith(name, "FUN_") || startsWith(name, "LAB_") || startsWith(name, "DAT_");
}

ElfReader::ElfReader(std::string path) : m_path(std::move(path)) {}

void ElfReader::note(int32_t severity, std::string message) const {
    if (m_diagnostics != nullptr) m_diagnostics->add(severity, "elf", std::move(message), {});
}

bool ElfReader::load() {
    // Old records go before the image is replaced because their names and data pointers refer to
    // it. Rebuilding the indexes over the empty list means that lookups after a failed load don't
    // answer from the previous file.
    m_sections.clear();
    m_symbols.clear();
    m_relocations.clear();
    m_extraFunctions.clear();
    m_ownNames.clear();
    indexSections();
    if (!m_image.load(m_path)) {
        note(2, "Could not load ELF file: " + m_path);
        return false;
    }
    if (m_image.machine() != kMachineMips) {
        note(2, "Not a MIPS ELF file");
        return false;
    }
    readSections();
    indexSections();
    readSymbols();
    readRelocations();
    readDwarfFunctions();
    return true;
}

uint32_t ElfReader::getEntryPoint() const {
    return m_image.hasHeader() ? static_cast<uint32_t>(m_image.entry()) : 0;
}

// Executable overlay sections are kept out of the code set by name. With flags 6 (allocated and
// executable), ".text" is code, while ".vutext" ends up neither code nor data, since isData also
// requires the execute bit to be clear.
bool ElfReader::isCodeSection(const ElfImage::Section& section) {
    if ((section.flags & kFlagExecute) == 0) return false;
    return !isOverlayName(section.name, ".vutext") && !isOverlayName(section.name, ".DVP.overlay");
}

void ElfReader::readSections() {
    const auto& sections = m_image.sections();
    for (size_t i = 0; i < sections.size(); ++i) {
        const ElfImage::Section& s = sections[i];
        SectionInfo info;
        info.name = s.name;
        info.address = static_cast<uint32_t>(s.address);
        info.size = static_cast<uint32_t>(s.size);
        info.offset = static_cast<uint32_t>(s.offset);
        info.isCode = isCodeSection(s);
        info.isData = (s.flags & kFlagAlloc) != 0 && (s.flags & kFlagExecute) == 0;
        info.isBss = s.type == ElfImage::kNobits;
        info.isReadOnly = (s.flags & kFlagWrite) == 0;
        info.data = m_image.sectionData(i);
        m_sections.push_back(std::move(info));
    }
    // Each section header yields a record, whatever its type, so the list is empty only when the
    // file has no section headers.
    if (m_sections.empty()) {
        sectionsFromSegments();
        if (!m_sections.empty())
            note(0, fmt::format("ELF has no section headers; using loadable segments as sections ({} entries).",
                                m_sections.size()));
    }
}

// Splits each loadable segment into a file-backed part and a zero-filled tail. A segment at
// 0x100000 with file size 0x1000 and memory size 0x1800 gives "LOAD0" at 0x100000, size 0x1000,
// and "LOAD0.bss" at 0x101000, size 0x800. The number is the segment's place in the program
// headers, so skipped segments leave gaps.
void ElfReader::sectionsFromSegments() {
    const auto& segments = m_image.segments();
    for (size_t i = 0; i < segments.size(); ++i) {
        const ElfImage::Segment& s = segments[i];
        if (s.type != kSegmentLoad || s.virtualAddress > kLow32 || s.fileSize > kLow32 || s.memorySize > kLow32)
            continue;
        const uint32_t address = static_cast<uint32_t>(s.virtualAddress);
        const uint32_t fileSize = static_cast<uint32_t>(s.fileSize);
        if (fileSize != 0) {
            SectionInfo info;
            // The record keeps only a view, so the string needs a lasting home. A deque doesn't
            // move existing elements when it grows at the end; a vector could, leaving views of
            // short strings dangling.
            info.name = m_ownNames.emplace_back(fmt::format("LOAD{}", i));
            info.address = address;
            info.size = fileSize;
            info.offset = static_cast<uint32_t>(s.offset);
            info.isCode = (s.flags & kSegmentExecute) != 0;
            // Unlike records made from section headers, one segment can be both code and data:
            // flags 5 (read and execute) set isCode, isData and isReadOnly.
            info.isData = (s.flags & (kSegmentWrite | kSegmentRead)) != 0;
            info.isReadOnly = (s.flags & kSegmentWrite) == 0;
            info.data = m_image.segmentData(i);
            m_sections.push_back(std::move(info));
        }
        if (s.memorySize > s.fileSize) {
            SectionInfo info;
            info.name = m_ownNames.emplace_back(fmt::format("LOAD{}.bss", i));
            info.address = address + fileSize;
            info.size = static_cast<uint32_t>(s.memorySize - s.fileSize);
            info.offset = static_cast<uint32_t>(s.offset + s.fileSize);
            info.isData = true;
            info.isBss = true;
            m_sections.push_back(std::move(info));
        }
    }
}

void ElfReader::readSymbols() {
    const auto& sections = m_image.sections();
    for (size_t i = 0; i < sections.size(); ++i) {
        const ElfImage::Section& s = sections[i];
        if (s.type != ElfImage::kSymtab && s.type != ElfImage::kDynsym) continue;
        if (s.link >= sections.size()) {
            note(1, fmt::format("Symbol section link out of bounds: {}", s.link));
            continue;
        }
        const uint64_t count = m_image.symbolCount(i);
        for (uint64_t k = 0; k < count; ++k) {
            const ElfImage::Symbol sym = m_image.symbol(i, k);
            // Dropping unnamed entries means that a position in m_symbols is not an ELF symbol
            // index.
            if (sym.name.empty()) continue;
            SymbolInfo info;
            info.name = sym.name;
            info.address = static_cast<uint32_t>(sym.value);
            info.size = static_cast<uint32_t>(sym.size);
            info.isFunction = sym.type == kSymbolFunction;
            info.isUndefined = sym.sectionIndex == 0;
            info.isGlobal = sym.sectionIndex != 0 && sym.bind == kBindGlobal;
            m_symbols.push_back(std::move(info));
        }
    }
}

void ElfReader::readRelocations() {
    const auto& sections = m_image.sections();
    for (size_t i = 0; i < sections.size(); ++i) {
        const ElfImage::Section& s = sections[i];
        if (s.type != ElfImage::kRela && s.type != ElfImage::kRel) continue;
        if (s.link >= sections.size()) {
            note(1, fmt::format("Relocation section link out of bounds: {}", s.link));
            continue;
        }
        // Two links are followed: from the relocation section to its symbol table, and from there
        // to the string table. Both are checked first, because symbolCount expects a table whose
        // own link is a valid index.
        const uint32_t stringsLink = sections[s.link].link;
        if (stringsLink >= sections.size()) {
            note(1, fmt::format("Symbol section link out of bounds (in relocation): {}", stringsLink));
            continue;
        }
        const uint64_t symbolCount = m_image.symbolCount(s.link);
        const uint64_t count = m_image.relocationCount(i);
        for (uint64_t k = 0; k < count; ++k) {
            const ElfImage::Relocation r = m_image.relocation(i, k);
            RelocationInfo info;
            info.offset = static_cast<uint32_t>(r.offset);
            info.symbolIndex = r.symbol;
            info.type = r.type;
            // Packs the 32-bit ELF form whatever the file's class: symbol 5 with type 4 gives
            // 0x504.
            info.info = (r.symbol << 8) | (r.type & 0xFF);
            info.addend = static_cast<int32_t>(r.addend);
            // The name comes from the image, since r.symbol counts unnamed entries that m_symbols
            // leaves out. An index past the table keeps the relocation with an empty name.
            if (r.symbol < symbolCount) info.symbolName = m_image.symbol(s.link, r.symbol).name;
            m_relocations.push_back(std::move(info));
        }
    }
}

// Everything here is derived from m_sections, so it has to run again after any change to that
// list.
void ElfReader::indexSections() {
    m_codeIndex = SectionIndex(m_sections, [](const SectionInfo& s) { return s.isCode; });
    m_anyIndex = SectionIndex(m_sections, [](const SectionInfo&) { return true; });
    // The 3 excludes the last three bytes of a section as word starts: with 8 bytes at 0x100, the
    // last address whose whole word fits is 0x104.
    m_wordIndex = SectionIndex(
        m_sections, [](const SectionInfo& s) { return s.data != nullptr; }, 3);
    m_dataIndex = SectionIndex(m_sections, [](const SectionInfo& s) { return s.data != nullptr; });
    m_anyCode = std::any_of(m_sections.begin(), m_sections.end(), [](const SectionInfo& s) { return s.isCode; });
    m_dataStarts.clear();
    for (const SectionInfo& s : m_sections)
        if (s.data != nullptr) m_dataStarts.push_back(s.address);
    std::sort(m_dataStarts.begin(), m_dataStarts.end());
}

const SectionInfo* ElfReader::findCodeSection(uint32_t address) const {
    // When no section is marked as code, any section holding the address is accepted instead.
    return m_anyCode ? m_codeIndex.find(address) : m_anyIndex.find(address);
}

uint64_t ElfReader::nextDataSectionStart(uint32_t address) const {
    // upper_bound looks strictly above the address: with starts 0x1000 and 0x2000, address 0x1000
    // gives 0x2000, and 0x2000 gives 2^32. That end value needs the 64-bit return type.
    const auto next = std::upper_bound(m_dataStarts.begin(), m_dataStarts.end(), address);
    return next == m_dataStarts.end() ? uint64_t{1} << 32 : *next;
}

bool ElfReader::hasDebugSections() const {
    return std::any_of(m_image.sections().begin(), m_image.sections().end(), [](const ElfImage::Section& s) {
        return startsWith(s.name, ".debug_") || startsWith(s.name, ".zdebug_");
    });
}

void ElfReader::readDwarfFunctions() {
    if (hasDebugSections()) appendDwarfSubprograms();
    discoverCallTargets(m_extraFunctions);
    // One record per start: a real name before a generated one, then the longer range.
    std::stable_sort(m_extraFunctions.begin(), m_extraFunctions.end(),
                     [](const FunctionInfo& a, const FunctionInfo& b) {
                         // Sorting by start puts rivals for one address side by side, best first.
                         // At 0x1000, "main" ending at 0x1080 goes ahead of "sub_1000" ending at
                         // 0x1100, because a real name outranks length. Full ties keep the order
                         // in which they were added.
                         if (a.start != b.start) return a.start < b.start;
                         const bool ga = isGeneratedName(a.name), gb = isGeneratedName(b.name);
                         if (ga != gb) return !ga;
                         return a.end > b.end;
                     });
    // unique keeps the first record of each run with equal starts, so it depends on the sort above
    // to decide which one survives.
    m_extraFunctions.erase(std::unique(m_extraFunctions.begin(), m_extraFunctions.end(),
                                       [](const FunctionInfo& a, const FunctionInfo& b) { return a.start == b.start; }),
                           m_extraFunctions.end());
}

}  // namespace rekast
