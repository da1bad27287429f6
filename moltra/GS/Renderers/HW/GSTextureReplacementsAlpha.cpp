// The alpha range of a replacement image. Block-compressed images are decoded for it, block by block: only the
// alpha each format gives its texels is worked out.

#include <algorithm>
#include <bit>

#include "common/Unaligned.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSTextureReplacements.h"

namespace GSTextureReplacements {
namespace {

constexpr uint32_t kTexelsPerBlock = 16;

struct AlphaRange {
    uint8_t low = 255;
    uint8_t high = 0;
    void add(uint8_t alpha) {
        low = std::min(low, alpha);
        high = std::max(high, alpha);
    }
};

// BC2: an explicit 4-bit alpha per texel, texel 0 in the low nibble of the first byte.
void addBc2Block(const uint8_t* block, AlphaRange& range) {
    for (uint32_t i = 0; i < kTexelsPerBlock; ++i)
        range.add(static_cast<uint8_t>(((block[i / 2] >> (4 * (i & 1))) & 0xF) * 17));
}

// BC3: two endpoint alphas, then a 3-bit code per texel selecting an endpoint or a value between them.
void addBc3Block(const uint8_t* block, AlphaRange& range) {
    const uint32_t a0 = block[0], a1 = block[1];
    uint8_t palette[8] = {static_cast<uint8_t>(a0), static_cast<uint8_t>(a1)};
    for (uint32_t code = 2; code < 8; ++code) {
        if (a0 > a1)
            palette[code] = static_cast<uint8_t>(((8 - code) * a0 + (code - 1) * a1) / 7);
        else
            palette[code] = code == 6   ? 0
                            : code == 7 ? 255
                                        : static_cast<uint8_t>(((6 - code) * a0 + (code - 1) * a1) / 5);
    }
    uint64_t codes = 0;
    for (int i = 0; i < 6; ++i) codes |= uint64_t{block[2 + i]} << (8 * i);
    for (uint32_t i = 0; i < kTexelsPerBlock; ++i) range.add(palette[(codes >> (3 * i)) & 7]);
}

// BC7. Bits are read from bit 0 of the first byte up.
class BlockBits {
public:
    explicit BlockBits(const uint8_t* block) : m_low(Unaligned::Load64(block)), m_high(Unaligned::Load64(block + 8)) {}
    void skip(uint32_t count) { m_position += count; }
    // At most 32 bits.
    uint32_t take(uint32_t count) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < count; ++i, ++m_position) {
            const uint64_t word = m_position < 64 ? m_low : m_high;
            value |= static_cast<uint32_t>((word >> (m_position & 63)) & 1) << i;
        }
        return value;
    }

private:
    uint64_t m_low, m_high;
    uint32_t m_position = 0;
};

// Which subset each texel of a two-subset partition belongs to: bit i is texel i.
constexpr uint16_t kTwoSubsetPartitions[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8,
    0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110,
    0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696,
    0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720,
    0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22};
// The texel whose index has one bit less in the second subset (the first subset's is texel 0).
constexpr uint8_t kTwoSubsetAnchors[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                           15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
                                           15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
                                           6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15};

constexpr uint8_t kWeights2[4] = {0, 21, 43, 64};
constexpr uint8_t kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr uint8_t kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

const uint8_t* weightsFor(uint32_t indexBits) {
    return indexBits == 2 ? kWeights2 : indexBits == 3 ? kWeights3 : kWeights4;
}

uint8_t interpolate(uint32_t e0, uint32_t e1, uint32_t weight) {
    return static_cast<uint8_t>(((64 - weight) * e0 + weight * e1 + 32) >> 6);
}

// An endpoint of `bits` bits widened to 8 by repeating its high bits.
uint32_t widen(uint32_t value, uint32_t bits) {
    value <<= 8 - bits;
    return value | value >> bits;
}

// Sixteen indices of indexBits bits; anchor texels (bit n of anchors) store one bit less.
void readIndices(BlockBits& bits, uint32_t indexBits, uint32_t anchors, uint8_t (&out)[kTexelsPerBlock]) {
    for (uint32_t i = 0; i < kTexelsPerBlock; ++i)
        out[i] = static_cast<uint8_t>(bits.take((anchors >> i) & 1 ? indexBits - 1 : indexBits));
}

// Modes 4 and 5: one subset, colour and alpha with their own indices; a rotation swaps alpha with a colour
// channel after decoding.
void addBc7SeparateAlpha(BlockBits& bits, uint32_t mode, AlphaRange& range) {
    const uint32_t rotation = bits.take(2);
    const uint32_t indexSelection = mode == 4 ? bits.take(1) : 0;
    const uint32_t colourBits = mode == 4 ? 5 : 7, alphaBits = mode == 4 ? 6 : 8;
    uint32_t endpoints[4][2];  // red, green, blue, alpha
    for (uint32_t channel = 0; channel < 4; ++channel)
        for (uint32_t& e : endpoints[channel])
            e = widen(bits.take(channel < 3 ? colourBits : alphaBits), channel < 3 ? colourBits : alphaBits);
    uint8_t first[kTexelsPerBlock], second[kTexelsPerBlock];
    const uint32_t firstBits = 2, secondBits = mode == 4 ? 3 : 2;
    readIndices(bits, firstBits, 1, first);
    readIndices(bits, secondBits, 1, second);
    const bool colourFromSecond = indexSelection == 1;
    const uint8_t* colourIndices = colourFromSecond ? second : first;
    const uint8_t* alphaIndices = colourFromSecond ? first : second;
    const uint32_t colourIndexBits = colourFromSecond ? secondBits : firstBits;
    const uint32_t alphaIndexBits = colourFromSecond ? firstBits : secondBits;
    // Rotation 1, 2 and 3 put red, green and blue in the alpha channel.
    const uint32_t channel = rotation == 0 ? 3 : rotation - 1;
    const uint8_t* indices = rotation == 0 ? alphaIndices : colourIndices;
    const uint8_t* weights = weightsFor(rotation == 0 ? alphaIndexBits : colourIndexBits);
    for (uint32_t i = 0; i < kTexelsPerBlock; ++i)
        range.add(interpolate(endpoints[channel][0], endpoints[channel][1], weights[indices[i]]));
}

// Mode 6: one subset of 7-bit RGBA endpoints with a p-bit each, 4-bit indices.
void addBc7Mode6(BlockBits& bits, AlphaRange& range) {
    bits.skip(6 * 7);  // red, green and blue endpoints
    const uint32_t a0 = bits.take(7), a1 = bits.take(7);
    const uint32_t p0 = bits.take(1), p1 = bits.take(1);
    uint8_t indices[kTexelsPerBlock];
    readIndices(bits, 4, 1, indices);
    const uint32_t e0 = a0 << 1 | p0, e1 = a1 << 1 | p1;
    for (const uint8_t index : indices) range.add(interpolate(e0, e1, kWeights4[index]));
}

// Mode 7: two subsets of 5-bit RGBA endpoints with a p-bit each, 2-bit indices.
void addBc7Mode7(BlockBits& bits, AlphaRange& range) {
    const uint32_t partition = bits.take(6);
    bits.skip(3 * 4 * 5);  // red, green and blue endpoints
    uint32_t alpha[4];
    for (uint32_t& a : alpha) a = bits.take(5);
    for (uint32_t& a : alpha) a = widen(a << 1 | bits.take(1), 6);
    uint8_t indices[kTexelsPerBlock];
    readIndices(bits, 2, 1u | 1u << kTwoSubsetAnchors[partition], indices);
    for (uint32_t i = 0; i < kTexelsPerBlock; ++i) {
        const uint32_t subset = (kTwoSubsetPartitions[partition] >> i) & 1;
        range.add(interpolate(alpha[2 * subset], alpha[2 * subset + 1], kWeights2[indices[i]]));
    }
}

void addBc7Block(const uint8_t* block, AlphaRange& range) {
    // The mode is the number of zero bits below the first set bit; a first byte of 0 is no mode, and such a
    // block decodes to zero texels.
    if (block[0] == 0) return range.add(0);
    const uint32_t mode = static_cast<uint32_t>(std::countr_zero(block[0]));
    if (mode < 4) return range.add(255);  // modes 0 to 3 carry no alpha
    BlockBits bits(block);
    bits.skip(mode + 1);
    if (mode == 4 || mode == 5)
        addBc7SeparateAlpha(bits, mode, range);
    else if (mode == 6)
        addBc7Mode6(bits, range);
    else
        addBc7Mode7(bits, range);
}

}  // namespace

void ComputeAlphaRange(ReplacementImage& image) {
    if (!GSTexture::IsBlockCompressedFormat(image.format)) {
        uint8_t range[2] = {255, 0};
        if (image.data.size() >= uint64_t{image.height} * image.pitch && image.width > 0 && image.height > 0)
            GSScanAlphaRange(range, image.data.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                             image.pitch);
        image.alphaMin = range[0];
        image.alphaMax = range[1];
        return;
    }
    // BC1 texels are always opaque.
    AlphaRange range;
    const uint32_t blockBytes = image.format == gs_texture_format::kBC1 ? 8 : 16;
    const uint32_t across = (image.width + 3) / 4, rows = (image.height + 3) / 4;
    for (uint32_t row = 0; row < rows; ++row) {
        const uint64_t rowStart = uint64_t{row} * image.pitch;
        if (rowStart + uint64_t{across} * blockBytes > image.data.size()) break;
        for (uint32_t column = 0; column < across; ++column) {
            const uint8_t* block = image.data.data() + rowStart + uint64_t{column} * blockBytes;
            switch (image.format) {
                case gs_texture_format::kBC1:
                    range.add(255);
                    break;
                case gs_texture_format::kBC2:
                    addBc2Block(block, range);
                    break;
                case gs_texture_format::kBC3:
                    addBc3Block(block, range);
                    break;
                default:
                    addBc7Block(block, range);
                    break;
            }
        }
    }
    image.alphaMin = range.low;
    image.alphaMax = range.high;
}

}  // namespace GSTextureReplacements
