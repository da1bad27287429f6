// Host-to-local image transfers: the writer of each pixel format and the exact per-pixel path they share.
// Every writer stores what the per-pixel path would store; the band and whole-block paths only take the
// parts where whole blocks, columns or rows fit.

#include <algorithm>
#include <cstring>

#include "moltra/GS/GSFormats.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSLocalMemoryInstall.h"
#include "moltra/GS/GSUploadWriters.h"

namespace {

struct Transfer {
    GSBitbltbuf bitbltbuf;
    int32_t left;   // DSAX
    int32_t width;  // RRW
    int32_t right() const { return left + width; }
};

Transfer transferOf(uint64_t bitbltbuf, uint64_t trxpos, uint64_t trxreg) {
    return {GSBitbltbuf{bitbltbuf}, GSTrxpos{trxpos}.dsax(), GSTrxreg{trxreg}.rrw()};
}

// Bytes of count that hold whole pixels, and pixels in them.
template <uint32_t Psm>
int64_t pixelsIn(int count) {
    constexpr int bits = GSFormat<Psm>::transferBits;
    return bits == 4 ? int64_t{count} * 2 : count / (bits / 8);
}

template <uint32_t Psm>
uint32_t sourcePixel(const uint8_t* src, int64_t k) {
    constexpr int bits = GSFormat<Psm>::transferBits;
    if constexpr (bits == 4) {
        return (src[k >> 1] >> ((k & 1) * 4)) & 0xF;
    } else {
        uint32_t v = 0;
        std::memcpy(&v, src + k * (bits / 8), bits / 8);
        return v;
    }
}

// The per-pixel path: stores the whole pixels of count bytes from (x, y) on, row by row.
template <uint32_t Psm>
void uploadPixels(GSLocalMemory& mem, int& x, int& y, const uint8_t* src, int count, const Transfer& t) {
    if (count <= 0 || t.width <= 0) return;
    const GSSwizzleLayout& l = GSLayout(GSFormat<Psm>::layout);
    const uint32_t ppr = l.pagesPerRow(t.bitbltbuf.dbw());
    const uint32_t bp = t.bitbltbuf.dbp();
    const int right = t.right();
    const int64_t pixels = pixelsIn<Psm>(count);
    if (x >= right) {
        x = t.left;
        ++y;
    }
    for (int64_t k = 0; k < pixels;) {
        const uint32_t base = l.rowBase(bp, ppr, y);
        const uint32_t* columns = l.columnOffsets[y & l.columnSelectMask];
        for (; x < right && k < pixels; ++x, ++k)
            GSStoreValue<Psm>(mem.vm, (base + columns[GSColumnIndex(x)]) ^ l.pixelXor, sourcePixel<Psm>(src, k));
        if (x == right) {
            x = t.left;
            ++y;
        }
    }
}

// Band writers: whole rows through the block, column and edge writers, the ragged rest per pixel.
template <uint32_t Psm>
void uploadBand(GSLocalMemory& mem, int& x, int& y, const uint8_t* src, int count, const Transfer& t) {
    constexpr int bits = GSFormat<Psm>::transferBits;
    constexpr int bw = gs_upload_detail::Band<Psm>::blockWidth, bh = gs_upload_detail::Band<Psm>::blockHeight;
    const int left = t.left, right = t.right();
    if (t.width == 0) return;
    // P_4 rows must start on byte boundaries of the source for the block paths.
    if (bits == 4 && ((t.width & 1) != 0 || (left & 1) != 0)) {
        uploadPixels<Psm>(mem, x, y, src, count, t);
        return;
    }
    if (x != left) {
        const int rest = std::min<int64_t>(count, int64_t{right - x} * bits / 8);
        uploadPixels<Psm>(mem, x, y, src, rest, t);
        src += rest;
        count -= rest;
    }
    const int la = (left + bw - 1) & ~(bw - 1), ra = right & ~(bw - 1);
    if (ra - la >= bw && count > 0) {
        const int pitch = t.width * bits / 8;
        const int n = count / pitch;
        const uint64_t regs = t.bitbltbuf.raw;
        // One block row at a time, its left edge, interior and right edge in turn. Two pixels of the rectangle
        // share an address only within one row (past the 2048-column repeat) or in different block rows (a
        // rectangle wider than its buffer, or larger than the memory), so the pixel later in row order lands
        // last, as it does pixel by pixel.
        // The edges of whole block rows are merged under a mask straight from the source, which reads the
        // bytes beside an edge: those of the row before it (left edge) or after it (right edge). The left
        // edge of the first block row and the right edge of the last are merged through an image instead.
        alignas(32) uint8_t leftMask[256], rightMask[256];
        bool masks = false;
        for (int done = 0; done < n;) {
            const int rows = std::min(bh - (y & (bh - 1)), n - done);
            const bool wholeRows = rows == bh;
            if (wholeRows && !masks && done > 0 && done + rows < n) {
                if (left < la) gs_upload_detail::edgeMask<Psm>(left, la, leftMask);
                if (ra < right) gs_upload_detail::edgeMask<Psm>(ra, right, rightMask);
                masks = true;
            }
            const bool maskLeft = left < la && wholeRows && masks;
            const bool maskRight = ra < right && wholeRows && masks && done + rows < n;
            if (left < la && !maskLeft) GSUploadEdge<Psm>(mem, left, la, y, rows, src, left, pitch, regs);
            if (wholeRows)
                GSUploadBlockRow<Psm>(mem, maskLeft ? la - bw : la, maskRight ? ra + bw : ra, y, src, left, pitch,
                                      regs, maskLeft ? leftMask : nullptr, maskRight ? rightMask : nullptr);
            else
                GSUploadPartialRows<Psm>(mem, la, ra, y, rows, src, left, pitch, regs);
            if (ra < right && !maskRight) GSUploadEdge<Psm>(mem, ra, right, y, rows, src, left, pitch, regs);
            y += rows;
            done += rows;
            src += rows * pitch;
            count -= rows * pitch;
        }
    }
    if (count > 0) uploadPixels<Psm>(mem, x, y, src, count, t);
}

// The word of a whole-block format's source pixel, in the bits the format owns.
template <uint32_t Psm>
uint32_t ownedWord(const uint8_t* row, int j) {
    using F = GSFormat<Psm>;
    return (sourcePixel<Psm>(row, j) << F::shift) & F::owned;
}

// Whole-block writers: 8 x 8 blocks of the 32-bit arrangement, merging only the format's bits.
template <uint32_t Psm>
void uploadWholeBlocks(GSLocalMemory& mem, int& x, int& y, const uint8_t* src, int count, const Transfer& t) {
    using F = GSFormat<Psm>;
    constexpr int bits = F::transferBits;
    if (t.width == 0) return;
    const int left = t.left, right = t.right();
    const bool aligned = (left & 7) == 0 && (x & 7) == 0 && x == left && (y & 7) == 0 && (right & 7) == 0;
    const int pitch = bits == 4 ? t.width / 2 : t.width * bits / 8;
    if (!aligned || count % pitch != 0 || (count / pitch) % 8 != 0) {
        uploadPixels<Psm>(mem, x, y, src, count, t);
        return;
    }
    const int rows = count / pitch;
    const GSColumnKernels& k = GSLocalMemory::Kernels();
    const GSSwizzleLayout& l = GSLayout(F::layout);
    const uint32_t ppr = l.pagesPerRow(t.bitbltbuf.dbw());
    alignas(32) uint8_t image[256];
    alignas(32) uint32_t lines[2][8];
    for (int r = 0; r < rows; r += 8) {
        const uint8_t* group = src + r * pitch;
        for (int bx = left; bx < right; bx += 8) {
            for (int c = 0; c < 4; ++c) {
                for (int i = 0; i < 2; ++i) {
                    const uint8_t* row = group + (2 * c + i) * pitch;
                    for (int j = 0; j < 8; ++j) lines[i][j] = ownedWord<Psm>(row, bx - left + j);
                }
                k.pack[0][0](image + 64 * c, reinterpret_cast<const uint8_t*>(lines), 32);
            }
            uint8_t* block = mem.vm + static_cast<size_t>(l.blockNumber(t.bitbltbuf.dbp(), ppr, bx, y + r)) * 256;
            k.mergeBlock32(block, image, F::owned);
        }
    }
    y += rows;
}

// A piece may end inside a pixel (24-bit pixels do not divide the 16-byte pieces the GIF delivers): the
// bytes of that pixel are kept in the position and completed by the next piece.
template <uint32_t Psm, void (*Writer)(GSLocalMemory&, int&, int&, const uint8_t*, int, const Transfer&)>
void stagedWrite(GSLocalMemory& mem, GSTransferPosition& pos, const uint8_t* src, int count, uint64_t bitbltbuf,
                 uint64_t trxpos, uint64_t trxreg) {
    constexpr int pixelBytes = GSFormat<Psm>::transferBits / 8;
    const Transfer t = transferOf(bitbltbuf, trxpos, trxreg);
    if (count <= 0 || t.width == 0) return;
    if constexpr (pixelBytes > 1) {
        if (pos.stagedBytes > 0) {
            const int take = std::min<int>(count, pixelBytes - static_cast<int>(pos.stagedBytes));
            std::memcpy(pos.staged + pos.stagedBytes, src, take);
            pos.stagedBytes += take;
            src += take;
            count -= take;
            if (pos.stagedBytes < static_cast<uint32_t>(pixelBytes)) return;
            pos.stagedBytes = 0;
            uploadPixels<Psm>(mem, pos.x, pos.y, pos.staged, pixelBytes, t);
        }
        const int tail = count % pixelBytes;
        if (tail > 0) {
            count -= tail;
            std::memcpy(pos.staged, src + count, tail);
            pos.stagedBytes = tail;
        }
    }
    Writer(mem, pos.x, pos.y, src, count, t);
}

template <uint32_t Psm>
void uploadPixelsStaged(GSLocalMemory& mem, GSTransferPosition& pos, const uint8_t* src, int count, uint64_t bitbltbuf,
                        uint64_t trxpos, uint64_t trxreg) {
    stagedWrite<Psm, &uploadPixels<Psm>>(mem, pos, src, count, bitbltbuf, trxpos, trxreg);
}

}  // namespace

void GSUploadPixels(GSLocalMemory& mem, GSTransferPosition& pos, const uint8_t* src, int count, uint64_t bitbltbuf,
                    uint64_t trxpos, uint64_t trxreg) {
    auto run = [&](auto fn) { fn(mem, pos, src, count, bitbltbuf, trxpos, trxreg); };
    switch (GSBitbltbuf{bitbltbuf}.dpsm()) {
        case psm::C_24:
            return run(&uploadPixelsStaged<psm::C_24>);
        case psm::C_16:
            return run(&uploadPixelsStaged<psm::C_16>);
        case psm::C_16S:
            return run(&uploadPixelsStaged<psm::C_16S>);
        case psm::P_8:
            return run(&uploadPixelsStaged<psm::P_8>);
        case psm::P_4:
            return run(&uploadPixelsStaged<psm::P_4>);
        case psm::P_8H:
            return run(&uploadPixelsStaged<psm::P_8H>);
        case psm::P_4HL:
            return run(&uploadPixelsStaged<psm::P_4HL>);
        case psm::P_4HH:
            return run(&uploadPixelsStaged<psm::P_4HH>);
        case psm::Z_32:
            return run(&uploadPixelsStaged<psm::Z_32>);
        case psm::Z_24:
            return run(&uploadPixelsStaged<psm::Z_24>);
        case psm::Z_16:
            return run(&uploadPixelsStaged<psm::Z_16>);
        case psm::Z_16S:
            return run(&uploadPixelsStaged<psm::Z_16S>);
        case psm::C_32:
            return run(&uploadPixelsStaged<psm::C_32>);
        default:
            return;  // PS24 and the codes without a format have no stored form
    }
}

// clang-format off
// The C_32 writer also sits in the rows of the codes without a format; like the per-pixel path it stores
// nothing for them.
void GSUploadC32(GSLocalMemory& m, GSTransferPosition& p, const uint8_t* s, int n, uint64_t b, uint64_t tp, uint64_t tr) { if (GSBitbltbuf{b}.dpsm() == psm::C_32) stagedWrite<psm::C_32, &uploadBand<psm::C_32>>(m, p, s, n, b, tp, tr); }
void GSUploadC16(GSLocalMemory& m, GSTransferPosition& p, const uint8_t* s, int n, uint64_t b, uint64_t tp, uint64_t tr) { stagedWrite<psm::C_16, &uploadBand<psm::C_16>>(m, p, s, n, b, tp, tr); }
void GSUploadC16S(GSLocalMemory& m, GSTransferPosition& p, const uint8_t* s, int n, uint64_t b, uint64_t tp, uint64_t tr) { stagedWrite<psm::C_16S, &uploadBand<psm::C_16S>>(m, p, s, n, b, tp, tr); }
void GSUploadP8(GSLocalMemory& m, GSTransferPosition& p, const uint8_t* s, int n, uint64_t b, uint64_t tp, uint64_t tr) { stagedWrite<psm::P_8, &uploadBand<psm::P_8>>(m, p, s, n, b, tp, tr); }
void GSUploadP4(GSLocalMemory& m, GSTransferPosition& p, const uint8_t* s, int n, uint64_t b, uint64_t tp, uint64_t tr) { stagedWrite<psm::P_4, &uploadBand<psm::P_4>>(m, p, s, n, b, tp, tr); }
void GSUploadZ32(GSLocalMemory& m, GSTransferPosition& p, const uint8_t* s, int n, uint64_t b, uint64_t tp, uint64_t tr) { stagedWrite<psm::Z_32, &uploadBand<psm::Z_32>>(m, p, s, n, b, tp, tr); }
void GSUploadZ16(GSLocalMemory& m, GSTransferPosition& p, const uint8_t* s, int n, uint64_t b, uint64_t tp, uint64_t tr) { stagedWrite<psm::Z_16, &uploadBand<psm::Z_16>>(m, p, s, n, b, tp, tr); }
void GSUploadZ16S(GSLocalMemory& m, GSTransferPosition& p, const uint8_t* s, int n, uint64_t b, uint64_t tp, uint64_t tr) { stagedWrite<psm::Z_16S, &uploadBand<psm::Z_16S>>(m, p, s, n, b, tp, tr); }
void GSUploadC24(GSLocalMemory& m, GSTransferPosition& p, const uint8_t* s, int n, uint64_t b, uint64_t tp, uint64_t tr) { stagedWrite<psm::C_24, &uploadWholeBlocks<psm::C_24>>(m, p, s, n, b, tp, tr); }
void GSUploadZ24(GSLocalMemory& m, GSTransferPosition& p, const uint8_t* s, int n, uint64_t b, uint64_t tp, uint64_t tr) { stagedWrite<psm::Z_24, &uploadWholeBlocks<psm::Z_24>>(m, p, s, n, b, tp, tr); }
void GSUploadP8H(GSLocalMemory& m, GSTransferPosition& p, const uint8_t* s, int n, uint64_t b, uint64_t tp, uint64_t tr) { stagedWrite<psm::P_8H, &uploadWholeBlocks<psm::P_8H>>(m, p, s, n, b, tp, tr); }
void GSUploadP4HL(GSLocalMemory& m, GSTransferPosition& p, const uint8_t* s, int n, uint64_t b, uint64_t tp, uint64_t tr) { stagedWrite<psm::P_4HL, &uploadWholeBlocks<psm::P_4HL>>(m, p, s, n, b, tp, tr); }
void GSUploadP4HH(GSLocalMemory& m, GSTransferPosition& p, const uint8_t* s, int n, uint64_t b, uint64_t tp, uint64_t tr) { stagedWrite<psm::P_4HH, &uploadWholeBlocks<psm::P_4HH>>(m, p, s, n, b, tp, tr); }
// clang-format on

void GSInstallImageFunctions(GSPixelFormatInfo* table) {
    for (int code = 0; code < 64; ++code) {
        table[code].writeImage = &GSUploadC32;
        table[code].readImage = &GSDownloadImage;
    }
    table[psm::C_24].writeImage = &GSUploadC24;
    table[psm::C_16].writeImage = &GSUploadC16;
    table[psm::C_16S].writeImage = &GSUploadC16S;
    table[psm::P_8].writeImage = &GSUploadP8;
    table[psm::P_4].writeImage = &GSUploadP4;
    table[psm::P_8H].writeImage = &GSUploadP8H;
    table[psm::P_4HL].writeImage = &GSUploadP4HL;
    table[psm::P_4HH].writeImage = &GSUploadP4HH;
    table[psm::Z_32].writeImage = &GSUploadZ32;
    table[psm::Z_24].writeImage = &GSUploadZ24;
    table[psm::Z_16].writeImage = &GSUploadZ16;
    table[psm::Z_16S].writeImage = &GSUploadZ16S;
}
