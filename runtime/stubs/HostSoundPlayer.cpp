#include "runtime/stubs/HostSoundPlayer.h"

HostSoundPlayer::~HostSoundPlayer() {
    std::lock_guard lock(m_mutex);
    audioReady = false;
}
