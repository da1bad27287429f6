#pragma once

// A VU1 vertex-transform program, shared by the VU tests and the VU benchmarks so that they run the same words:
// for each input vertex v it computes p = M v (MULAx/MADDAy/MADDAz/MADDw), divides by p.w (DIV, WAITQ,
// MULq), converts to 12.4 fixed point (FTOI4) and stores the result after the GIFtag; an IBNE loop runs over
// the vertices and a closing XGKICK sends the tag and the vertices as one GS packet.
//
// Data memory (quadword indices): the GIFtag at 0 (the caller writes it; NLOOP = the vertex count), the
// output vertices from 1, the input vertices from kInputQword, the matrix columns at kMatrixQword..+3 and
// the vertex count in the x word of kCountQword.

#include <array>
#include <cstdint>
#include <cstring>

#include "tests/support/VuEncoder.h"

namespace vu_transform {

inline constexpr uint32_t kOutputQword = 1;
inline constexpr uint32_t kInputQword = 0x100;
inline constexpr uint32_t kMatrixQword = 0x3F0;
inline constexpr uint32_t kCountQword = 0x3F4;
inline constexpr uint32_t kMaxVertices = kInputQword - kOutputQword;

inline constexpr uint32_t kLoopPair = 7;

// VF4-VF7 matrix columns, VF1 input, VF2 product, VF3 output; VI1 input pointer, VI2 output pointer,
// VI3 vertices left.
inline constexpr std::array<vuasm::Pair, 23> kProgram = [] {
    using namespace vuasm;
    std::array<Pair, 23> p{};
    p[0] = {nop(), lq(kXyzw, 4, 0, kMatrixQword)};
    p[1] = {nop(), lq(kXyzw, 5, 0, kMatrixQword + 1)};
    p[2] = {nop(), lq(kXyzw, 6, 0, kMatrixQword + 2)};
    p[3] = {nop(), lq(kXyzw, 7, 0, kMatrixQword + 3)};
    p[4] = {nop(), ilw(kX, 3, 0, kCountQword)};
    p[5] = {nop(), iaddiu(1, 0, kInputQword)};
    p[6] = {nop(), iaddiu(2, 0, kOutputQword)};
    // loop:
    p[7] = {nop(), lqi(kXyzw, 1, 1)};
    p[8] = {mulaBc(kFieldX, kXyzw, 4, 1), lowerNop()};
    p[9] = {maddaBc(kFieldY, kXyzw, 5, 1), lowerNop()};
    p[10] = {maddaBc(kFieldZ, kXyzw, 6, 1), lowerNop()};
    p[11] = {maddBc(kFieldW, kXyzw, 2, 7, 1), lowerNop()};
    p[12] = {nop(), div(0, kFieldW, 2, kFieldW)};
    p[13] = {nop(), waitq()};
    p[14] = {mulq(kXyzw, 3, 2), lowerNop()};
    p[15] = {nop(), isubiu(3, 3, 1)};
    p[16] = {ftoi(4, kXyzw, 3, 3), lowerNop()};
    p[17] = {nop(), sqi(kXyzw, 3, 2)};
    p[18] = {nop(), ibne(3, 0, static_cast<int32_t>(kLoopPair) - 19)};
    p[19] = {nop(), lowerNop()};  // delay slot
    p[20] = {nop(), xgkick(0)};
    p[21] = {nop() | kEBit, lowerNop()};
    p[22] = {nop(), lowerNop()};  // E-bit delay slot
    return p;
}();

// Writes the program's input into a VU1 data memory: the matrix with columns (2,0,0,0), (0,2,0,0), (0,0,1,0) and
// (8,16,0,2), so that vertex v becomes ((x + 4w)/w, (y + 8w)/w, z/(2w), 1); the count; input vertex i as
// (i/2, -i, 100 + i, 1); and a GIFtag of `vertices` PACKED XYZ2 loops with EOP.
inline void writeInput(uint8_t* dataMem, uint32_t vertices) {
    const float matrix[4][4] = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 1, 0}, {8, 16, 0, 2}};
    std::memcpy(dataMem + kMatrixQword * 16, matrix, sizeof matrix);
    std::memcpy(dataMem + kCountQword * 16, &vertices, 4);
    for (uint32_t i = 0; i < vertices; ++i) {
        const float v[4] = {static_cast<float>(i) * 0.5f, -static_cast<float>(i), 100.0f + static_cast<float>(i), 1.0f};
        std::memcpy(dataMem + (kInputQword + i) * 16, v, sizeof v);
    }
    const uint64_t tag[2] = {vertices | (uint64_t{1} << 15) | (uint64_t{1} << 60), 0x5};  // EOP, PACKED, XYZ2
    std::memcpy(dataMem, tag, sizeof tag);
}

}  // namespace vu_transform
