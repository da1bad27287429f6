#pragma once

// The Direct3D 11 shader cache (Windows build): compiled bytecode kept in an index file and a blob file in the
// renderer's cache folder, so that the device does not compile its shaders again on every start. A miss
// compiles the shader and appends its bytecode and one index entry; files found inconsistent are started
// afresh. GS thread.

#include <d3d11_1.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>

#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"
#include "moltra/GS/Renderers/DX11/GSShaderCacheKey.h"

class GSShaderCache11 {
public:
    GSShaderCache11() = default;
    ~GSShaderCache11();
    GSShaderCache11(const GSShaderCache11&) = delete;
    GSShaderCache11& operator=(const GSShaderCache11&) = delete;

    // Chooses the shader model of the feature level (false for a level without one) and opens the files, or
    // runs without files when the renderer options disable the cache or another process holds the index.
    bool OpenFiles(uint32_t featureLevel, bool debug);
    // Closes both files; the entries read stay known.
    void Close();

    // The bytecode of the shader, from the cache or compiled (and added); null when it does not compile.
    D3DRef<ID3DBlob> GetShaderBlob(uint32_t kind, std::string_view source, const D3D_SHADER_MACRO* defines,
                                   const char* entryPoint);
    D3DRef<ID3D11VertexShader> VertexShaderFor(ID3D11Device* device, std::string_view source,
                                               const D3D_SHADER_MACRO* defines, const char* entryPoint);
    D3DRef<ID3D11PixelShader> PixelShaderFor(ID3D11Device* device, std::string_view source,
                                             const D3D_SHADER_MACRO* defines, const char* entryPoint);
    bool GetVertexShaderAndInputLayout(ID3D11Device* device, D3DRef<ID3D11VertexShader>* shader,
                                       D3DRef<ID3D11InputLayout>* layout, const D3D11_INPUT_ELEMENT_DESC* elements,
                                       UINT elementCount, std::string_view source, const D3D_SHADER_MACRO* defines,
                                       const char* entryPoint);

    uint32_t ShaderModel() const { return m_shaderModel; }
    bool HasFiles() const { return m_index != nullptr; }
    size_t EntryCount() const { return m_entries.size(); }
    // The compilers a miss calls; tests record or script them here.
    HlslCompilers& Compilers() { return m_compilers; }

private:
    struct BlobPlace {
        uint32_t offset = 0;
        uint32_t size = 0;
    };

    bool ReadIndex(const std::string& indexPath, const std::string& blobPath);
    D3DRef<ID3DBlob> CompileAndAddShaderBlob(const ShaderCacheKey& key, std::string_view source,
                                             const D3D_SHADER_MACRO* defines, const char* entryPoint);
    // The bytecode of a key: read from the blob file on a hit (fromCache set), else compiled and added.
    D3DRef<ID3DBlob> FindOrCompile(const ShaderCacheKey& key, std::string_view source, const D3D_SHADER_MACRO* defines,
                                   const char* entryPoint, bool& fromCache);
    // create(bytecode) -> object or null; bytecode from the cache that the device refuses is compiled afresh.
    template <typename Create>
    auto MakeObject(uint32_t kind, std::string_view source, const D3D_SHADER_MACRO* defines, const char* entryPoint,
                    Create&& create) -> decltype(create(static_cast<ID3DBlob*>(nullptr)));

    std::FILE* m_index = nullptr;  // positioned at its end for appends
    std::FILE* m_blob = nullptr;
    std::unordered_map<ShaderCacheKey, BlobPlace, ShaderCacheKeyHasher> m_entries;
    uint32_t m_shaderModel = 0;
    bool m_debug = false;
    HlslCompilers m_compilers;
};
