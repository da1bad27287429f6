/*
 * Answers requests for bytecode and pipelines by key: the key is looked up in a map filled from
 * the index file, and the bytes are read from the blob file at the offset found there. A miss or
 * an unreadable entry leads to a compile or a pipeline build, whose result is appended to both
 * files and then to the map. LookupShaderBlob alone stops at the miss. Shaders and pipelines share
 * the same open, read and append steps. Open comes first, as it sets the shader model and debug
 * flag used for file names and compiles; without files, results are still made but not stored.
 */
#include "moltra/GS/Renderers/DX12/GSShaderCache12.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/Console.h"
#include "common/FsUtil.h"
#include "common/Md5Hasher.h"
#include "common/PathUtil.h"
#include "common/Timer.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"

namespace {

// The records the pipeline key digests, as the headers lay them out.
static_assert(sizeof(D3D12_BLEND_DESC) == 328 && sizeof(D3D12_RASTERIZER_DESC) == 44 &&
              sizeof(D3D12_DEPTH_STENCIL_DESC) == 52 && sizeof(DXGI_SAMPLE_DESC) == 8);
constexpr uint32_t kPipelineKeyFixedLength = 656;
constexpr uint32_t kPipelineKeyBytesPerElement = 32;

// The handle is nulled as it is closed, so closing twice is harmless and a null handle can stand
// for "no file".
void closeFile(std::FILE*& file) {
    if (file) std::fclose(std::exchange(file, nullptr));
}

void removeStale(const std::string& path, const char* warning) {
    if (!FsUtil::FileExists(path.c_str())) return;
    ConsoleWarningf(warning, path.c_str());
    FsUtil::DeleteFile(path.c_str());
}

// Hashes the raw bytes, padding included. Descriptions should be zeroed before they are filled, or
// equal ones may get different keys.
template <typename T>
void digestValue(Md5Hasher& md5, const T& value) {
    md5.Update(&value, sizeof value);
}

void digestBytecode(Md5Hasher& md5, const D3D12_SHADER_BYTECODE& code, uint32_t& length) {
    // An unused stage adds nothing to the digest or the length, and its pointer is not touched.
    if (code.BytecodeLength == 0) return;
    md5.Update(code.pShaderBytecode, static_cast<uint32_t>(code.BytecodeLength));
    length += static_cast<uint32_t>(code.BytecodeLength);
}

}  // namespace

// Only the handles go; the entries stay until the caller clears them.
void GSShaderCache12::FilePair::close() {
    closeFile(blob);
    closeFile(index);
}

GSShaderCache12::~GSShaderCache12() {
    m_pipelines.close();
    m_shaders.close();
}

std::string GSShaderCache12::BuildCacheFileName(std::string_view kind, uint32_t shaderModel, bool debug) {
    std::string name = "d3d12_";
    name += kind;
    name += '_';
    name += ShaderModelName(shaderModel);
    if (debug) name += "_debug";
    return name;
}

std::string GSShaderCache12::pairBase(std::string_view kind) const {
    return PathUtil::Join(ActiveRendererFolders().cache, BuildCacheFileName(kind, m_shaderModel, m_debug));
}

bool GSShaderCache12::Open(uint32_t shaderModel, bool debug) {
    m_shaderModel = shaderModel;
    m_debug = debug;
    // The model and debug flag are stored before this test because compiles need them even when
    // the cache is disabled.
    if (ActiveGSOptions.DisableShaderCache) return true;
    return openPair(m_shaders, "shaders") && openPair(m_pipelines, "pipelines");
}

bool GSShaderCache12::openPair(FilePair& pair, std::string_view kind) {
    pair.close();
    pair.entries.clear();
    const std::string base = pairBase(kind);
    const std::string indexPath = base + ".idx", blobPath = base + ".bin";
    // ReadIndex returning false means that the pair may be deleted and started afresh, so it must
    // not do so for files that belong to a running process.
    return ReadIndex(pair, indexPath, blobPath) || recreatePair(pair, indexPath, blobPath);
}

void GSShaderCache12::Close() {
    m_shaders.close();
    m_pipelines.close();
}

bool GSShaderCache12::ReadIndex(FilePair& pair, const std::string& indexPath, const std::string& blobPath) {
    pair.index = FsUtil::OpenFile(indexPath.c_str(), "r+b");
    if (!pair.index) {
        // A missing index is the usual first start and leads to a new pair. With EACCES the answer
        // is true though no handle is open, which keeps recreatePair from deleting files in use
        // elsewhere.
        if (errno != EACCES) return false;
        ConsoleInfof("Failed to open shader cache index with EACCES, are you running two instances?");
        return true;
    }
    uint32_t version = 0;
    if (std::fread(&version, sizeof version, 1, pair.index) != 1 || version != kShaderCacheVersion) {
        ConsoleErrorf("Bad file version in '%s'", indexPath.c_str());
        closeFile(pair.index);
        return false;
    }
    // Append mode creates the file when it is absent. A lost blob file thus shows up as one of
    // size 0, and the bounds check below then refuses an index whose entries point to bytes in it.
    pair.blob = FsUtil::OpenFile(blobPath.c_str(), "a+b");
    if (!pair.blob) {
        ConsoleErrorf("Blob file '%s' is missing", blobPath.c_str());
        closeFile(pair.index);
        return false;
    }
    FsUtil::FSeek64(pair.blob, 0, SEEK_END);
    const uint64_t blobSize = static_cast<uint64_t>(FsUtil::FTell64(pair.blob));

    // The end is counted in whole entries rather than asked of the file, since reading a partial
    // entry moves the file position. After three entries it is the version's size plus three times
    // the entry's.
    int64_t entriesEnd = sizeof version;
    bool pastBlob = false;
    ShaderCacheIndexEntry entry;
    while (std::fread(&entry, sizeof entry, 1, pair.index) == 1) {
        // In 64 bits: an offset near 4 GiB must not wrap round below the blob's end.
        if (uint64_t{entry.blobOffset} + entry.blobSize > blobSize) {
            pastBlob = true;
            break;
        }
        pair.entries.emplace(entry.key, BlobLocation{entry.blobOffset, entry.blobSize});  // the first one stays
        entriesEnd += sizeof entry;
    }
    // The loop also ends on a read error, so end of file is tested for. The seek in this branch
    // has a second use: C requires one between reading and writing the same stream.
    if (!pastBlob && std::feof(pair.index)) {
        // Appends go after the last whole entry: a partial one left by an interrupted write is overwritten.
        FsUtil::FSeek64(pair.index, entriesEnd, SEEK_SET);
        ConsoleDevf("Read %zu entries from '%s'", pair.entries.size(), indexPath.c_str());
        return true;
    }
    ConsoleErrorf("Failed to read entry from '%s', corrupt file?", indexPath.c_str());
    // Entries read before the bad one are already in the map and would point into a blob file
    // about to be deleted.
    pair.entries.clear();
    pair.close();
    return false;
}

// Both files are replaced together, because an index is meaningless with another blob file. The
// callers clear the entries and close the handles beforehand. On failure the pair is left without
// handles, which the other methods take as running without files.
bool GSShaderCache12::recreatePair(FilePair& pair, const std::string& indexPath, const std::string& blobPath) {
    removeStale(indexPath, "Removing existing index file '%s'");
    removeStale(blobPath, "Removing existing blob file '%s'");
    pair.index = FsUtil::OpenFile(indexPath.c_str(), "wb");
    if (!pair.index) {
        ConsoleErrorf("Failed to open index file '%s' for writing", indexPath.c_str());
        return false;
    }
    // Used when a later step fails, so that no index stays behind without its blob file.
    const auto dropIndex = [&] {
        closeFile(pair.index);
        FsUtil::DeleteFile(indexPath.c_str());
    };
    // The flush makes a write error show here, while the index can still be dropped.
    if (std::fwrite(&kShaderCacheVersion, sizeof kShaderCacheVersion, 1, pair.index) != 1 ||
        std::fflush(pair.index) != 0) {
        ConsoleErrorf("Failed to write version to index file '%s'", indexPath.c_str());
        dropIndex();
        return false;
    }
    // Opened for reading too: entries appended in this run can be read back in the same run.
    pair.blob = FsUtil::OpenFile(blobPath.c_str(), "w+b");
    if (!pair.blob) {
        ConsoleErrorf("Failed to open blob file '%s' for writing", blobPath.c_str());
        dropIndex();
        return false;
    }
    return true;
}

D3DRef<ID3DBlob> GSShaderCache12::readEntry(FilePair& pair, const ShaderCacheKey& key) {
    const auto found = pair.entries.find(key);
    if (found == pair.entries.end()) return {};
    const BlobLocation place = found->second;
    D3DRef<ID3DBlob> bytes;
    // The seek is needed on each read, as appends and other reads move the shared position. A
    // short read counts as a failure.
    if (pair.blob && SUCCEEDED(D3DCreateBlob(place.size, bytes.GetAddressOf())) &&
        FsUtil::FSeek64(pair.blob, place.offset, SEEK_SET) == 0 &&
        std::fread(bytes->GetBufferPointer(), 1, place.size, pair.blob) == place.size)
        return bytes;
    ConsoleErrorf("Read blob from file failed");
    // The entry must go, because append uses emplace, which would keep this unreadable location
    // over the new one.
    pair.entries.erase(found);
    return {};
}

bool GSShaderCache12::append(FilePair& pair, const ShaderCacheKey& key, const void* bytes, size_t size) {
    if (!pair.blob || FsUtil::FSeek64(pair.blob, 0, SEEK_END) != 0) return false;
    const int64_t offset = FsUtil::FTell64(pair.blob);
    const ShaderCacheIndexEntry entry{key, static_cast<uint32_t>(offset), static_cast<uint32_t>(size)};
    // Offsets and sizes are stored in 32 bits. At offset 4294967000 a blob of 295 bytes still fits
    // and one of 296 is refused. A failed tell gives -1 and is refused too; the narrowed values in
    // entry are used only once this holds.
    const bool fits = offset >= 0 && uint64_t(offset) + size <= UINT32_MAX;
    // The bytes are written and flushed before the index entry. An interruption between the two
    // leaves unused bytes in the blob file, not an entry that points to bytes never written.
    if (!fits || std::fwrite(bytes, 1, size, pair.blob) != size || std::fflush(pair.blob) != 0 ||
        std::fwrite(&entry, sizeof entry, 1, pair.index) != 1 || std::fflush(pair.index) != 0)
        return false;
    pair.entries.emplace(key, BlobLocation{entry.blobOffset, entry.blobSize});
    return true;
}

D3DRef<ID3DBlob> GSShaderCache12::GetShaderBlob(uint32_t kind, std::string_view source,
                                                const D3D_SHADER_MACRO* defines, const char* entryPoint) {
    recordRequest(kind, defines, entryPoint);
    const ShaderCacheKey key = MakeShaderCacheKey(kind, source, AsMacroEntries(defines), entryPoint);
    if (m_shaders.entries.count(key)) {
        // When the read fails, control drops to the compile below, which stores the bytecode
        // again.
        if (D3DRef<ID3DBlob> cached = readEntry(m_shaders, key)) return cached;
    }
    return CompileAndAddShaderBlob(key, source, defines, entryPoint);
}

void GSShaderCache12::recordRequest(uint32_t kind, const D3D_SHADER_MACRO* defines, const char* entryPoint) {
    if (!requests) return;
    ShaderRequest& request = requests->emplace_back();
    request.kind = kind;
    // A std::string may not be built from a null pointer, so a missing entry point is recorded as
    // empty.
    request.entryPoint = entryPoint ? entryPoint : "";
    for (const D3D_SHADER_MACRO* d = defines; d && d->Name; ++d) request.defineNames.emplace_back(d->Name);
}

D3DRef<ID3DBlob> GSShaderCache12::LookupShaderBlob(uint32_t kind, std::string_view source,
                                                   const D3D_SHADER_MACRO* defines, const char* entryPoint) {
    recordRequest(kind, defines, entryPoint);
    const ShaderCacheKey key = MakeShaderCacheKey(kind, source, AsMacroEntries(defines), entryPoint);
    // Null covers both a key that is absent and one whose bytes could not be read.
    return m_shaders.entries.count(key) ? readEntry(m_shaders, key) : nullptr;
}

D3DRef<ID3DBlob> GSShaderCache12::CompileAndAddShaderBlob(const ShaderCacheKey& key, std::string_view source,
                                                          const D3D_SHADER_MACRO* defines, const char* entryPoint) {
    if (key.kind > gs_shader_kind::kCompute) return {};
    D3DRef<ID3DBlob> bytecode =
        CompileHlslShader(key.kind, m_shaderModel, m_debug, source, defines, entryPoint, m_compilers);
    // The blob test keeps a run without files from logging an error at every compile. A failed
    // append is only logged, since the bytecode itself is good for this run.
    if (bytecode && m_shaders.blob &&
        !append(m_shaders, key, bytecode->GetBufferPointer(), bytecode->GetBufferSize()))
        ConsoleErrorf("Failed to write shader blob to file");
    return bytecode;
}

// The order and choice of the hashed fields are part of the key: change them and pipelines already
// stored are no longer found.
ShaderCacheKey GSShaderCache12::ComputePipelineKey(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) {
    Md5Hasher md5;
    uint32_t length = kPipelineKeyFixedLength;
    digestBytecode(md5, desc.VS, length);
    digestBytecode(md5, desc.GS, length);
    digestBytecode(md5, desc.PS, length);
    digestValue(md5, desc.BlendState);
    digestValue(md5, desc.SampleMask);
    digestValue(md5, desc.RasterizerState);
    digestValue(md5, desc.DepthStencilState);
    for (UINT i = 0; i < desc.InputLayout.NumElements; ++i) {
        const D3D12_INPUT_ELEMENT_DESC& element = desc.InputLayout.pInputElementDescs[i];
        // The name is hashed by its characters and the other fields are copied out, because the
        // element holds a pointer, whose value can differ from run to run.
        md5.Update(element.SemanticName, static_cast<uint32_t>(std::strlen(element.SemanticName)));
        const uint32_t fields[] = {element.SemanticIndex,
                                   static_cast<uint32_t>(element.Format),
                                   element.InputSlot,
                                   element.AlignedByteOffset,
                                   static_cast<uint32_t>(element.InputSlotClass),
                                   element.InstanceDataStepRate};
        md5.Update(fields, sizeof fields);
        // The length is a tally, not the number of bytes hashed: an element counts 32 whatever its
        // name's length. Vertex bytecode of 1000 bytes, pixel bytecode of 500 and two elements
        // give 656 + 1500 + 64 = 2220.
        length += kPipelineKeyBytesPerElement;
    }
    digestValue(md5, desc.IBStripCutValue);
    digestValue(md5, desc.PrimitiveTopologyType);
    digestValue(md5, desc.NumRenderTargets);
    digestValue(md5, desc.RTVFormats);
    digestValue(md5, desc.DSVFormat);
    digestValue(md5, desc.SampleDesc);
    digestValue(md5, desc.Flags);

    ShaderCacheKey key;
    uint8_t digest[16];
    md5.Finish(digest);
    std::memcpy(key.sourceDigest, digest, sizeof digest);
    key.sourceLength = length;
    key.kind = kPipelineKind;
    return key;
}

D3DRef<ID3D12PipelineState> GSShaderCache12::GetPipelineState(ID3D12Device* device,
                                                              const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) {
    const ShaderCacheKey key = ComputePipelineKey(desc);
    if (!m_pipelines.entries.count(key)) return CompileAndAddPipeline(device, desc, key);
    const D3DRef<ID3DBlob> cached = readEntry(m_pipelines, key);
    if (!cached) return CompileAndAddPipeline(device, desc, key);

    // The blob is attached to a copy, so the rebuild below can use the caller's description
    // without it. The blob must outlive the creation call, which reads it through a plain pointer.
    D3D12_GRAPHICS_PIPELINE_STATE_DESC withBlob = desc;
    withBlob.CachedPSO.pCachedBlob = cached->GetBufferPointer();
    withBlob.CachedPSO.CachedBlobSizeInBytes = cached->GetBufferSize();
    D3DRef<ID3D12PipelineState> pipeline;
    // The exchange clears the test flag, so one request fails and the following ones reach the
    // device.
    const HRESULT hr = std::exchange(m_failNextCachedPipeline, false)
                           ? E_INVALIDARG
                           : device->CreateGraphicsPipelineState(&withBlob, D3D12_IID_PPV(ID3D12PipelineState, pipeline));
    if (SUCCEEDED(hr)) return pipeline;
    ConsoleWarningf("Creating cached PSO failed: %08X. Invalidating cache.", D3D12ResultCode(hr));
    // A runtime refuses blobs made by another driver or adapter, and the rest of the file probably
    // shares that origin, so the whole pair goes. This has to come before the rebuild, whose new
    // blob then lands in the fresh files.
    ResetPipelineCache();
    return CompileAndAddPipeline(device, desc, key);
}

D3DRef<ID3D12PipelineState> GSShaderCache12::CompileAndAddPipeline(ID3D12Device* device,
                                                                   const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc,
                                                                   const ShaderCacheKey& key) {
    const uint64_t start = TickTimer::GetCurrentTicks();
    D3DRef<ID3D12PipelineState> pipeline;
    const HRESULT hr = device->CreateGraphicsPipelineState(&desc, D3D12_IID_PPV(ID3D12PipelineState, pipeline));
    if (FAILED(hr)) {
        ConsoleErrorf("Creating cached PSO failed: %08X", D3D12ResultCode(hr));
        pipeline.Reset();
    } else {
        // The result is not checked: a pipeline that could not be stored is still usable.
        AddPipelineToCache(key, pipeline.Get());
    }
    EndTimedSection(start);
    return pipeline;
}

bool GSShaderCache12::AddPipelineToCache(const ShaderCacheKey& key, ID3D12PipelineState* pipeline) {
    // Tested before the runtime is asked for the blob, which would be wasted work without a file.
    // The append seeks again for itself.
    if (!m_pipelines.blob || FsUtil::FSeek64(m_pipelines.blob, 0, SEEK_END) != 0) return false;
    D3DRef<ID3DBlob> data;
    const HRESULT hr = pipeline->GetCachedBlob(data.GetAddressOf());
    if (FAILED(hr) || !data) {
        ConsoleWarningf("Failed to get cached PSO data: %08X", D3D12ResultCode(hr));
        return false;
    }
    if (append(m_pipelines, key, data->GetBufferPointer(), data->GetBufferSize())) return true;
    ConsoleErrorf("Failed to write pipeline blob to file");
    return false;
}

void GSShaderCache12::ResetPipelineCache() {
    m_pipelines.entries.clear();
    // The handles are closed before recreatePair deletes the files, since Windows may refuse to
    // delete an open one.
    m_pipelines.close();
    if (ActiveGSOptions.DisableShaderCache) return;
    const std::string base = pairBase("pipelines");
    // If this fails the pair has no handles, and later pipelines are built without being stored.
    recreatePair(m_pipelines, base + ".idx", base + ".bin");
}
