// The Direct3D hardware-draw shader (shaders/dx11/tfx.fx) proven on lavapipe: glslang compiles its HLSL to
// SPIR-V with the Direct3D 12 define list, and the Vulkan device draws with those modules in place of its GLSL.
// Oracle: the GLSL TFX on the same device and driver; rule: byte-equal targets (same rasteriser and sampler).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <cctype>
#include <random>
#include <sstream>

#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKHWDrawCapture.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKHWDrawTestSupport.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKUtilityHlslProvider.h"
#include "tests/support/HlslSpirv/TfxHlsl.h"
#include "tests/support/RunProcess.h"

namespace {

using namespace vk_hw_test;
using testing_support::HlslCompile;
using testing_support::HlslStage;

// Binary mode keeps the bytes exactly as they are on disk, which the golden comparison at the end
// depends on. A path that can't be opened gives an empty string, not an error, so a lost shader or
// golden file first shows up as a failed compile or a mismatch in the caller.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text is read on the first call and kept until the program ends, so the sweeps don't reopen
// the file for each variant, and a reference or view into it stays valid while a compile request
// is in use.
const std::string& tfxSource() {
    static const std::string text = readFile(std::string(CORVANE_SOURCE_DIR) + "/shaders/dx11/tfx.fx");
    return text;
}

using testing_support::DefinesOf;

HlslCompile pixelCompile(const PixelShaderKey& key) {
    return testing_support::TfxPixelCompile(tfxSource(), key);
}

HlslCompile vertexCompile(VertexShaderKey key) {
    return testing_support::TfxVertexCompile(tfxSource(), key);
}

// A failed compile is recorded with the compiler's messages but doesn't stop the test, so a sweep
// goes on to its next variant. Callers must therefore check the optional before they use the
// words.
std::optional<std::vector<uint32_t>> compiled(const HlslCompile& c) {
    const testing_support::HlslSpirvResult r = testing_support::CompileHlslToSpirv(c);
    EXPECT_TRUE(r.words.has_value()) << r.messages;
    return r.words;
}

// spirv-val on the words, for Vulkan 1.1.
void expectValid(const std::vector<uint32_t>& words, const std::string& path) {
    // The stream is a temporary that closes at the end of this statement, so the whole module is
    // on disk before spirv-val opens it. With a named stream the last bytes could still sit in its
    // buffer when the validator starts.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    const auto valid = testing_support::runProcess({SPIRV_VAL, "--target-env", "vulkan1.1", path});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

TEST(TfxHlsl, EveryValueOfEveryFieldCompilesAndValidates) {
    // One path serves the whole sweep: each module overwrites the one before it, and the validator
    // has finished with a module by the time the next is written.
    const testing_support::TempDir temp;
    const std::string path = (temp / "module.spv").string();
    size_t compiles = 0;
    for (const PixelShaderDefine& f : kPixelShaderDefines) {
        // Values start at 1 because 0 is what a fresh key already holds. A field 2 bits wide gives
        // 1, 2 and 3, so the number of compiles grows with the sum of the value counts and not
        // with their product.
        for (uint32_t value = 1; value < (1u << f.width); ++value) {
            SCOPED_TRACE(fmt::format("{}={}", f.name, value));
            PixelShaderKey key;
            key.Set(f.Field(), value);
            const std::optional<std::vector<uint32_t>> words = compiled(pixelCompile(key));
            if (words) expectValid(*words, path);
            ++compiles;
        }
    }
    // Raw key values 0 to 0x5F are tried, so combinations of vertex fields are covered here,
    // unlike the one-field-at-a-time pixel loop above.
    for (uint32_t bits = 0; bits < 0x60; ++bits) {
        VertexShaderKey key;
        key.bits = static_cast<uint8_t>(bits);
        // Expansions above 5 are not among those the tests use; the draw sweep and the construct
        // list below also stop at 5.
        if (key.expand() > 5) continue;
        SCOPED_TRACE(fmt::format("vertex key {:#x}", bits));
        const std::optional<std::vector<uint32_t>> words = compiled(vertexCompile(key));
        if (words) expectValid(*words, path);
        ++compiles;
    }
    // Guards against a sweep that passes because it did almost nothing, for example after the
    // define table lost its entries. Attempts are counted, including those that failed to compile.
    EXPECT_GT(compiles, 250u);
}

TEST(TfxHlsl, TheSecondColourOutputBecomesIndexOneOfLocationZero) {
    PixelShaderKey dual;
    // A zero in no_color1 keeps the second colour output, which is the case that needs two outputs
    // to share location 0.
    dual.set_no_color1(0);
    std::optional<std::vector<uint32_t>> words = compiled(pixelCompile(dual));
    ASSERT_TRUE(words);
    // OpDecorate id Index 1 exists, and no output keeps location 1.
    bool index1 = false;
    // SPIR-V begins with a five-word header. After it, each instruction's first word holds its
    // length in the high 16 bits and its opcode in the low 16, so adding the length reaches the
    // next instruction. The match is OpDecorate (71) with four words: opcode, target id,
    // decoration Index (32) and the literal 1.
    for (size_t i = 5; i < words->size(); i += (*words)[i] >> 16)
        if (((*words)[i] & 0xFFFF) == 71 && ((*words)[i] >> 16) == 4 && (*words)[i + 2] == 32 && (*words)[i + 3] == 1)
            index1 = true;
    EXPECT_TRUE(index1);
    // The compile helper has already moved the second output, as the decoration found above shows,
    // so running the move again on the same words must find nothing left at location 1.
    EXPECT_FALSE(testing_support::MoveSecondColourOutputToIndex1(*words)) << "a second output kept location 1";

    // With a single colour output there is nothing to move, so the call must report false and not
    // touch some other decoration.
    PixelShaderKey single;
    single.set_no_color1(1);
    std::optional<std::vector<uint32_t>> one = compiled(pixelCompile(single));
    ASSERT_TRUE(one);
    EXPECT_FALSE(testing_support::MoveSecondColourOutputToIndex1(*one));
    // Vertex modules use locations for their inputs and for what they pass on, so a location of 1
    // is ordinary here and must not be taken for a second colour.
    std::optional<std::vector<uint32_t>> vertex = compiled(vertexCompile(VertexShaderKey{}));
    ASSERT_TRUE(vertex);
    EXPECT_FALSE(testing_support::MoveSecondColourOutputToIndex1(*vertex)) << "vertex inputs are not colour outputs";
}

// ---------------------------------------------------------------------------------------------------------------
// The field sweep on one base draw: a Gouraud, textured triangle with depth into a 64 x 64 target, a 16 x 16
// source and a 256-entry palette, all seeded. Each row changes fields of the base draw; every row is drawn by
// the GLSL modules on one device and by the HLSL-derived ones on a second; colour and depth must be equal bytes.
// Left out: depth formats, which need a depth source.

namespace {

constexpr int kSource = 16;
constexpr uint32_t kTargetClear = 0x90785028;  // alpha bit 7 set

// One case of the sweep. DrawRow builds the base draw, runs geometry if there is one, then runs
// apply, so whatever apply sets has the last word. The clear value is used twice: to fill the
// target, and later to tell whether the draw changed a pixel.
struct SweepRow {
    std::string name;
    std::function<void(GSHWDrawPacket&)> apply;
    std::function<void(Draw&)> geometry;  // none: the base triangle
    uint32_t clear = kTargetClear;  // the target before the draw
};

// Builds the rows that both devices draw. Results are compared by index, so the same vector has to
// be passed to both runs. The closures outlive this function and must capture by value; a
// reference to a loop variable or local table would dangle once the rows are returned.
std::vector<SweepRow> sweepRows() {
    std::vector<SweepRow> rows;
    const auto add = [&](std::string name, std::function<void(GSHWDrawPacket&)> apply,
                         std::function<void(Draw&)> geometry = {}) {
        // The clear colour keeps its default here. A row that needs another one changes it through
        // rows.back() right after its add call, before the next row is added.
        rows.push_back({std::move(name), std::move(apply), std::move(geometry)});
    };
    // Rows whose shader has to see what the target or depth already holds ask for a barrier
    // through this. It captures nothing, so the row closures can hold a copy of it.
    const auto barrier = [](GSHWDrawPacket& p) { p.require_one_barrier = 1; };
    add("base", [](GSHWDrawPacket&) {});
    for (uint32_t tfx = 0; tfx <= 4; ++tfx)
        for (uint32_t tcc = 0; tcc < 2; ++tcc)
            add(fmt::format("tfx {} tcc {}", tfx, tcc), [=](GSHWDrawPacket& p) {
                p.ps.set_tfx(tfx);
                p.ps.set_tcc(tcc);
            });
    // The fst and iip flags exist in both the vertex and the pixel key and describe what passes
    // between the two stages, so a row must change both together.
    add("fst 0", [](GSHWDrawPacket& p) {
        p.ps.set_fst(0);
        p.vs.set_fst(0);
    });
    // Both axes take the same mode here. Unequal pairs come further down, in the pairwise sets.
    for (uint32_t wm = 1; wm <= 3; ++wm)
        for (uint32_t ltf = 0; ltf < 2; ++ltf)
            add(fmt::format("wms wmt {} ltf {}", wm, ltf), [=](GSHWDrawPacket& p) {
                p.ps.set_wms(wm);
                p.ps.set_wmt(wm);
                p.ps.set_ltf(ltf);
            });
    add("region_rect", [](GSHWDrawPacket& p) {
        p.ps.set_wms(2);
        p.ps.set_wmt(2);
        p.ps.set_region_rect(1);
    });
    // A region clamp over a 10 x 13 rectangle at (2, 1) of the source, smaller than the 16 x 16 texture the
    // coordinates count in: MinMax counts in the rectangle's size.
    for (uint32_t ltf = 0; ltf < 2; ++ltf)
        add(fmt::format("region_rect 10 x 13 wms wmt 2 ltf {}", ltf), [=](GSHWDrawPacket& p) {
            p.ps.set_wms(2);
            p.ps.set_wmt(2);
            p.ps.set_ltf(ltf);
            p.ps.set_region_rect(1);
            // The rectangle runs from texel 2 to 11 across and 1 to 13 down, both ends included,
            // which gives the 10 x 13 size. MinMax divides by those sizes: 3.5 / 10 to 8.1 / 10
            // across. Dividing by 16 instead would put the clamp in the wrong place.
            const float stRange[4] = {2, 1, 11, 13}, minMax[4] = {3.5f / 10, 2.5f / 13, 8.1f / 10, 11.1f / 13};
            std::copy(std::begin(stRange), std::end(stRange), p.cb_ps.STRange);
            std::copy(std::begin(minMax), std::end(minMax), p.cb_ps.MinMax);
        });
    for (uint32_t fmtValue = 1; fmtValue <= 2; ++fmtValue)
        for (uint32_t aem = 0; aem < 2; ++aem)
            add(fmt::format("aem_fmt {} aem {}", fmtValue, aem), [=](GSHWDrawPacket& p) {
                p.ps.set_aem_fmt(fmtValue);
                p.ps.set_aem(aem);
            });
    for (uint32_t pal = 1; pal <= 3; ++pal)
        add(fmt::format("pal_fmt {}", pal), [=](GSHWDrawPacket& p) { p.ps.set_pal_fmt(pal); });
    for (uint32_t atst = 1; atst <= 4; ++atst)
        add(fmt::format("atst {} afail 0", atst), [=](GSHWDrawPacket& p) { p.ps.set_atst(atst); });
    for (uint32_t afail = 2; afail <= 3; ++afail)
        add(fmt::format("atst 2 afail {}", afail), [=](GSHWDrawPacket& p) {
            p.ps.set_atst(2);
            p.ps.set_afail(afail);
            barrier(p);
        });
    add("fog", [](GSHWDrawPacket& p) { p.ps.set_fog(1); });
    add("iip 0", [](GSHWDrawPacket& p) {
        p.ps.set_iip(0);
        p.vs.set_iip(0);
    });
    add("fba", [](GSHWDrawPacket& p) { p.ps.set_fba(1); });
    for (uint32_t dst = 1; dst <= 2; ++dst)
        add(fmt::format("dst_fmt {}", dst), [=](GSHWDrawPacket& p) { p.ps.set_dst_fmt(dst); });
    for (uint32_t dither = 1; dither <= 2; ++dither)
        for (uint32_t adjust = 0; adjust < 2; ++adjust)
            add(fmt::format("dither {} adjust {}", dither, adjust), [=](GSHWDrawPacket& p) {
                p.ps.set_dst_fmt(2);
                p.ps.set_dither(dither);
                p.ps.set_dither_adjust(adjust);
            });
    // Shader blends: A/B/C/D with pabe, fixed_one_a and colclip.
    const uint32_t kBlends[][4] = {{0, 1, 0, 1}, {1, 0, 1, 0}, {0, 2, 2, 1}, {2, 1, 0, 0}, {0, 1, 2, 2}};
    // Five A/B/C/D sets times four variants make 20 rows. Variant 0 is the plain blend, and 1, 2
    // and 3 switch on pabe, fixed_one_a and colclip one at a time, so a mismatch points at a
    // single flag. Capturing b by value copies its four numbers, so the row doesn't depend on
    // kBlends staying alive.
    for (const auto& b : kBlends)
        for (uint32_t variant = 0; variant < 4; ++variant)
            add(fmt::format("blend {}{}{}{} pabe {} one_a {} colclip {}", b[0], b[1], b[2], b[3], variant == 1,
                            variant == 2, variant == 3),
                [=](GSHWDrawPacket& p) {
                    p.ps.set_blend_a(b[0]);
                    p.ps.set_blend_b(b[1]);
                    p.ps.set_blend_c(b[2]);
                    p.ps.set_blend_d(b[3]);
                    p.ps.set_abe(1);
                    p.ps.set_pabe(variant == 1);
                    p.ps.set_fixed_one_a(variant == 2);
                    p.ps.set_colclip(variant == 3);
                    barrier(p);
                });
    add("fbmask", [=](GSHWDrawPacket& p) {
        p.ps.set_fbmask(1);
        barrier(p);
    });
    add("zclamp", [](GSHWDrawPacket& p) { p.ps.set_zclamp(1); });
    add("zfloor", [](GSHWDrawPacket& p) { p.ps.set_zfloor(1); });
    for (uint32_t scan = 2; scan <= 3; ++scan)
        add(fmt::format("scanmsk {}", scan), [=](GSHWDrawPacket& p) { p.ps.set_scanmsk(scan); });
    add("round_inv", [](GSHWDrawPacket& p) { p.ps.set_round_inv(1); });
    for (uint32_t channel = 1; channel <= 6; ++channel)
        add(fmt::format("channel {}", channel), [=](GSHWDrawPacket& p) { p.ps.set_channel(channel); });
    add("adjs adjt", [](GSHWDrawPacket& p) {
        p.ps.set_adjs(1);
        p.ps.set_adjt(1);
    });
    add("tcoffsethack", [](GSHWDrawPacket& p) { p.ps.set_tcoffsethack(1); });

    // Depth tests in the shader against the depth target the pass writes (and, with the alpha test below, AFAIL 1,
    // which keeps that depth).
    for (uint32_t ztst = 2; ztst <= 3; ++ztst)
        add(fmt::format("ztst {}", ztst), [=](GSHWDrawPacket& p) {
            p.ps.set_ztst(ztst);
            barrier(p);
        });

    // Depth written by the shader.
    add("zclamp zfloor", [](GSHWDrawPacket& p) {
        p.ps.set_zclamp(1);
        p.ps.set_zfloor(1);
    });

    // Destination alpha in the shader: the barrier forms and the primitive-id passes.
    for (uint32_t date = 5; date <= 6; ++date) {
        add(fmt::format("date {}", date), [=](GSHWDrawPacket& p) {
            p.ps.set_date(date);
            barrier(p);
        });
        // Clears bit 7 of the target's alpha, turning 0x90 into 0x10, so that date 5 lets the draw
        // through. With the default clear the row would trip the check that some pixel changed.
        // Date 6 keeps 0x90.
        if (date == 5) rows.back().clear = kTargetClear & 0x7FFFFFFF;
    }
    // DATM 2 and 3 are DATM 0 and 1 over an RTA-corrected target (0x80 stored as 0xFF), whose alpha 0x90 passes
    // DATM 0 there.
    constexpr uint32_t kPrimIdClears[4] = {kTargetClear & 0x7FFFFFFF, kTargetClear, kTargetClear, 0xFF785028};
    for (uint8_t datm = 0; datm < 4; ++datm) {
        add(fmt::format("primitive-id date datm {}", datm), [=](GSHWDrawPacket& p) {
            p.destination_alpha = 3;
            p.datm = datm;
            // Maps datm 0 and 2 to date 1, and datm 1 and 3 to date 2. The second alpha pass
            // carries its own pixel key, so it has to be given the same value or the two passes
            // would disagree.
            p.ps.set_date(1 + (datm & 1));
            p.alpha_second_pass.ps.set_date(1 + (datm & 1));
            p.ps.set_rta_correction(datm >= 2);
        });
        rows.back().clear = kPrimIdClears[datm];
    }

    // Destination alpha by stencil: the DATM marks (a utility pass) before the draw, each with a target whose
    // alpha passes its test.
    constexpr uint32_t kDatmClears[4] = {kTargetClear & 0x7FFFFFFF, kTargetClear, 0x10785028, 0xFF785028};
    for (uint8_t datm = 0; datm < 4; ++datm) {
        add(fmt::format("stencil date datm {}", datm), [=](GSHWDrawPacket& p) {
            p.destination_alpha = 1;
            p.datm = datm;
            // Marking the stencil is not enough; the depth key must also ask for the test, or the
            // draw would ignore the marks.
            p.depth.set_date(1);
        });
        rows.back().clear = kDatmClears[datm];
    }

    // The blend split between shader and fixed function, with the second colour output.
    struct HardwareBlend {
        uint32_t hw, mix, c, op, src, dst;
    };
    const HardwareBlend kHardware[] = {{1, 0, 0, 0, 2, 10}, {2, 0, 2, 0, 2, 10}, {3, 0, 1, 0, 8, 15},
                                       {4, 0, 1, 1, 2, 8},  {5, 0, 0, 1, 14, 10}, {6, 0, 0, 2, 14, 10},
                                       {0, 1, 0, 0, 14, 10}, {0, 2, 2, 2, 14, 11}, {3, 1, 0, 0, 14, 10}};
    for (const HardwareBlend& h : kHardware) {
        add(fmt::format("blend_hw {} blend_mix {} C {}", h.hw, h.mix, h.c), [=](GSHWDrawPacket& p) {
            BlendKey& blend = p.blend;
            blend.set_enable(1);
            blend.set_op(h.op);
            blend.set_src_factor(h.src);
            blend.set_dst_factor(h.dst);
            blend.set_src_factor_alpha(14);
            blend.set_dst_factor_alpha(15);
            // The same 0x50 appears as 0x50 / 128 in the last element of TA_MaxDepth_Af in
            // DrawRow, so the blend constant and the shader's copy agree. The constant is enabled
            // just for rows whose C is 2.
            blend.set_constant(0x50);
            blend.set_constant_enable(h.c == 2);
            p.ps.set_blend_hw(h.hw);
            p.ps.set_blend_mix(h.mix);
            p.ps.set_blend_c(h.c);
            if (h.mix) p.ps.set_blend_b(2);
            p.ps.set_round_inv(h.mix == 2);
            // The base draw turns the second colour output off. These rows turn it back on so that
            // blend factors which read it have a source.
            p.ps.set_no_color1(0);
        });
    }

    // Pairwise sets of fields that interact.
    for (uint32_t tfx = 0; tfx <= 3; ++tfx)
        for (uint32_t tcc = 0; tcc < 2; ++tcc)
            add(fmt::format("tfx {} tcc {} fst 0", tfx, tcc), [=](GSHWDrawPacket& p) {
                p.ps.set_tfx(tfx);
                p.ps.set_tcc(tcc);
                p.ps.set_fst(0);
                p.vs.set_fst(0);
            });
    for (uint32_t wms = 0; wms <= 3; ++wms)
        for (uint32_t wmt = 0; wmt <= 3; ++wmt)
            for (uint32_t ltf = 0; ltf < 2; ++ltf)
                for (uint32_t region = 0; region < 2; ++region) {
                    // Drops equal pairs, pairs where both modes are below 2, and region_rect when
                    // neither axis uses mode 2. For example (0, 3) is drawn without region_rect
                    // but not with it, while (0, 2) is drawn both ways. What remains is 10 pairs
                    // without and 6 with, each at two ltf values: 32 rows.
                    if (wms == wmt || (wms < 2 && wmt < 2) || (region && wms != 2 && wmt != 2)) continue;
                    add(fmt::format("wms {} wmt {} ltf {} region_rect {}", wms, wmt, ltf, region), [=](GSHWDrawPacket& p) {
                        p.ps.set_wms(wms);
                        p.ps.set_wmt(wmt);
                        p.ps.set_ltf(ltf);
                        p.ps.set_region_rect(region);
                    });
                }
    for (uint32_t atst = 1; atst <= 4; ++atst)
        for (const uint32_t afail : {1u, 2u, 3u, 4u})
            add(fmt::format("atst {} afail {}", atst, afail), [=](GSHWDrawPacket& p) {
                p.ps.set_atst(atst);
                p.ps.set_afail(afail);
                // afail 4 hands its result to the blender through the second colour output, so
                // that output and a blend that reads it must be enabled together. The other afail
                // values keep the base draw's blend.
                if (afail == 4) {
                    p.ps.set_no_color1(0);
                    p.blend.set_enable(1);
                    p.blend.set_src_factor(14);
                    p.blend.set_dst_factor(11);  // 1 - As1: the alpha test's second output
                    p.blend.set_src_factor_alpha(14);
                    p.blend.set_dst_factor_alpha(15);
                }
                barrier(p);
            });
    // All 24 combinations of three target formats and three on/off fields, on one fixed shader
    // blend, because these steps act on the same final colour one after another and a wrong order
    // shows up just when several are active.
    for (uint32_t dst = 0; dst <= 2; ++dst)
        for (uint32_t fbmask = 0; fbmask < 2; ++fbmask)
            for (uint32_t fba = 0; fba < 2; ++fba)
                for (uint32_t colclip = 0; colclip < 2; ++colclip)
                    add(fmt::format("dst_fmt {} fbmask {} fba {} colclip {}", dst, fbmask, fba, colclip),
                        [=](GSHWDrawPacket& p) {
                            p.ps.set_dst_fmt(dst);
                            p.ps.set_fbmask(fbmask);
                            p.ps.set_fba(fba);
                            p.ps.set_colclip(colclip);
                            p.ps.set_blend_a(0);
                            p.ps.set_blend_b(1);
                            p.ps.set_blend_c(0);
                            p.ps.set_blend_d(0);
                            p.ps.set_abe(1);
                            barrier(p);
                        });
    // The shuffles: 16-bit channel moves, with and without their variants.
    struct Shuffle {
        uint32_t same, ba, rg, across, read16, writeRg;
    };
    const Shuffle kShuffles[] = {{0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0},
                                 {0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1},
                                 {0, 1, 0, 0, 1, 1}};
    for (const Shuffle& sh : kShuffles)
        add(fmt::format("shuffle same {} ba {} rg {} across {} read16 {} write_rg {}", sh.same, sh.ba, sh.rg, sh.across,
                        sh.read16, sh.writeRg),
            [=](GSHWDrawPacket& p) {
                p.ps.set_shuffle(1);
                p.ps.set_shuffle_same(sh.same);
                p.ps.set_process_ba(sh.ba);
                p.ps.set_process_rg(sh.rg);
                p.ps.set_shuffle_across(sh.across);
                p.ps.set_real16src(sh.read16);
                p.ps.set_write_rg(sh.writeRg);
                p.ps.set_tfx(1);
                p.cb_ps.ChannelShuffle[0] = 0xF0, p.cb_ps.ChannelShuffle[1] = 0x3C;
                // The fourth mask is 0 when writeRg is set and 0x81 otherwise. The four masks
                // differ from one another, so a mask applied to the wrong channel changes the
                // result.
                p.cb_ps.ChannelShuffle[2] = 0xFF, p.cb_ps.ChannelShuffle[3] = sh.writeRg ? 0 : 0x81;
                if (sh.writeRg) barrier(p);
            });

    // The vertex stage: each topology, and every expansion.
    add("points", [](GSHWDrawPacket& p) {
        p.vs.set_point_size(1);
        p.cb_vs.point_size[0] = p.cb_vs.point_size[1] = 1.0f;
    }, [](Draw& d) {
        // Replaces the base triangle's topology and indices. DrawRow has already called Finish
        // once for the triangle, so it must be called again after the lists change, and
        // indices_per_primitive is written afterwards so that this value is the one the draw uses.
        d.packet.topology = 0;
        d.indices = {0, 1, 2};
        d.Finish();
        d.packet.indices_per_primitive = 1;
    });
    add("lines", [](GSHWDrawPacket&) {}, [](Draw& d) {
        d.packet.topology = 1;
        d.indices = {0, 1, 1, 2, 2, 0};
        d.Finish();
        d.packet.indices_per_primitive = 2;
    });
    add("expand 1 points", [](GSHWDrawPacket& p) {
        p.vs.set_expand(1);
        p.cb_vs.point_size[0] = p.cb_vs.point_size[1] = 5.0f * 16;
    }, [](Draw& d) {
        // Three points at six indices each, two triangles per point, make 18.
        d.indices.assign(18, 0);
        d.Finish();
        d.packet.indices_per_primitive = 6;
    });
    for (uint32_t expand : {2u, 4u})
        add(fmt::format("expand {} lines", expand), [=](GSHWDrawPacket& p) {
            p.vs.set_expand(expand);
            p.ps.set_aa1(expand == 4 ? 1 : 0);
            p.cb_vs.point_size[0] = p.cb_vs.point_size[1] = 3.0f * 16;
            p.cb_vs.line_aa1_width = 4.0f * 16;
        }, [](Draw& d) {
            // Lines (0, 1) and (1, 2): 4 i0 + {0, 1}, 4 i1 + {2, 1, 2, 3}.
            d.indices.clear();
            // Each vertex owns four consecutive index values, so index / 4 is the vertex and index
            // % 4 the corner. Line (0, 1) gives 0, 1, 6, 1, 6, 7: two triangles sharing the edge
            // from 1 to 6. Line (1, 2) gives 4, 5, 10, 5, 10, 11. Vertex 1 thus uses corners 6 and
            // 7 as an end and 4 and 5 as a start.
            for (const auto& [i0, i1] : {std::pair{0, 1}, std::pair{1, 2}})
                for (const int k : {4 * i0, 4 * i0 + 1, 4 * i1 + 2, 4 * i0 + 1, 4 * i1 + 2, 4 * i1 + 3})
                    d.indices.push_back(static_cast<uint16_t>(k));
            d.Finish();
            d.packet.indices_per_primitive = 6;
        });
    add("expand 3 sprite", [](GSHWDrawPacket&) {}, [](Draw& d) {
        // Copied by value, because the vertex list is cleared before the copy is used. Its depth,
        // fog and UV go onto the sprite's second vertex, so those inputs are as varied as in the
        // base triangle.
        const GSVertexGuest corner = d.vertices[1];
        d.vertices.clear();
        d.indices.clear();
        d.Rectangle(5, 7, 51, 58, rgba(200, 100, 50, 99), true);
        d.vertices[1].XYZ.Z = corner.XYZ.Z;
        d.vertices[1].FOG = corner.FOG;
        d.vertices[1].UV = corner.UV;
        d.Finish();
    });
    add("expand 5 triangle", [](GSHWDrawPacket& p) {
        p.vs.set_expand(5);
        p.ps.set_aa1(2);
        p.cb_vs.line_aa1_width = 4.0f * 16;
    });
    return rows;
}

// Runs the complete row list on a device of its own and returns, for each row, the colour words
// followed by the depth words. The test calls it once per shader source, and each call shuts its
// device down before returning, so the two devices never exist together. All input to a draw is
// fixed, which leaves the shader modules as the intended difference between the runs.
class VKTfxHlslDrawTest : public VKHWDrawTest {
protected:
    // The targets of every row with the GLSL modules (hlsl false) or the HLSL-derived ones.
    std::vector<std::vector<uint32_t>> DrawRows(const std::vector<SweepRow>& rows, bool hlsl) {
        // Both options are set before the device is created and are the same for both runs, so the
        // two devices choose the same paths and stay comparable.
        ActiveGSOptions.DisableFramebufferFetch = 1;
        ActiveGSOptions.DeviceFeatureOptionA = 1;  // coverage alpha: the antialiased expansions
        // The HLSL run takes the utility modules (the primitive-id image, the colour-clip steps) from HLSL too.
        device = std::make_unique<GSDeviceVK>();
        // The utility modules' provider goes in before InitializeDevice, while the hardware-draw
        // provider is set after it; both are in place before the first draw.
        if (hlsl) device->SetUtilityModuleProvider(vk_test::UtilityHlslModuleProvider);
        const bool ready = device->InitializeDevice(0, false);
        EXPECT_TRUE(ready) << LinesText();
        // An empty result makes the size assertion in the test stop it there, before any row is
        // compared.
        if (!ready) return {};
        if (hlsl) {
            GSDeviceVK::TfxModuleProvider provider;
            provider.vertex = [](VertexShaderKey key) { return compiled(vertexCompile(key)); };
            // The flag is dropped, so pixelCompile always uses the helper's default for input
            // attachments. A device set up to need the other form would have to pass it on, as the
            // shared provider header does.
            provider.fragment = [](const PixelShaderKey& key, bool) { return compiled(pixelCompile(key)); };
            device->SetTfxModuleProvider(std::move(provider));
        }
        // With a capture folder the GLSL draws are recorded for the replays, each under its row's name.
        std::string current;
        // The observer holds a reference to current and reads it when a draw happens, so current
        // must be updated before each DrawRow and must outlive the device's draws. The shutdown
        // below comes before it goes out of scope. The HLSL run is left out, as it would record
        // the same draws again.
        if (const std::string folder = vk_test::HWDrawCaptureFolder(); !folder.empty() && !hlsl)
            device->SetHWDrawObserver(vk_test::HWDrawCaptureObserver(
                folder, [] { return std::string("VKTfxHlslDrawTest.FieldSweep"); }, [&current] { return current; }));
        std::vector<std::vector<uint32_t>> out;
        for (const SweepRow& row : rows) {
            SCOPED_TRACE(row.name);
            current = row.name;
            out.push_back(DrawRow(row));
            // Safe at this point because DrawRow has already copied its pixels into out. Texture
            // pointers obtained during the row must not be used after this.
            textures.clear();
        }
        // Checked while the device still exists, so messages from all rows are in.
        ExpectNoValidationErrors();
        ShutdownDevice();
        return out;
    }

private:
    std::vector<uint32_t> DrawRow(const SweepRow& row) {
        // A fixed seed in each call gives every row, on both devices, the same texels and palette.
        // The generator's sequence is set by the C++ standard. The texels are drawn before the
        // palette, so swapping the two loops would change both images.
        std::mt19937 random(82);
        std::vector<uint32_t> texels(kSource * kSource), palette(256);
        for (uint32_t& t : texels) t = random();
        for (uint32_t& t : palette) t = random();
        GSTextureVK* source = Texture(gs_texture_usage::kSampled, kSource, kSource);
        EXPECT_TRUE(source->UploadRect({0, 0, kSource, kSource}, texels.data(), kSource * 4, 0));
        GSTextureVK* paletteTexture = Texture(gs_texture_usage::kSampled, 256, 1);
        EXPECT_TRUE(paletteTexture->UploadRect({0, 0, 256, 1}, palette.data(), 256 * 4, 0));
        GSTextureVK* target = Target(row.clear);
        // The depth texture needs the feedback usage as well as depth-stencil, since some rows
        // compare against it in the shader while the pass writes it.
        GSTextureVK* depth = Texture(gs_texture_usage::kDepthStencil | gs_texture_usage::kFeedback, kSize, kSize,
                                     gs_texture_format::kDepthStencil);
        device->DeferDepthClear(depth, 0.25f);

        Draw draw(target);
        // A reference into draw, so what a row's geometry does to d.packet is seen here too.
        GSHWDrawPacket& p = draw.packet;
        p.depth_buffer = depth;
        p.depth.set_ztst(1);
        p.depth.set_zwe(1);
        p.source_texture = source;
        p.palette_texture = paletteTexture;
        p.ps.set_tfx(0);
        p.ps.set_tcc(1);
        p.ps.set_fst(1);
        p.ps.set_iip(1);
        // Off by default; rows that blend with the second colour output switch it back on.
        p.ps.set_no_color1(1);
        p.vs.set_fst(1);
        p.vs.set_tme(1);
        p.vs.set_iip(1);
        for (int a = 0; a < 2; ++a) {
            p.cb_ps.WH[a] = p.cb_ps.WH[a + 2] = kSource;
            p.cb_ps.HalfTexel[a] = -0.5f / kSource;
            p.cb_ps.HalfTexel[a + 2] = 0.5f / kSource;
            // Guest UVs count sixteenths of a texel, so 0.0625 / 16 = 1/256 turns them into
            // texture coordinates. A U of 304 becomes 1.1875, which is past the right edge.
            p.cb_vs.texture_scale[a] = 0.0625f / kSource;
            p.cb_ps.STScale[a] = 1.0f;
        }
        // The limits fall between texel centres and differ per axis and per end, so a swapped axis
        // or bound gives another picture.
        const float minMax[4] = {2.5f / kSource, 3.5f / kSource, 11.1f / kSource, 12.1f / kSource};
        std::copy(std::begin(minMax), std::end(minMax), p.cb_ps.MinMax);
        const float stRange[4] = {0.125f, 0.0625f, 1.5f, 1.25f};
        std::copy(std::begin(stRange), std::end(stRange), p.cb_ps.STRange);
        p.cb_ps.TCOffsetHack[0] = 0.3f / kSource, p.cb_ps.TCOffsetHack[1] = -0.2f / kSource;
        const float fog[4] = {30, 200, 90, 128};  // fog colour and AREF
        std::copy(std::begin(fog), std::end(fog), p.cb_ps.FogColor_AREF);
        // The elements are 0.2, about 0.769, 0.3 and 0.625. The third lies inside the span of the
        // corner depths below, taken as fractions of 2^32, so a limit at that value has pixels on
        // both sides.
        const float ta[4] = {0x33 / 255.0f, 0xC4 / 255.0f, 0.3f, 0x50 / 128.0f};
        std::copy(std::begin(ta), std::end(ta), p.cb_ps.TA_MaxDepth_Af);
        // Each channel gets its own pattern; the low bytes are 0x0F, 0x87, 0xC3 and 0xE1. Equal
        // masks would hide a mix-up of channels.
        for (int i = 0; i < 4; ++i) p.cb_ps.FbMask[i] = 0x0F0F0F0F >> i;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) p.cb_ps.DitherMatrix[y][x] = static_cast<float>((x * 5 + y * 3) % 8) - 4.0f;
        // Entries run from -4 to 3. Row 0 is -4, 1, -2, 3 and row 1 is -1, -4, 1, -2, so the
        // matrix is not symmetric and reading it with rows and columns swapped would change the
        // dither.
        p.cb_ps.ScaleFactor[0] = p.cb_ps.ScaleFactor[1] = p.cb_ps.ScaleFactor[2] = 1.0f;

        // The triangle: colours, depths, fog and coordinates differ at each corner.
        const int xy[3][2] = {{2, 2}, {62, 6}, {10, 61}};
        // In sixteenths of a texel. Corner 1 reaches 19 texels across and corner 2 reaches 17 down
        // on a 16-texel source, so the wrap and clamp modes have coordinates outside the texture
        // to work on.
        const uint16_t uv[3][2] = {{3, 5}, {16 * 19, 16 * 2}, {16 * 4, 16 * 17}};
        // The corner alphas 60, 200 and 129 lie on both sides of the AREF of 128 set above.
        const uint32_t colors[3] = {rgba(250, 20, 128, 60), rgba(10, 200, 64, 200), rgba(128, 128, 255, 129)};
        // As fractions of 2^32 these are 0.0625, 0.5625 and 0.3125, on both sides of the 0.25 that
        // the depth target is cleared to.
        const uint32_t depths[3] = {0x10000000, 0x90000000, 0x50000000};
        const float qs[3] = {1.0f, 0.5f, 2.0f};
        for (int i = 0; i < 3; ++i) {
            GSVertexGuest v = vertex(xy[i][0], xy[i][1], colors[i], uv[i][0], uv[i][1]);
            v.XYZ.Z = depths[i];
            v.FOG = static_cast<uint32_t>(40 + 90 * i);
            v.RGBAQ.Q = qs[i];
            // S and T are multiplied by Q so that dividing by Q in the fst 0 path gives back the
            // UV path's coordinate. For corner 1, 304 / 256 * 0.5 = 0.59375, and 0.59375 / 0.5 =
            // 1.1875 again. Q differs per corner, so a missing divide would show.
            v.ST.S = uv[i][0] / (16.0f * kSource) * qs[i];
            v.ST.T = uv[i][1] / (16.0f * kSource) * qs[i];
            draw.vertices.push_back(v);
            draw.indices.push_back(static_cast<uint16_t>(i));
        }
        draw.Finish();
        // Order matters: the base draw is finished first, geometry may replace its lists and
        // finish it again, and apply comes last so that nothing overwrites the row's fields.
        if (row.geometry) row.geometry(draw);
        row.apply(p);
        device->ExecuteHWDraw(p);
        // The colour target, then the depth target's words.
        std::vector<uint32_t> out = Pixels(target);
        const std::vector<uint8_t> depthBytes = vk_test::ReadBack(*device, *depth, {0, 0, kSize, kSize});
        const size_t colour = out.size();
        // Depth words go after the colour words, so an index of kSize * kSize or more means depth.
        // The test's failure message depends on this layout. The bytes are copied with memcpy so
        // no byte buffer is read through a uint32_t pointer.
        out.resize(colour + depthBytes.size() / 4);
        std::memcpy(out.data() + colour, depthBytes.data(), depthBytes.size() / 4 * 4);
        return out;
    }
};

}  // namespace

// Draws all rows with one set of modules, then with the other, and compares them word by word.
// Equality alone would also hold if both devices drew nothing, so each row must in addition change
// at least one colour pixel.
TEST_F(VKTfxHlslDrawTest, FieldSweepGivesTheGlslColourAndDepth) {
    const std::vector<SweepRow> rows = sweepRows();
    const std::vector<std::vector<uint32_t>> glsl = DrawRows(rows, false);
    const std::vector<std::vector<uint32_t>> hlsl = DrawRows(rows, true);
    ASSERT_EQ(glsl.size(), rows.size());
    ASSERT_EQ(hlsl.size(), rows.size());
    size_t drawn = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(rows[r].name);
        ASSERT_EQ(glsl[r].size(), hlsl[r].size());
        size_t differing = 0, first = 0;
        // Counts all differing words but remembers the index of the first, which is enough to
        // locate the fault without printing a whole image.
        for (size_t i = 0; i < glsl[r].size(); ++i)
            if (glsl[r][i] != hlsl[r][i] && differing++ == 0) first = i;
        // Example with kSize 64: index 4293 is at least 4096, so it is depth; 4293 % 64 = 5 and
        // 4293 / 64 % 64 = 3, which prints as 5,3. The last modulo removes the offset of the depth
        // half.
        EXPECT_EQ(differing, 0u) << (first >= kSize * kSize ? "depth " : "colour ") << "first at " << first % kSize
                                 << "," << first / kSize % kSize << ": GLSL "
                                 << fmt::format("{:08x} HLSL {:08x}", glsl[r][first], hlsl[r][first]);
        // The row drew something: the target is not its clear colour everywhere.
        const bool changed = std::any_of(glsl[r].begin(), glsl[r].begin() + kSize * kSize,
                                         [&](uint32_t v) { return v != rows[r].clear; });
        // Looks at the GLSL colours alone; the comparison above already ties the HLSL result to
        // them.
        EXPECT_TRUE(changed) << "the draw changed no pixel";
        drawn += changed;
    }
    EXPECT_EQ(drawn, rows.size());
}


// ---------------------------------------------------------------------------------------------------------------
// The constructs outside the subset of HLSL that every compiler of the devices takes, in the text a compiler
// without VULKAN sees: each variant (one field at one value, the rest zero, in the Direct3D 11 layout) lists
// those its text holds, and the list must equal the checked-in one (golden/tfx_outside_subset.txt). Those are
// the variants such a compiler refuses, each with its reason; every other variant holds none of them.

namespace {

bool isWordChar(char c) {
    // The cast matters: passing a negative char to isalnum is undefined behaviour.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Whether the text holds the word alone (not inside a longer name); with member, only as ". word" (spaces
// allowed: the preprocessor spaces its tokens out); with scope, only as "word ::".
bool holdsWord(const std::string& text, std::string_view word, bool member = false, bool scope = false) {
    // A rejected match resumes one character further on, so a longer name that contains the word
    // doesn't hide a later real use.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const size_t end = at + word.size();
        // Both neighbours are checked, so looking for log skips log2, and exp skips exp2.
        if ((at > 0 && isWordChar(text[at - 1])) || (end < text.size() && isWordChar(text[end]))) continue;
        if (member) {
            // Steps back over spaces to find the dot, so both "tex.SampleLevel" and "tex .
            // SampleLevel" count, while a function of the same name called on its own doesn't.
            size_t before = at;
            while (before > 0 && text[before - 1] == ' ') --before;
            if (before == 0 || text[before - 1] != '.') continue;
        }
        if (scope && text.compare(text.find_first_not_of(' ', end), 2, "::") != 0) continue;
        return true;
    }
    return false;
}

// Whether a number of the text ends in the unsigned suffix ("3u", "0xFFu").
bool holdsUnsignedSuffix(const std::string& text) {
    for (size_t at = 0; at < text.size(); ++at) {
        // A digit counts as the start of a number just when no word character precedes it, so the
        // 4 of float4 or the 2 of a name such as uv2 is passed over.
        if (!std::isdigit(static_cast<unsigned char>(text[at])) || (at > 0 && isWordChar(text[at - 1]))) continue;
        // The scan takes hex digits and x, which covers decimal and 0x forms alike. For 0xFFu it
        // stops at the u, and the suffix counts if no word character follows.
        size_t end = at;
        while (end < text.size() && (std::isxdigit(static_cast<unsigned char>(text[end])) || text[end] == 'x')) ++end;
        if (end < text.size() && (text[end] == 'u' || text[end] == 'U') &&
            (end + 1 == text.size() || !isWordChar(text[end + 1])))
            return true;
        // Continues after the number just scanned. The loop's own increment then skips the
        // character at end, which loses nothing because it can't be a digit.
        at = end;
    }
    return false;
}

// Pairs the label written to the golden file with the test that looks for the construct in
// preprocessed text. Renaming a label changes the golden file.
struct OutsideConstruct {
    const char* reason;
    std::function<bool(const std::string&)> held;
};

// The order of the entries is the order in which reasons are written, so moving one changes the
// golden text. The helper lambdas capture bare pointers, which is sound because all the words are
// string literals that live as long as the program.
const std::vector<OutsideConstruct>& outsideConstructs() {
    static const std::vector<OutsideConstruct> list = [] {
        const auto word = [](const char* w) { return [w](const std::string& t) { return holdsWord(t, w); }; };
        const auto member = [](const char* w) { return [w](const std::string& t) { return holdsWord(t, w, true); }; };
        std::vector<OutsideConstruct> out = {
            {"discard", word("discard")},
            {"SampleLevel", member("SampleLevel")},
            {"SampleGrad", member("SampleGrad")},
            {"StructuredBuffer", word("StructuredBuffer")},
            {"SV_PrimitiveID", word("SV_PrimitiveID")},
            {"RasterizerOrderedTexture2D", word("RasterizerOrderedTexture2D")},
            {"SV_DepthLessEqual", word("SV_DepthLessEqual")},
            {"loop",
             [](const std::string& t) { return holdsWord(t, "for") || holdsWord(t, "while") || holdsWord(t, "do"); }},
            {"ternary", [](const std::string& t) { return t.find('?') != std::string::npos; }},
            {"GetDimensions", member("GetDimensions")},
            {"u suffix", holdsUnsignedSuffix},
        };
        // The intrinsics Wine's compiler does not define (measured one by one).
        for (const char* f : {"exp2", "exp", "log2", "log", "frac", "ceil", "trunc", "fmod", "sqrt", "rsqrt", "rcp",
                              "step", "smoothstep", "sign", "mad", "sin", "cos", "radians", "degrees", "distance",
                              "ddx", "ddy", "any", "all", "isnan", "asint", "asfloat", "countbits", "firstbithigh",
                              "reversebits", "f32tof16"})
            out.push_back({f, word(f)});
        return out;
    }();
    return list;
}

// The reasons of one variant's text, space-separated; empty when it holds none.
std::string outsideReasons(HlslCompile compile) {
    // The undef is placed ahead of the shader text so that its VULKAN branches are dropped before
    // the search. The new text stays in a named local, so it lives through the preprocess call
    // even if compile just refers to it.
    const std::string source = "#undef VULKAN\n" + std::string(compile.source);
    compile.source = source;
    std::string messages;
    const std::optional<std::string> text = testing_support::PreprocessHlsl(compile, &messages);
    EXPECT_TRUE(text) << messages;
    // This word lands in the observed list, so a variant that can't be preprocessed also breaks
    // the golden comparison and can't pass for one without constructs.
    if (!text) return "unprocessed";
    EXPECT_FALSE(holdsWord(*text, "vk", false, true)) << "Vulkan-only text outside VULKAN";
    std::string reasons;
    for (const OutsideConstruct& c : outsideConstructs())
        if (c.held(*text)) reasons += std::string(reasons.empty() ? "" : " ") + c.reason;
    return reasons;
}

// Uses the define builder directly and not the helper behind pixelCompile, because this check
// needs the Direct3D 11 define list. The entry point is fixed here, while a vertex key chooses its
// own in the function below.
HlslCompile direct3d11Pixel(const PixelShaderKey& key) {
    ShaderDefineList list;
    BuildPixelShaderDefines(list, key, true, false);
    return {HlslStage::Pixel, tfxSource(), "ps_main", DefinesOf(list), {}};
}

HlslCompile direct3d11Vertex(VertexShaderKey key) {
    ShaderDefineList list;
    BuildVertexShaderDefines(list, key);
    return {HlslStage::Vertex, tfxSource(), VertexShaderEntryPoint(key), DefinesOf(list), {}};
}

}  // namespace

// Builds the list of variants with their reasons in a fixed order and compares it as one string.
// The order follows kPixelShaderDefines and then the expansions, so reordering that table changes
// the golden file even if no shader text changes.
TEST(TfxHlsl, ConstructsOutsideTheSubsetAppearOnlyInTheListedVariants) {
    std::string observed;
    const auto note = [&](const std::string& variant, const std::string& reasons) {
        // Variants without a reason leave no line, so one that newly gains or loses a construct
        // appears as an added or missing line in the comparison.
        if (!reasons.empty()) observed += variant + ": " + reasons + "\n";
    };
    // The loop below starts at value 1, so the key with all fields zero needs its own entry.
    note("all zero", outsideReasons(direct3d11Pixel(PixelShaderKey{})));
    for (const PixelShaderDefine& f : kPixelShaderDefines)
        for (uint32_t value = 1; value < (1u << f.width); ++value) {
            PixelShaderKey key;
            key.Set(f.Field(), value);
            note(fmt::format("{}={}", f.name, value), outsideReasons(direct3d11Pixel(key)));
        }
    for (uint32_t expand = 0; expand <= 5; ++expand) {
        VertexShaderKey key;
        // Texturing is on for each expansion, so the vertex shader's texture-coordinate code is
        // part of the text that gets searched.
        key.set_tme(1);
        key.set_expand(expand);
        note(fmt::format("VS_EXPAND={}", expand), outsideReasons(direct3d11Vertex(key)));
    }
    const std::string golden = std::string(CORVANE_SOURCE_DIR) + "/tests/moltra/GS/Renderers/Vulkan/golden/tfx_outside_subset.txt";
    // With the variable set, the file is rewritten first and then read back, so such a run
    // compares the list with itself; check the change to the golden file by eye. The temporary
    // stream closes before the read on the next line.
    if (getenv("CORVANE_UPDATE_GOLDEN")) std::ofstream(golden) << observed;
    EXPECT_EQ(observed, readFile(golden));
}
