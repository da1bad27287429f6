// The system's parts of the Direct3D helpers: the registry's driver versions, the outputs of exclusive fullscreen
// and the two HLSL compilers.

#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"

#include <d3d11_1.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/Console.h"
#include "common/ErrorDesc.h"
#include "common/SharedLibrary.h"
#include "common/Win32Text.h"
#include "moltra/GS/GSGlobals.h"
#include "platform/d3d/Dxc.h"

// The numbers the devices use, as the platform's headers have them.
static_assert(d3d_value::kErrorNotFound == static_cast<uint32_t>(DXGI_ERROR_NOT_FOUND));
static_assert(d3d_value::kErrorDeviceRemoved == static_cast<uint32_t>(DXGI_ERROR_DEVICE_REMOVED));
static_assert(d3d_value::kErrorDeviceReset == static_cast<uint32_t>(DXGI_ERROR_DEVICE_RESET));
static_assert(d3d_value::kCompileOptimizationLevel3 == D3DCOMPILE_OPTIMIZATION_LEVEL3);
static_assert(d3d_value::kCompileDebug ==
              (D3DCOMPILE_DEBUG | D3DCOMPILE_SKIP_OPTIMIZATION | D3DCOMPILE_DEBUG_NAME_FOR_SOURCE));
static_assert(d3d_value::kCreateFactoryDebug == DXGI_CREATE_FACTORY_DEBUG);
static_assert(d3d_value::kSwapChainFlagAllowTearing == DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING);
static_assert(d3d_value::kSwapChainFlagAllowModeSwitch == DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH);
static_assert(d3d_value::kPresentAllowTearing == DXGI_PRESENT_ALLOW_TEARING);
static_assert(d3d_value::kWindowAssociationNoWindowChanges == DXGI_MWA_NO_WINDOW_CHANGES);
static_assert(d3d_value::kFormatSupportTexture2D == D3D11_FORMAT_SUPPORT_TEXTURE2D);
static_assert(d3d_value::kFormatSupportRenderTarget == D3D11_FORMAT_SUPPORT_RENDER_TARGET);
static_assert(d3d_value::kFormatSupportBlendable == D3D11_FORMAT_SUPPORT_BLENDABLE);
static_assert(d3d_value::kFormatSupportTypedUnorderedAccessView == D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW);
static_assert(d3d_value::kFeatureLevel10_0 == D3D_FEATURE_LEVEL_10_0 &&
              d3d_value::kFeatureLevel10_1 == D3D_FEATURE_LEVEL_10_1 &&
              d3d_value::kFeatureLevel11_0 == D3D_FEATURE_LEVEL_11_0 &&
              d3d_value::kFeatureLevel11_1 == D3D_FEATURE_LEVEL_11_1 &&
              d3d_value::kFeatureLevel12_0 == D3D_FEATURE_LEVEL_12_0);
// The same define list is read as D3D_SHADER_MACRO by the compiler and as ShaderMacroEntry by the
// report and the DXC arguments. Equal size and field offsets are what make the two views
// interchangeable.
static_assert(sizeof(ShaderMacroEntry) == sizeof(D3D_SHADER_MACRO) &&
              offsetof(ShaderMacroEntry, name) == offsetof(D3D_SHADER_MACRO, Name) &&
              offsetof(ShaderMacroEntry, definition) == offsetof(D3D_SHADER_MACRO, Definition));

namespace {

constexpr const wchar_t* kDirectXKey = L"SOFTWARE\\Microsoft\\DirectX";
// Refresh rates go to DXGI as a fraction over 1000, which keeps three decimals: 59.5 Hz becomes
// 59500/1000.
constexpr float kRefreshRateDenominator = 1000.0f;
constexpr uint32_t kShaderModel50 = 0x50;
constexpr uint32_t kShaderModel51 = 0x51;

// HRESULT is signed, and fmt would print a failure code in hexadecimal as a negative number; the
// unsigned form gives the usual eight digits.
uint32_t code(HRESULT hr) {
    return static_cast<uint32_t>(hr);
}

// Stops at the first null or at the end of the buffer, so text without a terminator is not read
// past its end. A null blob gives an empty string, which the caller takes as no messages.
std::string blobText(ID3DBlob* blob) {
    if (!blob) return {};
    const char* text = static_cast<const char*>(blob->GetBufferPointer());
    return std::string(text, strnlen(text, blob->GetBufferSize()));
}

// dxcompiler.dll, opened once on first use from the system or the program folder.
DxcCreateInstanceProc systemDxcCreateInstance() {
    // Static so that the library stays loaded for as long as the entry point may be called. The
    // initialiser of the entry runs once, so a failed load is remembered as null and not tried
    // again.
    static SharedLibrary library;
    static DxcCreateInstanceProc entry = [] {
        DxcCreateInstanceProc found = nullptr;
        if (library.Open("dxcompiler.dll", nullptr)) library.GetSymbol("DxcCreateInstance", &found);
        return found;
    }();
    return entry;
}

// Gives no value when the entry is absent or is not a 64-bit one, so callers can't mistake a
// failed read for a stored zero.
std::optional<uint64_t> readQword(HKEY key, const wchar_t* subkey, const wchar_t* value) {
    uint64_t data = 0;
    DWORD size = sizeof data;
    if (RegGetValueW(key, subkey, value, RRF_RT_QWORD, nullptr, &data, &size) != ERROR_SUCCESS) return std::nullopt;
    return data;
}

}  // namespace

std::string ReadDriverVersionFromRegistry(const LUID& luid) {
    HKEY directX;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDirectXKey, 0, KEY_READ, &directX) != ERROR_SUCCESS) return {};
    std::string version;
    DWORD subkeys = 0, longestName = 0;
    if (RegQueryInfoKeyW(directX, nullptr, nullptr, nullptr, &subkeys, &longestName, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) == ERROR_SUCCESS) {
        // The longest length reported by the registry leaves out the terminating null, hence one
        // more character.
        std::wstring subkey(longestName + 1, L'\0');
        for (DWORD i = 0; i < subkeys; ++i) {
            // Set again for each subkey, because the call replaces it with the length of the name
            // it read; a short name would otherwise shrink the buffer size offered for the next
            // one.
            DWORD length = longestName + 1;
            if (RegEnumKeyExW(directX, i, subkey.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                continue;
            const std::optional<uint64_t> adapterLuid = readQword(directX, subkey.c_str(), L"AdapterLuid");
            // The LUID is stored as one 64-bit number: the low half is compared unsigned and the
            // high half signed, as the fields of LUID are typed.
            if (!adapterLuid || static_cast<uint32_t>(*adapterLuid) != luid.LowPart ||
                static_cast<int32_t>(*adapterLuid >> 32) != luid.HighPart)
                continue;
            // Every matching subkey is read: the last one wins.
            if (const std::optional<uint64_t> v = readQword(directX, subkey.c_str(), L"DriverVersion"))
                version = fmt::format("{}.{}.{}.{}", (*v >> 48) & 0xFFFF, (*v >> 32) & 0xFFFF, (*v >> 16) & 0xFFFF,
                                      *v & 0xFFFF);
        }
    }
    // Every path after the successful open reaches this line, so the key is closed even when the
    // query fails.
    RegCloseKey(directX);
    return version;
}

// Finds the output that shows the window, then the display mode closest to the request. The
// caller's output reference is set only on success and then shares ownership of the output.
bool FindFullscreenOutputMode(IDXGIFactory5* factory, HWND window, uint32_t width, uint32_t height, float refreshRate,
                              DXGI_FORMAT format, DXGI_MODE_DESC* mode, D3DRef<IDXGIOutput>* output) {
    // The nearest monitor is taken when the window lies on none, so there is a monitor to look for
    // even with the window off screen.
    const HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
    D3DRef<IDXGIOutput> chosen, fallback;
    for (UINT a = 0; !chosen; ++a) {
        D3DRef<IDXGIAdapter1> adapter;
        const HRESULT hr = factory->EnumAdapters1(a, adapter.GetAddressOf());
        if (hr == DXGI_ERROR_NOT_FOUND) break;
        if (FAILED(hr)) continue;
        for (UINT o = 0;; ++o) {
            D3DRef<IDXGIOutput> candidate;
            const HRESULT outputResult = adapter->EnumOutputs(o, candidate.GetAddressOf());
            if (outputResult == DXGI_ERROR_NOT_FOUND) break;
            DXGI_OUTPUT_DESC desc;
            if (FAILED(outputResult) || FAILED(candidate->GetDesc(&desc))) continue;
            // Remembers the first output with a readable description, on whichever adapter, for a
            // window whose monitor no output claims.
            if (!fallback) fallback = candidate;
            if (desc.Monitor == monitor) {
                chosen = candidate;
                break;
            }
        }
    }
    if (!chosen) {
        if (!fallback) {
            ConsoleErrorf("No DXGI output found. Can't use exclusive fullscreen.");
            return false;
        }
        ConsoleWarningf("No DXGI output found for window, using first.");
        chosen = fallback;
    }

    // Scanline order and scaling stay zero, which DXGI reads as unspecified, so they do not narrow
    // the match.
    DXGI_MODE_DESC requested{};
    requested.Width = width;
    requested.Height = height;
    requested.RefreshRate.Numerator = static_cast<UINT>(std::floor(refreshRate * kRefreshRateDenominator));
    requested.RefreshRate.Denominator = static_cast<UINT>(kRefreshRateDenominator);
    requested.Format = format;
    // With no device given, DXGI considers only modes of the requested format.
    if (const HRESULT hr = chosen->FindClosestMatchingMode(&requested, mode, nullptr); FAILED(hr)) {
        ConsoleWriteFormatted(kLevelError, kColorError, "Failed to find closest matching mode, hr={:08X}", code(hr));
        return false;
    }
    *output = chosen;
    return true;
}

// Compiles to bytecode, or reports the failure and returns null. An entry point supplied in the
// compilers argument takes the place of the linked D3DCompile.
D3DRef<ID3DBlob> CompileWithD3DCompiler(uint32_t kind, uint32_t shaderModel, bool debug, std::string_view source,
                                        const D3D_SHADER_MACRO* defines, const char* entryPoint,
                                        const HlslCompilers& compilers) {
    const HlslCompilers::D3DCompileEntry compile =
        compilers.d3dCompile ? compilers.d3dCompile : HlslCompilers::D3DCompileEntry(&D3DCompile);
    const char* target = ShaderTargetProfile(shaderModel, kind);
    D3DRef<ID3DBlob> bytecode, errorBlob;
    // Captures the target by reference, so a second run uses the changed profile. Both blobs are
    // released before each run, which keeps the first attempt's errors out of the second's report.
    const auto run = [&] {
        return compile(source.data(), source.size(), "0", defines, nullptr, entryPoint, target,
                       ShaderCompileFlags(debug), 0, bytecode.ReleaseAndGetAddressOf(),
                       errorBlob.ReleaseAndGetAddressOf());
    };
    HRESULT hr = run();
    // E_NOTIMPL is taken to mean that the compiler does not know 5.1. Only code 0x51 is retried;
    // 0x60 to 0x64 also ask for a 5.1 profile but go straight to the failure report.
    if (hr == E_NOTIMPL && shaderModel == kShaderModel51) {
        static bool s_reported = false;
        if (!std::exchange(s_reported, true)) ConsoleWarningf("D3D: shader model 5.1 not available, compiling for 5.0");
        target = ShaderTargetProfile(kShaderModel50, kind);
        hr = run();
    }
    const std::string errors = blobText(errorBlob.Get());
    if (FAILED(hr)) {
        // Names the profile of the last attempt, so after a fallback the report says 5.0 and not
        // 5.1.
        ReportBadShader(source, target, hr, errors, AsMacroEntries(defines));
        return nullptr;
    }
    if (!errors.empty()) ConsoleWarningf("'%s' compiled with warnings:\n%s", target, errors.c_str());
    return bytecode;
}

// Compiles through DXC and hands the result back as an ID3DBlob, the same type the other compiler
// gives. The shader model serves only to name the target in messages; the arguments themselves fix
// 6.5.
D3DRef<ID3DBlob> CompileWithDxc(uint32_t kind, uint32_t shaderModel, bool debug, std::string_view source,
                                const D3D_SHADER_MACRO* defines, const char* entryPoint,
                                const HlslCompilers& compilers) {
    const HlslCompilers::DxcCreateEntry create = compilers.dxcCreateInstance
                                                     ? compilers.dxcCreateInstance
                                                     : HlslCompilers::DxcCreateEntry(systemDxcCreateInstance());
    D3DRef<IDxcCompiler3> compiler;
    if (!create ||
        FAILED(create(kClsidDxcCompiler, __uuidof(IDxcCompiler3), reinterpret_cast<void**>(compiler.GetAddressOf())))) {
        ConsoleErrorf("D3D: DXC (dxcompiler.dll) is not available");
        return nullptr;
    }

    std::vector<std::wstring> arguments;
    for (const std::string& a : DxcArguments(kind, debug, AsMacroEntries(defines), entryPoint))
        arguments.push_back(Utf8ToWin32Wide(a));
    // Filled only after the strings are complete: growing the first vector moves its strings and
    // would leave earlier pointers dangling. Both vectors must live until Compile returns.
    std::vector<LPCWSTR> argumentPointers;
    for (const std::wstring& a : arguments) argumentPointers.push_back(a.c_str());

    const DxcSourceBuffer buffer{source.data(), source.size(), kDxcCodePageUtf8};
    D3DRef<IDxcResult> result;
    // Failure here means that the compiler could not run; errors in the shader itself come back
    // through the result's status below.
    if (FAILED(compiler->Compile(&buffer, argumentPointers.data(), static_cast<UINT32>(argumentPointers.size()),
                                 nullptr, __uuidof(IDxcResult), reinterpret_cast<void**>(result.GetAddressOf())))) {
        ConsoleInfof("Compiler Failed");
        return nullptr;
    }

    std::string errors;
    D3DRef<IDxcBlobUtf8> errorBlob;
    if (SUCCEEDED(result->GetOutput(DxcOutErrors, __uuidof(IDxcBlobUtf8),
                                    reinterpret_cast<void**>(errorBlob.GetAddressOf()), nullptr)) &&
        errorBlob)
        errors.assign(errorBlob->GetStringPointer(), errorBlob->GetStringLength());
    // Starts as a failure, so a status that can't be read counts as a failed compile.
    HRESULT status = E_FAIL;
    result->GetStatus(&status);
    const char* target = ShaderTargetProfile(shaderModel, kind);
    if (FAILED(status)) {
        ReportBadShader(source, target, status, errors, AsMacroEntries(defines));
        return nullptr;
    }
    if (!errors.empty()) ConsoleWarningf("'%s' compiled with warnings:\n%s", target, errors.c_str());

    D3DRef<IDxcBlob> object;
    D3DRef<ID3DBlob> bytecode;
    if (FAILED(result->GetOutput(DxcOutObject, __uuidof(IDxcBlob), reinterpret_cast<void**>(object.GetAddressOf()),
                                 nullptr)) ||
        !object || FAILED(D3DCreateBlob(object->GetBufferSize(), bytecode.GetAddressOf())))
        return nullptr;
    // Copied into a blob of its own, so the bytecode does not depend on the DXC result, which is
    // released on return.
    std::memcpy(bytecode->GetBufferPointer(), object->GetBufferPointer(), object->GetBufferSize());
    return bytecode;
}

// Carries over refresh rate, scanline order and scaling. Width and height have no place in this
// structure, so the caller must put them in the swap chain's own description.
DXGI_SWAP_CHAIN_FULLSCREEN_DESC ExclusiveFullscreenDesc(const DXGI_MODE_DESC& mode) {
    DXGI_SWAP_CHAIN_FULLSCREEN_DESC fullscreen{};
    fullscreen.RefreshRate = mode.RefreshRate;
    fullscreen.ScanlineOrdering = mode.ScanlineOrdering;
    fullscreen.Scaling = mode.Scaling;
    fullscreen.Windowed = FALSE;
    return fullscreen;
}
