#pragma once

// The draw-state selection of a rasterised draw: from the GS core's drawing state, the record's scanline key
// and per-draw constants. The software renderer and the hardware renderer's CPU primitive path both select
// through it; what differs between them (where texture copies and per-draw storage come from, how long they
// live) is the supply.

#include <cstddef>
#include <cstdint>

#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"
#include "moltra/GS/Renderers/SW/GSTextureCacheSW.h"

namespace isa_native {

class GSRasterizerData;

// What the selection takes from the renderer that draws the record.
class GSSwDrawSupply {
public:
    virtual ~GSSwDrawSupply() = default;

    // The copy of texture level `level` of (tex0, texa) with rows of 2^tw0 texels (0: the copy's own
    // choice), which must hold the texels of rect; null drops the draw.
    virtual GSTextureCacheSW::Texture* TextureLevel(int level, uint64_t tex0, uint64_t texa, uint32_t tw0,
                                                    const GSRect& rect) = 0;
    // 32-byte aligned storage that lives as long as the record.
    virtual void* DrawStorage(size_t bytes) = 0;
    // The expanded dither rows of DIMX (ExpandDitherMatrix), valid as long as the record.
    virtual const int16_t* DitherRows(uint64_t dimx) = 0;

    // Set by the selection: rows of its row length every texture copy must hold (region repeat reads past
    // the texture), 0 when the draw needs no more than the texture.
    uint32_t textureMinRows = 0;
};

// The dither rows of a DIMX value: per row 8 x i16 (e0, e0, e1, e1, ...), then 8 x i16 (e0, 0, e1, 0, ...).
void ExpandDitherMatrix(int16_t (&rows)[64], uint64_t dimx);

// A one-entry cache of the expanded dither matrix, recomputed only when DIMX changes.
class GSDitherCache {
public:
    const int16_t* Rows(uint64_t dimx);
    uint64_t Expansions() const { return m_expansions; }

    static constexpr size_t kRowsBytes = 128;

private:
    uint64_t m_dimx = 0;
    uint64_t m_expansions = 0;
    alignas(32) int16_t m_rows[64] = {};
};

// Converts the GS core's vertex list into out (room for the list rounded up to even) by the draw's
// primitive class, PRIM.TME, PRIM.FST and whether Q is divided out here.
void GSConvertSwVertices(const GSState& gs, uint32_t primClass, GSVertexSW* out);

// Fills the record's key and constants from gs's drawing state, for the record's primitive class, bounds,
// scissor and converted vertices; false drops the draw (a 24-bit frame with the destination-alpha test, a
// draw that writes nothing, a texture level the supply cannot give).
bool GSSelectSwDrawState(GSState& gs, GSRasterizerData& data, GSSwDrawSupply& supply);

}  // namespace isa_native
