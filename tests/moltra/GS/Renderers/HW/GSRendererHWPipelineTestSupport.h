#pragma once

// The set-up steps of the draw's pixel pipeline run inside a draw of the probe renderer: the GS core has
// scanned the batch, the working registers are taken, and the step reads and writes drawPacket. Each case
// sets the registers of context 1 and the environment, the device's feature word and the step's inputs
// in the record, then runs the step.

#include <functional>
#include <initializer_list>
#include <vector>

#include "tests/moltra/GS/Renderers/HW/GSRendererHWTestSupport.h"

namespace testing_support {

struct PipelineScene {
    std::vector<GSVertexGuest> vertices;
    std::vector<uint16_t> indices;
};

// One sprite from (0, 0) to (64, 32) pixels with colour (r, g, b, a) and Z z.
inline PipelineScene PipelineSprite(uint8_t r = 0x10, uint8_t g = 0x20, uint8_t b = 0x30, uint8_t a = 0x80,
                                    uint32_t z = 0) {
    using gs_test::Vertex;
    return {{Vertex(0, 0).rgba(r, g, b, a).z(z), Vertex(64 * 16, 32 * 16).rgba(r, g, b, a).z(z)}, {0, 1}};
}

class PipelineTest : public RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        device->features = 0;
    }

    using EnvSetup = std::function<void(GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& scene)>;

    // The device's feature word: exactly these bits.
    void Features(std::initializer_list<uint32_t> bits) {
        device->features = 0;
        for (uint32_t b : bits) device->SetFeature(b, true);
    }

    // A sprite draw into a 32-bit frame at block 0, width 640, with a masked 32-bit depth buffer; setup
    // changes it; step runs inside the draw on a cleared record with the given primitive-overlap class.
    void InDraw(const EnvSetup& setup, const std::function<void(GSRendererHW&)>& step, int overlap = 1) {
        GSDrawEnvironment& env = renderer->drawEnv;
        env.ResetRegisters();
        renderer->env.ResetRegisters();
        GSContextRegisters& ctx = DrawContext();
        env.PRIM.raw = gs_test::prim::kSprite;
        ctx.FRAME.raw = gs_test::regFrame(0, 10, psm::C_32, 0);
        ctx.ZBUF.raw = Zbuf(200, psm::Z_32, true);
        PipelineScene scene = PipelineSprite();
        if (setup) setup(env, ctx, scene);
        DrawList(scene.vertices, scene.indices, [&] {
            renderer->drawPacket = GSHWDrawPacket{};
            renderer->primitiveOverlap = overlap;
            step(*renderer);
        });
    }
};

}  // namespace testing_support
