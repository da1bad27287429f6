/*
 * Replaces the window and audio device with bookkeeping: no window opens and no sound is heard.
 * The runtime calls RecordingWindowLayer, which updates the WindowLayerLog it shares with the test
 * and adds a short text for most calls, so a test can check both the resulting state and the order
 * of calls. The test steers it through the throw and reject flags, and plays the device's part by
 * calling stored stream callbacks or finishSound. Streams and sounds live in maps keyed by handle
 * from load to unload.
 */
#pragma once
// A window layer that records the calls the runtime makes, for the runtime-object tests. Its audio device
// keeps what it is given: stream callbacks a test can call as the audio thread would, and sounds that play
// until the test finishes them.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/window/WindowLibrary.h"

#include "runtime/core/HostWindowLayer.h"

struct WindowLayerLog {
    // The texts are compared by tests as written, so changing the wording of a note changes what
    // they see.
    std::vector<std::string> calls;
    uint32_t flags = 0;
    int width = 0, height = 0;
    std::string title;
    float masterVolume = 1.0f;
    int targetFps = 0;
    bool windowOpen = false;
    bool audioOpen = false;
    bool throwOnOpen = false;   // openWindow throws std::runtime_error("no display")
    bool throwOnClose = false;  // closeWindow throws std::runtime_error("window gone")

    struct Stream {
        AudioStreamDevice::FillCallback callback = nullptr;
        bool playing = false;
    };
    struct Sound {
        std::vector<uint8_t> wav;  // the file it was made from
        uint32_t frames = 0;
        uint32_t sampleRate = 0;
        float pitch = 1.0f;
        float volume = 1.0f;
        bool playing = false;
    };
    bool rejectStreams = false;  // loadAudioStream answers 0
    // Streams and sounds draw from the same counter, so a handle is not used for both. It is
    // raised before use, which makes 1 the first handle and leaves 0 free to mean failure.
    uint32_t lastHandle = 0;
    std::map<uint32_t, Stream> streams;  // loaded, not unloaded
    std::map<uint32_t, Sound> sounds;    // loaded, not unloaded

    // As the device would when a sound reaches its end.
    void finishSound(uint32_t sound) { sounds.at(sound).playing = false; }
    // The map is ordered by handle, so the result lists the sounds in the order they were loaded,
    // not the order they were started.
    std::vector<uint32_t> playingSounds() const {
        std::vector<uint32_t> playing;
        for (const auto& [id, sound] : sounds)
            if (sound.playing) playing.push_back(id);
        return playing;
    }
};

class RecordingWindowLayer final : public HostWindowLayer {
public:
    explicit RecordingWindowLayer(std::shared_ptr<WindowLayerLog> log, bool audioAvailable = true,
                                  HostMonitor monitor = {0, 0, 1920, 1080})
        : m_log(std::move(log)), m_audioAvailable(audioAvailable), m_monitor(monitor) {}

    void setConfigFlags(uint32_t flags) override {
        m_log->flags = flags;
        note("flags");
    }
    void openWindow(int width, int height, const std::string& title) override {
        // Thrown before anything is stored or noted, so a failed open leaves the log as it was.
        if (m_log->throwOnOpen) throw std::runtime_error("no display");
        m_log->width = width;
        m_log->height = height;
        m_log->title = title;
        m_log->windowOpen = true;
        note("open");
    }
    bool isWindowReady() const override { return m_log->windowOpen; }
    void closeWindow() override {
        // The window still counts as open after this throw, and no closeWindow entry is added.
        if (m_log->throwOnClose) throw std::runtime_error("window gone");
        m_log->windowOpen = false;
        note("closeWindow");
    }
    void setWindowTitle(const std::string& title) override {
        m_log->title = title;
        note("title");
    }
    void setWindowSize(int width, int height) override {
        m_log->width = width;
        m_log->height = height;
        // The numbers are part of the text, for example "size 1280x720", so one entry shows both
        // the call and its arguments.
        note("size " + std::to_string(width) + "x" + std::to_string(height));
    }
    void setWindowPosition(int x, int y) override { note("position " + std::to_string(x) + "," + std::to_string(y)); }
    HostMonitor currentMonitor() const override { return m_monitor; }
    void toggleBorderlessWindowed() override { note("borderless"); }
    void clearWindowHidden() override { note("show"); }
    void focusWindow() override { note("focus"); }
    void setTargetFps(int fps) override {
        m_log->targetFps = fps;
        note("fps");
    }
    void openAudioDevice() override {
        // An unavailable device does not throw: the call is noted, and the failure shows through
        // isAudioDeviceReady.
        m_log->audioOpen = m_audioAvailable;
        note("openAudio");
    }
    bool isAudioDeviceReady() const override { return m_log->audioOpen; }
    void setMasterVolume(float volume) override {
        m_log->masterVolume = volume;
        note("volume");
    }
    void closeAudioDevice() override {
        m_log->audioOpen = false;
        note("closeAudio");
    }

    uint32_t loadAudioStream(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) override {
        note("loadStream " + std::to_string(sampleRate) + " " + std::to_string(bitsPerSample) + " " +
             std::to_string(channels));
        // The note comes first, so a rejected stream still leaves its requested format in the call
        // list. No handle is used up.
        if (m_log->rejectStreams) return 0;
        m_log->streams[++m_log->lastHandle] = {};
        return m_log->lastHandle;
    }
    void setAudioStreamCallback(uint32_t stream, FillCallback callback) override {
        note("streamCallback " + std::to_string(stream));
        // Handles are looked up with at throughout the stream calls, so one that was not loaded or
        // was already unloaded throws std::out_of_range and the misuse surfaces in the test.
        m_log->streams.at(stream).callback = callback;
    }
    void playAudioStream(uint32_t stream) override {
        note("playStream " + std::to_string(stream));
        m_log->streams.at(stream).playing = true;
    }
    void stopAudioStream(uint32_t stream) override {
        note("stopStream " + std::to_string(stream));
        m_log->streams.at(stream).playing = false;
    }
    void unloadAudioStream(uint32_t stream) override {
        note("unloadStream " + std::to_string(stream));
        // Erasing makes streams left in the map at the end of a test the ones the runtime did not
        // unload.
        m_log->streams.erase(stream);
    }

    uint32_t loadSoundFromWave(std::span<const uint8_t> wavBytes) override {
        // The bytes go through the real WAV loader, so malformed data fails here as well. In that
        // case 0 is returned, with no handle used and no note added.
        const auto wave = platform::loadWaveFromMemory(".wav", wavBytes);
        if (!wave) return 0;
        const uint32_t id = ++m_log->lastHandle;
        // Fills the file bytes, frame count and sample rate; pitch, volume and playing keep their
        // defaults of 1, 1 and false.
        m_log->sounds[id] = {{wavBytes.begin(), wavBytes.end()}, wave->frameCount, wave->sampleRate};
        note("loadSound " + std::to_string(id));
        return id;
    }
    // Pitch and volume are stored without a note, so they do not appear in the call list and are
    // checked through the sound's fields.
    void setSoundPitch(uint32_t sound, float pitch) override { m_log->sounds.at(sound).pitch = pitch; }
    void setSoundVolume(uint32_t sound, float volume) override { m_log->sounds.at(sound).volume = volume; }
    void playSound(uint32_t sound) override {
        note("playSound " + std::to_string(sound));
        m_log->sounds.at(sound).playing = true;
    }
    void stopSound(uint32_t sound) override {
        note("stopSound " + std::to_string(sound));
        m_log->sounds.at(sound).playing = false;
    }
    bool isSoundPlaying(uint32_t sound) const override {
        // A lookup with find lets the runtime ask about an unloaded sound and get false, where the
        // other sound calls would throw.
        const auto it = m_log->sounds.find(sound);
        return it != m_log->sounds.end() && it->second.playing;
    }
    void unloadSound(uint32_t sound) override {
        note("unloadSound " + std::to_string(sound));
        // Once erased, the stored pitch, volume and file bytes are gone, so a test must read them
        // before the unload.
        m_log->sounds.erase(sound);
    }

private:
    void note(std::string call) { m_log->calls.push_back(std::move(call)); }
    // Shared with the test, so the calls made while the runtime shuts down can still be read after
    // this layer is destroyed.
    std::shared_ptr<WindowLayerLog> m_log;
    bool m_audioAvailable;
    HostMonitor m_monitor;
};
