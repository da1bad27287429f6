// Local-to-host image transfers: reads a rectangle out of local memory as raw image data, the inverse of
// the upload, in any number of pieces.

#include <algorithm>
#include <cstring>

#include "moltra/GS/GSFormats.h"
#include "moltra/GS/GSLocalMemory.h"

namespace {

template <uint32_t Psm>
void putPixel(uint8_t* dst, int64_t k, uint32_t v) {
    constexpr int bits = GSFormat<Psm>::transferBits;
    if constexpr (bits == 4) {
        // One continuous nibble stream, low nibble first, as the upload takes it: a row of odd width ends
        // in the low nibble of a byte and the next row starts in its high nibble, so no pixel right of the
        // rectangle is ever read.
        uint8_t& b = dst[k >> 1];
        b = (k & 1) ? static_cast<uint8_t>((b & 0x0F) | v << 4) : static_cast<uint8_t>(v);
    } else {
        std::memcpy(dst + k * (bits / 8), &v, bits / 8);
    }
}

// The formats read a block row at a time through the block kernels: those whose transfer bits equal their
// stored unit (the 32-, 16-, 8- and 4-bit band formats).
template <uint32_t Psm>
constexpr bool kBlockReads = GSFormat<Psm>::transferBits == (GSFormat<Psm>::unit == GSUnit::Word   ? 32
                                                             : GSFormat<Psm>::unit == GSUnit::Half ? 16
                                                             : GSFormat<Psm>::unit == GSUnit::Byte ? 8
                                                                                                   : 4) &&
                             Psm != psm::PS24;

// The row mask of pixels x0 .. x1 - 1 (inside one block column) of a block row.
template <uint32_t Psm>
void edgeRowMask(int x0, int x1, uint8_t* mask) {
    constexpr GSColumnFamily family = GSFormat<Psm>::family;
    constexpr int bits = GSFormat<Psm>::transferBits, rowBytes = GSColumnRowBytes(family);
    const int bx = x0 & ~(GSBlockWidth(family) - 1);
    std::memset(mask, 0, rowBytes);
    std::memset(mask + (x0 - bx) * bits / 8, 0xFF, size_t(x1 - x0) * bits / 8);
}

// Reads rows y .. y + n - 1 (all inside one block row) of columns left .. right - 1 into rows of pitch bytes
// at dst. Whole blocks of a whole block row are unpacked straight into the output, and so are its edges,
// merged under a row mask into the output rows, when the bytes beside them are rows of this call (the row
// before the first one for a left edge, the row after the last one for a right edge: edgesInside says which
// hold). Any other block is unpacked into a linear image of its own, from which its part is copied.
struct DownloadEdges {
    bool leftInside, rightInside;
    const uint8_t* leftMask;
    const uint8_t* rightMask;
};

template <uint32_t Psm>
void readBlockRow(const GSLocalMemory& mem, const GSBitbltbuf& regs, int y, int n, int left, int right, uint8_t* dst,
                  int pitch, const DownloadEdges& edges) {
    constexpr GSColumnFamily family = GSFormat<Psm>::family;
    constexpr int bits = GSFormat<Psm>::transferBits;
    constexpr int blockWidth = GSBlockWidth(family), blockHeight = GSBlockHeight(family);
    constexpr int rowBytes = GSColumnRowBytes(family);
    const GSColumnKernels& k = GSLocalMemory::Kernels();
    const GSSwizzleLayout& l = GSLayout(GSFormat<Psm>::layout);
    const uint32_t ppr = l.pagesPerRow(regs.sbw()), bp = regs.sbp();
    const int by = y & (blockHeight - 1);
    const bool wholeRows = by == 0 && n == blockHeight;
    // A block the part cuts through, unpacked into an image from which its part is copied.
    auto part = [&](int x0, int x1) {
        const int bx = x0 & ~(blockWidth - 1);
        const uint32_t block = l.blockNumber(bp, ppr, x0, y);
        alignas(32) uint8_t image[256];
        k.unpackBlocks[static_cast<int>(family)](mem.vm, &block, 1, image, rowBytes);
        const uint8_t* from = image + by * rowBytes + (x0 - bx) * bits / 8;
        uint8_t* to = dst + (x0 - left) * bits / 8;
        for (int r = 0; r < n; ++r) GSCopyShort(to + r * pitch, from + r * rowBytes, size_t(x1 - x0) * bits / 8);
    };
    // Whole block columns of part of a block row: the columns whose rows all lie in the part go straight into
    // the output, the one or two that the part cuts through go through an image of the column.
    constexpr int columnRows = GSColumnRows(family);
    auto columnsOfRun = [&](const uint32_t* blocks, int count, int first) {
        for (int c = by / columnRows; c * columnRows < by + n; ++c) {
            const int r0 = std::max(by, c * columnRows), r1 = std::min(by + n, (c + 1) * columnRows);
            uint8_t* to = dst + (r0 - by) * pitch + (first - left) * bits / 8;
            if (r1 - r0 == columnRows) {
                k.unpackColumns[static_cast<int>(family)](mem.vm, blocks, count, c, to, pitch);
                continue;
            }
            for (int i = 0; i < count; ++i) {
                alignas(32) uint8_t rows[4 * 32];
                k.unpack[static_cast<int>(family)][c & 1](mem.vm + size_t{blocks[i]} * kGSBlockBytes + 64 * c, rows,
                                                          rowBytes);
                for (int r = r0; r < r1; ++r)
                    std::memcpy(to + (r - r0) * pitch + i * rowBytes, rows + (r - c * columnRows) * rowBytes, rowBytes);
            }
        }
    };
    const int la = (left + blockWidth - 1) & ~(blockWidth - 1), ra = right & ~(blockWidth - 1);
    const bool maskLeft = wholeRows && edges.leftInside && left < la;
    const bool maskRight = wholeRows && edges.rightInside && ra < right;
    if (left < la && !maskLeft) part(left, std::min(la, right));
    if (wholeRows) {
        // One pass of block numbers over the whole blocks and the edges merged under their masks.
        const int x0 = maskLeft ? la - blockWidth : la, x1 = maskRight ? ra + blockWidth : ra;
        const auto unpack = k.unpackBlocks[static_cast<int>(family)];
        const auto unpackMasked = k.unpackBlockMasked[static_cast<int>(family)];
        GSForEachBlockRun(l, bp, ppr, x0, x1, y, [&](const uint32_t* blocks, int count, int first) {
            int i = 0, end = count;
            if (maskLeft && first == x0) {
                unpackMasked(mem.vm + size_t{blocks[0]} * kGSBlockBytes, dst + (first - left) * bits / 8, pitch,
                             edges.leftMask);
                i = 1;
            }
            const bool lastHere = maskRight && first + (count - 1) * blockWidth == x1 - blockWidth;
            if (lastHere && end > i) --end;
            if (end > i) unpack(mem.vm, blocks + i, end - i, dst + (first + i * blockWidth - left) * bits / 8, pitch);
            if (lastHere && end < count)
                unpackMasked(mem.vm + size_t{blocks[end]} * kGSBlockBytes,
                             dst + (first + end * blockWidth - left) * bits / 8, pitch, edges.rightMask);
        });
    } else if (la < ra) {
        GSForEachBlockRun(l, bp, ppr, la, ra, y, columnsOfRun);
    }
    if (ra < right && !maskRight) part(std::max(ra, left), right);
}

template <uint32_t Psm>
void download(const GSLocalMemory& mem, int& x, int& y, uint8_t* dst, int count, const GSBitbltbuf& regs, int left,
              int width) {
    constexpr int bits = GSFormat<Psm>::transferBits;
    constexpr GSColumnFamily family = GSFormat<Psm>::family;
    constexpr int blockWidth = GSBlockWidth(family), blockHeight = GSBlockHeight(family);
    const GSSwizzleLayout& l = GSLayout(GSFormat<Psm>::layout);
    const uint32_t ppr = l.pagesPerRow(regs.sbw());
    const uint32_t bp = regs.sbp();
    const int right = left + width;
    const int la = (left + blockWidth - 1) & ~(blockWidth - 1), ra = right & ~(blockWidth - 1);
    const bool blocksFit = ra - la >= blockWidth && (bits != 4 || ((left | width) & 1) == 0);
    const int64_t pixels = bits == 4 ? int64_t{count} * 2 : count / (bits / 8);
    if (x >= right) {
        x = left;
        ++y;
    }
    int64_t k = 0;
    alignas(32) uint8_t leftMask[32], rightMask[32];
    if constexpr (kBlockReads<Psm>) {
        if (blocksFit) {
            if (left < la) edgeRowMask<Psm>(left, la, leftMask);
            if (ra < right) edgeRowMask<Psm>(ra, right, rightMask);
        }
    }
    while (k < pixels) {
        if constexpr (kBlockReads<Psm>) {
            // Whole rows up to the end of the block row that y lies in.
            const int64_t wholeRows = (pixels - k) / width;
            if (blocksFit && x == left && wholeRows > 0) {
                const int rows = static_cast<int>(std::min<int64_t>(blockHeight - (y & (blockHeight - 1)), wholeRows));
                const DownloadEdges edges{k > 0, rows < wholeRows, leftMask, rightMask};
                readBlockRow<Psm>(mem, regs, y, rows, left, right, dst + k * bits / 8, width * bits / 8, edges);
                k += int64_t{rows} * width;
                y += rows;
                continue;
            }
        }
        const uint32_t base = l.rowBase(bp, ppr, y);
        const uint32_t* columns = l.columnOffsets[y & l.columnSelectMask];
        for (; x < right && k < pixels; ++x, ++k)
            putPixel<Psm>(dst, k, GSLoadValue<Psm>(mem.vm, (base + columns[GSColumnIndex(x)]) ^ l.pixelXor));
        if (x == right) {
            x = left;
            ++y;
        }
    }
}

}  // namespace

void GSDownloadImage(const GSLocalMemory& mem, int& x, int& y, uint8_t* dst, int count, uint64_t bitbltbuf,
                     uint64_t trxpos, uint64_t trxreg) {
    const GSBitbltbuf regs{bitbltbuf};
    const int left = GSTrxpos{trxpos}.ssax(), width = GSTrxreg{trxreg}.rrw();
    if (count <= 0 || width == 0) return;
    auto run = [&](auto fn) { fn(mem, x, y, dst, count, regs, left, width); };
    switch (regs.spsm()) {
        case psm::C_32:
            return run(&download<psm::C_32>);
        case psm::Z_32:
            return run(&download<psm::Z_32>);
        case psm::C_24:
            return run(&download<psm::C_24>);
        case psm::Z_24:
            return run(&download<psm::Z_24>);
        case psm::C_16:
            return run(&download<psm::C_16>);
        case psm::C_16S:
            return run(&download<psm::C_16S>);
        case psm::Z_16:
            return run(&download<psm::Z_16>);
        case psm::Z_16S:
            return run(&download<psm::Z_16S>);
        case psm::P_8:
            return run(&download<psm::P_8>);
        case psm::P_8H:
            return run(&download<psm::P_8H>);
        case psm::P_4:
            return run(&download<psm::P_4>);
        case psm::P_4HL:
            return run(&download<psm::P_4HL>);
        case psm::P_4HH:
            return run(&download<psm::P_4HH>);
        default:
            return;  // PS24 and the codes without a format read nothing
    }
}
