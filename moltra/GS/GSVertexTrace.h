#pragma once

// The per-draw summary of the buffered primitives: bounds of positions, colours and texture coordinates,
// which of them are constant, NaN texture lanes and the filtering the GS would apply. GSState holds one.

#include <cstdint>

class GSState;
struct GSVertexGuest;

class GSVertexTrace {
public:
    using ScanFunction = void (*)(GSVertexTrace& trace, const GSVertexGuest* vertices, const uint16_t* indices,
                                  uint32_t indexCount);

    // No scan routines are installed here: every entry of scanFunctions stays null and nothing is scanned.
    explicit GSVertexTrace(GSState* owner) : state(owner) {}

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
};
