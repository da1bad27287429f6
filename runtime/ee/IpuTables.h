#pragma once
// The IPU's decoding tables: direct look-up tables of the MPEG video variable-length codes, indexed by the next
// bits of the stream, and the fixed scans, the non-linear quantiser scale and the IDCT's cosine matrix. Built once
// per process on first use; every look-up index is masked to its table's size.

#include <array>
#include <cstdint>

// A variable-length code's decoded value and its length in bits; length 0 means no code starts with these bits.
struct IpuVlcEntry {
    uint8_t value = 0;
    uint8_t length = 0;
};

// A DCT coefficient code: run and level for RunLevel (the sign bit follows the code), or an escape or end of
// block; Invalid where no code starts with the bits.
enum class IpuDctKind : uint8_t { Invalid, RunLevel, Escape, EndOfBlock };
struct IpuDctEntry {
    IpuDctKind kind = IpuDctKind::Invalid;
    uint8_t length = 0;  // without the sign bit
    uint8_t run = 0;
    uint8_t level = 0;
};

// The values of the macroblock address increment table beyond the increments 1..33.
inline constexpr uint8_t kIpuMacroblockStuffing = 0x22;
inline constexpr uint8_t kIpuMacroblockEscape = 0x23;

// Macroblock type flags.
inline constexpr uint8_t kIpuMbIntra = 1, kIpuMbPattern = 2, kIpuMbBackward = 4, kIpuMbForward = 8, kIpuMbQuant = 16;

struct IpuTables {
    static constexpr unsigned kAddressIncrementBits = 11;
    static constexpr unsigned kMacroblockTypeBits = 6;
    static constexpr unsigned kCodedBlockPatternBits = 9;
    static constexpr unsigned kMotionCodeBits = 9;  // after the code's leading 0
    static constexpr unsigned kDcSizeBits = 10;
    static constexpr unsigned kDctBits = 16;

    std::array<IpuVlcEntry, 1u << kAddressIncrementBits> addressIncrement{};
    // Indexed by picture type: 0 (unused, as I), 1 I, 2 P, 3 B, 4 D.
    std::array<std::array<IpuVlcEntry, 1u << kMacroblockTypeBits>, 5> macroblockType{};
    std::array<IpuVlcEntry, 1u << kCodedBlockPatternBits> codedBlockPattern{};
    std::array<IpuVlcEntry, 1u << kMotionCodeBits> motionCode{};
    std::array<IpuVlcEntry, 1u << kDcSizeBits> dcSizeLuminance{};
    std::array<IpuVlcEntry, 1u << kDcSizeBits> dcSizeChrominance{};
    std::array<IpuDctEntry, 1u << kDctBits> dctTableZero{};
    std::array<IpuDctEntry, 1u << kDctBits> dctTableOne{};

    std::array<uint8_t, 64> zigzag{};         // scan position to natural (row-major) position
    std::array<uint8_t, 64> alternateScan{};  // likewise
    std::array<uint8_t, 32> nonLinearQuantiserScale{};
    // cosine[k][u] = cos(u (2k + 1) pi / 16), times 1/sqrt(2) for u = 0.
    std::array<std::array<double, 8>, 8> cosine{};

    // The process-wide tables, built on first call.
    static const IpuTables& get();

private:
    IpuTables();
};
