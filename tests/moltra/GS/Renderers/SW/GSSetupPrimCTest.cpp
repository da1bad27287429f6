/*
 * Checks the plain-code setup function against values worked out by hand. Each test picks a key
 * that switches on the parts it studies, fills in gradients or vertices, runs the function and
 * reads single lanes of the local record. The record starts out filled with 0x55, so a field that
 * still reads 0x55555555 was not written.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>

#include "tests/moltra/GS/Renderers/SW/GSSetupPrimC.h"

namespace {

using F = GSScanlineField;

// local points at the constants inside the same object, so a copied or moved instance would still
// point into the old one. The tests keep each instance in place behind a unique_ptr.
struct PrimitiveSetup {
    explicit PrimitiveSetup(GSScanlineKey key) {
        constants.key = key;
        std::memset(static_cast<void*>(&local), 0x55, sizeof(local));
        // Set after the fill, which would otherwise overwrite the pointer.
        local.constants = &constants;
    }
    void run() { SetupPrimC(vertices, index, gradient, local); }

    GSScanlineDrawConstants constants{};
    GSScanlineLocalData local;
    GSVertexSW vertices[3]{};
    uint16_t index[3] = {0, 1, 2};
    GSVertexSW gradient{};
};

TEST(SetupPrimC, FogStepRoundsWhileLaneOffsetsTruncate) {
    auto owner = std::make_unique<PrimitiveSetup>(
        GSScanlineKey{}.set(F::Fwrite, 1).set(F::Fge, 1).set(F::Tfx, 4).set(F::Prim, 2));
    PrimitiveSetup& s = *owner;
    s.gradient.t.f = 0.2f;
    s.run();
    EXPECT_EQ(s.local.step8.f, 2u);       // 1.6 to nearest
    EXPECT_EQ(s.local.skip[0].f[14], 1);  // lane 7: 1.4 truncated, in both halves
    EXPECT_EQ(s.local.skip[0].f[15], 1);
    EXPECT_EQ(s.local.skip[3].f[0], 0);  // lane 0 of entry 3: -0.6 truncated
}

TEST(SetupPrimC, GradientsGiveLaneOffsetsAndSteps) {
    auto owner = std::make_unique<PrimitiveSetup>(
        GSScanlineKey{}.set(F::Fwrite, 1).set(F::Zw, 1).set(F::Iip, 1).set(F::Tfx, 0).set(F::Prim, 2));
    PrimitiveSetup& s = *owner;
    s.gradient.p.z = 3.5;
    s.gradient.t = {1.5f, -2.0f, 0.25f, 0.0f};
    s.gradient.c = {128.0f, -64.0f, 256.0f, 1.5f};
    s.run();
    EXPECT_EQ(s.local.step8.z, 28.0);
    // Lane 7 of entry 2 lies 7 - 2 = 5 pixels from the span's start.
    EXPECT_EQ(s.local.skip[2].z[7], 5 * 3.5f);
    EXPECT_EQ(s.local.step8.stq.f[0], 12.0f);
    // Lane 0 of entry 1 is at -1, and -1 x -2.0 = 2.0.
    EXPECT_EQ(s.local.skip[1].t.f[0], 2.0f);
    EXPECT_EQ(s.local.skip[0].q[4], 1.0f);
    EXPECT_EQ(s.local.step8.c_rb, 1024u | 2048u << 16);
    // Green is -64 x 8 = -512, or 0xFE00 in 16 bits; alpha is 1.5 x 8 = 12 in the upper half.
    EXPECT_EQ(s.local.step8.c_ga, 0xFE00u | 12u << 16);
    EXPECT_EQ(s.local.skip[5].rb[0], -5 * 128);  // lane 0 of entry 5: red
    EXPECT_EQ(s.local.skip[5].ga[1], -7);        // alpha: -7.5 truncated
}

TEST(SetupPrimC, FixedPointCoordinatesTruncateAndLeaveQ) {
    auto owner = std::make_unique<PrimitiveSetup>(
        GSScanlineKey{}.set(F::Fwrite, 1).set(F::Fst, 1).set(F::Tfx, 1).set(F::Prim, 2));
    PrimitiveSetup& s = *owner;
    s.gradient.t = {1000.7f, -3.9f, 1.0f, 0.0f};
    s.run();
    EXPECT_EQ(s.local.step8.stq.i[0], 8005);
    // Truncation goes toward zero: -31.2 gives -31, where rounding down would give -32.
    EXPECT_EQ(s.local.step8.stq.i[1], -31);
    EXPECT_EQ(s.local.skip[0].s.i[3], 3002);
    EXPECT_EQ(std::bit_cast<uint32_t>(s.local.skip[0].q[0]), 0x55555555u) << "q is not written";
}

TEST(SetupPrimC, FlatColourIsAnIntegerOnlyWithoutTexture) {
    static constexpr struct {
        uint32_t tfx;
        int16_t red;
    } kCases[] = {{4, 128}, {0, 128 * 128}};
    // The red input is 16384. With tfx 4 it is shifted right by 7 to 128; with tfx 0 it stays as
    // it is.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tfx);
        auto owner =
            std::make_unique<PrimitiveSetup>(GSScanlineKey{}.set(F::Fwrite, 1).set(F::Tfx, c.tfx).set(F::Prim, 1));
        PrimitiveSetup& s = *owner;
        s.vertices[1].c = {128 * 128.0f, 0, 0, 0};  // a line takes the colour of its second vertex
        s.run();
        for (int j = 0; j < 8; ++j) EXPECT_EQ(s.local.flat_rb[2 * j], c.red);
    }
}

TEST(SetupPrimC, SpriteCopiesItsDepthAndFog) {
    auto owner = std::make_unique<PrimitiveSetup>(
        GSScanlineKey{}.set(F::Fwrite, 1).set(F::Zw, 1).set(F::Fge, 1).set(F::Tfx, 4).set(F::Prim, 3));
    PrimitiveSetup& s = *owner;
    s.vertices[1].t.f = std::bit_cast<float>(0xDEADBEEFu);
    float fog = 300.9f;
    // Byte 12 is the fourth float of p, where the setup function looks for a sprite's fog; 300.9
    // must come out truncated.
    std::memcpy(reinterpret_cast<uint8_t*>(&s.vertices[1].p) + 12, &fog, 4);
    s.run();
    EXPECT_EQ(s.local.flat_z, 0xDEADBEEFu);
    EXPECT_EQ(s.local.flat_f, 300u);
    EXPECT_EQ(s.local.skip[0].z[1], std::bit_cast<float>(0x55555555u)) << "sprites get no depth offsets";
}

TEST(SetupPrimC, NotestWritesOnlyTheFirstEntry) {
    auto owner = std::make_unique<PrimitiveSetup>(
        GSScanlineKey{}.set(F::Fwrite, 1).set(F::Zw, 1).set(F::Notest, 1).set(F::Prim, 2));
    PrimitiveSetup& s = *owner;
    s.gradient.p.z = 1.0;
    s.run();
    EXPECT_EQ(s.local.skip[0].z[3], 3.0f);
    // Without notest this lane would hold (3 - 1) x 1.0 = 2.0; the fill shows that entry 1 was
    // skipped.
    EXPECT_EQ(std::bit_cast<uint32_t>(s.local.skip[1].z[3]), 0x55555555u);
}

}  // namespace
