#pragma once

// The GPU renderer. Until its texture cache exists it holds no render targets, so it finds no palette in
// one, and it draws nothing: a flushed batch is dropped.

#include "moltra/GS/GSRenderer.h"

class GSRendererHW : public GSRenderer {
public:
    void DrawPrimitives() override;
    GSTexture* FindPaletteSourceTexture(uint32_t cbp, uint32_t cpsm, uint32_t cbw, GSPoint& offset, float& scale,
                                        const GSSize& region) override;
};
