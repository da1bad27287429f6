/*
 * Moves pixels between linear rows and the swizzled 64-byte columns of local memory blocks, and
 * expands or looks up texels, in plain scalar code. The column routines follow unit maps computed
 * once from the block layout; the block routines run them over the four columns, alternating
 * parity. Masked packing and block unpacking work in a temporary buffer and then merge it bit by
 * bit. Callers reach these routines through the function table that GSScalarColumnKernels returns.
 */
#include "moltra/GS/GSColumnKernels.h"

#include <array>
#include <cstring>

#include "moltra/GS/GSSwizzle.h"
#include "moltra/GS/GSTexelConversion.h"

namespace {

constexpr GSLayoutId layoutOf(GSColumnFamily f) {
    switch (f) {
        case GSColumnFamily::Bits32:
            return GSLayoutId::C32;
        case GSColumnFamily::Bits16:
            return GSLayoutId::C16;
        case GSColumnFamily::Bits8:
            return GSLayoutId::P8;
        case GSColumnFamily::Bits4:
            return GSLayoutId::P4;
    }
    return GSLayoutId::C32;
}

// Unit offsets of the column's pixels, row-major, per family and parity.
struct UnitMaps {
    // A 4-bit column is the largest, with 128 pixels, and its highest offset, 127, still fits a
    // byte.
    std::array<uint8_t, 128> map[4][2]{};
    UnitMaps() {
        for (int f = 0; f < 4; ++f)
            for (int parity = 0; parity < 2; ++parity) {
                const auto family = static_cast<GSColumnFamily>(f);
                const int w = GSBlockWidth(family);
                for (int r = 0; r < GSColumnRows(family); ++r)
                    for (int x = 0; x < w; ++x)
                        map[f][parity][r * w + x] = static_cast<uint8_t>(GSColumnUnitOffset(family, parity, x, r));
            }
    }
};

const UnitMaps& unitMaps() {
    // Built on the first call rather than at program start, and only once even when several
    // threads arrive together.
    static const UnitMaps maps;
    return maps;
}

// Takes linear rows and fills one 64-byte column. Parity selects the map because even and odd
// columns can order their pixels differently.
template <GSColumnFamily F, int Parity>
void packScalar(uint8_t* column, const uint8_t* src, int pitch) {
    const auto& map = unitMaps().map[static_cast<int>(F)][Parity];
    constexpr int w = GSBlockWidth(F);
    if constexpr (F == GSColumnFamily::Bits32) {
        // Pixels 2k and 2k + 1 of a row are neighbouring words of the column.
        for (int r = 0; r < GSColumnRows(F); ++r)
            for (int x = 0; x < w; x += 2) std::memcpy(column + map[r * w + x] * 4, src + r * pitch + x * 4, 8);
        return;
    }
    for (int r = 0; r < GSColumnRows(F); ++r) {
        const uint8_t* row = src + r * pitch;
        for (int x = 0; x < w; ++x) {
            const uint32_t u = map[r * w + x];
            if constexpr (F == GSColumnFamily::Bits32) {
                std::memcpy(column + u * 4, row + x * 4, 4);
            } else if constexpr (F == GSColumnFamily::Bits16) {
                std::memcpy(column + u * 2, row + x * 2, 2);
            } else if constexpr (F == GSColumnFamily::Bits8) {
                column[u] = row[x];
            } else {
                // Even x is the low nibble, so x 5 is the high nibble of row byte 2. The store
                // must keep the other half of its byte, which belongs to another pixel: u 9
                // replaces only the high nibble of column byte 4.
                const uint8_t nibble = (row[x >> 1] >> ((x & 1) * 4)) & 0xF;
                uint8_t& b = column[u >> 1];
                b = (u & 1) ? static_cast<uint8_t>((b & 0x0F) | nibble << 4)
                            : static_cast<uint8_t>((b & 0xF0) | nibble);
            }
        }
    }
}

// Reverses packScalar with the same map. Expand matters for 4-bit pixels only: each index then
// gets a byte of its own, so a row of dst takes twice the room.
template <GSColumnFamily F, int Parity, bool Expand>
void unpackScalar(const uint8_t* column, uint8_t* dst, int pitch) {
    const auto& map = unitMaps().map[static_cast<int>(F)][Parity];
    constexpr int w = GSBlockWidth(F);
    if constexpr (F == GSColumnFamily::Bits32) {
        for (int r = 0; r < GSColumnRows(F); ++r)
            for (int x = 0; x < w; x += 2) std::memcpy(dst + r * pitch + x * 4, column + map[r * w + x] * 4, 8);
        return;
    }
    for (int r = 0; r < GSColumnRows(F); ++r) {
        uint8_t* row = dst + r * pitch;
        for (int x = 0; x < w; ++x) {
            const uint32_t u = map[r * w + x];
            if constexpr (F == GSColumnFamily::Bits32) {
                std::memcpy(row + x * 4, column + u * 4, 4);
            } else if constexpr (F == GSColumnFamily::Bits16) {
                std::memcpy(row + x * 2, column + u * 2, 2);
            } else if constexpr (F == GSColumnFamily::Bits8) {
                row[x] = column[u];
            } else {
                const uint8_t nibble = (column[u >> 1] >> ((u & 1) * 4)) & 0xF;
                if constexpr (Expand) {
                    row[x] = nibble;
                } else {
                    uint8_t& b = row[x >> 1];
                    b = (x & 1) ? static_cast<uint8_t>((b & 0x0F) | nibble << 4)
                                : static_cast<uint8_t>((b & 0xF0) | nibble);
                }
            }
        }
    }
}

// The blocks lie side by side in the linear image, so block i starts i block rows of bytes into
// src, while their numbers in memory can be in any order. A number listed twice ends up with the
// later pixels.
template <GSColumnFamily F>
void packBlocksScalar(uint8_t* vm, const uint32_t* blocks, int count, const uint8_t* src, int pitch) {
    constexpr int rows = GSColumnRows(F);
    for (int i = 0; i < count; ++i) {
        uint8_t* block = vm + size_t{blocks[i]} * 256;
        const uint8_t* s = src + i * GSColumnRowBytes(F);
        // Columns 0 and 2 have parity 0, columns 1 and 3 parity 1. An 8-bit column has 4 rows, so
        // column 3 starts at image row 12 and block byte 192.
        for (int c = 0; c < 4; c += 2) {
            packScalar<F, 0>(block + 64 * c, s + c * rows * pitch, pitch);
            packScalar<F, 1>(block + 64 * (c + 1), s + (c + 1) * rows * pitch, pitch);
        }
    }
}

// Bytes of dst to the right of the last block are left alone, so a wider image can be filled in
// parts.
template <GSColumnFamily F>
void unpackBlocksScalar(const uint8_t* vm, const uint32_t* blocks, int count, uint8_t* dst, int pitch) {
    constexpr int rows = GSColumnRows(F);
    for (int i = 0; i < count; ++i) {
        const uint8_t* block = vm + size_t{blocks[i]} * 256;
        uint8_t* d = dst + i * GSColumnRowBytes(F);
        for (int c = 0; c < 4; c += 2) {
            unpackScalar<F, 0, false>(block + 64 * c, d + c * rows * pitch, pitch);
            unpackScalar<F, 1, false>(block + 64 * (c + 1), d + (c + 1) * rows * pitch, pitch);
        }
    }
}

// No row offset is added for the column, so src must point at the first row of that column, not of
// the block. The blocks share one column number, 0 to 3, so parity is chosen once.
template <GSColumnFamily F>
void packColumnsScalar(uint8_t* vm, const uint32_t* blocks, int count, int column, const uint8_t* src, int pitch) {
    const auto pack = (column & 1) ? &packScalar<F, 1> : &packScalar<F, 0>;
    for (int i = 0; i < count; ++i)
        pack(vm + size_t{blocks[i]} * 256 + 64 * column, src + i * GSColumnRowBytes(F), pitch);
}

template <GSColumnFamily F>
void packColumnsMaskedScalar(uint8_t* vm, const uint32_t* blocks, int count, int column, const uint8_t* src, int pitch,
                             const uint8_t* mask) {
    const auto pack = (column & 1) ? &packScalar<F, 1> : &packScalar<F, 0>;
    for (int i = 0; i < count; ++i) {
        // The mask is in memory order, its 64 bytes matching the swizzled column and not the rows
        // of src, so the pixels are packed aside before the merge. The pack fills the whole
        // column, so this buffer needs no initial value.
        uint8_t packed[64];
        pack(packed, src + i * GSColumnRowBytes(F), pitch);
        uint8_t* at = vm + size_t{blocks[i]} * 256 + 64 * column;
        for (int k = 0; k < 64; ++k) at[k] = static_cast<uint8_t>((at[k] & ~mask[k]) | (packed[k] & mask[k]));
    }
}

// As in packing, dst stands for the first row of the chosen column.
template <GSColumnFamily F>
void unpackColumnsScalar(const uint8_t* vm, const uint32_t* blocks, int count, int column, uint8_t* dst, int pitch) {
    const auto unpack = (column & 1) ? &unpackScalar<F, 1, false> : &unpackScalar<F, 0, false>;
    for (int i = 0; i < count; ++i)
        unpack(vm + size_t{blocks[i]} * 256 + 64 * column, dst + i * GSColumnRowBytes(F), pitch);
}

template <GSColumnFamily F>
void packBlockMaskedScalar(uint8_t* block, const uint8_t* src, int pitch, const uint8_t* mask) {
    uint8_t packed[256];
    // Block number 0 makes packBlocksScalar treat the local buffer as memory and write at its
    // start.
    const uint32_t zero = 0;
    packBlocksScalar<F>(packed, &zero, 1, src, pitch);
    for (int i = 0; i < 256; ++i) block[i] = static_cast<uint8_t>((block[i] & ~mask[i]) | (packed[i] & mask[i]));
}

// This mask is in image order: rowMask covers one row of a block and is applied to every row
// alike.
template <GSColumnFamily F>
void unpackBlockMaskedScalar(const uint8_t* block, uint8_t* dst, int pitch, const uint8_t* rowMask) {
    constexpr int rowBytes = GSColumnRowBytes(F);
    uint8_t rows[256];  // GSBlockHeight(F) rows of rowBytes
    const uint32_t zero = 0;
    unpackBlocksScalar<F>(block, &zero, 1, rows, rowBytes);
    for (int r = 0; r < GSBlockHeight(F); ++r)
        for (int i = 0; i < rowBytes; ++i) {
            uint8_t& d = dst[r * pitch + i];
            d = static_cast<uint8_t>((d & ~rowMask[i]) | (rows[r * rowBytes + i] & rowMask[i]));
        }
}

// Both sides are already in memory order, so no map is needed. With mask 0x00FFFFFF, 0x80112233 in
// the block and 0xFF445566 in the image give 0x80445566.
void mergeBlock32Scalar(uint8_t* block, const uint8_t* image, uint32_t mask) {
    for (int i = 0; i < 64; ++i) {
        uint32_t d, s;
        std::memcpy(&d, block + i * 4, 4);
        std::memcpy(&s, image + i * 4, 4);
        d = (d & ~mask) | (s & mask);
        std::memcpy(block + i * 4, &d, 4);
    }
}

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

void expand24Scalar(const uint8_t* src, uint8_t* dst, int n, uint64_t texa) {
    for (int i = 0; i < n; ++i) store32(dst + 4 * i, GSExpand24(load32(src + 4 * i), GSTexa{texa}));
}
// Two source bytes grow to four, so dst must not be src: writing pixel 0 in place would destroy
// pixel 1. Bytes 0x34 and 0x12 form the value 0x1234.
void expand16Scalar(const uint8_t* src, uint8_t* dst, int n, uint64_t texa) {
    for (int i = 0; i < n; ++i) store32(dst + 4 * i, GSExpand16(src[2 * i] | src[2 * i + 1] << 8, GSTexa{texa}));
}
// Serves indices held in part of a 32-bit word: 0xA7001122 with shift 28 and mask 15 gives 10,
// with shift 24 it gives 7.
void indexOfWordScalar(const uint8_t* words, uint8_t* dst, int n, uint32_t shift, uint32_t mask) {
    for (int i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>((load32(words + 4 * i) >> shift) & mask);
}

// Filled by position, so the order must follow the members of GSColumnKernels. Neighbours often
// share a signature, and a swapped pair would still compile. In the two-entry rows parity 0 comes
// first.
const GSColumnKernels kScalar = {
    {{&packScalar<GSColumnFamily::Bits32, 0>, &packScalar<GSColumnFamily::Bits32, 1>},
     {&packScalar<GSColumnFamily::Bits16, 0>, &packScalar<GSColumnFamily::Bits16, 1>},
     {&packScalar<GSColumnFamily::Bits8, 0>, &packScalar<GSColumnFamily::Bits8, 1>},
     {&packScalar<GSColumnFamily::Bits4, 0>, &packScalar<GSColumnFamily::Bits4, 1>}},
    {{&unpackScalar<GSColumnFamily::Bits32, 0, false>, &unpackScalar<GSColumnFamily::Bits32, 1, false>},
     {&unpackScalar<GSColumnFamily::Bits16, 0, false>, &unpackScalar<GSColumnFamily::Bits16, 1, false>},
     {&unpackScalar<GSColumnFamily::Bits8, 0, false>, &unpackScalar<GSColumnFamily::Bits8, 1, false>},
     {&unpackScalar<GSColumnFamily::Bits4, 0, false>, &unpackScalar<GSColumnFamily::Bits4, 1, false>}},
    {&packBlocksScalar<GSColumnFamily::Bits32>, &packBlocksScalar<GSColumnFamily::Bits16>,
     &packBlocksScalar<GSColumnFamily::Bits8>, &packBlocksScalar<GSColumnFamily::Bits4>},
    {&unpackBlocksScalar<GSColumnFamily::Bits32>, &unpackBlocksScalar<GSColumnFamily::Bits16>,
     &unpackBlocksScalar<GSColumnFamily::Bits8>, &unpackBlocksScalar<GSColumnFamily::Bits4>},
    {&packColumnsScalar<GSColumnFamily::Bits32>, &packColumnsScalar<GSColumnFamily::Bits16>,
     &packColumnsScalar<GSColumnFamily::Bits8>, &packColumnsScalar<GSColumnFamily::Bits4>},
    {&unpackColumnsScalar<GSColumnFamily::Bits32>, &unpackColumnsScalar<GSColumnFamily::Bits16>,
     &unpackColumnsScalar<GSColumnFamily::Bits8>, &unpackColumnsScalar<GSColumnFamily::Bits4>},
    {&packBlockMaskedScalar<GSColumnFamily::Bits32>, &packBlockMaskedScalar<GSColumnFamily::Bits16>,
     &packBlockMaskedScalar<GSColumnFamily::Bits8>, &packBlockMaskedScalar<GSColumnFamily::Bits4>},
    {&unpackBlockMaskedScalar<GSColumnFamily::Bits32>, &unpackBlockMaskedScalar<GSColumnFamily::Bits16>,
     &unpackBlockMaskedScalar<GSColumnFamily::Bits8>, &unpackBlockMaskedScalar<GSColumnFamily::Bits4>},
    {&packColumnsMaskedScalar<GSColumnFamily::Bits32>, &packColumnsMaskedScalar<GSColumnFamily::Bits16>,
     &packColumnsMaskedScalar<GSColumnFamily::Bits8>, &packColumnsMaskedScalar<GSColumnFamily::Bits4>},
    {&unpackScalar<GSColumnFamily::Bits4, 0, true>, &unpackScalar<GSColumnFamily::Bits4, 1, true>},
    &mergeBlock32Scalar,
    &expand24Scalar,
    &expand16Scalar,
    &GSLookupPlain,
    &GSLookupPlain,
    &GSLookupPlain,
    &GSLookupWordPlain,
    &GSLookupWordPlain,
    &indexOfWordScalar,
    GSKernelPath::Scalar,
};

}  // namespace

// The pixel is looked up in column 0 or 1 of a block, and the units of the column before it are
// taken off. For 8-bit pixels, parity 1 and r 0 mean block row 4, whose offsets lie in 64 to 127
// and become 0 to 63. Columns 2 and 3 use the same results.
uint32_t GSColumnUnitOffset(GSColumnFamily family, int parity, uint32_t x, uint32_t r) {
    const uint32_t rows = static_cast<uint32_t>(GSColumnRows(family));
    const uint32_t unitsPerColumn = (family == GSColumnFamily::Bits32)   ? 16
                                    : (family == GSColumnFamily::Bits16) ? 32
                                    : (family == GSColumnFamily::Bits8)  ? 64
                                                                         : 128;
    const uint32_t c = static_cast<uint32_t>(parity);
    return GSInBlockOffset(layoutOf(family), x, c * rows + r) - c * unitsPerColumn;
}

// Indices are not checked, so the palette needs an entry for the largest one present, up to 256 in
// all.
void GSLookupPlain(const uint8_t* index, uint8_t* dst, int n, const uint32_t* palette) {
    for (int i = 0; i < n; ++i) store32(dst + 4 * i, palette[index[i]]);
}
// Extracts the index and looks it up in one pass. The mask bounds the palette: 15 needs 16
// entries, 255 needs 256.
void GSLookupWordPlain(const uint8_t* words, uint8_t* dst, int n, const uint32_t* palette, uint32_t shift,
                       uint32_t mask) {
    for (int i = 0; i < n; ++i) store32(dst + 4 * i, palette[(load32(words + 4 * i) >> shift) & mask]);
}

// The table lives as long as the program, so callers may keep the reference.
const GSColumnKernels& GSScalarColumnKernels() {
    return kScalar;
}
