/*
 * Works out the byte layout of texture data and saves textures as PNG files. Sizes are counted in
 * blocks, so one set of formulas serves plain pixel formats and the 4 x 4 compressed ones: pixels
 * are rounded up to blocks, then multiplied by the bytes per block. Saving goes through the active
 * device: depth-like surfaces are first converted to RGBA8, then the pixels are copied to a
 * read-back texture, flushed, mapped and encoded.
 */
#include "moltra/GS/Renderers/Common/GSTexture.h"

#include <algorithm>
#include <cstring>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSPng.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"

namespace {

constexpr const char* kSourceFile = "moltra/GS/Renderers/Common/GSTexture";

// Serves the free functions and GSDownloadTexture, which have a format code but no GSTexture to
// ask for BlockDimension().
uint32_t blockDimensionOf(uint8_t format) {
    return GSTexture::IsBlockCompressedFormat(format) ? 4 : 1;
}

// A partly filled block still takes a whole one: 5 pixels in blocks of 4 give (5 + 3) / 4 = 2. The
// divisor must not be zero.
uint32_t divideRoundingUp(uint32_t value, uint32_t divisor) {
    return (value + divisor - 1) / divisor;
}

// The mask works only for a power of two: 200 aligned to 256 is 455 with the low eight bits
// cleared, so 256.
uint32_t alignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

}  // namespace

GSTexture::~GSTexture() = default;

uint32_t GSTexture::GetCompressedBytesPerBlock(uint8_t format) {
    // Indexed by format code, so the order must follow gs_texture_format and a new code needs an
    // entry here as well as a new kLast.
    static constexpr uint8_t kBytesPerBlock[] = {1, 4, 4, 8, 8, 4, 4, 1, 2, 4, 4, 8, 16, 16, 16};
    if (format > gs_texture_format::kLast)
        ReportAssertionFailure(kSourceFile, __LINE__, "GSTexture::GetCompressedBytesPerBlock",
                               "Invalid texture format");
    return kBytesPerBlock[format];
}

uint32_t GSTexture::RowBytes(uint32_t pixelWidth) const {
    return GetCompressedBytesPerBlock(format) * divideRoundingUp(pixelWidth, BlockDimension());
}

uint32_t GSTexture::PixelsPerRow(uint32_t pitch) const {
    return PixelsPerRowForFormat(format, pitch);
}

// rows counts pixel rows, while pitch is the bytes of one block row: 10 rows of a block format at
// pitch 64 need 3 * 64 = 192 bytes.
uint32_t GSTexture::UploadByteSize(uint32_t rows, uint32_t pitch) const {
    return pitch * divideRoundingUp(rows, BlockDimension());
}

void GSTexture::CopyPitchedRows(void* destination, const void* source, uint32_t sourcePitch, uint32_t destinationPitch,
                                uint32_t height) const {
    const uint32_t rows = divideRoundingUp(height, BlockDimension());
    auto* out = static_cast<uint8_t*>(destination);
    const auto* in = static_cast<const uint8_t*>(source);
    if (sourcePitch == destinationPitch) {
        // This copies the padding too, so both buffers must hold the full pitch even for the last
        // row.
        std::memcpy(out, in, size_t{sourcePitch} * rows);
        return;
    }
    // The smaller pitch keeps each copy inside its row on both sides; padding bytes in a wider
    // destination row stay as they were.
    const size_t rowBytes = std::min(sourcePitch, destinationPitch);
    for (uint32_t row = 0; row < rows; ++row)
        std::memcpy(out + size_t{row} * destinationPitch, in + size_t{row} * sourcePitch, rowBytes);
}

void GSTexture::RefreshMipmapsIfPending() {
    // An early return leaves mipmapsPending set, so the flag alone does not mean that there are
    // levels to rebuild.
    if (!mipmapsPending || mipLevels <= 1 || IsBlockCompressedFormat(format)) return;
    mipmapsPending = false;
    BuildMipChain();
}

bool GSTexture::WriteImageFile(const std::string& fileName) {
    if (!ActiveGSDevice) return false;
    GSDevice& device = *ActiveGSDevice;
    if (format == gs_texture_format::kDepthStencil || format == gs_texture_format::kFloat32 ||
        format == gs_texture_format::kPrimID) {
        // The PNG branches below take only RGBA8 and one-channel 8-bit data, so these formats are
        // drawn into a temporary target of the same size.
        GSTexture* converted = device.ObtainRenderTarget(width, height, gs_texture_format::kColor, false, true);
        if (!converted) {
            ConsoleErrorf("Failed to allocate %dx%d texture for depth conversion", width, height);
            return false;
        }
        constexpr uint32_t kDepthBits = 32;
        device.StretchCopyConverting(this, GSRectF{0, 0, 1, 1}, converted,
                                     GSRectF{0, 0, static_cast<float>(width), static_cast<float>(height)}, false, 0,
                                     kDepthBits);
        // The temporary target is kColor, so this call skips the conversion and recursion stops
        // after one level. Its result is kept until the target is back in the pool, on success and
        // failure alike.
        const bool written = converted->WriteImageFile(fileName);
        device.ReturnTextureToPool(converted);
        return written;
    }

    GSPngFormat kind;
    if (format == gs_texture_format::kColor) {
        kind = ActiveGSOptions.DumpImagesWithAlpha ? GSPngFormat::RgbAndAlpha : GSPngFormat::Rgb;
    } else if (format == gs_texture_format::kUNorm8) {
        kind = GSPngFormat::R8I;
    } else {
        ConsoleErrorf("Format %d not saved to image", format);
        return false;
    }

    std::unique_ptr<GSDownloadTexture> readback =
        device.NewReadbackTexture(static_cast<uint32_t>(width), static_cast<uint32_t>(height), format);
    if (!readback) {
        ConsoleErrorf("(GSTexture) DownloadTexture() failed.");
        return false;
    }
    const GSRect whole{0, 0, width, height};
    readback->CopyRectFromTexture(whole, this, whole, 0, false);
    // The copy must have finished on the device before the mapped memory is read, hence the flush
    // between copy and map.
    readback->FlushReadback();
    if (!readback->Map(whole)) {
        ConsoleErrorf("(GSTexture) DownloadTexture() failed.");
        return false;
    }
    return GSWritePng(kind, fileName, readback->mappedPointer, width, height, readback->mappedPitch,
                      ActiveGSOptions.PngCompressionLevel, false);
}

// Inverse of the row size calculation: a BC1 pitch of 512 is 512 / 8 = 64 blocks, so 256 pixels.
uint32_t PixelsPerRowForFormat(uint8_t format, uint32_t pitch) {
    return divideRoundingUp(pitch, GSTexture::GetCompressedBytesPerBlock(format)) * blockDimensionOf(format);
}

uint32_t ReadbackBufferSize(uint32_t width, uint32_t height, uint8_t format, uint32_t alignment) {
    const uint32_t b = blockDimensionOf(format);
    // Each block row is aligned separately. BC1 at 100 x 50 with alignment 256 has 13 rows of 25 *
    // 8 = 200 bytes, padded to 256, so 3328 bytes.
    return divideRoundingUp(height, b) *
           alignUp(GSTexture::GetCompressedBytesPerBlock(format) * divideRoundingUp(width, b), alignment);
}

bool FormatNeedsStorageSupport(uint8_t format) {
    return format == gs_texture_format::kColor || format == gs_texture_format::kFloat32;
}

GSDownloadTexture::~GSDownloadTexture() = default;

uint32_t GSDownloadTexture::AlignedRowPitch(uint32_t pixelWidth, uint32_t alignment) const {
    return alignUp(
        GSTexture::GetCompressedBytesPerBlock(format) * divideRoundingUp(pixelWidth, blockDimensionOf(format)),
        alignment);
}

// Uses mappedPitch, which must be set beforehand. For BC1 at pitch 256, the rectangle from (8, 4)
// to (24, 12) gives offset 1 * 256 + 8 * 2 = 272, 32 bytes per row and 2 rows.
void GSDownloadTexture::RegionLayout(const GSRect& rect, uint32_t& offset, uint32_t& rowBytes, uint32_t& rows) const {
    const uint32_t b = blockDimensionOf(format);
    const uint32_t bytesPerBlock = GSTexture::GetCompressedBytesPerBlock(format);
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    offset = divideRoundingUp(u(rect.top), b) * mappedPitch + bytesPerBlock * divideRoundingUp(u(rect.left), b);
    rowBytes = bytesPerBlock * divideRoundingUp(u(rect.right - rect.left), b);
    rows = divideRoundingUp(u(rect.bottom - rect.top), b);
}
