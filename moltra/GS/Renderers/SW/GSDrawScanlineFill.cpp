// The solid sprite fill: one colour and one depth written straight into the local memory, whole GS blocks
// at a time where the rectangle covers them.

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "moltra/GS/GSColumnKernels.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/SW/GSDrawScanline.h"

namespace isa_native {

namespace {

// One GS block (256 bytes) of c under m: the stored bits where m is set are kept.
void fillBlock(uint32_t* block, uint32_t c, uint32_t m) {
    // With nothing to keep, the stored words need not be read. 64 words of 4 bytes make the
    // 256-byte block.
    if (m == 0) {
        for (int i = 0; i < 64; ++i) block[i] = c;
    } else {
        // Colour 0x11223344 under mask 0xFF000000 over a stored 0xAABBCCDD gives 0xAA223344.
        for (int i = 0; i < 64; ++i) block[i] = (c & ~m) | (block[i] & m);
    }
}

// Same result as fillBlock in eight 32-byte steps. The target attribute enables AVX2 for this
// function alone, so it may be called only on a processor that has it; blockFiller makes that
// choice. Loads and stores are the unaligned kind, so block needs no 32-byte alignment.
__attribute__((target("avx2"))) void fillBlockAvx2(uint32_t* block, uint32_t c, uint32_t m) {
    const __m256i cv = _mm256_set1_epi32(static_cast<int>(c));
    auto* p = reinterpret_cast<__m256i*>(block);
    if (m == 0) {
        for (int i = 0; i < 8; ++i) _mm256_storeu_si256(p + i, cv);
    } else {
        const __m256i mv = _mm256_set1_epi32(static_cast<int>(m));
        // andnot inverts its first operand, giving c & ~m. That part is the same for the whole
        // block, so it is computed once outside the loop.
        const __m256i keep = _mm256_andnot_si256(mv, cv);
        for (int i = 0; i < 8; ++i)
            _mm256_storeu_si256(p + i, _mm256_or_si256(keep, _mm256_and_si256(_mm256_loadu_si256(p + i), mv)));
    }
}

using FillBlockFn = void (*)(uint32_t*, uint32_t, uint32_t);
FillBlockFn blockFiller() {
    // The processor is queried on the first call only; initialisation of a local static is
    // thread-safe, and later calls return the stored pointer.
    static const FillBlockFn fn = GSProcessorHasAvx2Kernels() ? &fillBlockAvx2 : &fillBlock;
    return fn;
}

// The slow path for parts that do not fill a block: every pixel gets its own address. An empty or
// inverted rectangle writes nothing.
template <typename T>
void fillPixels(uint8_t* vm, const GSBufferLayout& layout, int left, int top, int right, int bottom, T c, T m) {
    // Local memory counted in pixels: 2097152 of 16 bits or 1048576 of 32 bits. Both are powers of
    // two, so masking with kUnits - 1 wraps an address that runs past the end.
    constexpr uint32_t kUnits = (4u << 20) / sizeof(T);
    if (left >= right) return;
    T* mem = reinterpret_cast<T*>(vm);
    for (int y = top; y < bottom; ++y) {
        GSRowAddress row;
        PixelRowAddress(row, layout, 0, y);
        for (int x = left; x < right; ++x) {
            T& p = mem[((row.rowBase + row.columnOffsets[GSColumnIndex(x)]) ^ row.pixelXor) & (kUnits - 1)];
            p = m == 0 ? c : static_cast<T>((c & ~m) | (p & m));
        }
    }
}

// One value under one mask into a rectangle of T-sized pixels (16-bit or 32-bit).
template <typename T>
void fillRect(uint8_t* vm, const GSBufferLayout& layout, const GSRect& r, uint32_t value, uint32_t mask) {
    // Both shapes hold 256 bytes: 16 x 8 pixels of 2 bytes, or 8 x 8 pixels of 4 bytes.
    constexpr int kBlockW = sizeof(T) == 2 ? 16 : 8, kBlockH = 8;
    constexpr uint32_t kUnits = (4u << 20) / sizeof(T), kBlockUnits = 256 / sizeof(T);
    const T c = static_cast<T>(value), m = static_cast<T>(mask);

    // The rectangle shrinks inward to block borders: with 32-bit pixels, left 5 and right 30
    // become 8 and 24.
    const int al = (r.left + kBlockW - 1) & ~(kBlockW - 1), at = (r.top + kBlockH - 1) & ~(kBlockH - 1);
    const int ar = r.right & ~(kBlockW - 1), ab = r.bottom & ~(kBlockH - 1);
    // Without one whole block inside, the rounded edges can cross (left 9, right 14 become 16 and
    // 8), and the strips below would no longer tile the rectangle.
    if (al >= ar || at >= ab) {
        fillPixels<T>(vm, layout, r.left, r.top, r.right, r.bottom, c, m);
        return;
    }
    // Top and bottom strips take the full width and the side strips only the rows between them, so
    // no pixel is filled twice.
    fillPixels<T>(vm, layout, r.left, r.top, r.right, at, c, m);
    fillPixels<T>(vm, layout, r.left, ab, r.right, r.bottom, c, m);
    fillPixels<T>(vm, layout, r.left, at, al, ab, c, m);
    fillPixels<T>(vm, layout, ar, at, r.right, ab, c, m);

    // The 256 bytes of a block are contiguous: eight 32-byte pieces of one pattern.
    uint32_t cw = c, mw = m;
    // The block fillers work in 32-bit words, so a 16-bit value is doubled: 0x1234 becomes
    // 0x12341234.
    if constexpr (sizeof(T) == 2) cw |= cw << 16, mw |= mw << 16;
    T* mem = reinterpret_cast<T*>(vm);
    const FillBlockFn fillOne = blockFiller();
    for (int y = at; y < ab; y += kBlockH) {
        GSRowAddress row;
        PixelRowAddress(row, layout, 0, y);
        for (int x = al; x < ar; x += kBlockW) {
            // Clearing the low bits drops the pixel's place inside its block and leaves the
            // block's first unit.
            const uint32_t first =
                ((row.rowBase + row.columnOffsets[GSColumnIndex(x)]) ^ row.pixelXor) & (kUnits - 1) & ~(kBlockUnits - 1);
            fillOne(reinterpret_cast<uint32_t*>(mem + first), cw, mw);
        }
    }
}

// Drops the 7 fraction bits, then clamps: 32640.0 gives 255.
int channel(float v) {
    return std::clamp(static_cast<int>(v) >> 7, 0, 255);
}

}  // namespace

void GSDrawScanline::FillSpriteRect(const GSRect& rect, const GSVertexSW& v, const GSScanlineLocalData& local) {
    const GSScanlineDrawConstants& k = *local.constants;
    uint8_t* vm = k.local_memory;

    // Depth and frame are filled independently; a mask of all ones would keep every stored bit, so
    // that fill is skipped.
    if (k.depth_mask != 0xFFFFFFFFu) {
        uint32_t z;
        std::memcpy(&z, &v.t.f, sizeof z);  // a sprite keeps its integer depth in the last lane of t
        // Any format other than 2 takes the 32-bit path, so a 24-bit buffer keeps its top bytes
        // only through bits set in the mask.
        if (k.key.zpsm() == 2)
            fillRect<uint16_t>(vm, k.depth_offset, rect, z, k.depth_mask);
        else
            fillRect<uint32_t>(vm, k.depth_offset, rect, z, k.depth_mask);
    }

    if (k.frame_mask != 0xFFFFFFFFu) {
        uint32_t c = static_cast<uint32_t>(channel(v.c.r)) | static_cast<uint32_t>(channel(v.c.g)) << 8 |
                     static_cast<uint32_t>(channel(v.c.b)) << 16 | static_cast<uint32_t>(channel(v.c.a)) << 24;
        // Set before the 16-bit conversion, which moves bit 31 to bit 15, so one line serves both
        // pixel sizes.
        if (k.key.fba()) c |= 0x80000000u;
        if (k.key.fpsm() == 2) {
            // Keeps the top five bits of each colour and the top bit of alpha: 0x80FF8040 becomes
            // 0xFE08.
            c = ((c >> 3) & 0x1F) | ((c >> 11) & 0x1F) << 5 | ((c >> 19) & 0x1F) << 10 | (c >> 31) << 15;
            fillRect<uint16_t>(vm, k.frame_offset, rect, c, k.frame_mask);
        } else {
            fillRect<uint32_t>(vm, k.frame_offset, rect, c, k.frame_mask);
        }
    }
}

}  // namespace isa_native
