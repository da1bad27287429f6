#pragma once

// The software renderer's vertex conversion: GS vertices as the GIF wrote them into the software vertices
// the rasterizer and the setup functions read. One routine per primitive class, texture-coordinate mode and
// place of the perspective division, chosen once per draw from a table of 32 entries indexed by
// ((primClass x 2 + TME) x 2 + FST) x 2 + qDivide.

#include <cstdint>

#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"

using GSVertexConverter = void (*)(const GSContextRegisters& context, GSVertexSW* dst, const GSVertexGuest* src,
                                   int32_t count);

extern GSVertexConverter SwVertexConverterTable[32];

constexpr int GSVertexConverterIndex(uint32_t primClass, bool tme, bool fst, bool qDivide) {
    return static_cast<int>(((primClass * 2 + tme) * 2 + fst) * 2 + qDivide);
}

// Fills the table; called whenever a renderer is created, whatever its kind.
void FillSwVertexConverterTable();

namespace gs_sw_convert {

void ConvertUntextured(const GSContextRegisters& ctx, GSVertexSW* dst, const GSVertexGuest* src, int32_t count);
void ConvertStq(const GSContextRegisters& ctx, GSVertexSW* dst, const GSVertexGuest* src, int32_t count);
void ConvertStqDivided(const GSContextRegisters& ctx, GSVertexSW* dst, const GSVertexGuest* src, int32_t count);
void ConvertUv(const GSContextRegisters& ctx, GSVertexSW* dst, const GSVertexGuest* src, int32_t count);
void ConvertSpriteUntextured(const GSContextRegisters& ctx, GSVertexSW* dst, const GSVertexGuest* src,
                             int32_t count);
void ConvertSpriteStq(const GSContextRegisters& ctx, GSVertexSW* dst, const GSVertexGuest* src, int32_t count);
void ConvertSpriteStqDivided(const GSContextRegisters& ctx, GSVertexSW* dst, const GSVertexGuest* src,
                             int32_t count);
void ConvertSpriteUv(const GSContextRegisters& ctx, GSVertexSW* dst, const GSVertexGuest* src, int32_t count);

}  // namespace gs_sw_convert
