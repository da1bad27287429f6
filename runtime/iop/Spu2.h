#pragma once
// The SPU2 as the IOP bus reaches it: the register window at 0x1F900000, DMA on channels 4 and 7 (one
// per core) and the mixer the emulator core asks for 48 kHz stereo samples.
//
// No sound is produced here: the registers are stored and read back, a DMA completes at once without
// touching sound RAM, and the mixer appends silence while keeping the position in the 256-sample block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orun::iop::detail {

struct Spu2Core {
    bool autoDmaActive = false;
    uint32_t autoDmaPosition = 0;  // IOP RAM byte address of the next auto-DMA block
};

class Spu2 {
public:
    static constexpr uint32_t kWindowBase = 0x1F90'0000;
    static constexpr uint32_t kWindowBytes = 0x800;

    // The IOP RAM DMA reads from and writes to; not owned.
    Spu2(uint8_t* iopRam, size_t iopRamSize);

    uint16_t read16(uint32_t address);
    void write16(uint32_t address, uint16_t value);

    // A DMA started on the core's channel; true when it is complete.
    bool dmaTransfer(uint32_t core, uint32_t iopAddress, uint64_t byteCount, bool toSoundRam);
    // The core's channel start bit was cleared.
    void stopAutoDma(uint32_t core);

    // Appends count stereo frames (left, right) to out.
    void mix(uint32_t count, std::vector<int16_t>& out);

    void reset();

    Spu2Core cores[2];
    uint32_t sampleCounter = 0;  // 0..255, position in the current 256-sample block
    uint32_t pendingFlags = 0;   // bit 0 interrupt, bit 1 core 0 DMA done, bit 2 core 1 DMA done

private:
    uint8_t* m_iopRam;
    size_t m_iopRamSize;
    std::array<uint16_t, kWindowBytes / 2> m_registers{};
};

}  // namespace orun::iop::detail
