// The sound road through the runtime object: the audio output stream and the sound player playing through the
// window layer, the audio-paused flag, and end to end a looping SPU2 voice keyed on by bus writes, mixed by the
// IOP emulator's audio step, handed through the adapter and the stream to the null audio device and into the
// capture file, which sox reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/PS2Runtime.h"
#include "runtime/core/WindowLibraryLayer.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/runtime/core/ScopedEnv.h"
#include "tests/runtime/iop/Spu2Script.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using testing::ElementsAre;

struct RuntimeSound : testing::Test {
    std::shared_ptr<WindowLayerLog> log = std::make_shared<WindowLayerLog>();
    ScopedEnv env = clearedWindowSwitches();
    std::unique_ptr<PS2Runtime> rt = std::make_unique<PS2Runtime>(std::make_unique<RecordingWindowLayer>(log));

    void submit(size_t frames, int16_t value) {
        const std::vector<int16_t> samples(frames * 2, value);
        rt->iopHostAdapter()->submitAudio(samples.data(), frames);
    }
    std::vector<int16_t> callback(size_t frames) {
        std::vector<int16_t> out(frames * 2, 99);
        log->streams.begin()->second.callback(out.data(), static_cast<unsigned>(frames));
        return out;
    }
};

TEST_F(RuntimeSound, TheAudioOutputPlaysThroughTheWindowLayerOnceTheDeviceIsOpen) {
    submit(100, 5);
    EXPECT_TRUE(log->streams.empty()) << "no device yet: dropped";
    ASSERT_TRUE(rt->initialize("t"));
    log->calls.clear();
    submit(2000, 5);
    EXPECT_THAT(log->calls, ElementsAre("loadStream 48000 16 2", "streamCallback 1", "playStream 1"));
    ASSERT_EQ(log->streams.size(), 1u);
    EXPECT_EQ(callback(4)[0], 5);

    rt.reset();
    EXPECT_THAT(log->calls, ElementsAre("loadStream 48000 16 2", "streamCallback 1", "playStream 1", "stopStream 1",
                                        "unloadStream 1", "closeAudio", "closeWindow"))
        << "the stream goes with the adapter, before the device closes";
}

TEST_F(RuntimeSound, ThePausedFlagSilencesTheOutputAndDropsWhatIsBuffered) {
    ASSERT_TRUE(rt->initialize("t"));
    submit(4000, 5);
    rt->setAudioPaused(true);
    EXPECT_THAT(callback(4), testing::Each(0));
    rt->setAudioPaused(false);
    EXPECT_THAT(callback(4), testing::Each(0)) << "the ring was emptied; it primes again";
    submit(2000, 6);
    EXPECT_EQ(callback(4)[0], 6);
}

TEST_F(RuntimeSound, SoundEffectsPlayThroughTheWindowLayer) {
    ASSERT_TRUE(rt->initialize("t"));
    std::vector<uint8_t> vag(48 + 16, 0);
    std::memcpy(vag.data(), "VAGp", 4);
    vag[15] = 16;                    // size, big-endian
    vag[18] = 0x56, vag[19] = 0x22;  // 22050 Hz
    vag[48 + 2] = 0x11;
    rt->registerVagSample(vag.data(), static_cast<uint32_t>(vag.size()), 0x0012'0000);
    EXPECT_EQ(rt->playSoundSample(0x0012'0000, 1.5f, 0xFFFF'FFFF), 0);
    ASSERT_EQ(log->sounds.size(), 1u);
    EXPECT_EQ(log->sounds.begin()->second.sampleRate, 22050u);
    EXPECT_EQ(log->sounds.begin()->second.pitch, 1.5f);
    EXPECT_TRUE(log->sounds.begin()->second.playing);
    rt.reset();
    EXPECT_TRUE(log->sounds.empty()) << "the player unloads its sounds before the layer goes";
}

TEST(WindowLibrarySound, SoundsFromWavBytesPlayOnTheNullDevice) {
    WindowLibraryLayer layer(platform::WindowBackend::Null, platform::AudioBackend::Null);
    const std::vector<int16_t> pcm(480, 1000);
    const std::vector<uint8_t> wav = buildWavImage(pcm.data(), pcm.size(), 48000);
    EXPECT_EQ(layer.loadSoundFromWave(wav), 0u) << "no device yet";
    layer.openAudioDevice();
    ASSERT_TRUE(layer.isAudioDeviceReady());
    EXPECT_EQ(layer.loadSoundFromWave(std::vector<uint8_t>(wav.begin(), wav.begin() + 44)), 0u) << "no frames";
    const uint32_t sound = layer.loadSoundFromWave(wav);
    ASSERT_NE(sound, 0u);
    layer.setSoundVolume(sound, 0.5f);
    layer.playSound(sound);
    EXPECT_TRUE(layer.isSoundPlaying(sound));
    std::vector<int16_t> out(2 * 600);
    layer.audioDevice()->render(out);
    EXPECT_EQ(out[0], 500);
    EXPECT_EQ(out[2 * 479 + 1], 500);
    EXPECT_EQ(out[2 * 500], 0) << "played to its end";
    EXPECT_FALSE(layer.isSoundPlaying(sound));
    layer.unloadSound(sound);
    EXPECT_FALSE(layer.isSoundPlaying(sound));
    layer.playSound(sound);  // an unloaded handle is ignored
}

// ---- End to end ----

// PS-ADPCM blocks of a signal: for each block the filter and shift whose decode (as the SPU2 decodes, history
// carried from block to block) comes closest, nibble by nibble.
std::vector<uint16_t> encodeAdpcm(const std::vector<int32_t>& signal) {
    constexpr int32_t f0[] = {0, 60, 115, 98, 122}, f1[] = {0, 0, -52, -55, -60};
    std::vector<uint16_t> halfwords;
    int32_t h1 = 0, h2 = 0;
    for (size_t at = 0; at < signal.size(); at += 28) {
        spu2_test::AdpcmBlock best{};
        double bestError = -1;
        int32_t bestH1 = 0, bestH2 = 0;
        for (uint32_t filter = 0; filter < 5; ++filter) {
            for (uint32_t shift = 0; shift <= 12; ++shift) {
                spu2_test::AdpcmBlock block{};
                block[0] = static_cast<uint16_t>(filter << 4 | shift);
                int32_t p1 = h1, p2 = h2;
                double error = 0;
                for (size_t i = 0; i < 28; ++i) {
                    const int32_t predicted = (p1 * f0[filter] + p2 * f1[filter] + 32) >> 6;
                    const double wanted = double(signal[at + i] - predicted) * (1 << shift) / 4096.0;
                    const int32_t nibble = std::clamp(static_cast<int32_t>(std::lround(wanted)), -8, 7);
                    const int32_t x =
                        std::clamp((static_cast<int16_t>(static_cast<uint16_t>(nibble << 12)) >> shift) + predicted,
                                   -32768, 32767);
                    error += double(x - signal[at + i]) * (x - signal[at + i]);
                    block[1 + i / 4] |= static_cast<uint16_t>((nibble & 0xF) << (4 * (i % 4)));
                    p2 = p1;
                    p1 = x;
                }
                if (bestError < 0 || error < bestError) {
                    bestError = error;
                    best = block;
                    bestH1 = p1;
                    bestH2 = p2;
                }
            }
        }
        h1 = bestH1;
        h2 = bestH2;
        halfwords.insert(halfwords.end(), best.begin(), best.end());
    }
    return halfwords;
}

// The number after "Rough   frequency:" in sox's stat report; -1 without one.
double roughFrequency(const std::string& report) {
    const size_t label = report.find("frequency:");
    return label == std::string::npos ? -1.0 : std::atof(report.c_str() + label + 10);
}

// Sign changes of the left channel per second, halved: the frequency of a clean tone.
double crossingFrequency(const std::vector<int16_t>& frames) {
    int crossings = 0;
    for (size_t i = 2; i < frames.size(); i += 2)
        if ((frames[i - 2] < 0) != (frames[i] < 0)) ++crossings;
    return crossings / 2.0 / (static_cast<double>(frames.size()) / 2 / 48000);
}

bool report(bool ok, const std::string& what) {
    if (!ok) std::fprintf(stderr, "%s\n", what.c_str());
    return ok;
}

bool aLoopingVoicePlaysToTheDeviceAndTheCapture(const std::string& capture) {
    const ScopedEnv window = clearedWindowSwitches();
    const ScopedEnv env{
        {"ORUN_AUDIO_CAPTURE", capture.c_str()}, {"ZOR7_VOLUME_MASTER", nullptr}, {"ZOR7_VOLUME_EFFECTS", nullptr}};
    auto ownedLayer = std::make_unique<WindowLibraryLayer>(platform::WindowBackend::Null, platform::AudioBackend::Null);
    WindowLibraryLayer& layer = *ownedLayer;
    PS2Runtime rt(std::move(ownedLayer));
    if (!report(rt.initialize("t") && layer.audioDevice() != nullptr, "initialize")) return false;

    // A 1 kHz tone at 48 kHz: 48 samples a period, 12 blocks a loop (the first marks the loop start, the last
    // ends and repeats).
    std::vector<int32_t> tone(12 * 28);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int32_t>(std::lround(14000 * std::sin(i * M_PI / 24)));
    std::vector<uint16_t> data = encodeAdpcm(tone);
    data[0] |= 0x04 << 8;
    data[11 * 8] |= 0x03 << 8;
    constexpr uint32_t kStart = 0x3000;
    {
        const auto lock = rt.iopSystem()->lock();
        spu2_test::Spu2Script script(rt.iopSystem()->bus());
        script.upload(1, kStart, data);
        script.listenTo(0);
        script.playHeld(1, 0, kStart, 0x0800);
    }

    std::vector<int16_t> rendered;
    for (int chunk = 0; chunk < 48; ++chunk) {
        {
            const auto lock = rt.iopSystem()->lock();
            rt.iopSystem()->emulator().runCycles(768 * 1000);
        }
        std::vector<int16_t> out(2000);
        layer.audioDevice()->render(out);
        rendered.insert(rendered.end(), out.begin(), out.end());
    }
    const std::vector<int16_t> playing(rendered.begin() + 2 * 4000, rendered.end());
    const double heard = crossingFrequency(playing);
    if (!report(heard > 450 && heard < 550, "rendered output at " + std::to_string(heard) + " Hz")) return false;
    if (!report(currentAudioOutputStream() != nullptr && currentAudioOutputStream()->underruns == 0,
                "the stream ran dry"))
        return false;

    const auto soxi = testing_support::runProcess({SOXI_BIN, "-s", capture});
    if (!report(soxi.exitCode == 0 && std::stol(soxi.out) >= 47'000, "capture samples: " + soxi.out + soxi.err))
        return false;
    // sox's stat reads one channel: of a stereo file it would take the interleaved samples as one signal.
    const auto stat = testing_support::runProcess({SOX_BIN, capture, "-n", "remix", "1", "stat"});
    const double captured = roughFrequency(stat.err);
    return report(stat.exitCode == 0 && captured > 475 && captured < 525, "sox stat: " + stat.err);
}

// In a fresh process, which ends without destructors: the capture file is opened by the process's first push.
bool inFreshProcess() {
    const testing_support::TempDir dir;
    const bool ok = aLoopingVoicePlaysToTheDeviceAndTheCapture((dir / "cap.wav").string());
    std::filesystem::remove_all(dir.path());
    return ok;
}

TEST(SoundRoad, ALoopingVoicePlaysFromTheSpu2ToTheDeviceAndTheCapture) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(inFreshProcess() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
