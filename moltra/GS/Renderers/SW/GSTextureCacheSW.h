#pragma once

// The software texture cache keeps an unswizzled copy of each texture the draws sample, per (TEX0, TEXA).
// A copy is filled block by block on demand; writes into local memory clear the validity of the pages they
// touch, and records that no draw looked up for ten vsyncs are destroyed. Only the GS thread calls the
// cache; raster workers read the pixel buffers of the records their draws name.

#include <cstdint>
#include <string>
#include <unordered_set>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSTextureRead.h"
#include "moltra/GS/Renderers/Common/FastList.h"

class GSTextureCacheSW {
public:
    class Texture;

    // Records whose age exceeds this many vsyncs are destroyed.
    static constexpr uint32_t kMaxAge = 10;

    explicit GSTextureCacheSW(GSLocalMemory& memory);
    virtual ~GSTextureCacheSW();
    GSTextureCacheSW(const GSTextureCacheSW&) = delete;
    GSTextureCacheSW& operator=(const GSTextureCacheSW&) = delete;

    // The record of (TEX0, TEXA) whose copy rows are 2^tw0 texels (for tw0 0: twice the texture's width, up
    // to 1024 texels, or its width past that); made when there is none.
    Texture* Lookup(uint64_t tex0, uint64_t texa, uint32_t tw0);
    // The pages of a write in format psm lose their validity in every record whose format shares bits.
    void InvalidatePages(const GSPageWalker& pages, uint32_t psm);
    void IncAge();
    void RemoveAll();

    size_t Size() const { return m_textures.size(); }

private:
    void insertIntoPages(Texture* t);
    void erase(Texture* t);

    GSLocalMemory& m_memory;
    std::unordered_set<Texture*> m_textures;
    FastList<Texture*> m_pages[512];
};

class GSTextureCacheSW::Texture {
public:
    Texture(GSLocalMemory& memory, uint32_t tw0, uint64_t tex0, uint64_t texa);
    virtual ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    void Reassign(uint32_t tw0, uint64_t tex0, uint64_t texa);
    // Makes the texels of the rectangle valid; false when the copy cannot be allocated. The copy holds at
    // least minRows rows of its row length (texels a draw may index beyond the texture stay zero).
    bool Refresh(const GSRect& rect, uint32_t minRows = 0);
    // Whether a refresh for minRows rows replaces the copy by a larger one, freeing the copy draws read.
    bool CopyGrows(uint32_t minRows) const { return pixels && copyBytes(minRows) > m_bytes; }
    // Writes the copy as an image (palette indices through the current palette).
    bool Save(const std::string& path) const;

    // Clears the validity of one page of local memory.
    void InvalidatePage(uint32_t page);

    GSBufferLayout offset{};  // layout of (TBP0, TBW, PSM)
    GSPageWalker pages;       // pages of the rectangle (0, 0, 2^TW, 2^TH) in that layout
    uint64_t TEX0 = 0;
    uint64_t TEXA = 0;
    // Null until the first refresh. When the rows are wider than the texture, the column after it holds a
    // copy of column 0.
    uint8_t* pixels = nullptr;
    uint32_t tw = 0;  // log2 of the copy's row length in texels
    uint32_t age = 0;
    bool complete = false;
    bool repeating = false;                      // validity per texture block rather than per local-memory block
    const GSPageTileLists* pageTiles = nullptr;  // repeating records: the texture blocks of each page
    uint32_t valid[512] = {};
    uint16_t listHandles[512] = {};

private:
    // The size of a copy that holds at least minRows rows: the texture's own rows four times over, or more.
    size_t copyBytes(uint32_t minRows) const;

    GSLocalMemory* m_memory = nullptr;
    size_t m_bytes = 0;  // size of the copy
};
