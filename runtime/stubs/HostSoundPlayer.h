#pragma once
// Sound effects the guest plays from VAG data, played through the window library's audio device.
// Owned by PS2Runtime, which tells it whether the device is ready.
//
// It carries the ready flag and keeps the banks registered for playback. Sounds are not decoded or
// played here yet: a play request finds nothing to play.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

class HostSoundPlayer {
public:
    HostSoundPlayer() = default;
    ~HostSoundPlayer();
    HostSoundPlayer(const HostSoundPlayer&) = delete;
    HostSoundPlayer& operator=(const HostSoundPlayer&) = delete;

    // Set by PS2Runtime::initialize to whether the audio device is ready, cleared after it closes.
    // Sounds play only while it is true.
    std::atomic<bool> audioReady{false};

    // A "VAGp" sound bank the guest read, kept under its guest address (masked to 25 bits), replacing
    // an earlier one there. Data under 48 bytes, or none, is dropped.
    void registerVagSample(const uint8_t* data, uint32_t size, uint32_t guestAddress);
    // The bank registered under a guest address; empty when there is none.
    std::vector<uint8_t> vagSample(uint32_t guestAddress);

    // Plays the sample registered under a guest address (or, for an unknown address, the recent sample
    // at index, 0xFFFFFFFF for none, else the last one registered) at a pitch factor. Answers 0.
    int32_t playSample(uint32_t guestAddress, float pitch, uint32_t unused, uint32_t index);
    // The key (masked guest address) of the sample registered last; 0 before any.
    uint32_t lastKey();

private:
    static constexpr uint32_t kSampleKeyMask = 0x1FF'FFFF;
    static constexpr uint32_t kVagHeaderBytes = 48;

    std::mutex m_mutex;
    std::unordered_map<uint32_t, std::vector<uint8_t>> m_banks;
    uint32_t m_lastKey = 0;
};
