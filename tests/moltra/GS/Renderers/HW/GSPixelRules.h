#pragma once

// Pixel rules for comparing a frame or a buffer drawn by the hardware renderer with the software renderer's:
// every pixel is exact unless a draw of the stream names it. A draw's inside takes the draw's colour rule
// (gouraud, bilinear, and one more per channel when it is blended with the fixed-function blend); pixels whose
// sample point lies within 1/256 pixel of a primitive's edge take the edge rule, found in exact integer
// arithmetic from the 12.4 vertices: there the pixel may hold any value the truth holds in its 3 x 3
// neighbourhood (the value of a primitive through it, or the value it had before), within the draw's rule.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pixel_rules {

// Ignored: pixels a comparison leaves out (another comparison covers them).
enum class Rule : uint8_t { Exact, Edge, Gouraud, Bilinear, HwBlend, Depth32, Ignored };
inline constexpr size_t kRules = 7;
const char* RuleName(Rule rule);

// A primitive in window coordinates (XYZ minus XYOFFSET), 12.4 fixed point: a sprite's two corners or a
// triangle's three vertices.
struct Primitive {
    bool sprite = false;
    std::array<int32_t, 6> xy{};
};
inline Primitive Sprite(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return {true, {x0, y0, x1, y1, 0, 0}};
}
inline Primitive Triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    return {false, {x0, y0, x1, y1, x2, y2}};
}

struct Draw {
    std::vector<Primitive> primitives;
    Rule colour = Rule::Exact;  // Exact, Gouraud or Bilinear
    bool hwBlend = false;       // blended by the fixed-function blend: one more per channel
    bool edges = true;          // whether its edges take the edge rule
};

// The rule of every pixel of a width x height picture, scaled by scale (the upscale factor of the picture).
class RuleMap {
public:
    RuleMap(int32_t width, int32_t height);
    // Later draws lie over earlier ones: their inside takes their rule; edges keep the largest tolerance.
    void Add(const Draw& draw);
    // A rectangle [x0, x1) x [y0, y1) of pixels given a rule and a tolerance outright.
    void Set(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Rule rule, uint8_t tolerance);

    int32_t width, height;
    std::vector<Rule> rule;
    std::vector<uint8_t> tolerance;  // per channel
    std::vector<uint8_t> edge;       // 1 where the edge rule applies (its tolerance in tolerance)
};

// How a picture's 32-bit values split into channels.
enum class Channels : uint8_t { Rgba8, Rgb5a1, Whole, Depth32 };

struct Picture {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> values;
    Channels channels = Channels::Rgba8;
};
Picture FromRgba8(int32_t width, int32_t height, const std::vector<uint8_t>& bytes);

struct Wrong {
    int32_t x, y;
    uint32_t truth, test;
    Rule rule;
};
struct Result {
    size_t wrongCount = 0;
    std::vector<Wrong> wrong;      // the first 20
    std::array<size_t, kRules> byRule{};  // pixels compared under each rule
    std::string sizeError;         // when the pictures differ in size
    bool Ok() const { return wrongCount == 0 && sizeError.empty(); }
};

Result Compare(const Picture& truth, const Picture& test, const RuleMap& map);

// Both pictures, a difference image (black where equal, grey where within a rule, red where wrong) and the wrong pixels as text, into folder; the folder's path and the first wrong pixels as text.
std::string WriteFailure(const std::filesystem::path& folder, const Picture& truth, const Picture& test,
                         const RuleMap& map, const Result& result);

// The test's folder for failure output of one comparison: under the test program's temporary folder.
std::filesystem::path FailureFolder(const std::string& stream, const std::string& what);

}  // namespace pixel_rules
