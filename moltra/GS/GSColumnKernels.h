#pragma once

// The permutations between linear rows of pixels and one 64-byte column of a block. Every block writer and
// block reader of the local memory is built on these; they come as a scalar reference set and, where the
// processor has AVX2 with BMI1/BMI2, a vector set that gives identical results.

#include <algorithm>
#include <cstdint>
#include <cstring>

enum class GSColumnFamily : uint8_t { Bits32, Bits16, Bits8, Bits4 };

// Rows of one column (h') and bytes of one source row of a column, by family.
constexpr int GSColumnRows(GSColumnFamily f) {
    return f == GSColumnFamily::Bits32 || f == GSColumnFamily::Bits16 ? 2 : 4;
}
constexpr int GSColumnRowBytes(GSColumnFamily f) {
    return f == GSColumnFamily::Bits32 || f == GSColumnFamily::Bits16 ? 32 : 16;
}
// Pixels of one row of a column, the width of the block, and the height of the block (its four columns).
constexpr int GSBlockWidth(GSColumnFamily f) {
    return f == GSColumnFamily::Bits32 ? 8 : f == GSColumnFamily::Bits4 ? 32 : 16;
}
constexpr int GSBlockHeight(GSColumnFamily f) {
    return 4 * GSColumnRows(f);
}

enum class GSKernelPath : uint8_t { Scalar, Avx2 };

struct GSColumnKernels {
    // Index [family][column parity]: column c of a block holds block rows c*h' .. c*h'+h'-1; the 8- and
    // 4-bit arrangements differ between even and odd columns.
    using Pack = void (*)(uint8_t* column, const uint8_t* src, int pitch);
    using Unpack = void (*)(const uint8_t* column, uint8_t* dst, int pitch);
    using UnpackNibbles = void (*)(const uint8_t* column, uint8_t* dst, int pitch);
    Pack pack[4][2];
    Unpack unpack[4][2];
    // A row of count blocks, index [family]: block i is the 256 bytes at vm + blocks[i] * 256 and takes the
    // linear rows at src + i * GSColumnRowBytes(family) (four columns, GSBlockHeight rows). The column forms
    // move one column (0 to 3) of each block and GSColumnRows rows.
    using PackBlocks = void (*)(uint8_t* vm, const uint32_t* blocks, int count, const uint8_t* src, int pitch);
    using UnpackBlocks = void (*)(const uint8_t* vm, const uint32_t* blocks, int count, uint8_t* dst, int pitch);
    using PackColumns = void (*)(uint8_t* vm, const uint32_t* blocks, int count, int column, const uint8_t* src,
                                 int pitch);
    using UnpackColumns = void (*)(const uint8_t* vm, const uint32_t* blocks, int count, int column, uint8_t* dst,
                                   int pitch);
    PackBlocks packBlocks[4];
    UnpackBlocks unpackBlocks[4];
    PackColumns packColumns[4];
    UnpackColumns unpackColumns[4];
    // One whole block merged under a mask, index [family]. The pack form takes the bytes of the block whose
    // mask bytes (256, in the block's own arrangement) are set from the packed rows at src and keeps the
    // others; the unpack form writes into each of the block's GSBlockHeight rows at dst only the bytes set
    // in rowMask (GSColumnRowBytes bytes, the same for every row) and keeps the others.
    using PackBlockMasked = void (*)(uint8_t* block, const uint8_t* src, int pitch, const uint8_t* mask);
    using UnpackBlockMasked = void (*)(const uint8_t* block, uint8_t* dst, int pitch, const uint8_t* rowMask);
    PackBlockMasked packBlockMasked[4];
    UnpackBlockMasked unpackBlockMasked[4];
    // Column (0 to 3) of each block of a row of count blocks merged under a mask, index [family]: the bytes
    // of the column whose mask bytes (64, in the column's arrangement) are set are taken from the rows packed
    // as packColumns packs them, and the others are kept. With a pitch of 0 every row of the column is read
    // from the same source row, so a mask of one row's bytes stores that row alone.
    using PackColumnsMasked = void (*)(uint8_t* vm, const uint32_t* blocks, int count, int column, const uint8_t* src,
                                       int pitch, const uint8_t* mask);
    PackColumnsMasked packColumnsMasked[4];
    // 4-bit columns to one byte per nibble (4 rows of 32 bytes).
    UnpackNibbles unpackNibbles[2];
    // Merges the bits of mask from a 256-byte block image into a block of memory.
    void (*mergeBlock32)(uint8_t* block, const uint8_t* image, uint32_t mask);

    // Texel conversions of a row of n texels (n a multiple of 8) to RGBA32 or index bytes; no alignment.
    using Expand = void (*)(const uint8_t* src, uint8_t* dst, int n, uint64_t texa);
    using Lookup = void (*)(const uint8_t* index, uint8_t* dst, int n, const uint32_t* palette);
    using LookupWord = void (*)(const uint8_t* words, uint8_t* dst, int n, const uint32_t* palette, uint32_t shift,
                                uint32_t mask);
    using IndexOfWord = void (*)(const uint8_t* words, uint8_t* dst, int n, uint32_t shift, uint32_t mask);
    Expand expand24;                // 32-bit words, 24-bit rule
    Expand expand16;                // 16-bit units, 16-bit rule
    Lookup lookup8;                 // byte indices through the palette, with gathers where the set has them
    Lookup lookup8NoGather;         // the same without gathers
    Lookup lookup4;                 // indices 0-15 (n a multiple of 32)
    LookupWord lookupWord;          // (word >> shift) & mask through the palette, with gathers
    LookupWord lookupWordNoGather;  // the same without gathers
    IndexOfWord indexOfWord;        // (word >> shift) & mask as bytes
    GSKernelPath path;
};

const GSColumnKernels& GSScalarColumnKernels();
// The palette lookups without gathers: plain loops, the same in both sets.
void GSLookupPlain(const uint8_t* index, uint8_t* dst, int n, const uint32_t* palette);
void GSLookupWordPlain(const uint8_t* words, uint8_t* dst, int n, const uint32_t* palette, uint32_t shift,
                       uint32_t mask);
// Null unless the processor runs AVX2, BMI1 and BMI2.
const GSColumnKernels* GSAvx2ColumnKernels();
bool GSProcessorHasAvx2Kernels();

// Pixel-unit offset inside a column of the pixel at (x, r) of the column's rows, for family and parity;
// the scalar kernels and the vector shuffle masks are both made from it.
uint32_t GSColumnUnitOffset(GSColumnFamily family, int parity, uint32_t x, uint32_t r);

// Copies n bytes (at most 32, the bytes of one block row) with two overlapping moves of the largest size
// that fits: the callers of the kernels move the ragged parts of block rows with it.
inline void GSCopyShort(uint8_t* dst, const uint8_t* src, size_t n) {
    n = std::min<size_t>(n, 32);
    auto move = [&](auto unit) {
        constexpr size_t size = sizeof(unit);
        std::memcpy(&unit, src, size);
        std::memcpy(dst, &unit, size);
        std::memcpy(&unit, src + n - size, size);
        std::memcpy(dst + n - size, &unit, size);
    };
    struct Bytes16 {
        uint64_t a, b;
    };
    if (n >= 16)
        move(Bytes16{});
    else if (n >= 8)
        move(uint64_t{});
    else if (n >= 4)
        move(uint32_t{});
    else if (n >= 2)
        move(uint16_t{});
    else if (n == 1)
        *dst = *src;
}
