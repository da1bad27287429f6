#include "moltra/GS/GSPng.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "common/FsUtil.h"
#include "common/ImageCodecs.h"

namespace {

// One row of the format table: the first file, and the second one where the format has it (always grey).
struct PngFormatRow {
    uint32_t sourceBytes;  // bytes per source pixel
    int colourType;
    int bitDepth;
    uint32_t firstBytes;  // bytes of each source pixel the first file takes, from offset 0
    const char* firstSuffix;
    const char* secondSuffix;  // null: one file
};

constexpr PngFormatRow kFormats[] = {
    {4, PNG_COLOR_TYPE_RGBA, 8, 4, "_full.png", nullptr},
    {4, PNG_COLOR_TYPE_RGB, 8, 3, ".png", nullptr},
    {4, PNG_COLOR_TYPE_RGB, 8, 3, ".png", "_alpha.png"},
    {4, PNG_COLOR_TYPE_GRAY, 8, 1, "_alpha.png", nullptr},
    {1, PNG_COLOR_TYPE_GRAY, 8, 1, "_R8I.png", nullptr},
    {2, PNG_COLOR_TYPE_GRAY, 16, 2, "_R16I.png", nullptr},
    {4, PNG_COLOR_TYPE_GRAY, 16, 2, "_R32I_lsb.png", "_R32I_msb.png"},
};
constexpr uint8_t kMaxZlibLevel = 9;
constexpr uint8_t kFallbackZlibLevel = 1;

// What one file takes of the source pixels.
struct PngFilePlan {
    int colourType;
    int bitDepth;
    uint32_t offset;  // first byte of each source pixel taken
    uint32_t bytes;   // bytes taken per pixel
    uint32_t sourceBytes;
    bool swapRedBlue;
};

struct PngWriteStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriteStructs() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// libpng reports errors by a long jump back into this function, which therefore owns nothing with a
// destructor: its caller holds the file, the structures and the row buffer.
bool encodeRows(png_structp png, png_infop info, std::FILE* file, const PngFilePlan& plan, const uint8_t* pixels,
                int32_t width, int32_t height, uint32_t pitch, int level, uint8_t* row) {
    if (setjmp(png_jmpbuf(png))) return false;

    png_set_write_fn(png, file, PngWriteToFile, PngFlushNothing);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), plan.bitDepth,
                 plan.colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (plan.bitDepth > 8) png_set_swap(png);  // samples are little-endian in memory
    if (plan.swapRedBlue && plan.colourType != PNG_COLOR_TYPE_GRAY) png_set_bgr(png);

    const uint8_t* rowStart = pixels;
    for (int32_t y = 0; y < height; ++y, rowStart += pitch) {
        const uint8_t* source = rowStart + plan.offset;
        uint8_t* out = row;
        for (int32_t x = 0; x < width; ++x, source += plan.sourceBytes, out += plan.bytes)
            std::memcpy(out, source, plan.bytes);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    return true;
}

bool writeFile(const std::string& path, const PngFilePlan& plan, const uint8_t* pixels, int32_t width, int32_t height,
               uint32_t pitch, int level, uint8_t* row) {
    FsUtil::ManagedFile file = FsUtil::OpenManagedFile(path.c_str(), "wb");
    if (!file) return false;
    PngWriteStructs structs;
    structs.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!structs.png) return false;
    structs.info = png_create_info_struct(structs.png);
    if (!structs.info) return false;
    return encodeRows(structs.png, structs.info, file.get(), plan, pixels, width, height, pitch, level, row);
}

}  // namespace

bool GSWritePng(GSPngFormat format, const std::string& path, const uint8_t* pixels, int32_t width, int32_t height,
                uint32_t pitch, uint8_t compressionLevel, bool swapRedBlue) {
    const auto index = static_cast<size_t>(format);
    if (index >= std::size(kFormats) || path.size() < 4 || width <= 0 || height <= 0) return false;
    const PngFormatRow& f = kFormats[index];
    const int level = compressionLevel > kMaxZlibLevel ? kFallbackZlibLevel : compressionLevel;
    const std::string base = path.substr(0, path.size() - 4);

    std::vector<uint8_t> row(static_cast<size_t>(width) * f.firstBytes);
    const PngFilePlan first{f.colourType, f.bitDepth, 0, f.firstBytes, f.sourceBytes, swapRedBlue};
    if (!writeFile(base + f.firstSuffix, first, pixels, width, height, pitch, level, row.data())) return false;
    if (!f.secondSuffix) return true;
    const PngFilePlan second{PNG_COLOR_TYPE_GRAY,          f.bitDepth,    f.firstBytes,
                             f.sourceBytes - f.firstBytes, f.sourceBytes, false};
    return writeFile(base + f.secondSuffix, second, pixels, width, height, pitch, level, row.data());
}
