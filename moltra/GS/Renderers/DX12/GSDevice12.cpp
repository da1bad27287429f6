// GSDevice12: creation, the feature checks, and the slots whose work this device does not perform.

#include "moltra/GS/Renderers/DX12/GSDevice12.h"

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/Console.h"
#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"
#include "moltra/GS/Renderers/DX12/D3D12Builders.h"
#include "moltra/GS/Renderers/DX12/GSDownloadTexture12.h"

namespace {

constexpr uint32_t kQualcommVendorId = 0x4D4F4351;
constexpr uint32_t kMaxTextureSize = 16384;
constexpr uint8_t kNullTextureUsage = 14;  // render target, simultaneous access, storage
// The usage the null texture falls back to when the runtime cannot make the aliasing pair of simultaneous access.
constexpr uint8_t kNullTextureFallbackUsage = 10;
constexpr uint32_t kFirstAgilityWithoutOldFilters = 619;
// The debug layer's messages about this renderer's deliberate use of the API; the last two only before SDK 619.
constexpr uint32_t kDeniedDebugMessages[] = {820, 821, 679, 245, 695, 1334, 1358};
// Tried from the highest down, because a runtime that does not know a shader model fails the query
// instead of answering with a lower one. One that stops at 6.2 fails 0x65, 0x64 and 0x63 and
// answers at 0x62.
constexpr D3D_SHADER_MODEL kShaderModelsToTry[] = {
    static_cast<D3D_SHADER_MODEL>(0x65), static_cast<D3D_SHADER_MODEL>(0x64), static_cast<D3D_SHADER_MODEL>(0x63),
    static_cast<D3D_SHADER_MODEL>(0x62), static_cast<D3D_SHADER_MODEL>(0x61), static_cast<D3D_SHADER_MODEL>(0x60)};
constexpr D3D_SHADER_MODEL kShaderModel51 = static_cast<D3D_SHADER_MODEL>(0x51);

// The process applies an Agility SDK at most once.
bool s_agilityApplied = false;

const char* supported(bool yes) {
    return yes ? "Supported" : "Not Supported";
}

// Both bits must be present: the format has to exist as a 2D texture and be readable through a
// sampler. A query that fails counts as no support.
bool formatSampleable(ID3D12Device* device, DXGI_FORMAT format) {
    constexpr UINT kTexture2D = D3D12_FORMAT_SUPPORT1_TEXTURE2D;
    constexpr UINT kShaderSample = D3D12_FORMAT_SUPPORT1_SHADER_SAMPLE;
    D3D12_FEATURE_DATA_FORMAT_SUPPORT support{format, D3D12_FORMAT_SUPPORT1_NONE, D3D12_FORMAT_SUPPORT2_NONE};
    return SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, &support, sizeof support)) &&
           (support.Support1 & (kTexture2D | kShaderSample)) == (kTexture2D | kShaderSample);
}

bool formatTypedStorage(ID3D12Device* device, DXGI_FORMAT format) {
    D3D12_FEATURE_DATA_FORMAT_SUPPORT support{format, D3D12_FORMAT_SUPPORT1_NONE, D3D12_FORMAT_SUPPORT2_NONE};
    return SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, &support, sizeof support)) &&
           (support.Support1 & D3D12_FORMAT_SUPPORT1_TYPED_UNORDERED_ACCESS_VIEW) != 0;
}

// The format string must hold one placeholder for a string, since the flag is passed on as
// "Supported" or "Not Supported".
void logFeature(fmt::format_string<const char*> format, bool yes) {
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, format, supported(yes));
}

// Makes the D3D12 core in the program's "D3D12" folder the process-wide runtime. Each failure
// returns with s_agilityApplied still clear, so the system's runtime stays in use and the next
// device creation tries again.
void loadAgilitySDK() {
    if (s_agilityApplied) return;
    // GetModuleHandleW neither loads the library nor adds a reference, so nothing is released
    // here, and a process without d3d12.dll loaded simply leaves.
    const HMODULE d3d12 = GetModuleHandleW(L"d3d12.dll");
    if (!d3d12) return;
    const auto getInterface =
        reinterpret_cast<PFN_D3D12GetInterface>(reinterpret_cast<void*>(GetProcAddress(d3d12, "D3D12GetInterface")));
    D3DRef<ID3D12SDKConfiguration1> configuration;
    if (!getInterface ||
        FAILED(getInterface(kClsidD3D12SDKConfiguration, D3D12_IID_PPV(ID3D12SDKConfiguration1, configuration)))) {
        ConsoleErrorf("D3D12: Agility SDK configuration is not available");
        return;
    }

    const std::string folder = PathUtil::Join(PathUtil::GetDirectory(FsUtil::GetProgramPath()), "D3D12") + "/";
    const std::string core = PathUtil::Join(folder, "D3D12Core.dll");
    // The runtime is asked for by the minor number of the core's own file version. A missing file,
    // an unreadable version and a minor number of 0 all give 0, which means there is nothing to
    // apply.
    const uint16_t version = FsUtil::FileExists(core.c_str()) ? GSDevice12::GetFileMinorVersion(core) : 0;
    if (version == 0) return;
    // The folder in the system's canonical form, as the runtime compares it.
    const std::string canonical = std::filesystem::path(folder).lexically_normal().make_preferred().string();
    D3DRef<ID3D12DeviceFactory> factory;
    if (const HRESULT hr =
            configuration->CreateDeviceFactory(version, canonical.c_str(), D3D12_IID_PPV(ID3D12DeviceFactory, factory));
        FAILED(hr)) {
        ConsoleWriteFormatted(kLevelInfo, kColorError, "D3D12: Unable to load provided Agility SDK {:08X}",
                              D3D12ResultCode(hr));
        return;
    }
    // Until this call the factory affects only devices made through it; afterwards the global
    // D3D12 entry points, which CreateDevice uses, follow it too.
    if (const HRESULT hr = factory->ApplyToGlobalState(); FAILED(hr)) {
        ConsoleWriteFormatted(kLevelInfo, kColorError, "D3D12: Unable to apply provided Agility SDK {:08X}",
                              D3D12ResultCode(hr));
        return;
    }
    s_agilityApplied = true;
}

}  // namespace

// Only stores the function that makes the object. The device itself comes into being when that
// function runs, and it is usable only after InitializeDevice has returned true.
void GSRegisterDevice12() {
    GSSetDeviceFactory(gs_render_api::kD3D12, [] { return std::make_unique<GSDevice12>(); });
}

// Builds the device in dependency order and stops at the first step that fails, leaving what was
// already made in the members. Missing shader bytecode that set-up can do without does not count
// as a failure, and neither does a shader cache that will not open.
bool GSDevice12::InitializeDevice(uint8_t vsyncMode, bool allowThrottle) {
    if (!GSDevice::InitializeDevice(vsyncMode, allowThrottle)) return false;
    uint32_t vendorId = 0;
    if (!CreateDevice(&vendorId)) return false;
    // Has to follow CreateDevice, whose device, DXGI factory and allocator it queries, and to
    // precede the rest: the texture formats below depend on m_castingFullyTypedFormats and the
    // shader cache on m_shaderModel.
    CheckFeatures(vendorId);
    name = m_adapter ? DescribeAdapterName(m_adapter.Get()) : "(Unknown)";

    m_srvHeap.Create(m_device.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kFixedSrvDescriptors, false);
    m_rtvHeap.Create(m_device.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_RTV, kFixedRtvDescriptors, false);
    m_dsvHeap.Create(m_device.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_DSV, kFixedDsvDescriptors, false);
    m_samplerHeap.Create(m_device.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, kFixedSamplerDescriptors, false);

    // The command lists must exist before the null texture below, because its clear is recorded on
    // the main list.
    if (!CreateCommandLists() || !CreateTimestampQueries() || !CreatePipelineStatisticsQueries()) return false;
    if (!ObtainRenderWindow()) return false;
    // A window description of kind None is valid: set-up goes on without a swap chain.
    if (window.kind != RenderWindowDesc::None && !CreateSwapChain()) return false;

    // The member is emptied before the old texture is destroyed, so a second initialization
    // neither leaks it nor leaves a dangling pointer if creation then fails.
    delete std::exchange(m_nullTexture, nullptr);
    const D3D12TextureFormats rgba = D3D12FormatsOf(gs_texture_format::kColor, m_castingFullyTypedFormats);
    // Usage 14 is tried first, then 10, which drops only the simultaneous-access bit (14 - 10 =
    // 4). The first texture made ends the loop; if both fail, the pointer is null and set-up fails
    // below.
    for (const uint8_t usage : {kNullTextureUsage, kNullTextureFallbackUsage}) {
        m_nullTexture = GSTexture12::Create(*this, usage, gs_texture_format::kColor, 1, 1, 1, rgba.resource, rgba.srv,
                                            rgba.rtv, DXGI_FORMAT_UNKNOWN, rgba.uav);
        if (m_nullTexture) break;
    }
    if (!m_nullTexture) {
        GsHost::ReportError("GS", "Failed to create dummy texture");
        return false;
    }
    // Cleared to zero once: shaders read it wherever a draw leaves a slot unfilled.
    m_nullTexture->clearValue = 0;
    // The clear is recorded first and the transition last, so the texture ends in the state in
    // which pixel shaders read it.
    m_nullTexture->CommitClear(MainCommandList());
    m_nullTexture->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);

    // Only the text is loaded here, since hardware-draw shaders are compiled from it as selectors
    // need them. Reading it now turns a missing file into a set-up error instead of a failure at
    // the first draw.
    const std::optional<std::string> tfx = LoadShaderSourceFile("shaders/dx11/tfx.fx");
    if (!tfx) {
        GsHost::ReportError("GS", "Failed to read shaders/dx11/tfx.fx.");
        return false;
    }
    m_tfxSource = *tfx;
    if (!m_shaderCache.Open(m_shaderModel, ActiveGSOptions.UseDebugDevice))
        ConsoleWarningf("D3D12: Shader cache failed to open.");
    // Comes before the pipelines, because a pipeline state is created against a root signature.
    if (!CreateRootSignatures()) {
        GsHost::ReportError("GS", "Failed to create pipeline layouts");
        return false;
    }
    if (!CreateStreamBuffers()) return false;
    // The chain stops at the first group that fails, so later groups are not attempted and the one
    // message covers all of them.
    if (!CompileConvertPipelines() || !CompilePresentPipelines() || !CompileInterlacePipelines() ||
        !CompileMergePipelines() || !CompilePostProcessingPipelines()) {
        GsHost::ReportError("GS", "Failed to compile utility pipelines");
        return false;
    }
    if (!CompileCASPipelines() || !CompileImGuiPipeline()) return false;

    // All five texture slots start on the null texture's view, so a draw that sets only some of
    // them still has valid descriptors in the others. The storage slots get an empty handle if the
    // texture has no unordered-access view.
    m_textureSlots.fill(m_nullTexture->Srv());
    m_storageSlots.fill(m_nullTexture->Uav().Valid() ? m_nullTexture->Uav() : D3D12DescriptorHandle{});
    m_drawSamplerKey = SamplerKey{0};
    // Nothing is bound on the command list yet, so every state bit is raised. Together with the
    // root signature kind None and the emptied descriptor groups, this makes the first draw bind
    // everything instead of trusting remembered values.
    m_dirtyState |= d3d12_dirty::kAll;
    m_rootSignatureKind = RootSignatureKind::None;
    for (D3D12DescriptorHandle& group : m_cachedGroups) group.Clear();
    InitializeSamplers();
    if (m_stencilReference != 1) {
        m_stencilReference = 1;
        m_dirtyState |= d3d12_dirty::kStencilReference;
    }
    return true;
}

// Makes the objects the rest of set-up stands on: DXGI factory, adapter, device, direct queue,
// allocator, fence and its event. vendorId is written only when an adapter was selected by name,
// so the caller sets it to 0 beforehand.
bool GSDevice12::CreateDevice(uint32_t* vendorId) {
    bool debug = ActiveGSOptions.UseDebugDevice;
    m_dxgiFactory = OpenDxgiFactory(debug);
    if (!m_dxgiFactory) return false;

    m_adapter = SelectAdapterByName(m_dxgiFactory.Get(), ActiveGSOptions.AdapterName);
    if (m_adapter) {
        DXGI_ADAPTER_DESC1 desc;
        *vendorId = SUCCEEDED(m_adapter->GetDesc1(&desc)) ? desc.VendorId : 0;
    }

    // Must stay ahead of the debug layer and the device, which both come from whichever runtime is
    // global when they are requested.
    loadAgilitySDK();

    // The debug layer has to be enabled before the device is created, as enabling it afterwards
    // removes the device. If it is unavailable, debug is cleared so that the message filter
    // further down is not installed either.
    if (debug) {
        D3DRef<ID3D12Debug1> debugLayer;
        if (const HRESULT hr = D3D12GetDebugInterface(D3D12_IID_PPV(ID3D12Debug1, debugLayer)); SUCCEEDED(hr)) {
            debugLayer->EnableDebugLayer();
            debugLayer->SetEnableGPUBasedValidation(TRUE);
        } else {
            ConsoleErrorf("D3D12: Debug layer requested but not available.");
            debug = false;
        }
    }

    // libvkd3d-utils' D3D12CreateDevice is a macro: its arguments are written out.
    if (const HRESULT hr = D3D12CreateDevice(m_adapter.Get(), D3D_FEATURE_LEVEL_11_0, D3D12_IID(ID3D12Device),
                                             reinterpret_cast<void**>(m_device.ReleaseAndGetAddressOf()));
        FAILED(hr)) {
        ConsoleErrorf("D3D12: Failed to create device: %08X", D3D12ResultCode(hr));
        return false;
    }

    // With no adapter selected, the runtime picked its default one. The device's LUID leads back
    // to it, so that the allocator and the name lookup have an adapter to work with. A failed
    // lookup is logged and m_adapter stays null.
    if (!m_adapter) {
        LUID luid;
        m_device->GetAdapterLuid(&luid);
        if (m_test.failLuidLookup ||
            FAILED(m_dxgiFactory->EnumAdapterByLuid(luid, D3D12_IID_PPV(IDXGIAdapter1, m_adapter)))) {
            m_adapter = nullptr;
            ConsoleErrorf("D3D12: Failed to get lookup adapter by device LUID");
        }
    }

    // Stays 0 when the runtime has no device configuration interface, which the filter choice
    // below treats as an old SDK.
    m_agilityVersion = 0;
    if (D3DRef<ID3D12DeviceConfiguration> configuration;
        SUCCEEDED(m_device->QueryInterface(D3D12_IID_PPV(ID3D12DeviceConfiguration, configuration)))) {
        D3D12_DEVICE_CONFIGURATION_DESC desc;
        m_agilityVersion = configuration->GetDesc(&desc)->SDKVersion;
        ConsoleWriteFormatted(kLevelInfo, kColorDefault, "D3D12: Agility version: {}", m_agilityVersion);
    }

    if (debug) {
        // The count cuts the list from its end: version 614, or 0 for unknown, passes all seven
        // ids, while 619 passes five and leaves out 1334 and 1358.
        const uint32_t denied = m_agilityVersion >= kFirstAgilityWithoutOldFilters ? 5 : 7;
        InstallD3D12InfoQueueFilter(m_device.Get(), kDeniedDebugMessages, denied);
    }

    // The zeroed description means a direct queue of normal priority on the default node.
    const D3D12_COMMAND_QUEUE_DESC queueDesc{};
    if (const HRESULT hr = m_device->CreateCommandQueue(&queueDesc, D3D12_IID_PPV(ID3D12CommandQueue, m_commandQueue));
        FAILED(hr)) {
        ConsoleErrorf("D3D12: Failed to create command queue: %08X", D3D12ResultCode(hr));
        return false;
    }

    D3D12Alloc::ALLOCATOR_DESC allocatorDesc;
    // Single-threaded means the allocator takes no locks, so allocations must be made and released
    // on the GS thread. Without zeroing, new default-heap memory has undefined contents until it
    // is cleared or written, so no code may count on zeros.
    allocatorDesc.Flags =
        D3D12Alloc::ALLOCATOR_FLAG_SINGLETHREADED | D3D12Alloc::ALLOCATOR_FLAG_DEFAULT_POOLS_NOT_ZEROED;
    allocatorDesc.pDevice = m_device.Get();
    allocatorDesc.pAdapter = m_adapter.Get();
    if (const HRESULT hr = D3D12Alloc::CreateAllocator(&allocatorDesc, m_allocator.ReleaseAndGetAddressOf());
        FAILED(hr)) {
        ConsoleErrorf("D3D12: CreateAllocator() failed with HRESULT %08X", D3D12ResultCode(hr));
        return false;
    }

    if (const HRESULT hr =
            m_device->CreateFence(m_completedFenceValue, D3D12_FENCE_FLAG_NONE, D3D12_IID_PPV(ID3D12Fence, m_fence));
        FAILED(hr)) {
        ConsoleErrorf("D3D12: Failed to create fence: %08X", D3D12ResultCode(hr));
        return false;
    }
    // An auto-reset event, initially unsignalled: a wait that succeeds consumes the signal, so the
    // next wait cannot return on an old one.
    m_fenceEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_fenceEvent) {
        ConsoleErrorf("D3D12: Failed to create fence event: %08X", static_cast<uint32_t>(GetLastError()));
        return false;
    }
    return true;
}

uint16_t GSDevice12::GetFileMinorVersion(const std::string& path) {
    const std::wstring widePath = D3D12Utf8ToSystemWide(path);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(widePath.c_str(), &handle);
    if (size == 0) return 0;
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoW(widePath.c_str(), handle, size, block.data())) return 0;
    void* value = nullptr;
    UINT length = 0;
    // The path "\\" asks for the root block, a VS_FIXEDFILEINFO. The returned pointer points into
    // block, so the value has to be read while the vector is alive.
    if (!VerQueryValueW(block.data(), L"\\", &value, &length) || !value || length < sizeof(VS_FIXEDFILEINFO)) return 0;
    return static_cast<uint16_t>(static_cast<const VS_FIXEDFILEINFO*>(value)->dwFileVersionMS & 0xFFFF);
}

// Fills the feature flags and capability members from fixed choices, options and runtime queries.
// The query structures start zeroed, so a query that fails reads as "not supported". Some later
// answers build on earlier ones, so the order matters.
void GSDevice12::CheckFeatures(uint32_t vendorId) {
    using namespace gs_device_feature;
    const GSRenderOptions& options = ActiveGSOptions;
    ID3D12Device* device = m_device.Get();

    SetFeature(kPointSamplerWorkaround, false);
    SetFeature(kVsExpand, !options.DisableVertexShaderExpand);
    SetFeature(kPrimitiveId, true);
    // Only the value 0 turns texture barriers off; any other value leaves them on.
    SetFeature(kTextureBarrier, options.DeviceFeatureOverrideA != 0);
    SetFeature(kFramebufferCopy, false);
    SetFeature(kProvokingVertexLast, false);
    SetFeature(kPointExpand, false);
    SetFeature(kLineExpand, false);
    SetFeature(kPreferFreshTextures, true);
    SetFeature(kFramebufferFetch, false);
    SetFeature(kStencilBuffer, true);
    SetFeature(kCasSharpening, true);
    casSupported = true;
    SetFeature(kDepthTestAndSample, true);
    SetFeature(kDepthFeedback, false);
    // Reads back two flags set above, so it has to stay after them: coverage alpha needs its own
    // option, vertex-shader expansion and texture barriers together.
    SetFeature(kCoverageAlpha, options.DeviceFeatureOptionA && HasFeature(kVsExpand) && HasFeature(kTextureBarrier));

    // One flag stands for the whole family, so a device that cannot sample any one of BC1, BC2 and
    // BC3 gets none of them.
    SetFeature(kDxtnTextures, formatSampleable(device, DXGI_FORMAT_BC1_UNORM) &&
                                  formatSampleable(device, DXGI_FORMAT_BC2_UNORM) &&
                                  formatSampleable(device, DXGI_FORMAT_BC3_UNORM));
    SetFeature(kBc7Textures, formatSampleable(device, DXGI_FORMAT_BC7_UNORM));
    maxTextureSize = kMaxTextureSize;

    D3D12_FEATURE_DATA_D3D12_OPTIONS2 options2{};
    m_programmableSamplePositions =
        SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS2, &options2, sizeof options2)) &&
        options2.ProgrammableSamplePositionsTier != D3D12_PROGRAMMABLE_SAMPLE_POSITIONS_TIER_NOT_SUPPORTED;
    logFeature("D3D12: Programmable Sample Position: {}", m_programmableSamplePositions);

    BOOL tearing = FALSE;
    m_tearingSupported =
        SUCCEEDED(m_dxgiFactory->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &tearing, sizeof tearing)) &&
        tearing == TRUE;

    m_shaderModel = kShaderModel51;
    bool found = false;
    for (const D3D_SHADER_MODEL model : kShaderModelsToTry) {
        // The field is both question and answer: it goes in as the highest model to consider and
        // comes back as the highest the device supports up to it. A runtime that knows 6.5 on a
        // device limited to 6.0 therefore succeeds at the first try and returns 0x60.
        D3D12_FEATURE_DATA_SHADER_MODEL query{model};
        if (SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_SHADER_MODEL, &query, sizeof query))) {
            m_shaderModel = query.HighestShaderModel;
            found = true;
            break;
        }
    }
    // Reached when the runtime rejected every 6.x value. If this query fails as well, the 5.1 set
    // before the loop stands.
    if (!found) {
        D3D12_FEATURE_DATA_SHADER_MODEL query{kShaderModel51};
        if (SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_SHADER_MODEL, &query, sizeof query)))
            m_shaderModel = query.HighestShaderModel;
    }
    // The major number is in the upper four bits and the minor in the lower: 0x65 prints as 6.5
    // and 0x51 as 5.1.
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "D3D12: Shader Model: {}.{}", m_shaderModel >> 4,
                          m_shaderModel & 0xF);

    D3D12_FEATURE_DATA_ARCHITECTURE1 architecture{};
    const bool architectureKnown =
        SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_ARCHITECTURE1, &architecture, sizeof architecture));
    m_unifiedMemory = architectureKnown && architecture.UMA;
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "D3D12: {}",
                          !m_unifiedMemory                ? "Non-Unified Memory Architecture"
                          : architecture.CacheCoherentUMA ? "Cache Coherent Unified Memory Architecture"
                                                          : "Unified Memory Architecture");
    // Applied after the log line, so the log still reports what the hardware answered.
    if (m_test.treatAsNonUma) m_unifiedMemory = false;

    D3D12_FEATURE_DATA_D3D12_OPTIONS3 options3{};
    m_castingFullyTypedFormats =
        SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS3, &options3, sizeof options3)) &&
        options3.CastingFullyTypedFormatSupported;
    logFeature("D3D12: Casting Fully Typed Formats: {}", m_castingFullyTypedFormats);

    // A runtime too old for this query fails it, and that is logged and taken as having no
    // enhanced barriers. The adapter's vendor is recorded only on the branch where the query
    // succeeded.
    D3D12_FEATURE_DATA_D3D12_OPTIONS12 options12{};
    if (const HRESULT hr = device->CheckFeatureSupport(static_cast<D3D12_FEATURE>(kD3D12FeatureOptions12), &options12,
                                                       sizeof options12);
        FAILED(hr)) {
        ConsoleWriteFormatted(kLevelInfo, kColorDefault, "D3D12: Failed to check for Enhanced Barriers: 0x{:08x}",
                              D3D12ResultCode(hr));
        m_enhancedBarriers = false;
    } else {
        logFeature("D3D12: Enhanced Barriers: {}", options12.EnhancedBarriersSupported);
        m_qualcommAdapter = vendorId == kQualcommVendorId;
        m_enhancedBarriers = options12.EnhancedBarriersSupported;
    }

    D3D12_FEATURE_DATA_D3D12_OPTIONS options0{};
    device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options0, sizeof options0);
    // Raster-ordered views need typed loads of the additional formats as well as the ROV feature
    // itself. The loop can then only withdraw the flag: one format that needs storage and lacks
    // typed unordered access is enough.
    bool rov = options0.TypedUAVLoadAdditionalFormats && options0.ROVsSupported;
    // Walks the format values as consecutive numbers from kColor to kPrimID inclusive. The formats
    // tested depend on m_castingFullyTypedFormats, so that query must have run already.
    for (uint8_t format = gs_texture_format::kColor; format <= gs_texture_format::kPrimID; ++format)
        if (FormatNeedsStorageSupport(format) &&
            !formatTypedStorage(device, D3D12FormatsOf(format, m_castingFullyTypedFormats).resource))
            rov = false;
    SetFeature(kRasterizerOrderedViews, rov);
    logFeature("D3D12: Rasterizer Ordered Views: {}", rov);
    logFeature("D3D12: Tight Alignment: {}", m_allocator && m_allocator->IsTightAlignmentSupported());
}

D3DRef<ID3D12RootSignature> GSDevice12::CreateRootSignature(const D3D12_ROOT_SIGNATURE_DESC& desc) {
    D3DRef<ID3DBlob> serialized, errors;
    HRESULT hr = D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, serialized.GetAddressOf(),
                                             errors.GetAddressOf());
    if (FAILED(hr)) {
        ConsoleErrorf("D3D12SerializeRootSignature() failed: %08X", D3D12ResultCode(hr));
        // The error blob can be absent, and its text is printed by its length so that no
        // terminating zero is needed.
        if (errors)
            ConsoleErrorf("%.*s", static_cast<int>(errors->GetBufferSize()),
                          static_cast<const char*>(errors->GetBufferPointer()));
        return {};
    }
    D3DRef<ID3D12RootSignature> rootSignature;
    hr = m_device->CreateRootSignature(0, serialized->GetBufferPointer(), serialized->GetBufferSize(),
                                       D3D12_IID_PPV(ID3D12RootSignature, rootSignature));
    if (FAILED(hr)) {
        ConsoleErrorf("D3D12: CreateRootSignature() failed: %08X", D3D12ResultCode(hr));
        return {};
    }
    return rootSignature;
}

// Parameters are bound by index, in the order added here: 0 the constants, 1 the texture table, 2
// the sampler table. Reordering them breaks the code that binds them. The cost is 24 + 1 + 1 = 26
// of the 64 words a root signature may use.
void GSDevice12::DescribeUtilityRootSignature(RootSignatureBuilder& builder) {
    builder.SetInputAssemblerFlag();
    builder.Add32BitConstants(0, kUtilityRootConstants, D3D12_SHADER_VISIBILITY_ALL);
    builder.AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0, 1, D3D12_SHADER_VISIBILITY_PIXEL);
    builder.AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 0, 1, D3D12_SHADER_VISIBILITY_PIXEL);
}

// Indices follow the order of the calls: 0 and 1 the constant buffers, 2 and 3 the vertex-stage
// buffers, 4 textures, 5 sampler, 6 render-target reads and storage, 7 the four root constants.
// Register t0 appears twice without a clash, because one use is visible to the vertex stage only
// and the other to the pixel stage only.
void GSDevice12::DescribeTfxRootSignature(RootSignatureBuilder& builder) {
    builder.SetInputAssemblerFlag();
    builder.AddCBVParameter(0, D3D12_SHADER_VISIBILITY_ALL);
    builder.AddCBVParameter(1, D3D12_SHADER_VISIBILITY_PIXEL);
    builder.AddSRVParameter(0, D3D12_SHADER_VISIBILITY_VERTEX);
    builder.AddSRVParameter(5, D3D12_SHADER_VISIBILITY_VERTEX);
    builder.AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0, 2, D3D12_SHADER_VISIBILITY_PIXEL);
    builder.AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 0, 1, D3D12_SHADER_VISIBILITY_PIXEL);
    const D3D12_DESCRIPTOR_RANGE_TYPE types[] = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, D3D12_DESCRIPTOR_RANGE_TYPE_UAV};
    const uint32_t registers[] = {2, 0}, counts[] = {3, 2};
    // One table with two ranges: t2 to t4 continue the texture slots after the t0 and t1 of the
    // earlier table, and u0 and u1 are the two storage slots. That makes five descriptors in this
    // order.
    builder.AddDescriptorTable(2, types, registers, counts, D3D12_SHADER_VISIBILITY_PIXEL);
    builder.Add32BitConstants(2, 4, D3D12_SHADER_VISIBILITY_VERTEX);
}

// One builder serves both descriptions, so the second relies on Create having emptied it. If the
// second fails, the utility signature stays in its member.
bool GSDevice12::CreateRootSignatures() {
    RootSignatureBuilder builder;
    DescribeUtilityRootSignature(builder);
    if (!(m_utilityRootSignature = builder.Create(*this))) return false;
    DescribeTfxRootSignature(builder);
    return static_cast<bool>(m_tfxRootSignature = builder.Create(*this));
}

std::unique_ptr<GSDownloadTexture> GSDevice12::NewReadbackTexture(uint32_t width, uint32_t height, uint8_t format) {
    return GSDownloadTexture12::Create(*this, width, height, format);
}

