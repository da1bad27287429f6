#pragma once

// The probe that decides which renderer kind "Auto" stands for.

#include <cstdint>

// The renderer kind for Auto: 3 (Direct3D 11), 12 (OpenGL) or 15 (Direct3D 12). The Windows build asks the
// chosen adapter how far a Direct3D 11 device reaches on it; the Linux build has no Direct3D 11 device to ask
// and answers Direct3D 11.
uint8_t ProbeFeatureLevelForAutoRenderer();
