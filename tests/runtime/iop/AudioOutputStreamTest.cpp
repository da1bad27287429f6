// The audio output stream: the host stream it opens, the ring with its start, ceiling and target levels, the rate
// control of pull, pause and underrun, the master volume with its knee, and the WAV capture (checked by soxi).

#include "runtime/iop/AudioOutputStream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/runtime/core/ScopedEnv.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// A device that keeps what it is told; its audio thread is the test calling fill or the callback.
class FakeStreamDevice final : public AudioStreamDevice {
public:
    // While false the stream must not be opened; a test may turn it true later to let the next
    // push try again.
    bool ready = true;
    // Makes loadAudioStream return 0, which the stream has to take as a refusal.
    bool rejectStreams = false;
    // One line per call in the order received, so a test can check the sequence as well as the
    // arguments.
    std::vector<std::string> calls;
    FillCallback callback = nullptr;

    bool isAudioDeviceReady() const override { return ready; }
    uint32_t loadAudioStream(uint32_t rate, uint32_t bits, uint32_t channels) override {
        calls.push_back("load " + std::to_string(rate) + " " + std::to_string(bits) + " " + std::to_string(channels));
        // 7 is an arbitrary nonzero handle; the expected "callback 7", "play 7", "stop 7" and
        // "unload 7" show that the stream passes it back.
        return rejectStreams ? 0 : 7;
    }
    void setAudioStreamCallback(uint32_t stream, FillCallback fill) override {
        calls.push_back("callback " + std::to_string(stream));
        callback = fill;
    }
    void playAudioStream(uint32_t stream) override { calls.push_back("play " + std::to_string(stream)); }
    void stopAudioStream(uint32_t stream) override { calls.push_back("stop " + std::to_string(stream)); }
    void unloadAudioStream(uint32_t stream) override { calls.push_back("unload " + std::to_string(stream)); }
};

// Frames whose left sample counts up from first and whose right sample is its negative.
std::vector<int16_t> ramp(size_t frames, int32_t first = 1) {
    std::vector<int16_t> samples;
    for (size_t i = 0; i < frames; ++i) {
        // The remainder keeps values within 0 to 29999, so they fit 16 bits and negate exactly. A
        // ramp that passes 29999 goes on from 0.
        const auto value = static_cast<int16_t>((first + static_cast<int32_t>(i)) % 30000);
        samples.push_back(value);
        samples.push_back(static_cast<int16_t>(-value));
    }
    return samples;
}

// The stream holds pointers to the device and the pause flag, and its destructor calls the device.
// Both are declared before it so that they are destroyed after it; keep that order.
struct AudioStreamTest : testing::Test {
    FakeStreamDevice device;
    std::atomic<bool> paused{false};
    AudioOutputStream stream{&device, &paused};

    void push(const std::vector<int16_t>& samples) { pushAudio(stream, samples.data(), samples.size() / 2); }
    std::vector<int16_t> pull(size_t frames, size_t* produced = nullptr) {
        // The 12345 filling makes samples that pull leaves unwritten show up as not silent.
        std::vector<int16_t> out(frames * 2, 12345);
        const size_t n = stream.pull(out.data(), frames);
        if (produced) *produced = n;
        return out;
    }
    // Goes through fill, the entry that honours the pause flag and reports no count; pull above
    // gives the number of frames produced.
    std::vector<int16_t> fill(size_t frames) {
        std::vector<int16_t> out(frames * 2, 12345);
        stream.fill(out.data(), frames);
        return out;
    }
};

bool silent(const std::vector<int16_t>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; });
}

TEST_F(AudioStreamTest, TheFirstPushOpensA48kStereoStreamAndPlaysIt) {
    EXPECT_FALSE(stream.streamOpened());
    push(ramp(10));
    EXPECT_THAT(device.calls, ElementsAre("load 48000 16 2", "callback 7", "play 7"));
    EXPECT_EQ(currentAudioOutputStream(), &stream);
    push(ramp(10));
    EXPECT_EQ(device.calls.size(), 3u) << "opened once";
    EXPECT_EQ(stream.level(), 20u);
}

TEST(AudioStreamOpen, FramesAreDroppedUntilTheDeviceIsReadyAndForGoodWhenItRejectsTheStream) {
    FakeStreamDevice device;
    device.ready = false;
    AudioOutputStream stream(&device);
    const std::vector<int16_t> frames = ramp(100);
    // The counter is shared by the whole process and other tests push too, so only its growth is
    // compared.
    const uint64_t pushedBefore = pushedAudioFrames();
    pushAudio(stream, frames.data(), 100);
    EXPECT_TRUE(device.calls.empty());
    EXPECT_EQ(stream.level(), 0u) << "dropped, not buffered";
    EXPECT_EQ(pushedAudioFrames(), pushedBefore + 100) << "produced frames count without a device too";
    device.ready = true;
    pushAudio(stream, frames.data(), 100);
    EXPECT_EQ(stream.level(), 100u) << "each push tries again";
    EXPECT_EQ(pushedAudioFrames(), pushedBefore + 200);

    FakeStreamDevice refusing;
    refusing.rejectStreams = true;
    AudioOutputStream rejected(&refusing);
    pushAudio(rejected, frames.data(), 100);
    pushAudio(rejected, frames.data(), 100);
    EXPECT_THAT(refusing.calls, ElementsAre("load 48000 16 2")) << "no second attempt";
    EXPECT_EQ(rejected.level(), 0u);
}

TEST_F(AudioStreamTest, PlaybackStartsOnceTheStartLevelIsBuffered) {
    push(ramp(1919));
    // Starts at a value pull would not return here, so the 0 checked below must have been written
    // by it.
    size_t produced = 99;
    EXPECT_TRUE(silent(pull(64, &produced)));
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(stream.level(), 1919u) << "nothing consumed while priming";
    // This frame continues the ramp and brings the ring to 1920, the start level; playback then
    // begins at frame 1, as priming consumed nothing.
    push(ramp(1, 1920));
    const std::vector<int16_t> out = pull(4, &produced);
    EXPECT_EQ(produced, 4u);
    EXPECT_THAT(out, ElementsAre(1, -1, 2, -2, 3, -3, 4, -4));
}

TEST_F(AudioStreamTest, ARingHoldsAtMost12000Frames) {
    push(ramp(13000));
    EXPECT_EQ(stream.level(), 12000u) << "the newest frames that do not fit are dropped";
    EXPECT_EQ(stream.dropped.load(), 1000u) << "and counted";
}

TEST_F(AudioStreamTest, AtTheTargetLevelFramesAreCopiedAsTheyAre) {
    // 4800 frames is the target level, where the playback rate is exactly 1 and no resampling
    // changes a sample.
    const std::vector<int16_t> frames = ramp(4800);
    push(frames);
    size_t produced = 0;
    const std::vector<int16_t> out = pull(100, &produced);
    EXPECT_EQ(produced, 100u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), frames.begin()));
    EXPECT_EQ(stream.level(), 4700u);
}

TEST_F(AudioStreamTest, AFullRingPlaysFivePercentFastAboveTheCeiling) {
    push(ramp(12000));
    size_t produced = 0;
    const std::vector<int16_t> out = pull(20, &produced);
    EXPECT_EQ(produced, 20u);
    // 12000 - 9600 = 2400 frames are skipped first. Playing 20 frames at a step of 1.05 then uses
    // up 21, which adds one more to the count.
    EXPECT_EQ(stream.dropped.load(), 2400u + 1) << "the oldest frames above 9600, and the one played over";
    double position = 0.0;  // advanced as pull does, so that ties round alike
    // The step is added up rather than multiplied out: at i = 10 the position is about 10.5, where
    // a tiny difference decides which way the value rounds.
    for (size_t i = 0; i < 20; ++i, position += 1.05) {
        const double value = 2401.0 + position;  // the first kept frame holds 2401
        EXPECT_EQ(out[2 * i], static_cast<int16_t>(std::nearbyint(value))) << i;
        EXPECT_EQ(out[2 * i + 1], static_cast<int16_t>(std::nearbyint(-value))) << i;
    }
    EXPECT_EQ(stream.level(), 9600u - 21) << "21 frames consumed, the fraction carried";
    // The ring is now below the ceiling, so nothing more is skipped and playback goes on 21 frames
    // after 2401, at 2422.
    const std::vector<int16_t> next = pull(1);
    EXPECT_EQ(next[0], static_cast<int16_t>(std::nearbyint(2401.0 + 21.0)));
}

TEST_F(AudioStreamTest, AnUnderrunPadsWithSilenceAndPrimesAgain) {
    push(ramp(2000));
    size_t produced = 0;
    // Asks for more than the ring can give. Below the target the rate is under 1, so 2000 frames
    // stretch to somewhat more than 2000, yet not to 2100.
    const std::vector<int16_t> out = pull(2100, &produced);
    EXPECT_GT(produced, 2000u) << "a low ring plays slower than it fills";
    ASSERT_LT(produced, 2100u);
    EXPECT_NEAR(out[2 * (produced - 1)], 2000, 1);
    EXPECT_TRUE(silent({out.begin() + 2 * static_cast<ptrdiff_t>(produced), out.end()}));
    EXPECT_EQ(stream.underruns.load(), 1u);
    // 2000 - level() is the number of frames consumed; whatever was produced beyond that came from
    // repeating or interpolating.
    EXPECT_EQ(stream.padded.load(), produced - (2000 - stream.level())) << "what the slow play added";
    EXPECT_EQ(stream.dropped.load(), 0u);
    // The underrun put the stream back into priming, and these 1000 frames with what little is
    // left stay below 1920.
    push(ramp(1000));
    EXPECT_TRUE(silent(pull(10, &produced))) << "waits for 1920 frames again";
    EXPECT_EQ(produced, 0u);
}

TEST_F(AudioStreamTest, PauseEmptiesTheRingAndPlaybackPrimesAgain) {
    push(ramp(4000));
    EXPECT_FALSE(silent(fill(10)));
    paused = true;
    EXPECT_TRUE(silent(fill(10)));
    EXPECT_EQ(stream.level(), 0u);
    // Frames pushed during a pause are discarded by the next fill, so no old sound is heard on
    // resuming.
    push(ramp(3000));
    EXPECT_TRUE(silent(fill(10))) << "still paused";
    EXPECT_EQ(stream.level(), 0u);
    paused = false;
    // 1919 frames from 500 end at 2418 and are one short of the start level; the frame 2419
    // completes it. Hearing 500 first shows that nothing from before the pause survived.
    push(ramp(1919, 500));
    EXPECT_TRUE(silent(fill(10)));
    push(ramp(1, 2419));
    EXPECT_EQ(fill(1)[0], 500);
}

// The IOP thread pushes while the audio thread plays: every frame played is a whole pushed frame (right is
// the negative of left), in the order pushed; frames dropped or resampled only skip or repeat values.
TEST_F(AudioStreamTest, APushingThreadAndThePlayingThreadShareTheRing) {
    constexpr int kChunks = 100, kChunkFrames = 240;  // 24,000 frames: the ramp does not wrap
    std::atomic<bool> done{false};
    std::thread iop([&] {
        for (int c = 0; c < kChunks; ++c) push(ramp(kChunkFrames, 1 + c * kChunkFrames));
        done = true;
    });
    int16_t last = 0;
    // Once the pusher is done, 50 more fills ask for 12,800 frames, more than the 12,000 the ring
    // can hold.
    for (int after = 0; after < 50;) {
        if (done) ++after;
        const std::vector<int16_t> out = fill(256);
        for (size_t i = 0; i < out.size(); i += 2) {
            ASSERT_EQ(out[i + 1], -out[i]) << "frame " << i / 2;
            // Zero is padding: the ramp starts at 1 and does not wrap here, so no pushed frame
            // holds it.
            if (out[i] == 0) continue;
            // Equal values are allowed because slow playback repeats frames; a smaller one would
            // mean frames out of order.
            ASSERT_GE(out[i], last);
            last = out[i];
        }
    }
    iop.join();
    EXPECT_GT(last, 0) << "nothing was played";
}

TEST_F(AudioStreamTest, TheCallbackServesTheOpenStreamUntilItGoes) {
    std::vector<int16_t> out(16, 7);
    {
        FakeStreamDevice other;
        auto owned = std::make_unique<AudioOutputStream>(&other);
        const std::vector<int16_t> frames = ramp(2000);
        pushAudio(*owned, frames.data(), 2000);
        ASSERT_NE(other.callback, nullptr);
        // The callback gets only a buffer and a frame count, so it has to find the open stream by
        // itself.
        other.callback(out.data(), 8);
        EXPECT_EQ(out[0], 1);
        // Destroyed while its device still exists, since the destructor stops and then unloads the
        // stream on it.
        owned.reset();
        EXPECT_THAT(other.calls, ElementsAre("load 48000 16 2", "callback 7", "play 7", "stop 7", "unload 7"));
    }
    EXPECT_EQ(currentAudioOutputStream(), nullptr);
    audioStreamCallback(out.data(), 8);
    EXPECT_TRUE(silent(out)) << "no stream: silence";
}

// ---- Master volume ----

TEST(AudioMasterVolume, ScalesAndAboveFullKneesThePeaks) {
    std::vector<int16_t> out;
    // Three stereo frames: a positive peak beside a quieter channel, a negative peak beside
    // silence, and one that stays below the knee at 250 percent.
    const int16_t loud[] = {32767, 10000, -32768, 0, 10000, 10000};
    applyMasterVolume(loud, 3, 250, out);
    EXPECT_NEAR(out[0], 31500, 1) << "81917.5 through the knee";
    // Both channels share one factor to keep the stereo balance: 10000 becomes 25000, then is
    // scaled by 31500 / 81917.5 to about 9613. Alone, 25000 would pass unchanged, as the third
    // frame shows.
    EXPECT_NEAR(out[1], 31500.0 * 10000 * 2.5 / 81917.5, 1) << "the quieter channel by the same factor";
    EXPECT_NEAR(out[2], -31500, 1);
    EXPECT_EQ(out[4], 25000) << "below the knee, unchanged by it";
    EXPECT_EQ(out[5], 25000);
    applyMasterVolume(loud, 3, 50, out);
    // 32767 at half volume is 16383.5, which rounds to the even 16384; -32768 halves exactly. The
    // six elements also show that out is replaced, not appended to.
    EXPECT_THAT(out, ElementsAre(16384, 5000, -16384, 0, 5000, 5000)) << "ties to even";
    applyMasterVolume(loud, 3, 0, out);
    EXPECT_TRUE(silent(out));
}

// Runs check in a fresh process, where options read once are read anew.
template <typename Check>
void expectInFreshProcess(Check check) {
    // In this style GoogleTest starts the test program again for the child instead of only
    // forking, so the child does not inherit options this process has already read. It runs the
    // test body again up to the EXPECT_EXIT, with the variables set there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The result of check travels as the exit code, 0 for true; the empty pattern accepts whatever
    // is written to stderr.
    EXPECT_EXIT(std::_Exit(check() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(AudioMasterVolume, ComesFromItsVariable) {
    struct Case {
        const char* value;
        int32_t percent;
    };
    // 0 and 400 are still accepted, while 401, -1 and a number with trailing text fall back to 100
    // rather than being clamped or cut short.
    for (const Case& c : {Case{"250", 250}, Case{"0", 0}, Case{"400", 400}, Case{"401", 100}, Case{"-1", 100},
                          Case{"50x", 100}, Case{"", 100}}) {
        SCOPED_TRACE(c.value);
        const ScopedEnv env{{"ZOR7_VOLUME_MASTER", c.value}};
        expectInFreshProcess([&] { return masterVolumePercent().load() == c.percent; });
    }
    const ScopedEnv env{{"ZOR7_VOLUME_MASTER", "0"}};
    expectInFreshProcess([] {
        FakeStreamDevice device;
        AudioOutputStream stream(&device);
        const std::vector<int16_t> frames = ramp(2000);
        pushAudio(stream, frames.data(), 2000);
        std::vector<int16_t> out(200);
        // The count of 100 tells muted playback from priming, which is silent as well but produces
        // 0 frames.
        return stream.pull(out.data(), 100) == 100 && silent(out);
    });
}

// ---- Capture ----

TEST(AudioCapture, OneSecondIsAWholeWavFileEvenWithoutAnOrderlyExit) {
    const testing_support::TempDir dir;
    const std::string path = (dir / "cap.wav").string();
    const auto probe = testing_support::runProcess({AUDIO_CAPTURE_PROBE}, {}, {"ORUN_AUDIO_CAPTURE=" + path});
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 48 pushes of 1000 frames at 4 bytes each are 192,000 bytes after a 44-byte header. This must
    // be an ASSERT, because the reads below use fixed offsets into the buffer.
    ASSERT_EQ(bytes.size(), 44u + 192'000u);
    const auto word = [&](size_t at) {
        uint32_t w;
        std::memcpy(&w, bytes.data() + at, 4);
        return w;
    };
    EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 + 192,000 - 8 = 192,036. Both sizes must
    // already be right in the file, as the probe ends without running destructors.
    EXPECT_EQ(word(4), 192'036u);
    EXPECT_EQ(word(40), 192'000u);
    int16_t second;
    // Skips the header and the first 4-byte frame, so this is the left sample of the second frame.
    std::memcpy(&second, bytes.data() + 44 + 4, 2);
    EXPECT_EQ(second, 2);

    const auto soxi = testing_support::runProcess({SOXI_BIN, path});
    ASSERT_EQ(soxi.exitCode, 0) << soxi.err;
    EXPECT_THAT(soxi.out, testing::ContainsRegex("Channels +: 2"));
    EXPECT_THAT(soxi.out, testing::ContainsRegex("Sample Rate +: 48000"));
    EXPECT_THAT(soxi.out, testing::ContainsRegex("Precision +: 16-bit"));
    EXPECT_THAT(soxi.out, HasSubstr("= 48000 samples"));
}

TEST(AudioCapture, AFileThatCannotBeOpenedIsReportedOnce) {
    const std::string path = "/nonexistent-corvane-folder/cap.wav";
    const ScopedEnv env{{"ORUN_AUDIO_CAPTURE", path.c_str()}};
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so a second message from the second push would fail
    // the test. _Exit then ends the child with code 0, showing that a capture file that cannot be
    // opened does not stop the pushes.
    EXPECT_EXIT(
        {
            AudioOutputStream stream;
            const std::vector<int16_t> frames = ramp(10);
            pushAudio(stream, frames.data(), 10);
            pushAudio(stream, frames.data(), 10);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "^\\[audio\\] ORUN_AUDIO_CAPTURE: cannot open '" + path + "' for writing\n$");
}

}  // namespace
