// The backend's pixel placement against the GS renderer's local memory, written from its own description of the
// layouts: a pixel stored by one reads back unchanged through the other at the same place.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "moltra/GS/GSLocalMemory.h"
#include "runtime/gscpu/GSRasterBackend.h"

namespace {

uint32_t valueMask(uint32_t psm) {
    switch (PsmBitsPerPixel(psm)) {
        case 4: return 0xF;
        case 8: return 0xFF;
        case 16: return 0xFFFF;
        default: return (psm == kPsmCt24 || psm == kPsmZ24) ? 0xFF'FFFFu : 0xFFFF'FFFFu;
    }
}

class GSCpuOracle : public ::testing::TestWithParam<uint32_t> {
protected:
    GSCpuBackend backend;  // builds the swizzle tables
    GSLocalMemory oracle{GSKernelChoice::Scalar};
};

// Rounds of random pixels: the last write to each place is what the other side must read there.
TEST_P(GSCpuOracle, PixelsRoundTripThroughTheRenderersLocalMemory) {
    const uint32_t psm = GetParam();
    std::mt19937 engine(psm * 7919 + 1);
    auto rng = [&] { return static_cast<uint32_t>(engine()); };
    std::vector<uint8_t> vram(kGsLocalMemoryBytes);
    for (auto& b : vram) b = static_cast<uint8_t>(rng());
    const PixelWriteFn write = PixelWriter(psm);
    const PixelReadFn read = PixelReader(psm);
    struct Pixel {
        uint32_t bp, bw, x, y, value;
    };
    for (int round = 0; round < 20; ++round) {
        std::map<uint32_t, Pixel> last;  // by place
        for (int i = 0; i < 200; ++i) {
            Pixel p{rng() & 0x3FFF, 1 + rng() % 63, rng() & 2047, rng() & 2047, rng() & valueMask(psm)};
            // A depth buffer starts on a page (ZBP counts pages). From a block inside a page the two part ways:
            // the backend adds the depth arrangement to the base block, the renderer flips the sum's block bits.
            if (psm >= kPsmZ32) p.bp &= ~31u;
            write(vram.data(), p.bp, p.bw, p.x, p.y, p.value);
            last[PsmPixelNibble(psm, p.bp, p.bw, p.x, p.y)] = p;
        }
        std::memcpy(oracle.vm, vram.data(), kGsLocalMemoryBytes);
        for (auto& [place, p] : last) {
            SCOPED_TRACE(testing::Message() << "bp " << p.bp << " bw " << p.bw << " (" << p.x << ", " << p.y << ")");
            const auto x = static_cast<int32_t>(p.x), y = static_cast<int32_t>(p.y);
            ASSERT_EQ(GSPixelFormatTable[psm].readPixel(oracle, x, y, p.bp, p.bw), p.value);
            p.value = rng() & valueMask(psm);
            GSPixelFormatTable[psm].writePixel(oracle, x, y, p.value, p.bp, p.bw);
        }
        std::memcpy(vram.data(), oracle.vm, kGsLocalMemoryBytes);
        for (const auto& [place, p] : last) ASSERT_EQ(read(vram.data(), p.bp, p.bw, p.x, p.y), p.value);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, GSCpuOracle, ::testing::ValuesIn(kSupportedPsms));

}  // namespace
