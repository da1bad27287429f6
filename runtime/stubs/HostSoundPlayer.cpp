#include "runtime/stubs/HostSoundPlayer.h"

HostSoundPlayer::~HostSoundPlayer() {
    std::lock_guard lock(m_mutex);
    audioReady = false;
}

void HostSoundPlayer::registerVagSample(const uint8_t* data, uint32_t size, uint32_t guestAddress) {
    if (data == nullptr || size < kVagHeaderBytes) return;
    std::lock_guard lock(m_mutex);
    const uint32_t key = guestAddress & kSampleKeyMask;
    m_banks[key].assign(data, data + size);
    m_lastKey = key;
}

std::vector<uint8_t> HostSoundPlayer::vagSample(uint32_t guestAddress) {
    std::lock_guard lock(m_mutex);
    const auto it = m_banks.find(guestAddress & kSampleKeyMask);
    return it == m_banks.end() ? std::vector<uint8_t>{} : it->second;
}

int32_t HostSoundPlayer::playSample(uint32_t, float, uint32_t, uint32_t) {
    return 0;
}

uint32_t HostSoundPlayer::lastKey() {
    std::lock_guard lock(m_mutex);
    return m_lastKey;
}
