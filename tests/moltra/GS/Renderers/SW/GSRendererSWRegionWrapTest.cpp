// Region clamp and region repeat on the software renderer against the CPU GS backend (the oracle): a 1:1
// point-sampled sprite over a texture of distinct texels leaves the two 4 MiB local memories equal.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"
#include "runtime/gscpu/GSRasterBackend.h"
#include "tests/moltra/GS/Renderers/SW/GSRendererSWTestSupport.h"
#include "tests/runtime/gscpu/GsCpuTestSupport.h"

namespace {

using isa_native::GSRendererSW;
using namespace gs_sw_test;

constexpr uint32_t kTbp = 0x800;  // block 2048, page 64
constexpr int kSize = 16;         // texels a side
// Keeps depth apart from the frame at page 0 and the texture at page 64.
constexpr uint32_t kDepthPage = 100;

// Each coordinate below 16 has a hex digit of its own, so a wrongly sampled texel shows in the
// frame: texel(3, 5) is 0x8000503F.
uint32_t texel(int x, int y) {
    return 0x80000000u | static_cast<uint32_t>(y) << 12 | static_cast<uint32_t>(x) << 4 | 0x0F;
}

struct Wrap {
    const char* what;
    // For mode 2 these are limits, and with min above max the result depends on which limit is
    // applied last. For mode 3 they are bit masks, (coordinate & min) | max: with 3 and 8,
    // coordinate 6 becomes 10.
    uint32_t mode, min, max;
};
constexpr Wrap kWraps[] = {
    {"region clamp, MIN above MAX", 2, 12, 3}, {"region clamp, MIN = MAX", 2, 5, 5},
    {"region clamp, MIN below MAX", 2, 4, 11}, {"region repeat, MIN above MAX", 3, 12, 3},
    {"region repeat, MIN = MAX", 3, 5, 5},     {"region repeat, MIN below MAX", 3, 3, 8},
};

// The CPU backend's memory after the sprite under (wms, minu, maxu) and (wmt, minv, maxv).
std::vector<uint8_t> cpuBackendDraws(uint64_t clamp) {
    gscpu_test::AttachedBackend f;
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            f.backend.WritePixel(kPsmCt32, kTbp, 1, static_cast<uint32_t>(x), static_cast<uint32_t>(y), texel(x, y));
    GsPrimitiveRecord r = gscpu_test::record(6, {gscpu_test::vertex(0, 0), gscpu_test::vertex(kSize, kSize)});
    gscpu_test::texture(r, kTbp);
    // Log2 of the texture's side, so it has to change together with kSize, here and in TEX0_1
    // below.
    r.context.tex0.tw = r.context.tex0.th = 4;
    r.textureWidth = r.textureHeight = kSize;
    r.context.zbp = kDepthPage;
    r.context.clamp = clamp;
    r.prim.fst = 1;
    // UV counts sixteenths of a texel, so 256 spans 16 texels over 16 pixels, one texel a pixel.
    r.vertices[1].u = r.vertices[1].v = 16 * kSize;
    f.backend.DrawPrimitive(r);
    f.backend.Flush();
    return f.vram;
}

std::vector<uint8_t> softwareRendererDraws(uint64_t clamp, int workers) {
    // Done before the renderer exists, so the converters are there when the first vertex arrives.
    FillSwVertexConverterTable();
    auto gs = std::make_unique<GSRendererSW>(workers);
    std::vector<uint8_t> texels(4 * kSize * kSize);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const uint32_t c = texel(x, y);
            std::memcpy(&texels[4 * (kSize * y + x)], &c, 4);
        }
    upload(*gs, kTbp, psm::C_32, kSize, kSize, texels);
    // The order matters: drawing state comes first, and each UV precedes the XYZ2 that completes
    // its vertex.
    send(*gs,
         {{gs_reg::FRAME_1, regFrame(0, 1, psm::C_32, 0)},
          {gs_reg::ZBUF_1, kDepthPage | uint64_t{0x30} << 24},
          {gs_reg::SCISSOR_1, regScissor(0, 63, 0, 63)},
          {gs_reg::XYOFFSET_1, regXyoffset(0, 0)},
          {gs_reg::TEST_1, testZ(1)},
          {gs_reg::PRMODECONT, 1},
          {gs_reg::TEX0_1, regTex0({.tbp0 = kTbp, .tbw = 1, .psm = psm::C_32, .tw = 4, .th = 4, .tcc = 1, .tfx = 1})},
          {gs_reg::CLAMP_1, clamp},
          {gs_reg::PRIM, regPrim(6, 2 | 0x20)},  // TME, FST
          {gs_reg::UV, regUv(0, 0)},
          {gs_reg::XYZ2, xyz(0, 0)},
          {gs_reg::UV, regUv(16 * kSize, 16 * kSize)},
          {gs_reg::XYZ2, xyz(kSize, kSize)}});
    gs->FlushDraws(GSFlushReason::Unknown);
    // With workers, drawing may still be under way after the flush, so memory is copied only after
    // this wait.
    gs->Sync();
    return {gs->localMemory.vm, gs->localMemory.vm + kGsLocalMemoryBytes};
}

TEST(SoftwareRendererRegionWrap, SamplesTheTexelsTheCpuBackendSamples) {
    for (const Wrap& w : kWraps)
        for (const bool onV : {false, true}) {
            SCOPED_TRACE(testing::Message() << w.what << (onV ? " in v" : " in u"));
            // Only one axis gets the region mode. The other uses plain clamp, which leaves
            // coordinates 0 to 15 as they are.
            const uint64_t clamp =
                onV ? regClamp(1, w.mode, 0, 0, w.min, w.max) : regClamp(w.mode, 1, w.min, w.max, 0, 0);
            const std::vector<uint8_t> expected = cpuBackendDraws(clamp);
            for (const int workers : {0, 4}) {
                SCOPED_TRACE(workers);
                // Compares all of local memory, so a stray write outside the sprite fails as well.
                EXPECT_TRUE(softwareRendererDraws(clamp, workers) == expected);
            }
        }
}

}  // namespace
