// The code sets of the MPEG video standard's Annex B (macroblock address increment, macroblock types, coded block
// pattern, motion code, DC size and the two DCT coefficient tables), its scans and its non-linear quantiser
// scale, expanded into direct look-up tables.
#include "runtime/ee/IpuTables.h"

#include <cmath>
#include <cstddef>

namespace {

// `length` is part of the code's identity, since right alignment hides leading zeros: 0b011 with
// length 3 is not 0b11 with length 2.
struct Code {
    uint16_t bits;  // the code, right-aligned
    uint8_t length;
    uint8_t value;
};

// Every index whose leading `length` bits are the code gets the entry.
template <typename Entry, size_t N>
void place(std::array<Entry, N>& table, unsigned indexBits, uint32_t bits, unsigned length, const Entry& entry) {
    // `length` must not exceed `indexBits`, or this subtraction wraps. With an 11-bit index, the
    // code 011 leaves 8 free bits and fills entries 768..1023, so a peek of 11 bits finds it
    // whatever follows. Ranges stay apart only while no code is the beginning of another;
    // otherwise the later placement overwrites the earlier one.
    const unsigned free = indexBits - length;
    const size_t first = size_t{bits} << free;
    for (size_t i = 0; i < (size_t{1} << free); ++i) table[first + i] = entry;
}

// Indices that no code covers are left untouched. The decoders read an entry length of 0 as "no
// such code", so a real code must have a non-zero length.
template <size_t N, size_t M>
void placeCodes(std::array<IpuVlcEntry, N>& table, unsigned indexBits, const Code (&codes)[M]) {
    for (const Code& c : codes) place(table, indexBits, c.bits, c.length, IpuVlcEntry{c.value, c.length});
}

// The escape and stuffing markers share the value field with the increments 1..33 and must stay
// distinct from them. intraDecode adds 33 for each escape and goes on reading, adds nothing for
// stuffing, and stops at an ordinary value: an escape followed by 011 is 33 + 2 = 35.
constexpr Code kAddressIncrement[] = {
    {0b1, 1, 1},
    {0b011, 3, 2},
    {0b010, 3, 3},
    {0b0011, 4, 4},
    {0b0010, 4, 5},
    {0b00011, 5, 6},
    {0b00010, 5, 7},
    {0b0000111, 7, 8},
    {0b0000110, 7, 9},
    {0b00001011, 8, 10},
    {0b00001010, 8, 11},
    {0b00001001, 8, 12},
    {0b00001000, 8, 13},
    {0b00000111, 8, 14},
    {0b00000110, 8, 15},
    {0b0000010111, 10, 16},
    {0b0000010110, 10, 17},
    {0b0000010101, 10, 18},
    {0b0000010100, 10, 19},
    {0b0000010011, 10, 20},
    {0b0000010010, 10, 21},
    {0b00000100011, 11, 22},
    {0b00000100010, 11, 23},
    {0b00000100001, 11, 24},
    {0b00000100000, 11, 25},
    {0b00000011111, 11, 26},
    {0b00000011110, 11, 27},
    {0b00000011101, 11, 28},
    {0b00000011100, 11, 29},
    {0b00000011011, 11, 30},
    {0b00000011010, 11, 31},
    {0b00000011001, 11, 32},
    {0b00000011000, 11, 33},
    {0b00000001111, 11, kIpuMacroblockStuffing},
    {0b00000001000, 11, kIpuMacroblockEscape},
};

// The values of the type tables are sets of flags, not type numbers, so a reader tests the bits it
// needs.
constexpr Code kTypeI[] = {{0b1, 1, kIpuMbIntra}, {0b01, 2, kIpuMbQuant | kIpuMbIntra}};
constexpr Code kTypeP[] = {
    {0b1, 1, kIpuMbForward | kIpuMbPattern},
    {0b01, 2, kIpuMbPattern},
    {0b001, 3, kIpuMbForward},
    {0b00011, 5, kIpuMbIntra},
    {0b00010, 5, kIpuMbQuant | kIpuMbForward | kIpuMbPattern},
    {0b00001, 5, kIpuMbQuant | kIpuMbPattern},
    {0b000001, 6, kIpuMbQuant | kIpuMbIntra},
};
// After the leading zeros, the last bit of the 2- to 4-bit codes tells whether a coded block
// pattern is present: 010 is backward alone, 011 backward with a pattern.
constexpr Code kTypeB[] = {
    {0b10, 2, kIpuMbForward | kIpuMbBackward},
    {0b11, 2, kIpuMbForward | kIpuMbBackward | kIpuMbPattern},
    {0b010, 3, kIpuMbBackward},
    {0b011, 3, kIpuMbBackward | kIpuMbPattern},
    {0b0010, 4, kIpuMbForward},
    {0b0011, 4, kIpuMbForward | kIpuMbPattern},
    {0b00011, 5, kIpuMbIntra},
    {0b00010, 5, kIpuMbQuant | kIpuMbForward | kIpuMbBackward | kIpuMbPattern},
    {0b000011, 6, kIpuMbQuant | kIpuMbForward | kIpuMbPattern},
    {0b000010, 6, kIpuMbQuant | kIpuMbBackward | kIpuMbPattern},
    {0b000001, 6, kIpuMbQuant | kIpuMbIntra},
};
// A single one-bit code, so a leading 0 finds no entry here.
constexpr Code kTypeD[] = {{0b1, 1, kIpuMbIntra}};

// Coded block pattern: the code and its length for each pattern 0..63.
constexpr uint8_t kCodedBlockPattern[64][2] = {
    {0x01, 9}, {0x0b, 5}, {0x09, 5}, {0x0d, 6}, {0x0d, 4}, {0x17, 7}, {0x13, 7}, {0x1f, 8}, {0x0c, 4}, {0x16, 7},
    {0x12, 7}, {0x1e, 8}, {0x13, 5}, {0x1b, 8}, {0x17, 8}, {0x13, 8}, {0x0b, 4}, {0x15, 7}, {0x11, 7}, {0x1d, 8},
    {0x11, 5}, {0x19, 8}, {0x15, 8}, {0x11, 8}, {0x0f, 6}, {0x0f, 8}, {0x0d, 8}, {0x03, 9}, {0x0f, 5}, {0x0b, 8},
    {0x07, 8}, {0x07, 9}, {0x0a, 4}, {0x14, 7}, {0x10, 7}, {0x1c, 8}, {0x0e, 6}, {0x0e, 8}, {0x0c, 8}, {0x02, 9},
    {0x10, 5}, {0x18, 8}, {0x14, 8}, {0x10, 8}, {0x0e, 5}, {0x0a, 8}, {0x06, 8}, {0x06, 9}, {0x12, 5}, {0x1a, 8},
    {0x16, 8}, {0x12, 8}, {0x0d, 5}, {0x09, 8}, {0x05, 8}, {0x05, 9}, {0x0c, 5}, {0x08, 8}, {0x04, 8}, {0x04, 9},
    {0x07, 3}, {0x0a, 5}, {0x08, 5}, {0x0c, 6},
};

// Motion code magnitudes 1..16: the code after its leading 0, without the sign bit that follows.
constexpr Code kMotionCode[] = {
    {0b1, 1, 1},          {0b01, 2, 2},         {0b001, 3, 3},        {0b00011, 5, 4},
    {0b000101, 6, 5},     {0b000100, 6, 6},     {0b000011, 6, 7},     {0b00001011, 8, 8},
    {0b00001010, 8, 9},   {0b00001001, 8, 10},  {0b000010001, 9, 11}, {0b000010000, 9, 12},
    {0b000001111, 9, 13}, {0b000001110, 9, 14}, {0b000001101, 9, 15}, {0b000001100, 9, 16},
};

// The value is the number of bits of the DC difference that follows, and 0 means that none follow.
// decodeIntraBlock reads them so that a leading 0 marks a negative number: with size 3, 101 is 5
// and 010 is 2 - 7 = -5. Both DC tables share one index width, which the 10-bit chrominance codes
// set as a minimum.
constexpr Code kDcSizeLuminance[] = {
    {0b100, 3, 0},     {0b00, 2, 1},       {0b01, 2, 2},         {0b101, 3, 3},
    {0b110, 3, 4},     {0b1110, 4, 5},     {0b11110, 5, 6},      {0b111110, 6, 7},
    {0b1111110, 7, 8}, {0b11111110, 8, 9}, {0b111111110, 9, 10}, {0b111111111, 9, 11},
};
constexpr Code kDcSizeChrominance[] = {
    {0b00, 2, 0},       {0b01, 2, 1},        {0b10, 2, 2},           {0b110, 3, 3},
    {0b1110, 4, 4},     {0b11110, 5, 5},     {0b111110, 6, 6},       {0b1111110, 7, 7},
    {0b11111110, 8, 8}, {0b111111110, 9, 9}, {0b1111111110, 10, 10}, {0b1111111111, 10, 11},
};

// The run and level pairs of both DCT coefficient tables, in this order: run 0 with levels 1..40, run 1 with
// 1..18, run 2 with 1..5, run 3 with 1..4, runs 4..6 with 1..3, runs 7..16 with 1..2, runs 17..31 with level 1.
constexpr unsigned kLevelsPerRun[32] = {40, 18, 5, 4, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                        2,  1,  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// Must equal the sum of kLevelsPerRun (40 + 18 + 5 + 4 + 9 + 20 + 15), because placeDct walks the
// code lists by that table and not by their size.
constexpr size_t kRunLevelPairs = 111;

// Table zero (B-14), codes without their sign bit, in the pair order above.
constexpr uint8_t kDctZero[kRunLevelPairs][2] = {
    {0x3, 2},   {0x4, 4},   {0x5, 5},   {0x6, 7},   {0x26, 8},  {0x21, 8},  {0xa, 10},  {0x1d, 12}, {0x18, 12},
    {0x13, 12}, {0x10, 12}, {0x1a, 13}, {0x19, 13}, {0x18, 13}, {0x17, 13}, {0x1f, 14}, {0x1e, 14}, {0x1d, 14},
    {0x1c, 14}, {0x1b, 14}, {0x1a, 14}, {0x19, 14}, {0x18, 14}, {0x17, 14}, {0x16, 14}, {0x15, 14}, {0x14, 14},
    {0x13, 14}, {0x12, 14}, {0x11, 14}, {0x10, 14}, {0x18, 15}, {0x17, 15}, {0x16, 15}, {0x15, 15}, {0x14, 15},
    {0x13, 15}, {0x12, 15}, {0x11, 15}, {0x10, 15}, {0x3, 3},   {0x6, 6},   {0x25, 8},  {0xc, 10},  {0x1b, 12},
    {0x16, 13}, {0x15, 13}, {0x1f, 15}, {0x1e, 15}, {0x1d, 15}, {0x1c, 15}, {0x1b, 15}, {0x1a, 15}, {0x19, 15},
    {0x13, 16}, {0x12, 16}, {0x11, 16}, {0x10, 16}, {0x5, 4},   {0x4, 7},   {0xb, 10},  {0x14, 12}, {0x14, 13},
    {0x7, 5},   {0x24, 8},  {0x1c, 12}, {0x13, 13}, {0x6, 5},   {0xf, 10},  {0x12, 12}, {0x7, 6},   {0x9, 10},
    {0x12, 13}, {0x5, 6},   {0x1e, 12}, {0x14, 16}, {0x4, 6},   {0x15, 12}, {0x7, 7},   {0x11, 12}, {0x5, 7},
    {0x11, 13}, {0x27, 8},  {0x10, 13}, {0x23, 8},  {0x1a, 16}, {0x22, 8},  {0x19, 16}, {0x20, 8},  {0x18, 16},
    {0xe, 10},  {0x17, 16}, {0xd, 10},  {0x16, 16}, {0x8, 10},  {0x15, 16}, {0x1f, 12}, {0x1a, 12}, {0x19, 12},
    {0x17, 12}, {0x16, 12}, {0x1f, 13}, {0x1e, 13}, {0x1d, 13}, {0x1c, 13}, {0x1b, 13}, {0x1f, 16}, {0x1e, 16},
    {0x1d, 16}, {0x1c, 16}, {0x1b, 16},
};

// Table one (B-15), likewise.
constexpr uint8_t kDctOne[kRunLevelPairs][2] = {
    {0x02, 2},  {0x06, 3},  {0x07, 4},  {0x1c, 5},  {0x1d, 5},  {0x05, 6},  {0x04, 6},  {0x7b, 7},  {0x7c, 7},
    {0x23, 8},  {0x22, 8},  {0xfa, 8},  {0xfb, 8},  {0xfe, 8},  {0xff, 8},  {0x1f, 14}, {0x1e, 14}, {0x1d, 14},
    {0x1c, 14}, {0x1b, 14}, {0x1a, 14}, {0x19, 14}, {0x18, 14}, {0x17, 14}, {0x16, 14}, {0x15, 14}, {0x14, 14},
    {0x13, 14}, {0x12, 14}, {0x11, 14}, {0x10, 14}, {0x18, 15}, {0x17, 15}, {0x16, 15}, {0x15, 15}, {0x14, 15},
    {0x13, 15}, {0x12, 15}, {0x11, 15}, {0x10, 15}, {0x02, 3},  {0x06, 5},  {0x79, 7},  {0x27, 8},  {0x20, 8},
    {0x16, 13}, {0x15, 13}, {0x1f, 15}, {0x1e, 15}, {0x1d, 15}, {0x1c, 15}, {0x1b, 15}, {0x1a, 15}, {0x19, 15},
    {0x13, 16}, {0x12, 16}, {0x11, 16}, {0x10, 16}, {0x05, 5},  {0x07, 7},  {0xfc, 8},  {0x0c, 10}, {0x14, 13},
    {0x07, 5},  {0x26, 8},  {0x1c, 12}, {0x13, 13}, {0x06, 6},  {0xfd, 8},  {0x12, 12}, {0x07, 6},  {0x04, 9},
    {0x12, 13}, {0x06, 7},  {0x1e, 12}, {0x14, 16}, {0x04, 7},  {0x15, 12}, {0x05, 7},  {0x11, 12}, {0x78, 7},
    {0x11, 13}, {0x7a, 7},  {0x10, 13}, {0x21, 8},  {0x1a, 16}, {0x25, 8},  {0x19, 16}, {0x24, 8},  {0x18, 16},
    {0x05, 9},  {0x17, 16}, {0x07, 9},  {0x16, 16}, {0x0d, 10}, {0x15, 16}, {0x1f, 12}, {0x1a, 12}, {0x19, 12},
    {0x17, 12}, {0x16, 12}, {0x1f, 13}, {0x1e, 13}, {0x1d, 13}, {0x1c, 13}, {0x1b, 13}, {0x1f, 16}, {0x1e, 16},
    {0x1d, 16}, {0x1c, 16}, {0x1b, 16},
};

// Only the bits and the length of these codes are used. Here 10 ends the block and 11 is run 0,
// level 1; decodeCoefficients handles a leading 1 on the first non-intra coefficient itself,
// before the look-up, since a block cannot end there.
constexpr Code kDctZeroEscape{0b000001, 6, 0}, kDctZeroEnd{0b10, 2, 0};
// The escape is the same as in table zero but the end code is not, so a block must be read with
// one table from start to end.
constexpr Code kDctOneEscape{0b000001, 6, 0}, kDctOneEnd{0b0110, 4, 0};

// `pair` runs on across the runs, which ties the order of the code lists to these loops: pair 40
// is run 1, level 1, the code 011 in table zero. The stored length leaves out the sign bit, so the
// reader skips the code first and then takes one more bit for the sign. The longest codes have 16
// bits, and the index must be at least that wide.
void placeDct(std::array<IpuDctEntry, 1u << IpuTables::kDctBits>& table, const uint8_t (&codes)[kRunLevelPairs][2],
              const Code& escape, const Code& end) {
    size_t pair = 0;
    for (unsigned run = 0; run < 32; ++run)
        for (unsigned level = 1; level <= kLevelsPerRun[run]; ++level, ++pair)
            place(table, IpuTables::kDctBits, codes[pair][0], codes[pair][1],
                  IpuDctEntry{IpuDctKind::RunLevel, codes[pair][1], static_cast<uint8_t>(run),
                              static_cast<uint8_t>(level)});
    // Run and level are not given here because an escape carries them in the stream as plain
    // fields.
    place(table, IpuTables::kDctBits, escape.bits, escape.length, IpuDctEntry{IpuDctKind::Escape, escape.length});
    place(table, IpuTables::kDctBits, end.bits, end.length, IpuDctEntry{IpuDctKind::EndOfBlock, end.length});
}

// Maps a coefficient's place in the stream to its row-major index: position 2 is index 8, row 1
// and column 0. decodeCoefficients derives the row bit from the result as index / 8, so the
// entries must stay within 0..63 and each must appear once.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Used in place of the zigzag when control bit 20 is set. It goes down the columns sooner:
// positions 1 to 3 are indices 8, 16 and 24.
constexpr uint8_t kAlternateScan[64] = {0,  8,  16, 24, 1, 9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
                                        41, 33, 26, 18, 3, 11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
                                        51, 59, 20, 28, 5, 13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
                                        53, 61, 22, 30, 7, 15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};
// Equal to the code up to 8, then in steps of 2 up to 24, of 4 up to 56 and of 8 up to 112. Code 9
// gives 10, code 17 gives 28.
constexpr uint8_t kNonLinearQuantiserScale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
                                                  24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

}  // namespace

IpuTables::IpuTables() {
    placeCodes(addressIncrement, kAddressIncrementBits, kAddressIncrement);
    placeCodes(macroblockType[0], kMacroblockTypeBits, kTypeI);
    placeCodes(macroblockType[1], kMacroblockTypeBits, kTypeI);
    placeCodes(macroblockType[2], kMacroblockTypeBits, kTypeP);
    placeCodes(macroblockType[3], kMacroblockTypeBits, kTypeB);
    placeCodes(macroblockType[4], kMacroblockTypeBits, kTypeD);
    // The list is ordered by pattern, so the loop index is the decoded value. Pattern 60 has the
    // code 111, and its bits 111100 select the four luminance blocks, as blockDecode tests them
    // from 32 downwards. Pattern 0 has a code of its own with length 9, which keeps it distinct
    // from an invalid entry.
    for (unsigned pattern = 0; pattern < 64; ++pattern) {
        const auto [bits, length] = kCodedBlockPattern[pattern];
        place(codedBlockPattern, kCodedBlockPatternBits, bits, length,
              IpuVlcEntry{static_cast<uint8_t>(pattern), length});
    }
    // The stored lengths count neither the leading 0 nor the sign bit, so a reader has to consume
    // both itself.
    placeCodes(motionCode, kMotionCodeBits, kMotionCode);
    placeCodes(dcSizeLuminance, kDcSizeBits, kDcSizeLuminance);
    placeCodes(dcSizeChrominance, kDcSizeBits, kDcSizeChrominance);
    placeDct(dctTableZero, kDctZero, kDctZeroEscape, kDctZeroEnd);
    placeDct(dctTableOne, kDctOne, kDctOneEscape, kDctOneEnd);

    for (size_t i = 0; i < 64; ++i) {
        zigzag[i] = kZigzag[i];
        alternateScan[i] = kAlternateScan[i];
    }
    for (size_t i = 0; i < 32; ++i) nonLinearQuantiserScale[i] = kNonLinearQuantiserScale[i];
    // The arc cosine of -1 is pi to double precision.
    const double pi = std::acos(-1.0);
    // Indexed by sample position, then frequency, in the order ipuInverseDct reads it. The
    // 1/sqrt(2) for frequency 0 is folded in here, while the factor 1/4 of the two-dimensional
    // transform is applied there. A lone DC of 8 thus gives 8 * 1/2 * 1/4 = 1 in every sample.
    for (unsigned k = 0; k < 8; ++k)
        for (unsigned u = 0; u < 8; ++u)
            cosine[k][u] = std::cos(u * (2 * k + 1) * pi / 16) * (u == 0 ? 1 / std::sqrt(2.0) : 1.0);
}

// The language runs the initialisation of a local static once even if several threads arrive
// together. The reference stays valid until the program's static objects are destroyed, so callers
// may keep it across a whole command.
const IpuTables& IpuTables::get() {
    static const IpuTables tables;  // immutable once built; the first caller builds it
    return tables;
}
