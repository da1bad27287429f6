// GSDevice11: the feature report, the driver description and the debug annotations.

#include <cstdarg>

#include <fmt/format.h>

#include "common/Console.h"
#include "common/TextUtil.h"
#include "common/Win32Text.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"

namespace {

// Asks the device what it can do and stores the answers as feature flags and limits that the
// renderer reads later. Format answers pass through one query method, which tests can script. The
// order in the report matters, since later flags are built from earlier ones. The rest describes
// the adapter as text and passes formatted messages to the graphics debugger when an annotation
// interface exists.
constexpr uint32_t kMaxTextureSize11 = 16384;
constexpr uint32_t kMaxTextureSize10 = 8192;
// Only this value of the option turns depth feedback on; other values leave it off.
constexpr uint8_t kDepthFeedbackRequested = 2;

const char* supported(bool yes) {
    return yes ? "Supported" : "Not Supported";
}

// The 0 in the attribute says the arguments come as a va_list, so the compiler checks the format
// string but not the arguments.
__attribute__((format(gnu_printf, 1, 0))) std::wstring annotationText(const char* format, va_list args) {
    return Utf8ToWin32Wide(TextUtil::PrintfToStringV(format, args));
}

}  // namespace

// Records each query, then prefers a scripted answer. A scripted entry without a value and a
// failed device call both give 0, meaning no support.
UINT GSDevice11::CheckFormatSupport(DXGI_FORMAT format) const {
    m_test.formatQueries.push_back(format);
    if (const auto scripted = m_test.formatSupport.find(format); scripted != m_test.formatSupport.end())
        return scripted->second.value_or(0);
    UINT support = 0;
    return SUCCEEDED(m_device->CheckFormatSupport(format, &support)) ? support : 0;
}

// kFramebufferCopy and kVsExpand must be set first, because depth feedback and coverage alpha read
// them back.
void GSDevice11::ReportFeatures() {
    using namespace gs_device_feature;
    const GSRenderOptions& options = ActiveGSOptions;
    const bool level11 = m_featureLevel >= D3D_FEATURE_LEVEL_11_0;
    // All requested bits must be present: a format that can be a render target but cannot blend
    // fails a query for both.
    const auto has = [&](DXGI_FORMAT format, UINT bits) { return (CheckFormatSupport(format) & bits) == bits; };

    // DeviceFeatureOverrideA is the texture-barrier option (0 turns barriers off), DeviceFeatureOverrideB the
    // depth-feedback option and DeviceFeatureOptionA the coverage-alpha switch. This device has no texture
    // barrier of its own (bit 3 stays clear): a draw that reads its target reads a copy of it.
    SetFeature(kFramebufferCopy, options.DeviceFeatureOverrideA != 0);
    SetFeature(kVsExpand, !options.DisableVertexShaderExpand && level11);
    // One flag stands for all three formats, so a single missing one turns it off.
    SetFeature(kDxtnTextures, has(DXGI_FORMAT_BC1_UNORM, D3D11_FORMAT_SUPPORT_TEXTURE2D) &&
                                  has(DXGI_FORMAT_BC2_UNORM, D3D11_FORMAT_SUPPORT_TEXTURE2D) &&
                                  has(DXGI_FORMAT_BC3_UNORM, D3D11_FORMAT_SUPPORT_TEXTURE2D));
    // Only BC7 is queried, and its answer is also the one logged for BC6/7.
    SetFeature(kBc7Textures, has(DXGI_FORMAT_BC7_UNORM, D3D11_FORMAT_SUPPORT_TEXTURE2D));
    SetFeature(kDepthTestAndSample, level11);
    SetFeature(kDepthFeedback,
               HasFeature(kFramebufferCopy) && options.DeviceFeatureOverrideB == kDepthFeedbackRequested);
    // Turning barriers off also clears kFramebufferCopy, so this then depends on kTextureBarrier
    // alone.
    SetFeature(kCoverageAlpha, options.DeviceFeatureOptionA && HasFeature(kVsExpand) &&
                                   (HasFeature(kTextureBarrier) || HasFeature(kFramebufferCopy)));

    maxTextureSize = level11 ? kMaxTextureSize11 : kMaxTextureSize10;
    m_conservativeDepth = level11;
    m_rgba16UnormBlending =
        has(DXGI_FORMAT_R16G16B16A16_UNORM, D3D11_FORMAT_SUPPORT_RENDER_TARGET | D3D11_FORMAT_SUPPORT_BLENDABLE);
    m_featureLevel11 = level11;

    // Starts zeroed, so a query that fills nothing in reads as no support.
    D3D11_FEATURE_DATA_D3D11_OPTIONS2 options2{};
    if (m_test.options2)
        options2 = m_test.options2->second;
    else
        m_device->CheckFeatureSupport(D3D11_FEATURE_D3D11_OPTIONS2, &options2, sizeof options2);
    bool rov = m_featureLevel11 && options2.TypedUAVLoadAdditionalFormats && options2.ROVsSupported;
    // The loop ends at the first format that lacks typed storage access, since one gap rules the
    // feature out.
    for (uint8_t format = gs_texture_format::kColor; format <= gs_texture_format::kPrimID && rov; ++format)
        if (FormatNeedsStorageSupport(format))
            rov = has(DxgiFormatOf(format), D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW);
    SetFeature(kRasterizerOrderedViews, rov);

    // Only logging follows, so a quiet console loses no feature setting.
    if (ConsoleMaxLevel() < kLevelInfo) return;
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "D3D11: DXTn Texture Compression: {}",
                          supported(HasFeature(kDxtnTextures)));
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "D3D11: BC6/7 Texture Compression: {}",
                          supported(HasFeature(kBc7Textures)));
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "D3D11: Conservative Depth: {}", supported(m_conservativeDepth));
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "D3D11: Depth Testing and Sampling: {}",
                          supported(HasFeature(kDepthTestAndSample)));
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "D3D11: RGBA16 UNORM Hardware Blending: {}",
                          supported(m_rgba16UnormBlending));
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "D3D11: Rasterizer Ordered Views: {}",
                          supported(HasFeature(kRasterizerOrderedViews)));
}

// The feature level is written first and is all the caller gets when the adapter cannot be
// reached.
std::string GSDevice11::DescribeDriver() const {
    std::string text = FeatureLevelName(m_featureLevel);
    text += '\n';
    D3DRef<IDXGIDevice> dxgiDevice;
    D3DRef<IDXGIAdapter> adapter;
    DXGI_ADAPTER_DESC desc;
    // The order counts: each step uses the object the previous one filled, and desc is read only
    // after GetDesc succeeds.
    if (!m_device || FAILED(m_device.As(&dxgiDevice)) || FAILED(dxgiDevice->GetAdapter(adapter.GetAddressOf())) ||
        FAILED(adapter->GetDesc(&desc)))
        return text;
    // Ids are padded to four hex digits, so 0x2B prints as 0x002B.
    text += fmt::format("VID: 0x{:04X} PID: 0x{:04X}\n", desc.VendorId, desc.DeviceId);
    text += Win32WideToUtf8(desc.Description);
    text += '\n';
    // An empty registry answer leaves the version line out.
    if (const std::string version = ReadDriverVersionFromRegistry(desc.AdapterLuid); !version.empty())
        text += "Driver Version: " + version;
    return text;
}

// Checks the interface first, so no text is formatted when nobody listens. Each call needs a
// matching EndDebugGroup.
void GSDevice11::BeginDebugGroup(const char* format, ...) {
    if (!m_annotation) return;
    va_list args;
    va_start(args, format);
    const std::wstring text = annotationText(format, args);
    va_end(args);
    m_annotation->BeginEvent(text.c_str());
}

// Tests the same pointer as BeginDebugGroup, so groups stay balanced with or without an interface.
void GSDevice11::EndDebugGroup() {
    if (m_annotation) m_annotation->EndEvent();
}

// Sets a single marker with no end call; the integer argument is ignored.
void GSDevice11::DebugMarkerMessage(int32_t, const char* format, ...) {
    if (!m_annotation) return;
    va_list args;
    va_start(args, format);
    const std::wstring text = annotationText(format, args);
    va_end(args);
    m_annotation->SetMarker(text.c_str());
}
