// The shared pieces of the hardware draw's pipelines: the pixel-shader key's bit table against the key's own
// field accessors, the define lines, and the selector's hash with its field order.

#include <gtest/gtest.h>

#include <bitset>

#include "moltra/GS/Renderers/Common/GSHWPipelineSelector.h"
#include "moltra/GS/Renderers/Common/GSPipelineKeyHash.h"

namespace {

TEST(GSHWPipelineSelectorTest, BitTableCoversTheKeyOnceAndMatchesItsAccessors) {
    std::bitset<128> used;
    for (const PixelShaderDefine& define : kPixelShaderDefines) {
        SCOPED_TRACE(define.name);
        ASSERT_GT(define.width, 0);
        // Compares the words of a field's first and last bit. A field of width 3 at bit 30 would
        // end at bit 32, in the next word, and the key's 32-bit words could not hold it in one
        // piece.
        ASSERT_EQ(define.first_bit / 32, (define.first_bit + define.width - 1) / 32) << "a field crosses a word";
        for (uint32_t bit = define.first_bit; bit < define.first_bit + define.width; ++bit) {
            EXPECT_FALSE(used[bit]) << "bit " << bit << " used twice";
            used[bit] = true;
        }
        // Compares addresses, so two rows with the same name would fail even if their contents
        // were equal.
        EXPECT_EQ(FindPixelShaderDefine(define.name), &define);
    }
    // Bits 0-94 and 96-97 are the fields; bit 95 and 98 upwards are free.
    for (uint32_t bit = 0; bit < 128; ++bit) EXPECT_EQ(used[bit], bit < 95 || bit == 96 || bit == 97) << bit;
    EXPECT_EQ(FindPixelShaderDefine("PS_NOT_A_FIELD"), nullptr);

    // The table and the key's named fields agree.
    struct Case {
        const char* define;
        GSKeyField field;
    };
    const Case kCases[] = {
        {"PS_AEM_FMT", ps_bits::aem_fmt},   {"PS_DATE", ps_bits::date},         {"PS_AFAIL", ps_bits::afail},
        {"PS_WMT", ps_bits::wmt},           {"PS_READ16_SRC", ps_bits::real16src}, {"PS_BLEND_HW", ps_bits::blend_hw},
        {"PS_BLEND_MIX", ps_bits::blend_mix}, {"PS_NO_COLOR1", ps_bits::no_color1}, {"PS_CHANNEL_FETCH", ps_bits::channel},
        {"PS_TEX_IS_FB", ps_bits::tex_is_fb}, {"PS_POINT_SAMPLER", ps_bits::point_sampler},
        {"PS_ANISOTROPIC_FILTERING", ps_bits::sw_aniso}, {"PS_ROV_COLOR", ps_bits::rov_color},
        {"PS_ROV_DEPTH", ps_bits::rov_depth},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.define);
        const PixelShaderDefine* define = FindPixelShaderDefine(c.define);
        ASSERT_NE(define, nullptr);
        PixelShaderKey key;
        // Fills the field through the table's position and reads it through the accessor's. A
        // width of 3 must read 7; a table field that is too narrow or shifted reads less.
        key.Set(define->Field(), ~0u);
        EXPECT_EQ(key.Get(c.field), (1u << c.field.width) - 1);
        // Clearing through the accessor must leave the whole key at 0; a table field that is too
        // wide would leave bits behind.
        key.Set(c.field, 0);
        EXPECT_EQ(key.words[0] | key.words[1] | key.words[2] | key.words[3], 0u);
    }
}

TEST(GSHWPipelineSelectorTest, DefineLinesTakeTheOrderGivenAndTheFieldValues) {
    PixelShaderKey key;
    key.set_tfx(3);
    key.set_rov_depth(2);
    // Deliberately not in table order, and PS_FST was never set: the lines follow this list, and
    // an unset field is still written, as 0.
    const char* const names[] = {"PS_ROV_DEPTH", "PS_TFX", "PS_FST"};
    // The text is not empty at the start, which shows that the lines are appended.
    std::string text = "x\n";
    AppendPixelShaderDefineLines(text, key, names);
    EXPECT_EQ(text, "x\n#define PS_ROV_DEPTH 2\n#define PS_TFX 3\n#define PS_FST 0\n");
}

TEST(GSHWPipelineSelectorTest, HashFoldsTheFieldsInTheSharedOrder) {
    const HWPipelineSelector zero;
    // A fixed value for the zero selector, which catches changes to the hash that the comparison
    // below would miss because both of its sides would change together.
    EXPECT_EQ(zero.Hash(), 0x395a09fadffd9521u);

    HWPipelineSelector s;
    // The parts get different values, so that folding them in another order gives another hash.
    s.ps.words[0] = 0x11223344;
    s.ps.words[2] = 0x55667788;
    s.bits = 0x2C;
    s.blend.bytes[1] = 0x7E;
    s.vs.bits = 0x35;
    s.depth.bits = 0x0E;
    s.colorMask = 0xF;
    const auto* ps = reinterpret_cast<const uint8_t*>(s.ps.words);
    // The 16-byte pixel key goes in as two 8-byte halves, words 2 and 3 before words 0 and 1,
    // between the vertex key and the depth key.
    const uint64_t expected = RenderPipelineKeyHash({PipelineKeyBytes(s.vs.bits), {ps + 8, 8}, {ps, 8},
                                                     PipelineKeyBytes(s.depth.bits), PipelineKeyBytes(s.colorMask),
                                                     {s.blend.bytes, 4}, PipelineKeyBytes(s.bits)});
    EXPECT_EQ(s.Hash(), expected);
    // The two halves of the pixel key are not interchangeable.
    HWPipelineSelector swapped = s;
    // Words 1 and 3 are zero, so swapping words 0 and 2 exchanges the complete halves.
    std::swap(swapped.ps.words[0], swapped.ps.words[2]);
    EXPECT_NE(swapped.Hash(), s.Hash());
    EXPECT_FALSE(swapped == s);
    EXPECT_TRUE(HWPipelineSelector(s) == s);
}

}  // namespace
