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
    // The length of the string at the address, looking at no more than limit bytes.
    uint32_t stringLength(uint32_t address, uint32_t limit);
    // Copies the string with its NUL, at most limit bytes.
    void copyString(uint32_t destination, uint32_t source, uint32_t limit);

    IopBus& m_bus;
};

}  // namespace orun::iop::detail
