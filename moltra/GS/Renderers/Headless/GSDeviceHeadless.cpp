/*
 * Implements the graphics device on the CPU, with textures in ordinary memory. Operations are
 * logged through Record into a controls object shared with the textures, usually before arguments
 * are checked, so refused calls show up too. Some then do real work on the pixels, such as copies,
 * converted blits, palette index conversion and presenting, while others, including hardware
 * draws, end with the log entry. The controls can also make allocations fail or, in benchmark
 * mode, skip pixel work. A frame runs from BeginPresent, which prepares and clears the back
 * buffer, through PresentToBackbuffer to FinishPresent, which hands the pixels to the observer and
 * the frame sink.
 */
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "common/Console.h"
#include "common/TextUtil.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"

namespace {

// Gives null for a null pointer as well as for a texture of another class, so callers need a
// single check for both.
GSTextureHeadless* headless(GSTexture* texture) {
    return dynamic_cast<GSTextureHeadless*>(texture);
}

// Destination rectangles are in pixels, so a 640 by 448 texture gives {0, 0, 640, 448}.
GSRectF wholeOf(const GSTexture& t) {
    return {0, 0, static_cast<float>(t.width), static_cast<float>(t.height)};
}

// Source rectangles are normalised, unlike destination ones: 1 is the full width or height
// whatever the texture's size.
constexpr GSRectF kWholeSource{0, 0, 1, 1};

}  // namespace

// The controls are held by shared pointer because textures and readback textures keep them too,
// and can go on using them after the device is gone.
GSDeviceHeadless::GSDeviceHeadless(uint32_t maxTexture) : m_controls(std::make_shared<GSHeadlessControls>()) {
    name = "Headless";
    maxTextureSize = maxTexture;
}

GSDeviceHeadless::~GSDeviceHeadless() {
    // Textures hold nothing of the device, so the pools can be emptied here as well as in ShutdownDevice.
    ReleaseWorkTextures();
    EmptyTexturePool();
}

// Starts a log entry and returns it for the caller to fill in. Each operation passes a slot number
// of its own; fields with no exact match are reused, so shader may hold a mode or a factor and
// width a count.
GSHeadlessCall& GSDeviceHeadless::Record(uint32_t slot, const char* operation) {
    return m_controls->Record(GSHeadlessCall::Object::Device, slot, operation);
}

GSTexture* GSDeviceHeadless::AllocateTexture(uint8_t usage, int32_t width, int32_t height, int32_t levels,
                                             uint8_t format) {
    GSHeadlessCall& call = Record(0, "AllocateTexture");
    call.usage = usage;
    call.width = width;
    call.height = height;
    call.levels = levels;
    call.format = format;
    // With allocationFailures at 2, the next two calls return null and the third goes on. A
    // failure is used up even if the arguments would have been refused anyway.
    if (m_controls->allocationFailures > 0) {
        --m_controls->allocationFailures;
        return nullptr;
    }
    // Refused requests stay in the log with their arguments but without a destination.
    if (width < 1 || height < 1 || levels < 1 || format > gs_texture_format::kLast) return nullptr;
    auto* texture = new GSTextureHeadless(m_controls, usage, width, height, levels, format);
    call.destination = texture;
    return texture;
}

// The shader number and constants are logged but have no effect on the pixels: the source is
// blitted as it is, so later stages still receive a picture.
void GSDeviceHeadless::ApplyInterlaceFilter(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                            const GSRectF& destinationRect, uint32_t shader, bool linear,
                                            const GSShaderConstants& constants) {
    GSHeadlessCall& call = Record(2, "ApplyInterlaceFilter");
    call.source = source;
    call.destination = destination;
    call.sourceRect = sourceRect;
    call.destinationRect = destinationRect;
    call.shader = shader;
    call.flag = linear;
    call.constants = constants;
    Blit(source, sourceRect, destination, destinationRect, 0xF, linear);
}

// Passes the picture through unfiltered. The destination must be tested first because wholeOf
// dereferences it.
void GSDeviceHeadless::DoFXAA(GSTexture* source, GSTexture* destination) {
    GSHeadlessCall& call = Record(3, "DoFXAA");
    call.source = source;
    call.destination = destination;
    if (destination) Blit(source, kWholeSource, destination, wholeOf(*destination), 0xF, false);
}

void GSDeviceHeadless::ApplyShadeBoost(GSTexture* source, GSTexture* destination, const GSShaderConstants& factors) {
    GSHeadlessCall& call = Record(4, "ApplyShadeBoost");
    call.source = source;
    call.destination = destination;
    call.constants = factors;
    if (destination) Blit(source, kWholeSource, destination, wholeOf(*destination), 0xF, false);
}

// Reports success even though the picture is only copied, so the caller goes on with the
// destination as the sharpened result.
bool GSDeviceHeadless::ApplyCasSharpen(GSTexture* source, GSTexture* destination, bool sharpenOnly,
                                       const GSCasConstants& constants) {
    GSHeadlessCall& call = Record(5, "ApplyCasSharpen");
    call.source = source;
    call.destination = destination;
    call.flag = sharpenOnly;
    call.casConstants = constants;
    if (destination) Blit(source, kWholeSource, destination, wholeOf(*destination), 0xF, false);
    return true;
}

// Logged only; no pixels change. StretchCopy is the variant that draws.
void GSDeviceHeadless::DoStretchRect(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                     const GSRectF& destinationRect, uint32_t descriptor, bool linear) {
    GSHeadlessCall& call = Record(6, "DoStretchRect");
    call.source = source;
    call.destination = destination;
    call.sourceRect = sourceRect;
    call.destinationRect = destinationRect;
    call.shader = descriptor;
    call.flag = linear;
}

// The descriptor packs the convert shader together with the write mask. The shader's rule decides
// how source texels become output, and a shader without a rule is reported and left undrawn.
void GSDeviceHeadless::StretchCopy(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                   const GSRectF& destinationRect, uint32_t descriptor, bool linear) {
    GSHeadlessCall& call = Record(7, "StretchCopy");
    call.source = source;
    call.destination = destination;
    call.sourceRect = sourceRect;
    call.destinationRect = destinationRect;
    call.shader = descriptor;
    call.flag = linear;
    const uint32_t shader = ConvertShaderOf(descriptor);
    const GSConvertShaderRule* rule = GSConvertShaderRuleOf(shader);
    // Stencil has no headless form: the DATM shaders are not drawn.
    if (!rule || rule->output == GSConvertOutput::Stencil) {
        const char* shaderName = ConvertShaderName(shader);
        // The name can be null for an unknown shader, and passing null to %s is undefined, hence
        // the substitute text.
        ConsoleDevf("Headless: convert shader %s (%u) is not drawn", shaderName ? shaderName : "none", shader);
        return;
    }
    DrawConverted(source, sourceRect, destination, destinationRect, ConvertWriteMaskOf(descriptor), linear, *rule);
}

// Logs the batch as one entry, with the record count in width, and leaves the drawing to the base
// class.
void GSDeviceHeadless::StretchCopyMany(const GSStretchRecord* records, uint32_t count, GSTexture* destination,
                                       uint32_t descriptor) {
    GSHeadlessCall& call = Record(32, "StretchCopyMany");
    call.destination = destination;
    call.shader = descriptor;
    call.width = static_cast<int32_t>(count);
    GSDevice::StretchCopyMany(records, count, destination, descriptor);
}

// The base class goes first so that its state is in place before the window is requested. The
// result depends on ObtainRenderWindow alone.
bool GSDeviceHeadless::InitializeDevice(uint8_t mode, bool throttle) {
    GSHeadlessCall& call = Record(10, "InitializeDevice");
    call.shader = mode;
    call.flag = throttle;
    GSDevice::InitializeDevice(mode, throttle);
    return ObtainRenderWindow();
}

void GSDeviceHeadless::ShutdownDevice() {
    Record(11, "ShutdownDevice");
    m_backBuffer.reset();
    GSDevice::ShutdownDevice();
}

// Answers from the window description, not from the back buffer, which does not exist until the
// first BeginPresent that gets as far as drawing.
bool GSDeviceHeadless::HasSwapChain() const {
    return window.kind != RenderWindowDesc::None;
}

// Frees just the back buffer; the next BeginPresent that is not skipped makes a new one.
void GSDeviceHeadless::ReleaseSwapChain() {
    Record(14, "ReleaseSwapChain");
    m_backBuffer.reset();
}

bool GSDeviceHeadless::RecreateSwapChainForWindow() {
    Record(15, "RecreateSwapChainForWindow");
    m_backBuffer.reset();
    return ObtainRenderWindow();
}

// Stores the new size without touching the back buffer. BeginPresent notices the difference and
// replaces the buffer then.
void GSDeviceHeadless::ResizeWindow(uint32_t width, uint32_t height, float scale) {
    GSHeadlessCall& call = Record(16, "ResizeWindow");
    call.width = static_cast<int32_t>(width);
    call.height = static_cast<int32_t>(height);
    window.surfaceWidth = width;
    window.surfaceHeight = height;
    window.surfaceScale = scale;
}

// Checks in order: a scripted result, the caller's wish to skip, then whether there is a window.
// Only an Ok result means that a cleared back buffer is ready to be drawn to.
GSDevice::PresentResult GSDeviceHeadless::BeginPresent(bool frameSkip) {
    Record(18, "BeginPresent").flag = frameSkip;
    if (!m_scriptedPresents.empty()) {
        const PresentResult scripted = m_scriptedPresents.front();
        m_scriptedPresents.pop_front();
        // One scripted result is used per call. A scripted Ok does not force a frame: it falls
        // through to the checks below, which may still skip it.
        if (scripted != PresentResult::Ok) return scripted;
    }
    if (frameSkip) return PresentResult::FrameSkipped;
    if (window.kind == RenderWindowDesc::None) {
        m_backBuffer.reset();
        return PresentResult::FrameSkipped;
    }
    // A minimised window can report zero, and a texture needs at least one texel each way, so 1280
    // by 0 becomes 1280 by 1.
    const auto width = static_cast<int32_t>(std::max<uint32_t>(window.surfaceWidth, 1));
    const auto height = static_cast<int32_t>(std::max<uint32_t>(window.surfaceHeight, 1));
    if (!m_backBuffer || m_backBuffer->width != width || m_backBuffer->height != height)
        m_backBuffer = std::make_unique<GSTextureHeadless>(m_controls, gs_texture_usage::kRenderTarget, width, height,
                                                           1, gs_texture_format::kColor);
    DeferColorClear(m_backBuffer.get(), 0);
    // Carried out at once, so the buffer's memory holds the cleared pixels even if nothing is
    // drawn over them before FinishPresent reads it.
    m_backBuffer->CommitClear();
    return PresentResult::Ok;
}

// Belongs after a BeginPresent that returned Ok. After a skip requested by the caller, the buffer
// of an earlier frame may still exist and would be handed out again.
void GSDeviceHeadless::FinishPresent() {
    Record(19, "FinishPresent");
    if (!m_backBuffer) return;
    // Drawn before the observer and the sink run, so both see the overlay in the picture.
    DrawOverlay();
    NotifyPresentObserver(*m_backBuffer);
    // The sink should finish with the pixels before it returns, since the next BeginPresent clears
    // or replaces this buffer.
    if (m_frameSink)
        m_frameSink(
            {m_backBuffer->width, m_backBuffer->height, m_backBuffer->LevelPitch(0), m_backBuffer->LevelData(0)});
}

// Keeps the settings for others to read; nothing in this device waits for a display.
void GSDeviceHeadless::SetVSyncMode(uint8_t mode, bool throttle) {
    GSHeadlessCall& call = Record(20, "SetVSyncMode");
    call.shader = mode;
    call.flag = throttle;
    vsyncMode = mode;
    allowThrottle = throttle;
}

std::string GSDeviceHeadless::DescribeDriver() const {
    return "Headless CPU device: no graphics API, no GPU";
}

bool GSDeviceHeadless::EnableGpuTiming(bool enable) {
    Record(22, "EnableGpuTiming").flag = enable;
    // Turning timing on is refused with false, as there is no GPU to time; turning it off succeeds
    // with true.
    return !enable;
}

float GSDeviceHeadless::TakeGpuTime() {
    Record(23, "TakeGpuTime");
    return 0.0f;
}

// Answers like EnableGpuTiming: false when asked to enable, true when asked to disable.
bool GSDeviceHeadless::EnablePipelineStatistics(bool enable) {
    Record(24, "EnablePipelineStatistics").flag = enable;
    return !enable;
}

GSPipelineStatistics GSDeviceHeadless::TakePipelineStatistics() {
    Record(25, "TakePipelineStatistics");
    return {};
}

void GSDeviceHeadless::BeginDebugGroup(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Formatted right away, because the variable arguments are gone once this call returns.
    Record(26, "BeginDebugGroup").text = TextUtil::PrintfToStringV(format, args);
    va_end(args);
}

void GSDeviceHeadless::EndDebugGroup() {
    Record(27, "EndDebugGroup");
}

void GSDeviceHeadless::DebugMarkerMessage(int32_t category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    GSHeadlessCall& call = Record(28, "DebugMarkerMessage");
    // The signed category is stored as unsigned, so -1 appears in the log as 4294967295.
    call.shader = static_cast<uint32_t>(category);
    call.text = TextUtil::PrintfToStringV(format, args);
    va_end(args);
}

std::unique_ptr<GSDownloadTexture> GSDeviceHeadless::NewReadbackTexture(uint32_t width, uint32_t height,
                                                                        uint8_t format) {
    GSHeadlessCall& call = Record(29, "NewReadbackTexture");
    call.width = static_cast<int32_t>(width);
    call.height = static_cast<int32_t>(height);
    call.format = format;
    // The sizes are unsigned, so the tests catch just zero. Unlike AllocateTexture, this does not
    // use up scripted allocation failures.
    if (width < 1 || height < 1 || format > gs_texture_format::kLast) return nullptr;
    return std::make_unique<GSDownloadTextureHeadless>(m_controls, width, height, format);
}

void GSDeviceHeadless::CopyTextureRect(GSTexture* source, GSTexture* destination, const GSRect& r, uint32_t destX,
                                       uint32_t destY) {
    GSHeadlessCall& call = Record(30, "CopyTextureRect");
    call.source = source;
    call.destination = destination;
    call.rect = r;
    // The destination offset is logged in the width and height fields; the size of the copy is in
    // rect.
    call.width = static_cast<int32_t>(destX);
    call.height = static_cast<int32_t>(destY);
    GSTextureHeadless* src = headless(source);
    GSTextureHeadless* dst = headless(destination);
    // Benchmark mode, a foreign or null texture and an empty rectangle all stop after the log
    // entry, with both textures unchanged.
    if (m_controls->benchmark || !src || !dst || r.left >= r.right || r.top >= r.bottom) return;
    bool full;
    if (src->IsDepthStencil()) {
        // Depth is copied as a whole surface, ignoring the rectangle and the offset, so the two
        // sizes must match.
        if (src->width != dst->width || src->height != dst->height) return;
        full = true;
    } else {
        full = r == GSRect{0, 0, dst->width, dst->height};
    }
    // A pending clear means the source's memory does not hold its colour yet. If the clear can be
    // passed on as state, no pixels need to move; otherwise it must be written out first, because
    // the copy below reads the raw bytes.
    if (src->state == GSTextureState::ClearPending) {
        if ((dst->IsRenderTarget() || dst->IsDepthStencil()) && PropagateClearState(*src, *dst, full)) return;
        src->CommitClear();
    }
    // Texels outside a partial copy must keep the cleared value, and the state set at the end
    // would otherwise hide a clear that was never written.
    if (!full) dst->CommitClear();
    // The bytes are copied without conversion, which needs equal block sizes in both bytes and
    // texels.
    if (src->BytesPerBlock() == dst->BytesPerBlock() && src->BlockDimension() == dst->BlockDimension()) {
        const auto block = static_cast<int32_t>(src->BlockDimension());
        const GSRect from = src->IsDepthStencil() ? GSRect{0, 0, src->width, src->height} : r;
        const auto dx = static_cast<int32_t>(src->IsDepthStencil() ? 0 : destX);
        const auto dy = static_cast<int32_t>(src->IsDepthStencil() ? 0 : destY);
        const int32_t left = std::max(from.left, 0), top = std::max(from.top, 0);
        // Clips against both textures. Copying x from 100 to 300 of a 512 wide source to x 200 of
        // a 256 wide destination gives min(300, 512, 100 + 256 - 200) = 156, so 56 columns are
        // copied, ending at the destination's edge.
        const int32_t right = std::min({from.right, src->width, left + dst->width - dx});
        const int32_t bottom = std::min({from.bottom, src->height, top + dst->height - dy});
        if (right > left && bottom > top) {
            const uint32_t rowBytes = src->RowBytes(static_cast<uint32_t>(right - left));
            // One step covers a whole row of blocks: with 4 by 4 blocks, 64 lines take 16 copies,
            // while uncompressed formats go line by line.
            for (int32_t y = top; y < bottom; y += block)
                std::memcpy(dst->BlockAt(0, dx, dy + (y - top)), src->BlockAt(0, left, y), rowBytes);
        }
    } else {
        ConsoleDevf("Headless: no copy between formats %d and %d", src->format, dst->format);
    }
    dst->state = GSTextureState::Valid;
}

void GSDeviceHeadless::PresentToBackbuffer(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                           const GSRectF& destinationRect, uint32_t shader, float shaderTime,
                                           bool linear) {
    GSHeadlessCall& call = Record(31, "PresentToBackbuffer");
    call.source = source;
    call.destination = destination;
    call.sourceRect = sourceRect;
    call.destinationRect = destinationRect;
    call.shader = shader;
    call.constants = {shaderTime, 0, 0, 0};
    call.flag = linear;
    // No destination means the back buffer. If that is absent as well, for example before the
    // first BeginPresent, the call is only logged.
    GSTexture* target = destination ? destination : m_backBuffer.get();
    if (target) Blit(source, sourceRect, target, destinationRect, 0xF, linear);
}

void GSDeviceHeadless::BuildClutTexture(GSTexture* source, float scale, int32_t offsetX, int32_t offsetY,
                                        GSTexture* target, uint32_t entryOffset, uint32_t size) {
    GSHeadlessCall& call = Record(33, "BuildClutTexture");
    call.source = source;
    call.destination = target;
    call.constants = {scale, 0, 0, 0};
    // Not a rectangle: the first two values are the source offset, the last two the entry offset
    // and the size.
    call.rect = {offsetX, offsetY, static_cast<int32_t>(entryOffset), static_cast<int32_t>(size)};
}

void GSDeviceHeadless::ConvertToPaletteIndices(GSTexture* source, float scale, uint32_t, uint32_t, uint32_t bufferWidth,
                                               uint32_t psm, GSTexture* destination, uint32_t secondBufferWidth) {
    GSHeadlessCall& call = Record(34, "ConvertToPaletteIndices");
    call.source = source;
    call.destination = destination;
    call.constants = {scale, 0, 0, 0};
    call.width = static_cast<int32_t>(bufferWidth);
    call.height = static_cast<int32_t>(secondBufferWidth);
    call.shader = psm;
    GSTextureHeadless* src = headless(source);
    GSTextureHeadless* dst = headless(destination);
    // The loop below reads each source texel as one 32-bit value, so other texel sizes are left
    // alone.
    if (m_controls->benchmark || !src || !dst || src->BytesPerBlock() != 4) return;
    src->CommitClear();
    dst->CommitClear();

    // What the GS does: the colour buffer's pixels, laid out in local memory in their own format at base 0,
    // read back as 8-bit indices of a P_8 texture over the same memory, both with the buffer width given in
    // pixels. Each index fills every byte of its destination texel.
    // The renderer's local memory serves as the scratch memory and is put back afterwards.
    constexpr uint32_t kPsmP8 = 0x13;
    constexpr size_t kLocalMemoryBytes = 4 * 1024 * 1024;
    if (!ActiveGSRenderer) return;
    GSLocalMemory& scratch = ActiveGSRenderer->localMemory;
    // Local memory belongs to the running emulation, so its 4 MiB are saved first. Any new exit
    // from here on must restore them too, and nothing else may use that memory meanwhile.
    const std::vector<uint8_t> kept(scratch.vm, scratch.vm + kLocalMemoryBytes);
    const GSPixelFormatInfo& format = GSPixelFormatTable[psm & 63];
    // Converted from pixels to units of 64, so 640 becomes 10. The minimum of 1 keeps narrower
    // buffers from getting a width of zero.
    const uint32_t width = std::max(1u, bufferWidth / 64);
    const bool halfWords = format.bitsPerPixel == 16;
    // Guards the divisions below against a zero or negative scale.
    const auto s = scale > 0 ? scale : 1.0f;
    const int32_t w = static_cast<int32_t>(src->width / s), h = static_cast<int32_t>(src->height / s);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // Takes the texel at the centre of each unscaled pixel. At scale 2, x = 0 reads column
            // 1 and x = 639 reads column 1279; the minimum keeps rounding from stepping past the
            // edge.
            const int32_t sx = std::min(src->width - 1, static_cast<int32_t>((x + 0.5f) * s));
            const int32_t sy = std::min(src->height - 1, static_cast<int32_t>((y + 0.5f) * s));
            uint32_t c;
            std::memcpy(&c, src->BlockAt(0, sx, sy), 4);
            if (halfWords)
                c = (c >> 3 & 0x1F) | (c >> 6 & 0x3E0) | (c >> 9 & 0x7C00) | (c >> 16 & 0x8000);
            format.writePixel(scratch, x, y, c, 0, width);
        }
    }
    const GSRect area{0, 0, dst->width, dst->height};
    const GSBufferLayout layout = GSMakeBufferLayout(0, width, kPsmP8);
    GSRect aligned = area;
    // Rounds up to whole 16 by 16 blocks, the block size of the 8-bit format: 100 becomes 112,
    // while 112 stays. The aligned width is then also the row pitch of the buffer.
    aligned.right = (aligned.right + 15) & ~15;
    aligned.bottom = (aligned.bottom + 15) & ~15;
    std::vector<uint8_t> rows(static_cast<size_t>(aligned.right) * aligned.bottom);
    GSPixelFormatTable[kPsmP8].readTextureIndexed(scratch, layout, aligned, rows.data(), aligned.right, 0);
    for (int32_t y = 0; y < dst->height; ++y)
        for (int32_t x = 0; x < dst->width; ++x) {
            // Rows are aligned.right bytes apart, not dst->width; the padding columns and lines
            // are never copied out.
            const uint8_t v = rows[static_cast<size_t>(y) * aligned.right + x];
            std::memset(dst->BlockAt(0, x, y), v, dst->BytesPerBlock());
        }
    // Puts the emulated memory back exactly as it was, removing the pixels written above.
    std::memcpy(scratch.vm, kept.data(), kLocalMemoryBytes);
}

// Logged only. The factor is kept in shader and the sample minimum in the first two fields of
// rect.
void GSDeviceHeadless::DownscaleFiltered(GSTexture* source, GSTexture* destination, int32_t factor,
                                         const GSPoint& sampleMinimum, const GSRectF& destinationRect) {
    GSHeadlessCall& call = Record(35, "DownscaleFiltered");
    call.source = source;
    call.destination = destination;
    call.shader = static_cast<uint32_t>(factor);
    call.rect = {sampleMinimum.x, sampleMinimum.y, 0, 0};
    call.destinationRect = destinationRect;
}

void GSDeviceHeadless::ExecuteHWDraw(GSHWDrawPacket& packet) {
    // Keeps the packet's address, not its contents, so the entry identifies the draw but must not
    // be followed once the caller's packet is gone.
    Record(36, "ExecuteHWDraw").source = &packet;
}

void GSDeviceHeadless::ResetSamplerCache() {
    Record(37, "ResetSamplerCache");
}
