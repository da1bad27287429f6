// The copy and stretch slots: texture copies, stretches through the convert and present pipelines, batched
// stretches, palettes, palette indices and the filtered downscale. Everything but the copy draws through the draw
// state; the copy records an image copy, or moves or records a pending clear instead.

#include <bit>
#include <cstring>
#include <stdexcept>

#include "common/AssertionFailure.h"
#include "ext/mqgs/CabinetSettings.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/Renderers/Common/GSBorderLayout.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKOptions.h"

namespace {

using Layout = GSTextureVK::Layout;

constexpr const char* kSource = "GS/Renderers/Vulkan/GSDeviceVK";
// Where the batch's fatal failure is reported from, as its report names it.
constexpr int kBatchReservationLine = 3151;
// One quad takes four 32-byte vertices, 128 bytes in all, and the reservation size is this times
// the batch's count.
constexpr uint32_t kBatchVertexBytes = 4 * 32;
// Each quad takes six 16-bit indices, 12 bytes. Indices of this width reach 65536 vertices, so a
// single batch can address at most 16384 quads.
constexpr uint32_t kBatchIndexBytes = 6 * sizeof(uint16_t);
// The alignment equals the size of one vertex, so a byte offset into the stream buffer divides
// evenly into a first-vertex number.
constexpr uint32_t kBatchVertexAlignment = 32;
constexpr uint32_t kBatchIndexAlignment = 2;
// One bit for each colour channel, red lowest. 0xF writes all four, and 0x7 leaves alpha alone.
constexpr uint32_t kAllChannels = 0xF;
constexpr float kColorByteScale = 1.0f / 255.0f;
// The native-size detection setting above which the downscale reads every other texel.
constexpr uint8_t kSparseDownscaleDetection = 2;

// The cast is unchecked, so every texture passed in must be a GSTextureVK. Null stays null, which
// StretchWithPipeline relies on to recognise the swap chain as its destination.
GSTextureVK* vk(GSTexture* texture) {
    return static_cast<GSTextureVK*>(texture);
}

GSSize sizeOf(const GSTexture& texture) {
    return {texture.width, texture.height};
}

// The 32 bytes the palette and downscale conversions read: four words, then four floats.
struct ConvertConstants {
    // Both arrays start at zero, so a slot that a conversion doesn't set is pushed as zero and not
    // as stack contents.
    uint32_t words[4] = {};
    float floats[4] = {};
};
// The whole struct is pushed with its sizeof, so a field added or reordered here also changes what
// the shaders receive.
static_assert(sizeof(ConvertConstants) == 32);

}  // namespace

// Shared path of the single stretches: it binds the source and pipeline, makes sure a suitable
// pass is open, then draws one quad. Constants the pipeline reads must be pushed before the call,
// because the draw happens inside it. A null destination means the swap chain's image, whose pass
// must already be open.
void GSDeviceVK::StretchWithPipeline(GSTextureVK* source, const GSRectF& s, GSTextureVK* destination,
                                     const GSRectF& d, VkPipeline pipeline, bool linear, bool allowDiscard) {
    SetUtilityTexture(source, linear ? m_linearSampler : m_pointSampler);
    SetPipeline(pipeline);

    const GSSize size = destination ? sizeOf(*destination)
                                    : GSSize{static_cast<int32_t>(window.surfaceWidth),
                                             static_cast<int32_t>(window.surfaceHeight)};
    // Truncates toward zero, then limits to the target. With a width of 640, edges at -3.5 and
    // 700.9 give a scissor from 0 to 640. Only the scissor is limited; the quad keeps its full
    // rectangle, so the source's mapping onto it doesn't shift.
    const auto clamp = [](float value, int32_t high) {
        return std::clamp(static_cast<int32_t>(value), 0, high);
    };
    const GSRect scissor{clamp(d.left, size.width), clamp(d.top, size.height), clamp(d.right, size.width),
                         clamp(d.bottom, size.height)};

    if (!destination) {
        // The swap chain's image, in the present pass; without a present there is nothing to draw into.
        if (!IsPresenting()) return;
        // The present path binds no render targets, so viewport and scissor changes still marked
        // as dirty belong to other drawing. Dropping the two flags keeps them out of this draw.
        m_dirtyFlags &= ~(kDirtyViewport | kDirtyScissor);
        DrawTexturedQuad(d, s, size);
        return;
    }

    if (destination->IsDepthStencil())
        BindRenderTargets(nullptr, destination, scissor, 0, size);
    else
        BindRenderTargets(destination, nullptr, scissor, 0, size);
    // A pending clear on the target calls for a fresh pass, so an open one is ended here and the
    // next check begins another. Without a pending clear, the open pass is reused.
    if (InRenderPass() && destination->state == GSTextureState::ClearPending) EndRenderPass();
    if (!InRenderPass())
        BeginRenderPassForStretchRect(destination, {0, 0, size.width, size.height}, scissor, allowDiscard);
    DrawTexturedQuad(d, s, size);
}

// The destination parameter is ignored: this slot draws to the swap chain's image. An index past
// the present pipelines throws, whereas PresentToBackbuffer returns quietly for the same input.
void GSDeviceVK::DoStretchRect(GSTexture* source, const GSRectF& sourceRect, GSTexture*,
                               const GSRectF& destinationRect, uint32_t shader, bool linear) {
    if (shader >= m_presentPipelines.size()) throw std::out_of_range("present shader index");
    StretchWithPipeline(vk(source), sourceRect, nullptr, destinationRect, m_presentPipelines[shader], linear, true);
}

void GSDeviceVK::StretchCopy(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                             const GSRectF& destinationRect, uint32_t key, bool linear) {
    // A key without a pipeline makes the call do nothing, and the destination keeps its contents.
    const VkPipeline pipeline = ConvertPipelineForKey(key);
    if (!pipeline) return;
    const uint32_t shader = ConvertSelectorShader(key);
    // Colour bytes become depth bits: they are read exactly, never filtered.
    if (shader >= shader_convert::kRgba8ToDepth32 && shader <= shader_convert::kRgb5a1ToDepth16) linear = false;
    // The old contents may be discarded only when the key's mask writes all four channels. With a
    // partial mask, the unwritten channels must survive from what the target held before.
    StretchWithPipeline(vk(source), sourceRect, vk(destination), destinationRect, pipeline, linear,
                        ConvertSelectorMask(key) == kAllChannels);
}

// Copies a rectangle to (destX, destY) without scaling. An empty or inverted rectangle returns
// before any state is touched. A source whose clear is still pending is handled first, since its
// image doesn't hold the cleared colour yet.
void GSDeviceVK::CopyTextureRect(GSTexture* sourceTexture, GSTexture* destinationTexture, const GSRect& rect,
                                 uint32_t destX, uint32_t destY) {
    GSTextureVK* const source = vk(sourceTexture);
    GSTextureVK* const destination = vk(destinationTexture);
    if (rect.right <= rect.left || rect.bottom <= rect.top) return;
    const auto dx = static_cast<int32_t>(destX), dy = static_cast<int32_t>(destY);
    const int32_t width = rect.right - rect.left, height = rect.bottom - rect.top;
    // A full copy replaces the whole destination.
    const bool full = rect == GSRect{0, 0, destination->width, destination->height} && dx == 0 && dy == 0;

    // For a destination that can be rendered to, the pending clear can be passed on without
    // copying: PropagateClearState is tried first, and if it declines, the clear value is drawn
    // into the target rectangle. The source keeps its own pending clear in both cases.
    if (source->state == GSTextureState::ClearPending) {
        if (destination->IsRenderTarget() || destination->IsDepthStencil()) {
            if (PropagateClearState(*source, *destination, full)) return;
            // The clear is drawn into the copied rectangle alone.
            const GSSize size = sizeOf(*destination);
            const GSRect whole{0, 0, size.width, size.height};
            if (destination->IsDepthStencil())
                BindRenderTargets(nullptr, destination, whole, 0, size);
            else
                BindRenderTargets(destination, nullptr, whole, 0, size);
            BeginRenderPassForStretchRect(destination, whole, {dx, dy, dx + width, dy + height}, true);
            VkClearAttachment clear = {};
            if (source->IsDepthStencil()) {
                clear.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
                clear.clearValue.depthStencil = {source->ClearDepth(), 0};
            } else {
                clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
                // A single-channel float texture keeps its clear value as a depth, so it goes to
                // the first component as it is, not unpacked as colour bytes.
                if (source->format == gs_texture_format::kFloat32) {
                    clear.clearValue.color.float32[0] = source->ClearDepth();
                } else {
                    // The clear colour is packed with the first channel in the lowest byte. For
                    // example, 0x80FF0000 gives 0, 0, 1.0 and about 0.502.
                    for (int channel = 0; channel < 4; ++channel)
                        clear.clearValue.color.float32[channel] =
                            static_cast<float>((source->clearValue >> (8 * channel)) & 0xFF) * kColorByteScale;
                }
            }
            const VkClearRect area = {{{dx, dy}, {static_cast<uint32_t>(width), static_cast<uint32_t>(height)}}, 0, 1};
            vkCmdClearAttachments(m_currentCommandBuffer, 1, &clear, 1, &area);
            return;
        }
        // This destination can't be a render attachment, so the clear has to be carried out in the
        // source image before the ordinary copy can read it.
        source->CommitClear();
    }

    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies] += 1;
    // A partial copy onto a pending clear must apply the clear first. The state becomes Valid at
    // the end, so the texels outside the rectangle would otherwise never be cleared. A full copy
    // overwrites them all and can drop the clear.
    if (destination->state == GSTextureState::ClearPending && !full) destination->CommitClear();
    // Vulkan doesn't allow an image copy inside a render pass, so the pass ends before the
    // transitions and the copy are recorded.
    EndRenderPass();
    // Both textures are stamped with the current fence counter, which marks them as used by the
    // commands being recorded.
    const uint64_t fence = GetCurrentFenceCounter();
    source->SetUseFenceCounter(fence);
    destination->SetUseFenceCounter(fence);
    // One image can't be in the source and destination layouts at once, so a copy within a texture
    // uses a single layout for both roles. Vulkan also requires that the two regions don't
    // overlap.
    if (source == destination) {
        source->TransitionToLayout(Layout::TransferSelf);
    } else {
        source->TransitionToLayout(Layout::TransferSrc);
        destination->TransitionToLayout(Layout::TransferDst);
    }
    const VkImageCopy region = {{source->ViewAspect(), 0, 0, 1},
                                {rect.left, rect.top, 0},
                                {destination->ViewAspect(), 0, 0, 1},
                                {dx, dy, 0},
                                {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1}};
    // The layouts are read back from the textures after the transitions, so the same call serves
    // both the self-copy and the two-texture case.
    vkCmdCopyImage(m_currentCommandBuffer, source->GetImage(), source->GetVkLayout(), destination->GetImage(),
                   destination->GetVkLayout(), 1, &region);
    destination->state = GSTextureState::Valid;
}

// Settles the destination rectangle and pipeline first, then builds the constants from them, then
// draws. The order matters because the border can replace the rectangle, and the shader must be
// told the one actually drawn.
void GSDeviceVK::PresentToBackbuffer(GSTexture* sourceTexture, const GSRectF& s, GSTexture* destinationTexture,
                                     const GSRectF& destinationRect, uint32_t shader, float parameter, bool linear) {
    GSTextureVK* const source = vk(sourceTexture);
    GSTextureVK* const destination = vk(destinationTexture);
    if (shader >= m_presentPipelines.size()) return;
    GSRectF d = destinationRect;
    VkPipeline pipeline = m_presentPipelines[shader];
    if (!destination) {
        // The swap chain's image takes the cabinet's look: the light-gun border around a picture fitted inside
        // it, and the CRT preset in place of the plain present.
        const GSBorderLayout border =
            GSFitPictureInBorder(static_cast<int32_t>(window.surfaceWidth), static_cast<int32_t>(window.surfaceHeight),
                                 sindenBorderValue().load(std::memory_order_relaxed), GetBorderPictureWidthUnit());
        // The bars are cleared with an attachment clear, which needs an open render pass, hence
        // the presenting check. Without a border, the caller's rectangle stands.
        if (border.bordered && IsPresenting()) {
            ClearPresentRects(border.bars);
            d = {static_cast<float>(border.picture.left), static_cast<float>(border.picture.top),
                 static_cast<float>(border.picture.right), static_cast<float>(border.picture.bottom)};
        }
        // Presets count from 1, and 0 means none: preset 3 uses m_crtPipelines[2]. A value out of
        // range, a missing pipeline or a shader other than 0 leaves the requested present pipeline
        // in place.
        const int32_t preset = crtPresetIndex().load(std::memory_order_relaxed);
        if (shader == 0 && preset > 0 && preset <= static_cast<int32_t>(kCrtShaderCount) && m_crtPipelines[preset - 1])
            pipeline = m_crtPipelines[preset - 1];
    }
    const float sw = static_cast<float>(source->width), sh = static_cast<float>(source->height);
    const float tw = destination ? static_cast<float>(destination->width) : static_cast<float>(window.surfaceWidth);
    const float th = destination ? static_cast<float>(destination->height) : static_cast<float>(window.surfaceHeight);
    // Six groups of four floats, 96 bytes, in the order they are pushed. The source rectangle is
    // in fractions of the texture, so its width times sw gives texels: 0 to 1 on a 640-wide source
    // is 640. The destination rectangle is already in pixels. The single parameter fills the whole
    // last group.
    const float block[24] = {s.left,
                             s.top,
                             s.right,
                             s.bottom,
                             d.left,
                             d.top,
                             d.right,
                             d.bottom,
                             s.Width() * sw,
                             s.Height() * sh,
                             d.Width(),
                             d.Height(),
                             tw,
                             th,
                             1.0f / tw,
                             1.0f / th,
                             sw,
                             sh,
                             1.0f / sw,
                             1.0f / sh,
                             parameter,
                             parameter,
                             parameter,
                             parameter};
    PushUtilityConstants(block, sizeof block);
    StretchWithPipeline(source, s, destination, d, pipeline, linear, true);
}

// Paints the rectangles white. It must run inside an open render pass, and the caller checks for
// that.
void GSDeviceVK::ClearPresentRects(std::span<const GSRect> rects) {
    VkClearAttachment white{};
    white.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    white.colorAttachment = 0;
    white.clearValue.color = {{1.0f, 1.0f, 1.0f, 1.0f}};
    std::vector<VkClearRect> areas;
    // Vulkan rejects clear rectangles of zero width or height, so empty bars are left out. The
    // clear call also needs at least one rectangle, which the check after the loop ensures.
    for (const GSRect& r : rects)
        if (r.right > r.left && r.bottom > r.top)
            areas.push_back(
                {{{r.left, r.top}, {static_cast<uint32_t>(r.right - r.left), static_cast<uint32_t>(r.bottom - r.top)}},
                 0,
                 1});
    if (!areas.empty())
        vkCmdClearAttachments(m_currentCommandBuffer, 1, &white, static_cast<uint32_t>(areas.size()), areas.data());
}

// Prepares every source first, then splits the records into runs and draws each run with one call.
void GSDeviceVK::StretchCopyMany(const GSStretchRecord* records, uint32_t count, GSTexture* destination,
                                 uint32_t key) {
    // Clears and layout changes are done for all records before any drawing, because a transition
    // has to end the render pass. Done between batches, they would break up a pass that the
    // batches can otherwise share.
    for (uint32_t i = 0; i < count; ++i) {
        GSTextureVK* const texture = vk(records[i].source);
        if (!texture) continue;
        texture->CommitClear();
        if (texture->GetLayout() != Layout::ShaderReadOnly) {
            EndRenderPass();
            texture->TransitionToLayout(Layout::ShaderReadOnly);
        }
    }
    for (uint32_t first = 0; first < count;) {
        // The length must be at least 1 for the loop to advance. With ten records in runs of 4 and
        // 6, first goes 0, 4, 10.
        const uint32_t n = StretchBatchLength(records + first, count - first);
        DoMultiStretchRects(records + first, n, vk(destination), key);
        first += n;
    }
}

// Draws one run as a single indexed call. The source texture, the filter and, where it applies,
// the write mask come from the first record alone, so all records of the run must agree on them.
// The count must be at least 1.
void GSDeviceVK::DoMultiStretchRects(const GSStretchRecord* records, uint32_t count, GSTextureVK* destination,
                                     uint32_t key) {
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies] += 1;
    const uint32_t vertexBytes = count * kBatchVertexBytes, indexBytes = count * kBatchIndexBytes;
    const auto reserve = [&] {
        return m_vertexStreamBuffer.ReserveMemory(vertexBytes, kBatchVertexAlignment) &&
               m_indexStreamBuffer.ReserveMemory(indexBytes, kBatchIndexAlignment);
    };
    // If either stream buffer is full, the recorded commands are submitted and both reservations
    // are tried once more. A second failure is reported as fatal. This comes before any offset is
    // read or target bound, so nothing set up below is lost to the submission.
    if (!reserve()) {
        ExecuteCommandBufferWithReason(false, "Uploading bytes to vertex buffer");
        if (!reserve())
            ReportAssertionFailure(kSource, kBatchReservationLine, "GSDeviceVK::DoMultiStretchRects",
                                   "Failed to reserve space for vertices");
    }

    const GSSize size = sizeOf(*destination);
    const uint32_t indexTotal =
        WriteStretchBatch(records, count, static_cast<float>(size.width), static_cast<float>(size.height),
                          reinterpret_cast<GSStretchBatchVertex*>(m_vertexStreamBuffer.GetCurrentHostPointer()),
                          reinterpret_cast<uint16_t*>(m_indexStreamBuffer.GetCurrentHostPointer()));
    // The start positions are taken before CommitMemory, while the current offsets still point at
    // the data just written. Byte offsets become element numbers: 640 bytes of 32-byte vertices is
    // vertex 20, and 36 bytes of indices is index 18.
    vertexStart = m_vertexStreamBuffer.GetCurrentOffset() / sizeof(GSStretchBatchVertex);
    vertexCount = 4 * count;
    indexStart = m_indexStreamBuffer.GetCurrentOffset() / sizeof(uint16_t);
    indexCount = indexTotal;
    m_vertexStreamBuffer.CommitMemory(vertexBytes);
    // Commits the indices actually written, as returned by WriteStretchBatch, not the size
    // reserved.
    m_indexStreamBuffer.CommitMemory(indexTotal * sizeof(uint16_t));
    if (m_boundIndexBuffer != m_indexStreamBuffer.GetBuffer()) {
        m_boundIndexBuffer = m_indexStreamBuffer.GetBuffer();
        m_dirtyFlags |= kDirtyIndexBuffer;
    }

    const GSRect whole{0, 0, size.width, size.height};
    if (destination->IsDepthStencil())
        BindRenderTargets(nullptr, destination, whole, 0, size);
    else
        BindRenderTargets(destination, nullptr, whole, 0, size);
    // Discarding is not allowed here, because the quads of a batch may leave parts of the target
    // uncovered and those must keep their contents.
    if (!InRenderPass()) BeginRenderPassForStretchRect(destination, whole, whole, false);

    const GSStretchRecord& first = records[0];
    SetUtilityTexture(vk(first.source), first.linear == 1 ? m_linearSampler : m_pointSampler);
    const uint32_t shader = ConvertSelectorShader(key);
    // Plain copies and the RTA correction honour the record's own mask, depth to RGB leaves alpha
    // untouched, and the other conversions write all channels.
    uint32_t mask = kAllChannels;
    if (shader == shader_convert::kCopy || shader == shader_convert::kRtaCorrection)
        mask = first.writeMask & kAllChannels;
    else if (shader == shader_convert::kDepth32ToRgb8)
        mask = 0x7;
    // Bits 8 to 15 of the key are replaced by the chosen mask, so the caller's mask has no effect.
    // For example, key 0x0F03 with mask 0x7 becomes 0x0703.
    SetPipeline(ConvertPipelineForKey((key & ~0xFF00u) | mask << 8));
    if (!ApplyUtilityState()) return;
    GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls] += 1;
    // vertexStart is added to each index by the draw, so the 16-bit indices can count from the
    // batch's first vertex wherever it lies in the buffer.
    vkCmdDrawIndexed(m_currentCommandBuffer, indexCount, 1, indexStart, static_cast<int32_t>(vertexStart), 0);
}

void GSDeviceVK::BuildClutTexture(GSTexture* source, float scale, int32_t offsetX, int32_t offsetY, GSTexture* target,
                                  uint32_t entryOffset, uint32_t size) {
    ConvertConstants constants;
    // The casts keep the bit pattern of a negative offset: -8 is pushed as 0xFFFFFFF8.
    constants.words[0] = static_cast<uint32_t>(offsetX);
    constants.words[1] = static_cast<uint32_t>(offsetY);
    constants.words[2] = entryOffset;
    constants.floats[0] = scale;
    PushUtilityConstants(&constants, sizeof constants);
    // Only a size of 16 selects the 4-bit palette pipeline; any other size takes the 8-bit one.
    // The target is drawn as a single row, size entries wide.
    const uint32_t shader = size == 16 ? shader_convert::kClut4 : shader_convert::kClut8;
    StretchWithPipeline(vk(source), {}, vk(target), {0, 0, static_cast<float>(size), 1}, ConvertPipeline(shader), false,
                        true);
}

void GSDeviceVK::ConvertToPaletteIndices(GSTexture* source, float scale, uint32_t, uint32_t, uint32_t bufferWidth,
                                         uint32_t psm, GSTexture* destination, uint32_t destinationBufferWidth) {
    // The buffer widths come in pixels; the shaders take them in 64-pixel units.
    ConvertConstants constants;
    // 640 pixels become 10 units. A width below 64 would divide to zero, so it is raised to 1.
    constants.words[0] = std::max(1u, bufferWidth / 64);
    constants.words[1] = std::max(1u, destinationBufferWidth / 64);
    constants.words[2] = psm;
    constants.floats[0] = scale;
    PushUtilityConstants(&constants, sizeof constants);
    // The 16-bit formats (PSMCT16, PSMCT16S) have one of bits 1 to 3 set.
    const uint32_t shader = (psm & 0xE) ? shader_convert::kRgb5a1To8I : shader_convert::kRgbaTo8I;
    StretchWithPipeline(vk(source), {}, vk(destination),
                        {0, 0, static_cast<float>(destination->width), static_cast<float>(destination->height)},
                        ConvertPipeline(shader), false, true);
}

void GSDeviceVK::DownscaleFiltered(GSTexture* source, GSTexture* destination, int32_t factor,
                                   const GSPoint& sampleMinimum, const GSRectF& destinationRect) {
    ConvertConstants constants;
    constants.words[0] = static_cast<uint32_t>(sampleMinimum.x);
    constants.words[1] = static_cast<uint32_t>(sampleMinimum.y);
    constants.words[2] = static_cast<uint32_t>(factor);
    // The number of texels in a factor by factor block, so a factor of 3 gives 9.
    constants.floats[0] = static_cast<float>(factor * factor);
    // The texel step: a setting of 3 gives 2.0, while 2 or lower gives 1.0.
    constants.floats[1] = vk_options::NativeSizeDetection() > kSparseDownscaleDetection ? 2.0f : 1.0f;
    PushUtilityConstants(&constants, sizeof constants);
    StretchWithPipeline(vk(source), {}, vk(destination), destinationRect,
                        ConvertPipeline(shader_convert::kDownsampleCopy), false, true);
}
