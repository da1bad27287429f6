#pragma once
// A window layer that records the calls the runtime makes, for the runtime-object tests.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/HostWindowLayer.h"

struct WindowLayerLog {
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
        if (m_log->throwOnOpen) throw std::runtime_error("no display");
        m_log->width = width;
        m_log->height = height;
        m_log->title = title;
        m_log->windowOpen = true;
        note("open");
    }
    bool isWindowReady() const override { return m_log->windowOpen; }
    void closeWindow() override {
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

private:
    void note(std::string call) { m_log->calls.push_back(std::move(call)); }
    std::shared_ptr<WindowLayerLog> m_log;
    bool m_audioAvailable;
    HostMonitor m_monitor;
};
