#pragma once

// The renderer base: GSState with what the renderers add to it. The concrete renderers derive from it.

#include <cstdint>

#include "moltra/GS/GSClut.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSState.h"

class GSTexture;

class GSRenderer : public GSState {
public:
    ~GSRenderer() override;

    // The render target that holds the palette at CBP in format CPSM, with its offset and scale; null when
    // the renderer keeps no such target.
    virtual GSTexture* FindPaletteSourceTexture(uint32_t cbp, uint32_t cpsm, uint32_t cbw, GSPoint& offset,
                                                float& scale, const GSSize& region);
};
