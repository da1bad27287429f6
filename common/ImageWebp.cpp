#include "common/ImageCodecs.h"

#include "common/Console.h"
#include "common/FsUtil.h"

#include <webp/decode.h>
#include <webp/encode.h>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kRiffHeaderBytes = 12;  // "RIFF", the size of what follows, "WEBP"

// A RIFF file must hold every byte its header counts. The decoder reads the image size from the first
// bytes alone and would take memory for a whole image that the rest of the file cannot hold.
bool riffComplete(const std::vector<uint8_t>& data) {
    if (data.size() < kRiffHeaderBytes || std::memcmp(data.data(), "RIFF", 4) != 0) return true;
    const uint64_t size =
        uint64_t{data[4]} | uint64_t{data[5]} << 8 | uint64_t{data[6]} << 16 | uint64_t{data[7]} << 24;
    return size + 8 <= data.size();
}

}  // namespace

bool WebpSaveFile(const RgbaImage& image, std::FILE* file, uint8_t quality) {
    if (!ImagePixelsMatchSize(image)) return false;
    uint8_t* encoded = nullptr;
    const size_t size = WebPEncodeRGBA(reinterpret_cast<const uint8_t*>(image.pixels.data()),
                                       static_cast<int>(image.width), static_cast<int>(image.height),
                                       static_cast<int>(image.width * 4), static_cast<float>(quality), &encoded);
    if (size == 0) {
        WebPFree(encoded);
        return false;
    }
    // Write before the encoder's buffer is given back.
    const bool written = std::fwrite(encoded, 1, size, file) == size;
    WebPFree(encoded);
    return written;
}

bool WebpLoadFile(RgbaImage& image, std::FILE* file) {
    const std::optional<std::vector<uint8_t>> data = FsUtil::ReadOpenFileBytes(file);
    if (!data || data->empty()) return false;

    int width = 0, height = 0;
    if (!WebPGetInfo(data->data(), data->size(), &width, &height) || width <= 0 || height <= 0 ||
        uint64_t(width) * uint64_t(height) > kMaxRgbaImagePixels) {
        ConsoleErrorf("WebPGetInfo() failed");
        return false;
    }
    if (!riffComplete(*data)) {
        ConsoleErrorf("WebP file data incomplete");
        return false;
    }

    std::vector<uint32_t> pixels(size_t(width) * size_t(height));
    if (!WebPDecodeRGBAInto(data->data(), data->size(), reinterpret_cast<uint8_t*>(pixels.data()),
                            pixels.size() * sizeof(uint32_t), width * 4)) {
        ConsoleErrorf("WebPDecodeRGBAInto() failed");
        return false;
    }
    image.TakePixels(static_cast<uint32_t>(width), static_cast<uint32_t>(height), std::move(pixels));
    return true;
}
