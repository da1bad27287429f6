// The per-frame fetch of the guest frame: the frame texture's staging image, the missing-frame picture, the
// periodic captures and their slots, and the performance report on an injected clock.

#include <filesystem>
#include <map>
#include <string>

#include <gmock/gmock.h>

#include "runtime/core/PerfAndCaptures.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::TempDir;

// Tests script this source by setting its public fields between calls to record, then read latches
// to see how often a frame was fetched. A new vblank value is what makes the next call fetch
// again.
class FakeFrames final : public GuestFrameSource {
public:
    uint64_t vblank = 0;
    bool present = true;
    // One row is 2560 bytes, which is 640 pixels of 4 bytes, and there are 512 rows. The buffer
    // keeps this size whatever width and height say, so a smaller frame still has the full stride.
    std::vector<uint8_t> latched = std::vector<uint8_t>(2560 * 512, 0);
    uint32_t width = 640, height = 448;
    int latches = 0;
    uint64_t swaps = 0, completed = 0, audio = 0;

    // Fills the visible area with one colour.
    void fill(uint8_t r, uint8_t g, uint8_t b) {
        // Pixels outside width x height keep their old bytes, so a test that wants a smaller frame
        // must set the size before it fills.
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                uint8_t* p = &latched[y * 2560 + x * 4];
                p[0] = r, p[1] = g, p[2] = b, p[3] = 0x80;
            }
    }
    uint64_t vblankCount() const override { return vblank; }
    void latchDisplayFrame() override { ++latches; }
    bool readLatchedFrame(const std::function<void(const Latched&)>& read) override {
        // Returning without calling read is how a missing frame is signalled. The two constants
        // passed on success come back in the performance report as dispfbp and srcfbp.
        if (!present) return false;
        read({latched, width, height, 0x1A0, 0x2C0});
        return true;
    }
    bool readRendererFrame(std::vector<uint8_t>&, int32_t&, int32_t&) override { return false; }
    uint64_t swapCount() const override { return swaps; }
    uint64_t completedFrames() const override { return completed; }
    uint64_t audioFramesPushed() const override { return audio; }
    uint64_t audioUnderruns() const override { return 0; }
    uint64_t audioDroppedFrames() const override { return 0; }
    uint64_t audioPaddedFrames() const override { return 0; }
};

EnvironmentLookup env(std::map<std::string, std::string> vars) {
    // The lambda owns the map, so the returned c_str pointers stay valid as long as the lookup
    // itself lives. An absent name gives nullptr, which lets the code tell an unset variable from
    // a set one.
    return [vars = std::move(vars)](const char* name) -> const char* {
        const auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
}

struct Step {
    int width = 640, height = 448;
    std::vector<uint8_t> uploaded;
};

// Runs one host frame and copies the uploaded pixels out of the callback, so they can be checked
// after the call. An empty uploaded means nothing was uploaded. Width and height start at 640x448
// and come back as the call left them.
Step record(CaptureState& state, FakeFrames& frames, bool captures = true, bool renderer = false) {
    Step s;
    recordPerfAndCaptures(
        state, frames, [&](std::span<const uint8_t> rgba) { s.uploaded.assign(rgba.begin(), rgba.end()); }, s.width,
        s.height, captures, renderer);
    return s;
}

TEST(CaptureInterval, IsClampedToOneTo120) {
    EXPECT_EQ(CaptureState(env({{"ZOR7_CAPTURE_INTERVAL", "0"}})).interval(), 1u);
    EXPECT_EQ(CaptureState(env({{"ZOR7_CAPTURE_INTERVAL", "500"}})).interval(), 120u);
    EXPECT_EQ(CaptureState(env({{"ZOR7_CAPTURE_INTERVAL", "7"}})).interval(), 7u);
    EXPECT_EQ(CaptureState(env({})).interval(), 120u);
    EXPECT_TRUE(CaptureState(env({{"ORUN_PERF_LOG", ""}})).perfLog());
}

TEST(GuestCaptures, OneDistinctNonBlackFramePerSlot) {
    TempDir dir;
    CaptureState state(env({{"ZOR7_CAPTURE_DIR", dir.path().string()}}));
    FakeFrames frames;
    const auto saved = [&] {
        std::vector<std::string> names;
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    frames.vblank = 0;  // black: never saved
    record(state, frames);
    EXPECT_TRUE(saved().empty());
    frames.vblank = 1;
    frames.fill(200, 10, 10);
    record(state, frames);
    EXPECT_THAT(saved(), testing::ElementsAre("zor7-guest-0.png"));
    // The write time shows whether the slot 0 file was written again, which the list of names
    // alone could not.
    const auto first = fs::last_write_time(dir / "zor7-guest-0.png");
    frames.vblank = 2;
    frames.fill(10, 200, 10);  // a second distinct frame in slot 0
    record(state, frames);
    EXPECT_EQ(fs::last_write_time(dir / "zor7-guest-0.png"), first);
    frames.vblank = 120;
    // The interval is unset and so 120, which makes vblank 120 the start of slot 1. The green
    // frame was not saved, so the last capture is still the red one and this red frame is a
    // repeat. It is skipped without using up the slot, and the blue frame at vblank 121 can still
    // take it.
    frames.fill(200, 10, 10);  // slot 1, equal to the last capture
    record(state, frames);
    EXPECT_THAT(saved(), testing::ElementsAre("zor7-guest-0.png"));
    frames.vblank = 121;
    frames.fill(10, 10, 200);
    record(state, frames);
    EXPECT_THAT(saved(), testing::ElementsAre("zor7-guest-0.png", "zor7-guest-1.png"));
}

TEST(GuestFrames, ASmallFrameLeavesTheRestOfTheStagingImageTransparentBlack) {
    CaptureState state(env({}));
    FakeFrames frames;
    frames.width = 512;
    frames.fill(255, 255, 255);
    const Step s = record(state, frames, false);
    EXPECT_EQ(s.width, 512);
    EXPECT_EQ(s.height, 448);
    // The upload is the whole 640x512 staging image even for a 512x448 frame.
    ASSERT_EQ(s.uploaded.size(), 640u * 512u * 4u);
    const auto at = [&](int x, int y) { return s.uploaded[size_t(y) * 2560 + size_t(x) * 4]; };
    EXPECT_EQ(at(511, 447), 255);
    // These are the first pixel right of the frame, the right end of its last row, the first pixel
    // below it and the last pixel of the image.
    for (const auto& [x, y] : {std::pair{512, 0}, {639, 447}, {0, 448}, {639, 511}}) {
        SCOPED_TRACE(testing::Message() << x << "," << y);
        for (int c = 0; c < 4; ++c) EXPECT_EQ(s.uploaded[size_t(y) * 2560 + size_t(x) * 4 + size_t(c)], 0);
    }
    // The frame is fetched once per vblank.
    const Step again = record(state, frames, false);
    // vblank is still 0, so the second call neither latches nor uploads, yet it reports the width
    // remembered from the first fetch.
    EXPECT_EQ(frames.latches, 1);
    EXPECT_TRUE(again.uploaded.empty());
    EXPECT_EQ(again.width, 512);
}

TEST(GuestFrames, NoFrameShowsMagenta) {
    CaptureState state(env({}));
    FakeFrames frames;
    frames.present = false;
    const Step s = record(state, frames);
    ASSERT_EQ(s.uploaded.size(), 640u * 512u * 4u);
    EXPECT_EQ(std::vector<uint8_t>(s.uploaded.begin(), s.uploaded.begin() + 4),
              (std::vector<uint8_t>{255, 0, 255, 255}));
    // The third byte from the end is the green of the last pixel, so this checks that the magenta
    // reaches the end of the image.
    EXPECT_EQ(s.uploaded[s.uploaded.size() - 3], 0);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 448);
    // With the renderer on, nothing is shown and the size stays as the caller preset it.
    frames.vblank = 1;
    const Step r = record(state, frames, true, true);
    EXPECT_TRUE(r.uploaded.empty());
}

TEST(PerfReport, LinesComeAfterFiveSecondsOfTheClock) {
    using namespace std::chrono_literals;
    std::chrono::steady_clock::time_point now{};
    // The clock lambda reads now by reference, so adding to now moves time for the state without
    // any waiting.
    CaptureState state(env({{"ORUN_PERF_LOG", ""}}), [&] { return now; });
    FakeFrames frames;
    testing::internal::CaptureStderr();
    // The first call starts the measuring period at time zero with all counters at 0.
    record(state, frames, false);
    frames.vblank = 299;
    frames.swaps = 150;
    frames.audio = 240000;
    now += 4900ms;
    record(state, frames, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    frames.vblank = 300;
    // 4.9 s plus 0.1 s reaches the five seconds exactly, and that is enough for a report.
    now += 100ms;
    record(state, frames, false, false);  // the report comes before this frame's fetch
    const std::string err = testing::internal::GetCapturedStderr();
    // 150 swaps over 5 s give 30.0.
    EXPECT_THAT(err, HasSubstr("[perf-game] vsync=300 swaps=150 swap_fps=30.0\n"));
    // 300 vblanks over 5 s give 60.0, three record calls give 0.6 and 240000 audio frames give
    // 48000. The black frames are those fetched at vblanks 0 and 299; the frame of vblank 300 is
    // not counted yet.
    EXPECT_THAT(err, HasSubstr("[perf] vsync=300 guest_vps=60.0 host_fps=0.6 black_frames=2 "
                               "last_black(tick=299 dispfbp=0x1a0 srcfbp=0x2c0) audio_rate=48000 "
                               "audio_underruns=+0 audio_dropped_frames=+0 audio_padded_frames=+0\n"));
    EXPECT_THAT(err, testing::Not(HasSubstr("[perf-gpu]")));
}

}  // namespace
