#pragma once
// The intrman library's state: the interrupt handler registered for each line and which lines are
// enabled. The emulator core's timed-interrupt dispatch calls the handlers of enabled lines.

#include <cstdint>
#include <map>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopCpuState.h"
#include "runtime/iop/IopGuestExecutor.h"

namespace orun::iop::detail {

struct IopInterruptHandler {
    uint32_t handler = 0;
    uint32_t argument = 0;
    uint32_t gp = 0;
};

class IopIntrman {
public:
    IopIntrman(IopBus& bus, IopGuestExecutor& executor) : m_bus(bus), m_executor(executor) {}

    // No handlers, no line enabled.
    void reset();

    // Answers an import index in v0 and returns whether it took the index.
    bool dispatchImport(uint16_t index, IopCpuState& caller);

    std::map<int32_t, IopInterruptHandler> handlers;
    std::map<int32_t, bool> enabled;

private:
    IopBus& m_bus;
    IopGuestExecutor& m_executor;
};

}  // namespace orun::iop::detail
