/*
 * Holds the render state that the GS parts share (option records, renderer kind, device, renderer)
 * and answers small questions about it with table lookups and arithmetic. The queries read the
 * globals directly and take no lock, so they depend on being used from one thread. An Auto kind is
 * resolved through a cached probe, which the API lookup also falls back on. The upscale clamp
 * combines the active device's texture limit with the size-to-multiplier rule.
 */
#include "moltra/GS/GSGlobals.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ext/mqgs/GsHost.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "moltra/GS/Renderers/DX11/GSFeatureLevelProbe.h"

GSRenderOptions ActiveGSOptions;
EmuCoreOptions ActiveEmuCoreOptions;
uint8_t ActiveGSRendererKind = gs_renderer_kind::kDirect3D11;
std::unique_ptr<GSDevice> ActiveGSDevice;
// Defined after the device because statics of one source file are destroyed in reverse order: at
// exit a remaining renderer goes before the device. Its destructor also needs the complete
// GSRenderer type, hence the include.
std::unique_ptr<GSRenderer> ActiveGSRenderer;
uint32_t GSMotionAdaptiveBufferIndex = 0;
uint64_t GSUnswizzledBytes = 0;
uint8_t GSMoviePlaying = 0;
uint8_t RecommendedRendererKindCache = gs_renderer_kind::kAuto;

namespace {

constexpr uint32_t kTextureSizePerUpscaleStep = 1280;
constexpr float kUpscaleMessageSeconds = 10.0f;
constexpr std::string_view kWarningIcon = "\xef\x81\xb1";  // U+F071 of the icon font

}  // namespace

uint8_t GSCurrentRendererKind() {
    return ActiveGSRendererKind;
}

bool GSUsesGpuRenderer() {
    // Only the software kind answers false, so the Null kind counts as a GPU renderer here.
    return ActiveGSRendererKind != gs_renderer_kind::kSoftware;
}

bool GSHasRenderWindow() {
    return ActiveGSDevice && ActiveGSDevice->window.windowHandle != nullptr;
}

std::string_view GSRendererKindName(uint8_t kind) {
    switch (kind) {
        case gs_renderer_kind::kDirect3D11:
            return "Direct3D 11";
        case gs_renderer_kind::kNull:
            return "Null";
        case gs_renderer_kind::kOpenGL:
            return "OpenGL";
        case gs_renderer_kind::kSoftware:
            return "Software";
        case gs_renderer_kind::kVulkan:
            return "Vulkan";
        case gs_renderer_kind::kDirect3D12:
            return "Direct3D 12";
        case gs_renderer_kind::kMetal:
            return "Metal";
        case gs_renderer_kind::kAuto:
            return "Auto";
        default:
            return "";
    }
}

uint8_t GSRecommendedRendererKind() {
    // kAuto doubles as the "not probed yet" mark. Once the probe has answered with a concrete
    // kind, later calls return that answer without probing again.
    if (RecommendedRendererKindCache == gs_renderer_kind::kAuto)
        RecommendedRendererKindCache = ProbeFeatureLevelForAutoRenderer();
    return RecommendedRendererKindCache;
}

uint8_t GSRendererKindToApi(uint8_t kind) {
    switch (kind) {
        case gs_renderer_kind::kDirect3D11:
            return gs_render_api::kD3D11;
        case gs_renderer_kind::kOpenGL:
            return gs_render_api::kOpenGL;
        case gs_renderer_kind::kVulkan:
            return gs_render_api::kVulkan;
        case gs_renderer_kind::kDirect3D12:
            return gs_render_api::kD3D12;
        default: {
            // Kinds without an API of their own, such as Software, Null and Auto, land here. The
            // inner switch lets through only kinds that the outer one maps directly, so the
            // recursion ends after one level.
            const uint8_t recommended = GSRecommendedRendererKind();
            // The probe answers only kinds of the cases above; any other answer has no API.
            switch (recommended) {
                case gs_renderer_kind::kDirect3D11:
                case gs_renderer_kind::kOpenGL:
                case gs_renderer_kind::kVulkan:
                case gs_renderer_kind::kDirect3D12:
                    return GSRendererKindToApi(recommended);
                default:
                    return gs_render_api::kNone;
            }
        }
    }
}

std::string_view GSVSyncModeName(uint8_t mode) {
    switch (mode) {
        case gs_vsync_mode::kDisabled:
            return "Disabled";
        case gs_vsync_mode::kFifo:
            return "FIFO";
        case gs_vsync_mode::kMailbox:
            return "Mailbox";
        default:
            return "";
    }
}

void GSAdapterEntry::DestroyList(std::vector<GSAdapterEntry>& list) {
    for (GSAdapterEntry& e : list) {
        e.fullscreenModes.clear();
        e.name.clear();
    }
    list.clear();
    // clear() keeps the vector's capacity; this asks for the storage itself to be given back.
    list.shrink_to_fit();
}

std::string_view GSDefaultAdapterName() {
    return "(Default)";
}

uint32_t GSMaxUpscaleForTextureSize(uint32_t maxTextureSize) {
    // The division drops the remainder: 16384 / 1280 gives 12. Sizes below 1280 give 0, which is
    // raised to 1 so that native resolution stays available.
    return std::max<uint32_t>(maxTextureSize / kTextureSizePerUpscaleStep, 1);
}

// Strips and fans share the class of their base primitive: type 4, a triangle strip, gives class
// 2, for which GSVerticesPerPrimClass returns 3.
uint8_t GSPrimClassOf(uint32_t primType) {
    switch (primType) {
        case 0:
            return 0;
        case 1:
        case 2:
            return 1;
        case 3:
        case 4:
        case 5:
            return 2;
        case 6:
            return 3;
        default:
            return 7;
    }
}

uint32_t GSVerticesPerPrimClass(uint32_t primClass) {
    switch (primClass) {
        case 0:
            return 1;
        case 1:
        case 3:
            return 2;
        case 2:
            return 3;
        default:
            return 0;
    }
}

void GSClampUpscaleMultiplier(GSRenderOptions& options) {
    // Without a device the size is 0 and the limit becomes 1, so a larger multiplier is cut to
    // native.
    const uint32_t maxTexture = ActiveGSDevice ? ActiveGSDevice->maxTextureSize : 0;
    const float limit = static_cast<float>(GSMaxUpscaleForTextureSize(maxTexture));
    if (options.UpscaleMultiplier > limit) {
        // Reported before the assignment below, while the record still holds the configured value
        // that the text quotes.
        GsHost::AddOsdMessageView(
            "GSUpscaleMultiplierInvalid", kWarningIcon,
            fmt::format("Configured upscale multiplier {}x is above your GPU's supported multiplier of {}x.",
                        options.UpscaleMultiplier, limit),
            kUpscaleMessageSeconds);
        options.UpscaleMultiplier = limit;
    } else if (options.UpscaleMultiplier < 0.0f) {
        options.UpscaleMultiplier = 0.0f;
    }
}

void GSScanAlphaRange(uint8_t out[2], const uint8_t* pixels, int width, int rows, ptrdiff_t stride) {
    // Byte-wise minima and maxima of four pixels at a time; the top byte of each pixel is its alpha.
    constexpr int kPixelsPerVector = 4;
    // Both accumulators start at the identity of their operation. With no pixels to scan, the
    // result is therefore 255 and 0, a minimum above the maximum.
    __m128i lo = _mm_set1_epi8(-1), hi = _mm_setzero_si128();
    uint8_t minimum = 0xFF, maximum = 0;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* row = pixels + r * stride;
        int x = 0;
        for (; x + kPixelsPerVector <= width; x += kPixelsPerVector) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x * 4));
            lo = _mm_min_epu8(lo, v);
            hi = _mm_max_epu8(hi, v);
        }
        // Takes the pixels left over from the groups of four: with a width of 6, the vector loop
        // covers 0 to 3 and this one 4 and 5.
        for (; x < width; ++x) {
            minimum = std::min(minimum, row[x * 4 + 3]);
            maximum = std::max(maximum, row[x * 4 + 3]);
        }
    }
    uint8_t lows[16], highs[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lows), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(highs), hi);
    // The vectors hold extremes for every colour byte too; only bytes 3, 7, 11 and 15 are alpha
    // and get folded in.
    for (int lane = 0; lane < kPixelsPerVector; ++lane) {
        minimum = std::min(minimum, lows[lane * 4 + 3]);
        maximum = std::max(maximum, highs[lane * 4 + 3]);
    }
    out[0] = minimum;
    out[1] = maximum;
}
