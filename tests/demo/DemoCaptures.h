#pragma once

// The frames corvane's frame loop captures of the demo under the probe switches (ZOR7_CAPTURE_DIR with
// ZOR7_CAPTURE_INTERVAL=1: "zor7-guest-<tick>.png", one for each vblank whose picture changed), and the vblank of
// the demo's model each one shows.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/RgbaImage.h"
#include "tests/demo/DemoModel.h"

namespace demo_model {

struct Capture {
    uint64_t tick = 0;
    RgbaImage image;
    uint32_t rgb(int x, int y) const { return image.pixels[size_t(y) * image.width + size_t(x)] & 0xFFFFFF; }
};

// The captures of a folder at the demo's size, in no particular order.
inline std::vector<Capture> loadCaptures(const std::filesystem::path& folder) {
    std::vector<Capture> captures;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();  // zor7-guest-<tick>.png
        if (!name.starts_with("zor7-guest-")) continue;
        Capture c;
        c.tick = std::stoull(name.substr(11));
        std::FILE* file = std::fopen(entry.path().c_str(), "rb");
        if (file == nullptr) continue;
        const bool loaded = c.image.LoadFromFile(entry.path().c_str(), file);
        std::fclose(file);
        if (loaded && c.image.width == kWidth && c.image.height == kHeight) captures.push_back(std::move(c));
    }
    return captures;
}

// Pixels outside the band and the sprite, more than `edge` pixels from the solid's edges, where the capture and
// the model of vblank `vblank` disagree on whether the solid was drawn.
inline int silhouetteMismatches(const Capture& c, uint32_t vblank, double edge = 0.125) {
    static std::map<std::pair<uint32_t, double>, std::vector<uint8_t>> masks;
    auto [at, made] = masks.try_emplace({vblank % 64, edge});
    if (made) at->second = coverageMask(solid(vblank), edge);
    const std::vector<uint8_t>& mask = at->second;
    int wrong = 0;
    for (int y = kBandRows; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t m = mask[size_t(y) * kWidth + size_t(x)];
            if (m == 2 || inSprite(x, y)) continue;
            if ((m == 1) != (c.rgb(x, y) != (kBackground & 0xFFFFFF))) ++wrong;
        }
    }
    return wrong;
}

// Facing triangles whose centre pixel does not show the colour the model interpolates there (within 1).
inline int colourMismatches(const Capture& c, uint32_t vblank) {
    int wrong = 0;
    for (const Triangle& t : solid(vblank)) {
        if (!t.facing) continue;
        const int x = int((t.v[0].x + t.v[1].x + t.v[2].x) / 3), y = int((t.v[0].y + t.v[1].y + t.v[2].y) / 3);
        Weights w;
        if (!weights(t, x, y, w) || std::min({w.distance[0], w.distance[1], w.distance[2]}) < 1.0) continue;
        for (int ch = 0; ch < 3; ++ch) {
            const float mix = w.b[2] * t.v[2].rgb[ch] + w.b[1] * t.v[1].rgb[ch] + w.b[0] * t.v[0].rgb[ch];
            if (std::abs(int((c.rgb(x, y) >> (8 * ch)) & 0xFF) - int(mix)) > 1) ++wrong;
        }
    }
    return wrong;
}

// The vblank whose solid the capture shows. The frame loop reads the tick before it latches the display, and the
// game thread may run late, so that is one of the vblanks from one after the tick to several before it. The
// outline fixes the angle up to a quarter turn, the colours the rest.
inline std::optional<uint64_t> shownVblank(const Capture& c) {
    for (uint64_t vblank = c.tick + 1; vblank + 63 > c.tick; --vblank) {
        if (silhouetteMismatches(c, static_cast<uint32_t>(vblank)) == 0 &&
            colourMismatches(c, static_cast<uint32_t>(vblank)) == 0)
            return vblank;
        if (vblank == 0) break;
    }
    return std::nullopt;
}

// The same for a renderer's capture, whose solid may differ from the GS's by a pixel along its edges (a GPU
// covers a pixel by its own sample point) and by a few steps in its colours: of the vblanks whose outline matches
// away from the edges (one each quarter turn), the one whose colours are nearest.
inline std::optional<uint64_t> nearestShownVblank(const Capture& c) {
    std::optional<uint64_t> best;
    int fewest = 0;
    for (uint64_t vblank = c.tick + 1; vblank + 63 > c.tick; --vblank) {
        if (silhouetteMismatches(c, static_cast<uint32_t>(vblank), 1.0) == 0) {
            const int wrong = colourMismatches(c, static_cast<uint32_t>(vblank));
            if (!best || wrong < fewest) best = vblank, fewest = wrong;
        }
        if (vblank == 0) break;
    }
    return best;
}

}  // namespace demo_model
