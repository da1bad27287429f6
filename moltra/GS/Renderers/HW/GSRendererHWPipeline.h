#pragma once

// What the per-draw pipeline set-up steps share: the device's features, the key codes they write and the
// edits of the working TEST register. Renderer-internal; nothing outside Renderers/HW includes it.

#include <cstdint>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"

namespace gs_hw {

inline bool DeviceHas(uint32_t feature) {
    return ActiveGSDevice && ActiveGSDevice->HasFeature(feature);
}
// Either kind of texture barrier.
inline bool DeviceHasBarriers() {
    return DeviceHas(gs_device_feature::kTextureBarrier) || DeviceHas(gs_device_feature::kFramebufferCopy);
}

// GS alpha tests.
inline constexpr uint32_t kAtstAlways = 1, kAtstLess = 2, kAtstLequal = 3, kAtstEqual = 4, kAtstGequal = 5,
                          kAtstGreater = 6, kAtstNotequal = 7;
// The pixel-shader key's fail modes (afail), above the four GS ones.
inline constexpr uint32_t kAfailRgbOnlyDsb = 4, kAfailRgbOnlySwZ = 5;
// Shader tests (atst).
inline constexpr uint32_t kShaderAtstNone = 0, kShaderAtstLequal = 1, kShaderAtstGequal = 2, kShaderAtstEqual = 3,
                          kShaderAtstNotequal = 4;
// aa1 and rov_depth codes.
inline constexpr uint32_t kAa1Line = 1, kAa1Triangle = 2, kAa1TriangleSwZ = 3;
inline constexpr uint32_t kRovReadWrite = 1, kRovReadOnly = 2;
// colormask bits.
inline constexpr uint8_t kMaskRgb = 0x7, kMaskAlpha = 0x8, kMaskRgba = 0xF;
// tex_hazard.
inline constexpr uint32_t kHazardRenderTarget = 1, kHazardDepth = 2;
// Blend factor codes of BlendKey and its operations.
inline constexpr uint32_t kFactorCs = 0, kFactorInvCs = 1, kFactorCd = 2, kFactorInvCd = 3, kFactorCs1 = 4,
                          kFactorInvCs1 = 5, kFactorAs = 6, kFactorInvAs = 7, kFactorAd = 8, kFactorInvAd = 9,
                          kFactorAs1 = 10, kFactorInvAs1 = 11, kFactorCf = 12, kFactorInvCf = 13, kFactorOne = 14,
                          kFactorZero = 15;
inline constexpr uint32_t kOpAdd = 0, kOpSubtract = 1, kOpReverseSubtract = 2;
// destination_alpha methods.
inline constexpr uint8_t kDateOff = 0, kDateStencil = 1, kDateStencilOne = 2, kDatePrimId = 3, kDateFull = 4;

inline void SetTestAtst(GIFRegTEST& t, uint32_t atst) {
    t.raw = (t.raw & ~uint64_t{0xE}) | uint64_t{atst & 7} << 1;
}
inline void SetTestAfail(GIFRegTEST& t, uint32_t afail) {
    t.raw = (t.raw & ~uint64_t{0x3000}) | uint64_t{afail & 3} << 12;
}
inline void ClearTestAte(GIFRegTEST& t) { t.raw &= ~uint64_t{1}; }

// Whether the 16-bit frame format class (and the alpha byte) of a PSM.
inline bool FormatHasAlpha(uint32_t psmCode) { return (FrameMaskOf(psmCode) & 0xFF000000u) != 0; }

}  // namespace gs_hw
