#pragma once

// The setup function in ordinary code, for every setup key; generated setup functions must write the same
// bytes. It turns a primitive's per-pixel gradients into the local record's per-lane start values (skip),
// the 8-pixel steps (step8) and, for sprites and flat colour, the per-primitive values. It reads the draw's
// key from the local record's constants.

#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"

__attribute__((ms_abi)) void SetupPrimC(const GSVertexSW* vertices, const uint16_t* index, const GSVertexSW& dscan,
                                        GSScanlineLocalData& local);
