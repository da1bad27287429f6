#pragma once

// The block, column-group, partial-row and edge writers of the band uploads, and the block pointers they
// use. Every writer stores each pixel at the address the format's pixel address gives, exactly as the
// per-pixel path would; they exist for speed.
//
// Arguments: the memory, the first and the end column [x0, x1), the first row y, the row count n, the
// source of the first row, the source's left column L (pixel X of a row lies (X - L) pixels into it),
// the source pitch in bytes, and BITBLTBUF (DBP, DBW).

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "moltra/GS/GSFormats.h"
#include "moltra/GS/GSLocalMemory.h"

namespace gs_upload_detail {

template <uint32_t Psm>
struct Band {
    using F = GSFormat<Psm>;
    static constexpr GSColumnFamily family = F::family;
    static constexpr int bits = F::transferBits;  // equal to the stored bits for the band formats
    static constexpr int blockWidth = GSBlockWidth(family);
    static constexpr int blockHeight = GSBlockHeight(family);
    static constexpr int columnRows = GSColumnRows(family);
    static constexpr int columnRowBytes = GSColumnRowBytes(family);

    // Source bytes of pixel X of a row starting at column left (X - left is even for P_4).
    static const uint8_t* at(const uint8_t* row, int x, int left) { return row + (x - left) * bits / 8; }
    static const GSSwizzleLayout& layout() { return GSLayout(F::layout); }
};

// The mask, in a column's arrangement, of the bytes that row r (0 to GSColumnRows - 1) of the column holds.
template <uint32_t Psm>
inline void columnRowMask(int parity, int r, uint8_t* mask) {
    using B = Band<Psm>;
    alignas(32) uint8_t rows[4][32] = {};
    std::memset(rows[r], 0xFF, B::columnRowBytes);
    GSLocalMemory::Kernels().pack[static_cast<int>(B::family)][parity](mask, rows[0], 32);
}

}  // namespace gs_upload_detail

template <uint32_t Psm>
uint8_t* GSBlockPointer(GSLocalMemory& mem, int x, int y, uint32_t dbp, uint32_t dbw) {
    const GSSwizzleLayout& l = gs_upload_detail::Band<Psm>::layout();
    return mem.vm + static_cast<size_t>(l.blockNumber(dbp, l.pagesPerRow(dbw), x, y)) * kGSBlockBytes;
}

template <uint32_t Psm>
void GSUploadBlocks(GSLocalMemory& mem, int x0, int x1, int y, int n, const uint8_t* src, int left, int pitch,
                    uint64_t bitbltbuf) {
    using B = gs_upload_detail::Band<Psm>;
    const GSBitbltbuf regs{bitbltbuf};
    const GSSwizzleLayout& l = B::layout();
    const auto pack = GSLocalMemory::Kernels().packBlocks[static_cast<int>(B::family)];
    for (; n >= B::blockHeight; n -= B::blockHeight, y += B::blockHeight, src += B::blockHeight * pitch)
        GSForEachBlockRun(
            l, regs.dbp(), l.pagesPerRow(regs.dbw()), x0, x1, y,
            [&](const uint32_t* blocks, int count, int x) { pack(mem.vm, blocks, count, B::at(src, x, left), pitch); });
}

template <uint32_t Psm>
void GSUploadColumns(GSLocalMemory& mem, int x0, int x1, int y, int n, const uint8_t* src, int left, int pitch,
                     uint64_t bitbltbuf) {
    using B = gs_upload_detail::Band<Psm>;
    const GSBitbltbuf regs{bitbltbuf};
    const GSSwizzleLayout& l = B::layout();
    const auto pack = GSLocalMemory::Kernels().packColumns[static_cast<int>(B::family)];
    for (; n >= B::columnRows; n -= B::columnRows, y += B::columnRows, src += B::columnRows * pitch) {
        const int c = (y / B::columnRows) & 3;
        GSForEachBlockRun(l, regs.dbp(), l.pagesPerRow(regs.dbw()), x0, x1, y,
                          [&](const uint32_t* blocks, int count, int x) {
                              pack(mem.vm, blocks, count, c, B::at(src, x, left), pitch);
                          });
    }
}

template <uint32_t Psm>
void GSUploadPartialRows(GSLocalMemory& mem, int x0, int x1, int y, int n, const uint8_t* src, int left, int pitch,
                         uint64_t bitbltbuf) {
    using B = gs_upload_detail::Band<Psm>;
    const GSBitbltbuf regs{bitbltbuf};
    const GSSwizzleLayout& l = B::layout();
    // Rows of a column that the part covers only in part are merged into it one row at a time, under the
    // mask of that row's bytes, each read from its own source row alone (a pitch of 0). The rows share the
    // column's blocks, so the blocks are walked once.
    const auto packMasked = GSLocalMemory::Kernels().packColumnsMasked[static_cast<int>(B::family)];
    auto merge = [&](int rows) {
        const int c = (y / B::columnRows) & 3;
        alignas(32) uint8_t masks[B::columnRows][64];
        for (int r = 0; r < rows; ++r) gs_upload_detail::columnRowMask<Psm>(c & 1, (y + r) % B::columnRows, masks[r]);
        GSForEachBlockRun(l, regs.dbp(), l.pagesPerRow(regs.dbw()), x0, x1, y,
                          [&](const uint32_t* blocks, int count, int x) {
                              for (int r = 0; r < rows; ++r)
                                  packMasked(mem.vm, blocks, count, c, B::at(src + r * pitch, x, left), 0, masks[r]);
                          });
        y += rows;
        n -= rows;
        src += rows * pitch;
    };
    if (y % B::columnRows != 0) merge(std::min(B::columnRows - y % B::columnRows, n));
    if (n >= B::columnRows) {
        const int whole = n - n % B::columnRows;
        GSUploadColumns<Psm>(mem, x0, x1, y, whole, src, left, pitch, bitbltbuf);
        y += whole;
        n -= whole;
        src += whole * pitch;
    }
    if (n > 0) merge(n);
}

namespace gs_upload_detail {

// Stores the pixels x0 .. x1 - 1 of rows y .. y + n - 1, all inside one block: the block is unpacked into
// linear rows, the pixels are put in, and the block is packed back.
template <uint32_t Psm>
void mergeIntoBlock(GSLocalMemory& mem, uint32_t block, int x0, int x1, int y, int n, const uint8_t* src, int pitch) {
    using B = Band<Psm>;
    const GSColumnKernels& k = GSLocalMemory::Kernels();
    constexpr int family = static_cast<int>(B::family);
    alignas(32) uint8_t image[256];
    const int bx = x0 & ~(B::blockWidth - 1), by = y & (B::blockHeight - 1);
    k.unpackBlocks[family](mem.vm, &block, 1, image, B::columnRowBytes);
    const size_t bytes = static_cast<size_t>(x1 - x0) * B::bits / 8;
    uint8_t* row = image + by * B::columnRowBytes + (x0 - bx) * B::bits / 8;
    for (int r = 0; r < n; ++r) GSCopyShort(row + r * B::columnRowBytes, src + r * pitch, bytes);
    k.packBlocks[family](mem.vm, &block, 1, image, B::columnRowBytes);
}

}  // namespace gs_upload_detail

// Columns x0 .. x1 - 1 of rows y .. y + n - 1, block by block: each block the part touches is merged whole.
// P_4 parts that begin or end inside a byte of the source or of the block go pixel by pixel.
template <uint32_t Psm>
void GSUploadEdge(GSLocalMemory& mem, int x0, int x1, int y, int n, const uint8_t* src, int left, int pitch,
                  uint64_t bitbltbuf) {
    using B = gs_upload_detail::Band<Psm>;
    const GSBitbltbuf regs{bitbltbuf};
    const GSSwizzleLayout& l = B::layout();
    const uint32_t ppr = l.pagesPerRow(regs.dbw());
    if (x0 >= x1) return;
    if (B::bits == 4 && ((x0 | x1 | left) & 1) != 0) {
        for (int r = 0; r < n; ++r, ++y, src += pitch) {
            const uint32_t base = l.rowBase(regs.dbp(), ppr, y);
            const uint32_t* columns = l.columnOffsets[y & l.columnSelectMask];
            for (int x = x0; x < x1; ++x) {
                const int j = x - left;
                GSStoreValue<Psm>(mem.vm, (base + columns[GSColumnIndex(x)]) ^ l.pixelXor,
                                  (src[j >> 1] >> ((j & 1) * 4)) & 0xF);
            }
        }
        return;
    }
    for (int done = 0; done < n;) {
        const int yy = y + done;
        const int rows = std::min(B::blockHeight - (yy & (B::blockHeight - 1)), n - done);
        for (int x = x0; x < x1;) {
            const int end = std::min(x1, (x & ~(B::blockWidth - 1)) + B::blockWidth);
            gs_upload_detail::mergeIntoBlock<Psm>(mem, l.blockNumber(regs.dbp(), ppr, x, yy), x, end, yy, rows,
                                                  B::at(src + done * pitch, x, left), pitch);
            x = end;
        }
        done += rows;
    }
}

namespace gs_upload_detail {

// The mask, in the block's arrangement, of pixels x0 .. x1 - 1 (inside one block column) of every row of a
// block.
template <uint32_t Psm>
void edgeMask(int x0, int x1, uint8_t* mask) {
    using B = Band<Psm>;
    alignas(32) uint8_t rows[256] = {};
    const int bx = x0 & ~(B::blockWidth - 1);
    for (int r = 0; r < B::blockHeight; ++r)
        std::memset(rows + r * B::columnRowBytes + (x0 - bx) * B::bits / 8, 0xFF, size_t(x1 - x0) * B::bits / 8);
    const uint32_t first = 0;
    GSLocalMemory::Kernels().packBlocks[static_cast<int>(B::family)](mask, &first, 1, rows, B::columnRowBytes);
}

}  // namespace gs_upload_detail

// A whole block row (y a multiple of the block height) from block column x0 below x1 (both block boundaries),
// in one pass of block numbers: the first block is merged under leftMask and the last under rightMask where
// those are given (edgeMask), and the others are packed whole. A merged block is packed straight from the
// source, including the bytes beside the edge, so the source must hold a whole block row of bytes around
// it: the caller passes a mask only for an edge whose neighbouring bytes lie in rows of the same transfer.
template <uint32_t Psm>
void GSUploadBlockRow(GSLocalMemory& mem, int x0, int x1, int y, const uint8_t* src, int left, int pitch,
                      uint64_t bitbltbuf, const uint8_t* leftMask, const uint8_t* rightMask) {
    using B = gs_upload_detail::Band<Psm>;
    const GSBitbltbuf regs{bitbltbuf};
    const GSSwizzleLayout& l = B::layout();
    const GSColumnKernels& k = GSLocalMemory::Kernels();
    const auto pack = k.packBlocks[static_cast<int>(B::family)];
    const auto packMasked = k.packBlockMasked[static_cast<int>(B::family)];
    const int last = x1 - B::blockWidth;
    GSForEachBlockRun(l, regs.dbp(), l.pagesPerRow(regs.dbw()), x0, x1, y,
                      [&](const uint32_t* blocks, int count, int x) {
                          int first = 0, end = count;
                          if (leftMask && x == x0) {
                              packMasked(mem.vm + size_t{blocks[0]} * kGSBlockBytes, B::at(src, x, left), pitch,
                                         leftMask);
                              first = 1;
                          }
                          const bool lastHere = rightMask && x + (count - 1) * B::blockWidth == last;
                          if (lastHere && end > first) --end;
                          if (end > first)
                              pack(mem.vm, blocks + first, end - first, B::at(src, x + first * B::blockWidth, left),
                                   pitch);
                          if (lastHere && end < count)
                              packMasked(mem.vm + size_t{blocks[end]} * kGSBlockBytes,
                                         B::at(src, x + end * B::blockWidth, left), pitch, rightMask);
                      });
}

// Column pack and unpack: row y selects column (y / h') mod 4 of the block at block; h' linear rows of one
// block width at rows/pitch.
template <GSColumnFamily F>
void GSPackColumn(int y, uint8_t* block, const uint8_t* rows, int pitch) {
    const int c = (y / GSColumnRows(F)) & 3;
    GSLocalMemory::Kernels().pack[static_cast<int>(F)][c & 1](block + 64 * c, rows, pitch);
}
template <GSColumnFamily F>
void GSUnpackColumn(int y, const uint8_t* block, uint8_t* rows, int pitch) {
    const int c = (y / GSColumnRows(F)) & 3;
    GSLocalMemory::Kernels().unpack[static_cast<int>(F)][c & 1](block + 64 * c, rows, pitch);
}

// clang-format off
inline constexpr auto& GSUploadBlocksC32 = GSUploadBlocks<psm::C_32>;
inline constexpr auto& GSUploadBlocksC16 = GSUploadBlocks<psm::C_16>;
inline constexpr auto& GSUploadBlocksC16S = GSUploadBlocks<psm::C_16S>;
inline constexpr auto& GSUploadBlocksP8 = GSUploadBlocks<psm::P_8>;
inline constexpr auto& GSUploadBlocksP4 = GSUploadBlocks<psm::P_4>;
inline constexpr auto& GSUploadBlocksZ32 = GSUploadBlocks<psm::Z_32>;
inline constexpr auto& GSUploadBlocksZ16 = GSUploadBlocks<psm::Z_16>;
inline constexpr auto& GSUploadBlocksZ16S = GSUploadBlocks<psm::Z_16S>;
inline constexpr auto& GSUploadColumnsC32 = GSUploadColumns<psm::C_32>;
inline constexpr auto& GSUploadColumnsC16 = GSUploadColumns<psm::C_16>;
inline constexpr auto& GSUploadColumnsC16S = GSUploadColumns<psm::C_16S>;
inline constexpr auto& GSUploadColumnsP8 = GSUploadColumns<psm::P_8>;
inline constexpr auto& GSUploadColumnsP4 = GSUploadColumns<psm::P_4>;
inline constexpr auto& GSUploadColumnsZ32 = GSUploadColumns<psm::Z_32>;
inline constexpr auto& GSUploadColumnsZ16 = GSUploadColumns<psm::Z_16>;
inline constexpr auto& GSUploadColumnsZ16S = GSUploadColumns<psm::Z_16S>;
inline constexpr auto& GSUploadPartialRowsC32 = GSUploadPartialRows<psm::C_32>;
inline constexpr auto& GSUploadPartialRowsC16 = GSUploadPartialRows<psm::C_16>;
inline constexpr auto& GSUploadPartialRowsC16S = GSUploadPartialRows<psm::C_16S>;
inline constexpr auto& GSUploadPartialRowsP8 = GSUploadPartialRows<psm::P_8>;
inline constexpr auto& GSUploadPartialRowsP4 = GSUploadPartialRows<psm::P_4>;
inline constexpr auto& GSUploadPartialRowsZ32 = GSUploadPartialRows<psm::Z_32>;
inline constexpr auto& GSUploadPartialRowsZ16 = GSUploadPartialRows<psm::Z_16>;
inline constexpr auto& GSUploadPartialRowsZ16S = GSUploadPartialRows<psm::Z_16S>;
inline constexpr auto& GSUploadEdgeC32 = GSUploadEdge<psm::C_32>;
inline constexpr auto& GSUploadEdgeC16 = GSUploadEdge<psm::C_16>;
inline constexpr auto& GSUploadEdgeC16S = GSUploadEdge<psm::C_16S>;
inline constexpr auto& GSUploadEdgeP8 = GSUploadEdge<psm::P_8>;
inline constexpr auto& GSUploadEdgeP4 = GSUploadEdge<psm::P_4>;
inline constexpr auto& GSUploadEdgeZ32 = GSUploadEdge<psm::Z_32>;
inline constexpr auto& GSUploadEdgeZ16 = GSUploadEdge<psm::Z_16>;
inline constexpr auto& GSUploadEdgeZ16S = GSUploadEdge<psm::Z_16S>;
inline constexpr auto& GSPackColumn32 = GSPackColumn<GSColumnFamily::Bits32>;
inline constexpr auto& GSPackColumn16 = GSPackColumn<GSColumnFamily::Bits16>;
inline constexpr auto& GSPackColumn8 = GSPackColumn<GSColumnFamily::Bits8>;
inline constexpr auto& GSPackColumn4 = GSPackColumn<GSColumnFamily::Bits4>;
inline constexpr auto& GSUnpackColumn32 = GSUnpackColumn<GSColumnFamily::Bits32>;
inline constexpr auto& GSUnpackColumn16 = GSUnpackColumn<GSColumnFamily::Bits16>;
inline constexpr auto& GSUnpackColumn8 = GSUnpackColumn<GSColumnFamily::Bits8>;
inline constexpr auto& GSUnpackColumn4 = GSUnpackColumn<GSColumnFamily::Bits4>;
inline constexpr auto& GSBlockPointerC32 = GSBlockPointer<psm::C_32>;
inline constexpr auto& GSBlockPointerC16 = GSBlockPointer<psm::C_16>;
inline constexpr auto& GSBlockPointerC16S = GSBlockPointer<psm::C_16S>;
inline constexpr auto& GSBlockPointerP8 = GSBlockPointer<psm::P_8>;
inline constexpr auto& GSBlockPointerP4 = GSBlockPointer<psm::P_4>;
inline constexpr auto& GSBlockPointerZ32 = GSBlockPointer<psm::Z_32>;
inline constexpr auto& GSBlockPointerZ16 = GSBlockPointer<psm::Z_16>;
inline constexpr auto& GSBlockPointerZ16S = GSBlockPointer<psm::Z_16S>;
// clang-format on
