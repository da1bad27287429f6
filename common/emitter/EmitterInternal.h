#pragma once

// Helpers shared by the emitter's own files; not part of its interface.

#include <cstdint>

#include "common/emitter/Emitter.h"

namespace emitter_detail {

constexpr bool fitsInt8(int64_t value) {
    return value >= -128 && value <= 127;
}
constexpr bool fitsInt32(int64_t value) {
    return value >= INT32_MIN && value <= INT32_MAX;
}
constexpr bool fitsUint32(uint64_t value) {
    return value <= UINT32_MAX;
}
// The signed distance between two addresses.
constexpr int64_t distance(uint64_t to, uint64_t from) {
    return static_cast<int64_t>(to - from);
}
inline uint64_t writeAddress() {
    return reinterpret_cast<uint64_t>(emitWritePtr());
}
inline uint64_t addressOf(const void* pointer) {
    return reinterpret_cast<uint64_t>(pointer);
}

// Writes an immediate of 1, 2 or 4 bytes.
inline void emitImmediate(int bytes, int64_t value) {
    if (bytes == 1)
        emitU8(static_cast<uint8_t>(value));
    else if (bytes == 2)
        emitU16(static_cast<uint16_t>(value));
    else
        emitU32(static_cast<uint32_t>(value));
}

}  // namespace emitter_detail
