#pragma once

// The few libdwarf calls of the newer (0.x) interface that the DWARF reader makes, over the
// older interface Debian ships. Everything else it calls has the same form in both.

#include <libdwarf/dwarf.h>
#include <libdwarf/libdwarf.h>

namespace rekast::dwarfcompat {

// dwarf_init_b of the 0.x interface: descriptor, group number, no error handler.
int initB(int fd, unsigned groupNumber, Dwarf_Debug* dbg, Dwarf_Error* error);
// dwarf_next_cu_header_e: steps to the next unit and hands back its root DIE.
int nextCuHeaderE(Dwarf_Debug dbg, Dwarf_Bool isInfo, Dwarf_Die* cuDie, Dwarf_Error* error);
// dwarf_dealloc_ranges.
void deallocRanges(Dwarf_Debug dbg, Dwarf_Ranges* ranges, Dwarf_Signed count);
// dwarf_finish.
int finish(Dwarf_Debug dbg);

}  // namespace rekast::dwarfcompat
