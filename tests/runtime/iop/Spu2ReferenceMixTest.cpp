// The SPU2 mixer against a plain per-sample reading of its rules, written here on its own: one output sample at
// a time, every voice in order, each rule as stated. Random register scripts (voices keyed on and off with
// random pitch, ADSR, volumes and looping or ending blocks, both auto-DMA streams, interrupt addresses, mix and
// volume registers) run through both, in random chunk sizes; output and state must match bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/Spu2.h"
#include "tests/runtime/iop/Spu2Script.h"

namespace {

using namespace orun::iop::detail;
using namespace spu2_test;

// Drives two copies of one prepared Spu2 in lockstep: the real mixer renders a whole chunk on the
// first, and the reference renders the same frames one by one on the second. The reference mixer
// holds no sound state of its own. It advances the Spu2 fields through a reference, so envelopes,
// block fetches, stream loads and interrupt flags end up where the final state comparison can read
// them. Once the copy is taken, a register write, flag read or flag clear has to reach both sides,
// or they drift apart for reasons unrelated to mixing.
int32_t clamp16(int32_t v) {
    return std::clamp(v, -32768, 32767);
}

class ReferenceMixer {
public:
    explicit ReferenceMixer(Spu2& spu2) : s(spu2) {}

    // Writes one stereo frame. Core 0 is mixed first because its output is an input of core 1, and
    // core 1's output is the frame.
    void mixOne(int32_t percent, int16_t* frame) {
        // A stream block covers 256 samples and is loaded at counter 0, before any voice runs, so
        // this sample already plays the new block and a voice fetch sees the sound RAM it wrote.
        if (s.sampleCounter == 0) {
            autoDma(0);
            autoDma(1);
        }
        // Zero going into core 0, core 0's output going into core 1, and the final frame after the
        // loop.
        int32_t extLeft = 0, extRight = 0;
        for (uint32_t c = 0; c < 2; ++c) {
            Spu2Core& core = s.cores[c];
            // One bit per voice: voices 0 to 15 come from the first register, 16 to 23 from the
            // low byte of the second.
            const uint32_t vmixl = core.raw[0x188 / 2] | (uint32_t{core.raw[0x18A / 2]} & 0xFF) << 16;
            const uint32_t vmixr = core.raw[0x190 / 2] | (uint32_t{core.raw[0x192 / 2]} & 0xFF) << 16;
            int32_t sumLeft = 0, sumRight = 0;
            for (uint32_t v = 0; v < 24; ++v) {
                Spu2Voice& voice = core.voices[v];
                if (voice.phase == Spu2Phase::Off) continue;
                voice.pitchCounter += voice.pitch;
                // The counter counts 0x1000 per decoded sample. Pitch 0x800 takes one every second
                // output sample, 0x4000 takes four per output sample, and the remainder below
                // 0x1000 is the interpolation fraction.
                while (voice.pitchCounter >= 0x1000 && voice.phase != Spu2Phase::Off) {
                    voice.pitchCounter -= 0x1000;
                    // Moved before the fetch, so a voice that ends here still has its last sample
                    // in previousSample; the state comparison covers that field.
                    voice.previousSample = voice.currentSample;
                    if (voice.sampleIndex >= 28 && !fetch(c, v)) break;
                    voice.currentSample = voice.decoded[voice.sampleIndex++];
                }
                // A voice that ran out of blocks adds nothing to this sample, and its envelope
                // does not step.
                if (voice.phase == Spu2Phase::Off) continue;
                // Runs from the previous to the current sample, so output lags one decoded sample.
                // With previous 0, current 256 and counter 0x800: 256 * 0x800 >> 12 = 128.
                int32_t x =
                    ((voice.currentSample - voice.previousSample) * static_cast<int32_t>(voice.pitchCounter) >> 12) +
                    voice.previousSample;
                x = x * voice.envelope >> 15;
                // Stepped after use: this sample is scaled by the old level, and a voice whose
                // release reaches 0 here is still heard once more.
                envelope(voice);
                // Each voice is shifted down before it is added, so rounding happens per voice.
                // The sum stays unclamped until all 24 voices are in.
                if (vmixl >> v & 1) sumLeft += x * voice.volumeLeft >> 15;
                if (vmixr >> v & 1) sumRight += x * voice.volumeRight >> 15;
            }
            const auto reg = [&](uint32_t offset) { return s.common[(0x28 * c + offset) / 2]; };
            // This volume and the one for the other core's output are plain signed values; they do
            // not go through volume().
            const int32_t inLeft = int16_t(reg(0xC)) * core.autoDmaLeft[s.sampleCounter] >> 15;
            const int32_t inRight = int16_t(reg(0xE)) * core.autoDmaRight[s.sampleCounter] >> 15;
            const int32_t xLeft = int16_t(reg(0x8)) * extLeft >> 15;
            const int32_t xRight = int16_t(reg(0xA)) * extRight >> 15;
            const uint16_t mmix = core.raw[0x198 / 2];
            // Clamp first, then scale: a sum of 40000 at 50 percent gives 16383, not 20000. The
            // division rounds toward zero, unlike the shifts around it.
            const int32_t dryLeft = (mmix & 0x800) ? clamp16(sumLeft) * percent / 100 : 0;
            const int32_t dryRight = (mmix & 0x400) ? clamp16(sumRight) * percent / 100 : 0;
            const int32_t left = dryLeft + ((mmix & 0x80) ? inLeft : 0) + ((mmix & 0x8) ? xLeft : 0);
            const int32_t right = dryRight + ((mmix & 0x40) ? inRight : 0) + ((mmix & 0x4) ? xRight : 0);
            // The outer clamp is needed even after the inner one: -32768 * -32768 >> 15 is 32768,
            // one above the range.
            extLeft = clamp16(clamp16(left) * volume(reg(0x0)) >> 15);
            extRight = clamp16(clamp16(right) * volume(reg(0x2)) >> 15);
        }
        frame[0] = static_cast<int16_t>(extLeft);
        frame[1] = static_cast<int16_t>(extRight);
        s.sampleCounter = (s.sampleCounter + 1) & 0xFF;
    }

private:
    // With bit 15 clear the value is doubled as a signed number: 0x3FFF gives 32766 and 0x4000
    // gives -32768. With bit 15 set, bit 13 means 0 and wins over bit 12, which picks the sign of
    // full volume.
    static int32_t volume(uint16_t value) {
        if (!(value & 0x8000)) return int16_t(uint16_t(value << 1));
        return (value & 0x2000) ? 0 : (value & 0x1000) ? -0x7FFF : 0x7FFF;
    }

    // Tests count halfwords from address against both cores' interrupt addresses, whichever core
    // made the access. The 20-bit difference makes one comparison enough: from 0x1000 with count
    // 8, address 0x1003 gives 3 and hits, while 0x0FFF gives 0xFFFFF and misses.
    void irqCheck(uint32_t address, uint32_t count) {
        for (uint32_t c = 0; c < 2; ++c) {
            const uint16_t bit = uint16_t(1u << (2 + c));
            // The info bit is a latch: while it is set, further hits by that core's address raise
            // nothing.
            if ((s.cores[c].attributes & 0x40) && !(s.irqInfo & bit) &&
                ((s.cores[c].irqAddress - address) & 0xFFFFF) < count) {
                s.irqInfo |= bit;
                s.pendingFlags |= 1;
            }
        }
    }

    // Loads and decodes the voice's next block, or returns false after turning the voice off. A
    // voice marked restart goes straight to nextAddress and ignores the flags of the block it
    // played before.
    bool fetch(uint32_t c, uint32_t v) {
        Spu2Voice& voice = s.cores[c].voices[v];
        if (!voice.restart) {
            // The flags of the finished block act when the next block is needed, so all 28 samples
            // are consumed before the end flag shows.
            if (voice.blockFlags & 1) {
                s.cores[c].endFlags |= 1u << v;
                voice.nextAddress = voice.loopAddress;
                if (!(voice.blockFlags & 2)) {
                    voice.phase = Spu2Phase::Off;
                    voice.envelope = 0;
                    return false;
                }
            } else {
                voice.nextAddress = (voice.blockAddress + 8) & 0xFFFFF;
            }
        }
        // Rounds down to a block of 8 halfwords, so the read below cannot run past the 20-bit
        // address range. nextAddress itself keeps its low bits.
        voice.blockAddress = voice.nextAddress & 0xFFFF8;
        voice.restart = false;
        uint16_t block[8];
        for (uint32_t i = 0; i < 8; ++i) block[i] = uint16_t(s.soundRam[voice.blockAddress + i]);
        voice.blockFlags = uint8_t(block[0] >> 8);
        // A loop address set by software is kept; the block's loop-start flag does not replace it.
        if ((voice.blockFlags & 4) && !voice.loopSetBySoftware) voice.loopAddress = voice.blockAddress;
        irqCheck(voice.blockAddress, 8);
        // Predictor weights in 64ths for the last sample and the one before it.
        static const int32_t f0[] = {0, 60, 115, 98, 122}, f1[] = {0, 0, -52, -55, -60};
        uint32_t shift = block[0] & 0xF;
        if (shift > 12) shift = 9;
        uint32_t filter = (block[0] >> 4) & 7;
        if (filter > 4) filter = 4;
        for (uint32_t i = 0; i < 28; ++i) {
            const uint32_t nibble = (block[1 + i / 4] >> (4 * (i & 3))) & 0xF;
            // The nibble sits in the top four bits so that the shift carries its sign: nibble 8 at
            // shift 4 is -32768 >> 4 = -2048.
            int32_t x = int16_t(uint16_t(nibble << 12)) >> shift;
            x += (voice.history[0] * f0[filter] + voice.history[1] * f1[filter] + 32) >> 6;
            x = clamp16(x);
            voice.decoded[i] = int16_t(x);
            // History takes the clamped samples and is carried into the next block, so one wrong
            // sample would spread to later ones.
            voice.history[1] = voice.history[0];
            voice.history[0] = x;
        }
        voice.sampleIndex = 0;
        return true;
    }

    // Advances one voice's envelope by one sample: pick rate and direction from the phase, turn
    // the rate into a period and a step, then apply the step when the counter reaches the period.
    static void envelope(Spu2Voice& v) {
        const int32_t sustainLevel = ((v.adsr1 & 0xF) + 1) << 11;
        // Needed besides the check after a step: with level bits 15 the sustain level is 0x8000,
        // above the envelope's top, so decay must give way before it takes a step.
        if (v.phase == Spu2Phase::Decay && v.envelope <= sustainLevel) {
            v.phase = Spu2Phase::Sustain;
            v.envelopeCounter = 0;
        }
        int32_t rate = 0;
        bool decreasing = false, exponential = false;
        if (v.phase == Spu2Phase::Attack) {
            rate = (v.adsr1 >> 8) & 0x7F;
            exponential = v.adsr1 & 0x8000;
        } else if (v.phase == Spu2Phase::Decay) {
            rate = ((v.adsr1 >> 4) & 0xF) * 4;
            decreasing = exponential = true;
        } else if (v.phase == Spu2Phase::Sustain) {
            rate = (v.adsr2 >> 6) & 0x7F;
            decreasing = v.adsr2 & 0x4000;
            exponential = v.adsr2 & 0x8000;
        } else if (v.phase == Spu2Phase::Release) {
            rate = (v.adsr2 & 0x1F) * 4;
            decreasing = true;
            exponential = v.adsr2 & 0x20;
        } else {
            return;
        }
        // Rate 0x28 steps at every sample, 0x31 at every second one, and 0x7F once in 2^20.
        uint32_t period = 1u << std::min(std::max(rate / 4 - 11, 0), 30);
        // Rate 0x28 rising gives 7 * 2 = 14; rate 12 falling gives -8 * 256 = -2048.
        int32_t step = (decreasing ? (rate & 3) - 8 : 7 - (rate & 3)) * (1 << std::max(11 - rate / 4, 0));
        // The shift rounds down, so a falling step is at least -1 while the envelope is above 0,
        // and an exponential release does reach 0.
        if (exponential && decreasing) step = step * v.envelope >> 15;
        if (exponential && !decreasing && v.envelope > 0x6000) period *= 4;
        v.envelopeCounter += 1;
        if (v.envelopeCounter >= period) {
            v.envelopeCounter = 0;
            v.envelope = std::clamp(v.envelope + step, 0, 0x7FFF);
            if (v.phase == Spu2Phase::Attack && v.envelope >= 0x7FFF)
                v.phase = Spu2Phase::Decay;
            else if (v.phase == Spu2Phase::Decay && v.envelope <= sustainLevel)
                v.phase = Spu2Phase::Sustain;
            else if (v.phase == Spu2Phase::Release && v.envelope == 0)
                v.phase = Spu2Phase::Off;
        }
    }

    // Loads the stream's next block of up to 1024 bytes: 512 bytes of left samples, then 512 of
    // right.
    void autoDma(uint32_t c) {
        Spu2Core& core = s.cores[c];
        // Cleared before the early return, so a stopped stream plays silence and a short last
        // block is padded with zeros.
        core.autoDmaLeft.fill(0);
        core.autoDmaRight.fill(0);
        if (!(core.autoDmaControl & (1u << c)) || !core.autoDmaActive) return;
        const uint32_t chunk = uint32_t(std::min<uint64_t>(core.autoDmaRemaining, 1024));
        const uint32_t leftBytes = std::min(chunk, 512u);
        const uint32_t rightBytes = chunk > 512 ? std::min(chunk - 512, 512u) : 0;
        if (core.autoDmaPosition + leftBytes <= s.iopRamSize)
            std::memcpy(core.autoDmaLeft.data(), s.iopRam + core.autoDmaPosition, leftBytes);
        if (uint64_t{core.autoDmaPosition} + 512 + rightBytes <= s.iopRamSize)
            std::memcpy(core.autoDmaRight.data(), s.iopRam + core.autoDmaPosition + 512, rightBytes);
        // Core 0 uses 0x2000 and core 1 0x2400, the second half 0x100 higher, and the right
        // channel 0x200 above the left.
        const uint32_t dest = (core.autoDmaHalf + 4 * c + 32) * 256;
        for (uint32_t i = 0; i < 256; ++i) s.soundRam[dest + i] = core.autoDmaLeft[i];
        irqCheck(dest, 256);
        for (uint32_t i = 0; i < 256; ++i) s.soundRam[dest + 0x200 + i] = core.autoDmaRight[i];
        irqCheck(dest + 0x200, 256);
        core.autoDmaPosition += chunk;
        core.autoDmaHalf ^= 1;
        core.autoDmaRemaining -= chunk;
        // The stream completes when its last block is loaded, before that block has been played.
        if (core.autoDmaRemaining == 0) {
            core.status |= 0x80;
            core.autoDmaActive = false;
            s.pendingFlags |= c == 0 ? 2 : 4;
        }
    }

    Spu2& s;
};

void expectSameState(const Spu2& fast, const Spu2& ref) {
    EXPECT_EQ(fast.irqInfo, ref.irqInfo);
    EXPECT_EQ(fast.pendingFlags, ref.pendingFlags);
    EXPECT_EQ(fast.sampleCounter, ref.sampleCounter);
    // Compared as one boolean, so a failure does not tell which address differs.
    EXPECT_TRUE(fast.soundRam == ref.soundRam);
    for (uint32_t c = 0; c < 2; ++c) {
        const Spu2Core& a = fast.cores[c];
        const Spu2Core& b = ref.cores[c];
        EXPECT_EQ(a.endFlags, b.endFlags);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.autoDmaActive, b.autoDmaActive);
        EXPECT_EQ(a.autoDmaPosition, b.autoDmaPosition);
        EXPECT_EQ(a.autoDmaRemaining, b.autoDmaRemaining);
        for (uint32_t v = 0; v < 24; ++v) {
            const Spu2Voice& x = a.voices[v];
            const Spu2Voice& y = b.voices[v];
            SCOPED_TRACE(testing::Message() << "core " << c << " voice " << v);
            EXPECT_EQ(x.phase, y.phase);
            EXPECT_EQ(x.envelope, y.envelope);
            EXPECT_EQ(x.envelopeCounter, y.envelopeCounter);
            EXPECT_EQ(x.blockAddress, y.blockAddress);
            EXPECT_EQ(x.loopAddress, y.loopAddress);
            EXPECT_EQ(x.sampleIndex, y.sampleIndex);
            EXPECT_EQ(x.previousSample, y.previousSample);
            EXPECT_EQ(x.currentSample, y.currentSample);
            EXPECT_EQ(x.history, y.history);
        }
    }
}

// Random PS-ADPCM data over 0x8000 halfwords from 0x4000: flag bytes mostly 0, some end, repeat and loop marks.
void fillSoundData(Spu2& spu2, std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255), flagPick(0, 15);
    // Nine of sixteen picks are plain blocks and one ends the voice without repeat, so voices tend
    // to run through several blocks.
    constexpr uint8_t kFlags[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 3};
    for (uint32_t block = 0x4000; block < 0xC000; block += 8) {
        // The low byte is fully random, so shifts above 12 and filters above 4 occur too.
        spu2.soundRam[block] = int16_t(uint16_t(byte(rng) | kFlags[flagPick(rng)] << 8));
        for (uint32_t i = 1; i < 8; ++i) spu2.soundRam[block + i] = int16_t(uint16_t(byte(rng) | byte(rng) << 8));
    }
}

TEST(Spu2ReferenceMix, FastMixMatchesThePerSampleReadingBitForBit) {
    // A fixed seed, so a failing round can be run again.
    std::mt19937 rng(20240611);
    const auto pick = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(rng);
    };
    auto bus = std::make_unique<IopBus>();
    Spu2Script script(*bus);
    Spu2& fast = bus->spu2;
    for (uint32_t i = 0; i < 0x4'0000; i += 2) bus->write16(0x10'0000 + i, uint16_t(pick(0, 0xFFFF)));
    fillSoundData(fast, rng);

    // Registers of the mix: random volumes and paths, interrupt addresses inside the data.
    for (uint32_t c = 0; c < 2; ++c) {
        script.core(c, kVmixl0, uint16_t(pick(0, 0xFFFF)));
        script.core(c, kVmixl1, uint16_t(pick(0, 0xFF)));
        script.core(c, kVmixr0, uint16_t(pick(0, 0xFFFF)));
        script.core(c, kVmixr1, uint16_t(pick(0, 0xFF)));
        // Core 1 carries every path to the output, so that all of them are heard; its output volumes are plain.
        script.core(c, kMmix, uint16_t(pick(0, 0xFFF) | (c == 1 ? 0x0CCC : 0)));
        for (const uint32_t reg : {kAvolL, kAvolR, kBvolL, kBvolR}) script.common(c, reg, uint16_t(pick(0, 0xFFFF)));
        for (const uint32_t reg : {kMvolL, kMvolR}) script.common(c, reg, uint16_t(pick(0, c == 1 ? 0x7FFF : 0xFFFF)));
        script.core(c, kAttr, uint16_t(0x8000 | kAttrIrqEnable));
        script.address(c, kIrqa, pick(0x4000, 0xC000));
        script.core(c, kAdma, uint16_t(1u << c));
        // False means the stream was accepted but is not finished. The ADMA bit has to be set
        // before this call.
        ASSERT_FALSE(fast.dmaTransfer(c, 0x10'0000 + 0x1'0000 * c, pick(20'000, 60'000), true));
    }
    // Copied after the setup above, so both start from the same registers, sound RAM and running
    // streams.
    Spu2 ref = fast;
    ReferenceMixer reference(ref);
    // The same register write, to both.
    const auto both = [&](uint32_t c, uint32_t reg, uint16_t value) {
        script.core(c, reg, value);
        // The copy is not on the bus, so it takes the write directly at the same address.
        ref.write16(kWindow + c * kCoreStride + reg, value);
    };
    const auto keyOnRandomVoice = [&] {
        const uint32_t c = pick(0, 1), v = pick(0, 23);
        // Block-aligned, from 0x4000 to 0xBFF8: the area that fillSoundData fills.
        const uint32_t start = 0x4000 + 8 * pick(0, 0xFFF);
        // Braced lists are evaluated left to right, so the random picks come in a fixed order. The
        // key-on write follows once the voice is set up.
        for (const auto& [reg, value] :
             {std::pair{0x1C0 + 12 * v, uint16_t(start >> 16)}, std::pair{0x1C2 + 12 * v, uint16_t(start)},
              std::pair{16 * v + kVolL, uint16_t(pick(0, 0xFFFF))},
              std::pair{16 * v + kVolR, uint16_t(pick(0, 0xFFFF))},
              std::pair{16 * v + kPitch, uint16_t(pick(0, 0x4000))},
              std::pair{16 * v + kAdsr1, uint16_t(pick(0, 0xFFFF))},
              std::pair{16 * v + kAdsr2, uint16_t(pick(0, 0xFFFF))}})
            both(c, reg, value);
        both(c, v < 16 ? kKon0 : kKon1, uint16_t(1u << (v % 16)));
        if (pick(0, 3) == 0) both(c, 0x1C4 + 12 * v + 2, uint16_t(0x4000 + 8 * pick(0, 0xFFF)));  // LSAX low
    };
    for (int i = 0; i < 48; ++i) keyOnRandomVoice();

    std::vector<int16_t> fastOut, refOut;
    for (int round = 0; round < 400; ++round) {
        const int32_t percent = int32_t(pick(0, 100));
        // The real mixer reads this global, while the reference gets the same number as an
        // argument.
        orun::iop::effectsVolumePercent().store(percent);
        // Chunk ends fall anywhere within the 28-sample blocks and the 256-sample stream blocks.
        const uint32_t count = pick(1, 700);
        fast.mix(count, fastOut);
        for (uint32_t i = 0; i < count; ++i) {
            // Grown before the pointer is taken, since growing may move the buffer.
            refOut.resize(refOut.size() + 2);
            reference.mixOne(percent, &refOut[refOut.size() - 2]);
        }
        switch (pick(0, 5)) {
            case 0:
                keyOnRandomVoice();
                break;
            case 1: {
                const uint32_t v = pick(0, 23);
                both(pick(0, 1), v < 16 ? kKoff0 : kKoff1, uint16_t(1u << (v % 16)));
                break;
            }
            case 2:
                // The read also clears the flags and re-arms the interrupt, so both sides must be
                // read.
                EXPECT_EQ(bus->read16(kWindow + kIrqInfo), ref.read16(kWindow + kIrqInfo));
                break;
            case 3:
                fast.pendingFlags = ref.pendingFlags = 0;
                break;
            default:
                break;
        }
        // Both vectors keep all earlier rounds. The test stops at the first mismatch, since later
        // rounds would build on diverged state.
        ASSERT_EQ(fastOut, refOut) << "round " << round;
    }
    orun::iop::effectsVolumePercent().store(100);
    expectSameState(fast, ref);
    // Two silent mixers would also agree, so some sound is required.
    EXPECT_NE(std::count(fastOut.begin(), fastOut.end(), int16_t{0}), ptrdiff_t(fastOut.size())) << "not silence";
}

}  // namespace
