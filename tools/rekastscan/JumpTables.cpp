#include "tools/rekastscan/Console.h"
#include "tools/rekastscan/ElfAnalyzer.h"

namespace rekast {

// Jump-table detection is not part of this build yet; until it is, the pass prints its heading
// and finds nothing.
void ElfAnalyzer::detectJumpTables() {
    printLine("Detecting jump tables...");
}

}  // namespace rekast
