/*
 * Checks the macro lists built from pixel and vertex shader keys: which defines appear, in what
 * order, and which key bits give each value. A ShaderDefineList collects name and value pairs, and
 * BuildPointerArray then turns them into an array ended by a null name. The tests read either
 * form, so a new or moved define changes the counts and positions expected here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"

namespace {

// The pairs are returned by value, so they outlive the local list.
std::vector<std::pair<std::string, std::string>> pixelDefines(const PixelShaderKey& key, bool conservativeDepth = true,
                                                              bool depthFeedback = false) {
    ShaderDefineList list;
    BuildPixelShaderDefines(list, key, conservativeDepth, depthFeedback);
    return list.Pairs();
}

// Returns the first match. The "(absent)" text makes a missing define fail with a readable message
// and not look like an empty value.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& name) {
    for (const auto& [n, v] : pairs)
        if (n == name) return v;
    return "(absent)";
}

}  // namespace

TEST(ShaderDefineList, AllZeroPixelKeyAtFeatureLevel11GivesSixtySevenEntriesInOrder) {
    ShaderDefineList list;
    BuildPixelShaderDefines(list, PixelShaderKey{}, true, false);
    const ShaderMacroEntry* macros = list.BuildPointerArray();
    size_t count = 0;
    while (macros[count].name) ++count;
    // 66 pairs and the null entry make 67.
    EXPECT_EQ(count + 1, 67u);  // with the terminating pair
    EXPECT_EQ(macros[count].definition, nullptr);

    // The first three entries do not come from the key. Depth feedback support reads "2" when the
    // flag is off and "1" when it is on, never "0" in these tests.
    const std::pair<const char*, const char*> leading[] = {{"PIXEL_SHADER", "1"},
                                                           {"PS_HAS_CONSERVATIVE_DEPTH", "1"},
                                                           {"PS_DEPTH_FEEDBACK_SUPPORT", "2"},
                                                           {"PS_FST", "0"},
                                                           {"PS_WMS", "0"},
                                                           {"PS_WMT", "0"}};
    for (size_t i = 0; i < std::size(leading); ++i) {
        EXPECT_STREQ(macros[i].name, leading[i].first) << i;
        EXPECT_STREQ(macros[i].definition, leading[i].second) << i;
    }
    // From index 3 on the values come from the key, so an all-zero key must give "0" throughout.
    for (size_t i = 3; i < count; ++i) EXPECT_STREQ(macros[i].definition, "0") << macros[i].name;
    // The last three of the 66 named positions.
    EXPECT_STREQ(macros[63].name, "PS_ANISOTROPIC_FILTERING");
    EXPECT_STREQ(macros[64].name, "PS_ROV_COLOR");
    EXPECT_STREQ(macros[65].name, "PS_ROV_DEPTH");
}

TEST(ShaderDefineList, KeyFieldsBecomeTheirDecimalValues) {
    struct Case {
        const char* why;
        int word;
        uint32_t bits;
        const char* define;
        const char* value;
        size_t position;  // 1-based place in the list, 0 when not checked
    };
    // Each row sets one field in one word of the key. For example, 16 shifted by 25 sets bit 29 of
    // word 2, which reads back as 16 only if the field starts at bit 25 and is at least five bits
    // wide.
    const Case cases[] = {
        {"sw_aniso 16", 2, 16u << 25, "PS_ANISOTROPIC_FILTERING", "16", 64},
        {"wms all set", 0, 0x3u << 28, "PS_WMS", "3", 5},
        {"wmt all set", 0, 0x3u << 30, "PS_WMT", "3", 6},
        {"tfx 4", 0, 4u << 24, "PS_TFX", "4", 11},
        {"blend_mix 2", 1, 2u << 30, "PS_BLEND_MIX", "2", 47},
        {"rov_depth 3", 3, 3u, "PS_ROV_DEPTH", "3", 66},
        {"ztst 3", 0, 3u << 21, "PS_ZTST", "3", 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        PixelShaderKey key;
        key.words[c.word] = c.bits;
        const auto pairs = pixelDefines(key);
        EXPECT_EQ(valueOf(pairs, c.define), c.value);
        // Place 64 is index 63, where the all-zero test also finds PS_ANISOTROPIC_FILTERING.
        EXPECT_EQ(pairs[c.position - 1].first, c.define);
        size_t nonZero = 0;
        // Starts past the three fixed defines, two of which are nonzero whatever the key holds.
        for (size_t i = 3; i < pairs.size(); ++i) nonZero += pairs[i].second != "0";
        EXPECT_EQ(nonZero, 1u);  // no other field reads these bits
    }
}

TEST(ShaderDefineList, DeviceFlagsFillTheFixedDefines) {
    EXPECT_EQ(valueOf(pixelDefines(PixelShaderKey{}, false, true), "PS_HAS_CONSERVATIVE_DEPTH"), "0");
    EXPECT_EQ(valueOf(pixelDefines(PixelShaderKey{}, false, true), "PS_DEPTH_FEEDBACK_SUPPORT"), "1");
}

TEST(ShaderDefineList, VertexKeyDefinesAndEntryPoint) {
    ShaderDefineList list;
    // 0x57 has bits 0, 1, 2, 4 and 6 set: the low three are the flags, and the bits from 4 up read
    // 0x57 >> 4 = 5. Bit 3 is clear.
    BuildVertexShaderDefines(list, VertexShaderKey{0x57});  // fst, tme, iip, expand 5
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"VERTEX_SHADER", "1"}, {"VS_TME", "1"}, {"VS_FST", "1"}, {"VS_IIP", "1"}, {"VS_EXPAND", "5"}};
    EXPECT_EQ(list.Pairs(), expected);
    // The expand field alone picks the entry point: 0x50 holds 5 there, while 0x0F sets the four
    // low flags and leaves it 0.
    EXPECT_STREQ(VertexShaderEntryPoint(VertexShaderKey{0x50}), "vs_main_expand");
    EXPECT_STREQ(VertexShaderEntryPoint(VertexShaderKey{0x0F}), "vs_main");

    // point_size (bit 3) has no define: only the device's cache tells the two keys apart.
    ShaderDefineList withPointSize, without;
    BuildVertexShaderDefines(withPointSize, VertexShaderKey{0x08});
    BuildVertexShaderDefines(without, VertexShaderKey{0x00});
    EXPECT_EQ(withPointSize.Pairs(), without.Pairs());
}

TEST(ShaderDefineList, PointerArrayIsRebuiltNotAppended) {
    ShaderDefineList list;
    EXPECT_EQ(list.BuildPointerArray()[0].name, nullptr);  // no pairs: only the null entry

    std::string value = "7";
    list.Add("A", std::move(value));
    // Add has to take the string over by moving it, which leaves the caller's copy empty.
    EXPECT_TRUE(value.empty());
    list.Add("B", 8);
    list.BuildPointerArray();
    // Building twice must give the same entries. The checks read the pointer from the latest call,
    // not one kept from before.
    const ShaderMacroEntry* again = list.BuildPointerArray();
    ASSERT_STREQ(again[0].name, "A");
    EXPECT_STREQ(again[0].definition, "7");
    EXPECT_STREQ(again[1].name, "B");
    EXPECT_STREQ(again[1].definition, "8");
    EXPECT_EQ(again[2].name, nullptr);
}
