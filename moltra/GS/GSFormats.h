#pragma once

// Compile-time description of each pixel format as the pixel, upload, download and texture functions
// use it: the arrangement it is addressed in, the unit it occupies and the bits of that unit it owns.

#include <cstdint>
#include <cstring>

#include "moltra/GS/GSColumnKernels.h"
#include "moltra/GS/GSSwizzle.h"

enum class GSUnit : uint8_t { Word, Half, Byte, Nibble };

template <uint32_t Psm>
struct GSFormat;

template <GSLayoutId L, GSUnit U, int TransferBits, uint32_t Owned, int Shift>
struct GSFormatBase {
    static constexpr GSLayoutId layout = L;
    static constexpr GSUnit unit = U;
    static constexpr int transferBits = TransferBits;
    static constexpr uint32_t owned = Owned;  // bits of the stored unit this format writes
    static constexpr int shift = Shift;       // where its value sits in the stored unit
    static constexpr GSColumnFamily family = U == GSUnit::Word   ? GSColumnFamily::Bits32
                                             : U == GSUnit::Half ? GSColumnFamily::Bits16
                                             : U == GSUnit::Byte ? GSColumnFamily::Bits8
                                                                 : GSColumnFamily::Bits4;
};

// clang-format off
template <> struct GSFormat<psm::C_32> : GSFormatBase<GSLayoutId::C32, GSUnit::Word, 32, 0xFFFFFFFF, 0> {};
template <> struct GSFormat<psm::C_24> : GSFormatBase<GSLayoutId::C32, GSUnit::Word, 24, 0x00FFFFFF, 0> {};
template <> struct GSFormat<psm::C_16> : GSFormatBase<GSLayoutId::C16, GSUnit::Half, 16, 0xFFFF, 0> {};
template <> struct GSFormat<psm::C_16S> : GSFormatBase<GSLayoutId::C16S, GSUnit::Half, 16, 0xFFFF, 0> {};
template <> struct GSFormat<psm::P_8> : GSFormatBase<GSLayoutId::P8, GSUnit::Byte, 8, 0xFF, 0> {};
template <> struct GSFormat<psm::P_4> : GSFormatBase<GSLayoutId::P4, GSUnit::Nibble, 4, 0xF, 0> {};
template <> struct GSFormat<psm::P_8H> : GSFormatBase<GSLayoutId::C32, GSUnit::Word, 8, 0xFF000000, 24> {};
template <> struct GSFormat<psm::P_4HL> : GSFormatBase<GSLayoutId::C32, GSUnit::Word, 4, 0x0F000000, 24> {};
template <> struct GSFormat<psm::P_4HH> : GSFormatBase<GSLayoutId::C32, GSUnit::Word, 4, 0xF0000000, 28> {};
template <> struct GSFormat<psm::Z_32> : GSFormatBase<GSLayoutId::Z32, GSUnit::Word, 32, 0xFFFFFFFF, 0> {};
template <> struct GSFormat<psm::Z_24> : GSFormatBase<GSLayoutId::Z32, GSUnit::Word, 24, 0x00FFFFFF, 0> {};
template <> struct GSFormat<psm::Z_16> : GSFormatBase<GSLayoutId::Z16, GSUnit::Half, 16, 0xFFFF, 0> {};
template <> struct GSFormat<psm::Z_16S> : GSFormatBase<GSLayoutId::Z16S, GSUnit::Half, 16, 0xFFFF, 0> {};
// PS24 is accessed pixel by pixel as a C_32 word.
template <> struct GSFormat<psm::PS24> : GSFormatBase<GSLayoutId::C32, GSUnit::Word, 32, 0xFFFFFFFF, 0> {};
// clang-format on

// The format's value at a pixel address (the readPixel result).
template <uint32_t Psm>
inline uint32_t GSLoadValue(const uint8_t* vm, uint32_t address) {
    using F = GSFormat<Psm>;
    if constexpr (F::unit == GSUnit::Word) {
        uint32_t w;
        std::memcpy(&w, vm + static_cast<size_t>(address) * 4, 4);
        return (w & F::owned) >> F::shift;
    } else if constexpr (F::unit == GSUnit::Half) {
        uint16_t h;
        std::memcpy(&h, vm + static_cast<size_t>(address) * 2, 2);
        return h;
    } else if constexpr (F::unit == GSUnit::Byte) {
        return vm[address];
    } else {
        return (vm[address >> 1] >> ((address & 1) * 4)) & 0xF;
    }
}

// Stores the format's value at a pixel address, keeping the bits the format does not own.
template <uint32_t Psm>
inline void GSStoreValue(uint8_t* vm, uint32_t address, uint32_t value) {
    using F = GSFormat<Psm>;
    if constexpr (F::unit == GSUnit::Word) {
        uint8_t* p = vm + static_cast<size_t>(address) * 4;
        uint32_t w = value;
        if constexpr (F::owned != 0xFFFFFFFF) {
            std::memcpy(&w, p, 4);
            w = (w & ~F::owned) | ((value << F::shift) & F::owned);
        }
        std::memcpy(p, &w, 4);
    } else if constexpr (F::unit == GSUnit::Half) {
        const uint16_t h = static_cast<uint16_t>(value);
        std::memcpy(vm + static_cast<size_t>(address) * 2, &h, 2);
    } else if constexpr (F::unit == GSUnit::Byte) {
        vm[address] = static_cast<uint8_t>(value);
    } else {
        uint8_t& b = vm[address >> 1];
        b = (address & 1) ? static_cast<uint8_t>((b & 0x0F) | (value & 0xF) << 4)
                          : static_cast<uint8_t>((b & 0xF0) | (value & 0xF));
    }
}

// Register fields of the transfer registers.
struct GSBitbltbuf {
    uint64_t raw;
    constexpr uint32_t sbp() const { return static_cast<uint32_t>(raw) & 0x3FFF; }
    constexpr uint32_t sbw() const { return static_cast<uint32_t>(raw >> 16) & 0x3F; }
    constexpr uint32_t spsm() const { return static_cast<uint32_t>(raw >> 24) & 0x3F; }
    constexpr uint32_t dbp() const { return static_cast<uint32_t>(raw >> 32) & 0x3FFF; }
    constexpr uint32_t dbw() const { return static_cast<uint32_t>(raw >> 48) & 0x3F; }
    constexpr uint32_t dpsm() const { return static_cast<uint32_t>(raw >> 56) & 0x3F; }
};
struct GSTrxpos {
    uint64_t raw;
    constexpr int32_t ssax() const { return static_cast<int32_t>(raw & 0x7FF); }
    constexpr int32_t dsax() const { return static_cast<int32_t>((raw >> 32) & 0x7FF); }
};
struct GSTrxreg {
    uint64_t raw;
    constexpr int32_t rrw() const { return static_cast<int32_t>(raw & 0xFFF); }
};
