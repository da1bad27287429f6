#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"

// The software renderer converts no vertices here, so there are no routines to enter into the table.
void FillSwVertexConverterTable() {}
