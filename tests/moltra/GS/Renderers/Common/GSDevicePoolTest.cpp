/*
 * Checks how the device reuses textures through its pools: a request takes a matching idle texture
 * or allocates one, and a returned texture goes to the front of its list and counts towards
 * poolMemory. ExpireIdlePoolTextures stands for the end of a frame; it ages the entries, which
 * makes them reusable and in time destroys them. A texture that was taken out belongs to the
 * caller, so the tests either hold it in a unique_ptr or return it. List sizes, poolMemory and the
 * count of recorded allocations show which path a request took.
 */
#include <gtest/gtest.h>

#include <memory>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/DeviceTestSupport.h"

namespace {

using testing_support::HeadlessDeviceTest;
using testing_support::LogCapture;

class GSDevicePool : public HeadlessDeviceTest {
protected:
    // Requests a one-level sampled texture. The caller owns the result and has to return or delete
    // it.
    GSTexture* Sampled(int32_t w = 8, int32_t h = 8, bool reuseCurrent = false) {
        return device->TakeFromPoolOrAllocate(gs_texture_usage::kSampled, w, h, 1, gs_texture_format::kColor, false,
                                              reuseCurrent);
    }
    // Counts recorded surface creations; an unchanged count means that a request was met from the
    // pool.
    size_t Allocations() const { return CallsOf(0).size(); }
};

TEST_F(GSDevicePool, RequestsAreClampedToOnePixelAndTheMaximumSize) {
    device->maxTextureSize = 1000;
    std::unique_ptr<GSTexture> empty(Sampled(0, 0));
    EXPECT_EQ(empty->width, 1);
    EXPECT_EQ(empty->height, 1);
    // 5000 is cut to the limit of 1000 set above, and -3 is raised to 1.
    std::unique_ptr<GSTexture> large(Sampled(5000, -3));
    EXPECT_EQ(large->width, 1000);
    EXPECT_EQ(large->height, 1);
}

TEST_F(GSDevicePool, TexturesReturnedThisFrameAreSkippedUntilTheListHolds300) {
    GSTexture* first = Sampled();
    device->ReturnTextureToPool(first);
    std::unique_ptr<GSTexture> fresh(Sampled());
    EXPECT_NE(fresh.get(), first);  // returned this frame: a new surface instead
    EXPECT_EQ(device->texturePool.size(), 1);

    // With reuse-current the most recently returned match is taken.
    GSTexture* second = Sampled();
    // The list now holds two 8 x 8 textures of this frame, with second in front of first.
    device->ReturnTextureToPool(second);
    GSTexture* reused = Sampled(8, 8, true);
    EXPECT_EQ(reused, second);
    device->ReturnTextureToPool(reused);

    // From 300 entries on, the first skipped match is taken rather than making another surface.
    while (device->texturePool.size() < GSDevice::kPoolEvictionThreshold) device->ReturnTextureToPool(Sampled(4, 4));
    // With 300 entries listed, this request is itself met by a skipped 8 x 8 match. That texture
    // comes straight back at the front, so the list stays at 300.
    device->ReturnTextureToPool(Sampled());  // now the front entry of the matching kind
    GSTexture* front = device->texturePool.Value(device->texturePool.First());
    // Read after the filling, so that it covers just the requests that follow.
    const size_t before = Allocations();
    GSTexture* taken = Sampled();
    EXPECT_EQ(taken, front);
    EXPECT_EQ(Allocations(), before);
    device->ReturnTextureToPool(taken);

    // A texture returned in an earlier frame is taken at once.
    device->ExpireIdlePoolTextures();
    std::unique_ptr<GSTexture> old(Sampled());
    EXPECT_EQ(Allocations(), before);
}

TEST_F(GSDevicePool, AgeingDestroysTexturesAtTheirPoolsAgeLimit) {
    struct Case {
        uint8_t usage;
        uint32_t limit;
    };
    // A sampled texture survives 9 expiries and goes at the 10th; a render target survives 19 and
    // goes at the 20th.
    for (const Case c : {Case{gs_texture_usage::kSampled, 10}, Case{gs_texture_usage::kRenderTarget, 20}}) {
        SCOPED_TRACE(c.limit);
        // Starts each case from empty pools, so that the final size and memory checks see the one
        // texture returned here.
        device->EmptyTexturePool();
        device->ReturnTextureToPool(
            device->TakeFromPoolOrAllocate(c.usage, 16, 16, 1, gs_texture_format::kColor, false, true));
        // The sampled usage is 0 and selects the texture pool; a render target is kept in the
        // target pool.
        FastList<GSTexture*>& list = c.usage ? device->targetPool : device->texturePool;
        for (uint32_t age = 1; age < c.limit; ++age) device->ExpireIdlePoolTextures();
        EXPECT_EQ(list.size(), 1);
        device->ExpireIdlePoolTextures();
        EXPECT_EQ(list.size(), 0);
        EXPECT_EQ(device->poolMemory, 0);
    }
}

TEST_F(GSDevicePool, AnAllocationFailureEmptiesThePoolsAndRetriesOnce) {
    LogCapture log;
    // Gives the purge something to remove; at 32 x 32 it cannot serve the 64 x 16 request.
    device->ReturnTextureToPool(Sampled(32, 32));
    device->FailNextAllocations(1);
    std::unique_ptr<GSTexture> retried(Sampled(64, 16));
    ASSERT_NE(retried, nullptr);
    EXPECT_TRUE(log.Contains("GS: Memory allocation failure for 64x16 texture. Purging pool and retrying."));
    EXPECT_EQ(device->texturePool.size(), 0);
    EXPECT_EQ(device->poolMemory, 0);

    // The second failure hits the retry as well, so the request ends with null rather than a third
    // attempt.
    device->FailNextAllocations(2);
    EXPECT_EQ(Sampled(64, 16), nullptr);
    EXPECT_TRUE(log.Contains("GS: Memory allocation failure for 64x16 texture after purging pool."));
}

TEST_F(GSDevicePool, MemoryCountsFourBytesPerPixelAndOneForFormat7) {
    device->ReturnTextureToPool(Sampled(10, 10));
    EXPECT_EQ(device->poolMemory, 400);
    // 10 x 10 at one byte adds 100 to the 400 already counted: both pools share one total, and the
    // three levels make no difference.
    GSTexture* r8 = device->TakeFromPoolOrAllocate(gs_texture_usage::kRenderTarget, 10, 10, 3,
                                                   gs_texture_format::kUNorm8, false, true);
    device->ReturnTextureToPool(r8);
    EXPECT_EQ(device->poolMemory, 500);  // levels are not counted
    // Reuse-current is needed because the texture was returned in this same frame; without it a
    // new surface would be made and the total would stay at 500.
    std::unique_ptr<GSTexture> back(Sampled(10, 10, true));
    EXPECT_EQ(device->poolMemory, 100);
}

TEST_F(GSDevicePool, RenderTargetFetchesAreClearedOrDiscarded) {
    GSTexture* t = device->ObtainRenderTarget(8, 8, gs_texture_format::kColor, true, true);
    EXPECT_EQ(t->state, GSTextureState::ClearPending);
    EXPECT_EQ(t->clearValue, 0u);
    // Imitates a target that has been drawn to, so the state seen after the next fetch must come
    // from the fetch itself.
    t->state = GSTextureState::Valid;
    t->clearValue = 0x12345678;
    device->ReturnTextureToPool(t);
    GSTexture* again = device->ObtainRenderTarget(8, 8, gs_texture_format::kColor, false, true);
    EXPECT_EQ(again, t);
    EXPECT_EQ(again->state, GSTextureState::Discarded);  // even though its contents were valid
    device->ReturnTextureToPool(again);

    // This is the one feature bit set, and it adds the feedback usage to the depth texture below.
    device->features = 1u << gs_device_feature::kDepthFeedback;
    std::unique_ptr<GSTexture> depth(device->ObtainDepthStencil(8, 8, true, false));
    EXPECT_EQ(depth->usage, gs_texture_usage::kDepthStencil | gs_texture_usage::kFeedback);
    EXPECT_EQ(depth->format, gs_texture_format::kDepthStencil);
    EXPECT_EQ(depth->state, GSTextureState::ClearPending);
}

TEST_F(GSDevicePool, AListThatCannotGrowDestroysTheReturnedTexture) {
    auto controls = std::make_shared<GSHeadlessControls>();
    // Builds textures directly, since from 300 entries on the pool would hand back one of its own
    // 1 x 1 textures and the list would stop growing.
    const auto make = [&] {
        return new GSTextureHeadless(controls, gs_texture_usage::kSampled, 1, 1, 1, gs_texture_format::kColor);
    };
    // All young (one frame), so nothing is evicted past 300 entries either.
    while (device->texturePool.size() < FastList<GSTexture*>::kMaxCapacity - 1) device->ReturnTextureToPool(make());
    // The list takes one entry less than its capacity, 65534, and each 1 x 1 texture counts 4
    // bytes.
    EXPECT_EQ(device->texturePool.capacity(), FastList<GSTexture*>::kMaxCapacity);
    EXPECT_EQ(device->poolMemory, 65534 * 4);

    // Reports its own destruction through a flag, because the pointer may not be read once the
    // pool has deleted the texture. The flag has to outlive the object.
    class Watched : public GSTextureHeadless {
    public:
        Watched(std::shared_ptr<GSHeadlessControls> c, bool& gone)
            : GSTextureHeadless(std::move(c), gs_texture_usage::kSampled, 1, 1, 1, gs_texture_format::kColor),
              m_gone(gone) {}
        ~Watched() override { m_gone = true; }

    private:
        bool& m_gone;
    };
    bool gone = false;
    // Ownership passes to the pool even when the list is full: the texture is deleted at once and
    // neither the size nor the memory total changes.
    device->ReturnTextureToPool(new Watched(controls, gone));
    EXPECT_TRUE(gone);
    EXPECT_EQ(device->texturePool.size(), 65534);
    EXPECT_EQ(device->poolMemory, 65534 * 4);
    // The list is still whole: every entry can be walked and destroyed.
    device->EmptyTexturePool();
    EXPECT_EQ(device->texturePool.size(), 0);
}

}  // namespace
