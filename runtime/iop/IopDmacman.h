#pragma once
// The dmacman library: IOP code programs the IOP DMA controller's channel and global registers through
// it. Every register access goes through the bus, which starts the transfers and queues their interrupts.

#include <cstdint>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopCpuState.h"

namespace orun::iop::detail {

class IopDmacman {
public:
    explicit IopDmacman(IopBus& bus) : m_bus(bus) {}

    // Takes every index; v0 is the value read, 1 for a transfer set up, else 0.
    void dispatchImport(uint16_t index, IopCpuState& caller);

private:
    IopBus& m_bus;
};

}  // namespace orun::iop::detail
