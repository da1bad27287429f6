#include "tools/rekastscan/Console.h"
#include "tools/rekastscan/ElfAnalyzer.h"

namespace rekast {

// The report passes are not part of this build yet; until they are, each prints its heading and
// reports nothing.

void ElfAnalyzer::findPerformanceCritical() {
    printLine("Analyzing performance-critical paths...");
    performanceCritical.clear();
}

void ElfAnalyzer::reportRecursion() {
    printLine("Identifying recursive functions...");
}

void ElfAnalyzer::reportRegisterUsage() {
    printLine("Analyzing register usage patterns...");
}

void ElfAnalyzer::reportSignatures() {
    printLine("Analyzing function signatures...");
}

void ElfAnalyzer::reviewPatches() {
    printLine("Optimizing patches...");
}

}  // namespace rekast
