/*
 * Checks the lifetime and option handling of GSRendererHW on a headless device. Constructing a
 * renderer fills the global ActiveTextureCache and destroying it empties that global again, so the
 * tests that look at the cache depend on the order in which renderers come and go. The remaining
 * tests set ActiveGSOptions and check what the renderer derives from it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureReplacementsState.h"
#include "tests/moltra/GS/Renderers/DeviceTestSupport.h"

namespace {

using testing_support::HeadlessDeviceTest;

class RendererObject : public HeadlessDeviceTest {
protected:
    // A renderer still held in the global goes before the base fixture's teardown, because its
    // destruction also releases the texture cache.
    void TearDown() override {
        ActiveGSRenderer.reset();
        HeadlessDeviceTest::TearDown();
    }
};

TEST_F(RendererObject, ConstructionMakesItsCacheOpensReplacementsOnceAndClearsTheDrawRecord) {
    // The open count is cumulative, so the test compares against its value before construction.
    const uint32_t opened = GSTextureReplacements::detail::Names().openCount;
    ActiveGSOptions.HardwareMipmapping = 0;
    auto renderer = std::make_unique<GSRendererHW>();

    EXPECT_NE(ActiveTextureCache, nullptr);
    EXPECT_EQ(GSTextureReplacements::detail::Names().openCount, opened + 1);
    EXPECT_EQ(renderer->mipmapEnabled, 0);
    EXPECT_EQ(renderer->swPrimitiveHook, &GSRendererHW::SwPrimitiveHook);
    EXPECT_EQ(renderer->overlapDrawList.capacity(), GSRendererHW::kDrawListEntries);
    // Looking at raw bytes covers padding too, so the record has to be cleared as a whole; setting
    // its members one by one might not pass.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&renderer->drawPacket);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(GSHWDrawPacket), [](uint8_t b) { return b == 0; }));

    renderer.reset();
    EXPECT_EQ(ActiveTextureCache, nullptr);
}

TEST_F(RendererObject, ASecondRendererDestroysTheCacheLeftActive) {
    auto first = std::make_unique<GSRendererHW>();
    GSTextureCache::Target* target =
        ActiveTextureCache->AllocateTarget({uint64_t{1} << 14}, 64, 32, 1.0f, GSTextureCache::kColorTarget, true);
    ASSERT_NE(target, nullptr);
    GSTexture* texture = target->texture;
    // The first renderer goes while its cache stays active, as a cache made without a renderer would.
    std::unique_ptr<GSTextureCache> left = std::move(ActiveTextureCache);
    first.reset();
    // Kept for the address comparison only: the second constructor destroys this cache, so the
    // pointer must not be dereferenced afterwards.
    GSTextureCache* leftCache = left.get();
    ActiveTextureCache = std::move(left);
    // Counted after the first renderer is gone, so the one extra entry later comes from the old
    // cache's destruction.
    const uint16_t pooledBefore = device->targetPool.size();

    auto second = std::make_unique<GSRendererHW>();
    EXPECT_NE(ActiveTextureCache.get(), leftCache);
    // The old cache's target went back to the device pool when the cache was destroyed.
    EXPECT_EQ(device->targetPool.size(), pooledBefore + 1);
    bool pooled = false;
    for (uint16_t i = device->targetPool.First(); i != FastList<GSTexture*>::kEnd; i = device->targetPool.Next(i))
        pooled |= device->targetPool.Value(i) == texture;
    EXPECT_TRUE(pooled);
}

TEST_F(RendererObject, TextureCoordinateOffsetsComeFromTheTwoOptions) {
    struct Case {
        int32_t a, b;
        float x, y;
        bool enabled;
    };
    // A positive option is divided by -1000 on its own axis: 500 gives -0.5 and 250 gives -0.25.
    // Negative values such as -3 count as zero and leave the offsets disabled.
    const Case cases[] = {{0, 0, 0.0f, 0.0f, false}, {500, 0, -0.5f, 0.0f, true}, {-3, 0, 0.0f, 0.0f, false},
                          {0, -3, 0.0f, 0.0f, false}, {0, 250, 0.0f, -0.25f, true}};
    auto renderer = std::make_unique<GSRendererHW>();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
        ActiveGSOptions.HwDrawOffsetA = c.a;
        ActiveGSOptions.HwDrawOffsetB = c.b;
        renderer->ApplyOptionOffsets();
        EXPECT_EQ(renderer->texCoordOffsetX, c.x);
        EXPECT_EQ(renderer->texCoordOffsetY, c.y);
        EXPECT_EQ(renderer->texCoordOffsetEnabled, c.enabled);
    }
    renderer.reset();
    ActiveGSOptions.HwDrawOffsetA = 500;
    EXPECT_EQ(std::make_unique<GSRendererHW>()->texCoordOffsetX, -0.5f);  // the constructor applies them too
}

TEST_F(RendererObject, UpscalingIsActiveForAnyMultiplierButExactlyOne) {
    auto renderer = std::make_unique<GSRendererHW>();
    // NaN is unequal to 1, so it counts as active, which a greater-than test would miss.
    // 1.0000001f rounds to the next float above 1, so no tolerance is allowed.
    const struct {
        float multiplier;
        bool active;
    } cases[] = {{1.0f, false}, {2.0f, true}, {std::numeric_limits<float>::quiet_NaN(), true}, {1.0000001f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.multiplier);
        ActiveGSOptions.UpscaleMultiplier = c.multiplier;
        EXPECT_EQ(renderer->UpscalingActive(), c.active);
    }
}

TEST_F(RendererObject, TeardownPurgesTheCache) {
    auto renderer = std::make_unique<GSRendererHW>();
    ActiveTextureCache->AllocateTarget({0}, 64, 32, 1.0f, GSTextureCache::kDepthTarget, true);
    // Without this check the final expectation would also pass if no target had been listed.
    ASSERT_FALSE(ActiveTextureCache->targetLists[GSTextureCache::kDepthTarget].empty());
    renderer->Teardown();
    EXPECT_TRUE(ActiveTextureCache->targetLists[GSTextureCache::kDepthTarget].empty());
}

}  // namespace
