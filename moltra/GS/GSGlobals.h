#pragma once

// The process-wide state of the GS renderer and the small queries the other GS parts make about it.
// Everything here is used from the host layer's GS thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "moltra/GS/GSRenderOptions.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"

class GSRenderer;

namespace gs_renderer_kind {
inline constexpr uint8_t kDirect3D11 = 3;
inline constexpr uint8_t kNull = 11;
inline constexpr uint8_t kOpenGL = 12;
inline constexpr uint8_t kSoftware = 13;
inline constexpr uint8_t kVulkan = 14;
inline constexpr uint8_t kDirect3D12 = 15;
inline constexpr uint8_t kMetal = 17;
inline constexpr uint8_t kAuto = 255;
}  // namespace gs_renderer_kind

extern GSRenderOptions ActiveGSOptions;
extern uint8_t ActiveGSRendererKind;
extern std::unique_ptr<GSDevice> ActiveGSDevice;
extern std::unique_ptr<GSRenderer> ActiveGSRenderer;
// The field history of the motion-adaptive deinterlacer; only its two low bits are used. It outlives
// devices: a rebuilt device goes on where the last one stopped.
extern uint32_t GSMotionAdaptiveBufferIndex;

uint8_t GSCurrentRendererKind();
bool GSUsesGpuRenderer();
bool GSHasRenderWindow();
std::string_view GSRendererKindName(uint8_t kind);
uint32_t GSMaxUpscaleForTextureSize(uint32_t maxTextureSize);
// Primitive class of a PRIM type: 0 point, 1 line, 2 triangle, 3 sprite, 7 invalid.
uint8_t GSPrimClassOf(uint32_t primType);
// Limits the record's upscale multiplier to what the active device can hold.
void GSClampUpscaleMultiplier(GSRenderOptions& options);
// Smallest and largest alpha byte of a block of RGBA8 pixels (stride in bytes).
void GSScanAlphaRange(uint8_t out[2], const uint8_t* pixels, int width, int rows, ptrdiff_t stride);

// One block of size bytes visible repeat times back to back; only one may exist at a time.
void* GSAllocateWrappedMemory(size_t size, size_t repeat);
void GSFreeWrappedMemory(void* base, size_t size, size_t repeat);
