#include "moltra/GS/Renderers/HW/GSRendererHW.h"

#include "moltra/GS/GSGlobals.h"

bool GSRendererHW::IsCoverageAlphaSupported() {
    return UsesCoverageAntialias() && ActiveGSDevice && ActiveGSDevice->HasFeature(gs_device_feature::kCoverageAlpha);
}

void GSRendererHW::DrawPrimitives() {}

GSTexture* GSRendererHW::FetchDisplayTexture(int, float&, int32_t&) {
    return nullptr;
}

GSTexture* GSRendererHW::FindPaletteSourceTexture(uint32_t, uint32_t, uint32_t, GSPoint&, float&, const GSSize&) {
    return nullptr;
}
