// The PNG writer of GS images, checked by an independent PNG reader, pngcheck and ImageMagick, and the
// region images of local memory it writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSPng.h"
#include "moltra/GS/GSSwizzle.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using testing_support::runProcess;
using testing_support::TempDir;

// What png_probe.py reads back of a file.
struct Probe {
    // The zeros remain if the script prints nothing, so a failed run gives failed comparisons
    // instead of indeterminate values.
    uint32_t width = 0, height = 0, depth = 0, colour = 0, flevel = 0;
    std::vector<uint32_t> samples;
};

// Runs the script on one file and parses its output: five header numbers in the order of the
// fields, then the samples up to the end or the first token that is not a number.
Probe probe(const std::filesystem::path& file) {
    const auto r = runProcess({PYTHON3, PNG_PROBE_SCRIPT, file.string()});
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed run is reported
    // here and parsing goes on with whatever was printed.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Probe p;
    std::istringstream in(r.out);
    in >> p.width >> p.height >> p.depth >> p.colour >> p.flevel;
    for (uint32_t v; in >> v;) p.samples.push_back(v);
    return p;
}

// Judges the file by the exit code of pngcheck alone and prints both output streams when it fails.
void expectPngcheckAccepts(const std::filesystem::path& file) {
    const auto r = runProcess({PNGCHECK, file.string()});
    EXPECT_EQ(r.exitCode, 0) << file << ": " << r.out << r.err;
}

// Two rows of two 4-byte pixels, the rows 12 bytes apart (the last 4 bytes of a row are not pixels).
const std::vector<uint8_t> kPixels32 = {0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23, 0xEE, 0xEE, 0xEE, 0xEE,
                                        0x30, 0x31, 0x32, 0x33, 0x40, 0x41, 0x42, 0x43, 0xEE, 0xEE, 0xEE, 0xEE};
// Two pixels of 4 bytes plus 4 bytes of padding. The padding is 0xEE, a value no expected sample
// holds, so a writer that ignored the pitch would show up.
constexpr uint32_t kPitch32 = 12;

// One call of the writer and what it must leave on disk. The path is the one passed in; the names
// in files are what the writer makes of it, for example dump.bmp becomes dump.png and
// dump_alpha.png.
struct FormatCase {
    const char* why;
    GSPngFormat format;
    const char* path;
    bool swap;
    // Each file the call writes: name, bit depth, colour type, samples.
    struct File {
        const char* name;
        // PNG colour types: 0 is greyscale, 2 is RGB and 6 is RGBA.
        uint32_t depth, colour;
        std::vector<uint32_t> samples;
    };
    std::vector<File> files;
};

// Samples are listed row by row without the padding. The 16-bit halves are read little-endian: the
// first pixel 10 11 12 13 gives 0x1110 as its low half and 0x1312 as its high half.
const FormatCase kFormatCases[] = {
    {"RGB and a separate alpha image",
     GSPngFormat::RgbAndAlpha,
     "dump.bmp",
     false,
     {{"dump.png", 8, 2, {0x10, 0x11, 0x12, 0x20, 0x21, 0x22, 0x30, 0x31, 0x32, 0x40, 0x41, 0x42}},
      {"dump_alpha.png", 8, 0, {0x13, 0x23, 0x33, 0x43}}}},
    {"full RGBA",
     GSPngFormat::FullRgba,
     "x.png",
     false,
     {{"x_full.png",
       8,
       6,
       {0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23, 0x30, 0x31, 0x32, 0x33, 0x40, 0x41, 0x42, 0x43}}}},
    {"the first byte as alpha", GSPngFormat::Alpha, "a.png", false, {{"a_alpha.png", 8, 0, {0x10, 0x20, 0x30, 0x40}}}},
    {"the low and high halves of 32-bit values",
     GSPngFormat::R32I,
     "r.png",
     false,
     {{"r_R32I_lsb.png", 16, 0, {0x1110, 0x2120, 0x3130, 0x4140}},
      {"r_R32I_msb.png", 16, 0, {0x1312, 0x2322, 0x3332, 0x4342}}}},
    {"BGR source: the first byte becomes blue",
     GSPngFormat::Rgb,
     "s.png",
     true,
     {{"s.png", 8, 2, {0x12, 0x11, 0x10, 0x22, 0x21, 0x20, 0x32, 0x31, 0x30, 0x42, 0x41, 0x40}}}},
    {"the alpha image is never swapped",
     GSPngFormat::RgbAndAlpha,
     "t.png",
     true,
     {{"t.png", 8, 2, {0x12, 0x11, 0x10, 0x22, 0x21, 0x20, 0x32, 0x31, 0x30, 0x42, 0x41, 0x40}},
      {"t_alpha.png", 8, 0, {0x13, 0x23, 0x33, 0x43}}}},
};

// The cases share one folder, which works because no two of them produce the same file name.
TEST(GSWritePng, EachFormatWritesItsFilesWithTheBytesItTakes) {
    TempDir dir;
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(GSWritePng(c.format, (dir / c.path).string(), kPixels32.data(), 2, 2, kPitch32, 1, c.swap));
        for (const auto& f : c.files) {
            SCOPED_TRACE(f.name);
            const Probe p = probe(dir / f.name);
            EXPECT_EQ(p.width, 2u);
            EXPECT_EQ(p.height, 2u);
            EXPECT_EQ(p.depth, f.depth);
            EXPECT_EQ(p.colour, f.colour);
            EXPECT_EQ(p.samples, f.samples);
            expectPngcheckAccepts(dir / f.name);
        }
    }
}

// PNG stores 16-bit samples with the high byte first while the source is in host order, so values
// such as 0xABCD and 0x00FF would come back changed if the bytes were not exchanged. The pitch of
// 6 is three samples of 2 bytes with no padding.
TEST(GSWritePng, SixteenBitSamplesAreTheSourceValues) {
    TempDir dir;
    const std::vector<uint16_t> values = {0x0001, 0xABCD, 0x8000, 0xFFFF, 0x1234, 0x00FF};
    ASSERT_TRUE(GSWritePng(GSPngFormat::R16I, (dir / "d.png").string(), reinterpret_cast<const uint8_t*>(values.data()),
                           3, 2, 6, 1, false));
    const Probe p = probe(dir / "d_R16I.png");
    EXPECT_EQ(p.depth, 16u);
    EXPECT_EQ(p.samples, (std::vector<uint32_t>{0x0001, 0xABCD, 0x8000, 0xFFFF, 0x1234, 0x00FF}));
    const auto identify = runProcess({IDENTIFY, "-format", "%z", (dir / "d_R16I.png").string()});
    EXPECT_EQ(identify.out, "16") << identify.err;
    expectPngcheckAccepts(dir / "d_R16I.png");

    const std::vector<uint8_t> grey = {7, 8, 9};
    ASSERT_TRUE(GSWritePng(GSPngFormat::R8I, (dir / "g.png").string(), grey.data(), 3, 1, 3, 1, false));
    EXPECT_EQ(probe(dir / "g_R8I.png").samples, (std::vector<uint32_t>{7, 8, 9}));
}

// Level 9 must still give FLEVEL 3, which shows that the fallback to level 1 applies to 12 and 255
// and not to every level.
TEST(GSWritePng, LevelsAboveNineWriteLevelOne) {
    TempDir dir;
    // zlib's FLEVEL: 0 for level 1, 3 for levels 7 to 9.
    const std::pair<uint8_t, uint32_t> cases[] = {{12, 0}, {255, 0}, {1, 0}, {9, 3}};
    for (const auto& [level, flevel] : cases) {
        SCOPED_TRACE(int(level));
        const std::string path = (dir / ("l" + std::to_string(level) + ".png")).string();
        ASSERT_TRUE(GSWritePng(GSPngFormat::Rgb, path, kPixels32.data(), 2, 2, kPitch32, level, false));
        EXPECT_EQ(probe(path).flevel, flevel);
    }
}

TEST(GSWritePng, AnUnopenablePathWritesNothing) {
    TempDir dir;
    const auto missing = dir / "no-such-folder" / "dump.png";
    // The call must report the failure and must not create the missing folder on its own.
    EXPECT_FALSE(GSWritePng(GSPngFormat::RgbAndAlpha, missing.string(), kPixels32.data(), 2, 2, kPitch32, 1, false));
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
    // A first file that fails means no second file: the alpha name is free, the colour name is a folder.
    std::filesystem::create_directory(dir / "busy.png");
    EXPECT_FALSE(
        GSWritePng(GSPngFormat::RgbAndAlpha, (dir / "busy.png").string(), kPixels32.data(), 2, 2, kPitch32, 1, false));
    EXPECT_FALSE(std::filesystem::exists(dir / "busy_alpha.png"));
}

TEST(GSRegionImage, ARegionIsSavedAsItsStoredValues) {
    TempDir dir;
    GSLocalMemory mem;
    const GSPixelFormatInfo& c16 = GSPixelFormatTable[psm::C_16];
    constexpr uint32_t kBp = 0x40, kBw = 1;
    // Each pixel holds its own coordinates, 0x8000 | y << 8 | x, so (3, 2) is 0x8203 and a region
    // taken from the wrong place gives wrong samples.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x) c16.writePixel(mem, x, y, 0x8000u | uint32_t(y) << 8 | uint32_t(x), kBp, kBw);

    // This option makes the save write r_alpha.png as well. The options are process-wide, so they
    // go back to their defaults right after the call, before a check can fail.
    ActiveGSOptions.DumpImagesWithAlpha = 1;
    // The last four arguments are width 3, height 2, left 2 and top 1.
    mem.SaveRegionImage((dir / "r.png").string(), kBp, kBw, psm::C_16, 3, 2, 2, 1);
    ActiveGSOptions = GSRenderOptions{};
    // Pixels (2..4, 1..2): value 0x81xx / 0x82xx in bytes 0-1, bytes 2-3 zero.
    const Probe rgb = probe(dir / "r.png");
    EXPECT_EQ(rgb.samples,
              (std::vector<uint32_t>{2, 0x81, 0, 3, 0x81, 0, 4, 0x81, 0, 2, 0x82, 0, 3, 0x82, 0, 4, 0x82, 0}));
    // Alpha is byte 3 of the stored value, and a 16-bit pixel fills only bytes 0 and 1, so all six
    // samples are 0 even though bit 15 is set in every pixel.
    EXPECT_EQ(probe(dir / "r_alpha.png").samples, (std::vector<uint32_t>(6, 0)));
    expectPngcheckAccepts(dir / "r.png");
}

}  // namespace
