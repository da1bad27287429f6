#pragma once

#include "common/RgbaImage.h"

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

constexpr uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) {
    return r | g << 8 | b << 16 | a << 24;
}

// Sharp colours, every alpha level in use: for the lossless formats.
inline RgbaImage patternImage(uint32_t width = 37, uint32_t height = 23) {
    RgbaImage image;
    image.ResizeAndFill(width, height, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            image.pixels[y * width + x] =
                rgba((x * 7 + y * 3) & 255, ((x * 13) ^ (y * 5)) & 255, (255 - y * 11) & 255, (x * 29 + y * 17) & 255);
    return image;
}

// Smooth opaque gradients: for the lossy formats.
inline RgbaImage gradientImage(uint32_t width = 48, uint32_t height = 32) {
    RgbaImage image;
    image.ResizeAndFill(width, height, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) image.pixels[y * width + x] = rgba(x * 255 / width, y * 255 / height, 128);
    return image;
}

inline RgbaImage opaque(RgbaImage image) {
    for (uint32_t& p : image.pixels) p |= 0xFF000000u;
    return image;
}

inline bool loadImage(RgbaImage& image, const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    const bool ok = image.LoadFromFile(path.c_str(), file);
    std::fclose(file);
    return ok;
}

// Loads from bytes in memory through a stream, as the loaders would read a file.
inline bool loadImageBytes(RgbaImage& image, const char* name, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> copy(bytes);  // fmemopen wants a writable buffer
    std::FILE* file = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
    if (!file) return false;
    const bool ok = image.LoadFromFile(name, file);
    std::fclose(file);
    return ok;
}

inline std::vector<uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> pixelBytes(const RgbaImage& image) {
    const auto* p = reinterpret_cast<const uint8_t*>(image.pixels.data());
    return {p, p + image.pixels.size() * 4};
}

inline RgbaImage imageFromBytes(uint32_t width, uint32_t height, const std::vector<uint8_t>& bytes) {
    RgbaImage image;
    image.ResizeAndFill(width, height, 0);
    if (bytes.size() == image.pixels.size() * 4) std::memcpy(image.pixels.data(), bytes.data(), bytes.size());
    return image;
}

// Largest difference of any channel of any pixel; 256 when the sizes differ.
inline int maxChannelDifference(const RgbaImage& a, const RgbaImage& b) {
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i)
        for (int shift = 0; shift < 32; shift += 8)
            worst = std::max(worst, std::abs(int((a.pixels[i] >> shift) & 255) - int((b.pixels[i] >> shift) & 255)));
    return worst;
}

// Recomputes every chunk CRC of a PNG, so that changed bytes reach the decoder instead of stopping
// at the checksum.
inline void fixPngCrcs(std::vector<uint8_t>& png) {
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint64_t length = uint64_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (at + 12 + length > png.size()) return;
        const uint32_t crc = static_cast<uint32_t>(crc32(0, &png[at + 4], static_cast<uInt>(length + 4)));
        for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
}

// A "Vm...:" figure of /proc/self/status, in bytes.
inline uint64_t processStatusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
    return 0;
}

// How far the resident memory of the process rose above its level at the start while fn ran (the
// kernel's high-water mark is reset first).
inline uint64_t peakMemoryGrowth(const std::function<void()>& fn) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const uint64_t before = processStatusBytes("VmRSS");
    fn();
    const uint64_t peak = processStatusBytes("VmHWM");
    return peak > before ? peak - before : 0;
}

inline void runTool(const std::vector<std::string>& argv) {
    const ProcessResult result = runProcess(argv);
    ASSERT_EQ(result.exitCode, 0) << argv[0] << " failed: " << result.err;
}

}  // namespace testing_support
