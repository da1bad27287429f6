// The replacement image readers (PNG and DDS files made here, a few KiB at most), the alpha ranges of the block
// formats and the PNG writer.

#include <atomic>

#include "common/RgbaImage.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureReplacementsTestSupport.h"
#include "tests/support/BitWriter.h"

// The sanitizers' allocation hooks; absent from builds without one.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc)(const volatile void*, size_t),
                                                         void (*free)(const volatile void*)) __attribute__((weak));

namespace {

using namespace testing_support;
using namespace GSTextureReplacements;

// Masks are read from a little-endian 32-bit texel, so 0xFF is its first byte: red comes first in
// the Rgba and Rgbx sets, blue in the Bgra and Bgrx ones. The two x sets leave the alpha mask at
// 0, and the cases pair them with format flags 0x40 instead of 0x41.
constexpr uint32_t kRgbaMasks[4] = {0xFF, 0xFF00, 0xFF0000, 0xFF000000};
constexpr uint32_t kBgraMasks[4] = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
constexpr uint32_t kRgbxMasks[4] = {0xFF, 0xFF00, 0xFF0000, 0};
constexpr uint32_t kBgrxMasks[4] = {0xFF0000, 0xFF00, 0xFF, 0};
constexpr uint32_t kFlagsBase = 0x1007, kFlagMips = 0x20000, kFlagPitchAndSize = 0x8 | 0x80000;

// Packs four characters in file order, the first in the lowest byte: Code("DXT1") is 0x31545844.
// The parameter type counts the terminator, so a text of another length does not compile. The
// uint8_t casts keep a negative char from spreading its sign into the higher bytes.
constexpr uint32_t Code(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

// A DDS file field by field; the pixel format is uncompressed RGBA unless changed.
struct DdsFile {
    uint32_t flags = kFlagsBase;
    uint32_t width = 4, height = 4, pitch = 0, mipCount = 0;
    uint32_t formatFlags = 0x41, fourCC = 0, bits = 32;
    std::array<uint32_t, 4> masks{kRgbaMasks[0], kRgbaMasks[1], kRgbaMasks[2], kRgbaMasks[3]};
    // Left empty, nothing is written for it and the data follows the main header directly.
    std::vector<uint32_t> dx10;  // the extension header's five values
    std::vector<uint8_t> data;
};

// Lays out the magic, the 124-byte header, the optional extension and the data, so the data starts
// at byte 128, or at 148 with the five extension values. Nothing is checked against anything else,
// which lets the tests make files whose header and data disagree.
std::vector<uint8_t> DdsBytes(const DdsFile& s) {
    std::vector<uint8_t> out = {'D', 'D', 'S', ' '};
    std::array<uint8_t, 124> header{};
    // Offsets count from the start of the header, after the four magic bytes, so a position in the
    // file is four higher. Fields that no put reaches stay zero.
    const auto put = [&](uint32_t offset, uint32_t value) { std::memcpy(header.data() + offset, &value, 4); };
    put(0, 124);
    put(4, s.flags);
    put(8, s.height);
    put(12, s.width);
    put(16, s.pitch);
    put(24, s.mipCount);
    // The pixel format is a structure of its own inside the header, and this is its size field.
    // The flags, the code, the bit count and the four masks follow it at steps of 4.
    put(72, 32);
    put(76, s.formatFlags);
    put(80, s.fourCC);
    put(84, s.bits);
    for (int i = 0; i < 4; ++i) put(88 + 4 * i, s.masks[i]);
    out.insert(out.end(), header.begin(), header.end());
    for (const uint32_t v : s.dx10)
        out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

// The data is taken as given and its size is not compared with width, height and bits. Pitch, mip
// count and the file flags keep their defaults, so a case that needs them sets them on the result.
DdsFile Uncompressed(uint32_t width, uint32_t height, uint32_t flags, uint32_t bits, const uint32_t (&masks)[4],
                     std::vector<uint8_t> data) {
    DdsFile s;
    s.width = width;
    s.height = height;
    s.formatFlags = flags;
    s.bits = bits;
    s.masks = {masks[0], masks[1], masks[2], masks[3]};
    s.data = std::move(data);
    return s;
}

// Makes a file identified by its four-character code alone, with bit count and masks zero. The
// caller gives the data size in bytes, so it can ask for too few or for more than one level, and
// the blocks are all zero.
DdsFile Compressed(uint32_t width, uint32_t height, uint32_t fourCC, size_t bytes, std::vector<uint32_t> dx10 = {}) {
    DdsFile s;
    s.width = width;
    s.height = height;
    s.formatFlags = 0x4;
    s.fourCC = fourCC;
    s.bits = 0;
    s.masks = {};
    s.dx10 = std::move(dx10);
    s.data.assign(bytes, 0);
    return s;
}

// A 16-byte block written from bit 0 of its first byte up, as BC3 codes and BC7 fields are stored.
class BlockWriter {
public:
    // Appends the low count bits of value, lowest first. A count above 32 is allowed and gives
    // zeros for the rest, as the runs of 42 and 60 colour bits below need; the i < 32 test keeps
    // the shift within the width of the type.
    BlockWriter& bits(uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i, ++m_position)
            if (i < 32 && ((value >> i) & 1)) m_bytes[m_position / 8] |= static_cast<uint8_t>(1u << (m_position % 8));
        return *this;
    }
    // Bits that were not written are zero, so a block may stop early: the BC7 mode 7 block below
    // writes 98 bits and leaves its indices to this. The check reports fields that add up to more
    // than a block.
    std::vector<uint8_t> bytes() const {
        EXPECT_LE(m_position, 128u);
        return {m_bytes.begin(), m_bytes.end()};
    }

private:
    std::array<uint8_t, 16> m_bytes{};
    unsigned m_position = 0;
};

std::vector<uint8_t> Filled(size_t bytes, uint8_t value = 0x11) {
    return std::vector<uint8_t>(bytes, value);
}

// The largest block allocated by any thread since Reset, seen through the sanitizers' hooks (nothing is seen
// without them).
class LargestAllocation {
public:
    // Call this right before the code to be measured. The static installs the hooks on the first
    // call and later calls just set the peak back to 0. The weak symbol is null in a build without
    // a sanitizer, so it is tested before it is called.
    static void Reset() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks &&
                                      __sanitizer_install_malloc_and_free_hooks(&record, [](const volatile void*) {});
        (void)installed;
        largest() = 0;
    }
    static size_t Bytes() { return largest(); }

private:
    // A local static, so the hook and the two public functions share one counter without a
    // definition outside the class. It is atomic because allocations on other threads reach it
    // too.
    static std::atomic<size_t>& largest() {
        static std::atomic<size_t> bytes{0};
        return bytes;
    }
    // Runs inside the allocator and therefore must not allocate; it touches nothing but the
    // atomic. A failed exchange reloads seen with the current peak, so the loop ends once this
    // size is stored or another thread has stored one at least as large.
    static void record(const volatile void*, size_t size) {
        size_t seen = largest().load(std::memory_order_relaxed);
        while (size > seen && !largest().compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
        }
    }
};

// Both helpers write the file at once and return its path, so a table row can build its file in
// place. A whole table is written before its first row is read, so rows that share a file name
// must give the same bytes.
class ReplacementLoaders : public ReplacementTest {
protected:
    fs::path Dds(const std::string& name, const DdsFile& picture) {
        const fs::path path = temp / name;
        WriteBytes(path, DdsBytes(picture));
        return path;
    }
    fs::path Png(const std::string& name, const PngFile& picture) {
        const fs::path path = temp / name;
        WritePng(path, picture);
        return path;
    }
};

TEST(ReplacementLoaderChoice, OnlyTheWholeExtensionInAnyCaseSelectsALoader) {
    struct Case {
        const char* fileName;
        ReplacementLoader expected;
    };
    // "x.p" and "x.dd" are beginnings of known extensions and "x.pngs" is longer than one, so a
    // comparison limited to the shorter length would accept them wrongly. The folder called
    // dir.dds makes sure that the dot of the file name is the one that counts.
    const Case cases[] = {
        {"x.png", &LoadPngReplacement},
        {"x.PNG", &LoadPngReplacement},
        {"dir.dds/x.dDs", &LoadDdsReplacement},
        {"x.p", nullptr},
        {"x.dd", nullptr},
        {"x.pngs", nullptr},
        {"x.tga", nullptr},
        {"x", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(SelectReplacementLoader(c.fileName), c.expected);
    }
}

TEST_F(ReplacementLoaders, LoadsEachFileAsItsRowSays) {
    constexpr uint8_t kRgba8 = gs_texture_format::kColor, kBC1 = gs_texture_format::kBC1;
    struct Shape {
        uint32_t width, height, pitch;
        uint8_t format;
    };
    using Levels = std::vector<std::pair<uint32_t, uint32_t>>;
    // The members after shape have defaults, so a row names them just as far as it needs. A row
    // without a shape expects no image and the general failure message; dimensionMessage asks for
    // the more specific one as well.
    struct Case {
        const char* why;
        fs::path file;
        std::optional<Shape> shape;  // none: refused
        std::vector<uint8_t> firstBytes = {};
        std::pair<uint8_t, uint8_t> alpha{};
        Levels mips = {};
        bool dimensionMessage = false;
        ReplacementDeviceLimits limits{16384, true, false};
        bool onlyBase = false;
    };
    // The three values are the largest side the device takes, whether it takes BC1 and its
    // relatives, and whether it takes BC7.
    const ReplacementDeviceLimits dxtn{16384, true, false}, noDxtn{16384, false, false}, bc7{16384, true, true};
    const ReplacementDeviceLimits wide{32768, true, false}, tiny{2, true, false};

    // BC1 256 x 64 with every level of its chain: 64 x 16 blocks of 8 bytes, then 32 x 8, ... 1 x 1.
    DdsFile chain = Compressed(256, 64, Code("DXT1"), 0);
    // The flag announces mip levels while the count stays 0. The row expects the full chain from
    // such a header, as if the count had been worked out from the size.
    chain.flags |= kFlagMips;
    Levels chainLevels;
    // Nine levels, since 256 >> 8 is 1. The height gets to 1 at level 6 already, and the max keeps
    // it there while the width goes on shrinking.
    for (uint32_t n = 0; n < 9; ++n) {
        const uint32_t w = std::max(256u >> n, 1u), h = std::max(64u >> n, 1u);
        // Sides are rounded up to whole blocks: the 2 x 1 level still takes one block of 8 bytes,
        // and 128 x 32 takes 32 x 8 x 8 = 2048.
        chain.data.resize(chain.data.size() + (w + 3) / 4 * ((h + 3) / 4) * 8, 0);
        if (n > 0) chainLevels.emplace_back(w, h);
    }
    // The header promises 8 x 8, 4 x 4, 2 x 2 and 1 x 1. The data holds 256 bytes, then 64, then
    // 10 of the 16 that the 2 x 2 level needs, so the 4 x 4 level is the last whole one.
    DdsFile cutChain = Uncompressed(8, 8, 0x41, 32, kRgbaMasks, Filled(8 * 8 * 4 + 4 * 4 * 4 + 10));
    cutChain.flags |= kFlagMips;
    cutChain.mipCount = 4;
    // Three levels take 64 + 16 + 4 bytes and another 64 follow. With bytes left over, the end of
    // the file cannot be what stops the reader; it has to stop at 1 x 1 although the count says
    // 40.
    DdsFile longChain = Uncompressed(4, 4, 0x41, 32, kRgbaMasks, Filled(64 + 16 + 4 + 64));
    longChain.flags |= kFlagMips;
    longChain.mipCount = 40;
    DdsFile volume = Uncompressed(4, 4, 0x41, 32, kRgbaMasks, Filled(64));
    // The depth flag is the one thing that sets this apart from a plain 4 x 4 file with all its
    // data, so the refusal can be put down to it.
    volume.flags |= 0x800000;
    DdsFile lowPitch = Uncompressed(4, 4, 0x41, 32, kRgbaMasks, Filled(64));
    lowPitch.flags |= kFlagPitchAndSize;
    lowPitch.pitch = 12;  // one row of 4 texels needs 16
    // Two texels take 8 bytes and the pitch is 12, so each row ends in 4 bytes of padding. The row
    // expects the image to keep the pitch of 12 instead of being packed to 8.
    DdsFile widePitch = Uncompressed(2, 2, 0x40, 32, kRgbxMasks, Filled(2 * 12, 7));
    widePitch.flags |= kFlagPitchAndSize;
    widePitch.pitch = 12;
    // The extension values are the format (98 is BC7, 71 in the array case is BC1), the dimension
    // (3 is 2D), flags, the array size and more flags. The array case differs by its size of 2 and
    // carries a block for both slices.
    const DdsFile bc7Block = Compressed(4, 4, Code("DX10"), 16, {98, 3, 0, 1, 0});

    std::vector<uint8_t> rgba(16 * 16 * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7);
    WriteRgbaPng(temp / "full.png", 16, 16, rgba);
    // The optional is used unchecked, so the picture written just above has to be there. Half of
    // its bytes are then kept as the broken file.
    std::vector<uint8_t> cutPng = *FsUtil::ReadWholeFile((temp / "full.png").c_str());
    cutPng.resize(cutPng.size() / 2);
    WriteBytes(temp / "cut.png", cutPng);

    // Opaque is 0x80 in texels that get their alpha from the loader, but 255 for BC1, which keeps
    // its block format. The 24-bit file has 9 bytes a row and must come out at 12. The 32767 x
    // 32767 file gets the wide limits so that its size passes the device check and the missing
    // data has to refuse it. BC1 of width 6 without BC1 support expects no dimension message, so
    // support is judged first.
    const Case cases[] = {
        {"PNG RGB gets alpha 0x80",
         Png("rgb.png", {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {10, 20, 30, 40, 50, 60}}),
         Shape{2, 1, 8, kRgba8},
         {10, 20, 30, 0x80, 40, 50, 60, 0x80},
         {0x80, 0x80}},
        {"PNG RGBA keeps its bytes",
         Png("rgba.png", {2, 1, PNG_COLOR_TYPE_RGBA, 8, false, {10, 20, 30, 5, 1, 2, 3, 250}}),
         Shape{2, 1, 8, kRgba8},
         {10, 20, 30, 5, 1, 2, 3, 250},
         {5, 250}},
        {"PNG cut short", temp / "cut.png", std::nullopt},
        {"PNG of 100000 x 100000, cut short",
         Png("huge.png", {100000, 100000, PNG_COLOR_TYPE_RGBA, 8, false, {}, {}, {}, true}), std::nullopt},
        {"DDS BGRA",
         Dds("bgra.dds", Uncompressed(2, 1, 0x41, 32, kBgraMasks, {30, 20, 10, 200, 60, 50, 40, 100})),
         Shape{2, 1, 8, kRgba8},
         {10, 20, 30, 200, 40, 50, 60, 100},
         {100, 200}},
        {"DDS BGRX is opaque",
         Dds("bgrx.dds", Uncompressed(1, 1, 0x40, 32, kBgrxMasks, {30, 20, 10, 7})),
         Shape{1, 1, 4, kRgba8},
         {10, 20, 30, 0x80},
         {0x80, 0x80}},
        {"DDS RGBX is opaque",
         Dds("rgbx.dds", Uncompressed(1, 1, 0x40, 32, kRgbxMasks, {10, 20, 30, 7})),
         Shape{1, 1, 4, kRgba8},
         {10, 20, 30, 0x80},
         {0x80, 0x80}},
        {"DDS 24-bit BGR of width 3",
         Dds("bgr.dds", Uncompressed(3, 1, 0x40, 24, kBgrxMasks, {30, 20, 10, 60, 50, 40, 90, 80, 70})),
         Shape{3, 1, 12, kRgba8},
         {10, 20, 30, 0x80, 40, 50, 60, 0x80},
         {0x80, 0x80}},
        {"DDS RGBA",
         Dds("rgba.dds", Uncompressed(1, 1, 0x41, 32, kRgbaMasks, {10, 20, 30, 40})),
         Shape{1, 1, 4, kRgba8},
         {10, 20, 30, 40},
         {40, 40}},
        {"DDS rows at the header's pitch",
         Dds("pitch.dds", widePitch),
         Shape{2, 2, 12, kRgba8},
         {7, 7, 7, 0x80, 7, 7, 7, 0x80},
         {0x80, 0x80}},
        {"DDS 16-bit layout", Dds("rgb565.dds", Uncompressed(1, 1, 0x40, 16, kRgbxMasks, {0, 0})), std::nullopt},
        {"DDS BC1 256 x 64, mip count 0",
         Dds("chain.dds", chain),
         Shape{256, 64, 512, kBC1},
         {},
         {255, 255},
         chainLevels},
        {"DDS BC1 256 x 64, base level only",
         Dds("chain.dds", chain),
         Shape{256, 64, 512, kBC1},
         {},
         {255, 255},
         {},
         false,
         dxtn,
         true},
        {"DDS chain cut short keeps the levels read",
         Dds("cutchain.dds", cutChain),
         Shape{8, 8, 32, kRgba8},
         {0x11, 0x11, 0x11, 0x11},
         {0x11, 0x11},
         {{4, 4}}},
        {"DDS mip count past the 1 x 1 level",
         Dds("long.dds", longChain),
         Shape{4, 4, 16, kRgba8},
         {},
         {0x11, 0x11},
         {{2, 2}, {1, 1}}},
        {"DDS DX10 array of 2", Dds("array.dds", Compressed(4, 4, Code("DX10"), 16, {71, 3, 0, 2, 0})), std::nullopt},
        {"DDS volume", Dds("volume.dds", volume), std::nullopt},
        {"DDS base level cut short", Dds("short.dds", Uncompressed(4, 4, 0x41, 32, kRgbaMasks, Filled(63))),
         std::nullopt},
        {"DDS pitch below a row of blocks", Dds("low.dds", lowPitch), std::nullopt},
        {"DDS 32767 x 32767 in 200 bytes",
         Dds("huge.dds", Uncompressed(32767, 32767, 0x41, 32, kRgbaMasks, Filled(200 - 128))),
         std::nullopt,
         {},
         {},
         {},
         false,
         wide},
        {"DDS larger than the device takes",
         Dds("big.dds", Uncompressed(4, 4, 0x41, 32, kRgbaMasks, Filled(64))),
         std::nullopt,
         {},
         {},
         {},
         false,
         tiny},
        {"DDS BC1 of width 6", Dds("bc1w6.dds", Compressed(6, 4, Code("DXT1"), 16)), std::nullopt, {}, {}, {}, true},
        {"DDS BC1 of width 6 on a device without BC1",
         Dds("bc1w6.dds", Compressed(6, 4, Code("DXT1"), 16)),
         std::nullopt,
         {},
         {},
         {},
         false,
         noDxtn},
        {"DDS BC1 of width 4",
         Dds("bc1w4.dds", Compressed(4, 4, Code("DXT1"), 8)),
         Shape{4, 4, 8, kBC1},
         {},
         {255, 255}},
        {"DDS BC7 on a device without BC7", Dds("bc7.dds", bc7Block), std::nullopt},
        {"DDS BC7", Dds("bc7.dds", bc7Block), Shape{4, 4, 16, gs_texture_format::kBC7}, {}, {0, 0}, {}, false, bc7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = c.file.string();
        // Both observers start before the read: the capture sees the messages of this row alone,
        // and the peak is cleared so that writing the files above does not count.
        gs_test::LogCapture log;
        LargestAllocation::Reset();
        const std::optional<ReplacementImage> image = ReadReplacementImage(path, c.onlyBase, c.limits);
        // The largest picture here, the BC1 chain, is about 11 KiB, so 1 MiB leaves ample room,
        // while 32767 x 32767 x 4 bytes would be about 4 GiB. Without the hooks the peak reads 0
        // and the bound holds of itself.
        EXPECT_LT(LargestAllocation::Bytes(), size_t{1} << 20);  // huge claims are refused before allocating
        // Checked in both directions: a refused file has to be reported, and one that loads must
        // not be.
        EXPECT_EQ(log.has("Failed to load replacement texture " + path), !c.shape);
        EXPECT_EQ(log.has("Invalid dimensions for DDS texture " + path +
                          ". For compressed textures of this format, the width/height of the first mip level must be "
                          "a multiple of 4."),
                  c.dimensionMessage);
        // An assertion rather than an expectation, because the lines below read both optionals.
        ASSERT_EQ(image.has_value(), c.shape.has_value());
        if (!image) continue;
        EXPECT_EQ(image->width, c.shape->width);
        EXPECT_EQ(image->height, c.shape->height);
        EXPECT_EQ(image->pitch, c.shape->pitch);
        EXPECT_EQ(image->format, c.shape->format);
        // For block formats the pitch covers a row of blocks, so 64 texel rows are 16 rows of 512
        // bytes. The product is taken in 64 bits to keep it from wrapping.
        const uint32_t rows =
            GSTexture::IsBlockCompressedFormat(image->format) ? (image->height + 3) / 4 : image->height;
        // Stops the test if the data is too short, since the next line copies from its beginning.
        // A row without firstBytes compares two empty vectors there.
        ASSERT_GE(image->data.size(), uint64_t{rows} * image->pitch);
        EXPECT_EQ(std::vector<uint8_t>(image->data.begin(), image->data.begin() + c.firstBytes.size()), c.firstBytes);
        EXPECT_EQ(std::make_pair(image->alphaMin, image->alphaMax), c.alpha);
        // The base level is not part of mips, so a picture of one level gives an empty list.
        Levels mips;
        for (const ReplacementMip& m : image->mips) mips.emplace_back(m.width, m.height);
        EXPECT_EQ(mips, c.mips);
    }
}

// One 5 x 3 picture of four colours in every colour type, depth and interlace form; each must read as the RGBA8
// file of the same picture does. Files without alpha read with alpha 0x80.
TEST_F(ReplacementLoaders, EveryPngFormDecodesToTheTexelsOfItsRgbaPicture) {
    // The odd size is useful: five 2-bit samples are 10 bits, so rows need padding, and with three
    // rows the interlace pass that starts at row 4 is empty.
    constexpr uint32_t kW = 5, kH = 3;
    const png_color colours[4] = {{10, 20, 30}, {200, 100, 50}, {0, 255, 128}, {77, 66, 55}};
    const uint8_t alphas[4] = {0, 64, 200, 255};
    const uint8_t greys[4] = {0, 85, 170, 255};  // the 2-bit grey levels widened
    // A row of five texels contains all four indices: row 0 is 0 1 2 3 0 and row 1 is 2 3 0 1 2.
    const auto indexAt = [](uint32_t x, uint32_t y) { return (x + 2 * y) % 4; };

    // Here grey takes the texels from greys instead of colours, and alpha says that the file
    // carries alpha, in its samples or, for a palette, in a table beside it.
    struct Form {
        const char* why;
        int colourType;
        int bitDepth;
        bool interlaced;
        bool grey;
        bool alpha;
    };
    const Form forms[] = {
        {"RGB", PNG_COLOR_TYPE_RGB, 8, false, false, false},
        {"RGB interlaced", PNG_COLOR_TYPE_RGB, 8, true, false, false},
        {"RGBA 16-bit", PNG_COLOR_TYPE_RGBA, 16, false, false, true},
        {"grey", PNG_COLOR_TYPE_GRAY, 8, false, true, false},
        {"grey 2-bit", PNG_COLOR_TYPE_GRAY, 2, false, true, false},
        {"grey 16-bit interlaced", PNG_COLOR_TYPE_GRAY, 16, true, true, false},
        {"grey-alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, true, true},
        {"palette 2-bit", PNG_COLOR_TYPE_PALETTE, 2, false, false, false},
        {"palette with tRNS", PNG_COLOR_TYPE_PALETTE, 8, false, false, true},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.why);
        PngFile picture{kW, kH, f.colourType, f.bitDepth, f.interlaced};
        std::vector<uint8_t> rgba;
        BitWriter bits;  // samples most significant bit first, rows padded to bytes
        // Turns an 8-bit value into one of the file's depth without loss. At 16 bits the byte is
        // repeated, 200 becoming 0xC8C8, so taking the high byte gives 200 again. At 2 bits the
        // top bits remain, 170 >> 6 = 2, which widens back to 2 x 85 = 170; this works because the
        // greys are multiples of 85.
        const auto sample = [&](uint32_t value) {
            if (f.bitDepth == 16)
                bits.bits(value * 257, 16);
            else
                bits.bits(value >> (8 - f.bitDepth), f.bitDepth);
        };
        for (uint32_t y = 0; y < kH; ++y) {
            for (uint32_t x = 0; x < kW; ++x) {
                const uint32_t i = indexAt(x, y);
                const png_color c = f.grey ? png_color{greys[i], greys[i], greys[i]} : colours[i];
                const uint8_t a = f.alpha ? alphas[i] : 0x80;
                rgba.insert(rgba.end(), {c.red, c.green, c.blue, a});
                if (f.colourType == PNG_COLOR_TYPE_PALETTE) {
                    // The index goes in as it is. Passed through sample it would be shifted right
                    // by 6 at depth 2 and end up 0.
                    bits.bits(i, f.bitDepth);
                } else if (f.grey) {
                    sample(greys[i]);
                    if (f.alpha) sample(a);
                } else {
                    sample(c.red), sample(c.green), sample(c.blue);
                    if (f.alpha) sample(a);
                }
            }
            bits.alignToByte();
        }
        picture.rows = bits.quadwords(0);
        // The bit count is a multiple of 8 because the last row was aligned too. Three rows of 10
        // bits, padded to 16, give 6 bytes.
        picture.rows.resize(bits.bitCount() / 8);
        if (f.colourType == PNG_COLOR_TYPE_PALETTE) {
            picture.palette.assign(std::begin(colours), std::end(colours));
            // The palette without this table is the case where a paletted file has no alpha and
            // must read as 0x80.
            if (f.alpha) picture.paletteAlpha.assign(std::begin(alphas), std::end(alphas));
        }
        const std::optional<ReplacementImage> image =
            ReadReplacementImage(Png("form.png", picture).string(), true, {16384, false, false});
        // The texels in rgba already hold 0x80 where the form has no alpha, so the reference
        // stores that value as ordinary alpha.
        const std::optional<ReplacementImage> reference = ReadReplacementImage(
            Png("reference.png", {kW, kH, PNG_COLOR_TYPE_RGBA, 8, false, rgba}).string(), true, {16384, false, false});
        ASSERT_TRUE(reference);
        // The reference is compared with the source texels first, so that an error common to both
        // reads cannot pass as agreement.
        EXPECT_EQ(reference->data, rgba);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, kW);
        EXPECT_EQ(image->pitch, kW * 4);
        EXPECT_EQ(image->data, reference->data);
    }
}

TEST(ReplacementAlphaRanges, BlockFormatsGiveTheAlphaTheirDefinitionsGive) {
    // BC3: two endpoint alphas, then sixteen 3-bit codes.
    const auto bc3 = [](uint8_t a0, uint8_t a1, uint32_t evenCode, uint32_t oddCode) {
        // Writes the 64 alpha bits; the colour half of the block stays zero, as it has no part in
        // the range. Texels with an even number get evenCode, the others oddCode.
        BlockWriter block;
        block.bits(a0, 8).bits(a1, 8);
        for (int i = 0; i < 16; ++i) block.bits(i % 2 ? oddCode : evenCode, 3);
        return block.bytes();
    };
    // BC7 mode 6: 7-bit endpoints with a p-bit each, 4-bit indices (texel 0's has 3 bits). Alpha endpoints
    // 0x10 with p-bit 1 and 0x70 with 0 are 33 and 224; indices 5 and 9 weigh 21 and 38 of 64:
    // (43 x 33 + 21 x 224 + 32) >> 6 = 96 and (26 x 33 + 38 x 224 + 32) >> 6 = 146.
    BlockWriter mode6;
    // A BC7 mode is the position of the lowest set bit, so mode 6 is six zeros and a one, 0x40 in
    // 7 bits. The fields add up to 7 + 42 + 14 + 2 + 3 + 60 = 128 bits.
    mode6.bits(0x40, 7).bits(0, 6 * 7).bits(0x10, 7).bits(0x70, 7).bits(1, 1).bits(0, 1).bits(5, 3);
    for (int i = 1; i < 16; ++i) mode6.bits(i % 2 ? 9 : 5, 4);
    // BC7 mode 7, partition 0 (texels 2, 3, 6, 7, ... in subset 1): 5-bit alpha endpoints with p-bits 1, so
    // subset 0's (3, 3) become 6-bit 7, widened 0x1C, and subset 1's (31, 31) become 63, widened 255. Every
    // index is 0.
    BlockWriter mode7;
    mode7.bits(0x80, 8).bits(0, 6).bits(0, 3 * 4 * 5).bits(3, 5).bits(3, 5).bits(31, 5).bits(31, 5).bits(0xF, 4);
    // BC7 mode 5, rotation 1: alpha comes from the red endpoints, 7-bit 0 and 127 widened to 0 and 255, through
    // the colour indices. Texel 0's index has one bit: 1 weighs 21, giving (21 x 255 + 32) >> 6 = 84; the
    // others are 3, weighing 64.
    BlockWriter mode5;
    // The block's own alpha endpoints are both 9, so a reader that ignored the rotation would
    // report 9 to 9 and fail. The 31 bits of the alpha indices are left unwritten.
    mode5.bits(0x20, 6).bits(1, 2).bits(0, 7).bits(127, 7).bits(0, 4 * 7).bits(9, 8).bits(9, 8).bits(1, 1);
    for (int i = 1; i < 16; ++i) mode5.bits(3, 2);

    std::vector<uint8_t> bc2(16, 0);
    bc2[0] = 0xF0;  // texel 0 alpha 0, texel 1 alpha 15
    struct Case {
        const char* why;
        uint8_t format;
        std::vector<uint8_t> block;
        std::pair<uint8_t, uint8_t> alpha;
    };
    // The BC1 block has equal endpoints and all codes 3, the code that BC1 with one-bit alpha
    // makes transparent; the expected range is 255 all the same. A BC7 first byte of 0 names no
    // mode, and its texels count as alpha 0.
    const Case cases[] = {
        {"BC1", gs_texture_format::kBC1, std::vector<uint8_t>(8, 0xFF), {255, 255}},
        {"BC2 nibbles 0 and 15", gs_texture_format::kBC2, bc2, {0, 255}},
        {"BC3 codes 0 and 1", gs_texture_format::kBC3, bc3(255, 0, 0, 1), {0, 255}},
        {"BC3 code 2 between a0 > a1: (6 x 200 + 60) / 7", gs_texture_format::kBC3, bc3(200, 60, 2, 2), {180, 180}},
        {"BC3 code 2 between a0 <= a1: (4 x 10 + 20) / 5", gs_texture_format::kBC3, bc3(10, 20, 2, 2), {12, 12}},
        {"BC3 codes 6 and 7 when a0 <= a1", gs_texture_format::kBC3, bc3(10, 20, 6, 7), {0, 255}},
        {"BC7 first byte 0", gs_texture_format::kBC7, std::vector<uint8_t>(16, 0), {0, 0}},
        {"BC7 mode 1 has no alpha",
         gs_texture_format::kBC7,
         BlockWriter().bits(0x2, 2).bits(~0u, 32).bytes(),
         {255, 255}},
        {"BC7 mode 6", gs_texture_format::kBC7, mode6.bytes(), {96, 146}},
        {"BC7 mode 7", gs_texture_format::kBC7, mode7.bytes(), {0x1C, 255}},
        {"BC7 mode 5 rotated", gs_texture_format::kBC7, mode5.bytes(), {84, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ReplacementImage image;
        // The picture is one block, so the pitch is the block's size: 8 bytes for BC1 and 16 for
        // the others.
        image.width = image.height = 4;
        image.format = c.format;
        image.pitch = static_cast<uint32_t>(c.block.size());
        image.data = c.block;
        ComputeAlphaRange(image);
        EXPECT_EQ(std::make_pair(image.alphaMin, image.alphaMax), c.alpha);
    }
}

TEST_F(ReplacementLoaders, WrittenPngReadsBackAsThePixels) {
    constexpr uint32_t kW = 3, kH = 2, kPitch = 16;  // rows padded beyond their 12 bytes
    // The filler differs from the texels' bytes, so padding that slipped into the file would show
    // up in the comparison.
    std::vector<uint8_t> rows(kH * kPitch, 0xEE);
    std::vector<uint32_t> expected;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const uint8_t texel[4] = {uint8_t(x * 40), uint8_t(y * 90), uint8_t(x + y), uint8_t(0x80 + x)};
            std::memcpy(rows.data() + y * kPitch + x * 4, texel, 4);
            // Red is in the lowest byte, the order image.pixels is compared in. Alpha is widened
            // to unsigned first because 0x80 << 24 does not fit in an int.
            expected.push_back(texel[0] | texel[1] << 8 | texel[2] << 16 | uint32_t(texel[3]) << 24);
        }
    const fs::path path = temp / "written.png";
    ASSERT_TRUE(WriteRgbaPngFile(path.c_str(), kW, kH, rows.data(), kPitch, 1));
    // Read with the common image class instead of the replacement reader, so the writer is judged
    // apart from that reader's alpha handling.
    RgbaImage image;
    const FsUtil::ManagedFile file = FsUtil::OpenManagedFile(path.c_str(), "rb");
    ASSERT_TRUE(image.LoadFromFile(path.c_str(), file.get()));
    EXPECT_EQ(image.width, kW);
    EXPECT_EQ(image.height, kH);
    EXPECT_EQ(image.pixels, expected);
    // The picture must be the one entry in the folder, so a temporary file used while writing has
    // to be renamed or removed by then.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);  // no leftovers
}

}  // namespace
