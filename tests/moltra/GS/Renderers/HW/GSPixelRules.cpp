/*
 * Judges whether a picture drawn by the renderer under test is close enough to a reference
 * picture, allowing each pixel only the error its draws can explain. A RuleMap starts with all
 * pixels exact; Add then rasterises each draw's primitives over it in drawing order, so later
 * draws replace what earlier ones allowed. Compare walks both pictures with that map and returns
 * counts and the first wrong pixels, and WriteFailure turns the same result into pictures and
 * text. The map must have the pictures' size and be filled before Compare runs.
 */
#include "tests/moltra/GS/Renderers/HW/GSPixelRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/RgbaImage.h"

namespace pixel_rules {

namespace {

// Positions in 1/32 pixel: the 12.4 vertices doubled, and both sample points of a pixel (its corner, where
// the GS samples, and its centre) whole.
struct Point {
    int64_t x, y;
};

// Twice the signed area of the triangle a, b, p: zero when p is on the line ab, otherwise the sign
// tells the side.
int64_t cross(Point a, Point b, Point p) {
    return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

// Whether p lies within 1/256 pixel (1/8 unit) of the segment ab.
bool nearSegment(Point a, Point b, Point p) {
    // 128 bits because a 2048-pixel edge is 2^16 units long, so c can reach 2^32 and its square no
    // longer fits 64 bits.
    const __int128 dx = b.x - a.x, dy = b.y - a.y;
    const __int128 len2 = dx * dx + dy * dy;
    const __int128 px = p.x - a.x, py = p.y - a.y;
    // An edge of no length has no direction to measure from, so it matches only its own point.
    if (len2 == 0) return px == 0 && py == 0;
    const __int128 dot = px * dx + py * dy;
    // Projections before a or past b are rejected: the band around the segment has no rounded
    // ends.
    if (dot < 0) return px * px + py * py == 0;
    if (dot > len2) return (p.x - b.x) * (p.x - b.x) + (p.y - b.y) * (p.y - b.y) == 0;
    const __int128 c = cross(a, b, p);
    // The distance is |c| / sqrt(len2), so "at most 1/8" is squared to avoid a root. For a (0, 0),
    // b (320, 2), p (16, 0): c is -32 and 64 * 1024 = 65536 <= 102404, a hit at 0.1 unit.
    return 64 * c * c <= len2;
}

struct Shape {
    std::vector<Point> corners;  // in order around the shape
    bool sprite;
    int64_t x0, y0, x1, y1;  // bounding box
};

// A sprite's two corners may come in either order, and sorting them gives inside() its x0 <= x1
// and y0 <= y1. A triangle keeps its vertex order, so its winding can be either way.
Shape shapeOf(const Primitive& p) {
    Shape s;
    s.sprite = p.sprite;
    if (p.sprite) {
        const int64_t x0 = 2 * std::min(p.xy[0], p.xy[2]), x1 = 2 * std::max(p.xy[0], p.xy[2]);
        const int64_t y0 = 2 * std::min(p.xy[1], p.xy[3]), y1 = 2 * std::max(p.xy[1], p.xy[3]);
        s.corners = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    } else {
        s.corners = {{2 * p.xy[0], 2 * p.xy[1]}, {2 * p.xy[2], 2 * p.xy[3]}, {2 * p.xy[4], 2 * p.xy[5]}};
    }
    s.x0 = s.x1 = s.corners[0].x;
    s.y0 = s.y1 = s.corners[0].y;
    for (const Point& c : s.corners) {
        s.x0 = std::min(s.x0, c.x), s.x1 = std::max(s.x1, c.x);
        s.y0 = std::min(s.y0, c.y), s.y1 = std::max(s.y1, c.y);
    }
    return s;
}

bool inside(const Shape& s, Point p) {
    // A sprite covers the pixels whose corner lies in [x0, x1) x [y0, y1); a triangle's edges are edge pixels.
    if (s.sprite) return p.x >= s.x0 && p.x < s.x1 && p.y >= s.y0 && p.y < s.y1;
    const int64_t c0 = cross(s.corners[0], s.corners[1], p), c1 = cross(s.corners[1], s.corners[2], p),
                  c2 = cross(s.corners[2], s.corners[0], p);
    // With collinear vertices, all three products are zero for points on their line, and for every
    // point if the vertices coincide, so the sign test below would accept them.
    if (cross(s.corners[0], s.corners[1], s.corners[2]) == 0) return false;
    // Both sign patterns are accepted because the winding is not normalised; a zero, a point
    // exactly on an edge line, goes with either.
    return (c0 >= 0 && c1 >= 0 && c2 >= 0) || (c0 <= 0 && c1 <= 0 && c2 <= 0);
}

bool onEdge(const Shape& s, Point p) {
    // The modulus joins the last corner to the first, closing the outline.
    for (size_t i = 0; i < s.corners.size(); ++i)
        if (nearSegment(s.corners[i], s.corners[(i + 1) % s.corners.size()], p)) return true;
    return false;
}

// Allowed error per channel, in steps of the stored value: a bilinear draw with hardware blending
// gets 2 + 1 = 3.
uint8_t toleranceOf(const Draw& d) {
    const uint8_t base = d.colour == Rule::Gouraud ? 1 : d.colour == Rule::Bilinear ? 2 : 0;
    return static_cast<uint8_t>(base + (d.hwBlend ? 1 : 0));
}

// Per channel: the channel's width in bits and its shift.
struct ChannelLayout {
    int count;
    std::array<int, 4> shift, bits;
};
ChannelLayout layoutOf(Channels c) {
    switch (c) {
        case Channels::Rgba8:
            return {4, {0, 8, 16, 24}, {8, 8, 8, 8}};
        case Channels::Rgb5a1:
            return {4, {0, 5, 10, 15}, {5, 5, 5, 1}};
        default:
            // The whole word is one 32-bit channel, so only entry 0 is read.
            return {1, {0, 0, 0, 0}, {32, 0, 0, 0}};
    }
}

// The spacing of 32-bit floats at a depth value (depth x 2^-32 stored as a float).
uint64_t floatSpacing(uint32_t value) {
    // Integers below 2^24 fit a float's 24-bit significand exactly. Above that the gap doubles
    // with each power of two: 0x01000000 gives 2, 0x80000000 gives 256.
    if (value < (1u << 24)) return 0;
    const int exponent = 31 - std::countl_zero(value);
    return uint64_t{1} << (exponent - 23);
}

// Not symmetric: a is the reference value, and it alone decides the float spacing for depth.
bool within(uint32_t a, uint32_t b, uint8_t tolerance, Channels channels) {
    if (channels == Channels::Depth32 && a >= (1u << 24)) {
        const uint64_t d = a > b ? uint64_t{a} - b : uint64_t{b} - a;
        return d <= std::max<uint64_t>(floatSpacing(a), tolerance);
    }
    const ChannelLayout l = layoutOf(channels);
    // Channels are compared apart so that a carry cannot hide an error: 0x00FF and 0x0100 differ
    // by 1 as numbers, but by 255 in the first 8-bit channel.
    for (int i = 0; i < l.count; ++i) {
        const uint64_t mask = l.bits[i] == 32 ? 0xFFFFFFFFu : (uint64_t{1} << l.bits[i]) - 1;
        const int64_t x = static_cast<int64_t>((a >> l.shift[i]) & mask), y = static_cast<int64_t>((b >> l.shift[i]) & mask);
        if (std::llabs(x - y) > tolerance) return false;
    }
    return true;
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

}  // namespace

// The names are looked up by the enum's value, so their order must follow Rule's.
const char* RuleName(Rule rule) {
    static constexpr const char* kNames[kRules] = {"exact", "edge", "gouraud", "bilinear", "hw-blend", "depth32", "ignored"};
    return kNames[static_cast<size_t>(rule)];
}

// Pixels that no draw reaches keep this start state and must match exactly.
RuleMap::RuleMap(int32_t w, int32_t h)
    : width(w), height(h), rule(size_t(w) * h, Rule::Exact), tolerance(size_t(w) * h, 0), edge(size_t(w) * h, 0) {}

void RuleMap::Add(const Draw& draw) {
    const uint8_t t = toleranceOf(draw);
    // The blend rule is named only for otherwise exact colours; a blended Gouraud draw still
    // counts as Gouraud, with tolerance 2.
    const Rule insideRule = draw.hwBlend && draw.colour == Rule::Exact ? Rule::HwBlend : draw.colour;
    for (const Primitive& p : draw.primitives) {
        const Shape s = shapeOf(p);
        // The division truncates, so one pixel of margin is added on each side before clamping to
        // the map. A sprite from x 10 to 20.5 has bounds 320 and 656 and visits columns 9 to 21; a
        // shape wholly outside gives an empty loop.
        const int32_t px0 = std::max<int32_t>(0, static_cast<int32_t>(s.x0 / 32) - 1);
        const int32_t py0 = std::max<int32_t>(0, static_cast<int32_t>(s.y0 / 32) - 1);
        const int32_t px1 = std::min<int32_t>(width - 1, static_cast<int32_t>(s.x1 / 32) + 1);
        const int32_t py1 = std::min<int32_t>(height - 1, static_cast<int32_t>(s.y1 / 32) + 1);
        for (int32_t y = py0; y <= py1; ++y)
            for (int32_t x = px0; x <= px1; ++x) {
                const Point corner{32 * int64_t{x}, 32 * int64_t{y}}, centre{corner.x + 16, corner.y + 16};
                const size_t i = size_t(y) * width + x;
                // A sprite's edges at whole pixels are the same on both roads, at half pixels they pass
                // through the pixel centres; a triangle's edges are checked at both sample points.
                if (draw.edges && (s.sprite ? onEdge(s, centre) : onEdge(s, corner) || onEdge(s, centre))) {
                    edge[i] = 1;
                    rule[i] = Rule::Edge;
                    // An edge pixel may show this draw or what lay beneath it, so the looser of
                    // the two tolerances stays.
                    tolerance[i] = std::max(tolerance[i], t);
                } else if (inside(s, corner)) {
                    // An interior pixel forgets earlier draws, including an edge mark they left.
                    edge[i] = 0;
                    rule[i] = insideRule;
                    tolerance[i] = t;
                }
            }
    }
}

// Overrides a half-open rectangle, clipped to the map. Rule::Edge also turns on the neighbour
// search in Compare; any other rule turns it off. A later Add can overwrite it again.
void RuleMap::Set(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Rule r, uint8_t t) {
    for (int32_t y = std::max(y0, 0); y < std::min(y1, height); ++y)
        for (int32_t x = std::max(x0, 0); x < std::min(x1, width); ++x) {
            const size_t i = size_t(y) * width + x;
            rule[i] = r;
            tolerance[i] = t;
            edge[i] = r == Rule::Edge;
        }
}

Picture FromRgba8(int32_t width, int32_t height, const std::vector<uint8_t>& bytes) {
    Picture p;
    p.width = width;
    p.height = height;
    p.values.resize(size_t(width) * height);
    // Short input leaves the remaining pixels zero, and surplus bytes are ignored.
    std::memcpy(p.values.data(), bytes.data(), std::min(bytes.size(), p.values.size() * 4));
    return p;
}

// On a size mismatch only sizeError is filled and no pixel is counted, so callers must look at it
// as well as at wrongCount.
Result Compare(const Picture& truth, const Picture& test, const RuleMap& map) {
    Result r;
    if (truth.width != test.width || truth.height != test.height || truth.width != map.width ||
        truth.height != map.height) {
        r.sizeError = "sizes differ: truth " + std::to_string(truth.width) + "x" + std::to_string(truth.height) +
                      ", test " + std::to_string(test.width) + "x" + std::to_string(test.height) + ", rules " +
                      std::to_string(map.width) + "x" + std::to_string(map.height);
        return r;
    }
    // The reference's channel layout is used for both pictures.
    const Channels ch = truth.channels;
    for (int32_t y = 0; y < truth.height; ++y)
        for (int32_t x = 0; x < truth.width; ++x) {
            const size_t i = size_t(y) * truth.width + x;
            Rule rule = map.rule[i];
            const uint32_t a = truth.values[i], b = test.values[i];
            bool ok = rule == Rule::Ignored || within(a, b, map.tolerance[i], ch);
            // An edge may land one pixel off, so the test value may instead match any reference
            // pixel in the surrounding 3x3 block, clipped at the borders.
            if (!ok && map.edge[i]) {
                for (int32_t dy = -1; dy <= 1 && !ok; ++dy)
                    for (int32_t dx = -1; dx <= 1 && !ok; ++dx) {
                        const int32_t nx = x + dx, ny = y + dy;
                        if (nx < 0 || ny < 0 || nx >= truth.width || ny >= truth.height) continue;
                        ok = within(truth.values[size_t(ny) * truth.width + nx], b, map.tolerance[i], ch);
                    }
            }
            // Relabels for the statistics only, after the comparison: exact depths from 2^24 up
            // were really judged by float spacing.
            if (ch == Channels::Depth32 && a >= (1u << 24) && rule == Rule::Exact) rule = Rule::Depth32;
            // Counts all pixels judged under the rule, right or wrong.
            ++r.byRule[static_cast<size_t>(rule)];
            if (ok) continue;
            ++r.wrongCount;
            // wrongCount keeps the full total, while only the first 20 in row order are stored.
            if (r.wrong.size() < 20) r.wrong.push_back({x, y, a, b, rule});
        }
    return r;
}

std::filesystem::path FailureFolder(const std::string& stream, const std::string& what) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "outside-a-test";
    // Parameterised test names contain slashes, which would otherwise split into nested folders.
    for (char& c : test)
        if (c == '/') c = '_';
    return std::filesystem::path(::testing::TempDir()) / "gs-hw-vk" / test / stream / what;
}

std::string WriteFailure(const std::filesystem::path& folder, const Picture& truth, const Picture& test,
                         const RuleMap& map, const Result& result) {
    std::error_code ec;
    // The error_code overload does not throw, so the returned text still reports the wrong pixels
    // if the folder cannot be made.
    std::filesystem::create_directories(folder, ec);
    std::ostringstream wrongText;
    for (const Wrong& w : result.wrong)
        wrongText << "(" << w.x << ", " << w.y << ") truth " << hex(w.truth) << " test " << hex(w.test) << " rule "
                  << RuleName(w.rule) << "\n";
    std::ofstream(folder / "wrong.txt") << result.wrongCount << " wrong pixels" << (result.sizeError.empty() ? "" : ", ")
                                        << result.sizeError << "\n"
                                        << wrongText.str();
    // The values as pictures: whole-value channels are shown as grey levels of their top byte.
    const auto asImage = [](const Picture& p) {
        RgbaImage image;
        std::vector<uint32_t> pixels(p.values.size());
        for (size_t i = 0; i < pixels.size(); ++i) {
            const uint32_t v = p.values[i];
            if (p.channels == Channels::Rgba8) {
                // Alpha is forced opaque, so a difference in alpha alone shows only in
                // difference.png and the text.
                pixels[i] = v | 0xFF000000u;
            } else if (p.channels == Channels::Rgb5a1) {
                // Each 5-bit channel moves to the top of its byte, 31 becoming 248; bit 15 is
                // dropped.
                pixels[i] = ((v & 31) << 3) | ((v >> 5 & 31) << 11) | ((v >> 10 & 31) << 19) | 0xFF000000u;
            } else {
                // Takes the highest non-zero byte so that small values stay visible: 0x00123456
                // gives grey 0x12. Values below 256 come out black.
                const uint32_t g = v >> 24 ? v >> 24 : (v >> 16 ? v >> 16 & 0xFF : v >> 8 & 0xFF);
                pixels[i] = g * 0x010101u | 0xFF000000u;
            }
        }
        image.TakePixels(static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.height), std::move(pixels));
        return image;
    };
    asImage(truth).SaveToFile((folder / "truth.png").c_str(), 10);
    asImage(test).SaveToFile((folder / "test.png").c_str(), 10);
    if (result.sizeError.empty()) {
        RgbaImage diff;
        std::vector<uint32_t> pixels(truth.values.size(), 0xFF000000u);
        for (int32_t y = 0; y < truth.height; ++y)
            for (int32_t x = 0; x < truth.width; ++x) {
                const size_t i = size_t(y) * truth.width + x;
                if (truth.values[i] == test.values[i]) continue;
                const bool ok = within(truth.values[i], test.values[i], map.tolerance[i], truth.channels) ||
                                map.edge[i] || map.rule[i] == Rule::Ignored;
                // Black means equal, grey a tolerated difference, red a wrong one. Edge pixels are
                // grey at this point because the neighbour search is not repeated.
                pixels[i] = ok ? 0xFF606060u : 0xFF0000FFu;
            }
        // Must follow the loop above: it repaints red the listed edge pixels that Compare
        // rejected.
        for (const Wrong& w : result.wrong) pixels[size_t(w.y) * truth.width + w.x] = 0xFF0000FFu;
        diff.TakePixels(static_cast<uint32_t>(truth.width), static_cast<uint32_t>(truth.height), std::move(pixels));
        diff.SaveToFile((folder / "difference.png").c_str(), 10);
    }
    return folder.string() + " (truth.png, test.png, difference.png, wrong.txt)\n" +
           std::to_string(result.wrongCount) + " wrong " + result.sizeError + "\n" + wrongText.str();
}

}  // namespace pixel_rules
