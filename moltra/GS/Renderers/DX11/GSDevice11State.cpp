// GSDevice11's draw-state layer: the bound-state cache (targets, viewport, scissor, buffers, shaders, resources,
// fixed-function states), the four streaming buffers, the setters every draw goes through, and the shader,
// sampler, depth-stencil and blend states made per selector and kept for the device's life.

#include <cfloat>
#include <cstring>

#include <emmintrin.h>

#include "common/Console.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"

namespace {

// Keeps m_bound in step with what the D3D11 context has bound and issues a context call where a
// request differs from it. A draw typically binds targets, streams vertices and indices, picks
// shaders and fixed states by key, and commits pixel resources last. Streaming runs as reserve,
// write, commit, with positions that move forward until a discarding map starts the buffer again.
// Shaders and state objects are made on first use and found by key afterwards. Binding on the
// context behind the cache's back would make later calls be dropped wrongly.
constexpr int kRenderPassesCounter = 9;  // "RenderPasses"
// Slot 0 carries the constants given to BindVertexShader, so the two can change independently.
constexpr UINT kPushConstantSlot = 1;

// GSVertexGuest as the hardware-draw vertex shader reads it.
constexpr D3D11_INPUT_ELEMENT_DESC kGuestVertexLayout[] = {
    {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UINT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 1, DXGI_FORMAT_R32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"POSITION", 0, DXGI_FORMAT_R16G16_UINT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"POSITION", 1, DXGI_FORMAT_R32_UINT, 0, 20, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 2, DXGI_FORMAT_R16G16_UINT, 0, 24, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"COLOR", 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 28, D3D11_INPUT_PER_VERTEX_DATA, 0},
};

// A null texture stays null through the cast, so absent targets need no special case. The type is
// not checked: the texture must really be a GSTexture11.
GSTexture11* asTexture11(GSTexture* texture) {
    return static_cast<GSTexture11*>(texture);
}

}  // namespace

// Binds up to two colour targets, a depth target and two storage images, then sets viewport and
// scissor to match. Absent ones are null, and all null unbinds everything. The texture pointers go
// into the cache even when the views are unchanged, and the scissor is compared separately, so it
// can change without a new target call.
void GSDevice11::BindRenderTargets(GSTexture* color0, GSTexture* color1, GSTexture* depth, GSTexture* storage0,
                                   GSTexture* storage1, const GSRect* scissor, ID3D11DepthStencilView* readOnlyDepth) {
    // Null storage views are squeezed out further down, which would move a lone storage1 into the
    // first register. With no colour target the placeholder takes u0 and storage1 lands in u1, the
    // same register it gets when one colour target is bound.
    if (!color0 && !storage0 && storage1) storage0 = m_placeholderTarget.get();
    GSTexture11* const color[2] = {asTexture11(color0), asTexture11(color1)};
    GSTexture11* const storage[2] = {asTexture11(storage0), asTexture11(storage1)};
    GSTexture11* const depthTexture = asTexture11(depth);

    ID3D11RenderTargetView* colorViews[2] = {};
    ID3D11UnorderedAccessView* storageViews[2] = {};
    ID3D11DepthStencilView* depthView = nullptr;
    for (size_t i = 0; i < 2; ++i) {
        if (color[i]) {
            CommitClear(color[i]);
            colorViews[i] = color[i]->RenderTargetView();
        }
    }
    if (depthTexture) {
        CommitClear(depthTexture);
        // A read-only view lets shaders sample the depth texture while it is bound for testing, so
        // in that case its reads are not unbound below.
        depthView = readOnlyDepth ? readOnlyDepth : depthTexture->DepthStencilView();
    }
    for (size_t i = 0; i < 2; ++i) {
        if (storage[i]) {
            CommitClear(storage[i]);
            storageViews[i] = storage[i]->UnorderedAccessView();
        }
    }

    // The views are compared, not the textures, because one depth texture may be bound through its
    // normal or its read-only view.
    const bool changed = colorViews[0] != m_bound.colorViews[0].Get() || colorViews[1] != m_bound.colorViews[1].Get() ||
                         depthView != m_bound.depthView.Get() || storageViews[0] != m_bound.storageViews[0].Get() ||
                         storageViews[1] != m_bound.storageViews[1].Get();
    if (changed) GSGlobalPerfCounters.counters[kRenderPassesCounter] += 1;
    // This must be worked out before the cache is overwritten. It asks about the old bindings as
    // well as the new: old storage views need the combined call with a count of 0 to be removed.
    const bool storageFree =
        !m_bound.storageViews[0] && !m_bound.storageViews[1] && !storageViews[0] && !storageViews[1];
    for (size_t i = 0; i < 2; ++i) {
        m_bound.colorViews[i] = colorViews[i];
        m_bound.colorTextures[i] = color[i];
        m_bound.storageViews[i] = storageViews[i];
        m_bound.storageTextures[i] = storage[i];
    }
    m_bound.depthView = depthView;
    m_bound.depthTexture = depthTexture;

    // A texture about to be written must not stay bound for reading.
    UnbindReadsOf({color[0], readOnlyDepth ? nullptr : depthTexture});
    UnbindReadsOf({color[1]});
    UnbindReadsOf({storage[0], storage[1]});

    if (changed) {
        // A lone color1 still gives 2, with a null view in slot 0, so that it stays in slot 1
        // where the shader writes it.
        const UINT colorCount = color1 ? 2 : color0 ? 1 : 0;
        if (storageFree) {
            m_context->OMSetRenderTargets(colorCount, colorViews, depthView);
        } else {
            ID3D11UnorderedAccessView* packed[2] = {};
            UINT storageCount = 0;
            for (ID3D11UnorderedAccessView* view : storageViews)
                if (view) packed[storageCount++] = view;
            // Render targets and unordered access views share one range of output slots in D3D11,
            // so the storage views start at colorCount: with one colour target they begin at u1.
            m_context->OMSetRenderTargetsAndUnorderedAccessViews(colorCount, colorViews, depthView, colorCount,
                                                                 storageCount, packed, nullptr);
        }
    }

    // Viewport size comes from the first target present: colour, then depth, then storage. The
    // placeholder comes last because its size says nothing about the draw.
    GSTexture11* sized = color[0] ? color[0] : color[1] ? color[1] : depthTexture;
    if (!sized) sized = (storage[0] && storage[0] != m_placeholderTarget.get()) ? storage[0] : storage[1];
    if (!sized) sized = storage[0];
    // With nothing bound there is no size to follow, so viewport and scissor keep their values,
    // and the cache keeps matching them.
    if (!sized) return;
    if (sized->width != m_bound.viewportWidth || sized->height != m_bound.viewportHeight) {
        const D3D11_VIEWPORT viewport{0.0f, 0.0f, static_cast<float>(sized->width), static_cast<float>(sized->height),
                                      0.0f, 1.0f};
        m_context->RSSetViewports(1, &viewport);
        m_bound.viewportWidth = sized->width;
        m_bound.viewportHeight = sized->height;
    }
    const GSRect area = scissor ? *scissor : GSRect{0, 0, sized->width, sized->height};
    if (area != m_bound.scissor) {
        const D3D11_RECT rect{area.left, area.top, area.right, area.bottom};
        m_context->RSSetScissorRects(1, &rect);
        m_bound.scissor = area;
    }
}

// Clears the pixel shader slots through which the given textures are read. D3D11 does not let a
// resource be bound for reading and writing at once and would drop the read binding by itself,
// leaving the cache wrong. Null entries are skipped, so callers can pass absent targets.
void GSDevice11::UnbindReadsOf(std::initializer_list<GSTexture11*> textures) {
    bool cleared = false;
    for (GSTexture11* texture : textures) {
        // A texture that has no shader view yet cannot be bound for reading, so there is nothing
        // to look for.
        ID3D11ShaderResourceView* view = texture ? texture->ExistingShaderResourceView() : nullptr;
        if (!view) continue;
        for (size_t slot = 0; slot < m_bound.issuedResources.size(); ++slot) {
            if (m_bound.issuedResources[slot] == view && m_bound.pendingResources[slot] == view) {
                m_bound.pendingResources[slot] = nullptr;
                cleared = true;
            }
        }
    }
    if (!cleared) return;
    // The call below sends the complete pending array, including other changes that were waiting,
    // so afterwards issued and pending are equal.
    m_bound.issuedResources = m_bound.pendingResources;
    m_context->PSSetShaderResources(0, static_cast<UINT>(m_bound.pendingResources.size()),
                                    m_bound.pendingResources.data());
}

// Removes the texture pointers from the cache so that none is left to a texture that is going
// away. The view entries stay, because they still mirror what the context has bound.
void GSDevice11::ForgetTexture(GSTexture11* texture) {
    for (size_t i = 0; i < 2; ++i) {
        if (m_bound.colorTextures[i] == texture) m_bound.colorTextures[i] = nullptr;
        if (m_bound.storageTextures[i] == texture) m_bound.storageTextures[i] = nullptr;
    }
    if (m_bound.depthTexture == texture) m_bound.depthTexture = nullptr;
}

// Indices are 16 bits wide and the buffer is bound at offset 0, so draws have to add indexStart
// themselves.
void GSDevice11::BindIndexBuffer(ID3D11Buffer* buffer) {
    if (m_bound.indexBuffer == buffer) return;
    m_context->IASetIndexBuffer(buffer, DXGI_FORMAT_R16_UINT, 0);
    m_bound.indexBuffer = buffer;
}

// Shader and constant buffer are compared separately, so a new shader with the same constants
// costs one call. Slot 1 is left alone.
void GSDevice11::BindVertexShader(ID3D11VertexShader* shader, ID3D11Buffer* constants) {
    if (m_bound.vertexShader != shader) {
        m_context->VSSetShader(shader, nullptr, 0);
        m_bound.vertexShader = shader;
    }
    if (m_bound.vertexConstants[0] != constants) {
        m_context->VSSetConstantBuffers(0, 1, &constants);
        m_bound.vertexConstants[0] = constants;
    }
}

// Uploads the two bases when they differ from the last ones sent, or regardless of that with
// force. The buffer is also bound to its slot if needed, even when the values have not changed.
void GSDevice11::SetExpandConstants(uint32_t vertexBase, uint32_t indexBase, bool force) {
    const std::array<uint32_t, 4> block{vertexBase, indexBase, 0, 0};
    if (force || m_pushConstantsCopy != block) {
        // The buffer is updated whole: the block, then zeros.
        uint32_t contents[12] = {vertexBase, indexBase};
        m_context->UpdateSubresource(m_vertexPushConstants.Get(), 0, nullptr, contents, 0, 0);
        m_pushConstantsCopy = block;
    }
    ID3D11Buffer* buffer = m_vertexPushConstants.Get();
    if (m_bound.vertexConstants[kPushConstantSlot] != buffer) {
        m_context->VSSetConstantBuffers(kPushConstantSlot, 1, &buffer);
        m_bound.vertexConstants[kPushConstantSlot] = buffer;
    }
}

// Compiles or loads the shader on first use of a key and keeps the result. A null shader is stored
// as well, so a failed key is not tried again on each draw.
const GSVertexShader11& GSDevice11::VertexShaderFor(VertexShaderKey key) {
    if (const auto found = m_vertexShaders.find(key.bits); found != m_vertexShaders.end()) return found->second;
    ShaderDefineList defines;
    BuildVertexShaderDefines(defines, key);
    const D3D_SHADER_MACRO* macros = AsD3DMacros(defines.BuildPointerArray());
    GSVertexShader11 made;
    // A key with an expand mode gets no input layout. SetupVertexShader then binds a null layout,
    // and the input assembler feeds the shader no vertex attributes.
    if (VertexExpandMode(key) != 0) {
        made.shader = m_shaderCache.VertexShaderFor(m_device.Get(), m_tfxSource, macros, VertexShaderEntryPoint(key));
    } else {
        m_shaderCache.GetVertexShaderAndInputLayout(m_device.Get(), &made.shader, &made.layout, kGuestVertexLayout,
                                                    std::size(kGuestVertexLayout), m_tfxSource, macros,
                                                    VertexShaderEntryPoint(key));
    }
    return m_vertexShaders.emplace(key.bits, std::move(made)).first->second;
}

void GSDevice11::SetupVertexShader(VertexShaderKey key, const VertexConstants& constants) {
    const GSVertexShader11& shader = VertexShaderFor(key);
    // The copy is empty until the first upload, which forces that one. The comparison covers the
    // raw bytes, so differing padding costs at most an extra upload.
    if (!m_vertexConstantsCopy || std::memcmp(&*m_vertexConstantsCopy, &constants, sizeof constants) != 0) {
        m_context->UpdateSubresource(m_vertexConstants.Get(), 0, nullptr, &constants, 0, 0);
        m_vertexConstantsCopy = constants;
    }
    BindVertexShader(shader.shader.Get(), m_vertexConstants.Get());
    if (m_bound.inputLayout != shader.layout.Get()) {
        m_context->IASetInputLayout(shader.layout.Get());
        m_bound.inputLayout = shader.layout.Get();
    }
}

// --- Streaming buffers ---------------------------------------------------------------------------------------

void GSStreamCopy(void* destination, const void* source, size_t bytes) {
    auto* to = static_cast<uint8_t*>(destination);
    const auto* from = static_cast<const uint8_t*>(source);
    // The streaming stores need a destination aligned to 16 bytes, while the source may lie
    // anywhere. For an aligned 200-byte copy, three blocks move 192 bytes and memcpy the last 8;
    // an unaligned destination goes through memcpy entirely.
    if ((reinterpret_cast<uintptr_t>(to) & 15) == 0) {
        // Whole 64-byte blocks bypass the cache: the buffer is written once and read by the GPU only.
        for (; bytes >= 64; bytes -= 64, to += 64, from += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
        }
        // Streaming stores are weakly ordered. The fence makes them visible before anything that
        // follows, such as the unmap that hands the buffer to the GPU.
        _mm_sfence();
    }
    std::memcpy(to, from, bytes);
}

// Rounds the position up to a whole unit and returns start in units but end in the position's own
// measure. With unit 32, size 64 and capacity 1024, position 100 gives start 4 and end 192.
// Position 1000 would end at 1088, so it returns start 0, end 64 and a discarding map. The unit
// must not be 0, and the caller must already have refused a size above the capacity.
GSRingPlace GSPlaceInRing(uint64_t position, uint64_t unit, uint64_t size, uint64_t capacity) {
    const uint64_t start = (position + unit - 1) / unit;
    if (start * unit + size > capacity) return {0, size, D3D11_MAP_WRITE_DISCARD};
    // No-overwrite promises the driver that data already queued for the GPU is not touched. This
    // holds because positions only move forward until a discard supplies fresh memory.
    return {start, start * unit + size, D3D11_MAP_WRITE_NO_OVERWRITE};
}

// Returns mapped memory for count vertices and sets vertexStart to their place, counted in
// vertices. After a non-null result the buffer stays mapped, so CommitVertexSpace must follow
// before a draw. After null nothing is mapped and no commit may follow.
void* GSDevice11::ReserveVertexSpace(uint32_t stride, uint32_t count) {
    const uint64_t size = uint64_t{stride} * count;
    // A zero stride would divide by zero in GSPlaceInRing, and the 64-bit product keeps a huge
    // count from wrapping past the size test.
    if (stride == 0 || size > kStreamVertexBytes) return nullptr;
    if (m_test.failVertexReservations > 0) {
        --m_test.failVertexReservations;
        return nullptr;
    }
    const GSRingPlace place = GSPlaceInRing(m_vertexPosition, stride, size, kStreamVertexBytes);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(m_context->Map(m_vertexBuffer.Get(), 0, place.map, 0, &mapped))) return nullptr;
    m_test.vertexMaps.push_back(place.map);
    // The position moves only after a successful map, so a failure leaves the stream where it was.
    m_vertexPosition = static_cast<uint32_t>(place.end);
    vertexStart = static_cast<uint32_t>(place.start);
    return static_cast<uint8_t*>(mapped.pData) + place.start * stride;
}

// Unmaps first, because D3D11 does not allow drawing from a mapped buffer. The buffer is bound at
// offset 0, so it needs binding again just when the stride or the buffer changes, not for each
// batch.
void GSDevice11::CommitVertexSpace(uint32_t stride, uint32_t count) {
    m_context->Unmap(m_vertexBuffer.Get(), 0);
    ID3D11Buffer* buffer = m_vertexBuffer.Get();
    if (m_bound.vertexBuffer != buffer || m_bound.vertexStride != stride) {
        const UINT offset = 0;
        m_context->IASetVertexBuffers(0, 1, &buffer, &stride, &offset);
        m_bound.vertexBuffer = buffer;
        m_bound.vertexStride = stride;
    }
    vertexCount = count;
}

// Does reserve, copy and commit in one step for data that is already complete. On false the stream
// counters still describe the previous batch, so the caller should not draw.
bool GSDevice11::UploadVertices(const void* vertices, uint32_t stride, uint32_t count) {
    void* out = ReserveVertexSpace(stride, count);
    if (!out) return false;
    GSStreamCopy(out, vertices, size_t{stride} * count);
    CommitVertexSpace(stride, count);
    return true;
}

// Follows the same contract as ReserveVertexSpace, but counts in indices instead of bytes: the
// unit is 1, and the position, end and capacity are numbers of 16-bit indices.
uint16_t* GSDevice11::ReserveIndexSpace(uint32_t count) {
    if (count > kStreamIndexCount) return nullptr;
    if (m_test.failIndexReservations > 0) {
        --m_test.failIndexReservations;
        return nullptr;
    }
    const GSRingPlace place = GSPlaceInRing(m_indexPosition, 1, count, kStreamIndexCount);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(m_context->Map(m_indexBuffer.Get(), 0, place.map, 0, &mapped))) return nullptr;
    m_indexPosition = static_cast<uint32_t>(place.end);
    indexStart = static_cast<uint32_t>(place.start);
    return static_cast<uint16_t*>(mapped.pData) + place.start;
}

void GSDevice11::CommitIndexSpace(uint32_t count) {
    m_context->Unmap(m_indexBuffer.Get(), 0);
    indexCount = count;
    BindIndexBuffer(m_indexBuffer.Get());
}

bool GSDevice11::UploadIndices(const uint16_t* indices, uint32_t count) {
    uint16_t* out = ReserveIndexSpace(count);
    if (!out) return false;
    std::memcpy(out, indices, size_t{count} * sizeof(uint16_t));
    CommitIndexSpace(count);
    return true;
}

// --- Pipeline setters ----------------------------------------------------------------------------------------

void GSDevice11::BindPixelShader(ID3D11PixelShader* shader, ID3D11Buffer* constants) {
    // As with the vertex shader, shader and constants are tracked apart, and a null shader is a
    // valid request that unbinds the stage.
    if (m_bound.pixelShader != shader) {
        m_context->PSSetShader(shader, nullptr, 0);
        m_bound.pixelShader = shader;
    }
    if (m_bound.pixelConstants != constants) {
        m_context->PSSetConstantBuffers(0, 1, &constants);
        m_bound.pixelConstants = constants;
    }
}

void GSDevice11::BindInputLayout(ID3D11InputLayout* layout) {
    if (m_bound.inputLayout == layout) return;
    m_context->IASetInputLayout(layout);
    m_bound.inputLayout = layout;
}

void GSDevice11::BindTopology(D3D11_PRIMITIVE_TOPOLOGY topology) {
    if (m_bound.topology == topology) return;
    m_context->IASetPrimitiveTopology(topology);
    m_bound.topology = topology;
}

// The stencil reference belongs to the binding and not to the state object, so a change of either
// one has to be issued.
void GSDevice11::BindDepthStencilState(ID3D11DepthStencilState* state, uint8_t reference) {
    if (m_bound.depthStencil == state && m_bound.stencilReference == reference) return;
    m_context->OMSetDepthStencilState(state, reference);
    m_bound.depthStencil = state;
    m_bound.stencilReference = reference;
}

void GSDevice11::BindBlendState(ID3D11BlendState* state, uint8_t factor) {
    // The factor is compared even when the state does not use it, which may cost a spare call but
    // keeps the cache exact. As an example, 0x40 becomes 64 / 128 = 0.5 in all four channels.
    if (m_bound.blend == state && m_bound.blendFactor == factor) return;
    const float f = factor / 128.0f;  // 0x80 is 1.0
    const float factors[4] = {f, f, f, f};
    m_context->OMSetBlendState(state, factors, 0xFFFFFFFF);
    m_bound.blend = state;
    m_bound.blendFactor = factor;
}

// Sends the resources and sampler recorded since the last commit, so it has to run after the last
// pixel resource change and before the draw. The slots are compared and sent as one array: a
// single changed slot issues them all.
void GSDevice11::CommitPixelResources(bool resources, bool sampler) {
    if (resources && m_bound.pendingResources != m_bound.issuedResources) {
        m_context->PSSetShaderResources(0, static_cast<UINT>(m_bound.pendingResources.size()),
                                        m_bound.pendingResources.data());
        m_bound.issuedResources = m_bound.pendingResources;
    }
    if (sampler && m_bound.pendingSampler != m_bound.issuedSampler) {
        m_context->PSSetSamplers(0, 1, &m_bound.pendingSampler);
        m_bound.issuedSampler = m_bound.pendingSampler;
    }
}

// The copy must belong to this one buffer and must change together with it, or a needed upload
// would be skipped. With no box given, UpdateSubresource reads as many bytes as the buffer holds,
// so data has to cover the whole buffer. Returns whether an upload was made.
bool GSDevice11::UpdateConstantsIfChanged(ID3D11Buffer* buffer, const void* data, void* copy, size_t size) {
    if (std::memcmp(copy, data, size) == 0) return false;
    std::memcpy(copy, data, size);
    m_context->UpdateSubresource(buffer, 0, nullptr, data, 0, 0);
    return true;
}

// --- State objects by selector -------------------------------------------------------------------------------

namespace {

// Indexed by the low two bits of a depth-stencil key. The two real comparisons pass larger depth
// values, so larger means nearer here.
constexpr D3D11_COMPARISON_FUNC kDepthTests[] = {D3D11_COMPARISON_NEVER, D3D11_COMPARISON_ALWAYS,
                                                 D3D11_COMPARISON_GREATER_EQUAL, D3D11_COMPARISON_GREATER};
// Indexed by bits 2 and 3 of the first blend byte, so all four possible values have an entry.
constexpr D3D11_BLEND_OP kBlendOps[] = {D3D11_BLEND_OP_ADD, D3D11_BLEND_OP_SUBTRACT, D3D11_BLEND_OP_REV_SUBTRACT,
                                        D3D11_BLEND_OP_MIN};
// By factor code: Cs, 1 - Cs, Cd, 1 - Cd, Cs1, 1 - Cs1, As, 1 - As, Ad, 1 - Ad, As1, 1 - As1, Cf, 1 - Cf, 1, 0.
constexpr D3D11_BLEND kColorFactors[16] = {
    D3D11_BLEND_SRC_COLOR,    D3D11_BLEND_INV_SRC_COLOR,    D3D11_BLEND_DEST_COLOR, D3D11_BLEND_INV_DEST_COLOR,
    D3D11_BLEND_SRC1_COLOR,   D3D11_BLEND_INV_SRC1_COLOR,   D3D11_BLEND_SRC_ALPHA,  D3D11_BLEND_INV_SRC_ALPHA,
    D3D11_BLEND_DEST_ALPHA,   D3D11_BLEND_INV_DEST_ALPHA,   D3D11_BLEND_SRC1_ALPHA, D3D11_BLEND_INV_SRC1_ALPHA,
    D3D11_BLEND_BLEND_FACTOR, D3D11_BLEND_INV_BLEND_FACTOR, D3D11_BLEND_ONE,        D3D11_BLEND_ZERO};
// The alpha blend takes no colour factors: a colour factor means its alpha twin there.
constexpr D3D11_BLEND kAlphaFactors[16] = {
    D3D11_BLEND_SRC_ALPHA,    D3D11_BLEND_INV_SRC_ALPHA,    D3D11_BLEND_DEST_ALPHA, D3D11_BLEND_INV_DEST_ALPHA,
    D3D11_BLEND_SRC1_ALPHA,   D3D11_BLEND_INV_SRC1_ALPHA,   D3D11_BLEND_SRC_ALPHA,  D3D11_BLEND_INV_SRC_ALPHA,
    D3D11_BLEND_DEST_ALPHA,   D3D11_BLEND_INV_DEST_ALPHA,   D3D11_BLEND_SRC1_ALPHA, D3D11_BLEND_INV_SRC1_ALPHA,
    D3D11_BLEND_BLEND_FACTOR, D3D11_BLEND_INV_BLEND_FACTOR, D3D11_BLEND_ONE,        D3D11_BLEND_ZERO};

}  // namespace

D3D11_FILTER GSSamplerFilterOf(SamplerKey key) {
    const uint32_t triln = key.triln();
    // Below 2, triln leaves minification to biln; 2 and 3 make it point sampling, and from 4 up it
    // is linear. For triln 5 with biln set, all three parts are linear: 16 + 4 + 1 = 21, which is
    // D3D11_FILTER_MIN_MAG_MIP_LINEAR.
    const bool minLinear = triln < 2 ? key.biln() : triln >= 4;
    const bool magLinear = key.biln();
    const bool mipLinear = triln == 3 || triln == 5;
    // D3D11_FILTER: bit 4 linear minification, bit 2 linear magnification, bit 0 linear mip filtering.
    return static_cast<D3D11_FILTER>(uint32_t{minLinear} << 4 | uint32_t{magLinear} << 2 | uint32_t{mipLinear});
}

// When triln is below 2 the mip filter is point, and a level capped at 0.25 rounds to 0, so just
// the base level is read. The cap is above 0 so that the sampler can still tell minification from
// magnification.
float GSSamplerMaxLodOf(SamplerKey key) {
    return key.lodclamp() || key.triln() < 2 ? 0.25f : FLT_MAX;
}

// Finds or makes the sampler for a key. If creation fails, the error is logged once and null is
// stored, so later calls return null without trying again.
ID3D11SamplerState* GSDevice11::SamplerFor(SamplerKey key) {
    if (const auto found = m_samplers.find(key.bits); found != m_samplers.end()) return found->second.Get();
    D3D11_SAMPLER_DESC desc{};
    desc.Filter = GSSamplerFilterOf(key);
    desc.AddressU = key.tau() ? D3D11_TEXTURE_ADDRESS_WRAP : D3D11_TEXTURE_ADDRESS_CLAMP;
    desc.AddressV = key.tav() ? D3D11_TEXTURE_ADDRESS_WRAP : D3D11_TEXTURE_ADDRESS_CLAMP;
    desc.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    desc.MaxAnisotropy = 1;
    desc.ComparisonFunc = D3D11_COMPARISON_NEVER;
    desc.MinLOD = 0.0f;
    desc.MaxLOD = GSSamplerMaxLodOf(key);
    D3DRef<ID3D11SamplerState> state;
    if (FAILED(m_device->CreateSamplerState(&desc, state.GetAddressOf())))
        ConsoleErrorf("D3D11: Failed to create sampler state %02X", key.bits);
    return m_samplers.emplace(key.bits, std::move(state)).first->second.Get();
}

ID3D11DepthStencilState* GSDevice11::DepthStencilStateFor(DepthStencilKey key) {
    if (const auto found = m_depthStencilStates.find(key.bits); found != m_depthStencilStates.end())
        return found->second.Get();
    const uint32_t ztst = key.bits & 3;
    const bool zwe = key.bits & 0x4, date = key.bits & 0x8, dateOne = key.bits & 0x10;
    D3D11_DEPTH_STENCIL_DESC desc{};
    // A test that always passes and writes nothing has no effect, so depth is turned off. With
    // writes on it must stay enabled, because D3D11 writes no depth while the test is disabled.
    desc.DepthEnable = !(ztst == 1 && !zwe);
    desc.DepthWriteMask = zwe ? D3D11_DEPTH_WRITE_MASK_ALL : D3D11_DEPTH_WRITE_MASK_ZERO;
    desc.DepthFunc = kDepthTests[ztst];
    if (date) {
        desc.StencilEnable = TRUE;
        // With a mask of 1 and the reference of 1 from SetupOutputMerger, a pixel passes where the
        // lowest stencil bit is set. With dateOne a passing pixel clears that bit, so just the
        // first one at each position is drawn. Key 0x1A, for example, means greater-or-equal, no
        // depth writes, and this one-time stencil test.
        desc.StencilReadMask = desc.StencilWriteMask = 1;
        desc.FrontFace = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                          dateOne ? D3D11_STENCIL_OP_ZERO : D3D11_STENCIL_OP_KEEP, D3D11_COMPARISON_EQUAL};
        desc.BackFace = desc.FrontFace;
    }
    D3DRef<ID3D11DepthStencilState> state;
    if (FAILED(m_device->CreateDepthStencilState(&desc, state.GetAddressOf())))
        ConsoleErrorf("D3D11: Failed to create depth-stencil state %02X", key.bits);
    return m_depthStencilStates.emplace(key.bits, std::move(state)).first->second.Get();
}

// Packs the write mask into bits 0 to 3 and the four blend bytes into the upper half.
// BlendStateFor unpacks them with the same memcpy, so the machine's byte order cancels out.
uint64_t GSBlendStateKey(uint8_t writeMask, const BlendKey& blend) {
    uint32_t bytes = 0;
    std::memcpy(&bytes, blend.bytes, sizeof bytes);
    return uint64_t{writeMask & 0xFu} | uint64_t{bytes} << 32;
}

ID3D11BlendState* GSDevice11::BlendStateFor(uint64_t blendStateKey) {
    if (const auto found = m_blendStates.find(blendStateKey); found != m_blendStates.end()) return found->second.Get();
    const uint8_t mask = blendStateKey & 0xF;
    const auto blendWord = static_cast<uint32_t>(blendStateKey >> 32);
    uint8_t blend[4];
    std::memcpy(blend, &blendWord, sizeof blend);
    D3D11_BLEND_DESC desc{};
    D3D11_RENDER_TARGET_BLEND_DESC& rt = desc.RenderTarget[0];
    if (BlendStateIsEffective(blend, mask)) {
        // Byte 0 holds the enable bit and the operation, byte 1 the colour factors and byte 2 the
        // alpha factors, source in the low half. A byte 1 of 0x76 gives source alpha and one minus
        // source alpha, the usual mix. The constant factor is not part of the state;
        // BindBlendState supplies it, so one state serves all its values.
        rt.BlendEnable = blend[0] & 1;
        rt.BlendOp = kBlendOps[(blend[0] >> 2) & 3];
        rt.SrcBlend = kColorFactors[blend[1] & 0xF];
        rt.DestBlend = kColorFactors[blend[1] >> 4];
        rt.SrcBlendAlpha = kAlphaFactors[blend[2] & 0xF];
        rt.DestBlendAlpha = kAlphaFactors[blend[2] >> 4];
        rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    } else {
        // A blend with no effect is written as plain replacement with blending left off, while the
        // write mask still applies.
        rt.SrcBlend = rt.SrcBlendAlpha = D3D11_BLEND_ONE;
        rt.DestBlend = rt.DestBlendAlpha = D3D11_BLEND_ZERO;
        rt.BlendOp = rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    }
    rt.RenderTargetWriteMask = mask;
    D3DRef<ID3D11BlendState> state;
    if (FAILED(m_device->CreateBlendState(&desc, state.GetAddressOf())))
        ConsoleErrorf("D3D11: Failed to create blend state %016llX", static_cast<unsigned long long>(blendStateKey));
    return m_blendStates.emplace(blendStateKey, std::move(state)).first->second.Get();
}

ID3D11PixelShader* GSDevice11::PixelShaderFor(const PixelShaderKey& key) {
    if (const auto found = m_pixelShaders.find(key); found != m_pixelShaders.end()) return found->second.Get();
    ShaderDefineList defines;
    // The conservative depth setting and the depth feedback feature shape the shader but are not
    // part of the key. They must not change while m_pixelShaders holds entries, or old shaders
    // would be returned.
    BuildPixelShaderDefines(defines, key, m_conservativeDepth, HasFeature(gs_device_feature::kDepthFeedback));
    D3DRef<ID3D11PixelShader> shader =
        m_shaderCache.PixelShaderFor(m_device.Get(), m_tfxSource, AsD3DMacros(defines.BuildPointerArray()), "ps_main");
    return m_pixelShaders.emplace(key, std::move(shader)).first->second.Get();
}

void GSDevice11::SetupOutputMerger(DepthStencilKey depth, uint64_t blendStateKey, uint8_t factor) {
    // The stencil reference is fixed at 1, the value that the stencil test in DepthStencilStateFor
    // compares against.
    BindDepthStencilState(DepthStencilStateFor(depth), 1);
    BindBlendState(BlendStateFor(blendStateKey), factor);
}

void GSDevice11::SetupPixelShader(const PixelShaderKey& key, const PixelConstants* constants, SamplerKey sampler) {
    ID3D11PixelShader* shader = PixelShaderFor(key);
    // Null constants leave the buffer and its copy as they are, so the shader sees the values of
    // an earlier call.
    if (constants && (!m_pixelConstantsCopy || std::memcmp(&*m_pixelConstantsCopy, constants, sizeof *constants))) {
        m_context->UpdateSubresource(m_pixelConstants.Get(), 0, nullptr, constants, 0, 0);
        m_pixelConstantsCopy = *constants;
    }
    constexpr uint32_t kNoTexture = 4;  // PS_TFX 4: the draw samples nothing
    // The sampler is only recorded here; CommitPixelResources issues it before the draw.
    SetPixelSampler(GetPixelKeyField(key, ps_field::kTfx) == kNoTexture ? nullptr : SamplerFor(sampler));
    BindPixelShader(shader, m_pixelConstants.Get());
}

void GSDevice11::SetupPixelResources(const GSHWDrawPacket& packet, GSTexture* primitiveIdImage) {
    // With a texture hazard, slot 0 is left untouched and the caller has to provide the source.
    // Slots 1 and 3 are written on each call, so a missing palette or primitive image clears what
    // the previous draw left there.
    if (packet.tex_hazard == 0) {
        CommitClear(packet.source_texture);
        SetPixelResource(0, packet.source_texture ? asTexture11(packet.source_texture)->ShaderResourceView() : nullptr);
    }
    CommitClear(packet.palette_texture);
    SetPixelResource(1, packet.palette_texture ? asTexture11(packet.palette_texture)->ShaderResourceView() : nullptr);
    SetPixelResource(3, primitiveIdImage ? asTexture11(primitiveIdImage)->ShaderResourceView() : nullptr);
}

// The next SamplerFor call for any key makes its sampler afresh, including keys whose creation had
// failed and were stored as null.
void GSDevice11::ResetSamplerCache() {
    m_samplers.clear();
}
