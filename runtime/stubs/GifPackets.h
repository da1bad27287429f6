#pragma once
// The pieces of GS packets the graphics services write: GIF tags, A+D register pairs, IMAGE data, and the
// start of a normal-mode GIF DMA transfer. Internal to runtime/stubs.
//
// A GIF tag is 16 bytes: NLOOP in bits 0-14, EOP in bit 15, PRE 46, PRIM 47-57, FLG 58-59 and NREG 60-63 of the
// first word, the register descriptors in the second. An A+D pair is the 64-bit value, then a word whose low byte
// is the GS register address.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/ee/PS2Memory.h"

namespace ps2_stubs::gif {

// GS register addresses.
inline constexpr uint8_t kPrim = 0x00, kRgbaq = 0x01, kUv = 0x03, kXyz2 = 0x05, kTex0_1 = 0x06, kTex1_1 = 0x14;
inline constexpr uint8_t kXyoffset1 = 0x18, kXyoffset2 = 0x19, kPrmodecont = 0x1A;
inline constexpr uint8_t kScissor1 = 0x40, kScissor2 = 0x41, kAlpha1 = 0x42, kDthe = 0x45, kColclamp = 0x46;
inline constexpr uint8_t kTest1 = 0x47, kTest2 = 0x48, kFrame1 = 0x4C, kFrame2 = 0x4D, kZbuf1 = 0x4E, kZbuf2 = 0x4F;
inline constexpr uint8_t kBitbltbuf = 0x50, kTrxpos = 0x51, kTrxreg = 0x52, kTrxdir = 0x53, kFinish = 0x61;

inline constexpr uint64_t kAdDescriptor = 0xE;  // the REGS of a tag with one A+D register
inline constexpr uint32_t kFlgPacked = 0, kFlgReglist = 1, kFlgImage = 2;
inline constexpr uint32_t kMaxNloop = 0x7FFF;

constexpr uint64_t tagWord(uint32_t nloop, bool eop, uint32_t flg, uint32_t nreg) {
    return uint64_t{nloop & kMaxNloop} | (eop ? uint64_t{1} << 15 : 0) | uint64_t{flg & 3} << 58 |
           uint64_t{nreg & 0xF} << 60;
}
// The A+D tag of nloop register writes.
constexpr uint64_t adTagWord(uint32_t nloop, bool eop) {
    return tagWord(nloop, eop, kFlgPacked, 1);
}

inline void store64(uint8_t* p, uint64_t value) {
    std::memcpy(p, &value, 8);
}
inline uint64_t load64(const uint8_t* p) {
    uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}
// One quadword: two 64-bit words.
inline void storeQword(uint8_t* p, uint64_t low, uint64_t high) {
    store64(p, low);
    store64(p + 8, high);
}

// IMAGE data of `bytes` bytes as the GS takes it: one IMAGE tag per kMaxNloop quadwords at most, the last one with
// EOP, the last quadword zero-padded.
constexpr uint64_t imageQwords(uint64_t bytes) {
    const uint64_t data = (bytes + 15) / 16;
    const uint64_t tags = data == 0 ? 1 : (data + kMaxNloop - 1) / kMaxNloop;
    return tags + data;
}
inline void writeImageData(uint8_t* out, const uint8_t* source, uint64_t bytes) {
    uint64_t data = (bytes + 15) / 16;
    do {
        const uint64_t chunk = std::min<uint64_t>(data, kMaxNloop);
        data -= chunk;
        storeQword(out, tagWord(static_cast<uint32_t>(chunk), data == 0, kFlgImage, 0), 0);
        out += 16;
        const uint64_t copied = std::min(bytes, 16 * chunk);
        std::memmove(out, source, copied);  // a guest may hand over pixels in freed heap memory
        std::memset(out + copied, 0, 16 * chunk - copied);
        out += 16 * chunk;
        source += copied;
        bytes -= copied;
    } while (data != 0);
}

// The GIF channel's registers and the CHCR of a start from memory in normal mode.
inline constexpr uint32_t kD2Chcr = 0x1000'A000, kD2Madr = 0x1000'A010, kD2Qwc = 0x1000'A020;
inline constexpr uint32_t kChcrStartFromMemory = 0x101;
inline constexpr uint32_t kMaxDmaQwc = 0xFFFF;

// Starts the GIF channel on `qwc` quadwords at a guest address, as a guest writing D2_MADR, D2_QWC and D2_CHCR
// would; the data moves when the DMA queues are next drained.
inline void startGifDma(PS2Memory& memory, uint32_t packet, uint32_t qwc) {
    memory.writeIORegister(kD2Madr, packet);
    memory.writeIORegister(kD2Qwc, qwc);
    memory.writeIORegister(kD2Chcr, kChcrStartFromMemory);
}

}  // namespace ps2_stubs::gif
