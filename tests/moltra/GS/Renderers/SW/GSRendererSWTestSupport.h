#pragma once

// GIF streams for the software renderer's tests: register writes and image transfers sent on path 3, and the
// register values they use most.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"

namespace gs_sw_test {

using namespace gs_test;

inline constexpr uint32_t kFbw = 10;  // 640 pixels
inline constexpr uint32_t kZbp = 200;

// A+D writes sent as one GIF packet of path 3.
inline void send(GSState& gs, std::initializer_list<std::pair<uint8_t, uint64_t>> writes) {
    GifPacket p;
    p.tag({static_cast<uint32_t>(writes.size()), true, false, 0, kPacked, 1, {0xE}});
    for (const auto& [reg, value] : writes) p.ad(reg, value);
    gs.ProcessGifPacket<2>(p.data(), p.qwords());
}

// A host-to-local image transfer of w x h pixels in format psm at block bp, bw x 64 pixels wide.
inline void upload(GSState& gs, uint32_t bp, uint32_t psm, int w, int h, const std::vector<uint8_t>& bytes,
                   uint32_t bw = 1) {
    send(gs, {{gs_reg::BITBLTBUF, uint64_t{bp} << 32 | uint64_t{bw} << 48 | uint64_t{psm} << 56},
              {gs_reg::TRXPOS, 0},
              {gs_reg::TRXREG, static_cast<uint64_t>(w) | static_cast<uint64_t>(h) << 32},
              {gs_reg::TRXDIR, 0}});
    GifPacket p;
    const uint32_t qwords = static_cast<uint32_t>((bytes.size() + 15) / 16);
    p.tag({qwords, true, false, 0, kImage, 0, {}});
    std::vector<uint8_t> padded(bytes);
    padded.resize(16 * qwords);
    for (uint32_t q = 0; q < qwords; ++q) {
        uint64_t lo, hi;
        std::memcpy(&lo, &padded[16 * q], 8);
        std::memcpy(&hi, &padded[16 * q + 8], 8);
        p.qword(lo, hi);
    }
    gs.ProcessGifPacket<2>(p.data(), p.qwords());
}

inline uint64_t rgbaq(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return regRgbaq(r, g, b, a, 0x3F800000);
}
inline uint64_t xyz(int x, int y, uint32_t z = 0) {
    return regXyz(static_cast<uint32_t>(x * 16), static_cast<uint32_t>(y * 16), z);
}
// TEST: ATE 0, ATST [3:1], AREF [11:4], AFAIL [13:12], DATE 14, DATM 15, ZTE 16, ZTST [18:17].
inline uint64_t testZ(uint32_t ztst) {
    return uint64_t{1} << 16 | uint64_t{ztst} << 17;
}
inline uint64_t zbuf(uint32_t zmsk) {
    return kZbp | uint64_t{0x30} << 24 | uint64_t{zmsk} << 32;  // Z_32
}
// ALPHA: A [1:0], B [3:2], C [5:4], D [7:6], FIX [39:32].
inline uint64_t alpha(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fix = 0) {
    return a | b << 2 | c << 4 | d << 6 | uint64_t{fix} << 32;
}

}  // namespace gs_sw_test
