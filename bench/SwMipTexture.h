#pragma once

// The texture the software-renderer benchmarks sample: 256 x 256 texels that repeat, and their mip levels, laid
// out as the texture cache copies them: rows of 512 texels, where the column after each level's texture repeats
// its column 0.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct SwMipTexture {
    static constexpr int kTextureLog2 = 8, kRowLog2 = 9, kLevels = 7;

    SwMipTexture() {
        for (int l = 0; l < kLevels; ++l) {
            const int size = 1 << std::max(kTextureLog2 - l, 0);
            std::vector<uint32_t>& level = levels[l];
            level.assign(static_cast<size_t>(size) << kRowLog2, 0);
            for (int y = 0; y < size; ++y) {
                uint32_t* row = level.data() + (static_cast<size_t>(y) << kRowLog2);
                for (int x = 0; x < size; ++x)
                    row[x] = static_cast<uint32_t>((y * 256 + x) * 2654435761u) | 0x80000000u;
                row[size] = row[0];
            }
        }
    }

    const uint8_t* level(int l) const { return reinterpret_cast<const uint8_t*>(levels[l].data()); }

    std::vector<uint32_t> levels[kLevels];
};

}  // namespace bench
