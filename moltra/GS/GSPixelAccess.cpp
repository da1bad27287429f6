// One pixel at a time: read and write the stored value by coordinates or address, read a texel as RGBA32
// and store an RGBA32 colour into a frame-buffer pixel. Each member is the address formula of its layout
// combined with the way its format stores or converts the pixel.

#include "moltra/GS/GSFormats.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSLocalMemoryInstall.h"
#include "moltra/GS/GSTexelConversion.h"

namespace {

template <uint32_t Psm>
uint32_t address(int32_t x, int32_t y, uint32_t bp, uint32_t bw) {
    const GSSwizzleLayout& l = GSLayout(GSFormat<Psm>::layout);
    return l.pixelAddress(bp & kGSBlockMask, l.pagesPerRow(bw), x, y);
}

template <uint32_t Psm>
uint32_t readPixel(const GSLocalMemory& mem, int32_t x, int32_t y, uint32_t bp, uint32_t bw) {
    return GSLoadValue<Psm>(mem.vm, address<Psm>(x, y, bp, bw));
}

template <uint32_t Psm>
uint32_t readPixelAt(const GSLocalMemory& mem, uint32_t a) {
    return GSLoadValue<Psm>(mem.vm, a);
}

template <uint32_t Psm>
void writePixel(GSLocalMemory& mem, int32_t x, int32_t y, uint32_t value, uint32_t bp, uint32_t bw) {
    GSStoreValue<Psm>(mem.vm, address<Psm>(x, y, bp, bw), value);
}

template <uint32_t Psm>
void writePixelAt(GSLocalMemory& mem, uint32_t a, uint32_t value) {
    GSStoreValue<Psm>(mem.vm, a, value);
}

// The texel of a stored value; palettised formats look it up in the converted palette.
template <uint32_t Psm>
uint32_t convertTexel(const GSLocalMemory& mem, uint32_t value, const uint64_t& texa) {
    if constexpr (Psm == psm::C_24 || Psm == psm::Z_24) {
        return GSExpand24(value, GSTexa{texa});
    } else if constexpr (GSFormat<Psm>::unit == GSUnit::Half) {
        return GSExpand16(value, GSTexa{texa});
    } else if constexpr (Psm == psm::P_8 || Psm == psm::P_4 || Psm == psm::P_8H || Psm == psm::P_4HL ||
                         Psm == psm::P_4HH) {
        return mem.palette32()[value];
    } else {
        (void)mem;
        (void)texa;
        return value;
    }
}

template <uint32_t Psm>
uint32_t readTexel(const GSLocalMemory& mem, int32_t x, int32_t y, const uint64_t& tex0, const uint64_t& texa) {
    const uint32_t tbp0 = static_cast<uint32_t>(tex0) & 0x3FFF;
    const uint32_t tbw = static_cast<uint32_t>(tex0 >> 14) & 0x3F;
    return convertTexel<Psm>(mem, readPixel<Psm>(mem, x, y, tbp0, tbw), texa);
}

template <uint32_t Psm>
uint32_t readTexelAt(const GSLocalMemory& mem, uint32_t a, const uint64_t& texa) {
    return convertTexel<Psm>(mem, GSLoadValue<Psm>(mem.vm, a), texa);
}

template <uint32_t Psm>
void writeFramePixelAt(GSLocalMemory& mem, uint32_t a, uint32_t colour) {
    if constexpr (GSFormat<Psm>::unit == GSUnit::Half) {
        GSStoreValue<Psm>(mem.vm, a, GSPack16(colour));
    } else if constexpr (Psm == psm::C_24 || Psm == psm::Z_24) {
        GSStoreValue<Psm>(mem.vm, a, colour);
    } else {
        // Every other format, the palettised ones included, stores the whole word at word address a.
        GSStoreValue<psm::C_32>(mem.vm, a, colour);
    }
}

template <uint32_t Psm>
void install(GSPixelFormatInfo& row) {
    row.readPixel = &readPixel<Psm>;
    row.readPixelAt = &readPixelAt<Psm>;
    row.writePixel = &writePixel<Psm>;
    row.writePixelAt = &writePixelAt<Psm>;
    row.readTexel = &readTexel<Psm>;
    row.readTexelAt = &readTexelAt<Psm>;
    row.writeFramePixelAt = &writeFramePixelAt<Psm>;
}

}  // namespace

void GSInstallPixelFunctions(GSPixelFormatInfo* table) {
    for (int code = 0; code < 64; ++code) install<psm::C_32>(table[code]);
    install<psm::C_24>(table[psm::C_24]);
    install<psm::C_16>(table[psm::C_16]);
    install<psm::C_16S>(table[psm::C_16S]);
    install<psm::PS24>(table[psm::PS24]);
    install<psm::P_8>(table[psm::P_8]);
    install<psm::P_4>(table[psm::P_4]);
    install<psm::P_8H>(table[psm::P_8H]);
    install<psm::P_4HL>(table[psm::P_4HL]);
    install<psm::P_4HH>(table[psm::P_4HH]);
    install<psm::Z_32>(table[psm::Z_32]);
    install<psm::Z_24>(table[psm::Z_24]);
    install<psm::Z_16>(table[psm::Z_16]);
    install<psm::Z_16S>(table[psm::Z_16S]);
}
