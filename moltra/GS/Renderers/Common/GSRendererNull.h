#pragma once

// The renderer of kind "Null": it keeps the GS state and presents, but draws nothing and has no display
// texture, so every shown frame is the overlay alone.

#include "moltra/GS/Renderers/Common/GSRenderer.h"

class GSRendererNull : public GSRenderer {
public:
    // Nothing is drawn, so no antialiased primitive needs the coverage replacement.
    bool IsCoverageAlphaSupported() override { return false; }
    void DrawPrimitives() override {}
    GSTexture* FetchDisplayTexture(int, float&, int32_t&) override { return nullptr; }
    // The base vsync; then the upload records go, since no texture cache reads them.
    void OnVSync(uint32_t field, bool registersWritten, bool idle) override;
};
