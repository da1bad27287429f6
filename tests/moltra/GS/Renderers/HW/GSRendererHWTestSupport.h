#pragma once

// The hardware renderer on the headless device, for tests of what its draw asks and rewrites. ProbeRenderer
// starts each draw's analysis (working copies of the registers, the draw rectangle) and runs the test's
// query inside DrawPrimitives, where the GS core has scanned the draw and the live environment already holds
// what was written after the kick. Draws reach it either as GIF packets through the GS core or as vertex
// lists set by hand into the current buffers. Register values are assembled with the GS User's Manual's
// bit positions (GSGifPacketBuilder.h, GSDrawFixture.h), independently of the code under test.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "tests/moltra/GS/GSDrawFixture.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/Renderers/DeviceTestSupport.h"

namespace testing_support {

class ProbeRenderer final : public GSRendererHW {
public:
    void DrawPrimitives() override {
        ++draws;
        analysed = BeginDrawAnalysis();
        if (onDraw) onDraw();
    }
    std::function<void()> onDraw;
    int draws = 0;
    bool analysed = false;
};

// The PACKED A+D writes as one GIF packet.
inline gs_test::GifPacket RegisterWrites(std::initializer_list<std::pair<uint8_t, uint64_t>> writes) {
    gs_test::GifPacket p;
    p.tag({static_cast<uint32_t>(writes.size()), false, false, 0, gs_test::kPacked, 1, {0xE}});
    for (const auto& [reg, value] : writes) p.ad(reg, value);
    return p;
}

inline uint64_t Zbuf(uint32_t zbp, uint32_t psmCode, bool zmsk = false) {
    return (zbp & 0x1FF) | uint64_t{psmCode & 0x3F} << 24 | uint64_t{zmsk} << 32;
}
// TEST with ZTE and a depth test; no alpha or destination-alpha test.
inline uint64_t DepthTest(uint32_t ztst) {
    return uint64_t{1} << 16 | uint64_t{ztst & 3} << 17;
}

class RendererTest : public HeadlessDeviceTest {
protected:
    void SetUp() override {
        HeadlessDeviceTest::SetUp();
        auto r = std::make_unique<ProbeRenderer>();
        renderer = r.get();
        ActiveGSRenderer = std::move(r);
        cache = ActiveTextureCache.get();
    }
    void TearDown() override {
        ActiveGSRenderer.reset();
        HeadlessDeviceTest::TearDown();
    }

    void Send(const gs_test::GifPacket& p) { renderer->ProcessGifPacket<2>(p.data(), p.qwords()); }

    // Puts the vertices and indices into the current buffers as one batch of drawEnv's registers and flushes
    // it with the reason; query runs inside the draw.
    void DrawList(const std::vector<GSVertexGuest>& vertices, const std::vector<uint16_t>& indices,
                  const std::function<void()>& query, uint32_t reason = GSFlushReason::Unknown) {
        GSRendererHW& gs = *renderer;
        while (gs.maxVertices + 3 < vertices.size() || 6 * (gs.maxVertices + 3) < indices.size())
            gs.EnlargeVertexBuffers();
        GSVertexBuffer& vb = *gs.currentVertexBuffer;
        GSIndexBuffer& ib = *gs.currentIndexBuffer;
        std::memcpy(vb.vertices, vertices.data(), vertices.size() * sizeof(GSVertexGuest));
        std::memcpy(ib.indices, indices.data(), indices.size() * sizeof(uint16_t));
        vb.head = vb.tail = vb.next = static_cast<uint32_t>(vertices.size());
        ib.count = static_cast<uint32_t>(indices.size());
        for (GSContextRegisters& ctx : gs.drawEnv.ctx) {
            ctx.RefreshScissor();
            gs.RefreshFrameDepthLayouts(ctx);
        }
        const int before = renderer->draws;
        renderer->onDraw = query;
        gs.FlushPendingDraw(reason);
        renderer->onDraw = nullptr;
        ASSERT_EQ(renderer->draws, before + 1) << "the draw did not reach the renderer";
    }

    // Context 1 of the draw environment, with a scissor over the whole of local memory's widest buffer.
    GSContextRegisters& DrawContext() {
        GSContextRegisters& ctx = renderer->drawEnv.ctx[0];
        ctx.SCISSOR.raw = gs_test::scissor(0, 2047, 0, 2047);
        return ctx;
    }

    // A target made by the cache's own creation, valid over all of it.
    GSTextureCache::Target* MakeTarget(uint32_t bp, uint32_t bw, uint32_t psmCode, int32_t w, int32_t h,
                                       int32_t type = GSTextureCache::kColorTarget) {
        const GIFRegTEX0 tex0{uint64_t{bp} | uint64_t{bw} << 14 | uint64_t{psmCode} << 20};
        GSTextureCache::Target* t = cache->AllocateTarget(tex0, w, h, 1.0f, type, true);
        EXPECT_NE(t, nullptr);
        t->validRect = {0, 0, w, h};
        t->RecomputeEndBlock();
        return t;
    }

    ProbeRenderer* renderer = nullptr;
    GSTextureCache* cache = nullptr;
};

}  // namespace testing_support
