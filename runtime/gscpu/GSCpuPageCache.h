#pragma once
// The texture page cache: the one 8 KiB page of local memory that texture and CLUT reads touched last, with a copy
// of it taken before anything writes into it. Reads of that page come from the copy until they move to another
// page or the game flushes the texture buffer, so a game keeps seeing the texels it sampled before its own writes,
// as with the GS texture buffer.

#include <cstdint>
#include <cstring>

#include "runtime/gscpu/GSCpuLocalMemory.h"

inline constexpr uint32_t kNoPage = 0xFFFF'FFFF;

// Orders texel reads within a batch: the primitive, the pixel, and the read's number within the pixel.
struct TextureAccessKey {
    uint32_t primitive = 0;
    int32_t y = -1;
    int32_t x = -1;
    uint32_t counter = 0;
    friend bool operator==(const TextureAccessKey&, const TextureAccessKey&) = default;
};

struct alignas(64) TexturePageCache {
    uint8_t copy[kGsPageBytes];
    uint32_t page = kNoPage;     // byte address of the cached page
    bool copyValid = false;      // reads of the cached page come from the copy
    bool targetOverlap = false;  // the primitive being drawn samples pages of its own frame or z buffer
    bool tracking = false;       // record the access trace (tracked batch jobs)
    TextureAccessKey key;        // the access being made; the rasterizer sets it before a pixel's texels
    uint32_t lastPage = kNoPage;
    TextureAccessKey lastKey;
    bool lastKeySet = false;
    TextureAccessKey previousKey;  // the last access on the page read before the last one
    bool previousKeySet = false;
    bool samePixel = false;  // the last page switch happened between two reads of one pixel
    PageRange frameRange{0, kGsPageCount};
    PageRange zRange{0, 0};

    // Where the byte at address a (wrapped) is read from: the copy while it holds a's page, else memory.
    const uint8_t* Resolve(const uint8_t* memory, uint32_t a) {
        const uint32_t p = a & ~(kGsPageBytes - 1);
        if (tracking) NoteAccess(p);
        if (p != page) {
            page = p;
            const uint32_t n = p >> kGsPageShift;
            copyValid = targetOverlap && (PageRangeContains(frameRange, n) || PageRangeContains(zRange, n));
            if (copyValid) std::memcpy(copy, memory + p, kGsPageBytes);
        }
        return copyValid ? copy + (a & (kGsPageBytes - 1)) : memory + a;
    }

    // Three more accesses after a 2x2 fetch served from one page by one Resolve.
    void NoteQuadAccess() {
        if (!tracking) return;
        lastKey = key;
        lastKey.counter = key.counter + 2;
        lastKeySet = true;
        key.counter += 3;
    }

    // True when there is no valid copy or the copy equals its page in memory.
    bool MatchesMemory(const uint8_t* memory) const {
        return !copyValid || page == kNoPage || std::memcmp(copy, memory + page, kGsPageBytes) == 0;
    }

    // Copies the cached page from memory (the protect rule).
    void TakeCopy(const uint8_t* memory) {
        std::memcpy(copy, memory + page, kGsPageBytes);
        copyValid = true;
    }

    // After a serial draw.
    void EndPrimitive() {
        targetOverlap = false;
        frameRange = {0, kGsPageCount};
        zRange = {0, 0};
    }

    // No page, no copy (TEXFLUSH and reset).
    void Invalidate() {
        page = kNoPage;
        copyValid = false;
    }

private:
    void NoteAccess(uint32_t p);
};
