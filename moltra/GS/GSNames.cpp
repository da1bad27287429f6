/*
 * Turns GS field values into display text and answers questions about pixel formats. Most of the
 * text functions index a fixed array through one bounds-checked helper. The questions about two
 * formats read 64 by 64 bit tables, each built from a short list of pairs on first use and
 * constant afterwards. Channel masks use bits 0 to 2 for the colours and bit 3 for alpha.
 */
#include "moltra/GS/GSNames.h"

#include <array>
#include <string_view>

#include "moltra/GS/GSSwizzle.h"

namespace {

// A value past the end gives an empty string, but a null entry inside an array comes back as null,
// as for GSMinFilterName 6 and 7.
template <size_t N>
const char* nameOf(const char* const (&names)[N], uint32_t value) {
    return value < N ? names[value] : "";
}

struct Table {
    std::array<GSPsmRow, 64> rows{};
    // Sets both directions, so lookups do not depend on argument order: relate(5, 40) sets bit 8
    // of word 1 in row 5 and bit 5 of word 0 in row 40. Codes are not masked here and must be
    // below 64.
    void relate(uint32_t a, uint32_t b) {
        rows[a].words[b / 32] |= 1u << (b % 32);
        rows[b].words[a / 32] |= 1u << (a % 32);
    }
    bool has(uint32_t a, uint32_t b) const { return (rows[a & 63].words[(b & 63) / 32] >> (b % 32)) & 1; }
};

struct Pair {
    uint32_t a, b;
};

// self relates all 64 codes to themselves, named or not. Nothing is inferred through a third
// format: every related pair has to be listed.
Table build(bool self, std::initializer_list<Pair> pairs) {
    Table t;
    if (self)
        for (uint32_t c = 0; c < 64; ++c) t.relate(c, c);
    for (const Pair& p : pairs) t.relate(p.a, p.b);
    return t;
}

const Table& compatible() {
    static const Table t =
        build(true, {{psm::C_32, psm::C_24}, {psm::C_16, psm::C_16S}, {psm::Z_32, psm::Z_24}, {psm::Z_16, psm::Z_16S}});
    return t;
}
const Table& sameSwizzle() {
    static const Table t = build(true, {{psm::C_32, psm::C_24},
                                        {psm::Z_32, psm::Z_24},
                                        {psm::C_32, psm::P_8H},
                                        {psm::C_32, psm::P_4HL},
                                        {psm::C_32, psm::P_4HH}});
    return t;
}
// Formats that occupy disjoint bits of the same words.
const Table& disjoint() {
    // P_8H is not paired with P_4HL or P_4HH, whose bits lie inside its top byte. self is false
    // because a format overlaps itself.
    static const Table t = build(false, {{psm::C_24, psm::P_8H},
                                         {psm::C_24, psm::P_4HL},
                                         {psm::C_24, psm::P_4HH},
                                         {psm::Z_24, psm::P_8H},
                                         {psm::Z_24, psm::P_4HL},
                                         {psm::Z_24, psm::P_4HH},
                                         {psm::P_4HL, psm::P_4HH}});
    return t;
}

}  // namespace

const char* GSPsmName(uint32_t p) {
    switch (p) {
        case psm::C_32:
            return "C_32";
        case psm::C_24:
            return "C_24";
        case psm::C_16:
            return "C_16";
        case psm::C_16S:
            return "C_16S";
        case psm::PS24:
            return "PS24";
        case psm::P_8:
            return "P_8";
        case psm::P_4:
            return "P_4";
        case psm::P_8H:
            return "P_8H";
        case psm::P_4HL:
            return "P_4HL";
        case psm::P_4HH:
            return "P_4HH";
        case psm::Z_32:
            return "Z_32";
        case psm::Z_24:
            return "Z_24";
        case psm::Z_16:
            return "Z_16";
        case psm::Z_16S:
            return "Z_16S";
        default:
            return "BAD_PSM";
    }
}

const char* GSPrimTypeName(uint32_t v) {
    static const char* const names[] = {"POINT",         "LINE",        "LINESTRIP", "TRIANGLE",
                                        "TRIANGLESTRIP", "TRIANGLEFAN", "SPRITE",    "INVALID"};
    return nameOf(names, v);
}
const char* GSPrimClassName(uint32_t v) {
    static const char* const names[] = {"POINT", "LINE", "TRIANGLE", "SPRITE", "INVALID"};
    return nameOf(names, v);
}
const char* GSPrmodeContName(uint32_t v) {
    static const char* const names[] = {"PRMODE", "PRIM"};
    return nameOf(names, v);
}
const char* GSAlphaTestName(uint32_t v) {
    static const char* const names[] = {"NEVER", "ALWAYS", "LESS", "LEQUAL", "EQUAL", "GEQUAL", "GREATER", "NOTEQUAL"};
    return nameOf(names, v);
}
const char* GSAlphaFailName(uint32_t v) {
    static const char* const names[] = {"KEEP", "FB_ONLY", "ZB_ONLY", "RGB_ONLY"};
    return nameOf(names, v);
}
const char* GSDestAlphaModeName(uint32_t v) {
    static const char* const names[] = {"0 pass", "1 pass"};
    return nameOf(names, v);
}
const char* GSDepthTestName(uint32_t v) {
    static const char* const names[] = {"NEVER", "ALWAYS", "GEQUAL", "GREATER"};
    return nameOf(names, v);
}
const char* GSLodMethodName(uint32_t v) {
    static const char* const names[] = {"Formula", "K"};
    return nameOf(names, v);
}
const char* GSMagFilterName(uint32_t v) {
    static const char* const names[] = {"NEAREST", "LINEAR"};
    return nameOf(names, v);
}
const char* GSMinFilterName(uint32_t v) {
    static const char* const names[] = {"NEAREST",
                                        "LINEAR",
                                        "NEAREST_MIPMAP_NEAREST",
                                        "NEAREST_MIPMAP_LINEAR",
                                        "LINEAR_MIPMAP_NEAREST",
                                        "LINEAR_MIPMAP_LINEAR",
                                        nullptr,
                                        nullptr};
    return nameOf(names, v);
}
const char* GSTextureComponentsName(uint32_t v) {
    static const char* const names[] = {"RGB", "RGBA"};
    return nameOf(names, v);
}
const char* GSTextureFunctionName(uint32_t v) {
    static const char* const names[] = {"MODULATE", "DECAL", "HIGHLIGHT", "HIGHLIGHT2"};
    return nameOf(names, v);
}
const char* GSWrapModeName(uint32_t v) {
    static const char* const names[] = {"REPEAT", "CLAMP", "REGION_CLAMP", "REGION_REPEAT"};
    return nameOf(names, v);
}
const char* GSScanMaskName(uint32_t v) {
    static const char* const names[] = {"Normal", "Reserved", "Even prohibited", "Odd prohibited"};
    return nameOf(names, v);
}

// Both lists agree for indices 0 to 5 and then part: 6 is TextureCopies in hardware and Fillrate
// in software. Hardware indices 10 to 12 give null.
const char* GSPerfCounterName(uint32_t index, bool hardware) {
    static const char* const hw[] = {"Prim",      "Draw",          "DrawCalls",      "Readbacks", "Swizzle",
                                     "Unswizzle", "TextureCopies", "TextureUploads", "Barriers",  "RenderPasses",
                                     nullptr,     nullptr,         nullptr};
    static const char* const sw[] = {"Prim",    "Draw",      "DrawCalls", "Readbacks",
                                     "Swizzle", "Unswizzle", "Fillrate",  "SyncPoint"};
    return hardware ? nameOf(hw, index) : nameOf(sw, index);
}

// P_8H, P_4HL and P_4HH occupy the top byte of a 32-bit word, which is its alpha channel. Unnamed
// codes count as using all four channels.
uint32_t GSPsmChannelMask(uint32_t p) {
    switch (p) {
        case psm::C_24:
        case psm::Z_24:
            return 0x7;
        case psm::P_8H:
        case psm::P_4HL:
        case psm::P_4HH:
            return 0x8;
        default:
            return 0xF;
    }
}

// A channel drops out only when all eight of its fbmsk bits are set. For C_32 and 0xFF00FF7F,
// channels 1 and 3 go, while channel 0 stays for its one unmasked bit: the result is 5.
uint32_t GSWrittenChannelMask(uint32_t p, uint32_t fbmsk) {
    uint32_t mask = GSPsmChannelMask(p);
    for (uint32_t channel = 0; channel < 4; ++channel)
        if (((fbmsk >> (channel * 8)) & 0xFF) == 0xFF) mask &= ~(1u << channel);
    return mask;
}

bool GSPsmBitsCompatible(uint32_t a, uint32_t b) {
    return compatible().has(a, b);
}
bool GSPsmSameSwizzle(uint32_t a, uint32_t b) {
    return sameSwizzle().has(a, b);
}
// Any pair not listed as disjoint counts as overlapping, unnamed codes included.
bool GSPsmBitsOverlap(uint32_t a, uint32_t b) {
    return !disjoint().has(a, b);
}
// Compares equal bases only; buffers that meet from different bases give false.
bool GSBitsOverlapAtBase(uint32_t bp1, uint32_t psm1, uint32_t bp2, uint32_t psm2) {
    return bp1 == bp2 && GSPsmBitsOverlap(psm1, psm2);
}
// With this row a caller can test many formats against p through GSBitsOverlapInRow, which then
// answers as GSPsmBitsOverlap does.
GSPsmRow GSDisjointBitsRow(uint32_t p) {
    return disjoint().rows[p & 63];
}
bool GSBitsOverlapInRow(uint32_t p, const GSPsmRow& row) {
    return ((row.words[(p & 63) / 32] >> (p % 32)) & 1) == 0;
}

// Relies on the default text of GSPsmName, so the two must change together. Unlike the table
// lookups, this does not mask the code, so 64 and above are invalid.
bool GSIsValidPsm(uint32_t p) {
    return std::string_view(GSPsmName(p)) != "BAD_PSM";
}
