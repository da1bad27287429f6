// GSDevice11: the slots that draw. The circuit merge, the interlace, FXAA, shade-boost and CAS filters, the
// stretch copies, the present into the back buffer, the palette and CLUT conversions, the filtered downscale and
// the hardware draw are not drawn by this device: each leaves its destination as it is.

#include "moltra/GS/Renderers/DX11/GSDevice11.h"

void GSDevice11::ApplyCircuitMerge(const std::array<GSTexture*, 3>&, const std::array<GSRectF, 3>&, GSTexture*,
                                   const std::array<GSRectF, 3>&, uint64_t, uint64_t, uint32_t, bool) {}

void GSDevice11::ApplyInterlaceFilter(GSTexture*, const GSRectF&, GSTexture*, const GSRectF&, uint32_t, bool,
                                      const GSShaderConstants&) {}

void GSDevice11::DoFXAA(GSTexture*, GSTexture*) {}

void GSDevice11::ApplyShadeBoost(GSTexture*, GSTexture*, const GSShaderConstants&) {}

bool GSDevice11::ApplyCasSharpen(GSTexture*, GSTexture*, bool, const GSCasConstants&) {
    return false;
}

void GSDevice11::StretchCopy(GSTexture*, const GSRectF&, GSTexture*, const GSRectF&, uint32_t, bool) {}

void GSDevice11::PresentToBackbuffer(GSTexture*, const GSRectF&, GSTexture*, const GSRectF&, uint32_t, float, bool) {}

void GSDevice11::BuildClutTexture(GSTexture*, float, int32_t, int32_t, GSTexture*, uint32_t, uint32_t) {}

void GSDevice11::ConvertToPaletteIndices(GSTexture*, float, uint32_t, uint32_t, uint32_t, uint32_t, GSTexture*,
                                         uint32_t) {}

void GSDevice11::DownscaleFiltered(GSTexture*, GSTexture*, int32_t, const GSPoint&, const GSRectF&) {}

void GSDevice11::ExecuteHWDraw(GSHWDrawPacket&) {}

void GSDevice11::ResetSamplerCache() {}
