// The host sound-effect player: decodeVag and buildWavImage on the format's examples (with ffmpeg's VAG decoder
// and the SPU2's own decoder as company where all three must agree, and soxi reading the WAV image), and the
// player's choice of sample and of sounds to stop, seen through the recording window layer.

#include "runtime/stubs/HostSoundPlayer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/iop/Spu2.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// A header byte, a flag byte and 14 data bytes, whose 28 nibbles decode to 28 samples.
constexpr uint32_t kBlockBytes = 16;

void putBig32(std::vector<uint8_t>& file, size_t at, uint32_t value) {
    // The header fields are big-endian: 22050 is 0x5622 and becomes 00 00 56 22.
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// A VAG file: the 48-byte header (magic, size, rate) and the blocks as given.
std::vector<uint8_t> vagFile(const std::vector<uint8_t>& blocks, uint32_t rate, const char* magic = "VAGp") {
    std::vector<uint8_t> file(48, 0);
    std::memcpy(file.data(), magic, 4);
    // The size field counts the blocks only, without the 48 bytes of the header.
    putBig32(file, 12, static_cast<uint32_t>(blocks.size()));
    putBig32(file, 16, rate);
    file.insert(file.end(), blocks.begin(), blocks.end());
    return file;
}

// One ADPCM block from its header byte and 28 nibbles (low nibble of each byte first).
std::vector<uint8_t> block(uint8_t header, const std::vector<int>& nibbles, uint8_t flags = 0) {
    std::vector<uint8_t> b(kBlockBytes, 0);
    b[0] = header;
    b[1] = flags;
    // Nibble 0 goes to the low half of byte 2 and nibble 1 to its high half. The mask turns -8
    // into 8, its four-bit form, and nibbles not given stay 0.
    for (size_t j = 0; j < nibbles.size(); ++j)
        b[2 + j / 2] |= static_cast<uint8_t>((nibbles[j] & 0xF) << (4 * (j % 2)));
    return b;
}

std::vector<int16_t> decoded(const std::vector<uint8_t>& file, int32_t* rate = nullptr) {
    std::vector<int16_t> pcm;
    int32_t r = 0;
    EXPECT_TRUE(decodeVag(file.data(), static_cast<uint32_t>(file.size()), pcm, r));
    if (rate) *rate = r;
    return pcm;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// ---- decodeVag and buildWavImage ----

TEST(DecodeVag, ReadsTheHeaderAndIgnoresWhatIsNotAVagFile) {
    const std::vector<uint8_t> one = vagFile(block(0x00, {1}), 22050);
    int32_t rate = 0;
    std::vector<int16_t> pcm;
    EXPECT_FALSE(decodeVag(one.data(), 47, pcm, rate)) << "47 bytes";
    EXPECT_FALSE(decodeVag(nullptr, 64, pcm, rate));
    std::vector<uint8_t> wrong = one;
    wrong[0] = 'X';
    EXPECT_FALSE(decodeVag(wrong.data(), static_cast<uint32_t>(wrong.size()), pcm, rate));

    EXPECT_EQ(decoded(one, &rate).size(), 28u);
    EXPECT_EQ(rate, 22050);
    EXPECT_EQ(decoded(vagFile(block(0x00, {1}), 22050, "pGAV")), decoded(one)) << "the reversed magic too";
    decoded(vagFile(block(0x00, {1}), 0), &rate);
    EXPECT_EQ(rate, 44100) << "rate 0";

    std::vector<uint8_t> noSize = one;
    putBig32(noSize, 12, 0);
    EXPECT_TRUE(decoded(noSize).empty()) << "a size of 0 decodes nothing";
    std::vector<uint8_t> longSize = vagFile(concat({block(0, {1}), block(0, {2})}), 8000);
    longSize.resize(longSize.size() + 10);  // and a partial block
    // The field claims 0x1000 bytes, but after the header the buffer holds two blocks and 10
    // bytes, so 2 * 28 = 56 samples come out.
    putBig32(longSize, 12, 0x1000);
    EXPECT_EQ(decoded(longSize).size(), 56u) << "only the whole blocks inside the buffer";
}

TEST(DecodeVag, ASizeFieldNear4GiBReservesOnlyWhatTheBufferHolds) {
    std::vector<uint8_t> file = vagFile(concat({block(0, {3}), block(0, {4})}), 8000);
    // Added to the 48 header bytes in 32 bits, this size would wrap to 0x20; taken at its word, it
    // would reserve billions of samples. Length and capacity must both follow the two blocks
    // really present.
    putBig32(file, 12, 0xFFFF'FFF0);
    std::vector<int16_t> pcm;
    int32_t rate = 0;
    ASSERT_TRUE(decodeVag(file.data(), static_cast<uint32_t>(file.size()), pcm, rate));
    EXPECT_EQ(pcm.size(), 56u);
    EXPECT_LE(pcm.capacity(), 56u);
}

TEST(DecodeVag, ShiftsAndFiltersOutOfRangeAndTruncatingPrediction) {
    // The low half of the header byte is the shift, and the three bits above it are the filter. A
    // nibble is scaled by 4096 and then shifted down, so at shift 9 a 1 becomes 4096 >> 9 = 8.
    EXPECT_EQ(decoded(vagFile(block(0x0D, {1}), 8000))[0], 1 << 3) << "shift 13 acts as 9";
    EXPECT_EQ(decoded(vagFile(block(0x0F, {1}), 8000))[0], 1 << 3) << "shift 15 acts as 9";
    EXPECT_EQ(decoded(vagFile(block(0x8C, {1}), 8000))[0], 1) << "bit 7 of the header is not read";
    // A first block ending on 1024 (shift 2, nibble 1), then a block of zero nibbles: filters 5-7 predict nothing.
    for (const uint8_t header : {0x50, 0x60, 0x70}) {
        SCOPED_TRACE(header);
        std::vector<int> last(28, 0);
        // The last sample becomes 4096 >> 2 = 1024, a history from which a working filter would
        // predict something other than 0.
        last[27] = 1;
        const std::vector<int16_t> pcm = decoded(vagFile(concat({block(0x02, last), block(header, {})}), 8000));
        EXPECT_EQ(pcm[27], 1024);
        EXPECT_EQ(pcm[28], 0);
    }

    // These nibbles at shift 8 with filter 1 end on 1000 and on -1000; then filter 1 with zero nibbles.
    const std::vector<int> toPlus1000 = {-8, -8, -8, -8, -8, -8, -8, -8, -8, 6, 7, 7, 7, 7,
                                         7,  7,  7,  7,  7,  7,  7,  7,  7,  7, 7, 7, 7, 7};
    const std::vector<int> toMinus1000 = {-8, -8, -8, -8, -8, -8, -8, -8, -8, -8, -8, -8, -8, -8,
                                          -8, -8, -8, -8, -8, -8, -8, -8, -8, -8, -5, 7,  7,  6};
    // With zero nibbles only the prediction is left, which for filter 1 is (60 * s1 + 32) / 64:
    // 1000 gives 60032 / 64 = 938, and 938 gives 56312 / 64 = 879.
    const std::vector<int16_t> up = decoded(vagFile(concat({block(0x18, toPlus1000), block(0x10, {})}), 8000));
    ASSERT_EQ(up[27], 1000);
    EXPECT_THAT(std::vector<int16_t>(up.begin() + 28, up.begin() + 31), ElementsAre(938, 879, 824));
    // The second value tells truncation from rounding down: (60 * -937 + 32) / 64 is about -877.9,
    // which truncates to -877, while an arithmetic shift would give -878.
    const std::vector<int16_t> down = decoded(vagFile(concat({block(0x18, toMinus1000), block(0x10, {})}), 8000));
    ASSERT_EQ(down[27], -1000);
    EXPECT_THAT(std::vector<int16_t>(down.begin() + 28, down.begin() + 31), ElementsAre(-937, -877, -821))
        << "the division truncates toward zero";
    // Filters 2-4 take both samples: (a * s1 - b * s2 + 32) / 64 after two samples of 1024.
    std::vector<int> twoLast(28, 0);
    twoLast[26] = 1;
    twoLast[27] = 1;
    struct Case {
        uint8_t header;
        int32_t a, b;
    };
    for (const Case& c : {Case{0x20, 115, 52}, Case{0x30, 98, 55}, Case{0x40, 122, 60}}) {
        SCOPED_TRACE(c.header);
        // For filter 2 the expected value is (63 * 1024 + 32) / 64 = 1008. Both history samples
        // have to be non-zero, or the second coefficient would go untested.
        const std::vector<int16_t> pcm = decoded(vagFile(concat({block(0x02, twoLast), block(c.header, {})}), 8000));
        EXPECT_EQ(pcm[28], (c.a * 1024 - c.b * 1024 + 32) / 64);
    }
}

TEST(BuildWavImage, IsAMono16BitFileAtTheRate) {
    const std::vector<int16_t> samples = {1, -2, 300, -32768, 32767};
    const std::vector<uint8_t> image = buildWavImage(samples.data(), samples.size(), 22050);
    ASSERT_EQ(image.size(), 44u + 10u);
    uint32_t riff, data;
    std::memcpy(&riff, image.data() + 4, 4);
    std::memcpy(&data, image.data() + 40, 4);
    // The size at byte 4 leaves out the first eight bytes of the file: 54 - 8 = 46. The one at
    // byte 40 counts only the 5 * 2 bytes of samples.
    EXPECT_EQ(riff, 36u + 10u);
    EXPECT_EQ(data, 10u);
    EXPECT_EQ(std::memcmp(image.data() + 44, samples.data(), 10), 0);

    // An independent reader has to agree with the header, which covers fields such as the channel
    // count that are not compared above.
    const testing_support::TempDir dir;
    const auto path = dir.write("image.wav", std::span<const unsigned char>(image.data(), image.size()));
    const auto soxi = testing_support::runProcess({SOXI_BIN, path.string()});
    ASSERT_EQ(soxi.exitCode, 0) << soxi.err;
    EXPECT_THAT(soxi.out, testing::ContainsRegex("Channels +: 1"));
    EXPECT_THAT(soxi.out, testing::ContainsRegex("Sample Rate +: 22050"));
    EXPECT_THAT(soxi.out, testing::ContainsRegex("Precision +: 16-bit"));
    EXPECT_THAT(soxi.out, testing::HasSubstr("= 5 samples"));
}

// ---- The three decoders on filter 0 ----

std::vector<int16_t> ffmpegDecode(const testing_support::TempDir& dir, const std::vector<uint8_t>& file) {
    const auto vag = dir.write("x.vag", std::span<const unsigned char>(file.data(), file.size()));
    const auto raw = dir / "x.raw";
    // The file names are fixed, so -y is needed for a second call in the same folder to overwrite
    // the first one's output.
    const auto r = testing_support::runProcess({FFMPEG_BIN, "-hide_banner", "-loglevel", "error", "-y", "-f", "vag",
                                                "-i", vag.string(), "-f", "s16le", raw.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::ifstream in(raw, std::ios::binary);
    // The extra parentheses keep this line from being parsed as a function declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

std::vector<int16_t> spu2Decode(const std::vector<uint8_t>& blocks) {
    std::vector<int16_t> pcm;
    // The history lives outside the loop because a block's prediction starts from the last two
    // samples of the block before.
    std::array<int32_t, 2> history{};
    for (size_t at = 0; at < blocks.size(); at += kBlockBytes) {
        std::array<int16_t, 8> halfwords;
        // The bytes are copied into real halfwords, which the decoder takes. The length must be a
        // multiple of 16, or the last copy would read past the end.
        std::memcpy(halfwords.data(), blocks.data() + at, kBlockBytes);
        std::array<int16_t, 28> out;
        orun::iop::detail::decodeSpu2Block(halfwords.data(), history, out.data());
        pcm.insert(pcm.end(), out.begin(), out.end());
    }
    return pcm;
}

TEST(AdpcmDecoders, AgreeWithFfmpegOnFilterZero) {
    const testing_support::TempDir dir;
    // Each byte 0x87 gives nibble 7 and then 8, which means -8. At shift 0 that is 7 * 4096 =
    // 28672 and -8 * 4096 = -32768, fourteen times over.
    std::vector<uint8_t> alternating(kBlockBytes, 0x87);
    alternating[0] = alternating[1] = 0;
    const std::vector<uint8_t> one = vagFile(alternating, 44100);
    std::vector<int16_t> expected;
    for (int i = 0; i < 14; ++i) expected.insert(expected.end(), {28672, -32768});
    EXPECT_EQ(decoded(one), expected);
    EXPECT_EQ(spu2Decode(alternating), expected);
    EXPECT_EQ(ffmpegDecode(dir, one), expected);

    // The fixed seed gives the same 200 blocks on each run. Filter 0 predicts nothing, so
    // differences in rounding between the decoders cannot show, and the shifts stop at 12 because
    // decodeVag treats 13 and 15 as 9.
    std::mt19937 rng(39);
    std::vector<uint8_t> blocks;
    for (int b = 0; b < 200; ++b) {
        std::vector<uint8_t> random(kBlockBytes);
        random[0] = static_cast<uint8_t>(rng() % 13);  // shifts 0-12, filter 0
        random[1] = static_cast<uint8_t>(rng() % 7);   // flag bytes below 7
        for (size_t i = 2; i < kBlockBytes; ++i) random[i] = static_cast<uint8_t>(rng());
        blocks.insert(blocks.end(), random.begin(), random.end());
    }
    const std::vector<uint8_t> file = vagFile(blocks, 44100);
    const std::vector<int16_t> vag = decoded(file);
    ASSERT_EQ(vag.size(), 200u * 28);
    EXPECT_EQ(spu2Decode(blocks), vag);
    EXPECT_EQ(ffmpegDecode(dir, file), vag);
}

// ---- The player ----

struct SoundPlayerTest : testing::Test {
    // The order of these members matters: they are destroyed from last to first, so the player,
    // which stops and unloads its sounds as it goes, still has the layer it points to.
    std::shared_ptr<WindowLayerLog> log = std::make_shared<WindowLayerLog>();
    RecordingWindowLayer layer{log};
    std::unique_ptr<HostSoundPlayer> player = std::make_unique<HostSoundPlayer>(&layer);

    // Set by hand, since playSample starts nothing while this is false.
    SoundPlayerTest() { player->audioReady = true; }

    // A sample of so many blocks at a rate that names it.
    void registerAt(uint32_t address, uint32_t rate, size_t blocks = 1) {
        std::vector<uint8_t> data;
        for (size_t i = 0; i < blocks; ++i) {
            const auto b = block(0x00, {1, 2, 3});
            data.insert(data.end(), b.begin(), b.end());
        }
        const std::vector<uint8_t> file = vagFile(data, rate);
        player->registerVagSample(file.data(), static_cast<uint32_t>(file.size()), address);
    }
    // The rates of the sounds playing, oldest first.
    std::vector<uint32_t> playingRates() const {
        std::vector<uint32_t> rates;
        for (const uint32_t id : log->playingSounds()) rates.push_back(log->sounds.at(id).sampleRate);
        return rates;
    }
    void play(uint32_t address, uint32_t index = HostSoundPlayer::kNoIndex, float pitch = 1.0f) {
        // The result is 0 even when nothing was started, so the tests look at the log to see what
        // really played.
        EXPECT_EQ(player->playSample(address, pitch, 0, index), 0);
    }
};

TEST_F(SoundPlayerTest, PlaysTheSampleOfAnAddressAsAWavSound) {
    registerAt(0x0010'0000, 11025);
    // Samples are found by RAM address, so the uncached view 0x20100000 leads to what was
    // registered at 0x00100000.
    play(0x2010'0000, HostSoundPlayer::kNoIndex, 2.0f);  // another view of the same RAM address
    ASSERT_EQ(log->sounds.size(), 1u);
    const auto& sound = log->sounds.begin()->second;
    EXPECT_TRUE(sound.playing);
    EXPECT_EQ(sound.sampleRate, 11025u);
    EXPECT_EQ(sound.frames, 28u);
    EXPECT_EQ(sound.pitch, 2.0f);
    EXPECT_EQ(sound.volume, 1.0f);
    const std::optional<VagSample> sample = player->registeredSample(0x0010'0000);
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sound.wav, buildWavImage(sample->pcm.data(), sample->pcm.size(), 11025));
}

TEST_F(SoundPlayerTest, AFifthSoundStopsTheOldestAndAPlayingKeyIsNotRestarted) {
    for (uint32_t i = 0; i < 5; ++i) registerAt(0x1000 * (i + 1), 8000 + i);
    for (uint32_t i = 0; i < 4; ++i) play(0x1000 * (i + 1));
    EXPECT_THAT(playingRates(), ElementsAre(8000, 8001, 8002, 8003));
    play(0x2000);
    EXPECT_EQ(log->sounds.size(), 4u) << "a key still playing starts nothing";
    // Four sounds may play at once. To make room for the fifth, the player stops the sound of
    // 0x1000 and unloads it, so the log still holds four.
    play(0x5000);
    EXPECT_THAT(playingRates(), ElementsAre(8001, 8002, 8003, 8004)) << "the oldest was stopped";
    EXPECT_EQ(log->sounds.size(), 4u) << "and unloaded";

    // A sound that has ended no longer blocks its key, and the new one joins the list as the
    // youngest.
    log->finishSound(log->playingSounds()[0]);  // 8001 ends by itself
    play(0x2000);
    EXPECT_THAT(playingRates(), ElementsAre(8002, 8003, 8004, 8001)) << "a finished key plays again";
}

TEST_F(SoundPlayerTest, ASampleOverFiveSecondsStopsTheOthersFirst) {
    registerAt(0x1000, 8000);
    registerAt(0x2000, 8001);
    // Each of the two has 18 * 28 = 504 samples, which last 5.04 s at 100 Hz and 4.99 s at 101 Hz.
    registerAt(0x3000, 100, 18);  // 504 samples at 100 Hz: over five seconds
    registerAt(0x4000, 101, 18);  // 504 at 101 Hz: just under
    play(0x1000);
    play(0x2000);
    play(0x4000);
    EXPECT_THAT(playingRates(), ElementsAre(8000, 8001, 101));
    play(0x3000);
    EXPECT_THAT(playingRates(), ElementsAre(100));
}

TEST_F(SoundPlayerTest, AnUnknownAddressFallsBackToTheRecentIndexThenTheLastSample) {
    registerAt(0x1000, 8000);
    registerAt(0x2000, 8001);
    registerAt(0x3000, 8002);
    // Nothing is registered at 0x9000, so the index picks among the recent samples, counted from
    // the oldest. With three of them, 0 to 2 are valid and 3 is one too many.
    play(0x9000, 0);
    EXPECT_THAT(playingRates(), ElementsAre(8000)) << "recent sample 0";
    play(0x9000, 3);
    EXPECT_THAT(playingRates(), ElementsAre(8000, 8002)) << "index 3 is not one: the last registered";
    play(0x9000);
    EXPECT_EQ(log->sounds.size(), 2u) << "no index: the last, still playing";
    EXPECT_EQ(player->lastKey(), 0x3000u);
}

TEST_F(SoundPlayerTest, TheRecentSamplesKeepTheNewest32) {
    for (uint32_t i = 0; i < 33; ++i) registerAt(0x1000 * (i + 1), 8000 + i);
    // The 33rd registration pushes out the first, at 8000 Hz, and the rest move down by one: index
    // 0 is now 8001 and index 31 is 8032.
    play(0x100'0000, 0);
    EXPECT_THAT(playingRates(), ElementsAre(8001)) << "index 0 is the second registration";
    play(0x100'0000, 31);
    EXPECT_THAT(playingRates(), ElementsAre(8001, 8032));
    play(0x100'0000, 32);
    EXPECT_EQ(log->sounds.size(), 2u) << "index 32 falls back to the last, which plays already";
}

TEST_F(SoundPlayerTest, ASecondRegistrationUnderAnAddressReplacesTheFirst) {
    registerAt(0x1000, 8000);
    registerAt(0x1000, 8001);
    play(0x1000);
    EXPECT_THAT(playingRates(), ElementsAre(8001));
    // The check for a playing sound goes by key, not by sample. Recent sample 0 is the older one
    // at 8000 Hz, but it shares the key 0x1000 with the sound playing at 8001 Hz, so it can start
    // only after that one ends.
    play(0x9000, 0);
    EXPECT_THAT(playingRates(), ElementsAre(8001)) << "recent sample 0 has the key that is playing";
    log->finishSound(log->playingSounds()[0]);
    play(0x9000, 0);
    EXPECT_THAT(playingRates(), ElementsAre(8000)) << "both stay among the recent samples";
}

TEST_F(SoundPlayerTest, NothingPlaysWithoutTheDeviceOrForAnEmptySample) {
    player->audioReady = false;
    registerAt(0x1000, 8000);
    play(0x1000);
    EXPECT_TRUE(log->calls.empty());
    player->audioReady = true;
    std::vector<uint8_t> empty = vagFile({}, 8000);
    player->registerVagSample(empty.data(), static_cast<uint32_t>(empty.size()), 0x2000);
    play(0x2000);
    EXPECT_TRUE(log->calls.empty()) << "a sample without samples never plays";
    // The fallback ends at the last registered sample even when that is empty; it does not go back
    // to the playable one at 0x1000.
    play(0x9000);
    EXPECT_TRUE(log->calls.empty()) << "the last registered is the empty one";
}

TEST_F(SoundPlayerTest, GoingStopsAndUnloadsItsSounds) {
    registerAt(0x1000, 8000);
    registerAt(0x2000, 8001);
    play(0x1000);
    play(0x2000);
    // Sound 1 has ended but is still loaded, so the player must stop and unload it like the one
    // still playing.
    log->finishSound(log->playingSounds()[0]);
    // The player is destroyed before the test ends so that its last calls can be read from the
    // log, which the fixture keeps alive.
    player.reset();
    EXPECT_TRUE(log->sounds.empty());
    EXPECT_THAT(log->calls, ElementsAre("loadSound 1", "playSound 1", "loadSound 2", "playSound 2", "stopSound 1",
                                        "unloadSound 1", "stopSound 2", "unloadSound 2"));
}

}  // namespace
