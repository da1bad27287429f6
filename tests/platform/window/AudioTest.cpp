// The mixer through the null audio device, WAV reading, and the real device's fallback.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/window/WindowLibrary.h"

using namespace platform;

namespace {

// Appends the low 16 bits of v, low byte first, which is how RIFF stores its numbers: 0x1234
// becomes 0x34, 0x12. The casts drop the higher bits.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    // The low half goes first so that the whole value is little-endian: 48000 (0xBB80) is written
    // as 80 BB 00 00.
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// Copies exactly four characters and no terminator, so the tag must be at least that long; "fmt "
// needs its trailing space.
void putTag(std::vector<uint8_t>& out, const char* tag) {
    out.insert(out.end(), tag, tag + 4);
}

// The defaults describe a playable mono file without samples, and each test overrides just the
// fields it is about. The designated initializers in the tests must name fields in declaration
// order, so reordering these breaks their calls.
struct WavLayout {
    uint16_t format = 1;
    uint16_t channels = 1;
    uint32_t rate = 48000;
    uint16_t bits = 16;
    std::vector<uint8_t> data;
    int64_t dataSizeField = -1;  // -1: the data's own size
    bool extraChunk = false;
};

std::vector<uint8_t> makeWav(const WavLayout& wav) {
    std::vector<uint8_t> out;
    putTag(out, "RIFF");
    // The RIFF size stays 0, so every test that expects a successful load also needs a loader that
    // does not rely on this field.
    put32(out, 0);
    putTag(out, "WAVE");
    if (wav.extraChunk) {  // an odd-sized chunk before "fmt ", padded to even
        putTag(out, "LIST");
        put32(out, 3);
        // Three payload bytes and a pad byte that the size field does not count. A reader that
        // skipped only three bytes would look for "fmt " one byte too early.
        out.insert(out.end(), {1, 2, 3, 0});
    }
    putTag(out, "fmt ");
    put32(out, 16);
    put16(out, wav.format);
    put16(out, wav.channels);
    put32(out, wav.rate);
    // Bytes per second, then bytes per frame: the defaults give 48000 * 1 * 16 / 8 = 96000 and 2.
    put32(out, wav.rate * wav.channels * wav.bits / 8);
    put16(out, uint16_t(wav.channels * wav.bits / 8));
    put16(out, wav.bits);
    putTag(out, "data");
    // An override changes only the number in the header; the bytes appended below are still all of
    // wav.data, which is how a test makes the two disagree.
    put32(out, wav.dataSizeField < 0 ? uint32_t(wav.data.size()) : uint32_t(wav.dataSizeField));
    out.insert(out.end(), wav.data.begin(), wav.data.end());
    return out;
}

std::vector<uint8_t> pcm16(std::initializer_list<int16_t> samples) {
    std::vector<uint8_t> out;
    // The cast keeps the two's complement bits: -2 becomes 0xFFFE and is stored as FE FF.
    for (const int16_t s : samples) put16(out, uint16_t(s));
    return out;
}

// Mono samples on a straight line, so values interpolated between frames can be predicted exactly.
// The last product has to fit in 16 bits: 64 frames with step 400 end at 63 * 400 = 25200.
Wave ramp(uint32_t rate, int frames, int16_t stepPerFrame) {
    Wave wave{uint32_t(frames), rate, 1, {}};
    for (int i = 0; i < frames; ++i) wave.samples.push_back(int16_t(i * stepPerFrame));
    return wave;
}

// The stream callback carries no user pointer: the frames it has produced so far live here.
int g_streamFramesSoFar = 0;
// Left is constant and right counts down from the running total, so a lost, repeated or swapped
// frame shows up in the mix. The count carries on across calls, whatever block sizes the mixer
// asks for.
void countingStream(void* buffer, unsigned int frames) {
    auto* out = static_cast<int16_t*>(buffer);
    for (unsigned i = 0; i < frames; ++i, ++g_streamFramesSoFar) {
        out[i * 2] = 1000;
        out[i * 2 + 1] = int16_t(-g_streamFramesSoFar);
    }
}

void loudStream(void* buffer, unsigned int frames) {
    auto* out = static_cast<int16_t*>(buffer);
    // Even indices are left and odd ones right. The values lie so near the 16-bit limits that
    // adding 10000 must saturate.
    for (unsigned i = 0; i < frames * 2; ++i) out[i] = (i % 2) ? -30000 : 30000;
}

}  // namespace

TEST(WaveLoading, ReadsPcmFrames) {
    const auto mono = loadWaveFromMemory(".wav", makeWav({.data = pcm16({1, -2, 32767})}));
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->frameCount, 3u);
    EXPECT_EQ(mono->sampleRate, 48000u);
    EXPECT_EQ(mono->samples, (std::vector<int16_t>{1, -2, 32767}));

    const auto stereo = loadWaveFromMemory(
        ".WAV", makeWav({.channels = 2, .rate = 22050, .data = pcm16({5, 6, 7, 8}), .extraChunk = true}));
    // Loading this one needs the type compared without regard to case and the "LIST" chunk
    // skipped. Four samples over two channels make two frames.
    ASSERT_TRUE(stereo);
    EXPECT_EQ(stereo->channels, 2u);
    EXPECT_EQ(stereo->frameCount, 2u);
    EXPECT_EQ(stereo->sampleRate, 22050u);

    const auto eightBit = loadWaveFromMemory(".wav", makeWav({.bits = 8, .data = {0, 128, 255}}));
    ASSERT_TRUE(eightBit);
    // 8-bit WAV samples are unsigned around 128 and scale by 256: (0 - 128) * 256 = -32768 and
    // (255 - 128) * 256 = 32512.
    EXPECT_EQ(eightBit->samples, (std::vector<int16_t>{-32768, 0, 32512}));

    // A data size past the end of the file keeps the whole frames that are there.
    const auto cut = loadWaveFromMemory(".wav", makeWav({.data = {1, 0, 2, 0, 3}, .dataSizeField = 1000}));
    ASSERT_TRUE(cut);
    // Five bytes at two per frame: the odd last byte is dropped.
    EXPECT_EQ(cut->frameCount, 2u);
}

TEST(WaveLoading, RefusesWhatItCannotPlay) {
    struct Case {
        const char* why;
        std::string type;
        std::vector<uint8_t> bytes;
    };
    auto notRiff = makeWav({.data = pcm16({1})});
    notRiff[0] = 'X';
    // No "data" chunk; the file ends with an odd-sized chunk whose pad byte is missing.
    auto unpaddedTail = makeWav({});
    // An empty "data" chunk is just its tag and size, the last 8 bytes, so cutting them leaves
    // "fmt " as the last chunk.
    unpaddedTail.resize(unpaddedTail.size() - 8);
    putTag(unpaddedTail, "LIST");
    put32(unpaddedTail, 1);
    // Skipping this payload byte plus its pad would land one byte past the end of the file, so the
    // chunk walk has to check its bounds there.
    unpaddedTail.push_back(7);
    const Case cases[] = {
        {"no frames", ".wav", makeWav({})},
        {"half a frame", ".wav", makeWav({.channels = 2, .data = pcm16({1})})},
        {"other file type", ".ogg", makeWav({.data = pcm16({1})})},
        {"not RIFF", ".wav", notRiff},
        {"compressed", ".wav", makeWav({.format = 2, .data = pcm16({1})})},
        {"24-bit", ".wav", makeWav({.bits = 24, .data = {1, 2, 3}})},
        {"three channels", ".wav", makeWav({.channels = 3, .data = pcm16({1, 2, 3})})},
        {"rate 0", ".wav", makeWav({.rate = 0, .data = pcm16({1})})},
        {"header only", ".wav", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
        {"empty", ".wav", {}},
        {"odd last chunk without its pad byte", ".wav", unpaddedTail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(loadWaveFromMemory(c.type, c.bytes));
    }
    auto device = AudioDevice::open(AudioBackend::Null);
    // A wave without frames yields an invalid sound, not an exception or a null pointer.
    EXPECT_FALSE(device->loadSound(Wave{}).isValid());
}

TEST(AudioMixer, StreamAndTwoSoundsAtTheirPitchesAndVolumesMixToExpectedFrames) {
    auto device = AudioDevice::open(AudioBackend::Null);
    ASSERT_TRUE(device->isReady());

    // The counter is global and other tests advance it too; the expected right channel, -i, holds
    // only if it starts at 0.
    g_streamFramesSoFar = 0;
    AudioStream stream = device->loadAudioStream(48000, 16, 2);
    ASSERT_TRUE(stream.isValid());
    stream.setCallback(countingStream);
    stream.play();

    // A: 64 frames at 48 kHz rising by 100, twice as fast at half volume: 100 * i for 32 frames.
    Sound a = device->loadSound(ramp(48000, 64, 100));
    a.setPitch(2.0f);
    a.setVolume(0.5f);
    // B: 64 frames at 24 kHz rising by 400, at half speed: a quarter frame per output frame,
    // interpolated, at a quarter volume: 25 * i for 256 frames.
    Sound b = device->loadSound(ramp(24000, 64, 400));
    b.setPitch(0.5f);
    b.setVolume(0.25f);
    a.play();
    b.play();

    // Long enough for A to end (32 frames) but not B (256), which the isPlaying checks below
    // depend on.
    constexpr int kFrames = 40;
    std::vector<int16_t> out(kFrames * 2);
    device->render(out);
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        // Mono sounds add equally to both channels. At i = 10 they give 1000 + 250 = 1250, so left
        // is 2250 and right is 1240.
        const int sounds = (i < 32 ? 100 * i : 0) + 25 * i;
        EXPECT_EQ(out[size_t(i) * 2], 1000 + sounds);
        EXPECT_EQ(out[size_t(i) * 2 + 1], -i + sounds);
    }
    EXPECT_FALSE(a.isPlaying()) << "A ran out after 32 frames";
    EXPECT_TRUE(b.isPlaying());

    b.stop();
    stream.stop();
    // The buffer still holds the previous mix, so zeros here show that render overwrites it even
    // when nothing plays.
    device->render(out);
    EXPECT_EQ(out, std::vector<int16_t>(kFrames * 2, 0));
}

TEST(AudioMixer, MasterVolumeScalesTheMixWhichSaturates) {
    auto device = AudioDevice::open(AudioBackend::Null);
    AudioStream stream = device->loadAudioStream(48000, 16, 2);
    stream.setCallback(loudStream);
    stream.play();
    // Two stereo frames, exactly what one render of four values uses up, hence the second play()
    // below.
    Sound sound = device->loadSound(Wave{2, 48000, 2, {10000, -10000, 10000, -10000}});
    sound.play();

    std::vector<int16_t> out(4);
    device->render(out);
    // 30000 + 10000 = 40000 clamps to 32767; wrapping would have given -25536.
    EXPECT_EQ(out, (std::vector<int16_t>{32767, -32768, 32767, -32768}));

    device->setMasterVolume(0.5f);
    sound.play();  // from the start again
    device->render(out);
    // The master volume applies to the sum before clamping: 40000 * 0.5 = 20000. Clamping first
    // would give about 16383.
    EXPECT_EQ(out, (std::vector<int16_t>{20000, -20000, 20000, -20000}));

    // The stream is still playing, so the silence can come only from the volume.
    device->setMasterVolume(0.0f);
    device->render(out);
    EXPECT_EQ(out, std::vector<int16_t>(4, 0));
}

TEST(AudioMixer, OnlyTheDevicesOwnStreamFormatIsValid) {
    auto device = AudioDevice::open(AudioBackend::Null);
    EXPECT_TRUE(device->loadAudioStream(48000, 16, 2).isValid());
    EXPECT_FALSE(device->loadAudioStream(44100, 16, 2).isValid());
    EXPECT_FALSE(device->loadAudioStream(48000, 32, 2).isValid());
    EXPECT_FALSE(device->loadAudioStream(48000, 16, 1).isValid());
}

TEST(AudioMixer, ClosedDeviceStopsSoundsAndPlaysNothing) {
    auto device = AudioDevice::open(AudioBackend::Null);
    Sound sound = device->loadSound(ramp(48000, 100, 1));
    sound.play();
    EXPECT_TRUE(sound.isPlaying());
    device->close();
    EXPECT_FALSE(device->isReady());
    EXPECT_FALSE(sound.isPlaying());
    sound.play();
    EXPECT_FALSE(sound.isPlaying());
    // Prefilled with 7, so zeros prove that render writes silence on a closed device too.
    std::vector<int16_t> out(8, 7);
    device->render(out);
    EXPECT_EQ(out, std::vector<int16_t>(8, 0));
}

TEST(AudioDevice, WithoutASoundCardReportsNotReadyAndGoesOn) {
    auto device = AudioDevice::open();
    // Only this direction is checked: the directory's presence does not prove that a usable device
    // can be opened.
    if (!std::filesystem::exists("/dev/snd")) {
        EXPECT_FALSE(device->isReady());
    }
    // Muted before anything plays, so a machine with a sound card stays quiet. The calls that
    // follow run whether or not the device is ready.
    device->setMasterVolume(0.0f);
    AudioStream stream = device->loadAudioStream(48000, 16, 2);
    stream.setCallback(countingStream);
    stream.play();
    Sound sound = device->loadSound(ramp(48000, 480, 1));
    sound.play();
    if (!device->isReady()) {
        EXPECT_FALSE(sound.isPlaying());
    }
    device->close();
    EXPECT_FALSE(device->isReady());
}
