/*
 * Turns one draw packet into indented text and puts it in a file. DumpHWDrawPacket opens the file,
 * formats the packet into a local DumpWriter and hands over the finished buffer at the end. The
 * write functions each format one key and leave the indentation to the writer, so
 * writePixelShader, writeBlend and writeDepth serve both the top-level sections and those nested
 * in the extra passes. Numbers become names through the tables, whose row order has to match the
 * numeric values of the fields.
 */
#include "moltra/GS/Renderers/Common/GSHWDrawPacketDump.h"

#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "common/FsUtil.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"

namespace {

// N is deduced from the array, so the bound follows a table when a row is added. A field can hold
// more values than its table has names, and such a value gives "Unknown" instead of a read past
// the end. With kTopologyNames, 2 gives "Triangle" and 3 gives "Unknown".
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
// The placeholder at index 4 keeps the barrier modes at 5 and 6; without it mode 5 would be
// labelled as DATM=1. The field is three bits wide, and its last value, 7, is caught by the bound
// in nameOf.
constexpr const char* kDateNames[] = {"Off",     "PrimID Init DATM=0", "PrimID Init DATM=1", "PrimID Main",
                                      "Unknown", "Barrier DATM=0",     "Barrier DATM=1"};
constexpr const char* kAtstNames[] = {"NONE", "LEQUAL", "GEQUAL", "EQUAL", "NOTEQUAL"};
constexpr const char* kAfailNames[] = {"KEEP", "FB_ONLY", "ZB_ONLY", "RGB_ONLY", "RGB_ONLY_DSB", "RGB_ONLY_SW_Z"};
// A blend selector is two bits wide, so it can also hold 3, which has no row here or in
// kBlendAlphaNames and prints as "Unknown".
constexpr const char* kBlendColorNames[] = {"Cs", "Cd", "0"};
constexpr const char* kBlendAlphaNames[] = {"As", "Ad", "Af"};
// Read through blendHwName, which returns before the lookup when the value is 0, so the first row
// only keeps the others at their index. Value 7 lies past the end and becomes "Unknown".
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
    // The format string is checked against the argument types at compile time. Text held in a
    // variable therefore goes in as an argument, as Section does with its header, and a literal
    // brace in the format is written doubled.
    template <typename... T>
    void Line(fmt::format_string<T...> format, T&&... args) {
        for (uint32_t i = 0; i < m_depth; ++i) m_text.push_back('\t');
        fmt::format_to(std::back_inserter(m_text), format, std::forward<T>(args)...);
        m_text.push_back('\n');
    }

    template <typename Body>
    void Section(const char* header, Body&& body) {
        Line("{}", header);
        // The body runs inside this call, between raising and lowering the depth. It can therefore
        // capture locals by reference and open sections of its own, and the lines after it return
        // to the header's level.
        ++m_depth;
        body();
        --m_depth;
    }

    // The four numbers are edges in the order left, top, right, bottom, not a position followed by
    // a size.
    void Area(const char* name, const GSRect& r) {
        Line("{}: [{}, {}, {}, {}]", name, r.left, r.top, r.right, r.bottom);
    }

    // Taking a reference to an array of exactly four makes a wrong length a compile error, and T
    // lets arrays of different element types share the method.
    template <typename T>
    void Vector4(const char* name, const T (&v)[4]) {
        Line("{}: [{}, {}, {}, {}]", name, v[0], v[1], v[2], v[3]);
    }

    void Vector2(const char* name, const float (&v)[2]) { Line("{}: [{}, {}]", name, v[0], v[1]); }

    // The buffer has no terminating zero, so a reader has to go by its size. The reference is good
    // for as long as the writer exists.
    const fmt::basic_memory_buffer<char, 500>& Text() const { return m_text; }

private:
    // The first 500 characters live inside the object and longer text moves to the heap, which a
    // dump with the pixel-shader section will need.
    fmt::basic_memory_buffer<char, 500> m_text;
    uint32_t m_depth = 0;
};

// The same number is named differently depending on blend_mix. Value 2 with blend_mix 1 gives
// "BMIX1_SRC_HALF", while with blend_mix 0 the name comes from BlendFlagName. Zero is tested first
// because it reads "Off" in both cases.
const char* blendHwName(uint32_t value, uint32_t blendMix) {
    if (value == 0) return "Off";
    if (blendMix == 0) return BlendFlagName(value);
    return nameOf(kBlendMixNames, value);
}

// The lines follow an order of their own, not the bit order of the key: ztst and zfloor come last,
// though their bits lie further down. A new field of the key appears in the dump only once it gets
// a line here.
void writePixelShader(DumpWriter& out, const PixelShaderKey& k) {
    // Prints the name and then the raw number, so a value without a name can still be read: date 7
    // comes out as "date: Unknown (7)".
    const auto named = [&](const char* field, const char* name, uint32_t value) {
        out.Line("{}: {} ({})", field, name, value);
    };
    const auto value = [&](const char* field, uint32_t v) { out.Line("{}: {}", field, v); };

    value("aem_fmt", k.aem_fmt());
    value("pal_fmt", k.pal_fmt());
    named("dst_fmt", nameOf(kDstFmtNames, k.dst_fmt()), k.dst_fmt());
    named("depth_fmt", nameOf(kDepthFmtNames, k.depth_fmt()), k.depth_fmt());
    value("aem", k.aem());
    value("fba", k.fba());
    value("fog", k.fog());
    value("iip", k.iip());
    named("date", nameOf(kDateNames, k.date()), k.date());
    // This line and the one for afail fall back to "UNKNOWN" in capitals, while nameOf gives
    // "Unknown", so a case-sensitive search through dumps has to try both spellings.
    named("atst", k.atst() < std::size(kAtstNames) ? kAtstNames[k.atst()] : "UNKNOWN", k.atst());
    named("afail", k.afail() < std::size(kAfailNames) ? kAfailNames[k.afail()] : "UNKNOWN", k.afail());
    value("fst", k.fst());
    value("tfx", k.tfx());
    named("tcc", GSTextureComponentsName(k.tcc()), k.tcc());
    named("wms", GSWrapModeName(k.wms()), k.wms());
    named("wmt", GSWrapModeName(k.wmt()), k.wmt());
    value("adjs", k.adjs());
    value("adjt", k.adjt());
    value("ltf", k.ltf());
    value("shuffle", k.shuffle());
    value("shuffle_same", k.shuffle_same());
    value("real16src", k.real16src());
    value("process_ba", k.process_ba());
    value("process_rg", k.process_rg());
    value("shuffle_across", k.shuffle_across());
    value("write_rg", k.write_rg());
    value("fbmask", k.fbmask());
    // The four selectors are put into the blend formula (A - B) * C + D. With a 0, b 1, c 0 and d
    // 1 the line reads "blend: (Cs - Cd) * As + Cd". The raw numbers are not printed here.
    out.Line("blend: ({} - {}) * {} + {}", nameOf(kBlendColorNames, k.blend_a()), nameOf(kBlendColorNames, k.blend_b()),
             nameOf(kBlendAlphaNames, k.blend_c()), nameOf(kBlendColorNames, k.blend_d()));
    value("fixed_one_a", k.fixed_one_a());
    named("blend_hw", blendHwName(k.blend_hw(), k.blend_mix()), k.blend_hw());
    value("a_masked", k.a_masked());
    value("colclip_hw", k.colclip_hw());
    value("rta_correction", k.rta_correction());
    value("rta_source_correction", k.rta_source_correction());
    value("colclip", k.colclip());
    value("blend_mix", k.blend_mix());
    value("round_inv", k.round_inv());
    value("pabe", k.pabe());
    value("no_color", k.no_color());
    value("no_color1", k.no_color1());
    named("channel", nameOf(kChannelNames, k.channel()), k.channel());
    named("dither", nameOf(kDitherNames, k.dither()), k.dither());
    value("dither_adjust", k.dither_adjust());
    value("zclamp", k.zclamp());
    value("tcoffsethack", k.tcoffsethack());
    value("brasken_hle", k.brasken_hle());
    value("quorleth_hle", k.quorleth_hle());
    value("tex_is_fb", k.tex_is_fb());
    value("automatic_lod", k.automatic_lod());
    value("manual_lod", k.manual_lod());
    value("point_sampler", k.point_sampler());
    value("region_rect", k.region_rect());
    named("scanmsk", GSScanMaskName(k.scanmsk()), k.scanmsk());
    named("aa1", nameOf(kAa1Names, k.aa1()), k.aa1());
    value("abe", k.abe());
    value("sw_aniso", k.sw_aniso());
    value("rov_color", k.rov_color());
    named("rov_depth", nameOf(kRovDepthNames, k.rov_depth()), k.rov_depth());
    named("ztst", GSDepthTestName(k.ztst()), k.ztst());
    value("zfloor", k.zfloor());
}

void writeVertexShader(DumpWriter& out, const VertexShaderKey& key) {
    out.Line("fst: {}", key.fst());
    out.Line("tme: {}", key.tme());
    out.Line("iip: {}", key.iip());
    out.Line("point_size: {}", key.point_size());
    out.Line("expand: {} ({})", nameOf(kExpandNames, key.expand()), key.expand());
}

void writeBlend(DumpWriter& out, const BlendKey& key) {
    // The comparison yields a bool, which is printed as true or false instead of a number.
    out.Line("enable: {}", key.enable() != 0);
    out.Line("constant_enable: {}", key.constant_enable() != 0);
    out.Line("constant: {}", key.constant());
    const uint32_t op = key.op();
    const char* colorSrc = InvertedBlendFactorName(key.src_factor());
    const char* colorDst = InvertedBlendFactorName(key.dst_factor());
    // Operation 2 subtracts the source from the destination, so the terms change places.
    // Operations 0 and 1 keep the source first and differ only in the sign; any other value keeps
    // that layout and shows "Unknown" where the sign would be.
    if (op == 2) {
        out.Line("{}: Cd * {} - Cs * {}", "equation", colorDst, colorSrc);
    } else {
        const char* sign = op == 0 ? "+" : op == 1 ? "-" : "Unknown";
        out.Line("{}: Cs * {} {} Cd * {}", "equation", colorSrc, sign, colorDst);
    }
    // The colour operation plays no part here: the alpha line is an addition whatever op holds.
    out.Line("{}: Cs * {} {} Cd * {}", "equation_alpha", InvertedBlendFactorName(key.src_factor_alpha()), "+",
             InvertedBlendFactorName(key.dst_factor_alpha()));
}

void writeSampler(DumpWriter& out, const SamplerKey& key) {
    out.Line("tau: {}", key.tau());
    out.Line("tav: {}", key.tav());
    out.Line("biln: {}", key.biln());
    out.Line("triln: {} ({})", nameOf(kTrilinearNames, key.triln()), key.triln());
    out.Line("lodclamp: {}", key.lodclamp());
}

void writeDepth(DumpWriter& out, const DepthStencilKey& key) {
    out.Line("ztst: {} ({})", GSDepthTestName(key.ztst()), key.ztst());
    out.Line("zwe: {}", key.zwe());
    out.Line("date: {}", key.date());
    out.Line("date_one: {}", key.date_one());
}

}  // namespace

void DumpHWDrawPacket(const char* path, const GSHWDrawPacket& p, const GSHWDrawDumpSections& sections) {
    // Opened before any formatting, so a failed open ends the call with no text built. There is no
    // other early return below, which is why the one fclose at the end is enough.
    std::FILE* file = FsUtil::OpenFile(path, "w");
    if (!file) return;

    DumpWriter out;
    // The braces make a temporary uint32_t and refuse to compile if the conversion could lose
    // values.
    out.Line("topology: {} ({})", nameOf(kTopologyNames, p.topology), uint32_t{p.topology});
    out.Line("require_one_barrier: {}", p.require_one_barrier != 0);
    out.Line("require_full_barrier: {}", p.require_full_barrier != 0);
    out.Area("drawarea", p.drawarea);
    out.Area("samplearea", p.samplearea);
    out.Line("tex_hazard: {}", nameOf(kTexHazardNames, p.tex_hazard));
    out.Line("destination_alpha: {} ({})", nameOf(kDestinationAlphaNames, p.destination_alpha),
             uint32_t{p.destination_alpha});
    out.Line("datm: {} ({})", nameOf(kDatmNames, p.datm), uint32_t{p.datm});
    out.Line("line_expand: {}", p.line_expand != 0);
    // Only the low four bits are shown: 0x1F would print as 0xf.
    out.Line("colormask: 0x{:x}", uint32_t{p.colormask} & 0xF);
    out.Line("colclip_mode: {}", nameOf(kColclipModeNames, p.colclip_mode));
    // The register value is taken apart by shifts: FBP from bits 0-8, FBW from 16-21, PSM from
    // 24-29 and FBMSK from the upper word. For 0x00FF0000020A0046 that gives FBP 0x0046, FBW 10,
    // the name of PSM 2 and FBMSK 0x00ff0000.
    const uint64_t frame = p.colclip_frame;
    out.Line("colclip_frame: {{ FBP: 0x{:04x}, FBW: {}, PSM: {}, FBMSK: 0x{:08x} }}",
             static_cast<uint32_t>(frame & 0x1FF), static_cast<uint32_t>((frame >> 16) & 0x3F),
             GSPsmName(static_cast<uint32_t>((frame >> 24) & 0x3F)), static_cast<uint32_t>(frame >> 32));
    out.Area("colclip_update_area", p.colclip_update_area);

    // The order of these tests is the order of the text, so sampler comes before depth although
    // the switches are declared the other way round. A section that is switched off leaves no
    // header either, since Section writes it.
    if (sections.ps) out.Section("ps:", [&] { writePixelShader(out, p.ps); });
    if (sections.vs) out.Section("vs:", [&] { writeVertexShader(out, p.vs); });
    if (sections.blend) out.Section("blend:", [&] { writeBlend(out, p.blend); });
    if (sections.sampler) out.Section("sampler:", [&] { writeSampler(out, p.sampler); });
    if (sections.depth) out.Section("depth:", [&] { writeDepth(out, p.depth); });
    if (sections.alphaSecondPass)
        out.Section("alpha_second_pass:", [&] {
            const SecondPassAlphaTest& a = p.alpha_second_pass;
            out.Line("enable: {}", a.enable() != 0);
            out.Line("require_one_barrier: {}", a.require_one_barrier() != 0);
            out.Line("require_full_barrier: {}", a.require_full_barrier() != 0);
            out.Line("colormask: 0x{:x}", uint32_t{a.colormask} & 0xF);
            out.Line("ps_aref: {}", a.ps_aref);
            // Opened while alpha_second_pass is still open, so this header gets one TAB and its
            // fields two.
            out.Section("ps:", [&] { writePixelShader(out, a.ps); });
            out.Section("dss:", [&] { writeDepth(out, a.depth); });
        });
    if (sections.blendMultiPass)
        out.Section("blend_multi_pass:", [&] {
            const BlendMultiPass& m = p.blend_multi_pass;
            out.Line("enable: {}", m.enable() != 0);
            out.Line("no_color1: {}", m.no_color1());
            // BlendFlagName gets the number directly: no blend_mix is consulted, and zero is not
            // turned into "Off" beforehand as in blendHwName.
            out.Line("blend_hw: {} ({})", BlendFlagName(m.blend_hw()), m.blend_hw());
            out.Line("dither: {}", m.dither());
            out.Section("blend:", [&] { writeBlend(out, m.blend); });
        });
    if (sections.cbVs)
        out.Section("cb_vs:", [&] {
            const VertexConstants& c = p.cb_vs;
            out.Vector2("vertex_scale", c.vertex_scale);
            out.Vector2("vertex_offset", c.vertex_offset);
            out.Vector2("texture_scale", c.texture_scale);
            out.Vector2("texture_offset", c.texture_offset);
            out.Vector2("point_size", c.point_size);
            out.Line("max_depth: {}", c.max_depth);
            out.Line("line_aa1_width: {}", c.line_aa1_width);
        });
    if (sections.cbPs)
        out.Section("cb_ps:", [&] {
            const PixelConstants& c = p.cb_ps;
            out.Vector4("FogColor_AREF", c.FogColor_AREF);
            out.Vector4("WH", c.WH);
            out.Vector4("TA_MaxDepth_Af", c.TA_MaxDepth_Af);
            out.Vector4("FbMask", c.FbMask);
            out.Vector4("HalfTexel", c.HalfTexel);
            out.Vector4("MinMax", c.MinMax);
            out.Vector4("LODParams", c.LODParams);
            out.Vector4("STRange", c.STRange);
            out.Vector4("ChannelShuffle", c.ChannelShuffle);
            out.Vector2("ChannelShuffleOffset", c.ChannelShuffleOffset);
            out.Vector2("TCOffsetHack", c.TCOffsetHack);
            out.Vector2("STScale", c.STScale);
            // The matrix goes out one row per line, because Vector4 takes a single array of four.
            out.Vector4("DitherMatrix_0", c.DitherMatrix[0]);
            out.Vector4("DitherMatrix_1", c.DitherMatrix[1]);
            out.Vector4("DitherMatrix_2", c.DitherMatrix[2]);
            out.Vector4("DitherMatrix_3", c.DitherMatrix[3]);
            out.Vector4("ScaleFactor", c.ScaleFactor);
            out.Line("LineCovScale: {}", c.LineCovScale);
        });

    // The text reaches the file only here, so a stop in a section above would leave the file
    // without it.
    std::fwrite(out.Text().data(), 1, out.Text().size(), file);
    std::fclose(file);
}
