/*
 * Stands in for the renderer without drawing: calls from the runtime land in a RendererLayerLog
 * that the test shares through a shared_ptr, so the log outlives the layer. The test sets the
 * answers beforehand, such as opensFromEnvironment, menu and the readback fields, and reads the
 * lists and counters afterwards. The runtime fills the registers through the span from
 * privilegedRegisters, and pushVSync copies that block along with the number of GIF posts so far.
 * That count is what ties the order of packets to the order of vsyncs.
 */
#pragma once
// A renderer layer that records what the runtime hands it, for tests that put it in the mqgs layer's place.

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/core/RendererLayer.h"

struct RendererLayerLog {
    bool open = false;
    bool opensFromEnvironment = false;  // what openFromEnvironment answers (and then open becomes)
    int closes = 0;
    struct GifPost {
        int32_t path;
        std::vector<uint8_t> bytes;
    };
    std::vector<GifPost> gifPosts;
    std::vector<std::array<uint32_t, 3>> vsyncs;
    // At each vsync: the privileged-register block as the runtime filled it, and the GIF posts before it.
    std::vector<std::vector<uint8_t>> vsyncRegisters;
    // Entry i belongs to vsyncs[i]. With counts 2 and 5, posts 0 and 1 came before the first vsync
    // and posts 2 to 4 between the two.
    std::vector<size_t> gifPostsBeforeVSync;
    struct Crosshair {
        int player, style;
        float x, y;
        int size, thickness;
    };
    std::vector<Crosshair> crosshairs;
    // The pause menu as a test scripts it: each frame goes to menu (None without one).
    std::function<MqgsPauseAction(MqgsPauseSettings&, MqgsPauseMenuState&, const MqgsPauseInput&, MqgsPauseCapture*)>
        menu;
    int menuFrames = 0;
    int dismisses = 0;
    // What a read-back delivers: false leaves the outputs alone.
    bool readbackOk = false;
    std::vector<uint8_t> readbackPixels;
    int32_t readbackWidth = 0, readbackHeight = 0;
    std::vector<std::array<int32_t, 2>> readbackRequests;
    // Both an input and an output: a test can preset it, and postPictureOptions overwrites it, so
    // a later pictureOptions call returns what was posted last.
    RendererPictureOptions pictureOptions;
    int configPosts = 0;
    std::vector<int32_t> prompts;
    std::vector<bool> showFps;
    std::vector<std::array<int32_t, 2>> resizes;
    std::vector<int32_t> renderScales;
};

class RecordingRendererLayer final : public RendererLayer {
public:
    explicit RecordingRendererLayer(std::shared_ptr<RendererLayerLog> log) : m_log(std::move(log)) {}

    bool isOpen() const override { return m_log->open; }
    void pushGifPacket(int32_t path, const uint8_t* data, int32_t qwords) override {
        // The size is given in quadwords of 16 bytes, so 3 quadwords copy 48 bytes. The copy keeps
        // the packet readable after the caller reuses its buffer.
        m_log->gifPosts.push_back({path, std::vector<uint8_t>(data, data + 16 * static_cast<size_t>(qwords))});
    }
    // The assignment also sets open, so a scripted failure leaves isOpen false, even if it was
    // true before.
    bool openFromEnvironment(const HostNativeWindow&) override { return m_log->open = m_log->opensFromEnvironment; }
    bool close() override {
        // Counted even when the layer is already closed, so a test can spot a repeated close; the
        // return value tells whether it was open.
        ++m_log->closes;
        const bool was = m_log->open;
        m_log->open = false;
        return was;
    }
    std::span<uint8_t, kPrivilegedBlockBytes> privilegedRegisters() override { return m_block; }
    void pushVSync(uint32_t field, uint32_t flag, uint32_t wide) override {
        m_log->vsyncs.push_back({field, flag, wide});
        // The runtime keeps writing to the same block, so each vsync needs its own copy to show
        // the values of that moment.
        m_log->vsyncRegisters.emplace_back(m_block.begin(), m_block.end());
        m_log->gifPostsBeforeVSync.push_back(m_log->gifPosts.size());
    }
    void setCrosshair(int player, int style, float x, float y, int size, int thickness) override {
        m_log->crosshairs.push_back({player, style, x, y, size, thickness});
    }
    MqgsPauseAction presentPauseMenu(MqgsPauseSettings& settings, MqgsPauseMenuState& state,
                                     const MqgsPauseInput& input, MqgsPauseCapture* capture) override {
        ++m_log->menuFrames;
        // The script gets the settings and state by reference, so it can change them as a player
        // would.
        return m_log->menu ? m_log->menu(settings, state, input, capture) : MqgsPauseAction::None;
    }
    void dismissPauseMenu() override { ++m_log->dismisses; }
    bool readback(std::vector<uint8_t>& pixels, int32_t& width, int32_t& height, int32_t requestedWidth,
                  int32_t requestedHeight) override {
        // Recorded before the failure check, so a refused request shows up in the log too.
        m_log->readbackRequests.push_back({requestedWidth, requestedHeight});
        if (!m_log->readbackOk) return false;
        pixels = m_log->readbackPixels;
        width = m_log->readbackWidth;
        height = m_log->readbackHeight;
        return true;
    }
    void setInputPrompt(int32_t mode) override { m_log->prompts.push_back(mode); }
    void setShowFps(bool show) override { m_log->showFps.push_back(show); }
    void setRenderScale(int32_t multiplier) override { m_log->renderScales.push_back(multiplier); }
    void resize(int32_t width, int32_t height) override { m_log->resizes.push_back({width, height}); }
    RendererPictureOptions pictureOptions() const override { return m_log->pictureOptions; }
    void postPictureOptions(const RendererPictureOptions& options) override {
        m_log->pictureOptions = options;
        ++m_log->configPosts;
    }

private:
    std::shared_ptr<RendererLayerLog> m_log;
    // Starts zeroed and is not cleared between vsyncs, so a register keeps its value until the
    // runtime writes it again.
    std::array<uint8_t, kPrivilegedBlockBytes> m_block{};
};
