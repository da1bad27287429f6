#pragma once

// An independent model of the demo's picture: the solid from its corners, the angle of a vblank, the tilt, the
// projection and the light the demo uses, rasterised with the CPU GS backend's coverage rule; and the colours and
// places of the background, the band and the sprite with its texture and palette.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace demo_model {

inline constexpr int kWidth = 640, kHeight = 448;
inline constexpr uint32_t kBackground = 0x80502820;  // the clear's RGBA
inline constexpr uint32_t kBand = 0x8020A0E0;        // the band's RGBA, rows 0-23
inline constexpr int kBandRows = 24;
// The sprite: the 64 x 64 texture at twice its size, from (64, 96).
inline constexpr int kSpriteX = 64, kSpriteY = 96, kSpriteSize = 128;

// The palette entry at place p of the 16 x 16 palette image.
inline uint32_t paletteImageEntry(uint32_t p) {
    const uint32_t alpha = (p & 4) != 0 ? 0x40 : 0x80;
    return p | (255 - p) << 8 | ((3 * p) & 255) << 16 | alpha << 24;
}
// A 32-bit palette image keeps index i at place i with bits 3 and 4 swapped.
inline uint32_t paletteEntry(uint32_t index) {
    const uint32_t place = (index & ~0x18u) | (index & 8) << 1 | (index & 16) >> 1;
    return paletteImageEntry(place);
}
// The texel at (u, v): cell u/8 + 8 (v/8) holds index 4 x cell.
inline uint32_t texel(int u, int v) {
    return paletteEntry(static_cast<uint32_t>(4 * (u / 8 + 8 * (v / 8))));
}
// The GS blend (Cs - Cd) As >> 7 + Cd on one channel, clamped.
inline int blend(int cs, int cd, int as) {
    return std::clamp(((cs - cd) * as >> 7) + cd, 0, 255);
}

struct ScreenVertex {
    float x, y;  // pixels from the screen's top-left corner, in 1/16 steps
    double z;
    std::array<int, 3> rgb;
};
struct Triangle {
    std::array<ScreenVertex, 3> v;
    bool facing;  // turned towards the eye
};

// The demo's 12 triangles at vblank `vblank`: rotated by vblank mod 64 sixty-fourths of a turn about y, tilted by
// -0.5 about x, moved 5 in front of the eye, lit by face and projected, each step in 32-bit floats.
inline std::vector<Triangle> solid(uint32_t vblank) {
    const double turn = 2 * M_PI * static_cast<double>(vblank % 64) / 64;
    const float c = static_cast<float>(std::cos(turn)), s = static_cast<float>(std::sin(turn));
    const float ct = static_cast<float>(std::cos(-0.5)), st = static_cast<float>(std::sin(-0.5));
    using V3 = std::array<float, 3>;
    const V3 col0{c, s * st, s * -ct}, col1{0, ct, st}, col2{s, -(c * st), c * ct}, offset{0, 0, 5};
    const float norm = std::sqrt(0.4f * 0.4f + 0.5f * 0.5f + 0.77f * 0.77f);
    const V3 light{-0.4f / norm / 4, 0.5f / norm / 4, -0.77f / norm / 4};
    const auto transform = [&](const V3& p) {
        V3 r;
        for (int i = 0; i < 3; ++i) r[i] = ((col0[i] * p[0] + col1[i] * p[1]) + col2[i] * p[2]) + offset[i];
        return r;
    };
    std::vector<Triangle> out;
    for (int axis = 0; axis < 3; ++axis) {
        for (int sign : {1, -1}) {
            const int u = (axis + 1) % 3, w = (axis + 2) % 3;
            std::array<V3, 4> corners;
            const int ab[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
            for (int i = 0; i < 4; ++i) {
                corners[i][axis] = static_cast<float>(sign);
                corners[i][u] = static_cast<float>(ab[i][0]);
                corners[i][w] = static_cast<float>(ab[i][1]);
            }
            for (const auto& idx : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}}) {
                std::array<V3, 3> t{corners[idx[0]], corners[idx[1]], corners[idx[2]]};
                // Counter-clockwise seen from outside: the cross product of the edges points out.
                V3 e1, e2;
                for (int i = 0; i < 3; ++i) e1[i] = t[1][i] - t[0][i], e2[i] = t[2][i] - t[0][i];
                const float outward =
                    (e1[(axis + 1) % 3] * e2[(axis + 2) % 3] - e1[(axis + 2) % 3] * e2[(axis + 1) % 3]);
                if (outward * static_cast<float>(sign) < 0) std::swap(t[1], t[2]);

                std::array<V3, 3> p{transform(t[0]), transform(t[1]), transform(t[2])};
                V3 d1, d2;
                for (int i = 0; i < 3; ++i) d1[i] = p[1][i] - p[0][i], d2[i] = p[2][i] - p[0][i];
                const V3 n{d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2], d1[0] * d2[1] - d1[1] * d2[0]};
                const float cosine = (n[0] * light[0] + n[1] * light[1]) + n[2] * light[2];
                const float level = std::max(cosine, 0.0f) * 0.7f + 0.3f;
                Triangle tri;
                tri.facing = n[0] * p[0][0] + n[1] * p[0][1] + n[2] * p[0][2] < 0;
                for (int k = 0; k < 3; ++k) {
                    const float q = 1.0f / p[k][2];
                    const float sx = 300 * q * p[k][0] + 2048, sy = -300 * q * p[k][1] + 2048;
                    ScreenVertex& v = tri.v[k];
                    v.x = std::trunc(sx * 16) / 16 - (2048 - kWidth / 2);
                    v.y = std::trunc(sy * 16) / 16 - (2048 - kHeight / 2);
                    v.z = std::trunc(16777216.0f * q);
                    for (int i = 0; i < 3; ++i) {
                        const int base = t[k][i] > 0 ? 230 : (i == 0 ? 40 : i == 1 ? 60 : 80);
                        v.rgb[i] = static_cast<int>(static_cast<float>(base) * level);
                    }
                }
                out.push_back(tri);
            }
        }
    }
    return out;
}

// The barycentric weights of a pixel centre, as the backend computes them, and each one's distance in pixels
// from its edge (positive inside).
struct Weights {
    float b[3];
    double distance[3];
};
inline bool weights(const Triangle& t, int px, int py, Weights& out) {
    const float x0 = t.v[0].x, y0 = t.v[0].y, x1 = t.v[1].x, y1 = t.v[1].y, x2 = t.v[2].x, y2 = t.v[2].y;
    const float area = std::fma(x0 - x2, y1 - y2, (y0 - y2) * (x2 - x1));
    if (std::fabs(area) < 0.001f) return false;
    const float k = 1.0f / std::fabs(area), sign = area < 0 ? -1.0f : 1.0f;
    const float cx = static_cast<float>(px) + 0.5f, cy = static_cast<float>(py) + 0.5f;
    out.b[0] = sign * std::fma(cx - x2, y1 - y2, (cy - y2) * (x2 - x1)) * k;
    out.b[1] = sign * std::fma(cx - x2, y2 - y0, (cy - y2) * (x0 - x2)) * k;
    out.b[2] = 1 - out.b[0] - out.b[1];
    const float lengths[3] = {std::hypot(x2 - x1, y2 - y1), std::hypot(x0 - x2, y0 - y2), std::hypot(x1 - x0, y1 - y0)};
    for (int i = 0; i < 3; ++i) out.distance[i] = double{out.b[i]} * std::fabs(area) / lengths[i];
    return true;
}
inline bool inside(const Weights& w) {
    return w.b[0] >= -1e-4f && w.b[1] >= -1e-4f && w.b[2] >= -1e-4f;
}

// Whether the solid covers a pixel by the backend's rule, and whether the pixel centre lies within an eighth of a
// pixel of a triangle's edge, where an ulp in a vertex can change the answer.
struct Coverage {
    bool in = false, nearEdge = false;
};
inline Coverage coverage(const std::vector<Triangle>& triangles, int x, int y) {
    Coverage c;
    for (const Triangle& t : triangles) {
        Weights w;
        if (!weights(t, x, y, w)) continue;
        c.in = c.in || inside(w);
        const double least = std::min({w.distance[0], w.distance[1], w.distance[2]});
        c.nearEdge = c.nearEdge || std::fabs(least) < 0.125;
    }
    return c;
}

// coverage() for every pixel of the screen, row by row: 0 outside, 1 inside, 2 near an edge (its centre within
// `edge` pixels of one). Each triangle is visited over its own bounding box only.
inline std::vector<uint8_t> coverageMask(const std::vector<Triangle>& triangles, double edge = 0.125) {
    std::vector<uint8_t> in(size_t{kWidth} * kHeight, 0), nearEdge(in.size(), 0);
    for (const Triangle& t : triangles) {
        const auto [minX, maxX] = std::minmax({t.v[0].x, t.v[1].x, t.v[2].x});
        const auto [minY, maxY] = std::minmax({t.v[0].y, t.v[1].y, t.v[2].y});
        for (int y = std::max(0, int(minY) - 2); y <= std::min(kHeight - 1, int(maxY) + 2); ++y) {
            for (int x = std::max(0, int(minX) - 2); x <= std::min(kWidth - 1, int(maxX) + 2); ++x) {
                Weights w;
                if (!weights(t, x, y, w)) continue;
                const size_t i = size_t(y) * kWidth + size_t(x);
                if (inside(w)) in[i] = 1;
                if (std::fabs(std::min({w.distance[0], w.distance[1], w.distance[2]})) < edge) nearEdge[i] = 1;
            }
        }
    }
    for (size_t i = 0; i < in.size(); ++i)
        if (nearEdge[i]) in[i] = 2;
    return in;
}

inline bool inSprite(int x, int y) {
    return x >= kSpriteX && x < kSpriteX + kSpriteSize && y >= kSpriteY && y < kSpriteY + kSpriteSize;
}

}  // namespace demo_model
