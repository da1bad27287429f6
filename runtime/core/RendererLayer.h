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

#include "runtime/core/HostWindowLayer.h"
#include "runtime/ee/GsFrontEnd.h"

// A picture the renderer presented, as the frame loop shows it.
struct RendererPicture {
    std::vector<uint8_t> pixels;  // width x height x 4, RGBA8, rows top to bottom
    int width = 0;
    int height = 0;
    uint64_t sequence = 0;  // of the last picture taken; 0 before the first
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
};

// The layer of the mqgs entry points, with the runtime's privileged-register block.
std::unique_ptr<RendererLayer> makeMqgsRendererLayer();
