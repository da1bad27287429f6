// The Direct3D 11 device's draw path on Wine: hardware draws per second through ExecuteHWDraw with unchanged
// state (two triangles on the fixture hardware-draw shader into a 256 x 256 target) against a minimal loop of
// raw calls with the same shaders and states (map and unmap the vertex and index rings, DrawIndexed); and
// UploadVertices in 1 MiB batches against memcpy of the same bytes. Goals: both ratios at least 0.5. Median of
// five interleaved rounds; the machine is shared, so single rounds vary.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/BenchTiming.h"
#include "common/PathUtil.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each round in main times four loops on one device: draws through ExecuteHWDraw, the same draws
// as bare context calls, uploads through UploadVertices, and plain copies. The raw loop binds only
// its own buffers and draws with whatever state the device loop left bound, so it has to follow
// that loop. Both draw loops end in waitIdle inside the clock, so queued work is paid for; the
// upload and copy loops time the calls alone. The verdicts are printed and leave the exit code at
// 0.
constexpr int kRounds = 5;
constexpr int kDraws = 20000;
constexpr int32_t kSize = 256;
constexpr size_t kBatchBytes = 1 << 20;
constexpr int kBatches = 256;
constexpr UINT kRawBufferBytes = 1 << 20;

using bench::median;

// An event query is signalled once the GPU has finished all work issued before its End. GetData
// returns S_FALSE until then, and its flags of 0 let it flush the queued commands, without which
// the loop could spin on work never sent.
void waitIdle(GSDevice11& device) {
    D3D11_QUERY_DESC desc{D3D11_QUERY_EVENT, 0};
    D3DRef<ID3D11Query> query;
    device.Device()->CreateQuery(&desc, query.GetAddressOf());
    device.Context()->End(query.Get());
    BOOL done = FALSE;
    while (device.Context()->GetData(query.Get(), &done, sizeof done, 0) != S_OK) {
    }
}

// The packet points into the heap storage of the two vectors. Moving a Quad keeps those pointers
// good, but a copy's packet would still point at the original's data.
struct Quad {
    std::vector<GSVertexGuest> vertices;
    std::vector<uint16_t> indices = {0, 1, 2, 1, 3, 2};
    GSHWDrawPacket packet;
};

Quad makeQuad(GSTexture* target) {
    Quad q;
    for (const auto& [x, y] : {std::pair{0, 0}, {kSize, 0}, {0, kSize}, {kSize, kSize}}) {
        GSVertexGuest v{};
        v.RGBAQ.R = 200;
        v.RGBAQ.A = 255;
        // Positions are in sixteenths of a pixel, so the far edge is 256 * 16 = 4096.
        v.XYZ.X = static_cast<uint16_t>(x * 16);
        v.XYZ.Y = static_cast<uint16_t>(y * 16);
        q.vertices.push_back(v);
    }
    GSHWDrawPacket& p = q.packet;
    p.render_target = target;
    p.topology = 2;
    p.indices_per_primitive = 3;
    p.colormask = 0xF;
    p.depth.bits = 1;
    p.scissor_rect = p.drawarea = {0, 0, kSize, kSize};
    p.ps.words[0] = 4u << 24;  // no texture
    // Taken only after the last push_back, since growing the vector can move its storage.
    p.vertex_array = q.vertices.data();
    p.vertex_count = 4;
    p.index_array = q.indices.data();
    p.index_count = 6;
    return q;
}

double deviceDrawsPerSecond(GSDevice11& device, GSHWDrawPacket& packet) {
    const auto start = Clock::now();
    for (int i = 0; i < kDraws; ++i) device.ExecuteHWDraw(packet);
    waitIdle(device);
    return kDraws / std::chrono::duration<double>(Clock::now() - start).count();
}

// The same draw with nothing but the calls it needs: the device's shaders, layout and states stay bound.
double rawDrawsPerSecond(GSDevice11& device, const Quad& quad, ID3D11Buffer* vb, ID3D11Buffer* ib) {
    ID3D11DeviceContext* context = device.Context();
    const UINT stride = sizeof(GSVertexGuest), offset = 0;
    context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    context->IASetIndexBuffer(ib, DXGI_FORMAT_R16_UINT, 0);
    // Both buffers as rings written without overwrite, started again with a discard, as the device streams.
    const UINT vertexBytes = static_cast<UINT>(quad.vertices.size() * sizeof(GSVertexGuest));
    const UINT indexBytes = static_cast<UINT>(quad.indices.size() * sizeof(uint16_t));
    // Both positions start at the end, so the first pass takes the discard branch, which a ring
    // needs before it is mapped without overwrite.
    UINT vertexAt = kRawBufferBytes, indexAt = kRawBufferBytes;
    const auto start = Clock::now();
    for (int i = 0; i < kDraws; ++i) {
        D3D11_MAPPED_SUBRESOURCE mapped{};
        D3D11_MAP type = D3D11_MAP_WRITE_NO_OVERWRITE;
        // Tested before the write, so the four vertices of a draw never straddle the end of the
        // ring.
        if (vertexAt + vertexBytes > kRawBufferBytes) {
            vertexAt = 0;
            type = D3D11_MAP_WRITE_DISCARD;
        }
        context->Map(vb, 0, type, 0, &mapped);
        std::memcpy(static_cast<uint8_t*>(mapped.pData) + vertexAt, quad.vertices.data(), vertexBytes);
        context->Unmap(vb, 0);
        // Set back because the vertex ring may just have chosen a discard, which would throw away
        // index data for no reason.
        type = D3D11_MAP_WRITE_NO_OVERWRITE;
        // A draw takes 6 * 2 = 12 index bytes, so 20,000 draws use 240,000 of the 1,048,576 and
        // this ring is discarded just once per call.
        if (indexAt + indexBytes > kRawBufferBytes) {
            indexAt = 0;
            type = D3D11_MAP_WRITE_DISCARD;
        }
        context->Map(ib, 0, type, 0, &mapped);
        std::memcpy(static_cast<uint8_t*>(mapped.pData) + indexAt, quad.indices.data(), indexBytes);
        context->Unmap(ib, 0);
        // Byte positions become element numbers: on the third draw indexAt is 24, which is index
        // 12, and the base vertex is 8. The base is added to each index, so the indices can stay 0
        // to 3.
        context->DrawIndexed(6, indexAt / 2, static_cast<INT>(vertexAt / sizeof(GSVertexGuest)));
        vertexAt += vertexBytes;
        indexAt += indexBytes;
    }
    waitIdle(device);
    const double rate = kDraws / std::chrono::duration<double>(Clock::now() - start).count();
    // The device's own cache no longer knows what is bound.
    ID3D11Buffer* none = nullptr;
    context->IASetVertexBuffers(0, 1, &none, &stride, &offset);
    return rate;
}

// No waitIdle here: nothing is drawn from the data, and the figure is the time the calls take on
// the CPU.
double uploadMegabytesPerSecond(GSDevice11& device, const std::vector<uint8_t>& batch) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatches; ++i)
        device.UploadVertices(batch.data(), 32, static_cast<uint32_t>(batch.size() / 32));
    return kBatches * (batch.size() / 1048576.0) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The ring must hold at least one batch, as the wrap only goes back to 0 and checks no further.
double memcpyMegabytesPerSecond(std::vector<uint8_t>& ring, const std::vector<uint8_t>& batch) {
    const auto start = Clock::now();
    size_t position = 0;
    for (int i = 0; i < kBatches; ++i) {
        if (position + batch.size() > ring.size()) position = 0;
        std::memcpy(ring.data() + position, batch.data(), batch.size());
        position += batch.size();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Reading a byte back keeps the copies from being optimised away. The ring holds only 0 or
    // 0x5A, so the 0.0 branch is not taken.
    return ring[position / 2] == 0xEE ? 0.0 : kBatches * (batch.size() / 1048576.0) / seconds;
}

}  // namespace

int main() {
    RendererFolders& folders = ActiveRendererFolders();
    folders.resources = PathUtil::Join(CORVANE_FIXTURES, "d3d11/resources");
    GSDevice11 device;
    if (!device.InitializeDevice(0, false)) {
        std::fprintf(stderr, "the device did not start\n");
        return 1;
    }
    GSTexture* target =
        device.AllocateTexture(gs_texture_usage::kRenderTarget, kSize, kSize, 1, gs_texture_format::kColor);
    Quad quad = makeQuad(target);
    // The counter has to rise by exactly one; if the draw were skipped, the loops would time calls
    // that draw nothing. This first draw also does its one-time setup outside the clock.
    const double before = GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls];
    device.ExecuteHWDraw(quad.packet);
    if (GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls] != before + 1) {
        std::fprintf(stderr, "the fixture draw was not made\n");
        return 1;
    }

    D3DRef<ID3D11Buffer> vb, ib;
    // Mapping with discard or without overwrite needs a dynamic buffer with CPU write access. The
    // same description then serves the index buffer with only the bind flag changed.
    D3D11_BUFFER_DESC desc{
        kRawBufferBytes, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    device.Device()->CreateBuffer(&desc, nullptr, vb.GetAddressOf());
    desc.BindFlags = D3D11_BIND_INDEX_BUFFER;
    device.Device()->CreateBuffer(&desc, nullptr, ib.GetAddressOf());

    std::vector<uint8_t> batch(kBatchBytes, 0x5A), ring(kStreamVertexBytes);
    std::vector<double> drawRatios, uploadRatios, deviceRates, rawRates, uploadRates, copyRates;
    for (int round = 0; round < kRounds; ++round) {
        const double ours = deviceDrawsPerSecond(device, quad.packet);
        const double raw = rawDrawsPerSecond(device, quad, vb.Get(), ib.Get());
        const double upload = uploadMegabytesPerSecond(device, batch);
        const double copy = memcpyMegabytesPerSecond(ring, batch);
        deviceRates.push_back(ours);
        rawRates.push_back(raw);
        uploadRates.push_back(upload);
        copyRates.push_back(copy);
        // The ratio is taken within a round, where both loops saw a similar load, so the printed
        // median ratio can differ from the quotient of the printed medians.
        drawRatios.push_back(ours / raw);
        uploadRatios.push_back(upload / copy);
    }
    const double drawRatio = median(drawRatios), uploadRatio = median(uploadRatios);
    std::printf("d3d11_draws: ExecuteHWDraw %.0f draws/s, raw loop %.0f draws/s, ratio %.2f (goal >= 0.5: %s)\n",
                median(deviceRates), median(rawRates), drawRatio, drawRatio >= 0.5 ? "met" : "not met");
    std::printf("d3d11_draws: UploadVertices %.0f MB/s, memcpy %.0f MB/s, ratio %.2f (goal >= 0.5: %s)\n",
                median(uploadRates), median(copyRates), uploadRatio, uploadRatio >= 0.5 ? "met" : "not met");
    // The target goes back while the device is still up; quad.packet still points at it and must
    // not be drawn again.
    device.ReturnTextureToPool(target);
    device.ShutdownDevice();
    return 0;
}
