// GSDevice11: the hardware draw of a packet (slot 36) with its destination-alpha, colour-clip, barrier and
// feedback-copy steps, and the two small draws of the same kind: the CLUT texture and the filtered downscale.

#include <algorithm>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"

namespace {

// Carries one hardware draw packet from its inputs to the bound targets. The packet's colour and
// depth targets are first rerouted (wide clip target, storage views), destination alpha is
// prepared, then vertices and indices go into ring buffers that leave their place in vertexStart
// and indexStart for the draw calls. Targets the shader reads are copied just before the draw,
// because the shader samples those copies. An extra blend pass and a second alpha-test pass may
// repeat the same geometry. The clip target lives in the device between draws, so one draw can
// open it and a later one resolve it.
constexpr uint32_t kColclipInitDescriptor = 0xF07;
constexpr uint32_t kColclipResolveDescriptor = 0xF08;
constexpr uint32_t kStructuredVertexStride = 32;

namespace colclip_mode {
// Convert-only fills the whole clip target, modes 2 and 3 resolve it after the draw, and mode 4
// resolves a live one before the draw.
constexpr uint8_t kConvertOnly = 1, kResolveOnly = 2, kConvertAndResolve = 3, kEarlyResolve = 4;
}
namespace date_mode {
// Mode 2 turns into the marking pass of mode 1 when the draw has no barrier; with a barrier it
// just clears the stencil to 1.
constexpr uint8_t kStencil = 1, kStencilOne = 2, kPrimitiveId = 3;
}

GSTexture11* asTexture11(GSTexture* texture) {
    return static_cast<GSTexture11*>(texture);
}

GSRectF asRectF(const GSRect& r) {
    return {static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right),
            static_cast<float>(r.bottom)};
}

// Turns texels into 0..1 coordinates: {0, 0, 320, 224} on a 640x448 texture gives {0, 0, 0.5,
// 0.5}. The texture must have a nonzero size.
GSRectF normalized(const GSRect& r, const GSTexture* texture) {
    const auto w = static_cast<float>(texture->width), h = static_cast<float>(texture->height);
    return {r.left / w, r.top / h, r.right / w, r.bottom / h};
}

// Does not skip empty inputs: {0, 0, 0, 0} joined with {100, 100, 200, 200} gives {0, 0, 200,
// 200}.
GSRect unionOf(const GSRect& a, const GSRect& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// Rectangles that do not meet give one whose right is below its left or whose bottom is above its
// top, which areaOf counts as 0.
GSRect intersectionOf(const GSRect& a, const GSRect& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

// The product is taken in 64 bits, so large rectangles do not overflow.
int64_t areaOf(const GSRect& r) {
    return r.right <= r.left || r.bottom <= r.top ? 0 : int64_t{r.right - r.left} * (r.bottom - r.top);
}

bool sameSize(const GSTexture* a, const GSTexture* b) {
    return a->width == b->width && a->height == b->height;
}

// The draw reads the colour target: a feedback texture, a frame-buffer mask, a primitive-id test, a blend that
// reads the destination, or an alpha-test failure that keeps it.
bool needsColorCopy(const PixelShaderKey& k, uint32_t hazard) {
    using namespace ps_field;
    // The selectors are tested by their low bit. A=0, B=1, C=0, D=1 reads the destination; A=0,
    // B=2, C=0, D=2 does not. With A, B and D all 0, C=1 counts only when kAMasked is set.
    const uint32_t a = GetPixelKeyField(k, kBlendA), b = GetPixelKeyField(k, kBlendB), c = GetPixelKeyField(k, kBlendC),
                   d = GetPixelKeyField(k, kBlendD);
    const bool blendReads = ((a | b | d) != 0 && ((a | b | c | d) & 1)) || (GetPixelKeyField(k, kAMasked) && (c & 1));
    const uint32_t afail = GetPixelKeyField(k, kAfail);
    return GetPixelKeyField(k, kTexIsFb) || GetPixelKeyField(k, kFbMask) || GetPixelKeyField(k, kDate) >= 5 ||
           blendReads || afail == 2 || afail == 3 || afail == 5 || hazard == 1;
}

// The draw reads the depth target: an alpha-test failure that keeps depth, a depth test in the shader, or the
// AA1 depth edge.
bool readsDepthInShader(const PixelShaderKey& k) {
    using namespace ps_field;
    // Alpha-fail value 5 is in this test and in needsColorCopy, so such a draw needs both copies.
    const uint32_t afail = GetPixelKeyField(k, kAfail), ztst = GetPixelKeyField(k, kZtst);
    return afail == 1 || afail == 5 || ztst == 2 || ztst == 3 || GetPixelKeyField(k, kAa1) == 3;
}

// Kept apart from readsDepthInShader because the read-only depth choice in ExecuteHWDraw asks
// about the shader alone and checks the hazard itself.
bool needsDepthCopy(const PixelShaderKey& k, uint32_t hazard) {
    return readsDepthInShader(k) || hazard == 2;
}

// Gives the draw's temporary textures back to the pool on every way out.
class PooledTextures {
public:
    explicit PooledTextures(GSDevice& device) : m_device(device) {}
    ~PooledTextures() {
        // Hands over all three pointers, including those still null because the draw needed no
        // such texture.
        for (GSTexture* texture : {colorCopy, depthCopy, primitiveIds}) m_device.ReturnTextureToPool(texture);
    }
    // A copied holder would return the same textures to the pool twice.
    PooledTextures(const PooledTextures&) = delete;
    PooledTextures& operator=(const PooledTextures&) = delete;

    GSTexture* colorCopy = nullptr;
    GSTexture* depthCopy = nullptr;
    GSTexture* primitiveIds = nullptr;

private:
    GSDevice& m_device;
};

}  // namespace

// Marks in the stencil the pixels whose destination alpha passes, by drawing a quad over the area
// with a shader that samples the colour target. It returns false only when that shader is missing,
// and the caller then drops the draw. Without a depth target there is no stencil to fill, so it
// returns true.
bool GSDevice11::SetupDestinationAlphaStencil(GSTexture* color, GSTexture* depth, uint8_t datm, const GSRect& area) {
    static constexpr uint32_t kMarks[] = {shader_convert::kDatm0, shader_convert::kDatm1,
                                          shader_convert::kDatm0RtaCorrection, shader_convert::kDatm1RtaCorrection};
    // Values 0 to 3 pick their own shader; a larger datm falls back to the first one.
    ID3D11PixelShader* shader = ConvertPixelShader(datm < 4 ? kMarks[datm] : shader_convert::kDatm0);
    if (!shader) return false;
    if (!depth) return true;
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies] += 1;
    // Pending clears have to land first: the quad samples the colour, and the stencil clear below
    // must not be followed by an older clear of the same depth texture.
    CommitClear(color);
    CommitClear(depth);
    // The flag limits the clear to the stencil; the 0.0f is ignored and the depth values stay for
    // the real draw.
    m_context->ClearDepthStencilView(asTexture11(depth)->DepthStencilView(), D3D11_CLEAR_STENCIL, 0.0f, 0);
    BindDepthStencilState(m_dateDepthStencil.Get(), 1);
    BindBlendState(m_dateBlend.Get(), 0);
    // No colour target is bound, since D3D11 does not let a texture be a render target and a
    // shader resource at the same time.
    BindRenderTargets(nullptr, nullptr, depth, nullptr, nullptr, nullptr, nullptr);

    void* vertices = ReserveVertexSpace(sizeof(GSConvertVertex), 4);
    if (!vertices) return true;
    // Positions are in pixels and texture coordinates are scaled by the depth size, so the colour
    // target must be as large as the depth target for the two to line up.
    GSWriteConvertQuad(vertices, asRectF(area), normalized(area, depth), static_cast<float>(depth->width),
                       static_cast<float>(depth->height));
    CommitVertexSpace(sizeof(GSConvertVertex), 4);
    BindInputLayout(m_convertLayout.Get());
    BindVertexShader(m_convertVertexShader.Get(), nullptr);
    BindTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    SetPixelResource(0, color ? asTexture11(color)->ShaderResourceView() : nullptr);
    SetPixelSampler(m_pointSampler.Get());
    BindPixelShader(shader, nullptr);
    GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls] += 1;
    CommitPixelResources(true, true);
    m_context->Draw(4, vertexStart);
    return true;
}

// Slot 2 takes the colour copy and slot 4 the depth copy. With a hazard the source texture is
// itself the target, so slot 0 is moved to the matching copy too. A null copy leaves its slots as
// they were.
void GSDevice11::PointPixelSlotsAtCopies(uint32_t hazard, GSTexture* colorCopy, GSTexture* depthCopy) {
    ID3D11ShaderResourceView* color = colorCopy ? asTexture11(colorCopy)->ShaderResourceView() : nullptr;
    ID3D11ShaderResourceView* depth = depthCopy ? asTexture11(depthCopy)->ShaderResourceView() : nullptr;
    if (color) SetPixelResource(2, color);
    if (depth) SetPixelResource(4, depth);
    if (hazard == 1 && color) SetPixelResource(0, color);
    if (hazard == 2 && depth) SetPixelResource(0, depth);
}

// Copies to the same coordinates it reads from, so the shader can look up a copy by the pixel's
// own position. Either pair is skipped when one of its two textures is null.
void GSDevice11::CopyTargetArea(const GSRect& area, GSTexture* colorTarget, GSTexture* colorCopy,
                                GSTexture* depthSource, GSTexture* depthCopy) {
    if (colorCopy && colorTarget) CopyTextureRect(colorTarget, colorCopy, area, area.left, area.top);
    if (depthCopy && depthSource) CopyTextureRect(depthSource, depthCopy, area, area.left, area.top);
}

// Makes the single copy that serves a whole draw. Hazard 1 samples the colour target as a texture,
// so the sampled area must be fresh as well as the drawn one.
void GSDevice11::CopyTargetsForBarrier(const GSHWDrawPacket& packet, GSTexture* colorTarget, GSTexture* colorCopy,
                                       GSTexture* depthSource, GSTexture* depthCopy) {
    const GSTexture* sized = colorTarget ? colorTarget : depthSource;
    if (!sized) return;
    const GSRect full{0, 0, sized->width, sized->height};
    const auto copy = [&](const GSRect& area) {
        // ChooseCopyRect gets the full surface and the wanted area, and its answer is what is
        // copied.
        CopyTargetArea(ChooseCopyRect(full, area), colorTarget, colorCopy, depthSource, depthCopy);
    };
    if (packet.tex_hazard == 1) {
        const GSRect both = unionOf(packet.samplearea, packet.drawarea);
        // Two copies are made when the joined rectangle would move more texels. Two 64x64 areas
        // 512 texels apart at the same height join to 576x64 = 36864, more than 8192, so they are
        // copied separately. Side by side they join to 128x64 = 8192, and one copy does.
        if (areaOf(both) > areaOf(packet.samplearea) + areaOf(packet.drawarea)) {
            copy(packet.drawarea);
            copy(packet.samplearea);
        } else {
            copy(both);
        }
    } else {
        copy(packet.drawarea);
    }
    // Runs after the copies, so the slots end up on the fresh textures.
    PointPixelSlotsAtCopies(packet.tex_hazard, colorCopy, depthCopy);
}

// Draws the packet with the copies its barriers ask for. A full barrier splits the indices into
// batches and refreshes the copies before each one that has bounds, so a batch sees what earlier
// batches wrote. One barrier refreshes them once. Null copies turn the refreshes into no-ops, and
// the geometry is still drawn.
void GSDevice11::DrawWithTargetCopies(const GSHWDrawPacket& packet, const PixelShaderKey& key, GSTexture* colorCopy,
                                      GSTexture* colorTarget, GSTexture* depthCopy, GSTexture* depthSource,
                                      bool oneBarrier, bool fullBarrier) {
    if (fullBarrier) {
        // The batches below refresh only their own bounds within the draw area, so texels sampled
        // outside those need this copy up front.
        if (packet.tex_hazard != 0) {
            CopyTargetArea(packet.samplearea, colorTarget, colorCopy, depthSource, depthCopy);
            PointPixelSlotsAtCopies(packet.tex_hazard, colorCopy, depthCopy);
        }
        uint32_t offset = 0;
        const size_t batches = packet.batch_sizes ? packet.batch_sizes->size() : 0;
        for (size_t batch = 0; batch < batches; ++batch) {
            if (packet.batch_bounds && batch < packet.batch_bounds->size()) {
                // Clipping to the draw area keeps the copy to pixels this draw can change or read
                // back.
                const GSRect area = intersectionOf((*packet.batch_bounds)[batch], packet.drawarea);
                CopyTargetArea(area, colorTarget, colorCopy, depthSource, depthCopy);
                PointPixelSlotsAtCopies(packet.tex_hazard, colorCopy, depthCopy);
            }
            // Batch sizes count primitives: 10 triangles at 3 indices each draw 30 indices, and
            // the next batch starts at index 30.
            const uint32_t count = static_cast<uint32_t>((*packet.batch_sizes)[batch]) * packet.indices_per_primitive;
            DrawIndexedForConfig(packet, offset, count);
            offset += count;
        }
        return;
    }
    if (oneBarrier) CopyTargetsForBarrier(packet, colorTarget, colorCopy, depthSource, depthCopy);
    DrawIndexedForConfig(packet, 0, packet.index_count);
    // The key is used only for this counter; a full-barrier draw has already returned and is not
    // counted here.
    if (GetPixelKeyField(key, ps_field::kRovColor) || GetPixelKeyField(key, ps_field::kRovDepth))
        GSGlobalPerfCounters.counters[gs_perf_counter::kRasterOrderedDraws] += 1;
}

// Puts the vertices in the buffer that the expanding vertex shader reads by index, instead of the
// input assembler's vertex buffer. On failure it returns false with vertexStart and vertexCount
// unchanged.
bool GSDevice11::UploadStructuredVertices(const void* vertices, uint32_t count) {
    // Widened to 64 bits before multiplying, so a huge count cannot wrap and slip under the limit.
    const uint64_t size = uint64_t{kStructuredVertexStride} * count;
    if (size > kStreamVertexBytes) return false;
    // Size and capacity are in bytes, but the returned start and end count vertices: start 100
    // means byte 3200 below and vertexStart 100.
    const GSRingPlace place = GSPlaceInRing(m_expandVertexPosition, kStructuredVertexStride, size, kStreamVertexBytes);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (!m_expandVertexBuffer || FAILED(m_context->Map(m_expandVertexBuffer.Get(), 0, place.map, 0, &mapped)))
        return false;
    GSStreamCopy(static_cast<uint8_t*>(mapped.pData) + place.start * kStructuredVertexStride, vertices, size);
    m_context->Unmap(m_expandVertexBuffer.Get(), 0);
    m_expandVertexPosition = static_cast<uint32_t>(place.end);
    vertexStart = static_cast<uint32_t>(place.start);
    vertexCount = count;
    return true;
}

// Stores indices where the vertex shader can fetch them itself, for a draw that uses no vertex
// buffer.
bool GSDevice11::UploadPulledIndices(const uint16_t* indices, uint32_t count) {
    if (count > kStreamIndexCount || !m_vertexIndexBuffer) return false;
    // The unit is 1 here because count, capacity and position are all in indices, not bytes.
    const GSRingPlace place = GSPlaceInRing(m_pulledIndexPosition, 1, count, kStreamIndexCount);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(m_context->Map(m_vertexIndexBuffer.Get(), 0, place.map, 0, &mapped))) return false;
    std::memcpy(static_cast<uint16_t*>(mapped.pData) + place.start, indices, size_t{count} * sizeof(uint16_t));
    m_context->Unmap(m_vertexIndexBuffer.Get(), 0);
    m_pulledIndexPosition = static_cast<uint32_t>(place.end);
    indexStart = static_cast<uint32_t>(place.start);
    indexCount = count;
    // The vertices are pulled by the shader, so the vertex buffer is unbound. The cached binding
    // is cleared with it; otherwise a later bind of the same buffer could look redundant and be
    // skipped.
    if (m_bound.vertexBuffer || m_bound.vertexStride != 0) {
        ID3D11Buffer* none = nullptr;
        const UINT zero = 0;
        m_context->IASetVertexBuffers(0, 1, &none, &zero, &zero);
        m_bound.vertexBuffer = nullptr;
        m_bound.vertexStride = 0;
    }
    return true;
}

// Writes the clip target back over the same area of the real target and ends its life. Both
// callers check that colclipTarget is set. Nulling the pointer makes the next clip draw convert
// afresh.
void GSDevice11::ResolveColorClip(GSTexture* colorTarget, const GSRect& area) {
    StretchCopyDirect(colclipTarget, normalized(area, colorTarget), colorTarget, asRectF(area),
                      kColclipResolveDescriptor, false);
    ReturnTextureToPool(colclipTarget);
    colclipTarget = nullptr;
}

// The packet is changed on the way: colclip_update_area and the alpha reference in cb_ps can be
// rewritten. Each early return drops the draw, and PooledTextures gives back what was obtained by
// then.
void GSDevice11::ExecuteHWDraw(GSHWDrawPacket& packet) {
    using namespace ps_field;
    GSTexture* colorTarget = packet.render_target;
    GSTexture* const depthTarget = packet.depth_buffer;
    const GSTexture* sized = colorTarget ? colorTarget : depthTarget;
    if (!sized) return;
    const int32_t width = sized->width, height = sized->height;
    // Both keys are copies, because clip, destination-alpha and multi-pass steps edit them below.
    PixelShaderKey key = packet.ps;
    PixelShaderKey secondKey = packet.alpha_second_pass.ps;
    const bool secondPass = packet.alpha_second_pass.flags & 1;
    PooledTextures pooled(*this);

    // Colour clip: an early resolve first, else a live clip target keeps the draw in its wide format.
    if (colclipTarget) {
        if (packet.colclip_mode == colclip_mode::kEarlyResolve && colorTarget)
            ResolveColorClip(colorTarget, packet.colclip_update_area);
        else
            SetPixelKeyField(key, kColclipHw, 1);
    }
    // Without both shaders nothing is drawn: the rasterizer would still write depth without a pixel shader.
    if (!VertexShaderFor(packet.vs).shader || !PixelShaderFor(key)) return;
    if (GetPixelKeyField(key, kColclipHw) && colorTarget) {
        // The first clip draw creates the target and starts the update area at its own draw area;
        // later draws widen that area at the end of this method.
        if (!colclipTarget) {
            packet.colclip_update_area = packet.drawarea;
            // 16-bit normalized is used when the device can blend to it, else half float.
            colclipTarget = ObtainDrawTarget(
                width, height, m_rgba16UnormBlending ? gs_texture_format::kUNorm16Color : gs_texture_format::kHalfColor,
                false, false);
            if (!colclipTarget) {
                ConsoleWarningf("D3D11: Failed to allocate ColorClip render target, aborting draw.");
                return;
            }
            // Convert-only leaves the target live after this draw, so later draws elsewhere on it
            // must find converted pixels too.
            const GSRect area =
                packet.colclip_mode == colclip_mode::kConvertOnly ? GSRect{0, 0, width, height} : packet.drawarea;
            StretchCopyDirect(colorTarget, normalized(area, colorTarget), colclipTarget, asRectF(area),
                              kColclipInitDescriptor, false);
        }
        // From here colorTarget may be the clip target; packet.render_target still names the real
        // one and is used for the final resolve.
        colorTarget = colclipTarget;
    }
    // Raster-ordered access moves a target from its render or depth view to a storage slot, so at
    // this point a target is bound in one of the two ways, not both.
    const bool rovColor = GetPixelKeyField(key, kRovColor), rovDepth = GetPixelKeyField(key, kRovDepth) != 0;
    GSTexture* colorView = rovColor ? nullptr : colorTarget;
    GSTexture* storage0 = rovColor ? colorTarget : nullptr;
    GSTexture* depthView = rovDepth ? nullptr : depthTarget;
    GSTexture* storage1 = rovDepth ? depthTarget : nullptr;

    // Copies are obtained only when this holds. A full barrier without the copy feature still
    // draws in batches, but with nothing to copy.
    const bool barrier =
        packet.require_one_barrier || (packet.require_full_barrier && HasFeature(gs_device_feature::kFramebufferCopy));

    // Destination alpha.
    if (packet.destination_alpha == date_mode::kPrimitiveId) {
        // As large as the targets, so an id sits at the same pixel position as the colour it
        // guards.
        pooled.primitiveIds = ObtainRenderTarget(width, height, gs_texture_format::kPrimID, false, false);
        if (!pooled.primitiveIds) {
            ConsoleWarningf("D3D11: Failed to allocate DATE image, aborting draw.");
            return;
        }
        DrawTexturedQuad(colorTarget, normalized(packet.drawarea, pooled.primitiveIds), pooled.primitiveIds,
                         asRectF(packet.drawarea), m_primIdInitPixelShaders[packet.datm & 3].Get(), nullptr,
                         m_convertBlends[0xF].Get(), false);
    } else if (packet.destination_alpha == date_mode::kStencil ||
               (packet.destination_alpha == date_mode::kStencilOne && !barrier)) {
        // Runs before the uploads and bindings below, because it binds its own shaders, targets
        // and topology and moves vertexStart.
        if (!SetupDestinationAlphaStencil(colorTarget, depthTarget, packet.datm, packet.drawarea)) {
            // The exchange sets the flag while reading it, so the warning is printed once per
            // device rather than once per draw.
            if (!std::exchange(m_warnedDateUnavailable, true))
                ConsoleWarningf("D3D11: DATE stencil pass unavailable, draw dropped");
            return;
        }
    }

    // Vertices and indices.
    const uint32_t expand = VertexExpandMode(packet.vs);
    // Any expansion mode reads vertices through the structured buffer; mode 0 uses the ordinary
    // vertex buffer.
    if (expand != 0) {
        if (!UploadStructuredVertices(packet.vertex_array, packet.vertex_count)) {
            ConsoleErrorf("D3D11: Failed to upload structured vertices (%u)", packet.vertex_count);
            return;
        }
    } else if (!UploadVertices(packet.vertex_array, kStructuredVertexStride, packet.vertex_count)) {
        ConsoleErrorf("D3D11: Failed to upload vertices (%u)", packet.vertex_count);
        return;
    }
    constexpr uint32_t kPointExpand = 1, kSpriteExpand = 3, kTriangleAa1 = 5;
    bool indicesUploaded = true;
    if (expand == kPointExpand || expand == kSpriteExpand) {
        // Points and sprites use a prepared index buffer from its start, so index_array is not
        // uploaded and only index_count matters.
        BindIndexBuffer(m_expandIndexBuffer.Get());
        indexStart = 0;
        indexCount = packet.index_count;
    } else if (expand == kTriangleAa1) {
        indicesUploaded = UploadPulledIndices(packet.index_array, packet.index_count);
    } else {
        indicesUploaded = UploadIndices(packet.index_array, packet.index_count);
    }
    if (!indicesUploaded) {
        ConsoleErrorf("D3D11: Failed to upload indices (%u)", packet.index_count);
        return;
    }
    static constexpr D3D11_PRIMITIVE_TOPOLOGY kTopologies[] = {
        D3D11_PRIMITIVE_TOPOLOGY_POINTLIST, D3D11_PRIMITIVE_TOPOLOGY_LINELIST, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST};
    // Topology is 0 for points, 1 for lines and 2 for triangles; larger values are clamped to
    // triangles.
    BindTopology(kTopologies[std::min<uint8_t>(packet.topology, 2)]);

    // A depth target that the draw also samples stays bound read-only when nothing writes or tests it there.
    ID3D11DepthStencilView* readOnlyDepth = nullptr;
    // D3D11 allows one texture as a depth view and a shader resource together only if that view is
    // read-only. Bit 0x4 is the depth write, which has to be off. Hazard 2 is left out because it
    // samples a copy.
    if (depthTarget && packet.source_texture == depthTarget && HasFeature(gs_device_feature::kDepthTestAndSample) &&
        !(packet.depth.bits & 0x4) && packet.tex_hazard != 2 && !readsDepthInShader(key) &&
        !(secondPass && readsDepthInShader(secondKey)))
        readOnlyDepth = asTexture11(depthTarget)->ReadOnlyDepthStencilView();

    SetupVertexShader(packet.vs, packet.cb_vs);
    SetupPixelShader(key, &packet.cb_ps, packet.sampler);

    if (pooled.primitiveIds) {
        // The image keeps the first primitive that passes at each pixel: min blending of the ids into red.
        BlendKey minimum{};
        // The equation starts at bit 2, so this byte is 0x1 + 12 = 13. In the factor bytes the
        // source is the low nibble and the destination the high one: one, zero is 14 + 240 = 254.
        minimum.bytes[0] = 0x1 | 3 << 2;  // enabled, equation min
        minimum.bytes[1] = 14 | 14 << 4;  // one, one
        minimum.bytes[2] = 14 | 15 << 4;  // one, zero
        // Depth writes are turned off here so the main draw, which repeats the geometry, tests
        // against the same depth values.
        SetupOutputMerger(DepthStencilKey{static_cast<uint8_t>(packet.depth.bits & ~0x4)},
                          GSBlendStateKey(0x1, minimum), 0);
        BindRenderTargets(pooled.primitiveIds, nullptr, depthView, nullptr, nullptr, &packet.scissor_rect, readOnlyDepth);
        // The id image is being written in this pass, so it is not passed as a resource; the main
        // draw below passes it.
        SetupPixelResources(packet, nullptr);
        DrawIndexedForConfig(packet, 0, packet.index_count);
        constexpr uint32_t kDateFromImage = 3;
        // Both keys change before the copy checks below. The value 3 is under the limit of 5 in
        // needsColorCopy, so this test alone asks for no colour copy.
        SetPixelKeyField(key, kDate, kDateFromImage);
        SetPixelKeyField(secondKey, kDate, kDateFromImage);
        // Only the shader changes; the constants were uploaded above, hence the null.
        SetupPixelShader(key, nullptr, packet.sampler);
    }

    // Keep attachments the draw does not name bound when they fit, so the render pass does not change.
    if (!scratchTarget) {
        GSTexture* boundColor = m_bound.colorTextures[0];
        GSTexture* boundDepth = m_bound.depthTexture;
        // The old colour target must match the depth size, as D3D11 wants for views bound
        // together, and must not be the texture this draw samples.
        if (!colorView && !storage0 && depthView && boundColor && boundColor != packet.source_texture &&
            sameSize(boundColor, depthView))
            colorView = boundColor;
        if (!depthView && !storage1 && colorView && boundDepth && boundDepth != packet.source_texture &&
            sameSize(boundDepth, colorView))
            depthView = boundDepth;
        // The same idea for storage slots, where a missing partner is taken from the previous
        // binding.
        if (!colorView && !storage0 && storage1 && m_bound.storageTextures[0] != packet.source_texture)
            storage0 = m_bound.storageTextures[0];
        if (!depthView && !storage1 && storage0 && m_bound.storageTextures[1] != packet.source_texture)
            storage1 = m_bound.storageTextures[1];
    }

    // Frame-buffer reads are served from copies made before the draw.
    const bool colorCopyMain = needsColorCopy(key, packet.tex_hazard);
    // Each pass is judged by its own key, so a pass that reads nothing is given a null copy and
    // skips the refresh.
    const bool colorCopySecond = secondPass && needsColorCopy(secondKey, packet.tex_hazard);
    const bool depthCopyMain = needsDepthCopy(key, packet.tex_hazard);
    const bool depthCopySecond = secondPass && needsDepthCopy(secondKey, packet.tex_hazard);
    // When a scratch target exists it is bound as the second colour target and stands in for depth
    // as the source of the copy.
    GSTexture* const depthSource = scratchTarget ? scratchTarget : depthTarget;
    if (colorView && !storage0 && barrier && (colorCopyMain || colorCopySecond)) {
        // The copy has the target's size and format, so an area can be copied across without
        // conversion. If none can be had, the draw goes on without it after the warning.
        pooled.colorCopy = ObtainSampledTexture(width, height, 1, colorView->format, false);
        if (!pooled.colorCopy) ConsoleWarningf("D3D11: Failed to allocate temp texture for RT copy.");
    }
    if (depthView && !storage1 && barrier && (depthCopyMain || depthCopySecond)) {
        pooled.depthCopy = ObtainSampledTexture(width, height, 1, depthSource->format, false);
        if (!pooled.depthCopy) ConsoleWarningf("D3D11: Failed to allocate temp texture for DS copy.");
    }

    BindRenderTargets(colorView, scratchTarget, depthView, storage0, storage1, &packet.scissor_rect, readOnlyDepth);
    SetupPixelResources(packet, pooled.primitiveIds);
    SetupOutputMerger(packet.depth, GSBlendStateKey(packet.colormask, packet.blend), packet.blend.bytes[3]);
    // With a barrier, mode 2 has had no marking pass; the stencil simply starts at 1 everywhere.
    // This must come before the draw, and the depth values are kept.
    if (packet.destination_alpha == date_mode::kStencilOne && barrier && depthView)
        m_context->ClearDepthStencilView(asTexture11(depthView)->DepthStencilView(), D3D11_CLEAR_STENCIL, 0.0f, 1);

    DrawWithTargetCopies(packet, key, colorCopyMain ? pooled.colorCopy : nullptr, colorTarget,
                         depthCopyMain ? pooled.depthCopy : nullptr, depthSource, packet.require_one_barrier,
                         packet.require_full_barrier);

    const BlendMultiPass& multi = packet.blend_multi_pass;
    // Flags pack the changed fields: 0x2B means enabled, kNoColor1 = 1, kBlendHw = 2 and kDither =
    // 1. Other key fields keep the main pass's values.
    if (multi.flags & 1) {
        SetPixelKeyField(key, kNoColor1, (multi.flags >> 1) & 1);
        SetPixelKeyField(key, kBlendHw, (multi.flags >> 2) & 7);
        SetPixelKeyField(key, kDither, (multi.flags >> 5) & 3);
        SetupPixelShader(key, &packet.cb_ps, packet.sampler);
        SetupOutputMerger(packet.depth, GSBlendStateKey(packet.colormask, multi.blend), multi.blend.bytes[3]);
        // Covers the full index range in one call and makes no new copies.
        DrawIndexedForConfig(packet, 0, packet.index_count);
    }

    const SecondPassAlphaTest& second = packet.alpha_second_pass;
    if (secondPass) {
        const PixelConstants* constants = nullptr;
        // Constants are uploaded again only when the second pass has another alpha reference; null
        // keeps those already in place.
        if (second.ps_aref != packet.cb_ps.FogColor_AREF[3]) {
            packet.cb_ps.FogColor_AREF[3] = second.ps_aref;
            constants = &packet.cb_ps;
        }
        SetupPixelShader(secondKey, constants, packet.sampler);
        SetupOutputMerger(second.depth, GSBlendStateKey(second.colormask, packet.blend), packet.blend.bytes[3]);
        // Copies are refreshed again under this pass's own barrier flags, bit 2 for one and bit 4
        // for full, so it can see what the main pass wrote.
        DrawWithTargetCopies(packet, secondKey, colorCopySecond ? pooled.colorCopy : nullptr, colorTarget,
                             depthCopySecond ? pooled.depthCopy : nullptr, depthSource,
                             (second.flags & 2) && HasFeature(gs_device_feature::kFramebufferCopy), second.flags & 4);
    }

    if (colclipTarget && colorTarget == colclipTarget) {
        // The area covers every draw since the conversion: {0, 0, 64, 64} and {32, 32, 128, 96}
        // give {0, 0, 128, 96}. In modes other than 2 and 3 the target stays live for later draws.
        packet.colclip_update_area = unionOf(packet.colclip_update_area, packet.drawarea);
        if (packet.colclip_mode == colclip_mode::kResolveOnly || packet.colclip_mode == colclip_mode::kConvertAndResolve)
            ResolveColorClip(packet.render_target, packet.colclip_update_area);
    }
}

// Renders a palette as a strip of size x 1 texels. A size of 16 picks the small-palette shader and
// any other size the large one.
void GSDevice11::BuildClutTexture(GSTexture* source, float scale, int32_t offsetX, int32_t offsetY, GSTexture* target,
                                  uint32_t entryOffset, uint32_t size) {
    // Laid out in 16-byte constant-buffer rows: the padding after scale puts offsetX at byte 16.
    // The padding is zeroed so that it holds no stray values.
    struct {
        float scale;
        uint32_t zero[3];
        int32_t offsetX, offsetY;
        uint32_t entryOffset, zero2;
    } constants{scale, {}, offsetX, offsetY, entryOffset, 0};
    static_assert(sizeof constants == 32);
    // This buffer and its CPU copy are shared with DownscaleFiltered, so both structs are 32 bytes
    // and both methods update through the same copy.
    UpdateConstantsIfChanged(m_utilityConstants.Get(), &constants, m_utilityConstantsCopy.data(), sizeof constants);
    constexpr uint32_t kSmallPalette = 16;
    const uint32_t shader = size == kSmallPalette ? shader_convert::kClut4 : shader_convert::kClut8;
    // The source rectangle is empty because the place to read is given by the offsets in the
    // constants.
    DrawTexturedQuad(source, GSRectF{}, target, GSRectF{0.0f, 0.0f, static_cast<float>(size), 1.0f},
                     ConvertPixelShader(shader), m_utilityConstants.Get(), nullptr, false);
}

// Shrinks a target by an integer factor. The weight is the number of texels in a block, so factor
// 4 gives 16. The whole source is mapped to the quad, and sampleMinimum goes to the shader as
// integers.
void GSDevice11::DownscaleFiltered(GSTexture* source, GSTexture* destination, int32_t factor,
                                   const GSPoint& sampleMinimum, const GSRectF& destinationRect) {
    constexpr uint8_t kWideStepMode = 2;  // modes above it sample every other texel
    struct {
        float weight;
        float step;
        uint32_t zero[2];
        int32_t minimumX, minimumY, factor, zero2;
    } constants{static_cast<float>(factor * factor),
                ActiveGSOptions.TargetDownscaleMode > kWideStepMode ? 2.0f : 1.0f,
                {},
                sampleMinimum.x,
                sampleMinimum.y,
                factor,
                0};
    static_assert(sizeof constants == 32);
    UpdateConstantsIfChanged(m_utilityConstants.Get(), &constants, m_utilityConstantsCopy.data(), sizeof constants);
    DrawTexturedQuad(source, GSRectF{0.0f, 0.0f, 1.0f, 1.0f}, destination, destinationRect,
                     ConvertPixelShader(shader_convert::kDownsampleCopy), m_utilityConstants.Get(), nullptr, false);
}
