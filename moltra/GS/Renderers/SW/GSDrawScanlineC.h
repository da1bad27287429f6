#pragma once

// The scanline function in ordinary code: one routine that draws a span for any scanline key by testing
// the key's fields as it goes. It is the reference the generated scanline functions are measured against,
// and generated code jumps into it with its arguments untouched for keys the selection file names.
// It reads and writes local memory up to 56 bytes past the end of the 4 MiB, which the memory's mirrored
// mapping makes the start of local memory again.

#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"

// DrawScanlineC draws with the key of the draw's constants; DrawEdgeScanlineC, for the edge pixels of an
// antialiased draw, with that key's edge key (GSEdgeKeyOf), as the edge function generated for it would.
__attribute__((ms_abi)) void DrawScanlineC(int pixels, int left, int top, const GSVertexSW& scan,
                                           GSScanlineLocalData& local);
__attribute__((ms_abi)) void DrawEdgeScanlineC(int pixels, int left, int top, const GSVertexSW& scan,
                                               GSScanlineLocalData& local);

// The routine that stands in for the generated function of key.
GSDrawScanlineFunction DrawScanlineCFor(uint64_t key);
