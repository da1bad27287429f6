/*
 * Tests reading and writing BMP images. BmpFile assembles a file in memory from its header fields;
 * one table pairs such files with the pixels they must decode to, another pairs broken files with
 * the messages they must log, and a loop runs each table with a new log capture per case. The
 * encoder test compares the written bytes one by one and decodes them again. The last test has
 * ImageMagick write several variants and checks that both decoders agree on the same file.
 */
#include "common/ImageCodecs.h"

#include "tests/common/ImageTestSupport.h"
#include "tests/common/LogCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

using namespace testing_support;

namespace {

// A BMP file built field by field. Data goes right after the header, the masks (for a 40-byte
// header with compression 3 or 4) and the palette, unless dataOffset is given.
struct BmpFile {
    // The defaults describe a 2x2 uncompressed 24-bit image, so a case names just the fields it
    // changes. bytes() writes up to offset 49, so this must be at least 36.
    uint32_t headerSize = 40;
    int32_t width = 2;
    // A negative height means the rows are stored from the top down.
    int32_t height = 2;
    uint16_t bitCount = 24;
    // In these cases 0 is plain pixels, 1 and 2 are the run-length forms for 8 and 4 bits, and 3
    // and 4 come with channel masks.
    uint32_t compression = 0;
    // 0 stands for the full palette of the bit depth, as in the 1-bit case, which has two entries.
    uint32_t coloursUsed = 0;
    uint32_t imageSize = 0;
    std::vector<uint32_t> masks = {};    // written after a 40-byte header, or inside a larger one
    std::vector<uint32_t> palette = {};  // 0x00RRGGBB, stored as B, G, R, 0
    std::vector<uint8_t> data = {};
    int64_t dataOffset = -1;

    std::vector<uint8_t> bytes() const {
        // The 14-byte file header and the info header start out as zeros and are filled in at
        // fixed offsets; everything after them is appended.
        std::vector<uint8_t> out(14 + headerSize, 0);
        // BMP numbers are little-endian. The casts keep just the low 16 bits of v, which lets
        // put32 pass its whole value for the lower half.
        auto put16 = [&](size_t at, uint32_t v) {
            out[at] = uint8_t(v);
            out[at + 1] = uint8_t(v >> 8);
        };
        auto put32 = [&](size_t at, uint32_t v) {
            put16(at, v);
            put16(at + 2, v >> 16);
        };
        auto append32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
        };
        out[0] = 'B';
        out[1] = 'M';
        put32(14, headerSize);
        put32(18, uint32_t(width));
        // A negative height is stored in two's complement: -2 becomes FE FF FF FF.
        put32(22, uint32_t(height));
        put16(26, 1);
        put16(28, bitCount);
        put32(30, compression);
        put32(34, imageSize);
        put32(46, coloursUsed);
        // From 108 bytes on, the header itself has room for four masks at offset 54; for smaller
        // headers they follow it.
        if (headerSize >= 108)
            for (size_t i = 0; i < masks.size() && i < 4; ++i) put32(54 + 4 * i, masks[i]);
        else
            for (uint32_t m : masks) append32(m);
        // Red, 0xFF0000, comes out as the bytes 00 00 FF 00, which is blue, green, red and a zero.
        for (uint32_t colour : palette) append32(colour & 0xFFFFFF);
        // Must stand after the masks and palette and before the data, because the size reached at
        // this point is where the pixels begin.
        put32(10, dataOffset >= 0 ? uint32_t(dataOffset) : uint32_t(out.size()));
        out.insert(out.end(), data.begin(), data.end());
        // Comes last, since the total is known only once the data has been added.
        put32(2, uint32_t(out.size()));
        return out;
    }
};

constexpr uint32_t kRed = rgba(255, 0, 0), kGreen = rgba(0, 255, 0), kBlue = rgba(0, 0, 255);
constexpr uint32_t kWhite = rgba(255, 255, 255), kBlack = rgba(0, 0, 0);

struct DecodeCase {
    const char* why;
    BmpFile file;
    uint32_t width, height;
    std::vector<uint32_t> expected;  // top row first
    // Null means that no warning is looked for, not that the log must be empty.
    const char* warning = nullptr;
};

// The data lists the bottom row first while the expected pixels start at the top. In the 1-bit
// case 0b01000000 gives indices 0, 1, 0, so the bottom row is red, blue, red, and 0b10100000 gives
// the top row blue, red, blue. Plain 5-5-5 pixels are only shifted, so 31 becomes 248. Fields
// given by masks are scaled to the full range: 0x8410 holds 16, 32, 16, which become 131, 129,
// 131, as 16 * 255 / 31 and 32 * 255 / 63 are rounded down.
std::vector<DecodeCase> decodeCases() {
    // Run-length data is pairs of count and value; a count of 0 introduces a command: 0 ends the
    // line, 1 ends the image, 2 moves by the next two bytes, and 3 or more copies that many
    // literals. In the 10-bit case the pixel is 0x200003FF, so red is 0x200, whose top 8 bits are
    // 0x80. In the 4-bit case 0xAF80 gives red F, green 8, blue 0 and alpha A, each digit doubled.
    // In the RLE4 case 0x12 repeated over four pixels gives indices 1, 2, 1, 2. Pixels that no run
    // reaches stay 0.
    return {
        // 1-bit: the file's own palette, not a fixed white/black one. Rows are 4-byte padded.
        {"1-bit with its palette",
         {.width = 3,
          .height = 2,
          .bitCount = 1,
          .palette = {0xFF0000, 0x0000FF},
          .data = {0b01000000, 0, 0, 0, 0b10100000, 0, 0, 0}},
         3,
         2,
         {kBlue, kRed, kBlue, kRed, kBlue, kRed}},
        {"4-bit, high nibble first",
         {.width = 3,
          .height = 1,
          .bitCount = 4,
          .coloursUsed = 3,
          .palette = {0xFF0000, 0x00FF00, 0x0000FF},
          .data = {0x12, 0x00, 0, 0}},
         3,
         1,
         {kGreen, kBlue, kRed}},
        {"8-bit",
         {.width = 2,
          .height = 2,
          .bitCount = 8,
          .coloursUsed = 2,
          .palette = {0xFFFFFF, 0x00FF00},
          .data = {1, 0, 0, 0, 0, 1, 0, 0}},
         2,
         2,
         {kWhite, kGreen, kGreen, kWhite}},
        {"16-bit 5-5-5",
         {.width = 2, .height = 1, .bitCount = 16, .data = {0x00, 0x7C, 0x1F, 0x00}},
         2,
         1,
         {rgba(248, 0, 0), rgba(0, 0, 248)}},
        {"16-bit 5-6-5 bit fields",
         {.width = 2,
          .height = 1,
          .bitCount = 16,
          .compression = 3,
          .masks = {0xF800, 0x07E0, 0x001F},
          .data = {0xE0, 0x07, 0x10, 0x84}},
         2,
         1,
         {rgba(0, 255, 0), rgba(131, 129, 131)}},
        {"24-bit with row padding",
         {.width = 1, .height = 2, .data = {1, 2, 3, 0, 4, 5, 6, 0}},
         1,
         2,
         {rgba(6, 5, 4), rgba(3, 2, 1)}},
        {"24-bit top-down",
         {.width = 1, .height = -2, .data = {1, 2, 3, 0, 4, 5, 6, 0}},
         1,
         2,
         {rgba(3, 2, 1), rgba(6, 5, 4)}},
        {"32-bit, 40-byte header: alpha forced opaque",
         {.width = 1, .height = 1, .bitCount = 32, .data = {1, 2, 3, 4}},
         1,
         1,
         {rgba(3, 2, 1, 255)}},
        {"32-bit, V4 header with alpha mask: alpha kept",
         {.headerSize = 108,
          .width = 1,
          .height = 1,
          .bitCount = 32,
          .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
          .data = {1, 2, 3, 4}},
         1,
         1,
         {rgba(3, 2, 1, 4)},
         "BITMAPV4HEADER detected, reading as BITMAPINFOHEADER"},
        {"32-bit 10-bit fields keep their top 8 bits",
         {.headerSize = 124,
          .width = 1,
          .height = 1,
          .bitCount = 32,
          .compression = 3,
          .masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0},
          .data = {0xFF, 0x03, 0x00, 0x20}},
         1,
         1,
         {rgba(0x80, 0x00, 0xFF)},
         "BITMAPV5HEADER detected, reading as BITMAPINFOHEADER"},
        {"32-bit 4-bit alpha fields widened by repetition",
         {.width = 1,
          .height = 1,
          .bitCount = 32,
          .compression = 4,
          .masks = {0xF00, 0xF0, 0xF, 0xF000},
          .data = {0x80, 0xAF, 0, 0}},
         1,
         1,
         {rgba(0xFF, 0x88, 0x00, 0xAA)}},
        {"unknown header size is read as 40 bytes",
         {.headerSize = 64, .width = 1, .height = 1, .data = {1, 2, 3, 0}},
         1,
         1,
         {rgba(3, 2, 1)},
         "Unknown BMP header size: 64, attempting to read as BITMAPINFOHEADER"},
        // Every row filled exactly by a run and then closed by end-of-line: no row is skipped.
        {"RLE8 rows closed by end-of-line",
         {.width = 2,
          .height = 3,
          .bitCount = 8,
          .compression = 1,
          .coloursUsed = 3,
          .palette = {0xFF0000, 0x00FF00, 0x0000FF},
          .data = {2, 0, 0, 0, 2, 1, 0, 0, 2, 2, 0, 0, 0, 1}},
         2,
         3,
         {kBlue, kBlue, kGreen, kGreen, kRed, kRed}},
        // Padding pixels past the width before each end-of-line (as ImageMagick writes them) are dropped.
        {"RLE8 drops pixels past the width until end-of-line",
         {.width = 2,
          .height = 2,
          .bitCount = 8,
          .compression = 1,
          .coloursUsed = 2,
          .palette = {0xFF0000, 0x00FF00},
          .data = {2, 1, 2, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1}},
         2,
         2,
         {kRed, kGreen, kGreen, kGreen}},
        {"RLE8 without end-of-line wraps full rows, drops overflow, moves and copies literals",
         {.width = 3,
          .height = 3,
          .bitCount = 8,
          .compression = 1,
          .coloursUsed = 2,
          .palette = {0xFF0000, 0x00FF00},
          // row 0: 5 × red (2 dropped); row 1: delta (1, 1) to row 2; literal run green, red, green.
          .data = {5, 0, 0, 2, 1, 1, 0, 3, 1, 0, 1, 0, 0, 1}},
         3,
         3,
         {0, kGreen, kRed, 0, 0, 0, kRed, kRed, kRed}},
        {"RLE8 index beyond the palette gives 0",
         {.width = 2,
          .height = 1,
          .bitCount = 8,
          .compression = 1,
          .coloursUsed = 1,
          .palette = {0x00FF00},
          .data = {1, 0, 1, 9, 0, 1}},
         2,
         1,
         {kGreen, 0}},
        {"RLE4 alternates nibbles; literals pad to even bytes",
         {.width = 4,
          .height = 2,
          .bitCount = 4,
          .compression = 2,
          .coloursUsed = 3,
          .palette = {0xFF0000, 0x00FF00, 0x0000FF},
          .data = {4, 0x12, 0, 0, 0, 3, 0x21, 0x00, 0, 1}},
         4,
         2,
         {kBlue, kGreen, kRed, 0, kGreen, kBlue, kGreen, kBlue}},
    };
}

struct RefusedCase {
    const char* why;
    // Finished bytes rather than a BmpFile, because some cases are damaged after they have been
    // built.
    std::vector<uint8_t> bytes;
    // All of these must appear in the log; where there are two, the first names the cause and the
    // second the stage that failed.
    std::vector<const char*> messages;
};

std::vector<RefusedCase> refusedCases() {
    // Wraps run-length data in an otherwise valid 2x2 image with one palette entry, so that only
    // the data can be the reason for refusal.
    const auto rle8 = [](std::vector<uint8_t> data) {
        return BmpFile{.width = 2,
                       .height = 2,
                       .bitCount = 8,
                       .compression = 1,
                       .coloursUsed = 1,
                       .palette = {0xFFFFFF},
                       .data = std::move(data)};
    };
    // Four 24-bit pixels fill 12 bytes and need no padding, so 48 bytes are exactly enough.
    // Removing one must already be noticed.
    auto truncated = BmpFile{.width = 4, .height = 4, .data = std::vector<uint8_t>(48, 0)}.bytes();
    truncated.resize(truncated.size() - 1);
    // The header promises 256 colours, or 1024 bytes, but the file ends after 58: the 54 header
    // bytes and 4 bytes of data.
    auto shortPalette =
        BmpFile{.width = 1, .height = 1, .bitCount = 8, .coloursUsed = 256, .data = {0, 0, 0, 0}, .dataOffset = 54}
            .bytes();
    auto badSignature = BmpFile{}.bytes();
    // The first letter stays correct, so a check of 'B' alone would let this file through.
    badSignature[1] = 'X';
    auto rleAfterEnd = rle8({0, 1}).bytes();
    // One byte suffices for the offset, as the file has just 60 bytes: 54 of headers, 4 of palette
    // and 2 of data.
    rleAfterEnd[10] = uint8_t(rleAfterEnd.size());  // data offset at the end of the file
    // The cases sit close to the limits: 53 bytes is one short of the two headers, and 65536 is
    // one above a width that passes the size check further down. The most negative height has no
    // positive counterpart in 32 bits, so its magnitude must be formed in a wider or unsigned type
    // to print 2147483648. 30000x30000 is 900 million pixels, refused although each side is
    // allowed. An index beyond the palette is an error in plain data, whereas the run-length case
    // in the other table turns it into 0.
    return {
        {"shorter than the headers", std::vector<uint8_t>(53, 0), {"BMP file too small"}},
        {"wrong signature", badSignature, {"Invalid BMP signature"}},
        {"RLE8 with 24 bits",
         BmpFile{.compression = 1}.bytes(),
         {"Unsupported BMP format: compression=1, bit_count=24"}},
        {"2 bits per pixel", BmpFile{.bitCount = 2}.bytes(), {"Unsupported BMP format: compression=0, bit_count=2"}},
        {"JPEG compression",
         BmpFile{.compression = 5}.bytes(),
         {"Unsupported BMP format: compression=5, bit_count=24"}},
        {"zero width", BmpFile{.width = 0}.bytes(), {"Invalid BMP dimensions: 0x2"}},
        {"width of 65536", BmpFile{.width = 65536, .height = 1}.bytes(), {"BMP dimensions too large: 65536x1"}},
        {"most negative height", BmpFile{.height = INT32_MIN}.bytes(), {"BMP dimensions too large: 2x2147483648"}},
        {"too many pixels in all",
         BmpFile{.width = 30000, .height = -30000}.bytes(),
         {"BMP dimensions too large: 30000x30000"}},
        {"truncated pixel rows", truncated, {"BMP file data incomplete"}},
        {"huge rows whose size overflows 32 bits",
         BmpFile{.width = 65535, .height = 4096, .bitCount = 32}.bytes(),
         {"BMP file data incomplete"}},
        {"RLE data offset at the end", rleAfterEnd, {"BMP file data incomplete"}},
        {"RLE image size past the end",
         BmpFile{.width = 2,
                 .height = 2,
                 .bitCount = 8,
                 .compression = 1,
                 .coloursUsed = 1,
                 .imageSize = 100,
                 .palette = {0},
                 .data = {0, 1}}
             .bytes(),
         {"BMP file data incomplete"}},
        {"palette of 300 colours",
         BmpFile{.width = 1, .height = 1, .bitCount = 8, .coloursUsed = 300, .data = {0, 0, 0, 0}}.bytes(),
         {"Invalid palette size: 300", "Failed to load BMP palette"}},
        {"palette past the end of the file", shortPalette, {"Failed to load BMP palette"}},
        {"index beyond the palette",
         BmpFile{.width = 1, .height = 1, .bitCount = 8, .coloursUsed = 2, .palette = {0, 0}, .data = {5, 0, 0, 0}}
             .bytes(),
         {"Invalid palette index: 5 (palette size: 2)", "Failed to load uncompressed BMP data"}},
        {"RLE move outside the image", rle8({0, 2, 9, 0, 0, 1}).bytes(), {"Failed to load compressed BMP data"}},
        {"RLE move cut short", rle8({0, 2, 1}).bytes(), {"Failed to load compressed BMP data"}},
        {"RLE literal past the end", rle8({0, 4, 0, 0}).bytes(), {"Failed to load compressed BMP data"}},
    };
}

}  // namespace

TEST(BmpDecoder, ReadsEveryVariant) {
    for (const auto& c : decodeCases()) {
        SCOPED_TRACE(c.why);
        // Created inside the loop, so a message logged by an earlier case cannot satisfy this one.
        LogCapture log;
        RgbaImage image;
        // Stops the test at the first file that fails to decode, printing the log, since the
        // comparisons below need an image.
        ASSERT_TRUE(BmpDecode(image, c.file.bytes())) << testing::PrintToString(log.Lines());
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.pixels, c.expected);
        if (c.warning) {
            EXPECT_TRUE(log.Contains(c.warning));
        }
    }
}

TEST(BmpDecoder, RefusesBrokenFilesWithTheirMessage) {
    for (const auto& c : refusedCases()) {
        SCOPED_TRACE(c.why);
        LogCapture log;
        // Filled beforehand, so that a decoder writing into its target before finding the error
        // would be caught.
        RgbaImage image = patternImage(2, 2);
        EXPECT_FALSE(BmpDecode(image, c.bytes));
        for (const char* message : c.messages)
            EXPECT_TRUE(log.Contains(message)) << testing::PrintToString(log.Lines());
        EXPECT_EQ(image.pixels, patternImage(2, 2).pixels);  // untouched
    }
}

TEST(BmpEncoder, WritesA24BitBottomUpFile) {
    RgbaImage image;
    // Each channel has its own value, so a swapped channel, pixel or row shows up in the bytes.
    // The alpha values differ from 255 to show that they are not stored.
    image.TakePixels(2, 2, {rgba(1, 2, 3, 4), rgba(5, 6, 7, 8), rgba(9, 10, 11, 12), rgba(13, 14, 15, 16)});
    // Larger than the expected 70 bytes, so output that is too long shows up in the size check and
    // there is room for the null byte fmemopen may add.
    std::vector<uint8_t> bytes(200, 0);
    std::FILE* file = fmemopen(bytes.data(), bytes.size(), "wb");
    ASSERT_TRUE(BmpSaveFile(image, file, 0));
    // Has to be read before fclose, which in turn must run before the buffer is examined, because
    // it flushes the buffered bytes into it.
    const long size = std::ftell(file);
    std::fclose(file);
    // Two 24-bit pixels take 6 bytes, padded to 8, so two rows add 16 to the 54 header bytes.
    ASSERT_EQ(size, 54 + 16);
    bytes.resize(70);

    const std::vector<uint8_t> header = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0,  54, 0, 0, 0, 40, 0,  0, 0, 2,
                                         0,   0,   0,  2, 0, 0, 0, 1, 0, 24, 0,  0, 0, 0, 0,  16, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 38), header);
    // The remaining header fields, offsets 38 to 53, hold the resolution and the colour counts,
    // all written as 0.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 38, bytes.begin() + 54), std::vector<uint8_t>(16, 0));
    // The bottom row comes first, with blue ahead of green and red: the pixel 9, 10, 11 is stored
    // as 11, 10, 9. Two zeros pad each row.
    const std::vector<uint8_t> rows = {11, 10, 9, 15, 14, 13, 0, 0, 3, 2, 1, 7, 6, 5, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 54, bytes.end()), rows);

    RgbaImage back;
    ASSERT_TRUE(BmpDecode(back, bytes));
    // Compared with an opaque copy, because a 24-bit file cannot carry the alpha values.
    EXPECT_EQ(back.pixels, opaque(image).pixels);
}

// Every BMP kind ImageMagick writes is decoded as ImageMagick itself decodes it.
TEST(BmpDecoder, ReadsWhatImageMagickWrites) {
    TempDir dir;
    RgbaImage source;
    // An odd width of 9 forces padding: 24-bit rows take 27 bytes and are stored as 28, and 4-bit
    // rows end in half a byte.
    source.ResizeAndFill(9, 5, 0);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 9; ++x) {
            // i runs from 0 to 19, so there are at most 20 colours, few enough for an 8-bit
            // palette. At 19 the pixel is 228, 84, 191, 65, so no channel leaves its range.
            const uint32_t i = (x + y * 3) % 20;
            source.pixels[y * 9 + x] = rgba(i * 12, 255 - i * 9, (i * 37) % 256, 255 - i * 10);
        }
    // Raw pixels have no header, so the command line below has to state their size and depth.
    const auto raw = dir.write("source.rgba", pixelBytes(source));

    // 16-bit pixels are read opaque, and their channels are scaled to the full 0-255 range, where
    // ImageMagick shifts 4-bit channels (tolerance: one 4-bit step) and may round 5-bit ones.
    struct Variant {
        const char* why;
        // The last entry is the output format prefix, which is joined to the file name; the list
        // must therefore not be empty.
        std::vector<std::string> options;
        // A negative value demands equal pixels, alpha included. From 0 up it is the largest
        // difference allowed per colour channel, with alpha left out; 17 is one 4-bit step, 255 /
        // 15.
        int rgbTolerance;
    };
    const Variant variants[] = {
        {"24-bit", {"-alpha", "off", "BMP3:"}, -1},
        {"32-bit with alpha, V5 header", {"-type", "TrueColorAlpha", "BMP:"}, -1},
        {"8-bit palette, RLE8", {"-alpha", "off", "-type", "Palette", "-compress", "RLE", "BMP3:"}, -1},
        {"4-bit palette", {"-alpha", "off", "-colors", "8", "-type", "Palette", "-compress", "None", "BMP3:"}, -1},
        {"1-bit", {"-alpha", "off", "-monochrome", "BMP3:"}, -1},
        {"16-bit 5-6-5", {"-alpha", "off", "-type", "TrueColor", "-define", "bmp:subtype=RGB565", "BMP:"}, 1},
        {"16-bit 5-5-5", {"-alpha", "off", "-type", "TrueColor", "-define", "bmp:subtype=RGB555", "BMP:"}, 1},
        {"16-bit 4-4-4-4", {"-type", "TrueColorAlpha", "-define", "bmp:subtype=ARGB4444", "BMP:"}, 17},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.why);
        const auto bmp = dir / "magick.bmp";
        // The size and depth stand before the input because ImageMagick applies such settings to
        // the images it reads after them.
        std::vector<std::string> argv = {CORVANE_IMAGEMAGICK, "-size", "9x5", "-depth", "8", "RGBA:" + raw.string()};
        // Leaves out the final prefix, which the next line turns into an argument such as BMP3:
        // followed by the path.
        argv.insert(argv.end(), v.options.begin(), v.options.end() - 1);
        argv.push_back(v.options.back() + bmp.string());
        runTool(argv);

        RgbaImage ours;
        ASSERT_TRUE(loadImage(ours, bmp));
        RgbaImage theirs;
        {
            const auto out = dir / "magick.rgba";
            // ImageMagick reads back its own BMP instead of the source pixels being used, since
            // reducing to a palette or to 16 bits has already changed the colours. This way both
            // decoders start from the same bytes.
            runTool({CORVANE_IMAGEMAGICK, bmp.string(), "-depth", "8", "RGBA:" + out.string()});
            theirs = imageFromBytes(9, 5, readBytes(out));
        }
        if (v.rgbTolerance >= 0) {
            // Both sides are made opaque first, because the 4-4-4-4 file does hold alpha and
            // ImageMagick's result would differ there.
            EXPECT_LE(maxChannelDifference(opaque(ours), opaque(theirs)), v.rgbTolerance);
        } else {
            EXPECT_EQ(ours.pixels, theirs.pixels);
        }
    }
}
