// The hardware renderer's draw on the GS thread against the software renderer's: one stream of 4,000 draws,
// each its own batch (the GS core flushes it before the next), replayed through GSRendererHW on the headless
// device with its benchmark switch on (nothing logged or drawn, so only the renderer's own work is timed)
// and through the software renderer with its default workers (the time its GS thread spends handing the
// draws to them; they finish outside the timing). The draws: 2,000 textured 8 x 8 sprites reading 16
// uploaded 64 x 64 textures in turn, every other one blended, and 2,000 Gouraud triangles of 100 pixels with
// a depth test and depth writes. Five interleaved rounds; the medians are printed.
//
// Goals: the hardware renderer's time per draw at most 1.0 x the software renderer's, and at least
// 1.5 x 300,000 draws per second (5,000 draws a frame at 60 frames a second).

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "bench/BenchTiming.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"

namespace {

using namespace gs_test;

constexpr int kRounds = 5;
constexpr int kDraws = 4000;
constexpr int kTextures = 16;
constexpr double kDrawsPerSecondGoal = 1.5 * 300000.0;

GifPacket RegisterWrites(std::initializer_list<std::pair<uint8_t, uint64_t>> writes) {
    GifPacket p;
    p.tag({static_cast<uint32_t>(writes.size()), false, false, 0, kPacked, 1, {0xE}});
    for (const auto& [reg, value] : writes) p.ad(reg, value);
    return p;
}

uint64_t Bitbltbuf(uint32_t dbp, uint32_t dbw, uint32_t dpsm) {
    return uint64_t{dbp} << 32 | uint64_t{dbw} << 48 | uint64_t{dpsm} << 56;
}

// The textures' uploads, then the draws, one packet each.
struct Stream {
    std::vector<GifPacket> uploads;
    std::vector<GifPacket> draws;
};

Stream MakeStream() {
    Stream s;
    std::mt19937 rng(7);
    constexpr uint32_t kTextureBase = 0x2000;  // blocks; past a 640 x 448 frame and its depth buffer
    for (int t = 0; t < kTextures; ++t) {
        GifPacket p = RegisterWrites({{gs_reg::BITBLTBUF, Bitbltbuf(kTextureBase + 32 * t, 1, 0)},
                                      {gs_reg::TRXPOS, regTrxpos(0, 0, 0, 0)},
                                      {gs_reg::TRXREG, regTrxreg(64, 64)},
                                      {gs_reg::TRXDIR, 0}});
        p.tag({64 * 64 * 4 / 16, true, false, 0, kImage, 0, {}});
        for (int q = 0; q < 64 * 64 * 4 / 16; ++q) p.qword(rng() | uint64_t{rng()} << 32, rng() | uint64_t{rng()} << 32);
        s.uploads.push_back(std::move(p));
    }
    const uint64_t frame = regFrame(0, 10, 0, 0);
    const uint64_t zbuf = 140 | uint64_t{0} << 24;  // Z_32 at page 140, written
    for (int k = 0; k < kDraws; ++k) {
        const int32_t x = (k * 37) % 600, y = (k * 53) % 400;
        if (k % 2 == 0) {
            const int t = (k / 2) % kTextures;
            const bool blend = (k / 2) % 2 == 1;
            Tex0 tex{kTextureBase + 32 * static_cast<uint32_t>(t), 1, 0, 6, 6, 1, 0};
            s.draws.push_back(RegisterWrites({{gs_reg::FRAME_1, frame},
                                              {gs_reg::ZBUF_1, zbuf | uint64_t{1} << 32},
                                              {gs_reg::TEST_1, uint64_t{1} << 16 | uint64_t{1} << 17},
                                              {gs_reg::ALPHA_1, 0x44},  // (Cs - Cd) x As + Cd
                                              {gs_reg::TEX0_1, regTex0(tex)},
                                              {gs_reg::PRIM, regPrim(6, (blend ? 8 : 0) | 2 | 32)},
                                              {gs_reg::RGBAQ, regRgbaq(128, 128, 128, 128, 0x3F800000)},
                                              {gs_reg::UV, regUv(0, 0)},
                                              {gs_reg::XYZ2, regXyz(static_cast<uint32_t>(x * 16), static_cast<uint32_t>(y * 16), 0)},
                                              {gs_reg::UV, regUv(8 * 16, 8 * 16)},
                                              {gs_reg::XYZ2, regXyz(static_cast<uint32_t>((x + 8) * 16), static_cast<uint32_t>((y + 8) * 16), 0)}}));
        } else {
            const uint32_t z = 0x1000 + static_cast<uint32_t>(k);
            s.draws.push_back(RegisterWrites({{gs_reg::FRAME_1, frame},
                                              {gs_reg::ZBUF_1, zbuf},
                                              {gs_reg::TEST_1, uint64_t{1} << 16 | uint64_t{2} << 17},  // GEQUAL
                                              {gs_reg::PRIM, regPrim(3, 1)},                             // IIP
                                              {gs_reg::RGBAQ, regRgbaq(255, 0, 0, 128, 0x3F800000)},
                                              {gs_reg::XYZ2, regXyz(static_cast<uint32_t>(x * 16), static_cast<uint32_t>(y * 16), z)},
                                              {gs_reg::RGBAQ, regRgbaq(0, 255, 0, 128, 0x3F800000)},
                                              {gs_reg::XYZ2, regXyz(static_cast<uint32_t>((x + 14) * 16), static_cast<uint32_t>(y * 16), z)},
                                              {gs_reg::RGBAQ, regRgbaq(0, 0, 255, 128, 0x3F800000)},
                                              {gs_reg::XYZ2, regXyz(static_cast<uint32_t>(x * 16), static_cast<uint32_t>((y + 14) * 16), z)}}));
        }
    }
    return s;
}

void Prepare(GSState& gs, const Stream& s) {
    const GifPacket setup = RegisterWrites({{gs_reg::SCISSOR_1, regScissor(0, 639, 0, 447)},
                                            {gs_reg::XYOFFSET_1, regXyoffset(0, 0)},
                                            {gs_reg::PRMODECONT, 1},
                                            {gs_reg::TEX1_1, 0}});
    gs.ProcessGifPacket<2>(setup.data(), setup.qwords());
    for (const GifPacket& p : s.uploads) gs.ProcessGifPacket<2>(p.data(), p.qwords());
}

// Seconds per draw on the GS thread for one pass over the draws.
double Replay(GSState& gs, const Stream& s) {
    const auto start = std::chrono::steady_clock::now();
    for (const GifPacket& p : s.draws) {
        gs.ProcessGifPacket<2>(p.data(), p.qwords());
        gs.FlushDraws(GSFlushReason::Unknown);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kDraws;
}

using bench::median;

}  // namespace

int main() {
    FillSwVertexConverterTable();
    const Stream stream = MakeStream();
    std::vector<double> hw, sw;
    for (int round = 0; round < kRounds; ++round) {
        {
            auto device = std::make_unique<GSDeviceHeadless>();
            device->SetBenchmarkMode(true);
            ActiveGSDevice = std::move(device);
            auto renderer = std::make_unique<GSRendererHW>();
            Prepare(*renderer, stream);
            Replay(*renderer, stream);  // warm: targets and sources made
            hw.push_back(Replay(*renderer, stream));
            renderer.reset();
            ActiveGSDevice.reset();
        }
        {
            auto renderer = std::make_unique<isa_native::GSRendererSW>(ActiveGSOptions.SoftwareThreads);
            Prepare(*renderer, stream);
            renderer->Sync();
            Replay(*renderer, stream);
            renderer->Sync();
            sw.push_back(Replay(*renderer, stream));
            renderer->Sync();
        }
    }
    const double h = median(hw), s = median(sw);
    const double perSecond = 1.0 / h;
    fmt::print("gs_hw_draw: {} draws, {} interleaved rounds, medians\n", kDraws, kRounds);
    fmt::print("  hardware renderer (headless, benchmark switch): {:.3f} us a draw\n", h * 1e6);
    fmt::print("  software renderer ({} workers):                {:.3f} us a draw\n", ActiveGSOptions.SoftwareThreads, s * 1e6);
    fmt::print("  hardware / software time: {:.2f} (goal <= 1.0: {})\n", h / s, h / s <= 1.0 ? "met" : "not met");
    fmt::print("  hardware draws a second: {:.0f} = {:.2f} x 300,000 (goal >= 1.5: {})\n", perSecond,
               perSecond / 300000.0, perSecond >= kDrawsPerSecondGoal ? "met" : "not met");
    return 0;
}
