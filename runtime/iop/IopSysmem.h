#pragma once
// The sysmem library: IOP memory allocation on the IOP heap and the kernel print.

#include <cstdint>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopCpuState.h"
#include "runtime/iop/IopHost.h"

namespace orun::iop::detail {

class IopSysmem {
public:
    IopSysmem(IopHost& host, IopBus& bus) : m_host(host), m_bus(bus) {}

    // Answers an import index in v0 and returns whether it took the index.
    bool dispatchImport(uint16_t index, IopCpuState& caller);

private:
    IopHost& m_host;
    IopBus& m_bus;
};

}  // namespace orun::iop::detail
