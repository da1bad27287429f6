#include "tools/rekastscan/Console.h"
#include "tools/rekastscan/ElfAnalyzer.h"

namespace rekast {

// Control-flow graphs and call sites are not part of this build yet; until they are, the pass
// prints its heading and records nothing.

void ElfAnalyzer::buildControlFlow() {
    printLine("Analyzing control flow of functions...");
}

FunctionCfg ElfAnalyzer::buildFunctionCfg(const FunctionInfo&) {
    return {};
}

}  // namespace rekast
