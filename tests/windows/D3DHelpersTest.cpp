// The Direct3D helpers on Wine's adapter, registry and compilers.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/Win32Text.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"
#include "moltra/GS/Renderers/DX11/GSFeatureLevelProbe.h"
#include "platform/d3d/Dxc.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

// Wine's one adapter (measured).
constexpr const char* kWineAdapter = "NVIDIA GeForce GTX 470";

// Valid for a pixel target with entry ps_main. The failure cases pass the same text with another
// shader kind, so the source itself is not what makes them fail there.
constexpr const char* kPixelShader = "float4 ps_main(float4 p : SV_Position) : SV_Target0 { return p; }";

// Counts captured lines, not occurrences: a line holding the text twice counts once. This lets a
// test demand exactly one message or none, where has() only tells whether there is one.
size_t linesWith(std::string_view text) {
    size_t n = 0;
    for (const std::string& line : gs_test::LogCapture::lines()) n += line.find(text) != std::string::npos;
    return n;
}

// An adapter whose description is whatever the test says, or whose GetDesc1 fails.
class FakeAdapter final : public IDXGIAdapter1 {
public:
    // Keeps the pointer and not a copy, so the text must outlive the adapter; the tests pass
    // literals.
    explicit FakeAdapter(const wchar_t* description, HRESULT descResult = S_OK)
        : m_description(description), m_descResult(descResult) {}
    // COM callers expect a null pointer along with a failed query, so the output is cleared before
    // the refusal.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts, because the tests keep this object on the stack: no Release may ever delete
    // it, however many references the code under test takes and drops.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumOutputs(UINT, IDXGIOutput**) override { return DXGI_ERROR_NOT_FOUND; }
    HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CheckInterfaceSupport(REFGUID, LARGE_INTEGER*) override { return E_NOTIMPL; }
    // A scripted failure leaves the caller's structure untouched, so a caller that ignores the
    // result would read whatever was there before.
    HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
        if (FAILED(m_descResult)) return m_descResult;
        *desc = {};
        // Description holds 128 characters. At most 127 are copied and the structure was zeroed
        // first, so even a longer text stays terminated.
        wcsncpy(desc->Description, m_description, 127);
        return S_OK;
    }

private:
    const wchar_t* m_description;
    HRESULT m_descResult;
};

// A DXC compiler that only records what it is asked, and refuses.
class RecordingDxcCompiler final : public IDxcCompiler3 {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // As with the adapter above, the object lives on the test's stack and is not owned by its
    // references.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Copies the source bytes and every argument, since the caller's buffers need not outlive the
    // call. It then fails with a null result, so the test needs no real shader output and also
    // sees how the caller handles a refusal.
    HRESULT STDMETHODCALLTYPE Compile(const DxcSourceBuffer* source, LPCWSTR* arguments, UINT32 count,
                                      IDxcIncludeHandler*, REFIID, LPVOID* result) override {
        encoding = source->Encoding;
        sourceText.assign(static_cast<const char*>(source->Ptr), source->Size);
        for (UINT32 i = 0; i < count; ++i) recorded.push_back(Win32WideToUtf8(arguments[i]));
        *result = nullptr;
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE Disassemble(const DxcSourceBuffer*, REFIID, LPVOID*) override { return E_NOTIMPL; }

    std::vector<std::string> recorded;
    std::string sourceText;
    UINT encoding = 0;
};

// The factory must offer at least one adapter: the enumeration result is not looked at, and the
// tests pass the reference straight on to luidOf.
D3DRef<IDXGIAdapter1> firstAdapter(IDXGIFactory5* factory) {
    D3DRef<IDXGIAdapter1> adapter;
    factory->EnumAdapters1(0, adapter.GetAddressOf());
    return adapter;
}

LUID luidOf(IDXGIAdapter1* adapter) {
    DXGI_ADAPTER_DESC1 desc;
    adapter->GetDesc1(&desc);
    return desc.AdapterLuid;
}

// Subkeys of HKLM\SOFTWARE\Microsoft\DirectX that the test writes and removes again.
class DirectXRegistry {
public:
    // Opens the key if it exists and creates it otherwise, so the tests work in a new prefix too.
    DirectXRegistry() {
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\DirectX", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &m_key, nullptr);
    }
    // Removes only the subkeys written through this object and leaves the parent key in place. The
    // deletions go through m_key, so it is closed last.
    ~DirectXRegistry() {
        for (const std::wstring& name : m_written) RegDeleteTreeW(m_key, name.c_str());
        RegCloseKey(m_key);
    }
    // An empty optional leaves that value out of the subkey, which is how a test builds an
    // incomplete adapter entry. The name is remembered for the destructor.
    void write(const wchar_t* name, std::optional<uint64_t> luid, std::optional<uint64_t> version) {
        HKEY subkey;
        RegCreateKeyExW(m_key, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &subkey, nullptr);
        if (luid) RegSetValueExW(subkey, L"AdapterLuid", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&*luid), 8);
        if (version)
            RegSetValueExW(subkey, L"DriverVersion", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&*version), 8);
        RegCloseKey(subkey);
        m_written.emplace_back(name);
    }

private:
    HKEY m_key = nullptr;
    std::vector<std::wstring> m_written;
};

// Packs a LUID the way the registry value holds it: HighPart 1 and LowPart 2 give
// 0x0000000100000002.
uint64_t asQword(const LUID& luid) {
    return (uint64_t{static_cast<uint32_t>(luid.HighPart)} << 32) | luid.LowPart;
}

// Binary mode keeps the line ends as they were written. A file that cannot be opened gives an
// empty string, which is what the dump test's emptiness check relies on.
std::string readFile(const testing_support::TempDir& folder, const std::string& name) {
    std::ifstream in(folder / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(D3DHelpers, AdaptersAreFoundByTheirNames) {
    const gs_test::LogCapture log;
    const D3DRef<IDXGIFactory5> factory = OpenDxgiFactory(false);
    ASSERT_TRUE(factory);
    EXPECT_FALSE(SelectAdapterByName(factory.Get(), ""));
    EXPECT_FALSE(SelectAdapterByName(factory.Get(), "(Default)"));
    EXPECT_EQ(linesWith("not found"), 0u);  // the default is the system's choice: no adapter is asked for

    const D3DRef<IDXGIAdapter1> found = SelectAdapterByName(factory.Get(), kWineAdapter);
    ASSERT_TRUE(found);
    EXPECT_EQ(DescribeAdapterName(found.Get()), kWineAdapter);
    EXPECT_TRUE(gs_test::LogCapture::has("D3D: Found adapter 'NVIDIA GeForce GTX 470'"));

    // Emptied so that the comparison below covers the whole log: one line and nothing else.
    gs_test::LogCapture::clear();
    EXPECT_FALSE(SelectAdapterByName(factory.Get(), "Nonesuch GPU"));
    EXPECT_EQ(gs_test::LogCapture::lines(), (std::vector<std::string>{"Adapter 'Nonesuch GPU' not found."}));
    const D3DRef<IDXGIAdapter1> fallback = PickFirstAdapter(factory.Get(), "Nonesuch GPU");
    ASSERT_TRUE(fallback);
    // Two enumerations may hand out different interface pointers for one adapter, so identity is
    // compared by LUID.
    const LUID first = luidOf(firstAdapter(factory.Get()).Get()), picked = luidOf(fallback.Get());
    EXPECT_EQ(picked.LowPart, first.LowPart);
    EXPECT_EQ(picked.HighPart, first.HighPart);
}

TEST(D3DHelpers, AnAdapterWithoutAUsableDescriptionIsUnknown) {
    const gs_test::LogCapture log;
    FakeAdapter empty(L"");
    EXPECT_EQ(DescribeAdapterName(&empty), "(Unknown)");
    // E_FAIL is 0x80004005, the number expected in the log line. The vendor lookup is given the
    // same failing adapter and must also end in the unknown value.
    FakeAdapter failing(L"never read", E_FAIL);
    EXPECT_EQ(DescribeAdapterName(&failing), "(Unknown)");
    EXPECT_TRUE(gs_test::LogCapture::has("IDXGIAdapter1::GetDesc() returned 80004005"));
    EXPECT_EQ(ClassifyAdapterVendor(&failing), gs_gpu_vendor::kUnknown);
}

TEST(D3DHelpers, DriverVersionComesFromTheLastMatchingRegistryKey) {
    const D3DRef<IDXGIFactory5> factory = OpenDxgiFactory(false);
    const LUID luid = luidOf(firstAdapter(factory.Get()).Get());
    EXPECT_EQ(ReadDriverVersionFromRegistry(luid), "");  // a new prefix has no adapter keys

    // Created after the empty-result check, because its keys would otherwise be found there; they
    // vanish again when the test ends.
    DirectXRegistry registry;
    // Four 16-bit fields from the top: 0x001F is 31, 0x0065 is 101, 0x0010 is 16 and 0x183B is
    // 6203.
    registry.write(L"{0001}", asQword(luid), 0x001F00650010183Bull);
    EXPECT_EQ(ReadDriverVersionFromRegistry(luid), "31.101.16.6203");
    registry.write(L"{0002}", asQword(luid) + 1, 0x0001000200030004ull);  // another adapter's
    registry.write(L"{0003}", asQword(luid), 0x0009000800070006ull);
    registry.write(L"{0004}", asQword(luid), std::nullopt);  // no version: skipped
    EXPECT_EQ(ReadDriverVersionFromRegistry(luid), "9.8.7.6");
}

TEST(D3DHelpers, AutoRendererProbeAsksTheAdapterForItsFeatureLevel) {
    const gs_test::LogCapture log;
    // Wine's adapter is an NVIDIA one reaching 11_0 of the list 12_0, 11_0, 10_0: OpenGL.
    EXPECT_EQ(ProbeFeatureLevelForAutoRenderer(), gs_renderer_kind::kOpenGL);
    // The level is logged in hexadecimal; 0xb000 is Direct3D's value for 11_0.
    EXPECT_TRUE(gs_test::LogCapture::has("D3D11 feature level for autodetection: b000"));
}

TEST(D3DHelpers, CompilerTargetsAndFlagsFollowTheShaderModel) {
    struct Call {
        std::string target;
        UINT flags;
    };
    std::vector<Call> calls;
    HlslCompilers compilers;
    // Notes the target and the first flag word, then passes everything to the real compiler, so
    // the test sees both what was asked and that it compiles.
    compilers.d3dCompile = [&](const void* s, SIZE_T n, const char* name, const D3D_SHADER_MACRO* d, ID3DInclude* i,
                               const char* e, const char* t, UINT f1, UINT f2, ID3DBlob** c, ID3DBlob** r) {
        calls.push_back({t, f1});
        return D3DCompile(s, n, name, d, i, e, t, f1, f2, c, r);
    };
    for (const uint32_t model : {0x40u, 0x41u, 0x50u}) {
        for (const bool debug : {false, true}) {
            const D3DRef<ID3DBlob> code =
                CompileHlslShader(gs_shader_kind::kPixel, model, debug, kPixelShader, nullptr, "ps_main", compilers);
            EXPECT_TRUE(code) << model << debug;
        }
    }
    // Three models times two debug settings, each settled in one attempt. The inner loop runs over
    // debug, so i / 2 selects the model and an odd i is a debug build: call 3 is ps_4_1 with
    // 0x400005.
    ASSERT_EQ(calls.size(), 6u);
    const char* targets[] = {"ps_4_0", "ps_4_1", "ps_5_0"};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].target, targets[i / 2]);
        EXPECT_EQ(calls[i].flags, i % 2 ? 0x400005u : 0x8000u);
    }
}

TEST(D3DHelpers, WarningsOfAGoodCompileAreLogged) {
    const gs_test::LogCapture log;
    HlslCompilers compilers;
    compilers.d3dCompile = [&](const void* s, SIZE_T n, const char* name, const D3D_SHADER_MACRO* d, ID3DInclude* i,
                               const char* e, const char* t, UINT f1, UINT f2, ID3DBlob** c, ID3DBlob** r) {
        const HRESULT hr = D3DCompile(s, n, name, d, i, e, t, f1, f2, c, r);
        const std::string warning = "warning X3206: implicit truncation of vector type";
        // The real compiler may have returned its own message blob; it is released before the
        // pointer is overwritten, or it would leak. The replacement counts the terminating zero in
        // its size. The result stays that of the real, successful compile, which is the only case
        // where text counts as a warning.
        if (*r) (*r)->Release();
        D3DCreateBlob(warning.size() + 1, r);
        std::memcpy((*r)->GetBufferPointer(), warning.c_str(), warning.size() + 1);
        return hr;
    };
    EXPECT_TRUE(CompileHlslShader(gs_shader_kind::kPixel, 0x50, false, kPixelShader, nullptr, "ps_main", compilers));
    EXPECT_TRUE(gs_test::LogCapture::has("'ps_5_0' compiled with warnings:"));
    EXPECT_TRUE(gs_test::LogCapture::has("warning X3206: implicit truncation of vector type"));
}

TEST(D3DHelpers, AFailedCompileLeavesANumberedDumpFile) {
    const windows_test::RendererEnvironment environment;
    const gs_test::LogCapture log;
    // Read before the failures, since the number depends on how many dumps this process has
    // already made. The two failing compiles must then use first and first + 1.
    const int first = NextBadShaderNumber();
    // The pair of null pointers ends the list; without it the reader would run past the array.
    const D3D_SHADER_MACRO defines[] = {{"ALPHA", "1"}, {"BETA", "22"}, {nullptr, nullptr}};
    // A pixel shader's source compiled as a compute shader: E_FAIL.
    EXPECT_FALSE(CompileHlslShader(gs_shader_kind::kCompute, 0x41, false, kPixelShader, defines, "ps_main"));
    EXPECT_TRUE(gs_test::LogCapture::has("D3D: Failed to compile 'cs_4_1':"));
    const std::string dump = readFile(environment.folder(), fmt::format("moltra_bad_shader_{}.txt", first));
    // E_FAIL printed as a signed decimal: 0x80004005 minus 2^32 is -2147467259. Only the head and
    // the tail of the dump are compared, so the compiler's own wording in between is left open.
    const std::string head = std::string(kPixelShader) + "\n\nCompile as cs_4_1 failed: -2147467259\n";
    EXPECT_EQ(dump.substr(0, head.size()), head);
    EXPECT_TRUE(dump.ends_with("\n#define ALPHA 1\n#define BETA 22\n")) << dump;

    EXPECT_FALSE(CompileHlslShader(gs_shader_kind::kPixel, 0x50, false, "not a shader", nullptr, "ps_main"));
    EXPECT_FALSE(readFile(environment.folder(), fmt::format("moltra_bad_shader_{}.txt", first + 1)).empty());
}

// Wine's compiler has no shader model 5.1 (E_NOTIMPL, measured); Direct3D 12 takes 5.0 bytecode for it. This
// program compiles no other 5.1 shader, so the one line comes here.
TEST(D3DHelpers, AShaderModel51TargetIsCompiledFor50WhenTheCompilerLacksIt) {
    const gs_test::LogCapture log;
    std::vector<std::string> targets;
    HlslCompilers compilers;
    compilers.d3dCompile = [&](const void* s, SIZE_T n, const char* name, const D3D_SHADER_MACRO* d, ID3DInclude* i,
                               const char* e, const char* t, UINT f1, UINT f2, ID3DBlob** c, ID3DBlob** r) {
        targets.push_back(t);
        return D3DCompile(s, n, name, d, i, e, t, f1, f2, c, r);
    };
    for (int call = 0; call < 2; ++call)
        EXPECT_TRUE(
            CompileHlslShader(gs_shader_kind::kPixel, 0x51, false, kPixelShader, nullptr, "ps_main", compilers));
    // Each of the two calls tries 5_1 again before falling back, so the refusal is not remembered,
    // yet the message appears only once.
    EXPECT_EQ(targets, (std::vector<std::string>{"ps_5_1", "ps_5_0", "ps_5_1", "ps_5_0"}));
    EXPECT_EQ(linesWith("D3D: shader model 5.1 not available, compiling for 5.0"), 1u);
    EXPECT_FALSE(gs_test::LogCapture::has("Failed to compile"));
}

TEST(D3DHelpers, DxcIsAskedWithThePartsArgumentList) {
    const gs_test::LogCapture log;
    // dxcompiler.dll is no part of Wine: the library is missing from the system and the program folders.
    EXPECT_FALSE(CompileHlslShader(gs_shader_kind::kPixel, 0x65, false, kPixelShader, nullptr, "ps_main"));
    EXPECT_TRUE(gs_test::LogCapture::has("D3D: DXC (dxcompiler.dll) is not available"));

    RecordingDxcCompiler compiler;
    HlslCompilers compilers;
    // Hands out the recorder without adding a reference, which is harmless because its counts are
    // fixed. The two GUID checks pin the class and the interface that are requested.
    compilers.dxcCreateInstance = [&](REFCLSID clsid, REFIID iid, void** object) {
        EXPECT_TRUE(IsEqualGUID(clsid, kClsidDxcCompiler));
        EXPECT_TRUE(IsEqualGUID(iid, __uuidof(IDxcCompiler3)));
        *object = static_cast<IDxcCompiler3*>(&compiler);
        return S_OK;
    };
    const D3D_SHADER_MACRO defines[] = {{"A", "1"}, {"B", "2"}, {nullptr, nullptr}};
    gs_test::LogCapture::clear();
    EXPECT_FALSE(CompileHlslShader(gs_shader_kind::kVertex, 0x65, true, kPixelShader, defines, "vs_main", compilers));
    // Macros come first in their given order, then entry and target. Model 0x65 splits into 6 and
    // 5 for vs_6_5, and the options from -Od on come with the debug argument being true.
    EXPECT_EQ(compiler.recorded, (std::vector<std::string>{"-DA=1", "-DB=2", "-E", "vs_main", "-T", "vs_6_5", "-Od",
                                                           "-Zi", "-Zss", "-Qembed_debug"}));
    EXPECT_EQ(compiler.sourceText, kPixelShader);
    // 65001 is the Windows code page number for UTF-8.
    EXPECT_EQ(compiler.encoding, 65001u);
    EXPECT_TRUE(gs_test::LogCapture::has("Compiler Failed"));
}
