#pragma once

// The record of one hardware draw: what the hardware renderer hands to the device (slot 36) and what the
// draw dump prints. The selector records are raw bit fields; the dump names their fields.

#include <cstdint>
#include <vector>

#include "moltra/GS/GSLocalMemory.h"

class GSTexture;
struct GSVertexGuest;

struct PixelShaderKey {
    uint32_t words[4] = {};
};

struct VertexShaderKey {
    uint8_t bits = 0;  // expand mode in bits 4-6
};

struct BlendKey {
    // byte 0: bit 0 enable, bit 1 constant enable, bits 2-7 colour operation; bytes 1 and 2: colour and alpha
    // factors (source low four bits, destination high four bits); byte 3: the blend constant.
    uint8_t bytes[4] = {};
};

struct SamplerKey {
    uint8_t bits = 0;

    constexpr bool tau() const { return bits & 0x01; }   // wrap U
    constexpr bool tav() const { return bits & 0x02; }   // wrap V
    constexpr bool biln() const { return bits & 0x04; }  // bilinear magnification
    // 0 Nearest, 1 Linear, 2 Nearest_Mipmap_Nearest, 3 Nearest_Mipmap_Linear, 4 Linear_Mipmap_Nearest,
    // 5 Linear_Mipmap_Linear.
    constexpr uint32_t triln() const { return (bits >> 3) & 0x7; }
    constexpr bool lodclamp() const { return bits & 0x40; }
};

struct DepthStencilKey {
    uint8_t bits = 0;
};

struct SecondPassAlphaTest {
    PixelShaderKey ps;
    uint8_t flags = 0;  // bit 0 enable, 1 require_one_barrier, 2 require_full_barrier
    uint8_t colorMask = 0;
    DepthStencilKey depth;
    float alphaReference = 0.0f;
};

struct BlendMultiPass {
    BlendKey blend;
    uint8_t flags = 0;  // bit 0 enable, bit 1 no colour 1, bits 2-4 hardware blend, bits 5-6 dither
};

struct VertexConstants {
    float vertexScale[2] = {};
    float vertexOffset[2] = {};
    float textureScale[2] = {};
    float textureOffset[2] = {};
    float pointSize[2] = {};
    uint32_t maxDepth = 0;
    float lineAA1Width = 0.0f;
};
static_assert(sizeof(VertexConstants) == 48);

struct PixelConstants {
    float fogColorAref[4] = {};
    float wh[4] = {};
    float taMaxDepthAf[4] = {};
    int32_t fbMask[4] = {};
    float halfTexel[4] = {};
    float minMax[4] = {};
    float lodParams[4] = {};
    float stRange[4] = {};
    int32_t channelShuffle[4] = {};
    float channelShuffleOffset[2] = {};
    float tcOffsetHack[2] = {};
    float stScale[2] = {};
    float padding0[2] = {};
    float ditherMatrix[4][4] = {};
    float scaleFactor[4] = {};
    float lineCovScale = 0.0f;
    float padding1[3] = {};
};
static_assert(sizeof(PixelConstants) == 272);

struct GSHWDrawPacket {
    GSTexture* colorTarget = nullptr;
    GSTexture* depthTarget = nullptr;
    GSTexture* sourceTexture = nullptr;
    GSTexture* paletteTexture = nullptr;
    const GSVertexGuest* vertices = nullptr;
    uint32_t vertexCount = 0;
    const uint16_t* indices = nullptr;
    uint32_t indexCount = 0;
    uint32_t indicesPerPrimitive = 0;
    std::vector<uint32_t> primitiveBatches;  // primitives per batch, used under full barriers
    std::vector<GSRect> batchBoundingBoxes;  // one per batch
    GSRect scissor;
    GSRect drawArea;
    GSRect sampleArea;
    uint8_t topology = 0;  // 0 point, 1 line, 2 triangle
    PixelShaderKey ps;
    VertexShaderKey vs;
    BlendKey blend;
    SamplerKey sampler;
    uint8_t colorMask = 0;  // low four bits
    DepthStencilKey depth;
    uint8_t requireOneBarrier = 0;
    uint8_t requireFullBarrier = 0;
    uint32_t texHazard = 0;        // 0 none, 1 the source is the colour target, 2 the source is the depth target
    uint8_t destinationAlpha = 0;  // 0 off, 1 stencil, 2 stencil-one, 3 primitive-id tracking, 4 full
    uint8_t datm = 0;
    uint8_t lineExpand = 0;
    SecondPassAlphaTest alphaSecondPass;
    BlendMultiPass blendMultiPass;
    VertexConstants cbVs;
    PixelConstants cbPs;
    uint8_t colclipMode = 0;    // 0 no modify, 1 convert only, 2 resolve only, 3 convert and resolve, 4 early resolve
    uint64_t colclipFrame = 0;  // the FRAME register of the colour-clip pass
    GSRect colclipUpdateArea;   // updated by the device
};
