#pragma once
// The renderer-layer configuration: from the environment, into the renderer's option record, and the renderer's
// folders derived from it.

#include <cstdint>

#include "common/EnvOptions.h"
#include "ext/mqgs/layer/Mqgs.h"
#include "moltra/GS/GSRenderOptions.h"

// The record mqgsOpenFromEnvironment opens with: the initial values with the runtime's own changes (shader cache
// off, half-pixel offset and downscale 0, no vertex-shader expansion, two queued vsyncs), then ZOR7_VSYNC,
// ORUN_MQGS_CACHE, the preset's multiplier, ZOR7_AA, ZOR7_AF, the hidden ZOR7_TEST_RENDER_SCALE (which writes
// its line to standard error) and ORUN_MQGS_RESOURCES. Malformed values leave the defaults.
MqgsConfig mqgsConfigFromEnvironment(const EnvironmentLookup& env, float displayAspect, int32_t resolutionMultiplier);

// The light-gun border's picture width unit of a display aspect: 16 for exactly 16/9, 14 for 14/9, else 4.
uint32_t mqgsBorderWidthUnitFor(float displayAspect);

// The renderer kind a backend asks for: 1 Direct3D 12, 2 Vulkan, 3 the software renderer, any other Direct3D 11.
uint8_t mqgsRendererKindOf(int32_t backend);

// The renderer's options from the configuration, starting from the record's defaults; MQGS_GS_OPTS is read on
// every call.
GSRenderOptions& mqgsBuildGsOptions(GSRenderOptions& out, const MqgsConfig& config);

// Rewrites the renderer's folders from the configuration and creates the textures folder (and the cache folder
// when the shader cache is on); creation failures are ignored.
void mqgsSetupRendererFolders(const MqgsConfig& config);
