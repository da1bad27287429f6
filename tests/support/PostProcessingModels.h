// The output chain's shaders computed on the CPU, the oracles of both devices' pixel tests. Channels are in
// byte units (0 to 255, unrounded), red first.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace post_processing_model {

using Rgba = std::array<double, 4>;

// Channel c (0 red) of an RGBA8 texel.
inline uint32_t Channel(uint32_t texel, int c) {
    return (texel >> (8 * c)) & 0xFF;
}
inline Rgba Channels(uint32_t texel) {
    return {double(Channel(texel, 0)), double(Channel(texel, 1)), double(Channel(texel, 2)), double(Channel(texel, 3))};
}
// A model's channels (byte units) rounded into an RGBA8 texel.
inline uint32_t Pack(const Rgba& c) {
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i) out |= static_cast<uint32_t>(std::lround(std::clamp(c[i], 0.0, 255.0))) << (8 * i);
    return out;
}
// The largest difference of one channel between two pictures of RGBA8 texels (256 for different sizes).
inline int WorstDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    int worst = a.size() == b.size() ? 0 : 256;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        for (int c = 0; c < 4; ++c)
            worst = std::max(worst, std::abs(static_cast<int>(Channel(a[i], c)) - static_cast<int>(Channel(b[i], c))));
    return worst;
}

// Shade boost with the factors (brightness, contrast, saturation, gamma): y = c (x b - 0.5) + 0.5 per colour
// channel, mixed with its luma by s and clamped, then raised to 1 / gamma; alpha kept.
inline Rgba ShadeBoost(const Rgba& source, const std::array<float, 4>& factors) {
    double y[3];
    for (int c = 0; c < 3; ++c) y[c] = factors[1] * (source[c] / 255.0 * factors[0] - 0.5) + 0.5;
    const double luma = 0.299 * y[0] + 0.587 * y[1] + 0.114 * y[2];
    Rgba out{};
    for (int c = 0; c < 3; ++c)
        out[c] = std::pow(std::clamp(luma + (y[c] - luma) * factors[2], 0.0, 1.0), 1.0 / factors[3]) * 255;
    out[3] = source[3];
    return out;
}

// The merge of circuit 1 over what lies under it: blended by circuit 1's alpha (0x80 standing for 1), or with
// MMOD 1 by ALP (a byte); the destination alpha becomes that alpha.
inline Rgba Merge(const Rgba& circuit1, const Rgba& under, bool fixedAlpha, double alp) {
    const double a = fixedAlpha ? alp / 255.0 : std::min(circuit1[3] / 128.0, 1.0);
    Rgba out{};
    for (int c = 0; c < 3; ++c) out[c] = circuit1[c] * a + under[c] * (1 - a);
    out[3] = a * 255;
    return out;
}

// The blend deinterlace: a row's channel averaged with the next row's.
inline double InterlaceBlend(double row, double next) {
    return (row + next) / 2;
}

// The adaptive deinterlace of one pixel: a row of the current field keeps the current frame's pixel; a missing
// row takes the previous frame's pixel where its colour channels all lie within the threshold (in 0 to 1) of the
// mean of the rows above and below (nothing moved), else that mean.
inline Rgba InterlaceAdaptive(bool currentField, const Rgba& here, const Rgba& above, const Rgba& below,
                              const Rgba& before, double threshold) {
    if (currentField) return here;
    Rgba mean{};
    double difference = 0;
    for (int c = 0; c < 4; ++c) {
        mean[c] = InterlaceBlend(above[c], below[c]);
        if (c < 3) difference = std::max(difference, std::abs(before[c] - mean[c]) / 255.0);
    }
    return difference < threshold ? before : mean;
}

// A channel's 3 x 3 neighbourhood for CAS, row by row around the centre (index 4), and its range.
struct CasWindow {
    double t[9];
    double min, max;
};

// texel(i, j) gives the channel at the offset (i, j), each in -1 to 1.
template <class Texel>
CasWindow MakeCasWindow(Texel texel) {
    CasWindow w{};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) w.t[j * 3 + i] = texel(i - 1, j - 1);
    w.min = *std::min_element(w.t, w.t + 9);
    w.max = *std::max_element(w.t, w.t + 9);
    return w;
}

// A bilinear read at a position in texels (texel centres at whole numbers + 0.5); texel(x, y) gives the channel.
template <class Texel>
double Bilinear(Texel texel, double x, double y) {
    const double cx = x - 0.5, cy = y - 0.5;
    const double bx = std::floor(cx), by = std::floor(cy);
    const double tx = cx - bx, ty = cy - by;
    const int32_t ix = static_cast<int32_t>(bx), iy = static_cast<int32_t>(by);
    const double top = texel(ix, iy) * (1 - tx) + texel(ix + 1, iy) * tx;
    const double bottom = texel(ix, iy + 1) * (1 - tx) + texel(ix + 1, iy + 1) * tx;
    return top * (1 - ty) + bottom * ty;
}

// CAS sharpen-only: the four edge neighbours weighted by sqrt(min(mn, 1 - mx) / mx) x sharp, the result kept
// within the neighbourhood's range.
inline double CasSharpen(const CasWindow& w, double sharp) {
    const double mn = w.min / 255.0, mx = w.max / 255.0;
    const double amount = mx > 0 ? std::sqrt(std::clamp(std::min(mn, 1 - mx) / mx, 0.0, 1.0)) : 0.0;
    const double weight = amount * sharp;
    const double result = (w.t[4] + weight * (w.t[1] + w.t[3] + w.t[5] + w.t[7])) / (1 + 4 * weight);
    return std::clamp(result, w.min, w.max);
}

}  // namespace post_processing_model
