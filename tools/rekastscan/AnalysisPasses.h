#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tools/rekastscan/ElfAnalyzer.h"

namespace rekast {

// Reads one 32-bit word of program memory; false when the address holds no bytes.
using ReadWordCallback = std::function<bool(uint32_t address, uint32_t& word)>;
// Function name to the names it calls, duplicates kept, in call order.
using CallGraph = std::unordered_map<std::string, std::vector<std::string>>;

// Analyses that need no analyzer: they see instructions, sections and memory through arguments.
class AnalysisPasses {
public:
    AnalysisPasses() = delete;

    // Names of every function that takes part in direct or mutual recursion.
    static std::unordered_set<std::string> findRecursiveFunctions(const CallGraph& graph);

    // Tables of code addresses a function dispatches through, in the order of their SLTIU.
    static std::vector<JumpTableInfo> findJumpTableCandidates(const std::vector<DecodedInstruction>& instructions,
                                                              const std::vector<SectionInfo>& sections,
                                                              const ReadWordCallback& readWord);
    // The table's slots; the flag says whether they look like a table of code addresses.
    static std::pair<JumpTableInfo, bool> readJumpTable(const ReadWordCallback& readWord,
                                                        const std::vector<SectionInfo>& sections, uint32_t tableAddress,
                                                        uint32_t reg, uint32_t bound, uint32_t stride,
                                                        bool sixtyFourBit);
};

}  // namespace rekast
