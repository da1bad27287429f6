/*
 * Builds the lookup tables that place a pixel in GS local memory and hands them out as eight
 * constant layouts. A Geometry gives page and block sizes; buildOffsets() joins it with a block
 * grid and the in-block arrangement into row offsets, column offsets and block runs. The layouts
 * hold bare pointers into one AllLayouts object, which the first call of allLayouts() constructs
 * and which then stays in place for the rest of the program.
 */
#include "moltra/GS/GSSwizzle.h"

#include <array>
#include <memory>

#include "common/GsMemoryArrangement.h"

namespace {

enum class Family { Bits32, Bits16, Bits8, Bits4 };

uint32_t inBlock(Family family, uint32_t x, uint32_t y) {
    switch (family) {
        case Family::Bits32:
            return gsColumn32(x, y);
        case Family::Bits16:
            return gsColumn16(x, y);
        case Family::Bits8:
            return gsColumn8(x, y);
        case Family::Bits4:
            return gsColumn4(x, y);
    }
    return 0;
}

// Sizes are kept as log2 of pixels. In each geometry used here a page is 32 blocks, hence the 5
// taken off the page shifts for units per block: 16-bit pages of 64 by 64 over blocks of 16 by 8
// give 4096 / 128 = 32.
struct Geometry {
    Family family;
    uint8_t pageShiftX, pageShiftY, blockShiftX, blockShiftY;
    int32_t columnSelectMask;
};

// One arrangement's tables; the depth layouts share their colour layout's tables.
struct LayoutTables {
    std::array<uint8_t, 64> blocks{};
    std::unique_ptr<uint32_t[]> rows;
    std::unique_ptr<uint32_t[]> columns;  // selectCount tables of 4096
    std::array<const uint32_t*, 8> columnPointers{};
    std::array<uint32_t, 8 * 16> blockRuns{};
};

// Tiles a page's block grid to 8 by 8, so the low three bits of a block row and column index it
// whatever the page shape. In a grid of 4 rows, row 5 repeats row 1.
template <size_t Rows, size_t Cols>
std::array<uint8_t, 64> repeatedGrid(const uint8_t (&grid)[Rows][Cols]) {
    std::array<uint8_t, 64> out{};
    for (uint32_t by = 0; by < 8; ++by)
        for (uint32_t bx = 0; bx < 8; ++bx) out[by * 8 + bx] = grid[by % Rows][bx % Cols];
    return out;
}

// t.blocks must be filled first, because inPage() reads it for the offsets and the block runs copy
// from it.
void buildOffsets(LayoutTables& t, const Geometry& g) {
    const uint32_t pageW = 1u << g.pageShiftX, pageH = 1u << g.pageShiftY;
    const uint32_t unitsPerBlock = 1u << (g.pageShiftX + g.pageShiftY - 5);
    const uint32_t unitsPerPage = 1u << (g.pageShiftX + g.pageShiftY);
    const uint32_t blockMaskX = (1u << g.blockShiftX) - 1, blockMaskY = (1u << g.blockShiftY) - 1;
    auto inPage = [&](uint32_t x, uint32_t y) {
        const uint32_t block = t.blocks[((y >> g.blockShiftY) & 7) * 8 + ((x >> g.blockShiftX) & 7)];
        return block * unitsPerBlock + inBlock(g.family, x & blockMaskX, y & blockMaskY);
    };
    t.rows = std::make_unique<uint32_t[]>(pageH);
    for (uint32_t y = 0; y < pageH; ++y) t.rows[y] = inPage(0, y);

    const uint32_t selects = g.columnSelectMask != 0 ? 8 : 1;
    t.columns = std::make_unique<uint32_t[]>(selects * kGSColumnTableSize);
    for (uint32_t s = 0; s < selects; ++s) {
        uint32_t* table = &t.columns[s * kGSColumnTableSize];
        for (uint32_t x = 0; x < kGSColumnTableSize; ++x) {
            const uint32_t page = ((x % 2048) >> g.pageShiftX) * unitsPerPage;
            // Stored relative to column 0, which the row table already counts, so rows[y] +
            // table[x] gives the pixel. A negative difference wraps and cancels in that unsigned
            // sum. With 32-bit pixels x = 70 gives 2048 + inPage(6, 0) - inPage(0, 0).
            table[x] = page + inPage(x & (pageW - 1), s) - inPage(0, s);
        }
    }
    for (uint32_t s = 0; s < 8; ++s) t.columnPointers[s] = &t.columns[(s % selects) * kGSColumnTableSize];

    // Eight block columns span one page (32- and 8-bit) or two (16- and 4-bit).
    const uint32_t groupPages = 1u << (3 + g.blockShiftX - g.pageShiftX);
    // Sixteen entries let a reader take eight in a row from any start 0 to 7. For 16-bit pixels j
    // = 13 gives blocks[5] of the row, + 32 for the second page of its group, + 64 for the second
    // group: page 3, as 13 * 16 / 64 says.
    for (uint32_t row = 0; row < 8; ++row)
        for (uint32_t j = 0; j < 16; ++j)
            t.blockRuns[row * 16 + j] = t.blocks[row * 8 + (j & 7)] + ((j & 7) >> (g.pageShiftX - g.blockShiftX)) * 32 +
                                        (j >> 3) * groupPages * 32;
}

struct AllLayouts {
    LayoutTables c32, c16, c16s, p8, p4;
    std::array<GSSwizzleLayout, 8> layouts{};

    AllLayouts() {
        const Geometry g32{Family::Bits32, 6, 5, 3, 3, 0};
        const Geometry g16{Family::Bits16, 6, 6, 4, 3, 0};
        const Geometry g8{Family::Bits8, 7, 6, 4, 4, 7};
        const Geometry g4{Family::Bits4, 7, 7, 5, 4, 7};
        c32.blocks = repeatedGrid(kGsBlocks32);
        c16.blocks = repeatedGrid(kGsBlocks16);
        c16s.blocks = repeatedGrid(kGsBlocks16S);
        p8.blocks = repeatedGrid(kGsBlocks32);
        p4.blocks = repeatedGrid(kGsBlocks16);
        buildOffsets(c32, g32);
        buildOffsets(c16, g16);
        buildOffsets(c16s, g16);
        buildOffsets(p8, g8);
        buildOffsets(p4, g4);

        // Takes addresses inside t, so it runs after buildOffsets() has allocated the rows, and t
        // must not move afterwards.
        auto make = [](const LayoutTables& t, const Geometry& g, uint32_t blockXor) {
            GSSwizzleLayout l{};
            l.blockTable = t.blocks.data();
            l.rowOffsets = t.rows.get();
            l.columnOffsets = t.columnPointers.data();
            l.pageShiftX = g.pageShiftX;
            l.pageShiftY = g.pageShiftY;
            l.blockShiftX = g.blockShiftX;
            l.blockShiftY = g.blockShiftY;
            l.pageMaskX = (1 << g.pageShiftX) - 1;
            l.pageMaskY = (1 << g.pageShiftY) - 1;
            l.blockMaskX = (1 << g.blockShiftX) - 1;
            l.blockMaskY = (1 << g.blockShiftY) - 1;
            l.columnSelectMask = g.columnSelectMask;
            l.blockXor = blockXor;
            // The same flip moved above the in-block bits: a block flip of 24 becomes 24 << 6 =
            // 1536 for 32-bit pixels.
            l.pixelXor = blockXor << (g.pageShiftX + g.pageShiftY - 5);
            return l;
        };
        layouts[static_cast<size_t>(GSLayoutId::C32)] = make(c32, g32, 0);
        layouts[static_cast<size_t>(GSLayoutId::Z32)] = make(c32, g32, kGsDepthBlockFlip);
        layouts[static_cast<size_t>(GSLayoutId::C16)] = make(c16, g16, 0);
        layouts[static_cast<size_t>(GSLayoutId::C16S)] = make(c16s, g16, 0);
        layouts[static_cast<size_t>(GSLayoutId::Z16)] = make(c16, g16, kGsDepthBlockFlip);
        layouts[static_cast<size_t>(GSLayoutId::Z16S)] = make(c16s, g16, kGsDepthBlockFlip);
        layouts[static_cast<size_t>(GSLayoutId::P8)] = make(p8, g8, 0);
        layouts[static_cast<size_t>(GSLayoutId::P4)] = make(p4, g4, 0);
    }
};

const AllLayouts& allLayouts() {
    static const AllLayouts tables;
    return tables;
}

}  // namespace

// Every layout is one of the eight of GSLayout(), which share the five block tables.
const uint32_t* GSBlockRuns(const GSSwizzleLayout& layout) {
    // Matches by the table's address, not its contents, so a depth layout finds the runs of its
    // colour layout.
    const AllLayouts& all = allLayouts();
    for (const LayoutTables* t : {&all.c32, &all.c16, &all.c16s, &all.p8, &all.p4})
        if (layout.blockTable == t->blocks.data()) return t->blockRuns.data();
    return all.c32.blockRuns.data();
}

namespace {

Family familyOf(GSLayoutId id) {
    switch (id) {
        case GSLayoutId::C32:
        case GSLayoutId::Z32:
            return Family::Bits32;
        case GSLayoutId::P8:
            return Family::Bits8;
        case GSLayoutId::P4:
            return Family::Bits4;
        default:
            return Family::Bits16;
    }
}

}  // namespace

// The id indexes the array directly and must be one of the eight enumerators.
const GSSwizzleLayout& GSLayout(GSLayoutId id) {
    return allLayouts().layouts[static_cast<size_t>(id)];
}

// x and y must already be reduced to the block, below 32 and 16 for P4. Depth ids give their
// colour layout's result, since the flip only changes block numbers.
uint32_t GSInBlockOffset(GSLayoutId id, uint32_t x, uint32_t y) {
    return inBlock(familyOf(id), x, y);
}
