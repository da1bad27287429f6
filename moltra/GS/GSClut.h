#pragma once

// The GS colour look-up table: the buffer palettised textures index, its load rules (CLD), the 32-bit
// palette the texel readers use, its alpha range, the dirty marks that writes into local memory leave, and
// the GPU copy of the palette a renderer option asks for.

#include <cstdint>

class GSLocalMemory;
class GSTexture;

struct GSPoint {
    int32_t x = 0, y = 0;
    friend bool operator==(const GSPoint&, const GSPoint&) = default;
};

class GSClut {
public:
    explicit GSClut(GSLocalMemory& owner);
    ~GSClut();
    GSClut(const GSClut&) = delete;
    GSClut& operator=(const GSClut&) = delete;

    // The CLD test alone; with updateCbp the remembered base pointers follow CLD 2 to 5.
    bool LoadAllowed(const uint64_t& tex0, bool updateCbp);
    // The CLD test and the change test; remembers TEX0 and TEXCLUT when no load is needed.
    bool NeedsLoad(const uint64_t& tex0, const uint64_t& texclut);
    void Load(const uint64_t& tex0, const uint64_t& texclut);
    // Brings palette32 (and palettePairs) up to date for TEX0 and TEXA.
    void Expand32(const uint64_t& tex0, const uint64_t& texa);
    void AlphaRange32(int32_t& min, int32_t& max);
    // Marks the palette dirty when the written block range [start, end] covers it; true while dirty.
    bool MarkDirtyIfOverlaps(uint32_t start, uint32_t end, bool isDraw);
    uint8_t DirtyState() const { return dirty; }
    void SettleDrawDirty();
    uint32_t CurrentCbp() const;
    uint32_t CurrentCpsm() const;
    void RememberTex0(const uint64_t& tex0) { nextTex0 = tex0; }
    void Clear();

    using LoadFunction = void (*)(GSClut& clut, const uint64_t& tex0, const uint64_t& texclut);

    GSLocalMemory& mem;
    uint32_t cbp0 = 0, cbp1 = 0;
    uint16_t* rawClut = nullptr;       // 32-bit entries as two halves: bits 0-15 at [e], 16-31 at [256 + e]
    uint32_t* palette32 = nullptr;     // 256 RGBA32 colours
    uint64_t* palettePairs = nullptr;  // [j]: colours of the two 4-bit texels of byte j
    uint64_t writeTex0 = 0, writeTexclut = 0;
    uint8_t dirty = 1;
    uint64_t nextTex0 = 0;
    uint64_t readTex0 = 0, readTexa = 0;
    uint8_t paletteStale = 1;
    uint8_t alphaStale = 0;
    int32_t alphaMin = 0, alphaMax = 0;
    GSTexture* gpuPalette16 = nullptr;
    GSTexture* gpuPalette256 = nullptr;
    GSTexture* currentGpuPalette = nullptr;
    GSTexture* gpuSource = nullptr;    // the texture the GPU palette was last read from
    uint64_t gpuSourceDrawNumber = 0;  // the draw count that texture was known to hold
    GSPoint gpuOffset;
    uint8_t gpuPaletteDirty = 1;  // the GPU palette is stale: it is read again at its next use
    LoadFunction loadFunctions[2][16][64];

private:
    void expandGpuPalette(const uint64_t& tex0);
    uint8_t* m_buffer = nullptr;
};
