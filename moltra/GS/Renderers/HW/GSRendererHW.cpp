#include "moltra/GS/Renderers/HW/GSRendererHW.h"

void GSRendererHW::DrawPrimitives() {}

GSTexture* GSRendererHW::FindPaletteSourceTexture(uint32_t, uint32_t, uint32_t, GSPoint&, float&, const GSSize&) {
    return nullptr;
}
