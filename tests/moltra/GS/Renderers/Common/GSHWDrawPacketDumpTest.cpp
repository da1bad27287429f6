/*
 * Checks the text that DumpHWDrawPacket writes for a hardware draw packet. The dump helper writes
 * a packet into a temporary folder and returns the file's text, which the tests compare by line or
 * as a whole. One fully populated packet serves the section tests and the golden file, so changing
 * any of its values means changing the golden file too. A section set with everything off lets a
 * test switch on the one block it looks at.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "moltra/GS/Renderers/Common/GSHWDrawPacketDump.h"
#include "tests/support/TempDir.h"

namespace {

// Spelled out because a default-constructed section set does not mean "none": the golden test uses
// the default to get the sections written.
constexpr GSHWDrawDumpSections kNoSections{false, false, false, false, false, false, false, false, false};

// Returns an empty string if no file was written. The folder is declared before the stream, so the
// stream is closed before the folder goes away.
std::string dump(const GSHWDrawPacket& packet, const GSHWDrawDumpSections& sections = {}) {
    testing_support::TempDir dir;
    const std::string path = (dir / "00001_hwconfig.txt").string();
    DumpHWDrawPacket(path.c_str(), packet, sections);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at newlines and drops them; the newline that ends the text does not produce an extra
// empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Compares whole lines, tabs included, so a field inside a nested section does not match the same
// field one level up.
bool hasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : lines(text))
        if (l == line) return true;
    return false;
}

// The packet of the golden file: every section has fields away from zero.
GSHWDrawPacket canonicalPacket() {
    GSHWDrawPacket p;
    p.topology = 2;
    p.require_one_barrier = 1;
    p.drawarea = {0, 0, 640, 448};
    p.samplearea = {16, 8, 256, 128};
    p.tex_hazard = 1;
    p.destination_alpha = 3;
    p.datm = 1;
    p.line_expand = 0;
    p.colormask = 0x1B;
    p.colclip_mode = 3;
    // Four values packed into 64 bits, at bits 32, 24, 16 and 0. The upper ones are widened first,
    // because 0xFF000000 shifted by 32 would not fit a 32-bit type.
    p.colclip_frame = uint64_t{0xFF000000} << 32 | uint64_t{0x02} << 24 | uint64_t{10} << 16 | 0x1A0;
    p.colclip_update_area = {1, 2, 3, 4};
    // dst_fmt 2, depth_fmt 1, fog, date 5, atst 2, afail 3, ztst 2, tfx 1, tcc 1, wms 1, wmt 3
    p.ps.words[0] = 2u << 4 | 1u << 6 | 1u << 10 | 5u << 12 | 2u << 15 | 3u << 18 | 2u << 21 | 1u << 24 | 1u << 27 |
                    1u << 28 | 3u << 30;
    // ltf, process_ba 2, blend (Cs - Cd) * As + Cd, blend_hw 3, colclip, blend_mix 0
    p.ps.words[1] = 1u << 2 | 2u << 6 | 0u << 13 | 1u << 15 | 0u << 17 | 1u << 19 | 3u << 22 | 1u << 29;
    // channel 5, dither 1, zfloor, scanmsk 2, aa1 2, sw_aniso 7
    p.ps.words[2] = 5u << 4 | 1u << 7 | 1u << 11 | 2u << 20 | 2u << 22 | 7u << 25;
    p.ps.words[3] = 1;
    p.vs.bits = 1 | 2 | 3 << 4;
    p.blend.bytes[0] = 1 | 1 << 2;    // enabled, subtract
    p.blend.bytes[1] = 6 | 7 << 4;    // As, (1 - As)
    p.blend.bytes[2] = 14 | 15 << 4;  // 1, 0
    p.blend.bytes[3] = 128;
    // Shifts bind tighter than the bitwise or: 1 + 4 + 40 + 64 = 109.
    p.sampler.bits = 1 | 4 | 5 << 3 | 1 << 6;
    p.depth.bits = 2 | 4 | 16;
    p.alpha_second_pass.flags = 1 | 4;
    p.alpha_second_pass.colormask = 7;
    p.alpha_second_pass.ps_aref = 0.5f;
    // Gives the second pass a dst_fmt of 1 against the main key's 2, so a dump that printed the
    // wrong key would show.
    p.alpha_second_pass.ps.words[0] = 1u << 4;
    p.alpha_second_pass.depth.bits = 3;
    p.blend_multi_pass.flags = 1 | 2 | 4 << 2 | 1 << 5;
    p.blend_multi_pass.blend.bytes[0] = 1 | 2 << 2;
    p.blend_multi_pass.blend.bytes[1] = 2 | 3 << 4;
    p.blend_multi_pass.blend.bytes[2] = 8 | 9 << 4;
    // The scales are 2 / 640 and -2 / 448. With the offsets below, x from 0 to 640 maps to -1 to
    // 1, and y from 0 to 448 maps to 1 to -1.
    p.cb_vs.vertex_scale[0] = 0.003125f;
    p.cb_vs.vertex_scale[1] = -0.0044642857f;
    p.cb_vs.vertex_offset[0] = -1.0f;
    p.cb_vs.vertex_offset[1] = 1.0f;
    p.cb_vs.texture_scale[0] = 1.0f / 256;
    p.cb_vs.point_size[0] = 2.0f;
    p.cb_vs.max_depth = 0xFFFFFF;
    p.cb_vs.line_aa1_width = 1.5f;
    p.cb_ps.FogColor_AREF[3] = 128.0f;
    p.cb_ps.WH[0] = 640;
    p.cb_ps.WH[1] = 448;
    p.cb_ps.FbMask[0] = -1;
    p.cb_ps.ChannelShuffle[2] = 3;
    p.cb_ps.STScale[0] = 0.25f;
    p.cb_ps.DitherMatrix[0][1] = 4;
    // The last matrix element, together with the one set above, shows a dump that mixes up rows
    // and columns or stops early.
    p.cb_ps.DitherMatrix[3][3] = -1;
    p.cb_ps.ScaleFactor[0] = 1;
    p.cb_ps.LineCovScale = 0.1f;
    return p;
}

TEST(GSHWDrawPacketDump, NamesOutOfTableValuesAndBlendModes) {
    GSHWDrawPacket p;
    // One past the named topologies, so the dump has to fall back to "Unknown" and still print the
    // number.
    p.topology = 3;
    p.ps.words[0] = 1u << 4;              // dst_fmt 1
    // The name of a blend_hw value depends on blend_mix: 5 is invalid under blend_mix 2 and has a
    // name once blend_mix is back to 0.
    p.ps.words[1] = 5u << 22 | 2u << 30;  // blend_hw 5 under blend_mix 2
    const std::string text = dump(p);
    EXPECT_TRUE(hasLine(text, "topology: Unknown (3)"));
    EXPECT_TRUE(hasLine(text, "\tdst_fmt: 24bit (1)"));
    EXPECT_TRUE(hasLine(text, "\tblend_hw: INVALID (Blend Mix) (5)"));
    p.ps.words[1] = 5u << 22;
    EXPECT_TRUE(hasLine(dump(p), "\tblend_hw: SRC_INV_DST_BLEND_HALF (5)"));
}

TEST(GSHWDrawPacketDump, WithoutSectionsOnlyTheTopLinesAreWritten) {
    const std::vector<std::string> top = lines(dump(canonicalPacket(), kNoSections));
    // These 13 lines come before any section, which is why a section that is switched on alone
    // starts at index 13.
    ASSERT_EQ(top.size(), 13u);
    EXPECT_EQ(top.front(), "topology: Triangle (2)");
    EXPECT_EQ(top.back(), "colclip_update_area: [1, 2, 3, 4]");
}

TEST(GSHWDrawPacketDump, NestedSectionsAreIndentedOneTabPerLevel) {
    GSHWDrawDumpSections sections = kNoSections;
    sections.alphaSecondPass = true;
    const std::vector<std::string> text = lines(dump(canonicalPacket(), sections));
    // Guards the fixed indices below, the highest of which is 20 apart from the nested dst_fmt
    // line just after it.
    ASSERT_GT(text.size(), 20u);
    EXPECT_EQ(text[13], "alpha_second_pass:");
    EXPECT_EQ(text[18], "\tps_aref: 0.5");
    EXPECT_EQ(text[19], "\tps:");
    EXPECT_EQ(text[20], "\t\taem_fmt: 0");
    EXPECT_EQ(text[22], "\t\tdst_fmt: 24bit (1)");
    EXPECT_EQ(text.back(), "\t\tdate_one: 0");
}

TEST(GSHWDrawPacketDump, TheCanonicalPacketMatchesItsGoldenFile) {
    std::ifstream golden(GOLDEN_DIR "/canonical_hwconfig.txt", std::ios::binary);
    ASSERT_TRUE(golden.good());
    std::stringstream expected;
    expected << golden.rdbuf();
    // Compares the whole text, so a change in field order, number format or spacing fails here
    // even where no other test looks.
    EXPECT_EQ(dump(canonicalPacket()), expected.str());
}

TEST(GSHWDrawPacketDump, AFileThatCannotBeOpenedGetsNothing) {
    testing_support::TempDir dir;
    // The parent folder does not exist, so opening the file fails; the dump must return quietly
    // and not create the folder.
    const std::string path = (dir / "missing" / "00001_hwconfig.txt").string();
    DumpHWDrawPacket(path.c_str(), canonicalPacket());
    EXPECT_FALSE(std::ifstream(path).good());
}

}  // namespace
