#pragma once

// The renderer base as the local memory and the CLUT see it. The renderers derive from it; the rest of its
// interface (presentation, vsync, draws) belongs to the GS core.

#include <cstdint>

#include "moltra/GS/GSClut.h"
#include "moltra/GS/GSLocalMemory.h"

class GSTexture;

class GSRenderer {
public:
    virtual ~GSRenderer();

    // The render target that holds the palette at CBP in format CPSM, with its offset and scale; null when
    // the renderer keeps no such target.
    virtual GSTexture* FindPaletteSourceTexture(uint32_t cbp, uint32_t cpsm, uint32_t cbw, GSPoint& offset,
                                                float& scale, const GSSize& region);
};
