/*
 * Turns BMP bytes into 32-bit RGBA pixels and writes images back out as 24-bit BMP. BmpDecode
 * fills a BmpLayout from the header, and the helpers below it work from that struct. The order
 * matters: format and dimensions are accepted first, then masks are read, then the file length is
 * checked against the layout, and only then are palette and pixels allocated and decoded. The row
 * decoders rely on those earlier checks. The image is handed its pixels as the last step, so a
 * failed decode does not touch it. Saving shares only the header constants with the reader.
 */
#include "common/ImageCodecs.h"

#include "common/Console.h"
#include "common/FsUtil.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

// Our own BMP reader and writer. The reader takes the uncompressed 1, 4, 8, 16, 24 and 32-bit
// forms, bit-field masks (compression 3, and 4 with an alpha mask) and RLE8/RLE4. All sizes are
// computed in 64 bits and every read is checked against the bytes of the file.

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kV4HeaderSize = 108;
constexpr uint32_t kV5HeaderSize = 124;
constexpr uint32_t kMinimumFileSize = kFileHeaderSize + kInfoHeaderSize;  // 54
constexpr uint32_t kMaxDimension = 65535;
constexpr uint32_t kMaxRunPixels = 255;  // one run-length command paints at most this many

// Unscoped, so the raw header value kept in BmpLayout compares directly with these names, even
// while it may still be an unknown number that acceptedFormat rejects.
enum BmpCompression : uint32_t { Rgb = 0, Rle8 = 1, Rle4 = 2, BitFields = 3, AlphaBitFields = 4 };

// No bounds check here: the caller must know that at + 1 lies inside the span.
uint16_t le16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
// Each byte is widened to unsigned before shifting, because a byte of 0x80 or more shifted by 24
// would not fit a signed int. The caller guarantees four readable bytes.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// Red sits in the lowest byte: rgba(0x11, 0x22, 0x33, 0xFF) gives 0xFF332211. Arguments must
// already be within 0..255, or they spill into the next channel.
constexpr uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | g << 8 | b << 16 | a << 24;
}

// Header values in host form. Width and height are stored as absolute values, with the sign of the
// height kept in topDown.
struct BmpLayout {
    uint32_t dataOffset;
    uint32_t headerSize;
    uint32_t width;
    uint32_t height;
    bool topDown;
    uint32_t bitCount;
    uint32_t compression;
    // May be 0, meaning not stated. It is consulted only for run-length files.
    uint32_t imageSize;
    uint32_t coloursUsed;
    // A mask that was not read stays 0, and both channel functions turn a zero mask into the value
    // 0.
    uint32_t masks[4];  // red, green, blue, alpha
    // When false, 32-bit pixels are forced opaque after decoding.
    bool hasAlpha;
};

// Later code depends on these pairs: run-length data implies a palette, and a depth of 8 or less
// keeps the palette shift within 256 entries.
bool acceptedFormat(uint32_t compression, uint32_t bits) {
    switch (compression) {
        case Rgb:
            return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
        case Rle8:
            return bits == 8;
        case Rle4:
            return bits == 4;
        case BitFields:
        case AlphaBitFields:
            return bits == 16 || bits == 32;
        default:
            return false;
    }
}

uint64_t uncompressedRowBytes(const BmpLayout& bmp) {
    // Rows are padded to whole 32-bit words. Three pixels of 24 bits are 72 bits, so (72 + 31) /
    // 32 = 3 words, or 12 bytes.
    return (uint64_t{bmp.width} * bmp.bitCount + 31) / 32 * 4;
}

// Run-length data describes at most a run of 255 pixels, or the rest of one row, per two-byte command.
// Streams that leave most of a large image unwritten (an early end of bitmap, long jumps) are refused
// with the truncated ones, so that a few bytes never claim the memory of a whole large image.
bool runLengthDataCoversImage(std::span<const uint8_t> file, const BmpLayout& bmp) {
    // The subtraction needs dataOffset to be below the file size, which the caller tests first.
    const uint64_t commands = (file.size() - bmp.dataOffset) / 2;
    // A 1000 x 1000 image needs at least 1000 commands, so 2000 bytes of data, to pass.
    return uint64_t{bmp.width} * bmp.height <= commands * std::max(bmp.width, kMaxRunPixels);
}

void readMasks(std::span<const uint8_t> file, BmpLayout& bmp) {
    // Headers of this size or larger contain the masks themselves, at file offsets 54 to 69,
    // whatever the compression. A file too short for them leaves the masks at 0.
    if (bmp.headerSize >= kV4HeaderSize) {
        if (file.size() >= 70)
            for (int i = 0; i < 4; ++i) bmp.masks[i] = le32(file, 54 + 4 * i);
    } else if (bmp.compression == BitFields || bmp.compression == AlphaBitFields) {
        // Computed in 64 bits, since headerSize comes straight from the file and a 32-bit sum
        // could wrap and pass the length checks.
        const uint64_t at = uint64_t{kFileHeaderSize} + bmp.headerSize;
        if (at + 12 <= file.size())
            for (int i = 0; i < 3; ++i) bmp.masks[i] = le32(file, at + 4 * i);
        if (bmp.compression == AlphaBitFields && at + 16 <= file.size()) bmp.masks[3] = le32(file, at + 12);
    }
    const uint32_t alpha = bmp.masks[3];
    // Plain 32-bit files count as having alpha only with exactly this mask, because their decoder
    // takes the fourth byte of the pixel without consulting masks.
    bmp.hasAlpha = alpha != 0 && (bmp.compression == BitFields || bmp.compression == AlphaBitFields ||
                                  (bmp.compression == Rgb && bmp.bitCount == 32 && alpha == 0xFF000000));
}

// The palette of a file of 8 bits or fewer: colours used, or 2^bits when that is 0.
std::optional<std::vector<uint32_t>> readPalette(std::span<const uint8_t> file, const BmpLayout& bmp) {
    // A file may declare fewer colours than its depth can index, so pixel indices can still exceed
    // the palette and the decoders have to check them.
    const uint32_t count = bmp.coloursUsed != 0 ? bmp.coloursUsed : 1u << bmp.bitCount;
    if (count > 256) {
        ConsoleErrorf("Invalid palette size: %u", count);
        return std::nullopt;
    }
    const uint64_t start = uint64_t{kFileHeaderSize} + bmp.headerSize;
    if (start + uint64_t{count} * 4 > file.size()) return std::nullopt;
    std::vector<uint32_t> palette(count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = start + size_t{i} * 4;
        // Entries are stored blue, green, red. The fourth byte is ignored and the colour made
        // opaque.
        palette[i] = rgba(file[at + 2], file[at + 1], file[at], 0xFF);
    }
    return palette;
}

// A bit-field channel of a 16-bit pixel, scaled to 0..255.
uint32_t channel16(uint32_t pixel, uint32_t mask) {
    // For a zero mask countr_zero returns 32, and shifting a 32-bit value by that much is
    // undefined.
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    // With the green mask 0x07E0 the shift is 5 and the maximum 63, so pixel 0x0400 gives 32 * 255
    // / 63 = 129.
    const auto value = static_cast<uint8_t>((pixel & mask) >> shift);
    const auto maximum = static_cast<uint8_t>(mask >> shift);
    return maximum == 0 ? 0 : uint32_t{value} * 255 / maximum;
}

// A bit-field channel of a 32-bit pixel: the mask's top 8 bits, or fewer widened by repeating them.
uint32_t channel32(uint32_t pixel, uint32_t mask) {
    // Shifts until the mask fits in 8 bits and its lowest bit is set. The ten-bit mask 0x3FF00000
    // ends at shift 22, dropping its two lowest bits. A nonzero mask stops at shift 31 at the
    // latest, so the shift stays defined.
    int shift = 0;
    while (true) {
        const uint32_t shifted = mask >> shift;
        if (shifted <= 255 && ((shifted & 1) != 0 || shifted == 0)) break;
        ++shift;
    }
    const uint32_t shiftedMask = mask >> shift;
    const uint32_t value = (pixel & mask) >> shift;
    const int bits = std::bit_width(shiftedMask);
    if (bits == 0 || bits >= 8) return value & 0xFF;
    // Five bits of value 22 become 176, and OR-ing in 176 >> 5 = 5 gives 181. Repeating the bits
    // makes a full channel reach 255 and keeps zero at 0.
    const uint32_t base = value << (8 - bits);
    uint32_t widened = base;
    for (int s = bits; s < 8; s += bits) widened |= base >> s;
    return widened & 0xFF;
}

bool decodeUncompressed(std::span<const uint8_t> file, const BmpLayout& bmp, const std::vector<uint32_t>& palette,
                        std::vector<uint32_t>& pixels) {
    // Row reads below are unchecked: BmpDecode has already verified that all rows, padding
    // included, lie within the file.
    const uint64_t rowBytes = uncompressedRowBytes(bmp);
    for (uint32_t r = 0; r < bmp.height; ++r) {
        const uint8_t* row = file.data() + bmp.dataOffset + rowBytes * r;
        // Unless topDown is set, the first row in the file is the bottom row of the image.
        uint32_t* out = pixels.data() + size_t{bmp.topDown ? r : bmp.height - 1 - r} * bmp.width;
        for (uint32_t x = 0; x < bmp.width; ++x) {
            switch (bmp.bitCount) {
                case 1:
                case 4:
                case 8: {
                    uint32_t index;
                    // The leftmost pixel is in the highest bits. At 1 bit, x = 10 reads bit 5 of
                    // byte 1; at 4 bits, even x takes the high nibble.
                    if (bmp.bitCount == 1)
                        index = (row[x >> 3] >> (7 - (x & 7))) & 1;
                    else if (bmp.bitCount == 4)
                        index = (x & 1) ? row[x >> 1] & 0x0F : row[x >> 1] >> 4;
                    else
                        index = row[x];
                    // An index outside the palette fails the whole image here, whereas the
                    // run-length decoder paints such pixels as 0.
                    if (index >= palette.size()) {
                        ConsoleErrorf("Invalid palette index: %u (palette size: %zu)", index, palette.size());
                        return false;
                    }
                    out[x] = palette[index];
                    break;
                }
                case 16: {
                    const uint32_t p = le16(file, row - file.data() + size_t{x} * 2);
                    // Plain 16-bit pixels hold five bits per channel scaled by 8, so a full
                    // channel becomes 248, while channel16 stretches to 255.
                    if (bmp.compression == BitFields)
                        out[x] = rgba(channel16(p, bmp.masks[0]), channel16(p, bmp.masks[1]),
                                      channel16(p, bmp.masks[2]), 0xFF);
                    else
                        out[x] = rgba(((p >> 10) & 0x1F) * 8, ((p >> 5) & 0x1F) * 8, (p & 0x1F) * 8, 0xFF);
                    break;
                }
                case 24: {
                    const uint8_t* p = row + size_t{x} * 3;
                    out[x] = rgba(p[2], p[1], p[0], 0xFF);
                    break;
                }
                case 32: {
                    const uint8_t* p = row + size_t{x} * 4;
                    if (bmp.compression == Rgb) {
                        // The fourth byte is copied as it is; BmpDecode overwrites it when the
                        // file has no alpha.
                        out[x] = rgba(p[2], p[1], p[0], p[3]);
                    } else {
                        const uint32_t v = le32(file, p - file.data());
                        const uint32_t a = bmp.hasAlpha && bmp.masks[3] != 0 ? channel32(v, bmp.masks[3]) : 0xFF;
                        out[x] =
                            rgba(channel32(v, bmp.masks[0]), channel32(v, bmp.masks[1]), channel32(v, bmp.masks[2]), a);
                    }
                    break;
                }
            }
        }
    }
    return true;
}

// Whether the run-length stream closes its rows with end-of-line commands (checked by walking
// the commands up to the end of the bitmap).
bool usesEndOfLine(std::span<const uint8_t> file, size_t at, bool rle4) {
    while (at + 2 <= file.size()) {
        const uint8_t count = file[at], value = file[at + 1];
        at += 2;
        if (count > 0) continue;
        if (value == 0) return true;
        if (value == 1) return false;
        if (value == 2) {
            at += 2;
        } else {
            // Must skip exactly what decodeRunLength consumes, or pixel data would be taken for
            // commands. Five RLE4 pixels take 3 bytes, padded to 4; five RLE8 pixels take 5,
            // padded to 6.
            const size_t dataBytes = rle4 ? (size_t{value} + 1) / 2 : value;
            at += (dataBytes + 1) & ~size_t{1};
        }
    }
    return false;
}

// RLE8 and RLE4. Streams that end their rows with end-of-line commands (as encoders should) get a
// new row only from those; pixels past the width are dropped, so padding pixels that some
// encoders put at the end of each row land nowhere and an end-of-line after an exactly filled row
// does not skip a row. Streams without them wrap to the next row whenever a run fills the row.
bool decodeRunLength(std::span<const uint8_t> file, const BmpLayout& bmp, const std::vector<uint32_t>& palette,
                     std::vector<uint32_t>& pixels) {
    const bool rle4 = bmp.compression == Rle4;
    const size_t end = file.size();
    size_t at = bmp.dataOffset;
    const bool wrapWhenFull = !usesEndOfLine(file, at, rle4);
    uint32_t x = 0, y = 0;  // y counts file rows

    auto colourOf = [&](uint32_t index) { return index < palette.size() ? palette[index] : 0u; };
    // Checks only x. Callers make sure y is below the height before each run, and y does not
    // change within one.
    auto put = [&](uint32_t index) {
        if (x < bmp.width) {
            pixels[size_t{bmp.topDown ? y : bmp.height - 1 - y} * bmp.width + x] = colourOf(index);
            ++x;
        }
    };
    // Wrapping happens after the run, not inside it: at width 10 and x = 8, a run of five paints
    // two pixels, drops three and continues at the start of the next row.
    auto endRun = [&] {
        if (wrapWhenFull && x >= bmp.width) {
            x = 0;
            ++y;
        }
    };

    while (at + 2 <= end) {
        const uint8_t count = file[at];
        const uint8_t value = file[at + 1];
        at += 2;
        if (count > 0) {
            if (y >= bmp.height) return true;  // the image is complete
            // An RLE4 run alternates the two nibbles: count 5 with value 0x3A paints 3, A, 3, A,
            // 3.
            for (uint32_t i = 0; i < count; ++i) put(rle4 ? ((i & 1) ? value & 0x0F : value >> 4) : value);
            endRun();
            continue;
        }
        switch (value) {
            case 0:  // end of line
                x = 0;
                ++y;
                break;
            case 1:  // end of bitmap
                return true;
            case 2: {  // move by (dx, dy)
                if (at + 2 > end) return false;
                const uint64_t newX = uint64_t{x} + file[at];
                const uint64_t newY = uint64_t{y} + file[at + 1];
                at += 2;
                // Landing exactly on the width or height is allowed. At the width, pixels are
                // dropped; at the height, the next run finds the image complete.
                if (newX > bmp.width || newY > bmp.height) return false;
                x = static_cast<uint32_t>(newX);
                y = static_cast<uint32_t>(newY);
                break;
            }
            default: {  // a literal run of `value` pixels, padded to an even byte count
                const size_t dataBytes = rle4 ? (size_t{value} + 1) / 2 : value;
                const size_t paddedBytes = (dataBytes + 1) & ~size_t{1};
                // A literal run cut short is an error, although a stream that merely stops between
                // commands is accepted at the end.
                if (at + paddedBytes > end) return false;
                if (y >= bmp.height) return true;
                for (uint32_t i = 0; i < value; ++i) {
                    const uint8_t byte = file[at + (rle4 ? i / 2 : i)];
                    put(rle4 ? ((i & 1) ? byte & 0x0F : byte >> 4) : byte);
                }
                at += paddedBytes;
                endRun();
                break;
            }
        }
    }
    return true;
}

}  // namespace

bool BmpDecode(RgbaImage& image, std::span<const uint8_t> file) {
    // These 54 bytes cover each fixed-offset header read below.
    if (file.size() < kMinimumFileSize) {
        ConsoleErrorf("BMP file too small");
        return false;
    }
    if (file[0] != 'B' || file[1] != 'M') {
        ConsoleErrorf("Invalid BMP signature");
        return false;
    }

    BmpLayout bmp{};
    bmp.dataOffset = le32(file, 10);
    bmp.headerSize = le32(file, 14);
    const auto signedWidth = static_cast<int32_t>(le32(file, 18));
    const auto signedHeight = static_cast<int32_t>(le32(file, 22));
    bmp.bitCount = le16(file, 28);
    bmp.compression = le32(file, 30);
    bmp.imageSize = le32(file, 34);
    bmp.coloursUsed = le32(file, 46);

    // The header size only selects a message here; an unknown size is not refused.
    if (bmp.headerSize == kV4HeaderSize)
        ConsoleWarningf("BITMAPV4HEADER detected, reading as BITMAPINFOHEADER");
    else if (bmp.headerSize == kV5HeaderSize)
        ConsoleWarningf("BITMAPV5HEADER detected, reading as BITMAPINFOHEADER");
    else if (bmp.headerSize != kInfoHeaderSize)
        ConsoleWarningf("Unknown BMP header size: %u, attempting to read as BITMAPINFOHEADER", bmp.headerSize);

    if (!acceptedFormat(bmp.compression, bmp.bitCount)) {
        ConsoleErrorf("Unsupported BMP format: compression=%u, bit_count=%u", bmp.compression, bmp.bitCount);
        return false;
    }

    // Taken as long long, because -2^31 has no positive counterpart in 32 bits. A negative width
    // is treated like its absolute value.
    const uint64_t width = static_cast<uint64_t>(std::llabs(signedWidth));
    const uint64_t height = static_cast<uint64_t>(std::llabs(signedHeight));
    bmp.topDown = signedHeight < 0;
    // Absolute values of -2^31 are 2^31; print them as the unsigned value they are.
    const auto shownWidth = static_cast<unsigned>(width), shownHeight = static_cast<unsigned>(height);
    if (width == 0 || height == 0) {
        ConsoleErrorf("Invalid BMP dimensions: %ux%u", shownWidth, shownHeight);
        return false;
    }
    if (width > kMaxDimension || height > kMaxDimension || width * height > kMaxRgbaImagePixels) {
        ConsoleErrorf("BMP dimensions too large: %ux%u", shownWidth, shownHeight);
        return false;
    }
    bmp.width = static_cast<uint32_t>(width);
    bmp.height = static_cast<uint32_t>(height);
    ConsoleInfof("BMP: %ux%u, %u-bit, compression=%u", bmp.width, bmp.height, bmp.bitCount, bmp.compression);

    readMasks(file, bmp);

    const bool runLength = bmp.compression == Rle8 || bmp.compression == Rle4;
    // The run-length tests rely on short-circuit order, as runLengthDataCoversImage subtracts
    // dataOffset from the file size. Passing this check is what permits the pixel allocation
    // below.
    const bool complete = runLength
                              ? bmp.dataOffset < file.size() &&
                                    (bmp.imageSize == 0 || uint64_t{bmp.dataOffset} + bmp.imageSize <= file.size()) &&
                                    runLengthDataCoversImage(file, bmp)
                              : uint64_t{bmp.dataOffset} + uncompressedRowBytes(bmp) * bmp.height <= file.size();
    if (!complete) {
        ConsoleErrorf("BMP file data incomplete");
        return false;
    }

    std::vector<uint32_t> palette;
    if (bmp.bitCount <= 8) {
        auto read = readPalette(file, bmp);
        if (!read) {
            ConsoleErrorf("Failed to load BMP palette");
            return false;
        }
        palette = std::move(*read);
    }

    // Zero-filled, so pixels that a run-length stream jumps over stay transparent black.
    std::vector<uint32_t> pixels(size_t{bmp.width} * bmp.height);
    if (runLength ? !decodeRunLength(file, bmp, palette, pixels) : !decodeUncompressed(file, bmp, palette, pixels)) {
        ConsoleErrorf(runLength ? "Failed to load compressed BMP data" : "Failed to load uncompressed BMP data");
        return false;
    }

    // Without a declared alpha channel the fourth byte carries no meaning, and a 0 there would
    // make the picture invisible.
    if (bmp.bitCount == 32 && !bmp.hasAlpha)
        for (uint32_t& p : pixels) p |= 0xFF000000u;
    image.TakePixels(bmp.width, bmp.height, std::move(pixels));
    return true;
}

bool BmpLoadFile(RgbaImage& image, std::FILE* file) {
    const std::optional<std::vector<uint8_t>> data = FsUtil::ReadOpenFileBytes(file);
    if (!data || data->empty()) return false;
    return BmpDecode(image, *data);
}

bool BmpSaveFile(const RgbaImage& image, std::FILE* file, uint8_t) {
    // The row loop indexes pixels by width and height, so the counts must agree first.
    if (!ImagePixelsMatchSize(image)) return false;
    if (image.width == 0 || image.height == 0) {
        ConsoleErrorf("Invalid BMP dimensions: %ux%u", image.width, image.height);
        return false;
    }
    // Rounds up to a multiple of 4: five pixels are 15 bytes, and (15 + 3) & ~3 = 16.
    const uint64_t rowBytes = (uint64_t{image.width} * 3 + 3) & ~uint64_t{3};
    const uint64_t dataSize = rowBytes * image.height;
    // The header holds 32-bit sizes and signed 32-bit dimensions.
    if (dataSize + kMinimumFileSize > UINT32_MAX || image.width > INT32_MAX || image.height > INT32_MAX) {
        ConsoleErrorf("BMP dimensions too large: %ux%u", image.width, image.height);
        return false;
    }

    // Zero-filling supplies the row padding and the header fields not set below, among them
    // compression 0 (Rgb).
    std::vector<uint8_t> out(kMinimumFileSize + dataSize, 0);
    auto put16 = [&](size_t at, uint32_t v) {
        out[at] = static_cast<uint8_t>(v);
        out[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, v);
        put16(at + 2, v >> 16);
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, static_cast<uint32_t>(out.size()));
    put32(10, kMinimumFileSize);
    put32(14, kInfoHeaderSize);
    put32(18, image.width);
    // A positive height marks the rows as bottom-up, which the loop below must match by starting
    // from the last image row.
    put32(22, image.height);
    put16(26, 1);
    put16(28, 24);
    put32(34, static_cast<uint32_t>(dataSize));

    for (uint32_t i = 0; i < image.height; ++i) {
        const uint32_t* in = image.pixels.data() + size_t{image.height - 1 - i} * image.width;
        uint8_t* row = out.data() + kMinimumFileSize + rowBytes * i;
        for (uint32_t x = 0; x < image.width; ++x) {
            // BMP stores blue first. Alpha is dropped, so a saved image reads back opaque.
            row[3 * x] = static_cast<uint8_t>(in[x] >> 16);
            row[3 * x + 1] = static_cast<uint8_t>(in[x] >> 8);
            row[3 * x + 2] = static_cast<uint8_t>(in[x]);
        }
    }
    return std::fwrite(out.data(), 1, out.size(), file) == out.size();
}
