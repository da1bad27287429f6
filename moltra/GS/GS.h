#pragma once

// The GS renderer's entry points: the host layer's GS thread opens, configures, feeds and closes the one
// renderer of the process through these functions. They change the active options, renderer kind, device
// and renderer (GSGlobals.h); every one runs on the GS thread, and all but GSopen expect the renderer open.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "moltra/GS/GSRegisters.h"
#include "moltra/GS/GSRenderOptions.h"

class GSDevice;

bool GSopen(const GSRenderOptions& options, uint8_t rendererKind, GSPrivilegedRegisters* registers, uint8_t vsyncMode,
            bool allowThrottle);
void GSshutdown();
// Replaces the device, the renderer or both; a new renderer takes the old one's state through a savestate.
// A device that cannot be made falls back to previousOptions; a second failure ends the process.
bool GSreopen(bool recreateDevice, bool recreateRenderer, uint8_t rendererKind,
              const std::optional<GSRenderOptions>& previousOptions);
// Makes newOptions the live record: a full reopen when the device settings changed, a renderer rebuild when
// the software threads did, otherwise the changes are applied in place.
void GSUpdateConfig(const GSRenderOptions& newOptions);
// A vsync record: the display circuits from the registers, the vsync flush, then the renderer's vsync.
void GSVBlank(uint32_t field, uint8_t registersWritten);
void GSSetCsrHigh(uint32_t value);
void GSResetRenderer(bool hard);
void GSResizeRenderWindow(uint32_t width, uint32_t height, float scale);
void GSApplyVSyncMode(uint8_t mode, bool allowThrottle);
bool GSRedrawLastFrame();
bool GSGrabFrameToMemory(uint32_t width, uint32_t height, bool keepAspect, bool internalResolution, uint32_t& outWidth,
                         uint32_t& outHeight, std::vector<uint32_t>& pixels);

// The construction steps shared by GSopen and GSreopen. A failed device leaves none behind.
bool GSCreateDevice(uint8_t rendererKind, uint8_t vsyncMode, bool allowThrottle);
bool GSCreateRenderer(uint8_t rendererKind, GSPrivilegedRegisters* registers);
// The renderer kind of the active device for a requested kind: Vulkan where the Vulkan device serves a Direct3D
// request, so that the renderer, its shaders and its options follow the device that runs.
uint8_t GSKindOfActiveDevice(uint8_t rendererKind);

// A row of GSCreateDevice's table: makes the device of one render API, null when it cannot. An API that
// Direct3D 11, Direct3D 12 or Vulkan can use and that has no row gets the headless device.
using GSDeviceFactory = std::function<std::unique_ptr<GSDevice>()>;
// Installs the row of a render API (gs_render_api); an empty factory removes it.
void GSSetDeviceFactory(uint8_t api, GSDeviceFactory factory);
// The row of a render API; empty when none is installed or the API is unknown.
const GSDeviceFactory& GSDeviceFactoryFor(uint8_t api);
// The render API whose row serves a request for `api`: its own row when installed; for Direct3D 11 or 12 without
// one (the native Linux build has no Direct3D device), the Vulkan row when installed; otherwise `api` itself, which
// the headless device serves. GSCreateDevice takes the Vulkan row for a Direct3D kind only (the software kind keeps
// the headless device) and falls back from it to the headless device when that device cannot start.
uint8_t GSDeviceApiServing(uint8_t api);
// Whether the line naming the device that serves a Direct3D request has been printed; it is printed once per
// process, however often the device is made again.
extern bool GSDeviceChoiceNamed;
