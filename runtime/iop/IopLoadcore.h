#pragma once
// The loadcore library: guest modules register and release their export libraries and look up those of
// others.

#include <cstdint>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopCpuState.h"
#include "runtime/iop/IopExportRegistry.h"

namespace orun::iop::detail {

class IopLoadcore {
public:
    IopLoadcore(IopBus& bus, IopExportRegistry& exports) : m_bus(bus), m_exports(exports) {}

    // Answers an import index in v0 and returns whether it took the index.
    bool dispatchImport(uint16_t index, IopCpuState& caller);

private:
    IopBus& m_bus;
    IopExportRegistry& m_exports;
};

}  // namespace orun::iop::detail
