// The window library behind HostWindowLayer. Until the window library is part of the build, the
// window and the audio device are headless: the window counts as open, audio is never ready.

#include <memory>

#include "runtime/core/HostWindowLayer.h"

namespace {

class HeadlessLayer final : public HostWindowLayer {
public:
    void setConfigFlags(uint32_t) override {}
    void openWindow(int, int, const std::string&) override { m_open = true; }
    bool isWindowReady() const override { return m_open; }
    void closeWindow() override { m_open = false; }
    void setWindowTitle(const std::string&) override {}
    void setWindowSize(int, int) override {}
    void setWindowPosition(int, int) override {}
    HostMonitor currentMonitor() const override { return {}; }
    void toggleBorderlessWindowed() override {}
    void clearWindowHidden() override {}
    void focusWindow() override {}
    void setTargetFps(int) override {}
    void openAudioDevice() override {}
    bool isAudioDeviceReady() const override { return false; }
    void setMasterVolume(float) override {}
    void closeAudioDevice() override {}

private:
    bool m_open = false;
};

}  // namespace

std::unique_ptr<HostWindowLayer> makeWindowLibraryLayer() {
    return std::make_unique<HeadlessLayer>();
}
