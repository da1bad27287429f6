/*
 * Implements the runtime's renderer interface by passing its calls to the mqgs functions. Those
 * functions take no handle, so the open state lives behind them and two objects of this class
 * would drive the same layer. What the object does own is the privileged-register block, the
 * completed-frame counter and a frame used for exchanging pictures. Opening hands the addresses of
 * the first two to the layer, so the object has to stay alive and in place while the layer is
 * open.
 */
#include "runtime/core/RendererLayer.h"

#include <array>

#include "ext/mqgs/layer/Mqgs.h"
#include "runtime/core/HostOptions.h"
#include "runtime/core/PauseTables.h"

namespace {

// The block is handed over as a bare pointer without a length, so both sides must agree on its
// size at compile time.
static_assert(RendererLayer::kPrivilegedBlockBytes == kMqgsPrivilegedBlockBytes);

class MqgsRendererLayer final : public RendererLayer {
public:
    bool isOpen() const override { return mqgsIsOpen(); }
    void pushGifPacket(int32_t path, const uint8_t* data, int32_t qwords) override {
        mqgsPushGifPacket(path, data, qwords);
    }
    bool openFromEnvironment(const HostNativeWindow& window) override {
        const StartupOptions& startup = startupOptions();
        MqgsRuntimeLink link;
        link.window = {window.displayConnection, window.windowHandle, window.width, window.height};
        link.displayAspect = displayAspectRatio();
        link.resolutionMultiplier = findResolutionPreset().rasterScale;
        link.crtPresetLabel = CrtPresetLabel;
        link.playerOneBindings = kPlayerOneBindingTable;
        link.playerTwoPad = kPlayerTwoPadTable;
        link.padButtonNames = kPadButtonNames;
        // The counter and the block are linked by address, not by value: later register writes
        // through privilegedRegisters() need no further call to reach the linked memory.
        link.completedFrames = &m_completedFrames;
        link.privilegedBlock = m_privileged.data();
        link.notifyAlways = startup.mqgsNotifyAlways;
        link.stats = startup.mqgsStats;
        link.presentLog = startup.mqgsPresentLog;
        // The runtime asks for Direct3D 11; where the build has none, the Vulkan device draws.
        mqgsInstallVulkanStandIn();
        return mqgsOpenFromEnvironment(link);
    }
    bool close() override { return mqgsClose(); }
    std::span<uint8_t, kPrivilegedBlockBytes> privilegedRegisters() override { return m_privileged; }
    void pushVSync(uint32_t field, uint32_t flag, uint32_t wide) override { mqgsPushVSync(field, flag, wide); }
    void setCrosshair(int player, int style, float x, float y, int sizePercent, int thicknessPercent) override {
        mqgsSetCrosshair(player, style, x, y, sizePercent, thicknessPercent);
    }
    bool takePresentedPicture(RendererPicture& picture) override {
        // The caller's sequence goes in so that the layer can tell whether it has a newer picture,
        // and the caller's pixel vector is lent for the exchange. No pixels are copied in this
        // method.
        m_frame.sequence = picture.sequence;
        m_frame.pixels.swap(picture.pixels);
        const bool taken = mqgsTakePresentedFrame(m_frame);
        // Swaps back before the result is checked, because the caller must get its vector back
        // even when there is no new picture. Width, height and sequence then keep their old
        // values.
        m_frame.pixels.swap(picture.pixels);
        if (!taken) return false;
        picture.width = m_frame.width;
        picture.height = m_frame.height;
        picture.sequence = m_frame.sequence;
        return true;
    }
    uint64_t completedFrames() const override { return m_completedFrames.load(); }
    MqgsPauseAction presentPauseMenu(MqgsPauseSettings& settings, MqgsPauseMenuState& state,
                                     const MqgsPauseInput& input, MqgsPauseCapture* capture) override {
        return mqgsPresentPauseMenu(settings, state, input, capture);
    }
    void dismissPauseMenu() override { mqgsDismissPauseMenu(); }
    bool readback(std::vector<uint8_t>& pixels, int32_t& width, int32_t& height, int32_t requestedWidth,
                  int32_t requestedHeight) override {
        return mqgsReadback(pixels, width, height, requestedWidth, requestedHeight);
    }
    void burstArm(int32_t count, int32_t width, int32_t height) override { mqgsBurstArm(count, width, height); }
    bool burstTake(std::vector<MqgsBurstFrame>& frames) override { return mqgsBurstTake(frames); }
    void setInputPrompt(int32_t mode) override { mqgsSetInputPrompt(mode); }
    void setShowFps(bool show) override { mqgsSetShowFps(show); }
    void setRenderScale(int32_t multiplier) override { mqgsSetRenderScale(multiplier); }
    void resize(int32_t width, int32_t height) override { mqgsResize(width, height); }
    RendererPictureOptions pictureOptions() const override {
        const MqgsConfig& config = mqgsRuntimeConfig();
        return {config.fxaa, config.maxAnisotropy, config.vsync};
    }
    void postPictureOptions(const RendererPictureOptions& options) override {
        // Edits the runtime's configuration in place, leaving its other fields alone, and then
        // posts it. pictureOptions reads the same object, so it reports these values from here on.
        MqgsConfig& config = mqgsRuntimeConfig();
        config.fxaa = options.fxaa;
        config.maxAnisotropy = options.anisotropicFiltering;
        config.vsync = options.vsync;
        mqgsPostConfig();
    }

private:
    // Starts zeroed, so the block holds no stray register values before the first write.
    alignas(16) std::array<uint8_t, kPrivilegedBlockBytes> m_privileged{};
    // Nothing in this class increments it; the layer gets its address. It is atomic so that
    // completedFrames() can read it while another thread counts.
    std::atomic<uint64_t> m_completedFrames{0};
    // Exchange partner for takePresentedPicture. The two swaps there cancel out, so its own pixel
    // vector is empty between calls.
    MqgsPresentedFrame m_frame;
};

}  // namespace

std::unique_ptr<RendererLayer> makeMqgsRendererLayer() {
    return std::make_unique<MqgsRendererLayer>();
}
