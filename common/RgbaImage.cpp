/*
 * Loads and saves pictures by passing the work to a codec chosen from a table by the path's
 * extension. Loading hands the image and the open file straight to that codec. Saving writes to a
 * temporary file in the target's folder and renames it over the target as the last step. Two
 * helpers check that an image holds as many pixels as its size says and how much of a file is
 * still unread.
 */
#include "common/RgbaImage.h"

#include "common/Console.h"
#include "common/FsUtil.h"
#include "common/ImageCodecs.h"
#include "common/PathUtil.h"

#include <fmt/format.h>
#include <strings.h>
#include <sys/types.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

namespace {

struct ImageFormatHandler {
    std::string_view extension;
    bool (*load)(RgbaImage& image, std::FILE* file);
    bool (*save)(const RgbaImage& image, std::FILE* file, uint8_t quality);
};

constexpr ImageFormatHandler kImageFormatHandlers[] = {
    {"png", PngLoadFile, PngSaveFile},    {"jpg", JpegLoadFile, JpegSaveFile}, {"jpeg", JpegLoadFile, JpegSaveFile},
    {"webp", WebpLoadFile, WebpSaveFile}, {"bmp", BmpLoadFile, BmpSaveFile},
};

// The first row whose extension begins with ext, ignoring case ("JPG" and "jp" both pick the
// jpg row). A name without an extension picks none.
const ImageFormatHandler* findHandler(const char* path) {
    const std::string_view ext = PathUtil::GetExtension(path);
    if (!ext.empty()) {
        for (const auto& handler : kImageFormatHandlers) {
            // ext may be shorter than the row's name but not longer: "jpe" passes over jpg and
            // picks jpeg, while "jpegs" picks none.
            if (ext.size() <= handler.extension.size() &&
                strncasecmp(ext.data(), handler.extension.data(), ext.size()) == 0)
                return &handler;
        }
    }
    ConsoleWriteFormatted(kLevelInfo, kColorError, "Unknown extension '{}'", ext);
    return nullptr;
}

// Creates a fresh file beside path for the data of one save.
std::FILE* createTemporaryBeside(const std::string& path, std::string& tempPath) {
    static std::atomic<uint32_t> s_counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        // The process id keeps processes apart and the counter keeps saves within one process
        // apart, as in "a.png.812-0.tmp". Mode x refuses a file that already exists, which leads
        // to the next number.
        tempPath = fmt::format("{}.{}-{}.tmp", path, getpid(), s_counter.fetch_add(1, std::memory_order_relaxed));
        if (std::FILE* file = FsUtil::OpenFile(tempPath.c_str(), "wbx")) return file;
        if (errno != EEXIST) break;
    }
    return nullptr;
}

}  // namespace

bool ImagePixelsMatchSize(const RgbaImage& image) {
    // Multiplied in 64 bits: 65536 × 65536 would wrap to 0 in 32 bits and match an empty image.
    if (image.pixels.size() == uint64_t{image.width} * image.height) return true;
    ConsoleErrorf("Image of %ux%u pixels holds %zu pixels", image.width, image.height, image.pixels.size());
    return false;
}

int64_t ImageFileBytesLeft(std::FILE* file) {
    const int64_t size = FsUtil::GetOpenFileSize(file);
    const off_t position = ::ftello(file);
    // Position 30 of 100 bytes leaves 70 and the very end leaves 0, so -1 stands apart from an
    // empty rest.
    return size < 0 || position < 0 || position > size ? -1 : size - position;
}

void RgbaImage::TakePixels(uint32_t newWidth, uint32_t newHeight, std::vector<uint32_t>&& newPixels) {
    width = newWidth;
    height = newHeight;
    pixels = std::move(newPixels);
}

void RgbaImage::ResizeAndFill(uint32_t newWidth, uint32_t newHeight, uint32_t colour) {
    width = newWidth;
    height = newHeight;
    pixels.assign(size_t{newWidth} * newHeight, colour);
}

bool RgbaImage::LoadFromFile(const char* path, std::FILE* file) {
    const ImageFormatHandler* handler = findHandler(path);
    return handler && handler->load(*this, file);
}

bool RgbaImage::SaveToFile(const char* path, uint8_t quality) const {
    const std::string target(path);
    std::string tempPath;
    std::FILE* file = createTemporaryBeside(target, tempPath);
    if (!file) return false;

    const ImageFormatHandler* handler = findHandler(path);
    bool ok = handler && handler->save(*this, file, quality) && std::fflush(file) == 0;
    // fclose stands first so that the file is closed even after a failed save, and it comes before
    // the rename because it can still report a write error.
    ok = (std::fclose(file) == 0) && ok;
    ok = ok && std::rename(tempPath.c_str(), target.c_str()) == 0;
    if (!ok) FsUtil::DeleteFile(tempPath.c_str());
    return ok;
}
