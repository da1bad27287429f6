// The local-to-local move: a rectangle of one buffer copied into another, with the order of rows and
// pixels that keeps an overlapping move correct, through a copy loop chosen by the two pixel formats.
//
// Every address is a row base masked into the memory plus a column offset (column index & 0x7FF), so it
// lies within the first 4 MiB plus one page row of column offsets, which the mirrored memory maps; no
// rectangle can reach outside local memory.

#include <cstring>

#include "moltra/GS/GSFormats.h"
#include "moltra/GS/GSState.h"

namespace {

// One buffer as the copy loops address it.
struct MoveBuffer {
    const GSSwizzleLayout& layout;
    uint32_t bp;
    uint32_t pagesPerRow;

    MoveBuffer(uint32_t psmCode, uint32_t bp_, uint32_t bw)
        : layout(GSPixelFormatTable[psmCode & 63].swizzle),
          bp(bp_ & kGSBlockMask),
          pagesPerRow(layout.pagesPerRow(bw)) {}

    uint32_t rowBase(int32_t y) const { return layout.rowBase(bp, pagesPerRow, y); }
    const uint32_t* columns(int32_t y) const { return layout.columnOffsets[y & layout.columnSelectMask]; }
};

// The order the pixels of a move are visited in. Source pixel (sx + c, sy + r) always goes to destination
// pixel (dx + c, dy + r); only the order changes.
struct MovePlan {
    int32_t sx, sy, dx, dy, w, h;
    bool rowsDescending, pixelsDescending;
};

// Word, half-word, byte and nibble units: the loops of the same-size formats. Store keeps the bits of the
// destination the unit does not own.
struct Word32 {
    static constexpr uint32_t kPerBlock = 64;
    static uint32_t load(const uint8_t* vm, uint32_t a) {
        uint32_t v;
        std::memcpy(&v, vm + size_t{a} * 4, 4);
        return v;
    }
    static void store(uint8_t* vm, uint32_t a, uint32_t v) { std::memcpy(vm + size_t{a} * 4, &v, 4); }
};
struct Word24 {
    static uint32_t load(const uint8_t* vm, uint32_t a) { return Word32::load(vm, a) & 0x00FFFFFF; }
    static void store(uint8_t* vm, uint32_t a, uint32_t v) {
        Word32::store(vm, a, (Word32::load(vm, a) & 0xFF000000) | v);
    }
};
struct Half16 {
    static constexpr uint32_t kPerBlock = 128;
    static uint32_t load(const uint8_t* vm, uint32_t a) {
        uint16_t v;
        std::memcpy(&v, vm + size_t{a} * 2, 2);
        return v;
    }
    static void store(uint8_t* vm, uint32_t a, uint32_t v) {
        const uint16_t h = static_cast<uint16_t>(v);
        std::memcpy(vm + size_t{a} * 2, &h, 2);
    }
};
struct Byte8 {
    static constexpr uint32_t kPerBlock = 256;
    static uint32_t load(const uint8_t* vm, uint32_t a) { return vm[a]; }
    static void store(uint8_t* vm, uint32_t a, uint32_t v) { vm[a] = static_cast<uint8_t>(v); }
};
struct Nibble4 {
    static constexpr uint32_t kPerBlock = 512;
    static uint32_t load(const uint8_t* vm, uint32_t a) { return GSLoadValue<psm::P_4>(vm, a); }
    static void store(uint8_t* vm, uint32_t a, uint32_t v) { GSStoreValue<psm::P_4>(vm, a, v); }
};

// Each row's bases and column tables are looked up once; each pixel then costs two table reads.
template <typename Unit, bool Descending>
void copyRows(uint8_t* vm, const MovePlan& p, const MoveBuffer& s, const MoveBuffer& d) {
    const uint32_t sXor = s.layout.pixelXor, dXor = d.layout.pixelXor;
    for (int32_t i = 0; i < p.h; ++i) {
        const int32_t r = p.rowsDescending ? p.h - 1 - i : i;
        const int32_t ys = p.sy + r, yd = p.dy + r;
        const uint32_t sBase = s.rowBase(ys), dBase = d.rowBase(yd);
        const uint32_t* sCol = s.columns(ys);
        const uint32_t* dCol = d.columns(yd);
        for (int32_t j = 0; j < p.w; ++j) {
            const int32_t c = Descending ? p.w - 1 - j : j;
            const uint32_t sa = (sBase + sCol[GSColumnIndex(p.sx + c)]) ^ sXor;
            const uint32_t da = (dBase + dCol[GSColumnIndex(p.dx + c)]) ^ dXor;
            Unit::store(vm, da, Unit::load(vm, sa));
        }
    }
}

template <typename Unit>
void copyPixels(uint8_t* vm, const MovePlan& p, const MoveBuffer& s, const MoveBuffer& d) {
    if (p.pixelsDescending)
        copyRows<Unit, true>(vm, p, s, d);
    else
        copyRows<Unit, false>(vm, p, s, d);
}

// Whether the blocks the source rectangle touches and those the destination touches are apart, so that
// the order of the copy cannot show.
bool blocksApart(const MovePlan& p, const MoveBuffer& s, const MoveBuffer& d, GSSize block) {
    uint64_t used[kGSBlockCount / 64] = {};
    auto visit = [&](const MoveBuffer& b, int32_t x0, int32_t y0, auto&& fn) {
        for (int32_t y = y0 / block.height * block.height; y < y0 + p.h; y += block.height)
            for (int32_t x = x0 / block.width * block.width; x < x0 + p.w; x += block.width)
                if (!fn(b.layout.blockNumber(b.bp, b.pagesPerRow, x, y))) return false;
        return true;
    };
    visit(s, p.sx, p.sy, [&](uint32_t n) {
        used[n / 64] |= uint64_t{1} << (n % 64);
        return true;
    });
    return visit(d, p.dx, p.dy, [&](uint32_t n) { return (used[n / 64] >> (n % 64) & 1) == 0; });
}

// Whether a block's pixels lie in the same places of their 256 bytes in both arrangements.
template <typename Unit>
bool sameInBlockArrangement(const MoveBuffer& s, const MoveBuffer& d, GSSize block) {
    for (int32_t y = 0; y < block.height; ++y)
        for (int32_t x = 0; x < block.width; ++x)
            if ((s.layout.pixelAddress(0, 1, x, y) ^ d.layout.pixelAddress(0, 1, x, y)) % Unit::kPerBlock != 0)
                return false;
    return true;
}

// A move between block-aligned rectangles of the same arrangement whose blocks are apart copies whole
// blocks; the pixels beyond the last whole block column and row go one by one. False when the move does
// not qualify.
template <typename Unit>
bool copyWholeBlocks(uint8_t* vm, const MovePlan& p, const MoveBuffer& s, const MoveBuffer& d, GSSize sBlock,
                     GSSize dBlock) {
    const GSSize b = sBlock;
    if (b.width != dBlock.width || b.height != dBlock.height || p.w < b.width || p.h < b.height) return false;
    if (p.sx % b.width || p.dx % b.width || p.sy % b.height || p.dy % b.height) return false;
    if (!sameInBlockArrangement<Unit>(s, d, b) || !blocksApart(p, s, d, b)) return false;

    const int32_t columns = p.w / b.width * b.width, rows = p.h / b.height * b.height;
    for (int32_t y = 0; y < rows; y += b.height)
        for (int32_t x = 0; x < columns; x += b.width) {
            const uint32_t from = s.layout.pixelAddress(s.bp, s.pagesPerRow, p.sx + x, p.sy + y) / Unit::kPerBlock;
            const uint32_t to = d.layout.pixelAddress(d.bp, d.pagesPerRow, p.dx + x, p.dy + y) / Unit::kPerBlock;
            std::memcpy(vm + size_t{to} * kGSBlockBytes, vm + size_t{from} * kGSBlockBytes, kGSBlockBytes);
        }
    const MovePlan right{p.sx + columns, p.sy, p.dx + columns, p.dy, p.w - columns, p.h, false, false};
    const MovePlan bottom{p.sx, p.sy + rows, p.dx, p.dy + rows, columns, p.h - rows, false, false};
    copyPixels<Unit>(vm, right, s, d);
    copyPixels<Unit>(vm, bottom, s, d);
    return true;
}

template <typename Unit>
void copyUnits(uint8_t* vm, const MovePlan& p, const MoveBuffer& s, const MoveBuffer& d, GSSize sBlock, GSSize dBlock) {
    if (!copyWholeBlocks<Unit>(vm, p, s, d, sBlock, dBlock)) copyPixels<Unit>(vm, p, s, d);
}

// Any other pair of formats: the destination format's store of the source format's raw value.
void copyGeneric(GSLocalMemory& mem, const MovePlan& p, const MoveBuffer& s, const MoveBuffer& d, uint32_t spsm,
                 uint32_t dpsm) {
    const GSReadPixelAtFn read = GSPixelFormatTable[spsm & 63].readPixelAt;
    const GSWritePixelAtFn write = GSPixelFormatTable[dpsm & 63].writePixelAt;
    for (int32_t i = 0; i < p.h; ++i) {
        const int32_t r = p.rowsDescending ? p.h - 1 - i : i;
        const int32_t ys = p.sy + r, yd = p.dy + r;
        const uint32_t sBase = s.rowBase(ys), dBase = d.rowBase(yd);
        const uint32_t* sCol = s.columns(ys);
        const uint32_t* dCol = d.columns(yd);
        for (int32_t j = 0; j < p.w; ++j) {
            const int32_t c = p.pixelsDescending ? p.w - 1 - j : j;
            const uint32_t sa = (sBase + sCol[GSColumnIndex(p.sx + c)]) ^ s.layout.pixelXor;
            const uint32_t da = (dBase + dCol[GSColumnIndex(p.dx + c)]) ^ d.layout.pixelXor;
            write(mem, da, read(mem, sa));
        }
    }
}

bool intersect(const GSRect& a, const GSRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

void GSState::CopyLocalMemoryRect() {
    ++transferCounter;
    if (env.TRXDIR.xdir() == kGSXdirNone) return;

    const GIFRegBITBLTBUF blit = env.BITBLTBUF;
    const GIFRegTRXPOS pos = env.TRXPOS;
    int32_t sx = static_cast<int32_t>(pos.ssax()), sy = static_cast<int32_t>(pos.ssay());
    int32_t dx = static_cast<int32_t>(pos.dsax()), dy = static_cast<int32_t>(pos.dsay());
    const int32_t w = static_cast<int32_t>(env.TRXREG.rrw()), h = static_cast<int32_t>(env.TRXREG.rrh());
    const GSRect src{sx, sy, sx + w, sy + h}, dst{dx, dy, dx + w, dy + h};
    OnLocalMemoryRead(blit, src, false);
    OnLocalMemoryWritten(blit, dst);

    // DIRX and DIRY ask for right-to-left and bottom-up; an overlapping move within one buffer takes them
    // only where the destination lies behind the source.
    const bool overlap = blit.sbp() == blit.dbp() && intersect(src, dst);
    const bool xBackward = pos.dirx() && (!overlap || sx < dx);
    const bool yBackward = pos.diry() && (!overlap || sy < dy);
    MovePlan plan{sx, sy, dx, dy, w, h, yBackward, xBackward};
    if (!xBackward && overlap) {
        // Within the page the source starts in, a destination just behind it would be read after it was
        // written: such moves run against it.
        const GSSize page = GSPixelFormatTable[blit.dpsm()].pageSize;
        const int32_t pageEnd = (sx / page.width + 1) * page.width;
        const int32_t pageRowEnd = (sy / page.height + 1) * page.height;
        const bool rowsBehind = sy < dy && dy < pageRowEnd;
        const bool pixelsBehind = sx < dx && dx < pageEnd;
        if (rowsBehind || pixelsBehind) {
            plan.rowsDescending = rowsBehind || yBackward;
            plan.pixelsDescending = pixelsBehind;
        }
    }

    lastTransferDrawNumber = drawCounter;
    RecordUpload(blit, dst, 1);

    const uint32_t spsm = blit.spsm(), dpsm = blit.dpsm();
    const MoveBuffer s(spsm, blit.sbp(), blit.sbw()), d(dpsm, blit.dbp(), blit.dbw());
    const int32_t sBits = GSPixelFormatTable[spsm].transferBitsPerPixel;
    const int32_t dBits = GSPixelFormatTable[dpsm].transferBitsPerPixel;
    const GSSize sBlock = GSPixelFormatTable[spsm].blockSize, dBlock = GSPixelFormatTable[dpsm].blockSize;
    uint8_t* vm = localMemory.vm;
    if (sBits == dBits && sBits == 32)
        copyUnits<Word32>(vm, plan, s, d, sBlock, dBlock);
    else if (sBits == dBits && sBits == 24)
        copyPixels<Word24>(vm, plan, s, d);
    else if (sBits == dBits && sBits == 16)
        copyUnits<Half16>(vm, plan, s, d, sBlock, dBlock);
    else if (spsm == psm::P_8 && dpsm == psm::P_8)
        copyUnits<Byte8>(vm, plan, s, d, sBlock, dBlock);
    else if (spsm == psm::P_4 && dpsm == psm::P_4)
        copyUnits<Nibble4>(vm, plan, s, d, sBlock, dBlock);
    else
        copyGeneric(localMemory, plan, s, d, spsm, dpsm);
    SetXdirNone();
}
