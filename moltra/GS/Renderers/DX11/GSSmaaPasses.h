#pragma once

// The Direct3D 11 side of the host layer's SMAA pass: the lookup textures, samplers and pipeline states, the
// shader compilation, the two per-size render targets, the three full-screen passes with the pipeline state saved
// and restored around them. There is no Direct3D 11 device on this system, so the built-in passes make nothing
// and every call answers false; a test installs its own.

#include <cstdint>
#include <span>
#include <string>

class GSDevice;
class GSTexture;

struct GSSmaaMacro {
    std::string name;
    std::string value;
};

class GSSmaaPasses {
public:
    virtual ~GSSmaaPasses() = default;
    // The immutable area and search textures with their views, the linear and point samplers and the
    // rasterizer, depth-stencil and blend states, once per device.
    virtual bool CreateLookupResources(GSDevice& device) = 0;
    // Compiles vs_tri, ps_edge, ps_weights and ps_blend from the source; on failure the failing entry point and
    // the compiler's message.
    virtual bool CompileShaders(GSDevice& device, const std::string& source, std::span<const GSSmaaMacro> macros,
                                std::string& failedEntry, std::string& message) = 0;
    // The edges and weights render targets of that size.
    virtual bool CreateTargets(GSDevice& device, int32_t width, int32_t height) = 0;
    // Edge detection, blending weights and neighbourhood blending from source into destination.
    virtual bool RunPasses(GSDevice& device, GSTexture* source, GSTexture* destination) = 0;
    // Drops everything made for the device.
    virtual void Release() = 0;
};

// The passes in use: the built-in ones unless a test installed others (null puts the built-in ones back).
GSSmaaPasses& ActiveSmaaPasses();
void SetSmaaPasses(GSSmaaPasses* passes);
