#pragma once
// The host audio output behind the SPU2 mix: 48 kHz interleaved 16-bit stereo frames pushed by the thread that
// runs the IOP (pushAudio), scaled by the master volume, optionally captured to a WAV file, and kept in a ring
// that the host audio device drains on its own thread (audioStreamCallback), resampling by up to 5% to keep the
// ring near 100 ms. Owned by the IOP host adapter, which hands it the device and the runtime's audio-paused flag.
//
// Threads: one producer (pushAudio) and the audio thread (the callback and pull). The producer writes only the
// write index, the audio thread only the read index, the fractional position and the priming flag; the counters
// are atomics any thread may read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The host audio device as the output stream reaches it: whether it is ready, and streams whose fill callback
// carries no user pointer. Stream handles are never 0.
class AudioStreamDevice {
public:
    // Fills frames interleaved 16-bit stereo frames (4 bytes each) of buffer; runs on the audio thread.
    using FillCallback = void (*)(void* buffer, unsigned int frames);

    virtual ~AudioStreamDevice() = default;
    virtual bool isAudioDeviceReady() const = 0;
    // A stream of that format; 0 when the device does not accept it.
    virtual uint32_t loadAudioStream(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) = 0;
    virtual void setAudioStreamCallback(uint32_t stream, FillCallback callback) = 0;
    virtual void playAudioStream(uint32_t stream) = 0;
    // Once it returns, the stream's callback is not running and is not called again until it plays again.
    virtual void stopAudioStream(uint32_t stream) = 0;
    virtual void unloadAudioStream(uint32_t stream) = 0;
};

struct AudioFrame {
    int16_t left;
    int16_t right;
};

class AudioOutputStream {
public:
    static constexpr uint64_t kCapacity = 12001;    // frames; one slot stays free
    static constexpr uint64_t kStartLevel = 1920;   // 40 ms: playback (re)starts once this much is buffered
    static constexpr uint64_t kCeiling = 9600;      // 200 ms: anything above is discarded, oldest first
    static constexpr uint64_t kTargetLevel = 4800;  // 100 ms: the level the rate control steers to
    static constexpr uint32_t kSampleRate = 48000;

    // Without a device every push is dropped; without a paused flag the stream never pauses.
    explicit AudioOutputStream(AudioStreamDevice* device = nullptr, const std::atomic<bool>* paused = nullptr);
    // Stops and unloads the host stream when it was opened.
    ~AudioOutputStream();
    AudioOutputStream(const AudioOutputStream&) = delete;
    AudioOutputStream& operator=(const AudioOutputStream&) = delete;

    // Audio thread: up to frames frames from the ring into out (interleaved), the rest silence; the number of
    // frames that came from the ring.
    size_t pull(int16_t* out, size_t frames);
    // Audio thread: the callback's work for this stream: silence and an emptied ring while paused, else pull.
    void fill(int16_t* out, size_t frames);

    // Frames buffered now.
    uint64_t level() const;
    bool streamOpened() const { return m_opened; }

    std::atomic<uint64_t> underruns{0};  // pulls that ran out of frames
    // Frames that never reached the device as they came: discarded above the ceiling or because the ring was
    // full, and those the rate control skipped playing fast.
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> padded{0};  // frames the rate control added playing slow

private:
    friend void pushAudio(AudioOutputStream& stream, const int16_t* samples, size_t frames);

    // Producer: opens the host stream once the device is ready; true while it is open.
    bool ensureStreamOpen();
    void store(const int16_t* samples, size_t frames);

    struct alignas(32) Ring {
        AudioFrame frames[kCapacity];
    };

    AudioStreamDevice* m_device;
    const std::atomic<bool>* m_paused;
    std::unique_ptr<Ring> m_ring;
    double m_fraction = 0.0;  // audio thread: the sub-frame read position carried between pulls
    std::atomic<uint64_t> m_read{0};
    std::atomic<uint64_t> m_write{0};
    bool m_priming = true;  // audio thread
    std::vector<int16_t> m_gain;
    bool m_opened = false;
    bool m_failed = false;
    uint32_t m_stream = 0;
};

// Producer: hands frames to the stream (called by the IOP host adapter's submitAudio). The master volume
// applies first; the capture file of ORUN_AUDIO_CAPTURE, opened on the process's first call, receives every
// frame; then, once the host stream is open, the frames go into the ring (those that do not fit are dropped and
// counted).
void pushAudio(AudioOutputStream& stream, const int16_t* samples, size_t frames);

// The host stream's fill callback: serves the stream that opened last, silence when there is none.
void audioStreamCallback(void* buffer, unsigned int frames);

// The stream the callback serves; null before a stream opened and after it went. Its counters are what the
// performance report reads.
AudioOutputStream* currentAudioOutputStream();

// Frames pushAudio was handed since the program started (process-wide): the rate the SPU2 produces, whether or
// not a device plays them.
uint64_t pushedAudioFrames();

// The master volume in percent (0..400): a process-wide cell read from ZOR7_VOLUME_MASTER on first use (an
// unset or empty variable, trailing characters or a value outside 0..400 give 100). The settings store into it;
// pushAudio reads it at every call.
std::atomic<int32_t>& masterVolumePercent();

// Scales interleaved stereo frames by a master volume percent into out (resized to match): single-precision
// gain, and above 100% a soft knee on the louder channel of each frame so that peaks stay below 32100.
void applyMasterVolume(const int16_t* samples, size_t frames, int32_t percent, std::vector<int16_t>& out);
