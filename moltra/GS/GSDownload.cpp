// Local-to-host image transfers: reads a rectangle out of local memory as raw image data, the inverse of
// the upload, in any number of pieces.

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

// The formats whose whole block columns are read through the column kernels (C_32 and Z_32 copy their
// rows in groups of 8 pixels instead, which is faster for them).
template <uint32_t Psm>
constexpr bool kColumnReads = GSFormat<Psm>::transferBits == (GSFormat<Psm>::unit == GSUnit::Word   ? 32
                                                              : GSFormat<Psm>::unit == GSUnit::Half ? 16
                                                              : GSFormat<Psm>::unit == GSUnit::Byte ? 8
                                                                                                    : 4) &&
                              Psm != psm::PS24&& Psm != psm::C_32&& Psm != psm::Z_32;

template <uint32_t Psm>
void download(const GSLocalMemory& mem, int& x, int& y, uint8_t* dst, int count, const GSBitbltbuf& regs, int left,
              int width) {
    constexpr int bits = GSFormat<Psm>::transferBits;
    constexpr GSColumnFamily family = GSFormat<Psm>::family;
    constexpr int columnRows = GSColumnRows(family), blockWidth = GSBlockWidth(family);
    const GSSwizzleLayout& l = GSLayout(GSFormat<Psm>::layout);
    const uint32_t ppr = l.pagesPerRow(regs.sbw());
    const uint32_t bp = regs.sbp();
    const int right = left + width;
    const int la = (left + blockWidth - 1) & ~(blockWidth - 1), ra = right & ~(blockWidth - 1);
    const bool columnsFit = ra - la >= blockWidth && (bits != 4 || ((left | width) & 1) == 0);
    const int64_t pixels = bits == 4 ? int64_t{count} * 2 : count / (bits / 8);
    if (x >= right) {
        x = left;
        ++y;
    }
    int64_t k = 0;
    while (k < pixels) {
        if constexpr (kColumnReads<Psm>) {
            // A group of whole rows that fills one column of each block: the interior block columns are
            // unpacked straight into the output rows, the edges read pixel by pixel.
            if (columnsFit && x == left && (y & (columnRows - 1)) == 0 && pixels - k >= int64_t{columnRows} * width) {
                const int pitch = width * bits / 8;
                for (int r = 0; r < columnRows; ++r) {
                    const int yy = y + r;
                    const uint32_t base = l.rowBase(bp, ppr, yy);
                    const uint32_t* columns = l.columnOffsets[yy & l.columnSelectMask];
                    auto edge = [&](int x0, int x1) {
                        for (int xx = x0; xx < x1; ++xx)
                            putPixel<Psm>(dst, k + int64_t{r} * width + (xx - left),
                                          GSLoadValue<Psm>(mem.vm, (base + columns[GSColumnIndex(xx)]) ^ l.pixelXor));
                    };
                    edge(left, la);
                    edge(ra, right);
                }
                const int c = (y / columnRows) & 3;
                const auto unpack = GSLocalMemory::Kernels().unpack[static_cast<int>(family)][c & 1];
                uint8_t* rows = dst + k * bits / 8;
                for (int bx = la; bx < ra; bx += blockWidth) {
                    const uint8_t* block = mem.vm + size_t{l.blockNumber(bp, ppr, bx, y)} * kGSBlockBytes;
                    unpack(block + 64 * c, rows + (bx - left) * bits / 8, pitch);
                }
                k += int64_t{columnRows} * width;
                y += columnRows;
                continue;
            }
        }
        const uint32_t base = l.rowBase(bp, ppr, y);
        const uint32_t* columns = l.columnOffsets[y & l.columnSelectMask];
        auto address = [&](int col) { return (base + columns[GSColumnIndex(col)]) ^ l.pixelXor; };
        if constexpr (Psm == psm::C_32 || Psm == psm::Z_32) {
            // Within an aligned group of 8 pixels of one row the words come in pairs at offsets 0, 4, 8, 12.
            for (; x < right && k < pixels && (x & 7) != 0; ++x, ++k)
                std::memcpy(dst + k * 4, mem.vm + size_t{address(x)} * 4, 4);
            for (; right - x >= 8 && pixels - k >= 8; x += 8, k += 8) {
                const uint8_t* group = mem.vm + size_t{address(x)} * 4;
                for (int pair = 0; pair < 4; ++pair) std::memcpy(dst + (k + 2 * pair) * 4, group + pair * 16, 8);
            }
        }
        for (; x < right && k < pixels; ++x, ++k) putPixel<Psm>(dst, k, GSLoadValue<Psm>(mem.vm, address(x)));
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
