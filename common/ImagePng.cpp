#include "common/ImageCodecs.h"

#include <png.h>
#include <csetjmp>
#include <vector>

// libpng reports errors by long-jumping to the setjmp of the call in progress. Every function
// that sets one keeps its C++ objects in its caller, so no destructor is skipped.

void PngWriteToFile(png_struct* png, unsigned char* data, size_t length) {
    if (std::fwrite(data, 1, length, static_cast<std::FILE*>(png_get_io_ptr(png))) != length)
        png_error(png, "file write error");
}

void PngReadFromFile(png_struct* png, unsigned char* data, size_t length) {
    if (std::fread(data, 1, length, static_cast<std::FILE*>(png_get_io_ptr(png))) != length)
        png_error(png, "Read error");
}

void PngFlushNothing(png_struct*) {}

void PngReadStructDeleter::operator()(png_struct* png) const {
    png_infop infoCopy = info;
    png_destroy_read_struct(&png, infoCopy ? &infoCopy : nullptr, nullptr);
}

namespace {

// Inflate turns a byte of deflate data into at most 1032 bytes (a 258-byte match in two bits), so the
// data left in a file bounds the rows it can hold.
constexpr uint64_t kMaxInflateRatio = 1032;

struct PngWriteStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriteStructs() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

bool pngWriteImage(png_structp png, png_infop info, const RgbaImage& image, std::FILE* file, uint8_t quality) {
    if (setjmp(png_jmpbuf(png))) return false;

    png_set_write_fn(png, file, PngWriteToFile, PngFlushNothing);
    png_set_compression_level(png, quality / 10 > 9 ? 9 : quality / 10);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < image.height; ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(image.pixels.data() + size_t{y} * image.width));
    png_write_end(png, nullptr);
    return true;
}

// Reads the header and sets up the conversion of every PNG kind to 8-bit RGBA.
bool pngReadImage(png_structp png, png_infop info, std::FILE* file, std::vector<uint32_t>& pixels,
                  std::vector<png_bytep>& rows, png_uint_32& width, png_uint_32& height) {
    if (setjmp(png_jmpbuf(png))) return false;

    png_set_read_fn(png, file, PngReadFromFile);
    png_read_info(png, info);

    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    const int colourType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    if (uint64_t{width} * height > kMaxRgbaImagePixels) png_error(png, "Image too large");
    // Checked before any pixel memory is taken: a header cannot claim more rows than its file can hold.
    const uint64_t pixelBytes = uint64_t{width} * height * png_get_channels(png, info) * bitDepth / 8;
    const int64_t dataBytes = ImageFileBytesLeft(file);
    if (dataBytes >= 0 && pixelBytes / kMaxInflateRatio > uint64_t(dataBytes))
        png_error(png, "Image data too short for its size");

    if (bitDepth == 16) png_set_strip_16(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t{width} * 4) png_error(png, "Unexpected row size after conversion");

    pixels.resize(size_t{width} * height);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = reinterpret_cast<png_bytep>(pixels.data() + size_t{y} * width);
    png_read_image(png, rows.data());
    return true;
}

}  // namespace

bool PngSaveFile(const RgbaImage& image, std::FILE* file, uint8_t quality) {
    if (!ImagePixelsMatchSize(image)) return false;
    PngWriteStructs structs;
    structs.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!structs.png) return false;
    structs.info = png_create_info_struct(structs.png);
    if (!structs.info) return false;
    return pngWriteImage(structs.png, structs.info, image, file, quality);
}

bool PngLoadFile(RgbaImage& image, std::FILE* file) {
    PngReadStructPtr png(png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr));
    if (!png) return false;
    png_infop info = png_create_info_struct(png.get());
    if (!info) return false;
    png.get_deleter().info = info;

    std::vector<uint32_t> pixels;
    std::vector<png_bytep> rows;
    png_uint_32 width = 0, height = 0;
    if (!pngReadImage(png.get(), info, file, pixels, rows, width, height)) return false;
    image.TakePixels(width, height, std::move(pixels));
    return true;
}
