// The SPU2 voices: block fetch with the loop and end flags, PS-ADPCM decoding, the ADSR envelope and the
// per-voice loop of the mixer (pitch with linear interpolation, envelope, voice volumes).

#include <algorithm>

#include "runtime/iop/Spu2.h"

namespace orun::iop::detail {

namespace {

constexpr int32_t kFilter0[] = {0, 60, 115, 98, 122};
constexpr int32_t kFilter1[] = {0, 0, -52, -55, -60};
constexpr uint32_t kLargestShift = 12;
constexpr uint32_t kOversizedShift = 9;
constexpr uint32_t kLargestFilter = 4;

constexpr uint8_t kBlockEnd = 1u << 0;
constexpr uint8_t kBlockRepeat = 1u << 1;
constexpr uint8_t kBlockLoopStart = 1u << 2;

constexpr uint32_t kPitchOne = 0x1000;
constexpr int32_t kEnvelopeMax = 0x7FFF;
constexpr int32_t kExponentialKnee = 0x6000;

// The voice-mix registers (halfword indices into a core's raw registers).
constexpr uint32_t kVmixl0 = 0x188 / 2, kVmixl1 = 0x18A / 2, kVmixr0 = 0x190 / 2, kVmixr1 = 0x192 / 2;

uint32_t voiceMask(const Spu2Core& core, uint32_t low, uint32_t high) {
    return core.raw[low] | (uint32_t{core.raw[high] & 0xFFu} << 16);
}

// One ADSR step, once per output sample while the voice plays.
inline void stepEnvelope(Spu2Voice& voice) {
    const int32_t sustainLevel = ((voice.adsr1 & 0xF) + 1) << 11;
    if (voice.phase == Spu2Phase::Decay && voice.envelope <= sustainLevel) {
        voice.phase = Spu2Phase::Sustain;
        voice.envelopeCounter = 0;
    }
    int32_t rate;
    bool decreasing, exponential;
    switch (voice.phase) {
        case Spu2Phase::Attack:
            rate = (voice.adsr1 >> 8) & 0x7F;
            decreasing = false;
            exponential = (voice.adsr1 & 0x8000) != 0;
            break;
        case Spu2Phase::Decay:
            rate = ((voice.adsr1 >> 4) & 0xF) * 4;
            decreasing = true;
            exponential = true;
            break;
        case Spu2Phase::Sustain:
            rate = (voice.adsr2 >> 6) & 0x7F;
            decreasing = (voice.adsr2 & 0x4000) != 0;
            exponential = (voice.adsr2 & 0x8000) != 0;
            break;
        case Spu2Phase::Release:
            rate = (voice.adsr2 & 0x1F) * 4;
            decreasing = true;
            exponential = (voice.adsr2 & 0x20) != 0;
            break;
        default:
            return;
    }
    uint32_t period = 1u << std::min(std::max(rate / 4 - 11, 0), 30);
    int32_t step = (decreasing ? (rate & 3) - 8 : 7 - (rate & 3)) * (1 << std::max(11 - rate / 4, 0));
    if (exponential && decreasing)
        step = step * voice.envelope >> 15;
    else if (exponential && voice.envelope > kExponentialKnee)
        period *= 4;
    if (++voice.envelopeCounter < period) return;
    voice.envelopeCounter = 0;
    voice.envelope = std::clamp(voice.envelope + step, 0, kEnvelopeMax);
    if (voice.phase == Spu2Phase::Attack && voice.envelope >= kEnvelopeMax)
        voice.phase = Spu2Phase::Decay;
    else if (voice.phase == Spu2Phase::Decay && voice.envelope <= sustainLevel)
        voice.phase = Spu2Phase::Sustain;
    else if (voice.phase == Spu2Phase::Release && voice.envelope == 0)
        voice.phase = Spu2Phase::Off;
}

}  // namespace

void decodeSpu2Block(const int16_t* block, std::array<int32_t, 2>& history, int16_t* out) {
    const auto header = static_cast<uint16_t>(block[0]);
    uint32_t shift = header & 0xF;
    if (shift > kLargestShift) shift = kOversizedShift;
    const uint32_t filter = std::min<uint32_t>((header >> 4) & 7, kLargestFilter);
    const int32_t f0 = kFilter0[filter], f1 = kFilter1[filter];
    int32_t h1 = history[0], h2 = history[1];
    for (uint32_t i = 0; i < Spu2Voice::kSamplesPerBlock; ++i) {
        const auto halfword = static_cast<uint16_t>(block[1 + i / 4]);
        const auto nibble = static_cast<uint16_t>(((halfword >> (4 * (i & 3))) & 0xF) << 12);
        int32_t x = static_cast<int16_t>(nibble) >> shift;
        x += (h1 * f0 + h2 * f1 + 32) >> 6;
        x = std::clamp(x, -32768, 32767);
        out[i] = static_cast<int16_t>(x);
        h2 = h1;
        h1 = x;
    }
    history = {h1, h2};
}

bool Spu2::fetchBlock(uint32_t c, uint32_t v) {
    Spu2Voice& voice = cores[c].voices[v];
    if (!voice.restart) {
        if (voice.blockFlags & kBlockEnd) {
            cores[c].endFlags |= 1u << v;
            voice.nextAddress = voice.loopAddress;
            if ((voice.blockFlags & kBlockRepeat) == 0) {
                voice.phase = Spu2Phase::Off;
                voice.envelope = 0;
                return false;
            }
        } else {
            voice.nextAddress = (voice.blockAddress + 8) & kAddressMask;
        }
    }
    voice.blockAddress = voice.nextAddress & 0xF'FFF8;
    voice.restart = false;
    const int16_t* block = &soundRam[voice.blockAddress];
    voice.blockFlags = static_cast<uint8_t>(static_cast<uint16_t>(block[0]) >> 8);
    if ((voice.blockFlags & kBlockLoopStart) && !voice.loopSetBySoftware) voice.loopAddress = voice.blockAddress;
    checkInterruptAddress(voice.blockAddress, 8);
    decodeSpu2Block(block, voice.history, voice.decoded.data());
    voice.sampleIndex = 0;
    return true;
}

// Voice by voice over the run: nothing one voice does within a 256-sample block changes what another voice
// reads (sound RAM changes only at the auto-DMA step before it), so this gives the sample-by-sample result.
void Spu2::mixVoices(uint32_t c, uint32_t count, int32_t* sumLeft, int32_t* sumRight) {
    Spu2Core& core = cores[c];
    const uint32_t toLeft = voiceMask(core, kVmixl0, kVmixl1);
    const uint32_t toRight = voiceMask(core, kVmixr0, kVmixr1);
    for (uint32_t v = 0; v < Spu2Core::kVoices; ++v) {
        Spu2Voice& voice = core.voices[v];
        if (voice.phase == Spu2Phase::Off) continue;
        const bool left = (toLeft >> v) & 1;
        const bool right = (toRight >> v) & 1;
        const int32_t volumeLeft = voice.volumeLeft, volumeRight = voice.volumeRight;
        const uint32_t pitch = voice.pitch;
        uint32_t counter = voice.pitchCounter;
        int32_t previous = voice.previousSample, current = voice.currentSample;
        for (uint32_t i = 0; i < count; ++i) {
            counter += pitch;
            bool stopped = false;
            while (counter >= kPitchOne) {
                counter -= kPitchOne;
                previous = current;
                if (voice.sampleIndex >= Spu2Voice::kSamplesPerBlock && !fetchBlock(c, v)) {
                    stopped = true;
                    break;
                }
                current = voice.decoded[voice.sampleIndex++];
            }
            if (stopped) break;
            int32_t s = ((current - previous) * static_cast<int32_t>(counter) >> 12) + previous;
            s = s * voice.envelope >> 15;
            stepEnvelope(voice);
            if (left) sumLeft[i] += s * volumeLeft >> 15;
            if (right) sumRight[i] += s * volumeRight >> 15;
            if (voice.phase == Spu2Phase::Off) break;
        }
        voice.pitchCounter = counter;
        voice.previousSample = previous;
        voice.currentSample = current;
    }
}

}  // namespace orun::iop::detail
