#pragma once

// Host-order words read from byte addresses that promise no alignment (guest packets, register payloads).

#include <cstdint>
#include <cstring>

namespace Unaligned {

inline uint64_t Load64(const uint8_t* p) {
    uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

inline uint32_t Load32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

}  // namespace Unaligned
