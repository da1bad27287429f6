// Where the DMA controller and the VIF, GIF, scratchpad and IPU channels meet PS2Memory. The register file above
// stores every channel register and keeps D_STAT and the interrupt list; the transfers themselves come with the
// DMA controller and VIF units.
#include "runtime/ee/PS2Memory.h"

// TODO(DMA controller issue): channel starts (CHCR with STR), D_CTRL, MFIFO and stall control.
void PS2Memory::onDmaRegisterWrite(uint32_t, uint32_t) {}

// TODO(DMA controller issue): send the parked PATH3 packets on once PATH3 is unmasked.
void PS2Memory::flushParkedPath3(bool) {}

// TODO(scratchpad and IPU channels issue): the from-IPU drain and the to-IPU feed.
void PS2Memory::drainIpuOutput() {}
uint32_t PS2Memory::feedIpuInput(uint8_t*, uint32_t) {
    return 0;
}

// TODO(VIF command processing issue): VIF0 and VIF1 FIFO data.
void PS2Memory::processVif0Data(const uint8_t*, uint32_t) {}
void PS2Memory::processVif1Data(const uint8_t*, uint32_t) {}
