// The C scanline and the generated scanline function of the same key on one thread: 640-pixel spans on 448
// rows per frame, for the pipelines a game draws most, beside the real GS's fill rate and the rate a game
// needs in real time.

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/SwMipTexture.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/Renderers/SW/GSDrawScanline.h"
#include "moltra/GS/Renderers/SW/GSDrawScanlineC.h"
#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"
#include "moltra/GS/Renderers/SW/GSJitCodeArea.h"
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSSetupPrimCodeGenerator.h"

namespace {

using Clock = std::chrono::steady_clock;
using F = GSScanlineField;

constexpr int kWidth = 640, kHeight = 448;
constexpr int kTextureLog2 = bench::SwMipTexture::kTextureLog2, kRowLog2 = bench::SwMipTexture::kRowLog2,
              kLevels = bench::SwMipTexture::kLevels;
constexpr double kGsUntexturedMpx = 2400.0;  // the real GS: 2.4 Gpixel/s untextured
constexpr double kGsTexturedMpx = 1200.0;    // 1.2 Gpixel/s textured
// 640 x 448 at 60 frames a second with 4x overdraw.
constexpr double kRealTimeMpx = kWidth * kHeight * 60.0 * 4 / 1e6;

// One row of the report. The key chooses what both functions draw, while textured picks the
// hardware fill rate the result is divided by; main also compares the name to find the row that
// carries the C goal.
struct Case {
    const char* name;
    GSScanlineKey key;
    bool textured;
    // Has to agree with the frame format in the key: Scene takes the offsets and frame mask from
    // this field, but the functions follow the key. The 16-bit case sets both, Fpsm 2 and C_16.
    uint32_t framePsm;
    // Texel coordinates per pixel step: 1/65536 texel (every pixel samples one footprint), or 65536 times
    // that (about a third of a texel a pixel, as a game's textures move).
    float coordinateScale = 1.0f;
};

GSScanlineKey base() {
    GSScanlineKey k;
    return k.set(F::Fwrite, 1).set(F::Atst, 1).set(F::Prim, 2);
}

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"flat untextured 32-bit", base().set(F::Tfx, 4), false, psm::C_32});
    out.push_back({"Gouraud, depth test and write",
                   base().set(F::Tfx, 4).set(F::Iip, 1).set(F::Ztest, 1).set(F::Ztst, 2).set(F::Zw, 1), false,
                   psm::C_32});
    out.push_back({"textured nearest", base().set(F::Tfx, 0).set(F::Tcc, 1).set(F::Iip, 1).set(F::Tw, kRowLog2 - 3),
                   true, psm::C_32});
    out.push_back({"bilinear, alpha blend",
                   base()
                       .set(F::Tfx, 0)
                       .set(F::Tcc, 1)
                       .set(F::Iip, 1)
                       .set(F::Tw, kRowLog2 - 3)
                       .set(F::Ltf, 1)
                       .set(F::Abe, 1)
                       .set(F::Rfb, 1)
                       .set(F::BlendA, 0)
                       .set(F::BlendB, 1)
                       .set(F::BlendC, 0)
                       .set(F::BlendD, 1),
                   true, psm::C_32});
    // Starts from the key of the entry just pushed, so a case inserted between the two would
    // change what the mip cases draw.
    GSScanlineKey mip = out.back().key;
    out.push_back({"two mip levels, bilinear, blend", mip.set(F::Mmin, 2), true, psm::C_32});
    out.push_back({"two mip levels, texel-rate uv", mip, true, psm::C_32, 65536.0f});
    out.push_back(
        {"16-bit dithered", base().set(F::Fpsm, 2).set(F::Tfx, 4).set(F::Iip, 1).set(F::Dthe, 1), false, psm::C_16});
    return out;
}

// Space requested for each generated function, the scanline one as well as the setup one.
constexpr size_t kSetupBytes = 8192;

// Everything one case draws with. The draw constants hold pointers to the memory, texture and
// dither table kept here, so the scene must outlive its draws, and a copy would still point at the
// original's buffers.
struct Scene {
    explicit Scene(const Case& c) {
        // The frame starts at page 0 with a width of 10 units of 64 pixels, which is the 640 of
        // kWidth. At 32 bits, 448 rows take 10 x 14 = 140 pages, so depth at page 300 does not
        // overlap the frame.
        const GSFrameDepthOffsets& rec =
            mem.FrameDepthPixelOffsets(10u << 16 | c.framePsm << 24, 300 | psm::Z_32 << 24);
        GSScanlineDrawConstants& k = data.draw_constants;
        k.key = c.key;
        k.local_memory = mem.vm;
        k.row_offsets = rec.rows;
        k.column_offsets = rec.columns;
        // A 16-bit pixel fills half of a 32-bit word, so the upper half is masked off.
        k.frame_mask = c.framePsm == psm::C_16 ? 0xFFFF0000u : 0;
        k.depth_mask = 0;
        for (int l = 0; l < kLevels; ++l) k.texture_levels[l] = texture.level(l);
        // q is 1, so every pixel of a key with two levels blends levels 0 and 1 half and half.
        for (int l = 0; l < 8; ++l) {
            k.uv_min[l] = (1 << kTextureLog2) - 1;
            k.uv_wrap_mask[l] = 0xFFFF;
            k.lod_scale[l] = -65536.0f;
            // 0x8000 is 0.5 in 16.16 fixed point. The logarithm of a q of 1 is 0, so the scale
            // drops out and the bias alone gives level 0 with a fraction of one half.
            k.lod_bias[l] = 0x8000;
            // Just under 6 in 16.16, so a clamped level has a whole part of at most 5 and the next
            // level to blend with is at most 6.
            k.max_level[l] = 6 * 65536.0f - 1;
        }
        dither.assign(64, 0);
        // Repeats -4 to 3 along each group of eight. The inner cast comes before the subtraction
        // because i is unsigned and 0 - 4 would wrap.
        for (size_t i = 0; i < dither.size(); ++i) dither[i] = static_cast<int16_t>(static_cast<int>(i % 8) - 4);
        k.dither_rows = dither.data();
        // Takes the constants as filled in above, so they must be complete by this point.
        isa_native::GSDrawScanline::InitLocalForDraw(data, local);

        // A primitive whose colour, depth and texture coordinates change along x.
        GSVertexSW vertices[3]{};
        for (auto& v : vertices) v.c = {100 * 128.0f, 80 * 128.0f, 60 * 128.0f, 100 * 128.0f};
        GSVertexSW gradient{};
        gradient.p.z = 3.0;
        gradient.t = {0.37f * c.coordinateScale, 0.11f * c.coordinateScale, 0.0f, 0.0f};
        // Colours carry a factor of 128, so red rises 16 / 128 = 1/8 a pixel: from 100 to about
        // 180 across 640 pixels, short of 255.
        gradient.c = {16.0f, 8.0f, 4.0f, 0.0f};
        const uint16_t index[3] = {0, 1, 2};
        // The setup function the program generates for the key.
        GSJitCodeArea::Reset();
        uint8_t* code = GSJitCodeArea::WritePtr(kSetupBytes);
        isa_native::GSSetupPrimCodeGenerator setup(GSSetupPrimKeyOf(c.key.raw), code, kSetupBytes);
        setup.EmitRoutine();
        // Runs once per scene, as all rows share one gradient. The gradient reaches the scanline
        // functions only through local, which the C and generated versions both use.
        reinterpret_cast<GSSetupPrimFunction>(code)(vertices, index, gradient, local);
        // Commit the emitted size before asking for the next pointer, so the scanline function is
        // placed after this one.
        GSJitCodeArea::Commit(setup.getSize());
        uint8_t* scanline = GSJitCodeArea::WritePtr(kSetupBytes);
        isa_native::GSDrawScanlineCodeGenerator draw(c.key.raw, scanline, kSetupBytes);
        draw.EmitRoutine();
        GSJitCodeArea::Commit(draw.getSize());
        generated = reinterpret_cast<GSDrawScanlineFunction>(scanline);
        scan.c = vertices[0].c;
        scan.t = {0.0f, 0.0f, 1.0f, 0.0f};
        scan.p.z = 1000.0;
        coordinateScale = c.coordinateScale;
    }

    void drawFrame(GSDrawScanlineFunction function, uint32_t frame) {
        for (int y = 0; y < kHeight; ++y) {
            scan.p.z = 1000.0 + frame;  // each frame nearer, so the depth test passes
            // The row coordinate restarts every 200 rows: row 250 gives 50, which is 50 texels at
            // a scale of 65536 and 50/65536 of a texel at 1.
            scan.t.t = static_cast<float>(y % 200) * coordinateScale;
            function(kWidth, 0, y, scan, local);
        }
    }

    GSLocalMemory mem;
    isa_native::GSRasterizerData data;
    GSScanlineLocalData local{};
    GSVertexSW scan{};
    bench::SwMipTexture texture;
    std::vector<int16_t> dither;
    // Points into the shared code area, which the next Scene resets, so call it only while this
    // scene is the latest one built.
    GSDrawScanlineFunction generated = nullptr;
    float coordinateScale = 1.0f;
};

// Frames until at least 0.5 s have passed; returns Mpixel/s.
double measure(Scene& scene, GSDrawScanlineFunction function) {
    scene.drawFrame(function, 0);  // warm up
    uint32_t frames = 0;
    const auto start = Clock::now();
    double seconds = 0;
    // The body runs before the test, so at least one frame is counted and the divisor is at least
    // 0.5.
    do {
        scene.drawFrame(function, ++frames);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < 0.5);
    // A frame is 286,720 pixels, so 100 frames in 0.5 s give about 57.3. The cast makes the whole
    // product floating point, so a high frame count cannot overflow it.
    return static_cast<double>(kWidth) * kHeight * frames / seconds / 1e6;
}

}  // namespace

int main() {
    fmt::print("gs_sw_scanline: DrawScanlineC and generated functions, {} x {} spans, one thread\n", kWidth, kHeight);
    fmt::print("{:<32} {:>9} {:>9} {:>8} {:>8} {:>9} {:>8}\n", "case", "C Mpx/s", "gen Mpx/s", "gen / C", "gen/GS",
               "C / need", "goal");
    bool met = true, generatedMet = true;
    for (const Case& c : cases()) {
        auto scene = std::make_unique<Scene>(c);
        const double mpx = measure(*scene, &DrawScanlineC);
        const double gen = measure(*scene, scene->generated);
        const double gs = gen / (c.textured ? kGsTexturedMpx : kGsUntexturedMpx);
        // The need is about 68.8 Mpixel/s, so 1.0 here means the C function just keeps pace.
        const double need = mpx / kRealTimeMpx;
        // Matched by text, so this string must stay equal to the name in cases(); with no match,
        // met keeps its initial true.
        const bool goal = std::strcmp(c.name, "flat untextured 32-bit") == 0;
        if (goal) met = need >= 1.0;
        // One case below 3.0 turns this false for the whole run.
        generatedMet = generatedMet && gen / mpx >= 3.0;
        fmt::print("{:<32} {:>9.1f} {:>9.1f} {:>8.2f} {:>8.3f} {:>9.2f} {:>8}\n", c.name, mpx, gen, gen / mpx, gs, need,
                   goal ? ">= 1.0" : "");
    }
    fmt::print("need: {:.1f} Mpixel/s (640 x 448, 60 frames/s, 4x overdraw); GS: {:.0f} untextured, {:.0f} textured\n",
               kRealTimeMpx, kGsUntexturedMpx, kGsTexturedMpx);
    fmt::print("goal (flat untextured C >= 1.0 of the need): {}\n", met ? "met" : "NOT met");
    fmt::print("goal (generated >= 3.0 x C on every case): {}\n", generatedMet ? "met" : "NOT met");
    // The goals are only printed; a missed one does not change the exit code.
    return 0;
}
