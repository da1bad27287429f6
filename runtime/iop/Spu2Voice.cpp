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

// What an envelope phase steps by, from its ADSR registers: every period samples by step (times envelope >> 15
// when exponential and decreasing; the period four times as long when exponential and increasing above 0x6000).
struct EnvelopeRate {
    uint32_t period = 0;
    int32_t step = 0;
    bool exponential = false;
    bool decreasing = false;
};

EnvelopeRate envelopeRate(Spu2Phase phase, uint16_t adsr1, uint16_t adsr2) {
    int32_t rate;
    EnvelopeRate r;
    switch (phase) {
        case Spu2Phase::Attack:
            rate = (adsr1 >> 8) & 0x7F;
            r.exponential = (adsr1 & 0x8000) != 0;
            break;
        case Spu2Phase::Decay:
            rate = ((adsr1 >> 4) & 0xF) * 4;
            r.decreasing = r.exponential = true;
            break;
        case Spu2Phase::Sustain:
            rate = (adsr2 >> 6) & 0x7F;
            r.decreasing = (adsr2 & 0x4000) != 0;
            r.exponential = (adsr2 & 0x8000) != 0;
            break;
        case Spu2Phase::Release:
            rate = (adsr2 & 0x1F) * 4;
            r.decreasing = true;
            r.exponential = (adsr2 & 0x20) != 0;
            break;
        default:
            return r;
    }
    r.period = 1u << std::min(std::max(rate / 4 - 11, 0), 30);
    r.step = (r.decreasing ? (rate & 3) - 8 : 7 - (rate & 3)) * (1 << std::max(11 - rate / 4, 0));
    return r;
}

// A voice's envelope as the mixer steps it, once per output sample while the voice plays, in locals.
class EnvelopeStepper {
public:
    explicit EnvelopeStepper(const Spu2Voice& voice)
        : m_adsr1(voice.adsr1),
          m_adsr2(voice.adsr2),
          m_sustainLevel(((voice.adsr1 & 0xF) + 1) << 11),
          m_phase(voice.phase),
          m_envelope(voice.envelope),
          m_counter(voice.envelopeCounter),
          m_rate(envelopeRate(m_phase, m_adsr1, m_adsr2)) {}

    void store(Spu2Voice& voice) const {
        voice.phase = m_phase;
        voice.envelope = m_envelope;
        voice.envelopeCounter = m_counter;
    }
    int32_t envelope() const { return m_envelope; }
    Spu2Phase phase() const { return m_phase; }

    void step() {
        if (m_phase == Spu2Phase::Decay && m_envelope <= m_sustainLevel) {
            enter(Spu2Phase::Sustain);
            m_counter = 0;
        }
        if (m_phase == Spu2Phase::Off) return;
        uint32_t period = m_rate.period;
        if (m_rate.exponential && !m_rate.decreasing && m_envelope > kExponentialKnee) period *= 4;
        if (++m_counter < period) return;
        m_counter = 0;
        const int32_t step = (m_rate.exponential && m_rate.decreasing) ? m_rate.step * m_envelope >> 15 : m_rate.step;
        m_envelope = std::clamp(m_envelope + step, 0, kEnvelopeMax);
        if (m_phase == Spu2Phase::Attack && m_envelope >= kEnvelopeMax)
            enter(Spu2Phase::Decay);
        else if (m_phase == Spu2Phase::Decay && m_envelope <= m_sustainLevel)
            enter(Spu2Phase::Sustain);
        else if (m_phase == Spu2Phase::Release && m_envelope == 0)
            enter(Spu2Phase::Off);
    }

private:
    void enter(Spu2Phase phase) {
        m_phase = phase;
        m_rate = envelopeRate(phase, m_adsr1, m_adsr2);
    }

    uint16_t m_adsr1, m_adsr2;
    int32_t m_sustainLevel;
    Spu2Phase m_phase;
    int32_t m_envelope;
    uint32_t m_counter;
    EnvelopeRate m_rate;
};

}  // namespace

void decodeSpu2Block(const int16_t* block, std::array<int32_t, 2>& history, int16_t* out) {
    const auto header = static_cast<uint16_t>(block[0]);
    uint32_t shift = header & 0xF;
    if (shift > kLargestShift) shift = kOversizedShift;
    const uint32_t filter = std::min<uint32_t>((header >> 4) & 7, kLargestFilter);
    // The nibbles as signed 16-bit values in the top four bits, shifted down: the samples before prediction.
    int32_t base[Spu2Voice::kSamplesPerBlock];
    for (uint32_t w = 0; w < 7; ++w) {
        const auto halfword = static_cast<uint16_t>(block[1 + w]);
        for (uint32_t n = 0; n < 4; ++n)
            base[4 * w + n] = static_cast<int16_t>(static_cast<uint16_t>(((halfword >> (4 * n)) & 0xF) << 12)) >> shift;
    }
    if (filter == 0) {  // no prediction: the samples stay in range
        for (uint32_t i = 0; i < Spu2Voice::kSamplesPerBlock; ++i) out[i] = static_cast<int16_t>(base[i]);
        history = {base[27], base[26]};
        return;
    }
    const int32_t f0 = kFilter0[filter], f1 = kFilter1[filter];
    int32_t h1 = history[0], h2 = history[1];
    for (uint32_t i = 0; i < Spu2Voice::kSamplesPerBlock; ++i) {
        int32_t x = base[i] + ((h1 * f0 + h2 * f1 + 32) >> 6);
        if (static_cast<uint32_t>(x + 32768) > 0xFFFF) [[unlikely]]
            x = std::clamp(x, -32768, 32767);  // rare: kept off the predictor's chain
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
// reads (sound RAM changes only at the auto-DMA step before it), so this gives the sample-by-sample result. The
// voice's hot state lives in locals and goes back to the voice when the run ends or a block is fetched.
void Spu2::mixVoices(uint32_t c, uint32_t count, int32_t* sumLeft, int32_t* sumRight) {
    Spu2Core& core = cores[c];
    const uint32_t toLeft = voiceMask(core, kVmixl0, kVmixl1);
    const uint32_t toRight = voiceMask(core, kVmixr0, kVmixr1);
    for (uint32_t v = 0; v < Spu2Core::kVoices; ++v) {
        Spu2Voice& voice = core.voices[v];
        if (voice.phase == Spu2Phase::Off) continue;
        // A voice outside VMIX adds 0 x its sample.
        const int32_t volumeLeft = ((toLeft >> v) & 1) ? voice.volumeLeft : 0;
        const int32_t volumeRight = ((toRight >> v) & 1) ? voice.volumeRight : 0;
        const uint32_t pitch = voice.pitch;
        uint32_t counter = voice.pitchCounter;
        uint32_t index = voice.sampleIndex;
        int32_t previous = voice.previousSample, current = voice.currentSample;
        EnvelopeStepper envelope(voice);
        // The block's samples with the two before them: at index k, previous is stream[k] and current
        // stream[k + 1], so that a step inside the block is an index move.
        int16_t stream[Spu2Voice::kSamplesPerBlock + 2];
        const auto loadBlock = [&] { std::copy(voice.decoded.begin(), voice.decoded.end(), stream + 2); };
        loadBlock();
        stream[index] = static_cast<int16_t>(previous);
        stream[index + 1] = static_cast<int16_t>(current);
        bool stopped = false;
        for (uint32_t i = 0; i < count; ++i) {
            counter += pitch;
            const uint32_t steps = counter >> 12;
            if (index + steps <= Spu2Voice::kSamplesPerBlock) [[likely]] {
                counter &= kPitchOne - 1;
                index += steps;
                previous = stream[index];
                current = stream[index + 1];
            } else {
                while (counter >= kPitchOne) {
                    counter -= kPitchOne;
                    previous = current;
                    if (index >= Spu2Voice::kSamplesPerBlock) {
                        envelope.store(voice);
                        if (!fetchBlock(c, v)) {
                            stopped = true;
                            break;
                        }
                        index = 0;
                        loadBlock();
                        stream[1] = static_cast<int16_t>(previous);
                    }
                    current = stream[2 + index++];
                }
                if (stopped) break;
            }
            int32_t s = ((current - previous) * static_cast<int32_t>(counter) >> 12) + previous;
            s = s * envelope.envelope() >> 15;
            envelope.step();
            sumLeft[i] += s * volumeLeft >> 15;
            sumRight[i] += s * volumeRight >> 15;
            if (envelope.phase() == Spu2Phase::Off) break;
        }
        if (!stopped) envelope.store(voice);  // a fetch that stopped the voice wrote its own
        voice.pitchCounter = counter;
        voice.sampleIndex = index;
        voice.previousSample = previous;
        voice.currentSample = current;
    }
}

}  // namespace orun::iop::detail
