// The comparator of the two roads' pictures: which pixels take which rule, and what each rule lets through.

#include "tests/moltra/GS/Renderers/HW/GSPixelRules.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace pixel_rules;

RuleMap mapOf(const Draw& draw) {
    RuleMap map(16, 16);
    map.Add(draw);
    return map;
}

size_t edges(const RuleMap& m) {
    size_t n = 0;
    for (const uint8_t e : m.edge) n += e;
    return n;
}

TEST(PixelRules, EdgesLieWhereASamplePointMeetsAPrimitivesEdge) {
    // A sprite at whole pixels has none: both roads cover the same pixels.
    const RuleMap whole = mapOf({{Sprite(2 * 16, 2 * 16, 6 * 16, 5 * 16)}, Rule::Gouraud});
    EXPECT_EQ(edges(whole), 0u);
    EXPECT_EQ(whole.rule[3 * 16 + 2], Rule::Gouraud);
    EXPECT_EQ(whole.tolerance[3 * 16 + 2], 1);
    EXPECT_EQ(whole.rule[3 * 16 + 6], Rule::Exact);  // the right edge is not drawn
    // At half pixels its edges pass through the pixel centres of column 2 and row 4.
    const RuleMap half = mapOf({{Sprite(2 * 16 + 8, 1 * 16, 6 * 16, 4 * 16 + 8)}});
    EXPECT_TRUE(half.edge[2 * 16 + 2]);
    EXPECT_TRUE(half.edge[4 * 16 + 4]);
    EXPECT_FALSE(half.edge[2 * 16 + 3]);
    // A triangle's edge through the corner (4, 4), and one a sixteenth of a pixel beside every sample point.
    const RuleMap through = mapOf({{Triangle(0, 0, 8 * 16, 8 * 16, 0, 8 * 16)}});
    EXPECT_TRUE(through.edge[4 * 16 + 4]);
    const RuleMap beside = mapOf({{Triangle(1, 0, 8 * 16 + 1, 8 * 16, 1, 8 * 16)}});
    EXPECT_FALSE(beside.edge[4 * 16 + 4]);
    EXPECT_EQ(beside.rule[5 * 16 + 3], Rule::Exact);  // inside, exact
    // A degenerate triangle covers nothing; its edges are still edges.
    const RuleMap line = mapOf({{Triangle(0, 0, 8 * 16, 8 * 16, 4 * 16, 4 * 16)}});
    EXPECT_TRUE(line.edge[2 * 16 + 2]);
    EXPECT_EQ(line.rule[1 * 16 + 3], Rule::Exact);
}

TEST(PixelRules, EachRuleLetsThroughItsOwnDifference) {
    Picture truth{4, 1, {0x10203040, 0x10203040, 0x90A0B0C0, 0}, Channels::Rgba8};
    struct Case {
        const char* why;
        Rule rule;
        uint8_t tolerance;
        size_t pixel;
        uint32_t value;
        bool ok;
    };
    const Case cases[] = {
        {"exact: one off", Rule::Exact, 0, 0, 0x10203041, false},
        {"gouraud: one off per channel", Rule::Gouraud, 1, 0, 0x11213141, true},
        {"gouraud: two off", Rule::Gouraud, 1, 0, 0x10203042, false},
        {"bilinear with hw-blend: three off", Rule::Bilinear, 3, 0, 0x13203040, true},
        {"edge: a neighbour's value", Rule::Edge, 0, 1, 0x90A0B0C0, true},
        {"edge: a value no neighbour has", Rule::Edge, 0, 1, 0x50505050, false},
        {"ignored", Rule::Ignored, 0, 3, 0x12345678, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        RuleMap map(4, 1);
        map.Set(static_cast<int32_t>(c.pixel), 0, static_cast<int32_t>(c.pixel) + 1, 1, c.rule, c.tolerance);
        Picture test = truth;
        test.values[c.pixel] = c.value;
        const Result r = Compare(truth, test, map);
        EXPECT_EQ(r.Ok(), c.ok);
        if (!c.ok) {
            ASSERT_EQ(r.wrong.size(), 1u);
            EXPECT_EQ(r.wrong[0].x, static_cast<int32_t>(c.pixel));
            EXPECT_EQ(r.wrong[0].rule, c.rule);
        }
    }
}

TEST(PixelRules, Depth32AllowsTheSpacingOfAFloatAboveTwoToThe24) {
    const auto ok = [](uint32_t a, uint32_t b) {
        const Picture truth{1, 1, {a}, Channels::Depth32}, test{1, 1, {b}, Channels::Depth32};
        return Compare(truth, test, RuleMap(1, 1)).Ok();
    };
    EXPECT_FALSE(ok(0x00FFFFFF, 0x00FFFFFE));  // below 2^24 exact
    EXPECT_TRUE(ok(0x01000000, 0x01000001));   // spacing 2 from 2^24
    EXPECT_TRUE(ok(0x80000000, 0x80000100));   // spacing 256 at 2^31
    EXPECT_FALSE(ok(0x80000000, 0x80000101));
}

TEST(PixelRules, AFailureLeavesBothPicturesTheDifferenceAndTheWrongPixels) {
    Picture truth{2, 2, {1, 2, 3, 4}, Channels::Rgba8}, test = truth;
    test.values[3] = 9;
    const RuleMap map(2, 2);
    const Result r = Compare(truth, test, map);
    ASSERT_EQ(r.wrongCount, 1u);
    const std::filesystem::path folder = FailureFolder("stream", "frame");
    const std::string text = WriteFailure(folder, truth, test, map, r);
    EXPECT_NE(text.find(folder.string()), std::string::npos);
    EXPECT_NE(text.find("(1, 1) truth 00000004 test 00000009 rule exact"), std::string::npos);
    for (const char* file : {"truth.png", "test.png", "difference.png", "wrong.txt"})
        EXPECT_TRUE(std::filesystem::exists(folder / file)) << file;
    std::filesystem::remove_all(folder);
}

}  // namespace
