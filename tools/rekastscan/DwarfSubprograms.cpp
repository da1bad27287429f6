#include <fmt/format.h>

#include "tools/rekastscan/DwarfReader.h"
#include "tools/rekastscan/ElfReader.h"

namespace rekast {

// DWARF subprograms with a usable address range in an executable section (a VU overlay is not
// one); a nameless one is named after its low address.
void ElfReader::appendDwarfSubprograms() {
    for (const DwarfSubprogram& subprogram : readDwarfSubprograms(m_path)) {
        bool inCode = false;
        for (const SectionInfo& s : m_sections)
            if (s.isCode && s.contains(subprogram.low)) {
                inCode = true;
                break;
            }
        if (!inCode) continue;
        FunctionInfo function;
        function.name = subprogram.name.empty() ? fmt::format("sub_{:08X}", subprogram.low) : subprogram.name;
        function.start = subprogram.low;
        function.end = subprogram.high;
        m_extraFunctions.push_back(std::move(function));
    }
}

}  // namespace rekast
