#pragma once

// The process-wide state of the GS renderer and the small queries the other GS parts make about it.
// Everything here is used from the host layer's GS thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Vsync modes passed through to the device.
namespace gs_vsync_mode {
inline constexpr uint8_t kDisabled = 0;
inline constexpr uint8_t kFifo = 1;
inline constexpr uint8_t kMailbox = 2;
}  // namespace gs_vsync_mode

extern GSRenderOptions ActiveGSOptions;
// The larger record of the emulator: the hotkey actions edit its GS part, and the host layer writes the
// current aspect mode and custom ratio into it before every vsync.
extern EmuCoreOptions ActiveEmuCoreOptions;
extern uint8_t ActiveGSRendererKind;
extern std::unique_ptr<GSDevice> ActiveGSDevice;
extern std::unique_ptr<GSRenderer> ActiveGSRenderer;
// The field history of the motion-adaptive deinterlacer; only its two low bits are used. It outlives
// devices: a rebuilt device goes on where the last one stopped.
extern uint32_t GSMotionAdaptiveBufferIndex;
// Bytes of local memory the texture cache's source uploads unswizzled, a statistic.
extern uint64_t GSUnswizzledBytes;
// The game plays a movie; the texture dumps read it.
extern uint8_t GSMoviePlaying;
// The renderer kind Auto stands for; 255 until the probe has run. Filled once and never cleared.
extern uint8_t RecommendedRendererKindCache;

// One graphics adapter as the device layers list them.
struct GSAdapterEntry {
    std::string name;
    std::vector<std::string> fullscreenModes;
    uint32_t maxTextureSize = 0;        // the largest texture width or height in pixels
    uint32_t maxUpscaleMultiplier = 0;  // GSMaxUpscaleForTextureSize of that size

    // Frees a list the device layers built: each entry's mode texts, then its name, then the list storage.
    static void DestroyList(std::vector<GSAdapterEntry>& list);
};
// "(Default)": the adapter entry that stands for the system's choice.
std::string_view GSDefaultAdapterName();

uint8_t GSCurrentRendererKind();
bool GSUsesGpuRenderer();
bool GSHasRenderWindow();
std::string_view GSRendererKindName(uint8_t kind);
// The cached kind for Auto; the first call runs the probe.
uint8_t GSRecommendedRendererKind();
// The render API a kind uses (gs_render_api): 3 D3D11, 12 OpenGL, 14 Vulkan, 15 D3D12; any other kind uses
// the API of the recommended kind.
uint8_t GSRendererKindToApi(uint8_t kind);
// "Disabled", "FIFO", "Mailbox"; "" for any other value.
std::string_view GSVSyncModeName(uint8_t mode);
uint32_t GSMaxUpscaleForTextureSize(uint32_t maxTextureSize);
// Primitive class of a PRIM type: 0 point, 1 line, 2 triangle, 3 sprite, 7 invalid.
uint8_t GSPrimClassOf(uint32_t primType);
// Vertices of one primitive of a class: 1 point, 2 line or sprite, 3 triangle, 0 for any other class.
uint32_t GSVerticesPerPrimClass(uint32_t primClass);
// Limits the record's upscale multiplier to what the active device can hold.
void GSClampUpscaleMultiplier(GSRenderOptions& options);
// Smallest and largest alpha byte of a block of RGBA8 pixels (stride in bytes).
void GSScanAlphaRange(uint8_t out[2], const uint8_t* pixels, int width, int rows, ptrdiff_t stride);

// One block of size bytes visible repeat times back to back; only one may exist at a time.
void* GSAllocateWrappedMemory(size_t size, size_t repeat);
void GSFreeWrappedMemory(void* base, size_t size, size_t repeat);
