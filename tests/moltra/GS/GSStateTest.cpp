// GSState as a whole: a new object, buffer growth, the handler tables and the options, reset and the
// flush seam.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"

namespace {

using gs_test::GifPacket;
using gs_test::GifTag;
using gs_test::RecordingRenderer;
using gs_test::registersOf;

// Compares bit patterns, so Q has to match exactly and not just compare equal as a float.
bool sameVertex(const GSVertexGuest& a, const GSVertexGuest& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(GSStateObject, NewObjectIsAtPowerOn) {
    auto gs = std::make_unique<RecordingRenderer>();
    // The object itself has to sit on a 32-byte boundary, which plain make_unique must deliver
    // through the type's own alignment. The vertex and index arrays are separate allocations and
    // are checked on their own below.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(gs.get()) % 32, 0u);
    EXPECT_EQ(gs->drawBufferCount, 1);
    EXPECT_EQ(gs->currentDrawBuffer, 0);
    EXPECT_EQ(gs->maxVertices, 9997u);
    EXPECT_EQ(gs->drawContextIndex, -1);
    EXPECT_EQ(gs->lastFlushReason, 1u);
    EXPECT_EQ(gs->currentVertexBuffer, &gs->vertexBuffers[0]);
    EXPECT_EQ(gs->currentIndexBuffer, &gs->indexBuffers[0]);
    for (uint64_t r : registersOf(gs->env)) EXPECT_EQ(r, 0u);
    EXPECT_EQ(registersOf(gs->drawEnv), registersOf(gs->env));
    EXPECT_TRUE(std::all_of(gs->localMemory.vm, gs->localMemory.vm + kGSMemoryBytes, [](uint8_t b) { return b == 0; }));
    // Two different Q values hold at power-on: the internal Q that PACKED writes pick up is 1.0,
    // while the Q in the current vertex is 0.0.
    EXPECT_EQ(gs->internalQ, 1.0f);
    EXPECT_EQ(gs->currentVertex.RGBAQ.Q, 0.0f);
    // Outside a draw the environment pointers refer to env. During a flush the draw is given
    // drawEnv, as the flush test at the end shows.
    EXPECT_EQ(gs->traceEnv, &gs->env);
    EXPECT_EQ(gs->currentEnv, &gs->env);
    EXPECT_EQ(gs->currentContext, &gs->env.ctx[0]);
    EXPECT_EQ(gs->dump, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(gs->vertexBuffers[i].vertices) % 32, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(gs->indexBuffers[i].indices) % 32, 0u);
        EXPECT_EQ(gs->drawBufferSnapshots[i].dirtyRegisters, 0xFFFFu);
    }
    for (const auto& p : gs->gifPaths) EXPECT_EQ(p.nloop, 0u);
}

TEST(GSStateObject, GrowthKeepsBufferedVerticesAndIndices) {
    auto gs = std::make_unique<RecordingRenderer>();
    const GSVertexGuest* oldScratch[3];
    for (uint32_t i = 0; i < 3; ++i) {
        GSVertexBuffer& vb = gs->vertexBuffers[i];
        // The fill stays within the starting capacity of 9997 vertices, and differs by i in each
        // of the three buffers, so data copied from the wrong buffer would be caught. Index values
        // wrap at 16 bits; the check below applies the same cast.
        vb.tail = 9000 + i;
        for (uint32_t k = 0; k < vb.tail; ++k) vb.vertices[k].XYZ.Z = k * 7 + i;
        gs->indexBuffers[i].count = 50000 + i;
        for (uint32_t k = 0; k < gs->indexBuffers[i].count; ++k)
            gs->indexBuffers[i].indices[k] = static_cast<uint16_t>(k * 3 + i);
        oldScratch[i] = vb.scratch;
    }
    gs->EnlargeVertexBuffers();
    EXPECT_EQ(gs->maxVertices, 14992u);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const GSVertexBuffer& vb = gs->vertexBuffers[i];
        for (uint32_t k = 0; k < vb.tail; ++k) ASSERT_EQ(vb.vertices[k].XYZ.Z, k * 7 + i);
        for (uint32_t k = 0; k < gs->indexBuffers[i].count; ++k)
            ASSERT_EQ(gs->indexBuffers[i].indices[k], static_cast<uint16_t>(k * 3 + i));
        EXPECT_NE(vb.scratch, oldScratch[i]);  // a fresh array, nothing copied into it
        // The whole new capacity is usable (the sanitizer catches a short array).
        vb.vertices[gs->maxVertices + 2] = {};
        // The arrays are larger than maxVertices says: three spare vertices, and six indices for
        // each vertex including the spares. With 14992 that makes 14995 vertices and 89970
        // indices, and these two writes hit the last element of each.
        gs->indexBuffers[i].indices[6 * (gs->maxVertices + 3) - 1] = 0;
    }
    // The contents were made up by the test, so the buffers are marked empty before the object is
    // destroyed.
    for (auto& ib : gs->indexBuffers) ib.count = 0;
    for (auto& vb : gs->vertexBuffers) vb.tail = 0;
}

TEST(GSStateObjectDeathTest, FailedGrowthEndsTheProcess) {
    // In this style the child runs the test binary anew and inherits the environment, which is
    // what lets the ASAN_OPTIONS setting below take effect in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process is started again, so the sanitizer reads this before it allocates anything.
    setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
    // No allocator can provide 2^62 bytes. By default the address sanitizer would stop the process
    // with its own report on such a size; with the option set it returns null, and GrowBuffer's
    // own message is what ends the process. The pattern leaves the line number open, so edits to
    // GSState do not break it.
    EXPECT_DEATH(
        {
            auto gs = std::make_unique<RecordingRenderer>();
            void* array = nullptr;
            gs->GrowBuffer(&array, 0, size_t{1} << 62, true);
        },
        "moltra/GS/GSState:[0-9]+: GrowBuffer: Memory allocation failed");
    unsetenv("ASAN_OPTIONS");
}

TEST(GSStateObjectDeathTest, BaseCoverageQueryIsNotImplemented) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto gs = std::make_unique<RecordingRenderer>();
            gs->GSState::IsCoverageAlphaSupported();
        },
        "moltra/GS/GSState:[0-9]+: GSState::IsCoverageAlphaSupported: Not implemented");
}

TEST(GSStateTables, VertexWritesDoNothingBeforeTheFirstSelection) {
    auto gs = std::make_unique<RecordingRenderer>();
    GifPacket packet;
    // The four vertex registers are sent by both routes, first as PACKED registers and then as A+D
    // writes, because they go through separate handler tables, and both must start out with
    // entries that do nothing.
    packet.tag({.nloop = 1, .nreg = 4, .regs = {gif_reg::XYZF2, gif_reg::XYZ2, gif_reg::XYZF3, gif_reg::XYZ3}});
    packet << gs_test::packedXyzf(1, 2, 3, 4) << gs_test::packedXyz(5, 6, 7) << gs_test::packedXyzf(8, 9, 10, 11)
           << gs_test::packedXyz(12, 13, 14);
    packet.tag({.nloop = 1, .nreg = 4, .regs = {gif_reg::AD, gif_reg::AD, gif_reg::AD, gif_reg::AD}});
    packet.ad(gs_reg::XYZF2, gs_test::regXyzf(1, 2, 3, 4))
        .ad(gs_reg::XYZ2, gs_test::regXyz(5, 6, 7))
        .ad(gs_reg::XYZF3, gs_test::regXyzf(8, 9, 10, 11))
        .ad(gs_reg::XYZ3, gs_test::regXyz(12, 13, 14));
    const GSVertexGuest before = gs->currentVertex;
    gs_test::send<1>(*gs, packet);
    EXPECT_TRUE(sameVertex(gs->currentVertex, before));

    // Once PRIM selects a row, the same writes reach the vertex.
    GifPacket prim;
    prim.tag({.nloop = 2, .nreg = 1, .regs = {gif_reg::AD}})
        .ad(gs_reg::PRIM, 3)
        .ad(gs_reg::XYZ2, gs_test::regXyz(5, 6, 7));
    gs_test::send<1>(*gs, prim);
    EXPECT_EQ(gs->currentVertex.XYZ.X, 5);
    EXPECT_EQ(gs->currentVertex.XYZ.Y, 6);
    EXPECT_EQ(gs->currentVertex.XYZ.Z, 7u);
}

TEST(GSStateTables, SelectionCopiesTheRowOfThePrimitiveType) {
    auto gs = std::make_unique<RecordingRenderer>();
    for (uint32_t t = 0; t < 8; ++t) {
        SCOPED_TRACE(t);
        const uint64_t prim = t;
        // The handler is a static function taking the object and the register's eight bytes, so it
        // can be called without building a packet.
        GSState::WriteRegPRIM(gs.get(), reinterpret_cast<const uint8_t*>(&prim));
        // The columns run XYZF2, XYZF3, XYZ2, XYZ3 in both tables: kick and no-kick alternate.
        // This is not the order of the register numbers, so a new row has to follow the columns.
        EXPECT_EQ(gs->packedHandlers[gif_reg::XYZF2], gs->packedKickHandlers[t][0]);
        EXPECT_EQ(gs->packedHandlers[gif_reg::XYZF3], gs->packedKickHandlers[t][1]);
        EXPECT_EQ(gs->packedHandlers[gif_reg::XYZ2], gs->packedKickHandlers[t][2]);
        EXPECT_EQ(gs->packedHandlers[gif_reg::XYZ3], gs->packedKickHandlers[t][3]);
        EXPECT_EQ(gs->registerHandlers[gs_reg::XYZF2], gs->registerKickHandlers[t][0]);
        EXPECT_EQ(gs->registerHandlers[gs_reg::XYZF3], gs->registerKickHandlers[t][1]);
        EXPECT_EQ(gs->registerHandlers[gs_reg::XYZ2], gs->registerKickHandlers[t][2]);
        EXPECT_EQ(gs->registerHandlers[gs_reg::XYZ3], gs->registerKickHandlers[t][3]);
        // The loop handlers have a table per format, indexed by type, with XYZF2 going to slot 0
        // and XYZ2 to slot 1.
        EXPECT_EQ(gs->loopHandlers[0], gs->xyzf2LoopHandlers[t]);
        EXPECT_EQ(gs->loopHandlers[1], gs->xyz2LoopHandlers[t]);
    }
    // The sprite row's no-kick columns are the line row's.
    EXPECT_EQ(gs->packedKickHandlers[6][1], gs->packedKickHandlers[1][1]);
    EXPECT_EQ(gs->packedKickHandlers[6][3], gs->packedKickHandlers[1][3]);
    EXPECT_EQ(gs->registerKickHandlers[6][1], gs->registerKickHandlers[1][1]);
    EXPECT_EQ(gs->registerKickHandlers[6][3], gs->registerKickHandlers[1][3]);
    // The kick column has to differ, otherwise the checks above would also pass if the sprite row
    // were a plain copy of the line row.
    EXPECT_NE(gs->packedKickHandlers[6][0], gs->packedKickHandlers[1][0]);
}

TEST(GSStateTables, AutoFlushVariantFollowsTheRendererAndOptions) {
    gs_test::GlobalsGuard guard;
    struct Case {
        const char* why;
        uint8_t kind;
        uint8_t autoFlushLevel;
        bool softwareAutoFlush;
        bool autoFlush;
    };
    // The option that should not count is set against the expected result in each case: level 0
    // with the software switch on still gives no auto-flush on a GPU, and level 2 with the switch
    // off gives none in software. A renderer that read the wrong option would fail.
    const Case cases[] = {
        {"GPU, level 0", gs_renderer_kind::kVulkan, 0, true, false},
        {"GPU, level 1", gs_renderer_kind::kVulkan, 1, false, true},
        {"software, switch on", gs_renderer_kind::kSoftware, 0, true, true},
        {"software, switch off", gs_renderer_kind::kSoftware, 2, false, false},
    };
    // The plain rows, from a GPU renderer without auto-flush.
    ActiveGSRendererKind = gs_renderer_kind::kVulkan;
    ActiveGSOptions.AutoFlushLevel = 0;
    GSRegisterHandler plain[8][4];
    GSLoopHandler plainLoops[8];
    {
        auto gs = std::make_unique<RecordingRenderer>();
        // The entries are plain function pointers, so the copies stay comparable after this object
        // is gone.
        std::memcpy(plain, gs->packedKickHandlers, sizeof plain);
        std::memcpy(plainLoops, gs->xyzf2LoopHandlers, sizeof plainLoops);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ActiveGSRendererKind = c.kind;
        ActiveGSOptions.AutoFlushLevel = c.autoFlushLevel;
        ActiveGSOptions.SoftwareAutoFlush = c.softwareAutoFlush;
        // The handler tables are filled during construction from the globals, so the object has to
        // be made after they are set.
        auto gs = std::make_unique<RecordingRenderer>();
        for (uint32_t t = 0; t < 8; ++t) {
            SCOPED_TRACE(t);
            // Points and type 7 have one member for both variants.
            const bool differs = c.autoFlush && t != 0 && t != 7;
            EXPECT_EQ(gs->packedKickHandlers[t][0] != plain[t][0], differs);
            EXPECT_EQ(gs->xyzf2LoopHandlers[t] != plainLoops[t], differs);
        }
    }
}

TEST(GSStateTables, UvHackVariantsRecordTheRouteOfTheLastUv) {
    gs_test::GlobalsGuard guard;
    // Set before the object is made, because construction picks the UV handlers. Changing it later
    // takes effect through ApplyOptions, which the next test covers.
    ActiveGSOptions.UvHackHandlers = 1;
    auto gs = std::make_unique<RecordingRenderer>();
    EXPECT_EQ(gs->packedHandlers[gif_reg::UV], &GSState::WritePackedUVHack);
    EXPECT_EQ(gs->registerHandlers[gs_reg::UV], &GSState::WriteRegUVHack);

    GifPacket packed;
    // The PACKED route goes first and sets the flag to 1, so the 0 expected after the A+D write
    // below shows that the write cleared it and not that it was still at its first value.
    packed.tag({.nloop = 1, .nreg = 1, .regs = {gif_reg::UV}}) << gs_test::packedUv(0x123, 0x456);
    gs_test::send<2>(*gs, packed);
    EXPECT_EQ(gs->packedUvFlag, 1);
    EXPECT_EQ(gs->currentVertex.UV.U, 0x123);
    EXPECT_EQ(gs->currentVertex.UV.V, 0x456);

    GifPacket ad;
    ad.tag({.nloop = 1, .nreg = 1, .regs = {gif_reg::AD}}).ad(gs_reg::UV, gs_test::regUv(0x789, 0xABC));
    gs_test::send<2>(*gs, ad);
    EXPECT_EQ(gs->packedUvFlag, 0);
    EXPECT_EQ(gs->currentVertex.UV.U, 0x789);
    EXPECT_EQ(gs->currentVertex.UV.V, 0xABC);
}

TEST(GSStateTables, ApplyOptionsReinstallsOnlyForItsThreeSwitches) {
    gs_test::GlobalsGuard guard;
    auto gs = std::make_unique<RecordingRenderer>();
    // A foreign handler in the SCANMSK slot serves as a marker: a reinstall puts WriteRegSCANMSK
    // back over it, so whether the tables were rebuilt can be read from this one entry.
    gs->registerHandlers[gs_reg::SCANMSK] = &RecordingRenderer::record<1>;

    // Other options change, the three switches do not: the tables stay; mipmapEnabled follows the option.
    GSRenderOptions previous = ActiveGSOptions;
    // ApplyOptions is given the old options and compares them with the active ones. The copy keeps
    // the old values, so the two differ in Mipmap, UpscaleMultiplier and Fxaa, and in none of the
    // three handler switches.
    ActiveGSOptions.Mipmap = 0;
    ActiveGSOptions.UpscaleMultiplier = 3.0f;
    previous.Fxaa = 1;
    gs->ApplyOptions(previous);
    EXPECT_EQ(gs->mipmapEnabled, 0);
    EXPECT_EQ(gs->registerHandlers[gs_reg::SCANMSK], &RecordingRenderer::record<1>);
    ActiveGSOptions.Mipmap = 1;
    gs->ApplyOptions(previous);
    EXPECT_EQ(gs->mipmapEnabled, 1);
    EXPECT_EQ(gs->registerHandlers[gs_reg::SCANMSK], &RecordingRenderer::record<1>);

    struct Change {
        const char* why;
        void (*apply)(GSRenderOptions&);
    };
    const Change changes[] = {
        {"UvHackHandlers", [](GSRenderOptions& o) { o.UvHackHandlers = !o.UvHackHandlers; }},
        {"AutoFlushLevel", [](GSRenderOptions& o) { o.AutoFlushLevel = o.AutoFlushLevel ? 0 : 1; }},
        {"SoftwareAutoFlush", [](GSRenderOptions& o) { o.SoftwareAutoFlush = !o.SoftwareAutoFlush; }},
    };
    const uint64_t triangle = 3;
    // Selects the triangle row first. A reinstall fills the tables again and has to select the
    // current row once more; without that the live vertex entries would not match row 3 in the
    // checks below.
    GSState::WriteRegPRIM(gs.get(), reinterpret_cast<const uint8_t*>(&triangle));
    for (const Change& c : changes) {
        SCOPED_TRACE(c.why);
        gs->registerHandlers[gs_reg::SCANMSK] = &RecordingRenderer::record<1>;
        // Taken afresh in each pass, so exactly one switch differs per call even though the
        // changes add up over the loop.
        previous = ActiveGSOptions;
        c.apply(ActiveGSOptions);
        gs->ApplyOptions(previous);
        EXPECT_EQ(gs->registerHandlers[gs_reg::SCANMSK], &GSState::WriteRegSCANMSK);
        // The live vertex entries are those of the reinstalled row.
        EXPECT_EQ(gs->registerHandlers[gs_reg::XYZ2], gs->registerKickHandlers[3][2]);
        EXPECT_EQ(gs->packedHandlers[gif_reg::XYZF2], gs->packedKickHandlers[3][0]);
    }
    // UvHackHandlers was flipped in the first pass and stays flipped, so the hack variant is
    // expected at the end. This relies on the option being off when the test starts.
    EXPECT_EQ(gs->packedHandlers[gif_reg::UV], &GSState::WritePackedUVHack);
}

TEST(GSStateReset, SoftResetOnGpuLeavesTheFixedScissorUnset) {
    gs_test::GlobalsGuard guard;
    struct Case {
        const char* why;
        uint8_t kind;
        bool hard;
        int32_t fixed[4];
    };
    // A soft reset on a GPU renderer leaves the fixed rectangle at -1 in its four fields. A hard
    // reset, or a soft one in software, computes it from the cleared registers, which gives -8 to
    // 8 both ways.
    const Case cases[] = {
        {"GPU, soft", gs_renderer_kind::kVulkan, false, {-1, -1, -1, -1}},
        {"GPU, hard", gs_renderer_kind::kVulkan, true, {-8, -8, 8, 8}},
        {"software, soft", gs_renderer_kind::kSoftware, false, {-8, -8, 8, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ActiveGSRendererKind = c.kind;
        auto gs = std::make_unique<RecordingRenderer>();
        // A nonzero SCISSOR written straight into env, so that the rectangle expected below can
        // come only from the register after it was cleared: a right edge of 0 + 1 = 1.
        gs->env.ctx[1].SCISSOR.raw = gs_test::regScissor(1, 2, 3, 4);
        gs->ResetState(c.hard);
        for (const auto& ctx : gs->env.ctx)
            EXPECT_TRUE(std::equal(std::begin(c.fixed), std::end(c.fixed), ctx.scissorRectFixed));
        for (const auto& ctx : gs->env.ctx) {
            EXPECT_EQ(ctx.scissorRect[2], 1);  // SCAX1 0 + 1: refreshed in both cases
            EXPECT_NE(ctx.pixelOffsets, nullptr);
        }
    }
}

TEST(GSStateReset, ResetClearsRegistersPathsAndTheVertex) {
    auto gs = std::make_unique<RecordingRenderer>();
    GifPacket packet;
    packet.tag({.nloop = 4, .nreg = 1, .regs = {gif_reg::AD}})
        .ad(gs_reg::PRMODECONT, 1)
        .ad(gs_reg::PRIM, gs_test::regPrim(4, 0x40))  // CTXT
        .ad(gs_reg::RGBAQ, gs_test::regRgbaq(1, 2, 3, 4, 0x40000000))
        .ad(gs_reg::SCANMSK, 2);
    // Three loops are announced and one is sent, so path 3 is left with two to go. A reset that
    // kept this count would read the next tag as data.
    packet.tag({.nloop = 3, .nreg = 1, .regs = {gif_reg::AD}}).ad(gs_reg::TEXA, 5);  // left unfinished
    gs_test::send<2>(*gs, packet);
    ASSERT_EQ(gs->gifPaths[2].nloop, 2u);
    ASSERT_EQ(gs->currentContext, &gs->env.ctx[1]);
    // Three indices and three vertices are put in by hand so that there is something to flush. The
    // reset has to draw them first, with its own reason, and not drop them.
    gs->currentIndexBuffer->count = 3;
    for (uint16_t i = 0; i < 3; ++i) gs->currentIndexBuffer->indices[i] = i;
    gs->currentVertexBuffer->tail = 3;
    gs->internalQ = 4.0f;

    gs->ResetState(false);
    ASSERT_EQ(gs->draws.size(), 1u);
    EXPECT_EQ(gs->draws[0].reason, static_cast<uint32_t>(GSFlushReason::Reset));
    for (uint64_t r : registersOf(gs->env)) EXPECT_EQ(r, 0u);
    for (const auto& p : gs->gifPaths) EXPECT_EQ(p.nloop, 0u);
    EXPECT_EQ(gs->currentVertex.RGBAQ.R, 0);
    EXPECT_EQ(gs->currentVertex.RGBAQ.Q, 0.0f);
    EXPECT_EQ(gs->internalQ, 4.0f);  // untouched by reset
    // SCANMSK was set to 2 above, so this value, derived from the register, has to be cleared
    // along with it. The same goes for the current context, which the CTXT bit had moved to the
    // second one.
    EXPECT_EQ(gs->scanmskOddLines, 0);
    EXPECT_EQ(gs->currentContext, &gs->env.ctx[0]);
    EXPECT_EQ(gs->drawContextIndex, -1);
    EXPECT_EQ(gs->maxVertices, 9997u);
}

TEST(GSStateFlush, FlushDrawsTheBufferedIndicesOnceAndEmptiesTheBuffers) {
    auto gs = std::make_unique<RecordingRenderer>();
    // The counter is static and shared by all objects in the process, so earlier tests may have
    // raised it. The test compares with the value read here and not with 0.
    const uint64_t drawn = GSState::drawCounter;
    // Four vertices are buffered and the indices use three. The draw is told of all four, and the
    // unused one is not carried over: the tail is 0 afterwards.
    gs->currentVertexBuffer->tail = 4;
    gs->currentVertexBuffer->head = 3;
    gs->currentVertexBuffer->next = 3;
    gs->currentIndexBuffer->count = 3;
    for (uint16_t i = 0; i < 3; ++i) gs->currentIndexBuffer->indices[i] = i;
    // A dirty bit and a context index are set by hand so that the flush has something to clear; on
    // a new object the context index is already -1.
    gs->dirtyRegisters = GSDirtyBit(GSDirtyRegister::TEST);
    gs->drawContextIndex = 0;

    gs->FlushDraws(GSFlushReason::UploadOverwritesFrame);
    ASSERT_EQ(gs->draws.size(), 1u);
    EXPECT_EQ(gs->draws[0].vertexCount, 4u);
    EXPECT_EQ(gs->draws[0].indexCount, 3u);
    EXPECT_EQ(gs->draws[0].reason, static_cast<uint32_t>(GSFlushReason::UploadOverwritesFrame));
    EXPECT_EQ(gs->draws[0].env, &gs->drawEnv);  // drawn with the kick-time registers
    EXPECT_EQ(GSState::drawCounter, drawn + 1);
    EXPECT_EQ(gs->currentIndexBuffer->count, 0u);
    EXPECT_EQ(gs->currentVertexBuffer->tail, 0u);
    // The draw ran with drawEnv, and the pointers have to be back on env afterwards, with the
    // flush reason back at 1, or register writes and later traces would work on the draw's copy.
    EXPECT_EQ(gs->currentEnv, &gs->env);
    EXPECT_EQ(gs->traceEnv, &gs->env);
    EXPECT_EQ(gs->lastFlushReason, 1u);
    EXPECT_EQ(gs->dirtyRegisters, 0u);
    EXPECT_EQ(gs->drawContextIndex, -1);

    // With an index count of 0 the flush does not reach the renderer, so callers can flush without
    // checking first whether something is buffered.
    gs->FlushDraws(GSFlushReason::VSync);  // nothing buffered
    EXPECT_EQ(gs->draws.size(), 1u);
}

}  // namespace
