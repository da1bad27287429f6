// GSDevice11: the object, set-up and teardown.

#include "moltra/GS/Renderers/DX11/GSDevice11.h"

#include <cfloat>
#include <cstring>

#include <fmt/format.h>

#include "common/Console.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/Common/GSCrtPresets.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"

namespace {

constexpr uint32_t kStreamIndexBytes = kStreamIndexCount * sizeof(uint16_t);
constexpr uint32_t kExpandVertexStride = 32;
// The view spans elements times stride, 0x100000 * 32 = 0x2000000 bytes, so kStreamVertexBytes
// must be at least that large.
constexpr uint32_t kExpandVertexElements = 0x100000;
constexpr uint32_t kVertexIndexStride = 4;
// Here the span is 0x400000 * 4 = 0x1000000 bytes, which the buffer of kStreamIndexBytes has to
// cover; at two bytes per index that takes a kStreamIndexCount of at least 0x800000.
constexpr uint32_t kVertexIndexElements = 0x400000;
// Direct3D 11 accepts constant buffers only in multiples of 16 bytes, and the sizes here keep to
// that (272 is 17 * 16). A new field may need padding up to the next multiple.
constexpr UINT kPresentConstantBytes = 96;
constexpr UINT kMergeConstantBytes = 32;
constexpr UINT kFilterConstantBytes = 16;  // interlace and shade boost
constexpr UINT kCasConstantBytes = 48;
constexpr UINT kImGuiConstantBytes = 64;
constexpr UINT kVertexConstantBytes = 48;
constexpr UINT kPushConstantBytes = 48;
constexpr UINT kPixelConstantBytes = 272;
constexpr UINT kUtilityConstantBytes = 32;  // CLUT and downscale
constexpr UINT kVertexExpandSlot = 0;
constexpr UINT kVertexIndexSlot = 5;
constexpr float kOsdWarningSeconds = 10.0f;
constexpr std::string_view kWarningIcon = "\xef\x81\xb1";  // U+F071 of the icon font

// Message ids the debug layer reports for this renderer's deliberate use of the API; kept out of its log.
constexpr D3D11_MESSAGE_ID kFilteredDebugMessages[] = {
    static_cast<D3D11_MESSAGE_ID>(9), static_cast<D3D11_MESSAGE_ID>(7), static_cast<D3D11_MESSAGE_ID>(3146081),
    static_cast<D3D11_MESSAGE_ID>(410)};

// The 32-byte vertex of every convert and present quad, and the 20-byte overlay vertex.
constexpr D3D11_INPUT_ELEMENT_DESC kConvertLayout[] = {
    {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 28, D3D11_INPUT_PER_VERTEX_DATA, 0},
};
constexpr D3D11_INPUT_ELEMENT_DESC kImGuiLayout[] = {
    {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
};

// The entries that reject pixels by their meaning (the four DATM marks, and the weave, which keeps the rows of
// the other field) need discard, which some HLSL compilers lack. Without them set-up goes on: the steps that
// use them draw nothing.
constexpr size_t kWeaveShader = 0;

// A range test, which holds only while the DATM shader numbers stay consecutive with these two at
// the ends.
bool RejectsPixels(uint32_t convertShader) {
    return convertShader >= shader_convert::kDatm1 && convertShader <= shader_convert::kDatm0RtaCorrection;
}

void WarnUnavailable(const char* entry) {
    ConsoleWarningf("D3D11: shader '%s' unavailable with this compiler", entry);
}

// Every shader source below the resources folder; a missing one is named.
std::optional<std::string> loadShader(std::string_view name) {
    std::optional<std::string> text = LoadShaderSourceFile(name);
    // The name is a string_view without a guaranteed terminator, so its length is passed along
    // with the pointer.
    if (!text) ConsoleErrorf("D3D11: Shader source '%.*s' is missing", static_cast<int>(name.size()), name.data());
    return text;
}

// The zeroed description leaves blending off, so the colour is written as it is, limited to the
// channels of the mask. Independent blending is off as well, so target 0 speaks for all targets.
D3D11_BLEND_DESC blendDesc(UINT8 writeMask) {
    D3D11_BLEND_DESC desc{};
    desc.RenderTarget[0].RenderTargetWriteMask = writeMask;
    return desc;
}

// Colour is mixed by source alpha; the resulting alpha is the source's plus the destination's
// times the given factor. With both alphas at 0.5, D3D11_BLEND_ZERO leaves 0.5 and
// D3D11_BLEND_INV_SRC_ALPHA gives 0.5 + 0.5 * 0.5 = 0.75.
D3D11_BLEND_DESC alphaBlendDesc(D3D11_BLEND alphaDestination) {
    D3D11_BLEND_DESC desc = blendDesc(D3D11_COLOR_WRITE_ENABLE_ALL);
    D3D11_RENDER_TARGET_BLEND_DESC& rt = desc.RenderTarget[0];
    rt.BlendEnable = TRUE;
    rt.SrcBlend = D3D11_BLEND_SRC_ALPHA;
    rt.DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
    rt.BlendOp = D3D11_BLEND_OP_ADD;
    rt.SrcBlendAlpha = D3D11_BLEND_ONE;
    rt.DestBlendAlpha = alphaDestination;
    rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    return desc;
}

// Clamps at the edges so that filtering does not wrap to the far side, and leaves the level of
// detail unlimited in both directions.
D3D11_SAMPLER_DESC samplerDesc(D3D11_FILTER filter) {
    D3D11_SAMPLER_DESC desc{};
    desc.Filter = filter;
    desc.AddressU = desc.AddressV = desc.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    desc.MaxAnisotropy = 1;
    desc.ComparisonFunc = D3D11_COMPARISON_NEVER;
    desc.MinLOD = -FLT_MAX;
    desc.MaxLOD = FLT_MAX;
    return desc;
}

}  // namespace

// Stores a factory and makes no device yet; one is built when the factory is called for this API.
void GSRegisterDevice11() {
    GSSetDeviceFactory(gs_render_api::kD3D11, [] { return std::make_unique<GSDevice11>(); });
}

// The order of this list is a contract: CompileConvertShaders puts the shader of row i at index i,
// so changing the order moves the shaders. The last 32 rows are fixed from the end: copy with
// write mask m is at size - 32 + m, RTA correction at size - 16 + m.
std::vector<uint32_t> GSDevice11ConvertShaderRows() {
    std::vector<uint32_t> rows;
    rows.reserve(GSDevice11::kConvertShaderRows);
    for (uint32_t shader = shader_convert::kDepthCopy; shader <= shader_convert::kYuv; ++shader) {
        // Left out here because it gets one row per write mask at the end, mask 0xF included.
        if (shader == shader_convert::kRtaCorrection) continue;
        rows.push_back(MakeConvertShaderDescriptor(shader, 0xF, false, false));
        if (shader == shader_convert::kDepthCopy || shader == shader_convert::kDepth32ToDepth24) {
            rows.push_back(MakeConvertShaderDescriptor(shader, 0xF, true, false));
        } else if (shader >= shader_convert::kRgba8ToDepth32 && shader <= shader_convert::kRgb5a1ToDepth16) {
            // With the plain row above, these shaders have four variants: neither flag, the first,
            // the second, and both.
            rows.push_back(MakeConvertShaderDescriptor(shader, 0xF, true, false));
            rows.push_back(MakeConvertShaderDescriptor(shader, 0xF, false, true));
            rows.push_back(MakeConvertShaderDescriptor(shader, 0xF, true, true));
        }
    }
    // Sixteen rows, one for each combination of the four colour channels, so a mask can be added
    // to the first row's index.
    for (uint32_t mask = 0; mask < 16; ++mask)
        rows.push_back(MakeConvertShaderDescriptor(shader_convert::kCopy, mask, false, false));
    for (uint32_t mask = 0; mask < 16; ++mask)
        rows.push_back(MakeConvertShaderDescriptor(shader_convert::kRtaCorrection, mask, false, false));
    return rows;
}

// Adds to the list without clearing it, so the caller must empty it between rows; leftovers from
// the row before would select the wrong variant.
void GSDevice11ConvertShaderDefines(ShaderDefineList& list, uint32_t descriptor) {
    const uint32_t shader = ConvertShaderOf(descriptor);
    const char* entry = ConvertShaderEntryPoint(shader);
    list.Add("PIXEL_SHADER", 1);
    for (const ConvertPipelineDefine& define : ConvertPipelineDefines(descriptor)) list.Add(define.name, define.value);
    // The word conversions share one entry for both widths; a 16-bit target is told, since an integer target
    // clamps a word that does not fit instead of keeping its low half.
    if (ConvertPipelineTargetFormat(descriptor) == gs_texture_format::kUInt16) list.Add("HAS_16BIT_OUTPUT", 1);
    // Defines a macro named after the entry, such as "__name__" for an entry called name, so that
    // the source can tell which one is being compiled.
    list.Add(fmt::format("__{}__", entry).c_str(), 1);
}

GSDevice11::GSDevice11() {
    // Bits 0 and 1 stay, bit 2 is this device's own, bits 3 to 11 are off, 12 and 13 on, 14 to 16 off.
    constexpr uint32_t kKept = 0x3 | 0xFE0000;
    // Bits 17 to 23 also pass through the mask above, while higher ones are cleared. Starting from
    // 0xFFFFFFFF the result is 0xFE0003 | 0x3004 = 0xFE3007.
    constexpr uint32_t kAlwaysOn = (1u << 2) | (1u << 12) | (1u << 13);
    features = (features & kKept) | kAlwaysOn;
}

GSDevice11::~GSDevice11() = default;

// Whatever the reference held before is released first, so after a failure it is null and does not
// keep the old buffer. The stride matters for structured buffers; the other callers pass 0.
bool GSDevice11::CreateBuffer(UINT size, D3D11_USAGE usage, UINT bind, UINT cpuAccess, UINT miscFlags, UINT stride,
                              const void* data, D3DRef<ID3D11Buffer>* buffer) {
    D3D11_BUFFER_DESC desc{};
    desc.ByteWidth = size;
    desc.Usage = usage;
    desc.BindFlags = bind;
    desc.CPUAccessFlags = cpuAccess;
    desc.MiscFlags = miscFlags;
    desc.StructureByteStride = stride;
    const D3D11_SUBRESOURCE_DATA initial{data, 0, 0};
    // Without data the initial-data pointer itself must be null; a description holding a null
    // pointer would be rejected.
    return SUCCEEDED(m_device->CreateBuffer(&desc, data ? &initial : nullptr, buffer->ReleaseAndGetAddressOf()));
}

// Default usage without CPU access means that the buffer can't be mapped; its contents have to be
// changed through the context, for example with UpdateSubresource.
bool GSDevice11::CreateConstantBuffer(UINT size, D3DRef<ID3D11Buffer>* buffer) {
    return CreateBuffer(size, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0, nullptr, buffer);
}

// Builds everything in order of need: factory, device, window and swap chain, shader cache,
// shaders and states, constant buffers, and last the placeholder target. A failure returns at once
// and leaves what was already made in the members, where ShutdownDevice releases it.
bool GSDevice11::InitializeDevice(uint8_t mode, bool throttle) {
    if (!GSDevice::InitializeDevice(mode, throttle)) return false;
    const bool debug = ActiveGSOptions.UseDebugDevice;
    m_factory = OpenDxgiFactory(debug);
    if (!m_factory) return false;
    const D3DRef<IDXGIAdapter1> adapter = SelectAdapterByName(m_factory.Get(), ActiveGSOptions.AdapterName);

    // Tried from the first to the last, so the highest level comes first. 10.1 is not listed,
    // which means that such an adapter runs at 10.0 unless the test settings replace the list.
    static constexpr D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0,
                                                    D3D_FEATURE_LEVEL_10_0};
    const std::vector<D3D_FEATURE_LEVEL> levels =
        m_test.featureLevels.empty() ? std::vector(std::begin(kLevels), std::end(kLevels)) : m_test.featureLevels;
    D3DRef<ID3D11Device> device;
    D3DRef<ID3D11DeviceContext> context;
    D3D_FEATURE_LEVEL reached{};
    // Direct3D requires the unknown driver type when an adapter is given and rejects the hardware
    // type with one. With no adapter selected, the hardware type lets the system choose its
    // default.
    HRESULT hr =
        D3D11CreateDevice(adapter.Get(), adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE, nullptr,
                          debug ? D3D11_CREATE_DEVICE_DEBUG : 0, levels.data(), static_cast<UINT>(levels.size()),
                          D3D11_SDK_VERSION, device.GetAddressOf(), &reached, context.GetAddressOf());
    if (FAILED(hr) || FAILED(device.As(&m_device)) || FAILED(context.As(&m_context))) {
        GsHost::ReportError("GS", fmt::format("Failed to create D3D11 device: 0x{:08X}. A GPU which supports Direct3D "
                                              "Feature Level 10.0 is required.",
                                              static_cast<uint32_t>(hr)));
        return false;
    }
    m_featureLevel = reached;

    // Breaking on messages is limited to a process under a debugger, because the break raises an
    // exception that nothing else would catch.
    if (debug && IsDebuggerPresent()) {
        D3DRef<ID3D11InfoQueue> queue;
        if (SUCCEEDED(m_device.As(&queue))) {
            queue->SetBreakOnSeverity(D3D11_MESSAGE_SEVERITY_ERROR, TRUE);
            queue->SetBreakOnSeverity(D3D11_MESSAGE_SEVERITY_WARNING, TRUE);
            D3D11_INFO_QUEUE_FILTER filter{};
            filter.DenyList.NumIDs = static_cast<UINT>(std::size(kFilteredDebugMessages));
            // The structure's pointer is not const although the list is an input, hence the cast.
            filter.DenyList.pIDList = const_cast<D3D11_MESSAGE_ID*>(kFilteredDebugMessages);
            queue->AddStorageFilterEntries(&filter);
        }
    }

    // The adapter is asked from the finished device, not taken from the selection above, which is
    // null when the system chose. The vendor check further down uses the same reference.
    D3DRef<IDXGIDevice> dxgiDevice;
    D3DRef<IDXGIAdapter1> deviceAdapter;
    if (SUCCEEDED(m_device.As(&dxgiDevice)) &&
        SUCCEEDED(dxgiDevice->GetParent(IID_PPV_ARGS(deviceAdapter.GetAddressOf())))) {
        name = DescribeAdapterName(deviceAdapter.Get());
        ConsoleWriteFormatted(kLevelInfo, kColorDefault, "D3D11: Adapter: {}", name);
    } else {
        ConsoleErrorf("D3D11: Failed to obtain adapter name.");
    }

    BOOL allowTearing = FALSE;
    // Both the query and its answer must be positive: a system that does not know the feature
    // fails the call and counts as not supporting tearing.
    m_allowTearingSupported = SUCCEEDED(m_factory->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING,
                                                                       &allowTearing, sizeof allowTearing)) &&
                              allowTearing == TRUE;

    if (!ObtainRenderWindow()) return false;
    // Without a window there is nothing to present to, so the swap chain is skipped and the rest
    // of the set-up still runs.
    if (window.kind != RenderWindowDesc::None && !BuildSwapChain()) return false;
    // Stays null outside debug mode, so users of the annotation interface have to check it.
    if (debug) m_context.As(&m_annotation);

    // Not fatal: set-up goes on and still asks the cache object for its shaders.
    if (!m_shaderCache.OpenFiles(m_featureLevel, debug)) ConsoleWarningf("D3D11: Shader cache failed to open.");
    // AMD's adapters take the point-sampler workaround.
    SetFeature(gs_device_feature::kPointSamplerWorkaround,
               deviceAdapter && ClassifyAdapterVendor(deviceAdapter.Get()) == gs_gpu_vendor::kAmd);
    ReportFeatures();

    std::optional<std::string> tfx = loadShader("shaders/dx11/tfx.fx");
    if (!tfx) return false;
    m_tfxSource = std::move(*tfx);
    // Evaluated left to right and stopped at the first failure. The shader cache was opened above
    // because the shader steps go through it.
    if (!CompileConvertShaders() || !CompilePresentShaders() || !CreateStates() || !CompileOutputChainShaders() ||
        !CreateStreamBuffers())
        return false;

    m_rasterizer.Reset();
    // The zeroed description also turns depth clipping off, unlike the API's default state.
    // Culling is off, so winding does not matter, but the scissor test is on: a draw without a
    // scissor rectangle set produces nothing.
    D3D11_RASTERIZER_DESC rasterizer{};
    rasterizer.FillMode = D3D11_FILL_SOLID;
    rasterizer.CullMode = D3D11_CULL_NONE;
    rasterizer.ScissorEnable = TRUE;
    m_device->CreateRasterizerState(&rasterizer, m_rasterizer.GetAddressOf());
    m_context->RSSetState(m_rasterizer.Get());

    // The two samplers differ in their filter alone.
    const D3D11_SAMPLER_DESC linear = samplerDesc(D3D11_FILTER_MIN_MAG_MIP_LINEAR);
    const D3D11_SAMPLER_DESC point = samplerDesc(D3D11_FILTER_MIN_MAG_MIP_POINT);
    m_device->CreateSamplerState(&linear, m_linearSampler.ReleaseAndGetAddressOf());
    m_device->CreateSamplerState(&point, m_pointSampler.ReleaseAndGetAddressOf());

    // These buffers are created without contents, so values must be written before a draw can rely
    // on them.
    if (!CreateConstantBuffer(kVertexConstantBytes, &m_vertexConstants)) {
        ConsoleErrorf("D3D11: Failed to create vertex shader constant buffer.");
        return false;
    }
    if (!CreateConstantBuffer(kPushConstantBytes, &m_vertexPushConstants)) {
        ConsoleErrorf("D3D11: Failed to create vertex shader push constant buffer.");
        return false;
    }
    if (!CreateConstantBuffer(kPixelConstantBytes, &m_pixelConstants)) {
        ConsoleErrorf("D3D11: Failed to create pixel shader constant buffer.");
        return false;
    }
    if (!CreateConstantBuffer(kUtilityConstantBytes, &m_utilityConstants)) {
        ConsoleErrorf("D3D11: Failed to create utility constant buffer.");
        return false;
    }
    // Runs once the constant buffers exist. The shader for the default key is requested here too,
    // and its result is ignored, so a failure there does not end set-up.
    SetExpandConstants(0, 0, true);
    VertexShaderFor(VertexShaderKey{});

    if (!CreateDestinationAlphaResources() || !CreateCasShaders() || !CreateImGuiResources()) return false;

    // A warning only: the device goes on at the lower level, and the message stays on screen for
    // ten seconds.
    if (m_featureLevel < D3D_FEATURE_LEVEL_11_0)
        GsHost::AddOsdMessageView("d3d11_feature_level_warning", kWarningIcon,
                                  "The Direct3D 11 renderer is running at feature level 10.0. This is an UNSUPPORTED "
                                  "configuration.\nDo not request support, please upgrade your hardware/drivers first.",
                                  kOsdWarningSeconds);

    using namespace gs_texture_usage;
    // Storage use is requested only when m_featureLevel11 is set; otherwise the target goes
    // without it.
    const uint8_t placeholderUsage =
        m_featureLevel11 ? (kRenderTarget | kFeedback | kStorage) : (kRenderTarget | kFeedback);
    // The member takes ownership of the returned texture. Set-up counts as failed without it,
    // although everything else is ready by now.
    m_placeholderTarget.reset(
        static_cast<GSTexture11*>(AllocateTexture(placeholderUsage, 1, 1, 1, gs_texture_format::kColor)));
    return m_placeholderTarget != nullptr;
}

// Compiles the shared vertex shader and then one pixel shader per convert row. One define list is
// reused throughout and emptied before each row.
bool GSDevice11::CompileConvertShaders() {
    const std::optional<std::string> convert = loadShader("shaders/dx11/convert.fx");
    if (!convert) return false;
    ShaderDefineList defines;
    defines.Add("VERTEX_SHADER", 1);
    // Shader and layout are made together because Direct3D checks an input layout against the
    // vertex shader's bytecode.
    if (!m_shaderCache.GetVertexShaderAndInputLayout(m_device.Get(), &m_convertVertexShader, &m_convertLayout,
                                                     kConvertLayout, std::size(kConvertLayout), *convert,
                                                     AsD3DMacros(defines.BuildPointerArray()), "vs_main")) {
        ConsoleErrorf("D3D11: Failed to create the convert vertex shader.");
        return false;
    }

    // Kept beside the shaders as a parallel list: m_convertPixelShaders[i] belongs to the
    // descriptor m_convertRows[i], so the two must change together.
    m_convertRows = GSDevice11ConvertShaderRows();
    const std::vector<uint32_t>& rows = m_convertRows;
    m_convertPixelShaders.assign(rows.size(), nullptr);
    for (size_t row = 0; row < rows.size(); ++row) {
        const char* entry = ConvertShaderEntryPoint(ConvertShaderOf(rows[row]));
        defines.Destroy();
        GSDevice11ConvertShaderDefines(defines, rows[row]);
        m_convertPixelShaders[row] =
            m_shaderCache.PixelShaderFor(m_device.Get(), *convert, AsD3DMacros(defines.BuildPointerArray()), entry);
        if (!m_convertPixelShaders[row]) {
            // A shader that needs discard may be missing; its slot stays null, and whoever draws
            // with it must check. Any other missing row ends set-up.
            if (RejectsPixels(ConvertShaderOf(rows[row]))) {
                WarnUnavailable(entry);
                continue;
            }
            ConsoleErrorf("D3D11: Failed to create convert pixel shader %zu (%s).", row, entry);
            return false;
        }
    }

    return true;
}

// Compiles the present shaders and, where possible, the CRT ones. The vertex shader takes the
// convert layout since both draw the same quad vertex, but it gets a layout object of its own,
// checked against its own bytecode.
bool GSDevice11::CompilePresentShaders() {
    const std::optional<std::string> present = loadShader("shaders/dx11/present.fx");
    if (!present) return false;
    if (!m_shaderCache.GetVertexShaderAndInputLayout(m_device.Get(), &m_presentVertexShader, &m_presentLayout,
                                                     kConvertLayout, std::size(kConvertLayout), *present, nullptr,
                                                     "vs_main")) {
        ConsoleErrorf("D3D11: Failed to create the present vertex shader.");
        return false;
    }

    // The CRT presets are optional: without their source or a variant, presents go without the effect.
    if (const std::optional<std::string> crt = LoadShaderSourceFile("shaders/dx11/arcade-crt.fx")) {
        // Row 0 has no shader, so storage is shifted by one: preset 1 is in slot 0, preset 2 in
        // slot 1. A failed variant leaves a null slot and is not reported here.
        for (size_t row = 1; row < kCrtPresets.size(); ++row) {
            ShaderDefineList defines;
            for (size_t p = 0; p < kCrtParameterDefines.size(); ++p)
                defines.Add(kCrtParameterDefines[p], kCrtPresets[row].parameters[p]);
            m_crtPixelShaders[row - 1] = m_shaderCache.PixelShaderFor(
                m_device.Get(), *crt, AsD3DMacros(defines.BuildPointerArray()), "ps_arcade_crt");
        }
    }

    for (size_t i = 0; i < kPresentShaderCount; ++i) {
        const char* entry = DisplayShaderEntryPoint(static_cast<uint32_t>(i));
        m_presentPixelShaders[i] = m_shaderCache.PixelShaderFor(m_device.Get(), *present, nullptr, entry);
        // Unlike the CRT variants, none of these may be missing.
        if (!m_presentPixelShaders[i]) {
            ConsoleErrorf("D3D11: Failed to create present pixel shader %s.", entry);
            return false;
        }
    }
    if (!CreateConstantBuffer(kPresentConstantBytes, &m_presentConstants)) {
        ConsoleErrorf("D3D11: Failed to create present constant buffer.");
        return false;
    }
    return true;
}

// Makes the fixed depth and blend states of the convert draws.
bool GSDevice11::CreateStates() {
    D3D11_DEPTH_STENCIL_DESC depth{};
    // The zeroed description has both depth test and depth write off, for draws that output
    // colour.
    m_device->CreateDepthStencilState(&depth, m_convertDepthOff.ReleaseAndGetAddressOf());
    // Direct3D writes depth only while the depth test is enabled, so the test is on with a
    // comparison that passes everything; the old depth is overwritten whatever its value.
    depth.DepthEnable = TRUE;
    depth.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
    depth.DepthFunc = D3D11_COMPARISON_ALWAYS;
    m_device->CreateDepthStencilState(&depth, m_convertDepthWrite.ReleaseAndGetAddressOf());

    // The index is the write mask itself, with red 1, green 2, blue 4 and alpha 8: entry 5 writes
    // red and blue, and entry 0 writes nothing.
    for (size_t mask = 0; mask < m_convertBlends.size(); ++mask) {
        const D3D11_BLEND_DESC desc = blendDesc(static_cast<UINT8>(mask));
        m_device->CreateBlendState(&desc, m_convertBlends[mask].ReleaseAndGetAddressOf());
    }

    return true;
}

bool GSDevice11::CreateDestinationAlphaResources() {
    // The destination-alpha stencil pass: marks the stencil where the test passes and writes no colour.
    D3D11_DEPTH_STENCIL_DESC date{};
    date.StencilEnable = TRUE;
    // Only the lowest stencil bit takes part, so the other seven keep their values.
    date.StencilReadMask = date.StencilWriteMask = 1;
    // A pixel that reaches the test replaces the bit with the reference value set at bind time.
    // Pixels discarded by the shader do not get here, and that is how the test leaves its mark.
    date.FrontFace = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_REPLACE, D3D11_COMPARISON_ALWAYS};
    // With culling off, a quad may arrive with either winding, so both faces act alike.
    date.BackFace = date.FrontFace;
    m_device->CreateDepthStencilState(&date, m_dateDepthStencil.ReleaseAndGetAddressOf());
    // Zeroed means a write mask of 0, so no channel is written.
    const D3D11_BLEND_DESC nothing{};
    m_device->CreateBlendState(&nothing, m_dateBlend.ReleaseAndGetAddressOf());

    const std::optional<std::string> convert = loadShader("shaders/dx11/convert.fx");
    if (!convert) return false;
    ShaderDefineList defines;
    // The number in the entry name is the slot: ps_primid_image_init_0 goes to index 0. A missing
    // one is fatal here, unlike the DATM shaders of the same source.
    for (size_t i = 0; i < m_primIdInitPixelShaders.size(); ++i) {
        const std::string entry = fmt::format("ps_primid_image_init_{}", i);
        defines.Destroy();
        defines.Add("PIXEL_SHADER", 1);
        defines.Add("PRIMID_MAX", 16777215);
        defines.Add("PRIMID_MIN", -1);
        defines.Add(fmt::format("__{}__", entry).c_str(), 1);
        m_primIdInitPixelShaders[i] = m_shaderCache.PixelShaderFor(
            m_device.Get(), *convert, AsD3DMacros(defines.BuildPointerArray()), entry.c_str());
        if (!m_primIdInitPixelShaders[i]) {
            ConsoleErrorf("D3D11: Failed to create %s.", entry.c_str());
            return false;
        }
    }
    return true;
}

// Builds the merge, interlace and shade boost steps, each with its own constant buffer.
bool GSDevice11::CompileOutputChainShaders() {
    if (!CreateConstantBuffer(kMergeConstantBytes, &m_mergeConstants)) return false;
    const std::optional<std::string> merge = loadShader("shaders/dx11/merge.fx");
    if (!merge) return false;
    for (size_t i = 0; i < m_mergePixelShaders.size(); ++i) {
        const std::string entry = fmt::format("ps_main{}", i);
        if (!(m_mergePixelShaders[i] = m_shaderCache.PixelShaderFor(m_device.Get(), *merge, nullptr, entry.c_str()))) {
            ConsoleErrorf("D3D11: Failed to create merge pixel shader %s.", entry.c_str());
            return false;
        }
    }
    // The destination factor of zero makes the output's alpha the source's own, while colour is
    // still mixed by source alpha.
    const D3D11_BLEND_DESC mergeBlend = alphaBlendDesc(D3D11_BLEND_ZERO);
    m_device->CreateBlendState(&mergeBlend, m_mergeBlend.ReleaseAndGetAddressOf());

    if (!CreateConstantBuffer(kFilterConstantBytes, &m_interlaceConstants)) return false;
    const std::optional<std::string> interlace = loadShader("shaders/dx11/interlace.fx");
    if (!interlace) return false;
    for (size_t i = 0; i < m_interlacePixelShaders.size(); ++i) {
        const std::string entry = fmt::format("ps_main{}", i);
        // Each entry is compiled alone (with "__<entry>__" defined), so that one the compiler rejects leaves
        // the others.
        ShaderDefineList defines;
        defines.Add(fmt::format("__{}__", entry).c_str(), 1);
        m_interlacePixelShaders[i] = m_shaderCache.PixelShaderFor(
            m_device.Get(), *interlace, AsD3DMacros(defines.BuildPointerArray()), entry.c_str());
        // Only entry 0 may be missing, and its slot then stays null; a failure of another entry
        // ends set-up.
        if (!m_interlacePixelShaders[i] && i == kWeaveShader) {
            WarnUnavailable(entry.c_str());
        } else if (!m_interlacePixelShaders[i]) {
            ConsoleErrorf("D3D11: Failed to create interlace pixel shader %s.", entry.c_str());
            return false;
        }
    }

    // Same size as the interlace buffer but a separate object, so filling one step's constants
    // does not disturb the other's.
    if (!CreateConstantBuffer(kFilterConstantBytes, &m_shadeBoostConstants)) return false;
    const std::optional<std::string> shadeBoost = loadShader("shaders/dx11/shadeboost.fx");
    if (!shadeBoost) return false;
    if (!(m_shadeBoostPixelShader = m_shaderCache.PixelShaderFor(m_device.Get(), *shadeBoost, nullptr, "ps_main"))) {
        ConsoleErrorf("D3D11: Failed to create shade boost pixel shader.");
        return false;
    }
    return true;
}

// Creates the buffers that the CPU fills with vertices and indices. Which ones exist depends on
// the feature bits, so those must be settled before this call.
bool GSDevice11::CreateStreamBuffers() {
    // Dynamic with CPU write access, so that the buffer can be mapped while earlier draws are
    // still in flight.
    if (!CreateBuffer(kStreamVertexBytes, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0,
                      nullptr, &m_vertexBuffer)) {
        ConsoleErrorf("D3D11: Failed to create vertex buffer.");
        return false;
    }
    if (!CreateBuffer(kStreamIndexBytes, D3D11_USAGE_DYNAMIC, D3D11_BIND_INDEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0,
                      nullptr, &m_indexBuffer)) {
        ConsoleErrorf("D3D11: Failed to create index buffer.");
        return false;
    }
    // Bound at once through the helper, so the stream index buffer is the current one when set-up
    // ends.
    BindIndexBuffer(m_indexBuffer.Get());

    if (HasFeature(gs_device_feature::kVsExpand)) {
        if (!CreateStructuredBuffer(kStreamVertexBytes, kExpandVertexStride, kExpandVertexElements, kVertexExpandSlot,
                                    "expand vertex buffer", &m_expandVertexBuffer, &m_expandVertexView))
            return false;
        // The quad indices are generated once and uploaded as the buffer's initial contents; the
        // vector is only needed until the call returns.
        std::vector<uint16_t> quads(kQuadIndexCount);
        BuildQuadIndexBuffer(quads.data());
        if (!CreateBuffer(static_cast<UINT>(quads.size() * sizeof(uint16_t)), D3D11_USAGE_DYNAMIC,
                          D3D11_BIND_INDEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0, quads.data(), &m_expandIndexBuffer)) {
            ConsoleErrorf("D3D11: Failed to create expand index buffer.");
            return false;
        }
    }
    // Without the coverage feature this succeeds and leaves the buffer and its view null.
    return !HasFeature(gs_device_feature::kCoverageAlpha) ||
           CreateStructuredBuffer(kStreamIndexBytes, kVertexIndexStride, kVertexIndexElements, kVertexIndexSlot,
                                  "vertex shader index buffer", &m_vertexIndexBuffer, &m_vertexIndexView);
}

// Creates a buffer that the vertex shader can index by element, with its view, and binds the view
// to the slot. On failure the name in what goes to the log, and a buffer already made stays in its
// reference.
bool GSDevice11::CreateStructuredBuffer(UINT bytes, UINT stride, UINT elements, UINT vertexSlot, const char* what,
                                        D3DRef<ID3D11Buffer>* buffer, D3DRef<ID3D11ShaderResourceView>* view) {
    if (!CreateBuffer(bytes, D3D11_USAGE_DYNAMIC, D3D11_BIND_SHADER_RESOURCE, D3D11_CPU_ACCESS_WRITE,
                      D3D11_RESOURCE_MISC_BUFFER_STRUCTURED, stride, nullptr, buffer)) {
        ConsoleErrorf("D3D11: Failed to create %s.", what);
        return false;
    }
    D3D11_SHADER_RESOURCE_VIEW_DESC desc{};
    // A view of a structured buffer must have an unknown format, since the element's layout comes
    // from the buffer's stride; the element count is in strides, not bytes.
    desc.Format = DXGI_FORMAT_UNKNOWN;
    desc.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
    desc.Buffer.FirstElement = 0;
    desc.Buffer.NumElements = elements;
    if (FAILED(m_device->CreateShaderResourceView(buffer->Get(), &desc, view->ReleaseAndGetAddressOf()))) {
        ConsoleErrorf("D3D11: Failed to create %s SRV.", what);
        return false;
    }
    // Bound here during set-up, so code that uses this vertex slot for something else, or clears
    // the state, has to bind the view again.
    m_context->VSSetShaderResources(vertexSlot, 1, view->GetAddressOf());
    return true;
}

bool GSDevice11::CreateCasShaders() {
    if (!CreateConstantBuffer(kCasConstantBytes, &m_casConstants)) return false;
    std::optional<std::string> cas = loadShader("shaders/dx11/cas.hlsl");
    if (!cas) return false;
    // Works on the loaded text in place, so both compiles below see the completed source.
    if (!BuildCasShaderSource(*cas)) {
        ConsoleErrorf("D3D11: The CAS shader headers are missing");
        return false;
    }
    // Both shaders come from one source and one entry: with the define set it gives the
    // sharpen-only variant, without defines the other one.
    ShaderDefineList sharpenOnly;
    sharpenOnly.Add("CAS_SHARPEN_ONLY", 1);
    m_casSharpenPixelShader =
        m_shaderCache.PixelShaderFor(m_device.Get(), *cas, AsD3DMacros(sharpenOnly.BuildPointerArray()), "ps_main");
    m_casPixelShader = m_shaderCache.PixelShaderFor(m_device.Get(), *cas, nullptr, "ps_main");
    if (!m_casSharpenPixelShader || !m_casPixelShader) {
        ConsoleErrorf("D3D11: Failed to create CAS pixel shaders.");
        return false;
    }
    return true;
}

// Creates the overlay's shaders, layout, blend state and constants. Its failure ends set-up, as
// the caller treats it like the other steps.
bool GSDevice11::CreateImGuiResources() {
    const std::optional<std::string> source = LoadShaderSourceFile("shaders/dx11/imgui.fx");
    if (!source) {
        ConsoleErrorf("D3D11: Failed to read imgui.fx");
        return false;
    }
    if (!m_shaderCache.GetVertexShaderAndInputLayout(m_device.Get(), &m_imguiVertexShader, &m_imguiLayout, kImGuiLayout,
                                                     std::size(kImGuiLayout), *source, nullptr, "vs_main") ||
        !(m_imguiPixelShader = m_shaderCache.PixelShaderFor(m_device.Get(), *source, nullptr, "ps_main"))) {
        ConsoleErrorf("D3D11: Failed to compile ImGui shaders");
        return false;
    }
    // The destination factor lets alpha build up where overlay elements overlap, so the target's
    // alpha reflects their combined coverage.
    const D3D11_BLEND_DESC blend = alphaBlendDesc(D3D11_BLEND_INV_SRC_ALPHA);
    if (const HRESULT hr = m_device->CreateBlendState(&blend, m_imguiBlend.ReleaseAndGetAddressOf()); FAILED(hr)) {
        ConsoleErrorf("D3D11: CreateImGuiResources(): CreateBlendState() failed: %08X", static_cast<uint32_t>(hr));
        return false;
    }
    // The same buffer CreateConstantBuffer would make, written out here to keep the HRESULT for
    // the message.
    D3D11_BUFFER_DESC constants{};
    constants.ByteWidth = kImGuiConstantBytes;
    constants.Usage = D3D11_USAGE_DEFAULT;
    constants.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    if (const HRESULT hr = m_device->CreateBuffer(&constants, nullptr, m_imguiConstants.ReleaseAndGetAddressOf());
        FAILED(hr)) {
        ConsoleErrorf("D3D11: CreateImGuiResources(): CreateBuffer() failed: %08X", static_cast<uint32_t>(hr));
        return false;
    }
    return true;
}

// Returns the object to its state before set-up. Resetting an empty reference does nothing, so
// members that a failed InitializeDevice left unset are no problem for the resets below.
void GSDevice11::ShutdownDevice() {
    m_placeholderTarget.reset();
    // The base class shuts down while the device and context are still alive; both are released
    // only at the end.
    GSDevice::ShutdownDevice();
    ReleaseSwapChain();
    ReleaseTimingQueries();
    m_timing.enabled = false;
    ReleaseStatisticsQueries();
    m_statistics.enabled = false;

    m_convertLayout.Reset();
    m_convertVertexShader.Reset();
    m_convertPixelShaders.clear();
    m_linearSampler.Reset();
    m_pointSampler.Reset();
    m_convertDepthOff.Reset();
    m_convertDepthWrite.Reset();
    for (auto& blend : m_convertBlends) blend.Reset();
    m_presentLayout.Reset();
    m_presentVertexShader.Reset();
    for (auto& shader : m_presentPixelShaders) shader.Reset();
    for (auto& shader : m_crtPixelShaders) shader.Reset();
    m_presentConstants.Reset();
    for (auto& shader : m_mergePixelShaders) shader.Reset();
    m_mergeConstants.Reset();
    m_mergeBlend.Reset();
    // The copies are cleared along with the buffers they belong to, so that they don't describe
    // contents of a buffer that is gone.
    m_mergeConstantsCopy = {};
    for (auto& shader : m_interlacePixelShaders) shader.Reset();
    m_interlaceConstants.Reset();
    m_interlaceConstantsCopy = {};
    m_fxaaPixelShader.Reset();
    m_shadeBoostPixelShader.Reset();
    m_shadeBoostConstants.Reset();
    m_shadeBoostConstantsCopy = {};
    m_dateDepthStencil.Reset();
    m_dateBlend.Reset();
    for (auto& shader : m_primIdInitPixelShaders) shader.Reset();
    m_casConstants.Reset();
    m_casPixelShader.Reset();
    m_casSharpenPixelShader.Reset();
    m_imguiLayout.Reset();
    m_imguiVertexShader.Reset();
    m_imguiPixelShader.Reset();
    m_imguiBlend.Reset();
    m_imguiConstants.Reset();
    m_vertexBuffer.Reset();
    m_indexBuffer.Reset();
    m_expandVertexBuffer.Reset();
    m_expandIndexBuffer.Reset();
    m_vertexIndexBuffer.Reset();
    m_expandVertexView.Reset();
    m_vertexIndexView.Reset();
    m_vertexShaders.clear();
    m_rasterizer.Reset();
    m_vertexConstants.Reset();
    // Reset to no value and not to zeros, which keeps "nothing known" apart from a block of zero
    // constants.
    m_vertexConstantsCopy.reset();
    m_vertexPushConstants.Reset();
    m_pushConstantsCopy.reset();
    m_pixelConstants.Reset();
    m_pixelConstantsCopy.reset();
    m_utilityConstants.Reset();
    m_utilityConstantsCopy = {};
    m_presentConstantsCopy = {};
    m_overlayProjectionCopy = {};
    m_pixelShaders.clear();
    m_samplers.clear();
    m_depthStencilStates.clear();
    m_blendStates.clear();
    // Cleared together with m_convertPixelShaders, as the two are matched by index.
    m_convertRows.clear();
    // The next set-up creates new stream buffers, so writing has to start again from the
    // beginning.
    m_vertexPosition = m_indexPosition = m_expandVertexPosition = m_pulledIndexPosition = 0;
    m_bound = {};
    m_tfxSource.clear();

    m_shaderCache.Close();
    m_annotation.Reset();
    // The context holds references to whatever is bound; clearing its state drops them before it
    // is released itself. The check covers a set-up that failed before a context existed.
    if (m_context) m_context->ClearState();
    m_context.Reset();
    m_device.Reset();
    m_factory.Reset();
    // Plain values have to be put back by hand; a loss or rebuild flag left over would carry into
    // the next device.
    m_featureLevel = D3D_FEATURE_LEVEL_10_0;
    m_deviceLost = false;
    m_swapChainRebuildPending = false;
}
