/*
 * Checks that PNG, JPEG, WebP and BMP images survive saving and loading, and that bad input is
 * refused. Images pass through our own saver and loader, through ImageMagick, cwebp and dwebp as
 * independent readers and writers, and through files built or patched byte by byte to reach
 * particular cases. Lossless results are compared exactly; lossy ones use smooth gradients and a
 * limit on the channel difference. The failure tests also look at what is left behind: log lines,
 * files, the target image and the memory peak.
 */
#include "common/RgbaImage.h"

#include "tests/common/ImageTestSupport.h"
#include "tests/common/LogCapture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <filesystem>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

struct FormatCase {
    const char* name;  // file name; its extension picks the format
    bool lossless;     // else compared with a tolerance
    bool keepsAlpha;
    // Largest accepted channel difference. maxChannelDifference returns 256 when the sizes differ,
    // which is above every tolerance in the table.
    int tolerance;
};

// The spellings in capitals check that the case of the extension does not matter. BMP keeps the
// colours exactly but comes back opaque, so it is lossless without keeping alpha.
constexpr FormatCase kFormats[] = {
    {"image.png", true, true, 0},    {"IMAGE.PNG", true, true, 0},     {"image.bmp", true, false, 0},
    {"image.jpg", false, false, 12}, {"image.JPEG", false, false, 12}, {"image.jp", false, false, 12},
    {"image.webp", false, true, 16}, {"image.WebP", false, true, 16},
};

bool isFolderEmpty(const fs::path& folder) {
    // A default-constructed directory_iterator is the end iterator, so equality means there is no
    // first entry.
    return fs::directory_iterator(folder) == fs::directory_iterator();
}

// Parses the PAM file dwebp writes: a text header up to "ENDHDR\n", then RGBA bytes.
RgbaImage readPam(const fs::path& path) {
    const std::vector<uint8_t> bytes = readBytes(path);
    const std::string text(bytes.begin(), bytes.end());
    const size_t end = text.find("ENDHDR\n");
    unsigned width = 0, height = 0;
    std::sscanf(text.c_str() + text.find("WIDTH"), "WIDTH %u", &width);
    std::sscanf(text.c_str() + text.find("HEIGHT"), "HEIGHT %u", &height);
    if (end == std::string::npos) return {};
    // The marker is 7 bytes long, newline included, so the pixels start at end + 7. imageFromBytes
    // leaves the image zero-filled unless exactly width × height × 4 bytes follow.
    return imageFromBytes(width, height, std::vector<uint8_t>(bytes.begin() + end + 7, bytes.end()));
}

// What Debian's ImageMagick sees in a file, as RGBA bytes.
RgbaImage readWithImageMagick(const fs::path& path, uint32_t width, uint32_t height, const TempDir& dir) {
    // A raw RGBA file carries no dimensions, so the caller has to supply them. If they do not fit
    // the byte count, the result is a zero-filled image.
    const fs::path raw = dir / "magick.rgba";
    runTool({CORVANE_IMAGEMAGICK, path.string(), "-depth", "8", "RGBA:" + raw.string()});
    return imageFromBytes(width, height, readBytes(raw));
}

// Writes a PNG of any colour type through libpng, for the loader's conversions.
struct PngLayout {
    int colourType;
    int bitDepth;
    bool interlaced = false;
    // When this is empty, no PLTE chunk is written.
    std::vector<png_color> palette = {};
    // One alpha value per palette entry, from the first entry on. Entries beyond the end of the
    // list are opaque.
    std::vector<png_byte> transparency = {};
};

void writePng(const fs::path& path, uint32_t width, uint32_t height, const PngLayout& layout,
              const std::vector<std::vector<png_byte>>& rows) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, so it has to be set before the calls
    // that write. This path releases both the write struct and the file, as the normal end does.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        FAIL() << "libpng could not write the test file";
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, layout.bitDepth, layout.colourType,
                 layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The palette and the transparency must be set before png_write_info, which writes the chunks
    // that precede the image data.
    if (!layout.palette.empty())
        png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
    if (!layout.transparency.empty())
        png_set_tRNS(png, info, layout.transparency.data(), static_cast<int>(layout.transparency.size()), nullptr);
    png_write_info(png, info);
    std::vector<png_bytep> pointers;
    // png_write_image takes all rows at once, so it can go over them in several passes for Adam7.
    // Its parameter is not const, hence the cast.
    for (const auto& row : rows) pointers.push_back(const_cast<png_bytep>(row.data()));
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// The zlib header's level class of the first IDAT chunk: 0 fastest ... 3 best.
int pngZlibLevelClass(const std::vector<uint8_t>& png) {
    // Starts behind the 8-byte signature. Each chunk has 12 bytes besides its data: length, type
    // and CRC.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = uint32_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        // The chunk's data start at at + 8 with the two-byte zlib header; the top two bits of its
        // second byte hold the level class.
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) return png[at + 9] >> 6;
        at += 12 + length;
    }
    // Without an IDAT chunk the result equals none of the classes, so a comparison with an
    // expected class fails.
    return -1;
}

}  // namespace

TEST(RgbaImage, RoundTripsEveryFormatThroughSaveAndLoad) {
    TempDir dir;
    for (const auto& format : kFormats) {
        SCOPED_TRACE(format.name);
        const RgbaImage original = format.lossless ? patternImage() : gradientImage();
        const fs::path path = dir / format.name;
        ASSERT_TRUE(original.SaveToFile(path.c_str(), 95));

        RgbaImage loaded;
        ASSERT_TRUE(loadImage(loaded, path));
        // A format without alpha gives 255 for every pixel, so the original is made opaque before
        // the comparison.
        const RgbaImage expected = format.keepsAlpha ? original : opaque(original);
        EXPECT_LE(maxChannelDifference(loaded, expected), format.tolerance);
        // The saved file has to go, or the folder check after the loop would find it.
        fs::remove(path);
    }
    EXPECT_TRUE(isFolderEmpty(dir.path()));  // no temporary files left over
}

TEST(RgbaImage, UnknownOrMissingExtensionIsRefused) {
    TempDir dir;
    const RgbaImage image = patternImage();
    LogCapture log;
    EXPECT_FALSE(image.SaveToFile((dir / "shot.tga").c_str(), 90));
    EXPECT_TRUE(log.Contains("Unknown extension 'tga'"));
    EXPECT_FALSE(image.SaveToFile((dir / "noextension").c_str(), 90));
    EXPECT_TRUE(log.Contains("Unknown extension ''"));
    EXPECT_FALSE(image.SaveToFile((dir / "image.pngx").c_str(), 90));  // longer than every row's
    EXPECT_TRUE(isFolderEmpty(dir.path()));

    const fs::path png = dir / "real.png";
    ASSERT_TRUE(image.SaveToFile(png.c_str(), 90));
    RgbaImage loaded;
    std::FILE* file = std::fopen(png.c_str(), "rb");
    // The bytes are a valid PNG, but the name passed in picks the loader, so the load has to fail.
    EXPECT_FALSE(loaded.LoadFromFile("real.gif", file));
    std::fclose(file);
    EXPECT_TRUE(log.Contains("Unknown extension 'gif'"));
    EXPECT_EQ(loaded.width, 0u);
}

TEST(RgbaImage, FailedSaveLeavesNoFileAndKeepsTheOldOne) {
    TempDir dir;
    const RgbaImage empty;
    LogCapture log;
    for (const char* name : {"a.png", "a.jpg", "a.webp", "a.bmp"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(empty.SaveToFile((dir / name).c_str(), 90));
    }
    EXPECT_TRUE(log.Contains("Invalid BMP dimensions: 0x0"));
    EXPECT_TRUE(isFolderEmpty(dir.path()));

    // The old file is 17 bytes long, and a failed save must not have truncated or replaced it.
    const fs::path previous = dir.write("keep.png", "previous contents");
    EXPECT_FALSE(empty.SaveToFile(previous.c_str(), 90));
    EXPECT_EQ(readBytes(previous).size(), std::string_view("previous contents").size());

    // This image is valid; the missing parent folder is what makes the save fail.
    EXPECT_FALSE(patternImage().SaveToFile((dir / "missing" / "a.png").c_str(), 90));
}

TEST(RgbaImage, PngCompressionLevelFollowsQuality) {
    TempDir dir;
    const RgbaImage image = patternImage();
    struct Case {
        uint8_t quality;
        int levelClass;
    };
    // zlib writes class 0 for levels 0 and 1, class 1 for 2 to 5, class 2 for 6 alone and class 3
    // for 7 to 9. Quality 60 therefore has to give exactly level 6, while the other cases accept
    // any level of their class.
    for (const Case c : {Case{100, 3}, Case{45, 1}, Case{60, 2}, Case{5, 0}}) {
        SCOPED_TRACE(int(c.quality));
        const fs::path path = dir / "level.PNG";
        ASSERT_TRUE(image.SaveToFile(path.c_str(), c.quality));
        EXPECT_EQ(pngZlibLevelClass(readBytes(path)), c.levelClass);
    }
}

TEST(RgbaImage, PngLoaderTurnsEveryColourTypeIntoRgba) {
    TempDir dir;
    struct Case {
        const char* why;
        PngLayout layout;
        std::vector<std::vector<png_byte>> rows;  // 2 × 2 pixels
        std::vector<uint32_t> expected;
    };
    // The palette case has two alpha values for three entries, so index 2 stays opaque. The 16-bit
    // sample 0x1234 has to come out as 0x12. One-bit rows are packed from the top bit: 0x40 is 01,
    // black then white, and 0x80 is 10, white then black. Where the file has no alpha, rgba()
    // fills in 255.
    const Case cases[] = {
        {"palette with tRNS",
         {PNG_COLOR_TYPE_PALETTE, 8, false, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {128, 0}},
         {{0, 1}, {2, 0}},
         {rgba(255, 0, 0, 128), rgba(0, 255, 0, 0), rgba(0, 0, 255, 255), rgba(255, 0, 0, 128)}},
        {"16-bit grey",
         {PNG_COLOR_TYPE_GRAY, 16},
         {{0x12, 0x34, 0xFF, 0xFF}, {0, 0, 0x80, 0}},
         {rgba(0x12, 0x12, 0x12), rgba(255, 255, 255), rgba(0, 0, 0), rgba(0x80, 0x80, 0x80)}},
        {"1-bit grey",
         {PNG_COLOR_TYPE_GRAY, 1},
         {{0x40}, {0x80}},
         {rgba(0, 0, 0), rgba(255, 255, 255), rgba(255, 255, 255), rgba(0, 0, 0)}},
        {"grey with alpha",
         {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
         {{10, 20, 30, 40}, {50, 60, 70, 80}},
         {rgba(10, 10, 10, 20), rgba(30, 30, 30, 40), rgba(50, 50, 50, 60), rgba(70, 70, 70, 80)}},
        {"RGB",
         {PNG_COLOR_TYPE_RGB, 8},
         {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}},
         {rgba(1, 2, 3), rgba(4, 5, 6), rgba(7, 8, 9), rgba(10, 11, 12)}},
        {"interlaced RGBA",
         {PNG_COLOR_TYPE_RGBA, 8, true},
         {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}},
         {rgba(1, 2, 3, 4), rgba(5, 6, 7, 8), rgba(9, 10, 11, 12), rgba(13, 14, 15, 16)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path path = dir / "kind.png";
        writePng(path, 2, 2, c.layout, c.rows);
        RgbaImage image;
        ASSERT_TRUE(loadImage(image, path));
        EXPECT_EQ(image.width, 2u);
        EXPECT_EQ(image.height, 2u);
        EXPECT_EQ(image.pixels, c.expected);
    }
}

TEST(RgbaImage, LoadersRefuseWhatTheyCannotRead) {
    TempDir dir;
    // A one-component JPEG made by ImageMagick.
    const fs::path grey = dir / "grey.jpg";
    runTool(
        {CORVANE_IMAGEMAGICK, "-size", "8x8", "gradient:", "-colorspace", "Gray", "-type", "Grayscale", grey.string()});
    const std::vector<uint8_t> notAnImage(100, 'x');

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // The filler 'x' is byte 0x78, which is what the libjpeg message quotes. Where the message is
    // null, only the refusal and the untouched image are checked.
    const Case cases[] = {
        {"grey.jpg", readBytes(grey), "Invalid image dimensions: 8x8x1"},
        {"x.jpg", notAnImage, "libjpeg fatal error: Not a JPEG file: starts with 0x78 0x78"},
        {"x.webp", notAnImage, "WebPGetInfo() failed"},
        {"x.bmp", notAnImage, "Invalid BMP signature"},
        {"x.png", notAnImage, nullptr},  // libpng reports on its own
        {"x.webp", {}, nullptr},         // nothing to read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case starts with no lines, so the message of an earlier case
        // cannot satisfy the check.
        LogCapture log;
        // The target starts with pixels in it, so that a refused load which cleared or resized
        // them would be noticed.
        RgbaImage image = patternImage(3, 2);
        EXPECT_FALSE(loadImageBytes(image, c.name, c.bytes));
        if (c.message) {
            EXPECT_TRUE(log.Contains(c.message)) << testing::PrintToString(log.Lines());
        }
        EXPECT_EQ(image.pixels, patternImage(3, 2).pixels);
    }
}

TEST(RgbaImage, DebianToolsReadWhatWeWrite) {
    TempDir dir;
    const RgbaImage pattern = patternImage();
    const RgbaImage gradient = gradientImage();

    ASSERT_TRUE(pattern.SaveToFile((dir / "ours.png").c_str(), 80));
    EXPECT_EQ(readWithImageMagick(dir / "ours.png", pattern.width, pattern.height, dir).pixels, pattern.pixels);

    ASSERT_TRUE(pattern.SaveToFile((dir / "ours.bmp").c_str(), 80));
    // Our BMP files are expected to read back opaque, so the pattern's alpha is forced to 255
    // first.
    EXPECT_EQ(readWithImageMagick(dir / "ours.bmp", pattern.width, pattern.height, dir).pixels, opaque(pattern).pixels);

    ASSERT_TRUE(gradient.SaveToFile((dir / "ours.jpg").c_str(), 95));
    EXPECT_LE(
        maxChannelDifference(readWithImageMagick(dir / "ours.jpg", gradient.width, gradient.height, dir), gradient),
        12);

    ASSERT_TRUE(gradient.SaveToFile((dir / "ours.webp").c_str(), 95));
    // PAM keeps the alpha channel and has a text header with the dimensions, which readPam takes
    // from there.
    runTool({CORVANE_DWEBP, (dir / "ours.webp").string(), "-pam", "-o", (dir / "ours.pam").string()});
    EXPECT_LE(maxChannelDifference(readPam(dir / "ours.pam"), gradient), 16);
}

TEST(RgbaImage, WeReadWhatDebianToolsWrite) {
    TempDir dir;
    const RgbaImage pattern = patternImage();
    const RgbaImage gradient = gradientImage();
    const std::string patternSize = std::to_string(pattern.width) + "x" + std::to_string(pattern.height);
    const std::string gradientSize = std::to_string(gradient.width) + "x" + std::to_string(gradient.height);
    // The raw files hold the pixels as they lie in memory, so ImageMagick can build its images
    // without any of our savers.
    const fs::path patternRaw = dir.write("pattern.rgba", pixelBytes(pattern));
    const fs::path gradientRaw = dir.write("gradient.rgba", pixelBytes(gradient));

    const fs::path png = dir / "magick.png";
    runTool({CORVANE_IMAGEMAGICK, "-size", patternSize, "-depth", "8", "RGBA:" + patternRaw.string(), png.string()});
    RgbaImage loaded;
    ASSERT_TRUE(loadImage(loaded, png));
    EXPECT_EQ(loaded.pixels, pattern.pixels);

    const fs::path jpg = dir / "magick.jpg";
    runTool({CORVANE_IMAGEMAGICK, "-size", gradientSize, "-depth", "8", "RGBA:" + gradientRaw.string(), "-quality",
             "95", jpg.string()});
    ASSERT_TRUE(loadImage(loaded, jpg));
    EXPECT_LE(maxChannelDifference(loaded, gradient), 12);

    const fs::path lossless = dir / "lossless.webp";
    // Without -exact, cwebp may change the colour of fully transparent pixels. The pattern has
    // some, such as pixel (0, 0) with blue 255 and alpha 0, and the comparison below is exact.
    runTool({CORVANE_CWEBP, "-quiet", "-lossless", "-exact", png.string(), "-o", lossless.string()});
    ASSERT_TRUE(loadImage(loaded, lossless));
    EXPECT_EQ(loaded.pixels, pattern.pixels);

    const fs::path gradientPng = dir / "gradient.png";
    // The lossy source may come from our own saver, because PNG adds no error of its own to the
    // tolerance.
    ASSERT_TRUE(gradient.SaveToFile(gradientPng.c_str(), 90));
    const fs::path lossy = dir / "lossy.webp";
    runTool({CORVANE_CWEBP, "-quiet", "-q", "95", gradientPng.string(), "-o", lossy.string()});
    ASSERT_TRUE(loadImage(loaded, lossy));
    EXPECT_LE(maxChannelDifference(loaded, gradient), 16);
}

namespace {

// Offset of the first segment with the given marker code in a JPEG, or 0 when there is none.
size_t jpegSegment(const std::vector<uint8_t>& jpg, uint8_t code) {
    // Starts behind the two-byte start-of-image marker. A segment's length counts its own two
    // bytes but not the marker's two, hence the 2 added in each step. The walk holds up to the
    // first scan, behind which coded data without a length follows.
    for (size_t at = 2; at + 4 <= jpg.size() && jpg[at] == 0xFF;) {
        if (jpg[at + 1] == code) return at;
        at += 2 + (size_t{jpg[at + 2]} << 8 | jpg[at + 3]);
    }
    return 0;
}

void putBigEndian16(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    bytes[at] = static_cast<uint8_t>(v >> 8);
    bytes[at + 1] = static_cast<uint8_t>(v);
}
void putLittleEndian16(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    bytes[at] = static_cast<uint8_t>(v);
    bytes[at + 1] = static_cast<uint8_t>(v >> 8);
}
void putLittleEndian32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    // putLittleEndian16 stores only the low 16 bits, so the lower half needs no mask.
    putLittleEndian16(bytes, at, v);
    putLittleEndian16(bytes, at + 2, v >> 16);
}

// A small JPEG whose frame header claims 16000 x 16000 pixels, cut 16 bytes into its first scan.
std::vector<uint8_t> hugeJpegHeader(std::vector<uint8_t> jpg, uint8_t frameMarker) {
    // The caller names the frame marker because it depends on the coding: 0xC0 is baseline and
    // 0xC2 progressive. 0xDA starts a scan.
    const size_t frame = jpegSegment(jpg, frameMarker), scan = jpegSegment(jpg, 0xDA);
    EXPECT_NE(frame, 0u);
    EXPECT_NE(scan, 0u);
    // Two marker bytes, two length bytes and one precision byte come first, which puts the height
    // at 5 and the width at 7.
    putBigEndian16(jpg, frame + 5, 16000);  // height
    putBigEndian16(jpg, frame + 7, 16000);  // width
    // Keeps the scan header whole, two marker bytes plus its stated length, and 16 bytes of coded
    // data. The min stops resize from lengthening a file that is already shorter.
    jpg.resize(std::min(jpg.size(), scan + 2 + (size_t{jpg[scan + 2]} << 8 | jpg[scan + 3]) + 16));
    return jpg;
}

// A run-length BMP of 16384 x 16384 pixels that paints two pixels and ends the bitmap.
std::vector<uint8_t> hugeRunLengthBmp() {
    std::vector<uint8_t> bmp(64, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    putLittleEndian32(bmp, 2, 64);
    // 14 bytes of file header, 40 of info header and 4 for the palette entry make 58.
    putLittleEndian32(bmp, 10, 58);  // data after one palette entry
    putLittleEndian32(bmp, 14, 40);
    putLittleEndian32(bmp, 18, 16384);
    putLittleEndian32(bmp, 22, 16384);
    putLittleEndian16(bmp, 26, 1);
    putLittleEndian16(bmp, 28, 8);
    putLittleEndian32(bmp, 30, 1);  // RLE8
    putLittleEndian32(bmp, 46, 1);  // one colour
    const uint8_t commands[] = {2, 0, 0, 0, 0, 0, 0, 1};
    std::copy(std::begin(commands), std::end(commands), bmp.begin() + 56);
    return bmp;
}

}  // namespace

TEST(RgbaImage, TinyFilesCannotReserveMemoryForHugeImages) {
    TempDir dir;
    const RgbaImage small = gradientImage(16, 16);
    ASSERT_TRUE(small.SaveToFile((dir / "small.png").c_str(), 90));
    ASSERT_TRUE(small.SaveToFile((dir / "small.jpg").c_str(), 90));
    ASSERT_TRUE(small.SaveToFile((dir / "small.webp").c_str(), 90));
    const fs::path progressive = dir / "progressive.jpg";
    runTool({CORVANE_IMAGEMAGICK, (dir / "small.png").string(), "-interlace", "Plane", progressive.string()});
    const fs::path lossless = dir / "lossless.webp";
    runTool({CORVANE_CWEBP, "-quiet", "-lossless", (dir / "small.png").string(), "-o", lossless.string()});

    // PNG: signature, an IHDR of 16384 x 16384 RGBA and the start of the next chunk.
    std::vector<uint8_t> png = readBytes(dir / "small.png");
    // The signature takes 8 bytes, the chunk's length and type another 8, so the big-endian width
    // is at 16 and the height at 20. 0x4000 is 16384.
    png[16] = 0, png[17] = 0, png[18] = 0x40, png[19] = 0;  // width
    png[20] = 0, png[21] = 0, png[22] = 0x40, png[23] = 0;  // height
    // With a wrong checksum libpng would stop at the IHDR chunk, and the claimed size would never
    // be put to the test.
    fixPngCrcs(png);
    // Signature and IHDR chunk take 8 + 25 = 33 bytes, which leaves 24 bytes of what follows.
    png.resize(57);

    // Lossy WebP: the frame's 14-bit width and height, after the chunk header, tag and start code.
    std::vector<uint8_t> webp = readBytes(dir / "small.webp");
    // The offsets below hold only if the frame's chunk comes directly behind the 12-byte RIFF
    // header; an extended file would have a VP8X chunk here.
    ASSERT_EQ(std::string(webp.begin() + 12, webp.begin() + 16), "VP8 ");
    // RIFF header 12, chunk header 8, frame tag 3 and start code 3 put the width at 26. 16383 is
    // the largest 14-bit value and leaves the two scaling bits above it zero.
    putLittleEndian16(webp, 26, 16383);
    putLittleEndian16(webp, 28, 16383);
    webp.resize(64);
    // Lossless WebP: width - 1 and height - 1 in the 28 bits after the signature byte.
    std::vector<uint8_t> webpLossless = readBytes(lossless);
    ASSERT_EQ(std::string(webpLossless.begin() + 12, webpLossless.begin() + 16), "VP8L");
    // The signature byte is at 20, so the field starts at 21. 16382 stands for 16383 pixels. The
    // mask keeps the field's top four bits, the alpha flag and the version, as cwebp wrote them.
    putLittleEndian32(webpLossless, 21, (webpLossless[24] & 0xF0u) << 24 | 16382u << 14 | 16382u);
    webpLossless.resize(40);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    const Case cases[] = {
        {"baseline.jpg", hugeJpegHeader(readBytes(dir / "small.jpg"), 0xC0),
         "libjpeg fatal error: Premature end of input file"},
        {"progressive.jpg", hugeJpegHeader(readBytes(progressive), 0xC2), "JPEG data too short for 16000x16000 pixels"},
        {"header.png", png, nullptr},  // libpng reports on its own
        {"rle.bmp", hugeRunLengthBmp(), "BMP file data incomplete"},
        {"lossy.webp", webp, "WebP file data incomplete"},
        {"lossless.webp", webpLossless, "WebP file data incomplete"},
    };
    constexpr uint64_t kAllowedGrowth = 64ull << 20;  // the images would take 1 GiB
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RgbaImage image;
        // Starts as true, so the check below passes only if the load really ran and reported a
        // refusal.
        bool loaded = true;
        LogCapture log;
        // The files are built before the measurement, so they are not part of the growth. The
        // figure is resident memory, in which a page counts once it has been touched.
        const uint64_t growth = peakMemoryGrowth([&] { loaded = loadImageBytes(image, c.name, c.bytes); });
        EXPECT_FALSE(loaded);
        if (c.message) {
            EXPECT_TRUE(log.Contains(c.message)) << testing::PrintToString(log.Lines());
        }
        EXPECT_LT(growth, kAllowedGrowth) << c.bytes.size() << " bytes took " << (growth >> 20) << " MiB";
    }
}

TEST(RgbaImage, SaversRefuseImagesWhosePixelsDoNotMatchTheirSize) {
    TempDir dir;
    RgbaImage image = patternImage(8, 8);
    const std::vector<uint32_t> full = image.pixels;
    // 8 × 8 needs 64 pixels, so these are none at all, one too few and one too many.
    for (const size_t count : {size_t{0}, size_t{63}, size_t{65}}) {
        // Each round starts again from the saved pixels, because the previous one has shortened or
        // extended the vector. For 65, all 64 are copied and the resize adds one zero pixel; width
        // and height stay at 8.
        image.pixels.assign(full.begin(), full.begin() + std::min(count, full.size()));
        image.pixels.resize(count, 0);
        for (const char* name : {"a.png", "a.jpg", "a.webp", "a.bmp"}) {
            SCOPED_TRACE(std::string(name) + " with " + std::to_string(count) + " pixels");
            LogCapture log;
            EXPECT_FALSE(image.SaveToFile((dir / name).c_str(), 90));
            EXPECT_TRUE(log.Contains("Image of 8x8 pixels holds " + std::to_string(count) + " pixels"))
                << testing::PrintToString(log.Lines());
        }
    }
    EXPECT_TRUE(isFolderEmpty(dir.path()));
}
