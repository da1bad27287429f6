#pragma once

// The probe that decides which renderer kind "Auto" stands for.

#include <cstdint>

// The renderer kind for Auto: 3 (Direct3D 11), 12 (OpenGL) or 15 (Direct3D 12). There is no Direct3D 11
// device on this system to read a feature level from, so no device is made and the answer is Direct3D 11.
uint8_t ProbeFeatureLevelForAutoRenderer();
