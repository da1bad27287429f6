/*
 * Tests the parts of the GPU device that do not depend on a graphics API, using headless textures
 * and a headless device that records its calls instead of drawing. Free functions are checked
 * directly; copies are checked by reading back the recorded shader descriptor, rectangles and
 * filter flag. The ImGui tests queue a request on a texture record, let the device process the
 * list, then look at the record's status, the texture's bytes and the texture pool.
 */
#include <gtest/gtest.h>

#include <imgui.h>

#include <cmath>
#include <limits>
#include <memory>

#include "platform/imgui/ImGuiTextures.h"
#include "tests/moltra/GS/Renderers/DeviceTestSupport.h"

namespace {

using testing_support::HeadlessDeviceTest;

// Every texture gets its own controls object, so the textures of one test share no state through
// it.
GSTextureHeadless makeTexture(uint8_t usage, uint8_t format) {
    return GSTextureHeadless(std::make_shared<GSHeadlessControls>(), usage, 4, 4, 1, format);
}

// With the last argument true the target takes over the source's clear value and becomes
// ClearPending. With false nothing is forced, and the result says whether the target already has a
// pending clear to the same value. The steps build on each other: the forced call sets up the
// match that the next one finds, and changing the source by one bit breaks it again.
TEST(GSDeviceClearState, PropagationAndComparison) {
    GSTextureHeadless source = makeTexture(gs_texture_usage::kRenderTarget, gs_texture_format::kColor);
    GSTextureHeadless target = makeTexture(gs_texture_usage::kRenderTarget, gs_texture_format::kColor);
    source.clearValue = 0xFF0000FF;
    EXPECT_FALSE(PropagateClearState(source, target, false));  // the destination has no pending clear
    EXPECT_TRUE(PropagateClearState(source, target, true));
    EXPECT_EQ(target.state, GSTextureState::ClearPending);
    EXPECT_EQ(target.clearValue, 0xFF0000FFu);
    EXPECT_TRUE(PropagateClearState(source, target, false));
    source.clearValue = 0xFF0000FE;
    EXPECT_FALSE(PropagateClearState(source, target, false));

    struct DepthCase {
        float source, target;
        bool same;
    };
    // Depth clears compare as floats, not as bits: 0.0 and -0.0 match although their bits differ,
    // while a NaN does not match even itself.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const DepthCase c : {DepthCase{0.0f, -0.0f, true}, DepthCase{0.5f, 0.5f, true}, DepthCase{nan, nan, false},
                              DepthCase{1.0f, 0.5f, false}}) {
        SCOPED_TRACE(c.source);
        GSTextureHeadless depthSource = makeTexture(gs_texture_usage::kDepthStencil, gs_texture_format::kDepthStencil);
        GSTextureHeadless depthTarget = makeTexture(gs_texture_usage::kDepthStencil, gs_texture_format::kDepthStencil);
        depthSource.SetClearDepth(c.source);
        depthTarget.SetClearDepth(c.target);
        // Without a pending clear on the target the comparison fails whatever the depths are, so
        // the matching cases would prove nothing.
        depthTarget.state = GSTextureState::ClearPending;
        EXPECT_EQ(PropagateClearState(depthSource, depthTarget, false), c.same);
    }
}

TEST(GSDeviceMips, MipCountForExtent) {
    struct Case {
        int32_t w, h, levels;
    };
    // The longer side decides: floor(log2(side)) + 1, capped at 7. So 100 x 50 gives 6 + 1 = 7, 63
    // x 2 gives 5 + 1 = 6, and 256 x 1 would give 9 but stops at 7.
    for (const Case c : {Case{1, 1, 1}, Case{256, 1, 7}, Case{100, 50, 7}, Case{64, 64, 7}, Case{63, 2, 6}}) {
        SCOPED_TRACE(c.w);
        EXPECT_EQ(MipCountForExtent(c.w, c.h), c.levels);
    }
}

using GSDeviceBase = HeadlessDeviceTest;

TEST_F(GSDeviceBase, ScratchCopyPicksTheShaderBySourceFormat) {
    struct Case {
        uint8_t format;
        uint32_t shader;
    };
    // Depth-like sources are copied as they are, while colour and primitive id sources go through
    // a converting shader. A format with no conversion still issues its copy, with 255 as the
    // shader.
    for (const Case c : {Case{gs_texture_format::kColor, 17}, Case{gs_texture_format::kDepthStencil, 1},
                         Case{gs_texture_format::kFloat32, 1}, Case{gs_texture_format::kPrimID, 22},
                         Case{gs_texture_format::kUNorm8, 255}}) {
        SCOPED_TRACE(int{c.format});
        std::unique_ptr<GSTexture> source(
            device->AllocateTexture(gs_texture_usage::kRenderTarget, 200, 100, 1, c.format));
        // Drops what the allocation recorded, so that the checks below see just the copy.
        device->ClearCalls();
        device->CopyRectToScratchTarget(source.get(), {20, 10, 120, 60});
        ASSERT_NE(device->scratchTarget, nullptr);
        EXPECT_EQ(device->scratchTarget->format, gs_texture_format::kFloat32);
        EXPECT_EQ(device->scratchTarget->width, 200);
        const std::vector<GSHeadlessCall> copies = CallsOf(7);
        ASSERT_EQ(copies.size(), 1u);
        // 0xF00 is the full write mask. The depth output bit 0x10000 stays clear even for shader
        // 17, because the scratch target is a float colour texture.
        EXPECT_EQ(copies[0].shader, 0xF00 | c.shader);
        // The source rectangle is normalised by the texture size, 20 / 200 = 0.1 and 60 / 100 =
        // 0.6, while the destination stays in pixels.
        EXPECT_EQ(copies[0].sourceRect, (GSRectF{0.1f, 0.1f, 0.6f, 0.6f}));
        EXPECT_EQ(copies[0].destinationRect, (GSRectF{20, 10, 120, 60}));
        EXPECT_FALSE(copies[0].flag);
        device->ReleaseScratchTarget();
        EXPECT_EQ(device->scratchTarget, nullptr);
    }
}

TEST_F(GSDeviceBase, ManyCopiesCarryEachRecordsMaskAndFilter) {
    std::unique_ptr<GSTexture> source(device->AllocateTexture(0, 8, 8, 1, gs_texture_format::kColor));
    std::unique_ptr<GSTexture> target(
        device->AllocateTexture(gs_texture_usage::kDepthStencil, 8, 8, 1, gs_texture_format::kDepthStencil));
    // The two records differ in their destination and in the filter, 1 then 0; both ask for write
    // mask 0x3.
    const GSStretchRecord records[2] = {{{0, 0, 1, 1}, {0, 0, 4, 4}, source.get(), 1, 0x3},
                                        {{0, 0, 1, 1}, {4, 4, 8, 8}, source.get(), 0, 0x3}};
    device->StretchCopyMany(records, 2, target.get(), shader_convert::kCopy);
    device->StretchCopyMany(records, 2, target.get(), shader_convert::kRgba8ToDepth32);
    // A count of zero must record nothing, so the total below is 2 + 2 + 0.
    device->StretchCopyMany(records, 0, target.get(), shader_convert::kCopy);
    const std::vector<GSHeadlessCall> copies = CallsOf(7);
    ASSERT_EQ(copies.size(), 4u);
    // A plain copy keeps the record's mask, 0x3 << 8, and gets no depth bit even though the target
    // is a depth texture. The conversion below does the reverse: it ignores the mask, writes 0xF,
    // and adds 0x10000 for depth and 0x20000 for the filtered record.
    EXPECT_EQ(copies[0].shader, 0x300u);
    EXPECT_EQ(copies[1].destinationRect, (GSRectF{4, 4, 8, 8}));
    EXPECT_EQ(copies[2].shader, 0x30F11u);  // depth output, and the record's filter as the option
    EXPECT_EQ(copies[3].shader, 0x10F11u);
}

class GSDeviceImGuiTextures : public HeadlessDeviceTest {
protected:
    // The device from the base class comes first, then the ImGui context, then the list; TearDown
    // undoes them in reverse.
    void SetUp() override {
        HeadlessDeviceTest::SetUp();
        ImGui::CreateContext();
        list = std::make_unique<ImGuiTextureList>();
        // The 24 bytes run from 0 to 115 and are all different, so a shifted row or pixel shows
        // up. The values 0xAA, 0xBB and 0xCC written later lie outside that range.
        for (uint32_t i = 0; i < 6 * 4; ++i) pixels.push_back(static_cast<uint8_t>(i * 5));
    }
    void TearDown() override {
        // Has to come while the list and the device still exist, since releasing updates the
        // records and returns their textures to the device's pool.
        device->ReleaseImGuiTextures();  // as the UI layer does when it shuts down
        list.reset();
        ImGui::DestroyContext();
        HeadlessDeviceTest::TearDown();
    }

    // The texture pixels of a row as bytes.
    std::vector<uint8_t> RowOf(ImGuiTextureRecord& record, int32_t y) {
        // Needs a record whose texture has been created; backendData is null before that and after
        // destruction.
        auto* t = static_cast<GSTextureHeadless*>(record.backendData);
        const uint8_t* row = t->BlockAt(0, 0, y);
        return {row, row + record.width * 4};
    }

    std::unique_ptr<ImGuiTextureList> list;
    std::vector<uint8_t> pixels;  // a 3 x 2 RGBA8 image
};

TEST_F(GSDeviceImGuiTextures, CreateUpdateAndDestroy) {
    ImGuiTextureRecord& record = list->AddImage(3, 2, pixels.data());
    ImGuiTextureRecord& idle = list->AddImage(2, 2, pixels.data());
    idle.status = ImGuiTextureStatus::WantUpdates;  // no texture yet: stays as it is
    device->UpdateImGuiTextures();
    ASSERT_NE(record.backendData, nullptr);
    EXPECT_EQ(record.status, ImGuiTextureStatus::Ok);
    EXPECT_EQ(record.texId, static_cast<GSTexture*>(record.backendData)->ApiHandle());
    // Row 1 starts at byte 12, after 3 pixels of 4 bytes.
    EXPECT_EQ(RowOf(record, 1), std::vector<uint8_t>(pixels.begin() + 12, pixels.end()));
    EXPECT_EQ(idle.status, ImGuiTextureStatus::WantUpdates);
    EXPECT_EQ(idle.backendData, nullptr);

    // An update goes through a mapping.
    record.ownedPixels[4] = 0xAA;
    // The rectangle is x, y, width, height: byte 4 belongs to pixel (1, 0), so a 1 x 1 area there
    // covers the change.
    list->RequestUpdate(record, {1, 0, 1, 1});
    device->ClearCalls();
    device->UpdateImGuiTextures();
    EXPECT_EQ(record.status, ImGuiTextureStatus::Ok);
    EXPECT_EQ(RowOf(record, 0)[4], 0xAA);
    EXPECT_EQ(CountOf(GSHeadlessCall::Object::Texture, "Map"), 1u);
    EXPECT_EQ(CountOf(GSHeadlessCall::Object::Texture, "UploadRect"), 0u);

    // Refused mappings fall back to one upload per row.
    record.ownedPixels[12] = 0xBB;
    record.ownedPixels[16] = 0xCC;
    device->RefuseMaps(true);
    list->RequestUpdate(record, {0, 0, 2, 2});
    device->ClearCalls();
    device->UpdateImGuiTextures();
    // One upload for each of the 2 rows in the rectangle. Bytes 12 and 16 are the first two pixels
    // of row 1, so the second upload must carry both.
    EXPECT_EQ(CountOf(GSHeadlessCall::Object::Texture, "UploadRect"), 2u);
    EXPECT_EQ(RowOf(record, 1)[0], 0xBB);
    EXPECT_EQ(RowOf(record, 1)[4], 0xCC);
    EXPECT_EQ(record.status, ImGuiTextureStatus::Ok);

    // Destroying gives the texture back to the pool.
    auto* texture = static_cast<GSTexture*>(record.backendData);
    list->RequestDestroy(record);
    device->UpdateImGuiTextures();
    EXPECT_EQ(record.status, ImGuiTextureStatus::Destroyed);
    EXPECT_EQ(record.texId, nullptr);
    EXPECT_EQ(record.backendData, nullptr);
    // The pointer was saved beforehand because the record's own is now null. Finding it at the
    // front of the pool shows that the texture was recycled, not deleted.
    EXPECT_EQ(device->texturePool.Value(device->texturePool.First()), texture);
}

TEST_F(GSDeviceImGuiTextures, ReleaseGivesEveryTextureBack) {
    ImGuiTextureRecord& a = list->AddImage(3, 2, pixels.data());
    ImGuiTextureRecord& b = list->AddImage(3, 2, pixels.data());
    device->UpdateImGuiTextures();
    device->ReleaseImGuiTextures();
    for (ImGuiTextureRecord* r : {&a, &b}) {
        EXPECT_EQ(r->status, ImGuiTextureStatus::Destroyed);
        EXPECT_EQ(r->backendData, nullptr);
    }
    // Both textures have the same size and format, yet each keeps its own pool entry.
    EXPECT_EQ(device->texturePool.size(), 2);
}

TEST_F(GSDeviceImGuiTextures, TheFontAtlasIdIsWrittenBack) {
    ImGuiTextureRecord& font = list->AddFontAtlas();
    EXPECT_GT(font.width, 0);
    EXPECT_EQ(font.bytesPerPixel, 4);
    EXPECT_EQ(font.status, ImGuiTextureStatus::WantCreate);
    device->UpdateImGuiTextures();
    EXPECT_NE(font.texId, nullptr);
    // ImGui's own font atlas must carry the same id as the record, or text would be drawn with a
    // texture the device does not know.
    EXPECT_EQ(ImGui::GetIO().Fonts->TexID, font.texId);
}

}  // namespace
