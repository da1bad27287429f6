/*
 * Supplies the base renderer's default palette lookup, which finds no target.
 */
#include "moltra/GS/GSRenderer.h"

GSRenderer::~GSRenderer() = default;

GSTexture* GSRenderer::FindPaletteSourceTexture(uint32_t, uint32_t, uint32_t, GSPoint&, float&, const GSSize&) {
    return nullptr;
}
