#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/rekastscan/ElfAnalyzer.h"

namespace rekast {

// The analyzer results the configuration is written from; refers into the ElfAnalyzer.
struct TomlConfigInputs {
    const std::string& elfPath;
    const ProgramTables& tables;
    const NameSet& stubFunctions;
    const NameSet& unhandledLibraryFunctions;
    const std::unordered_map<uint32_t, uint32_t>& mmioAccesses;
    const std::vector<JumpTableInfo>& jumpTables;
    const std::map<uint32_t, uint32_t>& patches;
    const std::map<uint32_t, std::string>& patchReasons;
    const std::map<uint32_t, std::string>& performanceCritical;
};

// Writes the recompiler configuration (see OutputFile for how the destination is written). False
// when the file cannot be written; a regular file then keeps its previous content. Throws when
// the "output" folder beside it cannot be made.
bool writeTomlConfig(const TomlConfigInputs& inputs, const std::string& outputPath);

// "name@0xXXXXXXXX" for each function bearing a name of the set, in start order, then the names
// no function bears, sorted and bare.
std::vector<std::string> buildTomlNameList(const std::vector<FunctionInfo>& functions, const NameSet& names);

// The text as the body of a TOML basic string: quote, backslash and control characters escaped,
// byte sequences that are not UTF-8 replaced by U+FFFD.
std::string escapeTomlString(std::string_view text);

}  // namespace rekast
