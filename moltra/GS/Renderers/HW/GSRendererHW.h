#pragma once

// The GPU renderer. Until its texture cache exists it holds no render targets: it finds no palette or
// display texture in one, it draws nothing (a flushed batch is dropped), and every other slot keeps the
// base behaviour.

#include "moltra/GS/Renderers/Common/GSRenderer.h"

class GSRendererHW : public GSRenderer {
public:
    // The coverage replacement of antialiased primitives needs the device's coverage-alpha feature.
    bool IsCoverageAlphaSupported() override;
    void DrawPrimitives() override;
    GSTexture* FetchDisplayTexture(int circuit, float& scale, int32_t& yOffset) override;
    GSTexture* FindPaletteSourceTexture(uint32_t cbp, uint32_t cpsm, uint32_t cbw, GSPoint& offset, float& scale,
                                        const GSSize& region) override;
};
