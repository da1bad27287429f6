#pragma once

// The GPU renderer. Until its texture cache exists it holds no render targets, so it finds no palette in
// one.

#include "moltra/GS/GSRenderer.h"

class GSRendererHW : public GSRenderer {
public:
    GSTexture* FindPaletteSourceTexture(uint32_t cbp, uint32_t cpsm, uint32_t cbw, GSPoint& offset, float& scale,
                                        const GSSize& region) override;
};
