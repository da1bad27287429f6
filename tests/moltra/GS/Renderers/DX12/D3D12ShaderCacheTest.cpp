// GSShaderCache12 on the runtime of the program: its two pairs of files, how damaged ones are started afresh,
// shaders served from them (the Linux build has no compiler: its shaders come only from the files), pipeline
// keys, and the pipeline blobs the runtime gives or refuses.

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/DX12/GSShaderCache12.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12FixtureShaders.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/fsuid.h>
#include <sys/stat.h>
#endif

namespace {

using d3d12_test::D3D12Test;
using d3d12_test::UnderWine;
namespace fs = std::filesystem;

constexpr size_t kVersionBytes = 4, kEntryBytes = 64;
const std::vector<uint8_t> kNewIndex{118, 0, 0, 0};

std::vector<uint8_t> bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    return d3d12_test::ValueAt<uint32_t>(bytes, offset);
}

std::vector<uint8_t> entryBytes(const ShaderCacheKey& key, uint32_t offset, uint32_t size) {
    const ShaderCacheIndexEntry entry{key, offset, size};
    const auto* raw = reinterpret_cast<const uint8_t*>(&entry);
    return {raw, raw + sizeof entry};
}

ShaderCacheKey pixelKey(const D3D_SHADER_MACRO* defines = nullptr) {
    return MakeShaderCacheKey(gs_shader_kind::kPixel, d3d12_test::kFixtureSource, AsMacroEntries(defines), "ps_main");
}

std::vector<uint8_t> fixturePixelShader() {
    return {std::begin(d3d12_test::kFixturePixelShader), std::end(d3d12_test::kFixturePixelShader)};
}

// A pipeline of the fixture shaders: one float2 input, one RGBA8 target.
struct FixturePipeline {
    D3D12_INPUT_ELEMENT_DESC element{"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0,
                                     D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0};
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc{};

    explicit FixturePipeline(ID3D12RootSignature* root) {
        desc.pRootSignature = root;
        desc.VS = {d3d12_test::kFixtureVertexShader, sizeof d3d12_test::kFixtureVertexShader};
        desc.PS = {d3d12_test::kFixturePixelShader, sizeof d3d12_test::kFixturePixelShader};
        desc.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
        desc.SampleMask = UINT_MAX;
        desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
        desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
        desc.RasterizerState.DepthClipEnable = TRUE;
        desc.InputLayout = {&element, 1};
        desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
        desc.NumRenderTargets = 1;
        desc.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
        desc.SampleDesc = {1, 0};
    }
};

class D3D12ShaderCache : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        useOwnFolder();
    }

    // The cache folder of the test's caches, apart from the device's.
    void useOwnFolder() {
        fs::create_directories(folder());
        ActiveRendererFolders().cache = folder().string();
    }
    fs::path folder() const { return temp / "own"; }
    fs::path file(std::string_view kind, std::string_view extension, bool debug = false) const {
        return folder() / (GSShaderCache12::BuildCacheFileName(kind, 0x51, debug) + std::string(extension));
    }

    // The device, with its own cache files apart from the test's (Windows refuses a second opening of them).
    void createDevice() {
        ActiveRendererFolders().cache = (temp / "cache").string();
        ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
        useOwnFolder();
    }

    // An empty root signature of the device's, for pipelines.
    D3DRef<ID3D12RootSignature> emptyRootSignature() {
        D3D12_ROOT_SIGNATURE_DESC desc{};
        desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
        D3DRef<ID3DBlob> blob, errors;
        EXPECT_TRUE(SUCCEEDED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, blob.GetAddressOf(),
                                                          errors.GetAddressOf())));
        D3DRef<ID3D12RootSignature> root;
        EXPECT_TRUE(SUCCEEDED(device->Device()->CreateRootSignature(
            0, blob->GetBufferPointer(), blob->GetBufferSize(), D3D12_IID_PPV(ID3D12RootSignature, root))));
        return root;
    }
};

TEST_F(D3D12ShaderCache, ANewFolderGetsBothPairsNamedByModelAndDebug) {
    for (const bool debug : {false, true}) {
        GSShaderCache12 cache;
        ASSERT_TRUE(cache.Open(0x51, debug));
        EXPECT_TRUE(cache.HasShaderFiles() && cache.HasPipelineFiles());
        for (const char* kind : {"shaders", "pipelines"}) {
            EXPECT_EQ(bytesOf(file(kind, ".idx", debug)), kNewIndex) << kind;
            EXPECT_TRUE(fs::exists(file(kind, ".bin", debug)) && fs::file_size(file(kind, ".bin", debug)) == 0);
        }
    }
    EXPECT_EQ(file("shaders", ".idx").filename(), "d3d12_shaders_sm51.idx");
    EXPECT_EQ(file("pipelines", ".bin", true).filename(), "d3d12_pipelines_sm51_debug.bin");
    EXPECT_EQ(GSShaderCache12::BuildCacheFileName("shaders", 0x64, false), "d3d12_shaders_sm51");
}

// Wine's compiler makes the shader and the cache appends it; the Linux build compiles nothing and stores nothing.
TEST_F(D3D12ShaderCache, OneCompiledShaderAppendsItsEntryAndBytecode) {
    GSShaderCache12 cache;
    ASSERT_TRUE(cache.Open(0x51, false));
    const D3DRef<ID3DBlob> code =
        cache.GetShaderBlob(gs_shader_kind::kPixel, d3d12_test::kFixtureSource, nullptr, "ps_main");
    const std::vector<uint8_t> index = bytesOf(file("shaders", ".idx")), blob = bytesOf(file("shaders", ".bin"));
    if (!UnderWine()) {
        EXPECT_FALSE(code);
        EXPECT_TRUE(HasLine("D3D: no HLSL compiler in this build"));
        EXPECT_EQ(index, kNewIndex);
        return;
    }
    ASSERT_TRUE(code);
    ASSERT_EQ(index.size(), kVersionBytes + kEntryBytes);
    const std::vector<uint8_t> key = entryBytes(pixelKey(), 0, 0);
    EXPECT_TRUE(std::equal(key.begin(), key.begin() + 56, index.begin() + kVersionBytes));
    EXPECT_EQ(wordAt(index, 60), 0u);
    EXPECT_EQ(wordAt(index, 64), code->GetBufferSize());
    const auto* compiled = static_cast<const uint8_t*>(code->GetBufferPointer());
    EXPECT_EQ(blob, std::vector<uint8_t>(compiled, compiled + code->GetBufferSize()));
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "DXBC");
}

// Bytecode put in the files is served as it is, with no compile in either build; an empty define list is another
// key than none.
TEST_F(D3D12ShaderCache, StoredShadersAreServedWithoutCompiling) {
    std::vector<uint8_t> index = kNewIndex;
    const std::vector<uint8_t> entry = entryBytes(pixelKey(), 0, sizeof d3d12_test::kFixturePixelShader);
    index.insert(index.end(), entry.begin(), entry.end());
    writeBytes(file("shaders", ".idx"), index);
    writeBytes(file("shaders", ".bin"), fixturePixelShader());

    GSShaderCache12 cache;
    int compiles = 0;
    cache.Compilers().d3dCompile = [&](auto...) {
        ++compiles;
        return E_FAIL;
    };
    ASSERT_TRUE(cache.Open(0x51, false));
    EXPECT_TRUE(HasLine("Read 1 entries from"));
    const D3DRef<ID3DBlob> code =
        cache.GetShaderBlob(gs_shader_kind::kPixel, d3d12_test::kFixtureSource, nullptr, "ps_main");
    ASSERT_TRUE(code);
    const auto* bytes = static_cast<const uint8_t*>(code->GetBufferPointer());
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + code->GetBufferSize()), fixturePixelShader());
    EXPECT_EQ(compiles, 0);
    EXPECT_FALSE(HasLine("no HLSL compiler"));

    const D3D_SHADER_MACRO empty[] = {{nullptr, nullptr}};
    EXPECT_FALSE(cache.GetShaderBlob(gs_shader_kind::kPixel, d3d12_test::kFixtureSource, empty, "ps_main"));
    EXPECT_EQ(compiles + HasLine("no HLSL compiler"), 1);
}

// The damage table, for each pair: what is read, and whether the pair is started afresh (the other pair is
// left as it is).
TEST_F(D3D12ShaderCache, DamagedPairsAreStartedAfreshAndSoundOnesRead) {
    const ShaderCacheKey key = pixelKey(), other = pixelKey(std::array<D3D_SHADER_MACRO, 1>{}.data());
    const auto entries = [](std::initializer_list<std::vector<uint8_t>> list, uint32_t version = 118) {
        std::vector<uint8_t> index(4);
        std::memcpy(index.data(), &version, 4);
        for (const std::vector<uint8_t>& e : list) index.insert(index.end(), e.begin(), e.end());
        return index;
    };
    const std::vector<uint8_t> blob(32, 0xAB);
    struct Row {
        const char* name;
        std::vector<uint8_t> index;
        bool blobPresent;
        size_t entriesRead;  // none when the pair is started afresh
        bool afresh;
        const char* line;
    };
    std::vector<uint8_t> partial = entries({entryBytes(key, 0, 16)});
    partial.resize(partial.size() + 20, 0x11);
    const Row rows[] = {
        {"wrong version", entries({entryBytes(key, 0, 16)}, 117), true, 0, true, "Bad file version in '"},
        {"entry past the blob", entries({entryBytes(key, 0, 16), entryBytes(other, 16, 17)}), true, 0, true,
         "corrupt file?"},
        {"32-bit wrap", entries({entryBytes(key, 0xFFFFFFF0u, 0x20)}), true, 0, true, "corrupt file?"},
        // Opening the blob file for appends makes a missing one: empty, it holds no entry.
        {"missing blob", entries({entryBytes(key, 0, 16)}), false, 0, true, "corrupt file?"},
        {"partial tail", partial, true, 1, false, "Read 1 entries from"},
        {"duplicate keys", entries({entryBytes(key, 0, 16), entryBytes(key, 16, 16)}), true, 1, false,
         "Read 1 entries from"},
    };
    for (const char* kind : {"shaders", "pipelines"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << kind << ": " << row.name);
            gs_test::LogCapture::clear();
            fs::remove_all(folder());
            useOwnFolder();
            {
                GSShaderCache12 first;  // both pairs, new
                ASSERT_TRUE(first.Open(0x51, false));
            }
            writeBytes(file(kind, ".idx"), row.index);
            if (row.blobPresent) writeBytes(file(kind, ".bin"), blob);
            else fs::remove(file(kind, ".bin"));

            GSShaderCache12 cache;
            ASSERT_TRUE(cache.Open(0x51, false));
            const bool shaders = std::string_view(kind) == "shaders";
            EXPECT_EQ(shaders ? cache.ShaderEntryCount() : cache.PipelineEntryCount(), row.entriesRead);
            EXPECT_EQ(shaders ? cache.PipelineEntryCount() : cache.ShaderEntryCount(), 0u);
            EXPECT_TRUE(HasLine(row.line));
            EXPECT_EQ(bytesOf(file(kind, ".idx")) == kNewIndex, row.afresh);
            EXPECT_EQ(HasLine("Removing existing index file"), row.afresh);
            EXPECT_EQ(bytesOf(file(shaders ? "pipelines" : "shaders", ".idx")), kNewIndex);
            if (shaders && row.entriesRead) {
                // The first entry of a key is the one served.
                const D3DRef<ID3DBlob> code =
                    cache.GetShaderBlob(gs_shader_kind::kPixel, d3d12_test::kFixtureSource, nullptr, "ps_main");
                ASSERT_TRUE(code);
                EXPECT_EQ(code->GetBufferSize(), 16u);
            }
        }
    }
}

// An entry whose bytes are gone by the time they are asked for is dropped and the shader compiled afresh; the
// Linux build has no compiler, so the entry is gone and no shader comes back. (The Windows program cannot cut
// the file: the cache denies other writers of the files it writes.)
#if !defined(_WIN32)
TEST_F(D3D12ShaderCache, AnUnreadableHitIsDroppedAndCompiledAfresh) {
    std::vector<uint8_t> index = kNewIndex;
    const std::vector<uint8_t> entry = entryBytes(pixelKey(), 0, sizeof d3d12_test::kFixturePixelShader);
    index.insert(index.end(), entry.begin(), entry.end());
    writeBytes(file("shaders", ".idx"), index);
    // Padded past the file buffer, which holds the blob file's last block once the cache has sought its end.
    std::vector<uint8_t> blob = fixturePixelShader();
    blob.resize(0x10000);
    writeBytes(file("shaders", ".bin"), blob);
    GSShaderCache12 cache;
    ASSERT_TRUE(cache.Open(0x51, false));
    fs::resize_file(file("shaders", ".bin"), 8);

    const D3DRef<ID3DBlob> code =
        cache.GetShaderBlob(gs_shader_kind::kPixel, d3d12_test::kFixtureSource, nullptr, "ps_main");
    EXPECT_TRUE(HasLine("Read blob from file failed"));
    EXPECT_FALSE(code);
    EXPECT_TRUE(HasLine("D3D: no HLSL compiler in this build"));
    EXPECT_EQ(cache.ShaderEntryCount(), 0u);
}
#endif

TEST_F(D3D12ShaderCache, DisablingTheCacheCreatesNoFiles) {
    ActiveGSOptions.DisableShaderCache = true;
    GSShaderCache12 cache;
    ASSERT_TRUE(cache.Open(0x51, false));
    EXPECT_FALSE(cache.HasShaderFiles() || cache.HasPipelineFiles());
    cache.GetShaderBlob(gs_shader_kind::kPixel, d3d12_test::kFixtureSource, nullptr, "ps_main");
    cache.ResetPipelineCache();
    EXPECT_TRUE(fs::is_empty(folder()));
}

// An index another process holds: one info line, that pair without files, the other pair as usual. Windows
// refuses a file opened without sharing; Linux refuses a file of no permissions to a user other than root.
TEST_F(D3D12ShaderCache, AnIndexThatCannotBeOpenedLeavesOnlyThatPairWithoutFiles) {
    {
        GSShaderCache12 first;
        ASSERT_TRUE(first.Open(0x51, false));
    }
    gs_test::LogCapture::clear();
    GSShaderCache12 cache;
#if defined(_WIN32)
    const HANDLE held = CreateFileW(file("shaders", ".idx").wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(cache.Open(0x51, false));
    CloseHandle(held);
#else
    fs::permissions(temp.path(), fs::perms::all);
    fs::permissions(folder(), fs::perms::all);
    fs::permissions(file("shaders", ".idx"), fs::perms::none);
    fs::permissions(file("pipelines", ".idx"), fs::perms::all);
    fs::permissions(file("pipelines", ".bin"), fs::perms::all);
    const int previous = setfsuid(65534);  // a root process loses its override of permissions with it
    EXPECT_TRUE(cache.Open(0x51, false));
    setfsuid(previous);
#endif
    EXPECT_EQ(CountLines("Failed to open shader cache index with EACCES, are you running two instances?"), 1u);
    EXPECT_FALSE(cache.HasShaderFiles());
    EXPECT_TRUE(cache.HasPipelineFiles());
}

// 656 + the bytecode lengths + 32 per input element; the pipeline digest alone, the other digests zero.
TEST(D3D12PipelineKey, TheLengthCountsBytecodeAndElementsAndTheDigestFollowsTheState) {
    FixturePipeline pipeline(nullptr);
    const ShaderCacheKey key = GSShaderCache12::ComputePipelineKey(pipeline.desc);
    EXPECT_EQ(key.sourceLength, 656u + sizeof d3d12_test::kFixtureVertexShader +
                                    sizeof d3d12_test::kFixturePixelShader + 32u);
    EXPECT_EQ(key.kind, 3u);
    EXPECT_EQ(key.defineDigest[0] | key.defineDigest[1] | key.entryDigest[0] | key.entryDigest[1], 0u);

    // The root signature is not part of the key; the state is.
    FixturePipeline rooted(reinterpret_cast<ID3D12RootSignature*>(&pipeline));
    EXPECT_EQ(GSShaderCache12::ComputePipelineKey(rooted.desc), key);
    FixturePipeline culled(nullptr);
    culled.desc.RasterizerState.CullMode = D3D12_CULL_MODE_BACK;
    EXPECT_FALSE(GSShaderCache12::ComputePipelineKey(culled.desc) == key);
    FixturePipeline noPixelShader(nullptr);
    noPixelShader.desc.PS = {};
    EXPECT_EQ(GSShaderCache12::ComputePipelineKey(noPixelShader.desc).sourceLength,
              key.sourceLength - sizeof d3d12_test::kFixturePixelShader);
}

// Whether the runtime gives a pipeline's blob, pinned: neither runtime does (both answer E_NOTIMPL), so the
// failure is logged and nothing is stored.
TEST_F(D3D12ShaderCache, APipelineIsMadeButNeitherRuntimeGivesItsBlob) {
    createDevice();
    const D3DRef<ID3D12RootSignature> root = emptyRootSignature();
    GSShaderCache12 cache;
    ASSERT_TRUE(cache.Open(0x51, false));
    FixturePipeline pipeline(root.Get());
    EXPECT_TRUE(cache.GetPipelineState(device->Device(), pipeline.desc));
    EXPECT_EQ(cache.PipelineEntryCount(), 0u);
    EXPECT_TRUE(HasLine("Failed to get cached PSO data: 80004001"));
    EXPECT_EQ(bytesOf(file("pipelines", ".idx")), kNewIndex);
}

// A stored blob the runtime refuses (forced here) empties and recreates the pipeline pair only, and the pipeline
// is made from its description.
TEST_F(D3D12ShaderCache, ARefusedCachedPipelineRecreatesOnlyThePipelinePair) {
    createDevice();
    const D3DRef<ID3D12RootSignature> root = emptyRootSignature();
    FixturePipeline pipeline(root.Get());
    std::vector<uint8_t> index = kNewIndex;
    const std::vector<uint8_t> entry = entryBytes(GSShaderCache12::ComputePipelineKey(pipeline.desc), 0, 4);
    index.insert(index.end(), entry.begin(), entry.end());
    {
        GSShaderCache12 first;
        ASSERT_TRUE(first.Open(0x51, false));
    }
    writeBytes(file("pipelines", ".idx"), index);
    writeBytes(file("pipelines", ".bin"), {1, 2, 3, 4});
    const std::vector<uint8_t> shaderIndex = {118, 0, 0, 0};

    GSShaderCache12 cache;
    ASSERT_TRUE(cache.Open(0x51, false));
    ASSERT_EQ(cache.PipelineEntryCount(), 1u);
    gs_test::LogCapture::clear();
    cache.FailNextCachedPipeline();
    EXPECT_TRUE(cache.GetPipelineState(device->Device(), pipeline.desc));
    EXPECT_EQ(CountLines("Creating cached PSO failed: 80070057. Invalidating cache."), 1u);
    EXPECT_TRUE(HasLine("Removing existing index file"));
    EXPECT_TRUE(HasLine("d3d12_pipelines_sm51.idx"));
    EXPECT_FALSE(HasLine("d3d12_shaders_sm51"));
    EXPECT_EQ(cache.PipelineEntryCount(), 0u);
    EXPECT_EQ(bytesOf(file("pipelines", ".idx")), kNewIndex);
    EXPECT_EQ(bytesOf(file("shaders", ".idx")), shaderIndex);
}

}  // namespace
