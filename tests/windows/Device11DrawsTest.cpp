// GSDevice11's draw-state layer and hardware-draw mechanics on Wine's Direct3D 11, with the stand-in utility
// shaders of the fixture folder and the mechanics hardware-draw shader (tfx-mechanics.fx): streaming, the
// state caches, target binding, the colour-clip, destination-alpha, barrier and feedback-copy steps, the
// stretch batches and the failure paths. Counts are checked against the perf counters and the device's own
// records; pixels against the colours the test drew (exact: 8-bit colours and depths in float).

#include <gmock/gmock.h>

#include <cfloat>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "common/PathUtil.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/windows/DeviceTestSupport.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

using namespace gs_texture_format;
using gs_perf_counter::kDrawCalls;
using gs_perf_counter::kRenderPasses;
using gs_perf_counter::kTextureCopies;
// Edge length shared by the window, the default textures and the area given to the draw builder.
// Keeping them equal lets a test name pixels directly in target coordinates.
constexpr int32_t kSize = 64;

// The counters are global and run on from test to test, so callers take a value first and compare
// the difference.
double counter(int index) {
    return GSGlobalPerfCounters.counters[index];
}

std::string mechanicsShader() {
    return PathUtil::Join(windows_test::FixtureRoot(), "d3d11/tfx-mechanics.fx");
}

// A draw of rectangles of one colour over the test's colour target.
struct DrawBuilder : windows_test::DrawBuilder {
    explicit DrawBuilder(GSTexture* color, GSTexture* depth = nullptr)
        : windows_test::DrawBuilder(color, depth, kSize) {}
};

// One device serves the whole suite, so its caches, pools, stream position and bound targets carry
// over from one test to the next. Tests therefore measure changes from a value taken at their
// start, or set the state they need themselves, and must not leave a changed device behind.
class Device11Draws : public testing::Test {
protected:
    // The order matters: the environment takes the path of the resource folder, so the folder
    // comes first. Failure to initialise is only recorded here, and SetUp turns it into a failure
    // of each test. The features are saved as they stand after initialisation.
    static void SetUpTestSuite() {
        s_resources = new windows_test::ResourceFolder(windows_test::DeviceResources(),
                                                       {{"shaders/dx11/tfx.fx", mechanicsShader()}});
        s_environment = new windows_test::RendererEnvironment(s_resources->path());
        s_window = new windows_test::TestWindow(kSize, kSize);
        s_device = new GSDevice11;
        s_initialized = s_device->InitializeDevice(gs_vsync_mode::kFifo, false);
        s_features = s_device->features;
    }
    // Shuts the device down while its window and resources still exist, then deletes everything in
    // the reverse order of creation.
    static void TearDownTestSuite() {
        s_device->ShutdownDevice();
        delete s_device;
        delete s_window;
        delete s_environment;
        delete s_resources;
    }
    void SetUp() override { ASSERT_TRUE(s_initialized); }
    // Puts back the features found at start-up, so a test that switches one off does not change
    // those after it.
    void TearDown() override { s_device->features = s_features; }

    // The caller owns the texture: it is deleted at the end of the scope and not passed to
    // ReturnTextureToPool, which keeps the test's own textures out of the pool counts.
    static std::unique_ptr<GSTexture11> make(uint8_t usage, uint8_t format, int32_t width = kSize,
                                             int32_t height = kSize) {
        return std::unique_ptr<GSTexture11>(
            static_cast<GSTexture11*>(s_device->AllocateTexture(usage, width, height, 1, format)));
    }
    static std::unique_ptr<GSTexture11> target(uint32_t clear = 0) {
        auto t = make(gs_texture_usage::kRenderTarget, kColor);
        s_device->DeferColorClear(t.get(), clear);
        return t;
    }
    // Meant for formats of four bytes per texel, with red in the lowest byte: 0xFF0000FF is opaque
    // red. In a texture 64 wide, pixel (4, 4) lies at byte (4 * 64 + 4) * 4 = 1040.
    static uint32_t pixel(GSTexture11& texture, int32_t x, int32_t y) {
        const std::vector<uint8_t> bytes = windows_test::ReadBack(*s_device, texture);
        uint32_t value = 0;
        std::memcpy(&value, &bytes[(size_t{static_cast<uint32_t>(y)} * texture.width + x) * 4], 4);
        return value;
    }
    // Depth texels take eight bytes here and the float is in the first four, hence the stride of
    // 8. On Wine this is useful only for depth that was cleared and not drawn.
    static float depthAt(GSTexture11& texture, int32_t x, int32_t y) {
        const std::vector<uint8_t> bytes = windows_test::ReadBack(*s_device, texture);
        float value = 0;
        std::memcpy(&value, &bytes[(size_t{static_cast<uint32_t>(y)} * texture.width + x) * 8], 4);
        return value;
    }
    // Adds both pools, so a texture that a dropped draw took and did not give back shows as a
    // smaller sum, whichever pool it came from.
    static size_t pooled() { return s_device->texturePool.size() + s_device->targetPool.size(); }

    static windows_test::ResourceFolder* s_resources;
    static windows_test::RendererEnvironment* s_environment;
    static windows_test::TestWindow* s_window;
    static GSDevice11* s_device;
    static bool s_initialized;
    static uint32_t s_features;
};

windows_test::ResourceFolder* Device11Draws::s_resources;
windows_test::RendererEnvironment* Device11Draws::s_environment;
windows_test::TestWindow* Device11Draws::s_window;
GSDevice11* Device11Draws::s_device;
bool Device11Draws::s_initialized;
uint32_t Device11Draws::s_features;

}  // namespace

TEST_F(Device11Draws, VertexReservationsRoundStartsWrapWithDiscardAndRefuseOversizedBatches) {
    GSDevice11& d = *s_device;
    // Three 20-byte overlay vertices leave the stream at byte 60: a 32-byte batch starts at vertex 2.
    ASSERT_NE(d.ReserveVertexSpace(20, 3), nullptr);
    d.CommitVertexSpace(20, 3);
    ASSERT_NE(d.ReserveVertexSpace(32, 1), nullptr);
    d.CommitVertexSpace(32, 1);
    // 60 rounds up to 64, the next multiple of 32, and 64 / 32 is 2. This holds only if the first
    // batch began at byte 0, so the test depends on a stream that has not been advanced yet.
    EXPECT_EQ(d.vertexStart, 2u);
    EXPECT_EQ(d.TestControls().vertexMaps.back(), D3D11_MAP_WRITE_NO_OVERWRITE);
    // A batch that does not fit behind the position starts the buffer again, discarding it.
    ASSERT_NE(d.ReserveVertexSpace(32, kStreamVertexBytes / 32 - 2), nullptr);
    // The position is now byte 96, or three 32-byte vertices in. That leaves room for the buffer's
    // capacity minus 3, so a batch of capacity minus 2 is the smallest that has to wrap.
    d.CommitVertexSpace(32, kStreamVertexBytes / 32 - 2);
    EXPECT_EQ(d.vertexStart, 0u);
    EXPECT_EQ(d.TestControls().vertexMaps.back(), D3D11_MAP_WRITE_DISCARD);
    // One vertex more than the whole buffer holds cannot fit even after a wrap, so the reservation
    // gives null.
    EXPECT_EQ(d.ReserveVertexSpace(32, kStreamVertexBytes / 32 + 1), nullptr);
}

TEST_F(Device11Draws, ExpandedDrawsTakeAMebivertexAndRefuseOneMore) {
    if (!s_device->HasFeature(gs_device_feature::kVsExpand)) GTEST_SKIP() << "no vertex-shader expansion here";
    auto color = target();
    constexpr uint32_t kFits = 1048576;
    // Holds the extra vertex too, so the oversized draw still points at valid memory and is
    // refused for its count alone. The six indices are zero, since only the upload matters here.
    std::vector<GSVertexGuest> vertices(kFits + 1);
    std::vector<uint16_t> indices(6);
    DrawBuilder draw(color.get());
    GSHWDrawPacket& packet = draw.done();
    packet.vs.bits = 3 << 4;  // sprite expansion
    packet.vertex_array = vertices.data();
    packet.index_array = indices.data();
    packet.index_count = 6;
    gs_test::LogCapture log;
    packet.vertex_count = kFits;
    s_device->ExecuteHWDraw(packet);
    EXPECT_EQ(log.find("Failed to upload"), -1);
    // Taken after the draw that fits, so only what the refused draw does to the pools is compared.
    const size_t pool = pooled();
    packet.vertex_count = kFits + 1;
    s_device->ExecuteHWDraw(packet);
    EXPECT_NE(log.find("D3D11: Failed to upload structured vertices (1048577)"), -1);
    EXPECT_EQ(pooled(), pool);
}

TEST_F(Device11Draws, IdenticalDrawsMakeEachStateOnce) {
    auto color = target();
    DrawBuilder draw(color.get());
    draw.rect({0, 0, 8, 8}, 0xFF0000FF);
    GSHWDrawPacket& packet = draw.done();
    packet.sampler.bits = 0x2D;  // a key no other test uses
    SetPixelKeyField(packet.ps, ps_field::kTfx, 0);
    packet.blend.bytes[0] = 1;
    packet.blend.bytes[1] = 14 | 15 << 4;
    packet.blend.bytes[2] = 14 | 15 << 4;
    packet.blend.bytes[3] = 0x33;
    packet.depth.bits = 0x3;
    // The caches are shared with the other tests, so sizes are compared and not absolute counts.
    // The first draw must miss in all four and the second must hit, which makes each grow by
    // exactly one. A key already used elsewhere in the suite would leave its count unchanged and
    // fail the test.
    const size_t shaders = s_device->PixelShaderCacheSize(), samplers = s_device->SamplerCacheSize(),
                 depths = s_device->DepthStencilCacheSize(), blends = s_device->BlendCacheSize();
    s_device->ExecuteHWDraw(packet);
    s_device->ExecuteHWDraw(packet);
    EXPECT_EQ(s_device->PixelShaderCacheSize(), shaders + 1);
    EXPECT_EQ(s_device->SamplerCacheSize(), samplers + 1);
    EXPECT_EQ(s_device->DepthStencilCacheSize(), depths + 1);
    EXPECT_EQ(s_device->BlendCacheSize(), blends + 1);
}

// The two functions depend only on the key, so this runs without the device fixture.
TEST(Device11Samplers, FilterAndLevelOfDetailFollowTheKey) {
    struct Case {
        const char* why;
        uint8_t bits;
        D3D11_FILTER filter;
        float maxLod;
    };
    // Bits 3 and up hold the triln value, 0x4 is biln and 0x40 is lodclamp. For 5 << 3 | 0x40,
    // minification and mip are linear, magnification is point because biln is absent, and the
    // clamp lowers the highest level from FLT_MAX to 0.25.
    const Case cases[] = {
        {"triln 5 with biln: all linear", 5 << 3 | 0x4, D3D11_FILTER_MIN_MAG_MIP_LINEAR, FLT_MAX},
        {"triln 1 with biln: linear, one level", 1 << 3 | 0x4, D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT, 0.25f},
        {"nearest", 0, D3D11_FILTER_MIN_MAG_MIP_POINT, 0.25f},
        {"lodclamp", 5 << 3 | 0x40, D3D11_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR, 0.25f},
        {"nearest mipmap linear", 3 << 3, D3D11_FILTER_MIN_MAG_POINT_MIP_LINEAR, FLT_MAX},
        {"linear mipmap nearest", 4 << 3 | 0x4, D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT, FLT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(GSSamplerFilterOf(SamplerKey{c.bits}), c.filter);
        EXPECT_EQ(GSSamplerMaxLodOf(SamplerKey{c.bits}), c.maxLod);
    }
}

// The blocks build on each other: each of the first three draws its own strip, 16 pixels wide, and
// the last one reads the depth that the second and third left behind. Their order must stay as it
// is.
TEST_F(Device11Draws, BlendConstantAndDepthModesByPixels) {
    auto color = target(0xFF000000);
    auto depth = make(s_device->DepthStencilUsage(), kDepthStencil);
    s_device->DeferDepthClear(depth.get(), 0.75f);
    {
        // Colour times the constant 0x80 (1.0), plus nothing: the source.
        DrawBuilder draw(color.get(), depth.get());
        draw.rect({0, 0, 16, 16}, 0xFF3264C8);
        GSHWDrawPacket& packet = draw.done();
        packet.blend.bytes[0] = 1;
        packet.blend.bytes[1] = 12 | 15 << 4;  // Cf, zero
        packet.blend.bytes[2] = 14 | 15 << 4;
        packet.blend.bytes[3] = 0x80;
        s_device->ExecuteHWDraw(packet);
        EXPECT_EQ(pixel(*color, 4, 4), 0xFF3264C8u);
    }
    {
        // Always without depth write: drawn behind the nearer 0.75, which stays.
        DrawBuilder draw(color.get(), depth.get());
        // Depth is given as a 32-bit integer over the full range: 0x40000000 / 2^32 is 0.25.
        draw.rect({16, 0, 32, 16}, 0xFF00FF00, 0x40000000);  // depth 0.25
        s_device->ExecuteHWDraw(draw.done());
        EXPECT_EQ(pixel(*color, 20, 4), 0xFF00FF00u);
        EXPECT_EQ(depthAt(*depth, 20, 4), 0.75f);
    }
    {
        DrawBuilder draw(color.get(), depth.get());
        draw.rect({32, 0, 48, 16}, 0xFFFF0000, 0x40000000);
        GSHWDrawPacket& packet = draw.done();
        packet.depth.bits = 0x1 | 0x4;  // always, depth write
        s_device->ExecuteHWDraw(packet);
        EXPECT_EQ(pixel(*color, 36, 4), 0xFFFF0000u);
    }
    {
        // Depth 0.5 passes greater-or-equal where 0.25 was written and fails against the 0.75 left alone (Wine
        // reads back only cleared depth, so the test reads depth through a draw).
        DrawBuilder draw(color.get(), depth.get());
        // One rectangle over both earlier strips, at 0x80000000 / 2^32 = 0.5. Greater-or-equal
        // lets it through at x 32 to 48, where 0.25 was written, and turns that strip white; at x
        // 16 to 32 it meets 0.75 and the green stays.
        draw.rect({16, 0, 48, 16}, 0xFFFFFFFF, 0x80000000);
        GSHWDrawPacket& packet = draw.done();
        packet.depth.bits = 0x2;
        s_device->ExecuteHWDraw(packet);
        EXPECT_EQ(pixel(*color, 36, 4), 0xFFFFFFFFu);
        EXPECT_EQ(pixel(*color, 20, 4), 0xFF00FF00u);
    }
}

TEST_F(Device11Draws, TargetsAreUnboundFromReadingAndKeptWhenTheyFit) {
    GSDevice11& d = *s_device;
    auto color = target();
    // Binds and commits the texture for reading first, so the slot is known to be occupied.
    // Direct3D 11 does not allow one texture to be read and written at once, so binding it as the
    // target must empty the slot.
    d.SetPixelResource(0, color->ShaderResourceView());
    d.CommitPixelResources(true, false);
    ASSERT_EQ(d.BoundState().issuedResources[0], color->ShaderResourceView());
    d.BindRenderTargets(color.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(d.BoundState().issuedResources[0], nullptr);

    // A depth-only draw keeps a bound colour target of its size, and drops one of another size.
    auto depth = make(d.DepthStencilUsage(), kDepthStencil);
    DrawBuilder same(nullptr, depth.get());
    same.rect({0, 0, 4, 4}, 0xFFFFFFFF);
    d.ExecuteHWDraw(same.done());
    EXPECT_EQ(d.BoundState().colorTextures[0], color.get());
    // 16 by 16 against the depth texture's 64 by 64: the colour target no longer matches and has
    // to go.
    auto small = make(gs_texture_usage::kRenderTarget, kColor, 16, 16);
    d.BindRenderTargets(small.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    d.ExecuteHWDraw(same.done());
    EXPECT_EQ(d.BoundState().colorTextures[0], nullptr);

    // The first of the two binds changes the targets and starts a pass; repeating the same set
    // must not start another.
    const double passes = counter(kRenderPasses);
    d.BindRenderTargets(color.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    d.BindRenderTargets(color.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(counter(kRenderPasses), passes + 1);
}

TEST_F(Device11Draws, StretchBatchesCutAtEachChangeOfSource) {
    auto a = target(0xFF0000FF), b = target(0xFF00FF00), into = target();
    // Copies the whole source to an 8 by 8 square at x, with all four channels written.
    const auto record = [](GSTexture* source, float x) {
        return GSStretchRecord{{0, 0, 1, 1}, {x, 0, x + 8, 8}, source, 0, 0xF};
    };
    // The first and third records share a source but are not neighbours. Merging them would change
    // the drawing order, so three records give three draws.
    const GSStretchRecord three[] = {record(a.get(), 0), record(b.get(), 8), record(a.get(), 16)};
    double draws = counter(kDrawCalls);
    s_device->StretchCopyMany(three, 3, into.get(), shader_convert::kCopy);
    EXPECT_EQ(counter(kDrawCalls), draws + 3);
    const GSStretchRecord two[] = {record(a.get(), 0), record(a.get(), 8)};
    draws = counter(kDrawCalls);
    s_device->StretchCopyMany(two, 2, into.get(), shader_convert::kCopy);
    EXPECT_EQ(counter(kDrawCalls), draws + 1);
    EXPECT_EQ(s_device->indexCount, 11u);
    draws = counter(kDrawCalls);
    // A count of zero draws nothing, even though the array has entries.
    s_device->StretchCopyMany(two, 0, into.get(), shader_convert::kCopy);
    EXPECT_EQ(counter(kDrawCalls), draws);
}

// A batch draws what one copy per record draws: random sources, a stretch, a half source rectangle and a
// write mask, into two equal targets.
TEST_F(Device11Draws, StretchBatchesDrawWhatSeparateCopiesDraw) {
    // A fixed seed gives the same texels on every run, so a mismatch can be reproduced.
    std::mt19937 random(41);
    // Random texels make a source shifted by even one texel visible in the comparison, which a
    // flat colour would hide.
    const auto noise = [&] {
        std::vector<uint32_t> texels(kSize * kSize);
        for (uint32_t& t : texels) t = random();
        auto t = make(gs_texture_usage::kRenderTarget, kColor);
        t->UploadRect({0, 0, kSize, kSize}, texels.data(), kSize * 4, 0);
        return t;
    };
    auto a = noise(), b = noise();
    // The first and last records shrink the whole source, 64 texels to 16 and to 24, while the
    // middle two read a 32 by 32 part of it. The third writes only two of the four channels. The
    // last two share a source but differ in mask, so a batch that ignored the mask would differ
    // from the separate copies.
    const GSStretchRecord records[] = {
        {{0, 0, 1, 1}, {0, 0, 16, 16}, a.get(), 0, 0xF},
        {{0.5f, 0, 1, 0.5f}, {16, 0, 48, 32}, b.get(), 0, 0xF},
        {{0, 0.25f, 0.5f, 0.75f}, {8, 32, 40, 64}, a.get(), 0, 0x5},
        {{0, 0, 1, 1}, {40, 40, 64, 64}, a.get(), 0, 0xF},
    };
    // Four different non-zero bytes, so channels held back by the mask and areas no record covers
    // are compared as well.
    auto batched = target(0x80402010), separate = target(0x80402010);
    s_device->StretchCopyMany(records, 4, batched.get(), shader_convert::kCopy);
    for (const GSStretchRecord& r : records)
        s_device->StretchCopy(r.source, r.sourceRect, separate.get(), r.destinationRect,
                              MakeConvertShaderDescriptor(shader_convert::kCopy, r.writeMask, false, false), false);
    EXPECT_EQ(windows_test::ReadBack(*s_device, *batched), windows_test::ReadBack(*s_device, *separate));
}

TEST_F(Device11Draws, ColourClipTargetLivesAcrossDrawsAndResolvesItsGrownArea) {
    GSDevice11& d = *s_device;
    auto color = target();
    DrawBuilder first(color.get());
    first.rect({0, 0, 8, 8}, 0xFF000010);
    GSHWDrawPacket& a = first.done();
    // This key field is what makes the device create the clip target. It stays in colclipTarget
    // after the draw, for later draws to go on with.
    SetPixelKeyField(a.ps, ps_field::kColclipHw, 1);
    a.drawarea = {0, 0, 8, 8};
    d.ExecuteHWDraw(a);
    GSTexture* clip = d.colclipTarget;
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(a.colclip_update_area, (GSRect{0, 0, 8, 8}));

    DrawBuilder second(color.get());
    second.rect({16, 16, 24, 24}, 0xFF000010);
    GSHWDrawPacket& b = second.done();
    b.drawarea = {16, 16, 24, 24};
    // The device keeps the clip target, but the area to resolve travels in the packets, so each
    // packet has to be given the area of the one before. {0, 0, 8, 8} joined with {16, 16, 24, 24}
    // gives {0, 0, 24, 24}.
    b.colclip_update_area = a.colclip_update_area;
    d.ExecuteHWDraw(b);
    EXPECT_EQ(d.colclipTarget, clip);
    EXPECT_EQ(b.colclip_update_area, (GSRect{0, 0, 24, 24}));

    // An early resolve writes the grown area back first and ends the clip target.
    DrawBuilder third(color.get());
    third.rect({40, 40, 48, 48}, 0xFF000010);
    GSHWDrawPacket& c = third.done();
    // Mode 4 asks for the resolve ahead of this draw. The packet leaves kColclipHw alone, so no
    // new clip target replaces the one that ends.
    c.colclip_mode = 4;
    c.colclip_update_area = b.colclip_update_area;
    const double copies = counter(kTextureCopies);
    d.ExecuteHWDraw(c);
    EXPECT_EQ(d.colclipTarget, nullptr);
    EXPECT_EQ(counter(kTextureCopies), copies + 1);
    // The stand-in resolve writes red 8 over the area it resolves.
    EXPECT_EQ(pixel(*color, 20, 20) & 0xFF, 8u);
    // x 30 lies outside the grown area, which ends at 24, so the cleared red of 0 must survive.
    // The point at (20, 20) lies inside it.
    EXPECT_EQ(pixel(*color, 30, 2) & 0xFF, 0u);
}

TEST_F(Device11Draws, ConvertOnlyInitialisesTheWholeClipTarget) {
    GSDevice11& d = *s_device;
    auto color = target();
    DrawBuilder draw(color.get());
    draw.rect({0, 0, 4, 4}, 0xFF000000);
    GSHWDrawPacket& packet = draw.done();
    SetPixelKeyField(packet.ps, ps_field::kColclipHw, 1);
    // Mode 1 is the convert-only draw. The draw area is just 4 by 4 pixels, so a texel far from it
    // tells whether the whole target was set.
    packet.colclip_mode = 1;
    packet.drawarea = {0, 0, 4, 4};
    d.ExecuteHWDraw(packet);
    ASSERT_NE(d.colclipTarget, nullptr);
    GSTexture11& clip = *static_cast<GSTexture11*>(d.colclipTarget);
    // The stand-in initialisation writes red 7 (of 255) everywhere, outside the draw area too.
    const std::vector<uint8_t> bytes = windows_test::ReadBack(d, clip);
    // Four 16-bit channels take eight bytes per texel; otherwise four bytes are assumed. The
    // offset of texel (60, 60) depends on this.
    const size_t texel = clip.format == kUNorm16Color || clip.format == kHalfColor ? 8 : 4;
    const size_t farTexel = (size_t{60} * kSize + 60) * texel;
    uint16_t red = 0;
    std::memcpy(&red, &bytes[farTexel], 2);
    // 7 of 255 scaled to 16 bits is 7 * 257 = 1799. In the other formats the two bytes are no
    // plain 16-bit fraction, so only a non-zero value is asked for.
    if (clip.format == kUNorm16Color)
        EXPECT_EQ(red, (7 * 65535 + 127) / 255);
    else
        EXPECT_NE(red, 0);
    // The device is shared, so the pointer is cleared as the texture goes back to the pool.
    // Otherwise the next test would begin with a live clip target.
    d.ReturnTextureToPool(std::exchange(d.colclipTarget, nullptr));
}

TEST_F(Device11Draws, FeedbackCopiesCoverTheAreasTheDrawReadsAndWrites) {
    GSDevice11& d = *s_device;
    // Larger than the usual target, to hold two areas that lie far apart.
    auto color = make(gs_texture_usage::kRenderTarget, kColor, 128, 128);
    d.DeferColorClear(color.get(), 0);
    DrawBuilder draw(color.get());
    draw.rect({0, 0, 10, 10}, 0xFFFFFFFF);
    GSHWDrawPacket& packet = draw.done();
    packet.source_texture = color.get();
    packet.tex_hazard = 1;
    packet.require_one_barrier = 1;
    packet.drawarea = {0, 0, 10, 10};
    // Draw and sample areas are 100 pixels each, while one rectangle around both would be 110 by
    // 110 = 12100. Two separate copies are cheaper.
    packet.samplearea = {100, 100, 110, 110};
    double copies = counter(kTextureCopies);
    d.ExecuteHWDraw(packet);
    EXPECT_EQ(counter(kTextureCopies), copies + 2);
    // Now the union is {0, 0, 12, 12}, 144 pixels against 200 for the two areas apart, so a single
    // copy does.
    packet.samplearea = {2, 2, 12, 12};  // the union copies no more than the two areas
    copies = counter(kTextureCopies);
    d.ExecuteHWDraw(packet);
    EXPECT_EQ(counter(kTextureCopies), copies + 1);
}

TEST_F(Device11Draws, FullBarrierDrawsBatchByBatch) {
    GSDevice11& d = *s_device;
    auto color = target();
    DrawBuilder draw(color.get());
    draw.rect({0, 0, 8, 8}, 0xFF0000FF).rect({8, 0, 16, 8}, 0xFF00FF00).rect({16, 0, 24, 8}, 0xFFFF0000);
    GSHWDrawPacket& packet = draw.done();
    SetPixelKeyField(packet.ps, ps_field::kFbMask, 1);  // reads the target: needs a copy
    packet.require_full_barrier = 1;
    // Two primitives per batch, the two triangles of one rectangle. The packet stores only
    // pointers to these vectors, so they must live until the last draw.
    const std::vector<uint64_t> batchSizes = {2, 2, 2};
    const std::vector<GSRect> batchBounds = {{0, 0, 8, 8}, {8, 0, 16, 8}, {16, 0, 24, 8}};
    packet.batch_sizes = &batchSizes;
    packet.batch_bounds = &batchBounds;
    for (const bool barriers : {true, false}) {
        SCOPED_TRACE(barriers ? "with texture barriers" : "without");
        d.SetFeature(gs_device_feature::kFramebufferCopy, barriers);
        const double copies = counter(kTextureCopies), draws = counter(kDrawCalls);
        d.ExecuteHWDraw(packet);
        // With the feature on, each batch first gets a fresh copy of the target, three in all;
        // with it off no copy is made. The split into three draws stays the same.
        EXPECT_EQ(counter(kTextureCopies), copies + (barriers ? 3 : 0));
        EXPECT_EQ(counter(kDrawCalls), draws + 3);
        // Each batch drew its own rectangle: the index ranges follow each other.
        EXPECT_EQ(pixel(*color, 4, 4), 0xFF0000FFu);
        EXPECT_EQ(pixel(*color, 12, 4), 0xFF00FF00u);
        EXPECT_EQ(pixel(*color, 20, 4), 0xFFFF0000u);
    }
}

TEST_F(Device11Draws, BlendMultiPassAndAlphaSecondPassDrawOnceEach) {
    auto color = target();
    DrawBuilder draw(color.get());
    draw.rect({0, 0, 8, 8}, 0xFF0000FF);
    GSHWDrawPacket& packet = draw.done();
    packet.blend_multi_pass.flags = 1;
    packet.alpha_second_pass.flags = 1;
    packet.alpha_second_pass.colormask = 0xF;
    // The second pass carries its own depth state, colour mask and pixel key. The three draws
    // counted below are the main one, the blend pass and this one.
    packet.alpha_second_pass.depth.bits = 1;
    SetPixelKeyField(packet.alpha_second_pass.ps, ps_field::kTfx, 4);
    packet.alpha_second_pass.ps_aref = 0.5f;
    const double draws = counter(kDrawCalls);
    s_device->ExecuteHWDraw(packet);
    EXPECT_EQ(counter(kDrawCalls), draws + 3);
    // The second pass's reference went into the pixel constants for its upload.
    EXPECT_EQ(packet.cb_ps.FogColor_AREF[3], 0.5f);
}

TEST_F(Device11Draws, DroppedDrawsGiveBackEveryTexture) {
    GSDevice11& d = *s_device;
    auto color = target();
    DrawBuilder draw(color.get());
    draw.rect({0, 0, 8, 8}, 0xFF0000FF);
    GSHWDrawPacket& packet = draw.done();
    packet.destination_alpha = 3;  // takes the primitive-id image first
    // One vertex more than the stream can hold, 1048577, so the failure comes after the image has
    // been taken.
    std::vector<GSVertexGuest> tooMany(kStreamVertexBytes / sizeof(GSVertexGuest) + 1);
    packet.vertex_array = tooMany.data();
    packet.vertex_count = static_cast<uint32_t>(tooMany.size());
    gs_test::LogCapture log;
    d.ExecuteHWDraw(packet);     // the first drop adds the image it made to the pool
    d.ExpireIdlePoolTextures();  // a texture given back is taken again in a later frame
    const size_t pool = pooled();
    d.ExecuteHWDraw(packet);
    EXPECT_EQ(pooled(), pool);
    EXPECT_NE(log.find("D3D11: Failed to upload vertices (1048577)"), -1);

    d.ExpireIdlePoolTextures();
    // Makes the next index reservation fail. The vertices are valid again from here on, so the
    // draw gets past the vertex upload and fails one step later, with the image already in use.
    d.TestControls().failIndexReservations = 1;
    packet.vertex_array = draw.vertices.data();
    packet.vertex_count = static_cast<uint32_t>(draw.vertices.size());
    d.ExecuteHWDraw(packet);
    EXPECT_EQ(pooled(), pool);
    EXPECT_NE(log.find("D3D11: Failed to upload indices (6)"), -1);

    // Pulled indices (triangle AA1 expansion) that do not fit drop the draw instead of drawing stale ones.
    std::vector<uint16_t> manyIndices(kStreamIndexCount + 1);
    packet.destination_alpha = 0;
    packet.vs.bits = 5 << 4;
    packet.index_array = manyIndices.data();
    packet.index_count = static_cast<uint32_t>(manyIndices.size());
    const double draws = counter(kDrawCalls);
    d.ExecuteHWDraw(packet);
    EXPECT_EQ(counter(kDrawCalls), draws);
    EXPECT_NE(log.find("D3D11: Failed to upload indices (8388609)"), -1);
}

TEST_F(Device11Draws, ReservationFailuresDrawNothing) {
    auto source = target(0xFFFFFFFF), into = target(0xFF000000);
    // Fails the next vertex reservation only. Besides the unchanged draw count, the target must
    // still show its clear colour.
    s_device->TestControls().failVertexReservations = 1;
    const double draws = counter(kDrawCalls);
    s_device->StretchCopy(source.get(), {0, 0, 1, 1}, into.get(), {0, 0, kSize, kSize},
                          MakeConvertShaderDescriptor(shader_convert::kCopy, 0xF, false, false), false);
    EXPECT_EQ(counter(kDrawCalls), draws);
    EXPECT_EQ(pixel(*into, 8, 8), 0xFF000000u);
}

// The primitive-id destination-alpha draw needs SV_PrimitiveID for its first pass, which Wine's compiler
// rejects: the draw is dropped before anything is drawn or taken from the pool, and the next draw is whole.
TEST_F(Device11Draws, APrimitiveIdDrawWithoutItsShaderIsDroppedCleanly) {
    auto color = target(0xFF000000);
    DrawBuilder draw(color.get());
    draw.rect({0, 0, 8, 8}, 0xFF0000FF);
    GSHWDrawPacket& packet = draw.done();
    packet.destination_alpha = 3;
    packet.drawarea = {0, 0, 8, 8};
    const size_t pool = pooled();
    // Both primitive-id passes are tried, each with its own pixel key. The draw count is taken
    // again in every round, while the pool must stay at the size it had before the first.
    for (const uint32_t datePass : {1u, 2u}) {
        SetPixelKeyField(packet.ps, ps_field::kDate, datePass);
        const double draws = counter(kDrawCalls);
        s_device->ExecuteHWDraw(packet);
        EXPECT_EQ(counter(kDrawCalls), draws) << "PS_DATE " << datePass;
        EXPECT_EQ(pooled(), pool);
        EXPECT_EQ(pixel(*color, 4, 4), 0xFF000000u);
    }
    // Reuses the same packet with destination alpha off: a good draw right after the drops shows
    // that they left no state behind that spoils it.
    SetPixelKeyField(packet.ps, ps_field::kDate, 0);
    packet.destination_alpha = 0;
    s_device->ExecuteHWDraw(packet);
    EXPECT_EQ(pixel(*color, 4, 4), 0xFF0000FFu);
}

// A device whose compiler has no discard (as Wine's): the DATM marks are missing, set-up goes on with one
// warning each, and a stencil destination-alpha draw is dropped; a draw whose pixel shader fails is skipped.
TEST_F(Device11Draws, MissingShadersDropTheirDrawsCleanly) {
    windows_test::TestWindow window(kSize, kSize, 200, 100);
    GSDevice11 device;
    // Attached, with its failures listed, before InitializeDevice, because the DATM shaders are
    // compiled during set-up. A separate device is used so the missing shaders do not reach the
    // suite's shared one.
    windows_test::RecordingCompiler compiler(device);
    for (const char* entry : {"ps_datm0", "ps_datm1", "ps_datm0_rta_correction", "ps_datm1_rta_correction"})
        compiler.failures[entry] = "error X3000: discard is not supported";
    gs_test::LogCapture log;
    ASSERT_TRUE(device.InitializeDevice(gs_vsync_mode::kFifo, false));
    size_t warnings = 0;
    for (const std::string& line : log.lines())
        if (line.find("unavailable with this compiler") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 4u);
    EXPECT_NE(log.find("D3D11: shader 'ps_datm0' unavailable with this compiler"), -1);

    {
        // The textures live in this block so that they are gone before ShutdownDevice.
        auto color = std::unique_ptr<GSTexture>(
            device.AllocateTexture(gs_texture_usage::kRenderTarget, kSize, kSize, 1, kColor));
        auto depth = std::unique_ptr<GSTexture>(
            device.AllocateTexture(device.DepthStencilUsage(), kSize, kSize, 1, kDepthStencil));
        device.DeferDepthClear(depth.get(), 0.5f);
        DrawBuilder draw(color.get(), depth.get());
        draw.rect({0, 0, 8, 8}, 0xFF0000FF, 0x40000000);
        GSHWDrawPacket& packet = draw.done();
        packet.destination_alpha = 1;
        const size_t pool = device.texturePool.size() + device.targetPool.size();
        const double draws = counter(kDrawCalls);
        device.ExecuteHWDraw(packet);
        EXPECT_NE(log.find("D3D11: DATE stencil pass unavailable, draw dropped"), -1);
        EXPECT_EQ(counter(kDrawCalls), draws);
        EXPECT_EQ(device.texturePool.size() + device.targetPool.size(), pool);

        // Without a pixel shader the draw would still write depth: it is skipped.
        compiler.failures["ps_main"] = "error X3000: scripted";
        // Kept for the probe below. From here on the compiler refuses ps_main, so the probe can
        // draw only with a key whose shader was made earlier.
        const PixelShaderKey drawn = packet.ps;
        packet.destination_alpha = 0;
        packet.depth.bits = 0x1 | 0x4;                   // always, depth write: 0.25 over the 0.5
        SetPixelKeyField(packet.ps, ps_field::kAa1, 1);  // a key no draw made before
        device.ExecuteHWDraw(packet);
        EXPECT_EQ(counter(kDrawCalls), draws);
        // Depth 0.4 fails greater-or-equal against the 0.5 that stayed.
        DrawBuilder check(color.get(), depth.get());
        // 0x66666666 / 2^32 is 0.4. Had the skipped draw written its 0.25, this white rectangle
        // would pass and show; against 0.5 it is rejected.
        check.rect({0, 0, 8, 8}, 0xFFFFFFFF, 0x66666666);
        GSHWDrawPacket& probe = check.done();
        probe.ps = drawn;
        probe.depth.bits = 0x2;
        device.DeferColorClear(color.get(), 0xFF000000);
        device.ExecuteHWDraw(probe);
        // The probe has to be counted as a draw, so that the black pixel below means a failed
        // depth test and not another skipped draw.
        EXPECT_EQ(counter(kDrawCalls), draws + 1);
        const std::vector<uint8_t> bytes = windows_test::ReadBack(device, *static_cast<GSTexture11*>(color.get()));
        uint32_t value = 0;
        std::memcpy(&value, bytes.data(), 4);
        EXPECT_EQ(value, 0xFF000000u);
    }
    device.ShutdownDevice();
}

// Without the FXAA source the pass copies its source, so the output chain never shows a black frame.
TEST(Device11Fxaa, AMissingShaderCopiesTheSource) {
    // A resource folder of its own, since a shader file is deleted from it; the suite's folder
    // must stay complete.
    windows_test::ResourceFolder resources(windows_test::DeviceResources(),
                                           {{"shaders/dx11/tfx.fx", mechanicsShader()}});
    // Removed before the device is initialised, so that it is absent at whatever point the device
    // looks for it.
    std::filesystem::remove(std::filesystem::path(resources.path()) / "shaders/common/fxaa.fx");
    windows_test::RendererEnvironment environment(resources.path());
    GSDevice11 device;
    ASSERT_TRUE(device.InitializeDevice(gs_vsync_mode::kFifo, false));
    {
        const auto make = [&](uint32_t color) {
            auto t = std::unique_ptr<GSTexture11>(
                static_cast<GSTexture11*>(device.AllocateTexture(gs_texture_usage::kRenderTarget, 16, 16, 1, kColor)));
            device.DeferColorClear(t.get(), color);
            return t;
        };
        // Green into red: the first byte is red, 255 in the destination's clear and 0 after any
        // copy, so one byte is enough to tell them apart.
        auto source = make(0xFF00FF00), destination = make(0xFF0000FF);
        gs_test::LogCapture log;
        device.DoFXAA(source.get(), destination.get());
        EXPECT_NE(log.find("D3D11: FXAA shader is missing"), -1);
        // The stand-in COPY writes black: the copy ran in place of FXAA over the destination's red.
        const std::vector<uint8_t> bytes = windows_test::ReadBack(device, *destination);
        EXPECT_EQ(bytes[0], 0) << "the destination's red clear was not drawn over";
    }
    // Runs after the block above has deleted both textures, while the device still exists.
    device.ShutdownDevice();
}
