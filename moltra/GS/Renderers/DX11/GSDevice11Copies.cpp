// GSDevice11: copies and the output chain. Every copy is one textured quad (or a batch of them) through the
// convert vertex shader and a convert, merge, interlace, FXAA, shade-boost, CAS or palette pixel shader, drawn
// through the bound-state cache; the indexed draw of a hardware draw is issued here too.

#include <algorithm>

#include "common/Console.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"

namespace {

// Draws textured quads for format conversion, circuit merging and picture filters. Most paths
// upload their constants and then end in DrawTexturedQuad, which picks the target, writes four
// vertices, binds the state and draws. StretchCopyMany binds the shared state once and hands runs
// of records to DrawStretchBatch, which joins their quads into one strip. Space is reserved,
// filled and committed before each of these draws, and vertexStart and indexStart then tell the
// draw where its data begins. The merge constant buffer and its copy are shared by
// ApplyCircuitMerge and ConvertToPaletteIndices.
constexpr uint32_t kAllChannels = 0xF;
// Source rectangles are fractions of the texture, while destination rectangles are in pixels. That
// is why a whole destination comes from wholeOf and not from this constant.
constexpr GSRectF kWholeSource{0.0f, 0.0f, 1.0f, 1.0f};

// The cast is unchecked, so the texture has to be a GSTexture11. A null pointer stays null.
GSTexture11* asTexture11(GSTexture* texture) {
    return static_cast<GSTexture11*>(texture);
}

GSRectF wholeOf(const GSTexture* texture) {
    return {0.0f, 0.0f, static_cast<float>(texture->width), static_cast<float>(texture->height)};
}

void addCounter(int counter) {
    GSGlobalPerfCounters.counters[counter] += 1;
}

}  // namespace

// Turns destination pixels into clip space, where y points up. On a surface 640 wide, left 0
// becomes -1 and right 320 becomes 0; top 0 becomes 1 and a bottom equal to the height becomes -1.
// The corners go top left, top right, bottom left, bottom right, the order a triangle strip needs.
// The out pointer must have room for four vertices.
void GSWriteConvertQuad(void* out, const GSRectF& destination, const GSRectF& source, float width, float height) {
    const float l = destination.left * 2.0f / width - 1.0f, r = destination.right * 2.0f / width - 1.0f;
    const float t = 1.0f - destination.top * 2.0f / height, b = 1.0f - destination.bottom * 2.0f / height;
    const GSConvertVertex quad[4] = {
        {{l, t, 0.5f, 1.0f}, {source.left, source.top}, 0, 0},
        {{r, t, 0.5f, 1.0f}, {source.right, source.top}, 0, 0},
        {{l, b, 0.5f, 1.0f}, {source.left, source.bottom}, 0, 0},
        {{r, b, 0.5f, 1.0f}, {source.right, source.bottom}, 0, 0},
    };
    GSStreamCopy(out, quad, sizeof quad);
}

// Finds the shader by searching m_convertRows, whose positions match those of
// m_convertPixelShaders, so the two must stay in step. Only the copy and RTA correction shaders
// are looked up by write mask; for the others the mask is replaced by all channels. Returns null
// for a descriptor without a row, and callers have to expect that.
ID3D11PixelShader* GSDevice11::ConvertPixelShaderFor(uint32_t descriptor) const {
    const uint32_t shader = ConvertShaderOf(descriptor);
    const bool depth = (descriptor >> 16) & 1, option = (descriptor >> 17) & 1;
    const bool maskedRow = (shader == shader_convert::kCopy || shader == shader_convert::kRtaCorrection);
    const uint32_t row =
        MakeConvertShaderDescriptor(shader, maskedRow ? ConvertWriteMaskOf(descriptor) : kAllChannels, depth, option);
    const auto found = std::find(m_convertRows.begin(), m_convertRows.end(), row);
    if (found == m_convertRows.end()) return nullptr;
    return m_convertPixelShaders[static_cast<size_t>(found - m_convertRows.begin())].Get();
}

ID3D11PixelShader* GSDevice11::ConvertPixelShader(uint32_t shader) const {
    return ConvertPixelShaderFor(MakeConvertShaderDescriptor(shader, kAllChannels, false, false));
}

// The common path for a single quad. A null destination leaves the bound targets alone and scales
// by the window's surface size. A null source binds an empty texture slot. The constants may be
// null for shaders that read none, and they must be uploaded before the call.
void GSDevice11::DrawTexturedQuad(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                  const GSRectF& destinationRect, ID3D11PixelShader* shader, ID3D11Buffer* constants,
                                  ID3D11BlendState* blend, bool linear) {
    addCounter(gs_perf_counter::kTextureCopies);
    CommitClear(source);
    // Without a pixel shader the rasterizer would still write depth: such a quad is not drawn.
    if (!shader) return;
    float width = static_cast<float>(window.surfaceWidth), height = static_cast<float>(window.surfaceHeight);
    if (destination) {
        // A depth destination goes into the depth slot with no colour target, and depth writing is
        // switched on so that the shader's output can land there.
        const bool depth = destination->IsDepthStencil();
        BindRenderTargets(depth ? nullptr : destination, nullptr, depth ? destination : nullptr, nullptr, nullptr,
                          nullptr, nullptr);
        BindDepthStencilState(depth ? m_convertDepthWrite.Get() : m_convertDepthOff.Get(), 0);
        width = static_cast<float>(destination->width);
        height = static_cast<float>(destination->height);
    } else {
        BindDepthStencilState(m_convertDepthOff.Get(), 0);
    }
    BindBlendState(blend, 0);

    void* vertices = ReserveVertexSpace(sizeof(GSConvertVertex), 4);
    if (!vertices) return;
    GSWriteConvertQuad(vertices, destinationRect, sourceRect, width, height);
    CommitVertexSpace(sizeof(GSConvertVertex), 4);

    BindInputLayout(m_convertLayout.Get());
    BindTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    BindVertexShader(m_convertVertexShader.Get(), nullptr);
    SetPixelResource(0, source ? asTexture11(source)->ShaderResourceView() : nullptr);
    SetPixelSampler(linear ? m_linearSampler.Get() : m_pointSampler.Get());
    BindPixelShader(shader, constants);
    addCounter(gs_perf_counter::kDrawCalls);
    // Comes after the texture and sampler are set and before the draw; keep that order.
    CommitPixelResources(true, true);
    m_context->Draw(4, vertexStart);
}

void GSDevice11::StretchCopy(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                             const GSRectF& destinationRect, uint32_t descriptor, bool linear) {
    const uint32_t shader = ConvertShaderOf(descriptor);
    // The shader is compiled for all its channels; the blend state keeps the asked ones.
    ID3D11PixelShader* pixelShader = ConvertPixelShaderFor((descriptor & ~(0xFu << 8)) | (kAllChannels << 8));
    // This is a range test on the constants' numeric order: a convert shader numbered between
    // these two loses linear filtering, whatever the caller asked for.
    const bool pointOnly = shader >= shader_convert::kRgba8ToDepth32 && shader <= shader_convert::kRgb5a1ToDepth16;
    DrawTexturedQuad(source, sourceRect, destination, destinationRect, pixelShader, nullptr,
                     m_convertBlends[ConvertWriteMaskOf(descriptor)].Get(), linear && !pointOnly);
}

// Draws many rectangles into one destination with one shader. Only the shader number of the
// argument is used; the write mask comes from the records. Layout, shader and targets are bound
// once here because they are the same for every batch.
void GSDevice11::StretchCopyMany(const GSStretchRecord* records, uint32_t count, GSTexture* destination,
                                 uint32_t shader) {
    if (count == 0) return;
    shader = ConvertShaderOf(shader);
    BindInputLayout(m_convertLayout.Get());
    BindTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    BindVertexShader(m_convertVertexShader.Get(), nullptr);
    ID3D11PixelShader* pixelShader = ConvertPixelShader(shader);
    if (!pixelShader) return;
    BindPixelShader(pixelShader, nullptr);
    const bool target = destination->IsRenderTarget();
    BindDepthStencilState(target ? m_convertDepthOff.Get() : m_convertDepthWrite.Get(), 0);
    BindRenderTargets(target ? destination : nullptr, nullptr, destination->IsDepthStencil() ? destination : nullptr,
                      nullptr, nullptr, nullptr, nullptr);

    const auto width = static_cast<float>(destination->width), height = static_cast<float>(destination->height);
    for (uint32_t first = 0; first < count;) {
        // A batch takes its source, filter and write mask from its first record, so the length
        // must cover only records that agree on those. It must also be at least 1, or the loop
        // would not advance.
        const uint32_t n = StretchBatchLength(records + first, count - first);
        DrawStretchBatch(records + first, n, width, height);
        first += n;
    }
}

void GSDevice11::DrawStretchBatch(const GSStretchRecord* first, uint32_t count, float width, float height) {
    addCounter(gs_perf_counter::kTextureCopies);
    // The first quad takes five indices and each later one six. Two quads give 0 1 2 3 3 4 4 5 6 7
    // 7, which is 11, or 6 * 2 - 1. The repeats form triangles without area, and the second quad
    // starts at an even position, so its winding matches the first.
    const uint32_t indices = 6 * count - 1;  // strips joined by one repeated index at each end
    auto* vertices = static_cast<uint8_t*>(ReserveVertexSpace(sizeof(GSConvertVertex), 4 * count));
    if (!vertices) return;
    uint16_t* out = ReserveIndexSpace(6 * count);
    if (!out) {
        // The vertex reservation is already open, so it is committed even though these vertices
        // will not be drawn.
        CommitVertexSpace(sizeof(GSConvertVertex), 4 * count);
        return;
    }
    for (uint32_t k = 0; k < count; ++k) {
        GSWriteConvertQuad(vertices + 4 * k * sizeof(GSConvertVertex), first[k].destinationRect, first[k].sourceRect,
                           width, height);
        // Indices are 16 bits wide and count from the start of the batch, so a batch can hold at
        // most 16384 quads.
        const auto j = static_cast<uint16_t>(4 * k);
        if (k > 0) *out++ = j;
        for (const uint16_t index : {j, uint16_t(j + 1), uint16_t(j + 2), uint16_t(j + 3), uint16_t(j + 3)})
            *out++ = index;
    }
    CommitVertexSpace(sizeof(GSConvertVertex), 4 * count);
    CommitIndexSpace(indices);

    CommitClear(first->source);
    SetPixelResource(0, first->source ? asTexture11(first->source)->ShaderResourceView() : nullptr);
    SetPixelSampler(first->linear ? m_linearSampler.Get() : m_pointSampler.Get());
    BindBlendState(m_convertBlends[first->writeMask & 0xF].Get(), 0);
    addCounter(gs_perf_counter::kDrawCalls);
    CommitPixelResources(true, true);
    // vertexStart is passed as the base vertex, which is what lets the indices start from 0 in
    // each batch.
    m_context->DrawIndexed(indices, indexStart, static_cast<INT>(vertexStart));
}

// Builds the output picture in layers: background, then the second source, then the first source
// blended on top. A feedback copy for sources[2] is taken from destination partway or at the end,
// depending on fbin. Since fbin holds a single value, at most one feedback happens, and values 2
// and 3 give none. The order of the draws matters, because each feedback reads what destination
// holds at that moment.
void GSDevice11::ApplyCircuitMerge(const std::array<GSTexture*, 3>& sources, const std::array<GSRectF, 3>& sourceRects,
                                   GSTexture* destination, const std::array<GSRectF, 3>& destinationRects,
                                   uint64_t pmode, uint64_t extbuf, uint32_t backgroundColor, bool linear) {
    const bool en1 = pmode & 1, en2 = (pmode >> 1) & 1, mmod = (pmode >> 5) & 1, slbg = (pmode >> 7) & 1;
    const uint32_t fbin = (extbuf >> 20) & 3;
    GSTexture* const feedbackTarget = sources[2];
    const bool feedback2 = en2 && feedbackTarget && fbin == 1;
    const bool feedback1 = en1 && feedbackTarget && fbin == 0;
    // With slbg set the background stands in for the second source, but feedback 2 still has to
    // read that source. It is therefore drawn, copied out and then covered by the background
    // again.
    const bool backgroundAgain = feedback2 && slbg;

    DeferColorClear(destination, backgroundColor);
    // Only the merge and YUV shaders read these constants, so the upload is skipped when neither
    // will run.
    if (feedback1 || feedback2 || sources[0]) {
        struct {
            // The lowest byte is red and the highest alpha: 0xFF000080 becomes about 0.5, 0, 0, 1.
            float color[4];
            uint32_t emoda, emodc, zero[2];
        } constants{{(backgroundColor & 0xFF) / 255.0f, ((backgroundColor >> 8) & 0xFF) / 255.0f,
                     ((backgroundColor >> 16) & 0xFF) / 255.0f, (backgroundColor >> 24) / 255.0f},
                    static_cast<uint32_t>((extbuf >> 23) & 3),
                    static_cast<uint32_t>((extbuf >> 25) & 3),
                    {}};
        static_assert(sizeof constants == 32);
        UpdateConstantsIfChanged(m_mergeConstants.Get(), &constants, m_mergeConstantsCopy.data(), sizeof constants);
    }
    // With slbg set and no feedback 2, the second source would not be seen at all, so its copy is
    // left out.
    if (sources[1] && (!slbg || backgroundAgain))
        StretchCopyDirect(sources[1], sourceRects[1], destination, slbg ? destinationRects[2] : destinationRects[1],
                          MakeConvertShaderDescriptor(shader_convert::kCopy, kAllChannels, false, false), linear);
    ID3D11PixelShader* const yuv = ConvertPixelShader(shader_convert::kYuv);
    // Destination is the source here, so DrawTexturedQuad commits any clear still pending on it
    // before sampling. The null blend state is Direct3D's default, which writes all channels
    // without blending.
    if (feedback2)
        DrawTexturedQuad(destination, kWholeSource, feedbackTarget, destinationRects[2], yuv, m_mergeConstants.Get(),
                         nullptr, linear);
    // Has to follow the feedback, which needs the second source's picture, and precede the first
    // source, which blends over the background.
    if (backgroundAgain) DeferColorClear(destination, backgroundColor);
    // mmod selects between the two merge shaders, and m_mergeBlend combines the result with what
    // is already in destination.
    if (sources[0])
        DrawTexturedQuad(sources[0], sourceRects[0], destination, destinationRects[0], m_mergePixelShaders[mmod].Get(),
                         m_mergeConstants.Get(), m_mergeBlend.Get(), linear);
    // This feedback takes the finished picture, so it must stay after the first source has been
    // blended in.
    if (feedback1)
        DrawTexturedQuad(destination, kWholeSource, feedbackTarget, destinationRects[2], yuv, m_mergeConstants.Get(),
                         nullptr, linear);
}

// The constants are uploaded only after the shader has been checked, and before the quad that
// reads them. When the check fails, the destination keeps what it had.
void GSDevice11::ApplyInterlaceFilter(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                      const GSRectF& destinationRect, uint32_t shader, bool linear,
                                      const GSShaderConstants& constants) {
    // An entry the compiler could not build draws nothing (set-up has warned).
    if (shader >= m_interlacePixelShaders.size() || !m_interlacePixelShaders[shader]) return;
    UpdateConstantsIfChanged(m_interlaceConstants.Get(), constants.data(), m_interlaceConstantsCopy.data(),
                             sizeof constants);
    DrawTexturedQuad(source, sourceRect, destination, destinationRect, m_interlacePixelShaders[shader].Get(),
                     m_interlaceConstants.Get(), m_convertBlends[kAllChannels].Get(), linear);
}

// The shader is built on first use and then kept. If the file cannot be loaded or the build gives
// no shader, the member stays null and the next call tries again.
void GSDevice11::DoFXAA(GSTexture* source, GSTexture* destination) {
    if (!m_fxaaPixelShader) {
        if (const std::optional<std::string> fxaa = LoadShaderSourceFile("shaders/common/fxaa.fx")) {
            ShaderDefineList defines;
            defines.Add("FXAA_HLSL", 1);
            m_fxaaPixelShader =
                m_shaderCache.PixelShaderFor(m_device.Get(), *fxaa, AsD3DMacros(defines.BuildPointerArray()), "main");
        } else {
            ConsoleErrorf("D3D11: FXAA shader is missing");
        }
    }
    // Without the shader the picture passes unfiltered rather than leaving the destination black.
    ID3D11PixelShader* shader = m_fxaaPixelShader ? m_fxaaPixelShader.Get() : ConvertPixelShader(shader_convert::kCopy);
    // Linear filtering is used only with the real FXAA shader; the plain copy that replaces it
    // samples by point.
    DrawTexturedQuad(source, kWholeSource, destination, wholeOf(destination), shader, nullptr,
                     m_convertBlends[kAllChannels].Get(), m_fxaaPixelShader != nullptr);
}

// Covers the whole destination with the whole source, sampled by point. If the shader is null,
// DrawTexturedQuad returns without drawing.
void GSDevice11::ApplyShadeBoost(GSTexture* source, GSTexture* destination, const GSShaderConstants& factors) {
    UpdateConstantsIfChanged(m_shadeBoostConstants.Get(), factors.data(), m_shadeBoostConstantsCopy.data(),
                             sizeof factors);
    DrawTexturedQuad(source, kWholeSource, destination, wholeOf(destination), m_shadeBoostPixelShader.Get(),
                     m_shadeBoostConstants.Get(), m_convertBlends[kAllChannels].Get(), false);
}

bool GSDevice11::ApplyCasSharpen(GSTexture* source, GSTexture* destination, bool sharpenOnly,
                                 const GSCasConstants& constants) {
    // Unlike the other filters, this one uploads its constants on every call, without comparing
    // them to a kept copy.
    m_context->UpdateSubresource(m_casConstants.Get(), 0, nullptr, constants.data(), 0, 0);
    DrawTexturedQuad(source, kWholeSource, destination, wholeOf(destination),
                     sharpenOnly ? m_casSharpenPixelShader.Get() : m_casPixelShader.Get(), m_casConstants.Get(),
                     m_convertBlends[kAllChannels].Get(), false);
    return true;
}

// The two unnamed parameters are ignored. The constants go through the merge buffer and its copy;
// both users fill the same 32 bytes, so the comparison notices when the other one wrote last.
void GSDevice11::ConvertToPaletteIndices(GSTexture* source, float scale, uint32_t, uint32_t, uint32_t bufferWidth,
                                         uint32_t psm, GSTexture* destination, uint32_t secondBufferWidth) {
    struct {
        float scale;
        uint32_t zero[3];
        uint32_t bufferWidth, secondBufferWidth, psm, zero2;
    } constants{scale, {}, bufferWidth, secondBufferWidth, psm, 0};
    static_assert(sizeof constants == 32);
    UpdateConstantsIfChanged(m_mergeConstants.Get(), &constants, m_mergeConstantsCopy.data(), sizeof constants);
    // Any of bits 1 to 3 in psm selects the 16-bit shader: 0x02 and 0x0A do, while 0x00, 0x01 and
    // 0x31 go to the RGBA one.
    const uint32_t shader = (psm & 0xE) ? shader_convert::kRgb5a1To8I : shader_convert::kRgbaTo8I;
    // The empty source rectangle makes every texture coordinate 0, so the shader cannot take its
    // sampling position from them.
    DrawTexturedQuad(source, GSRectF{}, destination, wholeOf(destination), ConvertPixelShader(shader),
                     m_mergeConstants.Get(), nullptr, false);
}

// Issues a draw whose vertices and indices are already in place, with its shaders and targets
// bound by the caller. The offset counts indices from indexStart, so a packet can be drawn in
// parts. The expand mode decides whether the draw call or the constants carry the start positions.
void GSDevice11::DrawIndexedForConfig(const GSHWDrawPacket& packet, uint32_t offset, uint32_t count) {
    constexpr uint32_t kTriangleAa1 = 5;
    constexpr uint32_t kVerticesPerAa1Index = 13;
    const uint32_t mode = VertexExpandMode(packet.vs);
    addCounter(gs_perf_counter::kDrawCalls);
    CommitPixelResources(true, true);
    if (mode == 0) {
        m_context->DrawIndexed(count, indexStart + offset, static_cast<INT>(vertexStart));
    } else if (mode == kTriangleAa1) {
        // This mode draws without an index buffer, so both start positions travel in the constants
        // and the draw begins at vertex 0. The vertex count comes from the index count: 6 indices
        // give 78 vertices.
        SetExpandConstants(vertexStart, indexStart + offset, false);
        m_context->Draw(count * kVerticesPerAa1Index, 0);
    } else {
        // Indices still come from the index buffer, but vertexStart goes through the constants, so
        // the base vertex of the draw is 0.
        SetExpandConstants(vertexStart, 0, false);
        m_context->DrawIndexed(count, indexStart + offset, 0);
    }
}
