// The vector column kernels against the scalar reference, on random data, for every family and parity.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "moltra/GS/GSColumnKernels.h"
#include "moltra/GS/GSSwizzle.h"
#include "tests/moltra/GS/GSTestMemory.h"

namespace {

// Checks the column pack, unpack and merge kernels byte for byte on generated data. The scalar
// pack is first tied to the block layout through GSInBlockOffset, and the scalar set then serves
// as the reference for the vector set. The multi-block and masked forms are checked in turn
// against results built from scalar kernels. The kernel tables are indexed by family and, for
// single columns, by parity, which is the column number's lowest bit. Where the vector set is
// absent, the single-column comparison is skipped and the other tests run on the scalar set alone.
constexpr GSColumnFamily kFamilies[] = {GSColumnFamily::Bits32, GSColumnFamily::Bits16, GSColumnFamily::Bits8,
                                        GSColumnFamily::Bits4};

// Null means that the vector set cannot run here, so callers test the pointer before using it.
const GSColumnKernels* vectorKernels() {
    return GSAvx2ColumnKernels();
}

TEST(GSColumnKernels, ScalarPackPlacesEachPixelAtItsInBlockOffset) {
    const auto& k = GSScalarColumnKernels();
    // Rows 0-1 of a C_32 block go to column 0: pixel (x, r) is word inBlock(x, r).
    uint32_t rows[2][8];
    // The values 0 to 15 are distinct, so a pixel that lands in the wrong word shows up as a
    // mismatch.
    for (uint32_t r = 0; r < 2; ++r)
        for (uint32_t x = 0; x < 8; ++x) rows[r][x] = r * 8 + x;
    uint32_t column[16] = {};
    // A source row is 8 pixels of 4 bytes, hence the pitch of 32. The second index is the even
    // parity, which column 0 uses.
    k.pack[0][0](reinterpret_cast<uint8_t*>(column), reinterpret_cast<const uint8_t*>(rows), 32);
    for (uint32_t r = 0; r < 2; ++r)
        for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(column[GSInBlockOffset(GSLayoutId::C32, x, r)], r * 8 + x);
}

// Both sets get identical input, and the vector result is compared with the scalar one before the
// round trip is tried, so a failure points at the step that broke.
TEST(GSColumnKernels, VectorAndScalarAgree) {
    const GSColumnKernels* v = vectorKernels();
    if (!v) GTEST_SKIP() << "no AVX2 on this processor";
    const GSColumnKernels& s = GSScalarColumnKernels();
    for (GSColumnFamily f : kFamilies)
        for (int parity = 0; parity < 2; ++parity)
            for (uint32_t seed = 0; seed < 20; ++seed) {
                SCOPED_TRACE(::testing::Message() << "family " << int(f) << " parity " << parity << " seed " << seed);
                const int fi = static_cast<int>(f);
                // The buffer leaves room for the shifted start: even four rows of 32 bytes end at
                // 3 + 3 * 48 + 32 = 179, within its 192 bytes.
                const auto src = gs_test::randomBytes(4 * 48, seed);
                const int pitch = 48;  // rows of a wider image, unaligned
                uint8_t a[64], b[64];
                s.pack[fi][parity](a, src.data() + 3, pitch);
                v->pack[fi][parity](b, src.data() + 3, pitch);
                ASSERT_EQ(0, std::memcmp(a, b, 64)) << "pack";

                // Both destinations start with the same random bytes and both kernels read the
                // scalar-packed column, so comparing the whole vectors covers the gaps between
                // rows as well as the pixels.
                auto ua = gs_test::randomBytes(4 * 40, seed + 100), ub = ua;
                s.unpack[fi][parity](a, ua.data() + 1, 40);
                v->unpack[fi][parity](a, ub.data() + 1, 40);
                ASSERT_EQ(ua, ub) << "unpack";  // also leaves the bytes between rows alone

                // Unpack inverts pack.
                std::vector<uint8_t> rows(4 * 32, 0);
                // The column in b came from the vector pack, so this round trip stays within the
                // vector set. The rows are now 32 bytes apart instead of 48, which is why they are
                // compared one at a time.
                v->unpack[fi][parity](b, rows.data(), 32);
                for (int r = 0; r < GSColumnRows(f); ++r)
                    ASSERT_EQ(0, std::memcmp(rows.data() + r * 32, src.data() + 3 + r * pitch, GSColumnRowBytes(f)));
            }
    // A column of 64 bytes holds 128 nibbles, and the output of 4 rows by 32 bytes has one byte
    // for each. The arrays start uninitialised, so the comparison relies on both kernels filling
    // them completely.
    for (int parity = 0; parity < 2; ++parity) {
        const auto column = gs_test::randomBytes(64, 9 + parity);
        uint8_t a[4][32], b[4][32];
        s.unpackNibbles[parity](column.data(), a[0], 32);
        v->unpackNibbles[parity](column.data(), b[0], 32);
        EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << "nibbles, parity " << parity;
    }
    // Both blocks start out equal, so bits that the merge keeps are compared too. The mask covers
    // half of a byte, so a merge that worked in whole bytes would differ from the scalar result.
    auto blockA = gs_test::randomBytes(256, 1), blockB = blockA;
    const auto image = gs_test::randomBytes(256, 2);
    s.mergeBlock32(blockA.data(), image.data(), 0x0F000000);
    v->mergeBlock32(blockB.data(), image.data(), 0x0F000000);
    EXPECT_EQ(blockA, blockB);
}

// The row forms move each listed block (or one column of it) as the column kernels do, in both sets.
TEST(GSColumnKernels, RowsOfBlocksMoveWhatTheColumnKernelsMove) {
    const GSColumnKernels& s = GSScalarColumnKernels();
    // The scalar set is tested as well, because its row forms are separate entries that must match
    // its own column kernels.
    std::vector<const GSColumnKernels*> sets = {&s};
    if (const GSColumnKernels* v = vectorKernels()) sets.push_back(v);
    // The numbers are out of order and not adjacent, so a kernel that assumed consecutive blocks
    // would fail. They include both ends of memory: block 16383 covers the bytes from 4194048 up
    // to 4194304.
    const uint32_t blocks[] = {5, 0, 16383, 77, 1};
    constexpr int kCount = 5;
    for (const GSColumnKernels* k : sets)
        for (GSColumnFamily f : kFamilies) {
            SCOPED_TRACE(::testing::Message() << "family " << int(f) << (k == &s ? " scalar" : " vector"));
            const int fi = static_cast<int>(f), rows = GSColumnRows(f), rowBytes = GSColumnRowBytes(f);
            // The 7 extra bytes leave a gap after each row and keep successive rows from sharing
            // an alignment.
            const int pitch = kCount * rowBytes + 7;
            const auto src = gs_test::randomBytes(static_cast<size_t>(pitch) * GSBlockHeight(f), 40 + fi);
            // The expected image is a copy of all of memory, so a write outside the listed blocks
            // fails the comparison too.
            std::vector<uint8_t> vm = gs_test::randomBytes(kGSMemoryBytes, 41), expected = vm;
            // Builds the expected result one column at a time. Column c sits 64 * c bytes into its
            // block and takes its rows from c * rows onward; with 2 rows per column, column 3
            // starts at source row 6.
            for (int i = 0; i < kCount; ++i)
                for (int c = 0; c < 4; ++c)
                    s.pack[fi][c & 1](expected.data() + blocks[i] * 256 + 64 * c,
                                      src.data() + i * rowBytes + c * rows * pitch, pitch);
            k->packBlocks[fi](vm.data(), blocks, kCount, src.data(), pitch);
            ASSERT_TRUE(vm == expected) << "packBlocks";

            // The 0xEE fill is a sentinel that makes a write into the gap after the first row
            // visible.
            std::vector<uint8_t> out(src.size(), 0xEE), back(src.size(), 0xEE);
            k->unpackBlocks[fi](vm.data(), blocks, kCount, out.data(), pitch);
            for (int r = 0; r < GSBlockHeight(f); ++r)
                ASSERT_EQ(0, std::memcmp(out.data() + r * pitch, src.data() + r * pitch, kCount * rowBytes))
                    << "row " << r;
            EXPECT_EQ(out[kCount * rowBytes], 0xEE);  // nothing written between the rows

            // These steps continue on the memory that packBlocks left, with vm and expected
            // changing together. Starting 3 bytes into the source supplies different pixels from
            // before, and the shift still fits because the gap is 7 bytes.
            for (int c = 0; c < 4; ++c) {
                const uint8_t* part = src.data() + 3;
                for (int i = 0; i < kCount; ++i)
                    s.pack[fi][c & 1](expected.data() + blocks[i] * 256 + 64 * c, part + i * rowBytes, pitch);
                k->packColumns[fi](vm.data(), blocks, kCount, c, part, pitch);
                ASSERT_TRUE(vm == expected) << "packColumns " << c;
                k->unpackColumns[fi](vm.data(), blocks, kCount, c, back.data(), pitch);
                for (int r = 0; r < rows; ++r)
                    ASSERT_EQ(0, std::memcmp(back.data() + r * pitch, part + r * pitch, kCount * rowBytes))
                        << "unpackColumns " << c << " row " << r;
            }
        }
}

// The masked forms change exactly the masked bytes: of the block or of the columns when packing, of the rows
// when unpacking.
TEST(GSColumnKernels, MaskedBlocksChangeOnlyTheMaskedBytes) {
    const GSColumnKernels& s = GSScalarColumnKernels();
    std::vector<const GSColumnKernels*> sets = {&s};
    if (const GSColumnKernels* v = vectorKernels()) sets.push_back(v);
    for (const GSColumnKernels* k : sets)
        for (GSColumnFamily f : kFamilies) {
            SCOPED_TRACE(::testing::Message() << "family " << int(f) << (k == &s ? " scalar" : " vector"));
            const int fi = static_cast<int>(f), rowBytes = GSColumnRowBytes(f), height = GSBlockHeight(f);
            const int pitch = rowBytes + 9;
            const auto src = gs_test::randomBytes(static_cast<size_t>(pitch) * height, 50 + fi);
            // The mask is random, so it generally mixes set and clear bits within a byte and the
            // merge has to work bit by bit.
            const auto mask = gs_test::randomBytes(256, 51 + fi);
            const auto before = gs_test::randomBytes(256, 52 + fi);
            // The unmasked scalar result supplies the new bits. Block number 0 lets this 256-byte
            // buffer stand in for memory.
            std::vector<uint8_t> packed(256), block = before;
            const uint32_t zero = 0;
            s.packBlocks[fi](packed.data(), &zero, 1, src.data(), pitch);
            k->packBlockMasked[fi](block.data(), src.data(), pitch, mask.data());
            // A set mask bit takes the packed bit and a clear one keeps the old bit. With before
            // 0x12, packed 0x34 and mask 0xF0 the result is 0x02 | 0x30 = 0x32.
            for (int i = 0; i < 256; ++i)
                ASSERT_EQ(block[i], (before[i] & ~mask[i]) | (packed[i] & mask[i])) << "block byte " << i;

            // The column form, two blocks of a row, each column, with the rows at their pitch and with every
            // row read from the first (a pitch of 0).
            const int runPitch = 2 * rowBytes, columnRows = GSColumnRows(f);
            const auto run = gs_test::randomBytes(static_cast<size_t>(runPitch) * columnRows, 53 + fi);
            std::vector<uint8_t> firstRow(run.size());
            // Repeats the first row at the normal pitch, which gives the reference kernel the same
            // pixels that a pitch of 0 reads.
            for (int r = 0; r < columnRows; ++r) std::copy_n(run.begin(), runPitch, firstRow.begin() + r * runPitch);
            // The reversed order sends the left half of the run to block 1, at byte 256, and the
            // right half to block 0.
            const uint32_t numbers[2] = {1, 0};
            for (int c = 0; c < 4; ++c)
                for (const bool samePitch : {true, false}) {
                    std::vector<uint8_t> vm(512), packedColumns(512);
                    for (int b = 0; b < 2; ++b) std::copy(before.begin(), before.end(), vm.begin() + 256 * b);
                    std::vector<uint8_t> expected = vm;
                    s.packColumns[fi](packedColumns.data(), numbers, 2, c, (samePitch ? run : firstRow).data(),
                                      runPitch);
                    // The column form uses just the first 64 mask bytes. They are indexed from the
                    // start of the column, not of the block, and serve both blocks and every
                    // column number.
                    for (int b = 0; b < 2; ++b)
                        for (int i = 0; i < 64; ++i) {
                            uint8_t& e = expected[256 * b + 64 * c + i];
                            e = static_cast<uint8_t>((e & ~mask[i]) | (packedColumns[256 * b + 64 * c + i] & mask[i]));
                        }
                    k->packColumnsMasked[fi](vm.data(), numbers, 2, c, run.data(), samePitch ? runPitch : 0,
                                             mask.data());
                    ASSERT_TRUE(vm == expected) << "column " << c << (samePitch ? " at its pitch" : " pitch 0");
                }

            std::vector<uint8_t> rows(src.size()), dst = src;
            s.unpackBlocks[fi](before.data(), &zero, 1, rows.data(), pitch);
            k->unpackBlockMasked[fi](before.data(), dst.data(), pitch, mask.data());
            // When unpacking, the mask describes one row and is reused for each row. Bytes in the
            // gap count as unmasked: with rows of 32 bytes and a pitch of 41, byte 73 is column 32
            // of row 1 and must keep its old value.
            for (size_t i = 0; i < dst.size(); ++i) {
                const int column = static_cast<int>(i % pitch);
                const uint8_t m = column < rowBytes ? mask[column] : 0;
                ASSERT_EQ(dst[i], (src[i] & ~m) | (rows[i] & m)) << "row byte " << i;
            }
        }
}

}  // namespace
