#pragma once

// Names of GS register field values, pixel formats and performance counters for dumps and logs, and the
// pixel-format relation tables. All pure; safe from any thread.

#include <cstdint>

const char* GSPsmName(uint32_t psm);
const char* GSPrimTypeName(uint32_t value);
const char* GSPrimClassName(uint32_t value);
const char* GSPrmodeContName(uint32_t value);
const char* GSAlphaTestName(uint32_t value);
const char* GSAlphaFailName(uint32_t value);
const char* GSDestAlphaModeName(uint32_t value);
const char* GSDepthTestName(uint32_t value);
const char* GSLodMethodName(uint32_t value);
const char* GSMagFilterName(uint32_t value);
// The reserved values 6 and 7 have no name: null.
const char* GSMinFilterName(uint32_t value);
const char* GSTextureComponentsName(uint32_t value);
const char* GSTextureFunctionName(uint32_t value);
const char* GSWrapModeName(uint32_t value);
const char* GSScanMaskName(uint32_t value);
// Null for the hardware indices 10-12, "" past the end.
const char* GSPerfCounterName(uint32_t index, bool hardware);

// Channel masks: bit 0 R, 1 G, 2 B, 3 A.
uint32_t GSPsmChannelMask(uint32_t psm);
uint32_t GSWrittenChannelMask(uint32_t psm, uint32_t fbmsk);

// A row of a 64 x 64 relation table: bit b of the row is bit b % 32 of word b / 32.
struct GSPsmRow {
    uint32_t words[2];
};

bool GSPsmBitsCompatible(uint32_t a, uint32_t b);
bool GSPsmSameSwizzle(uint32_t a, uint32_t b);
bool GSPsmBitsOverlap(uint32_t a, uint32_t b);
bool GSBitsOverlapAtBase(uint32_t bp1, uint32_t psm1, uint32_t bp2, uint32_t psm2);
GSPsmRow GSDisjointBitsRow(uint32_t psm);
bool GSBitsOverlapInRow(uint32_t psm, const GSPsmRow& row);
bool GSIsValidPsm(uint32_t psm);
