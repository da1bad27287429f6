#pragma once

// The per-draw summary of the buffered primitives: bounds of positions, colours and texture coordinates,
// which of them are constant, NaN texture lanes and the filtering the GS would apply. GSState holds one
// and scans every draw right before the renderer sees it.

#include <cstdint>

class GSState;
struct GSVertexGuest;

class GSVertexTrace {
public:
    using ScanFunction = void (*)(GSVertexTrace& trace, const GSVertexGuest* vertices, const uint16_t* indices,
                                  uint32_t indexCount);

    // Bits of filter.
    static constexpr uint32_t kFilterMag = 1;        // mmag: TEX1.MMAG is LINEAR
    static constexpr uint32_t kFilterMin = 2;        // mmin: TEX1.MMIN is LINEAR or a LINEAR_MIPMAP mode
    static constexpr uint32_t kFilterLinear = 4;     // linear: what the GS uses over this draw's LOD range
    static constexpr uint32_t kFilterOptLinear = 8;  // optLinear: after the TextureFiltering option

    explicit GSVertexTrace(GSState* owner);

    // Fills the 64 entries of scanFunctions; the constructor calls it.
    void InstallScanFunctions();
    // Summarises indexCount indices of the buffer (a whole number of primitives) for primitive class
    // primClass (0 point, 1 line, 2 triangle, 3 sprite) with the state's draw registers. Nothing changes
    // for an index count of 0 or any other class.
    void Scan(const GSVertexGuest* vertices, int32_t vertexCount, const uint16_t* indices, uint32_t indexCount,
              int32_t primClass);

    uint8_t overflowReported = 0;
    GSState* state;
    ScanFunction scanFunctions[64] = {};
    uint32_t primClass = 7;
    int32_t minRgba[4] = {};
    float minXyzf[4] = {};
    float minUvq[4] = {};
    int32_t maxRgba[4] = {};
    float maxXyzf[4] = {};
    float maxUvq[4] = {};
    int32_t alphaMin = 0;
    int32_t alphaMax = 0;
    int32_t alphaTestMin = 0;
    int32_t alphaTestMax = 0;
    uint8_t alphaRangeValid = 0;
    uint32_t equalFlags = 0;
    uint32_t uvqNaN = 0;
    uint32_t filter = 0;
    float lodMin = 0.0f;
    float lodMax = 0.0f;

private:
    void RefineDepthEquality(const GSVertexGuest* vertices, int32_t vertexCount);
    void ComputeFiltering();
};

// The level of detail of one Q: K + 2^L x (-log2 |q|), with log2 taken from the exponent field and a
// cubic in the mantissa. The cubic is evaluated as fused multiply-adds in one fixed order, so every build
// gives the same bits.
float GSLodOfQ(float q, float k, uint32_t l);
