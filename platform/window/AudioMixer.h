#pragma once
// The mix behind the audio device: every playing stream and sound summed into 48 kHz 16-bit
// stereo, times the master volume, saturated. Sounds are resampled from their own rate by linear
// interpolation, at their rate times their pitch. render() runs on the audio thread; the rest on
// any thread. One mutex guards it all; render holds it for one short chunk at a time and
// allocates nothing.

#include <array>
#include <mutex>
#include <vector>

#include "platform/window/WindowLibrary.h"

namespace platform {

class AudioMixer {
public:
    static constexpr size_t kChunkFrames = 256;

    void setReady(bool ready);  // not ready: playing sounds stop and play() does nothing
    bool isReady() const;
    void setMasterVolume(float volume);
    float masterVolume() const;

    uint32_t addVoice(const Wave& wave);  // 0 for a wave without frames
    void removeVoice(uint32_t voice);
    void playVoice(uint32_t voice);
    void stopVoice(uint32_t voice);
    bool isVoicePlaying(uint32_t voice) const;
    void setVoicePitch(uint32_t voice, float pitch);
    void setVoiceVolume(uint32_t voice, float volume);

    uint32_t addStream();
    void removeStream(uint32_t stream);
    void setStreamCallback(uint32_t stream, AudioStreamCallback callback);
    void setStreamPlaying(uint32_t stream, bool playing);
    bool isStreamPlaying(uint32_t stream) const;

    void render(int16_t* interleaved, size_t frames);

private:
    struct Voice {
        uint32_t id = 0;
        std::vector<int16_t> samples;
        uint32_t channels = 1;
        size_t frames = 0;
        double baseStep = 1.0;  // source frames per output frame at pitch 1
        float pitch = 1.0f;
        float volume = 1.0f;
        double position = 0.0;
        bool playing = false;
    };
    struct Stream {
        uint32_t id = 0;
        AudioStreamCallback callback = nullptr;
        bool playing = false;
    };

    void renderChunk(int16_t* out, size_t frames);

    mutable std::mutex m_mutex;
    bool m_ready = false;
    float m_masterVolume = 1.0f;
    uint32_t m_lastId = 0;
    std::vector<Voice> m_voices;
    std::vector<Stream> m_streams;
    std::array<int16_t, kChunkFrames * 2> m_streamBuffer{};
    std::array<float, kChunkFrames * 2> m_mix{};
};

}  // namespace platform
