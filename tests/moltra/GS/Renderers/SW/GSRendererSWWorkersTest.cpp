#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Sanitizers.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"
#include "tests/moltra/GS/Renderers/SW/GSRendererSWTestSupport.h"

namespace {

using isa_native::GSRendererSW;
using namespace gs_sw_test;

constexpr size_t kLocalMemoryBytes = 4u << 20;
constexpr uint32_t kTbp = 0x2000;

// A 64 x 64 PSMCT32 texture whose texels depend on the seed.
void uploadTexture(GSState& gs, uint32_t seed) {
    std::vector<uint8_t> texels(64 * 64 * 4);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const uint32_t c = ((4 * x + seed) & 0xFF) | ((4 * y) & 0xFF) << 8 | (seed * 40 & 0xFF) << 16 | 0x80u << 24;
            std::memcpy(&texels[4 * (64 * y + x)], &c, 4);
        }
    upload(gs, kTbp, psm::C_32, 64, 64, texels);
}

// The 640 x 448 PSMCT32 frame at page 0, depth masked.
void screen(GSState& gs) {
    send(gs, {{gs_reg::FRAME_1, regFrame(0, kFbw, psm::C_32, 0)},
              {gs_reg::ZBUF_1, zbuf(1)},
              {gs_reg::SCISSOR_1, regScissor(0, 639, 0, 447)},
              {gs_reg::XYOFFSET_1, regXyoffset(0, 0)},
              {gs_reg::TEST_1, testZ(1)},
              {gs_reg::PRMODECONT, 1}});
}

// A sprite from (x0, y0) to (x1, y1) mapping texels one to one from (0, 0).
void texturedSprite(GSState& gs, int x0, int y0, int x1, int y1, uint64_t colour, uint32_t attributes = 0) {
    send(gs, {{gs_reg::PRIM, regPrim(6, 2 | 0x20 | attributes)},  // TME, FST
              {gs_reg::RGBAQ, colour},
              {gs_reg::UV, regUv(0, 0)},
              {gs_reg::XYZ2, xyz(x0, y0)},
              {gs_reg::UV, regUv(static_cast<uint32_t>(16 * (x1 - x0)), static_cast<uint32_t>(16 * (y1 - y0)))},
              {gs_reg::XYZ2, xyz(x1, y1)}});
}

// Blended full-screen sprites sampling one texture, which is uploaded again, sampled under a wrap mode that
// needs a larger copy, and drawn into between them.
void replacedTextures(GSState& gs) {
    screen(gs);
    send(gs, {{gs_reg::ALPHA_1, alpha(0, 1, 0, 1)}});
    const uint64_t tex0 = regTex0({.tbp0 = kTbp, .tbw = 1, .psm = psm::C_32, .tw = 6, .th = 6, .tcc = 1});
    for (uint32_t k = 0; k < 4; ++k) {
        uploadTexture(gs, k);
        send(gs, {{gs_reg::TEX0_1, tex0}, {gs_reg::CLAMP_1, regClamp(0, 0, 0, 0, 0, 0)}});
        texturedSprite(gs, 0, 0, 640, 448, rgbaq(128, 128, 128, 64), 8);
        send(gs, {{gs_reg::CLAMP_1, regClamp(3, 3, 0x1F, 0x20, 0x0F, 0x30)}});
        texturedSprite(gs, 0, 0, 640, 448, rgbaq(100, 128, 50, 80), 8);
        // Into the texture's own pages, then sampled again.
        send(gs, {{gs_reg::FRAME_1, regFrame(kTbp / 32, 1, psm::C_32, 0)},
                  {gs_reg::SCISSOR_1, regScissor(0, 63, 0, 63)},
                  {gs_reg::PRIM, regPrim(6)},
                  {gs_reg::RGBAQ, rgbaq(10 * k, 200, 30, 128)},
                  {gs_reg::XYZ2, xyz(8, 8)},
                  {gs_reg::XYZ2, xyz(40, 24 + 8 * static_cast<int>(k))}});
        screen(gs);
        send(gs, {{gs_reg::CLAMP_1, regClamp(1, 1, 0, 0, 0, 0)}});
        texturedSprite(gs, 16, 16, 600, 400, rgbaq(128, 128, 128, 100), 8);
    }
}

// The frame and depth buffers of the overlapping draws.
struct Targets {
    uint32_t framePsm, fbw;
    uint64_t zbuf;
};

// Full-screen draws over each other: blended Gouraud triangles with a depth test, solid sprite fills and
// blended flat sprites, so that every pixel's value depends on the order of the draws that cover it.
void overlappingDraws(GSState& gs, const Targets& t) {
    send(gs, {{gs_reg::FRAME_1, regFrame(0, t.fbw, t.framePsm, 0)},
              {gs_reg::ZBUF_1, t.zbuf},
              {gs_reg::SCISSOR_1, regScissor(0, 639, 0, 447)},
              {gs_reg::XYOFFSET_1, regXyoffset(0, 0)},
              {gs_reg::TEST_1, testZ(2)},
              {gs_reg::PRMODECONT, 1},
              {gs_reg::ALPHA_1, alpha(0, 2, 2, 1, 64)}});
    for (int i = 0; i < 6; ++i) {
        const uint32_t z = 100 + 10 * static_cast<uint32_t>(i);
        send(gs, {{gs_reg::PRIM, regPrim(3, 1 | 8)},  // IIP, ABE
                  {gs_reg::RGBAQ, rgbaq(40, 0, 0, 128)},
                  {gs_reg::XYZ2, xyz(0, 0, z)},
                  {gs_reg::RGBAQ, rgbaq(0, 40, 0, 128)},
                  {gs_reg::XYZ2, xyz(1280, 0, z)},
                  {gs_reg::RGBAQ, rgbaq(0, 0, 40, 128)},
                  {gs_reg::XYZ2, xyz(0, 896, z + 50)}});
        send(gs, {{gs_reg::PRIM, regPrim(6)},
                  {gs_reg::RGBAQ, rgbaq(30 * static_cast<uint32_t>(i), 7, 9, 128)},
                  {gs_reg::XYZ2, xyz(8 * i, 24 * i, z - 5)},
                  {gs_reg::XYZ2, xyz(640 - 16 * i, 448 - 8 * i, z - 5)}});
        send(gs, {{gs_reg::PRIM, regPrim(6, 8)},
                  {gs_reg::RGBAQ, rgbaq(3, 60, 9, 128)},
                  {gs_reg::XYZ2, xyz(0, 0, z)},
                  {gs_reg::XYZ2, xyz(640, 448, z)}});
    }
}

constexpr uint64_t kZ32 = 0x30, kZ24 = 0x31, kZ16 = 0x32;

struct Stream {
    const char* name;
    void (*draw)(GSState&);
};
const Stream kStreams[] = {
    {"ReplacedTextures", replacedTextures},
    {"OverlappingDraws32Bit",
     [](GSState& gs) {
         overlappingDraws(gs, {psm::C_32, kFbw, kZbp | kZ32 << 24});
     }},
    // 16-bit pixels at the end of a block lie beside the first pixels of the next block, in another band.
    {"OverlappingDraws16Bit",
     [](GSState& gs) {
         overlappingDraws(gs, {psm::C_16, kFbw, kZbp | kZ16 << 24});
     }},
    // A pixel's frame bytes are another pixel's depth bytes, often in another band.
    {"FrameAndDepthOnTheSamePages",
     [](GSState& gs) {
         overlappingDraws(gs, {psm::C_32, kFbw, 0 | kZ24 << 24});
     }},
    // Pixels past the buffer's width lie in the pages of rows further down.
    {"DrawsWiderThanTheirFrame",
     [](GSState& gs) {
         overlappingDraws(gs, {psm::C_32, 1, zbuf(1)});
     }},
};

std::vector<uint8_t> drawn(int workers, const Stream& stream) {
    auto gs = std::make_unique<GSRendererSW>(workers);
    stream.draw(*gs);
    gs->FlushDraws(GSFlushReason::Unknown);
    gs->Sync();
    return {gs->localMemory.vm, gs->localMemory.vm + kLocalMemoryBytes};
}

class SoftwareRendererWorkers : public ::testing::TestWithParam<Stream> {};

// The 4 MiB after the stream, drawn by 1 to 8 workers, against the draws on the GS thread. ThreadSanitizer
// finds a race in one run; without it the runs are repeated, for a result that depends on timing.
TEST_P(SoftwareRendererWorkers, DrawWhatTheRendererDrawsAlone) {
    FillSwVertexConverterTable();
    const int repetitions = kThreadSanitizerBuild ? 1 : 10;
    const std::vector<uint8_t> serial = drawn(0, GetParam());
    for (const int workers : {1, 2, 4, 8}) {
        SCOPED_TRACE(workers);
        for (int run = 0; run < repetitions; ++run) ASSERT_TRUE(drawn(workers, GetParam()) == serial) << "run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, SoftwareRendererWorkers, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<Stream>& info) { return std::string(info.param.name); });

}  // namespace
