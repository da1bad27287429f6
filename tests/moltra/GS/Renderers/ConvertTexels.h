#pragma once

// Texels for the devices' copy and convert tests: patterns every conversion reads exactly, and the comparison of a
// read-back with its oracle by the destination's format.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/Common/GSTexture.h"

namespace convert_texels {

// Texel bytes that every conversion reads exactly: colours anything, depths with at most 24 significant bits in
// [0, 1), primitive ids whole numbers from -3 up.
inline std::vector<uint8_t> PatternFor(uint8_t f, size_t texels, uint32_t seed) {
    namespace format = gs_texture_format;
    std::mt19937 random(seed);
    const size_t bytesPerTexel = f == format::kUNorm16Color ? 8 : f == format::kUInt16 ? 2 : 4;
    std::vector<uint8_t> out(texels * bytesPerTexel);
    for (size_t i = 0; i < texels; ++i) {
        uint8_t* p = &out[i * bytesPerTexel];
        if (f == format::kDepthStencil || f == format::kFloat32) {
            const float d = static_cast<float>(random() & 0xFFFFFF) / 16777216.0f;
            std::memcpy(p, &d, 4);
        } else if (f == format::kPrimID) {
            const float id = static_cast<float>(static_cast<int32_t>(random() % 70000) - 3);
            std::memcpy(p, &id, 4);
        } else {
            for (size_t b = 0; b < bytesPerTexel; ++b) p[b] = static_cast<uint8_t>(random());
        }
    }
    return out;
}

// What a convert shader reads: depth for the depth conversions, primitive ids, the colour-clip target, else colour.
inline uint8_t SourceFormatOf(uint32_t shader) {
    namespace format = gs_texture_format;
    if (shader == shader_convert::kPrimIdToRgba8) return format::kPrimID;
    if (shader == shader_convert::kColclipResolve) return format::kUNorm16Color;
    return ConvertPipelineDefines(shader)[6].value ? format::kDepthStencil : format::kColor;  // HAS_FLOAT32_INPUT
}

// The 32-bit texel i of packed rows.
inline uint32_t PixelOf(const std::vector<uint8_t>& bytes, size_t i) {
    uint32_t p;
    std::memcpy(&p, &bytes[i * 4], 4);
    return p;
}

// Bytes within one for UNORM formats, words and floats exactly; reports the first element that differs.
inline void ExpectSameTexels(uint8_t f, const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                             const std::string& what) {
    namespace format = gs_texture_format;
    ASSERT_EQ(got.size(), want.size()) << what;
    const bool unorm = f == format::kColor || f == format::kUNorm16Color;
    const size_t step = f == format::kUNorm16Color || f == format::kUInt16 ? 2 : (unorm ? 1 : 4);
    for (size_t at = 0; at < got.size(); at += step) {
        uint32_t g = 0, w = 0;
        std::memcpy(&g, &got[at], step);
        std::memcpy(&w, &want[at], step);
        const bool same = unorm ? std::abs(static_cast<int64_t>(g) - static_cast<int64_t>(w)) <= 1 : g == w;
        if (!same) {
            ADD_FAILURE() << what << ": element " << at / step << " is " << std::hex << g << ", expected " << w;
            return;
        }
    }
}

}  // namespace convert_texels
