/*
 * Keeps the GS palette as raw entries loaded from local memory, as 32-bit colours expanded from
 * them and, as an option, as a GPU texture. A caller asks NeedsLoad, calls Load when the answer is
 * true, then Expand32 before it reads colours and AlphaRange32 for their alpha bounds. Flags carry
 * the work forward: Load sets paletteStale, an expansion clears it and sets alphaStale, and the
 * range query clears that. Writes to local memory set dirty, which makes the next load that CLD
 * permits go ahead even with unchanged registers.
 */
#include "moltra/GS/GSClut.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/AssertionFailure.h"
#include "moltra/GS/GSFormats.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSTexelConversion.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "moltra/GS/Renderers/Common/GSTexture.h"

namespace {

constexpr size_t kBufferBytes = 8192;
constexpr uint32_t kRgba8Format = 1;

// TEX0 and TEXCLUT fields the CLUT reads.
struct Tex0 {
    uint64_t raw;
    uint32_t psm() const { return static_cast<uint32_t>(raw >> 20) & 0x3F; }
    uint32_t cbp() const { return static_cast<uint32_t>(raw >> 37) & 0x3FFF; }
    uint32_t cpsm() const { return static_cast<uint32_t>(raw >> 51) & 0xF; }
    uint32_t csm() const { return static_cast<uint32_t>(raw >> 55) & 1; }
    uint32_t csa() const { return static_cast<uint32_t>(raw >> 56) & 0x1F; }
    uint32_t cld() const { return static_cast<uint32_t>(raw >> 61) & 7; }
};
struct Texclut {
    uint64_t raw;
    uint32_t cbw() const { return static_cast<uint32_t>(raw) & 0x3F; }
    uint32_t cou() const { return static_cast<uint32_t>(raw >> 6) & 0x3F; }
    uint32_t cov() const { return static_cast<uint32_t>(raw >> 12) & 0x3FF; }
};

// These are bits 37 to 60. CLD sits just above and is left out, so a change of the load rule alone
// does not count as a different palette.
constexpr uint64_t kClutFieldsMask = ((uint64_t{1} << 24) - 1) << 37;  // CBP, CPSM, CSM, CSA

bool palettised(uint32_t psmCode) {
    return (psmCode & 7) >= 3;
}
bool eightBitIndex(uint32_t psmCode) {
    return psmCode == psm::P_8 || psmCode == psm::P_8H;
}
bool fourBitIndex(uint32_t psmCode) {
    return psmCode == psm::P_4 || psmCode == psm::P_4HL || psmCode == psm::P_4HH;
}
bool sixteenBitClut(uint32_t cpsm) {
    return cpsm == psm::C_16 || cpsm == psm::C_16S;
}

uint16_t paletteSizeOf(uint32_t psmCode) {
    return GSPixelFormatTable[psmCode & 63].paletteSize;
}

// n with bits 3 and 4 exchanged: each group of 16 entries is one 8 x 2 column of a block.
constexpr uint32_t areaPosition(uint32_t n) {
    // In a 16-wide area, entry 16 goes to position 8, the right half of row 0, and entry 8 goes to
    // position 16, the start of row 1.
    return (n & ~0x18u) | (n & 8) << 1 | (n & 16) >> 1;
}

uint32_t loadWord(const GSLocalMemory& mem, uint32_t block, uint32_t unit) {
    uint32_t w;
    std::memcpy(&w, mem.vm + static_cast<size_t>(block) * 256 + unit * 4, 4);
    return w;
}
uint16_t loadHalf(const GSLocalMemory& mem, uint32_t block, uint32_t unit) {
    uint16_t h;
    std::memcpy(&h, mem.vm + static_cast<size_t>(block) * 256 + unit * 2, 2);
    return h;
}

void storeEntry32(GSClut& c, uint32_t index, uint32_t colour) {
    c.rawClut[index] = static_cast<uint16_t>(colour);
    c.rawClut[256 + index] = static_cast<uint16_t>(colour >> 16);
}

// CSM1: the blocks at CBP are read directly.
void loadCsm1C32I8(GSClut& c, const uint64_t& tex0, const uint64_t&) {
    const Tex0 t{tex0};
    // CSA skips source pixels as well as entries: with CSA 2, entries 32 to 255 are read from
    // their own places in the palette and the first 32 are not loaded.
    for (uint32_t g = t.csa() & 15; g < 16; ++g)
        for (uint32_t k = 0; k < 16; ++k) {
            const uint32_t m = areaPosition(16 * g + k), ax = m % 16, ay = m / 16;
            // Four 8 x 8 blocks make up the area. Entry 136 has position 144, x 0 and y 9, so it
            // comes from row 1 of block CBP + 2.
            const uint32_t block = t.cbp() + (ax >= 8 ? 1 : 0) + (ay >= 8 ? 2 : 0);
            storeEntry32(c, 16 * g + k, loadWord(c.mem, block, GSInBlockOffset(GSLayoutId::C32, ax % 8, ay % 8)));
        }
}
void loadCsm1C32I4(GSClut& c, const uint64_t& tex0, const uint64_t&) {
    const Tex0 t{tex0};
    // CSA selects the destination only; the source stays the top two rows of block CBP. Bit 4 of
    // CSA is dropped because a 32-bit entry takes two halves.
    const uint32_t first = (t.csa() & 15) * 16;
    for (uint32_t n = 0; n < 16; ++n)
        storeEntry32(c, first + n, loadWord(c.mem, t.cbp(), GSInBlockOffset(GSLayoutId::C32, n % 8, n / 8)));
}
void loadCsm1C16I8(GSClut& c, const uint64_t& tex0, const uint64_t&) {
    const Tex0 t{tex0};
    // C_16 and C_16S arrange the pixels inside a block alike; the two blocks are consecutive.
    for (uint32_t n = 0; n < 256; ++n) {
        const uint32_t m = areaPosition(n), ax = m % 16, ay = m / 16;
        // The index does not wrap: CSA 31 with n 255 reaches 751, within the 1024 halves in front
        // of palette32.
        c.rawClut[t.csa() * 16 + n] =
            loadHalf(c.mem, t.cbp() + (ay >= 8 ? 1 : 0), GSInBlockOffset(GSLayoutId::C16, ax, ay % 8));
    }
}
void loadCsm1C16I4(GSClut& c, const uint64_t& tex0, const uint64_t&) {
    const Tex0 t{tex0};
    for (uint32_t n = 0; n < 16; ++n)
        c.rawClut[t.csa() * 16 + n] = loadHalf(c.mem, t.cbp(), GSInBlockOffset(GSLayoutId::C16, n % 8, n / 8));
}

// CSM2: consecutive pixels of row COV from column COU x 16 of the buffer at CBP, width CBW.
template <uint32_t Cpsm, uint32_t Entries>
void loadCsm2(GSClut& c, const uint64_t& tex0, const uint64_t& texclut) {
    const Tex0 t{tex0};
    const Texclut tc{texclut};
    const GSSwizzleLayout& l = GSLayout(GSFormat<Cpsm>::layout);
    const uint32_t ppr = l.pagesPerRow(tc.cbw());
    const int32_t y = static_cast<int32_t>(tc.cov());
    // COU counts steps of 16 pixels, so COU 3 starts at x 48.
    const int32_t x0 = static_cast<int32_t>(tc.cou() * 16);
    for (uint32_t i = 0; i < Entries; ++i) {
        const uint32_t a = l.pixelAddress(t.cbp(), ppr, x0 + static_cast<int32_t>(i), y);
        const uint32_t v = GSLoadValue<Cpsm>(c.mem.vm, a);
        if constexpr (Cpsm == psm::C_32)
            storeEntry32(c, (t.csa() & 15) * 16 + i, v);
        else
            c.rawClut[t.csa() * 16 + i] = static_cast<uint16_t>(v);
    }
}

void loadNothing(GSClut&, const uint64_t&, const uint64_t&) {}

// The dimensions match the widths of CSM, CPSM and PSM (1, 4 and 6 bits), and loadNothing fills
// the slots without a loader, so Load can call through the table for any register value.
void fillLoadFunctions(GSClut::LoadFunction (&table)[2][16][64]) {
    for (auto& csm : table)
        for (auto& cpsm : csm)
            for (auto& fn : cpsm) fn = &loadNothing;
    for (uint32_t p = 0; p < 64; ++p) {
        const bool i8 = (p & 7) == 3, i4 = (p & 7) == 4;
        if (!i8 && !i4) continue;
        // CPSM 1 shares the loaders of CPSM 0 and so keeps the top byte of each word, which
        // Expand32 passes on.
        for (uint32_t cpsm : {psm::C_32, psm::C_24}) table[0][cpsm][p] = i8 ? &loadCsm1C32I8 : &loadCsm1C32I4;
        for (uint32_t cpsm : {psm::C_16, psm::C_16S}) table[0][cpsm][p] = i8 ? &loadCsm1C16I8 : &loadCsm1C16I4;
    }
    for (uint32_t p : {psm::P_8, psm::P_8H}) {
        table[1][psm::C_32][p] = table[1][psm::C_24][p] = &loadCsm2<psm::C_32, 256>;
        table[1][psm::C_16][p] = &loadCsm2<psm::C_16, 256>;
        table[1][psm::C_16S][p] = &loadCsm2<psm::C_16S, 256>;
    }
    for (uint32_t p : {psm::P_4, psm::P_4HL, psm::P_4HH}) {
        table[1][psm::C_32][p] = table[1][psm::C_24][p] = &loadCsm2<psm::C_32, 16>;
        table[1][psm::C_16][p] = &loadCsm2<psm::C_16, 16>;
        table[1][psm::C_16S][p] = &loadCsm2<psm::C_16S, 16>;
    }
}

}  // namespace

GSClut::GSClut(GSLocalMemory& owner) : mem(owner) {
    // One allocation serves three tables: raw entries at byte 0, palette32 at 2048 and
    // palettePairs at 4096. The delete must name the same alignment.
    m_buffer = static_cast<uint8_t*>(::operator new(kBufferBytes, std::align_val_t{32}, std::nothrow));
    if (!m_buffer) ReportAssertionFailure("moltra/GS/GSClut", 20, "GSClut::GSClut", "Failed to allocate CLUT storage.");
    std::memset(m_buffer, 0, kBufferBytes);
    rawClut = reinterpret_cast<uint16_t*>(m_buffer);
    palette32 = reinterpret_cast<uint32_t*>(m_buffer + 2048);
    palettePairs = reinterpret_cast<uint64_t*>(m_buffer + 4096);
    fillLoadFunctions(loadFunctions);
}

GSClut::~GSClut() {
    delete gpuPalette16;
    delete gpuPalette256;
    ::operator delete(m_buffer, std::align_val_t{32});
}

// CLD 4 and 5 load only when CBP differs from the remembered pointer. With cbp0 0x100, CLD 4 and
// CBP 0x200 give true and, with updateCbp, move cbp0 to 0x200, so the same question asked again
// gives false.
bool GSClut::LoadAllowed(const uint64_t& tex0, bool updateCbp) {
    const Tex0 t{tex0};
    if (!palettised(t.psm())) return false;
    switch (t.cld()) {
        case 1:
            return true;
        case 2:
            if (updateCbp) cbp0 = t.cbp();
            return true;
        case 3:
            if (updateCbp) cbp1 = t.cbp();
            return true;
        case 4:
            if (t.cbp() == cbp0) return false;
            if (updateCbp) cbp0 = t.cbp();
            return true;
        case 5:
            if (t.cbp() == cbp1) return false;
            if (updateCbp) cbp1 = t.cbp();
            return true;
        default:
            return false;
    }
}

// After a true answer the caller must call Load: cbp0 or cbp1 may already have moved, so asking
// again with CLD 4 or 5 would give false, and the new registers are recorded only by Load.
bool GSClut::NeedsLoad(const uint64_t& tex0, const uint64_t& texclut) {
    if (!LoadAllowed(tex0, true)) return false;
    const Tex0 t{tex0};
    if (((tex0 ^ writeTex0) & kClutFieldsMask) != 0) return true;
    if (paletteSizeOf(t.psm()) != paletteSizeOf(Tex0{writeTex0}.psm())) return true;
    if (t.csm() == 1 && static_cast<uint32_t>(texclut) != static_cast<uint32_t>(writeTexclut)) return true;
    if (dirty != 0) return true;
    writeTex0 = tex0;
    writeTexclut = texclut;
    return false;
}

void GSClut::Load(const uint64_t& tex0, const uint64_t& texclut) {
    writeTex0 = tex0;
    writeTexclut = texclut;
    // Expand32 compares registers, not contents; without this mark a reload from the same CBP
    // would leave the old colours in palette32.
    paletteStale = 1;
    dirty = 0;
    const Tex0 t{tex0};
    loadFunctions[t.csm()][t.cpsm()][t.psm()](*this, tex0, texclut);
}

void GSClut::Expand32(const uint64_t& tex0, const uint64_t& texa) {
    const Tex0 t{tex0};
    const GSTexa a{texa}, was{readTexa};
    bool changed = paletteStale != 0;
    if (((tex0 ^ readTex0) & kClutFieldsMask) != 0 || paletteSizeOf(t.psm()) != paletteSizeOf(Tex0{readTex0}.psm())) {
        changed = true;
    } else if (t.cpsm() == psm::C_24) {
        // The colours built below for CPSM 1 do not use TEXA, but AlphaRange32 reads TA0 and AEM,
        // so a change must still reach alphaStale.
        changed |= a.ta0() != was.ta0() || a.aem() != was.aem();
    } else if (t.cpsm() != psm::C_32) {
        changed |= a.ta0() != was.ta0() || a.aem() != was.aem() || a.ta1() != was.ta1();
    }
    readTex0 = tex0;
    readTexa = texa;
    if (!changed) return;
    paletteStale = 0;
    alphaStale = 1;

    const uint32_t p = t.psm();
    auto rebuildPairs = [this] {
        // The low nibble supplies the low half: j 0x52 holds colour 2 with colour 5 above it.
        for (uint32_t j = 0; j < 256; ++j) palettePairs[j] = palette32[j & 15] | uint64_t{palette32[j >> 4]} << 32;
    };
    if (sixteenBitClut(t.cpsm())) {
        const uint16_t* s = rawClut + t.csa() * 16;
        if (eightBitIndex(p)) {
            for (uint32_t i = 0; i < 256; ++i) palette32[i] = GSExpand16(s[i], a);
        } else if (fourBitIndex(p)) {
            for (uint32_t i = 0; i < 16; ++i) palette32[i] = GSExpand16(s[i], a);
            rebuildPairs();
        }
    } else if (t.cpsm() == psm::C_32 || t.cpsm() == psm::C_24) {
        // The stored alpha stands for a 32-bit CLUT, also for CPSM 1: TEXA is not applied.
        const uint32_t o = (t.csa() & 15) * 16;
        auto entry = [this](uint32_t i) { return rawClut[i] | uint32_t{rawClut[256 + i]} << 16; };
        if (eightBitIndex(p)) {
            for (uint32_t g = 0; g < 16; ++g) {
                // Groups past the end repeat the last 16 entries: with CSA 14, group 0 reads from
                // 224 and groups 1 to 15 all read from 240.
                const uint32_t src = std::min(o + 16 * g, 240u);
                for (uint32_t k = 0; k < 16; ++k) palette32[16 * g + k] = entry(src + k);
            }
        } else if (fourBitIndex(p)) {
            // A 256-entry CSM1 load puts pixels 8 to 15 of the area's first row into entries 16 to
            // 23. A CSM2 reader expects 16 consecutive pixels, so k 8 to 15 skip ahead by 8 to
            // find them.
            const bool csm2AfterCsm1Load = t.csm() == 1 && Tex0{writeTex0}.csm() == 0;
            for (uint32_t k = 0; k < 16; ++k) palette32[k] = entry(o + k + (k >= 8 && csm2AfterCsm1Load ? 8 : 0));
            rebuildPairs();
        }
    }
    expandGpuPalette(tex0);
}

// Finds a texture that holds the palette's pixels and has the device build a one-row palette from
// it. Expand32 gets here only when something changed, so otherwise the current GPU palette stays
// as it is.
void GSClut::expandGpuPalette(const uint64_t& tex0) {
    if (ActiveGSOptions.GpuTargetClutLevel == 0 || !ActiveGSRenderer || !ActiveGSDevice) {
        currentGpuPalette = nullptr;
        return;
    }
    const Tex0 t{tex0};
    const uint32_t size = fourBitIndex(t.psm()) ? 16 : 256;
    GSPoint offset;
    uint32_t width = 0;
    GSSize region{size == 16 ? 8 : 16, size == 16 ? 2 : 16};
    if (t.csm() == 1) {
        const Texclut tc{writeTexclut};
        offset = {static_cast<int32_t>(tc.cou()), static_cast<int32_t>(tc.cov())};
        width = tc.cbw();
        region = {static_cast<int32_t>(size), 1};
    }
    float scale = 1.0f;
    GSTexture* source = ActiveGSRenderer->FindPaletteSourceTexture(t.cbp(), t.cpsm(), width, offset, scale, region);
    if (!source) {
        currentGpuPalette = nullptr;
        return;
    }
    GSTexture*& target = size == 16 ? gpuPalette16 : gpuPalette256;
    // CSA becomes an entry number: CSA 17 gives 272 for a 16-bit palette, but 16 for a 32-bit one,
    // which drops bit 4.
    const uint32_t entryOffset = (sixteenBitClut(t.cpsm()) ? (t.csa() & 31) : (t.csa() & 15)) * 16;
    if (source != gpuSource || !(offset == gpuOffset)) gpuPaletteDirty = 1;
    if (!target) {
        target = ActiveGSDevice->ObtainDrawTarget(static_cast<int32_t>(size), 1, kRgba8Format, false, true);
        if (!target) return;
        gpuPaletteDirty = 1;
    }
    if (gpuPaletteDirty) {
        gpuSource = source;
        ActiveGSDevice->BuildClutTexture(source, scale, offset.x, offset.y, target, entryOffset, size);
    }
    gpuOffset = offset;
    gpuPaletteDirty = 0;
    currentGpuPalette = target;
}

// Works from the registers and colours of the last Expand32, so that call must come first; the
// result is cached until an expansion rebuilds the palette.
void GSClut::AlphaRange32(int32_t& min, int32_t& max) {
    if (alphaStale) {
        alphaStale = 0;
        const Tex0 t{readTex0};
        const GSTexa a{readTexa};
        // Here both bounds are TA0, whatever top bytes palette32 holds.
        if (GSPixelFormatTable[t.cpsm()].transferBitsPerPixel == 24 && !a.aem()) {
            alphaMin = alphaMax = static_cast<int32_t>(a.ta0());
        } else {
            const uint32_t n = paletteSizeOf(t.psm()) == 256 ? 256 : 16;
            uint32_t lo = 255, hi = 0;
            for (uint32_t i = 0; i < n; ++i) {
                lo = std::min(lo, palette32[i] >> 24);
                hi = std::max(hi, palette32[i] >> 24);
            }
            alphaMin = static_cast<int32_t>(lo);
            alphaMax = static_cast<int32_t>(hi);
        }
    }
    min = alphaMin;
    max = alphaMax;
}

// Bit 1 of dirty marks a draw, bit 0 any other write. Once the draw bit is set, the overlap test
// is skipped until the mark is settled or cleared. An earlier mark makes the answer true even when
// this range misses.
bool GSClut::MarkDirtyIfOverlaps(uint32_t start, uint32_t end, bool isDraw) {
    if (dirty & 2) return true;
    // The palette is taken as the four blocks CBP .. CBP + 3. A written range that wraps past the last
    // block is unwrapped above 0x4000, so the palette is also tested one memory length up (a palette near
    // block 0) and, for a palette that itself runs past the last block, one memory length down.
    const int64_t c = Tex0{nextTex0}.cbp();
    const int64_t s = start;
    // The comparison is by groups of 32 blocks, so an end slightly below start in the same group
    // is no wrap. Start 0x3FF0 and end 0x10 give 0x4010, and a palette at block 8 is then met at
    // 0x4008.
    const int64_t e = (end & 0xFFE0) >= (start & 0xFFE0) ? end : end + 0x4000;
    // In the last case a palette at 0x3FFE spans -2 to 1, so a write to block 0 hits it; this
    // needs signed values.
    for (const int64_t at : {c, c + 0x4000, c - 0x4000})
        if (at + 3 >= s && e >= at) {
            dirty |= isDraw ? 2 : 1;
            break;
        }
    return dirty != 0;
}

// The palette stays due for a reload, but later writes are tested for overlap again.
void GSClut::SettleDrawDirty() {
    if (dirty & 2) dirty = 1;
}

uint32_t GSClut::CurrentCbp() const {
    return Tex0{writeTex0}.cbp();
}
uint32_t GSClut::CurrentCpsm() const {
    return Tex0{writeTex0}.cpsm();
}

void GSClut::Clear() {
    cbp0 = cbp1 = 0;
    std::memset(m_buffer, 0, kBufferBytes);
    writeTex0 = writeTexclut = nextTex0 = readTex0 = readTexa = 0;
    alphaStale = 0;
    alphaMin = alphaMax = 0;
    // Zeroed registers could match the next TEX0, so these marks force a load, once CLD permits
    // one, and an expansion.
    dirty = 1;
    paletteStale = 1;
}
