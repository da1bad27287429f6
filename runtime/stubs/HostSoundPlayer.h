#pragma once
// Sound effects the guest plays from VAG data, played through the window library's audio device.
// Owned by PS2Runtime, which tells it whether the device is ready.
//
// Today it carries the ready flag; sample registration and playback join with the sound services.

#include <atomic>
#include <mutex>

class HostSoundPlayer {
public:
    HostSoundPlayer() = default;
    ~HostSoundPlayer();
    HostSoundPlayer(const HostSoundPlayer&) = delete;
    HostSoundPlayer& operator=(const HostSoundPlayer&) = delete;

    // Set by PS2Runtime::initialize to whether the audio device is ready, cleared after it closes.
    // Sounds play only while it is true.
    std::atomic<bool> audioReady{false};

private:
    std::mutex m_mutex;
};
