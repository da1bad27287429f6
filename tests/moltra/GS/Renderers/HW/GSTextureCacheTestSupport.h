#pragma once

// The hardware renderer's texture cache on the headless device, with the small helpers its tests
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

// Two patterns that differ at every pixel: what a target's texture holds, and what local memory held before.
inline uint32_t TargetTexel(int32_t x, int32_t y) {
    return 0xC0000000u | uint32_t(y * 7 + 3) << 16 | uint32_t(x * 5 + 1) << 8 | uint32_t(x ^ y) << 3;
}
inline uint32_t MemoryBefore(int32_t x, int32_t y) {
    return 0x3F000000u ^ uint32_t(x * 131 + y * 17) * 0x01010101u;
}

// The destination half of BITBLTBUF, as an upload-log record names it.
inline GIFRegBITBLTBUF Destination(uint32_t dbp, uint32_t dbw, uint32_t dpsm) {
    return {uint64_t{dbp & 0x3FFF} << 32 | uint64_t{dbw & 0x3F} << 48 | uint64_t{dpsm & 0x3F} << 56};
}

// The hardware renderer with the upscale factor a test sets.
class ScaledRendererHW : public GSRendererHW {
public:
    float UpscaleFactor() override { return upscale; }
    float upscale = 1.0f;
};

class TextureCacheTest : public HeadlessDeviceTest {
protected:
    void SetUp() override {
        HeadlessDeviceTest::SetUp();
        auto shell = std::make_unique<ScaledRendererHW>();
        renderer = shell.get();
        ActiveGSRenderer = std::move(shell);
        cache = ActiveTextureCache.get();
        memory = &ActiveGSRenderer->localMemory;
    }
    void TearDown() override {
        // Whatever a test did to its targets, each list's copies of their block ranges kept up.
        if (cache) {
            for (const GSTextureCache::TargetList& list : cache->targetLists) EXPECT_TRUE(list.CopiesCurrent());
        }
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

    // Entered in the upload log as the GS core enters a transfer (kind 0), a move (1) or a GPU clear (3).
    void LogUpload(uint32_t dbp, uint32_t dbw, uint32_t dpsm, const GSRect& rect, uint32_t kind, uint64_t drawNumber) {
        renderer->uploads.push_back({Destination(dbp, dbw, dpsm), drawNumber, rect, kind, 0});
    }

    static GSTextureHeadless& Headless(GSTexture* t) { return static_cast<GSTextureHeadless&>(*t); }

    // Every texel of the texture becomes texel(x, y) (RGBA8 colour textures, or a float depth's bits).
    static void FillTexture(GSTexture* t, const std::function<uint32_t(int32_t, int32_t)>& texel) {
        GSTextureHeadless& h = Headless(t);
        h.CommitClear();
        for (int32_t y = 0; y < t->height; ++y)
            for (int32_t x = 0; x < t->width; ++x) {
                const uint32_t v = texel(x, y);
                std::memcpy(h.BlockAt(0, x, y), &v, 4);
            }
    }
    static uint32_t TexelOf(GSTexture* t, int32_t x, int32_t y) {
        uint32_t v;
        std::memcpy(&v, Headless(t).BlockAt(0, x, y), 4);
        return v;
    }

    // The targets of one list, front first.
    std::vector<GSTextureCache::Target*> ListOf(int32_t type) const {
        std::vector<GSTextureCache::Target*> out;
        const auto& list = cache->targetLists[type];
        for (uint16_t i = list.First(); i != FastList<GSTextureCache::Target*>::kEnd; i = list.Next(i))
            out.push_back(list.Value(i));
        return out;
    }

    GSTextureCache* cache = nullptr;
    GSLocalMemory* memory = nullptr;
    ScaledRendererHW* renderer = nullptr;
};

}  // namespace testing_support
