#pragma once

// The light-gun border layout of a back buffer: a picture fitted in whole aspect units inside four bars, with a
// black gap between the edge and the bars and between the bars and the picture. The present draws it; the run
// loop's pointer mapping and the pause menu compute the same rectangles.

#include <array>
#include <cstdint>

#include "moltra/GS/GSLocalMemory.h"

struct GSBorderLayout {
    bool bordered = false;       // false: no border (value 0, or a side under 32 pixels)
    GSRect picture;              // where the picture goes
    std::array<GSRect, 4> bars;  // top, bottom, left, right
};

inline constexpr int32_t kBorderMinimumSize = 32;

// width x height back buffer, border value 0, 100 or 150, width unit 4 (4:3), 14 (14:9) or 16 (16:9).
GSBorderLayout GSFitPictureInBorder(int32_t width, int32_t height, int32_t border, uint32_t widthUnit);
