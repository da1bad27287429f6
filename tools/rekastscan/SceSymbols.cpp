#include "tools/rekastscan/ElfAnalyzer.h"

namespace rekast {

// Signature matching of SDK library code. The signature database is not part of this build yet;
// until it is, the pass names nothing.
void ElfAnalyzer::applySceSymbols() {}

}  // namespace rekast
