#include <cstring>
#include <filesystem>

#include "common/RgbaImage.h"
#include "common/TextUtil.h"
#include "platform/window/WindowLibrary.h"

namespace platform {
namespace {

constexpr uint8_t kLossyQuality = 90;     // JPEG and WebP
constexpr uint8_t kLosslessQuality = 60;  // PNG compression level 6: zlib's usual balance

uint8_t qualityFor(const std::string& path) {
    const std::string extension = TextUtil::ToLowerAscii(std::filesystem::path(path).extension().string());
    const bool lossy = extension == ".jpg" || extension == ".jpeg" || extension == ".webp";
    return lossy ? kLossyQuality : kLosslessQuality;
}

}  // namespace

bool exportImage(std::span<const uint8_t> rgba, int width, int height, const std::string& path) {
    if (width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4) return false;
    std::vector<uint32_t> pixels(size_t(width) * size_t(height));
    std::memcpy(pixels.data(), rgba.data(), rgba.size());  // R, G, B, A bytes are the image's pixel layout
    RgbaImage image;
    image.TakePixels(uint32_t(width), uint32_t(height), std::move(pixels));
    return image.SaveToFile(path.c_str(), qualityFor(path));
}

}  // namespace platform
