/*
 * Reads textures out of swizzled GS memory into linear rows, either as RGBA32 texels or as one
 * index byte per texel. A rectangle reader normally goes through walk(), which finds the number of
 * each covered block and calls a block reader on it; that reader unswizzles 256 bytes with the
 * column kernels and, if the stored units are not yet the result, converts them row by row. PS24
 * is read texel by texel instead. GSInstallTextureFunctions() enters these functions in the format
 * table. Palette readers use mem.palette32() as it stands at the call.
 */
#include "moltra/GS/GSTextureRead.h"

#include <cstring>

#include "moltra/GS/GSFormats.h"
#include "moltra/GS/GSLocalMemoryInstall.h"

namespace {

const GSColumnKernels& kernels() {
    return GSLocalMemory::Kernels();
}

// The mask wraps block numbers at the end of the 4 MiB, so block 16385 reads block 1.
const uint8_t* blockAt(const GSLocalMemory& mem, uint32_t block) {
    return mem.vm + static_cast<size_t>(block & kGSBlockMask) * kGSBlockBytes;
}

// A block is four columns of 64 bytes, each giving a quarter of the block's rows. Even and odd
// columns are arranged differently, so c & 1 picks the kernel.
template <GSColumnFamily F>
void readColumns(const uint8_t* block, uint8_t* dst, int pitch) {
    const auto unpack = kernels().unpack[static_cast<int>(F)];
    constexpr int rows = GSColumnRows(F);
    for (int c = 0; c < 4; ++c) unpack[c & 1](block + 64 * c, dst + c * rows * pitch, pitch);
}

// A block of P_4 indices, one byte each: 16 rows of 32.
void readNibbles(const uint8_t* block, uint8_t* dst, int pitch) {
    const auto unpack = kernels().unpackNibbles;
    for (int c = 0; c < 4; ++c) unpack[c & 1](block + 64 * c, dst + c * 4 * pitch, pitch);
}

// Block readers of the 32-bit family whose texel is a field of the word.
template <uint32_t Shift, uint32_t Mask, bool Gather>
void readHighBits(const GSLocalMemory& mem, uint32_t block, uint8_t* dst, int pitch, const uint64_t&) {
    alignas(32) uint8_t words[8][32];
    GSReadBlock32(blockAt(mem, block), words[0], 32);
    const auto lookup = Gather ? kernels().lookupWord : kernels().lookupWordNoGather;
    for (int r = 0; r < 8; ++r) lookup(words[r], dst + r * pitch, 8, mem.palette32(), Shift, Mask);
}

// Same field selection as readHighBits(), but the index itself is written, one byte per texel, so
// a destination row is 8 bytes rather than 32.
template <uint32_t Shift, uint32_t Mask>
void readHighIndices(const GSLocalMemory& mem, uint32_t block, uint8_t* dst, int pitch, const uint64_t&) {
    alignas(32) uint8_t words[8][32];
    GSReadBlock32(blockAt(mem, block), words[0], 32);
    for (int r = 0; r < 8; ++r) kernels().indexOfWord(words[r], dst + r * pitch, 8, Shift, Mask);
}

// Gather only chooses between two lookup kernels; the unswizzling into 16 rows of 16 indices is
// common to both.
template <bool Gather>
void readP8(const GSLocalMemory& mem, uint32_t block, uint8_t* dst, int pitch, const uint64_t&) {
    alignas(32) uint8_t index[16][16];
    GSReadBlock8(blockAt(mem, block), index[0], 16);
    const auto lookup = Gather ? kernels().lookup8 : kernels().lookup8NoGather;
    for (int r = 0; r < 16; ++r) lookup(index[r], dst + r * pitch, 16, mem.palette32());
}

// Family geometry of the block walk: page and block shifts.
struct Family {
    int psx, psy, bsx, bsy;
};
// These must agree with the geometry behind the layout's block table. k4, for instance, stands for
// pages of 128 by 128 and blocks of 32 by 16, the same shifts that the P4 layout is built with.
constexpr Family k32{6, 5, 3, 3}, k16{6, 6, 4, 3}, k8{7, 6, 4, 4}, k4{7, 7, 5, 4};

// For each block the rectangle covers, the block reader on that block at its place in the destination.
template <typename BlockFn>
void forEachTextureBlock(const Family f, int bytesPerTexel, const GSBufferLayout& layout, const GSRect& r, uint8_t* dst,
                         int pitch, BlockFn&& read) {
    // The shifts round down, so the rectangle has to lie on block boundaries: with blocks 8 wide,
    // a right edge of 20 ends the walk after column 15. An empty rectangle reads nothing.
    const int bx0 = r.left >> f.bsx, bx1 = r.right >> f.bsx;
    const int by0 = r.top >> f.bsy, by1 = r.bottom >> f.bsy;
    const uint8_t* table = layout.swizzle.blockTable;
    for (int by = by0; by < by1; ++by) {
        // dst is the place of the rectangle's own top left block, so rows and columns count from
        // by0 and bx0. pitch is in bytes.
        uint8_t* row = dst + static_cast<ptrdiff_t>(by - by0) * (1 << f.bsy) * pitch;
        const uint32_t pageRow = static_cast<uint32_t>(by >> (f.psy - f.bsy)) * layout.pagesPerRow;
        for (int bx = bx0; bx < bx1; ++bx) {
            const uint32_t page = pageRow + static_cast<uint32_t>(bx >> (f.psx - f.bsx));
            // The flip applies to the whole sum, base included, as in
            // GSSwizzleLayout::blockNumber(), and the mask then wraps it. For 16-bit pixels bx =
            // 13 lies in page 13 >> 2 = 3, so block row 0 gives bp + 96 + table[5] before the
            // flip.
            const uint32_t block =
                ((layout.bp + 32 * page + table[(by & 7) * 8 + (bx & 7)]) ^ layout.swizzle.blockXor) & kGSBlockMask;
            read(block, row + (bx - bx0) * (1 << f.bsx) * bytesPerTexel);
        }
    }
}

// Block is a template argument, so each rectangle reader names its block reader at compile time
// and the lambda only passes on the memory and TEXA.
template <GSReadTextureBlockFn Block>
void walk(const Family f, int bytesPerTexel, const GSLocalMemory& mem, const GSBufferLayout& layout, const GSRect& r,
          uint8_t* dst, int pitch, const uint64_t& texa) {
    forEachTextureBlock(f, bytesPerTexel, layout, r, dst, pitch,
                        [&](uint32_t block, uint8_t* d) { Block(mem, block, d, pitch, texa); });
}

}  // namespace

// Unswizzles without converting: 8 rows of 32 bytes here and for 16-bit units, 16 rows of 16 bytes
// for 8-bit units. pitch must be at least that row size, or rows overwrite each other.
void GSReadBlock32(const uint8_t* block, uint8_t* dst, int pitch) {
    readColumns<GSColumnFamily::Bits32>(block, dst, pitch);
}
void GSReadBlock16(const uint8_t* block, uint8_t* dst, int pitch) {
    readColumns<GSColumnFamily::Bits16>(block, dst, pitch);
}
void GSReadBlock8(const uint8_t* block, uint8_t* dst, int pitch) {
    readColumns<GSColumnFamily::Bits8>(block, dst, pitch);
}

// Stored words already are RGBA32 texels, so they go straight to the destination with their own
// alpha.
void GSReadTextureBlock32(const GSLocalMemory& mem, uint32_t block, uint8_t* dst, int pitch, const uint64_t&) {
    GSReadBlock32(blockAt(mem, block), dst, pitch);
}

// Needs the intermediate buffer because alpha comes from TEXA and not from the top byte of the
// stored word.
void GSReadTextureBlock24(const GSLocalMemory& mem, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa) {
    alignas(32) uint8_t words[8][32];
    GSReadBlock32(blockAt(mem, block), words[0], 32);
    for (int r = 0; r < 8; ++r) kernels().expand24(words[r], dst + r * pitch, 8, texa);
}

// Each row of 16 units takes 32 bytes in the buffer but 64 in the destination, so pitch must allow
// for the wider row.
void GSReadTextureBlock16(const GSLocalMemory& mem, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa) {
    alignas(32) uint8_t units[8][32];
    GSReadBlock16(blockAt(mem, block), units[0], 32);
    for (int r = 0; r < 8; ++r) kernels().expand16(units[r], dst + r * pitch, 16, texa);
}

void GSReadTextureBlockP8(const GSLocalMemory& mem, uint32_t block, uint8_t* dst, int pitch, const uint64_t& texa) {
    readP8<true>(mem, block, dst, pitch, texa);
}
// Gives the same texels as GSReadTextureBlockP8(), through the lookup kernel that does without
// gather instructions.
void GSReadTextureBlockP8NoGather(const GSLocalMemory& mem, uint32_t block, uint8_t* dst, int pitch,
                                  const uint64_t& texa) {
    readP8<false>(mem, block, dst, pitch, texa);
}
// The unswizzled bytes are the indices themselves, so no buffer and no palette are involved.
void GSReadTextureBlockIndexedP8(const GSLocalMemory& mem, uint32_t block, uint8_t* dst, int pitch, const uint64_t&) {
    GSReadBlock8(blockAt(mem, block), dst, pitch);
}

// Nibbles are widened to one byte each before the lookup, giving 16 rows of 32 indices and 128
// destination bytes per row.
void GSReadTextureBlockP4(const GSLocalMemory& mem, uint32_t block, uint8_t* dst, int pitch, const uint64_t&) {
    alignas(32) uint8_t index[16][32];
    readNibbles(blockAt(mem, block), index[0], 32);
    for (int r = 0; r < 16; ++r) kernels().lookup4(index[r], dst + r * pitch, 32, mem.palette32());
}
void GSReadTextureBlockIndexedP4(const GSLocalMemory& mem, uint32_t block, uint8_t* dst, int pitch, const uint64_t&) {
    readNibbles(blockAt(mem, block), dst, pitch);
}

// The index is the top byte of each 32-bit word; the low 24 bits do not affect the result.
void GSReadTextureBlockP8H(const GSLocalMemory& m, uint32_t b, uint8_t* d, int p, const uint64_t& t) {
    readHighBits<24, 0xFF, true>(m, b, d, p, t);
}
void GSReadTextureBlockP8HNoGather(const GSLocalMemory& m, uint32_t b, uint8_t* d, int p, const uint64_t& t) {
    readHighBits<24, 0xFF, false>(m, b, d, p, t);
}
void GSReadTextureBlockIndexedP8H(const GSLocalMemory& m, uint32_t b, uint8_t* d, int p, const uint64_t& t) {
    readHighIndices<24, 0xFF>(m, b, d, p, t);
}
// Index in bits 24 to 27, while P4HH below uses bits 28 to 31, so two 4-bit textures can share the
// same words.
void GSReadTextureBlockP4HL(const GSLocalMemory& m, uint32_t b, uint8_t* d, int p, const uint64_t& t) {
    readHighBits<24, 0xF, true>(m, b, d, p, t);
}
void GSReadTextureBlockIndexedP4HL(const GSLocalMemory& m, uint32_t b, uint8_t* d, int p, const uint64_t& t) {
    readHighIndices<24, 0xF>(m, b, d, p, t);
}
void GSReadTextureBlockP4HH(const GSLocalMemory& m, uint32_t b, uint8_t* d, int p, const uint64_t& t) {
    readHighBits<28, 0xF, true>(m, b, d, p, t);
}
void GSReadTextureBlockIndexedP4HH(const GSLocalMemory& m, uint32_t b, uint8_t* d, int p, const uint64_t& t) {
    readHighIndices<28, 0xF>(m, b, d, p, t);
}

// clang-format off
void GSReadTexture32(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlock32>(k32, 4, m, l, r, d, p, t); }
// In these wrappers the family must fit the block reader, and the texel size is that of the
// output: 4 for RGBA32, 1 for indices.
void GSReadTexture24(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlock24>(k32, 4, m, l, r, d, p, t); }
// Serves all the 16-bit formats, colour and depth, since their differences lie in the block table
// and flip that the layout carries.
void GSReadTexture16(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlock16>(k16, 4, m, l, r, d, p, t); }
void GSReadTextureP8(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlockP8>(k8, 4, m, l, r, d, p, t); }
void GSReadTextureP8NoGather(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlockP8NoGather>(k8, 4, m, l, r, d, p, t); }
// With one byte per texel, neighbouring blocks land 16 bytes apart instead of the 64 of the
// palette version.
void GSReadTextureIndexedP8(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlockIndexedP8>(k8, 1, m, l, r, d, p, t); }
void GSReadTextureP4(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlockP4>(k4, 4, m, l, r, d, p, t); }
void GSReadTextureIndexedP4(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlockIndexedP4>(k4, 1, m, l, r, d, p, t); }
// The high-bit formats walk with k32 because their indices sit inside 32-bit words.
void GSReadTextureP8H(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlockP8H>(k32, 4, m, l, r, d, p, t); }
void GSReadTextureP8HNoGather(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlockP8HNoGather>(k32, 4, m, l, r, d, p, t); }
void GSReadTextureIndexedP8H(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlockIndexedP8H>(k32, 1, m, l, r, d, p, t); }
void GSReadTextureP4HL(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlockP4HL>(k32, 4, m, l, r, d, p, t); }
void GSReadTextureIndexedP4HL(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlockIndexedP4HL>(k32, 1, m, l, r, d, p, t); }
void GSReadTextureP4HH(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlockP4HH>(k32, 4, m, l, r, d, p, t); }
void GSReadTextureIndexedP4HH(const GSLocalMemory& m, const GSBufferLayout& l, const GSRect& r, uint8_t* d, int p, const uint64_t& t) { walk<&GSReadTextureBlockIndexedP4HH>(k32, 1, m, l, r, d, p, t); }
// clang-format on

// PS24 keeps 24-bit colours packed three bytes a texel in the rows of the 16-bit arrangement: byte j of a
// row is byte j % 2 of its 16-bit unit at column j / 2. Texel x of a row is bytes 3x .. 3x + 2 of that
// row, with alpha 0, whatever the rectangle's origin.
void GSReadTexturePS24(const GSLocalMemory& mem, const GSBufferLayout& layout, const GSRect& r, uint8_t* dst, int pitch,
                       const uint64_t&) {
    // Only the base and the pages per row come from the caller's layout. The C16 layout has no
    // depth flip, so row base plus column offset is already the address.
    const GSSwizzleLayout& l = GSLayout(GSLayoutId::C16);
    for (int y = r.top; y < r.bottom; ++y) {
        const uint32_t base = l.rowBase(layout.bp, layout.pagesPerRow, y);
        const uint32_t* columns = l.columnOffsets[y & l.columnSelectMask];
        // The column index wraps after 2048 units, that is 4096 bytes: texel 1365 takes byte 4095
        // from column 2047 and its other two from column 0.
        auto byteAt = [&](int j) {
            const uint32_t unit = GSLoadValue<psm::C_16>(mem.vm, base + columns[GSColumnIndex(j >> 1)]);
            return (unit >> ((j & 1) * 8)) & 0xFF;
        };
        uint8_t* row = dst + static_cast<ptrdiff_t>(y - r.top) * pitch;
        for (int x = r.left; x < r.right; ++x) {
            // Three bytes can straddle units, so each is fetched on its own: texel 5 is bytes 15
            // to 17, the high byte of unit 7 and both bytes of unit 8.
            const uint32_t texel = byteAt(3 * x) | byteAt(3 * x + 1) << 8 | byteAt(3 * x + 2) << 16;
            std::memcpy(row + (x - r.left) * 4, &texel, 4);
        }
    }
}

// table must have 64 entries, one for each six-bit storage code. The loop gives every code the
// 32-bit readers first, so no slot stays unset and C_32 and Z_32 need no entry of their own; it
// has to come before the specific entries, which it would otherwise overwrite.
void GSInstallTextureFunctions(GSPixelFormatInfo* table, bool slowGather) {
    for (int code = 0; code < 64; ++code) {
        table[code].readTexture = table[code].readTextureIndexed = &GSReadTexture32;
        table[code].readTextureBlock = table[code].readTextureBlockIndexed = &GSReadTextureBlock32;
    }
    auto set = [table](uint32_t code, GSReadTextureFn rect, GSReadTextureFn indexed, GSReadTextureBlockFn block,
                       GSReadTextureBlockFn blockIndexed) {
        table[code].readTexture = rect;
        table[code].readTextureIndexed = indexed;
        table[code].readTextureBlock = block;
        table[code].readTextureBlockIndexed = blockIndexed;
    };
    // Formats without a palette get the same reader in the indexed slots, so those slots yield
    // RGBA32 texels here, not index bytes.
    for (uint32_t code : {psm::C_24, psm::Z_24})
        set(code, &GSReadTexture24, &GSReadTexture24, &GSReadTextureBlock24, &GSReadTextureBlock24);
    for (uint32_t code : {psm::C_16, psm::C_16S, psm::Z_16, psm::Z_16S})
        set(code, &GSReadTexture16, &GSReadTexture16, &GSReadTextureBlock16, &GSReadTextureBlock16);
    // Only the rectangle reader is replaced. A texel can cross blocks, as texel 10 does with bytes
    // 30 to 32 over blocks 32 bytes wide, so there is no reader for a single block.
    table[psm::PS24].readTexture = &GSReadTexturePS24;
    // The choice affects only the palette lookups of P_8 and P_8H; their indexed readers and the
    // 4-bit formats below are the same either way.
    if (slowGather) {
        set(psm::P_8, &GSReadTextureP8NoGather, &GSReadTextureIndexedP8, &GSReadTextureBlockP8NoGather,
            &GSReadTextureBlockIndexedP8);
        set(psm::P_8H, &GSReadTextureP8HNoGather, &GSReadTextureIndexedP8H, &GSReadTextureBlockP8HNoGather,
            &GSReadTextureBlockIndexedP8H);
    } else {
        set(psm::P_8, &GSReadTextureP8, &GSReadTextureIndexedP8, &GSReadTextureBlockP8, &GSReadTextureBlockIndexedP8);
        set(psm::P_8H, &GSReadTextureP8H, &GSReadTextureIndexedP8H, &GSReadTextureBlockP8H,
            &GSReadTextureBlockIndexedP8H);
    }
    set(psm::P_4, &GSReadTextureP4, &GSReadTextureIndexedP4, &GSReadTextureBlockP4, &GSReadTextureBlockIndexedP4);
    set(psm::P_4HL, &GSReadTextureP4HL, &GSReadTextureIndexedP4HL, &GSReadTextureBlockP4HL,
        &GSReadTextureBlockIndexedP4HL);
    set(psm::P_4HH, &GSReadTextureP4HH, &GSReadTextureIndexedP4HH, &GSReadTextureBlockP4HH,
        &GSReadTextureBlockIndexedP4HH);
}
