#pragma once

// What the convert shaders write for each texel they sample: one rule per shader, the meaning every device's
// shader must have. The headless device draws through these rules; the GPU devices' shaders are checked against
// them.
//
// A rule reads the texel as the sampler returns it: four channels in 0..1 for a colour texture (red first),
// the depth in the first channel for a depth or float texture. Colour bytes are the channels times 255,
// rounded to nearest, ties to even; a depth d stands for the 32-bit value z = trunc(d x 2^32), at most
// 0xFFFFFFFF, and a value z is written as the depth z x 2^-32. A bilinear copy applies the rule to each of
// the four texels around the sample point and weights the results (so a depth made from colour bytes is
// filtered as a depth); a copy that writes words reads the nearest texel.

#include <cstdint>
#include <span>

// A sampled or written texel.
struct GSConvertValue {
    float channels[4] = {};  // colour channels, or the depth in channels[0]
    uint32_t word = 0;       // the value an integer target (16- or 32-bit unsigned) receives
};

enum class GSConvertOutput : uint8_t {
    Color,    // channels, stored through the write mask
    Depth,    // channels[0] into a depth or float target
    Word,     // word into an integer target, kept to its width
    Stencil,  // word 1 where the texel passes and stencil 1 is written, 0 where it is discarded
};

struct GSConvertShaderRule {
    uint32_t shader;  // the shader_convert index
    GSConvertOutput output;
    GSConvertValue (*apply)(const GSConvertValue& sampled);
};

// The rules in shader order. The convert shaders without a rule address their source by the destination pixel
// (DOWNSAMPLE_COPY, RGBA_TO_8I, RGB5A1_TO_8I, CLUT_4, CLUT_8) or take constants (YUV, below).
std::span<const GSConvertShaderRule> GSConvertShaderRules();
// The rule of one shader; null for a shader without one.
const GSConvertShaderRule* GSConvertShaderRuleOf(uint32_t shader);

// The conversions the rules are made of.
uint32_t GSConvertByteOf(float channel);     // round(channel x 255), channel clamped to 0..1
uint32_t GSConvertDepthWord(float depth);    // trunc(depth x 2^32), clamped to 0..0xFFFFFFFF
float GSConvertDepthOfWord(uint64_t value);  // value x 2^-32, rounded to the nearest float

// YUV: the colour the external write stores for its EMODA and EMODC fields. EMODC 0 keeps RGB, 1 puts Y in all
// three, 2 writes Y, Cb, Cr (BT.601, full range, chroma centred on 0.5), 3 alpha in all three; EMODA 0 keeps
// alpha, 1 writes Y, 2 Y / 2, 3 zero.
GSConvertValue GSConvertYuv(const GSConvertValue& sampled, uint32_t emoda, uint32_t emodc);
