#include "runtime/stubs/HostSoundPlayer.h"

HostSoundPlayer::~HostSoundPlayer() {
    std::lock_guard lock(m_mutex);
    audioReady = false;
}

void HostSoundPlayer::registerVagSample(const uint8_t* data, uint32_t size, uint32_t guestAddress) {
    if (data == nullptr || size < kVagHeaderBytes) return;
    std::lock_guard lock(m_mutex);
    m_banks[guestAddress & kSampleKeyMask].assign(data, data + size);
}

std::vector<uint8_t> HostSoundPlayer::vagSample(uint32_t guestAddress) {
    std::lock_guard lock(m_mutex);
    const auto it = m_banks.find(guestAddress & kSampleKeyMask);
    return it == m_banks.end() ? std::vector<uint8_t>{} : it->second;
}
