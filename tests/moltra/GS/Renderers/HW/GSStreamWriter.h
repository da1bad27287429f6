#pragma once

// Writes synthetic GS streams: A+D register writes, image transfers and vsyncs that show one read circuit
// unblended (PMODE with EN1, MMOD 1, ALP 0xFF) at 640 x 448, with the pixel rules of every buffer drawn kept
// beside them (GSPixelRules.h) for the comparison of both renderers' frames and memory.

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/Renderers/HW/GSPixelRules.h"
#include "tests/moltra/GS/Renderers/HW/GSStream.h"

namespace gs_stream {

// GS register addresses (A+D).
namespace reg {
inline constexpr uint8_t PRIM = 0x00, RGBAQ = 0x01, ST = 0x02, UV = 0x03, XYZF2 = 0x04, XYZ2 = 0x05, TEX0_1 = 0x06,
                         CLAMP_1 = 0x08, FOG = 0x0A, XYZ3 = 0x0D, TEX1_1 = 0x14, XYOFFSET_1 = 0x18,
                         PRMODECONT = 0x1A, TEXCLUT = 0x1C, TEXA = 0x3B, FOGCOL = 0x3D, TEXFLUSH = 0x3F,
                         SCISSOR_1 = 0x40, ALPHA_1 = 0x42, DTHE = 0x45, COLCLAMP = 0x46, TEST_1 = 0x47, PABE = 0x49,
                         FBA_1 = 0x4A, FRAME_1 = 0x4C, ZBUF_1 = 0x4E, BITBLTBUF = 0x50, TRXPOS = 0x51, TRXREG = 0x52,
                         TRXDIR = 0x53;
}

inline constexpr int32_t kWidth = 640, kHeight = 448;
// The drawing space's origin: window (0, 0) at 2048 - 320, 2048 - 224, in 12.4.
inline constexpr uint32_t kOriginX = (2048 - 320) * 16, kOriginY = (2048 - 224) * 16;

inline uint64_t TestValue(uint32_t ate, uint32_t atst, uint32_t aref, uint32_t afail, uint32_t date, uint32_t datm,
                          uint32_t zte, uint32_t ztst) {
    return (ate & 1) | (atst & 7) << 1 | (aref & 0xFF) << 4 | (afail & 3) << 12 | (date & 1) << 14 |
           (datm & 1) << 15 | uint64_t{zte & 1} << 16 | uint64_t{ztst & 3} << 17;
}
inline uint64_t AlphaValue(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fix) {
    return (a & 3) | (b & 3) << 2 | (c & 3) << 4 | (d & 3) << 6 | uint64_t{fix & 0xFF} << 32;
}
inline uint64_t ZbufValue(uint32_t zbp, uint32_t psm, uint32_t zmsk) {
    return (zbp & 0x1FF) | uint64_t{psm & 0xF} << 24 | uint64_t{zmsk & 1} << 32;
}
inline uint64_t BitbltValue(uint32_t sbp, uint32_t sbw, uint32_t spsm, uint32_t dbp, uint32_t dbw, uint32_t dpsm) {
    return (sbp & 0x3FFF) | uint64_t{sbw & 0x3F} << 16 | uint64_t{spsm & 0x3F} << 24 | uint64_t{dbp & 0x3FFF} << 32 |
           uint64_t{dbw & 0x3F} << 48 | uint64_t{dpsm & 0x3F} << 56;
}

// A buffer a stream draws, with the rules of its pixels.
struct DrawnBuffer {
    uint32_t block = 0, bw = 10, psm = 0;
    pixel_rules::RuleMap rules{kWidth, kHeight};
};

class StreamWriter {
public:
    StreamWriter() { pending.clear(); }

    void Reg(uint8_t address, uint64_t value) { pending.push_back({address, value}); }
    // Host-to-local image data (after BITBLTBUF, TRXPOS, TRXREG and TRXDIR 0), padded to whole qwords, in one
    // post with the register writes before it: the layer ends a transfer with the post that carries it.
    void Image(const std::vector<uint8_t>& bytes) {
        gs_test::GifPacket p = registerPacket();
        const uint32_t qwords = static_cast<uint32_t>((bytes.size() + 15) / 16);
        std::vector<uint8_t> padded(bytes);
        padded.resize(size_t{qwords} * 16);
        constexpr uint32_t kMostQwordsATagCounts = 0x7FFF;  // NLOOP is 15 bits
        for (uint32_t q = 0; q < qwords; ++q) {
            if (q % kMostQwordsATagCounts == 0)
                p.tag({.nloop = std::min(qwords - q, kMostQwordsATagCounts),
                       .eop = qwords - q <= kMostQwordsATagCounts,
                       .flg = gs_test::kImage});
            uint64_t lo, hi;
            std::memcpy(&lo, padded.data() + 16 * q, 8);
            std::memcpy(&hi, padded.data() + 16 * q + 8, 8);
            p.qword(lo, hi);
        }
        post(p);
    }
    // A host-to-local upload of a width x height rectangle at (x, y) of the buffer at block bp.
    void Upload(uint32_t bp, uint32_t bw, uint32_t psm, int32_t x, int32_t y, int32_t width, int32_t height,
                const std::vector<uint8_t>& bytes) {
        Reg(reg::BITBLTBUF, BitbltValue(0, 0, 0, bp, bw, psm));
        Reg(reg::TRXPOS, gs_test::regTrxpos(0, 0, static_cast<uint32_t>(x), static_cast<uint32_t>(y)));
        Reg(reg::TRXREG, gs_test::regTrxreg(static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
        Reg(reg::TRXDIR, 0);
        Image(bytes);
    }
    // A local-to-local move of a width x height rectangle.
    void Move(uint32_t sbp, uint32_t sbw, uint32_t spsm, int32_t sx, int32_t sy, uint32_t dbp, uint32_t dbw,
              uint32_t dpsm, int32_t dx, int32_t dy, int32_t width, int32_t height) {
        Reg(reg::BITBLTBUF, BitbltValue(sbp, sbw, spsm, dbp, dbw, dpsm));
        Reg(reg::TRXPOS, gs_test::regTrxpos(static_cast<uint32_t>(sx), static_cast<uint32_t>(sy),
                                             static_cast<uint32_t>(dx), static_cast<uint32_t>(dy)));
        Reg(reg::TRXREG, gs_test::regTrxreg(static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
        Reg(reg::TRXDIR, 2);
    }
    // A local-to-host read; its bytes come back in the replay's reads, in order.
    void ReadBack(uint32_t bp, uint32_t bw, uint32_t psm, int32_t x, int32_t y, int32_t width, int32_t height) {
        Flush();
        stream.records.emplace_back(gs_stream::Read{bp, bw, psm, x, y, width, height});
    }
    // The drawing context: FRAME_1 into a buffer of the stream (made on first use), the origin, a scissor over
    // the whole frame, Z never written and always passing unless later writes say otherwise.
    DrawnBuffer& Target(uint32_t fbp, uint32_t psm, uint32_t fbmsk = 0) {
        Reg(reg::FRAME_1, gs_test::regFrame(fbp, kWidth / 64, psm, fbmsk));
        Reg(reg::XYOFFSET_1, gs_test::regXyoffset(kOriginX, kOriginY));
        Reg(reg::SCISSOR_1, gs_test::regScissor(0, kWidth - 1, 0, kHeight - 1));
        Reg(reg::ZBUF_1, ZbufValue(400, 0, 1));
        Reg(reg::TEST_1, TestValue(0, 0, 0, 0, 0, 0, 1, 1));
        Reg(reg::PRMODECONT, 1);
        current = &BufferAt(fbp * 32, kWidth / 64, psm);
        return *current;
    }
    DrawnBuffer& BufferAt(uint32_t block, uint32_t bw, uint32_t psm) {
        for (DrawnBuffer& b : buffers)
            if (b.block == block && b.psm == psm) return b;
        buffers.push_back({block, bw, psm, {kWidth, kHeight}});
        return buffers.back();
    }
    // A flat sprite in window coordinates (12.4), with its rules in the current buffer.
    void FlatSprite(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgba, pixel_rules::Draw rules = {}) {
        Reg(reg::PRIM, gs_test::regPrim(6));
        Reg(reg::RGBAQ, gs_test::regRgbaq(rgba & 0xFF, rgba >> 8 & 0xFF, rgba >> 16 & 0xFF, rgba >> 24, 0x3F800000));
        Reg(reg::XYZ2, gs_test::regXyz(kOriginX + x0, kOriginY + y0, 0));
        Reg(reg::XYZ2, gs_test::regXyz(kOriginX + x1, kOriginY + y1, 0));
        rules.primitives.push_back(pixel_rules::Sprite(x0, y0, x1, y1));
        current->rules.Add(rules);
    }
    // A vertex: its colour (RGBAQ) then its position (XYZ2, a kick once the primitive has its vertices).
    void Vertex(int32_t x, int32_t y, uint32_t rgba, uint32_t z = 0) {
        Reg(reg::RGBAQ, gs_test::regRgbaq(rgba & 0xFF, rgba >> 8 & 0xFF, rgba >> 16 & 0xFF, rgba >> 24, 0x3F800000));
        Reg(reg::XYZ2, gs_test::regXyz(kOriginX + x, kOriginY + y, z));
    }
    void Rules(const pixel_rules::Draw& rules) { current->rules.Add(rules); }

    // Shows the buffer through read circuit 1 at the next vsync; the frame's rules are the buffer's as they are.
    void VSync(const DrawnBuffer& shown) {
        Flush();
        std::vector<uint8_t> block(kPrivilegedBlockBytes, 0);
        const auto store = [&](size_t offset, uint64_t value) { std::memcpy(block.data() + offset, &value, 8); };
        store(0x00, 1 | 1 << 2 | 1 << 5 | 0xFF << 8);           // PMODE: EN1, CRTMD 1, MMOD 1, ALP 0xFF
        store(0x10, 0x7'4083'4504);                              // SMODE1: NTSC
        store(0x20, 1);  // SMODE2: INT, field mode: all 448 lines in each picture
        store(0x60, 0xC7'8006'01A0'1800);  // SYNCV with an even VFP: frames shown whole, nothing deinterlaced
        store(0x70, (shown.block / 32) | uint64_t{shown.bw} << 9 | uint64_t{shown.psm & 0x1F} << 15);  // DISPFB1
        store(0x80, 636 | 50 << 12 | 3 << 23 | uint64_t{2559} << 32 | uint64_t{kHeight - 1} << 44);   // DISPLAY1
        gs_stream::VSync v;
        v.privileged = std::move(block);
        stream.records.emplace_back(std::move(v));
        frameRules.push_back(shown.rules);
    }

    gs_stream::Stream stream;
    std::deque<DrawnBuffer> buffers;  // kept in place: current points into it
    std::vector<pixel_rules::RuleMap> frameRules;  // one per vsync
    DrawnBuffer* current = nullptr;

private:
    struct Write {
        uint8_t address;
        uint64_t value;
    };
    gs_test::GifPacket registerPacket() {
        gs_test::GifPacket p;
        if (pending.empty()) return p;
        p.tag({.nloop = static_cast<uint32_t>(pending.size()), .eop = true, .nreg = 1, .regs = {0xE}});
        for (const Write& w : pending) p.ad(w.address, w.value);
        pending.clear();
        return p;
    }
    void Flush() {
        if (!pending.empty()) post(registerPacket());
    }
    void post(const gs_test::GifPacket& p) {
        stream.records.push_back(GifPost{3, std::vector<uint8_t>(p.data(), p.data() + size_t{p.qwords()} * 16)});
    }
    std::vector<Write> pending;
};

}  // namespace gs_stream
