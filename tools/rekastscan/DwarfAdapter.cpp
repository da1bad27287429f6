#include "tools/rekastscan/DwarfAdapter.h"

namespace rekast::dwarfcompat {

int initB(int fd, unsigned groupNumber, Dwarf_Debug* dbg, Dwarf_Error* error) {
    return dwarf_init_b(fd, DW_DLC_READ, groupNumber, nullptr, nullptr, dbg, error);
}

int nextCuHeaderE(Dwarf_Debug dbg, Dwarf_Bool isInfo, Dwarf_Die* cuDie, Dwarf_Error* error) {
    Dwarf_Unsigned headerLength = 0, typeOffset = 0, nextOffset = 0;
    Dwarf_Half version = 0, addressSize = 0, lengthSize = 0, extensionSize = 0, unitType = 0;
    Dwarf_Off abbrevOffset = 0;
    Dwarf_Sig8 signature{};
    const int status =
        dwarf_next_cu_header_d(dbg, isInfo, &headerLength, &version, &abbrevOffset, &addressSize, &lengthSize,
                               &extensionSize, &signature, &typeOffset, &nextOffset, &unitType, error);
    if (status != DW_DLV_OK) return status;
    // The older interface finds a unit's root DIE as the sibling of nothing.
    return dwarf_siblingof_b(dbg, nullptr, isInfo, cuDie, error);
}

void deallocRanges(Dwarf_Debug dbg, Dwarf_Ranges* ranges, Dwarf_Signed count) {
    dwarf_ranges_dealloc(dbg, ranges, count);
}

int finish(Dwarf_Debug dbg) {
    // Without an error record libdwarf would abort on a failure; the record goes with the rest.
    Dwarf_Error error = nullptr;
    return dwarf_finish(dbg, &error);
}

}  // namespace rekast::dwarfcompat
