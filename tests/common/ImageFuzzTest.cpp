// Truncated and corrupted files of every format go through the loaders: they must refuse or
// decode them without crashing and without reading outside the bytes given (the sanitizer build
// checks the reads).
#include "common/RgbaImage.h"

#include "tests/common/ImageTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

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

// Recomputes every chunk CRC of a PNG, so that corruptions reach the decoder instead of stopping
// at the checksum.
void fixPngCrcs(std::vector<uint8_t>& png) {
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint64_t length = uint64_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (at + 12 + length > png.size()) return;
        const uint32_t crc = static_cast<uint32_t>(crc32(0, &png[at + 4], static_cast<uInt>(length + 4)));
        for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
}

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

void checkLoad(const std::string& name, const std::vector<uint8_t>& bytes) {
    RgbaImage image;
    if (loadImageBytes(image, name.c_str(), bytes)) {
        ASSERT_EQ(image.pixels.size(), size_t{image.width} * image.height) << name;
    }
}

}  // namespace

TEST(ImageFuzz, TruncatedFilesAreRefusedOrDecodedSafely) {
    TempDir dir;
    for (const Seed& seed : makeSeeds(dir)) {
        SCOPED_TRACE(seed.name);
        ASSERT_FALSE(seed.bytes.empty());
        const size_t step = std::max<size_t>(1, seed.bytes.size() / 300);
        for (size_t length = 0; length < seed.bytes.size(); length += step)
            checkLoad(seed.name, std::vector<uint8_t>(seed.bytes.begin(), seed.bytes.begin() + length));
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
