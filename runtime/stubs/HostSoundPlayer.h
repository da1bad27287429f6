#pragma once
// Sound effects the guest plays from VAG data, played through the window library's audio device.
// Owned by PS2Runtime, which tells it whether the device is ready.
//
// Today it carries the ready flag and keeps the banks registered for playback; decoding and
// playback join with the sound services.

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

private:
    static constexpr uint32_t kSampleKeyMask = 0x1FF'FFFF;
    static constexpr uint32_t kVagHeaderBytes = 48;

    std::mutex m_mutex;
    std::unordered_map<uint32_t, std::vector<uint8_t>> m_banks;
};
