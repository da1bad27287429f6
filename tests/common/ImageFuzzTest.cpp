// Truncated and corrupted files of every format go through the loaders: they must refuse or
// decode them without crashing and without reading outside the bytes given (the sanitizer build
// checks the reads).
#include "common/RgbaImage.h"

#include "tests/common/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

struct Seed {
    std::string name;  // its extension picks the loader
    std::vector<uint8_t> bytes;
};

std::vector<Seed> makeSeeds(const TempDir& dir) {
    std::vector<Seed> seeds;
    const RgbaImage pattern = patternImage(19, 11);
    auto ours = [&](const std::string& name, uint8_t quality) {
        const auto path = dir / name;
        EXPECT_TRUE(pattern.SaveToFile(path.c_str(), quality));
        seeds.push_back({name, readBytes(path)});
    };
    ours("ours.png", 90);
    ours("ours.jpg", 90);
    ours("ours.webp", 90);
    ours("ours.bmp", 0);

    const auto png = dir / "ours.png";
    auto magick = [&](const std::string& name, std::vector<std::string> options) {
        const auto path = dir / name;
        std::vector<std::string> argv = {CORVANE_IMAGEMAGICK, png.string()};
        argv.insert(argv.end(), options.begin(), options.end() - 1);
        argv.push_back(options.back() + path.string());
        runTool(argv);
        seeds.push_back({name, readBytes(path)});
    };
    magick("palette.png", {"PNG8:"});
    magick("progressive.jpg", {"-interlace", "Plane", ""});
    magick("rle8.bmp", {"-alpha", "off", "-colors", "40", "-type", "Palette", "-compress", "RLE", "BMP3:"});
    magick("palette4.bmp", {"-alpha", "off", "-colors", "8", "-type", "Palette", "-compress", "None", "BMP3:"});
    magick("mono.bmp", {"-alpha", "off", "-monochrome", "BMP3:"});
    magick("v5.bmp", {"-type", "TrueColorAlpha", "BMP:"});
    magick("rgb565.bmp", {"-alpha", "off", "-type", "TrueColor", "-define", "bmp:subtype=RGB565", "BMP:"});

    const auto lossless = dir / "lossless.webp";
    runTool({CORVANE_CWEBP, "-quiet", "-lossless", png.string(), "-o", lossless.string()});
    seeds.push_back({"lossless.webp", readBytes(lossless)});
    return seeds;
}

bool endsWith(const std::string& text, const char* suffix) {
    const std::string_view s(suffix);
    return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

// Loads bytes; a decoded image must hold exactly width x height pixels. Returns whether it loaded.
bool checkLoad(const std::string& name, const std::vector<uint8_t>& bytes) {
    RgbaImage image;
    if (!loadImageBytes(image, name.c_str(), bytes)) return false;
    EXPECT_EQ(image.pixels.size(), size_t{image.width} * image.height) << name;
    return true;
}

}  // namespace

// Every length short of the whole file is tried for seeds of a few kilobytes; longer ones are sampled
// at as many lengths. A JPEG that ends before its end-of-image marker is always refused.
TEST(ImageFuzz, TruncatedFilesAreRefusedOrDecodedSafely) {
    constexpr size_t kLengthsPerSeed = 8192;
    TempDir dir;
    for (const Seed& seed : makeSeeds(dir)) {
        SCOPED_TRACE(seed.name);
        ASSERT_FALSE(seed.bytes.empty());
        const bool jpeg = endsWith(seed.name, ".jpg");
        const size_t step = (seed.bytes.size() + kLengthsPerSeed - 1) / kLengthsPerSeed;
        for (size_t length = 0; length < seed.bytes.size(); length += step) {
            const bool loaded =
                checkLoad(seed.name, std::vector<uint8_t>(seed.bytes.begin(), seed.bytes.begin() + length));
            if (jpeg) {
                ASSERT_FALSE(loaded) << "cut to " << length << " of " << seed.bytes.size() << " bytes";
            }
        }
    }
}

TEST(ImageFuzz, CorruptedFilesAreRefusedOrDecodedSafely) {
    TempDir dir;
    std::mt19937 random(20261219);
    constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFF};
    for (const Seed& seed : makeSeeds(dir)) {
        SCOPED_TRACE(seed.name);
        // Headers hold most of what a decoder trusts: aim half of the changes at the first 128 bytes.
        const size_t headerEnd = std::min<size_t>(128, seed.bytes.size());
        for (int round = 0; round < 1000; ++round) {
            std::vector<uint8_t> bytes = seed.bytes;
            const int changes = 1 + static_cast<int>(random() % 6);
            for (int i = 0; i < changes; ++i) {
                const size_t at = (random() % 2) ? random() % headerEnd : random() % bytes.size();
                bytes[at] =
                    (random() % 3) ? static_cast<uint8_t>(random()) : kInteresting[random() % std::size(kInteresting)];
            }
            if (endsWith(seed.name, ".png") && round % 2 == 0) fixPngCrcs(bytes);
            checkLoad(seed.name, bytes);
        }
    }
}
