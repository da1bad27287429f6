#pragma once
// The renderer layer as the runtime's per-vblank step drives it: whether it is open, the GS privileged-register
// block it reads at every vsync, the vsync record, and the players' crosshairs. The runtime holds none while no
// renderer layer exists; the cabinet step then sends no vsync record and sets no crosshair.

#include <cstdint>
#include <span>

class RendererLayer {
public:
    static constexpr size_t kPrivilegedBlockBytes = 0x2000;

    virtual ~RendererLayer() = default;
    virtual bool isOpen() const = 0;
    // PMODE to BGCOLOR at 0x0000-0x00E0, CSR 0x1000, IMR 0x1010, BUSDIR 0x1040, SIGLBLID 0x1080: 64 bits each.
    virtual std::span<uint8_t, kPrivilegedBlockBytes> privilegedRegisters() = 0;
    // Posts a vsync record with the block's display registers; may block the caller until the GS thread has
    // caught up. field: bit 0 of the field; wide: 1 for the 14:9 picture.
    virtual void pushVSync(uint32_t field, uint32_t flag, uint32_t wide) = 0;
    // A negative style hides the player's crosshair; x and y are fractions of the output (clamped to 0-1).
    virtual void setCrosshair(int player, int style, float x, float y, int sizePercent, int thicknessPercent) = 0;
};
