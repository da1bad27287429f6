#pragma once
// Sound effects the guest plays from VAG files, played on the host: when the guest closes a file that holds a
// "VAGp" sound, the sound is decoded to 16-bit PCM and kept under the guest address it was read to; when the IOP
// host adapter's sound-library hook names such an address, the sample is wrapped in an in-memory WAV file and
// played as a sound of the window library, at most four at once. Owned by PS2Runtime, which tells it whether the
// audio device is ready.
//
// Threads: registration on the game thread, playback on the thread that serves the IOP's sound requests; one
// mutex serialises them (decoding runs outside it). audioReady is written by the runtime on the main thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

// The window library's sounds as the player uses them. Sound handles are never 0.
class SoundEffectDevice {
public:
    virtual ~SoundEffectDevice() = default;
    // A sound made from the bytes of a WAV file (".wav"); 0 when they hold no frames or the device cannot make one.
    virtual uint32_t loadSoundFromWave(std::span<const uint8_t> wavBytes) = 0;
    virtual void setSoundPitch(uint32_t sound, float pitch) = 0;  // 1 plays at the file's own rate
    virtual void setSoundVolume(uint32_t sound, float volume) = 0;
    virtual void playSound(uint32_t sound) = 0;
    virtual void stopSound(uint32_t sound) = 0;
    virtual bool isSoundPlaying(uint32_t sound) const = 0;
    virtual void unloadSound(uint32_t sound) = 0;
};

struct VagSample {
    std::vector<int16_t> pcm;  // mono
    int32_t sampleRate = 0;    // Hz
};

// Decodes a VAG file: the "VAGp" magic (or "pGAV"), the big-endian data size at 12 and rate at 16 (0 means
// 44100), then 16-byte ADPCM blocks from byte 48, as many as the size names and the buffer holds. Shifts above 12
// act as 9, filters 5-7 as 0, and the prediction divides with truncation; loop and end marks are not looked at.
// False for a null or short buffer or a wrong magic; true, possibly with no samples, otherwise.
bool decodeVag(const uint8_t* data, uint32_t length, std::vector<int16_t>& pcm, int32_t& sampleRate);

// A mono 16-bit PCM WAV file of count samples at rate: 44 + 2 x count bytes.
std::vector<uint8_t> buildWavImage(const int16_t* samples, size_t count, int32_t rate);

class HostSoundPlayer {
public:
    static constexpr uint32_t kNoIndex = 0xFFFF'FFFF;
    static constexpr size_t kRecentSamples = 32;
    static constexpr size_t kMaxActiveSounds = 4;

    // Plays through device (none: nothing plays); the device outlives the player.
    explicit HostSoundPlayer(SoundEffectDevice* device = nullptr) : m_device(device) {}
    // Stops and unloads every sound it started.
    ~HostSoundPlayer();
    HostSoundPlayer(const HostSoundPlayer&) = delete;
    HostSoundPlayer& operator=(const HostSoundPlayer&) = delete;

    // Set by PS2Runtime::initialize to whether the audio device is ready, cleared after it closes.
    // Sounds play only while it is true.
    std::atomic<bool> audioReady{false};

    // Decodes a "VAGp" file the guest read and keeps it under its guest address (masked to 25 bits), replacing
    // an earlier one there; it also becomes the last registered sample and joins the 32 most recent. Data under
    // 48 bytes, or none, or without the magic, is ignored.
    void registerVagSample(const uint8_t* data, uint32_t size, uint32_t guestAddress);

    // Plays the sample registered under a guest address; for an unknown address the recent sample at index (when
    // it is one), else the last one registered. A sample longer than five seconds stops the others first.
    // Answers 0.
    int32_t playSample(uint32_t guestAddress, float pitch, uint32_t unused, uint32_t index);
    // The key (masked guest address) of the sample registered last; 0 before any.
    uint32_t lastKey();
    // A copy of the sample kept under a guest address; none when nothing was registered there.
    std::optional<VagSample> registeredSample(uint32_t guestAddress);

private:
    static constexpr uint32_t kSampleKeyMask = 0x1FF'FFFF;

    struct ActiveSound {
        uint32_t sound;
        uint32_t key;
    };

    // With the mutex held.
    void playPcm(uint32_t key, const VagSample& sample, float pitch, bool stopOthers);
    void unloadActive(size_t index, bool stop);

    SoundEffectDevice* m_device;
    std::mutex m_mutex;
    std::vector<ActiveSound> m_activeSounds;  // oldest first
    uint32_t m_lastKey = 0;
    std::vector<VagSample> m_recentSamples;
    std::vector<uint32_t> m_recentKeys;
    std::unordered_map<uint32_t, VagSample> m_samplesByKey;
};
