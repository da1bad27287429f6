/*
 * Turns PlayStation ADPCM sound files into 16-bit samples and plays them through a sound device
 * that accepts in-memory WAV images. Registration decodes first, then stores the result under the
 * lock both by masked guest address and in a short list of recent samples. A play request picks a
 * stored sample, clears room among the active sounds, wraps the samples in a WAV image and starts
 * it. Finished sounds are not unloaded when they end, but on a later play request that reaches the
 * device or at destruction.
 */
#include "runtime/stubs/HostSoundPlayer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kVagHeaderBytes = 48;
constexpr uint32_t kVagBlockBytes = 16;
// Each 16-byte block has two header bytes and 14 data bytes, and each data byte holds two 4-bit
// samples: 14 * 2 = 28.
constexpr uint32_t kSamplesPerBlock = 28;
constexpr int32_t kDefaultRate = 44100;
constexpr uint32_t kLargestShift = 12;
constexpr uint32_t kOversizedShift = 9;
constexpr int32_t kLongSampleSeconds = 5;

// The PlayStation ADPCM prediction coefficients (a, b) of filters 1 to 4: x += (a * s1 - b * s2 + 32) / 64.
constexpr int32_t kPredictA[] = {0, 60, 115, 98, 122};
constexpr int32_t kPredictB[] = {0, 0, 52, 55, 60};

uint32_t bigEndian32(const uint8_t* at) {
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

void putLittle32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void putLittle16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
// The array reference accepts only four-character literals, since the fifth element is the
// terminator, which is not written.
void putText(std::vector<uint8_t>& out, const char (&text)[5]) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(text[i]));
}

}  // namespace

bool decodeVag(const uint8_t* data, uint32_t length, std::vector<int16_t>& pcm, int32_t& sampleRate) {
    if (data == nullptr || length < kVagHeaderBytes) return false;
    if (std::memcmp(data, "VAGp", 4) != 0 && std::memcmp(data, "pGAV", 4) != 0) return false;
    const uint32_t rate = bigEndian32(data + 16);
    sampleRate = rate == 0 ? kDefaultRate : static_cast<int32_t>(rate);
    // Only the blocks that lie inside the buffer are decoded, so only those get room: a size field near 4 GiB
    // must not make the host reserve that much.
    const uint64_t namedBlocks = (uint64_t{bigEndian32(data + 12)} + 15) / kVagBlockBytes;
    // The subtraction cannot wrap because shorter buffers were refused above. A 100-byte buffer
    // has room for (100 - 48) / 16 = 3 blocks, and its last 4 bytes are ignored.
    const uint64_t blocks = std::min<uint64_t>(namedBlocks, (length - kVagHeaderBytes) / kVagBlockBytes);
    pcm.clear();
    pcm.reserve(blocks * kSamplesPerBlock);

    // The two previous outputs carry over from block to block, so blocks must be decoded in order
    // and the history must not be reset inside the loop.
    int32_t s1 = 0, s2 = 0;
    for (uint64_t i = 0; i < blocks; ++i) {
        const uint8_t* block = data + kVagHeaderBytes + kVagBlockBytes * i;
        uint32_t shift = block[0] & 0x0F;
        if (shift > kLargestShift) shift = kOversizedShift;
        // Bit 7 is ignored, and filters above 4 become 0, which keeps the index inside the
        // five-entry tables: 0x40 gives filter 4, 0x50 gives 0.
        const uint32_t filter = (block[0] & 0x70) <= 0x40 ? (block[0] >> 4) & 7 : 0;
        for (uint32_t j = 0; j < kSamplesPerBlock; ++j) {
            const uint8_t byte = block[2 + j / 2];
            const int32_t nibble = (j % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
            // The nibble is signed, so 15 means -1, and with shift 0 it becomes -4096. The shift
            // limit above keeps 12 - shift from going negative.
            int32_t x = (nibble >= 8 ? nibble - 16 : nibble) * (1 << (12 - shift));
            // Division rounds toward zero, unlike a right shift: with filter 1 and s1 = -100 this
            // adds -5968 / 64 = -93, where a shift would give -94.
            if (filter != 0) x += (kPredictA[filter] * s1 - kPredictB[filter] * s2 + 32) / 64;
            // Clamping comes before the history update, so later predictions build on the clipped
            // value.
            x = std::clamp(x, -32768, 32767);
            pcm.push_back(static_cast<int16_t>(x));
            s2 = s1;
            s1 = x;
        }
    }
    return true;
}

std::vector<uint8_t> buildWavImage(const int16_t* samples, size_t count, int32_t rate) {
    const auto dataBytes = static_cast<uint32_t>(count * 2);
    std::vector<uint8_t> image;
    image.reserve(44 + dataBytes);
    putText(image, "RIFF");
    // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 header bytes plus the data.
    putLittle32(image, 36 + dataBytes);
    putText(image, "WAVE");
    putText(image, "fmt ");
    putLittle32(image, 16);
    putLittle16(image, 1);  // PCM
    putLittle16(image, 1);  // one channel
    putLittle32(image, static_cast<uint32_t>(rate));
    putLittle32(image, static_cast<uint32_t>(rate) * 2);
    putLittle16(image, 2);
    putLittle16(image, 16);
    putText(image, "data");
    putLittle32(image, dataBytes);
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
    image.insert(image.end(), bytes, bytes + dataBytes);
    return image;
}

HostSoundPlayer::~HostSoundPlayer() {
    std::lock_guard lock(m_mutex);
    while (!m_activeSounds.empty()) unloadActive(0, true);
}

void HostSoundPlayer::registerVagSample(const uint8_t* data, uint32_t size, uint32_t guestAddress) {
    if (data == nullptr || size < kVagHeaderBytes) return;
    VagSample sample;
    sample.sampleRate = kDefaultRate;
    if (!decodeVag(data, size, sample.pcm, sample.sampleRate)) return;

    const uint32_t key = guestAddress & kSampleKeyMask;
    std::lock_guard lock(m_mutex);
    // Copied here because the move into the recent list below empties the local sample.
    m_samplesByKey[key] = sample;
    m_lastKey = key;
    m_recentSamples.push_back(std::move(sample));
    m_recentKeys.push_back(key);
    // Both lists are trimmed together so that one index always names a sample and its key.
    if (m_recentSamples.size() > kRecentSamples) {
        m_recentSamples.erase(m_recentSamples.begin());
        m_recentKeys.erase(m_recentKeys.begin());
    }
}

// The chosen sample is a pointer into the containers, so the lock is held until playback has been
// started.
int32_t HostSoundPlayer::playSample(uint32_t guestAddress, float pitch, uint32_t, uint32_t index) {
    std::lock_guard lock(m_mutex);
    uint32_t key = guestAddress & kSampleKeyMask;
    const VagSample* sample = nullptr;
    if (const auto it = m_samplesByKey.find(key); it != m_samplesByKey.end()) {
        sample = &it->second;
    } else if (index != kNoIndex && index < m_recentSamples.size() && index < m_recentKeys.size()) {
        sample = &m_recentSamples[index];
        key = m_recentKeys[index];
    } else if (const auto last = m_samplesByKey.find(m_lastKey); last != m_samplesByKey.end()) {
        sample = &last->second;
        key = m_lastKey;
    }
    if (sample != nullptr && !sample->pcm.empty()) {
        const bool longSample = sample->pcm.size() > static_cast<uint64_t>(sample->sampleRate) * kLongSampleSeconds;
        playPcm(key, *sample, pitch, longSample);
    }
    return 0;
}

uint32_t HostSoundPlayer::lastKey() {
    std::lock_guard lock(m_mutex);
    return m_lastKey;
}

std::optional<VagSample> HostSoundPlayer::registeredSample(uint32_t guestAddress) {
    std::lock_guard lock(m_mutex);
    const auto it = m_samplesByKey.find(guestAddress & kSampleKeyMask);
    if (it == m_samplesByKey.end()) return std::nullopt;
    return it->second;
}

// Erasing shifts later entries down, so callers loop from the back or keep removing index 0.
void HostSoundPlayer::unloadActive(size_t index, bool stop) {
    const uint32_t sound = m_activeSounds[index].sound;
    if (stop) m_device->stopSound(sound);
    m_device->unloadSound(sound);
    m_activeSounds.erase(m_activeSounds.begin() + static_cast<ptrdiff_t>(index));
}

void HostSoundPlayer::playPcm(uint32_t key, const VagSample& sample, float pitch, bool stopOthers) {
    if (!audioReady || m_device == nullptr || sample.pcm.empty()) return;

    for (size_t i = m_activeSounds.size(); i-- > 0;)
        if (!m_device->isSoundPlaying(m_activeSounds[i].sound)) unloadActive(i, false);
    // A key that is still sounding drops the request before anything is stopped, so repeating a
    // long sample does not restart it.
    for (const ActiveSound& active : m_activeSounds)
        if (active.key == key && m_device->isSoundPlaying(active.sound)) return;
    if (stopOthers) {
        for (size_t i = m_activeSounds.size(); i-- > 0;)
            if (m_device->isSoundPlaying(m_activeSounds[i].sound)) unloadActive(i, true);
    }
    while (m_activeSounds.size() >= kMaxActiveSounds) unloadActive(0, true);

    const std::vector<uint8_t> image = buildWavImage(sample.pcm.data(), sample.pcm.size(), sample.sampleRate);
    const uint32_t sound = m_device->loadSoundFromWave(image);
    // A failed load is not recorded, but sounds stopped above to make room stay stopped.
    if (sound == 0) return;
    m_device->setSoundPitch(sound, pitch);
    m_device->setSoundVolume(sound, 1.0f);
    m_activeSounds.push_back({sound, key});
    m_device->playSound(sound);
}
