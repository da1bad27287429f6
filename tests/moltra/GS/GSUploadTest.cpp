// Image uploads: every writer stores exactly what the per-pixel path stores, whole or in pieces, on both
// kernel paths; the fast paths run only where their conditions hold.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSUploadWriters.h"
#include "tests/moltra/GS/GSTestMemory.h"

namespace {

using namespace gs_test;

// run() restores and compares just this many bytes. A write beyond it would stay in memory for the
// next run and go unseen by the comparison, so a new rectangle has to end below it in the widest
// format too.
constexpr size_t kWindow = 512 * 1024;  // every case stays within the first 64 pages

struct Format {
    const char* name;
    uint32_t code;
};
constexpr Format kFormats[] = {
    {"C_32", psm::C_32}, {"C_24", psm::C_24}, {"C_16", psm::C_16},   {"C_16S", psm::C_16S}, {"P_8", psm::P_8},
    {"P_4", psm::P_4},   {"P_8H", psm::P_8H}, {"P_4HL", psm::P_4HL}, {"P_4HH", psm::P_4HH}, {"Z_32", psm::Z_32},
    {"Z_24", psm::Z_24}, {"Z_16", psm::Z_16}, {"Z_16S", psm::Z_16S},
};

// Position and size are in pixels. bp and bw go unchanged into the destination register, where bw
// counts units of 64 pixels.
struct Rect {
    const char* name;
    int left, top, width, height;
    uint32_t bp, bw;
};
// The order matters: PerPixelPathStoresEachSourcePixelAtItsPixel takes entry 3 by index and needs
// a rectangle that writes no pixel twice. Entry 3 ends at column 81 of a buffer 3 * 64 = 192 wide,
// so it qualifies. The last entry would not, as its columns reach 152 in a buffer of 128.
constexpr Rect kRects[] = {
    {"aligned", 0, 0, 128, 64, 0, 2},
    {"unaligned", 3, 5, 61, 27, 37, 2},
    {"one_column", 1, 2, 1, 9, 64, 1},
    {"odd_width", 7, 1, 75, 20, 5, 3},
    {"band_from_row_5", 8, 5, 64, 20, 0, 2},
    {"past_column_2048", 2030, 0, 40, 10, 0, 1},
    {"wider_than_2048", 0, 0, 2056, 3, 0, 1},
    {"block_aligned_band", 16, 16, 96, 48, 32, 4},
    // Columns past the buffer's width land in the pages of later rows, which the same transfer writes again.
    {"wider_than_its_buffer", 3, 30, 150, 130, 0, 2},
};

// The register values as the writers take them, with the starting position and the total byte
// count. trxpos is built from the left edge alone; the top row reaches the writer through the
// position that run() sets up.
struct Transfer {
    uint64_t bitbltbuf, trxpos, trxreg;
    int x0, y0, bytes;
};

Transfer transferFor(const Format& f, const Rect& r) {
    return {destination(r.bp, r.bw, f.code),         dstPosition(r.left), size(r.width, r.height), r.left, r.top,
            transferBytes(f.code, r.width, r.height)};
}

// The final position is compared along with the memory, so a writer that stores the right pixels
// but stops at the wrong place still fails.
struct Result {
    std::vector<uint8_t> memory;
    int x, y;
    friend bool operator==(const Result&, const Result&) = default;
};

// Runs one format with one kernel choice. Each test uploads through run(), which starts from the
// same saved memory, so two results differ only through the writer or the way the data was cut.
class GSUpload : public ::testing::TestWithParam<std::tuple<Format, GSKernelChoice>> {
protected:
    void SetUp() override {
        mem = std::make_unique<GSLocalMemory>(std::get<1>(GetParam()));
        // The macro returns from SetUp and the test body is then not run, so initial may stay
        // empty here.
        if (std::get<1>(GetParam()) == GSKernelChoice::Detected && !GSAvx2ColumnKernels())
            GTEST_SKIP() << "no AVX2 on this processor";
        // The random background makes a write outside the rectangle, or a damaged neighbouring
        // bit, show up as a difference. The copy in initial is what run() puts back before an
        // upload.
        fillRandom(*mem, 11);
        initial.assign(mem->vm, mem->vm + kWindow);
    }
    const Format& format() const { return std::get<0>(GetParam()); }

    // Uploads data in pieces of the given sizes (the last piece takes the rest) with fn, from the initial
    // memory, and returns what the memory window and the position became.
    Result run(GSWriteImageFn fn, const Transfer& t, const std::vector<uint8_t>& data, const std::vector<int>& pieces) {
        // One memory serves all runs of a test. Without this restore, a pixel the second writer
        // missed would still hold the first writer's correct value and the comparison would pass.
        std::memcpy(mem->vm, initial.data(), kWindow);
        GSTransferPosition pos;
        pos.x = t.x0;
        pos.y = t.y0;
        int done = 0;
        // The same position object goes through all the calls, since it is what tells the writer
        // where to resume. The pieces must add up to less than t.bytes: with 100 bytes and pieces
        // of 30 and 20, the closing call below gets 50. An empty list makes that call the whole
        // upload.
        for (int piece : pieces) {
            fn(*mem, pos, data.data() + done, piece, t.bitbltbuf, t.trxpos, t.trxreg);
            done += piece;
        }
        fn(*mem, pos, data.data() + done, t.bytes - done, t.bitbltbuf, t.trxpos, t.trxreg);
        return {{mem->vm, mem->vm + kWindow}, pos.x, pos.y};
    }
    GSWriteImageFn writer() const { return GSPixelFormatTable[format().code].writeImage; }

    std::unique_ptr<GSLocalMemory> mem;
    std::vector<uint8_t> initial;
};

TEST_P(GSUpload, OneUploadEqualsThePerPixelPath) {
    for (const Rect& r : kRects) {
        SCOPED_TRACE(r.name);
        const Transfer t = transferFor(format(), r);
        const auto data = randomBytes(t.bytes, r.width * 31 + r.height);
        const Result reference = run(&GSUploadPixels, t, data, {});
        const Result fast = run(writer(), t, data, {});
        ASSERT_TRUE(fast == reference) << "position " << fast.x << "," << fast.y << " vs " << reference.x << ","
                                       << reference.y;
        // A 4-bit transfer of an odd pixel count covers one nibble more.
        const int64_t pixels = GSPixelFormatTable[format().code].transferBitsPerPixel == 4
                                   ? int64_t{t.bytes} * 2
                                   : int64_t{r.width} * r.height;
        // The expected end follows from the pixel count alone. For "unaligned" in a 4-bit format,
        // 61 * 27 = 1647 pixels need 824 bytes, which hold 1648 nibbles. The position therefore
        // ends one pixel into the row after the last, at 3 + 1 = 4 and 5 + 27 = 32. With an even
        // count it ends at the left edge.
        EXPECT_EQ(reference.x, r.left + pixels % r.width);
        EXPECT_EQ(reference.y, r.top + pixels / r.width);
    }
}

// Whole block rows longer than one run of block numbers, with ragged edges on both sides: the edge blocks
// merged in the same pass as the whole ones fall at the start of the first run and, for some formats, alone in
// the last one.
TEST_P(GSUpload, RowsLongerThanOneRunOfBlocksEqualThePerPixelPath) {
    // The buffer is 17 * 64 = 1088 pixels wide and the last column is 1028, so no pixel lands in a
    // later row's pages. In C_32 the rows 6 to 55 touch two rows of 17 pages, 34 in total, which
    // keeps the case inside the window.
    const Rect r{"longer_than_a_run", 5, 6, 1024, 50, 0, 17};
    const Transfer t = transferFor(format(), r);
    const auto data = randomBytes(t.bytes, 17);
    ASSERT_TRUE(run(writer(), t, data, {}) == run(&GSUploadPixels, t, data, {}));
}

// Other tests take the per-pixel path as their reference, so this one ties that path to the source
// data through the format's own readPixel.
TEST_P(GSUpload, PerPixelPathStoresEachSourcePixelAtItsPixel) {
    const Rect r = kRects[3];
    const Transfer t = transferFor(format(), r);
    const auto data = randomBytes(t.bytes, 5);
    // The returned copy is dropped because the upload is still in mem, where readPixel looks
    // below.
    run(&GSUploadPixels, t, data, {});
    const GSPixelFormatInfo& row = GSPixelFormatTable[format().code];
    const int bits = row.transferBitsPerPixel;
    // k counts source pixels across rows without a break, as rows carry no padding. In a 4-bit
    // format pixel 5 is the high nibble of byte 2: 5 >> 1 = 2 and (5 & 1) * 4 = 4.
    int64_t k = 0;
    for (int y = r.top; y < r.top + r.height; ++y)
        for (int x = r.left; x < r.left + r.width; ++x, ++k) {
            // Cleared for each pixel because the copy below fills just the low two or three bytes
            // in the 16-bit and 24-bit formats.
            uint32_t v = 0;
            if (bits == 4)
                v = (data[k >> 1] >> ((k & 1) * 4)) & 0xF;
            else
                std::memcpy(&v, data.data() + k * (bits / 8), bits / 8);
            ASSERT_EQ(row.readPixel(*mem, x, y, r.bp, r.bw), v) << x << "," << y;
        }
}

TEST_P(GSUpload, SplittingAtEveryByteGivesTheSameMemory) {
    const bool small = GSPixelFormatTable[format().code].transferBitsPerPixel <= 8;
    const bool nibbles = GSPixelFormatTable[format().code].transferBitsPerPixel == 4;
    // The size keeps whole blocks inside ragged edges while limiting the work, since the loop
    // below repeats the upload for nearly every byte. In P_4, columns 6 to 75 and rows 3 to 42
    // contain the 32 by 16 block at column 32, row 16. That transfer is 70 * 40 / 2 = 1400 bytes;
    // a 32-bit one is 36 * 21 * 4 = 3024.
    const Rect r{"split", 6, 3, nibbles ? 70 : 36, small ? 40 : 21, 37, 2};
    const Transfer t = transferFor(format(), r);
    const auto data = randomBytes(t.bytes, 77);
    const Result whole = run(writer(), t, data, {});
    ASSERT_TRUE(whole == run(&GSUploadPixels, t, data, {}));
    // Both pieces are non-empty. Many of the cuts fall inside a pixel or a row: in a 24-bit format
    // p = 4 ends one byte into the second pixel, which the next call has to complete.
    for (int p = 1; p < t.bytes; ++p) {
        const Result split = run(writer(), t, data, {p});
        ASSERT_TRUE(split == whole) << "split after byte " << p;
    }
}

TEST_P(GSUpload, ManySmallPiecesGiveTheSameMemory) {
    std::mt19937 rng(5);
    for (const Rect& r : kRects) {
        SCOPED_TRACE(r.name);
        const Transfer t = transferFor(format(), r);
        const auto data = randomBytes(t.bytes, 3);
        const Result whole = run(&GSUploadPixels, t, data, {});
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::vector<int> pieces;
            for (int done = 0;;) {
                // The first attempt uses pieces of 1 to 16 bytes, so many calls carry less than a
                // row; the other two go up to 700 bytes and mix short calls with ones spanning
                // several rows.
                const int piece = 1 + static_cast<int>(rng() % (attempt == 0 ? 16 : 700));
                // Stopping before the total is reached leaves at least one byte for the closing
                // call in run().
                if (done + piece >= t.bytes) break;
                pieces.push_back(piece);
                done += piece;
            }
            ASSERT_TRUE(run(writer(), t, data, pieces) == whole) << "attempt " << attempt;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, GSUpload,
                         ::testing::Combine(::testing::ValuesIn(kFormats),
                                            ::testing::Values(GSKernelChoice::Scalar, GSKernelChoice::Detected)),
                         [](const auto& info) {
                             // The result becomes part of the test's name, so it may hold only
                             // letters, digits and underscores and must differ for each pair of
                             // parameters.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == GSKernelChoice::Scalar ? "_scalar" : "_vector");
                         });

// PS24 and the codes without a format have no stored form: nothing is written and the position stays,
// through the per-pixel path and through the writer of their row alike.
TEST(GSUploadUnknownFormat, StoresNothingAndKeepsThePosition) {
    GSLocalMemory mem{GSKernelChoice::Detected};
    fillRandom(mem, 12);
    // The comparison covers the whole snapshot instead of the window, and one copy serves all the
    // rounds because memory must stay unchanged throughout.
    const auto before = snapshot(mem);
    for (const uint32_t code : {psm::PS24, 0x05u, 0x3Fu}) {
        SCOPED_TRACE(code);
        for (const GSWriteImageFn fn : {&GSUploadPixels, GSPixelFormatTable[code].writeImage}) {
            // 16384 bytes would fill the 64 by 64 rectangle at 32 bits a pixel, so the position
            // does not stay put for want of data.
            const auto data = randomBytes(64 * 64 * 4, code);
            GSTransferPosition pos;
            pos.x = 8;
            pos.y = 3;
            fn(mem, pos, data.data(), static_cast<int>(data.size()), destination(0, 2, code), dstPosition(8),
               size(64, 64));
            EXPECT_EQ(pos.x, 8);
            EXPECT_EQ(pos.y, 3);
            EXPECT_TRUE(snapshot(mem) == before);
        }
    }
}

// The formats that own only some bits of their words.
class GSUploadPartialFormat : public GSUpload {};

// Compares against the initial memory instead of the per-pixel path, so an error shared by both
// paths would still be caught.
TEST_P(GSUploadPartialFormat, NeverChangesBitsTheFormatDoesNotOwn) {
    const uint32_t owned = GSPixelFormatTable[format().code].storedBitsMask;
    for (const Rect& r : kRects) {
        SCOPED_TRACE(r.name);
        const Transfer t = transferFor(format(), r);
        const Result after = run(writer(), t, randomBytes(t.bytes, 8), {});
        // The mask describes one 32-bit word, so memory is walked word by word. Words outside the
        // rectangle are checked as well.
        for (size_t i = 0; i < kWindow; i += 4) {
            uint32_t before, now;
            std::memcpy(&before, initial.data() + i, 4);
            std::memcpy(&now, after.memory.data() + i, 4);
            ASSERT_EQ(before & ~owned, now & ~owned) << "word " << i / 4;
        }
    }
}

// A separate list, because a format that owns all 32 bits has ~owned equal to 0 and would pass
// with nothing checked.
constexpr Format kPartialFormats[] = {
    {"C_24", psm::C_24}, {"Z_24", psm::Z_24}, {"P_8H", psm::P_8H}, {"P_4HL", psm::P_4HL}, {"P_4HH", psm::P_4HH}};

INSTANTIATE_TEST_SUITE_P(PartialFormats, GSUploadPartialFormat,
                         ::testing::Combine(::testing::ValuesIn(kPartialFormats),
                                            ::testing::Values(GSKernelChoice::Scalar, GSKernelChoice::Detected)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == GSKernelChoice::Scalar ? "_scalar" : "_vector");
                         });

// Scalar kernels that count their calls, to see which paths an upload takes.
struct Counts {
    // packs and unpacks count columns, four to a block. columnMerges counts blocks given a masked
    // column, and merges counts calls of the 32-bit block merge. Kernels that kCounting takes
    // directly from the scalar table, such as packBlockMasked, leave no trace here.
    int packs = 0, unpacks = 0, merges = 0, columnMerges = 0;
} g_counts;

// The table holds plain function pointers, which can carry no state. Each slot therefore needs its
// own instance with its indices fixed at compile time, and the counts live in a global.
template <int F, int P>
void countingPack(uint8_t* c, const uint8_t* s, int pitch) {
    ++g_counts.packs;
    GSScalarColumnKernels().pack[F][P](c, s, pitch);
}
template <int F, int P>
void countingUnpack(const uint8_t* c, uint8_t* d, int pitch) {
    ++g_counts.unpacks;
    GSScalarColumnKernels().unpack[F][P](c, d, pitch);
}
// The row forms count one call per column they move.
template <int F>
void countingPackBlocks(uint8_t* vm, const uint32_t* blocks, int count, const uint8_t* src, int pitch) {
    g_counts.packs += 4 * count;
    GSScalarColumnKernels().packBlocks[F](vm, blocks, count, src, pitch);
}
template <int F>
void countingUnpackBlocks(const uint8_t* vm, const uint32_t* blocks, int count, uint8_t* dst, int pitch) {
    g_counts.unpacks += 4 * count;
    GSScalarColumnKernels().unpackBlocks[F](vm, blocks, count, dst, pitch);
}
template <int F>
void countingPackColumns(uint8_t* vm, const uint32_t* blocks, int count, int column, const uint8_t* src, int pitch) {
    // One column is moved in each of count blocks, so this adds count where the whole-block form
    // adds 4 * count.
    g_counts.packs += count;
    GSScalarColumnKernels().packColumns[F](vm, blocks, count, column, src, pitch);
}
template <int F>
void countingUnpackColumns(const uint8_t* vm, const uint32_t* blocks, int count, int column, uint8_t* dst, int pitch) {
    g_counts.unpacks += count;
    GSScalarColumnKernels().unpackColumns[F](vm, blocks, count, column, dst, pitch);
}
template <int F>
void countingPackColumnsMasked(uint8_t* vm, const uint32_t* blocks, int count, int column, const uint8_t* src,
                               int pitch, const uint8_t* mask) {
    g_counts.columnMerges += count;
    GSScalarColumnKernels().packColumnsMasked[F](vm, blocks, count, column, src, pitch, mask);
}
void countingMerge(uint8_t* b, const uint8_t* i, uint32_t m) {
    ++g_counts.merges;
    GSScalarColumnKernels().mergeBlock32(b, i, m);
}

// The entries are matched to the members of GSColumnKernels by position. Two neighbours of the
// same type could be swapped without a compile error, so a change to that struct's order has to be
// repeated here.
const GSColumnKernels kCounting = {
    {{&countingPack<0, 0>, &countingPack<0, 1>},
     {&countingPack<1, 0>, &countingPack<1, 1>},
     {&countingPack<2, 0>, &countingPack<2, 1>},
     {&countingPack<3, 0>, &countingPack<3, 1>}},
    {{&countingUnpack<0, 0>, &countingUnpack<0, 1>},
     {&countingUnpack<1, 0>, &countingUnpack<1, 1>},
     {&countingUnpack<2, 0>, &countingUnpack<2, 1>},
     {&countingUnpack<3, 0>, &countingUnpack<3, 1>}},
    {&countingPackBlocks<0>, &countingPackBlocks<1>, &countingPackBlocks<2>, &countingPackBlocks<3>},
    {&countingUnpackBlocks<0>, &countingUnpackBlocks<1>, &countingUnpackBlocks<2>, &countingUnpackBlocks<3>},
    {&countingPackColumns<0>, &countingPackColumns<1>, &countingPackColumns<2>, &countingPackColumns<3>},
    {&countingUnpackColumns<0>, &countingUnpackColumns<1>, &countingUnpackColumns<2>, &countingUnpackColumns<3>},
    {GSScalarColumnKernels().packBlockMasked[0], GSScalarColumnKernels().packBlockMasked[1],
     GSScalarColumnKernels().packBlockMasked[2], GSScalarColumnKernels().packBlockMasked[3]},
    {GSScalarColumnKernels().unpackBlockMasked[0], GSScalarColumnKernels().unpackBlockMasked[1],
     GSScalarColumnKernels().unpackBlockMasked[2], GSScalarColumnKernels().unpackBlockMasked[3]},
    {&countingPackColumnsMasked<0>, &countingPackColumnsMasked<1>, &countingPackColumnsMasked<2>,
     &countingPackColumnsMasked<3>},
    {GSScalarColumnKernels().unpackNibbles[0], GSScalarColumnKernels().unpackNibbles[1]},
    &countingMerge,
    GSScalarColumnKernels().expand24,
    GSScalarColumnKernels().expand16,
    GSScalarColumnKernels().lookup8,
    GSScalarColumnKernels().lookup8NoGather,
    GSScalarColumnKernels().lookup4,
    GSScalarColumnKernels().lookupWord,
    GSScalarColumnKernels().lookupWordNoGather,
    GSScalarColumnKernels().indexOfWord,
    GSKernelPath::Scalar,
};

// Installs the counting kernels for the length of one test. mem is a member and so is constructed
// before SetUp, which makes the counting table the last one installed.
class GSUploadPaths : public ::testing::Test {
protected:
    void SetUp() override {
        GSLocalMemory::UseKernels(kCounting);
        g_counts = {};
    }
    // The kernel table is set through a static call and outlives the fixture, so without this
    // later tests could go on running the counting kernels.
    void TearDown() override { GSLocalMemory::UseKernels(GSScalarColumnKernels()); }
    // Announces a rectangle of the full height but sends only the bytes of the first rows rows,
    // which lets a test stop partway. Counters restart on each call. Memory does not, so callers
    // should judge by the counts and the position.
    Counts upload(uint32_t code, int left, int top, int width, int height, int rows, GSTransferPosition* at = nullptr) {
        g_counts = {};
        GSTransferPosition pos;
        pos.x = left;
        pos.y = top;
        const auto data = randomBytes(transferBytes(code, width, height), 1);
        GSPixelFormatTable[code].writeImage(mem, pos, data.data(), transferBytes(code, width, rows),
                                            destination(0, 4, code), dstPosition(left), size(width, height));
        if (at) *at = pos;
        return g_counts;
    }
    GSLocalMemory mem{GSKernelChoice::Scalar};
};

TEST_F(GSUploadPaths, BandNeedsOneWholeBlockColumn) {
    EXPECT_GT(upload(psm::C_32, 0, 0, 8, 8, 8).packs, 0);
    // Columns 1 to 8 touch two blocks of eight columns and fill neither: the left edge rounds up
    // to 8 and the end, 9, rounds down to 8.
    EXPECT_EQ(upload(psm::C_32, 1, 0, 8, 8, 8).packs, 0);  // La = Ra = 8
    EXPECT_GT(upload(psm::P_4, 0, 0, 32, 16, 16).packs, 0);
    // The first 32 columns would fill a block, but a row of 33 pixels takes 16.5 bytes, so the
    // second row starts in the high nibble of byte 16.
    EXPECT_EQ(upload(psm::P_4, 0, 0, 33, 16, 16).packs, 0);  // odd width: per pixel
}

TEST_F(GSUploadPaths, BandFromRow5FinishesAtRow25) {
    GSTransferPosition pos;
    // A C_32 column is two rows high. Row 5 shares its column with row 4, and row 24 with row 25,
    // neither of which belongs to the upload. The 64 pixels span 8 blocks, which gives 8 masked
    // columns at each end.
    const Counts c = upload(psm::C_32, 0, 5, 64, 20, 20, &pos);
    EXPECT_EQ(pos.x, 0);
    EXPECT_EQ(pos.y, 25);
    // Row 5 and row 24 are merged into their columns under a mask, nothing is unpacked; the rest is packed
    // whole.
    EXPECT_EQ(c.columnMerges, 2 * 8);
    EXPECT_EQ(c.unpacks, 0);
}

TEST_F(GSUploadPaths, WholeBlockPathNeedsWholeBlockRowsAndColumns) {
    // Columns 8 to 71 are 8 blocks and 16 rows are 2 block rows, hence 16 merges. The next two
    // cases expect none at all: with 15 rows sent, even the complete first block row is left to
    // another path, and a left edge of 4 is not on a block boundary.
    EXPECT_EQ(upload(psm::C_24, 8, 0, 64, 16, 16).merges, 16);
    EXPECT_EQ(upload(psm::C_24, 8, 0, 64, 16, 15).merges, 0);
    EXPECT_EQ(upload(psm::C_24, 4, 0, 64, 16, 16).merges, 0);
    EXPECT_EQ(upload(psm::P_4HH, 0, 8, 8, 8, 8).merges, 1);
    EXPECT_EQ(upload(psm::P_4HL, 0, 0, 1, 8, 8).merges, 0);
}

TEST_F(GSUploadPaths, FourBitRowsOfOddWidthContinueTheNibbleStream) {
    // The low nibble comes first, so the stream reads 1, 2, 3, 4, 5, 6. Rows are three pixels
    // wide: the first takes 1 to 3 and the second starts in the middle of byte 1.
    const uint8_t data[3] = {0x21, 0x43, 0x65};
    GSTransferPosition pos;
    pos.x = 10;
    pos.y = 4;
    // Zeroed so that the check of pixel 13, just right of the rectangle, can tell that nothing was
    // stored there.
    std::memset(mem.vm, 0, 64 * 1024);
    GSPixelFormatTable[psm::P_4].writeImage(mem, pos, data, 3, destination(0, 2, psm::P_4), dstPosition(10),
                                            size(3, 2));
    const auto& row = GSPixelFormatTable[psm::P_4];
    EXPECT_EQ(row.readPixel(mem, 10, 4, 0, 2), 1u);
    EXPECT_EQ(row.readPixel(mem, 12, 4, 0, 2), 3u);
    EXPECT_EQ(row.readPixel(mem, 10, 5, 0, 2), 4u);  // high nibble of the second byte
    EXPECT_EQ(row.readPixel(mem, 11, 5, 0, 2), 5u);  // low nibble of the third
    EXPECT_EQ(row.readPixel(mem, 13, 5, 0, 2), 0u);
    EXPECT_EQ(pos.x, 10);
    EXPECT_EQ(pos.y, 6);
}

TEST_F(GSUploadPaths, PartialTwentyFourBitPixelIsKeptForTheNextPiece) {
    const uint8_t data[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    GSTransferPosition pos;
    const uint64_t b = destination(0, 1, psm::C_24);
    // Four bytes make one whole pixel and leave 0x44 over. The position moves on by the whole
    // pixel alone, and the spare byte waits in pos, so the next call must be given the same
    // object.
    GSPixelFormatTable[psm::C_24].writeImage(mem, pos, data, 4, b, dstPosition(0), size(2, 1));
    EXPECT_EQ(pos.x, 1);
    EXPECT_EQ(pos.stagedBytes, 1u);
    GSPixelFormatTable[psm::C_24].writeImage(mem, pos, data + 4, 2, b, dstPosition(0), size(2, 1));
    // The staged 0x44 becomes the lowest byte, followed by 0x55 and 0x66 from the second piece.
    EXPECT_EQ(GSPixelFormatTable[psm::C_24].readPixel(mem, 1, 0, 0, 1), 0x665544u);
    EXPECT_EQ(pos.stagedBytes, 0u);
    EXPECT_EQ(pos.y, 1);
}

}  // namespace

namespace {

// The partial-row writer against the edge writer (pixel by pixel) over the same columns and rows.
template <uint32_t Psm>
void expectPartialRowsMatchEdge(int y, int n, int x0, int x1) {
    // Runs both writers on identical starting memory and compares all of it. The callers pass x0
    // and x1 on block boundaries of their format, for instance multiples of 32 for P_4.
    GSLocalMemory mem{GSKernelChoice::Detected};
    gs_test::fillRandom(mem, 31);
    const auto initial = gs_test::snapshot(mem);
    const int bits = GSPixelFormatTable[Psm].transferBitsPerPixel;
    // The source holds just the columns from x0 up to x1, with no gap between rows. In P_4, 64
    // columns give 64 * 4 / 8 = 32 bytes a row.
    const int pitch = (x1 - x0) * bits / 8;
    const auto src = gs_test::randomBytes(static_cast<size_t>(pitch) * n, 32);
    const uint64_t b = gs_test::destination(64, 4, Psm);
    GSUploadPartialRows<Psm>(mem, x0, x1, y, n, src.data(), x0, pitch, b);
    const auto partial = gs_test::snapshot(mem);
    // Needed before the second writer: otherwise anything the first one stored outside its rows
    // would be in both snapshots and go unnoticed.
    std::copy(initial.begin(), initial.end(), mem.vm);
    GSUploadEdge<Psm>(mem, x0, x1, y, n, src.data(), x0, pitch, b);
    EXPECT_TRUE(partial == gs_test::snapshot(mem));
}

TEST(GSUploadWriters, PartialRowsKeepTheRowsTheyDoNotCover) {
    expectPartialRowsMatchEdge<psm::C_32>(5, 1, 8, 40);  // one odd row: its even neighbour is kept
    // Columns are two rows high here: rows 2 to 5 fill two of them and row 6 covers half of the
    // next.
    expectPartialRowsMatchEdge<psm::Z_16S>(2, 5, 16, 48);
    expectPartialRowsMatchEdge<psm::P_8>(6, 7, 16, 64);  // 2 merged, 4 whole, 1 merged
    // Rows 13 to 15 lie in the four-row column that starts at row 12, so three rows are stored and
    // row 12 is kept.
    expectPartialRowsMatchEdge<psm::P_4>(13, 3, 32, 96);
}

TEST(GSUploadWriters, NamedColumnKernelsInvertEachOther) {
    GSLocalMemory mem{GSKernelChoice::Detected};
    const auto rows = gs_test::randomBytes(4 * 32, 3);
    uint8_t block[256] = {}, back[4 * 32] = {};
    // The first argument is a row, and any row of a column selects that column. Packing with 6 and
    // unpacking with 5 must therefore both reach rows 4 to 7.
    GSPackColumn8(6, block, rows.data(), 32);  // rows 4-7: column 1
    // Column 0 takes the first 64 bytes of the block, which must still be zero after column 1 is
    // packed.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
    GSUnpackColumn8(5, block, back, 32);
    // A column of this format is 16 pixels wide, so just the first 16 bytes of each 32-byte row
    // make the round trip.
    for (int r = 0; r < 4; ++r) EXPECT_EQ(0, std::memcmp(back + r * 32, rows.data() + r * 32, 16));
}

}  // namespace
