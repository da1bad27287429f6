/*
 * Gives the memory tests repeatable contents: bytes depend only on the seed, so a failing
 * comparison can be run again. A test fills local memory, takes a snapshot, and compares after the
 * operation; the register builders leave unnamed fields zero.
 */
#pragma once

// Helpers shared by the local-memory tests: a seeded byte generator and transfer-register builders.

#include <cstdint>
#include <random>
#include <vector>

#include "moltra/GS/GSLocalMemory.h"

namespace gs_test {

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

inline void fillRandom(GSLocalMemory& mem, uint32_t seed) {
    const auto bytes = randomBytes(kGSMemoryBytes, seed);
    std::copy(bytes.begin(), bytes.end(), mem.vm);
}

inline std::vector<uint8_t> snapshot(const GSLocalMemory& mem) {
    return {mem.vm, mem.vm + kGSMemoryBytes};
}

inline uint64_t destination(uint32_t dbp, uint32_t dbw, uint32_t dpsm) {
    return uint64_t{dbp} << 32 | uint64_t{dbw} << 48 | uint64_t{dpsm} << 56;
}
inline uint64_t source(uint32_t sbp, uint32_t sbw, uint32_t spsm) {
    return uint64_t{sbp} | uint64_t{sbw} << 16 | uint64_t{spsm} << 24;
}
inline uint64_t dstPosition(int dsax) {
    return uint64_t(dsax) << 32;
}
inline uint64_t srcPosition(int ssax) {
    return uint64_t(ssax);
}
inline uint64_t size(int rrw, int rrh) {
    return uint64_t(rrw) | uint64_t(rrh) << 32;
}

// Multiplies in 64 bits and rounds up to whole bytes: 3 x 1 pixels of 4 bits are 12 bits, and (12
// + 7) / 8 gives 2.
inline int transferBytes(uint32_t psmCode, int w, int h) {
    const int bits = GSPixelFormatTable[psmCode].transferBitsPerPixel;
    return static_cast<int>((int64_t{bits} * w * h + 7) / 8);
}

}  // namespace gs_test
