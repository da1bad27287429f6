#pragma once

// The hash of a pipeline key made of several fields, shared by the GPU devices' pipeline and shader maps: each
// field's bytes in memory order through 64-bit FNV-1a, the field hashes folded into one seed in the caller's
// order.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>

inline constexpr uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3;

constexpr uint64_t Fnv1a64(std::span<const uint8_t> bytes) {
    uint64_t h = kFnv1a64OffsetBasis;
    for (const uint8_t byte : bytes) {
        h ^= byte;
        h *= kFnv1a64Prime;
    }
    return h;
}

// Folds a field's hash into the seed (modulo 2^64).
constexpr void CombinePipelineKeyHash(uint64_t& seed, uint64_t fieldHash) {
    seed ^= fieldHash + 0x9e3779b9 + (seed << 6) + (seed >> 2);
}

// The seed starts at 0; the fields are hashed in the order given.
constexpr uint64_t RenderPipelineKeyHash(std::initializer_list<std::span<const uint8_t>> fields) {
    uint64_t seed = 0;
    for (const std::span<const uint8_t> field : fields) CombinePipelineKeyHash(seed, Fnv1a64(field));
    return seed;
}

// The bytes of one field of a key, as it lies in memory.
template <typename T>
std::span<const uint8_t> PipelineKeyBytes(const T& field) {
    static_assert(std::is_trivially_copyable_v<T>);
    return {reinterpret_cast<const uint8_t*>(&field), sizeof field};
}
