#pragma once
// The sysclib library: the IOP's C library of memory, string and conversion functions.

#include <cstdint>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopCpuState.h"

namespace orun::iop::detail {

class IopSysclib {
public:
    explicit IopSysclib(IopBus& bus) : m_bus(bus) {}

    // Answers an import index in v0 and returns whether it took the index.
    bool dispatchImport(uint16_t index, IopCpuState& caller);

private:
    IopBus& m_bus;
};

}  // namespace orun::iop::detail
