#include "tools/rekastscan/ElfReader.h"

namespace rekast {

// DWARF subprograms with a usable address range in an executable section. The libdwarf reader
// is not part of this build yet; until it is, a file's debugging information adds nothing.
void ElfReader::appendDwarfSubprograms() {}

}  // namespace rekast
