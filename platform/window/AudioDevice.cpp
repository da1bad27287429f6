// The audio device: PortAudio's default output, one 48 kHz 16-bit stereo stream whose callback
// renders the mixer; or, for the null backend, no output at all.

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <cstdio>
#include <utility>

#include "platform/window/AudioMixer.h"

namespace platform {
namespace {

// Runs on PortAudio's audio thread, so it only forwards to the mixer. The last argument is the
// AudioMixer pointer that Output::open gave Pa_OpenDefaultStream. paContinue keeps the stream
// running even while nothing plays; it ends through Output::stop.
int renderCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags, void* mixer) {
    static_cast<AudioMixer*>(mixer)->render(static_cast<int16_t*>(output), frames);
    return paContinue;
}

// While PortAudio probes its host APIs, ALSA reports each device it cannot open and JACK each
// server it cannot reach, a line each; only the outcome is reported, as one line of ours.
void ignoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
void ignoreJackMessage(const char*) {}
// Stands in for JACK's message functions once the probe is over, so later errors and notices reach
// standard error again.
void printJackMessage(const char* message) {
    std::fprintf(stderr, "%s\n", message);
}

}  // namespace

// Owns the PortAudio session and its one stream. The two members record how far opening got, so
// stop() undoes exactly that much and can be called repeatedly.
struct AudioDevice::Output {
    bool initialized = false;  // Pa_Initialize succeeded
    PaStream* stream = nullptr;

    ~Output() { stop(); }

    // True when the default output device plays the mixer.
    bool start(AudioMixer& mixer) {
        snd_lib_error_set_handler(ignoreAlsaMessage);
        jack_set_error_function(ignoreJackMessage);
        jack_set_info_function(ignoreJackMessage);
        // The silencing handlers are process-wide, so they wrap just this call, and the lines
        // below run whether it succeeded or not.
        const bool started = open(mixer);
        snd_lib_error_set_handler(nullptr);  // ALSA's own printer again
        jack_set_error_function(printJackMessage);
        jack_set_info_function(printJackMessage);
        return started;
    }

    bool open(AudioMixer& mixer) {
        PaError error = Pa_Initialize();
        if (error == paNoError) {
            initialized = true;
            // Leaves PortAudio initialised; the later stop(), at the latest from the destructor,
            // terminates it.
            if (Pa_GetDefaultOutputDevice() == paNoDevice) {
                std::fputs("[audio] no output device; sound is off\n", stderr);
                return false;
            }
            // No input channels, and PortAudio picks the buffer size, so the callback must accept
            // any frame count. The stream keeps a bare pointer to the mixer, which must therefore
            // outlive it.
            error = Pa_OpenDefaultStream(&stream, 0, kAudioChannels, paInt16, kAudioSampleRate,
                                         paFramesPerBufferUnspecified, renderCallback, &mixer);
            if (error == paNoError) error = Pa_StartStream(stream);
            if (error == paNoError) return true;
        }
        std::fprintf(stderr, "[audio] cannot open the output device: %s; sound is off\n", Pa_GetErrorText(error));
        // Also covers a stream that opened but did not start: it is closed before PortAudio is
        // terminated.
        stop();
        return false;
    }

    void stop() {
        if (stream) {
            Pa_StopStream(stream);  // returns once the callback has finished
            Pa_CloseStream(stream);
            stream = nullptr;
        }
        // Each successful Pa_Initialize needs one Pa_Terminate, and the stream must be closed by
        // then. Clearing the flag keeps a second stop() from terminating twice.
        if (initialized) Pa_Terminate();
        initialized = false;
    }
};

// Returns a device in every case. When the output cannot start, the mixer is left not ready:
// isReady() is false and sounds refuse to play, but loading them still works.
std::unique_ptr<AudioDevice> AudioDevice::open(AudioBackend backend) {
    auto mixer = std::make_shared<AudioMixer>();
    if (backend == AudioBackend::Null) {
        mixer->setReady(true);
        // No Output exists here, so nothing pulls samples until the caller uses render(); the last
        // argument permits that.
        return std::unique_ptr<AudioDevice>(new AudioDevice(std::move(mixer), nullptr, true));
    }
    auto output = std::make_unique<Output>();
    mixer->setReady(output->start(*mixer));
    return std::unique_ptr<AudioDevice>(new AudioDevice(std::move(mixer), std::move(output), false));
}

AudioDevice::AudioDevice(std::shared_ptr<AudioMixer> mixer, std::unique_ptr<Output> output, bool pulledByCaller)
    : m_mixer(std::move(mixer)), m_output(std::move(output)), m_pulledByCaller(pulledByCaller) {}

// Stopping here, before the members are destroyed, ends the callback while the mixer it points to
// still exists.
AudioDevice::~AudioDevice() {
    close();
}

bool AudioDevice::isReady() const {
    return m_mixer->isReady();
}

// Sounds stop and further plays are refused first, then the stream is shut down. The mixer itself
// lives on as long as a Sound or AudioStream shares it, so those handles stay usable after the
// device is gone.
void AudioDevice::close() {
    m_mixer->setReady(false);
    if (m_output) m_output->stop();
}

void AudioDevice::setMasterVolume(float volume) {
    m_mixer->setMasterVolume(volume);
}
float AudioDevice::masterVolume() const {
    return m_mixer->masterVolume();
}

Sound AudioDevice::loadSound(const Wave& wave) {
    // Voice 0 means the wave was refused; the empty Sound returned then ignores every call.
    const uint32_t voice = m_mixer->addVoice(wave);
    return voice ? Sound(m_mixer, voice) : Sound();
}

AudioStream AudioDevice::loadAudioStream(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) {
    // Streams are not resampled, unlike sounds, so just the mixer's own format is accepted;
    // anything else gives an empty AudioStream.
    if (sampleRate != kAudioSampleRate || bitsPerSample != 16 || channels != kAudioChannels) return {};
    return AudioStream(m_mixer, m_mixer->addStream());
}

void AudioDevice::render(std::span<int16_t> interleaved) {
    // With a real output the audio thread does the rendering. A second reader would advance the
    // sounds' positions and take samples away from it.
    if (!m_pulledByCaller) return;
    if (m_mixer->isReady())
        m_mixer->render(interleaved.data(), interleaved.size() / 2);
    else
        std::fill(interleaved.begin(), interleaved.end(), int16_t{0});
}

// Zeroing the source's id leaves one owner of the voice, so it is removed once.
Sound::Sound(Sound&& other) noexcept : m_mixer(std::move(other.m_mixer)), m_voice(std::exchange(other.m_voice, 0)) {}

Sound& Sound::operator=(Sound&& other) noexcept {
    if (this != &other) {
        // The voice held so far must be removed through its own mixer, before that pointer is
        // replaced.
        if (m_voice) m_mixer->removeVoice(m_voice);
        m_mixer = std::move(other.m_mixer);
        m_voice = std::exchange(other.m_voice, 0);
    }
    return *this;
}

Sound::~Sound() {
    if (m_voice) m_mixer->removeVoice(m_voice);
}

void Sound::play() {
    if (m_voice) m_mixer->playVoice(m_voice);
}
void Sound::stop() {
    if (m_voice) m_mixer->stopVoice(m_voice);
}
bool Sound::isPlaying() const {
    return m_voice && m_mixer->isVoicePlaying(m_voice);
}
void Sound::setPitch(float pitch) {
    if (m_voice) m_mixer->setVoicePitch(m_voice, pitch);
}
void Sound::setVolume(float volume) {
    if (m_voice) m_mixer->setVoiceVolume(m_voice, volume);
}

AudioStream::AudioStream(AudioStream&& other) noexcept
    : m_mixer(std::move(other.m_mixer)), m_stream(std::exchange(other.m_stream, 0)) {}

AudioStream& AudioStream::operator=(AudioStream&& other) noexcept {
    if (this != &other) {
        if (m_stream) m_mixer->removeStream(m_stream);
        m_mixer = std::move(other.m_mixer);
        m_stream = std::exchange(other.m_stream, 0);
    }
    return *this;
}

AudioStream::~AudioStream() {
    if (m_stream) m_mixer->removeStream(m_stream);  // waits for a render in progress
}

void AudioStream::setCallback(AudioStreamCallback callback) {
    if (m_stream) m_mixer->setStreamCallback(m_stream, callback);
}
void AudioStream::play() {
    if (m_stream) m_mixer->setStreamPlaying(m_stream, true);
}
void AudioStream::stop() {
    if (m_stream) m_mixer->setStreamPlaying(m_stream, false);
}
bool AudioStream::isPlaying() const {
    return m_stream && m_mixer->isStreamPlaying(m_stream);
}

}  // namespace platform
