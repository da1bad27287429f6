#pragma once
// The renderer layer as the runtime drives it: whether it is open, the GS privileged-register block it reads at
// every vsync, the vsync record, the players' crosshairs, the pictures it presents, and the GS command ring the GS
// front end mirrors every packet into (GsRendererRing). The runtime owns one; the default forwards to the mqgs
// layer, tests pass their own. The cabinet step also takes none, and then sends no vsync record and sets no
// crosshair.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ext/mqgs/layer/Mqgs.h"
#include "runtime/core/HostWindowLayer.h"
#include "runtime/ee/GsFrontEnd.h"

// A picture the renderer presented, as the frame loop shows it.
struct RendererPicture {
    std::vector<uint8_t> pixels;  // width x height x 4, RGBA8, rows top to bottom
    int width = 0;
    int height = 0;
    uint64_t sequence = 0;  // of the last picture taken; 0 before the first
};

// The configuration fields the pause settings edit.
struct RendererPictureOptions {
    bool fxaa = false;
    int32_t anisotropicFiltering = 0;
    bool vsync = false;
    friend bool operator==(const RendererPictureOptions&, const RendererPictureOptions&) = default;
};

class RendererLayer : public GsRendererRing {
public:
    static constexpr size_t kPrivilegedBlockBytes = 0x2000;

    ~RendererLayer() override = default;
    // isOpen() and pushGifPacket(path, data, qwords) come from GsRendererRing.

    // Opens the renderer when the environment asks for it (ORUN_MQGS), on the game window (null handles: none).
    // False when it is not asked for or fails to open.
    virtual bool openFromEnvironment(const HostNativeWindow& window) = 0;
    // Whether it was open.
    virtual bool close() = 0;
    // PMODE to BGCOLOR at 0x0000-0x00E0, CSR 0x1000, IMR 0x1010, BUSDIR 0x1040, SIGLBLID 0x1080: 64 bits each.
    virtual std::span<uint8_t, kPrivilegedBlockBytes> privilegedRegisters() = 0;
    // Posts a vsync record with the block's display registers; may block the caller until the GS thread has
    // caught up. field: bit 0 of the field; wide: 1 for the 14:9 picture.
    virtual void pushVSync(uint32_t field, uint32_t flag, uint32_t wide) = 0;
    // A negative style hides the player's crosshair; x and y are fractions of the output (clamped to 0-1).
    virtual void setCrosshair(int player, int style, float x, float y, int sizePercent, int thicknessPercent) = 0;
    // The newest presented picture, when one came after picture.sequence (its pixels are exchanged, not copied).
    virtual bool takePresentedPicture(RendererPicture&) { return false; }
    // The number of frames the renderer finished since it opened.
    virtual uint64_t completedFrames() const { return 0; }

    // The pause menu: one menu frame drawn on the GS thread, editing settings and state; None while closed.
    virtual MqgsPauseAction presentPauseMenu(MqgsPauseSettings&, MqgsPauseMenuState&, const MqgsPauseInput&,
                                             MqgsPauseCapture*) {
        return MqgsPauseAction::None;
    }
    virtual void dismissPauseMenu() {}
    // A snapshot of the current output as RGBA8, at the requested size when both are above 0, else its own.
    virtual bool readback(std::vector<uint8_t>&, int32_t&, int32_t&, int32_t, int32_t) { return false; }
    // Captures of count frames (width below 0: the presented frames); take answers false while frames are due.
    virtual void burstArm(int32_t, int32_t, int32_t) {}
    virtual bool burstTake(std::vector<MqgsBurstFrame>&) { return false; }
    // 0 none, negative the Raw Input unavailable prompt, 1 or 2 the player's trigger prompt.
    virtual void setInputPrompt(int32_t) {}
    virtual void setShowFps(bool) {}
    virtual void setRenderScale(int32_t) {}
    virtual void resize(int32_t, int32_t) {}
    // The picture options of the layer's configuration, and posting the configuration with new ones.
    virtual RendererPictureOptions pictureOptions() const { return {}; }
    virtual void postPictureOptions(const RendererPictureOptions&) {}
};

// The layer of the mqgs entry points, with the runtime's privileged-register block.
std::unique_ptr<RendererLayer> makeMqgsRendererLayer();
