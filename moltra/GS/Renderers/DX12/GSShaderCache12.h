#pragma once

// The Direct3D 12 device's shader and pipeline cache: compiled HLSL bytecode and the runtime's pipeline blobs,
// each in a pair of files (an index and a blob file) in the renderer's cache folder, so that shaders are not
// compiled and pipelines not rebuilt on every start. Both builds read the same shader files: the Linux build has
// no HLSL compiler and finds its bytecode in the files the Windows build filled. Pipeline blobs are the
// runtime's own, so each build keeps them apart only by running in its own folder.
//
// A pair that cannot be read is started afresh; one whose index another process holds runs without files for
// the run. An entry whose bytes cannot be read back is dropped and its shader compiled (or its pipeline built)
// afresh. GS thread.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"
#include "moltra/GS/Renderers/DX11/GSShaderCacheKey.h"
#include "platform/d3d12/D3D12Api.h"

class GSShaderCache12 {
public:
    // The kind field of a pipeline's key.
    static constexpr uint32_t kPipelineKind = 3;

    GSShaderCache12() = default;
    ~GSShaderCache12();
    GSShaderCache12(const GSShaderCache12&) = delete;
    GSShaderCache12& operator=(const GSShaderCache12&) = delete;

    // Opens or recreates the shader pair, then the pipeline pair; nothing when the cache is disabled. False when
    // a pair cannot be recreated (the shader pair's failure leaves the pipeline pair unopened).
    bool Open(uint32_t shaderModel, bool debug);
    void Close();

    // The bytecode of the source, read from the cache or compiled and added; null when it does not compile.
    D3DRef<ID3DBlob> GetShaderBlob(uint32_t kind, std::string_view source, const D3D_SHADER_MACRO* defines,
                                   const char* entryPoint);
    // The bytecode only when it is in the cache: nothing is compiled.
    D3DRef<ID3DBlob> LookupShaderBlob(uint32_t kind, std::string_view source, const D3D_SHADER_MACRO* defines,
                                      const char* entryPoint);
    // Whether a miss is compiled: the Windows build has the system's compilers, the Linux build none.
#if defined(_WIN32)
    static constexpr bool kCompilesMisses = true;
#else
    static constexpr bool kCompilesMisses = false;
#endif
    // The pipeline of the description, made from its cached blob or afresh (and its blob added).
    D3DRef<ID3D12PipelineState> GetPipelineState(ID3D12Device* device, const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc);
    // Forgets every pipeline entry and starts an empty pipeline pair.
    void ResetPipelineCache();

    // The key of a pipeline: one digest of its bytecode and fixed-function state, its length field 656 + the
    // bytecode lengths + 32 per input element.
    static ShaderCacheKey ComputePipelineKey(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc);
    // "d3d12_" + kind ("shaders" or "pipelines") + "_" + the shader model's name, "_debug" when debug.
    static std::string BuildCacheFileName(std::string_view kind, uint32_t shaderModel, bool debug);

    uint32_t ShaderModel() const { return m_shaderModel; }
    bool Debug() const { return m_debug; }
    bool HasShaderFiles() const { return m_shaders.index != nullptr; }
    bool HasPipelineFiles() const { return m_pipelines.index != nullptr; }
    size_t ShaderEntryCount() const { return m_shaders.entries.size(); }
    size_t PipelineEntryCount() const { return m_pipelines.entries.size(); }
    // The compilers a miss calls; tests record them here.
    HlslCompilers& Compilers() { return m_compilers; }
    // Test control: every shader asked for (looked up or compiled) is recorded while requests is set.
    struct ShaderRequest {
        uint32_t kind = 0;
        std::string entryPoint;
        std::vector<std::string> defineNames;
    };
    std::vector<ShaderRequest>* requests = nullptr;
    // Test control: the next pipeline made from a cached blob is refused as a runtime refuses a stale one.
    void FailNextCachedPipeline() { m_failNextCachedPipeline = true; }

private:
    struct BlobLocation {
        uint32_t offset = 0;
        uint32_t size = 0;
    };
    // One index file and its blob file; no handles: lookups miss and nothing is stored.
    struct FilePair {
        std::FILE* index = nullptr;  // positioned at its end for appends
        std::FILE* blob = nullptr;
        std::unordered_map<ShaderCacheKey, BlobLocation, ShaderCacheKeyHasher> entries;

        void close();
    };

    bool openPair(FilePair& pair, std::string_view kind);
    bool ReadIndex(FilePair& pair, const std::string& indexPath, const std::string& blobPath);
    bool recreatePair(FilePair& pair, const std::string& indexPath, const std::string& blobPath);
    std::string pairBase(std::string_view kind) const;
    // The bytes of an entry; null (after "Read blob from file failed") when they cannot be read, the entry dropped.
    D3DRef<ID3DBlob> readEntry(FilePair& pair, const ShaderCacheKey& key);
    // Appends the bytes and their entry; false when the pair has no files or a write fails.
    bool append(FilePair& pair, const ShaderCacheKey& key, const void* bytes, size_t size);
    D3DRef<ID3DBlob> CompileAndAddShaderBlob(const ShaderCacheKey& key, std::string_view source,
                                             const D3D_SHADER_MACRO* defines, const char* entryPoint);
    D3DRef<ID3D12PipelineState> CompileAndAddPipeline(ID3D12Device* device,
                                                      const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc,
                                                      const ShaderCacheKey& key);
    bool AddPipelineToCache(const ShaderCacheKey& key, ID3D12PipelineState* pipeline);
    void recordRequest(uint32_t kind, const D3D_SHADER_MACRO* defines, const char* entryPoint);

    FilePair m_shaders;
    FilePair m_pipelines;
    uint32_t m_shaderModel = 0x51;
    bool m_debug = false;
    bool m_failNextCachedPipeline = false;
    HlslCompilers m_compilers;
};
