/*
 * Sizes everything from the shorter side of the back buffer, reserves the gap and bar on both
 * ends, and centres the largest whole multiple of the aspect unit in what remains.
 */
#include "moltra/GS/Renderers/Common/GSBorderLayout.h"

#include <algorithm>

GSBorderLayout GSFitPictureInBorder(int32_t width, int32_t height, int32_t border, uint32_t widthUnit) {
    GSBorderLayout layout;
    if (border == 0 || width < kBorderMinimumSize || height < kBorderMinimumSize) return layout;
    // Integer arithmetic truncating toward zero, in hundredths and ten-thousandths of the shorter side.
    const int32_t m = std::min(width, height);
    const int32_t gap = std::max(1, (3 * m + 50) / 100);
    const int32_t bar = std::max(1, (2 * border * m + 5000) / 10000);
    const auto u = static_cast<int32_t>(widthUnit);
    const int32_t d = u == 4 ? 3 : 9;
    const int32_t t = 2 * (gap + bar);
    // A 640 x 480 buffer with border 100 and unit 4 has gap 14, bar 10 and t 48, so k is min(144,
    // 148) and the picture is 576 x 432 at (32, 24).
    const int32_t k = std::min((height - t) / d, (width - t) / u);
    const int32_t pw = u * k, ph = d * k;
    const int32_t px = (width - pw) / 2, py = (height - ph) / 2;
    layout.bordered = true;
    layout.picture = {px, py, px + pw, py + ph};
    layout.bars = {{
        {gap, gap, width - gap, gap + bar},
        {gap, height - gap - bar, width - gap, height - gap},
        {gap, gap + bar, gap + bar, height - gap - bar},
        {width - gap - bar, gap + bar, width - gap, height - gap - bar},
    }};
    return layout;
}
