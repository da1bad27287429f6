#pragma once

// Coherence of the GPU side with GS local memory, judged against the software renderer. A scenario is a GS
// packet stream of image uploads, flat untextured sprite draws (integer coordinates, an optional FBMSK, depth
// written with a constant Z), local-to-local moves and local-to-host reads, written as a list of steps.
//
// Reference run: the software renderer with 0 workers (it draws serially) takes the stream through
// GSState::ProcessGifPacket; the bytes of every read and the final local memory are kept. The software
// renderer is then destroyed: only one local memory may exist.
//
// Renderer run: the same stream through the hardware renderer, whose draws reach the painting device
// (GSPaintingDevice.h), which draws the flat sprites into the targets on the CPU. At the end every target is
// read back; the reads and local memory must equal the reference.
//
// Oracle: the software renderer's serial run of the same packets; exact.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <variant>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/Common/GSConvertShaderRules.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/Headless/GSTextureHeadless.h"
#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/Renderers/HW/GSPaintingDevice.h"

namespace coherence {

// Buffer bases are in blocks; FRAME and ZBUF take them a page (32 blocks) at a time.
struct Upload {
    uint32_t bp, bw, psm;
    GSRect rect;
    uint32_t seed;  // the image bytes are pseudo-random from it
};
struct Draw {
    uint32_t fbp, fbw, psm;
    GSRect rect;
    uint32_t rgba = 0;
    uint32_t fbmsk = 0;  // 0xFFFFFFFF: depth only
    bool depth = false;  // ZTE with depth always passing and ZMSK clear
    uint32_t zbp = 0, zpsm = psm::Z_32, z = 0;
};
struct Move {
    uint32_t sbp, sbw, spsm;
    GSPoint from;
    uint32_t dbp, dbw, dpsm;
    GSPoint to;
    int32_t width, height;
};
struct Read {
    uint32_t bp, bw, psm;
    GSRect rect;
};
using Step = std::variant<Upload, Draw, Move, Read>;

struct Outcome {
    std::vector<std::vector<uint8_t>> reads;
    std::vector<uint8_t> memory;  // the 4 MiB
    uint32_t gpuMoves = 0;        // moves the texture cache did on the GPU
    size_t deviceDraws = 0;       // draw records the device received
};

inline uint64_t bitbltbuf(uint32_t sbp, uint32_t sbw, uint32_t spsm, uint32_t dbp, uint32_t dbw, uint32_t dpsm) {
    return (sbp & 0x3FFF) | uint64_t{sbw & 0x3F} << 16 | uint64_t{spsm & 0x3F} << 24 | uint64_t{dbp & 0x3FFF} << 32 |
           uint64_t{dbw & 0x3F} << 48 | uint64_t{dpsm & 0x3F} << 56;
}

// A+D writes as one PACKED tag, and the IMAGE data of an upload.
inline gs_test::GifPacket registerWrites(std::initializer_list<std::pair<uint8_t, uint64_t>> writes) {
    gs_test::GifPacket p;
    p.tag({static_cast<uint32_t>(writes.size()), false, false, 0, gs_test::kPacked, 1, {0xE}});
    for (const auto& [reg, value] : writes) p.ad(reg, value);
    return p;
}

inline int64_t transferBytes(uint32_t psm, int32_t width, int32_t height) {
    return (int64_t{GSPixelFormatTable[psm].transferBitsPerPixel} * width * height + 7) / 8;
}

inline gs_test::GifPacket packetOf(const Step& step) {
    using namespace gs_test;
    if (const auto* u = std::get_if<Upload>(&step)) {
        const int32_t w = u->rect.right - u->rect.left, h = u->rect.bottom - u->rect.top;
        GifPacket p = registerWrites({{gs_reg::BITBLTBUF, bitbltbuf(0, 0, 0, u->bp, u->bw, u->psm)},
                                      {gs_reg::TRXPOS, regTrxpos(0, 0, u->rect.left, u->rect.top)},
                                      {gs_reg::TRXREG, regTrxreg(w, h)},
                                      {gs_reg::TRXDIR, 0}});
        const int64_t bytes = transferBytes(u->psm, w, h);
        const uint32_t qwords = static_cast<uint32_t>((bytes + 15) / 16);
        p.tag({qwords, true, false, 0, kImage, 0, {}});
        std::mt19937_64 rng(u->seed);
        for (uint32_t q = 0; q < qwords; ++q) p.qword(rng(), rng());
        return p;
    }
    if (const auto* d = std::get_if<Draw>(&step)) {
        const uint64_t zbuf = (d->zbp & 0x1FF) | uint64_t{d->zpsm & 0x3F} << 24 | uint64_t{d->depth ? 0u : 1u} << 32;
        const uint64_t test = uint64_t{1} << 16 | uint64_t{1} << 17;  // ZTE, ZTST ALWAYS
        const auto xyz = [&](int32_t x, int32_t y) {
            return regXyz(static_cast<uint32_t>(x * 16), static_cast<uint32_t>(y * 16), d->z);
        };
        GifPacket p = registerWrites({{gs_reg::FRAME_1, regFrame(d->fbp, d->fbw, d->psm, d->fbmsk)},
                                      {gs_reg::ZBUF_1, zbuf},
                                      {gs_reg::SCISSOR_1, regScissor(0, 2047, 0, 2047)},
                                      {gs_reg::XYOFFSET_1, regXyoffset(0, 0)},
                                      {gs_reg::TEST_1, test},
                                      {gs_reg::PRMODECONT, 1},
                                      {gs_reg::PRIM, regPrim(6)},
                                      {gs_reg::RGBAQ, regRgbaq(d->rgba & 0xFF, (d->rgba >> 8) & 0xFF,
                                                               (d->rgba >> 16) & 0xFF, d->rgba >> 24, 0x3F800000)},
                                      {gs_reg::XYZ2, xyz(d->rect.left, d->rect.top)},
                                      {gs_reg::XYZ2, xyz(d->rect.right, d->rect.bottom)}});
        return p;
    }
    if (const auto* m = std::get_if<Move>(&step)) {
        return registerWrites({{gs_reg::BITBLTBUF, bitbltbuf(m->sbp, m->sbw, m->spsm, m->dbp, m->dbw, m->dpsm)},
                               {gs_reg::TRXPOS, regTrxpos(m->from.x, m->from.y, m->to.x, m->to.y)},
                               {gs_reg::TRXREG, regTrxreg(m->width, m->height)},
                               {gs_reg::TRXDIR, 2}});
    }
    const auto& r = std::get<Read>(step);
    return registerWrites({{gs_reg::BITBLTBUF, bitbltbuf(r.bp, r.bw, r.psm, 0, 0, 0)},
                           {gs_reg::TRXPOS, regTrxpos(r.rect.left, r.rect.top, 0, 0)},
                           {gs_reg::TRXREG, regTrxreg(r.rect.right - r.rect.left, r.rect.bottom - r.rect.top)},
                           {gs_reg::TRXDIR, 1}});
}

// Sends the steps to gs; after each draw, afterDraw runs; a read writes back (the renderer's read hook) and
// downloads its bytes.
template <typename AfterDraw>
void runSteps(GSState& gs, const std::vector<Step>& steps, Outcome& out, AfterDraw&& afterDraw) {
    for (const Step& step : steps) {
        const gs_test::GifPacket p = packetOf(step);
        gs.ProcessGifPacket<2>(p.data(), p.qwords());
        if (const auto* d = std::get_if<Draw>(&step)) {
            gs.FlushDraws(GSFlushReason::Unknown);
            afterDraw(*d);
        } else if (const auto* r = std::get_if<Read>(&step)) {
            gs.FlushDraws(GSFlushReason::DownloadFifo);
            const GIFRegBITBLTBUF b{bitbltbuf(r->bp, r->bw, r->psm, 0, 0, 0)};
            gs.OnLocalMemoryRead(b, r->rect, false);
            const int32_t w = r->rect.right - r->rect.left, h = r->rect.bottom - r->rect.top;
            std::vector<uint8_t> bytes(static_cast<size_t>(transferBytes(r->psm, w, h)));
            int x = r->rect.left, y = r->rect.top;
            GSReadImageFunction(gs.localMemory, x, y, bytes.data(), static_cast<int>(bytes.size()), b.raw,
                                gs_test::regTrxpos(r->rect.left, r->rect.top, 0, 0), gs_test::regTrxreg(w, h));
            out.reads.push_back(std::move(bytes));
        }
    }
}

inline std::vector<uint8_t> memoryOf(const GSState& gs) {
    return {gs.localMemory.vm, gs.localMemory.vm + kGSMemoryBytes};
}

inline Outcome referenceRun(const std::vector<Step>& steps) {
    FillSwVertexConverterTable();
    Outcome out;
    auto sw = std::make_unique<isa_native::GSRendererSW>(0);
    runSteps(*sw, steps, out, [&](const Draw&) { sw->Sync(); });
    sw->Sync();
    out.memory = memoryOf(*sw);
    return out;
}

// The stream through the hardware renderer itself on the painting device (installed by the caller as
// ActiveGSDevice): uploads, reads and moves reach its local-memory operations through GSState, draws its
// draw. Every target is read back at the end; the moves the renderer made on the GPU are the move records
// of its upload log that only GPU moves set.
inline Outcome cacheRun(const std::vector<Step>& steps) {
    Outcome out;
    auto renderer = std::make_unique<GSRendererHW>();
    runSteps(*renderer, steps, out, [](const Draw&) {});
    renderer->FlushTargetsToLocalMemory();
    out.memory = memoryOf(*renderer);
    for (const GSUploadRecord& u : renderer->uploads) out.gpuMoves += u.kind == 1 && u.flag;
    if (const auto* painter = dynamic_cast<const testing_support::GSPaintingDevice*>(ActiveGSDevice.get()))
        out.deviceDraws = painter->sent.size();
    return out;
}

// A named stream, with the read-back mode it runs under.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
    uint8_t readbackMode = 0;
    int32_t gpuMoves = -1;     // the moves a renderer with a texture cache does on the GPU; -1: not checked
    int32_t deviceDraws = -1;  // the draw records it sends the device; -1: not checked
};

inline void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

// The scenarios every renderer that keeps local memory coherent must pass, one behaviour each.
inline const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"Colour32ReadAtItsOwnLayout",
         {Draw{0, 1, psm::C_32, {8, 4, 40, 28}, 0x80402010}, Read{0, 1, psm::C_32, {0, 0, 64, 32}}}},
        {"Colour32WithAlphaMaskedOverAnUpload",
         {Upload{0, 1, psm::C_32, {0, 0, 64, 32}, 1}, Draw{0, 1, psm::C_32, {8, 8, 56, 24}, 0x11223344, 0xFF000000},
          Read{0, 1, psm::C_32, {0, 0, 64, 32}}}},
        {"Colour16ReadAsColour16",
         {Draw{0, 1, psm::C_16, {4, 4, 60, 40}, 0x80F0A050}, Read{0, 1, psm::C_16, {0, 0, 64, 64}}}},
        {"Width2DrawReadAsWidth1OnePageRowOn",
         {Draw{0, 2, psm::C_32, {0, 0, 100, 64}, 0x7F00FF00}, Read{64, 1, psm::C_32, {0, 0, 64, 32}}}},
        {"UploadInsideADrawnAreaThenAReadAcrossBoth",
         {Draw{0, 1, psm::C_32, {0, 0, 64, 64}, 0x40808080}, Upload{0, 1, psm::C_32, {16, 16, 48, 48}, 5},
          Read{0, 1, psm::C_32, {0, 0, 64, 64}}}},
        {"Depth24ReadAsDepth24AndAsColour24",
         {Draw{0, 1, psm::C_32, {0, 0, 64, 32}, 0, 0xFFFFFFFF, true, 8, psm::Z_24, 0x123456},
          Read{256, 1, psm::Z_24, {0, 0, 64, 32}}, Read{256, 1, psm::C_24, {0, 0, 64, 32}}}},
        {"Alpha4UploadIntoADrawnColour24Area",
         {Draw{0, 1, psm::C_24, {0, 0, 64, 32}, 0x00336699}, Upload{0, 1, psm::P_4HL, {8, 8, 40, 24}, 7},
          Read{0, 1, psm::C_32, {0, 0, 64, 32}}}},
        {"DrawMovedToAnotherBase",
         {Draw{0, 1, psm::C_32, {0, 0, 64, 32}, 0x80123456},
          Move{0, 1, psm::C_32, {0, 0}, 256, 1, psm::C_32, {0, 0}, 64, 32}, Read{256, 1, psm::C_32, {0, 0, 64, 32}}}},
        {"ReadbackModeOneWritesTheWholeDrawnArea",
         {Draw{0, 1, psm::C_32, {0, 0, 64, 32}, 0x80654321, 0, true, 16, psm::Z_32, 0x00ABCDEF},
          Read{0, 1, psm::C_32, {8, 8, 24, 24}}, Read{512, 1, psm::Z_32, {0, 0, 16, 16}}},
         1},
        {"ReadWhollyInsideADirtyArea",
         {Draw{0, 1, psm::C_32, {0, 0, 64, 32}, 0x80AABBCC}, Upload{0, 1, psm::C_32, {16, 8, 48, 24}, 10},
          Read{0, 1, psm::C_32, {16, 8, 48, 24}}}},
        {"SmallDepthUploadIntoADrawnDepthBuffer",
         {Draw{0, 1, psm::C_32, {0, 0, 64, 32}, 0, 0xFFFFFFFF, true, 8, psm::Z_24, 0x00345678},
          Upload{256, 1, psm::Z_24, {8, 8, 16, 16}, 12}, Read{256, 1, psm::Z_24, {0, 0, 64, 32}}}},
        {"Colour32MovedBetweenTwoTargets",
         {Draw{0, 2, psm::C_32, {0, 0, 128, 32}, 0x80123456}, Draw{16, 2, psm::C_32, {0, 0, 128, 32}, 0x80654321},
          Move{0, 2, psm::C_32, {16, 0}, 512, 2, psm::C_32, {16, 0}, 96, 32}, Read{512, 2, psm::C_32, {0, 0, 128, 32}}},
         0,
         1},
        {"OverlappingMoveInsideOneTarget",
         {Draw{0, 1, psm::C_32, {0, 0, 64, 32}, 0x80102030}, Draw{0, 1, psm::C_32, {0, 32, 64, 64}, 0x80405060},
          Move{0, 1, psm::C_32, {0, 8}, 0, 1, psm::C_32, {0, 24}, 64, 32}, Read{0, 1, psm::C_32, {0, 0, 64, 64}}},
         0,
         1},
        {"Width1PageMove",
         {Draw{0, 1, psm::C_32, {0, 0, 64, 64}, 0x80112233}, Draw{0, 1, psm::C_32, {0, 32, 64, 64}, 0x80445566},
          Draw{8, 1, psm::C_32, {0, 0, 64, 64}, 0x80778899},
          Move{0, 1, psm::C_32, {0, 32}, 256, 1, psm::C_32, {0, 0}, 64, 32}, Read{256, 1, psm::C_32, {0, 0, 64, 64}}},
         0,
         1},
        {"MoveSplitIntoPages",
         {Draw{0, 2, psm::C_32, {0, 0, 128, 64}, 0x80AA5500}, Draw{0, 2, psm::C_32, {64, 32, 128, 64}, 0x8000AA55},
          Draw{16, 2, psm::C_32, {0, 0, 128, 64}, 0x80123123},
          Move{0, 2, psm::C_32, {0, 0}, 512, 2, psm::C_32, {0, 0}, 64, 32},
          Move{32, 2, psm::C_32, {0, 0}, 544, 2, psm::C_32, {0, 0}, 64, 32}, Read{512, 2, psm::C_32, {0, 0, 128, 64}}},
         0,
         2},
        {"MoveIntoMemoryWithNoTargetIsDoneInLocalMemory",
         {Draw{0, 1, psm::C_32, {0, 0, 64, 32}, 0x80ABCDEF}, Upload{256, 1, psm::C_32, {0, 0, 64, 32}, 21},
          Move{0, 1, psm::C_32, {0, 0}, 256, 1, psm::C_32, {8, 0}, 32, 32}, Read{256, 1, psm::C_32, {0, 0, 64, 32}}},
         0,
         0},
        {"TwoStackedFrameBuffersReadAsOneArea",
         {Draw{0, 2, psm::C_32, {0, 0, 128, 64}, 0x80102030}, Draw{4, 2, psm::C_32, {0, 0, 128, 64}, 0x80405060},
          Read{0, 2, psm::C_32, {0, 0, 128, 128}}}},
        // The renderer's own ways with clears and moves.
        {"SixteenBitDataClearedThroughA32BitFrame",
         {Draw{0, 1, psm::C_32, {0, 0, 64, 32}, 0x7C1F7C1F}, Read{0, 1, psm::C_16, {0, 0, 64, 64}},
          Read{0, 1, psm::C_32, {0, 0, 64, 32}}}},
        {"SplitClearOfOnePageStripsWrittenIntoLocalMemory",
         {Upload{0, 1, psm::C_32, {0, 0, 64, 64}, 31}, Draw{0, 1, psm::C_32, {0, 0, 64, 1024}, 0},
          Draw{32, 1, psm::C_32, {0, 0, 64, 1024}, 0}, Read{0, 1, psm::C_32, {0, 0, 64, 64}},
          Read{32, 1, psm::C_32, {0, 992, 64, 1024}}},
         0,
         -1,
         0},
        {"DoubleHalfClearOfFrameAndDepthBackToBack",
         {Draw{0, 10, psm::C_32, {0, 0, 640, 224}, 0, 0, true, 70, psm::Z_32, 0},
          Read{0, 10, psm::C_32, {0, 0, 640, 448}}}},
        {"DepthDrawSharingTheFramesBase",
         {Draw{0, 1, psm::C_32, {0, 0, 64, 32}, 0x80112233}, Draw{0, 1, psm::C_32, {0, 0, 64, 32}, 0, 0xFFFFFFFF, true, 0, psm::Z_32, 0x00ABCDEF},
          Read{0, 1, psm::C_32, {0, 0, 64, 32}}}},
        {"Colour32MovedPageByPage",
         {Draw{0, 1, psm::C_32, {0, 0, 64, 64}, 0x80123456},
          Move{0, 1, psm::C_32, {0, 0}, 256, 1, psm::C_32, {0, 0}, 64, 32},
          Move{32, 1, psm::C_32, {0, 0}, 288, 1, psm::C_32, {0, 0}, 64, 32}, Read{256, 1, psm::C_32, {0, 0, 64, 64}}}},
        {"UploadIntoAFrameBetweenTwoDrawsOfIt",
         {Draw{0, 1, psm::C_32, {0, 0, 64, 32}, 0x80102030}, Upload{0, 1, psm::C_32, {8, 8, 40, 24}, 41},
          Draw{0, 1, psm::C_32, {16, 0, 48, 32}, 0x80405060, 0x0000FF00}, Read{0, 1, psm::C_32, {0, 0, 64, 32}}}},
    };
    return all;
}

// The first byte where two memories differ, as a block number and a byte offset; -1 when equal.
inline int64_t firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<int64_t>(i);
    return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

}  // namespace coherence
