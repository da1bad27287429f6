// Replacement image files: the PNG and DDS readers, the choice between them, and the PNG writer of dumps.

#include <png.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstring>

#include "common/Console.h"
#include "common/FsUtil.h"
#include "common/NoReplaceFile.h"
#include "common/PathUtil.h"
#include "common/TextUtil.h"
#include "common/Unaligned.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSTextureReplacements.h"

namespace GSTextureReplacements {
namespace {

// Decodes PNG and DDS files into a ReplacementImage and encodes RGBA pixels as PNG.
// ReadReplacementImage picks a loader by extension, runs it and computes the alpha range of what
// it produced. PNG work is split over three frames: the outer one owns the file and libpng
// structures, the middle one holds the jump point, and the inner one makes the libpng calls that
// may jump. DDS work first validates the header against the device and the file size, then reads
// the base level and its mips, converting each to the channel order the renderer expects. Failures
// come back as false.
constexpr uint8_t kOpaqueAlpha = 0x80;  // 1.0 in the GS's alpha scale, the scale dumps are written in

// The libpng structures of one read or write, destroyed on every path.
struct PngReadStructs {
    // Null error handlers select libpng's defaults, which jump to the point set in readPngGuarded.
    // The member order matters, since info is created from png. A copy of this struct would
    // destroy the same structures twice.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    ~PngReadStructs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};
struct PngWriteStructs {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    ~PngWriteStructs() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// The work of a read after libpng's jump point. Like every frame libpng may jump out of, it holds no object
// with a destructor: the file and the image belong to the caller.
bool readPngRows(png_structp png, png_infop info, std::FILE* file, uint32_t maxExtent, ReplacementImage& image) {
    png_init_io(png, file);
    // The limits must be set before the header is read: libpng then raises an error on an
    // oversized image before any row memory is reserved for it.
    png_set_user_limits(png, maxExtent, maxExtent);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0;
    if (png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, nullptr, nullptr, nullptr) != 1 ||
        width == 0 || height == 0)
        return false;

    // Every colour type, bit depth and interlace form becomes 8-bit RGBA.
    const bool hasAlpha = (colourType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    // An image without alpha gains a fourth byte of 0x80 per pixel, which makes its rows four
    // bytes per pixel like the others. Alpha that comes from the file is kept as it is.
    if (!hasAlpha) png_set_filler(png, kOpaqueAlpha, PNG_FILLER_AFTER);
    // The interlace request must precede png_read_update_info. It returns the number of passes
    // over the rows: 1 for a plain image, 7 for an interlaced one.
    const int passes = png_set_interlace_handling(png);
    // From here on libpng reports the row size after the transformations above, which the next
    // check relies on.
    png_read_update_info(png, info);
    const uint64_t pitch = uint64_t{width} * 4;
    // png_read_row writes this many bytes into each row, so a size other than width * 4 would run
    // past the row or leave part of it unfilled.
    if (png_get_rowbytes(png, info) != pitch) return false;

    image.width = width;
    image.height = height;
    image.format = gs_texture_format::kColor;
    image.pitch = static_cast<uint32_t>(pitch);
    image.data.assign(pitch * height, 0);
    // Each pass fills its own pixels of the rows.
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, image.data.data() + y * pitch, nullptr);
    return true;
}

// libpng's errors come back here.
bool readPngGuarded(png_structp png, png_infop info, std::FILE* file, uint32_t maxExtent, ReplacementImage& image) {
    // The jump point has to sit in a frame that is still active while the rows are read, so this
    // function calls readPngRows itself. After an error the image may be partly filled;
    // ReadReplacementImage discards it.
    if (setjmp(png_jmpbuf(png))) return false;
    return readPngRows(png, info, file, maxExtent, image);
}

bool writePngRows(png_structp png, png_infop info, std::FILE* file, uint32_t width, uint32_t height,
                  const uint8_t* pixels, uint32_t pitch, int compressionLevel) {
    png_init_io(png, file);
    png_set_compression_level(png, compressionLevel);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_swap(png);
    // Rows are pitch bytes apart but just width * 4 bytes of each are written, so the padding of a
    // block-aligned dump stays out of the file. The 64-bit product keeps the row offset from
    // wrapping.
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, pixels + uint64_t{y} * pitch);
    png_write_end(png, nullptr);
    return true;
}

bool writePngGuarded(png_structp png, png_infop info, std::FILE* file, uint32_t width, uint32_t height,
                     const uint8_t* pixels, uint32_t pitch, int compressionLevel) {
    // As in the read, an error inside libpng lands here, and the false result keeps
    // WriteRgbaPngFile from committing the file.
    if (setjmp(png_jmpbuf(png))) return false;
    return writePngRows(png, info, file, width, height, pixels, pitch, compressionLevel);
}

// DDS: numbers little-endian; header offsets count from the first byte after the magic.
constexpr uint32_t kDdsHeaderBytes = 124;
constexpr uint32_t kDx10HeaderBytes = 20;
constexpr uint32_t kDdsMaxExtent = 32767;
constexpr uint32_t kFlagPitch = 0x8;
constexpr uint32_t kFlagMipCount = 0x20000;
constexpr uint32_t kFlagLinearSize = 0x80000;
constexpr uint32_t kFlagDepth = 0x800000;
constexpr uint32_t kPixelFormatFourCC = 0x4;
constexpr uint32_t kPixelFormatBytes = 32;
constexpr uint32_t kDx10Texture2D = 3;
constexpr uint32_t kDxgiBC1 = 71, kDxgiBC2 = 74, kDxgiBC3 = 77, kDxgiBC7 = 98;

// The array size of 5 counts the terminator, so a literal must have exactly four characters. The
// first goes into the lowest byte: "DXT1" becomes 0x31545844, equal to the little-endian number
// read from the header.
constexpr uint32_t fourCC(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 | uint32_t(uint8_t(code[2])) << 16 |
           uint32_t(uint8_t(code[3])) << 24;
}

// The rows of a level that its data holds.
uint32_t rowsHeld(uint32_t height, const std::vector<uint8_t>& data, uint32_t pitch) {
    // A zero pitch yields no rows instead of a division by zero. With 1000 bytes, a pitch of 400
    // and a height of 4, the result is 2, since the third row is incomplete.
    return static_cast<uint32_t>(std::min<uint64_t>(height, pitch ? data.size() / pitch : 0));
}

// B, G, R, A to R, G, B, A; without an alpha mask the alpha byte becomes opaque.
template <bool KeepAlpha>
void swapRedBlue(uint32_t width, uint32_t height, std::vector<uint8_t>& data, uint32_t& pitch) {
    // Works in place and leaves the pitch alone; it is a reference because the conversions share
    // one signature and expandBgr changes it. Each row must hold width * 4 bytes, which
    // ReadDdsHeader ensures for the base level.
    for (uint32_t y = 0, rows = rowsHeld(height, data, pitch); y < rows; ++y) {
        uint8_t* p = data.data() + uint64_t{y} * pitch;
        for (uint32_t x = 0; x < width; ++x, p += 4) {
            std::swap(p[0], p[2]);
            if (!KeepAlpha) p[3] = kOpaqueAlpha;
        }
    }
}

// For texels whose colours are already in R, G, B order and whose fourth byte carries no alpha.
void setOpaque(uint32_t width, uint32_t height, std::vector<uint8_t>& data, uint32_t& pitch) {
    for (uint32_t y = 0, rows = rowsHeld(height, data, pitch); y < rows; ++y) {
        uint8_t* p = data.data() + uint64_t{y} * pitch;
        for (uint32_t x = 0; x < width; ++x) p[x * 4 + 3] = kOpaqueAlpha;
    }
}

// 3-byte B, G, R texels into a new array of 4-byte R, G, B, A rows.
void expandBgr(uint32_t width, uint32_t height, std::vector<uint8_t>& data, uint32_t& pitch) {
    const uint32_t rows = rowsHeld(height, data, pitch);
    // The new rows are tightly packed, so any padding in the source pitch disappears: a width of
    // 100 gives 400 bytes, whatever the old pitch was.
    const uint32_t newPitch = width * 4;
    // Sized by the full height, not by the rows held, so rows missing from the source stay zero
    // and the image keeps its dimensions.
    std::vector<uint8_t> out(uint64_t{height} * newPitch, 0);
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* in = data.data() + uint64_t{y} * pitch;
        uint8_t* o = out.data() + uint64_t{y} * newPitch;
        for (uint32_t x = 0; x < width; ++x, in += 3, o += 4) {
            o[0] = in[2];
            o[1] = in[1];
            o[2] = in[0];
            o[3] = kOpaqueAlpha;
        }
    }
    // The source is replaced only after the last row is converted. Data and pitch change together,
    // and the caller must use the new pitch from here on.
    data = std::move(out);
    pitch = newPitch;
}

struct UncompressedLayout {
    uint32_t flags, bits, red, green, blue, alpha;
    // Null means the file's bytes are already R, G, B, A and are used as read.
    DdsLoadInfo::Conversion conversion;
};
constexpr UncompressedLayout kUncompressedLayouts[] = {
    {0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, &swapRedBlue<true>},  // BGRA
    {0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0, &swapRedBlue<false>},          // BGRX
    {0x40, 32, 0xFF, 0xFF00, 0xFF0000, 0, &setOpaque},                   // RGBX
    {0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0, &expandBgr},                   // BGR
    {0x41, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, nullptr},             // RGBA
};

bool readExactly(std::FILE* file, void* out, size_t bytes) {
    return std::fread(out, 1, bytes, file) == bytes;
}

// Rounds up to whole blocks with a minimum of one: 5 pixels in blocks of 4 need (5 + 3) / 4 = 2
// blocks, and a 1-pixel mip still takes one. With a block size of 1 the result is the pixel count.
uint32_t blocksFor(uint32_t pixels, uint32_t blockSize) {
    return std::max<uint32_t>((pixels + blockSize - 1) / blockSize, 1);
}

// The block format of a four-character code or DXGI format, checked against what the device samples.
bool selectBlockFormat(uint32_t code, uint32_t dxgiFormat, const ReplacementDeviceLimits& limits, DdsLoadInfo& info) {
    // One of the two arguments decides. Without a DX10 header dxgiFormat is 0 and matches nothing;
    // with one, the code is "DX10" and matches none of the DXT names.
    if (code == fourCC("DXT1") || dxgiFormat == kDxgiBC1) {
        info.format = gs_texture_format::kBC1;
        info.bytesPerBlock = 8;
    } else if (code == fourCC("DXT2") || code == fourCC("DXT3") || dxgiFormat == kDxgiBC2) {
        info.format = gs_texture_format::kBC2;
        info.bytesPerBlock = 16;
    } else if (code == fourCC("DXT4") || code == fourCC("DXT5") || dxgiFormat == kDxgiBC3) {
        info.format = gs_texture_format::kBC3;
        info.bytesPerBlock = 16;
    } else if (dxgiFormat == kDxgiBC7) {
        // BC7 has no four-character code here, so it is reached through the DX10 header alone.
        info.format = gs_texture_format::kBC7;
        info.bytesPerBlock = 16;
    } else {
        return false;
    }
    info.blockSize = 4;
    // The info is already filled in when the device turns out to lack the format, so callers must
    // go by the result.
    return info.format == gs_texture_format::kBC7 ? limits.bc7Textures : limits.dxtnTextures;
}

}  // namespace

ReplacementDeviceLimits ReplacementDeviceLimits::OfActiveDevice() {
    if (!ActiveGSDevice) return {};
    const GSDevice& device = *ActiveGSDevice;
    return {device.maxTextureSize, device.HasFeature(gs_device_feature::kDxtnTextures),
            device.HasFeature(gs_device_feature::kBc7Textures)};
}

// A null result means the extension is not handled. IndexReplacementFolder uses the same test to
// leave such files out of the index.
ReplacementLoader SelectReplacementLoader(std::string_view fileName) {
    const std::string_view extension = PathUtil::GetExtension(fileName);
    if (TextUtil::EqualsIgnoringCase(extension, "png")) return &LoadPngReplacement;
    if (TextUtil::EqualsIgnoringCase(extension, "dds")) return &LoadDdsReplacement;
    return nullptr;
}

std::optional<ReplacementImage> ReadReplacementImage(const std::string& path, bool onlyBase,
                                                     const ReplacementDeviceLimits& limits) {
    const ReplacementLoader loader = SelectReplacementLoader(path);
    if (!loader) return std::nullopt;
    ReplacementImage image;
    // The image is local, so whatever a failed loader left in it is dropped here. An unknown
    // extension returns above without a warning.
    if (!loader(path, image, onlyBase, limits)) {
        ConsoleWarningf("Failed to load replacement texture %s", path.c_str());
        return std::nullopt;
    }
    // Runs after the loader so that it sees the converted pixels, including alpha bytes set to
    // opaque.
    ComputeAlphaRange(image);
    return image;
}

bool LoadPngReplacement(const std::string& path, ReplacementImage& image, bool, const ReplacementDeviceLimits& limits) {
    // The structures and the file are held in this frame, above the jump point, so a jump out of
    // libpng skips no destructor. The unnamed flag has no effect, since this loader produces no
    // mips.
    const PngReadStructs structs;
    if (!structs.png || !structs.info) return false;
    const FsUtil::ManagedFile file = FsUtil::OpenManagedFile(path.c_str(), "rb");
    if (!file) return false;
    return readPngGuarded(structs.png, structs.info, file.get(), limits.maxTextureSize, image);
}

bool WriteRgbaPngFile(const char* path, uint32_t width, uint32_t height, const uint8_t* pixels, uint32_t pitch,
                      int compressionLevel) {
    const PngWriteStructs structs;
    if (!structs.png || !structs.info) return false;
    NoReplaceFile file(path);
    if (!file.file()) return false;
    // Commit is reached only when libpng finished without an error.
    return writePngGuarded(structs.png, structs.info, file.file(), width, height, pixels, pitch, compressionLevel) &&
           file.Commit();
}

bool ReadDdsHeader(std::FILE* file, DdsLoadInfo& info, const ReplacementDeviceLimits& limits) {
    uint8_t magic[4];
    if (!readExactly(file, magic, sizeof magic) || std::memcmp(magic, "DDS ", 4) != 0) return false;
    uint8_t header[kDdsHeaderBytes];
    if (!readExactly(file, header, sizeof header)) return false;
    // Offsets leave out the 4-byte magic, so at(8) is byte 12 of the file.
    const auto at = [&](uint32_t offset) { return Unaligned::Load32(header + offset); };
    if (at(0) < kDdsHeaderBytes) return false;

    // Both the format's own cap and the device's limit apply, whichever is smaller. Bounding the
    // extents here also keeps the size arithmetic below in range.
    const uint32_t maxExtent = std::min(kDdsMaxExtent, limits.maxTextureSize);
    info.height = at(8);
    info.width = at(12);
    if (info.width < 1 || info.width > maxExtent || info.height < 1 || info.height > maxExtent) return false;
    const uint32_t flags = at(4);
    if (flags & kFlagDepth) return false;

    // Levels past the 1 x 1 one do not exist.
    const uint32_t fullChain = static_cast<uint32_t>(std::bit_width(std::max(info.width, info.height)));
    // A 256x64 texture has bit_width(256) = 9 levels, so a header count of 12 is cut to 9 and a
    // flagged count of 0 is taken as 9. Without the flag there is just the base level.
    info.mipCount = (flags & kFlagMipCount) ? (at(24) != 0 ? std::min(at(24), fullChain) : fullChain) : 1;

    const uint32_t formatSize = at(72), formatFlags = at(76), code = at(80), bitCount = at(84);
    uint32_t headerSize = kDdsHeaderBytes;
    if (formatFlags & kPixelFormatFourCC) {
        uint32_t dxgiFormat = 0;
        if (code == fourCC("DX10")) {
            uint8_t extension[kDx10HeaderBytes];
            if (!readExactly(file, extension, sizeof extension)) return false;
            dxgiFormat = Unaligned::Load32(extension);
            // The extended header must describe a 2D texture with an array size of one, as the
            // loader reads a single chain of levels.
            if (Unaligned::Load32(extension + 4) != kDx10Texture2D || Unaligned::Load32(extension + 12) != 1)
                return false;
            headerSize += kDx10HeaderBytes;
        }
        if (!selectBlockFormat(code, dxgiFormat, limits, info)) return false;
    } else {
        if (formatSize != kPixelFormatBytes || code != 0) return false;
        const auto layout = std::find_if(std::begin(kUncompressedLayouts), std::end(kUncompressedLayouts),
                                         [&](const UncompressedLayout& l) {
                                             // Each field must match exactly; a layout that
                                             // differs in one mask is refused, not approximated.
                                             return l.flags == formatFlags && l.bits == bitCount && l.red == at(88) &&
                                                    l.green == at(92) && l.blue == at(96) && l.alpha == at(100);
                                         });
        if (layout == std::end(kUncompressedLayouts)) return false;
        info.format = gs_texture_format::kColor;
        info.blockSize = 1;
        info.bytesPerBlock = bitCount / 8;
        info.conversion = layout->conversion;
    }

    // Sizes in 64 bits: a header's pitch may be anything up to 4 GiB.
    const uint64_t rowBytes = uint64_t{blocksFor(info.width, info.blockSize)} * info.bytesPerBlock;
    uint64_t pitch = rowBytes;
    if ((flags & kFlagPitch) && (flags & kFlagLinearSize)) {
        pitch = at(16);
        // A row shorter than its own texels is refused, because the conversions walk the full
        // width of each row.
        if (pitch < rowBytes) return false;
    }
    info.baseImagePitch = static_cast<uint32_t>(pitch);
    info.baseImageSize = uint64_t{blocksFor(info.height, info.blockSize)} * pitch;
    // The pixels start at 4 + 124 = 128, or at 148 when the 20-byte DX10 header follows.
    info.baseImageOffset = 4 + uint64_t{headerSize};
    // The whole base level must be in the file before any of it is allocated.
    const int64_t fileSize = FsUtil::GetOpenFileSize(file);
    // A 256x256 BC1 image has 64 rows of blocks of 512 bytes, or 32768 bytes, so its file must
    // have at least 128 + 32768 = 32896. A failed size query gives a negative number and is
    // refused too.
    return fileSize >= 0 && static_cast<uint64_t>(fileSize) >= info.baseImageOffset + info.baseImageSize;
}

bool LoadDdsReplacement(const std::string& path, ReplacementImage& image, bool onlyBase,
                        const ReplacementDeviceLimits& limits) {
    const FsUtil::ManagedFile file = FsUtil::OpenManagedFile(path.c_str(), "rb");
    if (!file) return false;
    DdsLoadInfo info;
    if (!ReadDdsHeader(file.get(), info, limits) ||
        FsUtil::FSeek64(file.get(), static_cast<int64_t>(info.baseImageOffset), SEEK_SET) != 0)
        return false;

    image.format = info.format;
    image.width = info.width;
    image.height = info.height;
    image.pitch = info.baseImagePitch;
    // This holds for the base level alone. Smaller mips may fall below a block, and blocksFor
    // rounds them up.
    if (info.blockSize > 1 && (info.width % info.blockSize != 0 || info.height % info.blockSize != 0)) {
        ConsoleErrorf(
            "Invalid dimensions for DDS texture %s. For compressed textures of this format, the "
            "width/height of the first mip level must be a multiple of %u.",
            path.c_str(), info.blockSize);
        return false;
    }
    image.data.resize(info.baseImageSize);
    if (!readExactly(file.get(), image.data.data(), image.data.size())) return false;
    // The conversion may replace the data and raise image.pitch, as expandBgr does, so nothing
    // after it may rely on info.baseImagePitch for this image.
    if (info.conversion) info.conversion(image.width, image.height, image.data, image.pitch);

    if (onlyBase) return true;
    for (uint32_t level = 1; level < info.mipCount; ++level) {
        ReplacementMip mip;
        mip.width = std::max(info.width >> level, 1u);
        mip.height = std::max(info.height >> level, 1u);
        // Mips are read as tightly packed rows directly after the base level, so the header's
        // pitch plays no part. A 24-bit level 50 pixels wide has a pitch of 150 here, which
        // expandBgr turns into 200.
        mip.pitch = blocksFor(mip.width, info.blockSize) * info.bytesPerBlock;
        mip.data.resize(uint64_t{blocksFor(mip.height, info.blockSize)} * mip.pitch);
        // A chain cut short keeps the levels read.
        if (!readExactly(file.get(), mip.data.data(), mip.data.size())) break;
        if (info.conversion) info.conversion(mip.width, mip.height, mip.data, mip.pitch);
        // Level 1 is stored at index 0, since the base level lives in the image itself.
        image.mips.push_back(std::move(mip));
    }
    return true;
}

}  // namespace GSTextureReplacements
