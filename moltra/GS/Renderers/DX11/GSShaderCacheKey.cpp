/*
 * Builds the key that stands for one shader compilation, hashes it for an in-memory table and
 * names the cache files. One MD5 hasher digests the source, the defines and the entry point in
 * turn, and is reset after each so that no text carries over into the next digest.
 */
#include "moltra/GS/Renderers/DX11/GSShaderCacheKey.h"

#include <cstring>

#include "common/Md5Hasher.h"

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325;
constexpr uint64_t kFnvPrime = 0x100000001b3;
constexpr uint64_t kGoldenRatio = 0x9e3779b9;

void digest(Md5Hasher& md5, uint64_t out[2]) {
    uint8_t bytes[16];
    md5.Finish(bytes);
    std::memcpy(out, bytes, sizeof bytes);
    md5.Reset();
}

void digestText(Md5Hasher& md5, std::string_view text, uint64_t out[2]) {
    md5.Update(text.data(), static_cast<uint32_t>(text.size()));
    digest(md5, out);
}

uint64_t fnv1a(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t h = kFnvOffsetBasis;
    for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * kFnvPrime;
    return h;
}

void combine(uint64_t& seed, const void* field, size_t size) {
    // Each step depends on the seed left by the one before, so the order of the fields is part of
    // the result; from seed 0 the first step yields fnv1a(field) + 0x9e3779b9.
    seed ^= fnv1a(field, size) + kGoldenRatio + (seed << 6) + (seed >> 2);
}

}  // namespace

ShaderCacheKey MakeShaderCacheKey(uint32_t kind, std::string_view source, const ShaderMacroEntry* defines,
                                  const char* entryPoint) {
    ShaderCacheKey key;
    Md5Hasher md5;
    digestText(md5, source, key.sourceDigest);
    if (defines) {
        // Runs up to the entry with a null name; the entries before it need a non-null definition,
        // since strlen reads it.
        for (const ShaderMacroEntry* d = defines; d->name; ++d) {
            md5.Update(d->name, static_cast<uint32_t>(std::strlen(d->name)));
            md5.Update(d->definition, static_cast<uint32_t>(std::strlen(d->definition)));
        }
        digest(md5, key.defineDigest);
    }
    digestText(md5, entryPoint, key.entryDigest);
    key.sourceLength = static_cast<uint32_t>(source.size());
    key.kind = kind;
    return key;
}

uint64_t ShaderCacheKeyHash(const ShaderCacheKey& key) {
    uint64_t seed = 0;
    for (const uint64_t* digestWords : {key.entryDigest, key.defineDigest, key.sourceDigest}) {
        combine(seed, &digestWords[0], sizeof digestWords[0]);
        combine(seed, &digestWords[1], sizeof digestWords[1]);
    }
    combine(seed, &key.sourceLength, sizeof key.sourceLength);
    combine(seed, &key.kind, sizeof key.kind);
    return seed;
}

std::string ShaderCacheBaseName(uint32_t shaderModel, bool debug) {
    std::string name = "d3d_shaders_";
    name += ShaderModelName(shaderModel);
    // The key has no debug flag, so the file name is what keeps debug bytecode apart.
    if (debug) name += "_debug";
    return name;
}
