#pragma once

// Vertex writes for the kick, assembly and auto-flush tests: registers go through the handler tables as
// the GIF interpreter sends them, positions in 1/16 pixel. PACKED qwords are handed over 16-byte aligned,
// as GIF data is.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"

namespace gs_test {

// PRIM types and attribute bits.
namespace kick {
inline constexpr uint64_t kPoint = 0, kLine = 1, kLineStrip = 2, kTriangle = 3, kTriangleStrip = 4, kFan = 5,
                          kSprite = 6, kReserved = 7;
inline constexpr uint64_t kTme = 1 << 4, kAa1 = 1 << 7, kFst = 1 << 8;
}  // namespace kick

class KickFixture : public ::testing::Test {
protected:
    void SetUp() override { rebuildState(); }

public:
    // A fresh renderer with a scissor of 640 x 448 pixels at the origin, taking PRIM's attributes from PRIM.
    void rebuildState() {
        rebuild(gs);
        reg(gs_reg::SCISSOR_1, regScissor(0, 639, 0, 447));
        reg(gs_reg::PRMODECONT, 1);
    }

    void reg(uint8_t address, uint64_t value) { writeRegister(*gs, address, value); }
    void prim(uint64_t value) { reg(gs_reg::PRIM, value); }

    // A+D XYZ2 and XYZ3 (1/16 pixel).
    void xyz2(uint32_t x, uint32_t y, uint32_t z = 0) { reg(gs_reg::XYZ2, regXyz(x, y, z)); }
    void xyz3(uint32_t x, uint32_t y, uint32_t z = 0) { reg(gs_reg::XYZ3, regXyz(x, y, z)); }
    // Pixel coordinates.
    void vertexAt(int32_t px, int32_t py) { xyz2(static_cast<uint32_t>(px * 16), static_cast<uint32_t>(py * 16)); }

    // A PACKED register write through the table.
    void packed(uint8_t descriptor, const Packed& q) {
        alignas(16) uint64_t words[2] = {q.lo, q.hi};
        gs->packedHandlers[descriptor](gs.get(), reinterpret_cast<const uint8_t*>(words));
    }

    GSVertexBuffer& vb() { return *gs->currentVertexBuffer; }
    GSIndexBuffer& ib() { return *gs->currentIndexBuffer; }
    std::vector<uint16_t> indices() { return {ib().indices, ib().indices + ib().count}; }
    std::vector<int32_t> drawRect() { return {gs->drawRect, gs->drawRect + 4}; }
    // Positions of the buffered vertices that the indices name, in 1/16 pixel.
    std::vector<std::pair<int, int>> indexedPositions() {
        std::vector<std::pair<int, int>> out;
        for (uint16_t i : indices()) out.emplace_back(vb().vertices[i].XYZ.X, vb().vertices[i].XYZ.Y);
        return out;
    }

    GlobalsGuard globals;
    std::unique_ptr<RecordingRenderer> gs;
};

}  // namespace gs_test
