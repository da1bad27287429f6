#pragma once

// What the GPU devices share of a hardware draw's pipeline: the pixel-shader key's bit table, by the define each
// field feeds (each device writes the defines in an order of its own), and the pipeline selector with its hash.
// The selector bits mean what each device says they mean.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "moltra/GS/Renderers/HW/GSHWDrawPacket.h"

// A field of the 128-bit PixelShaderKey: its define, first bit (bit 0 the lowest of the first word) and width.
struct PixelShaderDefine {
    const char* name;
    uint8_t first_bit;
    uint8_t width;

    constexpr GSKeyField Field() const {
        return {static_cast<uint8_t>(first_bit / 32), static_cast<uint8_t>(first_bit % 32), width};
    }
};

// Every field, in bit order.
extern const std::array<PixelShaderDefine, 63> kPixelShaderDefines;

// The field of a define, or null.
const PixelShaderDefine* FindPixelShaderDefine(std::string_view name);

// Appends "#define <name> <decimal value>\n" for each name, in the order given. Every name must be in the table.
void AppendPixelShaderDefineLines(std::string& text, const PixelShaderKey& key, std::span<const char* const> names);

// Whether a pixel-shader key reads the target it draws into: the texture is the frame, the frame mask, the
// barrier destination-alpha modes (date 5 and up), a software blend that reads the destination, an alpha fail
// that keeps part of the frame, or a source that is the target itself (tex_hazard 1).
bool PixelShaderReadsTarget(const PixelShaderKey& key, uint32_t texHazard);

// A hardware draw's pipeline: the shader keys, the fixed-function state and 32 bits of the device's own.
struct HWPipelineSelector {
    PixelShaderKey ps;
    uint32_t bits = 0;
    BlendKey blend;  // its constant byte kept zero
    VertexShaderKey vs;
    DepthStencilKey depth;
    uint8_t colorMask = 0;

    bool operator==(const HWPipelineSelector& other) const;
    // RenderPipelineKeyHash over: the vertex-shader key, the pixel-shader key's bytes 8-15, its bytes 0-7, the
    // depth-stencil key, the colour mask, the blend word, the selector bits.
    uint64_t Hash() const;
};

struct HWPipelineSelectorHash {
    size_t operator()(const HWPipelineSelector& selector) const { return static_cast<size_t>(selector.Hash()); }
};
