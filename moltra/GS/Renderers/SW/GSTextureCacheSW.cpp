/*
 * Turns swizzled textures in GS local memory into linear copies and keeps them for reuse. Lookup
 * finds or makes a record but reads no texels; Refresh must follow, and reads the blocks of a
 * rectangle whose valid bits are clear. InvalidatePages clears those bits after a write, reaching
 * the records through one list per memory page. m_textures owns the records; the page lists only
 * point at them, and listHandles remembers a record's node in each list so that it can be
 * unlinked.
 */
#include "moltra/GS/Renderers/SW/GSTextureCacheSW.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/AssertionFailure.h"
#include "moltra/GS/GSFormats.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/GSPng.h"
#include "moltra/GS/GSRegisters.h"

namespace {

constexpr int kUnswizzleCounter = 5;  // "Unswizzle"
constexpr uint64_t kTex0Identity = (uint64_t{1} << 34) - 1;  // base, width, format, TW, TH

void growOrFail(FastList<GSTextureCacheSW::Texture*>& list) {
    if (list.full() && !list.Grow())
        ReportAssertionFailure("moltra/GS/Renderers/Common/GSFastList", 220,
                               "FastList<class GSTextureCacheSW::Texture *>::Grow",
                               "FastList size maxed out at USHRT_MAX (65535) elements, cannot grow futhermore.");
}

bool isPalette(uint32_t psm) {
    return GSPixelFormatTable[psm & 63].paletteSize != 0;
}

// True when the buffer's rows are narrower than the texture, so that one memory block shows up at
// several texture positions: TBW 4 gives 256 texels, which repeats for TW 9 (512) but not for TW
// 8. With TBW below 2 the indexed formats are measured against one page, 128x64 texels at 8 bits
// and 128x128 at 4.
bool repeats(GIFRegTEX0 tex0) {
    const uint32_t tbw = tex0.tbw();
    if (tbw >= 2) return 64 * tbw < (1u << tex0.tw());
    if (tex0.psm() == psm::P_8) return tex0.tw() > 7 || tex0.th() > 6;
    if (tex0.psm() == psm::P_4) return tex0.tw() > 7 || tex0.th() > 7;
    return 64 * tbw < (1u << tex0.tw());
}

}  // namespace

// ---- Texture ---------------------------------------------------------------------------------------------

GSTextureCacheSW::Texture::Texture(GSLocalMemory& memory, uint32_t tw0, uint64_t tex0, uint64_t texa)
    : m_memory(&memory) {
    Reassign(tw0, tex0, texa);
}

GSTextureCacheSW::Texture::~Texture() {
    ::operator delete(pixels, std::align_val_t{32});
}

// Points the record at another texture without reading it. The cache's page lists are left alone
// and erase walks pages, so a record already listed must keep the same pages.
void GSTextureCacheSW::Texture::Reassign(uint32_t tw0, uint64_t tex0, uint64_t texa) {
    const GIFRegTEX0 t{tex0};
    const GIFRegTEX0 previous{TEX0};
    if (pixels && (previous.tw() != t.tw() || previous.th() != t.th())) {
        ::operator delete(pixels, std::align_val_t{32});
        pixels = nullptr;
        m_bytes = 0;
    }
    TEX0 = tex0;
    TEXA = texa;
    // Rows one power of two wider than the texture (up to 1024 texels) leave room for the column that
    // repeats column 0; the levels of a mipmapped draw take level 0's row length.
    const uint32_t wider = t.tw() < 10 ? t.tw() + 1 : t.tw();
    // TW 8 gives 512-texel rows and TW 10 stays at 1024; a palette texture of TW 2 gets 32.
    tw = tw0 != 0 ? tw0 : std::max<uint32_t>(wider, isPalette(t.psm()) ? 5 : 3);
    age = 0;
    complete = false;
    std::memset(valid, 0, sizeof valid);
    offset = GSMakeBufferLayout(t.tbp0(), t.tbw(), t.psm());
    pages = GSPageWalker::ForRect(offset, {0, 0, 1 << t.tw(), 1 << t.th()});
    repeating = repeats(t);
    pageTiles = repeating ? &m_memory->PageToTileList(tex0) : nullptr;
}

void GSTextureCacheSW::Texture::InvalidatePage(uint32_t page) {
    // A repeating record keeps validity per texture block: the page's tiles are cleared.
    if (repeating) {
        for (const GSPageTileLists::Entry& e : pageTiles->pages[page & 511]) valid[e.tileGroup & 511] &= e.clearMask;
    } else {
        // Keys are block numbers here and a page has 32 blocks, so one word is exactly one page.
        valid[page & 511] = 0;
    }
    // Otherwise Refresh would return before looking at the cleared bits.
    complete = false;
}

// A 256x256 32-bit texture with 512-texel rows has a pitch of 2048 bytes and takes 256 x 2048 x 4
// = 2 MiB; minRows matters only above 1024.
size_t GSTextureCacheSW::Texture::copyBytes(uint32_t minRows) const {
    const GIFRegTEX0 t{TEX0};
    const GSPixelFormatInfo& f = GSPixelFormatTable[t.psm() & 63];
    const size_t th = static_cast<uint32_t>(std::max(1 << t.th(), f.blockSize.height));
    const size_t pitch = size_t{1u << tw} * (f.paletteSize != 0 ? 1 : 4);
    return std::max(th * pitch * 4, size_t{minRows} * pitch);
}

bool GSTextureCacheSW::Texture::Refresh(const GSRect& rect, uint32_t minRows) {
    const GIFRegTEX0 t{TEX0};
    const GSPixelFormatInfo& f = GSPixelFormatTable[t.psm() & 63];
    const bool palette = f.paletteSize != 0;
    const int32_t bx = f.blockSize.width, by = f.blockSize.height;
    const int32_t w = std::max(1 << t.tw(), bx), th = std::max(1 << t.th(), by);
    const uint32_t texel = palette ? 1 : 4;
    const uint32_t pitch = (1u << tw) * texel;

    // Rows the draw may index: at least the texture's own (four times over), more for region repeat. The
    // renderer waits for the draws that sample a copy before one grows (CopyGrows).
    const size_t bytes = copyBytes(minRows);
    // Comes before the test of complete, since a finished copy may still have too few rows. The
    // old texels go with the buffer, so the valid bits must go too.
    if (pixels && bytes > m_bytes) {
        ::operator delete(pixels, std::align_val_t{32});
        pixels = nullptr;
        std::memset(valid, 0, sizeof valid);
        complete = false;
    }
    if (complete) return true;
    if (!pixels) {
        pixels = static_cast<uint8_t*>(::operator new(bytes, std::align_val_t{32}, std::nothrow));
        if (!pixels) return false;
        std::memset(pixels, 0, bytes);
        m_bytes = bytes;
    }

    // Whole blocks, and never past the copy's rows or its row length.
    GSRect r{rect.left & ~(bx - 1), rect.top & ~(by - 1), (rect.right + bx - 1) & ~(bx - 1),
             (rect.bottom + by - 1) & ~(by - 1)};
    // Tested before the clamping, so only a request that rounds to exactly the whole texture sets
    // the flag; others rely on the valid bits.
    if (r == GSRect{0, 0, w, th}) complete = true;
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min({r.right, w, static_cast<int32_t>(1u << tw)});
    r.bottom = std::min(r.bottom, th);

    // The column after the texture repeats column 0 when the rows have room for it, so that a bilinear
    // footprint across the repeat edge reads its two texels of a row side by side.
    const int32_t width = 1 << t.tw();
    const bool guard = t.tw() < tw;
    const GSReadTextureBlockFn read = palette ? f.readTextureBlockIndexed : f.readTextureBlock;
    uint64_t blocks = 0;
    for (int32_t y = r.top; y < r.bottom; y += by)
        for (int32_t x = r.left; x < r.right; x += bx) {
            // A repeating texture is keyed by position, because the block number would mark a
            // block's second appearance as already read. With 8x8 blocks, x 24 and y 16 give 2 x
            // 128 + 3 = 259: word 8, bit 3.
            const uint32_t key = repeating ? static_cast<uint32_t>(128 * (y / by) + x / bx) & 16383
                                           : offset.swizzle.blockNumber(offset.bp, offset.pagesPerRow, x, y);
            uint32_t& word = valid[key >> 5];
            const uint32_t bit = 1u << (key & 31);
            if (word & bit) continue;
            word |= bit;
            read(*m_memory, offset.swizzle.blockNumber(offset.bp, offset.pagesPerRow, x, y),
                 pixels + static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * texel, static_cast<int>(pitch),
                 TEXA);
            // Column 0 changes only with the leftmost block, so its copy is renewed here; for a
            // 256-texel texture it lands in column 256.
            if (guard && x == 0)
                for (int32_t row = y; row < y + by; ++row) {
                    uint8_t* p = pixels + static_cast<size_t>(row) * pitch;
                    std::memcpy(p + static_cast<size_t>(width) * texel, p, texel);
                }
            ++blocks;
        }
    GSGlobalPerfCounters.counters[kUnswizzleCounter] += static_cast<double>(blocks * 256);
    return true;
}

bool GSTextureCacheSW::Texture::Save(const std::string& path) const {
    if (!pixels) return false;
    const GIFRegTEX0 t{TEX0};
    const int32_t w = 1 << t.tw(), h = 1 << t.th();
    const GSPngFormat kind = ActiveGSOptions.DumpImagesWithAlpha ? GSPngFormat::RgbAndAlpha : GSPngFormat::Rgb;
    const uint8_t compression = ActiveGSOptions.PngCompressionLevel;
    if (!isPalette(t.psm())) return GSWritePng(kind, path, pixels, w, h, 4u << tw, compression, false);
    const uint32_t* palette = m_memory->palette32();
    std::vector<uint32_t> image(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            image[static_cast<size_t>(y) * w + x] = palette ? palette[pixels[(static_cast<size_t>(y) << tw) + x]] : 0;
    return GSWritePng(kind, path, reinterpret_cast<const uint8_t*>(image.data()), w, h, 4u * w, compression, false);
}

// ---- Cache -----------------------------------------------------------------------------------------------

GSTextureCacheSW::GSTextureCacheSW(GSLocalMemory& memory) : m_memory(memory) {}

GSTextureCacheSW::~GSTextureCacheSW() {
    for (Texture* t : m_textures) delete t;
}

// Only the base page's list is searched, as a record is listed under the pages it covers. TBP0 672
// lies on page 672 / 32 = 21.
GSTextureCacheSW::Texture* GSTextureCacheSW::Lookup(uint64_t tex0, uint64_t texa, uint32_t tw0) {
    const GIFRegTEX0 t{tex0};
    const uint32_t bpp = GSPixelFormatTable[t.psm() & 63].bitsPerPixel;
    // TEXA supplies alpha only to 16- and 24-bit texels and matters only when TCC uses it; in
    // other cases a record keeps the TEXA it was made with.
    const bool compareTexa = (bpp == 16 || bpp == 24) && t.tcc();
    FastList<Texture*>& list = m_pages[(t.tbp0() >> 5) & 511];
    for (uint16_t i = list.First(); i != FastList<Texture*>::kEnd; i = list.Next(i)) {
        Texture* r = list.Value(i);
        if (((r->TEX0 ^ tex0) & kTex0Identity) != 0) continue;
        if (compareTexa && r->TEXA != texa) continue;
        if (tw0 != 0 && r->tw != tw0) continue;
        // Most recently used first.
        const uint32_t page = (t.tbp0() >> 5) & 511;
        // Moving to the front makes a new node, so the handle must be stored again for erase to
        // unlink the right one.
        list.Erase(i);
        growOrFail(list);
        r->listHandles[page] = list.InsertFront(r);
        r->age = 0;
        return r;
    }
    Texture* r = new Texture(m_memory, tw0, tex0, texa);
    m_textures.insert(r);
    insertIntoPages(r);
    return r;
}

void GSTextureCacheSW::insertIntoPages(Texture* t) {
    t->pages.ForEachPage([&](uint32_t page) {
        growOrFail(m_pages[page]);
        t->listHandles[page] = m_pages[page].InsertFront(t);
        return true;
    });
}

// Unlinks before deleting, as the walk reads the record's own pages and handles. Pointers that
// Lookup gave out end here.
void GSTextureCacheSW::erase(Texture* t) {
    t->pages.ForEachPage([&](uint32_t page) {
        m_pages[page].Erase(t->listHandles[page]);
        return true;
    });
    m_textures.erase(t);
    delete t;
}

// Formats can share a word without sharing bits, such as 24-bit colour and indices in the top
// byte; records whose channels the write misses keep their validity.
void GSTextureCacheSW::InvalidatePages(const GSPageWalker& pages, uint32_t psm) {
    const uint32_t written = GSPsmChannelMask(psm);
    pages.ForEachPage([&](uint32_t page) {
        FastList<Texture*>& list = m_pages[page];
        for (uint16_t i = list.First(); i != FastList<Texture*>::kEnd; i = list.Next(i)) {
            Texture* t = list.Value(i);
            if ((GSPsmChannelMask(GIFRegTEX0{t->TEX0}.psm()) & written) == 0) continue;
            t->InvalidatePage(page);
        }
        return true;
    });
}

// Lookup resets the age to 0, so a record goes at the eleventh call without one. Expired records
// are gathered first because erase changes the set being walked.
void GSTextureCacheSW::IncAge() {
    std::vector<Texture*> expired;
    for (Texture* t : m_textures)
        if (++t->age > kMaxAge) expired.push_back(t);
    for (Texture* t : expired) erase(t);
}

// With every record going, the lists are reset whole instead of being unlinked node by node.
void GSTextureCacheSW::RemoveAll() {
    for (Texture* t : m_textures) delete t;
    m_textures.clear();
    for (FastList<Texture*>& list : m_pages) list.Reset();
}
