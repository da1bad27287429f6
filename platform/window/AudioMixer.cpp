/*
 * Mixes streams and sounds into interleaved 16-bit stereo. Sounds are copied in as voices and
 * streams are callbacks; both are found by an id from one shared counter, where 0 means none. The
 * control methods only change this state under the mutex, and the next chunk rendered picks it up.
 * render() cuts a request into chunks, and renderChunk sums streams and then voices as floats
 * before it scales, rounds and clamps them.
 */
#include "platform/window/AudioMixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform {
namespace {

// The voice or stream with this id, or null; const when the list is.
template <typename List>
auto findById(List& items, uint32_t id) {
    // The pointer leads into the vector, so it is good only while the mutex is held and nothing is
    // added or erased.
    const auto it = std::find_if(items.begin(), items.end(), [id](const auto& item) { return item.id == id; });
    return it == items.end() ? nullptr : &*it;
}

}  // namespace

void AudioMixer::setReady(bool ready) {
    std::lock_guard lock(m_mutex);
    m_ready = ready;
    // Streams keep their playing flag; only sounds are stopped.
    if (!ready)
        for (auto& voice : m_voices) voice.playing = false;
}

bool AudioMixer::isReady() const {
    std::lock_guard lock(m_mutex);
    return m_ready;
}

void AudioMixer::setMasterVolume(float volume) {
    std::lock_guard lock(m_mutex);
    // Negative volumes become 0. There is no upper limit: values above 1 amplify, and the clamp in
    // renderChunk catches what overflows.
    m_masterVolume = std::max(0.0f, volume);
}

float AudioMixer::masterVolume() const {
    std::lock_guard lock(m_mutex);
    return m_masterVolume;
}

uint32_t AudioMixer::addVoice(const Wave& wave) {
    // Everything renderChunk relies on is checked here: at least one frame, a nonzero rate, one or
    // two channels, and enough samples for all frames.
    if (wave.frameCount == 0 || wave.sampleRate == 0 || (wave.channels != 1 && wave.channels != 2) ||
        wave.samples.size() < size_t(wave.frameCount) * wave.channels)
        return 0;
    Voice voice;
    // The samples are copied before the lock is taken, so a long sound does not hold up the audio
    // thread. Samples beyond the stated frames are dropped.
    voice.samples.assign(wave.samples.begin(), wave.samples.begin() + ptrdiff_t(wave.frameCount) * wave.channels);
    voice.channels = wave.channels;
    voice.frames = wave.frameCount;
    // A 24000 Hz wave gives 24000 / 48000 = 0.5, so each source frame spans two output frames.
    voice.baseStep = double(wave.sampleRate) / kAudioSampleRate;
    std::lock_guard lock(m_mutex);
    voice.id = ++m_lastId;
    m_voices.push_back(std::move(voice));
    return m_lastId;
}

void AudioMixer::removeVoice(uint32_t id) {
    // Declared before the lock and so destroyed after it is released.
    std::vector<int16_t> released;  // freed outside the lock
    std::lock_guard lock(m_mutex);
    const auto it = std::find_if(m_voices.begin(), m_voices.end(), [id](const Voice& v) { return v.id == id; });
    if (it == m_voices.end()) return;
    released.swap(it->samples);
    m_voices.erase(it);
}

void AudioMixer::playVoice(uint32_t id) {
    std::lock_guard lock(m_mutex);
    // Playing a sound that already plays restarts it from the beginning; one voice never overlaps
    // itself.
    if (Voice* voice = findById(m_voices, id); voice && m_ready) {
        voice->position = 0.0;
        voice->playing = true;
    }
}

void AudioMixer::stopVoice(uint32_t id) {
    std::lock_guard lock(m_mutex);
    if (Voice* voice = findById(m_voices, id)) {
        voice->playing = false;
        voice->position = 0.0;
    }
}

bool AudioMixer::isVoicePlaying(uint32_t id) const {
    std::lock_guard lock(m_mutex);
    const Voice* voice = findById(m_voices, id);
    return voice && voice->playing;
}

void AudioMixer::setVoicePitch(uint32_t id, float pitch) {
    std::lock_guard lock(m_mutex);
    // A pitch of zero would hold the sound in place for good, and a negative one would run off its
    // start, so both leave the old pitch.
    if (Voice* voice = findById(m_voices, id); voice && pitch > 0.0f) voice->pitch = pitch;
}

void AudioMixer::setVoiceVolume(uint32_t id, float volume) {
    std::lock_guard lock(m_mutex);
    if (Voice* voice = findById(m_voices, id)) voice->volume = std::max(0.0f, volume);
}

uint32_t AudioMixer::addStream() {
    std::lock_guard lock(m_mutex);
    m_streams.push_back(Stream{++m_lastId});
    return m_lastId;
}

void AudioMixer::removeStream(uint32_t id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_streams, [id](const Stream& s) { return s.id == id; });
}

void AudioMixer::setStreamCallback(uint32_t id, AudioStreamCallback callback) {
    std::lock_guard lock(m_mutex);
    if (Stream* stream = findById(m_streams, id)) stream->callback = callback;
}

void AudioMixer::setStreamPlaying(uint32_t id, bool playing) {
    std::lock_guard lock(m_mutex);
    if (Stream* stream = findById(m_streams, id)) stream->playing = playing;
}

bool AudioMixer::isStreamPlaying(uint32_t id) const {
    std::lock_guard lock(m_mutex);
    const Stream* stream = findById(m_streams, id);
    return stream && stream->playing;
}

void AudioMixer::render(int16_t* interleaved, size_t frames) {
    while (frames > 0) {
        // A request for 600 frames becomes chunks of 256, 256 and 88, which fit the fixed buffers
        // and let other threads take the mutex in between.
        const size_t chunk = std::min(frames, kChunkFrames);
        renderChunk(interleaved, chunk);
        interleaved += chunk * 2;
        frames -= chunk;
    }
}

void AudioMixer::renderChunk(int16_t* out, size_t frames) {
    std::lock_guard lock(m_mutex);
    std::fill_n(m_mix.begin(), frames * 2, 0.0f);

    for (const Stream& stream : m_streams) {
        if (!stream.playing || !stream.callback) continue;
        std::fill_n(m_streamBuffer.begin(), frames * 2, int16_t{0});
        // Called with the mutex held, so the callback must not call back into the mixer: it would
        // wait for itself. The buffer was zeroed, so frames it leaves unwritten are silent.
        stream.callback(m_streamBuffer.data(), static_cast<unsigned>(frames));
        for (size_t i = 0; i < frames * 2; ++i) m_mix[i] += m_streamBuffer[i];
    }

    for (Voice& voice : m_voices) {
        if (!voice.playing) continue;
        const double step = voice.baseStep * voice.pitch;
        const auto sample = [&voice](size_t frame, size_t channel) -> float {
            // A mono sound gives the same sample to both sides.
            return voice.samples[voice.channels == 1 ? frame : frame * 2 + channel];
        };
        for (size_t i = 0; i < frames; ++i) {
            const auto k = static_cast<size_t>(voice.position);
            // Checked before each read, because a step above 1 can pass the end in the middle of a
            // chunk.
            if (k >= voice.frames) {
                voice.playing = false;
                voice.position = 0.0;
                break;
            }
            const float t = static_cast<float>(voice.position - double(k));
            const size_t next = k + 1 < voice.frames ? k + 1 : k;  // the last frame holds
            for (size_t c = 0; c < 2; ++c) {
                const float cur = sample(k, c);
                // At position 10.25, with samples 100 and 200 in frames 10 and 11, t is 0.25 and
                // the value 125.
                m_mix[i * 2 + c] += (cur + t * (sample(next, c) - cur)) * voice.volume;
            }
            voice.position += step;
        }
        // Catches a sound whose last frame fell on the chunk's last one, so it reports stopped now
        // and not one chunk later.
        if (static_cast<size_t>(voice.position) >= voice.frames) {
            voice.playing = false;
            voice.position = 0.0;
        }
    }

    for (size_t i = 0; i < frames * 2; ++i) {
        const float value = std::nearbyint(m_mix[i] * m_masterVolume);
        // Clamping comes before the cast: a sum of 40000 becomes 32767 and does not wrap to a
        // negative sample.
        out[i] = static_cast<int16_t>(std::clamp(value, -32768.0f, 32767.0f));
    }
}

}  // namespace platform
