#pragma once

// The identity of a compiled shader in the Direct3D shader cache and the records of its index file: digests of
// the source, the defines and the entry point, with the source length and the shader kind.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "moltra/GS/Renderers/DX11/GSD3DNames.h"

struct ShaderCacheKey {
    uint64_t sourceDigest[2] = {};  // MD5 of the source text
    uint64_t defineDigest[2] = {};  // MD5 of every define's name and value in order; zero without a list
    uint64_t entryDigest[2] = {};   // MD5 of the entry point's name
    uint32_t sourceLength = 0;
    uint32_t kind = 0;  // gs_shader_kind

    friend bool operator==(const ShaderCacheKey&, const ShaderCacheKey&) = default;
};
static_assert(sizeof(ShaderCacheKey) == 56 && offsetof(ShaderCacheKey, defineDigest) == 16 &&
              offsetof(ShaderCacheKey, entryDigest) == 32 && offsetof(ShaderCacheKey, sourceLength) == 48);

// One entry of the index file, little-endian: the key, then where the bytecode lies in the blob file.
struct ShaderCacheIndexEntry {
    ShaderCacheKey key;
    uint32_t blobOffset = 0;
    uint32_t blobSize = 0;
};
static_assert(sizeof(ShaderCacheIndexEntry) == 64);

// The index file starts with this version; a file with another is started afresh.
inline constexpr uint32_t kShaderCacheVersion = 118;

// A define list of no entries is digested (the digest of no bytes); only a missing list gives zeros.
ShaderCacheKey MakeShaderCacheKey(uint32_t kind, std::string_view source, const ShaderMacroEntry* defines,
                                  const char* entryPoint);
// Each 64-bit digest word, then the length and the kind, folded in with 64-bit FNV-1a and the golden-ratio
// combine, the entry point's digest first, then the defines' and the source's.
uint64_t ShaderCacheKeyHash(const ShaderCacheKey& key);
struct ShaderCacheKeyHasher {
    size_t operator()(const ShaderCacheKey& key) const { return static_cast<size_t>(ShaderCacheKeyHash(key)); }
};

// "d3d_shaders_" + the shader model's name, with "_debug" for debug shaders; the files add ".idx" and ".bin".
std::string ShaderCacheBaseName(uint32_t shaderModel, bool debug);
