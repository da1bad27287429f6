#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/rekastscan/ElfImage.h"
#include "tools/rekastscan/Instruction.h"
#include "tools/rekastscan/SectionIndex.h"

namespace rekast {

// The records below name things with views: into the reader's image, or into names the reader
// (or the analyzer, for what it adds) keeps. Like `SectionInfo::data`, a name is valid only while
// the ElfReader that made the record lives.

// One section of the input, or a pseudo-section made from a loadable segment.
struct SectionInfo {
    std::string_view name;
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
    bool isCode = false;
    bool isData = false;
    bool isBss = false;
    bool isReadOnly = false;
    // The section's bytes inside the reader's image; null for SHT_NOBITS and empty sections.
    // Valid only while the ElfReader that made this record lives.
    const uint8_t* data = nullptr;

    bool contains(uint32_t a) const { return a >= address && a - address < size; }
};

struct SymbolInfo {
    std::string_view name;  // never empty
    uint32_t address = 0;
    uint32_t size = 0;
    bool isFunction = false;
    bool isUndefined = false;
    bool isGlobal = false;  // defined and STB_GLOBAL
};

struct RelocationInfo {
    uint32_t offset = 0;
    uint32_t info = 0;  // symbolIndex << 8 | (type & 0xFF), for 64-bit files too
    uint32_t symbolIndex = 0;
    std::string_view symbolName;
    uint32_t type = 0;
    int32_t addend = 0;
};

struct FunctionInfo {
    std::string name;
    uint32_t start = 0;
    uint32_t end = 0;  // exclusive; 0 or not above start while unknown
    std::vector<DecodedInstruction> instructions;
};

struct DiagnosticEntry {
    int32_t severity = 0;  // 0 information, 1 warning, 2 error
    std::string category;
    std::string message;
    std::string detail;
    uint32_t value = 0;
    bool flag = false;
};

// A sink for the reader's messages; thread-safe.
class ElfDiagnostics {
public:
    void add(int32_t severity, std::string category, std::string message, std::string detail);
    void addWarning(std::string category, std::string message) { add(1, std::move(category), std::move(message), {}); }
    void addError(std::string category, std::string message) { add(2, std::move(category), std::move(message), {}); }
    std::vector<DiagnosticEntry> entries() const;

private:
    mutable std::mutex m_mutex;
    std::vector<DiagnosticEntry> m_entries;
};

// Loads the one input ELF and turns it into sections, symbols, relocations and functions.
class ElfReader {
public:
    explicit ElfReader(std::string path);
    ElfReader(const ElfReader&) = delete;
    ElfReader& operator=(const ElfReader&) = delete;

    bool load();

    std::vector<SectionInfo> getSections() const { return m_sections; }
    std::vector<SymbolInfo> getSymbols() const { return m_symbols; }
    std::vector<RelocationInfo> getRelocations() const { return m_relocations; }
    const std::vector<SectionInfo>& sections() const { return m_sections; }
    const std::vector<FunctionInfo>& extraFunctions() const { return m_extraFunctions; }
    uint32_t getEntryPoint() const;
    bool hasHeader() const { return m_image.hasHeader(); }
    const std::string& path() const { return m_path; }
    const ElfImage& image() const { return m_image; }

    std::vector<FunctionInfo> collectFunctions() const;
    static bool isCodeSection(const ElfImage::Section& section);
    const SectionInfo* findCodeSection(uint32_t address) const;
    // The first executable section holding the address; none when only other sections do.
    const SectionInfo* findExecutableSection(uint32_t address) const { return m_codeIndex.find(address); }
    // The first section with bytes that holds the whole word at the address. With `runEnd`, also
    // the bound below which every word address has that same answer.
    const SectionInfo* findWordSection(uint32_t address, uint64_t* runEnd = nullptr) const {
        return m_wordIndex.find(address, runEnd);
    }
    // The first section with bytes that holds the address.
    const SectionInfo* findDataSection(uint32_t address) const { return m_dataIndex.find(address); }
    // The lowest start above the address of a section with bytes; 2^32 when there is none.
    uint64_t nextDataSectionStart(uint32_t address) const;

    // Not owned; null (no messages kept) after construction.
    void setDiagnostics(ElfDiagnostics* sink) { m_diagnostics = sink; }

private:
    void readSections();
    void indexSections();
    void sectionsFromSegments();
    void readSymbols();
    void readRelocations();
    void readDwarfFunctions();
    bool hasDebugSections() const;
    void appendDwarfSubprograms();
    void discoverCallTargets(std::vector<FunctionInfo>& out) const;
    void note(int32_t severity, std::string message) const;

    std::string m_path;
    ElfImage m_image;
    std::vector<SectionInfo> m_sections;
    std::vector<SymbolInfo> m_symbols;
    std::vector<RelocationInfo> m_relocations;
    std::vector<FunctionInfo> m_extraFunctions;
    std::deque<std::string> m_ownNames;  // names not in the image, such as those of pseudo-sections
    SectionIndex m_codeIndex, m_anyIndex, m_wordIndex, m_dataIndex;
    std::vector<uint32_t> m_dataStarts;  // ascending starts of the sections with bytes
    bool m_anyCode = false;
    ElfDiagnostics* m_diagnostics = nullptr;
};

// True for names that tools generate for unnamed code or data ("sub_", "FUN_", "LAB_", "DAT_").
bool isGeneratedName(std::string_view name);

}  // namespace rekast
