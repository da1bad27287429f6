/*
 * Compiles HLSL shaders and keeps their bytecode on disk, as an index of keys and offsets beside a
 * blob of raw bytes. Opening the files loads the index into m_entries; later requests look up a
 * key there and read the bytes from the blob, or compile and append to both files. OpenFiles has
 * to run first, because it sets the shader model and debug flag that compiles use. Without open
 * files each request compiles, and nothing is remembered.
 */
#include "moltra/GS/Renderers/DX11/GSShaderCache11.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "common/Console.h"
#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSGlobals.h"

namespace {

// Takes the pointer by reference and nulls it, so closing twice is harmless and a null handle
// afterwards means no file.
void closeFile(std::FILE*& file) {
    if (file) std::fclose(std::exchange(file, nullptr));
}

// A shader object of the bytecode; the failure is logged with the kind's name.
template <typename Shader>
D3DRef<Shader> createShader(ID3D11Device* device,
                            HRESULT (STDMETHODCALLTYPE ID3D11Device::*create)(const void*, SIZE_T, ID3D11ClassLinkage*,
                                                                              Shader**),
                            ID3DBlob* bytecode, const char* kind) {
    D3DRef<Shader> shader;
    // The method pointer lets vertex and pixel shaders share this body. A failure returns a null
    // reference, which MakeObject takes as a refusal.
    const HRESULT hr =
        (device->*create)(bytecode->GetBufferPointer(), bytecode->GetBufferSize(), nullptr, shader.GetAddressOf());
    if (FAILED(hr)) ConsoleErrorf("Failed to create %s shader: 0x%08X", kind, static_cast<uint32_t>(hr));
    return shader;
}

// Drops a file of an earlier cache, with the warning that says which.
void removeStale(const std::string& path, const char* warning) {
    if (!FsUtil::FileExists(path.c_str())) return;
    ConsoleWarningf(warning, path.c_str());
    FsUtil::DeleteFile(path.c_str());
}

}  // namespace

GSShaderCache11::~GSShaderCache11() {
    Close();
}

// Returns false for a feature level with no shader model, or when a new cache cannot be created.
// True does not promise open files: with the cache disabled, or access to the index denied, none
// are opened and shaders are still compiled.
bool GSShaderCache11::OpenFiles(uint32_t featureLevel, bool debug) {
    m_shaderModel = ShaderModelForFeatureLevel(featureLevel);
    if (m_shaderModel == 0) return false;
    m_debug = debug;
    m_entries.clear();  // what the files about to be opened hold is read again
    if (ActiveGSOptions.DisableShaderCache) return true;

    // Shader model and debug flag go into the file name because the lookup key is made without
    // them.
    const std::string base = PathUtil::Join(ActiveRendererFolders().cache, ShaderCacheBaseName(m_shaderModel, debug));
    const std::string indexPath = base + ".idx", blobPath = base + ".bin";
    if (ReadIndex(indexPath, blobPath)) return true;

    removeStale(indexPath, "Removing existing index file '%s'");
    removeStale(blobPath, "Removing existing blob file '%s'");
    m_index = FsUtil::OpenFile(indexPath.c_str(), "wb");
    if (!m_index) {
        ConsoleErrorf("Failed to open index file '%s' for writing", indexPath.c_str());
        return false;
    }
    // Closes before deleting, since Windows can refuse to delete a file that is still open.
    // Removing the index keeps a later start from finding one without its blob.
    const auto dropIndex = [&] {
        closeFile(m_index);
        FsUtil::DeleteFile(indexPath.c_str());
    };
    // Flushed at once: a version that cannot be written is found now, not at the first append.
    if (std::fwrite(&kShaderCacheVersion, sizeof kShaderCacheVersion, 1, m_index) != 1 || std::fflush(m_index) != 0) {
        ConsoleErrorf("Failed to write version to index file '%s'", indexPath.c_str());
        dropIndex();
        return false;
    }
    m_blob = FsUtil::OpenFile(blobPath.c_str(), "w+b");
    if (!m_blob) {
        ConsoleErrorf("Failed to open blob file '%s' for writing", blobPath.c_str());
        dropIndex();
        return false;
    }
    return true;
}

// Loads an existing cache into m_entries and leaves both files open for appending. False tells
// OpenFiles to start a new pair, and the handles are closed by then.
bool GSShaderCache11::ReadIndex(const std::string& indexPath, const std::string& blobPath) {
    m_index = FsUtil::OpenFile(indexPath.c_str(), "r+b");
    if (!m_index) {
        // Access denied counts as success so that OpenFiles does not go on to delete files another
        // instance may be using. This instance then runs without a disk cache.
        if (errno != EACCES) return false;
        ConsoleInfof("Failed to open shader cache index with EACCES, are you running two instances?");
        return true;
    }
    uint32_t version = 0;
    if (std::fread(&version, sizeof version, 1, m_index) != 1 || version != kShaderCacheVersion) {
        ConsoleErrorf("Bad file/data version in '%s'", indexPath.c_str());
        closeFile(m_index);
        return false;
    }
    // Mode a+b creates an absent blob; its size is 0, so an index entry with any bytes then lies
    // past the end and the pair is rebuilt.
    m_blob = FsUtil::OpenFile(blobPath.c_str(), "a+b");
    if (!m_blob) {
        ConsoleErrorf("Blob file '%s' is missing", blobPath.c_str());
        closeFile(m_index);
        return false;
    }
    FsUtil::FSeek64(m_blob, 0, SEEK_END);
    const uint64_t blobSize = static_cast<uint64_t>(FsUtil::FTell64(m_blob));

    // Offset just past the last whole entry: 4 when only the version was read, 4 + 2 * sizeof
    // entry after two entries.
    int64_t entriesEnd = sizeof version;
    bool pastBlob = false;
    ShaderCacheIndexEntry entry;
    while (std::fread(&entry, sizeof entry, 1, m_index) == 1) {
        // In 64 bits: an offset near 4 GiB must not wrap round below the blob's end.
        if (uint64_t{entry.blobOffset} + entry.blobSize > blobSize) {
            // One entry outside the blob condemns the whole index: in a 1000-byte blob, offset 900
            // with size 200 ends at 1100.
            pastBlob = true;
            break;
        }
        // A key written again after its bytecode was refused: the later entry is the good one.
        m_entries[entry.key] = BlobPlace{entry.blobOffset, entry.blobSize};
        entriesEnd += sizeof entry;
    }
    // fread also stops on a read error, so only end of file counts as a complete load.
    if (!pastBlob && std::feof(m_index)) {
        // Appends go after the last whole entry: a partial one left by an interrupted write is overwritten.
        FsUtil::FSeek64(m_index, entriesEnd, SEEK_SET);
        ConsoleDevf("Read %zu entries from '%s'", m_entries.size(), indexPath.c_str());
        return true;
    }
    ConsoleErrorf("Failed to read entry from '%s', corrupt file?", indexPath.c_str());
    m_entries.clear();
    closeFile(m_blob);
    closeFile(m_index);
    return false;
}

void GSShaderCache11::Close() {
    closeFile(m_blob);
    closeFile(m_index);
}

D3DRef<ID3DBlob> GSShaderCache11::GetShaderBlob(uint32_t kind, std::string_view source, const D3D_SHADER_MACRO* defines,
                                                const char* entryPoint) {
    bool fromCache = false;
    return FindOrCompile(MakeShaderCacheKey(kind, source, AsMacroEntries(defines), entryPoint), source, defines,
                         entryPoint, fromCache);
}

// Sets fromCache only when the bytes came from disk, which lets MakeObject tell damaged stored
// bytecode from a fresh compile that there is no point in repeating.
D3DRef<ID3DBlob> GSShaderCache11::FindOrCompile(const ShaderCacheKey& key, std::string_view source,
                                                const D3D_SHADER_MACRO* defines, const char* entryPoint,
                                                bool& fromCache) {
    fromCache = false;
    const auto found = m_entries.find(key);
    if (found == m_entries.end()) return CompileAndAddShaderBlob(key, source, defines, entryPoint);

    D3DRef<ID3DBlob> bytecode;
    const BlobPlace place = found->second;
    if (m_blob && SUCCEEDED(D3DCreateBlob(place.size, bytecode.GetAddressOf())) &&
        FsUtil::FSeek64(m_blob, place.offset, SEEK_SET) == 0 &&
        std::fread(bytecode->GetBufferPointer(), 1, place.size, m_blob) == place.size) {
        fromCache = true;
        return bytecode;
    }
    // An entry that cannot be read back is dropped and the shader made afresh.
    ConsoleErrorf("(GSShaderCache11::GetShaderBlob): Read blob from file failed");
    // emplace in CompileAndAddShaderBlob does not overwrite, so the old entry has to be gone
    // first.
    m_entries.erase(found);
    return CompileAndAddShaderBlob(key, source, defines, entryPoint);
}

D3DRef<ID3DBlob> GSShaderCache11::CompileAndAddShaderBlob(const ShaderCacheKey& key, std::string_view source,
                                                          const D3D_SHADER_MACRO* defines, const char* entryPoint) {
    D3DRef<ID3DBlob> bytecode =
        CompileHlslShader(key.kind, m_shaderModel, m_debug, source, defines, entryPoint, m_compilers);
    // Failed compiles stop here with null, and sessions without a blob file with usable bytecode.
    // The seek finds the append offset and is also required by C when a stream switches from
    // reading to writing.
    if (!bytecode || !m_blob || FsUtil::FSeek64(m_blob, 0, SEEK_END) != 0) return bytecode;

    const int64_t offset = FsUtil::FTell64(m_blob);
    const size_t size = bytecode->GetBufferSize();
    const ShaderCacheIndexEntry entry{key, static_cast<uint32_t>(offset), static_cast<uint32_t>(size)};
    // The index stores offset and size in 32 bits, so the end must not exceed 4294967295: offset
    // 4294967000 with 200 bytes fits, with 300 it does not.
    const bool fits = offset >= 0 && uint64_t(offset) + size <= std::numeric_limits<uint32_t>::max();
    // The blob is written and flushed before the index, so an interruption between the two leaves
    // unreferenced bytes, not an entry pointing at missing data.
    if (fits && std::fwrite(bytecode->GetBufferPointer(), 1, size, m_blob) == size && std::fflush(m_blob) == 0 &&
        std::fwrite(&entry, sizeof entry, 1, m_index) == 1 && std::fflush(m_index) == 0) {
        // Remembered only once both files hold it; after a failed write the caller still gets the
        // bytecode, and a later request compiles again.
        m_entries.emplace(key, BlobPlace{entry.blobOffset, entry.blobSize});
    } else {
        ConsoleErrorf("(GSShaderCache11::CompileAndAddShaderBlob) Failed to write shader blob to file");
    }
    return bytecode;
}

// Turns source into whatever create returns, with null meaning refusal. create may run twice,
// first on stored bytes and then on a fresh compile, so it must tolerate a second call.
template <typename Create>
auto GSShaderCache11::MakeObject(uint32_t kind, std::string_view source, const D3D_SHADER_MACRO* defines,
                                 const char* entryPoint, Create&& create)
    -> decltype(create(static_cast<ID3DBlob*>(nullptr))) {
    const ShaderCacheKey key = MakeShaderCacheKey(kind, source, AsMacroEntries(defines), entryPoint);
    bool fromCache = false;
    D3DRef<ID3DBlob> bytecode = FindOrCompile(key, source, defines, entryPoint, fromCache);
    if (!bytecode) return {};
    auto made = create(bytecode.Get());
    if (!made && fromCache) {
        // Bytecode the device refuses (a damaged blob file) is replaced by a fresh compile.
        m_entries.erase(key);
        if ((bytecode = CompileAndAddShaderBlob(key, source, defines, entryPoint))) made = create(bytecode.Get());
    }
    return made;
}

D3DRef<ID3D11VertexShader> GSShaderCache11::VertexShaderFor(ID3D11Device* device, std::string_view source,
                                                            const D3D_SHADER_MACRO* defines, const char* entryPoint) {
    return MakeObject(gs_shader_kind::kVertex, source, defines, entryPoint, [&](ID3DBlob* bytecode) {
        return createShader<ID3D11VertexShader>(device, &ID3D11Device::CreateVertexShader, bytecode, "vertex");
    });
}

D3DRef<ID3D11PixelShader> GSShaderCache11::PixelShaderFor(ID3D11Device* device, std::string_view source,
                                                          const D3D_SHADER_MACRO* defines, const char* entryPoint) {
    return MakeObject(gs_shader_kind::kPixel, source, defines, entryPoint, [&](ID3DBlob* bytecode) {
        return createShader<ID3D11PixelShader>(device, &ID3D11Device::CreatePixelShader, bytecode, "pixel");
    });
}

// Makes shader and layout as a pair from the same bytecode, since Direct3D checks the layout
// against the shader's input signature. The outputs are written only when both succeed.
bool GSShaderCache11::GetVertexShaderAndInputLayout(ID3D11Device* device, D3DRef<ID3D11VertexShader>* shader,
                                                    D3DRef<ID3D11InputLayout>* layout,
                                                    const D3D11_INPUT_ELEMENT_DESC* elements, UINT elementCount,
                                                    std::string_view source, const D3D_SHADER_MACRO* defines,
                                                    const char* entryPoint) {
    D3DRef<ID3D11InputLayout> madeLayout;
    D3DRef<ID3D11VertexShader> made =
        MakeObject(gs_shader_kind::kVertex, source, defines, entryPoint, [&](ID3DBlob* bytecode) {
            D3DRef<ID3D11VertexShader> vs =
                createShader<ID3D11VertexShader>(device, &ID3D11Device::CreateVertexShader, bytecode, "vertex");
            if (!vs) return vs;
            const HRESULT layoutResult =
                device->CreateInputLayout(elements, elementCount, bytecode->GetBufferPointer(),
                                          bytecode->GetBufferSize(), madeLayout.ReleaseAndGetAddressOf());
            if (FAILED(layoutResult)) {
                ConsoleErrorf("(GetVertexShaderAndInputLayout) Failed to create input layout: %08X",
                              static_cast<uint32_t>(layoutResult));
                // Returning null for a failed layout makes MakeObject treat stored bytecode as
                // refused and recompile it once.
                vs.Reset();
            }
            return vs;
        });
    if (!made) return false;
    *shader = std::move(made);
    *layout = std::move(madeLayout);
    return true;
}
