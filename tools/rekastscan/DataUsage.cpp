#include "tools/rekastscan/Console.h"
#include "tools/rekastscan/ElfAnalyzer.h"

namespace rekast {

// The data-usage, MMIO and self-modifying-code scans are not part of this build yet; until they
// are, they print their heading and find nothing.

void ElfAnalyzer::scanDataUsage() {
    printLine("Analyzing data usage patterns...");
}

bool ElfAnalyzer::checkSelfModifyingCode(const FunctionInfo&, const std::vector<DecodedInstruction>&, size_t) {
    return false;
}

bool ElfAnalyzer::resolveAddressBackward(const std::vector<DecodedInstruction>&, size_t, uint32_t,
                                         uint32_t& value) const {
    value = 0;
    return false;
}

}  // namespace rekast
