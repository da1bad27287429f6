#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/rekastscan/ElfReader.h"
#include "tools/rekastscan/Instruction.h"
#include "tools/rekastscan/LibraryNames.h"

namespace rekast {

// A direct call found in a function.
struct CallSite {
    uint32_t address = 0;  // the JAL
    uint32_t target = 0;
    std::string callee;
};

// The starts of a block's neighbours: a list that keeps up to two of them in place, as nearly
// every block has, and only longer lists on the heap.
class BlockStarts {
public:
    BlockStarts() = default;
    BlockStarts(const BlockStarts& other) { *this = other; }
    BlockStarts(BlockStarts&& other) noexcept { *this = std::move(other); }
    BlockStarts& operator=(const BlockStarts& other) {
        m_size = other.m_size;
        m_heap = other.m_heap;
        std::copy(std::begin(other.m_inline), std::end(other.m_inline), std::begin(m_inline));
        return *this;
    }
    BlockStarts& operator=(BlockStarts&& other) noexcept {
        m_size = other.m_size;
        m_heap = std::move(other.m_heap);
        std::copy(std::begin(other.m_inline), std::end(other.m_inline), std::begin(m_inline));
        other.m_size = 0;
        return *this;
    }

    void reserve(size_t count) {
        if (count > kInline) m_heap.reserve(count);
    }
    void push_back(uint32_t start) {
        if (m_size < kInline && m_heap.empty()) {
            m_inline[m_size++] = start;
            return;
        }
        if (m_heap.empty()) m_heap.assign(std::begin(m_inline), std::begin(m_inline) + m_size);
        m_heap.push_back(start);
        ++m_size;
    }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const uint32_t* begin() const { return m_heap.empty() ? m_inline : m_heap.data(); }
    const uint32_t* end() const { return begin() + m_size; }
    uint32_t operator[](size_t i) const { return begin()[i]; }

private:
    static constexpr size_t kInline = 2;
    uint32_t m_inline[kInline] = {};
    size_t m_size = 0;
    std::vector<uint32_t> m_heap;  // all the starts, once there are more than fit in place
};

struct BasicBlock {
    uint32_t start = 0;
    uint32_t end = 0;  // address of the last instruction (inclusive)
    // The block's run of its function's decoded instructions; valid until they are decoded anew.
    std::span<const DecodedInstruction> instructions;
    BlockStarts successors;
    BlockStarts predecessors;
};

// Basic blocks of one function by start address.
using FunctionCfg = std::unordered_map<uint32_t, BasicBlock>;

struct JumpTableEntry {
    uint32_t index = 0;
    uint32_t target = 0;
};

struct JumpTableInfo {
    uint32_t address = 0;
    uint32_t baseRegister = 0;
    std::vector<JumpTableEntry> entries;
};

// Everything the analyzer knows about the program's code and data.
struct ProgramTables {
    std::vector<FunctionInfo> functions;  // ascending by start
    std::vector<SymbolInfo> symbols;
    std::vector<SectionInfo> sections;
    std::vector<RelocationInfo> relocations;
    std::unordered_map<uint32_t, size_t> addressIndex;  // start -> index into functions
    std::unordered_map<uint32_t, std::vector<DecodedInstruction>> decodeCache;
    std::deque<std::string> ownNames;  // the text of names the analyzer adds to the symbols

    void rebuildAddressIndex();
    // The function starting exactly at the address; null when none.
    FunctionInfo* findFunctionByAddress(uint32_t address);
    const FunctionInfo* findFunctionByAddress(uint32_t address) const;
    // Indexes the sections for the two lookups below; a lookup made after the sections were
    // replaced scans them instead.
    void indexSections();
    // True when an executable section holds the address.
    bool isCodeAddress(uint32_t address) const;
    // True when any section holds the address.
    bool isMappedAddress(uint32_t address) const;

private:
    bool indexed() const { return m_indexedSections == sections.data() && m_indexedCount == sections.size(); }

    SectionIndex m_codeIndex, m_anyIndex;
    const SectionInfo* m_indexedSections = nullptr;
    size_t m_indexedCount = 0;
};

// "0x" and eight lower-case hexadecimal digits.
std::string formatHex32(uint32_t value);
// One little-endian word of the loaded image, from the first section with bytes that holds it whole.
bool readWord(const ElfReader& reader, uint32_t address, uint32_t& word);

// Holds the input program and the results of every pass; runs the passes in their fixed order.
class ElfAnalyzer {
public:
    explicit ElfAnalyzer(std::string path);
    ElfAnalyzer(const ElfAnalyzer&) = delete;
    ElfAnalyzer& operator=(const ElfAnalyzer&) = delete;

    // False only when the ELF cannot be loaded.
    bool runAnalysis();

    bool loadProgram();
    const std::vector<DecodedInstruction>& getInstructions(const FunctionInfo& function);
    std::vector<DecodedInstruction> decodeFunction(const FunctionInfo& function) const;
    void resetDecodedInstructions();

    std::string elfPath;
    std::unique_ptr<ElfReader> reader;
    ProgramTables tables;
    NameSet stubFunctions;
    NameSet unhandledLibraryFunctions;
    std::unordered_set<uint32_t> entryFunctionStarts;
    NameSet sceSymbolNames;
    LibraryNameClassifier libraryNames;
    // Function name to the data symbols it reaches; views of names in the tables.
    std::unordered_map<std::string_view, std::set<std::string_view>> dataSymbolRefs;
    std::unordered_map<uint32_t, std::string> commonData;
    std::map<uint32_t, uint32_t> patches;
    std::map<uint32_t, std::string> patchReasons;
    std::unordered_map<uint32_t, FunctionCfg> functionCfgs;
    std::vector<JumpTableInfo> jumpTables;
    std::unordered_map<uint32_t, std::vector<CallSite>> callSites;
    std::map<uint32_t, std::string> performanceCritical;
    std::unordered_map<uint32_t, uint32_t> mmioAccesses;
    std::string sceSymbolDbDir;

    // The passes, in pipeline order. Each prints its heading and its findings to standard output.
    void applySceSymbols();
    void findEntryPoint();
    void classifyLibraryFunctions();
    void classifyFunction(const FunctionInfo& function);
    void noteSpecialInstructions(const FunctionInfo& function);
    void scanDataUsage();
    bool checkSelfModifyingCode(const FunctionInfo& function, const std::vector<DecodedInstruction>& instructions,
                                size_t index);
    bool resolveAddressBackward(const std::vector<DecodedInstruction>& instructions, size_t index, uint32_t reg,
                                uint32_t& value) const;
    void buildControlFlow();
    FunctionCfg buildFunctionCfg(const FunctionInfo& function);
    void detectJumpTables();
    void findPerformanceCritical();
    void reportRecursion();
    void reportRegisterUsage();
    void reportSignatures();
    void reviewPatches();
};

}  // namespace rekast
