#pragma once

// The demo's pixel rules, shared by the comparisons of its frames on the two roads (in-process and under corvane).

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
