// The Direct3D 11 shader cache's files, with Wine's compiler and device.

#include <gtest/gtest.h>

#include <fstream>

#include "common/FsUtil.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/DX11/GSShaderCache11.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

constexpr const char* kSource = "float4 ps_main(float4 p : SV_Position) : SV_Target0 { return p * 0.5; }";
// Differs from kSource only in the constant, which is enough to make it a different shader to the
// cache.
constexpr const char* kOtherSource = "float4 ps_main(float4 p : SV_Position) : SV_Target0 { return p * 0.25; }";
constexpr size_t kVersionBytes = 4, kEntryBytes = 64;
// An index is a 4-byte version followed by 64-byte entries whose last two words are the blob
// offset and size. For the first entry these lie at bytes 60 and 64 of the file.
constexpr size_t kOffsetField = kVersionBytes + 56, kSizeField = kVersionBytes + 60;  // of the first entry

std::vector<uint8_t> bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

void putWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t v) {
    std::memcpy(bytes.data() + offset, &v, sizeof v);
}

// Counts the compiles a cache makes through Wine's compiler.
struct CountingCompiler {
    // The hook keeps a pointer to this counter, so the counter must not move and must exist
    // whenever the cache compiles. It counts calls, whether or not they succeed.
    explicit CountingCompiler(GSShaderCache11& cache) {
        cache.Compilers().d3dCompile = [this](const void* s, SIZE_T n, const char* name, const D3D_SHADER_MACRO* d,
                                              ID3DInclude* i, const char* e, const char* t, UINT f1, UINT f2,
                                              ID3DBlob** c, ID3DBlob** r) {
            ++compiles;
            return D3DCompile(s, n, name, d, i, e, t, f1, f2, c, r);
        };
    }
    int compiles = 0;
};

class ShaderCache11 : public testing::Test {
protected:
    // One device serves the whole suite, as the tests only need it to create shader objects. A
    // failed assertion here leaves s_device null.
    static void SetUpTestSuite() {
        const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
        ASSERT_TRUE(SUCCEEDED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1,
                                                D3D11_SDK_VERSION, s_device.GetAddressOf(), nullptr, nullptr)));
    }
    // Released here rather than by the static's destructor, so the device is gone before the
    // process begins its exit teardown.
    static void TearDownTestSuite() { s_device.Reset(); }

    // These are the names for shader model 5.0 without debug; a debug cache uses another pair.
    std::filesystem::path index() const { return m_environment.folder() / "d3d_shaders_sm50.idx"; }
    std::filesystem::path blob() const { return m_environment.folder() / "d3d_shaders_sm50.bin"; }

    // A cache of one compiled pixel shader, closed again.
    void makeCacheOfOneShader() {
        // Being local, the cache is destroyed on return and lets go of its files, which the tests
        // then read, damage or open again.
        GSShaderCache11 cache;
        ASSERT_TRUE(cache.OpenFiles(D3D_FEATURE_LEVEL_11_0, false));
        ASSERT_TRUE(cache.GetShaderBlob(gs_shader_kind::kPixel, kSource, nullptr, "ps_main"));
    }

    static D3DRef<ID3D11Device> s_device;
    // GoogleTest builds a new fixture object for each test, so every test starts with its own
    // empty cache folder and gets the global options restored afterwards.
    windows_test::RendererEnvironment m_environment;
};

D3DRef<ID3D11Device> ShaderCache11::s_device;

}  // namespace

TEST_F(ShaderCache11, ANewFolderGetsAnIndexAndOneCompileAppendsItsBytecode) {
    GSShaderCache11 cache;
    ASSERT_TRUE(cache.OpenFiles(D3D_FEATURE_LEVEL_11_0, false));
    // A fresh index is just the version, 118, as a little-endian 32-bit word.
    EXPECT_EQ(bytesOf(index()), (std::vector<uint8_t>{118, 0, 0, 0}));
    const D3DRef<ID3DBlob> code = cache.GetShaderBlob(gs_shader_kind::kPixel, kSource, nullptr, "ps_main");
    ASSERT_TRUE(code);

    // The cache is still open here, so this also checks that a compile reaches the disk at once
    // and not only on closing.
    const std::vector<uint8_t> entries = bytesOf(index()), bytecode = bytesOf(blob());
    ASSERT_EQ(entries.size(), kVersionBytes + kEntryBytes);
    EXPECT_EQ(wordAt(entries, kOffsetField), 0u);
    EXPECT_EQ(wordAt(entries, kSizeField), code->GetBufferSize());
    const auto* compiled = static_cast<const uint8_t*>(code->GetBufferPointer());
    EXPECT_EQ(bytecode, std::vector<uint8_t>(compiled, compiled + code->GetBufferSize()));
    EXPECT_EQ(std::string(bytecode.begin(), bytecode.begin() + 4), "DXBC");
}

TEST_F(ShaderCache11, ReopenedFilesServeTheirShadersWithoutCompiling) {
    makeCacheOfOneShader();
    const gs_test::LogCapture log(kLevelDev);
    GSShaderCache11 cache;
    // Attached before the files are opened, so that no compile by this cache can go uncounted.
    CountingCompiler compiler(cache);
    ASSERT_TRUE(cache.OpenFiles(D3D_FEATURE_LEVEL_11_0, false));
    EXPECT_EQ(cache.EntryCount(), 1u);
    EXPECT_TRUE(gs_test::LogCapture::has("Read 1 entries from"));
    EXPECT_TRUE(cache.PixelShaderFor(s_device.Get(), kSource, nullptr, "ps_main"));
    EXPECT_EQ(compiler.compiles, 0);

    // An empty define list is another key than none.
    const D3D_SHADER_MACRO empty[] = {{nullptr, nullptr}};
    EXPECT_TRUE(cache.GetShaderBlob(gs_shader_kind::kPixel, kSource, empty, "ps_main"));
    EXPECT_EQ(compiler.compiles, 1);
    EXPECT_EQ(cache.EntryCount(), 2u);
}

TEST_F(ShaderCache11, DebugShadersAtFeatureLevel11_1HaveTheirOwnFiles) {
    GSShaderCache11 cache;
    ASSERT_TRUE(cache.OpenFiles(D3D_FEATURE_LEVEL_11_1, true));
    // Feature level 11_1 still uses shader model 5.0, hence sm50 in the file names below.
    EXPECT_EQ(cache.ShaderModel(), 0x50u);
    EXPECT_TRUE(std::filesystem::exists(m_environment.folder() / "d3d_shaders_sm50_debug.idx"));
    EXPECT_TRUE(std::filesystem::exists(m_environment.folder() / "d3d_shaders_sm50_debug.bin"));
    EXPECT_FALSE(std::filesystem::exists(index()));
    EXPECT_FALSE(cache.OpenFiles(D3D_FEATURE_LEVEL_12_0, false));  // no Direct3D 11 shader model
}

TEST_F(ShaderCache11, DamagedFilesAreStartedAfresh) {
    struct Case {
        const char* why;
        void (*damage)(const std::filesystem::path& index, const std::filesystem::path& blob);
    };
    // Each case breaks the files in one way that opening must notice. The lambdas capture nothing,
    // which lets them convert to the plain function pointers of Case.
    const Case cases[] = {
        {"version 117",
         [](const auto& index, const auto&) {
             std::vector<uint8_t> bytes = bytesOf(index);
             putWord(bytes, 0, 117);
             writeBytes(index, bytes);
         }},
        {"an entry one byte past the blob",
         [](const auto& index, const auto&) {
             std::vector<uint8_t> bytes = bytesOf(index);
             // With offset 0 and the size raised by one, the entry ends one byte after the blob
             // does.
             putWord(bytes, kSizeField, wordAt(bytes, kSizeField) + 1);
             writeBytes(index, bytes);
         }},
        {"offset and size wrapping round in 32 bits",
         [](const auto& index, const auto&) {
             std::vector<uint8_t> bytes = bytesOf(index);
             // In 32 bits, 0xFFFFFFF0 + 0x20 wraps to 0x10, an end that would seem to lie inside
             // the blob. Only a check that doesn't wrap sees 0x100000010 and refuses the entry.
             putWord(bytes, kOffsetField, 0xFFFFFFF0u);
             putWord(bytes, kSizeField, 0x20);
             writeBytes(index, bytes);
         }},
        {"a missing blob file", [](const auto&, const auto& blob) { std::filesystem::remove(blob); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The folder is shared by all rounds. After the first, the files already hold the shader
        // compiled at the end of the round before, so there is again exactly one entry to damage.
        makeCacheOfOneShader();
        c.damage(index(), blob());
        const gs_test::LogCapture log;
        GSShaderCache11 cache;
        CountingCompiler compiler(cache);
        ASSERT_TRUE(cache.OpenFiles(D3D_FEATURE_LEVEL_11_0, false));
        EXPECT_TRUE(gs_test::LogCapture::has("Removing existing index file"));
        EXPECT_EQ(cache.EntryCount(), 0u);
        // Down to the version alone: the old entries are removed from the file, not merely skipped
        // in memory.
        EXPECT_EQ(bytesOf(index()).size(), kVersionBytes);
        EXPECT_TRUE(cache.GetShaderBlob(gs_shader_kind::kPixel, kSource, nullptr, "ps_main"));
        EXPECT_EQ(compiler.compiles, 1);
    }
}

TEST_F(ShaderCache11, APartialTrailingEntryIsIgnoredAndOverwritten) {
    makeCacheOfOneShader();
    std::vector<uint8_t> bytes = bytesOf(index());
    // Only 20 of an entry's 64 bytes, making the file 4 + 64 + 20 = 88 bytes long.
    bytes.resize(bytes.size() + 20, 0xEE);  // an entry cut short
    writeBytes(index(), bytes);
    {
        GSShaderCache11 cache;
        ASSERT_TRUE(cache.OpenFiles(D3D_FEATURE_LEVEL_11_0, false));
        EXPECT_EQ(cache.EntryCount(), 1u);
        ASSERT_TRUE(cache.GetShaderBlob(gs_shader_kind::kPixel, kOtherSource, nullptr, "ps_main"));
    }
    // 4 + 2 * 64 = 132 bytes shows the new entry was written over the remnant; appending after it
    // would have given 152 and misaligned the entry.
    EXPECT_EQ(bytesOf(index()).size(), kVersionBytes + 2 * kEntryBytes);
    GSShaderCache11 cache;
    ASSERT_TRUE(cache.OpenFiles(D3D_FEATURE_LEVEL_11_0, false));
    EXPECT_EQ(cache.EntryCount(), 2u);
}

TEST_F(ShaderCache11, BytecodeTheDeviceRefusesIsCompiledOnceMore) {
    makeCacheOfOneShader();
    std::vector<uint8_t> bytecode = bytesOf(blob());
    // The blob keeps its length, so the index still matches it and opening succeeds. The damage
    // shows only when the device is given the bytecode.
    bytecode[0] = 'X';  // no longer a DXBC container
    writeBytes(blob(), bytecode);

    const gs_test::LogCapture log;
    {
        GSShaderCache11 cache;
        CountingCompiler compiler(cache);
        ASSERT_TRUE(cache.OpenFiles(D3D_FEATURE_LEVEL_11_0, false));
        EXPECT_TRUE(cache.PixelShaderFor(s_device.Get(), kSource, nullptr, "ps_main"));
        EXPECT_TRUE(gs_test::LogCapture::has("Failed to create pixel shader: 0x"));
        // The single compile is the replacement for the refused bytecode, since the lookup itself
        // was a hit.
        EXPECT_EQ(compiler.compiles, 1);
        EXPECT_TRUE(cache.PixelShaderFor(s_device.Get(), kSource, nullptr, "ps_main"));
        EXPECT_EQ(compiler.compiles, 1);  // then a hit
    }
    GSShaderCache11 cache;
    CountingCompiler compiler(cache);
    ASSERT_TRUE(cache.OpenFiles(D3D_FEATURE_LEVEL_11_0, false));
    EXPECT_TRUE(cache.PixelShaderFor(s_device.Get(), kSource, nullptr, "ps_main"));
    EXPECT_EQ(compiler.compiles, 0);  // the good entry written after the refused one is the one kept
}

TEST_F(ShaderCache11, AnIndexHeldByAnotherInstanceLeavesTheCacheWithoutFiles) {
    makeCacheOfOneShader();
    const std::vector<uint8_t> before = bytesOf(index());
    // This handle plays the second running instance; while it is open, the cache's own attempt to
    // open the index fails with EACCES.
    std::FILE* other = FsUtil::OpenFile(index().string().c_str(), "r+b");
    ASSERT_NE(other, nullptr);
    const gs_test::LogCapture log;
    GSShaderCache11 cache;
    CountingCompiler compiler(cache);
    // Opening still reports success: without files the cache goes on compiling and just stores
    // nothing on disk.
    EXPECT_TRUE(cache.OpenFiles(D3D_FEATURE_LEVEL_11_0, false));
    EXPECT_TRUE(
        gs_test::LogCapture::has("Failed to open shader cache index with EACCES, are you running two instances?"));
    EXPECT_FALSE(cache.HasFiles());
    EXPECT_TRUE(cache.GetShaderBlob(gs_shader_kind::kPixel, kSource, nullptr, "ps_main"));
    EXPECT_EQ(compiler.compiles, 1);
    // Closed before the comparison, as the index can't be counted on to open for reading while it
    // is held.
    std::fclose(other);
    EXPECT_EQ(bytesOf(index()), before);
}

TEST_F(ShaderCache11, TheDisableOptionWritesNothing) {
    // Has to be set before OpenFiles, which would otherwise create the index. The fixture's
    // environment puts the option back.
    ActiveGSOptions.DisableShaderCache = 1;
    GSShaderCache11 cache;
    EXPECT_TRUE(cache.OpenFiles(D3D_FEATURE_LEVEL_11_0, false));
    EXPECT_TRUE(cache.GetShaderBlob(gs_shader_kind::kPixel, kSource, nullptr, "ps_main"));
    EXPECT_TRUE(std::filesystem::is_empty(m_environment.folder().path()));
}
