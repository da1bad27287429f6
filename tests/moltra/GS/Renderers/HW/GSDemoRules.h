#pragma once

// The demo's pixel rules, shared by the comparisons of its frames on the two roads (in-process and under corvane).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/demo/DemoModel.h"
#include "tests/moltra/GS/Renderers/HW/GSPixelRules.h"

// The demo's pixel rules for the picture the vblanks drew: background and band exact, the sprite bilinear and
// blended (3 per channel), the solid's triangles Gouraud-shaded with their edges. A picture sampled off the GS's
// sample points, by `offset` 12.4 units right and down, also gives the solid's rule to the pixels whose sample
// point that puts inside it.
inline pixel_rules::RuleMap demoRules(const std::vector<uint32_t>& vblanks, int32_t offset = 0) {
    pixel_rules::RuleMap map(demo_model::kWidth, demo_model::kHeight);
    for (const uint32_t vblank : vblanks) {
        pixel_rules::Draw solid;
        solid.colour = pixel_rules::Rule::Gouraud;
        const auto add = [&](int32_t o) {
            for (const demo_model::Triangle& t : demo_model::solid(vblank))
                solid.primitives.push_back(pixel_rules::Triangle(
                    static_cast<int32_t>(t.v[0].x * 16) + o, static_cast<int32_t>(t.v[0].y * 16) + o,
                    static_cast<int32_t>(t.v[1].x * 16) + o, static_cast<int32_t>(t.v[1].y * 16) + o,
                    static_cast<int32_t>(t.v[2].x * 16) + o, static_cast<int32_t>(t.v[2].y * 16) + o));
        };
        add(0);
        if (offset != 0) add(-offset);
        map.Add(solid);
    }
    map.Set(demo_model::kSpriteX, demo_model::kSpriteY, demo_model::kSpriteX + demo_model::kSpriteSize,
            demo_model::kSpriteY + demo_model::kSpriteSize, pixel_rules::Rule::Bilinear, 3);
    return map;
}

// The demo's rules between the CPU GS backend's picture and a renderer's of the same vblank. The backend samples
// each pixel at its centre, half a pixel right of and below the GS's sample point, where the renderers sample; so
// on top of demoRules a pixel whose two points lie in different faces of the solid (or one outside it), or either
// of them within an eighth of a pixel of a triangle's edge, takes the edge rule (a neighbour's colour, over the
// change of a pixel and a half; where the faces differ, any of their colours), each triangle's inside allows the
// change of its Gouraud colour over that half pixel, and each sprite pixel the change of the demo's bilinear,
// blended texture between the two points. Background and band stay exact.
inline pixel_rules::RuleMap demoCrossRoadRules(uint32_t vblank) {
    using namespace demo_model;
    pixel_rules::RuleMap map = demoRules({vblank}, 8);
    const auto raise = [&](int x, int y, double change) {
        const size_t i = size_t(y) * size_t(map.width) + size_t(x);
        const auto t = static_cast<uint8_t>(std::min(255.0, std::ceil(change)));
        map.tolerance[i] = std::max<uint8_t>(map.tolerance[i], t);
    };
    // Whether a point lies inside the triangle by the backend's rule (its weights' tolerance), and whether it lies
    // within an eighth of a pixel of an edge, where the renderer's own coverage rule may decide otherwise.
    struct Place {
        bool inside = false, nearEdge = false;
    };
    const auto placeOf = [](const Triangle& t, double cx, double cy) {
        const double x0 = t.v[0].x, y0 = t.v[0].y, x1 = t.v[1].x, y1 = t.v[1].y, x2 = t.v[2].x, y2 = t.v[2].y;
        const double area = (x0 - x2) * (y1 - y2) + (y0 - y2) * (x2 - x1);
        Place p;
        if (std::fabs(area) < 0.001) return p;
        const double b[3] = {((cx - x2) * (y1 - y2) + (cy - y2) * (x2 - x1)) / area,
                             ((cx - x2) * (y2 - y0) + (cy - y2) * (x0 - x2)) / area, 0};
        const double weights[3] = {b[0], b[1], 1 - b[0] - b[1]};
        const double lengths[3] = {std::hypot(x2 - x1, y2 - y1), std::hypot(x0 - x2, y0 - y2),
                                   std::hypot(x1 - x0, y1 - y0)};
        p.inside = weights[0] >= -1e-4 && weights[1] >= -1e-4 && weights[2] >= -1e-4;
        for (int i = 0; i < 3; ++i)
            p.nearEdge = p.nearEdge || std::fabs(weights[i] * std::fabs(area) / lengths[i]) < 0.125;
        return p;
    };
    // Per pixel, the facing triangles its centre and its corner lie in; per triangle, its colour plane.
    std::vector<uint16_t> atCentre(size_t(kWidth) * kHeight, 0), atCorner(atCentre.size(), 0);
    struct Plane {
        double x0 = 0, y0 = 0;
        std::array<double, 3> c0{}, a{}, b{};
    };
    std::vector<Plane> planes;
    std::vector<uint8_t> nearEdge(atCentre.size(), 0);
    std::vector<double> edgeChange(atCentre.size(), 0);
    const std::vector<Triangle> triangles = solid(vblank);
    for (size_t n = 0; n < triangles.size(); ++n) {
        const Triangle& t = triangles[n];
        const double x0 = t.v[0].x, y0 = t.v[0].y, dx1 = t.v[1].x - x0, dy1 = t.v[1].y - y0;
        const double dx2 = t.v[2].x - x0, dy2 = t.v[2].y - y0, det = dx1 * dy2 - dx2 * dy1;
        if (std::fabs(det) < 0.001) {
            planes.emplace_back();
            continue;
        }
        double change = 0;  // the largest channel's change over half a pixel right and down
        Plane& plane = planes.emplace_back();
        plane.x0 = x0, plane.y0 = y0;
        for (int c = 0; c < 3; ++c) {
            const double dc1 = t.v[1].rgb[c] - t.v[0].rgb[c], dc2 = t.v[2].rgb[c] - t.v[0].rgb[c];
            const double a = (dc1 * dy2 - dc2 * dy1) / det, b = (dc2 * dx1 - dc1 * dx2) / det;
            change = std::max(change, std::fabs(a + b) / 2);
            plane.c0[size_t(c)] = t.v[0].rgb[c], plane.a[size_t(c)] = a, plane.b[size_t(c)] = b;
        }
        const auto [minX, maxX] = std::minmax({t.v[0].x, t.v[1].x, t.v[2].x});
        const auto [minY, maxY] = std::minmax({t.v[0].y, t.v[1].y, t.v[2].y});
        for (int y = std::max(0, int(minY) - 1); y <= std::min(kHeight - 1, int(maxY) + 1); ++y)
            for (int x = std::max(0, int(minX) - 1); x <= std::min(kWidth - 1, int(maxX) + 1); ++x) {
                const size_t i = size_t(y) * kWidth + size_t(x);
                const Place centre = placeOf(t, x + 0.5, y + 0.5), corner = placeOf(t, x, y);
                if (t.facing && centre.inside) atCentre[i] |= uint16_t(1u << n);
                if (t.facing && corner.inside) atCorner[i] |= uint16_t(1u << n);
                if (centre.inside || corner.inside) raise(x, y, 1 + change);
                if (centre.nearEdge || corner.nearEdge) nearEdge[i] = 1;
                // An edge pixel may take a neighbour's colour, up to one and a half pixels from its own point.
                if (centre.inside || corner.inside || centre.nearEdge || corner.nearEdge)
                    edgeChange[i] = std::max(edgeChange[i], 1 + 3 * change);
            }
    }
    for (size_t i = 0; i < atCentre.size(); ++i) {
        if (atCentre[i] == atCorner[i] && !nearEdge[i]) continue;
        const int x = int(i % kWidth), y = int(i / kWidth);
        map.rule[i] = pixel_rules::Rule::Edge;
        map.edge[i] = 1;
        raise(x, y, edgeChange[i]);
        if (atCentre[i] == atCorner[i]) continue;
        // The two points show different faces, or one the background: the pixel may take the colour of any.
        std::array<double, 3> low{255, 255, 255}, high{0, 0, 0};
        const auto take = [&](const std::array<double, 3>& c) {
            for (size_t ch = 0; ch < 3; ++ch) low[ch] = std::min(low[ch], c[ch]), high[ch] = std::max(high[ch], c[ch]);
        };
        for (size_t n = 0; n < planes.size(); ++n) {
            if (((atCentre[i] | atCorner[i]) & (1u << n)) == 0) continue;
            const Plane& p = planes[n];
            std::array<double, 3> c{};
            for (size_t ch = 0; ch < 3; ++ch)
                c[ch] = p.c0[ch] + p.a[ch] * (x + 0.5 - p.x0) + p.b[ch] * (y + 0.5 - p.y0);
            take(c);
        }
        if (atCentre[i] == 0 || atCorner[i] == 0)
            take({double(kBackground & 0xFF), double(kBackground >> 8 & 0xFF), double(kBackground >> 16 & 0xFF)});
        double spread = 0;
        for (size_t ch = 0; ch < 3; ++ch) spread = std::max(spread, high[ch] - low[ch]);
        raise(x, y, spread + edgeChange[i]);
    }
    // The sprite: texels (u, v) = (x - 64, y - 96) / 2 at the sample point, bilinear with the texture repeated,
    // blended over the background by the texel's alpha.
    const auto sprite = [](double px, double py) {
        const double u = (px - kSpriteX) / 2 - 0.5, v = (py - kSpriteY) / 2 - 0.5;
        const int u0 = int(std::floor(u)), v0 = int(std::floor(v));
        const double fu = u - u0, fv = v - v0;
        std::array<double, 4> texel{};
        for (int k = 0; k < 4; ++k) {
            const uint32_t c = demo_model::texel((u0 + (k & 1)) & 63, (v0 + (k >> 1)) & 63);
            const double w = ((k & 1) ? fu : 1 - fu) * ((k >> 1) ? fv : 1 - fv);
            for (int ch = 0; ch < 4; ++ch) texel[size_t(ch)] += w * double((c >> (8 * ch)) & 0xFF);
        }
        std::array<double, 3> out{};
        for (int ch = 0; ch < 3; ++ch) {
            const double d = double((kBackground >> (8 * ch)) & 0xFF);
            out[size_t(ch)] = (texel[size_t(ch)] - d) * texel[3] / 128 + d;
        }
        return out;
    };
    for (int y = kSpriteY; y < kSpriteY + kSpriteSize; ++y)
        for (int x = kSpriteX; x < kSpriteX + kSpriteSize; ++x) {
            const std::array<double, 3> gs = sprite(x, y), centre = sprite(x + 0.5, y + 0.5);
            double change = 0;
            for (size_t ch = 0; ch < 3; ++ch) change = std::max(change, std::fabs(gs[ch] - centre[ch]));
            raise(x, y, 3 + change);
        }
    return map;
}
