#pragma once

// The convert pipelines every GPU device makes, in one numbering: one pipeline per selector of
// ConvertPipelineSelectorList, in its order. The first 41 are the shader variants (a shader with or without
// depth output and bilinear conversion), the last 32 the COPY and RTA_CORRECTION pipelines of each colour write
// mask. A selector has the layout of a convert-shader descriptor: bits 0-7 the shader, 8-15 the colour write
// mask, bit 16 depth output, bit 17 bilinear. What each pipeline renders into and the switches its shader text
// is compiled with follow from the selector alone.

#include <array>
#include <cstdint>

inline constexpr uint32_t kConvertPipelineCount = 73;
inline constexpr uint32_t kConvertVariantPipelineCount = 41;
inline constexpr uint32_t kConvertCopyMaskPipelines = 41;           // COPY with mask m is 41 + m
inline constexpr uint32_t kConvertRtaCorrectionMaskPipelines = 57;  // RTA_CORRECTION with mask m is 57 + m
inline constexpr uint8_t kNoConvertPipeline = 0xFF;
inline constexpr uint32_t kConvertVariantsPerShader = 4;  // depth output + 2 x bilinear

inline constexpr uint32_t kConvertDepthOutputBit = 1u << 16;
inline constexpr uint32_t kConvertBilinearBit = 1u << 17;

constexpr uint32_t ConvertSelectorShader(uint32_t selector) {
    return selector & 0xFF;
}
constexpr uint32_t ConvertSelectorMask(uint32_t selector) {
    return (selector >> 8) & 0xFF;
}
constexpr bool ConvertSelectorDepth(uint32_t selector) {
    return selector & kConvertDepthOutputBit;
}
constexpr bool ConvertSelectorBilinear(uint32_t selector) {
    return selector & kConvertBilinearBit;
}

const std::array<uint32_t, kConvertPipelineCount>& ConvertPipelineSelectorList();
// The pipeline number of each shader's variants (0 to 40), kNoConvertPipeline where the shader has no such
// variant; COPY and RTA_CORRECTION have only their mask pipelines.
using ConvertPipelineVariants = std::array<std::array<uint8_t, kConvertVariantsPerShader>, 29>;
const ConvertPipelineVariants& ConvertPipelineVariantTable();
// The pipeline of a key (a selector): COPY and RTA_CORRECTION without flags take their mask pipeline, other keys
// the variant of their flags; kNoConvertPipeline for a key naming no pipeline.
uint32_t ConvertPipelineIndexForKey(uint32_t key);

// DEPTH_COPY and RGBA8_TO_DEPTH32 to DEPTH32_TO_DEPTH24.
bool ConvertShaderWritesDepth(uint32_t shader);
// The four DATM shaders: they write stencil and no colour.
bool ConvertShaderWritesStencil(uint32_t shader);

// The texture format (gs_texture_format) a selector's pipeline renders into: the depth-stencil format with depth
// output; 16- or 32-bit unsigned integers for the word-writing shaders; one float for depth written as colour;
// RGBA8 or RGBA16 for colour; none for the DATM shaders, which write stencil only.
uint8_t ConvertPipelineTargetFormat(uint32_t selector);

// The switches a selector's shader is compiled with, in their order: PRIMID_MAX, PRIMID_MIN, HAS_BILN,
// HAS_STENCIL_OUTPUT, HAS_INTEGER_OUTPUT, HAS_DEPTH_OUTPUT, HAS_FLOAT32_INPUT, HAS_FLOAT32_OUTPUT.
struct ConvertPipelineDefine {
    const char* name;
    int32_t value;
};
inline constexpr int32_t kPrimIdMax = 16777215;
inline constexpr int32_t kPrimIdMin = -1;
std::array<ConvertPipelineDefine, 8> ConvertPipelineDefines(uint32_t selector);
