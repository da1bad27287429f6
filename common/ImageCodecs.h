#pragma once

#include "common/RgbaImage.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

// The per-format coders behind RgbaImage::LoadFromFile and RgbaImage::SaveToFile. Loaders read
// the open file and leave the image unchanged on failure; savers write to the open file.

struct png_struct_def;
struct png_info_def;
using png_struct = png_struct_def;
using png_info = png_info_def;

bool PngLoadFile(RgbaImage& image, std::FILE* file);
bool PngSaveFile(const RgbaImage& image, std::FILE* file, uint8_t quality);
bool JpegLoadFile(RgbaImage& image, std::FILE* file);
bool JpegSaveFile(const RgbaImage& image, std::FILE* file, uint8_t quality);
bool WebpLoadFile(RgbaImage& image, std::FILE* file);
bool WebpSaveFile(const RgbaImage& image, std::FILE* file, uint8_t quality);
bool BmpLoadFile(RgbaImage& image, std::FILE* file);
bool BmpSaveFile(const RgbaImage& image, std::FILE* file, uint8_t quality);

// Whether the image holds exactly width × height pixels; logs the mismatch when not. Savers write
// nothing for an image that does not.
bool ImagePixelsMatchSize(const RgbaImage& image);

// Bytes between the position of an open file and its end; -1 when the file cannot tell (a stream).
int64_t ImageFileBytesLeft(std::FILE* file);

// The BMP decoder on bytes already in memory (what BmpLoadFile runs on the file's contents).
bool BmpDecode(RgbaImage& image, std::span<const uint8_t> bytes);

// libpng I/O callbacks on a std::FILE* given as the I/O pointer; both raise a libpng error when
// the whole block cannot be moved.
void PngWriteToFile(png_struct* png, unsigned char* data, size_t length);
void PngReadFromFile(png_struct* png, unsigned char* data, size_t length);
void PngFlushNothing(png_struct* png);

// Destroys a libpng read structure together with its info structure (when one was made).
struct PngReadStructDeleter {
    png_info* info = nullptr;
    void operator()(png_struct* png) const;
};
using PngReadStructPtr = std::unique_ptr<png_struct, PngReadStructDeleter>;
