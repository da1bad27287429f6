#include "moltra/GS/Renderers/Common/GSHWDrawPacketDump.h"

#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "common/FsUtil.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"

namespace {

constexpr uint32_t bitsOf(uint32_t word, unsigned lo, unsigned width) {
    return (word >> lo) & ((1u << width) - 1);
}

template <size_t N>
const char* nameOf(const char* const (&names)[N], uint32_t value) {
    return value < N ? names[value] : "Unknown";
}

constexpr const char* kTopologyNames[] = {"Point", "Line", "Triangle"};
constexpr const char* kTexHazardNames[] = {"NONE", "RT", "DEPTH"};
constexpr const char* kDestinationAlphaNames[] = {"Off", "Stencil", "StencilOne", "PrimIDTracking", "Full"};
constexpr const char* kDatmNames[] = {"DATM0", "DATM1", "DATM0_RTA_CORRECTION", "DATM1_RTA_CORRECTION"};
constexpr const char* kColclipModeNames[] = {"NoModify", "ConvertOnly", "ResolveOnly", "ConvertAndResolve",
                                             "EarlyResolve"};
constexpr const char* kDstFmtNames[] = {"32bit", "24bit", "16bit"};
constexpr const char* kDepthFmtNames[] = {"None", "32bit", "16bit", "RGBA"};
constexpr const char* kDateNames[] = {"Off",     "PrimID Init DATM=0", "PrimID Init DATM=1", "PrimID Main",
                                      "Unknown", "Barrier DATM=0",     "Barrier DATM=1"};
constexpr const char* kAtstNames[] = {"NONE", "LEQUAL", "GEQUAL", "EQUAL", "NOTEQUAL"};
constexpr const char* kAfailNames[] = {"KEEP", "FB_ONLY", "ZB_ONLY", "RGB_ONLY", "RGB_ONLY_DSB", "RGB_ONLY_SW_Z"};
constexpr const char* kBlendColorNames[] = {"Cs", "Cd", "0"};
constexpr const char* kBlendAlphaNames[] = {"As", "Ad", "Af"};
constexpr const char* kBlendMixNames[] = {"Off",
                                          "BMIX1_ALPHA_HIGH_ONE",
                                          "BMIX1_SRC_HALF",
                                          "BMIX2_OVERFLOW",
                                          "INVALID (Blend Mix)",
                                          "INVALID (Blend Mix)",
                                          "INVALID (Blend Mix)"};
constexpr const char* kChannelNames[] = {"None",       "FetchRed", "FetchGreen", "FetchBlue",
                                         "FetchAlpha", "FetchRGB", "FetchGXBY"};
constexpr const char* kDitherNames[] = {"None", "Standard", "ReciprocalScaled"};
constexpr const char* kAa1Names[] = {"NONE", "LINE", "TRIANGLE", "TRIANGLE_SW_Z"};
constexpr const char* kRovDepthNames[] = {"NONE", "READ_WRITE", "READ_ONLY"};
constexpr const char* kExpandNames[] = {"None", "Point", "Line", "Sprite", "LineAA1", "TriangleAA1"};
constexpr const char* kTrilinearNames[] = {"Nearest",
                                           "Linear",
                                           "Nearest_Mipmap_Nearest",
                                           "Nearest_Mipmap_Linear",
                                           "Linear_Mipmap_Nearest",
                                           "Linear_Mipmap_Linear"};

// One line per field: the indent depth in TABs, the text, a line feed. A section's lines sit one level
// deeper than its header.
class DumpWriter {
public:
    template <typename... T>
    void Line(fmt::format_string<T...> format, T&&... args) {
        for (uint32_t i = 0; i < m_depth; ++i) m_text.push_back('\t');
        fmt::format_to(std::back_inserter(m_text), format, std::forward<T>(args)...);
        m_text.push_back('\n');
    }

    template <typename Body>
    void Section(const char* header, Body&& body) {
        Line("{}", header);
        ++m_depth;
        body();
        --m_depth;
    }

    void Area(const char* name, const GSRect& r) {
        Line("{}: [{}, {}, {}, {}]", name, r.left, r.top, r.right, r.bottom);
    }

    template <typename T>
    void Vector4(const char* name, const T (&v)[4]) {
        Line("{}: [{}, {}, {}, {}]", name, v[0], v[1], v[2], v[3]);
    }

    void Vector2(const char* name, const float (&v)[2]) { Line("{}: [{}, {}]", name, v[0], v[1]); }

    const fmt::basic_memory_buffer<char, 500>& Text() const { return m_text; }

private:
    fmt::basic_memory_buffer<char, 500> m_text;
    uint32_t m_depth = 0;
};

const char* blendHwName(uint32_t value, uint32_t blendMix) {
    if (value == 0) return "Off";
    if (blendMix == 0) return BlendFlagName(value);
    return nameOf(kBlendMixNames, value);
}

void writePixelShader(DumpWriter& out, const PixelShaderKey& key) {
    const uint32_t w0 = key.words[0], w1 = key.words[1], w2 = key.words[2], w3 = key.words[3];
    const auto named = [&](const char* field, const char* name, uint32_t value) {
        out.Line("{}: {} ({})", field, name, value);
    };
    const auto value = [&](const char* field, uint32_t v) { out.Line("{}: {}", field, v); };

    value("aem_fmt", bitsOf(w0, 0, 2));
    value("pal_fmt", bitsOf(w0, 2, 2));
    named("dst_fmt", nameOf(kDstFmtNames, bitsOf(w0, 4, 2)), bitsOf(w0, 4, 2));
    named("depth_fmt", nameOf(kDepthFmtNames, bitsOf(w0, 6, 2)), bitsOf(w0, 6, 2));
    value("aem", bitsOf(w0, 8, 1));
    value("fba", bitsOf(w0, 9, 1));
    value("fog", bitsOf(w0, 10, 1));
    value("iip", bitsOf(w0, 11, 1));
    named("date", nameOf(kDateNames, bitsOf(w0, 12, 3)), bitsOf(w0, 12, 3));
    const uint32_t atst = bitsOf(w0, 15, 3), afail = bitsOf(w0, 18, 3);
    named("atst", atst < std::size(kAtstNames) ? kAtstNames[atst] : "UNKNOWN", atst);
    named("afail", afail < std::size(kAfailNames) ? kAfailNames[afail] : "UNKNOWN", afail);
    value("fst", bitsOf(w0, 23, 1));
    value("tfx", bitsOf(w0, 24, 3));
    named("tcc", GSTextureComponentsName(bitsOf(w0, 27, 1)), bitsOf(w0, 27, 1));
    named("wms", GSWrapModeName(bitsOf(w0, 28, 2)), bitsOf(w0, 28, 2));
    named("wmt", GSWrapModeName(bitsOf(w0, 30, 2)), bitsOf(w0, 30, 2));
    value("adjs", bitsOf(w1, 0, 1));
    value("adjt", bitsOf(w1, 1, 1));
    value("ltf", bitsOf(w1, 2, 1));
    value("shuffle", bitsOf(w1, 3, 1));
    value("shuffle_same", bitsOf(w1, 4, 1));
    value("real16src", bitsOf(w1, 5, 1));
    value("process_ba", bitsOf(w1, 6, 2));
    value("process_rg", bitsOf(w1, 8, 2));
    value("shuffle_across", bitsOf(w1, 10, 1));
    value("write_rg", bitsOf(w1, 11, 1));
    value("fbmask", bitsOf(w1, 12, 1));
    out.Line("blend: ({} - {}) * {} + {}", nameOf(kBlendColorNames, bitsOf(w1, 13, 2)),
             nameOf(kBlendColorNames, bitsOf(w1, 15, 2)), nameOf(kBlendAlphaNames, bitsOf(w1, 17, 2)),
             nameOf(kBlendColorNames, bitsOf(w1, 19, 2)));
    value("fixed_one_a", bitsOf(w1, 21, 1));
    named("blend_hw", blendHwName(bitsOf(w1, 22, 3), bitsOf(w1, 30, 2)), bitsOf(w1, 22, 3));
    value("a_masked", bitsOf(w1, 25, 1));
    value("colclip_hw", bitsOf(w1, 26, 1));
    value("rta_correction", bitsOf(w1, 27, 1));
    value("rta_source_correction", bitsOf(w1, 28, 1));
    value("colclip", bitsOf(w1, 29, 1));
    value("blend_mix", bitsOf(w1, 30, 2));
    value("round_inv", bitsOf(w2, 0, 1));
    value("pabe", bitsOf(w2, 1, 1));
    value("no_color", bitsOf(w2, 2, 1));
    value("no_color1", bitsOf(w2, 3, 1));
    named("channel", nameOf(kChannelNames, bitsOf(w2, 4, 3)), bitsOf(w2, 4, 3));
    named("dither", nameOf(kDitherNames, bitsOf(w2, 7, 2)), bitsOf(w2, 7, 2));
    value("dither_adjust", bitsOf(w2, 9, 1));
    value("zclamp", bitsOf(w2, 10, 1));
    value("tcoffsethack", bitsOf(w2, 12, 1));
    value("brasken_hle", bitsOf(w2, 13, 1));
    value("quorleth_hle", bitsOf(w2, 14, 1));
    value("tex_is_fb", bitsOf(w2, 15, 1));
    value("automatic_lod", bitsOf(w2, 16, 1));
    value("manual_lod", bitsOf(w2, 17, 1));
    value("point_sampler", bitsOf(w2, 18, 1));
    value("region_rect", bitsOf(w2, 19, 1));
    named("scanmsk", GSScanMaskName(bitsOf(w2, 20, 2)), bitsOf(w2, 20, 2));
    named("aa1", nameOf(kAa1Names, bitsOf(w2, 22, 2)), bitsOf(w2, 22, 2));
    value("abe", bitsOf(w2, 24, 1));
    value("sw_aniso", bitsOf(w2, 25, 5));
    value("rov_color", bitsOf(w2, 30, 1));
    named("rov_depth", nameOf(kRovDepthNames, bitsOf(w3, 0, 2)), bitsOf(w3, 0, 2));
    named("ztst", GSDepthTestName(bitsOf(w0, 21, 2)), bitsOf(w0, 21, 2));
    value("zfloor", bitsOf(w2, 11, 1));
}

void writeVertexShader(DumpWriter& out, const VertexShaderKey& key) {
    out.Line("fst: {}", bitsOf(key.bits, 0, 1));
    out.Line("tme: {}", bitsOf(key.bits, 1, 1));
    out.Line("iip: {}", bitsOf(key.bits, 2, 1));
    out.Line("point_size: {}", bitsOf(key.bits, 3, 1));
    out.Line("expand: {} ({})", nameOf(kExpandNames, bitsOf(key.bits, 4, 3)), bitsOf(key.bits, 4, 3));
}

void writeBlend(DumpWriter& out, const BlendKey& key) {
    const uint8_t* b = key.bytes;
    out.Line("enable: {}", (b[0] & 1) != 0);
    out.Line("constant_enable: {}", (b[0] & 2) != 0);
    out.Line("constant: {}", uint32_t{b[3]});
    const uint32_t op = b[0] >> 2;
    const char* colorSrc = InvertedBlendFactorName(b[1] & 0xF);
    const char* colorDst = InvertedBlendFactorName(b[1] >> 4);
    if (op == 2) {
        out.Line("{}: Cd * {} - Cs * {}", "equation", colorDst, colorSrc);
    } else {
        const char* sign = op == 0 ? "+" : op == 1 ? "-" : "Unknown";
        out.Line("{}: Cs * {} {} Cd * {}", "equation", colorSrc, sign, colorDst);
    }
    out.Line("{}: Cs * {} {} Cd * {}", "equation_alpha", InvertedBlendFactorName(b[2] & 0xF), "+",
             InvertedBlendFactorName(b[2] >> 4));
}

void writeSampler(DumpWriter& out, const SamplerKey& key) {
    out.Line("tau: {}", bitsOf(key.bits, 0, 1));
    out.Line("tav: {}", bitsOf(key.bits, 1, 1));
    out.Line("biln: {}", bitsOf(key.bits, 2, 1));
    out.Line("triln: {} ({})", nameOf(kTrilinearNames, bitsOf(key.bits, 3, 3)), bitsOf(key.bits, 3, 3));
    out.Line("lodclamp: {}", bitsOf(key.bits, 6, 1));
}

void writeDepth(DumpWriter& out, const DepthStencilKey& key) {
    out.Line("ztst: {} ({})", GSDepthTestName(bitsOf(key.bits, 0, 2)), bitsOf(key.bits, 0, 2));
    out.Line("zwe: {}", bitsOf(key.bits, 2, 1));
    out.Line("date: {}", bitsOf(key.bits, 3, 1));
    out.Line("date_one: {}", bitsOf(key.bits, 4, 1));
}

}  // namespace

void DumpHWDrawPacket(const char* path, const GSHWDrawPacket& p, const GSHWDrawDumpSections& sections) {
    std::FILE* file = FsUtil::OpenFile(path, "w");
    if (!file) return;

    DumpWriter out;
    out.Line("topology: {} ({})", nameOf(kTopologyNames, p.topology), uint32_t{p.topology});
    out.Line("require_one_barrier: {}", p.requireOneBarrier != 0);
    out.Line("require_full_barrier: {}", p.requireFullBarrier != 0);
    out.Area("drawarea", p.drawArea);
    out.Area("samplearea", p.sampleArea);
    out.Line("tex_hazard: {}", nameOf(kTexHazardNames, p.texHazard));
    out.Line("destination_alpha: {} ({})", nameOf(kDestinationAlphaNames, p.destinationAlpha),
             uint32_t{p.destinationAlpha});
    out.Line("datm: {} ({})", nameOf(kDatmNames, p.datm), uint32_t{p.datm});
    out.Line("line_expand: {}", p.lineExpand != 0);
    out.Line("colormask: 0x{:x}", uint32_t{p.colorMask} & 0xF);
    out.Line("colclip_mode: {}", nameOf(kColclipModeNames, p.colclipMode));
    const uint64_t frame = p.colclipFrame;
    out.Line("colclip_frame: {{ FBP: 0x{:04x}, FBW: {}, PSM: {}, FBMSK: 0x{:08x} }}",
             static_cast<uint32_t>(frame & 0x1FF), static_cast<uint32_t>((frame >> 16) & 0x3F),
             GSPsmName(static_cast<uint32_t>((frame >> 24) & 0x3F)), static_cast<uint32_t>(frame >> 32));
    out.Area("colclip_update_area", p.colclipUpdateArea);

    if (sections.ps) out.Section("ps:", [&] { writePixelShader(out, p.ps); });
    if (sections.vs) out.Section("vs:", [&] { writeVertexShader(out, p.vs); });
    if (sections.blend) out.Section("blend:", [&] { writeBlend(out, p.blend); });
    if (sections.sampler) out.Section("sampler:", [&] { writeSampler(out, p.sampler); });
    if (sections.depth) out.Section("depth:", [&] { writeDepth(out, p.depth); });
    if (sections.alphaSecondPass)
        out.Section("alpha_second_pass:", [&] {
            const SecondPassAlphaTest& a = p.alphaSecondPass;
            out.Line("enable: {}", (a.flags & 1) != 0);
            out.Line("require_one_barrier: {}", (a.flags & 2) != 0);
            out.Line("require_full_barrier: {}", (a.flags & 4) != 0);
            out.Line("colormask: 0x{:x}", uint32_t{a.colorMask} & 0xF);
            out.Line("ps_aref: {}", a.alphaReference);
            out.Section("ps:", [&] { writePixelShader(out, a.ps); });
            out.Section("dss:", [&] { writeDepth(out, a.depth); });
        });
    if (sections.blendMultiPass)
        out.Section("blend_multi_pass:", [&] {
            const BlendMultiPass& m = p.blendMultiPass;
            out.Line("enable: {}", (m.flags & 1) != 0);
            out.Line("no_color1: {}", bitsOf(m.flags, 1, 1));
            out.Line("blend_hw: {} ({})", BlendFlagName(bitsOf(m.flags, 2, 3)), bitsOf(m.flags, 2, 3));
            out.Line("dither: {}", bitsOf(m.flags, 5, 2));
            out.Section("blend:", [&] { writeBlend(out, m.blend); });
        });
    if (sections.cbVs)
        out.Section("cb_vs:", [&] {
            const VertexConstants& c = p.cbVs;
            out.Vector2("vertex_scale", c.vertexScale);
            out.Vector2("vertex_offset", c.vertexOffset);
            out.Vector2("texture_scale", c.textureScale);
            out.Vector2("texture_offset", c.textureOffset);
            out.Vector2("point_size", c.pointSize);
            out.Line("max_depth: {}", c.maxDepth);
            out.Line("line_aa1_width: {}", c.lineAA1Width);
        });
    if (sections.cbPs)
        out.Section("cb_ps:", [&] {
            const PixelConstants& c = p.cbPs;
            out.Vector4("FogColor_AREF", c.fogColorAref);
            out.Vector4("WH", c.wh);
            out.Vector4("TA_MaxDepth_Af", c.taMaxDepthAf);
            out.Vector4("FbMask", c.fbMask);
            out.Vector4("HalfTexel", c.halfTexel);
            out.Vector4("MinMax", c.minMax);
            out.Vector4("LODParams", c.lodParams);
            out.Vector4("STRange", c.stRange);
            out.Vector4("ChannelShuffle", c.channelShuffle);
            out.Vector2("ChannelShuffleOffset", c.channelShuffleOffset);
            out.Vector2("TCOffsetHack", c.tcOffsetHack);
            out.Vector2("STScale", c.stScale);
            out.Vector4("DitherMatrix_0", c.ditherMatrix[0]);
            out.Vector4("DitherMatrix_1", c.ditherMatrix[1]);
            out.Vector4("DitherMatrix_2", c.ditherMatrix[2]);
            out.Vector4("DitherMatrix_3", c.ditherMatrix[3]);
            out.Vector4("ScaleFactor", c.scaleFactor);
            out.Line("LineCovScale: {}", c.lineCovScale);
        });

    std::fwrite(out.Text().data(), 1, out.Text().size(), file);
    std::fclose(file);
}
