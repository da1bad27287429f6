#pragma once
// VIFcodes as VIF0 and VIF1 read them: bits 0-15 IMMEDIATE, 16-23 NUM, 24-30 CMD, 31 the interrupt bit.

#include <cstdint>
#include <cstring>

namespace vif {

enum Cmd : uint32_t {
    kNop = 0x00,
    kStCycl = 0x01,
    kOffset = 0x02,
    kBase = 0x03,
    kItop = 0x04,
    kStMod = 0x05,
    kMskPath3 = 0x06,
    kMark = 0x07,
    kFlushE = 0x10,
    kFlush = 0x11,
    kFlushA = 0x13,
    kMsCal = 0x14,
    kMsCalF = 0x15,
    kMsCnt = 0x17,
    kStMask = 0x20,
    kStRow = 0x30,
    kStCol = 0x31,
    kMpg = 0x4A,
    kDirect = 0x50,
    kDirectHl = 0x51,
};

inline constexpr uint32_t kCodeInterrupt = 1u << 31;
inline constexpr uint32_t kStatMrk = 1u << 6;   // MARK seen
inline constexpr uint32_t kStatDbf = 1u << 7;   // VIF1 double-buffer flag
inline constexpr uint32_t kStatInt = 1u << 11;  // a code with the interrupt bit seen

constexpr uint32_t codeCmd(uint32_t code) {
    return (code >> 24) & 0x7F;
}
constexpr uint32_t codeNum(uint32_t code) {
    return (code >> 16) & 0xFF;
}
constexpr bool isUnpack(uint32_t code) {
    return codeCmd(code) >= 0x60;
}
// MPG's length in doublewords: NUM, 0 meaning 256.
constexpr uint32_t mpgDoublewords(uint32_t code) {
    return codeNum(code) == 0 ? 256 : codeNum(code);
}

inline uint32_t loadWord(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

}  // namespace vif
