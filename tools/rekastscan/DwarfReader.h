#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rekast {

// A DWARF subprogram with a usable address range.
struct DwarfSubprogram {
    std::string name;  // linkage name, else plain name; empty when it has neither
    uint32_t low = 0;
    uint32_t high = 0;  // exclusive
};

// Every subprogram DIE of the file's debugging information that has an address range, in
// depth-first pre-order of the units. A file that cannot be read gives what was read so far.
std::vector<DwarfSubprogram> readDwarfSubprograms(const std::string& path);

}  // namespace rekast
