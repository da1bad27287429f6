// The demo's GS stream, recorded from the demo running in-process, replayed through the renderer layer with
// the hardware renderer on the headless device (backend 0). The demo keeps two 640 x 448 C_32 frame buffers at
// pages 0 and 140 and a Z_32 buffer at page 280 (demo/draw.s), draws into them and shows them in turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "moltra/GS/GSSwizzle.h"
#include "tests/moltra/GS/Renderers/HW/GSStream.h"

namespace {

using gs_stream::BufferAt;

constexpr uint32_t kVSyncs = 150;
constexpr size_t kDispfb1 = 0x70;  // offset of DISPFB1 in the privileged block
constexpr uint32_t kTextureBase = 13440;  // the demo's 64 x 64 P_8 texture

bool holds(const std::vector<BufferAt>& list, uint32_t base, uint32_t psmCode) {
    return std::any_of(list.begin(), list.end(),
                       [&](const BufferAt& b) { return b.base == base && b.bw == 10 && b.psm == psmCode; });
}

class DemoThroughTheRenderer : public ::testing::Test {
protected:
    // One recording and one replay serve every test.
    static void SetUpTestSuite() {
        s_stream = new gs_stream::Stream;
        s_snapshots = new std::vector<gs_stream::Snapshot>;
        if (!gs_stream::RecordDemo(DEMO_DIR, kVSyncs, *s_stream, s_error)) return;
        gs_stream::ReplayConfig config;
        config.backend = 0;
        for (size_t v = 2; v <= kVSyncs; ++v) config.snapshotsAt.push_back(v);
        if (!gs_stream::Replay(*s_stream, config, *s_snapshots, s_error)) s_snapshots->clear();
    }
    static void TearDownTestSuite() {
        delete s_stream;
        delete s_snapshots;
    }
    void SetUp() override { ASSERT_TRUE(s_error.empty()) << s_error; }

    static gs_stream::Stream* s_stream;
    static std::vector<gs_stream::Snapshot>* s_snapshots;
    static std::string s_error;
};
gs_stream::Stream* DemoThroughTheRenderer::s_stream = nullptr;
std::vector<gs_stream::Snapshot>* DemoThroughTheRenderer::s_snapshots = nullptr;
std::string DemoThroughTheRenderer::s_error;

TEST_F(DemoThroughTheRenderer, TheStreamHoldsEveryVSyncWithTheBufferItShows) {
    ASSERT_EQ(s_stream->VSyncs(), kVSyncs);
    std::set<uint32_t> shown;
    size_t posts = 0;
    for (const gs_stream::Record& r : s_stream->records) {
        if (std::holds_alternative<gs_stream::GifPost>(r)) {
            ++posts;
            continue;
        }
        const auto& v = std::get<gs_stream::VSync>(r);
        ASSERT_EQ(v.privileged.size(), gs_stream::kPrivilegedBlockBytes);
        uint64_t dispfb;
        std::memcpy(&dispfb, v.privileged.data() + kDispfb1, sizeof dispfb);
        shown.insert(static_cast<uint32_t>(dispfb & 0x1FF));
    }
    EXPECT_GT(posts, size_t{kVSyncs}) << "GIF data every frame";
    EXPECT_EQ(shown, (std::set<uint32_t>{0, 140}));
}

TEST_F(DemoThroughTheRenderer, TheFrameBuffersAndTheZBufferEndAsTargetsAtTheDemosBases) {
    ASSERT_EQ(s_snapshots->size(), kVSyncs - 1);
    const gs_stream::Snapshot& last = s_snapshots->back();
    EXPECT_EQ(last.vsync, kVSyncs);
    EXPECT_EQ(last.localMemory.size(), gs_stream::kLocalMemoryBytes);
    EXPECT_TRUE(holds(last.colourTargets, 0, psm::C_32));
    EXPECT_TRUE(holds(last.colourTargets, 140 * 32, psm::C_32));
    EXPECT_TRUE(holds(last.depthTargets, 280 * 32, psm::Z_32));
}

// Every frame after the first sends the same 1,872 bytes into the same buffers. Each frame's textured sprite is
// its last batch, drawn into the buffer the display does not show yet: the vsync keeps it back, and it is drawn
// when the next frame's first register write flushes it. So the first frame's sprite makes the texture's source
// and its hash-cache entry after the second vsync, the second frame's sprite finds them, and from the third
// vsync on the cache neither grows nor shrinks.
TEST_F(DemoThroughTheRenderer, TheCacheStaysAsItWasOnceTheFirstFramesSpriteIsDrawn) {
    ASSERT_GE(s_snapshots->size(), 3u);
    const gs_stream::Snapshot& second = (*s_snapshots)[0];
    const gs_stream::Snapshot& steady = (*s_snapshots)[1];
    ASSERT_EQ(second.vsync, 2u);
    ASSERT_EQ(steady.vsync, 3u);
    EXPECT_TRUE(second.sources.empty());
    EXPECT_EQ(steady.sources, (std::vector<BufferAt>{{kTextureBase, 1, psm::P_8}}));
    EXPECT_EQ(steady.counters.sources, 1u);
    EXPECT_EQ(steady.counters.hashCacheEntries, 1u);
    for (size_t i = 1; i < s_snapshots->size(); ++i) {
        EXPECT_EQ((*s_snapshots)[i].counters, steady.counters) << "at vsync " << (*s_snapshots)[i].vsync;
        EXPECT_EQ((*s_snapshots)[i].sources, steady.sources) << "at vsync " << (*s_snapshots)[i].vsync;
    }
}

}  // namespace
