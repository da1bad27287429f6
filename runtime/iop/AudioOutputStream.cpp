/*
 * Carries 16-bit stereo audio from a pushing thread to the audio device's callback through a ring
 * buffer. pushAudio applies the master volume, appends to the optional capture file, opens the
 * device stream once the device is ready and stores the frames; audioStreamCallback finds the
 * stream through a process-wide pointer and has it fill the device's buffer. Storing moves the
 * write index and filling moves the read index, so one pusher and one callback share the ring
 * without a lock. Reading speeds up or slows down slightly to hold the ring near a target level,
 * and falls back to silence when it runs dry.
 */
#include "runtime/iop/AudioOutputStream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/EnvOptions.h"
#include "common/ErrorLine.h"
#include "common/FsUtil.h"

namespace {

constexpr uint32_t kBitsPerSample = 16;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kFrameBytes = 4;
constexpr size_t kWavHeaderBytes = 44;

constexpr float kKneeStart = 26000.0f;
constexpr float kKneeRange = 6100.0f;  // peaks approach kKneeStart + kKneeRange

// The device callback receives just a buffer and a frame count, so the stream it serves has to be
// reachable from a process-wide pointer.
std::atomic<AudioOutputStream*>& callbackStream() {
    static std::atomic<AudioOutputStream*> stream{nullptr};
    return stream;
}

std::atomic<uint64_t>& pushedFrameTotal() {
    static std::atomic<uint64_t> total{0};
    return total;
}

void putLittle32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void putLittle16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// The capture file of ORUN_AUDIO_CAPTURE: a 48 kHz 16-bit stereo WAV file whose header is rewritten after every
// append. Each append is flushed with its header, so the file is whole even when the process ends without
// running destructors.
class WavCapture {
public:
    WavCapture() {
        const char* path = readEnvPath("ORUN_AUDIO_CAPTURE");
        if (path == nullptr || *path == '\0') return;
        m_file = FsUtil::OpenManagedFile(path, "wb");
        if (!m_file) {
            printErrorLine("[audio] ORUN_AUDIO_CAPTURE: cannot open '{}' for writing", path);
            return;
        }
        // Writing an empty header at once puts the sample data at offset 44, where append
        // continues.
        writeHeader();
    }

    bool open() const { return m_file != nullptr; }

    void append(const int16_t* samples, size_t frames) {
        std::fwrite(samples, kFrameBytes, frames, m_file.get());
        m_dataBytes += uint64_t{frames} * kFrameBytes;
        std::fseek(m_file.get(), 0, SEEK_SET);
        writeHeader();
        std::fseek(m_file.get(), 0, SEEK_END);
        std::fflush(m_file.get());
    }

private:
    void writeHeader() {
        const auto dataSize = static_cast<uint32_t>(m_dataBytes);
        uint8_t header[kWavHeaderBytes];
        std::memcpy(header, "RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data,
        // so 100 frames (400 bytes) give 436.
        putLittle32(header + 4, dataSize + 36);
        std::memcpy(header + 8, "WAVEfmt ", 8);
        putLittle32(header + 16, 16);
        putLittle16(header + 20, 1);  // PCM
        putLittle16(header + 22, kChannels);
        putLittle32(header + 24, AudioOutputStream::kSampleRate);
        putLittle32(header + 28, AudioOutputStream::kSampleRate * kFrameBytes);
        putLittle16(header + 32, kFrameBytes);
        putLittle16(header + 34, kBitsPerSample);
        std::memcpy(header + 36, "data", 4);
        putLittle32(header + 40, dataSize);
        std::fwrite(header, 1, sizeof header, m_file.get());
    }

    FsUtil::ManagedFile m_file;
    uint64_t m_dataBytes = 0;
};

// Opened by the first pushAudio of the process; closed at exit.
WavCapture& processCapture() {
    static WavCapture capture;
    return capture;
}

}  // namespace

std::atomic<int32_t>& masterVolumePercent() {
    static std::atomic<int32_t> percent{readEnvInt("ZOR7_VOLUME_MASTER", 100, 0, 400)};
    return percent;
}

// The samples must not lie in the output vector, because the resize may move its storage.
void applyMasterVolume(const int16_t* samples, size_t frames, int32_t percent, std::vector<int16_t>& out) {
    out.resize(frames * 2);
    const float gain = static_cast<float>(percent) * 0.01f;
    for (size_t i = 0; i < frames; ++i) {
        float left = samples[2 * i] * gain;
        float right = samples[2 * i + 1] * gain;
        if (gain > 1.0f) {
            // The louder channel sets one factor for both, which keeps the stereo balance. At a
            // gain of 1 or less nothing can leave the 16-bit range, so the knee is skipped.
            const float peak = std::max(std::fabs(left), std::fabs(right));
            if (peak > kKneeStart) {
                const float over = peak - kKneeStart;
                // At 200 percent a peak of 20000 becomes 40000, which is 14000 over the knee;
                // 26000 + 14000 * 6100 / 20100 brings it to about 30249.
                const float factor = (kKneeStart + over * kKneeRange / (over + kKneeRange)) / peak;
                left *= factor;
                right *= factor;
            }
        }
        out[2 * i] = static_cast<int16_t>(std::clamp(std::nearbyint(left), -32768.0f, 32767.0f));
        out[2 * i + 1] = static_cast<int16_t>(std::clamp(std::nearbyint(right), -32768.0f, 32767.0f));
    }
}

AudioOutputStream::AudioOutputStream(AudioStreamDevice* device, const std::atomic<bool>* paused)
    : m_device(device), m_paused(paused), m_ring(std::make_unique<Ring>()) {}

AudioOutputStream::~AudioOutputStream() {
    if (!m_opened) return;
    // The stream is stopped before its pointer is withdrawn, and unloaded last. The exchange
    // clears the pointer only if it still names this stream, so one opened later stays registered.
    m_device->stopAudioStream(m_stream);
    AudioOutputStream* self = this;
    callbackStream().compare_exchange_strong(self, nullptr, std::memory_order_release);
    m_device->unloadAudioStream(m_stream);
}

uint64_t AudioOutputStream::level() const {
    const uint64_t write = m_write.load(std::memory_order_acquire);
    const uint64_t read = m_read.load(std::memory_order_acquire);
    // Equal indices mean an empty ring. Adding the capacity first keeps the unsigned difference
    // from wrapping: write 10 and read 30 give kCapacity - 20.
    return (kCapacity + write - read) % kCapacity;
}

bool AudioOutputStream::ensureStreamOpen() {
    // A failed load is final, whereas a device that is not ready yet is tried again on the next
    // push.
    if (m_opened || m_failed) return m_opened;
    if (m_device == nullptr || !m_device->isAudioDeviceReady()) return false;
    m_stream = m_device->loadAudioStream(kSampleRate, kBitsPerSample, kChannels);
    if (m_stream == 0) {
        m_failed = true;
        return false;
    }
    // Published before the callback is installed, so that the first callback already finds the
    // stream.
    callbackStream().store(this, std::memory_order_release);
    m_device->setAudioStreamCallback(m_stream, audioStreamCallback);
    m_device->playAudioStream(m_stream);
    m_opened = true;
    return true;
}

void AudioOutputStream::store(const int16_t* samples, size_t frames) {
    const uint64_t write = m_write.load(std::memory_order_relaxed);
    const uint64_t read = m_read.load(std::memory_order_acquire);
    // One slot stays unused, since a completely full ring would look empty. With write 10 and read
    // 30, 19 frames fit; frames beyond the free space are dropped from the end of the push.
    const uint64_t free = kCapacity - (kCapacity + write - read) % kCapacity - 1;
    const uint64_t count = std::min<uint64_t>(frames, free);
    const uint64_t first = std::min(count, kCapacity - write);
    std::memcpy(&m_ring->frames[write], samples, first * kFrameBytes);
    std::memcpy(&m_ring->frames[0], samples + 2 * first, (count - first) * kFrameBytes);
    // The release store comes after both copies, so a reader that sees the new index also sees the
    // samples.
    m_write.store((write + count) % kCapacity, std::memory_order_release);
    if (count < frames) dropped.fetch_add(frames - count, std::memory_order_relaxed);
}

void pushAudio(AudioOutputStream& stream, const int16_t* samples, size_t frames) {
    if (const int32_t percent = masterVolumePercent().load(std::memory_order_relaxed); percent != 100 && frames > 0) {
        applyMasterVolume(samples, frames, percent, stream.m_gain);
        samples = stream.m_gain.data();
    }
    // The capture takes the samples after the volume and before the stream is opened, so it
    // records even without a device.
    if (WavCapture& capture = processCapture(); capture.open() && frames > 0) capture.append(samples, frames);
    pushedFrameTotal().fetch_add(frames, std::memory_order_relaxed);
    if (!stream.ensureStreamOpen()) return;
    stream.store(samples, frames);
}

size_t AudioOutputStream::pull(int16_t* out, size_t frames) {
    const uint64_t write = m_write.load(std::memory_order_acquire);
    uint64_t read = m_read.load(std::memory_order_relaxed);
    uint64_t level = (kCapacity + write - read) % kCapacity;
    // Silence is played until kStartLevel frames have gathered, at the start and after each
    // underrun or pause.
    if (m_priming && level < kStartLevel) {
        std::fill_n(out, frames * 2, int16_t{0});
        return 0;
    }
    m_priming = false;
    // Skipping the oldest frames bounds the delay when the pusher has run far ahead.
    if (level > kCeiling) {
        dropped.fetch_add(level - kCeiling, std::memory_order_relaxed);
        read = (read + level - kCeiling) % kCapacity;
        level = kCeiling;
    }

    const double error = (static_cast<double>(level) - kTargetLevel) / kTargetLevel;
    // Within 10 percent of the target the rate is exactly 1; beyond that it shifts by up to 5
    // percent. A ring at half the target gives an error of -0.5 and a rate of 0.975.
    const double rate = (error > 0.1 || error < -0.1) ? 1.0 + 0.05 * std::clamp(error, -1.0, 1.0) : 1.0;
    double position = rate != 1.0 ? m_fraction : 0.0;
    size_t produced = 0;
    for (; produced < frames; ++produced, position += rate) {
        const auto k = static_cast<uint64_t>(position);
        const double t = position - static_cast<double>(k);
        // A position between two frames also needs the following frame for interpolation, so
        // reading stops one frame earlier there.
        if (k >= level || (t > 0.0 && k + 1 >= level)) break;
        const AudioFrame& current = m_ring->frames[(read + k) % kCapacity];
        const AudioFrame& next = m_ring->frames[(read + k + 1) % kCapacity];
        out[2 * produced] = static_cast<int16_t>(std::nearbyint(current.left + t * (next.left - current.left)));
        out[2 * produced + 1] = static_cast<int16_t>(std::nearbyint(current.right + t * (next.right - current.right)));
    }
    // A rate above 1 can step past the last frame, hence the limit. From position 0, 480 frames at
    // rate 1.01 end near 484.8: 484 are consumed, 0.8 is carried to the next pull and 4 count as
    // dropped.
    const uint64_t consumed = std::min(level, static_cast<uint64_t>(position));
    m_read.store((read + consumed) % kCapacity, std::memory_order_release);
    m_fraction = rate != 1.0 ? position - static_cast<double>(consumed) : 0.0;
    // What the rate control took out or put in to steer the level; the fraction carried evens it out over pulls.
    if (consumed > produced)
        dropped.fetch_add(consumed - produced, std::memory_order_relaxed);
    else
        padded.fetch_add(produced - consumed, std::memory_order_relaxed);

    if (produced < frames) {
        std::fill(out + 2 * produced, out + 2 * frames, int16_t{0});
        // Priming again lets the ring refill before sound resumes, instead of playing each small
        // push as it arrives.
        m_priming = true;
        m_fraction = 0.0;
        underruns.fetch_add(1, std::memory_order_relaxed);
    }
    return produced;
}

void AudioOutputStream::fill(int16_t* out, size_t frames) {
    if (m_paused != nullptr && m_paused->load(std::memory_order_relaxed)) {
        // Moving the read index up to the write index discards what is queued, so stale sound is
        // not heard after the pause.
        m_read.store(m_write.load(std::memory_order_acquire), std::memory_order_release);
        m_fraction = 0.0;
        m_priming = true;
        std::fill_n(out, frames * 2, int16_t{0});
        return;
    }
    pull(out, frames);
}

void audioStreamCallback(void* buffer, unsigned int frames) {
    auto* out = static_cast<int16_t*>(buffer);
    if (AudioOutputStream* stream = callbackStream().load(std::memory_order_acquire))
        stream->fill(out, frames);
    else
        std::fill_n(out, size_t{frames} * 2, int16_t{0});
}

AudioOutputStream* currentAudioOutputStream() {
    return callbackStream().load(std::memory_order_acquire);
}

// Counts frames pushed to any stream of the process, including those dropped or never stored.
uint64_t pushedAudioFrames() {
    return pushedFrameTotal().load(std::memory_order_relaxed);
}
