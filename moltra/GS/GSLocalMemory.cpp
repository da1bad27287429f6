/*
 * Holds the emulated GS memory and turns buffer coordinates into block numbers and offsets in it.
 * The constructor maps the memory, picks a kernel set and fills the global pixel-format table,
 * whose layouts the rectangle functions and both cached lookups read, so a GSLocalMemory has to be
 * constructed before they are called. Table and kernel pointer are shared by the whole process,
 * while the two caches belong to one object and build a record the first time its key is asked
 * for.
 */
#include "moltra/GS/GSLocalMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/AssertionFailure.h"
#include "ext/mqgs/MqgsVectorIsa.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSLocalMemoryInstall.h"

GSPixelFormatInfo GSPixelFormatTable[64];
GSReadImageFn GSReadImageFunction = nullptr;

namespace {

constexpr size_t kMirrorCount = 4;

// Shared by all GSLocalMemory objects: the latest constructor or UseKernels call decides, so
// constructing another object replaces a set given to UseKernels.
const GSColumnKernels* g_kernels = nullptr;

// bitsPerPixel is the room a pixel takes in memory, transferBitsPerPixel what an image transfer
// carries for it: 32 and 8 for P_8H. The mask 0x80F8F8F8 describes 16-bit pixels in 32-bit colour
// positions, five bits per colour and one of alpha.
struct FormatRow {
    uint32_t code;
    GSLayoutId layout;
    GSSize page, block, column;
    uint16_t bitsPerPixel, transferBitsPerPixel, paletteSize, colorClass;
    uint8_t isDepth;
    uint32_t storedBitsMask;
};

// The fourteen named formats; every other code keeps the default row (C_32 with colour class 3).
constexpr FormatRow kFormatRows[] = {
    {psm::C_32, GSLayoutId::C32, {64, 32}, {8, 8}, {8, 2}, 32, 32, 0, 0, 0, 0xFFFFFFFF},
    {psm::C_24, GSLayoutId::C32, {64, 32}, {8, 8}, {8, 2}, 32, 24, 0, 1, 0, 0x00FFFFFF},
    {psm::C_16, GSLayoutId::C16, {64, 64}, {16, 8}, {16, 2}, 16, 16, 0, 2, 0, 0x80F8F8F8},
    {psm::C_16S, GSLayoutId::C16S, {64, 64}, {16, 8}, {8, 2}, 16, 16, 0, 2, 0, 0x80F8F8F8},
    {psm::PS24, GSLayoutId::C16, {64, 64}, {16, 8}, {16, 2}, 16, 16, 0, 3, 0, 0x00FFFFFF},
    {psm::P_8, GSLayoutId::P8, {128, 64}, {16, 16}, {16, 4}, 8, 8, 256, 3, 0, 0xFFFFFFFF},
    {psm::P_4, GSLayoutId::P4, {128, 128}, {32, 16}, {32, 4}, 4, 4, 16, 3, 0, 0xFFFFFFFF},
    {psm::P_8H, GSLayoutId::C32, {64, 32}, {8, 8}, {8, 2}, 32, 8, 256, 3, 0, 0xFF000000},
    {psm::P_4HL, GSLayoutId::C32, {64, 32}, {8, 8}, {8, 2}, 32, 4, 16, 3, 0, 0x0F000000},
    {psm::P_4HH, GSLayoutId::C32, {64, 32}, {8, 8}, {8, 2}, 32, 4, 16, 3, 0, 0xF0000000},
    {psm::Z_32, GSLayoutId::Z32, {64, 32}, {8, 8}, {8, 2}, 32, 32, 0, 0, 1, 0xFFFFFFFF},
    {psm::Z_24, GSLayoutId::Z32, {64, 32}, {8, 8}, {8, 2}, 32, 24, 0, 1, 1, 0x00FFFFFF},
    {psm::Z_16, GSLayoutId::Z16, {64, 64}, {16, 8}, {16, 2}, 16, 16, 0, 2, 1, 0x80F8F8F8},
    {psm::Z_16S, GSLayoutId::Z16S, {64, 64}, {16, 8}, {8, 2}, 16, 16, 0, 2, 1, 0x80F8F8F8},
};

// Copying base over every row also clears the function slots, so the installers must run after
// that copy. Unnamed codes get a usable geometry too, which lets lookups mask a code with 63
// without a further check.
void fillPixelFormatTable(bool slowGather) {
    GSPixelFormatInfo base{};
    base.swizzle = GSLayout(GSLayoutId::C32);
    base.bitsPerPixel = 32;
    base.transferBitsPerPixel = 32;
    base.paletteSize = 0;
    base.colorClass = 3;
    base.columnSize = {8, 2};
    base.blockSize = {8, 8};
    base.pageSize = {64, 32};
    base.isDepth = 0;
    base.storedBitsMask = 0xFFFFFFFF;
    for (auto& row : GSPixelFormatTable) row = base;
    for (const auto& r : kFormatRows) {
        auto& row = GSPixelFormatTable[r.code];
        row.swizzle = GSLayout(r.layout);
        row.bitsPerPixel = r.bitsPerPixel;
        row.transferBitsPerPixel = r.transferBitsPerPixel;
        row.paletteSize = r.paletteSize;
        row.colorClass = r.colorClass;
        row.columnSize = r.column;
        row.blockSize = r.block;
        row.pageSize = r.page;
        row.isDepth = r.isDepth;
        row.storedBitsMask = r.storedBitsMask;
    }
    GSInstallPixelFunctions(GSPixelFormatTable);
    GSInstallImageFunctions(GSPixelFormatTable);
    GSInstallTextureFunctions(GSPixelFormatTable, slowGather);
    GSReadImageFunction = &GSDownloadImage;
}

const GSSwizzleLayout& layoutOf(uint32_t psmCode) {
    return GSPixelFormatTable[psmCode & 63].swizzle;
}

// Adds the block within its page, 32 blocks for each page to the right and a full buffer row of
// pages for each page down. The shortened shift gives page number times 32 directly: with 64-pixel
// pages, cx 130 becomes 65, then 64, for page 2. bw counts 64-pixel units, so 128-pixel pages
// halve it. The final mask wraps blocks past the end of memory.
uint32_t cornerBlock(const GSSwizzleLayout& l, uint32_t bp, uint32_t bw, int32_t cx, int32_t cy) {
    const uint32_t b = l.blockTable[((cy >> l.blockShiftY) & 7) * 8 + ((cx >> l.blockShiftX) & 7)];
    const uint32_t pageColumn = static_cast<uint32_t>(cx >> (l.pageShiftX - 5)) & ~31u;
    const uint32_t pageRow = static_cast<uint32_t>(cy >> (l.pageShiftY - 5)) & ~31u;
    return ((bp + b + pageColumn + pageRow * (bw >> (l.pageShiftX - 6))) ^ l.blockXor) & kGSBlockMask;
}

bool isMultiple(int32_t v, int32_t mask) {
    return (v & mask) == 0;
}

}  // namespace

// The record was built by placement new in aligned storage, so its destructor is run by hand and
// the release must name the same alignment.
void GSLocalMemory::AlignedFree::operator()(GSFrameDepthOffsets* p) const {
    p->~GSFrameDepthOffsets();
    ::operator delete(p, std::align_val_t{32});
}

GSLocalMemory::GSLocalMemory(GSKernelChoice choice) {
    vm = static_cast<uint8_t*>(GSAllocateWrappedMemory(kGSMemoryBytes, kMirrorCount));
    if (!vm)
        ReportAssertionFailure("moltra/GS/GSLocalMemory", 55, "GSLocalMemory::GSLocalMemory",
                               "Failed to allocate GS memory storage.");
    std::memset(vm, 0, kGSMemoryBytes);

    const MqgsProcessorFeatures& features = mqgsSelectVectorIsa();
    const bool avx2 = choice == GSKernelChoice::Detected && features.vectorLevel >= kMqgsVectorAvx2;
    // A null result from GSAvx2ColumnKernels selects the scalar set. GSKernelChoice::Scalar does
    // not affect slowGather, which still follows the processor.
    const GSColumnKernels* vector = avx2 ? GSAvx2ColumnKernels() : nullptr;
    g_kernels = vector ? vector : &GSScalarColumnKernels();
    fillPixelFormatTable(features.slowGather);
}

GSLocalMemory::~GSLocalMemory() {
    frameDepthCache.clear();
    pageTileCache.clear();
    GSFreeWrappedMemory(vm, kGSMemoryBytes, kMirrorCount);
}

const GSColumnKernels& GSLocalMemory::Kernels() {
    return g_kernels ? *g_kernels : GSScalarColumnKernels();
}

void GSLocalMemory::UseKernels(const GSColumnKernels& kernels) {
    g_kernels = &kernels;
}

// From a page corner the range starts at the page's lowest block, whatever number the block table
// and the XOR put at that corner.
uint32_t GSLocalMemory::RectStartBlock(uint32_t bp, uint32_t bw, uint32_t psmCode, const GSRect& rect) {
    const GSSwizzleLayout& l = layoutOf(psmCode);
    const uint32_t block = cornerBlock(l, bp, bw, rect.left, rect.top);
    if (isMultiple(rect.left, l.pageMaskX) && isMultiple(rect.top, l.pageMaskY)) return block & ~31u;
    return block;
}

// The result is inclusive, while right and bottom are exclusive, so the rectangle must not be
// empty. If both end on a page border, the block is raised to the last of its page: 53 becomes (84
// & ~31) - 1 = 63.
uint32_t GSLocalMemory::RectEndBlock(uint32_t bp, uint32_t bw, uint32_t psmCode, const GSRect& rect) {
    const GSSwizzleLayout& l = layoutOf(psmCode);
    const uint32_t block = cornerBlock(l, bp, bw, rect.right - 1, rect.bottom - 1);
    if (isMultiple(rect.right, l.pageMaskX) && isMultiple(rect.bottom, l.pageMaskY)) return ((block + 31) & ~31u) - 1;
    return block;
}

// An end below bp means the range wrapped past the end of memory; the result can then be
// kGSBlockCount or more.
uint32_t GSLocalMemory::RectEndBlockUnwrapped(uint32_t bp, uint32_t bw, uint32_t psmCode, const GSRect& rect) {
    const uint32_t end = RectEndBlock(bp, bw, psmCode, rect);
    return end < bp ? end + kGSBlockCount : end;
}

// Compares whole pages: starts round down and ends round up to an exclusive border, so an end
// block of 40 becomes 64. True means the page spans meet, not that the rectangles share a pixel.
bool GSLocalMemory::BlockRangesOverlap(uint32_t sbp, uint32_t sbw, uint32_t spsm, const GSRect& srect, uint32_t dbp,
                                       uint32_t dbw, uint32_t dpsm, const GSRect& drect) {
    uint32_t sStart = RectStartBlock(sbp, sbw, spsm, srect) & ~31u;
    uint32_t dStart = RectStartBlock(dbp, dbw, dpsm, drect) & ~31u;
    uint32_t sEnd = (RectEndBlockUnwrapped(sbp, sbw, spsm, srect) + 32) & ~31u;
    uint32_t dEnd = (RectEndBlockUnwrapped(dbp, dbw, dpsm, drect) + 32) & ~31u;
    // A span that runs past the end of memory also covers its beginning, so the other, lower span
    // is moved up by one memory size before the plain interval test.
    if (dEnd > kGSBlockCount && sEnd < dStart) {
        sStart += kGSBlockCount;
        sEnd += kGSBlockCount;
    } else if (sEnd > kGSBlockCount && sStart > dEnd) {
        dStart += kGSBlockCount;
        dEnd += kGSBlockCount;
    }
    return sStart < dEnd && dStart < sEnd;
}

bool GSLocalMemory::RectPageAligned(uint32_t psmCode, const GSRect& rect) {
    const GSSwizzleLayout& l = layoutOf(psmCode);
    return isMultiple(rect.left, l.pageMaskX) && isMultiple(rect.right, l.pageMaskX) &&
           isMultiple(rect.top, l.pageMaskY) && isMultiple(rect.bottom, l.pageMaskY);
}

uint16_t GSLocalMemory::PageAlignedEdges(uint32_t psmCode, const GSRect& rect) {
    const GSSwizzleLayout& l = layoutOf(psmCode);
    uint16_t edges = 0;
    if (isMultiple(rect.left, l.pageMaskX)) edges |= 0x000F;
    if (isMultiple(rect.top, l.pageMaskY)) edges |= 0x00F0;
    if (isMultiple(rect.right, l.pageMaskX)) edges |= 0x0F00;
    if (isMultiple(rect.bottom, l.pageMaskY)) edges |= 0xF000;
    return edges;
}

// Counts bw pages to a row, taking 0 as 1. For C_32, bw 4 and a distance of 320 blocks, page 10 is
// column 2, row 2: {128, 64, 192, 96}. otherBp must not be below baseBp, because the subtraction
// is unsigned.
GSRect GSLocalMemory::RectOfPageOffset(uint32_t baseBp, uint32_t otherBp, uint32_t bw, uint32_t psmCode) {
    const GSPixelFormatInfo& row = GSPixelFormatTable[psmCode & 63];
    const uint32_t n = (otherBp - baseBp) >> 5;
    const uint32_t w = bw < 2 ? 1 : bw;
    const int32_t x = static_cast<int32_t>(n % w) * row.pageSize.width;
    const int32_t y = static_cast<int32_t>(n / w) * row.pageSize.height;
    return {x, y, x + row.pageSize.width, y + row.pageSize.height};
}

// A row entry holds the address of column 0 and a column entry the distance from column 0, so the
// two are made to be added. The returned reference survives later insertions, since the map holds
// pointers.
const GSFrameDepthOffsets& GSLocalMemory::FrameDepthPixelOffsets(uint32_t frame, uint32_t zbuf) {
    const uint32_t fbp = frame & 0x1FF, fbw = (frame >> 16) & 0x3F, fpsm = (frame >> 24) & 0x3F;
    const uint32_t zbp = zbuf & 0x1FF, zpsm = (zbuf >> 24) & 0x3F;
    // The whole six-bit codes are part of the key: formats that share a page geometry still differ in
    // their arrangement, so they must not share a record.
    const uint64_t key =
        fbp | zbp << 9 | fbw << 18 | static_cast<uint64_t>(fpsm) << 24 | static_cast<uint64_t>(zpsm) << 30;
    if (auto it = frameDepthCache.find(key); it != frameDepthCache.end()) return *it->second;

    void* storage = ::operator new((sizeof(GSFrameDepthOffsets) + 31) & ~size_t{31}, std::align_val_t{32});
    std::unique_ptr<GSFrameDepthOffsets, AlignedFree> rec(new (storage) GSFrameDepthOffsets);

    const GSSwizzleLayout& f = layoutOf(fpsm);
    const GSSwizzleLayout& z = layoutOf(zpsm);
    // The shift is 1 for 32-bit formats and 0 for 16-bit ones, putting both in 16-bit units: pixel
    // 100 becomes 200 or stays 100.
    const uint32_t fs = GSPixelFormatTable[fpsm].bitsPerPixel >> 5;
    const uint32_t zs = GSPixelFormatTable[zpsm].bitsPerPixel >> 5;
    auto rowAddress = [fbw](const GSSwizzleLayout& l, uint32_t bp, uint32_t shift, int32_t y) {
        const uint32_t page = ((l.pagesPerRow(fbw) * static_cast<uint32_t>(y & ~l.pageMaskY)) << l.pageShiftX) +
                              ((bp * 32) << l.unitsPerBlockShift());
        const uint32_t a =
            ((page & l.memoryUnitMask()) + l.columnOffsets[y & l.columnSelectMask][0] + l.rowOffsets[y & l.pageMaskY]) ^
            l.pixelXor;
        return static_cast<int32_t>(a << shift);
    };
    auto columnOffset = [](const GSSwizzleLayout& l, uint32_t shift, int32_t x) {
        const uint32_t at = (l.columnOffsets[0][x] + l.rowOffsets[0]) ^ l.pixelXor;
        const uint32_t origin = (l.columnOffsets[0][0] + l.rowOffsets[0]) ^ l.pixelXor;
        return static_cast<int32_t>((at - origin) << shift);
    };
    for (int32_t y = 0; y < 2048; ++y) rec->rows[y] = {rowAddress(f, fbp, fs, y), rowAddress(z, zbp, zs, y)};
    for (int32_t k = 0; k < 512; ++k) rec->columns[k] = {columnOffset(f, fs, 4 * k), columnOffset(z, zs, 4 * k)};
    rec->key = key;
    rec->fbp = fbp * 32;
    rec->zbp = zbp * 32;
    rec->fpsm = fpsm;
    rec->zpsm = zpsm;
    rec->fbw = fbw;
    return *frameDepthCache.emplace(key, std::move(rec)).first->second;
}

// Lists which blocks of a texture lie in each memory page. The key keeps base, width, format and
// size, so textures differing only in higher TEX0 fields share a record.
const GSPageTileLists& GSLocalMemory::PageToTileList(uint64_t tex0) {
    const uint64_t key = tex0 & ((uint64_t{1} << 34) - 1);
    if (auto it = pageTileCache.find(key); it != pageTileCache.end()) return *it->second;

    const uint32_t tbp0 = static_cast<uint32_t>(tex0) & 0x3FFF;
    const uint32_t tbw = static_cast<uint32_t>(tex0 >> 14) & 0x3F;
    const uint32_t psmCode = static_cast<uint32_t>(tex0 >> 20) & 0x3F;
    const uint32_t tw = static_cast<uint32_t>(tex0 >> 26) & 0xF;
    const uint32_t th = static_cast<uint32_t>(tex0 >> 30) & 0xF;
    const GSPixelFormatInfo& row = GSPixelFormatTable[psmCode];
    const GSSwizzleLayout& l = row.swizzle;

    int64_t w = std::max<int64_t>(int64_t{1} << tw, row.blockSize.width);
    int64_t h = std::max<int64_t>(int64_t{1} << th, row.blockSize.height);
    if (w * h > 0x400000) w = h = 2048;

    const uint32_t columns = static_cast<uint32_t>(w >> l.blockShiftX);
    const uint32_t rows = static_cast<uint32_t>(h >> l.blockShiftY);
    const uint32_t blocksPerPageRow = 1u << (l.pageShiftX - l.blockShiftX);
    const uint32_t blocksPerPageColumn = 1u << (l.pageShiftY - l.blockShiftY);

    std::vector<uint64_t> tiles;  // page << 32 | tile
    tiles.reserve(static_cast<size_t>(rows) * columns);
    uint32_t rowBase = tbp0;
    for (uint32_t i = 0; i < rows; ++i) {
        uint32_t base = rowBase;
        for (uint32_t j = 0; j < columns; ++j) {
            // tbp0 need not lie on a page border, so one texture page can fall across two memory
            // pages; the page is therefore taken from each block's own number.
            const uint32_t block = (l.blockTable[(i & 7) * 8 + (j & 7)] + base) ^ l.blockXor;
            const uint32_t page = (block >> 5) & 511;
            tiles.push_back(static_cast<uint64_t>(page) << 32 | (i * 128 + j));
            if ((j + 1) % blocksPerPageRow == 0) base += 32;
        }
        if ((i + 1) % blocksPerPageColumn == 0) rowBase += (tbw >> (l.pageShiftX - 6)) * 32;
    }
    // The loop below gathers neighbours only, so the tiles of a page and group must be adjacent.
    std::sort(tiles.begin(), tiles.end());

    auto rec = std::make_unique<GSPageTileLists>();
    for (size_t k = 0; k < tiles.size();) {
        const uint32_t page = static_cast<uint32_t>(tiles[k] >> 32);
        const uint32_t group = static_cast<uint32_t>(tiles[k]) >> 5;
        uint32_t mask = 0;
        while (k < tiles.size() && (tiles[k] >> 32) == page && (static_cast<uint32_t>(tiles[k]) >> 5) == group) {
            mask |= 1u << (tiles[k] & 31);
            ++k;
        }
        // Block row 2, column 5 is tile 261: group 8, bit 5. Alone in its group it is stored
        // inverted as 0xFFFFFFDF, ready to be ANDed into a word of tile flags.
        rec->pages[page].push_back({group, ~mask});
    }
    return *pageTileCache.emplace(key, std::move(rec)).first->second;
}
