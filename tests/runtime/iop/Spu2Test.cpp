// The SPU2 through register scripts on the IOP bus: voices, pitch, volumes, block flags, envelopes, the
// interrupt address, DMA and auto-DMA, and the mixer's paths. Interrupt lines are seen through the emulator
// core's audio step with counting handlers.

#include "runtime/iop/Spu2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "runtime/iop/IopBus.h"
#include "tests/runtime/core/ScopedEnv.h"
#include "tests/runtime/iop/ProbeEmulator.h"
#include "tests/runtime/iop/Spu2Script.h"
#include "tests/support/TempDir.h"

namespace {

using namespace orun::iop::detail;
using namespace spu2_test;
using iop_test::caseAddress;
using iop_test::FakeIopHost;
using iop_test::ProbeEmulator;

// Runs short register scripts against the SPU2 and compares audio, register reads and voice state
// with values worked out by hand. The Spu2Bus tests call the mixer directly; those that watch
// interrupt lines move a ProbeEmulator's clock by 768 per sample and let its audio step call
// counting handlers. A typical voice script uploads a block, routes the voice with listenTo, keys
// it on with playHeld and then mixes, overriding volumes or MMIX after listenTo because that call
// sets them. The effects level is shared by the whole process, so the test that changes it puts
// 100 back.
constexpr uint32_t kStart = 0x1000;  // halfword address of the first test block

// Shift 4, filter 0: nibble n decodes to n * 256 (signed); nibbles 0..15 and then 0..11.
std::array<uint8_t, 28> rampNibbles() {
    std::array<uint8_t, 28> n{};
    // Nibbles 8 to 15 are negative: at shift 4, 8 decodes to -2048 and 15 to -256.
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(i % 16);
    return n;
}
std::vector<int32_t> rampSamples() {
    std::vector<int32_t> d;
    for (const uint8_t n : rampNibbles()) d.push_back(filter0Sample(n, 4));
    return d;
}

int32_t held(int32_t sample) {  // a sample through the held envelope 0x7FFF
    // The shift rounds down, so 4096 becomes 4095 while -256 stays -256.
    return sample * 0x7FFF >> 15;
}

// Frames are interleaved, left first, so the even entries are the left channel.
std::vector<int32_t> leftChannel(const std::vector<int16_t>& frames) {
    std::vector<int32_t> left;
    for (size_t i = 0; i < frames.size(); i += 2) left.push_back(frames[i]);
    return left;
}

// Members are built in the order written, so the bus must stay first: the two references and the
// script bind to it.
struct Spu2Bus : testing::Test {
    std::unique_ptr<IopBus> owned = std::make_unique<IopBus>();
    IopBus& bus = *owned;
    Spu2& spu2 = bus.spu2;
    Spu2Script script{bus};

    // Returns just the new frames, two values each. The voices keep their state, so successive
    // calls continue the same sound.
    std::vector<int16_t> mix(uint32_t count) {
        std::vector<int16_t> out;
        spu2.mix(count, out);
        return out;
    }
    // Goes through core 1's data port, but both cores play from the same sound RAM.
    void uploadBlock(uint32_t at, const AdpcmBlock& block) { script.upload(1, at, block); }
};

// ---- Voices ----

TEST_F(Spu2Bus, PitchStepsThroughTheDecodedSamplesWithLinearInterpolation) {
    const std::vector<int32_t> d = rampSamples();
    // Index -1 and below stand for the silence before the first sample; the modulo follows the
    // block looping on itself.
    const auto decoded = [&](int32_t index) { return index < 0 ? 0 : d[index % 28]; };
    uploadBlock(kStart, adpcmBlock(0x04, 0x07, rampNibbles()));  // loops on itself
    script.listenTo(0);

    script.playHeld(1, 0, kStart, 0x1000);
    std::vector<int32_t> expected;
    // Output 0 interpolates at fraction 0 between silence and the first sample, so it is silence,
    // and output i carries decoded sample i - 1.
    for (int32_t i = 0; i < 60; ++i) expected.push_back(held(decoded(i - 1)));
    EXPECT_EQ(leftChannel(mix(60)), expected) << "one decoded sample per output sample, one sample behind";

    // Keying the same voice on again starts it from silence at the first sample, so the expected
    // index begins at 0 once more.
    script.playHeld(1, 0, kStart, 0x0800);
    expected.clear();
    for (int32_t i = 0; i < 60; ++i) {
        // The counter crosses 0x1000 on odd outputs. With samples 0 and 256 at indexes 0 and 1,
        // output 4 lies halfway at 128 and output 5 is 256.
        const int32_t j = i / 2;
        const int32_t s = i % 2 ? decoded(j - 1) : ((decoded(j - 1) - decoded(j - 2)) >> 1) + decoded(j - 2);
        expected.push_back(held(s));
    }
    EXPECT_EQ(leftChannel(mix(60)), expected) << "each sample twice, the second time halfway to the next";
}

TEST_F(Spu2Bus, VolumeRegistersConvertToEffectiveVolumes) {
    struct Case {
        uint16_t value;
        int32_t volume;
    };
    // With bit 15 clear the value doubles, so 0x4000 turns into -32768. With it set, 0x2000 means
    // 0, 0x1000 means negative full volume, and neither means positive.
    const Case cases[] = {{0x3FFF, 32766}, {0x4000, -32768}, {0x9000, -0x7FFF}, {0xA000, 0}, {0x8000, 0x7FFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        script.voice(0, 3, kVolL, c.value);
        script.voice(0, 3, kVolR, c.value);
        EXPECT_EQ(spu2.cores[0].voices[3].volumeLeft, c.volume);
        EXPECT_EQ(spu2.cores[0].voices[3].volumeRight, c.volume);
        EXPECT_EQ(script.readVoice(0, 3, kVolL), c.value) << "the register reads back as written";
        // This register shows half the effective volume: 32766 reads as 16383, and -32768 as
        // 0xC000.
        EXPECT_EQ(script.readVoice(0, 3, kVolXL), static_cast<uint16_t>(c.volume >> 1));
    }

    // The output volume converts alike: 0x3FFF (32766) on core 1 scales a held sample of 4096.
    std::array<uint8_t, 28> ones{};
    ones.fill(1);
    uploadBlock(kStart, adpcmBlock(0x00, 0x07, ones));
    script.listenTo(0);
    // Comes after listenTo, which sets this volume and the output volume to -32768.
    script.voice(1, 0, kVolL, 0x3FFF);
    script.common(1, kMvolL, 0x9000);
    script.playHeld(1, 0, kStart, 0x1000);
    const int32_t voiceOut = held(4096) * 32766 >> 15;
    // Frame 0 is silent because of the interpolation lag, so a later frame is taken. 4095 * 32766
    // >> 15 is 4094, and the negative volume makes it -4094 after rounding down.
    EXPECT_EQ(leftChannel(mix(3))[2], voiceOut * -0x7FFF >> 15);
}

TEST_F(Spu2Bus, BlockFlagsEndTheVoiceLoopAndMarkTheLoopStart) {
    const std::array<uint8_t, 28> n = rampNibbles();
    {
        SCOPED_TRACE("0x01: end without repeat");
        uploadBlock(kStart, adpcmBlock(0x04, 0x01, n));
        script.listenTo(0);
        script.playHeld(1, 0, kStart, 0x1000);
        // Exactly the block's 28 samples are taken, so no further fetch has looked at the end flag
        // yet.
        std::vector<int16_t> out = mix(28);
        EXPECT_EQ(script.readCore(1, kEndx0), 0u) << "the block plays to its end";
        // Frame 27 carries decoded sample 26, nibble 10, which is not zero.
        EXPECT_NE(out[2 * 27], 0);
        // Frame 28 needs a new block and finds the end flag. Sample 27 would have sounded in this
        // frame, so it is never heard.
        out = mix(2);
        EXPECT_EQ(script.readCore(1, kEndx0), 1u) << "ENDX at the next block boundary";
        EXPECT_EQ(out[0], 0) << "silent from that sample on";
        EXPECT_EQ(script.readVoice(1, 0, kEnvx), 0u);
        EXPECT_EQ(spu2.cores[1].voices[0].phase, Spu2Phase::Off);
        script.core(1, kEndx0, 0xFFFF);
        EXPECT_EQ(script.readCore(1, kEndx0), 0u) << "a write clears ENDX, whatever its value";
    }
    {
        SCOPED_TRACE("0x04 then 0x03: loop to LSAX");
        uploadBlock(kStart, adpcmBlock(0x04, 0x04, n));
        uploadBlock(kStart + 8, adpcmBlock(0x04, 0x00, n));
        uploadBlock(kStart + 16, adpcmBlock(0x04, 0x03, n));
        script.playHeld(1, 0, kStart, 0x1000);
        // One sample is enough to fetch the first block and act on its loop-start flag.
        mix(1);
        EXPECT_EQ(script.readVoiceAddress(1, 0, kLsax), kStart) << "the loop-start flag set LSAX";
        // With the sample above this makes 85: three blocks of 28, plus the one that forces the
        // jump back.
        mix(3 * 28);
        EXPECT_EQ(script.readVoiceAddress(1, 0, kNax), kStart) << "after the third block, back at LSAX";
        EXPECT_EQ(script.readCore(1, kEndx0), 1u);
        // The held envelope never leaves its attack, since its first step would come after 2^20
        // samples.
        EXPECT_EQ(spu2.cores[1].voices[0].phase, Spu2Phase::Attack) << "the voice plays on";
    }
    {
        SCOPED_TRACE("LSAX written by software wins over the flag");
        script.playHeld(1, 0, kStart, 0x1000);
        // The first block still carries the loop-start flag, which would otherwise set LSAX to
        // kStart.
        script.voiceAddress(1, 0, kLsax, kStart + 8);
        mix(3 * 28 + 1);
        EXPECT_EQ(script.readVoiceAddress(1, 0, kLsax), kStart + 8);
        EXPECT_EQ(script.readVoiceAddress(1, 0, kNax), kStart + 8);
    }
}

// Envelopes, each row worked out from the ADSR rules: rate r steps every 1 << max(r/4 - 11, 0) samples by
// (7 - r%4) << max(11 - r/4, 0) up (or (r%4 - 8) << ... down, times envelope >> 15 when exponential).
TEST_F(Spu2Bus, EnvelopePhasesStepByTheirRates) {
    struct Case {
        const char* what;
        uint16_t adsr1, adsr2;
        int32_t startEnvelope;  // written to ENVX after key on; -1 none
        bool keyOff;
        uint32_t samples;
        uint16_t envelope;
        Spu2Phase phase;
    };
    // From full level, decay at rate 0 runs 32767, 16383, 8191, 4095, 2047; the last is at or
    // below 0x800, so sustain starts and its first step adds 14336, giving 16383 again. The
    // exponential attack takes its first step at exactly 0x6000, which is not yet above the limit,
    // then needs four samples for the next. The exponential release goes 32767, 30719, 28799:
    // steps of -2048 and then -1920.
    const Case cases[] = {
        {"linear attack, rate 0x28: +14 a sample", 0x280F, 0, -1, false, 100, 1400, Spu2Phase::Attack},
        {"linear attack, rate 0x31: +6 every second sample", 0x310F, 0, -1, false, 100, 300, Spu2Phase::Attack},
        {"rate 0 attack: +14336, clamped at the top", 0x0000, 0, -1, false, 3, 0x7FFF, Spu2Phase::Decay},
        {"rate 0 decay halves the envelope", 0x0000, 0, -1, false, 4, 16383, Spu2Phase::Decay},
        {"decay ends below the sustain level 0x800", 0x0000, 0, -1, false, 7, 2047, Spu2Phase::Sustain},
        {"rate 0 increasing linear sustain", 0x0000, 0, -1, false, 8, 16383, Spu2Phase::Sustain},
        {"exponential attack at 0x6000: +7", 0xAC0F, 0, 0x6000, false, 1, 0x6007, Spu2Phase::Attack},
        {"exponential attack above 0x6000: 4 samples a step", 0xAC0F, 0, 0x6000, false, 4, 0x6007, Spu2Phase::Attack},
        {"exponential attack above 0x6000, the next step", 0xAC0F, 0, 0x6000, false, 5, 0x600E, Spu2Phase::Attack},
        {"linear release, rate 12: -2048 a sample", 0x7F0F, 0x0003, 0x7FFF, true, 10, 12287, Spu2Phase::Release},
        {"linear release to 0 turns the voice off", 0x7F0F, 0x0003, 0x7FFF, true, 16, 0, Spu2Phase::Off},
        {"exponential release", 0x7F0F, 0x0023, 0x7FFF, true, 2, 28799, Spu2Phase::Release},
    };
    // Loops on itself, so the voice stays alive for as long as a row needs. Its samples are zero,
    // as just the envelope is read.
    uploadBlock(kStart, adpcmBlock(0x00, 0x07, {}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script.voiceAddress(1, 0, kSsa, kStart);
        script.voice(1, 0, kPitch, 0x1000);
        script.voice(1, 0, kAdsr1, c.adsr1);
        script.voice(1, 0, kAdsr2, c.adsr2);
        script.keyOn(1, 0);
        // Key on starts the envelope at 0, as the rows without a start value show, so this write
        // has to follow it.
        if (c.startEnvelope >= 0) script.voice(1, 0, kEnvx, static_cast<uint16_t>(c.startEnvelope));
        // No sample is mixed between key on and key off, so the release starts from the level just
        // written.
        if (c.keyOff) script.keyOff(1, 0);
        mix(c.samples);
        EXPECT_EQ(script.readVoice(1, 0, kEnvx), c.envelope);
        EXPECT_EQ(spu2.cores[1].voices[0].phase, c.phase);
    }
}

// ---- ADPCM ----

TEST(Spu2Adpcm, DecodesWithArithmeticShiftsAndClampedShiftsAndFilters) {
    // The history is taken by value, so each decode starts from exactly the two samples given.
    const auto decode = [](const AdpcmBlock& block, std::array<int32_t, 2> history) {
        std::array<int16_t, 28> out{};
        decodeSpu2Block(reinterpret_cast<const int16_t*>(block.data()), history, out.data());
        return out;
    };
    std::array<uint8_t, 28> alternating{};
    for (size_t i = 0; i < 28; ++i) alternating[i] = i % 2 ? 0x8 : 0x7;
    for (const int16_t s : decode(adpcmBlock(0x00, 0, alternating), {})) ASSERT_TRUE(s == 28672 || s == -32768);
    // Nibble 1 is the 8, so this also pins the order within a halfword: low nibble first.
    EXPECT_EQ(decode(adpcmBlock(0x00, 0, alternating), {})[1], -32768);

    std::array<uint8_t, 28> one{};
    one.fill(1);
    // The header's low four bits are the shift and the next bits the filter, so 0x0D is shift 13
    // with filter 0.
    EXPECT_EQ(decode(adpcmBlock(0x0D, 0, one), {})[0], 4096 >> 9) << "shift 13 acts as 9";
    EXPECT_EQ(decode(adpcmBlock(0x0F, 0, one), {})[0], 4096 >> 9);

    // Filter 1 with zero nibbles: (h1 * 60 + 32) >> 6, rounding down.
    const auto f1 = decode(adpcmBlock(0x10, 0, {}), {1000, 0});
    EXPECT_EQ((std::vector<int32_t>{f1[0], f1[1], f1[2]}), (std::vector<int32_t>{938, 879, 824}));
    // The second value is (-937 * 60 + 32) >> 6, about -877.9, which rounds down to -878; a
    // division would give -877.
    const auto f1n = decode(adpcmBlock(0x10, 0, {}), {-1000, 0});
    EXPECT_EQ((std::vector<int32_t>{f1n[0], f1n[1], f1n[2]}), (std::vector<int32_t>{-937, -878, -823}));

    // Filter 4: (h1 * 122 - h2 * 60 + 32) >> 6; filters 5-7 act as 4.
    const int32_t filter4 = (1000 * 122 + 500 * -60 + 32) >> 6;
    for (const uint8_t filter : {0x40, 0x50, 0x70}) {
        SCOPED_TRACE(filter);
        EXPECT_EQ(decode(adpcmBlock(filter, 0, {}), {1000, 500})[0], filter4);
    }
    EXPECT_EQ(decode(adpcmBlock(0x20, 0, {}), {1000, 500})[0], (1000 * 115 + 500 * -52 + 32) >> 6);
    // About -1960.4, rounded down to -1961.
    EXPECT_EQ(decode(adpcmBlock(0x30, 0, {}), {-1000, 500})[0], (-1000 * 98 + 500 * -55 + 32) >> 6);
    one.fill(7);
    // The prediction alone is 93182, and nibble 7 adds 28672, so the result must stop at the top
    // of the range.
    EXPECT_EQ(decode(adpcmBlock(0x40, 0, one), {32767, -32768})[0], 32767) << "clamped";
}

// ---- Interrupt address ----

TEST_F(Spu2Bus, IrqInfoReadsOnceThenClears) {
    // Uploaded before either interrupt is enabled, so the hit below can come from nothing but the
    // voice's fetch.
    uploadBlock(kStart, adpcmBlock(0x00, 0x07, {}));
    script.core(0, kAttr, 0x8000 | kAttrIrqEnable);
    script.address(0, kIrqa, kStart + 3);
    script.core(1, kAttr, 0x8000 | kAttrIrqEnable);
    // The last halfword of the block, the edge of the checked range.
    script.address(1, kIrqa, kStart + 7);
    script.playHeld(1, 0, kStart, 0x1000);
    // Fetching the first block already touches all eight of its halfwords.
    mix(1);
    EXPECT_EQ(spu2.pendingFlags, Spu2::kPendingInterrupt);
    EXPECT_EQ(script.irqInfo(), 0x000Cu) << "both cores' addresses lie in the block, whichever core read it";
    EXPECT_EQ(script.irqInfo(), 0u);
}

TEST(Spu2Lines, AnInterruptAddressInTheNextBlockRaisesLine9OnceUntilCleared) {
    FakeIopHost host;
    auto iop = std::make_unique<ProbeEmulator>(host);
    iop->loadCases();
    constexpr uint32_t kCounter = 0x8000;
    // The handler counts its calls in IOP RAM at kCounter, which line9 reads back.
    iop->intrman.handlers[9] = {caseAddress("count_always"), kCounter, 0};
    iop->intrman.enabled[9] = true;
    const auto line9 = [&] { return iop->bus.read32(kCounter); };
    const auto runSamples = [&](uint64_t n) {
        // One output sample lasts 768 clock units.
        iop->clock += n * 768;
        iop->produceAudio();
    };
    Spu2Script script(iop->bus);
    script.upload(0, kStart, adpcmBlock(0x00, 0x03, {}));      // repeats from LSAX
    script.upload(0, kStart + 8, adpcmBlock(0x00, 0x03, {}));  // the next block, which repeats itself
    script.core(0, kAttr, kAttrIrqEnable);
    // The fifth halfword of the second block, out of reach of the first block's fetch.
    script.address(0, kIrqa, kStart + 12);
    // The voice is not routed to any output; the fetch alone raises the interrupt.
    script.playHeld(0, 0, kStart, 0x1000);
    script.voiceAddress(0, 0, kLsax, kStart + 8);

    // Samples 0 to 27 use up the first block; the next sample fetches the second.
    runSamples(28);
    EXPECT_EQ(line9(), 0u) << "the first block does not hold the address";
    runSamples(1);
    EXPECT_EQ(line9(), 1u) << "fetching the next block hits it";
    // Four more fetches of the same block, all masked by the flag that is still set.
    runSamples(28 * 4);
    EXPECT_EQ(line9(), 1u) << "once, until the flag is cleared";
    EXPECT_EQ(script.irqInfo(), 4u);
    // At pitch 0x1000, any run of 28 samples holds exactly one block fetch.
    runSamples(28);
    EXPECT_EQ(line9(), 2u) << "reading 0x7C2 re-arms it";
    script.core(0, kAttr, 0);
    script.core(0, kAttr, kAttrIrqEnable);
    runSamples(28);
    EXPECT_EQ(line9(), 3u) << "so does toggling the ATTR bit";
    script.core(0, kAttr, 0);
    runSamples(28 * 2);
    EXPECT_EQ(line9(), 3u) << "nothing with the bit off";
}

// ---- DMA ----

TEST_F(Spu2Bus, BlockDmaCopiesAtTsaBothWays) {
    for (uint32_t i = 0; i < 64; ++i) bus.write8(0x4000 + i, static_cast<uint8_t>(i + 1));
    // The 32 halfwords fill the last 16 places of sound RAM and then the first 16, which leaves
    // TSA at 0x10.
    script.address(0, kTsa, 0xF'FFF0);  // wraps past the end of sound RAM
    bus.write32(IopBus::kDma4Madr, 0x4000);
    bus.write32(IopBus::kDma4Bcr, 0x0001'0010);  // 16 words
    // Bit 0 sets the direction: with it the data goes from IOP RAM to sound RAM.
    bus.write32(IopBus::kDma4Chcr, IopBus::kChcrStart | 1);
    EXPECT_EQ(bus.read32(IopBus::kDma4Chcr) & IopBus::kChcrStart, 0u) << "a block transfer completes at once";
    EXPECT_EQ(spu2.soundRam[0xF'FFF0], 0x0201);
    EXPECT_EQ(spu2.soundRam[0x0000F], 0x403F) << "the last halfword wrapped to the start";
    EXPECT_EQ(script.readAddress(0, kTsa), 0x10u);
    EXPECT_EQ(script.readCore(0, kStatx) & 0x80, 0x80u);

    // The first transfer moved TSA, so it is set back to read the same halfwords.
    script.address(0, kTsa, 0xF'FFF0);
    bus.write32(IopBus::kDma4Madr, 0x6000);
    bus.write32(IopBus::kDma4Chcr, IopBus::kChcrStart);  // sound RAM to IOP RAM
    EXPECT_EQ(bus.read32(0x6000), 0x0403'0201u);
    EXPECT_FALSE(bus.isWritten(0x6000, 1)) << "reads from sound RAM do not mark IOP bytes written";
}

// A core and the interrupt line that the end of its stream raises.
struct AutoDmaCase {
    uint32_t core;
    uint32_t line;
};

class Spu2AutoDma : public testing::TestWithParam<AutoDmaCase> {};

TEST_P(Spu2AutoDma, AStreamKeepsTheChannelBusyUntilItsLastBlock) {
    const AutoDmaCase c = GetParam();
    FakeIopHost host;
    auto iop = std::make_unique<ProbeEmulator>(host);
    iop->loadCases();
    constexpr uint32_t kCounter = 0x8000;
    iop->intrman.handlers[static_cast<int32_t>(c.line)] = {caseAddress("count_always"), kCounter, 0};
    iop->intrman.enabled[static_cast<int32_t>(c.line)] = true;
    IopBus& bus = iop->bus;
    Spu2Script script(bus);
    // Core 0 streams through DMA channel 4 and core 1 through channel 7; BCR and CHCR lie 4 and 8
    // bytes above MADR.
    const uint32_t madr = c.core == 0 ? IopBus::kDma4Madr : IopBus::kDma7Madr;

    // Each halfword holds its own byte offset, so a value found in sound RAM tells where it came
    // from.
    for (uint32_t i = 0; i < 4096; i += 2) bus.write16(0x2'0000 + i, static_cast<uint16_t>(i));
    // With the core's ADMA bit set, the transfer below runs as a stream instead of finishing at
    // once.
    script.core(c.core, kAdma, static_cast<uint16_t>(1u << c.core));
    bus.write32(madr, 0x2'0000);
    // The three blocks are 1024, 1024 and 952 bytes.
    bus.write32(madr + 4, 0x0001'02EE);  // 750 words: 3000 bytes, three blocks
    bus.write32(madr + 8, IopBus::kChcrStart | 1);
    EXPECT_NE(bus.read32(madr + 8) & IopBus::kChcrStart, 0u) << "the channel stays busy";

    const auto runTo = [&](uint64_t samples) {
        // Sets the clock outright, so the argument is the total since the start, not an amount to
        // add.
        iop->clock = samples * 768;
        iop->produceAudio();
    };
    // Blocks load at samples 0, 256 and 512, so after 512 samples the third has not been touched.
    runTo(512);
    EXPECT_NE(bus.read32(madr + 8) & IopBus::kChcrStart, 0u) << "two blocks played";
    EXPECT_EQ(bus.read32(madr), 0x2'0000u + 2048) << "MADR follows the stream";
    EXPECT_EQ(bus.read32(kCounter), 0u);
    // 0x2000 for core 0 and 0x2400 for core 1.
    const uint32_t area = (4 * c.core + 32) * 256;
    EXPECT_EQ(bus.spu2.soundRam[area + 1], 2) << "the first block's left half went to the first half";
    EXPECT_EQ(bus.spu2.soundRam[area + 0x200 + 1], 512 + 2) << "its right half 0x200 above";
    EXPECT_EQ(bus.spu2.soundRam[area + 256 + 1], 1024 + 2) << "the second block to the second half";
    // One sample more loads the third block, and loading it is what ends the stream.
    runTo(513);
    EXPECT_EQ(bus.read32(madr + 8) & IopBus::kChcrStart, 0u) << "the third block ends the stream";
    EXPECT_EQ(bus.read32(kCounter), 1u);
    EXPECT_EQ(script.readCore(c.core, kStatx) & 0x80, 0x80u);
    // The last block starts at byte 2048 and its right half at 2560, so right sample 219 comes
    // from byte 2560 + 438 = 2998.
    EXPECT_EQ(bus.spu2.cores[c.core].autoDmaRight[219], 2998) << "the short last block: 952 bytes, 220 right samples";
    EXPECT_EQ(bus.spu2.cores[c.core].autoDmaRight[220], 0) << "past the stream's end, zero";
}

INSTANTIATE_TEST_SUITE_P(BothCores, Spu2AutoDma, testing::Values(AutoDmaCase{0, 36}, AutoDmaCase{1, 40}),
                         [](const auto& info) { return "Core" + std::to_string(info.param.core); });

TEST_F(Spu2Bus, AutoDmaWaitsForItsAdmaBitAndStopsWithTheChannel) {
    script.core(0, kAdma, 1);
    // False: the stream is under way, not complete.
    EXPECT_FALSE(spu2.dmaTransfer(0, 0x1000, 4096, true));
    script.core(0, kAdma, 0);
    EXPECT_FALSE(spu2.cores[0].autoDmaActive) << "clearing the ADMA bit stops the stream";
    script.core(0, kAdma, 1);
    EXPECT_FALSE(spu2.dmaTransfer(0, 0x1000, 4096, true));
    bus.write32(IopBus::kDma4Chcr, 0);
    EXPECT_FALSE(spu2.cores[0].autoDmaActive) << "so does clearing the channel's start bit";
    // As long as the four blocks of 4096 bytes would take, so a stream still running would have
    // completed and set its flag.
    mix(1024);
    EXPECT_EQ(spu2.pendingFlags, 0u) << "a stopped stream never completes";
    // Done at once, although the ADMA bit is still set.
    EXPECT_TRUE(spu2.dmaTransfer(0, 0x1000, 64, false)) << "a read from sound RAM is a block transfer";
}

// ---- Mix paths ----

TEST_F(Spu2Bus, TheEffectsLevelScalesTheVoicesButNotTheAutoDmaStream) {
    std::array<uint8_t, 28> ones{};
    ones.fill(1);
    uploadBlock(kStart, adpcmBlock(0x00, 0x07, ones));  // held voice samples of 4095
    script.listenTo(0);
    script.playHeld(1, 0, kStart, 0x1000);
    // Core 1's stream: every left sample 1000, through BVOL -32768 (raw, signed) and MVOL -32768, MMIX bit 7.
    for (uint32_t i = 0; i < 512; i += 2) bus.write16(0x3'0000 + i, 1000);
    script.core(1, kAdma, 2);
    // Replaces the value from listenTo: both dry voice paths stay on and the left stream path
    // joins them.
    script.core(1, kMmix, 0x0C80);
    script.common(1, kBvolL, 0x8000);
    ASSERT_FALSE(spu2.dmaTransfer(1, 0x3'0000, 1024, true));

    // The voice reaches the percent step as -4095, and -4095 * 50 / 100 rounds toward zero to
    // -2047. The output volume turns it positive again, which matches voice / 2.
    const int32_t voice = held(4096);
    struct Case {
        int32_t percent;
        int32_t left;
    };
    for (const Case& c : {Case{100, voice + 1000}, Case{50, voice / 2 + 1000}, Case{0, 1000}}) {
        SCOPED_TRACE(c.percent);
        orun::iop::effectsVolumePercent().store(c.percent);
        // The last of the eight frames, clear of the silent first frame.
        EXPECT_EQ(leftChannel(mix(8))[7], c.left);
    }
    // Other tests in this process expect the full level.
    orun::iop::effectsVolumePercent().store(100);
}

TEST_F(Spu2Bus, CoreZeroReachesTheOutputOnlyThroughCoreOnesMmix) {
    std::array<uint8_t, 28> ones{};
    ones.fill(1);
    uploadBlock(kStart, adpcmBlock(0x00, 0x07, ones));
    // Only the left path is opened, on core 0, with a volume of 32766 for the voice and for the
    // core's output.
    script.core(0, kVmixl0, 1);
    script.core(0, kMmix, 0x0800);
    script.common(0, kMvolL, 0x3FFF);
    script.voice(0, 0, kVolL, 0x3FFF);
    script.playHeld(0, 0, kStart, 0x1000);
    script.common(1, kMvolL, 0x3FFF);
    // Taken as a plain signed number, so 0x7FFF is used as it is, while 0x3FFF in an output volume
    // doubles to 32766.
    script.common(1, kAvolL, 0x7FFF);

    script.core(1, kMmix, 0);
    // The voice keeps playing while it is muted here, so the next mix continues from the middle of
    // its loop.
    EXPECT_THAT(leftChannel(mix(16)), testing::Each(0)) << "MMIX 0 on core 1: silence";
    script.core(1, kMmix, 0x0008);
    // Each stage rounds down: 4095 becomes 4094 after the voice volume and 4093 after core 0's
    // output. AVOL then gives 4092 and core 1's output 4091.
    const int32_t core0 = (held(4096) * 32766 >> 15) * 32766 >> 15;
    EXPECT_EQ(leftChannel(mix(16))[15], (core0 * 0x7FFF >> 15) * 32766 >> 15) << "through AVOL";
}

// ---- Switches read once a process ----

// Runs check in a fresh process, where the options it reads are read anew.
template <typename Check>
void expectInFreshProcess(Check check) {
    // In this style the test binary is started again and runs the test anew up to this point, so
    // whatever the test set up earlier, its environment included, is set up again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code carries the result of the check. _Exit skips destructors and exit handlers.
    EXPECT_EXIT(std::_Exit(check() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(Spu2Switches, TheEffectsLevelComesFromItsVariable) {
    struct Case {
        const char* value;
        int32_t percent;
    };
    // A number above 100 is limited to 100, and text that is not a number leaves the full level.
    for (const Case& c : {Case{"50", 50}, Case{"0", 0}, Case{"150", 100}, Case{"x", 100}, Case{"", 100}}) {
        SCOPED_TRACE(c.value);
        // Set before the child process starts, since the variable is read once.
        const ScopedEnv env{{"ZOR7_VOLUME_EFFECTS", c.value}};
        expectInFreshProcess([&] { return orun::iop::effectsVolumePercent().load() == c.percent; });
    }
}

TEST(Spu2Switches, TheAutoDmaTapHoldsCoreZerosLeftBlocksAsTheyPlay) {
    const testing_support::TempDir dir;
    // The child builds its own temporary directory when it runs the test again, so this path
    // differs between parent and child.
    const std::string tap = (dir / "adma.raw").string();
    const ScopedEnv env{{"ZOR7_TAP_ADMA", tap.c_str()}};
    expectInFreshProcess([&] {
        auto bus = std::make_unique<IopBus>();
        for (uint32_t i = 0; i < 2048; i += 2) bus->write16(0x2'0000 + i, static_cast<uint16_t>(i));
        Spu2Script(*bus).core(0, kAdma, 1);
        // 2048 bytes make two blocks, whose left halves start at bytes 0 and 1024.
        bus->spu2.dmaTransfer(0, 0x2'0000, 2048, true);
        std::vector<int16_t> out;
        // The second block is loaded on sample 257.
        bus->spu2.mix(257, out);
        // Read while the tap is still open: every block must already be in the file.
        std::ifstream in(tap, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Two left halves of 512 bytes; the right halves are not written.
        if (bytes.size() != 1024) return false;
        int16_t first, second;
        std::memcpy(&first, bytes.data() + 2, 2);
        // Halfword 1 of the second left half holds its source offset, 1024 + 2.
        std::memcpy(&second, bytes.data() + 512 + 2, 2);
        std::filesystem::remove_all(dir.path());  // this process ends without destructors
        return first == 2 && second == 1024 + 2;
    });
}

}  // namespace
