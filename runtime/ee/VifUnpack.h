#pragma once
// VIF UNPACK: packed vectors of a VIF stream expanded into 128-bit quadwords of VU data memory. The general rule
// serves every case; for MODE 0 and 3 with CL >= WL an unmasked V4-32 is a block copy and the other defined
// formats have a routine each, which give byte for byte what the general rule gives.

#include <array>
#include <cstdint>

namespace vif_unpack {

inline constexpr uint32_t kVu1Qwords = 1024;  // VU1 data memory; addresses wrap here
inline constexpr uint32_t kVu0Qwords = 256;

// The fields of an UNPACK VIFcode (CMD 0x60-0x7F).
struct UnpackCode {
    uint32_t raw;
    constexpr uint32_t cmd() const { return (raw >> 24) & 0x7F; }
    constexpr uint32_t vl() const { return cmd() & 3; }         // 0 32-bit, 1 16-bit, 2 8-bit, 3 other
    constexpr uint32_t vn() const { return (cmd() >> 2) & 3; }  // components - 1
    constexpr bool masked() const { return (cmd() >> 4) & 1; }
    constexpr uint32_t num() const {
        const uint32_t n = (raw >> 16) & 0xFF;
        return n == 0 ? 256 : n;
    }
    constexpr uint32_t address() const { return raw & 0x3FF; }
    constexpr bool usn() const { return (raw >> 14) & 1; }  // zero-extend 16- and 8-bit components
    constexpr bool flg() const { return (raw >> 15) & 1; }  // add TOPS to the address
};

// CL and WL of CYCLE, each 0 taken as 1.
struct WriteCycle {
    uint32_t cl, wl;
    static constexpr WriteCycle of(uint32_t cycle) {
        const uint32_t cl = cycle & 0xFF, wl = (cycle >> 8) & 0xFF;
        return {cl == 0 ? 1 : cl, wl == 0 ? 1 : wl};
    }
};

// Bytes of one element of a format.
constexpr uint32_t elementBytes(uint32_t vn, uint32_t vl) {
    if (vl == 3) return vn == 3 ? 2 : 2 * (vn + 1);  // V4-5, or the formats with no definition
    return (4 >> vl) * (vn + 1);
}
// Elements an UNPACK reads: NUM when skipping, else CL for each whole run and the first CL of a partial one.
constexpr uint32_t elementCount(uint32_t num, WriteCycle c) {
    if (c.cl >= c.wl) return num;
    return c.cl * (num / c.wl) + (num % c.wl < c.cl ? num % c.wl : c.cl);
}
// Bytes of stream data an UNPACK consumes: its elements, rounded up to whole words.
constexpr uint32_t dataBytes(uint32_t code, uint32_t cycle) {
    const UnpackCode u{code};
    const uint32_t bytes = elementCount(u.num(), WriteCycle::of(cycle)) * elementBytes(u.vn(), u.vl());
    return (bytes + 3) & ~3u;
}

// The VIF registers an UNPACK reads; MODE 2 (difference) also updates ROW.
struct UnpackRegisters {
    uint32_t cycle;
    uint32_t mode;
    uint32_t mask;
    uint32_t* row;
    const uint32_t* col;
};

// The general rule, for every format, mode, mask and write cycle. `start` is the first quadword (wrapped).
void unpackGeneral(uint8_t* vuData, uint32_t code, uint32_t start, const uint8_t* data, const UnpackRegisters& regs);

// The format routines, indexed by vn * 3 + vl (vl up to 2; index 9 is V4-32 with a mask), for MODE 0 and 3 with
// CL >= WL. `mask` is MASK for a masked UNPACK and 0 otherwise. There is a set for the x86-64 baseline and one
// that also uses AVX2; unpack takes the one the processor can run.
using UnpackRoutine = void (*)(uint8_t* vuData, const uint8_t* data, uint32_t start, uint32_t num, uint32_t cl,
                               uint32_t wl, uint32_t mask, bool usn, const uint32_t* row, const uint32_t* col);
enum class UnpackIsa : uint8_t { Sse2, Avx2 };
UnpackIsa hostUnpackIsa();
const std::array<UnpackRoutine, 12>& unpackRoutines(UnpackIsa isa);
// Unmasked V4-32 for MODE 0 and 3 with CL >= WL: runs of WL quadwords, CL apart.
void unpackBlockCopy(uint8_t* vuData, const uint8_t* data, uint32_t start, uint32_t num, uint32_t cl, uint32_t wl);

// Chooses the block copy, a format routine or the general rule.
void unpack(uint8_t* vuData, uint32_t code, uint32_t start, const uint8_t* data, const UnpackRegisters& regs);

}  // namespace vif_unpack
