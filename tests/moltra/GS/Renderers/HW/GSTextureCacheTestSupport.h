#pragma once

// A texture cache on the hardware renderer's shell and the headless device, with the small helpers its tests
// share: targets entered as the cache's target creation enters them, local-memory writes and reads, and the
// sums the memory counters must equal.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSSwizzle.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "tests/moltra/GS/Renderers/DeviceTestSupport.h"

namespace testing_support {

inline uint64_t Tex0(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t tw = 10, uint32_t th = 10) {
    return uint64_t{bp} | uint64_t{bw} << 14 | uint64_t{psm} << 20 | uint64_t{tw} << 26 | uint64_t{th} << 30;
}

class TextureCacheTest : public HeadlessDeviceTest {
protected:
    void SetUp() override {
        HeadlessDeviceTest::SetUp();
        ActiveGSRenderer = std::make_unique<GSRendererHW>();
        ActiveTextureCache = std::make_unique<GSTextureCache>(*ActiveGSRenderer);
        cache = ActiveTextureCache.get();
        memory = &ActiveGSRenderer->localMemory;
    }
    void TearDown() override {
        ActiveTextureCache.reset();
        ActiveGSRenderer.reset();
        HeadlessDeviceTest::TearDown();
    }

    // A target of w x h GS pixels made by the cache's own creation, valid over all of it.
    GSTextureCache::Target* MakeTarget(uint32_t bp, uint32_t bw, uint32_t psm, int32_t w, int32_t h,
                                       int32_t type = GSTextureCache::kColorTarget, float scale = 1.0f) {
        GSTextureCache::Target* t = cache->AllocateTarget({Tex0(bp, bw, psm)}, w, h, scale, type, true);
        EXPECT_NE(t, nullptr);
        t->validRect = {0, 0, w, h};
        t->RecomputeEndBlock();
        return t;
    }

    // Writes value(x, y) to every pixel of rect in the buffer (bp, bw, psm).
    void WritePixels(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect,
                     const std::function<uint32_t(int32_t, int32_t)>& value) {
        const GSPixelFormatInfo& f = GSPixelFormatTable[psm];
        for (int32_t y = rect.top; y < rect.bottom; ++y)
            for (int32_t x = rect.left; x < rect.right; ++x) f.writePixel(*memory, x, y, value(x, y), bp, bw);
    }

    // The rectangle as the cache's upload reads it: RGBA8 rows through the format's reader.
    std::vector<uint32_t> ReadTexels(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect,
                                     uint64_t texa = uint64_t{0x80} << 32) {
        const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
        std::vector<uint32_t> out(static_cast<size_t>(w) * h);
        memory->ReadTextureRect(GSMakeBufferLayout(bp, bw, psm), rect, reinterpret_cast<uint8_t*>(out.data()), w * 4,
                                texa);
        return out;
    }

    // Every target and source in the cache, and the textures their records own.
    std::vector<GSTextureCache::Target*> Targets() const {
        std::vector<GSTextureCache::Target*> out;
        for (const auto& list : cache->targetLists)
            for (uint16_t i = list.First(); i != FastList<GSTextureCache::Target*>::kEnd; i = list.Next(i))
                out.push_back(list.Value(i));
        return out;
    }

    GSTextureCache* cache = nullptr;
    GSLocalMemory* memory = nullptr;
};

}  // namespace testing_support
