// The copy utilities of the device base: stretch-copy forms with the convert-shader choice, the convert and
// present shader tables, the copy-rectangle rule, the blend test, the quad index pattern, the stretch-batch strip, the fullscreen-mode
// option, the shader-file loader and the shader compile time.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>

#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "common/Timer.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"

namespace {

// Stretch copies end in StretchCopy; where the caller brings no descriptor, ChooseConvertShader
// first picks a conversion from the two texture formats. The choice travels as packed bits built
// by MakeConvertShaderDescriptor. Batched copies need three steps in order: SortStretchRectRecords
// brings like records together, StretchBatchLength measures the run at the front, and
// WriteStretchBatch turns that run into a single triangle strip. The compile-time total is the one
// piece of mutable state kept here; the rest works from arguments, constant tables, settings and
// shader files.
constexpr GSRectF kWholeSource{0, 0, 1, 1};
constexpr uint32_t kAllChannels = 0xF;
constexpr uint32_t kColorChannels = 0x7;
constexpr uint8_t kBlendOne = 14;
constexpr uint8_t kBlendZero = 15;
// Compared with the area share in ChooseCopyRect: 640x432 out of 640x448 is 0.964 and already
// counts as the whole texture.
constexpr float kWholeAreaShare = 0.95f;
// Has to stay a power of two, because ChooseCopyRect rounds with bit masks derived from it.
constexpr int32_t kCopyAlignment = 4;

// Both ends count as inside. The tests built on this depend on the numeric order of the
// shader_convert constants, so renumbering them changes which shaders count as depth or bilinear
// ones.
bool isShaderInRange(uint32_t shader, uint32_t first, uint32_t last) {
    return shader >= first && shader <= last;
}

struct ConvertShaderInfo {
    const char* name;
    const char* entryPoint;
};

// The shader number is the row index, so the row order has to match the shader_convert numbering
// and a new row in the middle shifts the later ones. Rows may share an entry point:
// DEPTH32_TO_RGBA8 and DEPTH32_TO_RGB8 do, and differ in the write mask that
// MakeConvertShaderDescriptor gives them.
constexpr ConvertShaderInfo kConvertShaders[] = {
    {"COPY", "ps_copy"},
    {"DEPTH_COPY", "ps_depth_copy"},
    {"RGB5A1_TO_16_BITS", "ps_convert_rgb5a1_16bits"},
    {"DATM_1", "ps_datm1"},
    {"DATM_0", "ps_datm0"},
    {"DATM_1_RTA_CORRECTION", "ps_datm1_rta_correction"},
    {"DATM_0_RTA_CORRECTION", "ps_datm0_rta_correction"},
    {"COLCLIP_INIT", "ps_colclip_init"},
    {"COLCLIP_RESOLVE", "ps_colclip_resolve"},
    {"RTA_CORRECTION", "ps_rta_correction"},
    {"RTA_DECORRECTION", "ps_rta_decorrection"},
    {"TRANSPARENCY_FILTER", "ps_filter_transparency"},
    {"DEPTH32_TO_16_BITS", "ps_convert_depth32_32bits"},
    {"DEPTH32_TO_32_BITS", "ps_convert_depth32_32bits"},
    {"DEPTH32_TO_RGBA8", "ps_convert_depth32_rgba8"},
    {"DEPTH32_TO_RGB8", "ps_convert_depth32_rgba8"},
    {"DEPTH16_TO_RGB5A1", "ps_convert_depth16_rgb5a1"},
    {"RGBA8_TO_DEPTH32", "ps_convert_rgba8_depth32"},
    {"RGBA8_TO_DEPTH24", "ps_convert_rgba8_depth24"},
    {"RGBA8_TO_DEPTH16", "ps_convert_rgba8_depth16"},
    {"RGB5A1_TO_DEPTH16", "ps_convert_rgb5a1_depth16"},
    {"DEPTH32_TO_DEPTH24", "ps_convert_depth32_depth24"},
    {"PRIMID_TO_RGBA8", "ps_convert_primid_rgba8"},
    {"DOWNSAMPLE_COPY", "ps_downsample_copy"},
    {"RGBA_TO_8I", "ps_convert_rgba_8i"},
    {"RGB5A1_TO_8I", "ps_convert_rgb5a1_8i"},
    {"CLUT_4", "ps_convert_clut_4"},
    {"CLUT_8", "ps_convert_clut_8"},
    {"YUV", "ps_yuv"},
};

constexpr const char* kDisplayShaderEntryPoints[] = {
    "ps_copy",           "ps_filter_scanlines", "ps_filter_diagonal", "ps_filter_triangular",
    "ps_filter_complex", "ps_filter_lottes",    "ps_4x_rgss",         "ps_automagical_supersampling",
};

constexpr const char* kRenderApiNames[] = {"None", "D3D11", "Metal", "D3D12", "Vulkan", "OpenGL"};

// Indexed by factor number; the entries at 14 and 15, "1" and "0", line up with kBlendOne and
// kBlendZero.
constexpr const char* kBlendFactorNames[] = {
    "Cs", "(1 - Cs)", "Cd",  "(1 - Cd)",  "Cs1", "(1 - Cs1)", "As", "(1 - As)",
    "Ad", "(1 - Ad)", "As1", "(1 - As1)", "Cf",  "(1 - Cf)",  "1",  "0",
};

constexpr const char* kBlendFlagNames[] = {
    "Unknown",
    "SRC_ONE_DST_FACTOR",
    "SRC_ALPHA_DST_FACTOR",
    "SRC_DOUBLE",
    "SRC_HALF_ONE_DST_FACTOR",
    "SRC_INV_DST_BLEND_HALF",
    "INV_SRC_DST_BLEND_HALF",
};

// The table length is deduced from the array type, so adding a name widens the accepted range with
// no second edit. A value at or past the end gives the fallback text instead of a read outside the
// table.
template <size_t N>
const char* nameOr(const char* const (&names)[N], uint32_t value, const char* other) {
    return value < N ? names[value] : other;
}

// Decimal digits at the start of text (at least one; at most 4294967295), advancing past them.
bool parseDimension(std::string_view& text, uint32_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The error test has to come first: on empty text from_chars reports an error, and front() is
    // then not reached. A number that overflows, such as 4294967296, also fails here and leaves
    // text where it was.
    if (error != std::errc() || end == text.data() || !std::isdigit(static_cast<unsigned char>(text.front())))
        return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

void skipBlanks(std::string_view& text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
}

}  // namespace

void GSDevice::StretchCopyDirect(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                 const GSRectF& destinationRect, uint32_t descriptor, bool linear) {
    StretchCopy(source, sourceRect, destination, destinationRect, descriptor, linear);
}

void GSDevice::StretchCopyFullSource(GSTexture* source, GSTexture* destination, const GSRectF& destinationRect,
                                     uint32_t descriptor, bool linear) {
    StretchCopy(source, kWholeSource, destination, destinationRect, descriptor, linear);
}

// Asks for the four channels and passes the bilinear option as false, so bit 17 of the descriptor
// stays clear whatever linear says. Both textures are read for their formats before the copy and
// must not be null.
void GSDevice::StretchCopyConverting(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                     const GSRectF& destinationRect, bool linear, uint32_t otherFormatBits,
                                     uint32_t depthBits) {
    const uint32_t descriptor =
        ChooseConvertShader(source->format, destination->format, otherFormatBits, depthBits, kAllChannels, false);
    // The colour-to-depth conversions read exact texels.
    if (isShaderInRange(ConvertShaderOf(descriptor), shader_convert::kRgba8ToDepth32, shader_convert::kRgb5a1ToDepth16))
        linear = false;
    StretchCopy(source, sourceRect, destination, destinationRect, descriptor, linear);
}

void GSDevice::StretchCopyConvertingToRect(GSTexture* source, GSTexture* destination, const GSRectF& destinationRect,
                                           bool linear, uint32_t otherFormatBits, uint32_t depthBits) {
    StretchCopyConverting(source, kWholeSource, destination, destinationRect, linear, otherFormatBits, depthBits);
}

void GSDevice::StretchCopyConvertingWhole(GSTexture* source, GSTexture* destination, bool linear,
                                          uint32_t otherFormatBits, uint32_t depthBits) {
    // Source rectangles are fractions of the texture from 0 to 1, but destinations are in pixels,
    // so the full destination has to be built from the texture's size.
    const GSRectF whole{0, 0, static_cast<float>(destination->width), static_cast<float>(destination->height)};
    StretchCopyConverting(source, kWholeSource, destination, whole, linear, otherFormatBits, depthBits);
}

void GSDevice::StretchCopyMasked(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                 const GSRectF& destinationRect, bool red, bool green, bool blue, bool alpha,
                                 uint32_t otherFormatBits, uint32_t depthBits) {
    // Red is bit 0 and alpha bit 3, so red plus alpha gives 9. The mask takes effect when the
    // choice is a plain copy; for a format conversion the descriptor carries that shader's own
    // fixed channels instead.
    const uint32_t mask = uint32_t{red} | uint32_t{green} << 1 | uint32_t{blue} << 2 | uint32_t{alpha} << 3;
    StretchCopy(source, sourceRect, destination, destinationRect,
                ChooseConvertShader(source->format, destination->format, otherFormatBits, depthBits, mask, false),
                false);
}

// Packs the shader number into bits 0 to 7, the write mask into bits 8 to 11, the depth flag into
// bit 16 and the bilinear flag into bit 17. The caller's mask counts for kCopy and kRtaCorrection;
// kDepth32ToRgb8 is fixed at 0x7, which leaves destination alpha alone, and other shaders write
// 0xF.
uint32_t MakeConvertShaderDescriptor(uint32_t shader, uint32_t mask, bool depth, bool bilinear) {
    // Keeps a larger number from spilling into the write mask bits.
    shader &= 0xFF;
    uint32_t writeMask = kAllChannels;
    if (shader == shader_convert::kCopy || shader == shader_convert::kRtaCorrection)
        writeMask = mask & kAllChannels;
    else if (shader == shader_convert::kDepth32ToRgb8)
        writeMask = kColorChannels;
    // The two flags are requests: they are dropped for shaders outside these ranges, so callers
    // may pass them without checking the shader first. The bilinear range is the depth range
    // without kDepthCopy and the shaders after kRgb5a1ToDepth16.
    const bool depthShader =
        shader == shader_convert::kDepthCopy ||
        isShaderInRange(shader, shader_convert::kRgba8ToDepth32, shader_convert::kDepth32ToDepth24);
    const bool bilinearShader =
        isShaderInRange(shader, shader_convert::kRgba8ToDepth32, shader_convert::kRgb5a1ToDepth16);
    return shader | writeMask << 8 | uint32_t{depth && depthShader} << 16 | uint32_t{bilinear && bilinearShader} << 17;
}

// Decides by source format, then destination format, then depthBits. A combination without a
// branch, or a depthBits value other than those tested, keeps kNone, which is still packed into a
// descriptor. A kPrimID source ignores the destination format and the bit counts.
uint32_t ChooseConvertShader(uint8_t sourceFormat, uint8_t destinationFormat, uint32_t otherFormatBits,
                             uint32_t depthBits, uint32_t mask, bool option) {
    using namespace gs_texture_format;
    const bool depthLikeDestination = destinationFormat == kDepthStencil || destinationFormat == kFloat32;
    uint32_t shader = shader_convert::kNone;
    if (sourceFormat == kColor) {
        if (destinationFormat == kColor) {
            shader = shader_convert::kCopy;
        } else if (depthLikeDestination) {
            // At 16 depth bits, otherFormatBits decides how the colour is read: 16 gives
            // kRgb5a1ToDepth16, and another value such as 32 gives kRgba8ToDepth16.
            if (depthBits == 32)
                shader = shader_convert::kRgba8ToDepth32;
            else if (depthBits == 24)
                shader = shader_convert::kRgba8ToDepth24;
            else if (depthBits == 16)
                shader = otherFormatBits == 16 ? shader_convert::kRgb5a1ToDepth16 : shader_convert::kRgba8ToDepth16;
        }
    } else if (sourceFormat == kDepthStencil || sourceFormat == kFloat32) {
        if (destinationFormat == kColor) {
            if (depthBits == 32)
                shader = shader_convert::kDepth32ToRgba8;
            else if (depthBits == 24)
                shader = shader_convert::kDepth32ToRgb8;
            else if (depthBits == 16)
                shader = shader_convert::kDepth16ToRgb5a1;
        } else if (depthLikeDestination) {
            if (depthBits == 24)
                shader = shader_convert::kDepth32ToDepth24;
            else if (depthBits == 32)
                shader = shader_convert::kDepthCopy;
        }
    } else if (sourceFormat == kPrimID) {
        shader = shader_convert::kPrimIdToRgba8;
    }
    // The depth flag follows kDepthStencil alone; a kFloat32 destination uses the same conversion
    // shaders with the flag clear.
    return MakeConvertShaderDescriptor(shader, mask, destinationFormat == kDepthStencil, option);
}

// Groups records by texture and then by filter, point before linear, so that StretchBatchLength
// finds longer runs. The write mask is not a sort key, and std::sort does not keep the order of
// records that compare equal.
void SortStretchRectRecords(GSStretchRecord* records, uint32_t count) {
    std::sort(records, records + count, [](const GSStretchRecord& a, const GSStretchRecord& b) {
        // std::less gives a total order for pointers to unrelated objects, which the built-in <
        // does not promise and std::sort needs.
        if (a.source != b.source) return std::less<const GSTexture*>{}(a.source, b.source);
        return a.linear < b.linear;
    });
}

// Takes the texture bounds t and the wanted area a, and returns what to copy. An empty or inverted
// area comes back unchanged, a nearly full one becomes t, and others grow outward to multiples of
// 4 and are then cut to t. Within 0,0,640,448 the area 5,6,101,50 becomes 4,4,104,52.
GSRect ChooseCopyRect(const GSRect& t, const GSRect& a) {
    if (a.right <= a.left || a.bottom <= a.top) return a;
    // Sides are converted to float before multiplying, so large rectangles cannot overflow a
    // 32-bit integer product.
    const float areaShare = static_cast<float>(a.right - a.left) * static_cast<float>(a.bottom - a.top) /
                            (static_cast<float>(t.right - t.left) * static_cast<float>(t.bottom - t.top));
    if (areaShare >= kWholeAreaShare) return t;
    const auto down = [](int32_t v) { return v & ~(kCopyAlignment - 1); };
    const auto up = [](int32_t v) { return (v + kCopyAlignment - 1) & ~(kCopyAlignment - 1); };
    return {std::max(down(a.left), t.left), std::max(down(a.top), t.top), std::min(up(a.right), t.right),
            std::min(up(a.bottom), t.bottom)};
}

// Tells whether blending could change the result under this write mask. Bit 0 of blend[0] enables
// it; blend[1] is tested when a colour channel is written and blend[2] when alpha is. With mask
// 0x7 and blend[1] at 0xFE the answer is false, whatever blend[2] holds.
bool BlendStateIsEffective(const uint8_t blend[4], uint32_t writeMask) {
    if (!(blend[0] & 1)) return false;
    // The low nibble is the source factor and the high nibble the destination factor, so 0xFE
    // means source times one plus destination times zero.
    const auto isOneZero = [](uint8_t factors) { return (factors & 0xF) == kBlendOne && (factors >> 4) == kBlendZero; };
    return ((writeMask & 7) && !isOneZero(blend[1])) || ((writeMask & 8) && !isOneZero(blend[2]));
}

// Fills a triangle list, two triangles to a quad over four shared corners: quad 1 gives 4,5,6 and
// 5,6,7. The buffer must have room for kQuadIndexCount entries, rounded down to a multiple of 6.
void BuildQuadIndexBuffer(uint16_t* out) {
    for (uint32_t quad = 0; quad < kQuadIndexCount / 6; ++quad) {
        const auto base = static_cast<uint16_t>(quad * 4);
        const uint16_t pattern[6] = {base,
                                     static_cast<uint16_t>(base + 1),
                                     static_cast<uint16_t>(base + 2),
                                     static_cast<uint16_t>(base + 1),
                                     static_cast<uint16_t>(base + 2),
                                     static_cast<uint16_t>(base + 3)};
        std::copy(std::begin(pattern), std::end(pattern), out + quad * 6);
    }
}

// Counts the records from the front that can share a draw: same texture, same filter and same low
// four mask bits. The first record is read unconditionally, so count must be at least 1.
uint32_t StretchBatchLength(const GSStretchRecord* records, uint32_t count) {
    const GSStretchRecord& a = records[0];
    uint32_t n = 1;
    while (n < count && records[n].source == a.source && records[n].linear == a.linear &&
           (records[n].writeMask & 0xF) == (a.writeMask & 0xF))
        ++n;
    return n;
}

// Writes four vertices per record and returns the number of strip indices: 5 for the first quad
// and 6 for later ones, or 6 * count - 1 in total. Indices are 16-bit, which limits a batch to
// 16384 records. Width and height are the target's size and must not be zero.
uint32_t WriteStretchBatch(const GSStretchRecord* records, uint32_t count, float width, float height,
                           GSStretchBatchVertex* vertices, uint16_t* indices) {
    uint32_t indexTotal = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const GSRectF& d = records[i].destinationRect;
        const GSRectF& s = records[i].sourceRect;
        // Pixels become clip coordinates from -1 to 1, with y flipped because pixel rows run
        // downward: on a 640 wide target x = 320 gives 0, and y = 0 gives 1.
        const float l = 2.0f * d.left / width - 1.0f, r = 2.0f * d.right / width - 1.0f;
        const float t = 1.0f - 2.0f * d.top / height, b = 1.0f - 2.0f * d.bottom / height;
        GSStretchBatchVertex* v = vertices + 4 * i;
        v[0] = {l, t, 0.0f, 1.0f, s.left, s.top, {}};
        v[1] = {r, t, 0.0f, 1.0f, s.right, s.top, {}};
        v[2] = {l, b, 0.0f, 1.0f, s.left, s.bottom, {}};
        v[3] = {r, b, 0.0f, 1.0f, s.right, s.bottom, {}};
        const auto j = static_cast<uint16_t>(4 * i);
        // Repeating the last index of one quad and the first of the next joins them with zero-area
        // triangles. Two quads give 0,1,2,3,3,4,4,5,6,7,7; the second starts at an even position,
        // so its winding matches the first.
        if (i > 0) indices[indexTotal++] = j;
        for (const uint16_t index : {j, static_cast<uint16_t>(j + 1), static_cast<uint16_t>(j + 2),
                                     static_cast<uint16_t>(j + 3), static_cast<uint16_t>(j + 3)})
            indices[indexTotal++] = index;
    }
    return indexTotal;
}

bool ParseFullscreenModeText(std::string_view text, uint32_t& width, uint32_t& height, float& refreshRate) {
    width = height = 0;
    refreshRate = 0.0f;
    uint32_t w = 0, h = 0;
    float rate = 0.0f;
    const size_t x = text.find('x');
    if (text.empty() || x == std::string_view::npos) return false;
    std::string_view widthText = text.substr(0, x);
    if (!parseDimension(widthText, w)) return false;
    std::string_view rest = text.substr(x + 1);
    skipBlanks(rest);
    const size_t at = rest.find('@');
    if (at == std::string_view::npos) return false;
    std::string_view heightText = rest.substr(0, at);
    if (!parseDimension(heightText, h)) return false;
    rest.remove_prefix(at + 1);
    skipBlanks(rest);
    if (rest.empty()) return false;
    // Fixed format takes no exponent, and text after the number is ignored: "59.94Hz" gives 59.94.
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), rate, std::chars_format::fixed);
    if (error != std::errc() || end == rest.data()) return false;
    // Results are stored after the last check has passed, so a caller cannot see a width without
    // its height and rate.
    width = w;
    height = h;
    refreshRate = rate;
    return true;
}

bool ReadFullscreenModeOption(uint32_t& width, uint32_t& height, float& refreshRate) {
    const std::string text = GsHost::GetStringSetting("EmuCore/GS", "FullscreenMode", "");
    return ParseFullscreenModeText(text, width, height, refreshRate);
}

// Names are relative to the active renderer's resources folder. Callers have to test the optional
// before using the text.
std::optional<std::string> LoadShaderSourceFile(std::string_view name) {
    const std::string path = PathUtil::Join(ActiveRendererFolders().resources, name);
    return FsUtil::ReadTextFile(path.c_str());
}

namespace {

// A compile time section ending later than this after the previous one starts a new sum.
constexpr uint64_t kCompileTimeRestartTicks = 1'500'000'000;

struct CompileTimeState {
    GSShaderCompileTime total;
    uint64_t lastEnd = 0;
};

CompileTimeState& compileTimeState() {
    static CompileTimeState state;
    return state;
}

}  // namespace

// Adds the time since startTick to the running total. The pause is measured from end to end, so a
// section that itself outlasts the limit starts a new sum as well, and its own time is the first
// entry in it.
void EndTimedSection(uint64_t startTick) {
    CompileTimeState& state = compileTimeState();
    const uint64_t now = TickTimer::GetCurrentTicks();
    // With lastEnd at 1,000,000,000 and now at 2,600,000,000 the gap is 1,600,000,000, above the
    // limit, and the old sum is cleared before this section is added. The sections test skips this
    // while no end has been recorded.
    if (state.total.sections > 0 && now - state.lastEnd > kCompileTimeRestartTicks) state.total = {};
    state.total.ticks += now - startTick;
    ++state.total.sections;
    state.lastEnd = now;
}

GSShaderCompileTime ShaderCompileTime() {
    return compileTimeState().total;
}

// An unknown number gives null here, unlike the neighbouring lookups, which return a printable
// fallback.
const char* ConvertShaderName(uint32_t shader) {
    return shader < std::size(kConvertShaders) ? kConvertShaders[shader].name : nullptr;
}

const char* ConvertShaderEntryPoint(uint32_t shader) {
    return shader < std::size(kConvertShaders) ? kConvertShaders[shader].entryPoint : "ShaderConvertUnknownShader";
}

const char* DisplayShaderEntryPoint(uint32_t shader) {
    return nameOr(kDisplayShaderEntryPoints, shader, "DisplayShaderUnknownShader");
}

const char* RenderApiName(uint32_t api) {
    return nameOr(kRenderApiNames, api, "Unknown");
}

const char* InvertedBlendFactorName(uint32_t factor) {
    return nameOr(kBlendFactorNames, factor, "Unknown");
}

const char* BlendFlagName(uint32_t flag) {
    return nameOr(kBlendFlagNames, flag, "Unknown");
}
