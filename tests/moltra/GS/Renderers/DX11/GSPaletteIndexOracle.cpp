// The oracle of the Direct3D 11 palette-index conversion, which runs under Wine where local memory cannot be
// made: frames written into local memory as PSMCT32, PSMCT16 and PSMCT16S at block 0 (buffer width 128), and
// what local memory then reads as PSMT8 over 128 x 128 at the same base. Each case is two files in the folder
// CORVANE_D3D11_PALETTE_ORACLE (set by the tests' registrations; without it the case is skipped):
// "frame-<psm>-<scale>.rgba", the texture the device converts (the frame's pixel (x, y) at texel (scale x,
// scale y), other bytes between), and "indices-<psm>-<scale>.bin", the 16384 index bytes row by row.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSSwizzle.h"

namespace {

uint32_t rgb5a1(uint32_t c) {
    return ((c >> 3) & 0x1F) | ((c >> 11) & 0x1F) << 5 | ((c >> 19) & 0x1F) << 10 | (c >> 31) << 15;
}

void write(const std::filesystem::path& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    ASSERT_TRUE(out.good()) << path;
}

}  // namespace

TEST(D3D11PaletteIndexOracle, WritesTheFramesAndTheirPsmt8Reads) {
    const char* folder = std::getenv("CORVANE_D3D11_PALETTE_ORACLE");
    if (!folder || !*folder) GTEST_SKIP() << "CORVANE_D3D11_PALETTE_ORACLE names no folder";
    std::filesystem::create_directories(folder);
    GSLocalMemory mem;
    struct Case {
        uint32_t psm;
        int32_t width, height;  // both fill 16 KiB from address 0 at a buffer width of 128 pixels
    };
    for (const Case& c : {Case{psm::C_32, 128, 32}, Case{psm::C_16, 128, 64}, Case{psm::C_16S, 128, 64}})
        for (const int32_t scale : {1, 2}) {
            std::mt19937 random(c.psm * 8 + static_cast<uint32_t>(scale));
            std::vector<uint32_t> texels(size_t(c.width) * c.height * scale * scale);
            for (uint32_t& t : texels) t = random();
            std::memset(mem.vm, 0, 16384);
            const GSPixelFormatInfo& info = GSPixelFormatTable[c.psm];
            for (int32_t y = 0; y < c.height; ++y)
                for (int32_t x = 0; x < c.width; ++x) {
                    const uint32_t p = texels[size_t(y) * scale * c.width * scale + size_t(x) * scale];
                    info.writePixel(mem, x, y, c.psm == psm::C_32 ? p : rgb5a1(p), 0, 2);
                }
            std::vector<uint8_t> indices(128 * 128);
            for (int32_t y = 0; y < 128; ++y)
                for (int32_t x = 0; x < 128; ++x)
                    indices[size_t(y) * 128 + x] =
                        static_cast<uint8_t>(GSPixelFormatTable[psm::P_8].readPixel(mem, x, y, 0, 2));
            const std::string name = std::to_string(c.psm) + "-" + std::to_string(scale);
            write(std::filesystem::path(folder) / ("frame-" + name + ".rgba"), texels.data(), texels.size() * 4);
            write(std::filesystem::path(folder) / ("indices-" + name + ".bin"), indices.data(), indices.size());
        }
}
